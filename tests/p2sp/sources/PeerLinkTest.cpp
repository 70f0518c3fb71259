// The peer link between a transport and the task manager: transport choice, the handshake
// checks, every received message as its kernel message, and what the send operations write
// (a recording transport, no sockets, no threads).
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/PeerLink.h"
#include "p2sp/sources/PeerWire.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The info hash that the fixture's link and the peers' answers share. In the 68-byte handshake it
// starts at offset 28, so the answer test can spoil one hash byte at offset 30 and leave the rest
// intact.
const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Twenty characters plus the terminating zero. Code that copies or compares an id uses exactly 20
// bytes and leaves the zero out. The four digits after the prefix are the version, so this id
// reads as 63.
const char kOwnId[21] = "KyvP0063OWNOWNOWNOWN";
// The peer's id carries 61, unlike the 63 that SetUp announces through SetPeer, so a test can tell
// which of the two the link reports after the handshake.
const char kPeer[21] = "KyvP0061PEERPEERPEER";

// Stands in for a real connection: it copies what the link hands it and reports success. The bytes
// must be copied, because the link may reuse or free its buffer as soon as the call returns.
class RecordingTransport : public PeerTransport
{
public:
    int Connect(uint32_t, uint16_t) override { return ++connects; }
    int Accept(uint32_t, uint16_t) override { return 1; }
    void Close(int flag) override { lastClose = flag; }
    ~RecordingTransport() override { ++deleted; }
    // Static, like the deletion count, because ReleaseTransport destroys the object and the test
    // must still read both values afterwards. Neither is reset between tests, so a count is
    // meaningful only against a value taken just before.
    static int lastClose;
    static int deleted;
    int Send(const void* data, int length) override
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        // One entry for each call, so comparing the list with built messages also checks that a
        // message goes out in a single Send and not in pieces.
        sent.emplace_back(p, p + length);
        return 1;
    }
    void SetScramble(int) override {}
    uint32_t GetIdleTime() override { return 0; }
    uint64_t GetSentBytes() override { return 0; }
    uint64_t GetReceivedBytes() override { return 0; }
    int IsIncoming() override { return 0; }
    int PostControl(const uint8_t* record) override
    {
        // A control record has a fixed size of 20 bytes and arrives without a length; a shorter
        // buffer would be read past its end.
        controls.emplace_back(record, record + 20);
        return 1;
    }
    int GetProtocol() override { return kProtocolTcp; }
    std::string GetStatsText() override { return std::string(); }

    int connects = 0;
    std::vector<PeerBytes> sent, controls;
};

int RecordingTransport::lastClose = -1;
int RecordingTransport::deleted = 0;

// Gives each test a link to task 4 with the identifier 17, a recording transport, and a hook that
// collects what the link would post to the task manager. The numbers 4 and 17 come back as taskId
// and p1 in the posts.
class Link : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The own id goes into the outgoing handshake and is compared with the peer's answer, so
        // it has to be in place before OnConnected or OnHandshake runs.
        memcpy(g_PeerId, kOwnId, 20);
        ResetTuningOptionsForTest();
        // The hook is static and therefore also catches posts from other links that a test
        // creates. Returning 1 reports the post as accepted.
        PeerLink::SetPostHook([this](const PeerLinkPost& m) {
            posts.push_back(m);
            return 1;
        });
        link.SetPeer(0x0100007F, htons(6881), 0, 63, nullptr);
        link.SetTask(4, 17, kHash);
        // From here the link owns the transport, and ReleaseTransport deletes it. The fixture
        // keeps a plain pointer for looking at the records and must not delete it itself.
        link.SetTransport(transport);
    }
    // The hook captured this fixture, so it has to go before the fixture does. TearDown runs
    // before the members are destroyed, so a post made while the link is being destroyed cannot
    // reach the posts vector through it.
    void TearDown() override { PeerLink::SetPostHook(nullptr); }

    // An outgoing link whose connection is up and whose handshake went out.
    void Connected()
    {
        link.OnConnected();
        // A failed ASSERT returns from this helper alone. The calling test goes on, and its later
        // checks may then fail as a consequence.
        ASSERT_EQ(PeerLink::kStateHandshakeSent, link.GetState());
    }

    std::vector<PeerLinkPost> posts;
    RecordingTransport* transport = new RecordingTransport();
    PeerLink link;
};

