/*
 * Checks MD5 digests against fixed answers, through the one-shot calls and through Update and
 * FinalHex with the input cut at different places. Separate tests cover the hex output and the
 * four step functions, which are called directly with hand-made words, so a wrong round function
 * shows up apart from the block and padding logic.
 */
#include "base/Md5Hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(Md5Hasher, Rfc1321Suite)
{
    // The 62-character message leaves no room for the nine bytes of padding in its block (62 + 9 =
    // 71), and the 80-character one spans two blocks by itself.
    struct Case { std::string message; const char* digest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.digest, Md5Hasher::HexOf(c.message.data(), c.message.size())) << c.message;
        // For the empty message the loop never runs, so FinalHex must also work on an object that
        // got no input.
        Md5Hasher pieces;
        for (char ch : c.message)
            pieces.Update(&ch, 1);
        EXPECT_EQ(c.digest, pieces.FinalHex()) << c.message;
    }
}

TEST(Md5Hasher, LengthsAroundTheBlockBoundary)
{
    struct Case { size_t length; const char* digest; } cases[] = {
        {55, "8c3eb046bcdb1f0ffe75fdbaf890cf13"}, {56, "d5e0fa3122448ddd3d843a9c5ed9e839"},
        {63, "1dd0d6ddeb881b118518c2881555f34b"}, {64, "7b412e00d38c31b0845a4f502d39d5e3"},
        {65, "ba03b626aceb7b09c86c2d544afe1dce"}, {119, "dac58560b386c3d5b29ebbdec5197e10"},
        {120, "6818845a0494b5fade3155f6a8e47b15"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.length);
        for (size_t i = 0; i < c.length; ++i)
            bytes[i] = uint8_t(i * 7 + 1);
        EXPECT_EQ(c.digest, Md5Hasher::HexOf(bytes.data(), bytes.size())) << c.length;
        uint8_t digest[16];
        Md5Hasher::DigestOf(bytes.data(), bytes.size(), digest);
        char first[3];
        snprintf(first, sizeof first, "%02x", digest[0]);
        // Ties the raw form to the text form: the first byte from DigestOf must print as the first
        // two digits.
        EXPECT_EQ(std::string(c.digest, 2), first);
    }
}

TEST(Md5Hasher, HexDigitsOfSmallBytes)
{
    // MD5("a") = 0cc175b9c0f1b6a831c399e269772661: its first byte 0x0C is written "0c".
    std::string text = Md5Hasher::HexOf("a", 1);
    EXPECT_EQ("0c", text.substr(0, 2));
    // MD5 of 0x00 x 1 is 93b885adfe0da089cdf634904fd59f71; every digest is 32 lower-case digits.
    uint8_t zero = 0;
    text = Md5Hasher::HexOf(&zero, 1);
    EXPECT_EQ("93b885adfe0da089cdf634904fd59f71", text);
    for (char ch : text)
        EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
}

TEST(Md5Hasher, SingleSteps)
{
    uint32_t a = 0;
    Md5Hasher::StepFF(a, 0, 0, 0, 0, 7, 0);
    EXPECT_EQ(0u, a);
    Md5Hasher::StepFF(a, 0, 0, 0, 0, 7, 1);
    EXPECT_EQ(128u, a);
    // f of each step with b = 0xF0F0F0F0, c = 0xCCCCCCCC, d = 0xAAAAAAAA, shift 0, a = x = t = 0.
    const uint32_t b = 0xF0F0F0F0, c = 0xCCCCCCCC, d = 0xAAAAAAAA;
    // The three patterns put all eight combinations of a b, c and d bit into each byte, so each
    // result is a full truth table: per byte CA for FF, E4 for GG, 96 for HH and 39 for II. As
    // these differ, a mixed-up function fails. The step then adds b, hence the leading term in
    // what is expected.
    a = 0;
    Md5Hasher::StepFF(a, b, c, d, 0, 32, 0);
    EXPECT_EQ(b + ((b & c) | (~b & d)), a);
    a = 0;
    Md5Hasher::StepGG(a, b, c, d, 0, 32, 0);
    EXPECT_EQ(b + ((b & d) | (c & ~d)), a);
    a = 0;
    Md5Hasher::StepHH(a, b, c, d, 0, 32, 0);
    EXPECT_EQ(b + (b ^ c ^ d), a);
    a = 0;
    Md5Hasher::StepII(a, b, c, d, 0, 32, 0);
    EXPECT_EQ(b + (c ^ (b | ~d)), a);
    // Rotation: 1 rotated left by 31 is 0x80000000.
    a = 1;
    // With b, c and d zero the function value and the final addition are zero too, leaving just
    // the rotation of a.
    Md5Hasher::StepHH(a, 0, 0, 0, 0, 31, 0);
    EXPECT_EQ(0x80000000u, a);
}

TEST(Md5Blocks, AMillionAsInAnyPiecesGiveTheStandardDigest)
{
    const std::string million(1000000, 'a');
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", Md5Hasher::HexOf(million.data(), million.size()));
    for (size_t step : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4097), size_t(333333)}) {
        Md5Hasher md5;
        // The last piece is cut to what remains: with step 65 that is 40 bytes after 15384 full
        // ones.
        for (size_t at = 0; at < million.size(); at += step)
            md5.Update(million.data() + at, std::min(step, million.size() - at));
        EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", md5.FinalHex()) << step;
    }
}
