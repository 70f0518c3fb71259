// The wizard on a real display: the main window's navigation, the page framework's layout and
// painting, the render objects, the progress page's numbers and its cancel, the completion
// page's results and Finish, and the dialogs. A scripted engine behind DownloadTaskEnv makes
// the install deterministic; restart, URL opener, message boxes and tick are seams.
#include "onlineinstaller/CDownloadTask.h"
#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/FileSignature.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/SystemHelpers.h"
#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CCancelMsgBox.h"
#include "onlineinstaller/ui/CFinishDialog.h"
#include "onlineinstaller/ui/CMainDlg.h"
#include "onlineinstaller/ui/CProgressDialog.h"
#include "onlineinstaller/ui/CRender.h"
#include "onlineinstaller/ui/CScrollWindow.h"
#include "onlineinstaller/ui/CSelectDetailPathPage.h"
#include "onlineinstaller/ui/CSelectIEPage.h"
#include "winlib/WlString.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The process id in the name keeps two test runs at the same time apart. Within one process the
// same name gives the same directory again, and CreateDirectoryW may find it already there, so
// files of an earlier test can still be in it.
std::wstring TempDir(const wchar_t* name)
{
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring dir = std::wstring(base) + name + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// CREATE_ALWAYS empties an existing file first, so a second write to the same path leaves no old
// tail behind. The bytes go out unchanged: tests that need a UTF-16 file pass the raw memory of a
// wide string in a std::string.
void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// A 24-bit bitmap file of the size, one colour.
void WriteBitmap(const std::wstring& path, int width, int height, COLORREF colour)
{
    // Rows of a bitmap file are padded to a multiple of 4 bytes. Width 80 gives 240 bytes and
    // needs no padding; width 5 would give 15 and be rounded up to 16.
    int stride = (width * 3 + 3) & ~3;
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    // A positive height means that the bottom row is stored first; with one colour the order of
    // the rows cannot be seen.
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    std::string pixels(static_cast<size_t>(stride) * height, '\0');
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            char* p = &pixels[static_cast<size_t>(y) * stride + x * 3];
            // COLORREF keeps red in its lowest byte, but a 24-bit bitmap stores blue, green, red,
            // so the channels are written one by one.
            p[0] = static_cast<char>(GetBValue(colour));
            p[1] = static_cast<char>(GetGValue(colour));
            p[2] = static_cast<char>(GetRValue(colour));
        }
    // The letters "BM" as a little-endian word. The pixels follow the two headers directly, so
    // their offset is 14 + 40 = 54 bytes.
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    std::string bytes(reinterpret_cast<char*>(&file), sizeof file);
    bytes.append(reinterpret_cast<char*>(&info), sizeof info);
    bytes += pixels;
    WriteBytes(path, bytes);
}

// Runs the thread's queue for ms, or until the condition holds. A condition is waited for three
// times as long as it needs on an idle machine: a loaded one runs the dialog slowly, and the wait
// ends as soon as the condition holds.
bool PumpFor(const std::function<bool()>& done, DWORD ms, CMainDlg* filter)
{
    DWORD start = GetTickCount();
    while (!done()) {
        // The unsigned subtraction stays right when the tick count wraps around. The limit is
        // tested between rounds, so a handler that blocks for long, such as one that runs a modal
        // dialog, can overrun it.
        if (GetTickCount() - start > ms)
            return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // PeekMessageW has taken WM_QUIT off the queue, so it is posted again for Quit to
            // find. The pump has to stop here as well: going on would fetch the same reposted
            // message again and again.
            if (msg.message == WM_QUIT) {
                ::PostQuitMessage(static_cast<int>(msg.wParam));  // left for the test to see
                return done();
            }
            // The main window's key handling sees the message first, and a message it has taken
            // must not be dispatched a second time. The m_hWnd test leaves the filter out while
            // the dialog has no window.
            if (filter && filter->m_hWnd && filter->PreTranslateMessage(&msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Wakes at once for a new message and after 10 ms without one. The short limit matters for
        // conditions that change without a message to this thread, such as a process that ends or
        // a step of a worker thread.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

bool PumpUntil(const std::function<bool()>& done, DWORD ms, CMainDlg* filter = nullptr)
{
    // The caller gives the time an idle machine needs: a call with 3000 gives up after 9 s. Tests
    // that check how long something took therefore measure it themselves.
    return PumpFor(done, ms * 3, filter);
}

void Pump(DWORD ms)
{
    // The condition never holds, so the queue is served for the whole time. A WM_QUIT ends it
    // early and stays in the queue.
    PumpFor([] { return false; }, ms, nullptr);
}

// The process's dialog (#32770) with the control, once it shows.
HWND FindOwnDialog(int controlId, DWORD ms)
{
    // Sleeps between its rounds without serving messages, so it has to run on another thread than
    // the one that shows the dialog. Other programs have #32770 windows too, hence the process id;
    // the control id then tells this process's dialogs apart.
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w;
             w = FindWindowExW(nullptr, w, L"#32770", nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId() && IsWindowVisible(w) && GetDlgItem(w, controlId))
                return w;
        }
        Sleep(20);
    }
    return nullptr;
}

// Clicks a button of the process's dialog from another thread once it shows.
class DialogAnswer
{
public:
    // The thread starts in the constructor because the test's own thread is about to block in
    // DoModal. It waits up to 10 s for a visible dialog that has the control waitFor. Members are
    // initialised in the order of their declaration, so found exists before thread_ can set it.
    DialogAnswer(int waitFor, int click) : thread_([this, waitFor, click] {
        HWND dialog = FindOwnDialog(waitFor, 10000);
        if (!dialog)
            return;
        found = true;
        wchar_t text[256] = {};
        GetDlgItemTextW(dialog, -1 == waitFor ? 0 : waitFor, text, 256);
        // An id without a control of its own goes in as the WM_COMMAND that a click would have
        // caused; IDCANCEL, for instance, also stands for Escape and the close box. SendMessageW
        // waits until the dialog's thread has handled the click, while the posted command does not
        // wait.
        if (HWND button = GetDlgItem(dialog, click))
            SendMessageW(button, BM_CLICK, 0, 0);
        else
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(click, 0), 0);
    }) {}
    // The join means that the object outlives the dialog it answers. If no dialog shows, leaving
    // the scope takes up to the 10 s of the search.
    ~DialogAnswer() { thread_.join(); }
    std::atomic<bool> found{false};

private:
    std::thread thread_;
};

// A wizard with its surroundings scripted. Tests put products into config_, set engine_ to the
// progress that the download tasks shall report, and move now_ by hand as the clock. What the
// wizard does to the outside lands in the vectors: status codes, opened addresses, message boxes,
// started programs, restarts and tray icon calls. SetUp wires the seams, Open creates the window,
// and TearDown takes the wiring apart again.
class Wizard : public testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = TempDir(L"kyv_wizard_");
        // This environment is shared by the whole process. The lambdas put into it hold a pointer
        // to this fixture, so TearDown has to reset it before the fixture goes away.
        DownloadTaskEnv& env = GetDownloadTaskEnv();
        // Task ids count up from 1 in the order of creation. getTaskInfo turns an id back into a
        // product with id - 1, so the tasks have to be created in the order in which Products
        // lists them.
        env.createTask = [this](const wchar_t*, const wchar_t*) { return ++engineTasks_; };
        env.startTask = [](int) {};
        env.stopTask = [](int) {};
        env.removeTask = [](int) {};
        env.stopSeed = [](int) { return 1; };
        env.getTaskInfo = [this](int id, DownloadProgress* p) {
            *p = engine_;
            // A complete download has to leave a package on disk. "abc" matches the MD5 that Add
            // puts into each product and "abd" does not, so the product named in badMd5_ fails its
            // check while the others pass.
            if (engine_.fStatus == FSTATUS_COMPLETE) {
                ProductInfo& product = *Products()[static_cast<size_t>(id - 1)];
                WriteBytes(product.localFile, product.sectionName == badMd5_ ? "abd" : "abc");
            }
            return 1;
        };
        env.getFinishMessage = [](int, wchar_t* b, int) {
            b[0] = 0;
            return 0;
        };
        env.reportStatus = [this](int code, const wchar_t*, const wchar_t*) { statuses_.push_back(code); };
        env.queueReport = [](ILogBuilder*) {};
        env.reportBase = [] { return std::wstring(L"http://127.0.0.1/dimana.htm"); };
        env.installerVersion = [] { return std::wstring(L"1.0.0.1"); };
        env.product = [this](int g, int i) { return &config_.GetProduct(g, i); };
        env.installBase = [this] { return dir_; };
        env.downloadFolder = [this](int) { return dir_; };
        // The packages are three bytes of text, so neither the real signature check nor a look for
        // a program header could pass; both answer yes here.
        env.checkSignature = [](const wchar_t*) { return static_cast<int>(PACKAGE_SIGNATURE_VALID); };
        env.isPeFile = [](const wchar_t*) { return 1; };
        // Records what would be started and reports success without a process handle. No setup
        // runs, so whether a product counts as installed depends on the main file that Add has put
        // there beforehand.
        env.shellExecute = [this](SHELLEXECUTEINFOW* info) {
            launched_.push_back(info->lpFile);
            info->hProcess = nullptr;
            return TRUE;
        };
        // The installer's clock stands still unless a test moves now_. Seeding times of many
        // minutes can so be passed in one step.
        env.tick = [this] { return now_; };
        env.sleep = [](DWORD) {};

        // Starts from the real seams and replaces those whose effects a test must record or
        // prevent. The ones left alone, such as canWriteFolder, keep their system version unless a
        // test sets its own.
        wizardEnv_ = WizardEnv::System();
        wizardEnv_.config = &config_;
        wizardEnv_.manager = &manager_;
        wizardEnv_.isSilent = [] { return 0; };
        wizardEnv_.reportStatus = [this](int code, const wchar_t*, const wchar_t* suffix) {
            statuses_.push_back(code);
            // Reports without a suffix add nothing here, so an index into suffixes_ need not be
            // the same report as that index in statuses_.
            if (suffix)
                suffixes_.push_back(suffix);
        };
        wizardEnv_.tick = [this] { return now_; };
        wizardEnv_.openUrl = [this](const wchar_t* url) {
            opened_.push_back(url);
            return 1;
        };
        wizardEnv_.messageBox = [this](HWND, const wchar_t* text, const wchar_t*, UINT) {
            boxes_.push_back(text);
            return IDOK;
        };
        wizardEnv_.restartWindows = [this](UINT flags, DWORD) {
            restarts_.push_back(flags);
            return TRUE;
        };
        wizardEnv_.notifyIcon = [this](DWORD message, NOTIFYICONDATAW* data) {
            NotifyCall call{message, data->cbSize, data->uFlags, data->szTip, data->szInfo, data->szInfoTitle,
                            data->uID, data->uCallbackMessage};
            notified_.push_back(call);
            // Removal succeeds even while notifyOk_ is false: the switch plays a shell that
            // refuses to add or change an icon, not one that refuses to let it go.
            return message == NIM_DELETE || notifyOk_ ? TRUE : FALSE;
        };
        config_.GetTitle().SetText(L"Kyv安全中心 测试");
    }

    // One recorded call of the tray icon seam. The texts are copied because the structure belongs
    // to the caller and may be gone by the time the test looks at it.
    struct NotifyCall
    {
        DWORD message;
        DWORD cbSize;
        UINT flags;
        std::wstring tip, info, title;
        UINT id, callback;
    };

    void TearDown() override
    {
        // The dialog goes first, while the manager, the configuration and the seams it works with
        // are still there. Then the process-wide hooks are cleared, since they refer to members of
        // this fixture and the next test must not run into them.
        dialog_.reset();
        manager_.SetNotify(nullptr);
        CRender::SetConfig(nullptr);
        ResetDownloadTaskEnv();
    }

    // Fixed products first, then optional, then offered ones, each group in its own order.
    // getTaskInfo relies on this order to find the product of a task id. The pointers are
    // collected anew on each call, as a later Add may move the elements of a list.
    std::vector<ProductInfo*> Products()
    {
        std::vector<ProductInfo*> all;
        for (int g : {GROUP_FIXED, GROUP_OPTIONAL, GROUP_OFFER})
            for (ProductInfo& p : *config_.GetGroup(g))
                all.push_back(&p);
        return all;
    }

    // Adds a product that passes all checks by default and is selected. Finish with the returned
    // reference before the next Add to the same group, because push_back may move the elements.
    // With installs false the main file is missing, so the product fails the look at its files
    // after the setup.
    ProductInfo& Add(int group, const std::wstring& key, bool installs = true)
    {
        ProductInfo p;
        p.sectionName = key;
        p.name.SetText(key + L"产品");
        p.urls = L"http://127.0.0.1:9/" + key + L".exe";
        p.fid = key;
        // The MD5 of the three bytes "abc", the package that the scripted download writes.
        p.md5FileId = L"900150983cd24fb0d6963f7d28e17f72";
        p.localFile = dir_ + L"\\" + key + L".exe";
        p.installFolder = dir_ + L"\\" + key;
        p.mainFile = key + L".exe";
        p.selected = 1;
        p.germTime = 60;
        p.descriptions = {key + L" 提示一", key + L" 提示二"};
        // The lock name carries the process id so that two test runs at the same time do not lock
        // each other out.
        p.lockName = L"ZKyvInstallerProduct_wizard_" + key + std::to_wstring(GetCurrentProcessId());
        // The directory is shared by the tests of one process, so a package or main file left by
        // an earlier test under the same key would count as this one's.
        DeleteFileW(p.localFile.c_str());
        DeleteFileW((p.installFolder + L"\\" + p.mainFile).c_str());
        if (installs) {
            CreateDirectoryW(p.installFolder.c_str(), nullptr);
            WriteBytes(p.installFolder + L"\\" + p.mainFile, "main");
        }
        config_.GetGroup(group)->push_back(p);
        return config_.GetGroup(group)->back();
    }

    // Products, page states and replaced seams have to be set before this call, since the window
    // is built from them here. The returned reference is valid until dialog_ is reset or Open is
    // called again.
    CMainDlg& Open()
    {
        dialog_ = std::make_unique<CMainDlg>(wizardEnv_);
        // Stands in for the cancel question: it counts the calls and answers with confirmAnswer_,
        // where 1 continues the installation and 2 cancels it.
        dialog_->confirmCancel = [this](HWND, const std::wstring&) {
            ++confirmations_;
            return confirmAnswer_;
        };
        HWND w = dialog_->CreateMain();
        EXPECT_NE(nullptr, w);
        // Topmost, because CaptureWindow copies from the screen and would otherwise pick up
        // whatever lies over the window.
        SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        ShowWindow(w, SW_SHOW);
        Pump(50);
        return *dialog_;
    }

    HWND PageWindow(int index) { return dialog_->GetPage(index)->GetHwnd(); }
    // Gives the lowest visible index, or -1. IsWindowVisible is false for a window whose parent is
    // hidden too, so a page's own show state is not enough to be found here.
    int VisiblePage()
    {
        for (int i = 0; i < PAGE_COUNT; ++i)
            if (IsWindowVisible(PageWindow(i)))
                return i;
        return -1;
    }
    void Command(HWND target, int id) { SendMessageW(target, WM_COMMAND, MAKEWPARAM(id, 0), 0); }
    // BM_CLICK is sent, not posted, so the handler, including a change of page, has run when this
    // returns. The ASSERT leaves this helper alone; the calling test goes on after a missing
    // button.
    void Click(int page, int id)
    {
        HWND button = GetDlgItem(PageWindow(page), id);
        ASSERT_NE(nullptr, button) << "button " << id << " on page " << page;
        SendMessageW(button, BM_CLICK, 0, 0);
    }
    // Takes WM_QUIT off the queue, so a second call returns false. A test that closes the wizard
    // calls it for the exit code and also because a WM_QUIT left behind would end the next pump at
    // once.
    bool Quit(int* code)
    {
        MSG msg;
        if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
            *code = static_cast<int>(msg.wParam);
            return true;
        }
        return false;
    }

    std::wstring dir_;
    CSetupConfig config_;
    // Takes the address of config_, which therefore has to be declared before it.
    CInstallManager manager_{&config_};
    WizardEnv wizardEnv_;
    std::unique_ptr<CMainDlg> dialog_;
    // The progress reported for whichever task is asked about. A test can change it while the
    // installation runs, and the next poll sees the new values.
    DownloadProgress engine_ = {};
    int engineTasks_ = 0;
    std::wstring badMd5_;
    DWORD now_ = 100000;
    std::vector<int> statuses_;
    std::vector<std::wstring> suffixes_, opened_, boxes_, launched_;
    std::vector<UINT> restarts_;
    int confirmations_ = 0;
    INT_PTR confirmAnswer_ = 1;
    std::vector<NotifyCall> notified_;
    bool notifyOk_ = true;
};

} // namespace

// --- numbers of the progress page ---------------------------------------------------------------

