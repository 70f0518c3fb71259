// The task address an install task hands to the engine, as wide text (UTF-16 units).
#include "p2sp/kernel/TaskAddress.h"

#include "FuzzInput.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring text = fuzz::Utf16(data, size);
    TaskUrlParams params;
    if (!params.Parse(text.c_str()))
        __builtin_trap();
    if (params.fileSize > kVuxelMaxFileSize || params.peerLimit < 5 || params.peerLimit > 100 ||
        params.torrentDelay > 300 || (params.mode & ~uint32_t(VXMODE_P2P | VXMODE_HTTP)))
        __builtin_trap();
    if (params.infoHashA.size() >= kVuxelMaxNarrowHash)
        __builtin_trap();
    // Which of its URLs the engine would send, and the whole text taken as one URL list.
    CountSendableHttpUrls(params.httpUrls);
    CountSendableHttpUrls(text);
    IsSendableHttpUrl(text);
    // The address with the usual prefix as well.
    TaskUrlParams prefixed;
    prefixed.Parse((L"VUXEL://" + text).c_str());
    return 0;
}
