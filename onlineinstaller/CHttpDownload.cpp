/*
 * Loads an HTTP library after a signature check and drives transfers through its exports. Download
 * blocks and polls until the transfer ends, while AsyncDownload returns after starting one and
 * leaves the polling to FillProgress. Both keep the open object in handle_, and syncRunning_ tells
 * Unload which kind it is. LoadDll must succeed first, because it fills the function pointers the
 * others call. The free functions at the end make a temporary path for the library and unpack a
 * resource to a file.
 */
#include "onlineinstaller/CHttpDownload.h"

#include "onlineinstaller/CHeldFile.h"
#include "onlineinstaller/FileSignature.h"
#include "onlineinstaller/LzariCodec.h"

#include <cstring>
#include <vector>

namespace {

// Unload's wait for a synchronous download on another thread: 110 ms steps, about 11 s.
constexpr DWORD kUnloadStepMs = 110;
constexpr int kUnloadSteps = 100;

CHttpDownload::CheckedHook g_checkedHook = nullptr;

// Reserves two bytes per character plus two, so 10 characters get 22 bytes. A null text or failed
// conversion gives an empty string, which BuildPara passes on as a null pointer.
std::string ToAnsi(const wchar_t* text)
{
    if (!text)
        return std::string();
    size_t chars = wcslen(text);
    std::string out(chars * 2 + 2, '\0');
    int n = WideCharToMultiByte(CP_ACP, 0, text, int(chars), &out[0], int(out.size()) - 1, nullptr, nullptr);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

} // namespace

CHttpDownload::CHttpDownload() = default;

// One hook serves all objects in the process; null turns it off.
void CHttpDownload::SetCheckedHook(CheckedHook hook)
{
    g_checkedHook = hook;
}

CHttpDownload::~CHttpDownload()
{
    Unload();
}

void CHttpDownload::ClearFunctions()
{
    createObj_ = nullptr;
    deleteObj_ = nullptr;
    initPara_ = nullptr;
    download_ = nullptr;
    cancel_fn_ = nullptr;
    wait_ = nullptr;
    resetAll_ = nullptr;
    getState_ = nullptr;
    getConnectState_ = nullptr;
    getContentLength_ = nullptr;
    getReceivedLength_ = nullptr;
    getLastErrorW_ = nullptr;
    downloadExW_ = nullptr;
    getCurrentSpeed_ = nullptr;
    getResumedLength_ = nullptr;
}

bool CHttpDownload::LoadDll(const wchar_t* path)
{
    Unload();
    if (!path || !*path)
        return false;
    // The library is checked through a handle that denies writing and deleting, and that
    // handle stays open until LoadLibraryW has mapped the file: what is loaded is what was
    // checked. A file that cannot be opened so (missing, or open for writing elsewhere) is
    // not loaded.
    CHeldFile held(path);
    sig::Result r = CheckHeldFileSignature(held);
    if (g_checkedHook)
        g_checkedHook(path);
    // IsOpen keeps a file that could not be opened from being reported as damaged. The handle is
    // closed first so that it is not still held while the prompt is up.
    if (held.IsOpen() && r == sig::Result::Invalid) {
        held.Close();
        ShowDamagedFilePrompt(path, GetDamagedPromptProductName());
    }
    if (r != sig::Result::Valid)
        return false;  // not known to be damaged, but not known to be ours either
    HMODULE module = LoadLibraryW(path);
    held.Close();
    if (!module)
        return false;
    module_ = module;
    // Unload raises this flag while it waits. Left at 1, it would make the next Download stop at
    // its first poll.
    cancel_ = 0;
    auto get = [module](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
    createObj_ = reinterpret_cast<PFN_HttpCreateDownloadObj>(get("HttpCreateDownloadObj"));
    deleteObj_ = reinterpret_cast<PFN_HttpDeleteDownloadObj>(get("HttpDeleteDownloadObj"));
    initPara_ = reinterpret_cast<PFN_HttpInitDownPara>(get("HttpInitDownPara"));
    download_ = reinterpret_cast<PFN_HttpDownload>(get("HttpDownload"));
    cancel_fn_ = reinterpret_cast<PFN_HttpCancel>(get("HttpCancel"));
    wait_ = reinterpret_cast<PFN_HttpWait>(get("HttpWait"));
    resetAll_ = reinterpret_cast<PFN_HttpResetAll>(get("HttpResetAll"));
    getState_ = reinterpret_cast<PFN_HttpGetState>(get("HttpGetState"));
    getConnectState_ = reinterpret_cast<PFN_HttpGetConnectState>(get("HttpGetConnectState"));
    getContentLength_ = reinterpret_cast<PFN_HttpGetLength>(get("HttpGetContentLength"));
    getReceivedLength_ = reinterpret_cast<PFN_HttpGetLength>(get("HttpGetReceivedLength"));
    getLastErrorW_ = reinterpret_cast<PFN_HttpGetLastErrorW>(get("HttpGetLastError"));
    getLastErrorW_ = reinterpret_cast<PFN_HttpGetLastErrorW>(get("HttpGetLastErrorW"));
    downloadExW_ = reinterpret_cast<PFN_HttpDownloadExW>(get("HttpDownloadExW"));
    getCurrentSpeed_ = reinterpret_cast<PFN_HttpGetCurrentSpeed>(get("HttpGetCurrentSpeed"));
    getResumedLength_ = reinterpret_cast<PFN_HttpGetLength>(get("HttpGetResumedLength"));
    // Every function called here must be there: a missing one would be called through null.
    if (!createObj_ || !deleteObj_ || !download_ || !cancel_fn_ || !wait_ || !getState_ || !getContentLength_ ||
        !getReceivedLength_ || !getLastErrorW_ || !getCurrentSpeed_ || !getResumedLength_) {
        ClearFunctions();
        FreeLibrary(module_);
        module_ = nullptr;
        return false;
    }
    return true;
}

void CHttpDownload::Unload()
{
    if (!module_)
        return;
    // handle_ alone does not tell the two kinds apart. A synchronous object is deleted by Download
    // on its own thread, so stopping it here as well would delete it twice.
    if (handle_ && !syncRunning_)
        Stop();  // an asynchronous object: nothing else would ever end it
    // The 110 ms step is longer than Download's 100 ms sleep, so a polling download normally sees
    // the flag within a step or two. The remaining steps allow for the library's own wait.
    for (int i = 0; i < kUnloadSteps && (handle_ || syncRunning_); i++) {
        cancel_ = 1;
        Sleep(kUnloadStepMs);
    }
    if (handle_ || syncRunning_)
        return;  // a download still runs inside the library: leave it loaded
    ClearFunctions();
    FreeLibrary(module_);
    module_ = nullptr;
}

// The record borrows the buffers of url and file, so both strings must outlive its use.
void CHttpDownload::BuildPara(HttpDownPara* para, const std::string& url, const std::string& file) const
{
    memset(para, 0, sizeof *para);
    para->localFile = file.empty() ? nullptr : file.c_str();
    para->url = url.empty() ? nullptr : url.c_str();
    para->flags = 1;
}

int CHttpDownload::Download(const wchar_t* url, const wchar_t* localFile, DWORD timeoutMs)
{
    if (!url || !localFile || !*url || !*localFile || !module_)
        return 0;
    // Raised before handle_ is set, so that Unload on another thread waits for this download
    // instead of calling Stop on its object.
    syncRunning_++;
    bool success = false;
    try {
        std::string urlA = ToAnsi(url), fileA = ToAnsi(localFile);
        DWORD start = GetTickCount();
        handle_ = createObj_();
        HttpDownPara para;
        BuildPara(&para, urlA, fileA);
        download_(handle_, &para, 0);
        for (;;) {
            Sleep(100);
            if (cancel_ == 1)
                break;
            // Checked after the cancel flag and before the end state, so a transfer found to have
            // ended only after the limit passed still counts as timed out.
            if (timeoutMs != DWORD(-1) && GetTickCount() - start > timeoutMs)
                break;
            if (getState_(handle_, nullptr, nullptr) == KYVNET_STATE_ENDED) {
                success = true;
                break;
            }
        }
        if (!success)
            cancel_fn_(handle_);
        // Waiting comes between cancel and delete so that the object is not deleted while the
        // library still works on it. The strings in para also stay alive until then.
        wait_(handle_);
        deleteObj_(handle_);
        handle_ = 0;
    } catch (...) {
        handle_ = 0;
    }
    syncRunning_--;
    return success ? 1 : 0;
}

int CHttpDownload::AsyncDownload(const wchar_t* url, const wchar_t* localFile, int timeoutSeconds, uint64_t fileSize)
{
    // Seconds become milliseconds, 30 giving 30000; a negative value means no limit.
    timeoutMs_ = timeoutSeconds < 0 ? DWORD(-1) : DWORD(timeoutSeconds) * 1000;
    startTick_ = GetTickCount();
    if (handle_ || !module_)
        return 0;
    std::string urlA = ToAnsi(url), fileA = ToAnsi(localFile);
    HttpDownPara para;
    BuildPara(&para, urlA, fileA);
    KyvHttpHandle h = createObj_();
    if (!h)
        return 0;
    handle_ = h;
    lastReceived_ = lastResumed_ = 0;
    averageRate_ = currentSpeed_ = 0;
    lastError_ = 0;
    lastErrorText_.clear();
    if (!download_(h, &para, 0))
        return 0;  // the object stays open until Stop
    // The caller's size is provisional: FillProgress replaces it with the library's content length
    // once the connection is made.
    fileSize_ = fileSize;
    status_ = HTTPDL_CONNECTING;
    return 1;
}

// Turns the library's state into status_, then copies the figures into the record. Once the object
// is gone, the last figures are reported again, except that the average keeps falling as time
// passes.
int CHttpDownload::FillProgress(DownloadProgress* progress)
{
    KyvHttpHandle h = handle_;
    // Without an open object (after the time-out or Stop) there is nothing to poll: the
    // status stays as it ended.
    if (h && module_) {
        int state = getState_(h, nullptr, nullptr);
        if (state == KYVNET_STATE_CONNECTING) {
            status_ = HTTPDL_CONNECTING;
        } else if ((state == KYVNET_STATE_REQUESTING || state == KYVNET_STATE_RECEIVING) && status_ == HTTPDL_CONNECTING) {
            fileSize_ = getContentLength_(h);
            status_ = HTTPDL_RECEIVING;
        } else if (state == KYVNET_STATE_RECEIVING && status_ == HTTPDL_RECEIVING && fileSize_ == 0) {
            // Polled while the request was still out: the length comes with the response head.
            fileSize_ = getContentLength_(h);
        } else if (state == KYVNET_STATE_ENDED) {
            const wchar_t* text = nullptr;
            lastError_ = getLastErrorW_(h, &text);
            lastErrorText_ = text ? text : L"";
            // A finished or failed status is final, so polling an ended object again does not
            // change it.
            if (lastError_ != 0 && (status_ == HTTPDL_RECEIVING || status_ == HTTPDL_CONNECTING))
                status_ = HTTPDL_FAILED;
            else if (lastError_ == 0 && status_ != HTTPDL_FINISHED && status_ != HTTPDL_FAILED)
                status_ = HTTPDL_FINISHED;
        }
        lastReceived_ = getReceivedLength_(h);
        lastResumed_ = getResumedLength_(h);
        currentSpeed_ = getCurrentSpeed_(h);
    }
    // Resumed bytes were there before this run and must not raise the average. With 5000000
    // received and 2000000 resumed, run is 3000000; after 4500 ms the division uses 4 whole
    // seconds and gives 750000 bytes per second.
    uint64_t run = lastReceived_ >= lastResumed_ ? lastReceived_ - lastResumed_ : 0;
    progress->fileSize = fileSize_;
    progress->doneBytes = lastReceived_;
    progress->runBytes = run;
    progress->uploadedBytes = 0;
    progress->httpDownRate = status_ == HTTPDL_FINISHED ? 0 : currentSpeed_;
    progress->fStatus = uint8_t(status_ & 0xFF);
    DWORD elapsed = GetTickCount() - startTick_;
    // Below one second the divisor would be 0, so the earlier average stands.
    if (elapsed >= 1000)
        averageRate_ = uint32_t(run / (elapsed / 1000));
    // The limit covers connecting only; a transfer that has begun receiving is not cut off.
    // status_ is set before Stop clears the handle, so later polls still report the time-out.
    if (timeoutMs_ != DWORD(-1) && elapsed > timeoutMs_ && status_ == HTTPDL_CONNECTING) {
        status_ = HTTPDL_CONNECT_TIMEOUT;
        progress->fStatus = HTTPDL_CONNECT_TIMEOUT;
        Stop();
        return 1;
    }
    // Both active states are reported as one running value, while the ended ones keep their own
    // numbers.
    if (status_ == HTTPDL_RECEIVING || status_ == HTTPDL_CONNECTING)
        progress->fStatus = FSTATUS_RUNNING;
    return 1;
}

// Blocks until the library's wait returns. status_ and the counters are left alone, so
// FillProgress can still report them, and clearing handle_ allows a new AsyncDownload.
void CHttpDownload::Stop()
{
    KyvHttpHandle h = handle_;
    if (!h || !module_)
        return;
    try {
        cancel_fn_(h);
        wait_(h);
        deleteObj_(h);
    } catch (...) {
    }
    handle_ = 0;
}

std::wstring MakeHttpLibraryPath()
{
    wchar_t temp[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetTempPathW(MAX_PATH, temp) || !GetTempFileNameW(temp, L"Kyv", 0, name))
        return std::wstring();
    // GetTempFileNameW with 0 creates the file to claim its name. Only the name is wanted, as a
    // prefix: "Kyv1A2B.tmp" becomes "Kyv1A2B.tmpKyvnet.dll".
    DeleteFileW(name);
    std::wstring path = std::wstring(name) + L"Kyvnet.dll";
    if (path.size() >= 2048)
        return std::wstring();
    return path;
}

int ExtractResource(int id, const wchar_t* type, const wchar_t* path)
{
    return ExtractResourceFromModule(nullptr, id, type, path);
}

// A null module means the running executable. The data pointer refers to memory of the module, so
// nothing is freed here, and the module must stay loaded during the call.
int ExtractResourceFromModule(HMODULE module, int id, const wchar_t* type, const wchar_t* path)
{
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!res)
        return 1;
    HGLOBAL loaded = LoadResource(module, res);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    DWORD size = SizeofResource(module, res);
    if (!data || !size)
        return 1;
    std::vector<uint8_t> decoded;
    if (!LzariCodec::DecodeBuffer(static_cast<const uint8_t*>(data), size, size_t(size) * 4, &decoded))
        return 0;
    // CREATE_NEW fails if the file exists, so an old copy is deleted first; one that cannot be
    // deleted makes the call return 0.
    DeleteFileW(path);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    // A short write counts as failure, and the partial file is deleted below so that it cannot be
    // taken for a complete one. An empty result skips WriteFile and leaves an empty file.
    BOOL ok = decoded.empty() || (WriteFile(file, decoded.data(), DWORD(decoded.size()), &written, nullptr) &&
                                  written == decoded.size());
    FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(path);
        return 0;
    }
    return 1;
}
