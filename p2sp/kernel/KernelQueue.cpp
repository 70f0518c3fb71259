/*
 * Posts messages to the task manager's queue and settles who frees their blocks. The public
 * senders build a KernelMsg and pass it to __sendmsg_knl, which waits for room or, for a thread
 * marked non-blocking, falls back to the overflow list that __flush_overflow later moves into the
 * queue. Once a post succeeds the heap blocks belong to the receiving side; when it fails the
 * sender frees them. Synchronous messages own no heap block: they borrow the buffer of their
 * SyncCall.
 */
#include "p2sp/kernel/KernelQueue.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/SyncCall.h"

#include <cstring>

// The task manager itself lives with its queue: whoever posts to it links only this file.
CTaskMgr g_TaskMgr;

namespace {

DWORD NonBlockingSenderSlot()
{
    // One TLS index serves the whole process and is allocated at first use; the value stored under
    // it is separate for each thread.
    static const DWORD slot = TlsAlloc();
    return slot;
}

// How long a non-blocking sender waits for a free slot before its message goes to the
// overflow list (covers a short hold of the queue's mutex by another producer).
constexpr DWORD kNonBlockingPushMs = 20;

} // namespace

void KernelQueue::SetNonBlockingSender(bool on)
{
    DWORD slot = NonBlockingSenderSlot();
    // Without a TLS index the mark is dropped and the thread goes on sending as a blocking one.
    if (slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(slot, on ? reinterpret_cast<void*>(1) : nullptr);
}

bool KernelQueue::IsNonBlockingSender()
{
    DWORD slot = NonBlockingSenderSlot();
    return slot != TLS_OUT_OF_INDEXES && TlsGetValue(slot) != nullptr;
}

KernelQueue::KernelQueue()
{
    InitializeCriticalSection(&overflowLock_);
}

KernelQueue::~KernelQueue()
{
    // The list has to be emptied while its lock still exists.
    FreeOverflow();
    DeleteCriticalSection(&overflowLock_);
}

int KernelQueue::SendMsg(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3,
                      const void* data, uint64_t size)
{
    if (!running_)
        return 0;
    KernelMsg msg{type, taskId, p1, p2, p3, 0, nullptr};
    // The message's size stays 0 unless a block is really copied, so a null data pointer never
    // comes with a length here.
    if (data && size) {
        msg.data = KernelAlloc(static_cast<size_t>(size));
        if (!msg.data)
            return 0;
        memcpy(msg.data, data, static_cast<size_t>(size));
        msg.size = size;
    }
    if (!__sendmsg_knl(msg)) {
        KernelFree(msg.data);
        return 0;
    }
    return 1;
}

int KernelQueue::SendMsgValues(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, uint64_t p3,
                               uint64_t size)
{
    if (!running_)
        return 0;
    // The number in size travels with a null data pointer, so the handler must not take it for the
    // length of a block.
    KernelMsg msg{type, taskId, p1, p2, p3, size, nullptr};
    return __sendmsg_knl(msg) ? 1 : 0;
}

int KernelQueue::SendMsgBlock(uint32_t taskId, uint32_t type, uint64_t p1, uint64_t p2, void* block, uint64_t size,
                              uint64_t p3)
{
    if (!running_) {
        // Ownership passes with the call itself, so the block is freed even when nothing is
        // posted; the caller must not touch it afterwards.
        KernelFree(block);
        return 0;
    }
    KernelMsg msg{type, taskId, p1, p2, p3, size, block};
    if (!__sendmsg_knl(msg)) {
        KernelFree(block);
        return 0;
    }
    return 1;
}

int KernelQueue::SendMsgData(uint32_t taskId, uint32_t type, const void* data, uint64_t size, uint64_t p1)
{
    return SendMsg(taskId, type, p1, 0, 0, data, size);
}

int KernelQueue::SendMsgEx(uint32_t taskId, uint32_t type, uint64_t p1, const void* data, uint64_t size,
                        const void* data2, uint64_t size2)
{
    if (!running_)
        return 0;
    KernelMsg msg{type, taskId, p1, 0, 0, 0, nullptr};
    if (data && size) {
        msg.data = KernelAlloc(static_cast<size_t>(size));
        if (!msg.data)
            return 0;
        memcpy(msg.data, data, static_cast<size_t>(size));
        msg.size = size;
    }
    if (data2 && size2) {
        void* second = KernelAlloc(static_cast<size_t>(size2));
        if (!second) {
            KernelFree(msg.data);
            return 0;
        }
        memcpy(second, data2, static_cast<size_t>(size2));
        // The pointer travels as a number in p2, and FreeMsg frees it only for the types
        // HasSecondKernelBlock names, so only those types should carry a second block.
        msg.p2 = reinterpret_cast<uintptr_t>(second);
        msg.p3 = size2;
    }
    if (!__sendmsg_knl(msg)) {
        KernelFree(msg.data);
        // Without a second block p2 is still 0, and KernelFree does nothing for null.
        KernelFree(reinterpret_cast<void*>(static_cast<uintptr_t>(msg.p2)));
        return 0;
    }
    return 1;
}

int KernelQueue::SendMsgSync(uint32_t taskId, uint32_t type, SyncCall* call, bool* answered)
{
    if (answered)
        *answered = false;
    if (!running_ || !call)
        return 0;
    KernelMsg msg{type, taskId, reinterpret_cast<uintptr_t>(call), 0, 0, 0, nullptr};
    if (!call->buffer.empty()) {
        // Points into the SyncCall's own buffer without a copy, so the buffer must not be resized
        // while the message is under way.
        msg.data = call->buffer.data();
        msg.size = call->buffer.size();
    }
    // The push and the wait share the caller's time-out: a full queue never holds it longer.
    DWORD start = GetTickCount();
    if (!__sendmsg_knl(msg, syncTimeoutMs_))
        return 0;  // the message never existed: the caller still holds both references
    InterlockedIncrement(&syncPosts_);
    DWORD spent = GetTickCount() - start;
    // If the push took 2000 of 32000 ms, 30000 are left for the answer. After a time-out the
    // message may still be queued, so the handler can finish the call later.
    bool ok = call->Wait(spent < syncTimeoutMs_ ? syncTimeoutMs_ - spent : 0);
    if (answered)
        *answered = ok;
    return 1;
}

int KernelQueue::__sendmsg_knl(const KernelMsg& msg)
{
    return __sendmsg_knl(msg, syncTimeoutMs_);
}

int KernelQueue::__sendmsg_knl(const KernelMsg& msg, DWORD timeoutMs)
{
    if (IsNonBlockingSender()) {
        EnterCriticalSection(&overflowLock_);
        // A direct push is tried only while the list is empty; otherwise a new message would
        // overtake those waiting. The lock stays held across the push, so no other non-blocking
        // sender can slip in between.
        bool queued = overflow_.empty() && queue_.TryPush(msg, kNonBlockingPushMs);
        if (!queued) {
            // A full queue is no failure for these senders; only a queue that is not created makes
            // the post fail.
            if (!queue_.IsCreated()) {
                LeaveCriticalSection(&overflowLock_);
                g_EngineLog.Error(L"[KernelQueue::__sendmsg_knl] send fail! current load: %d", 0);
                return 0;
            }
            overflow_.push_back(msg);
            InterlockedExchange(&overflowCount_, static_cast<long>(overflow_.size()));
        }
        LeaveCriticalSection(&overflowLock_);
        return 1;
    }
    uint64_t before = CheapClockMs();
    if (!queue_.TryPush(msg, timeoutMs)) {
        g_EngineLog.Error(L"[KernelQueue::__sendmsg_knl] send fail! current load: %d", static_cast<int>(queue_.Count()));
        return 0;
    }
    uint64_t cost = CheapClockMs() - before;
    if (cost >= 50)
        g_EngineLog.Warn(L"[KernelQueue::__sendmsg_knl] type:%d, taskid:%d, cost:%dms, queue:%d.", msg.type,
                         msg.taskId, static_cast<int>(cost), static_cast<int>(queue_.Count()));
    return 1;
}

void KernelQueue::__flush_overflow()
{
    // This look without the lock keeps the usual empty case cheap; a message added just afterwards
    // waits for the next call.
    if (!overflowCount_)
        return;
    EnterCriticalSection(&overflowLock_);
    // The front entry leaves the list only after its push succeeded, and the zero time-out ends
    // the loop when there is no room, so nothing is lost or reordered.
    while (!overflow_.empty() && queue_.TryPush(overflow_.front(), 0))
        overflow_.pop_front();
    InterlockedExchange(&overflowCount_, static_cast<long>(overflow_.size()));
    LeaveCriticalSection(&overflowLock_);
}

void KernelQueue::FreeOverflow()
{
    EnterCriticalSection(&overflowLock_);
    for (KernelMsg& msg : overflow_)
        FreeMsg(msg, nullptr);
    overflow_.clear();
    InterlockedExchange(&overflowCount_, 0);
    LeaveCriticalSection(&overflowLock_);
}

void KernelQueue::FreeMsg(KernelMsg& msg, void*)
{
    if (IsSyncKernelMsg(msg.type)) {
        SyncCall* call = reinterpret_cast<SyncCall*>(static_cast<uintptr_t>(msg.p1));
        if (call) {
            // Completes the call with the result it already holds, so that its caller need not sit
            // out the time-out, then drops the message's reference.
            call->Complete(call->Result());
            call->Release();
        }
        // Leaves before KernelFree, because data here points into the SyncCall's buffer and has no
        // block prefix.
        return;
    }
    KernelFree(msg.data);
    msg.data = nullptr;
    if (HasSecondKernelBlock(msg.type))
        KernelFree(reinterpret_cast<void*>(static_cast<uintptr_t>(msg.p2)));
}

