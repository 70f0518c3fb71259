// Kyvnet.dll through its exports, as the installer loads it: downloads from the scripted
// server (faults on demand) and from nginx.
#include "kyvnet/KyvnetApi.h"

#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Loads Kyvnet.dll at run time and drives it through function pointers looked up by export name.
// SetUpTestSuite fills one shared table, and SetUp then gives each test its own directory, emptied
// of files. Most tests fill a parameter record with Para, run it through Fetch, or through create,
// download and WaitEnded, and compare the error code, the getters, the file on disk and the
// requests the server recorded. Results are read through the handle, so they must be fetched
// before destroy; a test that needs more than the error code has Fetch keep the handle and
// destroys it itself.
struct Api
{
    HMODULE module = nullptr;
    PFN_HttpCreateDownloadObj create = nullptr;
    PFN_HttpDeleteDownloadObj destroy = nullptr;
    PFN_HttpInitDownPara initPara = nullptr;
    PFN_HttpDownload download = nullptr;
    PFN_HttpCancel cancel = nullptr;
    PFN_HttpWait wait = nullptr;
    PFN_HttpResetAll resetAll = nullptr;
    PFN_HttpGetState getState = nullptr;
    PFN_HttpGetConnectState getConnectState = nullptr;
    PFN_HttpGetLength contentLength = nullptr;
    PFN_HttpGetLength receivedLength = nullptr;
    PFN_HttpGetLength resumedLength = nullptr;
    PFN_HttpGetCurrentSpeed speed = nullptr;
    PFN_HttpGetLastError lastErrorA = nullptr;
    PFN_HttpGetLastErrorW lastError = nullptr;
    PFN_HttpDownloadExW downloadExW = nullptr;
};

std::string BinaryDir()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    // Without the variable the paths start at the root, the DLL isn't found there, and SetUp
    // reports it.
    return bin ? bin : "";
}

