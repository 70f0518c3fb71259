// The task address (VuxelURL): "VUXEL://" followed by '|'-separated items that name the HTTP
// URL list, the file size, the info hash and a few limits of one download task. A task parses
// its address once and keeps the result for its whole life.
#pragma once

#include <cstdint>
#include <string>

// Mode bits of a task (its VXMode).
enum VuxelMode : uint32_t
{
    VXMODE_NONE = 0,
    VXMODE_P2P = 1,   // peers
    VXMODE_HTTP = 2,  // HTTP servers
};

// Largest file size an address may announce: 2^37 bytes (128 GiB).
constexpr uint64_t kVuxelMaxFileSize = 137438953472ull;

struct TaskUrlParams
{
    std::wstring address;        // the whole text as given, prefix included
    std::wstring httpUrls;       // the "HTTP://" item, prefix included (URLs split at ';')
    std::wstring infoHash;       // "P2=": 40 hex digits
    std::string infoHashA;       // "P2=" in the ANSI code page
    uint64_t fileSize = 0;       // "B2=", 0 = unknown
    int32_t h6 = 20;             // "H6=", kept without effect
    int32_t httpConnLimit = 5;   // "H7="
    int32_t appId = 2;           // "S2="
    int32_t httpStartDelay = 0;  // "H8=", seconds
    int32_t peerLimit = 50;      // "P7=", 5-100
    uint32_t mode = 0;           // VuxelMode bits
    uint32_t torrentDelay = 0;   // "P9=", units of 100 ms, at most 300
    int32_t seedOnly = 0;        // "P8="
    int32_t p2pOff = 0;          // "P6="
    int32_t keepUrlOrder = 0;    // "H9="

    // 1, or 0 when text is null. Items are applied from the last to the first, so the first
    // occurrence of a key wins; unknown and empty items are ignored.
    int Parse(const wchar_t* text);
};

// The longest "P2=" value that is still converted to its narrow form (in bytes with the
// terminator, exclusive).
constexpr size_t kVuxelMaxNarrowHash = 1024;

// The longest URL the engine sends (characters, inclusive); longer ones are dropped.
constexpr size_t kVuxelMaxUrlLength = 1023;

// True when url is an "HTTP://" URL (any case) that the engine can request: at most
// kVuxelMaxUrlLength characters, a host of letters, digits, '.', '-' and '_', an optional port
// of 1-65535, and neither a control character nor an encoded NUL, CR or LF ("%00", "%0D",
// "%0A") anywhere, so that no request line can be cut or split by it.
bool IsSendableHttpUrl(const std::wstring& url);

// How many URLs of a ';'-separated HTTP URL list IsSendableHttpUrl accepts.
size_t CountSendableHttpUrls(const std::wstring& list);
