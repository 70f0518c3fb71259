/*
 * Create makes a record with two references and an auto-reset event; each side must call Release
 * once, and the last call closes the event.
 */
#include "p2sp/kernel/SyncCall.h"

SyncCall* SyncCall::Create(int32_t failureValue)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event)
        return nullptr;
    SyncCall* call = new SyncCall();
    call->event_ = event;
    call->result_ = failureValue;
    return call;
}

SyncCall::~SyncCall()
{
    if (event_)
        CloseHandle(event_);
}

void SyncCall::Release()
{
    if (InterlockedDecrement(&refs_) == 0)
        delete this;
}

void SyncCall::Complete(int32_t result)
{
    result_ = result;
    // The result must be visible before the event wakes the waiter, which then reads it.
    MemoryBarrier();
    SetEvent(event_);
}

bool SyncCall::Wait(DWORD timeoutMs)
{
    return WaitForSingleObject(event_, timeoutMs) == WAIT_OBJECT_0;
}