// The choice depends on the NAT flag, the peer's version and two options. Without NAT the default
// is TCP, and UTP needs both OPT_UTPENABLE_NAT0 and a new enough peer: 63 qualifies, 59 does not.
// With NAT flag 3 TCP is no choice, so an old peer or a disabled OPT_UTPENABLE_DOWN leaves no
// transport at all.
TEST(PeerLinkChoice, TransportByNatFlagVersionAndOptions)
{
    ResetTuningOptionsForTest();
    struct Row
    {
        int nat, version;
        uint32_t utpNat0, utpDown;
        int kind;
    } rows[] = {
        {0, 63, 0, 1, PeerLink::kKindTcp},  {0, 63, 1, 1, PeerLink::kKindUtp}, {0, 59, 1, 1, PeerLink::kKindTcp},
        {3, 63, 0, 1, PeerLink::kKindUtp},  {3, 59, 1, 1, PeerLink::kKindNone}, {3, 63, 0, 0, PeerLink::kKindNone},
    };
    for (const Row& r : rows) {
        // Both options are global, so each row sets both and inherits nothing from the row before.
        ActivePolicy[OPT_UTPENABLE_NAT0] = r.utpNat0;
        ActivePolicy[OPT_UTPENABLE_DOWN] = r.utpDown;
        EXPECT_EQ(r.kind, PeerLink::ChooseKind(r.nat, r.version)) << r.nat << " " << r.version;
    }
    // The last row leaves both options at 0, under which the peer behind a NAT below would get no
    // transport. The defaults must be back before Connect makes its choice.
    ResetTuningOptionsForTest();
    // A peer behind a NAT is reached over UTP (without the network thread nothing goes out);
    // an old one behind a NAT gets no transport and nothing is connected.
    PeerLink behindNat;
    behindNat.SetPeer(0x0100007F, htons(1), 3, 63, nullptr);
    // Connect returns 0 here and for the old peer below, so the return value cannot tell the two
    // cases apart. The kind and the transport pointer do: the first link has created a UTP
    // transport, the second has none.
    EXPECT_EQ(0, behindNat.Connect());
    EXPECT_EQ(PeerLink::kKindUtp, behindNat.GetKind());
    ASSERT_NE(nullptr, behindNat.GetTransport());
    EXPECT_EQ(PeerTransport::kProtocolUtp, behindNat.GetTransport()->GetProtocol());
    PeerLink oldBehindNat;
    oldBehindNat.SetPeer(0x0100007F, htons(1), 3, 59, nullptr);
    EXPECT_EQ(0, oldBehindNat.Connect());
    EXPECT_EQ(PeerLink::kKindNone, oldBehindNat.GetKind());
    EXPECT_EQ(nullptr, oldBehindNat.GetTransport());
}

TEST_F(Link, ConnectedSendsTheHandshakeOnceAndTheAnswerCompletesIt)
{
    Connected();
    // A repeated connection notice must not write a second handshake, since the peer would read
    // those 68 bytes as messages.
    link.OnConnected();
    ASSERT_EQ(1u, transport->sent.size());
    EXPECT_EQ(BuildPeerHandshake(kHash, kOwnId), transport->sent[0]);
    PeerBytes answer = BuildPeerHandshake(kHash, kPeer);
    EXPECT_EQ(1, link.OnHandshake(answer.data()));
    EXPECT_EQ(PeerLink::kStateHandshaken, link.GetState());
    // SetPeer said 63, but the digits in the answering id say 0061, so the handshake overrides the
    // announced version.
    EXPECT_EQ(61, link.GetVersion());
    EXPECT_EQ(0, memcmp(link.GetPeerId(), kPeer, 20));
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(KMSG_HANDSHAKE_DONE, posts[0].type);
    EXPECT_EQ(4u, posts[0].taskId);
    EXPECT_EQ(17u, posts[0].p1);
    // The posted block is the raw PeerLinkFacts structure, so its size must match exactly. It is
    // copied out with memcpy because a byte buffer need not be aligned for the structure.
    ASSERT_EQ(sizeof(PeerLinkFacts), posts[0].data.size());
    PeerLinkFacts facts;
    memcpy(&facts, posts[0].data.data(), sizeof facts);
    EXPECT_EQ(61, facts.version);
    // The port travels in network byte order, just as SetPeer received it.
    EXPECT_EQ(htons(6881), facts.port);
    // A second handshake is refused (the transport then ends the connection).
    EXPECT_EQ(0, link.OnHandshake(answer.data()));
}

