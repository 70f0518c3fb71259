// What the five wizard pages share: the header band with the logo and the title, the body
// with its etched separator, up to three push buttons along the bottom band, the render
// objects that receive the mouse, Back/Next/Cancel forwarded to the main window, and the
// configured page states (Hide, Minimized, Smart).
#pragma once

#include "onlineinstaller/ui/CRenderObjectContainer.h"
#include "onlineinstaller/ui/CWindowRender.h"
#include "onlineinstaller/ui/WizardEnv.h"
#include "winlib/WlWindow.h"

#include <string>

class CSetupConfig;

// Private messages of the main window.
#define WM_TRAY_NOTIFY 0x7E9
#define WM_TASK_ENDED 0x7EA
#define WM_PAGE_SKIP 0x7EB
#define WM_PAGE_PARK 0x7EC

// Wizard commands.
#define ID_WIZARD_BACK 104
#define ID_WIZARD_NEXT 105
#define ID_WIZARD_INSTALL 106
#define ID_WIZARD_HIDE 108
#define ID_WIZARD_CUSTOM 113
#define ID_INSTALL_FINISHED 125
#define ID_WIZARD_FINISH 133

// Centres the window on its owner when that is visible and not minimised, else on the work
// area, kept inside the area.
void CentreWindow(HWND window);

class CWizardPageBase : public CWindowRender
{
public:
    struct PageButton
    {
        int id = -1;
        std::wstring caption;
        int width = 80;
        int height = 24;
    };

    CWizardPageBase();
    ~CWizardPageBase() override {}

    void SetEnv(WizardEnv* env) { env_ = env; }
    WizardEnv* Env() const { return env_; }
    CSetupConfig* Config() const;
    int GetOwnIndex() const { return ownIndex_; }
    const PageButton& GetButton(int i) const { return buttons_[i]; }
    int GetTitleId() const { return titleId_; }

    void DrawContent(HDC dc, const RECT& client) override;
    virtual int DefaultAction();
    virtual void Show(bool show);
    virtual void DrawHeader(HDC dc, const RECT& client);
    virtual void DrawObjects(HDC dc, const RECT& content);
    virtual void DrawSeparator(HDC dc, const RECT& body);
    virtual void GetHeaderRect(const RECT& client, RECT* out);
    virtual void GetClientContentRect(RECT* out);
    virtual void GetContentRect(const RECT& client, RECT* out);
    virtual void GetBodyRect(const RECT& client, RECT* out);
    virtual int CreateButtons();
    virtual int OnBack() { return 0; }
    virtual int OnNext() { return 0; }
    virtual void OnShown() {}

    bool IsHidden() const;
    bool IsMinimized() const;
    bool IsSmart() const;
    bool IsFirstVisible() const;

    LRESULT SendCommandToParent(int id);
    HWND CreateButton(HWND parent, const wchar_t* caption, const RECT& rect, int id, DWORD style, DWORD exStyle);
    HWND CreateEdit(HWND parent, const wchar_t* caption, const RECT& rect, int id, DWORD style, DWORD exStyle);

    int AddText(int id, const CStringItem& item, const RECT& rect, UINT format, int bkMode, bool autoSize)
    {
        return objects_.AddText(id, item, rect, format, bkMode, autoSize);
    }
    int AddLinkText(int id, const CStringItem& item, const std::wstring& link, const RECT& rect, UINT format,
                    int bkMode, bool autoSize)
    {
        return objects_.AddLinkText(id, item, link, rect, format, bkMode, autoSize);
    }
    IRenderObject* FindObject(int id) const { return objects_.FindById(id); }
    CRenderObjectContainer& Objects() { return objects_; }

    // The base's message map, reached after the page's own: render objects, Back, Next,
    // Cancel, painting.
    bool ProcessPageMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

    // Format of the header title.
    static const UINT kTitleFormat = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;

protected:
    void SetTextOf(int id, const std::wstring& text);
    // Puts the Cancel button in the given slot when the page's settings ask for it
    // (ShowCancelButton); answers whether it is there.
    bool PlaceCancelButton(int slot);

    WizardEnv* env_ = nullptr;
    PageButton buttons_[3];
    RECT insets_ = {10, 10, 10, 40};
    COLORREF separatorColour_;
    int titleId_ = 0;
    std::wstring titleText_;
    int ownIndex_ = -1;
    CRenderObjectContainer objects_;
};

// A page window: its own window class named after the page, and the framework's paint path.
template <class T>
class CWizardPage : public wl::CWindowImpl<T>, public CWizardPageBase
{
public:
    HWND GetHwnd() override { return this->m_hWnd; }
};

// Ends a page's message map by handing the message to the framework.
#define WL_CHAIN_WIZARD_PAGE()                                                       \
    {                                                                                \
        if (ProcessPageMessage(hWnd, uMsg, wParam, lParam, lResult))                 \
            return TRUE;                                                             \
    }

#define WL_DECLARE_PAGE_CLASS(name) WL_DECLARE_WND_CLASS(name, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW + 1)
