// The HTTP connections of one download task: how many may exist, which address each goes to
// (through the task's host table), the byte range each carries once the task hands one in,
// their rates, the closing of idle and slow ones, and the error policy when one ends (errors
// counted against addresses, addresses and URLs masked or blocked, the rate of new connections
// slowed, the proxy authentication scheme switched). It never touches the piece map. Used
// only on TaskScheduler; it holds the CIDs of its connections, which live on the network
// thread: commands go there through HttpConnectionTable, events come back as task-manager
// messages.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"
#include "p2sp/kernel/EngineServices.h"
#include "p2sp/kernel/SpeedMeter.h"
#include "p2sp/sources/HttpEvents.h"
#include "p2sp/sources/P2SPHOST.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <string>

// Codes of the HTTP source manager.
enum HttpMgrError : uint32_t
{
    HTTPMGR_ERR_URL_LIST = 31101,
    HTTPMGR_ERR_NOT_INIT = 31102,
    HTTPMGR_ERR_MEMORY = 31103,
    HTTPMGR_ERR_NO_ADDRESS = 31104,
    HTTPMGR_ERR_CONNECT_FAILED = 31107,
    HTTPMGR_ERR_DNS = 32101,
    HTTPMGR_ERR_OPEN = 32102,
    HTTPMGR_ERR_SET_PROXY = 32103,
    HTTPMGR_ERR_CONNECT = 32104,
    HTTPMGR_ERR_NO_RECORD = 32105,
    HTTPMGR_ERR_DNS_PENDING = 32106,
    HTTPMGR_ERR_PROXY = 32107,
    HTTPMGR_ERR_CONNECT_TIMEOUT = 32108,
};

// The proxy found for one URL of the list.
struct ProxyUrlRecord
{
    uint32_t found = 0;      // 1 when a proxy is to be used
    std::wstring host;       // at most 1023 characters
    uint16_t port = 0;
    std::wstring user;       // at most 127
    std::wstring password;   // at most 127
    uint32_t proxyType = 0;  // 1 HTTP, 2 SOCKS
    uint32_t authType = 0;   // 1 Basic, 2 NTLM, 3 Negotiate, 4 none of these
};

// One connection: pending while it connects and waits for a range, then active.
struct HttpCidRecord
{
    CID cid = 0;
    uint32_t state = 0;        // pending: 0 connecting, 1 connected
    uint32_t ip = 0;           // network order; 0 in proxy mode
    uint16_t port = 0;
    uint32_t created = 0;      // tick
    int32_t connectMs = -1;
    int32_t headMs = -1;
    uint32_t proxyType = 0;
    uint32_t authType = 0;
    std::wstring url;
    HttpHeadFacts head;    // of the last head message
    HttpCloseFacts close;  // of the close message, once it came
    // Active part.
    SpeedMeter meter;
    uint32_t requestStart = 0;  // tick
    uint32_t lastData = 0;      // tick
    uint64_t rangeBegin = 0;
    uint64_t rangeEnd = 0;
    uint64_t received = 0;      // payload bytes accepted on this connection

    HttpCidRecord();
    ~HttpCidRecord();
};

struct HttpMgrStat
{
    uint64_t fileSize = 0;
    uint32_t connections = 0;  // pending + active
    uint32_t active = 0;
    uint32_t upRate = 0;       // 10 s
    uint32_t downRate = 0;     // 10 s
    uint32_t avgUpRate = 0;    // since Start
    uint32_t avgDownRate = 0;
    int32_t firstDnsMs = -1;
    int32_t firstConnectMs = -1;
    int32_t firstHeadMs = -1;
    int32_t firstDataMs = -1;
    uint32_t proxyMode = 0;
};

class HttpMgr
{
public:
    // Where the engine's other parts plug in (the HTTP part of EngineRoot()).
    using Hooks = HttpServices;
    // The engine-wide hooks (the engine's start and the tests set them).
    static Hooks& Env();

    HttpMgr();
    virtual ~HttpMgr();
    HttpMgr(const HttpMgr&) = delete;
    HttpMgr& operator=(const HttpMgr&) = delete;

