/*
 * Shows what will be installed, what is already up to date and which optional products can be
 * ticked, and guards the way on with a licence box. OnCreate builds the list first, since the
 * number of products found decides which buttons exist and whether the page becomes a closing
 * page. Check boxes and the products' selected flags are two copies of the same choice:
 * OnShowWindow loads the boxes from the flags, and CopyBoxesToFlags writes them back before the
 * page is left by quick or custom install. Box ids are a base number plus the product's index in
 * its group, so a group's order must not change while the page exists.
 */
#include "onlineinstaller/ui/CSelectProductPage.h"

#include "KyvSettings.h"
#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CRender.h"
#include "winlib/WlString.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <new>
#include <vector>

namespace {

const UINT kLineFormat = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;

// Measures without drawing, on a screen device context, so no window is needed yet. The width
// limits the text only when the format contains DT_WORDBREAK. The height is at least one text
// line, even for an empty string, and the old font is selected back before the context is
// released.
SIZE MeasureText(const std::wstring& text, HFONT font, UINT format, int width)
{
    HDC screen = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(screen, font ? font : ::GetStockObject(DEFAULT_GUI_FONT));
    RECT r = {0, 0, width > 0 ? width : 0, 0};
    ::DrawTextW(screen, text.c_str(), static_cast<int>(text.size()), &r, format | DT_CALCRECT);
    TEXTMETRICW metrics = {};
    ::GetTextMetricsW(screen, &metrics);
    ::SelectObject(screen, old);
    ::ReleaseDC(nullptr, screen);
    SIZE size = {r.right - r.left, std::max<LONG>(r.bottom - r.top, metrics.tmHeight)};
    return size;
}

// The text cut with "..." to what fits the width in the font.
std::wstring FitText(const std::wstring& text, HFONT font, int width)
{
    // Text that fits is returned unchanged, and so is any text when the width is zero or negative.
    if (width <= 0 || MeasureText(text, font, DT_SINGLELINE, 0).cx <= width)
        return text;
    std::vector<wchar_t> buffer(text.begin(), text.end());
    // DT_MODIFYSTRING writes the shortened text back into the buffer and may make it up to four
    // characters longer; the eight extra zeros cover that and the terminator.
    buffer.resize(text.size() + 8, L'\0');
    HDC screen = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(screen, font ? font : ::GetStockObject(DEFAULT_GUI_FONT));
    RECT r = {0, 0, width, 100};
    ::DrawTextW(screen, buffer.data(), -1, &r, DT_SINGLELINE | DT_END_ELLIPSIS | DT_MODIFYSTRING | DT_CALCRECT);
    ::SelectObject(screen, old);
    ::ReleaseDC(nullptr, screen);
    // Built up to the first zero, which drops the unused padding.
    return std::wstring(buffer.data());
}

// Joins name and introduction as "name : introduction"; without an introduction the name stands
// alone, with no separator.
std::wstring LineText(const ProductInfo& product)
{
    std::wstring text = product.name.GetText();
    if (!product.introduction.empty())
        text += L" : " + product.introduction;
    return text;
}

} // namespace

CSelectProductPage::CSelectProductPage()
{
    ownIndex_ = PAGE_SELECT_PRODUCT;
    titleId_ = IDS_TITLE_SELECT;
    buttons_[0].id = ID_WIZARD_CUSTOM;
    buttons_[0].caption = wl::LoadResString(IDS_BUTTON_CUSTOM);
    buttons_[1].id = ID_WIZARD_NEXT;
    buttons_[1].caption = wl::LoadResString(IDS_BUTTON_QUICK);
    buttons_[1].width = 90;
    buttons_[1].height = 34;
}

void CSelectProductPage::Init(WizardEnv* env)
{
    SetEnv(env);
}

bool CSelectProductPage::IsNewestInstalled(const ProductInfo& product)
{
    // Equal versions count as newest, so a product at exactly the offered version is not listed
    // for installing. Without the installed flag the version text is not looked at.
    return product.installed && product.installedVersion.compare(product.offeredVersion) >= 0;
}

