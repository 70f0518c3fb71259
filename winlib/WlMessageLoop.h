// The message loop of one thread, with message filters (asked newest first) and idle handlers.
#pragma once

#include <windows.h>

#include <vector>

namespace wl {

class IMessageFilter
{
public:
    virtual ~IMessageFilter() {}
    // TRUE when the message was handled and must not be dispatched.
    virtual BOOL PreTranslateMessage(MSG* msg) = 0;
};

class IIdleHandler
{
public:
    virtual ~IIdleHandler() {}
    // Called when the queue has run empty; the result is not used.
    virtual BOOL OnIdle() = 0;
};

class CMessageLoop
{
public:
    virtual ~CMessageLoop() {}

    bool AddMessageFilter(IMessageFilter* filter);
    bool RemoveMessageFilter(IMessageFilter* filter);
    bool AddIdleHandler(IIdleHandler* handler);
    bool RemoveIdleHandler(IIdleHandler* handler);

    // Runs until WM_QUIT (its wParam is the result) or until GetMessage fails (-1).
    int Run();

    // The filters from the newest to the oldest; the first that handles the message wins.
    virtual BOOL PreTranslateMessage(MSG* msg);
    // Every idle handler once; FALSE when there is none (the loop then stops idling).
    virtual BOOL OnIdle(int idleCount);

    static bool IsIdleMessage(const MSG* msg);

private:
    std::vector<IMessageFilter*> filters_;
    std::vector<IIdleHandler*> idleHandlers_;
};

} // namespace wl
