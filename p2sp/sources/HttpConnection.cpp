#include "p2sp/sources/HttpConnection.h"

#include "KyvSettings.h"
#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/EngineServices.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/kernel/SpeedLimiter.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/net/SocketLayer.h"
#include "p2sp/sources/HttpConnectionTable.h"
#include "p2sp/sources/HttpResultBox.h"
#include "p2sp/sources/ProxyAuthSession.h"

#include <shlwapi.h>
#include <wininet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr long kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// One receive buffer for every HTTP connection: all reads happen on the network thread.
char g_receiveBuffer[HttpConnection::kReceiveBuffer];
static_assert(HttpConnection::kReceiveBuffer <= kKernelPoolBlock, "a read fits a pooled block");

// The connection part of EngineRoot().
HttpConnection::ProxyLayerFactory& g_layerFactory = EngineRoot().connection.proxyLayer.fn;
HttpConnection::ProxyAuthBuilder& g_authBuilder = EngineRoot().connection.proxyAuth.fn;

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    size_t n = strlen(prefix);
    return text.size() >= n && _strnicmp(text.c_str(), prefix, n) == 0;
}

// The value matches the word over the value's own length (so "chunked" and "CHUNK" match).
bool MatchesOverOwnLength(const std::string& value, const char* word)
{
    return !value.empty() && value.size() <= strlen(word) && _strnicmp(value.c_str(), word, value.size()) == 0;
}

std::string Format(const char* format, ...)
{
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0)
        return std::string();
    return std::string(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

bool Canonicalize(const std::string& in, DWORD flags, std::string* out, DWORD capacity)
{
    std::vector<char> buffer(capacity);
    DWORD length = capacity;
    if (!InternetCanonicalizeUrlA(in.c_str(), buffer.data(), &length, flags))
        return false;
    out->assign(buffer.data(), length);
    return true;
}

// Credentials and the lines made from them do not stay behind in freed memory.
template <typename Text>
void WipeText(Text& text)
{
    if (!text.empty())
        SecureZeroMemory(&text[0], text.size() * sizeof text[0]);
    text.clear();
}

bool HasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

void HttpConnection::SetEventHook(EventHook hook) { EngineRoot().connection.event = hook; }

void HttpConnection::Event(uint32_t taskId, const wchar_t* name, const std::wstring& text)
{
    EngineRoot().connection.event(taskId, name, text);
}

void HttpConnection::SetProxyHooks(ProxyLayerFactory factory, ProxyAuthBuilder auth)
{
    EngineRoot().connection.proxyLayer = factory;
    EngineRoot().connection.proxyAuth = auth;
}

bool HttpConnection::CanUseProxy() { return g_layerFactory != nullptr; }

HttpConnection::HttpConnection()
{
    uint32_t seconds = GetOption(OPT_HTTPTIMEOUT);
    connectTimeout_ = seconds * 1000;
}

HttpConnection::~HttpConnection()
{
    // The network thread must let go of the object before it goes.
    Close();
    DeleteProxyLayer();
    WipeText(proxyUser_);
    WipeText(proxyPassword_);
    WipeText(proxyAuthLine_);
    WipeText(request_);
}

std::string HttpConnection::Tag() const { return std::string(); }

void HttpConnection::SetState(uint32_t state)
{
    state_ = state;
    tickStateChange_ = GetTickCount();
}

void HttpConnection::Notify()
{
    Publish();
    if (sink_ && sink_->notify)
        SetEvent(sink_->notify);
    if (notify_)
        SetEvent(notify_);
}

void HttpConnection::SetResultSink(const std::shared_ptr<HttpResultBox>& sink) { sink_ = sink; }

void HttpConnection::Publish()
{
    if (!sink_)
        return;
    std::lock_guard<std::mutex> hold(sink_->lock);
    HttpClientResult& r = sink_->result;
    r.state = state_;
    r.status = head_.IsComplete() ? static_cast<uint32_t>(head_.GetStatusCode()) : status_;
    uint64_t length = 0;
    r.hasLength = GetFileLength(&length) != 0;
    r.length = length;
    r.bodyBytes = bodyBytes_;
    r.bodyComplete = BodyDone();
    // The kept body moves on to the owner's record as it comes.
    if (!keptBody_.empty()) {
        r.body.append(keptBody_.data(), keptBody_.size());
        keptBody_.clear();
    }
    r.closeReason = closeReason_;
    r.closeParam = closeParam_;
    r.ip = serverIp_;
    r.url = url_;
    r.location = location_.empty() ? std::string() : ResolveLocation(url_, location_.substr(0, 1023));
    r.fields.clear();
    for (const std::string& name : sink_->watched) {
        HttpResponseHeader::FieldList fields;
        head_.GetFields(name.c_str(), fields);
        for (const auto& field : fields)
            r.fields.emplace_back(name, field.second);
    }
    ++r.events;
}

void HttpConnection::Retire()
{
    closing_ = true;
    if (g_AsyncNetwork.GetWindow())
        g_AsyncNetwork.CloseSocket(this);
    AsyncSocket::Close();
    RemovePending();
    DeleteProxyLayer();
    SetState(STATE_CLOSED);
    connected_ = writable_ = false;
    Publish();
}

void HttpConnection::FailOpen(uint32_t taskId, uint32_t cid, uint32_t reason)
{
    taskId_ = taskId;
    cid_ = cid;
    CloseWithReason(reason, 0);
}

uint64_t HttpConnection::AskEnd() const { return AskEndFrom(rangeBegin_); }

uint64_t HttpConnection::AskEndFrom(uint64_t from) const
{
    if (multipart_ || keepBody_)
        return ~0ull;
    // While the file's size is not known, a download asks up to the first point of the fine
    // grid, as every later part does: the answer's head tells the size, and what the server is
    // sending stays short, so that other connections can soon take the rest.
    if (gridParts_ && proxyType_ == 0 && expectedSize_ == 0 && stopAt_ == ~0ull) {
        const uint64_t step = kRangeRequestFineGrid;
        return (from + step / 4) / step * step + step;
    }
    // A download without an end of its own runs to the end of the file, in parts.
    uint64_t stop = gridParts_ && stopAt_ == ~0ull && expectedSize_ != 0 ? expectedSize_ : stopAt_;
    if (stop == ~0ull || stop <= from)
        return ~0ull;
    uint64_t end = stop;
    if (expectedSize_ != 0 && end > expectedSize_)
        end = expectedSize_;
    // A long range is asked for in parts that end on the piece map's grid, where another range
    // that splits it begins: the request asked for nothing past that, since a server never
    // takes back what it has sent.
    if (proxyType_ == 0 && expectedSize_ != 0) {
        uint64_t step = end - from >= 2 * kRangeRequestGrid ? kRangeRequestGrid : kRangeRequestFineGrid;
        uint64_t grid = (from + step / 4) / step * step + step;
        if (grid < end)
            end = grid;
    }
    if (expectedSize_ != 0 && end >= expectedSize_)
        return ~0ull;
    return end;
}

bool HttpConnection::WantsMore() const
{
    if (keepBody_ || multipart_ || proxyType_ != 0 || expectedSize_ == 0 || !head_.HasRange() || !IsBodyComplete())
        return false;
    uint64_t at = rangeBegin_ + bodyBytes_;
    return at < expectedSize_ && RoomToEnd() != 0;
}

// The next part of the range: the same server, a new connection and request, no message (the
// owner already has the head's facts), the data going on at its offsets.
void HttpConnection::Continue()
{
    uint64_t from = rangeBegin_ + bodyBytes_;
    request_.clear();
    sendBuffer_.clear();
    headBuffer_.clear();
    head_.Reset();
    AsyncSocket::Close();
    connected_ = false;
    writable_ = false;
    skipBody_ = 0;
    continuing_ = true;
    rangeBegin_ = from;
    bodyBytes_ = 0;
    if (!Create(0, SOCK_STREAM, kAllEvents, nullptr)) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return;
    }
    SetSocketOptions();
    if (!BuildRequest()) {
        CloseWithReason(HTTP_ERR_BUILD, 0);
        return;
    }
    sendBuffer_ = request_;
    tickConnectStart_ = GetTickCount();
    SetState(STATE_CONNECTING);
    bool ok = serverAddress_.sin_addr.s_addr != 0
                  ? AsyncSocket::Connect(reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_)
                  : AsyncSocket::Connect(host_.c_str(), serverPort_);
    if (!ok) {
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
            CloseWithReason(HTTP_ERR_CONNECT, static_cast<uint32_t>(error));
    }
}

