// A download task driven by injected kernel messages, with the disk thread replaced by a
// recorder, and a whole download through the real disk thread with resume.
#include "DiskTestSupport.h"
#include "base/CSha1.h"
#include "p2sp/kernel/CFileMgr.h"
#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/DiskScheduler.h"
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/KernelMsg.h"
#include "p2sp/kernel/P2SPTask.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/sources/P2PMgr.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Also the length of one request. With MakeTorrent's default a piece is exactly one block, so
// piece numbers and block numbers coincide; the tests that need two blocks per piece pass 2 *
// kBlock.
constexpr uint32_t kBlock = 16384;

// Bencoded string: the byte count, a colon, the bytes. "pieces" becomes 6:pieces. The count comes
// from the string object, so hashes holding zero bytes keep their full length.
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A torrent of the data (one block per piece up to 2 MiB, else pieces of pieceLength) and its
// info hash.
std::string MakeTorrent(const std::vector<uint8_t>& data, std::wstring* infoHash, uint32_t pieceLength = kBlock)
{
    std::string hashes;
    // One 20-byte hash per piece. The fixture's 82020 bytes give six passes, the last one hashing
    // only the 100 bytes left, so hashes grows to 120 bytes.
    for (size_t at = 0; at < data.size(); at += pieceLength) {
        uint8_t d[20];
        CSha1::Hash(data.data() + at, std::min<size_t>(pieceLength, data.size() - at), d);
        hashes.append(reinterpret_cast<char*>(d), 20);
    }
    uint8_t ih[20];
    // The info hash here is the SHA-1 of the joined piece hashes, not of the bencoded info
    // dictionary. The address built from it must agree with the torrent a peer later delivers, so
    // data, torrent and hash have to be regenerated together.
    CSha1::Hash(hashes.data(), hashes.size(), ih);
    *infoHash = HashToHex(ih);
    // The keys stand in sorted order, as bencoding requires. The closing "ee" ends the inner info
    // dictionary and then the outer one.
    return "d" + Str("info") + "d" + Str("length") + "i" + std::to_string(data.size()) + "e" + Str("piece length") +
           "i" + std::to_string(pieceLength) + "e" + Str("pieces") + Str(hashes) + "ee";
}

// Builds a message that owns a private copy of the payload, so callers may pass stack buffers.
// Without data or with size 0 the block stays null and size stays 0; the request tests then set
// size by hand, because a single request carries its length there and has no block.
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

// As the task manager does: the handler's type range, then the block is freed unless kept.
void Deliver(P2SPTask& task, KernelMsg msg, bool* kept = nullptr)
{
    // Routing goes by number alone: up to 106 to the HTTP handler, 107 to 216 to the peer handler,
    // anything above to the disk handler. A new message type must fall in the right range to reach
    // its handler.
    if (msg.type <= 106)
        task.OnHttpMessage(msg);
    else if (msg.type <= 216)
        task.OnPeerMessage(msg);
    else
        task.OnDiskMessage(msg);
    // A handler takes over the block by setting msg.data to null, and that is what is reported
    // here. For a message sent without a block the result is therefore true as well, so only tests
    // that pass data look at it.
    if (kept)
        *kept = msg.data == nullptr;
    KernelFree(msg.data);
}

// One command as the task handed it to the disk thread, reduced to values that stay valid after
// the payload has been freed.
struct Posted
{
    uint32_t type;
    // p1 is the low half and p2 the high half. For reads and writes this is the byte offset in the
    // file.
    uint64_t value;
    uint32_t size;
    // Filled only for copied payloads, which are read as a wide string; the rename test finds its
    // target path here.
    std::wstring text;
};

// Fixture that puts lambdas in place of the task's disk, clock and event services. A test feeds
// messages in through Deliver, then looks at the task's state, at the posted commands and at the
// events. No disk thread runs, so a disk result arrives only when the test delivers it.
class TaskEvents : public testing::Test
{
protected:
    void SetUp() override
    {
        P2SPTask::Services& env = P2SPTask::Env();
        // Stands in for the disk queue and returns 1, so the task sees every command as accepted.
        env.postDisk = [this](uint32_t task, uint32_t type, uint32_t p1, uint32_t p2, const void* data, uint32_t size,
                              bool copy) {
            Posted p{type, (uint64_t(p2) << 32) | p1, size, L""};
            // The size includes the terminator, hence the minus one. The check for at least 2
            // bytes keeps size / 2 - 1 from wrapping round to a huge length when the payload is
            // empty.
            if (copy && data && size >= 2)
                p.text.assign(static_cast<const wchar_t*>(data), size / sizeof(wchar_t) - 1);
            // A payload that is not copied changes hands with the command when its type owns data.
            // The recorder has to free it as the receiver, otherwise each recorded write would
            // leak its block.
            if (!copy && data && DiskCmdOwnsData(type))
                KernelFree(const_cast<void*>(data));
            posted.push_back(p);
            return 1;
        };
        // Time stands still at the value of now unless a test changes it, so nothing in the task
        // expires by accident.
        env.clock = [this] { return now; };
        // Name and text are joined by a colon, which gives strings such as DNSERR:cdn.example for
        // the tests to compare.
        env.trackEvent = [this](uint32_t, const std::wstring& name, const std::wstring& text) {
            events.push_back(name + L":" + text);
        };
        target = dir / L"setup.exe";
        // 82020 bytes: five full pieces and a sixth of 100 bytes. Bitmaps for it therefore fit in
        // one byte, with two spare bits at the low end.
        data = RandomBytes(5 * kBlock + 100, 17);
        torrent = MakeTorrent(data, &hash);
    }
    void TearDown() override
    {
        // The services are shared by all tasks and their lambdas capture this fixture or locals of
        // the test. They must be dropped here, or the next test would call into destroyed objects.
        P2SPTask::ResetEnv();
        P2PMgr::Env() = P2PMgr::Services();
    }

    // Both address forms carry the size in B2, so the size is known before any peer or server has
    // answered.
    std::wstring HttpAddress() const { return L"VUXEL://HTTP://127.0.0.1:9/setup.exe|B2=" + std::to_wstring(data.size()); }
    std::wstring PeerAddress() const { return L"VUXEL://P2=" + hash + L"|B2=" + std::to_wstring(data.size()); }
    // Searches from the newest command back and gives null when there is none of the type. The
    // pointer goes into posted, so it is good only until the next command is recorded or the list
    // is cleared.
    const Posted* Last(uint32_t type) const
    {
        for (auto it = posted.rbegin(); it != posted.rend(); ++it)
            if (it->type == type)
                return &*it;
        return nullptr;
    }
    // Gives a peer task its piece hashes, without which it cannot know the piece length. The
    // assertion leaves only this helper on failure; the calling test runs on.
    void LoadTorrentByPeer(P2SPTask& task)
    {
        Deliver(task, Msg(KMSG_METADATA_RESPONSE, 7, 0, 0, torrent.data(), torrent.size()));
        ASSERT_EQ(TORRENT_FROM_PEER, task.TorrentOrigin());
    }

    ScratchDir dir{L"taskevents"};
    uint32_t now = 100000;
    std::vector<Posted> posted;
    std::vector<std::wstring> events;
    std::wstring target, hash;
    std::vector<uint8_t> data;
    std::string torrent;
};

