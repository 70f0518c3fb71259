// The drawing operations shared by the pages and their render objects: text with a configured
// font and colour, and the configuration's OLE pictures (transparent or rendered).
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

class CSetupConfig;
class CStringItem;

class CRender
{
public:
    CRender() = delete;

    // The model whose fonts the texts use (UI thread only; the main window sets it).
    static void SetConfig(CSetupConfig* config);
    static CSetupConfig* GetConfig();
    // The configured font of the index; the stock GUI font when there is no model.
    static HFONT Font(int index);

    // length -1: up to the terminator. font null: configuration font 0.
    static void DrawText(HDC dc, const wchar_t* text, int length, RECT* rect, UINT format, COLORREF colour,
                         int bkMode, HFONT font);
    static void DrawTextItem(HDC dc, const CStringItem& item, RECT* rect, UINT format, int bkMode);
    // transparent -1: IPicture::Render; else TransparentBlt of the picture's bitmap.
    static void DrawPicture(HDC dc, int x, int y, IPicture* picture, int transparent);
};
