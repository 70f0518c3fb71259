// One download of one file, and afterwards the seeding of that file. Owned by the task manager
// and touched only on TaskScheduler. The task owns its parsed address, its piece map with the
// torrent, its side files, and (once those parts exist) its HTTP source manager, its peer
// manager and the connection that fetches its torrent. The file itself is written and read by
// the disk thread: while downloading into the target path + ".P2P", renamed to the target when
// every piece is in and checked.
//
// The lifecycle (creation, start, stop, stop-seeding, removal, release, errors, the finish
// sequence) is in P2SPTask.cpp; the periodic tick, the kernel-message handlers and the progress
// record have their own files.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/kernel/DownloadProgress.h"
#include "p2sp/kernel/EngineServices.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/PieceReadCache.h"
#include "p2sp/kernel/TaskAddress.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CFileMgr;
class HttpClient;
struct HttpHeadFacts;
struct HttpCloseFacts;
class HttpMgr;
class P2PMgr;
struct IncomingPeer;
class PieceMgr;

// Task error codes (besides the Windows error codes of disk failures and the codes of the
// task's components).
enum TaskErrorCode : int32_t
{
    TASKERR_NONE = 0,
    TASKERR_HTTP_URLS = 31101,       // the HTTP manager could not take the URL list
    TASKERR_HTTP_NOT_READY = 31102,  // the HTTP manager is not initialised
    TASKERR_NO_MEMORY = 31103,
    TASKERR_HTTP_GAVE_UP = 31104,    // no usable address or host URL left
    TASKERR_RESERVED_31105 = 31105,
    TASKERR_PROXY_SCHEME = 31106,    // unknown proxy authentication scheme
    TASKERR_TARGET_LOCKED = 31301,   // the old target file cannot be deleted
    TASKERR_PIECE_MAP = 31401,       // the piece map refused the file size, or cannot end
    TASKERR_BAD_ADDRESS = 31502,     // the task address could not be used
    TASKERR_NO_SEED_FILES = 32401,   // seed-only task whose torrent or resume file is missing
};

// Run states.
enum TaskRunState : int32_t
{
    TASK_NEW = 0,
    TASK_STOPPED = 3,
    TASK_RUNNING = 4,
};

// Where the torrent came from.
enum TorrentSource : int32_t
{
    TORRENT_NONE = 0,
    TORRENT_FROM_FILE = 1,
    TORRENT_FROM_PEER = 2,
    TORRENT_FROM_HTTP = 3,
};

// Place numbers (LineNo) that the task writes itself.
enum TaskPlace : int32_t
{
    PLACE_ADDRESS = 88,
    PLACE_PIECE_SIZE = 113,
    PLACE_FILEMGR = 121,
    PLACE_COMPLETE_AT_INIT = 138,
    PLACE_SEED_WITHOUT_TORRENT = 145,
    PLACE_TARGET_LOCKED = 152,
    PLACE_PROMPT_CANCELLED = 523,
    PLACE_PROXY_SCHEME = 901,
    PLACE_DISK_OPEN = 983,
    PLACE_DISK_WRITE = 994,
    PLACE_DISK_READ = 1007,
    PLACE_PIECE_CHECK = 1029,
    PLACE_RENAMED = 1042,
    PLACE_RENAME = 1049,
    PLACE_WHOLE_FILE_CHECK = 1079,
    PLACE_PIECE_MAP_EXHAUSTED = 1120,
    PLACE_PEER_METADATA_BUFFER = 1227,
    PLACE_RESUME_BUFFER = 1494,
    PLACE_TORRENT_BUFFER = 1539,
    PLACE_FATAL = 1597,
    PLACE_HTTP_ONLY_GAVE_UP = 1608,
    PLACE_HTTP_METADATA_BUFFER = 1764,
    PLACE_META_PROXY_SCHEME = 1831,
    PLACE_READ_HASHES = 1897,
    PLACE_WRITE_HASHES = 1932,
};

class P2SPTask
{
public:
    // The largest torrent the task loads or stores.
    static constexpr uint32_t kMaxTorrentBytes = 204800;

    // What the task reaches outside itself. Each hook may be empty: that part is not there.
    using Services = TaskServices;
    // Peers get no further request while the disk thread has this many bytes of writes queued.
    static constexpr int64_t kPeerDiskHold = 8 * 1048576;
    // The hooks every task uses (the task part of EngineRoot()); the engine's start sets them,
    // tests replace them.
    static Services& Env();
    static void ResetEnv();

    P2SPTask();
    virtual ~P2SPTask();
    P2SPTask(const P2SPTask&) = delete;
    P2SPTask& operator=(const P2SPTask&) = delete;

