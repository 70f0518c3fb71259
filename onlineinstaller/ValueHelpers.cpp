/*
 * Builds rectangles and turns a picture's HIMETRIC extent into pixels at the screen's resolution.
 */
#include "onlineinstaller/ValueHelpers.h"

#include <ocidl.h>
#include <olectl.h>

#include <cwchar>

RECT MakeRect(int left, int top, int right, int bottom)
{
    RECT r = {left, top, right, bottom};
    return r;
}

int GetPictureSize(IPicture* picture, SIZE* size)
{
    if (!picture)
        return 0;
    // Read from the screen on the first call and kept for the later ones.
    static int dpiX = 0, dpiY = 0;
    if (dpiX <= 0 || dpiY <= 0) {
        HDC screen = ::GetDC(nullptr);
        dpiX = ::GetDeviceCaps(screen, LOGPIXELSX);
        dpiY = ::GetDeviceCaps(screen, LOGPIXELSY);
        ::ReleaseDC(nullptr, screen);
    }
    OLE_XSIZE_HIMETRIC width = 0;
    OLE_YSIZE_HIMETRIC height = 0;
    picture->get_Width(&width);
    picture->get_Height(&height);
    if (size) {
        // 2540 HIMETRIC units make one inch, so at 96 dpi a width of 5080 becomes 192 pixels.
        size->cx = ::MulDiv(width, dpiX, 2540);
        size->cy = ::MulDiv(height, dpiY, 2540);
    }
    return 1;
}

void GetPictureExtent(IPicture* picture, int* width, int* height)
{
    // These zeros are the result for a null picture.
    SIZE size = {0, 0};
    GetPictureSize(picture, &size);
    if (width)
        *width = size.cx;
    if (height)
        *height = size.cy;
}
