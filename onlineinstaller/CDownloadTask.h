// One selected product from download to installed: the engine download (with the HTTP
// download library as fallback), the package checks, the silent setup and its time-out, and
// the status and download reports of the outcome. UI thread only.
#pragma once

#include "onlineinstaller/CHeldFile.h"
#include "onlineinstaller/CLogBuilder.h"
#include "onlineinstaller/ProductInfo.h"
#include "p2sp/kernel/DownloadProgress.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef WM_TASK_ENDED
#define WM_TASK_ENDED 0x7EA
#endif

class IDownloadCallback;

// The HTTP download library as an install task uses it for its fallback (CHttpDownload).
class IHttpFallback
{
public:
    virtual ~IHttpFallback() {}
    virtual bool LoadDll(const wchar_t* path) = 0;
    // 1 started, 0 not started.
    virtual int AsyncDownload(const wchar_t* url, const wchar_t* file, int timeoutSeconds, uint64_t fileSize) = 0;
    // Polls the download and fills the record (FStatus 0 running, 1 done, 2 failed, 3 connect
    // time-out); 1.
    virtual int FillProgress(DownloadProgress* progress) = 0;
    virtual void Stop() = 0;
    virtual int GetLastErrorCode() const = 0;
    virtual std::wstring GetLastErrorText() const = 0;
    virtual uint32_t GetCurrentSpeed() const = 0;
    virtual uint32_t GetAverageSpeed() const = 0;
};

// Answers of the signature check as the task sees them.
enum PackageSignature : int
{
    PACKAGE_SIGNATURE_INVALID = 0,
    PACKAGE_SIGNATURE_VALID = 1,
    PACKAGE_SIGNATURE_UNREADABLE = 2,  // nothing can be said: never deleted for it
};

// What an install task asks of the engine, the HTTP library, the application and the system.
// The process-wide instance (GetDownloadTaskEnv) holds the real functions; tests replace them.
struct DownloadTaskEnv
{
    // Engine function interface.
    std::function<int(const wchar_t* address, const wchar_t* file)> createTask;
    std::function<void(int)> startTask;
    std::function<void(int)> stopTask;
    std::function<void(int)> removeTask;
    std::function<int(int)> stopSeed;
    std::function<int(int, DownloadProgress*)> getTaskInfo;
    std::function<int(int, wchar_t*, int)> getFinishMessage;
    // HTTP download library: a fresh wrapper, and the path of the library file.
    std::function<std::unique_ptr<IHttpFallback>()> makeHttpDownload;
    std::function<std::wstring()> libraryPath;
    // Application.
    std::function<void(int code, const wchar_t* appKey, const wchar_t* suffix)> reportStatus;
    std::function<void(ILogBuilder*)> queueReport;  // download-report sender, owner window 0
    std::function<std::wstring()> reportBase;       // ".../dimana.htm"
    std::function<std::wstring()> installerVersion;
    std::function<void()> postTaskEnded;            // WM_TASK_ENDED to the main window
    std::function<ProductInfo*(int group, int index)> product;
    std::function<std::wstring()> installBase;
    std::function<std::wstring(int saveToTemp)> downloadFolder;
    // A file of the maker about to be started is damaged: short teardown and the prompt
    // (which ends the process).
    std::function<void(const wchar_t* path)> damagedFile;
    // System.
    std::function<DWORD()> tick;
    std::function<void(DWORD)> sleep;
    // Checks of a file the task holds open (write and delete sharing denied) until it has
    // been started; a stand-in taking the path fits as well.
    std::function<int(CHeldFile& file)> checkSignature;  // PackageSignature
    std::function<int(CHeldFile& file)> isPeFile;
    std::function<BOOL(SHELLEXECUTEINFOW*)> shellExecute;
    // Test seam: the file about to be started has passed its checks and is held; the next
    // step starts it. Empty in the product.
    std::function<void(const wchar_t* path)> checkedForRun;
};

DownloadTaskEnv& GetDownloadTaskEnv();
// The engine's and the system's functions, the download-report sender, and neutral
// application functions (no status, no main window) until the application sets its own.
void ResetDownloadTaskEnv();

// Every character is below 128.
bool IsAsciiPath(const wchar_t* text);
// ShellExecuteExW after the damaged-file check, made through a handle that denies writing and
// deleting and is held until ShellExecuteExW has returned; FALSE when the file is not run
// (also when it is missing or another process has it open for writing).
BOOL ShellExecuteChecked(SHELLEXECUTEINFOW* info);
// What the engine keeps of a download of this target besides the target itself: the
// temporary download file and the resume and metadata side files.
std::vector<std::wstring> EngineLeftoverFiles(const std::wstring& target);

// Task address and file checks, kept free of the task for their tests.
std::wstring ComposeTaskAddress(const ProductInfo& product);
// Engine info hash (40 upper-case hex digits) and MD5 (32 upper-case hex digits) of a file;
// false when it cannot be read. The info hash is empty at 4 GiB or more.
bool HashPackageFile(const wchar_t* path, std::wstring* infoHash, std::wstring* md5);
// A product whose package name or install folder would leave its folder.
bool HasUnsafePaths(const ProductInfo& product, const std::wstring& installBase, const std::wstring& downloadFolder);

