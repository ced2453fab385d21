// Arbitrary replies to the own-protocol HID driver: a stand-in transport answers each
// request with fuzz bytes (echoed or not, short, or missing), driven through connect,
// repeated read, a queue run, version, diagnostics and both chain commands. Every output
// buffer is exactly as large as its contract says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/pellowhid_cmds.h"
#include "source/pellowserv/xfer_queue.h"

namespace {

FuzzedDataProvider* g_In = nullptr;

std::uint8_t StubWrite(t_pellow_ProbeDescriptor*)
{
    return g_In->remaining_bytes() == 0 ? 0x83 : 0;
}

std::uint8_t StubRead(t_pellow_ProbeDescriptor* d, std::uint32_t* received)
{
    *received = 0;
    if (g_In->remaining_bytes() == 0)
        return 0x83;
    std::uint8_t mode = g_In->ConsumeIntegral<std::uint8_t>();
    if (mode == 0xFF)
        return 0x83;
    std::memset(d->RxPacket, 0, d->PacketSize + 1);
    auto bytes = g_In->ConsumeBytes<std::uint8_t>(g_In->ConsumeIntegralInRange<std::uint32_t>(0, d->PacketSize));
    if (!bytes.empty())
        std::memcpy(d->RxPacket, bytes.data(), bytes.size());
    if (mode & 2)
        d->RxPacket[0] = d->TxPacket[1];
    *received = (mode & 1) ? d->PacketSize : static_cast<std::uint32_t>(bytes.size());
    return 0;
}

const t_CmsisDapTransport kStub = {StubRead, StubWrite};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    g_In = &in;
    auto* d = static_cast<t_pellow_ProbeDescriptor*>(std::calloc(1, sizeof(t_pellow_ProbeDescriptor)));
    d->PacketSize = in.ConsumeIntegralInRange<std::uint32_t>(PELLOW_PACKET_MIN, PELLOW_PACKET_MAX);
    d->ProbeIndex = 1;
    d->IsOpen = 1;
    d->ProbeType = 5;
    d->TransportOps = &kStub;
    d->NumTAPs = in.ConsumeIntegralInRange<std::uint8_t>(0, 8);

    std::uint32_t idcode = 0;
    ProbePellow_WireSWDConnect(d, 1, 0, 0, &idcode);
    d->WireProtocol = in.ConsumeBool() ? 1 : 2;

    std::uint32_t n = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    auto words = std::make_unique<std::uint32_t[]>(n ? n : 1);
    ProbePellow_CMRepeatReadDPAP(d, 0, n, in.ConsumeBool() ? 0x0F : 0x0E, words.get());

    XferQueueStore_t* store = XferQueue_ForProbe(1);
    XferQueue_Init(store);
    std::uint32_t entries = in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint8_t reg = in.ConsumeIntegral<std::uint8_t>() & 0x0F;
        XferQueue_Push(store, reg, (reg & 2) ? 0 : 1, 0x12345678);
    }
    std::uint32_t capacity = in.ConsumeIntegralInRange<std::uint32_t>(0, 16);
    auto out = std::make_unique<std::uint32_t[]>(capacity ? capacity : 1);
    std::uint32_t count = 0;
    ProbePellow_CMStartTransfers(d, in.ConsumeIntegralInRange<std::uint32_t>(0, 3), capacity ? out.get() : nullptr,
                                 capacity, &count);
    XferQueue_Destroy(store);

    std::uint32_t version = 0;
    char t[16], dt[16], v[64];
    ProbePellow_ProbeVersion(d, &version, t, dt, v, sizeof v);
    std::uint8_t diag[48];
    ProbePellow_ProbeReadDiagnostics(d, diag);
    std::uint8_t taps = 0;
    std::uint32_t ids[8];
    ProbePellow_ReadTAPIDCodes(d, &taps, ids);
    ProbePellow_CoreConfig(d, &taps);
    std::free(d);
    return 0;
}
