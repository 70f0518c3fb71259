// Downloads through real squid proxies that demand Basic, NTLM and Negotiate (Wine's SSPI with
// ntlm_auth, squid's NTLM helper behind the relay): every byte as nginx has it, and squid's
// access log shows the scheme's handshake (one refusal per NTLM or Negotiate connection, none
// for Basic) and the user.
#include "p2sp/net/ProxySocketLayer.h"
#include "HttpTestSupport.h"

#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/sources/HttpConnection.h"
#include "p2sp/sources/ProxyAuthenticator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

constexpr uint32_t kTask = 4602;

std::string FixtureDir()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? std::string(bin) + "/fixtures/squid-auth" : std::string();
}

std::map<std::string, uint16_t> SquidPorts()
{
    std::map<std::string, uint16_t> ports;
    std::ifstream in(FixtureDir() + "/ports.txt");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            ports[line.substr(0, eq)] = static_cast<uint16_t>(atoi(line.c_str() + eq + 1));
    }
    return ports;
}

std::vector<std::string> AccessLines(const std::string& name)
{
    std::ifstream in(FixtureDir() + "/" + name + "/access.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ProxyAuthSquid : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        log.taskFilter = kTask;
        ASSERT_TRUE(threads.Start(&log));
        HttpConnection::SetProxyHooks(&ProxySocketLayer::CreateForConnection, &ProxyAuthenticator::BuildLine);
    }
    static void TearDownTestSuite()
    {
        threads.Stop();
        HttpConnection::SetProxyHooks(nullptr, nullptr);
    }

    static MessageLog log;
    static EngineThreads threads;
};

MessageLog ProxyAuthSquid::log;
EngineThreads ProxyAuthSquid::threads;

TEST_F(ProxyAuthSquid, DownloadsAreByteIdenticalThroughEachScheme)
{
    std::map<std::string, uint16_t> ports = SquidPorts();
    ASSERT_EQ(4u, ports.size()) << "no squid fixture in " << FixtureDir();
    ASSERT_NE(0, NginxPort());
    struct Row
    {
        const char* key;
        const char* folder;
        uint32_t auth;
        const wchar_t* user;
        const wchar_t* password;
        const char* logged;   // the user as squid logs it
        size_t refusals;      // 407 lines per download
    } rows[] = {
        {"BASIC", "basic", 1, L"u", L"pw", " u ", 0},
        // squid's fake NTLM helper reads the UTF-16 names of the type 3 message as narrow text:
        // their first letters, domain and user, as squid escapes them.
        {"NTLM", "ntlm", 2, L"CORP\\alice", L"any", " C\\\\a ", 1},
        {"NEGOTIATE", "negotiate", 3, L"KYV\\bob", L"any", "bob", 1},
    };
    uint32_t cid = 10;
    for (const Row& row : rows) {
        for (const char* name : {"empty.bin", "f5m1.bin"}) {
            SCOPED_TRACE(std::string(row.key) + " " + name);
            std::string file = NginxFile(name);
            ASSERT_EQ(std::string(name) == "empty.bin" ? 0u : 5242881u, file.size());
            size_t linesBefore = AccessLines(row.folder).size();
            log.Clear();
            ++cid;
            auto c = std::make_unique<HttpConnection>();
            ASSERT_EQ(1, c->SetProxy(1, row.auth, L"127.0.0.1", ports[row.key], row.user, row.password));
            std::string url = "http://127.0.0.1:" + std::to_string(NginxPort()) + "/files/" + name;
            ASSERT_EQ(1, c->Open(Widen(url), file.size(), kTask, cid));
            c->SetTimeouts(5000, 0, 20000);
            ASSERT_EQ(1, c->Connect(0));
            ASSERT_TRUE(log.WaitFor(KMSG_HTTP_CONNECTED, cid, 10000));
            ASSERT_EQ(1, c->SendRequest(0, 0, 0));
            ASSERT_TRUE(log.WaitUntil(
                [&](const std::vector<SeenMsg>& seen) {
                    for (const SeenMsg& m : seen)
                        if (m.p1 == cid && m.type == KMSG_HTTP_CLOSED)
                            return true;
                    return c->IsBodyComplete() != 0;
                },
                60000));
            EXPECT_EQ(0, log.Count(KMSG_HTTP_CLOSED, cid)) << c->GetCloseReason();
            uint32_t status = 0;
            c->GetStatusCode(&status);
            EXPECT_EQ(200u, status);
            // The connection knows its body is complete before its last data message has
            // reached the log.
            for (int i = 0; i < 500 && log.Body(cid, 0).size() < file.size(); ++i)
                Sleep(10);
            EXPECT_TRUE(file == log.Body(cid, 0)) << "the body differs";
            c->Close();
            // squid writes its line when the request ends.
            std::vector<std::string> lines;
            for (int i = 0; i < 50; ++i) {
                lines = AccessLines(row.folder);
                if (lines.size() >= linesBefore + row.refusals + 1)
                    break;
                Sleep(100);
            }
            ASSERT_EQ(linesBefore + row.refusals + 1, lines.size());
            for (size_t i = linesBefore; i < lines.size(); ++i) {
                bool last = i + 1 == lines.size();
                EXPECT_NE(std::string::npos, lines[i].find(last ? "/200 " : "TCP_DENIED/407")) << lines[i];
                EXPECT_NE(std::string::npos, lines[i].find("GET " + url)) << lines[i];
                if (last)
                    EXPECT_NE(std::string::npos, lines[i].find(row.logged)) << lines[i];
            }
        }
    }
}

} // namespace
