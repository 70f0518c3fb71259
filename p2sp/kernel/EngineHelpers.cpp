/*
 * Start-up code here fills process-wide values that other code reads without a lock: module and
 * temporary folders, the peer id and the LAN address. EngineDllEntry supplies the handle that
 * InitEngineFolders turns into a folder, and GetFileVersionText then builds its path on that
 * folder, so these run in that order. MakePeerId and GetLocalIp gather data from Windows and leave
 * the formatting or choosing to functions that work only on their arguments. The random functions
 * share one locked generator, while the conversions keep no state except for InetNtoaW's
 * per-thread buffer. RegKey owns one registry handle and closes it on reopening or destruction.
 */
#include "p2sp/kernel/EngineHelpers.h"

#include "base/Md5Hasher.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <intrin.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <random>
#include <vector>

HMODULE g_EngineModule = nullptr;
std::wstring g_ModuleFolder = L".";
std::wstring g_TempFolder;
std::wstring g_EngineVersion;
// Holds a well-formed id until MakePeerId runs. The digits 0063 repeat kEngineClientNumber by
// hand, so a change of that constant must be made here too.
char g_PeerId[20] = {'K', 'y', 'v', 'P', '0', '0', '6', '3', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
volatile uint32_t g_LanIp = 0;

BOOL WINAPI EngineDllEntry(HINSTANCE module, DWORD, LPVOID)
{
    // InitEngineFolders reads this handle; while it is null, GetModuleFileNameW names the
    // executable instead.
    g_EngineModule = module;
    return 1;
}

std::wstring ModuleFolderOf(const std::wstring& fileName)
{
    size_t slash = fileName.rfind(L'\\');
    // A backslash at position 0 would leave an empty folder, so it counts as none: "\a.dll" gives
    // ".", while "C:\a\b.dll" gives "C:\a".
    if (slash == std::wstring::npos || slash == 0)
        return L".";
    return fileName.substr(0, slash);
}

void InitEngineFolders()
{
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(g_EngineModule, buffer, MAX_PATH);
    // The length is capped at what the buffer can hold. A failed call gives 0 characters, which
    // ModuleFolderOf turns into ".".
    g_ModuleFolder = ModuleFolderOf(std::wstring(buffer, n < MAX_PATH ? n : MAX_PATH));
    wchar_t temp[MAX_PATH + 1] = {};
    n = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns the size it needs when the buffer is too small, so a result of MAX_PATH
    // or more is no text length and leaves the folder empty, as does a failure.
    g_TempFolder = (n && n < MAX_PATH) ? std::wstring(temp, n) : std::wstring();
}

// ---- Peer id ----

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

void WritePeerIdPrefix(char out[20])
{
    char prefix[16];
    snprintf(prefix, sizeof prefix, "KyvP%04d", kEngineClientNumber);
    // The formatted prefix is exactly 8 characters while the client number has at most four
    // digits. Its terminator is not copied, because the id has none.
    memcpy(out, prefix, 8);
}

} // namespace

void BuildPeerIdFromMac(const uint8_t mac[6], uint32_t tick, char out[20])
{
    uint8_t bytes[6];
    memcpy(bytes, mac, 6);
    uint16_t word = uint16_t(bytes[0] | (bytes[1] << 8));
    // The sum wraps at 16 bits. With first bytes 00 1A and tick 0x00010002, the word 0x1A00
    // becomes 0x1A03 and is stored back as 03 1A, so the id continues with "031A". The other four
    // address bytes stay as they are.
    word = uint16_t(word + (tick >> 16) + tick);
    bytes[0] = uint8_t(word);
    bytes[1] = uint8_t(word >> 8);
    WritePeerIdPrefix(out);
    for (int i = 0; i < 6; ++i) {
        out[8 + 2 * i] = kHexUpper[bytes[i] >> 4];
        out[9 + 2 * i] = kHexUpper[bytes[i] & 15];
    }
}

