#include "p2sp/net/UtpConnection.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/NatType.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

UtpConnection::Wire g_wire;

std::set<UtpConnection*>& Lingering()
{
    static std::set<UtpConnection*> set;
    return set;
}

// At the stop of the network thread, successors still lingering go with it.
void DropLingering()
{
    std::set<UtpConnection*> all;
    all.swap(Lingering());
    for (UtpConnection* c : all)
        delete c;
}

// One reading of each clock per datagram, posted call or tick of a connection: its paths ask
// for the time many times over, and within one such call they see the same instant.
struct HeldClockState
{
    int depth = 0;
    bool haveTick = false;
    bool haveMicro = false;
    uint32_t tick = 0;
    uint64_t micro = 0;
};
HeldClockState g_heldClock;

class HeldClock
{
public:
    HeldClock()
    {
        if (g_heldClock.depth++ == 0)
            g_heldClock.haveTick = g_heldClock.haveMicro = false;
    }
    ~HeldClock() { --g_heldClock.depth; }
    HeldClock(const HeldClock&) = delete;
    HeldClock& operator=(const HeldClock&) = delete;
};

// The connections the current run of datagrams has reached, in order (a slot turns null when
// its connection goes away within the run).
struct ReadRunState
{
    int depth = 0;
    std::vector<UtpConnection*> joined;
};
ReadRunState g_readRun;

sockaddr_in AddressOf(uint32_t ipHost, uint16_t portHost)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ipHost);
    a.sin_port = htons(portHost);
    return a;
}

}  // namespace

void UtpConnection::BeginReadRun() { ++g_readRun.depth; }

void UtpConnection::EndReadRun()
{
    if (g_readRun.depth <= 0 || --g_readRun.depth > 0)
        return;
    // By index: a connection that finishes its run may make another one leave the list.
    for (size_t i = 0; i < g_readRun.joined.size(); ++i) {
        UtpConnection* c = g_readRun.joined[i];
        if (!c)
            continue;
        g_readRun.joined[i] = nullptr;
        c->inReadRun_ = false;
        if (c->core_ && c->core_->InReadRun()) {
            HeldClock clock;
            c->core_->EndReadRun();
        }
    }
    g_readRun.joined.clear();
}

void UtpConnection::JoinReadRun()
{
    if (g_readRun.depth == 0 || inReadRun_ || !core_ || core_->IsEnded())
        return;
    inReadRun_ = true;
    g_readRun.joined.push_back(this);
    core_->BeginReadRun();
}

void UtpConnection::LeaveReadRun()
{
    if (!inReadRun_)
        return;
    inReadRun_ = false;
    auto it = std::find(g_readRun.joined.begin(), g_readRun.joined.end(), this);
    if (it != g_readRun.joined.end())
        *it = nullptr;
    if (core_)
        core_->CancelReadRun();
}

void UtpConnection::SetWire(Wire wire) { g_wire = std::move(wire); }
UtpConnection::Wire& UtpConnection::GetWire() { return g_wire; }
int UtpConnection::LingeringCount() { return int(Lingering().size()); }

UtpConnection::UtpConnection(PeerLinkEvents* link, const uint8_t* infoHash, const uint8_t* peerId, int peerNat,
                             bool passive)
    : passive_(passive)
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    random_ = uint32_t(counter.QuadPart) ^ GetTickCount() ^ uint32_t(reinterpret_cast<uintptr_t>(this));
    if (infoHash)
        memcpy(infoHash_, infoHash, 20);
    if (peerId)
        memcpy(peerId_, peerId, 20);
    core_.reset(new UtpConnectionCore(this, link));
    core_->SetIdentity(infoHash_, reinterpret_cast<const uint8_t*>(g_PeerId), peerNat, passive);
}

UtpConnection::UtpConnection(std::unique_ptr<UtpConnectionCore> core, const UtpConnection& from)
    : core_(std::move(core)),
      ip_(from.ip_),
      port_(from.port_),
      incoming_(from.incoming_),
      adopted_(true),
      passive_(from.passive_),
      lingering_(true),
      random_(from.random_ * 2654435761u + 1)
{
    memcpy(infoHash_, from.infoHash_, 20);
    memcpy(peerId_, from.peerId_, 20);
    core_->SetEnv(this);
    core_->SetLink(nullptr);
}

