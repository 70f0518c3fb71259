/*
 * Fills the calling thread's error record and turns the failure into a thrown kind. The raising
 * and writing functions take GetLastError and errno first, then go through WriteSystem or
 * WriteApp, which fetch the record with GetRecord, wipe it, fill it, and pass the rendered line to
 * this module's hook. Records hang in a ring owned by the shared store: a TLS slot gives a thread
 * its record quickly, and the store's mutex guards the slower search and insertion. Without a
 * store or memory the readers answer fixed texts, kind ZR_MEM and code 1.
 */
#include "base/ZRErrObj.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Fixed answers for a thread without a record. The line has the same nine fields as RenderLine's
// format, with an empty module, kind MEM and code 1, so a reader that splits on '|' needs no
// special case.
const wchar_t kNoRecordLine[] = L"0|2008-10-08|15:04:02|ZRErrObj|1||MEM|1|获取错误对象的TLS地址失败";
const wchar_t kNoRecordText[] = L"获取错误对象的TLS地址失败";
const wchar_t kNoRecordShort[] = L"获取错误对象的TLS地址失败(MEM:1)";

// Keeps the caller's GetLastError value and errno across the store's own work.
struct KeepErrors
{
    // Members are initialised in this order, so the last error is read before anything else can
    // change it.
    DWORD lastError = GetLastError();
    int savedErrno = errno;
    ~KeepErrors()
    {
        // SetLastError comes last, so nothing runs after it that could overwrite the restored
        // value.
        errno = savedErrno;
        SetLastError(lastError);
    }
};

#if defined(_WIN64)
// Process id and store address in hexadecimal: process 4660 with a store at 0x5A0000 publishes
// "1234:5a0000". The same format writes and scans the value, so all modules of the process must
// agree on it, and AddressValue must have the width it names. The longest 64-bit form is 8 + 1 +
// 16 = 25 characters, which fits the 32-character buffers.
#define ZR_ADDRESS_FORMAT L"%x:%llx"
typedef unsigned long long AddressValue;
#else
#define ZR_ADDRESS_FORMAT L"%x:%x"
typedef unsigned AddressValue;
#endif

// The process id makes the mutex private to one process, although named mutexes are visible to
// others. The longest name is 36 + 1 + 10 = 47 characters, within the 64 available.
std::wstring MutexName()
{
    wchar_t name[64];
    swprintf(name, 64, L"%ls %u", ZR_STORE_NAME, unsigned(GetCurrentProcessId()));
    return name;
}

// Frees the records, the TLS index, the mutex handle and then the store itself. The head node is
// part of the store, so the walk stops there instead of freeing it. Pointers handed out earlier
// into any record are dead afterwards.
void FreeStore(ZRErrorStore* store)
{
    ZRErrorRecord* r = store->head.next;
    while (r && r != &store->head) {
        ZRErrorRecord* next = r->next;
        HeapFree(GetProcessHeap(), 0, r);
        r = next;
    }
    if (store->tlsIndex != TLS_OUT_OF_INDEXES)
        TlsFree(store->tlsIndex);
    if (store->mutex)
        CloseHandle(store->mutex);
    HeapFree(GetProcessHeap(), 0, store);
}

// The ring always contains the head node, so both neighbours exist and the ends need no special
// case. Once the store is shared, the caller must hold its mutex.
void Unlink(ZRErrorRecord* r)
{
    r->prev->next = r->next;
    r->next->prev = r->prev;
    r->prev = r->next = nullptr;
}

// Ties the store to the module's lifetime: the constructor attaches and the destructor detaches.
// The hook lives here and not in the store, so setting it affects the errors written through this
// module's copy of the code.
struct ModuleStore
{
    ZRErrorStore* store = nullptr;
    ZRReportHook hook = nullptr;
    ModuleStore() { store = ZRStoreAttach(); }
    ~ModuleStore()
    {
        ZRStoreDetach(store);
        store = nullptr;
    }
};

// Until this object is constructed its store pointer is null, so an error raised by an earlier
// static initialiser finds no record.
ModuleStore g_module;

