// The resume record (".mem") of one download, as bytes: file size (u64), piece count n (u32),
// the verified bit map of (n + 7) / 8 bytes and the CRC-32 of all that (u32), little-endian;
// the file is exactly that long. Pure: no Windows headers and no file access.
#pragma once

#include <cstddef>
#include <cstdint>

enum CFileMgrError : int32_t
{
    FILEMGR_NO_BUFFER = 32301,
    FILEMGR_BAD_ARGUMENT = 32302,
    FILEMGR_OPEN_FAILED = 32303,
    FILEMGR_BAD_CRC = 32304,
};

constexpr uint32_t kMemRecordHeaderBytes = 12;  // size (8) + piece count (4)

struct MemRecordFields
{
    uint64_t fileSize = 0;
    uint32_t pieces = 0;
    uint32_t bitBytes = 0;
    const uint8_t* bits = nullptr;  // inside the record
};

// zlib's CRC-32 (ISO 3309) of the bytes.
uint32_t MemRecordCrc(const uint8_t* bytes, size_t length);

// File size and piece count from the first 12 bytes.
void ReadMemRecordHeader(const uint8_t* header, uint64_t* fileSize, uint32_t* pieces);
void WriteMemRecordHeader(uint8_t* header, uint64_t fileSize, uint32_t pieces);

// The bit map's byte count when a file of `size` bytes has the layout of `pieces` pieces; 0
// when it does not (no pieces, or any other length).
uint64_t MemRecordBitBytes(uint64_t size, uint32_t pieces);

// Checks one whole record: 0 when it is one we wrote (fields filled), -1 when its layout does
// not fit, FILEMGR_BAD_CRC when its CRC-32 does not match.
int CheckMemRecord(const uint8_t* record, size_t size, MemRecordFields* fields);
