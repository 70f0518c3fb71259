// The proxy manager against a registry, Internet Explorer settings, PAC downloads, prompts and
// probe connections of the test's own (a clock seam for the refresh); PAC scripts run in the
// real Script Control.
#include "p2sp/kernel/ProxyMgr.h"

#include "p2sp/kernel/ProxySettings.h"
#include "p2sp/kernel/ProxySettingsStore.h"
#include "p2sp/sources/HttpConnection.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the settings in memory. With available set to false it acts like a missing registry key:
// reads and writes fail, and a failed read leaves the caller's value as it was.
class FakeStore : public ProxySettingsStore
{
public:
    bool available = true;
    std::map<std::wstring, uint32_t> dwords;
    std::map<std::wstring, std::wstring> texts;
    // Counts successful writes, including those that store the same value again, so a test can
    // show that nothing was written at all.
    int writes = 0;

    bool Available() override { return available; }
    bool ReadDword(const std::wstring& name, uint32_t* out) override
    {
        auto it = dwords.find(name);
        if (!available || it == dwords.end())
            return false;
        *out = it->second;
        return true;
    }
    bool WriteDword(const std::wstring& name, uint32_t value) override
    {
        if (!available)
            return false;
        ++writes;
        dwords[name] = value;
        return true;
    }
    bool ReadText(const std::wstring& name, std::wstring* out) override
    {
        auto it = texts.find(name);
        if (!available || it == texts.end())
            return false;
        *out = it->second;
        return true;
    }
    bool WriteText(const std::wstring& name, const std::wstring& text) override
    {
        if (!available)
            return false;
        ++writes;
        texts[name] = text;
        return true;
    }
};

// A probe whose answers the test gives: one per probe, in order.
struct ProbeScript
{
    // One scripted outcome of a probe. A silent one never signals completion, which leaves the
    // caller to its time-out or to a cancel.
    struct Answer
    {
        uint32_t status = 0;
        uint32_t closeReason = 0;
        uint32_t closeParam = 0;
        std::vector<std::string> offers;  // Proxy-Authenticate values
        bool silent = false;
    };
    // Guards the answers and requests, since a check may run on another thread than the test that
    // fills and reads them.
    std::mutex lock;
    std::deque<Answer> answers;
    std::vector<HttpOpenRequest> requests;
    // Auto-reset: one successful wait consumes the signal, but a signal nobody waited for stays
    // set until ResetEvent.
    HANDLE started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~ProbeScript() { CloseHandle(started); }
};

// Finishes inside Start: it takes the next answer from the shared script and signals at once.
// Every probe of a test uses the same script, so the order of answers runs on from one probe to
// the next.
class ScriptedProbe : public ProxyProbeConnection
{
public:
    explicit ScriptedProbe(ProbeScript* script) : script_(script) {}
    bool Start(const HttpOpenRequest& request, HANDLE notify) override
    {
        // The answer is copied out under the lock, so the lock is free again before any event
        // wakes another thread.
        ProbeScript::Answer a;
        {
            std::lock_guard<std::mutex> hold(script_->lock);
            script_->requests.push_back(request);
            if (!script_->answers.empty()) {
                a = script_->answers.front();
                script_->answers.pop_front();
            } else {
                // A script that has run out behaves like a proxy that does not respond, so an
                // unexpected extra probe ends in a time-out.
                a.silent = true;
            }
        }
        if (!a.silent) {
            result_.status = a.status;
            result_.closeReason = a.closeReason;
            result_.closeParam = a.closeParam;
            for (const std::string& offer : a.offers)
                result_.fields.emplace_back("Proxy-Authenticate", offer);
            // Signalled after the result is filled in, because whoever waits on it reads Result
            // next.
            SetEvent(notify);
        }
        // Set for silent probes too, so a test can tell that a check has reached its waiting
        // stage.
        SetEvent(script_->started);
        return true;
    }
    HttpClientResult Result() const override { return result_; }
    void Close() override {}

private:
    // Not owned: the script belongs to the fixture and has to outlive the probe.
    ProbeScript* script_;
    HttpClientResult result_;
};

// Puts a fake behind each of the manager's hooks and records what reaches them, so the tests drive
// modes, refreshes, prompts and checks without a registry or a network.
class ProxyMgrTest : public testing::Test
{
protected:
    void SetUp() override
    {
        store = std::make_shared<FakeStore>();
        CProxyMgr::Hooks& h = mgr.GetHooks();
        h.store = store;
        h.clock = [this] { return now; };
        // Counts failed reads as well and fills the settings whatever it returns; setting ieOk to
        // false shows that the manager goes by the result and not by the contents.
        h.readIe = [this](IeProxyConfig* c) {
            ++ieReads;
            *c = ie;
            return ieOk;
        };
        h.dnsDomain = [this] { return domain; };
        // Called on the manager's PAC thread, hence the lock. The address is recorded before the
        // lookup, so failed downloads appear in the list too.
        h.fetch = [this](const std::wstring& url, HANDLE, std::string* body) {
            std::lock_guard<std::mutex> hold(fetchLock);
            fetched.push_back(url);
            auto it = pacFiles.find(url);
            if (it == pacFiles.end())
                return false;
            *body = it->second;
            return true;
        };
        h.postCredential = [this](const ProxyCredential& r) { posted.push_back(r); };
        // Returning true means the prompt is showing; the user's answer comes later, when the test
        // calls OnCredentialResult.
        h.prompt = [this](const ProxyCredential& r, HWND) {
            prompts.push_back(r);
            return true;
        };
        h.newProbe = [this] { return std::unique_ptr<ProxyProbeConnection>(new ScriptedProbe(&probes)); };
        // Started after all hooks are in place, so the manager does not begin work with the
        // defaults.
        mgr.Start();
    }
    void TearDown() override { mgr.Stop(); }

