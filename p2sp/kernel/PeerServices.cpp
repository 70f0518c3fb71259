#include "p2sp/kernel/PeerServices.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/net/DnsResolver.h"
#include "p2sp/net/ListenManager.h"
#include "p2sp/net/NatType.h"
#include "p2sp/net/StunClient.h"
#include "p2sp/net/UdpListenSocket.h"
#include "p2sp/net/UtpDemux.h"
#include "p2sp/net/UtpDemuxClock.h"
#include "p2sp/sources/TrackerChannel.h"

#include "KyvSettings.h"

#include <winsock2.h>

#include <cstring>

TrackerClient g_TrackerClient;

namespace
{
// The shared UDP port; the tracker client is its sink.
UdpListenSocket g_SharedUdp;

// Lookup thread: addresses arrive in network order.
void OnTrackerHostResolved(void* user, const char* host, const uint32_t* addresses, int count, bool)
{
    std::vector<uint32_t> hostOrder;
    for (int i = 0; addresses && i < count; ++i)
        hostOrder.push_back(ntohl(addresses[i]));
    static_cast<TrackerClient*>(user)->OnResolved(host ? host : "", hostOrder);
}

uint32_t FallbackIp()
{
    uint32_t ip = inet_addr(KYV_TRACKER_FALLBACK_IP);
    return ip == INADDR_NONE ? 0 : ntohl(ip);
}

void BindPort()
{
    TrackerClient::Port port;
    port.open = [](uint16_t destinationPort, uint16_t firstPort) {
        return g_SharedUdp.UdpListening(destinationPort, firstPort);
    };
    port.isOpen = [] { return g_SharedUdp.GetSocketHandle() != INVALID_SOCKET; };
    port.send = [](const uint8_t* data, int length) { return g_SharedUdp.Send(data, length); };
    port.sendTo = [](const uint8_t* data, int length, uint16_t to, uint32_t ip) {
        return g_SharedUdp.SendTo(data, length, to, ip);
    };
    port.setDestination = [](uint32_t ip, uint16_t to) { g_SharedUdp.SetDestination(ip, to); };
    port.destinationIp = [] { return g_SharedUdp.GetDestinationIp(); };
    port.destinationPort = [] { return g_SharedUdp.GetDestinationPort(); };
    port.post = [](char* block, int length, uint32_t operation) {
        return g_SharedUdp.PostSend(block, length, operation);
    };
    port.close = [] { g_SharedUdp.Close(); };
    port.clock = [] { return static_cast<uint32_t>(GetTickCount()); };
    port.kernel = [](uint32_t type, int taskId, uint32_t p1, uint32_t p2, uint32_t p3,
                     const std::vector<uint8_t>& data, const std::vector<uint8_t>& data2) {
        const void* first = data.empty() ? nullptr : data.data();
        if (!data2.empty())
            g_TaskMgr.SendMsgEx(static_cast<uint32_t>(taskId), type, p1, first, data.size(), data2.data(),
                                data2.size());
        else
            g_TaskMgr.SendMsg(static_cast<uint32_t>(taskId), type, p1, p2, p3, first, data.size());
    };
    port.natType = [] { return static_cast<uint8_t>(g_NatType); };
    port.stunWanIp = [] { return g_StunClient.MappedIp(); };
    port.listenPort = [] { return static_cast<uint16_t>(g_ListenPort); };
    port.lanIp = [] { return static_cast<uint32_t>(ntohl(g_LanIp)); };
    port.newPeerId = [](char* peerId) {
        MakePeerId();
        memcpy(peerId, g_PeerId, sizeof g_PeerId);
    };
    port.lookup = [](const std::string& host) {
        DnsResolver::Resolve(host.c_str(), &g_TrackerClient, OnTrackerHostResolved);
    };
    port.detectNat = [] { g_StunClient.Start(0); };
    port.makeChannel = [](TrackerClient* sink, uint32_t ip, uint16_t to) -> TrackerChannel* {
        return new TrackerChannel(sink, ip, to);
    };
    port.stopListening = [] { g_ListenManager.Stop(); };
    port.dnsProxyIp = [] { return static_cast<uint32_t>(ntohl(DnsResolver::GetProxyAddress())); };
    // UTP shares the port: its datagrams, the traversal replies and the tick go to the
    // demultiplexer, which sends through the tracker client's socket.
    port.utpPacket = [](const uint8_t* data, int length, uint32_t ip, uint16_t from) {
        return g_UtpDemux.OnPacket(data, length, ip, from);
    };
    port.traversalReply = [](uint32_t seq, uint8_t result) { return g_UtpDemux.CancelTraversal(seq, result); };
    port.utpTick = [](uint32_t now) { g_UtpDemux.OnTimer(now); };
    UtpDemux::Port& utp = g_UtpDemux.GetPort();
    utp.send = [](const uint8_t* data, int length, uint32_t ip, uint16_t to) {
        return g_TrackerClient.SendTo(data, length, to, ip);
    };
    utp.clock = [] { return UtpTickCount(); };
    utp.random = [] { return Random32(); };
    g_TrackerClient.SetPort(std::move(port));
    g_TrackerClient.SetHosts(KYV_TRACKER_HOST, KYV_TRACKER_AGENT_HOST, FallbackIp());

    // Detection's end opens the listeners and logs in; a later detection or a mapped port logs
    // in again.
    StunClient::Hooks& stun = g_StunClient.GetHooks();
    stun.login = [] {
        g_ListenManager.TcpListening();
        g_TrackerClient.Login();
    };
    stun.relogin = [] { g_TrackerClient.PostLogin(false); };
    g_ListenManager.GetHooks().relogin = [] { g_TrackerClient.PostLogin(false); };
}
} // namespace

namespace PeerServices
{
bool Init()
{
    BindPort();
    MakePeerId();
    g_TrackerClient.SetPeerId(g_PeerId);
    GetLocalIp();
    g_SharedUdp.SetSink(&g_TrackerClient);
    return true;
}

void StartLogin()
{
    g_StunClient.Start(1);
}

bool Uninit()
{
    return g_TrackerClient.Uninit();
}
} // namespace PeerServices
