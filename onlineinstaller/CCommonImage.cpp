/*
 * Loads picture files into OLE pictures and keeps them in a list searched by id. The list owns one
 * reference to each picture, released on replacement or destruction; a picture handed out by
 * SetImageFile or GetImage carries a further one that the caller must release.
 */
#include "onlineinstaller/CCommonImage.h"

#include <olectl.h>

CCommonImage::~CCommonImage()
{
    for (Entry& entry : entries_) {
        if (entry.picture)
            entry.picture->Release();
    }
    entries_.clear();
}

IPicture* CCommonImage::LoadPictureFile(const wchar_t* path)
{
    if (!path)
        return nullptr;
    HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    IPicture* picture = nullptr;
    LARGE_INTEGER size = {};
    // Empty files are refused, and so are files of 4 GiB and more, whose size would not fit the
    // DWORD length.
    if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0x100000000LL) {
        DWORD length = static_cast<DWORD>(size.QuadPart);
        HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, length);
        void* data = memory ? ::GlobalLock(memory) : nullptr;
        DWORD read = 0;
        bool ok = data && ::ReadFile(file, data, length, &read, nullptr) && read == length;
        if (data)
            ::GlobalUnlock(memory);
        IStream* stream = nullptr;
        if (ok && SUCCEEDED(::CreateStreamOnHGlobal(memory, TRUE, &stream))) {
            memory = nullptr;  // the stream frees it
            if (FAILED(::OleLoadPicture(stream, LONG(length), FALSE, IID_IPicture, reinterpret_cast<void**>(&picture))))
                picture = nullptr;
            stream->Release();
        }
        // Still set only when no stream was created to take the block over.
        if (memory)
            ::GlobalFree(memory);
    }
    ::CloseHandle(file);
    return picture;
}

IPicture* CCommonImage::SetImageFile(int id, const wchar_t* path, int parameter)
{
    IPicture* picture = LoadPictureFile(path);
    bool found = false;
    for (Entry& entry : entries_) {
        if (entry.id != id)
            continue;
        if (entry.picture)
            entry.picture->Release();
        // The reference from loading passes to the entry. A file that did not load stores null, so
        // the old picture is gone in that case too.
        entry.picture = picture;
        found = true;
        break;
    }
    if (!found)
        entries_.push_back(Entry{id, picture, parameter});
    // The caller's own reference, besides the one the entry keeps.
    if (picture)
        picture->AddRef();
    return picture;
}

IPicture* CCommonImage::GetImage(int id) const
{
    for (const Entry& entry : entries_) {
        if (entry.id == id) {
            if (entry.picture)
                entry.picture->AddRef();
            return entry.picture;
        }
    }
    return nullptr;
}

int CCommonImage::GetImageParam(int id) const
{
    for (const Entry& entry : entries_) {
        if (entry.id == id)
            return entry.parameter;
    }
    return 0;
}
