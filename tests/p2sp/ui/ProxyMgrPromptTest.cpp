// The credential prompt as a user meets it: shown once for a refusal, its caption, label and
// ticked box, OK with the box ticked stores the credentials and hands them to the waiting
// tasks, Cancel hands on a cancelled record, the manager's stop closes it without an answer.
#include "p2sp/kernel/ProxyMgr.h"
#include "p2sp/ui/ProxyMgrPrompt.h"
#include "p2sp/kernel/ProxySettingsStore.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps text settings in a map that the test can inspect. The only number it can read is
// proxytype, which is 1; number writes report success and are dropped.
class MemoryStore : public ProxySettingsStore
{
public:
    // Guards texts; a test that looks into the map while the prompt may be writing takes it too.
    std::mutex lock;
    std::map<std::wstring, std::wstring> texts;
    bool Available() override { return true; }
    bool ReadDword(const std::wstring& name, uint32_t* out) override
    {
        if (name != L"proxytype")
            return false;
        *out = 1;
        return true;
    }
    bool WriteDword(const std::wstring&, uint32_t) override { return true; }
    bool ReadText(const std::wstring& name, std::wstring* out) override
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = texts.find(name);
        if (it == texts.end())
            return false;
        *out = it->second;
        return true;
    }
    bool WriteText(const std::wstring& name, const std::wstring& text) override
    {
        std::lock_guard<std::mutex> hold(lock);
        texts[name] = text;
        return true;
    }
};

// With id 0 reads the window's own caption, otherwise the text of that control. Text beyond 255
// characters is cut off.
std::wstring Text(HWND window, int id = 0)
{
    wchar_t buffer[256] = {};
    if (id)
        GetDlgItemTextW(window, id, buffer, 256);
    else
        GetWindowTextW(window, buffer, 256);
    return buffer;
}

// Runs a manager against the memory store and a fixed system proxy. The credential hook only
// records what the prompt posts and signals the event; it does not pass the record on to the
// manager, so the tests do that themselves.
class ProxyMgrPromptTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Auto-reset and unsignalled at first: one successful wait uses up one answer, and a later
        // wait needs a new one.
        answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        CProxyMgr::Hooks& h = mgr.GetHooks();
        h.store = store;
        h.readIe = [](IeProxyConfig* c) {
            c->proxy = L"127.0.0.1:3128";
            return true;
        };
        // The record is stored before the event is set, so a test that wakes from the wait finds
        // it in posted.
        h.postCredential = [this](const ProxyCredential& r) {
            {
                std::lock_guard<std::mutex> hold(lock);
                posted.push_back(r);
            }
            SetEvent(answered);
        };
        mgr.Start();
        mgr.LoadSettings();
    }
    void TearDown() override
    {
        // The manager stops first, because its hook still uses the event handle closed next.
        mgr.Stop();
        CloseHandle(answered);
    }
    // The window must already exist when NotifyWinPop returns, as it is looked up at once. Address
    // and port match the proxy that readIe reports.
    HWND Open()
    {
        EXPECT_EQ(1, mgr.NotifyWinPop(1, 1, 1, L"127.0.0.1", 3128, L"", L"", nullptr));
        HWND window = ProxyMgrPrompt::Window();
        EXPECT_NE(nullptr, window);
        return window;
    }
    ProxyCredential LastPosted()
    {
        std::lock_guard<std::mutex> hold(lock);
        return posted.back();
    }

    CProxyMgr mgr;
    // Shared with the manager's hooks, so the test can read what the manager wrote.
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    HANDLE answered = nullptr;
    std::mutex lock;
    std::vector<ProxyCredential> posted;
};

} // namespace

