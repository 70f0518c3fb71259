// rawudp <MiB> [all|one] [window]: moves MiB of 1400-byte datagrams on 127.0.0.1 from a sender
// thread (blocking sendto, at most `window` datagrams unacknowledged, default 256; go-back-N
// after 200 ms without progress) to a receiver on a hidden window (WSAAsyncSelect FD_READ; "all"
// reads until the socket is empty at each message, "one" reads one datagram per message, as a
// socket that takes one datagram per FD_READ does). The receiver acknowledges every third
// datagram and at the end of each drained message with its count of datagrams in order.
// Prints "summary: bytes=N seconds=S throughput=B/s datagrams=D resent=R acks=A cpu=C s" and
// exits 0 when every datagram arrived.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr UINT kSocketMsg = WM_USER + 1;
constexpr UINT kDoneMsg = WM_USER + 2;
constexpr int kDatagram = 1400;
// This is 4 MiB, asked for as send and receive buffer of both sockets. The default window carries
// 256 * 1400 = 358400 payload bytes, far below it.
constexpr int kBufferBytes = 4 << 20;

HWND g_window = nullptr;
SOCKET g_receiver = INVALID_SOCKET;
SOCKET g_sender = INVALID_SOCKET;
sockaddr_in g_senderAddress{};
sockaddr_in g_receiverAddress{};
bool g_drainAll = true;
// Set in main before the sender thread starts and constant from then on, so both threads read it
// without a lock. The same holds for the window size and both addresses.
uint32_t g_total = 0;
uint32_t g_windowDatagrams = 256;

// Receiver state (main thread).
std::vector<bool> g_got;
uint32_t g_inOrder = 0;  // datagrams 0..g_inOrder-1 all arrived
uint32_t g_sinceAck = 0;
unsigned long long g_bytes = 0;
uint32_t g_acks = 0;

// Sender results (sender thread, read after it ended).
volatile LONG g_senderDone = 0;
// Counts each successful sendto, repeats included, so it can exceed g_total.
uint32_t g_sent = 0;
uint32_t g_resent = 0;

sockaddr_in Loopback()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Loopback leaves the port at zero, so bind picks a free one and getsockname stores the real
// address in *address for the other side to send to. The caller owns the returned socket; on
// failure nothing stays open.
SOCKET Bound(sockaddr_in* address)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return s;
    int size = kBufferBytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    sockaddr_in a = Loopback();
    int length = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The count is cumulative, so a later acknowledgement makes up for a lost one and the sendto
// result can be ignored. Clearing g_sinceAck keeps the end of a drain from sending the same count
// twice.
void SendAck()
{
    uint32_t ack[2] = {g_inOrder, g_total};
    sendto(g_receiver, reinterpret_cast<const char*>(ack), sizeof ack, 0, reinterpret_cast<sockaddr*>(&g_senderAddress),
           sizeof g_senderAddress);
    g_sinceAck = 0;
    ++g_acks;
}

// One datagram; false when the socket is empty.
bool ReadOne()
{
    char buffer[2048];
    int n = recvfrom(g_receiver, buffer, sizeof buffer, 0, nullptr, nullptr);
    if (n == SOCKET_ERROR)
        return false;
    // A datagram of another size is dropped without being counted, but still returns true so that
    // a drain goes on to the next one.
    if (n != kDatagram)
        return true;
    uint32_t seq;
    memcpy(&seq, buffer, 4);
    // A repeated datagram after a go-back must not add to g_bytes again, and the range test comes
    // first because it protects the index into g_got.
    if (seq < g_total && !g_got[seq]) {
        g_got[seq] = true;
        g_bytes += kDatagram;
        // Moves over datagrams that arrived early. With 0, 1 and 3 received the count is 2; when 2
        // arrives it goes straight to 4.
        while (g_inOrder < g_total && g_got[g_inOrder])
            ++g_inOrder;
    }
    // Repeats count towards the three as well. Once everything is in, each further datagram is
    // answered at once, so a sender that missed the final acknowledgement gets it again after
    // resending.
    if (++g_sinceAck >= 3 || g_inOrder == g_total)
        SendAck();
    return true;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kSocketMsg) {
        if (WSAGETSELECTEVENT(lParam) == FD_READ) {
            if (g_drainAll) {
                while (ReadOne()) {
                }
                // Acknowledges the one or two datagrams left over after the last group of three;
                // otherwise the sender might wait for its timeout.
                if (g_sinceAck)
                    SendAck();
            } else {
                // Winsock posts another FD_READ after a recvfrom that leaves data queued, so the
                // rest is read by later messages.
                ReadOne();
            }
        }
        return 0;
    }
    if (message == kDoneMsg) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

