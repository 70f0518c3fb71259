/*
 * Talks to the tracker over UDP and falls back to a TCP channel for peer queries. Callers'
 * requests are packed into kernel blocks and posted; OnPosted unpacks them into pending_ (sent,
 * awaiting a reply) or waiting_ (held until login). OnTimer drives retransmission, server
 * rotation, the switch to the channel and the heartbeat. Replies from UDP and from the channel
 * meet in OnReply, which removes the request with the same sequence bytes and acts on the reply
 * type. The port_ hooks are optional and are tested before use.
 */
#include "p2sp/sources/TrackerClient.h"

#include "base/CSha1.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/TrackerChannel.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

// Head of a posted request block: created stamp and task id, then the packet.
constexpr int kPostedHead = 8;

std::wstring Dotted(uint32_t ipHostOrder)
{
    // Sixteen characters just hold the longest text: four groups of three digits, three dots and
    // the terminator.
    wchar_t text[16];
    wsprintfW(text, L"%u.%u.%u.%u", ipHostOrder >> 24, (ipHostOrder >> 16) & 255, (ipHostOrder >> 8) & 255,
              ipHostOrder & 255);
    return text;
}

// Reads exactly 20 bytes, high half first, so 0xA7 becomes "A7".
std::wstring HashHex(const uint8_t* hash)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (int i = 0; i < 20; ++i) {
        text += digits[hash[i] >> 4];
        text += digits[hash[i] & 15];
    }
    return text;
}

std::wstring Wide(const char* text, size_t length) { return std::wstring(text, text + length); }

}  // namespace

TrackerClient::TrackerClient() = default;

// The client owns its channels through raw pointers. CloseChannel moves a channel from channel_ to
// retired_, so none is in both and deleted twice.
TrackerClient::~TrackerClient()
{
    for (TrackerChannel* channel : retired_)
        delete channel;
    delete channel_;
}

void TrackerClient::SetPeerId(const char id[20]) { std::memcpy(peerId_, id, sizeof peerId_); }

// GetTickCount is a 32-bit millisecond count that wraps after about 49.7 days. Ages are therefore
// taken as unsigned differences, which stay right across the wrap.
uint32_t TrackerClient::Now() const { return port_.clock ? port_.clock() : GetTickCount(); }

std::unique_ptr<TrackerRequest> TrackerClient::MakeRequest(int taskId, TrackerPacket packet) const
{
    auto request = std::make_unique<TrackerRequest>();
    // Stamped when the request is made and carried through the posted block, so expiry counts from
    // here and not from its arrival in OnPosted.
    request->created = Now();
    request->taskId = taskId;
    request->packet = std::move(packet);
    return request;
}

// Building a login also restarts the heartbeat, reply and keep-alive clocks, which gives the new
// login a full period before OnTimer rotates the server. Without a natType hook the type is 7, one
// of the values for which OnLoginReply starts detection.
std::unique_ptr<TrackerRequest> TrackerClient::BuildLogin()
{
    uint32_t seq = ReserveSeq(kTrackerLoginBytes);
    uint32_t lan = port_.lanIp ? port_.lanIp() : 0;
    uint16_t listen = port_.listenPort ? port_.listenPort() : 0;
    uint8_t nat = port_.natType ? port_.natType() : 7;
    auto request = MakeRequest(0, BuildTrackerLogin(seq, peerId_, lan, listen, nat));
    heartbeatStamp_ = lastReplyStamp_ = keepAliveStamp_ = request->created;
    return request;
}

// The block holds the creation stamp, the task id and then the packet, so a 40-byte packet needs
// 48 bytes. Once post accepts it the block belongs to the receiver and OnPosted frees it; when
// post refuses, it is freed here.
bool TrackerClient::PostRequest(std::unique_ptr<TrackerRequest> request, uint32_t operation)
{
    if (!port_.post)
        return false;
    int length = kPostedHead + static_cast<int>(request->packet.size());
    char* block = static_cast<char*>(KernelAlloc(length));
    if (!block)
        return false;
    std::memcpy(block, &request->created, 4);
    std::memcpy(block + 4, &request->taskId, 4);
    std::memcpy(block + kPostedHead, request->packet.data(), request->packet.size());
    if (!port_.post(block, length, operation)) {
        KernelFree(block);
        return false;
    }
    return true;
}

