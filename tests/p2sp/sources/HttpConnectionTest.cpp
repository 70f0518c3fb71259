// The HTTP connection against nginx and the scripted server, on the real network thread, with
// its kernel messages recorded at the task manager.
#include "HttpTestSupport.h"
#include "ScriptedHttpServer.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpConnectionTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

constexpr uint32_t kTask = 4242;

class HttpConn : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        log.taskFilter = kTask;
        ASSERT_TRUE(threads.Start(&log));
        HttpConnection::SetEventHook([](uint32_t, const wchar_t* name, const std::wstring& text) {
            std::lock_guard<std::mutex> guard(eventLock);
            events.push_back(std::wstring(name) + L" " + text);
        });
    }
    static void TearDownTestSuite()
    {
        HttpConnection::SetEventHook(nullptr);
        threads.Stop();
    }
    void SetUp() override { log.Clear(); }

    // Opens, connects and sends; the connection stays the test's.
    std::unique_ptr<HttpConnection> Start(const std::string& url, uint32_t cid, uint64_t begin, uint64_t end,
                                          int keep = 0, uint32_t receiveTimeout = 0, uint64_t expectedSize = 0)
    {
        auto c = std::make_unique<HttpConnection>();
        EXPECT_EQ(1, c->Open(Widen(url), expectedSize, kTask, cid));
        c->SetTimeouts(3000, 0, receiveTimeout);
        EXPECT_EQ(1, c->Connect(inet_addr(ServerIp(url).c_str())));
        EXPECT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000) || log.Count(KMSG_HTTP_CLOSED, cid)) << url;
        if (log.Count(KMSG_HTTP_CLOSED, cid) == 0) {
            EXPECT_EQ(1, c->SendRequest(begin, end, keep));
        }
        return c;
    }
    static std::string ServerIp(const std::string& url)
    {
        size_t at = url.find("://") + 3;
        return url.substr(at, url.find_first_of(":/", at) - at);
    }
    std::string Nginx(const std::string& path, const char* ip = "127.0.0.1")
    {
        return "http://" + std::string(ip) + ":" + std::to_string(NginxPort()) + path;
    }
    // Waits for the end: 104 (reason returned) or state 7 without one (0).
    uint32_t WaitEnd(HttpConnection& c, uint32_t cid, DWORD ms = 10000)
    {
        log.WaitUntil(
            [&](const std::vector<SeenMsg>&) { return c.GetState() == HttpConnection::STATE_CLOSED; }, ms);
        SeenMsg m;
        // A 104 is posted before the state is read here; give the queue a moment.
        if (log.WaitFor(KMSG_HTTP_CLOSED, cid, 300, &m))
            return static_cast<uint32_t>(m.p2);
        return 0;
    }
    std::vector<uint32_t> Statuses(uint32_t cid)
    {
        std::vector<uint32_t> out;
        for (const SeenMsg& m : log.Snapshot())
            if (m.type == KMSG_HTTP_HEADER && m.p1 == cid)
                out.push_back(static_cast<uint32_t>(m.p2));
        return out;
    }

    static MessageLog log;
    static EngineThreads threads;
    static std::mutex eventLock;
    static std::vector<std::wstring> events;
};

MessageLog HttpConn::log;
EngineThreads HttpConn::threads;
std::mutex HttpConn::eventLock;
std::vector<std::wstring> HttpConn::events;

