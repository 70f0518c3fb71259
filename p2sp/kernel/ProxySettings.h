// The text forms of the proxy settings that the engine shares with the updater in the registry:
// a stored proxy record ("host;port;user;password;auth"), the password enciphered with DES in
// ECB mode (zero padding, the count of data bytes in the last block's eighth byte) and written
// as upper-case hexadecimal pairs. The cipher only hides the password from a casual look at
// the registry: the key is made from a build setting that the updater shares, so anyone with
// that text can read it back. Pure code: no Windows header, no registry access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One stored proxy record as read.
struct ProxyRecordFields
{
    std::wstring host;
    uint32_t port = 0;
    std::wstring user;
    std::wstring password;  // the hexadecimal text as stored
    uint32_t authType = 1;
    int count = 0;          // fields read
};

namespace ProxySettings {

// Each field of a stored record is at most this long; a longer one makes the record unreadable.
constexpr size_t kMaxFieldChars = 255;
// The ANSI bytes of a password that can be stored: its enciphered hex must fit in one field.
constexpr size_t kMaxPasswordBytes = 119;

// The DES key of the stored passwords from the 8-character key text: each byte is the
// character's code plus the text's length, modulo 128. Empty when the text is not 8 characters.
std::vector<uint8_t> MakeKey(const std::string& keyText);

// Enciphers data in place (the vector grows to the padded length) and returns that length; the
// result is always a non-empty multiple of 8 bytes (8 of them for empty data).
int DesEncryptString(std::vector<uint8_t>& data, const std::vector<uint8_t>& key);
// Deciphers in place and returns the number of plain bytes; -1 when the data cannot be an
// enciphered text (empty, or not a multiple of 8 bytes), which decodes to an empty password.
int DesDecryptString(std::vector<uint8_t>& data, const std::vector<uint8_t>& key);

// Two upper-case hexadecimal digits per byte while bytes remain and the written count is below
// *capacity; *capacity becomes the number of characters written.
void HexEncode(const uint8_t* bytes, size_t length, char* text, size_t* capacity);
// One byte per pair of characters while pairs remain and the byte count is below *capacity;
// hexadecimal digits of either case are read as such, any other character as its own code.
void HexDecode(const char* text, size_t length, uint8_t* bytes, size_t* capacity);

// ANSI password bytes -> hex text to store; false when the password is too long to be stored.
bool EncodePassword(const std::string& ansi, const std::vector<uint8_t>& key, std::string* hex);
// Stored hex text -> ANSI password bytes; empty for any text that is not an enciphered password.
std::string DecodePassword(const std::string& hex, const std::vector<uint8_t>& key);

// Reads the fields from the front of the text, each up to the next ";": host, port and user
// only when a ";" follows them, then the password text (to the next ";" or the end) and the
// auth type (the rest up to a further ";", when not empty). True when more than one field was
// read; false also when a field is longer than kMaxFieldChars (nothing is then taken).
bool ParseRecord(const std::wstring& text, ProxyRecordFields* out);
// "host;port;user;password;auth" (withAuth) or "host;port;user;password"; false when a text
// field holds a ";" or is longer than kMaxFieldChars: such a record would not read back.
bool FormatRecord(const std::wstring& host, uint32_t port, const std::wstring& user, const std::wstring& passwordHex,
                  uint32_t authType, bool withAuth, std::wstring* out);

// The decimal number at the front of a text as atoi reads it (blanks, a sign, digits).
int ReadDecimal(const std::wstring& text);

} // namespace ProxySettings
