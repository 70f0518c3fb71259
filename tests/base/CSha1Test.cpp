/*
 * Checks SHA-1 digests against fixed answers, with the message given whole and in pieces, and pins
 * the result codes. Input goes in through Update and the digest comes out through Final, or
 * through the static Hash in one call. The helpers turn raw digests into text, so a mismatch
 * prints readably. The result-code test keeps one object throughout, so its steps depend on their
 * order.
 */
#include "base/CSha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const uint8_t* bytes, size_t n)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

// Feeds the message repeat times into one context, so the digest is that of the copies joined
// together, without a buffer of that size.
std::string Sha1Hex(const std::string& message, size_t repeat = 1)
{
    CSha1 sha;
    for (size_t i = 0; i < repeat; ++i)
        EXPECT_EQ(SHA1_SUCCESS, sha.Update(message.data(), message.size()));
    uint8_t digest[20];
    EXPECT_EQ(SHA1_SUCCESS, sha.Final(digest));
    return Hex(digest, 20);
}

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    // 7 is odd, so the first 256 values all differ and a lost or misplaced byte changes the
    // message.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

} // namespace

TEST(CSha1, PublishedVectors)
{
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Sha1Hex("abc"));
    EXPECT_EQ("84983E441C3BD26EBAAE4AA1F95129E5E54670F1",
              Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
    // A thousand pieces of 1000 bytes make the million; 1000 is 15 blocks and 40 bytes, so partial
    // blocks carry over between calls.
    EXPECT_EQ("34AA973CD4C4DAA4F61EEB2BDBAD27316534016F", Sha1Hex(std::string(1000, 'a'), 1000));
    EXPECT_EQ("DEA356A2CDDD90C7A7ECEDC5EBB563934F460452",
              Sha1Hex("0123456701234567012345670123456701234567012345670123456701234567", 10));
    EXPECT_EQ("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", Sha1Hex(""));
}

TEST(CSha1, LengthsAroundTheBlockBoundary)
{
    // Padding takes a marker byte and an eight-byte length: 55 + 9 = 64 fits one block, 56 spills
    // into a second, 119 + 9 = 128 fills two and 120 needs a third.
    struct Case { size_t length; const char* digest; } cases[] = {
        {55, "04BB34AEF4880B625E6B1564A014ABD25FC02BFE"}, {56, "83B9FCB6D3E3B20F376AB989A1B6353BCC6C0F44"},
        {63, "AB15090E8DBE512F3733350F9623AB11F9B5165B"}, {64, "54305EE7E4C7BC5A96AFC6D1994FC52D9BCB665F"},
        {65, "5985422A25357371EBD2A7F6ECD7EEBED43DB42C"}, {119, "6839D6C27F22ED884AC43AE6BD3BFCEE9E04B938"},
        {120, "8C40517A14AB8B78FD4B8958F4E31254A34C3FB0"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = Pattern(c.length);
        uint8_t digest[20];
        ASSERT_EQ(SHA1_SUCCESS, CSha1::Hash(bytes.data(), bytes.size(), digest));
        EXPECT_EQ(c.digest, Hex(digest, 20)) << c.length;
        // Fed in uneven pieces it gives the same digest.
        CSha1 sha;
        for (size_t at = 0; at < bytes.size(); at += 13)
            sha.Update(bytes.data() + at, std::min<size_t>(13, bytes.size() - at));
        uint8_t pieces[20];
        ASSERT_EQ(SHA1_SUCCESS, sha.Final(pieces));
        EXPECT_EQ(c.digest, Hex(pieces, 20)) << c.length;
    }
}

TEST(CSha1, ResultCodes)
{
    CSha1 sha;
    // Null is accepted with length zero only. The refused calls leave the context usable: the same
    // object goes on to hash "abc".
    EXPECT_EQ(SHA1_SUCCESS, sha.Update(nullptr, 0));
    EXPECT_EQ(SHA1_NULL, sha.Update(nullptr, 1));
    EXPECT_EQ(SHA1_NULL, Sha1Reset(nullptr));
    EXPECT_EQ(SHA1_NULL, sha.Final(nullptr));

    sha.Update("abc", 3);
    uint8_t first[20], again[20];
    ASSERT_EQ(SHA1_SUCCESS, sha.Final(first));
    ASSERT_EQ(SHA1_SUCCESS, sha.Final(again));
    EXPECT_EQ(Hex(first, 20), Hex(again, 20));

    // Input after the digest corrupts the context; later results write nothing.
    EXPECT_EQ(SHA1_STATE_ERROR, sha.Update("x", 1));
    uint8_t untouched[20] = {};
    EXPECT_EQ(SHA1_STATE_ERROR, sha.Final(untouched));
    EXPECT_EQ(std::string(40, '0'), Hex(untouched, 20));
    EXPECT_TRUE(sha.FinalBinary().empty());

    // Reset clears the error state, so the object must reproduce the digest saved before the
    // failure.
    EXPECT_EQ(SHA1_SUCCESS, sha.Reset());
    sha.Update("abc", 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 20), sha.FinalBinary());
}

TEST(CSha1Blocks, AMillionAsInAnyPiecesGiveTheStandardDigest)
{
    // FIPS 180 test vector; fed whole, and in pieces that straddle blocks in every way.
    const std::string million(1000000, 'a');
    const char* expected = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
    auto hex = [](const uint8_t* d) {
        std::string out;
        char pair[3];
        for (int i = 0; i < 20; ++i) {
            snprintf(pair, sizeof pair, "%02x", d[i]);
            out += pair;
        }
        return out;
    };
    uint8_t digest[20];
    ASSERT_EQ(SHA1_SUCCESS, CSha1::Hash(million.data(), million.size(), digest));
    EXPECT_EQ(expected, hex(digest));
    // 4097 is 64 blocks and one byte; 333333 fits three times and leaves a last piece of one byte.
    for (size_t step : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4097), size_t(333333)}) {
        CSha1 sha;
        for (size_t at = 0; at < million.size(); at += step)
            ASSERT_EQ(SHA1_SUCCESS, sha.Update(million.data() + at, std::min(step, million.size() - at)));
        ASSERT_EQ(SHA1_SUCCESS, sha.Final(digest));
        EXPECT_EQ(expected, hex(digest)) << step;
    }
}
