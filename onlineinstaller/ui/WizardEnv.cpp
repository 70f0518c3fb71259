#include "onlineinstaller/ui/WizardEnv.h"

#include "onlineinstaller/CInstallerApp.h"
#include "onlineinstaller/SystemHelpers.h"
#include "winlib/WlString.h"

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
    return env;
}

WizardEnv WizardEnv::FromApp(CInstallerApp& app)
{
    WizardEnv env = System();
    CInstallerApp* a = &app;
    env.config = app.GetConfig();
    env.manager = app.GetInstallManager();
    env.isSilent = [a] { return a->IsSilent(); };
    env.reportStatus = [a](int code, const wchar_t* appKey, const wchar_t* suffix) {
        a->ReportStatus(code, appKey, suffix);
    };
    env.shutdown = [a] { a->Shutdown(); };
    env.messageBox = [a](HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) {
        return a->ShowMessage(owner, text ? text : L"", caption ? caption : L"", type);
    };
    return env;
}

BOOL RestartWindows(UINT flags, DWORD reason)
{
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
