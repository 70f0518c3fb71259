/*
 * Runs the life of one download task: it parses the address, builds the peer, HTTP, piece and file
 * managers, resumes or seeds what is on disk and starts the completion steps. Init must return 0
 * before Start, Pause, StopSeed or RemoveTask do anything, and Uninit tears the components down.
 * fStatus_ steers much of the flow: HandleError and the resume functions act only while it is
 * FSTATUS_RUNNING, and FSTATUS_COMPLETE switches disk access from the temporary to the final file.
 * Disk work is posted through the Services hooks, with the file opened on first use. The piece map
 * is the state that links resume data, disk and sources.
 */
#include "p2sp/kernel/P2SPTask.h"

#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/DiskScheduler.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/kernel/TorrentInfo.h"
#include "p2sp/kernel/TrackLog.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/HttpConnectionTable.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/P2PMgr.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace {

// Hooks not set here stay empty, so the code below tests them before calling.
P2SPTask::Services DefaultServices()
{
    P2SPTask::Services services;
    services.postDisk = [](uint32_t task, uint32_t type, uint32_t p1, uint32_t p2, const void* data, uint32_t size,
                           bool copy) { return g_DiskScheduler.Post(task, type, p1, p2, data, size, copy); };
    services.diskWriteBacklog = [] { return g_DiskScheduler.QueuedWriteBytes(); };
    services.clock = [] { return static_cast<uint32_t>(GetTickCount()); };
    // The tracker client and the track log register their hooks when they start.
    return services;
}

bool IsHexHash(const std::wstring& text)
{
    // 40 hex digits spell a 20-byte hash. Any other length or one stray character makes the whole
    // value unusable.
    if (text.size() != 40)
        return false;
    for (wchar_t c : text)
        if (!iswxdigit(c))
            return false;
    return true;
}

// ms from start to end; -1 when end is 0 or lies before start.
int64_t Span(uint32_t start, uint32_t end)
{
    // The 32-bit difference survives a wrap of the tick count: start 0xFFFFFFF0 and end 0x10 give
    // 32 ms. Read as signed, an end before the start is negative, as long as the two lie less than
    // 2^31 ms (about 24 days) apart.
    if (end == 0 || static_cast<int32_t>(end - start) < 0)
        return -1;
    return end - start;
}

}  // namespace

P2SPTask::Services& P2SPTask::Env()
{
    // The function-local static fills in the defaults once, on the first call, even when several
    // threads arrive together. Later calls leave registered hooks alone; ResetEnv overwrites them.
    static const bool filled = (EngineRoot().task = DefaultServices(), true);
    (void)filled;
    return EngineRoot().task;
}

void P2SPTask::ResetEnv() { Env() = DefaultServices(); }

P2SPTask::P2SPTask() = default;

P2SPTask::~P2SPTask() { ReleaseComponents(); }

uint32_t P2SPTask::Now() const
{
    const Services& env = Env();
    return env.clock ? env.clock() : static_cast<uint32_t>(GetTickCount());
}

// Gives these members their starting values for Init, which may run on a used object: Start calls
// it again when a finished file has vanished.
void P2SPTask::ClearMembers()
{
    initialised_ = 0;
    id_ = 0;
    torrentBytes_.clear();
    fStatus_ = FSTATUS_RUNNING;
    lastError_ = lineNo_ = 0;
    vxMode_ = VXMODE_P2P | VXMODE_HTTP;
    createTime_ = lastTick_ = Now();
    runState_ = TASK_NEW;
    seedAnnounced_ = secondsComplete_ = 0;
    metaCid_ = kNoCid;
    isTorrent_ = TORRENT_NONE;
    diskOpen_ = hashesSent_ = finishStarted_ = 0;
    dnCount_ = httpNum_ = dnFailCount_ = 0;
    owner_ = nullptr;
    waitingForProxy_ = metaPending_ = 0;
    path_.clear();
    tempPath_.clear();
    dns_ = 2;
    err61_ = err60_ = err54_ = err53_ = 0;
    code416_ = code502_ = code503_ = elsNum_ = 0;
    httpMgrFail_ = 0;
    params_ = TaskUrlParams();
    metaProxy_ = MetaProxy();
    for (FailureEntry& entry : failures_)
        entry = FailureEntry();
    failureIndex_ = 0;
    startTime_ = 0;
    unhashedPieces_ = 0;
    seedCheck_ = 0;
    seedCheckNext_ = seedCheckOut_ = 0;
    torrentLate_ = 0;
    metaWaiting_.clear();
}

// Values of the address that would make the task stall without a word, or spend a whole
// download for nothing, are set right here; the parser keeps them as written.
bool P2SPTask::CheckAddressValues()
{
    if (params_.httpConnLimit <= 0) {
        g_EngineLog.Warn(L"[%d.] H7 = %d, HTTP connection limit set to 5", id_, params_.httpConnLimit);
        params_.httpConnLimit = 5;
    }
    if (params_.httpStartDelay < 0) {
        g_EngineLog.Warn(L"[%d.] H8 = %d, HTTP start delay set to 0", id_, params_.httpStartDelay);
        params_.httpStartDelay = 0;
    }
    if ((params_.mode & VXMODE_P2P) && !IsHexHash(params_.infoHash)) {
        // Without a usable info hash no piece and no whole file could ever be checked.
        if (!(params_.mode & VXMODE_HTTP))
            return false;
        g_EngineLog.Warn(L"[%d.] P2 = %s is not an info hash, no peers", id_, params_.infoHash.c_str());
        // Clearing the bit here matters for the URL check below: with a bad hash and no usable
        // URL, P2P is already gone from the mode, so that check refuses the address and does not
        // fall back to peers.
        params_.mode &= ~static_cast<uint32_t>(VXMODE_P2P);
    }
    if ((params_.mode & VXMODE_HTTP) && CountSendableHttpUrls(params_.httpUrls) == 0) {
        // No URL of the list can be requested (scheme, syntax, length, encoded line breaks):
        // retrying could never bring a byte.
        if (!(params_.mode & VXMODE_P2P))
            return false;
        g_EngineLog.Warn(L"[%d.] no usable HTTP URL, peers only", id_);
        params_.mode &= ~static_cast<uint32_t>(VXMODE_HTTP);
    }
    // A task without any source would never download.
    return params_.mode != VXMODE_NONE;
}

