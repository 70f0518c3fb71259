/*
 * Carries one peer connection over a non-blocking socket, from connect or accept to the final
 * close. Outgoing messages are gathered in sendBuffer_ by Queue and written by SendBuffered;
 * incoming bytes collect in receive_, where the cutter splits them into frames and calls back
 * OnHandshakeFrame and OnMessageFrame. Sends from other threads are copied and posted, so that the
 * buffers are touched on the network thread alone. requestedBytes_ ties the two directions
 * together: requests raise it, pieces lower it, and a high sum holds further requests in
 * deferred_. CloseWithReason ends the connection once and tells the link.
 */
#include "p2sp/net/TcpConnection.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/net/AsyncNetwork.h"

#include <cstring>

namespace {

constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
IncomingPeerHandler g_incomingHandler = nullptr;

// The first four bytes are the length prefix and the id follows. A message too short to have one
// is counted under id 0.
uint8_t MessageIdOf(const uint8_t* plain, size_t length)
{
    return length >= 5 ? plain[4] : 0;
}

}  // namespace

void SetIncomingPeerHandler(IncomingPeerHandler handler) { g_incomingHandler = handler; }
IncomingPeerHandler GetIncomingPeerHandler() { return g_incomingHandler; }

TcpConnection::TcpConnection(PeerLinkEvents* link) : link_(link) {}

TcpConnection::~TcpConnection()
{
    if (OnNetworkThread()) {
        g_AsyncNetwork.RemoveTimer(this);
        g_AsyncNetwork.EraseLive(this);
    }
    LeaveLimiter();
}

bool TcpConnection::OnNetworkThread() const { return g_AsyncNetwork.GetThreadId() == GetCurrentThreadId(); }

// Only a queued or connecting socket has a place in the pending list. Moving to kClosed makes a
// second call harmless.
void TcpConnection::LeaveLimiter()
{
    if (connectState_ == kQueued || connectState_ == kConnecting) {
        g_AsyncNetwork.RemovePendingConnect(this);
        connectState_ = kClosed;
    }
}

AsyncSocket* TcpConnection::NewIncoming() { return new TcpConnection(); }

int TcpConnection::TakeAccepted(AsyncSocket* connection, const sockaddr_in& from)
{
    auto* c = dynamic_cast<TcpConnection*>(connection);
    if (!c)
        return 0;
    return c->Accept(from.sin_addr.s_addr, from.sin_port);
}

// A limit from 1 to 131071 gives the small buffer, while 0 or 131072 and above gives the large
// one; 50000 gives 4096. A small receive buffer restricts how far a peer can send ahead of the
// throttled reads.
int TcpConnection::SocketBufferSize(uint32_t downloadLimit)
{
    return downloadLimit >= 1 && downloadLimit <= 131071 ? 4096 : 131072;
}

// Address and port are in network order, as they go straight into the sockaddr. A return of 1
// means the connect was posted; its outcome arrives in OnConnect.
int TcpConnection::Connect(uint32_t ip, uint16_t port)
{
    ip_ = ip;
    port_ = port;
    address_ = sockaddr_in{};
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = ip;
    address_.sin_port = port;
    if (!g_AsyncNetwork.CreateSocket(this, 0, SOCK_STREAM, kAllEvents, nullptr))
        return 0;
    // With linger off, closesocket returns at once and the system goes on sending what is left.
    linger off{0, 0};
    SetSockOpt(SO_LINGER, &off, sizeof off);
    // Set before connecting, because TCP settles its window scaling during the handshake.
    int size = SocketBufferSize(GetDownloadLimit());
    SetSockOpt(SO_RCVBUF, &size, sizeof size);
    SetSockOpt(SO_SNDBUF, &size, sizeof size);
    if (!g_AsyncNetwork.PostConnect(this, address_)) {
        g_AsyncNetwork.CloseSocket(this);
        AsyncSocket::Close();
        return 0;
    }
    return 1;
}

// The socket is already connected, so no OnConnect will come: the state, the timer and the live
// entry are set here. link_ stays null until the peer's handshake finds one.
int TcpConnection::Accept(uint32_t ip, uint16_t port)
{
    ip_ = ip;
    port_ = port;
    incoming_ = true;
    writable_ = true;
    connectState_ = kDone;
    if (GetSocketHandle() != INVALID_SOCKET)
        AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
    g_AsyncNetwork.AddTimer(this);
    g_AsyncNetwork.InsertLive(this);
    return 1;
}