uint64_t HttpConnection::ReadMark() const
{
    uint64_t read = rangeBegin_ + bodyBytes_ + heldBody_.size();
    uint64_t mark = std::max(read, askedEnd_);
    // Near the end of a part the next one is as good as asked for: it goes out as soon as these
    // bytes are read, before a cut posted now would arrive.
    uint64_t stop = stopAt_ == ~0ull ? expectedSize_ : stopAt_;
    if (askedEnd_ != 0 && askedEnd_ != ~0ull && expectedSize_ != 0 && askedEnd_ < expectedSize_ && askedEnd_ < stop &&
        read + kPartEndNear >= askedEnd_) {
        uint64_t next = AskEndFrom(askedEnd_);
        mark = next == ~0ull ? std::min(stop, expectedSize_) : next;
    }
    // What the server has sent before a cut reaches it is what a second brings at the rate of
    // this connection: on a slow line that is far less than the running part, and the rest of
    // the part may go to another connection.
    if (rate_ != 0) {
        uint64_t soon = read + std::max<uint64_t>(rate_, kMinInFlight);
        if (soon < mark)
            mark = soon;
    }
    return mark;
}

// The rate of the line, not of the engine: while the engine's own flow control held the
// connection back, the server went on filling the socket buffers, and that time is left out.
void HttpConnection::MeasureRate()
{
    uint32_t ms = GetTickCount() - tickHead_;
    ms = ms > heldMs_ ? ms - heldMs_ : 0;
    if (state_ == STATE_BODY && ms >= kRateWindowMs)
        rate_ = bodyBytes_ * 1000 / ms;
}

// An end the owner set since the last mark lands first: the mark published is always one that
// holds it, so a range that splits this one never begins before what it asks for. True when an
// end was taken (what depends on the end, such as the next part, is worked out again).
bool HttpConnection::PublishMark()
{
    if (!gridParts_)
        return false;
    bool took = false;
    uint64_t end = 0;
    uint32_t number = 0;
    while (!HttpConnectionTable::SettleMark(cid_, ReadMark(), &end, &number)) {
        if (number > endNumber_) {
            endNumber_ = number;
            stopAt_ = end == 0 ? ~0ull : end;
            took = true;
        }
    }
    return took;
}

void HttpConnection::SetOwnerEnd(uint64_t end, uint32_t number)
{
    if (number == 0 || number > endNumber_) {
        endNumber_ = std::max(endNumber_, number);
        SetRangeEnd(end);
    } else {
        SetRangeEnd(stopAt_);
    }
}

uint64_t HttpConnection::RoomToEnd() const
{
    if (keepBody_ || stopAt_ == ~0ull)
        return ~0ull;
    uint64_t at = rangeBegin_ + bodyBytes_;
    return stopAt_ > at ? stopAt_ - at : 0;
}

void HttpConnection::SetRangeEnd(uint64_t end)
{
    stopAt_ = end == 0 ? ~0ull : end;
    if (state_ != STATE_BODY || (heldBody_.empty() && RoomToEnd() == 0))
        return;
    // An end moved on: what was read past the old one goes first, then reading goes on.
    if (!heldBody_.empty()) {
        std::string held;
        held.swap(heldBody_);
        OnBody(held.data(), static_cast<uint32_t>(held.size()));
    }
    if (state_ == STATE_BODY && heldBody_.empty() && RoomToEnd() != 0 && GetSocketHandle() != INVALID_SOCKET)
        OnReceive(0);
}

void HttpConnection::RemovePending()
{
    if (connectState_ < kDone)
        g_AsyncNetwork.RemovePendingConnect(this);
    connectState_ = kClosed;
}

void HttpConnection::DeleteProxyLayer()
{
    if (!proxyLayer_)
        return;
    RemoveAllLayers();
    delete proxyLayer_;
    proxyLayer_ = nullptr;
}

// ---------------------------------------------------------------- URLs

bool HttpConnection::CrackUrl(const std::string& url, HttpUrlParts* parts)
{
    if (url.empty() || url.size() >= 2084)
        return false;
    std::string once, twice;
    if (!Canonicalize(url, ICU_NO_ENCODE, &once, 2084))
        return false;
    if (!Canonicalize(once, ICU_NO_ENCODE | ICU_DECODE | ICU_BROWSER_MODE, &twice, 2084))
        return false;
    // Decoded control characters (an encoded NUL included, which decoding would cut the URL
    // at) make the URL unusable.
    if (HasControl(twice) || twice.size() != strlen(twice.c_str()) || StrStrIA(once.c_str(), "%00"))
        return false;
    char host[256] = {}, path[2048] = {}, extra[2048] = {};
    URL_COMPONENTSA uc = {};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = sizeof host;
    uc.lpszUrlPath = path;
    uc.dwUrlPathLength = sizeof path;
    uc.lpszExtraInfo = extra;
    uc.dwExtraInfoLength = sizeof extra;
    if (!InternetCrackUrlA(twice.c_str(), static_cast<DWORD>(twice.size()), ICU_DECODE, &uc))
        return false;
    if (uc.nScheme != INTERNET_SCHEME_HTTP || host[0] == 0)
        return false;
    std::string rawPath = std::string(path) + extra;
    // Decoded control characters must never reach the request line or the Host header.
    if (HasControl(host) || strchr(host, ' ') || HasControl(rawPath))
        return false;
    std::string encoded;
    if (rawPath.empty())
        rawPath = "/";
    if (!Canonicalize(rawPath, ICU_ENCODE_PERCENT, &encoded, 4100))
        return false;
    // A blank would split the request line.
    std::string finalPath;
    for (char c : encoded) {
        if (c == ' ')
            finalPath += "%20";
        else
            finalPath += c;
    }
    if (HasControl(finalPath))
        return false;
    parts->url = twice;
    parts->host = host;
    parts->port = uc.nPort ? uc.nPort : 80;
    parts->path = finalPath.empty() ? "/" : finalPath;
    return true;
}

