// Status reports: one HTTP GET of a short "/instcomp.htm?..." path per event, sent in the
// background by one worker thread in the order the events were queued.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

// The status code table of the statistics server.
enum StatusCode : int
{
    STATUS_PAGE_SELECT_PRODUCTS = 6,
    STATUS_PAGE_FOLDERS = 7,
    STATUS_FOLDER_BROWSER = 8,
    STATUS_PAGE_OFFER = 9,
    STATUS_OFFER_CANCEL = 10,
    STATUS_OFFER_UNCHECKED = 11,
    STATUS_PAGE_PROGRESS = 12,
    STATUS_PROGRESS_CANCEL = 13,
    STATUS_CANCEL_CONTINUE = 14,
    STATUS_CANCEL_CONFIRMED = 15,
    STATUS_ALL_VERIFIED = 16,
    STATUS_NOT_ALL_VERIFIED = 17,
    STATUS_PAGE_NOTHING_TO_INSTALL = 18,
    STATUS_FOLDERS_CANCEL = 19,
    STATUS_MD5_FAILED = 21,
    STATUS_SIGNATURE_FAILED = 22,
    STATUS_SELECT_CANCEL = 23,
    STATUS_CONFIG_DOWNLOAD = 24,
    STATUS_CONFIG_NOT_LOADED = 25,
    STATUS_CONFIG_URL_FOREIGN = 26,
    STATUS_ENGINE_FAILED_3 = 27,
    STATUS_ENGINE_FAILED_4 = 28,
    STATUS_ENGINE_FAILED_5 = 29,
    STATUS_ENGINE_FAILED = 30,
    STATUS_P2P_TIMEOUT = 31,
    STATUS_HTTP_LIBRARY_NOT_LOADED = 32,
    STATUS_HTTP_FAILED_3 = 33,
    STATUS_HTTP_FAILED_4 = 34,
    STATUS_HTTP_FAILED_5 = 35,
    STATUS_HTTP_FAILED = 36,
    STATUS_SETUP_TIMEOUT = 37,
    STATUS_PRODUCT_VERIFIED = 38,
    STATUS_PROGRESS_MINIMISED = 39,
    STATUS_LOW_DISK_SPACE = 40,
};

// The request path of one status report, at most 1023 characters (a longer app key or suffix
// is cut off at that length). Values go in as they are, without URL encoding. appKey and
// suffix may be null; the suffix starts with "&".
std::wstring BuildStatusPath(int code, const std::wstring& mid, const std::wstring& from,
                             const std::wstring& version, int count, const wchar_t* appKey,
                             const wchar_t* suffix);

// Running processes whose image name is "KyvInst.exe" (any case) or contains "KyvInst_"
// (exact case); 0 when the process list cannot be read.
int CountInstallerProcesses();

class StatusReporter
{
public:
    StatusReporter();
    ~StatusReporter();
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    // The statistics server (host name or address, port); defaults are the build settings.
    void SetServer(const std::wstring& host, unsigned short port);

    // Creates the stop event and the worker; the reporter counts as started even when the
    // thread could not be created.
    void Start();
    // Lets the worker drain the queue, waiting for it at most waitMs. Only when started.
    void Stop(DWORD waitMs = 3000);
    // 1 when queued, 0 when the text is null or the reporter is not started.
    int Enqueue(const wchar_t* path);
    // One GET of the path on the calling thread; the answer's status code is read and ignored.
    // Returns true when a response arrived.
    bool Send(const std::wstring& path) const;

    bool IsStarted() const { return started_; }

private:
    struct Shared;
    static unsigned __stdcall ThreadMain(void* arg);

    std::shared_ptr<Shared> shared_;
    HANDLE thread_;
    bool started_;
};