TEST_F(Link, AnswerHandshakesThatAreRefused)
{
    // Each row spoils one thing in an otherwise good answer. Offset 30 is the third byte of the
    // info hash and offset 3 lies inside the protocol name. An offset of -1 changes no byte, so
    // that row is refused for its peer id alone.
    struct Row
    {
        const char* what;
        int offset;
        char value;
        const char* peerId;
    } rows[] = {
        {"another task's info hash", 30, 0x77, kPeer},
        {"another protocol name", 3, 'x', kPeer},
        {"our own peer id", -1, 0, kOwnId},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        posts.clear();
        // Each row takes a new link and transport, so no state from an earlier refusal carries
        // over. The hook is static and sees this link's posts as well.
        RecordingTransport* t = new RecordingTransport();
        PeerLink l;
        l.SetPeer(0x0100007F, htons(6881), 0, 63, nullptr);
        l.SetTask(4, 18, kHash);
        l.SetTransport(t);
        l.OnConnected();
        PeerBytes answer = BuildPeerHandshake(kHash, row.peerId);
        if (row.offset >= 0)
            answer[row.offset] = static_cast<uint8_t>(row.value);
        EXPECT_EQ(0, l.OnHandshake(answer.data()));
        // A refusal leaves the state where it was and posts nothing, so the task manager does not
        // hear of a handshake that failed.
        EXPECT_EQ(PeerLink::kStateHandshakeSent, l.GetState());
        EXPECT_TRUE(posts.empty());
    }
}

// Messages arrive here outside a read, so each is posted at once. Piece index and begin offset go
// into p2 and p3, a requested length into size, and variable bytes into the data block. Choke, not
// interested and keep-alive cause no post.
TEST_F(Link, EveryReceivedMessageBecomesItsKernelMessage)
{
    Connected();
    uint8_t bits[] = {0xF0, 0x80};
    uint8_t data[] = {'a', 'b', 'c', 'd'};
    struct Row
    {
        PeerBytes frame;
        uint32_t type;  // 0: nothing posted
        uint64_t p2, p3, size;
        std::vector<uint8_t> block;
    } rows[] = {
        {BuildPeerSimple(PEER_CHOKE), 0, 0, 0, 0, {}},
        {BuildPeerSimple(PEER_UNCHOKE), KMSG_UNCHOKE, 0, 0, 0, {}},
        {BuildPeerSimple(PEER_INTERESTED), KMSG_INTERESTED, 0, 0, 0, {}},
        {BuildPeerSimple(PEER_NOT_INTERESTED), 0, 0, 0, 0, {}},
        {BuildPeerHave(12), KMSG_HAVE, 12, 0, 0, {}},
        {BuildPeerBitfield(bits, 2), KMSG_BITFIELD, 0, 0, 0, {0xF0, 0x80}},
        {BuildPeerRequest(3, 0x4000, 0x2000), KMSG_REQUEST, 3, 0x4000, 0x2000, {}},
        {BuildPeerPiece(3, 0x4000, data, 4), KMSG_PIECE_DATA, 3, 0x4000, 0, {'a', 'b', 'c', 'd'}},
        {BuildPeerCancel(3, 0x4000, 0x2000), KMSG_CANCEL, 3, 0x4000, 0x2000, {}},
        {BuildPeerMetaRequest(kHash), KMSG_METADATA_REQUEST, 0, 0, 0, {}},
        {BuildPeerMetaResponse(data, 4), KMSG_METADATA_RESPONSE, 0, 0, 0, {'a', 'b', 'c', 'd'}},
        {BuildPeerKeepAlive(), 0, 0, 0, 0, {}},
    };
    for (const Row& row : rows) {
        posts.clear();
        link.OnMessage(row.frame.data(), row.frame.size());
        // A keep-alive is just the 4-byte length field and has no id byte at index 4, so 255
        // stands in for it in the trace.
        SCOPED_TRACE(int(row.frame.size() > 4 ? row.frame[4] : 255));
        if (!row.type) {
            EXPECT_TRUE(posts.empty());
            continue;
        }
        ASSERT_EQ(1u, posts.size());
        const PeerLinkPost& m = posts[0];
        EXPECT_EQ(row.type, m.type);
        EXPECT_EQ(4u, m.taskId);
        EXPECT_EQ(17u, m.p1);
        EXPECT_EQ(row.p2, m.p2);
        EXPECT_EQ(row.p3, m.p3);
        EXPECT_EQ(row.size, m.size);
        EXPECT_EQ(row.block, m.data);
    }
    // The row order matters. The have of piece 12 comes first, then the bit-field F0 80 with 4 + 1
    // = 5 bits set, none of them piece 12. A total of 5 and not 6 shows that a bit-field replaces
    // what was known before.
    EXPECT_EQ(5u, link.CountPeerPieces());
    // The received count covers the 4 data bytes of the piece message and not its 13 bytes of
    // head.
    EXPECT_EQ(4u, link.GetPieceBytesReceived());
}