    // Sets proxytype to 1 as well, because the manager looks at the Internet Explorer settings
    // under that value.
    void UseIe(const std::wstring& proxy, const std::wstring& url = L"", bool autoDetect = false)
    {
        store->dwords[L"proxytype"] = 1;
        ie.proxy = proxy;
        ie.autoConfigUrl = url;
        ie.autoDetect = autoDetect;
    }
    // The proxy handed out for an address, as the HTTP side asks.
    int Ask(uint32_t* type = nullptr, std::wstring* host = nullptr, uint16_t* port = nullptr,
            const std::wstring& url = L"http://127.0.0.9/f", std::wstring* user = nullptr, std::wstring* password = nullptr)
    {
        // Everything is received in locals, so a test may pass null for what it does not check.
        // They start at zero, which is what a direct answer shows if the manager writes nothing.
        uint32_t t = 0, auth = 0;
        uint16_t p = 0;
        std::wstring h, u, pw;
        int r = mgr.GetProxyAddrW(url, L"127.0.0.9", &t, &auth, &h, &p, &u, &pw);
        if (type)
            *type = t;
        if (host)
            *host = h;
        if (port)
            *port = p;
        if (user)
            *user = u;
        if (password)
            *password = pw;
        return r;
    }
    // Returns a copy made under the lock, so the PAC thread can go on adding while the test
    // compares.
    std::vector<std::wstring> Fetched()
    {
        std::lock_guard<std::mutex> hold(fetchLock);
        return fetched;
    }

    // Declared first and so destroyed last, after the members its hooks refer to. TearDown
    // therefore has to stop it while they still exist.
    CProxyMgr mgr;
    std::shared_ptr<FakeStore> store;
    uint32_t now = 100000;
    IeProxyConfig ie;
    bool ieOk = true;
    int ieReads = 0;
    std::string domain;
    std::mutex fetchLock;
    std::vector<std::wstring> fetched;
    std::map<std::wstring, std::string> pacFiles;
    std::vector<ProxyCredential> posted;
    std::vector<ProxyCredential> prompts;
    ProbeScript probes;
};

ProxyCredential Credential(uint32_t kind, const wchar_t* host, uint32_t port, const wchar_t* user,
                           const wchar_t* password, uint32_t auth)
{
    // Zeroing leaves the cancelled flag at 0 and the unused characters of each text null. The
    // texts have to fit the record's fixed arrays, since wcscpy does not check.
    ProxyCredential c = {};
    c.kind = kind;
    c.authType = auth;
    wcscpy(c.host, host);
    wcscpy(c.user, user);
    wcscpy(c.password, password);
    c.port = port;
    return c;
}

// Deciphers a stored password independently of the manager's own code, so a mistake made alike in
// its enciphering and deciphering would still show. The blocks stand alone (ECB), with no chaining
// between them.
std::string DecipherWithOpenSsl(const std::wstring& hex)
{
    DES_cblock key;
    const char* text = "pT4rWq9z";
    for (int i = 0; i < 8; ++i)
        key[i] = static_cast<unsigned char>((text[i] + 8) % 128);
    DES_key_schedule schedule;
    // The unchecked call takes the key as it is, without OpenSSL's tests for parity and weak keys.
    DES_set_key_unchecked(&key, &schedule);
    std::vector<uint8_t> bytes;
    // Two hex digits make one byte; an odd digit at the end is left out.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.begin() + i, hex.begin() + i + 2), nullptr, 16)));
    std::string plain;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        DES_cblock in, out;
        memcpy(in, bytes.data() + at, 8);
        DES_ecb_encrypt(&in, &out, &schedule, DES_DECRYPT);
        // Each block but the last counts in full. In the last, the final byte says how many bytes
        // belong to the text: 4 keeps four, while a value outside 1 to 7 keeps none, as when the
        // text filled the block before it.
        size_t take = at + 8 < bytes.size() ? 8 : (out[7] >= 1 && out[7] <= 7 ? out[7] : 0);
        plain.append(reinterpret_cast<const char*>(out), take);
    }
    return plain;
}

} // namespace