TEST(HttpUrl, CrackingAndLocations)
{
    HttpUrlParts p;
    ASSERT_TRUE(HttpConnection::CrackUrl("http://127.0.0.1:8080/a/b.bin?x=1&y=2", &p));
    EXPECT_EQ("127.0.0.1", p.host);
    EXPECT_EQ(8080, p.port);
    EXPECT_EQ("/a/b.bin?x=1&y=2", p.path);
    ASSERT_TRUE(HttpConnection::CrackUrl("HTTP://127.0.0.2", &p));
    EXPECT_EQ("/", p.path);
    EXPECT_EQ(80, p.port);
    ASSERT_TRUE(HttpConnection::CrackUrl("http://127.0.0.1/my file.bin", &p));
    EXPECT_EQ(std::string::npos, p.path.find(' ')) << p.path;
    // Control characters after decoding never reach the request line or the Host header.
    EXPECT_FALSE(HttpConnection::CrackUrl("http://127.0.0.1/a%0d%0aX-Injected:%201", &p));
    EXPECT_FALSE(HttpConnection::CrackUrl("http://127.0.0.1/a%00b", &p));
    EXPECT_FALSE(HttpConnection::CrackUrl("http://127.0.0.1%0d%0a/a", &p));
    EXPECT_FALSE(HttpConnection::CrackUrl("https://127.0.0.1/a", &p));
    EXPECT_FALSE(HttpConnection::CrackUrl("http://127.0.0.1/" + std::string(2100, 'a'), &p));

    struct Case
    {
        const char* base;
        const char* location;
        const char* expected;
    } cases[] = {
        {"http://h:81/d/e/f.bin?q", "http://o/x", "http://o/x"},
        {"http://h:81/d/e/f.bin?q", "https://o/x", "https://o/x"},
        {"http://h:81/d/e/f.bin?q", "/x/y", "http://h:81/x/y"},
        {"http://h:81/d/e/f.bin?q", "//o:82/x", "http://o:82/x"},
        {"http://h:81/d/e/f.bin?q", "g.bin", "http://h:81/d/e/g.bin"},
        {"http://h:81/d/e/f.bin?q", "../g.bin?z", "http://h:81/d/g.bin?z"},
        {"http://h:81/d/e/f.bin", "./../../../g", "http://h:81/g"},
        {"http://h:81/d/e/f.bin", "?k=1", "http://h:81/d/e/f.bin?k=1"},
        {"http://h", "g", "http://h/g"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, HttpConnection::ResolveLocation(c.base, c.location)) << c.location;
}

TEST_F(HttpConn, RequestBytesAsTheServerSeesThem)
{
    std::string body = ScriptedHttpServer::MakeContent(1000, 1);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body); }));
    struct Case
    {
        uint64_t begin, end;
        const char* rangeLine;
    } cases[] = {
        {100, 200, "Range: bytes=100-\r\n"},
        {0, 500, ""},
        {100, 0, ""},
        {100, ~0ull, ""},
    };
    uint32_t cid = 10;
    for (const Case& k : cases) {
        auto c = Start(server.Url("/dir/file.bin?a=1"), ++cid, k.begin, k.end);
        WaitEnd(*c, cid);
        c->Close();
    }
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(4u, requests.size());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::string("GET /dir/file.bin?a=1 HTTP/1.1\r\n"
                              "Accept: */*\r\n"
                              "User-Agent: Mozilla/4.0(compatible;MSIE 5.00;Windows 98)\r\n"
                              "Host: 127.0.0.1\r\n") +
                      cases[i].rangeLine + "Connection: Close\r\nCache-Control: no-cache\r\n\r\n",
                  requests[i]);
}

TEST_F(HttpConn, RangedDownloadFromNginxDeliversEveryByteAtItsOffset)
{
    ASSERT_NE(0, NginxPort());
    std::string file = NginxFile("f3m.bin");
    ASSERT_EQ(3145728u, file.size());
    auto c = Start(Nginx("/files/f3m.bin", "127.0.0.2"), 20, 1000000, 3145727);
    EXPECT_EQ(0u, WaitEnd(*c, 20, 20000)) << "a complete body ends without a close reason";
    EXPECT_EQ(std::vector<uint32_t>({206}), Statuses(20));
    uint64_t length = 0;
    EXPECT_EQ(1, c->GetFileLength(&length));
    EXPECT_EQ(3145728u, length);
    EXPECT_EQ(1, c->IsBodyComplete());
    EXPECT_EQ(file.substr(1000000), log.Body(20, 1000000));
    EXPECT_EQ(1, log.Count(KMSG_HTTP_CONNECTED, 20));
    c->Close();
    c->Reset();
    EXPECT_EQ(HttpConnection::STATE_CLOSED, c->GetState());
}

