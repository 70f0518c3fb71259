// Downloads through real proxies on loopback: the HTTP connection with its proxy layer on the
// real network thread, tinyproxy and squid as HTTP proxies (an absolute-URI GET, no CONNECT),
// microsocks and dante as SOCKS5, dante as SOCKS4 and ssh -D as SOCKS4a with the name
// "localhost" (these two through a layer factory of the test's own). Each file arrives byte
// for byte and each proxy's log shows the request; refusals end with their close reasons.
#include "HttpTestSupport.h"

#include "p2sp/kernel/EngineServices.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/net/ProxySocketLayer.h"
#include "p2sp/sources/HttpConnection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kTask = 4343;

std::string ProxyFolder()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/fixtures/proxy";
}

std::map<std::string, std::string> ProxyFacts()
{
    std::map<std::string, std::string> facts;
    std::ifstream in(ProxyFolder() + "/ports.txt");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

std::string Base64(const std::string& in)
{
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size())
            n |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            n |= static_cast<uint8_t>(in[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[n & 63] : '=';
    }
    return out;
}

// Stands in for the proxy authentication: a Basic line when a user is given, none otherwise.
bool TestBasicLine(std::unique_ptr<ProxyAuthSession>*, uint32_t authType, const std::wstring&, uint32_t,
                   const std::wstring& user,
                   const std::wstring& password, const std::string*, std::string* line)
{
    line->clear();
    if (authType != 1)
        return false;
    if (!user.empty())
        *line = "Proxy-Authorization: Basic " +
                Base64(std::string(user.begin(), user.end()) + ":" + std::string(password.begin(), password.end())) +
                "\r\n";
    return true;
}

// The SOCKS4 and SOCKS4a layers, which no engine path selects.
int g_forcedLayerType = 0;
SocketLayer* ForcedTypeFactory(int, const std::wstring& host, uint32_t port, const std::wstring& user,
                               const std::wstring& password)
{
    return ProxySocketLayer::CreateForConnection(g_forcedLayerType, host, port, user, password);
}

class ProxyDownload : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        log.taskFilter = kTask;
        ASSERT_TRUE(threads.Start(&log));
    }
    static void TearDownTestSuite()
    {
        HttpConnection::SetProxyHooks(nullptr, nullptr);
        threads.Stop();
    }
    void SetUp() override
    {
        log.Clear();
        facts = ProxyFacts();
        ASSERT_FALSE(facts["SQUID"].empty()) << "proxy fixture not running: " << ProxyFolder();
        ASSERT_NE(0, NginxPort());
        // As the engine's start sets it.
        HttpConnection::SetProxyHooks(&ProxySocketLayer::CreateForConnection, &TestBasicLine);
    }

    struct Run
    {
        uint32_t reason = ~0u;  // 0: ended without a close reason
        std::string body;
        std::vector<uint32_t> statuses;
    };

    // One whole-file GET of url through the proxy; ip 0 connects by the URL's host name.
    Run Get(const std::string& url, uint32_t ip, uint32_t cid, uint32_t proxyType, uint32_t authType, int port,
            const std::string& user = "", const std::string& password = "")
    {
        Run run;
        HttpConnection c;
        EXPECT_EQ(1, c.SetProxy(proxyType, authType, L"127.0.0.1", static_cast<uint32_t>(port), Widen(user),
                                Widen(password)));
        EXPECT_EQ(1, c.Open(Widen(url), 0, kTask, cid)) << url;
        c.SetTimeouts(10000, 0, 30000);
        EXPECT_EQ(1, c.Connect(ip));
        SeenMsg m;
        bool connected = log.WaitUntil(
            [&](const std::vector<SeenMsg>&) {
                return log.Count(KMSG_HTTP_CONNECTED, cid) > 0 || log.Count(KMSG_HTTP_CLOSED, cid) > 0;
            },
            20000);
        EXPECT_TRUE(connected) << url;
        if (log.Count(KMSG_HTTP_CLOSED, cid) == 0)
            EXPECT_EQ(1, c.SendRequest(0, 0, 0));
        log.WaitUntil([&](const std::vector<SeenMsg>&) { return c.GetState() == HttpConnection::STATE_CLOSED; },
                      60000);
        run.reason = log.WaitFor(KMSG_HTTP_CLOSED, cid, 300, &m) ? static_cast<uint32_t>(m.p2) : 0;
        EXPECT_EQ(1, log.Count(KMSG_HTTP_CLOSED, cid) + (run.reason == 0 ? 1 : 0)) << "one end, one reason";
        run.body = log.Body(cid, 0);
        for (const SeenMsg& s : log.Snapshot())
            if (s.type == KMSG_HTTP_HEADER && s.p1 == cid)
                run.statuses.push_back(static_cast<uint32_t>(s.p2));
        c.Close();
        return run;
    }

    std::string Origin(const std::string& file, const char* host = "127.0.0.1")
    {
        return "http://" + std::string(host) + ":" + std::to_string(NginxPort()) + "/files/" + file;
    }
    static uint32_t Lo() { return inet_addr("127.0.0.1"); }

    // Occurrences of text in a proxy's log, waited for until there are at least min of them.
    static size_t CountInLog(const std::string& path, const std::string& text, size_t min = 0)
    {
        size_t count = 0;
        for (int i = 0; i < 50; ++i) {
            std::string all = ReadFileBytes(path);
            count = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                ++count;
            if (count >= min)
                break;
            Sleep(100);
        }
        return count;
    }

    // Both files through one proxy, byte for byte; the log shows one more line per file.
    void BothFiles(const char* what, uint32_t proxyType, uint32_t authType, int port, const std::string& logFile,
                   const std::string& (*logLine)(const std::string& file), const char* host = "127.0.0.1",
                   const std::string& user = "", const std::string& password = "")
    {
        static uint32_t cid = 100;
        for (const char* file : {"empty.bin", "f5m1.bin"}) {
            std::string expected = NginxFile(file);
            ASSERT_EQ(std::string(file) == "empty.bin" ? 0u : 5242881u, expected.size()) << file;
            std::string line = logLine(file);
            std::string logPath = ProxyFolder() + "/" + logFile;
            size_t before = CountInLog(logPath, line);
            uint32_t ip = std::string(host) == "localhost" ? 0 : Lo();
            Run run = Get(Origin(file, host), ip, ++cid, proxyType, authType, port, user, password);
            EXPECT_EQ(0u, run.reason) << what << " " << file;
            EXPECT_EQ(std::vector<uint32_t>({200}), run.statuses) << what << " " << file;
            EXPECT_TRUE(run.body == expected) << what << " " << file << ": " << run.body.size() << " bytes";
            EXPECT_EQ(before + 1, CountInLog(logPath, line, before + 1)) << what << " " << file << " in " << logFile;
        }
    }

    std::map<std::string, std::string> facts;
    static MessageLog log;
    static EngineThreads threads;
};

