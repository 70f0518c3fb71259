// How a download task reacts to the kernel messages of its sources (HTTP 100-106, peers
// 200-215) and of the disk thread (300-305). Everything runs on TaskScheduler.
#include "p2sp/kernel/P2SPTask.h"

#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/kernel/TorrentInfo.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/P2PMgr.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The largest EVENT description the track log takes.
constexpr size_t kMaxEventText = 1023;

// Answers of the HTTP source manager; without one the task knows no HTTP connection of its
// own.
struct HttpSide
{
    // A missing manager answers like a refusal: these wrappers give false, zero or no call when m
    // is null, so the handlers below can treat "no HTTP side" and "not my connection" in the same
    // way without testing the pointer first.
    static bool OnHttpConnect(HttpMgr* m, CID cid) { return m && m->OnHttpConnect(cid) != 0; }
    static bool GetConnectInfo(HttpMgr* m, CID cid, uint32_t* ip, uint16_t* port)
    {
        *ip = 0;
        *port = 0;
        // Both results are zeroed before the lookup, so a caller that goes on after false reads 0
        // and not a leftover value.
        HttpCidRecord* r = m ? m->FindConnect(cid) : nullptr;
        if (!r)
            return false;
        *ip = r->ip;
        *port = r->port;
        return true;
    }
    static bool OnHttpHead(HttpMgr* m, CID cid, const HttpHeadFacts& head) { return m && m->OnHttpHead(cid, head) != 0; }
    static void OnHttpClose(HttpMgr* m, CID cid, const HttpCloseFacts& close)
    {
        if (m)
            m->OnHttpClose(cid, close);
    }
    static bool OnNotifyHttpData(HttpMgr* m, CID cid, uint64_t offset, uint32_t length, const void* bytes)
    {
        return m && m->OnNotifyHttpData(cid, offset, length, bytes) != 0;
    }
    // The connection's HTTP status and IPv4 (0 when unknown).
    static void OnHttpFail(HttpMgr* m, CID cid, uint32_t reason, uint32_t* status, uint32_t* ip)
    {
        *status = 0;
        *ip = 0;
        // The socket error found along with the status is dropped here. OnHttpClosed needs it and
        // reads it through GetSocketError before it reports the failure.
        uint32_t socketError = 0;
        if (m)
            m->OnHttpFail(cid, reason, &socketError, status, ip);
    }
    static uint32_t GetSocketError(HttpMgr* m, CID cid) { return m ? m->GetSocketError(cid) : 0; }
    static bool GetProxyAuthInfo(HttpMgr* m, CID cid, ProxyUrlRecord* proxy)
    {
        return m && m->GetProxyAuthInfo(cid, &proxy->found, &proxy->proxyType, &proxy->authType, &proxy->host,
                                         &proxy->port, &proxy->user, &proxy->password) != 0;
    }
    static void ReleaseHttp(HttpMgr* m, CID cid)
    {
        if (m)
            m->ReleaseHttp(cid);
    }
};

} // namespace

// ---- Dispatch ----

void P2SPTask::OnHttpMessage(KernelMsg& msg)
{
    // For KMSG_HOST_RESOLVED and KMSG_PROXY_CREDENTIALS p1 is no connection id: it holds the
    // via-proxy flag or the cancelled flag, and those cases read msg.p1 themselves.
    CID cid = static_cast<CID>(msg.p1);
    switch (msg.type) {
    case KMSG_HOST_RESOLVED: {
        std::string host;
        if (msg.data && msg.size)
            host.assign(static_cast<const char*>(msg.data), strnlen(static_cast<const char*>(msg.data), size_t(msg.size)));
        // The host name is in data, cut at size or at the first zero byte, whichever comes first.
        // The addresses come through p2 as a pointer, with their length in bytes in p3: 12 bytes
        // give 3 addresses, and a null pointer gives a count of 0 whatever p3 says.
        const uint32_t* addresses = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(msg.p2));
        uint32_t count = addresses ? static_cast<uint32_t>(msg.p3 / 4) : 0;
        OnDnsResult(host.c_str(), addresses, count, static_cast<uint32_t>(msg.p1));
        break;
    }
    case KMSG_HTTP_CONNECTED:
        OnHttpConnected(cid);
        break;
    case KMSG_HTTP_HEADER: {
        // The head's facts travel with the message; a message without them has only its status.
        HttpHeadFacts head;
        if (!DecodeHeadFacts(msg.data, msg.size, &head))
            head = HttpHeadFacts();
        // The status is set last, so the value in p2 wins over one decoded from the block and is
        // also there when decoding failed and the facts were reset.
        head.status = static_cast<uint32_t>(msg.p2);
        OnHttpHeader(cid, head);
        break;
    }
    // The offset in p2 is passed on in its full 64 bits, as a file can be larger than 4 GB. A
    // non-zero result means the block has a new owner, so the pointer is cleared and the
    // dispatcher has nothing left to free.
    case KMSG_HTTP_DATA:
        if (OnNotifyHttpData(cid, msg.p2, msg.data, static_cast<uint32_t>(msg.size)))
            msg.data = nullptr;  // handed over to the disk thread
        break;
    case KMSG_HTTP_CLOSED: {
        HttpCloseFacts close;
        if (!DecodeCloseFacts(msg.data, msg.size, &close))
            close = HttpCloseFacts();
        // As with the header, the reason always comes from p2. The decoded facts only add detail
        // and may be all defaults.
        close.reason = static_cast<uint32_t>(msg.p2);
        OnHttpClosed(cid, close);
        break;
    }
    case KMSG_RESERVED_105:
        OnNotifyHttpRelease(cid);
        break;
    case KMSG_PROXY_CREDENTIALS:
        OnProxyCredential(msg.p1 != 0);
        break;
    default:
        break;
    }
}

