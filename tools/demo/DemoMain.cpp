// The main file of a demo product: what the product's setup installs. Started by the
// installer's completion page, it only says which product it is.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR cmd, int)
{
    if (cmd && wcsstr(cmd, L"/quiet"))
        return 0;
    MessageBoxW(nullptr, DEMO_PRODUCT_NAME L" " DEMO_VERSION_TEXT, DEMO_PRODUCT_NAME, MB_OK | MB_ICONINFORMATION);
    return 0;
}
