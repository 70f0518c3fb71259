// The engine's proxy manager: for every HTTP request it decides whether it goes direct or
// through a proxy, and with which credentials. The proxy comes from the updater's registry
// settings (a custom HTTP or SOCKS proxy), the current user's Internet Explorer settings, or a
// PAC script (fetched from its URL, read from a file, or found through WPAD) evaluated with the
// Script Control. It keeps the proxy credentials (the remembered ones in the registry, with the
// password hidden by the stored format), hands a refusal to the credential prompt, and probes a
// given proxy on request (CheckProxy).
//
// Threads: TaskScheduler loads, refreshes and asks; the statistics uploader asks; the PAC thread
// replaces the script; the probe runs on its API caller's thread. One lock guards the current
// settings, the script and the credential map; a PAC evaluation runs on a copy of the script
// outside it. Credentials never reach a log.
#pragma once

#include "p2sp/sources/HttpConnectionTable.h"
#include "p2sp/sources/HttpResultBox.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class ProxySettingsStore;

// The credential record of kernel message 106, of the prompt and of the PAC credential map.
struct ProxyCredential
{
    uint32_t kind;        // a mode, or 3 / 4 for a proxy that a PAC script named
    uint32_t authType;    // 1 Basic, 2 NTLM, 3 Negotiate
    wchar_t host[2048];
    wchar_t user[50];
    wchar_t password[50];
    uint32_t port;
    uint32_t cancelled;   // the user cancelled the prompt
    uint32_t remembered;  // the settings are stored in the registry
};
static_assert(sizeof(ProxyCredential) == 4316, "credential record layout");

// The proxy description of CheckProxy and CheckProxyEx, passed by value.
struct ProxyCheckRecord
{
    uint32_t kind;            // 0 HTTP proxy, any other value SOCKS proxy
    wchar_t host[2048];
    wchar_t user[50];
    wchar_t password[2098];
    uint32_t port;
};
static_assert(sizeof(ProxyCheckRecord) == 8400, "probe record layout");

// The current user's Internet Explorer proxy configuration as WinHTTP gives it.
struct IeProxyConfig
{
    bool autoDetect = false;
    std::wstring autoConfigUrl;
    std::wstring proxy;
};

// One probe request through the proxy (an HttpClient in the engine; the tests script it).
class ProxyProbeConnection
{
public:
    virtual ~ProxyProbeConnection() = default;
    // Opens the connection with the request's proxy, connects by name and asks for the whole
    // file; notify is set after every change of the result. False when the open failed.
    virtual bool Start(const HttpOpenRequest& request, HANDLE notify) = 0;
    // With the values of the "Proxy-Authenticate" fields.
    virtual HttpClientResult Result() const = 0;
    virtual void Close() = 0;
};

class CProxyMgr
{
public:
    enum Mode : uint32_t
    {
        MODE_DIRECT = 0,
        MODE_CUSTOM_HTTP = 1,
        MODE_CUSTOM_SOCKS = 2,
        MODE_IE_HTTP = 3,
        MODE_IE_SOCKS = 4,
        MODE_PAC = 5,
    };
    enum CheckResult
    {
        CHECK_OK = 0,
        CHECK_FAILED = 1,
        CHECK_AUTH_FAILED = 2,
        CHECK_OTHER_SCHEME = 3,
    };

    static constexpr uint32_t kRefreshMs = 60000;
    // The longest texts the callers' buffers take (URL records of the HTTP manager).
    static constexpr size_t kMaxHostChars = 1023;
    static constexpr size_t kMaxCredentialChars = 127;
    // The largest PAC file taken.
    static constexpr size_t kMaxScriptBytes = 0x100000;

    // Everything the manager reaches outside itself; empty members take the system's.
    struct Hooks
    {
        std::function<uint32_t()> clock;                  // ms
        std::function<bool(IeProxyConfig*)> readIe;       // false when the read failed
        std::function<std::string()> dnsDomain;           // for WPAD
        // A PAC file from an http:// URL: true with its bytes when the whole answer came with
        // a length and a status below 400; stop ends the fetch early.
        std::function<bool(const std::wstring& url, HANDLE stop, std::string* body)> fetch;
        // 0 with the result text, negative for an evaluation error.
        std::function<int(const std::string& script, const std::wstring& url, const std::wstring& host,
                          std::wstring* result)>
            evaluate;
        std::function<std::unique_ptr<ProxyProbeConnection>()> newProbe;
        // Shows the credential prompt for the record (its answer comes as message 106); false
        // when no prompt can be shown.
        std::function<bool(const ProxyCredential& record, HWND owner)> prompt;
        // Posts message 106 (task id 0) with a copy of the record.
        std::function<void(const ProxyCredential& record)> postCredential;
        std::shared_ptr<ProxySettingsStore> store;
        std::string passwordKeyText;
    };

