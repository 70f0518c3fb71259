// The module object of the window class library: instance handles and the table of message
// loops, one per thread.
#pragma once

#include "winlib/WlMessageLoop.h"

#include <windows.h>

#include <map>

namespace wl {

class CAppModule
{
public:
    CAppModule();
    ~CAppModule();
    CAppModule(const CAppModule&) = delete;
    CAppModule& operator=(const CAppModule&) = delete;

    // S_OK when the module took the instance; E_FAIL when it is already initialised.
    HRESULT Init(HINSTANCE instance);
    void Term();
    bool IsInitialized() const { return initialized_; }

    HINSTANCE GetModuleInstance() const { return instance_; }
    HINSTANCE GetResourceInstance() const { return resourceInstance_; }
    void SetResourceInstance(HINSTANCE instance) { resourceInstance_ = instance; }

    // The table of message loops; created once after Init, released before Term.
    bool CreateMessageLoopTable();
    void ReleaseMessageLoopTable();

    // One loop per thread: false without a table or when the thread already has one.
    bool AddMessageLoop(CMessageLoop* loop);
    bool RemoveMessageLoop();
    CMessageLoop* GetMessageLoop(DWORD threadId = ::GetCurrentThreadId()) const;

private:
    mutable CRITICAL_SECTION lock_;
    bool initialized_ = false;
    HINSTANCE instance_ = nullptr;
    HINSTANCE resourceInstance_ = nullptr;
    std::map<DWORD, CMessageLoop*>* loops_ = nullptr;
};

// The process's one module object.
CAppModule& Module();

} // namespace wl