TEST_F(TaskEvents, AnUninitialisedTaskIgnoresEveryMessage)
{
    P2SPTask task;
    uint8_t block[64] = {1};
    // Types from all three handler ranges, so each of the three entry points has to make its own
    // check for a task that was not initialised.
    const uint32_t types[] = {100, 101, 102, 103, 104, 105, 106, 200, 201, 203, 204, 205, 206, 207, 208, 209,
                              210, 211, 212, 213, 214, 300, 301, 302, 303, 304, 305};
    for (uint32_t type : types) {
        // Starts as the wrong answer, so the expectation holds only if Deliver really stored a
        // result. False means the task left the block alone and Deliver freed it.
        bool kept = true;
        Deliver(task, Msg(type, 1, 0, 0, block, sizeof block), &kept);
        EXPECT_FALSE(kept) << type;
    }
    EXPECT_EQ(FSTATUS_RUNNING, task.FStatus());
    EXPECT_EQ(0, task.LastError());
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(events.empty());
    DownloadProgress progress;
    // A pattern the call would overwrite: with no task set up, GetTaskInfo must return 0 and leave
    // the caller's structure untouched, which the first byte stands for.
    memset(&progress, 0xAB, sizeof progress);
    EXPECT_EQ(0, task.GetTaskInfo(&progress));
    EXPECT_EQ(0xABu, reinterpret_cast<uint8_t*>(&progress)[0]);
}

// Each row sends one disk result to a fresh task and compares status, error, place and event. The
// tasks cannot be shared, since a failure sticks and would show up in the rows after it.
TEST_F(TaskEvents, DiskResults)
{
    std::wstring temp = target + L".P2P";
    struct Case
    {
        const char* name;
        KernelMsg msg;
        // place is compared with LineNo(), the number the task stores to tell where its state was
        // last set. It can change without an error: a bad piece gives 1029 with error 0, and the
        // task keeps running.
        int32_t fstatus, error, place;
        std::wstring event;
    } cases[] = {
        {"opened", Msg(300, 1, 0), FSTATUS_RUNNING, 0, 0, L""},
        {"open failed", Msg(300, 0, 5), FSTATUS_FAILED, 5, 983, L"DISKOP:5-" + temp},
        {"write failed", Msg(301, 3, 0, 112), FSTATUS_FAILED, 112, 994, L"DISKWT:112-" + temp},
        {"piece good", Msg(302, 2, 1, 0), FSTATUS_RUNNING, 0, 0, L""},
        {"piece bad", Msg(302, 2, 0, 0), FSTATUS_RUNNING, 0, 1029, L"DISKCHK:0-" + temp},
        {"read failed", Msg(303, 9, 100, 0), FSTATUS_RUNNING, 0, 1007, L"DISKRD:0-" + temp},
        {"renamed", Msg(304, 1, 0), FSTATUS_COMPLETE, 0, 1042, L""},
        {"rename failed", Msg(304, 0, 183), FSTATUS_FAILED, 183, 1049, L"DISKRNM:183-" + temp},
        {"file differs", Msg(305, 0, 0), FSTATUS_FAILED, ERROR_CRC, 1079, L"DISKHSH:23-" + temp},
        {"file matches", Msg(305, 1, 0), FSTATUS_RUNNING, 0, 0, L""},
    };
    for (Case& c : cases) {
        posted.clear();
        events.clear();
        P2SPTask task;
        ASSERT_EQ(0, task.Init(1, HttpAddress(), target, nullptr)) << c.name;
        // The position of the result flag depends on the type: p1 for 300, 304 and 305, p2 for 302
        // where p1 is the piece, p3 for 303. In 301 p3 is the error code.
        uint32_t type = c.msg.type;
        Deliver(task, c.msg);
        EXPECT_EQ(c.fstatus, task.FStatus()) << c.name;
        EXPECT_EQ(c.error, task.LastError()) << c.name;
        EXPECT_EQ(c.place, task.LineNo()) << c.name;
        if (c.event.empty())
            EXPECT_TRUE(events.empty()) << c.name;
        else
            EXPECT_EQ(std::vector<std::wstring>{c.event}, events) << c.name;
        // Error 0 and place 0 together pick out the good piece; the bad one also has error 0 but
        // place 1029. Only the good result may set the piece's verified bit.
        if (type == 302)
            EXPECT_EQ(c.error == 0 && c.place == 0, task.Pieces()->Verified().GetBit(2)) << c.name;
        if (std::string(c.name) == "piece bad")
            EXPECT_TRUE(task.Pieces()->IsPieceFailed(2));
        // A matching file is not yet a finished one: the task asks for the rename to the final
        // name and stays running until message 304 confirms it.
        if (std::string(c.name) == "file matches") {
            ASSERT_NE(nullptr, Last(DISK_RENAME));
            EXPECT_EQ(target, Last(DISK_RENAME)->text);
        }
    }
    // A failed read after a failure leaves the failure as it was.
    P2SPTask task;
    // The write failure comes first with 112 at place 994. The read failure that follows would by
    // itself set place 1007, so both values show that the first cause is preserved.
    ASSERT_EQ(0, task.Init(1, HttpAddress(), target, nullptr));
    Deliver(task, Msg(301, 0, 0, 112));
    Deliver(task, Msg(303, 9, 100, 0));
    EXPECT_EQ(112, task.LastError());
    EXPECT_EQ(994, task.LineNo());
}

TEST_F(TaskEvents, RenamedHttpTaskDeletesItsResumeFilePeerTaskKeepsIt)
{
    for (bool peers : {false, true}) {
        P2SPTask task;
        ASSERT_EQ(0, task.Init(1, peers ? PeerAddress() : HttpAddress(), target, nullptr));
        // Highest bit first, 0xF8 is 11111000: the first five of the six pieces are marked as
        // present.
        const uint8_t bits = 0xF8;
        ASSERT_EQ(0, task.Files()->SetMemFile(&bits, 1, 6, data.size()));
        ASSERT_TRUE(FileExists(task.Files()->MemPath()));
        Deliver(task, Msg(304, 1, 0));
        EXPECT_EQ(FSTATUS_COMPLETE, task.FStatus());
        // After the rename only a task with peers still needs the file, because it goes on to
        // seed; for the HTTP task it must be gone.
        EXPECT_EQ(peers, FileExists(task.Files()->MemPath())) << peers;
        // Both rounds use the same target, so the file kept by the peer round is removed by hand.
        task.Files()->DeleteMemFile();
    }
}

