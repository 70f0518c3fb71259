/*
 * Runs a TrackerClient without a network or real time: the constructor fills a port with lambdas
 * that record sends, kernel messages and lookups in the rig and read its clock and flags. Tests
 * move the clock, feed datagrams in and look at what was recorded. LoginAndResolve comes before
 * AnswerLogin, which builds its reply from the last recorded login and delivers it from the
 * current destination.
 */
#include "TrackerTestSupport.h"

#include "p2sp/kernel/KernelBlocks.h"

#include <cstring>

TrackerRig::TrackerRig()
{
    const char id[21] = "KyvP0063AABBCCDDEEFF";
    client.SetPeerId(id);
    client.SetHosts("tracker.test", "agent.test", 0x7F000001);
    TrackerClient::Port port;
    port.open = [this](uint16_t destination, uint16_t) {
        destPort = destination;
        return socketOpen;
    };
    port.isOpen = [this] { return socketOpen; };
    port.send = [this](const uint8_t* data, int length) {
        // 0xFFFFFFFF is the rig's value for no destination yet; a send then, or with the socket
        // closed, returns 0 and records nothing.
        if (destIp == 0xFFFFFFFFu || !socketOpen)
            return 0;
        sent.push_back(TrackerSent{now, TrackerPacket(data, data + length), destIp, destPort});
        return length;
    };
    port.sendTo = [this](const uint8_t* data, int length, uint16_t p, uint32_t ip) {
        sent.push_back(TrackerSent{now, TrackerPacket(data, data + length), ip, p});
        return length;
    };
    port.setDestination = [this](uint32_t ip, uint16_t p) {
        destIp = ip;
        destPort = p;
    };
    port.destinationIp = [this] { return destIp; };
    port.destinationPort = [this] { return destPort; };
    // OnPosted runs inside the client's own call to post, before that call returns, so no message
    // loop is needed.
    port.post = [this](char* block, int length, uint32_t operation) {
        sockaddr_in none = {};
        client.OnPosted(block, length, none, operation);
        return true;
    };
    port.clock = [this] { return now; };
    port.kernel = [this](uint32_t type, int taskId, uint32_t p1, uint32_t p2, uint32_t p3,
                         const std::vector<uint8_t>& data, const std::vector<uint8_t>& data2) {
        kernel.push_back(TrackerKernelMsg{type, taskId, p1, p2, p3, data, data2});
    };
    port.natType = [this] { return nat; };
    port.stunWanIp = [] { return 0x01020304u; };
    port.listenPort = [] { return uint16_t(8090); };
    port.lanIp = [] { return 0xC0A80117u; };
    port.newPeerId = [this](char* id) {
        ++peerIds;
        // Copies 20 characters without a terminator. The id differs from the constructor's, so a
        // renewed one can be told apart.
        std::memcpy(id, "KyvP0063FFEEDDCCBBAA", 20);
    };
    port.lookup = [this](const std::string& host) { lookups.push_back(host); };
    port.detectNat = [this] { ++natDetections; };
    // The channel logs into the rig's members, and channelOpens is copied here, so a test must
    // change it before the channel is made.
    port.makeChannel = [this](TrackerClient* sink, uint32_t ip, uint16_t p) -> TrackerChannel* {
        ++channelsMade;
        return new RecordingChannel(sink, ip, p, &channelBytes, &channelShuts, channelOpens);
    };
    client.SetPort(port);
}

void TrackerRig::RunUntil(uint32_t until, uint32_t step)
{
    // The clock moves in whole steps and may pass the target: from 1000, RunUntil(1250) ticks at
    // 1100, 1200 and 1300 and stays there. A step of 0 would never end.
    while (now < until) {
        now += step;
        client.OnTimer(now);
    }
}

void TrackerRig::Receive(const TrackerPacket& packet, uint32_t ip, uint16_t port)
{
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(ip);
    from.sin_port = htons(port);
    client.OnReceive(reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), from);
}

void TrackerRig::LoginAndResolve()
{
    // The lookup hook only records host names, so the addresses are handed in here. The reply to
    // the login comes from AnswerLogin.
    client.Login();
    client.OnResolved("tracker.test", {kServerA, kServerB, kServerC});
    client.OnResolved("agent.test", {kAgent});
    // ChooseServer may pick either: the tests talk to the one chosen.
}

void TrackerRig::AnswerLogin(uint8_t result, uint32_t ip, uint16_t port)
{
    // Needs at least one recorded login. The packet is copied because SentOfType returns a
    // temporary; its bytes 4 to 7 are echoed in the reply.
    const TrackerPacket login = SentOfType(kTrackerLogin).back().packet;
    Receive(LoginReply(login.data() + 4, ip, port, result), destIp, destPort);
}

std::vector<TrackerSent> TrackerRig::SentOfType(uint16_t type) const
{
    std::vector<TrackerSent> out;
    for (const TrackerSent& s : sent)
        if (TrackerType(s.packet.data()) == type)
            out.push_back(s);
    return out;
}

size_t TrackerRig::Messages(uint32_t type) const
{
    size_t n = 0;
    for (const TrackerKernelMsg& m : kernel)
        n += m.type == type;
    return n;
}

// Builds a zeroed packet with a big-endian header: length in bytes 0 and 1, type in 2 and 3, the
// sequence in 4 to 7. A length of 15 is written as 00 0F. The length must be at least 8 to hold
// the header.
TrackerPacket TrackerReply(uint16_t type, const uint8_t seq[4], size_t length)
{
    TrackerPacket p(length, 0);
    p[0] = static_cast<uint8_t>(length >> 8);
    p[1] = static_cast<uint8_t>(length);
    p[2] = static_cast<uint8_t>(type >> 8);
    p[3] = static_cast<uint8_t>(type);
    std::memcpy(&p[4], seq, 4);
    return p;
}

// The 15 bytes are the header of 8, the address in 4, the port in 2 and the result in 1. Port 4000
// is 0x0FA0, so bytes 12 and 13 become 0F A0.
TrackerPacket LoginReply(const uint8_t seq[4], uint32_t ip, uint16_t port, uint8_t result)
{
    TrackerPacket p = TrackerReply(kTrackerLogin, seq, 15);
    p[8] = static_cast<uint8_t>(ip >> 24);
    p[9] = static_cast<uint8_t>(ip >> 16);
    p[10] = static_cast<uint8_t>(ip >> 8);
    p[11] = static_cast<uint8_t>(ip);
    p[12] = static_cast<uint8_t>(port >> 8);
    p[13] = static_cast<uint8_t>(port);
    p[14] = result;
    return p;
}
