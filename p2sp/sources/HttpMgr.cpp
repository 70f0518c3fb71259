/*
 * Runs the HTTP side of one task: how many connections to open, to which address or URL, and what
 * to do with each answer. After Init and Start, CreateConnect puts a record into pending_,
 * OnHttpConnect marks it ready, and AsyncStartDownload moves it to active_, where heads and data
 * are checked and counted. The connections live elsewhere and are reached by CID through
 * HttpConnectionTable; this class owns the records and the CIDs. When a connection ends,
 * OnHttpClose must store its facts before OnHttpFail or GetProxyAuthInfo reads them. What is
 * learnt about an address goes to hosts_, which supplies the next pick.
 */
#include "p2sp/sources/HttpMgr.h"

#include "p2sp/kernel/TaskAddress.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/DnsResolver.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpConnectionTable.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

// The lookup thread hands its answer to TaskScheduler as message 100.
void OnLookupDone(void* user, const char* host, const uint32_t* addresses, int count, bool viaProxy)
{
    // The task id travels through the resolver inside the user pointer, so no memory has to be
    // kept for the lookup.
    uint32_t taskId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    size_t hostBytes = host ? strlen(host) + 1 : 0;
    // The host goes with its terminator, and the addresses take 4 bytes each, so three make 12. A
    // count of 0 or less still sends the message, with an empty address block, so the task hears
    // of a lookup that found nothing.
    g_TaskMgr.SendMsgEx(taskId, KMSG_HOST_RESOLVED, viaProxy ? 1 : 0, host, hostBytes, addresses,
                        count > 0 ? static_cast<uint64_t>(count) * 4 : 0);
}

void DefaultLookup(uint32_t taskId, const std::wstring& host)
{
    std::string narrow = WideToAnsi(host);
    if (narrow.size() > 1023)
        narrow.resize(1023);
    DnsResolver::Resolve(narrow.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(taskId)), &OnLookupDone);
}

// An option of 0 counts as not set: OPT_MAXCONNMSG at 0 gives the 20 its callers pass.
uint32_t Option(TuningOption option, uint32_t fallback)
{
    uint32_t v = GetOption(option);
    return v ? v : fallback;
}

const wchar_t* IpText(uint32_t ip)
{
    return InetNtoaW(ip);
}

} // namespace

HttpCidRecord::HttpCidRecord() = default;
HttpCidRecord::~HttpCidRecord() = default;

// The hooks belong to the engine root and not to one manager. An empty one means the built-in way:
// DefaultLookup, GetTickCount, HttpConnection::Event, no proxy found, nobody told of a new
// authentication type.
HttpMgr::Hooks& HttpMgr::Env() { return EngineRoot().http; }

HttpMgr::HttpMgr()
{
    hosts_.SetIntervals(static_cast<int>(GetOption(OPT_IPEVENINT)), static_cast<int>(GetOption(OPT_IPCNTPSEC)));
    // The callbacks hold this object's address, so it must not move while hosts_ may call them.
    // They read taskId_ when they run, which is why they can be set before Init gives the id.
    hosts_.SetLookup([this](const std::wstring& host) {
        if (Env().lookup)
            Env().lookup(taskId_, host);
        else
            DefaultLookup(taskId_, host);
    });
    hosts_.SetEventSink([this](const wchar_t* name, const std::wstring& text) { Event(name, text); });
    // Looked at once, here, whereas Now asks for the clock hook on every call.
    if (Env().clock)
        hosts_.SetClock(Env().clock);
}

HttpMgr::~HttpMgr()
{
    if (initialised_)
        Uninit();
}

uint32_t HttpMgr::Now() const { return Env().clock ? Env().clock() : GetTickCount(); }

// The unsigned difference survives the wrap of the tick count: a start at 0xFFFFFFF0 and a now of
// 0x10 give 32 ms.
int32_t HttpMgr::SinceStart() const { return static_cast<int32_t>(Now() - startTick_); }

// Stores the error and hands the code back, so a caller can fail in one return. The place tells
// exits with the same code apart: HTTPMGR_ERR_NO_ADDRESS comes with 410 without a proxy and 385
// with one.
int HttpMgr::Fail(uint32_t code, int32_t place)
{
    lastError_ = code;
    lastPlace_ = place;
    return static_cast<int>(code);
}

void HttpMgr::Event(const wchar_t* name, const std::wstring& text)
{
    if (Env().event)
        Env().event(taskId_, name, text);
    else
        HttpConnection::Event(taskId_, name, text);
}

int HttpMgr::Init(uint32_t taskId)
{
    taskId_ = taskId;
    initialised_ = true;
    return 0;
}

int HttpMgr::Uninit()
{
    if (!initialised_)
        return Fail(HTTPMGR_ERR_NOT_INIT, 60);
    // The records go while the manager still counts as initialised. Afterwards Start, Pause and
    // Stop refuse until Init is called again.
    DeleteAllConnect();
    DeleteAllHttp();
    proxies_.clear();
    initialised_ = false;
    return 0;
}

// Fits limit_ to the options and the file size. A limit of 10 with OPT_MAXHTTPCONN at 8 becomes 8,
// then 6 for a file below OPT_FIVESIZE, or 1 below OPT_SINGLESIZE. With the size unknown only the
// first cap applies, so this has to run again once the size is there.
void HttpMgr::ApplySizeRule()
{
    int maxConn = static_cast<int>(GetOption(OPT_MAXHTTPCONN));
    if (maxConn > 0 && limit_ > maxConn)
        limit_ = maxConn;
    if (fileSize_ == 0)
        return;
    if (fileSize_ < GetOption(OPT_SINGLESIZE))
        limit_ = 1;
    else if (fileSize_ < GetOption(OPT_FIVESIZE) && limit_ > 6)
        limit_ = 6;
}

