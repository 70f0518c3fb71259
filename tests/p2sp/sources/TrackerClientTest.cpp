// The tracker client on a scripted port with a clock of the test's own: sequence bytes as they
// go out, the login's backoff and the server rotation, replies taken only from the current
// server and only when long enough, login results, peer lists and notifies as kernel
// messages, heartbeats and keep-alives, expiry, and the switch to the agent channel.
#include "TrackerTestSupport.h"

#include "p2sp/kernel/TuningOptions.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

std::vector<uint32_t> Times(const std::vector<TrackerSent>& sent, uint32_t origin)
{
    std::vector<uint32_t> out;
    for (const TrackerSent& s : sent)
        out.push_back((s.at - origin) / 1000);
    return out;
}

TrackerPacket PeerList(const uint8_t seq[4], size_t entries)
{
    TrackerPacket p = TrackerReply(kTrackerQuery, seq, 44 + 20 * entries);
    std::memcpy(&p[8], kHash, 20);
    return p;
}

struct AgentTime
{
    explicit AgentTime(int ms) : saved(g_Tuning.trackerAgentTime) { g_Tuning.trackerAgentTime = ms; }
    ~AgentTime() { g_Tuning.trackerAgentTime = saved; }
    int saved;
};

}  // namespace

TEST(TrackerClient, SequenceBytesOfLoginQueryAndLogout)
{
    TrackerRig rig;
    rig.LoginAndResolve();
    ASSERT_TRUE(rig.client.QueryPeers(5, kHash));  // waits: not logged in yet
    rig.AnswerLogin(0);
    ASSERT_TRUE(rig.client.LoggedIn());
    rig.RunUntil(rig.now + 100);  // the waiting query goes out
    auto logins = rig.SentOfType(kTrackerLogin);
    auto queries = rig.SentOfType(kTrackerQuery);
    ASSERT_FALSE(logins.empty());
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ(0, std::memcmp(logins[0].packet.data() + 4, "\x00\x00\x00\x00", 4));
    EXPECT_EQ(0, std::memcmp(queries[0].packet.data() + 4, "\x24\x00\x00\x00", 4));
    EXPECT_EQ(92u, rig.client.SequenceCounter());
    rig.client.SendLogout();
    auto logouts = rig.SentOfType(kTrackerLogout);
    ASSERT_EQ(1u, logouts.size());
    EXPECT_EQ(28u, logouts[0].packet.size());
    EXPECT_EQ(0, std::memcmp(logouts[0].packet.data() + 4, "\x5C\x00\x00\x00", 4));
    EXPECT_EQ(92u, rig.client.SequenceCounter());
    // The login advertises the LAN address, the listening port and the NAT type.
    EXPECT_EQ(0, std::memcmp(logins[0].packet.data() + 28, "\xC0\xA8\x01\x17\x1F\x9A\x00\x00", 8));
    EXPECT_EQ(TrackerRig::kServerC, logins[0].ip);  // the server the /24 of 1.2.3.4 picks
    EXPECT_EQ(80, logins[0].port);
}

TEST(TrackerClient, LoginBacksOffThenTheServerRotates)
{
    TrackerRig rig;
    uint32_t start = rig.now;
    rig.client.Login();  // no destination yet: the send fails and the login stays queued
    EXPECT_TRUE(rig.sent.empty());
    ASSERT_EQ(1u, rig.client.Pending().size());
    rig.client.OnResolved("tracker.test", {TrackerRig::kServerA, TrackerRig::kServerB, TrackerRig::kServerC});
    ASSERT_EQ(1u, rig.sent.size());  // sent at once when the host resolves
    rig.RunUntil(start + 256000);
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 6, 14, 30, 62, 126, 190, 254}), Times(rig.SentOfType(kTrackerLogin), start));
    EXPECT_EQ(0u, rig.client.RotationCount());
    rig.RunUntil(start + 256200);
    EXPECT_EQ(1u, rig.client.RotationCount());
    EXPECT_EQ(TrackerRig::kServerB, rig.destIp);  // rotation counter 1 in lookup order
    EXPECT_EQ(TrackerType(rig.client.Pending().front()->packet.data()), kTrackerLogin);
    // The login already heading pending goes on with its backoff, now to the new server.
    rig.RunUntil(start + 318000);
    EXPECT_EQ(318u, (rig.sent.back().at - start) / 1000);
    EXPECT_EQ(TrackerRig::kServerB, rig.sent.back().ip);
    // Never dropped while logged out and not through the agent.
    rig.RunUntil(start + 1500000, 1000);
    EXPECT_FALSE(rig.client.Pending().empty());
    EXPECT_EQ(kTrackerLogin, rig.client.Pending().front()->Type());
    EXPECT_FALSE(rig.client.ProxyMode());  // no agent known
}

