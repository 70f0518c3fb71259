/*
 * Keeps a task's table of HTTP hosts with their addresses and decides which address the next
 * connection goes to. URLs enter through AddUrlList or Redirect, each new host starts a lookup,
 * and AddIplist brings the answer and fills the host's address slots. PickIp then chooses among
 * the usable addresses, while BlockIp, NoteAttemptEnd and UpdateCidTraffic feed errors, pauses and
 * traffic back into later choices. addressMap_ ties an IP to its host and slot, and most calls
 * made after a lookup go through it. OnTimer must run regularly, because it restarts failed
 * lookups, ends masks and opens the per-tick allowance again.
 */
#include "p2sp/sources/P2SPHOST.h"

#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/TaskAddress.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>

namespace {

// Shared by every P2SPHOST in the process: switching it on admits backup hosts for all of them.
volatile long g_backupZone = 0;

uint32_t SystemTick() { return GetTickCount(); }

std::wstring Upper(std::wstring text)
{
    UpperCaseW(text);
    return text;
}

// A substring search, so both texts must already be in upper case. An empty host is refused
// because find would report a match at position 0 in any zone text.
bool ContainsHost(const std::wstring& zone, const std::wstring& upperHost)
{
    return !zone.empty() && !upperHost.empty() && zone.find(upperHost) != std::wstring::npos;
}

template <typename T>
void Shuffle(std::vector<T>& items)
{
    // Walks from the last place down and swaps each with a place drawn from those not yet fixed,
    // so RandomIndex(i) has to stay below i.
    for (size_t i = items.size(); i > 1; --i)
        std::swap(items[i - 1], items[RandomIndex(static_cast<uint32_t>(i))]);
}

} // namespace

bool IsBackupZoneOn() { return g_backupZone != 0; }
void SwitchBackupZoneOn() { InterlockedExchange(&g_backupZone, 1); }
void ResetBackupZoneForTest() { InterlockedExchange(&g_backupZone, 0); }

P2SPHOST::P2SPHOST() : clock_(&SystemTick)
{
    // Together with the kMaxHosts check in __addurl this keeps hosts_ from reallocating as hosts
    // are added.
    hosts_.reserve(kMaxHosts);
    created_ = Now();
}

void P2SPHOST::SetClock(std::function<uint32_t()> clock)
{
    clock_ = clock ? std::move(clock) : std::function<uint32_t()>(&SystemTick);
    // The start time is taken again because ticks of two different clocks cannot be subtracted
    // from each other; Admits measures the task's age from it.
    created_ = Now();
}

// Zones are compared only when a host is added, so set them before AddUrlList; hosts already in
// the table keep their zone and priority.
void P2SPHOST::SetZones(const HostZoneConfig& zones)
{
    zones_ = zones;
    zones_.coolZone = Upper(zones.coolZone.substr(0, 1022));
    zones_.hotZone = Upper(zones.hotZone.substr(0, 1022));
    zones_.backupZone = Upper(zones.backupZone.substr(0, 1022));
}

void P2SPHOST::Event(const wchar_t* name, const std::wstring& text)
{
    if (eventSink_)
        eventSink_(name, text);
}

// The answer has to come back through AddIplist with the same host text, since that is what the
// host is found by.
void P2SPHOST::StartLookup(Host& h)
{
    if (lookup_)
        lookup_(h.host);
}

std::wstring P2SPHOST::HostTextOf(const std::wstring& url, uint16_t* port)
{
    std::wstring rest = url.size() > 7 ? url.substr(7) : std::wstring();
    size_t end = rest.find_first_of(L":/");
    std::wstring host = rest.substr(0, end);
    uint32_t p = 80;
    if (end != std::wstring::npos && rest[end] == L':') {
        p = 0;
        for (size_t i = end + 1; i < rest.size() && iswdigit(rest[i]); ++i)
            p = p * 10 + (rest[i] - L'0');
        // A colon with no digits after it leaves p at 0 and also ends up as port 80.
        if (p == 0 || p > 65535)
            p = 80;
    }
    if (port)
        *port = static_cast<uint16_t>(p);
    return host;
}

