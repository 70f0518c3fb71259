/*
 * Collects what the engine reports so that a test thread can wait for it. EngineThreads installs a
 * hook that passes each kernel message to MessageLog::Add, which stores a copy under a lock; the
 * waiting and counting methods then poll that list or a snapshot of it. The remaining functions
 * find the nginx fixture through an environment variable and read its port and files for
 * comparison with received bodies.
 */
#include "HttpTestSupport.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/net/AsyncNetwork.h"

#include <winsock2.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

void MessageLog::Add(const KernelMsg& msg)
{
    if (taskFilter && msg.taskId != taskFilter)
        return;
    SeenMsg seen{msg.type, msg.taskId, msg.p1, msg.p2, msg.p3, std::string()};
    seen.size = msg.data ? msg.size : 0;
    // For synchronous messages only the size is kept, never the bytes.
    if (msg.data && msg.size && !IsSyncKernelMsg(msg.type) && keepData)
        seen.data.assign(static_cast<const char*>(msg.data), static_cast<size_t>(msg.size));
    std::lock_guard<std::mutex> guard(lock_);
    msgs_.push_back(std::move(seen));
}

std::vector<SeenMsg> MessageLog::Snapshot()
{
    std::lock_guard<std::mutex> guard(lock_);
    return msgs_;
}

void MessageLog::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    msgs_.clear();
}

bool MessageLog::WaitFor(uint32_t type, uint32_t cid, DWORD ms, SeenMsg* out)
{
    DWORD start = GetTickCount();
    for (;;) {
        {
            // The lock ends with this block, before the sleep, so Add can record in the meantime.
            std::lock_guard<std::mutex> guard(lock_);
            for (const SeenMsg& m : msgs_)
                if (m.type == type && (cid == 0 || m.p1 == cid)) {
                    if (out)
                        *out = m;
                    return true;
                }
        }
        // Unsigned subtraction stays right when the tick count wraps. The list is searched before
        // this test, so even ms = 0 looks once.
        if (GetTickCount() - start > ms)
            return false;
        Sleep(10);
    }
}

bool MessageLog::WaitUntil(const std::function<bool(const std::vector<SeenMsg>&)>& pred, DWORD ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        // pred gets a copy and runs without the lock, so it may call the log itself.
        if (pred(Snapshot()))
            return true;
        if (GetTickCount() - start > ms)
            return false;
        Sleep(10);
    }
}

std::string MessageLog::Body(uint32_t cid, uint64_t base)
{
    std::string body;
    for (const SeenMsg& m : Snapshot()) {
        if (m.type != KMSG_HTTP_DATA || m.p1 != cid)
            continue;
        // With base 1000, a block at 1500 lands at 500; a gap before it is filled with zero bytes,
        // and a later block overwrites an overlap. base must not exceed p2, or the subtraction
        // wraps.
        size_t at = static_cast<size_t>(m.p2 - base);
        if (body.size() < at + m.data.size())
            body.resize(at + m.data.size());
        body.replace(at, m.data.size(), m.data);
    }
    return body;
}

int MessageLog::Count(uint32_t type, uint32_t cid)
{
    int n = 0;
    for (const SeenMsg& m : Snapshot())
        n += m.type == type && (cid == 0 || m.p1 == cid);
    return n;
}

bool EngineThreads::Start(MessageLog* log)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    if (!g_TaskMgr.Init())
        return false;
    // Installed before the network thread starts, so its first messages are recorded too. The hook
    // holds the bare pointer: log must live until Stop.
    g_TaskMgr.SetHandlerHookForTest([log](const KernelMsg& msg) { log->Add(msg); });
    return g_AsyncNetwork.Start() == 1;
}

void EngineThreads::Stop()
{
    g_AsyncNetwork.Stop();
    // The network thread has to be finished before the hook and the task manager go away.
    g_AsyncNetwork.WaitStopped();
    g_TaskMgr.SetHandlerHookForTest(nullptr);
    g_TaskMgr.Uninit();
}

std::string NginxFolder()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? std::string(bin) + "/fixtures/nginx" : std::string();
}

uint16_t NginxPort()
{
    std::ifstream in(NginxFolder() + "/ports.txt");
    std::string line;
    std::getline(in, line);
    // Skips the five characters of "PORT="; a missing file or another first line gives 0.
    return line.rfind("PORT=", 0) == 0 ? static_cast<uint16_t>(atoi(line.c_str() + 5)) : 0;
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string NginxFile(const std::string& name) { return ReadFileBytes(NginxFolder() + "/www/files/" + name); }

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }
