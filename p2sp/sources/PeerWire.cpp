/*
 * Turns messages into byte vectors and received frames back into fields, keeping no state.
 * Builders start from Head, which writes the length and id, and append their payload; the piece
 * head is written by hand so that its data can follow separately. Decoding checks the frame
 * against its length field and the id's fixed length before it reads a number. Deferred records
 * share the request's layout but keep their numbers in host order, so they must not go through the
 * decoder.
 */
#include "p2sp/sources/PeerWire.h"

#include <cstring>

namespace {

void PutBe(PeerBytes& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

uint32_t GetBe(const uint8_t* p)
{
    // Each byte is widened before the shift; as a promoted int, a first byte of 0x80 or more would
    // run into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

PeerBytes Head(uint8_t id, size_t payload)
{
    PeerBytes out;
    out.reserve(5 + payload);
    // The length field counts the id and payload but not its own 4 bytes: a have message with 4
    // bytes of payload says 5 and takes 9.
    PutBe(out, static_cast<uint32_t>(1 + payload));
    out.push_back(id);
    return out;
}

PeerBytes Triple(uint8_t id, uint32_t a, uint32_t b, uint32_t c)
{
    PeerBytes out = Head(id, 12);
    PutBe(out, a);
    PutBe(out, b);
    PutBe(out, c);
    return out;
}

PeerBytes WithBytes(uint8_t id, const uint8_t* bytes, size_t length)
{
    PeerBytes out = Head(id, length);
    if (length)
        out.insert(out.end(), bytes, bytes + length);
    return out;
}

// The exact message length of the ids that have one (0: any).
uint32_t FixedLength(uint8_t id)
{
    switch (id) {
    case PEER_CHOKE:
    case PEER_UNCHOKE:
    case PEER_INTERESTED:
        return 1;
    // The id byte plus its payload: 1 + 4 here, 1 + 3 * 4 = 13 for three numbers, 1 + 20 = 21 for
    // an info hash.
    case PEER_HAVE:
        return 5;
    case PEER_REQUEST:
    case PEER_CANCEL:
        return 13;
    case PEER_META_REQUEST:
        return 21;
    default:
        return 0;
    }
}

}  // namespace

PeerBytes BuildPeerHandshake(const uint8_t infoHash[20], const char peerId[20])
{
    // Starting from zeros leaves bytes 14 to 27, between the name and the info hash, as they must
    // be.
    PeerBytes out(68, 0);
    out[0] = 19;
    memcpy(&out[1], kPeerProtocolName, kPeerProtocolNameSize);
    memcpy(&out[28], infoHash, 20);
    memcpy(&out[48], peerId, 20);
    return out;
}

// Needs 68 readable bytes, as no length is passed. When it answers false, out is left untouched.
bool ParsePeerHandshake(const uint8_t* bytes, PeerHandshake* out)
{
    if (bytes[0] != 19)
        return false;
    memcpy(out->infoHash, bytes + 28, 20);
    memcpy(out->peerId, bytes + 48, 20);
    out->version = PeerVersionFromId(out->peerId);
    // A wrong name still returns true with all fields filled, so callers must look at nameMatches
    // themselves.
    out->nameMatches = memcmp(bytes + 1, kPeerProtocolName, kPeerProtocolNameSize) == 0;
    return true;
}

int PeerVersionFromId(const char peerId[20])
{
    int version = 0;
    // An id starting "KyvP0123" gives 0, 1, 12, then 123. A result of 0 can mean either "0000" or
    // a character that is no digit.
    for (int i = 4; i < 8; ++i) {
        if (peerId[i] < '0' || peerId[i] > '9')
            return 0;
        version = version * 10 + (peerId[i] - '0');
    }
    return version;
}

PeerBytes BuildPeerKeepAlive() { return PeerBytes(4, 0); }
PeerBytes BuildPeerSimple(uint8_t id) { return Head(id, 0); }

PeerBytes BuildPeerHave(uint32_t index)
{
    PeerBytes out = Head(PEER_HAVE, 4);
    PutBe(out, index);
    return out;
}

PeerBytes BuildPeerBitfield(const uint8_t* bytes, size_t length) { return WithBytes(PEER_BITFIELD, bytes, length); }

PeerBytes BuildPeerRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    return Triple(PEER_REQUEST, index, begin, length);
}

PeerBytes BuildPeerCancel(uint32_t index, uint32_t begin, uint32_t length)
{
    return Triple(PEER_CANCEL, index, begin, length);
}

PeerBytes BuildPeerPieceHead(uint32_t index, uint32_t begin, size_t length)
{
    PeerBytes out;
    out.reserve(13);
    // 9 is the id and the two numbers, so 16384 bytes of data give a length of 16393. The data is
    // counted here though the caller has to send it after these 13 bytes.
    PutBe(out, static_cast<uint32_t>(9 + length));
    out.push_back(PEER_PIECE);
    PutBe(out, index);
    PutBe(out, begin);
    return out;
}

PeerBytes BuildPeerPiece(uint32_t index, uint32_t begin, const uint8_t* data, size_t length)
{
    PeerBytes out = BuildPeerPieceHead(index, begin, length);
    out.reserve(out.size() + length);
    if (length)
        out.insert(out.end(), data, data + length);
    return out;
}

PeerBytes BuildPeerMetaRequest(const uint8_t infoHash[20]) { return WithBytes(PEER_META_REQUEST, infoHash, 20); }

PeerBytes BuildPeerMetaResponse(const uint8_t* bytes, size_t length)
{
    return WithBytes(PEER_META_RESPONSE, bytes, length);
}

void BuildDeferredRecord(uint32_t index, uint32_t begin, uint32_t length, uint8_t record[20])
{
    memset(record, 0, 20);
    PeerBytes head = Head(PEER_REQUEST, 12);
    // Takes only the length field and id, which stay big-endian.
    memcpy(record, head.data(), 5);
    // memcpy because offsets 5, 9 and 13 are not aligned for a 32-bit access. Bytes 17 to 19 stay
    // zero.
    memcpy(record + 5, &index, 4);
    memcpy(record + 9, &begin, 4);
    memcpy(record + 13, &length, 4);
}

void ReadDeferredRecord(const uint8_t record[20], uint32_t* index, uint32_t* begin, uint32_t* length)
{
    memcpy(index, record + 5, 4);
    memcpy(begin, record + 9, 4);
    memcpy(length, record + 13, 4);
}

PeerDecodeResult DecodePeerMessage(const uint8_t* frame, size_t length, PeerMessage* out)
{
    *out = PeerMessage();
    if (length < 4)
        return PEER_SKIPPED;
    uint32_t n = GetBe(frame);
    // The frame must hold exactly one message: a length field of 5 needs 9 bytes.
    if (size_t(n) + 4 != length)
        return PEER_SKIPPED;
    if (n == 0)
        return PEER_KEEPALIVE;
    // n is at least 1 here, so the id at frame[4] exists; body may be the end of the frame when
    // there is no payload.
    const uint8_t* body = frame + 5;
    out->id = frame[4];
    uint32_t fixed = FixedLength(out->id);
    // This is also what keeps the number reads below inside the frame for have, request and
    // cancel.
    if (fixed && n != fixed)
        return PEER_SKIPPED;
    switch (out->id) {
    case PEER_CHOKE:
    case PEER_UNCHOKE:
    case PEER_INTERESTED:
        return PEER_DECODED;
    case PEER_HAVE:
        out->index = GetBe(body);
        return PEER_DECODED;
    case PEER_REQUEST:
    case PEER_CANCEL:
        out->index = GetBe(body);
        out->begin = GetBe(body + 4);
        out->length = GetBe(body + 8);
        return PEER_DECODED;
    case PEER_PIECE:
        // The piece has no fixed length, so its two numbers need their own check; n of 9 is a
        // piece without data.
        if (n < 9)
            return PEER_SKIPPED;
        out->index = GetBe(body);
        out->begin = GetBe(body + 4);
        // Points into the frame, not at a copy, so the message may be used only as long as the
        // frame's bytes live.
        out->data = body + 8;
        out->dataLength = n - 9;
        out->length = static_cast<uint32_t>(out->dataLength);
        return PEER_DECODED;
    case PEER_BITFIELD:
    case PEER_META_RESPONSE:
    case PEER_META_REQUEST:
        out->data = body;
        out->dataLength = n - 1;
        return PEER_DECODED;
    // PEER_NOT_INTERESTED ends here too, like an unknown id, but out->id is already set.
    default:
        return PEER_SKIPPED;
    }
}
