// Proxy authentication on the wire against a scripted proxy that refuses everything: how many
// requests a connection sends per scheme, what ends it, and how a task bounds its answers to
// the refusals (one scheme switch per offer set, one prompt, silence after a cancel). The
// credentials never reach the engine log.
#include "p2sp/net/ProxySocketLayer.h"
#include "HttpTestSupport.h"
#include "ScriptedProxy.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/NtlmMessages.h"
#include "p2sp/sources/ProxyAuthenticator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kTask = 4601;
const char* const kPassword = "pw-Secret-4601";

// Builds the smallest challenge these tests need: 48 bytes, zero except for the signature, the
// type and the server challenge at offset 24, which becomes 0x11, 0x22 up to 0x88.
std::string Type2Value()
{
    std::string m(48, '\0');
    // Eight bytes are copied from a seven-letter literal, so its terminating zero goes along as
    // part of the signature.
    memcpy(&m[0], "NTLMSSP", 8);
    m[8] = 2;
    for (int i = 0; i < 8; ++i)
        m[24 + i] = static_cast<char>(0x11 * (i + 1));
    return "NTLM " + Ntlm::Base64Encode(m);
}

// Each offer becomes a Proxy-Authenticate line of its own, in the order given. With keepAlive
// false the answer announces the close, and callers set the script's close flag to match.
std::string Answer407(const std::vector<std::string>& offers, bool keepAlive)
{
    std::string a = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const std::string& o : offers)
        a += "Proxy-Authenticate: " + o + "\r\n";
    a += keepAlive ? "Proxy-Connection: keep-alive\r\n" : "Proxy-Connection: close\r\n";
    a += "Content-Length: 6\r\ndenied";
    // The blank line between header and body goes in last, counted back from the six bytes of
    // "denied". A body of another length needs both this 6 and the Content-Length changed.
    a.insert(a.size() - 6, "\r\n");
    return a;
}

// Twelve Base64 digits cover nine bytes, which reaches just past the type byte at offset 8, so the
// names and flags after it can't affect the match.
bool IsType1(const std::string& head) { return head.find("Proxy-Authorization: NTLM TlRMTVNTUAAB") != std::string::npos; }

class ProxyAuthFlow : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        logFolder = std::wstring(dir) + L"kyv_proxyauth_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(logFolder.c_str(), nullptr);
        // Set before the threads start, so that no message is recorded unfiltered.
        log.taskFilter = kTask;
        ASSERT_TRUE(threads.Start(&log));
        // Every level, into a file of the test's own.
        g_EngineLog.Open(logFolder + L"\\engine.log");
        g_EngineLog.SetThreshold(0);
        g_EngineLog.SetEnabled(true);
        HttpConnection::SetProxyHooks(&ProxySocketLayer::CreateForConnection, &ProxyAuthenticator::BuildLine);
    }
    static void TearDownTestSuite()
    {
        // The threads stop first, while the hooks and the log they may use are still in place. The
        // log is then closed before its file is deleted, and the folder can only be removed once
        // it is empty.
        threads.Stop();
        HttpConnection::SetProxyHooks(nullptr, nullptr);
        g_EngineLog.Close();
        DeleteFileW((logFolder + L"\\engine.log").c_str());
        RemoveDirectoryW(logFolder.c_str());
    }
    void SetUp() override { log.Clear(); }
    void TearDown() override
    {
        // The hooks a test installs capture its local variables by reference, so they must not
        // outlive the test body.
        HttpMgr::Env() = HttpMgr::Hooks();
        P2SPTask::ResetEnv();
    }

    // One connection through the proxy with the auth type; its close reason.
    uint32_t Fetch(uint32_t auth, uint32_t cid)
    {
        auto c = std::make_unique<HttpConnection>();
        EXPECT_EQ(1, c->SetProxy(1, auth, L"127.0.0.1", proxy.Port(), L"CORP\\u", Widen(kPassword)));
        // The proxy answers each request itself, so nothing has to listen on port 9.
        EXPECT_EQ(1, c->Open(L"http://127.0.0.1:9/a.bin", 0, kTask, cid));
        c->SetTimeouts(5000, 0, 10000);
        EXPECT_EQ(1, c->Connect(0));
        EXPECT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 5000));
        EXPECT_EQ(1, c->SendRequest(0, 0, 0));
        SeenMsg closed;
        // The close message carries the reason in p2. Waiting for it before Close makes the result
        // the connection's own ending and not one the test caused.
        EXPECT_TRUE(log.WaitFor(KMSG_HTTP_CLOSED, cid, 10000, &closed));
        c->Close();
        return static_cast<uint32_t>(closed.p2);
    }

    // Runs one task from its start to the cancel. toBasic answers requests that carry no NTLM
    // line, toNtlm those with a type 3; a type 1 gets the challenge in both cases.
    void RunRefusedTask(const std::string& challenge, const std::vector<std::string>& toBasic,
                        const std::vector<std::string>& toNtlm, int expectSwitches, uint32_t expectAuth);

    static std::string LogText()
    {
        // The log has to be opened again after reading, or later tests would write nothing. A file
        // that can't be opened yields an empty text, so callers should also look for something
        // that must be there.
        g_EngineLog.Close();  // flushed
        std::string text;
        FILE* f = _wfopen((logFolder + L"\\engine.log").c_str(), L"rb");
        if (!f)
            return text;
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
            text.append(chunk, n);
        fclose(f);
        g_EngineLog.Open(logFolder + L"\\engine.log");
        g_EngineLog.SetEnabled(true);
        return text;
    }

    ScriptedProxy proxy;
    // The log and the threads are shared by the whole suite, while each test gets a proxy of its
    // own.
    static std::wstring logFolder;
    static MessageLog log;
    static EngineThreads threads;
};