UtpConnection::~UtpConnection()
{
    LeaveReadRun();
    if (lingering_) {
        Lingering().erase(this);
        Leave();
        return;
    }
    bool linger = core_ && core_->GetState() == UtpConnectionCore::kFinSent && OnNetworkThread() &&
                  g_AsyncNetwork.IsRunning();
    Leave();
    if (linger) {
        // The link lets go while our data and FIN are still unacknowledged: a successor
        // finishes the close.
        auto* next = new UtpConnection(std::move(core_), *this);
        if (Lingering().empty()) {
            static bool hooked = false;
            if (!hooked) {
                g_AsyncNetwork.AddStopHook(&DropLingering);
                hooked = true;
            }
        }
        Lingering().insert(next);
        g_AsyncNetwork.InsertLive(next);
        g_AsyncNetwork.AddTimer(next);
        if (g_wire.attach) {
            g_wire.attach(next);
            next->attached_ = true;
        }
    }
}

bool UtpConnection::OnNetworkThread() const { return g_AsyncNetwork.GetThreadId() == GetCurrentThreadId(); }

void UtpConnection::Leave()
{
    if (attached_ && g_wire.detach)
        g_wire.detach(this);
    attached_ = false;
    if (!left_ && OnNetworkThread()) {
        g_AsyncNetwork.RemoveTimer(this);
        g_AsyncNetwork.EraseLive(this);
    }
    left_ = true;
}

// ---------------------------------------------------------------- PeerTransport

int UtpConnection::Connect(uint32_t ip, uint16_t port)
{
    ip_ = ntohl(ip);
    port_ = ntohs(port);
    if (!g_AsyncNetwork.GetWindow())
        return 0;
    g_AsyncNetwork.RegisterSocket(this);
    return g_AsyncNetwork.PostConnect(this, AddressOf(ip_, port_));
}

void UtpConnection::OnPostedConnect(const sockaddr_in&)
{
    g_AsyncNetwork.AddTimer(this);
    if (g_wire.attach && !attached_) {
        g_wire.attach(this);
        attached_ = true;
    }
    core_->StartConnect();
}

int UtpConnection::Accept(uint32_t ip, uint16_t port)
{
    ip_ = ntohl(ip);
    port_ = ntohs(port);
    incoming_ = true;
    core_->SetIncoming(true);
    g_AsyncNetwork.AddTimer(this);
    g_AsyncNetwork.InsertLive(this);
    if (g_wire.attach && !attached_) {
        g_wire.attach(this);
        attached_ = true;
    }
    return 1;
}

void UtpConnection::Close(int)
{
    if (g_AsyncNetwork.GetWindow() && g_AsyncNetwork.IsRunning())
        g_AsyncNetwork.CloseSocket(this);
    else if (core_ && !core_->IsEnded())
        core_->Disconnect(UtpConnectionCore::kNormal);
}

void UtpConnection::OnClose(int)
{
    // What was sent before the close goes ahead of the FIN.
    WritePending();
    if (core_)
        core_->Disconnect(UtpConnectionCore::kNormal);
}

int UtpConnection::Send(const void* data, int length)
{
    if (!data || length <= 0)
        return 0;
    if (OnNetworkThread()) {
        if (left_ || !g_AsyncNetwork.IsLive(this))
            return 0;
        // The sends of one run of posted calls (the task's pieces, its requests) are queued as
        // one write after the run: the messages share packets instead of a short tail each.
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        pending_.insert(pending_.end(), bytes, bytes + length);
        g_AsyncNetwork.AfterCalls(this, [](AsyncSocket* socket) { static_cast<UtpConnection*>(socket)->WritePending(); });
        return 1;
    }
    char* copy = static_cast<char*>(KernelAlloc(size_t(length)));
    if (!copy)
        return 0;
    memcpy(copy, data, size_t(length));
    sockaddr_in to = AddressOf(ip_, port_);
    return g_AsyncNetwork.PostSendTo(this, copy, length, &to, 0);
}

