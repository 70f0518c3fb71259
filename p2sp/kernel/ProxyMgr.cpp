/*
 * Works out which proxy a connection has to use, and with which login, from the user's settings,
 * the system's Internet Explorer settings or a PAC script. LoadSettings fills cur_ and
 * RefreshIESettings renews it later; a script comes from a file or a background thread, and
 * GetProxyAddrW answers from cur_ or by evaluating the script. NotifyWinPop asks for a login and
 * OnCredentialResult takes the answer. lock_ guards settings, script and logins, pacLock_ the
 * thread's handle and input. Methods such as ApplyIeSettings and TakeScript lock lock_ themselves,
 * so their callers must not hold it, while FindPacCredentials expects it held.
 */
#include "p2sp/kernel/ProxyMgr.h"

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/PacEvaluator.h"
#include "p2sp/kernel/PacText.h"
#include "p2sp/ui/ProxyMgrPrompt.h"
#include "p2sp/kernel/ProxySettings.h"
#include "p2sp/kernel/ProxySettingsStore.h"
#include "p2sp/sources/HttpClient.h"
#include "p2sp/sources/HttpConnection.h"

#include "KyvSettings.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <cstdio>
#include <cwchar>
#include <vector>

CProxyMgr g_ProxyMgr;

namespace {

// Reads a fixed array that may be filled to its last place without a terminating zero: the length
// stops at capacity, which therefore must not exceed the array's size.
std::wstring Bounded(const wchar_t* text, size_t capacity)
{
    return std::wstring(text, wcsnlen(text, capacity));
}

// Copies text into a record field; false (and the field empty) when it does not fit.
template <size_t N>
bool CopyField(wchar_t (&field)[N], const std::wstring& text)
{
    // The terminating zero needs a place too: a field of 50 takes 49 characters. A longer text is
    // refused rather than cut, because a shortened host or password would be a different one.
    if (text.size() >= N) {
        field[0] = 0;
        return false;
    }
    wmemcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// Names a PAC proxy's login both in pacCredentials_ and in the settings store, so the two must use
// the same form: host proxy.lan with port 8080 gives proxy.lan_8080.
std::wstring CredentialKey(const std::wstring& host, uint32_t port)
{
    return host + L"_" + std::to_wstring(port);
}

bool ContainsNoCase(const std::wstring& text, const wchar_t* part)
{
    size_t n = wcslen(part);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (_wcsnicmp(text.c_str() + i, part, n) == 0)
            return true;
    return false;
}

size_t FindNoCase(const std::wstring& text, const wchar_t* part)
{
    size_t n = wcslen(part);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (_wcsnicmp(text.c_str() + i, part, n) == 0)
            return i;
    return std::wstring::npos;
}

bool SystemReadIe(IeProxyConfig* config)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie = {};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie))
        return false;
    config->autoDetect = ie.fAutoDetect != FALSE;
    // Texts longer than the manager keeps are not taken.
    auto take = [](LPWSTR text, std::wstring* out) {
        // The strings belong to the caller once WinHTTP has returned them, so each is freed
        // whether or not it is taken. A text of 1024 characters or more leaves the setting empty,
        // as if it were not configured.
        out->clear();
        if (text) {
            size_t n = wcsnlen(text, 1024);
            if (n < 1024)
                out->assign(text, n);
            GlobalFree(text);
        }
    };
    take(ie.lpszAutoConfigUrl, &config->autoConfigUrl);
    take(ie.lpszProxy, &config->proxy);
    if (ie.lpszProxyBypass)
        GlobalFree(ie.lpszProxyBypass);
    return true;
}

std::string SystemDnsDomain()
{
    ULONG size = 0;
    // The first call tries with room for one FIXED_INFO. When the list of DNS servers needs more,
    // Windows reports the size it wants and the second call uses a buffer of that size.
    std::vector<char> buffer(sizeof(FIXED_INFO));
    size = static_cast<ULONG>(buffer.size());
    DWORD rc = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(size, 0);
        rc = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
    }
    if (rc != ERROR_SUCCESS)
        return std::string();
    const FIXED_INFO* info = reinterpret_cast<const FIXED_INFO*>(buffer.data());
    return std::string(info->DomainName, strnlen(info->DomainName, sizeof info->DomainName));
}

