/*
 * Exercises an error store shared by the whole process, whose address is published in an
 * environment variable and which keeps one record per thread. The write calls format a message
 * into the calling thread's record and return its kind; the raise calls also throw that kind, and
 * the catcher reads the details back from the record. Each write replaces the thread's previous
 * record, so the tests check or copy it before the next one.
 */
#include "base/ZRErrObj.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Returns the thrown kind, or ZR_NON when the call came back normally. The plain function pointer
// accepts lambdas without captures only.
THREADERRORTYPE Catch(void (*raise)())
{
    try {
        raise();
    } catch (THREADERRORTYPE kind) {
        return kind;
    }
    return ZR_NON;
}

size_t CountRecords(ZRErrorStore* store)
{
    size_t n = 0;
    // The records form a ring closed by the store's head, which is not itself counted. The walk
    // takes no lock, so the tests call it after joining their threads.
    for (ZRErrorRecord* r = store->head.next; r != &store->head; r = r->next)
        ++n;
    return n;
}

std::wstring EnvValue()
{
    // Zeroed first, so a missing variable reads as empty text.
    wchar_t value[64] = {};
    GetEnvironmentVariableW(ZR_STORE_NAME, value, 64);
    return value;
}

} // namespace

TEST(ZRErrObj, ProcessWideStore)
{
    ZRErrorStore* store = ZRErrObj::Store();
    ASSERT_NE(nullptr, store);
    // Published as "pid:address" and guarded by "<name> <pid>".
    wchar_t expected[64];
    swprintf(expected, 64, L"%x:%x", unsigned(GetCurrentProcessId()), unsigned(reinterpret_cast<uintptr_t>(store)));
    EXPECT_EQ(expected, EnvValue());
    wchar_t mutexName[96];
    // The process id is decimal here but hexadecimal in the variable: id 4660 gives "1234:..."
    // there and a name ending in " 4660".
    swprintf(mutexName, 96, L"%ls %u", ZR_STORE_NAME, unsigned(GetCurrentProcessId()));
    // OpenMutexW never creates, so success proves that the mutex already exists.
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutexName);
    EXPECT_NE(nullptr, mutex);
    if (mutex)
        CloseHandle(mutex);

    // A second module of the process finds the same store; it is freed with its last user.
    LONG before = store->refCount;
    ZRErrorStore* second = ZRStoreAttach();
    EXPECT_EQ(store, second);
    EXPECT_EQ(before + 1, store->refCount);
    ZRStoreDetach(second);
    EXPECT_EQ(before, store->refCount);
    EXPECT_EQ(expected, EnvValue());

    // A value left by another process is not trusted: a module then makes its own store, and
    // its teardown removes the variable again.
    SetEnvironmentVariableW(ZR_STORE_NAME, L"1:1234");
    ZRErrorStore* own = ZRStoreAttach();
    ASSERT_NE(nullptr, own);
    EXPECT_NE(store, own);
    ZRStoreDetach(own);
    EXPECT_EQ(L"", EnvValue());
    // Puts the published value back, as later attaches in this process find the shared store
    // through it.
    SetEnvironmentVariableW(ZR_STORE_NAME, expected);
}

TEST(ZRErrObj, RecordPerThreadAndDeadThreadsRemoved)
{
    ZRErrorStore* store = ZRErrObj::Store();
    ASSERT_NE(nullptr, store);
    ZRErrorRecord* mine = ZRErrObj::GetRecord();
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(GetCurrentThreadId(), mine->threadId);
    EXPECT_EQ(mine, ZRErrObj::GetRecord());

    ZRErrorRecord* other = nullptr;
    std::thread worker([&other] {
        // Code 42 marks this record so that it can be told apart after the thread has ended.
        ZRErrObj::WriteAppError(__FILE__, __LINE__, 42, L"worker %d", 1);
        other = ZRErrObj::GetRecord();
    });
    worker.join();
    ASSERT_NE(nullptr, other);
    EXPECT_NE(mine, other);
    size_t withWorker = CountRecords(store);

    // The next lookup of a thread without a record drops the dead worker's record.
    std::thread fresh([] { ZRErrObj::GetRecord(); });
    fresh.join();
    EXPECT_EQ(withWorker, CountRecords(store));  // one dropped, one added
    bool workerGone = true;
    // A new record may reuse the freed address, so the pointer alone proves nothing; the code is
    // compared too. The old pointer is never dereferenced.
    for (ZRErrorRecord* r = store->head.next; r != &store->head; r = r->next)
        if (r == other && r->code == 42)
            workerGone = false;
    EXPECT_TRUE(workerGone);
}

