#include "kyvnet/DownloadObject.h"

#include <wininet.h>
#include <ws2tcpip.h>

#include <process.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kyvnet {

// Converts to the ANSI code page. Null gives an empty string, which QueryProxy relies on when
// there is no bypass list. The size reported by the system includes the terminator, which is cut
// off again.
std::string Narrow(const wchar_t* s)
{
    std::string out;
    if (!s)
        return out;
    int n = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        out.resize(size_t(n));
        WideCharToMultiByte(CP_ACP, 0, s, -1, &out[0], n, nullptr, nullptr);
        out.resize(size_t(n - 1));
    }
    return out;
}

namespace {

constexpr DWORD kSliceMs = 50;
constexpr size_t kMaxHead = 65536;

// Copies character by character without a code page, which leaves ASCII text unchanged.
std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

std::wstring Format(const wchar_t* format, long value)
{
    wchar_t buf[160];
    swprintf(buf, 160, format, value);
    return buf;
}

// INTERNET_PROXY_INFO of the wide entry point.
struct ProxyInfoW
{
    DWORD dwAccessType;
    LPCWSTR lpszProxy;
    LPCWSTR lpszProxyBypass;
};

// The user's proxy, as WinINet reads it from the Internet settings.
bool QueryProxy(const std::string& host, std::string* proxyHost, uint16_t* proxyPort)
{
    DWORD size = 0;
    // The first call only asks for the size. The second gets 16 bytes more than that.
    InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
    if (size < sizeof(ProxyInfoW) || size > 65536)
        return false;
    std::vector<uint8_t> buf(size + 16);
    size = DWORD(buf.size());
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, buf.data(), &size))
        return false;
    auto* info = reinterpret_cast<ProxyInfoW*>(buf.data());
    // A direct connection, or settings that name no proxy, answer false, and the caller then
    // connects to the host itself.
    if (info->dwAccessType != INTERNET_OPEN_TYPE_PROXY || !info->lpszProxy)
        return false;
    return ChooseProxy(Narrow(info->lpszProxy), Narrow(info->lpszProxyBypass), host, proxyHost, proxyPort);
}

// Owns the socket of one attempt, so each early return in Attempt closes the connection.
class Socket
{
public:
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket()
    {
        if (s_ != INVALID_SOCKET)
            closesocket(s_);
    }
    SOCKET get() const { return s_; }

private:
    SOCKET s_;
};

} // namespace

DownloadObject::DownloadObject()
{
    InitializeCriticalSection(&lock_);
}

// The worker uses this object's members and lock, so it has to end before they are destroyed. The
// wait lasts until the worker notices the cancel.
DownloadObject::~DownloadObject()
{
    Cancel();
    Wait();
    DeleteCriticalSection(&lock_);
}

