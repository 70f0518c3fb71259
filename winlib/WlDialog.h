// Dialogs of the window class library: a dialog resource (or an in-memory template) driven by
// an object with a message map, modal or modeless.
#pragma once

#include "winlib/WlWindow.h"

namespace wl {

class CDialogImplBase : public CWindowImplBase
{
public:
    // Modal: the EndDialog code, or -1 when the dialog could not be created.
    INT_PTR DoModalTemplate(const wchar_t* templateName, HWND parent, LPARAM initParam = 0);
    INT_PTR DoModalIndirect(const DLGTEMPLATE* dialogTemplate, HWND parent, LPARAM initParam = 0);
    // Modeless.
    HWND CreateTemplate(const wchar_t* templateName, HWND parent, LPARAM initParam = 0);
    HWND CreateIndirect(const DLGTEMPLATE* dialogTemplate, HWND parent, LPARAM initParam = 0);

    BOOL EndDialog(int result) { return ::EndDialog(m_hWnd, result); }
    bool IsModal() const { return modal_; }

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

protected:
    // A dialog's unhandled messages go back to the dialog manager.
    LRESULT DefaultProc(UINT, WPARAM, LPARAM) override { return 0; }

private:
    INT_PTR Answer(UINT msg, BOOL handled, LRESULT result);
    bool modal_ = false;
};

// A dialog whose resource id the derived type gives as `enum { IDD = ... }`.
template <class T>
class CDialogImpl : public CDialogImplBase
{
public:
    INT_PTR DoModal(HWND parent = ::GetActiveWindow(), LPARAM initParam = 0)
    {
        return DoModalTemplate(MAKEINTRESOURCEW(T::IDD), parent, initParam);
    }
    HWND Create(HWND parent, LPARAM initParam = 0)
    {
        return CreateTemplate(MAKEINTRESOURCEW(T::IDD), parent, initParam);
    }
};

} // namespace wl