std::wstring CSelectProductPage::LicenceAddress(const std::wstring& configured)
{
    // Only this copy is lowered for the comparisons; the address returned keeps its spelling,
    // since the path of a web address can be case-sensitive.
    std::wstring lower = configured;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    bool web = lower.compare(0, 7, L"http://") == 0 || lower.compare(0, 8, L"https://") == 0;
    std::wstring first = std::wstring(L".") + KYV_DOMAIN1_W;
    std::wstring second = std::wstring(L".") + KYV_DOMAIN2_W + L"/";
    bool maker = lower.find(first) != std::wstring::npos || lower.find(second) != std::wstring::npos;
    // Handed to the shell as written: only a web address of the maker, never a file or another
    // protocol.
    if (web && maker)
        return configured;
    // An empty configured address also ends here, because it matches neither scheme.
    return wl::LoadResString(IDS_LICENSE_URL);
}

// The order matters: the list decides the button table, the licence line measures that table, and
// CreateButtons comes last so that it sees the final ids, captions and sizes.
LRESULT CSelectProductPage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CSetupConfig* config = Config();
    RECT r = {};
    GetClientContentRect(&r);
    int margin = config ? config->GetSubTextMargin() : 0;
    int subHeight = config ? config->GetSubTextHeight() : 0;
    if (config) {
        const CStringItem* texts = config->GetSectionTitles();
        AddText(0, texts[TEXT_SUB_TITLE], {r.left + margin, r.top, r.right - margin, r.top + 28}, DT_CENTER,
                TRANSPARENT, false);
        AddText(1, texts[TEXT_SUB_TEXT], {r.left + margin, r.top + 28, r.right - margin, r.top + subHeight},
                DT_WORDBREAK, TRANSPARENT, false);
    }
    RECT listRect = {r.left, r.top + subHeight, r.right, r.bottom};
    if (list_.Create(m_hWnd, &listRect, L"OptionalProduct", WS_CHILD | WS_VISIBLE, 0,
                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(kProductList)))) {
        hasProducts_ = BuildList() > 0;
    } else {
        hasProducts_ = false;
    }
    if (hasProducts_) {
        // With the folder page hidden, custom install has nowhere to lead. The id must be cleared
        // before AddLicenceLine, which skips slots without a positive id when it works out the
        // free room.
        if (config && config->IsPageHidden(PAGE_SELECT_FOLDERS))
            buttons_[0].id = -1;
        AddLicenceLine();
    } else {
        if (config)
            config->SetPageState(PAGE_SELECT_PRODUCT, PAGE_STATE_NORMAL);
        // Its own id sends the click to OnNothingFinish instead of the next command, whose OnNext
        // would ask for a selection.
        buttons_[1].id = kNothingFinish;
        buttons_[1].caption = wl::LoadResString(IDS_BUTTON_FINISH);
        buttons_[1].width = 80;
        buttons_[1].height = 24;
        buttons_[0].id = -1;
        titleId_ = IDS_TITLE_NOTHING;
        const CStringItem* prompt = config ? &config->GetSectionTitles()[TEXT_ALL_INSTALLED_PROMPT] : nullptr;
        // The prompt takes the place of the list. Without one the list stays visible and can still
        // show the installed products.
        if (prompt && !prompt->GetText().empty()) {
            if (list_.m_hWnd)
                list_.ShowWindow(SW_HIDE);
            RECT text = {listRect.left + margin, listRect.top + 20, listRect.right - margin, listRect.bottom};
            AddText(2, *prompt, text, 0, TRANSPARENT, true);
        }
    }
    CreateButtons();
    return 0;
}

// Uses the configured title, or the resource string when that is empty, and moves y by 25 for a
// row 20 high, so the first product line follows after a gap of 5.
void CSelectProductPage::AddSectionTitle(int index, UINT defaultId, int* y)
{
    CSetupConfig* config = Config();
    CStringItem item;
    if (config)
        item = config->GetSectionTitles()[index];
    if (item.GetText().empty())
        item.SetText(wl::LoadResString(defaultId));
    list_.AddText(item, {30, *y, listWidth_ - 60, *y + 20}, 0, TRANSPARENT, true);
    *y += 25;
}

void CSelectProductPage::AddLogo(const ProductInfo& product, int y)
{
    if (product.smallLogoId < 0)
        return;
    // A failed allocation costs only the logo; the product's line is still added by the caller.
    CImageRender* logo = new (std::nothrow) CImageRender;
    if (!logo)
        return;
    logo->SetImageId(product.smallLogoId);
    logo->SetRect({30, y, 46, y + 20});
    list_.AddObject(logo, true);
}

