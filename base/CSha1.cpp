#include "base/CSha1.h"

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void ProcessBlock(Sha1Context* c)
{
    static const uint32_t K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t W[80];
    for (int t = 0; t < 16; ++t)
        W[t] = (uint32_t(c->block[t * 4]) << 24) | (uint32_t(c->block[t * 4 + 1]) << 16) |
               (uint32_t(c->block[t * 4 + 2]) << 8) | uint32_t(c->block[t * 4 + 3]);
    for (int t = 16; t < 80; ++t)
        W[t] = Rotl(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);
    uint32_t A = c->hash[0], B = c->hash[1], C = c->hash[2], D = c->hash[3], E = c->hash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20)
            f = (B & C) | (~B & D);
        else if (t < 40)
            f = B ^ C ^ D;
        else if (t < 60)
            f = (B & C) | (B & D) | (C & D);
        else
            f = B ^ C ^ D;
        uint32_t temp = Rotl(A, 5) + f + E + W[t] + K[t / 20];
        E = D;
        D = C;
        C = Rotl(B, 30);
        B = A;
        A = temp;
    }
    c->hash[0] += A;
    c->hash[1] += B;
    c->hash[2] += C;
    c->hash[3] += D;
    c->hash[4] += E;
    c->blockIndex = 0;
}

void PadMessage(Sha1Context* c)
{
    if (c->blockIndex > 55) {
        c->block[c->blockIndex++] = 0x80;
        while (c->blockIndex < 64)
            c->block[c->blockIndex++] = 0;
        ProcessBlock(c);
        while (c->blockIndex < 56)
            c->block[c->blockIndex++] = 0;
    } else {
        c->block[c->blockIndex++] = 0x80;
        while (c->blockIndex < 56)
            c->block[c->blockIndex++] = 0;
    }
    for (int i = 0; i < 4; ++i) {
        c->block[56 + i] = uint8_t(c->lengthHigh >> (24 - 8 * i));
        c->block[60 + i] = uint8_t(c->lengthLow >> (24 - 8 * i));
    }
    ProcessBlock(c);
}

} // namespace

int Sha1Reset(Sha1Context* c)
{
    if (!c)
        return SHA1_NULL;
    c->lengthLow = c->lengthHigh = 0;
    c->blockIndex = 0;
    c->hash[0] = 0x67452301;
    c->hash[1] = 0xEFCDAB89;
    c->hash[2] = 0x98BADCFE;
    c->hash[3] = 0x10325476;
    c->hash[4] = 0xC3D2E1F0;
    memset(c->block, 0, sizeof c->block);
    c->computed = 0;
    c->corrupted = 0;
    return SHA1_SUCCESS;
}

int Sha1Input(Sha1Context* c, const uint8_t* bytes, size_t length)
{
    if (!length)
        return SHA1_SUCCESS;
    if (!c || !bytes)
        return SHA1_NULL;
    if (c->computed) {
        c->corrupted = SHA1_STATE_ERROR;
        return SHA1_STATE_ERROR;
    }
    if (c->corrupted)
        return c->corrupted;
    while (length-- && !c->corrupted) {
        c->block[c->blockIndex++] = *bytes++;
        c->lengthLow += 8;
        if (c->lengthLow == 0) {
            c->lengthHigh++;
            if (c->lengthHigh == 0)
                c->corrupted = SHA1_NULL;  // message too long
        }
        if (c->blockIndex == 64)
            ProcessBlock(c);
    }
    return c->corrupted;
}

int Sha1Result(Sha1Context* c, uint8_t digest[20])
{
    if (!c || !digest)
        return SHA1_NULL;
    if (c->corrupted)
        return c->corrupted;
    if (!c->computed) {
        PadMessage(c);
        memset(c->block, 0, sizeof c->block);
        c->lengthLow = c->lengthHigh = 0;
        c->computed = 1;
    }
    for (int i = 0; i < 20; ++i)
        digest[i] = uint8_t(c->hash[i >> 2] >> (8 * (3 - (i & 3))));
    return SHA1_SUCCESS;
}

std::string CSha1::FinalBinary()
{
    uint8_t digest[20];
    if (Final(digest) != SHA1_SUCCESS)
        return std::string();
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

int CSha1::Hash(const void* bytes, size_t length, uint8_t digest[20])
{
    CSha1 sha;
    int rc = sha.Update(bytes, length);
    return rc != SHA1_SUCCESS ? rc : sha.Final(digest);
}
