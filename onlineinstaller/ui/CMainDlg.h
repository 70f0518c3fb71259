// The installer's top-level window "KyvInstallMain": owns the five wizard pages and moves
// between them, starts the install sequence (its 200 ms timers start the tasks; page 3's
// timers drive them), shows the result page, asks before a running install is cancelled,
// answers the end of the session, and closes the installer with the quit code 2.
#pragma once

#include "onlineinstaller/ui/CFinishDialog.h"
#include "onlineinstaller/ui/CInstallCompletePage.h"
#include "onlineinstaller/ui/CInstallProductPage.h"
#include "onlineinstaller/ui/CSelectDetailPathPage.h"
#include "onlineinstaller/ui/CSelectIEPage.h"
#include "onlineinstaller/ui/CSelectProductPage.h"
#include "onlineinstaller/ui/WizardEnv.h"
#include "winlib/WlMessageLoop.h"
#include "winlib/WlWindow.h"

#include <functional>
#include <vector>

class CInstallerApp;

class CMainDlg : public wl::CWindowImpl<CMainDlg>, public wl::IMessageFilter, public wl::IIdleHandler
{
public:
    WL_DECLARE_WND_CLASS(L"KyvInstallMain", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1)

    enum
    {
        kTimerSeedingEnd = 10000,
        kTimerNext = 10001,
        kTimerFirst = 10002,
        kTimerGame = 10003,
        kTimerSeedCheck = 10004,
        kTrayIconId = 0x81,
    };

    explicit CMainDlg(CInstallerApp& app);
    explicit CMainDlg(const WizardEnv& env);
    ~CMainDlg() override;

    // Registers the class on first use and creates the (hidden) window; null on failure.
    HWND CreateMain(HWND parent = nullptr);
    // DestroyWindow, then PostQuitMessage with the code.
    void CloseWizard(int code);
    // -1 (and only the index set) outside the navigation list.
    int ShowPage(int index);
    void HideAllPages();
    int GetCurrentIndex() const { return current_; }
    CWizardPageBase* GetPage(int index);
    CInstallProductPage& ProgressPage() { return page3_; }
    CInstallCompletePage& CompletePage() { return page4_; }
    WizardEnv& Env() { return env_; }

    // The cancel confirmation (dialog 131); replaced by tests that do not drive the dialog.
    std::function<INT_PTR(HWND owner, const std::wstring& caption)> confirmCancel;

    // The tray icon: removed when show is false (or the window is gone); else, with a text,
    // modified or added, as a balloon or as a tip. False when the shell refused it.
    bool UpdateTrayIcon(bool show, const std::wstring& text, bool balloon);
    bool IsTrayIconShown() const { return iconShown_; }
    bool IsSeeding() const { return seeding_; }
    bool IsFinishDialogOpen() const { return finishOpen_; }

    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL OnIdle() override { return FALSE; }

    WL_BEGIN_MSG_MAP(CMainDlg)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_MESSAGE_HANDLER(WM_CLOSE, OnClose)
        WL_MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        WL_MESSAGE_HANDLER(WM_QUERYENDSESSION, OnQueryEndSession)
        WL_MESSAGE_HANDLER(WM_ENDSESSION, OnEndSession)
        WL_MESSAGE_HANDLER(WM_SYSCOMMAND, OnSysCommand)
        WL_MESSAGE_HANDLER(WM_TIMER, OnTimer)
        WL_MESSAGE_HANDLER(WM_TASK_ENDED, OnTaskEnded)
        WL_MESSAGE_HANDLER(WM_PAGE_SKIP, OnPageSkip)
        WL_MESSAGE_HANDLER(WM_PAGE_PARK, OnPagePark)
        WL_MESSAGE_HANDLER(WM_TRAY_NOTIFY, OnTrayNotify)
        WL_MESSAGE_HANDLER(WM_SIZE, OnSize)
        WL_MESSAGE_HANDLER(WM_SHOWWINDOW, OnShowWindow)
        WL_MESSAGE_HANDLER(taskbarCreated_, OnTaskbarCreated)
        WL_COMMAND_ID_HANDLER(IDOK, OnOk)
        WL_COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_BACK, OnBack)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_NEXT, OnNext)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_INSTALL, OnInstall)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_HIDE, OnHide)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_CUSTOM, OnCustom)
        WL_COMMAND_ID_HANDLER(ID_INSTALL_FINISHED, OnFinished)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_FINISH, OnWizardFinish)
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnQueryEndSession(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnEndSession(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnSysCommand(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTaskEnded(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnPageSkip(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnPagePark(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTrayNotify(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnShowWindow(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTaskbarCreated(UINT, WPARAM, LPARAM, BOOL&);
    bool ProgressPageShown();
    // Hides into the tray with balloon 167; minimises normally when the icon cannot be shown.
    void HideToTray();
    void StartSeeding();
    LRESULT OnOk(WORD, WORD, HWND, BOOL&) { return 0; }
    LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
    LRESULT OnBack(WORD, WORD, HWND, BOOL&);
    LRESULT OnNext(WORD, WORD, HWND, BOOL&);
    LRESULT OnInstall(WORD, WORD, HWND, BOOL&);
    LRESULT OnHide(WORD, WORD, HWND, BOOL&);
    LRESULT OnCustom(WORD, WORD, HWND, BOOL&);
    LRESULT OnFinished(WORD, WORD, HWND, BOOL&);
    LRESULT OnWizardFinish(WORD, WORD, HWND, BOOL&);
    void Cancel();
    void Install();
    void StopTimers();
    std::wstring TitleText() const;

    WizardEnv env_;
    CSelectProductPage page0_;
    CSelectDetailPathPage page1_;
    CSelectIEPage page2_;
    CInstallProductPage page3_;
    CInstallCompletePage page4_;
    std::vector<CWizardPageBase*> navigation_;
    int current_ = 0;
    bool filterAdded_ = false;
    bool closing_ = false;
    bool installing_ = false;
    bool sessionEnded_ = false;
    bool seeding_ = false;
    bool finishOpen_ = false;
    bool destroyed_ = false;
    bool iconShown_ = false;
    DWORD seedingStart_ = 0;
    // The icon's last text and kind, put back when Explorer restarts.
    std::wstring iconText_;
    bool iconBalloon_ = false;
    UINT taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    CFinishDialog* finishDialog_ = nullptr;
};
