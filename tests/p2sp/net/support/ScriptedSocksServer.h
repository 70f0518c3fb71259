// A SOCKS proxy of the test's own on 127.0.0.1, for replies that no real proxy gives: each
// step reads exactly so many bytes from the one client and then sends its reply bytes; after
// the last step it keeps reading (and recording) until the client closes. Blocking Winsock on
// a thread of its own; every wait is bounded.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class ScriptedSocksServer
{
public:
    struct Step
    {
        size_t read;        // bytes to read before the reply (0: reply at once)
        std::string reply;  // sent whole in one send (empty: nothing)
        bool closeAfter = false;
    };

    explicit ScriptedSocksServer(std::vector<Step> steps);
    ~ScriptedSocksServer();
    uint16_t Port() const { return port_; }
    // Everything the client sent so far.
    std::string Received();
    // Waits (pumping this thread's messages) until that many bytes arrived.
    bool WaitReceived(size_t bytes, DWORD timeoutMs = 5000);
    int Accepted() const { return accepted_; }

private:
    void Run();
    bool ReadExactly(SOCKET client, size_t count);

    std::vector<Step> steps_;
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::string received_;
    std::thread thread_;
};

} // namespace nettest