int HttpMgr::Start(const std::wstring& urlList, int limit, int ordered, uint64_t fileSize)
{
    if (!initialised_)
        return Fail(HTTPMGR_ERR_NOT_INIT, 74);
    startTick_ = Now();
    limit_ = limit;
    ordered_ = ordered;
    fileSize_ = fileSize;
    ApplySizeRule();
    // Comes before the URL list is added and before the branch below, because it sets proxyMode_.
    // It also drops the connections of an earlier run.
    DetectProxyForUrls(urlList);
    // 4 is the running state, the only one in which the two quota methods grant anything. Pause
    // leaves 2 and Stop 3.
    runState_ = 4;
    HostZoneConfig zones;
    zones.coolZone = g_Tuning.coolZone;
    zones.hotZone = g_Tuning.hotZone;
    zones.backupZone = g_Tuning.backupZone;
    zones.coolTime = g_Tuning.coolTime;
    zones.coolQuota = g_Tuning.coolQuota;
    hosts_.SetZones(zones);
    if (!hosts_.AddUrlList(urlList, limit_, ordered, taskId_)) {
        g_EngineLog.Error(L"[%d.] HttpMgr Start AddUrlList fail: %s", static_cast<int>(taskId_), urlList.c_str());
        return Fail(HTTPMGR_ERR_URL_LIST, 92);
    }
    backup_ = hosts_.HasBackup();
    hosts_.SetRetry(3, 3);
    // With a proxy the task waits for no DNS answer, so it is ready at once and opens its first
    // connections here. Without one, ready_ waits for the first OnDnsResult that hosts_ accepts.
    if (proxyMode_) {
        ready_ = true;
        int n = 0;
        if (GetConnectQuota(&n)) {
            for (int i = 0; i < n; ++i) {
                CID cid = 0;
                // The first failure ends Start with its code; connections made in earlier rounds
                // stay in pending_.
                int code = CreateConnect(&cid);
                if (code != 0) {
                    Event(L"CIDCONNERR", FormatWString(L"ERR(%u)-Cid(%u)", static_cast<unsigned>(code), cid));
                    lastPlace_ = 111;
                    return code;
                }
                Event(L"CIDCONN", FormatWString(L"ID(%u)-TYPE(http)-IP(0)-PORT(0)", cid));
            }
        }
    }
    return 0;
}

// Drops the connections but keeps the manager initialised, with its hosts and proxy records, so
// that Start can follow. Stop differs only in the state it leaves.
int HttpMgr::Pause()
{
    if (!initialised_)
        return Fail(HTTPMGR_ERR_NOT_INIT, 128);
    DeleteAllConnect();
    DeleteAllHttp();
    runState_ = 2;
    return 0;
}

int HttpMgr::Stop()
{
    if (!initialised_)
        return Fail(HTTPMGR_ERR_NOT_INIT, 142);
    DeleteAllConnect();
    DeleteAllHttp();
    runState_ = 3;
    return 0;
}

int HttpMgr::OnDnsResult(const std::wstring& host, const uint32_t* addresses, uint32_t count)
{
    // CreateConnect picks URLs and not addresses in proxy mode, so an answer has no use there.
    if (proxyMode_)
        return 0;
    if (!hosts_.AddIplist(host, addresses, count))
        return Fail(HTTPMGR_ERR_DNS, 161);
    if (firstDns_ < 0)
        firstDns_ = SinceStart();
    ready_ = true;
    return 0;
}

// Tells how many connections may be opened now; returns 1 with the number in n, or 0 for none.
// With limit 5, 2 pending and 1 active it grants 2. Asking is not free of effect: while a rate
// stamp is set, a granted quota renews it, so a caller that asks and opens nothing has used up the
// interval.
int HttpMgr::GetConnectQuota(int* n)
{
    if (n)
        *n = 0;
    if (runState_ != 4 || !ready_)
        return 0;
    int p = static_cast<int>(pending_.size()), a = static_cast<int>(active_.size()), l = limit_;
    int maxMsg = static_cast<int>(Option(OPT_MAXCONNMSG, 20));
    int quota;
    bool atLimit = p + a >= l;
    if (!atLimit) {
        quota = std::min(maxMsg, l - a - p);
    } else {
        // One spare pending connection beyond the limit, so that a slow one can be replaced.
        if (l == 1 || p > 1)
            return 0;
        // With limit 5 and 5 active this gives 1; with 4 active and 1 pending the spare is already
        // there and it gives 0.
        quota = 1 - p;
    }
    if (quota <= 0)
        return 0;
    if (rateStampSet_) {
        uint32_t now = Now();
        // After a server or proxy asked for a slower pace, nothing more is granted until
        // OPT_TASKBLKINT seconds have passed since the stamp. The unsigned difference holds across
        // a tick wrap.
        if (now - rateStamp_ < GetOption(OPT_TASKBLKINT) * 1000u)
            return 0;
        rateStamp_ = now;
        if (atLimit)
            quota = 1;
    }
    if (n)
        *n = quota;
    return 1;
}

// Only posts the close: the network thread may still be driving the connection when this returns,
// so its messages can arrive for a CID that has no record any more.
void HttpMgr::DestroyConnection(CID cid)
{
    if (cid != 0)
        HttpConnectionTable::Close(cid);
}

