// The user's selection as an ordered list of install tasks, started one after the other; the
// pages' questions about them; the seeding watch after the install. UI thread only.
#pragma once

#include "onlineinstaller/CDownloadTask.h"
#include "p2sp/kernel/DownloadProgress.h"

#include <functional>
#include <vector>

class CSetupConfig;

class IDownloadCallback
{
public:
    virtual CDownloadTask* GetCurrent() = 0;
    virtual void OnProgress() = 0;
    virtual void OnFinish() = 0;
    virtual void OnError() = 0;
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual void Reserved3() {}
    virtual void Reserved4() {}
    virtual ~IDownloadCallback() {}
};

class IDownloadNotify
{
public:
    virtual int OnTaskStart(int group, int index) = 0;
    virtual int OnTaskDone(int group, int index) = 0;
    virtual ~IDownloadNotify() {}
};

class CInstallManager : public IDownloadCallback
{
public:
    // The model whose selection is installed; the application's model when null.
    explicit CInstallManager(CSetupConfig* config = nullptr);
    ~CInstallManager() override;
    CInstallManager(const CInstallManager&) = delete;
    CInstallManager& operator=(const CInstallManager&) = delete;

    // IDownloadCallback: the current task; each notification posts WM_TASK_ENDED.
    CDownloadTask* GetCurrent() override { return GetCurrentTask(); }
    void OnProgress() override;
    void OnFinish() override;
    void OnError() override;

    void SetConfig(CSetupConfig* config) { config_ = config; }
    CSetupConfig* GetConfig() const { return config_; }

    // 1 when at least one task was built (cursor 0), else 0.
    int BuildTasks();
    int StartFirst() { return StartTask(0); }
    int StartNext() { return StartTask(cursor_ + 1); }
    // 0 when there is no task at the index or it could not be started; else 1.
    int StartTask(int index);

    int GetCount() const { return static_cast<int>(tasks_.size()); }
    CDownloadTask* GetTask(int index) const;
    CDownloadTask* GetCurrentTask() const { return GetTask(cursor_); }
    int GetCursor() const { return cursor_; }
    // The current task's poll, which moves it on; 0 without a current task.
    int GetCurrentProgress(DownloadProgress* progress);
    void SetNotify(IDownloadNotify* notify) { notify_ = notify; }

    bool AllFinished();
    void TerminateSetups();
    int CountSucceeded() const;
    bool HasTaskToSeed() const { return CountSucceeded() > 0; }
    // True while some package still seeds; stops the seeding of packages whose GermTime passed.
    bool CheckSeeding(int seconds);

    // WM_TASK_ENDED to the main window; the application sets it.
    std::function<void()> postTaskEnded;

private:
    void AddTask(int group, int index);
    void ClearTasks();
    void PostTaskEnded();

    IDownloadNotify* notify_ = nullptr;
    std::vector<CDownloadTask*> tasks_;
    int cursor_ = -1;
    CSetupConfig* config_;
};
