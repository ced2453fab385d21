// An in-process stand-in for an own-protocol HID probe behind the driver's transport seam:
// it records every request report and answers like simple firmware; single commands can be
// answered differently, cut short or left unanswered to reach the driver's error paths.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/pellow_registry.h"

using Bytes = std::vector<std::uint8_t>;

class StubPellow {
public:
    // Fills rsp (L bytes, zeroed) for a request (command at req[0]); return false for no reply.
    using Handler = std::function<bool(const std::uint8_t* req, std::uint8_t* rsp)>;

    explicit StubPellow(std::uint32_t packet_size = 64)
    {
        d = static_cast<t_pellow_ProbeDescriptor*>(std::calloc(1, sizeof(t_pellow_ProbeDescriptor)));
        d->PacketSize = packet_size;
        d->ProbeIndex = 1;
        d->IsOpen = 1;
        d->ProbeType = 5;
        d->WireProtocol = 2;
        d->WireConnected = 1;
        d->NumTAPs = 1;
        d->TransportOps = &kOps;
        current() = this;
    }
    ~StubPellow()
    {
        current() = nullptr;
        std::free(d);
    }
    StubPellow(const StubPellow&) = delete;
    StubPellow& operator=(const StubPellow&) = delete;

    t_pellow_ProbeDescriptor* d;
    std::vector<Bytes> sent;             // requests as written: L + 1 bytes from the report ID
    std::map<std::uint8_t, Handler> on;  // per-command override
    std::uint32_t short_by = 0;          // reply this many bytes short
    std::uint32_t next_value = 0x1000;   // values of reads, counting up

    std::vector<Bytes> of(std::uint8_t cmd) const
    {
        std::vector<Bytes> out;
        for (const Bytes& b : sent)
            if (b[1] == cmd)
                out.push_back(b);
        return out;
    }
    static std::uint32_t get32(const std::uint8_t* p)
    {
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    static void put32(std::uint8_t* p, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    // Default firmware answers.
    bool answer(const std::uint8_t* q, std::uint8_t* r)
    {
        r[0] = q[0];
        switch (q[0]) {
        case 3:
        case 18:
            r[1] = 1;
            put32(r + 2, next_value++);
            break;
        case 9: {
            r[2] = 1;
            std::uint32_t n = get32(q + 2);
            for (std::uint32_t i = 0; i < n && 8 + 4 * i <= d->PacketSize; ++i)
                put32(r + 4 + 4 * i, next_value++);
            break;
        }
        case 14: {
            // Walk the transfers to count the reads.
            std::uint32_t n = q[2] | (q[3] << 8), off = 4, reads = 0;
            for (std::uint32_t i = 0; i < n && off < d->PacketSize; ++i) {
                std::uint8_t reg = q[off++];
                if (reg & 2)
                    put32(r + 6 + 4 * reads++, next_value++);
                else
                    off += 4;
            }
            r[2] = 1;
            r[4] = static_cast<std::uint8_t>(reads);
            break;
        }
        default:
            r[2] = 1;  // commands with an acknowledge at 2
            break;
        }
        return true;
    }

private:
    static StubPellow*& current()
    {
        static StubPellow* s = nullptr;
        return s;
    }
    static std::uint8_t Write(t_pellow_ProbeDescriptor* desc)
    {
        StubPellow* s = current();
        s->sent.emplace_back(desc->TxPacket, desc->TxPacket + desc->PacketSize + 1);
        return 0;
    }
    static std::uint8_t Read(t_pellow_ProbeDescriptor* desc, std::uint32_t* received)
    {
        StubPellow* s = current();
        *received = 0;
        std::memset(desc->RxPacket, 0, desc->PacketSize);
        const std::uint8_t* q = s->sent.back().data() + 1;
        auto it = s->on.find(q[0]);
        bool ok = it != s->on.end() ? it->second(q, desc->RxPacket) : s->answer(q, desc->RxPacket);
        if (!ok)
            return 0x83;
        *received = desc->PacketSize - s->short_by;
        return 0;
    }
    static inline const t_CmsisDapTransport kOps = {Read, Write};
};