// A close asked for by the owner. Unlike CloseWithReason it does not call the link, and ended_ is
// set first so that later events are ignored.
void TcpConnection::Close(int flag)
{
    ended_ = true;
    if (flag == 1 && g_AsyncNetwork.GetWindow())
        g_AsyncNetwork.CloseSocket(this);
    AsyncSocket::Close();
    LeaveLimiter();
}

void TcpConnection::Close() { AsyncSocket::Close(); }

// On the network thread the plain bytes go to Queue, which scrambles them; elsewhere a copy is
// scrambled here and posted. A return of 1 means accepted, not sent.
int TcpConnection::Send(const void* data, int length)
{
    if (!data || length <= 0)
        return 0;
    lastSendTick_ = GetTickCount();
    if (OnNetworkThread()) {
        if (!g_AsyncNetwork.IsLive(this))
            return 0;
        Queue(static_cast<const uint8_t*>(data), static_cast<size_t>(length), nullptr, 0, false);
        return 1;
    }
    char* copy = static_cast<char*>(KernelAlloc(static_cast<size_t>(length)));
    if (!copy)
        return 0;
    memcpy(copy, data, static_cast<size_t>(length));
    if (cutter_.scramble) {
        // Scrambling covers just the first kPeerScrambledHead bytes, so the rest of a message
        // travels as it is.
        size_t head = length < int(kPeerScrambledHead) ? size_t(length) : kPeerScrambledHead;
        ScrambleHeader(reinterpret_cast<uint8_t*>(copy), reinterpret_cast<uint8_t*>(copy), head);
    }
    return g_AsyncNetwork.PostSend(this, copy, length, 0);
}

int TcpConnection::SendParts(const void* head, int headLength, const void* body, int bodyLength)
{
    // The two parts can go into the buffer separately only on the network thread; other cases take
    // the base class's way.
    if (!OnNetworkThread() || !head || headLength <= 0 || bodyLength < 0 || (bodyLength && !body))
        return PeerTransport::SendParts(head, headLength, body, bodyLength);
    lastSendTick_ = GetTickCount();
    if (!g_AsyncNetwork.IsLive(this))
        return 0;
    Queue(static_cast<const uint8_t*>(head), static_cast<size_t>(headLength), static_cast<const uint8_t*>(body),
          static_cast<size_t>(bodyLength), false);
    return 1;
}

void TcpConnection::SetScramble(int flag) { cutter_.scramble = flag != 0; }

// Returns 0 until the first receive, so a new connection does not look idle.
uint32_t TcpConnection::GetIdleTime() { return lastReceiveTick_ ? GetTickCount() - lastReceiveTick_ : 0; }

// On the network thread the copy goes directly to OnPostedSend, which frees it just as it does a
// posted one.
int TcpConnection::PostControl(const uint8_t* record)
{
    char* copy = static_cast<char*>(KernelAlloc(20));
    if (!copy)
        return 0;
    memcpy(copy, record, 20);
    if (OnNetworkThread()) {
        OnPostedSend(copy, 20, kControlFlag);
        return 1;
    }
    return g_AsyncNetwork.PostSend(this, copy, 20, kControlFlag);
}

// The record holds index, begin and length in the machine's byte order at offsets 5, 9 and 13.
// They are unaligned, hence the memcpy. A full queue drops the request and returns false.
bool TcpConnection::Defer(const uint8_t* record)
{
    if (deferred_.size() >= kDeferredLimit) {
        uint32_t index, begin, length;
        memcpy(&index, record + 5, 4);
        memcpy(&begin, record + 9, 4);
        memcpy(&length, record + 13, 4);
        g_EngineLog.Debug(L"peer %s:%d too many waiting requests, index %d begin %d length %d dropped",
                          FormatIpv4(ip_).c_str(), int(ntohs(port_)), int(index), int(begin), int(length));
        return false;
    }
    deferred_.emplace_back(record, record + 20);
    return true;
}

// ---------------------------------------------------------------- network thread

void TcpConnection::OnPostedSend(char* data, int length, uint32_t flags)
{
    // The flag marks a held request instead of stream data, so it goes to deferred_ and not to the
    // peer.
    if (flags == kControlFlag) {
        if (length == 20)
            Defer(reinterpret_cast<const uint8_t*>(data));
        KernelFree(data);
        return;
    }
    // Send scrambled the block before posting it, so the last argument tells Queue not to do it
    // again.
    Queue(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length), nullptr, 0, cutter_.scramble);
    KernelFree(data);
}

