/*
 * Derives a stable identifier for the machine from hardware values and keeps it in the registry.
 * ComputeMachineId first tries the cached value and accepts it only if its second half is the
 * digest of its first; otherwise it joins the processor, disk and adapter parts into one text,
 * digests that and stores the result. Hardware and registry access goes through a MachineHardware
 * object, so the selection logic runs unchanged on substituted values. The order of the disk
 * queries, the text formats and the digest procedure all feed the id, so altering one of them can
 * change the id a machine gets.
 */
#include "base/MachineId.h"

#include "base/Md5Hasher.h"

#include <windows.h>
#include <nb30.h>
#include <shlwapi.h>

#include <cpuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const char kCacheKey[] = "Software\\Wardel\\Tidewell";
const char kCacheValue[] = "mid";
const char kFailedText[] = "Mid2Failed";
const size_t kDigestInput = 259;
const size_t kHardwareTextMax = 4095;
const size_t kDiskSerialMax = 99;

const uint32_t kSmartGetVersion = 0x74080;
const uint32_t kSmartRcvDriveData = 0x7C088;
const uint32_t kScsiMiniport = 0x4D008;
const uint32_t kScsiMiniportIdentify = 0x1B0501;
const uint32_t kStorageQueryProperty = 0x2D1400;
const uint32_t kNdisQueryGlobalStats = 0x170002;
const uint32_t kOidPermanentAddress = 0x01010101;

// Offsets of the records exchanged with the disk drivers (packed, little-endian).
const size_t kCmdInSize = 32;          // SENDCMDINPARAMS without its data byte
const size_t kCmdOutHeader = 16;       // SENDCMDOUTPARAMS before the identify data
const size_t kSrbHeader = 28;          // SRB_IO_CONTROL
const size_t kIdentifySize = 512;

// Writes the low byte first whatever the alignment of p: 512 becomes 00 02 00 00.
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void TrimTrailingBlanks(std::string& text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
}

// Identify words first..last, each word high byte first, up to the first zero byte.
std::string IdentifyText(const uint8_t* identify, int first, int last)
{
    // The two bytes of each word are exchanged while copying: the bytes "1W" in memory come out as
    // "W1". Trailing blanks are dropped afterwards, so a field made of blanks only gives an empty
    // text.
    std::string text;
    for (int w = first; w <= last; ++w) {
        char high = char(identify[2 * w + 1]);
        char low = char(identify[2 * w]);
        if (!high)
            break;
        text += high;
        if (!low)
            break;
        text += low;
    }
    TrimTrailingBlanks(text);
    return text;
}

// The identify parameter block of the SMART commands.
void FillSmartCommand(uint8_t* in, int drive, uint8_t command)
{
    PutU32(in, kIdentifySize);  // cBufferSize
    in[4] = 0;                  // features
    in[5] = 1;                  // sector count
    in[6] = 1;                  // sector number
    in[7] = 0;                  // cylinder low
    in[8] = 0;                  // cylinder high
    // Only the parity of the drive number counts here: drive 3 sends 0xB0, while the full number 3
    // travels in in[12].
    in[9] = (drive & 1) ? 0xB0 : 0xA0;
    in[10] = command;
    in[11] = 0;
    in[12] = uint8_t(drive);    // bDriveNumber
}

