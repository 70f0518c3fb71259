#include "onlineinstaller/ui/CMainDlg.h"

#include "onlineinstaller/CInstallerApp.h"
#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlAppModule.h"

namespace {

const DWORD kMainStyle = 0x02CA0080;  // WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | 0x80

HINSTANCE Instance()
{
    HINSTANCE instance = wl::Module().GetResourceInstance();
    return instance ? instance : ::GetModuleHandleW(nullptr);
}

} // namespace

CMainDlg::~CMainDlg()
{
    if (filterAdded_) {
        if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop())
            loop->RemoveMessageFilter(this);
    }
}

HWND CMainDlg::CreateMain(HWND parent)
{
    SIZE size = {490, 372};
    if (CSetupConfig* config = app_.GetConfig())
        size = config->GetMainWindowSize();
    RECT rect = {0, 0, size.cx, size.cy};
    return Create(parent, &rect, nullptr, kMainStyle, 0, nullptr);
}

void CMainDlg::CloseWizard(int code)
{
    if (closing_)
        return;
    closing_ = true;
    if (m_hWnd)
        DestroyWindow();
    ::PostQuitMessage(code);
}

void CMainDlg::Centre()
{
    RECT window = {}, work = {};
    ::GetWindowRect(m_hWnd, &window);
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    int width = window.right - window.left, height = window.bottom - window.top;
    int x = work.left + ((work.right - work.left) - width) / 2;
    int y = work.top + ((work.bottom - work.top) - height) / 2;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CMainDlg::PreTranslateMessage(MSG* msg)
{
    return m_hWnd && ::IsDialogMessageW(m_hWnd, msg);
}

LRESULT CMainDlg::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    Centre();
    HINSTANCE instance = Instance();
    HICON large = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_MAIN), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    HICON small = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_MAIN), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
    if (large)
        SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
    if (small)
        SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop())
        filterAdded_ = loop->AddMessageFilter(this);
    if (CSetupConfig* config = app_.GetConfig()) {
        config->SetPageCount(PAGE_COUNT);
        SetWindowText(config->GetTitle().GetText().c_str());
    }
    return 0;
}

LRESULT CMainDlg::OnClose(UINT, WPARAM, LPARAM, BOOL&)
{
    CloseWizard(2);
    return 0;
}

LRESULT CMainDlg::OnCancel(WORD, WORD, HWND, BOOL&)
{
    CloseWizard(2);
    return 0;
}

LRESULT CMainDlg::OnDestroy(UINT, WPARAM, LPARAM, BOOL&)
{
    if (filterAdded_) {
        if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop())
            loop->RemoveMessageFilter(this);
        filterAdded_ = false;
    }
    return 0;
}

LRESULT CMainDlg::OnQueryEndSession(UINT, WPARAM, LPARAM, BOOL&)
{
    installDriver_.End();  // the tasks go with the shutdown
    app_.Shutdown();
    return TRUE;
}

LRESULT CMainDlg::OnInstall(WORD, WORD, HWND, BOOL&)
{
    // The install sequence runs until every download and setup has ended (the progress and
    // completion pages take their places in it); then the installer closes.
    CInstallManager* manager = app_.GetInstallManager();
    CInstallerApp* app = &app_;
    if (!manager || !installDriver_.Begin(*manager, [this] { CloseWizard(2); },
                                          [app] { app->ReportStatus(STATUS_PAGE_PROGRESS); }))
        CloseWizard(2);
    return 0;
}

LRESULT CMainDlg::OnHide(WORD, WORD, HWND, BOOL&)
{
    ShowWindow(SW_HIDE);
    return 0;
}