// The PAC file over HTTP: no proxy, the whole file kept; at most a minute in all.
bool SystemFetch(const std::wstring& url, HANDLE stop, std::string* body)
{
    HANDLE notify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!notify)
        return false;
    // The inner block makes the client go out of scope before the event is closed, as the client
    // was given that handle for its notifications.
    bool ok = false;
    {
        HttpClient client;
        HttpOpenRequest open;
        open.url = url;
        open.keepBodyLimit = CProxyMgr::kMaxScriptBytes;
        open.setTimeouts = true;
        open.connectMs = 10000;
        open.sendMs = 10000;
        open.receiveMs = 20000;
        bool ready = client.Open(open, notify) && client.Connect(0) && client.Send(0, 0, true);
        const DWORD begin = GetTickCount();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 is 512 ms. The event merely shortens the wait, as the result is looked at
        // after each 100 ms in any case, which also bounds the delay after a stop.
        while (ready && GetTickCount() - begin < 60000) {
            if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
                break;
            WaitForSingleObject(notify, 100);
            HttpClientResult r = client.Result();
            if (r.status >= 400)
                break;
            if (r.bodyComplete) {
                // The answer must declare a length and deliver that much: 900 bytes of a declared
                // 1000 are refused, and bytes beyond the length are cut off. A script that broke
                // off part-way could otherwise be taken as complete.
                if (r.hasLength && r.length != 0 && r.body.size() >= r.length) {
                    body->assign(r.body, 0, static_cast<size_t>(r.length));
                    ok = true;
                }
                break;
            }
            if (r.closeReason != 0)
                break;
        }
        client.Close();
    }
    CloseHandle(notify);
    return ok;
}


void SystemPost(const ProxyCredential& record)
{
    g_TaskMgr.SendMsgData(0, KMSG_PROXY_CREDENTIALS, &record, sizeof record);
}

} // namespace

CProxyMgr::CProxyMgr() = default;

CProxyMgr::~CProxyMgr()
{
    if (pacStop_)
        CloseHandle(pacStop_);
    if (probeCancel_)
        CloseHandle(probeCancel_);
}

void CProxyMgr::Reset()
{
    std::lock_guard<std::mutex> hold(lock_);
    cur_ = Current();
    script_.clear();
    hasScript_ = false;
    // Tells an evaluation still running on a copy of the old script that its outcome no longer
    // concerns the current state; GetProxyAddrW compares the number before it changes the mode.
    ++scriptGeneration_;
    // The map's records hold passwords in plain text, so their bytes are overwritten before the
    // memory is given back.
    for (auto& entry : pacCredentials_)
        SecureZeroMemory(&entry.second, sizeof entry.second);
    pacCredentials_.clear();
    proxytype_ = 1;
    promptOpen_ = false;
    ieAutoDetect_ = false;
    ieUrl_.clear();
    ieProxy_.clear();
    appliedUrl_.clear();
    appliedProxy_.clear();
    readTick_ = 0;
}

uint32_t CProxyMgr::Now() { return hooks_.clock ? hooks_.clock() : GetTickCount(); }

ProxySettingsStore& CProxyMgr::Store()
{
    if (!hooks_.store)
        hooks_.store = std::make_shared<ProxySettingsStore>();
    return *hooks_.store;
}

std::string CProxyMgr::DnsDomain() { return hooks_.dnsDomain ? hooks_.dnsDomain() : SystemDnsDomain(); }

bool CProxyMgr::ReadIe(IeProxyConfig* config) { return hooks_.readIe ? hooks_.readIe(config) : SystemReadIe(config); }