// Mixes the id with five MD5 steps, one from each of the four rounds and then a second FF step,
// starting from MD5's usual initial state. This is not an MD5 digest, and the order of steps and
// constants fixes the result.
uint16_t PeerIdCheckValue(const char id[20])
{
    char text[20];
    memcpy(text, id, 20);
    // The check digits themselves are blanked with '0' characters first, so the value can be
    // recomputed from a finished id and compared with its characters 8-11.
    memset(text + 8, '0', 4);
    uint32_t x[5];
    // Words are assembled low byte first whatever the alignment of the text: "KyvP" becomes
    // 0x5076794B.
    for (int i = 0; i < 5; ++i)
        x[i] = uint32_t(uint8_t(text[4 * i])) | (uint32_t(uint8_t(text[4 * i + 1])) << 8) |
               (uint32_t(uint8_t(text[4 * i + 2])) << 16) | (uint32_t(uint8_t(text[4 * i + 3])) << 24);
    uint32_t a = 0x67452301, b = 0xEFCDAB89, c = 0x98BADCFE, d = 0x10325476;
    Md5Hasher::StepFF(a, b, c, d, x[0], 7, 0xd76aa478);
    Md5Hasher::StepGG(d, a, b, c, x[1], 9, 0xc040b340);
    Md5Hasher::StepHH(c, d, a, b, x[2], 16, 0x6d9d6122);
    Md5Hasher::StepII(b, c, d, a, x[3], 21, 0xfc93a039);
    Md5Hasher::StepFF(a, b, c, d, x[4], 7, 0xf57c0faf);
    uint32_t mixed = a ^ b ^ c ^ d;
    // Folds the upper half into the lower: 0x12345678 gives 0x1234 ^ 0x5678 = 0x444C.
    return uint16_t(mixed ^ (mixed >> 16));
}

void BuildPeerIdFromCounter(uint64_t counter, char out[20])
{
    char text[40];
    // Twelve is a minimum width. A counter above 48 bits prints more digits, and the copy of 20
    // characters then keeps the leading ones and drops the lowest.
    snprintf(text, sizeof text, "KyvP%04d%012llX", kEngineClientNumber, static_cast<unsigned long long>(counter));
    memcpy(out, text, 20);
    // The check value must be taken before its digits are written below, highest digit first:
    // 0x0A3F becomes "0A3F".
    uint16_t check = PeerIdCheckValue(out);
    for (int i = 0; i < 4; ++i)
        out[8 + i] = kHexUpper[(check >> (12 - 4 * i)) & 15];
}

void MakePeerId()
{
    std::vector<uint8_t> buffer(6400);
    ULONG size = static_cast<ULONG>(buffer.size());
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    // Any failure, including a list larger than the buffer, falls through to the counter-based id,
    // so an id is set in either case.
    if (GetAdaptersInfo(info, &size) == ERROR_SUCCESS) {
        for (IP_ADAPTER_INFO* a = info; a; a = a->Next) {
            // BuildPeerIdFromMac reads six address bytes, so shorter addresses are skipped along
            // with other adapter types. An address of zeros is skipped below because it tells no
            // computer apart.
            if (a->Type != MIB_IF_TYPE_ETHERNET || a->AddressLength < 6)
                continue;
            static const uint8_t zero[6] = {};
            if (memcmp(a->Address, zero, 6) == 0)
                continue;
            char id[20];
            BuildPeerIdFromMac(a->Address, GetTickCount(), id);
            memcpy(g_PeerId, id, 20);
            return;
        }
    }
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    char id[20];
    BuildPeerIdFromCounter(static_cast<uint64_t>(counter.QuadPart), id);
    memcpy(g_PeerId, id, 20);
}

// ---- LAN address ----

bool IsPrivateIp(uint32_t ip)
{
    // In network order the first octet is the first byte in memory, so b[0] to b[3] read as the
    // dotted form from left to right.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
    if (b[0] == 0 || b[0] == 10 || b[0] == 127)
        return true;
    if (b[0] == 169 && b[1] == 254)
        return true;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31)
        return true;
    if (b[0] == 192 && b[1] == 168)
        return true;
    return false;
}

