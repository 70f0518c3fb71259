/*
 * Checks the packet functions both ways: datagrams that the builders produce are compared with hex
 * written out by hand, and hand-written or altered datagrams are given to the parser. Hex turns
 * the spaced text into bytes and ToHex turns bytes back into text, so a mismatch is reported as
 * readable digits. The tests share no changing state and can run in any order. Builders leave the
 * checksum at 0, which the parser accepts unchecked, so only the tests that call Stamp exercise
 * the checksum.
 */
#include "p2sp/net/UtpPacket.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Collects the hex digits first and pairs them afterwards, so spaces may fall anywhere, even
// inside a byte. A last digit without a partner is dropped, and empty text gives an empty vector.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    // The cast matters because isxdigit is undefined for negative values other than EOF, and plain
    // char may be signed.
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high nibble first, in upper case and without spaces: 0xAD becomes "AD". Literals
// compared directly with its result must have the same form.
std::string ToHex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

const uint8_t kHash[20] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                           0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
// Twenty differing characters, unlike the uniform hash above, so a swap of the two fields or a
// shifted copy shows up in the comparison.
const uint8_t kPeerId[20] = {'K', 'y', 'v', 'P', '0', '0', '6', '3', 'A', 'B',
                             'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5'};

TEST(UtpPacket, ChecksumStartsFromFFFFFFFEAndIsNotInverted)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    // Three bytes pin both the start value and the missing final inversion; a length of 0 then
    // returns the start value itself.
    EXPECT_EQ(0xCB19D40Au, UtpCrc32(abc, 3));
    EXPECT_EQ(0xFFFFFFFEu, UtpCrc32(abc, 0));
}

// Every datagram the engine builds, byte by byte (timestamps and checksum still 0).
TEST(UtpPacket, BuiltDatagramsHaveTheirLayouts)
{
    struct Row
    {
        const char* name;
        Bytes built;
        const char* hex;
    };
    const uint8_t payload[] = {0xDE, 0xAD, 0xBE};
    // Expected in the datagram in this same order, 05000080, whereas the integer fields are
    // written high byte first: the window 76500 is 0x00012AD4.
    const uint8_t sack[] = {0x05, 0x00, 0x00, 0x80};
    utp::Header data;
    data.type = utp::kData;
    data.connectionId = 0x1235;
    data.window = 0x00380000;
    data.seq = 7;
    data.ack = 0xFFFF;
    utp::Header fin = data;
    fin.type = utp::kFin;
    const Row rows[] = {
        {"syn", utp::BuildSyn(0x1234, 0x00380000, 1, 0, kHash, kPeerId),
         "00000000 00000000 41 03 1234 00000000 00000000 00380000 0001 0000 0000"
         "00 28 1111111111111111111111111111111111111111 4B79765030303633414243444546303132333435"},
        {"data", utp::Build(data, payload, 3),
         "00000000 00000000 01 00 1235 00000000 00000000 00380000 0007 FFFF 0003 DEADBE"},
        {"fin", utp::Build(fin, nullptr, 0), "00000000 00000000 11 00 1235 00000000 00000000 00380000 0007 FFFF 0000"},
        {"ack", utp::BuildAck(0x1235, 76500, 9, 8, nullptr, 0, false),
         "00000000 00000000 21 00 1235 00000000 00000000 00012AD4 0009 0008 0000"},
        {"sack", utp::BuildAck(0x1235, 76500, 9, 8, sack, 4, false),
         "00000000 00000000 21 01 1235 00000000 00000000 00012AD4 0009 0008 0000 00 04 05000080"},
        {"syn answer", utp::BuildAck(0x1234, 76500, 1, 0x4000, nullptr, 0, true),
         "00000000 00000000 21 02 1234 00000000 00000000 00012AD4 0001 4000 0000 00 08 0000000000000000"},
        {"reset", utp::BuildReset(0xBEEF, 0x5A5A, 0x0102),
         "00000000 00000000 31 00 BEEF 00000000 00000000 00000000 5A5A 0102 0000"},
    };
    // The expected text goes through Hex and back to lose its spaces before the two strings are
    // compared.
    for (const Row& row : rows)
        EXPECT_EQ(ToHex(Hex(row.hex)), ToHex(row.built)) << row.name;
    // These two checks pick rows by position, so a row inserted before "syn answer" must move the
    // index 5. The sizes follow from the layouts: 30 + 2 + 40 = 72 bytes for the SYN and 30 + 2 +
    // 8 = 40 for its answer.
    EXPECT_EQ(utp::kSynBytes, rows[0].built.size());
    EXPECT_EQ(utp::kSynAnswerBytes, rows[5].built.size());
}