// A have is logged at debug level and a piece at info level. Raising the threshold to LOG_INFO
// therefore drops the first line and keeps the second, and LOG_WARN drops both. Switching the log
// off silences it whatever the threshold.
TEST_F(Link, ReceivedMessagesAreLoggedWithTheAddressAtTheirLevelOnly)
{
    Connected();
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // The process id in the name keeps test processes that run at the same time from writing to
    // one another's log.
    const std::wstring path = std::wstring(dir) + L"kyv_peerlink_" + std::to_wstring(GetCurrentProcessId()) + L".log";
    const uint8_t data[4] = {1, 2, 3, 4};
    const PeerBytes have = BuildPeerHave(9), piece = BuildPeerPiece(3, 16, data, sizeof data);
    const std::string haveLine = "[4. 17] recv have 127.0.0.1 :6881 , 9";
    const std::string pieceLine = "[4. 17] recv piece   index 3 begin 16 length 4 from 127.0.0.1 :6881";
    struct Row
    {
        uint32_t threshold;
        bool enabled, haveLogged, pieceLogged;
    } rows[] = {
        {LOG_DEBUG, true, true, true},
        {LOG_INFO, true, false, true},
        {LOG_WARN, true, false, false},
        {LOG_DEBUG, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.threshold) * 10 + row.enabled);
        // Lines left by the previous row would satisfy the searches below, so each row starts
        // without a file.
        DeleteFileW(path.c_str());
        g_EngineLog.Open(path);
        g_EngineLog.SetThreshold(row.threshold);
        g_EngineLog.SetEnabled(row.enabled);
        posts.clear();
        link.OnMessage(have.data(), have.size());
        link.OnMessage(piece.data(), piece.size());
        // The log is closed before the file is read back, then switched off with its threshold at
        // 0, because g_EngineLog is global and outlives this test.
        g_EngineLog.Close();
        g_EngineLog.SetEnabled(false);
        g_EngineLog.SetThreshold(0);
        std::string text;
        // If the file cannot be opened the text stays empty, which is a valid outcome for the rows
        // that expect no line.
        if (FILE* f = _wfopen(path.c_str(), L"rb")) {
            char chunk[4096];
            for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
                text.append(chunk, n);
            fclose(f);
        }
        EXPECT_EQ(row.haveLogged, text.find(haveLine) != std::string::npos) << text;
        EXPECT_EQ(row.pieceLogged, text.find(pieceLine) != std::string::npos) << text;
        EXPECT_EQ(2u, posts.size());  // delivered whatever is logged
    }
    DeleteFileW(path.c_str());
}