// True means that at least one URL was sendable, not that each of them got a host: the results of
// __addurl are not looked at.
bool P2SPHOST::AddUrlList(const std::wstring& list, int budget, int ordered, uint32_t taskId)
{
    if (list.empty()) {
        lastError_ = HOST_ERR_ARGUMENT;
        return false;
    }
    budget_ = budget ? budget : 8;
    ordered_ = ordered;
    taskId_ = taskId;
    std::vector<std::wstring> pieces;
    // The added semicolon ends the last URL too, so the loop needs no special case for it; empty
    // pieces are passed over silently.
    std::wstring text = list + L";";
    size_t at = 0;
    for (size_t semi; (semi = text.find(L';', at)) != std::wstring::npos; at = semi + 1) {
        std::wstring url = text.substr(at, semi - at);
        if (IsSendableHttpUrl(url))
            pieces.push_back(url);
        else if (!url.empty())
            g_EngineLog.Warn(L"[P2SPHOST::AddUrlList] unusable URL dropped: %.200s", url.c_str());
    }
    if (pieces.empty()) {
        // Nothing here could ever be requested: say so now rather than wait for lookups.
        lastError_ = HOST_ERR_ARGUMENT;
        return false;
    }
    if (ordered) {
        // Earlier URLs rank higher: the first gets 8, the second 7, the ninth 0, and later ones go
        // below zero.
        for (size_t i = 0; i < pieces.size(); ++i)
            __addurl(pieces[i], 8 - static_cast<int>(i));
    } else {
        // With equal priorities the order still matters, because the first URL of a host wins and
        // the table can fill up.
        Shuffle(pieces);
        for (const std::wstring& piece : pieces)
            __addurl(piece, 0);
    }
    return true;
}

bool P2SPHOST::__addurl(const std::wstring& url, int priority)
{
    if (hostCount_ >= kMaxHosts) {
        lastError_ = HOST_ERR_TOO_MANY_HOSTS;
        return false;
    }
    if (!IsSendableHttpUrl(url)) {
        lastError_ = HOST_ERR_NOT_HTTP;
        return false;
    }
    uint16_t port = 80;
    std::wstring hostText = HostTextOf(url, &port);
    for (const Host& h : hosts_)
        if (h.host == hostText)
            return true;  // the first URL of a host wins
    hosts_.emplace_back();
    Host& h = hosts_.back();
    ++hostCount_;
    h.url = url;
    h.host = hostText;
    h.port = port;
    h.priority = static_cast<int16_t>(priority);
    h.relookupsLeft = relookups_;
    h.retryStamp = Now();
    // Set before StartLookup, since AddIplist takes an answer only for a pending host and the
    // lookup callback may answer at once.
    h.lookupState = LOOKUP_PENDING;
    std::wstring upper = Upper(hostText);
    // The first matching zone wins, in the order cool, hot, backup. A second URL in an ordered
    // list starts at 7 and rises to 8 if its host is hot, level with an unzoned first URL.
    if (ContainsHost(zones_.coolZone, upper)) {
        h.zone = ZONE_COOL;
        h.priority = static_cast<int16_t>(h.priority - 1);
    } else if (ContainsHost(zones_.hotZone, upper)) {
        h.zone = ZONE_HOT;
        h.priority = static_cast<int16_t>(h.priority + 1);
    } else if (ContainsHost(zones_.backupZone, upper)) {
        h.zone = ZONE_BACKUP;
        h.priority = static_cast<int16_t>(h.priority + 1);
        backupPresent_ = true;
    } else {
        h.zone = ZONE_NONE;
    }
    // One zoned host is enough to turn on sorting by priority; Candidates would otherwise shuffle
    // and the zone's adjustment would have no effect.
    if (h.zone != ZONE_NONE)
        ordered_ = 1;
    g_EngineLog.Info(L"[P2SPHOST::__addurl] %s", url.c_str());
    StartLookup(h);
    return true;
}

