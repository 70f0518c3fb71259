// The engine's DNS proxy as a fixture: a blocking TCP server on port 80 of a loopback address,
// on its own thread. It keeps every request it read and answers each with the reply set.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class DnsProxyFixture
{
public:
    explicit DnsProxyFixture(const std::string& ip);
    ~DnsProxyFixture();

    bool Listening() const { return listener_ != INVALID_SOCKET; }
    uint32_t Address() const;  // network order
    void SetReply(const std::string& bytes);
    std::vector<std::string> Requests();

    // The server's form of a reply: a 12-byte head, the status line, "Server: " and eight
    // IPv4 entries (network order, unused ones 0): 69 bytes.
    static std::string Reply(const std::vector<uint32_t>& addresses);

private:
    void Run();
    void Serve(SOCKET client);

    std::string ip_;
    SOCKET listener_ = INVALID_SOCKET;
    std::mutex mutex_;
    std::string reply_;
    std::vector<std::string> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback address of this test run's own (127.0.x.y from the process id).
std::string PrivateLoopback(int index);

} // namespace nettest
