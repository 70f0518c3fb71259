/*
 * Loads, formats and trims wide strings. Formatting first rewrites a Microsoft-style format into
 * ISO form, then prints into a growing buffer; FormatRes takes its format from the string table.
 * Missing resources, null formats and failed formatting all yield an empty string, so callers
 * cannot tell these from empty text.
 */
#include "winlib/WlString.h"

#include "winlib/WlAppModule.h"

#include <cwchar>
#include <vector>

namespace wl {

std::wstring LoadResString(UINT id, HINSTANCE instance)
{
    if (!instance)
        instance = Module().GetResourceInstance();
    if (!instance)
        instance = ::GetModuleHandleW(nullptr);
    // String tables are blocks of 16 counted strings; read the text in place.
    HRSRC block = ::FindResourceW(instance, MAKEINTRESOURCEW((id >> 4) + 1), reinterpret_cast<LPCWSTR>(RT_STRING));
    // Id 100 lies in block (100 >> 4) + 1 = 7, at position 100 & 15 = 4.
    if (!block)
        return std::wstring();
    HGLOBAL data = ::LoadResource(instance, block);
    const WCHAR* p = data ? static_cast<const WCHAR*>(::LockResource(data)) : nullptr;
    DWORD size = ::SizeofResource(instance, block) / sizeof(WCHAR);
    if (!p)
        return std::wstring();
    const WCHAR* end = p + size;
    for (UINT i = 0; i < (id & 15); ++i) {
        if (p >= end)
            return std::wstring();
        // Each entry is a length word followed by that many characters, without a terminator. An
        // unused entry is a single zero word, so the step is then 1.
        p += 1 + *p;
    }
    if (p >= end || p + 1 + *p > end)
        return std::wstring();
    return std::wstring(p + 1, *p);
}

// Microsoft's wide printf reads %s as wide and %S as narrow text; ISO needs %ls for wide and %s
// for narrow. So "%s" becomes "%ls", "%hs" and "%S" become "%s", and "%I64d" becomes "%lld".
std::wstring ToIsoFormat(const wchar_t* format)
{
    std::wstring out;
    if (!format)
        return out;
    for (const wchar_t* p = format; *p;) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        out += *p++;
        // Copied as a pair, so the second percent sign does not open a new specification.
        if (*p == L'%') {
            out += *p++;
            continue;
        }
        // flags, width, precision
        while (*p && wcschr(L"-+ #0", *p))
            out += *p++;
        while (*p == L'*' || (*p >= L'0' && *p <= L'9'))
            out += *p++;
        if (*p == L'.') {
            out += *p++;
            while (*p == L'*' || (*p >= L'0' && *p <= L'9'))
                out += *p++;
        }
        // length modifiers
        enum { kNone, kShort, kLong, kWide } size = kNone;
        // Held back until the conversion is known: numbers get it unchanged, while strings and
        // characters choose their prefix from size alone.
        std::wstring lengthText;
        for (;;) {
            if (*p == L'h') {
                size = kShort;
                lengthText += *p++;
            } else if (*p == L'l') {
                size = kLong;
                lengthText += *p++;
            } else if (*p == L'w') {
                size = kWide;
                ++p;
            } else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
                lengthText += L"ll";
                p += 3;
            } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
                p += 3;
            } else if (*p == L'I') {
                ++p; // pointer-sized, 32 bits here
            } else if (*p == L'L' || *p == L'q' || *p == L'j' || *p == L'z' || *p == L't') {
                lengthText += *p++;
            } else {
                break;
            }
        }
        wchar_t conv = *p;
        // The format ended inside a specification; stopping here keeps p from stepping past the
        // terminator.
        if (!conv)
            break;
        ++p;
        switch (conv) {
        case L's':
        case L'c':
            out += (size == kShort) ? L"" : L"l";
            out += conv;
            break;
        case L'S':
            out += (size == kLong || size == kWide) ? L"l" : L"";
            out += L's';
            break;
        case L'C':
            out += (size == kLong || size == kWide) ? L"l" : L"";
            out += L'c';
            break;
        default:
            out += lengthText;
            out += conv;
            break;
        }
    }
    return out;
}

std::wstring FormatV(const wchar_t* format, va_list args)
{
    if (!format)
        return std::wstring();
    std::wstring iso = ToIsoFormat(format);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list copy;
        // vswprintf uses up its argument list, so each attempt needs a fresh copy.
        va_copy(copy, args);
        int n = vswprintf(buffer.data(), buffer.size(), iso.c_str(), copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size())
            return std::wstring(buffer.data(), n);
        // A negative result does not tell the needed size, so the buffer grows fourfold from 256
        // characters. After a failed try with 16777216 it gives up, which also ends the loop for
        // errors that no buffer size can cure.
        if (buffer.size() >= (1u << 24))
            return std::wstring();
        buffer.resize(buffer.size() * 4);
    }
}

std::wstring Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text = FormatV(format, args);
    va_end(args);
    return text;
}

std::wstring FormatRes(UINT id, ...)
{
    std::wstring format = LoadResString(id);
    va_list args;
    va_start(args, id);
    std::wstring text = FormatV(format.c_str(), args);
    va_end(args);
    return text;
}

std::wstring Trim(const std::wstring& text)
{
    const wchar_t* blanks = L" \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::wstring::npos)
        return std::wstring();
    // Cannot fail, since a non-blank character was found above. For "  a b " first is 2 and last
    // is 4, giving the 3 characters "a b"; inner blanks stay.
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace wl