// Asks one physical drive for its identify data and takes the serial from words 10 to 19. True
// means that the drive answered, not that the serial has text; serial is left untouched on false.
// The handle is closed on both outcomes once it was opened.
bool SmartIdentify(MachineHardware& hw, int drive, uint32_t share, uint32_t inSize, uint32_t outSize,
                   bool pickCommand, std::string& serial)
{
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", drive);
    void* device = hw.OpenDevice(path, GENERIC_READ | GENERIC_WRITE, share);
    if (!device)
        return false;
    bool answered = false;
    uint8_t version[24] = {};
    uint32_t returned = 0;
    if (hw.Control(device, kSmartGetVersion, nullptr, 0, version, sizeof version, &returned)) {
        uint8_t deviceMap = version[3];
        // With pickCommand the drive must report a non-zero device map. Without it the map is
        // ignored and command 0xEC is sent regardless.
        if (!pickCommand || deviceMap) {
            uint8_t command = 0xEC;
            // Tests bit 4 + drive of the map: drive 1 looks at bit 5. From drive 4 on the shifted
            // byte has no such bit left, so the command stays 0xEC.
            if (pickCommand && ((deviceMap >> drive) & 0x10))
                command = 0xA1;
            // The buffers get at least the size that FillSmartCommand and IdentifyText touch,
            // whatever sizes were passed in; the driver is still told the caller's own sizes.
            std::vector<uint8_t> in(std::max<uint32_t>(inSize, kCmdInSize + 1), 0);
            std::vector<uint8_t> out(std::max<uint32_t>(outSize, kCmdOutHeader + kIdentifySize), 0);
            FillSmartCommand(in.data(), drive, command);
            if (hw.Control(device, kSmartRcvDriveData, in.data(), inSize, out.data(), outSize, &returned)) {
                serial = IdentifyText(out.data() + kCmdOutHeader, 10, 19);
                answered = true;
            }
        }
    }
    hw.CloseDevice(device);
    return answered;
}

// Tries two targets behind one SCSI port and stops at the first that identifies itself. The
// request is a 28-byte SRB header followed by the same kind of command block as in SmartIdentify,
// 60 bytes together.
bool ScsiIdentify(MachineHardware& hw, int port, std::string& serial)
{
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\Scsi%d:", port);
    void* device = hw.OpenDevice(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!device)
        return false;
    bool answered = false;
    for (int target = 0; target < 2 && !answered; ++target) {
        uint8_t in[kSrbHeader + kCmdInSize] = {};
        // 557 is the 28-byte header plus the 529 bytes announced at offset 24, and those are the
        // 16-byte output header, 512 identify bytes and one more.
        uint8_t out[557] = {};
        PutU32(in, kSrbHeader);
        memcpy(in + 4, "SCSIDISK", 8);
        PutU32(in + 12, 10000);
        PutU32(in + 16, kScsiMiniportIdentify);
        PutU32(in + 24, 529);
        uint8_t* cmd = in + kSrbHeader;
        PutU32(cmd, kIdentifySize);
        cmd[10] = 0xEC;
        cmd[12] = uint8_t(target);
        uint32_t returned = 0;
        if (!hw.Control(device, kScsiMiniport, in, sizeof in, out, sizeof out, &returned))
            continue;
        const uint8_t* identify = out + kSrbHeader + kCmdOutHeader;
        // A successful control call is not enough: a target whose words 27 to 46 hold no text is
        // passed over. The serial itself may still turn out empty and counts as an answer.
        if (IdentifyText(identify, 27, 46).empty())
            continue;
        serial = IdentifyText(identify, 10, 19);
        answered = true;
    }
    hw.CloseDevice(device);
    return answered;
}

bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

