// Wizard page 2: the offer of group 2, a picture on the left, bold and normal description lines
// on the right and one box that accepts or declines every offered product at once.
#pragma once

#include "onlineinstaller/ui/CWizardPageBase.h"

class CSelectIEPage : public CWizardPage<CSelectIEPage>
{
public:
    WL_DECLARE_PAGE_CLASS(L"CSelectIEPage")

    CSelectIEPage();
    void Init(WizardEnv* env);
    void OnShown() override;
    void DrawObjects(HDC dc, const RECT& content) override;

    enum
    {
        kOfferBox = 117,
        kOfferImage = 500,
    };
    HWND OfferBox() const { return box_; }

    WL_BEGIN_MSG_MAP(CSelectIEPage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_INSTALL, OnInstall)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnInstall(WORD, WORD, HWND, BOOL&);

    HWND box_ = nullptr;
};
