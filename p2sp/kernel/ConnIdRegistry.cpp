#include "p2sp/kernel/ConnIdRegistry.h"

ConnIdRegistry g_ConnIds;

ConnIdRegistry::ConnIdRegistry()
{
    ids_[kNoCid] = CID_KIND_RESERVED;
    ids_[kReservedCid] = CID_KIND_RESERVED;
}

CID ConnIdRegistry::Allocate(uint32_t kind)
{
    CID id = next_;
    // The two reserved ids are always present, so this steps over them and wraps.
    while (ids_.count(id))
        ++id;
    ids_[id] = kind;
    next_ = id + 1;
    return id;
}

void ConnIdRegistry::Release(CID id)
{
    if (id == kNoCid || id == kReservedCid)
        return;
    ids_.erase(id);
}
