// The install operation and the heartbeat of the install pipeline on the UI thread: the task
// list is built from the selection, the first task starts after 200 ms and each task-ended
// message starts the next one after 200 ms; the current task is polled every 100 ms (which is
// what moves it on) and running setups are counted down every second; once every download
// and setup has ended, the finish callback runs. It keeps a message-only window of its own
// for its timers and for WM_TASK_ENDED.
#pragma once

#include <windows.h>

#include <functional>

class CInstallManager;

class CInstallDriver
{
public:
    CInstallDriver();
    ~CInstallDriver();
    CInstallDriver(const CInstallDriver&) = delete;
    CInstallDriver& operator=(const CInstallDriver&) = delete;

    // Builds the tasks and starts the sequence; false (and nothing started) when no task was
    // built. onShown runs once the sequence has started (the progress page's status 12).
    bool Begin(CInstallManager& manager, std::function<void()> onFinished, std::function<void()> onShown = nullptr);
    // Stops the timers; the tasks stay with the manager.
    void End();
    bool IsRunning() const { return running_; }
    // The window that receives WM_TASK_ENDED.
    HWND Window() const { return window_; }

private:
    static LRESULT CALLBACK WndProc(HWND, UINT, WPARAM, LPARAM);
    void OnTimer(UINT_PTR id);
    void SetupWatch();

    HWND window_ = nullptr;
    CInstallManager* manager_ = nullptr;
    std::function<void()> onFinished_;
    bool running_ = false;
};
