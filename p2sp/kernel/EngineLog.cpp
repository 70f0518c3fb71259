#include "p2sp/kernel/EngineLog.h"

#include <windows.h>
#include <shlwapi.h>

#include <clocale>
#include <cstdarg>
#include <cwchar>

EngineLog g_EngineLog;

namespace {

const wchar_t* const kLevelNames[] = {L"debug", L"info ", L"warn ", L"error"};

struct ChineseLocale
{
    // The log's wide text is written in the code page 936 multibyte form; the locale is
    // process-wide and set before the entry point runs.
    ChineseLocale() { setlocale(LC_ALL, "chs"); }
};

} // namespace

EngineLog::EngineLog()
{
    static ChineseLocale locale;
    (void)locale;
}

EngineLog::~EngineLog() { Close(); }

void EngineLog::Close()
{
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
}

void EngineLog::Open(const std::wstring& path)
{
    Close();
    path_ = path;
    const wchar_t* mode = L"at";
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
        uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (size > 0x1000000)
            mode = L"wt";
    }
    stream_ = _wfopen(path.c_str(), mode);
}

int EngineLog::Format(uint32_t level, const wchar_t* format, va_list args)
{
    if (threshold_ > level)
        return 0;
    wchar_t buffer[1024] = {};
    wvnsprintfW(buffer, 1023, format, args);
    return Write(level, buffer);
}

#define KYV_LOG_FRONT(name, level)                         \
    int EngineLog::name(const wchar_t* format, ...)        \
    {                                                      \
        if (threshold_ > level)                            \
            return 0;                                      \
        va_list args;                                      \
        va_start(args, format);                            \
        int rc = Format(level, format, args);              \
        va_end(args);                                      \
        return rc;                                         \
    }
KYV_LOG_FRONT(Debug, LOG_DEBUG)
KYV_LOG_FRONT(Info, LOG_INFO)
KYV_LOG_FRONT(Warn, LOG_WARN)
KYV_LOG_FRONT(Error, LOG_ERROR)
#undef KYV_LOG_FRONT

int EngineLog::Log(uint32_t level, const wchar_t* format, ...)
{
    if (threshold_ > level)
        return 0;
    va_list args;
    va_start(args, format);
    int rc = Format(level, format, args);
    va_end(args);
    return rc;
}

int EngineLog::Write(uint32_t level, const wchar_t* text)
{
    if (!enabled_ || level < threshold_)
        return 0;
    if (!stream_ || !text || level >= 4)
        return -1;
    SYSTEMTIME t;
    GetLocalTime(&t);
    fwprintf(stream_, L"%04d-%02d-%02d %02d:%02d:%02d:%3d[%ls]-->%ls\n\n", t.wYear, t.wMonth, t.wDay,
             t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, kLevelNames[level], text);
    fflush(stream_);
    return 0;
}

uint32_t ReadLogLevel()
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TidewellKyv\\", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 2;
    DWORD value = 0, type = 0, size = sizeof value;
    LONG rc = RegQueryValueExW(key, L"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD)
        return 2;
    return value;
}
