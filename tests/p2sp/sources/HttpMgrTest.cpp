// The HTTP source manager of one task, driven by the test the way the task drives it, with
// real connections to nginx (and to a closed port) on the network thread; its clock and name
// lookups are replaced.
#include "HttpTestSupport.h"
#include "ScriptedHttpServer.h"

#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpEvents.h"
#include "p2sp/sources/HttpMgr.h"

#include <gtest/gtest.h>

#include <winsock2.h>

namespace {

// Drives an HttpMgr through connection attempts and checks its quotas, address blocking, pacing,
// redirects and length checks. The network thread's messages land in a log; a test waits there for
// a message of its connection id, decodes it and hands it to the manager itself. The usual order
// is Init, Start, OnDnsResult, CreateConnect, OnHttpConnect, AsyncStartDownload, then head, data
// and close. The manager's clock is a counter in the fixture, while the waits on the log run in
// real time.
constexpr uint32_t kTask = 7001;

// The log and the threads are static and serve the whole suite, while gtest builds a new fixture,
// with a new clock and lookup list, for each test.
class HttpManager : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Set before the threads receive the log, so the filter is in place when the first message
        // can arrive.
        log.taskFilter = kTask;
        ASSERT_TRUE(threads.Start(&log));
    }
    static void TearDownTestSuite() { threads.Stop(); }
    void SetUp() override
    {
        // The log outlives a test, so messages left by the one before are dropped here.
        log.Clear();
        ResetBackupZoneForTest();
        HttpMgr::Env().clock = [this] { return now; };
        // A lookup is only noted down; the answer comes when the test calls OnDnsResult.
        HttpMgr::Env().lookup = [this](uint32_t, const std::wstring& host) { lookups.push_back(host); };
    }
    // The hooks from SetUp capture this fixture, and the redirect test adds one that captures a
    // local. The defaults must be back before the fixture is destroyed, and gtest runs TearDown
    // ahead of the destructor.
    void TearDown() override { HttpMgr::Env() = HttpMgr::Hooks(); }

    std::string Nginx(const char* ip, const std::string& path)
    {
        return "http://" + std::string(ip) + ":" + std::to_string(NginxPort()) + path;
    }
    // One attempt: connect, start a range, wait for the end, apply the error policy.
    // Returns the close reason (0 when none came).
    uint32_t Attempt(HttpMgr& m, uint32_t* status = nullptr)
    {
        CID cid = 0;
        int code = m.CreateConnect(&cid);
        if (code == HTTPMGR_ERR_DNS_PENDING) {
            // The host is pacing its attempts after one that brought nothing: wait it out.
            now += P2SPHOST::kLastPauseMs;
            // The pause doubles up to a bound, so moving the clock by kLastPauseMs covers
            // whichever step the host has reached and one retry is enough.
            code = m.CreateConnect(&cid);
        }
        // All bits set means that no connection was made, as opposed to 0 for one whose close
        // never arrived.
        if (code != 0)
            return ~0u;
        SeenMsg msg;
        // Either message ends the wait, because a refused port brings a close without a connect.
        // The m inside the lambda is a logged message and hides the manager.
        log.WaitUntil([&](const std::vector<SeenMsg>& seen) {
            for (const SeenMsg& m : seen)
                if (m.p1 == cid && (m.type == KMSG_HTTP_CONNECTED || m.type == KMSG_HTTP_CLOSED))
                    return true;
            return false;
        }, 5000);
        if (log.Count(KMSG_HTTP_CONNECTED, cid)) {
            // OnHttpConnect has to come first: it makes the connection one that GetReadyConnect
            // can hand out.
            EXPECT_EQ(1, m.OnHttpConnect(cid));
            HttpCidRecord* r = m.GetReadyConnect();
            EXPECT_NE(nullptr, r);
            // The EXPECT above does not stop the function, so the pointer is tested again. With an
            // unknown size the range is 0 to 0, since FileSize() - 1 would not be a usable end.
            if (r)
                m.AsyncStartDownload(r, 0, m.FileSize() ? m.FileSize() - 1 : 0);
        }
        // Heads and payload in the log are not handed in here, so the manager judges the attempt
        // by its close alone.
        if (!log.WaitFor(KMSG_HTTP_CLOSED, cid, 10000, &msg))
            return 0;
        uint32_t socketError = 0, httpStatus = 0, ip = 0;
        // The facts of the close go in before OnHttpFail, which applies the error policy and gives
        // the HTTP status back.
        m.OnHttpClose(cid, CloseOf(msg));
        EXPECT_EQ(1, m.OnHttpFail(cid, static_cast<uint32_t>(msg.p2), &socketError, &httpStatus, &ip));
        if (status)
            *status = httpStatus;
        return static_cast<uint32_t>(msg.p2);
    }
    // What the task takes from messages 102 and 104.
    static HttpHeadFacts HeadOf(const SeenMsg& msg)
    {
        HttpHeadFacts facts;
        EXPECT_TRUE(DecodeHeadFacts(msg.data.data(), msg.data.size(), &facts));
        // The message number repeats a field of the record, the status for a head and the reason
        // for a close, and the two must agree.
        EXPECT_EQ(msg.p2, facts.status);
        return facts;
    }
    static HttpCloseFacts CloseOf(const SeenMsg& msg)
    {
        HttpCloseFacts facts;
        EXPECT_TRUE(DecodeCloseFacts(msg.data.data(), msg.data.size(), &facts));
        EXPECT_EQ(msg.p2, facts.reason);
        return facts;
    }
    // One attempt as the task makes it, with the head and the payload handed in.
    // Returns the CreateConnect result; *bytes gets the payload accepted.
    int FedAttempt(HttpMgr& m, uint64_t* bytes)
    {
        CID cid = 0;
        int code = m.CreateConnect(&cid);
        if (code != 0)
            return code;
        // Fatal gtest assertions need a function that returns void, so this helper notes the
        // failure and goes on.
        if (!log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000))
            ADD_FAILURE() << "no connect";
        m.OnHttpConnect(cid);
        if (HttpCidRecord* r = m.GetReadyConnect())
            m.AsyncStartDownload(r, 0, m.FileSize() - 1);
        SeenMsg closed;
        // A body without a length ends at the server's close, which is no error.
        bool gotClose = log.WaitFor(KMSG_HTTP_CLOSED, cid, 3000, &closed);
        // With no close within the 3 seconds, exactly one head must have come, or the attempt says
        // nothing about the server.
        if (!gotClose)
            EXPECT_EQ(1, log.Count(KMSG_HTTP_HEADER, cid)) << "neither a head nor a close";
        uint64_t got = 0;
        // The wait above gave the network thread time to finish, so head and data are replayed
        // from one snapshot in the order they were logged.
        for (const SeenMsg& msg : log.Snapshot()) {
            if (msg.p1 != cid)
                continue;
            // Payload is counted only if the manager accepts it. Since the head is handed in
            // first, data behind a refused head can leave got at 0, which the length tests rely
            // on.
            if (msg.type == KMSG_HTTP_HEADER)
                m.OnHttpHead(cid, HeadOf(msg));
            else if (msg.type == KMSG_HTTP_DATA && m.OnNotifyHttpData(cid, msg.p2, static_cast<uint32_t>(msg.data.size()), msg.data.data()))
                got += msg.data.size();
        }
        if (gotClose) {
            m.OnHttpClose(cid, CloseOf(closed));
            uint32_t socketError = 0, httpStatus = 0, ip = 0;
            m.OnHttpFail(cid, static_cast<uint32_t>(closed.p2), &socketError, &httpStatus, &ip);
        } else {
            // No close came, so there is no reason to pass to the error policy and the connection
            // is simply let go.
            m.ReleaseHttp(cid);
        }
        if (bytes)
            *bytes = got;
        return 0;
    }
    // Runs the timer without moving now, so rules that count ticks can be tested apart from rules
    // that read the clock.
    void Tick(HttpMgr& m, int n)
    {
        for (int i = 0; i < n; ++i)
            m.OnTimer();
    }

    // Milliseconds as the manager sees them; time stands still unless a test or Attempt adds to
    // it.
    uint32_t now = 500000;
    std::vector<std::wstring> lookups;
    static MessageLog log;
    static EngineThreads threads;
};

