// The entry point's sequence from start-up to shutdown, with a configuration step that hands
// the model a test setup.ini: the exit codes of the Part's table, the messages and status
// reports of the failures, the end of the session, and nothing left behind (window, lock,
// firewall entry).
#include "FakeFirewall.h"
#include "InstallerTestFiles.h"
#include "ReportCaptureServer.h"

#include "onlineinstaller/CInstallerApp.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/SystemHelpers.h"
#include "p2sp/kernel/P2SPApi.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Another process may own a window of the same class, so the process id decides and not the class
// name alone. Returns null when this process has no main window.
HWND FindOwnMainWindow()
{
    // With a null parent the search covers top-level windows, and passing the last hit makes it
    // continue behind that one.
    for (HWND w = FindWindowExW(nullptr, nullptr, L"KyvInstallMain", nullptr); w;
         w = FindWindowExW(nullptr, w, L"KyvInstallMain", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId())
            return w;
    }
    return nullptr;
}

// One recorded message box call, kept so that a test can compare its text and flags after the run.
struct Box
{
    std::wstring text, caption;
    UINT type;
};

// Each test prepares app_, runs InstallerMain on the test thread and then looks at the exit code,
// the recorded boxes and the reports that reached server_. TearDown adds the check that is common
// to all: whatever the outcome, the run must have cleaned up after itself.
class StartupSequence : public testing::Test
{
protected:
    StartupSequence() : folder_(L"startup") {}

    void SetUp() override
    {
        // The reporter needs the port, so the server starts first; 0 means that it did not start.
        port_ = server_.Start();
        ASSERT_NE(0, port_);
        // Safe is listed for both system types, because here the model asks the real Windows and
        // the test has to work on either.
        WriteUtf16File(folder_.File(L"setup.ini"),
                       L"[KyvInstaller]\nTitle=Kyv安全中心 测试|BIG|0\nMainWindowSize=520,380\n"
                       L"[Product32]\nFixedProduct=Safe\n[Product64]\nFixedProduct=Safe\n[Safe]\nUrls=http://127.0.0.1/safe.exe\nFid=safe\n");
        app_ = std::make_unique<CInstallerApp>();
        app_->GetStatusReporter().SetServer(L"127.0.0.1", port_);
        // Answers at once with IDOK, so a failing run never waits for a user.
        app_->messageBox = [this](HWND, const wchar_t* text, const wchar_t* caption, UINT type) {
            boxes_.push_back(Box{text, caption, type});
            return IDOK;
        };
        // An ordinary run with a user interface; tests that need switches replace it before
        // InstallerMain.
        app_->SetCommandLine(L"KyvInst.exe");
    }

    void TearDown() override
    {
        // These checks come before app_.reset(), so they see what InstallerMain left behind and
        // not what the destructor of the application tidies up.
        EXPECT_EQ(nullptr, FindOwnMainWindow()) << "no window left";
        EXPECT_TRUE(firewall_.entries.empty()) << "no firewall entry left";
        EXPECT_EQ(0, firewall_.liveObjects);
        EXPECT_EQ(0, MutexExists(L"ZKyvInstallerProduct_Safe")) << "no product lock left";
        app_.reset();
        server_.Stop();
    }

    // The configuration step of a run: the engine, then the test's setup.ini.
    void UseTestConfiguration(bool loads = true, int reason = 0)
    {
        // The step is stored and runs later inside InstallerMain, when the parameters of this
        // function are gone; loads and reason are therefore captured by value.
        app_->SetConfigStep([this, loads, reason](CInstallerApp& app) {
            ::Init();
            ::Login();
            // Lets a test see whether the step ran on the main thread or on a thread of its own.
            stepThread_ = GetCurrentThreadId();
            if (!loads) {
                // Set before the return, because the reason selects the message and the status
                // reported for the failure.
                app.SetFailureReason(reason);
                return 0;
            }
            if (!app.GetConfig()->Load(folder_.File(L"setup.ini").c_str()))
                return 0;
            // Takes the product lock as part of the preparation, so that its release at shutdown
            // can be checked.
            app.GetConfig()->AddProductLock(app.GetConfig()->GetProduct(GROUP_FIXED, 0).lockName.c_str());
            app.SetConfigLoaded(1);
            return 1;
        });
    }

