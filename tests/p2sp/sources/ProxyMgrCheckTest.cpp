// The proxy manager against real proxies over real connections: CheckProxy's default probe
// through squid (Basic with a good and a bad password, NTLM), tinyproxy refusing a password with
// 401, a scripted proxy that offers Negotiate and NTLM and never accepts, a silent proxy and a
// cancelled probe; and a PAC script naming squid that sends a download through it (squid's
// access log shows the request).
#include "p2sp/kernel/ProxyMgr.h"
#include "HttpTestSupport.h"
#include "ScriptedProxy.h"

#include "p2sp/kernel/ProxySettingsStore.h"
#include "p2sp/net/ProxySocketLayer.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/NtlmMessages.h"
#include "p2sp/sources/ProxyAuthenticator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

namespace {

// Task id given to the download connection; the suite's message log filters on the same id.
constexpr uint32_t kTask = 4701;

// Gives an empty string when KYV_BINARY_DIR is not set. Ports then finds no file and returns an
// empty map, so the tests stop at their "no fixture" assertions.
std::string FixtureDir(const char* name)
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? std::string(bin) + "/fixtures/" + name : std::string();
}

// Reads key=value lines, split at the first '=', so "A=b=c" gives key "A" with value "b=c". Lines
// without '=' are skipped. A missing file gives an empty map, and looking up a key in it yields an
// empty string.
std::map<std::string, std::string> Ports(const char* name)
{
    std::map<std::string, std::string> values;
    std::ifstream in(FixtureDir(name) + "/ports.txt");
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// A file that cannot be opened gives no lines, so a log that does not exist yet counts as 0 lines
// before a probe.
std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits until the log has more than `before` lines; squid writes a line when a request ends.
std::vector<std::string> LinesAfter(const std::string& path, size_t before, size_t want)
{
    std::vector<std::string> lines;
    // Polls up to 100 times at 100 ms, so about ten seconds. On a time-out the lines found so far
    // are still returned and the caller's count check fails.
    for (int i = 0; i < 100; ++i) {
        lines = Lines(path);
        if (lines.size() >= before + want)
            break;
        Sleep(100);
    }
    // A log that has become shorter than `before` would put the start iterator past the end.
    if (lines.size() < before)
        return {};
    // Returns everything new, which may be more than `want`, so callers compare the exact size to
    // notice extra requests.
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
}

ProxyCheckRecord Record(uint32_t kind, uint16_t port, const std::wstring& user, const std::wstring& password)
{
    // wcsncpy writes no terminator when the text reaches its limit, so in that case it has to come
    // from this zeroed record.
    ProxyCheckRecord r = {};
    r.kind = kind;
    wcscpy(r.host, L"127.0.0.1");
    wcsncpy(r.user, user.c_str(), 49);
    wcsncpy(r.password, password.c_str(), 2097);
    r.port = port;
    return r;
}

std::string Type2Value()
{
    // A minimal NTLM challenge: the 8-byte signature including its NUL, message type 2 at offset
    // 8, and the server challenge in bytes 24 to 31. All other fields stay zero. The challenge
    // bytes are multiples of 0x21: 0x21, 0x42, 0x63 and so on, the last being 0x108 cut to 0x08.
    std::string m(48, '\0');
    memcpy(&m[0], "NTLMSSP", 8);
    m[8] = 2;
    for (int i = 0; i < 8; ++i)
        m[24 + i] = static_cast<char>(0x21 * (i + 1));
    return "NTLM " + Ntlm::Base64Encode(m);
}

// Each offer gets its own Proxy-Authenticate header. The Content-Length of 6 is the size of
// "denied"; it lets the client find the end of the body and send its next request on the same
// connection when keepAlive is set.
std::string Answer407(const std::vector<std::string>& offers, bool keepAlive)
{
    std::string a = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const std::string& o : offers)
        a += "Proxy-Authenticate: " + o + "\r\n";
    a += keepAlive ? "Proxy-Connection: keep-alive\r\n" : "Proxy-Connection: close\r\n";
    return a + "Content-Length: 6\r\n\r\ndenied";
}

