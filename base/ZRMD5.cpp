/*
 * Computes MD5 digests of disk files, memory buffers and data fed in pieces. All three ways share
 * the context helpers: ContextInit sets the start state, ContextUpdate collects 64-byte blocks for
 * Transform, and ContextFinal pads and writes the digest. HashFile and HashBuffer use a context of
 * their own, so they do not disturb a digest in progress between Init and Final. File errors are
 * raised as exceptions inside and turned into a 0 result.
 */
#include "base/ZRMD5.h"

#include "base/Md5Hasher.h"
#include "base/ZRErrObj.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

void ContextInit(ZRMD5Context* c)
{
    c->count[0] = c->count[1] = 0;
    c->state[0] = 0x67452301;
    c->state[1] = 0xEFCDAB89;
    c->state[2] = 0x98BADCFE;
    c->state[3] = 0x10325476;
    memset(c->buffer, 0, sizeof c->buffer);
}

// Mixes one block into the state, with the step operations borrowed from Md5Hasher.
void Transform(uint32_t state[4], const uint8_t block[64])
{
    static const uint32_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    static const uint32_t kConst[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    uint32_t x[16];
    // Assembles each word least significant byte first, so neither the alignment of the block nor
    // the byte order of the machine matters.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
               (uint32_t(block[i * 4 + 3]) << 24);
    uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        // Word order of each round: i, 5i + 1, 3i + 5, 7i (mod 16).
        int word = round == 0 ? i : round == 1 ? (5 * i + 1) & 15 : round == 2 ? (3 * i + 5) & 15 : (7 * i) & 15;
        // Rotates the roles instead of moving values: step 0 updates v[0] from v[1], v[2], v[3],
        // and step 1 updates v[3] from v[0], v[1], v[2].
        uint32_t& a = v[(64 - i) & 3];
        uint32_t b = v[(65 - i) & 3], c = v[(66 - i) & 3], d = v[(67 - i) & 3];
        uint32_t s = kShift[round][i & 3];
        if (round == 0)
            Md5Hasher::StepFF(a, b, c, d, x[word], s, kConst[i]);
        else if (round == 1)
            Md5Hasher::StepGG(a, b, c, d, x[word], s, kConst[i]);
        else if (round == 2)
            Md5Hasher::StepHH(a, b, c, d, x[word], s, kConst[i]);
        else
            Md5Hasher::StepII(a, b, c, d, x[word], s, kConst[i]);
    }
    for (int i = 0; i < 4; ++i)
        state[i] += v[i];
}

void ContextUpdate(ZRMD5Context* c, const uint8_t* in, size_t length)
{
    // The fill level comes from the old bit count, so it must be taken before the count grows.
    // With 60 bytes held and 10 arriving, 4 complete the block and the other 6 start the next one.
    size_t index = (c->count[0] >> 3) & 63;
    uint64_t bits = ((uint64_t(c->count[1]) << 32) | c->count[0]) + uint64_t(length) * 8;
    c->count[0] = uint32_t(bits);
    c->count[1] = uint32_t(bits >> 32);
    size_t i = 0;
    size_t room = 64 - index;
    if (length >= room) {
        memcpy(c->buffer + index, in, room);
        Transform(c->state, c->buffer);
        for (i = room; i + 63 < length; i += 64)
            Transform(c->state, in + i);
        index = 0;
    }
    memcpy(c->buffer + index, in + i, length - i);
}

void ContextFinal(ZRMD5Context* c, uint8_t digest[16])
{
    // The length is saved first because the padding goes through ContextUpdate and would be
    // counted too.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(c->count[0] >> (8 * i));
        bits[4 + i] = uint8_t(c->count[1] >> (8 * i));
    }
    static const uint8_t kPadding[64] = {0x80};
    size_t index = (c->count[0] >> 3) & 63;
    // Fills up to 56 bytes modulo 64, leaving 8 for the length. 55 bytes held need 1 byte of
    // padding; 56 need 64 and so one more block.
    ContextUpdate(c, kPadding, index < 56 ? 56 - index : 120 - index);
    ContextUpdate(c, bits, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = uint8_t(c->state[i >> 2] >> (8 * (i & 3)));
}

// Hashes an open file from its start; 0 when a seek or read failed (recorded).
int HashOpenFile(HANDLE file, ZRMD5Context* c, uint32_t* reads)
{
    try {
        LARGE_INTEGER zero = {};
        if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN))
            ZR_RAISE_SYS(nullptr, L"设置文件指针失败");
        std::vector<uint8_t> block(ZRMD5::kReadBlock);
        // A short read ends the file. One of exactly 32768 bytes therefore takes two reads, the
        // second returning nothing, and an empty file takes one.
        for (;;) {
            DWORD got = 0;
            ++*reads;
            if (!ReadFile(file, block.data(), ZRMD5::kReadBlock, &got, nullptr))
                ZR_RAISE_SYS(nullptr, L"读文件失败");
            if (got)
                ContextUpdate(c, block.data(), got);
            if (got < ZRMD5::kReadBlock)
                break;
        }
        return 1;
    } catch (THREADERRORTYPE) {
        return 0;
    }
}

} // namespace

// Must come before the first Update of each digest, since a new object's context is all zero and
// Final does not reset it.
void ZRMD5::Init() { ContextInit(&context_); }

void ZRMD5::Update(const void* bytes, size_t length)
{
    if (bytes && length)
        ContextUpdate(&context_, static_cast<const uint8_t*>(bytes), length);
}

void ZRMD5::Final(uint8_t digest[16]) { ContextFinal(&context_, digest); }

void ZRMD5::HashBuffer(const void* bytes, size_t length, uint8_t digest[16])
{
    ZRMD5Context c;
    ContextInit(&c);
    if (bytes && length)
        ContextUpdate(&c, static_cast<const uint8_t*>(bytes), length);
    ContextFinal(&c, digest);
}

// The digest is written only on success.
int ZRMD5::HashFile(const wchar_t* path, uint8_t digest[16])
{
    reads_ = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    try {
        if (!path || !digest) {
            // Gives the record a meaningful code, as no system call has failed here.
            SetLastError(ERROR_INVALID_PARAMETER);
            ZR_RAISE_SYS(nullptr, L"打开文件 %ls 失败", path ? path : L"");
        }
        file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file == INVALID_HANDLE_VALUE)
            ZR_RAISE_SYS(nullptr, L"打开文件 %ls 失败", path);
        // Pipes and devices can also be opened by path; they are refused before anything is read.
        if (GetFileType(file) != FILE_TYPE_DISK)
            ZR_RAISE_APP(1, L"指定文件不是一个磁盘文件");
        ZRMD5Context c;
        ContextInit(&c);
        // HashOpenFile has already recorded the cause, so only the kind is thrown again and the
        // record stays intact.
        if (!HashOpenFile(file, &c, &reads_))
            ZRErrObj::Rethrow();
        ContextFinal(&c, digest);
        CloseHandle(file);
        return 1;
    } catch (THREADERRORTYPE) {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        return 0;
    }
}
