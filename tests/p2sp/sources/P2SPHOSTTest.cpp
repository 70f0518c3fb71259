// The host table of one task, with its lookups, clock and zones replaced by the test.
#include "p2sp/sources/P2SPHOST.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <string>
#include <vector>

namespace {

// Runs one host table through its whole life: URLs go in, the lookups it asks for are only
// recorded, the test supplies the answers, then addresses are picked, failed, redirected or
// blocked. Two kinds of time drive it. Spans in milliseconds come from the `now` field, which the
// table reads through its clock callback, while masks and the per-tick cap move on only when
// `OnTimer` is called, so many tests advance both. A refused call is judged by its return value
// together with `LastError`, which has to be read before the next call on that table.
uint32_t Ip(const char* text) { return inet_addr(text); }

class HostTable : public testing::Test
{
protected:
    void SetUp() override
    {
        // The switch behind `SwitchBackupZoneOn` is not tied to a table, so it outlives the test
        // that turns it on. It is reset before and after each test so that the order of tests does
        // not matter.
        ResetBackupZoneForTest();
        // The callback reads `now` at the time of the call, so a test moves the table's time by
        // changing the field, without setting the clock again.
        table.SetClock([this] { return now; });
        table.SetLookup([this](const std::wstring& host) { lookups.push_back(host); });
        table.SetEventSink([this](const wchar_t* name, const std::wstring& text) {
            events.push_back(std::wstring(name) + L" " + text);
        });
    }
    void TearDown() override { ResetBackupZoneForTest(); }

    // Plays the part of a finished lookup. A failing ASSERT leaves only this helper, not the
    // calling test, which then goes on with an unresolved host.
    void Resolve(const wchar_t* host, std::vector<uint32_t> ips)
    {
        ASSERT_TRUE(table.AddIplist(host, ips.data(), static_cast<uint32_t>(ips.size())));
    }
    // Picks n times and returns the addresses picked (0 for a failed pick).
    std::vector<uint32_t> Pick(int n)
    {
        // Failed picks keep their place as 0, so the result has n entries and can be checked by
        // position. `LastError` afterwards belongs to the last pick.
        std::vector<uint32_t> out;
        for (int i = 0; i < n; ++i) {
            HostPick p;
            out.push_back(table.PickIp(&p) ? p.ip : 0);
        }
        return out;
    }
    int16_t Priority(uint32_t index)
    {
        P2SPHOST::HostInfo info;
        // EXPECT is needed here, as ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(table.GetHostInfo(index, &info));
        return info.priority;
    }