std::string ReadAll(const std::string& path)
{
    // Binary mode keeps line ends as they are. A file that can't be opened reads as empty, so a
    // comparison with real content fails instead of crashing.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

uint16_t NginxPort()
{
    std::ifstream in(BinaryDir() + "/fixtures/nginx/ports.txt");
    std::string line;
    std::getline(in, line);
    // Only the first line counts: "PORT=8080" is read from index 5 and gives 8080. A missing file
    // or other text gives 0, which the nginx test reports as a fixture that isn't running.
    return line.rfind("PORT=", 0) == 0 ? uint16_t(atoi(line.c_str() + 5)) : 0;
}

class KyvnetTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        // The test for broken transfers calls socket and bind directly, which needs Winsock
        // started in this process.
        WSAStartup(MAKEWORD(2, 2), &wsa);
        std::string path = BinaryDir() + "/bin/Kyvnet.dll";
        api_.module = LoadLibraryA(path.c_str());
        // The pointers stay null here. The assertion in SetUp then stops each test before its body
        // could call one.
        if (!api_.module)
            return;
        // GetProcAddress gives null for a missing name, and the result is stored unchecked; the
        // export test is where every pointer is compared with null.
        auto get = [](const char* name) { return reinterpret_cast<void*>(GetProcAddress(api_.module, name)); };
        api_.create = reinterpret_cast<PFN_HttpCreateDownloadObj>(get("HttpCreateDownloadObj"));
        api_.destroy = reinterpret_cast<PFN_HttpDeleteDownloadObj>(get("HttpDeleteDownloadObj"));
        api_.initPara = reinterpret_cast<PFN_HttpInitDownPara>(get("HttpInitDownPara"));
        api_.download = reinterpret_cast<PFN_HttpDownload>(get("HttpDownload"));
        api_.cancel = reinterpret_cast<PFN_HttpCancel>(get("HttpCancel"));
        api_.wait = reinterpret_cast<PFN_HttpWait>(get("HttpWait"));
        api_.resetAll = reinterpret_cast<PFN_HttpResetAll>(get("HttpResetAll"));
        api_.getState = reinterpret_cast<PFN_HttpGetState>(get("HttpGetState"));
        api_.getConnectState = reinterpret_cast<PFN_HttpGetConnectState>(get("HttpGetConnectState"));
        api_.contentLength = reinterpret_cast<PFN_HttpGetLength>(get("HttpGetContentLength"));
        api_.receivedLength = reinterpret_cast<PFN_HttpGetLength>(get("HttpGetReceivedLength"));
        api_.resumedLength = reinterpret_cast<PFN_HttpGetLength>(get("HttpGetResumedLength"));
        api_.speed = reinterpret_cast<PFN_HttpGetCurrentSpeed>(get("HttpGetCurrentSpeed"));
        api_.lastErrorA = reinterpret_cast<PFN_HttpGetLastError>(get("HttpGetLastError"));
        api_.lastError = reinterpret_cast<PFN_HttpGetLastErrorW>(get("HttpGetLastErrorW"));
        api_.downloadExW = reinterpret_cast<PFN_HttpDownloadExW>(get("HttpDownloadExW"));
    }

    void SetUp() override
    {
        ASSERT_NE(api_.module, nullptr) << "Kyvnet.dll not built under " << BinaryDir();
        char cwd[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, cwd);
        // The directory carries the test's name, so tests in this fixture don't touch each other's
        // files.
        dir_ = std::string(cwd) + "\\work_" + testing::UnitTest::GetInstance()->current_test_info()->name();
        // Fails when the directory is left from an earlier run, which is fine because the loop
        // below empties it. Leftovers matter: the default flags ask for a resume, so an old file
        // would change the request and the lengths.
        CreateDirectoryA(dir_.c_str(), nullptr);
        WIN32_FIND_DATAA fd;
        HANDLE find = FindFirstFileA((dir_ + "\\*").c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                // Skips subdirectories, and with them the "." and ".." entries.
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    DeleteFileA((dir_ + "\\" + fd.cFileName).c_str());
            } while (FindNextFileA(find, &fd));
            FindClose(find);
        }
    }

    std::string File(const char* name) { return dir_ + "\\" + name; }

    HttpDownPara Para(const std::string& url, const std::string& file)
    {
        // The record holds bare pointers, so the text has to live in the fixture. The next Para
        // call replaces both strings, so an earlier record must not be used after it; downloads
        // that run side by side need their own strings.
        url_ = url;
        file_ = file;
        HttpDownPara p;
        // Sets the defaults, including the resume flag, so it has to run before the fields below
        // are filled in.
        api_.initPara(&p);
        p.url = url_.c_str();
        p.localFile = file_.c_str();
        // Short limits let a failing download end well inside the 20 seconds WaitEnded allows.
        p.connectTimeoutMs = 3000;
        p.stallTimeoutMs = 3000;
        return p;
    }

    // Polls until state 4, at most limitMs; the state it stopped at.
    int WaitEnded(KyvHttpHandle h, DWORD limitMs = 20000)
    {
        DWORD start = GetTickCount();
        int state;
        // The unsigned subtraction gives the right elapsed time even when the tick count wraps to
        // 0 during the wait.
        while ((state = api_.getState(h, nullptr, nullptr)) != KYVNET_STATE_ENDED && GetTickCount() - start < limitMs)
            Sleep(20);
        return state;
    }

    int Error(KyvHttpHandle h, std::wstring* text = nullptr)
    {
        const wchar_t* t = nullptr;
        int code = api_.lastError(h, &t);
        // Copies the text, so the caller's string doesn't depend on the handle; a null text
        // becomes an empty string.
        if (text)
            *text = t ? t : L"";
        return code;
    }

    // One download from start to end; returns the error code.
    int Fetch(const HttpDownPara& p, KyvHttpHandle* keep = nullptr)
    {
        KyvHttpHandle h = api_.create();
        // These are EXPECT checks because gtest's ASSERT macros can't be used in a function that
        // returns a value. After a failure the code still runs on to the error code and the
        // cleanup.
        EXPECT_NE(h, 0u);
        EXPECT_EQ(api_.download(h, &p, 0), 1);
        EXPECT_EQ(WaitEnded(h), KYVNET_STATE_ENDED);
        int code = Error(h);
        // With keep, the handle passes to the caller, who must destroy it.
        if (keep)
            *keep = h;
        else
            api_.destroy(h);
        return code;
    }

    // Static because SetUpTestSuite has no fixture object; the tests all share this one table.
    static Api api_;
    std::string dir_;
    std::string url_, file_;
};

Api KyvnetTest::api_;

