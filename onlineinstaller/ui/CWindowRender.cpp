/*
 * Paints a window through a chain of virtual hooks that share one off-screen context.
 * ProcessRenderMessage takes the paint message and calls PaintTo, which runs the hooks in a fixed
 * order, each drawing over the last.
 */
#include "onlineinstaller/ui/CWindowRender.h"

CWindowRender::CWindowRender() : bkColour_(::GetSysColor(COLOR_BTNFACE)) {}

void CWindowRender::DrawBackground(HDC dc, const RECT& rect)
{
    COLORREF old = ::SetBkColor(dc, bkColour_);
    ::ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &rect, nullptr, 0, nullptr);
    ::SetBkColor(dc, old);
}

void CWindowRender::PaintTo(HDC dc)
{
    RECT client = {};
    ::GetClientRect(GetHwnd(), &client);
    int width = client.right - client.left, height = client.bottom - client.top;
    if (width <= 0 || height <= 0)
        return;
    HDC memory = ::CreateCompatibleDC(dc);
    // Made from the target context, because a new memory context holds a monochrome bitmap and
    // would yield another one.
    HBITMAP bitmap = ::CreateCompatibleBitmap(dc, width, height);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    PrePaint(memory, client);
    DrawBackground(memory, client);
    DrawContent(memory, client);
    PostPaint(memory, client);
    ::BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
    ::SelectObject(memory, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
}

bool CWindowRender::ProcessRenderMessage(UINT msg, LRESULT& result)
{
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(GetHwnd(), &ps);
        if (dc)
            PaintTo(dc);
        ::EndPaint(GetHwnd(), &ps);
        result = 0;
        return true;
    }
    if (msg == WM_ERASEBKGND) {
        // A nonzero result tells Windows that the erasing is done, so no flash precedes the next
        // paint.
        result = 1;
        return true;
    }
    return false;
}
