/*
 * Turns requests into byte vectors and replies back into structs, keeping no state between calls.
 * The request builders start from Head, which returns a zeroed packet with length and type set, so
 * bytes a builder leaves alone go out as 0. For input, ClassifyTrackerDatagram or CutTrackerFrame
 * settles what the bytes are, TrackerReplyLongEnough checks the size against the type, and a
 * reader then picks out the fields. ReadTrackerLoginReply, ReadTrackerNotify and TrackerPeerAt
 * check no length themselves, so they depend on that order.
 */
#include "p2sp/sources/TrackerPackets.h"

#include "base/ByteOrder.h"

#include <cstring>

namespace {

using ByteOrder::Get16;
using ByteOrder::Get32;
using ByteOrder::Put16;
using ByteOrder::Put32;
using ByteOrder::Put32Le;

// A packet of its length with the head filled; the sequence bytes are the caller's.
TrackerPacket Head(uint16_t type, size_t length)
{
    TrackerPacket packet(length, 0);
    Put16(&packet[0], static_cast<uint16_t>(length));
    Put16(&packet[2], type);
    return packet;
}

// Common start of the requests that carry an id: the sequence little-endian in bytes 4 to 7, the
// id in bytes 8 to 27. The length must be at least 28, or the copy runs past the vector.
TrackerPacket WithPeerId(uint16_t type, size_t length, uint32_t seq, const char peerId[20])
{
    TrackerPacket packet = Head(type, length);
    Put32Le(&packet[4], seq);
    std::memcpy(&packet[8], peerId, 20);
    return packet;
}

}  // namespace

TrackerPacket BuildTrackerLogin(uint32_t seq, const char peerId[20], uint32_t lanIp, uint16_t listenPort,
                                uint8_t natType)
{
    // WithPeerId would write the sequence little-endian, so it gets 0 and the next line writes the
    // value big-endian: 1 becomes 00 00 00 01 here, 01 00 00 00 elsewhere.
    TrackerPacket packet = WithPeerId(kTrackerLogin, kTrackerLoginBytes, 0, peerId);
    Put32(&packet[4], seq);
    Put32(&packet[28], lanIp);
    Put16(&packet[32], listenPort);
    packet[34] = natType;
    return packet;
}

TrackerPacket BuildTrackerLogout(uint32_t seq, const char peerId[20])
{
    return WithPeerId(kTrackerLogout, kTrackerLogoutBytes, seq, peerId);
}

TrackerPacket BuildTrackerShare(uint16_t type, uint32_t seq, const char peerId[20], const uint8_t hash[20])
{
    TrackerPacket packet = WithPeerId(type, kTrackerShareBytes, seq, peerId);
    std::memcpy(&packet[28], hash, 20);
    return packet;
}

TrackerPacket BuildTrackerKeepAlive() { return Head(kTrackerKeepAlive, kTrackerKeepAliveBytes); }

uint16_t HeartbeatLimitField(uint32_t uploadLimit)
{
    // 1048576 B/s gives 1024. A limit below 1024 B/s shifts down to 0 and goes out as 0xFFFF, just
    // as no limit does.
    uint16_t field = static_cast<uint16_t>(uploadLimit >> 10);
    return field == 0 ? 0xFFFF : field;
}

TrackerPacket BuildTrackerHeartbeat(uint32_t seq, const char peerId[20], uint32_t uploadLimit, uint32_t uploadAverage,
                                    uint32_t peakTotal, uint32_t peakP2p)
{
    TrackerPacket packet = WithPeerId(kTrackerHeartbeat, kTrackerHeartbeatBytes, seq, peerId);
    Put16(&packet[28], HeartbeatLimitField(uploadLimit));
    Put16(&packet[30], static_cast<uint16_t>(uploadAverage >> 10));
    Put16(&packet[32], static_cast<uint16_t>(peakTotal));
    Put16(&packet[34], static_cast<uint16_t>(peakP2p));
    return packet;
}

TrackerPacket BuildTrackerQuery(uint32_t seq, const char peerId[20], const uint8_t hash[20])
{
    TrackerPacket packet = WithPeerId(kTrackerQuery, kTrackerQueryBytes, seq, peerId);
    std::memcpy(&packet[28], hash, 20);
    // The only byte set after the hash; 48, 49 and 51 to 55 stay 0.
    packet[50] = 1;
    return packet;
}

TrackerPacket BuildTrackerTraversal(uint32_t seq, const char peerId[20], const char remoteId[20],
                                    const uint8_t hash[20], uint16_t listenPort, uint8_t natType)
{
    TrackerPacket packet = WithPeerId(kTrackerTraversal, kTrackerTraversalBytes, seq, peerId);
    std::memcpy(&packet[28], remoteId, 20);
    std::memcpy(&packet[48], hash, 20);
    Put16(&packet[68], natType == 0 ? listenPort : 0);
    packet[70] = natType;
    return packet;
}

TrackerDatagram ClassifyTrackerDatagram(const uint8_t* data, size_t length)
{
    if (data == nullptr || length <= 4)
        return TrackerDatagram::Drop;
    // Tested before the length field: four leading zeros would also read as length 0 and be
    // dropped.
    if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0)
        return TrackerDatagram::Utp;
    // A 6-byte datagram whose length field says 6 still counts as Tracker; TrackerReplyLongEnough
    // is what refuses it for lacking the 8-byte head.
    return Get16(data) == length ? TrackerDatagram::Tracker : TrackerDatagram::Drop;
}