TEST(ProgressNumbers, SizeSpeedPercentAndOverall)
{
    // The size is not simply cut to whole megabytes: one byte below 1048576 already shows 1, while
    // 1038335, which is 10241 bytes below, still shows 0.
    EXPECT_EQ(1, CInstallProductPage::SizeInMegabytes(1048575));
    EXPECT_EQ(0, CInstallProductPage::SizeInMegabytes(1038335));
    EXPECT_EQ(0, CInstallProductPage::SpeedInKilobytes(0, 1023));
    EXPECT_EQ(0, CInstallProductPage::SpeedInKilobytes(1, 5000000)) << "a completed download shows 0";
    // 4096 bytes per second are 4 KB; the 1023 above stay below one and show 0. The first argument
    // says whether the download is complete.
    EXPECT_EQ(4, CInstallProductPage::SpeedInKilobytes(0, 4096));
    const uint64_t mib200 = 200ull << 20;
    EXPECT_EQ(50, CInstallProductPage::TaskPercent(mib200, mib200 / 2));
    EXPECT_EQ(100, CInstallProductPage::TaskPercent(mib200, mib200));
    EXPECT_EQ(100, CInstallProductPage::TaskPercent(1000, 5000)) << "clamped";
    // A size that is not known yet is 0 and must not be divided by.
    EXPECT_EQ(0, CInstallProductPage::TaskPercent(0, 5));
    // A size near the top of the 64-bit range would overflow done × 100.
    const uint64_t huge = 0x7000000000000000ull;
    EXPECT_EQ(50, CInstallProductPage::TaskPercent(huge, huge / 2));
    for (int cursor = 0; cursor < 4; ++cursor)
        for (int p : {0, 50, 100})
            EXPECT_LE(CInstallProductPage::OverallPercent(p, cursor, 4), 90);
    // Four products share the bar. The third one done gives 3 * 100 / 4 = 75; the fourth would
    // give 100 but is held at 90, and so is the last product at its own 100 percent.
    EXPECT_EQ(90, CInstallProductPage::OverallPercent(100, 3, 4));
    EXPECT_EQ(75, CInstallProductPage::OverallOnTaskDone(2, 4));
    EXPECT_EQ(90, CInstallProductPage::OverallOnTaskDone(3, 4));
}

// --- dialogs' arithmetic ------------------------------------------------------------------------

TEST(Dialogs, LoadingBarEasesFrom30AndFinishMinutesNeverGoNegative)
{
    // Without a worker handle the bar runs on its duration alone, so its arithmetic can be checked
    // without showing a window.
    CProgressDialog loading(nullptr);
    EXPECT_EQ(15000, loading.GetDuration());
    EXPECT_EQ(30, loading.PositionAt(0));
    // The three values fit 30 + 100 * (1 - (1 - t/T)^2), fast at first and slow towards the end:
    // at a quarter of the time 1 - 0.5625 = 0.4375 gives 73.75, shown as 74.
    EXPECT_EQ(74, loading.PositionAt(15000 / 4));
    EXPECT_EQ(130, loading.PositionAt(15000));
    int steps = 0;
    while (loading.Step())
        ++steps;
    // A step is 200 ms, so 15000 ms take 75 steps. The 75th reaches the duration and returns
    // false, which leaves 74 counted ones.
    EXPECT_EQ(15000 / 200 - 1, steps) << "ends at T even though no worker ended";
    EXPECT_EQ(15000, loading.GetElapsed());

    CFinishDialog finish;
    // 1250 s are 20 minutes and 50 seconds. After 50 ticks exactly 20 minutes are left; one more
    // makes it 1199 s and so 19 minutes. The minutes are cut, not rounded.
    finish.SetCaptionAndSeconds(L"", 1250);
    EXPECT_EQ(20, finish.GetMinutes());
    for (int i = 0; i < 50; ++i)
        finish.Tick();
    EXPECT_EQ(20, finish.GetMinutes());
    finish.Tick();
    EXPECT_EQ(19, finish.GetMinutes());
    // A time already over comes in as a negative number. One tick later both fields have to read
    // 0, not count on below it.
    finish.SetCaptionAndSeconds(L"", -30);
    finish.Tick();
    EXPECT_EQ(0, finish.GetMinutes());
    EXPECT_EQ(0, finish.GetSeconds());
}

// Long enough for the watcher thread to find the dialog and read its bar, and far below the 60.5 s
// that the dialog would run by its own duration.
DWORD WINAPI SleepAWhile(void*)
{
    Sleep(700);
    return 0;
}

TEST(Dialogs, LoadingDialogEndsWithItsWorkerAndCancelBoxAnswers)
{
    // Created suspended, and the test does not resume it: that is left to the dialog. If it did
    // not happen, the worker would not end and the time check below would fail.
    HANDLE worker = CreateThread(nullptr, 0, &SleepAWhile, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(nullptr, worker);
    CProgressDialog loading(worker);
    loading.SetDuration(60500);
    std::atomic<int> position{-1};
    // DoModal blocks this thread, so another one reads the bar. Its SendMessageW is answered from
    // the dialog's message loop. If no dialog is found, position stays -1 and fails the check for
    // 30, the value at which the bar starts.
    std::thread watch([&] {
        if (HWND d = FindOwnDialog(CProgressDialog::kBar, 5000))
            position = static_cast<int>(SendMessageW(GetDlgItem(d, CProgressDialog::kBar), PBM_GETPOS, 0, 0));
    });
    DWORD start = GetTickCount();
    // The result 1 and the time below 5 s belong together: the duration set above is 60.5 s, so an
    // end this early can come from the worker's end alone.
    EXPECT_EQ(1, loading.DoModal(nullptr));
    watch.join();
    EXPECT_LT(GetTickCount() - start, 5000u) << "the dialog ends with the worker";
    EXPECT_GE(position.load(), 30);
    CloseHandle(worker);

    // The cancel button gives 2. Closing the box with IDCANCEL gives 1 like the continue button,
    // so that Escape does not throw an installation away.
    struct Case
    {
        int click;
        INT_PTR answer;
    } cases[] = {{CCancelMsgBox::kCancelInstall, 2}, {CCancelMsgBox::kContinue, 1}, {IDCANCEL, 1}};
    for (const Case& c : cases) {
        CCancelMsgBox box(L"Kyv安全中心 测试");
        // Declared after the box and destroyed before the next round, so its thread has ended
        // before another box with the same control ids can show.
        DialogAnswer answer(CCancelMsgBox::kContinue, c.click);
        EXPECT_EQ(c.answer, box.DoModal(nullptr)) << c.click;
    }
}

// --- render objects ------------------------------------------------------------------------------

TEST(RenderObjects, ContainerAutoSizeLinksAndPassiveTexts)
{
    CRenderObjectContainer container;
    CTextRender* plain = new CTextRender;
    // Add returns the number of objects held. Adding the same pointer again leaves it at 1, and a
    // null pointer is refused with -1.
    EXPECT_EQ(1, container.Add(plain));
    EXPECT_EQ(1, container.Add(plain)) << "the same object is held once";
    EXPECT_EQ(-1, container.Add(nullptr));

    CStringItem item;
    item.SetText(L"选择需要安装的安全组件");
    RECT place = {30, 40, 400, 90};
    // The last argument asks for automatic size. The left and top edges stay where they were
    // given; right and bottom come from measuring the text. The width depends on the font
    // installed, so the test checks limits instead of a number.
    container.AddText(7, item, place, DT_CENTER | DT_VCENTER | DT_SINGLELINE, TRANSPARENT, true);
    RECT measured = {};
    container.FindById(7)->GetRect(&measured);
    EXPECT_EQ(30, measured.left);
    EXPECT_EQ(40, measured.top);
    EXPECT_GT(measured.right, 30);
    EXPECT_LT(measured.right, 400) << "the size of the text, not of the given rectangle";

    std::vector<std::wstring> opened;
    // The opener is one static function for all text objects. This one refers to a local vector,
    // so the last line of the test puts the real one back.
    CTextRender::UrlOpener() = [&](const wchar_t* url) {
        opened.push_back(url);
        return 1;
    };
    item.SetText(L"点击查看");
    // The link and the plain text share the same rectangle. A press at (20, 20) therefore lies on
    // both, and the one opened address shows that it is the link that reacts.
    container.AddLinkText(8, item, L"http://127.0.0.1/licence.htm", RECT{10, 10, 100, 30}, 0, TRANSPARENT, false);
    container.AddText(9, item, RECT{10, 10, 100, 30}, 0, TRANSPARENT, false);
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    LRESULT result = 0;
    EXPECT_FALSE(container.DispatchMouse(window, WM_LBUTTONDOWN, 0, MAKELPARAM(20, 20), &result))
        << "a press opens the link but goes on to other objects";
    EXPECT_EQ(std::vector<std::wstring>{L"http://127.0.0.1/licence.htm"}, opened);
    EXPECT_FALSE(container.DispatchMouse(window, WM_LBUTTONDOWN, 0, MAKELPARAM(150, 80), &result));
    EXPECT_EQ(1u, opened.size()) << "outside the link nothing opens";
    EXPECT_TRUE(container.FindById(9)->IsPassive());
    EXPECT_FALSE(container.FindById(8)->IsPassive());
    container.FindById(8)->OnSetCursor(window, HTCLIENT, WM_MOUSEMOVE);
    EXPECT_EQ(LoadCursorW(nullptr, IDC_HAND), GetCursor());
    DestroyWindow(window);
    CTextRender::UrlOpener() = [](const wchar_t* url) { return OpenUrl(url); };
}

// --- main window ---------------------------------------------------------------------------------

TEST_F(Wizard, NavigationTable)
{
    // The offer page stays in the path here because the configuration has not declined it. The
    // next test shows the shorter way.
    Add(GROUP_FIXED, L"Safe");
    CMainDlg& dlg = Open();
    EXPECT_EQ(0, VisiblePage());
    EXPECT_EQ(std::vector<int>{STATUS_PAGE_SELECT_PRODUCTS}, statuses_);
    Click(0, ID_WIZARD_CUSTOM);
    EXPECT_EQ(1, VisiblePage());
    Click(1, ID_WIZARD_INSTALL);  // page 1's "下一步" asks the main window for Next
    EXPECT_EQ(2, VisiblePage());
    Click(2, ID_WIZARD_BACK);
    EXPECT_EQ(0, VisiblePage()) << "Back from page 2 returns to page 0 even through page 1";
    EXPECT_EQ(0, dlg.GetCurrentIndex());
    Click(0, ID_WIZARD_NEXT);
    EXPECT_EQ(2, VisiblePage());
    // Five pages were shown: 0, 1, 2, then 0 again through Back and 2 through Next. So 6, 7 and 9
    // are the reports of pages 0, 1 and 2, sent anew each time a page shows.
    EXPECT_EQ((std::vector<int>{6, 7, 9, 6, 9}), statuses_);
    // The completion page has index 4, so 5 is past the end and is refused with -1.
    EXPECT_EQ(-1, SendMessageW(dlg.m_hWnd, WM_PAGE_SKIP, 5, 0));

    // Enter goes to the visible page only.
    MSG enter = {dlg.m_hWnd, WM_KEYDOWN, VK_RETURN, 0};
    ShowWindow(PageWindow(2), SW_HIDE);
    ShowWindow(PageWindow(0), SW_SHOW);
    EXPECT_TRUE(dlg.PreTranslateMessage(&enter));
    EXPECT_EQ(2, dlg.GetCurrentIndex()) << "page 0's default action is its Next";
}

TEST_F(Wizard, OfferFlagFalseInstallsAtOnceAndHiddenFirstPageCentresOnTheNext)
{
    Add(GROUP_FIXED, L"Safe");
    // With the offer declined, Next on page 0 skips page 2. With page 0 hidden as well, the wizard
    // takes that step by itself, so it opens on the progress page with no click from the user.
    config_.SetOfferAccepted(0);
    config_.SetPageState(0, PAGE_STATE_HIDE);
    CMainDlg& dlg = Open();
    EXPECT_EQ(3, dlg.GetCurrentIndex()) << "page 0 hidden: its default Next runs, which installs at once";
    EXPECT_TRUE(IsWindowVisible(PageWindow(3)));
    RECT rect = {};
    GetWindowRect(dlg.m_hWnd, &rect);
    EXPECT_GE(rect.left, 0) << "shown centred, never at -10000";
    EXPECT_GT(rect.right, 0);
    // One report and no more: page 0 was passed without being shown, so it does not count as a
    // visit.
    EXPECT_EQ(std::vector<int>{STATUS_PAGE_PROGRESS}, statuses_);
}

TEST_F(Wizard, ProgressPageCancelContinueThenConfirm)
{
    Add(GROUP_FIXED, L"Safe");
    CMainDlg& dlg = Open();
    Click(0, ID_WIZARD_NEXT);
    Click(2, ID_WIZARD_INSTALL);
    EXPECT_EQ(3, VisiblePage());
    // The figures behind the cancel report: a quarter of the file is there and the rate is 5000
    // bytes per second. The file is not complete, so the task stays in its download while the
    // question is asked.
    engine_.fileSize = 4000000;
    engine_.doneBytes = 1000000;
    engine_.httpDownRate = 5000;
    // First the task has to leave its initial state, then the page gets another 300 ms to take
    // over the figures. Without this the report could still carry zeros.
    PumpUntil([&] { return manager_.GetCurrentTask() && manager_.GetCurrentTask()->GetState() != 0; }, 3000, &dlg);
    Pump(300);
    statuses_.clear();
    // Escape reaches the main window through the dialog key handling: the cancel question.
    PostMessageW(PageWindow(3), WM_KEYDOWN, VK_ESCAPE, 0);
    PumpUntil([&] { return confirmations_ == 1; }, 2000, &dlg);
    EXPECT_EQ(1, confirmations_);
    // Asking and the answer are reported separately: first that the user wanted to cancel, then
    // that the installation goes on.
    EXPECT_EQ((std::vector<int>{STATUS_PROGRESS_CANCEL, STATUS_CANCEL_CONTINUE}), statuses_);
    ASSERT_EQ(2u, suffixes_.size());
    // The rate is in whole kilobytes, 5000 / 1024 cut to 4, while the length stays in bytes. The 0
    // for install fits a cancel during the download.
    EXPECT_NE(std::wstring::npos, suffixes_[0].find(L"&install=0&rate=4&downlen=1000000")) << suffixes_[0];
    EXPECT_TRUE(IsWindow(dlg.m_hWnd));

    confirmAnswer_ = 2;
    statuses_.clear();
    PostMessageW(dlg.m_hWnd, WM_CLOSE, 0, 0);
    int code = 0;
    // The pump ends when the window is gone or when WM_QUIT arrives, whichever it meets first. In
    // both cases the message is in the queue afterwards, and Quit reads the exit code from it.
    PumpUntil([&] { return !IsWindow(dlg.m_hWnd); }, 2000);
    EXPECT_TRUE(Quit(&code));
    EXPECT_EQ(2, code);
    EXPECT_EQ((std::vector<int>{STATUS_PROGRESS_CANCEL, STATUS_CANCEL_CONFIRMED}), statuses_);
}

TEST_F(Wizard, InstallRunsToTheCompletionPageWithReportsAndFinishStartsTheCheckedProducts)
{
    Add(GROUP_FIXED, L"Safe");
    Add(GROUP_FIXED, L"Scan", false);  // installs, but its files are not found afterwards
    Add(GROUP_OPTIONAL, L"Boost");
    // Three products, three outcomes: Safe succeeds, Scan passes its download but has no main
    // file, and Boost gets a package with the wrong MD5. The checks further down look for the
    // trace of each.
    badMd5_ = L"Boost";
    CMainDlg& dlg = Open();
    Click(0, ID_WIZARD_NEXT);
    Click(2, ID_WIZARD_INSTALL);
    HWND overall = GetDlgItem(PageWindow(3), CInstallProductPage::kOverallBar);
    int last = 0;
    bool monotonic = true;
    engine_.fileSize = 3;
    engine_.doneBytes = 3;
    engine_.fStatus = FSTATUS_COMPLETE;
    PumpUntil(
        [&] {
            // The condition runs on every round of the pump, which makes it a sampler: it reads
            // the bar each time and remembers whether a reading was ever below the one before.
            int pos = static_cast<int>(SendMessageW(overall, PBM_GETPOS, 0, 0));
            monotonic = monotonic && pos >= last;
            last = pos;
            return dlg.GetCurrentIndex() == 4;
        },
        15000, &dlg);
    ASSERT_EQ(4, dlg.GetCurrentIndex());
    EXPECT_TRUE(monotonic) << "the overall bar never goes back";
    EXPECT_TRUE(IsWindowVisible(PageWindow(4)));
    CInstallCompletePage& page = dlg.CompletePage();
    // The failure text names the product and the reason. One failed product is enough for the
    // failed title, even though Safe was installed.
    EXPECT_NE(std::wstring::npos, page.GetFailureText().find(L"Boost产品下载文件MD5验证失败!"));
    EXPECT_EQ(IDS_TITLE_FAILED, page.GetTitleId());
    // Reports of the completion page: MD5 failure, one verified product, not all verified.
    std::vector<int> tail(statuses_.end() - 3, statuses_.end());
    EXPECT_EQ((std::vector<int>{STATUS_MD5_FAILED, STATUS_PRODUCT_VERIFIED, STATUS_NOT_ALL_VERIFIED}), tail);
    HWND list = page.ResultList().m_hWnd;
    // A start box has the first id plus the index of its product: Safe is 0 and Scan 1. Scan's id
    // stays unused instead of moving up, so an id still tells which product it starts.
    HWND start0 = GetDlgItem(list, CInstallCompletePage::kStartBoxFirst + 0);
    ASSERT_NE(nullptr, start0);
    EXPECT_EQ(nullptr, GetDlgItem(list, CInstallCompletePage::kStartBoxFirst + 1)) << "Scan is not verified";
    EXPECT_EQ(nullptr, GetDlgItem(list, CInstallCompletePage::kRestartBox));
    // The boxes start below the failure text, not over it.
    RECT box = {};
    GetWindowRect(start0, &box);
    // Brings the box from screen coordinates into those of the list, which the rectangles of the
    // text objects use as well.
    MapWindowPoints(nullptr, list, reinterpret_cast<POINT*>(&box), 2);
    int textBottom = 0;
    for (IRenderObject* object : page.ResultList().Objects().All()) {
        RECT r = {};
        object->GetRect(&r);
        textBottom = std::max<int>(textBottom, r.bottom);
    }
    EXPECT_GE(box.top, textBottom);
    EXPECT_EQ(BST_CHECKED, SendMessageW(start0, BM_GETCHECK, 0, 0));
    // The setups were started through the same seam as the finished products are, so what they
    // left has to go before Finish is counted.
    launched_.clear();
    Click(4, ID_WIZARD_FINISH);
    EXPECT_TRUE(restarts_.empty());
    ASSERT_EQ(1u, launched_.size());
    EXPECT_NE(std::wstring::npos, launched_[0].find(L"Safe.exe"));
    // A product succeeded: Finish starts seeding from the tray until its time is over.
    EXPECT_TRUE(dlg.IsSeeding());
    EXPECT_FALSE(IsWindowVisible(dlg.m_hWnd));
    // The end of the seeding time comes as this timer. Sending the message spares the test the
    // wait for the time itself.
    SendMessageW(dlg.m_hWnd, WM_TIMER, CMainDlg::kTimerSeedingEnd, 0);
    int code = 0;
    EXPECT_TRUE(Quit(&code));
    EXPECT_EQ(2, code);
}

TEST_F(Wizard, RestartBoxTogglesTheStartBoxesAndFinishRestartsWithoutForce)
{
    // One product that needs a restart is enough for the restart box to appear.
    Add(GROUP_FIXED, L"Safe").needReboot = 1;
    Add(GROUP_FIXED, L"Scan");
    CMainDlg& dlg = Open();
    Click(0, ID_WIZARD_NEXT);
    Click(2, ID_WIZARD_INSTALL);
    engine_.fileSize = 3;
    engine_.doneBytes = 3;
    engine_.fStatus = FSTATUS_COMPLETE;
    ASSERT_TRUE(PumpUntil([&] { return dlg.GetCurrentIndex() == 4; }, 15000, &dlg))
        << dlg.GetCurrentIndex() << " " << manager_.GetCount() << " " << statuses_.size();
    CInstallCompletePage& page = dlg.CompletePage();
    EXPECT_EQ(IDS_TITLE_DONE, page.GetTitleId());
    HWND list = page.ResultList().m_hWnd;
    HWND restart = GetDlgItem(list, CInstallCompletePage::kRestartBox);
    HWND start0 = GetDlgItem(list, CInstallCompletePage::kStartBoxFirst);
    HWND start1 = GetDlgItem(list, CInstallCompletePage::kStartBoxFirst + 1);
    ASSERT_TRUE(restart && start0 && start1);
    EXPECT_EQ(STATUS_ALL_VERIFIED, statuses_.back());
    // Programs started just before a restart would be lost, so ticking the restart box clears and
    // locks the start boxes.
    SendMessageW(restart, BM_CLICK, 0, 0);
    for (HWND box : {start0, start1}) {
        EXPECT_EQ(BST_UNCHECKED, SendMessageW(box, BM_GETCHECK, 0, 0));
        EXPECT_FALSE(IsWindowEnabled(box));
    }
    SendMessageW(restart, BM_CLICK, 0, 0);
    for (HWND box : {start0, start1}) {
        EXPECT_EQ(BST_UNCHECKED, SendMessageW(box, BM_GETCHECK, 0, 0)) << "enabled again, still unchecked";
        EXPECT_TRUE(IsWindowEnabled(box));
    }
    // The third click ticks the box again; the second had cleared it. Finish must now choose the
    // restart over starting the products.
    SendMessageW(restart, BM_CLICK, 0, 0);
    launched_.clear();
    Click(4, ID_WIZARD_FINISH);
    ASSERT_EQ(1u, restarts_.size());
    // EWX_FORCEIFHUNG ends programs that do not answer. EWX_FORCE would end the others too without
    // letting them ask about unsaved work, so its bit must be absent.
    EXPECT_EQ(static_cast<UINT>(EWX_REBOOT | EWX_FORCEIFHUNG), restarts_[0]);
    EXPECT_EQ(0u, restarts_[0] & EWX_FORCE);
    EXPECT_TRUE(launched_.empty()) << "nothing is started";
    EXPECT_TRUE(IsWindow(dlg.m_hWnd)) << "the session end reaches the window later";
    // Controls stay inside their page and apart.
    RECT pageRect = {};
    GetWindowRect(PageWindow(4), &pageRect);
    std::vector<RECT> rects;
    for (HWND c = GetWindow(list, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r = {};
        GetWindowRect(c, &r);
        RECT inside = {};
        // The part of the control that lies on the page has to be the whole control. If it stuck
        // out on one side, the intersection would be smaller than r.
        IntersectRect(&inside, &r, &pageRect);
        EXPECT_TRUE(EqualRect(&inside, &r));
        // Each control is compared with those before it, which covers every pair once.
        // IntersectRect returns false when two rectangles share no area; touching edges are
        // allowed.
        for (const RECT& other : rects) {
            RECT overlap = {};
            EXPECT_FALSE(IntersectRect(&overlap, &r, &other));
        }
        rects.push_back(r);
    }
}

// --- page framework ------------------------------------------------------------------------------

namespace {

// A page with just what the framework needs: an index, a title and buttons in the slots 0 and 2.
// Slot 1 stays empty on purpose, to show that the layout closes the gap. The page's own WM_CREATE
// handler stands before the chained framework handlers, so the buttons exist as soon as Create
// returns.
class TestPage : public CWizardPage<TestPage>
{
public:
    WL_DECLARE_PAGE_CLASS(L"KyvTestPage")
    TestPage()
    {
        ownIndex_ = 0;
        titleId_ = IDS_TITLE_SELECT;
        buttons_[0].id = 201;
        buttons_[0].caption = L"前";
        buttons_[2].id = 203;
        buttons_[2].caption = L"后";
    }
    WL_BEGIN_MSG_MAP(TestPage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&)
    {
        CreateButtons();
        return 0;
    }
};

// The mask drops the top byte, which is no part of the colour. A point outside the bitmap gives
// CLR_INVALID, which the mask turns into white, so the points asked for have to lie inside.
COLORREF Pixel(HDC dc, int x, int y)
{
    return GetPixel(dc, x, y) & 0xFFFFFF;
}

} // namespace

TEST_F(Wizard, FrameworkButtonsBodyAndPainting)
{
    // Two rounds with their own configuration, first without a logo and then with one 60 pixels
    // high, because the height of the header depends on it.
    for (int logoHeight : {0, 60}) {
        CSetupConfig config;
        config.GetTitle().SetText(L"");
        std::wstring logo = dir_ + L"\\logo.bmp";
        if (logoHeight) {
            WriteBitmap(logo, 80, logoHeight, RGB(200, 0, 0));
            // SetImageFile hands out a reference of its own, which is released here; the
            // configuration keeps the picture for the painting below.
            IPicture* picture = config.Images().SetImageFile(0, logo.c_str(), -1);
            ASSERT_NE(nullptr, picture);
            picture->Release();
        }
        // A copy of the seams that points at the local configuration. It is declared before the
        // page, so it is still there when the page is destroyed.
        WizardEnv env = wizardEnv_;
        env.config = &config;
        // The render class keeps this pointer beyond the round, so the last line of the loop
        // clears it before config goes out of scope.
        CRender::SetConfig(&config);
        TestPage page;
        page.SetEnv(&env);
        RECT rect = {0, 0, 490, 340};
        HWND w = page.Create(nullptr, &rect, L"TestPage", WS_POPUP, 0, nullptr);
        ASSERT_NE(nullptr, w);
        RECT client = {}, body = {};
        GetClientRect(w, &client);
        page.GetBodyRect(client, &body);
        // With the logo the body starts at 70, ten pixels below it. Without one the header takes
        // 42.
        EXPECT_EQ(logoHeight ? 70 : 42, body.top);
        HWND b0 = GetDlgItem(w, 201), b2 = GetDlgItem(w, 203);
        ASSERT_TRUE(b0 && b2);
        RECT r0 = {}, r2 = {};
        GetWindowRect(b0, &r0);
        GetWindowRect(b2, &r2);
        MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r0), 2);
        MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r2), 2);
        EXPECT_EQ(body.right, r2.right) << "[2] at the body's right edge";
        EXPECT_EQ(r2.left - 16, r0.right) << "[0] 16 pixels left of it, no gap for [1]";
        // The button is 24 pixels high and stands in the middle of the band between the body and
        // the lower edge. If the band ran from 300 to 340, its top would be (300 + 340 - 24) / 2 =
        // 308.
        EXPECT_EQ((body.bottom + client.bottom - 24) / 2, r2.top);

        // Paint into a memory context: header colour, logo at the right end, separator rows.
        HDC screen = GetDC(nullptr);
        HDC memory = CreateCompatibleDC(screen);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, client.right, client.bottom);
        HGDIOBJ old = SelectObject(memory, bitmap);
        page.PaintTo(memory);
        EXPECT_EQ(config.GetTitleBkColor() & 0xFFFFFF, Pixel(memory, 2, 2));
        // The logo is 80 pixels wide and ends at the right edge, so five pixels in from there is
        // well inside it.
        if (logoHeight)
            EXPECT_EQ(RGB(200, 0, 0), Pixel(memory, client.right - 5, 5));
        // The separator takes the last two rows of the body: a grey one and a white one under it,
        // which together look engraved.
        EXPECT_EQ(GetSysColor(COLOR_GRAYTEXT) & 0xFFFFFF, Pixel(memory, body.left + 5, body.bottom - 2));
        EXPECT_EQ(RGB(255, 255, 255), Pixel(memory, body.left + 5, body.bottom - 1));
        // A bitmap cannot be deleted while it is selected into a context, so the old one goes back
        // first.
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        DestroyWindow(w);
        CRender::SetConfig(nullptr);
    }
}