std::string HttpConnection::ResolveLocation(const std::string& base, const std::string& location)
{
    if (location.empty())
        return location;
    // An absolute reference: scheme letters followed by ':'.
    size_t colon = location.find(':');
    size_t slash = location.find('/');
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash)) {
        bool scheme = isalpha(static_cast<unsigned char>(location[0])) != 0;
        for (size_t i = 1; i < colon && scheme; ++i) {
            char c = location[i];
            scheme = isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }
        if (scheme)
            return location;
    }
    size_t authority = base.find("://");
    std::string schemePart = authority == std::string::npos ? "http:" : base.substr(0, authority + 1);
    if (location.compare(0, 2, "//") == 0)
        return schemePart + location;
    size_t hostStart = authority == std::string::npos ? 0 : authority + 3;
    size_t pathStart = base.find('/', hostStart);
    std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (location[0] == '/')
        return origin + location;
    std::string basePath = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    size_t cut = basePath.find_first_of("?#");
    if (cut != std::string::npos)
        basePath.erase(cut);
    if (location[0] == '?')
        return origin + basePath + location;
    basePath.erase(basePath.rfind('/') + 1);
    // Dot segments are removed here (RFC 3986 5.2.4).
    std::string merged = basePath + location;
    std::string query;
    size_t q = merged.find_first_of("?#");
    if (q != std::string::npos) {
        query = merged.substr(q);
        merged.erase(q);
    }
    std::vector<std::string> segments;
    size_t at = 1;
    while (at <= merged.size()) {
        size_t next = merged.find('/', at);
        std::string seg = merged.substr(at, next == std::string::npos ? std::string::npos : next - at);
        bool last = next == std::string::npos;
        if (seg == "..") {
            if (!segments.empty())
                segments.pop_back();
            if (last)
                segments.push_back("");
        } else if (seg == ".") {
            if (last)
                segments.push_back("");
        } else {
            segments.push_back(seg);
        }
        if (last)
            break;
        at = next + 1;
    }
    std::string path;
    for (const std::string& seg : segments)
        path += "/" + seg;
    if (path.empty())
        path = "/";
    return origin + path + query;
}

// ---------------------------------------------------------------- owner operations

int HttpConnection::Open(const std::wstring& url, uint64_t expectedSize, uint32_t taskId, uint32_t cid)
{
    expectedSize_ = expectedSize;
    taskId_ = taskId;
    cid_ = cid;
    urlW_ = url;
    closing_ = false;
    std::vector<char> narrow(url.size() * 2 + 32);
    HttpUrlParts parts;
    if (!WideToAnsi(url.c_str(), narrow.data(), narrow.size()) || !CrackUrl(narrow.data(), &parts)) {
        CloseWithReason(HTTP_ERR_URL, 0);
        return 0;
    }
    url_ = parts.url;
    host_ = parts.host;
    serverPort_ = parts.port;
    path_ = parts.path;
    hostW_ = AnsiToWide(host_);
    SetState(STATE_OPENED);
    if (!g_AsyncNetwork.CreateSocket(this, 0, SOCK_STREAM, kAllEvents, nullptr)) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return 0;
    }
    SetSocketOptions();
    return 1;
}

int HttpConnection::SetProxy(uint32_t type, uint32_t authType, const std::wstring& host, uint32_t port,
                             const std::wstring& user, const std::wstring& password)
{
    if (type == 0)
        return 1;
    DeleteProxyLayer();
    proxyType_ = type;
    authType_ = authType;
    proxyHost_ = host;
    proxyPort_ = port;
    proxyUser_ = user;
    proxyPassword_ = password;
    keepAlive_ = authType == 2 || authType == 3;
    int layerType = type == 1 ? 4 : type == 2 ? 3 : 0;
    if (!g_layerFactory)
        return 0;
    proxyLayer_ = g_layerFactory(layerType, host, port, user.empty() ? std::wstring() : user,
                                 user.empty() ? std::wstring() : password);
    if (!proxyLayer_)
        return 0;
    return AddLayer(proxyLayer_);
}

int HttpConnection::Connect(uint32_t ip)
{
    memset(&serverAddress_, 0, sizeof serverAddress_);
    serverAddress_.sin_family = AF_INET;
    serverAddress_.sin_port = htons(serverPort_);
    if (ip != 0 && ip != 0xFFFFFFFFu)
        serverAddress_.sin_addr.s_addr = ip;
    if (!g_AsyncNetwork.PostConnect(this, serverAddress_)) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return 0;
    }
    return 1;
}

int HttpConnection::PostRequestText()
{
    char* data = static_cast<char*>(KernelAlloc(request_.size()));
    if (!data) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return 0;
    }
    memcpy(data, request_.data(), request_.size());
    if (!g_AsyncNetwork.PostSend(this, data, static_cast<int>(request_.size()), 0)) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return 0;
    }
    return 1;
}

int HttpConnection::SendRequest(uint64_t begin, uint64_t end, int keepBody, uint64_t stop)
{
    stopAt_ = stop == 0 ? ~0ull : stop;
    continuing_ = false;
    heldBody_.clear();
    rangeBegin_ = begin;
    rangeEnd_ = end;
    keepBody_ = keepBody != 0;
    multipart_ = false;
    if (!BuildRequest()) {
        CloseWithReason(HTTP_ERR_BUILD, 0);
        return 0;
    }
    rebuildOnSend_ = !keepBody_;
    return PostRequestText();
}

int HttpConnection::Post(const std::vector<std::pair<std::string, std::string>>& fields)
{
    method_ = "POST";
    multipart_ = true;
    multipartBody_.clear();
    for (const auto& field : fields) {
        multipartBody_ += "--";
        multipartBody_ += kBoundary;
        multipartBody_ += "\r\nContent-Disposition: form-data; name=\"";
        multipartBody_ += field.first;
        multipartBody_ += "\"\r\n\r\n";
        multipartBody_ += field.second;
        multipartBody_ += "\r\n";
    }
    multipartBody_ += "--";
    multipartBody_ += kBoundary;
    multipartBody_ += "--\r\n";
    if (!BuildRequest()) {
        CloseWithReason(HTTP_ERR_BUILD, 0);
        return 0;
    }
    g_EngineLog.Info(L"[%d.%3d] %s begin post %d bytes", static_cast<int>(taskId_), static_cast<int>(cid_),
                     hostW_.c_str(), static_cast<int>(multipartBody_.size()));
    return PostRequestText();
}

void HttpConnection::Close()
{
    // On the network thread (its close request, a redirect) only the socket goes.
    if (g_AsyncNetwork.GetThreadId() == GetCurrentThreadId()) {
        AsyncSocket::Close();
        return;
    }
    closing_ = true;
    if (g_AsyncNetwork.GetWindow() && g_AsyncNetwork.IsRunning())
        g_AsyncNetwork.CloseSocket(this);
    if (GetSocketHandle() != INVALID_SOCKET)
        AsyncSocket::Close();
    if (state_ != STATE_CLOSED) {
        RemovePending();
        SetState(STATE_CLOSED);
    }
}

int HttpConnection::Reset()
{
    url_.clear();
    urlW_.clear();
    host_.clear();
    path_.clear();
    location_.clear();
    hostW_.clear();
    request_.clear();
    userAgent_.clear();
    referer_.clear();
    multipartBody_.clear();
    sendBuffer_.clear();
    headBuffer_.clear();
    keptBody_.clear();
    tickQueued_ = tickConnectStart_ = tickConnectEnd_ = tickSendStart_ = tickHead_ = tickLastReceive_ = 0;
    tickStateChange_ = 0;
    proxyHost_.clear();
    WipeText(proxyUser_);
    WipeText(proxyPassword_);
    WipeText(proxyAuthLine_);
    authSession_.reset();
    proxyPort_ = proxyType_ = authType_ = 0;
    taskId_ = cid_ = 0;
    serverPort_ = 80;
    memset(&serverAddress_, 0, sizeof serverAddress_);
    serverIp_ = 0;
    expectedSize_ = 0;
    rangeBegin_ = rangeEnd_ = 0;
    contentLength_ = 0;
    totalBytes_ = bodyBytes_ = 0;
    status_ = 0;
    connected_ = writable_ = false;
    closeReason_ = closeParam_ = 0;
    multipart_ = false;
    skipBody_ = 0;
    head_.Reset();
    DeleteProxyLayer();
    connectTimeout_ = 6000;
    sendTimeout_ = receiveTimeout_ = 0;
    connectState_ = kInitial;
    state_ = STATE_CLOSED;
    return 1;
}

