// The peer list the tracker sends for an info hash (or the client makes from a notify), as the
// peer manager reads it: the head's figures and the 20-byte peer entries that fit the length,
// of which only those that can name a peer at all are kept. Pure: no platform, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One 20-byte entry of a tracker peer list, decoded.
struct PeerListEntry
{
    char tail[12];  // characters 8 to 19 of the peer's id
    uint32_t ip;    // network order
    uint16_t port;  // network order
    uint8_t nat;
    uint8_t version;
};

struct PeerListView
{
    static constexpr uint32_t kHeadBytes = 44;
    static constexpr uint32_t kEntryBytes = 20;
    static constexpr uint8_t kNotifyMarker = 0xFF;

    uint8_t infoHash[20] = {};
    uint8_t result = 0;
    uint8_t count = 0;   // as the server wrote it (logged only)
    uint8_t marker = 0;
    uint32_t peers = 0;  // the server's figures for the hash
    uint32_t seeds = 0;
    uint32_t listed = 0;  // entries that fit the length, usable or not
    // Entries that can name a peer, in list order, from the first limit entries; index is the
    // place in the list.
    struct Usable
    {
        uint32_t index;
        PeerListEntry entry;
    };
    std::vector<Usable> usable;

    bool FromNotify() const { return marker == kNotifyMarker; }
    // false for a list too short for its head (nothing is read then).
    bool Read(const uint8_t* packet, size_t length, uint32_t limit);

    // Whether an address can name a peer: not 0.x, not 224.0.0.0/3 (multicast, reserved and
    // broadcast), and a port.
    static bool IsUsablePeerAddress(uint32_t ip, uint16_t port);
};