TEST(TrackerClient, RepliesComeOnlyFromTheCurrentServerAndWhole)
{
    struct Row
    {
        const char* name;
        int length;           // login reply length (15 whole)
        int lengthField;      // -1: the length
        uint32_t from;        // 0: the current server
        uint16_t fromPort;
        uint32_t ip;
        uint16_t port;
        uint8_t result;
        bool loggedIn;
        uint32_t dest;        // destination after (0: unchanged)
        bool loginPending;
    } rows[] = {
        {"success", 15, -1, 0, 80, 0x01020304, 4000, 0, true, 0, false},
        {"success result 1", 15, -1, 0, 80, 0x01020304, 4000, 1, true, 0, false},
        {"longer reply", 20, -1, 0, 80, 0x01020304, 4000, 0, true, 0, false},
        {"from another address", 15, -1, 0x0A000063, 80, 0x01020304, 4000, 0, false, 0, true},
        {"from another port", 15, -1, 0, 81, 0x01020304, 4000, 0, false, 0, true},
        {"short by one", 14, -1, 0, 80, 0x01020304, 4000, 0, false, 0, true},
        {"wrong length field", 15, 16, 0, 80, 0x01020304, 4000, 0, false, 0, true},
        {"redirect", 15, -1, 0, 80, 0x0B000001, 8080, 3, false, 0x0B000001, true},
        {"redirect to address 0", 15, -1, 0, 80, 0, 8080, 3, false, 0, true},
        {"redirect to port 0", 15, -1, 0, 80, 0x0B000001, 0, 3, false, 0, true},
        {"refused", 15, -1, 0, 80, 0, 0, 4, false, 0, false},
        {"refused 255", 15, -1, 0, 80, 0, 0, 255, false, 0, false},
    };
    for (const Row& row : rows) {
        TrackerRig rig;
        rig.LoginAndResolve();
        uint32_t server = rig.destIp;
        const TrackerPacket login = rig.SentOfType(kTrackerLogin).back().packet;
        TrackerPacket reply = LoginReply(login.data() + 4, row.ip, row.port, row.result);
        reply.resize(row.length);
        uint16_t field = static_cast<uint16_t>(row.lengthField < 0 ? row.length : row.lengthField);
        reply[0] = static_cast<uint8_t>(field >> 8);
        reply[1] = static_cast<uint8_t>(field);
        rig.Receive(reply, row.from ? row.from : server, row.fromPort);
        EXPECT_EQ(row.loggedIn, rig.client.LoggedIn()) << row.name;
        EXPECT_EQ(row.loggedIn ? 1u : 0u, rig.Messages(TrackerClient::kMsgLoginDone)) << row.name;
        EXPECT_EQ(row.dest ? row.dest : server, rig.destIp) << row.name;
        bool loginPending = !rig.client.Pending().empty() && rig.client.Pending().front()->Type() == kTrackerLogin;
        EXPECT_EQ(row.loginPending, loginPending) << row.name;
        if (row.loggedIn) {
            EXPECT_EQ(row.ip, rig.client.WanIp()) << row.name;
            EXPECT_EQ(row.port, rig.client.WanPort()) << row.name;
        }
    }
}

