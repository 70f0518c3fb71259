// Small drawable objects of the pages: they know their rectangle, measure themselves, draw into
// the page's memory context and may take the mouse. Texts (plain or links), pictures of the
// configuration and a captioned frame.
#pragma once

#include "onlineinstaller/CStringItem.h"

#include <windows.h>

#include <functional>
#include <string>

// What a container or scroll window needs of a drawable object. The dispatcher asks IsPassive and
// HitTest first and calls OnMouse or OnSetCursor only for an object that is not passive and is
// hit; a nonzero return ends the search there.
class IRenderObject
{
public:
    virtual void Release() = 0;
    virtual int GetID() = 0;
    virtual int SetID(int id) = 0;
    virtual bool IsAutoSize() = 0;
    virtual void SetAutoSize(bool autoSize) = 0;
    // Nonzero means the size was measured; the base class just copies its current rectangle to out
    // and returns 0.
    virtual int CalcRect(RECT* out, bool apply) = 0;
    virtual RECT* GetRect(RECT* out) = 0;
    virtual void SetRect(const RECT& rect) = 0;
    virtual void Draw(HDC dc, const RECT* area) = 0;
    virtual bool IsPassive() = 0;
    virtual bool SetPassive(bool passive) = 0;
    virtual BOOL HitTest(POINT point) = 0;
    virtual int OnMouse(HWND window, UINT msg, WPARAM wParam, POINT point) = 0;
    virtual int OnSetCursor(HWND window, UINT hitTest, UINT mouseMsg) = 0;

protected:
    // Protected, so outside code cannot delete through the interface and has to call Release.
    virtual ~IRenderObject() {}
};

// Holds the id, rectangle and flags and gives neutral answers, so that a derived class overrides
// only what it draws or reacts to.
class CRenderObjectBase : public IRenderObject
{
public:
    // The object must come from new and must not be touched after this call.
    void Release() override { delete this; }
    int GetID() override { return id_; }
    int SetID(int id) override
    {
        int old = id_;
        id_ = id;
        return old;
    }
    bool IsAutoSize() override { return autoSize_; }
    void SetAutoSize(bool autoSize) override { autoSize_ = autoSize; }
    int CalcRect(RECT* out, bool) override
    {
        if (out)
            *out = rect_;
        return 0;
    }
    RECT* GetRect(RECT* out) override
    {
        if (out)
            *out = rect_;
        return out;
    }
    void SetRect(const RECT& rect) override { rect_ = rect; }
    void Draw(HDC, const RECT*) override {}
    bool IsPassive() override { return passive_; }
    bool SetPassive(bool passive) override
    {
        bool old = passive_;
        passive_ = passive;
        return old;
    }
    // The right and bottom edges are outside: with left 30 and right 46, x = 45 hits and x = 46
    // does not.
    BOOL HitTest(POINT point) override { return ::PtInRect(&rect_, point); }
    int OnMouse(HWND, UINT, WPARAM, POINT) override { return 0; }
    int OnSetCursor(HWND, UINT, UINT) override { return 0; }

protected:
    // True only for the all-zero rectangle, which stands for no place set; an empty rectangle
    // elsewhere still counts as placed.
    bool IsRectEmptyZero() const { return !rect_.left && !rect_.top && !rect_.right && !rect_.bottom; }

    int id_ = 0;
    RECT rect_ = {};
    // Starts true, so an object gets no mouse messages until SetPassive(false); AddLinkText does
    // that for links.
    bool passive_ = true;
    bool autoSize_ = true;
};

// A configuration picture centred in the object's rectangle.
class CImageRender : public CRenderObjectBase
{
public:
    void SetImageId(int id) { imageId_ = id; }
    int GetImageId() const { return imageId_; }
    void Draw(HDC dc, const RECT* area) override;

private:
    int imageId_ = -1;
};

// A text that acts as a link once link_ is filled and the object is not passive. SetLink alone
// does not bring it the mouse, as the passive flag is separate.
class CTextRender : public CRenderObjectBase
{
public:
    void SetTextItem(const CStringItem& item) { item_ = item; }
    const CStringItem& GetTextItem() const { return item_; }
    void SetText(const std::wstring& text) { item_.SetText(text); }
    void SetLink(const std::wstring& link) { link_ = link; }
    const std::wstring& GetLink() const { return link_; }
    // This link's own opener in place of the shared one.
    void SetOpener(std::function<int(const wchar_t*)> opener) { opener_ = std::move(opener); }
    void SetFormat(UINT format) { format_ = format; }
    UINT GetFormat() const { return format_; }
    void SetBkMode(int mode) { bkMode_ = mode; }

    int CalcRect(RECT* out, bool apply) override;
    void Draw(HDC dc, const RECT* area) override;
    int OnMouse(HWND window, UINT msg, WPARAM wParam, POINT point) override;
    int OnSetCursor(HWND window, UINT hitTest, UINT mouseMsg) override;

    // The link opener (OpenUrl unless replaced).
    static std::function<int(const wchar_t*)>& UrlOpener();

private:
    CStringItem item_;
    std::wstring link_;
    // While this is empty, the shared UrlOpener is used.
    std::function<int(const wchar_t*)> opener_;
    UINT format_ = 0;
    int bkMode_ = TRANSPARENT;
};

// A frame with a caption on its top edge, as a group box.
class CTextFrameRender : public CRenderObjectBase
{
public:
    CTextFrameRender();
    void SetCaption(const CStringItem& item) { caption_ = item; }
    void SetCaptionFormat(UINT format) { captionFormat_ = format; }
    void Draw(HDC dc, const RECT* area) override;

private:
    UINT captionFormat_ = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    COLORREF frameColour_;
    COLORREF bkColour_;
    CStringItem caption_;
};