bool ChooseLanAddress(const uint32_t* addresses, size_t count, uint32_t* chosen)
{
    if (!addresses || !count || !chosen)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!IsPrivateIp(addresses[i])) {
            *chosen = addresses[i];
            return true;
        }
    }
    *chosen = addresses[0];
    return true;
}

int GetLocalIp()
{
    hostent* host = gethostbyname("");
    // The loop below copies 4 bytes per entry, so anything but an IPv4 answer is refused here.
    if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list)
        return 0;
    std::vector<uint32_t> addresses;
    for (char** p = host->h_addr_list; *p && addresses.size() < 64; ++p) {
        uint32_t ip;
        memcpy(&ip, *p, 4);
        addresses.push_back(ip);
    }
    uint32_t chosen;
    // An empty list ends here, before g_LanIp is touched, so an earlier address survives a lookup
    // that finds nothing.
    if (!ChooseLanAddress(addresses.data(), addresses.size(), &chosen))
        return 0;
    g_LanIp = chosen;
    return 1;
}

// ---- Random numbers ----

namespace {

// Generator state and the lock that guards it. Clock, time-stamp, process and thread values are
// mixed into the seed, so that processes started close together still draw different sequences.
struct EngineRandom
{
    std::mutex lock;
    std::mt19937 engine;
    std::function<uint32_t()> testSource;

    EngineRandom()
    {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        uint64_t tsc = __rdtsc();
        std::seed_seq seed{uint32_t(tsc), uint32_t(tsc >> 32), uint32_t(counter.QuadPart),
                           uint32_t(counter.QuadPart >> 32), uint32_t(GetTickCount()),
                           uint32_t(GetCurrentProcessId()), uint32_t(GetCurrentThreadId())};
        engine.seed(seed);
    }

    uint32_t Next()
    {
        std::lock_guard<std::mutex> hold(lock);
        // The test source runs with the lock held, so it must not call Random32 or
        // SetRandomSourceForTest itself; the mutex is not recursive.
        if (testSource)
            return testSource();
        return static_cast<uint32_t>(engine());
    }
};

EngineRandom& Generator()
{
    static EngineRandom generator;  // constructed once, on first use from any thread
    return generator;
}

} // namespace

uint32_t Random32() { return Generator().Next(); }

// The remainder slightly favours low values when n does not divide 2^32. The test for 0 avoids a
// division by zero.
uint32_t RandomIndex(uint32_t n) { return n ? Random32() % n : 0; }

// The mask keeps 14 bits, 0 to 16383, and the offset moves them to 16384-32767.
uint16_t RandomPort() { return static_cast<uint16_t>((Random32() & 0x3FFF) + 0x4000); }

void SetRandomSourceForTest(std::function<uint32_t()> source)
{
    EngineRandom& g = Generator();
    std::lock_guard<std::mutex> hold(g.lock);
    g.testSource = std::move(source);
}

// ---- Conversions ----

