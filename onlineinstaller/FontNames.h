// The nine shared fonts as setup.ini names them, with their sizes. Pure: no Windows headers,
// so that the text-item notation can be read anywhere.
#pragma once

struct FontRow
{
    const wchar_t* name;
    int height;
    int weight;
};

constexpr int kFontCount = 9;
extern const FontRow kFontRows[kFontCount];

// "NORMAL", "NORMALBOLD", "NORMALUNDERLINE", "SMALL", "SMALLBOLD", "BIG", "BIGBOLD", "HUGE",
// "HUGEBOLD" in any case; 0 for null or an unknown name.
int FontIndexOf(const wchar_t* name);
