// The connection's datagram codec on any bytes: a decoded segment points only inside the
// datagram, and a segment that decodes is written back to a datagram that decodes to the same
// fields, extensions and payload.
#include "p2sp/net/UtpCodec.h"

#include <cstring>
#include <vector>

namespace {

bool Inside(const uint8_t* p, size_t n, const uint8_t* data, size_t length)
{
    return n == 0 || (p && p >= data && p + n <= data + length);
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

bool Same(const UtpSegment& a, const UtpSegment& b)
{
    return a.type == b.type && a.connId == b.connId && a.timestamp == b.timestamp &&
           a.timestampDiff == b.timestampDiff && a.window == b.window && a.seq == b.seq && a.ack == b.ack &&
           a.payloadLength == b.payloadLength && SameBytes(a.payload, b.payload, a.payloadLength) &&
           a.sackLength == b.sackLength && SameBytes(a.sack, b.sack, a.sackLength) &&
           a.hasSynAnswer == b.hasSynAnswer && a.hasPeerInfo == b.hasPeerInfo &&
           (!a.hasPeerInfo || (memcmp(a.infoHash, b.infoHash, 20) == 0 && memcmp(a.peerId, b.peerId, 20) == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const UtpCodec& codec = UtpCodec::Instance();
    UtpSegment s;
    if (codec.Decode(data, size, &s) != UtpDecodeResult::kOk)
        return 0;
    if (!Inside(s.payload, s.payloadLength, data, size) || !Inside(s.sack, s.sackLength, data, size))
        __builtin_trap();
    std::vector<uint8_t> again = codec.Encode(s);
    if (again.empty() || again.size() != s.WireSize())
        __builtin_trap();
    UtpSegment t;
    if (codec.Decode(again.data(), again.size(), &t) != UtpDecodeResult::kOk || !Same(s, t))
        __builtin_trap();
    return 0;
}