TEST_F(TaskEvents, HttpSideCountsAndDrops)
{
    P2SPTask task;
    ASSERT_EQ(0, task.Init(1, HttpAddress(), target, nullptr));
    ASSERT_EQ(1, task.Start());
    // Dns() is 2 before any answer has come, and drops to 0 below once a lookup has failed.
    EXPECT_EQ(2, task.Dns());
    // The lowest byte is the first number of the address, as the expected DNSOK text further down
    // shows.
    const uint32_t addresses[2] = {0x04030201, 0x08070605};
    const char host[] = "cdn.example";
    KernelMsg dns = Msg(100, 1, 0, 0, host, sizeof host);
    // Message 100 carries two blocks: the host name in data and the address array through p2, with
    // its length in bytes in p3.
    void* array = KernelAlloc(sizeof addresses);
    memcpy(array, addresses, sizeof addresses);
    dns.p2 = reinterpret_cast<uintptr_t>(array);
    dns.p3 = sizeof addresses;
    Deliver(task, dns);
    // Deliver frees only msg.data, so the array stays the test's to release. The handler must have
    // finished with it when it returns.
    KernelFree(array);
    Deliver(task, Msg(100, 0, 0, 0, host, sizeof host));
    EXPECT_EQ(0, task.Dns());
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(L"DNSOK:cdn.example-1.2.3.4-5.6.7.8-PROXY", events[0]);
    EXPECT_EQ(L"DNSERR:cdn.example", events[1]);

    // Connection 11 goes through 101, a 102 with status 200 and then a 104 with code 20203. Each
    // of the three counters must end at exactly 1, and the failure of one connection must not fail
    // the task.
    Deliver(task, Msg(101, 11));
    Deliver(task, Msg(102, 11, 200));
    Deliver(task, Msg(104, 11, 20203));
    EXPECT_EQ(1, task.DnCount());
    EXPECT_EQ(1, task.HttpNum());
    EXPECT_EQ(1, task.DnFailCount());
    EXPECT_EQ(20203, task.LastError());  // recorded only
    EXPECT_EQ(FSTATUS_RUNNING, task.FStatus());

    // An owner in the piece map leaves it with the release message and with a refused header.
    PieceMgr& map = *task.Pieces();
    // The owner is put into the map directly, so the test sees its removal without having to run a
    // connection.
    ASSERT_EQ(1, map.InitCid(12, 1, 80));
    Deliver(task, Msg(105, 12));
    EXPECT_EQ(nullptr, map.FindOwner(12));
    ASSERT_EQ(1, map.InitCid(13, 1, 80));
    Deliver(task, Msg(102, 13, 404));
    EXPECT_EQ(nullptr, map.FindOwner(13));

    // Data after the task has completed: the connection is dropped and the block freed.
    ASSERT_EQ(1, map.InitCid(14, 1, 80));
    Deliver(task, Msg(304, 1, 0));
    ASSERT_EQ(FSTATUS_COMPLETE, task.FStatus());
    bool kept = true;
    uint8_t bytes[100] = {};
    // By now the file has its final name, so late data may not be written. The handler leaves the
    // block to Deliver, removes owner 14 and posts no write.
    Deliver(task, Msg(103, 14, 0, 0, bytes, sizeof bytes), &kept);
    EXPECT_FALSE(kept);
    EXPECT_EQ(nullptr, map.FindOwner(14));
    EXPECT_EQ(nullptr, Last(DISK_WRITE));
}

TEST_F(TaskEvents, PeerDataRequestsAndMetadata)
{
    // The peer manager's links adopt a peer that connects.
    P2PMgr::Env().links.adopt = [](uint32_t, const PeerLinkSpec&) { return 1; };
    P2SPTask task;
    ASSERT_EQ(0, task.Init(1, PeerAddress(), target, nullptr));
    // Metadata: too long is ignored, the right one is loaded and kept in the side file.
    std::vector<uint8_t> huge(204801, 'x');
    // 204801 is 200 * 1024 + 1 bytes. The origin stays at none, so the valid torrent can still be
    // loaded afterwards.
    Deliver(task, Msg(KMSG_METADATA_RESPONSE, 7, 0, 0, huge.data(), huge.size()));
    EXPECT_EQ(TORRENT_NONE, task.TorrentOrigin());
    LoadTorrentByPeer(task);
    EXPECT_EQ(torrent.size(), task.Files()->GetTorrentSize());

    PieceMgr& map = *task.Pieces();
    // Bitmaps for six pieces, highest bit first: 0xFC is 11111100, which has all six pieces and
    // leaves the two spare bits clear.
    std::vector<uint8_t> none(1, 0), all(1, 0xFC);
    // The peer connects to us: the peer manager adopts it and the piece map knows its CID.
    PeerLinkFacts incoming{};
    incoming.ip = 0x0100007F;
    incoming.port = 5000;
    incoming.version = 63;
    // A peer id is exactly 20 bytes with no terminator, which is why the copy does not use the
    // string's own length.
    memcpy(incoming.peerId, "KyvP0063abcdefghijkl", 20);
    Deliver(task, Msg(KMSG_INCOMING_PEER, 5, 0, 0, &incoming, sizeof incoming));
    // The adopt service is needed only while the peer connects. From here the test watches disk
    // commands and the piece map, so the defaults are put back.
    P2PMgr::Env() = P2PMgr::Services();
    ASSERT_EQ(1u, task.Peers()->ConnectionCount());
    // The CID is read back from the peer's record rather than assumed to be the 5 in the message.
    const CID peer = task.Peers()->Records().front()->cid;
    ASSERT_NE(nullptr, map.FindOwner(peer));
    // An empty bitmap first, so that bit 3 can only have come from the HAVE message that follows.
    Deliver(task, Msg(KMSG_BITFIELD, peer, 0, 0, none.data(), 1));
    EXPECT_FALSE(map.FindOwner(peer)->bits.GetBit(3));
    Deliver(task, Msg(KMSG_HAVE, peer, 3));
    EXPECT_TRUE(map.FindOwner(peer)->bits.GetBit(3));
    // The peer must have pieces on offer before AllocSlice can hand it one.
    Deliver(task, Msg(KMSG_BITFIELD, peer, 0, 0, all.data(), 1));

    // A slice arrives: written through the disk thread at index x piece length + begin.
    uint32_t piece, begin, end;
    ASSERT_EQ(1, map.AllocSlice(peer, &piece, &begin, &end));
    bool kept = false;
    // Widened before the multiplication, so offsets stay right for files beyond 4 GiB. Piece 2
    // with begin 0 would be offset 32768.
    uint64_t at = uint64_t(piece) * kBlock + begin;
    Deliver(task, Msg(KMSG_PIECE_DATA, peer, piece, begin, data.data() + at, end - begin), &kept);
    // The received block itself travels on to the disk queue without a copy, so the handler has
    // taken it and Deliver must not free it.
    EXPECT_TRUE(kept);
    ASSERT_NE(nullptr, Last(DISK_WRITE));
    EXPECT_EQ(at, Last(DISK_WRITE)->value);
    EXPECT_EQ(end - begin, Last(DISK_WRITE)->size);
    // posted has not been cleared since the task was created, so this only shows that the piece
    // hashes were handed over at some time up to now.
    EXPECT_NE(nullptr, Last(DISK_PIECE_HASHES));
    EXPECT_EQ(uint64_t(end - begin), map.PeerBytes());

    // Requests: only verified pieces, only inside the piece, only inside the file.
    Deliver(task, Msg(302, 1, 1, 0));
    struct Req
    {
        uint32_t index, begin, length;
        bool served;
    } reqs[] = {
        {1, 0, kBlock, true},     {1, 100, 1000, true},     {2, 0, 1000, false},  // piece 2 not verified
        {1, 16000, 1000, false},  {1, 0, 0, false},         {6, 0, 100, false},
        {9, 0, 100, false},
    };
    for (const Req& r : reqs) {
        // Without this a refused request would find the read of an earlier row and look served.
        posted.clear();
        KernelMsg msg = Msg(KMSG_REQUEST, peer, r.index, r.begin);
        msg.size = r.length;
        Deliver(task, msg);
        const Posted* read = Last(DISK_READ);
        EXPECT_EQ(r.served, read != nullptr) << r.index << " " << r.begin << " " << r.length;
        if (read && r.served) {
            EXPECT_EQ(uint64_t(r.index) * kBlock + r.begin, read->value);
            EXPECT_EQ(r.length, read->size);
        }
    }
    // The last piece is short (100 bytes): a request past its end is refused.
    Deliver(task, Msg(302, 5, 1, 0));
    posted.clear();
    KernelMsg last = Msg(KMSG_REQUEST, peer, 5, 0);
    // One byte more than the piece holds, though well within the normal piece length. The limit
    // must come from the real length of the last piece.
    last.size = 101;
    Deliver(task, last);
    EXPECT_EQ(nullptr, Last(DISK_READ));
}

