// kyvdrive: downloads one file with the engine, driving it only through its function
// interface, the way the installer does. Like the installer it reads livep.dat beside itself
// (the engine looks there) and writes the engine log when a "TidewellLog" folder exists there.
//
//   kyvdrive [options] <task address or http URL> <target path>
//     --limit <B/s>       download limit (SetSpeedLimit)
//     --uplimit <B/s>     upload limit
//     --seed <s>          keep seeding this long after completion
//     --stop-file <path>  end the seeding early once this file exists (a seeder that others
//                         downloaded from is told to stop this way)
//     --done-file <path>  written with the progress line when the task completes
//     --timeout <s>       give up after this long (default 3600)
//     --stop-at <bytes>   stop the task once this many bytes are done (exit 3), for resuming
//     --stop-after <s>    stop the task after this long (exit 3), for measuring rates
//     --poll <ms>         GetTaskInfo interval (default 100, as the installer's page timer); until
//                         the first data and near the completion every 10 ms (at most --poll),
//                         so that the summary's times hold to about that
//     --quiet             no progress lines
//     --mem-trace         a "mem:" line every --poll ms: private bytes, working set, the engine's
//                         data bytes in flight, and the process heaps' used and free bytes
//     --log-level <0-3>   engine log threshold (the log is written only into an existing
//                         "TidewellLog" folder beside the program)
//
// One progress line a second: done bytes, size, rates, connection counts, FStatus. At the end a
// "utp:" line: the task's UTP links summed (datagrams and bytes each way, packets and payload
// re-sent after a time-out and from selective acknowledgements, duplicates received). Exit code 0
// only when FStatus is 1; 1 failed, 2 the task could not be created, 3 stopped by --stop-at,
// 4 timed out, 5 bad arguments, 6 the engine did not start.
#include "p2sp/kernel/KernelBlocks.h"
#include "p2sp/kernel/P2SPApi.h"
#include "tools/kyvdrive/PollSchedule.h"

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

struct Options
{
    std::wstring address;
    std::wstring target;
    uint32_t limit = 0;
    uint32_t upLimit = 0;
    bool limitSet = false;
    uint32_t seedSeconds = 0;
    std::wstring stopFile;
    std::wstring doneFile;
    uint32_t timeoutSeconds = 3600;
    uint64_t stopAt = 0;
    uint32_t stopAfterSeconds = 0;
    uint32_t pollMs = 100;
    bool quiet = false;
    bool memTrace = false;
    int logLevel = -1;
};

void Usage()
{
    fprintf(stderr,
            "usage: kyvdrive [--limit B/s] [--uplimit B/s] [--seed s] [--stop-file path] [--done-file path]\n"
            "                [--timeout s] [--stop-at bytes] [--stop-after s] [--poll ms] [--log-level 0-3]\n"
            "                [--quiet] [--mem-trace]\n"
            "                <task address or http URL> <target path>\n");
}

bool ParseArgs(int argc, wchar_t** argv, Options* o)
{
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        auto number = [&](uint64_t* out) {
            if (i + 1 >= argc)
                return false;
            wchar_t* end = nullptr;
            *out = wcstoull(argv[++i], &end, 10);
            return end && *end == 0;
        };
        auto text = [&](std::wstring* out) {
            if (i + 1 >= argc || !argv[i + 1][0])
                return false;
            *out = argv[++i];
            return true;
        };
        uint64_t v = 0;
        if (a == L"--limit") {
            if (!number(&v))
                return false;
            o->limit = static_cast<uint32_t>(v);
            o->limitSet = true;
        } else if (a == L"--uplimit") {
            if (!number(&v))
                return false;
            o->upLimit = static_cast<uint32_t>(v);
            o->limitSet = true;
        } else if (a == L"--seed") {
            if (!number(&v))
                return false;
            o->seedSeconds = static_cast<uint32_t>(v);
        } else if (a == L"--stop-file") {
            if (!text(&o->stopFile))
                return false;
        } else if (a == L"--done-file") {
            if (!text(&o->doneFile))
                return false;
        } else if (a == L"--timeout") {
            if (!number(&v))
                return false;
            o->timeoutSeconds = static_cast<uint32_t>(v);
        } else if (a == L"--stop-at") {
            if (!number(&v))
                return false;
            o->stopAt = v;
        } else if (a == L"--stop-after") {
            if (!number(&v))
                return false;
            o->stopAfterSeconds = static_cast<uint32_t>(v);
        } else if (a == L"--poll") {
            if (!number(&v) || v == 0)
                return false;
            o->pollMs = static_cast<uint32_t>(v);
        } else if (a == L"--log-level") {
            if (!number(&v) || v > 3)
                return false;
            o->logLevel = static_cast<int>(v);
        } else if (a == L"--quiet") {
            o->quiet = true;
        } else if (a == L"--mem-trace") {
            o->memTrace = true;
        } else if (a.size() > 2 && a.compare(0, 2, L"--") == 0) {
            return false;
        } else if (positional == 0) {
            o->address = a;
            ++positional;
        } else if (positional == 1) {
            o->target = a;
            ++positional;
        } else {
            return false;
        }
    }
    if (positional != 2)
        return false;
    // A bare URL becomes a task address with that one HTTP source.
    if (_wcsnicmp(o->address.c_str(), L"VUXEL://", 8) != 0)
        o->address = L"VUXEL://" + o->address;
    return true;
}