bool P2SPTask::ResetPieceMap()
{
    // The options are applied again after each Reset. An unknown file size (0) counts as success;
    // the map then has no size until something such as LoadResume supplies one.
    pieceMgr_->Reset();
    uint32_t minRun = GetOption(OPT_HTTPMINPIECE);
    pieceMgr_->SetHttpMinRun(minRun < 2 ? 2 : minRun);
    pieceMgr_->SetPeerWindow(GetOption(OPT_P2PWINSIZE));
    pieceMgr_->SetUtpEnabled(GetOption(OPT_UTPENABLE_NAT0) != 0 || GetOption(OPT_UTPENABLE_DOWN) != 0);
    return !params_.fileSize || pieceMgr_->SetFileSize(params_.fileSize);
}

// Returns 0 when the task object is usable; on an error code the components are released and
// initialised_ stays 0. A 0 does not promise a download: fStatus_ may already be FSTATUS_COMPLETE
// for a whole file, or FSTATUS_FAILED for a seed-only task without one. The final file is looked
// at first, then the temporary one.
int P2SPTask::Init(uint32_t id, const std::wstring& address, const std::wstring& path, HWND owner)
{
    ReleaseComponents();
    ClearMembers();
    g_EngineLog.Error(L"[%d.] URL = %s File=%s", id, address.c_str(), path.c_str());
    id_ = id;
    owner_ = owner;
    path_ = path;
    tempPath_ = path + L".P2P";

    // The order of the chain counts: CheckAddressValues works on what Parse has just stored.
    if (address.empty() || path.empty() || !params_.Parse(address.c_str()) || !CheckAddressValues()) {
        SetError(TASKERR_BAD_ADDRESS, PLACE_ADDRESS, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.] ErrorCode = %d VuxelURL = %s，解析地址失败", id_, TASKERR_BAD_ADDRESS, address.c_str());
        params_.address = address;
        ReleaseComponents();
        return TASKERR_BAD_ADDRESS;
    }
    vxMode_ = params_.mode;

    if (UsesPeers()) {
        // A copy of the shared services, so the fallbacks below reach this task's manager only.
        // The lambdas look up Env() when called, which lets a hook registered later take effect.
        P2PMgr::Services peers = P2PMgr::Env();
        if (!peers.clock)
            peers.clock = [] {
                const Services& env = Env();
                return env.clock ? env.clock() : static_cast<uint32_t>(GetTickCount());
            };
        if (!peers.trackEvent)
            peers.trackEvent = [](uint32_t task, const std::wstring& name, const std::wstring& text) {
                const Services& env = Env();
                if (env.trackEvent)
                    env.trackEvent(task, name, text);
            };
        p2pMgr_ = new (std::nothrow) P2PMgr(peers);
        if (!p2pMgr_) {
            SetError(TASKERR_NO_MEMORY, PLACE_FILEMGR, FSTATUS_FAILED);
            ReleaseComponents();
            return TASKERR_NO_MEMORY;
        }
        p2pMgr_->Setup(params_.infoHash, params_.fileSize, id_, params_.peerLimit);
        p2pMgr_->SetMetaBudget(static_cast<int>(GetOption(OPT_P2PTORRENTNUM)));
    }
    // Created for peer-only tasks too, but initialised only when HTTP is used; ReleaseComponents
    // asks IsInitialised for that reason.
    httpMgr_ = new (std::nothrow) HttpMgr();
    if (!httpMgr_) {
        SetError(TASKERR_NO_MEMORY, PLACE_FILEMGR, FSTATUS_FAILED);
        ReleaseComponents();
        return TASKERR_NO_MEMORY;
    }
    if (UsesHttp())
        httpMgr_->Init(id_);

    pieceMgr_.reset(new (std::nothrow) PieceMgr(id_, [] {
        const Services& env = Env();
        return env.clock ? env.clock() : static_cast<uint32_t>(GetTickCount());
    }));
    if (pieceMgr_) {
        // Both callbacks go through HttpConnectionTable by connection id, so the piece manager
        // needs no pointer to a connection.
        pieceMgr_->SetReadMark([](CID cid) { return HttpConnectionTable::ReadMark(cid); });
        pieceMgr_->SetCutClaim([](CID cid, uint64_t at) { return HttpConnectionTable::ClaimCut(cid, at); });
    }
    if (!pieceMgr_) {
        SetError(TASKERR_NO_MEMORY, PLACE_FILEMGR, FSTATUS_FAILED);
        ReleaseComponents();
        return TASKERR_NO_MEMORY;
    }
    if (!ResetPieceMap()) {
        SetError(TASKERR_PIECE_MAP, PLACE_PIECE_SIZE, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.] ErrorCode = %d，分片管理初始化失败，下载失败", id_, TASKERR_PIECE_MAP);
        ReleaseComponents();
        return TASKERR_PIECE_MAP;
    }

    fileMgr_.reset(new (std::nothrow) CFileMgr(path_, id_));
    if (!fileMgr_) {
        SetError(TASKERR_NO_MEMORY, PLACE_FILEMGR, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.] ErrorCode = %d，内存不足，下载失败！", id_, TASKERR_NO_MEMORY);
        ReleaseComponents();
        return TASKERR_NO_MEMORY;
    }

    if (CFileMgr::IsFileExisting(path_.c_str())) {
        // The torrent has to be loaded first, then the resume map is checked against path_ instead
        // of the temporary file, and only a full verified count makes the file whole. For a task
        // without peers the result is false, so an existing target is deleted below.
        bool whole = UsesPeers() && LoadTorrentFile() && LoadResume(path_) &&
                     pieceMgr_->VerifiedCount() == pieceMgr_->Geometry().pieceCount;
        if (!whole && UsesPeers()) {
            // What was loaded for a target that is not whole must not survive its deletion.
            torrentBytes_.clear();
            isTorrent_ = TORRENT_NONE;
            ResetPieceMap();
        }
        if (whole) {
            // The complete file is here: the task seeds it.
            initialised_ = 1;
            SetError(TASKERR_NONE, PLACE_COMPLETE_AT_INIT, FSTATUS_COMPLETE);
            return 0;
        }
        // The target is left on disk here, unlike below. Init still returns 0 with initialised_
        // set; the failed status and error code tell what happened.
        if (UsesPeers() && params_.seedOnly == 1) {
            initialised_ = 1;
            DelShare();
            SetError(TASKERR_NO_SEED_FILES, PLACE_SEED_WITHOUT_TORRENT, FSTATUS_FAILED);
            g_EngineLog.Error(L"[%d.] ErrorCode = %d, 种子文件不存在 %s", id_, TASKERR_NO_SEED_FILES, path_.c_str());
            return 0;
        }
        // A failed delete matters only when the file is still there; one that vanished in the
        // meantime is as good as deleted.
        if (!DeleteFileW(path_.c_str()) && CFileMgr::IsFileExisting(path_.c_str())) {
            SetError(TASKERR_TARGET_LOCKED, PLACE_TARGET_LOCKED, FSTATUS_FAILED);
            g_EngineLog.Error(L"[%d.] FileName=%s  ErrorCode= %d，无法删除文件，下载失败", id_, path_.c_str(),
                              TASKERR_TARGET_LOCKED);
            ReleaseComponents();
            return TASKERR_TARGET_LOCKED;
        }
    }

    if (CFileMgr::IsFileExisting(tempPath_.c_str())) {
        // A peer task takes up its resume map only together with a torrent. A task without peers
        // loads the map whether or not there is one.
        if (!LoadTorrentFile() && UsesPeers())
            g_EngineLog.Error(L"[%d.] discard resume mem", id_);
        else
            LoadResume();
    } else {
        // Without the temporary file the side files describe data that is gone; a kept bit map
        // would claim pieces that are not on disk.
        fileMgr_->DeleteTorrentFile();
        fileMgr_->DeleteMemFile();
    }

    g_TrackLog.Create(id_, params_.appId, g_Tuning.statisticsModulus);
    initialised_ = 1;
    return 0;
}