int HttpConnection::SetTimeouts(uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs)
{
    connectTimeout_ = connectMs;
    sendTimeout_ = sendMs;
    receiveTimeout_ = receiveMs;
    return 0;
}

int HttpConnection::SetNotifyEvent(HANDLE event)
{
    notify_ = event;
    return 1;
}

int HttpConnection::SetUserAgent(const std::wstring& text)
{
    userAgent_ = WideToAnsi(text);
    return 1;
}

int HttpConnection::SetReferer(const std::wstring& text)
{
    referer_ = WideToAnsi(text);
    return 1;
}

int HttpConnection::SetFollowRedirects(int follow)
{
    followRedirects_ = follow != 0;
    return 1;
}

int HttpConnection::SetKeepBodyLimit(uint64_t limit)
{
    keepBodyLimit_ = limit;
    return 1;
}

// ---------------------------------------------------------------- queries

int HttpConnection::GetStatusCode(uint32_t* status) const
{
    if (!head_.IsComplete())
        return 0;
    if (status)
        *status = static_cast<uint32_t>(head_.GetStatusCode());
    return 1;
}

int HttpConnection::GetFileLength(uint64_t* length) const
{
    if (!head_.IsComplete() || !head_.HasLength())
        return 0;
    if (length)
        *length = head_.GetContentLength();
    return 1;
}

int HttpConnection::IsBodyComplete() const
{
    if (head_.HasRange())
        return bodyBytes_ >= head_.GetRangeLast() - head_.GetRangeFirst() + 1 ? 1 : 0;
    if (head_.HasLength())
        return bodyBytes_ >= head_.GetContentLength() ? 1 : 0;
    return 0;
}

bool HttpConnection::BodyDone() const
{
    if (!head_.IsComplete())
        return false;
    // Without a length the end of the body is the server's close.
    if (!head_.HasRange() && !head_.HasLength())
        return true;
    return IsBodyComplete() != 0;
}

int HttpConnection::ReadKeptBody(void* buffer, uint32_t* length)
{
    if (!length)
        return 0;
    if (*length == 0)
        return 0;
    if (keptBody_.empty()) {
        *length = 0;
        return 1;
    }
    uint32_t n = std::min<uint32_t>(*length, static_cast<uint32_t>(keptBody_.size()));
    memcpy(buffer, keptBody_.data(), n);
    keptBody_.erase(keptBody_.begin(), keptBody_.begin() + n);
    *length = n;
    return 1;
}

int HttpConnection::HasHeaderValue(const char* name, const char* prefix) const
{
    return head_.HasFieldValue(name, prefix);
}

int HttpConnection::GetHeaderList(const char* name, std::string* text) const
{
    if (!text)
        return 0;
    HttpResponseHeader::FieldList fields;
    head_.GetFields(name, fields);
    for (const auto& field : fields)
        *text += "[" + std::string(name) + "___" + field.second + "]";
    return text->empty() ? 0 : 1;
}

// ---------------------------------------------------------------- request

bool HttpConnection::BuildProxyAuthorization()
{
    proxyAuthLine_.clear();
    if (authType_ < 1 || authType_ > 3 || !g_authBuilder)
        return false;
    std::string challenge;
    const std::string* challengePtr = nullptr;
    if (authType_ != 1 && handshake407_) {
        if (!head_.GetField("Proxy-Authenticate", challenge) || challenge.empty())
            return false;
        challengePtr = &challenge;
    }
    return g_authBuilder(&authSession_, authType_, proxyHost_, proxyPort_, proxyUser_, proxyPassword_, challengePtr,
                         &proxyAuthLine_);
}

bool HttpConnection::BuildRequest()
{
    request_.clear();
    request_.reserve(1024);
    std::string target = proxyType_ == 1 ? url_ : (path_.empty() ? "/" : path_);
    request_ += Format("%s %s HTTP/1.1\r\n", method_.c_str(), target.c_str());
    if (proxyType_ == 1) {
        if (!BuildProxyAuthorization())
            return false;
        request_ += proxyAuthLine_;
    }
    request_ += "Accept: */*\r\n";
    request_ += Format("User-Agent: %s\r\n", userAgent_.empty() ? kDefaultUserAgent : userAgent_.c_str());
    request_ += Format("Host: %s\r\n", host_.c_str());
    // A range that ends before the end of the file is asked for with its end, so that the
    // server sends nothing past it; one that runs to the end of the file is asked for open.
    uint64_t askEnd = 0;
    do {
        askEnd = AskEnd();
        // The server sends up to the asked end, or to the end of the file for an open request.
        askedEnd_ = !gridParts_ || proxyType_ != 0 ? 0 : askEnd != ~0ull ? askEnd : expectedSize_ ? expectedSize_ : ~0ull;
    } while (PublishMark());
    if (askEnd != ~0ull)
        request_ += Format("Range: bytes=%lld-%lld\r\n", static_cast<long long>(rangeBegin_),
                           static_cast<long long>(askEnd - 1));
    else if (rangeEnd_ != 0 && rangeEnd_ != ~0ull && rangeBegin_ != 0)
        request_ += Format("Range: bytes=%lld-\r\n", static_cast<long long>(rangeBegin_));
    request_ += keepAlive_ ? "Proxy-Connection: keep-alive\r\n" : "Connection: Close\r\n";
    if (multipart_) {
        request_ += Format("Content-Type: multipart/form-data; boundary=%s\r\n", kBoundary);
        request_ += Format("Content-Length: %d\r\n", static_cast<int>(multipartBody_.size()));
    }
    if (!referer_.empty())
        request_ += Format("Referer: %s\r\n", referer_.c_str());
    request_ += "Cache-Control: no-cache\r\n";
    request_ += "\r\n";
    if (multipart_)
        request_ += multipartBody_;
    return true;
}

// ---------------------------------------------------------------- network thread

void HttpConnection::OnPostedConnect(const sockaddr_in& address)
{
    uint32_t ip = address.sin_addr.s_addr;
    if (ip != 0 && ip != 0xFFFFFFFFu) {
        serverIp_ = ip;
        serverAddress_ = address;
        g_AsyncNetwork.AddPendingConnect(this);
        if (g_AsyncNetwork.IsConnectLimitReached()) {
            connectState_ = kQueued;
            tickQueued_ = GetTickCount();
            return;
        }
        tickConnectStart_ = GetTickCount();
        connectState_ = kConnecting;
        SetState(STATE_CONNECTING);
        if (!AsyncSocket::Connect(reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_)) {
            int error = WSAGetLastError();
            if (state_ == STATE_CLOSED)
                return;  // the proxy layer reported the failure and the connection ended with it
            if (error != WSAEWOULDBLOCK) {
                CloseWithReason(HTTP_ERR_CONNECT, static_cast<uint32_t>(error));
                return;
            }
        }
        std::wstring ipText = FormatIpv4(ip);
        g_EngineLog.Info(L"[%d.%3d] %s(%s) Connecting to %s:%d", static_cast<int>(taskId_), static_cast<int>(cid_),
                         hostW_.c_str(), ipText.c_str(), ipText.c_str(), static_cast<int>(serverPort_));
        return;
    }
    if (host_.empty())
        return;
    g_AsyncNetwork.AddPendingConnect(this);
    tickConnectStart_ = GetTickCount();
    connectState_ = kConnecting;
    SetState(STATE_CONNECTING);
    if (!AsyncSocket::Connect(host_.c_str(), serverPort_)) {
        int error = WSAGetLastError();
        if (state_ == STATE_CLOSED)
            return;  // the proxy layer reported the failure and the connection ended with it
        if (error != WSAEWOULDBLOCK) {
            CloseWithReason(HTTP_ERR_CONNECT, static_cast<uint32_t>(error));
            return;
        }
    }
    g_EngineLog.Info(L"[%d.%3d] Connecting to %s:%d", static_cast<int>(taskId_), static_cast<int>(cid_),
                     hostW_.c_str(), static_cast<int>(serverPort_));
}