TEST(TrackerClient, LoginResultsAndStatus)
{
    TrackerRig rig;
    rig.LoginAndResolve();
    rig.AnswerLogin(2);  // id in use: a new id and a new login
    EXPECT_EQ(1, rig.peerIds);
    EXPECT_FALSE(rig.client.LoggedIn());
    EXPECT_EQ(0, std::memcmp(rig.SentOfType(kTrackerLogin).back().packet.data() + 8, "KyvP0063FFEEDDCCBBAA", 20));
    rig.nat = 6;  // Blocked: a new detection after the login
    rig.AnswerLogin(0);
    EXPECT_TRUE(rig.client.LoggedIn());
    EXPECT_EQ(1, rig.natDetections);
    rig.AnswerLogin(0);  // a second success while logged in changes nothing
    EXPECT_EQ(1u, rig.Messages(TrackerClient::kMsgLoginDone));
    EXPECT_EQ(1, rig.natDetections);

    uint8_t seq[4] = {9, 9, 9, 9};
    TrackerPacket status = TrackerReply(kTrackerLoginStatus, seq, 9);
    status[8] = 1;  // no effect
    rig.Receive(status, rig.destIp);
    EXPECT_TRUE(rig.client.LoggedIn());
    status[8] = 2;  // the server forgot us
    rig.Receive(status, rig.destIp);
    EXPECT_FALSE(rig.client.LoggedIn());
    EXPECT_EQ(kTrackerLogin, rig.client.Pending().front()->Type());
    status[8] = 0;
    rig.Receive(status, rig.destIp);
    EXPECT_TRUE(rig.client.LoggedIn());
    TrackerPacket shortStatus = TrackerReply(kTrackerLoginStatus, seq, 8);
    rig.AnswerLogin(4);
    rig.Receive(shortStatus, rig.destIp);  // nothing to read: dropped
    EXPECT_FALSE(rig.client.LoggedIn());
}

TEST(TrackerClient, PeerListsAndNotifiesBecomeKernelMessages)
{
    TrackerRig rig;
    rig.LoginAndResolve();
    rig.AnswerLogin(0);
    ASSERT_TRUE(rig.client.QueryPeers(7, kHash));
    const TrackerPacket query = rig.SentOfType(kTrackerQuery).back().packet;
    rig.now += 300;
    rig.Receive(PeerList(query.data() + 4, 3), rig.destIp);
    ASSERT_EQ(1u, rig.Messages(TrackerClient::kMsgPeerList));
    const TrackerKernelMsg& matched = rig.kernel.back();
    EXPECT_EQ(7, matched.taskId);
    EXPECT_EQ(htonl(rig.destIp), matched.p1);
    EXPECT_EQ(htons(80), matched.p2);
    EXPECT_EQ(300u, matched.p3);
    EXPECT_EQ(104u, matched.data.size());
    EXPECT_TRUE(rig.client.Pending().empty());

    // Unmatched: still a peer list, for no task; shorter than its head: nothing.
    uint8_t other[4] = {1, 2, 3, 4};
    rig.Receive(PeerList(other, 0), rig.destIp);
    ASSERT_EQ(2u, rig.Messages(TrackerClient::kMsgPeerList));
    EXPECT_EQ(-1, rig.kernel.back().taskId);
    EXPECT_EQ(0u, rig.kernel.back().p3);
    TrackerPacket stub = TrackerReply(kTrackerQuery, other, 43);
    rig.Receive(stub, rig.destIp);
    EXPECT_EQ(2u, rig.Messages(TrackerClient::kMsgPeerList));

    TrackerPacket notify = TrackerReply(kTrackerNotify, other, 55);
    std::memcpy(&notify[8], kHash, 20);
    std::memcpy(&notify[28], "KyvP0063112233445566", 20);
    std::memcpy(&notify[48], "\x7F\x00\x00\x02\x27\x10\x03", 7);
    rig.Receive(notify, rig.destIp);
    notify.resize(54);  // one short
    notify[1] = 54;
    rig.Receive(notify, rig.destIp);
    ASSERT_EQ(1u, rig.Messages(TrackerClient::kMsgNotify));
    const TrackerKernelMsg& n = rig.kernel.back();
    EXPECT_EQ(64u, n.data.size());
    EXPECT_EQ(0xFF, n.data[31]);
    EXPECT_EQ(0, std::memcmp(&n.data[44], "112233445566\x7F\x00\x00\x02\x27\x10\x03\x3F", 20));
    EXPECT_EQ(std::vector<uint8_t>(kHash, kHash + 20), n.data2);
}

