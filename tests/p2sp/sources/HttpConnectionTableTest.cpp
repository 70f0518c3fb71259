// Connections owned by the network thread and driven by posted commands (the way HttpMgr and the
// torrent fetch drive them), against the scripted server: range ends that stop a connection and
// move, commands for connections that are gone, and the HttpClient handle's result record.
#include "HttpTestSupport.h"
#include "ScriptedHttpServer.h"

#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/sources/HttpClient.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpConnectionTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr uint32_t kTask = 5151;

class HttpTable : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        log.taskFilter = kTask;
        ASSERT_TRUE(threads.Start(&log));
    }
    static void TearDownTestSuite() { threads.Stop(); }
    void SetUp() override { log.Clear(); }

    static HttpOpenRequest OpenOf(const std::string& url, CID cid, uint64_t size)
    {
        HttpOpenRequest open;
        open.url = Widen(url);
        open.expectedSize = size;
        open.taskId = kTask;
        open.cid = cid;
        open.setTimeouts = true;
        open.connectMs = 3000;
        return open;
    }
    // Payload bytes of the 103 messages of a cid; false when one does not follow the one
    // before it (from begin on).
    static uint64_t Delivered(const std::vector<SeenMsg>& seen, CID cid, uint64_t begin = 0, bool* contiguous = nullptr)
    {
        uint64_t n = 0;
        for (const SeenMsg& m : seen) {
            if (m.type != KMSG_HTTP_DATA || m.p1 != cid)
                continue;
            if (contiguous && m.p2 != begin + n)
                *contiguous = false;
            n += m.size;
        }
        return n;
    }
    static uint64_t Delivered(CID cid) { return Delivered(log.Snapshot(), cid); }
    // How many connections the network thread holds (asked on that thread).
    static size_t LiveConnections()
    {
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<size_t> count{~size_t(0)};
        g_AsyncNetwork.PostCall([&] {
            count = HttpConnectionTable::Count();
            SetEvent(done);
        });
        WaitForSingleObject(done, 5000);
        CloseHandle(done);
        return count;
    }

    static MessageLog log;
    static EngineThreads threads;
};

MessageLog HttpTable::log;
EngineThreads HttpTable::threads;

// The file in 64 KiB writes; counts what the server's socket took for each connection.
struct CountingServer
{
    std::string body;
    DWORD pauseMs = 0;  // after each write
    HANDLE firstGate = nullptr;  // when set: the first answer waits for it (at most 10 s)
    std::atomic<uint64_t> sent{0};
    ScriptedHttpServer server;

    bool Start()
    {
        return server.Start("127.0.0.1", [this](ScriptedHttpServer::Conn& c) {
            c.SetSendBuffer(65536);
            if (firstGate && c.Index() == 0)
                WaitForSingleObject(firstGate, 10000);
            int64_t first = 0, last = -1;
            bool ranged = ScriptedHttpServer::ParseRange(c.Request(), &first, &last);
            uint64_t begin = ranged ? static_cast<uint64_t>(first) : 0;
            uint64_t end = ranged && last >= 0 ? static_cast<uint64_t>(last) + 1 : body.size();
            std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                            std::to_string(end - begin) + "\r\nContent-Range: bytes " +
                                            std::to_string(begin) + "-" + std::to_string(end - 1) + "/" +
                                            std::to_string(body.size()) + "\r\n"
                                      : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
            if (!c.Send(head + "Connection: close\r\n\r\n"))
                return;
            for (uint64_t at = begin; at < end; at += 65536) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(65536, end - at));
                if (!c.Send(body.substr(static_cast<size_t>(at), n)))
                    return;
                sent += n;
                if (pauseMs && !c.Pause(pauseMs))
                    return;
            }
            c.Close();
        });
    }
};

