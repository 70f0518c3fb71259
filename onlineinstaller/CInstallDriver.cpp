/*
 * Drives an install run from one thread's message loop: Begin creates the hidden window, has the
 * manager build its tasks and sets the timers, and WndProc passes each tick to OnTimer. A task
 * that ends posts a message instead of calling back directly, so the next start happens later from
 * the message loop, outside the ended task's own call. The running_ flag gates both paths, so
 * messages still queued after End have no effect. The thread that calls Begin must pump messages,
 * or the first task does not start.
 */
#include "onlineinstaller/CInstallDriver.h"

#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/CSetupConfig.h"

namespace {

const wchar_t kClassName[] = L"KyvInstallDriver";
constexpr UINT_PTR kTimerNext = 10001;      // 200 ms after WM_TASK_ENDED: next task
constexpr UINT_PTR kTimerFirst = 10002;     // 200 ms after the install operation: first task
constexpr UINT_PTR kTimerProgress = 10003;  // 100 ms: poll of the current task
constexpr UINT_PTR kTimerSetups = 10004;    // 1 s: setup watch

ATOM RegisterDriverClass()
{
    static ATOM atom = 0;
    if (!atom) {
        WNDCLASSEXW wc = {sizeof wc};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClassName;
        atom = RegisterClassExW(&wc);
    }
    return atom;
}

}  // namespace

CInstallDriver::CInstallDriver() {}

CInstallDriver::~CInstallDriver()
{
    End();
    if (window_)
        DestroyWindow(window_);
}

bool CInstallDriver::Begin(CInstallManager& manager, std::function<void()> onFinished, std::function<void()> onShown)
{
    if (!window_) {
        if (!RegisterDriverClass())
            return false;
        window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        if (!window_)
            return false;
        // The object pointer goes in before the window procedure is swapped, so WndProc finds it
        // from its first message on.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CInstallDriver::WndProc));
    }
    manager_ = &manager;
    onFinished_ = std::move(onFinished);
    HWND window = window_;
    manager.postTaskEnded = [window] { PostMessageW(window, WM_TASK_ENDED, 0, 0); };
    GetDownloadTaskEnv().postTaskEnded = manager.postTaskEnded;
    if (!manager.BuildTasks())
        return false;
    running_ = true;
    if (onShown)
        onShown();
    SetTimer(window_, kTimerProgress, 100, nullptr);
    SetTimer(window_, kTimerSetups, 1000, nullptr);
    SetTimer(window_, kTimerFirst, 200, nullptr);
    return true;
}

void CInstallDriver::End()
{
    if (!window_)
        return;
    for (UINT_PTR id : {kTimerNext, kTimerFirst, kTimerProgress, kTimerSetups})
        KillTimer(window_, id);
    running_ = false;
}

LRESULT CALLBACK CInstallDriver::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* self = reinterpret_cast<CInstallDriver*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        if (msg == WM_TASK_ENDED) {
            // Setting a timer id that is already pending restarts it, so two task-ended messages
            // 50 ms apart lead to one StartNext, 200 ms after the second.
            if (self->running_)
                SetTimer(hwnd, kTimerNext, 200, nullptr);
            return 0;
        }
        if (msg == WM_TIMER) {
            self->OnTimer(wp);
            return 0;
        }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void CInstallDriver::OnTimer(UINT_PTR id)
{
    if (!manager_ || !running_)
        return;
    switch (id) {
    case kTimerFirst:
        // Timers repeat until killed, so this makes the start a single shot.
        KillTimer(window_, kTimerFirst);
        manager_->StartFirst();
        break;
    case kTimerNext:
        KillTimer(window_, kTimerNext);
        manager_->StartNext();
        break;
    case kTimerProgress: {
        // The values are dropped here; the call is made for the poll inside it.
        DownloadProgress progress;
        manager_->GetCurrentProgress(&progress);
        break;
    }
    case kTimerSetups:
        SetupWatch();
        break;
    default:
        break;
    }
}

void CInstallDriver::SetupWatch()
{
    if (manager_->AllFinished()) {
        // End comes before the callback, so no later tick can run onFinished_ a second time.
        End();
        if (CSetupConfig* config = manager_->GetConfig())
            config->ReleaseProductLocks();
        if (onFinished_)
            onFinished_();
        return;
    }
    for (int i = 0; i < manager_->GetCount(); ++i) {
        CDownloadTask* task = manager_->GetTask(i);
        if (task && task->HasDownloadEnded())
            task->CountDownSetup();
    }
}
