// NTLMSSP messages of the proxy handshake, as bytes: the negotiate message (type 1), the
// server's challenge message (type 2) as far as the client reads it, and the authenticate
// message (type 3) with NTLM version 1 responses (LM and NT, DES and MD4 from libcrypto).
// Pure: texts come in as the bytes that go on the wire (ANSI bytes for type 1, UTF-16LE for
// type 3), so that the caller's code-page conversion stays outside.
#pragma once

#include <cstdint>
#include <string>

namespace Ntlm {

// Every encoded message (its Base64 text) stays below this many characters, and a decoded
// challenge is at most this many bytes.
constexpr size_t kTokenLimit = 2048;
constexpr uint32_t kType1Flags = 0x0000B203;
constexpr uint16_t kType3Flags = 0x8201;

// Type 1 for a workstation (host) and domain, as ANSI bytes; false when it does not fit.
bool BuildNegotiate(const std::string& host, const std::string& domain, std::string* message);

// The 8-byte server challenge of a "Proxy-Authenticate" value ("NTLM " and the Base64 type 2).
// False for a value shorter than 6 characters, text that is not Base64, a message under 32
// bytes or over the limit, and one that is not an NTLMSSP type 2.
bool ParseChallenge(const std::string& value, uint8_t challenge[8]);

// NTLM version 1 hashes (21 bytes: 16 and five zero bytes) and the 24-byte response.
// LM: the password's ANSI bytes, ASCII letters upper-cased, cut or padded to 14 bytes.
std::string LmHash(const std::string& ansiPassword);
// NT: MD4 of the password as UTF-16LE.
std::string NtHash(const std::string& utf16lePassword);
std::string Response(const std::string& hash21, const uint8_t challenge[8]);

struct Type3Input
{
    std::string domain;  // UTF-16LE
    std::string user;    // UTF-16LE
    std::string host;    // UTF-16LE
    std::string lmResponse;  // 24 bytes
    std::string ntResponse;  // 24 bytes
};

// Type 3 laid out domain, user, host, LM response, NT response from offset 60; false when its
// Base64 text would not stay below the token limit.
bool BuildAuthenticate(const Type3Input& in, std::string* message);

// Base64 with "=" padding (RFC 4648 alphabet).
std::string Base64Encode(const std::string& bytes);
size_t Base64Length(size_t bytes);
// False for a length that is not a positive multiple of 4, a character outside the alphabet,
// or padding anywhere but at the end of the last group.
bool Base64Decode(const std::string& text, std::string* bytes);

} // namespace Ntlm
