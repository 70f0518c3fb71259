#include "p2sp/kernel/TuningOptions.h"

#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/EngineHelpers.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

class TuningOptionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        wchar_t name[64];
        swprintf(name, 64, L"kyv-tuning-%lu", GetCurrentProcessId());
        folder_ = std::wstring(temp) + name;
        CreateDirectoryW(folder_.c_str(), nullptr);
        path_ = folder_ + L"\\livep.dat";
        DeleteFileW(path_.c_str());
        ResetTuningOptionsForTest();
    }

    void TearDown() override
    {
        SetRandomSourceForTest(nullptr);
        DeleteFileW(path_.c_str());
        RemoveDirectoryW(folder_.c_str());
        ResetTuningOptionsForTest();
    }

    void Write(const std::string& text)
    {
        FILE* f = _wfopen(path_.c_str(), L"wb");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    static uint32_t Ip(int a, int b, int c, int d)
    {
        uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
        uint32_t ip;
        memcpy(&ip, bytes, 4);
        return ip;
    }

    std::wstring folder_;
    std::wstring path_;
};

uint32_t Scaled(uint32_t i)
{
    return kTuningOptionTable[i].defaultValue << kTuningOptionTable[i].shift;
}

} // namespace

TEST_F(TuningOptionsTest, DefaultsWithoutAFile)
{
    // Before any read the live values already are the defaults.
    for (uint32_t i = 0; i < OPT_COUNT; ++i)
        EXPECT_EQ(Scaled(i), ActivePolicy[i]) << i;
    EXPECT_EQ(100, g_Tuning.statisticsModulus);

    UpdateTuningOptions(path_);
    for (uint32_t i = 0; i < OPT_COUNT; ++i)
        EXPECT_EQ(Scaled(i), ActivePolicy[i]) << kTuningOptionTable[i].key;
    EXPECT_EQ(2u << 20, GetOption(OPT_FIVESIZE));
    EXPECT_EQ(32u << 10, GetOption(OPT_SINGLESIZE));
    EXPECT_EQ(10u << 20, GetOption(OPT_P2PHAVESIZE));
    EXPECT_EQ(1u, g_Tuning.policyNumber);
    EXPECT_EQ(200, g_Tuning.statisticsModulus);
    EXPECT_EQ(DefaultDnsProxyIp(), g_Tuning.dnsProxyIp);
    EXPECT_EQ(Ip(127, 0, 0, 1), DefaultDnsProxyIp());
    EXPECT_EQ(0u, g_Tuning.trackFile);
    EXPECT_EQ(0u, g_Tuning.peerLog);
    EXPECT_EQ(0u, g_Tuning.coolTime);
    EXPECT_EQ(1u, g_Tuning.coolQuota);
    EXPECT_TRUE(g_Tuning.coolZone.empty());
    EXPECT_TRUE(g_Tuning.hotZone.empty());
    EXPECT_TRUE(g_Tuning.backupZone.empty());
    EXPECT_EQ(5u, g_Tuning.backupZoneDelay);
    EXPECT_EQ(50u, g_Tuning.backupZoneSpeed);
    EXPECT_EQ(128000u, g_Tuning.trackerAgentTime);
    EXPECT_EQ(8090u, g_Tuning.tcpPort);
    EXPECT_EQ(0u, g_Tuning.upnp);
    EXPECT_EQ(0u, g_Tuning.sdDelay);
    EXPECT_EQ(30u, g_Tuning.sdDelayV3);
}

TEST_F(TuningOptionsTest, ClampingAndScale)
{
    Write("[PolicyControl1]\r\nHTTPTIMEOUT=100\r\nTASKTIMEOUT=1\r\nSINGLESIZE=300\r\nP2PHAVESIZE=31\r\n"
          "MAXHTTPCONN=-5\r\nP2PFULLQRY=abc\r\nUTPTIMEOUT=1024000\r\nUTPENABLE_NAT0=1\r\nPROBABILITY2=0\r\n");
    UpdateTuningOptions(path_);
    EXPECT_EQ(30u, GetOption(OPT_HTTPTIMEOUT));
    EXPECT_EQ(10u, GetOption(OPT_TASKTIMEOUT));
    EXPECT_EQ(262144u, GetOption(OPT_SINGLESIZE));
    EXPECT_EQ(30u << 20, GetOption(OPT_P2PHAVESIZE));
    EXPECT_EQ(2u << 20, GetOption(OPT_FIVESIZE));  // absent
    EXPECT_EQ(40u, GetOption(OPT_MAXHTTPCONN));    // negative reads as a large unsigned value
    EXPECT_EQ(30u, GetOption(OPT_P2PFULLQRY));     // not a number reads 0, then the minimum
    EXPECT_EQ(1024000u, GetOption(OPT_UTPTIMEOUT));
    EXPECT_EQ(1u, GetOption(OPT_UTPENABLE_NAT0));
    EXPECT_EQ(1u, GetOption(OPT_PROBABILITY2));
    EXPECT_EQ(1, g_Tuning.statisticsModulus);

    Write("[PolicyControl1]\r\nHTTPTIMEOUT=1\r\n");
    UpdateTuningOptions(path_);
    EXPECT_EQ(2u, GetOption(OPT_HTTPTIMEOUT));
}

