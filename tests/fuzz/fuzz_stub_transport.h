// A stand-in probe transport whose answers come from the fuzz input: writes succeed while
// input is left, and each read starts with a mode byte that the target's read turns into a
// reply. Also the probe descriptor both transport-driven targets start from.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/xfer_queue.h"

namespace fuzz_stub {

// The input of the run in progress.
inline FuzzedDataProvider*& Input()
{
    static FuzzedDataProvider* in = nullptr;
    return in;
}

inline std::uint8_t Write(t_pellow_ProbeDescriptor*)
{
    return Input()->remaining_bytes() == 0 ? 0x83 : 0;
}

// Starts a read: clears *received and takes the reply's mode byte. False (the read fails
// with 0x83) when the input is used up or the mode byte asks for a failure (0xFF).
inline bool BeginRead(std::uint32_t* received, std::uint8_t* mode)
{
    *received = 0;
    if (Input()->remaining_bytes() == 0)
        return false;
    *mode = Input()->ConsumeIntegral<std::uint8_t>();
    return *mode != 0xFF;
}

// An open probe of probe_type on the transport ops, with a fuzzed packet size; free it with
// std::free.
inline t_pellow_ProbeDescriptor* NewProbe(FuzzedDataProvider& in, std::int32_t probe_type,
                                          const t_CmsisDapTransport* ops)
{
    auto* d = static_cast<t_pellow_ProbeDescriptor*>(std::calloc(1, sizeof(t_pellow_ProbeDescriptor)));
    d->PacketSize = in.ConsumeIntegralInRange<std::uint32_t>(PELLOW_PACKET_MIN, PELLOW_PACKET_MAX);
    d->ProbeIndex = 1;
    d->IsOpen = 1;
    d->ProbeType = probe_type;
    d->TransportOps = ops;
    return d;
}

// Probe 1's transfer queue, reset and filled with up to max_entries fuzzed entries: register
// (byte & reg_mask), a read where its bit 1 is set, else a write of value(i). Free it with
// XferQueue_Destroy.
template <class Value>
XferQueueStore_t* FillQueue(FuzzedDataProvider& in, std::uint32_t max_entries, std::uint8_t reg_mask, Value value)
{
    XferQueueStore_t* store = XferQueue_ForProbe(1);
    XferQueue_Init(store);
    std::uint32_t entries = in.ConsumeIntegralInRange<std::uint32_t>(0, max_entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint8_t reg = in.ConsumeIntegral<std::uint8_t>() & reg_mask;
        XferQueue_Push(store, reg, (reg & 2) ? 0 : 1, value(i));
    }
    return store;
}

}  // namespace fuzz_stub
