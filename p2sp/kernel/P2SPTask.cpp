#include "p2sp/kernel/P2SPTask.h"

#include <cwchar>

P2SPTask::P2SPTask() = default;
P2SPTask::~P2SPTask() = default;

bool P2SPTask::Init(uint32_t id, const std::wstring& address, const std::wstring& path, HWND owner)
{
    if (address.empty() || path.empty())
        return false;
    id_ = id;
    address_ = address;
    path_ = path;
    owner_ = owner;
    initialised_ = true;
    return true;
}

void P2SPTask::Release() {}

void P2SPTask::Start() { runState_ = 4; }
void P2SPTask::Stop() { runState_ = 3; }
void P2SPTask::StopSeed() { runState_ = 3; }
void P2SPTask::Remove() { runState_ = 3; }

void P2SPTask::Tick(bool) {}

void P2SPTask::OnHttpMessage(KernelMsg&) {}
void P2SPTask::OnPeerMessage(KernelMsg&) {}
void P2SPTask::OnDiskMessage(KernelMsg&) {}
void P2SPTask::OnTrackerLogin() {}

int P2SPTask::GetTaskInfo(DownloadProgress* record)
{
    if (!initialised_ || !record)
        return 0;
    record->recordSize = sizeof(DownloadProgress);
    record->taskId = id_;
    record->runState = runState_;
    record->fStatus = fStatus_;
    if (path_.size() < 260)
        wmemcpy(record->targetPath, path_.c_str(), path_.size() + 1);
    record->taskValue = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    return 1;
}

int P2SPTask::GetFinishMessage(wchar_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity == 0)
        return 0;
    swprintf(buffer, capacity, L"TaskID|%u,ErrorCode|%d,LineNo|%d,FStatus|%d", id_, lastError_, lineNo_, fStatus_);
    return 1;
}
