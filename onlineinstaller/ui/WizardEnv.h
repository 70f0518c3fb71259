// What the wizard's windows use of the rest of the installer: the model, the install manager,
// the status reports and the few system actions that tests replace (restart, tick, URL
// opener, message boxes). The main window keeps one and hands it to its pages and dialogs.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <string>

class CSetupConfig;
class CInstallManager;
class CInstallerApp;

struct WizardEnv
{
    CSetupConfig* config = nullptr;
    CInstallManager* manager = nullptr;
    std::function<int()> isSilent;
    std::function<void(int code, const wchar_t* appKey, const wchar_t* suffix)> reportStatus;
    // The application's orderly teardown (end of the session).
    std::function<void()> shutdown;
    std::function<DWORD()> tick;
    std::function<int(const wchar_t* url)> openUrl;
    std::function<int(HWND, const wchar_t* text, const wchar_t* caption, UINT type)> messageBox;
    // Enables the shutdown privilege where needed and asks Windows to restart; TRUE when asked.
    std::function<BOOL(UINT flags, DWORD reason)> restartWindows;
    // The folder browser: 1 with the chosen folder in *path (which holds the preselection on
    // entry), 0 when the user cancels.
    std::function<int(HWND owner, const wchar_t* title, std::wstring* path)> browseFolder;
    // The folder takes a new file (made, closed and deleted again).
    std::function<bool(const std::wstring& folder)> canWriteFolder;
    // The notification-area call (Shell_NotifyIconW unless replaced).
    std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)> notifyIcon;
    // A listed game runs (the model's game detection unless replaced).
    std::function<int()> gameRunning;

    // Everything wired to the application object and the system.
    static WizardEnv FromApp(CInstallerApp& app);
    // The system actions only (no model, no manager, no reports).
    static WizardEnv System();

    int Silent() const { return isSilent ? isSilent() : 0; }
    void Report(int code, const wchar_t* appKey = nullptr, const wchar_t* suffix = nullptr) const
    {
        if (reportStatus)
            reportStatus(code, appKey, suffix);
    }
    DWORD Tick() const { return tick ? tick() : ::GetTickCount(); }
};

// The restart of Windows as the completion page asks for it: SeShutdownPrivilege in the
// process token on NT, then ExitWindowsEx with the flags and reason.
BOOL RestartWindows(UINT flags, DWORD reason);

// SHBrowseForFolderW with the folder preselected; 1 and the chosen folder, or 0.
int BrowseForFolder(HWND owner, const wchar_t* title, std::wstring* path);
// A new file can be made in the folder: GetTempFileNameW makes one of a unique name, which is
// deleted again; a file of the user's is never opened.
bool CanWriteFolder(const std::wstring& folder);

// A string-table text in a message box (owner, caption, type); MessageBoxW's answer.
int ShowStringMessage(HWND owner, UINT stringId, const wchar_t* caption, UINT type);
