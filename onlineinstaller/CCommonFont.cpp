#include "onlineinstaller/CCommonFont.h"

#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

#include <cwchar>
#include <cwctype>
#include <string>

namespace {

struct FontRow
{
    const wchar_t* name;
    int height;
    int weight;
};

const FontRow kFonts[CCommonFont::kCount] = {
    {L"NORMAL", -12, 400}, {L"NORMALBOLD", -12, 700}, {L"NORMALUNDERLINE", -12, 400},
    {L"SMALL", -9, 400},   {L"SMALLBOLD", -9, 700},   {L"BIG", -16, 400},
    {L"BIGBOLD", -16, 700}, {L"HUGE", -24, 400},      {L"HUGEBOLD", -24, 700},
};

} // namespace

CCommonFont::~CCommonFont()
{
    for (HFONT& font : fonts_) {
        if (font)
            ::DeleteObject(font);
        font = nullptr;
    }
}

int CCommonFont::GetFontIndex(const wchar_t* name)
{
    if (!name)
        return 0;
    std::wstring upper(name);
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    for (int i = 0; i < kCount; ++i) {
        if (upper == kFonts[i].name)
            return i;
    }
    return 0;
}

LOGFONTW CCommonFont::Template(int index)
{
    LOGFONTW lf = {};
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_STRING_PRECIS;
    lf.lfClipPrecision = CLIP_STROKE_PRECIS;
    lf.lfQuality = PROOF_QUALITY;
    lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    wcscpy(lf.lfFaceName, L"宋体");
    if (!lf.lfFaceName[0]) {
        std::wstring face = wl::LoadResString(IDS_FONT_FACE);
        wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    }
    if (index >= 0 && index < kCount) {
        lf.lfHeight = kFonts[index].height;
        lf.lfWeight = kFonts[index].weight;
        lf.lfUnderline = index == 2;
    }
    return lf;
}

HFONT CCommonFont::GetFont(int index)
{
    if (index < 0 || index >= kCount)
        return nullptr;
    if (!fonts_[index]) {
        LOGFONTW lf = Template(index);
        fonts_[index] = ::CreateFontIndirectW(&lf);
    }
    return fonts_[index];
}