// Picks a target, takes a CID, fills the request, then posts Open and Connect. The record enters
// pending_ only when both were posted, so a failure leaves nothing there. Exits after the CID is
// allocated must release it, and a failed Connect must also close what Open has already posted.
int HttpMgr::CreateConnect(CID* cid)
{
    std::unique_ptr<HttpCidRecord> record(new (std::nothrow) HttpCidRecord());
    if (!record) {
        g_EngineLog.Error(L"TaskID = %u  ErrorCode =  %d , 内存不足", taskId_, static_cast<int>(GetLastError()));
        return Fail(HTTPMGR_ERR_MEMORY, 360);
    }
    HostPick pick;
    if (!proxyMode_) {
        if (!hosts_.PickIp(&pick)) {
            uint32_t hostError = hosts_.LastError();
            // An unfinished lookup gets a code of its own, so that the caller can tell "not yet"
            // from "no address left".
            if (hostError == HOST_ERR_IP_PENDING) {
                g_EngineLog.Info(L"[%d.] proxy=%d,Errcode = %u，域名解析还未完成，等候", static_cast<int>(taskId_), 0,
                                 hostError);
                return Fail(HTTPMGR_ERR_DNS_PENDING, 410);
            }
            g_EngineLog.Info(L"[%d.] proxy=%d,Errcode = %u ，没有可用的IP,无法下载", static_cast<int>(taskId_), 0,
                             hostError);
            return Fail(HTTPMGR_ERR_NO_ADDRESS, 410);
        }
    } else {
        if (!hosts_.PickHostUrl(&pick.url)) {
            g_EngineLog.Info(L"[%d.] Errcode = %u，没有可用的IP,无法下载", static_cast<int>(taskId_), hosts_.LastError());
            return Fail(HTTPMGR_ERR_NO_ADDRESS, 385);
        }
        pick.ip = 0;
        pick.port = 0;
    }
    CID id = g_ConnIds.Allocate(CID_KIND_HTTP);
    HttpOpenRequest open;
    open.url = pick.url;
    open.expectedSize = fileSize_;
    open.taskId = taskId_;
    open.cid = id;
    if (proxyMode_) {
        auto it = proxies_.find(pick.url);
        // Without a usable proxy record the request keeps proxy type 0, even though the task as a
        // whole is in proxy mode.
        if (it != proxies_.end() && it->second.found == 1 && it->second.proxyType != 0) {
            const ProxyUrlRecord& p = it->second;
            if (!HttpConnection::CanUseProxy()) {
                g_EngineLog.Error(L"[%d.%3d] 代理设置失败", static_cast<int>(taskId_), static_cast<int>(id));
                g_ConnIds.Release(id);
                return Fail(HTTPMGR_ERR_SET_PROXY, 432);
            }
            open.proxyType = p.proxyType;
            open.authType = p.authType;
            open.proxyHost = p.host;
            open.proxyPort = p.port;
            open.proxyUser = p.user;
            open.proxyPassword = p.password;
            // The record keeps what this connection really used. GetProxyAuthInfo compares the
            // proxy's offers with that, as the URL's shared proxy record may have changed since.
            record->proxyType = p.proxyType;
            record->authType = p.authType;
        }
    }
    // The URL is checked here, where the answer is needed; the connection checks it again.
    std::vector<char> narrow(pick.url.size() * 2 + 32);
    HttpUrlParts parts;
    if (!WideToAnsi(pick.url.c_str(), narrow.data(), narrow.size()) || !HttpConnection::CrackUrl(narrow.data(), &parts)) {
        g_ConnIds.Release(id);
        return Fail(HTTPMGR_ERR_OPEN, 449);
    }
    // Filled from the URL so that a close event can name the host before there is an answer.
    // hasLength stays false, which makes OnNotifyHttpData refuse data until a real head replaces
    // this one.
    record->head.url = parts.url;
    record->head.host = parts.host;
    uint32_t errors = pick.err > 0 ? static_cast<uint32_t>(pick.err) : 0;
    open.setTimeouts = true;
    // An address that has failed gets more time: 3500 ms with no errors, 7000 with one, 14000 with
    // three, and 24500 from six on. The send and receive times stay 0, which means none.
    open.connectMs = errors == 0 ? 3500 : 3500 * std::min<uint32_t>(errors + 1, 7);
    if (!HttpConnectionTable::Open(open)) {
        g_ConnIds.Release(id);
        return Fail(HTTPMGR_ERR_OPEN, 449);
    }
    if (!HttpConnectionTable::Connect(id, pick.ip)) {
        g_EngineLog.Error(L"[%d.%3d] Ip = %s ，连接失败", static_cast<int>(taskId_), static_cast<int>(id),
                          IpText(pick.ip));
        DestroyConnection(id);
        g_ConnIds.Release(id);
        return Fail(HTTPMGR_ERR_CONNECT, 470);
    }
    record->cid = id;
    record->state = 0;
    record->created = Now();
    // -1 stands for not connected yet.
    record->connectMs = -1;
    record->ip = pick.ip;
    record->port = pick.port;
    record->url = pick.url;
    pending_[id] = std::move(record);
    g_EngineLog.Info(L"[%d.%3d] ConnectNum = %d", static_cast<int>(taskId_), static_cast<int>(id),
                     static_cast<int>(pending_.size()));
    if (cid)
        *cid = id;
    return 0;
}

int HttpMgr::OnHttpConnect(CID cid)
{
    // An unknown CID is an ordinary case here: the message may have been on its way when the
    // connection was closed.
    auto it = pending_.find(cid);
    if (it == pending_.end()) {
        g_EngineLog.Info(L"[%d.%3d] 不能找到对应的连接任务", static_cast<int>(taskId_), static_cast<int>(cid));
        return 0;
    }
    if (firstConnect_ < 0)
        firstConnect_ = SinceStart();
    HttpCidRecord& r = *it->second;
    // Makes the record visible to GetReadyConnect. It stays in pending_ and counts as pending
    // until a range is started on it.
    r.state = 1;
    r.connectMs = static_cast<int32_t>(Now() - r.created);
    Event(L"CIDCONNECTED", FormatWString(L"ID(%u)-TYPE(http)-IP(%ls)-ConnMs(%u)", cid, IpText(r.ip),
                                         static_cast<unsigned>(r.connectMs)));
    return 1;
}

int HttpMgr::GetConnectInfo(CID cid, std::wstring* url, uint32_t* ip)
{
    auto it = pending_.find(cid);
    if (it == pending_.end())
        return 0;
    if (url)
        *url = it->second->url;
    if (ip)
        *ip = it->second->ip;
    return 1;
}

// Tells how many downloads may start now. Unlike GetConnectQuota it leaves pending connections out
// and touches no rate stamp: limit 5 with 3 active gives 2, whatever is still connecting.
int HttpMgr::GetDownloadQuota(int* n)
{
    if (n)
        *n = 0;
    if (runState_ != 4 || !ready_)
        return 0;
    int a = static_cast<int>(active_.size());
    if (a >= limit_)
        return 0;
    int quota;
    if (fileSize_)
        quota = std::min(static_cast<int>(Option(OPT_MAXCONNMSG, 20)), limit_ - a);
    else
        quota = a == 0 ? 1 : 0;  // until the size is known only one connection downloads
    if (quota <= 0)
        return 0;
    if (n)
        *n = quota;
    return 1;
}

// Gives the ready record but leaves it in pending_, which still owns it. Asking again before
// AsyncStartDownload can give the same one.
HttpCidRecord* HttpMgr::GetReadyConnect()
{
    for (auto& entry : pending_)
        if (entry.second->state == 1)
            return entry.second.get();
    return nullptr;
}

// Starts a range on a connected record and moves it from pending_ to active_. The record must
// still be alive, since its CID is read before it is checked; one that is already downloading is
// refused.
int HttpMgr::AsyncStartDownload(HttpCidRecord* record, uint64_t begin, uint64_t end, uint64_t stop)
{
    if (!record) {
        g_EngineLog.Error(L"TaskID = %u 启动下载任务的参数不能为空", taskId_);
        return Fail(HTTPMGR_ERR_NO_RECORD, 491);
    }
    auto it = pending_.find(record->cid);
    if (it == pending_.end() || it->second.get() != record) {
        g_EngineLog.Error(L"TaskID = %u 启动下载任务的参数不能为空", taskId_);
        return Fail(HTTPMGR_ERR_NO_RECORD, 491);
    }
    // The move hands over the pointer only, so a record pointer the caller holds stays valid while
    // active_ owns the record.
    std::unique_ptr<HttpCidRecord> owned = std::move(it->second);
    pending_.erase(it);
    HttpConnectionTable::SendRange(owned->cid, begin, end, false, stop, fileSize_, true);
    uint32_t now = Now();
    owned->meter.Reset();
    owned->requestStart = now;
    // The idle time in FindKickHttp counts from the request, so a connection is not taken for
    // silent before its first data could come.
    owned->lastData = now;
    owned->headMs = -1;
    owned->rangeBegin = begin;
    owned->rangeEnd = end;
    CID cid = owned->cid;
    active_[cid] = std::move(owned);
    g_EngineLog.Info(L"[%d.%3d] AsyncStartDownload from %I64d to %I64d HttpNum = %d ", static_cast<int>(taskId_),
                     static_cast<int>(cid), static_cast<long long>(begin), static_cast<long long>(end),
                     static_cast<int>(active_.size()));
    return 0;
}