TEST(UtpPacket, StampWritesTimestampsAndTheChecksumOverBytes8On)
{
    Bytes d = utp::BuildAck(0x1235, 76500, 9, 8, nullptr, 0, false);
    utp::Stamp(d.data(), d.size(), 0x01020304, 0x0A0B0C0D);
    EXPECT_EQ("01020304", ToHex(Bytes(d.begin() + 12, d.begin() + 16)));
    EXPECT_EQ("0A0B0C0D", ToHex(Bytes(d.begin() + 16, d.begin() + 20)));
    // The sum starts at byte 8, so it covers the timestamps and they must be in place before it is
    // computed. Its own field, bytes 4 to 7, lies outside the range.
    uint32_t crc = UtpCrc32(d.data() + 8, d.size() - 8);
    EXPECT_EQ(ToHex(Bytes{uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)}),
              ToHex(Bytes(d.begin() + 4, d.begin() + 8)));

    utp::Parsed parsed;
    ASSERT_EQ(utp::ParseResult::kOk, utp::Parse(d.data(), d.size(), &parsed));
    EXPECT_TRUE(parsed.checksumChecked);
    // Each flip leaves a header that is otherwise acceptable, so only the checksum can reject it.
    // At byte 8, 0x21 becomes 0x31, still version 1; bytes 20 and 27 belong to the window and the
    // acknowledged number.
    for (size_t at : {size_t(8), size_t(20), size_t(27)}) {
        Bytes bad = d;
        bad[at] ^= 0x10;
        EXPECT_EQ(utp::ParseResult::kBadChecksum, utp::Parse(bad.data(), bad.size(), &parsed)) << at;
    }
    // Checksum 0: not checked.
    Bytes unchecked = d;
    std::memset(&unchecked[4], 0, 4);
    unchecked[20] ^= 0x10;
    EXPECT_EQ(utp::ParseResult::kOk, utp::Parse(unchecked.data(), unchecked.size(), &parsed));
    EXPECT_FALSE(parsed.checksumChecked);
}

// Head (30 bytes, no checksum) with byte 8, byte 9 and the payload length given.
std::string Head(const char* typeVersion, const char* firstExt, const char* payloadLength)
{
    // The zero checksum lets the rows below alter any field without sealing the datagram again.
    return std::string("00000000 00000000 ") + typeVersion + " " + firstExt +
           " 1234 00000000 00000000 00010000 0005 0004 " + payloadLength;
}

