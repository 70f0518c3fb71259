// The download-report sender: one global queue with one worker thread that sends ready-made
// report addresses with a GET each, first in, first out.
#pragma once

#include "onlineinstaller/CLogBuilder.h"

#include <windows.h>

#include <memory>
#include <string>

class CLogger
{
public:
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // Creates the stop event and the worker thread; true when the worker runs.
    bool Start();
    // Builds the address now and queues it (owner: the window of a credential prompt; the
    // download reports use 0). Reports are never merged or dropped while the sender runs.
    bool Enqueue(ILogBuilder* builder, HWND owner);
    // Ends the worker. Reports still queued are sent first, as long as the wait allows: the
    // call returns after at most waitMs. Safe to call more than once.
    void Stop(DWORD waitMs = 10000);

    // Base address of the download reports ("http://host/dimana.htm"); a build setting.
    std::wstring ReportBase() const;
    void SetReportBase(const std::wstring& base);

    // One GET of the address on the calling thread; a 401 or 407 brings up the system's
    // credential prompt for the owner window. True when an answer arrived.
    static bool Send(const std::wstring& address, HWND owner, DWORD timeoutMs = 5000);

    bool IsRunning() const;

private:
    struct Shared;
    static unsigned __stdcall ThreadMain(void* arg);

    std::shared_ptr<Shared> shared_;
    HANDLE thread_;
};

extern CLogger g_Logger;
