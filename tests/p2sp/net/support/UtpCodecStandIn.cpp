/*
 * Turns a UtpSegment into one datagram and back: a fixed header, a chain of extensions, then the
 * payload, with numbers stored high byte first. Encode and Decode share the byte helpers and
 * StandInCrc, which both run from byte 8 to the end of the datagram. Decode leaves sack and
 * payload as pointers into the caller's buffer, so that buffer must outlive the segment.
 */
#include "UtpCodecStandIn.h"

#include <cstring>

namespace {

void Put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint32_t Get16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t Get32(const uint8_t* p) { return (Get16(p) << 16) | Get16(p + 2); }

}  // namespace

// Reflected CRC-32, one table lookup per byte. It starts at 0xFFFFFFFE and returns the register
// without the usual final inversion, so a stock CRC-32 routine gives other values.
uint32_t StandInCrc(const uint8_t* data, size_t length)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight shifts, one per bit of the index: 128 moves down to 1 in seven of them, and
            // the eighth makes entry 128 equal 0xEDB88320.
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    uint32_t crc = 0xFFFFFFFEu;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Returns the bytes written, or 0 with out untouched when the segment does not fit.
size_t UtpCodecStandIn::Encode(const UtpSegment& s, uint8_t* out, size_t capacity) const
{
    size_t size = s.WireSize();
    if (size > capacity)
        return 0;
    // Also clears the checksum field, which a reset keeps at 0.
    memset(out, 0, kUtpHeaderSize);
    // Type in the high four bits, version 1 in the low: type 2 gives 0x21.
    out[8] = uint8_t((s.type << 4) | 1);
    Put16(out + 10, s.connId);
    Put32(out + 12, s.timestamp);
    Put32(out + 16, s.timestampDiff);
    Put32(out + 20, s.window);
    Put16(out + 24, s.seq);
    Put16(out + 26, s.ack);
    Put16(out + 28, uint32_t(s.payloadLength));
    // The chain: each extension's first byte names the next one.
    struct Ext
    {
        uint8_t type;
        const uint8_t* data;
        size_t length;
    };
    uint8_t info[40];
    memcpy(info, s.infoHash, 20);
    memcpy(info + 20, s.peerId, 20);
    Ext exts[3];
    int n = 0;
    if (s.sackLength)
        exts[n++] = {1, s.sack, s.sackLength};
    if (s.hasSynAnswer)
        exts[n++] = {2, s.synAnswer, 8};
    if (s.hasPeerInfo)
        exts[n++] = {3, info, 40};
    // With a sack and peer info but no SYN answer, this byte is 1, the sack's first byte is 3 and
    // the peer info's is 0, which ends the chain.
    out[9] = n ? exts[0].type : 0;
    size_t at = kUtpHeaderSize;
    for (int i = 0; i < n; ++i) {
        out[at] = i + 1 < n ? exts[i + 1].type : 0;
        out[at + 1] = uint8_t(exts[i].length);
        memcpy(out + at + 2, exts[i].data, exts[i].length);
        at += 2 + exts[i].length;
    }
    if (s.payloadLength)
        memcpy(out + at, s.payload, s.payloadLength);
    // Comes last because the checksum covers the extensions and payload written above.
    if (s.type != kUtpReset)
        Put32(out + 4, StandInCrc(out + 8, size - 8));
    return size;
}

std::vector<uint8_t> UtpCodecStandIn::Encode(const UtpSegment& s) const
{
    std::vector<uint8_t> out(s.WireSize());
    out.resize(Encode(s, out.data(), out.size()));
    return out;
}

// Stops at the first check that fails; the segment may then be partly filled, so its fields count
// only with kOk.
UtpDecodeResult UtpCodecStandIn::Decode(const uint8_t* d, size_t length, UtpSegment* s) const
{
    if (length < kUtpHeaderSize || (d[8] & 0x0F) != 1)
        return UtpDecodeResult::kTooShort;
    *s = UtpSegment();
    s->type = d[8] >> 4;
    s->connId = uint16_t(Get16(d + 10));
    s->timestamp = Get32(d + 12);
    s->timestampDiff = Get32(d + 16);
    s->window = Get32(d + 20);
    s->seq = uint16_t(Get16(d + 24));
    s->ack = uint16_t(Get16(d + 26));
    s->payloadLength = Get16(d + 28);
    uint32_t crc = Get32(d + 4);
    // A checksum of 0 means none was sent, as in a reset, and skips the comparison.
    if (crc && crc != StandInCrc(d + 8, length - 8))
        return UtpDecodeResult::kBadChecksum;
    size_t at = kUtpHeaderSize;
    uint8_t type = d[9];
    while (type) {
        // The first test keeps the read of the length byte inside the datagram. With at 30, a
        // length byte of 8 and 39 bytes in all, the extension would end at 40 and is refused.
        if (at + 2 > length || at + 2 + d[at + 1] > length)
            return UtpDecodeResult::kBadExtension;
        uint8_t next = d[at];
        size_t len = d[at + 1];
        const uint8_t* data = d + at + 2;
        if (type == 1) {
            // A sack that is empty or no multiple of 4 is passed over without an error, as are
            // unknown extension types.
            if (len && len % 4 == 0) {
                s->sack = data;
                s->sackLength = len;
            }
        } else if (type == 2) {
            if (len != 8)
                return UtpDecodeResult::kBadExtension;
            s->hasSynAnswer = true;
            memcpy(s->synAnswer, data, 8);
        } else if (type == 3) {
            if (len != 40)
                return UtpDecodeResult::kBadExtension;
            s->hasPeerInfo = true;
            memcpy(s->infoHash, data, 20);
            memcpy(s->peerId, data + 20, 20);
        }
        at += 2 + len;
        type = next;
    }
    // Bytes beyond the stated payload are tolerated; a payload longer than what is left is not.
    if (at + s->payloadLength > length)
        return UtpDecodeResult::kBadPayload;
    s->payload = d + at;
    return UtpDecodeResult::kOk;
}
