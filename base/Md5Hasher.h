// MD5 (RFC 1321) as an object with a text result. The four single-step operations are public:
// the engine also uses them alone as a 32-bit mixing function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Md5Hasher
{
public:
    static constexpr size_t kDigestSize = 16;

    Md5Hasher();
    virtual ~Md5Hasher() {}

    void Update(const void* bytes, size_t length);
    void Transform(const uint8_t block[64]);
    // Pads, then writes the state as 16 bytes (each word least significant byte first). The
    // state is not reset: a hasher gives one digest.
    void Final(uint8_t digest[16]);
    // As Final, as 32 lower-case hexadecimal digits.
    std::string FinalHex();

    // a = b + rotl(a + f(b, c, d) + x + t, s)
    static void StepFF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t);
    static void StepGG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t);
    static void StepHH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t);
    static void StepII(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t t);

    // One-shot digests of a buffer.
    static std::string HexOf(const void* bytes, size_t length);
    static void DigestOf(const void* bytes, size_t length, uint8_t digest[16]);

private:
    uint8_t block_[64];
    uint32_t count_[2];  // bit count, low word first
    uint32_t state_[4];
};

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(Md5Hasher) == 92, "Md5Hasher layout");
#endif