TEST(UtpPacket, ParseChecksEveryBound)
{
    struct Row
    {
        const char* name;
        std::string hex;
        utp::ParseResult result;
        size_t payloadAt;  // offset of the payload when Ok
        size_t payloadLength;
        size_t sackLength;
    };
    using R = utp::ParseResult;
    // Byte 9 names the first extension; each extension then starts with the type of the next one
    // (0 ends the chain) and its own body length. In "chain of two", 3 bytes and then 6 follow the
    // head, so the payload starts at 30 + 3 + 6 = 39. In "sack + payload past the end", 36 + 4
    // exceeds the 38 bytes present, although 30 + 4 would fit.
    const Row rows[] = {
        {"29 bytes", Head("01", "00", "00").substr(0, 56), R::kTooShort, 0, 0, 0},
        {"marker", "00000001" + Head("01", "00", "0000").substr(8), R::kNotUtp, 0, 0, 0},
        {"version 2", Head("22", "00", "0000"), R::kBadVersion, 0, 0, 0},
        {"version 0", Head("00", "00", "0000"), R::kBadVersion, 0, 0, 0},
        {"plain data", Head("01", "00", "0002") + "AABB", R::kOk, 30, 2, 0},
        {"trailing bytes", Head("01", "00", "0001") + "AABB", R::kOk, 30, 1, 0},
        {"payload past the end", Head("01", "00", "0003") + "AABB", R::kBadPayload, 0, 0, 0},
        // Extensions plus payload must fit, not only 30 + payload.
        {"sack + payload past the end", Head("01", "01", "0004") + "0004 01020304" + "AABB", R::kBadPayload, 0, 0,
         4},
        {"sack then payload", Head("21", "01", "0001") + "0004 01020304" + "AA", R::kOk, 36, 1, 4},
        {"sack of 8", Head("21", "01", "0000") + "0008 0102030405060708", R::kOk, 40, 0, 8},
        {"sack of 0 ignored", Head("21", "01", "0000") + "0000", R::kOk, 32, 0, 0},
        {"sack of 5 ignored", Head("21", "01", "0000") + "0005 0102030405", R::kOk, 37, 0, 0},
        {"unknown extension skipped", Head("01", "09", "0001") + "0003 AABBCC" + "EE", R::kOk, 35, 1, 0},
        {"chain of two", Head("21", "09", "0000") + "0101 00" + "0004 0F000000", R::kOk, 39, 0, 4},
        {"extension head past the end", Head("21", "01", "0000") + "00", R::kBadExtension, 0, 0, 0},
        {"extension body past the end", Head("21", "09", "0000") + "0004 0102", R::kBadExtension, 0, 0, 0},
        {"chain past the end", Head("21", "09", "0000") + "0100", R::kBadExtension, 0, 0, 0},
        {"syn answer of 7", Head("21", "02", "0000") + "0007 00000000000000", R::kBadExtension, 0, 0, 0},
        {"syn answer of 8", Head("21", "02", "0000") + "0008 0000000000000000", R::kOk, 40, 0, 0},
        {"peer extension of 39", Head("41", "03", "0000") + "0027" + std::string(78, '1'), R::kBadExtension, 0, 0, 0},
    };
    for (const Row& row : rows) {
        Bytes d = Hex(row.hex);
        utp::Parsed parsed;
        EXPECT_EQ(row.result, utp::Parse(d.data(), d.size(), &parsed)) << row.name;
        // The offsets and lengths of a rejected row are not compared, so their values there have
        // no effect.
        if (row.result != R::kOk)
            continue;
        // The payload pointer refers into the datagram's own buffer, so the buffer must outlive
        // the parsed result. With no payload it still points just behind the last extension.
        EXPECT_EQ(d.data() + row.payloadAt, parsed.payload) << row.name;
        EXPECT_EQ(row.payloadLength, parsed.payloadLength) << row.name;
        EXPECT_EQ(row.sackLength, parsed.sackLength) << row.name;
        EXPECT_EQ(row.sackLength != 0, parsed.sack != nullptr) << row.name;
    }
}

TEST(UtpPacket, SynCarriesHashAndPeerId)
{
    Bytes syn = utp::BuildSyn(0x1234, 1000, 1, 0, kHash, kPeerId);
    utp::Stamp(syn.data(), syn.size(), 1, 2);
    utp::Parsed parsed;
    ASSERT_EQ(utp::ParseResult::kOk, utp::Parse(syn.data(), syn.size(), &parsed));
    EXPECT_EQ(utp::kSyn, parsed.header.type);
    EXPECT_EQ(0x1234, parsed.header.connectionId);
    ASSERT_TRUE(parsed.hasPeer);
    EXPECT_EQ(0, std::memcmp(parsed.hash, kHash, 20));
    EXPECT_EQ(0, std::memcmp(parsed.peerId, kPeerId, 20));
    EXPECT_EQ(0u, parsed.payloadLength);

    Bytes answer = utp::BuildAck(0x1234, 1000, 1, 1, nullptr, 0, true);
    // The same Parsed object is reused on purpose: hasPeer is still true from the SYN, so the last
    // check proves that Parse clears it.
    ASSERT_EQ(utp::ParseResult::kOk, utp::Parse(answer.data(), answer.size(), &parsed));
    EXPECT_TRUE(parsed.synAnswer);
    EXPECT_FALSE(parsed.hasPeer);
}

TEST(UtpPacket, SequenceOrderWraps)
{
    EXPECT_TRUE(utp::SeqBefore(1, 2));
    EXPECT_FALSE(utp::SeqBefore(2, 1));
    EXPECT_TRUE(utp::SeqBefore(65535, 0));
    // Order follows the shorter way round the 16-bit circle: from 65000 to 100 is 636 steps
    // forward, while from 100 to 65000 is 64900, more than half, and so counts as backward.
    EXPECT_TRUE(utp::SeqBefore(65000, 100));
    EXPECT_FALSE(utp::SeqBefore(100, 65000));
    EXPECT_FALSE(utp::SeqBefore(5, 5));
}

} // namespace