// Requests for a piece share one read of the whole piece. The test follows them while they wait,
// when the read succeeds, when the piece is already in memory and when the read fails.
TEST_F(TaskEvents, SeedingReadsAPieceOnceForAllItsRequests)
{
    // 4 MiB + 100: pieces of two blocks.
    const uint32_t kPiece = 2 * kBlock;
    data = RandomBytes(4 * 1048576 + 100, 23);
    torrent = MakeTorrent(data, &hash, kPiece);
    struct Sent
    {
        CID cid;
        uint32_t index, begin, length;
        std::vector<uint8_t> bytes;
    };
    std::vector<Sent> sent;
    P2PMgr::Env().links.adopt = [](uint32_t, const PeerLinkSpec&) { return 1; };
    // Copies the bytes at once, so the comparison further down does not depend on the sender's
    // buffer still being there.
    P2PMgr::Env().links.sendPiece = [&sent](CID cid, uint32_t index, uint32_t begin, uint32_t length,
                                            const uint8_t* bytes) {
        sent.push_back(Sent{cid, index, begin, length, std::vector<uint8_t>(bytes, bytes + length)});
        return 1;
    };
    P2SPTask task;
    ASSERT_EQ(0, task.Init(1, PeerAddress(), target, nullptr));
    LoadTorrentByPeer(task);
    // Checks that the torrent's own piece length was taken over; all the offsets below are
    // computed from it.
    ASSERT_EQ(kPiece, task.Pieces()->Geometry().pieceLength);
    PeerLinkFacts incoming{};
    incoming.ip = 0x0100007F;
    incoming.port = 5000;
    incoming.version = 63;
    memcpy(incoming.peerId, "KyvP0063abcdefghijkl", 20);
    Deliver(task, Msg(KMSG_INCOMING_PEER, 5, 0, 0, &incoming, sizeof incoming));
    ASSERT_EQ(1u, task.Peers()->ConnectionCount());
    const CID peer = task.Peers()->Records().front()->cid;
    Deliver(task, Msg(KMSG_HANDSHAKE_DONE, peer));
    Deliver(task, Msg(302, 3, 1, 0));  // piece 3 verified
    auto request = [&](uint32_t begin, uint32_t length) {
        KernelMsg msg = Msg(KMSG_REQUEST, peer, 3, begin);
        msg.size = length;
        Deliver(task, msg);
    };
    // Counts over the whole list. posted is not cleared between the requests, so a read too many
    // at any point would still show.
    auto reads = [&] {
        size_t n = 0;
        for (const Posted& p : posted)
            n += p.type == DISK_READ;
        return n;
    };
    // 3 * 32768 = 98304, the start of piece 3. The read's result is matched to the waiting
    // requests through this offset.
    const uint64_t at = 3ull * kPiece;
    posted.clear();
    // Three requests of the piece while its read is under way: one read of the whole piece.
    request(0, kBlock);
    request(kBlock, kBlock);
    request(100, 1000);
    ASSERT_EQ(1u, reads());
    EXPECT_EQ(at, Last(DISK_READ)->value);
    // The first request was for half the piece, yet the read covers all 32768 bytes, so the second
    // block needs no read of its own.
    EXPECT_EQ(kPiece, Last(DISK_READ)->size);
    EXPECT_TRUE(sent.empty());
    // The read comes back under the reserved id: every waiting request is answered, in order.
    Deliver(task, Msg(KMSG_READ_DONE, kReservedCid, at, 1, data.data() + at, kPiece));
    // A later request of the piece is answered from memory.
    request(kBlock, 500);
    EXPECT_EQ(1u, reads());
    const uint32_t want[][2] = {{0, kBlock}, {kBlock, kBlock}, {100, 1000}, {kBlock, 500}};
    ASSERT_EQ(4u, sent.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(peer, sent[i].cid);
        EXPECT_EQ(3u, sent[i].index);
        EXPECT_EQ(want[i][0], sent[i].begin);
        // The length is asserted, not just expected, because the comparison after it reads that
        // many bytes from the stored copy.
        ASSERT_EQ(want[i][1], sent[i].length);
        EXPECT_EQ(0, memcmp(sent[i].bytes.data(), data.data() + at + want[i][0], want[i][1])) << i;
    }
    // A failed read of another piece: each waiting request goes to the disk on its own.
    Deliver(task, Msg(302, 5, 1, 0));
    posted.clear();
    KernelMsg first = Msg(KMSG_REQUEST, peer, 5, 0);
    first.size = kBlock;
    Deliver(task, first);
    KernelMsg second = Msg(KMSG_REQUEST, peer, 5, kBlock);
    second.size = kBlock;
    Deliver(task, second);
    // Both requests wait on the same read, as before; only its outcome differs this time.
    ASSERT_EQ(1u, reads());
    // p3 is 0 for a failed read and there is no data, only the offset to tell which piece it was.
    Deliver(task, Msg(KMSG_READ_DONE, kReservedCid, 5ull * kPiece, 0));
    // The failed piece read plus one read for each of the two waiting requests. One bad spot in
    // the piece thus does not cost the peer the other block.
    ASSERT_EQ(3u, reads());
    // The fallback reads are posted in request order, so the newest is the second block: 5 * 32768
    // + 16384 = 180224.
    EXPECT_EQ(5ull * kPiece + kBlock, Last(DISK_READ)->value);
    EXPECT_EQ(kBlock, Last(DISK_READ)->size);
    // Still the four answers from piece 3: the fallback reads have only been asked for, and
    // nothing goes out before their data is back.
    EXPECT_EQ(4u, sent.size());
}