// Formats into out with at most limit characters; true when the whole text fitted.
bool FormatLimited(std::wstring& out, size_t limit, const wchar_t* format, va_list args)
{
    // A null format gives an empty text that counts as fitting. Otherwise the buffer grows from
    // 512 through 2048, 8192 and 32768 to 131072 characters, because a negative result from
    // vswprintf does not tell the size needed.
    out.clear();
    if (!format)
        return true;
    std::vector<wchar_t> buffer(512);
    for (;;) {
        va_list copy;
        // Each try consumes its argument list, so every pass formats from a fresh copy.
        va_copy(copy, args);
        int n = vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0 && size_t(n) < buffer.size()) {
            out.assign(buffer.data(), size_t(n));
            break;
        }
        if (buffer.size() >= 65536) {  // a format that fails in any size gives what was written
            buffer.back() = 0;
            out.assign(buffer.data());
            break;
        }
        buffer.resize(buffer.size() * 4);
    }
    if (out.size() <= limit)
        return true;
    out.resize(limit);
    return false;
}

// Copies at most capacity - 1 characters and adds the terminator: a 32-character field keeps 31.
// The capacity must be at least 1, because the subtraction is unsigned.
void CopyCut(wchar_t* dest, size_t capacity, const std::wstring& text)
{
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    wmemcpy(dest, text.data(), n);
    dest[n] = 0;
}

// Wipes the previous error but keeps the thread id and the links, without which the record would
// drop out of the ring and could not be matched to its thread.
void ClearRecord(ZRErrorRecord* r)
{
    DWORD thread = r->threadId;
    ZRErrorRecord* prev = r->prev;
    ZRErrorRecord* next = r->next;
    memset(r, 0, sizeof *r);
    r->threadId = thread;
    r->prev = prev;
    r->next = next;
}

// Keeps what follows the last slash or backslash, so "src\base/a.cpp" becomes "a.cpp". A null path
// leaves the name empty.
void SetSource(ZRErrorRecord* r, const char* sourcePath, int line)
{
    std::wstring source;
    if (sourcePath) {
        const char* name = sourcePath;
        for (const char* p = sourcePath; *p; ++p)
            if (*p == '\\' || *p == '/')
                name = p + 1;
        // The size includes the terminator, so 1 means an empty name; the final resize drops that
        // terminator from the string.
        int n = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
        if (n > 1) {
            source.resize(size_t(n));
            MultiByteToWideChar(CP_ACP, 0, name, -1, &source[0], n);
            source.resize(size_t(n - 1));
        }
    }
    CopyCut(r->sourceFile, 32, source);
    r->line = DWORD(line);
}

// System messages usually end with a line break, and a longer one would spread the rendered record
// over several lines.
std::wstring FirstLine(const wchar_t* text)
{
    std::wstring s = text ? text : L"";
    size_t end = s.find(L"\r\n");
    if (end != std::wstring::npos)
        s.erase(end);
    return s;
}