// Takes the result of a lookup, with no addresses meaning failure. Only a pending host accepts it,
// so a second answer, or one that arrives after BlockUrl gave the host up, is refused.
bool P2SPHOST::AddIplist(const std::wstring& hostText, const uint32_t* ips, uint32_t count)
{
    Host* host = nullptr;
    for (Host& h : hosts_)
        if (h.host == hostText) {
            host = &h;
            break;
        }
    if (!host || host->lookupState != LOOKUP_PENDING) {
        lastError_ = HOST_ERR_NO_SUCH_HOST;
        return false;
    }
    if (count == 0 || !ips) {
        // The old value is tested, so relookupsLeft counts further lookups: with 1, the first
        // failure leaves 0 and asks for a retry, and the second gives the host up.
        int left = host->relookupsLeft;
        host->relookupsLeft = left - 1;
        if (left < 1) {
            host->lookupState = LOOKUP_GIVEN_UP;
            lastError_ = HOST_ERR_LOOKUP_FAILED;
            return false;
        }
        // Only marks the host; OnTimer starts the new lookup once the retry interval has passed.
        host->lookupState = LOOKUP_RETRY;
        g_EngineLog.Warn(L"[P2SPHOST::AddIplist] reparse host:%s", hostText.c_str());
        return true;
    }
    uint32_t hostIndex = static_cast<uint32_t>(host - &hosts_[0]);
    // The list ends at count or at the first zero address, whichever comes first. This also keeps
    // 0 out of addressMap_, which Redirect relies on when it stores 0 for an unknown target.
    for (uint32_t i = 0; i < count && ips[i] != 0; ++i) {
        uint32_t ip = ips[i];
        if (addressMap_.count(ip))
            continue;  // the host whose lookup gave it first keeps it
        // Takes the first free slot; when all kMaxAddresses are in use the address is left out
        // without an error.
        for (uint32_t slot = 0; slot < kMaxAddresses; ++slot) {
            Address& a = host->addresses[slot];
            if (a.inUse)
                continue;
            a = Address();
            a.inUse = 1;
            // Priority, port and URL are copied from the host, so sorting and PickIp can work from
            // the address alone.
            a.priority = host->priority;
            a.ip = ip;
            a.port = host->port;
            a.url = host->url;
            for (const auto& rule : codeThreshold_)
                a.codeCounts[rule.first] = 0;
            // Holds indexes rather than pointers, so an entry stays right wherever hosts_ keeps
            // its elements.
            addressMap_[ip] = Ref{hostIndex, slot};
            ++host->addressCount;
            break;
        }
    }
    host->lookupState = LOOKUP_DONE;
    for (uint32_t i = 0; i < count; ++i)
        g_EngineLog.Info(L"[P2SPHOST::AddIplist] %s - %s", hostText.c_str(), FormatIpv4(ips[i]).c_str());
    return true;
}

P2SPHOST::Address* P2SPHOST::Find(uint32_t ip)
{
    auto it = addressMap_.find(ip);
    return it == addressMap_.end() ? nullptr : &hosts_[it->second.host].addresses[it->second.slot];
}

const P2SPHOST::Address* P2SPHOST::Find(uint32_t ip) const
{
    auto it = addressMap_.find(ip);
    return it == addressMap_.end() ? nullptr : &hosts_[it->second.host].addresses[it->second.slot];
}

P2SPHOST::Host* P2SPHOST::HostOf(uint32_t ip)
{
    auto it = addressMap_.find(ip);
    return it == addressMap_.end() ? nullptr : &hosts_[it->second.host];
}

const P2SPHOST::Host* P2SPHOST::HostOf(uint32_t ip) const
{
    auto it = addressMap_.find(ip);
    return it == addressMap_.end() ? nullptr : &hosts_[it->second.host];
}

// The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
// it is 512 ms.
bool P2SPHOST::Paused(const Host& h) const { return h.pauseMs != 0 && Now() - h.pauseFrom < h.pauseMs; }

// Pauses belong to the host, so one fruitless attempt holds back all of its addresses.
void P2SPHOST::NoteAttemptEnd(uint32_t ip, bool broughtBytes)
{
    // An attempt begun on a redirected address is charged to the target's host. A target stored as
    // 0 is in no host, and the call then does nothing.
    auto pair = redirects_.find(ip);
    if (pair != redirects_.end())
        ip = pair->second;
    Host* h = HostOf(ip);
    if (!h)
        return;
    if (broughtBytes) {
        h->pauseMs = 0;
        return;
    }
    // Each further attempt without data doubles the pause up to kLastPauseMs; bytes set it back to
    // 0, so the next failure starts again from kFirstPauseMs.
    h->pauseMs = h->pauseMs == 0 ? kFirstPauseMs : std::min(h->pauseMs * 2, kLastPauseMs);
    h->pauseFrom = Now();
    g_EngineLog.Info(L"[P2SPHOST] %s: no data, next attempt in %u ms", h->host.c_str(), h->pauseMs);
}

uint32_t P2SPHOST::PauseLeftMs(uint32_t ip) const
{
    const Host* h = HostOf(ip);
    if (!h || !Paused(*h))
        return 0;
    return h->pauseMs - (Now() - h->pauseFrom);
}

