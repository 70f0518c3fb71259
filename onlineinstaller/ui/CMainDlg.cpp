/*
 * Drives the install from the first page to the quit message. Button commands change the page
 * until Install() has tasks; then the manager's end-of-task notices come back as posted
 * WM_TASK_ENDED messages, and short one-shot timers start the next task. ID_INSTALL_FINISHED
 * brings up the results, after which the window closes or hides behind a tray icon while
 * StartSeeding()'s timers run. The ways out meet in CloseWizard(), which works once. Flags such as
 * installing_, seeding_ and closing_ tell the handlers which phase they are in, since the same
 * messages arrive in several of them.
 */
#include "onlineinstaller/ui/CMainDlg.h"

#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CCancelMsgBox.h"
#include "onlineinstaller/ui/CRender.h"
#include "winlib/WlAppModule.h"
#include "winlib/WlString.h"

#include <algorithm>

namespace {

// Without WS_VISIBLE the window starts hidden, and without a sizing border the user cannot resize
// it.
const DWORD kMainStyle = 0x02CA0080;  // WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | 0x80

struct PageEntry
{
    const wchar_t* name;
    int id;
};
// Indexed by page number, so the order must match GetPage() and the create calls in OnCreate(); id
// becomes the child window's control id.
const PageEntry kPages[PAGE_COUNT] = {
    {L"SelectProduct", 101}, {L"SelectDetailPath", 114}, {L"SelectIEPage", 116},
    {L"InstallProductPage", 121}, {L"InstallComplete", 124},
};

} // namespace

CMainDlg::CMainDlg(CInstallerApp& app) : CMainDlg(WizardEnv::FromApp(app)) {}

CMainDlg::CMainDlg(const WizardEnv& env) : env_(env)
{
    // The answer 2 means "cancel the install"; Cancel() takes any other value as "go on".
    confirmCancel = [](HWND owner, const std::wstring& caption) {
        CCancelMsgBox box(caption);
        return box.DoModal(owner);
    };
}

CMainDlg::~CMainDlg()
{
    // The message loop holds a pointer to this object, so it is taken off first. DestroyWindow()
    // then runs OnDestroy() while the page members still exist.
    if (filterAdded_) {
        if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop()) {
            loop->RemoveMessageFilter(this);
            loop->RemoveIdleHandler(this);
        }
    }
    if (m_hWnd)
        DestroyWindow();
}

std::wstring CMainDlg::TitleText() const
{
    return env_.config ? env_.config->GetTitle().GetText() : std::wstring();
}

HWND CMainDlg::CreateMain(HWND parent)
{
    SIZE size = {490, 372};
    if (env_.config)
        size = env_.config->GetMainWindowSize();
    RECT rect = {0, 0, size.cx, size.cy};
    return Create(parent, &rect, nullptr, kMainStyle, 0, nullptr);
}

void CMainDlg::CloseWizard(int code)
{
    if (closing_)
        return;
    // Set before anything is taken down, so a nested or repeated call returns above and a single
    // quit message is posted.
    closing_ = true;
    // The seeding phase may end while dialog 132 is open: it goes with the installer.
    if (finishDialog_ && finishDialog_->m_hWnd)
        finishDialog_->EndDialog(2);
    // The icon is identified by the window handle, so it has to go before the window does.
    UpdateTrayIcon(false, std::wstring(), false);
    if (m_hWnd)
        DestroyWindow();
    ::PostQuitMessage(code);
}

CWizardPageBase* CMainDlg::GetPage(int index)
{
    switch (index) {
    case 0: return &page0_;
    case 1: return &page1_;
    case 2: return &page2_;
    case 3: return &page3_;
    case 4: return &page4_;
    default: return nullptr;
    }
}

void CMainDlg::HideAllPages()
{
    // navigation_ holds just pages 0 to 2; the progress and result pages have to be hidden by
    // name.
    for (CWizardPageBase* page : navigation_)
        page->Show(false);
    page3_.Show(false);
    if (page4_.m_hWnd)
        page4_.Show(false);
}

