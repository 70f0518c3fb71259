/*
 * Places child windows and drawn objects on a surface that can be larger than the window. Each
 * item stores its rectangle in content coordinates, and MoveItems shows it at that rectangle less
 * offset_. After adding items, UpdateScrollBars returns to the top left and sizes the bars from
 * the extent; bar and wheel messages later meet in ScrollBarTo. A message filter, registered from
 * OnCreate to OnDestroy, brings in the wheel when another control has the focus.
 */
#include "onlineinstaller/ui/CScrollWindow.h"

#include "winlib/WlAppModule.h"

#include <algorithm>

CScrollWindow::~CScrollWindow()
{
    // OnDestroy clears the flag, so this acts only while the filter is still registered; the loop
    // must not keep a pointer to a dead object.
    if (filtered_)
        if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop())
            loop->RemoveMessageFilter(this);
}

int CScrollWindow::AddWindow(HWND child, bool owned)
{
    // Only direct children qualify, because MoveItems positions them in this window's client
    // coordinates.
    if (!child || !m_hWnd || ::GetParent(child) != m_hWnd)
        return -1;
    RECT r = {};
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&r), 2);
    // Where it would sit at scroll position 0.
    ::OffsetRect(&r, offset_.x, offset_.y);
    items_.push_back({r, kKindWindow, owned, child, nullptr});
    return static_cast<int>(items_.size());
}

int CScrollWindow::AddObject(IRenderObject* object, bool owned)
{
    if (!object)
        return -1;
    RECT r = {};
    object->GetRect(&r);
    if (owned)
        objects_.Add(object);
    items_.push_back({r, kKindObject, owned, nullptr, object});
    // The item keeps the unscrolled rectangle, while an object added to a scrolled list is shifted
    // at once: top 100 with offset 40 is shown at 60.
    if (offset_.x || offset_.y) {
        RECT shown = r;
        ::OffsetRect(&shown, -offset_.x, -offset_.y);
        object->SetRect(shown);
    }
    return static_cast<int>(items_.size());
}

int CScrollWindow::AddText(const CStringItem& item, const RECT& rect, UINT format, int bkMode, bool autoSize)
{
    // The temporary container builds and measures the text. Detach must come before it goes out of
    // scope, or its destructor would release the object the list is about to hold.
    CRenderObjectContainer made;
    if (made.AddText(0, item, rect, format, bkMode, autoSize) < 1 || made.All().empty())
        return -1;
    IRenderObject* object = made.All().back();
    made.Detach(object);
    return AddObject(object, true);
}

void CScrollWindow::Clear()
{
    // Child windows not owned stay alive and are merely forgotten; IsWindow skips owned ones
    // already destroyed.
    for (ScrollItem& item : items_)
        if (item.kind == kKindWindow && item.owned && ::IsWindow(item.window))
            ::DestroyWindow(item.window);
    items_.clear();
    objects_.Clear();
    offset_ = {0, 0};
}

RECT CScrollWindow::GetExtent() const
{
    RECT extent = {0, 0, 0, 0};
    if (items_.empty())
        return extent;
    // The extent starts at the origin, so it always includes (0, 0). One item from (30, 0) to
    // (300, 200) gives, with margins of 10, (-10, -10) to (310, 210), a height of 220.
    for (const ScrollItem& item : items_) {
        extent.left = std::min(extent.left, item.rect.left);
        extent.top = std::min(extent.top, item.rect.top);
        extent.right = std::max(extent.right, item.rect.right);
        extent.bottom = std::max(extent.bottom, item.rect.bottom);
    }
    extent.left -= margins_.left;
    extent.top -= margins_.top;
    extent.right += margins_.right;
    extent.bottom += margins_.bottom;
    return extent;
}

int CScrollWindow::GetContentHeight() const
{
    RECT e = GetExtent();
    return e.bottom - e.top;
}

