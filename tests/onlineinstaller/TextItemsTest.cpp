// Text items, the value notations of setup.ini, the font table and the picture cache.
#include "onlineinstaller/CCommonFont.h"
#include "onlineinstaller/CCommonImage.h"
#include "onlineinstaller/CStringItem.h"
#include "onlineinstaller/ValueHelpers.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// The notation is text, font name and colour, separated by bars. Every row starts from font 3 and
// colour 77, which shows what Parse touches: the font falls back to 0 when it is missing or
// unknown, while the colour stays 77 unless one is given. Only the unknown font name makes the
// result 0.
TEST(TextItem, Notation)
{
    struct Case
    {
        const wchar_t* notation;
        int result;
        const wchar_t* text;
        int font;
        int color;
    } cases[] = {
        {L"第一行\\n第二行|BIGBOLD|0xFF", 1, L"第一行\r\n第二行", 6, 0xFF},
        {L"   word|normal|16711680", 1, L"word", 0, 16711680},
        {L"%   word|normal|16711680", 1, L"    word", 0, 16711680},   // "%" keeps the blanks
        {L"text|NOSUCHFONT", 0, L"text", 0, 77},                     // colour unchanged
        {L"  only text  ", 1, L"  only text  ", 0, 77},              // text alone is taken as it is
        {L"t| hugebold |  0x10 ", 1, L"t", 8, 16},
        {L"", 1, L"", 0, 77},
        {nullptr, 1, L"", 0, 77},
    };
    for (const Case& c : cases) {
        CStringItem item;
        item.SetColor(77);
        item.SetFontIndex(3);
        EXPECT_EQ(c.result, item.Parse(c.notation)) << (c.notation ? c.notation : L"(null)");
        EXPECT_EQ(c.text, item.GetText());
        EXPECT_EQ(c.font, item.GetFontIndex());
        EXPECT_EQ(c.color, item.GetColor());
    }
}

// The default is returned only when no number can be read at all: "abc" gives 7, but a bare "0x"
// gives 0. Reading stops at the first character that does not fit, so "42abc" is 42. A minus sign
// is not accepted, and 4294967297, which is 2^32 + 1, becomes 1.
TEST(ValueNotation, Numbers)
{
    struct Case
    {
        const wchar_t* text;
        int defaultValue;
        int value;
    } cases[] = {
        {L"0x", 5, 0},
        {L"  42abc", 5, 42},
        {L"abc", 7, 7},
        {L"0x1234567890", 5, 0},     // 12 characters: read as decimal
        {L"0xff", 5, 255},
        {L"0XfF00zz", 5, 0xFF00},
        {L"", 9, 9},
        {L" \t ", 9, 9},
        {L"4294967297", 0, 1},       // wraps at 32 bits
        {L"-5", 3, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, ParseNumber(c.text, c.defaultValue)) << c.text;
}

TEST(ValueNotation, ListsSplitInPlace)
{
    std::wstring text = L" a ,b\t, ,,c";
    // Four commas become terminators, which leaves five strings in one buffer: " a ", "b\t", " ",
    // an empty one and "c".
    EXPECT_EQ(4, ReplaceChar(text, L',', L'\0'));
    EXPECT_EQ(0, ReplaceChar(text, L'x', L'x'));
    // The buffer now has terminators inside it, so a null character no longer marks the end of the
    // list and the walk needs this pointer.
    const wchar_t* end = text.c_str() + text.size();
    std::wstring out = L"unchanged";
    const wchar_t* item = text.c_str();
    // NextItemTrimmed steps past the item it is given, so the first one has to be trimmed
    // separately.
    std::vector<std::wstring> seen = {TrimItem(item)};
    while ((item = NextItemTrimmed(item, end, out)))
        seen.push_back(out);
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"", L"", L"c"}), seen);
    // The call that finds no further item returns null and leaves the output as it was.
    EXPECT_EQ(L"c", out);

    // With false as the last argument blanks are kept, and the empty item between the two bars is
    // kept too.
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"", L" y "}), SplitItems(L"x|| y ", L'|', false));
    RECT r = MakeRect(1, 2, 3, 4);
    // The third argument is the right edge, not a width; as a width it would give 1 + 3 = 4.
    EXPECT_EQ(3, r.right);
}