// Runs repeatedly on one object: Init calls it on entry and when it fails, Uninit and the
// destructor call it again. The raw pointers are therefore set to null after the delete.
void P2SPTask::ReleaseComponents()
{
    fileMgr_.reset();
    delete p2pMgr_;  // closes every peer connection
    if (httpMgr_) {
        if (httpMgr_->IsInitialised())
            httpMgr_->Uninit();
        delete httpMgr_;
    }
    httpMgr_ = nullptr;
    p2pMgr_ = nullptr;
    pieceMgr_.reset();
    torrentBytes_.clear();
    torrentBytes_.shrink_to_fit();
}

int P2SPTask::Start()
{
    if (!initialised_)
        return 0;
    startTime_ = Now();
    g_TrackLog.Begin(id_);
    if (fStatus_ == FSTATUS_COMPLETE) {
        g_EngineLog.Info(L"[%d.] FileName = %s", id_, path_.c_str());
        if (!CFileMgr::IsFileExisting(path_.c_str())) {
            g_EngineLog.Error(L"[%d.] File = %s ，文件不存在，重新初始化", id_, path_.c_str());
            // Copies are needed because Uninit clears path_ and Init resets params_ while it still
            // reads its reference arguments; passing the members themselves would hand Init
            // emptied strings.
            uint32_t id = id_;
            std::wstring address = params_.address, path = path_;
            HWND owner = owner_;
            RemoveTask();
            Uninit();
            if (Init(id, address, path, owner) != 0)
                return 0;
            startTime_ = Now();
        }
    }
    if (UsesHttp() && httpMgr_) {
        // The piece map's length is preferred, as it may come from a torrent or resume file that
        // knows more than the address.
        int code = httpMgr_->Start(params_.httpUrls, params_.httpConnLimit, params_.keepUrlOrder,
                                   pieceMgr_ && pieceMgr_->HasSize() ? pieceMgr_->Length() : params_.fileSize);
        // A failed HTTP start does not end Start: HandleError decides whether the task fails, and
        // a task with peers still starts them.
        if (code != 0) {
            lineNo_ = httpMgr_->LastPlace();
            HandleError(code);
        }
        // A size known only from the resume file is provisional; StartAfresh is the way out when
        // the real size turns out to be different.
        httpMgr_->SetSizeProvisional(sizeFromResume_);
    }
    if (UsesPeers()) {
        metaPending_ = 1;
        if (p2pMgr_)
            p2pMgr_->Start();
    }
    g_EngineLog.Info(L"[%d.] Task Start", id_);
    runState_ = TASK_RUNNING;
    return 1;
}

