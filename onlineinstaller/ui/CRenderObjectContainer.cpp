/*
 * Keeps drawable objects in one ordered list that fixes both drawing and mouse order. Later
 * objects paint over earlier ones, while the mouse is offered from the front, and the first object
 * that takes a message ends the search. Objects handed to Add belong to the list until Clear, the
 * destructor or Detach. The helpers for texts configure an object fully before they measure and
 * add it.
 */
#include "onlineinstaller/ui/CRenderObjectContainer.h"

#include <algorithm>
#include <new>

CRenderObjectContainer::~CRenderObjectContainer()
{
    Clear();
}

void CRenderObjectContainer::Clear()
{
    for (IRenderObject* object : objects_)
        if (object)
            object->Release();
    objects_.clear();
}

int CRenderObjectContainer::Add(IRenderObject* object)
{
    if (!object)
        return -1;
    // A second entry for the same pointer would make Clear release the object twice.
    if (std::find(objects_.begin(), objects_.end(), object) == objects_.end())
        objects_.push_back(object);
    return Count();
}

IRenderObject* CRenderObjectContainer::FindById(int id) const
{
    for (IRenderObject* object : objects_)
        if (object && object->GetID() == id)
            return object;
    return nullptr;
}

void CRenderObjectContainer::DrawAll(HDC dc, const RECT* area)
{
    for (IRenderObject* object : objects_)
        if (object)
            object->Draw(dc, area);
}

bool CRenderObjectContainer::DispatchMouse(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (objects_.empty())
        return false;
    // WM_MOUSEWHEEL lies above this range, so the wheel is not offered to the objects.
    if (msg >= WM_MOUSEMOVE && msg <= WM_MBUTTONDBLCLK) {
        // The coordinates are signed 16-bit values; without the casts a captured mouse at x = -5
        // would read as 65531.
        POINT point = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        for (IRenderObject* object : objects_) {
            if (object && !object->IsPassive() && object->HitTest(point) &&
                object->OnMouse(window, msg, wParam, point)) {
                if (result)
                    *result = 0;
                return true;
            }
        }
        return false;
    }
    if (msg == WM_SETCURSOR) {
        // WM_SETCURSOR carries a hit-test code and a message number in lParam instead of a
        // position, so the cursor has to be looked up.
        POINT point = {};
        ::GetCursorPos(&point);
        ::ScreenToClient(window, &point);
        for (IRenderObject* object : objects_) {
            if (object && !object->IsPassive() && object->HitTest(point) &&
                object->OnSetCursor(window, LOWORD(lParam), HIWORD(lParam))) {
                // TRUE tells the system that the cursor is set and needs no further processing.
                if (result)
                    *result = TRUE;
                return true;
            }
        }
    }
    return false;
}

CTextRender* CRenderObjectContainer::MakeText(int id, const CStringItem& item, const RECT& rect, UINT format,
                                              int bkMode, bool autoSize)
{
    CTextRender* text = new (std::nothrow) CTextRender;
    if (!text)
        return nullptr;
    text->SetID(id);
    text->SetTextItem(item);
    text->SetRect(rect);
    text->SetFormat(format);
    text->SetBkMode(bkMode);
    text->SetAutoSize(autoSize);
    return text;
}

int CRenderObjectContainer::AddText(int id, const CStringItem& item, const RECT& rect, UINT format, int bkMode,
                                    bool autoSize)
{
    CTextRender* text = MakeText(id, item, rect, format, bkMode, autoSize);
    if (!text)
        return -1;
    // Measuring needs the font, format and origin that MakeText has just set.
    if (autoSize)
        text->CalcRect(nullptr, true);
    return Add(text);
}

int CRenderObjectContainer::AddLinkText(int id, const CStringItem& item, const std::wstring& link, const RECT& rect,
                                        UINT format, int bkMode, bool autoSize)
{
    CTextRender* text = MakeText(id, item, rect, format, bkMode, autoSize);
    if (!text)
        return -1;
    text->SetLink(link);
    text->SetPassive(false);
    if (autoSize)
        text->CalcRect(nullptr, true);
    return Add(text);
}

bool CRenderObjectContainer::Detach(IRenderObject* object)
{
    auto it = std::find(objects_.begin(), objects_.end(), object);
    if (it == objects_.end())
        return false;
    objects_.erase(it);
    return true;
}