    // ---- Lifecycle ----

    // 0 on success, else the error code (the task manager then releases and deletes the task).
    int Init(uint32_t id, const std::wstring& address, const std::wstring& path, HWND owner);
    // 1, or 0 when not initialised or a re-initialisation failed (message 1).
    int Start();
    // Message 2: a downloading task drops its connections and keeps its files; a complete
    // task keeps seeding.
    int Pause();
    // Message 3; the task manager then releases and deletes the task.
    int StopSeed();
    // Message 4: removes the temporary download and the side files; returns 0.
    int RemoveTask();
    // 0, or -1 when not initialised.
    int Uninit();

    // Names the task manager uses.
    void Stop() { Pause(); }
    void Remove() { RemoveTask(); }
    void Release() { Uninit(); }

    // Called by TaskScheduler about ten times a second; second is true once a second.
    void Tick(bool second);

    // ---- Scheduling (P2SPTaskSchedule.cpp) ----

    // 1 when it ran the download work.
    int OnTimer(bool second);
    void StartHttpConnections();
    void AllocHttpRanges();
    void KickSlowHttp();
    void AllocPeerSlices(CID cid);
    // Peers that got nothing while the disk thread was behind are asked again once it caught up.
    void ResumePeersAfterDisk();
    // The torrent over HTTP: 1 started or not needed, 0 failed.
    int StartTorrentFetch();
    void CloseTorrentFetch();
    int OnTorrentConnected();
    int OnTorrentHeader(uint32_t status);
    int OnTorrentData(uint64_t offset, const void* bytes, uint32_t length);
    int OnTorrentClosed(uint32_t reason);
    int OnTorrentRelease();
    // 0 when the metadata connection's proxy scheme was switched, 1 otherwise.
    int SwitchAuthType();
    bool PickAuthType(uint32_t* type);
    void WriteConnRecord(CID cid);
    void WriteCloseRecord(CID cid, int reason, uint32_t error, uint32_t param);
    void WriteTimeSample();
    void FinishEmptyFile();
    // The torrent is here (from the torrent server or a peer): the peer side learns the size,
    // peers that asked for it get it, and a complete file is checked against it.
    void OnTorrentLoaded();
    // A complete file whose pieces the disk passed without their hashes is checked against the
    // torrent, at most kSeedCheckWindow pieces at a time on the disk thread; the pieces found
    // good are marked and announced (have), and every connected peer gets the bit-field at the
    // end. Started once; the tick tops up what could not be posted.
    static constexpr uint32_t kSeedCheckWindow = 4;
    void CheckSeedFile();
    void ContinueSeedCheck();
    bool SeedCheckRunning() const { return seedCheck_ == 1; }
    // The verified bit-field to every handshaken peer.
    void SendBitfieldToPeers();
    HttpMgr* Http() { return httpMgr_; }

    // ---- Errors ----

    // Stores place, code and FStatus = status.
    void SetError(int32_t code, int32_t place, int32_t status);
    // Fatal codes set FStatus 2; 31104 gives up the HTTP side; other codes are only recorded.
    void HandleError(int32_t code);

    // ---- Completion ----

    // 1 while data is still missing, 0 when the file is complete (the finish sequence is then
    // started once).
    int IsContinueDownload();
    // The one-line summary logged after the completion rename.
    void LogCompletionSummary();

    // ---- Disk access (through the disk thread) ----

