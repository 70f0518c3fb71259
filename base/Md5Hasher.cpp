/*
 * Computes MD5 digests incrementally and also lets a caller run a single block by hand. Update
 * keeps the unfinished block in block_ and the message length in bits in count_, and passes full
 * blocks to libcrypto; Final pads through Update and reads the digest from state_. Transform works
 * on state_ alone, so a block given to it changes the digest without being counted, which
 * MachineIdDigest depends on. An object starts ready for input and Final does not reset it, so
 * each message needs a new one.
 */
#include "base/Md5Hasher.h"

// Whole blocks of Update go through libcrypto's block function; Transform stays the
// reference step by step.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t value, uint32_t bits)
{
    // Without the test, a rotation by 0 would shift a 32-bit value right by 32, which C++ leaves
    // undefined.
    bits &= 31;
    return bits ? (value << bits) | (value >> (32 - bits)) : value;
}

} // namespace

Md5Hasher::Md5Hasher()
{
    memset(block_, 0, sizeof block_);
    count_[0] = count_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xEFCDAB89;
    state_[2] = 0x98BADCFE;
    state_[3] = 0x10325476;
}

// Bits of b choose between c and d: where b is 1 the bit of c counts, where it is 0 that of d.
// Only a changes, and the callers rotate the four variables so that each takes its turn.
void Md5Hasher::StepFF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t)
{
    a = b + Rotl(a + ((b & c) | (~b & d)) + x + t, s);
}

// Here d does the choosing, between b where it is 1 and c where it is 0.
void Md5Hasher::StepGG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t)
{
    a = b + Rotl(a + ((b & d) | (c & ~d)) + x + t, s);
}

void Md5Hasher::StepHH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t)
{
    a = b + Rotl(a + (b ^ c ^ d) + x + t, s);
}

void Md5Hasher::StepII(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t)
{
    a = b + Rotl(a + (c ^ (b | ~d)) + x + t, s);
}

