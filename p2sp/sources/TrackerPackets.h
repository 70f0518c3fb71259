// The tracker protocol on the wire: every packet the tracker client sends and every reply it
// takes, byte by byte. Pure code: no socket, no clock, no platform header. Multi-byte fields are
// big-endian except the sequence value, which most requests write little-endian; the client
// matches a reply to its request by the four raw sequence bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum TrackerPacketType : uint16_t
{
    kTrackerLogin = 0x0301,        // request and reply
    kTrackerLogout = 0x0302,
    kTrackerLoginStatus = 0x0303,  // reply
    kTrackerShare = 0x0304,        // request and reply
    kTrackerDelShare = 0x0305,     // request and reply
    kTrackerIgnored = 0x0307,      // reply, nothing to do
    kTrackerNotify = 0x0312,       // reply
    kTrackerKeepAlive = 0x0330,
    kTrackerHeartbeat = 0x0340,
    kTrackerQuery = 0x0350,        // request; its reply is the peer list
    kTrackerTraversal = 0x0517,    // request and reply
};

constexpr size_t kTrackerHeadBytes = 8;
constexpr size_t kTrackerLoginBytes = 36;
constexpr size_t kTrackerLogoutBytes = 28;
constexpr size_t kTrackerShareBytes = 48;
constexpr size_t kTrackerKeepAliveBytes = 8;
constexpr size_t kTrackerHeartbeatBytes = 36;
constexpr size_t kTrackerQueryBytes = 56;
constexpr size_t kTrackerTraversalBytes = 72;
constexpr size_t kTrackerPeerListHeadBytes = 44;
constexpr size_t kTrackerNotifyListBytes = 64;
constexpr uint8_t kTrackerNotifyListMarker = 0xFF;

// One entry of a peer list, exactly as on the wire.
struct TrackerPeerEntry
{
    char idTail[12];     // characters 8 to 19 of the peer's id
    uint8_t ip[4];       // IPv4, network order
    uint8_t port[2];     // TCP port, network order
    uint8_t natType;     // 0: accepts incoming connections
    uint8_t version;     // the number in characters 4 to 7 of the peer's id

    uint32_t IpHostOrder() const
    {
        return uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3];
    }
    uint16_t PortHostOrder() const { return static_cast<uint16_t>(port[0] << 8 | port[1]); }
};
static_assert(sizeof(TrackerPeerEntry) == 20, "tracker peer entry is 20 bytes");

using TrackerPacket = std::vector<uint8_t>;

// ---- Requests ----
// peerId and hashes are 20 bytes each; addresses and ports are host-order numbers.

// Sequence big-endian. lanIp: the LAN IPv4 in host order (written in network order).
TrackerPacket BuildTrackerLogin(uint32_t seq, const char peerId[20], uint32_t lanIp, uint16_t listenPort,
                                uint8_t natType);
TrackerPacket BuildTrackerLogout(uint32_t seq, const char peerId[20]);
// type: kTrackerShare or kTrackerDelShare.
TrackerPacket BuildTrackerShare(uint16_t type, uint32_t seq, const char peerId[20], const uint8_t hash[20]);
TrackerPacket BuildTrackerKeepAlive();
// uploadLimit in B/s (0 = none); the others as the speed limiter gives them.
TrackerPacket BuildTrackerHeartbeat(uint32_t seq, const char peerId[20], uint32_t uploadLimit, uint32_t uploadAverage,
                                    uint32_t peakTotal, uint32_t peakP2p);
TrackerPacket BuildTrackerQuery(uint32_t seq, const char peerId[20], const uint8_t hash[20]);
// listenPort is written only for an Open engine (natType 0).
TrackerPacket BuildTrackerTraversal(uint32_t seq, const char peerId[20], const char remoteId[20],
                                    const uint8_t hash[20], uint16_t listenPort, uint8_t natType);
// The upload limit as the heartbeat carries it: KiB/s cut to 16 bits, 0xFFFF for none.
uint16_t HeartbeatLimitField(uint32_t uploadLimit);

// ---- Datagrams and replies ----

enum class TrackerDatagram
{
    Drop,     // too short, or its length field is not its size
    Utp,      // the first four bytes are zero
    Tracker,
};
TrackerDatagram ClassifyTrackerDatagram(const uint8_t* data, size_t length);

uint16_t TrackerLength(const uint8_t* packet);
uint16_t TrackerType(const uint8_t* packet);
// The fewest bytes a reply of this type must hold for what its handler reads (0 for a type
// whose handler reads nothing beyond the head).
size_t TrackerReplyMinimum(uint16_t type);
bool TrackerReplyLongEnough(const uint8_t* packet, size_t length);

struct TrackerLoginReply
{
    uint32_t ip;    // host order
    uint16_t port;  // host order
    uint8_t result;
};
TrackerLoginReply ReadTrackerLoginReply(const uint8_t* packet);

struct TrackerNotify
{
    uint8_t hash[20];
    char peerId[20];
    uint32_t ip;    // host order
    uint16_t port;  // host order
    uint8_t natType;
};
TrackerNotify ReadTrackerNotify(const uint8_t* packet);
// The decimal number in characters 4 to 7 of a peer id (digits up to the first other
// character), cut to a byte.
uint8_t PeerIdVersion(const char peerId[20]);
// The one-entry peer list made from a notify (its head carries nothing).
TrackerPacket BuildNotifyPeerList(const TrackerNotify& notify);

struct TrackerPeerListHead
{
    uint8_t hash[20];
    uint8_t result;
    uint8_t count;
    uint8_t marker;
    uint32_t known;
    uint32_t seeds;
};
// false for a list shorter than its head.
bool ReadTrackerPeerList(const uint8_t* packet, size_t length, TrackerPeerListHead* head);
size_t TrackerPeerCount(size_t length);
const TrackerPeerEntry* TrackerPeerAt(const uint8_t* packet, size_t index);

// ---- Agent channel framing ----

enum class TrackerFrame
{
    NeedMore,  // fewer bytes buffered than the frame needs
    Frame,     // a whole frame of *frameLength bytes starts the buffer
    Stop,      // length field 0: nothing more is delivered
    Bad,       // length field 1-7, shorter than a head: the channel closes
};
TrackerFrame CutTrackerFrame(const uint8_t* buffer, size_t size, size_t* frameLength);
