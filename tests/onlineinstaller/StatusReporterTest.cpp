// Status reports: the path format, the worker's queue, and the requests as they reach a server.
#include "onlineinstaller/StatusReporter.h"

#include "ReportCaptureServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Keeps one char per wide character, so it is right only for ASCII; the paths compared with it are
// built from ASCII parts.
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

// A null app key leaves the appkey field out altogether instead of sending it empty. The suffix is
// appended unchanged after that, so it must bring its own ampersand; with code 24 it follows
// count=2 directly.
TEST(StatusPath, FieldsInTheirOrder)
{
    struct Case
    {
        int code;
        const wchar_t* appKey;
        const wchar_t* suffix;
        const wchar_t* expected;
    } cases[] = {
        {12, nullptr, nullptr,
         L"/instcomp.htm?soft=323&status=12&mid=0123456789abcdef0123456789abcdef&from=ch01&ver=1.2.3.4&count=2"},
        {31, L"KyvSafe", L"&usetime=20",
         L"/instcomp.htm?soft=323&status=31&mid=0123456789abcdef0123456789abcdef&from=ch01&ver=1.2.3.4&count=2"
         L"&appkey=KyvSafe&usetime=20"},
        {24, nullptr, L"&usetime=0",
         L"/instcomp.htm?soft=323&status=24&mid=0123456789abcdef0123456789abcdef&from=ch01&ver=1.2.3.4&count=2"
         L"&usetime=0"},
        // Values go in as they are: no encoding of blanks or of Chinese text.
        {37, L"产品 A", nullptr,
         L"/instcomp.htm?soft=323&status=37&mid=0123456789abcdef0123456789abcdef&from=ch01&ver=1.2.3.4&count=2"
         L"&appkey=产品 A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, BuildStatusPath(c.code, L"0123456789abcdef0123456789abcdef", L"ch01", L"1.2.3.4",
                                              2, c.appKey, c.suffix));
}

// The part up to "appkey=key" takes 76 characters and "&x=" three more, so of the 3000 nines 944
// remain: 76 + 3 + 944 = 1023. The cut falls at the end and leaves the leading fields whole.
TEST(StatusPath, AnOverlongSuffixIsCutAt1023Characters)
{
    std::wstring suffix = L"&x=" + std::wstring(3000, L'9');
    std::wstring path = BuildStatusPath(30, L"m", L"f", L"1.0.0.1", 1, L"key", suffix.c_str());
    EXPECT_EQ(1023u, path.size());
    EXPECT_EQ(0u, path.find(L"/instcomp.htm?soft=323&status=30&mid=m&from=f&ver=1.0.0.1&count=1&appkey=key&x=999"));
}

// Members are destroyed in reverse order, so the reporter goes while the server it talks to still
// exists.
class StatusReporterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Start returns 0 on failure; the fatal assertion then keeps the test body from running
        // against no server.
        port_ = server_.Start();
        ASSERT_NE(0, port_);
        reporter_.SetServer(L"127.0.0.1", port_);
    }
    ReportCaptureServer server_;
    StatusReporter reporter_;
    unsigned short port_ = 0;
};

TEST_F(StatusReporterTest, SendsEveryQueuedPathInOrderByteForByte)
{
    reporter_.Start();
    std::vector<std::wstring> paths;
    for (int code : {12, 31, 27, 37})
        paths.push_back(BuildStatusPath(code, L"00112233445566778899aabbccddeeff", L"demo", L"1.0.0.7", 1,
                                        code == 12 ? nullptr : L"KyvGuard",
                                        code == 27 ? L"&usetime=3&downrate=1024&downlen=4096" : nullptr));
    for (const auto& p : paths)
        EXPECT_EQ(1, reporter_.Enqueue(p.c_str()));
    // Enqueue only hands the path over, so the test has to wait for the arrivals. The fatal
    // assertion also protects Heads()[0] below from an empty list.
    ASSERT_TRUE(server_.WaitFor(paths.size(), 10000));
    std::vector<std::string> expected;
    for (const auto& p : paths)
        expected.push_back(Narrow(p));
    // Comparing whole lists catches a lost, doubled or reordered report as well as a changed byte.
    EXPECT_EQ(expected, server_.Targets());
    std::string head = server_.Heads()[0];
    EXPECT_EQ(0u, head.find("GET " + expected[0] + " HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Host: 127.0.0.1:" + std::to_string(port_) + "\r\n")) << head;
    reporter_.Stop();
}

TEST_F(StatusReporterTest, WhatIsQueuedBeforeStopIsStillSent)
{
    // Each answer is held back for 300 ms, so reports are still queued when Stop is called. Sent
    // one after another the four need about 1.2 s, well inside the 10 s limit.
    server_.SetDelayMs(300);
    reporter_.Start();
    for (int i = 0; i < 4; ++i)
        reporter_.Enqueue((L"/instcomp.htm?soft=323&status=" + std::to_wstring(16 + i)).c_str());
    DWORD t0 = GetTickCount();
    reporter_.Stop(10000);
    EXPECT_LT(GetTickCount() - t0, 10000u);
    EXPECT_EQ(4u, server_.Targets().size());
    EXPECT_EQ(0, reporter_.Enqueue(L"/late"));
}