TEST_F(HttpConn, RedirectReactions)
{
    ASSERT_NE(0, NginxPort());
    std::string file = NginxFile("f16k.bin");
    struct Case
    {
        const char* path;
        uint32_t reason;                // 0: the file arrived whole
        std::vector<uint32_t> statuses;  // heads seen, in order
    } cases[] = {
        {"/r301/f16k.bin", 0, {301, 200}},
        {"/r302rel/f16k.bin", 0, {302, 200}},
        {"/r302dot/f16k.bin", 0, {302, 200}},
        {"/r303/f16k.bin", 0, {303, 200}},
        {"/r307/f16k.bin", 0, {307, 200}},
        {"/c4/f16k.bin", 0, {302, 302, 302, 302, 200}},
        {"/c5/f16k.bin", HTTP_ERR_TOO_MANY_REDIRECTS, {302, 302, 302, 302, 302}},
        {"/rloop/f16k.bin", HTTP_ERR_TOO_MANY_REDIRECTS, {302, 302, 302, 302, 302}},
        {"/rhttps/f16k.bin", HTTP_ERR_NO_LOCATION, {302}},
        {"/rnoloc/x", HTTP_ERR_NO_LOCATION, {302}},
    };
    uint32_t cid = 100;
    for (const Case& k : cases) {
        ++cid;
        auto c = Start(Nginx(k.path), cid, 0, 0);
        EXPECT_EQ(k.reason, WaitEnd(*c, cid)) << k.path;
        EXPECT_EQ(k.statuses, Statuses(cid)) << k.path;
        EXPECT_EQ(1, log.Count(KMSG_HTTP_CONNECTED, cid)) << k.path;
        if (k.reason == 0) {
            EXPECT_EQ(file, log.Body(cid, 0)) << k.path;
        }
        c->Close();
    }
}

TEST_F(HttpConn, ErrorReactions)
{
    ASSERT_NE(0, NginxPort());
    std::string body = ScriptedHttpServer::MakeContent(300000, 9);
    ScriptedFileFaults faults;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body, faults); }));
    // A port nobody listens on: a fresh scripted server stopped at once.
    ScriptedHttpServer closed;
    ASSERT_TRUE(closed.Start("127.0.0.1", nullptr));
    std::string refusedUrl = closed.Url("/x");
    closed.Stop();

    struct Case
    {
        const char* name;
        std::string url;
        std::function<void()> setup;
        uint32_t reason;
        uint32_t param;      // -1: any
        int64_t bodyBytes;   // body bytes delivered, -1: any
    };
    std::vector<Case> cases = {
        {"404", Nginx("/e404/f"), [] {}, HTTP_ERR_STATUS, 404, 0},
        {"500", Nginx("/e500/f"), [] {}, HTTP_ERR_STATUS, 500, 0},
        {"503", Nginx("/e503/f"), [] {}, HTTP_ERR_STATUS, 503, 0},
        {"refused", refusedUrl, [] {}, HTTP_ERR_CONNECT, WSAECONNREFUSED, 0},
        {"reset mid-body", server.Url("/f"), [&] { faults = {}; faults.resetAfter = 100000; }, 0, ~0u, -1},
        {"clean close early", server.Url("/f"), [&] { faults = {}; faults.closeAfter = 120000; }, HTTP_ERR_PEER_CLOSED,
         0, 120000},
        {"head split over many writes", server.Url("/f"), [&] { faults = {}; faults.headChunk = 3; }, 0, 0, 300000},
        {"chunked", server.Url("/f"),
         [&] { faults = {}; faults.extraHeaders = "Transfer-Encoding: chunked\r\n"; }, HTTP_ERR_CODING, 0, -1},
        {"gzip", server.Url("/f"), [&] { faults = {}; faults.extraHeaders = "Content-Encoding: GZIP\r\n"; },
         HTTP_ERR_CODING, 0, -1},
        {"silence", server.Url("/f"), [&] { faults = {}; faults.silenceMs = 5000; }, HTTP_ERR_HEAD_TIMEOUT, 0, 0},
    };
    uint32_t cid = 200;
    for (Case& k : cases) {
        ++cid;
        k.setup();
        uint32_t timeout = std::string(k.name) == "silence" ? 600 : 0;
        auto c = Start(k.url, cid, 0, 0, 0, timeout);
        uint32_t reason = WaitEnd(*c, cid);
        if (std::string(k.name) == "reset mid-body") {
            // A reset ends the connection at once, with the peer's error where Winsock tells
            // it (Wine reports a reset after the last byte as a close without error).
            EXPECT_TRUE(reason == HTTP_ERR_PEER_CLOSED || reason == HTTP_ERR_RECEIVE) << reason;
            if (reason == HTTP_ERR_RECEIVE) {
                EXPECT_EQ(static_cast<uint32_t>(WSAECONNRESET), c->GetCloseParam());
            }
            EXPECT_LT(log.Body(cid, 0).size(), body.size());
            EXPECT_EQ(body.substr(0, log.Body(cid, 0).size()), log.Body(cid, 0));
        } else {
            EXPECT_EQ(k.reason, reason) << k.name;
            if (k.param != ~0u) {
                EXPECT_EQ(k.param, c->GetCloseParam()) << k.name;
            }
        }
        if (k.bodyBytes >= 0) {
            EXPECT_EQ(static_cast<size_t>(k.bodyBytes), log.Body(cid, 0).size()) << k.name;
            EXPECT_EQ(body.substr(0, static_cast<size_t>(k.bodyBytes)).size(), log.Body(cid, 0).size());
        }
        c->Close();
    }
}

