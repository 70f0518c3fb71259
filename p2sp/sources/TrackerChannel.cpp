/*
 * Carries tracker packets over one TCP connection. Outgoing bytes wait in sendBuffer_ until the
 * socket is connected and takes them; incoming bytes collect in receiveBuffer_ until Absorb can
 * cut whole frames for the sink. Failures end in OnClose, whose error value matters: TrackerClient
 * leaves proxy mode on a nonzero one and keeps it on 0. The owner must call Shut before deleting
 * an opened channel.
 */
#include "p2sp/sources/TrackerChannel.h"

#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/sources/TrackerClient.h"
#include "p2sp/sources/TrackerPackets.h"

bool TrackerChannel::Open(const uint8_t* first, size_t length)
{
    if (!g_AsyncNetwork.CreateSocket(this, 0, SOCK_STREAM, FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT, nullptr))
        return false;
    // Set before the connect is tried, so that Shut gives the socket back even when Open fails
    // below.
    created_ = true;
    linger off = {0, 0};
    SetSockOpt(SO_LINGER, &off, sizeof off);
    // The bytes cannot leave yet: Flush does nothing until OnConnect sets connected_.
    sendBuffer_.insert(sendBuffer_.end(), first, first + length);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip_);
    to.sin_port = htons(port_);
    // A connect refused at once fails the open; the owner shuts and deletes the channel.
    if (!Connect(reinterpret_cast<const sockaddr*>(&to), sizeof to) && WSAGetLastError() != WSAEWOULDBLOCK)
        return false;
    return true;
}

// Before the connection stands this only buffers and returns true. After a failed Flush the sink
// has already been told when false is returned.
bool TrackerChannel::SendPacket(const uint8_t* data, size_t length)
{
    sendBuffer_.insert(sendBuffer_.end(), data, data + length);
    if (!Flush()) {
        connected_ = false;
        OnClose(GetLastError() ? GetLastError() : WSAECONNRESET);
        return false;
    }
    return true;
}

bool TrackerChannel::Flush()
{
    while (connected_ && !sendBuffer_.empty()) {
        int sent = Send(sendBuffer_.data(), static_cast<int>(sendBuffer_.size()));
        // A full socket is no failure: the rest stays buffered for the next OnSend or OnTimer.
        if (sent <= 0) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS)
                return true;
            SetLastError(error);
            return false;
        }
        sendBuffer_.erase(sendBuffer_.begin(), sendBuffer_.begin() + sent);
    }
    return true;
}

// Frames are handed out as pointers into receiveBuffer_, valid only during the call. The consumed
// part is erased once at the end: with 60 bytes holding a 40-byte frame and a half, offset ends at
// 40 and 20 bytes wait for the next read.
bool TrackerChannel::Absorb(const uint8_t* data, size_t length)
{
    receiveBuffer_.insert(receiveBuffer_.end(), data, data + length);
    size_t offset = 0;
    bool ok = true;
    while (!stopped_) {
        size_t frame = 0;
        TrackerFrame cut = CutTrackerFrame(receiveBuffer_.data() + offset, receiveBuffer_.size() - offset, &frame);
        if (cut == TrackerFrame::NeedMore)
            break;
        if (cut == TrackerFrame::Stop) {
            stopped_ = true;
            break;
        }
        if (cut == TrackerFrame::Bad) {
            ok = false;
            break;
        }
        if (sink_)
            sink_->OnChannelFrame(receiveBuffer_.data() + offset, frame);
        offset += frame;
    }
    receiveBuffer_.erase(receiveBuffer_.begin(), receiveBuffer_.begin() + offset);
    return ok;
}

void TrackerChannel::OnConnect(int error)
{
    if (error) {
        OnClose(error);
        return;
    }
    connected_ = true;
    if (!Flush())
        OnClose(0);
}

void TrackerChannel::OnReceive(int error)
{
    if (error) {
        OnClose(error);
        return;
    }
    uint8_t buffer[kReadBytes];
    int got = Receive(buffer, sizeof buffer);
    if (got == 0) {
        OnClose(0);
        return;
    }
    if (got < 0) {
        int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS)
            OnClose(0);
        return;
    }
    if (!Absorb(buffer, static_cast<size_t>(got)))
        OnClose(WSAECONNABORTED);
}

void TrackerChannel::OnSend(int error)
{
    if (error)
        return;
    if (!Flush()) {
        OnClose(0);
        return;
    }
    // The buffer has moved on, so the client may retransmit or send what waits.
    if (sink_)
        sink_->OnSend(0);
}

void TrackerChannel::OnClose(int error)
{
    connected_ = false;
    if (sink_)
        sink_->OnChannelClosed(error);
}

void TrackerChannel::Shut()
{
    // The sink is dropped first so that later socket events no longer reach the client. Clearing
    // created_ keeps a second call from closing the socket twice.
    sink_ = nullptr;
    connected_ = false;
    if (created_)
        g_AsyncNetwork.CloseSocket(this);
    created_ = false;
}

void TrackerChannel::OnPostedSend(char* data, int, uint32_t) { KernelFree(data); }

int TrackerChannel::OnTimer(uint32_t)
{
    if (!Flush()) {
        OnClose(0);
        return -1;
    }
    return 0;
}