    uint32_t now = 100000;
    P2SPHOST table;
    std::vector<std::wstring> lookups;
    std::vector<std::wstring> events;
};

TEST_F(HostTable, OrderedListGivesFallingPrioritiesAndZonesAdjustThem)
{
    HostZoneConfig zones;
    // A zone is a list of hosts separated by semicolons. The cool zone is in capitals to show that
    // case does not matter when hosts are matched.
    zones.hotZone = L"mirror-b.example;other";
    zones.coolZone = L"MIRROR-C.EXAMPLE";
    table.SetZones(zones);
    ASSERT_TRUE(table.AddUrlList(L"http://a.example/f;HTTP://mirror-b.example:8080/f;http://mirror-c.example/f", 5,
                                 1, 7));
    // The first host of an ordered list starts at 8 and each later one gets one less, so these
    // three start at 8, 7 and 6 before the zones change them.
    EXPECT_EQ(8, Priority(0));
    EXPECT_EQ(8, Priority(1));  // 7 + 1 in the HotZone
    EXPECT_EQ(5, Priority(2));  // 6 - 1 in the CoolZone
    P2SPHOST::HostInfo info;
    table.GetHostInfo(1, &info);
    EXPECT_EQ(L"mirror-b.example", info.host);
    EXPECT_EQ(8080, info.port);
    // One lookup is asked for per host, in list order, with the bare host name: port 8080 and the
    // path are not part of it.
    EXPECT_EQ(std::vector<std::wstring>({L"a.example", L"mirror-b.example", L"mirror-c.example"}), lookups);

    P2SPHOST unordered;
    unordered.SetZones(zones);
    unordered.AddUrlList(L"http://mirror-b.example/f;http://z.example/f", 5, 0, 7);
    // The third argument was 0 here, where the list above passed 1, yet the table counts as
    // ordered. One of its hosts is in the hot zone.
    EXPECT_TRUE(unordered.IsOrdered());
}

TEST_F(HostTable, RefusesWhatItCannotHold)
{
    std::wstring list;
    // Seventeen hosts for a table that holds 16: h0 to h15 stay and h16 is left out. The call
    // still succeeds, and only `LastError` tells that something was dropped.
    for (int i = 0; i < 17; ++i)
        list += L"http://h" + std::to_wstring(i) + L".example/f;";
    list += L"http://" + std::wstring(1017, L'x');  // 1024 characters: dropped
    ASSERT_TRUE(table.AddUrlList(list, 0, 1, 1));
    EXPECT_EQ(16u, table.HostCount());
    EXPECT_EQ(HOST_ERR_TOO_MANY_HOSTS, table.LastError());
    // A budget of 0 in the call becomes 8.
    EXPECT_EQ(8, table.Budget());

    P2SPHOST t2;
    EXPECT_FALSE(t2.AddUrlList(L"", 5, 1, 1));
    EXPECT_EQ(HOST_ERR_ARGUMENT, t2.LastError());
    // A list of which nothing can be requested is refused, not kept waiting for lookups.
    EXPECT_FALSE(t2.AddUrlList(L";;https://a.example/f;http://b.example/%0d%0a", 5, 1, 1));
    EXPECT_EQ(HOST_ERR_ARGUMENT, t2.LastError());
    EXPECT_EQ(0u, t2.HostCount());
    // A URL added singly is refused for an encoded zero byte with the same error as for a wrong
    // scheme, whereas an unusable list reports a bad argument.
    EXPECT_FALSE(t2.__addurl(L"http://redirect.example/a%00b", 0));
    EXPECT_EQ(HOST_ERR_NOT_HTTP, t2.LastError());
    EXPECT_FALSE(t2.__addurl(L"https://secure.example/f", 0));
    EXPECT_EQ(HOST_ERR_NOT_HTTP, t2.LastError());
    EXPECT_TRUE(t2.__addurl(L"http://same.example/one", 3));
    // A second URL for a known host succeeds without adding an entry, and the URL that came first
    // is kept.
    EXPECT_TRUE(t2.__addurl(L"http://same.example/two", 1));
    EXPECT_EQ(1u, t2.HostCount());
    P2SPHOST::HostInfo info;
    t2.GetHostInfo(0, &info);
    EXPECT_EQ(L"http://same.example/one", info.url);
}

TEST_F(HostTable, FailedLookupIsRetriedOnceThenGivenUp)
{
    table.AddUrlList(L"http://a.example/f", 5, 1, 1);
    ASSERT_EQ(1u, lookups.size());
    // The lookup went out at 100000. An empty answer still returns true, because one more lookup
    // is left for this host.
    EXPECT_TRUE(table.AddIplist(L"a.example", nullptr, 0));
    now += 2000;
    table.OnTimer();
    // At 102000 only 2 s have passed, so the timer starts nothing. A pick then reports "pending",
    // which tells the caller to come back later.
    EXPECT_EQ(1u, lookups.size());
    HostPick p;
    EXPECT_FALSE(table.PickIp(&p));
    EXPECT_EQ(HOST_ERR_IP_PENDING, table.LastError());
    now += 1500;  // more than 3 s after the first lookup
    table.OnTimer();
    EXPECT_EQ(2u, lookups.size());
    // The second empty answer uses up the last retry: the call now returns false, and picks change
    // from "pending" to "no IP".
    EXPECT_FALSE(table.AddIplist(L"a.example", nullptr, 0));
    EXPECT_EQ(HOST_ERR_LOOKUP_FAILED, table.LastError());
    EXPECT_FALSE(table.PickIp(&p));
    EXPECT_EQ(HOST_ERR_NO_IP, table.LastError());
    // An answer for a host that awaits none.
    uint32_t ip = Ip("127.0.0.1");
    EXPECT_FALSE(table.AddIplist(L"a.example", &ip, 1));
    EXPECT_EQ(HOST_ERR_NO_SUCH_HOST, table.LastError());

    // Hosts added after SetRetry (redirect targets) get three re-lookups.
    table.SetRetry(3, 3);
    table.__addurl(L"http://b.example/f", 0);
    P2SPHOST::HostInfo info;
    // The host that was given up keeps index 0, so the new one is found at index 1.
    table.GetHostInfo(1, &info);
    EXPECT_EQ(3, info.relookupsLeft);
}

TEST_F(HostTable, AnAddressBelongsToTheFirstHostThatResolvedIt)
{
    table.AddUrlList(L"http://a.example/f;http://b.example/f", 5, 1, 1);
    Resolve(L"a.example", {Ip("10.0.0.1")});
    Resolve(L"b.example", {Ip("10.0.0.1"), Ip("10.0.0.2"), 0, Ip("10.0.0.3")});
    P2SPHOST::HostInfo a, b;
    table.GetHostInfo(0, &a);
    table.GetHostInfo(1, &b);
    EXPECT_EQ(1u, a.addressCount);
    EXPECT_EQ(1u, b.addressCount);  // 10.0.0.1 is a's; nothing after the 0
    EXPECT_EQ(-1, table.GetAddressState(Ip("10.0.0.3")));
}

TEST_F(HostTable, CountedErrorsMaskThenBlockAndABlockedAddressStaysBlocked)
{
    table.AddUrlList(L"http://a.example/f", 5, 1, 1);
    uint32_t ip = Ip("10.0.0.1");
    Resolve(L"a.example", {ip});
    // Five errors with this code block an address, and each one before that masks it for 3 ticks.
    table.SetCodeRule(10054, 5, 3);
    for (int error = 1; error <= 4; ++error) {
        ASSERT_TRUE(table.BlockIp(ip, 10054));
        EXPECT_EQ(P2SPHOST::IP_MASKED, table.GetAddressState(ip)) << error;
        // Masked for 3 ticks: usable again on the fourth.
        for (int tick = 1; tick <= 4; ++tick) {
            // The state is checked before the tick, so in round 4 the address has seen three ticks
            // and is still masked. The fourth tick frees it.
            EXPECT_EQ(P2SPHOST::IP_MASKED, table.GetAddressState(ip)) << error << "/" << tick;
            table.OnTimer();
        }
        EXPECT_EQ(P2SPHOST::IP_USABLE, table.GetAddressState(ip));
    }
    // This is the fifth error, which reaches the limit of the rule. The earlier masks ran out, but
    // the error count was kept.
    ASSERT_TRUE(table.BlockIp(ip, 10054));
    int32_t err = 0;
    EXPECT_EQ(P2SPHOST::IP_BLOCKED, table.GetAddressState(ip, nullptr, &err));
    EXPECT_EQ(5, err);
    HostPick p;
    EXPECT_FALSE(table.PickIp(&p));
    EXPECT_EQ(HOST_ERR_NO_IP, table.LastError());

    // Blocked at once (a bad head), then a counted error of another code: still blocked.
    uint32_t other = Ip("10.0.0.2");
    table.__addurl(L"http://b.example/f", 0);
    Resolve(L"b.example", {other});
    // Without an error code there is no rule to count against, so a single call blocks the
    // address.
    ASSERT_TRUE(table.BlockIp(other));
    EXPECT_EQ(std::wstring(L"HTTP_BLOCKIP IP:10.0.0.2"), events.back());
    table.SetCodeRule(10061, 5, 3);
    table.BlockIp(other, 10061);
    for (int tick = 0; tick < 6; ++tick)
        table.OnTimer();
    // Six ticks are more than a mask of 3 needs to run out. Had the counted error replaced the
    // block with a mask, the address would be usable by now.
    EXPECT_EQ(P2SPHOST::IP_BLOCKED, table.GetAddressState(other));
    EXPECT_FALSE(table.BlockIp(Ip("10.9.9.9")));
    EXPECT_EQ(HOST_ERR_NO_SUCH_IP, table.LastError());
}

TEST_F(HostTable, RaisingARuleBlocksWhatAlreadyReachedItAndShortensMasks)
{
    table.AddUrlList(L"http://a.example/f", 5, 1, 1);
    uint32_t ip = Ip("10.0.0.1");
    Resolve(L"a.example", {ip});
    table.SetCodeRule(32108, 65535, 10);
    table.BlockIp(ip, 32108);
    table.BlockIp(ip, 32108);
    uint32_t mask = 0;
    table.GetAddressState(ip, nullptr, nullptr, &mask);
    // Masks do not add up: two errors under a 10 tick rule leave 10, not 20.
    EXPECT_EQ(10u, mask);
    table.SetCodeRule(32108, 65535, 2);
    table.GetAddressState(ip, nullptr, nullptr, &mask);
    // The new rule also applies to a mask already running, cutting it from 10 to 2 at once.
    EXPECT_EQ(2u, mask);
    // Two errors are already counted, so lowering the limit to 2 blocks the address without a
    // further error.
    table.SetCodeRule(32108, 2, 2);
    EXPECT_EQ(P2SPHOST::IP_BLOCKED, table.GetAddressState(ip));
}

TEST_F(HostTable, ZonesHoldBackBackupAndCoolHosts)
{
    HostZoneConfig zones;
    zones.backupZone = L"BACKUP.EXAMPLE";
    zones.coolZone = L"COOL.EXAMPLE";
    // The cool time is in seconds: the 60000 ms added further down carry the clock past it.
    zones.coolTime = 60;
    zones.coolQuota = 1;
    table.SetZones(zones);
    table.AddUrlList(L"http://backup.example/f;http://cool.example/f", 8, 1, 1);
    EXPECT_TRUE(table.HasBackup());
    Resolve(L"backup.example", {Ip("10.0.0.1")});
    // The cool host gets two addresses, so the failed second pick comes from its quota of 1 and
    // not from a lack of addresses.
    Resolve(L"cool.example", {Ip("10.0.0.2"), Ip("10.0.0.3")});
    now += 2500;  // past the even spread, within the cool time
    std::vector<uint32_t> picks = Pick(3);
    EXPECT_EQ(Ip("10.0.0.2"), picks[0]);
    EXPECT_EQ(0u, picks[1]) << "one connection for a cool host in its first minute";
    // Both hosts are merely held back and may be used later, so the error is "pending" and not "no
    // IP".
    EXPECT_EQ(HOST_ERR_IP_PENDING, table.LastError());
    SwitchBackupZoneOn();
    table.OnTimer();
    EXPECT_EQ(Ip("10.0.0.1"), Pick(1)[0]);
    now += 60000;
    EXPECT_EQ(Ip("10.0.0.3"), Pick(1)[0]);

    // A cool host alone in its table is not held back.
    P2SPHOST alone;
    alone.SetClock([this] { return now; });
    alone.SetZones(zones);
    alone.AddUrlList(L"http://cool.example/f", 8, 1, 1);
    uint32_t ips[] = {Ip("10.0.0.2")};
    alone.AddIplist(L"cool.example", ips, 1);
    HostPick p;
    EXPECT_TRUE(alone.PickIp(&p));
    EXPECT_TRUE(alone.PickIp(&p));
}

TEST_F(HostTable, FirstConnectionsAreSpreadEvenlyOverHosts)
{
    // The first value is the length of the even spread in seconds, the second the cap per address
    // and tick. At 10 the cap stays out of the way, as no host gets more than 3 picks here.
    table.SetIntervals(2, 10);
    table.AddUrlList(L"http://a.example/f;http://b.example/f", 5, 1, 1);
    Resolve(L"a.example", {Ip("10.0.0.1")});
    Resolve(L"b.example", {Ip("10.0.0.2")});
    // First second: 5 / 2 = 2 >= CNT admits a host until it holds 3.
    std::vector<uint32_t> picks = Pick(7);
    int a = 0, b = 0;
    for (uint32_t ip : picks) {
        a += ip == Ip("10.0.0.1");
        b += ip == Ip("10.0.0.2");
    }
    EXPECT_EQ(3, a);
    EXPECT_EQ(3, b);
    EXPECT_EQ(0u, picks[6]);
    now += 1500;  // before the even-spread interval: still 3 each
    // The tick restarts the count per address, so the failing pick after it can only come from the
    // even spread.
    table.OnTimer();
    EXPECT_EQ(0u, Pick(1)[0]);
    now += 1000;  // past it: any number
    table.OnTimer();
    EXPECT_NE(0u, Pick(1)[0]);
}

TEST_F(HostTable, PerTickCapLimitsConnectionsToOneAddress)
{
    // With a cap of 2 the third pick fails, although the budget is 10. The tick alone frees the
    // address again, since `now` does not move in this test.
    table.SetIntervals(2, 2);
    table.AddUrlList(L"http://a.example/f", 10, 1, 1);
    Resolve(L"a.example", {Ip("10.0.0.1")});
    std::vector<uint32_t> picks = Pick(3);
    EXPECT_NE(0u, picks[1]);
    EXPECT_EQ(0u, picks[2]);
    table.OnTimer();
    EXPECT_NE(0u, Pick(1)[0]);
}

TEST_F(HostTable, TrafficScorePrefersAnAddressOnlyAboveOneKiBPerAttempt)
{
    table.AddUrlList(L"http://a.example/f;http://b.example/f", 40, 1, 1);
    uint32_t a = Ip("10.0.0.1"), b = Ip("10.0.0.2");
    Resolve(L"a.example", {a});
    Resolve(L"b.example", {b});
    now += 5000;
    EXPECT_EQ(std::vector<uint32_t>({a, b}), Pick(2));  // pass 1 in priority order
    table.OnTimer();
    // b has had one attempt, so 1023 bytes score 1023, just under the threshold, and a comes first
    // again by priority.
    table.UpdateCidTraffic(b, 1023);
    EXPECT_EQ(a, Pick(1)[0]) << "a score below 1024 counts for nothing";
    table.OnTimer();
    table.UpdateCidTraffic(b, 100000);
    EXPECT_EQ(b, Pick(1)[0]);
}

TEST_F(HostTable, RedirectsAddTheNewHostButNeverStrandTheTask)
{
    table.SetRetry(3, 3);
    table.AddUrlList(L"http://a.example/f", 5, 1, 1);
    uint32_t a = Ip("10.0.0.1");
    Resolve(L"a.example", {a});
    // Same host, other path: nothing changes.
    EXPECT_TRUE(table.Redirect(a, L"http://a.example/elsewhere"));
    EXPECT_EQ(P2SPHOST::IP_USABLE, table.GetAddressState(a));
    // Another scheme: refused, the host stays usable.
    EXPECT_FALSE(table.Redirect(a, L"https://127.0.0.9/f"));
    EXPECT_EQ(P2SPHOST::IP_USABLE, table.GetAddressState(a));
    EXPECT_EQ(1u, table.HostCount());
    // A real move to a dotted address: traffic of the old address is credited to the new one.
    ASSERT_TRUE(table.Redirect(a, L"http://10.0.0.7:81/f"));
    EXPECT_EQ(P2SPHOST::IP_REDIRECTED, table.GetAddressState(a));
    EXPECT_EQ(2u, table.HostCount());
    // Even a dotted address goes through the lookup callback, so the new host needs an answer
    // before it can be picked.
    EXPECT_EQ(L"10.0.0.7", lookups.back());
    Resolve(L"10.0.0.7", {Ip("10.0.0.7")});
    table.UpdateCidTraffic(a, 5000);
    uint32_t vol = 0;
    table.GetAddressState(Ip("10.0.0.7"), nullptr, nullptr, nullptr, &vol);
    EXPECT_EQ(5000u, vol);
    EXPECT_EQ(Ip("10.0.0.7"), Pick(1)[0]);
    // When the target dies, the task learns that nothing will come back.
    table.BlockIp(Ip("10.0.0.7"));
    HostPick p;
    EXPECT_FALSE(table.PickIp(&p));
    // The redirected address does not become usable again when its target is blocked, so the table
    // says "no IP" and nobody waits in vain.
    EXPECT_EQ(HOST_ERR_NO_IP, table.LastError());
}

TEST_F(HostTable, BlockUrlAndProxyModePicks)
{
    table.AddUrlList(L"http://a.example/f;http://b.example/g", 5, 1, 1);
    Resolve(L"a.example", {Ip("10.0.0.1"), Ip("10.0.0.2")});
    EXPECT_TRUE(table.BlockUrl(L"http://a.example/f"));
    EXPECT_EQ(P2SPHOST::IP_BLOCKED, table.GetAddressState(Ip("10.0.0.2")));
    // The whole URL has to match: the right host with another path blocks nothing.
    EXPECT_FALSE(table.BlockUrl(L"http://a.example/other"));
    std::wstring url;
    for (int i = 0; i < 8; ++i) {
        // Only a URL is handed out here, so b.example qualifies without ever being resolved. Eight
        // rounds show that the blocked host does not turn up in between.
        ASSERT_TRUE(table.PickHostUrl(&url));
        EXPECT_EQ(L"http://b.example/g", url);
    }
    table.BlockUrl(L"http://b.example/g");
    EXPECT_FALSE(table.PickHostUrl(&url));
    EXPECT_EQ(HOST_ERR_NO_HOSTS, table.LastError());
}

TEST_F(HostTable, StatusText)
{
    table.AddUrlList(L"http://a.example:8080/f", 5, 1, 1);
    Resolve(L"a.example", {Ip("10.0.0.1")});
    Pick(1);
    table.UpdateCidTraffic(Ip("10.0.0.1"), 77);
    // The 77 bytes appear twice, once for the address and once summed for its host. Each entry
    // ends with a comma, the last one too.
    EXPECT_EQ("<10.0.0.1:8080-HOST(a.example)-VOL(77)-OK(1)-ERR(0),HOST1(a.example)-PRI(8)-ZONE(2)-VOL(77)-CNT(1),>",
              table.GetStatString());
}

} // namespace

