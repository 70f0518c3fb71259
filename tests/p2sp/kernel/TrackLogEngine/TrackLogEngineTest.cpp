// The track log in the running engine: tasks download from the nginx fixture with livep.dat
// sampling every task, stop, and the uploader posts their records to a scripted statistics
// server; the test inflates what arrived. This executable has its folder to itself: livep.dat
// and the TidewellLog folder beside it are its own.
#include "p2sp/kernel/DownloadProgress.h"
#include "p2sp/kernel/P2SPApi.h"
#include "p2sp/kernel/TrackUpload.h"
#include "p2sp/kernel/TuningOptions.h"
#include "ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

const std::string kBoundary = "---------------------------7d83e2d7a141e";

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string NginxUrl(const std::string& path)
{
    const char* bin = getenv("KYV_BINARY_DIR");
    std::ifstream in(std::string(bin ? bin : "") + "/fixtures/nginx/ports.txt");
    std::string line;
    std::getline(in, line);
    return "http://127.0.0.1:" + (line.rfind("PORT=", 0) == 0 ? line.substr(5) : std::string("9")) + path;
}

std::wstring ExeFolder()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.rfind(L'\\'));
}

std::wstring TempPath(const std::wstring& name)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"kyv_track_" + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
}

// One upload as the statistics server saw it.
struct Upload
{
    std::string head;
    std::map<std::string, std::string> fields;
};

std::map<std::string, std::string> ParseForm(const std::string& body)
{
    std::map<std::string, std::string> fields;
    const std::string open = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"";
    size_t at = 0;
    while ((at = body.find(open, at)) != std::string::npos) {
        size_t name = at + open.size();
        size_t quote = body.find("\"\r\n\r\n", name);
        if (quote == std::string::npos)
            break;
        size_t value = quote + 5;
        size_t next = body.find("\r\n--" + kBoundary, value);
        if (next == std::string::npos)
            break;
        fields[body.substr(name, quote - name)] = body.substr(value, next - value);
        at = next + 2;
    }
    return fields;
}

std::string Inflate(const std::string& packed)
{
    for (uLongf size = 1 << 16; size <= (64u << 20); size *= 4) {
        std::string out(size, '\0');
        uLongf length = size;
        int rc = uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(packed.data()),
                            static_cast<uLong>(packed.size()));
        if (rc == Z_OK) {
            out.resize(length);
            return out;
        }
        if (rc != Z_BUF_ERROR)
            break;
    }
    return std::string();
}

struct Entry
{
    int ms;
    std::string name;
    std::string text;
};

// The entries "<ms NAME:TEXT>," of the section between head and close.
std::vector<Entry> Entries(const std::string& record, const std::string& head, const std::string& close)
{
    std::vector<Entry> out;
    size_t begin = record.find(head), end = record.find(close);
    if (begin == std::string::npos || end == std::string::npos)
        return out;
    size_t at = begin + head.size();
    while (at < end && record[at] == '<') {
        size_t blank = record.find(' ', at), stop = record.find(">,", at);
        if (blank == std::string::npos || stop == std::string::npos || stop > end)
            break;
        Entry e;
        e.ms = atoi(record.c_str() + at + 1);
        std::string rest = record.substr(blank + 1, stop - blank - 1);
        size_t colon = rest.find(':');
        e.name = colon == std::string::npos ? std::string() : rest.substr(0, colon);
        e.text = colon == std::string::npos ? rest : rest.substr(colon + 1);
        out.push_back(e);
        at = stop + 2;
    }
    return out;
}