DWORD WINAPI SenderThread(void*)
{
    std::vector<char> datagram(kDatagram, 'u');
    uint32_t next = 0, acked = 0;
    DWORD lastProgress = GetTickCount();
    u_long nonBlocking = 1;
    // Without this the acknowledgement loop below would block in recvfrom once the queue is empty,
    // and a full send buffer would block sendto instead of ending the burst.
    ioctlsocket(g_sender, FIONBIO, &nonBlocking);
    while (acked < g_total) {
        // With acked at 100 and a window of 256, sending stops after datagram 355, until an
        // acknowledgement moves acked on.
        while (next < g_total && next - acked < g_windowDatagrams) {
            memcpy(datagram.data(), &next, 4);
            int n = sendto(g_sender, datagram.data(), kDatagram, 0, reinterpret_cast<sockaddr*>(&g_receiverAddress),
                           sizeof g_receiverAddress);
            if (n == SOCKET_ERROR)
                break;  // the send buffer is full: wait for acknowledgements
            ++next;
            ++g_sent;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(g_sender, &readable);
        // At most 50 ms, so that the timeout check below still runs when no acknowledgement comes.
        timeval wait{0, 50000};
        select(0, &readable, nullptr, nullptr, &wait);
        for (;;) {
            uint32_t ack[2];
            int n = recvfrom(g_sender, reinterpret_cast<char*>(ack), sizeof ack, 0, nullptr, nullptr);
            if (n == SOCKET_ERROR)
                break;
            // Old or repeated counts are ignored: they must neither move acked back nor restart
            // the progress timer.
            if (n == sizeof ack && ack[0] > acked && ack[0] <= g_total) {
                acked = ack[0];
                lastProgress = GetTickCount();
            }
        }
        // Goes back to the first unacknowledged datagram: with next at 300 and acked at 100, 200
        // are counted as resent and sending restarts at 100. Restarting the timer gives the
        // repeated burst its own 200 ms. The unsigned difference stays right when the tick count
        // wraps.
        if (GetTickCount() - lastProgress > 200 && acked < g_total) {
            g_resent += next - acked;
            next = acked;
            lastProgress = GetTickCount();
        }
    }
    InterlockedExchange(&g_senderDone, 1);
    // Ends the message loop in main, which then joins this thread before reading its counters.
    PostMessageW(g_window, kDoneMsg, 0, 0);
    return 0;
}

double CpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    uint64_t k = (uint64_t(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
    uint64_t u = (uint64_t(user.dwHighDateTime) << 32) | user.dwLowDateTime;
    // FILETIME counts units of 100 ns, 1e7 to the second. The sum covers user and kernel time of
    // both threads.
    return (k + u) / 1e7;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: rawudp <MiB> [all|one] [window]\n");
        return 2;
    }
    unsigned long long size = _strtoui64(argv[1], nullptr, 10) << 20;
    if (argc > 2)
        g_drainAll = strcmp(argv[2], "one") != 0;
    if (argc > 3)
        g_windowDatagrams = static_cast<uint32_t>(atoi(argv[3]));
    if (size == 0 || g_windowDatagrams == 0)
        return 2;
    // Rounds up to whole datagrams: 1 MiB is 1048576 bytes and gives 749, so a complete run
    // reports 1048600 bytes.
    g_total = static_cast<uint32_t>((size + kDatagram - 1) / kDatagram);
    g_got.assign(g_total, false);
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KyvRawUdp";
    RegisterClassW(&wc);
    g_window = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!g_window)
        return 4;
    g_receiver = Bound(&g_receiverAddress);
    g_sender = Bound(&g_senderAddress);
    if (g_receiver == INVALID_SOCKET || g_sender == INVALID_SOCKET)
        return 5;
    // Also makes the receiver non-blocking, which is what lets ReadOne return false on an empty
    // socket instead of hanging the message loop.
    WSAAsyncSelect(g_receiver, g_window, kSocketMsg, FD_READ);
    DWORD start = GetTickCount();
    HANDLE thread = CreateThread(nullptr, 0, SenderThread, nullptr, 0, nullptr);
    if (!thread)
        return 6;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    double seconds = (GetTickCount() - start) / 1000.0;
    printf("summary: bytes=%llu seconds=%.3f throughput=%.0f B/s datagrams=%u resent=%u acks=%u cpu=%.3f s mode=%s "
           "window=%u\n",
           g_bytes, seconds, seconds > 0 ? g_bytes / seconds : 0.0, g_sent, g_resent, g_acks, CpuSeconds(),
           g_drainAll ? "all" : "one", g_windowDatagrams);
    closesocket(g_receiver);
    closesocket(g_sender);
    return g_inOrder == g_total ? 0 : 1;
}
