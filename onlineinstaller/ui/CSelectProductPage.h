// Wizard page 0: the products to install and the licence (its lists and boxes are built in
// their own step); here its framework settings, navigation and reports.
#pragma once

#include "onlineinstaller/ui/CWizardPageBase.h"

class CSelectProductPage : public CWizardPage<CSelectProductPage>
{
public:
    WL_DECLARE_PAGE_CLASS(L"CSelectProductPage")

    CSelectProductPage();
    void Init(WizardEnv* env);

    // Something of groups 1 and 0 can be installed.
    bool HasProducts() const;
    int DefaultAction() override;
    int OnNext() override;
    void OnShown() override;

    WL_BEGIN_MSG_MAP(CSelectProductPage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_CUSTOM, OnCustom)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnCustom(WORD, WORD, HWND, BOOL&);
};
