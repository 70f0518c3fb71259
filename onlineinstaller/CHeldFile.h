// A file held for reading while it is checked and used: opened with write and delete sharing
// denied, so that from the moment it is open until it is closed nobody (this process
// included) can change, replace, rename or delete it. A file that another handle already holds
// open for writing cannot be opened this way at all.
#pragma once

#include "onlineinstaller/SignatureBlock.h"

#include <windows.h>

#include <cstdint>
#include <string>

class CHeldFile : public sig::ByteSource
{
public:
    CHeldFile() = default;
    explicit CHeldFile(const wchar_t* path) { Open(path); }
    ~CHeldFile() override { Close(); }
    CHeldFile(const CHeldFile&) = delete;
    CHeldFile& operator=(const CHeldFile&) = delete;

    // Closes what was held, then opens path. False when it cannot be opened (OpenError tells
    // why: ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION while another handle writes it, ...).
    bool Open(const wchar_t* path);
    void Close();
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }
    DWORD OpenError() const { return openError_; }
    // The file did not exist (or its folder did not).
    bool IsMissing() const;
    const std::wstring& Path() const { return path_; }
    // The path, so that a check written for a path (a test's stand-in) also takes a held file.
    operator const wchar_t*() const { return path_.c_str(); }

    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t length, bool* ioError) override;

    // MD5 of the whole file as 32 upper-case hexadecimal digits; false on a read failure.
    bool Md5Hex(std::wstring* md5);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD openError_ = ERROR_INVALID_HANDLE;
    uint64_t size_ = 0;
    std::wstring path_;
};
