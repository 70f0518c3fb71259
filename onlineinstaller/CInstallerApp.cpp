/*
 * Runs the process from start to exit: InstallerMain sets up the platform services, then calls
 * Init, Prepare, Run and Shutdown in that order, and later steps rely on objects made by the
 * earlier ones. Init makes the configuration model, Prepare makes the download and install objects
 * and has the configuration loaded, and Run shows the window. The configuration step may run on
 * its own thread and reports back through configLoaded_ and failureReason_, so teardown waits for
 * it before deleting those objects. A shorter teardown serves the damaged-file prompt through a
 * static pointer.
 */
#include "onlineinstaller/CInstallerApp.h"

#include "base/MachineId.h"
#include "onlineinstaller/CCommandParser.h"
#include "onlineinstaller/CLogger.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/FirewallException.h"
#include "onlineinstaller/SystemHelpers.h"
#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CMainDlg.h"
#include "onlineinstaller/ui/CProgressDialog.h"
#include "p2sp/kernel/P2SPApi.h"
#include "winlib/WlAppModule.h"
#include "winlib/WlString.h"

#include "KyvSettings.h"

#if __has_include("onlineinstaller/FileSignature.h")
#include "onlineinstaller/FileSignature.h"
#define KYV_HAVE_FILE_SIGNATURE 1
#endif
#if __has_include("onlineinstaller/CHttpDownload.h")
#include "onlineinstaller/CHttpDownload.h"
#define KYV_HAVE_HTTP_DOWNLOAD 1
#endif
#if __has_include("onlineinstaller/CInstallManager.h")
#include "onlineinstaller/CInstallManager.h"
#define KYV_HAVE_INSTALL_MANAGER 1
#endif

#include <winsock2.h>
#include <commctrl.h>
#include <objbase.h>
#include <process.h>

#include <new>

namespace {

// With this filter an unhandled exception during teardown ends the process without the system's
// error dialog.
LONG WINAPI QuietExceptionFilter(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

std::wstring ExecutableVersion()
{
    wchar_t path[MAX_PATH + 1] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return GetFileVersionText(path);
}

} // namespace

CInstallerApp::CInstallerApp()
{
    wchar_t id[260] = {};
    GetMachineIdW(id, 260);
    mid_ = id;
}

namespace {
CInstallerApp* s_damagedApp = nullptr;
}

CInstallerApp::~CInstallerApp()
{
    // The teardown hook reaches the object through this pointer, so both are cleared before the
    // object goes.
    if (s_damagedApp == this) {
        s_damagedApp = nullptr;
        SetDamagedFileTeardown(nullptr);
    }
    WaitForConfigThread();
    statusReporter_.Stop(3000);
}

int CInstallerApp::IsSilent() const { return config_ ? config_->IsSilent() : 0; }

int CInstallerApp::IsNoInitUi() const { return config_ ? config_->IsNoInitUi() : 0; }

int CInstallerApp::ShowMessage(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type)
{
    if (messageBox)
        return messageBox(owner, text.c_str(), caption.c_str(), type);
    return ::MessageBoxW(owner, text.c_str(), caption.c_str(), type);
}

int CInstallerApp::Init()
{
    statusReporter_.Start();
    std::wstring from = wl::LoadResString(IDS_CHANNEL_ID);
    // The length limit applies before trimming, so surrounding blanks count towards the 255.
    if (from.size() > 255)
        from.resize(255);
    fromId_ = wl::Trim(from);
    if (config_)
        return 0;
    config_ = new (std::nothrow) CSetupConfig();
    if (!config_)
        return 0;
#ifdef KYV_HAVE_FILE_SIGNATURE
    config_->verifySignature = [](const wchar_t* path) { return VerifyFileSignature(path); };
#endif
    return ParseCommandLine();
}

int CInstallerApp::ParseCommandLine()
{
    std::wstring text = commandLine_.empty() ? std::wstring(::GetCommandLineW()) : commandLine_;
    // The blank keeps the last argument and the first default option from running together.
    text += L" ";
    text += wl::LoadResString(IDS_DEFAULT_OPTIONS);
    CCommandParser parser(config_, text);
    return parser.Parse();
}


int CInstallerApp::Prepare()
{
    // Start stands on the left so that it is called even when the flag is already set.
    loggerStarted_ = g_Logger.Start() || loggerStarted_;
#ifdef KYV_HAVE_HTTP_DOWNLOAD
    httpDownload_ = new (std::nothrow) CHttpDownload();
    if (!httpDownload_)
        return 0;
#endif
#ifdef KYV_HAVE_INSTALL_MANAGER
    // With no argument the manager takes the model from InstallerApp(), so Init must have created
    // it by now.
    installManager_ = new (std::nothrow) CInstallManager();
    if (!installManager_)
        return 0;
#endif
    AddFirewallException();
    // A damaged library or package ends the process from its prompt: tear down first.
    s_damagedApp = this;
    SetDamagedFileTeardown([] {
        if (s_damagedApp)
            s_damagedApp->ShutdownForDamagedFile();
    });
    LoadConfig();
    if (configLoaded_)
        return 1;
    if (!IsSilent() && !IsNoInitUi()) {
        std::wstring caption = config_ ? config_->GetTitle().GetText() : std::wstring();
        if (failureReason_ == CONFIG_FAILURE_FOREIGN_URL) {
            ReportStatus(STATUS_CONFIG_URL_FOREIGN);
            ShowMessage(nullptr, wl::LoadResString(IDS_CONFIG_FOREIGN), caption, MB_ICONINFORMATION);
        } else {
            ReportStatus(STATUS_CONFIG_NOT_LOADED);
            ShowMessage(nullptr, wl::LoadResString(IDS_CONFIG_TIMEOUT), caption, MB_ICONINFORMATION);
        }
    }
    return 0;
}

int CInstallerApp::RunConfigStep()
{
    return configStep_ ? configStep_(*this) : FetchConfig();
}

unsigned __stdcall CInstallerApp::ConfigThread(void* arg)
{
    static_cast<CInstallerApp*>(arg)->RunConfigStep();
    return 0;
}

int CInstallerApp::LoadConfig()
{
    if (IsSilent() || IsNoInitUi()) {
        RunConfigStep();
        return configLoaded_;
    }
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CInstallerApp::ConfigThread, this,
                                                            CREATE_SUSPENDED, nullptr));
    if (!thread)
        return configLoaded_;
    ::ResumeThread(thread);
    // 50 rounds of 20 ms give the thread about one second to finish before a dialog appears, so a
    // quick load shows none.
    for (int i = 0; i < 50; ++i) {
        ::Sleep(20);
        DWORD code = 0;
        if (::GetExitCodeThread(thread, &code) && code != STILL_ACTIVE) {
            ::CloseHandle(thread);
            return configLoaded_;
        }
    }
    // The loading dialog: it ends with the thread or after its expected 60500 ms. Its caption
    // stays the resource's: the configured title is being read on the thread meanwhile.
    {
        CProgressDialog dialog(thread);
        dialog.SetDuration(60500);
        dialog.DoModal(::GetActiveWindow());
    }
    // A step that outlives the dialog is waited for before shutdown takes anything away.
    DWORD code = 0;
    if (::GetExitCodeThread(thread, &code) && code != STILL_ACTIVE)
        ::CloseHandle(thread);
    else
        configThread_ = thread;
    return configLoaded_;
}