TEST(ZRErrObj, SystemRecords)
{
    // Both values are set directly before the call that reads them, since other calls in between
    // could change them.
    SetLastError(ERROR_FILE_NOT_FOUND);
    errno = 7;
    EXPECT_EQ(ZR_SYS, ZRErrObj::WriteSystemError("C:\\src\\base\\Thing.cpp", 12, nullptr, L"打开 %ls", L"x.bin"));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());  // kept for the caller
    EXPECT_EQ(7, errno);
    ZRErrorRecord* r = ZRErrObj::GetRecord();
    EXPECT_EQ(ZR_SYS, r->kind);
    EXPECT_EQ(2, r->code);
    EXPECT_STREQ(L"Thing.cpp", r->sourceFile);
    EXPECT_EQ(12u, r->line);
    std::wstring text = r->text;
    // The text is the message, "--" and the system's explanation. Its wording depends on the
    // system, so just its presence and the removed line break are checked.
    EXPECT_EQ(0u, text.find(L"打开 x.bin--"));
    EXPECT_GT(text.size(), wcslen(L"打开 x.bin--"));
    EXPECT_EQ(std::wstring::npos, text.find(L"\r\n"));

    SetLastError(0);
    ZRErrObj::WriteSystemError(__FILE__, __LINE__, nullptr, L"m");
    EXPECT_STREQ(L"m--操作成功完成", ZRErrObj::GetRecord()->text);

    SetLastError(12029);
    ZRErrObj::WriteSystemError(__FILE__, __LINE__, nullptr, L"m");
    EXPECT_STREQ(L"wininet.dll", ZRErrObj::GetRecord()->module);
    SetLastError(2250);
    ZRErrObj::WriteSystemError(__FILE__, __LINE__, nullptr, L"m");
    EXPECT_STREQ(L"netmsg.dll", ZRErrObj::GetRecord()->module);
    // Coming after two codes that set a module, this also shows that the old name is cleared.
    SetLastError(5);
    ZRErrObj::WriteSystemError(__FILE__, __LINE__, nullptr, L"m");
    EXPECT_STREQ(L"", ZRErrObj::GetRecord()->module);

    errno = ENOENT;
    // The "__crt" argument makes the code come from errno instead of GetLastError.
    EXPECT_EQ(ZR_CRT, ZRErrObj::WriteSystemError(__FILE__, __LINE__, L"__crt", L"c"));
    r = ZRErrObj::GetRecord();
    EXPECT_EQ(ENOENT, r->code);
    EXPECT_EQ(0u, std::wstring(r->text).find(L"c--"));
    EXPECT_GT(wcslen(r->text), 3u);
}