TEST_F(HttpConn, TwoHundredToARangedRequestCarriesTheFileFromItsFirstByte)
{
    std::string body = ScriptedHttpServer::MakeContent(50000, 3);
    ScriptedFileFaults faults;
    faults.ignoreRange = true;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body, faults); }));
    auto c = Start(server.Url("/f"), 300, 20000, 49999);
    EXPECT_EQ(0u, WaitEnd(*c, 300));
    EXPECT_EQ(std::vector<uint32_t>({200}), Statuses(300));
    EXPECT_EQ(body, log.Body(300, 0));
    c->Close();
}

// A download whose size is not known yet asks for its first part only up to the grid, learns
// the size from the answer and goes on in parts; its read mark covers what each request asked
// for, so that no range that splits it is asked for while the server is still sending it.
TEST_F(HttpConn, ADownloadOfUnknownSizeAsksInGridPartsFromItsFirstRequest)
{
    const size_t size = 2 * kRangeRequestFineGrid + 1000;
    std::string body = ScriptedHttpServer::MakeContent(size, 9);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body); }));
    const uint32_t cid = 400;
    auto c = std::make_unique<HttpConnection>();
    ASSERT_EQ(1, c->Open(Widen(server.Url("/big.bin")), 0, kTask, cid));
    c->SetGridParts(true);
    c->SetTimeouts(3000, 0, 0);
    ASSERT_EQ(1, c->Connect(inet_addr("127.0.0.1")));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
    ASSERT_EQ(1, c->SendRequest(0, ~0ull, 0));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_HEADER, cid, 10000));
    EXPECT_GE(HttpConnectionTable::ReadMark(cid), kRangeRequestFineGrid);
    EXPECT_EQ(0u, WaitEnd(*c, cid, 120000));
    EXPECT_EQ(std::vector<uint32_t>({206}), Statuses(cid));
    EXPECT_TRUE(log.Body(cid, 0) == body);
    EXPECT_EQ(size, HttpConnectionTable::ReadMark(cid));
    std::vector<std::string> ranges;
    for (const std::string& r : server.Requests()) {
        size_t at = r.find("Range: ");
        ranges.push_back(at == std::string::npos ? "" : r.substr(at + 7, r.find("\r\n", at) - at - 7));
    }
    EXPECT_EQ(std::vector<std::string>({"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-"}), ranges);
    c->Close();
    HttpConnectionTable::ForgetMark(cid);
}

