/*
 * Checks and makes an RSA signature kept inside a PE image as a resource. LocateSignature walks
 * from the headers through the section table and resource tree to the block; HashSignedRange takes
 * the MD5 of the file up to the resource directory; VerifyBlock or MakeBlock then ties that digest
 * to the key. Verify and SignImage run these steps in that order, so both hash the same bytes.
 * Reads go through a ByteSource, whose I/O errors are reported as Unreadable, apart from malformed
 * content, which is Invalid.
 */
#include "onlineinstaller/SignatureBlock.h"

#include "base/Md5Hasher.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace sig {

namespace {

// Builds the number byte by byte, so the pointer needs no alignment.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Offsets inside the 248 bytes at e_lfanew. SizeOfImage and CheckSum lie at the same place in
// PE32 and PE32+ optional headers; the data directories start 16 bytes later in PE32+ (its
// ImageBase and stack and heap sizes are 64-bit, and it has no BaseOfData).
constexpr size_t kOffSections = 6;
constexpr size_t kOffOptionalSize = 20;
constexpr size_t kOffMagic = 24;
constexpr size_t kOffSizeOfImage = 24 + 56;
constexpr size_t kOffCheckSum = 24 + 64;
constexpr size_t kOffDataDirsPe32 = 24 + 96;
constexpr size_t kOffDataDirsPe32Plus = 24 + 112;
constexpr size_t kResourceDirIndex = 2;
constexpr size_t kSecurityDirIndex = 4;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr size_t kSectionHeaderSize = 40;
// The furthest field used ends at 24 + 112 + 5 * 8 = 176, which must lie within the bytes read.
static_assert(kOffDataDirsPe32Plus + (kSecurityDirIndex + 1) * 8 <= kPeHeaderBytes, "headers read too short");
// In a resource directory entry this bit marks a name as text rather than an id, and an offset as
// leading to a subdirectory rather than to data.
constexpr uint32_t kHighBit = 0x80000000u;

// Clears the number before freeing it, because private exponents and primes pass through this type
// too.
struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct CtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Reads the bytes as a big-endian number; the result is null when OpenSSL cannot allocate it.
Bn MakeBn(const uint8_t* bytes, size_t size) { return Bn(BN_bin2bn(bytes, int(size), nullptr)); }

// A read that failed without an I/O error asked for bytes outside the source, which points to a
// malformed image.
Result ReadFail(bool ioError) { return ioError ? Result::Unreadable : Result::Invalid; }

struct Headers
{
    uint32_t peOffset = 0;
    uint8_t pe[kPeHeaderBytes];

    bool IsPe32Plus() const { return Le16(pe + kOffMagic) == kMagicPe32Plus; }
    // Offset of a data directory entry inside pe[] (the 248 bytes hold the first five of both
    // kinds of optional header).
    size_t DataDir(size_t index) const
    {
        return (IsPe32Plus() ? kOffDataDirsPe32Plus : kOffDataDirsPe32) + index * 8;
    }
};

// Follows the offset at byte 60 of the DOS header to the PE header. At least one section is
// required, and the contents of h count only when the result is Valid.
Result ReadHeaders(ByteSource& src, Headers* h)
{
    uint8_t dos[64];
    bool ioError = false;
    if (!src.ReadAt(0, dos, sizeof dos, &ioError))
        return ReadFail(ioError);
    if (dos[0] != 'M' || dos[1] != 'Z')
        return Result::Invalid;
    h->peOffset = Le32(dos + 60);
    if (!src.ReadAt(h->peOffset, h->pe, sizeof h->pe, &ioError))
        return ReadFail(ioError);
    if (memcmp(h->pe, "PE\0\0", 4) != 0 || Le16(h->pe + kOffSections) == 0)
        return Result::Invalid;
    return Result::Valid;
}

struct Section
{
    uint32_t virtualAddress;
    uint32_t pointerToRawData;
};

// Translates addresses of the loaded image into file offsets by means of the section table. Load
// must have succeeded before Map gives useful answers.
class ImageMap
{
public:
    Result Load(ByteSource& src, const Headers& h)
    {
        sizeOfImage_ = Le32(h.pe + kOffSizeOfImage);
        uint16_t count = Le16(h.pe + kOffSections);
        // The section table follows the 24 bytes of signature and file header and an optional
        // header of the stated size. The sum is done in 64 bits so that large offsets do not wrap.
        uint64_t tableOffset = uint64_t(h.peOffset) + 24 + Le16(h.pe + kOffOptionalSize);
        // Checked before the allocation, so the table is sized only for data that the source can
        // hold.
        if (tableOffset + uint64_t(count) * kSectionHeaderSize > src.Size())
            return Result::Invalid;
        std::vector<uint8_t> table(size_t(count) * kSectionHeaderSize);
        bool ioError = false;
        if (!src.ReadAt(tableOffset, table.data(), table.size(), &ioError))
            return ReadFail(ioError);
        sections_.resize(count);
        for (uint16_t i = 0; i < count; i++) {
            const uint8_t* s = table.data() + size_t(i) * kSectionHeaderSize;
            sections_[i].virtualAddress = Le32(s + 12);
            sections_[i].pointerToRawData = Le32(s + 20);
        }
        return Result::Valid;
    }