int UtpConnection::PostControl(const uint8_t* record)
{
    char* copy = static_cast<char*>(KernelAlloc(20));
    if (!copy)
        return 0;
    memcpy(copy, record, 20);
    if (OnNetworkThread()) {
        OnPostedSendTo(copy, 20, sockaddr_in{}, kControlFlag);
        return 1;
    }
    sockaddr_in to = AddressOf(ip_, port_);
    return g_AsyncNetwork.PostSendTo(this, copy, 20, &to, kControlFlag);
}

void UtpConnection::WritePending()
{
    if (pending_.empty())
        return;
    std::vector<uint8_t> bytes;
    bytes.swap(pending_);
    if (!core_)
        return;
    HeldClock clock;
    core_->RefillQuotaNow();
    core_->WriteData(bytes.data(), bytes.size());
    // The buffer's room serves the next run.
    if (pending_.empty() && bytes.capacity() <= kPendingKeep) {
        bytes.clear();
        pending_.swap(bytes);
    }
}

void UtpConnection::OnPostedSendTo(char* data, int length, const sockaddr_in&, uint32_t flags)
{
    HeldClock clock;
    // Bytes sent on this thread before it go first.
    if (flags == 0)
        WritePending();
    if (core_ && flags == 0) {
        core_->RefillQuotaNow();
        core_->WriteData(reinterpret_cast<const uint8_t*>(data), size_t(length));
    } else if (core_ && flags == kControlFlag && length == 20) {
        core_->Defer(reinterpret_cast<const uint8_t*>(data));
    }
    KernelFree(data);
}

int UtpConnection::OnTimer(uint32_t)
{
    if (!core_ || left_)
        return -1;
    HeldClock clock;
    // -1 takes it off the timer list; it stays live until deleted (Leave).
    return core_->OnTick();
}

// ---------------------------------------------------------------- demultiplexer side

int UtpConnection::OnPacket(const uint8_t* data, int length, uint32_t ip, uint16_t port)
{
    if (!core_ || !g_wire.codec || length < 0 || ip != ip_)
        return 0;
    bool synSent = SynSent();
    if (port != port_ && !synSent)
        return 0;
    HeldClock clock;
    JoinReadRun();
    UtpSegment s;
    UtpDecodeResult r = g_wire.codec->Decode(data, size_t(length), &s);
    int taken = core_->OnSegment(s, r, size_t(length));
    // Only the packet that acknowledges our SYN may move the connection to another port.
    if (synSent && taken && core_->GetState() != UtpConnectionCore::kSynSent)
        port_ = port;
    return taken;
}

void UtpConnection::OnReset()
{
    if (core_)
        core_->OnReset();
}

int UtpConnection::OnSyn(const uint8_t* data, int length, uint32_t ip, uint16_t port)
{
    if (!core_ || !g_wire.codec || length < 0)
        return 0;
    HeldClock clock;
    UtpSegment s;
    if (g_wire.codec->Decode(data, size_t(length), &s) != UtpDecodeResult::kOk || s.type != kUtpSyn)
        return 0;
    if (core_->GetState() == UtpConnectionCore::kIdle) {
        ip_ = ip;
        port_ = port;
        incoming_ = true;
        core_->SetIncoming(true);
        core_->receivedBytes += size_t(length);
        ++core_->packetsReceived;
        if (!core_->AcceptSyn(s))
            return 0;
        g_AsyncNetwork.InsertLive(this);
        g_AsyncNetwork.AddTimer(this);
        if (g_wire.attach && !attached_) {
            g_wire.attach(this);
            attached_ = true;
        }
    } else if (s.connId != core_->GetSendId() || ip != ip_ || port != port_) {
        return 0;
    }
    core_->AnswerSyn();
    return 1;
}

UtpDemuxConnection* UtpConnection::NewIncoming() { return new UtpConnection(nullptr, nullptr, nullptr, 0, false); }

void UtpConnection::Discard()
{
    Leave();
    delete this;
}

bool UtpConnection::GiveWay(uint32_t ip, uint16_t port, const uint8_t* infoHash, const uint8_t* peerId)
{
    if (incoming_ || !core_ || !SynSent() || ip != ip_ || port != port_ || memcmp(infoHash, infoHash_, 20) != 0)
        return false;
    // A peer id known from the tracker names the peer by its tail; none known, the address does.
    static const uint8_t kNone[12] = {};
    if (memcmp(peerId_ + 8, kNone, 12) != 0 && memcmp(peerId_ + 8, peerId + 8, 12) != 0)
        return false;
    LogAlways("seed[" + std::to_string(int(core_->GetSendId())) +
              "] heard nothing, gives way to the peer's own connection");
    core_->Disconnect(kGaveWay);
    return true;
}

