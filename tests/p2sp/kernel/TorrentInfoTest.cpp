// Torrent metadata: the bencode reader, the torrent's checks, and the piece map taking it.
#include "base/CSha1.h"
#include "p2sp/kernel/Bencode.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/kernel/TorrentInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A bencoded string is its byte count, a colon and the bytes, so "length" becomes "6:length".
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
std::string Int(int64_t v) { return "i" + std::to_string(v) + "e"; }

// Makes 20 bytes of SHA-1 for each piece from a short made-up text, so no file content is needed.
// The result is the same on every run, and a smaller count gives a prefix of a larger one.
std::string Hashes(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string piece = "piece " + std::to_string(i);
        uint8_t digest[20];
        CSha1::Hash(piece.data(), piece.size(), digest);
        out.append(reinterpret_cast<char*>(digest), 20);
    }
    return out;
}

// The hash is taken over the joined piece hashes, unlike standard BitTorrent, which hashes the
// whole info dictionary.
std::wstring InfoHashOf(const std::string& hashes)
{
    uint8_t digest[20];
    CSha1::Hash(hashes.data(), hashes.size(), digest);
    return HashToHex(digest);
}

// The test for zero is needed because shifting a 32-bit value by 32 is undefined in C++.
uint32_t Rotl(uint32_t x, uint32_t n) { return n ? (x << n) | (x >> (32 - n)) : x; }

// The consistency value, written out once more by hand.
uint32_t Checksum(const std::string& hashes, uint32_t length)
{
    uint8_t d[20];
    CSha1::Hash(hashes.data(), hashes.size(), d);
    uint32_t w[5];
    // The words are read little-endian. The top byte is cast before its shift, since a promoted
    // int could overflow into the sign bit.
    for (int i = 0; i < 5; ++i)
        w[i] = d[4 * i] | d[4 * i + 1] << 8 | d[4 * i + 2] << 16 | uint32_t(d[4 * i + 3]) << 24;
    // These are the four MD5 round functions F, G, H and I, applied to the first three words of
    // the digest.
    uint32_t f = (w[0] & w[1]) | (~w[0] & w[2]);
    uint32_t g = (w[0] & w[2]) | (w[1] & ~w[2]);
    uint32_t h = w[0] ^ w[1] ^ w[2];
    uint32_t i = w[1] ^ (w[0] | ~w[2]);
    uint32_t acc = 0;
    // Each round feeds the previous result back in, so the order f, g, h, i matters. The fourth
    // word and the length are added, and the fifth word modulo 32 sets the rotation.
    for (uint32_t x : {f, g, h, i})
        acc = w[0] + Rotl(acc + x + w[3] + length, w[4] % 32);
    return acc;
}

// The defaults describe a torrent that is accepted: 3145728 / 16384 is exactly 192 pieces. A case
// changes only what it is about, and must set pieces itself when it changes a length.
struct Spec
{
    int64_t length = 3145728;
    int64_t pieceLength = 16384;
    int pieces = 192;
    std::string extraInfo;
    std::string extraTop;
    bool checksum = false;
    // Added to the correct checksum before it is written, so that a case can make it wrong or give
    // it another form.
    int64_t checksumDelta = 0;
};

std::string Build(const Spec& s, std::string* hashesOut = nullptr)
{
    std::string hashes = Hashes(s.pieces);
    if (hashesOut)
        *hashesOut = hashes;
    // extraInfo lands inside the info dictionary and extraTop outside it, so both must be complete
    // key and value pairs.
    std::string info = "d" + Str("length") + Int(s.length) + Str("name") + Str("setup.exe") + Str("piece length") +
                       Int(s.pieceLength) + Str("pieces") + Str(hashes) + s.extraInfo + "e";
    std::string top = "d" + Str("announce") + Str("udp://127.0.0.1:80") + Str("encoding") + Str("UTF-8") + s.extraTop;
    // The checksum comes before info, so it cannot be verified until the hashes and the length
    // have been read. It also follows "encoding", so keys out of sorted order must be accepted.
    if (s.checksum)
        top += Str("checksum") + Int(int64_t(Checksum(hashes, uint32_t(s.length))) + s.checksumDelta);
    return top + Str("info") + info + "e";
}

