// A stand-in program for the installer's tests. As a file it is an installed product's main
// file (signed, file version 2.5.0.1); run, it is a game when asked to load d3d9.dll, or a
// listed program without any graphics module.
//   KyvGameFixture.exe d3d9|plain <ready event name> [seconds, default 60, at most 300]
// Loads what it was asked to, sets the named event (made by the test) and waits until it is
// ended or the seconds are over.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 64;
    if (wcscmp(argv[1], L"d3d9") == 0 && !LoadLibraryW(L"d3d9.dll"))
        return 2;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (!ready)
        return 3;
    SetEvent(ready);
    CloseHandle(ready);
    int seconds = argc > 3 ? _wtoi(argv[3]) : 60;
    if (seconds < 1 || seconds > 300)
        seconds = 60;
    Sleep(static_cast<DWORD>(seconds) * 1000);
    return 0;
}