TEST_F(ProxyMgrTest, SavedCustomHttpCredentialReadsBackAndItsPasswordDeciphersWithOpenSsl)
{
    ASSERT_TRUE(mgr.SaveCredential(Credential(1, L"127.0.0.1", 3128, L"u", L"pw345678", 2)));
    const std::wstring text = store->texts[L"customhttp"];
    ASSERT_EQ(0u, text.find(L"127.0.0.1;3128;u;")) << text;
    ASSERT_EQ(L";2", text.substr(text.size() - 2)) << text;
    // Cuts off the 17 characters of host, port and user in front and the ";2" behind, leaving the
    // password's digits.
    std::wstring hex = text.substr(17, text.size() - 17 - 2);
    // Eight characters fill a block exactly, yet a closing block still follows: two blocks of 8
    // bytes, 32 digits.
    EXPECT_EQ(32u, hex.size());
    EXPECT_EQ("pw345678", DecipherWithOpenSsl(hex));

    store->dwords[L"proxytype"] = 2;
    store->dwords[L"customproxytype"] = 0;
    mgr.LoadSettings();
    CProxyMgr::View v = mgr.GetView();
    EXPECT_EQ(1u, v.mode);
    EXPECT_EQ(L"127.0.0.1", v.host);
    EXPECT_EQ(3128u, v.port);
    EXPECT_EQ(L"u", v.user);
    EXPECT_EQ(L"pw345678", v.password);
    EXPECT_EQ(2u, v.authType);
    uint32_t type = 0;
    std::wstring host, user, password;
    uint16_t port = 0;
    EXPECT_EQ(1, Ask(&type, &host, &port, L"http://127.0.0.9/f", &user, &password));
    EXPECT_EQ(1u, type);
    EXPECT_EQ(L"127.0.0.1", host);
    EXPECT_EQ(3128, port);
    EXPECT_EQ(L"pw345678", password);

    // A SOCKS record carries no auth type; the CP936 password comes back as it was typed.
    ASSERT_TRUE(mgr.SaveCredential(Credential(2, L"127.0.0.1", 1080, L"s", L"\u5BC6\u7801", 3)));
    EXPECT_EQ(0u, store->texts[L"customsocks"].find(L"127.0.0.1;1080;s;"));
    EXPECT_EQ(16u, store->texts[L"customsocks"].size() - 17);  // 4 ANSI bytes: one block
    // The digits run to the end of the record, as no auth type follows them. The expected bytes
    // are the two characters in code page 936.
    EXPECT_EQ("\xC3\xDC\xC2\xEB", DecipherWithOpenSsl(store->texts[L"customsocks"].substr(17)));
    store->dwords[L"customproxytype"] = 2;
    mgr.LoadSettings();
    v = mgr.GetView();
    EXPECT_EQ(2u, v.mode);
    EXPECT_EQ(1080u, v.port);
    EXPECT_EQ(L"\u5BC6\u7801", v.password);
    EXPECT_EQ(1u, v.authType);
    EXPECT_EQ(1, Ask(&type));
    EXPECT_EQ(2u, type);
}

TEST_F(ProxyMgrTest, CredentialsThatWouldNotReadBackAreNotRemembered)
{
    store->writes = 0;
    // The semicolon separates the fields of a record, so one inside the user or the host would
    // shift everything after it when read back.
    EXPECT_FALSE(mgr.SaveCredential(Credential(1, L"127.0.0.1", 3128, L"do;main", L"pw", 1)));
    EXPECT_FALSE(mgr.SaveCredential(Credential(5, L"127.0.0.1;x", 3128, L"u", L"pw", 1)));
    // Kinds 0 and 6 lie just outside the accepted range of 1 to 5.
    EXPECT_FALSE(mgr.SaveCredential(Credential(0, L"127.0.0.1", 3128, L"u", L"pw", 1)));
    EXPECT_FALSE(mgr.SaveCredential(Credential(6, L"127.0.0.1", 3128, L"u", L"pw", 1)));
    // Refusal comes before the store is touched, so no half-written record can remain.
    EXPECT_EQ(0, store->writes);
    // Kinds 3 and 4 are the Internet Explorer proxy, 5 one that a PAC script named.
    EXPECT_TRUE(mgr.SaveCredential(Credential(4, L"127.0.0.1", 1080, L"u", L"pw", 1)));
    EXPECT_EQ(1u, store->texts.count(L"ieproxy"));
    EXPECT_TRUE(mgr.SaveCredential(Credential(5, L"127.0.0.5", 8080, L"u", L"pw", 2)));
    // A PAC proxy is stored under host, underscore and port, which lets several of them be
    // remembered side by side.
    EXPECT_EQ(0u, store->texts[L"127.0.0.5_8080"].find(L"127.0.0.5;8080;u;"));
}

