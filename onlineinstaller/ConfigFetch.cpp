/*
 * Fetches a configuration cabinet, unpacks it into a temporary folder and has the setup.ini inside
 * read by a hook. CConfigFetch::Run drives the sequence: host check, download, status report,
 * extraction, model load and clean-up. Extraction runs through a SetupAPI callback that chooses
 * each target path and records failures in a shared ExtractContext. LoadHttpLibrary is a separate
 * step that Run does not call.
 */
#include "onlineinstaller/ConfigFetch.h"

#include "onlineinstaller/CHttpDownload.h"

#include "KyvSettings.h"

#include <setupapi.h>
#include <shlobj.h>
#include <wininet.h>

#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

struct ExtractContext
{
    std::wstring folder;
    bool failed = false;
};

bool EndsWithDomain(const std::wstring& host, const wchar_t* domain)
{
    // Without this test an empty domain would match a host that ends in a dot.
    if (!domain || !*domain)
        return false;
    size_t n = wcslen(domain);
    if (host.size() == n)
        return _wcsicmp(host.c_str(), domain) == 0;
    // The character before the suffix must be a dot: for domain "maker.test" the host
    // "dl.maker.test" matches, but "xmaker.test" does not. The size test comes first because it
    // keeps the index from going below zero.
    return host.size() > n && host[host.size() - n - 1] == L'.' && _wcsicmp(host.c_str() + host.size() - n, domain) == 0;
}

// A name inside the cabinet that stays inside the extraction folder: relative, no drive, no
// "..", no empty or device-like parts.
bool IsSafeEntryName(const wchar_t* name)
{
    if (!name || !*name || name[0] == L'\\' || name[0] == L'/' || wcschr(name, L':'))
        return false;
    std::wstring part;
    for (const wchar_t* p = name;; p++) {
        // The terminating zero is handled like a separator, so the last part is checked as well; a
        // name ending in a slash fails because its last part is empty.
        if (*p == L'\\' || *p == L'/' || *p == 0) {
            if (part.empty() || part == L"." || part == L"..")
                return false;
            part.clear();
            if (*p == 0)
                break;
        } else {
            part += *p;
        }
    }
    return true;
}

std::wstring ParentOf(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// SetupAPI calls this for each step of the extraction; the meaning of param1 and of the return
// value depends on the notification.
UINT CALLBACK CabinetCallback(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR)
{
    auto* ctx = static_cast<ExtractContext*>(context);
    switch (notification) {
    case SPFILENOTIFY_FILEINCABINET: {
        auto* info = reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
        // Wine skips only this file on FILEOP_ABORT and still reports success: the failure is
        // kept in the context and checked after the call.
        if (!IsSafeEntryName(info->NameInCabinet)) {
            ctx->failed = true;
            return FILEOP_ABORT;
        }
        std::wstring target = ctx->folder + L"\\" + info->NameInCabinet;
        for (wchar_t& c : target)
            if (c == L'/')
                c = L'\\';
        // FullTargetName holds MAX_PATH characters including the terminator, so a target may have
        // at most 259. The parent folder is created here, before the file is written.
        if (target.size() >= MAX_PATH || !EnsureFolderExists(ParentOf(target).c_str())) {
            ctx->failed = true;
            return FILEOP_ABORT;
        }
        wcsncpy(info->FullTargetName, target.c_str(), MAX_PATH - 1);
        info->FullTargetName[MAX_PATH - 1] = 0;
        return FILEOP_DOIT;
    }
    // The cabinet must be complete in itself; a nonzero return ends the iteration instead of
    // supplying a further one.
    case SPFILENOTIFY_NEEDNEWCABINET:
        ctx->failed = true;
        return ERROR_INVALID_PARAMETER;
    case SPFILENOTIFY_FILEEXTRACTED: {
        auto* paths = reinterpret_cast<FILEPATHS_W*>(param1);
        if (paths->Win32Error != NO_ERROR)
            ctx->failed = true;
        return paths->Win32Error;
    }
    default:
        return 0;
    }
}

} // namespace

// A null or empty URL, one that WinINet cannot split, and one without a host are all refused.
bool IsMakerConfigUrl(const wchar_t* url, const wchar_t* domain1, const wchar_t* domain2)
{
    if (!url || !*url)
        return false;
    wchar_t host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    // Supplying a buffer makes WinINet copy the host into it and put the copied length in
    // dwHostNameLength.
    parts.lpszHostName = host;
    parts.dwHostNameLength = INTERNET_MAX_HOST_NAME_LENGTH;
    if (!InternetCrackUrlW(url, 0, 0, &parts) || parts.dwHostNameLength == 0)
        return false;
    // WinINet also splits other schemes such as ftp, so these are ruled out separately.
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return false;
    std::wstring h(host, parts.dwHostNameLength);
    return EndsWithDomain(h, domain1) || EndsWithDomain(h, domain2);
}