    int OpenDiskFile();
    // The buffer is handed over to the disk thread when the call returns 1.
    int WriteData(uint64_t offset, void* buffer, uint32_t size);
    int ReadData(CID cid, uint64_t offset, uint32_t size);
    // A peer's request inside a verified piece: answered from the piece read for earlier
    // requests, or after one read of the whole piece.
    void ServeRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length);
    // The whole piece read for the waiting requests came back (bytes null: the read failed).
    void OnPieceRead(uint32_t index, const uint8_t* bytes, uint32_t length);
    int CheckWholeFile();
    int RenameFile();

    // ---- Side files ----

    int LoadTorrentFile();
    void SaveTorrentFile();
    int LoadResume();
    // The resume bit map for the data file at dataFile (the temporary file, or the target when
    // it already exists): only pieces that lie inside that file as it is on disk are restored.
    int LoadResume(const std::wstring& dataFile);
    // The piece map as a new task has it: empty, the tuning values, the address's size.
    bool ResetPieceMap();
    // The server's file is not the one the resume file describes: drop what was kept (side
    // files and data file) and download the new size from its first byte.
    void StartAfresh(uint64_t size);
    void SaveResume();

    // The INFO fields of the track record, in order (name, value).
    std::vector<std::pair<std::wstring, std::wstring>> BuildInfoFields() const;
    void WriteInfoFields();

    // ---- Kernel messages and progress ----

    // Message handlers of the HTTP side (13-106), the peer side (107-218) and the disk
    // thread (above 218). A handler that keeps msg.data sets it to null.
    void OnHttpMessage(KernelMsg& msg);
    void OnPeerMessage(KernelMsg& msg);
    void OnDiskMessage(KernelMsg& msg);
    // The tracker login is done (message 215).
    void OnTrackerLogin();

    // 1 filled, 0 when not initialised (the record is then left as it was).
    int GetTaskInfo(DownloadProgress* record);
    // 1 written, 0 when there is no buffer or no capacity.
    int GetFinishMessage(wchar_t* buffer, uint32_t capacity);

    // One handler per kernel message (P2SPTaskEvents.cpp). All return 0 while the task is not
    // initialised; OnNotifyHttpData and OnPiece return 1 when the task keeps the data block
    // (it then belongs to the disk thread).
    int OnDnsResult(const char* host, const uint32_t* addresses, uint32_t count, uint32_t viaProxy);
    int OnHttpConnected(CID cid);
    int OnHttpHeader(CID cid, const HttpHeadFacts& head);
    int OnNotifyHttpData(CID cid, uint64_t offset, void* bytes, uint32_t length);
    int OnHttpClosed(CID cid, const HttpCloseFacts& close);
    int OnNotifyHttpRelease(CID cid);
    int OnProxyCredential(bool cancelled);
    // Reason 20603 of an HTTP connection: a scheme switch, or the credentials prompt.
    void OnProxyRefused(CID cid);
    void PromptForProxy(const ProxyUrlRecord& proxy);
    void ReleaseClosedHttp(const std::vector<CID>& before);
    int OnPeerList(const KernelMsg& msg);
    int OnIncomingPeer(const IncomingPeer& peer);
    int OnHandshake(CID cid);
    int OnBitfield(CID cid, const uint8_t* bytes, uint32_t length);
    int OnCancel(CID cid, uint32_t index, uint32_t begin, uint32_t length);
    int OnInterested(CID cid);
    int OnUnchoke(CID cid);
    int OnPiece(CID cid, uint32_t index, uint32_t begin, void* bytes, uint32_t length);
    int OnRequest(CID cid, uint32_t index, uint32_t begin, uint32_t length);
    // Message 209 with several requests: records of index, begin, length (u32 each, host order).
    int OnRequests(CID cid, const uint8_t* records, uint32_t size);
    int OnMetaResponse(CID cid, const uint8_t* bytes, uint32_t length);
    int OnMetaRequest(CID cid);
    int OnHave(CID cid, uint32_t index);
    int OnPeerDisconnect(CID cid, uint32_t reason);
    int OnSeedDisconnect(CID cid);
    int OnFileOpened(uint32_t opened, uint32_t error);
    int OnDiskFailure(uint32_t block, uint32_t error);
    int OnPieceChecked(uint32_t index, uint32_t good, uint32_t error);
    int OnReadDone(CID cid, uint64_t offset, uint32_t done, const uint8_t* bytes, uint32_t length);
    int OnRenamed(uint32_t done, uint32_t error);
    int OnWholeFileChecked(uint32_t matches, uint32_t error);

    // The failure list of closed HTTP connections (ten entries, the oldest overwritten).
    void RecordFailure(uint32_t ip, uint32_t reason);
    int32_t DnCount() const { return dnCount_; }
    int32_t HttpNum() const { return httpNum_; }
    int32_t DnFailCount() const { return dnFailCount_; }
    int32_t Dns() const { return dns_; }

    // ---- Accessors ----

    uint32_t Id() const { return id_; }
    const std::wstring& Address() const { return params_.address; }
    const std::wstring& Path() const { return path_; }
    const std::wstring& TempPath() const { return tempPath_; }
    int32_t LastError() const { return lastError_; }
    int32_t LineNo() const { return lineNo_; }
    int32_t FStatus() const { return fStatus_; }
    int32_t RunState() const { return runState_; }
    uint32_t VXMode() const { return vxMode_; }
    bool IsInitialised() const { return initialised_ != 0; }
    bool UsesPeers() const { return (vxMode_ & VXMODE_P2P) != 0; }
    bool UsesHttp() const { return (vxMode_ & VXMODE_HTTP) != 0; }
    bool HttpGaveUp() const { return httpMgrFail_ != 0; }
    bool FinishStarted() const { return finishStarted_ != 0; }
    int32_t TorrentOrigin() const { return isTorrent_; }
    // The 40-hex-digit info hash text of the address; empty without one.
    const std::wstring& InfoHashText() const { return params_.infoHash; }
    const TaskUrlParams& Params() const { return params_; }
    PieceMgr* Pieces() { return pieceMgr_.get(); }
    P2PMgr* Peers() { return p2pMgr_; }
    CFileMgr* Files() { return fileMgr_.get(); }

