// A small HTTP server on 127.0.0.1 inside the test process: it records the request target of
// every request byte for byte and answers each with an empty 200 (or stays silent).
#pragma once

#include <winsock2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ReportCaptureServer
{
public:
    ReportCaptureServer();
    ~ReportCaptureServer();

    // Binds port 0 on the address; returns the port, 0 on failure.
    unsigned short Start(const char* address = "127.0.0.1");
    void Stop();

    // Each answer waits this long first (0: at once).
    void SetDelayMs(int ms) { delayMs_ = ms; }
    // Accept and read, but never answer (the connection stays open until Stop).
    void SetSilent(bool silent) { silent_ = silent; }
    void SetStatus(int code) { status_ = code; }

    unsigned short Port() const { return port_; }
    // Request targets ("/path?query") in the order the requests were read.
    std::vector<std::string> Targets();
    // Full request heads.
    std::vector<std::string> Heads();
    // Waits until at least n requests were read; false on time-out.
    bool WaitFor(size_t n, int timeoutMs);

private:
    void AcceptLoop();
    void Serve(SOCKET s);

    SOCKET listener_;
    unsigned short port_;
    std::atomic<bool> stopping_;
    std::atomic<int> delayMs_;
    std::atomic<bool> silent_;
    std::atomic<int> status_;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> targets_;
    std::vector<std::string> heads_;
    std::vector<std::thread> workers_;
    std::vector<SOCKET> open_;
};
