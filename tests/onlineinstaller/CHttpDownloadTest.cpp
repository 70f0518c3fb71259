// CHttpDownload with the built, signed Kyvnet.dll against the scripted server: synchronous
// downloads with time-out and cancel, asynchronous progress, and the libraries it refuses.
#include "onlineinstaller/CHttpDownload.h"
#include "onlineinstaller/FileSignature.h"

#include "ScriptedHttpServer.h"
#include "WriterProcess.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string BinaryDir()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? bin : "";
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::wstring g_promptedFor;
void ThrowOnPrompt(const wchar_t* path)
{
    g_promptedFor = path ? path : L"";
    throw std::runtime_error("damaged-file prompt");
}

class CHttpDownloadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        library_ = Wide(BinaryDir() + "/bin/Kyvnet.dll");
        body_ = ScriptedHttpServer::MakeContent(250000, 11);
        ASSERT_TRUE(server_.Start("127.0.0.1", [this](ScriptedHttpServer::Conn& c) {
            const std::string& r = c.Request();
            ScriptedHttpServer::FileFaults f;
            if (r.find("/silent") != std::string::npos)
                f.silenceMs = 8000;
            else if (r.find("/missing") != std::string::npos)
                f.status = 404;
            else if (r.find("/late") != std::string::npos) {
                c.Pause(800);  // the request is out, no head yet
                c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
                c.SendSplit(body_, 5000, 50);
                return;
            } else if (r.find("/slow") != std::string::npos) {
                c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n");
                c.SendSplit(body_, 5000, 50);
                return;
            }
            ScriptedHttpServer::ServeFile(c, body_, f);
        }));
        DeleteFileW(L"out.bin");
    }
    void TearDown() override { SetDamagedFileHook(nullptr); }

    std::wstring Url(const char* path) { return Wide(server_.Url(path)); }

    std::wstring library_;
    std::string body_;
    ScriptedHttpServer server_;
};

TEST_F(CHttpDownloadTest, SynchronousDownloadsEndAtTheLibrarysEndOrTheTimeout)
{
    CHttpDownload http;
    ASSERT_TRUE(http.LoadDll(library_.c_str()));
    EXPECT_TRUE(http.IsLoaded());
    EXPECT_EQ(http.Download(Url("/setup.cab").c_str(), L"out.bin", 60000), 1);
    EXPECT_EQ(ReadAll("out.bin"), body_);
    // The library's end counts, whatever its error: the caller checks the file.
    DeleteFileW(L"missing.bin");
    EXPECT_EQ(http.Download(Url("/missing").c_str(), L"missing.bin", DWORD(-1)), 1);
    // A server that never answers: the time-out ends it, and the object is gone.
    DWORD t0 = GetTickCount();
    EXPECT_EQ(http.Download(Url("/silent").c_str(), L"silent.bin", 700), 0);
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_EQ(http.Download(nullptr, L"x.bin", 100), 0);
    EXPECT_EQ(http.Download(Url("/setup.cab").c_str(), L"", 100), 0);

    // Unload from another thread ends a running download within about 110 ms + one poll.
    std::thread loader([&] {
        Sleep(400);
        t0 = GetTickCount();
        http.Unload();
    });
    DWORD start = GetTickCount();
    int result = http.Download(Url("/silent").c_str(), L"silent2.bin", DWORD(-1));
    DWORD ended = GetTickCount();
    loader.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(ended - start, 350u);
    EXPECT_LT(ended - t0, 3000u);
    EXPECT_FALSE(http.IsLoaded());
}

TEST_F(CHttpDownloadTest, ALengthThatComesAfterTheFirstPollStillReachesTheRecord)
{
    CHttpDownload http;
    ASSERT_TRUE(http.LoadDll(library_.c_str()));
    ASSERT_EQ(http.AsyncDownload(Url("/late").c_str(), L"late.bin", 30, 0), 1);
    DownloadProgress p{};
    bool polledBeforeTheHead = false;
    uint64_t sizeWhileReceiving = 0;
    DWORD start = GetTickCount();
    do {
        memset(&p, 0, sizeof p);
        http.FillProgress(&p);
        if (p.fStatus == FSTATUS_RUNNING && p.doneBytes == 0)
            polledBeforeTheHead = true;
        if (p.fStatus == FSTATUS_RUNNING && p.doneBytes > 0)
            sizeWhileReceiving = p.fileSize;
        Sleep(50);
    } while (p.fStatus == FSTATUS_RUNNING && GetTickCount() - start < 30000);
    EXPECT_TRUE(polledBeforeTheHead);
    EXPECT_EQ(body_.size(), sizeWhileReceiving);
    EXPECT_EQ(p.fStatus, FSTATUS_COMPLETE);
    EXPECT_EQ(body_.size(), p.fileSize);
    http.Stop();
}

