/*
 * Builds the two messages a client sends in an NTLM login, reads the server's challenge between
 * them and computes the answers to it. BuildNegotiate gives the first message; ParseChallenge
 * takes eight bytes from the reply; Response encrypts them under a hash from LmHash or NtHash, and
 * BuildAuthenticate packs both responses with the names into the last message. The builders return
 * raw bytes, which still need Base64Encode, though their size checks already count the encoded
 * length. The functions share no changing state.
 */
#include "p2sp/sources/NtlmMessages.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/md4.h>
#include <openssl/crypto.h>

#include <cstring>

namespace Ntlm {

namespace {

const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the low 16 bits, low byte first, into bytes that must already exist; the builders
// therefore start from a header filled with zeros.
void Put16(std::string& m, size_t at, size_t value)
{
    m[at] = static_cast<char>(value & 0xFF);
    m[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string& m, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        m[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A length, the same length again and an offset: the security buffer of an NTLM message.
void PutBuffer(std::string& m, size_t at, size_t length, size_t offset)
{
    Put16(m, at, length);
    Put16(m, at + 2, length);
    Put16(m, at + 4, offset);
    Put16(m, at + 6, 0);
}

// Seven key bytes spread over eight, seven bits each, with odd parity.
void MakeDesKey(const uint8_t in[7], DES_cblock* key)
{
    uint8_t* k = *key;
    k[0] = in[0];
    k[1] = static_cast<uint8_t>((in[0] << 7) | (in[1] >> 1));
    k[2] = static_cast<uint8_t>((in[1] << 6) | (in[2] >> 2));
    k[3] = static_cast<uint8_t>((in[2] << 5) | (in[3] >> 3));
    k[4] = static_cast<uint8_t>((in[3] << 4) | (in[4] >> 4));
    k[5] = static_cast<uint8_t>((in[4] << 3) | (in[5] >> 5));
    k[6] = static_cast<uint8_t>((in[5] << 2) | (in[6] >> 6));
    k[7] = static_cast<uint8_t>(in[6] << 1);
    // The lowest bit of each byte is overwritten here, and the bit it held is repeated at the top
    // of the next byte. Input FF 00 gives FF and 80 at first; parity turns FF into FE and leaves
    // 80.
    DES_set_odd_parity(key);
}

void DesBlock(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8])
{
    DES_cblock key;
    DES_key_schedule schedule;
    MakeDesKey(key7, &key);
    // The unchecked call takes any key, without the test for weak ones, as bytes of a hash can
    // form any value.
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock plain;
    memcpy(plain, in, 8);
    DES_cblock cipher;
    DES_ecb_encrypt(&plain, &cipher, &schedule, DES_ENCRYPT);
    memcpy(out, cipher, 8);
    // A plain memset before the return could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(&key, sizeof key);
    OPENSSL_cleanse(&schedule, sizeof schedule);
}

int AlphabetIndex(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

size_t Base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string Base64Encode(const std::string& bytes)
{
    std::string out;
    out.reserve(Base64Length(bytes.size()));
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left gives two letters and "==", two give three letters and "=". The single byte 4D
    // becomes "TQ==".
    if (rest) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict: empty text, a length not divisible by 4 and blanks inside are refused. After a false
// result bytes may hold the groups decoded so far.
bool Base64Decode(const std::string& text, std::string* bytes)
{
    bytes->clear();
    if (text.empty() || text.size() % 4 != 0)
        return false;
    bytes->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding counts only in the last two places of the last group; elsewhere '=' fails in
            // AlphabetIndex. "TQ==" gives 19, 16, 0, 0, so n is 4D0000 and one byte is written.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad)  // a character after padding
                return false;
            v[j] = AlphabetIndex(c);
            if (v[j] < 0)
                return false;
        }
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        bytes->push_back(static_cast<char>((n >> 16) & 0xFF));
        if (pad < 2)
            bytes->push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1)
            bytes->push_back(static_cast<char>(n & 0xFF));
    }
    return true;
}

// The host follows the 32-byte header and the domain follows the host, though the domain's buffer
// comes first. Host "PC" and domain "WORK" get offsets 32 and 34. On failure the message is empty.
bool BuildNegotiate(const std::string& host, const std::string& domain, std::string* message)
{
    message->clear();
    size_t total = 32 + host.size() + domain.size();
    if (total > kTokenLimit || Base64Length(total) >= kTokenLimit)
        return false;
    std::string m(32, '\0');
    memcpy(&m[0], kSignature, 8);
    Put32(m, 8, 1);
    Put32(m, 12, kType1Flags);
    PutBuffer(m, 16, domain.size(), 32 + host.size());
    PutBuffer(m, 24, host.size(), 32);
    m += host;
    m += domain;
    message->swap(m);
    return true;
}

bool ParseChallenge(const std::string& value, uint8_t challenge[8])
{
    memset(challenge, 0, 8);
    if (value.size() < 6)
        return false;
    // Passes over the scheme word and its blank, five characters, without comparing them; the
    // caller has to choose the right field.
    size_t begin = 5, end = value.size();
    while (begin < end && IsBlank(value[begin]))
        ++begin;
    while (end > begin && IsBlank(value[end - 1]))
        --end;
    std::string decoded;
    if (!Base64Decode(value.substr(begin, end - begin), &decoded))
        return false;
    if (decoded.size() < 32 || decoded.size() > kTokenLimit)
        return false;
    if (memcmp(decoded.data(), kSignature, 8) != 0)
        return false;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(decoded.data());
    // The top byte is cast first because shifting it by 24 as an int could reach the sign bit.
    uint32_t type = d[8] | (d[9] << 8) | (d[10] << 16) | (static_cast<uint32_t>(d[11]) << 24);
    if (type != 2)
        return false;
    memcpy(challenge, d + 24, 8);
    return true;
}

// Uses the first 14 bytes and raises only ASCII letters to upper case; a shorter password is
// filled up with zeros.
std::string LmHash(const std::string& ansiPassword)
{
    uint8_t key[14] = {};
    for (size_t i = 0; i < ansiPassword.size() && i < 14; ++i) {
        uint8_t c = static_cast<uint8_t>(ansiPassword[i]);
        key[i] = c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
    }
    static const uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    // The two blocks fill 16 bytes and the last five stay 0, which gives Response the 21 bytes it
    // splits into three keys.
    uint8_t hash[21] = {};
    DesBlock(key, kMagic, hash);
    DesBlock(key + 7, kMagic, hash + 8);
    std::string out(reinterpret_cast<const char*>(hash), sizeof hash);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(hash, sizeof hash);
    return out;
}

// Expects UTF-16LE bytes without a terminator, since every byte of the string is hashed. MD4 fills
// 16 of the 21 bytes.
std::string NtHash(const std::string& utf16lePassword)
{
    uint8_t hash[21] = {};
    MD4(reinterpret_cast<const unsigned char*>(utf16lePassword.data()), utf16lePassword.size(), hash);
    std::string out(reinterpret_cast<const char*>(hash), sizeof hash);
    OPENSSL_cleanse(hash, sizeof hash);
    return out;
}

// Encrypts the same challenge under key bytes 0-6, 7-13 and 14-20. The result is 24 bytes long,
// the size BuildAuthenticate demands.
std::string Response(const std::string& hash21, const uint8_t challenge[8])
{
    uint8_t key[21] = {};
    memcpy(key, hash21.data(), hash21.size() < 21 ? hash21.size() : 21);
    uint8_t out[24];
    for (int i = 0; i < 3; ++i)
        DesBlock(key + 7 * i, challenge, out + 8 * i);
    OPENSSL_cleanse(key, sizeof key);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool BuildAuthenticate(const Type3Input& in, std::string* message)
{
    message->clear();
    if (in.lmResponse.size() != 24 || in.ntResponse.size() != 24)
        return false;
    size_t d = in.domain.size(), u = in.user.size(), h = in.host.size();
    // Each text alone is checked first, so that the sum below cannot wrap.
    if (d >= kTokenLimit || u >= kTokenLimit || h >= kTokenLimit)
        return false;
    size_t total = 60 + d + u + h + 48;
    if (Base64Length(total) >= kTokenLimit)
        return false;
    // The offsets must match the order of the appends below. Lengths 1, 3 and 2 for domain, user
    // and host give 60, 61, 64, 66 and 90.
    size_t domainAt = 60, userAt = domainAt + d, hostAt = userAt + u, lmAt = hostAt + h, ntAt = lmAt + 24;
    std::string m(60, '\0');
    memcpy(&m[0], kSignature, 8);
    Put32(m, 8, 3);
    PutBuffer(m, 12, 24, lmAt);
    PutBuffer(m, 20, 24, ntAt);
    PutBuffer(m, 28, d, domainAt);
    PutBuffer(m, 36, u, userAt);
    PutBuffer(m, 44, h, hostAt);
    // The end of the NT response is the length of the whole message, 114 in that example.
    Put16(m, 52, ntAt + 24);
    Put16(m, 54, 0);
    Put16(m, 56, kType3Flags);
    Put16(m, 58, 0);
    m.reserve(total);
    m += in.domain;
    m += in.user;
    m += in.host;
    m += in.lmResponse;
    m += in.ntResponse;
    message->swap(m);
    return true;
}

} // namespace Ntlm
