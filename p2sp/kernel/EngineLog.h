// The engine's diagnostic log: one global object written from every engine thread. The file
// is written only when its "TidewellLog" folder already exists beside the executable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum EngineLogLevel : uint32_t
{
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARN = 2,
    LOG_ERROR = 3,
};

class EngineLog
{
public:
    EngineLog();
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    // Opens the file for appending, or rewrites it when it is larger than 16 MiB.
    void Open(const std::wstring& path);
    // The start-up step: opens "<moduleFolder>\TidewellLog\P2SP<suffix>.log" (the suffix from
    // the executable's name), takes the threshold from the registry when it is below 4, and
    // enables writing. Without the folder nothing is written.
    void StartUp(const std::wstring& moduleFolder);
    void Close();

    // Wide formats of the Windows shell (wvnsprintfW): %s takes a wide string.
    int Debug(const wchar_t* format, ...);
    int Info(const wchar_t* format, ...);
    int Warn(const wchar_t* format, ...);
    int Error(const wchar_t* format, ...);
    int Log(uint32_t level, const wchar_t* format, ...);

    int Write(uint32_t level, const wchar_t* text);
    // Whether a line of this level would reach the file: callers check it before building
    // costly arguments.
    bool Logs(uint32_t level) const { return enabled_ != 0 && level >= threshold_; }

    void SetThreshold(uint32_t threshold) { threshold_ = threshold; }
    uint32_t Threshold() const { return threshold_; }
    void SetEnabled(bool enabled) { enabled_ = enabled ? 1 : 0; }
    bool IsEnabled() const { return enabled_ != 0; }
    const std::wstring& Path() const { return path_; }

private:
    int Format(uint32_t level, const wchar_t* format, va_list args);

    volatile uint32_t enabled_ = 0;
    volatile uint32_t threshold_ = 0;
    std::wstring path_;
    FILE* stream_ = nullptr;
};

extern EngineLog g_EngineLog;

// "%s\TidewellLog\P2SP%s.log" with the module folder and "_" + the executable's lower-case base
// name cut at its first '.', or no suffix when that name is "tidewellkyv".
std::wstring EngineLogPath(const std::wstring& moduleFolder, const std::wstring& exePath);

// The engine's start-up settings: module and temporary folders, the engine log, and the
// version text of "KyvP2SP.dll".
void InitEngineSettings();

// HKLM "SOFTWARE\TidewellKyv\" LogLevel (REG_DWORD), 2 when it cannot be read.
uint32_t ReadLogLevel();