class CDownloadTask
{
public:
    enum State : int
    {
        STATE_DOWNLOADING = 0,
        STATE_SETUP_STARTED = 2,
        STATE_FAILED = 3,
    };
    enum Source : int
    {
        SOURCE_ENGINE = 1,
        SOURCE_HTTP = 2,
    };
    enum Error : int
    {
        ERROR_ENGINE = 0,
        ERROR_MD5 = 1,
        ERROR_SIGNATURE = 2,
    };

    static CDownloadTask* Create();
    virtual void Release();
    virtual ~CDownloadTask();

    void SetProduct(int group, int index);
    void SetCallback(IDownloadCallback* callback) { callback_ = callback; }
    IDownloadCallback* GetCallback() const { return callback_; }
    int GetGroup() const { return group_; }
    int GetIndex() const { return index_; }
    ProductInfo* GetProduct() const;

    // 1 the engine task runs (also when it already did), 2 an existing package was accepted and
    // its setup started, 3 the task could not be started (it has then ended and said so).
    int Start(ProductInfo& product);
    // Fills the record from the current source and moves the pipeline on; 0 without work.
    int Poll(DownloadProgress* progress);
    // The same fill without moving anything.
    int GetProgress(DownloadProgress* progress);
    // Ends the engine task; reports a started task that had not ended.
    void Stop();

    bool IsSucceeded() const { return state_ == STATE_SETUP_STARTED; }
    bool IsFailed() const { return state_ == STATE_FAILED; }
    bool HasDownloadEnded() const { return ended_ != 0; }
    bool HasEndedWithoutProcess() const { return ended_ && !setupProcess_; }
    bool IsDone();
    int GetError() const { return error_; }
    int NeedReboot() const;
    const std::wstring& GetAppKey() const { return appKey_; }
    int GetState() const { return state_; }
    int GetSource() const { return source_; }
    const std::wstring& GetTaskAddress() const { return address_; }
    const std::wstring& GetPackageFile() const { return packageFile_; }
    ILogBuilder* GetLastReport() const { return lastReport_; }

    // Setup watch.
    int GetSetupCountdown() const { return setupCountdown_; }
    void SetSetupCountdown(int seconds) { setupCountdown_ = seconds; }
    // Once the countdown is 0 while the setup still runs: status 37 and the setup is ended
    // with exit code 2. Only once; a countdown below 0 becomes 0.
    void OnSetupTimeout();
    // The progress page's one-second step: counts down only while this task's setup runs.
    void CountDownSetup();
    bool IsSetupRunning();
    int GetSetupExitCode();
    // The exit code of the setup once it has ended (-1 while it runs or when none ran).
    int GetFinalExitCode() const { return finalExitCode_; }
    void TerminateSetup();

    // After installing.
    int VerifyInstalled();
    int RunProduct();

    // Seeding.
    bool FileExists() const;
    void StopSeeding();

private:
    CDownloadTask();

    bool PrecheckFile(const ProductInfo& product, CHeldFile* held);
    void FallBackToHttp(DownloadProgress* progress, bool stalled);
    bool StartHttp(DownloadProgress* progress);
    void HandleComplete(DownloadProgress* progress);
    void FailCheck(int error, DownloadProgress* progress, bool keepFile = false);
    void FailDownload(int error, DownloadProgress* progress);
    void ReportFailure(const DownloadProgress* progress);
    void Report(const DownloadProgress* progress);
    void RemoveEngineTask();
    void ReleaseEngineTaskForFallback();
    HANDLE RunSetup();
    HANDLE Launch(const std::wstring& file, const std::wstring& params);
    bool MakeAsciiCopy(const std::wstring& file, std::wstring* copy);
    void RefreshInstallFolder(ProductInfo& product);
    int Fill(DownloadProgress* progress);
    DWORD SecondsSinceStart() const;
    void PostEnded();

    int group_ = 0;
    int index_ = -1;
    std::wstring address_;
    int engineTaskId_ = -1;
    IDownloadCallback* callback_ = nullptr;
    int state_ = STATE_DOWNLOADING;
    HANDLE setupProcess_ = nullptr;
    int setupExited_ = 0;
    int ended_ = 0;
    int completionHandled_ = 0;
    int setupCountdown_ = 0;
    std::wstring packageFile_;
    ILogBuilder* lastReport_ = nullptr;
    DWORD startTick_ = 0;
    int httpTimeout_ = 20;
    int p2pTimeout_ = 20;
    std::wstring md5FileId_;
    std::wstring urls_;
    int source_ = SOURCE_ENGINE;
    int md5Failed_ = 0;
    int signatureFailed_ = 0;
    int error_ = ERROR_ENGINE;
    std::unique_ptr<IHttpFallback> http_;
    std::vector<std::wstring> filesToDelete_;
    std::wstring appKey_;

    // Beyond the record above: a started task, an engine task already removed, the stall
    // watch, the time-out that fired, and the setup's exit code.
    bool started_ = false;
    bool engineRemoved_ = false;
    bool httpRunning_ = false;
    uint64_t lastBytes_ = 0;
    DWORD lastProgressTick_ = 0;
    bool timeoutFired_ = false;
    int setupTimeout_ = 180;
    int finalExitCode_ = -1;
};

class CInstallerApp;
// Points the install tasks at the application: its status reports, configuration model,
// folders, version, HTTP download library and damaged-file teardown.
void ConnectDownloadTaskEnv(CInstallerApp& app);