void CProxyMgr::Start()
{
    // Both events are manual-reset: once set, they stay set for each later look until ResetEvent,
    // so a stop is not used up by the first wait that sees it.
    if (!probeCancel_)
        probeCancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pacStop_)
        pacStop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void CProxyMgr::Stop()
{
    if (!hooks_.prompt)
        ProxyMgrPrompt::Close();
    {
        std::lock_guard<std::mutex> hold(lock_);
        promptOpen_ = false;
    }
    // The handle is taken out under pacLock_, but the wait happens without it. PacThreadEntry
    // needs that lock to copy its input, so a thread just started could not get on, and the wait
    // would run to its full 15 seconds.
    HANDLE thread = nullptr;
    {
        std::lock_guard<std::mutex> hold(pacLock_);
        thread = pacThread_;
        pacThread_ = nullptr;
        if (thread && pacStop_)
            SetEvent(pacStop_);
    }
    if (thread) {
        // The fetch looks at the stop event every 100 ms.
        WaitForSingleObject(thread, 15000);
        CloseHandle(thread);
    }
    // The event would otherwise still be set for the next fetch and end it at its first look.
    if (pacStop_)
        ResetEvent(pacStop_);
    if (probeCancel_) {
        CloseHandle(probeCancel_);
        probeCancel_ = nullptr;
    }
}

std::wstring CProxyMgr::DecodeStoredPassword(const std::wstring& hex)
{
    std::string narrow;
    for (wchar_t c : hex) {
        // The stored form is hexadecimal text, so a character outside ASCII means the value is not
        // one of ours. It gives an empty password instead of being narrowed into some other byte.
        if (c > 0x7F)
            return std::wstring();
        narrow.push_back(static_cast<char>(c));
    }
    std::string key = hooks_.passwordKeyText.empty() ? KYV_PROXY_PASSWORD_KEY : hooks_.passwordKeyText;
    std::string plain = ProxySettings::DecodePassword(narrow, ProxySettings::MakeKey(key));
    // The narrow copy of the password is wiped as soon as the wide one exists. A result longer
    // than kMaxCredentialChars is dropped whole, since part of a password is of no use.
    std::wstring wide = AnsiToWide(plain);
    SecureZeroMemory(&plain[0], plain.size());
    if (wide.size() > kMaxCredentialChars)
        return std::wstring();
    return wide;
}

