// The HTTP download library's parsers: URLs and redirect targets, the response head, chunked
// bodies fed in pieces, and WinINet's proxy and bypass texts.
#include "kyvnet/HttpMessage.h"

#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t mode = fuzz::TakeByte(data, size);
    std::string text(reinterpret_cast<const char*>(data), size);
    // The low two bits choose the parser; the upper six matter only to the chunked case, where
    // they set the first piece size.
    switch (mode % 4) {
    case 0: {
        kyvnet::ResponseHead head;
        // The order of the range ends is checked only when rangeFirst is not negative.
        if (kyvnet::ParseResponseHead(text, &head) && head.hasContentRange && head.rangeFirst >= 0 &&
            head.rangeLast < head.rangeFirst)
            __builtin_trap();
        break;
    }
    case 1: {
        // Pieces of varying size, as the socket delivers them.
        kyvnet::ChunkedDecoder decoder;
        std::string body;
        // The first piece is 1 to 64 bytes, later ones 1 to 17, so the loop always advances. Mode
        // 0x0D gives 4, then 13, 6, 2.
        size_t at = 0, step = 1 + (mode >> 2);
        while (at < size && !decoder.Done()) {
            size_t n = step < size - at ? step : size - at;
            if (!decoder.Feed(text.data() + at, n, &body))
                break;
            at += n;
            step = step * 3 % 17 + 1;
        }
        // Chunk framing only adds bytes, so the decoded body can't outgrow the input, even when
        // Feed stopped early.
        if (body.size() > size)
            __builtin_trap();
        break;
    }
    case 2: {
        size_t cut = text.find('\n');
        std::string first = text.substr(0, cut);
        std::string second = cut == std::string::npos ? std::string() : text.substr(cut + 1);
        kyvnet::Url url, target;
        if (kyvnet::ParseUrl(first, &url)) {
            kyvnet::Url again;
            // Text() must be stable: parsing it again has to succeed and give the same text.
            if (!kyvnet::ParseUrl(url.Text(), &again) || again.Text() != url.Text())
                __builtin_trap();
        } else {
            // A fixed base lets the second line be tried as a redirect target even when the first
            // is no URL.
            kyvnet::ParseUrl("http://example.test/a/b?c", &url);
        }
        if (kyvnet::ResolveLocation(url, second, &target))
            target.Text();
        break;
    }
    default: {
        size_t a = text.find('\n');
        size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
        std::string list = text.substr(0, a);
        // For "p:80\nlocal\nhost", a is 4 and b is 10, so the bypass text is the 5 characters
        // between. Without a second newline it runs to the end and the host falls back to "host".
        std::string bypass = a == std::string::npos ? std::string() : text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        std::string host = b == std::string::npos ? std::string("host") : text.substr(b + 1);
        std::string proxyHost;
        uint16_t port = 0;
        kyvnet::ChooseProxy(list, bypass, host, &proxyHost, &port);
        break;
    }
    }
    return 0;
}
