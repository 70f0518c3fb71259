/*
 * Joins the tracker client, UDP socket, UTP demultiplexer, NAT detection, listeners and peer
 * managers by filling their tables of callbacks. Init must fill these before StartLogin, because
 * the end of detection calls back through them. Datagrams enter at the shared socket and go to the
 * tracker client, which passes UTP ones to the demultiplexer; its replies leave through the client
 * again. Peer managers name links by CID and reach them through PeerLinkTable. The callbacks
 * capture nothing and work on engine-wide objects, so they hold no state of their own.
 */
#include "p2sp/kernel/PeerServices.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/EngineServices.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/net/DnsResolver.h"
#include "p2sp/net/ListenManager.h"
#include "p2sp/net/NatType.h"
#include "p2sp/net/StunClient.h"
#include "p2sp/net/TcpConnection.h"
#include "p2sp/net/UdpListenSocket.h"
#include "p2sp/sources/P2PMgr.h"
#include "p2sp/sources/PeerLinkStats.h"
#include "p2sp/sources/PeerLinkTable.h"
#include "p2sp/net/UtpCodec.h"
#include "p2sp/net/UtpConnection.h"
#include "p2sp/net/UtpDemux.h"
#include "p2sp/net/UtpDemuxClock.h"
#include "p2sp/sources/TrackerChannel.h"

#include "KyvSettings.h"

#include <winsock2.h>

#include <cstring>

// Defined before g_SharedUdp, so it is destroyed after it and the socket never outlives its sink.
TrackerClient g_TrackerClient;