// Decides whether an address may take one more connection now. The address's own state is not
// looked at here; PickIp tests that first.
bool P2SPHOST::Admits(const Host& h, const Address& a) const
{
    if (Paused(h))
        return false;
    if (h.zone == ZONE_BACKUP && !IsBackupZoneOn())
        return false;
    if (a.connsThisTick >= static_cast<uint32_t>(perTickCap_))
        return false;
    // The remaining rules spread connections between hosts, which has no meaning with a single
    // one.
    if (hostCount_ <= 1)
        return true;
    // Age of the task in milliseconds. For the first coolTime seconds, cool and backup hosts are
    // held to coolQuota picks.
    uint32_t t = Now() - created_;
    uint32_t cnt = static_cast<uint32_t>(h.cnt);
    if (t < zones_.coolTime * 1000u && (h.zone == ZONE_COOL || h.zone == ZONE_BACKUP) && cnt >= zones_.coolQuota)
        return false;
    // During the first second each host gets an even share. With a budget of 8 and 3 hosts the
    // share is 2, and cnt is compared before the pick raises it, so counts 0, 1 and 2 pass.
    if (t < 1000)
        return static_cast<uint32_t>(budget_) / hostCount_ >= cnt;
    // Until evenSpread_ seconds have passed, a host is refused once its count exceeds half the
    // budget; after that the count no longer matters.
    return t >= static_cast<uint32_t>(evenSpread_) * 1000u || static_cast<uint32_t>(budget_) / 2 >= cnt;
}

// The pointers lead into hosts_ and serve only for the choice at hand. Sorted means by priority
// when ordered_ is set and shuffled otherwise; unsorted is enough for a caller that compares every
// entry itself.
std::vector<P2SPHOST::Address*> P2SPHOST::Candidates(bool sorted)
{
    std::vector<Address*> list;
    list.reserve(addressMap_.size());
    for (const auto& entry : addressMap_)
        list.push_back(&hosts_[entry.second.host].addresses[entry.second.slot]);
    if (!sorted)
        return list;
    if (ordered_)
        std::stable_sort(list.begin(), list.end(),
                         [](const Address* x, const Address* y) { return x->priority > y->priority; });
    else
        Shuffle(list);
    return list;
}

// ok counts picks, not successful transfers; PickIp divides traffic by it. pickedPass1 takes the
// address out of pass 1 from now on.
void P2SPHOST::MarkPicked(Address& a)
{
    a.pickedPass1 = 1;
    a.connsThisTick = static_cast<uint16_t>(a.connsThisTick + 1);
    a.ok += 1;
    if (Host* h = HostOf(a.ip))
        h->cnt += 1;
}

