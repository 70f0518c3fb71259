// The proxy manager with the real registry, the Internet Explorer settings as WinHTTP reads them
// from the DefaultConnectionSettings blob, and PAC files from a static server and from file://
// paths. It writes HKLM and HKCU: it runs only in a Wine prefix of its own (tools/netns-run.sh,
// which also gives it a network namespace of its own); elsewhere it is skipped.
#include "p2sp/kernel/ProxyMgr.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/sources/HttpConnection.h"

#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests for the variable's presence and ignores its value. SetUp and TearDown both ask, so a
// skipped test leaves the registry and the network alone.
bool OwnPrefix() { return std::getenv("KYV_NETNS") != nullptr; }

const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

void PutText(std::vector<uint8_t>* blob, const std::wstring& text)
{
    std::string narrow(text.begin(), text.end());
    uint32_t n = static_cast<uint32_t>(narrow.size());
    blob->insert(blob->end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 4);
    blob->insert(blob->end(), narrow.begin(), narrow.end());
}

// flags: 1 direct, 2 proxy, 4 PAC URL (8, detect automatically, is never written).
bool WriteIeBlob(uint32_t flags, const std::wstring& proxy, const std::wstring& pacUrl)
{
    // Lives across calls, so two blobs with the same settings still differ in their second field;
    // the first blob written carries 11.
    static uint32_t counter = 10;
    std::vector<uint8_t> blob;
    for (uint32_t v : {0x46u, ++counter, flags})
        blob.insert(blob.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
    PutText(&blob, proxy);
    // The text between the proxy and the PAC URL is empty, but its zero length has to be there, or
    // the PAC URL would stand in the wrong place.
    PutText(&blob, L"");
    PutText(&blob, pacUrl);
    blob.resize(blob.size() + 32, 0);
    HKEY key = nullptr;
    // Creates the key if the prefix has none yet and opens it otherwise, so the first write needs
    // no preparation.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                             static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// Creates or deletes the engine's registry key. Creating is harmless when the key exists already;
// deleting takes its values with it and gives false when there is no such key.
bool EngineKey(bool create)
{
    HKEY key = nullptr;
    if (create) {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // This path has to name the same key as KYV_ENGINE_REG_KEY: the last test deletes here and
    // then expects opening that one to fail.
    return RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TidewellKyv") == ERROR_SUCCESS;
}

// Writes the script under a fixed name in the temp directory, replacing what an earlier run left
// there. The caller deletes the file.
std::wstring TempPac(const std::string& script)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"kyv-prefix-test.pac";
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    WriteFile(f, script.data(), static_cast<DWORD>(script.size()), &wrote, nullptr);
    // The file was opened with no sharing, so the manager could not read it while this handle was
    // still open.
    CloseHandle(f);
    return path;
}

struct Answer
{
    int result;
    uint32_t type;
    std::wstring host;
    uint16_t port;
};

Answer Ask(CProxyMgr& mgr)
{
    // Zeroed first, so the type and port of a direct answer are 0 unless the manager writes them.
    // The auth type, user and password are dropped.
    Answer a = {};
    uint32_t auth = 0;
    std::wstring user, password;
    a.result = mgr.GetProxyAddrW(L"http://127.0.0.9/f", L"127.0.0.9", &a.type, &auth, &a.host, &a.port, &user, &password);
    return a;
}

// Replaces just the clock and the DNS domain of the manager; the registry, the Internet Explorer
// settings and the PAC download stay the real ones.
class ProxyMgrPrefix : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!OwnPrefix())
            GTEST_SKIP() << "writes the registry: only in a prefix of its own (tools/netns-run.sh)";
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        ASSERT_EQ(1, g_AsyncNetwork.Start());
        // The key has to exist before settings are loaded, since without it the manager goes
        // direct and stores nothing.
        ASSERT_TRUE(EngineKey(true));
        // Time moves when a test adds to now, so the one-minute limit of the refresh is tested to
        // the millisecond without waiting.
        mgr.GetHooks().clock = [this] { return now; };
        mgr.GetHooks().dnsDomain = [] { return std::string(); };
        mgr.Start();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown after a skip in SetUp too; nothing was started then, so
        // nothing may be stopped or written.
        if (!OwnPrefix())
            return;
        // Undoes SetUp in reverse: first the manager, then the network beneath it, and WaitStopped
        // holds the test until that has ended.
        mgr.Stop();
        g_AsyncNetwork.Stop();
        g_AsyncNetwork.WaitStopped();
        // Leaves direct settings behind, so that the next test does not inherit this one's proxy
        // or PAC URL.
        WriteIeBlob(1, L"", L"");
    }

    CProxyMgr mgr;
    uint32_t now = 500000;
};

} // namespace

