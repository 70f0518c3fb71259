/*
 * Asks the user for proxy credentials in a small window that runs on its own thread with its own
 * message loop. Show fills a PromptState and hands it to PromptThread, which creates the window,
 * signals that it is up and pumps messages until the window ends. OK, Cancel and closing the
 * window all lead to Finish, which passes the record to the answer callback on the prompt thread.
 * Close ends the loop from outside without calling the answer. The thread handle, window and
 * ending flag are shared between threads and guarded by g_lock.
 */
#include "p2sp/ui/ProxyMgrPrompt.h"

#include <cwchar>
#include <mutex>
#include <string>

namespace {

const wchar_t* kClassName = L"KyvProxyPrompt";

// Made by Show and, once the thread has started, owned and deleted by PromptThread.
struct PromptState
{
    ProxyCredential record;
    HWND owner = nullptr;
    ProxyMgrPrompt::Answer answer;
    HANDLE ready = nullptr;
};

std::mutex g_lock;
HANDLE g_thread = nullptr;
HWND g_window = nullptr;
bool g_ending = false;  // the prompt's window is gone and its thread is on its way out

void Finish(HWND window, PromptState* state, bool ok)
{
    // On cancel the text fields are not read, so the record keeps the empty user and password that
    // Show put there.
    if (ok) {
        GetDlgItemTextW(window, ProxyMgrPrompt::kUser, state->record.user, 50);
        GetDlgItemTextW(window, ProxyMgrPrompt::kPassword, state->record.password, 50);
        state->record.remembered = IsDlgButtonChecked(window, ProxyMgrPrompt::kRemember) == BST_CHECKED ? 1 : 0;
        state->record.cancelled = 0;
    } else {
        state->record.cancelled = 1;
    }
    // The password field is emptied before the window goes.
    SetDlgItemTextW(window, ProxyMgrPrompt::kPassword, L"");
    // Runs on the prompt thread without g_lock, while the window still exists. The record is wiped
    // right after, so the callback must copy what it wants to keep.
    if (state->answer)
        state->answer(state->record);
    SecureZeroMemory(&state->record, sizeof state->record);
    // Sends WM_DESTROY before it returns, which posts the quit message that ends the loop in
    // PromptThread.
    DestroyWindow(window);
}

LRESULT CALLBACK PromptProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null until WM_CREATE has stored the pointer; messages that arrive earlier fall through to
    // DefWindowProcW, which does not need it.
    PromptState* state = reinterpret_cast<PromptState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_CREATE: {
        state = static_cast<PromptState*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        HINSTANCE instance = GetModuleHandleW(nullptr);
        HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
        auto add = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
            HWND child = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, window,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
            SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            return child;
        };
        // Kinds 1 and 3 get the HTTP label, any other value the SOCKS one.
        uint32_t kind = state->record.kind;
        add(L"STATIC", kind == 1 || kind == 3 ? L"HTTP Proxy Authorization" : L"SOCKS Proxy Authorization", 0, 12, 10,
            280, 18, ProxyMgrPrompt::kLabel);
        add(L"STATIC", L"User:", 0, 12, 38, 70, 18, 0);
        HWND user = add(L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 90, 36, 200, 20, ProxyMgrPrompt::kUser);
        add(L"STATIC", L"Password:", 0, 12, 66, 70, 18, 0);
        HWND password = add(L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, 90, 64, 200, 20,
                            ProxyMgrPrompt::kPassword);
        // 49 characters plus the terminator fill the 50 that Finish reads, so typed text is not
        // cut off there.
        SendMessageW(user, EM_LIMITTEXT, 49, 0);
        SendMessageW(password, EM_LIMITTEXT, 49, 0);
        add(L"BUTTON", L"Remember", WS_TABSTOP | BS_AUTOCHECKBOX, 90, 92, 200, 18, ProxyMgrPrompt::kRemember);
        CheckDlgButton(window, ProxyMgrPrompt::kRemember, BST_CHECKED);
        add(L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 120, 120, 80, 24, IDOK);
        add(L"BUTTON", L"Cancel", WS_TABSTOP, 210, 120, 80, 24, IDCANCEL);
        SetFocus(user);
        return 0;
    }
    // IsDialogMessageW turns Enter and Escape into these same commands, so keys and buttons share
    // one path.
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            Finish(window, state, LOWORD(wParam) == IDOK);
            return 0;
        }
        break;
    case WM_CLOSE:
        Finish(window, state, false);
        return 0;
    // Reached through DestroyWindow in Finish, or posted directly by Close; in the second case
    // Finish does not run.
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

