// Entry point of KyvInst.exe.
#include "p2sp/kernel/P2SPApi.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (Init() != 0)
        return 1;
    Login();
    Uninit();
    return 0;
}