// Two connections share a file the way a task splits it: the first one is cut at the middle
// while it runs and reads nothing past it; the second one runs from there to the end. Bytes
// the server sent stay within 1 % of the file; nothing is delivered twice or past an end.
TEST_F(HttpTable, ARangeEndStopsTheConnectionWhereTheNextRangeBegins)
{
    CountingServer s;
    s.body = ScriptedHttpServer::MakeContent(64u << 20, 21);
    log.keepData = false;  // 64 MiB: sizes and offsets only
    ASSERT_TRUE(s.Start());
    const uint64_t size = s.body.size(), half = size / 2;
    const CID a = 70001, b = 70002;
    for (CID cid : {a, b}) {
        ASSERT_EQ(1, HttpConnectionTable::Open(OpenOf(s.server.Url("/f"), cid, size)));
        ASSERT_EQ(1, HttpConnectionTable::Connect(cid, inet_addr("127.0.0.1")));
        ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
    }
    // The first range is the whole file at first; the split comes once it is running.
    HttpConnectionTable::SendRange(a, 0, size, false);
    HttpConnectionTable::SetRangeEnd(a, size);
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_DATA, a, 5000));
    HttpConnectionTable::SetRangeEnd(a, half);
    HttpConnectionTable::SendRange(b, half, size, false);
    HttpConnectionTable::SetRangeEnd(b, size);
    ASSERT_TRUE(log.WaitUntil([&](const std::vector<SeenMsg>& seen) {
        return Delivered(seen, a) >= half && Delivered(seen, b) >= size - half;
    }, 60000)) << Delivered(a) << " " << Delivered(b);
    Sleep(300);
    std::vector<SeenMsg> seen = log.Snapshot();
    bool inOrder = true;
    EXPECT_EQ(half, Delivered(seen, a, 0, &inOrder)) << "nothing past the end";
    EXPECT_EQ(size - half, Delivered(seen, b, half, &inOrder));
    EXPECT_TRUE(inOrder) << "each byte at its offset, once";
    EXPECT_EQ(0, log.Count(KMSG_HTTP_CLOSED, a)) << "the end of a range is no failure";
    EXPECT_EQ(0, log.Count(KMSG_HTTP_CLOSED, b)) << "the end of the file is no failure";
    HttpConnectionTable::Close(a);
    HttpConnectionTable::Close(b);
    EXPECT_EQ(0u, LiveConnections());
    s.server.Stop();
    printf("server sent %.4f of the file\n", double(s.sent) / double(size));
    EXPECT_LE(double(s.sent), 1.01 * double(size));
    log.keepData = true;
}

// A connection whose request is already out waits at an end given then, goes on when the end
// moves on, bytes read past the old end first, and ends cleanly at the end of the file.
TEST_F(HttpTable, AnEndMovedOnResumesTheConnection)
{
    CountingServer s;
    s.body = ScriptedHttpServer::MakeContent(3u << 20, 22);
    s.pauseMs = 5;  // about 12 MiB/s: the first end comes long before the server gets there
    ASSERT_TRUE(s.Start());
    const CID c = 70011;
    struct Step
    {
        uint64_t end;
        uint64_t expected;
    } steps[] = {{1500000, 1500000}, {1500001, 1500001}, {2500000, 2500000}, {0, s.body.size()}};
    ASSERT_EQ(1, HttpConnectionTable::Open(OpenOf(s.server.Url("/f"), c, s.body.size())));
    HttpConnectionTable::Connect(c, inet_addr("127.0.0.1"));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, c, 5000));
    HttpConnectionTable::SendRange(c, 0, s.body.size(), false);
    ASSERT_TRUE(log.WaitUntil([&](const std::vector<SeenMsg>&) { return s.server.Requests().size() == 1; }, 5000));
    EXPECT_EQ(std::string::npos, s.server.Requests()[0].find("Range:")) << "asked without an end";
    for (const Step& step : steps) {
        HttpConnectionTable::SetRangeEnd(c, step.end);
        EXPECT_TRUE(log.WaitUntil([&](const std::vector<SeenMsg>&) { return Delivered(c) >= step.expected; }, 10000))
            << step.end;
        Sleep(200);
        EXPECT_EQ(step.expected, Delivered(c)) << step.end;
    }
    EXPECT_TRUE(log.Body(c, 0) == s.body);
    EXPECT_EQ(0, log.Count(KMSG_HTTP_CLOSED, c));
    HttpConnectionTable::Close(c);
}

