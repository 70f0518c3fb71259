// The peer manager against recorded links: tracker lists and notifies, incoming peers, the
// per-connection events, what is sent to whom, and the track-log records.
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/sources/P2PMgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The first octet goes into the lowest byte. The last one is widened before its shift, since 128
// or more shifted by 24 would not fit a signed int.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return a | b << 8 | c << 16 | uint32_t(d) << 24; }
// Swaps the two bytes, so 7000 (0x1B58) becomes 0x581B. Applying it twice gives the host order
// back.
uint16_t Port(uint16_t host) { return static_cast<uint16_t>(host >> 8 | host << 8); }

struct Entry
{
    uint32_t ip;
    uint16_t port;  // host order
    uint8_t nat;
    uint8_t version;
};

// A tracker peer list: marker 0xFF for one made from a notify.
std::vector<uint8_t> PeerList(const std::vector<Entry>& entries, uint8_t result = 0, uint8_t marker = 0)
{
    // The head takes 44 bytes and each entry 20. The count is stored in a single byte, so a list
    // built here can name at most 255 peers.
    std::vector<uint8_t> p(44 + 20 * entries.size(), 0);
    p[28] = result;
    p[30] = static_cast<uint8_t>(entries.size());
    p[31] = marker;
    p[35] = 200;  // peers the server knows
    p[39] = 7;    // seeds
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = p.data() + 44 + 20 * i;
        // Twelve characters and the terminator that snprintf writes; the entry gets just the
        // twelve. The number in the tail is the entry's position, so the first peer of each list
        // has the tail "tail00000000".
        char tail[13];
        snprintf(tail, sizeof tail, "tail%08u", static_cast<unsigned>(i));
        memcpy(e, tail, 12);
        memcpy(e + 12, &entries[i].ip, 4);
        uint16_t port = Port(entries[i].port);
        memcpy(e + 16, &port, 2);
        e[18] = entries[i].nat;
        e[19] = entries[i].version;
    }
    return p;
}

// Runs a real P2PMgr on callbacks that record what the manager asks for. Tests feed it events,
// move the clock by hand, set the answers of the callbacks through the fields, and then compare
// the recorded calls and log lines.
class PeerManager : public testing::Test
{
protected:
    P2PMgr::Services Services()
    {
        // The callbacks capture the fixture and read its fields when they are called, so a test
        // can change connectKind, adoptResult or uploadBlocked after the manager has been built.
        // The piece senders stay unset here; tests that need them add their own.
        P2PMgr::Services s;
        s.clock = [this] { return now; };
        s.trackEvent = [this](uint32_t, const std::wstring& name, const std::wstring& text) {
            events.push_back(name + L" " + text);
        };
        s.queryPeers = [this](uint32_t, const uint8_t*) { ++queries; };
        s.uploadBlocked = [this] { return uploadBlocked; };
        s.ownAddress = [](uint32_t* ip, uint16_t* port) {
            *ip = Ip(192, 168, 1, 5);
            *port = Port(8090);
        };
        s.postSeedClose = [this](uint32_t, CID cid) { seedCloses.push_back(cid); };
        // The spec is recorded before the answer is given, so connects also counts attempts that
        // yield no link.
        s.links.connect = [this](const PeerLinkSpec& spec) {
            connects.push_back(spec);
            return connectKind;
        };
        s.links.adopt = [this](uint32_t handle, const PeerLinkSpec&) {
            adopted.push_back(handle);
            return adoptResult;
        };
        s.links.releaseIncoming = [this](uint32_t handle) { releasedIncoming.push_back(handle); };
        s.links.release = [this](CID cid) { released.push_back(cid); };
        s.links.sendInterested = [this](CID cid) {
            sent.push_back("interested " + std::to_string(cid));
            return 1;
        };
        s.links.sendRequest = [this](CID cid, uint32_t i, uint32_t b, uint32_t l) {
            sent.push_back("request " + std::to_string(cid) + " " + std::to_string(i) + " " + std::to_string(b) + " " +
                           std::to_string(l));
            return 1;
        };
        s.links.sendCancel = [this](CID cid, uint32_t i, uint32_t b, uint32_t l) {
            sent.push_back("cancel " + std::to_string(cid) + " " + std::to_string(i) + " " + std::to_string(b) + " " +
                           std::to_string(l));
            return 1;
        };
        s.links.sendHave = [this](CID cid, uint32_t i) {
            sent.push_back("have " + std::to_string(cid) + " " + std::to_string(i));
            return 1;
        };
        s.links.sendMetaRequest = [this](CID cid, const uint8_t*) {
            sent.push_back("metareq " + std::to_string(cid));
            return 1;
        };
        s.links.deferRequest = [this](CID cid, uint32_t i, uint32_t, uint32_t) {
            sent.push_back("defer " + std::to_string(cid) + " " + std::to_string(i));
            return 1;
        };
        return s;
    }
    // Some tests call this again for each row to get a new manager. It does not empty the
    // recording vectors, so those tests clear the ones they compare.
    void SetUp() override
    {
        // Setup gets the hash as 40 hex digits, which make 20 bytes of 0xAA, then the task's size,
        // its id 3 and the peer limit 50.
        mgr.reset(new P2PMgr(Services()));
        // 20 pieces of 16 KiB.
        mgr->Setup(std::wstring(40, L'A'), 20 * 16384, 3, 50);
    }
    void Deliver(const std::vector<uint8_t>& list)
    {
        mgr->OnTrackerPeers(static_cast<uint32_t>(list.size()), list.data(), Ip(127, 0, 0, 1), 80, 12);
    }
    // Takes the port in host order and swaps it for the comparison with the record. An address
    // without a record gives kNoCid.
    CID CidOf(uint32_t ip, uint16_t port) const
    {
        for (const auto& r : mgr->Records())
            if (r->SameAddress(ip, Port(port)))
                return r->cid;
        return kNoCid;
    }
    // Counts by prefix, so a search for "GETPEER " needs its trailing blank to leave out the
    // GETPEER_REQ records.
    size_t Count(const std::wstring& prefix) const
    {
        size_t n = 0;
        for (const std::wstring& e : events)
            n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Searches from the newest event back. With no match it returns an empty string, in which a
    // later find for a field gives npos, so a missing record fails the test as a wrong one does.
    std::wstring Last(const std::wstring& prefix) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->compare(0, prefix.size(), prefix) == 0)
                return *it;
        return L"";
    }
    // The tail must have at least 12 characters. The handle is what later turns up in adopted or
    // releasedIncoming, so it tells which of the two happened to this peer.
    IncomingPeer Incoming(uint32_t handle, uint32_t ip, uint16_t port, const char* tail)
    {
        IncomingPeer p;
        p.key = handle;
        p.ip = ip;
        p.port = Port(port);
        p.version = 63;
        memcpy(p.peerId, "KyvP0063", 8);
        memcpy(p.peerId + 8, tail, 12);
        return p;
    }
    // A connection with its handshake done.
    CID Handshaken(uint32_t ip, uint16_t port)
    {
        Deliver(PeerList({{ip, port, 0, 63}}));
        CID cid = CidOf(ip, port);
        // EXPECT is used because gtest's ASSERT macros return without a value, which a function
        // that returns a CID cannot do.
        EXPECT_EQ(1, mgr->OnHandshake(cid));
        return cid;
    }

    // Milliseconds, moved on by the tests alone; intervals, averages and connection times can
    // therefore be checked exactly.
    uint32_t now = 1000000;
    bool uploadBlocked = false;
    int connectKind = LINK_TCP;
    int adoptResult = 1;
    int queries = 0;
    std::vector<std::wstring> events;
    std::vector<PeerLinkSpec> connects;
    std::vector<uint32_t> adopted, releasedIncoming;
    std::vector<CID> released, seedCloses;
    std::vector<std::string> sent;
    // Declared last so that it is destroyed first, while the vectors and flags that its callbacks
    // use still exist.
    std::unique_ptr<P2PMgr> mgr;
};

