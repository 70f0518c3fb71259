// One peer that a task has heard of, from a tracker list, a tracker notify or an incoming
// connection. Owned by the task's peer list; connections point at it, never own it.
#pragma once

#include "p2sp/kernel/BitField.h"
#include "p2sp/kernel/ConnIdRegistry.h"

#include <cstdint>
#include <string>

enum PeerRecordState : int
{
    PEER_NEW = 0,
    PEER_HANDSHAKEN = 1,
    PEER_CLOSED = 2,
};

struct PeerRecord
{
    int state = PEER_NEW;
    uint32_t ip = 0;      // network order
    uint16_t port = 0;    // network order
    int passive = 0;      // from a tracker notify or an accepted connection
    uint16_t version = 0;
    CID cid = kNoCid;     // the id last given to this peer
    int nat = 7;
    uint32_t bytesReceived = 0;
    uint32_t bytesSent = 0;
    int piecesReceived = 0;
    int requestsReceived = 0;
    int lastRequestedIndex = 0;
    uint32_t lastDataTick = 0;
    uint32_t lastRequestTick = 0;
    char peerId[20] = {};
    BitField bits;

    // "KyvP0000" and the 12 characters of the peer id's tail.
    void SetIdTail(const char tail[12]);
    const char* IdTail() const { return peerId + 8; }
    std::string PeerIdText() const { return std::string(peerId, sizeof peerId); }
    bool SameAddress(uint32_t otherIp, uint16_t otherPort) const { return ip == otherIp && port == otherPort; }
};
