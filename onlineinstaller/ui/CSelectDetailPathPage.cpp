#include "onlineinstaller/ui/CSelectDetailPathPage.h"

#include "onlineinstaller/CSetupConfig.h"
#include "onlineinstaller/StatusReporter.h"
#include "onlineinstaller/res/resource.h"
#include "winlib/WlString.h"

CSelectDetailPathPage::CSelectDetailPathPage()
{
    ownIndex_ = PAGE_SELECT_FOLDERS;
    titleId_ = IDS_TITLE_OFFER;
    buttons_[0].id = ID_WIZARD_BACK;
    buttons_[0].caption = wl::LoadResString(IDS_BUTTON_BACK);
    buttons_[1].id = ID_WIZARD_INSTALL;
    buttons_[1].caption = wl::LoadResString(IDS_BUTTON_NEXT);
}

void CSelectDetailPathPage::Init(WizardEnv* env)
{
    SetEnv(env);
    CSetupConfig* config = Config();
    const PageSetting* setting = config ? config->GetPageState(PAGE_SELECT_FOLDERS) : nullptr;
    if (setting && setting->showCancelButton) {
        buttons_[2].id = IDCANCEL;
        buttons_[2].caption = wl::LoadResString(IDS_BUTTON_CANCEL);
    }
}

LRESULT CSelectDetailPathPage::OnCreate(UINT, WPARAM, LPARAM, BOOL&)
{
    CreateButtons();
    return 0;
}

LRESULT CSelectDetailPathPage::OnInstall(WORD, WORD, HWND, BOOL&)
{
    CSetupConfig* config = Config();
    if (config && config->GetSelectedCount() > 0) {
        SendCommandToParent(ID_WIZARD_NEXT);
        return 0;
    }
    std::wstring caption = config ? config->GetTitle().GetText() : std::wstring();
    if (env_ && env_->messageBox)
        env_->messageBox(::GetParent(m_hWnd), wl::LoadResString(IDS_SELECT_A_PRODUCT).c_str(), caption.c_str(),
                         MB_ICONINFORMATION);
    Show(true);
    return 0;
}

void CSelectDetailPathPage::OnShown()
{
    if (env_)
        env_->Report(STATUS_PAGE_FOLDERS);
}
