// Wizard page 2: the offer (its boxes and picture are built in their own step); here its
// framework settings, navigation and report.
#pragma once

#include "onlineinstaller/ui/CWizardPageBase.h"

class CSelectIEPage : public CWizardPage<CSelectIEPage>
{
public:
    WL_DECLARE_PAGE_CLASS(L"CSelectIEPage")

    CSelectIEPage();
    void Init(WizardEnv* env);
    void OnShown() override;

    WL_BEGIN_MSG_MAP(CSelectIEPage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_INSTALL, OnInstall)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnInstall(WORD, WORD, HWND, BOOL&);
};
