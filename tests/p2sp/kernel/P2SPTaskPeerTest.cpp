// The task's peer side as the task manager drives it: tracker lists and logins, the share of a
// complete file, and an incoming peer that no task wants.
#include "DiskTestSupport.h"
#include "p2sp/kernel/CTaskMgr.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/sources/P2PMgr.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::wstring kHash = L"0123456789ABCDEF0123456789ABCDEF01234567";

class TaskPeers : public testing::Test
{
protected:
    void SetUp() override
    {
        P2SPTask::Services& env = P2SPTask::Env();
        env.postDisk = [](uint32_t, uint32_t type, uint32_t, uint32_t, const void* data, uint32_t, bool copy) {
            if (!copy && data && DiskCmdOwnsData(type))
                KernelFree(const_cast<void*>(data));
            return 1;
        };
        env.clock = [this] { return now; };
        P2PMgr::Services& peers = P2PMgr::Env();
        peers.queryPeers = [this](uint32_t task, const uint8_t* hash) {
            queried.push_back(task);
            EXPECT_EQ(0x67, hash[19]);
        };
        peers.share = [this](uint32_t task, const uint8_t*) { shared.push_back(task); };
        peers.links.connect = [this](const PeerLinkSpec& spec) {
            connects.push_back(spec);
            return int(LINK_TCP);
        };
        target = dir / L"setup.exe";
    }
    void TearDown() override
    {
        P2SPTask::ResetEnv();
        P2PMgr::Env() = P2PMgr::Services();
    }
    void Deliver(P2SPTask& task, uint32_t type, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0,
                 const std::vector<uint8_t>& data = {})
    {
        KernelMsg msg{type, task.Id(), p1, p2, p3, 0, nullptr};
        if (!data.empty()) {
            msg.data = KernelAlloc(data.size());
            memcpy(msg.data, data.data(), data.size());
            msg.size = data.size();
        }
        if (type <= KMSG_UTP_LINK_STATS)
            task.OnPeerMessage(msg);
        else
            task.OnDiskMessage(msg);
        KernelFree(msg.data);
    }

    ScratchDir dir{L"taskpeers"};
    uint32_t now = 500000;
    std::wstring target;
    std::vector<uint32_t> queried, shared;
    std::vector<PeerLinkSpec> connects;
};

TEST_F(TaskPeers, TheTaskAsksForPeersConnectsThemAndSharesItsFileOnceComplete)
{
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, L"VUXEL://P2=" + kHash + L"|B2=100000|P7=20", target, nullptr));
    ASSERT_NE(nullptr, task.Peers());
    EXPECT_EQ(20, task.Peers()->MaxPeers());
    ASSERT_EQ(1, task.Start());
    EXPECT_EQ(std::vector<uint32_t>{4}, queried);
    task.OnTrackerLogin();  // logged in again while downloading: asks again
    EXPECT_EQ(2u, queried.size());

    // A server list: its peers are connected for this task.
    std::vector<uint8_t> list(44 + 20, 0);
    const uint8_t entry[20] = {'t', 'a', 'i', 'l', 't', 'a', 'i', 'l', 't', 'a', 'i', 'l', 8, 8, 8, 8, 0x1B, 0x58, 0, 63};
    memcpy(list.data() + 44, entry, 20);
    Deliver(task, KMSG_PEER_LIST, 0x0100007F, 80, 9, list);
    ASSERT_EQ(1u, connects.size());
    EXPECT_EQ(4u, connects[0].taskId);
    EXPECT_EQ(0x08080808u, connects[0].ip);
    EXPECT_EQ(1u, task.Peers()->ConnectionCount());
    // The progress record counts the peer manager's connections and what it sent.
    const CID cid = task.Peers()->Records().front()->cid;
    Deliver(task, KMSG_HANDSHAKE_DONE, cid);
    const uint8_t block[100] = {};
    ASSERT_EQ(0, task.Peers()->SendPiece(cid, 0, 0, sizeof block, block));  // no link seam: not sent
    DownloadProgress progress{};
    ASSERT_EQ(1, task.GetTaskInfo(&progress));
    EXPECT_EQ(1u, progress.peerConnections);
    EXPECT_EQ(100u, progress.uploadedBytes);

    // Complete: the file is announced at the second second, and again at each new login.
    Deliver(task, KMSG_RENAMED, 1, 0);
    ASSERT_EQ(FSTATUS_COMPLETE, task.FStatus());
    EXPECT_TRUE(shared.empty());
    task.OnTimer(true);
    EXPECT_TRUE(shared.empty());
    task.OnTimer(true);
    EXPECT_EQ(std::vector<uint32_t>{4}, shared);
    task.OnTimer(true);
    EXPECT_EQ(1u, shared.size());
    task.OnTrackerLogin();
    EXPECT_EQ(2u, shared.size());
    EXPECT_EQ(2u, queried.size());
}