    // Runs the sequence while a watcher acts on the main window once it is there.
    int RunWithWatcher(std::function<void(HWND)> act)
    {
        // Shared by both threads: it ends the watcher early when the run finishes without a
        // window.
        std::atomic<bool> done(false);
        // InstallerMain holds this thread until the run is over, so the window has to be operated
        // from a second one.
        std::thread watcher([&] {
            // At 10 milliseconds a round, the watcher gives up after roughly ten seconds.
            for (int i = 0; i < 1000 && !done; ++i) {
                if (HWND w = FindOwnMainWindow()) {
                    // Waiting for visibility keeps act from meeting a half-built window; a silent
                    // run is exempt from that.
                    if (IsWindowVisible(w) || app_->IsSilent()) {
                        act(w);
                        return;
                    }
                }
                Sleep(10);
            }
        });
        int code = InstallerMain(*app_, GetModuleHandleW(nullptr));
        // The watcher uses locals by reference and has to be joined before they go out of scope.
        // Joining also makes what act stored readable for the caller without a lock.
        done = true;
        watcher.join();
        return code;
    }

    std::vector<std::string> StatusesSeen()
    {
        std::vector<std::string> statuses;
        for (const std::string& target : server_.Targets()) {
            // The 8 is the length of "&status=". From "&status=26&x=1" the code takes "26"; when
            // no further "&" follows, the length becomes huge and substr stops at the end of the
            // text. Requests without a status are left out.
            size_t at = target.find("&status=");
            if (at != std::string::npos)
                statuses.push_back(target.substr(at + 8, target.find('&', at + 8) - at - 8));
        }
        return statuses;
    }

    TestFolder folder_;
    FakeFirewall firewall_;
    ReportCaptureServer server_;
    unsigned short port_ = 0;
    std::unique_ptr<CInstallerApp> app_;
    std::vector<Box> boxes_;
    // Written by the configuration step and read after InstallerMain has returned.
    DWORD stepThread_ = 0;
};