void CProxyMgr::LoadSettings()
{
    ProxySettingsStore& store = Store();
    uint32_t type = 0;
    // Without a store the type stays 0, which ends in a direct connection. With a store but no
    // value yet, 1 (follow the Internet Explorer settings) is written back, so that the choice is
    // there for the next start.
    if (store.Available()) {
        if (!store.ReadDword(L"proxytype", &type)) {
            store.WriteDword(L"proxytype", 1);
            type = 1;
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        proxytype_ = type;
    }
    if (type == 1) {
        std::wstring ieproxy;
        store.ReadText(L"ieproxy", &ieproxy);
        ApplyIeSettings(ieproxy);
    } else if (type == 2) {
        uint32_t custom = 1;
        bool haveType = store.ReadDword(L"customproxytype", &custom);
        std::wstring text;
        ProxyRecordFields fields;
        // A custom proxy counts when its type is 0 (read from customhttp) or 2 (from customsocks)
        // and its record parses within the length limits. Any failure on the way gives a direct
        // connection. The store is read and the password decoded before lock_ is taken, so other
        // threads do not wait for that.
        bool parsed = haveType && (custom == 0 || custom == 2) &&
                      store.ReadText(custom == 0 ? L"customhttp" : L"customsocks", &text) &&
                      ProxySettings::ParseRecord(text, &fields) && fields.host.size() <= kMaxHostChars &&
                      fields.user.size() <= kMaxCredentialChars;
        std::wstring password = parsed && fields.count > 3 ? DecodeStoredPassword(fields.password) : std::wstring();
        std::lock_guard<std::mutex> hold(lock_);
        if (parsed) {
            cur_.mode = custom == 2 ? MODE_CUSTOM_SOCKS : MODE_CUSTOM_HTTP;
            cur_.host = fields.host;
            cur_.port = fields.port;
            // A record of three fields or fewer carries no login; user, password and authType in
            // cur_ are then left as they are.
            if (fields.count > 3) {
                cur_.user = fields.user;
                cur_.authType = fields.authType;
                cur_.password = password;
            }
        } else {
            cur_.mode = MODE_DIRECT;
        }
        SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
    } else {
        std::lock_guard<std::mutex> hold(lock_);
        cur_.mode = MODE_DIRECT;
    }
    // Set last, so the refresh interval counts from the end of the load and not from its
    // beginning.
    std::lock_guard<std::mutex> hold(lock_);
    readTick_ = Now();
}

void CProxyMgr::ApplyIeSettings(const std::wstring& ieproxy)
{
    g_EngineLog.Info(L"[P2SP_DetectIEProxySetting] 开始检测...");
    IeProxyConfig config;
    bool read = ReadIe(&config);
    {
        std::lock_guard<std::mutex> hold(lock_);
        ieAutoDetect_ = config.autoDetect;
        ieUrl_ = config.autoConfigUrl;
        ieProxy_ = config.proxy;
        // Remembers the texts this run was based on; RefreshIESettings compares against them to
        // see whether anything has changed. They are stored even when the result is a direct
        // connection, or the same empty settings would look new at each refresh.
        appliedUrl_ = config.autoConfigUrl;
        appliedProxy_ = config.proxy;
        if (!read || (config.proxy.empty() && config.autoConfigUrl.empty() && !config.autoDetect)) {
            cur_.mode = MODE_DIRECT;
            return;
        }
    }
    if (!config.proxy.empty()) {
        PacProxyEntry entry = PacText::ParseIeProxyText(config.proxy);
        if (entry.kind != 0) {
            ProxyRecordFields fields;
            // The saved login belongs to one proxy. If the record names host a with port 8080 and
            // the system now says host b with port 8080, it is not used, so a password does not go
            // to a proxy it was not entered for.
            bool matches = ProxySettings::ParseRecord(ieproxy, &fields) && fields.host == entry.host &&
                           fields.port == entry.port && fields.user.size() <= kMaxCredentialChars;
            std::wstring password = matches ? DecodeStoredPassword(fields.password) : std::wstring();
            std::lock_guard<std::mutex> hold(lock_);
            cur_.host = entry.host;
            cur_.port = entry.port;
            cur_.mode = entry.kind == 2 ? MODE_IE_SOCKS : MODE_IE_HTTP;
            if (matches) {
                if (!fields.user.empty())
                    cur_.user = fields.user;
                cur_.authType = fields.authType;
                if (!password.empty())
                    cur_.password = password;
            }
            SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
        }
    }
    bool pacStarted = false;
    // A script takes precedence over the fixed proxy set above. With an http address that proxy
    // serves until the thread has fetched the script and TakeScript changes the mode; if the fetch
    // fails, it simply stays in force.
    if (!config.autoConfigUrl.empty()) {
        if (ContainsNoCase(config.autoConfigUrl, L"http://")) {
            StartPacThread(config.autoConfigUrl, config.autoDetect);
            pacStarted = true;
        } else if (ReadPacFile(config.autoConfigUrl)) {
            std::lock_guard<std::mutex> hold(lock_);
            cur_.mode = MODE_PAC;
        }
    }
    // When the http branch has started the thread, that thread already knows about automatic
    // detection and tries it first, so a second start is not needed.
    if (config.autoDetect && !pacStarted)
        StartPacThread(config.autoConfigUrl, true);
}

void CProxyMgr::RefreshIESettings()
{
    uint32_t now = Now();
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Unsigned subtraction keeps the interval right across a wrap of the tick count. At
        // exactly kRefreshMs the settings still count as fresh.
        if (now - readTick_ <= kRefreshMs)
            return;
    }
    ProxySettingsStore& store = Store();
    uint32_t type = 0;
    if (store.Available() && !store.ReadDword(L"proxytype", &type)) {
        store.WriteDword(L"proxytype", 1);
        type = 1;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        proxytype_ = type;
    }
    if (type == 1) {
        IeProxyConfig config;
        bool read = ReadIe(&config);
        bool same;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // A failed read never counts as unchanged, so it goes through ApplyIeSettings and ends
            // in a direct connection. Comparing first avoids fetching the script again at each
            // refresh; letter case alone is no change.
            same = read && config.autoDetect == ieAutoDetect_ && _wcsicmp(config.autoConfigUrl.c_str(), appliedUrl_.c_str()) == 0 &&
                   _wcsicmp(config.proxy.c_str(), appliedProxy_.c_str()) == 0;
        }
        if (!same) {
            std::wstring ieproxy;
            store.ReadText(L"ieproxy", &ieproxy);
            ApplyIeSettings(ieproxy);
        }
    }
    std::lock_guard<std::mutex> hold(lock_);
    readTick_ = Now();
}

