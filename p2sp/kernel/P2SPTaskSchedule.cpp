// The periodic work of a download task: the tick opens HTTP connections and gives them byte
// ranges, kicks slow connections, switches the engine to the backup zone when everything is
// slow, fetches the torrent over HTTP after its delay, refreshes the resume file and writes the
// statistics samples. The same scheduling steps run after events that free a source or bring
// data. Everything runs on TaskScheduler.
#include "p2sp/kernel/P2SPTask.h"

#include "KyvSettings.h"
#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/P2SPTaskSchedule.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/HttpClient.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/P2PMgr.h"
#include "p2sp/sources/P2SPHOST.h"

#include <algorithm>
#include <cstring>

namespace {

// 0x200000 is 2097152 bytes. OnTorrentHeader() sizes its buffer from the length the server states,
// so this limit bounds the memory taken before any body byte has come.
constexpr uint32_t kMaxHttpTorrent = 0x200000;

bool SlowLine()
{
    // A limit of 0 does not count as slow. 1 to 51200 does, and 51201 does not.
    uint32_t limit = GetDownloadLimit();
    return limit >= 1 && limit <= 51200;
}

} // namespace

// This is a reference into EngineRoot(), so a hook set through it is shared by all tasks. Hooks
// may be empty, so test one before calling it.
TaskScheduleHooks& TaskScheduleEnv() { return EngineRoot().schedule; }

void P2SPTask::Tick(bool second) { OnTimer(second); }

// The peer manager answers when there is one, and the hook stands in only without it. With neither
// the rate is 0, which StartHttpConnections() reads as peers bringing nothing.
uint32_t P2SPTask::PeerRate10() const
{
    if (p2pMgr_) {
        uint32_t rate = 0;
        p2pMgr_->GetSpeedInfo(nullptr, nullptr, nullptr, &rate, nullptr, nullptr, nullptr);
        return rate;
    }
    return TaskScheduleEnv().peerRate ? TaskScheduleEnv().peerRate(id_) : 0;
}

uint32_t P2SPTask::HttpRate10()
{
    if (!httpMgr_)
        return 0;
    HttpMgrStat stat;
    httpMgr_->GetStat(&stat);
    return stat.downRate;
}

// The three HTTP steps each ask this first, which is why they use httpMgr_ without a test of their
// own. Asking again in each step also means that one which takes the task out of FSTATUS_RUNNING
// stops those after it in the same tick.
bool P2SPTask::HttpStepAllowed()
{
    return initialised_ && httpMgr_ && UsesHttp() && fStatus_ == FSTATUS_RUNNING && !httpMgrFail_ && !waitingForProxy_ &&
           IsContinueDownload();
}

