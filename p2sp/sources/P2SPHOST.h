// The table of HTTP sources of one download task: up to 16 hosts from the task's URL list,
// the IPv4 addresses their name lookups gave, and the statistics and error state of every
// address. It picks the next address to connect to (zones, even spread over hosts, traffic
// score), masks an address for a few ticks after an error and blocks it after too many, and
// follows redirects by adding the new host. Used only on TaskScheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Error codes of the table.
enum : uint32_t
{
    HOST_ERR_ARGUMENT = 0x10001001,
    HOST_ERR_NO_SUCH_IP = 0x10001002,
    HOST_ERR_NO_SUCH_HOST = 0x10001003,
    HOST_ERR_NO_HOSTS = 0x10001004,
    HOST_ERR_NO_IP = 0x10001005,
    HOST_ERR_IP_PENDING = 0x10001006,
    HOST_ERR_LOOKUP_FAILED = 0x10001008,
    HOST_ERR_TOO_MANY_HOSTS = 0x10001009,
    HOST_ERR_NOT_HTTP = 0x1000100A,
};

// The [DomainControl] values of livep.dat that the table applies.
struct HostZoneConfig
{
    std::wstring coolZone;
    std::wstring hotZone;
    std::wstring backupZone;
    uint32_t coolTime = 0;   // seconds
    uint32_t coolQuota = 1;
};

// The engine-wide backup-zone switch: off at start, switched on once by a task's tick when all
// downloading is slow; the host tables then also use the hosts of the BackupZone list.
bool IsBackupZoneOn();
void SwitchBackupZoneOn();
void ResetBackupZoneForTest();

// An address as PickIp hands it out (counters as they are after the pick).
struct HostPick
{
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
    uint16_t connsThisTick = 0;
    uint32_t ok = 0;
    int32_t err = 0;
    uint32_t maskTicks = 0;
    uint32_t state = 0;
    std::wstring url;
    uint32_t vol = 0;
};

class P2SPHOST
{
public:
    static constexpr uint32_t kMaxHosts = 16;
    static constexpr uint32_t kMaxAddresses = 32;

    enum LookupState : uint32_t { LOOKUP_PENDING = 0, LOOKUP_RETRY = 1, LOOKUP_DONE = 2, LOOKUP_GIVEN_UP = 3,
                                  LOOKUP_REDIRECTED = 4 };
    enum AddressState : uint32_t { IP_USABLE = 0, IP_BLOCKED = 1, IP_MASKED = 2, IP_REDIRECTED = 3 };
    enum Zone : uint32_t { ZONE_HOT = 0, ZONE_COOL = 1, ZONE_NONE = 2, ZONE_BACKUP = 3 };

    P2SPHOST();

    // Seams: the start of a host's name lookup (its answer comes back through AddIplist), the
    // track-log events, the tick source and the zone values.
    void SetLookup(std::function<void(const std::wstring& host)> lookup) { lookup_ = std::move(lookup); }
    void SetEventSink(std::function<void(const wchar_t* name, const std::wstring& text)> sink)
    {
        eventSink_ = std::move(sink);
    }
    void SetClock(std::function<uint32_t()> clock);
    void SetZones(const HostZoneConfig& zones);

    bool AddUrlList(const std::wstring& list, int budget, int ordered, uint32_t taskId);
    bool __addurl(const std::wstring& url, int priority);
    bool AddIplist(const std::wstring& host, const uint32_t* ips, uint32_t count);
    bool PickIp(HostPick* pick);
    bool PickHostUrl(std::wstring* url);
    void SetCodeRule(uint32_t code, uint32_t threshold, uint32_t maskTicks);
    bool BlockIp(uint32_t ip, uint32_t code);
    bool BlockIp(uint32_t ip);
    bool BlockUrl(const std::wstring& url);
    bool Redirect(uint32_t ip, const std::wstring& newUrl);
    void UpdateCidTraffic(uint32_t ip, uint32_t bytes);
    // Pacing of attempts per host: after an attempt on the address's host that brought no new
    // byte the host waits kFirstPauseMs before its next attempt, doubling up to kLastPauseMs;
    // a new byte from any of its addresses ends the wait and resets it.
    static constexpr uint32_t kFirstPauseMs = 1000;
    static constexpr uint32_t kLastPauseMs = 60000;
    void NoteAttemptEnd(uint32_t ip, bool broughtBytes);
    // The pause the address's host is in (0 when none or when it is over).
    uint32_t PauseLeftMs(uint32_t ip) const;
    void SetRetry(int relookups, int intervalSeconds);
    void SetIntervals(int evenSeconds, int perTickCap);
    void OnTimer();
    std::string GetStatString();

