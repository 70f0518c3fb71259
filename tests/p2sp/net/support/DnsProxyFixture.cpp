/*
 * Serves one TCP client at a time on port 80 of a loopback address, from a thread that the
 * constructor starts once the socket listens. Each connection carries one request, a 12-byte head
 * and its text, which is recorded and answered with the bytes set last. One mutex guards that
 * reply and the record, since tests touch both while the thread runs.
 */
#include "DnsProxyFixture.h"

#include "NetTestSupport.h"

#include <cstring>

namespace nettest {

namespace {

// Reads exactly length bytes, waiting at most 5 s for each part.
bool ReadExactly(SOCKET s, char* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait = {5, 0};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0)
            return false;
        int n = recv(s, buffer + got, static_cast<int>(length - got), 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string PrivateLoopback(int index)
{
    DWORD pid = GetCurrentProcessId();
    return "127.0." + std::to_string(10 + pid % 200) + "." + std::to_string(10 + (pid / 200 + index) % 200);
}

DnsProxyFixture::DnsProxyFixture(const std::string& ip) : ip_(ip)
{
    StartWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(80, ip.c_str());
    // When the address is taken, listener_ stays invalid and no thread starts, which Listening()
    // reports.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 8) != 0) {
        closesocket(s);
        return;
    }
    listener_ = s;
    thread_ = std::thread([this] { Run(); });
}

DnsProxyFixture::~DnsProxyFixture()
{
    // The thread still selects on listener_, so it is joined before the socket closes.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ != INVALID_SOCKET)
        closesocket(listener_);
}

uint32_t DnsProxyFixture::Address() const { return inet_addr(ip_.c_str()); }

void DnsProxyFixture::SetReply(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = bytes;
}

std::vector<std::string> DnsProxyFixture::Requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string DnsProxyFixture::Reply(const std::vector<uint32_t>& addresses)
{
    std::string reply(12, '\0');
    reply += "HTTP/1.0 200 OK\r\nServer: ";
    uint32_t entries[8] = {};
    for (size_t i = 0; i < addresses.size() && i < 8; ++i)
        entries[i] = addresses[i];
    reply.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return reply;
}

void DnsProxyFixture::Run()
{
    while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        // The 20 ms limit lets the loop notice stop_ when no client comes.
        timeval wait = {0, 20000};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0)
            continue;
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client != INVALID_SOCKET) {
            Serve(client);
            closesocket(client);
        }
    }
}

void DnsProxyFixture::Serve(SOCKET client)
{
    char head[12];
    if (!ReadExactly(client, head, sizeof head))
        return;
    // The head's last four bytes hold the text length, lowest first: 05 01 00 00 is 261.
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<uint32_t>(static_cast<unsigned char>(head[8 + i])) << (8 * i);
    if (length > 4096)
        return;
    std::string request(head, sizeof head);
    std::string text(length, '\0');
    if (!ReadExactly(client, &text[0], length))
        return;
    request += text;
    std::string reply;
    {
        // Recorded before the answer goes out, so a client that has its reply finds its request in
        // Requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        reply = reply_;
    }
    if (!reply.empty())
        send(client, reply.data(), static_cast<int>(reply.size()), 0);
}

} // namespace nettest
