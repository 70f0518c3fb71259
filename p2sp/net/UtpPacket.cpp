/*
 * Converts UTP datagrams between raw bytes and structs, and computes their checksum. Parse reads
 * the fixed header, validates it, then walks the extension chain to find where the payload starts.
 * The builders fill a Header, lay any extension or payload behind it and return the bytes with
 * checksum 0. Stamp then writes the send times into such a buffer and ends with Seal, so it has to
 * come after the last change to the bytes.
 */
#include "p2sp/net/UtpPacket.h"

#include "base/ByteOrder.h"

#include <cstring>

namespace
{

using ByteOrder::Get16;
using ByteOrder::Get32;
using ByteOrder::Put16;
using ByteOrder::Put32;

struct CrcTable
{
    uint32_t entry[256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight shift steps fold one byte value into its table entry. For i = 128, seven steps
            // shift it down to 1 and the eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};

const CrcTable& Table()
{
    static const CrcTable table;
    return table;
}

} // namespace

uint32_t UtpCrc32(const uint8_t* data, size_t length)
{
    const CrcTable& table = Table();
    uint32_t crc = 0xFFFFFFFEu;
    // Null data skips the loop, so the start value comes back, the same as for length 0.
    for (size_t i = 0; data && i < length; ++i)
        crc = table.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

namespace utp
{
bool ReadHeader(const uint8_t* data, size_t length, Header* out)
{
    if (!data || length < kHeaderBytes)
        return false;
    out->checksum = Get32(data + 4);
    out->type = data[8] >> 4;
    out->version = data[8] & 0x0F;
    out->extension = data[9];
    out->connectionId = Get16(data + 10);
    out->timestamp = Get32(data + 12);
    out->timestampDiff = Get32(data + 16);
    out->window = Get32(data + 20);
    out->seq = Get16(data + 24);
    out->ack = Get16(data + 26);
    out->payloadLength = Get16(data + 28);
    return true;
}

void WriteHeader(const Header& h, uint8_t* out)
{
    Put32(out, 0);
    Put32(out + 4, h.checksum);
    // Type and version share one byte: a SYN (4) of version 1 becomes 0x41. The masks keep an
    // oversized value out of the other half.
    out[8] = static_cast<uint8_t>((h.type & 0x0F) << 4 | (h.version & 0x0F));
    out[9] = h.extension;
    Put16(out + 10, h.connectionId);
    Put32(out + 12, h.timestamp);
    Put32(out + 16, h.timestampDiff);
    Put32(out + 20, h.window);
    Put16(out + 24, h.seq);
    Put16(out + 26, h.ack);
    Put16(out + 28, h.payloadLength);
}

const char* TypeName(uint8_t type)
{
    static const char* const names[] = {"data", "fin", "ack", "rst", "syn"};
    return type < 5 ? names[type] : nullptr;
}

void Seal(uint8_t* datagram, size_t length)
{
    if (!datagram || length < kHeaderBytes)
        return;
    // The sum starts at byte 8, so it covers neither the marker nor its own field, and sealing the
    // same bytes twice gives the same result.
    Put32(datagram + 4, UtpCrc32(datagram + 8, length - 8));
}

void Stamp(uint8_t* datagram, size_t length, uint32_t timestamp, uint32_t timestampDiff)
{
    if (!datagram || length < kHeaderBytes)
        return;
    Put32(datagram + 12, timestamp);
    Put32(datagram + 16, timestampDiff);
    // Sealing comes last because both timestamps lie within the bytes that the checksum covers.
    Seal(datagram, length);
}

ParseResult Parse(const uint8_t* data, size_t length, Parsed* out)
{
    *out = Parsed();
    if (!ReadHeader(data, length, &out->header))
        return ParseResult::kTooShort;
    if (Get32(data) != 0)
        return ParseResult::kNotUtp;
    const Header& h = out->header;
    if (h.version != kVersion)
        return ParseResult::kBadVersion;
    // This first test leaves extensions out, since their size is not known yet. It turns away an
    // impossible payload length before the checksum is computed.
    if (kHeaderBytes + h.payloadLength > length)
        return ParseResult::kBadPayload;
    if (h.checksum != 0) {
        if (UtpCrc32(data + 8, length - 8) != h.checksum)
            return ParseResult::kBadChecksum;
        out->checksumChecked = true;
    }

    size_t at = kHeaderBytes;
    uint8_t type = h.extension;
    while (type != kExtNone) {
        // The two-byte head must fit before it is read, and the body is tested separately once its
        // size is known.
        if (at + 2 > length)
            return ParseResult::kBadExtension;
        // An extension's own type comes from the link before it, and its first byte names the one
        // after. In a SYN, byte 9 says 3, byte 30 says 0 and byte 31 says 40, so the body starts
        // at 32, at moves to 72 and the loop ends.
        uint8_t next = data[at];
        size_t size = data[at + 1];
        const uint8_t* body = data + at + 2;
        if (at + 2 + size > length)
            return ParseResult::kBadExtension;
        if (type == kExtSack) {
            if (size != 0 && size % 4 == 0) {
                out->sack = body;
                out->sackLength = size;
            }
        } else if (type == kExtSynAnswer) {
            if (size != kSynAnswerExtBytes)
                return ParseResult::kBadExtension;
            out->synAnswer = true;
            std::memcpy(out->synAnswerBytes, body, size);
        } else if (type == kExtPeer) {
            if (size != kPeerExtBytes)
                return ParseResult::kBadExtension;
            out->hasPeer = true;
            std::memcpy(out->hash, body, kHashBytes);
            std::memcpy(out->peerId, body + kHashBytes, kPeerIdBytes);
        }
        // Types not handled above are stepped over by their size. Each round advances at least two
        // bytes, so even a chain of empty extensions runs out of datagram.
        at += 2 + size;
        type = next;
    }
    out->extensionBytes = at - kHeaderBytes;
    // The payload has to fit again behind the extensions. A 40-byte datagram with payload length
    // 10 passes the first test (30 + 10), but fails here if it also carries a 10-byte extension
    // (40 + 10). Bytes beyond the payload are tolerated.
    if (at + h.payloadLength > length)
        return ParseResult::kBadPayload;
    out->payload = data + at;
    out->payloadLength = h.payloadLength;
    return ParseResult::kOk;
}

std::vector<uint8_t> Build(const Header& header, const uint8_t* payload, size_t payloadLength)
{
    std::vector<uint8_t> out(kHeaderBytes + payloadLength);
    Header h = header;
    // The caller's checksum, extension and payload length are overridden, so the header matches
    // what is laid out here. Its timestamps are kept.
    h.checksum = 0;
    h.extension = kExtNone;
    h.payloadLength = static_cast<uint16_t>(payloadLength);
    WriteHeader(h, out.data());
    if (payloadLength)
        std::memcpy(out.data() + kHeaderBytes, payload, payloadLength);
    return out;
}

std::vector<uint8_t> BuildSyn(uint16_t connectionId, uint32_t window, uint16_t seq, uint16_t ack,
                              const uint8_t hash[kHashBytes], const uint8_t peerId[kPeerIdBytes])
{
    Header h;
    h.type = kSyn;
    h.extension = kExtPeer;
    h.connectionId = connectionId;
    h.window = window;
    h.seq = seq;
    h.ack = ack;
    std::vector<uint8_t> out(kSynBytes);
    WriteHeader(h, out.data());
    out[30] = kExtNone;
    out[31] = static_cast<uint8_t>(kPeerExtBytes);
    std::memcpy(&out[32], hash, kHashBytes);
    std::memcpy(&out[32 + kHashBytes], peerId, kPeerIdBytes);
    return out;
}

std::vector<uint8_t> BuildAck(uint16_t connectionId, uint32_t window, uint16_t seq, uint16_t ack,
                              const uint8_t* sack, size_t sackLength, bool synAnswer)
{
    Header h;
    h.type = kAck;
    h.connectionId = connectionId;
    h.window = window;
    h.seq = seq;
    h.ack = ack;
    std::vector<uint8_t> out(kHeaderBytes);
    // Either extension, never both: the answer to a SYN has nothing to acknowledge selectively.
    if (synAnswer) {
        h.extension = kExtSynAnswer;
        // The added bytes are zero, which already makes byte 30 kExtNone and ends the chain. Only
        // the length byte needs setting, as the answer's body is zeros too.
        out.resize(kHeaderBytes + 2 + kSynAnswerExtBytes, 0);
        out[31] = static_cast<uint8_t>(kSynAnswerExtBytes);
    } else if (sack && sackLength && sackLength <= 255) {
        // The limit of 255 is what the one-byte length can hold; a longer sack is left out and a
        // plain 30-byte acknowledgement results.
        h.extension = kExtSack;
        out.resize(kHeaderBytes + 2 + sackLength, 0);
        out[31] = static_cast<uint8_t>(sackLength);
        std::memcpy(&out[32], sack, sackLength);
    }
    // The header is written after the branches because they choose h.extension.
    WriteHeader(h, out.data());
    return out;
}

std::vector<uint8_t> BuildReset(uint16_t connectionId, uint16_t seq, uint16_t ack)
{
    Header h;
    h.type = kReset;
    h.connectionId = connectionId;
    h.seq = seq;
    h.ack = ack;
    std::vector<uint8_t> out(kHeaderBytes);
    WriteHeader(h, out.data());
    return out;
}
} // namespace utp