// Waits at most two minutes, then closes the handle either way; closing it does not stop a thread
// that is still running.
void CInstallerApp::WaitForConfigThread()
{
    if (!configThread_)
        return;
    ::WaitForSingleObject(configThread_, 120000);
    ::CloseHandle(configThread_);
    configThread_ = nullptr;
}

int CInstallerApp::Run()
{
    wl::CMessageLoop loop;
    bool registered = wl::Module().AddMessageLoop(&loop);
    int code = 0;
    {
        // The inner scope destroys the dialog before the message loop is taken out of the module.
        CMainDlg dialog(*this);
        HWND window = dialog.CreateMain();
        if (window) {
            mainWnd_ = window;
            // Silent mode sends the install command itself. SendMessageW returns after the handler
            // has run, so the command has been handled before the loop starts to deliver timers
            // and posted messages.
            if (IsSilent()) {
                ::ShowWindow(window, SW_HIDE);
                ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(ID_WIZARD_INSTALL, 0), 0);
            } else {
                ::ShowWindow(window, SW_SHOW);
            }
            code = loop.Run();
            mainWnd_ = nullptr;
        }
    }
    if (registered)
        wl::Module().RemoveMessageLoop();
    return code;
}

void CInstallerApp::Shutdown()
{
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOALIGNMENTFAULTEXCEPT |
                   SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(&QuietExceptionFilter);
    // The configuration step works on this object, so it is waited for before the members below
    // are deleted.
    WaitForConfigThread();

#ifdef KYV_HAVE_INSTALL_MANAGER
    if (installManager_) {
        // Running setups are ended first: Windows does not delete the file of a running program,
        // and DeleteSetupCopies follows below.
        installManager_->TerminateSetups();
        delete installManager_;
        // Each pointer is set to null after its delete, which lets a second call pass over these
        // blocks.
        installManager_ = nullptr;
    }
#endif
    if (config_) {
        config_->ReleaseProductLocks();
        config_->DeleteSetupCopies();
        delete config_;
        config_ = nullptr;
    }
#ifdef KYV_HAVE_HTTP_DOWNLOAD
    if (httpDownload_) {
        httpDownload_->Unload();
        delete httpDownload_;
        httpDownload_ = nullptr;
    }
#endif
    statusReporter_.Stop(3000);
    Uninit();
    ::Sleep(220);
    g_Logger.Stop(10000);
    loggerStarted_ = false;
    DeleteLibraryFile();
}

