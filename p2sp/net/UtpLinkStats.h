// The counters of one UTP connection as a value: what the connection on the network thread
// reports to its peer link, and what the task side keeps and sums per task (the links' own
// counters never leave the network thread). Pure: no Windows header.
#pragma once

#include <cstdint>

struct UtpLinkStats
{
    uint64_t bytesSent = 0;           // every datagram sent, headers included
    uint64_t bytesReceived = 0;       // every datagram that reached the connection
    uint64_t resentBytes = 0;         // payload re-sent after a time-out
    uint64_t fastResentBytes = 0;     // payload re-sent from a selective acknowledgement
    uint64_t duplicateReceived = 0;   // payload received twice
    uint32_t packetsSent = 0;
    uint32_t packetsReceived = 0;
    uint32_t resends = 0;             // packets re-sent after a time-out
    uint32_t fastResends = 0;         // packets re-sent from a selective acknowledgement
    uint32_t links = 0;               // connections summed in (1 for one connection's report)
    uint32_t ended = 0;               // of them, connections that have ended

    UtpLinkStats& operator+=(const UtpLinkStats& o)
    {
        bytesSent += o.bytesSent;
        bytesReceived += o.bytesReceived;
        resentBytes += o.resentBytes;
        fastResentBytes += o.fastResentBytes;
        duplicateReceived += o.duplicateReceived;
        packetsSent += o.packetsSent;
        packetsReceived += o.packetsReceived;
        resends += o.resends;
        fastResends += o.fastResends;
        links += o.links;
        ended += o.ended;
        return *this;
    }
};
// Travels as a message block: the same 64 bytes in both builds.
static_assert(sizeof(UtpLinkStats) == 64, "UtpLinkStats is 64 bytes");
