// One UTP datagram as the connection reads and writes it: the header fields, the payload and
// the extensions it knows (1 selective acknowledgement, 2 the eight bytes of a SYN answer, 3
// the info hash and peer id of a SYN), and the codec that turns it into bytes and back (the
// wire format with its checksum lives with the codec). Pure code.
#pragma once

#include <cstddef>
#include <cstdint>

enum UtpPacketType : uint8_t
{
    kUtpData = 0,
    kUtpFin = 1,
    kUtpAck = 2,
    kUtpReset = 3,
    kUtpSyn = 4,
};

constexpr size_t kUtpHeaderSize = 30;
constexpr size_t kUtpPacketSize = 1438;
constexpr size_t kUtpPayloadSize = kUtpPacketSize - kUtpHeaderSize;  // 1408

struct UtpSegment
{
    uint8_t type = kUtpData;
    uint16_t connId = 0;
    uint32_t timestamp = 0;
    uint32_t timestampDiff = 0;
    uint32_t window = 0;
    uint16_t seq = 0;
    uint16_t ack = 0;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    // Extension 1: bit i (bit i mod 8 of byte i div 8) is packet ack + 2 + i. A length that is
    // 0 or not a multiple of 4 is left out by the decoder (sackLength 0).
    const uint8_t* sack = nullptr;
    size_t sackLength = 0;
    // Extension 2 (eight zero bytes when sent).
    bool hasSynAnswer = false;
    uint8_t synAnswer[8] = {};
    // Extension 3: info hash, then the sender's peer id.
    bool hasPeerInfo = false;
    uint8_t infoHash[20] = {};
    uint8_t peerId[20] = {};

    // Bytes on the wire: header, extensions, payload.
    size_t WireSize() const
    {
        return kUtpHeaderSize + (sackLength ? 2 + sackLength : 0) + (hasSynAnswer ? 10 : 0) + (hasPeerInfo ? 42 : 0) +
               payloadLength;
    }
};

enum class UtpDecodeResult
{
    kOk,
    kTooShort,      // below the 30-byte header
    kBadPayload,    // header, extensions and payload length do not fit the datagram
    kBadChecksum,
    kBadExtension,  // extension 2 not 8 bytes, 3 not 40, or one running past the datagram
};

class UtpConnectionCodec
{
public:
    // Writes the datagram (checksum included) into out; its length, 0 when it does not fit.
    virtual size_t Encode(const UtpSegment& segment, uint8_t* out, size_t capacity) const = 0;
    // Reads a datagram; the segment's pointers point into data.
    virtual UtpDecodeResult Decode(const uint8_t* data, size_t length, UtpSegment* segment) const = 0;

protected:
    ~UtpConnectionCodec() = default;
};