MessageLog ProxyDownload::log;
EngineThreads ProxyDownload::threads;

int Port(std::map<std::string, std::string>& facts, const char* name) { return atoi(facts[name].c_str()); }

const std::string& AbsoluteGet(const std::string& file)
{
    static std::string line;
    line = "GET http://127.0.0.1:" + std::to_string(NginxPort()) + "/files/" + file;
    return line;
}

const std::string& SocksConnect(const std::string&)
{
    static std::string line;
    line = "connected to 127.0.0.1:" + std::to_string(NginxPort());
    return line;
}

const std::string& DanteConnect(const std::string&)
{
    static std::string line;
    line = "127.0.0.1." + std::to_string(NginxPort()) + "\n";
    return line;
}

const std::string& SshSocks4a(const std::string&)
{
    static std::string line = "decode socks4a: host localhost/9";
    return line;
}

TEST_F(ProxyDownload, HttpProxiesGetAnAbsoluteUriAndNoConnect)
{
    BothFiles("tinyproxy", 1, 1, Port(facts, "TINYPROXY"), "tinyproxy.log", &AbsoluteGet, "127.0.0.1",
              facts["PROXY_USER"], facts["PROXY_PASSWORD"]);
    BothFiles("squid", 1, 1, Port(facts, "SQUID"), "squid/access.log", &AbsoluteGet);
    EXPECT_EQ(0u, CountInLog(ProxyFolder() + "/tinyproxy.log", "CONNECT http"));
    EXPECT_EQ(0u, CountInLog(ProxyFolder() + "/squid/access.log", "CONNECT "));
}

TEST_F(ProxyDownload, Socks5ThroughMicrosocksWithCredentialsAndDante)
{
    BothFiles("microsocks", 2, 0, Port(facts, "MICROSOCKS_AUTH"), "microsocks-auth.log", &SocksConnect, "127.0.0.1",
              facts["PROXY_USER"], facts["PROXY_PASSWORD"]);
    BothFiles("dante SOCKS5", 2, 0, Port(facts, "DANTE"), "danted.log", &DanteConnect);
}

TEST_F(ProxyDownload, Socks4ThroughDanteAndSocks4aThroughSshWithLocalhost)
{
    HttpConnection::SetProxyHooks(&ForcedTypeFactory, &TestBasicLine);
    g_forcedLayerType = SocksHandshake::kTypeSocks4;
    BothFiles("dante SOCKS4", 2, 0, Port(facts, "DANTE"), "danted.log", &DanteConnect);
    g_forcedLayerType = SocksHandshake::kTypeSocks4a;
    BothFiles("ssh -D SOCKS4a", 2, 0, Port(facts, "SSH_SOCKS"), "ssh-socks.log", &SshSocks4a, "localhost");
}

TEST_F(ProxyDownload, MicrosocksRefusesAMissingOrWrongPassword)
{
    int port = Port(facts, "MICROSOCKS_AUTH");
    // No credentials offered: the proxy accepts none of the methods (status 4), a plain close.
    Run none = Get(Origin("f16k.bin"), Lo(), 201, 2, 0, port);
    EXPECT_EQ(static_cast<uint32_t>(HTTP_CLOSE_PROXY_LAYER), none.reason);
    EXPECT_TRUE(none.body.empty());
    // A wrong password (status 5): the proxy demands authentication.
    Run wrong = Get(Origin("f16k.bin"), Lo(), 202, 2, 0, port, facts["PROXY_USER"], "not-the-password");
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_PROXY_AUTH), wrong.reason);
    EXPECT_TRUE(wrong.body.empty());
    // The same proxy without a password of its own takes the no-authentication offer.
    Run open = Get(Origin("f16k.bin"), Lo(), 203, 2, 0, Port(facts, "MICROSOCKS"));
    EXPECT_EQ(0u, open.reason);
    EXPECT_TRUE(open.body == NginxFile("f16k.bin"));
}

} // namespace