// Takes only a downloading connection. The record's rangeEnd keeps the end first asked for, and
// CloseText reports that one.
int HttpMgr::SetRangeEnd(CID cid, uint64_t end)
{
    HttpCidRecord* r = FindHttp(cid);
    if (!r)
        return 0;
    return HttpConnectionTable::SetRangeEnd(cid, end);
}

// Judges a response head. 1 lets the connection go on; 0 means the CID has no record here, either
// because there was none or because it was dropped on this head. DeleteHttp and ReleaseHttp free
// the record, so r must not be used after them.
int HttpMgr::OnHttpHead(CID cid, const HttpHeadFacts& head)
{
    uint32_t status = head.status;
    g_EngineLog.Info(L"[%d.%3d] Recv Http Head Msg ,httpcode= %u", static_cast<int>(taskId_), static_cast<int>(cid),
                     status);
    auto it = active_.find(cid);
    HttpCidRecord* r = it == active_.end() ? nullptr : it->second.get();
    // Stored for each status, before it is judged: OnNotifyHttpData compares its length, and
    // CloseText falls back on it when no close was told.
    if (r)
        r->head = head;
    switch (status) {
    case 200:
    case 206: {
        if (!r) {
            g_EngineLog.Info(L"[%d.%3d] 未找到对应的CID", static_cast<int>(taskId_), static_cast<int>(cid));
            return 0;
        }
        r->headMs = static_cast<int32_t>(Now() - r->requestStart);
        uint64_t length = head.fileLength;
        // A length of 0 is believed only from a 200 while the size is unknown. In a 206, or
        // against a known size, it counts as a wrong length.
        bool emptyFile = status == 200 && fileSize_ == 0 && head.hasLength && length == 0;
        if (!head.hasLength || length > kVuxelMaxFileSize || (length == 0 && !emptyFile)) {
            // No usable length (none, negative, beyond any size a task can have): its data could
            // never be placed, so it is a wrong length like a contradicting one.
            g_EngineLog.Info(L"[%d.%3d] 收到HTTP服务器的返回的文件长度【%I64d】和实际长度【%I64d】不一致， Ip = %s Url",
                             static_cast<int>(taskId_), static_cast<int>(cid),
                             static_cast<long long>(head.hasLength ? length : ~0ull), static_cast<long long>(fileSize_),
                             IpText(r->ip));
            hosts_.BlockIp(r->ip);
            DeleteHttp(cid);
            return 0;
        }
        if (head.hasLength) {
            if (fileSize_ == 0 && length == 0 && status == 200) {
                emptyFile_ = true;
            } else if (fileSize_ == 0) {
                // The first usable length becomes the task's size, and later heads are measured
                // against it. After a 206 the limit follows at once, so 10 may become 6 or 1 here.
                fileSize_ = length;
                if (status == 206)
                    ApplySizeRule();
            } else if (length != fileSize_ && provisional_) {
                g_EngineLog.Warn(L"[%d.%3d] server size %I64d, resume file size %I64d: starting afresh",
                                 static_cast<int>(taskId_), static_cast<int>(cid), static_cast<long long>(length),
                                 static_cast<long long>(fileSize_));
                // The size so far was not confirmed by a server, so the address is not blocked.
                // The new size waits for TakeChangedSize, and with the flag cleared the next
                // contradiction does count against its address.
                provisional_ = false;
                changedSize_ = length;
                DeleteHttp(cid);
                return 0;
            } else if (length != fileSize_) {
                if (status == 200)
                    g_EngineLog.Info(L"[%d.%3d] 收到HTTP服务器的返回的文件长度【%I64d】和实际长度【%I64d】不一致， Ip = %s Url",
                                     static_cast<int>(taskId_), static_cast<int>(cid),
                                     static_cast<long long>(length), static_cast<long long>(fileSize_),
                                     IpText(r->ip));
                else
                    g_EngineLog.Info(
                        L"[%d.%3d] 收到HTTP服务器的返回的文件长度【%I64d】和实际文件长度【%I64d】不一致， Ip = %s url= %s",
                        static_cast<int>(taskId_), static_cast<int>(cid), static_cast<long long>(length),
                        static_cast<long long>(fileSize_), IpText(r->ip), r->url.c_str());
                hosts_.BlockIp(r->ip);
                DeleteHttp(cid);
                return 0;
            }
        }
        // A 200 carries the file from its first byte, so its body does not belong at a later
        // begin. The server cannot serve parts, hence the limit of 1; a 200 to a request from 0 is
        // kept.
        if (status == 200 && r->rangeBegin != 0) {
            g_EngineLog.Info(L"[%d.%3d] HTTP服务器不支持断点续传，返回200", static_cast<int>(taskId_),
                             static_cast<int>(cid));
            limit_ = 1;
            DeleteHttp(cid);
            return 0;
        }
        if (firstHead_ < 0)
            firstHead_ = SinceStart();
        provisional_ = false;  // a server confirmed the size
        return 1;
    }
    case 301:
    case 302:
    case 303:
    case 307:
        if (r) {
            // Resolved by the connection against the URL this head answered.
            std::wstring newUrl = AnsiToWide(head.location);
            // The record stays and the result is 1, so a later head for the same CID is still
            // matched. hosts_ learns the new URL for this address.
            hosts_.Redirect(r->ip, newUrl);
            Event(L"CIDREDIR", FormatWString(L"OLDIP(%ls)-OLDURL(%ls)-NEWURL(%ls)", IpText(r->ip), r->url.c_str(),
                                             newUrl.c_str()));
        }
        return 1;
    case 401:
    case 407:
        g_EngineLog.Info(L"[%d.%3d] proxy fail ", static_cast<int>(taskId_), static_cast<int>(cid));
        // Dropped without blocking the address, as the refusal is about credentials. The default
        // case below does block it.
        ReleaseHttp(cid);
        return 0;
    default:
        g_EngineLog.Info(L"[%d.%3d] ProcHttpUnKnowncode, HttpCode = %u", static_cast<int>(taskId_),
                         static_cast<int>(cid), status);
        if (r)
            hosts_.BlockIp(r->ip);
        ReleaseHttp(cid);
        return 0;
    }
}