// Undoes PostRequest's layout. A block too short for a packet head is refused, because later steps
// read the type and sequence without checking again. The packet is copied, so the block can be
// freed afterwards.
std::unique_ptr<TrackerRequest> TrackerClient::TakePosted(const char* data, int length) const
{
    if (!data || length < kPostedHead + int(kTrackerHeadBytes))
        return nullptr;
    auto request = std::make_unique<TrackerRequest>();
    std::memcpy(&request->created, data, 4);
    std::memcpy(&request->taskId, data + 4, 4);
    request->packet.assign(data + kPostedHead, data + length);
    return request;
}

// The port is opened before the lookups and the login that depend on it. The login waits at the
// front of pending_, and the lookup result, good or failed, sets a destination and sends it again.
bool TrackerClient::Login()
{
    uint16_t listen = port_.listenPort ? port_.listenPort() : 0;
    if (port_.open)
        port_.open(kServerPort, listen);
    udpPort_ = listen;
    if (port_.lookup) {
        port_.lookup(trackerHost_);
        port_.lookup(agentHost_);
    }
    return PostRequest(BuildLogin(), kOpSendFirst);
}

// True means that the query was posted, not that it was answered. The peers arrive later through
// the kernel hook as kMsgPeerList with this task id. A missing isOpen hook counts as open.
bool TrackerClient::QueryPeers(int taskId, const uint8_t hash[20])
{
    if (port_.isOpen && !port_.isOpen())
        return false;
    uint32_t seq = ReserveSeq(kTrackerQueryBytes);
    return PostRequest(MakeRequest(taskId, BuildTrackerQuery(seq, peerId_, hash)), kOpAppend);
}

// Posted like a query, but OnReply only logs the result, so the caller never learns whether the
// tracker accepted it. DelShare works the same way with the other packet type.
bool TrackerClient::Share(int taskId, const uint8_t hash[20])
{
    if (port_.isOpen && !port_.isOpen())
        return false;
    uint32_t seq = ReserveSeq(kTrackerShareBytes);
    return PostRequest(MakeRequest(taskId, BuildTrackerShare(kTrackerShare, seq, peerId_, hash)), kOpAppend);
}

bool TrackerClient::DelShare(int taskId, const uint8_t hash[20])
{
    if (port_.isOpen && !port_.isOpen())
        return false;
    uint32_t seq = ReserveSeq(kTrackerShareBytes);
    return PostRequest(MakeRequest(taskId, BuildTrackerShare(kTrackerDelShare, seq, peerId_, hash)), kOpAppend);
}

// An urgent login goes to the front and is sent at once, logged in or not; any other joins the
// tail and waits while there is no login.
bool TrackerClient::PostLogin(bool urgent) { return PostRequest(BuildLogin(), urgent ? kOpSendFirst : kOpAppend); }

// The block is the bare key, without the stamp and task id of a request. OnPosted frees it right
// after the releasePeer hook, so the hook must copy what it keeps.
bool TrackerClient::PostReleasePeer(uint64_t key)
{
    if (!port_.post)
        return false;
    char* block = static_cast<char*>(KernelAlloc(sizeof key));
    if (!block)
        return false;
    std::memcpy(block, &key, sizeof key);
    if (!port_.post(block, static_cast<int>(sizeof key), kOpReleasePeer)) {
        KernelFree(block);
        return false;
    }
    return true;
}

// Uses the current sequence without reserving one and is not queued, so a lost logout is not
// repeated.
int TrackerClient::SendLogout() { return UdpSend(BuildTrackerLogout(seq_.load(), peerId_)); }