std::wstring ProxyAuthFlow::logFolder;
MessageLog ProxyAuthFlow::log;
EngineThreads ProxyAuthFlow::threads;

TEST_F(ProxyAuthFlow, EachSchemeSendsAtMostTwoRequestsPerConnection)
{
    std::string challenge = Type2Value();
    // The script holds challenge by reference, so one running proxy serves all rows; the value
    // changes only between fetches. A type 1 is answered with keep-alive because the type 3 must
    // follow on the same connection.
    ASSERT_TRUE(proxy.Start([&challenge](const std::string& head, int, bool* close) {
        if (IsType1(head))
            return Answer407({challenge}, true);
        *close = true;
        return Answer407({"NTLM", "Basic realm=\"kyv\""}, false);
    }));
    // Rows three and four end with HTTP_ERR_BUILD because no type 3 can be made: "!!!!" is not
    // Base64, and twenty 'x' bytes decode but lack the signature. The Basic row never sees its
    // challenge, since the script sends that only to a type 1.
    struct Row
    {
        uint32_t auth;
        std::string challenge;
        size_t requests;  // on the one connection
        uint32_t reason;
        const char* scheme;  // of the last request
    } rows[] = {
        {2, Type2Value(), 2, HTTP_ERR_PROXY_AUTH, "NTLM TlRMTVNTUAAD"},  // type 1, then type 3; the second 407 ends it
        {1, Type2Value(), 1, HTTP_ERR_PROXY_AUTH, "Basic "},             // Basic never resends
        {2, "NTLM !!!!", 1, HTTP_ERR_BUILD, "NTLM TlRMTVNTUAAB"},        // a challenge that is not a type 2
        {2, "NTLM " + Ntlm::Base64Encode(std::string(20, 'x')), 1, HTTP_ERR_BUILD, "NTLM TlRMTVNTUAAB"},
        {2, "NTLM", 1, HTTP_ERR_PROXY_AUTH, "NTLM TlRMTVNTUAAB"},  // the bare word refuses the type 1
    };
    // Incremented before use, giving 101 to 105, so a wait can't be satisfied by an earlier row's
    // messages.
    uint32_t cid = 100;
    for (const Row& row : rows) {
        challenge = row.challenge;
        size_t before = proxy.Connections().size();
        EXPECT_EQ(row.reason, Fetch(row.auth, ++cid)) << row.scheme;
        auto connections = proxy.Connections();
        ASSERT_EQ(before + 1, connections.size()) << row.scheme;
        const auto& heads = connections.back();
        ASSERT_EQ(row.requests, heads.size()) << row.scheme;
        for (const std::string& head : heads)
            EXPECT_EQ(0u, head.find("GET http://127.0.0.1:9/a.bin HTTP/1.1\r\nProxy-Authorization: ")) << head;
        EXPECT_NE(std::string::npos, heads.back().find("Proxy-Authorization: " + std::string(row.scheme))) << heads.back();
    }
    // The password and its Basic token were sent, and logged nowhere.
    const std::string token = Ntlm::Base64Encode(std::string("u:") + kPassword);
    EXPECT_NE(std::string::npos, proxy.Connections()[1][0].find(token));
    std::string text = LogText();
    // Shows that the log really was written and read; an empty text would pass the two checks
    // below.
    EXPECT_NE(std::string::npos, text.find("disconnected, reason 20603"));
    EXPECT_EQ(std::string::npos, text.find(kPassword));
    EXPECT_EQ(std::string::npos, text.find(token));
}