int HttpMgr::OnNotifyHttpData(CID cid, uint64_t offset, uint32_t length, const void* data)
{
    auto it = active_.find(cid);
    if (it == active_.end()) {
        g_EngineLog.Info(L"[%d.%3d] OnNotifyHttpData cid not find", static_cast<int>(taskId_), static_cast<int>(cid));
        return 0;
    }
    HttpCidRecord& r = *it->second;
    // Data counts only under a head whose length is the task's size, so nothing is counted before
    // a head or after the size has changed. 0 tells the caller that the data was not accepted.
    if (!r.head.hasLength || r.head.fileLength != fileSize_)
        return 0;
    meter_.Add(length, 1);
    r.meter.Add(length, 1);
    r.lastData = Now();
    // Any count above 0 lets NoteAttemptEnd report the attempt as one that brought data.
    r.received += length;
    if (firstData_ < 0)
        firstData_ = SinceStart();
    hosts_.UpdateCidTraffic(r.ip, length);
    return 1;
}

void HttpMgr::CountCode(uint32_t ip, uint32_t code, uint32_t threshold)
{
    // The rule is set before the report, so that the threshold given holds for this very failure.
    hosts_.SetCodeRule(code, threshold, GetOption(OPT_IPBLKINT));
    hosts_.BlockIp(ip, code);
}

// Acts on the status in the stored close facts; without one it does nothing, and below 400 it only
// passes the status on. Without a proxy, a 404 blocks the address at once, a 500 is counted
// against 10, and a 503 sets the rate stamp that makes GetConnectQuota wait.
void HttpMgr::ProcHttpCode(HttpCidRecord& r, uint32_t* httpStatus)
{
    uint32_t status = r.close.status;
    if (status == 0)
        return;
    if (httpStatus)
        *httpStatus = status;
    int t = static_cast<int>(taskId_), c = static_cast<int>(r.cid);
    if (status < 400)
        return;
    Fail(HTTPMGR_ERR_NO_ADDRESS, 1375);
    if (proxyMode_) {
        // No address was picked in proxy mode, so these two take the URL out instead. The other
        // errors there only slow the task down.
        if (status == 416 || status == 502) {
            hosts_.BlockUrl(r.url);
            g_EngineLog.Info(L"[%d.%3d] Httpcode = %d Url= %s ，剔除此URL", t, c, static_cast<int>(status), r.url.c_str());
        } else if (status == 503) {
            rateStampSet_ = true;
            rateStamp_ = Now();
            g_EngineLog.Info(L"[%d.%3d] Httpcode = %d Ip = %s ,降低此IP的连接频率", t, c, static_cast<int>(status),
                             IpText(r.ip));
        } else {
            rateStampSet_ = true;
            rateStamp_ = Now();
            g_EngineLog.Info(L"[%d.%3d] Httpcode = %d Ip = %s，降低此IP的连接频率", t, c, static_cast<int>(status),
                             IpText(r.ip));
        }
        return;
    }
    if (status < 500) {
        hosts_.BlockIp(r.ip);
        g_EngineLog.Info(L"[%d.%3d] Httpcode = %d Ip = %s,剔除此IP", t, c, static_cast<int>(status), IpText(r.ip));
    } else if (status == 500) {
        CountCode(r.ip, 500, 10);
        g_EngineLog.Info(L"[%d.%3d] HttpCode = %u Ip = %s,尝试10次后剔除此IP", t, c, status, IpText(r.ip));
    } else {
        rateStampSet_ = true;
        rateStamp_ = Now();
        g_EngineLog.Info(L"[%d.%3d] Httpcode = %d Ip = %s 降低此IP的连接频率", t, c, static_cast<int>(status),
                         IpText(r.ip));
    }
}

HttpCidRecord* HttpMgr::FindAny(CID cid)
{
    if (HttpCidRecord* r = FindHttp(cid))
        return r;
    return FindConnect(cid);
}

// Turns the reason of a failed connection into a measure against its address, URL or pace, then
// drops the record. Socket error and status come from the close facts, so OnHttpClose has to run
// first. An unknown CID returns 1 and leaves the outputs untouched; httpStatus is written only for
// HTTP_ERR_STATUS.
int HttpMgr::OnHttpFail(CID cid, uint32_t reason, uint32_t* socketError, uint32_t* httpStatus, uint32_t* ip)
{
    HttpCidRecord* r = FindAny(cid);
    if (!r)
        return 1;
    if (ip)
        *ip = r->ip;
    uint32_t param = r->close.param;
    if (socketError)
        *socketError = param;
    int t = static_cast<int>(taskId_), c = static_cast<int>(cid);
    switch (reason) {
    case HTTP_ERR_CONNECT_TIMEOUT:
        if (!proxyMode_) {
            Fail(HTTPMGR_ERR_CONNECT_TIMEOUT, 686);
            CountCode(r->ip, HTTPMGR_ERR_CONNECT_TIMEOUT, 65535);
        }
        // fall through
    case HTTP_ERR_POST:
        Fail(HTTPMGR_ERR_CONNECT_FAILED, 695);
        g_EngineLog.Info(L"[%d.%3d] Fail Errcode = %u Ip = %s", t, c, static_cast<unsigned>(HTTPMGR_ERR_CONNECT_FAILED),
                         IpText(r->ip));
        break;
    case HTTP_ERR_RECEIVE:
    case HTTP_ERR_SEND:
    case HTTP_ERR_CONNECT:
        // These three errors are counted against a threshold of 5, half of what the remaining
        // socket errors below get.
        if (param == WSAECONNABORTED || param == WSAECONNRESET || param == WSAECONNREFUSED) {
            CountCode(r->ip, param, 5);
            g_EngineLog.Info(L"[%d.%3d] HttpCode = %u Ip = %s,尝试5次后剔除此IP", t, c, param, IpText(r->ip));
        } else if (param == WSAEHOSTUNREACH) {
            CountCode(r->ip, param, 65535);
            g_EngineLog.Info(L"[%d.%3d] HttpCode = %u Ip = %s,尝试10次后剔除此IP", t, c, param, IpText(r->ip));
        } else {
            CountCode(r->ip, param, 10);
            g_EngineLog.Info(L"[%d.%3d] HttpCode = %u Ip = %s,尝试10次后剔除此IP", t, c, param, IpText(r->ip));
        }
        break;
    case HTTP_ERR_BAD_HEAD:
    case HTTP_ERR_TOO_MANY_REDIRECTS:
    case HTTP_ERR_NO_LOCATION:
    case HTTP_ERR_CODING:
        // An answer that makes no sense blocks the address at the first time, with no count.
        hosts_.BlockIp(r->ip);
        g_EngineLog.Info(L"[%d.%3d] HttpErrcode = %u ip = %s，剔除此IP", t, c, reason, IpText(r->ip));
        break;
    case HTTP_ERR_STATUS:
        ProcHttpCode(*r, httpStatus);
        break;
    case HTTP_ERR_PROXY_1:
    case HTTP_ERR_PROXY_2:
        rateStampSet_ = true;
        rateStamp_ = Now();
        ++proxyFailures_;
        // The count goes up first: failures one to nine report HTTPMGR_ERR_PROXY, and from the
        // tenth on HTTPMGR_ERR_NO_ADDRESS.
        if (proxyFailures_ < 10)
            Fail(HTTPMGR_ERR_PROXY, 675);
        else
            Fail(HTTPMGR_ERR_NO_ADDRESS, 670);
        g_EngineLog.Info(L"[%d.%3d] Proxy Fail Errcode = %u Ip = %s", t, c, lastError_, IpText(r->ip));
        break;
    default:
        break;
    }
    // Must come before the two deletes, which free the record. The CID sits in one of the two
    // maps, so the other delete finds nothing.
    NoteAttemptEnd(*r);
    DeleteConnect(cid, true);
    DeleteHttp(cid);
    return 1;
}

