// The two sides of one KyvP connection on the network thread: PeerTransport, through which a
// peer link drives its connection (TCP here, UTP later), and PeerLinkEvents, through which the
// transport tells the link what happened. Both live on the network thread only; other threads
// name a link by its CID (PeerLinkTable).
#pragma once

#include "p2sp/net/UtpLinkStats.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class PeerTransport
{
public:
    enum Protocol
    {
        kProtocolTcp = 1,
        kProtocolUtp = 3,
    };

    virtual ~PeerTransport() = default;
    // Address and port in network order. 0 when the connection cannot be started.
    virtual int Connect(uint32_t ip, uint16_t port) = 0;
    // Adopts an accepted socket.
    virtual int Accept(uint32_t ip, uint16_t port) = 0;
    // 1: through the network thread's close request (also unregisters), 0: the socket only.
    virtual void Close(int flag) = 0;
    // One whole message (or the handshake); the bytes are copied.
    virtual int Send(const void* data, int length) = 0;
    // One whole message given as its head and its payload: sent as the two joined would be.
    virtual int SendParts(const void* head, int headLength, const void* body, int bodyLength)
    {
        if (headLength < 0 || bodyLength < 0)
            return 0;
        std::vector<uint8_t> joined(size_t(headLength) + size_t(bodyLength));
        if (headLength)
            memcpy(joined.data(), head, size_t(headLength));
        if (bodyLength)
            memcpy(joined.data() + headLength, body, size_t(bodyLength));
        return Send(joined.data(), static_cast<int>(joined.size()));
    }
    virtual void SetScramble(int flag) = 0;
    // Milliseconds since the last receive attempt (0 before the first).
    virtual uint32_t GetIdleTime() = 0;
    virtual uint64_t GetSentBytes() = 0;
    virtual uint64_t GetReceivedBytes() = 0;
    virtual int IsIncoming() = 0;
    // A deferred piece request (20-byte record) that comes back as message 209 later.
    virtual int PostControl(const uint8_t* record) = 0;
    virtual int GetProtocol() = 0;
    virtual std::string GetStatsText() = 0;
};

class PeerLinkEvents
{
public:
    virtual void OnConnected() = 0;
    // The 68 plain bytes; 0 refuses them (the transport ends the connection).
    virtual int OnHandshake(const uint8_t* handshake) = 0;
    // One whole message with its length field, head unscrambled.
    virtual int OnMessage(const uint8_t* frame, size_t length) = 0;
    // Around the messages cut from one read: between the two, a link may hold consecutive piece
    // blocks back and hand them on together when the read's messages end.
    virtual void OnFramesBegin() {}
    // As OnFramesBegin, and the frames of this read stay where they are, unchanged, until
    // OnFramesEnd (or the disconnect that ends the read): a link may keep pointers to them.
    virtual void OnFramesBeginInPlace() { OnFramesBegin(); }
    virtual void OnFramesEnd() {}
    virtual void OnDisconnect(int reason, int error) = 0;
    // A deferred request is due now: the link hands it to its task (message 209).
    virtual void OnRequestDue(uint32_t index, uint32_t begin, uint32_t length) = 0;
    // The transport goes away (deleted by someone else): the link forgets it.
    virtual void OnTransportGone(PeerTransport* transport) = 0;
    // A UTP connection's counters, about once a second and once more when it ends.
    virtual void OnTransportStats(const UtpLinkStats&) {}

protected:
    ~PeerLinkEvents() = default;
};

// Where a transport hands the handshake of a new incoming peer (network thread): the link
// that takes the connection over, or null to refuse it (the connection ends as a framing
// error). Addresses in network order.
using IncomingPeerHandler = PeerLinkEvents* (*)(PeerTransport* transport, uint32_t ip, uint16_t port,
                                                const uint8_t* handshake);
void SetIncomingPeerHandler(IncomingPeerHandler handler);
IncomingPeerHandler GetIncomingPeerHandler();