void HttpConnection::StartConnect()
{
    uint32_t queuedMs = GetTickCount() - tickQueued_;
    std::wstring ipText = FormatIpv4(serverIp_);
    SetState(STATE_CONNECTING);
    if (!AsyncSocket::Connect(reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_)) {
        int error = WSAGetLastError();
        if (state_ == STATE_CLOSED)
            return;  // the proxy layer reported the failure and the connection ended with it
        if (error != WSAEWOULDBLOCK) {
            g_EngineLog.Info(L"[%d.%3d] %s(%s) Connecting to %s:%d failed, error code:%d %d ms",
                             static_cast<int>(taskId_), static_cast<int>(cid_), hostW_.c_str(), ipText.c_str(),
                             ipText.c_str(), static_cast<int>(serverPort_), error, static_cast<int>(queuedMs));
            CloseWithReason(HTTP_ERR_CONNECT, static_cast<uint32_t>(error));
            return;
        }
    }
    connectState_ = kConnecting;
    tickConnectStart_ = GetTickCount();
    g_EngineLog.Info(L"[%d.%3d] %s(%s) Connecting to %s:%d pending %d ms", static_cast<int>(taskId_),
                     static_cast<int>(cid_), hostW_.c_str(), ipText.c_str(), ipText.c_str(),
                     static_cast<int>(serverPort_), static_cast<int>(queuedMs));
}

void HttpConnection::OnConnect(int error)
{
    tickConnectEnd_ = GetTickCount();
    connectState_ = kDone;
    g_AsyncNetwork.RemovePendingConnect(this);
    g_AsyncNetwork.PumpConnects();
    if (serverIp_ == 0) {
        sockaddr_in peer = {};
        int length = sizeof peer;
        if (GetPeerName(reinterpret_cast<sockaddr*>(&peer), &length))
            serverIp_ = peer.sin_addr.s_addr;
    }
    std::wstring ipText = FormatIpv4(serverIp_);
    if (error) {
        g_EngineLog.Info(L"[%d.%3d] %s(%s) connect failed, %d", static_cast<int>(taskId_), static_cast<int>(cid_),
                         hostW_.c_str(), ipText.c_str(), error);
        CloseWithReason(HTTP_ERR_CONNECT, static_cast<uint32_t>(error));
        return;
    }
    g_EngineLog.Info(L"[%d.%3d] %s(%s) connect ok,cost %d ms", static_cast<int>(taskId_), static_cast<int>(cid_),
                     hostW_.c_str(), ipText.c_str(), static_cast<int>(tickConnectEnd_ - tickConnectStart_));
    connected_ = true;
    SetState(STATE_CONNECTED);
    Notify();
    if (redirectCount_ == 0 && !continuing_)
        g_TaskMgr.SendMsg(taskId_, KMSG_HTTP_CONNECTED, cid_);
    else if (writable_ && !sendBuffer_.empty())
        SendStep();
}

void HttpConnection::OnPostedSend(char* data, int length, uint32_t flags)
{
    tickSendStart_ = GetTickCount();
    sendBuffer_.assign(data, data ? static_cast<size_t>(length) : 0);
    KernelFree(data);
    // A range request goes out with the end its owner gave by now (commands posted after the
    // request ran before this).
    if (rebuildOnSend_) {
        rebuildOnSend_ = false;
        if (BuildRequest())
            sendBuffer_ = request_;
    }
    if (writable_ && connected_)
        SendStep();
}

void HttpConnection::OnPostedSendTo(char* data, int, const sockaddr_in&, uint32_t) { KernelFree(data); }

void HttpConnection::SendStep()
{
    SetState(STATE_SENDING);
    while (!sendBuffer_.empty()) {
        int n = Send(sendBuffer_.data(), static_cast<int>(sendBuffer_.size()));
        if (n == SOCKET_ERROR) {
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                writable_ = false;
                return;
            }
            CloseWithReason(HTTP_ERR_SEND, static_cast<uint32_t>(error));
            return;
        }
        if (n <= 0)
            return;
        g_AsyncNetwork.Traffic().AddHttpSent(static_cast<uint64_t>(n));
        sendBuffer_.erase(0, static_cast<size_t>(n));
    }
    SetState(STATE_WAIT_HEAD);
}

void HttpConnection::OnSend(int error)
{
    writable_ = true;
    if (connected_ && !sendBuffer_.empty())
        SendStep();
}

void HttpConnection::OnReceive(int error)
{
    if (error) {
        CloseWithReason(HTTP_ERR_RECEIVE, static_cast<uint32_t>(error));
        return;
    }
    // Traffic control by messages, flow control by bytes: while either holds, the socket keeps
    // its bytes and TCP slows the server down.
    if (AsyncNetwork::IsTrafficControlled() || KernelFlow::Held()) {
        if (!trafficDeferred_)
            tickDeferred_ = GetTickCount();
        trafficDeferred_ = true;
        return;
    }
    if (state_ == STATE_BODY && IsDownloadBlocked()) {
        limitDeferred_ = true;
        return;
    }
    // An end the owner set is met before the read, though its command may still be queued.
    if (state_ == STATE_BODY)
        PublishMark();
    // At the owner's end of the range nothing more is read: the rest stays with the server.
    uint64_t room = state_ == STATE_BODY ? RoomToEnd() : ~0ull;
    if (room == 0 || !heldBody_.empty())
        return;
    // The bytes go straight into a pooled block that travels on to the task as it is.
    uint32_t want = GetRecvQuota(kReceiveBuffer);
    if (room < want)
        want = static_cast<uint32_t>(room);
    char* block = static_cast<char*>(KernelAllocPooled());
    if (!block) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return;
    }
    int n = Receive(block, static_cast<int>(want));
    if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        KernelFree(block);
        if (e != WSAEWOULDBLOCK)
            CloseWithReason(HTTP_ERR_RECEIVE, static_cast<uint32_t>(e));
        return;
    }
    if (n <= 0) {
        KernelFree(block);
        return;
    }
    // What the socket already holds joins this read (fewer, larger messages), within the
    // allowance; a would-block or an error waits for the next event.
    while (static_cast<uint32_t>(n) < want && state_ == STATE_BODY) {
        int more = Receive(block + n, static_cast<int>(want - static_cast<uint32_t>(n)));
        if (more <= 0)
            break;
        n += more;
    }
    g_AsyncNetwork.Traffic().AddHttpReceived(static_cast<uint64_t>(n));
    totalBytes_ += static_cast<uint64_t>(n);
    uint32_t length = static_cast<uint32_t>(n);
    uint32_t at = ConsumeHead(block, length);
    if (GetSocketHandle() == INVALID_SOCKET || state_ == STATE_CLOSED) {
        KernelFree(block);
        return;
    }
    if (state_ == STATE_BODY && at < length) {
        if (at == 0 && !keepBody_ && length >= kSmallRead)
            OnBodyBlock(block, length);  // the block is the task's now
        else {
            OnBody(block + at, length - at);
            KernelFree(block);
        }
    } else {
        KernelFree(block);
    }
    tickLastReceive_ = GetTickCount();
    tickStateChange_ = tickLastReceive_;
    MeasureRate();
    PublishMark();
    if (state_ == STATE_BODY && GetSocketHandle() != INVALID_SOCKET && WantsMore())
        Continue();
}

