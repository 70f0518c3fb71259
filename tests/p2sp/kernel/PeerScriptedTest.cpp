// The whole engine (Init, Login, a task with a torrent) against a scripted peer of this test
// that connects to the engine's listening port and speaks KyvP with the project's scrambler.
// Bad inputs through the task: a handshake for a hash no task has, one with the engine's own
// id, a bit-field of the wrong length, a have out of range, an unsolicited piece and one longer
// than its request, and 500 requests while the peer reads nothing. The task must still end
// byte-identical and keep the peer. Runs only inside tools/netns-run.sh with the tracker
// fixture and the STUN responder (peer-scripted-netns.sh); elsewhere it is skipped.
#include "p2sp/kernel/EngineHelpers.h"
#include "p2sp/kernel/P2SPApi.h"
#include "p2sp/net/ListenManager.h"
#include "p2sp/net/PeerScrambler.h"
#include "p2sp/sources/PeerWire.h"

#include "base/CSha1.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPiece = 16384;
constexpr uint32_t kPieces = 8;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// "/tmp/x" -> "Z:\tmp\x".
std::string WindowsPath(std::string unixPath)
{
    for (char& c : unixPath)
        if (c == '/')
            c = '\\';
    return "Z:" + unixPath;
}

// The scripted peer: one blocking socket, every wait bounded; frames cut by the engine's own
// cutter (heads unscrambled).
class ScriptedPeer : private PeerFrameSink
{
public:
    ~ScriptedPeer() { Close(); }
    bool ConnectTo(uint16_t port, int receiveBuffer = 0)
    {
        sock_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (receiveBuffer)
            setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                       sizeof receiveBuffer);
        DWORD ms = 500;
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Send(PeerBytes b)
    {
        ScrambleHeader(b.data(), b.data(), b.size() < kPeerScrambledHead ? b.size() : kPeerScrambledHead);
        for (size_t off = 0; off < b.size();) {
            int n = send(sock_, reinterpret_cast<const char*>(b.data() + off), int(b.size() - off), 0);
            if (n <= 0)
                return;
            off += size_t(n);
        }
    }
    // Reads for up to ms; false when the engine ended the connection.
    bool Pump(DWORD ms)
    {
        DWORD start = GetTickCount();
        while (!ended_ && GetTickCount() - start < ms) {
            uint8_t chunk[65536];
            int n = recv(sock_, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
            if (n == 0 || (n < 0 && WSAGetLastError() != WSAETIMEDOUT)) {
                ended_ = true;
                break;
            }
            if (n < 0)
                continue;
            buffer_.insert(buffer_.end(), chunk, chunk + n);
            int used = cutter_.Cut(buffer_.data(), buffer_.size(), *this);
            if (used < 0) {
                ended_ = true;
                break;
            }
            buffer_.erase(buffer_.begin(), buffer_.begin() + used);
        }
        return !ended_;
    }
    // Reads until pred holds, the connection ends or ms pass.
    template <typename Pred>
    bool PumpUntil(DWORD ms, Pred pred)
    {
        DWORD start = GetTickCount();
        while (!pred() && GetTickCount() - start < ms)
            if (!Pump(100))
                break;
        return pred();
    }
    void Close()
    {
        if (sock_ != INVALID_SOCKET)
            closesocket(sock_);
        sock_ = INVALID_SOCKET;
    }

    bool ended_ = false;
    bool gotHandshake = false;
    PeerHandshake handshake{};
    std::vector<PeerMessage> messages;     // data pointers not kept
    std::vector<std::vector<uint8_t>> data;  // the payload of each message

    size_t Count(uint8_t id) const
    {
        size_t n = 0;
        for (const PeerMessage& m : messages)
            n += m.id == id;
        return n;
    }

private:
    int OnHandshakeFrame(const uint8_t* h) override
    {
        gotHandshake = ParsePeerHandshake(h, &handshake);
        return 1;
    }
    int OnMessageFrame(const uint8_t* frame, size_t length) override
    {
        PeerMessage m;
        if (DecodePeerMessage(frame, length, &m) == PEER_DECODED) {
            data.emplace_back(m.data, m.data + m.dataLength);
            m.data = nullptr;
            messages.push_back(m);
        }
        return 1;
    }

    SOCKET sock_ = INVALID_SOCKET;
    PeerFrameCutter cutter_;
    std::vector<uint8_t> buffer_;
};

bool WaitFor(DWORD ms, bool (*pred)())
{
    DWORD start = GetTickCount();
    while (!pred() && GetTickCount() - start < ms)
        Sleep(50);
    return pred();
}

TEST(PeerScriptedNamespace, BadPeerInputsThroughTheTaskAreIgnoredAndTheFileEndsByteIdentical)
{
    const char* netns = getenv("KYV_NETNS");
    const char* torrents = getenv("KYV_TORRENT_DIR");
    if (!netns || std::string(netns) != "1" || !torrents)
        GTEST_SKIP() << "needs peer-scripted-netns.sh (tracker fixture and STUN in a namespace)";

    // The file, its torrent (one block per piece) where the fixture serves it, its hash.
    std::vector<uint8_t> file(kPieces * kPiece);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>((i * 7919u) >> 5);
    std::string hashes;
    for (uint32_t p = 0; p < kPieces; ++p) {
        uint8_t d[20];
        CSha1::Hash(file.data() + p * kPiece, kPiece, d);
        hashes.append(reinterpret_cast<char*>(d), 20);
    }
    uint8_t infoHash[20];
    CSha1::Hash(hashes.data(), hashes.size(), infoHash);
    const std::string hex = HashToHexA(infoHash);
    auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
    const std::string torrent = "d" + str("info") + "d" + str("length") + "i" + std::to_string(file.size()) + "e" +
                                str("piece length") + "i16384e" + str("pieces") + str(hashes) + "ee";
    std::string dir = WindowsPath(torrents);
    {
        FILE* f = fopen((dir + "\\" + hex + ".trt").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(torrent.data(), 1, torrent.size(), f);
        fclose(f);
    }
    const std::wstring target = Wide(dir) + L"\\scripted.bin";
    DeleteFileW(target.c_str());

    WSADATA wsa;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
    ASSERT_EQ(0, Init());
    Login();
    ASSERT_TRUE(WaitFor(20000, [] { return g_ListenPort != 0; })) << "the engine never listened";
    const uint16_t port = g_ListenPort;
    const int id = CreateP2SPTask(nullptr, (L"VUXEL://P2=" + Wide(hex) + L"|B2=" + std::to_wstring(file.size())).c_str(),
                                  target.c_str());
    ASSERT_GT(id, 0);
    StartTask(id);

    const char kId[21] = "KyvP0063scriptedpeer";
    // Handshakes the engine must refuse: it ends those connections.
    struct Refused
    {
        const char* what;
        bool ownId;
    } refused[] = {{"a hash no task has", false}, {"the engine's own peer id", true}};
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.what);
        ScriptedPeer bad;
        ASSERT_TRUE(bad.ConnectTo(port));
        uint8_t otherHash[20];
        memcpy(otherHash, infoHash, 20);
        otherHash[0] ^= 0xFF;
        bad.Send(BuildPeerHandshake(row.ownId ? infoHash : otherHash, row.ownId ? g_PeerId : kId));
        bad.PumpUntil(10000, [&] { return bad.ended_; });
        EXPECT_TRUE(bad.ended_) << "the connection stayed open";
        EXPECT_TRUE(bad.messages.empty());
    }

