// The resume side file (".mem") of a download, read back from the temporary folder.
#include "p2sp/kernel/MemRecord.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The file is read into a buffer of its own size, as the task's reader does.
    std::vector<uint8_t> record(data, data + size);
    MemRecordFields fields;
    int result = CheckMemRecord(record.data(), record.size(), &fields);
    if (result != 0)
        return 0;
    if (fields.bitBytes != (uint64_t(fields.pieces) + 7) / 8 || size != 16 + size_t(fields.bitBytes) ||
        fields.bits != record.data() + kMemRecordHeaderBytes)
        __builtin_trap();
    unsigned sum = 0;
    for (uint32_t i = 0; i < fields.bitBytes; ++i)
        sum += fields.bits[i];
    // What was accepted is written back the same.
    std::vector<uint8_t> again(16 + fields.bitBytes);
    WriteMemRecordHeader(again.data(), fields.fileSize, fields.pieces);
    for (uint32_t i = 0; i < fields.bitBytes; ++i)
        again[kMemRecordHeaderBytes + i] = fields.bits[i];
    uint32_t crc = MemRecordCrc(again.data(), kMemRecordHeaderBytes + fields.bitBytes);
    for (int i = 0; i < 4; ++i)
        again[kMemRecordHeaderBytes + fields.bitBytes + i] = static_cast<uint8_t>(crc >> (8 * i));
    if (again != record)
        __builtin_trap();
    return static_cast<int>(sum & 0);
}
