#include "onlineinstaller/ui/CSelectIEPage.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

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
    if (!config->IsPageHidden(PAGE_SELECT_PRODUCT)) {
        buttons_[0].id = ID_WIZARD_BACK;
        buttons_[0].caption = wl::LoadResString(IDS_BUTTON_BACK);
    }
    const PageSetting* setting = config->GetPageState(PAGE_OFFER);
    if (setting && setting->showCancelButton) {
        buttons_[2].id = IDCANCEL;
        buttons_[2].caption = wl::LoadResString(IDS_BUTTON_CANCEL);
    }
}

LRESULT CSelectIEPage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CreateButtons();
    return 0;
}

LRESULT CSelectIEPage::OnInstall(WORD, WORD, HWND, BOOL&)
{
    SendCommandToParent(ID_WIZARD_INSTALL);
    return 0;
}

void CSelectIEPage::OnShown()
{
    if (env_)
        env_->Report(STATUS_PAGE_OFFER);
}