// A cut the owner makes while its command still waits in the network thread's queue is met
// before the connection asks its server for more: a cut at the end of the part it asks next
// holds and stops it there, nothing past it is asked or sent; a cut before what it has asked
// is refused with its mark; the command arriving late changes nothing.
TEST_F(HttpTable, ACutWaitingForTheConnectionLandsBeforeItAsksItsNextPart)
{
    CountingServer s;
    s.body = ScriptedHttpServer::MakeContent(3 * kRangeRequestFineGrid + 1000, 25);
    s.firstGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    log.keepData = false;
    ASSERT_TRUE(s.Start());
    const CID cid = 70041;
    const uint64_t size = s.body.size(), part = kRangeRequestFineGrid;
    ASSERT_EQ(1, HttpConnectionTable::Open(OpenOf(s.server.Url("/f"), cid, size)));
    HttpConnectionTable::Connect(cid, inet_addr("127.0.0.1"));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
    HttpConnectionTable::SendRange(cid, 0, size, false, size, 0, true);
    // The first part is asked for and the next one is as good as asked: the mark names its end.
    for (int i = 0; i < 500 && HttpConnectionTable::ReadMark(cid) != 2 * part; ++i)
        Sleep(10);
    ASSERT_EQ(2 * part, HttpConnectionTable::ReadMark(cid));
    EXPECT_EQ(2 * part, HttpConnectionTable::ClaimCut(cid, part)) << "refused: on its way already";
    EXPECT_EQ(2 * part, HttpConnectionTable::ClaimCut(cid, 2 * part));
    SetEvent(s.firstGate);
    EXPECT_TRUE(log.WaitUntil([&](const std::vector<SeenMsg>& seen) { return Delivered(seen, cid) >= 2 * part; },
                              30000)) << Delivered(cid);
    Sleep(300);
    EXPECT_EQ(2 * part, Delivered(cid));
    HttpConnectionTable::SetRangeEnd(cid, 2 * part);
    Sleep(200);
    std::vector<SeenMsg> seen = log.Snapshot();
    bool inOrder = true;
    EXPECT_EQ(2 * part, Delivered(seen, cid, 0, &inOrder));
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(0, log.Count(KMSG_HTTP_CLOSED, cid));
    std::vector<std::string> requests = s.server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("\r\nRange: bytes=0-" + std::to_string(part - 1) + "\r\n"));
    EXPECT_NE(std::string::npos,
              requests[1].find("\r\nRange: bytes=" + std::to_string(part) + "-" + std::to_string(2 * part - 1) + "\r\n"));
    HttpConnectionTable::Close(cid);
    s.server.Stop();
    EXPECT_EQ(2 * part, s.sent.load()) << "not a byte past the cut";
    CloseHandle(s.firstGate);
    log.keepData = true;
}

// A range whose end is known when its request goes out is asked for with that end; one that
// runs to the end of the file stays open; a long one is asked for in steps on fresh connections,
// which the owner sees as one connection (one 101, one 102, the data in order).
TEST_F(HttpTable, ARangeWithAnEndIsAskedForWithIt)
{
    struct Case
    {
        uint32_t sizeMiB;
        uint64_t begin, stop;
        std::vector<std::string> ranges;  // as the server saw them
    } cases[] = {
        {3, 0, 1000000, {"bytes=0-999999"}},
        {3, 1000000, 3u << 20, {"bytes=1000000-"}},
        {12, 0, 12u << 20, {"bytes=0-" + std::to_string(kRangeRequestFineGrid - 1),
                            "bytes=" + std::to_string(kRangeRequestFineGrid) + "-" + std::to_string(2 * kRangeRequestFineGrid - 1),
                            "bytes=" + std::to_string(2 * kRangeRequestFineGrid) + "-"}},
    };
    log.keepData = false;
    CID cid = 70031;
    for (const Case& k : cases) {
        log.Clear();
        CountingServer s;
        s.body = ScriptedHttpServer::MakeContent(k.sizeMiB << 20, 24);
        ASSERT_TRUE(s.Start());
        ++cid;
        ASSERT_EQ(1, HttpConnectionTable::Open(OpenOf(s.server.Url("/f"), cid, s.body.size())));
        HttpConnectionTable::Connect(cid, inet_addr("127.0.0.1"));
        ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
        HttpConnectionTable::SendRange(cid, k.begin, k.stop, false, k.stop);
        uint64_t want = k.stop - k.begin;
        EXPECT_TRUE(log.WaitUntil([&](const std::vector<SeenMsg>& seen) { return Delivered(seen, cid) >= want; },
                                  30000)) << k.stop;
        Sleep(200);
        std::vector<SeenMsg> seen = log.Snapshot();
        bool inOrder = true;
        EXPECT_EQ(want, Delivered(seen, cid, k.begin, &inOrder)) << k.stop;
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(1, log.Count(KMSG_HTTP_CONNECTED, cid));
        EXPECT_EQ(1, log.Count(KMSG_HTTP_HEADER, cid));
        EXPECT_EQ(0, log.Count(KMSG_HTTP_CLOSED, cid));
        HttpConnectionTable::Close(cid);
        std::vector<std::string> requests = s.server.Requests();
        ASSERT_EQ(k.ranges.size(), requests.size()) << k.stop;
        for (size_t i = 0; i < requests.size(); ++i)
            EXPECT_NE(std::string::npos, requests[i].find("\r\nRange: " + k.ranges[i] + "\r\n")) << requests[i];
        s.server.Stop();
        EXPECT_EQ(want, s.sent.load()) << "not a byte past the end";
    }
    log.keepData = true;
}