void TcpConnection::Queue(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
                          bool scrambled)
{
    if (ended_ || GetSocketHandle() == INVALID_SOCKET)
        return;
    const size_t length = headLength + bodyLength;
    // The plain head: the message's first bytes, from both parts when the head part is short.
    uint8_t plain[kPeerScrambledHead];
    const size_t plainSize = length < kPeerScrambledHead ? length : kPeerScrambledHead;
    const size_t fromHead = headLength < plainSize ? headLength : plainSize;
    memcpy(plain, head, fromHead);
    if (plainSize > fromHead)
        memcpy(plain + fromHead, body, plainSize - fromHead);
    // Works on the small copy, because the id is needed in plain form for the counters while the
    // sent bytes must stay scrambled.
    if (scrambled)
        UnscrambleHeader(plain, plain, plainSize);
    // The first message is the handshake, which has no id; it is counted under 100, as
    // OnHandshakeFrame does for received ones.
    uint8_t id = handshakeSent_ ? MessageIdOf(plain, plainSize) : uint8_t(100);
    handshakeSent_ = true;
    // A piece answers a request handed to the task.
    if (id == 7 && length > 13) {
        // A piece has 13 bytes before its data: length prefix 4, id 1, index 4 and begin 4. A
        // message of 16397 bytes thus answers 16384 requested ones. The floor of 0 guards the
        // unsigned subtraction.
        uint64_t payload = uint64_t(length) - 13;
        requestedBytes_ = requestedBytes_ > payload ? requestedBytes_ - payload : 0;
        lastAnswerTick_ = GetTickCount();
    }
    g_AsyncNetwork.Traffic().AddMessageSent(true, false, id, uint64_t(length));
    handedBytes_ += uint64_t(length);
    if (sendOffset_ && sendOffset_ == sendBuffer_.size()) {
        sendBuffer_.clear();
        sendOffset_ = 0;
    }
    const size_t at = sendBuffer_.size();
    sendBuffer_.insert(sendBuffer_.end(), head, head + headLength);
    if (bodyLength)
        sendBuffer_.insert(sendBuffer_.end(), body, body + bodyLength);
    // Done after the inserts and through an offset, since growing the vector may move its storage.
    if (!scrambled && cutter_.scramble)
        ScrambleHeader(sendBuffer_.data() + at, sendBuffer_.data() + at, plainSize);
    // Sends made by a run of posted calls (pieces, requests) leave together after the run.
    if (writable_)
        g_AsyncNetwork.AfterCalls(this, [](AsyncSocket* socket) { static_cast<TcpConnection*>(socket)->SendBuffered(); });
}

void TcpConnection::SendBuffered()
{
    while (!ended_ && sendOffset_ < sendBuffer_.size()) {
        int want = static_cast<int>(sendBuffer_.size() - sendOffset_);
        int n = AsyncSocket::Send(sendBuffer_.data() + sendOffset_, want);
        if (n == SOCKET_ERROR) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                // Winsock reports FD_WRITE when there is room again, and OnSend then sets the flag
                // back. Until then Queue only adds to the buffer.
                writable_ = false;
                break;
            }
            CloseWithReason(kErrSend, error);
            return;
        }
        if (n <= 0) {
            CloseWithReason(kErrSend, 0);
            return;
        }
        sentBytes_ += uint64_t(n);
        LimiterConsumeUpload(static_cast<uint32_t>(n));
        g_AsyncNetwork.Traffic().AddSent(true, false, uint64_t(n));
        sendOffset_ += size_t(n);
    }
    if (sendOffset_ == sendBuffer_.size()) {
        sendBuffer_.clear();
        sendOffset_ = 0;
    } else if (sendOffset_ > 65536 && sendOffset_ * 2 > sendBuffer_.size()) {
        // Moving the rest forward waits until more than 64 KB and over half the buffer is sent,
        // which keeps copying cheap. With 70000 of 100000 sent, 30000 bytes move; with 70000 of
        // 200000, nothing does.
        sendBuffer_.erase(sendBuffer_.begin(), sendBuffer_.begin() + static_cast<std::ptrdiff_t>(sendOffset_));
        sendOffset_ = 0;
    }
}

void TcpConnection::OnSend(int error)
{
    writable_ = true;
    if (error) {
        CloseWithReason(kErrSend, error);
        return;
    }
    SendBuffered();
}