// ---------------------------------------------------------------- environment

uint32_t UtpConnection::TickMs()
{
    if (g_heldClock.depth && g_heldClock.haveTick)
        return g_heldClock.tick;
    uint32_t now = g_wire.tick ? g_wire.tick() : GetTickCount();
    if (g_heldClock.depth) {
        g_heldClock.tick = now;
        g_heldClock.haveTick = true;
    }
    return now;
}

uint64_t UtpConnection::Microseconds()
{
    if (g_heldClock.depth && g_heldClock.haveMicro)
        return g_heldClock.micro;
    uint64_t now = ReadMicroseconds();
    if (g_heldClock.depth) {
        g_heldClock.micro = now;
        g_heldClock.haveMicro = true;
    }
    return now;
}

uint64_t UtpConnection::ReadMicroseconds()
{
    if (g_wire.microseconds)
        return g_wire.microseconds();
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return uint64_t(c.QuadPart / frequency.QuadPart) * 1000000 +
           uint64_t(c.QuadPart % frequency.QuadPart) * 1000000 / uint64_t(frequency.QuadPart);
}

uint32_t UtpConnection::Random()
{
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
}

void UtpConnection::SendSegment(const UtpSegment& segment)
{
    if (!g_wire.codec || !g_wire.send)
        return;
    uint8_t datagram[kUtpPacketSize + 64];
    size_t n = g_wire.codec->Encode(segment, datagram, sizeof datagram);
    if (n)
        g_wire.send(datagram, int(n), ip_, port_);
}

bool UtpConnection::IsDownloadBlocked() { return ::IsDownloadBlocked(); }
bool UtpConnection::IsUploadBlocked() { return ::IsUploadBlocked(); }
uint32_t UtpConnection::GetDownloadLimit() { return ::GetDownloadLimit(); }
void UtpConnection::ConsumeUpload(uint32_t bytes) { LimiterConsumeUpload(bytes); }
void UtpConnection::ConsumeDownload(uint32_t bytes) { LimiterConsumeDownload(bytes); }
bool UtpConnection::IsTrackerLoggedIn() { return g_wire.loggedIn && g_wire.loggedIn(); }
int UtpConnection::OwnNatType() { return g_NatType; }
uint32_t UtpConnection::SendTraversalRequest() { return g_wire.sendTraversal ? g_wire.sendTraversal(this) : 0; }

PeerLinkEvents* UtpConnection::AdoptIncoming(const uint8_t* handshake)
{
    // Before the link's owner hears of this connection: it then finds our own dead connection
    // to the peer already closed (the close goes ahead of it) and keeps this one. The peer's
    // connection has heard our answer, so the peer never gives way itself in turn, and ours
    // ends before it can bring the peer a handshake.
    if (g_wire.giveWay)
        g_wire.giveWay(this, handshake + 28, handshake + 48);
    IncomingPeerHandler handler = GetIncomingPeerHandler();
    PeerLinkEvents* link = handler ? handler(this, htonl(ip_), htons(port_), handshake) : nullptr;
    if (link)
        adopted_ = true;
    return link;
}

void UtpConnection::OnEnded()
{
    // Out of the current run of datagrams too: its end has nothing more for this connection.
    LeaveReadRun();
    // Out of the demultiplexer's list at once; the timer list lets go of it on its next tick.
    if (attached_ && g_wire.detach)
        g_wire.detach(this);
    attached_ = false;
    if (lingering_ && g_AsyncNetwork.IsRunning()) {
        UtpConnection* self = this;
        g_AsyncNetwork.PostCall([self] {
            if (Lingering().count(self))
                delete self;
        });
    }
}

void UtpConnection::Log(const std::string& line)
{
    if (g_Tuning.peerLog)
        LogAlways(line);
}

void UtpConnection::LogAlways(const std::string& line)
{
    std::wstring text(line.begin(), line.end());
    g_EngineLog.Info(L"%s:%d: %s", FormatIpv4(htonl(ip_)).c_str(), int(port_), text.c_str());
}