// Picks the message table from the code unless the caller names a module: 12007 goes to
// wininet.dll, 0xC00E0003 (facility 14) to mqutil.dll, 2221 to netmsg.dll and 5 to the system
// table. The name used is also stored in moduleName, which stays empty for the system table.
std::wstring SystemExplanation(DWORD code, const wchar_t* module, wchar_t moduleName[32])
{
    const wchar_t* chosen = module;
    if (!chosen) {
        if (code >= 12000 && code <= 12174)
            chosen = L"wininet.dll";
        else if (HRESULT_FACILITY(code) == 14)
            chosen = L"mqutil.dll";
        else if (code >= 2100 && code <= 2999)
            chosen = L"netmsg.dll";
    }
    HMODULE library = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (chosen) {
        CopyCut(moduleName, 32, chosen);
        // Only its message table is used: the module is mapped as data, none of its code runs.
        library = LoadLibraryExW(chosen, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        // The system table is added as a fallback when the module cannot be loaded. When it is
        // loaded but lacks the code, the result is the fixed "no information" text. Inserts are
        // ignored because no arguments are supplied for them.
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
        if (!library)
            flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    } else {
        flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    }
    wchar_t* message = nullptr;
    DWORD n = FormatMessageW(flags, library, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text = (n && message) ? FirstLine(message) : std::wstring();
    if (message)
        LocalFree(message);
    if (library)
        FreeLibrary(library);
    return text.empty() ? std::wstring(L"无系统错误信息") : text;
}

// Runs on the failing thread once the record is complete and before any throw. Rendering also
// replaces '|' in the stored text, so installing a hook can change what later readers of that text
// see.
void CallHook(ZRErrorRecord* r)
{
    if (!g_module.hook)
        return;
    int code = 0;
    const wchar_t* line = ZRErrObj::RenderLine(&code);
    g_module.hook(code, line);
    (void)r;
}

// Builds "message--explanation" in at most 255 characters. The error values come in as parameters
// because the work done here would overwrite the live ones.
THREADERRORTYPE WriteSystem(DWORD lastError, int crtErrno, const char* sourcePath, int line, const wchar_t* module,
                            const wchar_t* format, va_list args)
{
    ZRErrorRecord* r = ZRErrObj::GetRecord();
    if (!r)
        return ZR_MEM;
    ClearRecord(r);
    SetSource(r, sourcePath, line);
    std::wstring explanation;
    // "__crt" is a marker and not a module name, so the record's module field stays empty. With
    // errno 0 there is no explanation and the text ends in "--".
    if (module && wcscmp(module, L"__crt") == 0) {
        r->kind = ZR_CRT;
        r->code = crtErrno;
        if (crtErrno) {
            const char* text = strerror(crtErrno);
            int n = text ? MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0) : 0;
            if (n > 1) {
                explanation.resize(size_t(n));
                MultiByteToWideChar(CP_ACP, 0, text, -1, &explanation[0], n);
                explanation.resize(size_t(n - 1));
            }
        }
    } else {
        r->kind = ZR_SYS;
        r->code = int32_t(lastError);
        explanation = lastError ? SystemExplanation(lastError, module, r->module) : std::wstring(L"操作成功完成");
    }
    std::wstring message;
    bool whole = FormatLimited(message, 255, format, args);
    std::wstring text = message;
    if (!whole) {
        // A message of 4 characters leaves 249 for the explanation. One of 253 still takes the
        // separator but nothing after it, and one of 254 has no room even for that; both set the
        // truncated mark.
        r->truncated = 1;
    } else if (255 - message.size() < 2) {
        r->truncated = 1;
    } else {
        text += L"--";
        size_t room = 255 - text.size();
        if (room == 0) {
            r->truncated = 1;
        } else if (explanation.size() > room) {
            text += explanation.substr(0, room);
            r->truncated = 1;
        } else {
            text += explanation;
        }
    }
    CopyCut(r->text, 256, text);
    GetSystemTime(&r->time);
    CallHook(r);
    return r->kind;
}

// Unlike WriteSystem it adds no explanation: the code is the application's own and the text is
// just the formatted message.
THREADERRORTYPE WriteApp(const char* sourcePath, int line, int code, const wchar_t* format, va_list args)
{
    ZRErrorRecord* r = ZRErrObj::GetRecord();
    if (!r)
        return ZR_MEM;
    ClearRecord(r);
    SetSource(r, sourcePath, line);
    r->kind = ZR_APP;
    r->code = code;
    std::wstring message;
    if (!FormatLimited(message, 255, format, args))
        r->truncated = 1;
    CopyCut(r->text, 256, message);
    GetSystemTime(&r->time);
    CallHook(r);
    return ZR_APP;
}

} // namespace

