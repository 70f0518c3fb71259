// A scripted HTTP proxy on 127.0.0.1 for the proxy-authentication tests: it reads every request
// head of a connection (several on a kept-alive one), answers each with what the test's script
// returns and keeps them per connection. An empty answer closes the connection.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedProxy
{
public:
    // (request head, its index on the connection) -> the answer; close after sending when set.
    using Script = std::function<std::string(const std::string& head, int index, bool* close)>;

    ~ScriptedProxy() { Stop(); }
    bool Start(Script script);
    // Ends every connection; the proxy can be started again (with nothing recorded).
    void Stop();
    uint16_t Port() const { return port_; }
    // The request heads of each connection, in order.
    std::vector<std::vector<std::string>> Connections();
    size_t RequestCount();

private:
    void Serve(SOCKET s, size_t index);

    Script script_;
    SOCKET listen_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptThread_;
    std::mutex lock_;
    std::vector<std::thread> threads_;
    std::vector<SOCKET> sockets_;
    std::vector<std::vector<std::string>> heads_;
};