// --- setups on the progress page -----------------------------------------------------------------

namespace {

// A process that stays running until it is ended: this test program, suspended.
HANDLE StartIdleProcess()
{
    // Suspended before its first instruction, the program lists no tests and does not end by
    // itself. Only TerminateProcess ends it here, as the thread handle that could resume it is
    // closed. The caller owns the returned process handle; it is null on failure.
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(self, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

} // namespace

TEST_F(Wizard, SilentSetupIsEndedByItsTimeOutOneWithItsOwnInterfaceIsNot)
{
    // Both products have a setup time-out of 1. What differs is disableSilenceMode: the second one
    // shows its own windows, where a user may be in the middle of an answer.
    Add(GROUP_FIXED, L"Safe").setupTimeout = 1;
    ProductInfo& own = Add(GROUP_FIXED, L"Panel");
    own.setupTimeout = 1;
    own.disableSilenceMode = 1;
    std::vector<HANDLE> processes;
    GetDownloadTaskEnv().shellExecute = [&](SHELLEXECUTEINFOW* info) {
        HANDLE process = StartIdleProcess();
        processes.push_back(process);
        // The installer gets a duplicate of the handle, to close as it likes. The test keeps the
        // first one and can still ask about the process after the installer is done with its own.
        HANDLE mine = nullptr;
        DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &mine, 0, FALSE, DUPLICATE_SAME_ACCESS);
        info->hProcess = mine;
        return process ? TRUE : FALSE;
    };
    CMainDlg& dlg = Open();
    Click(0, ID_WIZARD_NEXT);
    Click(2, ID_WIZARD_INSTALL);
    engine_.fileSize = 3;
    engine_.doneBytes = 3;
    engine_.fStatus = FSTATUS_COMPLETE;
    HWND overall = GetDlgItem(PageWindow(3), CInstallProductPage::kOverallBar);
    int highest = 0;
    PumpUntil(
        [&] {
            // Sampled on every round like the bar in the completion test, but here the highest
            // value counts: with a setup still running it must not reach 100.
            highest = std::max(highest, static_cast<int>(SendMessageW(overall, PBM_GETPOS, 0, 0)));
            // Ends once both setups were started, the silent one is over, and the bar has crept on
            // by at least 3 while the other one is waited for. So the later checks look at a page
            // that is really still waiting.
            return processes.size() == 2 && WaitForSingleObject(processes[0], 0) == WAIT_OBJECT_0 &&
                   dlg.ProgressPage().GetCreep() >= 3;
        },
        10000, &dlg);
    ASSERT_EQ(2u, processes.size());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(processes[0], 0)) << "the silent setup is ended at its time-out";
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(processes[1], 0)) << "the user may be in the other one";
    EXPECT_EQ(1, std::count(statuses_.begin(), statuses_.end(), STATUS_SETUP_TIMEOUT));
    EXPECT_EQ(3, dlg.GetCurrentIndex());
    EXPECT_LE(highest, 99) << "100 only once every setup has ended";
    // Ending the second setup from outside plays a user who has finished with it. The installation
    // then has to go on to the completion page.
    TerminateProcess(processes[1], 0);
    EXPECT_TRUE(PumpUntil([&] { return dlg.GetCurrentIndex() == 4; }, 5000, &dlg));
    for (HANDLE p : processes)
        CloseHandle(p);
}

// --- what the screen shows -----------------------------------------------------------------------

namespace {

// The window as the screen shows it (child controls included), after every pending paint.
struct Capture
{
    // Pixels row by row from the top left, as COLORREF values. At does not check its arguments: x
    // has to be below width and y below height.
    int width = 0, height = 0;
    std::vector<COLORREF> pixels;
    COLORREF At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Copies the window's rectangle from the screen, so the window has to be visible, on the screen
// and not covered. Child controls are in the copy, which painting the page alone would not give.
// The png is a by-product: the capture is returned even when the file cannot be written.
Capture CaptureWindow(HWND window, const std::wstring& png)
{
    // Paints the window and its children at once. The pump after it lets posted work finish, so
    // that the copy does not catch a half-drawn control.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Pump(100);
    RECT rect = {};
    GetWindowRect(window, &rect);
    Capture capture;
    capture.width = rect.right - rect.left;
    capture.height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, capture.width, capture.height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, capture.width, capture.height, screen, rect.left, rect.top, SRCCOPY);
    // GetDIBits needs the bitmap to be out of the context, so it is deselected before it is read.
    SelectObject(memory, old);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = capture.width;
    // A negative height asks for the top row first, the order in which Capture::At counts.
    info.bmiHeader.biHeight = -capture.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    std::vector<DWORD> raw(static_cast<size_t>(capture.width) * capture.height);
    GetDIBits(memory, bitmap, 0, capture.height, raw.data(), &info, DIB_RGB_COLORS);
    // A 32-bit pixel reads as 0x00RRGGBB, while COLORREF is 0x00BBGGRR. Red and blue change places
    // here, so captured pixels can be compared with RGB and GetSysColor values.
    for (DWORD p : raw)
        capture.pixels.push_back(RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF));
    // Kept beside the test as an artefact.
    IWICImagingFactory* factory = nullptr;
    // Works only on a thread that has called CoInitialize. Tests that want the picture file call
    // it first; without it this block is skipped.
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory)))) {
        IWICBitmap* source = nullptr;
        IWICStream* stream = nullptr;
        IWICBitmapEncoder* encoder = nullptr;
        IWICBitmapFrameEncode* frame = nullptr;
        // The steps depend on one another, and the chain stops at the first that fails. Pointers
        // not reached stay null, which the release loop below tests for.
        if (SUCCEEDED(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &source)) &&
            SUCCEEDED(factory->CreateStream(&stream)) &&
            SUCCEEDED(stream->InitializeFromFilename(png.c_str(), GENERIC_WRITE)) &&
            SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
            SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
            SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr))) {
            frame->WriteSource(source, nullptr);
            frame->Commit();
            encoder->Commit();
        }
        // Users before what they use: the frame and the encoder go before the stream they write
        // to, and the factory goes last.
        for (IUnknown* u : std::initializer_list<IUnknown*>{frame, encoder, stream, source, factory})
            if (u)
                u->Release();
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return capture;
}

// The rectangle of a child in the capture's coordinates.
RECT InCapture(HWND top, HWND child)
{
    RECT w = {}, c = {};
    GetWindowRect(top, &w);
    GetWindowRect(child, &c);
    // A capture begins at the window's outer corner, frame included, not at its client area. So
    // the window rectangle's corner is taken off and not the client origin.
    OffsetRect(&c, -w.left, -w.top);
    return c;
}