private:
    struct MetaProxy
    {
        int32_t type = 0;
        int32_t auth = 0;
        std::wstring host;
        uint16_t port = 0;
        std::wstring user;
        std::wstring password;
    };
    struct FailureEntry
    {
        uint32_t ip = 0;
        uint32_t reason = 0;
    };

    uint32_t Now() const;
    void ClearMembers();
    bool CheckAddressValues();
    void ReleaseComponents();
    int PostDisk(uint32_t type, uint64_t value, const void* data, uint32_t size, bool copy);
    void SendPieceHashes(int32_t place);
    void TrackEvent(const wchar_t* name, const std::wstring& text);
    void DropHttp(CID cid, int reason, uint32_t error);
    bool IsMetaCid(CID cid) const { return metaCid_ != kNoCid && cid == metaCid_; }
    // Whether the torrent fetch's events still matter: while downloading and once complete.
    bool MetaFetchWanted() const { return fStatus_ == FSTATUS_RUNNING || fStatus_ == FSTATUS_COMPLETE; }
    // Peers waiting for the torrent, at most.
    static constexpr size_t kMaxMetaWaiting = 64;
    void DelShare();
    // Ends the task's track record, hands it to the uploader and drops it.
    void EndTrackRecord();
    bool HttpStepAllowed();
    uint32_t PeerRate10() const;
    uint32_t HttpRate10();

    int32_t initialised_ = 0;
    uint32_t id_ = 0;
    HttpMgr* httpMgr_ = nullptr;  // the HTTP source manager, once it exists
    std::unique_ptr<CFileMgr> fileMgr_;
    P2PMgr* p2pMgr_ = nullptr;    // the peer manager, once it exists
    std::unique_ptr<PieceMgr> pieceMgr_;
    HttpClient* metaConn_ = nullptr;  // only while the torrent is fetched over HTTP
    std::vector<uint8_t> torrentBytes_;
    PieceReadCache readCache_;
    int32_t fStatus_ = FSTATUS_RUNNING;
    int32_t lastError_ = 0;
    int32_t lineNo_ = 0;
    uint32_t vxMode_ = VXMODE_P2P | VXMODE_HTTP;
    uint32_t lastTick_ = 0;
    uint32_t createTime_ = 0;
    int32_t runState_ = TASK_NEW;
    int32_t seedAnnounced_ = 0;
    int32_t secondsComplete_ = 0;
    CID metaCid_ = kNoCid;
    int32_t isTorrent_ = TORRENT_NONE;
    int32_t diskOpen_ = 0;
    bool sizeFromResume_ = false;  // the size came only from the resume file
    int32_t hashesSent_ = 0;
    bool peersWaitDisk_ = false;  // peers got no request while the disk thread was behind
    int32_t finishStarted_ = 0;
    int32_t dnCount_ = 0;
    int32_t httpNum_ = 0;
    int32_t dnFailCount_ = 0;
    HWND owner_ = nullptr;
    int32_t waitingForProxy_ = 0;
    int32_t metaPending_ = 0;
    std::wstring path_;
    std::wstring tempPath_;
    int32_t dns_ = 2;
    int32_t err61_ = 0, err60_ = 0, err54_ = 0, err53_ = 0;
    int32_t code416_ = 0, code502_ = 0, code503_ = 0, elsNum_ = 0;
    int32_t httpMgrFail_ = 0;
    TaskUrlParams params_;
    MetaProxy metaProxy_;
    FailureEntry failures_[10];
    int32_t failureIndex_ = 0;
    uint32_t startTime_ = 0;
    // The torrent while it arrives over HTTP.
    std::vector<uint8_t> metaTorrent_;
    uint64_t metaFilled_ = 0;
    // Pieces the disk passed while it had no hashes to check them with.
    uint32_t unhashedPieces_ = 0;
    // The check of a complete file against a late torrent: 0 not begun, 1 running, 2 done.
    int32_t seedCheck_ = 0;
    uint32_t seedCheckNext_ = 0;
    uint32_t seedCheckOut_ = 0;
    // The torrent came while the finished download was being checked or renamed.
    int32_t torrentLate_ = 0;
    // Peers that asked for the torrent before the task had it (answered once it is here).
    std::vector<CID> metaWaiting_;
};
