// The installer's application object: owns the configuration model, the install manager, the
// HTTP download wrapper and the status-report sender, and runs start-up and shutdown.
#pragma once

#include "onlineinstaller/StatusReporter.h"

#include <windows.h>

#include <functional>
#include <string>

class CSetupConfig;
class CInstallManager;
class CHttpDownload;

// Why the configuration step failed.
enum ConfigFailure : int
{
    CONFIG_FAILURE_OTHER = 0,
    CONFIG_FAILURE_FOREIGN_URL = 1,
    CONFIG_FAILURE_DOWNLOAD = 2,
    CONFIG_FAILURE_HTTP_LIBRARY = 3,
};

class CInstallerApp
{
public:
    // Computes the machine id; starts no thread.
    CInstallerApp();
    ~CInstallerApp();
    CInstallerApp(const CInstallerApp&) = delete;
    CInstallerApp& operator=(const CInstallerApp&) = delete;

    // Starts the status sender, reads the channel id, creates the model and parses the
    // command line into it. 0 when a model already exists or cannot be made.
    int Init();
    // Download-report sender, HTTP download wrapper, install manager, firewall exception,
    // configuration. 1 when the configuration is loaded.
    int Prepare();
    // The main window and its message loop: the quit code, 0 when the window cannot be made.
    int Run();
    // Orderly teardown; harmless a second time.
    void Shutdown();
    // The shorter teardown before the damaged-file prompt ends the process.
    void ShutdownForDamagedFile();

    // The command line (GetCommandLineW unless set) with string 186 appended, into the model.
    int ParseCommandLine();

    // The configuration step: on this thread with " /S" or " /NOINITUI", else on a thread of
    // its own behind the loading dialog's place. Runs FetchConfig, or the step set by
    // SetConfigStep. Answers the configuration-loaded flag.
    int LoadConfig();
    // Engine start, HTTP download library, cabinet fetch, setup.ini into the model.
    int FetchConfig();
    int LoadHttpLibrary();

    // Status reports (nothing when the channel id is empty): queued, or sent at once on the
    // calling thread.
    void ReportStatus(int code, const wchar_t* appKey = nullptr, const wchar_t* suffix = nullptr);
    void ReportStatusNow(int code);

    CSetupConfig* GetConfig() const { return config_; }
    CInstallManager* GetInstallManager() const { return installManager_; }
    CHttpDownload* GetHttpDownload() const { return httpDownload_; }
    HWND GetMainWnd() const { return mainWnd_; }
    int IsSilent() const;
    int IsNoInitUi() const;
    const std::wstring& GetMid() const { return mid_; }
    const std::wstring& GetFromId() const { return fromId_; }
    StatusReporter& GetStatusReporter() { return statusReporter_; }

    // Written by the configuration step.
    int IsConfigLoaded() const { return configLoaded_; }
    void SetConfigLoaded(int loaded) { configLoaded_ = loaded; }
    int GetFailureReason() const { return failureReason_; }
    void SetFailureReason(int reason) { failureReason_ = reason; }
    const std::wstring& GetLibraryPath() const { return libraryPath_; }
    void SetLibraryPath(const std::wstring& path) { libraryPath_ = path; }

    // The message boxes of start-up (owner, text, caption, style).
    int ShowMessage(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type);

    // Seams: the configuration step, the command line, the message boxes, and the free-space
    // test of the temporary folder.
    void SetConfigStep(std::function<int(CInstallerApp&)> step) { configStep_ = std::move(step); }
    void SetCommandLine(const std::wstring& commandLine) { commandLine_ = commandLine; }
    std::function<int(HWND, const wchar_t*, const wchar_t*, UINT)> messageBox;
    std::function<int(const wchar_t* folder, uint64_t amount)> hasFreeSpaceAbove;

private:
    static unsigned __stdcall ConfigThread(void* arg);
    int RunConfigStep();
    void WaitForConfigThread();
    void DeleteLibraryFile();

    std::wstring libraryPath_;
    CInstallManager* installManager_ = nullptr;
    CSetupConfig* config_ = nullptr;
    CHttpDownload* httpDownload_ = nullptr;
    HWND mainWnd_ = nullptr;
    volatile int configLoaded_ = 0;
    volatile int failureReason_ = 0;
    StatusReporter statusReporter_;
    std::wstring mid_;
    std::wstring fromId_;

    std::function<int(CInstallerApp&)> configStep_;
    std::wstring commandLine_;
    HANDLE configThread_ = nullptr;
    bool loggerStarted_ = false;
    bool damagedShutdownDone_ = false;
};

// The process's application object.
CInstallerApp& InstallerApp();

// The entry point's sequence: platform services, application object, free-space check,
// preparation, main window and message loop, shutdown. Answers the exit code.
int InstallerMain(CInstallerApp& app, HINSTANCE instance);

// Required free space of the temporary folder's volume, in bytes (strictly more).
const uint64_t kRequiredTempSpace = 104857600;
