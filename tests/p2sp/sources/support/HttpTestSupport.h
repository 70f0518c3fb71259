// Shared by the tests of the HTTP sources: the engine's task manager with a hook that records
// every kernel message, the network thread, and the nginx fixture's port and files.
#pragma once

#include "p2sp/kernel/KernelMsg.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct SeenMsg
{
    uint32_t type;
    uint32_t taskId;
    uint64_t p1, p2, p3;
    std::string data;
    uint64_t size = 0;  // of the message's data block (also when its bytes are not kept)
};

// Records the kernel messages of one task id (all when 0).
class MessageLog
{
public:
    void Add(const KernelMsg& msg);
    std::vector<SeenMsg> Snapshot();
    void Clear();
    // Waits until a message of the type (and cid when not 0) is recorded; false after ms.
    bool WaitFor(uint32_t type, uint32_t cid, DWORD ms, SeenMsg* out = nullptr);
    // Waits until pred holds for the snapshot.
    bool WaitUntil(const std::function<bool(const std::vector<SeenMsg>&)>& pred, DWORD ms);
    // Body bytes of the 103 messages of a cid, placed at their offsets from base.
    std::string Body(uint32_t cid, uint64_t base);
    int Count(uint32_t type, uint32_t cid);

    uint32_t taskFilter = 0;
    bool keepData = true;  // false: only the sizes of the data blocks are recorded

private:
    std::mutex lock_;
    std::vector<SeenMsg> msgs_;
};

// Starts the task manager (with the recording hook) and the network thread; stops both.
class EngineThreads
{
public:
    bool Start(MessageLog* log);
    void Stop();
};

uint16_t NginxPort();
std::string NginxFolder();
std::string ReadFileBytes(const std::string& path);
std::string NginxFile(const std::string& name);
std::wstring Widen(const std::string& text);