std::wstring MakeCabinetTempPath()
{
    wchar_t temp[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    // With a nonzero number GetTempFileNameW just builds the name, without creating the file or
    // testing whether it exists. A leftover from an earlier process with the same number is
    // therefore possible, hence the delete below.
    if (!GetTempPathW(MAX_PATH, temp) || !GetTempFileNameW(temp, L"!@tmpini%^&", GetCurrentProcessId(), name))
        return std::wstring();
    DeleteFileW(name);
    return name;
}

bool EnsureFolderExists(const wchar_t* path)
{
    if (!path || !*path)
        return false;
    DWORD attributes = GetFileAttributesW(path);
    // Something already exists at the path: a folder is enough, a file is a failure.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path, MAX_PATH, full, nullptr);  // the shell wants a full path
    if (n == 0 || n >= MAX_PATH)
        return false;
    return SHCreateDirectoryExW(nullptr, full, nullptr) == ERROR_SUCCESS;
}

int ExtractCabinet(const wchar_t* cabinet, const wchar_t* folder)
{
    if (!cabinet || !folder || !*folder)
        return 0;
    ExtractContext ctx;
    ctx.folder = folder;
    // The callback adds its own backslash, so trailing separators are removed to avoid doubled
    // ones.
    while (!ctx.folder.empty() && (ctx.folder.back() == L'\\' || ctx.folder.back() == L'/'))
        ctx.folder.pop_back();
    BOOL ok = SetupIterateCabinetW(cabinet, 0, CabinetCallback, &ctx);
    return ok && !ctx.failed ? 1 : 0;
}

// Works depth first, because RemoveDirectoryW removes only empty folders. The result is 1 even if
// something could not be deleted, so it does not prove that the folder is gone.
int RemoveFolderTree(const wchar_t* folder)
{
    if (!folder || !*folder)
        return 1;
    std::wstring pattern = std::wstring(folder) + L"\\*";
    // For a longer path the contents are not listed, and the final removal succeeds only if the
    // folder is already empty.
    if (pattern.size() < MAX_PATH) {
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW(pattern.c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0)
                    continue;
                std::wstring full = std::wstring(folder) + L"\\" + fd.cFileName;
                bool directory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                bool link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                if (directory && link)
                    RemoveDirectoryW(full.c_str());  // the link itself, not what it points at
                else if (directory)
                    RemoveFolderTree(full.c_str());
                else
                    DeleteFileW(full.c_str());
            } while (FindNextFileW(find, &fd));
            // Closed before the folder is removed, since an open search handle would keep the
            // folder in use.
            FindClose(find);
        }
    }
    RemoveDirectoryW(folder);
    return 1;
}

int LoadHttpLibrary(CHttpDownload* http, std::wstring* libraryPath)
{
    if (!http)
        return 0;
    std::wstring path = MakeHttpLibraryPath();
    if (path.empty())
        return 0;
    if (!ExtractResource(228, L"HttpDownLib", path.c_str()))
        return 0;
    // Stored before loading, so the caller knows which file to delete even when LoadDll fails.
    if (libraryPath)
        *libraryPath = path;
    return http->LoadDll(path.c_str()) ? 1 : 0;
}

CConfigFetch::CConfigFetch()
    : domain1(KYV_DOMAIN1_W), domain2(KYV_DOMAIN2_W)
{
}

// Success shows in the return value alone: when extraction or the model load fails, the result is
// 0 while the reason stays kReasonNone. In that case the extraction folder remains and FolderPath
// still names it.
int CConfigFetch::Run(const wchar_t* url, int* failureReason)
{
    int reason = kReasonNone;
    int result = 0;
    // Cleared first so that a refused URL leaves both paths empty instead of showing those of an
    // earlier run.
    cabinet_.clear();
    folder_.clear();
    if (!IsMakerConfigUrl(url, domain1.c_str(), domain2.c_str())) {
        reason = kReasonNotMakerUrl;
    } else {
        cabinet_ = MakeCabinetTempPath();
        DWORD start = GetTickCount();
        // A missing temp name or an unset download hook counts as a failed download.
        int downloaded = !cabinet_.empty() && download ? download(url, cabinet_.c_str(), timeoutMs) : 0;
        // Sent after failed downloads too, but not for a refused URL. The time is in whole
        // seconds, so 2500 ms is reported as 2; the unsigned subtraction stays right if the tick
        // counter wraps once.
        if (reportStatus) {
            wchar_t suffix[64];
            swprintf(suffix, 64, L"&usetime=%d", int((GetTickCount() - start) / 1000));
            reportStatus(24, suffix);
        }
        if (!downloaded) {
            reason = kReasonDownload;
            if (!cabinet_.empty())
                DeleteFileW(cabinet_.c_str());
        } else {
            folder_ = cabinet_ + L".dir";
            int extracted = ExtractCabinet(cabinet_.c_str(), folder_.c_str());
            // The cabinet is no longer needed once extraction has been tried, whether or not it
            // worked.
            DeleteFileW(cabinet_.c_str());
            if (extracted && loadModel) {
                std::wstring ini = folder_ + L"\\" + iniName;
                // The folder is removed only after the hook has returned 1, because the hook reads
                // setup.ini from it.
                if (loadModel(ini.c_str())) {
                    RemoveFolderTree(folder_.c_str());
                    result = 1;
                }
            }
        }
    }
    if (failureReason)
        *failureReason = reason;
    return result;
}
