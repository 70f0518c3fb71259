// The small notations of setup.ini values: numbers and lists (ValueText.h), rectangles, and
// the pixel size of a picture.
#pragma once

#include "onlineinstaller/ValueText.h"

#include <windows.h>

#include <string>
#include <vector>

struct IPicture;

RECT MakeRect(int left, int top, int right, int bottom);

// The picture's size in screen pixels; 0 for a null picture.
int GetPictureSize(IPicture* picture, SIZE* size);
void GetPictureExtent(IPicture* picture, int* width, int* height);