    // RVA to file offset; false when the RVA lies in no section.
    bool Map(uint32_t rva, uint64_t* offset) const
    {
        if (sections_.empty())
            return false;
        // Addresses below the first section belong to the headers, which have the same offset in
        // the file as in memory.
        if (rva < sections_[0].virtualAddress) {
            *offset = rva;
            return true;
        }
        for (size_t i = 0; i < sections_.size(); i++) {
            // A section is taken to reach to the start of the next one, or to SizeOfImage for the
            // last, which relies on ascending addresses. With a section at 0x1000 and raw data at
            // 0x400, address 0x1234 gives offset 0x634.
            uint32_t next = i + 1 < sections_.size() ? sections_[i + 1].virtualAddress : sizeOfImage_;
            if (sections_[i].virtualAddress <= rva && rva < next) {
                *offset = uint64_t(sections_[i].pointerToRawData) + (rva - sections_[i].virtualAddress);
                return true;
            }
        }
        return false;
    }

private:
    uint32_t sizeOfImage_ = 0;
    std::vector<Section> sections_;
};

struct DirEntry
{
    uint32_t name;
    uint32_t offset;
};

// Reads the entries (named and id) of one resource directory.
Result ReadDirectory(ByteSource& src, uint64_t at, std::vector<DirEntry>* entries)
{
    uint8_t head[16];
    bool ioError = false;
    if (!src.ReadAt(at, head, sizeof head, &ioError))
        return ReadFail(ioError);
    // The 16-byte head counts named entries at 12 and id entries at 14; both kinds follow it in
    // one array of 8-byte entries.
    size_t count = size_t(Le16(head + 12)) + Le16(head + 14);
    if (at + 16 + uint64_t(count) * 8 > src.Size())
        return Result::Invalid;
    std::vector<uint8_t> raw(count * 8);
    if (count && !src.ReadAt(at + 16, raw.data(), raw.size(), &ioError))
        return ReadFail(ioError);
    entries->resize(count);
    for (size_t i = 0; i < count; i++)
        (*entries)[i] = {Le32(raw.data() + i * 8), Le32(raw.data() + i * 8 + 4)};
    return Result::Valid;
}

// Skips entries named by text. The pointer returned leads into the vector, so it lasts only while
// the vector is unchanged.
const DirEntry* FindId(const std::vector<DirEntry>& entries, uint32_t id)
{
    for (const DirEntry& e : entries)
        if (!(e.name & kHighBit) && e.name == id)
            return &e;
    return nullptr;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the number big-endian and pads it with leading zeros to exactly size bytes; a number that
// does not fit gives false.
bool BnToFixed(const BIGNUM* b, uint8_t* out, size_t size)
{
    return BN_bn2binpad(b, out, int(size)) == int(size);
}

} // namespace

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t length, bool* ioError)
{
    if (ioError)
        *ioError = false;
    // Subtracting instead of adding keeps huge values from wrapping: with 100 bytes, offset 90 and
    // length 20, the test is 20 > 10.
    if (offset > size_ || length > size_ - offset)
        return false;
    memcpy(buffer, data_ + offset, length);
    return true;
}

