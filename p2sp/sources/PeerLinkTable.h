// The peer links of the engine, on the network thread only. The task side (the peer manager
// on TaskScheduler) holds CIDs and posts commands here as values; the network thread creates,
// drives and deletes the links and their transports, and everything a link hears comes up as
// kernel messages 202-213. A link of an incoming peer waits here under a key of its own (the
// first value of message 202) until a task adopts it under a CID or it is released. A command
// for a CID that is not (or no longer) open does nothing.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/sources/PeerWire.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PeerLink;

struct PeerOpenRequest
{
    uint32_t taskId = 0;
    CID cid = 0;
    uint32_t ip = 0;    // network order
    uint16_t port = 0;  // network order
    int natFlag = 0;
    int version = 0;
    bool hasPeerId = false;
    char peerId[20] = {};
    uint8_t infoHash[20] = {};
    bool passive = false;
};

class PeerLinkTable
{
public:
    // Any thread. Open answers the transport kind at once (0 TCP or 2 UTP: the connection is
    // being opened; 1: the peer gets no transport and nothing was posted; -1: the network
    // thread does not run).
    static int Open(const PeerOpenRequest& request);
    static int SendHandshake(CID cid, const uint8_t* infoHash);
    static int SendBitfield(CID cid, const uint8_t* bytes, size_t length);
    static int SendHave(CID cid, uint32_t index);
    static int SendRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length);
    static int SendPiece(CID cid, uint32_t index, uint32_t begin, uint32_t length, const uint8_t* data);
    // Several requests, or several pieces (their bytes one after another in bytes), in order in
    // one call on the network thread: the connection writes them together.
    static int SendRequests(CID cid, const std::vector<PeerBlockRef>& blocks);
    static int SendPieces(CID cid, const std::vector<PeerBlockRef>& blocks, const uint8_t* bytes, size_t size);
    // The same for bytes at..at+size of a send buffer, which the posted calls share instead of
    // copying it.
    static int SendPieces(CID cid, const std::vector<PeerBlockRef>& blocks,
                          std::shared_ptr<const std::vector<uint8_t>> buffer, size_t at, size_t size);
    // An empty send buffer for pieces, from a small list of buffers that keep their room: the
    // last holder (on any thread, usually the network thread once its calls have run) gives it
    // back; at most kKeptSendBuffers of at most kKeptSendBufferBytes each are kept.
    static constexpr size_t kKeptSendBuffers = 4;
    static constexpr size_t kKeptSendBufferBytes = 0x200000;
    static std::shared_ptr<std::vector<uint8_t>> TakeSendBuffer();
    static size_t KeptSendBuffers();
    static int SendCancel(CID cid, uint32_t index, uint32_t begin, uint32_t length);
    static int SendInterested(CID cid);
    static int SendUnchoke(CID cid);
    static int SendMetaRequest(CID cid, const uint8_t* infoHash);
    static int SendMetaResponse(CID cid, const uint8_t* bytes, size_t length);
    static int DeferRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length);
    // The task takes an incoming peer: the link gets its task and CID and sends our handshake.
    static int Adopt(uint64_t incomingKey, uint32_t taskId, CID cid);
    // Closes and deletes the link and its transport (no further message).
    static int Release(CID cid);
    // An incoming peer no task wants.
    static int ReleaseIncoming(uint64_t incomingKey);

    // Network thread. Install makes accepted sockets hand their handshakes here (done by
    // every command as well).
    static void Install();
    static PeerLink* Find(CID cid);
    static PeerLink* FindIncoming(uint64_t incomingKey);
    static size_t Count();
    static size_t IncomingCount();
    static void CloseAll();
};
