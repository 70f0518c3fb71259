/*
 * Lays out, paints and drives a wizard page. Each layout rectangle is computed from the one
 * before: the header from the logo, the body from the header and the insets, the content from the
 * body and the configured margin, so an override of one moves everything below it. Painting and
 * button placement both go through these methods and therefore agree. Commands reach the page's
 * own hooks first and its parent window afterwards, while Show decides from the configured states
 * whether the page appears, is skipped or starts minimised.
 */
#include "onlineinstaller/ui/CWizardPageBase.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/ValueHelpers.h"
#include "onlineinstaller/ui/CRender.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

void CentreWindow(HWND window)
{
    RECT rect = {}, area = {};
    ::GetWindowRect(window, &rect);
    HWND owner = ::GetWindow(window, GW_OWNER);
    if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner))
        ::GetWindowRect(owner, &area);
    else
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT work = {};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    // Centres are compared, then the result is clamped: an area of 0 to 1024 and a width of 500
    // give 512 - 250 = 262. For a window wider than the area the left test comes first, so its
    // left edge stays visible and the right one runs over.
    int x = (area.left + area.right) / 2 - width / 2;
    int y = (area.top + area.bottom) / 2 - height / 2;
    if (x < area.left)
        x = area.left;
    else if (x + width > area.right)
        x = area.right - width;
    if (y < area.top)
        y = area.top;
    else if (y + height > area.bottom)
        y = area.bottom - height;
    ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

CWizardPageBase::CWizardPageBase() : separatorColour_(::GetSysColor(COLOR_GRAYTEXT)) {}

CSetupConfig* CWizardPageBase::Config() const
{
    // Null until an environment with a configuration is set, so callers test the result before
    // using it.
    return env_ ? env_->config : nullptr;
}

bool CWizardPageBase::PlaceCancelButton(int slot)
{
    CSetupConfig* config = Config();
    const PageSetting* setting = config ? config->GetPageState(ownIndex_) : nullptr;
    if (!setting || !setting->showCancelButton)
        return false;
    buttons_[slot].id = IDCANCEL;
    buttons_[slot].caption = wl::LoadResString(IDS_BUTTON_CANCEL);
    return true;
}

bool CWizardPageBase::IsHidden() const
{
    // A page without an index (below 0) counts as hidden, and likewise as minimised and smart in
    // the two methods below. A page with an index but no configuration is none of the three.
    return ownIndex_ < 0 || (Config() && Config()->IsPageHidden(ownIndex_));
}

bool CWizardPageBase::IsMinimized() const
{
    return ownIndex_ < 0 || (Config() && Config()->IsPageMinimized(ownIndex_));
}

bool CWizardPageBase::IsSmart() const
{
    return ownIndex_ < 0 || (Config() && Config()->IsPageSmart(ownIndex_));
}

bool CWizardPageBase::IsFirstVisible() const
{
    if (ownIndex_ < 0)
        return false;
    // Without a configuration no page can be hidden, so the page at index 0 is the first.
    if (!Config())
        return ownIndex_ == 0;
    return Config()->IsFirstVisiblePage(ownIndex_);
}

void CWizardPageBase::DrawContent(HDC dc, const RECT& client)
{
    DrawHeader(dc, client);
    RECT body = {};
    GetBodyRect(client, &body);
    // The separator goes in before the objects, so an object that overlaps it stays on top.
    DrawSeparator(dc, body);
    RECT content = {};
    GetContentRect(client, &content);
    DrawObjects(dc, content);
}

int CWizardPageBase::DefaultAction()
{
    // Slot 1 holds the default button. Its command is sent to the page itself, as a click would
    // send it, so the same handlers run; an unused slot returns its id of -1.
    if (buttons_[1].id >= 0)
        return static_cast<int>(::SendMessageW(GetHwnd(), WM_COMMAND, MAKEWPARAM(buttons_[1].id, 0), 0));
    return buttons_[1].id;
}

