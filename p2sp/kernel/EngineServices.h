// The one root of the engine's seams: every place where one part of the engine reaches another
// part (or a part not built yet) through a replaceable function is a named slot here. A slot
// knows whether it was filled; asking or calling an empty one is counted and logged once per
// slot, so that a seam nothing fills shows in the log and in tests instead of doing nothing
// in silence. The engine's start fills what it has, tests replace what they drive.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class SocketLayer;
class ProxyAuthSession;
struct ProxyUrlRecord;

class ServiceSlotBase
{
public:
    const char* Name() const { return name_; }
    virtual bool Filled() const = 0;
    // How often the slot was asked or called while empty.
    long Misses() const { return misses_; }
    void ResetMisses() { misses_ = 0; }

protected:
    explicit ServiceSlotBase(const char* name) : name_(name) {}
    ServiceSlotBase(const ServiceSlotBase& other) : name_(other.name_) {}
    ServiceSlotBase& operator=(const ServiceSlotBase&) { return *this; }
    ~ServiceSlotBase() = default;
    void Miss() const;

private:
    const char* name_;
    mutable volatile long misses_ = 0;
};

// Fn: a std::function or a plain function pointer.
template <typename Fn>
class ServiceSlot : public ServiceSlotBase
{
public:
    explicit ServiceSlot(const char* name) : ServiceSlotBase(name) {}
    ServiceSlot(const ServiceSlot&) = default;
    // Copies what fills the slot; the slot keeps its name and count.
    ServiceSlot& operator=(const ServiceSlot& other)
    {
        fn = other.fn;
        return *this;
    }
    ServiceSlot& operator=(Fn f)
    {
        fn = std::move(f);
        return *this;
    }

    bool Filled() const override { return static_cast<bool>(fn); }
    // Asking is using: an empty slot that is asked counts as missed.
    explicit operator bool() const
    {
        if (!fn)
            Miss();
        return static_cast<bool>(fn);
    }
    // Calls what fills the slot; an empty slot counts the miss and answers a zero value.
    template <typename... Args>
    auto operator()(Args&&... args) const -> decltype(std::declval<const Fn&>()(std::forward<Args>(args)...))
    {
        using Result = decltype(std::declval<const Fn&>()(std::forward<Args>(args)...));
        if (!fn) {
            Miss();
            if constexpr (std::is_void_v<Result>)
                return;
            else
                return Result();
        }
        return fn(std::forward<Args>(args)...);
    }

    Fn fn{};
};

// What every download task reaches outside itself.
struct TaskServices
{
    // DiskScheduler::Post (task id, type, p1, p2, data, size, copy) -> 1 queued, 0 not.
    ServiceSlot<std::function<int(uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t, bool)>> postDisk{
        "task.postDisk"};
    // Bytes of writes the disk thread has queued and not yet carried out (all tasks).
    ServiceSlot<std::function<int64_t()>> diskWriteBacklog{"task.diskWriteBacklog"};
    // TrackerClient::DelShare for an info hash (narrow text).
    ServiceSlot<std::function<void(const std::string&)>> delShare{"task.delShare"};
    // Tick count in ms.
    ServiceSlot<std::function<uint32_t()>> clock{"task.clock"};
    // One INFO field of the task's track record (task id, name, value).
    ServiceSlot<std::function<void(uint32_t, const std::wstring&, const std::wstring&)>> trackInfo{"task.trackInfo"};
    // One EVENT record of the task's track record (task id, name, description).
    ServiceSlot<std::function<void(uint32_t, const std::wstring&, const std::wstring&)>> trackEvent{"task.trackEvent"};
};