TEST_F(ProxyMgrTest, RegistrySettingsChooseTheMode)
{
    // No key: direct, nothing written.
    store->available = false;
    mgr.LoadSettings();
    EXPECT_EQ(0u, mgr.GetView().mode);
    EXPECT_EQ(0u, mgr.GetView().proxytype);
    EXPECT_EQ(0, store->writes);
    // A missing proxytype is written as 1 (Internet Explorer settings).
    store->available = true;
    UseIe(L"127.0.0.1:8080");
    // Removes the proxytype that UseIe has just set, so the manager meets a key without it.
    store->dwords.clear();
    mgr.LoadSettings();
    EXPECT_EQ(1u, store->dwords[L"proxytype"]);
    EXPECT_EQ(3u, mgr.GetView().mode);

    // Each row is a registry state with the mode and port it has to give. The texts are written by
    // hand, which also covers records that SaveCredential would not produce.
    struct Row
    {
        uint32_t proxytype;
        int customType;  // -1: missing
        const wchar_t* http;
        const wchar_t* socks;
        uint32_t mode;
        uint32_t port;
    } rows[] = {
        {2, 0, L"127.0.0.1;3128;u;;1", nullptr, 1, 3128},
        {2, 2, nullptr, L"127.0.0.1;1080;u;", 2, 1080},
        {2, 2, L"127.0.0.1;3128;u;;1", nullptr, 0, 0},  // SOCKS chosen, no SOCKS record
        {2, 1, L"127.0.0.1;3128;u;;1", nullptr, 0, 0},  // unknown custom type
        {2, -1, L"127.0.0.1;3128;u;;1", nullptr, 0, 0},
        {2, 0, L"", nullptr, 0, 0},
        {2, 0, L"127.0.0.1;3128", nullptr, 1, 0},        // host and port only: the port is not read
        {3, 0, L"127.0.0.1;3128;u;;1", nullptr, 0, 0},
        {0, 0, L"127.0.0.1;3128;u;;1", nullptr, 0, 0},
    };
    for (const Row& row : rows) {
        // Reset and the emptied maps keep a row from passing on what the row before it left.
        mgr.Reset();
        store->dwords.clear();
        store->texts.clear();
        store->dwords[L"proxytype"] = row.proxytype;
        if (row.customType >= 0)
            store->dwords[L"customproxytype"] = static_cast<uint32_t>(row.customType);
        if (row.http)
            store->texts[L"customhttp"] = row.http;
        if (row.socks)
            store->texts[L"customsocks"] = row.socks;
        mgr.LoadSettings();
        CProxyMgr::View v = mgr.GetView();
        EXPECT_EQ(row.mode, v.mode) << row.proxytype << "/" << row.customType;
        EXPECT_EQ(row.port, v.port) << row.proxytype << "/" << row.customType;
        // Any mode but 0 hands out a proxy, even in the row whose record gives port 0.
        EXPECT_EQ(row.mode ? 1 : 0, Ask()) << row.proxytype << "/" << row.customType;
    }
}

TEST_F(ProxyMgrTest, InternetExplorerProxyTextsAndTheirRememberedCredentials)
{
    // An http entry beats socks in either order, an ftp entry is passed over, and a name without a
    // port counts as no proxy.
    struct Row
    {
        const wchar_t* text;
        uint32_t mode;
        const wchar_t* host;
        uint32_t port;
        uint32_t type;
    } rows[] = {
        {L"proxy1:8080", 3, L"proxy1", 8080, 1},
        {L"127.0.0.1:8080;ftp=127.0.0.2:21", 3, L"127.0.0.1", 8080, 1},
        {L"socks=127.0.0.2:1080;http=127.0.0.1:3128", 3, L"127.0.0.1", 3128, 1},
        {L"http=127.0.0.1:3128;socks=127.0.0.2:1080", 3, L"127.0.0.1", 3128, 1},
        {L"socks=127.0.0.2:1080", 4, L"127.0.0.2", 1080, 2},
        {L"proxy1", 0, L"", 0, 0},
    };
    for (const Row& row : rows) {
        mgr.Reset();
        UseIe(row.text);
        mgr.LoadSettings();
        CProxyMgr::View v = mgr.GetView();
        EXPECT_EQ(row.mode, v.mode) << row.text;
        EXPECT_EQ(row.host, v.host) << row.text;
        EXPECT_EQ(row.port, v.port) << row.text;
        uint32_t type = 0;
        EXPECT_EQ(row.mode ? 1 : 0, Ask(&type)) << row.text;
        EXPECT_EQ(row.type, type) << row.text;
    }
    // The remembered "ieproxy" record counts only for the same host and port.
    mgr.Reset();
    // Reset clears the manager but not the store, so this record is still there when the settings
    // are loaded.
    ASSERT_TRUE(mgr.SaveCredential(Credential(3, L"127.0.0.1", 3128, L"u", L"pw", 2)));
    UseIe(L"127.0.0.1:3128");
    mgr.LoadSettings();
    EXPECT_EQ(L"u", mgr.GetView().user);
    EXPECT_EQ(L"pw", mgr.GetView().password);
    EXPECT_EQ(2u, mgr.GetView().authType);
    mgr.Reset();
    // One port higher than the remembered record: the user stays empty and the auth type falls
    // back to 1.
    UseIe(L"127.0.0.1:3129");
    mgr.LoadSettings();
    EXPECT_EQ(L"", mgr.GetView().user);
    EXPECT_EQ(1u, mgr.GetView().authType);
    // A failed read, or settings that name nothing, mean direct.
    ieOk = false;
    mgr.LoadSettings();
    EXPECT_EQ(0u, mgr.GetView().mode);
    ieOk = true;
    UseIe(L"");
    mgr.LoadSettings();
    EXPECT_EQ(0u, mgr.GetView().mode);
}