void HttpConnection::OnBodyBlock(char* block, uint32_t length)
{
    if (RoomToEnd() < length || !heldBody_.empty()) {
        OnBody(block, length);
        KernelFree(block);
        return;
    }
    LimiterConsumeDownload(length);
    if (!g_TaskMgr.SendMsgBlock(taskId_, KMSG_HTTP_DATA, cid_, rangeBegin_ + bodyBytes_, block, length)) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return;
    }
    bodyBytes_ += length;
}

// Takes head bytes (and the skipped body of a 407 answered on this socket, which comes before
// the next head) while the connection waits for its head; returns how many were taken.
uint32_t HttpConnection::ConsumeHead(const char* bytes, uint32_t length)
{
    uint32_t at = 0;
    while (at < length && state_ == STATE_WAIT_HEAD) {
        if (skipBody_) {
            uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(skipBody_, length - at));
            skipBody_ -= k;
            at += k;
            continue;
        }
        at += OnHeader(bytes + at, length - at);
        if (!head_.IsComplete())
            break;
    }
    return at;
}

uint32_t HttpConnection::OnHeader(const char* bytes, uint32_t length)
{
    size_t before = headBuffer_.size();
    headBuffer_.append(bytes, length);
    if (!head_.Parse(headBuffer_.data(), static_cast<int>(headBuffer_.size()))) {
        std::string hex;
        char pair[4];
        for (size_t i = 0; i < headBuffer_.size() && i < 50; ++i) {
            snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(headBuffer_[i]));
            hex += pair;
        }
        Event(taskId_, L"HTTP_INVALID_HEADER",
              FormatWString(L"Cid(%u)-IP(%ls)-size(%u)-hex:%s", cid_, FormatIpv4(serverIp_).c_str(),
                            static_cast<unsigned>(headBuffer_.size()), hex.c_str()));
        CloseWithReason(HTTP_ERR_BAD_HEAD, 0);
        return length;
    }
    if (!head_.IsComplete())
        return length;
    uint32_t consumed = static_cast<uint32_t>(head_.GetHeadSize() - before);
    headBuffer_.clear();
    ParseCdnInfo();
    contentLength_ = head_.GetContentLength();
    uint32_t status = static_cast<uint32_t>(head_.GetStatusCode());
    if (status == 206 && (!head_.HasRange() || !RangeAnswerFits())) {
        // A part that is not the one asked for (or lies past the file) would be written at
        // the wrong place: refuse it like any head that contradicts the request.
        g_EngineLog.Error(L"[%d.%3d] %s(%s) Content-Range %I64d-%I64d does not answer the range from %I64d",
                          static_cast<int>(taskId_), static_cast<int>(cid_), hostW_.c_str(),
                          FormatIpv4(serverIp_).c_str(), static_cast<long long>(head_.GetRangeFirst()),
                          static_cast<long long>(head_.GetRangeLast()), static_cast<long long>(rangeBegin_));
        CloseWithReason(HTTP_ERR_BAD_HEAD, 0);
        return length;
    }
    if (status == 206 && head_.HasRange()) {
        rangeBegin_ = head_.GetRangeFirst();
        rangeEnd_ = head_.GetRangeLast();
        // A download asked for before the size was known learns it here; the rest of the range
        // follows in parts.
        if (gridParts_ && expectedSize_ == 0 && head_.HasLength())
            expectedSize_ = head_.GetContentLength();
    }
    // A whole file comes to a request that was not taken as ranged.
    if (status == 200 && gridParts_ && proxyType_ == 0)
        askedEnd_ = head_.HasLength() ? head_.GetContentLength() : ~0ull;
    status_ = status;
    location_ = head_.GetLocation();
    tickHead_ = GetTickCount();
    heldMs_ = 0;
    g_EngineLog.Info(L"[%d.%3d] %s(%s) Receive Header Completed , %d bytes , status code:%d , Content-Length : %I64d",
                     static_cast<int>(taskId_), static_cast<int>(cid_), hostW_.c_str(), FormatIpv4(serverIp_).c_str(),
                     static_cast<int>(head_.GetHeadSize()), static_cast<int>(status),
                     static_cast<long long>(contentLength_));

    bool redirect = status == 301 || status == 302 || status == 303 || status == 307;
    if (redirect || status == 200 || status == 206 || status == 304) {
        SetState(STATE_BODY);
        Publish();
        if (continuing_ && status != 206) {
            // The next part of a range must be that part.
            CloseWithReason(HTTP_ERR_BAD_HEAD, 0);
            return length;
        }
        std::string facts = EncodeHeadFacts(HeadFacts(redirect));
        if (!continuing_)
            g_TaskMgr.SendMsg(taskId_, KMSG_HTTP_HEADER, cid_, status, 0, facts.data(), facts.size());
        if (redirect) {
            ++redirectCount_;
            ++redirectTotal_;
            if (redirectCount_ > kMaxRedirects)
                CloseWithReason(HTTP_ERR_TOO_MANY_REDIRECTS, 0);
            else if (location_.empty())
                CloseWithReason(HTTP_ERR_NO_LOCATION, 0);
            else if (!followRedirects_)
                CloseWithReason(HTTP_ERR_STATUS, status);
            else
                FollowRedirect();
            return length;
        }
        if (status == 200 || status == 206)
            redirectCount_ = 0;
        // A 200 carries the file from its first byte, whatever range was asked for.
        if (status == 200)
            rangeBegin_ = 0;
        bool chunked = MatchesOverOwnLength(head_.GetTransferEncoding(), "chunked");
        bool gzip = MatchesOverOwnLength(head_.GetContentEncoding(), "gzip");
        if (chunked || gzip || head_.HasRefusedCoding()) {
            CloseWithReason(HTTP_ERR_CODING, 0);
            return length;
        }
        if (keepBody_) {
            uint64_t size = 0;
            if (status == 200)
                size = head_.GetContentLength();
            else if (status == 206 && head_.HasRange())
                size = head_.GetRangeLast() - head_.GetRangeFirst() + 1;
            if (size >= keepBodyLimit_) {
                CloseWithReason(HTTP_ERR_BODY_TOO_LARGE, 0);
                return length;
            }
            keptBody_.reserve(static_cast<size_t>(size));
        }
        Notify();
        return consumed;
    }
    if (status == 407 && proxyType_ == 1) {
        std::string challenge;
        bool offered = head_.GetField("Proxy-Authenticate", challenge) != 0;
        if (!handshake407_ && (authType_ == 2 || authType_ == 3) && offered) {
            keepAlive_ = head_.HasFieldValue("Proxy-Connection", "Keep-Alive") != 0;
            const char* scheme = authType_ == 2 ? "NTLM" : "Negotiate";
            // Only an offer with a token after the scheme word continues the handshake: the bare
            // word answers the first token with a refusal.
            if (StartsWithNoCase(challenge, scheme) &&
                challenge.find_first_not_of(" \t", strlen(scheme)) != std::string::npos) {
                handshake407_ = true;
                skipBody_ = head_.HasLength() ? head_.GetContentLength() : 0;
                ResendWithChallenge();
                return consumed;
            }
        }
        CloseWithReason(HTTP_ERR_PROXY_AUTH, 0);
        return length;
    }
    CloseWithReason(HTTP_ERR_STATUS, status);
    return length;
}

