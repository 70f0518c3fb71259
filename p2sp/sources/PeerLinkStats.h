// What the task side may know of a peer link's transport: its byte counters, protocol and
// statistics text, as the network thread last saw them. The network thread writes (after each
// command the link carries out, at most every kRefreshMs, and always when the link connects or
// ends); any thread reads, by CID, values only.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"

#include <cstddef>
#include <cstdint>
#include <string>

class PeerLink;

class PeerLinkStats
{
public:
    static constexpr uint32_t kRefreshMs = 100;

    struct Entry
    {
        uint64_t sent = 0;
        uint64_t received = 0;
        int protocol = 0;
        std::string text;
    };

    // Network thread: the link's transport as it stands now (a link without transport keeps
    // what was last written). Without force, nothing when the last write is younger than
    // kRefreshMs.
    static void Publish(const PeerLink& link, bool force);
    // The values themselves (tests, and links whose counters come from elsewhere).
    static void Publish(CID cid, const Entry& entry, uint32_t now, bool force);
    // The link is gone.
    static void Forget(CID cid);

    // Any thread. False (and nothing written) for a CID without an entry.
    static bool Read(CID cid, uint64_t* sent, uint64_t* received);
    static bool Get(CID cid, Entry* entry);
    // The transport's statistics text; empty without an entry (and for TCP, which has none).
    static std::string Text(CID cid);
    static size_t Count();
};