MessageLog HttpManager::log;
EngineThreads HttpManager::threads;

// The file size can lower the limit passed to Start, and the quotas follow the lowered value. A
// limit of 10 with 32768 bytes becomes 6, so 6 connections and 6 downloads are granted. A limit of
// 5 with size 0 stays 5 for connections but allows one download, because the file cannot be split
// yet.
TEST_F(HttpManager, SizeRuleAndQuotas)
{
    struct Case
    {
        int limit;
        uint64_t size;
        int expected;
    } cases[] = {
        {5, 0, 5},                       // size unknown: the limit as given
        {5, 32767, 1},                   // below SINGLESIZE: one connection
        {10, 32768, 6},                  // below FIVESIZE: at most 6
        {10, 2097152, 10},
        {40, 100 << 20, static_cast<int>(GetOption(OPT_MAXHTTPCONN))},
    };
    for (const Case& c : cases) {
        HttpMgr m;
        m.Init(kTask);
        ASSERT_EQ(0, m.Start(L"http://127.0.0.1/f", c.limit, 1, c.size));
        EXPECT_EQ(c.expected, m.ConnectionLimit()) << c.limit << "/" << c.size;
        int n = 7;
        // Start alone opens nothing: the same call succeeds once OnDnsResult has supplied an
        // address.
        EXPECT_EQ(0, m.GetConnectQuota(&n)) << "nothing before the first name answer";
        uint32_t ip = inet_addr("127.0.0.1");
        EXPECT_EQ(0, m.OnDnsResult(L"127.0.0.1", &ip, 1));
        EXPECT_EQ(1, m.GetConnectQuota(&n));
        // One answer grants at most 20 connections, even where the limit is higher.
        EXPECT_EQ(std::min(c.expected, 20), n);
        EXPECT_EQ(1, m.GetDownloadQuota(&n));
        EXPECT_EQ(c.size ? std::min(c.expected, 20) : 1, n) << "an unknown size lets one connection download";
    }
    // This manager skips Init, so Start must refuse it with an error of its own.
    HttpMgr m;
    EXPECT_EQ(static_cast<int>(HTTPMGR_ERR_NOT_INIT), m.Start(L"http://127.0.0.1/f", 5, 1, 0));
    EXPECT_EQ(74, m.LastPlace());
}

