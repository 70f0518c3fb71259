// The engine's asynchronous HTTP/1.1 client for one request at a time: an AsyncSocket on the
// network thread that composes its request, parses the response head, follows redirects,
// refuses coded bodies and reports every failure as a number of the 201xx-206xx family. It lives
// on the network thread only: its owners (the task's HTTP source manager, the torrent fetch,
// the proxy probe and PAC download, the statistics uploader) hold its CID and reach it through
// the commands of HttpConnectionTable or the HttpClient handle; results reach them as kernel
// messages 101-104 with their facts as values, or in an HttpClient's result record before its
// notify event is set.
#pragma once

#include "p2sp/net/AsyncSocket.h"
#include "p2sp/net/PendingConnect.h"
#include "p2sp/sources/HttpEvents.h"
#include "p2sp/sources/HttpResponseHeader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ProxyAuthSession;
class SocketLayer;
struct HttpResultBox;

// Close reasons of an HTTP connection (message 104).
enum HttpCloseReason : uint32_t
{
    HTTP_CLOSE_PROXY_LAYER = 1,
    HTTP_ERR_URL = 20101,
    HTTP_ERR_POST = 20102,
    HTTP_ERR_CONNECT_TIMEOUT = 20201,
    HTTP_ERR_SEND_TIMEOUT = 20203,
    HTTP_ERR_HEAD_TIMEOUT = 20204,
    HTTP_ERR_BODY_TIMEOUT = 20205,
    HTTP_ERR_RECEIVE = 20301,
    HTTP_ERR_SEND = 20302,
    HTTP_ERR_CONNECT = 20303,
    HTTP_ERR_RESOLVE = 20304,
    HTTP_ERR_PEER_CLOSED = 20305,
    HTTP_ERR_BUILD = 20401,
    HTTP_ERR_BAD_HEAD = 20501,
    HTTP_ERR_STATUS = 20502,
    HTTP_ERR_TOO_MANY_REDIRECTS = 20503,
    HTTP_ERR_NO_LOCATION = 20505,
    HTTP_ERR_CODING = 20506,
    HTTP_ERR_BODY_TOO_LARGE = 20507,
    HTTP_ERR_PROXY_1 = 20601,
    HTTP_ERR_PROXY_2 = 20602,
    HTTP_ERR_PROXY_AUTH = 20603,
};

// Host, port and path of a URL as the connection uses them.
struct HttpUrlParts
{
    std::string url;   // normalised
    std::string host;
    uint16_t port = 80;
    std::string path;  // with the query, re-encoded; "/" when empty
};

class HttpConnection : public AsyncSocket, public PendingConnect
{
public:
    enum State : uint32_t
    {
        STATE_OPENED = 0,
        STATE_CONNECTING = 2,
        STATE_CONNECTED = 3,
        STATE_SENDING = 4,
        STATE_WAIT_HEAD = 5,
        STATE_BODY = 6,
        STATE_CLOSED = 7,
    };

    // Up to this much goes into one data message; a read below kSmallRead is copied into a block
    // of its own size and the receive block goes back to the pool.
    static constexpr uint32_t kReceiveBuffer = 0x100000;
    static constexpr uint32_t kSmallRead = 0x10000;
    static constexpr uint64_t kKeepBodyLimit = 0x100000;
    // Bytes left of a part below which its read mark names the end of the next part.
    static constexpr uint64_t kPartEndNear = 0x400000;
    // The read mark counts at most a second's bytes at the connection's rate (measured over a
    // part once it has run this long), and never less than kMinInFlight, past what was read.
    static constexpr uint32_t kRateWindowMs = 200;
    static constexpr uint64_t kMinInFlight = 0x10000;
    static constexpr uint32_t kMaxRedirects = 4;
    static constexpr const char* kBoundary = "---------------------------7d83e2d7a141e";
    static constexpr const char* kDefaultUserAgent = "Mozilla/4.0(compatible;MSIE 5.00;Windows 98)";

