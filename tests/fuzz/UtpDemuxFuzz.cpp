// A run of datagrams from a few senders through the demultiplexer, with ticks, links taking
// incoming connections over and connections ending in between. Every datagram it sends must be
// a RESET or the answer of an incoming connection, never in reply to a RESET, and the caps must
// hold.
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/UtpDemux.h"
#include "p2sp/net/UtpPacket.h"
#include "tests/p2sp/net/support/FakeUtpConnection.h"

#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetTuningOptionsForTest();
    UtpDemux demux;
    std::vector<FakeUtpConnection*> made, graveyard;
    int discards = 0;
    uint32_t now = 0xFFFF0000u;
    size_t sent = 0;
    bool lastWasReset = false;
    UtpDemux::Port port;
    port.send = [&](const uint8_t* d, int length, uint32_t, uint16_t) {
        if (lastWasReset)
            __builtin_trap();
        utp::Header h;
        if (!utp::ReadHeader(d, static_cast<size_t>(length), &h))
            __builtin_trap();
        if (h.type == utp::kReset && length != static_cast<int>(utp::kHeaderBytes))
            __builtin_trap();
        ++sent;
        return length;
    };
    port.clock = [&] { return now; };
    port.random = [] { return 7u; };
    port.makeIncoming = [&]() -> UtpDemuxConnection* {
        auto* c = new FakeUtpConnection(&demux);
        c->discards = &discards;
        c->graveyard = &graveyard;
        c->refuseSyn = made.size() % 5 == 4;
        made.push_back(c);
        return c;
    };
    demux.SetPort(port);
    FakeUtpConnection outgoing(&demux, 0x7F000002, 5000, 100, 101, true);
    demux.Register(&outgoing);

    while (size) {
        uint8_t op = fuzz::TakeByte(data, size);
        switch (op & 7) {
        case 0:
        case 1:
        case 2: {
            // A datagram from one of four senders: its length, then its bytes.
            size_t length = fuzz::TakeByte(data, size);
            if (length > size)
                length = size;
            std::vector<uint8_t> d(data, data + length);
            data += length;
            size -= length;
            if (d.size() >= 4)
                d[0] = d[1] = d[2] = d[3] = 0;
            lastWasReset = d.size() >= 9 && (d[8] >> 4) == utp::kReset;
            demux.OnPacket(d.data(), static_cast<int>(d.size()), 0x7F000002 + (op >> 7), 5000 + ((op >> 5) & 1));
            lastWasReset = false;
            break;
        }
        case 3:
            now += static_cast<uint32_t>(fuzz::TakeByte(data, size)) * 250;
            demux.OnTimer(now);
            break;
        case 4:
        case 5: {
            // A link takes over, or a connection ends, among those still listed.
            std::vector<UtpDemuxConnection*> live = demux.Connections();
            uint8_t pick = fuzz::TakeByte(data, size);
            for (FakeUtpConnection* c : made)
                for (UtpDemuxConnection* l : live)
                    if (l == c && pick-- == 0) {
                        if ((op & 7) == 4)
                            c->adopted = true;
                        else
                            c->End();
                    }
            break;
        }
        case 6:
            ActivePolicy[OPT_UTPENABLE_UP] = ActivePolicy[OPT_UTPENABLE_UP] ? 0 : 1;
            break;
        default:
            break;
        }
        if (demux.UnadoptedCount() > UtpDemux::kMaxUnadopted)
            __builtin_trap();
        if (demux.DropList().size() > UtpDemux::kMaxDropEntries + 1)
            __builtin_trap();
    }

    if (static_cast<size_t>(discards) != graveyard.size())
        __builtin_trap();
    // Every connection made is deleted once, whoever held it.
    for (FakeUtpConnection* c : made)
        delete c;
    demux.Clear();
    ResetTuningOptionsForTest();
    return 0;
}