TEST_F(KyvnetTest, ExportsTheContractAndAcceptsHandleZero)
{
    for (void* fn : {reinterpret_cast<void*>(api_.create), reinterpret_cast<void*>(api_.destroy),
                     reinterpret_cast<void*>(api_.initPara), reinterpret_cast<void*>(api_.download),
                     reinterpret_cast<void*>(api_.cancel), reinterpret_cast<void*>(api_.wait),
                     reinterpret_cast<void*>(api_.resetAll), reinterpret_cast<void*>(api_.getState),
                     reinterpret_cast<void*>(api_.getConnectState), reinterpret_cast<void*>(api_.contentLength),
                     reinterpret_cast<void*>(api_.receivedLength), reinterpret_cast<void*>(api_.resumedLength),
                     reinterpret_cast<void*>(api_.speed), reinterpret_cast<void*>(api_.lastErrorA),
                     reinterpret_cast<void*>(api_.lastError), reinterpret_cast<void*>(api_.downloadExW)})
        EXPECT_NE(fn, nullptr);

    HttpDownPara p;
    // Filling the record with 0xCC first means the null URL and the zero reserved field checked
    // below must have been written by initPara.
    memset(&p, 0xCC, sizeof p);
    api_.initPara(&p);
    EXPECT_EQ(p.flags, uint32_t(KYVNET_FLAG_RESUME));
    EXPECT_EQ(p.url, nullptr);
    EXPECT_EQ(p.reserved308, 0u);

    // Starting at 7 shows that getState writes 0 through the pointer even for handle 0; a variable
    // starting at 0 would prove nothing.
    int a = 7, b = 7;
    EXPECT_EQ(api_.download(0, &p, 0), 0);
    EXPECT_EQ(api_.getState(0, &a, &b), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(api_.contentLength(0), 0u);
    EXPECT_EQ(api_.receivedLength(0), 0u);
    EXPECT_EQ(api_.resumedLength(0), 0u);
    EXPECT_EQ(api_.speed(0), 0u);
    EXPECT_EQ(api_.getConnectState(0), 0);
    // Not null at first, so the null below must come from the call.
    const wchar_t* t = L"x";
    EXPECT_EQ(api_.lastError(0, &t), 0);
    EXPECT_EQ(t, nullptr);
    api_.cancel(0);
    api_.wait(0);
    api_.destroy(0);
    // A number that create never returned must be ignored just as 0 is.
    api_.destroy(12345678);

    // A created object that never downloads is idle, and a record without URL is refused.
    KyvHttpHandle h = api_.create();
    EXPECT_EQ(api_.getState(h, nullptr, nullptr), KYVNET_STATE_IDLE);
    // p still has the null URL that initPara gave it.
    EXPECT_EQ(api_.download(h, &p, 0), 0);
    api_.wait(h);  // nothing running: returns at once
    api_.destroy(h);
}

TEST_F(KyvnetTest, DownloadsAWholeFile)
{
    std::string body = ScriptedHttpServer::MakeContent(300000, 1);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, body); }));
    KyvHttpHandle h = 0;
    EXPECT_EQ(Fetch(Para(server.Url("/pkg.exe"), File("pkg.exe")), &h), KYVNET_OK);
    int status = 0, attempts = 0;
    EXPECT_EQ(api_.getState(h, &status, &attempts), KYVNET_STATE_ENDED);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(api_.contentLength(h), body.size());
    EXPECT_EQ(api_.receivedLength(h), body.size());
    EXPECT_EQ(api_.resumedLength(h), 0u);
    api_.destroy(h);
    EXPECT_EQ(ReadAll(File("pkg.exe")), body);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].find("GET /pkg.exe HTTP/1.1\r\n"), 0u);
    // The resume flag is set by default, but there was no file to continue, so no range may be
    // sent.
    EXPECT_EQ(server.Requests()[0].find("Range:"), std::string::npos);
}

