// Runs kyvdrive (the engine driver) as a child process and reads what it printed; paths of the
// nginx fixture; SHA-1 of files.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct DriverResult
{
    int exitCode = -1;
    std::string output;
    // Fields of the last progress line ("done", "size", "run", "http", "FStatus", ...).
    std::map<std::string, uint64_t> last;
    double seconds = 0;  // wall time of the run
};

DriverResult RunDriver(const std::vector<std::wstring>& args, DWORD timeoutMs = 120000);

// "Z:\..." form of a Unix path (Wine maps / to Z:).
std::wstring DosPath(const std::string& unixPath);
std::string BinaryDir();
uint16_t NginxPort();
std::string NginxRoot();  // the folder served as "/"
std::string NginxUrl(const char* ip, const std::string& path);
// Lines of nginx's access log that contain the text.
int NginxRequests(const std::string& text);
// A fresh empty folder for targets (Windows path with a trailing backslash).
std::wstring FreshFolder(const wchar_t* name);
std::string Sha1OfFile(const std::wstring& path);
std::string Sha1OfUnixFile(const std::string& path);
bool FileExists(const std::wstring& path);
std::wstring Widen(const std::string& text);