// A task behind a proxy that accepts nothing, starting with Basic: at most one scheme switch per
// set of offered schemes, one prompt; a cancel ends the task as cancelled and nothing more
// reaches the proxy.
TEST_F(ProxyAuthFlow, ATaskSwitchesOncePerOfferSetPromptsOnceAndIsSilentAfterACancel)
{
    const std::string challenge = Type2Value();
    // In the first row Basic is refused, the task switches to NTLM, and the same offers come back,
    // so it prompts for type 2 after one switch. In the second row the NTLM refusal brings a new
    // set, {Basic}, which allows a second switch; Basic then meets {NTLM} again and the prompt is
    // for type 1.
    struct Row
    {
        const char* what;
        std::vector<std::string> toBasic, toNtlm;  // offers answering each scheme
        int switches;
        uint32_t promptAuth;
    } rows[] = {
        {"offers NTLM and Basic", {"NTLM", "Basic realm=\"kyv\""}, {"NTLM", "Basic realm=\"kyv\""}, 1, 2},
        {"offers the other scheme each time", {"NTLM"}, {"Basic realm=\"kyv\""}, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both rows use the same task id and the pump reads the log from its beginning, so
        // leftover messages would be delivered to the new task.
        log.Clear();
        proxy.Stop();
        RunRefusedTask(challenge, row.toBasic, row.toNtlm, row.switches, row.promptAuth);
    }
}

void ProxyAuthFlow::RunRefusedTask(const std::string& challenge, const std::vector<std::string>& toBasic,
                                   const std::vector<std::string>& toNtlm, int expectSwitches, uint32_t expectAuth)
{
    ASSERT_TRUE(proxy.Start([&](const std::string& head, int, bool* close) {
        // Must be tested first, because a type 1 also contains the "NTLM " searched for below.
        if (IsType1(head))
            return Answer407({challenge}, true);
        *close = true;
        bool ntlm = head.find("Proxy-Authorization: NTLM ") != std::string::npos;
        return Answer407(ntlm ? toNtlm : toBasic, false);
    }));
    // Simulated time in milliseconds, shared by the task and its HttpMgr; only the pump advances
    // it.
    uint32_t now = 1000000;
    int switches = 0, prompts = 0;
    uint32_t promptAuth = 0;
    uint16_t port = proxy.Port();
    HttpMgr::Env().clock = [&now] { return now; };
    HttpMgr::Env().lookup = [](uint32_t, const std::wstring&) {};
    HttpMgr::Env().proxyFor = [port](const std::wstring&, const std::wstring&, ProxyUrlRecord* r) {
        r->found = 1;
        r->host = L"127.0.0.1";
        r->port = port;
        r->proxyType = 1;
        r->authType = 1;
        r->user = L"u";
        r->password = Widen(kPassword);
        return 1;
    };
    // Only counts. The new type is not written back, so proxyFor keeps answering with Basic.
    HttpMgr::Env().setAuthType = [&switches](const std::wstring&, uint16_t, uint32_t) { ++switches; };
    std::vector<std::wstring> events;
    HttpMgr::Env().event = [&events](uint32_t, const wchar_t* name, const std::wstring& text) {
        events.push_back(std::wstring(name) + L" " + text);
    };
    // Records the prompt without supplying credentials; the user's answer arrives later as a
    // KMSG_PROXY_CREDENTIALS message.
    HttpMgr::Env().credentialPrompt = [&](uint32_t task, uint32_t proxyType, uint32_t auth, const std::wstring& host,
                                         uint16_t p, const std::wstring&, const std::wstring&, void*) {
        ++prompts;
        promptAuth = auth;
        EXPECT_EQ(kTask, task);
        EXPECT_EQ(1u, proxyType);
        EXPECT_EQ(L"127.0.0.1", host);
        EXPECT_EQ(port, p);
        return 1;
    };
    P2SPTask::Env().clock = [&now] { return now; };
    // Disk requests are accepted and dropped, which is why the file-opened reply is made by hand
    // below.
    P2SPTask::Env().postDisk = [](uint32_t, uint32_t, uint32_t, uint32_t, const void* data, uint32_t, bool copy) {
        return 1;
    };
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring target = std::wstring(dir) + L"kyv_proxyflow_" + std::to_wstring(GetCurrentProcessId()) + L".bin";

    P2SPTask task;
    ASSERT_EQ(0, task.Init(kTask, L"VUXEL://HTTP://127.0.0.1:9/a.bin|B2=4194304|H7=5", target, nullptr));
    size_t delivered = 0;
    // Plays the kernel's message loop on the test's thread: delivers what the log has gained since
    // the last call, once and in order, then moves the clock on by 250 and ticks the task.
    // Messages that arrive meanwhile wait for the next call.
    auto pump = [&] {
        std::vector<SeenMsg> seen = log.Snapshot();
        for (; delivered < seen.size(); ++delivered) {
            const SeenMsg& s = seen[delivered];
            KernelMsg msg{s.type, s.taskId, s.p1, s.p2, s.p3, 0, nullptr};
            // The payload is copied into a kernel block because KernelFree releases it below.
            // Without a payload, data stays null.
            if (!s.data.empty()) {
                msg.data = KernelAlloc(s.data.size());
                memcpy(msg.data, s.data.data(), s.data.size());
                msg.size = s.data.size();
            }
            task.OnHttpMessage(msg);
            KernelFree(msg.data);
        }
        now += 250;
        task.Tick(true);
    };
    task.Start();
    KernelMsg opened{KMSG_FILE_OPENED, kTask, 1, 0, 0, 0, nullptr};
    task.OnDiskMessage(opened);
    // The limit uses real time, since the proxy and the network threads don't follow the simulated
    // clock. The unsigned difference stays right when the tick count wraps.
    DWORD start = GetTickCount();
    while (prompts == 0 && GetTickCount() - start < 20000) {
        pump();
        Sleep(20);
    }
    // Connections still under way end too; none of them prompts again.
    for (int i = 0; i < 40; ++i) {
        pump();
        Sleep(25);
    }
    EXPECT_EQ(expectSwitches, switches);
    EXPECT_EQ(1, prompts);
    EXPECT_EQ(expectAuth, promptAuth);
    size_t ntlmConnections = 0;
    for (const auto& heads : proxy.Connections()) {
        EXPECT_LE(heads.size(), 2u);
        // An NTLM connection answers its challenge once; one that the task closed for a switch
        // may not have come that far.
        if (heads.size() == 2 && IsType1(heads[0]))
            ++ntlmConnections;
    }
    EXPECT_GE(ntlmConnections, 1u);
    // The connections the switch closed gave their ranges back to the piece map.
    EXPECT_LE(task.Pieces()->HttpOwners(), static_cast<int32_t>(task.Http()->PendingCount() + task.Http()->ActiveCount()));

    // The cancel is handled within the call, so the status and the returned ranges can be checked
    // without another pump.
    KernelMsg cancelled{KMSG_PROXY_CREDENTIALS, kTask, 1, 0, 0, 0, nullptr};
    task.OnHttpMessage(cancelled);
    EXPECT_EQ(FSTATUS_PROXY_CANCELLED, task.FStatus());
    EXPECT_EQ(0, task.Pieces()->HttpOwners());
    const size_t requests = proxy.RequestCount();
    const int connects = log.Count(KMSG_HTTP_CONNECTED, 0);
    // 120 rounds cover 30 simulated seconds in little more than half a second of sleeping, so a
    // retry timer due within that time would show up as a new request or connection.
    for (uint32_t waited = 0; waited < 30000; waited += 250) {
        pump();
        Sleep(5);
    }
    EXPECT_EQ(requests, proxy.RequestCount());
    EXPECT_EQ(connects, log.Count(KMSG_HTTP_CONNECTED, 0));
    EXPECT_EQ(FSTATUS_PROXY_CANCELLED, task.FStatus());
    task.Uninit();
    DeleteFileW(target.c_str());
    DeleteFileW((target + L".P2P").c_str());
    EXPECT_EQ(std::string::npos, LogText().find(kPassword));
    // The track log's events name the proxy and the schemes, never the credentials.
    bool sawSwitch = false;
    for (const std::wstring& e : events) {
        EXPECT_EQ(std::wstring::npos, e.find(Widen(kPassword))) << e.c_str();
        // The name and the text were joined with a space, so a match at position 0 means an event
        // named PROXYAUTH. Requiring one also keeps the password check from passing on an empty
        // list.
        sawSwitch = sawSwitch || e.find(L"PROXYAUTH Cid[") == 0;
    }
    EXPECT_TRUE(sawSwitch);
}

} // namespace