// Adds one row as a check box or as plain text; the id and the checked state matter only for a
// check box. The logo takes 30 to 46, so the text starts at 50 whether or not there is a logo.
void CSelectProductPage::AddProductLine(const ProductInfo& product, const std::wstring& text, int y, int id,
                                        bool checkBox, bool checked)
{
    AddLogo(product, y);
    RECT rect = {50, y, listWidth_ - 60, y + 20};
    if (checkBox) {
        // A long name ends in "..." inside the box instead of running past it (the box's glyph
        // and gap take about 20 pixels).
        std::wstring caption = FitText(text, CRender::Font(0), rect.right - rect.left - 20);
        // The list is the parent, not the page, which is why the boxes are later looked up through
        // list_.GetDlgItem.
        HWND box = CreateButton(list_.m_hWnd, caption.c_str(), rect, id, WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0);
        if (!box)
            return;
        if (checked)
            ::SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
        optionalBoxes_.push_back(box);
        list_.AddWindow(box, true);
        return;
    }
    CStringItem item;
    item.SetText(text);
    list_.AddText(item, rect, kLineFormat, TRANSPARENT, false);
}

// Fills the list from top to bottom and returns how many products there are to offer. Installed
// ones are shown but not counted: three fixed products with one up to date plus two optional ones
// give 4, while three up-to-date ones and no optional ones give 0, which makes OnCreate build the
// closing page.
int CSelectProductPage::BuildList()
{
    CSetupConfig* config = Config();
    if (!config || !list_.m_hWnd)
        return 0;
    RECT client = {};
    ::GetClientRect(list_.m_hWnd, &client);
    listWidth_ = client.right;
    const std::vector<ProductInfo>& fixed = *config->GetGroup(GROUP_FIXED);
    const std::vector<ProductInfo>& optional = *config->GetGroup(GROUP_OPTIONAL);
    int g = static_cast<int>(fixed.size());
    int h = static_cast<int>(std::count_if(fixed.begin(), fixed.end(), IsNewestInstalled));
    int listed = 0;
    int y = 0;

    // Both lambdas advance the same y, so the sections stack in the order they are called.
    auto toInstall = [&] {
        AddSectionTitle(TEXT_FIXED_PRODUCTS, IDS_FIXED_PRODUCTS, &y);
        for (const ProductInfo& product : fixed) {
            if (IsNewestInstalled(product) || product.name.GetText().empty())
                continue;
            AddLogo(product, y);
            // Copying the name item keeps its other text settings while the text is replaced by
            // name and introduction.
            CStringItem item = product.name;
            item.SetText(LineText(product));
            list_.AddText(item, {50, y, listWidth_ - 60, y + 20}, kLineFormat, TRANSPARENT, false);
            ++listed;
            y += 30;
        }
        list_.UpdateScrollBars();
    };
    auto installed = [&] {
        AddSectionTitle(TEXT_INSTALLED_PRODUCTS, IDS_INSTALLED_PRODUCTS, &y);
        for (const ProductInfo& product : fixed) {
            if (!IsNewestInstalled(product) || product.name.GetText().empty())
                continue;
            AddProductLine(product, product.name.GetText(), y, 0, false, false);
            y += 20;
        }
        list_.UpdateScrollBars();
    };

    // With g fixed products and h of them up to date, the install section appears if at least one
    // is left to do, and the installed section follows if h is above 0. For g = 3 and h = 1 both
    // appear; for h = 3 only the second.
    if (g > 0 && h < g) {
        toInstall();
        if (h > 0)
            installed();
    } else if (g > 0 && h > 0) {
        installed();
    }
    y += 12;
    if (!optional.empty()) {
        AddSectionTitle(TEXT_OPTIONAL_PRODUCTS, IDS_OPTIONAL_PRODUCTS, &y);
        for (size_t i = 0; i < optional.size(); ++i) {
            const ProductInfo& product = optional[i];
            if (product.name.GetText().empty())
                continue;
            // The id uses the index in the group, not the row. If the second of three products has
            // no name, the boxes get 10000 and 10002, and each still leads back to its own
            // product.
            AddProductLine(product, LineText(product), y, kOptionalBoxFirst + static_cast<int>(i), true,
                           product.selected != 0);
            y += 25;
        }
        list_.UpdateScrollBars();
    }
    return listed + static_cast<int>(optional.size());
}