TEST_F(PeerManager, ServerListsConnectUpToThePeerLimitAndSetTheNextQuery)
{
    struct Row
    {
        int entries;
        size_t connects;
        // 80 entries exceed the limit and 50 just fill it; both keep the one-minute interval. With
        // 20 connections the next query may wait six minutes.
        uint32_t requeryMs;
    } rows[] = {{80, 50, 60000}, {50, 50, 60000}, {20, 20, 360000}};
    for (const Row& row : rows) {
        // gtest has called this once for the whole test; each row needs a manager without the
        // connections of the row before.
        SetUp();
        connects.clear();
        std::vector<Entry> entries;
        for (int i = 0; i < row.entries; ++i)
            entries.push_back({Ip(8, 8, uint8_t(i / 200), uint8_t(1 + i % 200)), 7000, 0, 63});
        Deliver(PeerList(entries));
        EXPECT_EQ(row.connects, connects.size()) << row.entries;
        EXPECT_EQ(row.connects, mgr->ConnectionCount());
        EXPECT_EQ(row.requeryMs, mgr->RequeryMs()) << row.entries;
        // Each link is made for the task with its peer's facts.
        EXPECT_EQ(3u, connects[0].taskId);
        EXPECT_EQ(entries[0].ip, connects[0].ip);
        EXPECT_EQ(Port(7000), connects[0].port);
        // A list entry carries just the 12-byte tail. The manager puts "KyvP0000" in front to make
        // the 20 bytes of a peer id.
        EXPECT_EQ(0, memcmp(connects[0].peerId, "KyvP0000tail00000000", 20));
        EXPECT_EQ(0xAA, connects[0].infoHash[19]);
    }
    // The events of all rows are still there, so the last record belongs to the 20-entry list, and
    // its last connection to 8.8.0.20.
    EXPECT_EQ(L"GETPEER RES(0)-CNT(20)-ALLPEER(200)-ALLSEED(7)-IP(127.0.0.1)-PORT(80)-COST(12)", Last(L"GETPEER "));
    EXPECT_EQ(L"CIDCONN ID(" + std::to_wstring(connects.back().cid) + L")-TYPE(p2p)-IP(8.8.0.20)-PORT(7000)-NAT(0)-type(0)",
              Last(L"CIDCONN"));
}

TEST_F(PeerManager, EntriesThatNameNoReachablePeerAreSkipped)
{
    struct Row
    {
        Entry entry;
        bool connected;
    } rows[] = {
        {{Ip(192, 168, 1, 5), 8090, 0, 63}, false},  // this host
        {{Ip(192, 168, 1, 5), 8091, 0, 63}, true},   // same host, another port
        {{Ip(0, 1, 2, 3), 7000, 0, 63}, false},
        {{Ip(224, 0, 0, 1), 7000, 0, 63}, false},
        {{Ip(239, 255, 255, 250), 7000, 0, 63}, false},
        {{Ip(240, 0, 0, 1), 7000, 0, 63}, false},
        {{Ip(255, 255, 255, 255), 7000, 0, 63}, false},
        {{Ip(9, 9, 9, 9), 0, 0, 63}, false},
        {{Ip(223, 255, 255, 254), 7000, 0, 63}, true},
        {{Ip(9, 9, 9, 9), 7001, 0, 63}, true},
        {{Ip(9, 9, 9, 9), 7001, 0, 63}, false},  // listed twice
    };
    std::vector<Entry> entries;
    for (const Row& r : rows)
        entries.push_back(r.entry);
    Deliver(PeerList(entries));
    // The accepted entries must come out in list order; the loop below walks the rows and moves on
    // in connects at each accepted one.
    ASSERT_EQ(3u, connects.size());
    size_t at = 0;
    for (const Row& r : rows)
        if (r.connected) {
            EXPECT_EQ(r.entry.ip, connects[at].ip) << at;
            EXPECT_EQ(Port(r.entry.port), connects[at].port) << at;
            ++at;
        }
    // A server list that names a known peer again does not reconnect it.
    Deliver(PeerList(entries));
    EXPECT_EQ(3u, connects.size());
}

