// An in-process stand-in for a CMSIS-DAP probe behind the driver's transport interface: it
// records every command packet and answers like simple firmware, and single commands can
// be answered differently or made to fail to reach the driver's error paths. Replies come
// in the order of their commands, so several commands may be in flight.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/pellow_registry.h"

using Bytes = std::vector<std::uint8_t>;

class FakeDap {
public:
    // Answer for one command; return false to make the read fail (time-out).
    using Handler = std::function<bool(const std::uint8_t* cmd, Bytes& rsp)>;

    explicit FakeDap(std::uint32_t packet_size = 64, std::uint32_t probe_index = 1)
    {
        d = static_cast<t_pellow_ProbeDescriptor*>(std::calloc(1, sizeof(t_pellow_ProbeDescriptor)));
        d->PacketSize = packet_size;
        d->ProbeIndex = probe_index;
        d->IsOpen = 1;
        d->ProbeType = 4;
        d->DeviceHandle = this;
        d->TransportOps = &kOps;
        current() = this;
    }
    ~FakeDap()
    {
        current() = nullptr;
        std::free(d);
    }
    FakeDap(const FakeDap&) = delete;
    FakeDap& operator=(const FakeDap&) = delete;

    t_pellow_ProbeDescriptor* d;
    std::vector<Bytes> sent;             // each command as sent: PacketSize bytes from the ID on
    std::map<std::uint8_t, Handler> on;  // per-command override
    bool short_packets = false;          // answer with just the response's bytes (bulk)
    int fail_write_at = -1;              // index of the command whose write fails
    std::uint8_t pins = 0xFF;            // SWJ pin inputs (bit 7 nRESET)
    std::deque<std::uint32_t> reads;     // values for DP/AP reads, then 0x1000 + n
    std::uint32_t next_read = 0x1000;
    std::vector<std::uint32_t> chain;    // IDCODEs a DR scan after reset shifts out
    std::deque<Bytes> owed;              // commands written whose reply was not read yet
    // Replies the probe never sends: the next read gets the reply after them.
    std::function<bool(const Bytes& cmd)> drop;
    std::size_t max_in_flight = 0;       // most commands written and not yet answered

    std::size_t count(std::uint8_t id) const
    {
        std::size_t n = 0;
        for (const Bytes& b : sent)
            n += b[0] == id;
        return n;
    }
    std::vector<Bytes> of(std::uint8_t id) const
    {
        std::vector<Bytes> out;
        for (const Bytes& b : sent)
            if (b[0] == id)
                out.push_back(b);
        return out;
    }
    // Whether packet i begins with the given bytes.
    bool starts(std::size_t i, const Bytes& prefix) const
    {
        return i < sent.size() && sent[i].size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), sent[i].begin());
    }

    std::uint32_t take_read()
    {
        if (!reads.empty()) {
            std::uint32_t v = reads.front();
            reads.pop_front();
            return v;
        }
        return next_read++;
    }

    static void put32(Bytes& b, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    // Firmware-like default answers.
    bool answer(const std::uint8_t* c, Bytes& r)
    {
        r.push_back(c[0]);
        switch (c[0]) {
        case 0x02: r.push_back(c[1]); break;  // DAP_Connect: port
        case 0x05: {                          // DAP_Transfer
            unsigned n = c[2], off = 3;
            Bytes data;
            for (unsigned i = 0; i < n; ++i) {
                std::uint8_t req = c[off++];
                if (req & 0x02) put32(data, take_read());
                else off += 4;
            }
            r.push_back(static_cast<std::uint8_t>(n));
            r.push_back(1);
            r.insert(r.end(), data.begin(), data.end());
            break;
        }
        case 0x06: {  // DAP_TransferBlock
            unsigned n = c[2] | (c[3] << 8);
            r.push_back(c[2]);
            r.push_back(c[3]);
            r.push_back(1);
            if (c[4] & 0x02)
                for (unsigned i = 0; i < n; ++i) put32(r, take_read());
            break;
        }
        case 0x10:  // DAP_SWJ_Pins
            pins = static_cast<std::uint8_t>((pins & ~c[2]) | (c[1] & c[2]));
            r.push_back(pins);
            break;
        case 0x14: {  // DAP_JTAG_Sequence: captured TDO = chain IDCODEs, then ones
            r.push_back(0);
            unsigned n = c[1], off = 2, bit = 0;
            for (unsigned g = 0; g < n; ++g) {
                std::uint8_t info = c[off++];
                unsigned clocks = (info & 0x3F) ? (info & 0x3F) : 64;
                unsigned bytes = (clocks + 7) / 8;
                if (info & 0x80)
                    for (unsigned i = 0; i < bytes; ++i, bit += 8) r.push_back(tdo_byte(bit / 8));
                off += bytes;
            }
            break;
        }
        case 0x16: r.push_back(0); put32(r, chain.empty() ? 0 : chain[0]); break;
        case 0x1B: r.push_back(0x01); put32(r, 0); break;  // SWO status: active, no data
        case 0x1C: r.push_back(0x01); r.push_back(0); r.push_back(0); break;
        case 0x19: r.push_back(c[1]); r.push_back(c[2]); r.push_back(c[3]); r.push_back(c[4]); break;
        case 0x80: r.push_back(0); r.push_back(1); r.push_back(0); break;
        case 0x81: r.push_back(0); r.push_back(1); break;
        case 0x0A: r.push_back(0); break;
        default: r.push_back(0); break;
        }
        return true;
    }

    static FakeDap*& current()
    {
        static FakeDap* f = nullptr;
        return f;
    }

private:
    std::uint8_t tdo_byte(unsigned index) const
    {
        unsigned word = index / 4;
        std::uint32_t v = word < chain.size() ? chain[word] : 0xFFFFFFFF;
        return static_cast<std::uint8_t>(v >> (8 * (index % 4)));
    }

    static std::uint8_t Write(t_pellow_ProbeDescriptor* desc)
    {
        FakeDap* f = current();
        f->sent.push_back(Bytes(desc->TxPacket + 1, desc->TxPacket + 1 + desc->PacketSize));
        if (f->fail_write_at == static_cast<int>(f->sent.size()) - 1)
            return 0x83;
        f->owed.push_back(f->sent.back());
        f->max_in_flight = std::max(f->max_in_flight, f->owed.size());
        return 0;
    }
    static std::uint8_t Read(t_pellow_ProbeDescriptor* desc, std::uint32_t* received)
    {
        FakeDap* f = current();
        *received = 0;
        while (!f->owed.empty() && f->drop && f->drop(f->owed.front()))
            f->owed.pop_front();
        if (f->owed.empty())
            return 0x83;  // nothing owed: the read times out
        const Bytes cmd = f->owed.front();
        f->owed.pop_front();
        Bytes rsp;
        auto it = f->on.find(cmd[0]);
        bool ok = it != f->on.end() ? it->second(cmd.data(), rsp) : f->answer(cmd.data(), rsp);
        if (!ok)
            return 0x83;
        if (rsp.size() > desc->PacketSize)
            rsp.resize(desc->PacketSize);
        std::memset(desc->RxPacket, 0, desc->PacketSize);
        std::memcpy(desc->RxPacket, rsp.data(), rsp.size());
        *received = f->short_packets ? static_cast<std::uint32_t>(rsp.size()) : desc->PacketSize;
        return 0;
    }
    static constexpr t_CmsisDapTransport kOps = {Read, Write};
};