ZRErrorStore* ZRStoreAttach()
{
    KeepErrors keep;
    std::wstring name = MutexName();
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    if (!mutex)
        return nullptr;
    // CreateMutexW grants initial ownership only to the creator, so a module that finds an
    // existing mutex has to wait for it. The last error must be read before another call replaces
    // it.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        WaitForSingleObject(mutex, INFINITE);

    wchar_t value[32] = {};
    DWORD n = GetEnvironmentVariableW(ZR_STORE_NAME, value, 32);
    unsigned pid = 0;
    AddressValue address = 0;
    // Child processes inherit environment variables, so a value may come from a parent whose
    // address means nothing here. The process id check rejects it and a new store is created.
    if (n > 0 && n < 32 && swscanf(value, ZR_ADDRESS_FORMAT, &pid, &address) == 2 && pid == GetCurrentProcessId() &&
        address) {
        ZRErrorStore* store = reinterpret_cast<ZRErrorStore*>(static_cast<uintptr_t>(address));
        // The reference is counted while the mutex is held. This module's own handle can then be
        // closed, because the store keeps the handle opened by its creator.
        InterlockedIncrement(&store->refCount);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return store;
    }

    // The process heap is common to all modules, so whichever detaches last can free the store
    // even if it uses another C run-time.
    ZRErrorStore* store =
        static_cast<ZRErrorStore*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ZRErrorStore)));
    if (store) {
        store->tlsIndex = TlsAlloc();
        store->mutex = mutex;
        store->head.next = store->head.prev = &store->head;
        store->cursor = &store->head;
        wchar_t published[32];
        swprintf(published, 32, ZR_ADDRESS_FORMAT, unsigned(GetCurrentProcessId()),
                 static_cast<AddressValue>(reinterpret_cast<uintptr_t>(store)));
        if (store->tlsIndex != TLS_OUT_OF_INDEXES && SetEnvironmentVariableW(ZR_STORE_NAME, published)) {
            store->refCount = 1;
            ReleaseMutex(mutex);
            return store;
        }
    }
    // The variable goes before the mutex is released, so a waiting module cannot pick up the
    // address of a store about to be freed. The handle is taken out of the store first because it
    // is closed separately below.
    SetEnvironmentVariableW(ZR_STORE_NAME, nullptr);
    ReleaseMutex(mutex);
    if (store) {
        store->mutex = nullptr;
        FreeStore(store);
    }
    CloseHandle(mutex);
    return nullptr;
}

// Accepts the null of a failed attach. The last user withdraws the published address before
// freeing the memory it points to.
void ZRStoreDetach(ZRErrorStore* store)
{
    if (!store)
        return;
    KeepErrors keep;
    if (InterlockedDecrement(&store->refCount) > 0)
        return;
    SetEnvironmentVariableW(ZR_STORE_NAME, nullptr);
    FreeStore(store);
}

ZRErrorStore* ZRErrObj::Store() { return g_module.store; }

// The usual path is one TLS read without the mutex. A thread's first call searches the ring, drops
// records of ended threads on the way, and appends a new record if none carries its id. The guard
// is needed even for the quick path, since a successful TlsGetValue clears the last error.
ZRErrorRecord* ZRErrObj::GetRecord()
{
    KeepErrors keep;
    ZRErrorStore* store = g_module.store;
    if (!store || store->tlsIndex == TLS_OUT_OF_INDEXES)
        return nullptr;
    if (ZRErrorRecord* r = static_cast<ZRErrorRecord*>(TlsGetValue(store->tlsIndex)))
        return r;
    if (WaitForSingleObject(store->mutex, INFINITE) != WAIT_OBJECT_0)
        return nullptr;
    DWORD self = GetCurrentThreadId();
    ZRErrorRecord* found = nullptr;
    for (ZRErrorRecord* r = store->head.next; r != &store->head;) {
        ZRErrorRecord* next = r->next;
        // Windows reuses thread ids, so this can be the record of an ended thread; the new thread
        // takes it over with its contents.
        if (r->threadId == self) {
            found = r;
        } else {
            HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, r->threadId);
            if (thread) {
                // ERROR_INVALID_PARAMETER means that no thread has this id any more. Other
                // failures, such as denied access, prove nothing, so the record stays.
                CloseHandle(thread);
            } else if (GetLastError() == ERROR_INVALID_PARAMETER) {
                // Without this the cursor would keep pointing at freed memory.
                if (store->cursor == r)
                    store->cursor = &store->head;
                Unlink(r);
                HeapFree(GetProcessHeap(), 0, r);
            } else {
                OutputDebugStringW(L"****** 其它错误 ******\n");
            }
        }
        r = next;
    }
    bool created = false;
    if (!found) {
        found = static_cast<ZRErrorRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ZRErrorRecord)));
        if (found) {
            found->threadId = self;
            found->prev = store->head.prev;
            found->next = &store->head;
            store->head.prev->next = found;
            store->head.prev = found;
            created = true;
        }
    }
    // A record made in this call is taken back if the slot cannot be set; one that was already in
    // the ring stays there.
    if (found && !TlsSetValue(store->tlsIndex, found)) {
        if (created) {
            Unlink(found);
            HeapFree(GetProcessHeap(), 0, found);
        }
        found = nullptr;
    }
    ReleaseMutex(store->mutex);
    return found;
}

