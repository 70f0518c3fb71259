/*
 * Converts between a UtpSegment and its datagram bytes and keeps no state, so one instance can be
 * shared. Encoding checks every size first, writes header, extensions and payload in wire order,
 * and stamps last, once all the bytes are in place. Decoding leaves validation to utp::Parse and
 * copies as much as its result permits.
 */
#include "p2sp/net/UtpCodec.h"

#include "p2sp/net/UtpPacket.h"

#include <cstring>

size_t UtpCodec::Encode(const UtpSegment& s, uint8_t* out, size_t capacity) const
{
    size_t size = s.WireSize();
    // Nothing is written on refusal. The payload length must fit the header's 16 bits and the sack
    // length its single length byte, and a nonzero length needs a pointer.
    if (!out || size > capacity || s.payloadLength > 0xFFFF || s.sackLength > 255 || (s.payloadLength && !s.payload) ||
        (s.sackLength && !s.sack))
        return 0;
    struct Ext
    {
        uint8_t type;
        const uint8_t* data;
        size_t length;
    };
    uint8_t peer[utp::kPeerExtBytes];
    memcpy(peer, s.infoHash, utp::kHashBytes);
    memcpy(peer + utp::kHashBytes, s.peerId, utp::kPeerIdBytes);
    Ext exts[3];
    int n = 0;
    if (s.sackLength)
        exts[n++] = {utp::kExtSack, s.sack, s.sackLength};
    if (s.hasSynAnswer)
        exts[n++] = {utp::kExtSynAnswer, s.synAnswer, utp::kSynAnswerExtBytes};
    if (s.hasPeerInfo)
        exts[n++] = {utp::kExtPeer, peer, utp::kPeerExtBytes};

    utp::Header h;
    h.type = s.type;
    // The header names the first extension and each extension names its successor: with a sack and
    // peer info, the header says sack, the sack says peer, and peer says none.
    h.extension = n ? exts[0].type : utp::kExtNone;
    h.connectionId = s.connId;
    h.window = s.window;
    h.seq = s.seq;
    h.ack = s.ack;
    h.timestamp = s.timestamp;
    h.timestampDiff = s.timestampDiff;
    h.payloadLength = static_cast<uint16_t>(s.payloadLength);
    utp::WriteHeader(h, out);
    size_t at = utp::kHeaderBytes;
    for (int i = 0; i < n; ++i) {
        out[at] = i + 1 < n ? exts[i + 1].type : utp::kExtNone;
        out[at + 1] = static_cast<uint8_t>(exts[i].length);
        memcpy(out + at + 2, exts[i].data, exts[i].length);
        at += 2 + exts[i].length;
    }
    if (s.payloadLength)
        memcpy(out + at, s.payload, s.payloadLength);
    // A RESET goes out without a checksum.
    if (s.type != kUtpReset)
        utp::Stamp(out, size, s.timestamp, s.timestampDiff);
    return size;
}

std::vector<uint8_t> UtpCodec::Encode(const UtpSegment& segment) const
{
    std::vector<uint8_t> out(segment.WireSize());
    // A refused segment encodes to 0 bytes, so this resize empties the vector.
    out.resize(Encode(segment, out.data(), out.size()));
    return out;
}

UtpDecodeResult UtpCodec::Decode(const uint8_t* data, size_t length, UtpSegment* s) const
{
    *s = UtpSegment();
    utp::Parsed p;
    utp::ParseResult r = data ? utp::Parse(data, length, &p) : utp::ParseResult::kTooShort;
    if (r == utp::ParseResult::kTooShort || r == utp::ParseResult::kNotUtp || r == utp::ParseResult::kBadVersion)
        return UtpDecodeResult::kTooShort;
    const utp::Header& h = p.header;
    s->type = h.type;
    s->connId = h.connectionId;
    s->timestamp = h.timestamp;
    s->timestampDiff = h.timestampDiff;
    s->window = h.window;
    s->seq = h.seq;
    s->ack = h.ack;
    s->payloadLength = h.payloadLength;
    // From here on a failure still leaves the header fields readable, but payloadLength is then
    // only the header's figure and the payload pointer stays at its default.
    if (r == utp::ParseResult::kBadPayload)
        return UtpDecodeResult::kBadPayload;
    if (r == utp::ParseResult::kBadChecksum)
        return UtpDecodeResult::kBadChecksum;
    if (r == utp::ParseResult::kBadExtension)
        return UtpDecodeResult::kBadExtension;
    s->payload = p.payload;
    s->payloadLength = p.payloadLength;
    s->sack = p.sack;
    s->sackLength = p.sackLength;
    s->hasSynAnswer = p.synAnswer;
    memcpy(s->synAnswer, p.synAnswerBytes, sizeof s->synAnswer);
    s->hasPeerInfo = p.hasPeer;
    memcpy(s->infoHash, p.hash, sizeof s->infoHash);
    memcpy(s->peerId, p.peerId, sizeof s->peerId);
    return UtpDecodeResult::kOk;
}

const UtpCodec& UtpCodec::Instance()
{
    static const UtpCodec codec;
    return codec;
}
