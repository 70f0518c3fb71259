// The proxy-credential prompt of the proxy manager: a small window on a thread of its own,
// owned by the task's owner window, with a user and a password field (49 characters each) and
// a box to remember them, ticked at the start. OK stores the record when the box is ticked and
// hands it on; Cancel hands it on marked cancelled. One prompt at a time.
#pragma once

#include "p2sp/kernel/ProxyMgr.h"

#include <windows.h>

#include <functional>

class ProxyMgrPrompt
{
public:
    // Called on the prompt's thread with the answer (cancelled flag set for Cancel).
    using Answer = std::function<void(ProxyCredential& record)>;

    // False when a prompt is open or none could be shown.
    static bool Show(const ProxyCredential& record, HWND owner, Answer answer);
    // Closes an open prompt without an answer and waits for its thread.
    static void Close();
    // The prompt's window while it is open (tests).
    static HWND Window();

    enum ControlId
    {
        kUser = 101,
        kPassword = 102,
        kRemember = 103,
        kLabel = 104,
    };
};
