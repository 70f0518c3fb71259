// The engine log on the host: the units under test log through the same class, whose real
// writer formats with the Windows shell and writes beside the executable. Here every line is
// accepted and dropped; the format text is still walked so that a null text shows.
#include "p2sp/kernel/EngineLog.h"

#include <cstdarg>
#include <cwchar>

EngineLog g_EngineLog;

EngineLog::EngineLog() {}
EngineLog::~EngineLog() {}

void EngineLog::Open(const std::wstring& path) { path_ = path; }
void EngineLog::StartUp(const std::wstring&) {}
void EngineLog::Close() {}

int EngineLog::Format(uint32_t level, const wchar_t* format, va_list)
{
    return format ? static_cast<int>(wcslen(format)) : 0;
}

#define KYV_HOST_LOG(level)                 \
    va_list args;                           \
    va_start(args, format);                 \
    int n = Format(level, format, args);    \
    va_end(args);                           \
    return n;

int EngineLog::Debug(const wchar_t* format, ...) { KYV_HOST_LOG(LOG_DEBUG) }
int EngineLog::Info(const wchar_t* format, ...) { KYV_HOST_LOG(LOG_INFO) }
int EngineLog::Warn(const wchar_t* format, ...) { KYV_HOST_LOG(LOG_WARN) }
int EngineLog::Error(const wchar_t* format, ...) { KYV_HOST_LOG(LOG_ERROR) }
int EngineLog::Log(uint32_t level, const wchar_t* format, ...) { KYV_HOST_LOG(level) }

int EngineLog::Write(uint32_t, const wchar_t* text) { return text ? static_cast<int>(wcslen(text)) : 0; }