std::string Narrow(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    return s;
}

constexpr uint32_t kFinePollMs = 10;

// Milliseconds from the performance counter: GetTickCount moves in steps of about 16 ms.
double NowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

std::string ProgressLine(const DownloadProgress& p, double elapsedMs)
{
    char line[512];
    snprintf(line, sizeof line,
           "[%6.1fs] done=%llu size=%llu run=%llu http=%llu peer=%llu up=%llu httprate=%u peerrate=%u peeruprate=%u "
           "httpconn=%u peerconn=%u state=%u FStatus=%u\n",
           elapsedMs / 1000.0, static_cast<unsigned long long>(p.doneBytes),
           static_cast<unsigned long long>(p.fileSize), static_cast<unsigned long long>(p.runBytes),
           static_cast<unsigned long long>(p.httpBytes), static_cast<unsigned long long>(p.peerBytes),
           static_cast<unsigned long long>(p.uploadedBytes), p.httpDownRate, p.peerDownRate, p.peerUpRate,
           p.httpConnections, p.peerConnections, p.runState, p.fStatus);
    return line;
}

void PrintProgress(const DownloadProgress& p, double elapsedMs)
{
    fputs(ProgressLine(p, elapsedMs).c_str(), stdout);
    fflush(stdout);
}

// Written whole under a temporary name, then renamed: a watcher never reads half a line.
void WriteDoneFile(const std::wstring& path, const std::string& text)
{
    std::wstring temp = path + L".tmp";
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// dataMs: from the first poll that saw data of this run (dataBytes by then) to the completion:
// the transfer alone, without the engine's start, the login and the peer query.
void PrintResources(double elapsedMs, uint64_t bytes, double dataMs, uint64_t dataBytes)
{
    FILETIME created, exited, kernel, user;
    double cpu = 0;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        uint64_t k = (uint64_t(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
        uint64_t u = (uint64_t(user.dwHighDateTime) << 32) | user.dwLowDateTime;
        cpu = (k + u) / 1e7;
    }
    PROCESS_MEMORY_COUNTERS mem{};
    mem.cb = sizeof mem;
    GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof mem);
    double seconds = elapsedMs / 1000.0, dataSeconds = dataMs / 1000.0;
    printf("summary: bytes=%llu seconds=%.3f throughput=%.0f B/s cpu=%.3f s peak_working_set=%lu KiB "
           "peak_pagefile=%lu KiB data_seconds=%.3f data_throughput=%.0f B/s\n",
           static_cast<unsigned long long>(bytes), seconds, seconds > 0 ? bytes / seconds : 0.0, cpu,
           static_cast<unsigned long>(mem.PeakWorkingSetSize / 1024),
           static_cast<unsigned long>(mem.PeakPagefileUsage / 1024), dataSeconds,
           dataSeconds > 0 ? (bytes - dataBytes) / dataSeconds : 0.0);
    fflush(stdout);
}

// Where the memory is at one moment (--mem-trace): what the process has committed, what it
// touched, what the engine's flow control counts, and the heaps' busy and free bytes.
void PrintMemory(double elapsedMs)
{
    PROCESS_MEMORY_COUNTERS mem{};
    mem.cb = sizeof mem;
    GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof mem);
    HANDLE heaps[64];
    DWORD count = GetProcessHeaps(64, heaps);
    uint64_t busy = 0, spare = 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                busy += entry.cbData;
            else if (!(entry.wFlags & PROCESS_HEAP_REGION))
                spare += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    printf("mem: t=%.2f private=%lu ws=%lu inflight=%llu heaps=%lu heap_busy=%llu heap_free=%llu\n",
           elapsedMs / 1000.0, static_cast<unsigned long>(mem.PagefileUsage / 1024),
           static_cast<unsigned long>(mem.WorkingSetSize / 1024),
           static_cast<unsigned long long>(KernelFlow::BytesInFlight() / 1024), static_cast<unsigned long>(count),
           static_cast<unsigned long long>(busy / 1024), static_cast<unsigned long long>(spare / 1024));
    fflush(stdout);
}

