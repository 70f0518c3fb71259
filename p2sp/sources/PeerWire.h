// The KyvP handshake and messages as bytes: builders for every message the engine sends and
// the decoder of one received message. Pure code: no socket, no clock, no Windows header.
//
// Handshake (68 bytes): 19, "KyvP protocol", 6 zero bytes, 8 reserved zero bytes, the task's
// 20-byte info hash, the sender's 20-byte peer id. Messages: a u32 big-endian length, then a
// one-byte id and its payload (numbers u32 big-endian); a length of 0 is a keep-alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr char kPeerProtocolName[] = "KyvP protocol";
constexpr size_t kPeerProtocolNameSize = 13;

enum PeerMessageId : uint8_t
{
    PEER_CHOKE = 0,
    PEER_UNCHOKE = 1,
    PEER_INTERESTED = 2,
    PEER_NOT_INTERESTED = 3,
    PEER_HAVE = 4,
    PEER_BITFIELD = 5,
    PEER_REQUEST = 6,
    PEER_PIECE = 7,
    PEER_CANCEL = 8,
    PEER_META_REQUEST = 9,
    PEER_META_RESPONSE = 10,
    PEER_HANDSHAKE = 100,  // the handshake's place among message ids (statistics, last id)
};

using PeerBytes = std::vector<uint8_t>;

// A block of a piece as a request or a piece message names it.
struct PeerBlockRef
{
    uint32_t index;
    uint32_t begin;
    uint32_t length;
};

struct PeerHandshake
{
    uint8_t infoHash[20];
    char peerId[20];
    int version;
    bool nameMatches;  // 19 and "KyvP protocol" at its place
};

PeerBytes BuildPeerHandshake(const uint8_t infoHash[20], const char peerId[20]);
// Reads the 68 bytes; false only when the first byte is not 19.
bool ParsePeerHandshake(const uint8_t* bytes, PeerHandshake* out);
// The protocol version: the decimal number in characters 4 to 7 of a peer id (0 when they are
// not all digits).
int PeerVersionFromId(const char peerId[20]);

PeerBytes BuildPeerKeepAlive();
// Messages without payload: choke, unchoke, interested, not interested.
PeerBytes BuildPeerSimple(uint8_t id);
PeerBytes BuildPeerHave(uint32_t index);
PeerBytes BuildPeerBitfield(const uint8_t* bytes, size_t length);
PeerBytes BuildPeerRequest(uint32_t index, uint32_t begin, uint32_t length);
PeerBytes BuildPeerCancel(uint32_t index, uint32_t begin, uint32_t length);
PeerBytes BuildPeerPiece(uint32_t index, uint32_t begin, const uint8_t* data, size_t length);
// The 13 bytes of a piece message before its data (the message for length bytes of data).
PeerBytes BuildPeerPieceHead(uint32_t index, uint32_t begin, size_t length);
PeerBytes BuildPeerMetaRequest(const uint8_t infoHash[20]);
PeerBytes BuildPeerMetaResponse(const uint8_t* bytes, size_t length);

// The 20-byte record of a deferred request: laid out like a request message (length 13, id 6)
// with index, begin and length as host-order numbers at offsets 5, 9 and 13, then spare bytes.
void BuildDeferredRecord(uint32_t index, uint32_t begin, uint32_t length, uint8_t record[20]);
void ReadDeferredRecord(const uint8_t record[20], uint32_t* index, uint32_t* begin, uint32_t* length);

struct PeerMessage
{
    uint8_t id = 0;
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;  // bit-field, piece data, metadata, info hash
    size_t dataLength = 0;
};

enum PeerDecodeResult
{
    PEER_DECODED = 0,
    PEER_KEEPALIVE = 1,
    // A fixed-length id with another length, an id without a use, or a frame that contradicts
    // its own length field: skipped, the connection stays.
    PEER_SKIPPED = 2,
};

// frame: the length field and the message (as the cutter gives it).
PeerDecodeResult DecodePeerMessage(const uint8_t* frame, size_t length, PeerMessage* out);
