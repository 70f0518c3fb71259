/*
 * Accepts HTTP requests on a local port and records them for the tests to inspect. One thread
 * accepts connections and gives each its own worker, which reads the request head, stores it and
 * then answers, at once, after a delay or not at all. The records and the list of open sockets are
 * shared under mutex_, and cv_ wakes both waiting tests and silent workers.
 */
#include "ReportCaptureServer.h"

#include <ws2tcpip.h>

#include <chrono>

ReportCaptureServer::ReportCaptureServer()
    : listener_(INVALID_SOCKET), port_(0), stopping_(false), delayMs_(0), silent_(false), status_(200)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

ReportCaptureServer::~ReportCaptureServer()
{
    Stop();
    WSACleanup();
}

unsigned short ReportCaptureServer::Start(const char* address)
{
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET)
        return 0;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    // Port 0 lets the system choose a free one; getsockname below finds out which.
    sa.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener_, 16) != 0) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
        return 0;
    }
    int len = sizeof sa;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return port_;
}

void ReportCaptureServer::Stop()
{
    if (listener_ == INVALID_SOCKET)
        return;
    // Set before the sockets are touched, so that woken threads see it. Closing the listener then
    // ends the blocked accept, and once that thread is joined no new workers can appear, so
    // workers_ is walked without the lock.
    stopping_ = true;
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    if (acceptThread_.joinable())
        acceptThread_.join();
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Ends a recv that is still waiting for the rest of a request; the worker itself closes
        // the socket.
        for (SOCKET s : open_)
            shutdown(s, SD_BOTH);
    }
    cv_.notify_all();
    for (auto& t : workers_)
        if (t.joinable())
            t.join();
    workers_.clear();
}

void ReportCaptureServer::AcceptLoop()
{
    for (;;) {
        SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            return;
        std::lock_guard<std::mutex> g(mutex_);
        // Covers a connection accepted just as Stop began.
        if (stopping_) {
            closesocket(s);
            return;
        }
        open_.push_back(s);
        workers_.emplace_back([this, s] { Serve(s); });
    }
}

void ReportCaptureServer::Serve(SOCKET s)
{
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        head.append(buf, n);
    }
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
        head.resize(end + 4);
        // The target lies between the first two spaces: in "GET /late HTTP/1.1" they are at 3 and
        // 9, which gives the five characters from 4 on.
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        std::string target = sp1 == std::string::npos || sp2 == std::string::npos
                                 ? std::string()
                                 : head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard<std::mutex> g(mutex_);
            targets_.push_back(target);
            heads_.push_back(head);
        }
        cv_.notify_all();
        if (silent_) {
            std::unique_lock<std::mutex> g(mutex_);
            // Holds the connection open without an answer until Stop; turning silence off later
            // does not release it.
            cv_.wait(g, [this] { return stopping_.load(); });
        } else {
            // Sleeps in short steps so that Stop need not wait out a long delay.
            for (int waited = 0; waited < delayMs_ && !stopping_; waited += 10)
                Sleep(10);
            std::string reply = "HTTP/1.1 " + std::to_string(status_.load()) +
                                " OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send(s, reply.data(), static_cast<int>(reply.size()), 0);
        }
    }
    {
        // Removed before it is closed, so that Stop cannot shut down a handle the system has since
        // given to another socket.
        std::lock_guard<std::mutex> g(mutex_);
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == s) {
                open_.erase(it);
                break;
            }
    }
    shutdown(s, SD_SEND);
    closesocket(s);
}

std::vector<std::string> ReportCaptureServer::Targets()
{
    std::lock_guard<std::mutex> g(mutex_);
    return targets_;
}

std::vector<std::string> ReportCaptureServer::Heads()
{
    std::lock_guard<std::mutex> g(mutex_);
    return heads_;
}

bool ReportCaptureServer::WaitFor(size_t n, int timeoutMs)
{
    // Returns at once if enough requests have already arrived, and false if the time runs out
    // first.
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return targets_.size() >= n; });
}