HttpHeadFacts HttpConnection::HeadFacts(bool redirect) const
{
    HttpHeadFacts f;
    f.status = status_;
    f.hasLength = head_.HasLength() != 0;
    f.fileLength = f.hasLength ? head_.GetContentLength() : 0;
    f.rangeFirst = rangeBegin_;
    f.url = url_;
    f.host = host_;
    if (redirect)
        f.location = ResolveLocation(url_, location_.substr(0, 1023));
    f.cdnTag = cdnTag_;
    f.serverText = serverText_;
    f.redirectTotal = redirectTotal_;
    return f;
}

HttpCloseFacts HttpConnection::CloseFacts() const
{
    HttpCloseFacts f;
    f.reason = closeReason_;
    f.param = closeParam_;
    GetStatusCode(&f.status);
    f.ip = serverIp_;
    f.redirectTotal = redirectTotal_;
    f.host = host_;
    f.cdnTag = cdnTag_;
    f.serverText = serverText_;
    HttpResponseHeader::FieldList fields;
    head_.GetFields("Proxy-Authenticate", fields);
    for (const auto& field : fields)
        f.proxyAuthenticate.push_back(field.second);
    return f;
}

bool HttpConnection::RangeAnswerFits() const
{
    uint64_t first = head_.GetRangeFirst();
    uint64_t last = head_.GetRangeLast();
    if (first != rangeBegin_ || last < first)
        return false;
    // The total of the Content-Range (0 for "*") and the size the owner expects both bound it.
    uint64_t total = head_.HasLength() ? head_.GetContentLength() : 0;
    if (total != 0 && last >= total)
        return false;
    // A total that is not the expected size goes to the owner, which refuses the head as a
    // different length (or starts afresh when its size was only a resume file's).
    if (expectedSize_ != 0 && last >= expectedSize_ && (total == 0 || total == expectedSize_))
        return false;
    // A Content-Length beside the Content-Range must count the same bytes (a total that is
    // not the known size is left to the owner, which blocks the address for it).
    std::string field;
    if ((expectedSize_ == 0 || total == expectedSize_) && head_.GetField("Content-Length", field)) {
        size_t i = 0;
        while (i < field.size() && (field[i] == ' ' || field[i] == '\t'))
            ++i;
        uint64_t count = 0;
        size_t digits = 0;
        for (; i < field.size() && field[i] >= '0' && field[i] <= '9' && digits < 20; ++i, ++digits)
            count = count * 10 + static_cast<uint64_t>(field[i] - '0');
        while (i < field.size() && (field[i] == ' ' || field[i] == '\t'))
            ++i;
        if (digits == 0 || digits >= 20 || i != field.size() || count != last - first + 1)
            return false;
    }
    return true;
}

void HttpConnection::OnBody(const char* bytes, uint32_t length)
{
    if (!keepBody_) {
        // Bytes past the owner's end wait (a head read can bring them along).
        uint64_t room = RoomToEnd();
        if (!heldBody_.empty() || room < length) {
            uint32_t take = heldBody_.empty() ? static_cast<uint32_t>(room) : 0;
            heldBody_.append(bytes + take, length - take);
            length = take;
            if (length == 0)
                return;
        }
    }
    LimiterConsumeDownload(length);
    if (!keepBody_) {
        if (!g_TaskMgr.SendMsg(taskId_, KMSG_HTTP_DATA, cid_, rangeBegin_ + bodyBytes_, 0, bytes, length)) {
            // Bytes the task never got must not be counted as delivered: the offsets of all
            // that follows would be wrong.
            CloseWithReason(HTTP_ERR_POST, 0);
            return;
        }
        bodyBytes_ += length;
        return;
    }
    if (keptBody_.size() + length >= keepBodyLimit_) {
        CloseWithReason(HTTP_ERR_BODY_TOO_LARGE, 0);
        return;
    }
    keptBody_.insert(keptBody_.end(), bytes, bytes + length);
    bodyBytes_ += length;
}

void HttpConnection::ResendWithChallenge()
{
    request_.clear();
    sendBuffer_.clear();
    headBuffer_.clear();
    if (!BuildRequest()) {
        CloseWithReason(HTTP_ERR_BUILD, 0);
        return;
    }
    char* data = static_cast<char*>(KernelAlloc(request_.size()));
    if (!data) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return;
    }
    memcpy(data, request_.data(), request_.size());
    OnPostedSend(data, static_cast<int>(request_.size()), 0);
    if (state_ != STATE_CLOSED)
        SetState(STATE_WAIT_HEAD);
}

// No lingering at close; a small receive buffer when the download limit is low.
void HttpConnection::SetSocketOptions()
{
    linger off{0, 0};
    SetSockOpt(SO_LINGER, &off, sizeof off);
    uint32_t limit = GetDownloadLimit();
    int rcvbuf = limit != 0 && limit <= 0x1FFFF ? 4096 : 0x20000;
    SetSockOpt(SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

void HttpConnection::FollowRedirect()
{
    handshake407_ = false;
    std::string target = ResolveLocation(url_, location_);
    request_.clear();
    sendBuffer_.clear();
    headBuffer_.clear();
    head_.Reset();
    DeleteProxyLayer();
    AsyncSocket::Close();
    connected_ = false;
    writable_ = false;
    skipBody_ = 0;
    // Only plain http is followed.
    if (!StartsWithNoCase(target, "http://")) {
        CloseWithReason(HTTP_ERR_NO_LOCATION, 0);
        return;
    }
    HttpUrlParts parts;
    if (!CrackUrl(target, &parts)) {
        CloseWithReason(HTTP_ERR_URL, 0);
        return;
    }
    url_ = parts.url;
    host_ = parts.host;
    serverPort_ = parts.port;
    path_ = parts.path;
    serverAddress_.sin_addr.s_addr = 0;  // a later part of the range goes to the new host by name
    if (proxyType_ && !SetProxy(proxyType_, authType_, proxyHost_, proxyPort_, proxyUser_, proxyPassword_)) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return;
    }
    if (!Create(0, SOCK_STREAM, kAllEvents, nullptr)) {
        CloseWithReason(HTTP_ERR_POST, 0);
        return;
    }
    SetSocketOptions();
    hostW_ = AnsiToWide(host_);
    bodyBytes_ = 0;
    if (!BuildRequest()) {
        CloseWithReason(HTTP_ERR_BUILD, 0);
        return;
    }
    sendBuffer_ = request_;
    tickConnectStart_ = GetTickCount();
    SetState(STATE_CONNECTING);
    if (!AsyncSocket::Connect(host_.c_str(), serverPort_)) {
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            CloseWithReason(HTTP_ERR_CONNECT, static_cast<uint32_t>(error));
            return;
        }
    }
    Notify();
}

void HttpConnection::DrainAtClose()
{
    // Everything the peer sent before its close is read now: no byte is lost at the close.
    for (int round = 0; round < 256 && GetSocketHandle() != INVALID_SOCKET; ++round) {
        if (state_ != STATE_WAIT_HEAD && state_ != STATE_BODY)
            return;
        // Past the owner's end nothing is wanted: the connection ends here anyway.
        if (state_ == STATE_BODY && (RoomToEnd() == 0 || !heldBody_.empty()))
            return;
        int n = Receive(g_receiveBuffer, static_cast<int>(kReceiveBuffer));
        if (n == SOCKET_ERROR) {
            int e = WSAGetLastError();
            if (e != WSAEWOULDBLOCK)
                CloseWithReason(HTTP_ERR_RECEIVE, static_cast<uint32_t>(e));
            return;
        }
        if (n <= 0)
            return;
        g_AsyncNetwork.Traffic().AddHttpReceived(static_cast<uint64_t>(n));
        totalBytes_ += static_cast<uint64_t>(n);
        uint32_t length = static_cast<uint32_t>(n);
        uint32_t at = ConsumeHead(g_receiveBuffer, length);
        if (state_ == STATE_BODY && at < length)
            OnBody(g_receiveBuffer + at, length - at);
        PublishMark();
    }
}