// The logout is sent directly and before the port closes. The shutdown block carries no data, but
// one byte is allocated because OnPosted frees a block for every operation.
bool TrackerClient::Uninit()
{
    char* block = static_cast<char*>(KernelAlloc(1));
    if (block && !(port_.post && port_.post(block, 0, kOpShutdown)))
        KernelFree(block);
    SendLogout();
    if (port_.close)
        port_.close();
    return true;
}

// Fills bytes 4 to 31, so the record needs at least 32 bytes. Bytes 0 to 3, and 18 to 23 when no
// agent is known, are left as the caller set them. memcpy is used because the address at 18 is not
// aligned.
bool TrackerClient::GetStatus(uint8_t* record) const
{
    auto put32 = [record](size_t at, uint32_t v) { std::memcpy(record + at, &v, 4); };
    auto put16 = [record](size_t at, uint16_t v) { std::memcpy(record + at, &v, 2); };
    uint16_t listen = port_.listenPort ? port_.listenPort() : 0;
    put32(4, port_.natType ? port_.natType() : 7);
    put32(8, port_.dnsProxyIp ? port_.dnsProxyIp() : 0);
    put32(12, GetServerIp());
    put16(16, GetServerPort());
    if (!agents_.empty()) {
        put32(18, agents_.front().ip);
        put16(22, agents_.front().port);
    }
    put32(24, loggedIn_ ? 1 : 0);
    put16(28, listen);
    put16(30, listen);
    return true;
}

int TrackerClient::SendTo(const uint8_t* data, int length, uint16_t port, uint32_t ip)
{
    return port_.sendTo ? port_.sendTo(data, length, port, ip) : 0;
}

// Without a hook the result is all ones, not zero.
uint32_t TrackerClient::GetServerIp() const { return port_.destinationIp ? port_.destinationIp() : 0xFFFFFFFFu; }

uint16_t TrackerClient::GetServerPort() const { return port_.destinationPort ? port_.destinationPort() : 0; }

int TrackerClient::UdpSend(const TrackerPacket& packet)
{
    return port_.send ? port_.send(packet.data(), static_cast<int>(packet.size())) : 0;
}

// In proxy mode just peer queries get through, as SendViaChannel drops other types; Retransmit
// counts the attempt either way.
void TrackerClient::SendQueued(TrackerRequest& request)
{
    if (proxyMode_)
        SendViaChannel(request.packet);
    else
        UdpSend(request.packet);
}

// Turns a lookup result into a posted operation, so the server lists change in OnPosted. Three
// addresses make a 12-byte block; an empty list becomes the failure operation with a one-byte
// block. Other host names are ignored.
void TrackerClient::OnResolved(const std::string& host, const std::vector<uint32_t>& addresses)
{
    bool tracker = host == trackerHost_;
    if (!tracker && host != agentHost_)
        return;
    uint32_t operation = tracker ? (addresses.empty() ? kOpTrackerLookupFailed : kOpTrackerResolved)
                                 : (addresses.empty() ? kOpAgentLookupFailed : kOpAgentResolved);
    if (!port_.post)
        return;
    int length = static_cast<int>(addresses.size() * 4);
    char* block = static_cast<char*>(KernelAlloc(length ? length : 1));
    if (!block)
        return;
    if (length)
        std::memcpy(block, addresses.data(), length);
    if (!port_.post(block, length, operation))
        KernelFree(block);
}

