// One download object of the library: a download runs on its own thread, over a non-blocking
// Winsock connection that checks its cancel flag every 50 ms, so that cancel and wait return
// promptly whatever the server does.
#pragma once

#include "kyvnet/HttpMessage.h"
#include "kyvnet/KyvnetApi.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <string>

namespace kyvnet {

// Wide text in the system ANSI code page.
std::string Narrow(const wchar_t* s);

class DownloadObject
{
public:
    DownloadObject();
    ~DownloadObject();
    DownloadObject(const DownloadObject&) = delete;
    DownloadObject& operator=(const DownloadObject&) = delete;

    // Starts a download; false when one is still running or the thread cannot start.
    bool Start(const std::string& url, const std::string& localFile, uint32_t flags, uint32_t maxReconnects,
               uint32_t connectTimeoutMs, uint32_t stallTimeoutMs);
    void Cancel();
    void Wait();

    int State(int* httpStatus, int* attempt);
    int ConnectState() const { return connectState_.load(); }
    uint64_t ContentLength();
    uint64_t ReceivedLength();
    uint64_t ResumedLength();
    uint32_t CurrentSpeed();
    int LastError(const char** text);
    int LastErrorW(const wchar_t** text);

private:
    enum class Step { Done, Failed, Redirect, Retry };

    static unsigned __stdcall ThreadEntry(void* self);
    void Run();
    Step Attempt(const Url& url, Url* redirect);
    bool Connect(SOCKET s, const sockaddr_in& addr);
    bool SendAll(SOCKET s, const std::string& data);
    // Receives into buf; 0 closed, -1 failed (error set), else bytes.
    int Receive(SOCKET s, char* buf, int size);
    bool WriteBody(const char* data, size_t size);
    bool Resolve(const std::string& host, uint16_t port, sockaddr_in* addr);
    void Fail(int code, const std::wstring& text);
    bool Cancelled() const { return cancel_.load(); }
    void SetState(int state) { state_.store(state); }
    void AddReceived(uint64_t n);
    void TickSpeed();

    // Settings of the running download.
    std::string urlText_;
    std::string localFile_;
    uint32_t flags_ = 0;
    uint32_t maxReconnects_ = 0;
    uint32_t connectTimeoutMs_ = 0;
    uint32_t stallTimeoutMs_ = 0;

    HANDLE thread_ = nullptr;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> cancel_{false};
    std::atomic<int> state_{KYVNET_STATE_IDLE};
    std::atomic<int> connectState_{KYVNET_CONN_NONE};
    std::atomic<int> httpStatus_{0};
    std::atomic<int> attempts_{0};

    CRITICAL_SECTION lock_;  // the counters and texts below
    uint64_t contentLength_ = 0;
    uint64_t received_ = 0;
    uint64_t resumed_ = 0;
    uint32_t speed_ = 0;
    DWORD speedTick_ = 0;
    uint64_t speedBytes_ = 0;
    int error_ = KYVNET_OK;
    std::wstring errorText_;
    std::string errorTextA_;
    std::wstring errorTextOut_;  // what LastErrorW handed out
    std::string errorTextAOut_;
};

} // namespace kyvnet