TEST_F(PeerManager, BadListsAreLoggedAndIgnored)
{
    std::vector<uint8_t> one = PeerList({{Ip(9, 9, 9, 9), 7000, 0, 63}});
    // The size given is one byte short of the 44-byte head, although the buffer holds more. The
    // size alone decides, and such a list leaves no record.
    mgr->OnTrackerPeers(43, one.data(), 0, 0, 0);  // no usable head
    EXPECT_EQ(0u, Count(L"GETPEER "));
    Deliver(PeerList({{Ip(9, 9, 9, 9), 7000, 0, 63}}, 1));  // no peers for the hash
    Deliver(PeerList({}));                                   // head only
    // The head still announces one entry while 19 of its 20 bytes are left, so the number of
    // entries read must also be bounded by the list's size.
    one.resize(44 + 19);                                     // a cut entry is no entry
    Deliver(one);
    // Unlike the list with a short head, these three are logged, though none of them connects a
    // peer or lengthens the query interval.
    EXPECT_EQ(3u, Count(L"GETPEER "));
    EXPECT_TRUE(connects.empty());
    EXPECT_EQ(60000u, mgr->RequeryMs());
}

TEST_F(PeerManager, ANotifyReplacesOnlyAPeerThatIsNotConnected)
{
    const uint32_t ip = Ip(9, 9, 9, 9);
    CID first = Handshaken(ip, 7000);
    // The 0xFF marker makes this list a notify. The peer is already handshaken, so even a notify
    // leaves its connection alone.
    Deliver(PeerList({{ip, 7000, 0, 63}}, 0, 0xFF));
    EXPECT_EQ(1u, connects.size());  // state 1: nothing changes
    EXPECT_EQ(1u, Count(L"GETPEER "));  // a notify's list leaves no GETPEER record

    ASSERT_EQ(1, mgr->OnDisconnect(first, 40301));
    EXPECT_NE(std::wstring::npos, Last(L"CIDCLOSE").find(L"-REASON(P2PCONN)-ERRCODE(40301)-"));
    // The record outlives its connection. This is how the manager can tell a peer it has already
    // tried from a new one when the next list names it.
    EXPECT_EQ(PEER_CLOSED, mgr->Records().front()->state);
    Deliver(PeerList({{ip, 7000, 0, 63}}));  // a server list does not bring it back
    EXPECT_EQ(1u, connects.size());
    Deliver(PeerList({{ip, 7000, 0, 63}}, 0, 0xFF));  // a notify does
    ASSERT_EQ(2u, connects.size());
    EXPECT_EQ(1, connects[1].passive);
    // The notify reuses the closed record and does not add a second one for the same address; it
    // goes back to PEER_NEW and is now marked passive.
    ASSERT_EQ(1u, mgr->Records().size());
    EXPECT_EQ(1, mgr->Records().front()->passive);
    EXPECT_EQ(PEER_NEW, mgr->Records().front()->state);
}

TEST_F(PeerManager, QueriesWhileFewConnectionsAreOpenAndTheIntervalHasPassed)
{
    // The first query goes out at once, without waiting for an interval.
    mgr->Start();
    EXPECT_EQ(1, queries);
    std::vector<Entry> nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back({Ip(8, 8, 8, uint8_t(1 + i)), 7000, 0, 63});
    Deliver(PeerList(nine));  // interval six minutes now
    // The clock now stands exactly at the interval. The comparison is strict, so one more
    // millisecond is needed before the second query.
    now += 360000;
    mgr->CheckRequestPeers();
    EXPECT_EQ(1, queries);  // not more than the interval
    now += 1;
    mgr->CheckRequestPeers();
    EXPECT_EQ(2, queries);
    // This peer is the tenth connection. From here the interval no longer matters: even after it
    // has passed, no query is sent.
    Deliver(PeerList({{Ip(8, 8, 8, 100), 7000, 0, 63}}));
    now += 360001;
    mgr->CheckRequestPeers();
    EXPECT_EQ(2, queries);  // 10 open connections: enough
    EXPECT_EQ(2u, Count(L"GETPEER_REQ"));
}

TEST_F(PeerManager, UnreachablePeersAreClosedAtOnceWithoutAConnectRecord)
{
    // Both answers of connect mean that there is no link. The peer is then closed within the same
    // delivery, and its id is free again.
    for (int kind : {int(LINK_NONE), -1}) {
        events.clear();
        connectKind = kind;
        // Each answer gets its own address, since a server list would not retry the peer left
        // closed by the first round.
        Deliver(PeerList({{Ip(8, 8, 8, uint8_t(kind + 10)), 7000, 3, 59}}));
        EXPECT_EQ(0u, mgr->ConnectionCount());
        EXPECT_EQ(0u, Count(L"CIDCONN"));
        EXPECT_NE(std::wstring::npos, Last(L"CIDCLOSE").find(L"REASON(P2PCONN)")) << kind;
        EXPECT_FALSE(g_ConnIds.InUse(connects.back().cid));
    }
}

