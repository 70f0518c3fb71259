// A ring of packets indexed by their 16-bit sequence number: a power-of-two table whose slot
// for sequence s is s & (size - 1). It grows by doubling (entries keep their sequence numbers),
// so it never laps itself as long as the span of live sequence numbers stays below its size;
// the connection keeps that span far below 32768. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

template <typename Packet>
class UtpFlowRing
{
public:
    explicit UtpFlowRing(size_t size = 16) : slots_(size) {}

    size_t Size() const { return slots_.size(); }
    Packet* Get(uint16_t seq) const
    {
        Packet* p = slots_[seq & (slots_.size() - 1)].get();
        return p && p->seq == seq ? p : nullptr;
    }
    // Stores the packet under its own sequence number; span is how many sequence numbers from
    // the oldest live one up to this one the ring must hold apart (it doubles until they fit).
    void Put(std::unique_ptr<Packet> packet, size_t span)
    {
        while (span > slots_.size())
            Grow();
        slots_[packet->seq & (slots_.size() - 1)] = std::move(packet);
    }
    std::unique_ptr<Packet> Take(uint16_t seq)
    {
        auto& slot = slots_[seq & (slots_.size() - 1)];
        if (!slot || slot->seq != seq)
            return nullptr;
        return std::move(slot);
    }
    void Clear()
    {
        for (auto& s : slots_)
            s.reset();
    }

private:
    void Grow()
    {
        std::vector<std::unique_ptr<Packet>> bigger(slots_.size() * 2);
        for (auto& s : slots_)
            if (s)
                bigger[s->seq & (bigger.size() - 1)] = std::move(s);
        slots_.swap(bigger);
    }

    std::vector<std::unique_ptr<Packet>> slots_;
};
