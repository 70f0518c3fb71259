// The installer's wrapper of the HTTP download library (Kyvnet.dll): loads the signed library,
// runs synchronous downloads with a time-out and asynchronous ones whose progress it reports
// in the engine's DownloadProgress record.
#pragma once

#include "kyvnet/KyvnetApi.h"
#include "p2sp/kernel/DownloadProgress.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

// Asynchronous status of CHttpDownload.
enum HttpDownloadStatus : uint8_t
{
    HTTPDL_FINISHED = 1,
    HTTPDL_FAILED = 2,
    HTTPDL_CONNECT_TIMEOUT = 3,
    HTTPDL_RECEIVING = 5,
    HTTPDL_CONNECTING = 6,
};

class CHttpDownload
{
public:
    CHttpDownload();
    virtual ~CHttpDownload();
    CHttpDownload(const CHttpDownload&) = delete;
    CHttpDownload& operator=(const CHttpDownload&) = delete;

    // Unloads first. The file is checked through a handle that denies writing and deleting and
    // is kept open until the library is mapped. A file that fails the signature check gives the
    // damaged-file prompt (which ends the process); a file that is missing, cannot be opened
    // so (another process has it open for writing) or read for the check, cannot be loaded, or
    // lacks one of the exports called here is refused (false).
    bool LoadDll(const wchar_t* path);
    // Test seam: called inside LoadDll once the file has been opened and checked (or found
    // missing or unreadable), before anything is loaded.
    using CheckedHook = void (*)(const wchar_t* path);
    static void SetCheckedHook(CheckedHook hook);
    // Ends what runs and frees the library. Waits for a synchronous download of another
    // thread to see the cancel flag, for a bounded time; when it does not end, the library
    // stays loaded rather than being freed under it.
    void Unload();
    bool IsLoaded() const { return module_ != nullptr; }

    // Synchronous download; timeoutMs or (DWORD)-1 for none. 1 when the library reached its
    // end state (the caller checks the file), 0 after the time-out or a cancel.
    int Download(const wchar_t* url, const wchar_t* localFile, DWORD timeoutMs);
    // Makes a running synchronous download (of any thread) stop within about 100 ms.
    void CancelDownload() { cancel_ = 1; }

    // Starts an asynchronous download; 1 started, 0 not (one already open, library refused).
    int AsyncDownload(const wchar_t* url, const wchar_t* localFile, int timeoutSeconds, uint64_t fileSize);
    // Polls the asynchronous download and fills the record; 1.
    int FillProgress(DownloadProgress* progress);
    // Ends the asynchronous download.
    void Stop();

    int GetLastErrorCode() const { return lastError_; }
    const std::wstring& GetLastErrorText() const { return lastErrorText_; }
    uint32_t GetAverageSpeed() const { return averageRate_; }
    uint32_t GetCurrentSpeed() const { return currentSpeed_; }
    uint8_t GetStatus() const { return status_; }

private:
    void ClearFunctions();
    void BuildPara(HttpDownPara* para, const std::string& url, const std::string& file) const;

    HMODULE module_ = nullptr;
    PFN_HttpCreateDownloadObj createObj_ = nullptr;
    PFN_HttpDeleteDownloadObj deleteObj_ = nullptr;
    PFN_HttpInitDownPara initPara_ = nullptr;
    PFN_HttpDownload download_ = nullptr;
    PFN_HttpCancel cancel_fn_ = nullptr;
    PFN_HttpWait wait_ = nullptr;
    PFN_HttpResetAll resetAll_ = nullptr;
    PFN_HttpGetState getState_ = nullptr;
    PFN_HttpGetConnectState getConnectState_ = nullptr;
    PFN_HttpGetLength getContentLength_ = nullptr;
    PFN_HttpGetLength getReceivedLength_ = nullptr;
    PFN_HttpGetLastErrorW getLastErrorW_ = nullptr;
    PFN_HttpDownloadExW downloadExW_ = nullptr;
    PFN_HttpGetCurrentSpeed getCurrentSpeed_ = nullptr;
    PFN_HttpGetLength getResumedLength_ = nullptr;

    int lastError_ = 0;
    std::wstring lastErrorText_;
    uint32_t averageRate_ = 0;
    uint32_t currentSpeed_ = 0;
    std::atomic<KyvHttpHandle> handle_{0};
    std::atomic<uint8_t> cancel_{0};
    std::atomic<int> syncRunning_{0};
    uint8_t status_ = 0;
    DWORD startTick_ = 0;
    DWORD timeoutMs_ = DWORD(-1);
    uint64_t fileSize_ = 0;
    uint64_t lastReceived_ = 0;
    uint64_t lastResumed_ = 0;
};

// The library's temporary path: GetTempFileNameW(temp folder, "Kyv", 0), that file deleted at
// once, "Kyvnet.dll" appended; empty when no name could be made.
std::wstring MakeHttpLibraryPath();

// Finds the resource in the executable, LZARI-decodes it into a buffer of four times its size
// and writes it to a new file at path. 1 when written, and also when the resource is missing
// (nothing is written, so the load that follows fails); 0 when the stream is refused or the file
// cannot be created or written.
int ExtractResource(int id, const wchar_t* type, const wchar_t* path);
// The same from another module (a data-file load of an executable).
int ExtractResourceFromModule(HMODULE module, int id, const wchar_t* type, const wchar_t* path);
