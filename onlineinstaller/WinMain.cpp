// Entry point of KyvInst.exe.
#include "onlineinstaller/CInstallerApp.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    return InstallerMain(InstallerApp(), instance);
}