// Begins a download, or answers false while an earlier one is running. The object can be used
// again once its worker has ended. A timeout of 0 selects the default.
bool DownloadObject::Start(const std::string& url, const std::string& localFile, uint32_t flags,
                           uint32_t maxReconnects, uint32_t connectTimeoutMs, uint32_t stallTimeoutMs)
{
    if (thread_) {
        if (WaitForSingleObject(thread_, 0) != WAIT_OBJECT_0)
            return false;  // still running
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    // No worker exists at this point, so these fields are set without the lock; the worker reads
    // them after it starts.
    urlText_ = url;
    localFile_ = localFile;
    flags_ = flags;
    maxReconnects_ = maxReconnects;
    connectTimeoutMs_ = connectTimeoutMs ? connectTimeoutMs : uint32_t(KYVNET_DEFAULT_CONNECT_TIMEOUT_MS);
    stallTimeoutMs_ = stallTimeoutMs ? stallTimeoutMs : uint32_t(KYVNET_DEFAULT_STALL_TIMEOUT_MS);
    cancel_ = false;
    httpStatus_ = 0;
    attempts_ = 0;
    EnterCriticalSection(&lock_);
    contentLength_ = received_ = resumed_ = 0;
    speed_ = 0;
    error_ = KYVNET_OK;
    errorText_.clear();
    LeaveCriticalSection(&lock_);
    // Set before the thread exists, so a caller polling right after Start does not see the ENDED
    // state of the previous download.
    SetState(KYVNET_STATE_CONNECTING);
    uintptr_t t = _beginthreadex(nullptr, 0, &DownloadObject::ThreadEntry, this, 0, nullptr);
    if (!t) {
        Fail(KYVNET_ERR_RESOURCES, L"no thread for the download");
        SetState(KYVNET_STATE_ENDED);
        return false;
    }
    thread_ = reinterpret_cast<HANDLE>(t);
    return true;
}

// Only raises a flag and returns at once; the worker checks it between its short waits.
void DownloadObject::Cancel()
{
    cancel_ = true;
}

void DownloadObject::Wait()
{
    if (thread_)
        WaitForSingleObject(thread_, INFINITE);
}

// The values are read one after another and not as one snapshot, so they may belong to slightly
// different moments.
int DownloadObject::State(int* httpStatus, int* attempt)
{
    if (httpStatus)
        *httpStatus = httpStatus_.load();
    if (attempt)
        *attempt = attempts_.load();
    return state_.load();
}

// 0 before a response has told the size, and also when the server gave none.
uint64_t DownloadObject::ContentLength()
{
    EnterCriticalSection(&lock_);
    uint64_t v = contentLength_;
    LeaveCriticalSection(&lock_);
    return v;
}

uint64_t DownloadObject::ReceivedLength()
{
    EnterCriticalSection(&lock_);
    uint64_t v = received_;
    LeaveCriticalSection(&lock_);
    return v;
}

uint64_t DownloadObject::ResumedLength()
{
    EnterCriticalSection(&lock_);
    uint64_t v = resumed_;
    LeaveCriticalSection(&lock_);
    return v;
}

uint32_t DownloadObject::CurrentSpeed()
{
    EnterCriticalSection(&lock_);
    uint32_t v = speed_;
    LeaveCriticalSection(&lock_);
    return v;
}

// The text is copied to a separate member, so the returned pointer stays valid while the worker
// records new errors, until the next call of this method. An empty text is returned as null.
int DownloadObject::LastError(const char** text)
{
    EnterCriticalSection(&lock_);
    int code = error_;
    errorTextAOut_ = errorTextA_;
    if (text)
        *text = errorTextAOut_.empty() ? nullptr : errorTextAOut_.c_str();
    LeaveCriticalSection(&lock_);
    return code;
}

int DownloadObject::LastErrorW(const wchar_t** text)
{
    EnterCriticalSection(&lock_);
    int code = error_;
    errorTextOut_ = errorText_;
    if (text)
        *text = errorTextOut_.empty() ? nullptr : errorTextOut_.c_str();
    LeaveCriticalSection(&lock_);
    return code;
}

// Sets the code and both forms of the text under one lock, so a reader never gets the code of one
// error with the text of another. KYVNET_OK with an empty text clears the error.
void DownloadObject::Fail(int code, const std::wstring& text)
{
    EnterCriticalSection(&lock_);
    error_ = code;
    errorText_ = text;
    errorTextA_ = Narrow(text.c_str());
    LeaveCriticalSection(&lock_);
}

void DownloadObject::AddReceived(uint64_t n)
{
    EnterCriticalSection(&lock_);
    received_ += n;
    LeaveCriticalSection(&lock_);
}

// Updates the speed once at least a second has passed: 300000 bytes in 1500 ms give 200000 bytes
// per second. Between updates the last figure stands.
void DownloadObject::TickSpeed()
{
    DWORD now = GetTickCount();
    EnterCriticalSection(&lock_);
    DWORD elapsed = now - speedTick_;
    if (elapsed >= 1000) {
        speed_ = uint32_t((received_ - speedBytes_) * 1000 / elapsed);
        speedTick_ = now;
        speedBytes_ = received_;
    }
    LeaveCriticalSection(&lock_);
}

unsigned __stdcall DownloadObject::ThreadEntry(void* self)
{
    static_cast<DownloadObject*>(self)->Run();
    return 0;
}

// Runs the whole download on the worker thread. Each way out records its error before it sets
// ENDED, so a caller that sees ENDED can read the final result.
void DownloadObject::Run()
{
    Url url;
    if (!ParseUrl(urlText_, &url)) {
        Fail(KYVNET_ERR_URL, L"not an http:// URL");
        SetState(KYVNET_STATE_ENDED);
        return;
    }
    file_ = CreateFileA(localFile_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        Fail(KYVNET_ERR_FILE, Format(L"cannot open the local file (error %ld)", long(GetLastError())));
        SetState(KYVNET_STATE_ENDED);
        return;
    }
    uint64_t have = 0;
    LARGE_INTEGER size;
    // When resuming, the bytes already in the file count as received. Otherwise the file is cut to
    // nothing, as the pointer stands at its start after opening.
    if ((flags_ & KYVNET_FLAG_RESUME) && GetFileSizeEx(file_, &size))
        have = uint64_t(size.QuadPart);
    else
        SetEndOfFile(file_);
    EnterCriticalSection(&lock_);
    resumed_ = received_ = have;
    // The speed is measured from the resume point, so bytes of an earlier run do not appear as a
    // burst.
    speedTick_ = GetTickCount();
    speedBytes_ = have;
    LeaveCriticalSection(&lock_);

    uint32_t reconnects = maxReconnects_;
    int redirects = 0;
    for (;;) {
        Url next;
        Step step = Attempt(url, &next);
        // Redirects have their own limit and do not use up reconnects. The partial file stays, and
        // the next attempt asks for the same offset at the new address.
        if (step == Step::Redirect) {
            if (++redirects > KYVNET_MAX_REDIRECTS) {
                Fail(KYVNET_ERR_REDIRECTS, L"too many redirects");
                break;
            }
            url = next;
            continue;
        }
        // Clears the error of the broken attempt, so callers do not see a failure while a new
        // attempt is under way.
        if (step == Step::Retry && reconnects > 0 && !Cancelled()) {
            reconnects--;
            Fail(KYVNET_OK, std::wstring());
            continue;
        }
        if (step == Step::Done)
            Fail(KYVNET_OK, std::wstring());
        break;
    }
    // The file is closed before ENDED is set, so a caller waiting for that state can open or move
    // it.
    FlushFileBuffers(file_);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    EnterCriticalSection(&lock_);
    speed_ = 0;
    LeaveCriticalSection(&lock_);
    connectState_ = KYVNET_CONN_NONE;
    SetState(KYVNET_STATE_ENDED);
}

bool DownloadObject::Resolve(const std::string& host, uint16_t port, sockaddr_in* addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    unsigned long ip = inet_addr(host.c_str());
    if (ip != INADDR_NONE || host == "255.255.255.255") {
        addr->sin_addr.s_addr = ip;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) {
        Fail(KYVNET_ERR_LOOKUP, L"host not found: " + Widen(host));
        return false;
    }
    addr->sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    // getaddrinfo blocks and cannot be interrupted, so a cancel made during the lookup is noticed
    // here.
    if (Cancelled()) {
        Fail(KYVNET_ERR_CANCELLED, L"cancelled");
        return false;
    }
    return true;
}

// Waits for a non-blocking connect in slices of 50 ms, checking for cancel and timeout between
// them.
bool DownloadObject::Connect(SOCKET s, const sockaddr_in& addr)
{
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
        Fail(KYVNET_ERR_CONNECT, Format(L"connect failed (error %ld)", long(err)));
        return false;
    }
    DWORD start = GetTickCount();
    for (;;) {
        if (Cancelled()) {
            Fail(KYVNET_ERR_CANCELLED, L"cancelled");
            return false;
        }
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 gives 512 ms.
        if (GetTickCount() - start >= connectTimeoutMs_) {
            Fail(KYVNET_ERR_CONNECT_TIMEOUT, L"connect timed out");
            return false;
        }
        fd_set w, e;
        FD_ZERO(&w);
        FD_ZERO(&e);
        FD_SET(s, &w);
        FD_SET(s, &e);
        timeval tv{0, long(kSliceMs) * 1000};
        int n = select(0, nullptr, &w, &e, &tv);
        if (n == SOCKET_ERROR) {
            Fail(KYVNET_ERR_CONNECT, Format(L"connect failed (error %ld)", long(WSAGetLastError())));
            return false;
        }
        // Winsock reports success through the write set and failure through the exception set.
        // SO_ERROR holds the reason; if it is 0 despite an exception, "refused" is reported.
        if (n > 0) {
            int soError = 0;
            int len = sizeof soError;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
            if (FD_ISSET(s, &e) || soError != 0) {
                Fail(KYVNET_ERR_CONNECT, Format(L"connect failed (error %ld)", long(soError ? soError : WSAECONNREFUSED)));
                return false;
            }
            return true;
        }
    }
}