// Every glyph of the text exists in the font, and no two different characters draw alike.
void ExpectReadable(HFONT font, const std::wstring& text)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    std::vector<WORD> glyphs(text.size());
    // With this flag a character that the font lacks gives the index 0xFFFF instead of the font's
    // default box, which makes it countable.
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
    for (size_t i = 0; i < text.size(); ++i)
        EXPECT_NE(0xFFFF, glyphs[i]) << "no glyph for U+" << std::hex << static_cast<int>(text[i]);
    // The second check catches a font that claims a glyph but draws the same box for it. It
    // compares the drawn bitmaps of each pair of different characters.
    std::vector<std::pair<wchar_t, std::vector<BYTE>>> cells;
    for (wchar_t ch : text) {
        // Characters below U+4E00, the start of the common Chinese characters, are left out: Latin
        // letters, digits and punctuation are covered by the index check above.
        if (ch == L' ' || ch < 0x4E00)
            continue;
        GLYPHMETRICS gm = {};
        // A FIXED holds the fraction first and the whole part second, so {0, 1} is 1.0 and this is
        // the identity matrix.
        MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
        // The first call asks for the size alone and the second fills the buffer. A glyph without
        // a bitmap gives 0 and gets a one-byte cell.
        DWORD size = GetGlyphOutlineW(dc, ch, GGO_BITMAP, &gm, 0, nullptr, &identity);
        std::vector<BYTE> cell(size ? size : 1);
        if (size)
            GetGlyphOutlineW(dc, ch, GGO_BITMAP, &gm, size, cell.data(), &identity);
        for (const auto& other : cells)
            if (other.first != ch)
                EXPECT_NE(other.second, cell) << "two characters draw the same cell (a missing-glyph box)";
        cells.emplace_back(ch, cell);
    }
    SelectObject(dc, old);
    DeleteDC(dc);
}

} // namespace

TEST_F(Wizard, CapturedProgressPageShowsHeaderTextsAndGrowingBars)
{
    CoInitialize(nullptr);
    Add(GROUP_FIXED, L"Safe");
    Add(GROUP_FIXED, L"Scan");
    // Counts how often the progress was asked for, and is at the same time the clock of the
    // download: both the amount of data and the moments of the captures follow from it.
    int polls = 0;
    const uint64_t size = 4000000;
    GetDownloadTaskEnv().getTaskInfo = [&](int, DownloadProgress* p) {
        *p = engine_;
        p->fileSize = size;
        // Each poll adds 60000 bytes: the 15th gives 900000 of 4000000. The 67th would give
        // 4020000 and is held at one byte below the size, so the download does not complete and
        // the page stays.
        p->doneBytes = std::min<uint64_t>(size - 1, static_cast<uint64_t>(++polls) * 60000);
        p->httpDownRate = 300 * 1024;
        return 1;
    };
    CMainDlg& dlg = Open();
    Click(0, ID_WIZARD_NEXT);
    Click(2, ID_WIZARD_INSTALL);
    HWND main = dlg.m_hWnd;
    HWND page = PageWindow(3);
    HWND bar = GetDlgItem(page, CInstallProductPage::kTaskBar);
    ASSERT_NE(nullptr, bar);
    int lastPos = -1, lastFilled = -1;
    for (int shot = 0; shot < 2; ++shot) {
        // The captures are taken after at least 15 and 35 polls, with 900000 and 2100000 bytes
        // done, about 22 and 52 percent. The distance is wide enough for the filled part to differ
        // clearly.
        PumpUntil([&] { return polls >= 15 + shot * 20; }, 5000, &dlg);
        // The bar keeps moving while the capture is taken: what it shows lies between its
        // positions before and after.
        int pos = static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0));
        Capture capture = CaptureWindow(main, L"progress-" + std::to_wstring(shot) + L".png");
        int posAfter = static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0));
        RECT b = InCapture(main, bar);
        // One row through the middle of the bar is enough: the columns in the highlight colour are
        // its filled part.
        int filled = 0, y = (b.top + b.bottom) / 2;
        COLORREF chunk = GetSysColor(COLOR_HIGHLIGHT) & 0xFFFFFF;
        for (int x = b.left + 1; x < b.right - 1; ++x)
            if (capture.At(x, y) == chunk)
                ++filled;
        // The border takes a column on each side, which the loop above leaves out and the width
        // here does too. With 200 inner columns, 50 filled ones give 25.0.
        double share = 100.0 * filled / (b.right - b.left - 2);
        // Five percent of slack on both sides allow for the width of the bar's drawing steps, on
        // top of the movement between the two positions read.
        EXPECT_GE(share, pos - 5.0) << "the bar's filled columns match its position";
        EXPECT_LE(share, posAfter + 5.0) << "the bar's filled columns match its position";
        EXPECT_GE(pos, lastPos) << "the bar never goes back";
        EXPECT_GT(filled, lastFilled) << "it grows between captures";
        lastPos = pos;
        lastFilled = filled;

        // Header in TitleBkColor with ink of the title in it.
        RECT p = InCapture(main, page);
        // Three pixels in from the upper right corner of the page lies bare header, as this test
        // sets no logo.
        EXPECT_EQ(config_.GetTitleBkColor() & 0xFFFFFF, capture.At(p.right - 3, p.top + 3));
        int ink = 0;
        // The title's text begins near the left edge. Counting the pixels that differ from the
        // background shows that something was drawn, without tying the test to a font.
        for (int x = p.left + 10; x < p.left + 120; ++x)
            for (int yy = p.top + 4; yy < p.top + 28; ++yy)
                if (capture.At(x, yy) != (config_.GetTitleBkColor() & 0xFFFFFF))
                    ++ink;
        EXPECT_GT(ink, 20) << "the title has ink";
    }
    // The button by id with its caption, inside the band under the body.
    HWND minimise = GetDlgItem(page, ID_WIZARD_HIDE);
    ASSERT_NE(nullptr, minimise);
    wchar_t caption[64] = {};
    GetWindowTextW(minimise, caption, 64);
    EXPECT_STREQ(L"最小化", caption);
    // Every shown text can be drawn with the page's font.
    auto* product = static_cast<CTextRender*>(dlg.ProgressPage().FindObject(CInstallProductPage::kTextProduct));
    auto* overall = static_cast<CTextRender*>(dlg.ProgressPage().FindObject(CInstallProductPage::kTextOverall));
    ASSERT_TRUE(product && overall);
    EXPECT_EQ(L"正在获取和安装Safe产品...", product->GetTextItem().GetText());
    EXPECT_EQ(0u, overall->GetTextItem().GetText().find(L"总体进度：已完成"));
    for (const std::wstring& text : {std::wstring(L"正在安装"), product->GetTextItem().GetText(),
                                     overall->GetTextItem().GetText(), std::wstring(L"最小化")})
        ExpectReadable(config_.GetFont(0), text);
    CoUninitialize();
}

// The high-dpi run checks that its prefix really draws at the dpi it asked for.
TEST(Display, DpiIsTheOneAsked)
{
    // Skipped unless the variable is set, so a normal run does not depend on the display's
    // resolution. LOGPIXELSY gives 96 at the usual size.
    const char* wanted = getenv("KYV_EXPECT_DPI");
    if (!wanted)
        GTEST_SKIP() << "no dpi asked";
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(atoi(wanted), GetDeviceCaps(screen, LOGPIXELSY));
    ReleaseDC(nullptr, screen);
}

TEST(RenderObjects, PictureWithTransparentColourLeavesItOutAndMinusOneRendersAll)
{
    std::wstring dir = TempDir(L"kyv_picture_");
    std::wstring file = dir + L"\\red.bmp";
    WriteBitmap(file, 12, 12, RGB(200, 0, 0));
    IPicture* picture = CCommonImage::LoadPictureFile(file.c_str());
    ASSERT_NE(nullptr, picture);
    HDC screen = GetDC(nullptr);
    // The same picture twice: first with its own colour named as transparent, so that nothing of
    // it may show, then with -1, which switches the transparency off.
    for (int transparent : {static_cast<int>(RGB(200, 0, 0)), -1}) {
        HDC memory = CreateCompatibleDC(screen);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, 40, 40);
        HGDIOBJ old = SelectObject(memory, bitmap);
        RECT all = {0, 0, 40, 40};
        FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        // Drawn at (10, 10) and 12 pixels wide and high. So (15, 15) lies in the picture and (5,
        // 5) outside it, where the white ground has to stay in both rounds.
        CRender::DrawPicture(memory, 10, 10, picture, transparent);
        COLORREF inside = GetPixel(memory, 15, 15) & 0xFFFFFF;
        if (transparent == -1)
            EXPECT_EQ(RGB(200, 0, 0), inside) << "drawn whole";
        else
            EXPECT_EQ(RGB(255, 255, 255), inside) << "its transparent colour is left out";
        EXPECT_EQ(RGB(255, 255, 255), GetPixel(memory, 5, 5) & 0xFFFFFF);
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
    }
    ReleaseDC(nullptr, screen);
    picture->Release();
    DeleteFileW(file.c_str());
}

// --- scroll window ------------------------------------------------------------------------------

namespace {

// A top-level window holding one scroll window; records the commands that reach it.
class ScrollHost
{
public:
    // The host is 40 pixels larger in each direction than its list, which sits at (20, 20). That
    // leaves a border around the list where the cursor can be outside of it.
    ScrollHost(int width, int height)
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KyvScrollHost";
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        // The second host in the process finds the class already registered; the failure does no
        // harm, because the class stays and is the same.
        RegisterClassW(&wc);
        host = CreateWindowExW(WS_EX_TOPMOST, L"KyvScrollHost", L"scroll", WS_POPUP | WS_VISIBLE, 50, 50,
                               width + 40, height + 40, nullptr, nullptr, wc.hInstance, nullptr);
        // Set after the window exists, so messages sent during its creation find a null pointer.
        // Proc tests for that before it records a command.
        SetWindowLongPtrW(host, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        RECT r = {20, 20, 20 + width, 20 + height};
        list.Create(host, &r, L"OptionalProduct", WS_CHILD | WS_VISIBLE, 0, reinterpret_cast<HMENU>(102));
    }
    ~ScrollHost()
    {
        if (list.m_hWnd)
            DestroyWindow(list.m_hWnd);
        DestroyWindow(host);
    }
    // y is a place in the content, not in the window: a box at 975 is created far below the
    // visible part and comes into view by scrolling. AddWindow hands the box over to the list,
    // which destroys it with Clear.
    HWND AddBox(int id, int y, int width = 220)
    {
        HWND box = CreateWindowExW(0, L"BUTTON", (L"第" + std::to_wstring(id) + L"行").c_str(),
                                   WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 30, y, width, 20, list.m_hWnd,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
        list.AddWindow(box);
        return box;
    }
    // The box's top edge relative to the list's client area. It falls by the scroll position, and
    // is negative for a box scrolled out above.
    int Top(HWND child)
    {
        RECT r = {};
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, list.m_hWnd, reinterpret_cast<POINT*>(&r), 2);
        return r.top;
    }
    // The thumb position travels in the upper 16 bits of the parameter, where the codes
    // SB_THUMBTRACK and SB_THUMBPOSITION have it read.
    void Scroll(int code, int thumb = 0) { SendMessageW(list.m_hWnd, WM_VSCROLL, MAKEWPARAM(code, thumb), 0); }
    int Position() { return GetScrollPos(list.m_hWnd, SB_VERT); }
    // True when one of the given styles is set. Asked with both bars and answered with false, it
    // means that neither shows.
    bool Bar(DWORD style) { return (GetWindowLongW(list.m_hWnd, GWL_STYLE) & style) != 0; }

    HWND host = nullptr;
    CScrollWindow list;
    std::vector<int> commands;

private:
    static LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
    {
        auto* self = reinterpret_cast<ScrollHost*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        if (msg == WM_COMMAND && self)
            self->commands.push_back(LOWORD(wp));
        return DefWindowProcW(w, msg, wp, lp);
    }
};

} // namespace

TEST(ScrollWindow, ExtentBarsAndAdding)
{
    ScrollHost fits(300, 200);
    EXPECT_FALSE(fits.Bar(WS_VSCROLL | WS_HSCROLL)) << "no items, no bars";
    EXPECT_EQ(-1, fits.list.AddWindow(nullptr));
    // Only direct children of the list can be added: the host is the list's parent and is refused
    // like a null handle.
    EXPECT_EQ(-1, fits.list.AddWindow(fits.host)) << "not a child of the list";
    EXPECT_EQ(-1, fits.list.AddObject(nullptr));
    CStringItem item;
    item.SetText(L"正好");
    // Items from (0, 0) to (client - 20): the margins make the extent exactly the client.
    EXPECT_EQ(1, fits.list.AddText(item, {0, 0, 280, 180}, 0, TRANSPARENT, false));
    // Adding does not touch the bars; the list works them out when it is told that the filling is
    // over.
    fits.list.UpdateScrollBars();
    RECT extent = fits.list.GetExtent();
    // The item ends at 280 by 180. With a margin of 10 on each side the extent is 300 by 200,
    // exactly the client area, so nothing needs to scroll.
    EXPECT_EQ(300, extent.right - extent.left);
    EXPECT_EQ(200, extent.bottom - extent.top);
    EXPECT_FALSE(fits.Bar(WS_VSCROLL | WS_HSCROLL));

    // One pixel more in each direction shows both bars.
    EXPECT_EQ(2, fits.list.AddText(item, {0, 0, 281, 181}, 0, TRANSPARENT, false));
    // 281 by 181 makes an extent of 301 by 201, and one pixel too many is enough for a bar.
    fits.list.UpdateScrollBars();
    EXPECT_TRUE(fits.Bar(WS_VSCROLL));
    EXPECT_TRUE(fits.Bar(WS_HSCROLL));
    // The horizontal bar moves the items too.
    HWND box = fits.AddBox(7, 100);
    fits.list.UpdateScrollBars();
    // SB_LINEDOWN has the same value as SB_LINERIGHT. One line is one pixel here, so the box that
    // was created at 30 moves to 29.
    SendMessageW(fits.list.m_hWnd, WM_HSCROLL, MAKEWPARAM(SB_LINEDOWN, 0), 0);
    RECT r = {};
    GetWindowRect(box, &r);
    MapWindowPoints(nullptr, fits.list.m_hWnd, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(29, r.left);
    fits.list.Clear();
    EXPECT_FALSE(IsWindow(box)) << "owned windows are destroyed with Clear";
    EXPECT_TRUE(fits.list.Items().empty());
}

TEST(ScrollWindow, StepsTable)
{
    ScrollHost h(300, 200);
    std::vector<HWND> boxes;
    // Forty boxes 25 pixels apart make the content about five times as high as the list. Their
    // width fits, so the horizontal bar stays away.
    for (int i = 0; i < 40; ++i)
        boxes.push_back(h.AddBox(1000 + i, i * 25));
    h.list.UpdateScrollBars();
    ASSERT_TRUE(h.Bar(WS_VSCROLL));
    EXPECT_FALSE(h.Bar(WS_HSCROLL));
    RECT client = {};
    GetClientRect(h.list.m_hWnd, &client);
    // Extent 39 * 25 + 20 + 2 * 10 = 1015; page h / 2; the largest position maximum - page + 1.
    SCROLLINFO info = {sizeof info, SIF_ALL};
    GetScrollInfo(h.list.m_hWnd, SB_VERT, &info);
    EXPECT_EQ(100, static_cast<int>(info.nPage));
    // Windows lets a thumb go up to maximum - page + 1. The content is 1015 high and the list 200,
    // so the largest position is 816; with a page of 100 that means a maximum of 915.
    const int largest = info.nMax - static_cast<int>(info.nPage) + 1;
    EXPECT_EQ(1015 - 200 + 1, largest);

    // One step of the scroll table: the position it starts from, the message sent and the position
    // expected after it. The wheel rows expect 20 pixels whatever the size of the delta, since a
    // fine wheel sends little ones and a fast one sums them up.
    struct Row
    {
        const char* what;
        int start;
        int code;   // scroll request, or -1 for a wheel message
        int value;  // thumb position or wheel delta
        int expected;
    };
    const Row rows[] = {
        {"line down", 0, SB_LINEDOWN, 0, 1},
        {"line down at the largest", largest, SB_LINEDOWN, 0, largest},
        {"line up at 0", 0, SB_LINEUP, 0, 0},
        {"page down is half the client", 0, SB_PAGEDOWN, 0, 100},
        {"page down stops at the largest", largest - 10, SB_PAGEDOWN, 0, largest},
        {"page up stops at 0", 50, SB_PAGEUP, 0, 0},
        {"thumb", 0, SB_THUMBTRACK, 300, 300},
        {"bottom", 0, SB_BOTTOM, 0, largest},
        {"top", 300, SB_TOP, 0, 0},
        {"end scroll", 40, SB_ENDSCROLL, 0, 40},
        {"wheel down 120", 0, -1, -120, 20},
        {"wheel down 30 (fine wheel)", 0, -1, -30, 20},
        {"wheel down 480 (fast wheel)", 0, -1, -480, 20},
        {"wheel up 120", 100, -1, 120, 80},
        {"wheel up never below 0", 10, -1, 120, 0},
        {"wheel down never past the largest", largest - 5, -1, -480, largest},
        {"wheel up at 0", 0, -1, 30, 0},
    };
    for (const Row& row : rows) {
        // Puts the list at the row's starting position, so that a row does not depend on the one
        // before. The ASSERT makes sure that the start was really reached.
        h.Scroll(SB_THUMBPOSITION, row.start);
        ASSERT_EQ(row.start, h.Position()) << row.what;
        // The wheel delta is signed and sits in the upper word. The cast to WORD keeps the bits of
        // a negative value from spilling over into the rest.
        if (row.code < 0)
            SendMessageW(h.list.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(row.value)), 0);
        else
            h.Scroll(row.code, row.value);
        EXPECT_EQ(row.expected, h.Position()) << row.what;
        // Box 5 was created at 5 * 25 = 125, and its place is 125 less the position: 124 after one
        // line down, 25 after half a page. A bar that moved without its boxes would fail here.
        EXPECT_EQ(5 * 25 - row.expected, h.Top(boxes[5])) << row.what << ": the boxes move with the bar";
    }

    // Refilling returns to the top.
    h.Scroll(SB_THUMBPOSITION, 200);
    // Called after each refill, so it also has to bring the boxes back: one left at its shifted
    // place would be off by the 200 pixels scrolled before.
    h.list.UpdateScrollBars();
    EXPECT_EQ(0, h.Position());
    EXPECT_EQ(125, h.Top(boxes[5]));
}