void CWizardPageBase::Show(bool show)
{
    HWND hwnd = GetHwnd();
    if (!hwnd)
        return;
    HWND parent = ::GetParent(hwnd);
    if (!show) {
        ::ShowWindow(hwnd, SW_HIDE);
        return;
    }
    // The parent is told with the page's index that this page did not appear. The message is sent,
    // not posted, so the parent has handled it before Show returns.
    if (IsHidden()) {
        ::ShowWindow(hwnd, SW_HIDE);
        ::SendMessageW(parent, WM_PAGE_SKIP, static_cast<WPARAM>(ownIndex_), 0);
        return;
    }
    // A silent run ignores the minimised state and continues below. Otherwise the page is shown
    // without OnShown, and the minimise command is posted so that it runs after this call, behind
    // the park message that the first visible page sends at once.
    if (IsMinimized() && !(env_ && env_->Silent())) {
        ::ShowWindow(hwnd, SW_SHOW);
        ::SetFocus(hwnd);
        if (IsFirstVisible())
            ::SendMessageW(parent, WM_PAGE_PARK, 0, 0);
        ::PostMessageW(parent, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        return;
    }
    RECT window = {};
    // A right edge at or below 0 means the parent lies wholly left of the primary screen's origin,
    // for example from -2000 to -1500. It is brought to the centre only then, so a window the user
    // has moved elsewhere keeps its place.
    if (parent && ::GetWindowRect(parent, &window) && window.right <= 0)
        CentreWindow(parent);
    ::ShowWindow(hwnd, SW_SHOW);
    ::SetFocus(hwnd);
    OnShown();
}

void CWizardPageBase::GetHeaderRect(const RECT& client, RECT* out)
{
    *out = client;
    // Height of the band when there is no logo; a logo replaces it with its own height, even a
    // smaller one. The picture reference from GetImage is released here after measuring.
    int height = 32;
    if (CSetupConfig* config = Config()) {
        if (IPicture* logo = config->GetImage(0)) {
            SIZE size = {};
            GetPictureSize(logo, &size);
            height = size.cy;
            logo->Release();
        }
    }
    out->bottom = client.top + height;
}

void CWizardPageBase::GetBodyRect(const RECT& client, RECT* out)
{
    RECT header = {};
    GetHeaderRect(client, &header);
    *out = client;
    out->top = header.bottom;
    // With the default insets, a client of 500 by 360 and a header of 60, the body runs from (10,
    // 70) to (490, 320). The 40 units below it are the button band.
    out->left += insets_.left;
    out->top += insets_.top;
    out->right -= insets_.right;
    out->bottom -= insets_.bottom;
}

void CWizardPageBase::GetContentRect(const RECT& client, RECT* out)
{
    GetBodyRect(client, out);
    if (CSetupConfig* config = Config()) {
        const RECT& margin = config->GetMargin();
        out->left += margin.left;
        out->top += margin.top;
        out->right -= margin.right;
        out->bottom -= margin.bottom;
    }
}

void CWizardPageBase::GetClientContentRect(RECT* out)
{
    RECT client = {};
    ::GetClientRect(GetHwnd(), &client);
    GetContentRect(client, out);
}

void CWizardPageBase::DrawHeader(HDC dc, const RECT& client)
{
    RECT header = {};
    GetHeaderRect(client, &header);
    CSetupConfig* config = Config();
    COLORREF old = ::SetBkColor(dc, config ? config->GetTitleBkColor() : RGB(255, 255, 255));
    ::ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &header, nullptr, 0, nullptr);
    ::SetBkColor(dc, old);
    if (!config)
        return;
    if (IPicture* logo = config->GetImage(0)) {
        SIZE size = {};
        GetPictureSize(logo, &size);
        // Flush right: a header 500 wide and a logo 120 wide put the logo at x = 380. It is drawn
        // before the title, so a long title runs over it.
        CRender::DrawPicture(dc, (header.right - header.left) - size.cx, 0, logo, config->GetImageParam(0));
        logo->Release();
    }
    RECT title = header;
    title.left += 10;
    // A copy, so the text can be replaced while the other configured title attributes are kept.
    // The configured top title overrides only a title that comes from a string id; a page with
    // just titleText_ shows that text, and one with neither has no title.
    CStringItem item = config->GetTitle();
    if (titleId_ != 0)
        item.SetText(!config->GetTopTitle().empty() ? config->GetTopTitle() : wl::LoadResString(titleId_));
    else if (!titleText_.empty())
        item.SetText(titleText_);
    else
        return;
    CRender::DrawTextItem(dc, item, &title, kTitleFormat, TRANSPARENT);
}

void CWizardPageBase::DrawObjects(HDC dc, const RECT& content)
{
    objects_.DrawAll(dc, &content);
}

