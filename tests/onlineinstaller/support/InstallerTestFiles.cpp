/*
 * Creates and removes the temporary files the tests work with. A TestFolder makes its directory on
 * construction and deletes the whole tree through RemoveTree on destruction, so whatever a test
 * puts there goes with it.
 */
#include "InstallerTestFiles.h"

#include <windows.h>

TestFolder::TestFolder(const wchar_t* tag)
{
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    wchar_t name[MAX_PATH] = {};
    // GetTempPathW ends its result with a backslash, so none is added. Process id and tick count
    // keep separate runs apart.
    swprintf(name, MAX_PATH, L"%lskyvtest_%ls_%lu_%lu", temp, tag, GetCurrentProcessId(), GetTickCount());
    path_ = name;
    CreateDirectoryW(path_.c_str(), nullptr);
}

TestFolder::~TestFolder() { RemoveTree(path_); }

void RemoveTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            // Following these two entries would lead back into the same folder or up into its
            // parent.
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &data));
        // An open search handle would keep the folder from being removed below.
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

// Expects bare line feeds and puts a carriage return before each; text that already has CR LF
// would end up with two carriage returns.
void WriteUtf16File(const std::wstring& path, const std::wstring& text)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    const unsigned char bom[2] = {0xFF, 0xFE};
    WriteFile(f, bom, 2, &written, nullptr);
    std::wstring crlf;
    for (wchar_t c : text) {
        if (c == L'\n')
            crlf += L'\r';
        crlf += c;
    }
    WriteFile(f, crlf.data(), DWORD(crlf.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(f);
}

std::wstring OwnExecutablePath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

bool CopyOwnExecutable(const std::wstring& target) { return CopyFileW(OwnExecutablePath().c_str(), target.c_str(), FALSE) != 0; }
