// A task stopped half-way keeps its ".P2P" file and its ".mem" resume bitmap; started again
// with the same address it resumes and fetches only what was missing.
#include "DriverRun.h"
#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <fstream>
#include <sstream>

namespace {

// Body bytes nginx sent for requests of the path, from the access log's line index on.
uint64_t ServedBytes(const std::string& path, int fromLine, int* lines)
{
    std::ifstream in(BinaryDir() + "/fixtures/nginx/access.log");
    std::string line;
    uint64_t total = 0;
    int n = 0;
    while (std::getline(in, line)) {
        if (n++ < fromLine || line.find(path) == std::string::npos)
            continue;
        // combined format: ... "GET path HTTP/1.1" status bytes "referer" "agent"
        size_t quote = line.find("\" ", line.find("HTTP/1."));
        if (quote == std::string::npos)
            continue;
        std::istringstream rest(line.substr(quote + 2));
        int status = 0;
        uint64_t bytes = 0;
        rest >> status >> bytes;
        total += bytes;
    }
    *lines = n;
    return total;
}

TEST(KyvDriveResume, StoppedTaskResumesFromItsMemFile)
{
    ASSERT_NE(0, NginxPort()) << "nginx fixture not running";
    const uint64_t size = 3145728;
    std::wstring dir = FreshFolder(L"resume");
    std::wstring target = dir + L"resume.bin";
    // A query of its own tells this test's requests apart in nginx's log.
    const std::string path = "/slow256/f3m.bin?resume" + std::to_string(GetCurrentProcessId());
    std::wstring address = L"VUXEL://" + Widen(NginxUrl("127.0.0.1", path)) + L"|B2=3145728|H7=3";
    int logLines = 0;
    ServedBytes(path, 1 << 30, &logLines);

    DriverResult first = RunDriver({L"--quiet", L"--stop-at", L"1000000", address, target});
    ASSERT_EQ(3, first.exitCode) << first.output;
    uint64_t firstDone = first.last["done"];
    EXPECT_GE(firstDone, 1000000u);
    EXPECT_LT(firstDone, size);
    EXPECT_TRUE(FileExists(target + L".P2P"));
    EXPECT_FALSE(FileExists(target));
    // The resume bitmap lives in the temporary folder, named after the target path.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring mem = target;
    for (wchar_t& c : mem)
        if (c == L':' || c == L'\\')
            c = L'_';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((std::wstring(temp) + L"*resume.bin*.mem").c_str(), &fd);
    EXPECT_NE(INVALID_HANDLE_VALUE, h) << "no .mem file";
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);

    int lines = 0;
    ServedBytes(path, logLines, &lines);
    DriverResult second = RunDriver({L"--quiet", address, target});
    ASSERT_EQ(0, second.exitCode) << second.output;
    EXPECT_EQ(Sha1OfUnixFile(NginxRoot() + "/files/f3m.bin"), Sha1OfFile(target));
    EXPECT_EQ(size, second.last["done"]);
    // Only what was missing came in the second run (whole pieces are restored).
    uint64_t secondRun = second.last["run"];
    EXPECT_LT(secondRun, size - 1000000 + 600000) << second.output;
    // What nginx wrote is shown, not checked: open-ended ranges and the duplicate pass at the
    // end of a download make it send bytes that the engine drops as duplicates, more so on a
    // loaded machine. The engine's own count of this run's new bytes is the measure above.
    int after = 0;
    uint64_t served = ServedBytes(path, lines, &after);
    printf("first run: %llu bytes; second run: %llu bytes, nginx sent %llu\n",
           static_cast<unsigned long long>(firstDone), static_cast<unsigned long long>(secondRun),
           static_cast<unsigned long long>(served));
    DeleteFileW(target.c_str());
}

// Cuts a file to length bytes (as a user or a disk cleaner might while the engine is stopped).
void CutFile(const std::wstring& path, uint64_t length)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    CloseHandle(h);
}

// The ".mem" of a stopped download says more than the data file still holds: the rerun fetches
// what lies past the cut again and ends byte-identical (never complete with zeros in it).
TEST(KyvDriveResume, DataFileCutBetweenRunsEndsByteIdentical)
{
    ASSERT_NE(0, NginxPort()) << "nginx fixture not running";
    std::wstring dir = FreshFolder(L"resume-cut");
    std::wstring target = dir + L"cut.bin";
    const std::string path = "/slow256/f3m.bin?cut" + std::to_string(GetCurrentProcessId());
    for (const wchar_t* size : {L"|B2=3145728", L""}) {
        std::wstring address = L"VUXEL://" + Widen(NginxUrl("127.0.0.1", path)) + L"|H7=3" + size;
        DriverResult first = RunDriver({L"--quiet", L"--stop-at", L"1500000", address, target});
        ASSERT_EQ(3, first.exitCode) << first.output;
        CutFile(target + L".P2P", 400000);
        DriverResult second = RunDriver({L"--quiet", address, target});
        EXPECT_EQ(0, second.exitCode) << second.output;
        EXPECT_EQ(Sha1OfUnixFile(NginxRoot() + "/files/f3m.bin"), Sha1OfFile(target)) << (size[0] ? "size given" : "no size");
        DeleteFileW(target.c_str());
    }
}