void P2SPTask::OnPeerMessage(KernelMsg& msg)
{
    CID cid = static_cast<CID>(msg.p1);
    uint32_t p2 = static_cast<uint32_t>(msg.p2), p3 = static_cast<uint32_t>(msg.p3);
    uint32_t size = static_cast<uint32_t>(msg.size);
    switch (msg.type) {
    case KMSG_PEER_LIST:
    case KMSG_TRACKER_NOTIFY:
        OnPeerList(msg);
        break;
    case KMSG_INCOMING_PEER: {
        // The link stays on the network thread under the key in p1; the message carries its
        // facts as a value. A block of another size names no peer: the link is let go.
        IncomingPeer peer;
        peer.key = msg.p1;
        PeerLinkFacts facts;
        // The size must match exactly before the block is copied into a local struct. The copy
        // also avoids any demand on the alignment of the message data.
        if (msg.data && msg.size == sizeof facts) {
            memcpy(&facts, msg.data, sizeof facts);
            peer.ip = facts.ip;
            peer.port = facts.port;
            peer.version = facts.version;
            peer.protocol = facts.protocol;
            memcpy(peer.peerId, facts.peerId, sizeof peer.peerId);
            memcpy(peer.infoHash, facts.infoHash, sizeof peer.infoHash);
            OnIncomingPeer(peer);
        } else {
            const P2PMgr::Links& links = P2PMgr::Env().links;
            if (links.releaseIncoming)
                links.releaseIncoming(peer.key);
        }
        break;
    }
    case KMSG_BITFIELD:
        OnBitfield(cid, static_cast<const uint8_t*>(msg.data), msg.data ? size : 0);
        break;
    // For a cancel, size is not the length of a buffer but the third number of the message, the
    // length of the cancelled stretch. The same holds for a KMSG_REQUEST that carries no data.
    case KMSG_CANCEL:
        OnCancel(cid, p2, p3, size);
        break;
    case KMSG_INTERESTED:
        OnInterested(cid);
        break;
    case KMSG_UNCHOKE:
        OnUnchoke(cid);
        break;
    case KMSG_HANDSHAKE_DONE:
        OnHandshake(cid);
        break;
    case KMSG_PIECE_DATA:
        if (OnPiece(cid, p2, p3, msg.data, msg.data ? size : 0))
            msg.data = nullptr;  // handed over to the disk thread
        break;
    // Requests come in two forms: with data, the block holds a row of records and size is its
    // length in bytes; without data, p2, p3 and size are the index, begin and length of a single
    // request.
    case KMSG_REQUEST:
        if (msg.data)
            OnRequests(cid, static_cast<const uint8_t*>(msg.data), size);
        else
            OnRequest(cid, p2, p3, size);
        break;
    case KMSG_METADATA_RESPONSE:
        OnMetaResponse(cid, static_cast<const uint8_t*>(msg.data), msg.data ? size : 0);
        break;
    case KMSG_METADATA_REQUEST:
        OnMetaRequest(cid);
        break;
    case KMSG_HAVE:
        OnHave(cid, p2);
        break;
    case KMSG_PEER_DISCONNECTED:
        OnPeerDisconnect(cid, p2);
        break;
    case KMSG_SEED_DISCONNECTED:
        OnSeedDisconnect(cid);
        break;
    case KMSG_UTP_LINK_STATS:
        // The statistics are taken only when the block is exactly one UtpLinkStats; a block of
        // another size is ignored without an error.
        if (p2pMgr_ && msg.data && msg.size == sizeof(UtpLinkStats)) {
            UtpLinkStats stats;
            memcpy(&stats, msg.data, sizeof stats);
            p2pMgr_->OnUtpStats(cid, stats);
        }
        break;
    case KMSG_TRACKER_LOGIN_DONE:
        OnTrackerLogin();
        break;
    default:
        break;
    }
}

void P2SPTask::OnDiskMessage(KernelMsg& msg)
{
    uint32_t p1 = static_cast<uint32_t>(msg.p1), p2 = static_cast<uint32_t>(msg.p2), p3 = static_cast<uint32_t>(msg.p3);
    switch (msg.type) {
    case KMSG_FILE_OPENED:
        OnFileOpened(p1, p2);
        break;
    case KMSG_DISK_FAILURE:
        OnDiskFailure(p1, p3);
        break;
    case KMSG_PIECE_FINISHED:
        if (msg.data) {
            // Several results found in a row by the disk thread, each handled as its own.
            const uint8_t* at = static_cast<const uint8_t*>(msg.data);
            // The division drops an incomplete record at the end. Each result goes through
            // OnPieceChecked separately, so its counters move once per piece and not once per
            // message.
            for (uint64_t n = msg.size / sizeof(PieceResult); n > 0; --n, at += sizeof(PieceResult)) {
                PieceResult r;
                memcpy(&r, at, sizeof r);
                OnPieceChecked(r.piece, r.good, r.error);
            }
        } else {
            OnPieceChecked(p1, p2, p3);
        }
        break;
    case KMSG_READ_DONE:
        // p2 is used here in its full width and not as the 32-bit p2 above, because it is a
        // position in the file. Cutting it would send a read beyond 4 GB to the wrong piece.
        OnReadDone(p1, msg.p2, p3, static_cast<const uint8_t*>(msg.data), msg.data ? static_cast<uint32_t>(msg.size) : 0);
        break;
    case KMSG_RENAMED:
        OnRenamed(p1, p2);
        break;
    case KMSG_WHOLE_FILE_CHECK:
        OnWholeFileChecked(p1, p2);
        break;
    default:
        break;
    }
}

// ---- Helpers ----

void P2SPTask::TrackEvent(const wchar_t* name, const std::wstring& text)
{
    const Services& env = Env();
    if (env.trackEvent)
        env.trackEvent(id_, name, text.size() > kMaxEventText ? text.substr(0, kMaxEventText) : text);
}

// The connection is done with: its CIDCLOSE record and its release by the HTTP manager belong
// to the HTTP side; the piece map forgets its owner.
void P2SPTask::DropHttp(CID cid, int reason, uint32_t error)
{
    // Callers must not use the connection after this call. It is meant for a connection the task
    // itself gives up; OnHttpClosed does the same work in its own steps, because it also collects
    // the status, the address and the socket error for the counters.
    WriteCloseRecord(cid, reason, error, 0);
    HttpSide::ReleaseHttp(httpMgr_, cid);
    if (pieceMgr_)
        pieceMgr_->ReleaseCid(cid);
}

void P2SPTask::RecordFailure(uint32_t ip, uint32_t reason)
{
    // An unknown address (0) takes no slot, so failures without an address can't push out useful
    // ones.
    if (ip == 0)
        return;
    // failures_ is used as a ring of ten. An index out of range is brought back to 0 before the
    // write, and after slot 9 the next failure goes to slot 0 and replaces the oldest one.
    if (failureIndex_ < 0 || failureIndex_ > 9)
        failureIndex_ = 0;
    failures_[failureIndex_].ip = ip;
    failures_[failureIndex_].reason = reason;
    failureIndex_ = failureIndex_ + 1 > 9 ? 0 : failureIndex_ + 1;
}