int CMainDlg::ShowPage(int index)
{
    // The index is stored even when the page is out of range: Install() calls ShowPage(3) for that
    // effect, gets -1 and shows page 3 itself.
    current_ = index;
    if (index < 0 || index >= static_cast<int>(navigation_.size()))
        return -1;
    HideAllPages();
    navigation_[index]->Show(true);
    return 0;
}

BOOL CMainDlg::PreTranslateMessage(MSG* msg)
{
    if (!m_hWnd)
        return FALSE;
    // Enter runs the visible page's default action and is swallowed here; without a visible page
    // it falls through to the normal dialog keys.
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        for (int i = 0; i < PAGE_COUNT; ++i) {
            CWizardPageBase* page = GetPage(i);
            HWND hwnd = page->GetHwnd();
            if (hwnd && ::IsWindow(hwnd) && ::IsWindowVisible(hwnd)) {
                page->DefaultAction();
                return TRUE;
            }
        }
    }
    return ::IsDialogMessageW(m_hWnd, msg);
}

LRESULT CMainDlg::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CSetupConfig* config = env_.config;
    // Set before the pages exist, so that their first drawing already finds the configured fonts.
    CRender::SetConfig(config);
    SIZE size = config ? config->GetMainWindowSize() : SIZE{490, 372};
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    CentreWindow(m_hWnd);
    SetDialogIcons(m_hWnd);
    if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop()) {
        filterAdded_ = loop->AddMessageFilter(this);
        loop->AddIdleHandler(this);
    }
    ::SetWindowPos(m_hWnd, nullptr, -10000, -10000, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(SW_HIDE);

    if (CInstallManager* manager = env_.manager) {
        HWND self = m_hWnd;
        // Posting hands the notice to this window's thread, whichever thread reports the end. The
        // lambda keeps the handle, not this object, and OnDestroy() replaces it.
        manager->postTaskEnded = [self] { ::PostMessageW(self, WM_TASK_ENDED, 0, 0); };
        GetDownloadTaskEnv().postTaskEnded = manager->postTaskEnded;
    }
    // Init() comes before Create(), so a page has its environment when its own WM_CREATE arrives.
    // The pages get the address of env_, which must outlive them.
    page0_.Init(&env_);
    page1_.Init(&env_);
    page2_.Init(&env_);
    page3_.Init(&env_);
    page4_.Init(&env_);
    RECT client = {};
    ::GetClientRect(m_hWnd, &client);
    // Pages fill the client area and are created without WS_VISIBLE; ShowPage(0) below reveals the
    // first one.
    auto create = [&](auto& page, int index) {
        page.Create(m_hWnd, &client, kPages[index].name, WS_CHILD, 0,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPages[index].id)));
    };
    create(page0_, 0);
    create(page1_, 1);
    create(page2_, 2);
    create(page3_, 3);
    create(page4_, 4);
    navigation_ = {&page0_, &page1_, &page2_};
    if (config)
        config->SetPageCount(PAGE_COUNT);
    ShowPage(0);
    if (config)
        SetWindowText(config->GetTitle().GetText().c_str());
    return 0;
}

void CMainDlg::StopTimers()
{
    if (m_hWnd) {
        KillTimer(kTimerSeedingEnd);
        KillTimer(kTimerNext);
        KillTimer(kTimerFirst);
        KillTimer(kTimerGame);
        KillTimer(kTimerSeedCheck);
    }
    page3_.StopTimers();
}

LRESULT CMainDlg::OnDestroy(UINT, WPARAM, LPARAM, BOOL&)
{
    UpdateTrayIcon(false, std::wstring(), false);
    // From here on UpdateTrayIcon() refuses to add an icon, even if asked to show one.
    destroyed_ = true;
    StopTimers();
    if (filterAdded_) {
        if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop()) {
            loop->RemoveMessageFilter(this);
            loop->RemoveIdleHandler(this);
        }
        filterAdded_ = false;
    }
    if (env_.manager) {
        // An empty lambda rather than a null function: a late call does nothing, where calling a
        // null std::function would throw.
        env_.manager->postTaskEnded = [] {};
        GetDownloadTaskEnv().postTaskEnded = [] {};
    }
    return 0;
}