bool CProxyMgr::ReadPacFile(const std::wstring& url)
{
    size_t at = FindNoCase(url, L"file://");
    if (at == std::wstring::npos || at + 7 >= url.size())
        return false;
    std::wstring path = url.substr(at + 7);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> hold(lock_);
        script_.clear();
        hasScript_ = false;
        ++scriptGeneration_;
        return false;
    }
    LARGE_INTEGER size = {};
    std::string bytes;
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<uint64_t>(size.QuadPart) <= kMaxScriptBytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // ReadFile is skipped for an empty file, which counts as read and leaves an empty script.
        // A short read is a failure, because the rest of the script would be missing.
        ok = bytes.empty() || (ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                               got == bytes.size());
    }
    CloseHandle(file);
    std::lock_guard<std::mutex> hold(lock_);
    // From here the old script is gone whether the read worked or not. The mode is left to the
    // caller, which sets MODE_PAC when this returns true.
    ++scriptGeneration_;
    hasScript_ = ok;
    script_ = ok ? std::move(bytes) : std::string();
    return ok;
}

void CProxyMgr::StartPacThread(const std::wstring& url, bool autoDetect)
{
    std::lock_guard<std::mutex> hold(pacLock_);
    // The input is stored before the check for a running thread, so a thread that has not yet
    // copied it picks up the newer values.
    pacUrl_ = url;
    pacAutoDetect_ = autoDetect;
    if (pacThread_) {
        // A wait of 0 ms just asks whether the thread has ended. Its handle is still open then and
        // has to be closed before a new one takes its place.
        if (WaitForSingleObject(pacThread_, 0) != WAIT_OBJECT_0)
            return;  // one at a time
        CloseHandle(pacThread_);
        pacThread_ = nullptr;
    }
    if (pacStop_)
        ResetEvent(pacStop_);
    pacThread_ = CreateThread(nullptr, 0, &PacThreadEntry, this, 0, nullptr);
}

DWORD WINAPI CProxyMgr::PacThreadEntry(void* self)
{
    CProxyMgr* mgr = static_cast<CProxyMgr*>(self);
    std::wstring url;
    bool autoDetect;
    {
        std::lock_guard<std::mutex> hold(mgr->pacLock_);
        url = mgr->pacUrl_;
        autoDetect = mgr->pacAutoDetect_;
    }
    mgr->RunPacThread(url, autoDetect);
    return 0;
}

void CProxyMgr::RunPacThread(const std::wstring& url, bool autoDetect)
{
    // Automatic detection goes first, and the configured address is tried when detection finds no
    // address or its fetch fails. The first script fetched ends the run.
    if (autoDetect) {
        std::string wpad = PacText::WpadUrl(DnsDomain());
        if (!wpad.empty() && FetchPac(AnsiToWide(wpad)))
            return;
    }
    if (!url.empty())
        FetchPac(url);
}

bool CProxyMgr::FetchPac(const std::wstring& url)
{
    std::string body;
    bool ok = hooks_.fetch ? hooks_.fetch(url, pacStop_, &body) : SystemFetch(url, pacStop_, &body);
    // An empty, oversized or failed answer leaves the present script and mode as they are. The
    // fetch runs without lock_, so GetProxyAddrW can go on answering for the up to a minute it may
    // take.
    if (!ok || body.empty() || body.size() > kMaxScriptBytes)
        return false;
    TakeScript(std::move(body));
    return true;
}

void CProxyMgr::TakeScript(std::string&& script)
{
    // Script, flag, generation and mode change under one lock, so GetProxyAddrW cannot see the new
    // mode together with the old script.
    std::lock_guard<std::mutex> hold(lock_);
    script_ = std::move(script);
    hasScript_ = true;
    ++scriptGeneration_;
    cur_.mode = MODE_PAC;
}

