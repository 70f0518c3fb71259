// A stand-in UTP connection for the demultiplexer's tests: it records what reaches it and
// answers a SYN the way a connection does (ids from the SYN, the answer sent through the
// demultiplexer), with switches for refusing the SYN and for being taken over by a link.
#pragma once

#include "p2sp/net/UtpDemux.h"
#include "p2sp/net/UtpPacket.h"

#include <cstdint>
#include <vector>

class FakeUtpConnection final : public UtpDemuxConnection
{
public:
    FakeUtpConnection(UtpDemux* demux, uint32_t ip = 0, uint16_t port = 0, uint16_t receiveId = 0,
                      uint16_t sendId = 0, bool synSent = false)
        : demux_(demux), ip_(ip), port_(port), receiveId_(receiveId), sendId_(sendId), synSent_(synSent)
    {
    }
    ~FakeUtpConnection() { demux_->Unregister(this); }

    uint32_t RemoteIp() const override { return ip_; }
    uint16_t RemotePort() const override { return port_; }
    uint16_t ReceiveId() const override { return receiveId_; }
    uint16_t SendId() const override { return sendId_; }
    bool SynSent() const override { return synSent_; }

    int OnPacket(const uint8_t* data, int length, uint32_t ip, uint16_t port) override
    {
        packets.emplace_back(data, data + length);
        fromPorts.push_back(port);
        (void)ip;
        return 1;
    }
    void OnReset() override
    {
        // The code a connection ends with: 60005 while its SYN is out, else 60006.
        endCode = synSent_ ? 60005 : 60006;
        demux_->Unregister(this);
    }
    int OnSyn(const uint8_t* data, int length, uint32_t ip, uint16_t port) override
    {
        ++syns;
        if (refuseSyn)
            return 0;
        utp::Header h;
        utp::ReadHeader(data, static_cast<size_t>(length), &h);
        ip_ = ip;
        port_ = port;
        sendId_ = h.connectionId;
        receiveId_ = static_cast<uint16_t>(h.connectionId + 1);
        std::vector<uint8_t> answer = utp::BuildAck(sendId_, 65536, 1, h.seq, nullptr, 0, true);
        demux_->Send(answer.data(), static_cast<int>(answer.size()), ip_, port_);
        return 1;
    }
    int CancelTraversal(uint32_t seq) override
    {
        for (auto it = traversals.begin(); it != traversals.end(); ++it) {
            if (*it == seq) {
                traversals.erase(it);
                return 1;
            }
        }
        return 0;
    }
    bool Adopted() const override { return adopted; }
    void Discard() override
    {
        ++*discards;
        if (graveyard)
            graveyard->push_back(this);
        else
            delete this;
    }

    // Ends with the peer manager's duplicate code, as an outgoing connection that heard nothing.
    bool GiveWay(uint32_t, uint16_t, const uint8_t*, const uint8_t*) override
    {
        ++giveWays;
        if (!yields)
            return false;
        endCode = 504;
        demux_->Unregister(this);
        return true;
    }

    // Unregisters, as a connection does when it ends.
    void End() { demux_->Unregister(this); }

    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint16_t> fromPorts;
    std::vector<uint32_t> traversals;
    int syns = 0;
    int giveWays = 0;
    bool yields = true;
    int endCode = -1;
    bool refuseSyn = false;
    bool adopted = false;
    // Where Discard counts (outlives the connection).
    int* discards = &ownDiscards;
    // When set, Discard parks the connection here instead of deleting it.
    std::vector<FakeUtpConnection*>* graveyard = nullptr;

private:
    UtpDemux* demux_;
    uint32_t ip_;
    uint16_t port_;
    uint16_t receiveId_, sendId_;
    bool synSent_;
    int ownDiscards = 0;
};
