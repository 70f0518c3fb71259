// Stored proxy records and the hidden password: what the updater reads back. The cipher is
// checked against OpenSSL's DES used directly here, with the key made as the format says.
#include "p2sp/kernel/ProxySettings.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t> kKey = ProxySettings::MakeKey("pT4rWq9z");

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Deciphers every block with OpenSSL and the key "each character + 8, modulo 128".
std::vector<uint8_t> OpenSslDecipher(const std::vector<uint8_t>& data, const std::string& keyText)
{
    DES_cblock key;
    for (int i = 0; i < 8; ++i)
        key[i] = static_cast<unsigned char>((keyText[i] + 8) % 128);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    std::vector<uint8_t> out(data.size());
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
        DES_cblock in, block;
        memcpy(in, data.data() + at, 8);
        DES_ecb_encrypt(&in, &block, &schedule, DES_DECRYPT);
        memcpy(out.data() + at, block, 8);
    }
    return out;
}

} // namespace

TEST(ProxySettings, PasswordsOf8_0And13BytesGive32_16And32HexDigitsThatOpenSslReadsBack)
{
    struct Row
    {
        std::string password;
        size_t hexDigits;
        uint8_t lastCount;
    } rows[] = {{"pw345678", 32, 0}, {"", 16, 0}, {"thirteen-byte", 32, 5}, {"seven77", 16, 7}};
    for (const Row& row : rows) {
        std::string hex;
        ASSERT_TRUE(ProxySettings::EncodePassword(row.password, kKey, &hex)) << row.password;
        EXPECT_EQ(row.hexDigits, hex.size()) << row.password;
        EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF")) << hex;
        std::vector<uint8_t> plain = OpenSslDecipher(FromHex(hex), "pT4rWq9z");
        ASSERT_EQ(row.hexDigits / 2, plain.size());
        EXPECT_EQ(row.lastCount, plain.back()) << row.password;
        EXPECT_EQ(row.password, std::string(plain.begin(), plain.begin() + row.password.size()));
        // Zero padding after the data.
        for (size_t i = row.password.size(); i + 1 < plain.size(); ++i)
            EXPECT_EQ(0, plain[i]) << row.password << " at " << i;
        EXPECT_EQ(row.password, ProxySettings::DecodePassword(hex, kKey));
        // Lower-case digits read the same.
        std::string lower = hex;
        for (char& c : lower)
            c = static_cast<char>(tolower(c));
        EXPECT_EQ(row.password, ProxySettings::DecodePassword(lower, kKey));
    }
}

TEST(ProxySettings, EveryPasswordLengthRoundTripsAndLongerOnesAreRefusedNotCut)
{
    for (size_t n = 0; n <= ProxySettings::kMaxPasswordBytes; ++n) {
        std::string password;
        for (size_t i = 0; i < n; ++i)
            password.push_back(static_cast<char>(0x80 + (i * 7) % 120));  // CP936-like high bytes too
        std::string hex;
        ASSERT_TRUE(ProxySettings::EncodePassword(password, kKey, &hex)) << n;
        EXPECT_LE(hex.size(), ProxySettings::kMaxFieldChars);
        EXPECT_EQ(password, ProxySettings::DecodePassword(hex, kKey)) << n;
    }
    std::string hex = "x";
    EXPECT_FALSE(ProxySettings::EncodePassword(std::string(ProxySettings::kMaxPasswordBytes + 1, 'a'), kKey, &hex));
    EXPECT_TRUE(hex.empty());
    // Another key text reads something else (or nothing), never the password.
    std::string stored;
    ASSERT_TRUE(ProxySettings::EncodePassword("secret", kKey, &stored));
    EXPECT_NE("secret", ProxySettings::DecodePassword(stored, ProxySettings::MakeKey("pT4rWq9Z")));
}

TEST(ProxySettings, StoredPasswordsOfTheWrongFormDecodeToEmpty)
{
    std::string good;
    ASSERT_TRUE(ProxySettings::EncodePassword("pw345678", kKey, &good));
    // A length that is not whole blocks is never deciphered past its end.
    for (size_t cut : {2u, 14u, 18u, 30u})
        EXPECT_EQ("", ProxySettings::DecodePassword(good.substr(0, cut), kKey)) << cut;
    EXPECT_EQ("", ProxySettings::DecodePassword("", kKey));
    // An odd digit count drops the last digit: 31 digits are 15 bytes, not whole blocks.
    EXPECT_EQ("", ProxySettings::DecodePassword(good.substr(0, 31), kKey));
    std::vector<uint8_t> seven(7, 1);
    EXPECT_EQ(-1, ProxySettings::DesDecryptString(seven, kKey));
    // A last block whose count is not 1-7 adds nothing.
    std::vector<uint8_t> data = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    ASSERT_EQ(16, ProxySettings::DesEncryptString(data, kKey));
    EXPECT_EQ(8, ProxySettings::DesDecryptString(data, kKey));
}