bool CProxyMgr::WaitPacThread(DWORD ms)
{
    HANDLE thread = nullptr;
    {
        std::lock_guard<std::mutex> hold(pacLock_);
        if (!pacThread_)
            return true;
        // Waits on a handle of its own, because Stop or StartPacThread may close pacThread_ as
        // soon as pacLock_ is released. No thread at all counts as ended.
        DuplicateHandle(GetCurrentProcess(), pacThread_, GetCurrentProcess(), &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    if (!thread)
        return false;
    bool ended = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

int CProxyMgr::Evaluate(const std::string& script, const std::wstring& url, const std::wstring& host,
                        std::wstring* result)
{
    if (hooks_.evaluate)
        return hooks_.evaluate(script, url, host, result);
    return PacEvaluator::FindProxyForURL(script, url, host, result);
}

// Loads the login for the proxy a script has named into cur_, from the map first and then from the
// settings store. The result goes into the map, so the next connection through the same proxy does
// not read the store again.
void CProxyMgr::FindPacCredentials(uint32_t kind, const std::wstring& host, uint32_t port)
{
    // Called with the lock held.
    std::wstring key = CredentialKey(host, port);
    auto it = pacCredentials_.find(key);
    if (it != pacCredentials_.end()) {
        cur_.user = Bounded(it->second.user, 50);
        cur_.password = Bounded(it->second.password, 50);
        cur_.authType = it->second.authType;
        return;
    }
    std::wstring text;
    ProxyRecordFields fields;
    bool read = Store().ReadText(key, &text) && ProxySettings::ParseRecord(text, &fields) &&
                fields.host.size() <= kMaxHostChars && fields.user.size() < 50;
    if (read) {
        std::wstring password = DecodeStoredPassword(fields.password);
        cur_.host = fields.host;
        cur_.port = fields.port;
        cur_.user = fields.user;
        // Logins must fit fields of 50 with their terminating zero. A longer user name makes the
        // whole record count as unread, while a longer password is replaced by an empty one.
        cur_.password = password.size() < 50 ? password : std::wstring();
        cur_.authType = fields.authType;
        SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
    }
    ProxyCredential record = {};
    record.kind = kind;
    record.authType = cur_.authType;
    record.port = port;
    // SetAuthType looks at this mark: a login that came from the store is written back when its
    // authType changes, any other stays in memory.
    record.remembered = read ? 1 : 0;
    if (CopyField(record.host, host) && CopyField(record.user, cur_.user) && CopyField(record.password, cur_.password))
        pacCredentials_[key] = record;
    SecureZeroMemory(&record, sizeof record);
}

// Returns 1 with all outputs filled, or 0 with none of them touched when no proxy is to be used.
// The proxy type is 1 for HTTP and 2 for SOCKS.
int CProxyMgr::GetProxyAddrW(const std::wstring& url, const std::wstring& host, uint32_t* proxyType, uint32_t* authType,
                             std::wstring* proxyHost, uint16_t* port, std::wstring* user, std::wstring* password)
{
    std::string script;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(lock_);
        uint32_t mode = cur_.mode;
        if (mode >= MODE_CUSTOM_HTTP && mode <= MODE_IE_SOCKS) {
            if (cur_.host.size() > kMaxHostChars || cur_.user.size() > kMaxCredentialChars ||
                cur_.password.size() > kMaxCredentialChars)
                return 0;
            *proxyType = mode == MODE_CUSTOM_HTTP || mode == MODE_IE_HTTP ? 1 : 2;
            *authType = cur_.authType;
            *proxyHost = cur_.host;
            *port = static_cast<uint16_t>(cur_.port);
            *user = cur_.user;
            *password = cur_.password;
            return 1;
        }
        if (mode != MODE_PAC || !hasScript_)
            return 0;
        // The evaluation works on a copy, outside the lock.
        script = script_;
        generation = scriptGeneration_;
    }
    std::wstring result;
    int code = Evaluate(script, url, host, &result);
    if (code != 0) {
        g_EngineLog.Error(L"[CProxyMgr::GetProxyAddrW] P2SP_FindProxyForURL fail");
        std::lock_guard<std::mutex> hold(lock_);
        // A failing script switches to a direct connection, so it is not run again for each
        // request. That holds just for the script that failed: if copy number 5 fails after
        // TakeScript has made it number 6, the new script stays in use.
        if (generation == scriptGeneration_ && cur_.mode == MODE_PAC)
            cur_.mode = MODE_DIRECT;
        return 0;
    }
    PacProxyEntry entry = PacText::ParsePacResult(result);
    if (entry.kind == 0)
        return 0;
    // The lookup writes the login to cur_ and the outputs are read from there. Both need the same
    // hold of the lock, or a lookup for another proxy could come between and mix the two logins.
    std::lock_guard<std::mutex> hold(lock_);
    FindPacCredentials(entry.kind == 1 ? 3 : 4, entry.host, entry.port);
    *proxyType = static_cast<uint32_t>(entry.kind);
    *authType = cur_.authType;
    *proxyHost = entry.host;
    *port = static_cast<uint16_t>(entry.port);
    *user = cur_.user.size() <= kMaxCredentialChars ? cur_.user : std::wstring();
    *password = cur_.password.size() <= kMaxCredentialChars ? cur_.password : std::wstring();
    return 1;
}

bool CProxyMgr::ShowPrompt(const ProxyCredential& record, HWND owner)
{
    if (hooks_.prompt)
        return hooks_.prompt(record, owner);
    // The login is saved before it is posted, and only if the user did not cancel and asked to
    // have it remembered. The callback uses this manager, which must outlive the prompt.
    return ProxyMgrPrompt::Show(record, owner, [this](ProxyCredential& answer) {
        if (!answer.cancelled && answer.remembered)
            SaveCredential(answer);
        PostCredential(answer);
    });
}

void CProxyMgr::PostCredential(const ProxyCredential& record)
{
    if (hooks_.postCredential)
        hooks_.postCredential(record);
    else
        SystemPost(record);
}

// Called with the login a task has tried. If it is still the current one, the user has to be
// asked; if it differs, another answer has come in since, and the task is sent the current login
// without a prompt. Returns 0 for missing arguments or a host too long for the record.
int CProxyMgr::NotifyWinPop(uint32_t taskId, uint32_t proxyType, uint32_t authType, const wchar_t* host, uint32_t port,
                            const wchar_t* user, const wchar_t* password, HWND owner)
{
    if (!host || !user || !password || proxyType == 0)
        return 0;
    g_EngineLog.Info(L"[CProxyMgr::NotifyWinPop] TaskID = %u, ProxyType = %u, ProxyHost = %s", taskId, proxyType,
                     Bounded(host, 2048).c_str());
    ProxyCredential record = {};
    bool prompt = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        uint32_t kind = cur_.mode;
        std::wstring curUser = cur_.user, curPassword = cur_.password;
        if (cur_.mode == MODE_PAC) {
            auto it = pacCredentials_.find(CredentialKey(host, port));
            if (it != pacCredentials_.end()) {
                curUser = Bounded(it->second.user, 50);
                curPassword = Bounded(it->second.password, 50);
                kind = it->second.kind;
            }
        }
        bool same = curUser == user && curPassword == password;
        // One prompt serves all tasks: when two fail with the same login, the first opens it and
        // the second returns at once. The mark stays until OnCredentialResult, Reset or Stop
        // clears it.
        if (same && promptOpen_)
            return 1;
        record.kind = kind;
        record.authType = same ? authType : cur_.authType;
        record.port = port;
        if (!CopyField(record.host, host))
            return 0;
        // Credentials too long for the record were never given by the prompt: ask again.
        CopyField(record.user, curUser);
        CopyField(record.password, curPassword);
        SecureZeroMemory(&curPassword[0], curPassword.size() * sizeof(wchar_t));
        if (same) {
            promptOpen_ = true;
            prompt = true;
        }
    }
    // Showing and posting happen after lock_ is released. They run hooks or outside code that may
    // call back into the manager, and the mutex cannot be taken twice by one thread.
    if (prompt) {
        if (!ShowPrompt(record, owner)) {
            // No prompt can be shown: the waiting tasks learn it as a cancelled prompt.
            record.cancelled = 1;
            PostCredential(record);
        }
    } else {
        PostCredential(record);
    }
    SecureZeroMemory(&record, sizeof record);
    return 1;
}

int CProxyMgr::OnCredentialResult(const ProxyCredential* record)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Clearing the mark here makes the first result count; one that arrives with no prompt open
    // changes nothing. A null record closes the prompt, leaves the login alone and is reported as
    // 1, the same as a cancelled one.
    if (promptOpen_) {
        promptOpen_ = false;
        if (record) {
            cur_.authType = record->authType;
            cur_.port = record->port;
            cur_.user = Bounded(record->user, 50);
            cur_.password = Bounded(record->password, 50);
            if (cur_.mode == MODE_PAC) {
                std::wstring host = Bounded(record->host, 2048);
                pacCredentials_[CredentialKey(host, record->port)] = *record;
            }
        }
    }
    return record ? static_cast<int>(record->cancelled) : 1;
}

