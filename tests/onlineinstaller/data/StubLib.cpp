// A small test library: two of the HTTP download library's exports and nothing else. Built
// signed (a library that passes the signature check but lacks exports) and unsigned without
// a signature slot (a PE file without resource 1303).
#include <cstdint>

extern "C" __declspec(dllexport) uintptr_t HttpCreateDownloadObj() { return 1; }
extern "C" __declspec(dllexport) void HttpDeleteDownloadObj(uintptr_t) {}
