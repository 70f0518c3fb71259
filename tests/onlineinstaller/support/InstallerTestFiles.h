// Files for the installer's tests: a temporary folder removed with its tree, and setup.ini
// written as UTF-16 (little-endian, with its byte-order mark) as the cabinet carries it.
#pragma once

#include <string>

class TestFolder
{
public:
    explicit TestFolder(const wchar_t* tag);
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

void WriteUtf16File(const std::wstring& path, const std::wstring& text);
bool CopyOwnExecutable(const std::wstring& target);
void RemoveTree(const std::wstring& folder);
std::wstring OwnExecutablePath();
