// Dialog 131: whether a running install is to be cancelled. 2 = cancel the install ("取消安装"),
// 1 = continue ("继续安装", Escape, close box).
#pragma once

#include "winlib/WlDialog.h"

#include <string>

class CCancelMsgBox : public wl::CDialogImpl<CCancelMsgBox>
{
public:
    enum { IDD = 131, kCancelInstall = 1004, kContinue = 1005 };

    explicit CCancelMsgBox(const std::wstring& caption) : caption_(caption) {}

    WL_BEGIN_MSG_MAP(CCancelMsgBox)
        WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
        WL_COMMAND_ID_HANDLER(kCancelInstall, OnCancelInstall)
        WL_COMMAND_ID_HANDLER(kContinue, OnContinue)
        WL_COMMAND_ID_HANDLER(IDCANCEL, OnContinue)
    WL_END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnCancelInstall(WORD, WORD, HWND, BOOL&)
    {
        EndDialog(2);
        return 0;
    }
    LRESULT OnContinue(WORD, WORD, HWND, BOOL&)
    {
        EndDialog(1);
        return 0;
    }

    std::wstring caption_;
};

// The dialogs' icons from icon resource 128 at the system sizes.
void SetDialogIcons(HWND dialog);