TEST(ZRErrObj, TruncationRules)
{
    std::wstring m300(300, L'a');
    SetLastError(5);
    ZRErrObj::WriteSystemError(__FILE__, __LINE__, nullptr, L"%ls", m300.c_str());
    ZRErrorRecord* r = ZRErrObj::GetRecord();
    EXPECT_EQ(std::wstring(255, L'a'), r->text);
    EXPECT_EQ(1u, r->truncated);

    // The text holds 255 characters. After 254 the two-character "--" no longer fits and is left
    // out; 253 + 2 fills the text exactly; 252 + 2 leaves room for one character of explanation;
    // 10 fits whole.
    struct Case { size_t length; std::wstring expected; DWORD truncated; } cases[] = {
        {254, std::wstring(254, L'b'), 1},
        {253, std::wstring(253, L'b') + L"--", 1},
        {252, L"", 1},  // the explanation had to be cut to one character
        {10, std::wstring(10, L'b') + L"--操作成功完成", 0},
    };
    for (const Case& c : cases) {
        // Code 0 has an explanation known in full, so the untruncated case can be compared
        // exactly.
        SetLastError(c.length == 10 ? 0 : 5);
        ZRErrObj::WriteSystemError(__FILE__, __LINE__, nullptr, L"%ls", std::wstring(c.length, L'b').c_str());
        r = ZRErrObj::GetRecord();
        if (c.length == 252)
            EXPECT_EQ(255u, wcslen(r->text));
        else
            EXPECT_EQ(c.expected, r->text) << c.length;
        EXPECT_EQ(0u, std::wstring(r->text).find(std::wstring(c.length, L'b')));
        EXPECT_EQ(c.truncated, r->truncated) << c.length;
    }

    EXPECT_EQ(ZR_APP, ZRErrObj::WriteAppError(__FILE__, __LINE__, 9, L"%ls", m300.c_str()));
    r = ZRErrObj::GetRecord();
    EXPECT_EQ(std::wstring(255, L'a'), r->text);
    EXPECT_EQ(1u, r->truncated);
    EXPECT_EQ(9, r->code);
}

TEST(ZRErrObj, RaisingAndRendering)
{
    EXPECT_EQ(ZR_APP, Catch([] { ZR_RAISE_APP(31, L"bad|value %d", 5); }));
    ZRErrorRecord* r = ZRErrObj::GetRecord();
    EXPECT_EQ(31, r->code);
    EXPECT_EQ(ZR_APP, ZRErrObj::GetKind());
    int code = 0;
    std::wstring line = ZRErrObj::RenderLine(&code);
    EXPECT_EQ(31, code);
    EXPECT_STREQ(L"bad value 5", r->text);  // '|' became a blank in the record itself
    // Built from the record's own time, not the clock, so a second passing after the raise does no
    // harm.
    wchar_t date[64];
    swprintf(date, 64, L"0|%04hu-%02hu-%02hu|%02hu:%02hu:%02hu|ZRErrObjTest.cpp|", r->time.wYear, r->time.wMonth,
             r->time.wDay, r->time.wHour, r->time.wMinute, r->time.wSecond);
    EXPECT_EQ(0u, line.find(date)) << std::string(line.begin(), line.end());
    EXPECT_NE(std::wstring::npos, line.find(L"||APP|31|bad value 5"));
    wchar_t shortForm[300];
    EXPECT_STREQ(L"bad value 5(APP:31)", ZRErrObj::RenderShort(shortForm, 300));

    // Throws the kind still held in the record from the raise above, so no other write may come
    // between.
    EXPECT_EQ(ZR_APP, Catch([] { ZRErrObj::Rethrow(); }));
    EXPECT_EQ(ZR_SYS, Catch([] { ZRErrObj::RaiseOutOfMemory(__FILE__, __LINE__); }));
    r = ZRErrObj::GetRecord();
    EXPECT_EQ(8, r->code);
    EXPECT_EQ(0u, std::wstring(r->text).find(L"内存空间不足--"));
    SetLastError(5);
    EXPECT_EQ(ZR_SYS, Catch([] { ZR_RAISE_SYS(nullptr, L"x"); }));
    EXPECT_EQ(ZR_SYS, Catch([] { ZRErrObj::RethrowWithText("a\\b.cpp", 3, L"more %d", 1); }));
    std::wstring text = ZRErrObj::GetRecord()->text;
    // The suffix must sit at the very end, with the path cut to its file name; the kind stays that
    // of the first error.
    EXPECT_EQ(text.size() - wcslen(L"->more 1<b.cpp:3>"), text.find(L"->more 1<b.cpp:3>"));

    // Static because the hook lambda captures nothing and could not reach locals.
    static int hookCalls = 0;
    static int hookCode = 0;
    ZRErrObj::SetReportHook([](int c, const wchar_t*) {
        ++hookCalls;
        hookCode = c;
    });
    ZRErrObj::WriteAppError(__FILE__, __LINE__, 77, L"hooked");
    // Removed before the checks, so that later writes no longer reach it.
    ZRErrObj::SetReportHook(nullptr);
    EXPECT_EQ(1, hookCalls);
    EXPECT_EQ(77, hookCode);
}