TEST(ScrollWindow, WheelFollowsTheCursorAndCommandsReachThePage)
{
    ScrollHost h(300, 200);
    std::vector<HWND> boxes;
    for (int i = 0; i < 40; ++i)
        boxes.push_back(h.AddBox(1000 + i, i * 25));
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER, 30, 1000, 200, 20, h.list.m_hWnd,
                                reinterpret_cast<HMENU>(2000), nullptr, nullptr);
    h.list.AddWindow(edit);
    h.list.UpdateScrollBars();
    SetForegroundWindow(h.host);
    // Windows gives wheel messages to the window with the focus, so the edit field would get them
    // although the user points at the list around it.
    SetFocus(edit);
    Pump(50);

    RECT r = {};
    GetWindowRect(h.list.m_hWnd, &r);
    // The message is built once and used twice. Its own coordinates stay inside the list, so what
    // makes the difference between the two calls is the place of the real cursor.
    MSG wheel = {edit, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), MAKELPARAM(r.left + 5, r.top + 5)};
    // Needs a display whose cursor can be moved; without that the rest of the test would say
    // nothing.
    ASSERT_TRUE(SetCursorPos(r.left + 50, r.top + 50));
    Pump(50);
    EXPECT_TRUE(h.list.PreTranslateMessage(&wheel)) << "the list takes the wheel of its edit field";
    EXPECT_EQ(20, h.Position());
    SetCursorPos(r.right + 30, r.bottom + 30);
    Pump(50);
    EXPECT_FALSE(h.list.PreTranslateMessage(&wheel)) << "the cursor outside the list: the message passes";
    EXPECT_EQ(20, h.Position());
    // Keys have to pass, or the edit field could no longer be used with the arrow keys.
    MSG other = {edit, WM_KEYDOWN, VK_DOWN, 0};
    EXPECT_FALSE(h.list.PreTranslateMessage(&other));

    h.commands.clear();
    SendMessageW(boxes[3], BM_CLICK, 0, 0);
    // A button reports to its parent, which is the list. That the host records the id exactly once
    // shows that the list passes the command on and does not double it.
    EXPECT_EQ(1, std::count(h.commands.begin(), h.commands.end(), 1003)) << "a box inside the list reaches the page";
    EXPECT_EQ(BST_CHECKED, SendMessageW(boxes[3], BM_GETCHECK, 0, 0));
}

TEST(ScrollWindow, CapturesDifferByTheShift)
{
    CoInitialize(nullptr);
    ScrollHost h(300, 200);
    // The widths change from row to row with a cycle of 7, so neighbouring rows differ by more
    // than their number and a wrong shift is more visible.
    for (int i = 0; i < 40; ++i)
        h.AddBox(1000 + i, i * 25, 100 + (i % 7) * 20);
    h.list.UpdateScrollBars();
    Pump(100);
    Capture top = CaptureWindow(h.list.m_hWnd, L"scroll-0.png");
    SendMessageW(h.list.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    Capture down = CaptureWindow(h.list.m_hWnd, L"scroll-20.png");
    ASSERT_EQ(top.width, down.width);
    // The bar's thumb moves between the captures, so its columns are left out of the comparison,
    // with two more for the border.
    int bar = GetSystemMetrics(SM_CXVSCROLL);
    int differences = 0, inked = 0;
    for (int y = 0; y + 20 < top.height; ++y)
        for (int x = 0; x < top.width - bar - 2; ++x) {
            // One wheel step is 20 pixels: row 20 of the first capture has to be row 0 of the
            // second. The last 20 rows have no partner in the first capture, hence the bound of
            // the loop.
            if (top.At(x, y + 20) != down.At(x, y))
                ++differences;
            // Guards against a comparison of two blank pictures, which would agree without showing
            // anything.
            if (top.At(x, y) != top.At(0, 0))
                ++inked;
        }
    EXPECT_GT(inked, 500) << "the boxes were drawn";
    EXPECT_EQ(0, differences) << "the second capture is the first moved up by 20 pixels";
}

// --- product selection page ---------------------------------------------------------------------

namespace {

// The texts in the order in which the list holds them. Items that are windows or other objects are
// passed over, as the cast gives null for them.
std::vector<std::wstring> ListTexts(CScrollWindow& list)
{
    std::vector<std::wstring> texts;
    for (const ScrollItem& item : list.Items())
        if (auto* text = dynamic_cast<CTextRender*>(item.object))
            texts.push_back(text->GetTextItem().GetText());
    return texts;
}

// A text that is missing gives texts.size(), which counts as behind all others. So a test of the
// form "a before b" also passes when b is missing; where that matters, the index is first checked
// against the size.
size_t IndexOf(const std::vector<std::wstring>& texts, const std::wstring& text)
{
    return static_cast<size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

} // namespace

TEST_F(Wizard, ProductPageSectionsVersionsAsTextAndBoxes)
{
    // Four cases for the sections: installed with another version, installed with the same one,
    // not installed, and optional with and without a name. Each product shows under the title that
    // fits it.
    ProductInfo& older = Add(GROUP_FIXED, L"Ten");
    older.installed = 1;
    older.installedVersion = L"10.0";
    older.offeredVersion = L"9.0";  // "10.0" sorts before "9.0": still to install
    ProductInfo& equal = Add(GROUP_FIXED, L"Same");
    equal.installed = 1;
    equal.installedVersion = equal.offeredVersion = L"2.1.0.5";
    equal.introduction = L"不显示";
    ProductInfo& fresh = Add(GROUP_FIXED, L"New");
    fresh.introduction = L"新的组件";
    Add(GROUP_OPTIONAL, L"Opt1").selected = 1;
    Add(GROUP_OPTIONAL, L"Opt2").selected = 0;
    Add(GROUP_OPTIONAL, L"NoName").name.SetText(L"");
    Open();
    auto& page = static_cast<CSelectProductPage&>(*dialog_->GetPage(0));
    CScrollWindow& list = page.ProductList();
    EXPECT_EQ(102, GetDlgCtrlID(list.m_hWnd));
    std::vector<std::wstring> texts = ListTexts(list);
    size_t fixedTitle = IndexOf(texts, L"即将安装以下安全组件");
    size_t installedTitle = IndexOf(texts, L"您已经安装了以下组件的最新版");
    size_t optionalTitle = IndexOf(texts, L"其它可选组件");
    // Makes sure that the last title exists. The comparisons below then form a chain that ends at
    // it.
    ASSERT_LT(optionalTitle, texts.size());
    EXPECT_LT(fixedTitle, IndexOf(texts, L"Ten产品"));
    EXPECT_LT(IndexOf(texts, L"New产品 : 新的组件"), installedTitle);
    EXPECT_LT(installedTitle, IndexOf(texts, L"Same产品")) << "an equal version is installed; its introduction is not shown";
    EXPECT_LT(IndexOf(texts, L"Same产品"), optionalTitle);

    // The optional boxes have the ids from 10000 on, counted by their index in the group. The
    // nameless product has index 2, and so 10002 stays unused.
    HWND first = list.GetDlgItem(10000), second = list.GetDlgItem(10001);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(list.GetDlgItem(10002)) << "a nameless product gets no line";
    EXPECT_EQ(BST_CHECKED, SendMessageW(first, BM_GETCHECK, 0, 0));
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(second, BM_GETCHECK, 0, 0));
    EXPECT_EQ(2u, page.OptionalBoxes().size());
    EXPECT_TRUE(page.HasProductsToInstall());

    // Quick install writes the boxes back into the flags.
    SendMessageW(first, BM_CLICK, 0, 0);
    // The first box started ticked and the second not, so after both clicks the flags have to be
    // the other way round. Nothing is written before the user leaves the page.
    SendMessageW(second, BM_CLICK, 0, 0);
    Click(0, ID_WIZARD_NEXT);
    EXPECT_EQ(0, config_.GetProduct(GROUP_OPTIONAL, 0).selected);
    EXPECT_EQ(1, config_.GetProduct(GROUP_OPTIONAL, 1).selected);
    // Shown again, the page takes the flags as they are now.
    config_.GetProduct(GROUP_OPTIONAL, 1).selected = 0;
    // The flag was changed while the page was out of sight. Hiding page 2 and showing page 0
    // stands for the way back, and the box has to follow the flag, not its own last state.
    ShowWindow(PageWindow(2), SW_HIDE);
    ShowWindow(PageWindow(0), SW_SHOW);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(second, BM_GETCHECK, 0, 0));
}

TEST_F(Wizard, ProductPageLicenceBoxGatesBothWaysOnAndTheLinkOpensOnlyWebAddresses)
{
    Add(GROUP_FIXED, L"Safe");
    config_.SetPageState(PAGE_SELECT_FOLDERS, PAGE_STATE_HIDE);
    Open();
    HWND page = PageWindow(0);
    EXPECT_FALSE(GetDlgItem(page, ID_WIZARD_CUSTOM)) << "page 1 hidden: no custom install";
    HWND box = GetDlgItem(page, 111);
    ASSERT_TRUE(box);
    EXPECT_EQ(BST_CHECKED, SendMessageW(box, BM_GETCHECK, 0, 0));
    // The box starts ticked; this click withdraws the consent. Quick install is locked then, and
    // because Enter is a second way to the same step it is tried as well.
    SendMessageW(box, BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, ID_WIZARD_NEXT)));
    MSG enter = {dialog_->m_hWnd, WM_KEYDOWN, VK_RETURN, 0};
    dialog_->PreTranslateMessage(&enter);
    EXPECT_EQ(0, VisiblePage()) << "Enter does nothing while the licence is not accepted";
    SendMessageW(box, BM_CLICK, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page, ID_WIZARD_NEXT)));

    // The box and its link end before the leftmost button.
    RECT boxRect = {}, button = {}, link = {};
    GetWindowRect(box, &boxRect);
    GetWindowRect(GetDlgItem(page, ID_WIZARD_NEXT), &button);
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&boxRect), 2);
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&button), 2);
    // The link is a drawn object without a window of its own, so it is found by its id on the page
    // and not with GetDlgItem.
    auto* object = static_cast<CSelectProductPage*>(dialog_->GetPage(0))->FindObject(146);
    ASSERT_TRUE(object);
    object->GetRect(&link);
    EXPECT_LE(boxRect.right, link.left);
    EXPECT_LT(link.right, button.left);
    // A click on the link opens the address through the opener seam.
    POINT centre = {(link.left + link.right) / 2, (link.top + link.bottom) / 2};
    // The page gets the press and passes it to its objects, so the point is given in the page's
    // client coordinates.
    SendMessageW(page, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(centre.x, centre.y));
    ASSERT_EQ(1u, opened_.size());
    EXPECT_EQ(wl::LoadResString(IDS_LICENSE_URL), opened_[0]);

    // An address from the configuration and whether it is used. A refused one is replaced by the
    // address from the resources, so the link has a target in each case.
    struct Row
    {
        const wchar_t* configured;
        bool kept;
    };
    const Row rows[] = {
        {L"http://www.site.0.1/license.html", true},
        {L"HTTPS://Www.Site.0.2/Licence.HTML", true},  // opened as written
        {L"file://c:/windows.0.1/calc.exe", false},
        {L"C:\\x.0.1\\run.exe", false},
        {L"javascript:alert(1)//.0.1", false},
        {L"ftp://ftp.0.2/x", false},
        {L"http://other.example/x", false},
        {L"http://a.0.2", false},  // the second domain needs its slash
        {L"", false},
    };
    // The rows show the rule: http or https, in capitals or not, and one of the two accepted
    // domains followed by its path. A domain that stands somewhere in a local path or a script
    // does not count.
    for (const Row& row : rows)
        EXPECT_EQ(row.kept ? std::wstring(row.configured) : wl::LoadResString(IDS_LICENSE_URL),
                  CSelectProductPage::LicenceAddress(row.configured))
            << std::string(row.configured, row.configured + wcslen(row.configured));
}

TEST_F(Wizard, ProductPageLongNamesEndInEllipsisAndALongLicenceWraps)
{
    std::wstring longName(120, L'长');
    // The company's name from a setup.ini of its own (UTF-16 with its mark, as the reader takes it).
    std::wstring ini = dir_ + L"\\company.ini";
    // The mark U+FEFF in front tells the reader that the file is UTF-16. The text is then written
    // as it lies in memory, two bytes for a character.
    std::wstring body = L"\xFEFF[KyvInstaller]\r\nCompany=" + std::wstring(60, L'公') + L"\r\n";
    WriteBytes(ini, std::string(reinterpret_cast<const char*>(body.data()), body.size() * sizeof(wchar_t)));
    ASSERT_EQ(1, config_.Load(ini.c_str()));
    ASSERT_EQ(60u, config_.GetCompany().size());
    Add(GROUP_FIXED, L"Safe");
    // Number 3 gets the name of 120 characters and number 4 a short one, so the test can see that
    // cutting one line leaves its neighbour whole.
    for (int i = 0; i < 30; ++i)
        Add(GROUP_OPTIONAL, L"O" + std::to_wstring(i)).name.SetText(i == 3 ? longName : L"可选" + std::to_wstring(i));
    Open();
    auto& page = static_cast<CSelectProductPage&>(*dialog_->GetPage(0));
    CScrollWindow& list = page.ProductList();
    EXPECT_TRUE(GetWindowLongW(list.m_hWnd, GWL_STYLE) & WS_VSCROLL) << "30 products scroll";
    // A long name must not make the list wider: it is cut to the width, so one bar is all that is
    // needed.
    EXPECT_FALSE(GetWindowLongW(list.m_hWnd, GWL_STYLE) & WS_HSCROLL) << "the lines fit the width";
    wchar_t caption[512] = {};
    GetWindowTextW(list.GetDlgItem(10003), caption, 512);
    std::wstring shown = caption;
    EXPECT_LT(shown.size(), longName.size());
    EXPECT_EQ(L"...", shown.substr(shown.size() - 3));
    GetWindowTextW(list.GetDlgItem(10004), caption, 512);
    EXPECT_STREQ(L"可选4", caption);

    HWND box = GetDlgItem(PageWindow(0), 111);
    // The licence text carries the company's name, 60 characters here, and cannot fit on one line
    // beside the buttons. It has to wrap and still end before the first of them.
    EXPECT_TRUE(GetWindowLongW(box, GWL_STYLE) & BS_MULTILINE);
    RECT boxRect = {}, button = {};
    GetWindowRect(box, &boxRect);
    GetWindowRect(GetDlgItem(PageWindow(0), ID_WIZARD_CUSTOM), &button);
    EXPECT_LT(boxRect.right, button.left);
    EXPECT_GT(boxRect.bottom - boxRect.top, 20) << "two lines";
    CoInitialize(nullptr);
    CaptureWindow(dialog_->m_hWnd, L"page0-long.png");
}

TEST_F(Wizard, NothingToInstallShowsTheClosingFormEvenWhenHidden)
{
    ProductInfo& done = Add(GROUP_FIXED, L"Done");
    done.installed = 1;
    done.installedVersion = done.offeredVersion = L"1.0";
    // Page 0 is set to be hidden, but with nothing to install there is no later page to go to. It
    // shows in spite of the setting, so that the user is told.
    config_.SetPageState(PAGE_SELECT_PRODUCT, PAGE_STATE_HIDE);
    Open();
    auto& page = static_cast<CSelectProductPage&>(*dialog_->GetPage(0));
    EXPECT_EQ(0, VisiblePage());
    EXPECT_FALSE(page.HasProductsToInstall());
    EXPECT_EQ(IDS_TITLE_NOTHING, page.GetTitleId());
    EXPECT_EQ(std::vector<int>{STATUS_PAGE_NOTHING_TO_INSTALL}, statuses_);
    // This form has a button of its own with the id 109; the buttons for going on and the licence
    // box are not created at all.
    HWND finish = GetDlgItem(PageWindow(0), 109);
    ASSERT_TRUE(finish);
    wchar_t caption[32] = {};
    GetWindowTextW(finish, caption, 32);
    EXPECT_STREQ(L"完成", caption);
    EXPECT_FALSE(GetDlgItem(PageWindow(0), ID_WIZARD_NEXT));
    EXPECT_FALSE(GetDlgItem(PageWindow(0), ID_WIZARD_CUSTOM));
    EXPECT_FALSE(GetDlgItem(PageWindow(0), 111));
    SendMessageW(finish, BM_CLICK, 0, 0);
    int code = -1;
    // Quit is itself the condition, so the WM_QUIT is taken by whichever round first sees it and
    // code is set at the same time.
    EXPECT_TRUE(PumpUntil([&] { return Quit(&code); }, 3000));
    EXPECT_EQ(std::vector<int>{STATUS_PAGE_NOTHING_TO_INSTALL}, statuses_) << "closing reports nothing";
}