    // A good peer: the engine answers our handshake with its hash, the protocol name and its id.
    ScriptedPeer peer;
    ASSERT_TRUE(peer.ConnectTo(port));
    peer.Send(BuildPeerHandshake(infoHash, kId));
    ASSERT_TRUE(peer.PumpUntil(10000, [&] { return peer.gotHandshake; })) << "no handshake from the engine";
    EXPECT_TRUE(peer.handshake.nameMatches);
    EXPECT_EQ(0, memcmp(peer.handshake.infoHash, infoHash, 20));
    EXPECT_EQ(0, memcmp(peer.handshake.peerId, g_PeerId, 20));
    // A metadata request is answered with the torrent (the HTTP fetch may be slower).
    peer.Pump(300);
    if (peer.Count(PEER_META_REQUEST))
        peer.Send(BuildPeerMetaResponse(reinterpret_cast<const uint8_t*>(torrent.data()), torrent.size()));

    // A bit-field of the wrong length and a have beyond the last piece name no piece: the task
    // asks for nothing. An unsolicited piece is not written.
    const uint8_t twoBytes[2] = {0xFF, 0xFF};
    peer.Send(BuildPeerBitfield(twoBytes, sizeof twoBytes));
    peer.Send(BuildPeerHave(kPieces));
    std::vector<uint8_t> junk(kPiece, 0xEE);
    peer.Send(BuildPeerPiece(0, 0, junk.data(), junk.size()));
    EXPECT_TRUE(peer.Pump(1500)) << "the engine ended the connection on ignored input";
    EXPECT_EQ(0u, peer.Count(PEER_REQUEST)) << "a request after a wrong bit-field or have";
    EXPECT_EQ(0u, peer.Count(PEER_INTERESTED));
    DownloadProgress p{};
    ASSERT_EQ(1, GetTaskInfo(id, &p));
    EXPECT_EQ(0u, p.doneBytes);