// On a slow line the server has sent little more than what was read when a cut reaches it:
// the read mark then stays within a second's bytes of what was read, not at the end of the
// running request, so that another connection can take the rest of the range.
TEST_F(HttpConn, OnASlowLineTheReadMarkStaysNearWhatWasRead)
{
    ASSERT_NE(0, NginxPort());
    const uint32_t cid = 410;
    const uint64_t size = 3145728;
    auto c = std::make_unique<HttpConnection>();
    ASSERT_EQ(1, c->Open(Widen(Nginx("/slow256/f3m.bin")), size, kTask, cid));
    c->SetGridParts(true);
    c->SetTimeouts(3000, 0, 0);
    ASSERT_EQ(1, c->Connect(inet_addr("127.0.0.1")));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
    ASSERT_EQ(1, c->SendRequest(0, size, 0));
    EXPECT_EQ(size, HttpConnectionTable::ReadMark(cid));  // the whole file is asked for
    // 256 KiB/s: a second and a half brings about 384 KiB.
    log.WaitUntil([&](const std::vector<SeenMsg>&) { return log.Body(cid, 0).size() >= 393216; }, 10000);
    uint64_t read = log.Body(cid, 0).size();
    uint64_t mark = HttpConnectionTable::ReadMark(cid);
    printf("read %llu, read mark %llu\n", static_cast<unsigned long long>(read), static_cast<unsigned long long>(mark));
    EXPECT_GE(read, 393216u);
    EXPECT_GE(mark, read);
    EXPECT_LT(mark, read + 1048576);
    c->Close();
    HttpConnectionTable::ForgetMark(cid);
}

TEST_F(HttpConn, APartialAnswerThatIsNotTheAskedPartIsRefused)
{
    // Asked from 20000 of a 50000-byte file; the server (or a proxy on the way) answers with
    // the Content-Range of the case and the bytes from 20000.
    std::string body = ScriptedHttpServer::MakeContent(50000, 5);
    struct Case
    {
        const char* name;
        const char* contentRange;
        uint32_t reason;
    } cases[] = {
        {"shifted begin", "bytes 20100-49999/50000", HTTP_ERR_BAD_HEAD},
        {"begin before the asked one", "bytes 0-49999/50000", HTTP_ERR_BAD_HEAD},
        {"end past the total", "bytes 20000-50000/50000", HTTP_ERR_BAD_HEAD},
        {"end past the file, no total", "bytes 20000-59999/*", HTTP_ERR_BAD_HEAD},
        {"last before first", "bytes 20000-19999/50000", HTTP_ERR_BAD_HEAD},
        {"the asked part", "bytes 20000-49999/50000", 0},
        {"the asked part, no total", "bytes 20000-49999/*", 0},
    };
    const Case* current = nullptr;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        std::string part = body.substr(20000);
        c.Send(std::string("HTTP/1.1 206 Partial Content\r\nContent-Range: ") + current->contentRange +
               "\r\nContent-Length: " + std::to_string(part.size()) + "\r\nConnection: close\r\n\r\n" + part);
    }));
    uint32_t cid = 350;
    for (const Case& k : cases) {
        ++cid;
        current = &k;
        auto c = Start(server.Url("/f"), cid, 20000, 49999, 0, 0, body.size());
        EXPECT_EQ(k.reason, WaitEnd(*c, cid)) << k.name;
        if (k.reason) {
            // Nothing of the body reaches the task, and the head is not reported as accepted.
            EXPECT_EQ(0, log.Count(KMSG_HTTP_DATA, cid)) << k.name;
            EXPECT_TRUE(Statuses(cid).empty()) << k.name;
        } else {
            EXPECT_EQ(body.substr(20000), log.Body(cid, 20000)) << k.name;
        }
        c->Close();
    }
    EXPECT_NE(0, server.ConnectionCount());
}