TEST_F(KyvnetTest, ResumesFromTheBytesInTheFile)
{
    std::string body = ScriptedHttpServer::MakeContent(200000, 2);
    ScriptedHttpServer server;
    // The handler captures this by reference, so setting it between two downloads changes how the
    // running server answers.
    bool ignoreRange = false;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        ScriptedHttpServer::FileFaults f;
        f.ignoreRange = ignoreRange;
        ScriptedHttpServer::ServeFile(c, body, f);
    }));
    // The file holds the first 70000 of 200000 bytes. The request must ask from offset 70000, and
    // receivedLength counts the old bytes along with the 130000 new ones.
    WriteAll(File("a.bin"), body.substr(0, 70000));
    KyvHttpHandle h = 0;
    EXPECT_EQ(Fetch(Para(server.Url("/a.bin"), File("a.bin")), &h), KYVNET_OK);
    EXPECT_EQ(api_.resumedLength(h), 70000u);
    EXPECT_EQ(api_.receivedLength(h), body.size());
    EXPECT_EQ(api_.contentLength(h), body.size());
    api_.destroy(h);
    EXPECT_EQ(ReadAll(File("a.bin")), body);
    EXPECT_NE(server.Requests().back().find("Range: bytes=70000-\r\n"), std::string::npos);

    // A server that ignores the range sends the whole file again: the file starts over.
    ignoreRange = true;
    // The old bytes differ from the body, so any that survived would show in the comparison.
    WriteAll(File("b.bin"), std::string(5000, 'x'));
    EXPECT_EQ(Fetch(Para(server.Url("/b.bin"), File("b.bin")), &h), KYVNET_OK);
    EXPECT_EQ(api_.resumedLength(h), 0u);
    api_.destroy(h);
    EXPECT_EQ(ReadAll(File("b.bin")), body);

    // Without the resume flag the old bytes are dropped and no range is asked for.
    WriteAll(File("c.bin"), std::string(5000, 'x'));
    HttpDownPara p = Para(server.Url("/c.bin"), File("c.bin"));
    p.flags = 0;
    EXPECT_EQ(Fetch(p), KYVNET_OK);
    EXPECT_EQ(ReadAll(File("c.bin")), body);
    EXPECT_EQ(server.Requests().back().find("Range:"), std::string::npos);
}

TEST_F(KyvnetTest, CancelAndWaitReturnPromptlyMidTransfer)
{
    std::string body = ScriptedHttpServer::MakeContent(400000, 3);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        c.Send(head);
        // 400000 bytes in pieces of 1000, one every 50 ms, take about 20 s, so the cancel below
        // lands early in the transfer.
        c.SendSplit(body, 1000, 50);  // about 20 KB/s
    }));
    KyvHttpHandle h = api_.create();
    HttpDownPara p = Para(server.Url("/slow"), File("slow.bin"));
    ASSERT_EQ(api_.download(h, &p, 0), 1);
    EXPECT_EQ(api_.download(h, &p, 0), 0);  // one download per object at a time
    DWORD start = GetTickCount();
    // Waits for some of the body, so the response head has been read and the state, connection and
    // length checks below have settled values.
    while (api_.receivedLength(h) < 3000 && GetTickCount() - start < 10000)
        Sleep(10);
    EXPECT_EQ(api_.getState(h, nullptr, nullptr), KYVNET_STATE_RECEIVING);
    EXPECT_EQ(api_.getConnectState(h), KYVNET_CONN_CONNECTED);
    EXPECT_EQ(api_.contentLength(h), body.size());
    DWORD t0 = GetTickCount();
    api_.cancel(h);
    // cancel comes first, as wait alone would sit out the slow transfer. The final state, error
    // and length are read after it returns.
    api_.wait(h);
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_EQ(api_.getState(h, nullptr, nullptr), KYVNET_STATE_ENDED);
    std::wstring text;
    EXPECT_EQ(Error(h, &text), KYVNET_ERR_CANCELLED);
    EXPECT_FALSE(text.empty());
    uint64_t got = api_.receivedLength(h);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, body.size());
    t0 = GetTickCount();
    api_.destroy(h);
    EXPECT_LT(GetTickCount() - t0, 5000u);
}

