/*
 * Opens the TCP listening port by trying a preferred port and then random ones, and passes
 * accepted connections to the hooks. With an open NAT the configured port goes first; otherwise,
 * or when that round fails, a port derived from the LAN address does, and only this second path
 * can start the mapping thread. That thread shares g_ListenPort and g_NatType with the network
 * thread.
 */
#include "p2sp/net/ListenManager.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/NatType.h"

#include <process.h>

volatile uint16_t g_ListenPort = 0;
ListenManager g_ListenManager;

ListenManager::~ListenManager()
{
    // At process exit the network thread is gone: only the handle is left to close.
    if (socket_)
        socket_->AsyncSocket::Close();
    delete socket_;
    socket_ = nullptr;
}

int ListenManager::TryPorts(uint16_t firstPort)
{
    uint16_t port = firstPort;
    bool ok = false;
    for (;;) {
        g_ListenPort = port;
        socket_ = new TcpListenSocket(hooks_.newConnection);
        if (socket_->Listen(this, port)) {
            ok = true;
            break;
        }
        g_EngineLog.Info(L"[TcpListening] Err: %d", socket_->GetLastError());
        socket_->Close();
        delete socket_;
        socket_ = nullptr;
        port = RandomPort();
        // The test comes before the decrement: retries_ goes 5, 4, 3, 2, 1, 0 over six failures,
        // and the sixth finds 0 and stops.
        if (retries_-- <= 0)
            break;
    }
    // Refilled so that the LAN port round gets its full number of attempts after a failed round on
    // the configured port.
    retries_ = kRetries;
    return ok ? 1 : 0;
}

int ListenManager::TcpListening()
{
    if (socket_)
        return 1;
    bool ok = false;
    if (g_NatType == NAT_OPEN)
        ok = TryPorts(static_cast<uint16_t>(g_Tuning.tcpPort)) == 1;
    if (!ok) {
        uint32_t lan = g_LanIp;  // network order: the last octet is the highest byte
        // A LAN address ending in .23 gives port 10023; the range is 10000 to 10255, so machines
        // with different last octets start from different ports.
        uint16_t port = static_cast<uint16_t>(kLanPortBase + ((lan >> 24) & 0xFF));
        ok = TryPorts(port) == 1;
        // The handle stays set after the thread has ended, so no second mapping starts before Stop
        // clears it.
        if (ok && g_Tuning.upnp && !upnpThread_ && hooks_.mapPort) {
            upnpThread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &MappingThread, this, 0, nullptr));
        }
    }
    // No port is kept when none could be opened: a login must not advertise an untried one.
    if (!ok)
        g_ListenPort = 0;
    g_EngineLog.Info(L"[TcpListening] Port %u, NatType %d", static_cast<unsigned>(g_ListenPort),
                     static_cast<int>(g_NatType));
    return ok ? 1 : 0;
}

unsigned __stdcall ListenManager::MappingThread(void* self)
{
    auto* manager = static_cast<ListenManager*>(self);
    uint16_t port = g_ListenPort;
    if (manager->MapTcpPort(port, port) == 1) {
        g_NatType = NAT_OPEN;
        g_EngineLog.Info(L"[UPnp] is Open :NatType:%d, port: %d", 0, static_cast<int>(port));
        if (manager->hooks_.relogin)
            manager->hooks_.relogin();
    }
    return 0;
}

int ListenManager::Stop()
{
    if (socket_) {
        socket_->Close();
        delete socket_;
        socket_ = nullptr;
    }
    if (upnpThread_) {
        // The thread may be inside mapPort, and the wait has no time limit, so the mapper is told
        // to give up first.
        if (hooks_.cancelMapping)
            hooks_.cancelMapping();
        WaitForSingleObject(upnpThread_, INFINITE);
        CloseHandle(upnpThread_);
        upnpThread_ = nullptr;
    }
    return 1;
}

int ListenManager::RemovePortMappings()
{
    if (hooks_.removeMappings)
        hooks_.removeMappings();
    return 1;
}

int ListenManager::OnAccept(AsyncSocket* connection, const sockaddr_in& from)
{
    if (hooks_.accept)
        hooks_.accept(connection, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    // Selected after the accept hook, so the connection has its peer address before its events are
    // asked for.
    connection->AsyncSelect(kConnectionEvents);
    return 1;
}

int ListenManager::MapTcpPort(uint16_t internalPort, uint16_t externalPort)
{
    return hooks_.mapPort ? hooks_.mapPort(internalPort, externalPort) : 0;
}
