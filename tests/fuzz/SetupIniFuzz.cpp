// The notations inside setup.ini values (the file itself is read by the system's profile
// functions): numbers, "|" and "," lists with their trimming, as the configuration reader
// applies them to margins, sizes, pictures, product lists and links, and the text items
// "text|font|colour" of titles, names and page texts.
#include "onlineinstaller/CStringItem.h"
#include "onlineinstaller/FontNames.h"
#include "onlineinstaller/ValueText.h"

#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t mode = fuzz::TakeByte(data, size);
    std::wstring value = fuzz::Utf16(data, size);
    // A value as the profile function returns it: cut at the first NUL.
    value = std::wstring(value.c_str());
    unsigned sum = unsigned(ParseNumber(value, -1)) + unsigned(ParseNumber(value.c_str(), 0));
    const wchar_t separator = (mode & 1) ? L'|' : L',';
    std::vector<std::wstring> items = SplitItems(value, separator, (mode & 2) != 0);
    if (items.empty())
        __builtin_trap();
    for (const std::wstring& item : items) {
        std::wstring trimmed = TrimItem(item);
        if (trimmed.size() > item.size())
            __builtin_trap();
        sum += unsigned(ParseNumber(trimmed, 0));
    }
    // The in-place walk over the same list.
    std::wstring buffer = value;
    int replaced = ReplaceChar(buffer, separator, L'\0');
    const wchar_t* end = buffer.c_str() + buffer.size();
    std::wstring out;
    int walked = 0;
    for (const wchar_t* item = buffer.c_str(); item; item = NextItemTrimmed(item, end, out))
        ++walked;
    // A separator at the very end leaves no item behind it.
    if (walked > replaced + 1 || size_t(walked) != items.size())
        __builtin_trap();
    CStringItem item;
    int complete = item.Parse(value.c_str());
    if ((complete != 0 && complete != 1) || item.GetFontIndex() < 0 || item.GetFontIndex() >= kFontCount ||
        item.GetText().size() > 2 * value.size())
        __builtin_trap();
    std::vector<wchar_t> raw(value.begin(), value.end());
    raw.push_back(0);
    ReplaceChar(raw.data(), L'|', L',');
    return int(sum & 0);
}
