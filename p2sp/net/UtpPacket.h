// UTP datagrams on the shared UDP port, byte by byte. Pure code: no sockets, no clock; every
// multi-byte field is big-endian.
//
//   0  4  zero (marks UTP among the tracker packets of the shared port)
//   4  4  checksum over bytes 8 to the end (UtpCrc32), 0 = not checked
//   8  1  type (high 4 bits), version 1 (low 4 bits)
//   9  1  type of the first extension, 0 = none
//  10  2  connection id
//  12  4  timestamp (sender's microsecond clock, low 32 bits)
//  16  4  timestamp difference (the sender's last one-way delay measured on this connection)
//  20  4  window (bytes the sender is willing to receive)
//  24  2  sequence number
//  26  2  acknowledgement number
//  28  2  payload length
//
// Extensions follow as a chain {type of the next one, length, data}; the payload follows the
// last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The checksum: the reflected CRC-32 (polynomial 0xEDB88320) started from 0xFFFFFFFE and not
// inverted at the end.
uint32_t UtpCrc32(const uint8_t* data, size_t length);

namespace utp
{
constexpr size_t kHeaderBytes = 30;
constexpr uint8_t kVersion = 1;
constexpr size_t kMaxPayload = 1408;
constexpr size_t kPacketBytes = kHeaderBytes + kMaxPayload;
constexpr size_t kSynBytes = 72;
constexpr size_t kSynAnswerBytes = 40;
constexpr size_t kHashBytes = 20;
constexpr size_t kPeerIdBytes = 20;

enum Type : uint8_t
{
    kData = 0,
    kFin = 1,
    kAck = 2,
    kReset = 3,
    kSyn = 4,
};

enum Extension : uint8_t
{
    kExtNone = 0,
    kExtSack = 1,       // selective acknowledgement bits from acknowledgement number + 2
    kExtSynAnswer = 2,  // 8 zero bytes in the answer to a SYN
    kExtPeer = 3,       // info hash (20) + PeerId (20) in a SYN
};
constexpr size_t kSynAnswerExtBytes = 8;
constexpr size_t kPeerExtBytes = kHashBytes + kPeerIdBytes;

struct Header
{
    uint32_t checksum = 0;
    uint8_t type = kData;
    uint8_t version = kVersion;
    uint8_t extension = kExtNone;
    uint16_t connectionId = 0;
    uint32_t timestamp = 0;
    uint32_t timestampDiff = 0;
    uint32_t window = 0;
    uint16_t seq = 0;
    uint16_t ack = 0;
    uint16_t payloadLength = 0;
};

// Reads the 30-byte header; false when fewer bytes are given (nothing else is checked).
bool ReadHeader(const uint8_t* data, size_t length, Header* out);
// Writes the 30 bytes: the zero marker, then every field as given.
void WriteHeader(const Header& header, uint8_t* out);
// The name of a type as the log writes it ("data", "fin", "ack", "rst", "syn"), else null.
const char* TypeName(uint8_t type);

// Stamps a built datagram for sending: timestamp, timestamp difference, then the checksum over
// bytes 8 to the end. Nothing happens below 30 bytes.
void Stamp(uint8_t* datagram, size_t length, uint32_t timestamp, uint32_t timestampDiff);
// Writes the checksum over bytes 8 to the end into bytes 4-7.
void Seal(uint8_t* datagram, size_t length);

enum class ParseResult
{
    kOk,
    kTooShort,       // under 30 bytes
    kNotUtp,         // the first four bytes are not zero
    kBadVersion,     // version other than 1
    kBadPayload,     // 30 + extensions + payload length do not fit in the datagram
    kBadChecksum,    // a checksum that is not 0 and differs from the computed one
    kBadExtension,   // extension 2 not 8 bytes, 3 not 40, or one running past the datagram
};

// What one datagram says. Pointers point into the parsed bytes.
struct Parsed
{
    Header header;
    // Selective acknowledgement bits (a length of 0 or not a multiple of 4 is ignored).
    const uint8_t* sack = nullptr;
    size_t sackLength = 0;
    bool synAnswer = false;
    uint8_t synAnswerBytes[kSynAnswerExtBytes] = {};
    bool hasPeer = false;
    uint8_t hash[kHashBytes] = {};
    uint8_t peerId[kPeerIdBytes] = {};
    size_t extensionBytes = 0;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    // Set when checked and it matched; false also for a datagram that carries checksum 0.
    bool checksumChecked = false;
};

// Checks in this order: size, marker, version, 30 + payload length, checksum (when not 0),
// the extension chain, then 30 + extensions + payload length. What was read before a failure
// stays in out (at least the header once the size is enough).
ParseResult Parse(const uint8_t* data, size_t length, Parsed* out);

// Builders. The datagrams come back with timestamps and checksum 0; Stamp them when sending
// (the RESET goes out as built: it carries no checksum).
std::vector<uint8_t> Build(const Header& header, const uint8_t* payload, size_t payloadLength);
// SYN: type 4 with extension 3 (hash, PeerId), no payload: 72 bytes.
std::vector<uint8_t> BuildSyn(uint16_t connectionId, uint32_t window, uint16_t seq, uint16_t ack,
                              const uint8_t hash[kHashBytes], const uint8_t peerId[kPeerIdBytes]);
// Acknowledgement: type 2, no payload; with sack bits (36 bytes for 4) or as the answer to a
// SYN with extension 2 (40 bytes), else 30 bytes.
std::vector<uint8_t> BuildAck(uint16_t connectionId, uint32_t window, uint16_t seq, uint16_t ack,
                              const uint8_t* sack, size_t sackLength, bool synAnswer);
// RESET: 30 bytes, no checksum, type 3 version 1, timestamps and window 0, the offending
// datagram's connection id, acknowledgement number = its sequence number.
std::vector<uint8_t> BuildReset(uint16_t connectionId, uint16_t seq, uint16_t ack);

// Wrap-aware order of 16-bit sequence numbers: a before b when (b - a) < (a - b).
inline bool SeqBefore(uint16_t a, uint16_t b)
{
    return static_cast<uint16_t>(b - a) < static_cast<uint16_t>(a - b);
}
} // namespace utp
