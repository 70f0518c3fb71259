// A lone server that ends every answer after a few bytes (a clean close or a reset): each new
// request goes on from the first byte not yet received, so the download completes
// byte-identical and every byte of the file is sent once, however short the answers are.
#include "DriverRun.h"
#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>

namespace {

TEST(KyvDriveCutAnswers, EveryByteIsFetchedOnce)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string body = ScriptedHttpServer::MakeContent(150000, 21);
    struct Case { const char* name; int64_t closeAfter, resetAfter; bool sizeInAddress; } cases[] = {
        {"close after 7000, size given", 7000, -1, true},
        {"close after 16385, size learned", 16385, -1, false},
        {"reset after 30000, size given", -1, 30000, true},
    };
    std::wstring dir = FreshFolder(L"cut");
    for (const Case& c : cases) {
        ScriptedFileFaults faults;
        faults.closeAfter = c.closeAfter;
        faults.resetAfter = c.resetAfter;
        ScriptedHttpServer server;
        ASSERT_TRUE(server.Start("127.0.0.2", [&](ScriptedHttpServer::Conn& conn) {
            ScriptedHttpServer::ServeFile(conn, body, faults);
        }));
        std::wstring target = dir + L"cut.bin";
        std::wstring address = L"VUXEL://" + Widen(server.Url("/cut.bin")) + L"|H7=1";
        if (c.sizeInAddress)
            address += L"|B2=" + std::to_wstring(body.size());
        DriverResult r = RunDriver({L"--quiet", L"--timeout", L"90", address, target});
        server.Stop();
        EXPECT_EQ(0, r.exitCode) << c.name << "\n" << r.output;
        EXPECT_EQ(Sha1OfFile(target), [&] {
            std::wstring copy = dir + L"expected.bin";
            HANDLE h = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD n = 0;
            WriteFile(h, body.data(), static_cast<DWORD>(body.size()), &n, nullptr);
            CloseHandle(h);
            return Sha1OfFile(copy);
        }()) << c.name;
        // What the server sent: each answer from its first byte up to the cut or the range's end.
        int64_t cut = c.closeAfter >= 0 ? c.closeAfter : c.resetAfter;
        uint64_t sent = 0;
        std::vector<std::string> requests = server.Requests();
        for (const std::string& req : requests) {
            if (req.empty())
                continue;  // a spare connection closed before it asked for anything
            int64_t first = 0, last = -1;
            if (!ScriptedHttpServer::ParseRange(req, &first, &last))
                first = 0;
            if (last < 0 || last >= static_cast<int64_t>(body.size()))
                last = static_cast<int64_t>(body.size()) - 1;
            sent += static_cast<uint64_t>(std::min<int64_t>(cut, last - first + 1));
        }
        EXPECT_EQ(body.size(), sent) << c.name << ": " << requests.size() << " requests";
        printf("%-34s requests %zu, seconds %.1f\n", c.name, requests.size(), r.seconds);
        DeleteFileW(target.c_str());
    }
}

} // namespace