TEST_F(TaskEvents, TheRequestsOfOneReadAreAnsweredInOneCallInOrder)
{
    // Pieces of two blocks; the requests of one read arrive as one message 209.
    const uint32_t kPiece = 2 * kBlock;
    data = RandomBytes(4 * 1048576 + 100, 29);
    torrent = MakeTorrent(data, &hash, kPiece);
    // One call of sendPieces: the list of blocks and a single buffer holding their bytes one after
    // the other.
    struct Call
    {
        CID cid;
        std::vector<PeerBlockRef> blocks;
        std::vector<uint8_t> bytes;
    };
    std::vector<Call> calls;
    int single = 0;
    P2PMgr::Env().links.adopt = [](uint32_t, const PeerLinkSpec&) { return 1; };
    // Counts answers sent one by one. With sendPieces available it must stay at 0, which is
    // checked at the end.
    P2PMgr::Env().links.sendPiece = [&single](CID, uint32_t, uint32_t, uint32_t, const uint8_t*) { return ++single; };
    P2PMgr::Env().links.sendPieces = [&calls](CID cid, const std::vector<PeerBlockRef>& blocks, const uint8_t* bytes,
                                              size_t size) {
        calls.push_back(Call{cid, blocks, std::vector<uint8_t>(bytes, bytes + size)});
        return 1;
    };
    P2SPTask task;
    ASSERT_EQ(0, task.Init(1, PeerAddress(), target, nullptr));
    LoadTorrentByPeer(task);
    PeerLinkFacts incoming{};
    incoming.ip = 0x0100007F;
    incoming.port = 5000;
    incoming.version = 63;
    memcpy(incoming.peerId, "KyvP0063abcdefghijkl", 20);
    Deliver(task, Msg(KMSG_INCOMING_PEER, 5, 0, 0, &incoming, sizeof incoming));
    ASSERT_EQ(1u, task.Peers()->ConnectionCount());
    const CID peer = task.Peers()->Records().front()->cid;
    Deliver(task, Msg(KMSG_HANDSHAKE_DONE, peer));
    Deliver(task, Msg(302, 3, 1, 0));  // pieces 3 and 4 verified, 2 not
    Deliver(task, Msg(302, 4, 1, 0));
    auto batch = [&](std::vector<PeerBlockRef> requests) {
        // Each record is three 32-bit numbers, index, begin and length, in the machine's own byte
        // order. The batch form is told apart by having a data block; p2 and p3 stay 0.
        std::vector<uint8_t> records(requests.size() * kPeerRequestRecord);
        for (size_t i = 0; i < requests.size(); ++i) {
            const uint32_t v[3] = {requests[i].index, requests[i].begin, requests[i].length};
            memcpy(records.data() + i * kPeerRequestRecord, v, kPeerRequestRecord);
        }
        Deliver(task, Msg(KMSG_REQUEST, peer, 0, 0, records.data(), records.size()));
    };
    auto check = [&](const Call& call, const std::vector<PeerBlockRef>& want) {
        EXPECT_EQ(peer, call.cid);
        ASSERT_EQ(want.size(), call.blocks.size());
        // Position in the joined buffer. It moves on by each block's length, so a block missing or
        // out of order makes the comparison of the following ones fail.
        size_t at = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(want[i].index, call.blocks[i].index) << i;
            EXPECT_EQ(want[i].begin, call.blocks[i].begin) << i;
            ASSERT_EQ(want[i].length, call.blocks[i].length) << i;
            ASSERT_LE(at + want[i].length, call.bytes.size());
            EXPECT_EQ(0, memcmp(call.bytes.data() + at, data.data() + uint64_t(want[i].index) * kPiece + want[i].begin,
                                want[i].length))
                << i;
            at += want[i].length;
        }
        // Nothing may be left over: the buffer is exactly the sum of the listed lengths.
        EXPECT_EQ(at, call.bytes.size());
    };
    // Pieces 3 and 4 not read yet: one read each, every request waits, nothing is sent.
    posted.clear();
    // The requests are mixed on purpose. Piece 2 is refused without spoiling the batch, and the
    // second request for piece 3 joins the read started by the first, which leaves two reads for
    // four requests.
    batch({{3, 0, kBlock}, {2, 0, kBlock}, {4, kBlock, kBlock}, {3, kBlock, kBlock}});
    size_t reads = 0;
    for (const Posted& p : posted)
        reads += p.type == DISK_READ;
    EXPECT_EQ(2u, reads);
    EXPECT_TRUE(calls.empty());
    // Each read answers its piece's waiting requests in one call.
    Deliver(task, Msg(KMSG_READ_DONE, kReservedCid, 3ull * kPiece, 1, data.data() + 3ull * kPiece, kPiece));
    ASSERT_EQ(1u, calls.size());
    // The wait list belongs to the piece: the request for piece 4 that came between these two is
    // not answered with them.
    check(calls[0], {{3, 0, kBlock}, {3, kBlock, kBlock}});
    Deliver(task, Msg(KMSG_READ_DONE, kReservedCid, 4ull * kPiece, 1, data.data() + 4ull * kPiece, kPiece));
    ASSERT_EQ(2u, calls.size());
    check(calls[1], {{4, kBlock, kBlock}});
    // From memory: the whole batch in one call, in the order asked; the refused one (piece 2)
    // and one past the piece's end are left out.
    calls.clear();
    // Both pieces are in memory by now. The fourth request ends at 16384 + 16385 = 32769, one byte
    // past the piece.
    batch({{4, 0, kBlock}, {2, 0, kBlock}, {3, 100, 1000}, {3, kBlock, kBlock + 1}, {3, 0, kBlock}});
    ASSERT_EQ(1u, calls.size());
    check(calls[0], {{4, 0, kBlock}, {3, 100, 1000}, {3, 0, kBlock}});
    EXPECT_EQ(0, single);
    // One, two and two full blocks over the three calls plus the 1000 bytes: 82920. Refused
    // requests add nothing.
    EXPECT_EQ(5 * kBlock + 1000, task.Peers()->Records().front()->bytesSent);
}

TEST_F(TaskEvents, PeersAreAskedForNothingWhileTheDiskIsBehindAndAgainOnceItCatchesUp)
{
    // Exactly at the limit, which already counts as behind; one byte less, further down, lets
    // requests through.
    int64_t backlog = P2SPTask::kPeerDiskHold;
    // Captured by reference, so the later assignments to backlog take effect without installing
    // the service again.
    P2SPTask::Env().diskWriteBacklog = [&backlog] { return backlog; };
    std::vector<PeerBlockRef> asked;
    P2PMgr::Env().links.adopt = [](uint32_t, const PeerLinkSpec&) { return 1; };
    // Single and batched requests land in the same list, so the test does not depend on which form
    // the task chooses.
    P2PMgr::Env().links.sendRequest = [&asked](CID, uint32_t index, uint32_t begin, uint32_t length) {
        asked.push_back({index, begin, length});
        return 1;
    };
    P2PMgr::Env().links.sendRequests = [&asked](CID, const std::vector<PeerBlockRef>& blocks) {
        asked.insert(asked.end(), blocks.begin(), blocks.end());
        return 1;
    };
    P2SPTask task;
    ASSERT_EQ(0, task.Init(1, PeerAddress(), target, nullptr));
    ASSERT_EQ(1, task.Start());
    LoadTorrentByPeer(task);
    PeerLinkFacts incoming{};
    incoming.ip = 0x0100007F;
    incoming.port = 5000;
    incoming.version = 63;
    memcpy(incoming.peerId, "KyvP0063abcdefghijkl", 20);
    Deliver(task, Msg(KMSG_INCOMING_PEER, 5, 0, 0, &incoming, sizeof incoming));
    ASSERT_EQ(1u, task.Peers()->ConnectionCount());
    const CID peer = task.Peers()->Records().front()->cid;
    Deliver(task, Msg(KMSG_HANDSHAKE_DONE, peer));
    std::vector<uint8_t> all(1, 0xFC);
    // Everything a request needs except the disk is now in place once the unchoke arrives, so an
    // empty list below can only be due to the backlog.
    Deliver(task, Msg(KMSG_BITFIELD, peer, 0, 0, all.data(), all.size()));
    // The disk thread is a hold behind: the unchoke and the tick ask nothing.
    Deliver(task, Msg(KMSG_UNCHOKE, peer));
    task.OnTimer(false);
    EXPECT_TRUE(asked.empty());
    // Just under the hold: the next tick asks.
    backlog = P2SPTask::kPeerDiskHold - 1;
    task.OnTimer(false);
    ASSERT_EQ(1u, asked.size());
    // The block comes while the disk is behind again: it is written, nothing more is asked...
    backlog = P2SPTask::kPeerDiskHold;
    // A copy, not a reference: asked grows again later and its elements may move.
    const PeerBlockRef first = asked[0];
    const uint64_t at = uint64_t(first.index) * task.Pieces()->Geometry().pieceLength + first.begin;
    posted.clear();
    // The hold stops new requests only. A block already asked for must still be accepted, or its
    // transfer would be wasted.
    Deliver(task, Msg(KMSG_PIECE_DATA, peer, first.index, first.begin, data.data() + at, first.length));
    EXPECT_NE(nullptr, Last(DISK_WRITE));
    EXPECT_EQ(1u, asked.size());
    // ...until a piece result shows the disk thread has caught up.
    backlog = 0;
    Deliver(task, Msg(KMSG_PIECE_FINISHED, first.index, 1, 0));
    // The second request comes from the piece result itself, with no tick in between, so the
    // connection does not sit idle until the next timer.
    ASSERT_EQ(2u, asked.size());
    // The finished block is done and must not be asked for twice.
    EXPECT_FALSE(asked[1].index == first.index && asked[1].begin == first.begin);
}