void HttpMgr::NoteAttemptEnd(const HttpCidRecord& r)
{
    // In proxy mode the record's address is 0, so there is nothing to report on.
    if (!proxyMode_)
        hosts_.NoteAttemptEnd(r.ip, r.received > 0);
}

void HttpMgr::OnHttpClose(CID cid, const HttpCloseFacts& close)
{
    // Only stores the facts; the record stays until OnHttpFail or ReleaseHttp drops it.
    if (HttpCidRecord* r = FindAny(cid))
        r->close = close;
}

// Drops a connection in either map after telling hosts_ how the attempt went. DeleteHttp alone
// skips that report.
int HttpMgr::ReleaseHttp(CID cid)
{
    if (HttpCidRecord* r = FindAny(cid))
        NoteAttemptEnd(*r);
    DeleteConnect(cid, true);
    DeleteHttp(cid);
    return 1;
}

// Returns a copy, pending ones first, so a caller can delete connections while it walks the list.
std::vector<CID> HttpMgr::Cids() const
{
    std::vector<CID> cids;
    for (const auto& entry : pending_)
        cids.push_back(entry.first);
    for (const auto& entry : active_)
        cids.push_back(entry.first);
    return cids;
}

uint32_t HttpMgr::GetSocketError(CID cid)
{
    HttpCidRecord* r = FindAny(cid);
    return r ? r->close.param : 0;
}

// Gives the proxy settings for a refused connection and picks the authentication type to use next
// from the proxy's offers in the close facts. When it switches type it drops all connections of
// the task, this one included, and returns 0, so the outputs stay unwritten and the caller's
// record pointers are dead. Otherwise it returns 1 and fills the outputs that are not null.
int HttpMgr::GetProxyAuthInfo(CID cid, uint32_t* found, uint32_t* proxyType, uint32_t* authType, std::wstring* host,
                              uint16_t* port, std::wstring* user, std::wstring* password)
{
    HttpCidRecord* r = FindAny(cid);
    if (!r) {
        g_EngineLog.Info(L"[%d.%3d] 不能找到此连接的信息", static_cast<int>(taskId_), static_cast<int>(cid));
        return 0;
    }
    auto it = proxies_.find(r->url);
    if (it == proxies_.end()) {
        g_EngineLog.Info(L"[%d.%3d] 不能找到此CID的信息", static_cast<int>(taskId_), static_cast<int>(cid));
        return 0;
    }
    ProxyUrlRecord& p = it->second;
    if (p.proxyType == 1) {
        uint32_t current = r->authType;
        p.authType = current;
        auto offered = [r](const char* scheme) {
            for (const std::string& value : r->close.proxyAuthenticate)
                if (_strnicmp(value.c_str(), scheme, strlen(scheme)) == 0)
                    return true;
            return false;
        };
        bool nego = offered("Negotiate");
        bool ntlm = offered("NTLM");
        bool basic = offered("Basic");
        uint32_t next = current;
        // One bit for each scheme: Basic with NTLM gives 3. The set then serves as a bit number in
        // switched; the highest is 7, which just fits its eight bits.
        const uint32_t offerSet = (basic ? 1u : 0u) | (ntlm ? 2u : 0u) | (nego ? 4u : 0u);
        if (!nego && !ntlm && !basic)
            next = 4;
        else if (current == 1)
            next = nego ? 3 : ntlm ? 2 : 1;
        else if (current == 2)
            next = ntlm ? 2 : nego ? 3 : 1;
        else if (current == 3)
            next = nego ? 3 : ntlm ? 2 : 1;
        else
            next = 1;
        uint8_t& switched = switchedOffers_[r->url];
        // Each URL may switch once for each set of offers, or two types could alternate without
        // end. Basic meeting Basic and NTLM switches to 2 and sets bit 3; if type 3 later meets
        // the same set, it stays at 3.
        if (next != current && next != 4 && (switched & (1u << offerSet)))
            next = current;  // this offer set made its switch already
        if (next == 4) {
            std::string offers;
            for (const std::string& value : r->close.proxyAuthenticate)
                offers += "[Proxy-Authenticate___" + value + "]";
            if (!offers.empty())
                Event(L"PROXYAUTH", FormatWString(L"Cid[%u] %s ", cid, offers.c_str()));
        }
        if (next == current) {
            Event(L"PROXYAUTH", FormatWString(L"Cid[%u] AuthType[%d] ProxyHost[%ls:%d]", cid, static_cast<int>(current),
                                              p.host.c_str(), static_cast<int>(p.port)));
        } else {
            if (next != 4)
                Event(L"PROXYAUTH",
                      FormatWString(L"Cid[%u] AuthType[%d:%d] ProxyHost[%ls:%d]", cid, static_cast<int>(current),
                                    static_cast<int>(next), p.host.c_str(), static_cast<int>(p.port)));
            if (next != 4) {
                g_EngineLog.Info(L"[%d.%3d] change Auth type = %d", static_cast<int>(taskId_), static_cast<int>(cid),
                                 static_cast<int>(next));
                // Set before the connections go, so the next CreateConnect for this URL uses the
                // new type. p stays valid through the deletes, which do not touch proxies_; r does
                // not.
                p.authType = next;
                switched = static_cast<uint8_t>(switched | (1u << offerSet));
                if (Env().setAuthType)
                    Env().setAuthType(p.host, p.port, next);
                DeleteAllConnect();
                DeleteAllHttp();
                return 0;
            }
            p.authType = 4;
        }
    }
    if (found)
        *found = p.found;
    if (proxyType)
        *proxyType = p.proxyType;
    if (authType)
        *authType = p.authType;
    if (host)
        *host = p.host;
    if (port)
        *port = p.port;
    if (user)
        *user = p.user;
    if (password)
        *password = p.password;
    return 1;
}

