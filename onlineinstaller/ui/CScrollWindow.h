// The child window in which a page shows a list longer than the page: it holds child controls
// and render objects at positions in its own content coordinates, shows the scroll bars from
// their extent and scrolls by moving them. Commands of its child controls go to the page; the
// wheel scrolls it whenever the cursor is over it, wherever the focus is.
#pragma once

#include "onlineinstaller/ui/CRenderObjectContainer.h"
#include "onlineinstaller/ui/CWindowRender.h"
#include "winlib/WlMessageLoop.h"
#include "winlib/WlWindow.h"

#include <vector>

class CStringItem;

struct ScrollItem
{
    RECT rect;  // content coordinates (at scroll position 0)
    int kind;   // 0 child window, 1 render object
    bool owned;
    HWND window;
    IRenderObject* object;
};

class CScrollWindow : public wl::CWindowImpl<CScrollWindow>, public CWindowRender, public wl::IMessageFilter
{
public:
    WL_DECLARE_WND_CLASS(L"ScrollWindow", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1)

    enum
    {
        kKindWindow = 0,
        kKindObject = 1,
        kWheelStep = 20,
    };

    ~CScrollWindow() override;

    HWND GetHwnd() override { return m_hWnd; }
    void DrawContent(HDC dc, const RECT& client) override;
    BOOL PreTranslateMessage(MSG* msg) override;

    // -1 for null or a window that is not a child of this one; else the number of items.
    int AddWindow(HWND child, bool owned = true);
    int AddObject(IRenderObject* object, bool owned = true);
    int AddText(const CStringItem& item, const RECT& rect, UINT format, int bkMode, bool autoSize);
    // A child window the list owns (moved with the content, destroyed with the list).
    void AddOwnedWindow(HWND child) { AddWindow(child, true); }
    void Clear();
    void UpdateScrollBars();

    const std::vector<ScrollItem>& Items() const { return items_; }
    // The owned render objects (for their mouse handling and for inspection).
    CRenderObjectContainer& Objects() { return objects_; }
    // Extent of the items with the margins (content coordinates); empty without items.
    RECT GetExtent() const;
    int GetContentHeight() const;
    POINT GetScrollOffset() const { return offset_; }

    WL_BEGIN_MSG_MAP(CScrollWindow)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
        WL_MESSAGE_HANDLER(WM_SIZE, OnSize)
        WL_MESSAGE_HANDLER(WM_VSCROLL, OnScroll)
        WL_MESSAGE_HANDLER(WM_HSCROLL, OnScroll)
        WL_MESSAGE_HANDLER(WM_MOUSEWHEEL, OnWheel)
        WL_MESSAGE_HANDLER(WM_COMMAND, OnCommand)
        WL_MESSAGE_HANDLER(WM_PAINT, OnRender)
        WL_MESSAGE_HANDLER(WM_ERASEBKGND, OnRender)
        WL_MESSAGE_HANDLER(WM_MOUSEMOVE, OnMouse)
        WL_MESSAGE_HANDLER(WM_LBUTTONDOWN, OnMouse)
        WL_MESSAGE_HANDLER(WM_LBUTTONUP, OnMouse)
        WL_MESSAGE_HANDLER(WM_SETCURSOR, OnMouse)
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnScroll(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnWheel(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnCommand(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnRender(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnMouse(UINT, WPARAM, LPARAM, BOOL&);
    // The largest position a bar reaches (maximum - page + 1).
    int LargestPosition(int bar) const;
    void ScrollBarTo(int bar, int position);
    void MoveItems();

    std::vector<ScrollItem> items_;
    CRenderObjectContainer objects_;
    RECT margins_ = {10, 10, 10, 10};
    bool barsEnabled_ = true;
    POINT offset_ = {0, 0};
    bool filtered_ = false;
    bool updating_ = false;  // showing a bar resizes the client and comes back here
};