TEST(CommonFont, NamesAndTemplates)
{
    EXPECT_EQ(6, CCommonFont::GetFontIndex(L"bigBold"));
    EXPECT_EQ(2, CCommonFont::GetFontIndex(L"NORMALUNDERLINE"));
    // Index 0 is also the index of "normal", so a caller cannot tell from it whether the name was
    // recognised.
    EXPECT_EQ(0, CCommonFont::GetFontIndex(L"NORMAL "));
    EXPECT_EQ(0, CCommonFont::GetFontIndex(nullptr));
    LOGFONTW lf = CCommonFont::Template(8);
    EXPECT_EQ(-24, lf.lfHeight);
    EXPECT_EQ(700, lf.lfWeight);
    EXPECT_STREQ(L"宋体", lf.lfFaceName);
    EXPECT_EQ(0x22, lf.lfPitchAndFamily);
    EXPECT_TRUE(CCommonFont::Template(2).lfUnderline);
    CCommonFont fonts;
    HFONT first = fonts.GetFont(3);
    ASSERT_NE(nullptr, first);
    // The second request must return the same handle, not a newly created font.
    EXPECT_EQ(first, fonts.GetFont(3));
    EXPECT_EQ(nullptr, fonts.GetFont(9));
    EXPECT_EQ(nullptr, fonts.GetFont(-1));
}

// A 2 x 3 pixel 24-bit bitmap file.
std::string SmallBitmap()
{
    // Bitmap rows are padded to a multiple of four bytes: 2 pixels of 3 bytes make 6, rounded up
    // to 8, so the three rows take 24 bytes.
    const int w = 2, h = 3, row = 8;
    std::string pixels(row * h, '\x7f');
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    file.bfType = 0x4D42;
    // The pixels follow both headers directly, at 14 + 40 = 54, which makes the file 78 bytes
    // long.
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + DWORD(pixels.size());
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    return std::string(reinterpret_cast<char*>(&file), sizeof file) +
           std::string(reinterpret_cast<char*>(&info), sizeof info) + pixels;
}

TEST(CommonImage, CacheByIdAndSize)
{
    CoInitialize(nullptr);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"kyv_image_test.bmp";
    std::string bmp = SmallBitmap();
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(f, bmp.data(), DWORD(bmp.size()), &written, nullptr);
    CloseHandle(f);
    {
        // The inner block ends the cache's life before CoUninitialize, while COM is still
        // available to its pictures.
        CCommonImage images;
        IPicture* picture = images.SetImageFile(0, path.c_str(), 0xFF00FF);
        ASSERT_NE(nullptr, picture);
        SIZE size = {};
        EXPECT_EQ(1, GetPictureSize(picture, &size));
        EXPECT_EQ(2, size.cx);
        EXPECT_EQ(3, size.cy);
        // A picture handed out carries a reference for the caller, so each one obtained in this
        // test is released.
        picture->Release();
        EXPECT_EQ(0xFF00FF, images.GetImageParam(0));

        // a missing file leaves an entry without picture, with its parameter
        EXPECT_EQ(nullptr, images.SetImageFile(1000, L"C:\\no\\such\\file.bmp", 12));
        EXPECT_EQ(nullptr, images.GetImage(1000));
        EXPECT_EQ(12, images.GetImageParam(1000));
        // a known id gets the new picture and keeps its parameter
        IPicture* again = images.SetImageFile(1000, path.c_str(), 99);
        ASSERT_NE(nullptr, again);
        again->Release();
        EXPECT_EQ(12, images.GetImageParam(1000));
        // An id that was never set also reads as 0, so 0 does not prove that an entry exists.
        EXPECT_EQ(0, images.GetImageParam(5));
        IPicture* cached = images.GetImage(1000);
        ASSERT_NE(nullptr, cached);
        cached->Release();
        EXPECT_EQ(0, GetPictureSize(nullptr, &size));
    }
    DeleteFileW(path.c_str());
    CoUninitialize();
}

} // namespace