// With a limit of 2 the connect quota goes from 2 to 0 while two are pending, to 1 once both
// download, and back to 0 when the spare is pending. The download quota stays at 0 while both are
// busy, so the spare may connect but not start.
TEST_F(HttpManager, AtTheLimitOneSpareConnectionIsKept)
{
    ASSERT_NE(0, NginxPort());
    HttpMgr m;
    m.Init(kTask);
    ASSERT_EQ(0, m.Start(Widen(Nginx("127.0.0.1", "/slow256/f3m.bin")), 2, 1, 3145728));
    uint32_t ip = inet_addr("127.0.0.1");
    m.OnDnsResult(L"127.0.0.1", &ip, 1);
    int n = 0;
    ASSERT_EQ(1, m.GetConnectQuota(&n));
    EXPECT_EQ(2, n);
    CID ids[2] = {};
    for (CID& id : ids)
        ASSERT_EQ(0, m.CreateConnect(&id));
    EXPECT_EQ(0, m.GetConnectQuota(&n)) << "two pending at the limit";
    uint64_t begin = 0;
    for (CID id : ids) {
        ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, id, 5000));
        // Connections are reported and started one at a time, so GetReadyConnect can only return
        // the one that was just reported.
        ASSERT_EQ(1, m.OnHttpConnect(id));
        ASSERT_EQ(0, m.AsyncStartDownload(m.GetReadyConnect(), begin, begin + 1000000));
        begin += 1000000;
    }
    EXPECT_EQ(2u, m.ActiveCount());
    EXPECT_EQ(0, m.GetDownloadQuota(&n));
    ASSERT_EQ(1, m.GetConnectQuota(&n)) << "both downloading: one spare";
    EXPECT_EQ(1, n);
    CID spare = 0;
    ASSERT_EQ(0, m.CreateConnect(&spare));
    EXPECT_EQ(0, m.GetConnectQuota(&n));
    // Without payload for TASKTIMEOUT seconds a connection is the first to go.
    now += GetOption(OPT_TASKTIMEOUT) * 1000 + 1;
    // Neither download was handed any payload, so both are past the timeout, and the one started
    // first is expected.
    HttpCidRecord* idle = m.FindKickHttp();
    ASSERT_NE(nullptr, idle);
    EXPECT_EQ(ids[0], idle->cid);
    EXPECT_EQ(0, m.StopHttp(idle));
    EXPECT_EQ(1u, m.ActiveCount());
    // Stop has to drop the pending spare as well as the download that is left, so both counts end
    // at 0.
    m.Stop();
    EXPECT_EQ(0u, m.PendingCount() + m.ActiveCount());
    EXPECT_EQ(0, m.GetConnectQuota(&n)) << "stopped";
}