TEST_F(KyvnetTest, ServerThatAcceptsAndNeverAnswersEndsAtTheStallTimeout)
{
    ScriptedHttpServer server;
    // The silence lasts far longer than the time limits checked below, so a quick end can't come
    // from the server closing.
    ASSERT_TRUE(server.Start("127.0.0.1", [](ScriptedHttpServer::Conn& c) { c.Silence(15000); }));
    HttpDownPara p = Para(server.Url("/silent"), File("silent.bin"));
    p.stallTimeoutMs = 1000;
    DWORD t0 = GetTickCount();
    KyvHttpHandle h = 0;
    EXPECT_EQ(Fetch(p, &h), KYVNET_ERR_STALLED);
    DWORD took = GetTickCount() - t0;
    // The lower bound is a little under the 1000 ms timeout because GetTickCount advances in steps
    // of several milliseconds.
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 5000u);
    // Starts at -1 so that the 0 below is known to be written by getState.
    int status = -1;
    api_.getState(h, &status, nullptr);
    EXPECT_EQ(status, 0);  // no response head
    api_.destroy(h);

    // Deleting an object while it waits for such a server returns at once too.
    h = api_.create();
    p.stallTimeoutMs = 0;  // default, 30 s
    ASSERT_EQ(api_.download(h, &p, 0), 1);
    // Leaves time to connect and send the request, so the object is really waiting for an answer
    // when it is destroyed.
    Sleep(300);
    EXPECT_EQ(api_.getState(h, nullptr, nullptr), KYVNET_STATE_REQUESTING);
    t0 = GetTickCount();
    api_.destroy(h);
    // 5 s is far below both the 30 s timeout and the server's 15 s of silence, so destroy must
    // have broken off the wait itself.
    EXPECT_LT(GetTickCount() - t0, 5000u);
}

TEST_F(KyvnetTest, StallMidBodyFailsOrResumesOnAReconnect)
{
    std::string body = ScriptedHttpServer::MakeContent(100000, 4);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        // Connection 0 belongs to the first download, 1 to the first try of the second download,
        // and 2 is its reconnect, which gets the file.
        if (c.Index() < 2) {  // the first connection of each download: 5000 bytes, then silence
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5000));
            c.Silence(15000);
        } else {
            ScriptedHttpServer::ServeFile(c, body);
        }
    }));
    HttpDownPara p = Para(server.Url("/stall"), File("stall.bin"));
    p.stallTimeoutMs = 800;
    KyvHttpHandle h = 0;
    std::wstring text;
    EXPECT_EQ(Fetch(p, &h), KYVNET_ERR_STALLED);
    EXPECT_EQ(api_.receivedLength(h), 5000u);
    EXPECT_EQ(api_.speed(h), 0u);
    api_.destroy(h);
    // The partial data stays on disk after a failure; the resume further down continues from such
    // a partial file.
    EXPECT_EQ(ReadAll(File("stall.bin")), body.substr(0, 5000));

    // With one reconnect the second connection resumes at 5000 and completes.
    remove(File("stall2.bin").c_str());
    p = Para(server.Url("/stall"), File("stall2.bin"));
    // Para starts again from the defaults, so the short timeout has to be set a second time.
    p.stallTimeoutMs = 800;
    p.maxReconnects = 1;
    EXPECT_EQ(Fetch(p, &h), KYVNET_OK);
    int attempts = 0;
    api_.getState(h, nullptr, &attempts);
    // The count includes the first connection: one try and one reconnect make 2.
    EXPECT_EQ(attempts, 2);
    api_.destroy(h);
    EXPECT_EQ(ReadAll(File("stall2.bin")), body);
    EXPECT_NE(server.Requests().back().find("Range: bytes=5000-\r\n"), std::string::npos);
}