TEST_F(ProxyMgrTest, RefreshAppliesChangedSettingsOnlyAfterAMinute)
{
    UseIe(L"127.0.0.1:3128");
    mgr.LoadSettings();
    ASSERT_EQ(1, ieReads);
    ie.proxy = L"127.0.0.1:3129";
    // The load was at 100000, so this is 160000, exactly a minute later; more than a minute has to
    // pass.
    now += 60000;
    mgr.RefreshIESettings();
    EXPECT_EQ(1, ieReads);
    EXPECT_EQ(3128u, mgr.GetView().port);
    // A change is read, then applied (which reads the settings once more).
    now += 1;
    mgr.RefreshIESettings();
    // One read to compare and a second when the change is applied, so the count goes from 1 to 3.
    EXPECT_EQ(3, ieReads);
    EXPECT_EQ(3129u, mgr.GetView().port);
    ie.proxy = L"http=127.0.0.1:3130";
    now += 60001;
    mgr.RefreshIESettings();
    EXPECT_EQ(5, ieReads);
    EXPECT_EQ(3130u, mgr.GetView().port);
    // The same settings in another case are read but not applied again.
    ie.proxy = L"HTTP=127.0.0.1:3130";
    now += 60001;
    mgr.RefreshIESettings();
    // One read this time, 5 to 6: the comparison ignores case, finds no change and applies
    // nothing.
    EXPECT_EQ(6, ieReads);
    EXPECT_EQ(3u, mgr.GetView().mode);
    // Within the minute after that read nothing is read.
    ie.proxy = L"127.0.0.1:4000";
    // The minute runs from the last read, even though that read applied nothing.
    now += 60000;
    mgr.RefreshIESettings();
    EXPECT_EQ(6, ieReads);
    // A change to the custom proxy waits for the next load.
    store->dwords[L"proxytype"] = 2;
    store->dwords[L"customproxytype"] = 0;
    store->texts[L"customhttp"] = L"127.0.0.1;8888;u;;1";
    ie.proxy = L"127.0.0.1:4000";
    now += 60001;
    mgr.RefreshIESettings();
    // The refresh has noticed proxytype 2, as the view shows, but the proxy in use stays on port
    // 3130 until LoadSettings.
    EXPECT_EQ(3130u, mgr.GetView().port);
    EXPECT_EQ(2u, mgr.GetView().proxytype);
    mgr.LoadSettings();
    EXPECT_EQ(8888u, mgr.GetView().port);
}

TEST_F(ProxyMgrTest, PacFromFileAtOnceFromHttpAfterTheFetchAndItsResults)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"kyv-proxymgr-test.pac";
    // One branch for each outcome under test, chosen by a part of the path; other addresses get
    // the list whose first entry is the proxy.
    const std::string script =
        "function FindProxyForURL(url, host) {\n"
        "  if (shExpMatch(url, \"*/direct/*\")) return \"DIRECT\";\n"
        "  if (shExpMatch(url, \"*/socks/*\")) return \"SOCKS 127.0.0.2:1080\";\n"
        "  if (shExpMatch(url, \"*/throw/*\")) throw \"bad\";\n"
        "  return \"PROXY 127.0.0.1:3128; DIRECT\";\n}\n";
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    DWORD wrote = 0;
    WriteFile(f, script.data(), static_cast<DWORD>(script.size()), &wrote, nullptr);
    CloseHandle(f);

    // The upper-case scheme shows that it is recognised in any case.
    UseIe(L"", L"FILE://" + path);
    mgr.LoadSettings();
    EXPECT_EQ(5u, mgr.GetView().mode);
    // The file was read directly, without the download hook and without waiting for the PAC
    // thread.
    EXPECT_TRUE(Fetched().empty());
    uint32_t type = 0;
    std::wstring host;
    uint16_t port = 0;
    EXPECT_EQ(1, Ask(&type, &host, &port, L"http://127.0.0.9/f"));
    EXPECT_EQ(1u, type);
    EXPECT_EQ(L"127.0.0.1", host);
    EXPECT_EQ(3128, port);
    EXPECT_EQ(1, Ask(&type, &host, &port, L"http://127.0.0.9/socks/f"));
    EXPECT_EQ(2u, type);
    EXPECT_EQ(1080, port);
    EXPECT_EQ(0, Ask(nullptr, nullptr, nullptr, L"http://127.0.0.9/direct/f"));
    // DIRECT is an ordinary answer of the script and leaves PAC switched on, unlike the throw
    // below.
    EXPECT_EQ(5u, mgr.GetView().mode);
    // A throwing script switches PAC off until the settings are applied again.
    EXPECT_EQ(0, Ask(nullptr, nullptr, nullptr, L"http://127.0.0.9/throw/f"));
    EXPECT_EQ(0u, mgr.GetView().mode);
    // This address got a proxy earlier; now the script is no longer asked.
    EXPECT_EQ(0, Ask());
    DeleteFileW(path.c_str());
    // A missing file leaves no script.
    mgr.Reset();
    // The same settings again, but the file has just been deleted.
    mgr.LoadSettings();
    EXPECT_FALSE(mgr.GetView().hasScript);

    // An http:// script counts only once it came.
    mgr.Reset();
    UseIe(L"", L"http://127.0.0.1:9/pac/x.pac");
    mgr.LoadSettings();
    ASSERT_TRUE(mgr.WaitPacThread(10000));
    EXPECT_EQ(std::vector<std::wstring>{L"http://127.0.0.1:9/pac/x.pac"}, Fetched());
    // The download was tried and failed, so the mode stays direct.
    EXPECT_EQ(0u, mgr.GetView().mode);
    pacFiles[L"http://127.0.0.1:9/pac/x.pac"] = script;
    // A failed download is not final: loading the same settings fetches again, and this time the
    // script is there.
    mgr.LoadSettings();
    ASSERT_TRUE(mgr.WaitPacThread(10000));
    EXPECT_EQ(5u, mgr.GetView().mode);
    EXPECT_EQ(1, Ask(&type, &host, &port));
    EXPECT_EQ(3128, port);
}