LRESULT CMainDlg::OnClose(UINT, WPARAM, LPARAM, BOOL&)
{
    Cancel();
    return 0;
}

LRESULT CMainDlg::OnCancel(WORD, WORD, HWND, BOOL&)
{
    Cancel();
    return 0;
}

void CMainDlg::Cancel()
{
    // First the report for the page being left, then the decision to ask or close. Page 0 reports
    // only if it has products, and the result page reports nothing.
    switch (current_) {
    case 0:
        if (page0_.HasProducts())
            env_.Report(STATUS_SELECT_CANCEL);
        break;
    case 1:
        env_.Report(STATUS_FOLDERS_CANCEL);
        break;
    case 2:
        env_.Report(STATUS_OFFER_CANCEL);
        break;
    case 3:
        page3_.CancelReport(STATUS_PROGRESS_CANCEL);
        break;
    default:
        break;
    }
    if (page3_.m_hWnd && ::IsWindowVisible(page3_.m_hWnd)) {
        // Without a confirmCancel function the answer is 1, so a running install continues. On
        // page 3 two reports go out: the cancel request, then the user's answer.
        INT_PTR answer = confirmCancel ? confirmCancel(::GetActiveWindow(), TitleText()) : 1;
        if (answer == 2) {
            page3_.CancelReport(STATUS_CANCEL_CONFIRMED);
            CloseWizard(2);
        } else {
            page3_.CancelReport(STATUS_CANCEL_CONTINUE);
        }
        return;
    }
    CloseWizard(2);
}

// The query may still be vetoed by another program: nothing is taken down here. Only the
// end of the session itself shuts the installer down.
LRESULT CMainDlg::OnQueryEndSession(UINT, WPARAM, LPARAM, BOOL&)
{
    return TRUE;
}

LRESULT CMainDlg::OnEndSession(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    // A zero wParam means the session end was called off, so the installer carries on.
    if (!wParam || sessionEnded_)
        return 0;
    sessionEnded_ = true;
    // Timers and notifications stop before the shutdown, so that neither reaches a manager that is
    // being taken down.
    StopTimers();
    if (env_.manager)
        env_.manager->SetNotify(nullptr);
    if (env_.shutdown)
        env_.shutdown();
    // The model and the manager are gone with the shutdown.
    env_.manager = nullptr;
    env_.config = nullptr;
    CRender::SetConfig(nullptr);
    CloseWizard(2);
    return 0;
}

LRESULT CMainDlg::OnSysCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    // Windows uses the low four bits of the command itself, so they are masked off before the
    // comparison.
    if ((wParam & 0xFFF0) == SC_MINIMIZE && ProgressPageShown()) {
        HideToTray();
        return 0;
    }
    if ((wParam & 0xFFF0) == SC_RESTORE) {
        // The default handling runs first so that the rectangle read next is the restored one. A
        // parked window 490 wide at x = -10000 has its right edge at -9510, so it is centred
        // again.
        LRESULT result = DefWindowProc();
        RECT rect = {};
        ::GetWindowRect(m_hWnd, &rect);
        if (rect.right <= 0)
            CentreWindow(m_hWnd);
        return result;
    }
    handled = FALSE;
    return 0;
}