    int Init(uint32_t taskId);
    int Uninit();
    int Start(const std::wstring& urlList, int limit, int ordered, uint64_t fileSize);
    int Pause();
    int Stop();
    int OnDnsResult(const std::wstring& host, const uint32_t* addresses, uint32_t count);
    int GetConnectQuota(int* n);
    int CreateConnect(CID* cid);
    int OnHttpConnect(CID cid);
    int GetConnectInfo(CID cid, std::wstring* url, uint32_t* ip);
    int GetDownloadQuota(int* n);
    HttpCidRecord* GetReadyConnect();
    // stop: where the connection's body stops (absolute, exclusive; ~0 none), as SetRangeEnd.
    int AsyncStartDownload(HttpCidRecord* record, uint64_t begin, uint64_t end, uint64_t stop = ~0ull);
    // The running connection's body stops at end (absolute, exclusive): it reads nothing past
    // it until it is closed or its end is moved on.
    int SetRangeEnd(CID cid, uint64_t end);
    int OnHttpHead(CID cid, const HttpHeadFacts& head);
    // Keeps what the close message tells of the connection before the task applies its policy.
    void OnHttpClose(CID cid, const HttpCloseFacts& close);
    int OnNotifyHttpData(CID cid, uint64_t offset, uint32_t length, const void* data);
    int OnHttpFail(CID cid, uint32_t reason, uint32_t* socketError, uint32_t* httpStatus, uint32_t* ip);
    int ReleaseHttp(CID cid);
    uint32_t GetSocketError(CID cid);
    int GetProxyAuthInfo(CID cid, uint32_t* found, uint32_t* proxyType, uint32_t* authType, std::wstring* host,
                         uint16_t* port, std::wstring* user, std::wstring* password);
    void SetFileLen(uint64_t size);
    void OnTimer();
    HttpCidRecord* FindKickHttp();
    int StopHttp(HttpCidRecord* record);
    HttpCidRecord* FindHttp(CID cid);
    HttpCidRecord* FindConnect(CID cid);
    int GetCidInfo(CID cid, int32_t* connectMs, int32_t* headMs, uint32_t* proxyType, uint32_t* authType);
    void GetStat(HttpMgrStat* stat);
    void DetectProxyForUrls(const std::wstring& urlList);

    // The task's backup-zone switch raises the connection limit by one.
    void RaiseConnectionLimit() { ++limit_; }
    bool HasBackupHosts() const { return backup_; }
    // A server answered 200 with a length of 0 while the size was unknown: the file is empty.
    bool IsEmptyFile() const { return emptyFile_; }
    // A size that only an earlier run's resume file gave (the address gave none): the first
    // server that reports another size is not blocked for it; its size is kept for the task to
    // start afresh with (TakeChangedSize), once.
    void SetSizeProvisional(bool on) { provisional_ = on; }
    bool TakeChangedSize(uint64_t* size);
    // Closes every connection and goes on with a new file size.
    void RestartWithSize(uint64_t size);
    bool IsInitialised() const { return initialised_; }
    int ConnectionLimit() const { return limit_; }
    uint32_t RunState() const { return runState_; }
    bool IsProxyMode() const { return proxyMode_; }
    bool IsReady() const { return ready_; }
    uint32_t LastError() const { return lastError_; }
    int32_t LastPlace() const { return lastPlace_; }
    uint64_t FileSize() const { return fileSize_; }
    size_t PendingCount() const { return pending_.size(); }
    // Every CID the manager holds, pending and active.
    std::vector<CID> Cids() const;
    size_t ActiveCount() const { return active_.size(); }
    P2SPHOST& Hosts() { return hosts_; }
    // The per-connection record of the closing statistics ("CIDCLOSE" text without its reason
    // part), for the task.
    std::wstring CloseText(const HttpCidRecord& record, const wchar_t* reason, uint32_t error, uint32_t param);

private:
    uint32_t Now() const;
    int32_t SinceStart() const;
    int Fail(uint32_t code, int32_t place);
    void ApplySizeRule();
    void CountCode(uint32_t ip, uint32_t code, uint32_t threshold);
    void ProcHttpCode(HttpCidRecord& record, uint32_t* httpStatus);
    void DetectProxy(const std::wstring& url);
    HttpCidRecord* FindAny(CID cid);
    void NoteAttemptEnd(const HttpCidRecord& r);
    void DeleteHttp(CID cid);
    void DeleteConnect(CID cid, bool close);
    void DeleteAllHttp();
    void DeleteAllConnect();
    void Event(const wchar_t* name, const std::wstring& text);
    static void DestroyConnection(CID cid);

    bool initialised_ = false;
    uint32_t taskId_ = 0;
    int limit_ = 5;
    int ordered_ = 0;
    P2SPHOST hosts_;
    uint64_t fileSize_ = 0;
    SpeedMeter meter_;
    uint32_t runState_ = 0;
    bool proxyMode_ = false;
    bool ready_ = false;
    uint32_t lastError_ = 0;
    int32_t lastPlace_ = 0;
    int32_t firstDns_ = -1, firstConnect_ = -1, firstHead_ = -1, firstData_ = -1;
    uint32_t startTick_ = 0;
    bool rateStampSet_ = false;
    uint32_t rateStamp_ = 0;
    bool backup_ = false;
    bool emptyFile_ = false;
    bool provisional_ = false;
    uint64_t changedSize_ = 0;
    uint32_t proxyFailures_ = 0;
    std::map<std::wstring, ProxyUrlRecord> proxies_;
    // Per URL, the sets of offered schemes (bit 0 Basic, 1 NTLM, 2 Negotiate) that already made
    // the scheme switch: a proxy whose offers change with the scheme cannot keep the task
    // switching, the same set a second time asks for credentials instead.
    std::map<std::wstring, uint8_t> switchedOffers_;
    std::map<CID, std::unique_ptr<HttpCidRecord>> pending_;
    std::map<CID, std::unique_ptr<HttpCidRecord>> active_;
};