TEST_F(TaskEvents, FinishTextAndFailureList)
{
    P2SPTask task;
    wchar_t text[1024];
    EXPECT_EQ(0, task.GetFinishMessage(text, 1024));  // no piece map
    ASSERT_EQ(0, task.Init(7, HttpAddress(), target, nullptr));
    EXPECT_EQ(0, task.GetFinishMessage(nullptr, 1024));
    EXPECT_EQ(0, task.GetFinishMessage(text, 0));
    ASSERT_EQ(1, task.GetFinishMessage(text, 1024));
    std::wstring s = text;
    // Must be found at position 0, so the order of these leading fields is fixed as well as their
    // values.
    EXPECT_EQ(0u, s.find(L"TaskID|7,ErrorCode|0,LineNo|0,DnCount|0,HttpNum|0,DnFailCount|0,FStatus|0,IsTorrent|0,"));
    EXPECT_NE(std::wstring::npos, s.find(L",VXMode|2,"));
    EXPECT_NE(std::wstring::npos, s.find(L",DNS|2,"));
    // "HttpMgrFail|0" is 13 characters long, so this position means that the text ends with it.
    // With no failures recorded no IP entry follows.
    EXPECT_EQ(s.size() - 13, s.rfind(L"HttpMgrFail|0"));
    EXPECT_EQ(std::wstring::npos, s.find(L"IP|"));

    task.RecordFailure(0x04030201, 20203);  // 1.2.3.4
    task.RecordFailure(0x05030201, 20301);
    task.RecordFailure(0x06030201, 20302);
    ASSERT_EQ(1, task.GetFinishMessage(text, 1024));
    s = text;
    // Addresses are printed as plain decimal numbers: 0x04030201 is 67305985. While there is room,
    // entries stand in the order in which they were recorded.
    EXPECT_NE(std::wstring::npos, s.find(L"HttpMgrFail|0,IP|67305985,ER|20203,IP|84083201,ER|20301,IP|100860417,ER|20302"));
    EXPECT_EQ(s.size() - 22, s.rfind(L",IP|100860417,ER|20302"));
    // Eight more make eleven for a list of ten. The last one, i = 7, takes the slot of the oldest,
    // so the text now begins with 0x0A000008 = 167772168 and goes on with the second of the
    // earlier entries.
    for (uint32_t i = 0; i < 8; ++i)
        task.RecordFailure(0x0A000000 + i + 1, i);
    ASSERT_EQ(1, task.GetFinishMessage(text, 1024));
    s = text;
    EXPECT_NE(std::wstring::npos, s.find(L"HttpMgrFail|0,IP|167772168,ER|7,IP|84083201,ER|20301,"));
    size_t entries = 0;
    // The leading comma is part of the pattern, so only entry starts are counted.
    for (size_t at = s.find(L",IP|"); at != std::wstring::npos; at = s.find(L",IP|", at + 1))
        ++entries;
    EXPECT_EQ(10u, entries);

    // A short buffer gets the beginning of the text, terminated.
    wchar_t small[20];
    // Filled with a visible character, so the terminator found below must have been written by the
    // call.
    wmemset(small, L'#', 20);
    ASSERT_EQ(1, task.GetFinishMessage(small, 20));
    // 19 characters plus the terminator fill the 20 places exactly.
    EXPECT_EQ(std::wstring(L"TaskID|7,ErrorCode|"), std::wstring(small));
}

// ---- Through the disk thread ----

TEST_F(TaskEvents, APieceReachesTheDiskOnlyInsideARequestOfItsConnectionAtItsCursor)
{
    P2PMgr::Env().links.adopt = [](uint32_t, const PeerLinkSpec&) { return 1; };
    P2SPTask task;
    ASSERT_EQ(0, task.Init(1, PeerAddress(), target, nullptr));
    LoadTorrentByPeer(task);
    PieceMgr& map = *task.Pieces();
    CID peers[2];
    for (int i = 0; i < 2; ++i) {
        PeerLinkFacts incoming{};
        // Raises the top byte by one for the second peer, so the two differ in address as well as
        // in id.
        incoming.ip = 0x0100007F + (i << 24);
        incoming.port = 5000;
        memcpy(incoming.peerId, i ? "KyvP0063bbbbbbbbbbbb" : "KyvP0063aaaaaaaaaaaa", 20);
        Deliver(task, Msg(KMSG_INCOMING_PEER, 5 + i, 0, 0, &incoming, sizeof incoming));
        // The newest record is at the back, so each round picks up the peer that has just been
        // added.
        peers[i] = task.Peers()->Records().back()->cid;
        const uint8_t all = 0xFC;
        Deliver(task, Msg(KMSG_BITFIELD, peers[i], 0, 0, &all, 1));
    }
    const CID a = peers[0], b = peers[1];
    uint32_t piece, begin, end;
    // Only the first peer gets a request. The second has the same pieces but was asked for
    // nothing.
    ASSERT_EQ(1, map.AllocSlice(a, &piece, &begin, &end));
    // The modulus keeps other among the five full pieces, so a kBlock long answer fits it. It
    // never equals piece: 4 gives 0 and 5 gives 1.
    const uint32_t length = end - begin, half = length / 2, other = (piece + 1) % 5;
    ASSERT_GT(half, 0u);
    struct Row
    {
        CID cid;
        uint32_t piece, begin, length;
        bool written;
    } rows[] = {
        {b, piece, begin, length, false},                // another connection's request
        {a, other, 0, kBlock, false},                    // never asked for
        {a, piece, begin + 1, length - 1, false},        // not where the request goes on
        {a, piece, begin, length + 1, false},            // longer than the request
        {a, piece, begin, half, true},                   // the first part
        {a, piece, begin, half, false},                  // the same part again
        {a, piece, begin + half, length - half, true},   // the rest
        {a, piece, begin, length, false},                // the slice is done
    };
    // One byte longer than a block, for the row that sends too much. The content is filler,
    // because no disk thread is there to hash it.
    std::vector<uint8_t> bytes(kBlock + 1, 0x5A);
    for (const Row& r : rows) {
        posted.clear();
        bool kept = false;
        Deliver(task, Msg(KMSG_PIECE_DATA, r.cid, r.piece, r.begin, bytes.data(), r.length), &kept);
        EXPECT_EQ(r.written, Last(DISK_WRITE) != nullptr) << r.cid << " " << r.piece << " " << r.begin << " " << r.length;
        // A refused block stays with Deliver and is freed there, an accepted one goes to the disk
        // queue; a mismatch would be a leak or a double free.
        EXPECT_EQ(r.written, kept);
    }
    EXPECT_EQ(uint64_t(length), map.PeerBytes());
    // The whole piece has been received, so its block must carry the mark -1. A piece number can
    // be used as block number here since each piece has one block.
    EXPECT_EQ(-1, map.BlockMark(piece));
}

