/*
 * Builds the shared fonts from the rows of kFontRows and keeps their handles. GetFont makes a font
 * from Template when its index is first asked for and returns the same handle afterwards. The
 * object owns the handles, so callers must not delete them or use them after it is gone.
 */
#include "onlineinstaller/CCommonFont.h"

#include "onlineinstaller/FontNames.h"

#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

#include <cwchar>
#include <string>

static_assert(CCommonFont::kCount == kFontCount, "one table of fonts");

CCommonFont::~CCommonFont()
{
    for (HFONT& font : fonts_) {
        if (font)
            ::DeleteObject(font);
        font = nullptr;
    }
}

int CCommonFont::GetFontIndex(const wchar_t* name) { return FontIndexOf(name); }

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
    // An index outside the table keeps height and weight 0.
    if (index >= 0 && index < kCount) {
        lf.lfHeight = kFontRows[index].height;
        lf.lfWeight = kFontRows[index].weight;
        lf.lfUnderline = index == 2;
    }
    return lf;
}

HFONT CCommonFont::GetFont(int index)
{
    if (index < 0 || index >= kCount)
        return nullptr;
    // A creation that failed leaves null, so the next call tries again.
    if (!fonts_[index]) {
        LOGFONTW lf = Template(index);
        fonts_[index] = ::CreateFontIndirectW(&lf);
    }
    return fonts_[index];
}