TEST_F(Wizard, ANamelessOptionalProductStillCounts)
{
    // Without a name the product gets no line and no box, so the user cannot clear it. It is still
    // selected, and the page must not show the nothing-to-install form.
    Add(GROUP_OPTIONAL, L"Hidden").name.SetText(L"");
    Open();
    auto& page = static_cast<CSelectProductPage&>(*dialog_->GetPage(0));
    EXPECT_TRUE(page.HasProductsToInstall());
    EXPECT_TRUE(GetDlgItem(PageWindow(0), ID_WIZARD_NEXT));
    EXPECT_TRUE(page.OptionalBoxes().empty());
}

// --- folder page --------------------------------------------------------------------------------

namespace {

// True for files and directories alike.
bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Builds the expected text from the same resource as the page does, with the name in place of the
// first %s. A text without a placeholder comes back as it is, and so the name can be left out.
std::wstring Message(UINT id, const std::wstring& name = std::wstring())
{
    std::wstring text = wl::LoadResString(id);
    size_t at = text.find(L"%s");
    if (at != std::wstring::npos)
        text.replace(at, 2, name);
    return text;
}

} // namespace

TEST_F(Wizard, FolderPageChecksEveryFolderOnNextAndBack)
{
    Add(GROUP_FIXED, L"A");
    // An installed product between two others: it has index 1 and gets no line, while B keeps its
    // index 2 and with it the id 10402.
    ProductInfo& done = Add(GROUP_FIXED, L"Done");
    done.installed = 1;
    done.installedVersion = done.offeredVersion = L"3.0";
    Add(GROUP_FIXED, L"B", false);
    Add(GROUP_OPTIONAL, L"O1", false);
    Add(GROUP_OPTIONAL, L"O2", false);
    bool writable = true;
    // The real check stays in use, because the test also looks at what it leaves on the disk. The
    // switch in front of it plays a folder without write access.
    wizardEnv_.canWriteFolder = [&](const std::wstring& folder) { return writable && CanWriteFolder(folder); };
    Open();
    Click(0, ID_WIZARD_CUSTOM);
    ASSERT_EQ(1, VisiblePage());
    auto& page = static_cast<CSelectDetailPathPage&>(*dialog_->GetPage(1));
    CScrollWindow& list = page.PathList();
    EXPECT_EQ(115, GetDlgCtrlID(list.m_hWnd));
    // An id is a base plus the product's index in its group: 10400 for the folder fields of fixed
    // products, 10700 for those of optional ones, and 10200 and 10300 for browse buttons and tick
    // boxes.
    HWND editA = list.GetDlgItem(10400), editB = list.GetDlgItem(10402), editO1 = list.GetDlgItem(10700);
    ASSERT_TRUE(editA && editB && editO1);
    EXPECT_FALSE(list.GetDlgItem(10401)) << "the installed product is left out and shifts no id";
    EXPECT_TRUE(list.GetDlgItem(10202) && list.GetDlgItem(10300) && list.GetDlgItem(10001));

    // The same folder twice, once in lower case. Windows does not tell the two apart, so the page
    // has to find them equal.
    const std::wstring same = dir_ + L"\\TwiceChosen\\Deeper";
    std::wstring sameOther = same;
    for (wchar_t& c : sameOther)
        c = static_cast<wchar_t>(towlower(c));
    // One set of folders with the message it must lead to. focused is the field the user is sent
    // back to: the first one at fault, or for a duplicate the second of the two.
    struct Row
    {
        const char* what;
        std::wstring a, b, o1;
        bool writable;
        int back;  // 1: Back instead of Next
        std::wstring message;
        HWND focused;
    };
    const Row rows[] = {
        {"root typed", L"C:\\", dir_ + L"\\B", dir_ + L"\\O1", true, 0, Message(IDS_FOLDER_ROOT, L"A产品"), editA},
        {"empty", L"  ", dir_ + L"\\B", dir_ + L"\\O1", true, 0, Message(IDS_FOLDER_EMPTY), editA},
        {"no drive", L"relative\\x", dir_ + L"\\B", dir_ + L"\\O1", true, 0, Message(IDS_FOLDER_UNUSABLE, L"A产品"),
         editA},
        {"same after case", same, sameOther, dir_ + L"\\O1", true, 0, Message(IDS_FOLDER_DUPLICATE), editB},
        {"not writable", dir_ + L"\\A", dir_ + L"\\B", dir_ + L"\\O1", false, 0,
         Message(IDS_FOLDER_NOT_WRITABLE, L"A产品"), editA},
        {"Back checks too", dir_ + L"\\A", L"", dir_ + L"\\O1", true, 1, Message(IDS_FOLDER_EMPTY), editB},
        {"optional too", dir_ + L"\\A", dir_ + L"\\B", L"C:\\", true, 0, Message(IDS_FOLDER_ROOT, L"O1产品"),
         editO1},
    };
    for (const Row& row : rows) {
        // All three fields are set in each row, so what an earlier row typed has no influence.
        SetWindowTextW(editA, row.a.c_str());
        SetWindowTextW(editB, row.b.c_str());
        SetWindowTextW(editO1, row.o1.c_str());
        writable = row.writable;
        boxes_.clear();
        Click(1, row.back ? ID_WIZARD_BACK : ID_WIZARD_INSTALL);
        EXPECT_EQ(1, VisiblePage()) << row.what;
        // One message and no more: the check stops at the first folder at fault, and the page
        // stays open.
        ASSERT_EQ(1u, boxes_.size()) << row.what;
        EXPECT_EQ(row.message, boxes_[0]) << row.what;
        EXPECT_EQ(row.focused, GetFocus()) << row.what;
        EXPECT_FALSE(Exists(dir_ + L"\\TwiceChosen")) << row.what << ": no level of a checked folder is left";
    }
    // From here on the folders are fine, apart from the one of the product that is about to be
    // unticked.
    writable = true;

    // An unticked optional product is not checked and keeps its folder; back on page 0 it
    // shows unticked.
    std::wstring oldO1 = config_.GetProduct(GROUP_OPTIONAL, 0).installFolder;
    SendMessageW(list.GetDlgItem(10300), BM_CLICK, 0, 0);
    SetWindowTextW(editO1, L"C:\\");
    const std::wstring fresh = dir_ + L"\\NotYetMade\\Deep\\Er";
    // The blanks around the path are typed on purpose; the folder has to be stored without them.
    // None of its three levels exists, so the check has to make them to test them and take them
    // away again.
    SetWindowTextW(editA, (L"  " + fresh + L" ").c_str());
    SetWindowTextW(editB, (dir_ + L"\\B").c_str());
    boxes_.clear();
    Click(1, ID_WIZARD_BACK);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(0, VisiblePage());
    EXPECT_EQ(fresh, config_.GetProduct(GROUP_FIXED, 0).installFolder) << "trimmed and written back";
    EXPECT_FALSE(Exists(dir_ + L"\\NotYetMade")) << "a new folder passes and leaves no level behind";
    EXPECT_EQ(oldO1, config_.GetProduct(GROUP_OPTIONAL, 0).installFolder);
    EXPECT_EQ(0, config_.GetProduct(GROUP_OPTIONAL, 0).selected);
    HWND box0 = static_cast<CSelectProductPage&>(*dialog_->GetPage(0)).ProductList().GetDlgItem(10000);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(box0, BM_GETCHECK, 0, 0));
}

TEST_F(Wizard, FolderPageBrowseTakesAPathMovesADriveRootAndIgnoresCancel)
{
    ProductInfo& x = Add(GROUP_FIXED, L"X", false);
    x.installFolder = dir_ + L"\\Program Files\\X";
    std::vector<std::wstring> answers;
    std::vector<std::wstring> preselected;
    // Stands in for the folder dialog. The path goes in with the folder to start from and comes
    // out with the choice. Answers are used up from the front, and an empty list means that the
    // user cancelled.
    wizardEnv_.browseFolder = [&](HWND, const wchar_t* title, std::wstring* path) {
        EXPECT_STREQ(L"请选择目录", title);
        preselected.push_back(*path);
        if (answers.empty())
            return 0;
        *path = answers.front();
        answers.erase(answers.begin());
        return 1;
    };
    Open();
    Click(0, ID_WIZARD_CUSTOM);
    auto& page = static_cast<CSelectDetailPathPage&>(*dialog_->GetPage(1));
    HWND edit = page.PathList().GetDlgItem(10400);
    HWND browse = page.PathList().GetDlgItem(10200);
    ASSERT_TRUE(edit && browse);
    statuses_.clear();

    SendMessageW(browse, BM_CLICK, 0, 0);  // cancelled
    EXPECT_EQ(std::vector<int>{STATUS_FOLDER_BROWSER}, statuses_);
    ASSERT_EQ(1u, preselected.size());
    EXPECT_EQ(x.installFolder, preselected[0]) << "the browser starts at the field's folder";

    // The user's own folder, given with a full path. It replaces the field's text and goes into
    // the product without a further click.
    answers = {dir_};
    SendMessageW(browse, BM_CLICK, 0, 0);
    wchar_t text[MAX_PATH] = {};
    GetWindowTextW(edit, text, MAX_PATH);
    EXPECT_EQ(dir_, text);
    EXPECT_EQ(dir_, config_.GetProduct(GROUP_FIXED, 0).installFolder);
    // The user's folder, outside the install base, is the one installed into.
    EXPECT_EQ(1, config_.GetProduct(GROUP_FIXED, 0).folderChosen);
    EXPECT_FALSE(HasUnsafePaths(config_.GetProduct(GROUP_FIXED, 0), config_.GetInstallBase(), dir_));

    // Another drive's root: the product's folder moved onto that drive.
    config_.GetProduct(GROUP_FIXED, 0).installFolder = dir_ + L"\\Program Files\\X";
    answers = {L"Z:\\"};
    SendMessageW(browse, BM_CLICK, 0, 0);
    // Takes the drive letter off the old path and puts Z in front: C:\Temp\Program Files\X would
    // become Z:\Temp\Program Files\X. The field still shows the folder chosen before, so the
    // result also shows that the product's folder is moved, not the field's text.
    std::wstring moved = L"Z" + dir_.substr(1) + L"\\Program Files\\X";
    GetWindowTextW(edit, text, MAX_PATH);
    EXPECT_EQ(moved, text);
    EXPECT_EQ(moved, config_.GetProduct(GROUP_FIXED, 0).installFolder);
    EXPECT_FALSE(Exists(L"Z" + dir_.substr(1) + L"\\Program Files")) << "the check leaves no level behind";
    EXPECT_TRUE(boxes_.empty());
}

// --- pages from setup.ini fixtures -------------------------------------------------------------

namespace {

// setup.ini fixtures with installed copies: the stand-in program of the test data (signed,
// file version 2.5.0.1) in folders that values under HKCU name, checked with the real
// signature check.
class WizardFromIni : public Wizard
{
protected:
    void SetUp() override
    {
        // The base comes first: it makes the directory used below and sets the seams.
        Wizard::SetUp();
        suffix_ = std::to_wstring(GetCurrentProcessId());
        // A registry key for this process alone, so that two runs do not read each other's copies
        // and TearDown can delete it whole.
        key_ = L"Software\\KyvInstTest\\Wizard" + suffix_;
        // Names the build's output folder. Without the variable the path does not lead to the
        // program and the copy fails the test here.
        const char* bin = getenv("KYV_BINARY_DIR");
        std::string data = std::string(bin ? bin : "") + "/tests/onlineinstaller/data/KyvGameFixture.exe";
        std::wstring program(data.begin(), data.end());
        // Two installed copies of the same program, each found through a registry value of the
        // same name. Which one counts as up to date depends on the version that a section offers,
        // not on the copy.
        for (const wchar_t* name : {L"Cur", L"Old"}) {
            std::wstring folder = dir_ + L"\\已安装 " + name;
            CreateDirectoryW(folder.c_str(), nullptr);
            ASSERT_TRUE(CopyFileW(program.c_str(), (folder + L"\\KyvGameFixture.exe").c_str(), FALSE));
            SHSetValueW(HKEY_CURRENT_USER, key_.c_str(), name, REG_SZ, folder.c_str(),
                        static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
            installed_.push_back(folder);
        }
        // The version of a copy counts only when the file's signature holds, so here the real
        // check is put to work on a real signed file.
        config_.verifySignature = [](const wchar_t* path) { return VerifyFileSignature(path); };
        config_.SetDownloadDir(dir_);
    }
    void TearDown() override
    {
        SHDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
        Wizard::TearDown();
    }

    // A product section; installedAs names the registry value of its installed copy.
    std::wstring Section(const std::wstring& name, const std::wstring& keys, const wchar_t* installedAs = nullptr)
    {
        // The section name gets the process id at its end, as List does it for the product lists;
        // the two have to agree for a product to be found.
        std::wstring text = L"[" + name + suffix_ + L"]\nUrls=http://127.0.0.1:9/" + name + L".exe\nFid=" + name +
                            L"\nTargetDir=" + name + L"\n" + keys;
        if (installedAs)
            text += L"RegAppEntry=KyvGameFixture.exe\nRegAppPath=HKEY_CURRENT_USER|" + key_ + L"|" + installedAs + L"\n";
        return text;
    }
    // Loads the fixture: the lists (for 32- and 64-bit Windows) and the sections.
    void LoadIni(const std::wstring& fixed, const std::wstring& optional, const std::wstring& sections)
    {
        std::wstring lists = L"FixedProduct=" + fixed + L"\nOptionalProduct=" + optional + L"\n";
        // The same lists stand under both headings, so the test gives the same products whichever
        // of the two the loader picks.
        std::wstring body = L"\xFEFF[KyvInstaller]\nTitle=Kyv安全中心 测试\n[Product32]\n" + lists + L"[Product64]\n" + lists +
                            sections;
        std::wstring ini = dir_ + L"\\setup.ini";
        WriteBytes(ini, std::string(reinterpret_cast<const char*>(body.data()), body.size() * sizeof(wchar_t)));
        ASSERT_EQ(1, config_.Load(ini.c_str()));
    }
    std::wstring List(const std::vector<std::wstring>& names)
    {
        // Joins the names with commas. An empty vector gives an empty list, which means no
        // products of that group.
        std::wstring list;
        for (const std::wstring& name : names)
            list += (list.empty() ? L"" : L",") + name + suffix_;
        return list;
    }

    std::wstring suffix_, key_;
    std::vector<std::wstring> installed_;
};

// False for a missing control too, and the same holds for ReadOnly. A true result therefore also
// proves that the control exists; before expecting false, a test has to make sure of that itself.
bool Disabled(HWND w) { return w && !IsWindowEnabled(w); }
bool ReadOnly(HWND w) { return w && (GetWindowLongW(w, GWL_STYLE) & ES_READONLY); }

} // namespace

// Thirty products: a current installed copy, an older one (fixed and optional), CJK and very
// long names, optional boxes as setup.ini ticks them.
TEST_F(WizardFromIni, ThirtyProductsWithInstalledCopies)
{
    const std::wstring longName = L"超长名称" + std::wstring(150, L'长');
    std::wstring sections = Section(L"Cur", L"Name=当前版本卫士\nVersion=2.5.0.1\n", L"Cur") +
                            Section(L"Old", L"Name=旧版杀毒\nVersion=2.6.0.0\n", L"Old") +
                            Section(L"Long", L"Name=" + longName + L"\nVersion=1.0\n");
    std::vector<std::wstring> optional;
    for (int i = 0; i < 27; ++i) {
        std::wstring name = L"O" + std::to_wstring(i);
        optional.push_back(name);
        // Odd numbers start ticked and even ones do not, so a mix-up of boxes shows. Number 3 has
        // the long name.
        std::wstring keys = L"Name=" + (i == 3 ? longName : L"可选组件" + std::to_wstring(i)) + L"\nVersion=3.0\nChecked=" +
                            std::to_wstring(i % 2) + L"\n";
        // Number 5 points at the older copy, which gives an optional product with an installed
        // folder beside the fixed one.
        sections += Section(name, keys, i == 5 ? L"Old" : nullptr);
    }
    LoadIni(List({L"Cur", L"Old", L"Long"}), List(optional), sections);
    ASSERT_EQ(3, config_.GetProductCount(GROUP_FIXED));
    ASSERT_EQ(27, config_.GetProductCount(GROUP_OPTIONAL));
    EXPECT_EQ(L"2.5.0.1", config_.GetProduct(GROUP_FIXED, 0).installedVersion) << "signed copy, its file version";
    EXPECT_EQ(installed_[1], config_.GetProduct(GROUP_FIXED, 1).installFolder);
    Open();

    // Page 0: the current copy under the installed section, the older one to be installed.
    auto& products = static_cast<CSelectProductPage&>(*dialog_->GetPage(0));
    CScrollWindow& list = products.ProductList();
    std::vector<std::wstring> texts = ListTexts(list);
    size_t installedTitle = IndexOf(texts, L"您已经安装了以下组件的最新版");
    // Found before it is compared: a missing title would give the size and let the next line pass.
    ASSERT_LT(installedTitle, texts.size());
    EXPECT_LT(IndexOf(texts, L"旧版杀毒"), installedTitle);
    EXPECT_LT(installedTitle, IndexOf(texts, L"当前版本卫士"));
    EXPECT_LT(IndexOf(texts, L"当前版本卫士"), texts.size());
    EXPECT_TRUE(GetWindowLongW(list.m_hWnd, GWL_STYLE) & WS_VSCROLL);
    ASSERT_EQ(27u, products.OptionalBoxes().size());
    for (int i = 0; i < 27; ++i) {
        HWND box = list.GetDlgItem(10000 + i);
        ASSERT_TRUE(box) << i;
        EXPECT_EQ(i % 2 ? BST_CHECKED : BST_UNCHECKED, SendMessageW(box, BM_GETCHECK, 0, 0)) << i;
    }
    wchar_t caption[512] = {};
    GetWindowTextW(list.GetDlgItem(10003), caption, 512);
    EXPECT_EQ(L"...", std::wstring(caption).substr(wcslen(caption) - 3)) << "a long name ends in an ellipsis";

    // The licence box gates both ways on; Enter does nothing meanwhile.
    HWND page0 = PageWindow(0), licence = GetDlgItem(page0, 111);
    ASSERT_TRUE(licence);
    SendMessageW(licence, BM_CLICK, 0, 0);
    EXPECT_TRUE(Disabled(GetDlgItem(page0, ID_WIZARD_NEXT)));
    EXPECT_TRUE(Disabled(GetDlgItem(page0, ID_WIZARD_CUSTOM)));
    MSG enter = {dialog_->m_hWnd, WM_KEYDOWN, VK_RETURN, 0};
    dialog_->PreTranslateMessage(&enter);
    Pump(50);
    EXPECT_EQ(0, VisiblePage());
    SendMessageW(licence, BM_CLICK, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(page0, ID_WIZARD_CUSTOM)));