// A failure masks the address for a while, and enough failures of one kind block it. A 404 or 403
// blocks at the first attempt. A 500 masks it after attempts 1 to 9 and blocks it at the 10th, and
// a refused connection blocks at the 5th.
TEST_F(HttpManager, ErrorPolicyByStatusAndSocketError)
{
    ASSERT_NE(0, NginxPort());
    uint32_t ip2 = inet_addr("127.0.0.2");
    struct Case
    {
        std::string url;
        uint32_t reason;
        uint32_t status;
        int attemptsToBlock;  // 0: never blocked
    };
    // Starting and stopping a server yields a port with no listener, so connecting to it is
    // refused. No handler is needed because nobody connects while it runs.
    ScriptedHttpServer probe;
    ASSERT_TRUE(probe.Start("127.0.0.2", nullptr));
    std::string refused = probe.Url("/f3m.bin");
    probe.Stop();
    std::vector<Case> cases = {
        {Nginx("127.0.0.2", "/e404/f3m.bin"), HTTP_ERR_STATUS, 404, 1},
        {Nginx("127.0.0.2", "/e403/f3m.bin"), HTTP_ERR_STATUS, 403, 1},
        {Nginx("127.0.0.2", "/e500/f3m.bin"), HTTP_ERR_STATUS, 500, 10},
        {refused, HTTP_ERR_CONNECT, 0, 5},
    };
    for (const Case& c : cases) {
        HttpMgr m;
        m.Init(kTask);
        ASSERT_EQ(0, m.Start(Widen(c.url), 5, 1, 3145728));
        m.OnDnsResult(L"127.0.0.2", &ip2, 1);
        for (int attempt = 1; attempt <= c.attemptsToBlock; ++attempt) {
            uint32_t status = 0;
            EXPECT_EQ(c.reason, Attempt(m, &status)) << c.url << " #" << attempt;
            EXPECT_EQ(c.status, status) << c.url;
            int state = m.Hosts().GetAddressState(ip2);
            if (attempt < c.attemptsToBlock) {
                EXPECT_EQ(P2SPHOST::IP_MASKED, state) << c.url << " #" << attempt;
                // The mask runs out by timer calls, not by the clock, as Tick leaves now
                // untouched. One tick beyond OPT_IPBLKINT takes it past the end.
                Tick(m, static_cast<int>(GetOption(OPT_IPBLKINT)) + 1);
                EXPECT_EQ(P2SPHOST::IP_USABLE, m.Hosts().GetAddressState(ip2)) << c.url;
            } else {
                EXPECT_EQ(P2SPHOST::IP_BLOCKED, state) << c.url << " #" << attempt;
            }
        }
        CID cid = 0;
        // The blocked address was the only one, so the manager has nowhere left to connect, and
        // waiting would not help as it does with a pending host.
        EXPECT_EQ(static_cast<int>(HTTPMGR_ERR_NO_ADDRESS), m.CreateConnect(&cid)) << c.url;
        EXPECT_EQ(410, m.LastPlace());
        m.Uninit();
    }
}