namespace {

int HexValue(unsigned ch)
{
    if (ch >= '0' && ch <= '9')
        return int(ch - '0');
    if (ch >= 'A' && ch <= 'F')
        return int(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f')
        return int(ch - 'a' + 10);
    return -1;
}

// Digits are gathered in a local array and copied out once, so the caller gets either the whole
// hash or 20 zero bytes, never a part of one.
template <typename Char>
bool HexToHashT(const Char* text, uint8_t out[20])
{
    if (!out)
        return false;
    uint8_t bytes[20] = {};
    bool ok = text != nullptr;
    // Stops at the first character that is no digit. The terminator of a short text is one, so
    // nothing behind it is read.
    for (int i = 0; ok && i < 40; ++i) {
        int v = HexValue(static_cast<unsigned>(text[i]));
        if (v < 0)
            ok = false;
        else
            bytes[i / 2] = uint8_t((bytes[i / 2] << 4) | v);
    }
    // Reached only after 40 good digits, so position 40 is still within the text or its
    // terminator; a longer text is refused.
    if (ok && text[40] != 0)
        ok = false;
    if (!ok)
        memset(bytes, 0, sizeof bytes);
    memcpy(out, bytes, 20);
    return ok;
}

// With "a=125;" and positions 2 to 4 the value grows 1, 12, 125. A result of 0 can mean either the
// number zero or a refusal, and numbers beyond 32 bits wrap around.
template <typename Char>
uint32_t ParseDecimalT(const Char* text, int first, int last)
{
    if (!text || first < 0 || last < first)
        return 0;
    uint32_t value = 0;
    for (int i = first; i <= last; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + uint32_t(text[i] - '0');
    }
    return value;
}

} // namespace

bool HexToHash(const wchar_t* text, uint8_t out[20]) { return HexToHashT(text, out); }
bool HexToHash(const char* text, uint8_t out[20]) { return HexToHashT(text, out); }

std::string HashToHexA(const uint8_t hash[20])
{
    std::string text(40, '0');
    for (int i = 0; i < 20; ++i) {
        text[2 * i] = kHexUpper[hash[i] >> 4];
        text[2 * i + 1] = kHexUpper[hash[i] & 15];
    }
    return text;
}

std::wstring HashToHex(const uint8_t hash[20])
{
    std::string narrow = HashToHexA(hash);
    return std::wstring(narrow.begin(), narrow.end());
}

uint32_t ParseDecimal(const char* text, int first, int last) { return ParseDecimalT(text, first, last); }
uint32_t ParseDecimal(const wchar_t* text, int first, int last) { return ParseDecimalT(text, first, last); }

std::string FormatIpv4A(uint32_t ip)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::wstring FormatIpv4(uint32_t ip)
{
    std::string narrow = FormatIpv4A(ip);
    return std::wstring(narrow.begin(), narrow.end());
}

const wchar_t* InetNtoaW(uint32_t ip)
{
    static thread_local wchar_t buffer[64];
    std::wstring text = FormatIpv4(ip);
    wcsncpy(buffer, text.c_str(), 63);
    buffer[63] = 0;
    return buffer;
}

std::wstring FormatWString(const wchar_t* format, ...)
{
    if (!format)
        return std::wstring();
    std::vector<wchar_t> buffer(10240);
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    // A result that does not fit comes back negative from vswprintf, so the caller gets an empty
    // string rather than a cut one.
    if (n < 0 || size_t(n) >= buffer.size())
        return std::wstring();
    return std::wstring(buffer.data(), size_t(n));
}

bool WideToAnsi(const wchar_t* text, char* out, size_t capacity)
{
    if (!text || !out)
        return false;
    int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The needed size already counts the terminator, because the input length is -1, and one more
    // zero is written behind it. So "abc" needs 4 and the capacity must be at least 5.
    if (needed <= 0 || size_t(needed) >= capacity)
        return false;
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, out, needed, nullptr, nullptr) != needed)
        return false;
    out[needed] = 0;
    return true;
}

bool AnsiToWide(const char* text, wchar_t* out, size_t capacity)
{
    if (!text || !out)
        return false;
    int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed <= 0 || size_t(needed) >= capacity)
        return false;
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, out, needed) != needed)
        return false;
    out[needed] = 0;
    return true;
}

std::string WideToAnsi(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // The length is passed explicitly, so no terminator is counted and the result has exactly the
    // converted size.
    int needed = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return std::string();
    std::string out(size_t(needed), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), &out[0], needed, nullptr, nullptr);
    return out;
}

std::wstring AnsiToWide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    if (needed <= 0)
        return std::wstring();
    std::wstring out(size_t(needed), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &out[0], needed);
    return out;
}

void UpperCaseW(std::wstring& text)
{
    for (wchar_t& ch : text)
        ch = static_cast<wchar_t>(towupper(ch));
}

