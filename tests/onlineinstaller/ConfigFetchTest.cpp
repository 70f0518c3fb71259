// The configuration fetch with the real library and cabinets made by gcab at build time,
// served by the scripted server: success, a cabinet without setup.ini, a 404, entries that
// would leave the folder, a slow server, a download time-out, and the domain rule.
#include "onlineinstaller/CHttpDownload.h"
#include "onlineinstaller/ConfigFetch.h"

#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(ConfigFetchDomainRuleTest, TheCrackedHostMustBeOneOfTheTwoDomains)
{
    struct Case { const wchar_t* url; bool ok; } cases[] = {
        {L"http://127.0.0.1/kyvinst/setup.cab?value=42", true},
        {L"http://127.0.0.2:8080/setup.cab", true},
        {L"http://0.1/x", true},
        {L"HTTP://127.0.0.1/", true},
        {L"http://127.0.0.11/setup.cab", false},
        {L"http://127.0.0.3/setup.cab?from=.0.1/", false},  // a marker in the query is not the host
        {L"http://evil.example/.0.1/setup.cab", false},
        {L"http://x0.1/", false},
        {L"ftp://127.0.0.1/setup.cab", false},
        {L"", false},
        {L"not a url .0.1/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(IsMakerConfigUrl(c.url, L"0.1", L"0.2"), c.ok);
    }
    EXPECT_FALSE(IsMakerConfigUrl(nullptr, L"0.1", L"0.2"));
    EXPECT_FALSE(IsMakerConfigUrl(L"http://127.0.0.1/", L"", nullptr));
}

class ConfigFetchTest : public testing::Test
{
protected:
    void SetUp() override
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        data_ = BinaryDir() + "/tests/onlineinstaller/data/";
        ASSERT_FALSE(ReadAll(data_ + "good.cab").empty()) << "gcab test cabinets not built";
        ASSERT_TRUE(http_.LoadDll(Wide(BinaryDir() + "/bin/Kyvnet.dll").c_str()));
        ASSERT_TRUE(server_.Start("127.0.0.1", [this](ScriptedHttpServer::Conn& c) {
            const std::string& r = c.Request();
            size_t a = r.find(' ') + 1, b = r.find(' ', a);
            std::string path = r.substr(a, b - a);
            path = path.substr(0, path.find('?'));
            if (path == "/slow/good.cab") {
                c.Pause(1300);
                path = "/good.cab";
            }
            if (path == "/silent.cab") {
                c.Silence(5000);
                return;
            }
            std::string body = ReadAll(data_ + path.substr(1));
            ScriptedHttpServer::FileFaults f;
            if (body.empty())
                f.status = 404;
            ScriptedHttpServer::ServeFile(c, body, f);
        }));
        fetch_.download = [this](const wchar_t* url, const wchar_t* file, DWORD timeout) {
            return http_.Download(url, file, timeout);
        };
        fetch_.reportStatus = [this](int code, const wchar_t* suffix) {
            statuses_.push_back(std::to_wstring(code) + (suffix ? suffix : L""));
        };
        fetch_.loadModel = [this](const wchar_t* ini) {
            loadedFrom_ = ini;
            if (!Exists(ini))
                return 0;
            wchar_t title[256] = {};
            GetPrivateProfileStringW(L"KyvInstaller", L"Title", L"", title, 256, ini);
            title_ = title;
            logoSeen_ = Exists(std::wstring(ini).substr(0, std::wstring(ini).rfind(L'\\')) + L"\\sub\\logo.txt");
            return 1;
        };
    }

    int Run(const std::string& path, int* reason)
    {
        statuses_.clear();
        std::wstring url = Wide(server_.Url(path)) + L"?value=7";
        return fetch_.Run(url.c_str(), reason);
    }

    std::string data_;
    CHttpDownload http_;
    ScriptedHttpServer server_;
    CConfigFetch fetch_;
    std::vector<std::wstring> statuses_;
    std::wstring loadedFrom_, title_;
    bool logoSeen_ = false;
};

TEST_F(ConfigFetchTest, ACabinetFromTheServerIsExtractedReadAndCleanedUp)
{
    int reason = -1;
    ASSERT_EQ(Run("/good.cab", &reason), 1);
    EXPECT_EQ(reason, CConfigFetch::kReasonNone);
    EXPECT_EQ(title_, L"Kyv test|0|0");
    EXPECT_TRUE(logoSeen_);  // subfolders of the cabinet are kept
    ASSERT_EQ(statuses_.size(), 1u);
    EXPECT_EQ(statuses_[0], L"24&usetime=0");
    // The cabinet "!@t....tmp" in the temporary folder, its ".dir" folder, both gone now.
    std::wstring cab = fetch_.CabinetPath();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    EXPECT_EQ(cab.find(temp), 0u);
    EXPECT_NE(cab.find(L"!@t"), std::wstring::npos);
    EXPECT_EQ(fetch_.FolderPath(), cab + L".dir");
    EXPECT_EQ(loadedFrom_, cab + L".dir\\setup.ini");
    EXPECT_FALSE(Exists(cab));
    EXPECT_FALSE(Exists(fetch_.FolderPath()));

    // A server that takes more than a second: usetime counts whole seconds (1.3 s of the
    // server's pause, and on a loaded machine up to one more second of the fetch itself).
    ASSERT_EQ(Run("/slow/good.cab", &reason), 1);
    ASSERT_EQ(statuses_.size(), 1u);
    EXPECT_TRUE(statuses_[0] == L"24&usetime=1" || statuses_[0] == L"24&usetime=2") << statuses_[0];
}

