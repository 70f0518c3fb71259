// The bencode reader on any bytes: every pair it hands out must lie inside the input.
#include "p2sp/kernel/Bencode.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* end = data + size;
    unsigned sum = 0;
    auto visit = [&](const BencodePair& pair) -> bool {
        if (pair.depth < 1 || pair.depth > BencodeReader::kMaxDepth)
            __builtin_trap();
        if (pair.type == BENCODE_STRING) {
            if (pair.textLength && (pair.text < data || pair.text + pair.textLength > end))
                __builtin_trap();
            for (size_t i = 0; i < pair.textLength; ++i)
                sum += pair.text[i];
        }
        sum += static_cast<unsigned>(pair.key.size());
        // Stop the walk now and then: the reader must fail cleanly.
        return pair.key != "stop";
    };
    size_t consumed = 0;
    if (BencodeReader::ReadDictionary(data, size, visit, &consumed) && (consumed == 0 || consumed > size))
        __builtin_trap();
    return static_cast<int>(sum & 0);
}
