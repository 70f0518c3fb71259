/*
 * Reads and writes single registry values, opening the key anew in each call so that no state is
 * carried from one call to the next. A key that does not open and a value that cannot be read or
 * written both come back as false.
 */
#include "p2sp/kernel/ProxySettingsStore.h"

#include "p2sp/kernel/EngineHelpers.h"

#include <windows.h>

#include <vector>

bool ProxySettingsStore::Available()
{
    RegKey key;
    return key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY);
}

bool ProxySettingsStore::ReadDword(const std::wstring& name, uint32_t* out)
{
    RegKey key;
    return key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY) && key.ReadDword(name.c_str(), out);
}

bool ProxySettingsStore::WriteDword(const std::wstring& name, uint32_t value)
{
    RegKey key;
    return key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY) && key.WriteDword(name.c_str(), value);
}

bool ProxySettingsStore::ReadText(const std::wstring& name, std::wstring* out)
{
    RegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY))
        return false;
    std::vector<wchar_t> buffer(kMaxTextChars + 2, 0);
    DWORD type = 0;
    // The size is in bytes, both passed and returned. It covers the longest text plus its
    // terminator and leaves the buffer's last character out.
    DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    if (RegQueryValueExW(key.Handle(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // Registry text may be stored without a terminator, so the search stops at the returned size.
    // That can give 1301 characters, which the next test refuses.
    size_t length = wcsnlen(buffer.data(), size / sizeof(wchar_t));
    if (length > kMaxTextChars)
        return false;
    out->assign(buffer.data(), length);
    SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
    return true;
}

bool ProxySettingsStore::WriteText(const std::wstring& name, const std::wstring& text)
{
    RegKey key;
    return key.Open(HKEY_LOCAL_MACHINE, KYV_ENGINE_REG_KEY) && key.WriteString(name.c_str(), text.c_str());
}
