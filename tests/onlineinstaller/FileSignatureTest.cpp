// The maker's file signature: the signed Kyvnet.dll of the build and copies of it changed in
// memory or on disk, the Authenticode copy made with osslsigncode, malformed files, and the
// module's own block and key-pair making.
#include "onlineinstaller/FileSignature.h"
#include "onlineinstaller/SignatureBlock.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Checks signature verification on real signed images. The fixture loads the built library and
// locates its signature block; the tests then change copies at offsets taken from that layout and
// compare the verdicts. VerifyBytes works on an image in memory, while VerifyFileSignature and
// CheckFileSignature read from disk. The signature covers the file up to its resources, except for
// CheckSum and the security directory, so a later Authenticode signature does not disturb it. The
// last tests cover key making, signing and the damaged-file prompt.
std::string BinaryDir()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? bin : "";
}

// A missing file gives an empty vector and no error, so callers check the size before they use an
// offset.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Le32, Put32 and Le16 do not check bounds; the offset must lie inside the vector. The memcpy
// allows unaligned offsets and takes the host's byte order, which is little-endian on Windows.
uint32_t Le32(const std::vector<uint8_t>& v, size_t at) { uint32_t x; memcpy(&x, v.data() + at, 4); return x; }
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { memcpy(v.data() + at, &x, 4); }

uint16_t Le16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }

// File offset of a data directory entry: PE32 optional headers hold them from byte 96, PE32+
// (magic 0x20B) from byte 112.
size_t DataDirOffset(const std::vector<uint8_t>& image, size_t index)
{
    // The 32-bit value at offset 60 (e_lfanew) is where the PE header starts. The 24 bytes added
    // below skip the 4-byte signature and the 20-byte COFF header, which leads to the optional
    // header's magic.
    uint32_t pe = Le32(image, 60);
    // Each entry takes 8 bytes, the address first and the size 4 bytes later. The security entry
    // (index 4) is at pe + 24 + 96 + 32 = pe + 152 in PE32 and at pe + 168 in PE32+.
    return pe + 24 + (Le16(image, pe + 24) == 0x20B ? 112 : 96) + index * 8;
}
constexpr size_t kResourceDir = 2, kSecurityDir = 4;

// Without a key argument the image is checked against the built-in public key; the signing tests
// pass their own.
sig::Result VerifyBytes(const std::vector<uint8_t>& image, const sig::PublicKey& key = BuiltInPublicKey())
{
    sig::MemorySource src(image.data(), image.size());
    return sig::Verify(src, key);
}

class FileSignatureTest : public testing::Test
{
protected:
    void SetUp() override
    {
        dll_ = ReadAll(BinaryDir() + "/bin/Kyvnet.dll");
        // Stops here when the library was not built, before the fixed offsets used below could run
        // past the end of a short vector.
        ASSERT_GT(dll_.size(), 65536u) << "built Kyvnet.dll expected under " << BinaryDir();
        sig::MemorySource src(dll_.data(), dll_.size());
        ASSERT_EQ(sig::LocateSignature(src, &layout_), sig::Result::Valid);
        peOffset_ = Le32(dll_, 60);
    }

    std::vector<uint8_t> dll_;
    // Describes dll_ as built. It fits a copy as long as the change leaves the headers and the
    // resource section where they are.
    sig::Layout layout_;
    uint32_t peOffset_ = 0;
};

TEST_F(FileSignatureTest, TheBuiltLibraryAndItsAuthenticodeCopyVerify)
{
    std::wstring path = Wide(BinaryDir() + "/bin/Kyvnet.dll");
    EXPECT_EQ(VerifyFileSignature(path.c_str()), 1);
    EXPECT_EQ(IsPeFile(path.c_str()), 1);
    // 128 bytes is the length of a 1024-bit RSA signature.
    EXPECT_EQ(layout_.blockSize, 128u);
    // The block lies behind the signed range, so writing it does not change the digest it
    // contains.
    EXPECT_GE(layout_.blockOffset, layout_.signedLength);

    // osslsigncode appended a certificate table and set the security directory and CheckSum.
    std::string authenticode = BinaryDir() + "/tests/onlineinstaller/data/Kyvnet_authenticode.dll";
    std::vector<uint8_t> signedTwice = ReadAll(authenticode);
    ASSERT_GT(signedTwice.size(), dll_.size()) << "osslsigncode copy missing";
    // The + 4 selects the entry's size field; a nonzero size shows that the certificate table is
    // really there.
    EXPECT_NE(Le32(signedTwice, DataDirOffset(signedTwice, kSecurityDir) + 4), 0u);  // certificate table size
    EXPECT_EQ(VerifyFileSignature(Wide(authenticode).c_str()), 1);

    // A signed library without the exports still verifies: the check is of the file only.
    EXPECT_EQ(VerifyFileSignature(Wide(BinaryDir() + "/tests/onlineinstaller/data/StubLibSigned.dll").c_str()), 1);
}