TEST_F(TuningOptionsTest, PolicyChoice)
{
    std::string text = "[LimitControl]\r\nPolicyNumber=9\r\n";
    for (int n = 1; n <= 4; ++n)
        text += "[PolicyControl" + std::to_string(n) + "]\r\nHTTPTIMEOUT=" + std::to_string(10 + n) +
                "\r\nPROBABILITY2=" + std::to_string(n * 100) + "\r\n";
    Write(text);
    for (uint32_t pick = 0; pick < 6; ++pick) {
        SetRandomSourceForTest([pick] { return pick; });
        UpdateTuningOptions(path_);
        EXPECT_EQ(4u, g_Tuning.policyNumber);  // 9 is treated as 4
        uint32_t n = pick % 4 + 1;
        EXPECT_EQ(10 + n, GetOption(OPT_HTTPTIMEOUT)) << pick;
        EXPECT_EQ(int32_t(n * 100), g_Tuning.statisticsModulus);
    }

    // Three policies: whatever the draw, the active one is one of them, within its limits.
    SetRandomSourceForTest(nullptr);
    Write("[LimitControl]\r\nPolicyNumber=3\r\n[PolicyControl1]\r\nHTTPTIMEOUT=3\r\n"
          "[PolicyControl2]\r\nHTTPTIMEOUT=4\r\n[PolicyControl3]\r\nHTTPTIMEOUT=99\r\n");
    for (int i = 0; i < 20; ++i) {
        UpdateTuningOptions(path_);
        uint32_t v = GetOption(OPT_HTTPTIMEOUT);
        EXPECT_TRUE(v == 3 || v == 4 || v == 30) << v;
        for (uint32_t k = 0; k < OPT_COUNT; ++k) {
            const TuningOptionRow& row = kTuningOptionTable[k];
            EXPECT_GE(ActivePolicy[k], row.minimum << row.shift);
            EXPECT_LE(ActivePolicy[k], row.maximum << row.shift);
        }
    }
}

TEST_F(TuningOptionsTest, NoPolicies)
{
    Write("[LimitControl]\r\nPolicyNumber=0\r\n[PolicyControl1]\r\nHTTPTIMEOUT=9\r\n");
    UpdateTuningOptions(path_);
    EXPECT_EQ(0u, g_Tuning.policyNumber);
    for (uint32_t i = 0; i < OPT_COUNT; ++i)
        EXPECT_EQ(0u, ActivePolicy[i]) << i;
    EXPECT_EQ(1, g_Tuning.statisticsModulus);
}

TEST_F(TuningOptionsTest, SingleSettings)
{
    // 128.1.2.3 in host order is 0x80010203; its complement is 0x7FFEFDFC = 2147417596.
    std::string longZone(1100, 'z');
    Write("[LimitControl]\r\nnvalue=2147417596\r\nTrackFile=1\r\nPeerLog=2\r\n"
          "[DomainControl]\r\nCoolTime=7\r\nCoolQuota=3\r\nCoolZone=cdn.example.com;dl.example.net\r\n"
          "HotZone=" + longZone + "\r\nBackupZoneDelay=9\r\nBackupZone=bk.example.org\r\nBackupZoneSpeed=70\r\n"
          "[Network]\r\nTrackerAgentTime=5\r\nTcpPort=18090\r\nUPnP=1\r\nSdDelay=4\r\nSdDelayV3=6\r\n");
    UpdateTuningOptions(path_);
    EXPECT_EQ(Ip(128, 1, 2, 3), g_Tuning.dnsProxyIp);
    EXPECT_EQ(1u, g_Tuning.trackFile);
    EXPECT_EQ(2u, g_Tuning.peerLog);
    EXPECT_EQ(7u, g_Tuning.coolTime);
    EXPECT_EQ(3u, g_Tuning.coolQuota);
    EXPECT_EQ(L"CDN.EXAMPLE.COM;DL.EXAMPLE.NET", g_Tuning.coolZone);
    EXPECT_EQ(std::wstring(1022, L'Z'), g_Tuning.hotZone);
    EXPECT_EQ(9u, g_Tuning.backupZoneDelay);
    EXPECT_EQ(L"BK.EXAMPLE.ORG", g_Tuning.backupZone);
    EXPECT_EQ(70u, g_Tuning.backupZoneSpeed);
    EXPECT_EQ(5000u, g_Tuning.trackerAgentTime);
    EXPECT_EQ(18090u, g_Tuning.tcpPort);
    EXPECT_EQ(1u, g_Tuning.upnp);
    EXPECT_EQ(4u, g_Tuning.sdDelay);
    EXPECT_EQ(6u, g_Tuning.sdDelayV3);

    // nvalue 0 goes back to the built-in server.
    Write("[LimitControl]\r\nnvalue=0\r\n");
    UpdateTuningOptions(path_);
    EXPECT_EQ(DefaultDnsProxyIp(), g_Tuning.dnsProxyIp);
}

TEST_F(TuningOptionsTest, EngineStartAndOptionTypeTwoReadTheFile)
{
    ASSERT_EQ(1, g_TaskMgr.Init());
    // Init ran the start-up settings: the module folder is the executable's.
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    EXPECT_EQ(ModuleFolderOf(exe), g_ModuleFolder);
    EXPECT_EQ(8090u, g_Tuning.tcpPort);

    std::wstring saved = g_ModuleFolder;
    g_ModuleFolder = folder_;
    Write("[Network]\r\nTcpPort=18091\r\n");
    ASSERT_EQ(1, g_TaskMgr.SendMsg(0, KMSG_OPTION, 2));
    for (int i = 0; i < 500 && g_Tuning.tcpPort != 18091; ++i)
        Sleep(10);
    EXPECT_EQ(18091u, g_Tuning.tcpPort);
    g_TaskMgr.Uninit();
    g_ModuleFolder = saved;
}