TEST_F(ProxyMgrPrefix, InternetExplorerBlobGivesTheModesAndTheRefreshFollowsItsChanges)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY, 0, KEY_ALL_ACCESS, &key));
    // With the value gone, LoadSettings has to write the default 1 itself, which the query below
    // reads back. The result is ignored because the value may not exist.
    RegDeleteValueW(key, L"proxytype");
    ASSERT_TRUE(WriteIeBlob(3, L"127.0.0.1:3128", L""));
    mgr.LoadSettings();
    DWORD type = 0, size = sizeof type;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"proxytype", nullptr, nullptr, reinterpret_cast<BYTE*>(&type), &size));
    EXPECT_EQ(1u, type);
    RegCloseKey(key);
    CProxyMgr::View v = mgr.GetView();
    EXPECT_EQ(3u, v.mode);
    EXPECT_EQ(L"127.0.0.1", v.host);
    EXPECT_EQ(3128u, v.port);

    // The http entry wins although socks comes first: mode 3 with port 3129. With socks alone the
    // mode becomes 4 and the type handed out 2.
    ASSERT_TRUE(WriteIeBlob(3, L"socks=127.0.0.2:1080;http=127.0.0.1:3129", L""));
    mgr.LoadSettings();
    EXPECT_EQ(3u, mgr.GetView().mode);
    EXPECT_EQ(3129u, mgr.GetView().port);
    ASSERT_TRUE(WriteIeBlob(3, L"socks=127.0.0.2:1080", L""));
    mgr.LoadSettings();
    Answer a = Ask(mgr);
    EXPECT_EQ(4u, mgr.GetView().mode);
    EXPECT_EQ(1, a.result);
    EXPECT_EQ(2u, a.type);
    EXPECT_EQ(1080, a.port);

    // The refresh sees a change only after a minute.
    ASSERT_TRUE(WriteIeBlob(3, L"127.0.0.1:3130", L""));
    // The settings were last loaded at 500000. At 560000 exactly a minute has passed, which is not
    // enough; 560001 is.
    now += 60000;
    mgr.RefreshIESettings();
    EXPECT_EQ(4u, mgr.GetView().mode);
    now += 1;
    mgr.RefreshIESettings();
    EXPECT_EQ(3u, mgr.GetView().mode);
    EXPECT_EQ(3130u, mgr.GetView().port);
    // A direct blob: no proxy.
    ASSERT_TRUE(WriteIeBlob(1, L"", L""));
    mgr.LoadSettings();
    EXPECT_EQ(0u, mgr.GetView().mode);
    EXPECT_EQ(0, Ask(mgr).result);
}

