/*
 * Draws the wizard's text and pictures with fonts from one shared configuration pointer, set
 * through SetConfig(); without it, text uses the system's GUI font.
 */
#include "onlineinstaller/ui/CRender.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/CStringItem.h"
#include "onlineinstaller/ValueHelpers.h"

namespace {
// Borrowed: nothing here frees it, and CMainDlg::OnEndSession() clears it once the model is gone.
CSetupConfig* g_renderConfig = nullptr;
}

void CRender::SetConfig(CSetupConfig* config)
{
    g_renderConfig = config;
}

CSetupConfig* CRender::GetConfig()
{
    return g_renderConfig;
}

HFONT CRender::Font(int index)
{
    HFONT font = g_renderConfig ? g_renderConfig->GetFont(index) : nullptr;
    return font ? font : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
}

void CRender::DrawText(HDC dc, const wchar_t* text, int length, RECT* rect, UINT format, COLORREF colour,
                       int bkMode, HFONT font)
{
    if (!dc || !text || !rect)
        return;
    int oldMode = ::SetBkMode(dc, bkMode);
    // A null font means font 0. The old mode, font and colour are put back afterwards, so the
    // caller's DC keeps its settings.
    HGDIOBJ oldFont = ::SelectObject(dc, font ? font : Font(0));
    COLORREF oldColour = ::SetTextColor(dc, colour);
    ::DrawTextW(dc, text, length, rect, format);
    ::SetTextColor(dc, oldColour);
    ::SelectObject(dc, oldFont);
    ::SetBkMode(dc, oldMode);
}

void CRender::DrawTextItem(HDC dc, const CStringItem& item, RECT* rect, UINT format, int bkMode)
{
    const std::wstring& text = item.GetText();
    DrawText(dc, text.c_str(), static_cast<int>(text.size()), rect, format, static_cast<COLORREF>(item.GetColor()),
             bkMode, Font(item.GetFontIndex()));
}

void CRender::DrawPicture(HDC dc, int x, int y, IPicture* picture, int transparent)
{
    if (!dc || !picture)
        return;
    SIZE size = {};
    GetPictureSize(picture, &size);
    OLE_HANDLE handle = 0;
    short type = PICTYPE_UNINITIALIZED;
    picture->get_Type(&type);
    // Only a bitmap with a colour key comes this way; -1 means no key. The handle still belongs to
    // the picture, so it is deselected but not deleted.
    if (transparent != -1 && type == PICTYPE_BITMAP && SUCCEEDED(picture->get_Handle(&handle)) && handle) {
        HDC memory = ::CreateCompatibleDC(dc);
        HGDIOBJ old = ::SelectObject(memory, reinterpret_cast<HBITMAP>(static_cast<UINT_PTR>(handle)));
        ::TransparentBlt(dc, x, y, size.cx, size.cy, memory, 0, 0, size.cx, size.cy, static_cast<UINT>(transparent));
        ::SelectObject(memory, old);
        ::DeleteDC(memory);
        return;
    }
    OLE_XSIZE_HIMETRIC width = 0;
    OLE_YSIZE_HIMETRIC height = 0;
    picture->get_Width(&width);
    picture->get_Height(&height);
    // The source is measured in HIMETRIC from the bottom left, so it starts at height and runs by
    // -height; otherwise the image would be upside down.
    picture->Render(dc, x, y, size.cx, size.cy, 0, height, width, -height, nullptr);
}