// Steps 1 to 3 come before the general runState_ test, so the torrent fetch and the work of a
// complete task do not depend on TASK_RUNNING. The result is 1 only when the tick reached the
// download work, even if IsContinueDownload() then held that work back.
int P2SPTask::OnTimer(bool second)
{
    if (!initialised_)
        return 0;
    // Times are compared as unsigned differences, which stay right when the counter wraps: 5 -
    // 0xFFFFFFFB gives 10.
    uint32_t now = Now();

    // 1. Backup zone: only a task that is still downloading counts.
    if (httpMgr_ && httpMgr_->HasBackupHosts() && UsesHttp() && !IsBackupZoneOn() && startTime_ != 0 &&
        runState_ == TASK_RUNNING && fStatus_ == FSTATUS_RUNNING && !httpMgrFail_ && !g_Tuning.backupZone.empty()) {
        // Added in 64 bits so that two large rates cannot wrap to a small sum and look slow.
        uint64_t rate = uint64_t(PeerRate10()) + HttpRate10();
        // The speed is in units of 1024 and the delay in seconds. With 20 and 30, a rate under
        // 20480 more than 30000 ms after the start makes the switch, while a rate of exactly 20480
        // does not.
        if (rate < uint64_t(g_Tuning.backupZoneSpeed) * 1024 && now - startTime_ > g_Tuning.backupZoneDelay * 1000u) {
            g_EngineLog.Info(L"[BackupZone] enable all task.");
            SwitchBackupZoneOn();
            httpMgr_->RaiseConnectionLimit();
        }
    }

    // 2. The torrent fetch after its delay.
    if (UsesPeers() && metaPending_) {
        // The delay counts tenths of a second: 30 waits for more than 3000 ms. A task value of 0
        // takes the tuning value for the line's speed, and 0 there as well starts the fetch at
        // once.
        uint32_t delay = params_.torrentDelay;
        if (delay == 0)
            delay = SlowLine() ? g_Tuning.sdDelayV3 : g_Tuning.sdDelay;
        if (delay == 0 || now - createTime_ > delay * 100u) {
            // Cleared before the start, so a start that fails is not tried again on each tick.
            // OnTorrentClosed() sets it again when the proxy needs new credentials.
            metaPending_ = 0;
            StartTorrentFetch();
        }
    }

    // 3. Once a second a complete task keeps its peer side alive (the peer manager's part).
    if (second && fStatus_ == FSTATUS_COMPLETE && UsesPeers()) {
        ++secondsComplete_;
        if (p2pMgr_) {
            // The share is announced at the second second after completion.
            if (!seedAnnounced_ && secondsComplete_ > 1) {
                p2pMgr_->Share();
                // Keeps Share() to a single call, while the size and DisconnectSeeds() below are
                // repeated each second.
                seedAnnounced_ = 1;
            }
            if (pieceMgr_ && pieceMgr_->HasSize())
                p2pMgr_->SetFileSize(pieceMgr_->Length());
            p2pMgr_->DisconnectSeeds();
        }
        CheckSeedFile();
        ContinueSeedCheck();
    }

    if (runState_ != TASK_RUNNING)
        return 0;
    // This must come before the next test: FinishEmptyFile() ends with a new final status, and the
    // tick then goes on to the pause at the bottom instead of the download steps.
    if (fStatus_ == FSTATUS_RUNNING && httpMgr_ && httpMgr_->IsEmptyFile() && pieceMgr_ && !pieceMgr_->HasSize())
        FinishEmptyFile();
    if (fStatus_ == FSTATUS_RUNNING) {
        if (second)
            WriteTimeSample();
        lastTick_ = now;
        // When the download may not continue, the sample above is still written, but no resume
        // data is saved and no source gets work.
        if (IsContinueDownload()) {
            SaveResume();
            if (UsesPeers() && p2pMgr_) {
                p2pMgr_->CheckRequestPeers();
                ResumePeersAfterDisk();
            }
            // New connections are made first, then ready ones get ranges, then a slow one is
            // dropped. The manager's own timer runs last and does not depend on whether those
            // steps returned early.
            if (UsesHttp() && httpMgr_) {
                StartHttpConnections();
                AllocHttpRanges();
                KickSlowHttp();
                httpMgr_->OnTimer();
            }
            // Peers are offered new slices from here once a second, whereas HTTP ranges are handed
            // out on each tick.
            if (UsesPeers() && second && pieceMgr_) {
                for (CID cid : pieceMgr_->GetReadySeeds())
                    AllocPeerSlices(cid);
            }
        }
        return 1;
    }
    if (UsesHttp() && httpMgr_)
        httpMgr_->Pause();
    return 0;
}

void P2SPTask::StartHttpConnections()
{
    if (!HttpStepAllowed())
        return;
    uint32_t now = Now();
    // This delay is in seconds, unlike the torrent delay: 5 holds HTTP back for 5000 ms after
    // creation.
    if (params_.httpStartDelay > 0 && now - createTime_ < uint32_t(params_.httpStartDelay) * 1000u)
        return;
    // A slow line leaves the first 10 s to the peers and adds HTTP only when they bring nothing.
    if (SlowLine() && UsesPeers()) {
        if (now - createTime_ < 10000)
            return;
        // Any peer rate above 0 is enough to hold back new connections. AllocHttpRanges() does not
        // make this test, so connections that already exist still get ranges.
        if (PeerRate10() != 0)
            return;
    }
    int n = 0;
    if (!httpMgr_->GetConnectQuota(&n))
        return;
    for (int i = 0; i < n; ++i) {
        CID cid = 0;
        int code = httpMgr_->CreateConnect(&cid);
        // The first failure ends the loop, and the connections made before it stay.
        if (code != 0) {
            TrackEvent(L"CIDCONNERR", FormatWString(L"ERR(%u)-Cid(%u)", httpMgr_->LastError(), cid));
            // Read before HandleError(), whose handling could change what the manager last
            // recorded.
            int32_t place = httpMgr_->LastPlace();
            HandleError(code);
            // If HandleError() ended the task, a place already in lineNo_ belongs to that final
            // error and is kept. The connection's place is written only while the task still runs
            // or when none is set.
            if (fStatus_ == FSTATUS_RUNNING || lineNo_ == 0)
                lineNo_ = place;
            return;
        }
        WriteConnRecord(cid);
    }
}