// Owns data for every operation and frees it at the end, so a case must leave with break and not
// return.
void TrackerClient::OnPosted(char* data, int length, const sockaddr_in&, uint32_t flags)
{
    uint32_t now = Now();
    switch (flags) {
    case kOpSendFirst:
    case kOpAppend: {
        std::unique_ptr<TrackerRequest> request = TakePosted(data, length);
        if (!request)
            break;
        request->lastSend = now;
        // The reference stays valid after the pointer is moved into a queue, since the request
        // itself does not move.
        TrackerRequest& placed = *request;
        if (flags == kOpSendFirst) {
            // Counts only a send that succeeded. A login posted before any destination is known
            // therefore gains no backoff from the attempt.
            if (UdpSend(placed.packet) > 0)
                ++placed.sendCount;
            pending_.push_front(std::move(request));
            break;
        }
        if (loggedIn_) {
            ++placed.sendCount;
            pending_.push_back(std::move(request));
            UdpSend(placed.packet);
        } else {
            waiting_.push_back(std::move(request));
        }
        // A query is also offered to the channel even while it waits for login; SendViaChannel
        // decides by type, time and mode.
        SendViaChannel(placed.packet);
        break;
    }
    case kOpTrackerResolved:
    case kOpAgentResolved: {
        // A negative length counts as zero and a partial address is dropped: 14 bytes give 3
        // addresses.
        std::vector<uint32_t> addresses(static_cast<size_t>(std::max(length, 0)) / 4);
        if (!addresses.empty())
            std::memcpy(addresses.data(), data, addresses.size() * 4);
        if (flags == kOpTrackerResolved) {
            ApplyServerList(addresses);
            ++trackerLookups_;
        } else {
            // Agents are added to the list, whereas a tracker result replaces servers_.
            for (uint32_t ip : addresses)
                agents_.push_back(TrackerAgent{ip, kServerPort});
            ++agentLookups_;
        }
        break;
    }
    case kOpTrackerLookupFailed:
        // trackerLookups_ is left alone here, so while it is zero OnTimer asks for the name again
        // at each rotation. With an older list the front entry, not the fallback, becomes the
        // destination.
        servers_.push_back(fallbackIp_);
        if (port_.setDestination)
            port_.setDestination(servers_.front(), kServerPort);
        Retransmit(false);
        break;
    case kOpAgentLookupFailed:
        agents_.push_back(TrackerAgent{fallbackIp_, kServerPort});
        break;
    case kOpReleasePeer:
        if (port_.releasePeer)
            port_.releasePeer(data, length);
        break;
    case kOpShutdown:
        CloseChannel();
        if (port_.stopListening)
            port_.stopListening();
        break;
    case kOpCloseChannel:
        CloseChannel();
        break;
    default:
        break;
    }
    KernelFree(data);
}

// servers_ keeps the order received, which is the order OnTimer rotates through; ChooseServer
// sorts a copy. An empty list leaves the destination as it was. The request at the front then goes
// out without waiting for its backoff.
void TrackerClient::ApplyServerList(const std::vector<uint32_t>& addresses)
{
    servers_ = addresses;
    uint32_t wan = port_.stunWanIp ? port_.stunWanIp() : 0;
    uint32_t chosen = 0;
    if (ChooseServer(servers_, wan, Now(), &chosen) >= 0 && port_.setDestination)
        port_.setDestination(chosen, kServerPort);
    Retransmit(false);
}

// Returns an index into the sorted list, or -1 with chosen untouched when there are no servers.
// Sorting makes the choice independent of the order in which the lookup listed them.
int TrackerClient::ChooseServer(std::vector<uint32_t> servers, uint32_t wanIp, uint32_t tick, uint32_t* chosen)
{
    if (servers.empty())
        return -1;
    std::sort(servers.begin(), servers.end());
    g_EngineLog.Info(L"stun: my wan ip %s", Dotted(wanIp).c_str());
    // Dropping the last byte gives neighbours in one /24 the same key, and so the same server from
    // the same list: 0x0A0B0C0D becomes 0x0A0B0C00. An unknown address gives 0, and the tick
    // spreads those clients instead.
    uint32_t key = wanIp & 0xFFFFFF00u;
    if (key == 0)
        key = tick;
    uint8_t bytes[4] = {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16), uint8_t(key >> 24)};
    uint8_t digest[20];
    CSha1::Hash(bytes, sizeof bytes, digest);
    // The digest is added up as five little-endian words, wrapping at 32 bits. A sum of 10 with 3
    // servers picks index 1.
    uint32_t sum = 0;
    for (int i = 0; i < 5; ++i)
        sum += uint32_t(digest[4 * i]) | uint32_t(digest[4 * i + 1]) << 8 | uint32_t(digest[4 * i + 2]) << 16 |
               uint32_t(digest[4 * i + 3]) << 24;
    int index = static_cast<int>(sum % servers.size());
    *chosen = servers[index];
    g_EngineLog.Info(L"tracker dns count %d, choose %d, ip %s:%d", static_cast<int>(servers.size()), index,
                     Dotted(*chosen).c_str(), 80);
    return index;
}

