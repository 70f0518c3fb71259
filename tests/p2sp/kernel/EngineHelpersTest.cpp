/*
 * Checks the engine's small helper functions against fixed expected values: piece lengths, IPv4
 * rules and text, peer ids, hash and decimal parsing, wide and ANSI conversion, random numbers,
 * folders, close reasons and the registry wrapper. Some helpers work through process-wide state,
 * namely the peer id buffer, the module and temp folders and the random source. The module folder
 * and the random source are replaced for a while and then put back, since tests in the same
 * program share them. The conversion test needs system code page 936, and the registry test works
 * on its own key under HKEY_CURRENT_USER.
 */
#include "p2sp/kernel/EngineHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Copies the four bytes in written order, so the value is in network byte order whatever the
// machine. On a little-endian machine Ip(10, 0, 0, 1) is 0x0100000A.
uint32_t Ip(int a, int b, int c, int d)
{
    uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    uint32_t ip;
    memcpy(&ip, bytes, 4);
    return ip;
}

bool IsUpperHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); }

// The id has no terminator, so it is compared and printed by length. Twelve upper-case hex digits
// must follow the eight fixed characters.
void ExpectPeerIdForm(const char id[20])
{
    EXPECT_EQ(0, memcmp(id, "KyvP0063", 8)) << std::string(id, 20);
    for (int i = 8; i < 20; ++i)
        EXPECT_TRUE(IsUpperHex(id[i])) << std::string(id, 20);
}

} // namespace

TEST(EngineHelpers, PieceLength)
{
    // The row of 4 GiB plus 1 MiB expects 16384, the piece of a small file, as if only the low 32
    // bits of the size counted. One byte less than 4 GiB still gets 524288.
    struct Case { uint64_t size; uint32_t piece; } cases[] = {
        {0, 16384}, {2097152, 16384}, {2097153, 16384}, {104857600, 131072}, {1073741824, 524288},
        {4294967295ull, 524288}, {4294967296ull + 1048576, 16384}, {16777216, 65536}, {33554432, 65536},
        {67108864, 131072},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.piece, GetPieceLength(c.size)) << c.size;
}

