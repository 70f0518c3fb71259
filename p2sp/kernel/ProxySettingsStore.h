// The updater's registry key as the proxy manager reads and writes it: HKEY_LOCAL_MACHINE
// "SOFTWARE\TidewellKyv\" (opened for each access; the key is never created here). Tests give
// the manager a store of their own.
#pragma once

#include <cstdint>
#include <string>

class ProxySettingsStore
{
public:
    // The longest text value read (a stored record of five fields of 255 characters).
    static constexpr size_t kMaxTextChars = 1300;

    virtual ~ProxySettingsStore() = default;
    // The key can be opened.
    virtual bool Available();
    virtual bool ReadDword(const std::wstring& name, uint32_t* out);
    virtual bool WriteDword(const std::wstring& name, uint32_t value);
    // A text value of at most kMaxTextChars; false for a longer one.
    virtual bool ReadText(const std::wstring& name, std::wstring* out);
    virtual bool WriteText(const std::wstring& name, const std::wstring& text);
};