// Follows one accepted prompt from its first look to the closed window: initial contents, a
// repeated refusal, the posted record, the stored text and the password the manager then shows.
TEST_F(ProxyMgrPromptTest, OkWithTheBoxTickedStoresAndHandsOnTheCredentials)
{
    HWND window = Open();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(L"\u8FDE\u63A5\u5230127.0.0.1", Text(window));
    EXPECT_EQ(L"HTTP Proxy Authorization", Text(window, ProxyMgrPrompt::kLabel));
    EXPECT_EQ(L"", Text(window, ProxyMgrPrompt::kUser));
    EXPECT_EQ(L"", Text(window, ProxyMgrPrompt::kPassword));
    EXPECT_EQ(BST_CHECKED, static_cast<int>(SendDlgItemMessageW(window, ProxyMgrPrompt::kRemember, BM_GETCHECK, 0, 0)));
    EXPECT_EQ(49, static_cast<int>(SendDlgItemMessageW(window, ProxyMgrPrompt::kUser, EM_GETLIMITTEXT, 0, 0)));
    // A second refusal while it is open shows no second prompt.
    EXPECT_EQ(1, mgr.NotifyWinPop(2, 1, 1, L"127.0.0.1", 3128, L"", L"", nullptr));
    EXPECT_EQ(window, ProxyMgrPrompt::Window());

    SetDlgItemTextW(window, ProxyMgrPrompt::kUser, L"u");
    SetDlgItemTextW(window, ProxyMgrPrompt::kPassword, L"\u5BC6pw");
    // Posted, not sent, so the test goes on at once and waits for the hook's event, for up to 30
    // seconds.
    PostMessageW(window, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(answered, 30000));
    ProxyCredential r = LastPosted();
    EXPECT_EQ(0u, r.cancelled);
    EXPECT_EQ(1u, r.remembered);
    EXPECT_STREQ(L"u", r.user);
    EXPECT_STREQ(L"\u5BC6pw", r.password);
    EXPECT_EQ(3128u, r.port);
    {
        std::lock_guard<std::mutex> hold(store->lock);
        // A find result of 0 means the stored text starts with address, port and user. What
        // follows is not compared, only printed on failure.
        EXPECT_EQ(0u, store->texts[L"ieproxy"].find(L"127.0.0.1;3128;u;")) << store->texts[L"ieproxy"];
    }
    // Hands the record to the manager in place of the hook: 0 comes back for accepted credentials,
    // 1 for a cancelled record in the next test.
    EXPECT_EQ(0, mgr.OnCredentialResult(&r));
    EXPECT_EQ(L"\u5BC6pw", mgr.GetView().password);
    // The answer can arrive before the window is gone, so this polls for up to 100 times 50 ms,
    // about 5 seconds.
    for (int i = 0; i < 100 && ProxyMgrPrompt::Window(); ++i)
        Sleep(50);
    EXPECT_EQ(nullptr, ProxyMgrPrompt::Window());
}

// Has two parts: a cancelled prompt stores nothing, and a prompt left open is closed by Stop
// without a record being posted.
TEST_F(ProxyMgrPromptTest, CancelHandsOnACancelledRecordAndTheStopClosesAnOpenPrompt)
{
    HWND window = Open();
    ASSERT_NE(nullptr, window);
    SetDlgItemTextW(window, ProxyMgrPrompt::kUser, L"u");
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(answered, 30000));
    EXPECT_EQ(1u, LastPosted().cancelled);
    EXPECT_EQ(1, mgr.OnCredentialResult(&posted.back()));
    // Uses find, because indexing the map would itself create the missing entry.
    EXPECT_TRUE(store->texts.find(L"ieproxy") == store->texts.end());
    for (int i = 0; i < 200 && ProxyMgrPrompt::Window(); ++i)
        Sleep(50);
    ASSERT_EQ(nullptr, ProxyMgrPrompt::Window());

    // SOCKS kinds say so; the stop ends the prompt with no answer. A new prompt right after an
    // answered one opens (its thread may still be finishing).
    mgr.Reset();
    mgr.GetHooks().readIe = [](IeProxyConfig* c) {
        c->proxy = L"socks=127.0.0.2:1080";
        return true;
    };
    mgr.LoadSettings();
    ASSERT_EQ(1, mgr.NotifyWinPop(3, 2, 1, L"127.0.0.2", 1080, L"", L"", nullptr));
    window = ProxyMgrPrompt::Window();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(L"SOCKS Proxy Authorization", Text(window, ProxyMgrPrompt::kLabel));
    // The cancelled record is already in posted, so the check compares the count before and after
    // the stop instead of expecting none.
    size_t before = posted.size();
    mgr.Stop();
    EXPECT_EQ(nullptr, ProxyMgrPrompt::Window());
    EXPECT_EQ(before, posted.size());
    EXPECT_FALSE(mgr.GetView().promptOpen);
    // Leaves the manager running again for the Stop in TearDown.
    mgr.Start();
}