// The size is passed along because the hashes are raw bytes and may contain zeros.
int Load(TorrentInfo& t, const std::string& bytes)
{
    return t.LoadTorrent(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(TorrentInfo, ValidTorrentAndItsInfoHash)
{
    std::string hashes;
    std::string bytes = Build(Spec(), &hashes);
    TorrentInfo t;
    ASSERT_EQ(1, Load(t, bytes));
    EXPECT_EQ(3145728u, t.Length());
    EXPECT_EQ(192, t.PieceCount());
    EXPECT_EQ(16384, t.PieceLength());
    EXPECT_EQ("setup.exe", t.Name());
    EXPECT_EQ(TORRENT_UTF8, t.Encoding());
    EXPECT_EQ(bytes.size(), t.Raw().size());
    ASSERT_NE(nullptr, t.GetPieceHash(191));
    EXPECT_EQ(0, memcmp(t.GetPieceHash(191), hashes.data() + 191 * 20, 20));
    // Indexes run from 0 to 191, so 192 is the first one past the end and gives null.
    EXPECT_EQ(nullptr, t.GetPieceHash(192));

    std::wstring hash = InfoHashOf(hashes);
    std::wstring lower = hash;
    for (wchar_t& c : lower)
        c = towlower(c);
    EXPECT_EQ(1, t.InfoHashMatches(hash));
    EXPECT_EQ(1, t.InfoHashMatches(lower));
    // The text must be exactly 40 digits: a correct prefix of 39 and a correct hash with one digit
    // more both fail.
    EXPECT_EQ(0, t.InfoHashMatches(hash.substr(0, 39)));
    EXPECT_EQ(0, t.InfoHashMatches(hash + L"0"));
    std::wstring wrong = hash;
    wrong[5] = wrong[5] == L'0' ? L'1' : L'0';
    EXPECT_EQ(0, t.InfoHashMatches(wrong));
    wrong = hash;
    // A character that is not a hex digit must make the comparison fail.
    wrong[6] = L'g';
    EXPECT_EQ(0, t.InfoHashMatches(wrong));
    std::string narrow(hash.begin(), hash.end());
    EXPECT_EQ(1, t.InfoHashMatches(narrow.c_str()));
}

TEST(TorrentInfo, ChecksOfTheContent)
{
    // The piece length has to fit the file length: 3145728 needs 16384, and 2147483647 goes with
    // 524288. The number of hashes is the length divided by the piece length, rounded up, so
    // 100000 / 16384 = 6.1 needs 7. In the cases for a wrong piece length and for 2147483648 the
    // hash count agrees with the lengths (96 and 4096), so the count is not what refuses them. A
    // "path" list is refused even outside the info dictionary.
    struct Case { const char* what; Spec spec; int accepted; } cases[] = {
        {"valid", Spec(), 1},
        {"piece length against the rule", [] { Spec s; s.pieceLength = 32768; s.pieces = 96; return s; }(), 0},
        {"too few hashes", [] { Spec s; s.pieces = 191; return s; }(), 0},
        {"too many hashes", [] { Spec s; s.pieces = 193; return s; }(), 0},
        {"several files", [] { Spec s; s.extraInfo = Str("files") + "l" + "d" + Str("length") + Int(5) + Str("path") + "l" + Str("a") + "e" + "e" + "e"; return s; }(), 0},
        {"a path list", [] { Spec s; s.extraTop = Str("x") + "d" + Str("path") + "le" + "e"; return s; }(), 0},
        {"zero length", [] { Spec s; s.length = 0; s.pieces = 1; return s; }(), 0},
        {"length beyond 32 bits signed", [] { Spec s; s.length = 2147483648LL; s.pieceLength = 524288; s.pieces = 4096; return s; }(), 0},
        {"largest length", [] { Spec s; s.length = 2147483647LL; s.pieceLength = 524288; s.pieces = 4096; return s; }(), 1},
        {"small file", [] { Spec s; s.length = 100000; s.pieces = 7; return s; }(), 1},
        {"checksum", [] { Spec s; s.checksum = true; return s; }(), 1},
        {"checksum off by one", [] { Spec s; s.checksum = true; s.checksumDelta = 1; return s; }(), 0},
        {"checksum written signed", [] { Spec s; s.checksum = true; s.checksumDelta = -4294967296LL; return s; }(), -1},
        {"unknown keys with nested values", [] { Spec s; s.extraTop = Str("comment") + "l" + "d" + Str("k") + Int(-3) + "e" + "l" + Int(4) + "e" + Str("t") + "e"; return s; }(), 1},
        {"empty dictionary and list", [] { Spec s; s.extraInfo = Str("z") + "de" + Str("y") + "le"; return s; }(), 1},
    };
    for (const Case& c : cases) {
        std::string hashes;
        std::string bytes = Build(c.spec, &hashes);
        int expected = c.accepted;
        // Subtracting 2^32 gives a value that fits a signed 32-bit number only if the checksum is
        // at least 2^31. For example, 2415919104 is written as -1879048192 and accepted, while
        // 268435456 would become -4026531840 and be refused.
        if (expected == -1)  // the signed form of the checksum only exists when it is >= 2^31
            expected = Checksum(hashes, uint32_t(c.spec.length)) >= 0x80000000u ? 1 : 0;
        TorrentInfo t;
        EXPECT_EQ(expected, Load(t, bytes)) << c.what;
    }
}

TEST(TorrentInfo, MalformedAndHostileTextIsRefused)
{
    std::string valid = Build(Spec());
    // The 39 bytes of pieces are not a multiple of 20. The length 4294967296 is 2^32, which would
    // turn into 0 if it were cut to 32 bits, and the twenty-digit numbers do not fit 64 bits
    // signed.
    std::vector<std::string> bad = {
        "",
        "e",
        "d",
        "le",
        "d" + Str("pieces") + std::string("39:") + std::string(39, 'x') + "e",
        "d" + Str("pieces") + "0:" + "e",
        "di5e" + Str("x") + "e",                    // a key that is an integer
        "dl" + Str("x") + "e" + Int(1) + "e",       // a key that is a list
        "d" + Str("length") + "ie" + "e",           // an integer without digits
        "d" + Str("length") + "i12x" + "e",         // an unterminated integer
        "d" + Str("length") + "i99999999999999999999e" + "e",
        "d" + Str("name") + "99999999999999999999:x" + "e",
        "d" + Str("name") + "4294967296:x" + "e",
        "d" + Str("name") + "30:short" + "e",
        "d3e:abc" + Int(1) + "e",
        "d" + Str("name") + "x:abc" + "e",
        valid.substr(0, valid.size() - 1) + "x",
    };
    // Every truncation of a valid torrent.
    for (size_t n = 1; n < valid.size(); n += 7)
        bad.push_back(valid.substr(0, n));
    // The loop moves in steps of 7 and can miss the text that lacks just its final "e", so that
    // one is added by name.
    bad.push_back(valid.substr(0, valid.size() - 1));
    // Deep nesting far beyond any torrent, up to the size a torrent server may send.
    bad.push_back("d" + Str("x") + std::string(1 << 20, 'l') + std::string(1 << 20, 'e') + "e");
    // The same depth test with dictionaries, 200000 inside one another. The text is balanced, so
    // there is no syntax error to stop at early, and a reader that recursed without a limit could
    // run out of stack.
    bad.push_back("d" + Str("x") + [] {
        std::string s;
        for (int i = 0; i < 200000; ++i)
            s += "d1:a";
        s += "i0e";
        for (int i = 0; i < 200000; ++i)
            s += "e";
        return s;
    }() + "e");
    // Some of these texts fail only after the length and the hashes have been read, so the zero
    // checks prove that a refused load leaves no partial values behind. The message shows 60
    // characters because some inputs are megabytes long.
    for (const std::string& b : bad) {
        TorrentInfo t;
        EXPECT_EQ(0, Load(t, b)) << b.substr(0, 60);
        EXPECT_EQ(0, t.PieceCount());
        EXPECT_EQ(0u, t.Length());
    }
    TorrentInfo t;
    EXPECT_EQ(0, t.LoadTorrent(nullptr, 10));
    EXPECT_EQ(0, t.LoadTorrent(reinterpret_cast<const uint8_t*>(valid.data()), 0));
    // A nesting a torrent can have is fine.
    std::string nested = std::string(BencodeReader::kMaxDepth - 2, 'l') + std::string(BencodeReader::kMaxDepth - 2, 'e');
    Spec s;
    // The top dictionary is a level too, so the nesting reaches kMaxDepth - 1.
    s.extraTop = Str("deep") + nested;
    // The object has just refused two inputs and still loads a good one.
    EXPECT_EQ(1, Load(t, Build(s)));
}

TEST(BencodeReader, VisitsEveryPairAtEveryDepth)
{
    // Spells "d1:ai-7e1:bld1:c3:xyzeee": an integer, then a list holding a dictionary.
    std::string text = "d" + Str("a") + Int(-7) + Str("b") + "l" + "d" + Str("c") + Str("xyz") + "e" + "e" + "e";
    std::vector<std::string> seen;
    size_t consumed = 0;
    ASSERT_TRUE(BencodeReader::ReadDictionary(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                              [&](const BencodePair& p) {
                                                  // A string value comes as a pointer with a length,
                                                  // so the copy is made from both and does not count
                                                  // on a terminator. Containers have no value of their
                                                  // own and are shown as "*".
                                                  std::string v = p.type == BENCODE_INTEGER ? std::to_string(p.integer)
                                                                  : p.type == BENCODE_STRING
                                                                      ? std::string(reinterpret_cast<const char*>(p.text), p.textLength)
                                                                      : "*";
                                                  seen.push_back(p.key + "=" + v + "@" + std::to_string(p.depth));
                                                  return true;
                                              },
                                              &consumed));
    EXPECT_EQ(text.size(), consumed);
    // A container is reported before its contents. The top dictionary is depth 1, the list 2 and
    // the dictionary in it 3, hence "c" at 3. That inner dictionary has no key, so it gives no
    // pair itself.
    EXPECT_EQ((std::vector<std::string>{"a=-7@1", "b=*@1", "c=xyz@3"}), seen);
}

// Gives each test a valid torrent, its piece hashes and the matching info hash.
class TorrentOnPieceMap : public testing::Test
{
protected:
    void SetUp() override
    {
        bytes = Build(Spec(), &hashes);
        hash = InfoHashOf(hashes);
    }
    int Give(PieceMgr& map, const std::string& b, const std::wstring& h)
    {
        return map.__LoadTorrent(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), h);
    }
    std::string bytes, hashes;
    std::wstring hash;
};

TEST_F(TorrentOnPieceMap, GivesTheSizeWhenUnknownAndKeepsTheFirst)
{
    PieceMgr map;
    // Without an expected hash the torrent is not taken, even though its content is valid.
    EXPECT_EQ(0, Give(map, bytes, L""));
    EXPECT_EQ(PIECE_NO_ARGUMENT, map.LastError());
    std::wstring wrong = hash;
    wrong[0] = wrong[0] == L'A' ? L'B' : L'A';
    EXPECT_EQ(0, Give(map, bytes, wrong));
    EXPECT_EQ(PIECE_BAD_TORRENT, map.LastError());
    // The extra key has no value, so every later key and value trade places: "spam" gets
    // "announce", and so on, until the info dictionary stands where a key must be.
    EXPECT_EQ(0, Give(map, "d4:spam" + bytes.substr(1), hash));
    EXPECT_EQ(PIECE_BAD_TORRENT, map.LastError());
    // None of the three refusals may leave a size in the map, or the good torrent below would be
    // held against it.
    EXPECT_FALSE(map.HasSize());

    ASSERT_EQ(1, Give(map, bytes, hash));
    EXPECT_EQ(3145728u, map.Length());
    EXPECT_EQ(192u, map.Geometry().pieceCount);
    ASSERT_TRUE(map.HasTorrent());
    // A second torrent does not replace the first.
    Spec other;
    other.length = 100000;
    other.pieces = 7;
    std::string otherHashes;
    std::string second = Build(other, &otherHashes);
    // This torrent is valid and comes with its own matching hash, so the one already held is the
    // only reason to refuse it.
    EXPECT_EQ(0, Give(map, second, InfoHashOf(otherHashes)));
    EXPECT_EQ(PIECE_HAS_TORRENT, map.LastError());
    EXPECT_EQ(3145728u, map.Torrent()->Length());

    // A size set beforehand is no obstacle when the torrent gives the same one.
    PieceMgr known;
    known.SetFileSize(3145728);
    EXPECT_EQ(1, Give(known, bytes, hash));
}

TEST_F(TorrentOnPieceMap, ALengthThatDisagreesIsRefusedWithoutLockingTheMap)
{
    // The info hash covers only the piece hashes: the same hashes with another length match it.
    Spec liar;
    // 3144728 bytes still need 192 pieces of 16384, so the torrent passes its own checks and only
    // the size known to the map contradicts it.
    liar.length = 3145728 - 1000;
    std::string lie = Build(liar);
    PieceMgr map;
    map.SetFileSize(3145728);
    EXPECT_EQ(0, Give(map, lie, hash));
    // The error code reads as locked, but the map itself must not be: the next checks show that it
    // can still be used.
    EXPECT_EQ(PIECE_LOCKED, map.LastError());
    EXPECT_FALSE(map.IsLocked());
    EXPECT_FALSE(map.HasTorrent());
    map.InitCid(1, 1, 1);
    uint64_t b, e;
    // The range handed out ends at 3145728, so the map kept its own size and not the one from the
    // refused torrent.
    EXPECT_EQ(1, map.AllocRange(1, &b, &e));
    EXPECT_EQ(3145728u, e);
    // The right torrent is still taken afterwards.
    EXPECT_EQ(1, Give(map, bytes, hash));
}

}  // namespace
