// The task side's view of a link's transport: the counters and statistics text the network
// thread writes for a CID, read by the peer manager for the peer query and the close record.
#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/sources/P2PMgr.h"
#include "p2sp/sources/PeerLink.h"
#include "p2sp/sources/PeerLinkStats.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Follows a link's byte counters and statistics text from its transport to the readers on the task
// side, through a board keyed by CID. The first test gives a link this fake transport, changes its
// counters step by step and checks which steps reach the board. The second fills the board
// directly, wires its readers into a peer manager and looks for the values in the raw peer query
// and in the close event. The board is static and outlives links and managers, so the tests use
// `Forget` to start a CID empty.
class CountingTransport : public PeerTransport
{
public:
    int Connect(uint32_t, uint16_t) override { return 1; }
    int Accept(uint32_t, uint16_t) override { return 1; }
    void Close(int) override {}
    int Send(const void*, int length) override
    {
        sent += uint64_t(length);
        return 1;
    }
    void SetScramble(int) override {}
    uint32_t GetIdleTime() override { return 0; }
    uint64_t GetSentBytes() override { return sent; }
    uint64_t GetReceivedBytes() override { return received; }
    int IsIncoming() override { return 0; }
    int PostControl(const uint8_t*) override { return 1; }
    int GetProtocol() override { return protocol; }
    std::string GetStatsText() override { return text; }

    uint64_t sent = 0, received = 0;
    int protocol = kProtocolTcp;
    std::string text;
};

TEST(PeerLinkStatsBoard, WrittenFromTheLinksTransportAndReadByCid)
{
    int posts = 0;
    PeerLink::SetPostHook([&posts](const PeerLinkPost&) { return ++posts; });
    const CID cid = 40001;
    PeerLink link;
    link.SetTask(3, cid, nullptr);
    auto* t = new CountingTransport();
    link.SetTransport(t);
    enum Step
    {
        kForce,      // the link connected or ended: always written
        kCommand,    // after a command: written unless the last write is younger than kRefreshMs
        kWait,       // kRefreshMs pass
        kDisconnect, // the transport ended the connection
        kForget,     // the link was released
    };
    struct Row
    {
        Step step;
        uint64_t sent, received;  // the transport's counters before the step
        const char* text;
        bool known;
        uint64_t wantSent, wantReceived;
        const char* wantText;
    } rows[] = {
        {kForce, 68, 68, "", true, 68, 68, ""},
        {kCommand, 100, 90, "", true, 68, 68, ""},  // too soon: the last values stay
        {kWait, 100, 90, "", true, 68, 68, ""},
        {kCommand, 120, 95, "", true, 120, 95, ""},
        {kCommand, 0x100000010ull, 0x200000020ull, "SendByte(1)", true, 120, 95, ""},
        {kDisconnect, 0x100000010ull, 0x200000020ull, "SendByte(1)", true, 0x100000010ull, 0x200000020ull,
         "SendByte(1)"},
        {kForget, 0, 0, "", false, 0, 0, ""},
    };
    // Clears what an earlier test may have left under this CID. `Read` also accepts null pointers
    // when only the presence of an entry matters.
    PeerLinkStats::Forget(cid);
    EXPECT_FALSE(PeerLinkStats::Read(cid, nullptr, nullptr));
    // The rows build on each other, so their order matters. The first write is 68/68, the command
    // right after it is too early and changes nothing, and the one after the wait stores 120/95.
    // The disconnect then writes at once, although that last write is still fresh. Its counters
    // exceed 32 bits: cut short, 0x100000010 would come back as 16.
    for (const Row& r : rows) {
        // The distance from the start of the array is the row's index, which names the failing row
        // in the output.
        SCOPED_TRACE(int(&r - rows));
        t->sent = r.sent;
        t->received = r.received;
        t->text = r.text;
        switch (r.step) {
        case kForce:
            PeerLinkStats::Publish(link, true);
            break;
        case kCommand:
            PeerLinkStats::Publish(link, false);
            break;
        case kWait:
            // `Publish` is given no clock here, so the test really has to wait. The extra 50 ms
            // keep it clear of the limit.
            Sleep(PeerLinkStats::kRefreshMs + 50);
            break;
        case kDisconnect:
            // The test does not call `Publish` in this step: the link itself has to write its
            // final counters when the connection ends.
            link.OnDisconnect(40301, 0);
            break;
        case kForget:
            PeerLinkStats::Forget(cid);
            break;
        }
        uint64_t sent = 7, received = 7;
        ASSERT_EQ(r.known, PeerLinkStats::Read(cid, &sent, &received));
        if (r.known) {
            EXPECT_EQ(r.wantSent, sent);
            EXPECT_EQ(r.wantReceived, received);
        } else {
            EXPECT_EQ(7u, sent);  // nothing written for an unknown CID
        }
        EXPECT_EQ(std::string(r.wantText), PeerLinkStats::Text(cid));
    }
    // A link without transport writes nothing.
    PeerLink bare;
    // Uses a CID that has not been written to, so an entry found under it could only come from
    // this link.
    bare.SetTask(3, cid + 1, nullptr);
    PeerLinkStats::Publish(bare, true);
    EXPECT_FALSE(PeerLinkStats::Read(cid + 1, nullptr, nullptr));
    EXPECT_EQ(1, posts);  // the disconnect went up after its counters were written
    // The hook is static and refers to the local `posts`, so it must be removed before that
    // variable goes out of scope.
    PeerLink::SetPostHook(nullptr);
}