void HttpMgr::SetFileLen(uint64_t size)
{
    // Fills in an unknown size only; a known one is changed by RestartWithSize, which also drops
    // the connections.
    if (fileSize_ == 0 && size != 0)
        fileSize_ = size;
}

void HttpMgr::OnTimer() { hosts_.OnTimer(); }

// Names one connection worth closing, or null, and closes nothing itself. Silence is looked for
// first, in whatever number of connections; slowness only when the slots are full.
HttpCidRecord* HttpMgr::FindKickHttp()
{
    uint32_t timeout = GetOption(OPT_TASKTIMEOUT);
    uint32_t limit = GetDownloadLimit();
    // A download limit from 1 to 65535 shortens the wait to two thirds: a timeout of 30 gives
    // 20000 ms instead of 30000.
    uint32_t idleMs = limit >= 1 && limit <= 65535 ? timeout * 2000 / 3 : timeout * 1000;
    uint32_t now = Now();
    for (auto& entry : active_) {
        HttpCidRecord& r = *entry.second;
        if (now - r.lastData > idleMs) {
            g_EngineLog.Info(L"[%d.%3d] 客户端 %ds 没收到数据， Ip = %s", static_cast<int>(taskId_),
                             static_cast<int>(r.cid), static_cast<int>(idleMs / 1000), IpText(r.ip));
            return &r;
        }
    }
    // With a slot free, a slow connection stands in nobody's way, and with a limit of 1 there is
    // nothing to compare it with.
    if (limit_ == 1 || static_cast<int>(active_.size()) < limit_)
        return nullptr;
    HttpCidRecord* slowest = nullptr;
    uint32_t slowRate = 0, fastRate = 0;
    for (auto& entry : active_) {
        HttpCidRecord& r = *entry.second;
        // One connection younger than ten seconds puts off the whole comparison, as its rate says
        // little yet.
        if (now - r.requestStart < 10000)
            return nullptr;
        uint32_t rate = r.meter.GetDownSpeed(10);
        if (!slowest || rate < slowRate) {
            slowest = &r;
            slowRate = rate;
        }
        if (rate > fastRate)
            fastRate = rate;
    }
    // Closed only if the slowest is at most 30720, below half the fastest, and more than 15360
    // behind. 20000 against 50000 meets all three; 10000 against 25000 is kept, as the gap is only
    // 15000.
    if (!slowest || slowRate > 30720 || uint64_t(slowRate) * 2 >= fastRate || fastRate - slowRate <= 15360)
        return nullptr;
    g_EngineLog.Info(L"[%d.%3d] Rate = %u MaxRate = %u  ,此连接因为下载速度太慢被关闭", static_cast<int>(taskId_),
                     static_cast<int>(slowest->cid), slowRate, fastRate);
    return slowest;
}

int HttpMgr::StopHttp(HttpCidRecord* record)
{
    if (!record) {
        g_EngineLog.Error(L"TaskID = %u 停止下载任务的参数不能为空", taskId_);
        return Fail(HTTPMGR_ERR_NO_RECORD, 530);
    }
    // Copied first, because DeleteHttp frees the record that was passed in.
    CID cid = record->cid;
    g_EngineLog.Info(L"[%d.%3d] StopHttp ", static_cast<int>(taskId_), static_cast<int>(cid));
    DeleteHttp(cid);
    return 0;
}

HttpCidRecord* HttpMgr::FindHttp(CID cid)
{
    auto it = active_.find(cid);
    return it == active_.end() ? nullptr : it->second.get();
}

HttpCidRecord* HttpMgr::FindConnect(CID cid)
{
    auto it = pending_.find(cid);
    return it == pending_.end() ? nullptr : it->second.get();
}

int HttpMgr::GetCidInfo(CID cid, int32_t* connectMs, int32_t* headMs, uint32_t* proxyType, uint32_t* authType)
{
    HttpCidRecord* r = FindHttp(cid);
    bool pending = false;
    if (!r) {
        r = FindConnect(cid);
        pending = true;
    }
    // The result runs the other way round from GetConnectInfo: 1 is not found, 0 is found.
    if (!r)
        return 1;
    if (connectMs)
        *connectMs = r->connectMs;
    if (headMs)
        *headMs = pending ? -1 : r->headMs;
    if (proxyType)
        *proxyType = r->proxyType;
    if (authType)
        *authType = r->authType;
    return 0;
}

void HttpMgr::GetStat(HttpMgrStat* stat)
{
    if (!stat)
        return;
    stat->fileSize = fileSize_;
    stat->connections = static_cast<uint32_t>(pending_.size() + active_.size());
    stat->active = static_cast<uint32_t>(active_.size());
    stat->upRate = meter_.GetUpSpeed(10);
    stat->downRate = meter_.GetDownSpeed(10);
    // State 0 means not started, when startTick_ has no meaning yet; the averages are then 0.
    uint32_t elapsed = runState_ ? Now() - startTick_ : 0;
    stat->avgUpRate = elapsed ? static_cast<uint32_t>(meter_.UpTotal() * 1000 / elapsed) : 0;
    // Multiplying first keeps the fraction of a second: 5000000 bytes in 2000 ms give 2500000 per
    // second.
    stat->avgDownRate = elapsed ? static_cast<uint32_t>(meter_.DownTotal() * 1000 / elapsed) : 0;
    stat->firstDnsMs = firstDns_;
    stat->firstConnectMs = firstConnect_;
    stat->firstHeadMs = firstHead_;
    stat->firstDataMs = firstData_;
    stat->proxyMode = proxyMode_ ? 1 : 0;
}