void P2SPTask::AllocHttpRanges()
{
    if (!HttpStepAllowed())
        return;
    uint32_t now = Now();
    if (params_.httpStartDelay > 0 && now - createTime_ < uint32_t(params_.httpStartDelay) * 1000u) {
        g_EngineLog.Info(L"[%d.] Delay = %d ", static_cast<int>(id_), static_cast<int>(params_.httpStartDelay));
        return;
    }
    int n = 0;
    if (!httpMgr_->GetDownloadQuota(&n))
        return;
    for (int started = 0; started < n; ++started) {
        HttpCidRecord* record = httpMgr_->GetReadyConnect();
        if (!record)
            return;
        // A length learned from the HTTP side has to reach the piece manager before AllocRange()
        // below, so that the range is chosen with the length known. A locked piece manager is left
        // as it is.
        if (!pieceMgr_->HasSize() && httpMgr_->FileSize() != 0) {
            uint64_t size = httpMgr_->FileSize();
            g_EngineLog.Debug(L"[%d.] SetFileLen %I64d ", static_cast<int>(id_), static_cast<long long>(size));
            if (!pieceMgr_->IsLocked())
                pieceMgr_->SetFileSize(size);
        }
        CID cid = record->cid;
        uint64_t begin = 0, end = 0;
        if (!pieceMgr_->AllocRange(cid, &begin, &end)) {
            g_EngineLog.Info(L"[%d.%3d] AllocRange fail ", static_cast<int>(id_), static_cast<int>(cid));
            return;
        }
        // Each cut pairs a connection with its new end. If one reads 0 to 1000 and the new range
        // starts at 500, the cut is that connection with 500. An unknown end is passed on below as
        // the largest 64-bit value, which no offset reaches.
        std::vector<std::pair<CID, uint64_t>> cuts = pieceMgr_->TakeRangeCuts();
        // Each connection reads up to its range's end and no further; the one whose range this
        // one split stops where it begins.
        int code = httpMgr_->AsyncStartDownload(record, begin, end, end == kUnknownRangeEnd ? ~0ull : end);
        if (code != 0) {
            lineNo_ = httpMgr_->LastPlace();
            HandleError(code);
            g_EngineLog.Error(L"[%d.%3d] AsyncStartHttp fail ErrorCode = %d", static_cast<int>(id_),
                              static_cast<int>(cid), code);
            return;
        }
        // Applied only once the new connection has started on the part being taken from the
        // others.
        for (const auto& cut : cuts)
            httpMgr_->SetRangeEnd(cut.first, cut.second);
    }
}

void P2SPTask::KickSlowHttp()
{
    if (!HttpStepAllowed())
        return;
    // At most one connection is dropped per call, so several slow ones go over several ticks.
    HttpCidRecord* record = httpMgr_->FindKickHttp();
    if (!record)
        return;
    CID cid = record->cid;
    // The record is looked up through FindHttp(), so it must be written before StopHttp() ends the
    // connection.
    WriteCloseRecord(cid, 8, 0, 0);
    pieceMgr_->ReleaseCid(cid);
    int code = httpMgr_->StopHttp(record);
    if (code != 0)
        HandleError(code);
}

