/*
 * Packs and checks the byte image of a resume record. CheckMemRecord is the gate for a whole
 * record: it reads the header, derives the bit map length from the piece count, compares the
 * checksum and only then hands out a pointer into the caller's buffer. The other functions leave
 * null and length checks to their callers.
 */
#include "p2sp/kernel/MemRecord.h"

#include <zlib.h>

namespace {

void PutLe(uint8_t* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* in, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

} // namespace

uint32_t MemRecordCrc(const uint8_t* bytes, size_t length)
{
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length)));
}

void ReadMemRecordHeader(const uint8_t* header, uint64_t* fileSize, uint32_t* pieces)
{
    *fileSize = GetLe(header, 8);
    *pieces = static_cast<uint32_t>(GetLe(header + 8, 4));
}

void WriteMemRecordHeader(uint8_t* header, uint64_t fileSize, uint32_t pieces)
{
    PutLe(header, fileSize, 8);
    PutLe(header + 8, pieces, 4);
}

uint64_t MemRecordBitBytes(uint64_t size, uint32_t pieces)
{
    uint64_t bytes = (uint64_t(pieces) + 7) / 8;
    // The length must fit exactly: 10 pieces need 2 map bytes, so the record must be 18 bytes
    // long.
    if (pieces == 0 || size != 16 + bytes)
        return 0;
    return bytes;
}

int CheckMemRecord(const uint8_t* record, size_t size, MemRecordFields* fields)
{
    if (!record || size <= kMemRecordHeaderBytes)
        return -1;
    uint64_t fileSize = 0;
    uint32_t pieces = 0;
    ReadMemRecordHeader(record, &fileSize, &pieces);
    uint64_t bytes = MemRecordBitBytes(size, pieces);
    if (!bytes)
        return -1;
    uint32_t stored = static_cast<uint32_t>(GetLe(record + kMemRecordHeaderBytes + bytes, 4));
    if (MemRecordCrc(record, static_cast<size_t>(kMemRecordHeaderBytes + bytes)) != stored)
        return FILEMGR_BAD_CRC;
    // Bits past the piece count belong to no piece: such a map was not written by us.
    if (pieces % 8 && (record[kMemRecordHeaderBytes + bytes - 1] & (0xFFu >> (pieces % 8))))
        return -1;
    // Reached only after the checks have passed, so a refused record leaves fields untouched; bits
    // points into record and lasts no longer than it does.
    if (fields) {
        fields->fileSize = fileSize;
        fields->pieces = pieces;
        fields->bitBytes = static_cast<uint32_t>(bytes);
        fields->bits = record + kMemRecordHeaderBytes;
    }
    return 0;
}