TEST_F(StatusReporterTest, NothingIsQueuedUnlessStartedAndNotNull)
{
    EXPECT_EQ(0, reporter_.Enqueue(L"/instcomp.htm?soft=323&status=6"));
    reporter_.Start();
    EXPECT_EQ(0, reporter_.Enqueue(nullptr));
    reporter_.Stop();
    // Gives a request sent by mistake time to arrive before the list is checked for being empty.
    Sleep(100);
    EXPECT_TRUE(server_.Targets().empty());
}

TEST_F(StatusReporterTest, StopIsBoundedWhenTheServerNeverAnswers)
{
    server_.SetSilent(true);
    reporter_.Start();
    reporter_.Enqueue(L"/instcomp.htm?soft=323&status=6");
    reporter_.Enqueue(L"/instcomp.htm?soft=323&status=12");
    // Makes sure the worker has a request under way, so that the time measured below is spent
    // waiting for an answer that does not come.
    ASSERT_TRUE(server_.WaitFor(1, 5000));
    DWORD t0 = GetTickCount();
    reporter_.Stop(3000);
    DWORD took = GetTickCount() - t0;
    // The lower bound leaves 100 ms of slack because GetTickCount advances in coarse steps.
    EXPECT_GE(took, 2900u);
    EXPECT_LT(took, 6000u);
    // Started again, the reporter works with a fresh queue while the old worker still waits.
    server_.SetSilent(false);
    reporter_.Start();
    reporter_.Enqueue(L"/again");
    reporter_.Stop(8000);
}

TEST_F(StatusReporterTest, ImmediateSendOnTheCallersThread)
{
    // Works without Start. The server records the target before it answers, so once Send has
    // succeeded the list can be read without WaitFor.
    EXPECT_TRUE(reporter_.Send(L"/instcomp.htm?soft=323&status=40&mid=m&from=f&ver=1.0.0.1&count=1"));
    ASSERT_EQ(1u, server_.Targets().size());
    EXPECT_EQ("/instcomp.htm?soft=323&status=40&mid=m&from=f&ver=1.0.0.1&count=1", server_.Targets()[0]);
}

TEST(StatusSendFailure, ARefusedConnectionLosesTheReportWithoutHanging)
{
    ReportCaptureServer probe;
    // Starting and stopping a server yields a port number that was free a moment ago, so the
    // connection is refused.
    unsigned short port = probe.Start();
    probe.Stop();  // nothing listens on that port any more
    StatusReporter reporter;
    reporter.SetServer(L"127.0.0.1", port);
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(reporter.Send(L"/instcomp.htm?soft=323&status=6"));
    EXPECT_LT(GetTickCount() - t0, 10000u);
}

// Copies of this executable under other names, kept alive as sleeping helpers.
struct Helper
{
    PROCESS_INFORMATION pi = {};
    std::wstring path;
};

// Copies the test program under the given name and starts it with a filter that runs only the
// Sleep test. The caller gets both process handles and the file, and has to close and delete them.
Helper StartCopy(const std::wstring& name)
{
    wchar_t self[MAX_PATH], dir[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    GetTempPathW(MAX_PATH, dir);
    Helper h;
    std::wstring sub = std::wstring(dir) + L"kyv_count_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(sub.c_str(), nullptr);
    h.path = sub + L"\\" + name;
    CopyFileW(self, h.path.c_str(), FALSE);
    std::wstring cmd = L"\"" + h.path + L"\" --gtest_filter=ProcessCountHelper.Sleep";
    SetEnvironmentVariableW(L"KYV_COUNT_HELPER", L"1");
    STARTUPINFOW si = {sizeof si};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    CreateProcessW(h.path.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &h.pi);
    // The child received its copy of the environment at creation; removing the variable keeps the
    // setting out of this process.
    SetEnvironmentVariableW(L"KYV_COUNT_HELPER", nullptr);
    return h;
}

TEST(ProcessCountHelper, Sleep)
{
    // In an ordinary run the variable is missing and the test passes at once. In a helper it
    // sleeps 20 s, so a helper that nobody ends still goes away by itself.
    if (!getenv("KYV_COUNT_HELPER"))
        return;
    Sleep(20000);
}

TEST(ProcessCount, CountsTheInstallerNamesOnly)
{
    // Installers already running on the machine are part of this number, so the checks below
    // compare differences: four copies start and two of them count.
    int before = CountInstallerProcesses();
    std::vector<Helper> helpers;
    for (const wchar_t* name : {L"kyvinst.EXE", L"KyvInst_2.exe", L"kyvinst_3.exe", L"MyKyvInst.exe"})
        helpers.push_back(StartCopy(name));
    Sleep(1500);
    EXPECT_EQ(before + 2, CountInstallerProcesses());
    for (auto& h : helpers) {
        TerminateProcess(h.pi.hProcess, 0);
        // The process must be gone before its file can be deleted and before the final count.
        WaitForSingleObject(h.pi.hProcess, 5000);
        CloseHandle(h.pi.hProcess);
        CloseHandle(h.pi.hThread);
        DeleteFileW(h.path.c_str());
    }
    EXPECT_EQ(before, CountInstallerProcesses());
}

}  // namespace