namespace
{
// The shared UDP port; the tracker client is its sink.
UdpListenSocket g_SharedUdp;

// Lookup thread: addresses arrive in network order.
void OnTrackerHostResolved(void* user, const char* host, const uint32_t* addresses, int count, bool)
{
    // A failed lookup, with null addresses or a count of 0, still reaches OnResolved, with an
    // empty list. The user pointer must be the TrackerClient that port.lookup passed in.
    std::vector<uint32_t> hostOrder;
    for (int i = 0; addresses && i < count; ++i)
        hostOrder.push_back(ntohl(addresses[i]));
    static_cast<TrackerClient*>(user)->OnResolved(host ? host : "", hostOrder);
}

// Gives host order, or 0 when the setting is not a dotted IPv4 address.
uint32_t FallbackIp()
{
    uint32_t ip = inet_addr(KYV_TRACKER_FALLBACK_IP);
    return ip == INADDR_NONE ? 0 : ntohl(ip);
}

// The tracker's traversal request for a UTP connection, to the current server through the
// shared port: its sequence value, 0 when it could not go out.
uint32_t SendTraversal(UtpConnection* connection)
{
    // The number is written into the packet, so it is reserved before anything is sent; it stays
    // used up even if the send then fails.
    uint32_t seq = g_TrackerClient.ReserveSeq(kTrackerTraversalBytes);
    // 0 tells the connection that nothing went out: a counter still at 0 is passed over.
    if (seq == 0)
        seq = g_TrackerClient.ReserveSeq(kTrackerTraversalBytes);
    uint8_t nat = static_cast<uint8_t>(g_NatType);
    TrackerPacket request = BuildTrackerTraversal(seq, g_PeerId, reinterpret_cast<const char*>(connection->PeerPeerId()),
                                                  connection->InfoHash(), static_cast<uint16_t>(g_ListenPort), nat);
    uint32_t ip = g_TrackerClient.GetServerIp();
    uint16_t to = g_TrackerClient.GetServerPort();
    // Without a usable server address or port the request is not tried, and the connection gets
    // the same 0 as for a failed send.
    if (ip == 0 || ip == 0xFFFFFFFFu || to == 0)
        return 0;
    if (g_UtpDemux.Send(request.data(), static_cast<int>(request.size()), ip, to) <= 0)
        return 0;
    return seq;
}

// UTP connections reach the shared port through the demultiplexer and the tracker client.
void BindUtpWire()
{
    UtpConnection::Wire wire;
    wire.codec = &UtpCodec::Instance();
    wire.send = [](const uint8_t* data, int length, uint32_t ip, uint16_t to) {
        return g_UtpDemux.Send(data, length, ip, to);
    };
    wire.attach = [](UtpConnection* c) { g_UtpDemux.Register(c); };
    wire.detach = [](UtpConnection* c) { g_UtpDemux.Unregister(c); };
    wire.sendTraversal = &SendTraversal;
    wire.loggedIn = [] { return g_TrackerClient.LoggedIn(); };
    // The connection passes itself along with its own remote address and port, so the
    // demultiplexer can tell it from another connection to the same peer.
    wire.giveWay = [](UtpConnection* c, const uint8_t* infoHash, const uint8_t* peerId) {
        g_UtpDemux.GiveWay(c->RemoteIp(), c->RemotePort(), infoHash, peerId, c);
    };
    wire.tick = [] { return UtpTickCount(); };
    wire.microseconds = [] { return UtpMicroseconds(); };
    UtpConnection::SetWire(std::move(wire));
}

// The tracker client's port is built as a local and handed over whole by SetPort, while the
// demultiplexer, detection and listener tables are filled in place through references. A new
// callback for the client must therefore be set before the SetPort call.
void BindPort()
{
    TrackerClient::Port port;
    port.open = [](uint16_t destinationPort, uint16_t firstPort) {
        return g_SharedUdp.UdpListening(destinationPort, firstPort);
    };
    port.isOpen = [] { return g_SharedUdp.GetSocketHandle() != INVALID_SOCKET; };
    port.send = [](const uint8_t* data, int length) { return g_SharedUdp.Send(data, length); };
    // Here the port comes before the address, the reverse of the UTP callbacks. Both are plain
    // integers, so a swapped pair may compile without complaint.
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
    // The tick count wraps to 0 after about 49.7 days, so times from it should be compared by
    // unsigned difference, not by size.
    port.clock = [] { return static_cast<uint32_t>(GetTickCount()); };
    // A second data block selects SendMsgEx, which carries only p1. A message that needs p2 or p3
    // must leave data2 empty. An empty first block goes out as a null pointer with size 0.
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
    // g_LanIp is held in network order and is turned to host order for the client.
    port.lanIp = [] { return static_cast<uint32_t>(ntohl(g_LanIp)); };
    // MakePeerId renews the global id and the copy goes to the client, so both keep the same one.
    // The buffer must have room for the whole of g_PeerId.
    port.newPeerId = [](char* peerId) {
        MakePeerId();
        memcpy(peerId, g_PeerId, sizeof g_PeerId);
    };
    // The answer comes back through OnTrackerHostResolved, with the client as its user pointer.
    port.lookup = [](const std::string& host) {
        DnsResolver::Resolve(host.c_str(), &g_TrackerClient, OnTrackerHostResolved);
    };
    // Unlike StartLogin, this starts detection without the login flag.
    port.detectNat = [] { g_StunClient.Start(0); };
    // The new channel passes to the caller; nothing here keeps or deletes it.
    port.makeChannel = [](TrackerClient* sink, uint32_t ip, uint16_t to) -> TrackerChannel* {
        return new TrackerChannel(sink, ip, to);
    };
    // Operation 7: an incoming link that no task wants goes (the block holds its key).
    port.releasePeer = [](const char* block, int length) {
        // This is where links.releaseIncoming ends up when its post succeeded. Only a block of
        // exactly 8 bytes is taken as a key, and memcpy reads it without relying on the block's
        // alignment.
        uint64_t key = 0;
        if (block && length == static_cast<int>(sizeof key)) {
            memcpy(&key, block, sizeof key);
            PeerLinkTable::ReleaseIncoming(key);
        }
    };
    port.rates = [](uint32_t* limit, uint32_t* average, uint32_t* peakTotal, uint32_t* peakP2p) {
        *limit = GetUploadLimit();
        *average = GetUpAvgSpeed();
        // GetPeakSpeed writes 16-bit values, so it needs locals of that size before they are
        // widened into the 32-bit outputs.
        uint16_t total = 0, p2p = 0;
        GetPeakSpeed(&total, &p2p);
        *peakTotal = total;
        *peakP2p = p2p;
    };
    port.stopListening = [] { g_ListenManager.Stop(); };
    port.dnsProxyIp = [] { return static_cast<uint32_t>(ntohl(DnsResolver::GetProxyAddress())); };
    // UTP shares the port: its datagrams, the traversal replies and the tick go to the
    // demultiplexer, which sends through the tracker client's socket.
    port.utpPacket = [](const uint8_t* data, int length, uint32_t ip, uint16_t from) {
        return g_UtpDemux.OnPacket(data, length, ip, from);
    };
    // The sequence value in the reply is matched against the one SendTraversal returned for its
    // request.
    port.traversalReply = [](uint32_t seq, uint8_t result) { return g_UtpDemux.CancelTraversal(seq, result); };
    port.utpTick = [](uint32_t now) { g_UtpDemux.OnTimer(now); };
    // A reference to the live table: each assignment takes effect at once, with no SetPort step.
    UtpDemux::Port& utp = g_UtpDemux.GetPort();
    utp.send = [](const uint8_t* data, int length, uint32_t ip, uint16_t to) {
        // The arguments change places here, from address and port to port and address.
        return g_TrackerClient.SendTo(data, length, to, ip);
    };
    utp.clock = [] { return UtpTickCount(); };
    utp.random = [] { return Random32(); };
    // An incoming connection's handshake finds a link in the table.
    utp.makeIncoming = [] {
        // Runs for each new incoming connection, as it does for each accepted socket below, so
        // Install has to bear repeated calls.
        PeerLinkTable::Install();
        return UtpConnection::NewIncoming();
    };
    BindUtpWire();
    g_TrackerClient.SetPort(std::move(port));
    g_TrackerClient.SetHosts(KYV_TRACKER_HOST, KYV_TRACKER_AGENT_HOST, FallbackIp());

    // Detection's end opens the listeners and logs in; a later detection or a mapped port logs
    // in again.
    StunClient::Hooks& stun = g_StunClient.GetHooks();
    // The listeners open first because the shared UDP port is opened on the listening port.
    stun.login = [] {
        g_ListenManager.TcpListening();
        g_TrackerClient.Login();
    };
    stun.relogin = [] { g_TrackerClient.PostLogin(false); };
    ListenManager::Hooks& listen = g_ListenManager.GetHooks();
    listen.relogin = [] { g_TrackerClient.PostLogin(false); };
    // Accepted sockets become peer connections; their handshake finds a link in the table.
    listen.newConnection = &TcpConnection::NewIncoming;
    listen.accept = [](AsyncSocket* connection, uint32_t ipHostOrder, uint16_t portHostOrder) {
        PeerLinkTable::Install();
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        // sockaddr_in wants network order, while the listener hands over host order.
        from.sin_addr.s_addr = htonl(ipHostOrder);
        from.sin_port = htons(portHostOrder);
        TcpConnection::TakeAccepted(connection, from);
    };
}

// Takes exactly 40 hex digits in either case, two for each byte with the high one first: "a7"
// gives 10 * 16 + 7 = 167. A bad digit late in the text leaves the earlier bytes already written,
// so out counts only when the result is true.
bool DecodeHashText(const std::string& text, uint8_t out[20])
{
    if (text.size() != 40)
        return false;
    for (size_t i = 0; i < 20; ++i) {
        int v = 0;
        for (size_t k = 0; k < 2; ++k) {
            char c = text[2 * i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Every task's peer manager reaches the links on the network thread through the table (by
// CID, with values), the tracker client for its queries and shares, and the task manager.
void WirePeerManager()
{
    // Env is static, so one table serves the managers of all tasks, and the callbacks must take
    // the task or link as an argument.
    P2PMgr::Links& links = P2PMgr::Env().links;
    links.connect = [](const PeerLinkSpec& spec) {
        PeerOpenRequest q;
        q.taskId = spec.taskId;
        q.cid = spec.cid;
        q.ip = spec.ip;
        q.port = spec.port;
        q.natFlag = spec.nat;
        q.version = spec.version;
        // An id whose first byte is 0 counts as no id, though its bytes are copied all the same.
        q.hasPeerId = spec.peerId[0] != 0;
        memcpy(q.peerId, spec.peerId, sizeof q.peerId);
        memcpy(q.infoHash, spec.infoHash, sizeof q.infoHash);
        q.passive = spec.passive != 0;
        return PeerLinkTable::Open(q);
    };
    // Joins the two ways of naming a link: an incoming one is known by its key until a task takes
    // it, and from then on by the CID given here.
    links.adopt = [](uint64_t key, const PeerLinkSpec& spec) {
        return PeerLinkTable::Adopt(key, spec.taskId, spec.cid);
    };
    // Through the tracker client's operation 7; straight to the table when it cannot post.
    links.releaseIncoming = [](uint64_t key) {
        if (!g_TrackerClient.PostReleasePeer(key))
            PeerLinkTable::ReleaseIncoming(key);
    };
    links.release = [](CID cid) { PeerLinkTable::Release(cid); };
    links.sendBitfield = [](CID cid, const uint8_t* bytes, uint32_t length) {
        return PeerLinkTable::SendBitfield(cid, bytes, length);
    };
    links.sendHave = [](CID cid, uint32_t index) { return PeerLinkTable::SendHave(cid, index); };
    links.sendRequest = [](CID cid, uint32_t index, uint32_t begin, uint32_t length) {
        return PeerLinkTable::SendRequest(cid, index, begin, length);
    };
    links.sendPiece = [](CID cid, uint32_t index, uint32_t begin, uint32_t length, const uint8_t* data) {
        return PeerLinkTable::SendPiece(cid, index, begin, length, data);
    };
    links.sendRequests = [](CID cid, const std::vector<PeerBlockRef>& blocks) {
        return PeerLinkTable::SendRequests(cid, blocks);
    };
    links.sendPieces = [](CID cid, const std::vector<PeerBlockRef>& blocks, const uint8_t* bytes, size_t size) {
        return PeerLinkTable::SendPieces(cid, blocks, bytes, size);
    };
    links.takeSendBuffer = [] { return PeerLinkTable::TakeSendBuffer(); };
    // The shared pointer is moved on, so the buffer lives as long as the table holds it and the
    // bytes need no copy here. at and size pick the part to send; sendPieces above takes a bare
    // pointer instead.
    links.sendHeldPieces = [](CID cid, const std::vector<PeerBlockRef>& blocks,
                              std::shared_ptr<const std::vector<uint8_t>> buffer, size_t at, size_t size) {
        return PeerLinkTable::SendPieces(cid, blocks, std::move(buffer), at, size);
    };
    links.sendCancel = [](CID cid, uint32_t index, uint32_t begin, uint32_t length) {
        return PeerLinkTable::SendCancel(cid, index, begin, length);
    };
    links.sendInterested = [](CID cid) { return PeerLinkTable::SendInterested(cid); };
    links.sendUnchoke = [](CID cid) { return PeerLinkTable::SendUnchoke(cid); };
    links.sendMetaRequest = [](CID cid, const uint8_t* hash) { return PeerLinkTable::SendMetaRequest(cid, hash); };
    links.sendMetaResponse = [](CID cid, const uint8_t* bytes, uint32_t length) {
        return PeerLinkTable::SendMetaResponse(cid, bytes, length);
    };
    links.deferRequest = [](CID cid, uint32_t index, uint32_t begin, uint32_t length) {
        return PeerLinkTable::DeferRequest(cid, index, begin, length);
    };
    // The links' counters and statistics text as the network thread last wrote them.
    links.transportBytes = [](CID cid, uint64_t* sent, uint64_t* received) {
        return PeerLinkStats::Read(cid, sent, received);
    };
    links.statsText = [](CID cid) { return PeerLinkStats::Text(cid); };

    // The same object that holds the links table above, now for the calls that do not go to a
    // link.
    P2PMgr::Services& env = P2PMgr::Env();
    env.queryPeers = [](uint32_t taskId, const uint8_t* hash) {
        g_TrackerClient.QueryPeers(static_cast<int>(taskId), hash);
    };
    env.share = [](uint32_t taskId, const uint8_t* hash) { g_TrackerClient.Share(static_cast<int>(taskId), hash); };
    env.uploadBlocked = [] { return IsUploadBlocked(); };
    // Both values leave in network order: g_LanIp already is, and the port is swapped, so 6881
    // (0x1AE1) is stored as 0xE11A on a little-endian machine.
    env.ownAddress = [](uint32_t* ip, uint16_t* port) {
        *ip = g_LanIp;
        *port = htons(static_cast<uint16_t>(g_ListenPort));
    };
    // Posted as a message to the task manager with the CID as first parameter, so the task handles
    // the close from its queue and not inside the caller.
    env.postSeedClose = [](uint32_t taskId, CID cid) { g_TaskMgr.SendMsg(taskId, KMSG_SEED_DISCONNECTED, cid); };

    // A text that is not a 40-digit hash is passed over silently, and no request goes to the
    // tracker client.
    P2SPTask::Env().delShare = [](const std::string& hashText) {
        uint8_t hash[20];
        if (DecodeHashText(hashText, hash))
            g_TrackerClient.DelShare(0, hash);
    };
}
} // namespace

namespace PeerServices
{
// The order matters: callbacks are bound before anything can use them, MakePeerId fills g_PeerId
// before SetPeerId reads it, and the client becomes the socket's sink only once its port is set.
// The result is true in every case.
bool Init()
{
    BindPort();
    WirePeerManager();
    MakePeerId();
    g_TrackerClient.SetPeerId(g_PeerId);
    GetLocalIp();
    g_SharedUdp.SetSink(&g_TrackerClient);
    return true;
}

// Needs Init first: the login hook that detection calls at its end is set there.
void StartLogin()
{
    g_StunClient.Start(1);
}

// The client closes the listeners and the socket through the stopListening and close callbacks, so
// those objects must still exist when this runs.
bool Uninit()
{
    return g_TrackerClient.Uninit();
}
} // namespace PeerServices