// The registry of the manager: in memory (the real key belongs to the prefix tests).
class MemoryStore : public ProxySettingsStore
{
public:
    bool Available() override { return true; }
    // A name never written returns false and leaves *out untouched; ReadText does the same.
    bool ReadDword(const std::wstring& name, uint32_t* out) override
    {
        auto it = dwords.find(name);
        if (it == dwords.end())
            return false;
        *out = it->second;
        return true;
    }
    bool WriteDword(const std::wstring& name, uint32_t value) override
    {
        dwords[name] = value;
        return true;
    }
    bool ReadText(const std::wstring& name, std::wstring* out) override
    {
        auto it = texts.find(name);
        if (it == texts.end())
            return false;
        *out = it->second;
        return true;
    }
    bool WriteText(const std::wstring& name, const std::wstring& text) override
    {
        texts[name] = text;
        return true;
    }
    std::map<std::wstring, uint32_t> dwords;
    std::map<std::wstring, std::wstring> texts;
};

// The log and the engine threads are shared by the whole suite, while each test gets its own
// manager with an empty store.
class ProxyMgrCheck : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        log.taskFilter = kTask;
        ASSERT_TRUE(threads.Start(&log));
        // The hooks are static on HttpConnection and so apply to every connection in the process.
        // Teardown clears them again, after stopping the threads.
        HttpConnection::SetProxyHooks(&ProxySocketLayer::CreateForConnection, &ProxyAuthenticator::BuildLine);
    }
    static void TearDownTestSuite()
    {
        threads.Stop();
        HttpConnection::SetProxyHooks(nullptr, nullptr);
    }
    void SetUp() override
    {
        // The store has to be in place before Start, so that the manager does not begin with
        // another one.
        mgr.GetHooks().store = std::make_shared<MemoryStore>();
        mgr.Start();
    }
    void TearDown() override { mgr.Stop(); }

    std::wstring Url(const char* file) const
    {
        return Widen("http://127.0.0.1:" + std::to_string(NginxPort()) + "/files/" + file);
    }

    CProxyMgr mgr;
    static MessageLog log;
    static EngineThreads threads;
};

MessageLog ProxyMgrCheck::log;
EngineThreads ProxyMgrCheck::threads;