void CScrollWindow::UpdateScrollBars()
{
    if (!m_hWnd || updating_)
        return;
    // Clears updating_ on every way out, including the early return below.
    struct Guard
    {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{updating_ = true};
    if (items_.empty() || !barsEnabled_) {
        ::ShowScrollBar(m_hWnd, SB_BOTH, FALSE);
        return;
    }
    // The bars are set to position 0 below, so the items must go back there too.
    if (offset_.x || offset_.y) {
        offset_ = {0, 0};
        MoveItems();
    }
    RECT extent = GetExtent();
    int contentW = extent.right - extent.left, contentH = extent.bottom - extent.top;
    // The bars take room from the client area; the sizes compared are those without bars.
    ::ShowScrollBar(m_hWnd, SB_BOTH, FALSE);
    RECT client = {};
    ::GetClientRect(m_hWnd, &client);
    int w = client.right, h = client.bottom;
    bool vertical = contentH > h;
    bool horizontal = contentW > w;
    auto set = [this](int bar, int content, int size) {
        // A page is half the visible size. Content 500 in a window of 200 gives page 100 and
        // maximum 400, so LargestPosition returns 400 - 100 + 1 = 301.
        SCROLLINFO info = {sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL};
        info.nMin = 0;
        info.nPage = static_cast<UINT>(size / 2);
        info.nMax = content - size + size / 2;
        info.nPos = 0;
        ::SetScrollInfo(m_hWnd, bar, &info, TRUE);
    };
    if (vertical)
        set(SB_VERT, contentH, h);
    if (horizontal)
        set(SB_HORZ, contentW, w);
    ::ShowScrollBar(m_hWnd, SB_VERT, vertical);
    ::ShowScrollBar(m_hWnd, SB_HORZ, horizontal);
}

int CScrollWindow::LargestPosition(int bar) const
{
    SCROLLINFO info = {sizeof info, SIF_RANGE | SIF_PAGE};
    if (!::GetScrollInfo(m_hWnd, bar, &info))
        return 0;
    if (!info.nPage)
        return info.nMax;
    return std::max(info.nMin, info.nMax - static_cast<int>(info.nPage) + 1);
}

void CScrollWindow::MoveItems()
{
    ::SendMessageW(m_hWnd, WM_SETREDRAW, FALSE, 0);
    for (ScrollItem& item : items_) {
        // Computed from the stored rectangle each time, so repeated scrolling adds up no error.
        // Redrawing is off during the loop and one repaint follows it.
        RECT r = item.rect;
        ::OffsetRect(&r, -offset_.x, -offset_.y);
        if (item.kind == kKindWindow)
            ::MoveWindow(item.window, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
        else if (item.object)
            item.object->SetRect(r);
    }
    ::SendMessageW(m_hWnd, WM_SETREDRAW, TRUE, 0);
    ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

void CScrollWindow::ScrollBarTo(int bar, int position)
{
    ::SetScrollPos(m_hWnd, bar, position, TRUE);
    LONG& offset = bar == SB_VERT ? offset_.y : offset_.x;
    if (offset == position)
        return;
    offset = position;
    MoveItems();
}

LRESULT CScrollWindow::OnScroll(UINT msg, WPARAM wParam, LPARAM, BOOL&)
{
    int bar = msg == WM_VSCROLL ? SB_VERT : SB_HORZ;
    SCROLLINFO info = {sizeof info, SIF_ALL};
    ::GetScrollInfo(m_hWnd, bar, &info);
    int minimum = info.nMin;
    int largest = LargestPosition(bar);
    int c = info.nPos;
    int page = static_cast<int>(info.nPage);
    int position = c;
    // The horizontal scroll codes have the same values as these vertical ones, so one switch
    // serves both bars.
    switch (LOWORD(wParam)) {
    case SB_LINEUP: position = c > minimum ? c - 1 : c; break;
    case SB_LINEDOWN: position = c < largest ? c + 1 : c; break;
    case SB_PAGEUP: position = c > minimum ? std::max(minimum, c - page) : c; break;
    case SB_PAGEDOWN: position = c < largest ? std::min(largest, c + page) : c; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: position = static_cast<short>(HIWORD(wParam)); break;
    case SB_TOP: position = minimum; break;
    case SB_BOTTOM: position = largest; break;
    default: break;
    }
    // Thumb positions come straight from the message, so the clamp keeps the result in the
    // reachable range.
    position = std::max(minimum, std::min(position, largest));
    ScrollBarTo(bar, position);
    return 0;
}

LRESULT CScrollWindow::OnWheel(UINT, WPARAM wParam, LPARAM, BOOL&)
{
    // The signed cast matters: turning towards the user gives a negative delta, which HIWORD alone
    // would show as a large positive number.
    short delta = static_cast<short>(HIWORD(wParam));
    SCROLLINFO info = {sizeof info, SIF_POS};
    ::GetScrollInfo(m_hWnd, SB_VERT, &info);
    int c = info.nPos;
    // Each message moves one fixed step whatever the size of delta: from 50 to 30 or to 70.
    int target = delta > 0 ? c - kWheelStep : c + kWheelStep;
    target = std::max(0, std::min(target, LargestPosition(SB_VERT)));
    // UpdateScrollBars leaves the old range on a bar it hides, so the style is checked before
    // scrolling.
    if (target != c && (::GetWindowLongW(m_hWnd, GWL_STYLE) & WS_VSCROLL))
        ScrollBarTo(SB_VERT, target);
    return 1;
}

BOOL CScrollWindow::PreTranslateMessage(MSG* msg)
{
    if (!msg || msg->message != WM_MOUSEWHEEL || !m_hWnd || !::IsWindowVisible(m_hWnd))
        return FALSE;
    POINT cursor = {};
    RECT window = {};
    if (!::GetCursorPos(&cursor) || !::GetWindowRect(m_hWnd, &window) || !::PtInRect(&window, cursor))
        return FALSE;
    ::SendMessageW(m_hWnd, WM_MOUSEWHEEL, msg->wParam, msg->lParam);
    // TRUE swallows the message, so the focused control does not scroll as well.
    return TRUE;
}

LRESULT CScrollWindow::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    ::SetWindowLongW(m_hWnd, GWL_STYLE, ::GetWindowLongW(m_hWnd, GWL_STYLE) | WS_CLIPCHILDREN);
    ::SetFocus(m_hWnd);
    if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop())
        filtered_ = loop->AddMessageFilter(this);
    return 0;
}

LRESULT CScrollWindow::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled)
{
    if (filtered_)
        if (wl::CMessageLoop* loop = wl::Module().GetMessageLoop())
            loop->RemoveMessageFilter(this);
    filtered_ = false;
    // The list is emptied while the children still exist, since a parent gets WM_DESTROY before
    // them.
    Clear();
    handled = FALSE;
    return 0;
}

LRESULT CScrollWindow::OnSize(UINT, WPARAM, LPARAM, BOOL& handled)
{
    UpdateScrollBars();
    handled = FALSE;
    return 0;
}

void CScrollWindow::DrawContent(HDC dc, const RECT& client)
{
    for (const ScrollItem& item : items_)
        if (item.kind == kKindObject && item.object)
            item.object->Draw(dc, &client);
}

LRESULT CScrollWindow::OnCommand(UINT, WPARAM wParam, LPARAM lParam, BOOL&)
{
    // The child controls' notifications go to the page as if they were its own.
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
    // objects_ holds just the owned objects; those added with owned false are drawn but get no
    // mouse messages.
    if (!objects_.DispatchMouse(m_hWnd, msg, wParam, lParam, &result))
        handled = FALSE;
    return result;
}