TEST_F(FileSignatureTest, ChangesInsideAndOutsideTheSignedRange)
{
    // The rows mark out what the signature covers. The last byte before signedLength counts, while
    // a byte 200 into the block's position lies 72 bytes past the 128-byte block and does not. The
    // rows with broken headers or sizes check that a malformed image ends as Invalid and not in a
    // read past its end.
    struct Case {
        const char* what;
        // Offsets from peOffset_ are PE header fields: + 6 is the section count, + 20 the optional
        // header size and + 88 CheckSum. An optional header size of 0xFFFF pushes the section
        // table 65535 bytes past the start of that header.
        std::function<void(std::vector<uint8_t>&)> change;
        sig::Result expect;
    } cases[] = {
        {"byte in the code", [](std::vector<uint8_t>& v) { v[0x600] ^= 1; }, sig::Result::Invalid},
        {"byte just before the resources", [&](std::vector<uint8_t>& v) { v[layout_.signedLength - 1] ^= 0x80; }, sig::Result::Invalid},
        {"DOS stub", [](std::vector<uint8_t>& v) { v[0x50] ^= 1; }, sig::Result::Invalid},
        {"CheckSum", [&](std::vector<uint8_t>& v) { Put32(v, peOffset_ + 88, 0x12345678); }, sig::Result::Valid},
        {"security directory", [&](std::vector<uint8_t>& v) { Put32(v, DataDirOffset(v, kSecurityDir), 0x1000); Put32(v, DataDirOffset(v, kSecurityDir) + 4, 8); }, sig::Result::Valid},
        {"another resource", [&](std::vector<uint8_t>& v) { v[layout_.blockOffset + 200] ^= 0xFF; }, sig::Result::Valid},
        {"appended overlay", [](std::vector<uint8_t>& v) { v.insert(v.end(), 100000, 0x5A); }, sig::Result::Valid},
        {"signature block", [&](std::vector<uint8_t>& v) { v[layout_.blockOffset + 60] ^= 1; }, sig::Result::Invalid},
        {"129-byte block", [&](std::vector<uint8_t>& v) { Put32(v, layout_.dataEntryOffset + 4, 129); }, sig::Result::Invalid},
        {"127-byte block", [&](std::vector<uint8_t>& v) { Put32(v, layout_.dataEntryOffset + 4, 127); }, sig::Result::Invalid},
        {"block RVA outside every section", [&](std::vector<uint8_t>& v) { Put32(v, layout_.dataEntryOffset, 0x7FFFFFF0); }, sig::Result::Invalid},
        {"no MZ", [](std::vector<uint8_t>& v) { v[0] = 'X'; }, sig::Result::Invalid},
        {"no PE", [&](std::vector<uint8_t>& v) { v[peOffset_ + 1] = 'X'; }, sig::Result::Invalid},
        {"e_lfanew past the end", [](std::vector<uint8_t>& v) { Put32(v, 60, 0x7FFFFFF0); }, sig::Result::Invalid},
        {"e_lfanew near the end", [](std::vector<uint8_t>& v) { Put32(v, 60, uint32_t(v.size() - 100)); }, sig::Result::Invalid},
        {"no sections", [&](std::vector<uint8_t>& v) { v[peOffset_ + 6] = 0; v[peOffset_ + 7] = 0; }, sig::Result::Invalid},
        {"section table past the end", [&](std::vector<uint8_t>& v) { v[peOffset_ + 20] = 0xFF; v[peOffset_ + 21] = 0xFF; }, sig::Result::Invalid},
        {"no resource directory", [&](std::vector<uint8_t>& v) { Put32(v, DataDirOffset(v, kResourceDir), 0); }, sig::Result::Invalid},
        {"resource RVA in no section", [&](std::vector<uint8_t>& v) { Put32(v, DataDirOffset(v, kResourceDir), 0x7FFFFFF0); }, sig::Result::Invalid},
        {"cut inside the resources", [&](std::vector<uint8_t>& v) { v.resize(layout_.signedLength + 8); }, sig::Result::Invalid},
        {"cut to 200 bytes", [](std::vector<uint8_t>& v) { v.resize(200); }, sig::Result::Invalid},
        {"empty", [](std::vector<uint8_t>& v) { v.clear(); }, sig::Result::Invalid},
    };
    EXPECT_EQ(VerifyBytes(dll_), sig::Result::Valid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh copy, since some changes resize the image or clear it.
        std::vector<uint8_t> copy = dll_;
        c.change(copy);
        EXPECT_EQ(VerifyBytes(copy), c.expect);
    }
    // The same through files, for two of them.
    std::vector<uint8_t> broken = dll_;
    broken[0x600] ^= 1;
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before it is verified.
    std::ofstream("changed.dll", std::ios::binary).write(reinterpret_cast<const char*>(broken.data()), std::streamsize(broken.size()));
    EXPECT_EQ(VerifyFileSignature(L"changed.dll"), 0);
    EXPECT_EQ(CheckFileSignature(L"changed.dll"), sig::Result::Invalid);
    std::vector<uint8_t> overlay = dll_;
    // Data appended after the image lies outside the signed range, as in the overlay row above.
    overlay.insert(overlay.end(), 5000, 1);
    std::ofstream("overlay.dll", std::ios::binary).write(reinterpret_cast<const char*>(overlay.data()), std::streamsize(overlay.size()));
    EXPECT_EQ(VerifyFileSignature(L"overlay.dll"), 1);
}

