// A task whose file was complete before its torrent came: once the torrent is here (from a
// peer) the file is checked against it on the real disk thread, a few pieces at a time; the
// good pieces are served and announced, a damaged one is reported and withheld, and the
// connected peers get the bit-field. Peers that asked for the torrent before the task had it
// get it when it comes.
#include "DiskTestSupport.h"
#include "base/CSha1.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/DiskScheduler.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/sources/P2PMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBlock = 16384;

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A torrent of at most 2 MiB of data (one block per piece) and its info hash.
std::string MakeTorrent(const std::vector<uint8_t>& data, std::wstring* infoHash)
{
    std::string hashes;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        uint8_t d[20];
        CSha1::Hash(data.data() + at, std::min<size_t>(kBlock, data.size() - at), d);
        hashes.append(reinterpret_cast<char*>(d), 20);
    }
    uint8_t ih[20];
    CSha1::Hash(hashes.data(), hashes.size(), ih);
    *infoHash = HashToHex(ih);
    return "d" + Str("info") + "d" + Str("length") + "i" + std::to_string(data.size()) + "e" + Str("piece length") +
           "i16384e" + Str("pieces") + Str(hashes) + "ee";
}

KernelMsg Msg(uint32_t type, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0, const void* data = nullptr,
              uint64_t size = 0)
{
    KernelMsg msg{type, 1, p1, p2, p3, 0, nullptr};
    if (data && size) {
        msg.data = KernelAlloc(size_t(size));
        memcpy(msg.data, data, size_t(size));
        msg.size = size;
    }
    return msg;
}

void Deliver(P2SPTask& task, KernelMsg msg)
{
    if (msg.type <= 106)
        task.OnHttpMessage(msg);
    else if (msg.type <= 216)
        task.OnPeerMessage(msg);
    else
        task.OnDiskMessage(msg);
    KernelFree(msg.data);
}

// What the task sent to its peers' links, in order.
struct Sent
{
    std::string what;
    CID cid;
    uint32_t value;
    std::vector<uint8_t> bytes;
};

class TaskSeed : public testing::Test
{
protected:
    void SetUp() override
    {
        data = RandomBytes(40 * kBlock + 1000, 29);
        torrent = MakeTorrent(data, &hash);
        target = dir / L"seed.bin";
        P2SPTask::Env().postDisk = [this](uint32_t task, uint32_t type, uint32_t p1, uint32_t p2, const void* d,
                                          uint32_t size, bool copy) {
            int ok = 1;
            if (disk)
                ok = disk->Post(task, type, p1, p2, d, size, copy);
            else if (!copy && d && DiskCmdOwnsData(type))
                KernelFree(const_cast<void*>(d));
            if (ok && type == DISK_CHECK_PIECE)
                maxChecksOut = std::max(maxChecksOut, ++checksOut);
            return ok;
        };
        P2SPTask::Env().trackEvent = [this](uint32_t, const std::wstring& name, const std::wstring&) {
            events.push_back(name);
        };
        P2PMgr::Links& links = P2PMgr::Env().links;
        links.adopt = [](uint64_t, const PeerLinkSpec&) { return 1; };
        links.sendBitfield = [this](CID c, const uint8_t* b, uint32_t n) {
            sent.push_back(Sent{"bitfield", c, n, std::vector<uint8_t>(b, b + n)});
            return 1;
        };
        links.sendHave = [this](CID c, uint32_t i) {
            sent.push_back(Sent{"have", c, i, {}});
            return 1;
        };
        links.sendMetaRequest = [this](CID c, const uint8_t*) {
            sent.push_back(Sent{"metareq", c, 0, {}});
            return 1;
        };
        links.sendMetaResponse = [this](CID c, const uint8_t* b, uint32_t n) {
            sent.push_back(Sent{"meta", c, n, std::vector<uint8_t>(b, b + n)});
            return 1;
        };
        links.sendPiece = [this](CID c, uint32_t index, uint32_t, uint32_t, const uint8_t*) {
            sent.push_back(Sent{"piece", c, index, {}});
            return 1;
        };
    }
    void TearDown() override
    {
        if (disk)
            disk->Stop();
        P2SPTask::ResetEnv();
        P2PMgr::Env() = P2PMgr::Services();
    }

