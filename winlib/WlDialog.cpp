/*
 * Creates dialogs and routes their messages to the C++ object behind each one. The create methods
 * park the object in pending_, and DialogProc binds it to the window at the first message that
 * arrives for an unknown handle. Later messages find it by handle, run through its message map,
 * and Answer turns the outcome into what the dialog manager expects.
 */
#include "winlib/WlDialog.h"

#include "winlib/WlAppModule.h"

namespace wl {

namespace {

HINSTANCE ResourceInstance()
{
    HINSTANCE instance = Module().GetResourceInstance();
    return instance ? instance : ::GetModuleHandleW(nullptr);
}

} // namespace

INT_PTR CDialogImplBase::DoModalTemplate(const wchar_t* templateName, HWND parent, LPARAM initParam)
{
    if (m_hWnd)
        return -1;
    // Set before the call because the dialog's handlers run inside it and may ask IsModal.
    modal_ = true;
    CWindowImplBase* previous = pending_;
    pending_ = this;
    INT_PTR result = ::DialogBoxParamW(ResourceInstance(), templateName, parent, &CDialogImplBase::DialogProc,
                                       initParam);
    // Also clears this object when creation failed before any message came; otherwise the next
    // unknown window would be bound to it.
    pending_ = previous;
    modal_ = false;
    return result;
}

INT_PTR CDialogImplBase::DoModalIndirect(const DLGTEMPLATE* dialogTemplate, HWND parent, LPARAM initParam)
{
    if (m_hWnd || !dialogTemplate)
        return -1;
    modal_ = true;
    CWindowImplBase* previous = pending_;
    pending_ = this;
    INT_PTR result = ::DialogBoxIndirectParamW(ResourceInstance(), dialogTemplate, parent,
                                               &CDialogImplBase::DialogProc, initParam);
    pending_ = previous;
    modal_ = false;
    return result;
}

HWND CDialogImplBase::CreateTemplate(const wchar_t* templateName, HWND parent, LPARAM initParam)
{
    if (m_hWnd)
        return nullptr;
    CWindowImplBase* previous = pending_;
    pending_ = this;
    HWND hwnd = ::CreateDialogParamW(ResourceInstance(), templateName, parent, &CDialogImplBase::DialogProc,
                                     initParam);
    pending_ = previous;
    return hwnd;
}

HWND CDialogImplBase::CreateIndirect(const DLGTEMPLATE* dialogTemplate, HWND parent, LPARAM initParam)
{
    if (m_hWnd || !dialogTemplate)
        return nullptr;
    CWindowImplBase* previous = pending_;
    pending_ = this;
    HWND hwnd = ::CreateDialogIndirectParamW(ResourceInstance(), dialogTemplate, parent,
                                             &CDialogImplBase::DialogProc, initParam);
    pending_ = previous;
    return hwnd;
}

// For example, a handled WM_COMMAND with result 5 stores 5 in DWLP_MSGRESULT and returns TRUE,
// while WM_CTLCOLORDLG returns its brush directly. FALSE leaves the message to the dialog manager.
INT_PTR CDialogImplBase::Answer(UINT msg, BOOL handled, LRESULT result)
{
    if (!handled)
        return FALSE;
    // These messages answer through the procedure's own result; every other one through
    // DWLP_MSGRESULT.
    switch (msg) {
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_INITDIALOG:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        return static_cast<INT_PTR>(result);
    }
    if (m_hWnd)
        ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK CDialogImplBase::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    CWindowImplBase* found = FromHandle(hwnd);
    if (!found && pending_) {
        found = pending_;
        // Cleared before anything else runs, so that a dialog window created from a handler is not
        // bound to this same object.
        pending_ = nullptr;
        found->AttachPending(hwnd);
    }
    CDialogImplBase* self = static_cast<CDialogImplBase*>(found);
    if (!self)
        return FALSE;

    MSG current = {hwnd, msg, wParam, lParam, 0, {0, 0}};
    const MSG* outer = self->currentMsg_;
    // Handlers can cause nested messages to the same dialog. Each level points currentMsg_ at its
    // own stack copy and puts the outer one back before returning, so no pointer to a dead frame
    // remains.
    self->currentMsg_ = &current;
    LRESULT result = 0;
    BOOL handled = self->ProcessWindowMessage(hwnd, msg, wParam, lParam, result, 0);
    self->currentMsg_ = outer;
    // The last message a window gets. The binding is undone first, and self is not used after
    // OnFinalMessage.
    if (msg == WM_NCDESTROY) {
        self->DetachBound();
        self->OnFinalMessage(hwnd);
        return FALSE;
    }
    return self->Answer(msg, handled, result);
}

} // namespace wl
