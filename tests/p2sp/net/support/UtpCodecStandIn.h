// A stand-in for the UTP datagram codec in the connection's tests: the header laid out field by
// field (marker, checksum, type and version, first extension, id, timestamps, window,
// sequence, acknowledgement, payload length), the extension chain and the payload, with the
// checksum of the wire format. The engine's own codec replaces it once both are in one tree.
#pragma once

#include "p2sp/net/UtpConnectionSegment.h"

#include <cstdint>
#include <vector>

uint32_t StandInCrc(const uint8_t* data, size_t length);

class UtpCodecStandIn : public UtpConnectionCodec
{
public:
    size_t Encode(const UtpSegment& segment, uint8_t* out, size_t capacity) const override;
    UtpDecodeResult Decode(const uint8_t* data, size_t length, UtpSegment* segment) const override;
    std::vector<uint8_t> Encode(const UtpSegment& segment) const;
};