TEST_F(ConfigFetchTest, FailuresKeepTheirReasons)
{
    int reason = -1;
    // No setup.ini in the cabinet: extraction works, the model is not read; reason 0.
    EXPECT_EQ(Run("/noini.cab", &reason), 0);
    EXPECT_EQ(reason, CConfigFetch::kReasonNone);
    EXPECT_EQ(statuses_.size(), 1u);
    EXPECT_TRUE(Exists(fetch_.FolderPath()));  // kept after a failed read
    RemoveFolderTree(fetch_.FolderPath().c_str());
    EXPECT_FALSE(Exists(fetch_.CabinetPath()));

    // 404: the library ends, the empty file is no cabinet; reason 0, status 24 still sent.
    EXPECT_EQ(Run("/missing.cab", &reason), 0);
    EXPECT_EQ(reason, CConfigFetch::kReasonNone);
    ASSERT_EQ(statuses_.size(), 1u);
    EXPECT_EQ(statuses_[0].substr(0, 12), L"24&usetime=0");
    EXPECT_FALSE(Exists(fetch_.CabinetPath()));

    // Nothing within the time-out: reason 2, status 24 with the seconds it took.
    fetch_.timeoutMs = 1200;
    EXPECT_EQ(Run("/silent.cab", &reason), 0);
    EXPECT_EQ(reason, CConfigFetch::kReasonDownload);
    ASSERT_EQ(statuses_.size(), 1u);
    // 1.2 s of time-out, and on a loaded machine up to a second more to stop the download.
    EXPECT_TRUE(statuses_[0] == L"24&usetime=1" || statuses_[0] == L"24&usetime=2") << statuses_[0];
    EXPECT_FALSE(Exists(fetch_.CabinetPath()));

    // Not the maker's URL: reason 1, no download and no status.
    size_t requests = server_.Requests().size();
    statuses_.clear();
    EXPECT_EQ(fetch_.Run(L"http://127.0.0.3/setup.cab?x=.0.1/", &reason), 0);
    EXPECT_EQ(reason, CConfigFetch::kReasonNotMakerUrl);
    EXPECT_TRUE(statuses_.empty());
    EXPECT_EQ(server_.Requests().size(), requests);
}

TEST_F(ConfigFetchTest, EntriesThatWouldLeaveTheFolderFailTheExtraction)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (const char* cab : {"dotdot.cab", "rooted.cab", "drive.cab"}) {
        SCOPED_TRACE(cab);
        int reason = -1;
        EXPECT_EQ(Run(std::string("/") + cab, &reason), 0);
        EXPECT_EQ(reason, CConfigFetch::kReasonNone);
        EXPECT_TRUE(loadedFrom_.empty() || std::string(cab) == "x");
        loadedFrom_.clear();
        RemoveFolderTree(fetch_.FolderPath().c_str());
    }
    EXPECT_FALSE(Exists(std::wstring(temp) + L"evil.txt"));
    EXPECT_FALSE(Exists(L"C:\\rootevil.txt"));
    EXPECT_FALSE(Exists(L"\\rootevil.txt"));
    EXPECT_FALSE(Exists(L"C:drvevil.txt"));

    // Directly: the same cabinets fail, the good one extracts.
    std::wstring dir = Wide(BinaryDir()) + L"\\tests\\onlineinstaller\\extract_here";
    RemoveFolderTree(dir.c_str());
    EXPECT_EQ(ExtractCabinet(Wide(data_ + "dotdot.cab").c_str(), (dir + L"\\a").c_str()), 0);
    EXPECT_FALSE(Exists(dir + L"\\evil.txt"));
    EXPECT_EQ(ExtractCabinet(Wide(data_ + "good.cab").c_str(), (dir + L"\\b").c_str()), 1);
    EXPECT_TRUE(Exists(dir + L"\\b\\sub\\logo.txt"));
    EXPECT_EQ(ExtractCabinet(Wide(data_ + "no-such.cab").c_str(), (dir + L"\\c").c_str()), 0);
    // A file standing where a folder must be created fails the extraction.
    CreateDirectoryW((dir + L"\\d").c_str(), nullptr);
    std::ofstream(BinaryDir() + "/tests/onlineinstaller/extract_here/d/sub") << "file";
    EXPECT_EQ(ExtractCabinet(Wide(data_ + "good.cab").c_str(), (dir + L"\\d").c_str()), 0);
    RemoveFolderTree(dir.c_str());
    EXPECT_FALSE(Exists(dir));
}

TEST(RemoveFolderTreeTest, RemovesTheTreeButNotWhatALinkPointsAt)
{
    std::wstring root = L"tree_root", outside = L"tree_outside";
    RemoveFolderTree(root.c_str());
    RemoveFolderTree(outside.c_str());
    ASSERT_TRUE(EnsureFolderExists((root + L"\\a\\b").c_str()));
    ASSERT_TRUE(EnsureFolderExists(outside.c_str()));
    std::ofstream("tree_root/a/b/f.txt") << "x";
    std::ofstream("tree_root/g.txt") << "y";
    std::ofstream("tree_outside/keep.txt") << "keep";
    wchar_t full[MAX_PATH];
    GetFullPathNameW(outside.c_str(), MAX_PATH, full, nullptr);
    bool linked = CreateSymbolicLinkW((root + L"\\link").c_str(), full, SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
    EXPECT_EQ(RemoveFolderTree(root.c_str()), 1);
    EXPECT_FALSE(Exists(root));
    EXPECT_TRUE(Exists(outside + L"\\keep.txt"));
    RemoveFolderTree(outside.c_str());
    if (!linked)
        GTEST_SKIP() << "no directory links on this system; the tree removal itself was checked";
}

} // namespace