std::string Sha1Of(const std::wstring& dir, const std::string& bytes)
{
    std::wstring copy = dir + L"expected.bin";
    HANDLE h = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    std::string sha = Sha1OfFile(copy);
    DeleteFileW(copy.c_str());
    return sha;
}

// A package republished with another size between two runs of an address without a size: the
// rerun drops the old run's files once and completes with the new file, byte-identical; a
// third run of the same address (nothing left over) completes as well.
TEST(KyvDriveResume, ServedFileChangesSizeBetweenRunsWithoutASize)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string oldFile = ScriptedHttpServer::MakeContent(1200000, 31);
    const std::string newFile = oldFile + ScriptedHttpServer::MakeContent(345678, 32);
    const std::string* served = &oldFile;
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.2", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, *served); }));
    std::wstring dir = FreshFolder(L"resume-grow");
    std::wstring target = dir + L"grow.bin";
    std::wstring address = L"VUXEL://" + Widen(server.Url("/grow.bin")) + L"|H7=2";
    DriverResult first = RunDriver({L"--quiet", L"--limit", L"300000", L"--stop-at", L"400000", address, target});
    ASSERT_EQ(3, first.exitCode) << first.output;
    served = &newFile;
    DriverResult second = RunDriver({L"--quiet", L"--timeout", L"60", address, target});
    EXPECT_EQ(0, second.exitCode) << second.output;
    EXPECT_EQ(newFile.size(), second.last["size"]) << second.output;
    EXPECT_EQ(Sha1Of(dir, newFile), Sha1OfFile(target));
    // Shrunk again: the old run left nothing, so this is a plain new download.
    DeleteFileW(target.c_str());
    served = &oldFile;
    DriverResult third = RunDriver({L"--quiet", L"--timeout", L"60", address, target});
    EXPECT_EQ(0, third.exitCode) << third.output;
    EXPECT_EQ(Sha1Of(dir, oldFile), Sha1OfFile(target));
    DeleteFileW(target.c_str());
}

// The engine killed without warning (TerminateProcess, as kill -9) in the middle of a
// download, then run again with the same address: the rerun ends byte-identical, whatever the
// side files held at the moment of the kill, with and without a size, and with the data file
// cut after the kill.
TEST(KyvDriveResume, KilledMidDownloadResumesByteIdentical)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string file = ScriptedHttpServer::MakeContent(1500000, 41);
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.2", [&](ScriptedHttpServer::Conn& c) { ScriptedHttpServer::ServeFile(c, file); }));
    std::wstring dir = FreshFolder(L"resume-kill");
    const std::string expected = Sha1Of(dir, file);
    struct Case { const char* name; const wchar_t* extra; DWORD killAfterMs; int64_t cutTo; } cases[] = {
        {"killed, size given", L"|B2=1500000", 2500, -1},
        {"killed, no size", L"", 2500, -1},
        {"killed, data file cut", L"|B2=1500000", 3000, 100000},
        {"killed at once", L"", 300, -1},
    };
    for (const Case& c : cases) {
        std::wstring target = dir + L"kill.bin";
        std::wstring address = L"VUXEL://" + Widen(server.Url("/kill.bin")) + L"|H7=2" + c.extra;
        DriverResult killed = RunDriver({L"--limit", L"300000", address, target}, c.killAfterMs);
        EXPECT_EQ(99, killed.exitCode) << c.name << ": not killed\n" << killed.output;
        if (c.cutTo >= 0 && FileExists(target + L".P2P"))
            CutFile(target + L".P2P", static_cast<uint64_t>(c.cutTo));
        DriverResult rerun = RunDriver({L"--quiet", L"--timeout", L"60", address, target});
        EXPECT_EQ(0, rerun.exitCode) << c.name << "\n" << rerun.output;
        EXPECT_EQ(expected, Sha1OfFile(target)) << c.name;
        printf("%-24s killed after %.1f s at done=%llu; rerun %.1f s\n", c.name, killed.seconds,
               static_cast<unsigned long long>(killed.last["done"]), rerun.seconds);
        DeleteFileW(target.c_str());
    }
}

} // namespace
