// Windows of the window class library: a thin handle wrapper, message maps with chaining,
// alternate maps and command-id ranges, and the window implementation base on which the
// installer's windows are built.
#pragma once

#include <windows.h>

namespace wl {

class CWindow
{
public:
    explicit CWindow(HWND hwnd = nullptr) : m_hWnd(hwnd) {}
    operator HWND() const { return m_hWnd; }

    BOOL IsWindow() const { return m_hWnd && ::IsWindow(m_hWnd); }
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL DestroyWindow() { return ::DestroyWindow(m_hWnd); }
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, msg, wParam, lParam);
    }
    BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::PostMessageW(m_hWnd, msg, wParam, lParam);
    }
    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    BOOL SetWindowText(const wchar_t* text) { return ::SetWindowTextW(m_hWnd, text); }
    BOOL Invalidate(BOOL erase = TRUE) { return ::InvalidateRect(m_hWnd, nullptr, erase); }
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse) { return ::SetTimer(m_hWnd, id, elapse, nullptr); }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

    HWND m_hWnd;
};

// The message-map interface. Maps are written with the WL_ macros below; map 0 is the default
// map, WL_ALT_MSG_MAP opens further maps that a chaining owner can name.
class CMessageMap
{
public:
    virtual ~CMessageMap() {}
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwMsgMapID = 0) = 0;
};

// Handler forms:
//   message:  LRESULT OnX(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled)
//   command:  LRESULT OnX(WORD notifyCode, WORD id, HWND control, BOOL& handled)
// A handler that clears `handled` lets the message go on to the next entry (and finally to
// the default procedure).
#define WL_BEGIN_MSG_MAP(theClass)                                                                  \
public:                                                                                             \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult, \
                              DWORD dwMsgMapID = 0) override                                        \
    {                                                                                               \
        BOOL bHandled = TRUE;                                                                       \
        (void)hWnd;                                                                                 \
        (void)bHandled;                                                                             \
        switch (dwMsgMapID) {                                                                       \
        case 0:

#define WL_ALT_MSG_MAP(mapId) \
    break;                    \
    case mapId:

#define WL_MESSAGE_HANDLER(msg, func)                            \
    if (uMsg == (msg)) {                                         \
        bHandled = TRUE;                                         \
        lResult = func(uMsg, wParam, lParam, bHandled);          \
        if (bHandled)                                            \
            return TRUE;                                         \
    }

#define WL_MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)        \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {               \
        bHandled = TRUE;                                         \
        lResult = func(uMsg, wParam, lParam, bHandled);          \
        if (bHandled)                                            \
            return TRUE;                                         \
    }

#define WL_COMMAND_HANDLER(id, code, func)                                                   \
    if (uMsg == WM_COMMAND && (id) == LOWORD(wParam) && (code) == HIWORD(wParam)) {           \
        bHandled = TRUE;                                                                     \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled)                                                                        \
            return TRUE;                                                                     \
    }

#define WL_COMMAND_ID_HANDLER(id, func)                                                      \
    if (uMsg == WM_COMMAND && (id) == LOWORD(wParam)) {                                      \
        bHandled = TRUE;                                                                     \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled)                                                                        \
            return TRUE;                                                                     \
    }

#define WL_COMMAND_RANGE_HANDLER(idFirst, idLast, func)                                      \
    if (uMsg == WM_COMMAND && LOWORD(wParam) >= (idFirst) && LOWORD(wParam) <= (idLast)) {   \
        bHandled = TRUE;                                                                     \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled)                                                                        \
            return TRUE;                                                                     \
    }

// Hands the message to a base class's map (its map 0).
#define WL_CHAIN_MSG_MAP(theChainClass)                                                   \
    {                                                                                     \
        if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult))    \
            return TRUE;                                                                  \
    }

// Hands the message to a member object's map, or to one of its alternate maps.
#define WL_CHAIN_MSG_MAP_MEMBER(member)                                                   \
    {                                                                                     \
        if ((member).ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult))          \
            return TRUE;                                                                  \
    }

#define WL_CHAIN_MSG_MAP_ALT_MEMBER(member, mapId)                                        \
    {                                                                                     \
        if ((member).ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, mapId))   \
            return TRUE;                                                                  \
    }

#define WL_END_MSG_MAP() \
    break;               \
    default:             \
        break;           \
        }                \
        return FALSE;    \
        }

// Base of every window procedure object: routes the window's messages into its map and
// what the map leaves to the default (or superclassed) procedure.
class CWindowImplBase : public CWindow, public CMessageMap
{
public:
    CWindowImplBase() = default;
    ~CWindowImplBase() override;
    CWindowImplBase(const CWindowImplBase&) = delete;
    CWindowImplBase& operator=(const CWindowImplBase&) = delete;

    // Creates a window of a registered class bound to this object; null on failure.
    HWND CreateBound(const wchar_t* className, HWND parent, const RECT* rect, const wchar_t* name,
                     DWORD style, DWORD exStyle, HMENU menuOrId);
    // Binds an existing window (such as a control) to this object; its own procedure gets
    // what the map leaves.
    BOOL SubclassWindow(HWND hwnd);
    HWND UnsubclassWindow();

    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT DefWindowProc();  // for the message being handled
    const MSG* GetCurrentMessage() const { return currentMsg_; }

    // After WM_NCDESTROY, when the handle is already detached.
    virtual void OnFinalMessage(HWND) {}

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // The object bound to a window of this library, or null.
    static CWindowImplBase* FromHandle(HWND hwnd);

protected:
    // Registers a class once (the first registration wins); its window procedure is
    // WindowProc. Answers the class atom, 0 on failure.
    static ATOM RegisterClassOnce(const WNDCLASSEXW& wc);

    // Binds this object to a window whose first messages arrive: used by the create paths.
    void AttachPending(HWND hwnd);
    // Forgets the window (after WM_NCDESTROY).
    void DetachBound();
    LRESULT Dispatch(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefaultProc(UINT msg, WPARAM wParam, LPARAM lParam);

    WNDPROC superProc_ = ::DefWindowProcW;
    const MSG* currentMsg_ = nullptr;
    bool subclassed_ = false;

    friend class CDialogImplBase;
    static thread_local CWindowImplBase* pending_;
};

// A window whose class the derived type names with WL_DECLARE_WND_CLASS.
template <class T>
class CWindowImpl : public CWindowImplBase
{
public:
    HWND Create(HWND parent, const RECT* rect = nullptr, const wchar_t* name = nullptr, DWORD style = 0,
                DWORD exStyle = 0, HMENU menuOrId = nullptr)
    {
        WNDCLASSEXW wc = T::GetWndClassInfo();
        if (!RegisterClassOnce(wc))
            return nullptr;
        return CreateBound(wc.lpszClassName, parent, rect, name, style, exStyle, menuOrId);
    }
};

// Class name, class style and background brush (a system colour index + 1, or 0).
#define WL_DECLARE_WND_CLASS(className, classStyle, backgroundBrush)                                      \
    static WNDCLASSEXW GetWndClassInfo()                                              \
    {                                                                                 \
        WNDCLASSEXW wc = {};                                                          \
        wc.cbSize = sizeof wc;                                                        \
        wc.style = (classStyle);                                                           \
        wc.lpszClassName = (className);                                                    \
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(backgroundBrush));     \
        wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));      \
        return wc;                                                                    \
    }

} // namespace wl
