/*
 * Converts passwords to storable hex and back, and proxy records to text and back, keeping no
 * state between calls. EncodePassword enciphers a copy with DesEncryptString and writes it with
 * HexEncode; DecodePassword undoes this with HexDecode and DesDecryptString. Both cipher functions
 * check the key length before they call CipherBlocks. ParseRecord and FormatRecord carry the
 * password as opaque text, so it is enciphered before formatting and deciphered after parsing.
 */
#include "p2sp/kernel/ProxySettings.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstring>

namespace ProxySettings {

namespace {

// Copies 8 key bytes without a check, so callers must test the key length first. ECB treats each
// block alone, and only whole blocks are changed.
void CipherBlocks(std::vector<uint8_t>& data, const std::vector<uint8_t>& key, int direction)
{
    DES_cblock keyBlock;
    memcpy(keyBlock, key.data(), 8);
    DES_key_schedule schedule;
    // The parity bits of a DES key take no part in the cipher: the key is used as it is made.
    DES_set_key_unchecked(&keyBlock, &schedule);
    for (size_t at = 0; at + 8 <= data.size(); at += 8) {
        DES_cblock in, out;
        memcpy(in, data.data() + at, 8);
        DES_ecb_encrypt(&in, &out, &schedule, direction);
        memcpy(data.data() + at, out, 8);
    }
    // The schedule is derived from the key, so both are wiped. A plain memset just before the
    // return could be dropped as a dead store.
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(keyBlock, sizeof keyBlock);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // HexDecode later cuts the sum to one byte: "G0" gives 71 * 16 + 0 = 1136, stored as 112.
    return static_cast<unsigned char>(c);
}

} // namespace

std::vector<uint8_t> MakeKey(const std::string& keyText)
{
    std::vector<uint8_t> key;
    if (keyText.size() != 8)
        return key;
    // The unsigned cast keeps codes above 127 from going negative. For 'z' the sum is 122 + 8 =
    // 130, which becomes 2.
    for (char c : keyText)
        key.push_back(static_cast<uint8_t>((static_cast<unsigned char>(c) + keyText.size()) % 128));
    return key;
}

int DesEncryptString(std::vector<uint8_t>& data, const std::vector<uint8_t>& key)
{
    if (key.size() != 8)
        return -1;
    // The last byte must stay free for the count, so data that fills its blocks gets a whole extra
    // one: 10 bytes give tail 2 and length 16, 8 bytes give tail 0 and also 16.
    size_t tail = data.size() % 8;
    size_t padded = data.size() - tail + 8;
    data.resize(padded, 0);
    data[padded - 1] = static_cast<uint8_t>(tail);
    CipherBlocks(data, key, DES_ENCRYPT);
    return static_cast<int>(padded);
}

int DesDecryptString(std::vector<uint8_t>& data, const std::vector<uint8_t>& key)
{
    if (key.size() != 8 || data.empty() || data.size() % 8 != 0)
        return -1;
    CipherBlocks(data, key, DES_DECRYPT);
    size_t full = data.size() - 8;
    // The vector keeps its padding, so the caller must use the returned length: 16 bytes ending in
    // 2 give 8 + 2 = 10, and ending in 0 give 8.
    uint8_t count = data[data.size() - 1];
    return static_cast<int>(full + (count >= 1 && count <= 7 ? count : 0));
}

void HexEncode(const uint8_t* bytes, size_t length, char* text, size_t* capacity)
{
    static const char digits[] = "0123456789ABCDEF";
    size_t written = 0;
    // A pair is written only when both digits fit, so a capacity of 5 yields 4 characters. No
    // terminator is added.
    for (size_t i = 0; i < length && written + 2 <= *capacity; ++i) {
        text[written++] = digits[bytes[i] >> 4];
        text[written++] = digits[bytes[i] & 15];
    }
    *capacity = written;
}

void HexDecode(const char* text, size_t length, uint8_t* bytes, size_t* capacity)
{
    size_t written = 0;
    for (size_t i = 0; i + 1 < length && written < *capacity; i += 2)
        bytes[written++] = static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    *capacity = written;
}

bool EncodePassword(const std::string& ansi, const std::vector<uint8_t>& key, std::string* hex)
{
    hex->clear();
    // 119 bytes pad to 120 and make 240 characters; 120 bytes would pad to 128 and make 256, one
    // more than a field may hold.
    if (ansi.size() > kMaxPasswordBytes || key.size() != 8)
        return false;
    std::vector<uint8_t> data(ansi.begin(), ansi.end());
    int length = DesEncryptString(data, key);
    if (length <= 0)
        return false;
    std::string text(static_cast<size_t>(length) * 2, '\0');
    size_t capacity = text.size();
    HexEncode(data.data(), static_cast<size_t>(length), &text[0], &capacity);
    text.resize(capacity);
    std::fill(data.begin(), data.end(), 0);
    *hex = std::move(text);
    return true;
}

std::string DecodePassword(const std::string& hex, const std::vector<uint8_t>& key)
{
    if (hex.empty() || hex.size() > kMaxFieldChars)
        return std::string();
    std::vector<uint8_t> data(hex.size() / 2);
    size_t capacity = data.size();
    HexDecode(hex.data(), hex.size(), data.data(), &capacity);
    data.resize(capacity);
    int length = DesDecryptString(data, key);
    std::string plain;
    // An empty password (0) and undecodable data (-1) both end as an empty string.
    if (length > 0)
        plain.assign(reinterpret_cast<const char*>(data.data()), static_cast<size_t>(length));
    std::fill(data.begin(), data.end(), 0);
    return plain;
}

int ReadDecimal(const std::wstring& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Pinning at 2147483648, one past the int maximum, keeps further digits from overflowing
        // the sum and still lets a negative number reach the int minimum.
        if (value > 0x7FFFFFFFLL)
            value = 0x7FFFFFFFLL + 1;
    }
    if (negative)
        value = -value;
    if (value > 0x7FFFFFFFLL)
        value = 0x7FFFFFFFLL;
    if (value < -0x7FFFFFFFLL - 1)
        value = -0x7FFFFFFFLL - 1;
    return static_cast<int>(value);
}

