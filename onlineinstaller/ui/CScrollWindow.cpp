#include "onlineinstaller/ui/CScrollWindow.h"

void CScrollWindow::DrawContent(HDC dc, const RECT& client)
{
    POINT old = {};
    ::SetViewportOrgEx(dc, 0, -scroll_, &old);
    objects_.DrawAll(dc, &client);
    ::SetViewportOrgEx(dc, old.x, old.y, nullptr);
}

void CScrollWindow::AddOwnedWindow(HWND child)
{
    if (child)
        owned_.push_back(child);
}

void CScrollWindow::UpdateScrollBars()
{
    int bottom = 0;
    for (IRenderObject* object : objects_.All()) {
        RECT r = {};
        if (object && object->GetRect(&r) && r.bottom > bottom)
            bottom = r.bottom;
    }
    for (HWND child : owned_) {
        RECT r = {};
        ::GetWindowRect(child, &r);
        ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&r), 2);
        if (r.bottom + scroll_ > bottom)
            bottom = r.bottom + scroll_;
    }
    contentHeight_ = bottom;
    RECT client = {};
    ::GetClientRect(m_hWnd, &client);
    SCROLLINFO info = {sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS};
    info.nMin = 0;
    info.nMax = bottom > client.bottom ? bottom - 1 : 0;
    info.nPage = static_cast<UINT>(client.bottom);
    info.nPos = scroll_;
    ::SetScrollInfo(m_hWnd, SB_VERT, &info, TRUE);
}

void CScrollWindow::ScrollTo(int position)
{
    RECT client = {};
    ::GetClientRect(m_hWnd, &client);
    int most = contentHeight_ - client.bottom;
    if (position > most)
        position = most;
    if (position < 0)
        position = 0;
    int delta = scroll_ - position;
    if (!delta)
        return;
    scroll_ = position;
    for (HWND child : owned_) {
        RECT r = {};
        ::GetWindowRect(child, &r);
        ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&r), 2);
        ::SetWindowPos(child, nullptr, r.left, r.top + delta, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ::SetScrollPos(m_hWnd, SB_VERT, scroll_, TRUE);
    Invalidate(TRUE);
}

LRESULT CScrollWindow::OnVScroll(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    SCROLLINFO info = {sizeof info, SIF_ALL};
    ::GetScrollInfo(m_hWnd, SB_VERT, &info);
    int position = scroll_;
    switch (LOWORD(wParam)) {
    case SB_LINEUP: position -= 20; break;
    case SB_LINEDOWN: position += 20; break;
    case SB_PAGEUP: position -= static_cast<int>(info.nPage); break;
    case SB_PAGEDOWN: position += static_cast<int>(info.nPage); break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: position = info.nTrackPos; break;
    default: break;
    }
    ScrollTo(position);
    return 0;
}

LRESULT CScrollWindow::OnCommand(UINT, WPARAM wParam, LPARAM lParam, BOOL&)
{
    // The check boxes' notifications go to the page.
    return ::SendMessageW(::GetParent(m_hWnd), WM_COMMAND, wParam, lParam);
}

LRESULT CScrollWindow::OnRender(UINT msg, WPARAM, LPARAM, BOOL&)
{
    LRESULT result = 0;
    ProcessRenderMessage(msg, result);
    return result;
}

LRESULT CScrollWindow::OnMouse(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled)
{
    LRESULT result = 0;
    if (msg != WM_SETCURSOR)
        lParam = MAKELPARAM(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)) + scroll_);
    if (!objects_.DispatchMouse(m_hWnd, msg, wParam, lParam, &result))
        handled = FALSE;
    return result;
}
