/*
 * Turns the answers of a TuningSource into the live tuning values. ApplyTuningOptions reads the
 * single settings into g_Tuning, fills one row of g_policies per policy section with clamped and
 * scaled numbers, and copies one randomly chosen row into ActivePolicy. Before the first load,
 * InitialTuning and the initializer of ActivePolicy supply the values. A load replaces them one by
 * one without a lock, so a reader on another thread can meet old and new values side by side.
 */
#include "p2sp/kernel/TuningOptions.h"

#include "KyvSettings.h"

#include <cstdio>
#include <cstring>
#include <cwctype>

// The position of a row is its TuningOption value, so rows and enum must keep the same order. The
// maximum stands before the minimum, and both are in the file's unit, before the shift.
const TuningOptionRow kTuningOptionTable[OPT_COUNT] = {
    {L"HTTPTIMEOUT", 6, 30, 2, 0},
    {L"TASKTIMEOUT", 30, 60, 10, 0},
    {L"P2PHAVESIZE", 10, 30, 0, 20},
    {L"P2PTORRENTNUM", 5, 10, 1, 0},
    {L"P2PFULLQRY", 60, 120, 30, 0},
    {L"P2PPARTQRY", 360, 600, 60, 0},
    {L"MAXCONNMSG", 20, 30, 1, 0},
    {L"TASKBLKINT", 10, 30, 1, 0},
    {L"SINGLESIZE", 32, 256, 1, 10},
    {L"FIVESIZE", 2, 16, 1, 20},
    {L"MAXHTTPCONN", 30, 40, 1, 0},
    {L"IPBLKINT", 3, 10, 1, 0},
    {L"IPEVENINT", 2, 10, 0, 0},
    {L"IPCNTPSEC", 5, 10, 1, 0},
    {L"HTTPMINPIECE", 2, 8, 1, 0},
    {L"P2PWINSIZE", 2, 8, 1, 0},
    {L"UTPENABLE_NAT0", 0, 1, 0, 0},
    {L"UTPENABLE_DOWN", 1, 1, 0, 0},
    {L"UTPENABLE_UP", 1, 1, 0, 0},
    {L"UTPENABLE_CRC", 1, 1, 0, 0},
    {L"UTPDELAY_TARGET", 100000, 1000000, 100, 0},
    {L"UTPMINRTO", 500, 10000, 50, 0},
    {L"UTPTIMEOUT", 30000, 1024000, 500, 0},
    {L"UTPTRAVERSAL", 3, 15, 0, 0},
    {L"UTPTRAVERSAL_BASE", 2500, 150000, 500, 0},
    {L"UTPWINDOW_FACTOR", 100, 10000, 5, 0},
    {L"UTPDUPLICATE_ACK", 3, 31, 1, 0},
    {L"UTPFASTRESEND", 4, 64, 0, 0},
    {L"UTPCWNDPERRTT", 3000, 64000, 50, 0},
    {L"UTPDELAYACK_BYTES", 4100, 1048576, 50, 0},
    {L"UTPDELAYACK_TICK", 5, 1000, 0, 0},
    {L"UTPRESEND_BASE", 2000, 30000, 50, 0},
    {L"UTPKEEPALIVE", 30000, 1048576, 50, 0},
    {L"PROBABILITY2", 200, 10000, 1, 0},
};

// Until the file is first read the live values are the defaults of the table.
volatile uint32_t ActivePolicy[OPT_COUNT] = {
    6, 30, 10u << 20, 5, 60, 360, 20, 10, 32u << 10, 2u << 20, 30, 3, 2, 5, 2, 2, 0,
    1, 1, 1, 100000, 500, 30000, 3, 2500, 100, 3, 4, 3000, 4100, 5, 2000, 30000, 200,
};