// Between OnFramesBegin and OnFramesEnd the link holds back whole 16 KiB blocks and joins
// neighbours of one piece. The second block of a run fixes its direction, forwards or backwards,
// and a block that does not continue it starts a new run. A different message first flushes what
// is held, so the task sees events in the order of arrival.
TEST_F(Link, WholeBlocksInARowFromOneReadBecomeOneMessageInOrder)
{
    Connected();
    const uint32_t kB = 0x4000;
    auto block = [](uint8_t fill) { return PeerBytes(0x4000, fill); };
    struct Frame
    {
        uint32_t index, begin;
        PeerBytes data;  // empty: a have of piece 9
    };
    // Two rows traced: blocks at 3, 2 and 0 times 16 KiB run backwards, so the first two become
    // one post with begin 2 * kB and length 2 * kB, and the gap leaves the last on its own. A
    // 100-byte block is posted alone even where it adjoins both neighbours.
    struct Row
    {
        const char* what;
        std::vector<Frame> frames;
        // Expected posts: type, p2, p3, data length.
        std::vector<std::array<uint64_t, 4>> posts;
    } rows[] = {
        {"three in a row", {{3, 0, block(1)}, {3, kB, block(2)}, {3, 2 * kB, block(3)}},
         {{KMSG_PIECE_DATA, 3, 0, 3 * kB}}},
        {"a gap, another piece", {{3, 0, block(1)}, {3, 2 * kB, block(2)}, {4, 3 * kB, block(3)}},
         {{KMSG_PIECE_DATA, 3, 0, kB}, {KMSG_PIECE_DATA, 3, 2 * kB, kB}, {KMSG_PIECE_DATA, 4, 3 * kB, kB}}},
        {"a short block ends the run", {{3, 0, block(1)}, {3, kB, PeerBytes(100, 7)}, {3, kB + 100, block(2)}},
         {{KMSG_PIECE_DATA, 3, 0, kB}, {KMSG_PIECE_DATA, 3, kB, 100}, {KMSG_PIECE_DATA, 3, kB + 100, kB}}},
        {"another message keeps its place", {{3, 0, block(1)}, {0, 0, {}}, {3, kB, block(2)}},
         {{KMSG_PIECE_DATA, 3, 0, kB}, {KMSG_HAVE, 9, 0, 0}, {KMSG_PIECE_DATA, 3, kB, kB}}},
        {"from the piece's end backwards", {{3, 2 * kB, block(1)}, {3, kB, block(2)}, {3, 0, block(3)}},
         {{KMSG_PIECE_DATA, 3, 0, 3 * kB}}},
        {"backwards, then a gap", {{3, 3 * kB, block(1)}, {3, 2 * kB, block(2)}, {3, 0, block(3)}},
         {{KMSG_PIECE_DATA, 3, 2 * kB, 2 * kB}, {KMSG_PIECE_DATA, 3, 0, kB}}},
        {"a run in file order does not turn back", {{3, kB, block(1)}, {3, 2 * kB, block(2)}, {3, 0, block(3)}},
         {{KMSG_PIECE_DATA, 3, kB, 2 * kB}, {KMSG_PIECE_DATA, 3, 0, kB}}},
        {"a run backwards does not turn forwards", {{3, kB, block(1)}, {3, 0, block(2)}, {3, 2 * kB, block(3)}},
         {{KMSG_PIECE_DATA, 3, 0, 2 * kB}, {KMSG_PIECE_DATA, 3, 2 * kB, kB}}},
        {"backwards into another piece", {{4, 0, block(1)}, {3, 15 * kB, block(2)}},
         {{KMSG_PIECE_DATA, 4, 0, kB}, {KMSG_PIECE_DATA, 3, 15 * kB, kB}}},
    };
    // A transport whose frames may move (each is scribbled over once handed in), and one whose
    // frames stay put until the read ends (scribbled over only then).
    for (bool inPlace : {false, true})
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SCOPED_TRACE(inPlace ? "frames in place" : "frames that move");
        posts.clear();
        PeerBytes sent;
        std::vector<PeerBytes> frames;
        // Reserving room up front keeps the frame objects from being relocated during the loop,
        // when an in-place link may still refer to earlier ones.
        frames.reserve(row.frames.size());
        // The two begin calls make different promises. After OnFramesBegin a frame is valid during
        // its OnMessage call alone, so held bytes must be copied at once. After
        // OnFramesBeginInPlace it stays valid until OnFramesEnd, so the link may wait until then
        // to collect them.
        if (inPlace)
            link.OnFramesBeginInPlace();
        else
            link.OnFramesBegin();
        for (const Frame& f : row.frames) {
            frames.push_back(f.data.empty() ? BuildPeerHave(9) : BuildPeerPiece(f.index, f.begin, f.data.data(), f.data.size()));
            PeerBytes& frame = frames.back();
            link.OnMessage(frame.data(), frame.size());
            if (!inPlace)
                std::fill(frame.begin(), frame.end(), uint8_t(0xEE));
            sent.insert(sent.end(), f.data.begin(), f.data.end());
        }
        // This posts whatever run is still held. From here on the posts must own their bytes,
        // since the frames are overwritten next.
        link.OnFramesEnd();
        for (PeerBytes& frame : frames)
            std::fill(frame.begin(), frame.end(), uint8_t(0xEE));
        ASSERT_EQ(row.posts.size(), posts.size());
        PeerBytes received;
        // The contents are checked by position: a frame that lies inside a post must be found at
        // its begin offset minus the post's p3. In a backwards run posted at 0, the block that
        // began at 2 * kB is expected 2 * kB into the data although it arrived first.
        for (size_t i = 0; i < posts.size(); ++i) {
            EXPECT_EQ(row.posts[i][0], posts[i].type) << i;
            EXPECT_EQ(17u, posts[i].p1);
            EXPECT_EQ(row.posts[i][1], posts[i].p2) << i;
            EXPECT_EQ(row.posts[i][2], posts[i].p3) << i;
            EXPECT_EQ(row.posts[i][3], posts[i].data.size()) << i;
            if (posts[i].type != KMSG_PIECE_DATA)
                continue;
            received.insert(received.end(), posts[i].data.begin(), posts[i].data.end());
            // Each message carries the bytes of its place in the piece.
            for (const Frame& f : row.frames)
                if (!f.data.empty() && f.index == posts[i].p2 && f.begin >= posts[i].p3 &&
                    f.begin + f.data.size() <= posts[i].p3 + posts[i].data.size())
                    EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), posts[i].data.begin() + (f.begin - posts[i].p3)))
                        << i << " at " << f.begin;
        }
        EXPECT_EQ(sent.size(), received.size());  // every byte, once
    }
    // More than 256 KiB in a row: a message for each 256 KiB.
    posts.clear();
    link.OnFramesBegin();
    // Twenty blocks are 320 KiB. The sixteenth fills the 256 KiB limit and is posted during the
    // loop; the other four, beginning at 16 * kB, wait for OnFramesEnd.
    for (uint32_t b = 0; b < 20; ++b) {
        PeerBytes data = block(uint8_t(b));
        PeerBytes frame = BuildPeerPiece(5, b * kB, data.data(), data.size());
        link.OnMessage(frame.data(), frame.size());
    }
    EXPECT_EQ(1u, posts.size());  // the first 16 blocks
    link.OnFramesEnd();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(16 * kB, posts[0].data.size());
    EXPECT_EQ(16u * kB, posts[1].p3);
    EXPECT_EQ(4 * kB, posts[1].data.size());
    // From the end backwards likewise, each message in file order.
    posts.clear();
    link.OnFramesBegin();
    // Blocks 19 down to 4 fill the first message, which therefore begins at 4 * kB, and blocks 3
    // to 0 make the second. The limit counts from where the run started and not from the start of
    // the piece.
    for (uint32_t b = 20; b-- > 0;) {
        PeerBytes data = block(uint8_t(b));
        PeerBytes frame = BuildPeerPiece(5, b * kB, data.data(), data.size());
        link.OnMessage(frame.data(), frame.size());
    }
    link.OnFramesEnd();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(4u * kB, posts[0].p3);
    ASSERT_EQ(16 * kB, posts[0].data.size());
    EXPECT_EQ(0u, posts[1].p3);
    ASSERT_EQ(4 * kB, posts[1].data.size());
    // Each block is filled with its own number, so the first byte of block b in the first message
    // must be b + 4. The loop after this one looks at the last byte of each block, which together
    // would expose blocks in reverse or shifted order.
    for (uint32_t b = 0; b < 16; ++b)
        EXPECT_EQ(uint8_t(b + 4), posts[0].data[b * kB]) << b;
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(uint8_t(b), posts[1].data[b * kB + kB - 1]) << b;
    // Outside a read (no transport around it) each block is its own message.
    posts.clear();
    PeerBytes one = block(9);
    PeerBytes frame = BuildPeerPiece(6, 0, one.data(), one.size());
    link.OnMessage(frame.data(), frame.size());
    EXPECT_EQ(1u, posts.size());
}