TEST_F(ProxyMgrPrefix, PacFromAFilePathAtOnceAndFromAStaticServerAfterTheFetch)
{
    const std::string script = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128; DIRECT\"; }";
    std::wstring path = TempPac(script);
    // Flags 5 are direct (1) plus PAC URL (4).
    ASSERT_TRUE(WriteIeBlob(5, L"", L"file://" + path));
    mgr.LoadSettings();
    // No wait for the PAC thread comes before this: a file script is in use when LoadSettings
    // returns.
    EXPECT_EQ(5u, mgr.GetView().mode);
    Answer a = Ask(mgr);
    EXPECT_EQ(1, a.result);
    EXPECT_EQ(1u, a.type);
    EXPECT_EQ(L"127.0.0.1", a.host);
    EXPECT_EQ(3128, a.port);
    DeleteFileW(path.c_str());

    // A static file with its Content-Length; one without a length is never taken.
    const std::string socks = "function FindProxyForURL(url, host) { return \"SOCKS 127.0.0.2:1080\"; }";
    ScriptedHttpServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](ScriptedHttpServer::Conn& c) {
        // The space after the name makes the match exact. Any other path gets a body whose end is
        // marked by closing the connection.
        if (c.Request().find("GET /pac/x.pac ") == 0)
            ScriptedHttpServer::ServeFile(c, socks);
        else
            c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + socks);
        c.Close();
    }));
    // A second manager, with its clock left as it is, since this part loads settings explicitly
    // and does not refresh.
    CProxyMgr fresh;
    fresh.GetHooks().dnsDomain = [] { return std::string(); };
    fresh.Start();
    std::wstring noLength(L"http://127.0.0.1:" + std::to_wstring(server.Port()) + L"/pac/nolength.pac");
    ASSERT_TRUE(WriteIeBlob(5, L"", noLength));
    fresh.LoadSettings();
    ASSERT_TRUE(fresh.WaitPacThread(60000));
    EXPECT_EQ(0u, fresh.GetView().mode);
    EXPECT_FALSE(fresh.GetView().hasScript);
    std::wstring url(L"http://127.0.0.1:" + std::to_wstring(server.Port()) + L"/pac/x.pac");
    ASSERT_TRUE(WriteIeBlob(5, L"", url));
    fresh.LoadSettings();
    ASSERT_TRUE(fresh.WaitPacThread(60000));
    EXPECT_EQ(5u, fresh.GetView().mode);
    a = Ask(fresh);
    EXPECT_EQ(1, a.result);
    EXPECT_EQ(2u, a.type);
    EXPECT_EQ(L"127.0.0.2", a.host);
    EXPECT_EQ(1080, a.port);
    fresh.Stop();
    server.Stop();
    std::vector<std::string> requests = server.Requests();
    // One request for each load: the refused script is not asked for again when the URL changes.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0u, requests[1].find("GET /pac/x.pac HTTP/1.1\r\n")) << requests[1];
}

TEST_F(ProxyMgrPrefix, RememberedCustomProxyIsInTheRegistryAndReadsBack)
{
    ProxyCredential c = {};
    c.kind = 1;
    c.authType = 2;
    wcscpy(c.host, L"127.0.0.1");
    wcscpy(c.user, L"u");
    wcscpy(c.password, L"\u5BC6\u7801pw");
    c.port = 3128;
    ASSERT_TRUE(mgr.SaveCredential(c));
    RegKey key;
    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY));
    wchar_t text[256] = {};
    // Holds back one character of the zeroed buffer, so the text ends in a null even if the stored
    // value has none.
    DWORD size = sizeof text - sizeof(wchar_t);
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key.Handle(), L"customhttp", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size));
    // 6 ANSI bytes (code page 936): one block, 16 digits.
    EXPECT_EQ(0, wcsncmp(text, L"127.0.0.1;3128;u;", 17)) << text;
    EXPECT_EQ(17u + 16u + 2u, wcslen(text)) << text;
    EXPECT_EQ(L";2", std::wstring(text).substr(wcslen(text) - 2));
    // proxytype 2 selects the custom proxy and customproxytype 0 its HTTP record, the one just
    // saved.
    key.WriteDword(L"proxytype", 2);
    key.WriteDword(L"customproxytype", 0);
    mgr.LoadSettings();
    CProxyMgr::View v = mgr.GetView();
    EXPECT_EQ(1u, v.mode);
    EXPECT_EQ(L"\u5BC6\u7801pw", v.password);
    EXPECT_EQ(2u, v.authType);
    key.WriteDword(L"proxytype", 1);
    // Without the key: direct, and nothing is created.
    key.Close();
    // The handle had to be closed first, because Windows keeps a deleted key until its last handle
    // is gone.
    ASSERT_TRUE(EngineKey(false));
    mgr.LoadSettings();
    EXPECT_EQ(0u, mgr.GetView().mode);
    EXPECT_FALSE(mgr.SaveCredential(c));
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY));
}
