// A proxy's NTLM challenge as the connection hands it over (the whole "Proxy-Authenticate"
// value), read for its server challenge and answered with a type 3 message.
#include "p2sp/sources/NtlmMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string value(reinterpret_cast<const char*>(data), size);
    uint8_t challenge[8];
    bool ok = Ntlm::ParseChallenge(value, challenge);
    // The raw bytes as a decoded message too: a value of "NTLM " and their Base64.
    uint8_t again[8];
    bool raw = Ntlm::ParseChallenge("NTLM " + Ntlm::Base64Encode(value), again);
    if (raw && (size < 32 || size > Ntlm::kTokenLimit || memcmp(again, data + 24, 8) != 0))
        __builtin_trap();
    if (!ok)
        return 0;
    Ntlm::Type3Input in;
    in.domain = value.substr(0, value.size() % 64);
    in.user = value.substr(0, value.size() % 31);
    in.host = value;
    in.lmResponse = Ntlm::Response(Ntlm::LmHash(value), challenge);
    in.ntResponse = Ntlm::Response(Ntlm::NtHash(value), challenge);
    std::string message;
    if (Ntlm::BuildAuthenticate(in, &message)) {
        size_t length = static_cast<uint8_t>(message[52]) | (static_cast<uint8_t>(message[53]) << 8);
        if (length != message.size() || Ntlm::Base64Length(message.size()) >= Ntlm::kTokenLimit)
            __builtin_trap();
    }
    return 0;
}
