// The connection's datagram codec on the wire format of the shared UDP port: a segment is
// written as header, extension chain (selective acknowledgement, SYN answer, info hash and
// peer id) and payload, then stamped with its checksum; a datagram is read by the packet
// parser. Pure code.
#pragma once

#include "p2sp/net/UtpConnectionSegment.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class UtpCodec : public UtpConnectionCodec
{
public:
    size_t Encode(const UtpSegment& segment, uint8_t* out, size_t capacity) const override;
    UtpDecodeResult Decode(const uint8_t* data, size_t length, UtpSegment* segment) const override;
    // The datagram as bytes (empty when the segment cannot be written).
    std::vector<uint8_t> Encode(const UtpSegment& segment) const;

    // The one codec the engine's connections share.
    static const UtpCodec& Instance();
};
