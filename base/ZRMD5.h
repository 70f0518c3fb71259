// MD5 (RFC 1321) of files for the installer's package checks. Failures are recorded in the
// calling thread's error record (ZRErrObj) and caught here: callers see 1 or 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZRMD5Context
{
    uint32_t count[2];  // bit count, low word first
    uint32_t state[4];
    uint8_t buffer[64];
};

class ZRMD5
{
public:
    static constexpr uint32_t kReadBlock = 0x8000;  // 32 KiB per read

    ZRMD5() {}
    ~ZRMD5() {}

    // 1 with the 16-byte digest, 0 on any failure (the thread's error record tells which).
    int HashFile(const wchar_t* path, uint8_t digest[16]);
    // Digest of a memory buffer.
    static void HashBuffer(const void* bytes, size_t length, uint8_t digest[16]);

    // Separate steps on the object's own context.
    void Init();
    void Update(const void* bytes, size_t length);
    void Final(uint8_t digest[16]);

    // How many ReadFile calls the last HashFile made (for tests).
    uint32_t LastReadCount() const { return reads_; }

private:
    ZRMD5Context context_{};
    uint32_t reads_ = 0;
};