std::string ToHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Blanks and line breaks may stand anywhere, even inside a pair. An odd number of digits gives
// false with out empty, while a bad digit leaves the bytes decoded before it. Empty text succeeds
// with no bytes.
bool FromHex(const std::string& hex, std::vector<uint8_t>* out)
{
    out->clear();
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\r' && c != '\n' && c != '\t')
            digits += c;
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = HexValue(digits[i]), lo = HexValue(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

bool PublicKey::FromRecord(const uint8_t* record, size_t size)
{
    if (!record || size != kKeyRecordSize)
        return false;
    // The record is the bit length in two little-endian bytes, then modulus and exponent, both
    // big-endian and of kModulusBytes.
    bits = Le16(record);
    if (bits == 0 || bits > kModulusBytes * 8)
        return false;
    memcpy(modulus, record + 2, kModulusBytes);
    memcpy(exponent, record + 2 + kModulusBytes, kModulusBytes);
    return true;
}

bool PublicKey::FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // The sig:: prefix is needed, as the member of the same name hides the free function.
    return sig::FromHex(hex, &bytes) && FromRecord(bytes.data(), bytes.size());
}

std::vector<uint8_t> PublicKey::ToRecord() const
{
    std::vector<uint8_t> r(kKeyRecordSize);
    r[0] = uint8_t(bits);
    r[1] = uint8_t(bits >> 8);
    memcpy(r.data() + 2, modulus, kModulusBytes);
    memcpy(r.data() + 2 + kModulusBytes, exponent, kModulusBytes);
    return r;
}

std::string PublicKey::ToHex() const
{
    std::vector<uint8_t> r = ToRecord();
    return sig::ToHex(r.data(), r.size());
}

// Reads lines of the form "n=", "e=" and "d=" followed by hex, in any order. Lines without '=' as
// second character are skipped, a repeated letter replaces the earlier value, and Windows line
// ends are fine because FromHex drops the carriage return.
bool PrivateKey::FromText(const std::string& text)
{
    bool haveN = false, haveE = false, haveD = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.size() < 2 || line[1] != '=')
            continue;
        std::vector<uint8_t> v;
        // Comes before the letter is looked at, so bad hex behind an unknown letter also fails the
        // whole text.
        if (!sig::FromHex(line.substr(2), &v) || v.size() > kModulusBytes)
            return false;
        uint8_t fixed[kModulusBytes] = {};
        // Aligns the value to the right, as the numbers are big-endian: 010001 fills the last
        // three bytes and leaves zeros before them.
        memcpy(fixed + kModulusBytes - v.size(), v.data(), v.size());
        switch (line[0]) {
        case 'n': memcpy(pub.modulus, fixed, kModulusBytes); haveN = true; break;
        case 'e': memcpy(pub.exponent, fixed, kModulusBytes); haveE = true; break;
        case 'd': memcpy(privateExponent, fixed, kModulusBytes); haveD = true; break;
        default: break;
        }
    }
    if (!haveN || !haveE || !haveD)
        return false;
    Bn n = MakeBn(pub.modulus, kModulusBytes);
    // The bit length is not part of the text but is taken from the modulus; a modulus of zero is
    // refused.
    pub.bits = uint16_t(BN_num_bits(n.get()));
    return pub.bits > 0;
}

std::string PrivateKey::ToText() const
{
    return "n=" + sig::ToHex(pub.modulus, kModulusBytes) + "\ne=" + sig::ToHex(pub.exponent, kModulusBytes) +
           "\nd=" + sig::ToHex(privateExponent, kModulusBytes) + "\n";
}

// Looks at the headers alone, so Valid here says nothing about a signature.
Result CheckPeHeaders(ByteSource& src)
{
    Headers h;
    return ReadHeaders(src, &h);
}

// Goes down the resource tree by type, id and language. The layout is filled only at the end, when
// all steps have succeeded.
Result LocateSignature(ByteSource& src, Layout* layout)
{
    Headers h;
    Result r = ReadHeaders(src, &h);
    if (r != Result::Valid)
        return r;
    uint32_t resourceRva = Le32(h.pe + h.DataDir(kResourceDirIndex));
    if (resourceRva == 0)
        return Result::Invalid;
    ImageMap map;
    if ((r = map.Load(src, h)) != Result::Valid)
        return r;
    uint64_t root = 0;
    if (!map.Map(resourceRva, &root) || root == 0 || root >= src.Size())
        return Result::Invalid;

    std::vector<DirEntry> entries;
    if ((r = ReadDirectory(src, root, &entries)) != Result::Valid)
        return r;
    const DirEntry* type = FindId(entries, kSignatureResourceType);
    if (!type || !(type->offset & kHighBit))
        return Result::Invalid;
    std::vector<DirEntry> names;
    // Offsets within the tree count from its root, not from the start of the file.
    if ((r = ReadDirectory(src, root + (type->offset & ~kHighBit), &names)) != Result::Valid)
        return r;
    const DirEntry* name = FindId(names, kSignatureResourceId);
    if (!name)
        return Result::Invalid;
    uint32_t dataOffset = name->offset;
    // The id may lead straight to the data entry or to a language directory, of which the first
    // entry is taken whatever its language.
    if (dataOffset & kHighBit) {
        std::vector<DirEntry> languages;
        if ((r = ReadDirectory(src, root + (dataOffset & ~kHighBit), &languages)) != Result::Valid)
            return r;
        if (languages.empty() || (languages[0].offset & kHighBit))
            return Result::Invalid;
        dataOffset = languages[0].offset;
    }
    uint8_t data[16];
    bool ioError = false;
    if (!src.ReadAt(root + dataOffset, data, sizeof data, &ioError))
        return ReadFail(ioError);
    uint64_t blockOffset = 0;
    // Unlike the offsets in the tree, the address in the data entry is relative to the image and
    // has to go through the section map.
    if (!map.Map(Le32(data), &blockOffset))
        return Result::Invalid;

    // The signed range runs from the start of the file to the resource directory.
    layout->signedLength = root;
    layout->checksumOffset = uint64_t(h.peOffset) + kOffCheckSum;
    layout->securityOffset = uint64_t(h.peOffset) + h.DataDir(kSecurityDirIndex);
    layout->pe32Plus = h.IsPe32Plus();
    layout->blockOffset = blockOffset;
    layout->blockSize = Le32(data + 4);
    layout->dataEntryOffset = root + dataOffset;
    return Result::Valid;
}

