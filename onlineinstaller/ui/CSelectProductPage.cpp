#include "onlineinstaller/ui/CSelectProductPage.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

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

bool CSelectProductPage::HasProducts() const
{
    CSetupConfig* config = Config();
    if (!config)
        return false;
    int count = config->GetProductCount(GROUP_FIXED) + config->GetProductCount(GROUP_OPTIONAL);
    return count > config->GetLatestInstalledCount(GROUP_FIXED) + config->GetLatestInstalledCount(GROUP_OPTIONAL);
}

LRESULT CSelectProductPage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CreateButtons();
    return 0;
}

LRESULT CSelectProductPage::OnCustom(WORD, WORD, HWND, BOOL&)
{
    SendCommandToParent(ID_WIZARD_CUSTOM);
    return 0;
}

int CSelectProductPage::DefaultAction()
{
    HWND next = GetDlgItem(ID_WIZARD_NEXT);
    if (!next || !::IsWindowEnabled(next))
        return 0;
    return CWizardPageBase::DefaultAction();
}

int CSelectProductPage::OnNext()
{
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
    if (env_)
        env_->Report(HasProducts() ? STATUS_PAGE_SELECT_PRODUCTS : STATUS_PAGE_NOTHING_TO_INSTALL);
}