TEST_F(PeerManager, IncomingPeersAreAdoptedUpToTheLimitAndReplaceTheirDuplicates)
{
    CID a = kNoCid, b = kNoCid;
    ASSERT_EQ(1, mgr->OnIncomingPeer(Incoming(1, Ip(8, 8, 4, 4), 5000, "aaaaaaaaaaaa"), &a));
    EXPECT_EQ(std::vector<uint32_t>{1}, adopted);
    // Peers that connect to us carry NAT value 7 and are marked passive; neither comes from a
    // tracker list here.
    EXPECT_EQ(7, mgr->Find(a)->record->nat);
    EXPECT_EQ(1, mgr->Find(a)->record->passive);
    // The same peer (address and id tail) again, from another port: the first one goes.
    ASSERT_EQ(1, mgr->OnIncomingPeer(Incoming(2, Ip(8, 8, 4, 4), 5001, "aaaaaaaaaaaa"), &b));
    EXPECT_EQ(nullptr, mgr->Find(a));
    // The close of the replaced connection is the last record but one: it is logged before the
    // record that the new connection adds.
    EXPECT_NE(std::wstring::npos, events[events.size() - 2].find(L"ERRCODE(504)"));
    EXPECT_EQ(1u, mgr->ConnectionCount());
    EXPECT_EQ(2u, mgr->IncomingAdopted());
    // A link that went away meanwhile is closed.
    adoptResult = 0;
    // Starts with a value that is not kNoCid, so the check below shows that a failed adoption
    // resets the output.
    CID c = 7;
    EXPECT_EQ(0, mgr->OnIncomingPeer(Incoming(3, Ip(8, 8, 4, 5), 5000, "bbbbbbbbbbbb"), &c));
    EXPECT_EQ(kNoCid, c);
    EXPECT_EQ(1u, mgr->ConnectionCount());
    // At the peer limit a peer that connects is refused and its link released.
    adoptResult = 1;
    // One connection is open, so 49 more are added. They share an id tail but have different
    // addresses, and a duplicate needs both to match.
    for (int i = 0; mgr->ConnectionCount() < 50; ++i)
        mgr->OnIncomingPeer(Incoming(10 + i, Ip(8, 8, 5, uint8_t(i)), 5000, "cccccccccccc"), &c);
    size_t adoptions = adopted.size();
    EXPECT_EQ(0, mgr->OnIncomingPeer(Incoming(99, Ip(8, 8, 6, 1), 5000, "dddddddddddd"), &c));
    // The limit is checked before adoption: the adopt callback is not called for handle 99, and
    // the link goes straight to releaseIncoming.
    EXPECT_EQ(adoptions, adopted.size());
    EXPECT_EQ(std::vector<uint32_t>{99}, releasedIncoming);
    EXPECT_EQ(50u, mgr->ConnectionCount());
}

TEST_F(PeerManager, TwoPeersThatConnectToEachOtherKeepTheConnectionOfTheLowerPeerId)
{
    // g_PeerId is global and outlives the fixture, so it is saved here and put back at the end for
    // the tests that follow.
    char own[20];
    memcpy(own, g_PeerId, sizeof own);
    // Ours goes out to the peer of the list (tail "tail00000000"); the peer connects to us too.
    struct Row
    {
        const char* ownId;
        // The peer's id is "KyvP0063tail00000000". The first eight characters are equal, so the
        // next one decides: 'a' is below 't' and keeps our connection, 'z' is above it and gives
        // way to the peer's.
        bool oursKept;
    } rows[] = {{"KyvP0063aaaaaaaaaaaa", true}, {"KyvP0063zzzzzzzzzzzz", false}};
    for (const Row& row : rows) {
        SetUp();
        adopted.clear();
        releasedIncoming.clear();
        memcpy(g_PeerId, row.ownId, sizeof g_PeerId);
        CID ours = Handshaken(Ip(8, 8, 4, 4), 7000);
        CID theirs = kNoCid;
        // The peer comes in from port 40000 while the list gave 7000. Its IP address and id tail
        // still identify it as the same peer.
        int taken = mgr->OnIncomingPeer(Incoming(5, Ip(8, 8, 4, 4), 40000, "tail00000000"), &theirs);
        if (row.oursKept) {
            EXPECT_EQ(0, taken);
            EXPECT_NE(nullptr, mgr->Find(ours));
            EXPECT_EQ(std::vector<uint32_t>{5}, releasedIncoming);
            EXPECT_TRUE(adopted.empty());
        } else {
            EXPECT_EQ(1, taken);
            EXPECT_EQ(nullptr, mgr->Find(ours));
            EXPECT_NE(nullptr, mgr->Find(theirs));
            EXPECT_EQ(std::vector<uint32_t>{5}, adopted);
        }
        EXPECT_EQ(1u, mgr->ConnectionCount());
    }
    memcpy(g_PeerId, own, sizeof own);
}

TEST_F(PeerManager, AConnectionThatOnlyAsksThePeerToConnectInGivesWayToIt)
{
    char own[20];
    memcpy(own, g_PeerId, sizeof own);
    memcpy(g_PeerId, "KyvP0063aaaaaaaaaaaa", sizeof g_PeerId);  // the lower id: ours would stay
    struct Row
    {
        int kind, nat;
        // Ours is dropped for NAT values 4 and 5, in spite of the lower id. For 3 and 1 the usual
        // comparison of ids applies and the incoming link is released.
        bool oursKept;
    } rows[] = {{LINK_UTP, 4, false}, {LINK_UTP, 5, false}, {LINK_UTP, 3, true}, {LINK_UTP, 1, true}};
    for (const Row& row : rows) {
        SetUp();
        adopted.clear();
        releasedIncoming.clear();
        connectKind = row.kind;
        // No handshake follows here, so our connection is still waiting for the peer when the
        // peer's own link comes in.
        Deliver(PeerList({{Ip(8, 8, 4, 4), 7000, uint8_t(row.nat), 63}}));
        CID ours = CidOf(Ip(8, 8, 4, 4), 7000);
        ASSERT_NE(nullptr, mgr->Find(ours)) << row.nat;
        CID theirs = kNoCid;
        int taken = mgr->OnIncomingPeer(Incoming(5, Ip(8, 8, 4, 4), 40000, "tail00000000"), &theirs);
        EXPECT_EQ(row.oursKept ? 0 : 1, taken) << row.nat;
        EXPECT_EQ(row.oursKept, mgr->Find(ours) != nullptr) << row.nat;
        EXPECT_EQ(row.oursKept ? std::vector<uint32_t>{} : std::vector<uint32_t>{5}, adopted) << row.nat;
        // A connection that gives way is closed with the same code 504 as a replaced duplicate.
        if (!row.oursKept)
            EXPECT_NE(std::wstring::npos, Last(L"CIDCLOSE").find(L"ERRCODE(504)")) << row.nat;
        EXPECT_EQ(1u, mgr->ConnectionCount()) << row.nat;
    }
    memcpy(g_PeerId, own, sizeof own);
}