TEST_F(HttpConn, AConsumerThatStopsReadingHoldsTheBytesInFlightBelowTheMark)
{
    // 24 MiB from a server that sends as fast as it can; the task manager stops taking
    // messages for a while. The network thread stops reading at the high mark (here 2 MiB)
    // and goes on below the low one; nothing is lost.
    const uint64_t high = 2 << 20, low = 1 << 20;
    KernelFlow::SetMarksForTest(high, low);
    std::string body = ScriptedHttpServer::MakeContent(24 << 20, 12);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body); }));
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const uint32_t cid = 600;
    std::atomic<bool> stalled{false};
    g_TaskMgr.SetHandlerHookForTest([&](const KernelMsg& msg) {
        if (msg.type == KMSG_HTTP_DATA && msg.p1 == cid && !stalled.exchange(true))
            WaitForSingleObject(gate, 20000);
        log.Add(msg);
    });
    KernelFlow::ResetPeak();
    auto c = Start(server.Url("/f"), cid, 0, 0);
    DWORD start = GetTickCount();
    while (!stalled && GetTickCount() - start < 5000)
        Sleep(10);
    ASSERT_TRUE(stalled.load());
    Sleep(1500);  // the server goes on sending into the socket all this while
    uint64_t held = KernelFlow::BytesInFlight();
    uint64_t peak = KernelFlow::PeakBytes();
    printf("bytes in flight while the consumer stalls: %llu (peak %llu, mark %llu)\n",
           static_cast<unsigned long long>(held), static_cast<unsigned long long>(peak),
           static_cast<unsigned long long>(high));
    EXPECT_GT(held, low);  // it did fill up to the mark...
    EXPECT_LE(peak, high + HttpConnection::kReceiveBuffer + 65536);  // ...and no further than one read past it
    EXPECT_EQ(HttpConnection::STATE_BODY, c->GetState());
    SetEvent(gate);
    EXPECT_EQ(0u, WaitEnd(*c, cid, 60000));
    EXPECT_TRUE(log.Body(cid, 0) == body);
    g_TaskMgr.SetHandlerHookForTest([](const KernelMsg& msg) { log.Add(msg); });
    KernelFlow::SetMarksForTest(0, 0);
    CloseHandle(gate);
    c->Close();
}

// A connection the engine's own flow control held back is no slow line: the server filled the
// socket buffers all the while. Its rate leaves that time out, so its read mark stays well past
// what it read (at the running request's end here), and a split does not land in bytes the
// server has sent already.
TEST_F(HttpConn, TimeHeldBackByFlowControlDoesNotMakeTheLineLookSlow)
{
    KernelFlow::SetMarksForTest(2 << 20, 1 << 20);
    const uint64_t size = 2 * kRangeRequestGrid + (1 << 20);
    std::string body = ScriptedHttpServer::MakeContent(static_cast<size_t>(size), 13);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body); }));
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const uint32_t cid = 620;
    std::atomic<uint64_t> delivered{0};
    std::atomic<int> stalls{0};
    log.keepData = false;
    g_TaskMgr.SetHandlerHookForTest([&](const KernelMsg& msg) {
        if (msg.type == KMSG_HTTP_DATA && msg.p1 == cid) {
            // The consumer stops for 4 s at the first block, and again (until the gate) past 8 MiB.
            if (delivered == 0 && stalls == 0 && ++stalls)
                Sleep(4000);
            delivered += msg.size;
            if (delivered >= (8u << 20) && stalls == 1 && ++stalls)
                WaitForSingleObject(gate, 20000);
        }
        log.Add(msg);
    });
    auto c = std::make_unique<HttpConnection>();
    ASSERT_EQ(1, c->Open(Widen(server.Url("/f")), size, kTask, cid));
    c->SetGridParts(true);
    c->SetTimeouts(3000, 0, 0);
    ASSERT_EQ(1, c->Connect(inet_addr("127.0.0.1")));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
    ASSERT_EQ(1, c->SendRequest(0, size, 0));
    DWORD start = GetTickCount();
    while (stalls < 2 && GetTickCount() - start < 30000)
        Sleep(10);
    ASSERT_EQ(2, stalls.load());
    Sleep(500);  // the network thread reads up to the flow control's mark and is held
    uint64_t read = delivered;
    uint64_t mark = HttpConnectionTable::ReadMark(cid);
    printf("delivered %llu, read mark %llu\n", static_cast<unsigned long long>(read), static_cast<unsigned long long>(mark));
    // About 11 MiB read (the consumer's 8 and what waits for it) in 4 s held back and a moment of
    // reading: taken as a slow line the mark would be some 3 MiB past what was read, under 6 MiB
    // past what the consumer took.
    EXPECT_GE(mark, read + (10u << 20));
    SetEvent(gate);
    c->Close();
    g_TaskMgr.SetHandlerHookForTest([](const KernelMsg& msg) { log.Add(msg); });
    KernelFlow::SetMarksForTest(0, 0);
    HttpConnectionTable::ForgetMark(cid);
    CloseHandle(gate);
    log.keepData = true;
}