int HexValue(char c)
{
    // A blank counts as digit 0, so the pair "4 " reads as 0x40.
    if (c == ' ')
        return 0;
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The storage descriptor's serial: hexadecimal pairs when they all decode to printable
// characters, else the text itself when printable; then each neighbouring pair swapped.
std::string DecodeDescriptorSerial(const std::string& raw)
{
    // The hexadecimal reading wins whenever it works: "3157" decodes to "1W" and is swapped to
    // "W1". The text "1W" is not hexadecimal, is kept as it is and also ends as "W1". With an odd
    // length the last character stays in place, and text with unprintable characters gives an
    // empty result.
    std::string text;
    bool decoded = !raw.empty() && raw.size() % 2 == 0;
    for (size_t i = 0; decoded && i < raw.size(); i += 2) {
        int high = HexValue(raw[i]), low = HexValue(raw[i + 1]);
        if (high < 0 || low < 0 || !IsPrintable(static_cast<unsigned char>(high * 16 + low))) {
            decoded = false;
            break;
        }
        text += char(high * 16 + low);
    }
    if (!decoded) {
        text.clear();
        bool printable = std::all_of(raw.begin(), raw.end(), [](char c) { return IsPrintable(static_cast<unsigned char>(c)); });
        if (printable)
            text = raw;
    }
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        std::swap(text[i], text[i + 1]);
    return text;
}

bool StorageDescriptorSerial(MachineHardware& hw, int drive, std::string& serial)
{
    char path[64];
    snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", drive);
    // Access 0 asks for neither read nor write permission. Windows allows the property query on
    // such a handle, so this path can work where the read-write opens are refused.
    void* device = hw.OpenDevice(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!device)
        return false;
    uint8_t query[12] = {};  // StorageDeviceProperty, PropertyStandardQuery
    std::vector<uint8_t> out(10000, 0);
    uint32_t returned = 0;
    bool answered = hw.Control(device, kStorageQueryProperty, query, sizeof query, out.data(), uint32_t(out.size()),
                               &returned);
    hw.CloseDevice(device);
    if (!answered)
        return false;
    uint32_t offset = GetU32(out.data() + 24);  // SerialNumberOffset
    std::string raw;
    // Offset 0 means that the descriptor carries no serial. The upper bound together with strnlen
    // keeps the read inside out even if the text has no terminator.
    if (offset && offset < out.size()) {
        const char* p = reinterpret_cast<const char*>(out.data()) + offset;
        raw.assign(p, strnlen(p, out.size() - offset));
    }
    serial = DecodeDescriptorSerial(raw);
    TrimTrailingBlanks(serial);
    // An empty or undecodable serial still counts as an answer and ends the search in
    // MachineDiskSerial.
    return true;
}

std::string MacText(const uint8_t* a)
{
    // Twelve digits without separators plus the terminator need 13 of the 16 bytes.
    char text[16];
    snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

} // namespace

bool MachineHardware::Cpuid(uint32_t leaf, uint32_t regs[4])
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(leaf, &a, &b, &c, &d))
        return false;
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
    return true;
}