// The network thread ends our unanswered UTP connection (504) ahead of the peer's own that
// brought its handshake: with the lower peer id too, the incoming one is then taken, not
// refused as a duplicate of a connection that can never carry anything.
TEST_F(PeerManager, AConnectionThatGaveWayLeavesThePeersOwnToBeTaken)
{
    char own[20];
    memcpy(own, g_PeerId, sizeof own);
    memcpy(g_PeerId, "KyvP0063aaaaaaaaaaaa", sizeof g_PeerId);
    connectKind = LINK_UTP;
    Deliver(PeerList({{Ip(8, 8, 4, 4), 7000, 0, 63}}));
    CID ours = CidOf(Ip(8, 8, 4, 4), 7000);
    ASSERT_NE(nullptr, mgr->Find(ours));
    // This removes our connection before the incoming peer is handled. The closed record stays,
    // but with no open connection left the ids are not compared, so the lower one of ours does not
    // refuse the peer.
    EXPECT_EQ(1, mgr->OnDisconnect(ours, 504));
    EXPECT_NE(std::wstring::npos, Last(L"CIDCLOSE").find(L"ERRCODE(504)"));
    CID theirs = kNoCid;
    EXPECT_EQ(1, mgr->OnIncomingPeer(Incoming(5, Ip(8, 8, 4, 4), 7000, "tail00000000"), &theirs));
    EXPECT_EQ(std::vector<uint32_t>{5}, adopted);
    EXPECT_TRUE(releasedIncoming.empty());
    EXPECT_NE(nullptr, mgr->Find(theirs));
    EXPECT_EQ(1u, mgr->ConnectionCount());
    memcpy(g_PeerId, own, sizeof own);
}

