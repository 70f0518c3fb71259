// SHA-1 (FIPS 180-1) in the form of the RFC 3174 sample code: a small C-style core over a
// 104-byte context and a thin object wrapper whose memory is the context itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum Sha1Code : int
{
    SHA1_SUCCESS = 0,
    SHA1_NULL = 1,        // null argument; also the corrupted code after a length overflow
    SHA1_STATE_ERROR = 3, // input after the digest was produced
};

struct Sha1Context
{
    uint32_t hash[5];      // intermediate hash H0-H4
    uint32_t lengthLow;    // message length in bits
    uint32_t lengthHigh;
    int32_t blockIndex;    // bytes in the current block
    uint8_t block[64];
    int32_t computed;      // 1 once the digest has been produced
    int32_t corrupted;     // 0 or an error code
};

int Sha1Reset(Sha1Context* context);
int Sha1Input(Sha1Context* context, const uint8_t* bytes, size_t length);
int Sha1Result(Sha1Context* context, uint8_t digest[20]);

class CSha1 : private Sha1Context
{
public:
    static constexpr size_t kDigestSize = 20;

    CSha1() { Sha1Reset(this); }
    CSha1(const void* bytes, size_t length)
    {
        Sha1Reset(this);
        Sha1Input(this, static_cast<const uint8_t*>(bytes), length);
    }

    int Reset() { return Sha1Reset(this); }
    int Update(const void* bytes, size_t length) { return Sha1Input(this, static_cast<const uint8_t*>(bytes), length); }
    int Final(uint8_t digest[20]) { return Sha1Result(this, digest); }
    // The digest as a 20-byte binary string (empty on error).
    std::string FinalBinary();

    // One-shot digest of a buffer; the result code of the core.
    static int Hash(const void* bytes, size_t length, uint8_t digest[20]);
};

static_assert(sizeof(Sha1Context) == 104, "SHA-1 context layout");
static_assert(sizeof(CSha1) == 104, "CSha1 is its context");