int P2SPTask::Pause()
{
    if (!initialised_)
        return 0;
    // Fields and resume map are written before the sources stop and ReleaseAll gives up the pieces
    // in progress.
    WriteInfoFields();
    SaveResume();
    if (UsesPeers()) {
        SaveTorrentFile();
        // A complete task keeps its share and its peer manager through a pause, so peers can still
        // be served; StopSeed is what ends that.
        if (fStatus_ != FSTATUS_COMPLETE) {
            DelShare();
            if (p2pMgr_)
                p2pMgr_->Stop();
        }
    }
    if (UsesHttp() && httpMgr_)
        httpMgr_->Pause();
    if (fStatus_ != FSTATUS_COMPLETE && pieceMgr_)
        pieceMgr_->ReleaseAll();
    runState_ = TASK_STOPPED;
    g_EngineLog.Info(L"[%d.] Task Pause", id_);
    EndTrackRecord();
    return 1;
}

int P2SPTask::StopSeed()
{
    if (!initialised_)
        return 0;
    if (UsesPeers()) {
        DelShare();
        if (p2pMgr_)
            p2pMgr_->Stop();
    }
    if (UsesHttp() && httpMgr_)
        httpMgr_->Stop();
    // The value 0 goes with a file that stays; RemoveTask and StartAfresh post 1 when they are
    // about to delete the temporary file.
    PostDisk(DISK_CLOSE, 0, nullptr, 0, false);
    diskOpen_ = 0;
    if (pieceMgr_)
        pieceMgr_->ReleaseAll();
    g_EngineLog.Info(L"[%d.] StopSeed", id_);
    runState_ = TASK_STOPPED;
    return 1;
}

int P2SPTask::RemoveTask()
{
    if (!initialised_)
        return 0;
    if (UsesPeers()) {
        DelShare();
        if (fileMgr_)
            fileMgr_->DeleteTorrentFile();
        if (p2pMgr_)
            p2pMgr_->Remove();
    }
    if (UsesHttp() && httpMgr_)
        httpMgr_->Stop();
    // A finished download keeps its file and loses only the side files; an unfinished one loses
    // the temporary file as well.
    if (fStatus_ == FSTATUS_COMPLETE) {
        PostDisk(DISK_CLOSE, 0, nullptr, 0, false);
    } else {
        PostDisk(DISK_CLOSE, 1, nullptr, 0, false);
        DeleteFileW(tempPath_.c_str());
    }
    diskOpen_ = 0;
    if (fileMgr_)
        fileMgr_->DeleteMemFile();
    if (pieceMgr_)
        pieceMgr_->ReleaseAll();
    g_EngineLog.Info(L"[%d.] RemoveTask", id_);
    runState_ = TASK_STOPPED;
    return 0;
}

int P2SPTask::Uninit()
{
    if (!initialised_)
        return -1;
    // Has to come before ReleaseComponents, which destroys the managers that the byte counters and
    // the proxy state are read from.
    WriteInfoFields();
    ReleaseComponents();
    CloseTorrentFetch();
    // The id is given back once; kNoCid then marks it as released, so it cannot be freed again
    // after it may have gone to another connection.
    if (metaCid_ != kNoCid) {
        g_ConnIds.Release(metaCid_);
        metaCid_ = kNoCid;
    }
    path_.clear();
    tempPath_.clear();
    EndTrackRecord();
    initialised_ = 0;
    return 0;
}

void P2SPTask::DelShare()
{
    const Services& env = Env();
    if (env.delShare && !params_.infoHashA.empty())
        env.delShare(params_.infoHashA);
}

// ---- Errors ----

void P2SPTask::SetError(int32_t code, int32_t place, int32_t status)
{
    // Place, code and status change together, followed by a time sample. Success takes this way
    // too: Init passes TASKERR_NONE with FSTATUS_COMPLETE.
    lineNo_ = place;
    lastError_ = code;
    fStatus_ = status;
    WriteTimeSample();
}

void P2SPTask::EndTrackRecord()
{
    // The order is fixed: the record is ended, then submitted, and only then dropped from the log.
    g_TrackLog.End(id_);
    g_TrackLog.Submit(id_);
    g_TrackLog.Drop(id_);
}

void P2SPTask::HandleError(int32_t code)
{
    // The first final state wins: once the task has failed or completed, later codes do not
    // replace the recorded error.
    if (fStatus_ != FSTATUS_RUNNING)
        return;
    switch (code) {
    case TASKERR_HTTP_URLS:
    case TASKERR_HTTP_NOT_READY:
    case TASKERR_NO_MEMORY:
    case TASKERR_RESERVED_31105:
    case 31201:
    case 31202:
    case 31203:
    case 31204:
    case TASKERR_TARGET_LOCKED:
    case TASKERR_PIECE_MAP:
    case TASKERR_BAD_ADDRESS:
        SetError(code, PLACE_FATAL, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.] Downlaod fail ErrorCode = %d ", id_, code);
        return;
    case TASKERR_HTTP_GAVE_UP:
        lastError_ = code;
        httpMgrFail_ = 1;
        // Equality and not a bit test: with peers enabled as well, vxMode_ differs from
        // VXMODE_HTTP, so the task lives on and httpMgrFail_ notes the lost source.
        if (vxMode_ == VXMODE_HTTP) {
            SetError(code, PLACE_HTTP_ONLY_GAVE_UP, FSTATUS_FAILED);
            g_EngineLog.Error(L"[%d.] Download fail ErrorCode = %d", id_, code);
        } else {
            g_EngineLog.Error(L"[%d.] httpMrg Downlaod fail ErrorCode = %d ", id_, code);
        }
        return;
    default:
        // Other codes are only remembered; the task keeps running.
        lastError_ = code;
        return;
    }
}

// ---- Completion ----