class TrackEngine : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }

    void SetUp() override
    {
        folder = ExeFolder();
        CreateDirectoryW((folder + L"\\TidewellLog").c_str(), nullptr);
        DeleteTrackFiles();
        Livep(0);
        saved = TrackUploader::Config();
    }

    void TearDown() override
    {
        if (running)
            Uninit();
        server.Stop();
        TrackUploader::Config() = saved;
        DeleteFileW((folder + L"\\livep.dat").c_str());
        DeleteTrackFiles();
        for (const std::wstring& path : paths)
            DeleteFileW(path.c_str());
    }

    void Livep(int trackFile)
    {
        FILE* f = _wfopen((folder + L"\\livep.dat").c_str(), L"wb");
        ASSERT_NE(nullptr, f);
        fprintf(f, "[LimitControl]\r\nTrackFile=%d\r\nPolicyNumber=1\r\n[PolicyControl1]\r\nPROBABILITY2=1\r\n",
                trackFile);
        fclose(f);
    }

    void DeleteTrackFiles()
    {
        for (const std::wstring& name : TrackFiles())
            DeleteFileW((folder + L"\\TidewellLog\\" + name).c_str());
    }

    std::vector<std::wstring> TrackFiles()
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((folder + L"\\TidewellLog\\track-*.log").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE)
            return names;
        do
            names.push_back(fd.cFileName);
        while (FindNextFileW(h, &fd));
        FindClose(h);
        return names;
    }

    // The statistics server: every connection that is not silenced is read to the end of
    // its body and answered.
    void StartServer(std::function<bool(int index)> silent = nullptr)
    {
        ASSERT_TRUE(server.Start("127.0.0.1", [this, silent](ScriptedHttpServer::Conn& c) {
            if (silent && silent(c.Index())) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    stalled.push_back(GetTickCount());
                }
                c.Silence(120000);
                return;
            }
            std::string body;
            c.ReadBody(&body, 10000);
            {
                std::lock_guard<std::mutex> guard(lock);
                uploads.push_back(Upload{c.Request(), ParseForm(body)});
                arrivals.push_back(GetTickCount());
            }
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }));
        TrackUploader::Config().address = Widen(server.Url("/uplog.php"));
    }

    void Start()
    {
        ASSERT_EQ(0, Init());
        running = true;
    }

    void Stop()
    {
        DWORD begin = GetTickCount();
        Uninit();
        uninitMs = GetTickCount() - begin;
        running = false;
    }

    // A task of the nginx file with the application id, downloaded to the end.
    int Download(const std::string& file, int app = 1)
    {
        std::wstring address =
            L"VUXEL://" + Widen(NginxUrl("/files/" + file)) + L"|H7=1|S2=" + std::to_wstring(app);
        std::wstring path = TempPath(Widen(file));
        DeleteFileW(path.c_str());
        paths.push_back(path);
        int id = CreateP2SPTask(nullptr, address.c_str(), path.c_str());
        EXPECT_GT(id, 0);
        if (id <= 0)
            return id;
        addresses[id] = address;
        StartTask(id);
        DownloadProgress p{};
        for (int i = 0; i < 600; ++i) {
            if (GetTaskInfo(id, &p) == 1 && p.fStatus != 0)
                break;
            Sleep(100);
        }
        EXPECT_EQ(1, p.fStatus) << file;
        return id;
    }

    size_t WaitUploads(size_t count, DWORD ms)
    {
        DWORD begin = GetTickCount();
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (uploads.size() >= count || GetTickCount() - begin > ms)
                    return uploads.size();
            }
            Sleep(50);
        }
    }

    std::wstring folder;
    TrackUploader::Settings saved;
    ScriptedHttpServer server;
    std::mutex lock;
    std::vector<Upload> uploads;
    std::vector<DWORD> arrivals;
    std::vector<DWORD> stalled;
    std::vector<std::wstring> paths;
    std::map<int, std::wstring> addresses;
    bool running = false;
    DWORD uninitMs = 0;
};

