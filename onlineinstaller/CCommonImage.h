// The picture cache of the configuration: OLE pictures by id (0 the header logo, 500 the offer
// picture, 1000 and up the product pictures), each with a parameter (its transparent colour,
// -1 for none).
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <vector>

class CCommonImage
{
public:
    CCommonImage() = default;
    ~CCommonImage();
    CCommonImage(const CCommonImage&) = delete;
    CCommonImage& operator=(const CCommonImage&) = delete;

    // Loads the file and keeps it under the id (a new id is appended even when the file does
    // not load; a known id gets the new picture and keeps its parameter). The picture with a
    // reference for the caller, or null.
    IPicture* SetImageFile(int id, const wchar_t* path, int parameter);
    // With an added reference, or null.
    IPicture* GetImage(int id) const;
    // 0 for an unknown id.
    int GetImageParam(int id) const;

    // The picture in a file; null when it cannot be read or is no picture.
    static IPicture* LoadPictureFile(const wchar_t* path);

private:
    struct Entry
    {
        int id;
        IPicture* picture;
        int parameter;
    };
    std::vector<Entry> entries_;
};
