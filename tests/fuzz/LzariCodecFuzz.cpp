// The LZARI stream the installer unpacks its HTTP download library from; a stream that decodes
// must encode and decode back to the same bytes.
#include "onlineinstaller/LzariCodec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The installer's buffer holds the declared length; bounded here (the decoder clears the
    // whole buffer first) to keep the runs fast. Longer declarations are refused alike.
    const size_t kCapacity = 1 << 16;
    std::vector<uint8_t> out;
    if (!LzariCodec::DecodeBuffer(data, size, kCapacity, &out))
        return 0;
    if (out.size() > kCapacity)
        __builtin_trap();
    std::vector<uint8_t> packed = LzariCodec::EncodeBuffer(out.data(), out.size());
    std::vector<uint8_t> back;
    if (!LzariCodec::DecodeBuffer(packed.data(), packed.size(), out.size(), &back) || back != out)
        __builtin_trap();
    return 0;
}
