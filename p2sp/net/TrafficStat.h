// Byte and operation counters of the engine's connections, written to the engine log once when
// the network thread stops.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct TrafficCounters
{
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
    uint64_t extraSent = 0;
    uint64_t extraReceived = 0;
    uint32_t receiveCount = 0;
    uint32_t sendCount = 0;
};

class TrafficStat
{
public:
    void AddHttpSent(uint64_t bytes);
    void AddHttpReceived(uint64_t bytes);
    void AddSent(bool tcp, bool extra, uint64_t bytes);
    void AddReceived(bool tcp, bool extra, uint64_t bytes);
    void AddMessageSent(bool tcp, bool extra, uint8_t messageId, uint64_t bytes);
    void AddMessageReceived(bool tcp, uint8_t messageId, uint64_t bytes);

    std::wstring Report() const;
    // One block: its four byte counters, then its two counts, all unsigned, each with ", ".
    static std::wstring FormatBlock(const TrafficCounters& block);
    static const wchar_t* MessageName(uint8_t messageId);

    const TrafficCounters& Http() const { return http_; }
    const TrafficCounters& Udp() const { return udp_; }
    const TrafficCounters& Tcp() const { return tcp_; }

private:
    // Ordered by the id read as a signed byte: the handshake (100) after 0-10, 255 first.
    using MessageMap = std::map<int8_t, TrafficCounters>;

    TrafficCounters http_;
    TrafficCounters udp_;
    TrafficCounters tcp_;
    MessageMap tcpMessages_;
    MessageMap udpMessages_;
};
