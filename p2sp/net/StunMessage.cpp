/*
 * Builds the one kind of STUN request the detection sends and picks the mapped and changed
 * addresses out of what comes back. BuildBindingRequest writes a fixed 28-byte datagram. Parse
 * reads the header, then walks the attributes, asking LengthAllowed about each before touching its
 * value. A stop in the middle still returns true, so callers have to look at the present flags and
 * not at the return value alone.
 */
#include "p2sp/net/StunMessage.h"

#include "base/ByteOrder.h"

#include <cstring>

namespace {

using ByteOrder::Get16;
using ByteOrder::Get32;

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Whether a known attribute's length is acceptable; false also for an unknown type below
// 0x8000 (which stops the parse). skip: an unknown optional type.
bool LengthAllowed(uint16_t type, uint16_t length, bool* skip)
{
    *skip = false;
    switch (type) {
    case 0x0001:
    case 0x0002:
    case 0x0004:
    case 0x0005:
    case 0x000B:
    case 0x0020:
    case 0x0050:
        // Parse reads address values up to byte 7 and relies on this exact length.
        return length == 8;
    case 0x0003:
        return length == 4;
    case 0x0006:
    case 0x0007:
    case 0x0022:
        return length <= 255 && length % 4 == 0;
    case 0x0008:
        return length == 20;
    case 0x0009:
        return length <= 261;
    case 0x000A:
        return length <= 16 && length % 4 == 0;
    case 0x0021:
        return length == 0;
    default:
        // In RFC 3489 types from 0x8000 up are optional, so a reader may step over them.
        if (type >= 0x8000) {
            *skip = true;
            return true;
        }
        return false;
    }
}

} // namespace

std::vector<uint8_t> StunMessage::BuildBindingRequest(const uint8_t id[kIdSize], uint32_t changeFlags)
{
    std::vector<uint8_t> out;
    out.reserve(kRequestSize);
    Put16(out, kBindingRequest);
    // The length leaves out the 20-byte header: 4 bytes of attribute head plus 4 of flags.
    Put16(out, 8);
    out.insert(out.end(), id, id + kIdSize);
    Put16(out, CHANGE_REQUEST);
    Put16(out, 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(changeFlags >> shift));
    return out;
}

bool StunMessage::Parse(const uint8_t* data, size_t length, Parsed* out)
{
    *out = Parsed();
    if (!data || length < kHeaderSize)
        return false;
    out->type = Get16(data);
    size_t declared = Get16(data + 2);
    std::memcpy(out->id, data + 4, kIdSize);
    out->lengthMatches = declared == length - kHeaderSize;
    // Type and id stay valid here, but no attribute is read.
    if (!out->lengthMatches)
        return true;
    size_t end = kHeaderSize + declared;
    size_t at = kHeaderSize;
    while (at < end) {
        if (end - at < 4)
            return true;
        uint16_t type = Get16(data + at);
        uint16_t valueLength = Get16(data + at + 2);
        at += 4;
        bool skip = false;
        // Comparing with the bytes left, instead of adding to at, keeps the value inside the
        // datagram without overflow.
        if (valueLength > end - at || !LengthAllowed(type, valueLength, &skip))
            return true;
        const uint8_t* value = data + at;
        if (!skip && (type == MAPPED_ADDRESS || type == CHANGED_ADDRESS || type == RESPONSE_ADDRESS ||
                      type == SOURCE_ADDRESS || type == REFLECTED_FROM || type == 0x0020 || type == 0x0050)) {
            if (value[1] != 1)  // family: IPv4 only
                return true;
            Address address;
            address.present = true;
            address.port = Get16(value + 2);
            address.ip = Get32(value + 4);
            // A repeated attribute replaces the earlier one. The other address types are checked
            // for their family and then dropped.
            if (type == MAPPED_ADDRESS)
                out->mapped = address;
            else if (type == CHANGED_ADDRESS)
                out->changed = address;
        }
        at += valueLength;
    }
    out->complete = true;
    return true;
}
