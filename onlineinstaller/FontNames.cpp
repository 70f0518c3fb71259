/*
 * Maps a font name to its row in the shared table by upper-casing a copy and comparing it whole.
 * Null and unknown names give 0, the NORMAL row, so the result can index kFontRows directly.
 */
#include "onlineinstaller/FontNames.h"

#include <cwctype>
#include <string>

const FontRow kFontRows[kFontCount] = {
    {L"NORMAL", -12, 400}, {L"NORMALBOLD", -12, 700}, {L"NORMALUNDERLINE", -12, 400},
    {L"SMALL", -9, 400},   {L"SMALLBOLD", -9, 700},   {L"BIG", -16, 400},
    {L"BIGBOLD", -16, 700}, {L"HUGE", -24, 400},      {L"HUGEBOLD", -24, 700},
};

int FontIndexOf(const wchar_t* name)
{
    if (!name)
        return 0;
    std::wstring upper(name);
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    for (int i = 0; i < kFontCount; ++i) {
        if (upper == kFontRows[i].name)
            return i;
    }
    return 0;
}