int GetFileVersionText(const wchar_t* fileName, wchar_t* out, size_t capacity)
{
    if (!fileName || !out || capacity < 96)
        return 0;
    std::wstring path = g_ModuleFolder + L"\\" + fileName;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    // Zero means no version block; blocks over 8 KiB are refused before allocation.
    if (size < 1 || size > 8192)
        return 0;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        return 0;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The returned pointer leads into the block, so the block must stay alive until the text is
    // formatted.
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
        return 0;
    // Each 32-bit half carries two numbers, the upper 16 bits first: 0x00020001 gives "2.1".
    std::wstring text = FormatWString(L"%d.%d.%d.%d", int(HIWORD(fixed->dwFileVersionMS)),
                                      int(LOWORD(fixed->dwFileVersionMS)), int(HIWORD(fixed->dwFileVersionLS)),
                                      int(LOWORD(fixed->dwFileVersionLS)));
    if (text.empty() || text.size() >= capacity)
        return 0;
    wcscpy(out, text.c_str());
    return 1;
}

int GetDnsServers(std::string& out)
{
    std::vector<uint8_t> buffer(1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    DWORD rc = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
    // On overflow the call reports the size it needs, so one retry with a larger buffer follows.
    if (rc == ERROR_BUFFER_OVERFLOW && size > buffer.size()) {
        buffer.resize(size);
        rc = GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &size);
    }
    if (rc != ERROR_SUCCESS)
        return 0;
    const FIXED_INFO* info = reinterpret_cast<const FIXED_INFO*>(buffer.data());
    for (const IP_ADDR_STRING* s = &info->DnsServerList; s; s = s->Next) {
        if (!s->IpAddress.String[0])
            continue;
        out += "-";
        out.append(s->IpAddress.String, strnlen(s->IpAddress.String, sizeof s->IpAddress.String));
    }
    return 1;
}

const wchar_t* CloseReasonName(int reason)
{
    // The position in this table is the CloseReason value, so a new reason needs its name here in
    // the same order and a higher bound below.
    static const wchar_t* const kNames[] = {L"RELEASE",  L"STOP",     L"HTTPCONN", L"P2PCONN",  L"HTTPHDR",
                                            L"HTTPDATA", L"MSGQUEUE", L"PIECEMGR", L"KICKHTTP", L"KICKPEER"};
    if (reason < 0 || reason > 9)
        return L"UNKNOWN";
    return kNames[reason];
}

// ---- Registry ----

bool RegKey::Open(HKEY root, const wchar_t* subKey)
{
    // The old key is closed before the arguments are checked, so a failed Open leaves the object
    // closed rather than on its former key.
    Close();
    if (!root || !subKey)
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return false;
    key_ = key;
    return true;
}

void RegKey::Close()
{
    if (key_) {
        RegCloseKey(key_);
        key_ = nullptr;
    }
}

bool RegKey::ReadDword(const wchar_t* name, uint32_t* out)
{
    if (!key_ || !out)
        return false;
    uint32_t value = 0;
    DWORD size = sizeof value;
    // A value longer than 4 bytes makes the query fail, and a shorter one leaves the upper bytes
    // zero. The local copy keeps the caller's variable unchanged on failure.
    if (RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        return false;
    *out = value;
    return true;
}

bool RegKey::ReadString(const wchar_t* name, wchar_t* out, size_t capacity)
{
    if (!key_ || !out || !capacity)
        return false;
    wchar_t buffer[128] = {};
    // The 254 bytes hold 126 characters with a stored terminator; a longer value makes the query
    // fail instead of being cut. The zeroed buffer also ends text that was stored without one.
    DWORD size = sizeof buffer - sizeof(wchar_t);  // always leaves the terminator
    if (RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return false;
    size_t length = wcsnlen(buffer, 127);
    if (length >= capacity)
        return false;
    wmemcpy(out, buffer, length);
    out[length] = 0;
    return true;
}

bool RegKey::ReadString(const wchar_t* name, std::wstring& out)
{
    wchar_t buffer[128];
    if (!ReadString(name, buffer, 128))
        return false;
    out = buffer;
    return true;
}

bool RegKey::WriteDword(const wchar_t* name, uint32_t value)
{
    if (!key_)
        return false;
    DWORD v = value;
    return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
}

bool RegKey::WriteString(const wchar_t* name, const wchar_t* text)
{
    if (!key_ || !text)
        return false;
    // The registry counts bytes including the terminator: "abc" is stored as 8.
    DWORD bytes = DWORD((wcslen(text) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS;
}
