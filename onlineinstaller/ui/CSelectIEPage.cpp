/*
 * Builds the offer page from the configuration and turns its single check box into a choice for
 * the whole offer group. Init prepares title and buttons and must come before the window is
 * created, because OnCreate makes the buttons from that table. The answer lives only in the box
 * until OnInstall copies it to the configuration and to the offered products' flags. The install
 * command goes on to the parent only while some product is selected; otherwise a message is shown
 * and the page stays.
 */
#include "onlineinstaller/ui/CSelectIEPage.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/ValueHelpers.h"
#include "onlineinstaller/ui/CRender.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

#include <algorithm>

CSelectIEPage::CSelectIEPage()
{
    ownIndex_ = PAGE_OFFER;
    buttons_[1].id = ID_WIZARD_INSTALL;
    buttons_[1].caption = wl::LoadResString(IDS_BUTTON_NEXT);
}

void CSelectIEPage::Init(WizardEnv* env)
{
    SetEnv(env);
    CSetupConfig* config = Config();
    if (!config)
        return;
    titleText_ = config->GetCaption();
    // Back leads to the product page, so slot 0 is filled only when that page is not hidden.
    if (!config->IsPageHidden(PAGE_SELECT_PRODUCT)) {
        buttons_[0].id = ID_WIZARD_BACK;
        buttons_[0].caption = wl::LoadResString(IDS_BUTTON_BACK);
    }
    PlaceCancelButton(2);
}

namespace {

int LineHeight(HFONT font)
{
    HDC screen = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(screen, font ? font : ::GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICW metrics = {};
    ::GetTextMetricsW(screen, &metrics);
    ::SelectObject(screen, old);
    ::ReleaseDC(nullptr, screen);
    return metrics.tmHeight;
}

} // namespace

LRESULT CSelectIEPage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CreateButtons();
    CSetupConfig* config = Config();
    if (!config)
        return 0;
    RECT client = {}, body = {};
    ::GetClientRect(m_hWnd, &client);
    GetBodyRect(client, &body);
    const int x0 = body.left + 230;
    int t = body.top;
    int n = 0;
    // Moves down before placing, so t ends as the top of the last line, and n keeps numbering
    // across both loops. Two bold and three normal lines land at 25, 50, 80, 105 and 130 below the
    // body's top, which puts the box at 155.
    auto addLine = [&](const std::wstring& line, int font) {
        t += 25;
        CStringItem item;
        item.SetText(line);
        item.SetFontIndex(font);
        AddText(n++, item, {x0, t, body.right, body.bottom}, DT_END_ELLIPSIS, TRANSPARENT, false);
    };
    for (const std::wstring& line : config->GetBoldDescriptions())
        addLine(line, 1);
    t += 5;
    for (const std::wstring& line : config->GetDescriptions())
        addLine(line, 0);
    // The box sits on the line after the last description, as high as its font needs, and
    // inside the body.
    int height = std::max(LineHeight(CRender::Font(0)) + 4, 16);
    int top = t + 25;
    if (top + height > body.bottom - 4)
        top = std::max<int>(body.top, body.bottom - 4 - height);
    box_ = CreateButton(m_hWnd, config->GetCheckBoxName().c_str(), {x0, top, body.right, top + height}, kOfferBox,
                        WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0);
    // One box stands for the whole group, so the first product's flag decides its initial state.
    // The count is tested first because index 0 needs at least one product.
    if (box_ && config->GetOfferProductCount() > 0 && config->GetProduct(GROUP_OFFER, 0).selected)
        ::SendMessageW(box_, BM_SETCHECK, BST_CHECKED, 0);
    return 0;
}

void CSelectIEPage::DrawObjects(HDC dc, const RECT& content)
{
    CWizardPageBase::DrawObjects(dc, content);
    CSetupConfig* config = Config();
    // The picture reference is given back with Release after drawing; without a picture only the
    // base content appears.
    IPicture* picture = config ? config->GetImage(kOfferImage) : nullptr;
    if (!picture)
        return;
    SIZE size = {};
    GetPictureSize(picture, &size);
    // Centres the picture in a 150 by 100 area left of the text column: a 100 by 60 picture starts
    // 45 right and 60 down.
    int x = content.left + 20 + (150 - size.cx) / 2;
    int y = content.top + 40 + (100 - size.cy) / 2;
    CRender::DrawPicture(dc, x, y, picture, config->GetImageParam(kOfferImage));
    picture->Release();
}

LRESULT CSelectIEPage::OnInstall(WORD, WORD, HWND, BOOL&)
{
    CSetupConfig* config = Config();
    if (!config)
        return 0;
    // A box that could not be created counts as declined.
    bool accepted = box_ && ::SendMessageW(box_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    config->SetOfferAccepted(accepted ? 1 : 0);
    for (ProductInfo& product : *config->GetGroup(GROUP_OFFER)) {
        product.selected = accepted ? 1 : 0;
        if (!accepted && env_)
            env_->Report(STATUS_OFFER_UNCHECKED);
    }
    // Counted after the flags above are written, so that this page's answer is part of the
    // decision.
    if (config->GetSelectedCount() > 0) {
        SendCommandToParent(ID_WIZARD_INSTALL);
        return 0;
    }
    std::wstring caption = config->GetTitle().GetText();
    if (env_ && env_->messageBox)
        env_->messageBox(::GetParent(m_hWnd), wl::LoadResString(IDS_SELECT_A_PRODUCT).c_str(), caption.c_str(),
                         MB_ICONINFORMATION);
    return 0;
}

void CSelectIEPage::OnShown()
{
    if (env_)
        env_->Report(STATUS_PAGE_OFFER);
}