LRESULT CMainDlg::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    switch (wParam) {
    case kTimerSeedingEnd:
        // Windows timers repeat until killed, so the one-shot ones are killed before their work is
        // done.
        KillTimer(kTimerSeedingEnd);
        CloseWizard(2);
        break;
    case kTimerGame: {
        // The gameRunning hook takes precedence over the configuration; with neither, no game
        // counts as running.
        int game = env_.gameRunning ? env_.gameRunning() : (env_.config ? env_.config->IsGameRunning() : 0);
        if (game) {
            KillTimer(kTimerGame);
            CloseWizard(2);
        }
        break;
    }
    case kTimerSeedCheck: {
        DWORD seconds = (env_.Tick() - seedingStart_) / 1000;
        if (!env_.manager || !env_.manager->CheckSeeding(static_cast<int>(seconds))) {
            KillTimer(kTimerSeedCheck);
            CloseWizard(2);
        }
        break;
    }
    case kTimerNext:
        KillTimer(kTimerNext);
        if (env_.manager)
            env_.manager->StartNext();
        break;
    case kTimerFirst:
        KillTimer(kTimerFirst);
        if (env_.manager)
            env_.manager->StartFirst();
        break;
    default:
        handled = FALSE;
        break;
    }
    return 0;
}

LRESULT CMainDlg::OnTaskEnded(UINT, WPARAM, LPARAM, BOOL&)
{
    // Setting a timer that is already pending restarts it, so several notices within 200 ms lead
    // to one StartNext().
    if (installing_ && !closing_)
        SetTimer(kTimerNext, 200);
    return 0;
}

LRESULT CMainDlg::OnPageSkip(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    // wParam is unsigned, so this one test also rejects negative page numbers.
    if (wParam > 4)
        return -1;
    CWizardPageBase* page = GetPage(static_cast<int>(wParam));
    if (page && page->GetHwnd() && ::IsWindow(page->GetHwnd()))
        page->DefaultAction();
    return 0;
}

