// The KyvP wire as bytes: handshake and every message, their scrambled heads, the decoder's
// verdicts, and the cutting of a received stream (no sockets, no threads).
#include "p2sp/net/PeerScrambler.h"
#include "p2sp/sources/PeerWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes two digits at a time. An odd last digit is ignored, and a pair that does not start with a
// hex digit makes std::stoi throw, which fails the test.
PeerBytes FromHex(const std::string& hex)
{
    PeerBytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high half of a byte first and in capitals, because the results are compared as text
// with the capital hex strings in the tables.
std::string Hex(const uint8_t* p, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Hex(const PeerBytes& b) { return Hex(b.data(), b.size()); }

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The digits 0063 inside the id are what the handshake parser turns into version 63.
const char kPeer[21] = "KyvP0063ABCDEFGHIJKL";

// One row of known bytes. The name selects the message in Build, the plain text holds the complete
// message, and the scrambled text at most its first 20 bytes, because the rest travels unchanged.
struct WireRow
{
    const char* name;
    const char* plain;
    const char* scrambledHead;
};

// Plain bytes and the first min(20, length) bytes as they go on the wire.
const WireRow kWire[] = {
    {"keep-alive", "00000000", "E1963C5A"},
    {"choke", "0000000100", "E1963E5AA7"},
    {"unchoke", "0000000101", "E1963E5AA6"},
    {"interested", "0000000102", "E1963E5AA5"},
    {"not interested", "0000000103", "E1963E5AA4"},
    {"have", "000000050401020304", "E196365A81161C1AA3"},
    {"bitfield", "0000000305A50F", "E1963A5A6E98A8"},
    {"request", "0000000D06000000010000400000004000", "E196265AE1563C5AE196BC58E196BC5AA7"},
    {"piece", "0000000C070000000200008000616263", "E196245AE196DC5AE1963C5F2352FA5A"},
    {"cancel", "0000000D08000000030000000000004000", "E196265AE1963D5AE1963C5CE196BC5AA7"},
    {"meta request", "00000015090102030405060708090A0B0C0D0E0F1011121314", "E196165A81B61D1AC1BE0C62F7862E4E81FE4C22"},
    {"meta response", "000000040A78797A", "E196345ACED9735B"},
    {"handshake", "134B7976502070726F746F636F6C00000000000000000000000000000102030405060708090A0B0C0D0E0F10111213144B797650303036334142434445464748494A4B4C", "7764D07CE317AFD96C7851B699F53F5AE1963C5A"},
};

// The arguments must agree with the plain column. The length field counts the id and what follows
// but not itself: a request has 1 + 12 = 13 (0D), and the piece with "abc" has 1 + 8 + 3 = 12
// (0C). A name that matches nothing yields the handshake, so a misspelt row fails on its bytes.
PeerBytes Build(const std::string& name)
{
    const uint8_t bits[] = {0xA5, 0x0F};
    if (name == "keep-alive") return BuildPeerKeepAlive();
    if (name == "choke") return BuildPeerSimple(PEER_CHOKE);
    if (name == "unchoke") return BuildPeerSimple(PEER_UNCHOKE);
    if (name == "interested") return BuildPeerSimple(PEER_INTERESTED);
    if (name == "not interested") return BuildPeerSimple(PEER_NOT_INTERESTED);
    if (name == "have") return BuildPeerHave(0x01020304);
    if (name == "bitfield") return BuildPeerBitfield(bits, 2);
    if (name == "request") return BuildPeerRequest(1, 0x4000, 0x4000);
    if (name == "piece") return BuildPeerPiece(2, 0x8000, reinterpret_cast<const uint8_t*>("abc"), 3);
    if (name == "cancel") return BuildPeerCancel(3, 0, 0x4000);
    if (name == "meta request") return BuildPeerMetaRequest(kHash);
    if (name == "meta response") return BuildPeerMetaResponse(reinterpret_cast<const uint8_t*>("xyz"), 3);
    return BuildPeerHandshake(kHash, kPeer);
}

TEST(PeerWire, EveryMessageAndTheHandshakeAsBytesWithTheirScrambledHeads)
{
    for (const WireRow& row : kWire) {
        SCOPED_TRACE(row.name);
        PeerBytes bytes = Build(row.name);
        EXPECT_EQ(row.plain, Hex(bytes));
        // Messages under 20 bytes are scrambled whole, longer ones in their first 20 bytes. For
        // the 68-byte handshake that leaves 48 bytes as they are.
        size_t n = bytes.size() < 20 ? bytes.size() : 20;
        uint8_t head[20];
        ScrambleHeader(bytes.data(), head, n);
        EXPECT_EQ(row.scrambledHead, Hex(head, n));
        uint8_t back[20];
        UnscrambleHeader(head, back, n);
        EXPECT_EQ(0, memcmp(back, bytes.data(), n));
    }
}

TEST(PeerWire, ScramblerRoundTripsEveryHeadLength)
{
    uint8_t plain[24];
    for (int i = 0; i < 24; ++i)
        plain[i] = static_cast<uint8_t>(0xF0 - 7 * i);
    for (size_t n = 0; n <= 20; ++n) {
        uint8_t s[20] = {}, u[20] = {};
        ScrambleHeader(plain, s, n);
        UnscrambleHeader(s, u, n);
        EXPECT_EQ(0, memcmp(u, plain, n)) << n;
        // From 4 bytes on the scrambled form must differ from the plain one, otherwise a scrambler
        // that merely copies would pass. For shorter heads just the round trip is required.
        if (n >= 4)
            EXPECT_NE(0, memcmp(s, plain, n)) << n;
    }
}

TEST(PeerWire, HandshakeFieldsAndVersion)
{
    PeerBytes hs = BuildPeerHandshake(kHash, kPeer);
    PeerHandshake h;
    ASSERT_TRUE(ParsePeerHandshake(hs.data(), &h));
    EXPECT_TRUE(h.nameMatches);
    EXPECT_EQ(63, h.version);
    EXPECT_EQ(0, memcmp(h.infoHash, kHash, 20));
    // Offset 5 lies inside the protocol name. Parsing still succeeds and the mismatch is reported
    // through nameMatches, so the caller decides about it. A wrong first byte, 18 instead of 19
    // below, makes parsing itself fail.
    hs[5] = 'X';
    ASSERT_TRUE(ParsePeerHandshake(hs.data(), &h));
    EXPECT_FALSE(h.nameMatches);
    hs[0] = 18;
    EXPECT_FALSE(ParsePeerHandshake(hs.data(), &h));
    EXPECT_EQ(59, PeerVersionFromId("KyvP0059............"));
    // One character that is not a digit makes the whole version 0 and not a partly read number.
    EXPECT_EQ(0, PeerVersionFromId("KyvP00a3............"));
}

TEST(PeerWire, DecoderVerdicts)
{
    // PEER_SKIPPED covers malformed messages and also well-formed ones without a use, such as not
    // interested. The length must fit exactly in both directions: a piece with length 9 holds just
    // its id, index and begin and is valid with no data, while length 8 is too short.
    struct Row
    {
        const char* hex;
        PeerDecodeResult result;
        int id;
        uint32_t index, begin, length;
        size_t dataLength;
    } rows[] = {
        {"00000000", PEER_KEEPALIVE, 0, 0, 0, 0, 0},
        {"000000050400000007", PEER_DECODED, 4, 7, 0, 0, 0},
        {"00000006040000000700", PEER_SKIPPED, 0, 0, 0, 0, 0},        // have of length 6
        {"0000000201FF", PEER_SKIPPED, 0, 0, 0, 0, 0},                 // unchoke with a payload
        {"0000000105", PEER_DECODED, 5, 0, 0, 0, 0},                   // empty bit-field
        {"00000009070000000100000002", PEER_DECODED, 7, 1, 2, 0, 0},   // piece without data
        {"0000000807000000010000", PEER_SKIPPED, 0, 0, 0, 0, 0},       // piece shorter than its head
        {"0000000D060000000100000002000000030000", PEER_SKIPPED, 0, 0, 0, 0, 0},  // frame longer than its field
        {"0000000D06000000010000000200000003", PEER_DECODED, 6, 1, 2, 3, 0},
        {"0000000D08000000010000000200000003", PEER_DECODED, 8, 1, 2, 3, 0},
        {"00000002090A", PEER_SKIPPED, 0, 0, 0, 0, 0},                 // meta request without a hash
        {"000000020A0B", PEER_DECODED, 10, 0, 0, 0, 1},
        {"000000020B00", PEER_SKIPPED, 0, 0, 0, 0, 0},                 // unknown id
        {"0000000103", PEER_SKIPPED, 0, 0, 0, 0, 0},                   // not interested: no use
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        PeerBytes f = FromHex(row.hex);
        PeerMessage m;
        ASSERT_EQ(row.result, DecodePeerMessage(f.data(), f.size(), &m));
        // The message fields carry a meaning for PEER_DECODED alone, so the other verdicts end the
        // row here.
        if (row.result != PEER_DECODED)
            continue;
        EXPECT_EQ(row.id, m.id);
        EXPECT_EQ(row.index, m.index);
        EXPECT_EQ(row.begin, m.begin);
        // A piece gives its size in dataLength, so length is not compared for id 7. In turn
        // dataLength is checked for bit-field, piece and meta response, which carry variable data.
        if (row.id != 7)
            EXPECT_EQ(row.length, m.length);
        if (row.id == 5 || row.id == 7 || row.id == 10)
            EXPECT_EQ(row.dataLength, m.dataLength);
    }
}

TEST(PeerWire, DeferredRecordIsLaidOutLikeARequest)
{
    // A request takes 4 + 1 + 12 = 17 bytes and so fits into the fixed 20-byte record. The first
    // five bytes are the length field 13 and the request id.
    uint8_t record[20];
    BuildDeferredRecord(5, 0x4000, 0x2000, record);
    EXPECT_EQ("0000000D06", Hex(record, 5));
    uint32_t i, b, l;
    ReadDeferredRecord(record, &i, &b, &l);
    EXPECT_EQ(5u, i);
    EXPECT_EQ(0x4000u, b);
    EXPECT_EQ(0x2000u, l);
}

// Collects what the cutter delivers. It copies the frames, because Stream erases the consumed
// bytes from its buffer right after the cut.
struct Recorder : PeerFrameSink
{
    int OnHandshakeFrame(const uint8_t* h) override
    {
        handshakes.emplace_back(h, h + kPeerHandshakeSize);
        // The returned value is the verdict on the handshake: 0 makes the cutter give up the
        // stream with -1.
        return accept;
    }
    int OnMessageFrame(const uint8_t* f, size_t n) override
    {
        frames.emplace_back(f, f + n);
        return 1;
    }
    int accept = 1;
    std::vector<PeerBytes> handshakes, frames;
};

// Works on its own copy with the same buffer as source and target, so ScrambleHeader has to allow
// both to be the same memory.
PeerBytes Scrambled(PeerBytes b)
{
    ScrambleHeader(b.data(), b.data(), b.size() < 20 ? b.size() : 20);
    return b;
}

TEST(PeerFrames, HandshakePlainOrScrambledAndAnythingElseRefused)
{
    PeerBytes hs = BuildPeerHandshake(kHash, kPeer);
    // Variant 0 is the plain handshake, 1 the scrambled one, and 2 has a first byte that fits
    // neither form.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        PeerBytes stream = variant == 1 ? Scrambled(hs) : hs;
        if (variant == 2)
            stream[0] = 0x42;
        PeerFrameCutter cutter;
        Recorder sink;
        // Even the bad variant gives 0 with 67 bytes: the verdict falls when the handshake is
        // complete. Nothing has been consumed, so the next call starts again at the front of the
        // stream.
        EXPECT_EQ(0, cutter.Cut(stream.data(), 67, sink));  // waits for all 68 bytes
        int used = cutter.Cut(stream.data(), stream.size(), sink);
        if (variant == 2) {
            EXPECT_EQ(-1, used);
            continue;
        }
        EXPECT_EQ(68, used);
        ASSERT_EQ(1u, sink.handshakes.size());
        // The sink gets the plain bytes in both accepted variants and need not know how they
        // travelled.
        EXPECT_EQ(hs, sink.handshakes[0]);
    }
    PeerFrameCutter cutter;
    Recorder refusing;
    refusing.accept = 0;
    EXPECT_EQ(-1, cutter.Cut(hs.data(), hs.size(), refusing));
}

// The stream as a connection buffers it: reads are appended, whole frames taken from the front.
struct Stream
{
    // Returns the cutter's result: the number of bytes consumed, 0 while more are needed, or -1
    // for a stream that cannot go on. Unconsumed bytes stay at the front, so a later read
    // completes them.
    int Feed(const PeerBytes& bytes)
    {
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        int used = cutter.Cut(buffer.data(), buffer.size(), sink);
        if (used > 0)
            buffer.erase(buffer.begin(), buffer.begin() + used);
        return used;
    }
    PeerFrameCutter cutter;
    Recorder sink;
    PeerBytes buffer;
};

TEST(PeerFrames, AMessageInReadsOfThreeOneAndSixteenBytesIsDeliveredOnceWhole)
{
    Stream s;
    // Without this the cutter would take the first bytes for a 68-byte handshake and wait.
    s.cutter.handshakeSeen = true;
    PeerBytes request = BuildPeerRequest(1, 0x4000, 0x4000);
    PeerBytes have = BuildPeerHave(9);
    // Each message is scrambled on its own, because the scrambling starts afresh at every frame
    // and does not run on through the stream.
    PeerBytes wire = Scrambled(request);
    PeerBytes tail = Scrambled(have);
    wire.insert(wire.end(), tail.begin(), tail.end());
    // The stream is 17 + 9 = 26 bytes. Three bytes do not complete the length field, and the
    // fourth completes it without any body. The next 16 make 20 in the buffer, of which 17 are
    // consumed and 3 remain; the last 6 turn those into the 9-byte have.
    EXPECT_EQ(0, s.Feed(PeerBytes(wire.begin(), wire.begin() + 3)));
    EXPECT_EQ(0, s.Feed(PeerBytes(wire.begin() + 3, wire.begin() + 4)));
    EXPECT_EQ(17, s.Feed(PeerBytes(wire.begin() + 4, wire.begin() + 20)));  // request done, have begun
    EXPECT_EQ(9, s.Feed(PeerBytes(wire.begin() + 20, wire.end())));
    ASSERT_EQ(2u, s.sink.frames.size());
    EXPECT_EQ(request, s.sink.frames[0]);
    EXPECT_EQ(have, s.sink.frames[1]);
}

TEST(PeerFrames, LengthLimits)
{
    // The limit applies to the whole message including its 4-byte length field: 131072 - 4 just
    // fits, while 131072 - 3 would need 131073 bytes. The cutter refuses on the length alone,
    // before buffering a body it could never accept.
    struct Row
    {
        uint32_t length;  // the length field
        int expected;     // of a cut over the head only
    } rows[] = {
        {65536 + 100, 0},          // above 64 KiB: waits for the rest
        {131072 - 4, 0},           // the largest message taken
        {131072 - 3, -1},          // needs more than 131072 bytes
        {0x80000000u, -1},         // negative
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        PeerFrameCutter cutter;
        cutter.handshakeSeen = true;
        Recorder sink;
        // The length field is written with its highest byte first, as on the wire, and followed by
        // an id so that the head has five bytes.
        PeerBytes head = {uint8_t(row.length >> 24), uint8_t(row.length >> 16), uint8_t(row.length >> 8),
                          uint8_t(row.length), PEER_PIECE};
        head = Scrambled(head);
        EXPECT_EQ(row.expected, cutter.Cut(head.data(), head.size(), sink));
    }
    // A whole message of the largest size goes through.
    PeerBytes data(131072 - 13, 0x5A);
    PeerBytes piece = BuildPeerPiece(0, 0, data.data(), data.size());
    ASSERT_EQ(131072u, piece.size());
    PeerBytes wire = Scrambled(piece);
    PeerFrameCutter cutter;
    cutter.handshakeSeen = true;
    Recorder sink;
    // The single call consumes all 131072 bytes, so a message at the limit is delivered whole and
    // not in parts.
    EXPECT_EQ(131072, cutter.Cut(wire.data(), wire.size(), sink));
    ASSERT_EQ(1u, sink.frames.size());
    EXPECT_EQ(piece, sink.frames[0]);
}

}  // namespace