TEST(TrackerClient, HeartbeatKeepAliveAndDrops)
{
    TrackerRig rig;
    rig.nat = 3;
    rig.LoginAndResolve();
    uint32_t start = rig.now;
    rig.AnswerLogin(0);
    rig.RunUntil(start + 130000);
    // Keep-alives every 40 s after the last matched reply while not Open.
    EXPECT_EQ((std::vector<uint32_t>{40, 80, 120}), Times(rig.SentOfType(kTrackerKeepAlive), start));
    auto beats = rig.SentOfType(kTrackerHeartbeat);
    // Built and sent at the 128-s mark, and sent again on the next tick as never counted.
    ASSERT_EQ((std::vector<uint32_t>{128, 128}), Times(beats, start));
    EXPECT_EQ(0, std::memcmp(beats[0].packet.data() + 28, "\xFF\xFF", 2));  // no upload limit
    // An unanswered heartbeat of a logged-in client goes 20 times, then is dropped silently
    // (shares answered meanwhile keep the server from rotating).
    while (rig.now < start + 1300000) {
        rig.RunUntil(rig.now + 100000, 1000);
        ASSERT_TRUE(rig.client.Share(3, kHash));
        const TrackerPacket share = rig.SentOfType(kTrackerShare).back().packet;
        TrackerPacket reply = TrackerReply(kTrackerShare, share.data() + 4, 29);
        rig.Receive(reply, rig.destIp);
    }
    ASSERT_TRUE(rig.client.LoggedIn());
    size_t firstBeat = 0;
    for (const TrackerSent& s : rig.SentOfType(kTrackerHeartbeat))
        firstBeat += std::memcmp(s.packet.data() + 4, beats[0].packet.data() + 4, 4) == 0;
    EXPECT_EQ(21u, firstBeat);  // the send at building, then 20 counted ones
    for (const auto& r : rig.client.Pending())
        EXPECT_NE(0, std::memcmp(r->packet.data() + 4, beats[0].packet.data() + 4, 4));

    // Open engines send no keep-alive.
    TrackerRig open;
    open.LoginAndResolve();
    open.AnswerLogin(0);
    open.RunUntil(open.now + 100000);
    EXPECT_TRUE(open.SentOfType(kTrackerKeepAlive).empty());
}

TEST(TrackerClient, ReleasePeerPostsTheKeyOfTheIncomingLinkAsOperationSeven)
{
    TrackerRig rig;
    std::vector<std::vector<uint8_t>> released;
    rig.client.GetPortSeams().releasePeer = [&](const char* block, int length) {
        released.emplace_back(block, block + length);
    };
    ASSERT_TRUE(rig.client.PostReleasePeer(0x0102030405060708ull));
    ASSERT_EQ(1u, released.size());
    uint64_t key = 0;
    ASSERT_EQ(sizeof key, released[0].size());
    std::memcpy(&key, released[0].data(), sizeof key);
    EXPECT_EQ(0x0102030405060708ull, key);
    EXPECT_TRUE(rig.sent.empty());  // nothing goes to the tracker
    rig.client.GetPortSeams().post = nullptr;
    EXPECT_FALSE(rig.client.PostReleasePeer(9));  // the caller releases the link itself then
}

TEST(TrackerClient, HeartbeatSkippedWhileALoginHeadsPending)
{
    TrackerRig rig;
    uint32_t start = rig.now;
    rig.LoginAndResolve();
    rig.RunUntil(start + 200000, 500);
    EXPECT_TRUE(rig.SentOfType(kTrackerHeartbeat).empty());
    EXPECT_EQ(kTrackerLogin, rig.client.Pending().front()->Type());
}

TEST(TrackerClient, RequestsWaitingWhileLoggedOutExpire)
{
    TrackerRig rig;
    uint32_t start = rig.now;
    rig.client.Login();  // no agent known: never through the channel
    rig.client.OnResolved("tracker.test", {TrackerRig::kServerA});
    ASSERT_TRUE(rig.client.Share(3, kHash));
    EXPECT_EQ(1u, rig.client.Waiting().size());
    rig.RunUntil(start + 899000, 1000);
    EXPECT_EQ(1u, rig.client.Waiting().size());
    rig.RunUntil(start + 901000, 1000);
    EXPECT_TRUE(rig.client.Waiting().empty());
    EXPECT_TRUE(rig.SentOfType(kTrackerShare).empty());

    rig.socketOpen = false;  // no UDP socket: nothing is built or posted
    EXPECT_FALSE(rig.client.QueryPeers(1, kHash));
    EXPECT_FALSE(rig.client.DelShare(1, kHash));
}