// Requests in one read are gathered as well, but unlike blocks they need not adjoin: different
// pieces and lengths share a message. Any other kind of message between them ends the group.
TEST_F(Link, RequestsFromOneReadBecomeOneMessageInOrder)
{
    Connected();
    const uint32_t kB = 0x4000;
    // A frame: a request (length != 0), a have of piece 9 (kind 'h') or a 16 KiB block ('p').
    struct Frame
    {
        char kind;
        uint32_t index, begin, length;
    };
    // What the task gets: a message type and, for 209, the requests it names in order.
    struct Post
    {
        uint32_t type;
        std::vector<std::array<uint32_t, 3>> requests;
    };
    // Reads both forms a request post can take. A lone request sits in p2, p3 and size with an
    // empty data block; several are packed into the data as records of three 32-bit numbers:
    // index, begin and length.
    auto requestsOf = [](const PeerLinkPost& m) {
        std::vector<std::array<uint32_t, 3>> r;
        if (m.data.empty()) {
            r.push_back({uint32_t(m.p2), uint32_t(m.p3), uint32_t(m.size)});
            return r;
        }
        // A remainder would mean a truncated record, which the loop below would silently leave
        // out.
        EXPECT_EQ(0u, m.data.size() % kPeerRequestRecord);
        for (size_t at = 0; at + kPeerRequestRecord <= m.data.size(); at += kPeerRequestRecord) {
            std::array<uint32_t, 3> v;
            memcpy(v.data(), m.data.data() + at, kPeerRequestRecord);
            r.push_back(v);
        }
        return r;
    };
    // In the row with a have, the first request is posted alone, then the have, then the two later
    // requests together. Merging all three requests would move the have out of its place.
    struct Row
    {
        const char* what;
        std::vector<Frame> frames;
        std::vector<Post> posts;
    } rows[] = {
        {"three requests", {{'r', 3, 0, kB}, {'r', 3, kB, kB}, {'r', 4, 0, 100}},
         {{KMSG_REQUEST, {{3, 0, kB}, {3, kB, kB}, {4, 0, 100}}}}},
        {"one request alone goes as a value", {{'r', 5, kB, kB}}, {{KMSG_REQUEST, {{5, kB, kB}}}}},
        {"a have splits them", {{'r', 3, 0, kB}, {'h', 0, 0, 0}, {'r', 3, kB, kB}, {'r', 3, 2 * kB, kB}},
         {{KMSG_REQUEST, {{3, 0, kB}}}, {KMSG_HAVE, {}}, {KMSG_REQUEST, {{3, kB, kB}, {3, 2 * kB, kB}}}}},
        {"blocks and requests keep their order",
         {{'p', 2, 0, 0}, {'r', 3, 0, kB}, {'r', 3, kB, kB}, {'p', 2, kB, 0}, {'r', 1, 0, kB}},
         {{KMSG_PIECE_DATA, {}}, {KMSG_REQUEST, {{3, 0, kB}, {3, kB, kB}}}, {KMSG_PIECE_DATA, {}},
          {KMSG_REQUEST, {{1, 0, kB}}}}},
    };
    PeerBytes block(kB, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        posts.clear();
        link.OnFramesBegin();
        for (const Frame& f : row.frames) {
            PeerBytes frame = f.kind == 'h'   ? BuildPeerHave(9)
                              : f.kind == 'p' ? BuildPeerPiece(f.index, f.begin, block.data(), block.size())
                                              : BuildPeerRequest(f.index, f.begin, f.length);
            link.OnMessage(frame.data(), frame.size());
        }
        link.OnFramesEnd();
        ASSERT_EQ(row.posts.size(), posts.size());
        for (size_t i = 0; i < posts.size(); ++i) {
            EXPECT_EQ(row.posts[i].type, posts[i].type) << i;
            EXPECT_EQ(17u, posts[i].p1);
            if (posts[i].type == KMSG_REQUEST) {
                EXPECT_EQ(row.posts[i].requests, requestsOf(posts[i])) << i;
            }
        }
    }
    // More than 256 requests in one read: a message for each 256.
    posts.clear();
    link.OnFramesBegin();
    // The index serves as a serial number. The 300 requests split into 256 and 44, with 255 last
    // in the first message and 256 first in the second, so none is lost or repeated at the border.
    // The first message goes out before the read ends.
    for (uint32_t n = 0; n < 300; ++n) {
        PeerBytes frame = BuildPeerRequest(n, 0, kB);
        link.OnMessage(frame.data(), frame.size());
    }
    ASSERT_EQ(1u, posts.size());
    link.OnFramesEnd();
    ASSERT_EQ(2u, posts.size());
    auto first = requestsOf(posts[0]), second = requestsOf(posts[1]);
    ASSERT_EQ(256u, first.size());
    ASSERT_EQ(44u, second.size());
    EXPECT_EQ(255u, first.back()[0]);
    EXPECT_EQ(256u, second.front()[0]);
    // Outside a read each request is a message of its own; a disconnect sends what is held first.
    posts.clear();
    PeerBytes one = BuildPeerRequest(8, 0, kB);
    link.OnMessage(one.data(), one.size());
    // The same request sent twice gives two posts; the link does not filter duplicates.
    link.OnMessage(one.data(), one.size());
    EXPECT_EQ(2u, posts.size());
    posts.clear();
    link.OnFramesBegin();
    link.OnMessage(one.data(), one.size());
    link.OnMessage(one.data(), one.size());
    // The disconnect arrives while the read is still open and OnFramesEnd has not been called. The
    // two held requests must be posted before it, or the task would get requests from a peer it
    // already counts as gone.
    link.OnDisconnect(40301, 0);
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(2u, requestsOf(posts[0]).size());
    EXPECT_EQ(KMSG_PEER_DISCONNECTED, posts[1].type);
}