int P2SPTask::IsContinueDownload()
{
    // A result of 1 means that there is still something to wait for, 0 that the pieces are in and
    // verified. Without a known size nothing can be called complete, hence 1.
    if (!pieceMgr_ || !pieceMgr_->HasSize())
        return 1;
    if (pieceMgr_->IsExhausted() && fStatus_ == FSTATUS_RUNNING) {
        // A piece keeps failing and no other source is left to deliver it.
        SetError(TASKERR_PIECE_MAP, PLACE_PIECE_MAP_EXHAUSTED, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.] Downlaod fail ErrorCode = %d ", id_, TASKERR_PIECE_MAP);
    }
    if (pieceMgr_->DoneBytes() != pieceMgr_->Length())
        return 1;
    // The bytes may all have arrived while hash results are still outstanding, so the verified
    // count is checked separately.
    if (pieceMgr_->VerifiedCount() < pieceMgr_->Geometry().pieceCount)
        return 1;
    // finishStarted_ keeps a later call from posting the rename or the check a second time.
    if (fStatus_ != FSTATUS_RUNNING || finishStarted_)
        return 0;
    // Written while the status is still running, as SaveResume requires. This full map is what
    // lets a later Init recognise the final file as whole.
    SaveResume();
    // A peer task that finished without a torrent has the whole file compared with the info hash
    // first; the other cases go straight to the rename.
    if (!UsesPeers() || pieceMgr_->HasTorrent()) {
        RenameFile();
        finishStarted_ = 1;
        g_EngineLog.Info(L"[%d.] Rename start ", id_);
    } else {
        CheckWholeFile();
        g_EngineLog.Info(L"[%d.] CheckFile Start ", id_);
        finishStarted_ = 1;
    }
    return 0;
}

void P2SPTask::LogCompletionSummary()
{
    uint64_t size = pieceMgr_ ? pieceMgr_->Length() : 0;
    uint64_t http = pieceMgr_ ? pieceMgr_->HttpBytes() - pieceMgr_->HttpDupBytes() : 0;
    uint64_t peer = pieceMgr_ ? pieceMgr_->PeerBytes() - pieceMgr_->PeerDupBytes() : 0;
    uint32_t ms = Now() - createTime_;
    uint32_t rate = ms ? static_cast<uint32_t>(size & 0xFFFFFFFFu) / ms : 0;
    // Both shares round down and may not add up to 100: 1 and 2 bytes of 3 give 33 and 66.
    int httpShare = size ? static_cast<int>(http * 100 / size) : 0;
    int peerShare = size ? static_cast<int>(peer * 100 / size) : 0;
    g_EngineLog.Info(L"[P2SPLOG] Taskid:%d, Filelen:%I64d(Byte), Time:%d(ms), Avgrate:%d(KBps), P2S:%I64d(%d%%), "
                     L"P2P:%I64d(%d%%) Dup %I64u, P2S Dup %I64u, P2P Dup %I64u, MaxConNum:%d",
                     id_, size, ms, rate, http, httpShare, peer, peerShare, 0ULL, 0ULL, 0ULL, params_.httpConnLimit);
}

// ---- Disk access ----

int P2SPTask::PostDisk(uint32_t type, uint64_t value, const void* data, uint32_t size, bool copy)
{
    const Services& env = Env();
    if (!env.postDisk)
        return 0;
    // The 64-bit value is split into its low and high halves: offset 0x100000005 becomes 5 and 1.
    return env.postDisk(id_, type, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), data, size, copy);
}

int P2SPTask::OpenDiskFile()
{
    if (diskOpen_)
        return 1;
    if (!pieceMgr_ || !pieceMgr_->HasSize())
        return 0;
    bool seeding = fStatus_ == FSTATUS_COMPLETE;
    const std::wstring& path = seeding ? path_ : tempPath_;
    // The size includes the terminating zero, so 10 characters are 22 bytes. The path is copied
    // because the string belongs to the task and may change before it is read. diskOpen_ says that
    // the open was queued, not that it has succeeded.
    if (PostDisk(seeding ? DISK_OPEN_SEED : DISK_OPEN, pieceMgr_->Length(), path.c_str(),
                 static_cast<uint32_t>((path.size() + 1) * sizeof(wchar_t)), true))
        diskOpen_ = 1;
    return diskOpen_;
}

void P2SPTask::SendPieceHashes(int32_t place)
{
    if (hashesSent_ || !pieceMgr_ || !pieceMgr_->HasTorrent())
        return;
    const std::vector<uint8_t>& hashes = pieceMgr_->Torrent()->PieceHashes();
    // This block is made for the disk queue, which takes it over when the post succeeds. After a
    // refused post it is freed here and hashesSent_ stays 0, so the next read or write tries
    // again.
    void* block = KernelAlloc(hashes.size());
    if (!block) {
        SetError(ERROR_NOT_ENOUGH_MEMORY, place, FSTATUS_FAILED);
        return;
    }
    memcpy(block, hashes.data(), hashes.size());
    if (PostDisk(DISK_PIECE_HASHES, 0, block, static_cast<uint32_t>(hashes.size()), false))
        hashesSent_ = 1;
    else
        KernelFree(block);
}

int P2SPTask::WriteData(uint64_t offset, void* buffer, uint32_t size)
{
    // The open must be queued ahead of the first write. The buffer is passed on without a copy, so
    // after a 1 it is out of the caller's hands.
    OpenDiskFile();
    if (!PostDisk(DISK_WRITE, offset, buffer, size, false))
        return 0;
    SendPieceHashes(PLACE_WRITE_HASHES);
    return 1;
}

int P2SPTask::ReadData(CID cid, uint64_t offset, uint32_t size)
{
    OpenDiskFile();
    // A read sends no data, so the data pointer carries the connection id itself and must not be
    // dereferenced.
    if (!PostDisk(DISK_READ, offset, reinterpret_cast<void*>(static_cast<uintptr_t>(cid)), size, false))
        return 0;
    SendPieceHashes(PLACE_READ_HASHES);
    return 1;
}