TEST(TrackerClient, QueriesGoThroughTheAgentAfterTrackerAgentTime)
{
    AgentTime agentTime(128000);
    TrackerRig rig;
    uint32_t start = rig.now;
    rig.LoginAndResolve();
    rig.RunUntil(start + 127900);
    EXPECT_FALSE(rig.client.ProxyMode());
    rig.RunUntil(start + 128000);
    ASSERT_TRUE(rig.client.ProxyMode());
    EXPECT_EQ(TrackerRig::kAgent, rig.client.CurrentAgent().ip);
    EXPECT_EQ(80, rig.client.CurrentAgent().port);

    size_t udpQueries = rig.SentOfType(kTrackerQuery).size();
    ASSERT_TRUE(rig.client.QueryPeers(4, kHash));
    ASSERT_EQ(1, rig.channelsMade);
    ASSERT_EQ(1u, rig.channelBytes.size());
    EXPECT_EQ(kTrackerQuery, TrackerType(rig.channelBytes[0].data()));
    EXPECT_EQ(udpQueries, rig.SentOfType(kTrackerQuery).size());
    // A second query sooner than TrackerAgentTime waits.
    ASSERT_TRUE(rig.client.QueryPeers(4, kHash));
    EXPECT_EQ(1u, rig.channelBytes.size());

    // The agent's answer comes as frames, split over reads; the channel closes on the next tick
    // and proxy mode stays.
    TrackerChannel* channel = rig.client.Channel();
    ASSERT_NE(nullptr, channel);
    rig.RunUntil(rig.now + 100);  // the pass moves the query from waiting to pending
    ASSERT_EQ(1u, rig.channelBytes.size());
    TrackerPacket list = PeerList(rig.channelBytes[0].data() + 4, 2);
    ASSERT_TRUE(channel->Absorb(list.data(), 10));
    EXPECT_EQ(0u, rig.Messages(TrackerClient::kMsgPeerList));
    ASSERT_TRUE(channel->Absorb(list.data() + 10, list.size() - 10));
    ASSERT_EQ(1u, rig.Messages(TrackerClient::kMsgPeerList));
    EXPECT_EQ(4, rig.kernel.back().taskId);
    EXPECT_EQ(htonl(TrackerRig::kAgent), rig.kernel.back().p1);
    rig.RunUntil(rig.now + 100);
    EXPECT_EQ(nullptr, rig.client.Channel());
    EXPECT_EQ(1, rig.channelShuts);
    EXPECT_TRUE(rig.client.ProxyMode());

    // A query a full TrackerAgentTime later opens a new channel.
    rig.RunUntil(rig.now + 128000, 1000);
    ASSERT_TRUE(rig.client.QueryPeers(4, kHash));
    EXPECT_EQ(2, rig.channelsMade);
    // A channel that closes with an error leaves proxy mode.
    rig.client.OnChannelClosed(10054);
    EXPECT_FALSE(rig.client.ProxyMode());

    // One that cannot be opened leaves it too, and none is kept.
    TrackerRig refused;
    refused.channelOpens = false;
    refused.LoginAndResolve();
    refused.RunUntil(refused.now + 128000);
    ASSERT_TRUE(refused.client.ProxyMode());
    ASSERT_TRUE(refused.client.QueryPeers(4, kHash));
    EXPECT_EQ(1, refused.channelsMade);
    EXPECT_EQ(1, refused.channelShuts);
    EXPECT_EQ(nullptr, refused.client.Channel());
    EXPECT_FALSE(refused.client.ProxyMode());
}

TEST(TrackerClient, ChannelFrames)
{
    TrackerRig rig;
    TrackerChannel channel(&rig.client, TrackerRig::kAgent, 80);
    uint8_t seq[4] = {1, 2, 3, 4};
    TrackerPacket two = PeerList(seq, 0);
    TrackerPacket second = PeerList(seq, 1);
    two.insert(two.end(), second.begin(), second.end());
    // Byte by byte: every frame delivered whole, once.
    for (size_t i = 0; i < two.size(); ++i)
        ASSERT_TRUE(channel.Absorb(&two[i], 1));
    EXPECT_EQ(2u, rig.Messages(TrackerClient::kMsgPeerList));
    uint8_t bad[] = {0x00, 0x05, 0x03, 0x03, 0x00};  // length 5 cannot hold a head
    EXPECT_FALSE(channel.Absorb(bad, sizeof bad));
    TrackerChannel stopped(&rig.client, TrackerRig::kAgent, 80);
    uint8_t zero[] = {0x00, 0x00};
    EXPECT_TRUE(stopped.Absorb(zero, 2));
    EXPECT_TRUE(stopped.Absorb(second.data(), second.size()));  // nothing after a zero length
    EXPECT_EQ(2u, rig.Messages(TrackerClient::kMsgPeerList));
}