LRESULT CMainDlg::OnPagePark(UINT, WPARAM, LPARAM, BOOL&)
{
    ::SetWindowPos(m_hWnd, nullptr, -10000, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
}

LRESULT CMainDlg::OnBack(WORD, WORD, HWND, BOOL&)
{
    if (current_ <= 0)
        return 0;
    // Back passes over page 1, the detail page: from page 2 it goes to 0, just as from page 1.
    int index = current_ - 1;
    if (index == 1)
        index = 0;
    ShowPage(index);
    return 0;
}

LRESULT CMainDlg::OnNext(WORD, WORD, HWND, BOOL&)
{
    // Without an accepted offer there is no further page to show, so Next installs at once.
    if (!env_.config || !env_.config->IsOfferAccepted()) {
        Install();
        return 0;
    }
    if (current_ < static_cast<int>(navigation_.size()) - 1) {
        // Next passes over page 1 as well: from 0 the index becomes 1 and page 2 is shown. On page
        // 2, the last in the list, nothing happens.
        int index = current_ == 0 ? 1 : current_;
        ShowPage(index + 1);
    }
    return 0;
}

LRESULT CMainDlg::OnCustom(WORD, WORD, HWND, BOOL&)
{
    if (current_ < 2)
        ShowPage(current_ + 1);
    return 0;
}

LRESULT CMainDlg::OnInstall(WORD, WORD, HWND, BOOL&)
{
    Install();
    return 0;
}

void CMainDlg::Install()
{
    // A second Install command, such as a double click, must not build the tasks again.
    if (installing_)
        return;
    CInstallManager* manager = env_.manager;
    if (manager && manager->BuildTasks()) {
        installing_ = true;
        HideAllPages();
        ShowPage(3);
        page3_.StartTimers();
        page3_.Show(true);
        ::UpdateWindow(page3_.m_hWnd);
        // The first task starts from a timer, so this handler returns and the page is painted
        // before the work begins.
        SetTimer(kTimerFirst, 200);
        return;
    }
    if (!env_.Silent()) {
        // With no tasks to run, other top-level windows of this class are restored and brought
        // forward before this one closes.
        for (HWND w = ::FindWindowExW(nullptr, nullptr, L"KyvInstallMain", nullptr); w;
             w = ::FindWindowExW(nullptr, w, L"KyvInstallMain", nullptr)) {
            if (w == m_hWnd)
                continue;
            ::ShowWindow(w, SW_RESTORE);
            ::SetForegroundWindow(w);
        }
    }
    CloseWizard(2);
}

LRESULT CMainDlg::OnHide(WORD, WORD, HWND, BOOL&)
{
    HideToTray();
    return 0;
}

LRESULT CMainDlg::OnFinished(WORD, WORD, HWND, BOOL&)
{
    if (env_.Silent()) {
        CloseWizard(2);
        return 0;
    }
    if (::IsIconic(m_hWnd) || !::IsWindowVisible(m_hWnd))
        UpdateTrayIcon(true, wl::LoadResString(IDS_TRAY_DONE), true);
    HideAllPages();
    // Set directly because page 4 is outside navigation_; Cancel() then closes without a question.
    current_ = 4;
    page4_.FillResults();
    page4_.Show(true);
    return 0;
}

LRESULT CMainDlg::OnWizardFinish(WORD, WORD, HWND, BOOL&)
{
    StartSeeding();
    return 0;
}

namespace {

// Copies at most N - 1 characters and always terminates: a 64-character field keeps the first 63
// of a longer text.
template <size_t N>
void CopyCut(wchar_t (&field)[N], const std::wstring& text)
{
    size_t n = std::min(text.size(), N - 1);
    text.copy(field, n);
    field[n] = L'\0';
}

} // namespace

bool CMainDlg::UpdateTrayIcon(bool show, const std::wstring& text, bool balloon)
{
    NOTIFYICONDATAW data = {};
    // The record with the balloon fields (936 bytes in the 32-bit build).
    data.cbSize = NOTIFYICONDATAW_V2_SIZE;
    data.hWnd = m_hWnd;
    data.uID = kTrayIconId;
    auto call = [this](DWORD message, NOTIFYICONDATAW* d) {
        return env_.notifyIcon ? env_.notifyIcon(message, d) : ::Shell_NotifyIconW(message, d);
    };
    if (destroyed_ || !show) {
        if (iconShown_ && data.hWnd)
            call(NIM_DELETE, &data);
        iconShown_ = false;
        return true;
    }
    // With no text or no window nothing changes, and the present state is returned.
    if (text.empty() || !m_hWnd)
        return iconShown_;
    // Both strings are filled in below, but the shell reads just the one whose flag is set.
    data.uFlags = NIF_MESSAGE | NIF_ICON | (balloon ? NIF_INFO : NIF_TIP);
    data.uCallbackMessage = WM_TRAY_NOTIFY;
    data.hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_TRAY));
    CopyCut(data.szTip, text);
    CopyCut(data.szInfo, text);
    data.uTimeout = 5000;
    CopyCut(data.szInfoTitle, TitleText());
    data.dwInfoFlags = 0;
    // Modifying fails if the shell no longer knows the icon, so adding it is tried next.
    bool ok = iconShown_ && call(NIM_MODIFY, &data);
    if (!ok)
        ok = call(NIM_ADD, &data) != FALSE;
    iconShown_ = ok;
    if (ok) {
        iconText_ = text;
        iconBalloon_ = balloon;
    }
    return ok;
}

bool CMainDlg::ProgressPageShown()
{
    // IsWindowVisible() also needs the parent to be visible, so this is false while the main
    // window is hidden in the tray, but true while it is minimised.
    return page3_.m_hWnd && ::IsWindowVisible(page3_.m_hWnd);
}

void CMainDlg::HideToTray()
{
    // Never hidden without an icon to come back through.
    if (ProgressPageShown() && UpdateTrayIcon(true, wl::LoadResString(IDS_TRAY_INSTALLING), true))
        ShowWindow(SW_HIDE);
    else
        ShowWindow(SW_MINIMIZE);
}

LRESULT CMainDlg::OnSize(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    handled = FALSE;
    // While seeding, the icon is the only way back to the installer, so size changes must not
    // remove it.
    if (seeding_)
        return 0;
    if (wParam == SIZE_RESTORED)
        UpdateTrayIcon(false, std::wstring(), false);
    else if (wParam == SIZE_MINIMIZED && ProgressPageShown())
        UpdateTrayIcon(true, wl::LoadResString(IDS_TRAY_INSTALLING), true);
    return 0;
}

