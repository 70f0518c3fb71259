// The install tasks' view of the running application.
#include "onlineinstaller/CDownloadTask.h"

#include "onlineinstaller/CInstallerApp.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/FileSignature.h"

#if __has_include("onlineinstaller/CHttpDownload.h")
#include "onlineinstaller/CHttpDownload.h"
#define KYV_HAVE_HTTP_DOWNLOAD 1
#endif

namespace {

#ifdef KYV_HAVE_HTTP_DOWNLOAD
// CHttpDownload as the install task's fallback.
class HttpDownloadFallback : public IHttpFallback
{
public:
    // A null or empty path is refused before the wrapper is reached, so such a call leaves an
    // already loaded library in place, whereas CHttpDownload::LoadDll would unload it first.
    bool LoadDll(const wchar_t* path) override { return path && *path && http_.LoadDll(path); }
    int AsyncDownload(const wchar_t* url, const wchar_t* file, int timeoutSeconds, uint64_t fileSize) override
    {
        return http_.AsyncDownload(url, file, timeoutSeconds, fileSize);
    }
    int FillProgress(DownloadProgress* progress) override { return http_.FillProgress(progress); }
    void Stop() override { http_.Stop(); }
    int GetLastErrorCode() const override { return http_.GetLastErrorCode(); }
    std::wstring GetLastErrorText() const override { return http_.GetLastErrorText(); }
    uint32_t GetCurrentSpeed() const override { return http_.GetCurrentSpeed(); }
    uint32_t GetAverageSpeed() const override { return http_.GetAverageSpeed(); }
    // Unload ends an asynchronous download that is still open before it frees the library. The
    // destructor of http_ then calls Unload again, which returns at once if module_ is already
    // null.
    ~HttpDownloadFallback() override { http_.Unload(); }

private:
    CHttpDownload http_;
};
#endif

}  // namespace

// Fills the record returned by GetDownloadTaskEnv with callbacks. They capture a plain pointer to
// app, so app must outlive every use of them.
void ConnectDownloadTaskEnv(CInstallerApp& app)
{
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    CInstallerApp* a = &app;
    env.reportStatus = [a](int code, const wchar_t* key, const wchar_t* suffix) { a->ReportStatus(code, key, suffix); };
    // The configuration is asked for at each call, not once at connection, so a null one gives a
    // null product instead of a crash. The result points at the object GetProduct refers to, not
    // at a copy.
    env.product = [a](int group, int index) -> ProductInfo* {
        CSetupConfig* config = a->GetConfig();
        return config ? &config->GetProduct(group, index) : nullptr;
    };
    // Without a configuration the answer is an empty string, which a caller cannot tell from a
    // configured but empty value.
    env.installBase = [a] {
        CSetupConfig* config = a->GetConfig();
        return config ? config->GetInstallBase() : std::wstring();
    };
    env.downloadFolder = [a](int saveToTemp) {
        CSetupConfig* config = a->GetConfig();
        return config ? config->GetDownloadFolder(saveToTemp) : std::wstring();
    };
    env.installerVersion = [a] {
        CSetupConfig* config = a->GetConfig();
        return config ? config->GetVersion() : std::wstring();
    };
    env.libraryPath = [a] { return a->GetLibraryPath(); };
#ifdef KYV_HAVE_HTTP_DOWNLOAD
    // Each call makes a separate wrapper, owned by the caller through the unique_ptr.
    env.makeHttpDownload = [] { return std::unique_ptr<IHttpFallback>(new HttpDownloadFallback()); };
#endif
    // The shutdown comes first because, as CHttpDownload.h says of this prompt, it ends the
    // process.
    env.damagedFile = [a](const wchar_t* path) {
        a->ShutdownForDamagedFile();
        ShowDamagedFilePrompt(path, GetDamagedPromptProductName());
    };
}