// ---- HTTP side ----

int P2SPTask::OnDnsResult(const char* host, const uint32_t* addresses, uint32_t count, uint32_t viaProxy)
{
    if (!initialised_)
        return 0;
    // The flag and the event are recorded before the state checks below, so the lookup is reported
    // even for a task that no longer downloads over HTTP.
    dns_ = static_cast<int32_t>(viaProxy);
    std::wstring name = AnsiToWide(std::string(host ? host : ""));
    if (addresses && count > 0) {
        std::wstring text = name;
        const std::wstring tail = viaProxy ? L"-PROXY" : L"-LOCAL";
        for (uint32_t i = 0; i < count; ++i) {
            std::wstring one = L"-" + FormatIpv4(addresses[i]);
            if (text.size() + one.size() + tail.size() > kMaxEventText)
                break;  // as many addresses as fit the record
            text += one;
        }
        TrackEvent(L"DNSOK", text + tail);
    } else {
        TrackEvent(L"DNSERR", name);
    }
    if (!UsesHttp() || !httpMgr_ || fStatus_ != FSTATUS_RUNNING || httpMgrFail_ || !IsContinueDownload())
        return 0;
    // A null address list is passed on with a count of 0, so the manager learns of a failed lookup
    // too. An error is given to HandleError, but the calls that start connections and hand out
    // ranges still run, as other hosts may be usable.
    int code = httpMgr_->OnDnsResult(name, addresses, addresses ? count : 0);
    if (code != 0) {
        lineNo_ = httpMgr_->LastPlace();
        HandleError(code);
    }
    StartHttpConnections();
    AllocHttpRanges();
    KickSlowHttp();
    return 1;
}

int P2SPTask::OnHttpConnected(CID cid)
{
    if (!initialised_)
        return 0;
    // The counter moves before the connection is sorted, so it includes the torrent fetch and
    // connections that are turned away further down.
    ++dnCount_;
    // The torrent fetch is the task's own: it goes on when the HTTP side is done or has given up,
    // so that a file complete before its torrent came can still be served piece by piece.
    if (IsMetaCid(cid) && MetaFetchWanted())
        return OnTorrentConnected();
    if (fStatus_ != FSTATUS_RUNNING || httpMgrFail_) {
        g_EngineLog.Info(L"[%d.%3d] HttpConnnect fail ", id_, cid);
        uint32_t status, ip;
        HttpSide::OnHttpFail(httpMgr_, cid, 20101, &status, &ip);
        return 0;
    }
    if (!IsContinueDownload())
        return 0;
    if (!UsesHttp())
        return 0;
    // The steps build on each other: the manager must know the connection, then give its address,
    // and the piece map must register it under that address before AllocHttpRanges can give it
    // work. A failure in the later steps is reported through OnHttpFail, so the manager is not
    // left with a connection that gets no range.
    if (!HttpSide::OnHttpConnect(httpMgr_, cid)) {
        WriteCloseRecord(cid, CLOSE_STOP, 0, 0);
        return 0;  // not a connection of this task's HTTP manager
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!HttpSide::GetConnectInfo(httpMgr_, cid, &ip, &port)) {
        g_EngineLog.Error(L"[%d.%3d] GetHttpStatInfo fail ", id_, cid);
        uint32_t status;
        HttpSide::OnHttpFail(httpMgr_, cid, 20101, &status, &ip);
        return 0;
    }
    if (!pieceMgr_ || !pieceMgr_->InitCid(cid, ip, 80)) {
        g_EngineLog.Error(L"[%d.%3d] PieceMgr InitCid  fail ", id_, cid);
        uint32_t status;
        HttpSide::OnHttpFail(httpMgr_, cid, 20101, &status, &ip);
        return 0;
    }
    g_EngineLog.Info(L"[%d.%3d] PieceMgr InitCid Ok ", id_, cid);
    AllocHttpRanges();
    KickSlowHttp();
    return 1;
}

int P2SPTask::OnHttpHeader(CID cid, const HttpHeadFacts& head)
{
    uint32_t status = head.status;
    if (!initialised_)
        return 0;
    ++httpNum_;
    // Here, as in the connect and data handlers, a torrent connection goes to the torrent side
    // only while the fetch is still wanted. This test comes before the status check, because the
    // fetch may go on after the download has ended.
    if (IsMetaCid(cid) && MetaFetchWanted())
        return OnTorrentHeader(status);
    if (fStatus_ != FSTATUS_RUNNING || httpMgrFail_) {
        g_EngineLog.Info(L"[%d.%3d] m_nFinishStatus not working Delete ", id_, cid);
        DropHttp(cid, CLOSE_STOP, 0);
        return 0;
    }
    if (!IsContinueDownload()) {
        g_EngineLog.Info(L"[%d.%3d] IsContinueDownload fail Delete", id_, cid);
        DropHttp(cid, CLOSE_STOP, 0);
        return 0;
    }
    if (!UsesHttp())
        return 0;
    // The manager judges the head. On a refusal the connection is dropped first, with the HTTP
    // status in its close record, and only then does a changed file size restart the download, so
    // the old connection holds no range when StartAfresh runs.
    if (!HttpSide::OnHttpHead(httpMgr_, cid, head)) {
        g_EngineLog.Info(L"[%d.%3d] Httpcode = %u Delete", id_, cid, status);
        DropHttp(cid, CLOSE_HTTPHDR, status);
        uint64_t size = 0;
        if (httpMgr_ && httpMgr_->TakeChangedSize(&size))
            StartAfresh(size);
        return 0;
    }
    // httpMgr_ can't be null here, because the wrapper above returns false without a manager. The
    // size is taken over only once, while the piece map has none. A locked piece map is left as it
    // is, but the peer manager still gets the size.
    if (pieceMgr_ && !pieceMgr_->HasSize() && httpMgr_->FileSize() != 0) {
        g_EngineLog.Debug(L"[%d.%3d] SetFileLen %I64d ", id_, cid, static_cast<long long>(httpMgr_->FileSize()));
        if (!pieceMgr_->IsLocked())
            pieceMgr_->SetFileSize(httpMgr_->FileSize());
        if (p2pMgr_)
            p2pMgr_->SetFileSize(httpMgr_->FileSize());
    }
    return 1;
}

