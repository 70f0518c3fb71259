/*
 * Formats diagnostic lines and writes them to one log file in code page 936. InitEngineSettings
 * sets the folders, then StartUp opens the file, reads the threshold from the registry and enables
 * writing. The level methods pass their arguments through Format to Write, which adds time and
 * level and flushes. Lines below the threshold are dropped before any formatting.
 */
#include "p2sp/kernel/EngineLog.h"

#include "p2sp/kernel/EngineHelpers.h"

#include <windows.h>
#include <shlwapi.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <cwctype>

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
    // The static makes the process-wide locale change happen once, however many logs are
    // constructed.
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
        // Exactly 16 MiB is still appended to. The size is checked only here, so a file can grow
        // past the limit while it stays open.
        if (size > 0x1000000)
            mode = L"wt";
    }
    // The stream is null when the folder does not exist, and Write then returns -1 for lines it
    // would otherwise have written.
    stream_ = _wfopen(path.c_str(), mode);
}

std::wstring EngineLogPath(const std::wstring& moduleFolder, const std::wstring& exePath)
{
    std::wstring name = exePath;
    for (wchar_t& ch : name)
        ch = static_cast<wchar_t>(towlower(ch));
    size_t slash = name.rfind(L'\\');
    // The folder goes first, so a dot in a folder name cannot cut the name:
    // "C:\My.Apps\Player.v2.exe" becomes "player" and gives "P2SP_player.log".
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    size_t dot = name.find(L'.');
    if (dot != std::wstring::npos)
        name.erase(dot);
    std::wstring suffix = name == L"tidewellkyv" ? std::wstring() : L"_" + name;
    return moduleFolder + L"\\TidewellLog\\P2SP" + suffix + L".log";
}

void EngineLog::StartUp(const std::wstring& moduleFolder)
{
    wchar_t exe[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    Open(EngineLogPath(moduleFolder, std::wstring(exe, n < MAX_PATH ? n : MAX_PATH)));
    uint32_t level = ReadLogLevel();
    // Values of 4 and above are ignored, leaving the threshold as it was.
    if (level < 4)
        threshold_ = level;
    // Enabled last, so Write drops lines until the file and the threshold are set.
    enabled_ = 1;
}

void InitEngineSettings()
{
    // The folders come first because both the log path and the version lookup below start from
    // g_ModuleFolder.
    InitEngineFolders();
    g_EngineLog.StartUp(g_ModuleFolder);
    wchar_t version[128] = {};
    g_EngineVersion = GetFileVersionText(L"KyvP2SP.dll", version, 128) ? version : L"";
}

int EngineLog::Format(uint32_t level, const wchar_t* format, va_list args)
{
    if (threshold_ > level)
        return 0;
    wchar_t buffer[1024] = {};
    // Longer messages are cut to 1022 characters; the next line makes sure the text is terminated.
    wvnsprintfW(buffer, 1023, format, args);
    buffer[1022] = 0;
    return Write(level, buffer);
}

// Generates one variadic method per level. The threshold is tested before the arguments are
// touched, so a suppressed line costs only a comparison.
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
    FILE* stream = stream_;
    // The level is also the index into kLevelNames, so 4 and above must stop here. Filtered lines
    // return 0 above, unlike these errors.
    if (!stream || !text || level >= 4)
        return -1;
    SYSTEMTIME t;
    GetLocalTime(&t);
    // The line is formatted whole and converted to code page 936 in a buffer of its own, then
    // written with one call, so that the stream's lock keeps it whole.
    wchar_t prefix[64];
    swprintf(prefix, 64, L"%04d-%02d-%02d %02d:%02d:%02d:%3d[%ls]-->", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds, kLevelNames[level]);
    std::wstring line = prefix;
    line += text;
    // The second line break leaves an empty line between entries.
    line += L"\n\n";
    int bytes = WideCharToMultiByte(936, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return 0;
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(936, 0, line.data(), static_cast<int>(line.size()), &narrow[0], bytes, nullptr, nullptr);
    fwrite(narrow.data(), 1, narrow.size(), stream);
    // Flushing after each line keeps it in the file even if the process ends abruptly afterwards.
    fflush(stream);
    return 0;
}

uint32_t ReadLogLevel()
{
    RegKey key;
    uint32_t level = 0;
    // A missing key and a missing value both give 2, so warnings and errors are logged by default.
    // The number is returned unchecked; StartUp tests its range.
    if (!key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY) || !key.ReadDword(L"LogLevel", &level))
        return 2;
    return level;
}