    CProxyMgr();
    ~CProxyMgr();
    CProxyMgr(const CProxyMgr&) = delete;
    CProxyMgr& operator=(const CProxyMgr&) = delete;

    // Before Start, or while nothing runs (tests).
    Hooks& GetHooks() { return hooks_; }
    // Back to the state of a new manager (tests; nothing may run).
    void Reset();

    void Start();
    void Stop();
    void LoadSettings();
    void RefreshIESettings();
    // 1: use the proxy of the outputs; 0: connect directly.
    int GetProxyAddrW(const std::wstring& url, const std::wstring& host, uint32_t* proxyType, uint32_t* authType,
                      std::wstring* proxyHost, uint16_t* port, std::wstring* user, std::wstring* password);
    int NotifyWinPop(uint32_t taskId, uint32_t proxyType, uint32_t authType, const wchar_t* host, uint32_t port,
                     const wchar_t* user, const wchar_t* password, HWND owner);
    int OnCredentialResult(const ProxyCredential* record);
    void SetAuthType(const std::wstring& host, uint32_t port, uint32_t authType);
    bool SaveCredential(const ProxyCredential& record);
    int CheckProxy(const ProxyCheckRecord& record, const std::wstring& url, uint32_t timeoutMs, uint8_t* resultRecord);
    void CancelCheck();

    // What the manager holds now (tests and logs; credentials only to tests).
    struct View
    {
        uint32_t mode, authType, port, proxytype;
        std::wstring host, user, password;
        bool hasScript;
        bool promptOpen;
    };
    View GetView();
    // Waits for the PAC thread to end; false when it still runs after ms.
    bool WaitPacThread(DWORD ms);

private:
    struct Current
    {
        uint32_t mode = MODE_DIRECT;
        uint32_t authType = 1;
        uint32_t port = 0;
        std::wstring host, user, password;
    };

    uint32_t Now();
    ProxySettingsStore& Store();
    std::wstring DecodeStoredPassword(const std::wstring& hex);
    void ApplyIeSettings(const std::wstring& ieproxy);
    bool ReadIe(IeProxyConfig* config);
    void StartPacThread(const std::wstring& url, bool autoDetect);
    static DWORD WINAPI PacThreadEntry(void* self);
    void RunPacThread(const std::wstring& url, bool autoDetect);
    bool FetchPac(const std::wstring& url);
    bool ReadPacFile(const std::wstring& url);
    void TakeScript(std::string&& script);
    int Evaluate(const std::string& script, const std::wstring& url, const std::wstring& host, std::wstring* result);
    void FindPacCredentials(uint32_t kind, const std::wstring& host, uint32_t port);
    bool ShowPrompt(const ProxyCredential& record, HWND owner);
    void PostCredential(const ProxyCredential& record);
    int Probe(uint32_t proxyType, uint32_t* authType, const ProxyCheckRecord& record, const std::wstring& url,
              uint32_t* timeLeft, const char* schemeWord);
    std::string DnsDomain();

    Hooks hooks_;
    std::mutex lock_;          // the current settings, the script and the map
    Current cur_;
    std::string script_;
    bool hasScript_ = false;
    uint32_t scriptGeneration_ = 0;
    std::map<std::wstring, ProxyCredential> pacCredentials_;
    uint32_t proxytype_ = 1;
    bool promptOpen_ = false;

    // The Internet Explorer settings as last read and as last applied.
    bool ieAutoDetect_ = false;
    std::wstring ieUrl_, ieProxy_, appliedUrl_, appliedProxy_;
    uint32_t readTick_ = 0;

    std::mutex pacLock_;       // the PAC thread's handle and its URL
    HANDLE pacThread_ = nullptr;
    HANDLE pacStop_ = nullptr;
    std::wstring pacUrl_;
    bool pacAutoDetect_ = false;

    HANDLE probeCancel_ = nullptr;
};

extern CProxyMgr g_ProxyMgr;
