// Small engine-wide values and functions shared across the engine: folders and version text,
// peer id and LAN address, the piece-size rule, random numbers, conversions between hashes,
// addresses, numbers and text, and the registry key wrapper.
#pragma once

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/kernel/PieceLength.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// ---- Engine-wide values (written at start-up, read without a lock) ----

// Client number carried in the peer id ("KyvP0063...") and in upload addresses.
constexpr int kEngineClientNumber = 63;

// Module handle of the engine; null when the engine is built into the executable.
extern HMODULE g_EngineModule;
// Folder of the engine module without a trailing backslash ("." when unknown): livep.dat,
// the "TidewellLog" folder and the version file are looked for here.
extern std::wstring g_ModuleFolder;
// GetTempPath's answer (it ends with '\'): the resume and metadata side files live here.
extern std::wstring g_TempFolder;
// Version text of "KyvP2SP.dll" in the module folder, empty when it has none.
extern std::wstring g_EngineVersion;
// 20 ASCII characters without terminator.
extern char g_PeerId[20];
// IPv4 in network order, 0 until found.
extern volatile uint32_t g_LanIp;

// Library entry of the engine when it is built as a DLL: stores the module handle; returns 1.
BOOL WINAPI EngineDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved);

// Everything up to (not including) the last backslash; "." when there is none or nothing is
// left.
std::wstring ModuleFolderOf(const std::wstring& fileName);
// Sets g_ModuleFolder from the engine module's file name and g_TempFolder from GetTempPath.
void InitEngineFolders();

// ---- Peer id and LAN address ----

// Builds g_PeerId from the first Ethernet adapter, or from the performance counter.
void MakePeerId();
// "KyvP0063" + the six address bytes as "%02X", after adding (tick >> 16) + tick to the
// little-endian word of the first two bytes.
void BuildPeerIdFromMac(const uint8_t mac[6], uint32_t tick, char out[20]);
// "KyvP0063" + the counter as "%012I64X", cut to 20 characters, with characters 8-11 replaced
// by a 16-bit check value of the text as four upper-case hex digits.
void BuildPeerIdFromCounter(uint64_t counter, char out[20]);
// The 16-bit check value of a counter-based peer id (over its 20 characters with 8-11 zeroed).
uint16_t PeerIdCheckValue(const char id[20]);
inline std::string PeerIdText() { return std::string(g_PeerId, sizeof g_PeerId); }

// Looks up the host's own addresses and stores the chosen one in g_LanIp; 1, or 0 when the
// lookup fails or gives nothing (g_LanIp unchanged). Needs Winsock started.
int GetLocalIp();
// The first address that IsPrivateIp rejects, else the first; false for an empty list.
bool ChooseLanAddress(const uint32_t* addresses, size_t count, uint32_t* chosen);
// First octet 0, 10 or 127; 169.254/16, 172.16/12, 192.168/16. Network order.
bool IsPrivateIp(uint32_t ip);

// ---- Piece size: GetPieceLength (PieceLength.h) ----

// ---- Random numbers ----
// One process-wide generator, seeded once, guarded for use from every thread; each draw
// gives all 32 bits.

uint32_t Random32();
// A value below n; 0 when n is 0.
uint32_t RandomIndex(uint32_t n);
// A port in 16384-32767.
uint16_t RandomPort();
// Tests replace the generator with a fixed source; an empty function restores it.
void SetRandomSourceForTest(std::function<uint32_t()> source);

// ---- Conversions ----

// Exactly 40 hexadecimal digits (either case) into 20 bytes. Any other text: false and the
// 20 bytes are zeroed.
bool HexToHash(const wchar_t* text, uint8_t out[20]);
bool HexToHash(const char* text, uint8_t out[20]);
// 40 upper-case hexadecimal digits.
std::wstring HashToHex(const uint8_t hash[20]);
std::string HashToHexA(const uint8_t hash[20]);

// The decimal number of the characters first..last inclusive; 0 when last < first, a
// position is negative, or any character there is not a digit. The caller's text must reach
// position last.
uint32_t ParseDecimal(const char* text, int first, int last);
uint32_t ParseDecimal(const wchar_t* text, int first, int last);

// Dotted form of an IPv4 in network order.
std::wstring FormatIpv4(uint32_t ip);
std::string FormatIpv4A(uint32_t ip);
// Dotted form in a 64-character buffer of the calling thread, overwritten by its next call.
const wchar_t* InetNtoaW(uint32_t ip);

// C99 wide formatting (%ls for a wide string, %s for a narrow one) into at most 10240
// characters; empty on overflow or a bad format.
std::wstring FormatWString(const wchar_t* format, ...);

// Conversions with the ANSI code page: WideToAnsi, AnsiToWide (AnsiText.h).

// In-place upper case of wide text (towupper).
void UpperCaseW(std::wstring& text);

// "%d.%d.%d.%d" of the fixed file information of module folder\fileName; 1, or 0 when the
// capacity is below 96 or the file has no usable version block.
int GetFileVersionText(const wchar_t* fileName, wchar_t* out, size_t capacity);
// Appends "-<dotted address>" for every DNS server of the computer; 1 or 0.
int GetDnsServers(std::string& out);

// Close reasons of HTTP and peer connections in the statistics.
enum CloseReason : int
{
    CLOSE_RELEASE = 0,
    CLOSE_STOP = 1,
    CLOSE_HTTPCONN = 2,
    CLOSE_P2PCONN = 3,
    CLOSE_HTTPHDR = 4,
    CLOSE_HTTPDATA = 5,
    CLOSE_MSGQUEUE = 6,
    CLOSE_PIECEMGR = 7,
    CLOSE_KICKHTTP = 8,
    CLOSE_KICKPEER = 9,
};
const wchar_t* CloseReasonName(int reason);

// ---- Registry ----

// The engine's registry key: HKEY_LOCAL_MACHINE "SOFTWARE\TidewellKyv\".
#define KYV_ENGINE_REG_KEY L"SOFTWARE\\TidewellKyv\\"

class RegKey
{
public:
    RegKey() = default;
    virtual ~RegKey() { Close(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Opens an existing key with full access; false for a null root or sub key or any error.
    bool Open(HKEY root, const wchar_t* subKey);
    void Close();
    bool IsOpen() const { return key_ != nullptr; }
    HKEY Handle() const { return key_; }

    // Reads 4 bytes of the value (its type is not checked); false without writing on error.
    bool ReadDword(const wchar_t* name, uint32_t* out);
    // At most 127 characters; false on any error.
    bool ReadString(const wchar_t* name, std::wstring& out);
    bool ReadString(const wchar_t* name, wchar_t* out, size_t capacity);
    bool WriteDword(const wchar_t* name, uint32_t value);
    // REG_SZ with its terminator.
    bool WriteString(const wchar_t* name, const wchar_t* text);

private:
    HKEY key_ = nullptr;
};