// The result tells the dispatcher who owns the block: 0 means it still has to be freed, 1 means
// the disk thread has it. Every exit before WriteData succeeds must therefore return 0, and every
// exit after it must return 1.
int P2SPTask::OnNotifyHttpData(CID cid, uint64_t offset, void* bytes, uint32_t length)
{
    if (!initialised_) {
        g_EngineLog.Error(L"[%d.%3d] 任务还没有初始化", id_, cid);
        return 0;
    }
    if (IsMetaCid(cid) && MetaFetchWanted()) {
        OnTorrentData(offset, bytes, length);
        return 0;  // the dispatcher frees the block
    }
    if (fStatus_ != FSTATUS_RUNNING || httpMgrFail_) {
        g_EngineLog.Info(L"[%d.%3d] m_nFinishStatus not working Delete ", id_, cid);
        DropHttp(cid, CLOSE_STOP, 0);
        return 0;
    }
    if (!IsContinueDownload()) {
        g_EngineLog.Info(L"[%d.%3d] IsContinueDownload fail Delete ", id_, cid);
        DropHttp(cid, CLOSE_STOP, 0);
        return 0;
    }
    if (!UsesHttp() || !bytes || length == 0)
        return 0;
    // The manager sees the bytes before WriteData, since the block may not be touched once the
    // disk thread owns it. A refused block never reaches the disk.
    if (!HttpSide::OnNotifyHttpData(httpMgr_, cid, offset, length, bytes)) {
        g_EngineLog.Info(L"[%d.%3d] OnNotifyHttpData fail Delete", id_, cid);
        DropHttp(cid, CLOSE_HTTPDATA, 0);
        return 0;
    }
    if (!WriteData(offset, bytes, length)) {
        g_EngineLog.Error(L"[%d.%3d] 消息处理失败", id_, cid);
        DropHttp(cid, CLOSE_MSGQUEUE, 0);
        return 0;
    }
    // A false result is not always an error: PIECE_FINISHED says that the range is complete. Both
    // cases drop the connection, but only a finished range leads to new connections and ranges at
    // once. The block is with the disk thread either way, so the result stays 1.
    if (!pieceMgr_->WriteRange(cid, offset, offset + length)) {
        uint32_t code = pieceMgr_->LastError();
        g_EngineLog.Info(L"[%d.%3d] WriteRange fail ErrorCode = %x, Delete ", id_, cid, code);
        DropHttp(cid, CLOSE_PIECEMGR, code);
        if (code == PIECE_FINISHED) {
            // The range is done: its source takes a new one.
            StartHttpConnections();
            AllocHttpRanges();
        }
    }
    return 1;
}

int P2SPTask::OnHttpClosed(CID cid, const HttpCloseFacts& close)
{
    uint32_t reason = close.reason;
    if (!initialised_)
        return 0;
    // Unlike the handlers above, this one does not ask whether the fetch is still wanted. A late
    // close of a torrent connection must not be counted as a failed source or release ranges in
    // the piece map.
    if (IsMetaCid(cid))
        return OnTorrentClosed(reason);
    if (!UsesHttp())
        return 0;
    g_EngineLog.Info(L"[%d.%3d] Delete Reason = %u ", id_, cid, reason);
    HttpSide::OnHttpClose(httpMgr_, cid, close);
    // The refusal is handled while the manager still has the connection's proxy facts, that is,
    // before OnHttpFail reports the connection as failed.
    if (reason == HTTP_ERR_PROXY_AUTH)
        OnProxyRefused(cid);
    uint32_t socketError = HttpSide::GetSocketError(httpMgr_, cid);
    WriteCloseRecord(cid, CLOSE_HTTPCONN, reason, socketError);
    uint32_t status = 0, ip = 0;
    // The failure report also returns the status and address needed below: the address goes into
    // the failure ring, the status chooses a counter. The range is then given back, so other
    // sources can fetch what this connection left open.
    HttpSide::OnHttpFail(httpMgr_, cid, reason, &status, &ip);
    RecordFailure(ip, reason);
    if (pieceMgr_)
        pieceMgr_->ReleaseCid(cid);
    ++dnFailCount_;
    switch (socketError) {
    case 10053:
        ++err53_;
        break;
    case 10054:
        ++err54_;
        break;
    case 10060:
        ++err60_;
        break;
    case 10061:
        ++err61_;
        break;
    default:
        break;
    }
    // Each close moves at most one status counter. 416, 502 and 503 have their own; another error
    // such as 404 goes to elsNum_; a status below 400, including 0 for unknown, moves none.
    if (status == 416)
        ++code416_;
    else if (status == 502)
        ++code502_;
    else if (status == 503)
        ++code503_;
    else if (status >= 400)
        ++elsNum_;
    HandleError(static_cast<int32_t>(reason));
    if (status >= 400)
        g_EngineLog.Error(L"[%d.%3d] Delete Reason = %u HttpCode = %d ", id_, cid, reason, status);
    return 1;
}

int P2SPTask::OnNotifyHttpRelease(CID cid)
{
    if (!initialised_)
        return 0;
    // As with a close, a torrent connection is passed on here without asking whether the fetch is
    // still wanted.
    if (IsMetaCid(cid))
        return OnTorrentRelease();
    if (!UsesHttp())
        return 0;
    g_EngineLog.Info(L"[%d.%3d] OnNotifyHttpRelease Delete ", id_, cid);
    DropHttp(cid, CLOSE_RELEASE, 0);
    return 1;
}