TEST_F(ProxyMgrTest, AutoDetectAsksWpadOfTheDnsDomainFirstAndNeverABareWpad)
{
    UseIe(L"", L"http://127.0.0.1:9/pac/x.pac", true);
    domain = "corp.example";
    mgr.LoadSettings();
    ASSERT_TRUE(mgr.WaitPacThread(10000));
    // The WPAD address fails, so the configured one is asked next; the list shows both and their
    // order.
    EXPECT_EQ((std::vector<std::wstring>{L"http://wpad.corp.example/wpad.dat", L"http://127.0.0.1:9/pac/x.pac"}),
              Fetched());
    // A WPAD answer ends the search.
    fetched.clear();
    pacFiles[L"http://wpad.corp.example/wpad.dat"] = "function FindProxyForURL(u, h) { return \"DIRECT\"; }";
    mgr.LoadSettings();
    ASSERT_TRUE(mgr.WaitPacThread(10000));
    EXPECT_EQ(std::vector<std::wstring>{L"http://wpad.corp.example/wpad.dat"}, Fetched());
    // Having a script sets the mode, not what it answers: this one returns DIRECT and the mode is
    // still 5.
    EXPECT_EQ(5u, mgr.GetView().mode);
    // Without a DNS domain only the configured address is asked.
    fetched.clear();
    domain.clear();
    mgr.LoadSettings();
    ASSERT_TRUE(mgr.WaitPacThread(10000));
    EXPECT_EQ(std::vector<std::wstring>{L"http://127.0.0.1:9/pac/x.pac"}, Fetched());
    fetched.clear();
    // Detection is on, but with neither a domain nor a configured address there is nothing to ask.
    UseIe(L"", L"", true);
    mgr.LoadSettings();
    ASSERT_TRUE(mgr.WaitPacThread(10000));
    EXPECT_TRUE(Fetched().empty());
}

TEST_F(ProxyMgrTest, PacProxiesTakeTheirRememberedCredentialsAndSchemeSwitchesAreStored)
{
    pacFiles[L"http://127.0.0.1:9/p.pac"] = "function FindProxyForURL(u, h) { return \"PROXY 127.0.0.5:8080\"; }";
    ASSERT_TRUE(mgr.SaveCredential(Credential(5, L"127.0.0.5", 8080, L"pu", L"ppw", 2)));
    UseIe(L"", L"http://127.0.0.1:9/p.pac");
    mgr.LoadSettings();
    ASSERT_TRUE(mgr.WaitPacThread(10000));
    std::wstring user, password, host;
    uint32_t type = 0, auth = 0;
    uint16_t port = 0;
    ASSERT_EQ(1, mgr.GetProxyAddrW(L"http://127.0.0.9/f", L"127.0.0.9", &type, &auth, &host, &port, &user, &password));
    EXPECT_EQ(L"pu", user);
    EXPECT_EQ(L"ppw", password);
    EXPECT_EQ(2u, auth);
    // A new scheme for a remembered PAC proxy is stored under its name.
    mgr.SetAuthType(L"127.0.0.5", 8080, 3);
    EXPECT_EQ(L";3", store->texts[L"127.0.0.5_8080"].substr(store->texts[L"127.0.0.5_8080"].size() - 2));
    // The new scheme is handed out at once, without loading the settings again.
    ASSERT_EQ(1, mgr.GetProxyAddrW(L"http://127.0.0.9/f", L"127.0.0.9", &type, &auth, &host, &port, &user, &password));
    EXPECT_EQ(3u, auth);
    // Outside PAC the scheme of the current proxy is stored with its kind; never in mode 0.
    mgr.Reset();
    store->texts.clear();
    UseIe(L"127.0.0.1:3128");
    mgr.LoadSettings();
    mgr.SetAuthType(L"127.0.0.1", 3128, 2);
    // Mode 3 stores under "ieproxy". The user is empty, so two semicolons follow each other and
    // the part before the password is 16 characters long.
    EXPECT_EQ(L"127.0.0.1;3128;;", store->texts[L"ieproxy"].substr(0, 16));
    mgr.Reset();
    store->texts.clear();
    // After Reset the mode is 0, so there is no current proxy to store a scheme for.
    mgr.SetAuthType(L"127.0.0.1", 3128, 2);
    EXPECT_TRUE(store->texts.empty());
}

