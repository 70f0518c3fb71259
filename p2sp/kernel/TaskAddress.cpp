/*
 * Splits a task address into its "|" items and stores each one in TaskUrlParams, and separately
 * checks HTTP addresses before they are used. Parse cuts items off from the right and passes each
 * to ApplyItem, which picks the field by prefix and reads numbers with saturation.
 * IsSendableHttpUrl judges a single address, and CountSendableHttpUrls applies it to each part of
 * a ";" list.
 */
#include "p2sp/kernel/TaskAddress.h"

#include "p2sp/kernel/AnsiText.h"

#include <climits>
#include <cstring>
#include <cwctype>

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
wchar_t FoldAscii(wchar_t ch) { return (ch >= L'a' && ch <= L'z') ? wchar_t(ch - L'a' + L'A') : ch; }

// Case-insensitive test of an ASCII prefix (given in upper case).
bool HasPrefix(const std::wstring& item, const wchar_t* prefix)
{
    size_t n = wcslen(prefix);
    if (item.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (FoldAscii(item[i]) != prefix[i])
            return false;
    return true;
}

// The C runtime's decimal conversion: leading white space, an optional sign, digits up to the
// first non-digit; no digits give 0; out-of-range values saturate.
int64_t ReadInt64(const wchar_t* text)
{
    while (*text && iswspace(*text))
        ++text;
    bool negative = false;
    if (*text == L'+' || *text == L'-')
        negative = *text++ == L'-';
    // The negative range reaches one further than the positive one.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t magnitude = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        uint64_t digit = uint64_t(*text - L'0');
        // Tests before multiplying, so nothing wraps. At 922337203685477580 a further 7 still fits
        // the positive limit, while an 8 gives the limit itself, where the value then stays.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (negative)
        return magnitude == limit ? INT64_MIN : -int64_t(magnitude);
    return int64_t(magnitude);
}

int32_t ReadInt32(const wchar_t* text)
{
    int64_t value = ReadInt64(text);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

// Items arrive from right to left and later calls overwrite, so the leftmost of two equal keys
// wins: "B2=1|B2=2" ends with size 1. Unknown items are ignored.
void ApplyItem(TaskUrlParams& p, const std::wstring& item)
{
    if (item.empty())
        return;
    const wchar_t* rest = item.c_str() + 3;
    if (HasPrefix(item, L"HTTP://")) {
        p.httpUrls = item;
        p.mode |= VXMODE_HTTP;
    } else if (HasPrefix(item, L"B2=")) {
        int64_t size = ReadInt64(rest);
        // An out-of-range size becomes 0, while an out-of-range P7 below leaves the earlier value
        // in place.
        p.fileSize = (size >= 0 && uint64_t(size) <= kVuxelMaxFileSize) ? uint64_t(size) : 0;
    } else if (HasPrefix(item, L"H6=")) {
        p.h6 = ReadInt32(rest);
    } else if (HasPrefix(item, L"H7=")) {
        p.httpConnLimit = ReadInt32(rest);
    } else if (HasPrefix(item, L"S2=")) {
        p.appId = ReadInt32(rest);
    } else if (HasPrefix(item, L"H8=")) {
        p.httpStartDelay = ReadInt32(rest);
    } else if (HasPrefix(item, L"P7=")) {
        int32_t limit = ReadInt32(rest);
        if (limit >= 5 && limit <= 100)
            p.peerLimit = limit;
    } else if (HasPrefix(item, L"P8=")) {
        p.seedOnly = ReadInt32(rest);
    } else if (HasPrefix(item, L"P9=")) {
        // As unsigned, a negative delay becomes huge and is cut to 300 like any other large one.
        uint32_t delay = uint32_t(ReadInt32(rest));
        p.torrentDelay = delay > 300 ? 300 : delay;
    } else if (HasPrefix(item, L"H9=")) {
        p.keepUrlOrder = ReadInt32(rest);
    } else if (HasPrefix(item, L"P6=")) {
        if (ReadInt32(rest) != 0) {
            // The flag stops a P2 item handled later from turning the mode on, and clearing the
            // bit undoes one handled earlier, so the order of the two does not matter.
            p.p2pOff = 1;
            p.mode &= ~uint32_t(VXMODE_P2P);
        }
    } else if (HasPrefix(item, L"P2=")) {
        p.infoHash.assign(rest);
        // A value far beyond the 40 digits of a hash keeps no narrow form and enables no peers.
        char narrow[kVuxelMaxNarrowHash];
        if (WideToAnsi(p.infoHash.c_str(), narrow, sizeof narrow))
            p.infoHashA = narrow;
        else
            p.infoHashA.clear();
        if (!p.infoHashA.empty() && !p.p2pOff)
            p.mode |= VXMODE_P2P;
    }
}

} // namespace

// Returns 0 only for a null text. Fields without an item in the text keep the values they had
// before the call.
int TaskUrlParams::Parse(const wchar_t* text)
{
    if (!text)
        return 0;
    address = text;
    std::wstring rest = address;
    if (HasPrefix(rest, L"VUXEL://"))
        rest.erase(0, 8);
    for (;;) {
        size_t bar = rest.rfind(L'|');
        if (bar == std::wstring::npos) {
            ApplyItem(*this, rest);
            break;
        }
        ApplyItem(*this, rest.substr(bar + 1));
        rest.erase(bar);
    }
    address = text;
    return 1;
}

bool IsSendableHttpUrl(const std::wstring& url)
{
    if (url.size() > kVuxelMaxUrlLength || !HasPrefix(url, L"HTTP://"))
        return false;
    for (size_t i = 0; i < url.size(); ++i) {
        wchar_t ch = url[i];
        if (ch < 0x20 || ch == 0x7F)
            return false;
        // Escaped NUL, line feed and carriage return (%00, %0A, %0D) are refused just like the raw
        // control characters above.
        if (ch == L'%' && i + 2 < url.size() && url[i + 1] == L'0') {
            wchar_t low = FoldAscii(url[i + 2]);
            if (low == L'0' || low == L'A' || low == L'D')
                return false;
        }
    }
    size_t at = 7;
    size_t hostEnd = url.find_first_of(L":/", at);
    if (hostEnd == std::wstring::npos)
        hostEnd = url.size();
    if (hostEnd == at)
        return false;
    for (size_t i = at; i < hostEnd; ++i) {
        wchar_t ch = url[i];
        // No "@", "[" or "?" is accepted here, so user names, bracketed IPv6 addresses and a query
        // straight after the host are refused.
        bool ok = (ch >= L'a' && ch <= L'z') || (ch >= L'A' && ch <= L'Z') || (ch >= L'0' && ch <= L'9') ||
                  ch == L'.' || ch == L'-' || ch == L'_';
        if (!ok)
            return false;
    }
    if (hostEnd < url.size() && url[hostEnd] == L':') {
        size_t i = hostEnd + 1;
        uint32_t port = 0;
        size_t digits = 0;
        // Six digits at most keep the sum small. A seventh digit is left over and fails the test
        // for "/" below.
        for (; i < url.size() && url[i] >= L'0' && url[i] <= L'9' && digits < 6; ++i, ++digits)
            port = port * 10 + uint32_t(url[i] - L'0');
        if (digits == 0 || port == 0 || port > 65535 || (i < url.size() && url[i] != L'/'))
            return false;
    }
    return true;
}

size_t CountSendableHttpUrls(const std::wstring& list)
{
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        size_t semi = list.find(L';', at);
        std::wstring url = list.substr(at, semi == std::wstring::npos ? std::wstring::npos : semi - at);
        if (IsSendableHttpUrl(url))
            ++count;
        if (semi == std::wstring::npos)
            return count;
        at = semi + 1;
    }
}
