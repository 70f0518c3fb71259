// A datagram on a NAT-detection socket, read as a binding response.
#include "p2sp/net/StunMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StunMessage::Parsed parsed;
    bool ok = StunMessage::Parse(data, size, &parsed);
    if (ok != (size >= StunMessage::kHeaderSize))
        __builtin_trap();
    if (!ok && (parsed.mapped.present || parsed.changed.present))
        __builtin_trap();
    if (ok && std::memcmp(parsed.id, data + 4, StunMessage::kIdSize) != 0)
        __builtin_trap();
    // Attributes are read only when the length field names the whole datagram.
    if (ok && !parsed.lengthMatches && (parsed.mapped.present || parsed.changed.present || parsed.complete))
        __builtin_trap();
    // A request built from the head's id has its fixed size.
    if (ok && StunMessage::BuildBindingRequest(parsed.id, 6).size() != StunMessage::kRequestSize)
        __builtin_trap();
    return 0;
}