void P2SPTask::ResumePeersAfterDisk()
{
    if (!peersWaitDisk_ || !pieceMgr_)
        return;
    // Without a backlog hook there is nothing to wait for, and the peers are resumed at once.
    if (Env().diskWriteBacklog.Filled() && Env().diskWriteBacklog() >= kPeerDiskHold)
        return;
    // Cleared before the loop because AllocPeerSlices() sets it again if the backlog grows back
    // meanwhile. Clearing it afterwards would lose that new wait.
    peersWaitDisk_ = false;
    for (CID cid : pieceMgr_->GetPeersWithRoom())
        AllocPeerSlices(cid);
}

// Fills one peer's request queue: slices are taken and requested until the peer has no room or
// AllocSlice() finds none. The state tests are made here because ResumePeersAfterDisk() and the
// tick both call it without making them all.
void P2SPTask::AllocPeerSlices(CID cid)
{
    if (!initialised_ || fStatus_ != FSTATUS_RUNNING || runState_ != TASK_RUNNING || !pieceMgr_ ||
        !IsContinueDownload())
        return;
    // A connection the peer manager does not hold cannot be sent a request: it takes nothing.
    if (p2pMgr_ && !p2pMgr_->Find(cid))
        return;
    // While the disk thread is this far behind, what peers would send now could only wait in
    // memory: they are asked again as the disk catches up.
    if (Env().diskWriteBacklog.Filled() && Env().diskWriteBacklog() >= kPeerDiskHold) {
        peersWaitDisk_ = true;
        return;
    }
    // The requests made here leave in one call to the network thread, in one write.
    P2PMgr::SendHold hold(p2pMgr_);
    // Room is asked for again on each pass, since the slice just taken uses some of it up. A peer
    // with room for three slices gets three requests.
    while (pieceMgr_->HasRoom(cid)) {
        uint32_t piece = 0, begin = 0, end = 0;
        if (!pieceMgr_->AllocSlice(cid, &piece, &begin, &end)) {
            g_EngineLog.Debug(L"[%d.%3d] AllocSlice fail errcode:%08X", static_cast<int>(id_), static_cast<int>(cid),
                              pieceMgr_->LastError());
            return;
        }
        const TaskScheduleHooks& env = TaskScheduleEnv();
        // The peer manager sends when there is one; otherwise the hook does, and with neither the
        // result is 0.
        int sent = p2pMgr_ ? p2pMgr_->SendRequest(cid, piece, begin, end)
                           : env.peerRequest ? env.peerRequest(id_, cid, piece, begin, end) : 0;
        if (!sent)
            g_EngineLog.Error(L"[%d.%3d] SendRequest fail ErrorCode = %x ", static_cast<int>(id_),
                              static_cast<int>(cid), 0);
        if (!p2pMgr_ && !env.peerRequest)
            return;  // nothing takes slices without a peer side
    }
}

// A file of no bytes has no pieces: there is nothing to write or check, only the empty
// target to make.
void P2SPTask::FinishEmptyFile()
{
    // HTTP is stopped before the files are touched.
    if (httpMgr_)
        httpMgr_->Pause();
    // CREATE_ALWAYS cuts an existing target to zero bytes, and share mode 0 makes the call fail if
    // the file is already open elsewhere.
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Taken before the log call, which could overwrite the thread's last error.
        DWORD error = GetLastError();
        g_EngineLog.Error(L"[%d.] ErrorCode = %u ，下载完毕后改名失败！", static_cast<int>(id_), error);
        SetError(static_cast<int32_t>(error), PLACE_RENAME, FSTATUS_FAILED);
        return;
    }
    CloseHandle(file);
    // The target exists by now, so the temporary file and the memory file can go. A failed create
    // has returned above and leaves both in place.
    DeleteFileW(tempPath_.c_str());
    if (fileMgr_)
        fileMgr_->DeleteMemFile();
    // Set before the status turns complete, so a complete task is not seen with its finish not
    // begun.
    finishStarted_ = 1;
    SetError(TASKERR_NONE, PLACE_RENAMED, FSTATUS_COMPLETE);
    g_EngineLog.Info(L"[%d.] empty file complete: %s", static_cast<int>(id_), path_.c_str());
}

// ---------------------------------------------------------------- torrent over HTTP