bool P2SPHOST::PickIp(HostPick* pick)
{
    if (!pick) {
        lastError_ = HOST_ERR_ARGUMENT;
        return false;
    }
    if (hostCount_ == 0) {
        lastError_ = HOST_ERR_NO_HOSTS;
        return false;
    }
    // Candidates come from addressMap_, so HostOf finds a host for each and can be dereferenced
    // without a check.
    Address* winner = nullptr;
    // Pass 1: every address once before any is used again.
    for (Address* a : Candidates(true))
        if (a->state == IP_USABLE && !a->pickedPass1 && Admits(*HostOf(a->ip), *a)) {
            winner = a;
            break;
        }
    // Pass 2: the best traffic score, when it is worth anything.
    if (!winner) {
        uint32_t best = 0;
        for (Address* a : Candidates(false)) {
            // An address with no picks has no traffic to judge, and with no errors either its
            // divisor would be 0.
            if (a->state != IP_USABLE || a->ok == 0 || !Admits(*HostOf(a->ip), *a))
                continue;
            // Bytes per pick, with one error weighing as much as four picks: 60000 bytes, 2 picks
            // and 2 errors give 60000 / 10 = 6000.
            uint32_t score = a->vol / (a->ok + 4u * static_cast<uint32_t>(a->err));
            if (!winner || score > best) {
                winner = a;
                best = score;
            }
        }
        // Below 1024 bytes per weighted pick the score says too little, and pass 3 goes by
        // priority or chance instead.
        if (winner && best < 1024)
            winner = nullptr;
    }
    // Pass 3: anything usable.
    if (!winner) {
        for (Address* a : Candidates(true))
            if (a->state == IP_USABLE && Admits(*HostOf(a->ip), *a)) {
                winner = a;
                break;
            }
    }
    if (!winner) {
        g_EngineLog.Info(L"[P2SPHOST::PickIp] no IP available");
        // Addresses that were redirected away never come back by themselves: they do not
        // count as pending, so that a dead redirect target cannot keep the task waiting.
        bool pending = false;
        // Pending tells the caller that waiting can help: a lookup may still answer, a mask runs
        // out in OnTimer, and a usable address was only held back by Admits.
        for (const Host& h : hosts_)
            if (h.lookupState == LOOKUP_PENDING || h.lookupState == LOOKUP_RETRY)
                pending = true;
        for (const auto& entry : addressMap_) {
            uint32_t state = hosts_[entry.second.host].addresses[entry.second.slot].state;
            if (state == IP_USABLE || state == IP_MASKED)
                pending = true;
        }
        lastError_ = pending ? HOST_ERR_IP_PENDING : HOST_ERR_NO_IP;
        return false;
    }
    MarkPicked(*winner);
    pick->ip = winner->ip;
    pick->port = winner->port;
    pick->connsThisTick = winner->connsThisTick;
    pick->ok = winner->ok;
    pick->err = winner->err;
    pick->maskTicks = winner->maskTicks;
    pick->state = winner->state;
    pick->url = winner->url;
    pick->vol = winner->vol;
    g_EngineLog.Info(L"[P2SPHOST::PickIp] IP: %s, traffic: %d, file: %s", FormatIpv4(winner->ip).c_str(),
                     static_cast<int>(winner->vol), winner->url.c_str());
    return true;
}

// Needs no resolved address: any host that has not been given up will do, even one whose lookup is
// still running.
bool P2SPHOST::PickHostUrl(std::wstring* url)
{
    if (!url) {
        lastError_ = HOST_ERR_ARGUMENT;
        return false;
    }
    std::vector<Host*> order;
    for (Host& h : hosts_)
        order.push_back(&h);
    Shuffle(order);
    for (Host* h : order)
        if (h->lookupState != LOOKUP_GIVEN_UP) {
            *url = h->url;
            return true;
        }
    lastError_ = HOST_ERR_NO_HOSTS;
    return false;
}

// Sets how many errors of a code block an address and how long each earlier one masks it. A
// threshold of 0 is ignored and leaves an existing rule as it was.
void P2SPHOST::SetCodeRule(uint32_t code, uint32_t threshold, uint32_t maskTicks)
{
    if (threshold == 0)
        return;
    bool known = codeThreshold_.count(code) != 0;
    codeThreshold_[code] = threshold;
    codeMask_[code] = maskTicks;
    for (Host& h : hosts_)
        for (Address& a : h.addresses) {
            if (!a.inUse)
                continue;
            // A new code starts counting from zero on addresses that exist already; AddIplist does
            // the same for addresses that come later.
            if (!known) {
                a.codeCounts[code] = 0;
                continue;
            }
            // A changed rule applies at once: counts that already reach the new threshold block
            // the address, and a running mask is shortened but never lengthened.
            if (a.codeCounts[code] >= threshold)
                a.state = IP_BLOCKED;
            if (a.maskTicks > maskTicks)
                a.maskTicks = maskTicks;
        }
}

// With a threshold of 3, the first two errors of a code mask the address and the third blocks it.
// A code without a rule blocks at the first error.
bool P2SPHOST::BlockIp(uint32_t ip, uint32_t code)
{
    auto rule = codeThreshold_.find(code);
    if (rule == codeThreshold_.end())
        return BlockIp(ip);
    Address* a = Find(ip);
    if (!a) {
        g_EngineLog.Warn(L"[P2SPHOST::BlockIp] invalid IP: %s", FormatIpv4(ip).c_str());
        lastError_ = HOST_ERR_NO_SUCH_IP;
        return false;
    }
    uint32_t count = ++a->codeCounts[code];
    if (count < rule->second) {
        // A blocked address stays blocked: a later error only counts.
        if (a->state != IP_BLOCKED) {
            a->state = IP_MASKED;
            a->maskTicks = codeMask_[code];
        }
        g_EngineLog.Info(L"[P2SPHOST::BlockIp] mask error(%d-%d). IP: %s", static_cast<int>(code),
                         static_cast<int>(count), FormatIpv4(ip).c_str());
    } else {
        a->state = IP_BLOCKED;
        g_EngineLog.Info(L"[P2SPHOST::BlockIp] too much error(%d-%d). IP: %s", static_cast<int>(code),
                         static_cast<int>(rule->second), FormatIpv4(ip).c_str());
    }
    a->err += 1;
    return true;
}

