/*
 * Runs a thread's message loop: idle handlers work while the queue is empty, then each message is
 * fetched, offered to the filters and, if none takes it, translated and dispatched. Both lists
 * hold plain pointers that the loop does not own, so an object has to be removed before it is
 * destroyed.
 */
#include "winlib/WlMessageLoop.h"

#include <algorithm>

namespace wl {

namespace {

template <class T>
bool AddUnique(std::vector<T*>& list, T* item)
{
    // Refusing duplicates keeps each pointer in the list at most once, so one RemoveOne is enough
    // to take it out.
    if (!item || std::find(list.begin(), list.end(), item) != list.end())
        return false;
    list.push_back(item);
    return true;
}

template <class T>
bool RemoveOne(std::vector<T*>& list, T* item)
{
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

} // namespace

bool CMessageLoop::AddMessageFilter(IMessageFilter* filter) { return AddUnique(filters_, filter); }
bool CMessageLoop::RemoveMessageFilter(IMessageFilter* filter) { return RemoveOne(filters_, filter); }
bool CMessageLoop::AddIdleHandler(IIdleHandler* handler) { return AddUnique(idleHandlers_, handler); }
bool CMessageLoop::RemoveIdleHandler(IIdleHandler* handler) { return RemoveOne(idleHandlers_, handler); }

BOOL CMessageLoop::PreTranslateMessage(MSG* msg)
{
    // A filter may remove itself (or an older one) while it runs: walk a copy.
    std::vector<IMessageFilter*> snapshot = filters_;
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        // A filter that ran earlier in this pass may have removed this one, and its object may be
        // gone. Filters added during the pass are first asked at the next message.
        if (std::find(filters_.begin(), filters_.end(), *it) == filters_.end())
            continue;
        if ((*it)->PreTranslateMessage(msg))
            return TRUE;
    }
    return FALSE;
}

BOOL CMessageLoop::OnIdle(int)
{
    std::vector<IIdleHandler*> snapshot = idleHandlers_;
    for (IIdleHandler* handler : snapshot) {
        if (std::find(idleHandlers_.begin(), idleHandlers_.end(), handler) != idleHandlers_.end())
            handler->OnIdle();
    }
    // Judged on the live list, so handlers that removed themselves during the pass can end the
    // idling.
    return idleHandlers_.empty() ? FALSE : TRUE;
}

bool CMessageLoop::IsIdleMessage(const MSG* msg)
{
    // Mouse moves and the caret's blink do not end an idle phase.
    switch (msg->message) {
    case WM_MOUSEMOVE:
    case WM_NCMOUSEMOVE:
    case WM_PAINT:
    case 0x0118: // WM_SYSTIMER (caret blink)
        return false;
    }
    return true;
}

int CMessageLoop::Run()
{
    bool doIdle = true;
    int idleCount = 0;
    MSG msg = {};
    for (;;) {
        // The peek leaves the message in the queue for GetMessageW below.
        while (doIdle && !::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!OnIdle(idleCount++))
                doIdle = false;
        }
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == -1)
            return -1;
        if (!got)
            break; // WM_QUIT
        if (!PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        // Checked even when a filter took the message. After idling has stopped, a key press
        // starts a new idle phase with the count at 0, while a mouse move leaves the loop waiting
        // in GetMessageW.
        if (IsIdleMessage(&msg)) {
            doIdle = true;
            idleCount = 0;
        }
    }
    return static_cast<int>(msg.wParam);
}

} // namespace wl
