// pkghash FILE [--info]: the package hash of FILE as the installer computes it. Prints the MD5
// (and with --info the info hash) and the milliseconds the hash took, one line each.
#include "onlineinstaller/CDownloadTask.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        fwprintf(stderr, L"usage: pkghash FILE [--info]\n");
        return 2;
    }
    bool info = argc > 2 && wcscmp(argv[2], L"--info") == 0;
    std::wstring md5, infoHash;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    bool ok = HashPackageFile(argv[1], info ? &infoHash : nullptr, &md5);
    QueryPerformanceCounter(&end);
    if (!ok) {
        fwprintf(stderr, L"pkghash: cannot hash %ls\n", argv[1]);
        return 1;
    }
    double ms = double(end.QuadPart - start.QuadPart) * 1000.0 / double(frequency.QuadPart);
    printf("md5: %s\n", std::string(md5.begin(), md5.end()).c_str());
    if (info)
        printf("info: %s\n", std::string(infoHash.begin(), infoHash.end()).c_str());
    printf("ms: %.1f\n", ms);
    return 0;
}
