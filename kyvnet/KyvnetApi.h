// Kyvnet.dll: the HTTP download library that the installer carries and loads. Every export is
// cdecl with an undecorated name; handles are the values of HttpCreateDownloadObj (0 = none,
// accepted by every function, which then does nothing and answers 0).
//
// A download runs on a thread of its own. It resumes from the bytes already in the local file
// (with "Range: bytes=N-"), follows redirects, uses the user's proxy settings as WinINet gives
// them, and gives up after a connect time-out or when no byte arrives for the stall time-out.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uintptr_t KyvHttpHandle;

#pragma pack(push, 1)
// The download parameter record (312 bytes). Fields not listed are reserved and must be 0.
struct HttpDownPara
{
    const char* localFile;      // 0: local file path, ANSI code page
    const char* url;            // 4: http:// URL, ANSI code page
    uint32_t flags;             // 8: KYVNET_FLAG_*
    uint32_t maxReconnects;     // 12: reconnects (resuming) after a broken transfer; 0 none
    uint32_t reserved16[2];     // 16
    uint32_t connectTimeoutMs;  // 24: 0 = KYVNET_DEFAULT_CONNECT_TIMEOUT_MS
    uint32_t reserved28[4];     // 28
    uint32_t stallTimeoutMs;    // 44: no byte for this long ends the download; 0 = default
    uint8_t reserved48[256];    // 48
    uint32_t reserved304;       // 304
    uint32_t reserved308;       // 308
};
#pragma pack(pop)

// The record starts with two pointers: 312 bytes with the offsets above in the 32-bit product;
// a 64-bit build (the test lane) has the same fields behind two 8-byte pointers.
constexpr size_t kHttpDownParaPointers = 2 * sizeof(void*);
static_assert(sizeof(HttpDownPara) == kHttpDownParaPointers + 304, "HttpDownPara is 312 bytes on 32-bit Windows");
static_assert(offsetof(HttpDownPara, flags) == kHttpDownParaPointers, "layout");
static_assert(offsetof(HttpDownPara, connectTimeoutMs) == kHttpDownParaPointers + 16, "layout");
static_assert(offsetof(HttpDownPara, stallTimeoutMs) == kHttpDownParaPointers + 36, "layout");

enum
{
    KYVNET_FLAG_RESUME = 1,  // keep the bytes already in the local file and ask for the rest
};

enum
{
    KYVNET_DEFAULT_CONNECT_TIMEOUT_MS = 20000,
    KYVNET_DEFAULT_STALL_TIMEOUT_MS = 30000,
    KYVNET_MAX_REDIRECTS = 8,
};

// HttpGetState
enum
{
    KYVNET_STATE_CONNECTING = 0,  // looking up, connecting
    KYVNET_STATE_REQUESTING = 1,  // request sent, waiting for the response head
    KYVNET_STATE_RECEIVING = 2,   // body arriving
    KYVNET_STATE_IDLE = 3,        // created, no download started
    KYVNET_STATE_ENDED = 4,       // finished, failed or cancelled: see HttpGetLastErrorW
};

// HttpGetConnectState
enum
{
    KYVNET_CONN_NONE = 0,
    KYVNET_CONN_CONNECTING = 1,
    KYVNET_CONN_CONNECTED = 2,
};

// HttpGetLastErrorW
enum
{
    KYVNET_OK = 0,
    KYVNET_ERR_CANCELLED = 1,
    KYVNET_ERR_URL = 2,            // not an http:// URL
    KYVNET_ERR_LOOKUP = 3,         // host name not found
    KYVNET_ERR_CONNECT = 4,        // refused or unreachable
    KYVNET_ERR_CONNECT_TIMEOUT = 5,
    KYVNET_ERR_STALLED = 6,        // nothing received within the stall time-out
    KYVNET_ERR_CLOSED = 7,         // connection ended before the body was complete
    KYVNET_ERR_PROTOCOL = 8,       // malformed response
    KYVNET_ERR_HTTP_STATUS = 9,    // an error status (the first output word of HttpGetState)
    KYVNET_ERR_FILE = 10,          // local file could not be opened or written
    KYVNET_ERR_REDIRECTS = 11,     // too many or unusable redirects
    KYVNET_ERR_RESOURCES = 12,     // no thread or memory
};

extern "C" {
typedef KyvHttpHandle (*PFN_HttpCreateDownloadObj)();
typedef void (*PFN_HttpDeleteDownloadObj)(KyvHttpHandle);
typedef void (*PFN_HttpInitDownPara)(HttpDownPara*);
typedef int (*PFN_HttpDownload)(KyvHttpHandle, const HttpDownPara*, int);
typedef void (*PFN_HttpCancel)(KyvHttpHandle);
typedef void (*PFN_HttpWait)(KyvHttpHandle);
typedef void (*PFN_HttpResetAll)();
typedef int (*PFN_HttpGetState)(KyvHttpHandle, int*, int*);
typedef int (*PFN_HttpGetConnectState)(KyvHttpHandle);
typedef uint64_t (*PFN_HttpGetLength)(KyvHttpHandle);
typedef int (*PFN_HttpGetLastError)(KyvHttpHandle, const char**);
typedef int (*PFN_HttpGetLastErrorW)(KyvHttpHandle, const wchar_t**);
typedef int (*PFN_HttpDownloadExW)(KyvHttpHandle, const wchar_t*, const wchar_t*, uint32_t);
typedef uint32_t (*PFN_HttpGetCurrentSpeed)(KyvHttpHandle);
}

#ifdef KYVNET_BUILD
extern "C" {
KyvHttpHandle HttpCreateDownloadObj();
void HttpDeleteDownloadObj(KyvHttpHandle h);
void HttpInitDownPara(HttpDownPara* para);
// Starts the download of para->url into para->localFile; 1 started, 0 refused (bad handle or
// record, a download of this object still running, no thread).
int HttpDownload(KyvHttpHandle h, const HttpDownPara* para, int reserved);
// Asks the download to stop; it ends within about 50 ms.
void HttpCancel(KyvHttpHandle h);
// Waits until the download has stopped.
void HttpWait(KyvHttpHandle h);
// Cancels and deletes every object.
void HttpResetAll();
// KYVNET_STATE_*; *httpStatus the last HTTP status (0 none), *attempt the connection count.
int HttpGetState(KyvHttpHandle h, int* httpStatus, int* attempt);
int HttpGetConnectState(KyvHttpHandle h);
uint64_t HttpGetContentLength(KyvHttpHandle h);   // whole file size, 0 while unknown
uint64_t HttpGetReceivedLength(KyvHttpHandle h);  // bytes in the local file
uint64_t HttpGetResumedLength(KyvHttpHandle h);   // of those, present before this download
uint32_t HttpGetCurrentSpeed(KyvHttpHandle h);    // B/s over about the last second
// Error of the ended download (KYVNET_ERR_*); *text stays valid until the object is deleted
// or downloads again.
int HttpGetLastError(KyvHttpHandle h, const char** text);
int HttpGetLastErrorW(KyvHttpHandle h, const wchar_t** text);
// HttpDownload with wide texts and flags, the other values at their defaults.
int HttpDownloadExW(KyvHttpHandle h, const wchar_t* url, const wchar_t* localFile, uint32_t flags);
}
#endif
