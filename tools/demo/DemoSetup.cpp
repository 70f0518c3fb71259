// A small setup program for the demo packages. It behaves like a product setup of the maker:
//   [/HANG] [/WAIT=<seconds>] [/S] [/D=<folder>]
// /S installs without asking; /D= (last, the rest of the line, blanks allowed) names the install
// folder. The setup writes the product's main file (carried as resource 100) into the folder and
// the folder into the product's registry value, so that the installer finds the product
// installed on its next run. /HANG never ends (a setup that outlives its time-out); /WAIT=
// sleeps first (a setup that takes a while).
#include <windows.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#ifndef DEMO_PRODUCT_KEY
#error DEMO_PRODUCT_KEY must name the registry key of the product
#endif

namespace {

std::wstring Arguments()
{
    // Skip the program path, quoted or not.
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"')
            ++p;
        if (*p)
            ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t')
            ++p;
    }
    return p;
}

bool HasSwitch(const std::wstring& args, const wchar_t* name)
{
    std::wstring key = std::wstring(L" ") + name;
    std::wstring padded = L" " + args + L" ";
    size_t at = padded.find(key);
    if (at == std::wstring::npos)
        return false;
    wchar_t after = padded[at + key.size()];
    return after == L' ' || after == L'=' || after == L'\t';
}

bool WriteMainFile(const std::wstring& path)
{
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(10));
    HGLOBAL data = res ? LoadResource(nullptr, res) : nullptr;
    DWORD size = res ? SizeofResource(nullptr, res) : 0;
    const void* bytes = data ? LockResource(data) : nullptr;
    if (!bytes || !size)
        return false;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(f, bytes, size, &written, nullptr) && written == size;
    CloseHandle(f);
    return ok;
}

// One line per event in %TEMP%\KyvDemoSetup.log: Unix time, product, event.
void Trace(const wchar_t* event)
{
    wchar_t dir[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, dir))
        return;
    std::wstring path = std::wstring(dir) + L"KyvDemoSetup.log";
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULONGLONG t = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000ull;
    char line[256];
    int n = wsprintfA(line, "%lu.%03lu %S %S pid %lu\r\n", static_cast<unsigned long>(t / 10000000),
                      static_cast<unsigned long>(t / 10000 % 1000), DEMO_PRODUCT_KEY, event, GetCurrentProcessId());
    DWORD written = 0;
    WriteFile(f, line, n, &written, nullptr);
    CloseHandle(f);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    std::wstring args = Arguments();
    Trace(L"start");
    if (HasSwitch(args, L"/HANG"))
        for (;;)
            Sleep(1000);
    size_t wait = args.find(L"/WAIT=");
    if (wait != std::wstring::npos)
        Sleep(1000 * _wtoi(args.c_str() + wait + 6));

    std::wstring folder;
    size_t d = args.find(L" /D=");
    if (d != std::wstring::npos)
        folder = args.substr(d + 4);
    else if (args.compare(0, 3, L"/D=") == 0)
        folder = args.substr(3);
    while (!folder.empty() && (folder.back() == L' ' || folder.back() == L'\\'))
        folder.pop_back();
    if (folder.empty()) {
        wchar_t base[MAX_PATH];
        if (!SHGetSpecialFolderPathW(nullptr, base, CSIDL_PROGRAM_FILES, TRUE))
            return 3;
        folder = std::wstring(base) + L"\\" DEMO_PRODUCT_DIR;
    }

    if (!HasSwitch(args, L"/S")) {
        std::wstring text = L"Install " DEMO_PRODUCT_NAME L" into\n" + folder + L" ?";
        if (MessageBoxW(nullptr, text.c_str(), DEMO_PRODUCT_NAME, MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
            return 1;
    }

    int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS)
        return 4;
    if (!WriteMainFile(folder + L"\\" DEMO_MAIN_FILE))
        return 5;

    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\KyvDemo\\" DEMO_PRODUCT_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 6;
    LONG set = RegSetValueExW(key, L"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                              static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    Trace(L"end");
    return set == ERROR_SUCCESS ? 0 : 6;
}