// The proxy refused the connection's credentials: the HTTP manager switches the scheme to one
// the proxy offers, or the user is asked for credentials, once while the task waits for them.
void P2SPTask::OnProxyRefused(CID cid)
{
    ProxyUrlRecord proxy;
    // The list must be taken before GetProxyAuthInfo, because that call can switch the scheme and
    // close connections. Comparing it with what is left afterwards is the only way here to learn
    // which ones went.
    std::vector<CID> before = httpMgr_ ? httpMgr_->Cids() : std::vector<CID>();
    bool prompt = HttpSide::GetProxyAuthInfo(httpMgr_, cid, &proxy);
    ReleaseClosedHttp(before);
    if (!prompt)
        return;
    if (proxy.authType == 4) {
        SetError(TASKERR_PROXY_SCHEME, PLACE_PROXY_SCHEME, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.%3d] ErrorCode = %d ，未知的认证类型", id_, cid, static_cast<int>(TASKERR_PROXY_SCHEME));
        return;
    }
    if (!waitingForProxy_) {  // else the prompt is open already
        PromptForProxy(proxy);
        g_EngineLog.Error(L"[%d.%3d] 代理认证失败", id_, cid);
    }
    // The password is wiped only after the prompt call has used it. SecureZeroMemory is used
    // because a plain memset before the object dies could be optimised away; the length is in
    // characters, so it is multiplied by the character size.
    if (!proxy.password.empty())
        SecureZeroMemory(&proxy.password[0], proxy.password.size() * sizeof(wchar_t));
}

// A scheme switch and a new proxy search close every HTTP connection without a close message:
// the ranges those connections held go back to the piece map, or nothing would fetch them again.
void P2SPTask::ReleaseClosedHttp(const std::vector<CID>& before)
{
    if (!pieceMgr_ || !httpMgr_)
        return;
    // A connection counts as closed only when it is found neither by FindHttp nor by FindConnect.
    // One that is still known in either place keeps its range, otherwise two sources would fetch
    // the same bytes.
    for (CID cid : before)
        if (!httpMgr_->FindHttp(cid) && !httpMgr_->FindConnect(cid))
            pieceMgr_->ReleaseCid(cid);
}

void P2SPTask::PromptForProxy(const ProxyUrlRecord& proxy)
{
    // The flag is set before the prompt is opened, since OnProxyCredential ignores an answer while
    // it is zero. It also keeps further refused connections from opening a second prompt.
    waitingForProxy_ = 1;
    HttpMgr::Env().credentialPrompt(id_, proxy.proxyType, proxy.authType, proxy.host, proxy.port, proxy.user,
                                    proxy.password, owner_);
}

int P2SPTask::OnProxyCredential(bool cancelled)
{
    if (!initialised_ || !waitingForProxy_)
        return 0;
    // A cancel ends only a running task. One that has already failed or completed keeps its own
    // state and error.
    if (cancelled && fStatus_ == FSTATUS_RUNNING)
        SetError(0, PLACE_PROMPT_CANCELLED, FSTATUS_PROXY_CANCELLED);
    if (httpMgr_ && UsesHttp()) {
        std::vector<CID> before = httpMgr_->Cids();
        httpMgr_->DetectProxyForUrls(params_.httpUrls);
        ReleaseClosedHttp(before);
    }
    waitingForProxy_ = 0;
    return 1;
}

// ---- Peer side ----

int P2SPTask::OnPeerList(const KernelMsg& msg)
{
    if (!initialised_ || !p2pMgr_ || !msg.data)
        return 0;
    // A tracker notification carries the same kind of peer data, but its p1 to p3 are not passed
    // on as tracker values: the manager gets zeros in their place.
    const bool notify = msg.type == KMSG_TRACKER_NOTIFY;
    p2pMgr_->OnTrackerPeers(static_cast<uint32_t>(msg.size), static_cast<const uint8_t*>(msg.data),
                            notify ? 0 : static_cast<uint32_t>(msg.p1), notify ? 0 : static_cast<uint16_t>(msg.p2),
                            notify ? 0 : static_cast<uint32_t>(msg.p3));
    return 1;
}

int P2SPTask::OnIncomingPeer(const IncomingPeer& peer)
{
    if (!initialised_ || !p2pMgr_) {
        // The link lives on the network thread and is known here only by its key, so a task that
        // can't take the peer has to let it go explicitly.
        const P2PMgr::Links& links = P2PMgr::Env().links;
        if (links.releaseIncoming)
            links.releaseIncoming(peer.key);
        return 0;
    }
    CID cid = kNoCid;
    if (!p2pMgr_->OnIncomingPeer(peer, &cid))
        return 0;
    return OnHandshake(cid);
}

int P2SPTask::OnHandshake(CID cid)
{
    if (!initialised_ || !p2pMgr_ || !pieceMgr_)
        return 0;
    // With the torrent already loaded nothing needs to be fetched from peers, so the budget is set
    // to 0 before the manager handles the handshake.
    if (pieceMgr_->HasTorrent())
        p2pMgr_->SetMetaBudget(0);
    if (!p2pMgr_->OnHandshake(cid))
        return 0;
    if (pieceMgr_->HasTorrent() && !pieceMgr_->IsLocked() && pieceMgr_->HasSize()) {
        // The bit-field is sent only when torrent and size are known, as the piece count is not
        // settled before. Its length is rounded up to whole bytes: 16 pieces take 2 bytes, 17 take
        // 3.
        const PieceGeometry& g = pieceMgr_->Geometry();
        p2pMgr_->SendBitfield(cid, pieceMgr_->Verified().Data(), (g.pieceCount + 7) / 8);
    }
    // The connection is looked up after the sends and tested again before its record is used. The
    // piece map gets the peer without a bit-field at first; OnBitfield and OnHave fill in later
    // what it owns.
    const P2PConnection* conn = p2pMgr_->Find(cid);
    if (!conn || !conn->record)
        return 0;
    pieceMgr_->InitPeerCid(cid, conn->record->ip, conn->record->port, nullptr, 0,
                           conn->kind == LINK_UTP ? TRANSPORT_UTP : TRANSPORT_TCP, conn->record->version);
    return 1;
}

int P2SPTask::OnBitfield(CID cid, const uint8_t* bytes, uint32_t length)
{
    if (!initialised_ || !pieceMgr_ || !p2pMgr_)
        return 0;
    // A bit-field that does not fit the file is taken by neither side (each checks it).
    p2pMgr_->OnBitfield(cid, bytes, length);
    if (IsContinueDownload() && bytes && pieceMgr_->SetOwnerBitfield(cid, bytes, static_cast<int32_t>(length)))
        AllocPeerSlices(cid);
    return 1;
}