// A 64-bit image (optional header magic 0x20B) signed by kyvsign at build time: its resource and
// security directory entries lie 16 bytes later than in a 32-bit image, CheckSum at the same place.
TEST(FileSignaturePe32PlusTest, SignedAndTamperedSixtyFourBitImages)
{
    std::string file = BinaryDir() + "/tests/onlineinstaller/data/StubLibPe32Plus.dll";
    std::vector<uint8_t> image = ReadAll(file);
    // An empty vector means the file was not built, which skips the test instead of failing it.
    if (image.empty())
        GTEST_SKIP() << "no x86_64 cross compiler at configure time: " << file << " not built";
    uint32_t pe = Le32(image, 60);
    ASSERT_EQ(Le16(image, pe + 24), 0x20B) << "not a PE32+ image";

    std::wstring path = Wide(file);
    EXPECT_EQ(IsPeFile(path.c_str()), 1);
    EXPECT_EQ(VerifyFileSignature(path.c_str()), 1);
    sig::MemorySource src(image.data(), image.size());
    sig::Layout layout;
    ASSERT_EQ(sig::LocateSignature(src, &layout), sig::Result::Valid);
    EXPECT_TRUE(layout.pe32Plus);
    // The same place as in PE32, 64 bytes into the optional header: 24 + 64 = 88. PE32+ drops a
    // 4-byte field before it and widens ImageBase by 4 bytes, which cancels out.
    EXPECT_EQ(layout.checksumOffset, pe + 88u);
    EXPECT_EQ(layout.securityOffset, DataDirOffset(image, kSecurityDir));
    // Worked out by hand, independently of DataDirOffset: the directories start at 112 and four
    // entries of 8 bytes come first.
    EXPECT_EQ(layout.securityOffset, pe + 24u + 112 + 32);
    EXPECT_EQ(layout.blockSize, 128u);
    EXPECT_GE(layout.blockOffset, layout.signedLength);

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        sig::Result expect;
    } cases[] = {
        {"byte in the code", [&](std::vector<uint8_t>& v) { v[layout.signedLength / 2] ^= 1; }, sig::Result::Invalid},
        {"byte just before the resources", [&](std::vector<uint8_t>& v) { v[layout.signedLength - 1] ^= 0x80; }, sig::Result::Invalid},
        // Where a 32-bit image keeps its security entry, a 64-bit one keeps its resource
        // entry: its size field is covered by the signature like any other header byte.
        {"resource directory size", [&](std::vector<uint8_t>& v) { Put32(v, DataDirOffset(v, kResourceDir) + 4, 0x1234); }, sig::Result::Invalid},
        {"CheckSum", [&](std::vector<uint8_t>& v) { Put32(v, pe + 88, 0x12345678); }, sig::Result::Valid},
        {"security directory", [&](std::vector<uint8_t>& v) { Put32(v, layout.securityOffset, 0x2000); Put32(v, layout.securityOffset + 4, 16); }, sig::Result::Valid},
        {"appended overlay", [](std::vector<uint8_t>& v) { v.insert(v.end(), 4096, 0x5A); }, sig::Result::Valid},
        {"signature block", [&](std::vector<uint8_t>& v) { v[layout.blockOffset + 7] ^= 1; }, sig::Result::Invalid},
        {"no resource directory", [&](std::vector<uint8_t>& v) { Put32(v, DataDirOffset(v, kResourceDir), 0); }, sig::Result::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> copy = image;
        c.change(copy);
        EXPECT_EQ(VerifyBytes(copy), c.expect);
    }

    // A tampered copy on disk, and the same copy signed again with the module.
    std::vector<uint8_t> tampered = image;
    tampered[layout.signedLength / 2] ^= 1;
    std::ofstream("tampered64.dll", std::ios::binary).write(reinterpret_cast<const char*>(tampered.data()), std::streamsize(tampered.size()));
    // IsPeFile looks at the structure and not at the signature, so a tampered image still passes
    // it.
    EXPECT_EQ(IsPeFile(L"tampered64.dll"), 1);
    EXPECT_EQ(VerifyFileSignature(L"tampered64.dll"), 0);
    EXPECT_EQ(CheckFileSignature(L"tampered64.dll"), sig::Result::Invalid);
    sig::PrivateKey key;
    ASSERT_TRUE(sig::GenerateKeyPair(&key));
    // SignImage returns an error text, and an empty one means success. It signs the bytes as they
    // are now, so the tampered content becomes valid under the new key.
    ASSERT_EQ(sig::SignImage(tampered, key), "");
    EXPECT_EQ(VerifyBytes(tampered, key.pub), sig::Result::Valid);
    // The block is sound but made with another key, so the built-in one rejects it.
    EXPECT_EQ(VerifyBytes(tampered), sig::Result::Invalid);
}

