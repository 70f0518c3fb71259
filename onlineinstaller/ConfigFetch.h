// The configuration fetch of the start-up: the HTTP download library is unpacked from the
// program's resources and loaded, the configuration cabinet is downloaded from the maker's
// server, extracted with SetupAPI into a temporary folder, and its setup.ini handed to the
// configuration model. The application object runs it; its collaborators come in as hooks so
// that the step can run without the rest of the start-up.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

class CHttpDownload;

// Domain rule: the URL's host (cracked by WinINet) equals one of the maker's two domains or
// ends in "." followed by one.
bool IsMakerConfigUrl(const wchar_t* url, const wchar_t* domain1, const wchar_t* domain2);

// The cabinet's temporary name: GetTempFileNameW(temp folder, "!@tmpini%^&", process id), a
// file of that name deleted first.
std::wstring MakeCabinetTempPath();

// Extracts a cabinet into folder (subfolders kept). 0 when any entry fails, asks for a
// continuation cabinet, or names a path outside the folder (rooted, drive-qualified, "..").
int ExtractCabinet(const wchar_t* cabinet, const wchar_t* folder);

// Deletes every file below folder, every subfolder and the folder itself; links (junctions,
// symbolic links) found inside are removed themselves, never followed. Returns 1.
int RemoveFolderTree(const wchar_t* folder);

// Makes sure a folder exists (creating missing parents); a file in its place fails.
bool EnsureFolderExists(const wchar_t* path);

// Writes the library of resource 228 "HttpDownLib" to MakeHttpLibraryPath() and loads it with
// http. 1 when written and loaded; *libraryPath is the path once the file was written.
int LoadHttpLibrary(CHttpDownload* http, std::wstring* libraryPath);

class CConfigFetch
{
public:
    enum FailureReason
    {
        kReasonNone = 0,
        kReasonNotMakerUrl = 1,
        kReasonDownload = 2,
        kReasonLibrary = 3,
    };

    // Downloads url to file within timeoutMs; 1 or 0 (CHttpDownload::Download).
    std::function<int(const wchar_t* url, const wchar_t* file, DWORD timeoutMs)> download;
    // Queues a status report (code, suffix).
    std::function<void(int code, const wchar_t* suffix)> reportStatus;
    // Reads the configuration model from setup.ini; 1 when read.
    std::function<int(const wchar_t* iniPath)> loadModel;

    std::wstring domain1;
    std::wstring domain2;
    std::wstring iniName = L"setup.ini";  // string 161
    DWORD timeoutMs = 60000;

    CConfigFetch();

    // Domain rule, download, status 24 with "&usetime=%d", extraction, setup.ini; 1 when the
    // model was read (the extraction folder is then removed). *failureReason as the
    // application object keeps it.
    int Run(const wchar_t* url, int* failureReason);

    // Paths of the last run, for the caller's clean-up and for tests.
    const std::wstring& CabinetPath() const { return cabinet_; }
    const std::wstring& FolderPath() const { return folder_; }

private:
    std::wstring cabinet_;
    std::wstring folder_;
};