TEST_F(TrackEngine, AStoppedDownloadPostsItsRecordAndItsLocalCopy)
{
    Livep(1);
    StartServer();
    Start();
    int id = Download("f3m.bin");
    StopTask(id);
    ASSERT_EQ(1u, WaitUploads(1, 20000));
    Sleep(500);
    Stop();
    ASSERT_EQ(1u, uploads.size()) << "one POST per stopped task";

    const Upload& u = uploads[0];
    EXPECT_EQ(0u, u.head.find("POST /uplog.php?ver=63 HTTP/1.1\r\n")) << u.head;
    ASSERT_EQ(3u, u.fields.size());
    EXPECT_EQ("0f1e2d3c4b5a69788796a5b4c3d2e1f0", u.fields.at("md5"));
    EXPECT_EQ("1", u.fields.at("cpsign"));
    std::string record = Inflate(u.fields.at("info"));
    ASSERT_FALSE(record.empty());

    // INFO: the options of the active policy in table order, then the task's fields.
    std::string info = "<INFO><FIELD:VALUE>,";
    for (uint32_t i = 0; i < OPT_COUNT; ++i) {
        std::wstring key = kTuningOptionTable[i].key;
        info += std::string(key.begin(), key.end()) + ":" + std::to_string(ActivePolicy[i]) + ",";
    }
    EXPECT_NE(std::string::npos, info.find(",PROBABILITY2:1,"));
    std::wstring address = addresses[id];
    info += "Vuxel:" + std::string(address.begin(), address.end()) + ",Version:";
    EXPECT_EQ(0u, record.find(info)) << record.substr(0, 2000);
    for (const char* field : {",Size:3145728,", ",State:1,", ",Proxy:0,", ",App:1,"})
        EXPECT_NE(std::string::npos, record.find(field)) << field;

    // EVENT: the connection's events, in time order.
    size_t eventAt = record.find("</INFO><EVENT><TICK EVENTNAME:DESCRIPTION>,");
    size_t timeAt = record.find("</EVENT><TIME><TICK HTTPRATE/HTTPCONN-P2PRATE/P2PCONN-HTTPDATA/HTTPDUP-P2PDATA/"
                                "P2PDUP-PERCENTAGE>,");
    ASSERT_NE(std::string::npos, eventAt);
    ASSERT_NE(std::string::npos, timeAt);
    EXPECT_EQ(record.size() - 7, record.find("</TIME>"));
    std::vector<Entry> events = Entries(record, "<EVENT><TICK EVENTNAME:DESCRIPTION>,", "</EVENT>");
    std::vector<std::string> names;
    int last = 0;
    for (const Entry& e : events) {
        names.push_back(e.name);
        EXPECT_LE(last, e.ms) << e.name;
        last = e.ms;
    }
    for (const char* name : {"DNSOK", "CIDCONN", "CIDCLOSE"})
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name << "\n" << record;

    // TIME: nine values per entry, the last at 100 percent.
    std::string times = record.substr(timeAt, record.size() - timeAt);
    times = times.substr(times.find(">,") + 2);
    int samples = 0, percent = -1;
    for (size_t at = 0; at + 1 < times.size() && times[at] == '<' && times[at + 1] != '/';) {
        int ms;
        unsigned v[8];
        ASSERT_EQ(10, sscanf(times.c_str() + at, "<%d %u/%u-%u/%u-%u/%u-%u/%u-%d%%>,", &ms, &v[0], &v[1], &v[2], &v[3],
                             &v[4], &v[5], &v[6], &v[7], &percent))
            << times.substr(at, 80);
        ++samples;
        at = times.find(">,", at) + 2;
    }
    EXPECT_GE(samples, 1);
    EXPECT_EQ(100, percent);

    // The local copy holds the same text after its date line.
    std::vector<std::wstring> files = TrackFiles();
    ASSERT_EQ(1u, files.size());
    std::ifstream in((folder + L"\\TidewellLog\\" + files[0]).c_str(), std::ios::binary);
    std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(copy.size(), record.size() + 4);
    EXPECT_EQ('[', copy[0]);
    size_t text = copy.find("] <INFO>");
    ASSERT_NE(std::string::npos, text);
    EXPECT_EQ(record + "\r\n", copy.substr(text + 2));
}