TEST_F(FileSignatureTest, FilesThatAreNotSignedPeFilesOrCannotBeRead)
{
    // A proper PE file that has no place for a signature block: being a PE file and being signed
    // are separate answers.
    std::wstring noSlot = Wide(BinaryDir() + "/tests/onlineinstaller/data/StubLibNoSlot.dll");
    EXPECT_EQ(IsPeFile(noSlot.c_str()), 1);
    EXPECT_EQ(VerifyFileSignature(noSlot.c_str()), 0);  // no RCDATA 1303

    std::ofstream("text.txt") << "MZ but nothing else";
    EXPECT_EQ(IsPeFile(L"text.txt"), 0);
    EXPECT_EQ(VerifyFileSignature(L"text.txt"), 0);
    EXPECT_EQ(VerifyFileSignature(L"no-such-file.dll"), 0);
    // A missing file counts as Invalid; Unreadable is the result for a file that exists but cannot
    // be opened, as below.
    EXPECT_EQ(CheckFileSignature(L"no-such-file.dll"), sig::Result::Invalid);
    EXPECT_EQ(VerifyFileSignature(nullptr), 0);

    // Held open without sharing: unreadable, which is not the same as damaged.
    std::ofstream("locked.dll", std::ios::binary).write(reinterpret_cast<const char*>(dll_.data()), std::streamsize(dll_.size()));
    // Share mode 0 makes any other open of the file fail until the handle is closed.
    HANDLE lock = CreateFileW(L"locked.dll", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CheckFileSignature(L"locked.dll"), sig::Result::Unreadable);
    // VerifyFileSignature has just 1 and 0, so a caller that must tell a locked file from a
    // damaged one needs CheckFileSignature.
    EXPECT_EQ(VerifyFileSignature(L"locked.dll"), 0);
    CloseHandle(lock);
    // The same file verifies once the handle is closed, so the earlier result came from the lock
    // and not from the content.
    EXPECT_EQ(CheckFileSignature(L"locked.dll"), sig::Result::Valid);
}