    // Track-log events of every connection ("HTTP_INVALID_HEADER"); none until it is set.
    using EventHook = void (*)(uint32_t taskId, const wchar_t* name, const std::wstring& text);
    static void SetEventHook(EventHook hook);
    static void Event(uint32_t taskId, const wchar_t* name, const std::wstring& text);

    // Where the proxy layer and the proxy authentication plug in: a factory of the layer of
    // one proxy (layer type 4 for an HTTP proxy, 3 for SOCKS5), and the builder of a
    // Proxy-Authorization line (with its CRLF; false when none can be made), which keeps what a
    // handshake needs in the connection's session. Without them a
    // proxy cannot be set.
    using ProxyLayerFactory = SocketLayer* (*)(int layerType, const std::wstring& host, uint32_t port,
                                               const std::wstring& user, const std::wstring& password);
    using ProxyAuthBuilder = bool (*)(std::unique_ptr<ProxyAuthSession>* session, uint32_t authType,
                                      const std::wstring& host, uint32_t port, const std::wstring& user,
                                      const std::wstring& password, const std::string* challenge, std::string* line);
    static void SetProxyHooks(ProxyLayerFactory factory, ProxyAuthBuilder auth);
    // A proxy can be set at all (its layer factory is there).
    static bool CanUseProxy();

    HttpConnection();
    ~HttpConnection() override;

    // Network thread (the tests also drive a connection of their own from their thread).
    int Open(const std::wstring& url, uint64_t expectedSize, uint32_t taskId, uint32_t cid);
    int SetProxy(uint32_t type, uint32_t authType, const std::wstring& host, uint32_t port, const std::wstring& user,
                 const std::wstring& password);
    int Connect(uint32_t ip);
    // stop: where the body stops for the owner from the start, as SetRangeEnd (~0 none).
    int SendRequest(uint64_t begin, uint64_t end, int keepBody, uint64_t stop = ~0ull);
    int Post(const std::vector<std::pair<std::string, std::string>>& fields);
    void Close() override;
    int Reset();
    int SetTimeouts(uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs);
    int SetNotifyEvent(HANDLE event);
    int SetUserAgent(const std::wstring& text);
    int SetReferer(const std::wstring& text);
    int SetFollowRedirects(int follow);
    int SetKeepBodyLimit(uint64_t limit);
    // Where the body of the current request stops (absolute offset, exclusive; 0 or ~0 for
    // none): the connection delivers the bytes before it and then reads no further until its
    // owner closes it or moves the end on. Bytes already read past the end wait for that. An
    // end given before the request went out is asked for in it ("bytes=b-e"; a range to the
    // end of the file stays open), so the server stops there and the connection ends there.
    void SetRangeEnd(uint64_t end);
    // An end its owner set through HttpConnectionTable, with its number there (0: none): the
    // connection may have taken it, or a later one, from the table already; then it only goes
    // on at the end it has.
    void SetOwnerEnd(uint64_t end, uint32_t number);
    // A task's download: its range is asked for in parts that end on the piece map's grid, the
    // first one also while the file's size is not known (the answer's head tells it), and its
    // read mark is published for the owner (HttpConnectionTable::ReadMark).
    void SetGridParts(bool on) { gridParts_ = on; }
    // The offset before which every byte of the range has been read or asked for by the running
    // request (what the server may be sending now): a range that splits this one starts there
    // or later. Without grid parts (through a proxy) only what has been read.
    uint64_t ReadMark() const;
    // The size the owner expects, once it learnt it after the open (kept when one is set).
    void SetExpectedSize(uint64_t size)
    {
        if (expectedSize_ == 0)
            expectedSize_ = size;
    }
    // The result record of an HttpClient, filled before each event (with the values of the
    // head fields named in it), and the event set after.
    void SetResultSink(const std::shared_ptr<HttpResultBox>& sink);
    // Ends the connection for its owner without a close message: the socket, its timer and
    // its place in the connect queue go (network thread, before the object is deleted).
    void Retire();
    // An open that could not be made: message 104 with the reason.
    void FailOpen(uint32_t taskId, uint32_t cid, uint32_t reason);

