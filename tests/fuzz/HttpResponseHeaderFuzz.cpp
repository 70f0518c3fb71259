// The head of an HTTP response as the engine's HTTP connection receives it: parsed again from
// the start each time more bytes arrive, then read through every accessor.
#include "p2sp/sources/HttpResponseHeader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    int length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    HttpResponseHeader head;
    // The same object sees a first part and then everything, as on a connection.
    head.Parse(bytes, length / 2);
    if (!head.Parse(bytes, length) || !head.IsComplete())
        return 0;
    if (head.GetHeadSize() > static_cast<uint32_t>(length))
        __builtin_trap();
    std::string value;
    HttpResponseHeader::FieldList fields;
    static const char* const kNames[] = {"Content-Length", "Content-Range", "Location", "Connection",
                                         "Transfer-Encoding", "Content-Encoding", "Set-Cookie", ""};
    for (const char* name : kNames) {
        head.GetField(name, value);
        head.GetFields(name, fields);
        head.HasFieldValue(name, "bytes");
        head.HasFieldValue(name, "");
    }
    head.HasRefusedCoding();
    for (const auto& field : head.GetFieldList())
        value = field.first + field.second;
    return 0;
}
