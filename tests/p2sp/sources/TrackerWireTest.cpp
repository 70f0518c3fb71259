// The tracker client against the tracker fixture over real UDP on 127.0.0.1:80, inside a network
// namespace of the test's own (tools/fixtures/tracker-wire.sh starts the fixture with a script
// and checks what it captured). Outside such a namespace the test is skipped. The client's port
// is bound to a plain Winsock socket of the test in place of the shared UDP port.
#include "p2sp/sources/TrackerClient.h"

#include "p2sp/kernel/KernelBlocks.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

bool InNamespace()
{
    const char* flag = std::getenv("KYV_NETNS");
    return flag && std::string(flag) == "1" && std::getenv("KYV_TRACKER_WIRE");
}

struct Wire
{
    SOCKET s = INVALID_SOCKET;
    uint32_t destIp = 0xFFFFFFFFu;
    uint16_t destPort = 80;
    std::vector<uint32_t> messages;
    TrackerClient client;

    Wire()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001);
        bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
        const char id[21] = "KyvP0063AABBCCDDEEFF";
        client.SetPeerId(id);
        client.SetHosts("tracker.wire", "agent.wire", 0x7F000001);
        TrackerClient::Port port;
        port.isOpen = [] { return true; };
        port.send = [this](const uint8_t* data, int length) {
            if (destIp == 0xFFFFFFFFu)
                return 0;
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(destIp);
            to.sin_port = htons(destPort);
            return sendto(s, reinterpret_cast<const char*>(data), length, 0, reinterpret_cast<sockaddr*>(&to),
                          sizeof to);
        };
        port.setDestination = [this](uint32_t ip, uint16_t p) {
            destIp = ip;
            destPort = p;
        };
        port.destinationIp = [this] { return destIp; };
        port.destinationPort = [this] { return destPort; };
        port.post = [this](char* block, int length, uint32_t operation) {
            sockaddr_in none = {};
            client.OnPosted(block, length, none, operation);
            return true;
        };
        port.kernel = [this](uint32_t type, int, uint32_t, uint32_t, uint32_t, const std::vector<uint8_t>&,
                             const std::vector<uint8_t>&) { messages.push_back(type); };
        port.natType = [] { return uint8_t(3); };
        port.listenPort = [] { return uint16_t(8090); };
        port.lanIp = [] { return 0x7F000001u; };
        port.lookup = [this](const std::string& host) { client.OnResolved(host, {0x7F000001u}); };
        client.SetPort(port);
    }
    ~Wire()
    {
        closesocket(s);
        WSACleanup();
    }

    // Receives and ticks until `done` or the bound.
    template <typename Done>
    bool PumpUntil(Done done, DWORD boundMs)
    {
        DWORD end = GetTickCount() + boundMs;
        while (!done()) {
            if (static_cast<int32_t>(GetTickCount() - end) > 0)
                return false;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s, &set);
            timeval wait = {0, 20000};
            if (select(0, &set, nullptr, nullptr, &wait) > 0) {
                char buffer[65535];
                sockaddr_in from = {};
                int fromLength = sizeof from;
                int got = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got > 0)
                    client.OnReceive(buffer, got, from);
            }
            client.OnTimer(GetTickCount());
        }
        return true;
    }
};

}  // namespace

TEST(TrackerWire, LoginThroughIgnoredRepliesThenQueryAndLogout)
{
    if (!InNamespace())
        GTEST_SKIP() << "needs the tracker fixture in a network namespace (tools/fixtures/tracker-wire.sh)";
    Wire wire;
    ASSERT_TRUE(wire.client.Login());
    // The fixture answers the first three sends of the login from another address, one byte
    // short and with a wrong length field: none of them counts, the login is resent after 2
    // and 4 s and the fourth send logs in.
    ASSERT_TRUE(wire.PumpUntil([&] { return wire.client.LoggedIn(); }, 20000));
    EXPECT_EQ(1u, std::count(wire.messages.begin(), wire.messages.end(), TrackerClient::kMsgLoginDone));
    ASSERT_TRUE(wire.client.QueryPeers(9, kHash));
    ASSERT_TRUE(wire.PumpUntil(
        [&] { return std::count(wire.messages.begin(), wire.messages.end(), TrackerClient::kMsgPeerList) == 1; },
        5000));
    EXPECT_TRUE(wire.client.Pending().empty());
    EXPECT_GT(wire.client.SendLogout(), 0);
    EXPECT_EQ(92u, wire.client.SequenceCounter());
}
