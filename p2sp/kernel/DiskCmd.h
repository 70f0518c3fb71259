// The command of the disk thread's queue: what a task asks of its download file.
#pragma once

#include <cstdint>

struct DiskCmd
{
    uint32_t type;    // DiskCmdType
    uint32_t taskId;  // owner of the file
    uint32_t p1;      // first parameter, or low half of a 64-bit value
    uint32_t p2;      // second parameter, or high half of that value
    uint32_t size;    // size of the data block in bytes (the length for a read)
    void* data;       // data block, or the requester's opaque value for a read
};
// 24 bytes in the 32-bit product; the data pointer makes it 32 in a 64-bit build.
static_assert(sizeof(DiskCmd) == (sizeof(void*) == 4 ? 24 : 32), "DiskCmd is 24 bytes on 32-bit Windows");

enum DiskCmdType : uint32_t
{
    DISK_OPEN = 0,          // p1/p2 file size; wide path (copied)
    DISK_OPEN_SEED = 1,     // as DISK_OPEN, read-only
    DISK_PIECE_HASHES = 2,  // piece count x 20 bytes (copied)
    DISK_WRITE = 3,         // p1/p2 byte offset; the bytes, handed over by the sender
    DISK_CHECK_PIECE = 4,   // p1 piece index
    DISK_READ = 5,          // p1/p2 byte offset; data = requester's value (not freed); size = length
    DISK_CHECK_FILE = 6,    // expected info hash as 40 hex wide characters (copied)
    DISK_CLOSE = 7,         // p1 = 1: delete the file afterwards
    DISK_RENAME = 8,        // wide target path (copied)
    DISK_STOP = 9,          // clears the running flag
};

inline uint64_t DiskCmdValue(const DiskCmd& cmd) { return (uint64_t(cmd.p2) << 32) | cmd.p1; }
// Whether the disk thread owns (and frees) the command's data block.
inline bool DiskCmdOwnsData(uint32_t type) { return type != DISK_READ; }