TEST_F(CHttpDownloadTest, AsynchronousProgressFillsTheEnginesRecord)
{
    CHttpDownload http;
    ASSERT_TRUE(http.LoadDll(library_.c_str()));
    ASSERT_EQ(http.AsyncDownload(Url("/slow").c_str(), L"out.bin", 30, 12345), 1);
    EXPECT_EQ(http.AsyncDownload(Url("/setup.cab").c_str(), L"other.bin", 30, 0), 0);  // one at a time

    DownloadProgress p{};
    bool sawRunning = false;
    DWORD start = GetTickCount();
    do {
        memset(&p, 0, sizeof p);
        ASSERT_EQ(http.FillProgress(&p), 1);
        if (p.fStatus == FSTATUS_RUNNING && p.doneBytes > 0) {
            sawRunning = true;
            EXPECT_EQ(p.fileSize, body_.size());  // the library's length replaced the given one
        }
        Sleep(100);
    } while (p.fStatus == FSTATUS_RUNNING && GetTickCount() - start < 30000);
    EXPECT_TRUE(sawRunning);
    EXPECT_EQ(p.fStatus, FSTATUS_COMPLETE);
    EXPECT_EQ(p.doneBytes, body_.size());
    EXPECT_EQ(p.runBytes, body_.size());
    EXPECT_EQ(p.httpDownRate, 0u);
    EXPECT_EQ(p.uploadedBytes, 0u);
    EXPECT_EQ(p.recordSize, 0u);  // fields the wrapper does not own stay as cleared
    EXPECT_GT(http.GetAverageSpeed(), 0u);
    EXPECT_EQ(http.GetLastErrorCode(), 0);
    http.Stop();
    EXPECT_EQ(ReadAll("out.bin"), body_);
    memset(&p, 0, sizeof p);
    http.FillProgress(&p);
    EXPECT_EQ(p.fStatus, FSTATUS_COMPLETE);  // stays ended after Stop

    // A failing download reports FStatus 2 with the library's error and text.
    ASSERT_EQ(http.AsyncDownload(Url("/missing").c_str(), L"m.bin", 30, 0), 1);
    start = GetTickCount();
    do {
        Sleep(50);
        http.FillProgress(&p);
    } while (p.fStatus == FSTATUS_RUNNING && GetTickCount() - start < 10000);
    EXPECT_EQ(p.fStatus, FSTATUS_FAILED);
    EXPECT_EQ(http.GetLastErrorCode(), KYVNET_ERR_HTTP_STATUS);
    EXPECT_EQ(http.GetLastErrorText(), L"HTTP 404");
    http.Stop();

    // A transfer that takes longer than the time-out is never a connect time-out.
    ASSERT_EQ(http.AsyncDownload(Url("/silent").c_str(), L"s.bin", 1, 0), 1);
    Sleep(300);
    http.FillProgress(&p);
    Sleep(1200);
    http.FillProgress(&p);
    EXPECT_EQ(p.fStatus, FSTATUS_RUNNING);
    // Unloading with the asynchronous object still open ends it instead of waiting forever.
    DWORD t0 = GetTickCount();
    http.Unload();
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_FALSE(http.IsLoaded());
}