TEST_F(StartupSequence, RunsWithTheTestConfigurationAndShutsDown)
{
    UseTestConfiguration();
    std::wstring caption;
    RECT rect = {};
    bool firewallDuringRun = false;
    // Runs on the watcher thread, so it only records values; the checks follow once the run has
    // ended.
    int code = RunWithWatcher([&](HWND w) {
        wchar_t text[128] = {};
        GetWindowTextW(w, text, 128);
        caption = text;
        GetWindowRect(w, &rect);
        firewallDuringRun = firewall_.entries.size() == 1;
        // Posted rather than sent, so the watcher does not wait while the window closes.
        PostMessageW(w, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(2, code) << "every close of the main window ends with 2";
    EXPECT_EQ(L"Kyv安全中心 测试", caption);
    // MainWindowSize is the outer size of the window, borders included.
    EXPECT_EQ(520, rect.right - rect.left);
    EXPECT_EQ(380, rect.bottom - rect.top);
    EXPECT_TRUE(firewallDuringRun) << "the exception is in place while the installer runs";
    EXPECT_NE(GetCurrentThreadId(), stepThread_) << "the step ran on its own thread";
    EXPECT_EQ(nullptr, app_->GetConfig()) << "the model is released";
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(32u, app_->GetMid().size());
}

TEST_F(StartupSequence, EndOfSessionShutsDownBeforeTheLoopEnds)
{
    UseTestConfiguration();
    LRESULT answer = 0;
    bool modelKeptAfterQuery = false, modelKeptAfterVeto = false, windowKeptAfterVeto = false;
    bool modelGoneAtEndOfSession = false;
    // SendMessageW returns after the window procedure has handled the message, so each state read
    // below is the result of the message just before it.
    int code = RunWithWatcher([&](HWND w) {
        answer = SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        modelKeptAfterQuery = app_->GetConfig() != nullptr;
        // Another program vetoed: the installer carries on untouched.
        SendMessageW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
        // The lock is checked along with the model: after a veto both must still be there.
        modelKeptAfterVeto = app_->GetConfig() != nullptr && MutexExists(L"ZKyvInstallerProduct_Safe") != 0;
        windowKeptAfterVeto = IsWindow(w) != FALSE;
        // Asks again, as Windows does when a new attempt to end the session follows a vetoed one.
        SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        SendMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        // Read while the message loop is still running. Windows may end the process once
        // WM_ENDSESSION has been answered, so the shutdown has to be complete by then.
        modelGoneAtEndOfSession = app_->GetConfig() == nullptr && MutexExists(L"ZKyvInstallerProduct_Safe") == 0;
    });
    EXPECT_EQ(TRUE, answer);
    EXPECT_TRUE(modelKeptAfterQuery) << "the query may still be vetoed: nothing is taken down";
    EXPECT_TRUE(modelKeptAfterVeto);
    EXPECT_TRUE(windowKeptAfterVeto);
    EXPECT_TRUE(modelGoneAtEndOfSession);
    EXPECT_EQ(2, code) << "the end of the session ends the loop with 2; the second shutdown does no harm";
}

TEST_F(StartupSequence, ASlowConfigurationStepShowsTheLoadingDialogUntilItEnds)
{
    UseTestConfiguration();
    auto step = [this](CInstallerApp& app) {
        // Keeps the step busy long enough for the loading dialog to appear and be sampled.
        Sleep(2500);
        ::Init();
        ::Login();
        stepThread_ = GetCurrentThreadId();
        if (!app.GetConfig()->Load(folder_.File(L"setup.ini").c_str()))
            return 0;
        app.SetConfigLoaded(1);
        return 1;
    };
    // Takes the place of the step set above; the last one set is the one that runs.
    app_->SetConfigStep(step);
    // -1 means that the dialog was never seen, and it fails the lower bound at the end.
    std::atomic<int> barPosition(-1);
    std::atomic<bool> done(false);
    std::thread dialogWatch([&] {
        for (int i = 0; i < 300 && !done; ++i) {
            // #32770 is the system's class for all dialogs, message boxes included. The process
            // id, the visibility and the presence of control 1007, the progress bar, single out
            // the loading dialog.
            for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w;
                 w = FindWindowExW(nullptr, w, L"#32770", nullptr)) {
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                if (pid == GetCurrentProcessId() && IsWindowVisible(w) && GetDlgItem(w, 1007)) {
                    barPosition = static_cast<int>(SendMessageW(GetDlgItem(w, 1007), PBM_GETPOS, 0, 0));
                    return;
                }
            }
            Sleep(20);
        }
    });
    // Two watchers run side by side: one samples the dialog, the other closes the main window that
    // follows it.
    int code = RunWithWatcher([&](HWND w) { PostMessageW(w, WM_CLOSE, 0, 0); });
    done = true;
    dialogWatch.join();
    EXPECT_EQ(2, code) << "the dialog ended with the step, and the wizard ran";
    EXPECT_GE(barPosition.load(), 30) << "the loading dialog showed while the step ran";
    EXPECT_LT(barPosition.load(), 130);
}

TEST_F(StartupSequence, SilentRunInstallsAtOnceOnTheMainThread)
{
    UseTestConfiguration();
    app_->SetCommandLine(L"KyvInst.exe /S");
    // No watcher is needed, as a silent run ends by itself, with the same code as a closed window.
    int code = InstallerMain(*app_, GetModuleHandleW(nullptr));
    EXPECT_EQ(2, code);
    EXPECT_EQ(GetCurrentThreadId(), stepThread_);
}

TEST_F(StartupSequence, FailedConfigurationEndsWithMinusOne)
{
    // Box and status go together here: an ordinary run gives both, while /NOINITUI and /S suppress
    // both. The exit code is -1 in all four cases.
    struct Case
    {
        const wchar_t* commandLine;
        int reason;
        const wchar_t* box;   // null: none
        const char* status;   // null: none
    } cases[] = {
        {L"KyvInst.exe", CONFIG_FAILURE_FOREIGN_URL, L"配置文件不是官方版本！\n请您到Kyv安全中心网站重新下载！", "26"},
        {L"KyvInst.exe", CONFIG_FAILURE_DOWNLOAD, L"配置文件加载超时，请检查您的网络连接！", "25"},
        {L"KyvInst.exe /NOINITUI", CONFIG_FAILURE_DOWNLOAD, nullptr, nullptr},
        {L"KyvInst.exe /S", CONFIG_FAILURE_FOREIGN_URL, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        boxes_.clear();
        // The server keeps its requests across the cases, so each case counts from where the last
        // one ended.
        size_t before = StatusesSeen().size();
        // A new application for each case, so no failure state carries over; the server address
        // and the message box hook have to be set again on it.
        app_ = std::make_unique<CInstallerApp>();
        app_->GetStatusReporter().SetServer(L"127.0.0.1", port_);
        app_->messageBox = [this](HWND, const wchar_t* text, const wchar_t* caption, UINT type) {
            boxes_.push_back(Box{text, caption, type});
            return IDOK;
        };
        app_->SetCommandLine(c.commandLine);
        // Has to follow the replacement of app_, since the step is stored in that object.
        UseTestConfiguration(false, c.reason);
        EXPECT_EQ(-1, InstallerMain(*app_, GetModuleHandleW(nullptr))) << c.commandLine;
        EXPECT_TRUE(firewall_.entries.empty()) << "removed on the failed preparation too";
        if (c.box) {
            ASSERT_EQ(1u, boxes_.size()) << c.commandLine;
            EXPECT_EQ(c.box, boxes_[0].text);
            EXPECT_EQ(UINT(MB_ICONINFORMATION), boxes_[0].type);
        } else {
            EXPECT_TRUE(boxes_.empty()) << c.commandLine;
        }
        std::vector<std::string> statuses = StatusesSeen();
        if (c.status) {
            ASSERT_EQ(before + 1, statuses.size()) << "queued, and sent before the sender stopped";
            EXPECT_EQ(c.status, statuses.back());
        } else {
            EXPECT_EQ(before, statuses.size());
        }
    }
}

TEST_F(StartupSequence, TemporaryDriveOfOneHundredMegabytesOrLessRefuses)
{
    // The limit is 104857600 bytes, 100 * 1024 * 1024, and the free space must exceed it: exactly
    // that many bytes refuse, one more lets the run go on to 2.
    struct Case
    {
        const wchar_t* commandLine;
        uint64_t freeBytes;
        int code;
        bool box;
    } cases[] = {
        {L"KyvInst.exe", 104857600, 0, true},
        {L"KyvInst.exe /S", 1024, 0, false},
        {L"KyvInst.exe /S", 104857601, 2, false},
    };
    for (const Case& c : cases) {
        boxes_.clear();
        size_t before = StatusesSeen().size();
        app_ = std::make_unique<CInstallerApp>();
        app_->GetStatusReporter().SetServer(L"127.0.0.1", port_);
        app_->messageBox = [this](HWND, const wchar_t* text, const wchar_t* caption, UINT type) {
            boxes_.push_back(Box{text, caption, type});
            return IDOK;
        };
        app_->SetCommandLine(c.commandLine);
        std::wstring asked;
        // Stands in for the disk query and remembers which folder was asked about. The strict
        // comparison makes the first and last rows pin the requested amount to the byte.
        app_->hasFreeSpaceAbove = [&](const wchar_t* folder, uint64_t amount) {
            asked = folder;
            return c.freeBytes > amount ? 1 : 0;
        };
        bool stepRan = false;
        // Uses a step of its own instead of UseTestConfiguration, to record whether it ran at all.
        app_->SetConfigStep([&](CInstallerApp& app) {
            stepRan = true;
            app.GetConfig()->Load(folder_.File(L"setup.ini").c_str());
            app.SetConfigLoaded(1);
            return 1;
        });
        EXPECT_EQ(c.code, InstallerMain(*app_, GetModuleHandleW(nullptr))) << c.freeBytes;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        EXPECT_EQ(temp, asked) << "the temporary folder itself is measured";
        // The refusal comes before the configuration step, so in that case the step must not have
        // run.
        EXPECT_EQ(c.code != 0, stepRan);
        std::vector<std::string> statuses = StatusesSeen();
        // Unlike a failed configuration, this refusal is reported in a silent run too; /S
        // suppresses just the box.
        if (c.code == 0) {
            ASSERT_EQ(before + 1, statuses.size()) << "status 40 is sent at once";
            EXPECT_EQ("40", statuses.back());
        }
        if (c.box) {
            ASSERT_EQ(1u, boxes_.size());
            // The message names the drive by its letter alone, so only the first character is
            // used.
            std::wstring drive = GetDriveOfPath(temp).substr(0, 1);
            EXPECT_EQ(L"用户临时文件夹所在磁盘" + drive +
                          L"盘剩余空间不足100MB,程序无法进行正常安装。\r\n\r\n请您删除部分文件后重试!",
                      boxes_[0].text);
            EXPECT_EQ(L"Kyv安全中心", boxes_[0].caption);
        } else {
            EXPECT_TRUE(boxes_.empty());
        }
    }
}

// Answering WM_NCCREATE with FALSE makes the creation of the window fail, and the caller gets a
// null handle.
LRESULT CALLBACK RefuseCreation(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NCCREATE)
        return FALSE;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(StartupSequence, MainWindowThatCannotBeCreatedEndsWithZero)
{
    UseTestConfiguration();
    // An earlier run in this process may have left the class registered, and the name must be free
    // before the test can claim it. The result is ignored, as the class may just as well be
    // absent.
    UnregisterClassW(L"KyvInstallMain", GetModuleHandleW(nullptr));
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &RefuseCreation;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KyvInstallMain";
    ASSERT_NE(0, RegisterClassW(&wc));
    // 0 sets this failure apart from the 2 of a closed window and the -1 of a failed
    // configuration.
    EXPECT_EQ(0, InstallerMain(*app_, GetModuleHandleW(nullptr)));
    EXPECT_EQ(nullptr, app_->GetConfig()) << "shutdown ran in full";
    // Frees the name again, so that later runs in this process do not create their main window
    // from the refusing class.
    UnregisterClassW(L"KyvInstallMain", GetModuleHandleW(nullptr));
}

} // namespace
