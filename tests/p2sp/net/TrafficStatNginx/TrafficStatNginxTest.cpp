// The traffic report on real traffic: one download from the nginx fixture over one
// connection, and after Uninit the engine log's report must give the bytes nginx logged for
// that request ($bytes_sent received, $request_length sent). This executable has its folder
// (and so its engine log folder) to itself.
#include "p2sp/kernel/DownloadProgress.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/P2SPApi.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string BinaryDir()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? bin : "";
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string NginxPort()
{
    std::ifstream in(BinaryDir() + "/fixtures/nginx/ports.txt");
    std::string line;
    std::getline(in, line);
    return line.rfind("PORT=", 0) == 0 ? line.substr(5) : "9";
}

// Sums the last two fields ($bytes_sent, $request_length) of the access log lines that hold
// the marker; false when there is no such line.
bool NginxCounts(const std::string& marker, uint64_t* sent, uint64_t* requested, int* lines)
{
    std::ifstream in(BinaryDir() + "/fixtures/nginx/access.log");
    std::string line;
    *sent = *requested = 0;
    *lines = 0;
    while (std::getline(in, line)) {
        if (line.find(marker) == std::string::npos)
            continue;
        size_t last = line.rfind(' ');
        size_t before = line.rfind(' ', last - 1);
        *sent += strtoull(line.c_str() + before + 1, nullptr, 10);
        *requested += strtoull(line.c_str() + last + 1, nullptr, 10);
        ++*lines;
    }
    return *lines > 0;
}

std::string ReadFile(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TrafficReport, HttpCountsMatchWhatNginxLogged)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder = exe;
    folder = folder.substr(0, folder.rfind(L'\\'));
    std::wstring logFolder = folder + L"\\TidewellLog";
    CreateDirectoryW(logFolder.c_str(), nullptr);

    ASSERT_EQ(0, Init());
    uint32_t level = 1;  // info: the report's level
    SetP2spOption(0, &level, sizeof level);
    std::wstring logPath = g_EngineLog.Path();
    ASSERT_FALSE(logPath.empty());
    size_t logStart = ReadFile(logPath).size();

    // A query of its own names this run's request in nginx's log.
    std::string marker = "/files/f3m.bin?traffic=" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(GetTickCount());
    std::wstring address = L"VUXEL://" + Widen("http://127.0.0.1:" + NginxPort() + marker) + L"|H7=1|B2=3145728";
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"kyv_traffic_" + std::to_wstring(GetCurrentProcessId()) + L".bin";
    DeleteFileW(path.c_str());
    int id = CreateP2SPTask(nullptr, address.c_str(), path.c_str());
    ASSERT_GT(id, 0);
    StartTask(id);
    DownloadProgress p{};
    for (int i = 0; i < 600 && !(GetTaskInfo(id, &p) == 1 && p.fStatus != 0); ++i)
        Sleep(100);
    EXPECT_EQ(1, p.fStatus);
    StopTask(id);
    Sleep(300);
    Uninit();
    DeleteFileW(path.c_str());

    std::string log = ReadFile(logPath).substr(logStart);
    size_t at = log.find("<HTTP ");
    ASSERT_NE(std::string::npos, at) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    unsigned long long received = 0, sent = 0, extraReceived = 1, extraSent = 1;
    unsigned receives = 0, sends = 0;
    ASSERT_EQ(6, sscanf(log.c_str() + at, "<HTTP %llu, %llu, %llu, %llu, %u, %u, >", &received, &sent,
                        &extraReceived, &extraSent, &receives, &sends))
        << log.substr(at, 200);
    EXPECT_NE(std::string::npos, log.find("><UDP 0, 0, 0, 0, 0, 0, ><TCP 0, 0, 0, 0, 0, 0, >", at));

    uint64_t nginxSent = 0, nginxRequested = 0;
    int lines = 0;
    for (int i = 0; i < 20 && !NginxCounts(marker, &nginxSent, &nginxRequested, &lines); ++i)
        Sleep(100);
    ASSERT_EQ(1, lines) << "one request on one connection";
    EXPECT_EQ(nginxSent, received);
    EXPECT_EQ(nginxRequested, sent);
    EXPECT_GT(received, 3145728u);
    EXPECT_EQ(0u, extraReceived);
    EXPECT_EQ(0u, extraSent);
    EXPECT_GE(receives, 1u);
    EXPECT_GE(sends, 1u);
}

} // namespace
