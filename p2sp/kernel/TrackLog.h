// The track log: for a sample of the download tasks, one statistics record of the whole
// download (the settings in force, the task's events with their times and a rate sample every
// second), ended and handed to the statistics uploader when the task stops.
//
// TrackRecord is the text of one record; TrackLog is the engine-wide map of records, written
// from TaskScheduler and (HTTP header events) from the network thread under one lock. Neither
// needs a Windows header: the clock, the random draw and the uploader are hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One TIME entry: tick, then eight counters and the percentage done, printed in that order.
struct TrackSample
{
    uint32_t tick = 0;
    uint32_t httpRate = 0;
    uint32_t httpConns = 0;
    uint32_t p2pRate = 0;
    uint32_t p2pConns = 0;
    uint32_t httpData = 0;
    uint32_t httpDup = 0;
    uint32_t p2pData = 0;
    uint32_t p2pDup = 0;
    int32_t percent = 0;
};

class TrackRecord
{
public:
    // A section that has grown beyond this takes no further entries.
    static constexpr size_t kSizeLimit = 0x100000;

    explicit TrackRecord(bool enabled) : enabled_(enabled) {}

    bool Enabled() const { return enabled_; }
    // True from Begin until End.
    bool Begun() const { return begun_; }

    // Start tick = now; the three heads; one INFO entry per option (key, "%u" of its value).
    void Begin(uint32_t now, const std::vector<std::pair<std::string, uint32_t>>& options);
    // "name:value," to INFO.
    void Field(const std::string& name, const std::string& value);
    // "<ms name:description>," to EVENT, ms since the start tick.
    void Event(uint32_t now, const std::string& name, const std::string& description);
    // "<ms %u/%u-%u/%u-%u/%u-%u/%u-%d%%>," to TIME.
    void Sample(const TrackSample& sample);
    // Closes the three sections (no size check) and clears the start tick.
    void End();
    // INFO, EVENT and TIME without separators.
    std::string Joined() const { return info_ + event_ + time_; }

    const std::string& Info() const { return info_; }
    const std::string& EventText() const { return event_; }
    const std::string& Time() const { return time_; }

private:
    bool enabled_;
    bool begun_ = false;
    bool ended_ = false;
    uint32_t startTick_ = 0;
    std::string info_;
    std::string event_;
    std::string time_;
};

// A text for the track log with the user information of every URL in it removed
// ("http://user:password@host/" -> "http://host/"): no credential leaves the machine in a
// statistics record.
std::string StripUrlUserInfo(const std::string& text);

// The upload form's info field: zlib's one-shot compression at level 9 into a buffer of the
// text's own length. False (nothing to upload) when it does not fit or gives nothing.
bool CompressTrackText(const std::string& text, std::string* compressed);

class TrackLog
{
public:
    struct Hooks
    {
        // Tick count in ms.
        std::function<uint32_t()> clock;
        // A value below n (0 when n is 0).
        std::function<uint32_t(uint32_t n)> randomIndex;
        // Hands a joined record to the uploader; false when it was dropped.
        std::function<bool(std::string&& text)> submit;
    };

    // The engine's start: records are made from now on.
    void Open(Hooks hooks);
    // The engine's end: every record goes and no new one is made.
    void Close();

    // A record for the task unless it has one or the application id is not 0 or 1; enabled
    // with the probability 1 / modulus. True when a record was made.
    bool Create(uint32_t taskId, int32_t appId, int32_t modulus);
    // With the options of the active policy in their table order.
    void Begin(uint32_t taskId);
    void Begin(uint32_t taskId, const std::vector<std::pair<std::string, uint32_t>>& options);
    void Field(uint32_t taskId, const std::wstring& name, const std::wstring& value);
    void Event(uint32_t taskId, const std::wstring& name, const std::wstring& description);
    void Sample(uint32_t taskId, const TrackSample& sample);
    void End(uint32_t taskId);
    // Hands the joined text of a begun record to the uploader; true when it was taken.
    bool Submit(uint32_t taskId);
    void Drop(uint32_t taskId);

    // For the tests: whether the task has a record, and whether it is enabled.
    bool HasRecord(uint32_t taskId, bool* enabled = nullptr);

private:
    // The task's enabled record, or null (lock held).
    TrackRecord* Find(uint32_t taskId);
    uint32_t Now() const { return hooks_.clock ? hooks_.clock() : 0; }

    std::mutex lock_;
    bool open_ = false;
    Hooks hooks_;
    std::map<uint32_t, std::unique_ptr<TrackRecord>> records_;
};

extern TrackLog g_TrackLog;