int P2SPTask::OnCancel(CID cid, uint32_t index, uint32_t begin, uint32_t length)
{
    if (!initialised_ || !p2pMgr_)
        return 0;
    // The message gives a length, SendCancel takes an end: begin 16384 with length 16384 becomes
    // the stretch from 16384 to 32768.
    p2pMgr_->SendCancel(cid, index, begin, begin + length);
    return 1;
}

int P2SPTask::OnInterested(CID cid)
{
    if (!initialised_ || !p2pMgr_)
        return 0;
    p2pMgr_->SendUnchoke(cid);
    return 1;
}

int P2SPTask::OnUnchoke(CID cid)
{
    if (!initialised_)
        return 0;
    // An unchoke is the peer's leave to send requests, so slices are allotted now, but only while
    // the download still goes on.
    if (IsContinueDownload())
        AllocPeerSlices(cid);
    return 1;
}

// Returns 1 only when the message's own block went to the disk thread. With 0 the dispatcher still
// owns it, even if copies of parts of it were written.
int P2SPTask::OnPiece(CID cid, uint32_t index, uint32_t begin, void* bytes, uint32_t length)
{
    if (!initialised_ || !pieceMgr_ || !bytes || length == 0)
        return 0;
    if (!IsContinueDownload())
        return 0;
    // Length and begin are each tested against the piece length before they are added, which
    // bounds the end given to AcceptsSlice to twice the piece length.
    const PieceGeometry& g = pieceMgr_->Geometry();
    // Only data that the peer was asked for, at the place where its requests go on, reaches the
    // disk: anything else would overwrite blocks that other sources brought and checked.
    if (length > g.pieceLength || begin > g.pieceLength ||
        !pieceMgr_->AcceptsSlice(cid, index, begin, begin + length)) {
        g_EngineLog.Info(L"[%d.%3d] piece not requested index %u begin %u length %u", id_, cid, index, begin, length);
        return 0;
    }
    // The message may carry several blocks in a row: each block is recorded as its own, a block
    // that is done already counts as a duplicate and is never written again, and the blocks
    // between those go to the disk thread in one write each, before they are recorded.
    const uint64_t offset = uint64_t(index) * g.pieceLength + begin;
    const uint64_t stop = offset + length;
    struct Part
    {
        uint64_t from, to;
        bool done;
    };
    std::vector<Part> parts;
    for (uint64_t at = offset; at < stop;) {
        // Parts end at block borders counted from the start of the file, not of the message. With
        // a shift of 14, for example, 40000 bytes at offset 20000 split at 32768 and 49152 into
        // parts of 12768, 16384 and 10848 bytes.
        uint64_t to = std::min<uint64_t>(stop, ((at >> kPieceBlockShift) + 1) << kPieceBlockShift);
        parts.push_back({at, to, pieceMgr_->BlockMark(static_cast<uint32_t>(at >> kPieceBlockShift)) == -1});
        at = to;
    }
    uint8_t* data = static_cast<uint8_t*>(bytes);
    int kept = 0;
    for (size_t i = 0; i < parts.size();) {
        if (parts[i].done) {
            ++i;
            continue;
        }
        // A run takes in all neighbouring parts that are not done. Part i is not done itself, so j
        // ends at least one past i and parts[j - 1] is valid.
        size_t j = i;
        while (j < parts.size() && !parts[j].done)
            ++j;
        const uint64_t from = parts[i].from, to = parts[j - 1].to;
        void* run = bytes;
        // The message's block can be handed over only when the run covers all of it. With three
        // parts and the middle one done, there are two runs, both copied, and the block stays with
        // the dispatcher. When the block itself is handed over there is no further run, so it is
        // not read again after that.
        if (from != offset || to != stop) {
            run = KernelAlloc(static_cast<size_t>(to - from));
            if (run)
                memcpy(run, data + (from - offset), static_cast<size_t>(to - from));
        }
        if (!run || !WriteData(from, run, static_cast<uint32_t>(to - from))) {
            // A copy the disk thread did not take is still owned here and must be freed. The
            // original block is not, because the dispatcher frees it when the result is 0.
            if (run && run != bytes)
                KernelFree(run);
            pieceMgr_->ReleaseCid(cid);
            g_EngineLog.Info(L"[%d.%3d] p2p CancelCID", id_, cid);
            return kept;
        }
        kept = run == bytes ? 1 : kept;
        i = j;
    }
    // The requests that follow go out once, after the message's last block.
    bool finished = false;
    // This loop goes over all parts, including those done before, so that the piece map sees the
    // duplicates and the peer's position moves past them. WriteSlice takes positions inside the
    // piece, hence the file offset is turned back.
    for (const Part& part : parts) {
        const uint32_t size = static_cast<uint32_t>(part.to - part.from);
        if (p2pMgr_)
            p2pMgr_->OnPieceData(cid, size);
        const uint32_t from = static_cast<uint32_t>(part.from - uint64_t(index) * g.pieceLength);
        if (!pieceMgr_->WriteSlice(cid, index, from, from + size)) {
            if (pieceMgr_->LastError() == PIECE_FINISHED) {
                finished = true;
            } else {
                // PIECE_FINISHED only sets the flag. On another error the peer's slice is given
                // back and the remaining parts are not recorded.
                g_EngineLog.Info(L"[%d.%3d] WriteSlice fail, Delete ", id_, cid);
                pieceMgr_->ReleaseCid(cid);
                return kept;
            }
        }
    }
    if (finished)
        AllocPeerSlices(cid);
    return kept;
}

int P2SPTask::OnRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length)
{
    if (!initialised_ || !pieceMgr_ || !pieceMgr_->HasSize())
        return 0;
    const PieceGeometry& g = pieceMgr_->Geometry();
    if (index >= g.pieceCount) {
        g_EngineLog.Error(L"[%d.%3d] DataReq Index Error Index = %d  MaxIndex = %d ", id_, cid, index, g.pieceCount);
        return 0;
    }
    if (length == 0)
        return 0;
    // The index is widened before the multiplication: piece 5000 of 1 MB pieces starts at
    // 5242880000, which no longer fits 32 bits. The end is computed in 64 bits too, so a huge
    // length can't wrap around and pass the size test.
    uint64_t offset = uint64_t(index) * g.pieceLength + begin;
    uint64_t size = pieceMgr_->Length();
    if (offset >= size || offset + length > size) {
        g_EngineLog.Error(L"[%d.%3d] Read FilePos Error Offset= %I64d FileLen = %I64d ", id_, cid, offset, size);
        return 0;
    }
    // Only what was checked leaves the task, and only from inside that piece: the disk file may
    // hold stale sectors anywhere else.
    if (uint64_t(begin) + length > g.PieceSize(index) || !pieceMgr_->Verified().GetBit(index)) {
        g_EngineLog.Error(L"[%d.%3d] DataReq refused Index = %d Begin = %d Length = %d ", id_, cid, index, begin, length);
        return 0;
    }
    // The manager decides whether the request is served now. A request it does not let through
    // still counts as handled, since it was valid, so the result is 1 in both cases.
    if (p2pMgr_ && p2pMgr_->OnPieceRequest(cid, index, begin, length))
        ServeRequest(cid, index, begin, length);
    return 1;
}