TEST(TrackerClient, ServerChoiceFollowsTheWanNetwork)
{
    uint32_t chosen = 0;
    EXPECT_EQ(-1, TrackerClient::ChooseServer({}, 0x01020304, 0, &chosen));
    // SHA-1 of 00 03 02 01 (1.2.3.0/24, little-endian): sum of its words mod 3 is 2, mod 5 is 2.
    EXPECT_EQ(2, TrackerClient::ChooseServer({30, 10, 20}, 0x01020304, 0, &chosen));
    EXPECT_EQ(30u, chosen);
    EXPECT_EQ(2, TrackerClient::ChooseServer({10, 20, 30}, 0x010203FE, 0, &chosen));
    EXPECT_EQ(30u, chosen);
    EXPECT_EQ(2, TrackerClient::ChooseServer({5, 4, 3, 2, 1}, 0x010203AA, 0, &chosen));
    EXPECT_EQ(3u, chosen);
    // 10.11.12.0/24: mod 5 is 0.
    EXPECT_EQ(0, TrackerClient::ChooseServer({5, 4, 3, 2, 1}, 0x0A0B0C01, 0, &chosen));
    EXPECT_EQ(1u, chosen);
}

TEST(TrackerClient, StatusRecordAndStop)
{
    TrackerRig rig;
    rig.nat = 2;
    rig.LoginAndResolve();
    rig.AnswerLogin(0);
    uint8_t record[TrackerClient::kStatusBytes];
    std::memset(record, 0xEE, sizeof record);
    uint32_t size = 32;
    std::memcpy(record, &size, 4);
    ASSERT_TRUE(rig.client.GetStatus(record));
    const uint8_t expected[32] = {32, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 10, 80, 0, 9, 0, 0, 10, 80, 0,
                                  1, 0, 0, 0, 0x9A, 0x1F, 0x9A, 0x1F};
    EXPECT_EQ(0, std::memcmp(expected, record, 32));

    bool closed = false;
    rig.client.GetPortSeams().close = [&] { closed = true; };
    size_t before = rig.sent.size();
    EXPECT_TRUE(rig.client.Uninit());
    EXPECT_TRUE(closed);
    ASSERT_EQ(before + 1, rig.sent.size());
    EXPECT_EQ(kTrackerLogout, TrackerType(rig.sent.back().packet.data()));
}

// The shared port's UTP side: datagrams that begin with four zero bytes go there from any
// sender, traversal replies from the server with the sequence value the request wrote.
TEST(TrackerClient, UtpDatagramsAndTraversalRepliesGoToTheUtpSide)
{
    TrackerRig rig;
    struct Got
    {
        size_t length;
        uint32_t ip;
        uint16_t port;
    };
    std::vector<Got> utp;
    std::vector<std::pair<uint32_t, uint8_t>> replies;
    int ticks = 0;
    rig.client.GetPortSeams().utpPacket = [&](const uint8_t*, int length, uint32_t ip, uint16_t port) {
        utp.push_back(Got{static_cast<size_t>(length), ip, port});
        return 0;
    };
    rig.client.GetPortSeams().traversalReply = [&](uint32_t seq, uint8_t result) {
        replies.emplace_back(seq, result);
        return 1;
    };
    rig.client.GetPortSeams().utpTick = [&](uint32_t) { ++ticks; };
    rig.LoginAndResolve();

    TrackerPacket datagram(30, 0);
    datagram[8] = 0x21;
    rig.Receive(datagram, 0x7F000002, 5001);
    rig.Receive(TrackerPacket(4, 0), 0x7F000002, 5001);
    ASSERT_EQ(1u, utp.size());
    EXPECT_EQ(30u, utp[0].length);
    EXPECT_EQ(0x7F000002u, utp[0].ip);
    EXPECT_EQ(5001, utp[0].port);

    const uint8_t seq[4] = {0x48, 0x01, 0x00, 0x00};
    TrackerPacket reply = TrackerReply(kTrackerTraversal, seq, 29);
    reply[28] = 3;
    rig.Receive(reply, 0x0A000063, 80);
    EXPECT_TRUE(replies.empty()) << "only the current server speaks for the tracker";
    rig.Receive(reply, rig.destIp, rig.destPort);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(0x148u, replies[0].first);
    EXPECT_EQ(3, replies[0].second);

    rig.RunUntil(rig.now + 500);
    EXPECT_EQ(5, ticks);
}