TEST_F(ProxyMgrCheck, TheProbeOrderAgainstRealProxies)
{
    std::map<std::string, std::string> squid = Ports("squid-auth"), proxies = Ports("proxy");
    ASSERT_FALSE(squid["BASIC"].empty()) << "no squid fixture in " << FixtureDir("squid-auth");
    ASSERT_FALSE(proxies["TINYPROXY"].empty()) << "no proxy fixture in " << FixtureDir("proxy");
    ASSERT_NE(0, NginxPort());

    // Offers Negotiate and NTLM and accepts nothing: an NTLM type 1 gets a challenge, every
    // other request a refusal with both offers.
    const std::string challenge = Type2Value();
    // Declared after `challenge`, which its handler captures by reference, so the string outlives
    // the proxy.
    ScriptedProxy refusing;
    ASSERT_TRUE(refusing.Start([&challenge](const std::string& head, int, bool* close) {
        // Nine bytes encode to exactly twelve base64 characters, so this prefix covers the
        // signature and the first byte of the message type. A type 3 message differs in the last
        // character and falls through to the refusal. The challenge keeps the connection open
        // because the NTLM exchange must finish on the connection it began on.
        if (head.find("Proxy-Authorization: NTLM TlRMTVNTUAAB") != std::string::npos)
            return Answer407({challenge}, true);
        *close = true;
        return Answer407({"Negotiate", "NTLM"}, false);
    }));

    struct Row
    {
        const char* what;
        ProxyCheckRecord record;
        // 0 when the probe gets through and 2 when the proxy keeps refusing with 407. The 401 row
        // expects 1, as do the time-out and the cancel in the next test.
        int result;
        uint32_t recordAuth;  // the result record's second u32 (7: not written)
        const char* log;      // squid's access log of the proxy, when it is one
        std::vector<const char*> logged;  // its new lines, in order
    } rows[] = {
        {"squid Basic, good password", Record(0, atoi(squid["BASIC"].c_str()), L"u", L"pw"), 0, 7, "basic",
         {"/200 "}},
        {"squid Basic, bad password", Record(0, atoi(squid["BASIC"].c_str()), L"u", L"wrong"), 2, 1, "basic",
         {"TCP_DENIED/407"}},
        // Basic is refused with an NTLM offer; NTLM goes through (one refusal on its connection).
        {"squid NTLM", Record(0, atoi(squid["NTLM"].c_str()), L"CORP\\alice", L"any"), 0, 7, "ntlm",
         {"TCP_DENIED/407", "TCP_DENIED/407", "/200 "}},
        {"scripted, offers both, never accepts", Record(0, refusing.Port(), L"CORP\\u", L"pw"), 2, 3, nullptr, {}},
        {"tinyproxy, bad password (401)",
         Record(0, atoi(proxies["TINYPROXY"].c_str()), Widen(proxies["PROXY_USER"]), L"not-the-password"), 1, 1,
         nullptr, {}},
    };
    const std::wstring url = Url("one.bin");
    const std::string probed(url.begin(), url.end());
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string logPath = row.log ? FixtureDir("squid-auth") + "/" + row.log + "/access.log" : std::string();
        // Counted before the probe, since the fixture's log may hold lines from earlier rows or
        // runs.
        size_t before = row.log ? Lines(logPath).size() : 0;
        // 7 marks a word as untouched: the first must stay 7 in every row, the second changes only
        // when the probe fails.
        uint32_t result[2] = {7, 7};
        EXPECT_EQ(row.result, mgr.CheckProxy(row.record, url, 30000, reinterpret_cast<uint8_t*>(result)));
        EXPECT_EQ(7u, result[0]);
        EXPECT_EQ(row.recordAuth, result[1]);
        if (row.log) {
            std::vector<std::string> lines = LinesAfter(logPath, before, row.logged.size());
            // An exact count, so an additional attempt already in the log fails the row as well as
            // a missing one.
            ASSERT_EQ(row.logged.size(), lines.size());
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_NE(std::string::npos, lines[i].find(row.logged[i])) << lines[i];
                EXPECT_NE(std::string::npos, lines[i].find("GET " + probed)) << lines[i];
            }
        }
    }
    // Basic, then NTLM (type 1 and type 3 on one connection), then Negotiate: three connections.
    auto connections = refusing.Connections();
    ASSERT_EQ(3u, connections.size());
    EXPECT_EQ(1u, connections[0].size());
    EXPECT_NE(std::string::npos, connections[0][0].find("Proxy-Authorization: Basic "));
    ASSERT_EQ(2u, connections[1].size());
    EXPECT_NE(std::string::npos, connections[1][1].find("Proxy-Authorization: NTLM TlRMTVNTUAAD"));
    // Only the first request matters here; the number of Negotiate requests is left open.
    ASSERT_GE(connections[2].size(), 1u);
    EXPECT_NE(std::string::npos, connections[2][0].find("Proxy-Authorization: Negotiate "));
    refusing.Stop();
}

TEST_F(ProxyMgrCheck, ASilentProxyTimesOutAndACancelEndsTheProbe)
{
    // Takes the request and never answers (until the test lets it go).
    HANDLE reached = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Manual-reset, so a single SetEvent frees both handlers, including the one left over from the
    // timed-out probe.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ScriptedProxy silent;
    ASSERT_TRUE(silent.Start([&](const std::string&, int, bool*) {
        SetEvent(reached);
        WaitForSingleObject(release, 120000);
        return std::string();
    }));
    ProxyCheckRecord record = Record(0, silent.Port(), L"u", L"pw");
    uint32_t result[2] = {7, 7};
    EXPECT_EQ(1, mgr.CheckProxy(record, Url("one.bin"), 1500, reinterpret_cast<uint8_t*>(result)));
    EXPECT_EQ(1u, result[1]);
    // A zero wait is enough because the signal stays set until taken. Taking it also readies the
    // event for the second probe.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reached, 0)) << "the request never reached the proxy";

    // Cancelled from another thread once the request has reached the proxy; the time-out is
    // far away.
    int code = -1;
    result[1] = 7;
    std::thread probe([&] { code = mgr.CheckProxy(record, Url("one.bin"), 600000, reinterpret_cast<uint8_t*>(result)); });
    // Without this wait the cancel could come before the probe had sent anything.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reached, 60000));
    mgr.CancelCheck();
    // `code` and `result` are written by the probe thread and may be read only after the join.
    probe.join();
    EXPECT_EQ(1, code);
    EXPECT_EQ(1u, result[1]);
    // One request per probe: neither the time-out nor the cancel leads to a try with another
    // scheme.
    EXPECT_EQ(2u, silent.RequestCount());
    // Set before Stop so the blocked handlers can return; the handles are closed last because the
    // handlers use them.
    SetEvent(release);
    silent.Stop();
    CloseHandle(reached);
    CloseHandle(release);
}

