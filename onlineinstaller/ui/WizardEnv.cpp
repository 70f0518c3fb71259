/*
 * Fills the table of callbacks through which the wizard reaches the system and the application.
 * System supplies the plain Windows actions, and FromApp starts from that table, then adds the
 * model and manager and replaces the silent query and the message box with the application's own.
 * The functions below are the defaults for restarting, browsing and testing a folder. Neither
 * factory sets gameRunning, so it must be tested before a call.
 */
#include "onlineinstaller/ui/WizardEnv.h"

#include "onlineinstaller/CInstallerApp.h"
#include "onlineinstaller/SystemHelpers.h"
#include "winlib/WlString.h"

#include <shlobj.h>

#include <vector>

WizardEnv WizardEnv::System()
{
    WizardEnv env;
    env.isSilent = [] { return 0; };
    env.tick = [] { return ::GetTickCount(); };
    env.openUrl = [](const wchar_t* url) { return OpenUrl(url); };
    env.messageBox = [](HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) {
        return ::MessageBoxW(owner, text, caption, type);
    };
    env.restartWindows = &RestartWindows;
    env.browseFolder = &BrowseForFolder;
    env.canWriteFolder = &CanWriteFolder;
    env.notifyIcon = [](DWORD message, NOTIFYICONDATAW* data) { return ::Shell_NotifyIconW(message, data); };
    return env;
}

WizardEnv WizardEnv::FromApp(CInstallerApp& app)
{
    WizardEnv env = System();
    // The callbacks capture this pointer, so the application object must outlive the environment
    // and its copies.
    CInstallerApp* a = &app;
    env.config = app.GetConfig();
    env.manager = app.GetInstallManager();
    env.isSilent = [a] { return a->IsSilent(); };
    env.reportStatus = [a](int code, const wchar_t* appKey, const wchar_t* suffix) {
        a->ReportStatus(code, appKey, suffix);
    };
    env.shutdown = [a] { a->Shutdown(); };
    env.messageBox = [a](HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) {
        // Null text or caption is passed on as an empty string.
        return a->ShowMessage(owner, text ? text : L"", caption ? caption : L"", type);
    };
    return env;
}

BOOL RestartWindows(UINT flags, DWORD reason)
{
    // ExitWindowsEx needs the shutdown privilege enabled in the process token, where it is
    // normally present but switched off. A step that fails here does not end the function; the
    // answer of ExitWindowsEx is the result.
    if (IsWindowsNT() || IsWindowsMajor5()) {
        HANDLE token = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
            TOKEN_PRIVILEGES privileges = {};
            privileges.PrivilegeCount = 1;
            privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            if (::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid))
                ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
            ::CloseHandle(token);
        }
    }
    return ::ExitWindowsEx(flags, reason);
}

int ShowStringMessage(HWND owner, UINT stringId, const wchar_t* caption, UINT type)
{
    std::wstring text = wl::LoadResString(stringId);
    return ::MessageBoxW(owner, text.c_str(), caption, type);
}

namespace {

// TRUE in the selection message says that the data is a path string and not an item list.
int CALLBACK BrowseCallback(HWND window, UINT msg, LPARAM, LPARAM data)
{
    // Preselects the folder the field holds, once the browser is up.
    if (msg == BFFM_INITIALIZED && data)
        ::SendMessageW(window, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
}

} // namespace

int BrowseForFolder(HWND owner, const wchar_t* title, std::wstring* path)
{
    if (!path)
        return 0;
    // The callback reads this copy through lParam while the browser is open, so it has to live
    // until the call returns.
    std::wstring start = *path;
    wchar_t display[MAX_PATH] = {};
    BROWSEINFOW info = {};
    info.hwndOwner = owner;
    info.pszDisplayName = display;
    info.lpszTitle = title;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_RETURNFSANCESTORS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    info.lpfn = &BrowseCallback;
    info.lParam = start.empty() ? 0 : reinterpret_cast<LPARAM>(start.c_str());
    LPITEMIDLIST list = ::SHBrowseForFolderW(&info);
    if (!list)
        return 0;
    wchar_t chosen[MAX_PATH] = {};
    // Fails for an item that has no file-system path. The item list belongs to the caller and is
    // freed in both cases, and *path keeps its old text unless a folder was obtained.
    BOOL ok = ::SHGetPathFromIDListW(list, chosen);
    ::CoTaskMemFree(list);
    if (!ok)
        return 0;
    *path = chosen;
    return 1;
}

bool CanWriteFolder(const std::wstring& folder)
{
    if (folder.empty() || folder.size() > MAX_PATH)
        return false;
    wchar_t name[MAX_PATH + 16] = {};
    // Unique number 0: the system picks a name that is free and creates the file.
    if (!::GetTempFileNameW(folder.c_str(), L"~dt", 0, name))
        return false;
    ::DeleteFileW(name);
    return true;
}
