/*
 * Starts the driver executable with its output sent to a temporary file, waits for it or ends it
 * at the timeout, and turns the text and the last progress line into a DriverResult. The other
 * helpers supply what the tests put around such a run: an emptied target folder, URLs and log
 * counts of the nginx fixture, and SHA-1 values to compare source and target. Fixture paths start
 * from the folder in KYV_BINARY_DIR and are Unix paths, so they go through DosPath before a
 * Windows file call uses them. No state is kept between calls; the port and the log are read anew
 * each time.
 */
#include "DriverRun.h"

#include "base/CSha1.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Widens char by char without decoding, so it suits ASCII text such as URLs.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string BinaryDir()
{
    const char* bin = getenv("KYV_BINARY_DIR");
    return bin ? bin : "";
}

// "/a/b" becomes "Z:\a\b". The cast through unsigned char keeps bytes above 127 from being
// sign-extended into other wide characters.
std::wstring DosPath(const std::string& unixPath)
{
    std::wstring out = L"Z:";
    for (char c : unixPath)
        out += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

// Gives 0 when ports.txt cannot be read or its first line does not begin with "PORT="; the tests
// take 0 as nginx not running.
uint16_t NginxPort()
{
    std::ifstream in(BinaryDir() + "/fixtures/nginx/ports.txt");
    std::string line;
    std::getline(in, line);
    return line.rfind("PORT=", 0) == 0 ? static_cast<uint16_t>(atoi(line.c_str() + 5)) : 0;
}

std::string NginxRoot() { return BinaryDir() + "/fixtures/nginx/www"; }

std::string NginxUrl(const char* ip, const std::string& path)
{
    return "http://" + std::string(ip) + ":" + std::to_string(NginxPort()) + path;
}

// Counts matching lines over the whole log, including those of earlier tests, so a caller needs a
// text of its own or a count taken beforehand.
int NginxRequests(const std::string& text)
{
    std::ifstream in(BinaryDir() + "/fixtures/nginx/access.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.find(text) != std::string::npos;
    return n;
}

// The process id keeps parallel test processes apart. If the folder already exists,
// CreateDirectoryW fails harmlessly and the loop deletes the files in it; subfolders stay.
std::wstring FreshFolder(const wchar_t* name)
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + L"kyvdrive_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name + L"\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((dir + fd.cFileName).c_str());
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    return dir;
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

namespace {

// Takes over the handle and closes it. The word "missing" can never equal a real hash, which is 40
// hex digits.
std::string HashHandle(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE)
        return "missing";
    CSha1 sha;
    std::vector<char> buffer(1 << 20);
    DWORD n = 0;
    while (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0)
        sha.Update(buffer.data(), n);
    CloseHandle(h);
    uint8_t digest[20];
    sha.Final(digest);
    char hex[41];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[40].
    for (int i = 0; i < 20; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

} // namespace

std::string Sha1OfFile(const std::wstring& path)
{
    return HashHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
}

std::string Sha1OfUnixFile(const std::string& path) { return Sha1OfFile(DosPath(path)); }

// exitCode stays -1 when the process cannot be started and is 99 when the timeout ended it.
// Arguments are put in quotes without escaping, so they must not contain a quote or end in a
// backslash.
DriverResult RunDriver(const std::vector<std::wstring>& args, DWORD timeoutMs)
{
    DriverResult result;
    std::wstring exe = DosPath(BinaryDir() + "/bin/kyvdrive.exe");
    std::wstring command = L"\"" + exe + L"\"";
    for (const std::wstring& a : args)
        command += L" \"" + a + L"\"";
    wchar_t temp[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // With 0 as the number, the call picks an unused name and creates the file, so runs at the
    // same time do not share an output file.
    GetTempFileNameW(temp, L"kdr", 0, file);
    // TRUE makes the handle inheritable; together with the TRUE passed to CreateProcessW it lets
    // the child write to the file.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = out;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, so it gets a modifiable, zero-terminated
    // copy.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    DWORD start = GetTickCount();
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(out);
        DeleteFileW(file);
        result.output = "CreateProcess failed " + std::to_string(GetLastError());
        return result;
    }
    // TerminateProcess returns before the process is gone. Without the second wait,
    // GetExitCodeProcess could still report it as running instead of 99.
    if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    result.seconds = (GetTickCount() - start) / 1000.0;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exitCode = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(out);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // Windows does not delete a file while a stream opened this way holds it, so the stream is
    // closed first.
    in.close();
    DeleteFileW(file);
    result.output = s.str();
    // The last progress line.
    size_t at = result.output.rfind("] done=");
    // at points to "] done=", and at + 2 skips the bracket and the space: "] done=5 size=9" gives
    // done 5 and size 9. If the output ends without a newline, the length is huge and substr cuts
    // it to the end. Words without "=" or without a value are skipped.
    if (at != std::string::npos) {
        std::string rest = result.output.substr(at + 2, result.output.find('\n', at) - at - 2);
        std::istringstream words(rest);
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos && eq + 1 < word.size())
                result.last[word.substr(0, eq)] = strtoull(word.c_str() + eq + 1, nullptr, 10);
        }
    }
    return result;
}
