// NTLMSSP messages as bytes: the negotiate message, the challenge as the client reads it, the
// version 1 responses against the published vector, and the authenticate message's layout.
#include "p2sp/sources/NtlmMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The loop takes each byte as unsigned char, so 0xb2 gives the indexes 11 and 2. A plain char that
// is signed would make the shift negative and index before the digit table.
std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Works for ASCII input alone: each character becomes its own byte followed by a zero high byte,
// so "CORP" gives 8 bytes in little-endian order.
std::string Utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Reads two bytes, low byte first. The casts stop a byte such as 0x82 from being sign-extended
// into the upper bits. The caller must make sure that at + 1 lies inside the message.
uint32_t U16(const std::string& m, size_t at)
{
    return static_cast<uint8_t>(m[at]) | (static_cast<uint8_t>(m[at + 1]) << 8);
}

// A type 2 message of n bytes with the challenge 01 23 .. ef at offset 24.
std::string Type2(size_t n = 40, uint32_t type = 2)
{
    // The size must be at least 9, because the signature and the type byte are written whatever n
    // is.
    std::string m(n, '\0');
    // Eight bytes are copied from a seven-letter literal, so its terminating zero becomes the last
    // byte of the signature.
    memcpy(&m[0], "NTLMSSP", 8);
    m[8] = static_cast<char>(type);
    const char c[8] = {0x01, 0x23, 0x45, 0x67, static_cast<char>(0x89), static_cast<char>(0xab),
                       static_cast<char>(0xcd), static_cast<char>(0xef)};
    // The challenge ends at 24 + 8 = 32, so a 31-byte message is built without it and stays within
    // its buffer.
    if (n >= 32)
        memcpy(&m[24], c, 8);
    return m;
}

const uint8_t kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(NtlmMessages, NegotiateForProxy1AndCorpIs42BytesWithDomainAt38AndHostAt32)
{
    std::string m;
    ASSERT_TRUE(Ntlm::BuildNegotiate("proxy1", "CORP", &m));
    // The domain's descriptor comes before the host's, but the host's text is stored first: 32 + 6
    // = 38 is where the domain starts.
    EXPECT_EQ("4e544c4d53535000"  // signature
              "01000000"          // type 1
              "03b20000"          // flags
              "0400040026000000"  // domain: 4, 4, 38
              "0600060020000000"  // host: 6, 6, 32
              "70726f787931434f5250",
              Hex(m));
    EXPECT_EQ(42u, m.size());
    // The limit: 32 + texts at most 2048 and their Base64 below 2048 characters.
    EXPECT_TRUE(Ntlm::BuildNegotiate(std::string(1500, 'h'), "", &m));
    // With 1500 bytes of text the message has 1532 bytes and encodes to 2044 characters. Three
    // more bytes make 1535, which encode to exactly 2048 and are refused.
    EXPECT_FALSE(Ntlm::BuildNegotiate(std::string(1500, 'h'), std::string(3, 'd'), &m));
    EXPECT_TRUE(m.empty());
}

TEST(NtlmMessages, VersionOneResponsesMatchThePublishedVector)
{
    // Password "SecREt01", server challenge 0123456789abcdef.
    EXPECT_EQ("c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56",
              Hex(Ntlm::Response(Ntlm::LmHash("SecREt01"), kChallenge)));
    EXPECT_EQ("25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6",
              Hex(Ntlm::Response(Ntlm::NtHash(Utf16("SecREt01")), kChallenge)));
    // The hashes are 16 bytes and five zero bytes; the LM password is upper-cased, 14 bytes at most.
    std::string lm = Ntlm::LmHash("secret01");
    EXPECT_EQ(lm, Ntlm::LmHash("SECRET01"));
    EXPECT_EQ(21u, lm.size());
    EXPECT_EQ(std::string(5, '\0'), lm.substr(16));
    // Characters after the fourteenth have no effect on the LM hash, so the 17-letter password
    // hashes like its first 14 letters.
    EXPECT_EQ(Ntlm::LmHash("abcdefghijklmn"), Ntlm::LmHash("ABCDEFGHIJKLMNOPQ"));
    EXPECT_EQ("31d6cfe0d16ae931b73c59d7e0c089c0" + std::string(10, '0'), Hex(Ntlm::NtHash("")));
}