Result HashSignedRange(ByteSource& src, const Layout& layout, uint8_t digest[16])
{
    if (layout.signedLength == 0 || layout.signedLength > src.Size())
        return Result::Invalid;
    Md5Hasher md5;
    std::vector<uint8_t> chunk(1 << 16);
    // The checksum and the security directory entry are hashed as zeros, since both change when an
    // Authenticode signature is added later.
    struct Hole { uint64_t at; uint64_t size; } holes[2] = {{layout.checksumOffset, 4}, {layout.securityOffset, 8}};
    for (uint64_t pos = 0; pos < layout.signedLength;) {
        size_t n = size_t(std::min<uint64_t>(chunk.size(), layout.signedLength - pos));
        bool ioError = false;
        if (!src.ReadAt(pos, chunk.data(), n, &ioError))
            return ReadFail(ioError);
        for (const Hole& hole : holes) {
            // Finds the part of the hole within this chunk, as a hole may cross a border. Four
            // bytes at 65534 are cleared as two in the first chunk of 65536 and two in the next.
            uint64_t from = std::max(hole.at, pos), to = std::min(hole.at + hole.size, pos + n);
            if (from < to)
                memset(chunk.data() + (from - pos), 0, size_t(to - from));
        }
        md5.Update(chunk.data(), n);
        pos += n;
    }
    md5.Final(digest);
    return Result::Valid;
}

bool VerifyBlock(const uint8_t* block, size_t blockSize, const PublicKey& key, const uint8_t digest[16])
{
    size_t modulusBytes = (size_t(key.bits) + 7) / 8;
    // Together these bounds allow only a block of exactly kModulusBytes and a key whose modulus
    // fills that many bytes: for 128 bytes, 1017 to 1024 bits.
    if (blockSize < kModulusBytes || blockSize > modulusBytes || modulusBytes > kModulusBytes)
        return false;
    Ctx ctx(BN_CTX_new());
    Bn n = MakeBn(key.modulus, kModulusBytes), e = MakeBn(key.exponent, kModulusBytes);
    Bn s = MakeBn(block, blockSize), m(BN_new());
    // RSA works on numbers below the modulus, so a block at or above it is refused.
    if (!ctx || !n || !e || !s || !m || BN_is_zero(n.get()) || BN_cmp(s.get(), n.get()) >= 0)
        return false;
    if (!BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()))
        return false;
    uint8_t em[kModulusBytes];
    if (!BnToFixed(m.get(), em, sizeof em))
        return false;
    // The recovered bytes must be 00 01, a run of FF, 00 and then the bare 16-byte digest, with no
    // algorithm identifier before it.
    if (em[0] != 0x00 || em[1] != 0x01)
        return false;
    size_t i = 2;
    while (i < sizeof em && em[i] == 0xFF)
        i++;
    if (i - 2 < 8 || i >= sizeof em || em[i] != 0x00)
        return false;
    i++;
    // The digest must end the block exactly. This also fixes the length of the padding, so no
    // spare bytes can follow.
    return sizeof em - i == 16 && memcmp(em + i, digest, 16) == 0;
}

