// rawreader [--write seek|overlapped|none] [--read <bytes>] [--rcvbuf <bytes>] [--toplevel]
//           [--handoff] [--requests] <ip> <port> <path> <file size> <connections> <target>
// Fetches the file in equal ranges over that many connections with WSAAsyncSelect, writing each
// read at its offset: by default the file is positioned and then written plainly, as the
// engine's disk thread does (--write overlapped carries the offset in an OVERLAPPED instead,
// which under Wine also posts a completion record per write; none writes nothing). Reads of
// 1 MiB unless --read says otherwise. Each socket's receive buffer is 131072 bytes, as the
// engine's TCP connections set it (--rcvbuf 0 leaves it to the system: Linux then grows it with
// the reader's pace, or not, and a copy of 256 MiB took 0.35 s in one run and 0.7 s in the
// next, with reads of about 1 MiB or 93 KiB on average).
// Two switches put in what the engine's network thread has beside the reading itself:
// --toplevel gives the reading thread a hidden top-level window too (under Wine the thread then
// holds a display connection, which its message waits poll), --handoff copies each read into a
// block of its own and hands it to a second thread, which writes it and frees the block (the
// network thread -> disk path of the engine, without its task thread), and --requests (with
// --handoff) has the writing thread, after each block, post a window message that makes the
// reading thread send 17 bytes for every 16 KiB of that block on the connection, as an engine
// leecher asks its seeder for the next blocks (the bytes mean nothing: tools/rawsender leaves
// them unread; once its buffer is full the sends fail, costing the same calls).
// Prints "summary: bytes=N seconds=S first_byte=F reads=R" (S from the first connect to the
// last byte, F from the first connect to the first body byte, both from the performance
// counter; R the reads that brought bytes) and exits 0 when every byte arrived.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT kSocketMsg = WM_USER + 1;
constexpr UINT kSendMsg = WM_USER + 2;  // wParam: connection, lParam: bytes to send

enum class WriteMode { Seek, Overlapped, None };

struct Conn
{
    SOCKET s = INVALID_SOCKET;
    unsigned long long begin = 0, end = 0;  // inclusive end
    unsigned long long at = 0;              // next file offset
    std::string head;
    bool inBody = false;
    bool done = false;
};

std::vector<Conn> g_conns;
HANDLE g_file = INVALID_HANDLE_VALUE;
std::vector<char> g_buffer;
WriteMode g_writeMode = WriteMode::Seek;
int g_open = 0;
bool g_failed = false;
unsigned long long g_bytes = 0;
unsigned long long g_reads = 0;  // recv calls that brought bytes
LARGE_INTEGER g_firstByte{};
bool g_handoff = false;
bool g_requests = false;
HWND g_window = nullptr;

// The hand-off to the writing thread: blocks of (offset, bytes) in order, under a lock, the
// writer sleeping on a condition variable while none wait.
struct Block
{
    unsigned long long at;
    size_t n;
    char* bytes;
    size_t conn;
};
CRITICAL_SECTION g_lock;
CONDITION_VARIABLE g_ready;
std::vector<Block> g_blocks;
bool g_ending = false;

void Finish(Conn& c, bool ok)
{
    if (c.done)
        return;
    c.done = true;
    if (!ok || c.at != c.end + 1)
        g_failed = true;
    closesocket(c.s);
    if (--g_open == 0)
        PostQuitMessage(0);
}

void WriteAt(unsigned long long at, const char* bytes, size_t n)
{
    DWORD written = 0;
    if (g_writeMode == WriteMode::Overlapped) {
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(at);
        o.OffsetHigh = static_cast<DWORD>(at >> 32);
        if (!WriteFile(g_file, bytes, static_cast<DWORD>(n), &written, &o) || written != n)
            g_failed = true;
    } else if (g_writeMode == WriteMode::Seek) {
        LARGE_INTEGER where;
        where.QuadPart = static_cast<LONGLONG>(at);
        if (!SetFilePointerEx(g_file, where, nullptr, FILE_BEGIN) ||
            !WriteFile(g_file, bytes, static_cast<DWORD>(n), &written, nullptr) || written != n)
            g_failed = true;
    }
}