// Only the front of pending_ is repeated, so one unanswered request holds back the repeats behind
// it. With backoff the front may also be dropped; without it the front is sent at once and kept.
void TrackerClient::Retransmit(bool backoff)
{
    uint32_t now = Now();
    if (!pending_.empty()) {
        TrackerRequest& front = *pending_.front();
        uint32_t interval = 0;
        if (backoff && front.sendCount > 0)
            interval = 1000u << std::min(front.sendCount, 6);
        if (now - front.lastSend >= interval) {
            // front refers to an object owned by pending_, so nothing on the send path may remove
            // it from the queue.
            SendQueued(front);
            g_EngineLog.Debug(L"[Tracker] 重复次数: %d 时间间隔: %d", front.sendCount, static_cast<int>(interval));
            front.lastSend = now;
            ++front.sendCount;
        }
        // Before login, and outside proxy mode, the front is kept however often it was sent:
        // giving up the login would leave nothing to get the client in.
        if (backoff && (loggedIn_ || proxyMode_) && front.sendCount >= kDropAfterSends)
            pending_.pop_front();
    }
    // One waiting request is released per call, which spreads a backlog over timer ticks.
    if ((loggedIn_ || proxyMode_) && !waiting_.empty()) {
        std::unique_ptr<TrackerRequest> request = std::move(waiting_.front());
        waiting_.pop_front();
        SendQueued(*request);
        request->lastSend = now;
        ++request->sendCount;
        pending_.push_back(std::move(request));
    }
    if (!loggedIn_ || proxyMode_) {
        if (!waiting_.empty() && now - waiting_.front()->created >= kExpireMs)
            waiting_.pop_front();
        // The second entry is tested because the front is usually the login, which must survive.
        // At most one entry of each queue expires per call.
        if (pending_.size() >= 2 && now - pending_[1]->created >= kExpireMs)
            pending_.erase(pending_.begin() + 1);
    }
}

void TrackerClient::OnSend(int error)
{
    if (!error)
        Retransmit(true);
}