int P2SPTask::StartTorrentFetch()
{
    // The result 1 means either that the torrent is already here or that a connection was started,
    // so it does not prove that metaConn_ is set.
    if (pieceMgr_ && pieceMgr_->HasTorrent()) {
        g_EngineLog.Debug(L"[%d.] [Meta] http no need start", static_cast<int>(id_));
        return 1;
    }
    // An info hash is 20 bytes, written as 40 hex digits. Only the length is tested here.
    if (params_.infoHash.size() != 40)
        return 0;
    HttpClient* conn = new (std::nothrow) HttpClient();
    if (!conn)
        return 0;
    // The header is named before the request so that PickAuthType() can read the proxy's offered
    // schemes from the answer.
    conn->Watch("Proxy-Authenticate");
    // Reset so that no proxy data from an earlier attempt remains when this one goes direct.
    metaProxy_ = MetaProxy();
    std::wstring hash = params_.infoHash;
    // Only the copy is changed; OnTorrentData() later passes the task's own infoHash to the
    // loader.
    UpperCaseW(hash);
    std::wstring url = std::wstring(L"http://") + KYV_TORRENT_SERVER_W + L"/" + hash + L".trt";
    std::wstring host = KYV_TORRENT_SERVER_W;
    ProxyUrlRecord proxy;
    bool useProxy = HttpMgr::Env().proxyFor && HttpMgr::Env().proxyFor(url, host, &proxy) == 1;
    // From here until metaConn_ takes the connection, each failure path must both release this id
    // and delete conn. After that CloseTorrentFetch() does both.
    metaCid_ = g_ConnIds.Allocate(CID_KIND_HTTP);
    HttpOpenRequest open;
    open.url = url;
    open.taskId = id_;
    open.cid = metaCid_;
    if (useProxy) {
        // Kept in the task because SwitchAuthType() and OnTorrentClosed() need the proxy after
        // this function has returned.
        metaProxy_.type = static_cast<int32_t>(proxy.proxyType);
        metaProxy_.auth = static_cast<int32_t>(proxy.authType);
        metaProxy_.host = proxy.host;
        metaProxy_.port = proxy.port;
        metaProxy_.user = proxy.user;
        metaProxy_.password = proxy.password;
        TrackEvent(L"DETECTPXY", FormatWString(L"%ls:%d-PType(%u)-AType(%u)", proxy.host.c_str(),
                                               static_cast<int>(proxy.port), proxy.proxyType, proxy.authType));
        // A proxy type of 0 needs no proxy support and passes. A failure here sets lastError_
        // only, so the task itself goes on.
        if (proxy.proxyType != 0 && !HttpConnection::CanUseProxy()) {
            g_EngineLog.Error(L"[%d.] [Meta] SetProxy fail ", static_cast<int>(id_));
            g_ConnIds.Release(metaCid_);
            delete conn;
            lastError_ = 32103;
            return 0;
        }
        open.proxyType = proxy.proxyType;
        open.authType = proxy.authType;
        open.proxyHost = proxy.host;
        open.proxyPort = proxy.port;
        open.proxyUser = proxy.user;
        open.proxyPassword = proxy.password;
    }
    // Two bytes per character leave room for double-byte code pages: a URL of 100 characters gets
    // 232 bytes.
    std::vector<char> narrow(url.size() * 2 + 32);
    HttpUrlParts parts;
    // The order matters: CrackUrl() may read the narrow text only after the conversion has worked,
    // and Open() runs only for a URL that could be taken apart.
    if (!WideToAnsi(url.c_str(), narrow.data(), narrow.size()) || !HttpConnection::CrackUrl(narrow.data(), &parts) ||
        !conn->Open(open, nullptr)) {
        g_EngineLog.Error(L"[%d.] [Meta] http init fail ", static_cast<int>(id_));
        delete conn;
        g_ConnIds.Release(metaCid_);
        lastError_ = 32102;
        return 0;
    }
    // Success means only that connecting has begun; the work goes on in OnTorrentConnected().
    if (!conn->Connect(0)) {
        g_EngineLog.Error(L"[%d.] [Meta] AsyncConnect fail ", static_cast<int>(id_));
        g_ConnIds.Release(metaCid_);
        delete conn;
        lastError_ = 32104;
        return 0;
    }
    metaConn_ = conn;
    g_EngineLog.Info(L"[%d.%3d] [Meta] Http Start", static_cast<int>(id_), static_cast<int>(metaCid_));
    return 1;
}