DWORD WINAPI Writer(void*)
{
    std::vector<Block> taken;
    for (;;) {
        EnterCriticalSection(&g_lock);
        while (g_blocks.empty() && !g_ending)
            SleepConditionVariableCS(&g_ready, &g_lock, 1000);
        taken.swap(g_blocks);
        bool ending = g_ending;
        LeaveCriticalSection(&g_lock);
        for (const Block& b : taken) {
            WriteAt(b.at, b.bytes, b.n);
            free(b.bytes);
            if (g_requests)
                PostMessageW(g_window, kSendMsg, b.conn, static_cast<LPARAM>(17 * ((b.n + 16383) / 16384)));
        }
        taken.clear();
        if (ending)
            return 0;
    }
}

void Store(Conn& c, const char* bytes, size_t n)
{
    if (n > c.end + 1 - c.at)
        n = static_cast<size_t>(c.end + 1 - c.at);
    if (!n)
        return;
    if (!g_firstByte.QuadPart)
        QueryPerformanceCounter(&g_firstByte);
    if (g_handoff) {
        char* copy = static_cast<char*>(malloc(n));
        if (!copy) {
            g_failed = true;
            return;
        }
        memcpy(copy, bytes, n);
        EnterCriticalSection(&g_lock);
        g_blocks.push_back(Block{c.at, n, copy, static_cast<size_t>(&c - g_conns.data())});
        LeaveCriticalSection(&g_lock);
        WakeConditionVariable(&g_ready);
    } else {
        WriteAt(c.at, bytes, n);
    }
    c.at += n;
    g_bytes += n;
}

void OnRead(Conn& c)
{
    for (;;) {
        int n = recv(c.s, g_buffer.data(), static_cast<int>(g_buffer.size()), 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK)
                Finish(c, false);
            return;
        }
        if (n == 0) {
            Finish(c, true);
            return;
        }
        ++g_reads;
        const char* bytes = g_buffer.data();
        size_t len = static_cast<size_t>(n);
        if (!c.inBody) {
            c.head.append(bytes, len);
            size_t end = c.head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            c.inBody = true;
            std::string body = c.head.substr(end + 4);
            Store(c, body.data(), body.size());
        } else {
            Store(c, bytes, len);
        }
        if (c.at == c.end + 1) {
            Finish(c, true);
            return;
        }
        if (static_cast<size_t>(n) < g_buffer.size())
            return;  // the next FD_READ says when more is there
    }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kSendMsg) {
        static const char zeros[4096] = {};
        if (wParam < g_conns.size() && !g_conns[wParam].done)
            send(g_conns[wParam].s, zeros, static_cast<int>(lParam < 4096 ? lParam : 4096), 0);
        return 0;
    }
    if (message != kSocketMsg)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    SOCKET s = static_cast<SOCKET>(wParam);
    for (Conn& c : g_conns) {
        if (c.s != s || c.done)
            continue;
        int event = WSAGETSELECTEVENT(lParam), error = WSAGETSELECTERROR(lParam);
        if (error && event != FD_CLOSE) {
            Finish(c, false);
        } else if (event == FD_READ) {
            OnRead(c);
        } else if (event == FD_CLOSE) {
            OnRead(c);
            Finish(c, true);
        }
    }
    return 0;
}

void Usage()
{
    fprintf(stderr, "usage: rawreader [--write seek|overlapped|none] [--read bytes] [--rcvbuf bytes] [--toplevel] "
                    "[--handoff] [--requests] <ip> <port> "
                    "<path> <file size> "
                    "<connections> <target>\n");
}

} // namespace

