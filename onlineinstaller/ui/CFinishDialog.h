// Dialog 132: during the seeding phase, asks to keep the installer running. 1 = keep running,
// minimised ("最小化"), 2 = close the installer ("关 闭", Escape, close box). Counts the
// minutes left down once a second.
#pragma once

#include "winlib/WlDialog.h"

#include <string>

class CFinishDialog : public wl::CDialogImpl<CFinishDialog>
{
public:
    enum { IDD = 132, kText = 1008, kTimer = 0 };

    void SetCaptionAndSeconds(const std::wstring& caption, int seconds);
    int GetSeconds() const { return seconds_; }
    // The minutes shown: whole minutes of the seconds left, never below 0.
    int GetMinutes() const { return seconds_ > 0 ? seconds_ / 60 : 0; }
    void Tick();

    WL_BEGIN_MSG_MAP(CFinishDialog)
        WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
        WL_MESSAGE_HANDLER(WM_TIMER, OnTimer)
        WL_COMMAND_ID_HANDLER(IDOK, OnClose)
        WL_COMMAND_ID_HANDLER(IDCANCEL, OnClose)
    WL_END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&)
    {
        Tick();
        return 0;
    }
    LRESULT OnClose(WORD, WORD id, HWND, BOOL&)
    {
        EndDialog(id == IDOK ? 1 : 2);
        return 0;
    }
    void ShowText();

    std::wstring caption_;
    int seconds_ = 0;
};