int TrackerClient::OnTimer(uint32_t now)
{
    // Channels are deleted here and not in CloseChannel, which can run inside a callback of the
    // very channel it closes.
    for (TrackerChannel* channel : retired_)
        delete channel;
    retired_.clear();

    Retransmit(true);
    if (port_.utpTick)
        port_.utpTick(now);

    // No matched reply for too long: move to the next server and agent and log in again. A zero
    // stamp means that no login has been built yet.
    if (lastReplyStamp_ && now - lastReplyStamp_ > kRotateAfterMs) {
        if (trackerLookups_ == 0 && port_.lookup)
            port_.lookup(trackerHost_);
        if (agentLookups_ == 0 && port_.lookup)
            port_.lookup(agentHost_);
        ++rotation_;
        // With 3 servers a rotation count of 4 selects index 1.
        if (!servers_.empty() && port_.setDestination)
            port_.setDestination(servers_[rotation_ % servers_.size()], kServerPort);
        loggedIn_ = false;
        // Set here because Relogin returns early, without touching the stamps, when a login
        // already heads the queue; the rotation would otherwise run again on every tick.
        lastReplyStamp_ = now;
        Relogin();
        if (!agents_.empty())
            agent_ = agents_[rotation_ % agents_.size()];
        g_EngineLog.Info(L"[change tracker ip]: udp: %s ,tcpproxy:%s %d", Dotted(GetServerIp()).c_str(),
                         Dotted(agent_.ip).c_str(), agent_.port);
    }

    uint32_t agentTime = static_cast<uint32_t>(g_Tuning.trackerAgentTime);
    // UDP has brought no login within the agent time, so queries turn to TCP. This stands before
    // the heartbeat step, which restarts the same stamp. Without a usable agent address the client
    // stays on UDP.
    if (!pending_.empty() && heartbeatStamp_ && now - heartbeatStamp_ >= agentTime && !loggedIn_ && !channel_ &&
        !proxyMode_) {
        if (!agents_.empty())
            agent_ = agents_.back();
        if (agent_.ip != 0) {
            proxyMode_ = true;
            g_EngineLog.Info(L"[Use Tcp tracker Proxy] %s:%d", Dotted(agent_.ip).c_str(), agent_.port);
        }
    }

    // The stamp advances even when SendHeartbeat finds a request ahead of it and sends nothing.
    if (heartbeatStamp_ && now - heartbeatStamp_ >= kHeartbeatMs) {
        SendHeartbeat();
        heartbeatStamp_ = now;
    }
    if (keepAliveStamp_ && now - keepAliveStamp_ >= kKeepAliveMs) {
        SendKeepAlive();
        keepAliveStamp_ = now;
    }
    // The peer list has arrived, so the connection has done its work and its closing is posted.
    // proxyMode_ stays set, and the next query opens a new channel.
    if (channel_ && peerListSeen_) {
        peerListSeen_ = false;
        char* block = static_cast<char*>(KernelAlloc(1));
        if (block && !(port_.post && port_.post(block, 0, kOpCloseChannel)))
            KernelFree(block);
    }
    return 0;
}

// Does nothing while a login heads pending_, so repeated triggers do not stack logins. The new one
// goes in front because Retransmit repeats the front alone.
void TrackerClient::Relogin()
{
    if (!pending_.empty() && pending_.front()->Type() == kTrackerLogin)
        return;
    std::unique_ptr<TrackerRequest> login = BuildLogin();
    login->lastSend = Now();
    UdpSend(login->packet);
    pending_.push_front(std::move(login));
}

// Skipped while a heartbeat or login is still unanswered at the front, so a silent server does not
// fill the queue. Without a rates hook the four figures are sent as zero.
void TrackerClient::SendHeartbeat()
{
    if (!pending_.empty()) {
        uint16_t type = pending_.front()->Type();
        if (type == kTrackerHeartbeat || type == kTrackerLogin)
            return;
    }
    uint32_t limit = 0, average = 0, peakTotal = 0, peakP2p = 0;
    if (port_.rates)
        port_.rates(&limit, &average, &peakTotal, &peakP2p);
    uint32_t seq = ReserveSeq(kTrackerHeartbeatBytes);
    auto request = MakeRequest(0, BuildTrackerHeartbeat(seq, peerId_, limit, average, peakTotal, peakP2p));
    request->lastSend = Now();
    UdpSend(request->packet);
    pending_.push_front(std::move(request));
}

// Sent once and not queued. A missing natType hook or a type of 0 suppresses it.
void TrackerClient::SendKeepAlive()
{
    if (loggedIn_ && port_.natType && port_.natType() != 0)
        UdpSend(BuildTrackerKeepAlive());
}

