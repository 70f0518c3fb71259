// The proxy manager's text rules: the Internet Explorer proxy text, the result text of a PAC
// script's FindProxyForURL, the WPAD address, and the helper functions every PAC script is
// evaluated with. Pure code: no Windows header.
#pragma once

#include <cstdint>
#include <string>

// What a proxy text or a PAC result names.
struct PacProxyEntry
{
    // 0 direct (nothing usable), 1 an HTTP proxy, 2 a SOCKS proxy.
    int kind = 0;
    std::wstring host;
    uint32_t port = 0;
};

namespace PacText {

// The longest proxy host handed on (the host table's and the URL records' buffers).
constexpr size_t kMaxHostChars = 1023;

// An Internet Explorer proxy text: the entry after "http=" when there is one, else after
// "socks=", else the text from its start; the host runs to the first ":" of that entry and the
// port is the number after it. Kind 1 (2 for "socks="), or 0 when the entry has no ":".
PacProxyEntry ParseIeProxyText(const std::wstring& text);

// A FindProxyForURL result: a "PROXY " entry anywhere gives an HTTP proxy; else "DIRECT" is
// direct; else a "SOCKS " entry gives a SOCKS proxy. An entry without a host and ":" and a port
// of 1-65535, and every other text, is direct.
PacProxyEntry ParsePacResult(const std::wstring& text);

// "http://wpad.<domain>/wpad.dat"; empty when the DNS domain is empty: a bare "wpad" would be
// looked up through whatever resolver the machine has.
std::string WpadUrl(const std::string& dnsDomain);

// The helper functions of a PAC script, as one piece of JScript, added before the script.
const char* HelperFunctions();

} // namespace PacText