// A PAC script from a file naming squid first: the manager hands out squid for the URL, and the
// download through it is byte-identical and in squid's access log.
TEST_F(ProxyMgrCheck, APacScriptSendsTheDownloadThroughSquid)
{
    std::map<std::string, std::string> proxies = Ports("proxy");
    ASSERT_FALSE(proxies["SQUID"].empty()) << "no proxy fixture in " << FixtureDir("proxy");
    ASSERT_NE(0, NginxPort());
    const int squidPort = atoi(proxies["SQUID"].c_str());
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs at the same time from sharing a file.
    std::wstring path = std::wstring(temp) + L"kyv-pac-squid-" + std::to_wstring(GetCurrentProcessId()) + L".pac";
    {
        std::string script = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                             std::to_string(squidPort) + "; DIRECT\"; }";
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, f);
        DWORD wrote = 0;
        WriteFile(f, script.data(), static_cast<DWORD>(script.size()), &wrote, nullptr);
        CloseHandle(f);
    }
    // Stands in for the Internet Explorer settings. Auto-detection is off and the fixed proxy is
    // empty, leaving the script as the only source of a proxy.
    mgr.GetHooks().readIe = [&path](IeProxyConfig* c) {
        c->autoDetect = false;
        c->autoConfigUrl = L"file://" + path;
        c->proxy.clear();
        return true;
    };
    mgr.LoadSettings();
    // Deleted right after loading, so the lookup below has to work from the script already read.
    DeleteFileW(path.c_str());
    ASSERT_EQ(5u, mgr.GetView().mode);

    const std::string file = NginxFile("f16k.bin");
    ASSERT_EQ(16383u, file.size());
    const std::wstring url = Url("f16k.bin");
    uint32_t proxyType = 0, authType = 0;
    uint16_t port = 0;
    std::wstring host, user, password;
    ASSERT_EQ(1, mgr.GetProxyAddrW(url, L"127.0.0.1", &proxyType, &authType, &host, &port, &user, &password));
    EXPECT_EQ(1u, proxyType);
    EXPECT_EQ(L"127.0.0.1", host);
    EXPECT_EQ(squidPort, port);

    const std::string logPath = FixtureDir("proxy") + "/squid/access.log";
    size_t before = Lines(logPath).size();
    // The log is shared by the suite, so earlier messages are dropped before the counts and body
    // below are taken.
    log.Clear();
    const CID cid = 4711;
    auto c = std::make_unique<HttpConnection>();
    ASSERT_EQ(1, c->SetProxy(proxyType, authType, host, port, user, password));
    ASSERT_EQ(1, c->Open(url, file.size(), kTask, cid));
    c->SetTimeouts(5000, 0, 20000);
    ASSERT_EQ(1, c->Connect(0));
    ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 10000));
    ASSERT_EQ(1, c->SendRequest(0, 0, 0));
    // A close message also ends the wait, so a failed download is reported at once with its reason
    // instead of after 60 seconds.
    ASSERT_TRUE(log.WaitUntil(
        [&](const std::vector<SeenMsg>& seen) {
            for (const SeenMsg& m : seen)
                if (m.p1 == cid && m.type == KMSG_HTTP_CLOSED)
                    return true;
            return c->IsBodyComplete() != 0;
        },
        60000));
    EXPECT_EQ(0, log.Count(KMSG_HTTP_CLOSED, cid)) << c->GetCloseReason();
    // The connection can report a complete body before the log has received all of it, so this
    // allows about five more seconds.
    for (int i = 0; i < 500 && log.Body(cid, 0).size() < file.size(); ++i)
        Sleep(10);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 16383-byte bodies.
    EXPECT_TRUE(file == log.Body(cid, 0)) << "the body differs";
    c->Close();
    std::vector<std::string> lines = LinesAfter(logPath, before, 1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("/200 ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("GET " + std::string(url.begin(), url.end()))) << lines[0];
}

} // namespace