    std::wstring Address() const { return L"VUXEL://P2=" + hash + L"|B2=" + std::to_wstring(data.size()); }
    void StartDisk()
    {
        disk.reset(new DiskScheduler(&sink));
        ASSERT_EQ(1, disk->Start());
    }
    // The task manager's part: the disk thread's results go to the task.
    void Pump(P2SPTask& task, DWORD waitMs = 50)
    {
        std::vector<RecordedMsg> got;
        sink.WaitFor(0xFFFFFFFF, got, waitMs);
        for (RecordedMsg& m : got) {
            if (m.type == KMSG_PIECE_FINISHED && checksOut > 0)
                --checksOut;
            Deliver(task, Msg(m.type, m.p1, m.p2, m.p3, m.data.data(), m.data.size()));
        }
    }
    // A peer connects to the task and hands over its handshake: its CID.
    CID Incoming(P2SPTask& task, uint64_t key, uint16_t port)
    {
        PeerLinkFacts facts{};
        facts.ip = 0x0100007F;
        facts.port = port;
        facts.version = 63;
        memcpy(facts.peerId, "KyvP0063abcdefghijk", 19);
        facts.peerId[19] = char('a' + key);
        size_t before = task.Peers()->ConnectionCount();
        Deliver(task, Msg(KMSG_INCOMING_PEER, key, 0, 0, &facts, sizeof facts));
        EXPECT_EQ(before + 1, task.Peers()->ConnectionCount());
        for (const auto& r : task.Peers()->Records())
            if (r->port == port)
                return r->cid;
        return kNoCid;
    }
    std::vector<const Sent*> SentOf(const std::string& what, CID cid) const
    {
        std::vector<const Sent*> out;
        for (const Sent& s : sent)
            if (s.what == what && s.cid == cid)
                out.push_back(&s);
        return out;
    }
    // Every block from a peer, without a torrent: the disk passes whole pieces as they come, the
    // whole file is checked against the info hash, renamed, and the task is complete.
    void DownloadWithoutTorrent(P2SPTask& task)
    {
        PieceMgr& map = *task.Pieces();
        std::vector<uint8_t> bits(map.Geometry().pieceBytes, 0xFF);
        ASSERT_EQ(1, map.InitPeerCid(30, 0x0200007F, 6000, bits.data(), int32_t(bits.size()), TRANSPORT_TCP, 63));
        DWORD start = GetTickCount();
        while (task.FStatus() == FSTATUS_RUNNING && GetTickCount() - start < 30000) {
            uint32_t piece, begin, end;
            if (!map.AllocSlice(30, &piece, &begin, &end)) {
                task.IsContinueDownload();  // the tick's part: the finish starts once all is in
                Pump(task);
                continue;
            }
            uint64_t at = uint64_t(piece) * kBlock + begin;
            Deliver(task, Msg(KMSG_PIECE_DATA, 30, piece, begin, data.data() + at, end - begin));
        }
        ASSERT_EQ(FSTATUS_COMPLETE, task.FStatus());
        ASSERT_EQ(TORRENT_NONE, task.TorrentOrigin());
    }

    ScratchDir dir{L"taskseed"};
    std::wstring target, hash;
    std::vector<uint8_t> data;
    std::string torrent;
    RecordingSink sink;
    std::unique_ptr<DiskScheduler> disk;
    std::vector<Sent> sent;
    std::vector<std::wstring> events;
    int checksOut = 0, maxChecksOut = 0;
};

