// One open peer connection of a task, keyed by its CID in the peer manager. The link itself
// lives on the network thread and is reached only by that CID; what the task side keeps here
// is its own view: times, the traffic meter, the kind of transport chosen, and the peer.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/kernel/SpeedMeter.h"
#include "p2sp/net/UtpLinkStats.h"

#include <cstdint>

struct PeerRecord;

// Kind of link the network thread made: TCP, none (the peer cannot be reached), UTP.
enum PeerLinkKind : int
{
    LINK_TCP = 0,
    LINK_NONE = 1,
    LINK_UTP = 2,
};

struct P2PConnection
{
    CID cid = kNoCid;
    uint32_t start = 0;
    int handshakeMs = -1;
    int bitfieldMs = -1;
    SpeedMeter meter;
    int kind = LINK_TCP;
    int incoming = 0;
    PeerRecord* record = nullptr;  // owned by the peer list
    UtpLinkStats utp;              // the UTP connection's last report (message 218)

    // Transport protocol number of the statistics: 1 TCP, 3 UTP.
    int Protocol() const { return kind == LINK_UTP ? 3 : 1; }
};
