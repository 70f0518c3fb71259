// The machine id: its digest, the hardware text from fed device answers, and the registry cache
// with its check value.
#include "base/MachineId.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlwapi.h>

#include <cstring>
#include <map>

namespace {

// Digests computed independently (MD5 compression run by hand over the same blocks).
TEST(MachineIdDigest, KnownValues)
{
    struct Case
    {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "5d2735c78b4ad61d0f6b5933aef45e4f"},
        {"abc", "ab32b7d610b8276088dc6cdcfe9adbf3"},
        {std::string(55, 'a'), "d1de83ec7560036ac2806b328e416569"},
        // 56 and more modulo 64: the first finishing step needs a block of its own
        {std::string(56, 'a'), "68659628a1ec2b4918c0a7536b4f4749"},
        {std::string(63, 'a'), "0e97996066e460b0600b57bff67265a6"},
        {std::string(64, 'a'), "82f84856aee7de736c15364291f85670"},
        // only the first 259 characters count
        {std::string(300, 'x'), "cea38ec154f7bd2dbf6e08688fbc014c"},
        {std::string(259, 'x'), "cea38ec154f7bd2dbf6e08688fbc014c"},
        {"Mid2Failed", "30908dae359c9665d70190674e7dc5a0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.digest, MachineIdDigest(c.text)) << c.text.size();
}

void PutWordText(uint8_t* identify, int firstWord, const char* text, int words)
{
    // each word carries its high byte first in the text
    for (int w = 0; w < words; ++w) {
        char a = text[2 * w] ? text[2 * w] : ' ';
        char b = (text[2 * w] && text[2 * w + 1]) ? text[2 * w + 1] : ' ';
        identify[2 * (firstWord + w) + 1] = uint8_t(a);
        identify[2 * (firstWord + w)] = uint8_t(b);
    }
}

// Answers like a machine with the devices a test describes; every other device is missing.
class FakeHardware : public MachineHardware
{
public:
    bool cpuid = true;
    std::string smartSerial;     // SMART identify of PhysicalDrive<smartDrive>
    int smartDrive = 0;
    bool descriptor = false;     // a storage descriptor on PhysicalDrive0
    std::string descriptorSerial;
    std::map<std::string, std::string> cards;  // service name -> six address bytes
    bool netbios = false;
    std::string cache;
    int writes = 0;
    int opens = 0;

    bool Cpuid(uint32_t leaf, uint32_t regs[4]) override
    {
        if (!cpuid)
            return false;
        memset(regs, 0, 16);
        if (leaf == 0) {
            memcpy(&regs[1], "Genu", 4);
            memcpy(&regs[3], "ineI", 4);
            memcpy(&regs[2], "ntel", 4);
        } else {
            regs[3] = 0xbfebfbff;
        }
        return true;
    }
    void* OpenDevice(const char* path, uint32_t access, uint32_t) override
    {
        ++opens;
        std::string p(path);
        char drive[32];
        snprintf(drive, sizeof drive, "\\\\.\\PhysicalDrive%d", smartDrive);
        if (!smartSerial.empty() && p == drive && access)
            return Handle("smart");
        if (descriptor && p == "\\\\.\\PhysicalDrive0" && access == 0)
            return Handle("descriptor");
        for (auto& card : cards) {
            if (p == "\\\\.\\" + card.first)
                return Handle("card:" + card.first);
        }
        return nullptr;
    }
    bool Control(void* device, uint32_t code, const void*, uint32_t, void* out, uint32_t outSize,
                 uint32_t* returned) override
    {
        const std::string& what = names_[device];
        auto* o = static_cast<uint8_t*>(out);
        if (what == "smart" && code == 0x74080) {
            o[3] = 1;  // IDE device map: drive 0 present
            return true;
        }
        if (what == "smart" && code == 0x7C088 && outSize >= 528) {
            PutWordText(o + 16, 10, smartSerial.c_str(), 10);
            return true;
        }
        if (what == "descriptor" && code == 0x2D1400) {
            uint32_t offset = descriptorSerial.empty() ? 0 : 64;
            memcpy(o + 24, &offset, 4);
            if (offset)
                memcpy(o + offset, descriptorSerial.c_str(), descriptorSerial.size() + 1);
            return true;
        }
        if (what.compare(0, 5, "card:") == 0 && code == 0x170002) {
            memcpy(o, cards[what.substr(5)].data(), 6);
            *returned = 6;
            return true;
        }
        return false;
    }
    void CloseDevice(void* device) override { names_.erase(device); }
    std::vector<std::string> NetworkCardServices() override
    {
        std::vector<std::string> names;
        for (auto& card : cards)
            names.push_back(card.first);
        return names;
    }
    bool NetbiosAddress(uint8_t address[6]) override
    {
        if (!netbios)
            return false;
        memcpy(address, "\x00\x50\x56\x01\x02\x03", 6);
        return true;
    }
    std::string ReadCache() override { return cache; }
    void WriteCache(const std::string& value) override
    {
        cache = value;
        ++writes;
    }

private:
    void* Handle(const std::string& name)
    {
        void* h = reinterpret_cast<void*>(uintptr_t(0x1000 + names_.size() + 1 + serial_++ * 16));
        names_[h] = name;
        return h;
    }
    std::map<void*, std::string> names_;
    int serial_ = 0;
};

TEST(MachineIdHardware, FedValuesMakeTheText)
{
    FakeHardware hw;
    hw.smartSerial = "WD-WCAV12345678";
    // two cards in either order: the address that sorts first wins
    hw.cards["NetB"] = std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6);
    hw.cards["NetA"] = std::string("\x00\x0C\x29\xAA\xBB\xCC", 6);
    EXPECT_EQ("GenuineIntel:bfebfbff", MachineProcessorPart(hw));
    EXPECT_EQ("WD-WCAV12345678", MachineDiskSerial(hw));
    EXPECT_EQ("000C29AABBCC", MachineAdapterAddress(hw));
    EXPECT_EQ("GenuineIntel:bfebfbffWD-WCAV12345678000C29AABBCC", MachineHardwareText(hw));

    char id[64] = {};
    ComputeMachineId(id, sizeof id, hw);
    EXPECT_STREQ("29671e566a7184a170f4ede1d851ed9e", id);
    // cached as the id and its check value
    EXPECT_EQ(std::string("29671e566a7184a170f4ede1d851ed9e") + "29bd36ae92c4a51f2d7e55ae46fe5845", hw.cache);
}

TEST(MachineIdHardware, StorageDescriptorSerials)
{
    struct Case
    {
        const char* raw;
        const char* serial;
    } cases[] = {
        {"3157444357415631", "W1CDAW1V"},   // hexadecimal pairs "1WDCWAV1", then swapped
        {"WD-WCAV1234", "DWW-AC1V324"},  // printable text as it is, swapped
        {"", ""},                           // no serial: empty, and the search ends there
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        hw.descriptor = true;
        hw.descriptorSerial = c.raw;
        EXPECT_EQ(c.serial, MachineDiskSerial(hw)) << c.raw;
    }
}

TEST(MachineIdHardware, NothingAnswersGivesTheUncachedFallback)
{
    FakeHardware hw;
    hw.cpuid = false;
    EXPECT_EQ("Mid2Failed", MachineHardwareText(hw));
    char id[40] = {};
    ComputeMachineId(id, sizeof id, hw);
    EXPECT_STREQ("30908dae359c9665d70190674e7dc5a0", id);
    EXPECT_EQ(0, hw.writes);
    // NetBIOS answers when no card does
    hw.netbios = true;
    EXPECT_EQ("005056010203", MachineAdapterAddress(hw));
}

TEST(MachineIdCache, CheckValueDecidesWhetherTheCacheHolds)
{
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string check = MachineIdDigest(id);
    std::string upper = check;
    for (char& c : upper)
        c = char(toupper(c));
    struct Case
    {
        std::string cached;
        bool accepted;
    } cases[] = {
        {id + check, true},
        {id + upper, true},                  // compared ignoring case
        {id + check.substr(1), false},       // 63 characters
        {id + check + "0", false},           // 65 characters
        {id + std::string(32, '0'), false},  // wrong check value
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        hw.cache = c.cached;
        char out[64] = {};
        ComputeMachineId(out, sizeof out, hw);
        if (c.accepted) {
            EXPECT_EQ(id, out);
            EXPECT_EQ(0, hw.writes);
            EXPECT_EQ(0, hw.opens) << "a valid cache opens no device";
        } else {
            EXPECT_EQ(MachineIdDigest(MachineHardwareText(hw)), out);
            EXPECT_EQ(1, hw.writes) << "an invalid entry is replaced";
            EXPECT_EQ(64u, hw.cache.size());
        }
    }
    // a buffer too short for the id gets nothing
    FakeHardware hw;
    char shortBuffer[31] = {};
    ComputeMachineId(shortBuffer, sizeof shortBuffer, hw);
    EXPECT_STREQ("", shortBuffer);
}

// The real registry value "mid" under HKLM "Software\Wardel\Tidewell", with this machine's
// answers (under Wine most device queries fail and the fallbacks hold).
TEST(MachineIdCache, RegistryValueIsWrittenAndReused)
{
    const char* key = "Software\\Wardel\\Tidewell";
    char saved[1100] = {};
    DWORD savedSize = 1024, type = 0;
    bool hadValue = SHGetValueA(HKEY_LOCAL_MACHINE, key, "mid", &type, saved, &savedSize) == ERROR_SUCCESS;
    SHDeleteValueA(HKEY_LOCAL_MACHINE, key, "mid");

    wchar_t first[64] = {};
    ASSERT_EQ(1, GetMachineIdW(first, 64));
    EXPECT_EQ(32u, wcslen(first));
    for (const wchar_t* p = first; *p; ++p)
        EXPECT_TRUE((*p >= L'0' && *p <= L'9') || (*p >= L'a' && *p <= L'f'));

    char stored[1100] = {};
    DWORD size = 1024;
    ASSERT_EQ(ERROR_SUCCESS, SHGetValueA(HKEY_LOCAL_MACHINE, key, "mid", &type, stored, &size));
    EXPECT_EQ(DWORD(REG_SZ), type);
    ASSERT_EQ(64u, strlen(stored));
    EXPECT_EQ(MachineIdDigest(std::string(stored, 32)), std::string(stored + 32));

    // a cached value the hardware would not give is still the id, as long as its check holds
    std::string planted = "fedcba9876543210fedcba9876543210";
    planted += MachineIdDigest(planted);
    SHSetValueA(HKEY_LOCAL_MACHINE, key, "mid", REG_SZ, planted.c_str(), DWORD(planted.size() + 1));
    char ansi[8] = {};
    ASSERT_EQ(1, GetMachineIdA(ansi, sizeof ansi));
    EXPECT_STREQ("fedcba9", ansi);  // at most length - 1 characters
    wchar_t again[64] = {};
    GetMachineIdW(again, 64);
    EXPECT_STREQ(L"fedcba9876543210fedcba9876543210", again);
    EXPECT_EQ(0, GetMachineIdW(nullptr, 64));
    EXPECT_EQ(0, GetMachineIdW(again, 0));

    if (hadValue)
        SHSetValueA(HKEY_LOCAL_MACHINE, key, "mid", type, saved, savedSize);
    else
        SHDeleteValueA(HKEY_LOCAL_MACHINE, key, "mid");
}

} // namespace