void Md5Hasher::Transform(const uint8_t block[64])
{
    // The words are put together byte by byte, low byte first, so the result depends neither on
    // the host's byte order nor on the alignment of block.
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
               (uint32_t(block[i * 4 + 3]) << 24);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

    // The first round takes the words in order. The later rounds step through them modulo 16,
    // starting at 1 by 5, at 5 by 3 and at 0 by 7, so each round uses every word once.
    StepFF(a, b, c, d, x[0], 7, 0xd76aa478);
    StepFF(d, a, b, c, x[1], 12, 0xe8c7b756);
    StepFF(c, d, a, b, x[2], 17, 0x242070db);
    StepFF(b, c, d, a, x[3], 22, 0xc1bdceee);
    StepFF(a, b, c, d, x[4], 7, 0xf57c0faf);
    StepFF(d, a, b, c, x[5], 12, 0x4787c62a);
    StepFF(c, d, a, b, x[6], 17, 0xa8304613);
    StepFF(b, c, d, a, x[7], 22, 0xfd469501);
    StepFF(a, b, c, d, x[8], 7, 0x698098d8);
    StepFF(d, a, b, c, x[9], 12, 0x8b44f7af);
    StepFF(c, d, a, b, x[10], 17, 0xffff5bb1);
    StepFF(b, c, d, a, x[11], 22, 0x895cd7be);
    StepFF(a, b, c, d, x[12], 7, 0x6b901122);
    StepFF(d, a, b, c, x[13], 12, 0xfd987193);
    StepFF(c, d, a, b, x[14], 17, 0xa679438e);
    StepFF(b, c, d, a, x[15], 22, 0x49b40821);

    StepGG(a, b, c, d, x[1], 5, 0xf61e2562);
    StepGG(d, a, b, c, x[6], 9, 0xc040b340);
    StepGG(c, d, a, b, x[11], 14, 0x265e5a51);
    StepGG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    StepGG(a, b, c, d, x[5], 5, 0xd62f105d);
    StepGG(d, a, b, c, x[10], 9, 0x02441453);
    StepGG(c, d, a, b, x[15], 14, 0xd8a1e681);
    StepGG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    StepGG(a, b, c, d, x[9], 5, 0x21e1cde6);
    StepGG(d, a, b, c, x[14], 9, 0xc33707d6);
    StepGG(c, d, a, b, x[3], 14, 0xf4d50d87);
    StepGG(b, c, d, a, x[8], 20, 0x455a14ed);
    StepGG(a, b, c, d, x[13], 5, 0xa9e3e905);
    StepGG(d, a, b, c, x[2], 9, 0xfcefa3f8);
    StepGG(c, d, a, b, x[7], 14, 0x676f02d9);
    StepGG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    StepHH(a, b, c, d, x[5], 4, 0xfffa3942);
    StepHH(d, a, b, c, x[8], 11, 0x8771f681);
    StepHH(c, d, a, b, x[11], 16, 0x6d9d6122);
    StepHH(b, c, d, a, x[14], 23, 0xfde5380c);
    StepHH(a, b, c, d, x[1], 4, 0xa4beea44);
    StepHH(d, a, b, c, x[4], 11, 0x4bdecfa9);
    StepHH(c, d, a, b, x[7], 16, 0xf6bb4b60);
    StepHH(b, c, d, a, x[10], 23, 0xbebfbc70);
    StepHH(a, b, c, d, x[13], 4, 0x289b7ec6);
    StepHH(d, a, b, c, x[0], 11, 0xeaa127fa);
    StepHH(c, d, a, b, x[3], 16, 0xd4ef3085);
    StepHH(b, c, d, a, x[6], 23, 0x04881d05);
    StepHH(a, b, c, d, x[9], 4, 0xd9d4d039);
    StepHH(d, a, b, c, x[12], 11, 0xe6db99e5);
    StepHH(c, d, a, b, x[15], 16, 0x1fa27cf8);
    StepHH(b, c, d, a, x[2], 23, 0xc4ac5665);

    StepII(a, b, c, d, x[0], 6, 0xf4292244);
    StepII(d, a, b, c, x[7], 10, 0x432aff97);
    StepII(c, d, a, b, x[14], 15, 0xab9423a7);
    StepII(b, c, d, a, x[5], 21, 0xfc93a039);
    StepII(a, b, c, d, x[12], 6, 0x655b59c3);
    StepII(d, a, b, c, x[3], 10, 0x8f0ccc92);
    StepII(c, d, a, b, x[10], 15, 0xffeff47d);
    StepII(b, c, d, a, x[1], 21, 0x85845dd1);
    StepII(a, b, c, d, x[8], 6, 0x6fa87e4f);
    StepII(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    StepII(c, d, a, b, x[6], 15, 0xa3014314);
    StepII(b, c, d, a, x[13], 21, 0x4e0811a1);
    StepII(a, b, c, d, x[4], 6, 0xf7537e82);
    StepII(d, a, b, c, x[11], 10, 0xbd3af235);
    StepII(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    StepII(b, c, d, a, x[9], 21, 0xeb86d391);

    // The result is added to the old state, not stored over it; this is what chains the blocks, so
    // the order of blocks matters.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5Hasher::Update(const void* bytes, size_t length)
{
    if (!bytes || !length)
        return;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    // The fill level of block_ is not stored but derived from the bit count: 480 bits are 60
    // bytes, so index is 60. Changing count_ elsewhere would therefore misplace the next bytes.
    size_t index = (count_[0] >> 3) & 63;
    uint64_t bits = (uint64_t(count_[1]) << 32 | count_[0]) + uint64_t(length) * 8;
    count_[0] = uint32_t(bits);
    count_[1] = uint32_t(bits >> 32);
    size_t room = 64 - index;
    size_t i = 0;
    // With 60 bytes waiting and 200 arriving, 4 complete the open block, 3 blocks (192 bytes) run
    // straight from the input, and the last 4 go to the start of block_.
    if (length >= room) {
        memcpy(block_ + index, in, room);
        size_t blocks = (length - room) / 64;
        MD5_CTX ctx;
        // MD5_Init empties libcrypto's own buffer, so whole blocks are compressed at once and A to
        // D can be copied back without MD5_Final.
        MD5_Init(&ctx);
        ctx.A = state_[0];
        ctx.B = state_[1];
        ctx.C = state_[2];
        ctx.D = state_[3];
        MD5_Update(&ctx, block_, 64);
        if (blocks)
            MD5_Update(&ctx, in + room, blocks * 64);
        state_[0] = ctx.A;
        state_[1] = ctx.B;
        state_[2] = ctx.C;
        state_[3] = ctx.D;
        i = room + blocks * 64;
        index = 0;
    }
    memcpy(block_ + index, in + i, length - i);
}

void Md5Hasher::Final(uint8_t digest[16])
{
    // The length is saved before padding, because the Update calls below add the padding to count_
    // as well.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(count_[0] >> (8 * i));
        bits[4 + i] = uint8_t(count_[1] >> (8 * i));
    }
    static const uint8_t kPadding[64] = {0x80};
    size_t index = (count_[0] >> 3) & 63;
    // Padding brings the fill level to 56 and is at least one byte long: 55 waiting bytes get 1,
    // 56 get 64. The 8 length bytes then complete the block and Update compresses it.
    size_t padLength = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, padLength);
    Update(bits, 8);
    // Each state word gives its low byte first, unlike the digest loop in Sha1Result.
    for (int i = 0; i < 16; ++i)
        digest[i] = uint8_t(state_[i >> 2] >> (8 * (i & 3)));
}

std::string Md5Hasher::FinalHex()
{
    uint8_t digest[16];
    Final(digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::string Md5Hasher::HexOf(const void* bytes, size_t length)
{
    Md5Hasher hasher;
    // Update ignores null or zero-length input, so these give the digest of the empty message.
    hasher.Update(bytes, length);
    return hasher.FinalHex();
}

void Md5Hasher::DigestOf(const void* bytes, size_t length, uint8_t digest[16])
{
    Md5Hasher hasher;
    hasher.Update(bytes, length);
    hasher.Final(digest);
}
