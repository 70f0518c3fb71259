// The engine's tuning values from livep.dat (an optional INI file in the module folder): the
// 34 values of the active policy, chosen at random among up to four policies, and the single
// settings of the tracker, listeners, name lookup, HTTP zones and statistics. Readers take the
// values without a lock; each is one aligned 32-bit word written whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum TuningOption : uint32_t
{
    OPT_HTTPTIMEOUT = 0,
    OPT_TASKTIMEOUT,
    OPT_P2PHAVESIZE,
    OPT_P2PTORRENTNUM,
    OPT_P2PFULLQRY,
    OPT_P2PPARTQRY,
    OPT_MAXCONNMSG,
    OPT_TASKBLKINT,
    OPT_SINGLESIZE,
    OPT_FIVESIZE,
    OPT_MAXHTTPCONN,
    OPT_IPBLKINT,
    OPT_IPEVENINT,
    OPT_IPCNTPSEC,
    OPT_HTTPMINPIECE,
    OPT_P2PWINSIZE,
    OPT_UTPENABLE_NAT0,
    OPT_UTPENABLE_DOWN,
    OPT_UTPENABLE_UP,
    OPT_UTPENABLE_CRC,
    OPT_UTPDELAY_TARGET,
    OPT_UTPMINRTO,
    OPT_UTPTIMEOUT,
    OPT_UTPTRAVERSAL,
    OPT_UTPTRAVERSAL_BASE,
    OPT_UTPWINDOW_FACTOR,
    OPT_UTPDUPLICATE_ACK,
    OPT_UTPFASTRESEND,
    OPT_UTPCWNDPERRTT,
    OPT_UTPDELAYACK_BYTES,
    OPT_UTPDELAYACK_TICK,
    OPT_UTPRESEND_BASE,
    OPT_UTPKEEPALIVE,
    OPT_PROBABILITY2,
    OPT_COUNT  // 34
};

constexpr uint32_t kMaxPolicies = 4;

struct TuningOptionRow
{
    const wchar_t* key;
    uint32_t defaultValue;
    uint32_t maximum;
    uint32_t minimum;
    uint32_t shift;  // applied after clamping: 20 (x 1048576), 10 (x 1024) or 0
};

extern const TuningOptionRow kTuningOptionTable[OPT_COUNT];

// The live values, by option index (the table's defaults until the file is first read).
extern volatile uint32_t ActivePolicy[OPT_COUNT];
inline uint32_t GetOption(TuningOption option) { return ActivePolicy[option]; }

// The single settings. The zone texts are upper case, at most 1022 characters; they are
// written at start-up and on TaskScheduler, and read on TaskScheduler only.
struct EngineTuning
{
    volatile uint32_t dnsProxyIp;        // network order; built-in default unless nvalue is set
    volatile uint32_t trackFile;         // non-zero: uploads also write a local copy
    volatile uint32_t peerLog;           // non-zero: UTP connections write their detail lines
    volatile uint32_t policyNumber;      // 0-4
    volatile uint32_t coolTime;
    volatile uint32_t coolQuota;
    std::wstring coolZone;
    std::wstring hotZone;
    volatile uint32_t backupZoneDelay;   // seconds
    std::wstring backupZone;
    volatile uint32_t backupZoneSpeed;   // KB/s
    volatile uint32_t trackerAgentTime;  // ms
    volatile uint32_t tcpPort;
    volatile uint32_t upnp;              // non-zero: map the listening port by UPnP
    volatile uint32_t sdDelay;           // units of 100 ms before the metadata fetch
    volatile uint32_t sdDelayV3;         // the same under a small download limit
    volatile int32_t statisticsModulus;  // track log sampling: 100 until the file is read
};

extern EngineTuning g_Tuning;

// The built-in DNS-proxy server (network order).
uint32_t DefaultDnsProxyIp();

// Reads the tuning file at path and replaces every value above (a missing file, section or
// key gives its default). Logs as CTaskMgr::__update_config.
void UpdateTuningOptions(const std::wstring& path);

// The answers of the tuning file's reader.
struct TuningSource
{
    // The profile reader's unsigned number for a key; the default when the key is missing.
    std::function<uint32_t(const wchar_t* section, const wchar_t* key, uint32_t defaultValue)> readInt;
    // A key's text as read (at most 1022 characters), empty when missing.
    std::function<std::wstring(const wchar_t* section, const wchar_t* key)> readText;
    // A random index below n (0 when n is 0).
    std::function<uint32_t(uint32_t n)> randomIndex;
};

// Replaces every value above with the source's answers: the steps of UpdateTuningOptions
// after the file is opened, without its log lines.
void ApplyTuningOptions(const TuningSource& source);

// Back to the values at engine start (policies zero, live values the defaults), for tests.
void ResetTuningOptionsForTest();