bool P2SPHOST::BlockIp(uint32_t ip)
{
    Address* a = Find(ip);
    if (!a) {
        g_EngineLog.Warn(L"[P2SPHOST::BlockIp] invalid IP: %s", FormatIpv4(ip).c_str());
        lastError_ = HOST_ERR_NO_SUCH_IP;
        return false;
    }
    Event(L"HTTP_BLOCKIP", L"IP:" + FormatIpv4(ip));
    a->state = IP_BLOCKED;
    a->err += 1;
    g_EngineLog.Info(L"[P2SPHOST::BlockIp] IP: %s", FormatIpv4(ip).c_str());
    return true;
}

// Matches the exact URL stored for a host, so a URL that was passed over because its host was
// already listed is not found.
bool P2SPHOST::BlockUrl(const std::wstring& url)
{
    if (url.empty()) {
        lastError_ = HOST_ERR_ARGUMENT;
        return false;
    }
    for (Host& h : hosts_) {
        if (h.url != url)
            continue;
        // Giving the lookup up as well keeps a late answer from adding usable addresses and keeps
        // OnTimer and PickHostUrl away from the host.
        h.lookupState = LOOKUP_GIVEN_UP;
        for (Address& a : h.addresses)
            if (a.inUse)
                a.state = IP_BLOCKED;
        g_EngineLog.Info(L"[P2SPHOST::BlockUrl] URL: %s", url.c_str());
        return true;
    }
    g_EngineLog.Warn(L"[P2SPHOST::BlockUrl] invalid URL: %s", url.c_str());
    lastError_ = HOST_ERR_NO_SUCH_HOST;
    return false;
}

// Moves a task from the host of ip to the host of newUrl. False means nothing was moved and the
// old host stays in use.
bool P2SPHOST::Redirect(uint32_t ip, const std::wstring& newUrl)
{
    if (newUrl.empty()) {
        lastError_ = HOST_ERR_ARGUMENT;
        return false;
    }
    Host* old = HostOf(ip);
    if (!old)
        return false;
    // A redirect within the same host leaves the host as it is (the connection follows it by
    // itself), and so does a target the table refuses: marking the host redirected away would
    // leave it with no address and nothing to replace them.
    bool http = newUrl.size() >= 7 && _wcsnicmp(newUrl.c_str(), L"HTTP://", 7) == 0;
    if (!http)
        return false;
    // The port is not asked for, so a redirect to another port of the same host counts as staying
    // there.
    std::wstring newHost = HostTextOf(newUrl, nullptr);
    if (newHost == old->host)
        return true;
    std::wstring oldHost = old->host;
    int16_t priority = old->priority;
    if (!__addurl(newUrl, priority))
        return false;
    old = HostOf(ip);  // the host list may have grown
    // The whole host is retired, not just the address that was redirected; a later redirect from
    // another of its addresses finds this done.
    if (old->lookupState != LOOKUP_REDIRECTED) {
        old->lookupState = LOOKUP_REDIRECTED;
        for (Address& a : old->addresses)
            if (a.inUse)
                a.state = IP_REDIRECTED;
    }
    // Only a target written as a dotted address is known at this point; a host name leaves 0.
    // inet_addr reports text it cannot parse as 0xFFFFFFFF, which becomes 0 too.
    uint32_t newIp = 0;
    bool dotted = !newHost.empty() && newHost.find_first_not_of(L"0123456789.") == std::wstring::npos;
    if (dotted)
        newIp = inet_addr(WideToAnsi(newHost).c_str());
    if (newIp == 0xFFFFFFFFu)
        newIp = 0;
    if (Address* a = Find(ip)) {
        // emplace keeps the first target stored for an address, so a later redirect of the same
        // one does not replace it.
        redirects_.emplace(ip, newIp);
        MarkPicked(*a);
    }
    return true;
}