void P2SPTask::ServeRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length)
{
    const PieceGeometry& g = pieceMgr_->Geometry();
    // Widened before the multiplication: piece 5000 of 1 MiB pieces starts at 5242880000, which no
    // longer fits in 32 bits.
    const uint64_t offset = uint64_t(index) * g.pieceLength + begin;
    const uint32_t pieceSize = static_cast<uint32_t>(g.PieceSize(index));
    // A piece of one block gains nothing from being held; a request longer than a block goes
    // to the disk thread as it is (which refuses it).
    if (pieceSize <= kPieceBlockSize || length > kPieceBlockSize) {
        ReadData(cid, offset, length);
        return;
    }
    const uint8_t* bytes = nullptr;
    // kServe has the piece at hand and answers now, kWait leaves the request to a read already
    // under way, kRead makes this request start the read of the whole piece, and kBypass reads the
    // one block alone.
    switch (readCache_.Add(PieceBlockRequest{cid, index, begin, length}, pieceSize, &bytes)) {
    case PieceReadCache::kServe:
        if (p2pMgr_)
            p2pMgr_->SendPiece(cid, index, begin, length, bytes + begin);
        break;
    case PieceReadCache::kWait:
        break;
    case PieceReadCache::kRead:
        // The disk thread answers under the reserved id: no connection, the piece for everyone.
        OpenDiskFile();
        // When the post is refused no answer will come, so OnPieceRead is called with null and
        // sends the waiting requests to the disk one by one.
        if (PostDisk(DISK_READ, uint64_t(index) * g.pieceLength, reinterpret_cast<void*>(static_cast<uintptr_t>(kReservedCid)),
                     pieceSize, false))
            SendPieceHashes(PLACE_READ_HASHES);
        else
            OnPieceRead(index, nullptr, 0);
        break;
    case PieceReadCache::kBypass:
        ReadData(cid, offset, length);
        break;
    }
}

void P2SPTask::OnPieceRead(uint32_t index, const uint8_t* bytes, uint32_t length)
{
    const uint32_t pieceLength = pieceMgr_->Geometry().pieceLength;
    P2PMgr::SendHold hold(p2pMgr_);  // the waiting requests' answers leave together
    // Filled hands back the requests waiting for this piece. The range test adds in 64 bits so
    // that it cannot wrap: begin 0xFFFFF000 plus length 0x4000 would be 0x3000 in 32 bits and seem
    // to fit.
    for (const PieceBlockRequest& r : readCache_.Filled(index, bytes, length)) {
        if (bytes && uint64_t(r.begin) + r.length <= length) {
            if (p2pMgr_)
                p2pMgr_->SendPiece(r.cid, r.index, r.begin, r.length, bytes + r.begin);
        } else {
            // Each request on its own, as if the piece had never been read whole.
            ReadData(r.cid, uint64_t(r.index) * pieceLength + r.begin, r.length);
        }
    }
}

int P2SPTask::CheckWholeFile()
{
    OpenDiskFile();
    // The hash is sent as text of at most 40 characters, and copied because this string is a
    // local.
    std::wstring hash = params_.infoHash.substr(0, 40);
    return PostDisk(DISK_CHECK_FILE, 0, hash.c_str(), static_cast<uint32_t>((hash.size() + 1) * sizeof(wchar_t)), true);
}

int P2SPTask::RenameFile()
{
    OpenDiskFile();
    // The rename is carried out by the disk side; the return value tells only whether it was
    // queued.
    return PostDisk(DISK_RENAME, 0, path_.c_str(), static_cast<uint32_t>((path_.size() + 1) * sizeof(wchar_t)), true);
}

// ---- Side files ----

int P2SPTask::LoadTorrentFile()
{
    if (pieceMgr_ && pieceMgr_->HasTorrent())
        return 1;
    if (fStatus_ != FSTATUS_RUNNING || !fileMgr_ || !pieceMgr_)
        return 0;
    uint64_t size = fileMgr_->GetTorrentSize();
    // Checked before the allocation, so an empty or oversized file is refused without being read.
    if (size == 0 || size > kMaxTorrentBytes)
        return 0;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        SetError(TASKERR_NO_MEMORY, PLACE_TORRENT_BUFFER, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.] Downlaod fail ErrorCode = %d ", id_, TASKERR_NO_MEMORY);
        return 0;
    }
    int32_t length = static_cast<int32_t>(size);
    if (fileMgr_->LoadTorrentFile(bytes.data(), &length) != 0) {
        lineNo_ = fileMgr_->Place();
        HandleError(fileMgr_->LastError());
        return 0;
    }
    if (length <= 0 || static_cast<uint64_t>(length) > size)
        return 0;
    bytes.resize(static_cast<size_t>(length));
    // The info hash from the address is passed along so that the torrent can be matched to this
    // download; a refused one leaves torrentBytes_ as it was.
    if (!pieceMgr_->__LoadTorrent(bytes.data(), static_cast<uint32_t>(bytes.size()), params_.infoHash)) {
        g_EngineLog.Error(L"[%d.] Torrent BAD! ErrorCode = %d ", id_, pieceMgr_->LastError());
        return 0;
    }
    if (p2pMgr_)
        p2pMgr_->SetFileSize(pieceMgr_->Length());
    if (httpMgr_)
        httpMgr_->SetFileLen(pieceMgr_->Length());
    // The raw bytes are kept for SaveTorrentFile, which writes them out at a pause.
    torrentBytes_.swap(bytes);
    isTorrent_ = TORRENT_FROM_FILE;
    return 1;
}

void P2SPTask::SaveTorrentFile()
{
    if (!fileMgr_ || torrentBytes_.empty() || torrentBytes_.size() > kMaxTorrentBytes)
        return;
    fileMgr_->SetTorrentFile(torrentBytes_.data(), static_cast<int32_t>(torrentBytes_.size()));
}