void HttpMgr::DetectProxy(const std::wstring& url)
{
    std::wstring host = url;
    if (url.size() > 8 && _wcsnicmp(url.c_str(), L"http://", 7) == 0) {
        size_t slash = url.find(L'/', 8);
        if (slash != std::wstring::npos)
            host = url.substr(7, slash - 7);
    }
    auto it = proxies_.find(url);
    bool fresh = it == proxies_.end();
    // A URL seen before hands its old record to the hook, so settings the hook leaves alone, such
    // as a switched authentication type, carry over.
    ProxyUrlRecord record = fresh ? ProxyUrlRecord() : it->second;
    int found = Env().proxyFor ? Env().proxyFor(url, host, &record) : 0;
    record.found = found == 1 ? 1 : 0;
    proxies_[url] = record;
    // One new URL with a proxy is enough to put the whole task into proxy mode.
    if (fresh && record.found == 1)
        proxyMode_ = true;
    Event(L"DETECTPXY", FormatWString(L"%ls->%ls:%d-PType(%u)-AType(%u)", url.c_str(), record.host.c_str(),
                                      static_cast<int>(record.port), record.proxyType, record.authType));
}

// Splits the list at semicolons and asks for each URL's proxy; empty pieces are skipped, so "a;;b"
// gives two. The old connections go first, since the answers may change the mode they were made
// in.
void HttpMgr::DetectProxyForUrls(const std::wstring& urlList)
{
    DeleteAllConnect();
    DeleteAllHttp();
    size_t at = 0;
    for (;;) {
        size_t semi = urlList.find(L';', at);
        std::wstring piece = urlList.substr(at, semi == std::wstring::npos ? std::wstring::npos : semi - at);
        if (!piece.empty())
            DetectProxy(piece.substr(0, 1023));
        if (semi == std::wstring::npos)
            break;
        at = semi + 1;
    }
}

std::wstring HttpMgr::CloseText(const HttpCidRecord& r, const wchar_t* reason, uint32_t error, uint32_t param)
{
    // The latest of what the connection told: its close, else its last head, else the pick.
    bool closed = r.close.reason != 0;
    const std::string& host = closed ? r.close.host : r.head.host;
    const std::string& cdnTag = closed ? r.close.cdnTag : r.head.cdnTag;
    const std::string& serverText = closed ? r.close.serverText : r.head.serverText;
    uint32_t redirects = closed ? r.close.redirectTotal : r.head.redirectTotal;
    uint32_t ip = closed && r.close.ip ? r.close.ip : r.ip;
    uint64_t vol = r.meter.DownTotal();
    // The volume and this time both start at AsyncStartDownload, which resets the meter, so the
    // rate covers the request and not the connecting.
    uint32_t elapsed = Now() - r.requestStart;
    uint32_t rate = elapsed ? static_cast<uint32_t>(vol * 1000 / elapsed) : 0;
    return FormatWString(
        L"ID(%u)-Host(%s)-IP(%ls)-INFO(%s/%s)-TYPE(http)-REASON(%ls)-ERRCODE(%u)-ERRPARA(%u)-REDIRECT(%d)-PROXY(%u)-"
        L"AUTH(%u)-Begin(%lld)-End(%lld)-Vol(%lld)-Rate(%u)-ConnMs(%d)-GetMs(%d)",
        r.cid, host.c_str(), IpText(ip), cdnTag.c_str(), serverText.c_str(), reason, error, param,
        static_cast<int>(redirects),
        r.proxyType, r.authType, static_cast<long long>(r.rangeBegin), static_cast<long long>(r.rangeEnd),
        static_cast<long long>(vol), rate, r.connectMs, r.headMs);
}

// Drops one downloading record quietly, with no close event. The CID is released last, after its
// close was posted, so that a new holder of the same number is not hit by that close.
void HttpMgr::DeleteHttp(CID cid)
{
    auto it = active_.find(cid);
    if (it == active_.end())
        return;
    std::unique_ptr<HttpCidRecord> r = std::move(it->second);
    active_.erase(it);
    DestroyConnection(cid);
    g_ConnIds.Release(cid);
    g_EngineLog.Info(L"[%d.%3d] DeleteHttp ", static_cast<int>(taskId_), static_cast<int>(cid));
}

void HttpMgr::DeleteConnect(CID cid, bool close)
{
    auto it = pending_.find(cid);
    if (it == pending_.end())
        return;
    std::unique_ptr<HttpCidRecord> r = std::move(it->second);
    pending_.erase(it);
    // Without close only the record goes; the connection stays open and the CID stays allocated,
    // for the caller to deal with.
    if (!close)
        return;
    DestroyConnection(cid);
    g_ConnIds.Release(cid);
    g_EngineLog.Info(L"[%d.%3d] DeleteConnect ", static_cast<int>(taskId_), static_cast<int>(cid));
}

void HttpMgr::DeleteAllHttp()
{
    while (!active_.empty()) {
        auto it = active_.begin();
        CID cid = it->first;
        // Written before the record is moved out, since its text is read from there.
        Event(L"CIDCLOSE", CloseText(*it->second, L"RELEASE", 0, 0));
        std::unique_ptr<HttpCidRecord> r = std::move(it->second);
        active_.erase(it);
        DestroyConnection(cid);
        g_ConnIds.Release(cid);
        g_EngineLog.Info(L"[%d.%3d] DeleteAllHttp ", static_cast<int>(taskId_), static_cast<int>(cid));
    }
}

void HttpMgr::DeleteAllConnect()
{
    while (!pending_.empty()) {
        auto it = pending_.begin();
        CID cid = it->first;
        HttpCidRecord& r = *it->second;
        // Nothing was requested on these yet, so the event has no range, volume or rate, and the
        // reason PRECONN sets it apart.
        Event(L"CIDCLOSE", FormatWString(L"ID(%u)-Host(%s)-IP(%ls)-TYPE(http)-REASON(PRECONN)-ERRCODE(%u)-ERRPARA(%u)",
                                         cid, r.head.host.c_str(), IpText(r.ip), 0u, 0u));
        std::unique_ptr<HttpCidRecord> owned = std::move(it->second);
        pending_.erase(it);
        DestroyConnection(cid);
        g_ConnIds.Release(cid);
        g_EngineLog.Info(L"[%d.%3d] DeleteAllConnect ", static_cast<int>(taskId_), static_cast<int>(cid));
    }
}

// Hands over the size OnHttpHead noted when an unconfirmed one proved wrong. It is given once: the
// next call returns false until another change is noted.
bool HttpMgr::TakeChangedSize(uint64_t* size)
{
    if (changedSize_ == 0)
        return false;
    if (size)
        *size = changedSize_;
    changedSize_ = 0;
    return true;
}

void HttpMgr::RestartWithSize(uint64_t size)
{
    // The old connections go before the size changes, as they were opened and asked for ranges
    // under the old one. The limit is then fitted to the new size; a limit already lowered to 1 is
    // not raised again.
    DeleteAllConnect();
    DeleteAllHttp();
    fileSize_ = size;
    emptyFile_ = false;
    ApplySizeRule();
}
