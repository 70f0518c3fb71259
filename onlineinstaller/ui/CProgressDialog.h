// Dialog 205: shown while the configuration is fetched on its worker thread. The bar eases
// from 30 towards 130 over the expected duration; the dialog ends with 1 when the worker has
// ended or the duration has passed. The close box and Alt+F4 do nothing; Escape gives 2.
#pragma once

#include "winlib/WlDialog.h"

#include <string>

class CProgressDialog : public wl::CDialogImpl<CProgressDialog>
{
public:
    enum { IDD = 205, kMessage = 1006, kBar = 1007, kTimer = 10000, kStepMs = 200 };

    // The worker thread, created suspended; the dialog resumes it.
    explicit CProgressDialog(HANDLE worker) : worker_(worker) { SetDuration(15000); }

    void SetCaption(const std::wstring& caption) { caption_ = caption; }
    void SetMessage(const std::wstring& message) { message_ = message; }
    void SetDuration(int ms)
    {
        if (ms > 0) {
            duration_ = ms;
            k_ = 2.0f * 100 / (static_cast<float>(ms) * static_cast<float>(ms));
        }
    }
    int GetDuration() const { return duration_; }
    // The bar's position after the elapsed milliseconds (30 at 0).
    int PositionAt(int elapsed) const;
    // One timer step: false when the dialog ends.
    bool Step();
    int GetElapsed() const { return elapsed_; }

    WL_BEGIN_MSG_MAP(CProgressDialog)
        WL_MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
        WL_MESSAGE_HANDLER(WM_TIMER, OnTimer)
        WL_MESSAGE_HANDLER(WM_SYSCOMMAND, OnSysCommand)
        WL_COMMAND_ID_HANDLER(IDOK, OnButton)
        WL_COMMAND_ID_HANDLER(IDCANCEL, OnButton)
    WL_END_MSG_MAP()

private:
    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnTimer(UINT, WPARAM, LPARAM, BOOL&);
    LRESULT OnSysCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled)
    {
        if ((wParam & 0xFFF0) != SC_CLOSE)
            handled = FALSE;
        return 0;
    }
    LRESULT OnButton(WORD, WORD id, HWND, BOOL&)
    {
        EndDialog(id);
        return 0;
    }

    std::wstring caption_, message_;
    int duration_ = 15000;
    int elapsed_ = 0;
    float k_ = 0;
    HANDLE worker_;
    HWND bar_ = nullptr;
};