namespace {

// Row 0 belongs to section PolicyControl1. The numbers are stored already clamped and shifted,
// ready to be copied to ActivePolicy.
uint32_t g_policies[kMaxPolicies][OPT_COUNT];

uint32_t HostToNetwork(uint32_t value)
{
    // Puts the highest byte first in memory whatever the machine's byte order: 0x01020304 becomes
    // the bytes 1, 2, 3, 4, the address 1.2.3.4.
    uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    uint32_t out;
    memcpy(&out, bytes, 4);
    return out;
}

uint32_t ParseIpv4(const char* text)
{
    unsigned a, b, c, d;
    char tail;
    if (!text || sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return 0;
    uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    uint32_t ip;
    memcpy(&ip, bytes, 4);
    return ip;
}

// Apart from statisticsModulus, these numbers repeat the defaults that ApplyTuningOptions passes
// to the source; change both together.
EngineTuning InitialTuning()
{
    EngineTuning t;
    t.dnsProxyIp = DefaultDnsProxyIp();
    t.trackFile = 0;
    t.peerLog = 0;
    t.policyNumber = 1;
    t.coolTime = 0;
    t.coolQuota = 1;
    t.backupZoneDelay = 5;
    t.backupZoneSpeed = 50;
    t.trackerAgentTime = 128000;
    t.tcpPort = 8090;
    t.upnp = 0;
    t.sdDelay = 0;
    t.sdDelayV3 = 30;
    // Holds until the first load; after that even a missing file gives 200, the default of
    // PROBABILITY2.
    t.statisticsModulus = 100;
    return t;
}

// A zone text passed character by character through the C runtime's upper-casing.
std::wstring UpperCase(std::wstring text)
{
    for (wchar_t& ch : text)
        ch = static_cast<wchar_t>(towupper(ch));
    return text;
}

// Limits the value in the file's unit and scales it last: P2PHAVESIZE=50 is cut to 30 and stored
// as 30 << 20 = 31457280.
uint32_t Clamp(const TuningOptionRow& row, uint32_t value)
{
    if (value > row.maximum)
        value = row.maximum;
    else if (value < row.minimum)
        value = row.minimum;
    return value << row.shift;
}

} // namespace

EngineTuning g_Tuning = InitialTuning();

uint32_t DefaultDnsProxyIp() { return ParseIpv4(KYV_DNS_PROXY_SERVER); }

void ApplyTuningOptions(const TuningSource& source)
{
    const wchar_t* limit = L"LimitControl";
    uint32_t nvalue = source.readInt(limit, L"nvalue", 0);
    // nvalue holds the address with all bits inverted: 0xFEFDFCFB inverts to 0x01020304, which is
    // 1.2.3.4. Zero selects the built-in server.
    g_Tuning.dnsProxyIp = nvalue ? HostToNetwork(~nvalue) : DefaultDnsProxyIp();
    g_Tuning.trackFile = source.readInt(limit, L"TrackFile", 0);
    g_Tuning.peerLog = source.readInt(limit, L"PeerLog", 0);
    uint32_t policies = source.readInt(limit, L"PolicyNumber", 1);
    // g_policies has kMaxPolicies rows, so a PolicyNumber of 9 is cut to 4 before it bounds the
    // loop.
    if (policies > kMaxPolicies)
        policies = kMaxPolicies;
    g_Tuning.policyNumber = policies;

    for (uint32_t n = 1; n <= policies; ++n) {
        wchar_t section[32];
        swprintf(section, 32, L"PolicyControl%u", n);
        for (uint32_t i = 0; i < OPT_COUNT; ++i) {
            const TuningOptionRow& row = kTuningOptionTable[i];
            g_policies[n - 1][i] = Clamp(row, source.readInt(section, row.key, row.defaultValue));
        }
    }

    uint32_t chosen = source.randomIndex(policies);
    // Keeps the row index inside the range even if the source answers with a number that is too
    // large.
    if (chosen >= policies)
        chosen = 0;
    for (uint32_t i = 0; i < OPT_COUNT; ++i)
        ActivePolicy[i] = g_policies[chosen][i];

    // A clamped PROBABILITY2 is at least 1, so zero can come only from a row that no section has
    // filled; the modulus then stays 1.
    g_Tuning.statisticsModulus = 1;
    if (ActivePolicy[OPT_PROBABILITY2])
        g_Tuning.statisticsModulus = static_cast<int32_t>(ActivePolicy[OPT_PROBABILITY2]);

    const wchar_t* domain = L"DomainControl";
    g_Tuning.coolTime = source.readInt(domain, L"CoolTime", 0);
    g_Tuning.coolQuota = source.readInt(domain, L"CoolQuota", 1);
    g_Tuning.coolZone = UpperCase(source.readText(domain, L"CoolZone"));
    g_Tuning.hotZone = UpperCase(source.readText(domain, L"HotZone"));
    g_Tuning.backupZoneDelay = source.readInt(domain, L"BackupZoneDelay", 5);
    g_Tuning.backupZone = UpperCase(source.readText(domain, L"BackupZone"));
    g_Tuning.backupZoneSpeed = source.readInt(domain, L"BackupZoneSpeed", 50);

    const wchar_t* network = L"Network";
    // The file's number is multiplied into milliseconds: the default 128 becomes 128000, as in
    // InitialTuning.
    g_Tuning.trackerAgentTime = source.readInt(network, L"TrackerAgentTime", 128) * 1000;
    g_Tuning.tcpPort = source.readInt(network, L"TcpPort", 8090);
    g_Tuning.upnp = source.readInt(network, L"UPnP", 0);
    g_Tuning.sdDelay = source.readInt(network, L"SdDelay", 0);
    g_Tuning.sdDelayV3 = source.readInt(network, L"SdDelayV3", 30);
}

void ResetTuningOptionsForTest()
{
    memset(g_policies, 0, sizeof g_policies);
    for (uint32_t i = 0; i < OPT_COUNT; ++i)
        ActivePolicy[i] = kTuningOptionTable[i].defaultValue << kTuningOptionTable[i].shift;
    g_Tuning = InitialTuning();
}