void TrackerClient::SendViaChannel(const TrackerPacket& packet)
{
    if (packet.size() <= 7 || TrackerType(packet.data()) != kTrackerQuery)
        return;
    uint32_t now = Now();
    // With an agent time of 5000 ms, a query at 1000 is let through, one at 4000 is dropped and
    // one at 6000 passes. The stamp is taken before the mode test, so queries during UDP mode
    // count too. channelSent_ lets the first one pass whatever the clock shows.
    if (channelSent_ && now - lastChannelSend_ < static_cast<uint32_t>(g_Tuning.trackerAgentTime))
        return;
    lastChannelSend_ = now;
    channelSent_ = true;
    if (!proxyMode_)
        return;
    if (!channel_) {
        TrackerChannel* channel = port_.makeChannel ? port_.makeChannel(this, agent_.ip, agent_.port) : nullptr;
        // The packet that opens the channel is also its first content. If that fails, Shut must
        // release the socket before the delete, and the client returns to UDP.
        if (channel && channel->Open(packet.data(), packet.size())) {
            channel_ = channel;
        } else {
            if (channel) {
                channel->Shut();
                delete channel;
            }
            proxyMode_ = false;
        }
    } else if (channel_->IsConnected()) {
        channel_->SendPacket(packet.data(), packet.size());
    }
}

// channel_ is cleared before Shut, so a nested call finds nothing to close. The object waits in
// retired_ for the next timer tick.
void TrackerClient::CloseChannel()
{
    if (!channel_)
        return;
    TrackerChannel* channel = channel_;
    channel_ = nullptr;
    channel->Shut();
    retired_.push_back(channel);
}

// An error gives up the TCP path. A plain close with 0 keeps proxy mode, so the next query
// reconnects.
void TrackerClient::OnChannelClosed(int error)
{
    CloseChannel();
    if (error) {
        g_EngineLog.Info(L"[Use Udp Server]");
        proxyMode_ = false;
    }
}

void TrackerClient::OnReceive(const char* data, int length, const sockaddr_in& from)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    switch (ClassifyTrackerDatagram(bytes, size)) {
    // uTP packets come from peers, so they are passed on before the sender check that tracker
    // datagrams undergo.
    case TrackerDatagram::Utp:
        if (port_.utpPacket)
            port_.utpPacket(bytes, length, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        return;
    case TrackerDatagram::Drop:
        return;
    case TrackerDatagram::Tracker:
        break;
    }
    // Only the current server's address and port speak for the tracker.
    if (ntohl(from.sin_addr.s_addr) != GetServerIp() || ntohs(from.sin_port) != GetServerPort())
        return;
    OnReply(bytes, size, from.sin_addr.s_addr, from.sin_port);
}

// The frame came over the agent's own connection, so no sender is checked. The agent's address is
// turned into network order because OnReceive passes its sender to OnReply in that form.
void TrackerClient::OnChannelFrame(const uint8_t* data, size_t length)
{
    if (ClassifyTrackerDatagram(data, length) != TrackerDatagram::Tracker)
        return;
    OnReply(data, length, htonl(agent_.ip), htons(agent_.port));
}