// After a 503 the limit of 5 no longer counts: one connection is granted per round of
// OPT_TASKBLKINT seconds. The checks sit on both sides of the edge, with nothing at one
// millisecond before the round ends and one connection at its end.
TEST_F(HttpManager, Status503SlowsNewConnectionsToRounds)
{
    ASSERT_NE(0, NginxPort());
    HttpMgr m;
    m.Init(kTask);
    ASSERT_EQ(0, m.Start(Widen(Nginx("127.0.0.2", "/e503/f3m.bin")), 5, 1, 3145728));
    uint32_t ip2 = inet_addr("127.0.0.2");
    m.OnDnsResult(L"127.0.0.2", &ip2, 1);
    uint32_t status = 0;
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_STATUS), Attempt(m, &status));
    EXPECT_EQ(503u, status);
    EXPECT_EQ(P2SPHOST::IP_USABLE, m.Hosts().GetAddressState(ip2)) << "503 blocks nothing";
    int n = 0;
    uint32_t round = GetOption(OPT_TASKBLKINT) * 1000;
    EXPECT_EQ(0, m.GetConnectQuota(&n));
    now += round - 1;
    EXPECT_EQ(0, m.GetConnectQuota(&n));
    now += 1;
    EXPECT_EQ(1, m.GetConnectQuota(&n));
    // Asking has a side effect: the grant just above used up this round, so a second call at the
    // same clock value gets nothing.
    EXPECT_EQ(0, m.GetConnectQuota(&n)) << "the next round starts now";
    now += round;
    EXPECT_EQ(1, m.GetConnectQuota(&n));
}

// A server that ignores ranges can feed only one connection, so the limit falls from 5 to 1 and
// the connection that asked for a later part is dropped.
TEST_F(HttpManager, TwoHundredToARangeDropsToOneConnection)
{
    ASSERT_NE(0, NginxPort());
    HttpMgr m;
    m.Init(kTask);
    ASSERT_EQ(0, m.Start(Widen(Nginx("127.0.0.1", "/norange/f3m.bin")), 5, 1, 3145728));
    uint32_t ip = inet_addr("127.0.0.1");
    m.OnDnsResult(L"127.0.0.1", &ip, 1);
    CID cid = 0;
    ASSERT_EQ(0, m.CreateConnect(&cid));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
    m.OnHttpConnect(cid);
    // The range must begin after byte 0. A 200 brings the file from its first byte, which is of no
    // use to a request that starts at 1000000.
    m.AsyncStartDownload(m.GetReadyConnect(), 1000000, 3145727);
    SeenMsg head;
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_HEADER, cid, 5000, &head));
    EXPECT_EQ(200u, head.p2);
    EXPECT_EQ(0, m.OnHttpHead(cid, HeadOf(head)));
    EXPECT_EQ(1, m.ConnectionLimit());
    EXPECT_EQ(0u, m.ActiveCount());
}

TEST_F(HttpManager, ADifferentLengthBlocksTheAddress)
{
    std::string body = ScriptedHttpServer::MakeContent(100000, 4);
    ScriptedFileFaults faults;
    // Makes the length the server states differ from the 100000 bytes that Start is given.
    faults.lengthDelta = 1;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.2", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body, faults); }));
    HttpMgr m;
    m.Init(kTask);
    ASSERT_EQ(0, m.Start(Widen(server.Url("/f")), 5, 1, body.size()));
    uint32_t ip2 = inet_addr("127.0.0.2");
    m.OnDnsResult(L"127.0.0.2", &ip2, 1);
    CID cid = 0;
    ASSERT_EQ(0, m.CreateConnect(&cid));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
    m.OnHttpConnect(cid);
    m.AsyncStartDownload(m.GetReadyConnect(), 5000, body.size() - 1);
    SeenMsg head;
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_HEADER, cid, 5000, &head));
    // The status is the right one for a range, so the refusal and the block that follow come from
    // the length alone.
    EXPECT_EQ(206u, head.p2);
    EXPECT_EQ(0, m.OnHttpHead(cid, HeadOf(head)));
    EXPECT_EQ(P2SPHOST::IP_BLOCKED, m.Hosts().GetAddressState(ip2));
}