    bool HasBackup() const { return backupPresent_; }
    uint32_t LastError() const { return lastError_; }
    uint32_t HostCount() const { return hostCount_; }
    int Budget() const { return budget_; }
    bool IsOrdered() const { return ordered_ != 0; }

    // Inspection for tests and statistics.
    struct HostInfo
    {
        std::wstring url, host;
        uint16_t port;
        int16_t priority;
        int cnt;
        uint32_t zone, vol, lookupState;
        int relookupsLeft;
        uint32_t addressCount;
    };
    bool GetHostInfo(uint32_t index, HostInfo* info) const;
    // State of an address (-1 when it is not in the table), with its counters.
    int GetAddressState(uint32_t ip, uint32_t* ok = nullptr, int32_t* err = nullptr, uint32_t* maskTicks = nullptr,
                        uint32_t* vol = nullptr) const;

private:
    struct Address
    {
        uint8_t inUse = 0;
        uint8_t pickedPass1 = 0;
        int16_t priority = 0;
        uint32_t ip = 0;
        uint16_t port = 0;
        uint16_t connsThisTick = 0;
        uint32_t ok = 0;
        int32_t err = 0;
        uint32_t maskTicks = 0;
        uint32_t state = IP_USABLE;
        std::wstring url;
        uint32_t vol = 0;
        std::map<uint32_t, uint32_t> codeCounts;
    };
    struct Host
    {
        std::wstring url;
        std::wstring host;
        uint16_t port = 80;
        int16_t priority = 0;
        int cnt = 0;
        int addressCount = 0;
        int relookupsLeft = 0;
        uint32_t retryStamp = 0;
        uint32_t zone = ZONE_NONE;
        uint32_t vol = 0;
        uint32_t lookupState = LOOKUP_PENDING;
        uint32_t pauseMs = 0;    // pacing: the last pause, 0 while attempts bring bytes
        uint32_t pauseFrom = 0;  // tick the pause began
        Address addresses[kMaxAddresses];
    };
    struct Ref
    {
        uint32_t host;
        uint32_t slot;
    };

    uint32_t Now() const { return clock_(); }
    Address* Find(uint32_t ip);
    const Address* Find(uint32_t ip) const;
    Host* HostOf(uint32_t ip);
    const Host* HostOf(uint32_t ip) const;
    bool Paused(const Host& h) const;
    bool Admits(const Host& h, const Address& a) const;
    std::vector<Address*> Candidates(bool ordered);
    void MarkPicked(Address& a);
    void StartLookup(Host& h);
    void Event(const wchar_t* name, const std::wstring& text);
    static std::wstring HostTextOf(const std::wstring& url, uint16_t* port);

    uint32_t lastError_ = 0;
    int ordered_ = 0;
    uint32_t taskId_ = 0;
    uint32_t created_ = 0;
    int budget_ = 8;
    int relookups_ = 1;
    int retryInterval_ = 3;
    int evenSpread_ = 2;
    int perTickCap_ = 5;
    uint32_t hostCount_ = 0;
    std::vector<Host> hosts_;
    std::map<uint32_t, Ref> addressMap_;
    std::map<uint32_t, uint32_t> codeThreshold_;
    std::map<uint32_t, uint32_t> codeMask_;
    std::map<uint32_t, uint32_t> redirects_;
    std::string status_;
    bool backupPresent_ = false;
    HostZoneConfig zones_;
    std::function<void(const std::wstring&)> lookup_;
    std::function<void(const wchar_t*, const std::wstring&)> eventSink_;
    std::function<uint32_t()> clock_;
};