TEST_F(PeerManager, BitfieldsAndHavesOnlyOfTheFilesPieces)
{
    CID cid = Handshaken(Ip(9, 9, 9, 9), 7000);
    const PeerRecord& r = *mgr->Find(cid)->record;
    // 20 pieces: 3 bytes, the last 4 bits spare.
    const uint8_t wrong[4] = {0xFF, 0xFF, 0xFF, 0xFF}, right[3] = {0xFF, 0xFF, 0xFF};
    // The length must be exactly 3 bytes for 20 pieces. A longer or shorter field is refused as a
    // whole: no bits are stored and no interest is sent.
    EXPECT_EQ(0, mgr->OnBitfield(cid, wrong, 4));
    EXPECT_EQ(0, mgr->OnBitfield(cid, wrong, 2));
    EXPECT_TRUE(r.bits.Empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(1, mgr->OnBitfield(cid, right, 3));
    // Three full bytes carry 24 bits. The four spare ones are dropped, so the count is 20 and the
    // peer passes as a seed; counting 24 would break that comparison.
    EXPECT_EQ(20u, r.bits.Count());
    EXPECT_EQ(std::vector<std::string>{"interested " + std::to_string(cid)}, sent);
    EXPECT_EQ(1, mgr->CountSeeds());

    CID other = Handshaken(Ip(9, 9, 9, 10), 7000);
    // Valid indexes run from 0 to 19, so 20 is the first one refused. 0xFFFFFFFF checks that the
    // bound also holds at the top of the unsigned range.
    EXPECT_EQ(0, mgr->OnHave(other, 20));
    EXPECT_EQ(0, mgr->OnHave(other, 0xFFFFFFFF));
    EXPECT_EQ(1, mgr->OnHave(other, 19));
    EXPECT_EQ(1u, mgr->Find(other)->record->bits.Count());
    EXPECT_EQ(0, mgr->OnHave(12345, 1));  // unknown CID
}

TEST_F(PeerManager, RequestsFromPublicPeersWaitWhileUploadsAreBlocked)
{
    CID lan = Handshaken(Ip(192, 168, 1, 20), 7000), wan = Handshaken(Ip(8, 8, 8, 8), 7000);
    // Without the block a public peer's request is accepted; the same peer is held back after the
    // flag changes, while the LAN peer is not.
    EXPECT_EQ(1, mgr->OnPieceRequest(wan, 4, 0, 16384));
    uploadBlocked = true;
    EXPECT_EQ(1, mgr->OnPieceRequest(lan, 5, 0, 16384));
    EXPECT_EQ(0, mgr->OnPieceRequest(wan, 6, 0, 16384));
    EXPECT_EQ(std::vector<std::string>{"defer " + std::to_string(wan) + " 6"}, sent);
    EXPECT_EQ(0, mgr->OnPieceRequest(999, 6, 0, 16384));
    // Requests 4 and 6 both count, so a deferred request is counted as received too.
    EXPECT_EQ(2, mgr->Find(wan)->record->requestsReceived);

    struct Row
    {
        uint32_t ip;
        // 0 stands for addresses such as 0.x, 255.x and 169.254.x, 1 for private and loopback
        // ones, 2 for public ones. The rows test both sides of the edges: 172.31 is private and
        // 172.32 is not, likewise 192.168 and 192.169.
        int cls;
    } rows[] = {{Ip(0, 1, 1, 1), 0},    {Ip(255, 1, 1, 1), 0},  {Ip(169, 254, 3, 3), 0}, {Ip(10, 0, 0, 1), 1},
                {Ip(127, 0, 0, 1), 1},  {Ip(172, 16, 0, 1), 1}, {Ip(172, 31, 9, 9), 1},  {Ip(172, 32, 0, 1), 2},
                {Ip(192, 168, 0, 1), 1}, {Ip(192, 169, 0, 1), 2}, {Ip(8, 8, 8, 8), 2}};
    for (const Row& row : rows)
        EXPECT_EQ(row.cls, P2PMgr::GetAddressClass(row.ip)) << FormatIpv4A(row.ip);
}

TEST_F(PeerManager, SendersOnlyReachHandshakenPeers)
{
    Deliver(PeerList({{Ip(9, 9, 9, 9), 7000, 0, 63}}));
    CID fresh = CidOf(Ip(9, 9, 9, 9), 7000);
    EXPECT_EQ(0, mgr->SendRequest(fresh, 3, 0, 16384));  // state 0
    // A cancel needs just a known CID, not a handshake: it passes here in state 0, where the
    // request before it was refused.
    EXPECT_EQ(1, mgr->SendCancel(fresh, 3, 16384, 32768));
    EXPECT_EQ(0, mgr->SendCancel(4242, 3, 16384, 32768));
    ASSERT_EQ(1, mgr->OnHandshake(fresh));
    // The last argument is the end of the range, not its length. 16384 to 32768 goes to the link
    // as begin 16384 and length 16384.
    EXPECT_EQ(1, mgr->SendRequest(fresh, 3, 16384, 32768));
    EXPECT_EQ((std::vector<std::string>{"cancel " + std::to_string(fresh) + " 3 16384 16384",
                                        "request " + std::to_string(fresh) + " 3 16384 16384"}),
              sent);
    // A metadata budget asks each new handshaken peer until it is used up.
    sent.clear();
    mgr->SetMetaBudget(1);
    Handshaken(Ip(9, 9, 9, 10), 7000);
    Handshaken(Ip(9, 9, 9, 11), 7000);
    EXPECT_EQ(1u, sent.size());
    EXPECT_EQ(0, mgr->MetaBudget());
}

TEST_F(PeerManager, HavesGoToPeersThatLackThePieceAndSeedsAreLetGo)
{
    // 0xF0 sets the last four of the 20 pieces, so the first field is complete. 0x80 sets the top
    // bit alone, which is piece 0.
    const uint8_t all[3] = {0xFF, 0xFF, 0xF0}, some[3] = {0x80, 0, 0};
    CID seed = Handshaken(Ip(9, 9, 9, 1), 7000), part = Handshaken(Ip(9, 9, 9, 2), 7000),
        silent = Handshaken(Ip(9, 9, 9, 3), 7000);
    mgr->OnBitfield(seed, all, 3);
    mgr->OnBitfield(part, some, 3);
    // Drops the interest messages that the bitfields may have caused, so that just the haves are
    // compared.
    sent.clear();
    // Nobody is told about piece 0: the seed and the partial peer have it, and the third peer has
    // sent no bitfield. Piece 5 goes to the partial peer alone.
    mgr->BroadcastHave(0);
    mgr->BroadcastHave(5);
    EXPECT_EQ(std::vector<std::string>{"have " + std::to_string(part) + " 5"}, sent);
    // This step just posts a close for each seed. The connection stays open until CloseSeed is
    // called with the posted CID.
    mgr->DisconnectSeeds();
    EXPECT_EQ(std::vector<CID>{seed}, seedCloses);
    ASSERT_EQ(1, mgr->CloseSeed(seed));
    EXPECT_NE(std::wstring::npos, Last(L"CIDCLOSE").find(L"REASON(RELEASE)-ERRCODE(0)"));
    EXPECT_EQ(2u, mgr->ConnectionCount());
    (void)silent;
}

TEST_F(PeerManager, TrafficFiguresAndTheirRecords)
{
    CID cid = Handshaken(Ip(9, 9, 9, 9), 7000);
    now += 1000;
    mgr->OnPieceData(cid, 16384);
    mgr->OnPieceData(cid, 16384);
    uint8_t block[100] = {};
    EXPECT_EQ(0, mgr->SendPiece(cid, 1, 0, 100, block));  // no link sends it, counted anyway
    now += 1000;
    uint64_t size = 0, upTotal = 0;
    uint32_t conns = 0, downAverage = 0;
    mgr->GetSpeedInfo(&size, &conns, nullptr, nullptr, nullptr, &downAverage, &upTotal);
    EXPECT_EQ(20u * 16384, size);
    EXPECT_EQ(1u, conns);
    EXPECT_EQ(100u, upTotal);
    // 32768 bytes over the 2000 ms since the connection was made give 16384 bytes a second.
    EXPECT_EQ(32768u * 1000 / 2000, downAverage);
    EXPECT_EQ(L"<9.9.9.9:7000-ID(KyvP0000tail00000000)-NAT(0)-VER(63)-STAT(1)-FULL(0%)-DNVOL(32768)-UPVOL(100),>",
              mgr->GetPeerListText());

    // The first byte passes the size of the array, 86, to GetStat. The figures are copied out with
    // memcpy because a byte array need not be aligned for 32-bit reads.
    uint8_t stat[86] = {86};
    ASSERT_EQ(1, mgr->GetStat(stat));
    uint32_t v;
    memcpy(&v, stat + 4, 4);
    EXPECT_EQ(1u, v);
    memcpy(&v, stat + 48, 4);
    EXPECT_EQ(100u, v);
    memcpy(&v, stat + 52, 4);
    EXPECT_EQ(32768u, v);

    mgr->Close(cid, CLOSE_KICKPEER, 7);
    // The rate is the same average of 16384. ConnMs is 0 because the clock stood still between
    // connect and handshake, and BitMs is -1 because no bitfield came.
    EXPECT_EQ(L"CIDCLOSE ID(" + std::to_wstring(cid) +
                  L")-TYPE(p2p)-REASON(KICKPEER)-ERRCODE(7)-Vol(32768)-Rate(16384)-ConnMs(0)-BitMs(-1)-Protocol(1)-",
              Last(L"CIDCLOSE"));
    EXPECT_EQ(std::vector<CID>{cid}, released);
    EXPECT_FALSE(g_ConnIds.InUse(cid));
    EXPECT_EQ(1u, mgr->Records().size());  // the peer stays known
    // Close keeps the peer's record so that lists can recognise it; CloseAll also empties the
    // records.
    mgr->CloseAll();
    EXPECT_TRUE(mgr->Records().empty());
}

TEST_F(PeerManager, UtpCountersAreKeptPerConnectionAndSummedPerTask)
{
    // An outgoing UTP link, an incoming UTP link (its protocol from the handshake's facts) and
    // an incoming TCP link; only the UTP links' reports count.
    connectKind = LINK_UTP;
    Deliver(PeerList({{Ip(9, 9, 9, 1), 7000, 3, 63}}));
    CID out = CidOf(Ip(9, 9, 9, 1), 7000);
    ASSERT_NE(kNoCid, out);
    CID in = kNoCid, tcp = kNoCid;
    IncomingPeer utpPeer = Incoming(1, Ip(8, 8, 4, 4), 5000, "aaaaaaaaaaaa");
    // The incoming peer's protocol value decides its link kind: 3 makes it LINK_UTP and type(2) in
    // the record. The second peer leaves the field as it is and becomes a TCP link with type(0).
    utpPeer.protocol = 3;
    ASSERT_EQ(1, mgr->OnIncomingPeer(utpPeer, &in));
    EXPECT_NE(std::wstring::npos, Last(L"CIDCONN").find(L"-type(2)"));
    ASSERT_EQ(1, mgr->OnIncomingPeer(Incoming(2, Ip(8, 8, 4, 5), 5000, "bbbbbbbbbbbb"), &tcp));
    EXPECT_EQ(LINK_UTP, mgr->Find(out)->kind);
    EXPECT_EQ(LINK_UTP, mgr->Find(in)->kind);
    EXPECT_EQ(3, mgr->Find(in)->Protocol());
    EXPECT_EQ(LINK_TCP, mgr->Find(tcp)->kind);
    EXPECT_NE(std::wstring::npos, Last(L"CIDCONN").find(L"-type(0)"));

    // The byte figures are derived from the counts, so the totals checked below can be worked out
    // from the packets and resends alone.
    auto report = [](uint32_t resends, uint32_t fast, uint32_t packets) {
        UtpLinkStats s;
        s.links = 1;
        s.resends = resends;
        s.fastResends = fast;
        s.packetsSent = packets;
        s.bytesSent = uint64_t(packets) * 1438;
        s.resentBytes = uint64_t(resends) * 1408;
        s.fastResentBytes = uint64_t(fast) * 1408;
        return s;
    };
    EXPECT_EQ(1, mgr->OnUtpStats(out, report(1, 2, 100)));
    EXPECT_EQ(1, mgr->OnUtpStats(out, report(3, 5, 400)));  // a later report replaces the earlier
    EXPECT_EQ(1, mgr->OnUtpStats(in, report(0, 1, 50)));
    EXPECT_EQ(0, mgr->OnUtpStats(tcp, report(9, 9, 9)));
    EXPECT_EQ(0, mgr->OnUtpStats(12345, report(9, 9, 9)));
    UtpLinkStats t = mgr->UtpTotals();
    // The sums are 3 + 0 resends, 5 + 1 fast resends and 400 + 50 packets. If reports were added
    // up per link, the packets would come to 550.
    EXPECT_EQ(2u, t.links);
    EXPECT_EQ(0u, t.ended);
    EXPECT_EQ(3u, t.resends);
    EXPECT_EQ(6u, t.fastResends);
    EXPECT_EQ(450u, t.packetsSent);
    EXPECT_EQ(450u * 1438, t.bytesSent);
    EXPECT_EQ(6u * 1408, t.fastResentBytes);

    // A closed link's last report stays in the task's sum, marked ended.
    mgr->Close(out, CLOSE_RELEASE, 0);
    t = mgr->UtpTotals();
    EXPECT_EQ(2u, t.links);
    EXPECT_EQ(1u, t.ended);
    EXPECT_EQ(450u, t.packetsSent);
    mgr->CloseAll();
    t = mgr->UtpTotals();
    EXPECT_EQ(2u, t.ended);
    EXPECT_EQ(3u, t.resends);
}

} // namespace

