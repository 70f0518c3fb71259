// The track record's text, the sample draw, the removal of URL user information and the
// compression of the upload, without threads or sockets.
#include "p2sp/kernel/TrackLog.h"

#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/TuningOptions.h"
#include "p2sp/sources/HttpMgr.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(TrackRecord, SectionsFollowTheirGrammar)
{
    TrackRecord r(true);
    r.Field("early", "dropped");
    r.Begin(1000, {{"HTTPTIMEOUT", 10}, {"PROBABILITY2", 1}});
    r.Field("Vuxel", "VUXEL://HTTP://127.0.0.1/a.bin");
    r.Event(2523, "DNSOK", "x");
    TrackSample s;
    s.tick = 3000;
    s.httpRate = 1;
    s.httpConns = 2;
    s.p2pRate = 3;
    s.p2pConns = 4;
    s.httpData = 4294967295u;
    s.httpDup = 6;
    s.p2pData = 7;
    s.p2pDup = 8;
    s.percent = 100;
    r.Sample(s);
    r.End();
    r.Event(4000, "LATE", "after the end");
    EXPECT_EQ("<INFO><FIELD:VALUE>,HTTPTIMEOUT:10,PROBABILITY2:1,Vuxel:VUXEL://HTTP://127.0.0.1/a.bin,</INFO>"
              "<EVENT><TICK EVENTNAME:DESCRIPTION>,<1523 DNSOK:x>,</EVENT>"
              "<TIME><TICK HTTPRATE/HTTPCONN-P2PRATE/P2PCONN-HTTPDATA/HTTPDUP-P2PDATA/P2PDUP-PERCENTAGE>,"
              "<2000 1/2-3/4-4294967295/6-7/8-100%>,</TIME>",
              r.Joined());
}

TEST(TrackRecord, AFullSectionTakesNoMoreWhileTheOthersGrow)
{
    TrackRecord r(true);
    r.Begin(0, {});
    const std::string text(1000, 'e');
    while (r.EventText().size() <= TrackRecord::kSizeLimit)
        r.Event(5, "BIG", text);
    size_t full = r.EventText().size();
    EXPECT_LT(full, TrackRecord::kSizeLimit + 1100) << "at most one entry beyond the limit";
    size_t info = r.Info().size(), time = r.Time().size();
    r.Event(6, "MORE", "x");
    r.Field("Size", "1");
    TrackSample s;
    r.Sample(s);
    EXPECT_EQ(full, r.EventText().size());
    EXPECT_GT(r.Info().size(), info);
    EXPECT_GT(r.Time().size(), time);
    r.End();
    EXPECT_EQ("</EVENT>", r.EventText().substr(r.EventText().size() - 8));
}

TEST(TrackRecord, UrlUserInformationNeverEntersARecord)
{
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://user:secret@127.0.0.1:81/a.bin", "http://127.0.0.1:81/a.bin"},
        {"VUXEL://HTTP://u:p@h1/a;HTTP://h2/b@c|B2=5", "VUXEL://HTTP://h1/a;HTTP://h2/b@c|B2=5"},
        {"OLDURL(http://a:b@x/p)-NEWURL(http://y/q?m=a@b)", "OLDURL(http://x/p)-NEWURL(http://y/q?m=a@b)"},
        {"http://us@er:pa@ss@host", "http://host"},
        {"no url at all, a@b", "no url at all, a@b"},
        {"trailing ://", "trailing ://"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, StripUrlUserInfo(c.in)) << c.in;
    TrackRecord r(true);
    r.Begin(0, {});
    r.Field("Vuxel", "VUXEL://HTTP://user:pw@host/f");
    r.Event(0, "CIDREDIR", "OLDURL(http://user:pw@host/f)");
    EXPECT_EQ(std::string::npos, r.Joined().find("pw")) << r.Joined();
}

std::string Inflate(const std::string& packed, size_t size)
{
    std::string out(size, '\0');
    uLongf length = static_cast<uLongf>(size);
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK)
        return "<inflate failed>";
    out.resize(length);
    return out;
}

TEST(TrackRecord, UploadIsCompressedIntoTheTextsOwnLength)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "<" + std::to_string(i * 1000) + " CIDCONN:ID(1)-TYPE(http)-IP(127.0.0.1)-PORT(80)>,";
    std::string packed;
    ASSERT_TRUE(CompressTrackText(text, &packed));
    EXPECT_LT(packed.size(), text.size());
    EXPECT_EQ(text, Inflate(packed, text.size()));

    // Text that does not shrink does not fit: that upload is dropped.
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 64; ++i) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(x >> 24);
    }
    EXPECT_FALSE(CompressTrackText(noise, &packed));
    EXPECT_FALSE(CompressTrackText("", &packed));
}

class TrackLogMap : public testing::Test
{
protected:
    void SetUp() override
    {
        TrackLog::Hooks hooks;
        hooks.clock = [this] { return now; };
        hooks.randomIndex = [this](uint32_t n) {
            draws.push_back(n);
            return n ? draw % n : 0;
        };
        hooks.submit = [this](std::string&& text) {
            submitted.push_back(text);
            return true;
        };
        log.Open(std::move(hooks));
    }

