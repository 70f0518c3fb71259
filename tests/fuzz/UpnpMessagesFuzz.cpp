// What a gateway (or anyone on the LAN) sends the UPnP port mapper: an SSDP answer, then a
// device description and the HTTP answers around it. The first byte picks the sender address
// the answer is checked against; the rest is the datagram, and also the description and answer.
#include "p2sp/net/UpnpMessages.h"

#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const kSenders[] = {"192.168.1.1", "127.0.0.2", "10.0.0.1", ""};
    const char* sender = kSenders[fuzz::TakeByte(data, size) % 4];
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> targets = {UpnpMessages::SearchTarget("WANPPPConnection", 1),
                                              UpnpMessages::SearchTarget("WANIPConnection", 1)};
    std::string location;
    int found = UpnpMessages::TakeSearchAnswer(text, targets, sender, &location);
    UpnpUrl url;
    if (found >= 0) {
        if (found > 1 || !UpnpMessages::SplitUrl(location, &url) || url.host != sender)
            __builtin_trap();
    } else {
        UpnpMessages::SplitUrl("http://192.168.1.1:5000/desc.xml", &url);
    }

    // The same bytes as the description's answer.
    UpnpMessages::CheckAnswer(text);
    UpnpMessages::IsSuccess(text);
    std::string body = UpnpMessages::AnswerBody(text);
    UpnpDescription description;
    for (const std::string& target : targets) {
        if (UpnpMessages::ParseDescription(body, url, target, &description)) {
            for (const std::string& control : description.controlUrls) {
                UpnpUrl controlUrl;
                if (!UpnpMessages::SplitUrl(control, &controlUrl) || controlUrl.host != url.host)
                    __builtin_trap();
                UpnpMessages::SoapRequest(controlUrl, target, "AddPortMapping", body.substr(0, 64));
            }
        }
    }
    UpnpMessages::DescriptionRequest(url);
    UpnpUrl any;
    UpnpMessages::SplitUrl(text, &any);
    return 0;
}