int P2SPTask::OnRequests(CID cid, const uint8_t* records, uint32_t size)
{
    // The requests of one read, each handled as it would be alone; what can be answered now
    // leaves in one call.
    P2PMgr::SendHold hold(p2pMgr_);
    int handled = 0;
    // Bytes after the last full record are ignored. If a record takes 12 bytes, a block of 30
    // gives two requests, at 0 and 12. The hold lives until the function returns and so covers the
    // answers of the whole loop.
    for (uint32_t at = 0; at + kPeerRequestRecord <= size; at += kPeerRequestRecord) {
        uint32_t v[3];
        memcpy(v, records + at, sizeof v);
        handled += OnRequest(cid, v[0], v[1], v[2]);
    }
    return handled;
}

int P2SPTask::OnMetaResponse(CID cid, const uint8_t* bytes, uint32_t length)
{
    if (!initialised_ || !pieceMgr_)
        return 0;
    if (pieceMgr_->HasTorrent()) {
        g_EngineLog.Info(L"[%d.%3d] [Meta] 冗余p2p获取", id_, cid);
        return 1;
    }
    if (!bytes || length == 0 || length > kMaxTorrentBytes)
        return 0;
    // The message's block stays with the dispatcher, but the torrent is needed later to answer
    // OnMetaRequest, so it is copied. The copy is made in a local vector first: if memory runs
    // out, torrentBytes_ is unchanged.
    std::vector<uint8_t> copy;
    try {
        copy.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        SetError(ERROR_NOT_ENOUGH_MEMORY, PLACE_PEER_METADATA_BUFFER, FSTATUS_FAILED);
        return 0;
    }
    torrentBytes_.swap(copy);
    if (pieceMgr_->__LoadTorrent(torrentBytes_.data(), length, params_.infoHash)) {
        g_EngineLog.Info(L"[%d.%3d] [Meta] p2p load ok. filesize: %u, pieces %d", id_, cid,
                         static_cast<uint32_t>(pieceMgr_->Length()), pieceMgr_->Geometry().pieceCount);
        isTorrent_ = TORRENT_FROM_PEER;
        SaveTorrentFile();
        OnTorrentLoaded();
    } else {
        g_EngineLog.Error(L"[%d.%3d] [Meta] p2p load ErrorCode = %d ", id_, cid, pieceMgr_->LastError());
        // Bytes that failed to load are removed, because OnMetaRequest takes a non-empty
        // torrentBytes_ as a torrent it can send to others.
        torrentBytes_.clear();
    }
    if (IsContinueDownload())
        AllocPeerSlices(cid);
    return 1;
}

int P2SPTask::OnMetaRequest(CID cid)
{
    if (!initialised_)
        return 0;
    // The waiting list is limited in length and holds each peer at most once, so repeated requests
    // from one peer can't fill it.
    if (torrentBytes_.empty()) {
        // Asked before the torrent is here: the peer gets it once it comes.
        if (p2pMgr_ && p2pMgr_->Find(cid) && metaWaiting_.size() < kMaxMetaWaiting &&
            std::find(metaWaiting_.begin(), metaWaiting_.end(), cid) == metaWaiting_.end())
            metaWaiting_.push_back(cid);
        return 0;
    }
    if (p2pMgr_)
        p2pMgr_->SendMetaResponse(cid, torrentBytes_.data(), static_cast<uint32_t>(torrentBytes_.size()));
    return 1;
}

int P2SPTask::OnHave(CID cid, uint32_t index)
{
    if (!initialised_ || !pieceMgr_ || !p2pMgr_)
        return 0;
    // Once the download is over nothing is wanted from the peer, so the announcement is accepted
    // but not recorded.
    if (!IsContinueDownload())
        return 1;
    // A have beyond the last piece names nothing: each side ignores it.
    p2pMgr_->OnHave(cid, index);
    if (pieceMgr_->SetOwnerHave(cid, index))
        AllocPeerSlices(cid);
    return 1;
}

int P2SPTask::OnPeerDisconnect(CID cid, uint32_t reason)
{
    // The piece map keeps the peer's owner record; the peer manager closes the connection.
    if (!initialised_ || !p2pMgr_)
        return 0;
    // The peer also leaves the waiting list, or a torrent that arrives later would be sent to a
    // connection that is closed.
    metaWaiting_.erase(std::remove(metaWaiting_.begin(), metaWaiting_.end(), cid), metaWaiting_.end());
    return p2pMgr_->OnDisconnect(cid, reason);
}

int P2SPTask::OnSeedDisconnect(CID cid)
{
    if (!initialised_ || !p2pMgr_)
        return 0;
    return p2pMgr_->CloseSeed(cid);
}

void P2SPTask::OnTrackerLogin()
{
    if (!initialised_ || !p2pMgr_)
        return;
    // A complete file is shared; a running download asks for peers; a failed one does neither.
    if (fStatus_ == FSTATUS_COMPLETE)
        p2pMgr_->Share();
    else if (fStatus_ == FSTATUS_RUNNING)
        p2pMgr_->SendRequestPeers();
}

// ---- Disk side ----

int P2SPTask::OnFileOpened(uint32_t opened, uint32_t error)
{
    if (!initialised_)
        return 0;
    // A successful open needs no action here; only a failure changes the task's state, and it ends
    // the task.
    if (opened)
        return 1;
    g_EngineLog.Error(L"[%d.] ErrorCode = %u ，创建文件失败！", id_, error);
    SetError(static_cast<int32_t>(error), PLACE_DISK_OPEN, FSTATUS_FAILED);
    TrackEvent(L"DISKOP", FormatWString(L"%u-%ls", error, tempPath_.c_str()));
    return 1;
}

