// One datagram of the shared UDP port that begins like UTP, read as the connections read it.
#include "p2sp/net/UtpPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    utp::Parsed parsed;
    utp::ParseResult result = utp::Parse(data, size, &parsed);
    if ((result == utp::ParseResult::kTooShort) != (size < utp::kHeaderBytes))
        __builtin_trap();
    if (result != utp::ParseResult::kOk)
        return 0;
    // Extensions and payload lie inside the datagram, the payload right after the extensions.
    if (parsed.payload != data + utp::kHeaderBytes + parsed.extensionBytes)
        __builtin_trap();
    if (utp::kHeaderBytes + parsed.extensionBytes + parsed.payloadLength > size)
        __builtin_trap();
    if (parsed.sack && (parsed.sackLength == 0 || parsed.sackLength % 4 != 0 || parsed.sack < data ||
                        parsed.sack + parsed.sackLength > data + size))
        __builtin_trap();
    // Built again from what was read, a plain datagram has the same bytes (checksum aside), and
    // sealed it passes its own check.
    if (parsed.header.extension == utp::kExtNone) {
        std::vector<uint8_t> again = utp::Build(parsed.header, parsed.payload, parsed.payloadLength);
        if (std::memcmp(again.data() + 8, data + 8, again.size() - 8) != 0)
            __builtin_trap();
        utp::Seal(again.data(), again.size());
        utp::Parsed check;
        if (utp::Parse(again.data(), again.size(), &check) != utp::ParseResult::kOk || !check.checksumChecked)
            __builtin_trap();
    }
    return 0;
}