void P2SPTask::StartAfresh(uint64_t size)
{
    g_EngineLog.Warn(L"[%d.] file size %I64d, resume file %I64d: side files and %s removed, download starts afresh",
                     id_, static_cast<long long>(size), static_cast<long long>(pieceMgr_->Length()),
                     tempPath_.c_str());
    // The pieces are released first, then the data and side files go, then the map is rebuilt with
    // the new size. HTTP restarts last, so it finds the map ready.
    sizeFromResume_ = false;
    pieceMgr_->ReleaseAll();
    PostDisk(DISK_CLOSE, 1, nullptr, 0, false);
    diskOpen_ = 0;
    DeleteFileW(tempPath_.c_str());
    fileMgr_->DeleteMemFile();
    fileMgr_->DeleteTorrentFile();
    ResetPieceMap();
    if (!pieceMgr_->SetFileSize(size)) {
        SetError(TASKERR_PIECE_MAP, PLACE_PIECE_SIZE, FSTATUS_FAILED);
        return;
    }
    httpMgr_->RestartWithSize(size);
}

int P2SPTask::LoadResume() { return LoadResume(tempPath_); }

int P2SPTask::LoadResume(const std::wstring& dataFile)
{
    if (!fileMgr_ || !pieceMgr_ || fStatus_ != FSTATUS_RUNNING)
        return 0;
    uint64_t size = fileMgr_->GetMemSize();
    // The size is handled as a signed 32-bit count further down, hence the upper limit.
    if (size == 0 || size > 0x7FFFFFFF)
        return 0;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        SetError(TASKERR_NO_MEMORY, PLACE_RESUME_BUFFER, FSTATUS_FAILED);
        g_EngineLog.Error(L"[%d.] Downlaod fail ErrorCode = %d ", id_, TASKERR_NO_MEMORY);
        return 0;
    }
    int32_t count = static_cast<int32_t>(size);
    uint64_t stored = 0;
    if (fileMgr_->LoadMemFile(buffer.data(), &count, &stored) != 0)
        return 0;
    // A size given in the address outranks the resume file: any difference makes the stored map
    // useless.
    if (stored == 0 || (params_.fileSize != 0 && stored != params_.fileSize))
        return 0;
    if (!pieceMgr_->HasSize()) {
        if (pieceMgr_->IsLocked() || !pieceMgr_->SetFileSize(stored))
            return 0;
        // Only a size that the address did not give counts as taken from the resume file; Start
        // passes this on to the HTTP side.
        sizeFromResume_ = params_.fileSize == 0;
        if (p2pMgr_)
            p2pMgr_->SetFileSize(stored);
    } else if (pieceMgr_->Length() != stored) {
        return 0;  // a resume file of another file size
    }
    // The bit map says what was written, the data file what is still there: a file cut or
    // replaced while the engine was stopped keeps no piece past its end.
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    // Stays 0 when the attributes cannot be read, and the marked pieces are then dropped.
    uint64_t onDisk = 0;
    if (GetFileAttributesExW(dataFile.c_str(), GetFileExInfoStandard, &attributes))
        onDisk = (uint64_t(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    if (onDisk < stored) {
        const PieceGeometry& g = pieceMgr_->Geometry();
        uint32_t dropped = 0;
        for (uint32_t piece = 0; piece < g.pieceCount && piece / 8 < static_cast<uint32_t>(count); ++piece) {
            // With 1 MiB pieces and 2.5 MiB on disk, piece 2 ends at 3 MiB and is dropped, while
            // pieces 0 and 1 stay. PieceSize is used because the last piece may be shorter.
            uint64_t end = uint64_t(piece) * g.pieceLength + g.PieceSize(piece);
            // The highest bit of a byte is its first piece: piece 10 is mask 0x20 in byte 1.
            uint8_t mask = static_cast<uint8_t>(0x80 >> (piece % 8));
            if (end > onDisk && (buffer[piece / 8] & mask)) {
                buffer[piece / 8] = static_cast<uint8_t>(buffer[piece / 8] & ~mask);
                ++dropped;
            }
        }
        if (dropped)
            g_EngineLog.Warn(L"[%d.] data file %I64d bytes, resume file %I64d: %u pieces past its end dropped", id_,
                             static_cast<long long>(onDisk), static_cast<long long>(stored), dropped);
    }
    return pieceMgr_->RestoreBitfield(buffer.data(), count) ? 1 : 0;
}

void P2SPTask::SaveResume()
{
    // Nothing is written once the task has failed or completed, so the last map saved while it was
    // running stays in place.
    if (fStatus_ != FSTATUS_RUNNING || !fileMgr_ || !pieceMgr_)
        return;
    if (pieceMgr_->IsLocked() || !pieceMgr_->HasSize())
        return;
    const PieceGeometry& g = pieceMgr_->Geometry();
    const BitField& bits = pieceMgr_->Verified();
    if (bits.Empty())
        return;
    // The byte count is rounded up, 2 bytes for 10 pieces. The file length goes along for
    // LoadResume to compare.
    fileMgr_->SetMemFile(bits.Data(), static_cast<int32_t>((g.pieceCount + 7) / 8), static_cast<int32_t>(g.pieceCount),
                         pieceMgr_->Length());
}

// ---- Statistics ----

std::vector<std::pair<std::wstring, std::wstring>> P2SPTask::BuildInfoFields() const
{
    std::vector<std::pair<std::wstring, std::wstring>> f;
    OSVERSIONINFOW os = {};
    // GetVersionExW fails unless the size is set first. From Windows 8.1 on, the version it
    // reports depends on what the program's manifest declares.
    os.dwOSVersionInfoSize = sizeof os;
    GetVersionExW(&os);
    uint32_t now = Now();
    uint64_t size = pieceMgr_ ? pieceMgr_->Length() : 0;
    uint64_t session = pieceMgr_ ? pieceMgr_->SessionBytes() : 0;
    uint32_t sinceCreation = now - createTime_;
    auto u = [](uint64_t v) { return std::to_wstring(v); };
    auto i = [](int64_t v) { return std::to_wstring(v); };
    auto add = [&f](const wchar_t* name, const std::wstring& value) { f.emplace_back(name, value); };

    add(L"Vuxel", params_.address);
    add(L"Version", g_EngineVersion);
    add(L"OSVersion", u(os.dwMajorVersion) + L"." + u(os.dwMinorVersion));
    add(L"P2STotalBytes", u(g_EngineBytes.http));
    add(L"P2PTotalBytes", u(g_EngineBytes.peer));
    add(L"P2PUDPTotalBytes", u(g_EngineBytes.peerByTransport[TRANSPORT_UDP]));
    add(L"P2PUTPTotalBytes", u(g_EngineBytes.peerByTransport[TRANSPORT_UTP]));
    add(L"P2PTCPTotalBytes", u(g_EngineBytes.peerByTransport[TRANSPORT_TCP]));
    add(L"CIDNums", u(g_ConnIds.Count()));
    // NAT detection and tracker times come from those services once they exist.
    for (const wchar_t* name : {L"StartStunTimeTicket", L"FinishStunDnsTime", L"FinishStunTime", L"StunDnsIp",
                                L"StartTRAGDnsTimeTicket", L"FinishAGDnsTime", L"FinishTRDnsTime", L"TRDnsIP",
                                L"StartTRLoginTime", L"FinishTRLoginTime"})
        add(name, L"0");
    add(L"StartTaskTimeTicket", u(startTime_));
    // -1 stands for a task that has not been started.
    add(L"StartTaskTime", i(startTime_ ? Span(startTime_, now) : -1));
    add(L"CurDownSpeed", L"0");
    add(L"CurUpSpeed", L"0");
    add(L"TorrentStatus", i(isTorrent_));
    add(L"TorrentLen", u(torrentBytes_.size()));
    add(L"Size", u(size));
    add(L"App", i(params_.appId));
    add(L"Time", u(sinceCreation));
    add(L"State", i(fStatus_));
    add(L"Nat", L"7");
    add(L"Proxy", u(httpMgr_ && httpMgr_->IsProxyMode() ? 1 : 0));
    add(L"Errcode", i(lastError_));
    // Bytes per millisecond since creation: 3000000 bytes in 2000 ms give 1500. The test avoids a
    // division by zero within the first millisecond.
    add(L"DownRate", u(sinceCreation ? session / sinceCreation : 0));
    if (pieceMgr_) {
        const PieceMgr& m = *pieceMgr_;
        // The data fields exclude duplicates, which have fields of their own; the two add up to
        // what arrived.
        add(L"HttpData", u(m.HttpBytes() - m.HttpDupBytes()));
        add(L"HttpDup", u(m.HttpDupBytes()));
        add(L"P2PData", u(m.PeerBytes() - m.PeerDupBytes()));
        add(L"P2PDup", u(m.PeerDupBytes()));
        add(L"P2PTcpData", u(m.PeerBytesBy(TRANSPORT_TCP) - m.PeerDupBy(TRANSPORT_TCP)));
        add(L"P2PTcpDup", u(m.PeerDupBy(TRANSPORT_TCP)));
        add(L"P2PUdpData", u(m.PeerBytesBy(TRANSPORT_UDP) - m.PeerDupBy(TRANSPORT_UDP)));
        add(L"P2PUdpDup", u(m.PeerDupBy(TRANSPORT_UDP)));
        add(L"P2PUtpData", u(m.PeerBytesBy(TRANSPORT_UTP) - m.PeerDupBy(TRANSPORT_UTP)));
        add(L"P2PUtpDup", u(m.PeerDupBy(TRANSPORT_UTP)));
    } else {
        // The same ten names in the same order as above, so the set of fields does not depend on
        // whether a piece manager exists.
        for (const wchar_t* name : {L"HttpData", L"HttpDup", L"P2PData", L"P2PDup", L"P2PTcpData", L"P2PTcpDup",
                                    L"P2PUdpData", L"P2PUdpDup", L"P2PUtpData", L"P2PUtpDup"})
            add(name, L"0");
    }
    add(L"UpLimit", L"0");
    add(L"DownLimit", L"0");
    std::string dns;
    GetDnsServers(dns);
    add(L"DNS", AnsiToWide(dns));
    add(L"PROXY", L"0");
    add(L"AUTH", L"0");
    add(L"HOTZONE", g_Tuning.hotZone);
    add(L"COOLZONE", g_Tuning.coolZone + L"-Timeout(" + u(g_Tuning.coolTime) + L")-Quota(" + u(g_Tuning.coolQuota) +
                         L")");
    add(L"BACKUPZONE", g_Tuning.backupZone + L"-Delay(" + u(g_Tuning.backupZoneDelay) + L")-Speed(" +
                           u(g_Tuning.backupZoneSpeed) + L")-Open(0)");
    add(L"HOST", L"");
    add(L"PEER", L"");
    return f;
}

void P2SPTask::WriteInfoFields()
{
    const Services& env = Env();
    // Tested first, so that the fields are not collected for nothing when no hook takes them.
    if (!env.trackInfo)
        return;
    for (const auto& field : BuildInfoFields())
        env.trackInfo(id_, field.first, field.second);
}

// ---- The tick: P2SPTaskSchedule.cpp; kernel messages: P2SPTaskEvents.cpp; progress:
// P2SPTaskProgress.cpp ----