TEST_F(HttpConn, InvalidHeadIsRecordedAndRefused)
{
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [](ScriptedHttpServer::Conn& c) { c.Send("ICY 200 OK\r\n\r\n"); }));
    auto c = Start(server.Url("/radio"), 400, 0, 0);
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_BAD_HEAD), WaitEnd(*c, 400));
    std::lock_guard<std::mutex> guard(eventLock);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(0u, events.back().find(L"HTTP_INVALID_HEADER Cid(400)-IP(127.0.0.1)-size(14)-hex:494359"))
        << std::string(events.back().begin(), events.back().end());
    c->Close();
}

TEST_F(HttpConn, KeptBodyHasItsLimit)
{
    std::string small = ScriptedHttpServer::MakeContent(1048575, 5);
    std::string big = small + "x";
    const std::string* serve = &small;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, *serve); }));
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto c = std::make_unique<HttpConnection>();
    c->SetNotifyEvent(event);
    ASSERT_EQ(1, c->Open(Widen(server.Url("/t")), 0, kTask, 500));
    c->Connect(inet_addr("127.0.0.1"));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, 500, 5000));
    c->SendRequest(0, 0, 1);
    EXPECT_EQ(0u, WaitEnd(*c, 500));
    EXPECT_EQ(0, log.Count(KMSG_HTTP_DATA, 500)) << "a kept body is not posted";
    std::string kept(2000000, '\0');
    uint32_t length = static_cast<uint32_t>(kept.size());
    ASSERT_EQ(1, c->ReadKeptBody(&kept[0], &length));
    EXPECT_EQ(small.size(), length);
    EXPECT_EQ(small, kept.substr(0, length));
    c->Close();
    c->Reset();

    serve = &big;
    ASSERT_EQ(1, c->Open(Widen(server.Url("/t")), 0, kTask, 501));
    c->Connect(inet_addr("127.0.0.1"));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, 501, 5000));
    c->SendRequest(0, 0, 1);
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_BODY_TOO_LARGE), WaitEnd(*c, 501));
    c->Close();
    CloseHandle(event);
}

TEST_F(HttpConn, PostSendsTheMultipartForm)
{
    ScriptedHttpServer server;
    std::string received;
    std::mutex lock;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    auto c = std::make_unique<HttpConnection>();
    ASSERT_EQ(1, c->Open(Widen(server.Url("/uplog.php?ver=63")), 0, kTask, 600));
    c->Connect(inet_addr("127.0.0.1"));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, 600, 5000));
    ASSERT_EQ(1, c->Post({{"md5", "x"}, {"info", "y"}}));
    WaitEnd(*c, 600);
    const std::string form = "-----------------------------7d83e2d7a141e\r\nContent-Disposition: form-data; "
                             "name=\"md5\"\r\n\r\nx\r\n-----------------------------7d83e2d7a141e\r\n"
                             "Content-Disposition: form-data; name=\"info\"\r\n\r\ny\r\n"
                             "-----------------------------7d83e2d7a141e--\r\n";
    std::string request = c->GetRequestText();
    EXPECT_EQ(0u, request.find("POST /uplog.php?ver=63 HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos,
              request.find("Content-Type: multipart/form-data; boundary=---------------------------7d83e2d7a141e\r\n"
                           "Content-Length: " + std::to_string(form.size()) + "\r\n"));
    EXPECT_EQ(form, request.substr(request.size() - form.size()));
    c->Close();
}

} // namespace