void TrackerClient::OnReply(const uint8_t* packet, size_t length, uint32_t fromIp, uint16_t fromPort)
{
    // Must come first: the reads below take fixed offsets without checking the length again.
    if (!TrackerReplyLongEnough(packet, length))
        return;
    uint16_t type = TrackerType(packet);
    if (type == kTrackerLogin) {
        TrackerLoginReply reply = ReadTrackerLoginReply(packet);
        // A redirect to nowhere is no answer: the login stays queued.
        if (reply.result == 3 && (reply.ip == 0 || reply.port == 0))
            return;
    }

    uint32_t now = Now();
    // A message that answers no request, such as a notify, is still handled, with task id -1 and
    // zero times.
    matchedSinceSend_ = matchedSendCount_ = matchedAge_ = 0;
    int taskId = -1;
    bool matched = false;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // Bytes 4 to 7 hold the sequence and alone decide the match; the type is not compared.
        // Only a match renews lastReplyStamp_, so unasked messages do not put off the server
        // rotation.
        if (std::memcmp((*it)->packet.data() + 4, packet + 4, 4) != 0)
            continue;
        taskId = (*it)->taskId;
        matchedSendCount_ = static_cast<uint32_t>((*it)->sendCount);
        matchedSinceSend_ = now - (*it)->lastSend;
        matchedAge_ = now - (*it)->created;
        lastReplyStamp_ = keepAliveStamp_ = now;
        matched = true;
        pending_.erase(it);
        break;
    }

    switch (type) {
    case kTrackerLogin:
        OnLoginReply(packet, taskId);
        break;
    case kTrackerLoginStatus:
        // 2 asks for a new login and 0 confirms the present one; other values change nothing.
        if (packet[8] == 2) {
            Relogin();
            loggedIn_ = false;
        } else if (packet[8] == 0) {
            loggedIn_ = true;
        }
        break;
    case kTrackerShare:
    case kTrackerDelShare:
        // The hash fills bytes 8 to 27 and the result follows at 28.
        g_EngineLog.Info(type == kTrackerShare ? L"[%d.] share %s result %d" : L"[%d.] del_share %s result %d", taskId,
                         HashHex(packet + 8).c_str(), packet[28]);
        break;
    case kTrackerNotify: {
        TrackerNotify notify = ReadTrackerNotify(packet);
        g_EngineLog.Info(L"Tracker Notify from to %s:%d hash %s", Dotted(notify.ip).c_str(), notify.port,
                         HashHex(notify.hash).c_str());
        // A notify belongs to no request, so task id 0 is passed and the hash tells the kernel
        // which resource the peer list is for.
        if (port_.kernel)
            port_.kernel(kMsgNotify, 0, 0, 0, 0, BuildNotifyPeerList(notify),
                         std::vector<uint8_t>(notify.hash, notify.hash + 20));
        break;
    }
    case kTrackerQuery:
        if (port_.kernel)
            port_.kernel(kMsgPeerList, taskId, fromIp, fromPort, matched ? matchedSinceSend_ : 0,
                         std::vector<uint8_t>(packet, packet + length), {});
        // Lets the next OnTimer close the channel if one is open.
        peerListSeen_ = true;
        break;
    case kTrackerTraversal:
        // The sequence value as the request wrote it: the counter value, little-endian.
        if (port_.traversalReply)
            port_.traversalReply(static_cast<uint32_t>(packet[4]) | static_cast<uint32_t>(packet[5]) << 8 |
                                     static_cast<uint32_t>(packet[6]) << 16 | static_cast<uint32_t>(packet[7]) << 24,
                                 packet[28]);
        break;
    default:
        // 0x0307 and unknown types need nothing.
        break;
    }
}

// OnReply has already taken the answered login out of pending_, so Relogin finds room for a new
// one.
void TrackerClient::OnLoginReply(const uint8_t* packet, int)
{
    TrackerLoginReply reply = ReadTrackerLoginReply(packet);
    if (reply.result == 2) {
        g_EngineLog.Info(L"PeerId Exist, ReLogin");
        // The new id must be in place before Relogin, since BuildLogin writes peerId_ into the
        // packet.
        if (port_.newPeerId)
            port_.newPeerId(peerId_);
        Relogin();
        loggedIn_ = false;
    } else if (reply.result == 3) {
        // The destination changes first, so that Relogin's packet goes to the new server.
        if (port_.setDestination)
            port_.setDestination(reply.ip, reply.port);
        Relogin();
        loggedIn_ = false;
        g_EngineLog.Info(L"ReDirect Server ,Relogin");
    } else if (reply.result >= 4) {
        loggedIn_ = false;
    } else if (!loggedIn_) {
        wanIp_ = reply.ip;
        wanPort_ = reply.port;
        loggedIn_ = true;
        uint32_t lan = port_.lanIp ? port_.lanIp() : 0;
        g_EngineLog.Info(L"Login success, WAN %s:%d  LAN %s:%d  peerid: %s", Dotted(wanIp_).c_str(), wanPort_,
                         Dotted(lan).c_str(), udpPort_, Wide(peerId_, sizeof peerId_).c_str());
        uint8_t nat = port_.natType ? port_.natType() : 7;
        if ((nat == 6 || nat == 7) && port_.detectNat)
            port_.detectNat();
        if (port_.kernel)
            port_.kernel(kMsgLoginDone, 0, 0, 0, 0, {}, {});
    }
}