    TrackLog log;
    uint32_t now = 100;
    uint32_t draw = 0;
    std::vector<uint32_t> draws;
    std::vector<std::string> submitted;
};

TEST_F(TrackLogMap, ApplicationIdsAndTheSampleDraw)
{
    struct Case
    {
        uint32_t task;
        int32_t app;
        int32_t modulus;
        uint32_t draw;
        bool made;
        bool enabled;
    } cases[] = {
        {1, 0, 1, 7, true, true},     // modulus 1: every task
        {2, 1, 1, 7, true, true},
        {3, 2, 1, 0, false, false},   // application id 2: no record
        {4, -1, 1, 0, false, false},
        {5, 0, 100, 0, true, true},   // drawn 0 of 100
        {6, 0, 100, 42, true, false}, // not drawn: a record that takes nothing
    };
    for (const Case& c : cases) {
        draw = c.draw;
        EXPECT_EQ(c.made, log.Create(c.task, c.app, c.modulus)) << c.task;
        bool enabled = false;
        EXPECT_EQ(c.made, log.HasRecord(c.task, &enabled)) << c.task;
        if (c.made) {
            EXPECT_EQ(c.enabled, enabled) << c.task;
        }
    }
    EXPECT_FALSE(log.Create(1, 0, 1)) << "one record per task";
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 100, 100}), draws);

    log.Begin(6, {});
    log.Event(6, L"DNSOK", L"x");
    log.End(6);
    EXPECT_FALSE(log.Submit(6));
    EXPECT_TRUE(submitted.empty());
}

TEST_F(TrackLogMap, EndedRecordsGoToTheUploaderInOrder)
{
    ASSERT_TRUE(log.Create(1, 0, 1));
    ASSERT_TRUE(log.Create(2, 0, 1));
    ASSERT_TRUE(log.Create(3, 0, 1));
    EXPECT_FALSE(log.Submit(3)) << "a record never begun has nothing to send";
    log.Begin(1);
    log.Begin(2, {});
    now = 350;
    log.Event(1, L"DNSOK", L"127.0.0.1-127.0.0.1-LOCAL");
    log.Field(2, L"Size", L"16383");
    log.End(2);
    ASSERT_TRUE(log.Submit(2));
    log.Drop(2);
    log.End(1);
    ASSERT_TRUE(log.Submit(1));
    log.Drop(1);
    EXPECT_FALSE(log.HasRecord(1));
    ASSERT_EQ(2u, submitted.size());
    EXPECT_EQ(0u, submitted[0].find("<INFO><FIELD:VALUE>,Size:16383,</INFO>"));
    // The options of the active policy in table order, with their values.
    std::string options = "<INFO><FIELD:VALUE>,";
    for (uint32_t i = 0; i < OPT_COUNT; ++i) {
        std::wstring key = kTuningOptionTable[i].key;
        options += std::string(key.begin(), key.end()) + ":" + std::to_string(ActivePolicy[i]) + ",";
    }
    EXPECT_EQ(0u, submitted[1].find(options + "</INFO>"));
    EXPECT_NE(std::string::npos, submitted[1].find(",<250 DNSOK:127.0.0.1-127.0.0.1-LOCAL>,</EVENT>"));

    log.Close();
    EXPECT_FALSE(log.HasRecord(3));
    EXPECT_FALSE(log.Create(4, 0, 1)) << "no records once the engine has ended";
}

// The INFO field "Proxy" is the HTTP manager's proxy mode: on once a proxy applies to the
// task's URL.
TEST(TrackInfo, ProxyIsTheHttpManagersProxyMode)
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring target = std::wstring(dir) + L"kyv_trackinfo_" + std::to_wstring(GetCurrentProcessId()) + L".bin";
    for (int viaProxy : {0, 1}) {
        P2SPTask::Env().postDisk = [](uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t, bool) { return 0; };
        HttpMgr::Env().lookup = [](uint32_t, const std::wstring&) {};
        HttpMgr::Env().proxyFor = [viaProxy](const std::wstring&, const std::wstring&, ProxyUrlRecord* record) {
            record->host = L"127.0.0.1";
            record->port = 3128;
            record->proxyType = 1;
            return viaProxy;
        };
        {
            P2SPTask task;
            ASSERT_EQ(0, task.Init(7, L"VUXEL://HTTP://127.0.0.1:9/a.bin|B2=16384|S2=1", target, nullptr));
            task.Start();
            auto fields = task.BuildInfoFields();
            std::map<std::wstring, std::wstring> byName(fields.begin(), fields.end());
            EXPECT_EQ(std::to_wstring(viaProxy), byName[L"Proxy"]);
            task.Uninit();
        }
        HttpMgr::Env() = HttpMgr::Hooks();
        P2SPTask::ResetEnv();
        DeleteFileW(target.c_str());
        DeleteFileW((target + L".P2P").c_str());
    }
}

} // namespace
