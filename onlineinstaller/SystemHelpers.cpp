/*
 * Answers questions about the system, disks and mutexes through direct Win32 calls and opens web
 * addresses. The functions keep no state between calls and report failure as 0 or an empty text.
 * OpenUrl's fallback uses COM, which must already be initialised on the calling thread.
 */
#include "onlineinstaller/SystemHelpers.h"

#include <exdisp.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <cstdlib>
#include <vector>

int Is64BitWindows()
{
    OSVERSIONINFOEXW extended = {};
    extended.dwOSVersionInfoSize = sizeof extended;
    // The version itself is not used; the call only has to succeed with the extended or the basic
    // structure.
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended))) {
        OSVERSIONINFOW basic = {};
        basic.dwOSVersionInfoSize = sizeof basic;
        if (!::GetVersionExW(&basic))
            return 0;
    }
    using NativeInfoFn = void(WINAPI*)(LPSYSTEM_INFO);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    // Looked up at run time, so a system without this export yields 0. The native variant is
    // needed because GetSystemInfo describes a 32-bit x86 machine to a 32-bit process on 64-bit
    // Windows.
    auto native = kernel ? reinterpret_cast<NativeInfoFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "GetNativeSystemInfo"))) : nullptr;
    if (!native)
        return 0;
    SYSTEM_INFO info = {};
    native(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

// Major version 5 covers Windows 2000, XP and Server 2003.
int IsWindowsMajor5()
{
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    return ::GetVersionExW(&info) && info.dwMajorVersion == 5;
}

int IsWindowsNT()
{
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    return ::GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

int GetDiskFreeBytes(const wchar_t* path, uint64_t* freeBytes)
{
    if (!path || !freeBytes)
        return 0;
    // Ask for the folder itself; a folder that does not exist yet is measured at its nearest
    // existing parent.
    std::vector<wchar_t> folder(path, path + wcslen(path) + 1);
    // PathRemoveFileSpecW edits the text in place and expects a buffer of MAX_PATH characters.
    if (folder.size() < MAX_PATH)
        folder.resize(MAX_PATH, 0);
    for (;;) {
        // The trailing backslash is required for a UNC share. If "C:\Games\New" is missing, the
        // next pass asks for "C:\Games\".
        std::wstring query(folder.data());
        if (!query.empty() && query.back() != L'\\' && query.back() != L'/')
            query += L'\\';
        ULARGE_INTEGER available = {};
        if (!query.empty() && ::GetDiskFreeSpaceExW(query.c_str(), &available, nullptr, nullptr)) {
            *freeBytes = available.QuadPart;
            return 1;
        }
        size_t before = wcslen(folder.data());
        if (before && (folder[before - 1] == L'\\' || folder[before - 1] == L'/'))
            folder[--before] = 0;
        // Each pass must shorten the path, or the loop would not end; at a bare "C:" nothing more
        // can be removed and the result is 0.
        if (!::PathRemoveFileSpecW(folder.data()) || wcslen(folder.data()) >= before || !folder[0])
            return 0;
    }
}

int HasFreeSpaceAbove(const wchar_t* path, uint64_t amount)
{
    uint64_t freeBytes = 0;
    return GetDiskFreeBytes(path, &freeBytes) && freeBytes > amount;
}

std::wstring GetDriveOfPath(const wchar_t* path)
{
    if (!path)
        return std::wstring();
    // A UNC path has no drive part and gives an empty text.
    wchar_t drive[_MAX_DRIVE] = {};
    _wsplitpath(path, drive, nullptr, nullptr, nullptr);
    return drive;
}

int OpenUrl(const wchar_t* address)
{
    const wchar_t* url = address ? address : L"";
    HINSTANCE shell = ::ShellExecuteW(nullptr, L"open", url, L"", nullptr, SW_SHOW);
    // ShellExecuteW returns a value above 32 on success and an error code otherwise.
    if (reinterpret_cast<INT_PTR>(shell) > 32)
        return 1;
    IWebBrowser2* browser = nullptr;
    HRESULT hr = ::CoCreateInstance(CLSID_InternetExplorer, nullptr,
                                    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                    IID_IWebBrowser2, reinterpret_cast<void**>(&browser));
    if (FAILED(hr) || !browser)
        return 0;
    int result = 1;
    SHANDLE_PTR window = 0;
    if (SUCCEEDED(browser->get_HWND(&window)) && window) {
        ::SetForegroundWindow(reinterpret_cast<HWND>(window));
        ::ShowWindow(reinterpret_cast<HWND>(window), SW_SHOWMAXIMIZED);
    }
    // A browser created through COM starts hidden.
    browser->put_Visible(VARIANT_TRUE);
    if (*url) {
        VARIANT target, empty;
        ::VariantInit(&target);
        ::VariantInit(&empty);
        target.vt = VT_BSTR;
        // The variant owns this string, and VariantClear frees it whether or not the navigation
        // worked.
        target.bstrVal = ::SysAllocString(url);
        if (!target.bstrVal || FAILED(browser->Navigate2(&target, &empty, &empty, &empty, &empty)))
            result = 0;
        ::VariantClear(&target);
    }
    browser->Release();
    return result;
}

int MutexExists(const wchar_t* name)
{
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name);
    if (!mutex)
        return 0;
    // Must be read before CloseHandle, which could change the last error. Closing the handle also
    // removes a mutex that this test itself created.
    int exists = ::GetLastError() == ERROR_ALREADY_EXISTS;
    ::CloseHandle(mutex);
    return exists;
}