// Records which authentication scheme a proxy uses. An unchanged value is neither stored nor
// saved, so repeated calls do not write the settings again.
void CProxyMgr::SetAuthType(const std::wstring& host, uint32_t port, uint32_t authType)
{
    ProxyCredential record = {};
    bool save = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (cur_.mode == MODE_PAC) {
            auto it = pacCredentials_.find(CredentialKey(host, port));
            if (it != pacCredentials_.end() && it->second.authType != authType) {
                it->second.authType = authType;
                if (it->second.remembered) {
                    record = it->second;
                    // SaveCredential picks the name made of host and port for this kind alone; the
                    // kind kept in the map would lead it to another value name.
                    record.kind = MODE_PAC;
                    save = true;
                }
            }
        } else if (cur_.authType != authType) {
            cur_.authType = authType;
            if (cur_.mode != MODE_DIRECT) {
                record.kind = cur_.mode;
                record.authType = authType;
                record.port = cur_.port;
                save = CopyField(record.host, cur_.host) && CopyField(record.user, cur_.user) &&
                       CopyField(record.password, cur_.password);
            }
        }
    }
    // The record is a copy, so the slow write to the store needs no lock.
    if (save)
        SaveCredential(record);
    SecureZeroMemory(&record, sizeof record);
}

// Writes the login under the value name that LoadSettings, ApplyIeSettings or FindPacCredentials
// reads for that kind of proxy. The password is encoded with the same key text that
// DecodeStoredPassword uses; the two must change together. An unknown kind writes nothing.
bool CProxyMgr::SaveCredential(const ProxyCredential& record)
{
    const wchar_t* name;
    bool withAuth = true;
    std::wstring host = Bounded(record.host, 2048);
    switch (record.kind) {
    case MODE_CUSTOM_HTTP:
        name = L"customhttp";
        break;
    case MODE_CUSTOM_SOCKS:
        name = L"customsocks";
        withAuth = false;
        break;
    case MODE_IE_HTTP:
    case MODE_IE_SOCKS:
        name = L"ieproxy";
        break;
    case MODE_PAC:
        name = nullptr;
        break;
    default:
        return false;
    }
    std::wstring valueName = name ? std::wstring(name) : CredentialKey(host, record.port);
    std::wstring user = Bounded(record.user, 50);
    std::wstring password = Bounded(record.password, 50);
    std::string key = hooks_.passwordKeyText.empty() ? KYV_PROXY_PASSWORD_KEY : hooks_.passwordKeyText;
    std::string ansi = WideToAnsi(password);
    std::string hex;
    // An empty narrow text from a password that is not empty means the conversion failed. Saving
    // it would replace the user's password by a blank one, so the stored value is left as it was.
    bool encoded = (password.empty() || !ansi.empty()) &&
                   ProxySettings::EncodePassword(ansi, ProxySettings::MakeKey(key), &hex);
    SecureZeroMemory(&ansi[0], ansi.size());
    SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
    std::wstring text;
    if (!encoded || !ProxySettings::FormatRecord(host, record.port, user, AnsiToWide(hex), record.authType, withAuth, &text))
        return false;
    return Store().WriteText(valueName, text);
}

// Copies the state under one hold of the lock, so the values belong together. The copy includes
// the password in plain text.
CProxyMgr::View CProxyMgr::GetView()
{
    View v;
    std::lock_guard<std::mutex> hold(lock_);
    v.mode = cur_.mode;
    v.authType = cur_.authType;
    v.port = cur_.port;
    v.proxytype = proxytype_;
    v.host = cur_.host;
    v.user = cur_.user;
    v.password = cur_.password;
    v.hasScript = hasScript_;
    v.promptOpen = promptOpen_;
    return v;
}
