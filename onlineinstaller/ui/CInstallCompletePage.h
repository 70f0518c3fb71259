// Wizard page 4: the outcome of every install task, a restart offer when a product needs one,
// a start box for every product installed and verified; Finish restarts Windows or starts the
// checked products and hands over to the main window. Sends the install's final reports.
#pragma once

#include "onlineinstaller/ui/CScrollWindow.h"
#include "onlineinstaller/ui/CWizardPageBase.h"

class CInstallCompletePage : public CWizardPage<CInstallCompletePage>
{
public:
    WL_DECLARE_PAGE_CLASS(L"CInstallCompletePage")

    enum
    {
        kResultList = 130,
        kRestartBox = 126,
        kStartBoxFirst = 10600,
        kStartBoxLast = 10698,
    };

    // The restart as Finish asks for it: planned, for an installation, other programs asked
    // to close (a program that is hung is ended).
    static const UINT kRestartFlags = EWX_REBOOT | EWX_FORCEIFHUNG;
    static const DWORD kRestartReason;

    CInstallCompletePage();
    void Init(WizardEnv* env);

    // Builds the result list and sends the reports; 0 when the list cannot be created.
    int FillResults();
    CScrollWindow& ResultList() { return list_; }
    const std::wstring& GetFailureText() const { return failureText_; }

    WL_BEGIN_MSG_MAP(CInstallCompletePage)
        WL_MESSAGE_HANDLER(WM_CREATE, OnCreate)
        WL_COMMAND_ID_HANDLER(kRestartBox, OnRestartBox)
        WL_COMMAND_ID_HANDLER(ID_WIZARD_FINISH, OnFinish)
        WL_CHAIN_WIZARD_PAGE()
    WL_END_MSG_MAP()

private:
    LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnRestartBox(WORD, WORD, HWND, BOOL&);
    LRESULT OnFinish(WORD, WORD, HWND, BOOL&);
    HWND AddCheckBox(const std::wstring& caption, const RECT& rect, int id, bool checked);
    int CheckBoxHeight(HWND box) const;

    CScrollWindow list_;
    std::wstring failureText_;
};
