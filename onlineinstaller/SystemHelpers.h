// Small services of the installer that ask the operating system directly.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

int Is64BitWindows();
int IsWindowsMajor5();
int IsWindowsNT();

// Free bytes available to the caller on the volume that holds the folder (the folder's own
// volume, so that a mounted folder or a UNC share is measured, not its drive letter); 0 for a
// null path or when the query fails.
int GetDiskFreeBytes(const wchar_t* path, uint64_t* freeBytes);
// 1 when the free bytes are strictly greater than amount.
int HasFreeSpaceAbove(const wchar_t* path, uint64_t amount);
// The drive part of a path ("C:"), empty for null.
std::wstring GetDriveOfPath(const wchar_t* path);

// 1 when the address was handed to the shell or to a browser window.
int OpenUrl(const wchar_t* address);

// Whether a mutex of that name exists (in this process too). A name whose test fails counts as free.
int MutexExists(const wchar_t* name);