// Places the agreement box and the licence link in the band below the body, left of the buttons,
// and wraps the agreement text when one line would run into them.
void CSelectProductPage::AddLicenceLine()
{
    CSetupConfig* config = Config();
    RECT client = {}, body = {};
    ::GetClientRect(m_hWnd, &client);
    GetBodyRect(client, &body);
    std::wstring text;
    if (config && !config->GetCompany().empty()) {
        std::wstring format = L"我同意%s的许可证协议";
        // The two characters of %s are replaced by the name, so both lengths plus one are enough:
        // a name of 5 gives a buffer of 17 for 14 characters and the terminator.
        std::vector<wchar_t> buffer(format.size() + config->GetCompany().size() + 1);
        std::swprintf(buffer.data(), buffer.size(), format.c_str(), config->GetCompany().c_str());
        text = buffer.data();
    } else {
        text = wl::LoadResString(IDS_LICENSE_AGREE);
    }

    // The leftmost button of the band, laid out as CreateButtons will place it.
    int leftmost = body.right;
    // Walks from the rightmost slot to the left with gaps of 16; unused slots take no room. With a
    // right edge of 500 and widths of 80 and 90 in slots 2 and 1, the left edges are 420 and 314.
    for (int i = 2, x = body.right; i >= 0; --i) {
        if (buttons_[i].id <= 0)
            continue;
        leftmost = x - buttons_[i].width;
        x = leftmost - 16;
    }
    HFONT font = CRender::Font(0);
    SIZE measured = MeasureText(text, font, DT_SINGLELINE, 0);
    std::wstring linkText = wl::LoadResString(IDS_LICENSE_VIEW);
    CStringItem linkItem;
    linkItem.SetText(linkText);
    linkItem.SetFontIndex(2);
    linkItem.SetColor(0xFF0000);
    SIZE linkSize = MeasureText(linkText, CRender::Font(2), DT_SINGLELINE, 0);

    int left = body.left + 10;
    int width = measured.cx + 20;  // the box's glyph and its gap
    int height = measured.cy;
    int band = client.bottom - body.bottom;
    int top = body.bottom + 12;
    DWORD style = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX;
    // Box and link end before the leftmost button; a longer text wraps to two lines in the band.
    int room = leftmost - 8 - linkSize.cx - left;
    // With left at 10, the leftmost button at 314 and a link 60 wide, room is 236, so a box
    // needing 280 is narrowed and its text wrapped at 216. When 40 pixels or less remain, wrapping
    // would be useless and the single line is kept.
    if (width > room && room > 40) {
        width = room;
        SIZE wrapped = MeasureText(text, font, DT_WORDBREAK, width - 20);
        // Limited to the band less 4 pixels but never below one line. A wrapped height of 32 in a
        // band of 50 stays 32 and is centred 9 below the body.
        height = std::min<int>(wrapped.cy, std::max<int>(band - 4, measured.cy));
        top = body.bottom + std::max(2, (band - height) / 2);
        style |= BS_MULTILINE;
    }
    RECT boxRect = {left, top, left + width, top + height};
    // Starts checked. BM_SETCHECK sends no click notification, so OnLicenceBox does not run here,
    // when the buttons do not exist yet.
    if (HWND box = CreateButton(m_hWnd, text.c_str(), boxRect, kLicenceBox, style, 0))
        ::SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);

    std::wstring address = LicenceAddress(config ? config->GetLicenseUrl() : std::wstring());
    RECT linkRect = {boxRect.right, top, boxRect.right + width, top + height};
    AddLinkText(kLicenceLink, linkItem, address, linkRect, DT_SINGLELINE | DT_VCENTER, TRANSPARENT, true);
    if (auto* link = dynamic_cast<CTextRender*>(FindObject(kLicenceLink))) {
        RECT shown = {};
        link->GetRect(&shown);
        // Centres the link on the box's height: a link 16 high beside a box 32 high moves to 8
        // below the box's top.
        int h = shown.bottom - shown.top;
        ::OffsetRect(&shown, 0, top + (height - h) / 2 - shown.top);
        link->SetRect(shown);
        // The opener holds a copy of the environment pointer, not the page, so the environment
        // must outlive the link.
        WizardEnv* env = env_;
        if (env && env->openUrl)
            link->SetOpener([env](const wchar_t* url) { return env->openUrl(url); });
    }
}