void CWizardPageBase::DrawSeparator(HDC dc, const RECT& body)
{
    int width = body.right - body.left;
    HBRUSH grey = ::CreateSolidBrush(separatorColour_);
    HBRUSH white = ::CreateSolidBrush(RGB(255, 255, 255));
    // Top and left in the separator colour, right and bottom white: a 2-pixel-high rectangle
    // gives a grey row over a white one.
    RECT top = {body.left, body.bottom - 2, body.left + width - 1, body.bottom - 1};
    ::FillRect(dc, &top, grey);
    RECT left = {body.left, body.bottom - 2, body.left + 1, body.bottom - 1};
    ::FillRect(dc, &left, grey);
    // For a body from x = 10 to 490 with its bottom at 320, the grey row is y = 318 from x = 10 to
    // 488. This white end piece covers x = 489 in both rows, because FillRect leaves out the right
    // and bottom edges.
    RECT right = {body.left + width - 1, body.bottom - 2, body.left + width, body.bottom};
    ::FillRect(dc, &right, white);
    RECT bottom = {body.left, body.bottom - 1, body.left + width, body.bottom};
    ::FillRect(dc, &bottom, white);
    ::DeleteObject(grey);
    ::DeleteObject(white);
}

int CWizardPageBase::CreateButtons()
{
    HWND hwnd = GetHwnd();
    if (!hwnd)
        return 0;
    RECT client = {}, body = {};
    ::GetClientRect(hwnd, &client);
    GetBodyRect(client, &body);
    int x = body.right;
    // Slots are placed from right to left, and an unused slot leaves no gap. With body.right at
    // 490 and widths of 80, slot 2 takes 410 to 490 and slot 1 takes 314 to 394, after the space
    // of 16.
    for (int i = 2; i >= 0; --i) {
        const PageButton& button = buttons_[i];
        if (button.id <= 0)
            continue;
        RECT rect;
        rect.left = x - button.width;
        rect.right = x;
        // Centred between the body's bottom and the client's: 320 and 360 with a height of 24 give
        // a top of 328.
        rect.top = (body.bottom + client.bottom - button.height) / 2;
        rect.bottom = rect.top + button.height;
        CreateButton(hwnd, button.caption.c_str(), rect, button.id, WS_CHILD | WS_VISIBLE, 0);
        x = rect.left - 16;
    }
    return 1;
}

LRESULT CWizardPageBase::SendCommandToParent(int id)
{
    return ::SendMessageW(::GetParent(GetHwnd()), WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

namespace {

HWND CreateControl(const wchar_t* className, HWND parent, const wchar_t* caption, const RECT& rect, int id,
                   DWORD style, DWORD exStyle)
{
    // For a child window the menu argument carries the control id, which comes back in WM_COMMAND.
    HWND control = ::CreateWindowExW(exStyle, className, caption, style, rect.left, rect.top, rect.right - rect.left,
                                     rect.bottom - rect.top, parent,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                                     nullptr);
    // A new control uses the system font until it is given another.
    if (control)
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(CRender::Font(0)), TRUE);
    return control;
}

} // namespace

HWND CWizardPageBase::CreateButton(HWND parent, const wchar_t* caption, const RECT& rect, int id, DWORD style,
                                   DWORD exStyle)
{
    return CreateControl(L"BUTTON", parent, caption, rect, id, style, exStyle);
}

HWND CWizardPageBase::CreateEdit(HWND parent, const wchar_t* caption, const RECT& rect, int id, DWORD style,
                                 DWORD exStyle)
{
    return CreateControl(L"EDIT", parent, caption, rect, id, style, exStyle);
}

void CWizardPageBase::SetTextOf(int id, const std::wstring& text)
{
    // An unknown id and an object that is not a text both give null from the cast, and the call
    // then changes nothing.
    if (auto* object = dynamic_cast<CTextRender*>(objects_.FindById(id)))
        object->SetText(text);
}

bool CWizardPageBase::ProcessPageMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    // Render objects get the first chance at system messages; private ones from WM_USER up are
    // never offered to them.
    if (msg < WM_USER && objects_.DispatchMouse(hwnd, msg, wParam, lParam, &result))
        return true;
    if (msg == WM_COMMAND) {
        switch (LOWORD(wParam)) {
        case ID_WIZARD_BACK:
            // OnBack, like OnNext below, returns 0 to let the command go on to the parent; any
            // other value keeps the wizard on this page. The message counts as handled either way.
            if (OnBack() == 0)
                SendCommandToParent(ID_WIZARD_BACK);
            result = 0;
            return true;
        case ID_WIZARD_NEXT:
            if (OnNext() == 0)
                SendCommandToParent(ID_WIZARD_NEXT);
            result = 0;
            return true;
        case IDCANCEL:
            // Cancel has no page hook and goes straight to the parent.
            if (HWND parent = ::GetParent(hwnd))
                ::SendMessageW(parent, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
            result = 0;
            return true;
        default:
            break;
        }
    }
    return ProcessRenderMessage(msg, result);
}