// send may take only part of the data, so the loop goes on from what was accepted. The timeout
// restarts with each piece and thus limits a standstill, not the whole transfer.
bool DownloadObject::SendAll(SOCKET s, const std::string& data)
{
    size_t done = 0;
    DWORD last = GetTickCount();
    while (done < data.size()) {
        if (Cancelled()) {
            Fail(KYVNET_ERR_CANCELLED, L"cancelled");
            return false;
        }
        int n = send(s, data.data() + done, int(data.size() - done), 0);
        if (n > 0) {
            done += size_t(n);
            last = GetTickCount();
            continue;
        }
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            Fail(KYVNET_ERR_CLOSED, Format(L"send failed (error %ld)", long(err)));
            return false;
        }
        if (GetTickCount() - last >= stallTimeoutMs_) {
            Fail(KYVNET_ERR_STALLED, L"request could not be sent in time");
            return false;
        }
        fd_set w;
        FD_ZERO(&w);
        FD_SET(s, &w);
        timeval tv{0, long(kSliceMs) * 1000};
        select(0, nullptr, &w, nullptr, &tv);
    }
    return true;
}

// Returns the number of bytes, 0 when the server closed the connection, or -1 with the error
// recorded. The stall time starts anew with each call, so a slow but steady download does not time
// out.
int DownloadObject::Receive(SOCKET s, char* buf, int size)
{
    DWORD last = GetTickCount();
    for (;;) {
        if (Cancelled()) {
            Fail(KYVNET_ERR_CANCELLED, L"cancelled");
            return -1;
        }
        // Called on every pass, so the speed also falls while nothing arrives.
        TickSpeed();
        int n = recv(s, buf, size, 0);
        if (n > 0)
            return n;
        if (n == 0)
            return 0;
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) {
            Fail(KYVNET_ERR_CLOSED, Format(L"connection broken (error %ld)", long(err)));
            return -1;
        }
        if (GetTickCount() - last >= stallTimeoutMs_) {
            Fail(KYVNET_ERR_STALLED, Format(L"nothing received for %ld ms", long(stallTimeoutMs_)));
            return -1;
        }
        fd_set r;
        FD_ZERO(&r);
        FD_SET(s, &r);
        timeval tv{0, long(kSliceMs) * 1000};
        select(0, &r, nullptr, nullptr, &tv);
    }
}

