// Two mirrors through the engine driver: a healthy nginx on 127.0.0.1 (slowed so that the
// download lasts a few seconds) and a faulty one on 127.0.0.2, listed first so that it is
// tried first; the address gives the size. The task completes from the healthy mirror,
// byte-identical, and the faulty one gets no more attempts than its failure earns: blocked at
// the first answer (404, a wrong length: only the requests already under way count), at most
// 10 (500) or 5 (refused connects) counted errors, slowed rounds (503), and no limit for
// transfers that break off (they delivered data). Once the healthy mirror holds every slot,
// new attempts come only through the one spare connection, so the counted failures often end
// before their threshold.
#include "DriverRun.h"
#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <winsock2.h>

namespace {

struct Outcome
{
    DriverResult run;
    int attempts;
};

class Mirrors : public testing::Test
{
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        ASSERT_NE(0, NginxPort()) << "nginx fixture not running";
        dir = FreshFolder(L"mirrors");
        file = ReadAll(NginxRoot() + "/files/f3m.bin");
        ASSERT_EQ(3145728u, file.size());
    }
    static std::string ReadAll(const std::string& path)
    {
        HANDLE h = CreateFileW(DosPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        std::string s;
        if (h == INVALID_HANDLE_VALUE)
            return s;
        s.resize(GetFileSize(h, nullptr));
        DWORD n = 0;
        ReadFile(h, &s[0], static_cast<DWORD>(s.size()), &n, nullptr);
        CloseHandle(h);
        return s;
    }
    DriverResult Download(const std::string& faultyUrl, const wchar_t* name)
    {
        std::wstring target = dir + name;
        std::wstring address = L"VUXEL://" + Widen(faultyUrl) + L";" +
                               Widen(NginxUrl("127.0.0.1", "/slow256/f3m.bin")) + L"|B2=3145728|H7=5|H9=1";
        DriverResult r = RunDriver({L"--quiet", L"--timeout", L"60", address, target});
        EXPECT_EQ(0, r.exitCode) << faultyUrl << "\n" << r.output;
        EXPECT_EQ(Sha1OfUnixFile(NginxRoot() + "/files/f3m.bin"), Sha1OfFile(target)) << faultyUrl;
        DeleteFileW(target.c_str());
        return r;
    }

    std::wstring dir;
    std::string file;
};

TEST_F(Mirrors, StatusAnswersOfNginx)
{
    struct Case
    {
        const char* path;
        int minAttempts, maxAttempts;
    } cases[] = {
        // Blocked at the first answer: only the requests already under way when it came (at
        // most the connection limit of 5 and the spare).
        {"/e404/f3m.bin", 1, 6},
        // Counted against a threshold of 10, masked for a few ticks after each: at most the
        // threshold and the requests under way when the tenth answer came (connection limit
        // 5 and the spare).
        {"/e500/f3m.bin", 1, 16},
        // Every 503 slows the task's new connections to one round per 10 s.
        {"/e503/f3m.bin", 1, 6},
    };
    for (const Case& c : cases) {
        int before = NginxRequests(c.path);
        Download(NginxUrl("127.0.0.2", c.path), L"status.bin");
        int attempts = NginxRequests(c.path) - before;
        EXPECT_GE(attempts, c.minAttempts) << c.path;
        EXPECT_LE(attempts, c.maxAttempts) << c.path;
        printf("%-16s attempts %d\n", c.path, attempts);
    }
}

TEST_F(Mirrors, RefusedConnectsCountFiveTimes)
{
    ScriptedHttpServer probe;
    ASSERT_TRUE(probe.Start("127.0.0.2", nullptr));
    std::string url = probe.Url("/f3m.bin");
    probe.Stop();  // nobody listens there any more
    DriverResult r = Download(url, L"refused.bin");
    size_t at = r.output.find("61Err|");
    ASSERT_NE(std::string::npos, at) << r.output;
    int refused = atoi(r.output.c_str() + at + 6);
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 7);
    printf("refused          attempts %d\n", refused);
}

TEST_F(Mirrors, ScriptedFaults)
{
    ScriptedFileFaults faults;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.2", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, file, faults); }));
    struct Case
    {
        const char* name;
        ScriptedFileFaults faults;
        int minAttempts, maxAttempts;
    };
    ScriptedFileFaults reset, close, length;
    reset.resetAfter = 40000;
    close.closeAfter = 40000;
    length.lengthDelta = 1;
    Case cases[] = {
        {"reset mid-body", reset, 1, 1000},
        {"clean close before the end", close, 1, 1000},
        {"wrong length", length, 1, 6},
    };
    for (const Case& c : cases) {
        faults = c.faults;
        int before = server.ConnectionCount();
        Download(server.Url("/f3m.bin"), L"scripted.bin");
        int attempts = server.ConnectionCount() - before;
        EXPECT_GE(attempts, c.minAttempts) << c.name;
        EXPECT_LE(attempts, c.maxAttempts) << c.name;
        printf("%-28s attempts %d\n", c.name, attempts);
    }
}

} // namespace
