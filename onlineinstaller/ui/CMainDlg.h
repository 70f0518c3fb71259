// The installer's top-level window "KyvInstallMain". This build carries its frame (class,
// style, size, caption, icons, message filter, close and end-of-session handling); the wizard
// pages, the install sequence and the tray take their places in it.
#pragma once

#include "onlineinstaller/CInstallDriver.h"
#include "winlib/WlMessageLoop.h"
#include "winlib/WlWindow.h"

class CInstallerApp;

// Private messages of the main window.
#define WM_TRAY_NOTIFY 0x7E9
#define WM_TASK_ENDED 0x7EA
#define WM_PAGE_SKIP 0x7EB
#define WM_PAGE_PARK 0x7EC

// Wizard commands.
#define ID_WIZARD_BACK 104
#define ID_WIZARD_NEXT 105
#define ID_WIZARD_INSTALL 106
#define ID_WIZARD_HIDE 108
#define ID_WIZARD_CUSTOM 113
#define ID_INSTALL_FINISHED 125
#define ID_WIZARD_FINISH 133

class CMainDlg : public wl::CWindowImpl<CMainDlg>, public wl::IMessageFilter
{
public:
    WL_DECLARE_WND_CLASS(L"KyvInstallMain", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1)

    explicit CMainDlg(CInstallerApp& app) : app_(app) {}
    ~CMainDlg() override;

    // Registers the class on first use and creates the (hidden) window; null on failure.
    HWND CreateMain(HWND parent = nullptr);
    // DestroyWindow, then PostQuitMessage with the code.
    void CloseWizard(int code);

    BOOL PreTranslateMessage(MSG* msg) override;

    WL_BEGIN_MSG_MAP(CMainDlg)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_MESSAGE_HANDLER(WM_CLOSE, OnClose)
        WL_MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        WL_MESSAGE_HANDLER(WM_QUERYENDSESSION, OnQueryEndSession)
        WL_COMMAND_ID_HANDLER(IDOK, OnOk)
        WL_COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_INSTALL, OnInstall)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_HIDE, OnHide)
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnQueryEndSession(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnOk(WORD, WORD, HWND, BOOL&) { return 0; }
    LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
    LRESULT OnInstall(WORD, WORD, HWND, BOOL&);
    LRESULT OnHide(WORD, WORD, HWND, BOOL&);
    void Centre();

    CInstallerApp& app_;
    CInstallDriver installDriver_;
    bool filterAdded_ = false;
    bool closing_ = false;
};