int P2SPTask::OnDiskFailure(uint32_t, uint32_t error)
{
    if (!initialised_)
        return 0;
    g_EngineLog.Error(L"[%d.] ErrorCode = %u ，磁盘写数据失败！", id_, error);
    SetError(static_cast<int32_t>(error), PLACE_DISK_WRITE, FSTATUS_FAILED);
    TrackEvent(L"DISKWT", FormatWString(L"%u-%ls", error, tempPath_.c_str()));
    return 1;
}

int P2SPTask::OnPieceChecked(uint32_t index, uint32_t good, uint32_t error)
{
    if (!initialised_ || !pieceMgr_)
        return 0;
    // A seed check counts the pieces it has under way. Good and bad results both lower the count
    // and both call ContinueSeedCheck, or the check would stall after a bad piece.
    if (seedCheck_ == 1 && seedCheckOut_ > 0)
        --seedCheckOut_;
    ResumePeersAfterDisk();  // each checked piece is the disk thread going on
    if (good) {
        if (!hashesSent_)
            ++unhashedPieces_;  // passed without a hash: checked again once the torrent is here
        if (UsesPeers() && p2pMgr_)
            p2pMgr_->BroadcastHave(index);
        // A locked piece map, or one without a size, is not marked, although peers are still told
        // of the piece.
        if (!pieceMgr_->IsLocked() && pieceMgr_->HasSize())
            pieceMgr_->SetPieceVerified(index);
        ContinueSeedCheck();
        return 1;
    }
    // A bad piece does not fail the task, so its status is left alone. If the task has failed
    // already, the error that ended it is kept and not replaced by this one.
    if (fStatus_ != FSTATUS_FAILED) {
        lastError_ = static_cast<int32_t>(error);
        lineNo_ = PLACE_PIECE_CHECK;
    }
    // The piece map is told about the bad piece so that it no longer counts as done, and the
    // download itself goes on.
    pieceMgr_->OnPieceFailed(index);
    g_EngineLog.Error(L"[%d.] Index = %u ErrorCode = %d ，校验数据失败！", id_, index, error);
    TrackEvent(L"DISKCHK", FormatWString(L"%u-%ls", error, tempPath_.c_str()));
    ContinueSeedCheck();
    return 1;
}

int P2SPTask::OnReadDone(CID cid, uint64_t offset, uint32_t done, const uint8_t* bytes, uint32_t length)
{
    if (!initialised_ || !pieceMgr_)
        return 0;
    // Reads under kReservedCid are the task's own, made to check pieces, and not answers to a
    // peer. They must start at a piece border; a failed read is passed on as a null pointer with
    // length 0, so the check still hears about it.
    if (cid == kReservedCid) {
        uint32_t pieceLength = pieceMgr_->Geometry().pieceLength;
        if (pieceLength == 0 || offset % pieceLength != 0)
            return 0;
        OnPieceRead(static_cast<uint32_t>(offset / pieceLength), done ? bytes : nullptr, done && bytes ? length : 0);
        return 1;
    }
    if (done) {
        uint32_t pieceLength = pieceMgr_->Geometry().pieceLength;
        if (pieceLength == 0)
            return 0;
        // The file offset is turned back into index and begin. With pieces of 262144 bytes, offset
        // 600000 is piece 2, begin 75712.
        if (p2pMgr_ && bytes)
            p2pMgr_->SendPiece(cid, static_cast<uint32_t>(offset / pieceLength),
                               static_cast<uint32_t>(offset % pieceLength), length, bytes);
        return 1;
    }
    if (fStatus_ == FSTATUS_FAILED)
        return 1;
    g_EngineLog.Error(L"[%d.] ErrorCode = %u 读数据失败！", id_, 0u);
    // The message has no error code for a failed read, so 0 is stored and the place tells what
    // happened. The status is unchanged: a read that failed for one peer does not end the task.
    lastError_ = 0;
    lineNo_ = PLACE_DISK_READ;
    TrackEvent(L"DISKRD", FormatWString(L"%u-%ls", 0u, tempPath_.c_str()));
    return 1;
}

int P2SPTask::OnRenamed(uint32_t done, uint32_t error)
{
    if (!initialised_)
        return 0;
    if (done) {
        // This is where a finished download becomes complete, after the file has its final name.
        // Error 0 goes along with the new status.
        SetError(0, PLACE_RENAMED, FSTATUS_COMPLETE);
        if (vxMode_ == VXMODE_HTTP && fileMgr_)
            fileMgr_->DeleteMemFile();
        // A torrent that came while the download ended: the file is checked against it, or (the
        // pieces were checked) peers met before it came get the bit-field now.
        CheckSeedFile();
        // seedCheck_ is tested after CheckSeedFile because that call may start a check. While one
        // is under way its pieces are not confirmed yet, so no bit-field is sent from here.
        if (torrentLate_ && seedCheck_ == 0)
            SendBitfieldToPeers();
    } else {
        g_EngineLog.Error(L"[%d.] ErrorCode = %u ，下载完毕后改名失败！", id_, error);
        SetError(static_cast<int32_t>(error), PLACE_RENAME, FSTATUS_FAILED);
        TrackEvent(L"DISKRNM", FormatWString(L"%u-%ls", error, tempPath_.c_str()));
    }
    LogCompletionSummary();
    return 1;
}

int P2SPTask::OnWholeFileChecked(uint32_t matches, uint32_t error)
{
    if (!initialised_)
        return 0;
    if (matches) {
        // A match does not complete the task yet. The rename is started, and its answer comes back
        // as KMSG_RENAMED to OnRenamed, which sets the final status.
        RenameFile();
        return 1;
    }
    // A file that does not match its hash has failed even when no system call did.
    int32_t code = error ? static_cast<int32_t>(error) : ERROR_CRC;
    SetError(code, PLACE_WHOLE_FILE_CHECK, FSTATUS_FAILED);
    g_EngineLog.Error(L"[%d.] ErrorCode = %u ，下载完毕后全文校验失败！", id_, static_cast<uint32_t>(code));
    TrackEvent(L"DISKHSH", FormatWString(L"%u-%ls", static_cast<uint32_t>(code), tempPath_.c_str()));
    return 1;
}