uint16_t TrackerLength(const uint8_t* packet) { return Get16(packet); }
uint16_t TrackerType(const uint8_t* packet) { return Get16(packet + 2); }

size_t TrackerReplyMinimum(uint16_t type)
{
    // A minimum is the last offset read plus one: the login reader ends at byte 14, so 15; the
    // notify reader ends at byte 54, so 55. Raise the number when a reader takes a later field.
    switch (type) {
    case kTrackerLogin:
        return 15;
    case kTrackerLoginStatus:
        return 9;
    case kTrackerShare:
    case kTrackerDelShare:
    case kTrackerTraversal:
        return 29;
    case kTrackerNotify:
        return 55;
    case kTrackerQuery:
        return kTrackerPeerListHeadBytes;
    default:
        return kTrackerHeadBytes;
    }
}

bool TrackerReplyLongEnough(const uint8_t* packet, size_t length)
{
    // The order matters: the type sits in bytes 2 and 3, so it may be read only once the head is
    // known to be there.
    return packet != nullptr && length >= kTrackerHeadBytes && length >= TrackerReplyMinimum(TrackerType(packet));
}

TrackerLoginReply ReadTrackerLoginReply(const uint8_t* packet)
{
    return TrackerLoginReply{Get32(packet + 8), Get16(packet + 12), packet[14]};
}

TrackerNotify ReadTrackerNotify(const uint8_t* packet)
{
    TrackerNotify notify{};
    std::memcpy(notify.hash, packet + 8, 20);
    std::memcpy(notify.peerId, packet + 28, 20);
    notify.ip = Get32(packet + 48);
    notify.port = Get16(packet + 52);
    notify.natType = packet[54];
    return notify;
}

uint8_t PeerIdVersion(const char peerId[20])
{
    unsigned value = 0;
    // "0123" gives 123, "12x4" gives 12, and no leading digit gives 0. "1234" is cut to a byte
    // below and becomes 210.
    for (int i = 4; i < 8 && peerId[i] >= '0' && peerId[i] <= '9'; ++i)
        value = value * 10 + unsigned(peerId[i] - '0');
    return static_cast<uint8_t>(value);
}

TrackerPacket BuildNotifyPeerList(const TrackerNotify& notify)
{
    // 44 head bytes plus one 20-byte entry make 64, so TrackerPeerCount finds exactly one peer.
    // Bytes 0 to 7 stay 0, so the list has no length or type to check.
    TrackerPacket list(kTrackerNotifyListBytes, 0);
    std::memcpy(&list[8], notify.hash, 20);
    list[28] = 0;
    list[30] = 1;
    list[31] = kTrackerNotifyListMarker;
    Put32(&list[32], 1);
    Put32(&list[36], 1);
    uint8_t* entry = &list[kTrackerPeerListHeadBytes];
    // The entry holds only the last 12 characters of the id, so the version from characters 4 to 7
    // is stored separately in byte 19.
    std::memcpy(entry, notify.peerId + 8, 12);
    Put32(entry + 12, notify.ip);
    Put16(entry + 16, notify.port);
    entry[18] = notify.natType;
    entry[19] = PeerIdVersion(notify.peerId);
    return list;
}

bool ReadTrackerPeerList(const uint8_t* packet, size_t length, TrackerPeerListHead* head)
{
    if (packet == nullptr || length < kTrackerPeerListHeadBytes)
        return false;
    std::memcpy(head->hash, packet + 8, 20);
    head->result = packet[28];
    head->count = packet[30];
    head->marker = packet[31];
    head->known = Get32(packet + 32);
    head->seeds = Get32(packet + 36);
    return true;
}

size_t TrackerPeerCount(size_t length)
{
    // Counts whole entries by size, not by the head's count byte: 100 bytes give (100 - 44) / 20 =
    // 2, and the 16 left over are ignored. The guard keeps the unsigned subtraction from wrapping.
    return length < kTrackerPeerListHeadBytes ? 0 : (length - kTrackerPeerListHeadBytes) / sizeof(TrackerPeerEntry);
}

const TrackerPeerEntry* TrackerPeerAt(const uint8_t* packet, size_t index)
{
    // Points into the packet, so it lives no longer than that buffer; index must be below
    // TrackerPeerCount. The entry has only byte-sized members, so no alignment is needed.
    return reinterpret_cast<const TrackerPeerEntry*>(packet + kTrackerPeerListHeadBytes +
                                                     index * sizeof(TrackerPeerEntry));
}

TrackerFrame CutTrackerFrame(const uint8_t* buffer, size_t size, size_t* frameLength)
{
    if (size < 2)
        return TrackerFrame::NeedMore;
    size_t length = Get16(buffer);
    // Lengths 0 to 7 are settled before waiting for more bytes, because no further data could
    // complete such a frame. A length of 36 with 20 bytes buffered is NeedMore, and *frameLength
    // is then left unwritten.
    if (length == 0)
        return TrackerFrame::Stop;
    if (length < kTrackerHeadBytes)
        return TrackerFrame::Bad;
    if (size < length)
        return TrackerFrame::NeedMore;
    *frameLength = length;
    return TrackerFrame::Frame;
}