TEST_F(FileSignatureTest, TheModuleMakesKeyPairsAndBlocks)
{
    sig::PrivateKey key;
    ASSERT_TRUE(sig::GenerateKeyPair(&key));
    EXPECT_EQ(key.pub.bits, 1024);
    sig::PrivateKey reread;
    // The private key goes through its text form and back; comparing the public halves shows that
    // the modulus and exponent survived.
    ASSERT_TRUE(reread.FromText(key.ToText()));
    EXPECT_EQ(reread.pub.ToHex(), key.pub.ToHex());
    sig::PublicKey pub;
    ASSERT_TRUE(pub.FromHex(key.pub.ToHex()));
    // The modulus length takes the first two bytes of the record and leaves 256 for the key
    // numbers.
    EXPECT_EQ(pub.ToRecord().size(), 258u);

    std::vector<uint8_t> image = dll_;
    ASSERT_EQ(sig::SignImage(image, key), "");
    EXPECT_EQ(VerifyBytes(image, pub), sig::Result::Valid);
    EXPECT_EQ(VerifyBytes(image), sig::Result::Invalid);  // not the built-in key's block
    // The reverse check: the block made with the built-in key's partner fails under the new key.
    EXPECT_EQ(VerifyBytes(dll_, pub), sig::Result::Invalid);

    // The block is PKCS#1 v1.5 type 1 around the bare digest.
    uint8_t digest[16];
    sig::MemorySource src(image.data(), image.size());
    // layout_ was taken from dll_ but also fits image, because signing fills the existing block in
    // place and moves nothing.
    ASSERT_EQ(sig::HashSignedRange(src, layout_, digest), sig::Result::Valid);
    uint8_t block[128];
    ASSERT_TRUE(sig::MakeBlock(key, digest, block));
    // Type 1 padding has no random part, so the same key and digest give the same 128 bytes that
    // SignImage wrote.
    EXPECT_EQ(memcmp(block, image.data() + layout_.blockOffset, 128), 0);
    EXPECT_TRUE(sig::VerifyBlock(block, 128, pub, digest));
    // A single changed bit in the digest must be enough to refuse the block.
    digest[15] ^= 1;
    EXPECT_FALSE(sig::VerifyBlock(block, 128, pub, digest));

    // Records of the wrong size or with a zero modulus length are refused.
    std::vector<uint8_t> record = pub.ToRecord();
    // The buffer does hold 258 bytes; the stated length alone leads to the refusal.
    EXPECT_FALSE(pub.FromRecord(record.data(), 257));
    record[0] = record[1] = 0;
    EXPECT_FALSE(pub.FromRecord(record.data(), 258));
    EXPECT_EQ(BuiltInPublicKey().bits, 1024);
}

TEST(DamagedFilePromptTest, TextsAndTheirLimits)
{
    EXPECT_STREQ(GetDamagedPromptProductName(), L"Kyv安全卫士");
    EXPECT_EQ(FormatDamagedFileMessage(L"C:\\x\\Kyvnet.dll", L"Kyv安全卫士"),
              L"发现Kyv安全卫士的文件已被破坏，不是原版文件。\n请重新安装Kyv安全卫士并进行木马扫描。\n\n"
              L"被破坏的文件：C:\\x\\Kyvnet.dll\n\n是否立即下载最新版？");
    std::wstring longPath(5000, L'a');
    // The text is cut at 2047 characters, however long the path is.
    EXPECT_EQ(FormatDamagedFileMessage(longPath.c_str(), L"n").size(), 2047u);
    // The address may have at most 199 characters: 200 are refused and 199 are kept in full.
    EXPECT_FALSE(SetDamagedPromptAddress(std::wstring(200, L'x').c_str()));
    EXPECT_TRUE(SetDamagedPromptAddress(std::wstring(199, L'x').c_str()));
    EXPECT_EQ(wcslen(GetDamagedPromptAddress()), 199u);
    EXPECT_TRUE(SetDamagedPromptAddress(L"http://127.0.0.1/"));
    EXPECT_STREQ(GetDamagedPromptAddress(), L"http://127.0.0.1/");
}

} // namespace