TEST_F(HttpManager, ARedirectIsResolvedAgainstTheUrlItAnswered)
{
    // The head is handled only after the connection has followed the redirect and asked the
    // new URL: what the manager learns must still be the first answer's.
    std::string body = ScriptedHttpServer::MakeContent(70000, 8);
    ScriptedHttpServer server;
    // Filled in after Start, since the server's URL is taken from the running server. The handler
    // holds it by reference and no request is made before it is set.
    std::string absolute;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        const std::string& request = c.Request();
        // The prefix runs on to the H of the protocol name, so it matches this exact path and not
        // a longer one.
        if (request.compare(0, 14, "GET /d/e/rel H") == 0)
            c.Send("HTTP/1.1 302 Found\r\nLocation: ../files/f.bin\r\nContent-Length: 0\r\n\r\n");
        else if (request.compare(0, 10, "GET /abs H") == 0)
            c.Send("HTTP/1.1 301 Moved\r\nLocation: " + absolute + "\r\nContent-Length: 0\r\n\r\n");
        else if (c.Pause(300))
            ScriptedHttpServer::ServeFile(c, body);
    }));
    absolute = server.Url("/d/files/f.bin?from=abs");
    std::vector<std::wstring> events;
    HttpMgr::Env().event = [&](uint32_t, const wchar_t* name, const std::wstring& text) {
        if (std::wstring(name) == L"CIDREDIR")
            events.push_back(text);
    };
    // The relative target is resolved against the directory of the URL that answered: from
    // /d/e/rel that is /d/e/, the two dots lead up to /d/, and the result is /d/files/f.bin. The
    // absolute target is taken as it stands, query included.
    struct Case
    {
        const char* path;
        std::string target;
    } cases[] = {
        {"/d/e/rel", server.Url("/d/files/f.bin")},
        {"/abs", absolute},
    };
    for (const Case& k : cases) {
        events.clear();
        log.Clear();
        HttpMgr m;
        m.Init(kTask);
        ASSERT_EQ(0, m.Start(Widen(server.Url(k.path)), 5, 1, body.size()));
        uint32_t ip = inet_addr("127.0.0.1");
        m.OnDnsResult(L"127.0.0.1", &ip, 1);
        CID cid = 0;
        ASSERT_EQ(0, m.CreateConnect(&cid));
        ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000)) << k.path;
        ASSERT_EQ(1, m.OnHttpConnect(cid));
        m.AsyncStartDownload(m.GetReadyConnect(), 0, body.size() - 1);
        SeenMsg redirect;
        ASSERT_TRUE(log.WaitFor(KMSG_HTTP_HEADER, cid, 5000, &redirect)) << k.path;
        // The connection is already on its way to the new URL.
        ASSERT_TRUE(log.WaitUntil([&](const std::vector<SeenMsg>&) {
            for (const std::string& request : server.Requests())
                if (request.find("/d/files/f.bin") != std::string::npos)
                    return true;
            return false;
        }, 5000)) << k.path;
        // A redirect is no failure: 1 means that the manager keeps the connection, which goes on
        // under the same id.
        EXPECT_EQ(1, m.OnHttpHead(cid, HeadOf(redirect))) << k.path;
        ASSERT_EQ(1u, events.size()) << k.path;
        EXPECT_NE(std::wstring::npos, events[0].find(L"-NEWURL(" + Widen(k.target) + L")")) << events[0];
        // By now the connection has moved on, so an old URL read from its current state would be
        // the wrong one.
        EXPECT_NE(std::wstring::npos, events[0].find(L"-OLDURL(" + Widen(server.Url(k.path)) + L")")) << events[0];

        // The followed request's head and body are taken as usual.
        ASSERT_TRUE(log.WaitUntil([&](const std::vector<SeenMsg>& seen) {
            return log.Count(KMSG_HTTP_HEADER, cid) >= 2;
        }, 5000)) << k.path;
        SeenMsg second;
        // The loop has no break, so it ends with the last head logged for this connection, the one
        // that follows the redirect.
        for (const SeenMsg& seen : log.Snapshot())
            if (seen.type == KMSG_HTTP_HEADER && seen.p1 == cid)
                second = seen;
        EXPECT_EQ(200u, second.p2);
        HttpHeadFacts facts = HeadOf(second);
        EXPECT_EQ(k.target, facts.url);
        EXPECT_EQ(1, m.OnHttpHead(cid, facts));
        ASSERT_TRUE(log.WaitFor(KMSG_HTTP_DATA, cid, 5000)) << k.path;
        // One made-up byte is enough to see that payload is accepted after the second head.
        EXPECT_EQ(1, m.OnNotifyHttpData(cid, 0, 1, "x"));
        m.ReleaseHttp(cid);
        m.Uninit();
    }
}

} // namespace