TEST_F(ProxyMgrTest, RefusedCredentialsPromptOnceAndReplacedOnesRetryAtOnce)
{
    UseIe(L"127.0.0.1:3128");
    mgr.LoadSettings();
    // Answered with 0 and no prompt: once the second argument is 0, then the host is null.
    EXPECT_EQ(0, mgr.NotifyWinPop(1, 0, 1, L"127.0.0.1", 3128, L"", L"", nullptr));
    EXPECT_EQ(0, mgr.NotifyWinPop(1, 1, 1, nullptr, 3128, L"", L"", nullptr));
    EXPECT_EQ(1, mgr.NotifyWinPop(1, 1, 1, L"127.0.0.1", 3128, L"", L"", nullptr));
    // A second task fails while the prompt is open. It gets the same answer but opens no prompt of
    // its own.
    EXPECT_EQ(1, mgr.NotifyWinPop(2, 1, 1, L"127.0.0.1", 3128, L"", L"", nullptr));
    ASSERT_EQ(1u, prompts.size());
    EXPECT_EQ(3u, prompts[0].kind);
    EXPECT_STREQ(L"127.0.0.1", prompts[0].host);
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(mgr.GetView().promptOpen);
    // The answer becomes the current credentials.
    ProxyCredential answer = prompts[0];
    wcscpy(answer.user, L"u");
    wcscpy(answer.password, L"pw");
    EXPECT_EQ(0, mgr.OnCredentialResult(&answer));
    EXPECT_EQ(L"u", mgr.GetView().user);
    EXPECT_FALSE(mgr.GetView().promptOpen);
    // A task that still used the old ones retries at once with the new ones.
    EXPECT_EQ(1, mgr.NotifyWinPop(3, 1, 1, L"127.0.0.1", 3128, L"", L"", nullptr));
    ASSERT_EQ(1u, posted.size());
    EXPECT_STREQ(L"u", posted[0].user);
    EXPECT_EQ(1u, prompts.size());
    // A cancelled prompt, and a null record, answer "cancelled"; with no prompt open nothing changes.
    EXPECT_EQ(1, mgr.NotifyWinPop(4, 1, 1, L"127.0.0.1", 3128, L"u", L"pw", nullptr));
    ProxyCredential cancelled = prompts[1];
    cancelled.cancelled = 1;
    EXPECT_EQ(1, mgr.OnCredentialResult(&cancelled));
    EXPECT_EQ(1, mgr.OnCredentialResult(nullptr));
    // Cancelling keeps the credentials that were in use before.
    EXPECT_EQ(L"u", mgr.GetView().user);
    // Without a prompt to show, the waiting tasks hear "cancelled".
    mgr.GetHooks().prompt = [](const ProxyCredential&, HWND) { return false; };
    posted.clear();
    // The call still returns 1; the cancellation reaches the tasks through the posted record.
    EXPECT_EQ(1, mgr.NotifyWinPop(5, 1, 1, L"127.0.0.1", 3128, L"u", L"pw", nullptr));
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(1u, posted[0].cancelled);
}