bool MakeBlock(const PrivateKey& key, const uint8_t digest[16], uint8_t block[kModulusBytes])
{
    uint8_t em[kModulusBytes];
    em[0] = 0x00;
    em[1] = 0x01;
    // Builds the form that VerifyBlock expects: for 128 bytes, 2 + 109 bytes of FF + 1 + 16.
    memset(em + 2, 0xFF, kModulusBytes - 3 - 16);
    em[kModulusBytes - 17] = 0x00;
    memcpy(em + kModulusBytes - 16, digest, 16);
    Ctx ctx(BN_CTX_new());
    Bn n = MakeBn(key.pub.modulus, kModulusBytes), d = MakeBn(key.privateExponent, kModulusBytes);
    Bn m = MakeBn(em, sizeof em), s(BN_new());
    if (!ctx || !n || !d || !m || !s || BN_is_zero(n.get()) || BN_cmp(m.get(), n.get()) >= 0)
        return false;
    // Must be set before the exponentiation: it makes OpenSSL take the constant-time path, so
    // timing depends less on the private exponent.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp(s.get(), m.get(), d.get(), n.get(), ctx.get()))
        return false;
    return BnToFixed(s.get(), block, kModulusBytes);
}

Result Verify(ByteSource& src, const PublicKey& key)
{
    Layout layout;
    Result r = LocateSignature(src, &layout);
    if (r != Result::Valid)
        return r;
    size_t modulusBytes = (size_t(key.bits) + 7) / 8;
    // The size is settled before the read, which fills a buffer of kModulusBytes. Under the bit
    // limit that FromRecord enforces, only that exact size passes.
    if (layout.blockSize < kModulusBytes || layout.blockSize > modulusBytes)
        return Result::Invalid;
    uint8_t block[kModulusBytes];
    bool ioError = false;
    if (!src.ReadAt(layout.blockOffset, block, layout.blockSize, &ioError))
        return ReadFail(ioError);
    uint8_t digest[16];
    if ((r = HashSignedRange(src, layout, digest)) != Result::Valid)
        return r;
    return VerifyBlock(block, layout.blockSize, key, digest) ? Result::Valid : Result::Invalid;
}

// Signs the image in place and returns an error text, or an empty string on success. The resource
// must already exist with its full size, as only its bytes are replaced.
std::string SignImage(std::vector<uint8_t>& image, const PrivateKey& key)
{
    MemorySource src(image.data(), image.size());
    Layout layout;
    if (LocateSignature(src, &layout) != Result::Valid)
        return "no RCDATA resource 1303 in a readable PE image";
    if (layout.blockSize != kModulusBytes || layout.blockOffset + kModulusBytes > image.size())
        return "resource 1303 does not hold exactly 128 bytes";
    // Writing a block inside the signed range would change the very bytes that were hashed, and
    // the signature would no longer match.
    if (layout.blockOffset < layout.signedLength)
        return "resource 1303 lies inside the signed range";
    uint8_t digest[16];
    if (HashSignedRange(src, layout, digest) != Result::Valid)
        return "signed range outside the image";
    uint8_t block[kModulusBytes];
    if (!MakeBlock(key, digest, block))
        return "RSA private-key operation failed";
    memcpy(image.data() + layout.blockOffset, block, kModulusBytes);
    return std::string();
}

// Makes a 1024-bit key with public exponent 65537, trying new primes up to 64 times. An OpenSSL
// failure while creating numbers or primes ends it at once, while unsuitable primes only cost an
// attempt.
bool GenerateKeyPair(PrivateKey* key)
{
    Ctx ctx(BN_CTX_new());
    Bn e(BN_new());
    if (!ctx || !e || !BN_set_word(e.get(), 65537))
        return false;
    for (int attempt = 0; attempt < 64; attempt++) {
        Bn p(BN_new()), q(BN_new()), n(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), gcd(BN_new());
        if (!p || !q || !n || !p1 || !q1 || !phi || !gcd)
            return false;
        if (!BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr) ||
            !BN_generate_prime_ex(q.get(), 512, 0, nullptr, nullptr, nullptr))
            return false;
        // Two 512-bit primes can give a product of 1023 bits, which is rejected so that the
        // modulus fills its field.
        if (BN_cmp(p.get(), q.get()) == 0 || !BN_mul(n.get(), p.get(), q.get(), ctx.get()) ||
            BN_num_bits(n.get()) != 1024)
            continue;
        // The private exponent exists only if e shares no factor with (p - 1)(q - 1). In small
        // numbers, p = 5, q = 11 and e = 3 give 40 and d = 27, as 81 mod 40 is 1.
        if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
            !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) || !BN_gcd(gcd.get(), e.get(), phi.get(), ctx.get()) ||
            !BN_is_one(gcd.get()))
            continue;
        Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
        if (!d)
            continue;
        if (!BnToFixed(n.get(), key->pub.modulus, kModulusBytes) ||
            !BnToFixed(e.get(), key->pub.exponent, kModulusBytes) ||
            !BnToFixed(d.get(), key->privateExponent, kModulusBytes))
            return false;
        key->pub.bits = 1024;
        return true;
    }
    return false;
}

} // namespace sig
