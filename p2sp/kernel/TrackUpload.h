// The statistics uploader: a thread of its own that takes the ended track records from a
// queue and posts each, zlib-compressed, to the statistics server, so that neither
// TaskScheduler nor the network thread waits for that server. It starts with the first record
// and stops first in the engine's shutdown; records still queued then are dropped.
#pragma once

#include "p2sp/kernel/BlockingQueue.h"

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TrackUploader
{
public:
    static constexpr uint32_t kQueueCapacity = 16384;
    static constexpr uint32_t kConnectTimeoutMs = 30000;
    static constexpr uint32_t kSendTimeoutMs = 300000;
    // A server that accepts and never answers gives the uploader back after this long.
    static constexpr uint32_t kReceiveTimeoutMs = 60000;
    // The longest Stop waits for the thread.
    static constexpr DWORD kStopWaitMs = 5000;

    struct Settings
    {
        std::wstring address;  // the upload address, "/uplog.php" on the statistics server
        uint32_t receiveTimeoutMs = kReceiveTimeoutMs;
    };
    // The built-in values; tests point the address at their own server.
    static Settings& Config();

    // Tests use a small queue.
    explicit TrackUploader(uint32_t capacity = kQueueCapacity) : capacity_(capacity) {}
    ~TrackUploader() = default;
    TrackUploader(const TrackUploader&) = delete;
    TrackUploader& operator=(const TrackUploader&) = delete;

    // The engine's start: the uploader may start again.
    void Enable();
    // Queues one text without waiting (TaskScheduler); starts the thread first when it is not
    // running. False when the text was dropped (stopped, full queue, no thread).
    bool Submit(std::string&& text);
    // The engine's shutdown: a running upload is abandoned, the thread ends (bounded wait),
    // queued texts are dropped, and nothing starts it again until Enable.
    void Stop();

    bool IsRunning() const { return running_ != 0; }

    // One upload: the local copy when TrackFile is set, then the form post. Uploader thread.
    void Upload(const std::string& text);

private:
    bool StartThread();
    static unsigned __stdcall ThreadMain(void* self);
    void Run();

    const uint32_t capacity_;
    std::mutex startLock_;
    BlockingQueue<std::string*> queue_;
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
    volatile long running_ = 0;
    bool stopped_ = false;
    bool abandoned_ = false;  // a thread that did not end in time keeps the queue
};

// Posts the multipart form to url with an HTTP connection of the calling thread and waits
// until the answer's head is in, the connection closed, stop is set or *running is cleared.
// The answer is not examined. 1 when the request went out and an answer or a close came, 0
// when the connection could not be made or the wait was cut short.
int PostTrackForm(const std::wstring& url, const std::vector<std::pair<std::string, std::string>>& fields,
                  HANDLE stop, const volatile long* running, uint32_t receiveTimeoutMs);

extern TrackUploader g_TrackUploader;