TEST_F(TaskSeed, CompleteFileIsCheckedAgainstALateTorrentAndPeersGetItsBitfield)
{
    const uint32_t pieces = 41;
    struct Row
    {
        uint32_t damaged;    // piece whose byte changed on disk after completion, or none
        bool peerHasBits;   // the peer sent its bit-field: it hears each good piece as a have
    } rows[] = {{0xFFFFFFFF, false}, {7, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.damaged);
        sent.clear();
        events.clear();
        checksOut = maxChecksOut = 0;
        StartDisk();
        P2SPTask task;
        ASSERT_EQ(0, task.Init(5, Address(), target, nullptr));
        ASSERT_EQ(1, task.Start());
        DownloadWithoutTorrent(task);
        EXPECT_EQ(pieces, task.Pieces()->VerifiedCount());

        // A peer connects: without a torrent the task asks it for one and sends no bit-field.
        const CID peer = Incoming(task, 1, 7001);
        EXPECT_EQ(1u, SentOf("metareq", peer).size());
        EXPECT_TRUE(SentOf("bitfield", peer).empty());
        if (row.peerHasBits) {
            std::vector<uint8_t> none((pieces + 7) / 8, 0);
            Deliver(task, Msg(KMSG_BITFIELD, peer, 0, 0, none.data(), none.size()));
        }
        if (row.damaged != 0xFFFFFFFF) {
            // The file changes while it is seeded (reopened around the change).
            long handled = disk->HandledCountForTest();
            ASSERT_EQ(1, disk->Post(5, DISK_CLOSE, 0, 0, nullptr, 0, false));
            for (int i = 0; i < 250 && disk->HandledCountForTest() == handled; ++i)
                Sleep(20);
            std::vector<uint8_t> bytes;
            ASSERT_TRUE(ReadWholeFile(target, bytes));
            bytes[size_t(row.damaged) * kBlock + 5] ^= 0x40;
            ASSERT_TRUE(WriteWholeFile(target, bytes.data(), bytes.size()));
            ASSERT_EQ(1, disk->Post(5, DISK_OPEN_SEED, uint32_t(data.size()), 0, target.c_str(),
                                    uint32_t((target.size() + 1) * sizeof(wchar_t)), true));
        }

        // The peer answers with the torrent: the whole file is checked against it.
        Deliver(task, Msg(KMSG_METADATA_RESPONSE, peer, 0, 0, torrent.data(), torrent.size()));
        EXPECT_EQ(TORRENT_FROM_PEER, task.TorrentOrigin());
        EXPECT_TRUE(task.SeedCheckRunning());
        // Nothing is served before it is checked.
        EXPECT_LT(task.Pieces()->VerifiedCount(), pieces);
        DWORD start = GetTickCount();
        while (task.SeedCheckRunning() && GetTickCount() - start < 30000)
            Pump(task);
        ASSERT_FALSE(task.SeedCheckRunning());
        EXPECT_LE(maxChecksOut, int(P2SPTask::kSeedCheckWindow));
        EXPECT_GT(maxChecksOut, 0);
        EXPECT_EQ(FSTATUS_COMPLETE, task.FStatus());

        const bool damaged = row.damaged != 0xFFFFFFFF;
        EXPECT_EQ(damaged ? pieces - 1 : pieces, task.Pieces()->VerifiedCount());
        EXPECT_EQ(damaged, task.Pieces()->IsPieceFailed(row.damaged));
        EXPECT_EQ(damaged ? 1 : 0, int(std::count(events.begin(), events.end(), std::wstring(L"DISKCHK"))));
        if (damaged)
            EXPECT_EQ(PLACE_PIECE_CHECK, task.LineNo());
        // Haves only for a peer whose bit-field we know, one per good piece.
        EXPECT_EQ(row.peerHasBits ? task.Pieces()->VerifiedCount() : 0u, SentOf("have", peer).size());
        // The bit-field at the end, to the peer that gave us the torrent.
        std::vector<const Sent*> bitfields = SentOf("bitfield", peer);
        ASSERT_EQ(1u, bitfields.size());
        ASSERT_EQ(6u, bitfields[0]->bytes.size());
        for (uint32_t i = 0; i < pieces; ++i)
            EXPECT_EQ(!(damaged && i == row.damaged), (bitfields[0]->bytes[i / 8] & (0x80 >> (i % 8))) != 0) << i;
        EXPECT_EQ(0, bitfields[0]->bytes[5] & 0x7F);

        // Requests: a good piece is read and sent, the damaged one is refused.
        for (uint32_t index : {2u, row.damaged == 0xFFFFFFFF ? 7u : row.damaged}) {
            KernelMsg request = Msg(KMSG_REQUEST, peer, index, 0);
            request.size = kBlock;
            Deliver(task, request);
        }
        start = GetTickCount();
        while (SentOf("piece", peer).size() < (damaged ? 1u : 2u) && GetTickCount() - start < 10000)
            Pump(task);
        Pump(task, 200);
        std::vector<const Sent*> pieceMsgs = SentOf("piece", peer);
        ASSERT_EQ(damaged ? 1u : 2u, pieceMsgs.size());
        EXPECT_EQ(2u, pieceMsgs[0]->value);
        // A peer that connects now gets the bit-field at once.
        const CID late = Incoming(task, 2, 7002);
        EXPECT_EQ(1u, SentOf("bitfield", late).size());
        EXPECT_TRUE(SentOf("metareq", late).empty());
        ASSERT_EQ(1, task.StopSeed());
        task.Uninit();
        disk->Stop();
        DeleteFileW(target.c_str());
    }
}

TEST_F(TaskSeed, PeersThatAskedForTheTorrentEarlyGetItWhenItComes)
{
    // No disk thread: the posts are only counted.
    P2SPTask task;
    ASSERT_EQ(0, task.Init(6, Address(), target, nullptr));
    ASSERT_EQ(1, task.Start());
    const CID early = Incoming(task, 1, 7101);
    const CID source = Incoming(task, 2, 7102);
    // Asked twice before the torrent is here: nothing to answer yet, and asked once later.
    Deliver(task, Msg(KMSG_METADATA_REQUEST, early));
    Deliver(task, Msg(KMSG_METADATA_REQUEST, early));
    EXPECT_TRUE(SentOf("meta", early).empty());
    // A peer that went away is not answered.
    const CID gone = Incoming(task, 3, 7103);
    Deliver(task, Msg(KMSG_METADATA_REQUEST, gone));
    Deliver(task, Msg(KMSG_PEER_DISCONNECTED, gone, 40301));

    Deliver(task, Msg(KMSG_METADATA_RESPONSE, source, 0, 0, torrent.data(), torrent.size()));
    ASSERT_EQ(TORRENT_FROM_PEER, task.TorrentOrigin());
    std::vector<const Sent*> answers = SentOf("meta", early);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(std::string(answers[0]->bytes.begin(), answers[0]->bytes.end()), torrent);
    EXPECT_TRUE(SentOf("meta", gone).empty());
    EXPECT_TRUE(SentOf("meta", source).empty());
    // A download in progress tells the peers it met before the torrent what it has (nothing yet),
    // and it checks nothing: its pieces are checked as they come.
    for (CID cid : {early, source}) {
        ASSERT_EQ(1u, SentOf("bitfield", cid).size()) << cid;
        EXPECT_EQ(std::vector<uint8_t>(6, 0), SentOf("bitfield", cid)[0]->bytes);
    }
    EXPECT_FALSE(task.SeedCheckRunning());
    EXPECT_EQ(0, maxChecksOut);
}

}  // namespace
