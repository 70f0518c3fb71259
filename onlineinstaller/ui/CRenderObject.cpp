/*
 * Draws pictures, texts and captioned frames into a device context and measures texts for
 * automatic sizing. Fonts and pictures come from the model held by CRender, so a picture draws
 * nothing until that model is set. A text needs its item, format and rectangle before CalcRect,
 * which keeps the top left corner and replaces only the size. A click on a link goes to the text's
 * own opener, or else to the shared one.
 */
#include "onlineinstaller/ui/CRenderObject.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/SystemHelpers.h"
#include "onlineinstaller/ValueHelpers.h"
#include "onlineinstaller/ui/CRender.h"

void CImageRender::Draw(HDC dc, const RECT*)
{
    CSetupConfig* config = CRender::GetConfig();
    if (IsRectEmptyZero() || !config)
        return;
    IPicture* picture = config->GetImage(imageId_);
    if (!picture)
        return;
    SIZE size = {};
    GetPictureSize(picture, &size);
    // Centres the picture: edges 30 and 46 with a picture 16 wide give x = (76 - 16) / 2 = 30.
    CRender::DrawPicture(dc, (rect_.left + rect_.right - size.cx) / 2, (rect_.top + rect_.bottom - size.cy) / 2,
                         picture, config->GetImageParam(imageId_));
    // GetImage hands out a reference that has to be given back after drawing.
    picture->Release();
}

int CTextRender::CalcRect(RECT* out, bool apply)
{
    if (!out && !apply)
        return 0;
    // Large enough that ordinary text is not wrapped while measured; alignment flags are masked
    // out because only width and height are used.
    RECT measured = {0, 0, 10000, 10000};
    HDC screen = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(screen, CRender::Font(item_.GetFontIndex()));
    const std::wstring& text = item_.GetText();
    ::DrawTextW(screen, text.c_str(), static_cast<int>(text.size()), &measured,
                (format_ & ~static_cast<UINT>(DT_CENTER | DT_RIGHT | DT_VCENTER | DT_BOTTOM)) | DT_CALCRECT);
    ::SelectObject(screen, old);
    ::ReleaseDC(nullptr, screen);
    RECT result = {rect_.left, rect_.top, rect_.left + (measured.right - measured.left),
                   rect_.top + (measured.bottom - measured.top)};
    if (out)
        *out = result;
    if (apply && autoSize_)
        rect_ = result;
    return 1;
}

void CTextRender::Draw(HDC dc, const RECT*)
{
    if (item_.GetText().empty() || IsRectEmptyZero())
        return;
    RECT rect = rect_;
    CRender::DrawTextItem(dc, item_, &rect, format_, bkMode_);
}

std::function<int(const wchar_t*)>& CTextRender::UrlOpener()
{
    static std::function<int(const wchar_t*)> opener = [](const wchar_t* url) { return OpenUrl(url); };
    return opener;
}

int CTextRender::OnMouse(HWND, UINT msg, WPARAM, POINT)
{
    if (passive_ || link_.empty() || msg != WM_LBUTTONDOWN)
        return 0;
    if (opener_)
        opener_(link_.c_str());
    else if (UrlOpener())
        UrlOpener()(link_.c_str());
    // Even an opened link returns 0, so DispatchMouse does not count the click as taken.
    return 0;
}

int CTextRender::OnSetCursor(HWND, UINT, UINT)
{
    ::SetCursor(::LoadCursorW(nullptr, link_.empty() ? IDC_ARROW : IDC_HAND));
    return 1;
}

CTextFrameRender::CTextFrameRender()
    : frameColour_(::GetSysColor(COLOR_GRAYTEXT)), bkColour_(::GetSysColor(COLOR_BTNFACE))
{
}

void CTextFrameRender::Draw(HDC dc, const RECT*)
{
    if (!dc)
        return;
    int w = rect_.right - rect_.left, h = rect_.bottom - rect_.top;
    HBRUSH brush = ::CreateSolidBrush(frameColour_);
    RECT line = {rect_.left, rect_.top, rect_.left + w - 1, rect_.top + 1};
    ::FillRect(dc, &line, brush);
    line = {rect_.left, rect_.top, rect_.left + 1, rect_.top + h - 1};
    ::FillRect(dc, &line, brush);
    line = {rect_.left + w - 1, rect_.top, rect_.left + w, rect_.top + h};
    ::FillRect(dc, &line, brush);
    line = {rect_.left, rect_.top + h - 1, rect_.left + w, rect_.top + h};
    ::FillRect(dc, &line, brush);
    ::DeleteObject(brush);

    RECT measured = {0, 0, 10000, 10000};
    HGDIOBJ old = ::SelectObject(dc, CRender::Font(caption_.GetFontIndex()));
    const std::wstring& text = caption_.GetText();
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measured, DT_CALCRECT);
    ::SelectObject(dc, old);
    int mw = measured.right - measured.left, mh = measured.bottom - measured.top;
    // The caption straddles the top edge with 10 pixels spare on each side. With left 100, top 50
    // and a text of 60 by 16, the background fills x 110 to 190 and y 42 to 58, hiding the frame
    // line there.
    RECT caption = {rect_.left + 20 - 10, rect_.top - mh / 2, rect_.left + 20 + mw + 10, rect_.top - mh / 2 + mh};
    HBRUSH bk = ::CreateSolidBrush(bkColour_);
    ::FillRect(dc, &caption, bk);
    ::DeleteObject(bk);
    CRender::DrawTextItem(dc, caption_, &caption, captionFormat_, TRANSPARENT);
}