void P2SPTask::CloseTorrentFetch()
{
    // Makes a second call harmless. metaCid_ keeps its value after closing, so this test is also
    // what prevents the id from being released twice.
    if (!metaConn_)
        return;
    metaConn_->Close();
    delete metaConn_;
    metaConn_ = nullptr;
    g_EngineLog.Info(L"[%d.%3d] [Meta] Http delete", static_cast<int>(id_), static_cast<int>(metaCid_));
    if (metaCid_ != kNoCid && metaCid_ != kReservedCid)
        g_ConnIds.Release(metaCid_);
}

int P2SPTask::OnTorrentConnected()
{
    if (!metaConn_)
        return 0;
    // The torrent may have come from another source while this connection was being made. The same
    // test opens the header and data steps.
    if (pieceMgr_ && pieceMgr_->HasTorrent()) {
        CloseTorrentFetch();
        return 1;
    }
    if (!metaConn_->Send(0, 0, false)) {
        g_EngineLog.Error(L"[%d.%3d] [Meta] Download fail", static_cast<int>(id_), static_cast<int>(metaCid_));
        CloseTorrentFetch();
        return 0;
    }
    return 1;
}

int P2SPTask::OnTorrentHeader(uint32_t status)
{
    if (!metaConn_)
        return 0;
    if (pieceMgr_ && pieceMgr_->HasTorrent()) {
        CloseTorrentFetch();
        return 1;
    }
    HttpClientResult result = metaConn_->Result();
    uint64_t length = result.hasLength ? result.length : 0;
    // The length is required because it sizes the buffer. Lengths 1 and 2097152 are accepted; 0,
    // 2097153 or a missing length drop the fetch and leave the task running.
    if ((status == 200 || status == 206) && result.hasLength && length >= 1 && length <= kMaxHttpTorrent) {
        metaTorrent_.clear();
        try {
            // Running out of memory is handled harder than a bad answer: it fails the whole task.
            metaTorrent_.assign(static_cast<size_t>(length), 0);
        } catch (...) {
            CloseTorrentFetch();
            SetError(TASKERR_NO_MEMORY, PLACE_HTTP_METADATA_BUFFER, FSTATUS_FAILED);
            g_EngineLog.Error(L"[%d.%3d] [Meta] Download fail ErrorCode = %d ", static_cast<int>(id_),
                              static_cast<int>(metaCid_), static_cast<int>(TASKERR_NO_MEMORY));
            return 0;
        }
        metaFilled_ = 0;
        return 1;
    }
    CloseTorrentFetch();
    return 0;
}

int P2SPTask::OnTorrentData(uint64_t offset, const void* bytes, uint32_t length)
{
    int t = static_cast<int>(id_), c = static_cast<int>(metaCid_);
    if (!initialised_) {
        g_EngineLog.Error(L"[%d.%3d] [Meta] NOT INIT ", t, c);
        return 0;
    }
    if (pieceMgr_ && pieceMgr_->HasTorrent()) {
        g_EngineLog.Info(L"[%d.%3d] [Meta] 冗余http获取 off %d", t, c, static_cast<int>(offset));
        CloseTorrentFetch();
        return 1;
    }
    // The buffer has a size only after OnTorrentHeader() accepted the answer, so empty means there
    // is nowhere to put these bytes.
    if (metaTorrent_.empty()) {
        g_EngineLog.Error(L"[%d.%3d] [Meta] Buffer is NULL ", t, c);
        CloseTorrentFetch();
        return 0;
    }
    // With a buffer of 1000 bytes, 100 bytes at offset 900 just fit and 101 are refused.
    if (offset + length > metaTorrent_.size()) {
        g_EngineLog.Error(L"[%d.%3d] [Meta] Dataoffset is bigger than filelen ", t, c);
        CloseTorrentFetch();
        return 0;
    }
    memcpy(metaTorrent_.data() + offset, bytes, length);
    metaFilled_ += length;
    // The chunk that ends exactly at the buffer's end completes the torrent, as 100 bytes at 900
    // do for 1000. Others only wait for more.
    if (offset + length != metaTorrent_.size())
        return 1;
    CloseTorrentFetch();
    std::vector<uint8_t> torrent;
    // The swap leaves metaTorrent_ empty, so data that came after this would stop at the empty
    // test above.
    torrent.swap(metaTorrent_);
    // A torrent that does not load is only logged. The function still returns 1 and the task
    // carries on without it.
    if (pieceMgr_->__LoadTorrent(torrent.data(), static_cast<uint32_t>(torrent.size()), params_.infoHash)) {
        uint64_t size = pieceMgr_->Length();
        g_EngineLog.Info(L"[%d.%3d] [Meta] load http ok. filesize: %u, pieces %d", t, c, static_cast<uint32_t>(size),
                         static_cast<int>(pieceMgr_->Geometry().pieceCount));
        // The bytes and their source are stored before saving and before OnTorrentLoaded(), so
        // both calls find them in place.
        torrentBytes_ = torrent;
        isTorrent_ = TORRENT_FROM_HTTP;
        SaveTorrentFile();
        OnTorrentLoaded();
    } else {
        g_EngineLog.Error(L"[%d.%3d] [Meta] Load Http fail ErrorCode = %d ", t, c,
                          static_cast<int>(pieceMgr_->LastError()));
    }
    return 1;
}