TEST_F(PeerManager, HeldRequestsAndPiecesLeaveInRunsOfOneConnectionInOrder)
{
    std::vector<uint8_t> gotBytes;
    auto text = [](const char* kind, CID cid, const std::vector<PeerBlockRef>& blocks) {
        std::string t = std::string(kind) + " " + std::to_string(cid);
        for (const PeerBlockRef& r : blocks)
            t += " " + std::to_string(r.index) + "/" + std::to_string(r.begin) + "/" + std::to_string(r.length);
        return t;
    };
    // Starts from the fixture's callbacks and adds the batch senders. The single piece sender is
    // set as well, to show that it is used outside a hold and not within one.
    P2PMgr::Services s = Services();
    s.links.sendPiece = [this](CID cid, uint32_t i, uint32_t, uint32_t, const uint8_t*) {
        sent.push_back("piece " + std::to_string(cid) + " " + std::to_string(i));
        return 1;
    };
    s.links.sendRequests = [&](CID cid, const std::vector<PeerBlockRef>& blocks) {
        sent.push_back(text("requests", cid, blocks));
        return 1;
    };
    s.links.sendPieces = [&](CID cid, const std::vector<PeerBlockRef>& blocks, const uint8_t* bytes, size_t size) {
        sent.push_back(text("pieces", cid, blocks));
        gotBytes.insert(gotBytes.end(), bytes, bytes + size);
        return 1;
    };
    mgr.reset(new P2PMgr(s));
    mgr->Setup(std::wstring(40, L'A'), 20 * 16384, 3, 50);
    const CID a = Handshaken(Ip(9, 9, 9, 1), 7000);
    const CID b = Handshaken(Ip(9, 9, 9, 2), 7000);
    sent.clear();
    const uint8_t one[3] = {1, 2, 3}, two[2] = {4, 5}, three[1] = {6};
    {
        // Holds nest: whatever is sent inside is queued until the outermost one ends, so both
        // scopes below leave as one ordered queue.
        P2PMgr::SendHold outer(mgr.get());
        EXPECT_EQ(1, mgr->SendRequest(a, 1, 0, 100));
        EXPECT_EQ(1, mgr->SendRequest(a, 1, 100, 300));
        EXPECT_EQ(1, mgr->SendPiece(a, 2, 0, 3, one));
        {
            P2PMgr::SendHold inner(mgr.get());
            EXPECT_EQ(1, mgr->SendPiece(a, 2, 3, 2, two));
            EXPECT_EQ(1, mgr->SendPiece(b, 4, 0, 1, three));
        }
        EXPECT_TRUE(sent.empty());  // the inner hold's end sends nothing yet
        EXPECT_EQ(0, mgr->SendRequest(4242, 1, 0, 1));  // not a peer: refused at once, nothing held
        EXPECT_EQ(1, mgr->SendRequest(b, 5, 0, 16384));
    }
    // A run ends when the connection or the kind of message changes. Order is kept across runs,
    // which is why b's piece and b's request are not moved next to each other's kind. The range
    // 100 to 300 appears with its length, 200.
    EXPECT_EQ((std::vector<std::string>{"requests " + std::to_string(a) + " 1/0/100 1/100/200",
                                        "pieces " + std::to_string(a) + " 2/0/3 2/3/2",
                                        "pieces " + std::to_string(b) + " 4/0/1",
                                        "requests " + std::to_string(b) + " 5/0/16384"}),
              sent);
    // Blocks of one run reach sendPieces as one stretch of bytes in the order of the refs, so each
    // block is found by adding up the lengths before it.
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), gotBytes);
    // The pieces are counted when sent, held or not; without a hold each goes alone.
    uint64_t total = 0;
    mgr->GetSpeedInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &total);
    EXPECT_EQ(6u, total);
    sent.clear();
    EXPECT_EQ(1, mgr->SendPiece(b, 7, 0, 1, three));
    EXPECT_EQ((std::vector<std::string>{"piece " + std::to_string(b) + " 7"}), sent);
}

