// The network thread: every engine socket lives on it. It owns the hidden window
// "KyvAsyncNetwork" whose 5 ms timer ticks the registered sockets, the registry of live
// sockets, the limiter of outgoing TCP connects, and the engine-wide traffic-control switch.
// Other threads reach sockets only through the window messages 1224-1230: create, register and
// close are sent (the caller waits), send, send-to, connect and resolve are posted, and so is a
// call (1231): a command that runs on the network thread, the way owners on other threads
// reach objects that live only there (the HTTP connections).
#pragma once

#include "p2sp/net/TrafficStat.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class AsyncSocket;
class PendingConnect;

class AsyncNetwork
{
public:
    enum Message : UINT
    {
        kMsgCreate = 1224,
        kMsgRegister = 1225,
        kMsgClose = 1226,
        kMsgSend = 1227,
        kMsgSendTo = 1228,
        kMsgConnect = 1229,
        kMsgResolve = 1230,
        kMsgCall = 1231,
    };
    static constexpr int kConnectLimit = 8;
    static constexpr uint32_t kPumpSpacingMs = 500;
    static constexpr UINT kTickMs = 5;

    AsyncNetwork();
    ~AsyncNetwork();
    AsyncNetwork(const AsyncNetwork&) = delete;
    AsyncNetwork& operator=(const AsyncNetwork&) = delete;

    // 1 when the thread ran up to its window (also when the window could not be made), 0 when
    // the thread could not be started.
    int Start();
    // Asks the thread to leave its loop; 0 when there is no window.
    int Stop();
    // Logs the traffic report and waits for the thread to end; 0.
    int WaitStopped();

    // Traffic control: while on, HTTP connections stop reading bodies.
    static void StartTrafficControl();
    static void StopTrafficControl();
    static bool IsTrafficControlled();

    // From any thread (the network thread included).
    int CreateSocket(AsyncSocket* socket, uint16_t port, int type, long mask, const sockaddr_in* bindAddress);
    int RegisterSocket(AsyncSocket* socket);
    int CloseSocket(AsyncSocket* socket);
    // data: a KernelAlloc block that passes to the socket's handler (freed when the socket is no
    // longer live by then).
    int PostSend(AsyncSocket* socket, char* data, int length, uint32_t flags);
    // 0 without posting (the data stays the caller's) when the address is missing.
    int PostSendTo(AsyncSocket* socket, char* data, int length, const sockaddr_in* address, uint32_t flags);
    int PostConnect(AsyncSocket* socket, const sockaddr_in& address);
    int PostResolve(AsyncSocket* socket, const wchar_t* host);
    // Runs call on the network thread, in the order of posting; 0 (and the call is dropped)
    // when the thread has no window. Calls still queued at the stop are dropped unrun.
    int PostCall(std::function<void()> call);
    // Network thread only: inside a batch of posted calls, fn(socket) runs once after the
    // batch's last call, if the socket is still live (several sends of one batch leave as one
    // write); outside a batch at once.
    void AfterCalls(AsyncSocket* socket, void (*fn)(AsyncSocket*));
    // Network thread only: hook runs as the thread stops, before the sockets' timers go (the
    // owners of objects that live there let them go).
    void AddStopHook(void (*hook)());
    // Network thread only: holds a run of read events open across messages: close runs before
    // the loop waits for the next message, and before any message other than an FD_READ of
    // (window, message) is handled. A run held already is closed first.
    void HoldRun(HWND window, UINT message, void (*close)());
    void CloseHeldRun();
    bool IsRunHeld() const { return heldClose_ != nullptr; }

    // Network thread only.
    int AddTimer(AsyncSocket* socket);
    int RemoveTimer(AsyncSocket* socket);
    void InsertLive(AsyncSocket* socket);
    int EraseLive(AsyncSocket* socket);
    int IsLive(AsyncSocket* socket) const;

    // The connect limiter. Add and remove may also be called from the thread that opened a
    // connection (a failed open closes there); the list has its own lock.
    int AddPendingConnect(PendingConnect* entry);
    int RemovePendingConnect(PendingConnect* entry);
    int IsConnectLimitReached();
    int PumpConnects();

    TrafficStat& Traffic() { return traffic_; }

    bool IsRunning() const { return thread_ != nullptr; }
    HWND GetWindow() const { return window_; }
    DWORD GetThreadId() const { return threadId_; }
    size_t TimerCount() const { return timers_.size(); }
    size_t LiveCount() const { return live_.size(); }

private:
    struct TimerBox
    {
        AsyncSocket* socket;
    };

    static unsigned __stdcall ThreadMain(void* self);
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleRequest(UINT message, WPARAM wParam, LPARAM lParam);
    bool PostOrdered(UINT message, WPARAM wParam, LPARAM lParam);
    void OnTimer();
    void FreeTimers();
    bool IsLive(AsyncSocket* socket, uint32_t serial) const;
    int CountConnecting();

    volatile HWND window_ = nullptr;
    HANDLE thread_ = nullptr;
    HANDLE startEvent_ = nullptr;
    static volatile long trafficControl_;
    int connectLimit_ = kConnectLimit;
    uint32_t lastPump_;
    TrafficStat traffic_;
    std::vector<TimerBox*> timers_;
    std::vector<void (*)()> stopHooks_;
    std::vector<PendingConnect*> pending_;
    std::map<AsyncSocket*, uint32_t> live_;  // socket -> its serial
    CRITICAL_SECTION pendingLock_;
    // Guards the window for posting and the batch of calls whose message waits in the queue.
    CRITICAL_SECTION postLock_;
    std::vector<std::function<void()>>* openBatch_ = nullptr;
    bool inCalls_ = false;  // network thread: a batch of calls is running
    struct AfterCall
    {
        AsyncSocket* socket;
        uint32_t serial;  // a socket built later at the same address is not this one
        void (*fn)(AsyncSocket*);
    };
    std::vector<AfterCall> afterCalls_;
    void (*heldClose_)() = nullptr;  // network thread: the run held open, see HoldRun
    HWND heldWindow_ = nullptr;
    UINT heldMessage_ = 0;
    DWORD threadId_ = 0;
};

extern AsyncNetwork g_AsyncNetwork;
