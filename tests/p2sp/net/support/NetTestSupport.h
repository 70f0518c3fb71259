// Test helpers of the network layer: a socket that records its events, small blocking
// loopback servers on their own threads, and waiting with a bound.
#pragma once

#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/AsyncSocket.h"
#include "p2sp/net/PendingConnect.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// Waits until the predicate holds, at most timeoutMs; pumps this thread's messages meanwhile.
bool WaitUntil(const std::function<bool()>& predicate, DWORD timeoutMs = 5000);

// Starts Winsock once for the test executable.
void StartWinsock();

sockaddr_in Loopback(uint16_t port, const char* ip = "127.0.0.1");
// A port that was free on that address a moment ago.
uint16_t FreeUdpPort(const char* ip = "127.0.0.1");

struct Event
{
    long event;
    int error;
    DWORD thread;
};

// Records every event with the thread it ran on; reads what arrives; sends what is posted.
class ProbeSocket : public AsyncSocket
{
public:
    void OnAccept(int error) override { Record(FD_ACCEPT, error); }
    void OnClose(int error) override { Record(FD_CLOSE, error); }
    void OnConnect(int error) override { Record(FD_CONNECT, error); }
    void OnSend(int error) override { Record(FD_WRITE, error); }
    void OnReceive(int error) override;
    void OnPostedConnect(const sockaddr_in& address) override;
    void OnPostedSend(char* data, int length, uint32_t flags) override;
    void OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags) override;
    int OnTimer(uint32_t now) override;

    bool WaitEvent(long event, DWORD timeoutMs = 5000);
    bool WaitReceived(size_t bytes, DWORD timeoutMs = 5000);
    std::vector<Event> Events();
    std::string Received();
    std::vector<std::string> Datagrams();
    int CountEvents(long event);

    std::atomic<int> postedConnects{0};
    std::atomic<int> postedSends{0};
    std::atomic<int> postedSendTos{0};
    std::atomic<int> timerCalls{0};
    std::atomic<int> timerDropAfter{0};  // OnTimer returns -1 on this call (0: never)
    std::function<void()> onPostedConnect;  // replaces the connect when set

protected:
    void Record(long event, int error);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::string received_;
    std::vector<std::string> datagrams_;
};

// Blocking TCP server on 127.0.0.1 on its own thread: accepts, echoes, and closes its
// connections on request. Bounded: every wait is a short select.
class EchoServer
{
public:
    explicit EchoServer(bool echo = true);
    ~EchoServer();
    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_; }
    void CloseClients() { closeClients_ = true; }

private:
    void Run();

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    bool echo_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closeClients_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

} // namespace nettest
