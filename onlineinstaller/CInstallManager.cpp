/*
 * Turns the selected products into owned download tasks and walks through them with a cursor.
 * BuildTasks fills the list and puts the cursor at 0, StartTask moves it, and GetCurrentProgress
 * polls the task it points to. A task is tied to its product by group and index, so the
 * configuration must keep its product order while the tasks exist. Callbacks from a task merely
 * post a message; whoever receives it decides when StartNext runs.
 */
#include "onlineinstaller/CInstallManager.h"

#include "onlineinstaller/CInstallerApp.h"
#include "onlineinstaller/CSetupConfig.h"

#include <cstring>

CInstallManager::CInstallManager(CSetupConfig* config) : config_(config)
{
    if (!config_) {
        // The application's own manager: its tasks report and install through the application.
        config_ = InstallerApp().GetConfig();
        ConnectDownloadTaskEnv(InstallerApp());
    }
}

CInstallManager::~CInstallManager()
{
    ClearTasks();
}

// The manager's own hook comes first; the shared environment's hook is the fallback and has to be
// set by then, since calling an empty std::function throws.
void CInstallManager::PostTaskEnded()
{
    if (postTaskEnded)
        postTaskEnded();
    else
        GetDownloadTaskEnv().postTaskEnded();
}

void CInstallManager::OnProgress()
{
    PostTaskEnded();
}

void CInstallManager::OnFinish()
{
    PostTaskEnded();
}

void CInstallManager::OnError()
{
    PostTaskEnded();
}

void CInstallManager::ClearTasks()
{
    // Stop comes before Release because the pointer may be dead once the reference is given up.
    for (CDownloadTask* task : tasks_) {
        task->Stop();
        task->Release();
    }
    tasks_.clear();
}

int CInstallManager::BuildTasks()
{
    ClearTasks();
    if (!config_)
        return 0;
    // Locks from an earlier build are given up first, so a rebuild can take them again in AddTask.
    config_->ReleaseProductLocks();
    const int groups[] = {GROUP_FIXED, GROUP_OPTIONAL, GROUP_OFFER};
    for (int group : groups) {
        if (group == GROUP_OFFER && !config_->IsOfferAccepted())
            continue;
        int count = config_->GetProductCount(group);
        for (int i = 0; i < count; ++i) {
            const ProductInfo& p = config_->GetProduct(group, i);
            if (!p.selected || p.name.GetText().empty() || (p.urls.empty() && p.linkHash.empty()))
                continue;
            AddTask(group, i);
        }
    }
    if (tasks_.empty())
        return 0;
    cursor_ = 0;
    return 1;
}

void CInstallManager::AddTask(int group, int index)
{
    const ProductInfo& p = config_->GetProduct(group, index);
    if (!config_->AddProductLock(p.lockName.c_str()))
        return;  // another installer is at this product
    CDownloadTask* task = CDownloadTask::Create();
    task->SetProduct(group, index);
    tasks_.push_back(task);
}

CDownloadTask* CInstallManager::GetTask(int index) const
{
    if (index < 0 || index >= static_cast<int>(tasks_.size()))
        return nullptr;
    return tasks_[index];
}

int CInstallManager::StartTask(int index)
{
    if (tasks_.empty() || index < 0 || index >= static_cast<int>(tasks_.size()))
        return 0;
    // The cursor moves even if the start then fails, so a later StartNext goes on behind this
    // task; an index past the end returns earlier and leaves it alone.
    cursor_ = index;
    CDownloadTask* task = tasks_[index];
    task->SetCallback(this);
    ProductInfo* product = config_ ? &config_->GetProduct(task->GetGroup(), task->GetIndex()) : task->GetProduct();
    if (!product)
        return 0;
    int result = task->Start(*product);
    if (result == 1) {
        if (notify_)
            notify_->OnTaskStart(task->GetGroup(), task->GetIndex());
    } else if (result == 2) {
        if (notify_)
            notify_->OnTaskDone(task->GetGroup(), task->GetIndex());
    } else {
        return 0;
    }
    return 1;
}

int CInstallManager::GetCurrentProgress(DownloadProgress* progress)
{
    CDownloadTask* task = GetCurrentTask();
    if (!task || !progress)
        return 0;
    memset(progress, 0, sizeof *progress);
    return task->Poll(progress);
}

bool CInstallManager::AllFinished()
{
    // An empty list counts as finished.
    for (CDownloadTask* task : tasks_)
        if (!task->HasEndedWithoutProcess() && !task->IsDone())
            return false;
    return true;
}

void CInstallManager::TerminateSetups()
{
    // STILL_ACTIVE is 259, the exit code Windows gives for a process that has not ended.
    for (CDownloadTask* task : tasks_)
        if (!task->HasEndedWithoutProcess() && task->GetSetupExitCode() == static_cast<int>(STILL_ACTIVE))
            task->TerminateSetup();
}

int CInstallManager::CountSucceeded() const
{
    int n = 0;
    for (CDownloadTask* task : tasks_)
        if (task->IsSucceeded())
            ++n;
    return n;
}

bool CInstallManager::CheckSeeding(int seconds)
{
    if (!CountSucceeded())
        return false;
    bool seeding = false;
    for (CDownloadTask* task : tasks_) {
        DownloadProgress progress;
        if (!task->GetProgress(&progress))
            continue;
        ProductInfo* product = config_ ? &config_->GetProduct(task->GetGroup(), task->GetIndex()) : task->GetProduct();
        int germTime = product ? product->germTime : 0;
        // With a germTime of 60, a call with 59 seconds can still report seeding, while one with
        // 60 stops it; a missing product counts as 0 and is stopped at once.
        if (seconds >= germTime)
            task->StopSeeding();
        else if (task->FileExists() && progress.fStatus == FSTATUS_COMPLETE)
            seeding = true;
    }
    return seeding;
}
