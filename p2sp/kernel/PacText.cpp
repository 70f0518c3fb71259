/*
 * Turns proxy texts into a kind, host and port by plain substring search. Both parsers only choose
 * which entry counts and leave the splitting to ReadHostPort, whose default-built entry, kind 0,
 * stands for every failure.
 */
#include "p2sp/kernel/PacText.h"

namespace PacText {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// host ":" port inside one entry (the entry ends at ";"); kind 0 when it is not that.
PacProxyEntry ReadHostPort(const std::wstring& text, size_t at, int kind, bool skipBlanks)
{
    PacProxyEntry entry;
    if (skipBlanks)
        while (at < text.size() && IsBlank(text[at]))
            ++at;
    size_t end = text.find(L';', at);
    if (end == std::wstring::npos)
        end = text.size();
    // The search runs over the whole text, so a colon past the entry's end belongs to a later one:
    // in "PROXY a; SOCKS b:1080" the first entry has no port and is refused.
    size_t colon = text.find(L':', at);
    if (colon == std::wstring::npos || colon >= end || colon == at || colon - at > kMaxHostChars)
        return entry;
    // The loop stops once the value passes 65535, so a long digit run cannot overflow: "999999"
    // stops at 99999 and is refused. Text after the digits is ignored, and no digits leave 0,
    // which is refused too.
    long long port = 0;
    size_t i = colon + 1;
    for (; i < end && text[i] >= L'0' && text[i] <= L'9' && port <= 65535; ++i)
        port = port * 10 + (text[i] - L'0');
    if (port < 1 || port > 65535)
        return entry;
    entry.kind = kind;
    entry.host = text.substr(at, colon - at);
    entry.port = static_cast<uint32_t>(port);
    return entry;
}

} // namespace

PacProxyEntry ParseIeProxyText(const std::wstring& text)
{
    // "https=" does not match, since its s stands before the equals sign: "https=a:1;http=b:80"
    // gives b and 80. A bad "http=" entry does not fall back to "socks=".
    size_t http = text.find(L"http=");
    if (http != std::wstring::npos)
        return ReadHostPort(text, http + 5, 1, false);
    size_t socks = text.find(L"socks=");
    if (socks != std::wstring::npos)
        return ReadHostPort(text, socks + 6, 2, false);
    return ReadHostPort(text, 0, 1, false);
}

PacProxyEntry ParsePacResult(const std::wstring& text)
{
    // Position does not matter: "DIRECT; PROXY p:8080" gives p and 8080, while "SOCKS s:1080;
    // DIRECT" is direct.
    size_t proxy = text.find(L"PROXY ");
    if (proxy != std::wstring::npos)
        return ReadHostPort(text, proxy + 6, 1, true);
    if (text.find(L"DIRECT") != std::wstring::npos)
        return PacProxyEntry();
    size_t socks = text.find(L"SOCKS ");
    if (socks != std::wstring::npos)
        return ReadHostPort(text, socks + 6, 2, true);
    return PacProxyEntry();
}

std::string WpadUrl(const std::string& dnsDomain)
{
    if (dnsDomain.empty())
        return std::string();
    return "http://wpad." + dnsDomain + "/wpad.dat";
}

// The text is a string literal, so the pointer stays valid and is not freed. shExpMatch builds an
// anchored pattern: "*.a?" becomes "^.*\.a.$".
const char* HelperFunctions()
{
    // The name helpers mean what their names say; the ones that would need DNS answer
    // without asking it.
    return "function isPlainHostName(host) { return host.indexOf(\".\") == -1; }\n"
           "function dnsDomainIs(host, domain) { return host.length >= domain.length && "
           "host.substring(host.length - domain.length) == domain; }\n"
           "function localHostOrDomainIs(host, hostdom) { return host == hostdom || "
           "hostdom.indexOf(host + \".\") == 0; }\n"
           "function isResolvable(host) { return false; }\n"
           "function isInNet(host, pattern, mask) { return false; }\n"
           "function dnsResolve(host) { return \"127.0.0.1\"; }\n"
           "function myIpAddress() { return \"127.0.0.1\"; }\n"
           "function dnsDomainLevels(host) { var idx = host.indexOf(\".\"); if (idx == -1) return 0; "
           "var substr = host.substring(idx + 1); return 1 + dnsDomainLevels(substr); }\n"
           "function shExpMatch(str, shexp) { var re = \"^\"; for (var i = 0; i < shexp.length; i++) { "
           "var c = shexp.charAt(i); if (c == \"*\") re += \".*\"; else if (c == \"?\") re += \".\"; "
           "else if (\"\\\\^$.|+()[]{}/\".indexOf(c) != -1) re += \"\\\\\" + c; else re += c; } "
           "re += \"$\"; return new RegExp(re).test(str); }\n";
}

} // namespace PacText
