// A tracker peer list as the peer manager reads it (from the server or made from a notify).
#include "p2sp/sources/P2PMgrPeerList.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The datagram in a buffer of its own size, as it arrives; the largest peer limit.
    std::vector<uint8_t> packet(data, data + size);
    PeerListView list;
    if (!list.Read(packet.data(), packet.size(), 100)) {
        if (size >= PeerListView::kHeadBytes)
            __builtin_trap();
        return 0;
    }
    if (list.listed != (size - PeerListView::kHeadBytes) / PeerListView::kEntryBytes)
        __builtin_trap();
    uint32_t previous = 0;
    for (size_t i = 0; i < list.usable.size(); ++i) {
        const PeerListView::Usable& u = list.usable[i];
        if (u.index >= list.listed || u.index >= 100 || (i && u.index <= previous))
            __builtin_trap();
        if (!PeerListView::IsUsablePeerAddress(u.entry.ip, u.entry.port))
            __builtin_trap();
        // The entry is the bytes at its place, unchanged.
        const uint8_t* at = packet.data() + PeerListView::kHeadBytes + size_t(u.index) * PeerListView::kEntryBytes;
        if (memcmp(at, u.entry.tail, 12) != 0 || memcmp(at + 12, &u.entry.ip, 4) != 0 ||
            memcmp(at + 16, &u.entry.port, 2) != 0 || at[18] != u.entry.nat || at[19] != u.entry.version)
            __builtin_trap();
        previous = u.index;
    }
    return 0;
}
