/*
 * Computes SHA-1 digests over input that may arrive in pieces. Sha1Reset sets the starting state,
 * Sha1Input counts the message bits and sends full 64-byte blocks to ProcessBlocks while a
 * remainder waits in block, and Sha1Result pads that remainder, compresses it and writes out the
 * hash words. The calls share one context, whose computed and corrupted fields decide what is
 * still allowed: once either is set, further non-empty input is refused until a reset. CSha1
 * passes its calls on to these functions.
 */
#include "base/CSha1.h"

// The block function is libcrypto's (assembly where the platform has it); the context, its
// length count and its error states stay ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void ProcessBlocks(Sha1Context* c, const uint8_t* bytes, size_t blocks);

void ProcessBlock(Sha1Context* c)
{
    ProcessBlocks(c, c->block, 1);
    c->blockIndex = 0;
}

void PadMessage(Sha1Context* c)
{
    // The 0x80 byte and the 8 length bytes must both fit behind the message. With 55 bytes waiting
    // they just do: 0x80 lands at 55 and the length at 56 to 63. With 56 they do not, so this
    // block is filled with zeros and compressed, and the length goes into an extra one.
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

// Runs whole 64-byte blocks straight from the caller's bytes.
void ProcessBlocks(Sha1Context* c, const uint8_t* bytes, size_t blocks)
{
    SHA_CTX ctx;
    // SHA1_Init leaves libcrypto's own buffer empty, so a multiple of 64 bytes is compressed at
    // once and the five words can be read back without SHA1_Final. The length that ctx counts is
    // discarded with it.
    SHA1_Init(&ctx);
    ctx.h0 = c->hash[0];
    ctx.h1 = c->hash[1];
    ctx.h2 = c->hash[2];
    ctx.h3 = c->hash[3];
    ctx.h4 = c->hash[4];
    SHA1_Update(&ctx, bytes, blocks * 64);
    c->hash[0] = ctx.h0;
    c->hash[1] = ctx.h1;
    c->hash[2] = ctx.h2;
    c->hash[3] = ctx.h3;
    c->hash[4] = ctx.h4;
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
    // Tested before the pointers and the state, so an empty update succeeds even with null bytes
    // or after the digest was produced.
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
    uint64_t bits = (uint64_t(c->lengthHigh) << 32) | c->lengthLow;
    // A count of 2^64 - 8 bits plus one more byte wraps to 0, which is below the old count; the
    // byte loop further down then takes the input and marks the context corrupted.
    if (length < (uint64_t(1) << 60) && bits + uint64_t(length) * 8 >= bits) {
        // The count cannot overflow: fill the open block, run whole blocks in place, keep the rest.
        bits += uint64_t(length) * 8;
        c->lengthLow = uint32_t(bits);
        c->lengthHigh = uint32_t(bits >> 32);
        if (c->blockIndex) {
            size_t take = std::min<size_t>(length, 64 - size_t(c->blockIndex));
            memcpy(c->block + c->blockIndex, bytes, take);
            c->blockIndex += int32_t(take);
            bytes += take;
            length -= take;
            if (c->blockIndex < 64)
                return SHA1_SUCCESS;
            ProcessBlock(c);
        }
        if (length >= 64) {
            ProcessBlocks(c, bytes, length / 64);
            bytes += length & ~size_t(63);
            length &= 63;
        }
        memcpy(c->block, bytes, length);
        c->blockIndex = int32_t(length);
        return SHA1_SUCCESS;
    }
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
    // Padding runs once. A second call skips it and writes the same digest again, because hash is
    // left alone.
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
