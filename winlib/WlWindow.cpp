/*
 * Ties C++ objects to window handles through a window property, so that one static procedure can
 * find the object for a handle and pass it the message. Creation parks the object in a per-thread
 * slot, and the first message for an unbound handle claims it there; subclassing binds at once and
 * swaps the procedure. On both paths Dispatch tries the message map, then the default procedure,
 * and unbinds at WM_NCDESTROY.
 */
#include "winlib/WlWindow.h"

#include "winlib/WlAppModule.h"

namespace wl {

namespace {

const wchar_t kThisProp[] = L"WlWindowImpl";

HINSTANCE ModuleInstance()
{
    HINSTANCE instance = Module().GetModuleInstance();
    return instance ? instance : ::GetModuleHandleW(nullptr);
}

} // namespace

thread_local CWindowImplBase* CWindowImplBase::pending_ = nullptr;

CWindowImplBase::~CWindowImplBase()
{
    // A window must not outlive the object that handles its messages.
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        // A created window loses its property before it is destroyed, so its teardown messages
        // find no bound object; the derived class's message map is already gone by now.
        if (subclassed_)
            UnsubclassWindow();
        else {
            ::RemovePropW(m_hWnd, kThisProp);
            ::DestroyWindow(m_hWnd);
        }
    }
    m_hWnd = nullptr;
}

ATOM CWindowImplBase::RegisterClassOnce(const WNDCLASSEXW& info)
{
    WNDCLASSEXW wc = info;
    wc.cbSize = sizeof wc;
    wc.hInstance = ModuleInstance();
    WNDCLASSEXW existing = {};
    existing.cbSize = sizeof existing;
    if (ATOM atom = static_cast<ATOM>(::GetClassInfoExW(wc.hInstance, wc.lpszClassName, &existing)))
        return atom;
    wc.lpfnWndProc = &CWindowImplBase::WindowProc;
    return ::RegisterClassExW(&wc);
}

HWND CWindowImplBase::CreateBound(const wchar_t* className, HWND parent, const RECT* rect, const wchar_t* name,
                                  DWORD style, DWORD exStyle, HMENU menuOrId)
{
    if (m_hWnd)
        return nullptr;
    // A rect of (10, 20, 110, 70) gives position 10, 20 and size 100 by 50.
    RECT r = rect ? *rect : RECT{static_cast<LONG>(CW_USEDEFAULT), static_cast<LONG>(CW_USEDEFAULT), 0, 0};
    int width = rect ? r.right - r.left : CW_USEDEFAULT;
    int height = rect ? r.bottom - r.top : CW_USEDEFAULT;
    CWindowImplBase* previous = pending_;
    pending_ = this;
    HWND hwnd = ::CreateWindowExW(exStyle, className, name ? name : L"", style, r.left, r.top, width, height, parent,
                                  menuOrId, ModuleInstance(), nullptr);
    // Also empties the slot when creation fails before any message arrives; otherwise the next
    // unbound window on this thread could claim this object.
    pending_ = previous;
    if (!hwnd)
        m_hWnd = nullptr;
    return hwnd;
}

void CWindowImplBase::AttachPending(HWND hwnd)
{
    m_hWnd = hwnd;
    ::SetPropW(hwnd, kThisProp, this);
}

void CWindowImplBase::DetachBound()
{
    if (m_hWnd)
        ::RemovePropW(m_hWnd, kThisProp);
    m_hWnd = nullptr;
}

BOOL CWindowImplBase::SubclassWindow(HWND hwnd)
{
    if (m_hWnd || !hwnd || !::IsWindow(hwnd) || ::GetPropW(hwnd, kThisProp))
        return FALSE;
    // Bound before the swap, since WindowProc finding no property would bypass the control's own
    // procedure.
    AttachPending(hwnd);
    subclassed_ = true;
    superProc_ = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWindowImplBase::WindowProc)));
    return TRUE;
}

HWND CWindowImplBase::UnsubclassWindow()
{
    HWND hwnd = m_hWnd;
    if (!hwnd || !subclassed_)
        return nullptr;
    ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(superProc_));
    ::RemovePropW(hwnd, kThisProp);
    superProc_ = ::DefWindowProcW;
    subclassed_ = false;
    m_hWnd = nullptr;
    return hwnd;
}

CWindowImplBase* CWindowImplBase::FromHandle(HWND hwnd)
{
    return hwnd ? static_cast<CWindowImplBase*>(::GetPropW(hwnd, kThisProp)) : nullptr;
}

LRESULT CWindowImplBase::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The saved value may be a special handle instead of a plain address, so it must go through
    // CallWindowProcW.
    return ::CallWindowProcW(superProc_, m_hWnd, msg, wParam, lParam);
}

LRESULT CWindowImplBase::DefWindowProc()
{
    return currentMsg_ ? DefWindowProc(currentMsg_->message, currentMsg_->wParam, currentMsg_->lParam) : 0;
}

LRESULT CWindowImplBase::DefaultProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(msg, wParam, lParam);
}

LRESULT CWindowImplBase::Dispatch(UINT msg, WPARAM wParam, LPARAM lParam)
{
    HWND hwnd = m_hWnd;
    MSG current = {hwnd, msg, wParam, lParam, 0, {0, 0}};
    // A handler may send its own window another message; restoring the outer one keeps the
    // argument-free DefWindowProc on the right message.
    const MSG* outer = currentMsg_;
    currentMsg_ = &current;
    LRESULT result = 0;
    BOOL handled = ProcessWindowMessage(hwnd, msg, wParam, lParam, result, 0);
    currentMsg_ = outer;
    if (msg == WM_NCDESTROY) {
        // Must precede unbinding, which clears m_hWnd and, for a subclassed window, resets
        // superProc_.
        if (!handled)
            result = DefaultProc(msg, wParam, lParam);
        if (subclassed_) {
            UnsubclassWindow();
        } else {
            DetachBound();
        }
        // Only locals are used after this call.
        OnFinalMessage(hwnd);
        return result;
    }
    if (!handled)
        result = DefaultProc(msg, wParam, lParam);
    return result;
}

LRESULT CALLBACK CWindowImplBase::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    CWindowImplBase* self = FromHandle(hwnd);
    if (!self && pending_) {
        self = pending_;
        // Emptied before dispatch, so a window created inside a handler cannot claim the same
        // object.
        pending_ = nullptr;
        self->AttachPending(hwnd);
    }
    if (!self)
        return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Dispatch(msg, wParam, lParam);
}

} // namespace wl
