// One download task, owned by the task manager and touched only on TaskScheduler.
#pragma once

#include "p2sp/kernel/DownloadProgress.h"
#include "p2sp/kernel/KernelMsg.h"

#include <windows.h>

#include <cstdint>
#include <string>

class P2SPTask
{
public:
    P2SPTask();
    ~P2SPTask();
    P2SPTask(const P2SPTask&) = delete;
    P2SPTask& operator=(const P2SPTask&) = delete;

    // Parses the task address and prepares the task; false when it cannot be used.
    bool Init(uint32_t id, const std::wstring& address, const std::wstring& path, HWND owner);
    // Lets go of everything the task holds on other threads before it is deleted.
    void Release();

    void Start();
    void Stop();
    void StopSeed();
    void Remove();

    // Called by TaskScheduler about ten times a second; second is true once a second.
    void Tick(bool second);

    // Message handlers of the HTTP side (13-106), the peer side (107-216) and the disk
    // thread (above 216). A handler that keeps msg.data sets it to null.
    void OnHttpMessage(KernelMsg& msg);
    void OnPeerMessage(KernelMsg& msg);
    void OnDiskMessage(KernelMsg& msg);
    // The tracker login is done (message 215).
    void OnTrackerLogin();

    // 1 filled, 0 when not initialised (the record is then left as it was).
    int GetTaskInfo(DownloadProgress* record);
    // 1 written, 0 when there is no buffer or no capacity.
    int GetFinishMessage(wchar_t* buffer, uint32_t capacity);

    uint32_t Id() const { return id_; }
    const std::wstring& Address() const { return address_; }
    const std::wstring& Path() const { return path_; }
    int32_t LastError() const { return lastError_; }
    bool IsInitialised() const { return initialised_; }
    // Peers take part (the task's mode includes P2P).
    bool UsesPeers() const { return false; }
    // The 40-hex-digit info hash text of the address; empty without one.
    const std::wstring& InfoHashText() const { return infoHash_; }

private:
    uint32_t id_ = 0;
    std::wstring address_;
    std::wstring path_;
    std::wstring infoHash_;
    HWND owner_ = nullptr;
    bool initialised_ = false;
    uint8_t runState_ = 0;
    uint8_t fStatus_ = 0;
    int32_t lastError_ = 0;
    int32_t lineNo_ = 0;
};