// After an attempt that brought no byte the host waits 1 s, doubling to 60 s: a server that
// answers only 503 is asked a handful of times a minute, not every round.
TEST_F(HttpManager, A503ForEverIsPaced)
{
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.2", [](ScriptedHttpServer::Conn& c) {
        c.Send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
        c.Close();
    }));
    HttpMgr m;
    m.Init(kTask);
    ASSERT_EQ(0, m.Start(Widen(server.Url("/f")), 1, 1, 3145728));
    uint32_t ip = inet_addr("127.0.0.2");
    m.OnDnsResult(L"127.0.0.2", &ip, 1);
    std::vector<uint32_t> times;
    const uint32_t start = now;
    // The clock moves in steps of 250 ms with one timer call each, which makes 1200 passes, so an
    // attempt can begin at most a step after it is allowed.
    for (; now - start < 300000; now += 250) {  // five minutes of task ticks
        Tick(m, 1);
        int n = 0;
        // Two gates lie between attempts: the manager's round after a 503, seen here, and the
        // host's own pause, seen as a pending result from FedAttempt.
        if (!m.GetConnectQuota(&n) || n == 0)
            continue;
        uint64_t bytes = 0;
        int code = FedAttempt(m, &bytes);
        if (code == 0)
            times.push_back(now - start);
        else
            EXPECT_EQ(HTTPMGR_ERR_DNS_PENDING, code) << "the host waits, it is not given up";
    }
    // 0, 1, 3, 7, 15, 31, 63 s and then one a minute, give or take a round.
    ASSERT_GE(times.size(), 8u);
    // The pauses 1, 2, 4, 8, 16 and 32 s add up to 63 s; 123, 183 and 243 s follow, which makes 10
    // attempts in 300 s. The bounds leave room for rounds that shift them.
    EXPECT_LE(times.size(), 12u);
    // An attempt counted here must have reached the server, and the server must not have seen
    // others.
    EXPECT_EQ(static_cast<int>(times.size()), server.ConnectionCount());
    // Index 7 is the first attempt after the pause has reached its bound: 123 s less 63 s gives
    // the 60 s tested here.
    for (size_t i = 7; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 60000u) << i;
    EXPECT_EQ(P2SPHOST::IP_USABLE, m.Hosts().GetAddressState(ip)) << "503 still blocks nothing";
}