TEST(EngineHelpers, PrivateAddresses)
{
    // The 172 rows stand on both sides of the private block: second bytes 16 and 31 are inside, 15
    // and 32 outside.
    struct Case { uint32_t ip; bool isPrivate; } cases[] = {
        {Ip(172, 31, 0, 1), true},  {Ip(172, 32, 0, 1), false}, {Ip(172, 15, 0, 1), false},
        {Ip(172, 16, 0, 1), true},  {Ip(169, 254, 1, 1), true}, {Ip(169, 253, 1, 1), false},
        {Ip(10, 1, 2, 3), true},    {Ip(127, 0, 0, 1), true},   {Ip(0, 1, 2, 3), true},
        {Ip(192, 168, 9, 9), true}, {Ip(192, 169, 0, 1), false}, {Ip(8, 8, 8, 8), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.isPrivate, IsPrivateIp(c.ip)) << FormatIpv4A(c.ip);
}

TEST(EngineHelpers, LanAddressChoice)
{
    uint32_t chosen = 0;
    // With no addresses the call fails, and the null array is allowed because the count is 0.
    EXPECT_FALSE(ChooseLanAddress(nullptr, 0, &chosen));
    // The first address that is not private wins.
    uint32_t mixed[] = {Ip(192, 168, 1, 2), Ip(10, 0, 0, 1), Ip(61, 2, 3, 4), Ip(62, 2, 3, 4)};
    ASSERT_TRUE(ChooseLanAddress(mixed, 4, &chosen));
    EXPECT_EQ(Ip(61, 2, 3, 4), chosen);
    // All private: the first.
    uint32_t inner[] = {Ip(192, 168, 1, 2), Ip(10, 0, 0, 1)};
    // Having only private addresses is still a success, so a caller cannot take a true result to
    // mean a public address.
    ASSERT_TRUE(ChooseLanAddress(inner, 2, &chosen));
    EXPECT_EQ(Ip(192, 168, 1, 2), chosen);

}

TEST(EngineHelpers, PeerIdFromAdapter)
{
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    char id[20];
    // The expected text fits the first two bytes read as a little-endian word: 0x1100 is raised by
    // 3, from the halves 1 and 2 of 0x00010002, to 0x1103 and goes back as bytes 03 11. The other
    // four bytes stay as they are.
    BuildPeerIdFromMac(mac, 0x00010002, id);
    EXPECT_EQ("KyvP0063031122334455", std::string(id, 20));
    // The word wraps modulo 65536.
    const uint8_t high[6] = {0xFF, 0xFF, 0, 0, 0, 1};
    // 0xFFFF plus 1 becomes 0 and nothing is carried into the third byte, which stays 00.
    BuildPeerIdFromMac(high, 1, id);
    EXPECT_EQ("KyvP0063000000000001", std::string(id, 20));

    // MakePeerId takes no input to fix its result, so only the form of the global id is checked.
    MakePeerId();
    ExpectPeerIdForm(g_PeerId);
    EXPECT_EQ(20u, PeerIdText().size());
}

TEST(EngineHelpers, PeerIdFromCounter)
{
    char id[20];
    // The counter has exactly twelve digits. The check value takes the place of the first four,
    // 1234, which leaves 56789ABC at the end.
    BuildPeerIdFromCounter(0x123456789ABCull, id);
    ExpectPeerIdForm(id);
    // Characters 8-11 carry the check value; the rest is the counter text.
    EXPECT_EQ("56789ABC", std::string(id + 12, 8));
    // The value is computed again over the finished id, with the check characters already in
    // place, and must equal the number they spell.
    EXPECT_EQ(PeerIdCheckValue(id), uint16_t(strtoul(std::string(id + 8, 4).c_str(), nullptr, 16)));
    // A counter wider than twelve digits is cut to twenty characters.
    BuildPeerIdFromCounter(0xFEDCBA9876543210ull, id);
    ExpectPeerIdForm(id);
    // Of the sixteen digits the first twelve, FEDCBA987654, fit after the prefix, and the check
    // value then replaces FEDC. The lowest digits, 3210, are the ones lost.
    EXPECT_EQ("BA987654", std::string(id + 12, 8));
    char other[20];
    BuildPeerIdFromCounter(0x123456789ABDull, other);
    EXPECT_NE(std::string(id, 20), std::string(other, 20));
}

TEST(EngineHelpers, HashHexConversions)
{
    uint8_t hash[20];
    const wchar_t* digits = L"0123456789abcdefABCDEF0123456789abcdefAB";
    ASSERT_TRUE(HexToHash(digits, hash));
    EXPECT_EQ(L"0123456789ABCDEFABCDEF0123456789ABCDEFAB", HashToHex(hash));
    EXPECT_EQ("0123456789ABCDEFABCDEF0123456789ABCDEFAB", HashToHexA(hash));
    ASSERT_TRUE(HexToHash("0123456789abcdefABCDEF0123456789abcdefAB", hash));
    EXPECT_EQ(L"0123456789ABCDEFABCDEF0123456789ABCDEFAB", HashToHex(hash));

    // Anything but exactly 40 digits is refused and leaves no stale bytes behind.
    const wchar_t* refused[] = {L"012345g789abcdefABCDEF0123456789abcdefAB", L"0123456789abcdef",
                                L"0123456789abcdefABCDEF0123456789abcdefAB0", L"", nullptr,
                                L"0123456789abcdefABCDEF0123456789abcdef A"};
    for (const wchar_t* text : refused) {
        // The fill is not zero, so zero bytes afterwards can only come from HexToHash clearing the
        // output. The texts with a g and with a blank are 40 characters long, so they fail on
        // their content and not on their length.
        memset(hash, 0xEE, sizeof hash);
        EXPECT_FALSE(HexToHash(text, hash)) << (text ? WideToAnsi(text) : "(null)");
        for (uint8_t b : hash)
            EXPECT_EQ(0, b);
    }
}

TEST(EngineHelpers, ParseDecimal)
{
    // Both positions are zero-based and inclusive: 4 to 7 picks "0063", and 6 to 6 further down
    // picks the single digit 6.
    EXPECT_EQ(63u, ParseDecimal("KyvP0063ABCDEF012345", 4, 7));
    // One character that is not a digit makes the whole result 0; the digits before it are not
    // returned. A reversed range or a negative start also gives 0, so a caller cannot tell these
    // from a real zero.
    EXPECT_EQ(0u, ParseDecimal("KyvP00a3ABCDEF012345", 4, 7));
    EXPECT_EQ(0u, ParseDecimal("KyvP0063", 7, 4));
    EXPECT_EQ(0u, ParseDecimal("KyvP0063", -1, 4));
    EXPECT_EQ(6u, ParseDecimal(L"KyvP0063", 6, 6));
    EXPECT_EQ(63u, ParseDecimal(L"KyvP0063", 4, 7));
}

TEST(EngineHelpers, AddressAndWideText)
{
    uint32_t ip = Ip(192, 168, 10, 200);
    EXPECT_EQ(L"192.168.10.200", FormatIpv4(ip));
    EXPECT_STREQ(L"192.168.10.200", InetNtoaW(ip));
    // Wide formatting follows the C99 rules: %ls wide, %s narrow.
    EXPECT_EQ(L"[Task] 任务 file.bin 7", FormatWString(L"[Task] %ls %s %d", L"任务", "file.bin", 7));
    // Text that does not fit is dropped whole, not cut: 10239 characters plus the terminator make
    // 10240 units and pass, while one more character gives an empty string.
    EXPECT_EQ(L"", FormatWString(L"%ls", std::wstring(10240, L'x').c_str()));
    EXPECT_EQ(std::wstring(10239, L'x'), FormatWString(L"%ls", std::wstring(10239, L'x').c_str()));

    // Wide characters are upper-cased as wide characters; CJK text passes unchanged.
    std::wstring zone = L"cdn.example.com;下载.cn";
    UpperCaseW(zone);
    EXPECT_EQ(L"CDN.EXAMPLE.COM;下载.CN", zone);
}

TEST(EngineHelpers, AnsiConversionsStayInTheirBuffers)
{
    // The byte counts below hold only in this code page, so the test stops here under another one.
    ASSERT_EQ(936u, GetACP());
    const wchar_t* text = L"中文abc";  // 4 + 3 bytes in code page 936, 8 with the terminator
    char narrow[16];
    memset(narrow, 'x', sizeof narrow);
    EXPECT_FALSE(WideToAnsi(text, narrow, 8));  // needs 8 + the second terminator
    // A refused conversion leaves the buffer untouched, without even an empty string in it.
    EXPECT_EQ('x', narrow[0]);
    ASSERT_TRUE(WideToAnsi(text, narrow, 9));
    EXPECT_EQ(7u, strlen(narrow));
    // Two zero bytes end the text, at 7 and 8; the byte at 9 shows that nothing is written past
    // them.
    EXPECT_EQ(0, narrow[8]);
    EXPECT_EQ('x', narrow[9]);

    wchar_t wide[16];
    wmemset(wide, L'x', 16);
    // The same rule holds in this direction: five characters and two terminators need 7 units, so
    // 6 are refused.
    EXPECT_FALSE(AnsiToWide(narrow, wide, 6));
    EXPECT_EQ(L'x', wide[0]);
    ASSERT_TRUE(AnsiToWide(narrow, wide, 7));
    EXPECT_STREQ(text, wide);
    EXPECT_EQ(L'x', wide[7]);
    EXPECT_FALSE(WideToAnsi(nullptr, narrow, 16));
    EXPECT_EQ(std::wstring(text), AnsiToWide(WideToAnsi(std::wstring(text))));
}

TEST(EngineHelpers, RandomNumbers)
{
    // An empty range answers 0 instead of dividing by zero.
    EXPECT_EQ(0u, RandomIndex(0));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(0u, RandomIndex(1));
    // Values use all 32 bits, and ports stay in their range.
    bool high = false, low = false;
    // A generator of only 15 bits would never set bit 15 or bit 31. With 200 draws, the chance
    // that a sound one misses either is negligible.
    for (int i = 0; i < 200; ++i) {
        uint32_t v = Random32();
        high = high || (v & 0x80000000u);
        low = low || (v & 0x00008000u);
        uint16_t port = RandomPort();
        EXPECT_GE(port, 16384);
        EXPECT_LE(port, 32767);
        EXPECT_LT(RandomIndex(7), 7u);
    }
    EXPECT_TRUE(high);
    EXPECT_TRUE(low);

    // Every thread draws from the one generator: two new threads do not repeat each other.
    std::vector<uint32_t> first(8);
    std::vector<std::thread> threads;
    // The vector already has its full size and each thread writes its own element, so no lock is
    // needed; the joins come before the values are read.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&first, i] { first[i] = Random32(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(8u, std::set<uint32_t>(first.begin(), first.end()).size());

    // The seam fixes the values.
    uint32_t next = 0xFFFF0005;
    SetRandomSourceForTest([&next] { return next++; });
    EXPECT_EQ(0xFFFF0005u, Random32());
    // Each call draws one value from the source. Here 0xFFFF0006 keeps its low 14 bits, 6, and
    // becomes port 16390; the next value, 0xFFFF0007, gives 7 modulo 10.
    EXPECT_EQ(uint16_t((0xFFFF0006u & 0x3FFF) + 0x4000), RandomPort());
    EXPECT_EQ(0xFFFF0007u % 10, RandomIndex(10));
    // The source holds a reference to the local counter, so it must be removed before this
    // function returns.
    SetRandomSourceForTest(nullptr);
    EXPECT_NE(next, Random32());
}

TEST(EngineHelpers, FoldersAndVersionText)
{
    EXPECT_EQ(L"C:\\Apps", ModuleFolderOf(L"C:\\Apps\\Setup.EXE"));
    EXPECT_EQ(L".", ModuleFolderOf(L"Setup.exe"));
    // A backslash in first place has no folder text before it and counts as no folder, so the
    // result is "." and not an empty string.
    EXPECT_EQ(L".", ModuleFolderOf(L"\\Setup.exe"));
    EXPECT_EQ(L".", ModuleFolderOf(L""));

    InitEngineFolders();
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    EXPECT_EQ(ModuleFolderOf(exe), g_ModuleFolder);
    // Asserted, because back() on an empty string is undefined. The temp folder ends with a
    // backslash, while the module folder has none.
    ASSERT_FALSE(g_TempFolder.empty());
    EXPECT_EQ(L'\\', g_TempFolder.back());

    wchar_t version[128];
    EXPECT_EQ(0, GetFileVersionText(L"KyvP2SP.dll", version, 128));  // not beside the tests
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring saved = g_ModuleFolder;
    // GetFileVersionText looks in the module folder, so pointing that at the system directory lets
    // it find a DLL that is present on Windows.
    g_ModuleFolder = system;
    // The buffer must hold at least 96 units, even though a version text is much shorter.
    EXPECT_EQ(0, GetFileVersionText(L"kernel32.dll", version, 95));
    ASSERT_EQ(1, GetFileVersionText(L"kernel32.dll", version, 96));
    int a, b, c, d;
    EXPECT_EQ(4, swscanf(version, L"%d.%d.%d.%d", &a, &b, &c, &d)) << WideToAnsi(version);
    g_ModuleFolder = saved;
}

TEST(EngineHelpers, CloseReasonNames)
{
    EXPECT_STREQ(L"RELEASE", CloseReasonName(0));
    EXPECT_STREQ(L"HTTPHDR", CloseReasonName(4));
    EXPECT_STREQ(L"KICKPEER", CloseReasonName(9));
    EXPECT_STREQ(L"UNKNOWN", CloseReasonName(10));
    // Names exist for 0 to 9; a number on either side of that range gets the fallback.
    EXPECT_STREQ(L"UNKNOWN", CloseReasonName(-1));
    std::string dns;
    // The servers depend on the machine and there may be none, so the form is checked only when
    // some are found.
    if (GetDnsServers(dns) && !dns.empty()) {
        EXPECT_EQ('-', dns[0]);
    }
}

TEST(EngineHelpers, RegistryKey)
{
    const wchar_t* sub = L"SOFTWARE\\KyvHelpersTest";
    HKEY created;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &created, nullptr));
    RegCloseKey(created);
    {
        // The block ends the life of this object before the subkey is deleted.
        RegKey key;
        EXPECT_FALSE(key.Open(nullptr, sub));
        EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, nullptr));
        EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, L"SOFTWARE\\KyvHelpersTest\\Missing"));
        ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, sub));
        uint32_t value = 77;
        // A failed read leaves the caller's default in place.
        EXPECT_FALSE(key.ReadDword(L"Level", &value));
        EXPECT_EQ(77u, value);
        EXPECT_TRUE(key.WriteDword(L"Level", 3));
        EXPECT_TRUE(key.ReadDword(L"Level", &value));
        EXPECT_EQ(3u, value);
        EXPECT_TRUE(key.WriteString(L"Name", L"代理;8080"));
        std::wstring text;
        EXPECT_TRUE(key.ReadString(L"Name", text));
        EXPECT_EQ(L"代理;8080", text);
        wchar_t small[4];
        // The text has 7 characters and needs 8 units with its terminator.
        EXPECT_FALSE(key.ReadString(L"Name", small, 4));
        EXPECT_TRUE(key.WriteString(L"Long", std::wstring(200, L'a').c_str()));
        // Writing accepts 200 characters, but this overload refuses to read them back.
        EXPECT_FALSE(key.ReadString(L"Long", text));
        // The stored byte count includes the terminator.
        DWORD type = 0, bytes = 0;
        // A null data pointer asks only for the type and the size.
        RegQueryValueExW(key.Handle(), L"Name", nullptr, &type, nullptr, &bytes);
        EXPECT_EQ(DWORD(REG_SZ), type);
        EXPECT_EQ(DWORD(8 * sizeof(wchar_t)), bytes);
    }
    // RegCreateKeyExW opens a key that already exists, so a leftover Level value would break the
    // check for a missing value in the next run.
    RegDeleteKeyW(HKEY_CURRENT_USER, sub);
}