int Run(const Options& o)
{
    if (Init() != 0) {
        fprintf(stderr, "kyvdrive: the engine did not start\n");
        return 6;
    }
    Login();
    if (o.logLevel >= 0) {
        uint32_t level = static_cast<uint32_t>(o.logLevel);
        SetP2spOption(0, &level, sizeof level);
    }
    if (o.limitSet) {
        SpeedLimitRecord limits{0, o.limit, o.upLimit};
        SetSpeedLimit(&limits);
    }
    int id = CreateP2SPTask(nullptr, o.address.c_str(), o.target.c_str());
    if (id <= 0) {
        fprintf(stderr, "kyvdrive: CreateP2SPTask answered %d\n", id);
        Uninit();
        return 2;
    }
    double start = NowMs();
    StartTask(id);

    DownloadProgress p{};
    PollSchedule schedule(o.pollMs, kFinePollMs);
    uint32_t wait = o.pollMs < kFinePollMs ? o.pollMs : kFinePollMs;  // no data yet
    double lastLine = start - 1000, lastMem = start - o.pollMs;
    double completedAt = 0;
    bool completed = false;
    double firstDataAt = 0;
    bool dataSeen = false;
    uint64_t firstDataBytes = 0;
    int code = 4;
    for (;;) {
        Sleep(wait);
        bool filled = GetTaskInfo(id, &p) == 1;
        double now = NowMs();
        if (filled)
            wait = schedule.Next(now - start, p.runBytes, p.fileSize, p.doneBytes, p.fStatus != 0);
        if (o.memTrace && now - lastMem >= o.pollMs) {
            lastMem = now;
            PrintMemory(now - start);
        }
        if (filled && !dataSeen && p.runBytes > 0) {
            dataSeen = true;
            firstDataAt = now;
            firstDataBytes = p.runBytes;
        }
        if (filled && !o.quiet && now - lastLine >= 1000) {
            lastLine = now;
            PrintProgress(p, now - start);
        }
        if (filled && p.fStatus == 1) {
            if (!completed) {
                completed = true;
                completedAt = now;
                if (!o.quiet)
                    PrintProgress(p, now - start);
                PrintResources(now - start, p.runBytes, dataSeen ? now - firstDataAt : 0, firstDataBytes);
                if (!o.doneFile.empty())
                    WriteDoneFile(o.doneFile, ProgressLine(p, now - start));
            }
            if (now - completedAt >= o.seedSeconds * 1000u ||
                (!o.stopFile.empty() && GetFileAttributesW(o.stopFile.c_str()) != INVALID_FILE_ATTRIBUTES)) {
                code = 0;
                break;
            }
            continue;
        }
        if (filled && p.fStatus != 0) {
            code = 1;
            break;
        }
        if (filled && ((o.stopAt && p.doneBytes >= o.stopAt) ||
                       (o.stopAfterSeconds && now - start >= o.stopAfterSeconds * 1000u))) {
            PrintProgress(p, now - start);
            StopTask(id);
            code = 3;
            break;
        }
        if (now - start >= o.timeoutSeconds * 1000u) {
            code = 4;
            break;
        }
    }
    if (GetTaskInfo(id, &p) == 1)
        PrintProgress(p, NowMs() - start);
    wchar_t text[1024] = {};
    int last = GetFinishMessage(id, text, 1024);
    printf("finish: code=%d %s\n", last, Narrow(text).c_str());
    UtpLinkStats utp;
    if (GetTaskUtpStats(id, &utp) == 1)
        printf("utp: links=%u ended=%u packets_sent=%u packets_received=%u bytes_sent=%llu bytes_received=%llu "
               "resends=%u fast_resends=%u resent_bytes=%llu fast_resent_bytes=%llu dup_received=%llu\n",
               utp.links, utp.ended, utp.packetsSent, utp.packetsReceived,
               static_cast<unsigned long long>(utp.bytesSent), static_cast<unsigned long long>(utp.bytesReceived),
               utp.resends, utp.fastResends, static_cast<unsigned long long>(utp.resentBytes),
               static_cast<unsigned long long>(utp.fastResentBytes),
               static_cast<unsigned long long>(utp.duplicateReceived));
    printf("result: %s\n", code == 0 ? "complete" : code == 1 ? "failed" : code == 3 ? "stopped" : "timeout");
    fflush(stdout);
    if (code == 0)
        StopSeed(id);
    Uninit();
    return code;
}

} // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    Options o;
    if (!argv || !ParseArgs(argc, argv, &o)) {
        Usage();
        return 5;
    }
    LocalFree(argv);
    // Like the installer's entry point: Winsock 2.2 before the engine starts.
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fprintf(stderr, "kyvdrive: Winsock did not start\n");
        return 6;
    }
    int code = Run(o);
    WSACleanup();
    return code;
}
