// Replies of a SOCKS proxy as the handshake reads them. The first byte picks the proxy type
// (SOCKS4, 4a, 5), connect or bind, credentials or none, and how the stream is cut into reads;
// the rest is what the proxy sends.
#include "FuzzInput.h"
#include "p2sp/net/SocksHandshake.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t choice = fuzz::TakeByte(data, size);
    int type = (choice & 0x03) == 3 ? SocksHandshake::kTypeSocks5 : SocksHandshake::kTypeSocks4 + (choice & 0x03);
    int mode = (choice & 0x04) ? SocksHandshake::kModeBind : SocksHandshake::kModeConnect;
    bool byName = (choice & 0x08) && type != SocksHandshake::kTypeSocks4;
    std::string user = (choice & 0x10) ? std::string((choice & 0x20) ? 256 : 3, 'u') : std::string();
    size_t cut = 1 + (choice >> 6);
    uint32_t ip = byName ? 0 : 0x0100007F;
    SocksHandshake h(type, mode, ip, 80, byName ? "localhost" : "", user, "pw");
    std::string first = h.Start();
    if (first.empty())
        __builtin_trap();

    size_t taken = 0;
    int sends = 0;
    bool ended = false;
    while (taken < size && !ended) {
        size_t wanted = h.Wanted();
        if (wanted == 0 || wanted > 262)
            __builtin_trap();
        size_t n = cut < size - taken ? cut : size - taken;
        std::string out;
        SocksHandshake::Result r = h.Feed(data + taken, n, &out);
        // Never more than the reply still needs: the rest of the stream stays unread.
        taken += n < wanted ? n : wanted;
        switch (r) {
        case SocksHandshake::kSend:
            // Credentials and requests carry their true one-byte lengths.
            if (out.empty() || out.size() > 3 + 255 + 255 || ++sends > 2)
                __builtin_trap();
            if (out[0] == 1 && (static_cast<uint8_t>(out[1]) != user.size()))
                __builtin_trap();
            break;
        case SocksHandshake::kDone:
        case SocksHandshake::kFailed:
            ended = true;
            if (h.Wanted() != 0)
                __builtin_trap();
            if (r == SocksHandshake::kFailed && (h.GetStatus() < 1 || h.GetStatus() > 7))
                __builtin_trap();
            break;
        default:
            break;
        }
    }
    // The whole handshake never reads more than its replies can hold.
    if (taken > 2 + 2 + 262 + 262)
        __builtin_trap();
    return 0;
}
