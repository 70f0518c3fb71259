// The maker's file signature: an RT_RCDATA resource with id 1303 inside a PE file holds a
// 128-byte RSA-1024 signature, PKCS#1 v1.5 block type 1 around the raw MD5 digest (no
// DigestInfo) of the file from offset 0 up to the file offset of the resource directory, hashed
// with the optional header's CheckSum and the security directory entry read as zero.
//
// PE32 and PE32+ images are both read, each with its own optional header layout.
//
// Everything here works on a byte source, so that the installer (Win32 files), the build's
// signing tool (host files) and the tests (memory) share one implementation. No Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sig {

constexpr uint32_t kSignatureResourceType = 10;  // RT_RCDATA
constexpr uint32_t kSignatureResourceId = 1303;
constexpr size_t kModulusBytes = 128;
constexpr size_t kKeyRecordSize = 2 + 2 * kModulusBytes;  // 258
constexpr size_t kPeHeaderBytes = 248;                     // "PE\0\0", file and optional header

// Random-access reader of one file.
class ByteSource
{
public:
    virtual ~ByteSource() {}
    virtual uint64_t Size() const = 0;
    // Reads exactly length bytes at offset; false on an I/O failure or a short read.
    // *ioError is set when the failure was the medium's, not the end of the data.
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t length, bool* ioError) = 0;
};

class MemorySource : public ByteSource
{
public:
    MemorySource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length, bool* ioError) override;

private:
    const uint8_t* data_;
    size_t size_;
};

enum class Result
{
    Valid,       // a well-formed block made with the key
    Invalid,     // not a PE, no block, wrong block, wrong digest: the file is not the maker's
    Unreadable,  // the file could not be read: nothing can be said about it
};

// Public key record: u16 LE modulus bits, 128-byte modulus, 128-byte exponent (big-endian).
struct PublicKey
{
    uint16_t bits = 0;
    uint8_t modulus[kModulusBytes] = {};
    uint8_t exponent[kModulusBytes] = {};

    bool FromRecord(const uint8_t* record, size_t size);
    bool FromHex(const std::string& hex);  // the record as 516 hexadecimal digits
    std::vector<uint8_t> ToRecord() const;
    std::string ToHex() const;
};

struct PrivateKey
{
    PublicKey pub;
    uint8_t privateExponent[kModulusBytes] = {};

    // Text form: lines "n=<hex>", "e=<hex>", "d=<hex>".
    bool FromText(const std::string& text);
    std::string ToText() const;
};

// Where the signed range and the block lie in one file.
struct Layout
{
    uint64_t signedLength = 0;     // file offset of the resource directory
    uint64_t checksumOffset = 0;   // optional header's CheckSum (4 bytes)
    uint64_t securityOffset = 0;   // security data directory entry (8 bytes)
    uint64_t blockOffset = 0;      // file offset of the 1303 resource data
    uint32_t blockSize = 0;
    uint64_t dataEntryOffset = 0;  // the block's IMAGE_RESOURCE_DATA_ENTRY (RVA, size)
    bool pe32Plus = false;         // optional header magic 0x20B (64-bit image)
};

// True when the source starts with "MZ", has 248 bytes of headers at e_lfanew beginning with
// "PE\0\0" and at least one section.
Result CheckPeHeaders(ByteSource& src);

// Finds the signed range and the block (the resource walk of the check).
Result LocateSignature(ByteSource& src, Layout* layout);

// MD5 of the signed range, read in chunks with the two fields zeroed.
Result HashSignedRange(ByteSource& src, const Layout& layout, uint8_t digest[16]);

// The whole check.
Result Verify(ByteSource& src, const PublicKey& key);

// Checks one block against a digest (RSA public operation and padding).
bool VerifyBlock(const uint8_t* block, size_t blockSize, const PublicKey& key, const uint8_t digest[16]);

// Makes the block for a digest (RSA private operation with the same padding).
bool MakeBlock(const PrivateKey& key, const uint8_t digest[16], uint8_t block[kModulusBytes]);

// Signs a PE image in memory: its 1303 resource must already hold 128 bytes (a placeholder),
// which are replaced by the block. Returns an empty text on success, else the reason.
std::string SignImage(std::vector<uint8_t>& image, const PrivateKey& key);

// A fresh 1024-bit key pair with exponent 65537.
bool GenerateKeyPair(PrivateKey* key);

std::string ToHex(const uint8_t* data, size_t size);
bool FromHex(const std::string& hex, std::vector<uint8_t>* out);

} // namespace sig