void HttpConnection::OnClose(int error)
{
    uint32_t before = state_;
    if (!closing_)
        DrainAtClose();
    if (state_ == STATE_CLOSED && before != STATE_CLOSED && !closing_)
        return;  // the drained bytes ended the connection with a reason of their own
    if (!closing_ && error == 0 && state_ == STATE_BODY && WantsMore()) {
        Continue();
        return;
    }
    before = state_;
    uint32_t now = GetTickCount();
    g_EngineLog.Info(L"[%d.%3d] %s(%s) closed, error code %d, api %d, state %d, downloaded %I64d, %d ms",
                     static_cast<int>(taskId_), static_cast<int>(cid_), hostW_.c_str(), FormatIpv4(serverIp_).c_str(),
                     error, WSAGetLastError(), static_cast<int>(before), static_cast<long long>(bodyBytes_),
                     static_cast<int>(now - tickStateChange_));
    DeleteProxyLayer();
    if (!connected_)
        tickConnectEnd_ = tickHead_ = now;
    RemovePending();
    bool complete = before == STATE_BODY && BodyDone();
    SetState(STATE_CLOSED);
    connected_ = writable_ = false;
    Notify();
    if (closing_ || before == STATE_CLOSED)
        return;
    if (error != 0)
        CloseWithReason(HTTP_ERR_PEER_CLOSED, static_cast<uint32_t>(error));
    else if (!complete)
        // A clean close before the end of the body is reported at once, not found by a time-out.
        CloseWithReason(HTTP_ERR_PEER_CLOSED, 0);
}

void HttpConnection::CloseWithReason(uint32_t reason, uint32_t param)
{
    bool networkThread = g_AsyncNetwork.GetThreadId() == GetCurrentThreadId();
    if (networkThread || GetSocketHandle() == INVALID_SOCKET || !g_AsyncNetwork.GetWindow()) {
        AsyncSocket::Close();
    } else {
        // A failure found on the owner's thread: the network thread lets the socket go.
        closing_ = true;
        g_AsyncNetwork.CloseSocket(this);
        if (GetSocketHandle() != INVALID_SOCKET)
            AsyncSocket::Close();
    }
    DeleteProxyLayer();
    RemovePending();
    uint32_t previous = tickStateChange_;
    SetState(STATE_CLOSED);
    connected_ = writable_ = false;
    closeReason_ = reason;
    closeParam_ = param;
    Publish();
    std::string facts = EncodeCloseFacts(CloseFacts());
    g_TaskMgr.SendMsg(taskId_, KMSG_HTTP_CLOSED, cid_, reason, 0, facts.data(), facts.size());
    Notify();
    g_EngineLog.Info(L"[%d.%3d] %s(%s) disconnected, reason %d, api %d, state %d, downloaded %I64d, %d ms",
                     static_cast<int>(taskId_), static_cast<int>(cid_), hostW_.c_str(), FormatIpv4(serverIp_).c_str(),
                     static_cast<int>(reason), static_cast<int>(param), static_cast<int>(STATE_CLOSED),
                     static_cast<long long>(bodyBytes_), static_cast<int>(tickStateChange_ - previous));
}

int HttpConnection::OnTimer(uint32_t now)
{
    if (limitDeferred_ && !IsDownloadBlocked()) {
        limitDeferred_ = false;
        OnReceive(0);
        return GetSocketHandle() == INVALID_SOCKET && state_ == STATE_CLOSED ? -1 : 0;
    }
    if (trafficDeferred_ && !AsyncNetwork::IsTrafficControlled() && !KernelFlow::Held()) {
        trafficDeferred_ = false;
        heldMs_ += now - tickDeferred_;
        OnReceive(0);
        return GetSocketHandle() == INVALID_SOCKET && state_ == STATE_CLOSED ? -1 : 0;
    }
    uint32_t elapsed = now - tickStateChange_;
    switch (state_) {
    case STATE_CONNECTING:
        if (connectTimeout_ && connectTimeout_ < elapsed)
            CloseWithReason(HTTP_ERR_CONNECT_TIMEOUT, 0);
        break;
    case STATE_SENDING:
        if (sendTimeout_ && sendTimeout_ < elapsed)
            CloseWithReason(HTTP_ERR_SEND_TIMEOUT, 0);
        break;
    case STATE_WAIT_HEAD:
        if (receiveTimeout_ && receiveTimeout_ < elapsed)
            CloseWithReason(HTTP_ERR_HEAD_TIMEOUT, 0);
        break;
    case STATE_BODY:
        if (receiveTimeout_ && receiveTimeout_ < elapsed)
            CloseWithReason(HTTP_ERR_BODY_TIMEOUT, 0);
        break;
    default:
        break;
    }
    return 0;
}

int HttpConnection::OnLayerCallback(SocketLayer* layer, int kind, intptr_t type, intptr_t param)
{
    if (layer != proxyLayer_ || kind != 1)
        return 1;
    switch (type) {
    case 1:
        CloseWithReason(HTTP_ERR_PROXY_1, static_cast<uint32_t>(param));
        break;
    case 2:
        CloseWithReason(HTTP_ERR_PROXY_2, 0);
        break;
    case 3:
    case 5:
    case 6:
        CloseWithReason(HTTP_ERR_PROXY_AUTH, 0);
        break;
    default:
        CloseWithReason(HTTP_CLOSE_PROXY_LAYER, 0);
        break;
    }
    return 1;
}

void HttpConnection::OnPostedResolve(const wchar_t* host)
{
    // Nothing in the engine asks a connection to look a name up on its own.
    if (!host)
        CloseWithReason(HTTP_ERR_RESOLVE, static_cast<uint32_t>(WSAEINVAL));
}

void HttpConnection::OnResolved(int error, const hostent* entry)
{
    if (error || !entry) {
        g_EngineLog.Info(L"DNS Error %d", error);
        return;
    }
    std::wstring list;
    for (int i = 0; entry->h_addr_list && entry->h_addr_list[i]; ++i) {
        uint32_t ip;
        memcpy(&ip, entry->h_addr_list[i], 4);
        if (!list.empty())
            list += L",";
        list += FormatIpv4(ip);
    }
    g_EngineLog.Info(L"DNS Result :%s ", list.c_str());
}

void HttpConnection::ParseCdnInfo()
{
    serverText_ = head_.GetServer();
    std::replace(serverText_.begin(), serverText_.end(), '/', '_');
    cdnTag_.clear();
    std::string value;
    if (head_.GetField("Powered-By-ChinaCache", value)) {
        cdnTag_ = "cc";
    } else if (head_.GetField("X-Cache", value)) {
        if (value.find("fastweb") != std::string::npos)
            cdnTag_ = "fw";
    } else {
        HttpResponseHeader::FieldList cookies;
        head_.GetFields("Set-Cookie", cookies);
        for (const auto& cookie : cookies)
            if (cookie.second.find(KYV_HTTP_CDN_COOKIE_DOMAIN) != std::string::npos) {
                cdnTag_ = KYV_HTTP_CDN_COOKIE_TAG;
                break;
            }
    }
    if (cdnTag_.empty())
        head_.GetField("Via", cdnTag_);
    for (char& c : cdnTag_) {
        if (c == '/' || c == ',' || c == ':')
            c = '_';
        else if (c == '(' || c == ')')
            c = '|';
    }
}