TEST(ProxySettings, HexCodecKeepsToItsCapacityAndReadsOtherCharactersAsTheirCode)
{
    const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    char text[8];
    size_t capacity = 5;
    ProxySettings::HexEncode(bytes, 4, text, &capacity);
    EXPECT_EQ(4u, capacity);
    EXPECT_EQ("000F", std::string(text, capacity));
    capacity = 8;
    ProxySettings::HexEncode(bytes, 4, text, &capacity);
    EXPECT_EQ("000FA5FF", std::string(text, capacity));
    uint8_t out[4] = {};
    capacity = 2;
    ProxySettings::HexDecode("a5FF0102", 8, out, &capacity);
    EXPECT_EQ(2u, capacity);
    EXPECT_EQ(0xA5, out[0]);
    EXPECT_EQ(0xFF, out[1]);
    capacity = 4;
    ProxySettings::HexDecode("G0", 2, out, &capacity);
    EXPECT_EQ(1u, capacity);
    EXPECT_EQ(static_cast<uint8_t>('G' * 16), out[0]);
}

TEST(ProxySettings, RecordsReadFieldByFieldFromTheFront)
{
    struct Row
    {
        const wchar_t* text;
        bool ok;
        int count;
        const wchar_t* host;
        uint32_t port;
        const wchar_t* user;
        const wchar_t* password;
        uint32_t auth;
    } rows[] = {
        {L"proxy1;8080;u;ABCD;2", true, 5, L"proxy1", 8080, L"u", L"ABCD", 2},
        {L"127.0.0.1;1080;u;ABCD", true, 5, L"127.0.0.1", 1080, L"u", L"ABCD", 1},  // customsocks
        {L"h;3128;;;3", true, 5, L"h", 3128, L"", L"", 3},
        // Host and port only: the host is read, the port is not (no ";" follows it).
        {L"proxy1;8080", true, 3, L"proxy1", 0, L"", L"8080", 1},
        {L"proxy1", true, 2, L"", 0, L"", L"proxy1", 1},
        {L"", false, 0, L"", 0, L"", L"", 1},
        {L"h; 99x;u;P;7;extra", true, 5, L"h", 99, L"u", L"P", 7},
        {L"h;-5;u;P;", true, 5, L"h", static_cast<uint32_t>(-5), L"u", L"P", 1},
    };
    for (const Row& row : rows) {
        ProxyRecordFields f;
        EXPECT_EQ(row.ok, ProxySettings::ParseRecord(row.text, &f)) << row.text;
        EXPECT_EQ(row.count, f.count) << row.text;
        EXPECT_EQ(row.host, f.host) << row.text;
        EXPECT_EQ(row.port, f.port) << row.text;
        EXPECT_EQ(row.user, f.user) << row.text;
        EXPECT_EQ(row.password, f.password) << row.text;
        EXPECT_EQ(row.auth, f.authType) << row.text;
    }
    // A field over 255 characters makes the record unreadable; 255 are read.
    ProxyRecordFields f;
    EXPECT_FALSE(ProxySettings::ParseRecord(std::wstring(256, L'h') + L";1;u;P;1", &f));
    EXPECT_EQ(0, f.count);
    EXPECT_TRUE(ProxySettings::ParseRecord(std::wstring(255, L'h') + L";1;u;P;1", &f));
}

TEST(ProxySettings, RecordsAreWrittenOnlyWhenTheyReadBack)
{
    std::wstring text;
    ASSERT_TRUE(ProxySettings::FormatRecord(L"127.0.0.1", 3128, L"u", L"ABCD", 2, true, &text));
    EXPECT_EQ(L"127.0.0.1;3128;u;ABCD;2", text);
    ASSERT_TRUE(ProxySettings::FormatRecord(L"127.0.0.1", 1080, L"u", L"ABCD", 2, false, &text));
    EXPECT_EQ(L"127.0.0.1;1080;u;ABCD", text);
    ProxyRecordFields f;
    ASSERT_TRUE(ProxySettings::ParseRecord(text, &f));
    EXPECT_EQ(L"ABCD", f.password);
    // A ";" in the user or host, or a field too long to be read, is not written.
    EXPECT_FALSE(ProxySettings::FormatRecord(L"127.0.0.1", 3128, L"do;main", L"AB", 1, true, &text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(ProxySettings::FormatRecord(L"a;b", 3128, L"u", L"AB", 1, true, &text));
    EXPECT_FALSE(ProxySettings::FormatRecord(std::wstring(256, L'h'), 3128, L"u", L"AB", 1, true, &text));
    EXPECT_FALSE(ProxySettings::FormatRecord(L"h", 3128, std::wstring(256, L'u'), L"AB", 1, true, &text));
}
