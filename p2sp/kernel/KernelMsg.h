// The message of the task manager's queue, and the types it carries.
#pragma once

#include "p2sp/kernel/KernelBlocks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

struct KernelMsg
{
    uint32_t type;
    uint32_t taskId;
    uint64_t p1;
    uint64_t p2;
    uint64_t p3;
    uint64_t size;
    void* data;
};
// 48 bytes in both builds: the 32-bit product pads the data pointer to the 64-bit alignment.
static_assert(sizeof(KernelMsg) == 48, "KernelMsg is 48 bytes");

enum KernelMsgType : uint32_t
{
    KMSG_CREATE_TASK = 0,
    KMSG_START = 1,
    KMSG_STOP = 2,
    KMSG_STOP_SEED = 3,
    KMSG_REMOVE = 4,
    KMSG_TASK_INFO = 5,
    KMSG_FINISH_TEXT = 6,
    KMSG_REG_REREAD = 7,
    KMSG_QUIT = 8,
    KMSG_OPTION = 9,
    KMSG_ENGINE_STATUS = 10,
    KMSG_PEER_QUERY_A = 11,
    KMSG_PEER_QUERY_B = 12,

    KMSG_HOST_RESOLVED = 100,
    KMSG_HTTP_CONNECTED = 101,
    KMSG_HTTP_HEADER = 102,
    KMSG_HTTP_DATA = 103,
    KMSG_HTTP_CLOSED = 104,
    KMSG_RESERVED_105 = 105,
    KMSG_PROXY_CREDENTIALS = 106,

    KMSG_PEER_LIST = 200,
    KMSG_TRACKER_NOTIFY = 201,
    KMSG_INCOMING_PEER = 202,
    KMSG_BITFIELD = 203,
    KMSG_CANCEL = 204,
    KMSG_INTERESTED = 205,
    KMSG_UNCHOKE = 206,
    KMSG_HANDSHAKE_DONE = 207,
    KMSG_PIECE_DATA = 208,
    KMSG_REQUEST = 209,
    KMSG_METADATA_RESPONSE = 210,
    KMSG_METADATA_REQUEST = 211,
    KMSG_HAVE = 212,
    KMSG_PEER_DISCONNECTED = 213,
    KMSG_SEED_DISCONNECTED = 214,
    KMSG_TRACKER_LOGIN_DONE = 215,
    KMSG_TASK_BY_INFOHASH = 216,
    KMSG_UTP_STATS_QUERY = 217,  // synchronous: the task's UTP links summed (UtpLinkStats)
    KMSG_UTP_LINK_STATS = 218,   // PeerLink: CID, a UTP connection's counters (UtpLinkStats)

    KMSG_FILE_OPENED = 300,
    KMSG_DISK_FAILURE = 301,
    KMSG_PIECE_FINISHED = 302,
    KMSG_READ_DONE = 303,
    KMSG_RENAMED = 304,
    KMSG_WHOLE_FILE_CHECK = 305,
};

// Message 302 carries one piece result in p1 (piece), p2 (1 good, 0 failed), p3 (system error),
// or, with a data block, several of them as these records in the order they were found.
struct PieceResult
{
    uint32_t piece;
    uint32_t good;
    uint32_t error;
};
static_assert(sizeof(PieceResult) == 12, "PieceResult is 12 bytes");

// Message 209 carries one request as p2 (index), p3 (begin) and the size field (length), or,
// with a data block, the requests of one read as records of three u32 (index, begin, length)
// in the order they came.
constexpr uint32_t kPeerRequestRecord = 12;

// Synchronous messages carry a SyncCall in p1 instead of a heap data block.
inline bool IsSyncKernelMsg(uint32_t type)
{
    return type == KMSG_CREATE_TASK || type == KMSG_TASK_INFO || type == KMSG_FINISH_TEXT ||
           type == KMSG_ENGINE_STATUS || type == KMSG_PEER_QUERY_A || type == KMSG_PEER_QUERY_B ||
           type == KMSG_TASK_BY_INFOHASH || type == KMSG_UTP_STATS_QUERY;
}

// Messages whose p2 carries a second heap block (its size in p3).
inline bool HasSecondKernelBlock(uint32_t type)
{
    return type == KMSG_HOST_RESOLVED || type == KMSG_TRACKER_NOTIFY || type == KMSG_INCOMING_PEER;
}

// The data block of messages 202 (incoming peer) and 207 (handshake done): the facts of a peer
// link the task side needs, as values. Message 202 carries the key under which the link waits
// on the network thread in p1 and the peer's 20-byte info hash as its second block (p2, p3).
struct PeerLinkFacts
{
    uint32_t ip;        // network order
    uint16_t port;      // network order
    uint16_t protocol;  // 1 TCP, 3 UTP
    int32_t version;
    int32_t natFlag;
    int32_t incoming;
    int32_t kind;
    char peerId[20];
    uint8_t infoHash[20];
};
static_assert(sizeof(PeerLinkFacts) == 64, "PeerLinkFacts is 64 bytes");

// Heap blocks of posted messages (KernelAlloc, KernelFree): see KernelBlocks.h.