THREADERRORTYPE ZRErrObj::WriteSystemErrorV(const char* sourcePath, int line, const wchar_t* module,
                                            const wchar_t* format, va_list args)
{
    // Both values are read before any other call, recorded, and put back for the caller.
    DWORD lastError = GetLastError();
    int crtErrno = errno;
    THREADERRORTYPE kind = WriteSystem(lastError, crtErrno, sourcePath, line, module, format, args);
    errno = crtErrno;
    SetLastError(lastError);
    return kind;
}

THREADERRORTYPE ZRErrObj::WriteSystemError(const char* sourcePath, int line, const wchar_t* module,
                                           const wchar_t* format, ...)
{
    DWORD lastError = GetLastError();
    int crtErrno = errno;
    va_list args;
    va_start(args, format);
    THREADERRORTYPE kind = WriteSystem(lastError, crtErrno, sourcePath, line, module, format, args);
    va_end(args);
    errno = crtErrno;
    SetLastError(lastError);
    return kind;
}

THREADERRORTYPE ZRErrObj::WriteAppErrorV(const char* sourcePath, int line, int code, const wchar_t* format,
                                         va_list args)
{
    KeepErrors keep;
    return WriteApp(sourcePath, line, code, format, args);
}

THREADERRORTYPE ZRErrObj::WriteAppError(const char* sourcePath, int line, int code, const wchar_t* format, ...)
{
    KeepErrors keep;
    va_list args;
    va_start(args, format);
    THREADERRORTYPE kind = WriteApp(sourcePath, line, code, format, args);
    va_end(args);
    return kind;
}

void ZRErrObj::RaiseSystemError(const char* sourcePath, int line, const wchar_t* module, const wchar_t* format, ...)
{
    DWORD lastError = GetLastError();
    int crtErrno = errno;
    va_list args;
    va_start(args, format);
    THREADERRORTYPE kind = WriteSystem(lastError, crtErrno, sourcePath, line, module, format, args);
    va_end(args);
    // The values are restored before the throw because no statement after it runs.
    errno = crtErrno;
    SetLastError(lastError);
    throw kind;
}

void ZRErrObj::RaiseAppError(const char* sourcePath, int line, int code, const wchar_t* format, ...)
{
    THREADERRORTYPE kind;
    {
        // The inner block ends the guard's life, so the caller's error values are back before the
        // throw.
        KeepErrors keep;
        va_list args;
        va_start(args, format);
        kind = WriteApp(sourcePath, line, code, format, args);
        va_end(args);
    }
    throw kind;
}

void ZRErrObj::RaiseOutOfMemory(const char* sourcePath, int line)
{
    // Sets the code that the writer records and explains; it is also the last error left for the
    // handler.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    WriteSystemError(sourcePath, line, nullptr, L"内存空间不足");
    throw ZR_SYS;
}

// Throws the kind already in the record and leaves its text, code and position as they are.
void ZRErrObj::Rethrow()
{
    throw GetKind();
}

void ZRErrObj::RethrowWithText(const char* sourcePath, int line, const wchar_t* format, ...)
{
    THREADERRORTYPE kind = ZR_MEM;
    {
        KeepErrors keep;
        if (ZRErrorRecord* r = GetRecord()) {
            kind = r->kind;
            std::wstring added;
            va_list args;
            va_start(args, format);
            FormatLimited(added, 255, format, args);
            va_end(args);
            const char* name = sourcePath ? sourcePath : "";
            for (const char* p = name; *p; ++p)
                if (*p == '\\' || *p == '/')
                    name = p + 1;
            wchar_t where[300];
            swprintf(where, 300, L"<%s:%d>", name, line);
            std::wstring text = std::wstring(r->text) + L"->" + added + where;
            if (text.size() > 255) {
                text.resize(255);
                r->truncated = 1;
            }
            CopyCut(r->text, 256, text);
        }
    }
    throw kind;
}