TEST_F(PeerManager, HeldPiecesLeaveAsRangesOfOneSharedBufferTakenOncePerRun)
{
    // Whether the network side still holds the last run's buffer when the next run is held:
    // if it does, the next run takes a buffer of its own; if not, the same one is used again.
    for (const bool networkHolds : {true, false}) {
        std::vector<std::string> calls;
        std::vector<std::shared_ptr<const std::vector<uint8_t>>> held;
        std::vector<const std::vector<uint8_t>*> seen;
        std::vector<uint8_t> gotBytes;
        int taken = 0;
        P2PMgr::Services s = Services();
        // This sender and the copying sendPieces are set so that taking either path would show up
        // in calls; the shared-buffer sender has to be preferred over both.
        s.links.sendPiece = [&](CID, uint32_t, uint32_t, uint32_t, const uint8_t*) {
            calls.push_back("single piece");
            return 1;
        };
        s.links.sendRequests = [&](CID cid, const std::vector<PeerBlockRef>& blocks) {
            calls.push_back("requests " + std::to_string(cid) + " " + std::to_string(blocks.size()));
            return 1;
        };
        s.links.sendPieces = [&](CID, const std::vector<PeerBlockRef>&, const uint8_t*, size_t) {
            calls.push_back("copied pieces");
            return 1;
        };
        s.links.takeSendBuffer = [&] {
            ++taken;
            return std::make_shared<std::vector<uint8_t>>();
        };
        s.links.sendHeldPieces = [&](CID cid, const std::vector<PeerBlockRef>& blocks,
                                     std::shared_ptr<const std::vector<uint8_t>> buffer, size_t at, size_t size) {
            calls.push_back("pieces " + std::to_string(cid) + " " + std::to_string(blocks.size()) + " at " +
                            std::to_string(at) + " size " + std::to_string(size));
            gotBytes.insert(gotBytes.end(), buffer->begin() + at, buffer->begin() + at + size);
            seen.push_back(buffer.get());
            // Keeping the pointer plays a network side that is still sending. Both runs of one
            // hold pass the same buffer, so it is stored once.
            if (networkHolds && (held.empty() || held.back() != buffer))
                held.push_back(buffer);
            return 1;
        };
        mgr.reset(new P2PMgr(s));
        mgr->Setup(std::wstring(40, L'A'), 20 * 16384, 3, 50);
        const CID a = Handshaken(Ip(9, 9, 9, 1), 7000);
        const CID b = Handshaken(Ip(9, 9, 9, 2), 7000);
        const uint8_t one[3] = {1, 2, 3}, two[2] = {4, 5}, three[1] = {6};
        {
            P2PMgr::SendHold hold(mgr.get());
            EXPECT_EQ(1, mgr->SendPiece(a, 2, 0, 3, one));
            EXPECT_EQ(1, mgr->SendPiece(a, 2, 3, 2, two));
            EXPECT_EQ(1, mgr->SendRequest(a, 1, 0, 100));
            EXPECT_EQ(1, mgr->SendPiece(b, 4, 0, 1, three));
        }
        // The first run covers bytes 0 to 4. The request splits the pieces into two runs but not
        // the buffer, so b's byte follows at offset 5.
        EXPECT_EQ((std::vector<std::string>{"pieces " + std::to_string(a) + " 2 at 0 size 5",
                                            "requests " + std::to_string(a) + " 1",
                                            "pieces " + std::to_string(b) + " 1 at 5 size 1"}),
                  calls);
        EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), gotBytes);
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(seen[0], seen[1]);  // both runs read the one buffer
        EXPECT_EQ(1, taken);
        calls.clear();
        gotBytes.clear();
        {
            P2PMgr::SendHold hold(mgr.get());
            EXPECT_EQ(1, mgr->SendPiece(b, 5, 0, 2, two));
        }
        // A new hold starts again at offset 0, whether it got a new buffer or the old one back.
        EXPECT_EQ((std::vector<std::string>{"pieces " + std::to_string(b) + " 1 at 0 size 2"}), calls);
        EXPECT_EQ((std::vector<uint8_t>{4, 5}), gotBytes);
        EXPECT_EQ(networkHolds ? 2 : 1, taken) << networkHolds;
        ASSERT_EQ(3u, seen.size());
        // Comparing addresses is reliable here: a buffer still held is alive, so a second one
        // cannot have the same address. If nobody else holds it, the manager hands out the same
        // buffer again and takes no other.
        EXPECT_EQ(networkHolds, seen[2] != seen[0]);
        if (networkHolds) {
            EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), *held[0]);  // a held buffer is left alone
        }
    }
}
