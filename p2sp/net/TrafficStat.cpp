/*
 * Adds up bytes and calls per transport, and separately per message id, then renders them as one
 * line of text. The methods for totals and those for messages don't update each other, so a caller
 * that wants both must call both. Nothing here locks, so callers on several threads need their own
 * ordering.
 */
#include "p2sp/net/TrafficStat.h"

#include <cwchar>


void TrafficStat::AddHttpSent(uint64_t bytes)
{
    http_.bytesSent += bytes;
    ++http_.sendCount;
}

void TrafficStat::AddHttpReceived(uint64_t bytes)
{
    http_.bytesReceived += bytes;
    ++http_.receiveCount;
}

void TrafficStat::AddSent(bool tcp, bool extra, uint64_t bytes)
{
    TrafficCounters& block = tcp ? tcp_ : udp_;
    block.bytesSent += bytes;
    ++block.sendCount;
    // Extra bytes are a part of the total, not an addition to it: 50 extra bytes raise both
    // bytesSent and extraSent by 50.
    if (extra)
        block.extraSent += bytes;
}

void TrafficStat::AddReceived(bool tcp, bool extra, uint64_t bytes)
{
    TrafficCounters& block = tcp ? tcp_ : udp_;
    block.bytesReceived += bytes;
    ++block.receiveCount;
    if (extra)
        block.extraReceived += bytes;
}

void TrafficStat::AddMessageSent(bool tcp, bool extra, uint8_t messageId, uint64_t bytes)
{
    // The signed cast makes id 255 the key -1. Indexing creates a zeroed block on first use, so
    // Report lists just the ids that were counted.
    TrafficCounters& block = (tcp ? tcpMessages_ : udpMessages_)[static_cast<int8_t>(messageId)];
    block.bytesSent += bytes;
    ++block.sendCount;
    if (extra)
        block.extraSent += bytes;
}

void TrafficStat::AddMessageReceived(bool tcp, uint8_t messageId, uint64_t bytes)
{
    // No extra flag comes in here, so extraReceived stays 0 in the message blocks.
    TrafficCounters& block = (tcp ? tcpMessages_ : udpMessages_)[static_cast<int8_t>(messageId)];
    block.bytesReceived += bytes;
    ++block.receiveCount;
}

const wchar_t* TrafficStat::MessageName(uint8_t messageId)
{
    static const wchar_t* const kNames[] = {L"choke",  L"unchoke", L"interested", L"not int",  L"have",    L"bitfield",
                                            L"request", L"piece",  L"cancel",     L"meta req", L"meta rsp"};
    if (messageId <= 10)
        return kNames[messageId];
    if (messageId == 100)
        return L"shake hand";
    if (messageId == 255)
        return L"null";
    return L"unknown";
}

std::wstring TrafficStat::FormatBlock(const TrafficCounters& block)
{
    wchar_t buffer[160];
    // Received comes before sent in each pair, unlike the struct's order for the extra fields. Six
    // numbers of full width with their separators take 112 characters, which fits the buffer.
    swprintf(buffer, sizeof buffer / sizeof buffer[0], L"%llu, %llu, %llu, %llu, %u, %u, ",
             static_cast<unsigned long long>(block.bytesReceived), static_cast<unsigned long long>(block.bytesSent),
             static_cast<unsigned long long>(block.extraReceived), static_cast<unsigned long long>(block.extraSent),
             static_cast<unsigned>(block.receiveCount), static_cast<unsigned>(block.sendCount));
    return buffer;
}

std::wstring TrafficStat::Report() const
{
    std::wstring text = L"<HTTP ";
    text += FormatBlock(http_);
    text += L"><UDP ";
    text += FormatBlock(udp_);
    text += L"><TCP ";
    text += FormatBlock(tcp_);
    text += L">";
    for (const auto& entry : tcpMessages_) {
        text += L"< TCP ";
        // Casting back restores the id: key -1 becomes 255, named null.
        text += MessageName(static_cast<uint8_t>(entry.first));
        text += L" ";
        text += FormatBlock(entry.second);
        text += L">";
    }
    for (const auto& entry : udpMessages_) {
        text += L"< UDP ";
        text += MessageName(static_cast<uint8_t>(entry.first));
        text += L" ";
        text += FormatBlock(entry.second);
        text += L">";
    }
    return text;
}
