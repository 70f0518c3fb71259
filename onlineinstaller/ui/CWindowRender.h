// Double-buffered painting for windows that draw themselves: every paint draws the whole
// client area into a fresh memory bitmap (pre-paint, background, content, post-paint) and
// copies it in one BitBlt; the background is never erased on its own.
#pragma once

#include <windows.h>

class CWindowRender
{
public:
    CWindowRender();
    virtual ~CWindowRender() {}

    virtual HWND GetHwnd() = 0;
    virtual void PrePaint(HDC, const RECT&) {}
    virtual void PostPaint(HDC, const RECT&) {}
    virtual void DrawBackground(HDC dc, const RECT& rect);
    virtual void DrawContent(HDC, const RECT&) {}

    // WM_PAINT and WM_ERASEBKGND; true when the message was one of them.
    bool ProcessRenderMessage(UINT msg, LRESULT& result);
    // The whole client area into the context (the paint path without BeginPaint).
    void PaintTo(HDC dc);

protected:
    COLORREF bkColour_;
};
