// kyvsign: the project's signing tool, built for the build host from the installer's own
// signature module and LZARI codec.
//
//   kyvsign genkey PRIVATE.key PUBLIC.hex   new 1024-bit key pair (private key text, public record)
//   kyvsign pubkey PRIVATE.key              prints the public key record as hexadecimal digits
//   kyvsign sign PRIVATE.key FILE [OUT]     writes the block into FILE's resource 1303 (in place,
//                                           or into OUT)
//   kyvsign verify PUBLIC.hex FILE          exit 0 valid, 1 not valid, 2 unreadable
//   kyvsign pack IN OUT                     LZARI-encodes IN
//   kyvsign unpack IN OUT                   LZARI-decodes IN (output at most 4 x its size)
#include "onlineinstaller/LzariCodec.h"
#include "onlineinstaller/SignatureBlock.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Replaces the contents of *data with the whole file. An empty file is a success with an empty
// vector.
bool ReadFile(const char* path, std::vector<uint8_t>* data)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    data->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// Writes to path.part and then renames it, so a write error noticed here leaves an existing target
// as it was. Signing in place needs a rename that replaces an existing file, as POSIX defines it.
bool WriteFile(const char* path, const void* data, size_t size)
{
    std::string tmp = std::string(path) + ".part";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return false;
        f.write(static_cast<const char*>(data), std::streamsize(size));
        if (!f)
            return false;
    }
    return std::rename(tmp.c_str(), path) == 0;
}

bool WriteText(const char* path, const std::string& text) { return WriteFile(path, text.data(), text.size()); }

// Reports the failure itself, so callers only have to return their exit code.
bool LoadPrivateKey(const char* path, sig::PrivateKey* key)
{
    std::vector<uint8_t> text;
    if (!ReadFile(path, &text) || !key->FromText(std::string(text.begin(), text.end()))) {
        fprintf(stderr, "kyvsign: cannot read the private key %s\n", path);
        return false;
    }
    return true;
}

// Gives sig::Verify random access to a file without loading it whole. It owns the FILE and closes
// it on destruction; Open must be checked before any read, because a zero-length read at offset 0
// passes the range check even when no file is open.
class FileSource : public sig::ByteSource
{
public:
    explicit FileSource(const char* path) : f_(std::fopen(path, "rb"))
    {
        // The size is taken once, here. If seeking or ftell fails it stays 0, and ReadAt then
        // refuses every read of one byte or more.
        if (f_ && std::fseek(f_, 0, SEEK_END) == 0) {
            long n = std::ftell(f_);
            size_ = n > 0 ? uint64_t(n) : 0;
        }
    }
    ~FileSource() override
    {
        if (f_)
            std::fclose(f_);
    }
    bool Open() const { return f_ != nullptr; }
    uint64_t Size() const override { return size_; }
    // Tells two failures apart: a range outside the file returns false with *ioError false, while
    // a failed seek or short read sets it to true.
    bool ReadAt(uint64_t offset, void* buffer, size_t length, bool* ioError) override
    {
        *ioError = false;
        // Comparing with the remaining length avoids the overflow that offset + length could have.
        // For a size of 100, offset 90 and length 20, 20 is more than the 10 left, so the read is
        // refused. The offset test must come first or the subtraction would wrap.
        if (offset > size_ || length > size_ - offset)
            return false;
        if (std::fseek(f_, long(offset), SEEK_SET) != 0 || std::fread(buffer, 1, length, f_) != length) {
            *ioError = true;
            return false;
        }
        return true;
    }

private:
    FILE* f_;
    uint64_t size_ = 0;
};

int Usage()
{
    fprintf(stderr, "usage: kyvsign genkey PRIVATE PUBLIC | pubkey PRIVATE | sign PRIVATE FILE [OUT] |\n"
                    "               verify PUBLIC FILE | pack IN OUT | unpack IN OUT\n");
    // Differs from 0, 1 and 2, so a script can tell a wrong command line from the outcome of a
    // command.
    return 64;
}

} // namespace