TEST_F(TaskEvents, BlocksInARowOfOneConnectionGoToTheDiskInOneWrite)
{
    // 4 MiB + 100: pieces of two blocks (129 pieces).
    const uint32_t kPiece = 2 * kBlock;
    data = RandomBytes(4 * 1048576 + 100, 29);
    torrent = MakeTorrent(data, &hash, kPiece);
    P2PMgr::Env().links.adopt = [](uint32_t, const PeerLinkSpec&) { return 1; };
    P2SPTask task;
    ASSERT_EQ(0, task.Init(1, PeerAddress(), target, nullptr));
    LoadTorrentByPeer(task);
    PieceMgr& map = *task.Pieces();
    ASSERT_EQ(kPiece, map.Geometry().pieceLength);
    PeerLinkFacts incoming{};
    incoming.ip = 0x0100007F;
    incoming.port = 5000;
    memcpy(incoming.peerId, "KyvP0063aaaaaaaaaaaa", 20);
    Deliver(task, Msg(KMSG_INCOMING_PEER, 5, 0, 0, &incoming, sizeof incoming));
    const CID a = task.Peers()->Records().back()->cid;
    // 129 pieces are 16 full bytes and one bit more, so the last byte is 0x80 and its seven spare
    // bits stay clear.
    std::vector<uint8_t> all(17, 0xFF);
    all[16] = 0x80;
    Deliver(task, Msg(KMSG_BITFIELD, a, 0, 0, all.data(), all.size()));
    // Requests of this peer: two that follow each other inside a piece, or else one of a whole
    // piece (its two blocks come in one message all the same).
    struct Slice
    {
        uint32_t piece, begin, end;
    };
    std::vector<Slice> slices;
    uint32_t piece = 0, begin = 0, end2 = 0;
    // Takes slices until together they cover one whole piece, with at most 12 tries. Slices that
    // are not used stay requested, which does no harm here.
    for (int n = 0; n < 12 && !end2; ++n) {
        Slice s{};
        if (!map.AllocSlice(a, &s.piece, &s.begin, &s.end))
            break;
        // Compares the new slice with the earlier ones of the same piece. They touch when one ends
        // where the other begins, whichever was handed out first.
        for (const Slice& o : slices)
            if (o.piece == s.piece && (o.end == s.begin || s.end == o.begin)) {
                piece = s.piece;
                begin = std::min(o.begin, s.begin);
                end2 = std::max(o.end, s.end);
            }
        if (!end2 && s.end - s.begin == kPiece) {
            piece = s.piece;
            begin = s.begin;
            end2 = s.end;
        }
        slices.push_back(s);
    }
    // Also catches a search without a match: end2 is then still 0 and the difference cannot be a
    // full piece.
    ASSERT_EQ(kPiece, end2 - begin);
    std::vector<uint8_t> bytes(end2 - begin + 1, 0x5A);
    // One byte past the second request: none of it is taken.
    posted.clear();
    bool kept = true;
    // The message is taken or refused as a whole. Even the part that was requested is dropped, and
    // the requests must remain open for the next delivery to succeed.
    Deliver(task, Msg(KMSG_PIECE_DATA, a, piece, begin, bytes.data(), end2 - begin + 1), &kept);
    EXPECT_EQ(nullptr, Last(DISK_WRITE));
    EXPECT_FALSE(kept);
    // Both blocks in one message: one write of it all, recorded.
    posted.clear();
    Deliver(task, Msg(KMSG_PIECE_DATA, a, piece, begin, bytes.data(), end2 - begin), &kept);
    EXPECT_TRUE(kept);
    size_t writes = 0;
    for (const Posted& p : posted)
        writes += p.type == DISK_WRITE;
    EXPECT_EQ(1u, writes);
    ASSERT_NE(nullptr, Last(DISK_WRITE));
    EXPECT_EQ(uint64_t(piece) * kPiece + begin, Last(DISK_WRITE)->value);
    EXPECT_EQ(end2 - begin, Last(DISK_WRITE)->size);
    EXPECT_EQ(uint64_t(end2 - begin), map.PeerBytes());
    // Turns the file offset into a block number, since with two blocks per piece the piece number
    // is no longer one. This is the first block of the written range.
    EXPECT_EQ(-1, map.BlockMark(static_cast<uint32_t>((uint64_t(piece) * kPiece + begin) / kBlock)));
}

// The same fixture with a running DiskScheduler. Commands go to the real thread, its results
// collect in sink, and Pump hands them to the task on the test's own thread, so the task itself is
// never entered by two threads.
class TaskOnDisk : public TaskEvents
{
protected:
    void SetUp() override
    {
        // Must run first, as it installs the services and the small data set that the next lines
        // replace. The torrent is rebuilt because the new data changes the info hash that
        // PeerAddress uses.
        TaskEvents::SetUp();
        data = RandomBytes(40 * kBlock + 1000, 23);
        torrent = MakeTorrent(data, &hash);
        // Looks up disk at each call, so commands reach the new scheduler after StartDisk has
        // replaced it.
        P2SPTask::Env().postDisk = [this](uint32_t task, uint32_t type, uint32_t p1, uint32_t p2, const void* d,
                                          uint32_t size, bool copy) {
            return disk->Post(task, type, p1, p2, d, size, copy);
        };
        StartDisk();
    }
    void TearDown() override
    {
        // The thread is stopped before the services and the fixture's members go away.
        disk->Stop();
        TaskEvents::TearDown();
    }
    void StartDisk()
    {
        // The old thread is stopped before the new scheduler is created, so the two never work on
        // the same files or report to the sink at the same time.
        if (disk)
            disk->Stop();
        disk.reset(new DiskScheduler(&sink));
        ASSERT_EQ(1, disk->Start());
    }
    // The task manager's part: the disk thread's results go to the task.
    void Pump(P2SPTask& task, DWORD waitMs = 50)
    {
        std::vector<RecordedMsg> got;
        sink.WaitFor(0xFFFFFFFF, got, waitMs);
        for (RecordedMsg& m : got) {
            // Rebuilds each recorded result with a kernel block of its own, because the handler
            // may keep it or Deliver will free it.
            KernelMsg msg = Msg(m.type, m.p1, m.p2, m.p3, m.data.data(), m.data.size());
            Deliver(task, msg);
        }
    }
    // Peers deliver slices until the piece map has nothing left or limit slices were given.
    uint32_t Download(P2SPTask& task, uint32_t limit, uint32_t corruptBlock = 0xFFFFFFFF)
    {
        PieceMgr& map = *task.Pieces();
        // Peer 30 offers every piece. Its owner goes straight into the piece map with no
        // connection behind it, since only the slices matter here.
        std::vector<uint8_t> bits(map.Geometry().pieceBytes, 0xFF);
        if (!map.FindOwner(30))
            map.InitPeerCid(30, 0x0200007F, 6000, bits.data(), int32_t(bits.size()), TRANSPORT_TCP, 63);
        uint32_t given = 0;
        DWORD start = GetTickCount();
        // The 30 seconds keep a task that is stuck from hanging the test; the caller then notices
        // by the count or the status.
        while (given < limit && task.IsContinueDownload() && GetTickCount() - start < 30000) {
            uint32_t piece, begin, end;
            // Having nothing to hand out is not the end: slices may wait for their disk result,
            // and a piece that fails its check becomes available again. So the loop waits for
            // results and retries.
            if (!map.AllocSlice(30, &piece, &begin, &end)) {
                Pump(task);
                continue;
            }
            ++given;
            // Uses kBlock as piece length, which fits because this fixture's torrent has one block
            // per piece.
            uint64_t at = uint64_t(piece) * kBlock + begin;
            std::vector<uint8_t> bytes(data.begin() + at, data.begin() + at + (end - begin));
            if (at / kBlock == corruptBlock) {
                bytes[10] ^= 0x77;
                // Damages the block only the first time, so the repeated delivery passes its hash
                // check.
                corruptBlock = 0xFFFFFFFF;
            }
            Deliver(task, Msg(KMSG_PIECE_DATA, 30, piece, begin, bytes.data(), bytes.size()));
            // Picks up results without waiting, so a bad piece is noticed while the download is
            // still going on.
            Pump(task, 0);
        }
        return given;
    }
    void Finish(P2SPTask& task)
    {
        DWORD start = GetTickCount();
        // Covers the steps after the last slice, the remaining checks and the rename, with the
        // same time limit.
        while (task.FStatus() == FSTATUS_RUNNING && GetTickCount() - start < 30000)
            Pump(task);
    }