// A server that cuts every answer but brings new bytes each time is not held back.
TEST_F(HttpManager, AServerThatCutsButBringsBytesIsNotSlowed)
{
    std::string body = ScriptedHttpServer::MakeContent(300000, 11);
    ScriptedFileFaults faults;
    faults.closeAfter = 5000;
    ScriptedHttpServer server;
    // The handler holds faults by reference, so setting closeAfter to 0 further down changes the
    // answers of the running server.
    ASSERT_TRUE(server.Start("127.0.0.2", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body, faults); }));
    HttpMgr m;
    m.Init(kTask);
    ASSERT_EQ(0, m.Start(Widen(server.Url("/f")), 1, 1, body.size()));
    uint32_t ip = inet_addr("127.0.0.2");
    m.OnDnsResult(L"127.0.0.2", &ip, 1);
    for (int i = 0; i < 4; ++i) {
        log.Clear();
        uint64_t bytes = 0;
        ASSERT_EQ(0, FedAttempt(m, &bytes)) << i;  // at once, without the clock moving
        EXPECT_EQ(5000u, bytes) << i;
        // Accepted payload leaves no pause behind, which is why the next pass may connect at the
        // same clock value.
        EXPECT_EQ(0u, m.Hosts().PauseLeftMs(ip)) << i;
    }
    // The same server bringing nothing is paced at once.
    faults.closeAfter = 0;
    log.Clear();
    uint64_t bytes = 0;
    ASSERT_EQ(0, FedAttempt(m, &bytes));
    EXPECT_EQ(0u, bytes);
    // The clock has not moved since the failure, so the whole first pause is still left.
    EXPECT_EQ(P2SPHOST::kFirstPauseMs, m.Hosts().PauseLeftMs(ip));
    EXPECT_EQ(HTTPMGR_ERR_DNS_PENDING, m.CreateConnect(nullptr));
}

// Lengths that make no sense, or contradict each other or the known size, are a wrong length:
// the address is blocked at once and the size is never taken from them.
TEST_F(HttpManager, NonsensicalLengthsAreAWrongLength)
{
    // A known size of 0 means that the size is not known yet. The numbers sit at edges:
    // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds, and 137438953473 is
    // 2^37 + 1. The 206 rows break one thing at a time: the total, the order of the range, or a
    // length that disagrees with it.
    struct Case { const char* name; uint64_t knownSize; std::string head; } cases[] = {
        {"200, length 2^63", 0, "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n"},
        {"200, length -1", 0, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
        {"200, no length", 0, "HTTP/1.1 200 OK\r\n\r\n"},
        {"200, no length, size known", 100000, "HTTP/1.1 200 OK\r\n\r\n"},
        {"200, beyond 2^37", 0, "HTTP/1.1 200 OK\r\nContent-Length: 137438953473\r\n\r\n"},
        {"206, total 2^63", 0, "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999/9223372036854775808\r\n\r\n"},
        {"206, total 2^63, size known", 100000,
         "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999/9223372036854775808\r\nContent-Length: 100000\r\n\r\n"},
        {"206, last before first", 0, "HTTP/1.1 206 P\r\nContent-Range: bytes 0--5/100000\r\n\r\n"},
        {"206, no total", 0, "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999/*\r\n\r\n"},
        {"206, length against the range", 100000,
         "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999/100000\r\nContent-Length: 9223372036854775807\r\n\r\n"},
        {"206, length -1", 100000, "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999/100000\r\nContent-Length: -1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedHttpServer server;
        ASSERT_TRUE(server.Start("127.0.0.2", [&](ScriptedHttpServer::Conn& conn) {
            // Payload follows the head on purpose: with bytes on offer, a count of 0 shows that
            // they were refused and not just missing.
            conn.Send(c.head + std::string(3000, 'x'));
            conn.Close();
        }));
        log.Clear();
        HttpMgr m;
        m.Init(kTask);
        ASSERT_EQ(0, m.Start(Widen(server.Url("/f")), 1, 1, c.knownSize));
        uint32_t ip = inet_addr("127.0.0.2");
        m.OnDnsResult(L"127.0.0.2", &ip, 1);
        uint64_t bytes = 0;
        ASSERT_EQ(0, FedAttempt(m, &bytes)) << c.name;
        EXPECT_EQ(0u, bytes) << c.name;
        // A size that was unknown must still be 0, and a known one must not be overwritten by what
        // the server claimed.
        EXPECT_EQ(c.knownSize, m.FileSize()) << c.name;
        EXPECT_EQ(P2SPHOST::IP_BLOCKED, m.Hosts().GetAddressState(ip)) << c.name;
        EXPECT_EQ(HTTPMGR_ERR_NO_ADDRESS, m.CreateConnect(nullptr)) << c.name << ": the lone source is given up";
        m.Uninit();
    }
}