TEST_F(KyvnetTest, BrokenTransfersAndErrorStatusesAreFailures)
{
    std::string body = ScriptedHttpServer::MakeContent(50000, 5);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        const std::string& r = c.Request();
        ScriptedHttpServer::FileFaults f;
        // The request text picks the fault. Paths that match nothing, such as the redirect target
        // /files/x.bin, get the whole body with no fault.
        if (r.find("/reset") != std::string::npos)
            f.resetAfter = 20000;
        else if (r.find("/close") != std::string::npos)
            f.closeAfter = 20000;
        else if (r.find("/missing") != std::string::npos)
            f.status = 404;
        else if (r.find("/garbage") != std::string::npos) {
            c.Send("SSH-2.0-nothing\r\n\r\n");
            return;
        } else if (r.find("/chunked") != std::string::npos) {
            // The chunk sizes 5 and 6 carry "hello" and " world", and size 0 ends the body, so the
            // file must hold 11 bytes with no framing in it.
            c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
            return;
        } else if (r.find("/moved") != std::string::npos) {
            // The request is for /a/moved, so ".." leaves /a and the target resolves to
            // /files/x.bin.
            c.Send("HTTP/1.1 302 Found\r\nLocation: ../files/x.bin\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        ScriptedHttpServer::ServeFile(c, body, f);
    }));
    // A transfer cut off after 20000 of 50000 bytes still reports 200, because the head had
    // arrived. The garbage answer has no HTTP status line, so its status stays 0.
    struct Case { const char* path; int error; int status; } cases[] = {
        {"/reset", KYVNET_ERR_CLOSED, 200},
        {"/close", KYVNET_ERR_CLOSED, 200},
        {"/missing", KYVNET_ERR_HTTP_STATUS, 404},
        {"/garbage", KYVNET_ERR_PROTOCOL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KyvHttpHandle h = 0;
        // Each case must start without a file; otherwise bytes left by the case before could turn
        // the request into a resume and change the status.
        remove(File("f.bin").c_str());
        EXPECT_EQ(Fetch(Para(server.Url(c.path), File("f.bin")), &h), c.error);
        int status = -1;
        api_.getState(h, &status, nullptr);
        EXPECT_EQ(status, c.status);
        api_.destroy(h);
    }
    KyvHttpHandle h = 0;
    Fetch(Para(server.Url("/missing"), File("f.bin")), &h);
    std::wstring text;
    Error(h, &text);
    EXPECT_EQ(text, L"HTTP 404");
    // The narrow and the wide error call must agree on both code and text.
    const char* narrow = nullptr;
    EXPECT_EQ(api_.lastErrorA(h, &narrow), KYVNET_ERR_HTTP_STATUS);
    EXPECT_STREQ(narrow, "HTTP 404");
    api_.destroy(h);

    // A chunked body and a relative redirect.
    EXPECT_EQ(Fetch(Para(server.Url("/chunked"), File("chunked.txt"))), KYVNET_OK);
    EXPECT_EQ(ReadAll(File("chunked.txt")), "hello world");
    EXPECT_EQ(Fetch(Para(server.Url("/a/moved"), File("moved.bin"))), KYVNET_OK);
    EXPECT_EQ(ReadAll(File("moved.bin")), body);
    EXPECT_EQ(server.Requests().back().find("GET /files/x.bin HTTP/1.1\r\n"), 0u);

    // Nothing listening, a bad URL, a folder that does not exist.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Port 0 makes bind choose a free port. listen is never called, and after closesocket a
    // connection to that port should be refused.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);  // a port that was free a moment ago
    std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    EXPECT_EQ(Fetch(Para(refused, File("r.bin"))), KYVNET_ERR_CONNECT);
    EXPECT_EQ(Fetch(Para("ftp://127.0.0.1/x", File("u.bin"))), KYVNET_ERR_URL);
    // The server is still running and the URL is good, so the error can only come from opening the
    // local file.
    EXPECT_EQ(Fetch(Para(server.Url("/x"), dir_ + "\\no\\such\\folder\\f.bin")), KYVNET_ERR_FILE);
}