int main(int argc, char** argv)
{
    // Guarantees argv[1] and argv[2]. Each command then checks its exact argument count, and a
    // mismatch falls through to the usage text at the end.
    if (argc < 3)
        return Usage();
    std::string cmd = argv[1];
    if (cmd == "genkey" && argc == 4) {
        sig::PrivateKey key;
        if (!sig::GenerateKeyPair(&key)) {
            fprintf(stderr, "kyvsign: key generation failed\n");
            return 1;
        }
        // The private key goes first; if the public record then cannot be written, the private
        // file is already on disk.
        if (!WriteText(argv[2], key.ToText()) || !WriteText(argv[3], key.pub.ToHex() + "\n")) {
            fprintf(stderr, "kyvsign: cannot write the key files\n");
            return 1;
        }
        return 0;
    }
    if (cmd == "pubkey" && argc == 3) {
        sig::PrivateKey key;
        if (!LoadPrivateKey(argv[2], &key))
            return 1;
        printf("%s\n", key.pub.ToHex().c_str());
        return 0;
    }
    if (cmd == "sign" && (argc == 4 || argc == 5)) {
        sig::PrivateKey key;
        if (!LoadPrivateKey(argv[2], &key))
            return 1;
        std::vector<uint8_t> image;
        if (!ReadFile(argv[3], &image)) {
            fprintf(stderr, "kyvsign: cannot read %s\n", argv[3]);
            return 1;
        }
        // An empty string means success. The file is only written after that, so a refused image
        // leaves the disk unchanged.
        std::string error = sig::SignImage(image, key);
        if (!error.empty()) {
            fprintf(stderr, "kyvsign: %s: %s\n", argv[3], error.c_str());
            return 1;
        }
        const char* out = argc == 5 ? argv[4] : argv[3];
        if (!WriteFile(out, image.data(), image.size())) {
            fprintf(stderr, "kyvsign: cannot write %s\n", out);
            return 1;
        }
        return 0;
    }
    if (cmd == "verify" && argc == 4) {
        std::vector<uint8_t> hex;
        sig::PublicKey key;
        // The text is handed over whole, including the newline that genkey puts after the digits.
        if (!ReadFile(argv[2], &hex) || !key.FromHex(std::string(hex.begin(), hex.end()))) {
            fprintf(stderr, "kyvsign: cannot read the public key %s\n", argv[2]);
            return 2;
        }
        FileSource src(argv[3]);
        if (!src.Open())
            return 2;
        sig::Result r = sig::Verify(src, key);
        printf("%s\n", r == sig::Result::Valid ? "valid" : r == sig::Result::Invalid ? "not valid" : "unreadable");
        return r == sig::Result::Valid ? 0 : r == sig::Result::Invalid ? 1 : 2;
    }
    if ((cmd == "pack" || cmd == "unpack") && argc == 4) {
        std::vector<uint8_t> in;
        if (!ReadFile(argv[2], &in)) {
            fprintf(stderr, "kyvsign: cannot read %s\n", argv[2]);
            return 1;
        }
        std::vector<uint8_t> out;
        if (cmd == "pack") {
            // The limit refuses input that shrinks too much: 1000 bytes packed into 250 pass,
            // since 250 * 4 = 1000, but packed into 200 they fail, since 1000 is more than 800. An
            // empty result counts as a failure too.
            out = LzariCodec::EncodeBuffer(in.data(), in.size());
            // The installer decodes into four times the resource size: refuse what it could not.
            if (out.empty() || in.size() > out.size() * 4) {
                fprintf(stderr, "kyvsign: %s does not pack into a quarter of its size or less\n", argv[2]);
                return 1;
            }
        } else if (!LzariCodec::DecodeBuffer(in.data(), in.size(), in.size() * 4, &out)) {
            fprintf(stderr, "kyvsign: %s is not a complete LZARI stream\n", argv[2]);
            return 1;
        }
        // Reached only after the codec succeeded, so a failed pack or unpack leaves an existing
        // OUT alone.
        if (!WriteFile(argv[3], out.data(), out.size())) {
            fprintf(stderr, "kyvsign: cannot write %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    return Usage();
}
