// rawsender <ip> <port> <file> <stop file> [ready file]: serves the file over plain HTTP/1.1 to
// each connection (a GET with an optional "Range: bytes=a-b"), one thread per connection, with
// blocking 1 MiB sends read by ReadFile. It writes the ready file once listening and ends when
// the stop file exists (checked every 200 ms). The sending end of a raw copy under Wine.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both globals are set in main before it listens and only read afterwards, so the Serve threads
// share them without a lock. The size is the one at startup, and the ranges and reply headers are
// worked out from it.
std::wstring g_path;
unsigned long long g_size = 0;

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// Loops because send may take only part of the data; each call is capped at 0x7fffffff since its
// length is an int. With n of 0 it sends nothing and succeeds.
bool SendAll(SOCKET s, const char* data, size_t n)
{
    while (n) {
        int sent = send(s, data, n > 0x7fffffff ? 0x7fffffff : int(n), 0);
        if (sent <= 0)
            return false;
        data += sent;
        n -= size_t(sent);
    }
    return true;
}

// Owns the socket packed by value into arg and closes it on each way out.
DWORD WINAPI Serve(void* arg)
{
    SOCKET s = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(arg));
    std::string head;
    char buf[4096];
    // Searches the whole head after each recv, so a blank line split between two reads is still
    // found.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int got = recv(s, buf, sizeof buf, 0);
        if (got <= 0) {
            closesocket(s);
            return 0;
        }
        head.append(buf, size_t(got));
    }
    // end is inclusive; an empty file gets 0 here instead of wrapping below zero, and is answered
    // with 404 further down.
    unsigned long long begin = 0, end = g_size ? g_size - 1 : 0;
    bool ranged = false;
    size_t at = head.find("Range: bytes=");
    if (at != std::string::npos) {
        unsigned long long a = 0, b = 0;
        // 13 is the length of "Range: bytes=". Both numbers must parse and lie inside the file:
        // with 1000 bytes, "0-499" gives a 206 of 500 bytes, while "500-" or "0-1000" gets the
        // whole file with a 200.
        if (sscanf(head.c_str() + at + 13, "%llu-%llu", &a, &b) == 2 && a <= b && b < g_size) {
            begin = a;
            end = b;
            ranged = true;
        }
    }
    HANDLE file = CreateFileW(g_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE || !g_size) {
        const char* no = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(s, no, strlen(no));
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        closesocket(s);
        return 0;
    }
    char reply[256];
    int n = ranged ? snprintf(reply, sizeof reply,
                              "HTTP/1.1 206 Partial Content\r\nContent-Length: %llu\r\nContent-Range: bytes %llu-%llu/%llu\r\n"
                              "Connection: close\r\n\r\n",
                              end - begin + 1, begin, end, g_size)
                   : snprintf(reply, sizeof reply, "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\nConnection: close\r\n\r\n",
                              g_size);
    bool ok = SendAll(s, reply, size_t(n));
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(begin);
    ok = ok && SetFilePointerEx(file, to, nullptr, FILE_BEGIN);
    std::vector<char> chunk(1 << 20);
    unsigned long long left = end - begin + 1;
    while (ok && left) {
        DWORD want = DWORD(left < chunk.size() ? left : chunk.size()), got = 0;
        // A read shorter than asked ends the transfer, as when the file has shrunk since startup.
        // A 2.5 MiB range goes out as 1, 1 and 0.5 MiB.
        ok = ReadFile(file, chunk.data(), want, &got, nullptr) && got == want && SendAll(s, chunk.data(), got);
        left -= got;
    }
    CloseHandle(file);
    // Ends only the sending side, so the reader sees the end of the data while this side can still
    // receive.
    shutdown(s, SD_SEND);
    // Drain until the reader closes, so the last bytes are not cut by a reset.
    while (recv(s, buf, sizeof buf, 0) > 0) {
    }
    closesocket(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: rawsender <ip> <port> <file> <stop file> [ready file]\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    // The length -1 makes the count include the terminating null: 10 characters give 11, and the
    // last resize drops the null from the string.
    int wide = MultiByteToWideChar(CP_ACP, 0, argv[3], -1, nullptr, 0);
    g_path.resize(size_t(wide));
    MultiByteToWideChar(CP_ACP, 0, argv[3], -1, &g_path[0], wide);
    g_path.resize(size_t(wide - 1));
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(g_path.c_str(), GetFileExInfoStandard, &info)) {
        fprintf(stderr, "rawsender: cannot open %s\n", argv[3]);
        return 1;
    }
    // The cast comes before the shift because shifting a 32-bit DWORD by 32 is undefined.
    g_size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(argv[1]);
    address.sin_port = htons(static_cast<u_short>(atoi(argv[2])));
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        fprintf(stderr, "rawsender: cannot listen on %s:%s (%d)\n", argv[1], argv[2], WSAGetLastError());
        return 1;
    }
    // Comes after listen, so whoever waits for this file can connect at once. Only its existence
    // counts; it stays empty.
    if (argc > 5) {
        HANDLE ready = CreateFileA(argv[5], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (ready != INVALID_HANDLE_VALUE)
            CloseHandle(ready);
    }
    while (!Exists(argv[4])) {
        // select overwrites the set, so it is rebuilt on each turn.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener, &set);
        // 200000 microseconds; the timeout brings an idle loop back to the stop file check.
        timeval wait{0, 200000};
        if (select(0, &set, nullptr, nullptr, &wait) <= 0)
            continue;
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            continue;
        // The new thread takes over the socket. Closing the handle does not stop the thread; if
        // none was created, the socket is closed here.
        HANDLE thread = CreateThread(nullptr, 0, Serve, reinterpret_cast<void*>(static_cast<uintptr_t>(s)), 0, nullptr);
        if (thread)
            CloseHandle(thread);
        else
            closesocket(s);
    }
    // Serve threads are not waited for: returning from main ends the process and any transfer
    // still running.
    closesocket(listener);
    WSACleanup();
    return 0;
}
