/*
 * Runs a second copy of the test executable that keeps a file open for writing, and ends it again.
 * The constructor passes the path in an environment variable and polls for a marker file;
 * RunWriter, in the child, opens the file first and creates the marker after it. End kills the
 * child and deletes the marker.
 */
#include "WriterProcess.h"

#include <cstdlib>

WriterProcess::WriterProcess(const std::wstring& path) : marker_(path + L".writer")
{
    // A marker left from an earlier run would end the poll before the child holds the file.
    DeleteFileW(marker_.c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=WriterHelper.HoldOpenForWriting";
    SetEnvironmentVariableW(L"KYV_WRITER_FILE", path.c_str());
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessW(self, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    // The child received its copy of the environment at creation.
    SetEnvironmentVariableW(L"KYV_WRITER_FILE", nullptr);
    if (!ok)
        return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    // 400 rounds of 50 ms make the 20 s; a child that exits ends the wait early.
    for (int i = 0; i < 400 && !holding_; ++i) {
        if (GetFileAttributesW(marker_.c_str()) != INVALID_FILE_ATTRIBUTES)
            holding_ = true;
        else if (WaitForSingleObject(process_, 50) == WAIT_OBJECT_0)
            break;
    }
}

WriterProcess::~WriterProcess()
{
    End();
}

void WriterProcess::End()
{
    if (process_) {
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
        process_ = nullptr;
    }
    holding_ = false;
    DeleteFileW(marker_.c_str());
}

void WriterProcess::RunWriter()
{
    wchar_t path[MAX_PATH];
    if (!GetEnvironmentVariableW(L"KYV_WRITER_FILE", path, MAX_PATH))
        return;
    // Open for writing, sharing everything: only a reader that denies writing is kept out.
    HANDLE f = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    std::wstring marker = std::wstring(path) + L".writer";
    HANDLE m = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (m != INVALID_HANDLE_VALUE)
        CloseHandle(m);
    Sleep(60000);
    CloseHandle(f);
}
