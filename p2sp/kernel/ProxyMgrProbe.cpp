// CheckProxy: probes a given proxy with a whole-file request for a URL, trying Basic, then the
// scheme the proxy offered (NTLM, then Negotiate), within one time budget.
#include "p2sp/kernel/ProxyMgr.h"

#include "p2sp/kernel/EngineLog.h"
#include "p2sp/sources/HttpClient.h"
#include "p2sp/sources/HttpConnection.h"

#include <cstring>
#include <cwchar>

namespace {

// The probe used when no newProbe hook is set. It forwards to one HttpClient, which signals the
// notify event that Probe waits on.
class DefaultProbe : public ProxyProbeConnection
{
public:
    bool Start(const HttpOpenRequest& request, HANDLE notify) override
    {
        // Registered before the request goes out, because Offers later looks for this field among
        // the result's fields.
        client_.Watch("Proxy-Authenticate");
        // Stops at the first step that fails, so Probe never waits on a request that did not get
        // out.
        return client_.Open(request, notify) && client_.Connect(0) && client_.Send(0, 0, false);
    }
    HttpClientResult Result() const override { return client_.Result(); }
    void Close() override { client_.Close(); }

private:
    HttpClient client_;
};

// Compares without case and only at the start of the value: for the word "NTLM", n is 4 and a
// value "ntlm abc" matches. No matching field gives false.
bool Offers(const HttpClientResult& r, const char* word)
{
    size_t n = strlen(word);
    for (const auto& field : r.fields)
        if (_stricmp(field.first.c_str(), "Proxy-Authenticate") == 0 && field.second.size() >= n &&
            _strnicmp(field.second.c_str(), word, n) == 0)
            return true;
    return false;
}

} // namespace

// Wakes the wait in Probe, which then ends with CHECK_FAILED. Without the event it does nothing.
void CProxyMgr::CancelCheck()
{
    if (probeCancel_)
        SetEvent(probeCancel_);
}

// Runs up to three probes, each on a new connection. Probe raises authType and returns
// CHECK_OTHER_SCHEME when another scheme is worth trying; any other result ends the sequence.
int CProxyMgr::CheckProxy(const ProxyCheckRecord& record, const std::wstring& url, uint32_t timeoutMs,
                          uint8_t* resultRecord)
{
    // Clears a cancel left from an earlier check, which would otherwise end this one. A cancel
    // that arrives before this point is therefore lost.
    if (probeCancel_)
        ResetEvent(probeCancel_);
    uint32_t proxyType = record.kind == 0 ? 1 : 2;
    uint32_t authType = 1;
    // One budget for all the probes: with 10000 ms given and 3000 spent on the first, the second
    // starts with 7000.
    uint32_t timeLeft = timeoutMs;
    int result = Probe(proxyType, &authType, record, url, &timeLeft, "NTLM");
    if (result == CHECK_OTHER_SCHEME)
        result = Probe(proxyType, &authType, record, url, &timeLeft, "Negotiate");
    if (result == CHECK_OTHER_SCHEME)
        result = Probe(proxyType, &authType, record, url, &timeLeft, "");
    // On any failure, bytes 4 to 7 receive the last scheme selected (1, 2 or 3). On success the
    // caller's record stays untouched.
    if (resultRecord && result != CHECK_OK)
        memcpy(resultRecord + 4, &authType, 4);
    return result;
}

int CProxyMgr::Probe(uint32_t proxyType, uint32_t* authType, const ProxyCheckRecord& record, const std::wstring& url,
                     uint32_t* timeLeft, const char* schemeWord)
{
    // Auto-reset: each wait consumes the signal, and several changes may merge into one, so the
    // loop reads the whole result every time.
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!done)
        return CHECK_FAILED;
    const DWORD begin = GetTickCount();
    HttpOpenRequest open;
    open.url = url;
    open.proxyType = proxyType;
    open.authType = *authType;
    // The bounds are the array sizes, so a text that fills its array without a terminator is not
    // read past its end.
    open.proxyHost.assign(record.host, wcsnlen(record.host, 2048));
    open.proxyPort = record.port;
    open.proxyUser.assign(record.user, wcsnlen(record.user, 50));
    open.proxyPassword.assign(record.password, wcsnlen(record.password, 2098));
    std::unique_ptr<ProxyProbeConnection> probe =
        hooks_.newProbe ? hooks_.newProbe() : std::unique_ptr<ProxyProbeConnection>(new DefaultProbe);
    int result = CHECK_FAILED;
    if (probe && probe->Start(open, done)) {
        HANDLE handles[2] = {done, probeCancel_};
        for (;;) {
            // Measured from the start of the probe, so repeated notifications do not extend the
            // time. The unsigned difference stays right when the tick count wraps.
            DWORD spent = GetTickCount() - begin;
            DWORD wait = spent >= *timeLeft ? 0 : *timeLeft - spent;
            DWORD w = WaitForMultipleObjects(probeCancel_ ? 2 : 1, handles, FALSE, wait);
            if (w == WAIT_TIMEOUT) {
                g_EngineLog.Info(L"[PROXY RESULT] connect proxy timeout");
                break;
            }
            if (w == WAIT_OBJECT_0 + 1) {
                g_EngineLog.Info(L"[PROXY RESULT] exit");
                break;
            }
            if (w != WAIT_OBJECT_0)
                break;
            HttpClientResult r = probe->Result();
            if (r.closeReason == HTTP_ERR_PROXY_AUTH) {
                g_EngineLog.Info(L"[PROXY RESULT] auth failed");
                result = CHECK_AUTH_FAILED;
                // The next scheme is chosen only if this refusal offers it; otherwise the result
                // stays CHECK_AUTH_FAILED and authType keeps its value.
                if (Offers(r, schemeWord)) {
                    if (_stricmp(schemeWord, "NTLM") == 0) {
                        result = CHECK_OTHER_SCHEME;
                        *authType = 2;
                    } else if (_stricmp(schemeWord, "Negotiate") == 0) {
                        result = CHECK_OTHER_SCHEME;
                        *authType = 3;
                    }
                }
                break;
            }
            if (r.closeParam == 10054 || r.closeParam == 10053) {
                g_EngineLog.Info(L"[PROXY RESULT] proxy timeouts failed");
                break;
            }
            if ((r.status == 301 || r.status == 302) && r.closeReason == 0) {
                // The connection follows the redirect: the rest of the time is for its answer.
                g_EngineLog.Info(L"[PROXY RESULT] proxy redirecting");
                if (GetTickCount() - begin >= *timeLeft)
                    break;
                continue;
            }
            // The status is enough; the body is not awaited.
            if (r.status == 200 || r.status == 206) {
                g_EngineLog.Info(L"[PROXY RESULT] proxy success");
                result = CHECK_OK;
                break;
            }
            // Still open without a deciding status, as before the answer or with a 404: wait for
            // the next change or the timeout.
            if (r.closeReason == 0)
                continue;
            g_EngineLog.Info(L"[PROXY RESULT] proxy connect fail,%d ,%d", static_cast<int>(r.closeReason),
                             static_cast<int>(r.closeReason));
            break;
        }
    }
    DWORD spent = GetTickCount() - begin;
    *timeLeft = spent >= *timeLeft ? 0 : *timeLeft - spent;
    // Closed and destroyed before the event handle, since the connection was given that handle to
    // signal.
    if (probe)
        probe->Close();
    probe.reset();
    CloseHandle(done);
    g_EngineLog.Info(L"[PROXY RESULT]return");
    g_EngineLog.Info(L"--------------------------------------------------");
    return result;
}