TEST_F(CHttpDownloadTest, ConnectTimeoutWhileStillConnecting)
{
    // A listener whose backlog is full: the next connection attempt stays in the handshake.
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    listen(l, 1);
    SOCKET fillers[4];
    for (SOCKET& f : fillers) {
        f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nb = 1;
        ioctlsocket(f, FIONBIO, &nb);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    Sleep(200);
    std::wstring url = L"http://127.0.0.1:" + std::to_wstring(ntohs(a.sin_port)) + L"/x";
    CHttpDownload http;
    ASSERT_TRUE(http.LoadDll(library_.c_str()));
    ASSERT_EQ(http.AsyncDownload(url.c_str(), L"ct.bin", 1, 0), 1);
    DownloadProgress p{};
    DWORD start = GetTickCount();
    do {
        Sleep(100);
        http.FillProgress(&p);
    } while (p.fStatus == FSTATUS_RUNNING && GetTickCount() - start < 5000);
    bool stillConnecting = p.fStatus == FSTATUS_CONNECT_TIMEOUT;
    for (SOCKET f : fillers)
        closesocket(f);
    closesocket(l);
    if (!stillConnecting && p.fStatus == FSTATUS_FAILED)
        GTEST_SKIP() << "this system completed or refused the connection despite the full backlog";
    EXPECT_EQ(p.fStatus, FSTATUS_CONNECT_TIMEOUT);
    EXPECT_EQ(http.GetStatus(), HTTPDL_CONNECT_TIMEOUT);
    http.FillProgress(&p);  // no object any more: the status stays
    EXPECT_EQ(p.fStatus, FSTATUS_CONNECT_TIMEOUT);
}

TEST_F(CHttpDownloadTest, LibrariesThatAreDamagedIncompleteOrMissingAreRefused)
{
    SetDamagedFileHook(&ThrowOnPrompt);
    CHttpDownload http;
    EXPECT_FALSE(http.LoadDll(L"no-such-Kyvnet.dll"));
    // Signed, but without the functions the wrapper calls.
    EXPECT_FALSE(http.LoadDll(Wide(BinaryDir() + "/tests/onlineinstaller/data/StubLibSigned.dll").c_str()));
    EXPECT_FALSE(http.IsLoaded());
    EXPECT_EQ(http.Download(Url("/setup.cab").c_str(), L"out.bin", 1000), 0);
    EXPECT_EQ(http.AsyncDownload(Url("/setup.cab").c_str(), L"out.bin", 1, 0), 0);
    DownloadProgress p{};
    EXPECT_EQ(http.FillProgress(&p), 1);

    // A changed copy: the damaged-file prompt, and the file is never loaded.
    std::string bytes = ReadAll(BinaryDir() + "/bin/Kyvnet.dll");
    bytes[0x700] ^= 1;
    std::ofstream("damagedKyvnet.dll", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    g_promptedFor.clear();
    // The application's teardown runs once before the prompt, however often it is raised.
    static int teardowns;
    teardowns = 0;
    SetDamagedFileTeardown([] { ++teardowns; });
    EXPECT_THROW(http.LoadDll(L"damagedKyvnet.dll"), std::runtime_error);
    EXPECT_THROW(http.LoadDll(L"damagedKyvnet.dll"), std::runtime_error);
    SetDamagedFileTeardown(nullptr);
    EXPECT_EQ(teardowns, 1);
    EXPECT_EQ(g_promptedFor, L"damagedKyvnet.dll");
    EXPECT_EQ(GetModuleHandleW(L"damagedKyvnet.dll"), nullptr);
    EXPECT_FALSE(http.IsLoaded());

    // The packed resource in KyvInst.exe decodes to the signed library, byte for byte.
    std::wstring exe = Wide(BinaryDir() + "/bin/KyvInst.exe");
    HMODULE data = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    DeleteFileW(L"extracted.dll");
    EXPECT_EQ(ExtractResourceFromModule(data, 228, L"HttpDownLib", L"extracted.dll"), 1);
    EXPECT_EQ(ExtractResourceFromModule(data, 229, L"HttpDownLib", L"absent.dll"), 1);  // nothing to write
    FreeLibrary(data);
    EXPECT_EQ(GetFileAttributesW(L"absent.dll"), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(ReadAll("extracted.dll") == ReadAll(BinaryDir() + "/bin/Kyvnet.dll"));
    EXPECT_TRUE(http.LoadDll(L"extracted.dll"));
    http.Unload();
    // The library's temporary name: "Kyv....tmp" directly followed by "Kyvnet.dll".
    std::wstring path = MakeHttpLibraryPath();
    ASSERT_GT(path.size(), 20u);
    EXPECT_EQ(path.substr(path.size() - 14), L".tmpKyvnet.dll");
    EXPECT_NE(path.find(L"\\Kyv"), std::wstring::npos);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    std::wstring placeholder = path.substr(0, path.size() - 10);
    EXPECT_EQ(GetFileAttributesW(placeholder.c_str()), INVALID_FILE_ATTRIBUTES);  // deleted at once
}

KYV_DEFINE_WRITER_TEST()

std::wstring g_appearing;
std::wstring g_appearFrom;
void AppearAfterTheCheck(const wchar_t*)
{
    CopyFileW(g_appearFrom.c_str(), g_appearing.c_str(), FALSE);
}

TEST_F(CHttpDownloadTest, ALibraryThatCannotBeHeldForItsCheckIsNotLoaded)
{
    SetDamagedFileHook(&ThrowOnPrompt);
    g_promptedFor.clear();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"KyvHeldTest" + std::to_wstring(GetCurrentProcessId()) + L"Kyvnet.dll";
    DeleteFileW(path.c_str());

    // Missing when it is checked, there when it would be loaded: not loaded, no prompt.
    g_appearing = path;
    g_appearFrom = library_;
    CHttpDownload::SetCheckedHook(&AppearAfterTheCheck);
    CHttpDownload http;
    EXPECT_FALSE(http.LoadDll(path.c_str()));
    CHttpDownload::SetCheckedHook(nullptr);
    ASSERT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(http.IsLoaded());
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);

    // Open for writing in another process: not loaded, no prompt; once it lets go, loaded.
    {
        WriterProcess writer(path);
        ASSERT_TRUE(writer.Holding());
        EXPECT_FALSE(http.LoadDll(path.c_str()));
        EXPECT_FALSE(http.IsLoaded());
        EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
    }
    EXPECT_TRUE(g_promptedFor.empty());
    EXPECT_TRUE(http.LoadDll(path.c_str()));
    // Loaded, and the check's handle is gone: the file is free again once it is unloaded.
    http.Unload();
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

} // namespace
