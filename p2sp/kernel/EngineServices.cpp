/*
 * Works on the engine's slots as one list: EmptySlots and ResetMisses both walk what Slots
 * returns, so a slot is reported or reset only when it stands there. EngineRoot hands out the one
 * shared set.
 */
#include "p2sp/kernel/EngineServices.h"

#include "p2sp/kernel/EngineLog.h"

#include <windows.h>

void ServiceSlotBase::Miss() const
{
    // The atomic increment lets only the miss that brings the count to 1 write the log line; after
    // ResetMisses the next miss logs again.
    if (InterlockedIncrement(&misses_) == 1)
        g_EngineLog.Warn(L"[EngineServices] slot %hs used but not filled", name_);
}

std::vector<ServiceSlotBase*> EngineServices::Slots()
{
    return {&task.postDisk,       &task.delShare,        &task.clock,           &task.trackInfo,
            &task.trackEvent,     &schedule.timeSample,  &schedule.peerRequest, &schedule.peerRate,
            &http.proxyFor,       &http.setAuthType,     &http.credentialPrompt, &http.lookup,
            &http.event,          &http.clock,          &connection.event,     &connection.proxyLayer, &connection.proxyAuth};
}

std::vector<std::string> EngineServices::EmptySlots()
{
    std::vector<std::string> names;
    for (ServiceSlotBase* slot : Slots())
        if (!slot->Filled())
            names.push_back(slot->Name());
    return names;
}

void EngineServices::ResetMisses()
{
    for (ServiceSlotBase* slot : Slots())
        slot->ResetMisses();
}

EngineServices& EngineRoot()
{
    static EngineServices services;
    return services;
}
