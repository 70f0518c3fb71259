/*
 * Opens a file under a restrictive share mode and serves bounded reads and an MD5 from that one
 * handle. Open records either the size or an error code, and the other methods rely on that state.
 * ReadAt checks each request against the recorded size, and Md5Hex is built on ReadAt. Reads move
 * the handle's file pointer, so concurrent calls on one object would disturb each other.
 */
#include "onlineinstaller/CHeldFile.h"

#include "base/Md5Hasher.h"

#include <vector>

bool CHeldFile::Open(const wchar_t* path)
{
    Close();
    path_ = path ? path : L"";
    if (path_.empty()) {
        // This code is among those IsMissing accepts, so a null or empty path counts as a missing
        // file.
        openError_ = ERROR_INVALID_NAME;
        return false;
    }
    handle_ = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        openError_ = GetLastError();
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) {
        // The error is saved before CloseHandle, which could overwrite it.
        openError_ = GetLastError();
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return false;
    }
    size_ = uint64_t(size.QuadPart);
    openError_ = 0;
    return true;
}

void CHeldFile::Close()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    openError_ = ERROR_INVALID_HANDLE;
    size_ = 0;
}

bool CHeldFile::IsMissing() const
{
    return !IsOpen() && (openError_ == ERROR_FILE_NOT_FOUND || openError_ == ERROR_PATH_NOT_FOUND ||
                         openError_ == ERROR_INVALID_NAME || openError_ == ERROR_BAD_PATHNAME);
}

bool CHeldFile::ReadAt(uint64_t offset, void* buffer, size_t length, bool* ioError)
{
    if (ioError)
        *ioError = false;
    // Subtracting avoids the overflow that offset + length could have. With size 100, offset 90
    // and length 20, 20 > 10 refuses the read, and ioError stays false because the disk was not at
    // fault.
    if (!IsOpen() || offset > size_ || length > size_ - offset)
        return false;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
        if (ioError)
            *ioError = true;
        return false;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // ReadFile takes a 32-bit count, so long reads go in pieces of at most 1 MiB; 2.5 MiB
        // takes three.
        DWORD want = length > 0x100000 ? 0x100000 : DWORD(length), got = 0;
        if (!ReadFile(handle_, p, want, &got, nullptr)) {
            if (ioError)
                *ioError = true;
            return false;
        }
        if (got == 0)
            return false;  // shorter than its size said: treat as a short read
        p += got;
        length -= got;
    }
    return true;
}

bool CHeldFile::Md5Hex(std::wstring* md5)
{
    if (!IsOpen())
        return false;
    Md5Hasher hasher;
    std::vector<uint8_t> chunk(1 << 16);
    for (uint64_t pos = 0; pos < size_;) {
        // The last piece is cut to what remains: 150000 bytes are hashed as 65536, 65536 and
        // 18928.
        size_t n = size_ - pos < chunk.size() ? size_t(size_ - pos) : chunk.size();
        bool ioError = false;
        if (!ReadAt(pos, chunk.data(), n, &ioError))
            return false;
        hasher.Update(chunk.data(), n);
        pos += n;
    }
    std::string hex = hasher.FinalHex();
    md5->clear();
    for (char c : hex)
        *md5 += wchar_t(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return true;
}
