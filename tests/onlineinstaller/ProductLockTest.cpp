// Product locks between two installer processes: the second one neither takes a product that
// the first holds nor reads it from setup.ini, and gets it once the first has let go.
#include "InstallerTestFiles.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/SystemHelpers.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

std::wstring Env(const wchar_t* name)
{
    wchar_t value[256] = {};
    return GetEnvironmentVariableW(name, value, 256) ? value : L"";
}

// Runs only as the child of the test below: takes the lock, says so, holds it until told.
TEST(ProductLockChild, HoldsTheLock)
{
    std::wstring name = Env(L"KYV_LOCK_NAME");
    if (name.empty())
        GTEST_SKIP() << "child part of ProductLock.TwoProcesses";
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Env(L"KYV_LOCK_READY").c_str());
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, Env(L"KYV_LOCK_RELEASE").c_str());
    ASSERT_NE(nullptr, ready);
    ASSERT_NE(nullptr, release);
    CSetupConfig model;
    ASSERT_EQ(1, model.AddProductLock(name.c_str()));
    SetEvent(ready);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(release, 30000));
    model.ReleaseProductLocks();
    CloseHandle(ready);
    CloseHandle(release);
}

TEST(ProductLock, TwoProcesses)
{
    wchar_t tag[64];
    swprintf(tag, 64, L"%lu_%lu", GetCurrentProcessId(), GetTickCount());
    const std::wstring section = std::wstring(L"LockTest") + tag;
    const std::wstring lock = L"ZKyvInstallerProduct_" + section;
    const std::wstring readyName = std::wstring(L"KyvLockReady") + tag, releaseName = std::wstring(L"KyvLockRelease") + tag;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
    SetEnvironmentVariableW(L"KYV_LOCK_NAME", lock.c_str());
    SetEnvironmentVariableW(L"KYV_LOCK_READY", readyName.c_str());
    SetEnvironmentVariableW(L"KYV_LOCK_RELEASE", releaseName.c_str());

    std::wstring command = L"\"" + OwnExecutablePath() + L"\" --gtest_brief=1 --gtest_filter=ProductLockChild.HoldsTheLock";
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    SetEnvironmentVariableW(L"KYV_LOCK_NAME", nullptr);
    HANDLE waits[2] = {ready, pi.hProcess};
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, waits, FALSE, 30000)) << "the child took the lock";

    EXPECT_EQ(1, MutexExists(lock.c_str()));
    {
        CSetupConfig model;
        EXPECT_EQ(0, model.AddProductLock(lock.c_str()));
        EXPECT_EQ(1, model.IsLockRequested());
        EXPECT_EQ(0u, model.GetProductLockCount());

        // setup.ini naming the locked product as the offer and another one as fixed
        TestFolder folder(L"lock");
        WriteUtf16File(folder.File(L"setup.ini"),
                       L"[Product32]\nFixedProduct=Free\nOptionalProductEx=" + section +
                           L"\n[Free]\nUrls=http://127.0.0.1/f.exe\n[" + section + L"]\nUrls=http://127.0.0.1/l.exe\n");
        model.is64BitWindows = [] { return 0; };
        ASSERT_EQ(1, model.Load(folder.File(L"setup.ini").c_str()));
        EXPECT_EQ(1, model.GetProductCount(GROUP_FIXED));
        EXPECT_EQ(0, model.GetProductCount(GROUP_OFFER)) << "held by the other process";
        EXPECT_EQ(0, model.IsOfferAccepted());
    }

    SetEvent(release);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 30000));
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    // free again: taken, and gone once released
    EXPECT_EQ(0, MutexExists(lock.c_str()));
    CSetupConfig model;
    EXPECT_EQ(1, model.AddProductLock(lock.c_str()));
    EXPECT_EQ(1, MutexExists(lock.c_str())) << "a name this process holds counts as existing";
    EXPECT_EQ(0, model.AddProductLock(lock.c_str()));
    model.ReleaseProductLocks();
    EXPECT_EQ(0, MutexExists(lock.c_str()));
    CloseHandle(ready);
    CloseHandle(release);
}

TEST(SystemHelpers, DrivesVersionsAndSpace)
{
    EXPECT_EQ(L"C:", GetDriveOfPath(L"C:\\users\\Temp\\"));
    EXPECT_EQ(L"", GetDriveOfPath(L"\\\\server\\share\\temp\\"));
    EXPECT_EQ(L"", GetDriveOfPath(nullptr));
    // The i686 lane runs in a win32 prefix, the x86_64 lane in a win64 one.
    EXPECT_EQ(sizeof(void*) == 8 ? 1 : 0, Is64BitWindows()) << "the prefix's Windows";
    EXPECT_EQ(1, IsWindowsNT());
    uint64_t free = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    ASSERT_EQ(1, GetDiskFreeBytes(temp, &free));
    EXPECT_GT(free, 0u);
    // a folder that does not exist yet is measured at its nearest existing parent
    uint64_t deeper = 0;
    EXPECT_EQ(1, GetDiskFreeBytes((std::wstring(temp) + L"no\\such\\folder").c_str(), &deeper));
    EXPECT_EQ(0, GetDiskFreeBytes(nullptr, &free));
    EXPECT_EQ(0, HasFreeSpaceAbove(temp, ~uint64_t(0)));
    EXPECT_EQ(1, HasFreeSpaceAbove(temp, 0));
}

} // namespace