    // Declared before disk and so destroyed after it: the scheduler holds a pointer to this
    // object.
    RecordingSink sink;
    std::unique_ptr<DiskScheduler> disk;
};

TEST_F(TaskOnDisk, CorruptBlockIsFetchedAgainAndTheFileEndsIdentical)
{
    P2SPTask task;
    ASSERT_EQ(0, task.Init(2, PeerAddress(), target, nullptr));
    LoadTorrentByPeer(task);
    ASSERT_EQ(1, task.Start());
    uint32_t blocks = task.Pieces()->Geometry().blockCount;
    // The limit is far above the 42 slices needed, so the download ends by itself. Block 17
    // arrives damaged once.
    uint32_t given = Download(task, 1000, 17);
    Finish(task);
    EXPECT_EQ(blocks + 1, given);  // one block twice
    EXPECT_EQ(FSTATUS_COMPLETE, task.FStatus());
    EXPECT_EQ(PLACE_RENAMED, task.LineNo());
    // The whole block counts as lost although only one byte was wrong, since a piece is checked as
    // a unit.
    EXPECT_EQ(uint64_t(kBlock), task.Pieces()->ErrorBytes());
    EXPECT_FALSE(FileExists(task.TempPath()));
    std::vector<uint8_t> written;
    ASSERT_TRUE(ReadWholeFile(target, written));
    EXPECT_TRUE(written == data);
    // A task with peers keeps its resume file for seeding: every piece verified.
    uint8_t buffer[64];
    // On entry the room in the buffer, on return the number of bytes used: 41 pieces need 6.
    int32_t count = sizeof buffer;
    uint64_t size = 0;
    EXPECT_EQ(0, task.Files()->LoadMemFile(buffer, &count, &size));
    EXPECT_EQ(6, count);
    EXPECT_EQ(0xFF, buffer[0]);
    // The 41st piece is the top bit of the last byte; the other seven bits are unused and clear.
    EXPECT_EQ(0x80, buffer[5]);
}

TEST_F(TaskOnDisk, StoppedTaskResumesFromItsResumeFileAndIgnoresADamagedOne)
{
    // The second round damages the resume file between the two runs and expects a full download in
    // place of a continued one.
    for (bool damage : {false, true}) {
        std::wstring memPath;
        std::vector<uint8_t> mem;
        uint32_t firstRun = 0;
        {
            P2SPTask task;
            ASSERT_EQ(0, task.Init(3, PeerAddress(), target, nullptr));
            LoadTorrentByPeer(task);
            ASSERT_EQ(1, task.Start());
            // Stops after 16 of the 41 slices, which leaves a partly filled file to resume.
            firstRun = Download(task, 16);
            // Let the disk thread report what it has.
            for (int i = 0; i < 10; ++i)
                Pump(task, 20);
            ASSERT_EQ(1, task.Pause());
            memPath = task.Files()->MemPath();
            EXPECT_EQ(16u, firstRun);
            EXPECT_EQ(16u, task.Pieces()->VerifiedCount());

            // The resume file of the stopped task, byte for byte.
            ASSERT_TRUE(ReadWholeFile(memPath, mem));
            // Layout of the file: 8 bytes size, 4 bytes piece count, 6 bytes bitmap, 4 bytes CRC,
            // 22 in all. The numbers are stored with the lowest byte first.
            const uint32_t pieces = 41, m = (pieces + 7) / 8;
            ASSERT_EQ(16u + m, mem.size());
            uint64_t storedSize = 0;
            memcpy(&storedSize, mem.data(), 8);
            EXPECT_EQ(uint64_t(data.size()), storedSize);
            EXPECT_EQ(pieces, uint32_t(mem[8] | mem[9] << 8 | mem[10] << 16 | mem[11] << 24));
            const BitField& verified = task.Pieces()->Verified();
            for (uint32_t i = 0; i < pieces; ++i)
                EXPECT_EQ(verified.GetBit(i), (mem[12 + i / 8] & (0x80 >> (i % 8))) != 0) << i;
            EXPECT_EQ(0, mem[12 + m - 1] & 0x7F);  // spare bits clear
            // The checksum covers everything before it, here 18 bytes, so damage to the size or
            // the count is noticed too.
            uint32_t crc = uint32_t(crc32(0, mem.data(), 12 + m));
            // The top byte is widened to unsigned before the shift, because 24 places would
            // otherwise move it into the sign bit of an int.
            EXPECT_EQ(crc, uint32_t(mem[12 + m] | mem[13 + m] << 8 | mem[14 + m] << 16 | uint32_t(mem[15 + m]) << 24));
        }
        if (damage) {
            // Flips the bit of piece 7. Size and count stay plausible, so only the checksum can
            // reveal the change.
            mem[12] ^= 0x01;  // the CRC no longer matches
            ASSERT_TRUE(WriteWholeFile(memPath, mem.data(), mem.size()));
        }
        // The engine starts again.
        StartDisk();
        P2SPTask task;
        // A new id, but the same address and target: the earlier state is found through the file
        // names, not through the task number.
        ASSERT_EQ(0, task.Init(4, PeerAddress(), target, nullptr));
        // The torrent comes from its side file, so no peer has to send it again, even when the
        // resume file is damaged.
        EXPECT_EQ(TORRENT_FROM_FILE, task.TorrentOrigin());
        EXPECT_TRUE(FileExists(task.TempPath()));  // the file is kept either way
        DownloadProgress progress;
        ASSERT_EQ(1, task.GetTaskInfo(&progress));
        // The first run got the 16 blocks from the end, the short last one among them.
        EXPECT_EQ(damage ? 0u : 15u * kBlock + 1000, progress.doneBytes);
        // Bytes carried over from the first run count as done but not as received in this run.
        EXPECT_EQ(0u, progress.runBytes);
        ASSERT_EQ(1, task.Start());
        uint32_t secondRun = Download(task, 1000);
        Finish(task);
        // 25 slices are missing after a good resume, and all 41 when the resume file was rejected.
        EXPECT_EQ(damage ? 41u : 41u - 16u, secondRun) << damage;
        EXPECT_EQ(FSTATUS_COMPLETE, task.FStatus());
        std::vector<uint8_t> written;
        ASSERT_TRUE(ReadWholeFile(target, written));
        EXPECT_TRUE(written == data) << damage;
        // Clean up for the next round.
        ASSERT_EQ(1, task.StopSeed());
        // Lets the disk thread finish and report what stopping the seed set off before the files
        // are removed.
        for (int i = 0; i < 5; ++i)
            Pump(task, 20);
        // Both side files have to go, or the next round's first task would start with a torrent
        // and pieces already present.
        task.Files()->DeleteMemFile();
        task.Files()->DeleteTorrentFile();
        // Windows refuses to delete a read-only file, so its attributes are reset first.
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        StartDisk();
        DeleteFileW(target.c_str());
    }
}

} // namespace