// Commands for a connection that never existed or is gone do nothing; the thread goes on.
TEST_F(HttpTable, CommandsForMissingConnectionsAreHarmless)
{
    const CID never = 70021, gone = 70022;
    ASSERT_EQ(1, HttpConnectionTable::Open(OpenOf("http://127.0.0.1:1/f", gone, 0)));
    HttpConnectionTable::Close(gone);
    for (CID cid : {never, gone}) {
        HttpConnectionTable::Close(cid);
        HttpConnectionTable::Connect(cid, inet_addr("127.0.0.1"));
        HttpConnectionTable::SendRange(cid, 0, 100, false);
        HttpConnectionTable::SetRangeEnd(cid, 50);
        HttpConnectionTable::Post(cid, {{"a", "b"}});
        HttpConnectionTable::Close(cid);
    }
    EXPECT_EQ(0u, LiveConnections());
    for (const SeenMsg& m : log.Snapshot())
        EXPECT_TRUE(m.p1 != never && m.p1 != gone) << "no message for them: " << m.type;
    // A bad address is refused by the connection itself: message 104, 20101.
    const CID bad = 70023;
    ASSERT_EQ(1, HttpConnectionTable::Open(OpenOf("ftp://127.0.0.1/f", bad, 0)));
    SeenMsg closed;
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CLOSED, bad, 5000, &closed));
    EXPECT_EQ(static_cast<uint64_t>(HTTP_ERR_URL), closed.p2);
    HttpConnectionTable::Close(bad);
    EXPECT_EQ(0u, LiveConnections());
}

// The handle: the result record holds the state, status, length, kept body and the watched
// head fields when the event is set; a refused connect leaves its reason.
TEST_F(HttpTable, AClientReadsItsResultRecord)
{
    std::string body = ScriptedHttpServer::MakeContent(200000, 23);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        ScriptedHttpServer::FileFaults faults;
        faults.extraHeaders = "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n";
        ScriptedHttpServer::ServeFile(c, body, faults);
    }));
    ScriptedHttpServer probe;
    ASSERT_TRUE(probe.Start("127.0.0.1", nullptr));
    std::string refused = probe.Url("/f");
    probe.Stop();
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto waitFor = [&](HttpClient& client, const std::function<bool(const HttpClientResult&)>& done) {
        for (int i = 0; i < 100 && !done(client.Result()); ++i)
            WaitForSingleObject(event, 100);
        return done(client.Result());
    };
    {
        HttpClient client;
        client.Watch("Proxy-Authenticate");
        HttpOpenRequest open;
        open.url = Widen(server.Url("/t"));
        ASSERT_EQ(1, client.Open(open, event));
        EXPECT_NE(0u, client.Cid());
        ASSERT_EQ(1, client.Connect(inet_addr("127.0.0.1")));
        ASSERT_TRUE(waitFor(client, [](const HttpClientResult& r) { return r.state == HttpConnection::STATE_CONNECTED; }));
        ASSERT_EQ(1, client.Send(0, 0, true));
        ASSERT_TRUE(waitFor(client, [](const HttpClientResult& r) { return r.state == HttpConnection::STATE_CLOSED; }));
        HttpClientResult r = client.Result();
        EXPECT_EQ(200u, r.status);
        EXPECT_TRUE(r.hasLength);
        EXPECT_EQ(body.size(), r.length);
        EXPECT_TRUE(r.bodyComplete);
        EXPECT_TRUE(r.body == body);
        EXPECT_EQ(0u, r.closeReason);
        ASSERT_EQ(2u, r.fields.size());
        EXPECT_TRUE(client.HasFieldValue("proxy-authenticate", "ntlm"));
        EXPECT_TRUE(client.HasFieldValue("Proxy-Authenticate", "Basic"));
        EXPECT_FALSE(client.HasFieldValue("Proxy-Authenticate", "Negotiate"));
        client.Close();
        client.Close();
        EXPECT_FALSE(client.IsOpen());
    }
    {
        HttpClient client;
        HttpOpenRequest open;
        open.url = Widen(refused);
        ASSERT_EQ(1, client.Open(open, event));
        client.Connect(inet_addr("127.0.0.1"));
        ASSERT_TRUE(waitFor(client, [](const HttpClientResult& r) { return r.closeReason != 0; }));
        EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_CONNECT), client.Result().closeReason);
    }
    EXPECT_EQ(0u, LiveConnections()) << "the handle's end closes its connection";
    CloseHandle(event);
}

} // namespace