void* MachineHardware::OpenDevice(const char* path, uint32_t access, uint32_t share)
{
    HANDLE h = ::CreateFileA(path, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, not as null; the translation lets
    // callers test the pointer alone.
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool MachineHardware::Control(void* device, uint32_t code, const void* in, uint32_t inSize, void* out,
                              uint32_t outSize, uint32_t* returned)
{
    DWORD got = 0;
    BOOL ok = ::DeviceIoControl(static_cast<HANDLE>(device), code, const_cast<void*>(in), inSize, out, outSize, &got,
                                nullptr);
    if (returned)
        *returned = got;
    return ok != FALSE;
}

void MachineHardware::CloseDevice(void* device) { ::CloseHandle(static_cast<HANDLE>(device)); }

std::vector<std::string> MachineHardware::NetworkCardServices()
{
    std::vector<std::string> services;
    HKEY cards = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards", 0,
                        KEY_READ, &cards) != ERROR_SUCCESS)
        return services;
    for (DWORD i = 0;; ++i) {
        char name[260];
        // RegEnumKeyExA overwrites the length with that of the name it found, so it has to be set
        // again for each key.
        DWORD nameLength = sizeof name;
        if (::RegEnumKeyExA(cards, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // One byte more than the size passed on, and zeroed, so the text is terminated even if the
        // value fills all 260 bytes.
        char service[261] = {};
        DWORD size = 260;
        DWORD type = 0;
        if (::SHGetValueA(cards, name, "ServiceName", &type, service, &size) == ERROR_SUCCESS && service[0])
            services.emplace_back(service);
    }
    ::RegCloseKey(cards);
    return services;
}

bool MachineHardware::NetbiosAddress(uint8_t address[6])
{
    LANA_ENUM lanas = {};
    NCB ncb = {};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
    ncb.ncb_length = sizeof lanas;
    if (::Netbios(&ncb) != NRC_GOODRET || lanas.length == 0)
        return false;
    // Only the first adapter number is used. NetBIOS wants the adapter reset before other commands
    // are issued on it, hence NCBRESET ahead of NCBASTAT, with the control block cleared before
    // each.
    UCHAR lana = lanas.lana[0];
    memset(&ncb, 0, sizeof ncb);
    ncb.ncb_command = NCBRESET;
    ncb.ncb_lana_num = lana;
    if (::Netbios(&ncb) != NRC_GOODRET)
        return false;
    uint8_t status[600] = {};
    memset(&ncb, 0, sizeof ncb);
    ncb.ncb_command = NCBASTAT;
    ncb.ncb_lana_num = lana;
    // A star padded with blanks to 16 characters asks for the status of the local adapter.
    memcpy(ncb.ncb_callname, "*               ", NCBNAMSZ);
    ncb.ncb_buffer = status;
    ncb.ncb_length = sizeof status;
    if (::Netbios(&ncb) != NRC_GOODRET)
        return false;
    memcpy(address, status, 6);  // ADAPTER_STATUS begins with the adapter address
    return true;
}

std::string MachineHardware::ReadCache()
{
    char value[1025] = {};
    DWORD size = 1024;
    DWORD type = 0;
    if (::SHGetValueA(HKEY_LOCAL_MACHINE, kCacheKey, kCacheValue, &type, value, &size) != ERROR_SUCCESS)
        return std::string();
    // The registry need not store a terminator, so one is placed behind the bytes received; index
    // 1024 is still inside the array of 1025.
    value[std::min<DWORD>(size, 1024)] = 0;
    return value;
}

void MachineHardware::WriteCache(const std::string& value)
{
    ::SHSetValueA(HKEY_LOCAL_MACHINE, kCacheKey, kCacheValue, REG_SZ, value.c_str(), DWORD(value.size() + 1));
}

// For a 32-character text, 24 padding bytes bring the hasher to 56 bytes, a count of 448 bits.
// Transform then mixes in the block ending with the true length, 256 bits, without touching that
// count or the buffered bytes. FinalHex adds 64 more padding bytes and the count 448.
std::string MachineIdDigest(const std::string& input)
{
    std::string text = input.substr(0, std::min(input.size(), kDigestInput));
    // First finishing step: the standard padding is counted, but the last block, which carries
    // the length field, is transformed on its own, so the context's count leaves that field
    // out. The second finishing step then goes on from that context: it appends 0x80 to the
    // same 56 bytes, and a block with the count of P1 less its length field.
    static const uint8_t kPad[120] = {0x80};
    size_t tail = text.size() % 64;
    size_t padLength = tail < 56 ? 56 - tail : 120 - tail;
    uint8_t last[64] = {};
    // With a tail of 56 or more, the text's end and its 0x80 already went through in the block
    // that Update completed, so the last block holds nothing but zeros and the length.
    if (tail < 56) {
        memcpy(last, text.data() + text.size() - tail, tail);
        last[tail] = 0x80;
    }
    uint64_t bits = uint64_t(text.size()) * 8;
    for (int i = 0; i < 8; ++i)
        last[56 + i] = uint8_t(bits >> (8 * i));
    Md5Hasher hasher;
    hasher.Update(text.data(), text.size());
    hasher.Update(kPad, padLength);
    hasher.Transform(last);
    return hasher.FinalHex();
}

std::string MachineProcessorPart(MachineHardware& hw)
{
    uint32_t r0[4] = {}, r1[4] = {};
    if (!hw.Cpuid(0, r0) || !hw.Cpuid(1, r1))
        return std::string();
    char vendor[13] = {};
    // Leaf 0 spreads the vendor text over ebx, edx and ecx in that order, hence the indexes 1, 3,
    // 2. The thirteenth byte stays zero and ends the string.
    memcpy(vendor, &r0[1], 4);
    memcpy(vendor + 4, &r0[3], 4);
    memcpy(vendor + 8, &r0[2], 4);
    char text[64];
    snprintf(text, sizeof text, "%s:%08x", vendor, unsigned(r1[3]));
    return text;
}

// Four kinds of query run in a fixed order, and the first answer ends the search even if its
// serial is empty. The last pass repeats the SMART query with FILE_SHARE_DELETE, buffers of
// different size and no look at the device map.
std::string MachineDiskSerial(MachineHardware& hw)
{
    std::string serial;
    bool answered = false;
    for (int drive = 0; drive < 16 && !answered; ++drive)
        answered = SmartIdentify(hw, drive, FILE_SHARE_READ | FILE_SHARE_WRITE, kCmdInSize, 528, true, serial);
    for (int port = 0; port < 16 && !answered; ++port)
        answered = ScsiIdentify(hw, port, serial);
    for (int drive = 0; drive < 16 && !answered; ++drive)
        answered = StorageDescriptorSerial(hw, drive, serial);
    for (int drive = 0; drive < 16 && !answered; ++drive)
        answered = SmartIdentify(hw, drive, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kCmdInSize + 1,
                                 545, false, serial);
    if (serial.size() > kDiskSerialMax)
        serial.resize(kDiskSerialMax);
    // Cutting at 99 characters can leave a blank at the end that was inside the text before.
    TrimTrailingBlanks(serial);
    return serial;
}

// Takes the lowest address among the cards that answer, so the order of the registry list does not
// matter. NetBIOS is asked only when no card answered.
std::string MachineAdapterAddress(MachineHardware& hw)
{
    std::string best;
    bool found = false;
    for (const std::string& service : hw.NetworkCardServices()) {
        std::string path = "\\\\.\\" + service;
        void* device = hw.OpenDevice(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (!device)
            continue;
        uint8_t oid[4];
        PutU32(oid, kOidPermanentAddress);
        uint8_t address[256] = {};
        uint32_t returned = 0;
        if (hw.Control(device, kNdisQueryGlobalStats, oid, sizeof oid, address, sizeof address, &returned)) {
            std::string text = MacText(address);
            // The found test is needed for the first address: best is still empty then, and no
            // address sorts below an empty string.
            if (!found || lstrcmpA(text.c_str(), best.c_str()) < 0)
                best = text;
            found = true;
        }
        hw.CloseDevice(device);
    }
    if (found)
        return best;
    uint8_t address[6] = {};
    if (hw.NetbiosAddress(address))
        return MacText(address);
    return std::string();
}

std::string MachineHardwareText(MachineHardware& hw)
{
    // The parts are joined without separators and can reach 21 + 99 + 12 = 132 characters, which
    // stays below the 259 that the digest reads, so the whole text counts.
    std::string text = MachineProcessorPart(hw) + MachineDiskSerial(hw) + MachineAdapterAddress(hw);
    if (text.size() > kHardwareTextMax)
        text.resize(kHardwareTextMax);
    return text.empty() ? std::string(kFailedText) : text;
}

void ComputeMachineId(char* buffer, int length, MachineHardware& hw)
{
    if (!buffer || length < 32)
        return;
    std::string cached = hw.ReadCache();
    // A valid entry is 32 digits of id followed by the 32 digits of that id's own digest. A
    // shortened or edited entry fails one of the two tests and the id is computed afresh.
    if (cached.size() == 64) {
        std::string id = cached.substr(0, 32);
        if (lstrcmpiA(MachineIdDigest(id).c_str(), cached.c_str() + 32) == 0) {
            if (length > 32)
                lstrcpynA(buffer, id.c_str(), length);
            return;
        }
    }
    std::string text = MachineHardwareText(hw);
    std::string id = MachineIdDigest(text);
    // lstrcpynA counts the terminator in length, so the full id needs a buffer of 33.
    lstrcpynA(buffer, id.c_str(), length);
    CharLowerA(buffer);
    // The id of the failure text is handed out but not stored, so a later call tries the hardware
    // again.
    if (text != kFailedText)
        hw.WriteCache(id + MachineIdDigest(id));
}

void ComputeMachineId(char* buffer, int length)
{
    MachineHardware hardware;
    ComputeMachineId(buffer, length, hardware);
}

int GetMachineIdA(char* buffer, int length)
{
    if (!buffer || length <= 0)
        return 0;
    memset(buffer, 0, size_t(length));
    // The id is computed into a local buffer that holds it whole, so ComputeMachineId's minimum
    // length does not bind the caller: a length of 9 gets the first 8 digits.
    char id[260] = {};
    ComputeMachineId(id, sizeof id);
    lstrcpynA(buffer, id, length);
    return 1;
}

int GetMachineIdW(wchar_t* buffer, int length)
{
    if (!buffer || length <= 0)
        return 0;
    memset(buffer, 0, size_t(length) * sizeof(wchar_t));
    char id[260] = {};
    ComputeMachineId(id, sizeof id);
    // The id consists of hexadecimal digits, so the conversion gives one wide character for each,
    // and -1 makes it include the terminator.
    wchar_t wide[260] = {};
    ::MultiByteToWideChar(CP_ACP, 0, id, -1, wide, 260);
    lstrcpynW(buffer, wide, length);
    return 1;
}