LRESULT CMainDlg::OnShowWindow(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    handled = FALSE;
    if (seeding_)
        return 0;
    // Showing the window removes the icon. The hide in HideToTray() also passes through here and
    // refreshes the icon it has just added.
    if (wParam)
        UpdateTrayIcon(false, std::wstring(), false);
    else if (ProgressPageShown())
        UpdateTrayIcon(true, wl::LoadResString(IDS_TRAY_INSTALLING), true);
    return 0;
}

LRESULT CMainDlg::OnTaskbarCreated(UINT, WPARAM, LPARAM, BOOL&)
{
    // Explorer restarted and forgot the icon: add it again.
    if (iconShown_ && !iconText_.empty()) {
        // Cleared so that UpdateTrayIcon() goes straight to adding instead of modifying an icon
        // that Explorer has lost.
        iconShown_ = false;
        bool ok = UpdateTrayIcon(true, iconText_, false);
        if (!ok && seeding_ && !finishOpen_)
            CloseWizard(2);
    }
    return 0;
}

LRESULT CMainDlg::OnTrayNotify(UINT, WPARAM, LPARAM lParam, BOOL&)
{
    if (static_cast<UINT>(lParam) != WM_LBUTTONUP || closing_)
        return 1;
    if (!seeding_) {
        ShowWindow(::IsIconic(m_hWnd) ? SW_RESTORE : SW_SHOW);
        CentreWindow(m_hWnd);
        ::BringWindowToTop(m_hWnd);
        return 1;
    }
    if (finishOpen_)
        return 1;
    int total = env_.config ? env_.config->GetSeedingTime() : 0;
    DWORD elapsed = (env_.Tick() - seedingStart_) / 1000;
    // Clamped at zero: 300 s in total with 120 s gone leaves 180, and with 400 s gone leaves 0.
    int left = static_cast<DWORD>(total) > elapsed ? total - static_cast<int>(elapsed) : 0;
    CFinishDialog dialog;
    dialog.SetCaptionAndSeconds(TitleText(), left);
    // DoModal() keeps dispatching messages, so these are set first: finishOpen_ stops a second
    // dialog, and finishDialog_ lets CloseWizard() end this one.
    finishOpen_ = true;
    finishDialog_ = &dialog;
    UpdateTrayIcon(false, std::wstring(), false);
    INT_PTR result = dialog.DoModal(::GetActiveWindow());
    // The dialog lives on this stack frame, so the pointer must not outlast it.
    finishDialog_ = nullptr;
    if (result == 2 || closing_) {
        CloseWizard(2);
        return 1;
    }
    finishOpen_ = false;
    // Seeding goes on only with the icon to reach it.
    if (!UpdateTrayIcon(true, TitleText(), false))
        CloseWizard(2);
    return 1;
}

void CMainDlg::StartSeeding()
{
    // Set before the window is hidden, so that OnShowWindow() leaves the seeding icon alone.
    seeding_ = true;
    seedingStart_ = env_.Tick();
    if (!env_.manager || !env_.manager->HasTaskToSeed()) {
        UpdateTrayIcon(false, std::wstring(), false);
        CloseWizard(2);
        return;
    }
    // Never seeds hidden: without the icon the installer closes instead.
    if (!UpdateTrayIcon(true, TitleText(), false)) {
        CloseWizard(2);
        return;
    }
    ShowWindow(SW_HIDE);
    int seconds = env_.config ? env_.config->GetSeedingTime() : 1;
    KillTimer(kTimerSeedingEnd);
    // At least one second is used, also for a zero or negative setting; 300 s becomes 300000 ms.
    // Whichever of the three timers first finds a reason to stop closes the installer.
    SetTimer(kTimerSeedingEnd, static_cast<UINT>(std::max(seconds, 1)) * 1000u);
    SetTimer(kTimerGame, 2000);
    SetTimer(kTimerSeedCheck, 60000);
}
