/*
 * Gives socket tests their waits, loopback addresses, a recording socket and an echo server.
 * ProbeSocket's callbacks store data and events under a mutex and wake the waiting test, which
 * reads copies through the accessors. EchoServer runs a select loop on its own thread, which alone
 * handles the client sockets.
 */
#include "NetTestSupport.h"

#include "p2sp/kernel/KernelMsg.h"

#include <chrono>

namespace nettest {

bool WaitUntil(const std::function<bool()>& predicate, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (predicate())
            return true;
        // The unsigned difference stays right when the tick count wraps. The last look catches a
        // condition that came true during the final sleep.
        if (GetTickCount() - start > timeoutMs)
            return predicate();
        // Messages for the calling thread's windows are dispatched between looks, so a condition
        // that depends on one can come true while the test waits.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(2);
    }
}

void StartWinsock()
{
    // The static's initializer runs once, even when several threads call first; later calls do
    // nothing.
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

sockaddr_in Loopback(uint16_t port, const char* ip)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ip);
    return address;
}

uint16_t FreeUdpPort(const char* ip)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Loopback(0, ip);
    // Port 0 lets the system choose, and getsockname tells which port it chose. The socket is
    // closed again so that the caller can bind the port itself.
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    return ntohs(address.sin_port);
}

void ProbeSocket::Record(long event, int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread id lets a test check on which thread the callback ran.
    events_.push_back({event, error, GetCurrentThreadId()});
    changed_.notify_all();
}

void ProbeSocket::OnReceive(int error)
{
    char buffer[4096];
    // One datagram event drains the queue until ReceiveFrom fails, so it may store several
    // datagrams; a stream event reads once, up to 4096 bytes.
    if (IsDatagram()) {
        for (;;) {
            sockaddr_in from = {};
            int length = sizeof from;
            int got = ReceiveFrom(buffer, sizeof buffer, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0)
                break;
            if (got == 0)
                continue;  // empty datagrams carry nothing
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.emplace_back(buffer, static_cast<size_t>(got));
        }
    } else {
        int got = Receive(buffer, sizeof buffer);
        if (got > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<size_t>(got));
        }
    }
    // Recorded last, so a test woken by FD_READ finds the data already stored. The locks above
    // have ended by now, as Record takes the same non-recursive mutex.
    Record(FD_READ, error);
}

void ProbeSocket::OnPostedConnect(const sockaddr_in& address)
{
    ++postedConnects;
    // A hook set by the test replaces the connect altogether.
    if (onPostedConnect) {
        onPostedConnect();
        return;
    }
    // Would-block only means that the connect is under way. Any other error is recorded as
    // FD_CONNECT, so a test waiting for that event wakes and sees the code.
    if (!Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address) && WSAGetLastError() != WSAEWOULDBLOCK)
        Record(FD_CONNECT, WSAGetLastError());
}

void ProbeSocket::OnPostedSend(char* data, int length, uint32_t)
{
    ++postedSends;
    Send(data, length);
    // The posted buffer belongs to this handler, which frees it whether or not the send worked.
    KernelFree(data);
}

void ProbeSocket::OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t)
{
    ++postedSendTos;
    // SendTo gets port and address in host order, while sockaddr_in holds them in network order.
    SendTo(data, length, ntohs(address.sin_port), ntohl(address.sin_addr.s_addr));
    KernelFree(data);
}

int ProbeSocket::OnTimer(uint32_t)
{
    // Calls count from 1: with timerDropAfter at 3, the first two return 0 and the third -1.
    int call = ++timerCalls;
    return call == timerDropAfter ? -1 : 0;
}

bool ProbeSocket::WaitEvent(long event, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // An event recorded before the wait counts too, and is not consumed: waiting again for the
    // same kind returns at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Event& e : events_)
            if (e.event == event)
                return true;
        return false;
    });
}

bool ProbeSocket::WaitReceived(size_t bytes, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The bound is the total of stream bytes stored so far, not the bytes new since the call.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= bytes; });
}

std::vector<Event> ProbeSocket::Events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::string ProbeSocket::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::string> ProbeSocket::Datagrams()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

int ProbeSocket::CountEvents(long event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const Event& e : events_)
        if (e.event == event)
            ++count;
    return count;
}

EchoServer::EchoServer(bool echo) : echo_(echo)
{
    StartWinsock();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    listen(listener_, 64);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
}

EchoServer::~EchoServer()
{
    stop_ = true;
    thread_.join();
    closesocket(listener_);
}

void EchoServer::Run()
{
    std::vector<SOCKET> clients;
    while (!stop_) {
        // The exchange reads and clears the request in one step, so one made during the closing is
        // kept for the next round. Closing here keeps the client list on one thread, without a
        // lock.
        if (closeClients_.exchange(false)) {
            for (SOCKET c : clients)
                closesocket(c);
            clients.clear();
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        for (SOCKET c : clients)
            FD_SET(c, &readable);
        timeval wait = {0, 20000};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0)
            continue;
        if (FD_ISSET(listener_, &readable)) {
            SOCKET c = accept(listener_, nullptr, nullptr);
            if (c != INVALID_SOCKET) {
                // The new client is not in this round's readable set, so it is first read in the
                // next round.
                clients.push_back(c);
                ++accepted_;
            }
        }
        // The index moves on only when nothing is erased, as erasing shifts the next client into
        // the same place.
        for (size_t i = 0; i < clients.size();) {
            if (!FD_ISSET(clients[i], &readable)) {
                ++i;
                continue;
            }
            char buffer[4096];
            int got = recv(clients[i], buffer, sizeof buffer, 0);
            // Zero means that the peer closed, a negative count an error; both drop the client.
            if (got <= 0) {
                closesocket(clients[i]);
                clients.erase(clients.begin() + static_cast<long>(i));
                continue;
            }
            // With echo off the bytes are still read, and discarded.
            if (echo_)
                send(clients[i], buffer, got, 0);
            ++i;
        }
    }
    for (SOCKET c : clients)
        closesocket(c);
}

} // namespace nettest