// Leaves the model, the manager and the download wrapper undeleted, since the process is about to
// end.
void CInstallerApp::ShutdownForDamagedFile()
{
    if (damagedShutdownDone_)
        return;
    // Set before the work begins, so a nested call returns at once.
    damagedShutdownDone_ = true;
    Uninit();
    ::Sleep(220);
    g_Logger.Stop(10000);
    loggerStarted_ = false;
    DeleteLibraryFile();
    // The prompt ends the process: the firewall entry goes now.
    RemoveFirewallException();
}

// A file that cannot be deleted now, yet still exists, is marked for removal at the next restart.
// Clearing the path makes a repeated call do nothing.
void CInstallerApp::DeleteLibraryFile()
{
    if (libraryPath_.empty())
        return;
    if (!::DeleteFileW(libraryPath_.c_str()) && ::GetFileAttributesW(libraryPath_.c_str()) != INVALID_FILE_ATTRIBUTES)
        ::MoveFileExW(libraryPath_.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    libraryPath_.clear();
}

void CInstallerApp::ReportStatus(int code, const wchar_t* appKey, const wchar_t* suffix)
{
    if (fromId_.empty())
        return;
    // Before Init has made the model, and after Shutdown, the version comes from the executable
    // itself.
    std::wstring version = config_ ? config_->GetVersion() : ExecutableVersion();
    std::wstring path =
        BuildStatusPath(code, mid_, fromId_, version, CountInstallerProcesses(), appKey, suffix);
    statusReporter_.Enqueue(path.c_str());
}

// Sends on the calling thread and so does not depend on the queue being worked off before the
// process ends.
void CInstallerApp::ReportStatusNow(int code)
{
    if (fromId_.empty())
        return;
    std::wstring path =
        BuildStatusPath(code, mid_, fromId_, ExecutableVersion(), CountInstallerProcesses(), nullptr, nullptr);
    statusReporter_.Send(path);
}

int InstallerMain(CInstallerApp& app, HINSTANCE instance)
{
#ifdef KYV_HAVE_FILE_SIGNATURE
    SetDamagedPromptAddress(KYV_WEB_ADDRESS_W);
#endif
    WSADATA wsa;
    bool winsock = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    HRESULT com = ::CoInitialize(nullptr);
    ::DefWindowProcW(nullptr, WM_NULL, 0, 0);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES | ICC_COOL_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    bool module = SUCCEEDED(wl::Module().Init(instance));
    if (module)
        wl::Module().CreateMessageLoopTable();

    // Undoes only the services whose start succeeded. SUCCEEDED also covers S_FALSE, which
    // CoInitialize returns when COM was already initialised on the thread and which needs its
    // CoUninitialize too.
    auto releasePlatform = [&](bool firewall) {
        if (module) {
            wl::Module().ReleaseMessageLoopTable();
            wl::Module().Term();
        }
        if (winsock)
            ::WSACleanup();
        if (firewall)
            RemoveFirewallException();
        if (SUCCEEDED(com))
            ::CoUninitialize();
    };

    app.Init();

    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // kRequiredTempSpace is 100 * 1024 * 1024 = 104857600 bytes; the 100 in the message below is
    // the same figure in megabytes and has to change with it.
    int enough = app.hasFreeSpaceAbove ? app.hasFreeSpaceAbove(temp, kRequiredTempSpace)
                                       : HasFreeSpaceAbove(temp, kRequiredTempSpace);
    if (!enough) {
        app.ReportStatusNow(STATUS_LOW_DISK_SPACE);
        if (!app.IsSilent()) {
            std::wstring drive = GetDriveOfPath(temp).substr(0, 1);
            std::wstring text = wl::FormatRes(IDS_LOW_DISK_SPACE, drive.c_str(), 100);
            app.ShowMessage(nullptr, text, wl::LoadResString(IDS_APP_CAPTION), MB_ICONINFORMATION);
        }
        // Nothing of the preparation exists yet: no shutdown, only the platform services.
        releasePlatform(false);
        return 0;
    }

    // Shutdown runs after a failed Prepare too and skips the objects that were not made.
    if (!app.Prepare()) {
        app.Shutdown();
        releasePlatform(true);
        return -1;
    }
    int result = app.Run();
    app.Shutdown();
    releasePlatform(true);
    return result;
}
