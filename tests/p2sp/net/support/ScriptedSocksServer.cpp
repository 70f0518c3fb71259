/*
 * Plays a fixed script against a single TCP client on a loopback port. The constructor opens the
 * listener and starts the thread, where Run accepts one connection and walks the steps while
 * ReadExactly gathers the bytes a step asks for. What arrives is appended to received_ under
 * lock_, and the test thread looks at it through Received and WaitReceived.
 */
#include "ScriptedSocksServer.h"

#include "NetTestSupport.h"

namespace nettest {

namespace {

// Waits at most 100 ms for the socket to become readable.
bool Readable(SOCKET s)
{
    // select rewrites the set, so it is built anew for every call.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait = {0, 100000};
    // Winsock ignores the first argument. A timeout (0) and an error (negative) both count as not
    // readable; a connection closed by its peer counts as readable, and recv then reports it.
    return select(0, &set, nullptr, nullptr, &wait) == 1;
}

} // namespace

ScriptedSocksServer::ScriptedSocksServer(std::vector<Step> steps) : steps_(std::move(steps))
{
    StartWinsock();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    // Port 0 left the choice to the system, so the real number is read back here.
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
}

ScriptedSocksServer::~ScriptedSocksServer()
{
    stop_ = true;
    // Run still uses listener_ and the members, so the thread must end before the socket is
    // closed.
    thread_.join();
    closesocket(listener_);
}

std::string ScriptedSocksServer::Received()
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

bool ScriptedSocksServer::WaitReceived(size_t bytes, DWORD timeoutMs)
{
    return WaitUntil([&] { return Received().size() >= bytes; }, timeoutMs);
}

bool ScriptedSocksServer::ReadExactly(SOCKET client, size_t count)
{
    char buffer[512];
    while (count > 0 && !stop_) {
        if (!Readable(client))
            continue;
        // Never asks for more than the step still lacks, so bytes meant for the next step stay in
        // the socket: 600 are read as at most 512, then the rest.
        int want = static_cast<int>(count < sizeof buffer ? count : sizeof buffer);
        int got = recv(client, buffer, want, 0);
        if (got <= 0)
            return false;
        std::lock_guard<std::mutex> guard(lock_);
        received_.append(buffer, static_cast<size_t>(got));
        count -= static_cast<size_t>(got);
    }
    // False when stop_ cut the wait short; a count of 0 succeeds without touching the socket.
    return count == 0;
}

void ScriptedSocksServer::Run()
{
    SOCKET client = INVALID_SOCKET;
    // At most 30 s for the client to come.
    for (int i = 0; i < 300 && !stop_ && client == INVALID_SOCKET; ++i)
        if (Readable(listener_))
            client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET)
        return;
    ++accepted_;
    bool open = true;
    for (const Step& step : steps_) {
        if (!ReadExactly(client, step.read)) {
            open = false;
            break;
        }
        if (!step.reply.empty())
            send(client, step.reply.data(), static_cast<int>(step.reply.size()), 0);
        if (step.closeAfter) {
            open = false;
            break;
        }
    }
    char buffer[512];
    while (open && !stop_) {
        if (!Readable(client))
            continue;
        int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        std::lock_guard<std::mutex> guard(lock_);
        received_.append(buffer, static_cast<size_t>(got));
    }
    closesocket(client);
}

} // namespace nettest
