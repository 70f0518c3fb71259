// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The bytes as UTF-16LE code units, the wide text of the Windows build (a NUL unit stays in
// the string; functions that take a C string stop there, as they would on Windows). An odd
// last byte is dropped.
inline std::wstring Utf16(const uint8_t* data, size_t size)
{
    std::wstring text;
    text.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2)
        text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    return text;
}

// Takes one byte from the front of the input (0 when there is none).
inline uint8_t TakeByte(const uint8_t*& data, size_t& size)
{
    if (!size)
        return 0;
    uint8_t b = *data++;
    --size;
    return b;
}

} // namespace fuzz
