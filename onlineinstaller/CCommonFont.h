// The nine shared fonts of the wizard, created on first use.
#pragma once

#include <windows.h>

class CCommonFont
{
public:
    static const int kCount = 9;

    CCommonFont() = default;
    ~CCommonFont();
    CCommonFont(const CCommonFont&) = delete;
    CCommonFont& operator=(const CCommonFont&) = delete;

    // Null outside 0-8.
    HFONT GetFont(int index);
    // "NORMAL", "NORMALBOLD", "NORMALUNDERLINE", "SMALL", "SMALLBOLD", "BIG", "BIGBOLD",
    // "HUGE", "HUGEBOLD" in any case; 0 for null or an unknown name.
    static int GetFontIndex(const wchar_t* name);
    // The template of font `index` (height, weight, underline filled in).
    static LOGFONTW Template(int index);

private:
    HFONT fonts_[kCount] = {};
};