int main(int argc, char** argv)
{
    size_t readSize = 1 << 20;
    int receiveBuffer = 131072;
    bool topLevel = false;
    while (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
        if (strcmp(argv[1], "--toplevel") == 0 || strcmp(argv[1], "--handoff") == 0 ||
            strcmp(argv[1], "--requests") == 0) {
            (argv[1][2] == 't' ? topLevel : argv[1][2] == 'h' ? g_handoff : g_requests) = true;
            --argc;
            ++argv;
            continue;
        }
        if (argc < 3) {
            Usage();
            return 2;
        }
        if (strcmp(argv[1], "--write") == 0) {
            if (strcmp(argv[2], "seek") == 0)
                g_writeMode = WriteMode::Seek;
            else if (strcmp(argv[2], "overlapped") == 0)
                g_writeMode = WriteMode::Overlapped;
            else if (strcmp(argv[2], "none") == 0)
                g_writeMode = WriteMode::None;
            else {
                Usage();
                return 2;
            }
        } else if (strcmp(argv[1], "--read") == 0) {
            readSize = strtoul(argv[2], nullptr, 10);
            if (readSize < 512 || readSize > (64u << 20)) {
                Usage();
                return 2;
            }
        } else if (strcmp(argv[1], "--rcvbuf") == 0) {
            receiveBuffer = atoi(argv[2]);
            if (receiveBuffer < 0) {
                Usage();
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc != 7) {
        Usage();
        return 2;
    }
    g_buffer.resize(readSize);
    const char* ip = argv[1];
    int port = atoi(argv[2]);
    std::string path = argv[3];
    unsigned long long size = _strtoui64(argv[4], nullptr, 10);
    int count = atoi(argv[5]);
    if (count < 1 || size == 0)
        return 2;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    g_file = CreateFileA(argv[6], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (g_file == INVALID_HANDLE_VALUE)
        return 3;
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KyvRawReader";
    RegisterClassW(&wc);
    HWND window = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!window)
        return 4;
    g_window = window;
    // Hidden, as the engine's network window: never shown, only owned by this thread.
    if (topLevel && !CreateWindowW(wc.lpszClassName, L"KyvRawReader", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                   nullptr))
        return 4;
    HANDLE writer = nullptr;
    if (g_handoff) {
        InitializeCriticalSection(&g_lock);
        InitializeConditionVariable(&g_ready);
        writer = CreateThread(nullptr, 0, Writer, nullptr, 0, nullptr);
        if (!writer)
            return 4;
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    g_conns.resize(static_cast<size_t>(count));
    unsigned long long share = size / count;
    for (int i = 0; i < count; ++i) {
        Conn& c = g_conns[static_cast<size_t>(i)];
        c.begin = c.at = share * i;
        c.end = i == count - 1 ? size - 1 : share * (i + 1) - 1;
        c.s = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            setsockopt(c.s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = inet_addr(ip);
        if (connect(c.s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return 5;
        char request[512];
        snprintf(request, sizeof request,
                 "GET %s HTTP/1.1\r\nHost: %s\r\nRange: bytes=%llu-%llu\r\nConnection: close\r\n\r\n", path.c_str(),
                 ip, c.begin, c.end);
        send(c.s, request, static_cast<int>(strlen(request)), 0);
        WSAAsyncSelect(c.s, window, kSocketMsg, FD_READ | FD_CLOSE);
        ++g_open;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    if (writer) {
        EnterCriticalSection(&g_lock);
        g_ending = true;
        LeaveCriticalSection(&g_lock);
        WakeConditionVariable(&g_ready);
        WaitForSingleObject(writer, INFINITE);
        CloseHandle(writer);
    }
    QueryPerformanceCounter(&end);
    double seconds = double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
    double firstByte =
        g_firstByte.QuadPart ? double(g_firstByte.QuadPart - start.QuadPart) / double(frequency.QuadPart) : 0.0;
    CloseHandle(g_file);
    printf("summary: bytes=%llu seconds=%.4f first_byte=%.4f reads=%llu\n", g_bytes, seconds, firstByte, g_reads);
    return g_failed || g_bytes != size ? 1 : 0;
}