    // Queries (owner's thread, after the matching message or the notify event).
    uint32_t GetState() const { return state_; }
    int GetStatusCode(uint32_t* status) const;
    int GetFileLength(uint64_t* length) const;
    int IsBodyComplete() const;
    int ReadKeptBody(void* buffer, uint32_t* length);
    int HasHeaderValue(const char* name, const char* prefix) const;
    int GetHeaderList(const char* name, std::string* text) const;
    const std::string& GetLocation() const { return location_; }
    const std::string& GetHost() const { return host_; }
    const std::wstring& GetHostW() const { return hostW_; }
    const std::string& GetUrl() const { return url_; }
    const std::string& GetPath() const { return path_; }
    uint32_t GetIp() const { return serverIp_; }
    uint32_t GetCloseReason() const { return closeReason_; }
    uint32_t GetCloseParam() const { return closeParam_; }
    uint32_t GetTaskId() const { return taskId_; }
    uint32_t GetCid() const { return cid_; }
    uint64_t GetRangeBegin() const { return rangeBegin_; }
    uint64_t GetRangeEnd() const { return rangeEnd_; }
    uint64_t GetBodyBytes() const { return bodyBytes_; }
    uint64_t GetTotalBytes() const { return totalBytes_; }
    uint32_t GetRedirectTotal() const { return redirectTotal_; }
    uint32_t GetProxyType() const { return proxyType_; }
    uint32_t GetAuthType() const { return authType_; }
    const std::string& GetCdnTag() const { return cdnTag_; }
    const std::string& GetServerText() const { return serverText_; }
    const std::string& GetRequestText() const { return request_; }
    const HttpResponseHeader& GetHead() const { return head_; }

    // What messages 102 and 104 carry (network thread, or the owner's before it connects).
    HttpHeadFacts HeadFacts(bool redirect) const;
    HttpCloseFacts CloseFacts() const;

    // The request as it would go out now (for the owner's log and the tests).
    bool BuildRequest();

    // URL handling (pure; WinINet canonicalisation): false when the URL cannot be used (not
    // http, too long, or control characters after decoding).
    static bool CrackUrl(const std::string& url, HttpUrlParts* parts);
    // A Location resolved against the URL of the request it answers.
    static std::string ResolveLocation(const std::string& base, const std::string& location);

    // AsyncSocket (network thread).
    void OnClose(int error) override;
    void OnConnect(int error) override;
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnPostedResolve(const wchar_t* host) override;
    void OnResolved(int error, const hostent* entry) override;
    void OnPostedConnect(const sockaddr_in& address) override;
    void OnPostedSend(char* data, int length, uint32_t flags) override;
    void OnPostedSendTo(char* data, int length, const sockaddr_in& address, uint32_t flags) override;
    int OnTimer(uint32_t now) override;
    int OnLayerCallback(SocketLayer* layer, int kind, intptr_t value1, intptr_t value2) override;

    // PendingConnect (network thread).
    void StartConnect() override;
    void SetConnectState(int state) override { connectState_ = state; }
    bool IsQueued() const override { return connectState_ == kQueued; }
    bool IsConnecting() const override { return connectState_ == kConnecting; }

    void CloseWithReason(uint32_t reason, uint32_t param);

private:
    void SetState(uint32_t state);
    int PostRequestText();
    void SendStep();
    uint32_t ConsumeHead(const char* bytes, uint32_t length);
    uint32_t OnHeader(const char* bytes, uint32_t length);
    bool RangeAnswerFits() const;
    void OnBody(const char* bytes, uint32_t length);
    void OnBodyBlock(char* block, uint32_t length);
    void ResendWithChallenge();
    void FollowRedirect();
    void SetSocketOptions();
    void ParseCdnInfo();
    bool BuildProxyAuthorization();
    void DrainAtClose();
    void Notify();
    void RemovePending();
    void DeleteProxyLayer();
    bool BodyDone() const;
    uint64_t RoomToEnd() const;
    uint64_t AskEnd() const;
    uint64_t AskEndFrom(uint64_t from) const;
    bool WantsMore() const;
    void Continue();
    void Publish();
    std::string Tag() const;
    bool PublishMark();
    void MeasureRate();