    // Page 1: the current copy left out, the older copies read-only with the note.
    Click(0, ID_WIZARD_CUSTOM);
    ASSERT_EQ(1, VisiblePage());
    CScrollWindow& paths = static_cast<CSelectDetailPathPage&>(*dialog_->GetPage(1)).PathList();
    EXPECT_FALSE(paths.GetDlgItem(10400)) << "installed in the newest version: not listed";
    // Fixed product 1 has an older copy and 2 is new. An update has to go where the old copy lies,
    // so the folder of the first is locked and that of the second can be changed.
    HWND old = paths.GetDlgItem(10401), fresh = paths.GetDlgItem(10402);
    ASSERT_TRUE(old && fresh);
    EXPECT_TRUE(ReadOnly(old));
    EXPECT_TRUE(Disabled(paths.GetDlgItem(10201)));
    GetWindowTextW(old, caption, 512);
    EXPECT_EQ(installed_[1], caption) << "the folder from the registry";
    EXPECT_FALSE(ReadOnly(fresh));
    EXPECT_TRUE(IsWindowEnabled(paths.GetDlgItem(10202)));
    EXPECT_TRUE(ReadOnly(paths.GetDlgItem(10705)));
    EXPECT_TRUE(Disabled(paths.GetDlgItem(10005)));
    EXPECT_FALSE(ReadOnly(paths.GetDlgItem(10704)));
    std::vector<std::wstring> rows = ListTexts(paths);
    // Two locked products have the note: the fixed one and optional number 5.
    EXPECT_EQ(2, std::count(rows.begin(), rows.end(), wl::LoadResString(IDS_FOLDER_LOCKED)));
    // The boxes on this page show the same flags as those on page 0 did.
    for (int i = 0; i < 27; ++i)
        EXPECT_EQ(i % 2 ? BST_CHECKED : BST_UNCHECKED, SendMessageW(paths.GetDlgItem(10300 + i), BM_GETCHECK, 0, 0))
            << i;

    // Back checks every folder (the installed ones are not checked) and leaves none behind.
    Click(1, ID_WIZARD_BACK);
    EXPECT_TRUE(boxes_.empty()) << (boxes_.empty() ? "" : std::string(boxes_[0].begin(), boxes_[0].end()));
    EXPECT_EQ(0, VisiblePage());
    EXPECT_FALSE(Exists(config_.GetProduct(GROUP_FIXED, 2).installFolder));
    EXPECT_EQ(0, config_.GetProduct(GROUP_FIXED, 2).folderChosen) << "an unchanged folder stays the configuration's";
}

// One product: listed alone without a bar; installed in its newest version, nothing is left.
TEST_F(WizardFromIni, OneProductToInstallOrAlreadyCurrent)
{
    // The same product twice: first without an installed copy, then with one in the version
    // offered. The two rounds must give the opposite form of page 0.
    for (bool current : {false, true}) {
        SCOPED_TRACE(current ? "current copy" : "not installed");
        // Load adds to the lists, so the product of the first round has to go before the second.
        for (int g : {GROUP_FIXED, GROUP_OPTIONAL, GROUP_OFFER})
            config_.GetGroup(g)->clear();
        LoadIni(List({L"Solo"}), L"", Section(L"Solo", L"Name=单独组件\nVersion=2.5.0.1\n", current ? L"Cur" : nullptr));
        ASSERT_EQ(1, config_.GetProductCount(GROUP_FIXED));
        Open();
        auto& page = static_cast<CSelectProductPage&>(*dialog_->GetPage(0));
        EXPECT_EQ(!current, page.HasProductsToInstall());
        EXPECT_FALSE(GetWindowLongW(page.ProductList().m_hWnd, GWL_STYLE) & WS_VSCROLL);
        std::vector<std::wstring> texts = ListTexts(page.ProductList());
        EXPECT_EQ(1, std::count(texts.begin(), texts.end(), L"单独组件"));
        // The first text in the list is the title of its only section, so it tells under which
        // heading the product stands.
        EXPECT_EQ(current ? L"您已经安装了以下组件的最新版" : L"即将安装以下安全组件", texts.at(0));
        EXPECT_EQ(!current, GetDlgItem(PageWindow(0), ID_WIZARD_NEXT) != nullptr);
        EXPECT_EQ(current, GetDlgItem(PageWindow(0), 109) != nullptr) << "the nothing-to-install form";
        // Closes the window before the next round loads a new configuration under it.
        dialog_.reset();
        Pump(50);
    }
}

// --- offer page ---------------------------------------------------------------------------------

TEST_F(Wizard, OfferDeclinedReportsPerProductClearsTheFlagAndIsSkippedAfterwards)
{
    Add(GROUP_FIXED, L"Safe");
    Add(GROUP_OFFER, L"Web1").selected = 1;
    Add(GROUP_OFFER, L"Web2").selected = 1;
    config_.SetOfferAccepted(1);
    Open();
    Click(0, ID_WIZARD_NEXT);
    ASSERT_EQ(2, VisiblePage());
    auto& page = static_cast<CSelectIEPage&>(*dialog_->GetPage(2));
    HWND box = page.OfferBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(117, GetDlgCtrlID(box));
    EXPECT_EQ(BST_CHECKED, SendMessageW(box, BM_GETCHECK, 0, 0)) << "the box as the first offered product's flag";
    EXPECT_TRUE(GetDlgItem(PageWindow(2), ID_WIZARD_BACK));

    SendMessageW(box, BM_CLICK, 0, 0);
    // With the fixed product out and the offer unticked nothing is left to install, so the page
    // has to stay and ask for a selection. That keeps it open for the checks below.
    config_.GetProduct(GROUP_FIXED, 0).selected = 0;  // nothing else selected: the page stays
    statuses_.clear();
    Click(2, ID_WIZARD_INSTALL);
    EXPECT_EQ(2, VisiblePage());
    // One report for each of the two offered products, although there is only one box for both.
    EXPECT_EQ((std::vector<int>{STATUS_OFFER_UNCHECKED, STATUS_OFFER_UNCHECKED}), statuses_);
    EXPECT_EQ(0, config_.IsOfferAccepted());
    EXPECT_EQ(0, config_.GetProduct(GROUP_OFFER, 0).selected);
    EXPECT_EQ(0, config_.GetProduct(GROUP_OFFER, 1).selected);
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(wl::LoadResString(IDS_SELECT_A_PRODUCT), boxes_.back());

    Click(2, ID_WIZARD_BACK);
    ASSERT_EQ(0, VisiblePage());
    // With a product selected again the way is free. The offer was declined before, so Next no
    // longer stops at page 2.
    config_.GetProduct(GROUP_FIXED, 0).selected = 1;
    Click(0, ID_WIZARD_NEXT);
    EXPECT_EQ(3, VisiblePage()) << "declined: Next goes straight to the install";
}

TEST_F(Wizard, OfferAcceptedSelectsTheOfferAndTheBoxSitsBelowTheLastLine)
{
    Add(GROUP_FIXED, L"Safe");
    Add(GROUP_OFFER, L"Web1").selected = 0;
    // Seven description lines: the box must still sit below the last one, inside the body.
    std::wstring ini = dir_ + L"\\offer.ini";
    std::wstring body = L"\xFEFF[KyvInstaller]\r\nCheckBoxName=安装浏览器\r\n";
    // Three bold and four plain lines make seven. The plain ones are long, so that a line which
    // took more room than planned would push into the box.
    for (int i = 1; i <= 3; ++i)
        body += L"BoldDes" + std::to_wstring(i) + L"=粗体说明" + std::to_wstring(i) + L"\r\n";
    for (int i = 1; i <= 4; ++i)
        body += L"Descrip" + std::to_wstring(i) + L"=说明" + std::to_wstring(i) + std::wstring(80, L'长') + L"\r\n";
    WriteBytes(ini, std::string(reinterpret_cast<const char*>(body.data()), body.size() * sizeof(wchar_t)));
    config_.Load(ini.c_str());
    config_.SetOfferAccepted(1);
    config_.SetPageState(PAGE_SELECT_PRODUCT, PAGE_STATE_HIDE);
    Open();
    auto& page = static_cast<CSelectIEPage&>(*dialog_->GetPage(2));
    EXPECT_FALSE(GetDlgItem(PageWindow(2), ID_WIZARD_BACK)) << "page 0 hidden: no Back";
    ASSERT_TRUE(page.OfferBox());
    // The offer as a whole is accepted, but the first offered product is not selected, and it is
    // the product's flag that the box shows.
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(page.OfferBox(), BM_GETCHECK, 0, 0));
    RECT client = {}, bodyRect = {}, box = {}, last = {};
    GetClientRect(PageWindow(2), &client);
    page.GetBodyRect(client, &bodyRect);
    GetWindowRect(page.OfferBox(), &box);
    MapWindowPoints(nullptr, PageWindow(2), reinterpret_cast<POINT*>(&box), 2);
    // The description lines have the ids 0 to 6, so 6 is the last of the seven.
    ASSERT_TRUE(page.FindObject(6));
    page.FindObject(6)->GetRect(&last);
    TEXTMETRICW metrics = {};
    HDC dc = GetDC(nullptr);
    // Measured with the font that the page draws in, so that the height of a line is right at
    // other resolutions too.
    HGDIOBJ old = SelectObject(dc, CRender::Font(0));
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    // One line of text below the top of the last description line is the least distance at which
    // the box does not cover it.
    EXPECT_GE(box.top, last.top + metrics.tmHeight) << "below the seventh line";
    EXPECT_LE(box.bottom, bodyRect.bottom);
    EXPECT_GE(box.bottom - box.top, metrics.tmHeight);

    // The tick has to reach both the configuration's flag and the selection of the offered
    // product, and no report of a declined offer may follow.
    SendMessageW(page.OfferBox(), BM_CLICK, 0, 0);
    statuses_.clear();
    Click(2, ID_WIZARD_INSTALL);
    EXPECT_EQ(1, config_.IsOfferAccepted());
    EXPECT_EQ(1, config_.GetProduct(GROUP_OFFER, 0).selected);
    EXPECT_EQ(0, std::count(statuses_.begin(), statuses_.end(), STATUS_OFFER_UNCHECKED));
    EXPECT_EQ(3, VisiblePage());
    CoInitialize(nullptr);
}

TEST(FolderWriteTest, MakesAFreshFileAndLeavesTheUsersFilesAlone)
{
    std::wstring dir = TempDir(L"kyv_writetest_");
    std::wstring users = dir + L"\\~dt2710.tmp";  // the name a fixed unique number would form
    WriteBytes(users, "keep");
    EXPECT_TRUE(CanWriteFolder(dir));
    // The write test must not open or replace a file that is already in the folder, so the content
    // is read back afterwards.
    std::ifstream kept(std::string(users.begin(), users.end()), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ("keep", content);
    // Closed before the clean-up, which could not delete a file that is still open.
    kept.close();
    int files = 0;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    // Counts files and leaves out directories, among them the entries "." and "..". One file, the
    // user's, means that the test file was removed.
    for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &found))
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            ++files;
    FindClose(find);
    EXPECT_EQ(1, files) << "the test file is gone again";
    // Three folders that cannot be written to: one that does not exist, an empty path, and one
    // longer than MAX_PATH. None of them may count as writable.
    EXPECT_FALSE(CanWriteFolder(dir + L"\\missing"));
    EXPECT_FALSE(CanWriteFolder(L""));
    EXPECT_FALSE(CanWriteFolder(L"C:\\" + std::wstring(300, L'x')));
    DeleteFileW(users.c_str());
    RemoveDirectoryW(dir.c_str());
}

// --- tray and seeding ---------------------------------------------------------------------------

namespace {

// Answers dialog 132 from another thread: reads its text, runs the action, clicks the button.
class FinishAnswer
{
public:
    // The helper thread reads the text first, then runs before, then posts the button, so text is
    // set by the time a click closes the dialog. The action runs on the helper thread while the
    // test's thread is in the dialog's message loop. A click of 0 presses nothing and leaves the
    // closing to something else.
    FinishAnswer(int click, std::function<void(HWND)> before = nullptr)
        : thread_([this, click, before] {
              HWND dialog = FindOwnDialog(CFinishDialog::kText, 10000);
              if (!dialog)
                  return;
              wchar_t buffer[256] = {};
              GetDlgItemTextW(dialog, CFinishDialog::kText, buffer, 256);
              text = buffer;
              if (before)
                  before(dialog);
              if (click)
                  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(click, BN_CLICKED), 0);
          })
    {
    }
    ~FinishAnswer() { thread_.join(); }
    std::wstring text;

private:
    std::thread thread_;
};

} // namespace

TEST_F(Wizard, TrayWhileInstallingHidesOnlyWithAnIconAndComesBack)
{
    Add(GROUP_FIXED, L"Safe");
    CMainDlg& dlg = Open();
    // On page 0 a minimise is a plain one.
    SendMessageW(dlg.m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(dlg.m_hWnd));
    EXPECT_TRUE(notified_.empty());
    ShowWindow(dlg.m_hWnd, SW_RESTORE);
    Click(0, ID_WIZARD_NEXT);
    Click(2, ID_WIZARD_INSTALL);
    ASSERT_EQ(3, VisiblePage());

    notified_.clear();
    SendMessageW(dlg.m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_FALSE(IsWindowVisible(dlg.m_hWnd)) << "hidden, no taskbar button";
    EXPECT_FALSE(IsIconic(dlg.m_hWnd));
    ASSERT_FALSE(notified_.empty());
    const NotifyCall& add = notified_[0];
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), add.message);
    // The structure size tells the shell which version it is given. This one has the balloon
    // texts; with 32-bit pointers it is 936 bytes.
    EXPECT_EQ(static_cast<DWORD>(NOTIFYICONDATAW_V2_SIZE), add.cbSize);
    if (sizeof(void*) == 4)
        EXPECT_EQ(936u, add.cbSize);
    // NIF_MESSAGE, NIF_ICON and NIF_INFO, 1 + 2 + 16: an icon that reports clicks and comes with a
    // balloon, but without a tip.
    EXPECT_EQ(0x13u, add.flags);
    EXPECT_EQ(0x81u, add.id);
    EXPECT_EQ(static_cast<UINT>(WM_TRAY_NOTIFY), add.callback);
    EXPECT_EQ(L"正在安装，您可以点此查看进度。", add.info);
    EXPECT_EQ(L"Kyv安全中心 测试", add.title);
    EXPECT_TRUE(dlg.IsTrayIconShown());

    // Explorer restarted: the icon is added again.
    notified_.clear();
    // The shell sends this registered message to top-level windows when the taskbar is made anew.
    // The old icons are gone then, so adding is right and changing would fail.
    SendMessageW(dlg.m_hWnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    ASSERT_EQ(1u, notified_.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), notified_[0].message);

    // A click on the icon brings the window back and removes the icon.
    notified_.clear();
    // The form in which the shell reports a click: the icon's id in the first parameter and the
    // mouse message in the second.
    SendMessageW(dlg.m_hWnd, WM_TRAY_NOTIFY, 0x81, WM_LBUTTONUP);
    EXPECT_TRUE(IsWindowVisible(dlg.m_hWnd));
    EXPECT_FALSE(dlg.IsTrayIconShown());
    ASSERT_FALSE(notified_.empty());
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), notified_.back().message);

    // The shell refuses the icon: the window minimises normally instead of vanishing.
    notifyOk_ = false;
    // A hidden window without an icon could not be reached by the user any more. So the window is
    // hidden only after the shell has taken the icon.
    SendMessageW(dlg.m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsWindowVisible(dlg.m_hWnd));
    EXPECT_TRUE(IsIconic(dlg.m_hWnd));
    EXPECT_FALSE(dlg.IsTrayIconShown());
    notifyOk_ = true;
    ShowWindow(dlg.m_hWnd, SW_RESTORE);

    // Long texts are cut to their fields; the icon goes with the window.
    config_.GetTitle().SetText(std::wstring(200, L'题'));
    notified_.clear();
    // The fields hold 128, 256 and 64 characters with their closing zero, which leaves 127, 255
    // and 63 for the text. All three are given longer texts here.
    EXPECT_TRUE(dlg.UpdateTrayIcon(true, std::wstring(400, L'字'), true));
    ASSERT_FALSE(notified_.empty());
    EXPECT_EQ(127u, notified_.back().tip.size());
    EXPECT_EQ(255u, notified_.back().info.size());
    EXPECT_EQ(63u, notified_.back().title.size());
    // Closing has to take the icon along: the last call recorded is its removal, and the shell
    // keeps no icon without a window.
    dialog_->CloseWizard(2);
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), notified_.back().message);
    EXPECT_FALSE(dlg.IsTrayIconShown());
    int code = -1;
    EXPECT_TRUE(Quit(&code));
}

