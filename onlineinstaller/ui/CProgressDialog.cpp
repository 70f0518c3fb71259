/*
 * A single timer drives the dialog: OnInitDialog() starts it and resumes the worker, and each tick
 * lets Step() test the thread and move the bar or end the dialog.
 */
#include "onlineinstaller/ui/CProgressDialog.h"

#include "onlineinstaller/ui/CCancelMsgBox.h"
#include "onlineinstaller/ui/CWizardPageBase.h"

#include <commctrl.h>

int CProgressDialog::PositionAt(int elapsed) const
{
    if (elapsed >= duration_)
        return 130;
    float left = static_cast<float>(duration_ - elapsed);
    // k_ makes the subtracted part 100 * (left / duration)^2, so the bar slows towards the end:
    // 5000 of 15000 ms gives 44.4, cut to 44, hence 86.
    return 130 - static_cast<int>(left * left * k_ / 2);
}

bool CProgressDialog::Step()
{
    DWORD code = 0;
    if (worker_ && ::GetExitCodeThread(worker_, &code) && code != STILL_ACTIVE)
        return false;
    // With the default 15000 ms the 75th step reaches the limit and ends the dialog, even if the
    // worker is still running.
    elapsed_ += kStepMs;
    if (elapsed_ >= duration_)
        return false;
    if (bar_)
        ::SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(PositionAt(elapsed_)), 0);
    return true;
}

LRESULT CProgressDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&)
{
    bar_ = GetDlgItem(kBar);
    if (!caption_.empty())
        SetWindowText(caption_.c_str());
    if (!message_.empty())
        ::SetDlgItemTextW(m_hWnd, kMessage, message_.c_str());
    if (bar_) {
        ::SendMessageW(bar_, PBM_SETRANGE, 0, MAKELPARAM(0, 130));
        ::SendMessageW(bar_, PBM_SETPOS, 30, 0);
    }
    SetTimer(kTimer, kStepMs);
    CentreWindow(m_hWnd);
    // The worker was created suspended, so it cannot finish before the dialog is set up.
    if (worker_)
        ::ResumeThread(worker_);
    SetDialogIcons(m_hWnd);
    if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE))
        ::EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_DISABLED | MF_GRAYED);
    return TRUE;
}

LRESULT CProgressDialog::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL& handled)
{
    if (wParam != kTimer) {
        handled = FALSE;
        return 0;
    }
    if (!Step()) {
        KillTimer(kTimer);
        EndDialog(1);
    }
    return 0;
}