TEST(NtlmMessages, ChallengeIsReadOnlyFromAWellFormedType2)
{
    uint8_t c[8];
    ASSERT_TRUE(Ntlm::ParseChallenge("NTLM " + Ntlm::Base64Encode(Type2()), c));
    EXPECT_EQ(0, memcmp(c, kChallenge, 8));
    // Extra blanks around the token are tolerated, and 32 bytes is the smallest message that still
    // holds the whole challenge.
    EXPECT_TRUE(Ntlm::ParseChallenge("NTLM  " + Ntlm::Base64Encode(Type2(32)) + " ", c));
    struct Row
    {
        const char* what;
        std::string value;
    } rows[] = {
        {"too short", "NTLM"},
        {"no token", "NTLM "},
        {"length not a multiple of 4", "NTLM " + Ntlm::Base64Encode(Type2()).substr(1)},
        {"not Base64", "NTLM " + std::string(56, '*')},
        {"padding inside", "NTLM TlRM=1NT"},
        {"under 32 bytes", "NTLM " + Ntlm::Base64Encode(Type2(31))},
        {"over 2048 bytes", "NTLM " + Ntlm::Base64Encode(Type2(2049))},
        {"type 1", "NTLM " + Ntlm::Base64Encode(Type2(40, 1))},
        {"no signature", "NTLM " + Ntlm::Base64Encode(std::string(40, 'A'))},
    };
    for (const Row& row : rows) {
        // The buffer is filled with a non-zero pattern first, so the zero check below shows that a
        // refused header clears the output and leaves no earlier challenge behind.
        memset(c, 0x55, sizeof c);
        EXPECT_FALSE(Ntlm::ParseChallenge(row.value, c)) << row.what;
        EXPECT_EQ(0, c[0] | c[7]) << row.what;
    }
}

TEST(NtlmMessages, AuthenticateLengthFieldIsItsRealLengthAndLongTextsAreRefused)
{
    Ntlm::Type3Input in;
    in.domain = Utf16("CORP");
    in.user = Utf16("alice");
    in.host = Utf16("proxy1");
    in.lmResponse = std::string(24, 'L');
    in.ntResponse = std::string(24, 'N');
    std::string m;
    ASSERT_TRUE(Ntlm::BuildAuthenticate(in, &m));
    // The fixed part is 60 bytes, the UTF-16 texts take 30 and the two responses 48, 138 in all.
    // The offsets checked below follow from this: 60 + 8 = 68, + 10 = 78, + 12 = 90, + 24 = 114.
    size_t expected = 60 + 2 * (4 + 5 + 6) + 48;
    EXPECT_EQ(expected, m.size());
    EXPECT_EQ(expected, U16(m, 52));
    EXPECT_EQ(3u, static_cast<uint8_t>(m[8]));
    EXPECT_EQ(0x8201u, U16(m, 56));
    EXPECT_EQ(60u, U16(m, 32));            // domain
    EXPECT_EQ(68u, U16(m, 40));            // user
    EXPECT_EQ(78u, U16(m, 48));            // host
    EXPECT_EQ(90u, U16(m, 16));            // LM
    EXPECT_EQ(114u, U16(m, 24));           // NT
    EXPECT_EQ(10u, U16(m, 36));
    EXPECT_EQ(Utf16("alice"), m.substr(68, 10));
    EXPECT_EQ(std::string(24, 'L'), m.substr(90, 24));
    EXPECT_EQ(std::string(24, 'N'), m.substr(114, 24));

    // The Base64 text of the whole message must stay below 2048 characters: 1428 bytes give
    // 1904, 1536 give 2048.
    in.domain.clear();
    in.host.clear();
    // 108 is the 60-byte fixed part plus both 24-byte responses, so the user text alone brings the
    // message to the wanted size.
    in.user = std::string(1428 - 108, 'u');
    EXPECT_TRUE(Ntlm::BuildAuthenticate(in, &m));
    in.user = std::string(1536 - 108, 'u');
    EXPECT_FALSE(Ntlm::BuildAuthenticate(in, &m));
    in.user = "u";
    in.host = std::string(70000, 'h');  // would wrap a 16-bit field
    EXPECT_FALSE(Ntlm::BuildAuthenticate(in, &m));
    EXPECT_TRUE(m.empty());
}

TEST(NtlmMessages, Base64RoundTripsAndRefusesBadText)
{
    EXPECT_EQ("", Ntlm::Base64Encode(""));
    EXPECT_EQ("dTpw", Ntlm::Base64Encode("u:p"));
    EXPECT_EQ("Og==", Ntlm::Base64Encode(":"));
    EXPECT_EQ("dTo=", Ntlm::Base64Encode("u:"));
    std::string out;
    for (const char* t : {"dTpw", "Og==", "dTo=", "+/+/"}) {
        ASSERT_TRUE(Ntlm::Base64Decode(t, &out)) << t;
        EXPECT_EQ(t, Ntlm::Base64Encode(out));
    }
    // Empty text is refused here although encoding nothing gives empty text. The others have a
    // wrong length, padding in the wrong place or too much of it, or a blank inside.
    for (const char* t : {"", "dTp", "dT=w", "d===", "Og==Og==", "dT w"})
        EXPECT_FALSE(Ntlm::Base64Decode(t, &out)) << t;
}

} // namespace
