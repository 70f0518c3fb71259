// A child window that draws its own render objects double-buffered and holds child windows
// (check boxes) it owns; its content scrolls vertically when it is taller than the window.
#pragma once

#include "onlineinstaller/ui/CRenderObjectContainer.h"
#include "onlineinstaller/ui/CWindowRender.h"
#include "winlib/WlWindow.h"

#include <vector>

class CScrollWindow : public wl::CWindowImpl<CScrollWindow>, public CWindowRender
{
public:
    WL_DECLARE_WND_CLASS(L"CScrollWindow", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1)

    HWND GetHwnd() override { return m_hWnd; }
    void DrawContent(HDC dc, const RECT& client) override;

    CRenderObjectContainer& Objects() { return objects_; }
    // A child window the list owns (moved with the content, destroyed with the list).
    void AddOwnedWindow(HWND child);
    const std::vector<HWND>& OwnedWindows() const { return owned_; }
    // The content's height from the objects and the owned windows; the scroll range follows.
    void UpdateScrollBars();
    int GetContentHeight() const { return contentHeight_; }

    WL_BEGIN_MSG_MAP(CScrollWindow)
        WL_MESSAGE_HANDLER(WM_VSCROLL, OnVScroll)
        WL_MESSAGE_HANDLER(WM_COMMAND, OnCommand)
        WL_MESSAGE_HANDLER(WM_PAINT, OnRender)
        WL_MESSAGE_HANDLER(WM_ERASEBKGND, OnRender)
        WL_MESSAGE_HANDLER(WM_MOUSEMOVE, OnMouse)
        WL_MESSAGE_HANDLER(WM_LBUTTONDOWN, OnMouse)
        WL_MESSAGE_HANDLER(WM_SETCURSOR, OnMouse)
    WL_END_MSG_MAP()

private:
    LRESULT OnVScroll(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnCommand(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnRender(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnMouse(UINT, WPARAM, LPARAM, BOOL&);
    void ScrollTo(int position);

    CRenderObjectContainer objects_;
    std::vector<HWND> owned_;
    int contentHeight_ = 0;
    int scroll_ = 0;
};
