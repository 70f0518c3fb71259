/*
 * Shows the remaining time as whole minutes and refreshes it from a one-second timer.
 */
#include "onlineinstaller/ui/CFinishDialog.h"

#include "onlineinstaller/res/resource.h"
#include "onlineinstaller/ui/CWizardPageBase.h"
#include "winlib/WlString.h"

void CFinishDialog::SetCaptionAndSeconds(const std::wstring& caption, int seconds)
{
    caption_ = caption;
    seconds_ = seconds > 0 ? seconds : 0;
}

void CFinishDialog::ShowText()
{
    if (HWND text = GetDlgItem(kText))
        ::SetWindowTextW(text, wl::FormatRes(IDS_FINISH_TEXT, GetMinutes()).c_str());
}

void CFinishDialog::Tick()
{
    // The count stops at 0 and the dialog stays open. From 120 to 119 seconds the text goes from 2
    // minutes to 1.
    if (seconds_ > 0)
        --seconds_;
    ShowText();
}

LRESULT CFinishDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&)
{
    // Fills the text at once, before the first tick.
    ShowText();
    if (!caption_.empty())
        SetWindowText(caption_.c_str());
    CentreWindow(m_hWnd);
    SetTimer(kTimer, 1000);
    return TRUE;
}