    int connectState_ = kInitial;
    std::string url_;
    std::wstring urlW_;
    std::string host_;
    std::string path_;
    std::string location_;
    std::wstring hostW_;

    std::wstring proxyHost_;
    std::wstring proxyUser_;
    std::wstring proxyPassword_;
    std::string proxyAuthLine_;
    uint32_t proxyPort_ = 0;
    uint32_t proxyType_ = 0;
    uint32_t authType_ = 0;

    uint32_t taskId_ = 0;
    uint32_t cid_ = 0;
    uint16_t serverPort_ = 80;
    sockaddr_in serverAddress_{};
    uint64_t expectedSize_ = 0;
    volatile uint32_t state_ = STATE_CLOSED;
    uint64_t contentLength_ = 0;
    uint64_t rangeBegin_ = 0;
    uint64_t rangeEnd_ = 0;
    uint64_t totalBytes_ = 0;
    uint64_t bodyBytes_ = 0;
    uint32_t status_ = 0;
    bool connected_ = false;
    bool writable_ = false;
    bool trafficDeferred_ = false;
    bool limitDeferred_ = false;
    bool followRedirects_ = true;
    volatile uint32_t serverIp_ = 0;
    uint32_t closeReason_ = 0;
    uint32_t closeParam_ = 0;
    uint32_t connectTimeout_ = 0;
    uint32_t sendTimeout_ = 0;
    uint32_t receiveTimeout_ = 0;
    uint32_t redirectCount_ = 0;
    uint32_t redirectTotal_ = 0;
    uint32_t tickQueued_ = 0;
    uint32_t tickConnectStart_ = 0;
    uint32_t tickConnectEnd_ = 0;
    uint32_t tickSendStart_ = 0;
    uint32_t tickHead_ = 0;
    uint32_t tickLastReceive_ = 0;
    uint32_t tickStateChange_ = 0;
    uint32_t tickDeferred_ = 0;  // when flow or traffic control last held the connection back
    uint32_t heldMs_ = 0;        // how long it was held back since the running part's head
    std::string method_ = "GET";
    std::string request_;
    std::string multipartBody_;
    std::string userAgent_;
    std::string referer_;
    std::string sendBuffer_;
    std::string headBuffer_;
    HttpResponseHeader head_;
    SocketLayer* proxyLayer_ = nullptr;
    HANDLE notify_ = nullptr;
    bool keepBody_ = false;
    uint64_t keepBodyLimit_ = kKeepBodyLimit;
    std::vector<char> keptBody_;
    volatile bool closing_ = false;
    bool handshake407_ = false;
    bool keepAlive_ = false;
    bool multipart_ = false;
    uint64_t skipBody_ = 0;   // bytes of a 407's body still to be skipped before the next head
    std::string cdnTag_;
    std::string serverText_;
    uint64_t stopAt_ = ~0ull;    // the body's end for this connection's owner
    std::string heldBody_;       // bytes read past that end, in order
    bool rebuildOnSend_ = false; // the request text takes the end given until it goes out
    bool continuing_ = false;    // on a later part of the owner's range (no 101/102 for it)
    bool gridParts_ = false;     // a task's download (SetGridParts)
    uint64_t askedEnd_ = 0;      // where the running request's answer ends (0 unknown, ~0 open)
    uint64_t rate_ = 0;          // bytes per second of the last measured part (0 not yet)
    uint32_t endNumber_ = 0;     // of the latest owner's end taken (HttpConnectionTable)
    std::shared_ptr<HttpResultBox> sink_;
    std::unique_ptr<ProxyAuthSession> authSession_;  // the proxy handshake of this connection
};