// A peer that connects in over UTP is a UTP owner of the piece map (its bytes count as UTP
// bytes, as an outgoing UTP link's do, and a TCP one's as TCP), and its link's counter reports
// reach the task's sum by value.
TEST_F(TaskPeers, AnIncomingUtpPeerCountsAsUtpAndItsLinkReportsReachTheTask)
{
    P2PMgr::Env().links.adopt = [](uint64_t, const PeerLinkSpec&) { return 1; };
    P2SPTask task;
    ASSERT_EQ(0, task.Init(4, L"VUXEL://P2=" + kHash + L"|B2=100000|P7=20", target, nullptr));
    ASSERT_EQ(1, task.Start());
    ASSERT_NE(nullptr, task.Pieces());
    struct Row
    {
        uint16_t protocol;
        uint8_t last;
        int32_t transport;
    } rows[] = {{3, 1, TRANSPORT_UTP}, {1, 2, TRANSPORT_TCP}};
    std::vector<CID> cids;
    for (const Row& row : rows) {
        PeerLinkFacts facts{};
        facts.ip = 0x0100000A | uint32_t(row.last) << 24;
        facts.port = 0x1B58;
        facts.protocol = row.protocol;
        facts.version = 63;
        memcpy(facts.peerId, "KyvP0063tailtailtai", 20);
        facts.peerId[19] = char('a' + row.last);
        std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(&facts),
                                   reinterpret_cast<const uint8_t*>(&facts) + sizeof facts);
        Deliver(task, KMSG_INCOMING_PEER, 50 + row.last, 0, 0, block);
        ASSERT_EQ(cids.size() + 1, task.Peers()->ConnectionCount()) << row.protocol;
        CID cid = kNoCid;
        for (const auto& r : task.Peers()->Records())
            if (r->ip == facts.ip)
                cid = r->cid;
        ASSERT_NE(kNoCid, cid);
        const PieceOwner* owner = task.Pieces()->FindOwner(cid);
        ASSERT_NE(nullptr, owner) << row.protocol;
        EXPECT_EQ(row.transport, owner->transport) << row.protocol;
        cids.push_back(cid);
    }
    UtpLinkStats report;
    report.links = 1;
    report.packetsSent = 700;
    report.resends = 2;
    report.fastResends = 5;
    for (CID cid : cids) {
        std::vector<uint8_t> block(reinterpret_cast<const uint8_t*>(&report),
                                   reinterpret_cast<const uint8_t*>(&report) + sizeof report);
        Deliver(task, KMSG_UTP_LINK_STATS, cid, 0, 0, block);
    }
    Deliver(task, KMSG_UTP_LINK_STATS, cids[0], 0, 0, std::vector<uint8_t>(10));  // not a report: ignored
    UtpLinkStats total = task.Peers()->UtpTotals();
    EXPECT_EQ(1u, total.links);  // the TCP link's report does not count
    EXPECT_EQ(700u, total.packetsSent);
    EXPECT_EQ(2u, total.resends);
    EXPECT_EQ(5u, total.fastResends);
    // The link's end is counted in the sum.
    Deliver(task, KMSG_PEER_DISCONNECTED, cids[0], 0);
    total = task.Peers()->UtpTotals();
    EXPECT_EQ(1u, total.links);
    EXPECT_EQ(1u, total.ended);
    EXPECT_EQ(700u, total.packetsSent);
}

TEST(TaskManagerPeers, AnIncomingPeerThatNoTaskWantsIsReleased)
{
    static std::atomic<uint32_t> released{0};
    static HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    P2PMgr::Env().links.releaseIncoming = [](uint64_t key) {
        released = static_cast<uint32_t>(key);
        SetEvent(done);
    };
    CTaskMgr mgr;
    ASSERT_EQ(1, mgr.Init());
    PeerLinkFacts peer{};
    uint8_t hash[20] = {9, 9, 9};
    memcpy(peer.infoHash, hash, 20);
    ASSERT_EQ(1, mgr.SendMsgEx(0, KMSG_INCOMING_PEER, 77, &peer, sizeof peer, hash, 20));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 10000));
    mgr.Uninit();
    EXPECT_EQ(77u, released.load());
    P2PMgr::Env() = P2PMgr::Services();
}

} // namespace