TEST_F(TrackEngine, TwoStopsUploadInOrderAndApplicationTwoHasNoRecord)
{
    StartServer();
    Start();
    int other = Download("one.bin", 2);
    StopTask(other);
    int first = Download("f16k.bin", 0);
    int second = Download("f3m.bin");
    StopTask(first);
    StopTask(second);
    ASSERT_EQ(2u, WaitUploads(2, 20000));
    Sleep(1000);
    Stop();
    ASSERT_EQ(2u, uploads.size()) << "no record for application id 2";
    for (size_t i = 0; i < 2; ++i) {
        std::wstring address = addresses[i == 0 ? first : second];
        std::string record = Inflate(uploads[i].fields["info"]);
        EXPECT_NE(std::string::npos, record.find(",Vuxel:" + std::string(address.begin(), address.end()) + ","))
            << i;
    }
    EXPECT_TRUE(TrackFiles().empty()) << "no local copy without TrackFile";
}

TEST_F(TrackEngine, AStalledServerTimesOutAndTheNextUploadGoesThrough)
{
    TrackUploader::Config().receiveTimeoutMs = 1500;
    StartServer([](int index) { return index == 0; });
    Start();
    int first = Download("f16k.bin");
    int second = Download("one.bin");
    StopTask(first);
    StopTask(second);
    ASSERT_EQ(1u, WaitUploads(1, 30000));
    Stop();
    ASSERT_EQ(1u, stalled.size());
    DWORD waited = arrivals[0] - stalled[0];
    EXPECT_GE(waited, 1400u);
    EXPECT_LT(waited, 10000u);
    std::wstring address = addresses[second];
    EXPECT_NE(std::string::npos,
              Inflate(uploads[0].fields["info"]).find(",Vuxel:" + std::string(address.begin(), address.end()) + ","));
}

TEST_F(TrackEngine, UninitDoesNotWaitForAStalledOrUnreachableServer)
{
    struct Case
    {
        const char* name;
        bool listening;
    } cases[] = {{"silent server", true}, {"nothing listening", false}};
    for (const Case& c : cases) {
        uploads.clear();
        stalled.clear();
        if (c.listening) {
            StartServer([](int) { return true; });
        } else {
            TrackUploader::Config().address = L"http://127.0.0.1:1/uplog.php";
        }
        Start();
        int id = Download("one.bin");
        StopTask(id);
        if (c.listening) {
            for (int i = 0; i < 200; ++i) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (!stalled.empty())
                        break;
                }
                Sleep(50);
            }
            ASSERT_EQ(1u, stalled.size()) << c.name;
        } else {
            Sleep(500);
        }
        Stop();
        EXPECT_LT(uninitMs, 4000u) << c.name;
        server.Stop();
    }
}

} // namespace

namespace {

// A full queue behind a stalled upload: submitting drops at once, and Stop still returns at
// once.
TEST_F(TrackEngine, AFullQueueDropsAndStopsAtOnce)
{
    StartServer([](int) { return true; });
    Start();
    const uint32_t capacity = 64;
    TrackUploader uploader(capacity);
    ASSERT_TRUE(uploader.Submit(std::string(2000, 'a')));
    for (int i = 0; i < 200 && stalled.empty(); ++i)
        Sleep(50);
    ASSERT_EQ(1u, stalled.size());
    DWORD begin = GetTickCount();
    size_t taken = 0;
    for (uint32_t i = 0; i < capacity + 100; ++i)
        taken += uploader.Submit("x") ? 1 : 0;
    EXPECT_EQ(capacity, taken);
    EXPECT_LT(GetTickCount() - begin, 5000u) << "Submit never waits for the server";
    begin = GetTickCount();
    uploader.Stop();
    EXPECT_LT(GetTickCount() - begin, 5000u);
    EXPECT_FALSE(uploader.IsRunning());
    EXPECT_FALSE(uploader.Submit("late")) << "not started again after Stop";
}

} // namespace
