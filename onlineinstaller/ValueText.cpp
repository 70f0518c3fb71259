/*
 * Reads numbers and separated lists out of plain text without changing the caller's string, except
 * in ReplaceChar. SplitItems copies the text, lets ReplaceChar turn each separator into a
 * terminator, then walks the pieces with NextItem.
 */
#include "onlineinstaller/ValueText.h"

#include <cwchar>

namespace {

bool IsBlankOrTab(wchar_t c) { return c == L' ' || c == L'\t'; }
bool IsWhite(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

} // namespace

int ParseNumber(const wchar_t* text, int defaultValue)
{
    if (!text || !*text)
        return defaultValue;
    while (IsBlankOrTab(*text))
        ++text;
    if (!*text)
        return defaultValue;
    size_t length = wcslen(text);
    uint32_t value = 0;
    // The length limit admits one to eight characters after the prefix. "0x1F" gives 31, while
    // "0x123456789" has 11 characters, is read as decimal and gives 0 because the digits stop at
    // the x.
    if (length >= 3 && length <= 10 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        for (const wchar_t* p = text + 2; HexDigit(*p) >= 0; ++p)
            value = value * 16 + uint32_t(HexDigit(*p));
        return int(value);
    }
    // A sign is no digit, so "-5" gives the default.
    if (*text < L'0' || *text > L'9')
        return defaultValue;
    // Unsigned arithmetic keeps the overflow of a long number well defined.
    for (const wchar_t* p = text; *p >= L'0' && *p <= L'9'; ++p)
        value = value * 10 + uint32_t(*p - L'0');
    return int(value);
}

int ParseNumber(const std::wstring& text, int defaultValue) { return ParseNumber(text.c_str(), defaultValue); }

int ReplaceChar(wchar_t* text, wchar_t from, wchar_t to)
{
    if (!text || from == to)
        return 0;
    int count = 0;
    for (wchar_t* p = text; *p; ++p) {
        if (*p == from) {
            *p = to;
            ++count;
        }
    }
    return count;
}

int ReplaceChar(std::wstring& text, wchar_t from, wchar_t to)
{
    if (from == to)
        return 0;
    int count = 0;
    for (wchar_t& c : text) {
        if (c == from) {
            c = to;
            ++count;
        }
    }
    return count;
}

const wchar_t* NextItem(const wchar_t* item, const wchar_t* end)
{
    // A separator at the very end yields no further item: "a|" split in place has size 2, and the
    // next item would start at 2, which is already the end.
    if (!item || item >= end)
        return nullptr;
    const wchar_t* next = item + wcslen(item) + 1;
    return next < end ? next : nullptr;
}

std::wstring TrimItem(const std::wstring& text)
{
    size_t first = 0;
    while (first < text.size() && IsBlankOrTab(text[first]))
        ++first;
    size_t last = text.size();
    // Line ends are dropped on this side only; in front, just blanks and tabs go.
    while (last > first && IsWhite(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

const wchar_t* NextItemTrimmed(const wchar_t* item, const wchar_t* end, std::wstring& out)
{
    const wchar_t* next = NextItem(item, end);
    if (next)
        out = TrimItem(next);
    return next;
}

std::vector<std::wstring> SplitItems(const std::wstring& text, wchar_t separator, bool trimmed)
{
    std::vector<std::wstring> items;
    // The text split in place, as the readers of setup.ini see it.
    std::wstring buffer = text;
    ReplaceChar(buffer, separator, L'\0');
    // Both pointers lead into buffer, which must stay unchanged during the walk.
    const wchar_t* begin = buffer.c_str();
    const wchar_t* end = begin + buffer.size();
    // The first item is taken without a test, so an empty text gives one empty item.
    for (const wchar_t* item = begin; item; item = NextItem(item, end))
        items.push_back(trimmed ? TrimItem(item) : std::wstring(item));
    return items;
}