namespace {

// The stand-in program of the test data as a running game: it loads d3d9.dll and waits.
class GameStandIn
{
public:
    // Starts the program with the name of an event and waits for it to be set, so that started
    // means the library is loaded and not just that the process exists. The event is made before
    // the process, which can then open it by name.
    GameStandIn()
    {
        const char* bin = getenv("KYV_BINARY_DIR");
        std::string data = std::string(bin ? bin : "") + "/tests/onlineinstaller/data/KyvGameFixture.exe";
        std::wstring exe(data.begin(), data.end());
        std::wstring event = L"KyvWizardGame_" + std::to_wstring(GetCurrentProcessId());
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
        std::wstring command = L"\"" + exe + L"\" d3d9 " + event + L" 120";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        if (CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                           &pi_))
            started = WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0;
        CloseHandle(ready);
    }
    // Ends the process and waits until it is gone, so that a later scan for running games cannot
    // still find it. If it was not started, pi_ is all zero and there is nothing to do.
    ~GameStandIn()
    {
        if (!pi_.hProcess)
            return;
        TerminateProcess(pi_.hProcess, 0);
        WaitForSingleObject(pi_.hProcess, 10000);
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }
    bool started = false;

private:
    PROCESS_INFORMATION pi_ = {};
};

// Runs the fixture's install to the completion page with every package delivered.
void RunToCompletion(CMainDlg& dlg, DownloadProgress& engine, const std::function<void(int, int)>& click)
{
    // The click comes in as a function because the fixture's Click is protected. One Next is
    // enough to start the installation only when the offer is declined, so callers set that first.
    // Whether page 4 was reached is for the caller to check.
    click(0, ID_WIZARD_NEXT);
    engine.fileSize = 3;
    engine.doneBytes = 3;
    engine.fStatus = FSTATUS_COMPLETE;
    PumpUntil([&] { return dlg.GetCurrentIndex() == 4; }, 15000, &dlg);
}

} // namespace

TEST_F(Wizard, SeedingFromTheTrayWithDialog132)
{
    // The product's own seeding time and the configured one are both 1200 s, so the time left does
    // not depend on which of the two is used.
    Add(GROUP_FIXED, L"Safe").germTime = 1200;
    config_.SetSeedingTime(1200);
    config_.SetOfferAccepted(0);
    CMainDlg& dlg = Open();
    RunToCompletion(dlg, engine_, [this](int page, int id) { Click(page, id); });
    ASSERT_EQ(4, dlg.GetCurrentIndex());
    notified_.clear();
    Click(4, ID_WIZARD_FINISH);
    ASSERT_TRUE(dlg.IsSeeding());
    EXPECT_FALSE(IsWindowVisible(dlg.m_hWnd));
    ASSERT_EQ(1u, notified_.size());
    // NIF_MESSAGE, NIF_ICON and NIF_TIP, 1 + 2 + 4.
    EXPECT_EQ(0x07u, notified_[0].flags) << "a tip, no balloon";
    EXPECT_EQ(L"Kyv安全中心 测试", notified_[0].tip);

    // 500 s in: 700 s left, shown as 11 minutes; a second click meanwhile is ignored;
    // "最小化" puts the icon back.
    now_ += 500000;
    {
        // 1200 s less 500 s leave 700 s, which are 11 minutes and 40 seconds. The second click
        // comes from the helper thread while the dialog is open; its SendMessageW returns because
        // the dialog's loop serves the main window too, and no second dialog opens.
        FinishAnswer answer(IDOK, [&](HWND) {
            EXPECT_FALSE(dlg.IsTrayIconShown()) << "the icon is away while the dialog is open";
            SendMessageW(dlg.m_hWnd, WM_TRAY_NOTIFY, 0x81, WM_LBUTTONUP);
        });
        notified_.clear();
        // Returns only when the dialog is closed again, since the click's handler runs it modally.
        // The text read by the helper is complete by then.
        SendMessageW(dlg.m_hWnd, WM_TRAY_NOTIFY, 0x81, WM_LBUTTONUP);
        EXPECT_NE(std::wstring::npos, answer.text.find(L"11分钟")) << "700 s left";
    }
    EXPECT_FALSE(dlg.IsFinishDialogOpen());
    EXPECT_TRUE(dlg.IsTrayIconShown());
    ASSERT_FALSE(notified_.empty());
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), notified_.back().message);
    EXPECT_EQ(L"Kyv安全中心 测试", notified_.back().tip);
    EXPECT_TRUE(IsWindow(dlg.m_hWnd));
    int code = -1;
    // The button that minimises the dialog must not end the installer, so no WM_QUIT may be
    // waiting.
    EXPECT_FALSE(Quit(&code));

    // The seeding time runs out while the dialog is open: it closes with the installer.
    {
        // No button is pressed here. The helper posts the end of the seeding time to the main
        // window and then waits up to 15 s for the dialog to go away by itself.
        FinishAnswer answer(0, [&](HWND dialog) {
            PostMessageW(dlg.m_hWnd, WM_TIMER, CMainDlg::kTimerSeedingEnd, 0);
            for (int i = 0; i < 1500 && IsWindow(dialog); ++i)
                Sleep(10);
            EXPECT_FALSE(IsWindow(dialog));
        });
        SendMessageW(dlg.m_hWnd, WM_TRAY_NOTIFY, 0x81, WM_LBUTTONUP);
    }
    EXPECT_TRUE(PumpUntil([&] { return Quit(&code); }, 3000));
    EXPECT_EQ(2, code);
    EXPECT_FALSE(dlg.IsTrayIconShown());
    EXPECT_FALSE(IsWindow(dlg.m_hWnd));
}

TEST_F(Wizard, SeedingEndsTable)
{
    // A way for the seeding to end, with the events that lead to it and the time it may take.
    // Fields left at false or 0 mean that the event does not happen in that row.
    struct Row
    {
        const char* what;
        int seconds;         // seeding time
        bool addFails;       // the shell refuses the icon
        bool game;           // a listed game runs
        bool succeed;        // a task succeeded (something to seed)
        int clickAnswer;     // 0: no click; else the button of dialog 132
        UINT postTimer;      // a timer sent at once (0: none)
        DWORD within;        // ms
        bool realGame = false;  // the game is the stand-in program, seen by the real detection
    };
    const Row rows[] = {
        {"nothing to seed", 1200, false, false, false, 0, 0, 500},
        {"seeding time over", 3, false, false, true, 0, 0, 6000},
        {"a game starts", 1200, false, true, true, 0, 0, 3500},
        {"nothing seeds any more", 1200, false, false, true, 0, CMainDlg::kTimerSeedCheck, 1000},
        {"close from dialog 132", 1200, false, false, true, IDCANCEL, 0, 3000},
        {"the icon cannot be added", 1200, true, false, true, 0, 0, 500},
        // The first scan comes 10 s after the first 2-s timer.
        {"the stand-in game runs", 1200, false, false, true, 0, 0, 16000, true},
    };
    Add(GROUP_FIXED, L"Safe");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        bool game = false;
        // Refers to the variable of this round, which is changed to true further down, after
        // Finish: the game starts while the seeding already runs.
        wizardEnv_.gameRunning = [&game] { return game ? 1 : 0; };
        std::unique_ptr<GameStandIn> standIn;
        if (row.realGame) {
            // Without a function here the wizard uses its own detection, which needs the program's
            // name in the list of games and the program running.
            wizardEnv_.gameRunning = nullptr;
            config_.GameMode().SetList(L",KyvGameFixture,");
            standIn = std::make_unique<GameStandIn>();
            ASSERT_TRUE(standIn->started);
        }
        config_.SetSeedingTime(row.seconds);
        config_.SetOfferAccepted(0);
        notifyOk_ = true;
        CMainDlg& dlg = Open();
        // The row without success leaves the wizard on page 0 with no finished task, so there is
        // nothing to seed.
        if (row.succeed) {
            RunToCompletion(dlg, engine_, [this](int page, int id) { Click(page, id); });
            ASSERT_EQ(4, dlg.GetCurrentIndex());
        }
        // Refusal is switched on after the installation, so that it concerns the seeding icon.
        notifyOk_ = !row.addFails;
        notified_.clear();
        // Sent to the main window directly, as one of the rows is not on the completion page and
        // has no Finish button to click.
        Command(dlg.m_hWnd, ID_WIZARD_FINISH);
        game = row.game;
        int code = -1;
        DWORD start = GetTickCount();
        if (row.postTimer) {
            // The tasks stop reporting a complete file, and the timer, posted at once, makes the
            // wizard look at them without a wait.
            engine_.fStatus = 0;  // no task seeds
            PostMessageW(dlg.m_hWnd, WM_TIMER, row.postTimer, 0);
        }
        if (row.clickAnswer) {
            FinishAnswer answer(row.clickAnswer);
            SendMessageW(dlg.m_hWnd, WM_TRAY_NOTIFY, 0x81, WM_LBUTTONUP);
        }
        // Each row ends within seconds where the seeding time left would be 20 minutes; the
        // slack is for a loaded machine.
        EXPECT_TRUE(PumpUntil([&] { return Quit(&code); }, row.within + 2000));
        // The tighter of the two limits. PumpUntil triples its time, so a row of 500 ms may pump
        // for 7.5 s, but it fails here when it took more than 4.5 s.
        EXPECT_LE(GetTickCount() - start, row.within + 4000);
        EXPECT_EQ(2, code);
        EXPECT_FALSE(IsWindow(dlg.m_hWnd));
        EXPECT_FALSE(dlg.IsTrayIconShown()) << "no icon is left";
        bool added = false;
        // A call to add the icon counts only if the shell accepted it, so the refused one leaves
        // added at false.
        for (const NotifyCall& call : notified_)
            added = added || (call.message == NIM_ADD && notifyOk_);
        EXPECT_EQ(row.succeed && !row.addFails, added);
        dialog_.reset();
        Pump(50);
        // The next round starts with downloads that have not begun. With the old values its tasks
        // would be complete at the first poll.
        engine_ = {};
    }
}

// --- the tray icon in the shell -----------------------------------------------------------------

namespace {

// The shell's tray window: a taskbar at the bottom of a Wine virtual desktop with its shell on.
// A bare display has none (Wine accepts the icon there and shows nothing).
HWND ShellTray()
{
    // Null when there is no taskbar or it is hidden; the test that needs one is then skipped.
    HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
    return tray && IsWindowVisible(tray) ? tray : nullptr;
}

// The shell lines its icons up from the tray's right edge, one small icon with a 2-px border
// on each side per place: the only icon sits in the rightmost place.
RECT RightmostIconPlace(HWND tray)
{
    RECT rect = {};
    GetWindowRect(tray, &rect);
    // With small icons of 16 pixels a place is 16 + 2 * 2 = 20 pixels wide and high.
    int cx = GetSystemMetrics(SM_CXSMICON) + 4, cy = GetSystemMetrics(SM_CYSMICON) + 4;
    return RECT{rect.right - cx, rect.top, rect.right, rect.top + cy};
}

// Read from the screen itself, so the result holds what the shell has drawn there. Two readings of
// the same rectangle can be compared as they are.
std::vector<COLORREF> ScreenPixels(const RECT& r)
{
    std::vector<COLORREF> pixels;
    HDC screen = GetDC(nullptr);
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            pixels.push_back(GetPixel(screen, x, y));
    ReleaseDC(nullptr, screen);
    return pixels;
}

// A left click as mouse input: the system finds the window under the cursor.
void RealClick(POINT at)
{
    INPUT input[3] = {};
    for (INPUT& i : input)
        i.type = INPUT_MOUSE;
    // Absolute mouse positions run from 0 to 65535 over the screen. On one 1024 pixels wide the
    // last column, 1023, gives 65535.
    input[0].mi.dx = at.x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
    input[0].mi.dy = at.y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
    input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    // The move and both button events go in with one call, so no other input can come between
    // them.
    SendInput(3, input, sizeof(INPUT));
}

} // namespace

// Run by tray-shell.sh inside a virtual desktop with its shell on: the real shell shows the icon
// (and the balloon) and a real click on it reaches the main window, while installing and while
// seeding (dialog 132, then 关 闭).
TEST_F(Wizard, TrayIconClickedInTheShell)
{
    if (!ShellTray())
        GTEST_SKIP() << "no shell taskbar on this display: tray-shell.sh runs this in a virtual desktop";
    CoInitialize(nullptr);
    // The real shell gets the icon here, so notified_ records nothing and the test looks at the
    // screen instead.
    wizardEnv_.notifyIcon = WizardEnv::System().notifyIcon;
    Add(GROUP_FIXED, L"Safe").germTime = 1200;
    config_.SetSeedingTime(1200);
    config_.SetOfferAccepted(0);
    CMainDlg& dlg = Open();
    RECT place = RightmostIconPlace(ShellTray());
    POINT centre = {(place.left + place.right) / 2, (place.top + place.bottom) / 2};
    // The place as it looks without an icon, taken before the first one is added. The later
    // readings are compared with it, at the end for equality.
    std::vector<COLORREF> empty = ScreenPixels(place);

    Click(0, ID_WIZARD_NEXT);
    ASSERT_EQ(3, VisiblePage());
    SendMessageW(dlg.m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_TRUE(dlg.IsTrayIconShown());
    ASSERT_FALSE(IsWindowVisible(dlg.m_hWnd));
    Pump(3000);  // the shell shows a balloon 2 s after the icon
    if (ScreenPixels(place) == empty)
        GTEST_SKIP() << "the shell accepted the icon but shows nothing in its rightmost place";
    CaptureWindow(GetDesktopWindow(), L"tray-shell-balloon.png");
    // The click is put into the system's input and takes its way through the shell, so the window
    // comes back some time later, while the pump runs.
    RealClick(centre);
    EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(dlg.m_hWnd) != FALSE; }, 5000)) << "the click brings it back";
    EXPECT_FALSE(dlg.IsTrayIconShown());

    // Seeding: the icon again; a click 500 s in opens dialog 132 with 11 minutes; 关 闭 ends it.
    engine_.fileSize = engine_.doneBytes = 3;
    // The downloads complete only now. Until here the tasks had no progress, which kept the wizard
    // on the progress page.
    engine_.fStatus = FSTATUS_COMPLETE;
    ASSERT_TRUE(PumpUntil([&] { return dlg.GetCurrentIndex() == 4; }, 15000, &dlg));
    Click(4, ID_WIZARD_FINISH);
    ASSERT_TRUE(dlg.IsSeeding());
    Pump(500);
    EXPECT_NE(empty, ScreenPixels(place)) << "the seeding icon shows";
    now_ += 500000;
    int code = -1;
    {
        // COM is set up for each thread on its own, and this action runs on the helper thread, so
        // it needs its own CoInitialize to write the picture.
        FinishAnswer answer(IDCANCEL, [](HWND) {
            CoInitialize(nullptr);
            CaptureWindow(GetDesktopWindow(), L"tray-shell-132.png");
            CoUninitialize();
        });
        RealClick(centre);
        // The click arrives while the pump runs, so the dialog opens inside this call. Its close
        // button ends the installer, and the WM_QUIT that follows makes the condition true.
        EXPECT_TRUE(PumpUntil([&] { return Quit(&code); }, 15000));
        EXPECT_NE(std::wstring::npos, answer.text.find(L"11分钟"));
    }
    EXPECT_EQ(2, code);
    EXPECT_FALSE(dlg.IsTrayIconShown());
    Pump(500);
    EXPECT_EQ(empty, ScreenPixels(place)) << "no icon is left in the shell";
}
