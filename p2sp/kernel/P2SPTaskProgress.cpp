// What a caller learns about a download task: the 596-byte progress record and the one-line
// finish text of the download report.
#include "p2sp/kernel/P2SPTask.h"


#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/P2PMgr.h"

#include <cstdio>
#include <cwchar>

namespace {

// Rates over the first second are not meaningful yet.
constexpr uint32_t kRateWarmUpMs = 1000;
// The NAT type before (and without) a detection.
constexpr int kNatNotDetected = 7;

uint8_t Saturate8(uint32_t count)
{
    return static_cast<uint8_t>(count > 255 ? 255 : count);
}

uint64_t Minus(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}

} // namespace

int P2SPTask::GetTaskInfo(DownloadProgress* record)
{
    if (!initialised_ || !record)
        return 0;
    // The HTTP manager gives its connected connections and 10 s rate, the peer manager its
    // connections, rates and uploaded bytes; a source the task does not have gives 0.
    uint32_t httpConnections = 0, httpRate = 0;
    uint32_t peerConnections = 0, peerUpRate = 0, peerDownRate = 0;
    uint64_t uploaded = 0;
    if (httpMgr_ && UsesHttp()) {
        HttpMgrStat stat;
        httpMgr_->GetStat(&stat);
        httpConnections = stat.active;
        httpRate = stat.downRate;
    }
    if (p2pMgr_)
        p2pMgr_->GetSpeedInfo(nullptr, &peerConnections, &peerUpRate, &peerDownRate, nullptr, nullptr, &uploaded);

    uint64_t size = 0, done = 0, run = 0, http = 0, peer = 0;
    if (pieceMgr_) {
        size = pieceMgr_->Length();
        done = pieceMgr_->DoneBytes();
        run = pieceMgr_->SessionBytes();
        http = Minus(pieceMgr_->HttpBytes(), pieceMgr_->HttpDupBytes());
        peer = Minus(pieceMgr_->PeerBytes(), pieceMgr_->PeerDupBytes());
        if (size && done > size)
            done = size;
        if (run > done)
            run = done;
    }
    if (Now() - createTime_ < kRateWarmUpMs) {
        peerDownRate = 0;
        httpRate = 0;
    }
    record->recordSize = sizeof(DownloadProgress);
    record->taskId = id_;
    record->fileSize = size;
    record->doneBytes = done;
    record->runBytes = run;
    record->uploadedBytes = uploaded;
    record->httpBytes = http;
    record->peerBytes = peer;
    record->peerUpRate = peerUpRate;
    record->peerDownRate = peerDownRate;
    record->httpDownRate = httpRate;
    record->runState = static_cast<uint8_t>(runState_);
    record->fStatus = static_cast<uint8_t>(fStatus_);
    record->peerConnections = Saturate8(peerConnections);
    record->httpConnections = Saturate8(httpConnections);
    const std::wstring& target = fileMgr_ ? fileMgr_->TargetPath() : path_;
    if (target.size() < 260)
        wmemcpy(record->targetPath, target.c_str(), target.size() + 1);
    record->taskValue = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    return 1;
}

int P2SPTask::GetFinishMessage(wchar_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity == 0 || !pieceMgr_)
        return 0;
    const PieceMgr& m = *pieceMgr_;
    long long httpData = static_cast<long long>(Minus(m.HttpBytes(), m.HttpDupBytes()));
    long long peerData = static_cast<long long>(Minus(m.PeerBytes(), m.PeerDupBytes()));
    long long httpDup = static_cast<long long>(m.HttpDupBytes()), peerDup = static_cast<long long>(m.PeerDupBytes());
    long long tcpData = static_cast<long long>(Minus(m.PeerBytesBy(TRANSPORT_TCP), m.PeerDupBy(TRANSPORT_TCP)));
    long long udpData = static_cast<long long>(Minus(m.PeerBytesBy(TRANSPORT_UDP), m.PeerDupBy(TRANSPORT_UDP)));
    long long tcpDup = static_cast<long long>(m.PeerDupBy(TRANSPORT_TCP));
    long long udpDup = static_cast<long long>(m.PeerDupBy(TRANSPORT_UDP));
    // Known peers and seeds come from the peer manager (none in this build); the proxy mode and
    // the first-event times from the HTTP manager. A time that never came (-1) is written as
    // 4294967295.
    int peers = 0, seeds = 0, proxy = 0;
    unsigned dnsTime = ~0u, conTime = ~0u, headTime = ~0u, dataTime = ~0u;
    if (httpMgr_) {
        HttpMgrStat stat;
        httpMgr_->GetStat(&stat);
        proxy = static_cast<int>(stat.proxyMode);
        dnsTime = static_cast<unsigned>(stat.firstDnsMs);
        conTime = static_cast<unsigned>(stat.firstConnectMs);
        headTime = static_cast<unsigned>(stat.firstHeadMs);
        dataTime = static_cast<unsigned>(stat.firstDataMs);
    }

    wchar_t text[4096];
    int n = swprintf(text, sizeof text / sizeof text[0],
                     L"TaskID|%u,ErrorCode|%d,LineNo|%d,DnCount|%d,HttpNum|%d,DnFailCount|%d,FStatus|%d,IsTorrent|%d,"
                     L"Peers|%d,Seeds|%d,P2SS|%lld,P2PS|%lld,VXMode|%d,Dup|%lld,P2SDUP|%lld,P2PDUP|%lld,P2PTS|%lld,"
                     L"P2PUS|%lld,P2PTDS|%lld,P2PUDS|%lld,Proxy|%d,DNSTime|%u,ConTime|%u,HeadTime|%u,DataTime|%u,"
                     L"61Err|%d,60Err|%d,54Err|%d,53Err|%d,DNS|%u,416Code|%u,502Code|%u,503Code|%u,ElsNum|%u,Nat|%d,"
                     L"HttpMgrFail|%d",
                     id_, lastError_, lineNo_, dnCount_, httpNum_, dnFailCount_, fStatus_, isTorrent_, peers, seeds,
                     httpData, peerData, static_cast<int>(vxMode_), httpDup + peerDup, httpDup, peerDup, tcpData, udpData,
                     tcpDup, udpDup, proxy, dnsTime, conTime, headTime, dataTime, err61_, err60_, err54_, err53_,
                     static_cast<unsigned>(dns_), static_cast<unsigned>(code416_), static_cast<unsigned>(code502_),
                     static_cast<unsigned>(code503_), static_cast<unsigned>(elsNum_), kNatNotDetected, httpMgrFail_);
    if (n < 0)
        n = 0;
    for (const FailureEntry& entry : failures_) {
        if (entry.ip == 0)
            break;
        int more = swprintf(text + n, sizeof text / sizeof text[0] - n, L",IP|%u,ER|%u", entry.ip, entry.reason);
        if (more < 0)
            break;
        n += more;
    }
    // The caller's buffer bounds the text; a short buffer gets its beginning, always terminated.
    size_t length = static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
    wmemcpy(buffer, text, length);
    buffer[length] = 0;
    if (fStatus_ == FSTATUS_COMPLETE)
        g_EngineLog.Info(L"%s", text);
    else
        g_EngineLog.Error(L"%s", text);
    return 1;
}
