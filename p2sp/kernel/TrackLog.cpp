#include "p2sp/kernel/TrackLog.h"

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/kernel/TuningOptions.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

TrackLog g_TrackLog;

namespace {

constexpr const char* kInfoHead = "<INFO><FIELD:VALUE>,";
constexpr const char* kEventHead = "<EVENT><TICK EVENTNAME:DESCRIPTION>,";
constexpr const char* kTimeHead =
    "<TIME><TICK HTTPRATE/HTTPCONN-P2PRATE/P2PCONN-HTTPDATA/HTTPDUP-P2PDATA/P2PDUP-PERCENTAGE>,";

// A formatted value takes at most this many characters, as the engine's other texts.
constexpr size_t kMaxValue = 1023;

// Where the host part of a URL ends in the texts of a record: the URL's own delimiters and
// the separators the records put around it.
bool EndsAuthority(char c)
{
    return c == '/' || c == '?' || c == '#' || c == ';' || c == '|' || c == ',' || c == ' ' || c == '>' ||
           c == ')' || c == '(' || c == '"' || c == '\r' || c == '\n' || c == '\t';
}

std::string Narrow(const std::wstring& text)
{
    return WideToAnsi(text.size() > kMaxValue ? text.substr(0, kMaxValue) : text);
}

} // namespace

// ---- TrackRecord ----

void TrackRecord::Begin(uint32_t now, const std::vector<std::pair<std::string, uint32_t>>& options)
{
    startTick_ = now;
    begun_ = true;
    ended_ = false;
    info_ = kInfoHead;
    event_ = kEventHead;
    time_ = kTimeHead;
    for (const auto& option : options)
        info_ += option.first + ":" + std::to_string(option.second) + ",";
}

void TrackRecord::Field(const std::string& name, const std::string& value)
{
    if (!begun_ || info_.size() > kSizeLimit)
        return;
    info_ += StripUrlUserInfo(name) + ":" + StripUrlUserInfo(value) + ",";
}

void TrackRecord::Event(uint32_t now, const std::string& name, const std::string& description)
{
    if (!begun_ || event_.size() > kSizeLimit)
        return;
    char ms[16];
    snprintf(ms, sizeof ms, "%d", static_cast<int32_t>(now - startTick_));
    event_ += "<";
    event_ += ms;
    event_ += " " + StripUrlUserInfo(name) + ":" + StripUrlUserInfo(description) + ">,";
}

void TrackRecord::Sample(const TrackSample& s)
{
    if (!begun_ || time_.size() > kSizeLimit)
        return;
    char entry[192];
    snprintf(entry, sizeof entry, "<%d %u/%u-%u/%u-%u/%u-%u/%u-%d%%>,", static_cast<int32_t>(s.tick - startTick_),
             s.httpRate, s.httpConns, s.p2pRate, s.p2pConns, s.httpData, s.httpDup, s.p2pData, s.p2pDup, s.percent);
    time_ += entry;
}

void TrackRecord::End()
{
    if (!begun_ || ended_)
        return;
    info_ += "</INFO>";
    event_ += "</EVENT>";
    time_ += "</TIME>";
    startTick_ = 0;
    ended_ = true;
    begun_ = false;
}

// ---- Helpers ----

std::string StripUrlUserInfo(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;  // what is not yet copied
    size_t from = 0; // where the next scheme separator is looked for
    for (;;) {
        size_t scheme = text.find("://", from);
        if (scheme == std::string::npos)
            break;
        size_t start = scheme + 3;
        size_t end = start;
        size_t at = std::string::npos;
        while (end < text.size() && !EndsAuthority(text[end])) {
            if (text[end] == '@')
                at = end;
            ++end;
        }
        // Only the host (and port) stays; a URL may begin inside the one before it
        // ("VUXEL://HTTP://...").
        if (at != std::string::npos) {
            out.append(text, pos, start - pos);
            pos = at + 1;
        }
        from = start;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool CompressTrackText(const std::string& text, std::string* compressed)
{
    compressed->clear();
    if (text.empty())
        return false;
    std::string buffer(text.size(), '\0');
    uLongf length = static_cast<uLongf>(buffer.size());
    if (compress2(reinterpret_cast<Bytef*>(&buffer[0]), &length, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 9) != Z_OK ||
        length == 0)
        return false;
    buffer.resize(length);
    compressed->swap(buffer);
    return true;
}

// ---- TrackLog ----

void TrackLog::Open(Hooks hooks)
{
    std::lock_guard<std::mutex> guard(lock_);
    hooks_ = std::move(hooks);
    records_.clear();
    open_ = true;
}

void TrackLog::Close()
{
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
    records_.clear();
    hooks_ = Hooks();
}

bool TrackLog::Create(uint32_t taskId, int32_t appId, int32_t modulus)
{
    if (appId != 0 && appId != 1)
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (!open_ || records_.count(taskId))
        return false;
    uint32_t n = modulus > 0 ? static_cast<uint32_t>(modulus) : 0;
    bool enabled = (hooks_.randomIndex ? hooks_.randomIndex(n) : 0) == 0;
    records_[taskId] = std::make_unique<TrackRecord>(enabled);
    return true;
}

TrackRecord* TrackLog::Find(uint32_t taskId)
{
    if (!open_)
        return nullptr;
    auto it = records_.find(taskId);
    return it != records_.end() && it->second->Enabled() ? it->second.get() : nullptr;
}

void TrackLog::Begin(uint32_t taskId)
{
    std::vector<std::pair<std::string, uint32_t>> options;
    options.reserve(OPT_COUNT);
    for (uint32_t i = 0; i < OPT_COUNT; ++i)
        options.emplace_back(WideToAnsi(std::wstring(kTuningOptionTable[i].key)), ActivePolicy[i]);
    Begin(taskId, options);
}

void TrackLog::Begin(uint32_t taskId, const std::vector<std::pair<std::string, uint32_t>>& options)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (TrackRecord* record = Find(taskId))
        record->Begin(Now(), options);
}

void TrackLog::Field(uint32_t taskId, const std::wstring& name, const std::wstring& value)
{
    std::string n = Narrow(name), v = Narrow(value);
    std::lock_guard<std::mutex> guard(lock_);
    if (TrackRecord* record = Find(taskId))
        record->Field(n, v);
}

void TrackLog::Event(uint32_t taskId, const std::wstring& name, const std::wstring& description)
{
    std::string n = Narrow(name), d = Narrow(description);
    std::lock_guard<std::mutex> guard(lock_);
    if (TrackRecord* record = Find(taskId))
        record->Event(Now(), n, d);
}

void TrackLog::Sample(uint32_t taskId, const TrackSample& sample)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (TrackRecord* record = Find(taskId))
        record->Sample(sample);
}

void TrackLog::End(uint32_t taskId)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (TrackRecord* record = Find(taskId))
        record->End();
}

bool TrackLog::Submit(uint32_t taskId)
{
    std::string text;
    std::function<bool(std::string&&)> submit;
    {
        std::lock_guard<std::mutex> guard(lock_);
        TrackRecord* record = Find(taskId);
        // A record that was never begun has no sections to send.
        if (!record || record->Info().empty())
            return false;
        text = record->Joined();
        submit = hooks_.submit;
    }
    return submit && submit(std::move(text));
}

void TrackLog::Drop(uint32_t taskId)
{
    std::lock_guard<std::mutex> guard(lock_);
    records_.erase(taskId);
}

bool TrackLog::HasRecord(uint32_t taskId, bool* enabled)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(taskId);
    if (it == records_.end())
        return false;
    if (enabled)
        *enabled = it->second->Enabled();
    return true;
}
