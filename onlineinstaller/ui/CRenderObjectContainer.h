// The ordered render objects of a page or scroll window; owns them and releases every one
// when it goes. Draws them in order and offers them the mouse.
#pragma once

#include "onlineinstaller/ui/CRenderObject.h"

#include <vector>

class CRenderObjectContainer
{
public:
    CRenderObjectContainer() = default;
    ~CRenderObjectContainer();
    CRenderObjectContainer(const CRenderObjectContainer&) = delete;
    CRenderObjectContainer& operator=(const CRenderObjectContainer&) = delete;

    // -1 for null; an object already held is not added twice. The number of objects.
    int Add(IRenderObject* object);
    IRenderObject* FindById(int id) const;
    int Count() const { return static_cast<int>(objects_.size()); }
    const std::vector<IRenderObject*>& All() const { return objects_; }
    void DrawAll(HDC dc, const RECT* area);
    // Mouse messages 0x200-0x20C and WM_SETCURSOR; true when an object took the message.
    bool DispatchMouse(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
    int AddText(int id, const CStringItem& item, const RECT& rect, UINT format, int bkMode, bool autoSize);
    int AddLinkText(int id, const CStringItem& item, const std::wstring& link, const RECT& rect, UINT format,
                    int bkMode, bool autoSize);
    void Clear();
    // Hands the object over to the caller without releasing it; false when not held.
    bool Detach(IRenderObject* object);

private:
    CTextRender* MakeText(int id, const CStringItem& item, const RECT& rect, UINT format, int bkMode, bool autoSize);
    std::vector<IRenderObject*> objects_;
};