    // Now every piece: the task asks, and gets each first answer too long by a block, then the
    // real one.
    const uint8_t all = 0xFF;
    peer.Send(BuildPeerBitfield(&all, 1));
    size_t answered = 0;
    DWORD start = GetTickCount();
    bool complete = false;
    while (!complete && GetTickCount() - start < 60000) {
        if (!peer.Pump(100))
            break;
        for (; answered < peer.messages.size(); ++answered) {
            const PeerMessage& m = peer.messages[answered];
            if (m.id != PEER_REQUEST || m.index >= kPieces || uint64_t(m.begin) + m.length > kPiece)
                continue;
            const uint8_t* at = file.data() + m.index * kPiece + m.begin;
            std::vector<uint8_t> longer(at, at + m.length);
            longer.insert(longer.end(), kPiece, 0xEE);
            peer.Send(BuildPeerPiece(m.index, m.begin, longer.data(), longer.size()));
            peer.Send(BuildPeerPiece(m.index, m.begin, at, m.length));
        }
        complete = GetTaskInfo(id, &p) == 1 && p.fStatus == 1;
    }
    ASSERT_TRUE(complete) << "the task did not complete from the scripted peer; done " << p.doneBytes;
    EXPECT_EQ(file.size(), p.peerBytes);
    EXPECT_GE(peer.Count(PEER_INTERESTED), 1u);
    {
        HANDLE h = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        std::vector<uint8_t> got(file.size() + 1);
        DWORD read = 0;
        ReadFile(h, got.data(), DWORD(got.size()), &read, nullptr);
        CloseHandle(h);
        got.resize(read);
        EXPECT_TRUE(got == file) << "the file is not byte-identical (" << read << " bytes)";
    }

    // Seeding: 500 requests from a second peer that reads nothing meanwhile (a small receive
    // window): what cannot be sent waits, at most 64 of it, and the rest is dropped; once the
    // peer reads, what comes is the right data and the connection stays.
    ScriptedPeer greedy;
    ASSERT_TRUE(greedy.ConnectTo(port, 4096));
    const char kId2[21] = "KyvP0063greedypeer00";
    greedy.Send(BuildPeerHandshake(infoHash, kId2));
    ASSERT_TRUE(greedy.PumpUntil(10000, [&] { return greedy.gotHandshake; }));
    greedy.Send(BuildPeerSimple(PEER_INTERESTED));
    for (uint32_t i = 0; i < 500; ++i)
        greedy.Send(BuildPeerRequest(i % kPieces, 0, kPiece));
    Sleep(3000);
    greedy.PumpUntil(20000, [&] {
        size_t before = greedy.Count(PEER_PIECE);
        greedy.Pump(1500);
        return greedy.Count(PEER_PIECE) == before;  // quiet for 1.5 s: everything came
    });
    EXPECT_FALSE(greedy.ended_) << "the engine ended the connection";
    size_t pieces = 0, wrong = 0;
    for (size_t i = 0; i < greedy.messages.size(); ++i) {
        const PeerMessage& m = greedy.messages[i];
        if (m.id != PEER_PIECE)
            continue;
        ++pieces;
        if (m.index >= kPieces || greedy.data[i].size() != kPiece ||
            memcmp(greedy.data[i].data(), file.data() + m.index * kPiece, kPiece) != 0)
            ++wrong;
    }
    printf("500 requests while not reading: %u pieces came\n", static_cast<unsigned>(pieces));
    EXPECT_EQ(0u, wrong);
    EXPECT_GE(pieces, 64u);
    EXPECT_LT(pieces, 500u) << "nothing was held back or dropped";

    peer.Close();
    greedy.Close();
    StopTask(id);
    RemoveTask(id);
    EXPECT_EQ(0, Uninit());
    WSACleanup();
}

} // namespace