TEST(PeerLinkStatsBoard, PeerQueryAndCloseRecordCarryTheLinksCounters)
{
    // The peer manager's seams as the engine wires them.
    P2PMgr::Services env;
    // Accepts each link without creating one, so whatever the manager learns about transport bytes
    // comes from the board through the two readers below.
    env.links.adopt = [](uint64_t, const PeerLinkSpec&) { return 1; };
    env.links.transportBytes = [](CID c, uint64_t* s, uint64_t* r) { return PeerLinkStats::Read(c, s, r); };
    env.links.statsText = [](CID c) { return PeerLinkStats::Text(c); };
    std::vector<std::wstring> events;
    env.trackEvent = [&](uint32_t, const std::wstring& name, const std::wstring& text) {
        events.push_back(name + L" " + text);
    };
    env.clock = [] { return 5000u; };
    // The first row goes beyond 32 bits, the second has counters but no text, and the third never
    // reaches the board.
    struct Row
    {
        bool published;
        uint64_t sent, received;
        const char* text;
    } rows[] = {{true, 0x100000064ull, 0x2000000C8ull, "SendByte(4294967396)-RecvByte(8589934792)"},
                {true, 500, 600, ""},
                {false, 0, 0, ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        P2PMgr mgr(env);
        mgr.Setup(std::wstring(40, L'A'), 20 * 16384, 3, 10);
        IncomingPeer peer;
        peer.key = 1;
        const int n = int(&r - rows);
        // Address, port and the last character of the peer id differ per row, so each row brings a
        // different peer.
        peer.ip = 0x0A00000A + (uint32_t(n) << 24);
        peer.port = htons(uint16_t(7000 + n));
        peer.version = 63;
        // The literal has exactly 20 characters, so the copy fills the id without the terminating
        // zero.
        memcpy(peer.peerId, "KyvP0063statsstatsst", 20);
        peer.peerId[19] = char('a' + n);
        CID cid = kNoCid;
        ASSERT_EQ(1, mgr.OnIncomingPeer(peer, &cid));
        ASSERT_EQ(1, mgr.OnHandshake(cid));
        PeerLinkStats::Forget(cid);
        if (r.published) {
            PeerLinkStats::Entry e;
            e.sent = r.sent;
            e.received = r.received;
            // Differs on purpose from the 1 expected in the query and in the close record, which
            // shows that neither takes the protocol from the board.
            e.protocol = 3;
            e.text = r.text;
            PeerLinkStats::Publish(cid, e, 1, true);
        }
        // The filler makes fields visible that the query leaves alone: they still read 0xEE
        // afterwards.
        std::vector<uint8_t> entries(98, 0xEE);
        uint8_t query[20 + sizeof(void*)] = {};
        uint32_t head[4] = {20, 0, 1, 98};
        memcpy(query, head, 16);
        uint8_t* at = entries.data();
        // The request is four 32-bit numbers followed, at offset 16, by the address of the output
        // buffer. The array has room for a pointer of either size.
        memcpy(query + 16, &at, sizeof at);
        ASSERT_EQ(1, mgr.GetPeerInfo(query));
        uint32_t protocol, sent, received;
        // The offsets in the packed record are not multiples of 4, so the fields are copied out
        // and not read through a cast pointer.
        memcpy(&protocol, &entries[38], 4);
        memcpy(&sent, &entries[42], 4);
        memcpy(&received, &entries[46], 4);
        if (r.published) {
            EXPECT_EQ(1u, protocol);  // the kind the task side chose (TCP here)
            // The query has only 32 bits per counter and keeps the low half: 0x100000064 arrives
            // as 100, and 0x2000000C8 as 200.
            EXPECT_EQ(uint32_t(r.sent), sent);
            EXPECT_EQ(uint32_t(r.received), received);
        } else {
            EXPECT_EQ(0xEEEEEEEEu, sent);  // no link view: not written
        }
        mgr.Close(cid, CLOSE_RELEASE, 0);
        ASSERT_FALSE(events.empty());
        const std::wstring& close = events.back();
        std::wstring text(r.text, r.text + strlen(r.text));
        // Cutting from the last "-Protocol(" to the end checks that the statistics text closes the
        // record. With no text, it ends in "-Protocol(1)-".
        EXPECT_EQ(L"-Protocol(1)-" + text, close.substr(close.rfind(L"-Protocol(")));
        PeerLinkStats::Forget(cid);
    }
}

}  // namespace