void P2SPHOST::UpdateCidTraffic(uint32_t ip, uint32_t bytes)
{
    // Bytes reported under the old address are credited to the redirect target, where they count
    // towards its score in PickIp.
    auto pair = redirects_.find(ip);
    if (pair != redirects_.end())
        ip = pair->second;
    Address* a = Find(ip);
    if (!a) {
        g_EngineLog.Info(L"[P2SPHOST::UpdateCidTraffic] ip(%s) not mapped!", FormatIpv4(ip).c_str());
        return;
    }
    a->vol += bytes;
    Host* h = HostOf(ip);
    h->vol += bytes;
    if (bytes)
        h->pauseMs = 0;
}

// The relookup count is copied into a host when it is added, so set it before AddUrlList; the
// interval is read at each OnTimer call. Zero becomes 1 for both.
void P2SPHOST::SetRetry(int relookups, int intervalSeconds)
{
    relookups_ = relookups ? relookups : 1;
    retryInterval_ = intervalSeconds ? intervalSeconds : 1;
}

void P2SPHOST::SetIntervals(int evenSeconds, int perTickCap)
{
    evenSpread_ = evenSeconds ? evenSeconds : 1;
    // A cap of 0 would make Admits refuse every address.
    perTickCap_ = perTickCap ? perTickCap : 1;
}

// One call is one tick, the unit in which masks and the per-tick connection cap are counted.
void P2SPHOST::OnTimer()
{
    uint32_t now = Now();
    for (Host& h : hosts_) {
        // The stamp dates from when the host was added or last retried, not from the failure, so a
        // lookup that failed slowly may be repeated at the next tick.
        if (h.lookupState == LOOKUP_RETRY && now - h.retryStamp > static_cast<uint32_t>(retryInterval_) * 1000u) {
            h.retryStamp = now;
            h.lookupState = LOOKUP_PENDING;
            StartLookup(h);
        }
    }
    for (Host& h : hosts_)
        for (Address& a : h.addresses) {
            if (!a.inUse)
                continue;
            if (a.state == IP_MASKED) {
                // The mask ends on the call after the count reaches 0: with maskTicks at 2, the
                // third call makes the address usable.
                if (a.maskTicks == 0)
                    a.state = IP_USABLE;
                else
                    a.maskTicks -= 1;
            }
            a.connsThisTick = 0;
        }
}

// Lists addresses first and then hosts, numbered from 1, inside one pair of angle brackets. A copy
// stays in status_.
std::string P2SPHOST::GetStatString()
{
    std::string s = "<";
    char line[2048];
    for (const auto& entry : addressMap_) {
        const Host& h = hosts_[entry.second.host];
        const Address& a = h.addresses[entry.second.slot];
        snprintf(line, sizeof line, "%s:%d-HOST(%s)-VOL(%u)-OK(%d)-ERR(%d),", FormatIpv4A(a.ip).c_str(), a.port,
                 WideToAnsi(h.host).c_str(), a.vol, static_cast<int>(a.ok), a.err);
        s += line;
    }
    for (size_t i = 0; i < hosts_.size(); ++i) {
        const Host& h = hosts_[i];
        snprintf(line, sizeof line, "HOST%d(%s)-PRI(%d)-ZONE(%d)-VOL(%u)-CNT(%d),", static_cast<int>(i + 1),
                 WideToAnsi(h.host).c_str(), h.priority, static_cast<int>(h.zone), h.vol, h.cnt);
        s += line;
    }
    s += ">";
    status_ = s;
    return s;
}

bool P2SPHOST::GetHostInfo(uint32_t index, HostInfo* info) const
{
    if (index >= hosts_.size() || !info)
        return false;
    // The values below are given by position, so their order must follow the fields of HostInfo.
    const Host& h = hosts_[index];
    *info = HostInfo{h.url, h.host, h.port, h.priority, h.cnt, h.zone, h.vol, h.lookupState, h.relookupsLeft,
                     static_cast<uint32_t>(h.addressCount)};
    return true;
}

// Returns the address state, or -1 for an unknown address, in which case the outputs stay
// untouched. Each output pointer may be null.
int P2SPHOST::GetAddressState(uint32_t ip, uint32_t* ok, int32_t* err, uint32_t* maskTicks, uint32_t* vol) const
{
    const Address* a = Find(ip);
    if (!a)
        return -1;
    if (ok)
        *ok = a->ok;
    if (err)
        *err = a->err;
    if (maskTicks)
        *maskTicks = a->maskTicks;
    if (vol)
        *vol = a->vol;
    return static_cast<int>(a->state);
}