TEST_F(Link, AHaveOfTheWrongLengthIsSkippedAndTheNextMessageStillCounts)
{
    Connected();
    // The length field says 6, while a have needs exactly 5: the id and a 4-byte index. The link
    // drops this one message without a post and without ending its work, so the correct have that
    // follows still counts.
    PeerBytes bad = {0, 0, 0, 6, PEER_HAVE, 0, 0, 0, 1, 0};
    link.OnMessage(bad.data(), bad.size());
    EXPECT_TRUE(posts.empty());
    PeerBytes good = BuildPeerHave(1);
    link.OnMessage(good.data(), good.size());
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(KMSG_HAVE, posts[0].type);
}

// The link has not gone through OnConnected here, so these operations need a transport and no
// completed handshake. The list comparison checks content, order and number of messages together.
TEST_F(Link, SendOperationsWriteTheirMessages)
{
    uint8_t bits[] = {0xFF};
    uint8_t data[] = {9, 8, 7};
    link.SendBitfield(bits, 1);
    link.SendHave(5);
    link.SendRequest(1, 2, 3);
    // SendPiece takes the length before the data pointer, while BuildPeerPiece takes the pointer
    // first. Both describe the same three bytes at offset 2 of piece 1.
    link.SendPiece(1, 2, 3, data);
    link.SendCancel(1, 2, 3);
    link.SendInterested();
    link.SendUnchoke();
    link.SendMetaRequest(kHash);
    link.SendMetaResponse(data, 3);
    std::vector<PeerBytes> expected = {BuildPeerBitfield(bits, 1),  BuildPeerHave(5),
                                       BuildPeerRequest(1, 2, 3),   BuildPeerPiece(1, 2, data, 3),
                                       BuildPeerCancel(1, 2, 3),    BuildPeerSimple(PEER_INTERESTED),
                                       BuildPeerSimple(PEER_UNCHOKE), BuildPeerMetaRequest(kHash),
                                       BuildPeerMetaResponse(data, 3)};
    EXPECT_EQ(expected, transport->sent);
    // The sent count covers the whole message: 4 bytes of length, 1 of id, 8 of index and begin,
    // and 3 of data make 16. The received count takes in the data alone, so the two are not
    // directly comparable.
    EXPECT_EQ(16u, link.GetPieceBytesSent());
    // A deferred request goes through PostControl and not through Send, so it comes back as a
    // control record and puts nothing on the wire.
    link.DeferRequest(6, 0x8000, 0x4000);
    ASSERT_EQ(1u, transport->controls.size());
    uint32_t i, b, l;
    ReadDeferredRecord(transport->controls[0].data(), &i, &b, &l);
    EXPECT_EQ(6u, i);
    EXPECT_EQ(0x8000u, b);
    EXPECT_EQ(0x4000u, l);
    // Without a transport nothing is sent.
    PeerLink bare;
    EXPECT_EQ(0, bare.SendHave(1));
}

// Disconnecting and releasing are separate steps. OnDisconnect posts the reason in p2 and changes
// the state; ReleaseTransport then closes the transport with flag 1, deletes it once and clears
// the link's pointer. The fixture's own pointer dangles after that.
TEST_F(Link, DisconnectPostsTheReasonAndReleaseClosesTheTransport)
{
    link.OnDisconnect(40301, 0);
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(KMSG_PEER_DISCONNECTED, posts[0].type);
    EXPECT_EQ(40301u, posts[0].p2);
    EXPECT_EQ(PeerLink::kStateDisconnected, link.GetState());
    // Earlier tests may have deleted transports too, so the check compares with this starting
    // value instead of with 1.
    int deleted = RecordingTransport::deleted;
    link.ReleaseTransport();
    EXPECT_EQ(nullptr, link.GetTransport());
    EXPECT_EQ(1, RecordingTransport::lastClose);
    EXPECT_EQ(deleted + 1, RecordingTransport::deleted);
}

}  // namespace
