/*
 * Listens on a loopback port and gives each accepted connection a thread of its own, which cuts
 * the incoming bytes into request heads, records them and sends back what the script returns. The
 * accept thread, the connection threads and the test's queries share the recorded heads, guarded
 * by one lock. Stop unblocks and joins the threads and then clears the records, so a test reads
 * them before it stops the proxy.
 */
#include "ScriptedProxy.h"

#include <ws2tcpip.h>

bool ScriptedProxy::Start(Script script)
{
    script_ = std::move(script);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname writes it
    // back for port_.
    if (listen_ == INVALID_SOCKET || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] {
        for (;;) {
            SOCKET s = accept(listen_, nullptr, nullptr);
            if (s == INVALID_SOCKET || stop_)
                break;
            std::lock_guard<std::mutex> guard(lock_);
            // The thread gets an index, since a reference into heads_ would dangle once a later
            // connection makes the vector grow.
            size_t index = heads_.size();
            heads_.emplace_back();
            sockets_.push_back(s);
            threads_.emplace_back([this, s, index] { Serve(s, index); });
        }
    });
    return true;
}

void ScriptedProxy::Serve(SOCKET s, size_t index)
{
    std::string buffer;
    char chunk[4096];
    for (int n = 0; !stop_;) {
        // Bytes after the blank line stay in the buffer, so two heads that arrive in one recv are
        // answered in turn without another read.
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            int got = recv(s, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            buffer.append(chunk, static_cast<size_t>(got));
            continue;
        }
        std::string head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        {
            std::lock_guard<std::mutex> guard(lock_);
            heads_[index].push_back(head);
        }
        bool close = false;
        std::string answer = script_(head, n++, &close);
        if (answer.empty() || send(s, answer.data(), static_cast<int>(answer.size()), 0) <= 0 || close)
            break;
    }
    // The handle is closed only in Stop, after the join, so Stop cannot shut down a number the
    // system has reused.
    shutdown(s, SD_BOTH);
}

void ScriptedProxy::Stop()
{
    if (listen_ == INVALID_SOCKET)
        return;
    stop_ = true;
    // Closing the listener makes the blocked accept fail, which ends the accept thread.
    closesocket(listen_);
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (SOCKET s : sockets_)
            shutdown(s, SD_BOTH);
        // Joined outside the lock, because Serve needs it to record a head and would otherwise
        // never finish.
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        t.join();
    for (SOCKET s : sockets_)
        closesocket(s);
    sockets_.clear();
    heads_.clear();
    listen_ = INVALID_SOCKET;
    port_ = 0;
    stop_ = false;
}

std::vector<std::vector<std::string>> ScriptedProxy::Connections()
{
    std::lock_guard<std::mutex> guard(lock_);
    return heads_;
}

size_t ScriptedProxy::RequestCount()
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& c : heads_)
        n += c.size();
    return n;
}
