// The maker's signature in a PE image, as the installer checks a downloaded package, its HTTP
// library and installed products: header checks, the resource walk to the 1303 block, the
// hash of the signed range and the RSA check with the build's public key.
#include "onlineinstaller/SignatureBlock.h"

#include <cstddef>
#include <cstdint>

#ifndef KYV_FUZZ_PUBLIC_KEY
#error "KYV_FUZZ_PUBLIC_KEY (the public key record in hex) must be defined"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static sig::PublicKey key;
    static bool haveKey = key.FromHex(KYV_FUZZ_PUBLIC_KEY);
    if (!haveKey)
        __builtin_trap();
    sig::MemorySource source(data, size);
    sig::Layout layout;
    if (sig::LocateSignature(source, &layout) == sig::Result::Valid) {
        // The block's place and size are checked when it is read.
        if (layout.signedLength == 0 || layout.signedLength >= size)
            __builtin_trap();
        uint8_t digest[16];
        sig::HashSignedRange(source, layout, digest);
    }
    sig::Result result = sig::Verify(source, key);
    if (result == sig::Result::Unreadable)
        __builtin_trap();  // memory never fails to read
    return 0;
}
