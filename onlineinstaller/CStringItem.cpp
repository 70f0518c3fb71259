/*
 * Turns a configured "text|font name|colour" string into a text, a font index and a colour. Parse
 * resets the item, splits the notation and fills in as many parts as it finds.
 */
#include "onlineinstaller/CStringItem.h"

#include "onlineinstaller/FontNames.h"
#include "onlineinstaller/ValueText.h"

namespace {

void ReplaceLineBreaks(std::wstring& text)
{
    // Both sequences are two characters long, so stepping by 2 lands just behind the inserted
    // break.
    for (size_t at = text.find(L"\\n"); at != std::wstring::npos; at = text.find(L"\\n", at + 2))
        text.replace(at, 2, L"\r\n");
}

bool IsWhite(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

} // namespace

void CStringItem::Reset()
{
    text_.clear();
    font_ = 0;
}

int CStringItem::Parse(const wchar_t* notation)
{
    Reset();
    std::vector<std::wstring> parts = SplitItems(notation ? notation : L"", L'|', false);
    text_ = parts[0];
    ReplaceLineBreaks(text_);
    bool keepLeading = false;
    // A leading percent sign stands for a space that must survive the trimming below: "%Hi |f|0"
    // gives " Hi", while " Hi |f|0" gives "Hi".
    if (!text_.empty() && text_[0] == L'%') {
        text_[0] = L' ';
        keepLeading = true;
    }
    // With fewer than three parts the text is not trimmed and the colour keeps its earlier value,
    // since Reset leaves it alone.
    if (parts.size() < 2)
        return 1;
    font_ = FontIndexOf(TrimItem(parts[1]).c_str());
    if (parts.size() < 3)
        return 0;
    color_ = ParseNumber(TrimItem(parts[2]), 0);
    // Line breaks were converted before this point, so trailing ones are trimmed as white space
    // too.
    size_t last = text_.size();
    while (last > 0 && IsWhite(text_[last - 1]))
        --last;
    text_.resize(last);
    if (!keepLeading) {
        size_t first = 0;
        while (first < text_.size() && IsWhite(text_[first]))
            ++first;
        text_.erase(0, first);
    }
    return 1;
}