TEST_F(ProxyMgrTest, CheckProxyTriesBasicThenTheOfferedSchemes)
{
    using A = ProbeScript::Answer;
    auto answer = [](uint32_t status, uint32_t reason, std::vector<std::string> offers = {}) {
        A a;
        a.status = status;
        a.closeReason = reason;
        a.offers = std::move(offers);
        return a;
    };
    // Result 0 is a working proxy, 2 one that refused the credentials, 1 any other failure. The
    // probes column counts the schemes tried: Basic first, then those offered, so a proxy offering
    // NTLM and Negotiate without accepting either takes three.
    struct Row
    {
        const char* name;
        std::vector<A> answers;
        int result;
        size_t probes;
        uint32_t recordAuth;  // 0: not written
    } rows[] = {
        {"Basic good", {answer(200, 0)}, 0, 1, 0},
        {"Basic bad", {answer(407, HTTP_ERR_PROXY_AUTH, {"Basic realm=\"x\""})}, 2, 1, 1},
        {"NTLM", {answer(407, HTTP_ERR_PROXY_AUTH, {"NTLM"}), answer(200, 0)}, 0, 2, 0},
        {"only NTLM, never accepts",
         {answer(407, HTTP_ERR_PROXY_AUTH, {"NTLM"}), answer(407, HTTP_ERR_PROXY_AUTH, {"NTLM"})},
         2, 2, 2},
        {"offers both, never accepts",
         {answer(407, HTTP_ERR_PROXY_AUTH, {"Negotiate", "NTLM"}), answer(407, HTTP_ERR_PROXY_AUTH, {"Negotiate", "NTLM"}),
          answer(407, HTTP_ERR_PROXY_AUTH, {"Negotiate", "NTLM"})},
         2, 3, 3},
        {"tinyproxy 401", {answer(401, HTTP_ERR_STATUS)}, 1, 1, 1},
        {"partial content", {answer(206, 0)}, 0, 1, 0},
        {"reset", {[] { A a; a.closeReason = HTTP_ERR_RECEIVE; a.closeParam = 10054; return a; }()}, 1, 1, 1},
    };
    for (Row& row : rows) {
        {
            // Held just while the script is filled: Start takes the same mutex inside CheckProxy
            // and would block if it were still locked.
            std::lock_guard<std::mutex> hold(probes.lock);
            probes.answers.assign(row.answers.begin(), row.answers.end());
            probes.requests.clear();
        }
        ProxyCheckRecord record = {};
        wcscpy(record.host, L"127.0.0.1");
        wcscpy(record.user, L"u");
        wcscpy(record.password, L"pw");
        record.port = 3128;
        // The 7 is a marker that has to survive: CheckProxy writes the second number alone, and
        // that one only when the check fails.
        uint32_t result[2] = {7, 0};
        EXPECT_EQ(row.result, mgr.CheckProxy(record, L"http://127.0.0.9/f", 20000, reinterpret_cast<uint8_t*>(result)))
            << row.name;
        EXPECT_EQ(row.recordAuth, result[1]) << row.name;
        EXPECT_EQ(7u, result[0]) << row.name;
        std::lock_guard<std::mutex> hold(probes.lock);
        ASSERT_EQ(row.probes, probes.requests.size()) << row.name;
        for (size_t i = 0; i < probes.requests.size(); ++i) {
            // In these rows the schemes tried are numbered without gaps, so probe 0 uses 1
            // (Basic), the next 2 and then 3.
            EXPECT_EQ(i + 1, probes.requests[i].authType) << row.name;
            EXPECT_EQ(1u, probes.requests[i].proxyType) << row.name;
            EXPECT_EQ(L"127.0.0.1", probes.requests[i].proxyHost);
            EXPECT_EQ(3128u, probes.requests[i].proxyPort);
            EXPECT_EQ(L"pw", probes.requests[i].proxyPassword);
        }
    }
    // Any other kind is a SOCKS proxy.
    ProxyCheckRecord socks = {};
    socks.kind = 2;
    wcscpy(socks.host, L"127.0.0.2");
    socks.port = 1080;
    // No lock is needed, as no check is running here.
    probes.answers.assign(1, answer(200, 0));
    // A null result record is accepted; the outcome is then known from the return value alone.
    EXPECT_EQ(0, mgr.CheckProxy(socks, L"http://127.0.0.9/f", 20000, nullptr));
    EXPECT_EQ(2u, probes.requests.back().proxyType);
}

TEST_F(ProxyMgrTest, ASilentProxyTimesOutAndACancelEndsTheProbe)
{
    // No answers are scripted in this test, so each probe stays silent.
    ProxyCheckRecord record = {};
    wcscpy(record.host, L"127.0.0.1");
    record.port = 3128;
    uint32_t result[2] = {0, 0};
    DWORD begin = GetTickCount();
    EXPECT_EQ(1, mgr.CheckProxy(record, L"http://127.0.0.9/f", 300, reinterpret_cast<uint8_t*>(result)));
    // Allows 50 ms less than the time-out because GetTickCount moves in coarse steps. The unsigned
    // subtraction stays right when the counter wraps.
    EXPECT_GE(GetTickCount() - begin, 250u);
    EXPECT_EQ(1u, result[1]);

    // Cancelled from another thread while it waits: a time-out far away.
    int code = -1;
    // The first check set this event and nobody waited for it. Left set, it would let the wait
    // below pass before the second probe had started.
    ResetEvent(probes.started);
    std::thread probe([&] { code = mgr.CheckProxy(record, L"http://127.0.0.9/f", 600000, nullptr); });
    // Makes sure the probe has started before the cancel, so the cancel meets a check in progress.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(probes.started, 30000));
    mgr.CancelCheck();
    // With a time-out of ten minutes, a prompt return shows that the cancel worked. The join also
    // makes it safe to read code and the requests.
    probe.join();
    EXPECT_EQ(1, code);
    // One probe from each of the two checks: a cancelled check does not go on to another scheme.
    EXPECT_EQ(2u, probes.requests.size());
}