int P2SPTask::OnTorrentClosed(uint32_t reason)
{
    int t = static_cast<int>(id_), c = static_cast<int>(metaCid_);
    g_EngineLog.Error(L"[%d.%3d] [Meta] Error = %u  从HTTP下载失败！ ", t, c, reason);
    // SwitchAuthType() gives 0 when it stored another scheme. This branch is for the other case,
    // where no new scheme was left or none offered was known.
    if (reason == HTTP_ERR_PROXY_AUTH && SwitchAuthType() != 0) {
        if (metaProxy_.auth == 4) {
            g_EngineLog.Error(L"[%d.%3d] [Meta] Auth type unknown", t, c);
            lastError_ = TASKERR_PROXY_SCHEME;
            lineNo_ = PLACE_META_PROXY_SCHEME;
        } else {
            // One prompt at a time: while an answer is awaited, further refusals do not ask again.
            if (!waitingForProxy_) {
                ProxyUrlRecord proxy;
                proxy.proxyType = static_cast<uint32_t>(metaProxy_.type);
                proxy.authType = static_cast<uint32_t>(metaProxy_.auth);
                proxy.host = metaProxy_.host;
                proxy.port = metaProxy_.port;
                proxy.user = metaProxy_.user;
                proxy.password = metaProxy_.password;
                PromptForProxy(proxy);
                // The test avoids taking the address of a character in an empty string.
                // SecureZeroMemory is used because a plain memset before the end of scope could be
                // optimised away.
                if (!proxy.password.empty())
                    SecureZeroMemory(&proxy.password[0], proxy.password.size() * sizeof(wchar_t));
            }
            // Hands the fetch back to step 2 of OnTimer(), which builds a new connection and asks
            // for the proxy data afresh.
            metaPending_ = 1;
            g_EngineLog.Error(L"[%d.%3d] [Meta] Proxy Auth fail ", t, c);
        }
    }
    // Must stay last, because PickAuthType() reads the proxy's answer from metaConn_.
    CloseTorrentFetch();
    return 1;
}

int P2SPTask::OnTorrentRelease()
{
    g_EngineLog.Info(L"[%d.%3d] [Meta] OnNotifyTorrentRelease ", static_cast<int>(id_), static_cast<int>(metaCid_));
    CloseTorrentFetch();
    return 1;
}

