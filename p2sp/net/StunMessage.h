// Binding requests and responses of classic STUN (RFC 3489), as the NAT detection sends and
// reads them. Pure code: no sockets, no clock; numbers on the wire are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class StunMessage
{
public:
    static constexpr uint16_t kBindingRequest = 0x0001;
    static constexpr uint16_t kBindingResponse = 0x0101;
    static constexpr size_t kHeaderSize = 20;
    static constexpr size_t kIdSize = 16;
    static constexpr size_t kRequestSize = 28;
    static constexpr uint32_t kChangeIp = 0x04;
    static constexpr uint32_t kChangePort = 0x02;

    enum Attribute : uint16_t
    {
        MAPPED_ADDRESS = 0x0001,
        RESPONSE_ADDRESS = 0x0002,
        CHANGE_REQUEST = 0x0003,
        SOURCE_ADDRESS = 0x0004,
        CHANGED_ADDRESS = 0x0005,
        USERNAME = 0x0006,
        PASSWORD = 0x0007,
        MESSAGE_INTEGRITY = 0x0008,
        ERROR_CODE = 0x0009,
        UNKNOWN_ATTRIBUTES = 0x000A,
        REFLECTED_FROM = 0x000B,
    };

    struct Address
    {
        bool present = false;
        uint32_t ip = 0;  // host order
        uint16_t port = 0;
    };

    // What a datagram says. A datagram shorter than the header parses to nothing.
    struct Parsed
    {
        uint16_t type = 0;
        uint8_t id[kIdSize] = {};
        // The header's length field equals the datagram length minus the header.
        bool lengthMatches = false;
        // Every attribute was read (no unknown mandatory type, no wrong or overlong length).
        bool complete = false;
        Address mapped;
        Address changed;
    };

    // The 28-byte Binding Request: type 1, length 8, the id, CHANGE-REQUEST with the flags.
    static std::vector<uint8_t> BuildBindingRequest(const uint8_t id[kIdSize], uint32_t changeFlags);
    // false under 20 bytes. Attributes are read in order while each lies inside both the
    // datagram and the header's length; what was read before a stop is kept.
    static bool Parse(const uint8_t* data, size_t length, Parsed* out);
};