DWORD WINAPI PromptThread(void* arg)
{
    PromptState* state = static_cast<PromptState*>(arg);
    WNDCLASSW cls = {};
    cls.lpfnWndProc = PromptProc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = kClassName;
    // For a second prompt the class already exists; the call then fails and the earlier
    // registration is used.
    RegisterClassW(&cls);
    // The bound stops the scan at 2048 characters if the host has no terminator.
    std::wstring host(state->record.host, wcsnlen(state->record.host, 2048));
    std::wstring caption = L"\u8FDE\u63A5\u5230" + host;  // "连接到" and the proxy host
    // Client area: the label ends at x = 12 + 280 = 292 and the buttons at y = 120 + 24 = 144, and
    // 12 pixels of margin give 304 by 156. AdjustWindowRectEx then adds the frame and caption.
    RECT frame = {0, 0, 304, 156};
    AdjustWindowRectEx(&frame, WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME);
    HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kClassName, caption.c_str(),
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                  frame.right - frame.left, frame.bottom - frame.top, state->owner, nullptr,
                                  GetModuleHandleW(nullptr), state);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_window = window;
    }
    // Set after g_window is stored, so Window works as soon as Show returns. It is set even when
    // no window could be made, so Show does not sit out its timeout.
    SetEvent(state->ready);
    if (window) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // Tab, Enter and Escape as in a dialog.
            if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST && IsWindow(window) &&
                IsDialogMessageW(window, &msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_window = nullptr;
        g_ending = true;
    }
    // Covers the end through Close, where Finish has not wiped the record.
    SecureZeroMemory(&state->record, sizeof state->record);
    delete state;
    return 0;
}

} // namespace

bool ProxyMgrPrompt::Show(const ProxyCredential& record, HWND owner, Answer answer)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_thread) {
        // One prompt at a time; one that was just answered only has its thread to finish, which
        // takes no lock any more.
        if (WaitForSingleObject(g_thread, g_ending ? 5000 : 0) != WAIT_OBJECT_0)
            return false;
        CloseHandle(g_thread);
        g_thread = nullptr;
    }
    g_ending = false;
    PromptState* state = new PromptState;
    state->record = record;
    // Both fields start empty.
    state->record.user[0] = 0;
    state->record.password[0] = 0;
    state->record.cancelled = state->record.remembered = 0;
    state->owner = owner;
    state->answer = std::move(answer);
    state->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Copied because the new thread may delete state at any time after it starts; Show must not
    // touch state from then on.
    HANDLE ready = state->ready;
    g_thread = ready ? CreateThread(nullptr, 0, &PromptThread, state, 0, nullptr) : nullptr;
    if (!g_thread) {
        if (ready)
            CloseHandle(ready);
        delete state;
        return false;
    }
    // The thread needs g_lock to store g_window before it signals, so waiting with the lock held
    // would last the full 10 seconds. It is taken again because the guard unlocks it on return.
    g_lock.unlock();
    WaitForSingleObject(ready, 10000);
    g_lock.lock();
    CloseHandle(ready);
    return true;
}

void ProxyMgrPrompt::Close()
{
    HANDLE thread;
    HWND window;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Taking the handle out under the lock makes this call its only owner; another Close finds
        // null and returns.
        thread = g_thread;
        g_thread = nullptr;
        window = g_window;
    }
    if (!thread)
        return;
    if (window)
        PostMessageW(window, WM_DESTROY, 0, 0);
    // Waits without g_lock, since the thread takes that lock once more on its way out.
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
}

HWND ProxyMgrPrompt::Window()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_window;
}