TEST_F(HostTable, AttemptsThatBringNothingArePacedPerHost)
{
    table.AddUrlList(L"http://slow.example/f;http://good.example/f", 8, 1, 1);
    uint32_t slow = Ip("127.0.0.5"), good = Ip("127.0.0.6");
    Resolve(L"slow.example", {slow});
    Resolve(L"good.example", {good});
    // The pause doubles with each fruitless attempt. After 32000 it would be 64000, but it is held
    // at 60000 from there on.
    const uint32_t pauses[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (uint32_t pause : pauses) {
        table.NoteAttemptEnd(slow, false);
        EXPECT_EQ(pause, table.PauseLeftMs(slow));
        EXPECT_EQ(0u, table.PauseLeftMs(good)) << "the other host is not held back";
        // One millisecond of the pause is left, so the slow address must still be missing from the
        // picks. Waiting a pause out does not restart the sequence.
        now += pause - 1;
        for (uint32_t ip : Pick(3))
            EXPECT_NE(slow, ip) << pause;
        now += 1;
        table.OnTimer();
        EXPECT_EQ(0u, table.PauseLeftMs(slow));
    }
    // One new byte ends the pause and starts the sequence again.
    table.NoteAttemptEnd(slow, false);
    table.UpdateCidTraffic(slow, 1);
    EXPECT_EQ(0u, table.PauseLeftMs(slow));
    table.NoteAttemptEnd(slow, false);
    EXPECT_EQ(1000u, table.PauseLeftMs(slow));
    table.NoteAttemptEnd(slow, true);
    EXPECT_EQ(0u, table.PauseLeftMs(slow));

    // While its only host pauses, a table says "wait", not "nothing left".
    P2SPHOST lone;
    lone.SetClock([this] { return now; });
    lone.SetLookup([](const std::wstring&) {});
    lone.AddUrlList(L"http://lone.example/f", 8, 1, 1);
    uint32_t ip = Ip("127.0.0.7");
    ASSERT_TRUE(lone.AddIplist(L"lone.example", &ip, 1));
    lone.NoteAttemptEnd(ip, false);
    HostPick pick;
    EXPECT_FALSE(lone.PickIp(&pick));
    EXPECT_EQ(HOST_ERR_IP_PENDING, lone.LastError());
    // The clock alone ends the pause: there is no `OnTimer` call before the pick that succeeds.
    now += 1000;
    EXPECT_TRUE(lone.PickIp(&pick));
    EXPECT_EQ(ip, pick.ip);
}
