// Datagrams on the shared UDP port and the agent channel's byte stream, as the tracker
// client reads them.
#include "p2sp/sources/TrackerPackets.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

unsigned ReadReply(const uint8_t* p, size_t length)
{
    if (ClassifyTrackerDatagram(p, length) != TrackerDatagram::Tracker)
        return 0;
    if (!TrackerReplyLongEnough(p, length))
        return 0;
    unsigned sum = 0;
    switch (TrackerType(p)) {
    case kTrackerLogin: {
        TrackerLoginReply r = ReadTrackerLoginReply(p);
        sum += r.ip + r.port + r.result;
        break;
    }
    case kTrackerNotify: {
        TrackerNotify n = ReadTrackerNotify(p);
        TrackerPacket list = BuildNotifyPeerList(n);
        if (list.size() != kTrackerNotifyListBytes || TrackerPeerCount(list.size()) != 1)
            __builtin_trap();
        sum += TrackerPeerAt(list.data(), 0)->version;
        break;
    }
    case kTrackerQuery: {
        TrackerPeerListHead head;
        if (!ReadTrackerPeerList(p, length, &head))
            __builtin_trap();
        size_t count = TrackerPeerCount(length);
        if (kTrackerPeerListHeadBytes + count * sizeof(TrackerPeerEntry) > length)
            __builtin_trap();
        for (size_t i = 0; i < count; ++i)
            sum += TrackerPeerAt(p, i)->IpHostOrder() + TrackerPeerAt(p, i)->PortHostOrder();
        break;
    }
    default:
        sum += p[length - 1];
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One datagram, in a buffer of its own size.
    std::vector<uint8_t> datagram(data, data + size);
    unsigned sum = ReadReply(datagram.data(), datagram.size());

    // The same bytes as a channel stream: frames cut one after another, each read as a packet.
    size_t offset = 0;
    for (;;) {
        size_t frame = 0;
        TrackerFrame cut = CutTrackerFrame(datagram.data() + offset, datagram.size() - offset, &frame);
        if (cut != TrackerFrame::Frame)
            break;
        if (frame < kTrackerHeadBytes || frame > datagram.size() - offset)
            __builtin_trap();
        std::vector<uint8_t> copy(datagram.begin() + offset, datagram.begin() + offset + frame);
        sum += ReadReply(copy.data(), copy.size());
        offset += frame;
    }
    return static_cast<int>(sum & 0);
}
