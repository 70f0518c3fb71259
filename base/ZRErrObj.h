// Per-thread error records of the base library. Each thread has one record describing the last
// failure it raised (kind, code, text, source position, time); a failure is raised as an
// exception of type THREADERRORTYPE whose value is the kind. The records of all threads live in
// one process-wide store shared by every module of the process linked with this library: the
// first module creates it and publishes its address in an environment variable, guarded by a
// named mutex, and later modules find it there.
//
// Formats follow the C99 wide rules of the project (%ls for a wide string).
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>

enum THREADERRORTYPE : int
{
    ZR_NON = 0,
    ZR_SYS = 1,  // operating-system error (GetLastError)
    ZR_CRT = 2,  // C run-time error (errno)
    ZR_APP = 3,  // application error with its own code
    ZR_EXP = 4,
    ZR_MEM = 5,  // no record could be obtained
};

struct ZRErrorRecord
{
    DWORD threadId;
    DWORD truncated;         // 1 when the text or the message had to be cut
    int32_t code;
    THREADERRORTYPE kind;
    wchar_t module[32];      // module whose message table explained the code
    wchar_t sourceFile[32];  // file name part of the raising code's source path
    DWORD line;
    wchar_t text[256];
    SYSTEMTIME time;         // UTC
    wchar_t render[384];     // rendered line; also formats the caller's message
    ZRErrorRecord* prev;
    ZRErrorRecord* next;
};

struct ZRErrorStore
{
    HANDLE mutex;
    DWORD tlsIndex;          // TLS_OUT_OF_INDEXES when none
    ZRErrorRecord head;      // list head node (not a record)
    ZRErrorRecord* cursor;
    volatile LONG refCount;  // modules using the store
};

// Name of the environment variable and base name of the mutex ("%s %u" with the process id).
#define ZR_STORE_NAME L"1830B7BD-F7A3-4c4d-989B-C004DE465EDE"

// Store set-up and teardown of one module (run by this module's static initialiser and at its
// exit; a further module of the process calls them the same way).
ZRErrorStore* ZRStoreAttach();
void ZRStoreDetach(ZRErrorStore* store);

typedef void (*ZRReportHook)(int code, const wchar_t* line);

class ZRErrObj
{
public:
    // Write a record and throw its kind (ZR_MEM when no record is available). module: null
    // (chosen by the code), a module name whose message table explains the code, or "__crt"
    // for errno.
    [[noreturn]] static void RaiseSystemError(const char* sourcePath, int line, const wchar_t* module,
                                              const wchar_t* format, ...);
    [[noreturn]] static void RaiseAppError(const char* sourcePath, int line, int code, const wchar_t* format, ...);
    [[noreturn]] static void RaiseOutOfMemory(const char* sourcePath, int line);
    [[noreturn]] static void Rethrow();
    // Appends "->", the formatted text and "<file:line>" to the record's text, then throws.
    [[noreturn]] static void RethrowWithText(const char* sourcePath, int line, const wchar_t* format, ...);

    // The same writers without throwing: they answer the kind.
    static THREADERRORTYPE WriteSystemError(const char* sourcePath, int line, const wchar_t* module,
                                            const wchar_t* format, ...);
    static THREADERRORTYPE WriteSystemErrorV(const char* sourcePath, int line, const wchar_t* module,
                                             const wchar_t* format, va_list args);
    static THREADERRORTYPE WriteAppError(const char* sourcePath, int line, int code, const wchar_t* format, ...);
    static THREADERRORTYPE WriteAppErrorV(const char* sourcePath, int line, int code, const wchar_t* format,
                                          va_list args);

    // The calling thread's record, created when missing; null without a store or memory.
    static ZRErrorRecord* GetRecord();

    static THREADERRORTYPE GetKind();
    static int GetCode(THREADERRORTYPE* kind = nullptr);
    // Code and text (the text is the record's own buffer, or a fixed text without a record).
    static int GetCodeAndText(const wchar_t** text);
    // "truncated|yyyy-mm-dd|hh:mm:ss|file|line|module|kind|code|text" (blanks for '|' in the
    // text); the answer lives in the record (or is a fixed text without one).
    static const wchar_t* RenderLine(int* code = nullptr);
    // "text(kind:code)" into out.
    static const wchar_t* RenderShort(wchar_t* out, size_t capacity);

    static void SetReportHook(ZRReportHook hook);
    // "<thread> hh:mm:ss: " and the formatted text to the debugger output.
    static void DebugTrace(const wchar_t* format, ...);

    static const wchar_t* KindName(THREADERRORTYPE kind);
    // This module's store (null when its set-up failed).
    static ZRErrorStore* Store();
};

#define ZR_RAISE_SYS(module, ...) ZRErrObj::RaiseSystemError(__FILE__, __LINE__, module, __VA_ARGS__)
#define ZR_RAISE_APP(code, ...) ZRErrObj::RaiseAppError(__FILE__, __LINE__, code, __VA_ARGS__)