void TcpConnection::OnPostedConnect(const sockaddr_in& address)
{
    address_ = address;
    // Added to the pending list before the limit is checked, so a socket that has to wait is
    // already listed there.
    g_AsyncNetwork.AddPendingConnect(this);
    if (g_AsyncNetwork.IsConnectLimitReached() && connectState_ != kConnecting) {
        connectState_ = kQueued;
        return;
    }
    StartConnect();
}

void TcpConnection::StartConnect()
{
    // Set before the call, so that if it fails at once LeaveLimiter still finds a place to give
    // back.
    connectState_ = kConnecting;
    if (!AsyncSocket::Connect(reinterpret_cast<const sockaddr*>(&address_), sizeof address_)) {
        int error = WSAGetLastError();
        // On a non-blocking socket this error is the normal case: the connect is under way and
        // FD_CONNECT brings the result.
        if (error != WSAEWOULDBLOCK)
            CloseWithReason(kErrConnect, error);
    }
}

void TcpConnection::OnConnect(int error)
{
    connectState_ = kDone;
    // The place is given up before PumpConnects runs, and for a failed connect too; otherwise
    // waiting sockets would still find it taken.
    g_AsyncNetwork.RemovePendingConnect(this);
    g_AsyncNetwork.PumpConnects();
    if (error) {
        CloseWithReason(kErrConnect, error);
        return;
    }
    writable_ = true;
    if (link_)
        link_->OnConnected();
}

void TcpConnection::OnClose(int error)
{
    LeaveLimiter();
    connectState_ = kClosed;
    // The read that follows tells the link (40301); a close event reads what is left.
    if (!ended_ && GetSocketHandle() != INVALID_SOCKET)
        OnReceive(error);
}

void TcpConnection::OnReceive(int error)
{
    if (ended_)
        return;
    if (error) {
        CloseWithReason(kErrReceive, error);
        return;
    }
    // Eight reads at most stop one busy peer from holding the thread. Winsock signals FD_READ
    // again after a read that leaves data behind.
    for (int round = 0; round < 8 && !ended_; ++round) {
        if (receive_.empty()) {
            receiveCapacity_ = kReceiveStart;
            receive_.resize(receiveCapacity_ + kReadAhead);
        }
        if (receiveUsed_ >= receiveCapacity_) {
            // The buffer is full without a complete frame, so it doubles up to kReceiveLimit; a
            // frame that needs more ends the connection.
            if (receiveCapacity_ >= kReceiveLimit) {
                CloseWithReason(kErrFraming, 0);
                return;
            }
            receiveCapacity_ *= 2;
            receive_.resize(receiveCapacity_ + kReadAhead);
        }
        // The handshake is read even while downloads are blocked. Leaving data in the socket makes
        // TCP slow the peer down.
        if (cutter_.handshakeSeen && IsDownloadBlocked()) {
            readPaused_ = true;
            return;
        }
        lastReceiveTick_ = GetTickCount();
        uint32_t room = static_cast<uint32_t>(receive_.size() - receiveUsed_);
        uint32_t quota = GetRecvQuota(room);
        if (quota == 0) {
            // Without a read no new FD_READ comes, so the flag is what makes OnTimer resume
            // reading.
            readPaused_ = true;
            return;
        }
        int n = AsyncSocket::Receive(receive_.data() + receiveUsed_, static_cast<int>(quota));
        if (n == SOCKET_ERROR) {
            int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK)
                return;
            CloseWithReason(kErrReceive, code);
            return;
        }
        // Zero bytes mean that the peer has closed its side in an orderly way.
        if (n == 0) {
            CloseWithReason(kErrReceive, 0);
            return;
        }
        receivedBytes_ += uint64_t(n);
        g_AsyncNetwork.Traffic().AddReceived(true, false, uint64_t(n));
        LimiterConsumeDownload(static_cast<uint32_t>(n));
        receiveUsed_ += size_t(n);
        if (link_)
            link_->OnFramesBeginInPlace();  // receive_ is neither moved nor resized until the cut ends
        int used = cutter_.Cut(receive_.data(), receiveUsed_, *this);
        // A frame handler may have closed the connection during the cut, so the link and the
        // buffer are left alone.
        if (ended_)
            return;
        if (link_)
            link_->OnFramesEnd();
        if (used < 0) {
            CloseWithReason(kErrFraming, 0);
            return;
        }
        if (used > 0) {
            // The start of an unfinished frame moves to the front for the next read: with 1000
            // bytes held and 900 used, 100 remain. The ranges may overlap, hence memmove.
            memmove(receive_.data(), receive_.data() + used, receiveUsed_ - size_t(used));
            receiveUsed_ -= size_t(used);
        }
        // A read that filled its quota may have left more in the socket.
        if (uint32_t(n) < quota)
            return;
    }
}