// The task's periodic work: statistics samples and the peer side's piece requests.
struct ScheduleServices
{
    // One TIME sample of a task (values in their order: tick, HTTP rate over 1 s, connected
    // HTTP connections, peer rate over 1 s, peer connections, HTTP bytes, HTTP duplicates, peer
    // bytes, peer duplicates, percent done).
    ServiceSlot<std::function<void(uint32_t taskId, const std::vector<uint32_t>& values)>> timeSample{
        "schedule.timeSample"};
    // The peer manager's SendRequest (task id, CID, piece, begin, end) -> 1 sent.
    ServiceSlot<std::function<int(uint32_t taskId, CID cid, uint32_t piece, uint32_t begin, uint32_t end)>>
        peerRequest{"schedule.peerRequest"};
    // The peer side's 10-second download rate of a task (B/s).
    ServiceSlot<std::function<uint32_t(uint32_t taskId)>> peerRate{"schedule.peerRate"};
};

// The HTTP manager of each task.
struct HttpServices
{
    // GetProxyAddrW (URL, host, record) -> 1 when a proxy is to be used.
    ServiceSlot<std::function<int(const std::wstring& url, const std::wstring& host, ProxyUrlRecord* record)>>
        proxyFor{"http.proxyFor"};
    // CProxyMgr::SetAuthType (proxy host, port, scheme).
    ServiceSlot<std::function<void(const std::wstring& host, uint16_t port, uint32_t authType)>> setAuthType{
        "http.setAuthType"};
    // NotifyWinPop (task id, proxy type, auth type, proxy host, port, user, password, owner
    // window): the proxy refused the credentials a task used; the answer comes back as message
    // 106. 1 handled.
    ServiceSlot<std::function<int(uint32_t taskId, uint32_t proxyType, uint32_t authType, const std::wstring& host,
                                  uint16_t port, const std::wstring& user, const std::wstring& password, void* owner)>>
        credentialPrompt{"http.credentialPrompt"};
    // Start of a host-name lookup for the task (the answer comes back as message 100).
    ServiceSlot<std::function<void(uint32_t taskId, const std::wstring& host)>> lookup{"http.lookup"};
    // A track-log EVENT of the task (name, text).
    ServiceSlot<std::function<void(uint32_t taskId, const wchar_t* name, const std::wstring& text)>> event{
        "http.event"};
    // Tick count in ms.
    ServiceSlot<std::function<uint32_t()>> clock{"http.clock"};
};

// Every HTTP connection (network thread).
struct ConnectionServices
{
    using EventHook = void (*)(uint32_t taskId, const wchar_t* name, const std::wstring& text);
    using ProxyLayerFactory = SocketLayer* (*)(int layerType, const std::wstring& host, uint32_t port,
                                               const std::wstring& user, const std::wstring& password);
    using ProxyAuthBuilder = bool (*)(std::unique_ptr<ProxyAuthSession>* session, uint32_t authType,
                                      const std::wstring& host, uint32_t port, const std::wstring& user,
                                      const std::wstring& password, const std::string* challenge, std::string* line);
    // Track-log events of every connection ("HTTP_INVALID_HEADER").
    ServiceSlot<EventHook> event{"connection.event"};
    // The layer of one proxy (layer type 4 for an HTTP proxy, 3 for SOCKS5).
    ServiceSlot<ProxyLayerFactory> proxyLayer{"connection.proxyLayer"};
    // The Proxy-Authorization line (with its CRLF; false when none can be made); what a
    // handshake keeps between its two messages lives in the connection's session.
    ServiceSlot<ProxyAuthBuilder> proxyAuth{"connection.proxyAuth"};
};

struct EngineServices
{
    TaskServices task;
    ScheduleServices schedule;
    HttpServices http;
    ConnectionServices connection;

    // Every slot, in the order above.
    std::vector<ServiceSlotBase*> Slots();
    // Names of the slots nothing fills.
    std::vector<std::string> EmptySlots();
    // Misses of every slot back to 0 (tests).
    void ResetMisses();
};

// The engine's one set of seams. The task's disk post and clock are filled by the kernel on
// first use; everything else by the part that provides it when it starts.
EngineServices& EngineRoot();
