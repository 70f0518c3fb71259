/*
 * Turns a raw peer list packet into a PeerListView: the head is copied out field by field, then
 * the fixed-size entries are decoded and filtered by address.
 */
#include "p2sp/sources/P2PMgrPeerList.h"

#include "base/ByteOrder.h"

#include <cstring>

bool PeerListView::IsUsablePeerAddress(uint32_t ip, uint16_t port)
{
    uint8_t first;
    memcpy(&first, &ip, 1);  // network order: the first octet is the first byte
    return first != 0 && (first & 0xE0) != 0xE0 && port != 0;
}

bool PeerListView::Read(const uint8_t* packet, size_t length, uint32_t limit)
{
    // Cleared before the length check, so a refused packet leaves no entries from an earlier read.
    usable.clear();
    listed = 0;
    if (!packet || length < kHeadBytes)
        return false;
    memcpy(infoHash, packet + 8, sizeof infoHash);
    result = packet[28];
    count = packet[30];
    marker = packet[31];
    peers = ByteOrder::Get32(packet + 32);
    seeds = ByteOrder::Get32(packet + 36);
    // The division drops a cut-off last entry: 105 bytes give (105 - 44) / 20 = 3.
    listed = static_cast<uint32_t>((length - kHeadBytes) / kEntryBytes);
    uint32_t walk = listed < limit ? listed : limit;
    for (uint32_t i = 0; i < walk; ++i) {
        const uint8_t* at = packet + kHeadBytes + size_t(i) * kEntryBytes;
        Usable u;
        u.index = i;
        memcpy(u.entry.tail, at, 12);
        memcpy(&u.entry.ip, at + 12, 4);
        memcpy(&u.entry.port, at + 16, 2);
        u.entry.nat = at[18];
        u.entry.version = at[19];
        if (IsUsablePeerAddress(u.entry.ip, u.entry.port))
            usable.push_back(u);
    }
    return true;
}
