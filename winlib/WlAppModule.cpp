/*
 * Keeps the instance handles and a map from thread id to that thread's message loop. The table
 * must be created before loops can be added, and adding, removing and finding a loop all run under
 * one lock, so threads can register independently.
 */
#include "winlib/WlAppModule.h"

namespace wl {

namespace {

struct Guard
{
    explicit Guard(CRITICAL_SECTION& cs) : cs_(cs) { ::EnterCriticalSection(&cs_); }
    ~Guard() { ::LeaveCriticalSection(&cs_); }
    CRITICAL_SECTION& cs_;
};

} // namespace

CAppModule::CAppModule() { ::InitializeCriticalSection(&lock_); }

CAppModule::~CAppModule()
{
    // Must come before the lock is deleted, because it enters that lock.
    ReleaseMessageLoopTable();
    ::DeleteCriticalSection(&lock_);
}

HRESULT CAppModule::Init(HINSTANCE instance)
{
    Guard guard(lock_);
    if (initialized_)
        return E_FAIL;
    instance_ = instance ? instance : ::GetModuleHandleW(nullptr);
    resourceInstance_ = instance_;
    initialized_ = true;
    return S_OK;
}

void CAppModule::Term()
{
    Guard guard(lock_);
    initialized_ = false;
    instance_ = resourceInstance_ = nullptr;
}

bool CAppModule::CreateMessageLoopTable()
{
    Guard guard(lock_);
    if (loops_)
        return false;
    loops_ = new std::map<DWORD, CMessageLoop*>();
    return true;
}

void CAppModule::ReleaseMessageLoopTable()
{
    Guard guard(lock_);
    // Frees only the map; the loops belong to whoever added them. Without a table this does
    // nothing.
    delete loops_;
    loops_ = nullptr;
}

bool CAppModule::AddMessageLoop(CMessageLoop* loop)
{
    Guard guard(lock_);
    if (!loops_ || !loop)
        return false;
    // emplace keeps an existing entry, so a second loop on the same thread is refused, not swapped
    // in.
    return loops_->emplace(::GetCurrentThreadId(), loop).second;
}

bool CAppModule::RemoveMessageLoop()
{
    Guard guard(lock_);
    return loops_ && loops_->erase(::GetCurrentThreadId()) == 1;
}

CMessageLoop* CAppModule::GetMessageLoop(DWORD threadId) const
{
    Guard guard(lock_);
    if (!loops_)
        return nullptr;
    auto it = loops_->find(threadId);
    return it == loops_->end() ? nullptr : it->second;
}

CAppModule& Module()
{
    static CAppModule module;
    return module;
}

} // namespace wl