int TcpConnection::OnHandshakeFrame(const uint8_t* handshake)
{
    g_AsyncNetwork.Traffic().AddMessageReceived(true, 100, kPeerHandshakeSize);
    if (link_)
        return link_->OnHandshake(handshake);
    // An accepted connection does not know its task yet. The handler picks a link from the
    // handshake, and 0 is returned if there is none.
    IncomingPeerHandler handler = g_incomingHandler;
    PeerLinkEvents* link = handler ? handler(this, ip_, port_, handshake) : nullptr;
    if (!link)
        return 0;
    link_ = link;
    return 1;
}

int TcpConnection::OnMessageFrame(const uint8_t* frame, size_t length)
{
    g_AsyncNetwork.Traffic().AddMessageReceived(true, MessageIdOf(frame, length), uint64_t(length));
    if (!link_)
        return 0;
    // A request while the send buffer is full waits here, like one the task put off. The
    // requests handed to the task and not answered yet count as sent already: a burst of
    // requests must not fill the buffer before any answer has reached it.
    if (length == 17 && frame[4] == 6) {
        // Turns the big-endian request into the record form that Defer and OnTimer read: the same
        // offsets, with the numbers in machine order.
        uint8_t record[20] = {};
        memcpy(record, frame, 5);
        for (int i = 0; i < 3; ++i) {
            const uint8_t* p = frame + 5 + 4 * i;
            uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
            memcpy(record + 5 + 4 * i, &v, 4);
        }
        if (SendBacklog() + requestedBytes_ >= kSendBacklog) {
            Defer(record);
            return 1;
        }
        uint32_t wanted;
        memcpy(&wanted, record + 13, 4);
        // Counted before the link sees the request, because it may answer inside OnMessage. Queue
        // would then subtract first, stop at 0, and the later addition would stay as a false debt.
        requestedBytes_ += wanted;
        lastAnswerTick_ = GetTickCount();
    }
    link_->OnMessage(frame, length);
    return ended_ ? 0 : 1;
}

int TcpConnection::OnTimer(uint32_t now)
{
    if (readPaused_) {
        if (!IsDownloadBlocked()) {
            // Cleared before reading, since OnReceive sets it again if the quota is still used up.
            readPaused_ = false;
            OnReceive(0);
            return g_AsyncNetwork.IsLive(this) ? 0 : -1;
        }
        return 0;
    }
    // Requests the task never answered (it refused them) stop counting after a while.
    if (requestedBytes_ && SendBacklog() == 0 && now - lastAnswerTick_ >= kUnansweredMs)
        requestedBytes_ = 0;
    // Held requests go one per tick while the buffer has room (the pace bounds what is in flight).
    if (!ended_ && link_ && !deferred_.empty() && !IsUploadBlocked() && SendBacklog() < kSendBacklog) {
        // Taken out of the queue before the call, because the link may put the request off again
        // through PostControl, which appends to deferred_.
        std::vector<uint8_t> record = std::move(deferred_.front());
        deferred_.pop_front();
        uint32_t index, begin, length;
        memcpy(&index, record.data() + 5, 4);
        memcpy(&begin, record.data() + 9, 4);
        memcpy(&length, record.data() + 13, 4);
        link_->OnRequestDue(index, begin, length);
    }
    return 0;
}

// The first reason wins, as ended_ turns later calls away. The link is told last, when the socket
// is closed and the connection has left the timer and live lists.
void TcpConnection::CloseWithReason(int reason, int error)
{
    if (ended_)
        return;
    ended_ = true;
    LeaveLimiter();
    if (GetSocketHandle() != INVALID_SOCKET) {
        if (OnNetworkThread() && g_AsyncNetwork.IsLive(this)) {
            g_AsyncNetwork.RemoveTimer(this);
            g_AsyncNetwork.EraseLive(this);
        }
        AsyncSocket::Close();
    }
    connectState_ = kClosed;
    if (link_) {
        link_->OnDisconnect(reason, error);
    } else if (incoming_ && g_AsyncNetwork.IsRunning()) {
        // An accepted socket that never found a link has no owner: it goes by itself.
        g_AsyncNetwork.PostCall([this] { delete this; });
    }
}