bool ParseRecord(const std::wstring& text, ProxyRecordFields* out)
{
    // Starts from the caller's values, so absent fields keep them and a rejected record changes
    // nothing but the count.
    ProxyRecordFields r;
    r.host = out->host;
    r.port = out->port;
    r.user = out->user;
    r.password = out->password;
    r.authType = out->authType;
    if (text.empty()) {
        out->count = 0;
        return false;
    }
    size_t at = 0;
    // Moves on only when a ";" is found, so a failed call leaves its text to the password: "h;80"
    // gives host "h" and password "80".
    auto fieldBefore = [&](std::wstring* field) {
        size_t semi = text.find(L';', at);
        if (semi == std::wstring::npos)
            return false;
        *field = text.substr(at, semi - at);
        at = semi + 1;
        ++r.count;
        return true;
    };
    std::wstring host, port, user;
    if (fieldBefore(&host))
        r.host = host;
    if (fieldBefore(&port))
        r.port = static_cast<uint32_t>(ReadDecimal(port));
    if (fieldBefore(&user))
        r.user = user;
    size_t semi = text.find(L';', at);
    r.password = text.substr(at, semi == std::wstring::npos ? std::wstring::npos : semi - at);
    ++r.count;
    std::wstring auth;
    if (semi != std::wstring::npos) {
        size_t next = text.find(L';', semi + 1);
        auth = text.substr(semi + 1, next == std::wstring::npos ? std::wstring::npos : next - semi - 1);
    }
    // An empty auth field keeps the earlier type, whereas an empty host or user replaces the
    // earlier text.
    if (!auth.empty())
        r.authType = static_cast<uint32_t>(ReadDecimal(auth));
    ++r.count;
    if (host.size() > kMaxFieldChars || port.size() > kMaxFieldChars || user.size() > kMaxFieldChars ||
        r.password.size() > kMaxFieldChars || auth.size() > kMaxFieldChars) {
        out->count = 0;
        return false;
    }
    *out = std::move(r);
    return out->count > 1;
}

bool FormatRecord(const std::wstring& host, uint32_t port, const std::wstring& user, const std::wstring& passwordHex,
                  uint32_t authType, bool withAuth, std::wstring* out)
{
    // Cleared before the inputs are read, so out must not be one of the three input texts.
    out->clear();
    for (const std::wstring* field : {&host, &user, &passwordHex})
        if (field->size() > kMaxFieldChars || field->find(L';') != std::wstring::npos)
            return false;
    std::wstring text = host + L";" + std::to_wstring(port) + L";" + user + L";" + passwordHex;
    if (withAuth)
        text += L";" + std::to_wstring(authType);
    *out = std::move(text);
    return true;
}

} // namespace ProxySettings
