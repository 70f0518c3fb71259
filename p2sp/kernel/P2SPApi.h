// The engine's function interface. The installer calls these directly inside its process;
// no object crosses the boundary.
#pragma once

#include "p2sp/kernel/DownloadProgress.h"
#include "p2sp/kernel/ProxyMgr.h"
#include "p2sp/net/UtpLinkStats.h"

#include <windows.h>

#include <cstdint>

struct SpeedLimitRecord
{
    uint32_t reserved;
    uint32_t downloadLimit;  // bytes per second, 0 = no limit
    uint32_t uploadLimit;
};

// 0 on success, -1 when the task manager could not start.
int Init();
void Login();
// Always 0; harmless when the engine is already stopped.
int Uninit();

// New task id 1-65535, the id of the task with the same address, 0 when the path is taken or
// the task could not be initialised, -1 when the engine is not running, no answer came, or an
// argument is null.
int CreateP2SPTask(HWND owner, const wchar_t* address, const wchar_t* filePath);
void StartTask(int taskId);
void StopTask(int taskId);
void RemoveTask(int taskId);
// 1 when posted, 0 when not.
int StopSeed(int taskId);
// 1 when the record was filled, 0 otherwise.
int GetTaskInfo(int taskId, DownloadProgress* progress);
// The task's last error code, -1 when there is no such task or no answer came.
int GetFinishMessage(int taskId, wchar_t* buffer, int length);
void UpdateRegInfo();
// Option types: 0 log level (4 bytes), 1 SpeedLimitRecord (12 bytes), 2 re-read livep.dat.
int SetP2spOption(int type, const void* data, int length);
// Sets the upload and then the download limit on the caller's thread; 0 for a null record.
int SetSpeedLimit(const SpeedLimitRecord* limits);
// Probe a proxy (record by value) with a whole-file request for the URL within timeout ms: 0
// success, 1 failure, 2 authentication failed. CheckProxyEx also writes the last auth type
// tried into the second u32 of result (when not null) after a failure. They block the caller;
// CancelCheckProxy from another thread ends a running probe.
int CheckProxy(ProxyCheckRecord record, const wchar_t* url, int timeout);
int CheckProxyEx(ProxyCheckRecord record, void* result, const wchar_t* url, int timeout);
void CancelCheckProxy();
// Diagnostics (the engine driver): the task's UTP links summed, the open ones as of their last
// report (about a second old). 1 when filled, 0 otherwise.
int GetTaskUtpStats(int taskId, UtpLinkStats* stats);