// On a thread that has had no error this creates an empty record, whose zeroed kind reads as
// ZR_NON.
THREADERRORTYPE ZRErrObj::GetKind()
{
    ZRErrorRecord* r = GetRecord();
    return r ? r->kind : ZR_MEM;
}

int ZRErrObj::GetCode(THREADERRORTYPE* kind)
{
    ZRErrorRecord* r = GetRecord();
    if (kind)
        *kind = r ? r->kind : ZR_MEM;
    return r ? r->code : 1;
}

// The text pointer leads into the record, so the thread's next error overwrites what it shows.
int ZRErrObj::GetCodeAndText(const wchar_t** text)
{
    ZRErrorRecord* r = GetRecord();
    if (text)
        *text = r ? r->text : kNoRecordText;
    return r ? r->code : 1;
}

const wchar_t* ZRErrObj::KindName(THREADERRORTYPE kind)
{
    // Indexed by the enum value, so the order must follow THREADERRORTYPE.
    static const wchar_t* const kNames[] = {L"NON", L"SYS", L"CRT", L"APP", L"EXP", L"MEM"};
    return (kind >= ZR_NON && kind <= ZR_MEM) ? kNames[kind] : L"NON";
}

const wchar_t* ZRErrObj::RenderLine(int* code)
{
    KeepErrors keep;
    ZRErrorRecord* r = GetRecord();
    if (!r) {
        if (code)
            *code = 1;
        return kNoRecordLine;
    }
    // The separator is replaced in the record itself, not in a copy, so the change remains after
    // the call.
    for (wchar_t& ch : r->text)
        if (ch == L'|')
            ch = L' ';
    // With every field at its longest the line has 369 characters, which fits the 384 of the
    // buffer. The next call on the same thread overwrites it.
    swprintf(r->render, 384, L"%1d|%04hu-%02hu-%02hu|%02hu:%02hu:%02hu|%ls|%d|%ls|%ls|%d|%ls", int(r->truncated),
             r->time.wYear, r->time.wMonth, r->time.wDay, r->time.wHour, r->time.wMinute, r->time.wSecond,
             r->sourceFile, int(r->line), r->module, KindName(r->kind), int(r->code), r->text);
    r->render[383] = 0;
    if (code)
        *code = r->code;
    return r->render;
}

// Gives for example "bad size(APP:7)". A small buffer cuts from the right, so the kind and code
// are lost first.
const wchar_t* ZRErrObj::RenderShort(wchar_t* out, size_t capacity)
{
    if (!out || !capacity)
        return out;
    KeepErrors keep;
    ZRErrorRecord* r = GetRecord();
    std::wstring text;
    if (r) {
        wchar_t tail[48];
        swprintf(tail, 48, L"(%ls:%d)", KindName(r->kind), int(r->code));
        text = std::wstring(r->text) + tail;
    } else {
        text = kNoRecordShort;
    }
    CopyCut(out, capacity, text);
    return out;
}

void ZRErrObj::SetReportHook(ZRReportHook hook) { g_module.hook = hook; }

// Leaves the thread's record alone. The prefix shows local time, whereas records carry UTC. When
// the result exceeds 1023 characters, the raw format string and a note are sent in its place.
void ZRErrObj::DebugTrace(const wchar_t* format, ...)
{
    KeepErrors keep;
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t prefix[64];
    swprintf(prefix, 64, L"<%08X> %02hu:%02hu:%02hu: ", unsigned(GetCurrentThreadId()), t.wHour, t.wMinute,
             t.wSecond);
    std::wstring text;
    va_list args;
    va_start(args, format);
    bool whole = FormatLimited(text, 1023, format, args);
    va_end(args);
    if (!whole)
        text = std::wstring(format ? format : L"") + L"输出缓冲区不足\n";
    OutputDebugStringW((prefix + text).c_str());
}