// Writes the boxes' states into the selected flags. A product without a box keeps its flag, which
// covers nameless products and the fixed group, for which BuildList makes no boxes.
void CSelectProductPage::CopyBoxesToFlags()
{
    CSetupConfig* config = Config();
    if (!config || !list_.m_hWnd)
        return;
    for (int group : {GROUP_OPTIONAL, GROUP_FIXED}) {
        int first = group == GROUP_OPTIONAL ? kOptionalBoxFirst : kFixedBoxFirst;
        std::vector<ProductInfo>& products = *config->GetGroup(group);
        for (size_t i = 0; i < products.size(); ++i)
            if (HWND box = list_.GetDlgItem(first + static_cast<int>(i)))
                products[i].selected = ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
    }
}

// Hiding is passed on unhandled. On showing, the boxes are set again from the flags, so a
// selection changed elsewhere in the meantime appears here.
LRESULT CSelectProductPage::OnShowWindow(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    CSetupConfig* config = Config();
    if (!wParam || !config) {
        handled = FALSE;
        return 0;
    }
    const std::vector<ProductInfo>& optional = *config->GetGroup(GROUP_OPTIONAL);
    for (size_t i = 0; i < optional.size(); ++i)
        if (HWND box = list_.m_hWnd ? list_.GetDlgItem(kOptionalBoxFirst + static_cast<int>(i)) : nullptr)
            ::SendMessageW(box, BM_SETCHECK, optional[i].selected ? BST_CHECKED : BST_UNCHECKED, 0);
    return 0;
}

LRESULT CSelectProductPage::OnCustom(WORD, WORD, HWND, BOOL&)
{
    // Saved before the command is sent, because the parent may leave this page while handling it.
    // Unlike OnNext, this path does not ask for at least one selection.
    CopyBoxesToFlags();
    SendCommandToParent(ID_WIZARD_CUSTOM);
    return 0;
}

LRESULT CSelectProductPage::OnLicenceBox(WORD, WORD, HWND control, BOOL&)
{
    // A command sent without a control handle still works, as the box is then found by its id.
    HWND box = control ? control : GetDlgItem(kLicenceBox);
    BOOL accepted = ::SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
    // A button left out by OnCreate has no window and is skipped.
    for (int id : {ID_WIZARD_NEXT, ID_WIZARD_CUSTOM})
        if (HWND button = GetDlgItem(id))
            ::EnableWindow(button, accepted);
    return 0;
}

LRESULT CSelectProductPage::OnNothingFinish(WORD, WORD, HWND, BOOL&)
{
    SendCommandToParent(IDCANCEL);
    return 0;
}

int CSelectProductPage::DefaultAction()
{
    HWND next = GetDlgItem(ID_WIZARD_NEXT);
    // Keeps the default action from getting past an unticked licence box. The closing page has no
    // next button, so it returns 0 there too.
    if (!next || !::IsWindowEnabled(next))
        return 0;
    return CWizardPageBase::DefaultAction();
}

// Returns 0 when at least one product is selected. Otherwise it shows the message, shows the page
// again and returns 1. The flags are copied first because the count would otherwise miss the
// latest clicks; a missing configuration takes the message path with an empty caption.
int CSelectProductPage::OnNext()
{
    CopyBoxesToFlags();
    CSetupConfig* config = Config();
    if (config && config->GetSelectedCount() > 0)
        return 0;
    std::wstring caption = config ? config->GetTitle().GetText() : std::wstring();
    if (env_ && env_->messageBox)
        env_->messageBox(::GetParent(m_hWnd), wl::LoadResString(IDS_SELECT_A_PRODUCT).c_str(), caption.c_str(),
                         MB_ICONINFORMATION);
    Show(true);
    return 1;
}

void CSelectProductPage::OnShown()
{
    // The flag is true until OnCreate has built the list, so the report is meaningful only after
    // the window exists.
    if (env_)
        env_->Report(hasProducts_ ? STATUS_PAGE_SELECT_PRODUCTS : STATUS_PAGE_NOTHING_TO_INSTALL);
}