// Counts each written piece at once. After a failure received_ therefore still matches what is in
// the file, which the next Range request depends on.
bool DownloadObject::WriteBody(const char* data, size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file_, data, DWORD(size), &written, nullptr) || written == 0) {
            Fail(KYVNET_ERR_FILE, Format(L"cannot write the local file (error %ld)", long(GetLastError())));
            return false;
        }
        AddReceived(written);
        data += written;
        size -= written;
    }
    return true;
}

// Makes one connection and one request. Redirect fills the new address, Retry means the connection
// broke after the request was sent and may be tried again, Done means the file is complete, and
// Failed ends the download.
DownloadObject::Step DownloadObject::Attempt(const Url& url, Url* redirect)
{
    attempts_++;
    SetState(KYVNET_STATE_CONNECTING);
    connectState_ = KYVNET_CONN_CONNECTING;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    bool viaProxy = QueryProxy(url.host, &proxyHost, &proxyPort);

    sockaddr_in addr;
    // With a proxy only the proxy's name is looked up here; finding the target host is left to the
    // proxy.
    if (!Resolve(viaProxy ? proxyHost : url.host, viaProxy ? proxyPort : url.port, &addr))
        return Step::Failed;
    Socket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (sock.get() == INVALID_SOCKET) {
        Fail(KYVNET_ERR_RESOURCES, Format(L"no socket (error %ld)", long(WSAGetLastError())));
        return Step::Failed;
    }
    // Without this, connect and recv could block for long and neither cancel nor the timeouts
    // would be checked.
    u_long nonBlocking = 1;
    ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
    if (!Connect(sock.get(), addr))
        return Step::Failed;
    connectState_ = KYVNET_CONN_CONNECTED;

    uint64_t have = ReceivedLength();
    // A proxy needs the full URL in the request line, while a direct server gets just the path.
    std::string request = "GET " + (viaProxy ? url.Text() : url.path) + " HTTP/1.1\r\nHost: " + url.HostPort() +
                          "\r\nUser-Agent: Kyvnet/1.0\r\nAccept: */*\r\n";
    // With 1000 bytes in the file this asks for "bytes=1000-", the rest from the 1001st byte on.
    if (have > 0)
        request += "Range: bytes=" + std::to_string(have) + "-\r\n";
    request += "Connection: close\r\n\r\n";
    SetState(KYVNET_STATE_REQUESTING);
    if (!SendAll(sock.get(), request))
        return Step::Failed;

    // Response head.
    std::string head;
    std::vector<char> buf(65536);
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        int n = Receive(sock.get(), buf.data(), int(buf.size()));
        // A cancel ends the download; other receive errors leave it to Run whether to try again.
        if (n < 0)
            return error_ == KYVNET_ERR_CANCELLED ? Step::Failed : Step::Retry;
        if (n == 0) {
            Fail(KYVNET_ERR_CLOSED, L"connection closed before the response");
            return Step::Retry;
        }
        head.append(buf.data(), size_t(n));
        // Searches the whole head each time, because the blank line that ends it can be split
        // between two reads.
        headEnd = head.find("\r\n\r\n");
        if (headEnd == std::string::npos && head.size() > kMaxHead) {
            Fail(KYVNET_ERR_PROTOCOL, L"response head too long");
            return Step::Failed;
        }
    }
    // The last read may already contain the start of the body. These bytes are kept and consumed
    // before anything more is received.
    std::string rest = head.substr(headEnd + 4);
    head.resize(headEnd + 4);
    ResponseHead rh;
    if (!ParseResponseHead(head, &rh)) {
        Fail(KYVNET_ERR_PROTOCOL, L"malformed response head");
        return Step::Failed;
    }
    httpStatus_ = rh.status;

    switch (rh.status) {
    case 301: case 302: case 303: case 307: case 308:
        if (rh.location.empty() || !ResolveLocation(url, rh.location, redirect)) {
            Fail(KYVNET_ERR_REDIRECTS, L"unusable redirect");
            return Step::Failed;
        }
        return Step::Redirect;
    case 200:
        if (have > 0) {
            // The server sends the whole file: start over.
            LARGE_INTEGER zero{};
            SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN);
            SetEndOfFile(file_);
            // The speed baseline goes back together with received_; otherwise their unsigned
            // difference would wrap to a huge value.
            EnterCriticalSection(&lock_);
            received_ = resumed_ = 0;
            speedBytes_ = 0;
            LeaveCriticalSection(&lock_);
            have = 0;
        }
        EnterCriticalSection(&lock_);
        contentLength_ = rh.contentLength >= 0 ? uint64_t(rh.contentLength) : 0;
        LeaveCriticalSection(&lock_);
        break;
    case 206:
        // A part that begins elsewhere would leave a gap or overwrite good data. Without a Range
        // request the part has to start at 0.
        if (!rh.hasContentRange || rh.rangeFirst < 0 || uint64_t(rh.rangeFirst) != have) {
            Fail(KYVNET_ERR_PROTOCOL, L"partial content does not start where the file ends");
            return Step::Failed;
        }
        EnterCriticalSection(&lock_);
        // For "bytes 1000-4999/5000" the whole file has 5000 bytes and this body 4999 - 1000 + 1 =
        // 4000. If the total is unknown, the end of the range stands in for it.
        contentLength_ = rh.rangeTotal >= 0 ? uint64_t(rh.rangeTotal) : uint64_t(rh.rangeLast) + 1;
        LeaveCriticalSection(&lock_);
        if (rh.contentLength < 0 && !rh.chunked)
            rh.contentLength = rh.rangeLast - rh.rangeFirst + 1;
        break;
    case 416:
        if (have > 0 && rh.hasContentRange && rh.rangeFirst < 0 && rh.rangeTotal >= 0 &&
            uint64_t(rh.rangeTotal) == have) {
            EnterCriticalSection(&lock_);
            contentLength_ = have;  // the file was already complete
            LeaveCriticalSection(&lock_);
            return Step::Done;
        }
        Fail(KYVNET_ERR_HTTP_STATUS, Format(L"HTTP %ld", 416));
        return Step::Failed;
    default:
        Fail(KYVNET_ERR_HTTP_STATUS, Format(L"HTTP %ld", long(rh.status)));
        return Step::Failed;
    }

    // Body.
    LARGE_INTEGER at;
    // A reopened file has its pointer at the start, so a resumed body must first be positioned
    // behind the existing bytes.
    at.QuadPart = LONGLONG(have);
    if (!SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) {
        Fail(KYVNET_ERR_FILE, L"cannot position the local file");
        return Step::Failed;
    }
    SetState(KYVNET_STATE_RECEIVING);
    int64_t left = rh.contentLength;  // -1: chunked or until the close
    ChunkedDecoder chunks;
    std::string decoded;
    auto consume = [&](const char* data, size_t size) -> int {  // 1 done, 0 more, -1 failed
        // Decoded data is written and counted, not the chunk framing, so received_ remains a valid
        // file offset for a later Range request.
        if (rh.chunked) {
            decoded.clear();
            if (!chunks.Feed(data, size, &decoded)) {
                Fail(KYVNET_ERR_PROTOCOL, L"malformed chunked body");
                return -1;
            }
            if (!WriteBody(decoded.data(), decoded.size()))
                return -1;
            return chunks.Done() ? 1 : 0;
        }
        if (left >= 0) {
            // Bytes beyond the announced length are dropped: with 100 left and 150 received, 100
            // are written and the body is done.
            size_t take = size_t(std::min<int64_t>(left, int64_t(size)));
            if (!WriteBody(data, take))
                return -1;
            left -= int64_t(take);
            return left == 0 ? 1 : 0;
        }
        return WriteBody(data, size) ? 0 : -1;
    };
    // An empty body is complete already; waiting for data would only end with the close or the
    // timeout.
    if (left == 0)
        return Step::Done;
    if (!rest.empty()) {
        int r = consume(rest.data(), rest.size());
        if (r != 0)
            return r > 0 ? Step::Done : Step::Failed;
    }
    for (;;) {
        int n = Receive(sock.get(), buf.data(), int(buf.size()));
        if (n < 0)
            return error_ == KYVNET_ERR_CANCELLED ? Step::Failed : Step::Retry;
        if (n == 0) {
            // A close counts as the normal end only when neither chunks nor a length tell where
            // the body stops. Otherwise the file is short and a new attempt can continue it.
            if (rh.chunked || left > 0) {
                Fail(KYVNET_ERR_CLOSED, L"connection closed before the end of the body");
                return Step::Retry;
            }
            return Step::Done;  // the close ends a body without a length
        }
        int r = consume(buf.data(), size_t(n));
        if (r != 0)
            return r > 0 ? Step::Done : Step::Failed;
    }
}

} // namespace kyvnet
