// livep.dat itself: read with the system's profile functions, its answers applied by
// ApplyTuningOptions.
#include "p2sp/kernel/TuningOptions.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"

#include <windows.h>

#include <vector>

namespace {

uint32_t ReadInt(const std::wstring& path, const wchar_t* section, const wchar_t* key, uint32_t def)
{
    return static_cast<uint32_t>(GetPrivateProfileIntW(section, key, static_cast<INT>(def), path.c_str()));
}

std::wstring ReadText(const std::wstring& path, const wchar_t* section, const wchar_t* key)
{
    // The size handed over, 1023, counts the terminator, so a text comes back with at most 1022
    // characters and a longer one is cut. The last element is never written and keeps its zero,
    // which ends the string below.
    std::vector<wchar_t> buffer(1024, 0);
    GetPrivateProfileStringW(section, key, L"", buffer.data(), 1023, path.c_str());
    return std::wstring(buffer.data());
}

} // namespace

void UpdateTuningOptions(const std::wstring& path)
{
    g_EngineLog.Info(L"[CTaskMgr::__update_config] update livep.dat");
    TuningSource source;
    // The readers hold path by reference; source lives no longer than this call, so the reference
    // stays good while ApplyTuningOptions uses it.
    source.readInt = [&path](const wchar_t* section, const wchar_t* key, uint32_t def) {
        return ReadInt(path, section, key, def);
    };
    source.readText = [&path](const wchar_t* section, const wchar_t* key) { return ReadText(path, section, key); };
    source.randomIndex = [](uint32_t n) { return RandomIndex(n); };
    ApplyTuningOptions(source);
    // Logged after the apply, because that step is what sets dnsProxyIp.
    g_EngineLog.Info(L"[CTaskMgr] DNS proxy: %s", FormatIpv4(g_Tuning.dnsProxyIp).c_str());
}