bool P2SPTask::PickAuthType(uint32_t* type)
{
    if (!metaConn_)
        return false;
    // Schemes are numbered 1 Basic, 2 NTLM, 3 Negotiate and 4 for none of these offered. From 1,
    // with Basic and NTLM offered, the choice is 2 and the result true. If 2 is refused too, the
    // choice stays 2 and the result is false, which ends the switching.
    uint32_t current = static_cast<uint32_t>(metaProxy_.auth);
    bool ntlm = metaConn_->HasFieldValue("Proxy-Authenticate", "NTLM");
    bool nego = metaConn_->HasFieldValue("Proxy-Authenticate", "Negotiate");
    bool basic = metaConn_->HasFieldValue("Proxy-Authenticate", "Basic");
    uint32_t next;
    if (!ntlm && !nego && !basic)
        next = 4;
    else if (current == 1)
        next = ntlm ? 2 : nego ? 3 : 1;
    else if (current == 2)
        next = ntlm ? 2 : nego ? 3 : 1;
    else if (current == 3)
        next = nego ? 3 : ntlm ? 2 : 1;
    else
        next = 1;
    *type = next;
    // 4 counts as a result even when it was already current, so that the caller can report it.
    return next != current || next == 4;
}

int P2SPTask::SwitchAuthType()
{
    uint32_t next = 0;
    // Only proxy type 1 has schemes to switch. The result 1 means nothing new to try, and 0 is
    // returned only after a change.
    if (metaProxy_.type != 1 || !PickAuthType(&next))
        return 1;
    // Stored before the test for 4, since OnTorrentClosed() looks at this field to tell an unknown
    // scheme from refused credentials.
    metaProxy_.auth = static_cast<int32_t>(next);
    if (next == 4)
        return 1;
    g_EngineLog.Info(L"[%d.] change Auth type = %d", static_cast<int>(id_), static_cast<int>(next));
    // The scheme is passed on by proxy host and port, not by task.
    if (HttpMgr::Env().setAuthType)
        HttpMgr::Env().setAuthType(metaProxy_.host, metaProxy_.port, next);
    return 0;
}

// ---------------------------------------------------------------- statistics

void P2SPTask::WriteConnRecord(CID cid)
{
    if (!httpMgr_)
        return;
    // A connection just made may not be among the downloading ones yet, so the connecting ones are
    // searched as well.
    const HttpCidRecord* r = httpMgr_->FindHttp(cid);
    if (!r)
        r = httpMgr_->FindConnect(cid);
    if (!r)
        return;
    TrackEvent(L"CIDCONN", FormatWString(L"ID(%u)-TYPE(http)-IP(%ls)-PORT(%d)", cid, FormatIpv4(r->ip).c_str(),
                                         static_cast<int>(r->port)));
}

void P2SPTask::WriteCloseRecord(CID cid, int reason, uint32_t error, uint32_t param)
{
    if (!httpMgr_)
        return;
    // Only FindHttp() is asked here, so a connection it does not know leaves no close record.
    const HttpCidRecord* r = httpMgr_->FindHttp(cid);
    if (!r)
        return;
    TrackEvent(L"CIDCLOSE", httpMgr_->CloseText(*r, CloseReasonName(reason), error, param));
}

void P2SPTask::WriteTimeSample()
{
    HttpMgrStat stat;
    if (httpMgr_)
        httpMgr_->GetStat(&stat);
    // The order is fixed and there are ten values. Readers can tell them only by position, so a
    // value without a source is still written.
    std::vector<uint32_t> values;
    values.push_back(Now());
    values.push_back(stat.downRate);
    values.push_back(stat.active);
    values.push_back(PeerRate10());
    values.push_back(0);
    uint64_t size = 0, done = 0;
    if (pieceMgr_) {
        values.push_back(static_cast<uint32_t>(pieceMgr_->HttpBytes() - pieceMgr_->HttpDupBytes()));
        values.push_back(static_cast<uint32_t>(pieceMgr_->HttpDupBytes()));
        values.push_back(static_cast<uint32_t>(pieceMgr_->PeerBytes() - pieceMgr_->PeerDupBytes()));
        values.push_back(static_cast<uint32_t>(pieceMgr_->PeerDupBytes()));
        size = pieceMgr_->Length();
        done = pieceMgr_->DoneBytes();
    } else {
        // Four zeros take the place of the byte counts, which keeps the percentage in tenth place.
        values.insert(values.end(), 4, 0);
    }
    // Whole percent, rounded down: 999 of 1000 bytes gives 99. An unknown size gives 0 and avoids
    // dividing by zero.
    values.push_back(size ? static_cast<uint32_t>(done * 100 / size) : 0);
    if (TaskScheduleEnv().timeSample)
        TaskScheduleEnv().timeSample(id_, values);
}
