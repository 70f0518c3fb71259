// The ANSI code-page conversions on the host. The product converts with code page 936 through
// Windows; here a model of it with the same lengths rules: ASCII stays one byte, every other
// UTF-16 unit becomes two bytes (a GBK pair, or "??" when unmappable), so that the callers'
// capacity rules meet the same sizes. Only the length and the termination matter to the units.
#include "p2sp/kernel/AnsiText.h"

#include <cstring>
#include <cwchar>

namespace {

std::string Narrow(const wchar_t* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        uint32_t unit = static_cast<uint32_t>(text[i]) & 0xFFFF;
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else {
            out += static_cast<char>(0x81 + (unit >> 8) % 0x7E);
            out += static_cast<char>(0x40 + (unit & 0xFF) % 0xBF);
        }
    }
    return out;
}

std::wstring Widen(const char* text, size_t length)
{
    std::wstring out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < length) {
            out += static_cast<wchar_t>(0x4E00 + ((c << 8) | static_cast<unsigned char>(text[++i])) % 0x5000);
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

} // namespace

bool WideToAnsi(const wchar_t* text, char* out, size_t capacity)
{
    if (!text || !out)
        return false;
    std::string narrow = Narrow(text, wcslen(text));
    size_t needed = narrow.size() + 1;
    if (needed >= capacity)
        return false;
    memcpy(out, narrow.c_str(), needed);
    out[needed] = 0;
    return true;
}

bool AnsiToWide(const char* text, wchar_t* out, size_t capacity)
{
    if (!text || !out)
        return false;
    std::wstring wide = Widen(text, strlen(text));
    size_t needed = wide.size() + 1;
    if (needed >= capacity)
        return false;
    wmemcpy(out, wide.c_str(), needed);
    out[needed] = 0;
    return true;
}

std::string WideToAnsi(const std::wstring& text) { return Narrow(text.data(), text.size()); }
std::wstring AnsiToWide(const std::string& text) { return Widen(text.data(), text.size()); }
