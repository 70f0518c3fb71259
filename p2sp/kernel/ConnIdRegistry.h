// The connection ids (CID) that name every HTTP and peer connection of every task. Ids are
// unique while in use; 0 and 4294967295 are reserved and also mean "no connection". Used only
// on TaskScheduler, without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

typedef uint32_t CID;

enum ConnIdKind : uint32_t
{
    CID_KIND_PEER = 1,
    CID_KIND_HTTP = 2,  // also the metadata fetch of a task
    CID_KIND_RESERVED = 3,
};

constexpr CID kNoCid = 0;
constexpr CID kReservedCid = 0xFFFFFFFFu;

class ConnIdRegistry
{
public:
    ConnIdRegistry();

    // The first id at or after the next id that is not in use; the next id follows it.
    CID Allocate(uint32_t kind);
    // Unless the id is reserved, it is free again.
    void Release(CID id);

    bool InUse(CID id) const { return ids_.count(id) != 0; }
    // Ids in use, the two reserved ones included.
    size_t Count() const { return ids_.size(); }

    void SetNextForTest(CID next) { next_ = next; }

private:
    CID next_ = 1;
    std::map<CID, uint32_t> ids_;
};

extern ConnIdRegistry g_ConnIds;