TEST_F(KyvnetTest, FromNginxManyObjectsAtOnceWithResumeRedirectAndErrors)
{
    uint16_t port = NginxPort();
    ASSERT_NE(port, 0) << "nginx fixture not running";
    std::string files = BinaryDir() + "/fixtures/nginx/www/files/";
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string f3m = ReadAll(files + "f3m.bin");
    std::string f16k = ReadAll(files + "f16k.bin");
    // 3 * 1024 * 1024 bytes. The timed checks on the slow path depend on this size.
    ASSERT_EQ(f3m.size(), 3145728u);

    // Eight downloads at once, half of them resuming, one through a redirect.
    struct Job { std::string url, file; std::string expect; size_t preset; KyvHttpHandle h; HttpDownPara p; };
    std::vector<Job> jobs;
    for (int i = 0; i < 8; i++) {
        Job j;
        // Even numbers fetch f3m, while 1, 3 and 5 fetch f16k; 7 reaches f3m through the redirect.
        j.url = base + (i == 7 ? "/r302rel/f3m.bin" : i % 2 ? "/files/f16k.bin" : "/files/f3m.bin");
        j.file = File(("n" + std::to_string(i) + ".bin").c_str());
        j.expect = i % 2 && i != 7 ? f16k : f3m;
        // Jobs 0 to 3 start with a third of the file, which for f3m is 1048576 bytes; jobs 4 to 7
        // start from an empty file.
        j.preset = i < 4 ? j.expect.size() / 3 : 0;
        WriteAll(j.file, j.expect.substr(0, j.preset));
        jobs.push_back(j);
    }
    // The pointers are taken in a second loop, once the vector has stopped growing. Growth moves
    // the jobs and could leave pointers into their strings dangling.
    for (Job& j : jobs) {
        api_.initPara(&j.p);
        j.p.url = j.url.c_str();
        j.p.localFile = j.file.c_str();
        j.h = api_.create();
        ASSERT_EQ(api_.download(j.h, &j.p, 0), 1);
    }
    for (Job& j : jobs) {
        SCOPED_TRACE(j.url);
        EXPECT_EQ(WaitEnded(j.h), KYVNET_STATE_ENDED);
        EXPECT_EQ(Error(j.h), KYVNET_OK);
        EXPECT_EQ(api_.resumedLength(j.h), j.preset);
        EXPECT_EQ(api_.contentLength(j.h), j.expect.size());
        api_.destroy(j.h);
        // EXPECT_EQ would print the contents on a mismatch, up to 3 MB of binary data.
        EXPECT_TRUE(ReadAll(j.file) == j.expect);
    }

    // An already complete file: nginx answers 416 with the total, which is success.
    KyvHttpHandle h = 0;
    // jobs[1] left f16k.bin complete on disk, so the requested range begins right at the end of
    // the file.
    EXPECT_EQ(Fetch(Para(base + "/files/f16k.bin", jobs[1].file), &h), KYVNET_OK);
    EXPECT_EQ(api_.receivedLength(h), f16k.size());
    api_.destroy(h);
    // A server that ignores ranges, an error status, a redirect loop, the wide entry point.
    WriteAll(File("nr.bin"), f16k.substr(0, 100));
    // The file starts with 100 correct bytes; adding the full answer after them would make it 100
    // bytes too long.
    EXPECT_EQ(Fetch(Para(base + "/norange/f16k.bin", File("nr.bin"))), KYVNET_OK);
    EXPECT_TRUE(ReadAll(File("nr.bin")) == f16k);
    EXPECT_EQ(Fetch(Para(base + "/e404/x", File("e.bin"))), KYVNET_ERR_HTTP_STATUS);
    EXPECT_EQ(Fetch(Para(base + "/rloop/x", File("l.bin"))), KYVNET_ERR_REDIRECTS);
    h = api_.create();
    // Copying char by char is a correct widening only for ASCII, which the URL is; the path below
    // is widened in the same way.
    std::wstring wurl(base.begin(), base.end());
    std::string wfile = File("w.bin");
    ASSERT_EQ(api_.downloadExW(h, (wurl + L"/files/f16k.bin").c_str(), std::wstring(wfile.begin(), wfile.end()).c_str(), 0), 1);
    EXPECT_EQ(WaitEnded(h), KYVNET_STATE_ENDED);
    EXPECT_EQ(Error(h), KYVNET_OK);
    api_.destroy(h);
    EXPECT_TRUE(ReadAll(wfile) == f16k);

    // Cancel during nginx's rate-limited transfer (1 MB/s).
    h = api_.create();
    HttpDownPara p = Para(base + "/slow/f3m.bin", File("slow.bin"));
    ASSERT_EQ(api_.download(h, &p, 0), 1);
    DWORD start = GetTickCount();
    while (api_.receivedLength(h) < 100000 && GetTickCount() - start < 10000)
        Sleep(10);
    // At 1 MB/s about 1.2 MB of the 3 MB have arrived after this pause, so the speed has had over
    // a second to build up and the cancel still comes mid-transfer.
    Sleep(1100);
    // The bounds are wide around 1 MB/s, so a busy machine doesn't fail the test.
    EXPECT_GT(api_.speed(h), 200000u);
    EXPECT_LT(api_.speed(h), 3000000u);
    DWORD t0 = GetTickCount();
    api_.cancel(h);
    api_.wait(h);
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_EQ(Error(h), KYVNET_ERR_CANCELLED);
    EXPECT_LT(api_.receivedLength(h), f3m.size());
    api_.destroy(h);

    // HttpResetAll ends every object.
    KyvHttpHandle a = api_.create(), b = api_.create();
    HttpDownPara pa = Para(base + "/slow/f3m.bin", File("ra.bin"));
    ASSERT_EQ(api_.download(a, &pa, 0), 1);
    t0 = GetTickCount();
    api_.resetAll();
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_EQ(api_.getState(a, nullptr, nullptr), 0);  // gone: handle no longer known
    EXPECT_EQ(api_.getState(b, nullptr, nullptr), 0);
}

} // namespace
