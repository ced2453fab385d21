// Arbitrary probe answers to the CMSIS-DAP driver: a stand-in transport echoes each command
// and then returns fuzz bytes (or fails), driven through connect, block read, a queue run,
// DAP_Info, the version, SWO data and the JTAG chain scan. Every output buffer is exactly
// as large as its contract says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/pellow_registry.h"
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
    std::memset(d->RxPacket, 0, d->PacketSize);
    d->RxPacket[0] = (mode == 0xFE) ? static_cast<std::uint8_t>(d->TxPacket[1] + 1) : d->TxPacket[1];
    std::uint32_t n = g_In->ConsumeIntegralInRange<std::uint32_t>(0, d->PacketSize - 1);
    auto bytes = g_In->ConsumeBytes<std::uint8_t>(n);
    if (!bytes.empty())
        std::memcpy(d->RxPacket + 1, bytes.data(), bytes.size());
    *received = (mode & 1) ? d->PacketSize : static_cast<std::uint32_t>(1 + bytes.size());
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
    d->ProbeType = 4;
    d->TransportOps = &kStub;
    d->DeviceHandle = d;

    std::uint32_t id = 0;
    ProbeCMSISDAP_WireSWDConnect(d, 0, 0, 0, &id);

    std::uint32_t nwords = in.ConsumeIntegralInRange<std::uint32_t>(1, 300);
    auto words = std::make_unique<std::uint32_t[]>(nwords);
    ProbeCMSISDAP_CMRepeatReadDPAP(d, 0, nwords, 0x0F, words.get());

    XferQueueStore_t* store = XferQueue_ForProbe(1);
    XferQueue_Init(store);
    std::uint32_t queued = in.ConsumeIntegralInRange<std::uint32_t>(0, 600);
    for (std::uint32_t i = 0; i < queued; ++i) {
        std::uint8_t reg = in.ConsumeIntegral<std::uint8_t>() & 0x1F;
        XferQueue_Push(store, reg, (reg & 2) ? 0 : 1, i);
    }
    d->WireProtocol = 2;
    d->SelectedDAP = in.ConsumeIntegral<std::uint8_t>();
    std::uint32_t capacity = in.ConsumeIntegralInRange<std::uint32_t>(0, 600);
    auto results = std::make_unique<std::uint32_t[]>(capacity ? capacity : 1);
    std::uint32_t got = 0;
    ProbeCMSISDAP_CMStartTransfers(d, in.ConsumeIntegralInRange<std::uint32_t>(0, 3), results.get(), capacity, &got);
    if (got > capacity)
        __builtin_trap();
    XferQueue_Destroy(store);

    auto info = std::make_unique<std::uint8_t[]>(CmsisDap_InfoBufferSize);
    std::uint32_t len = 0;
    ProbeCMSISDAP_ProbeInfo(d, in.ConsumeIntegral<std::uint8_t>(), info.get(), &len);
    if (len > CmsisDap_InfoBufferSize && len != 6)
        __builtin_trap();

    std::size_t text_size = in.ConsumeIntegralInRange<std::size_t>(1, 80);
    auto text = std::make_unique<char[]>(text_size);
    char t[16], dt[16];
    std::uint32_t version = 0;
    ProbeCMSISDAP_ProbeVersion(d, &version, t, dt, text.get(), text_size);

    std::uint16_t want = in.ConsumeIntegralInRange<std::uint16_t>(0, 2000);
    auto swo = std::make_unique<std::uint8_t[]>(4u + want);
    std::uint16_t swo_len = want;
    std::uint8_t trace = 0;
    ProbeCMSISDAP_SWV_Data(d, &trace, &swo_len, swo.get());
    if (swo_len > want)
        __builtin_trap();

    d->WireProtocol = 1;
    d->WireConnected = 1;
    d->CoresConfigured = in.ConsumeBool();
    d->NumTAPs = in.ConsumeIntegralInRange<std::uint8_t>(0, 8);
    std::uint8_t ntaps = 0;
    ProbeCMSISDAP_CoreConfig(d, &ntaps);
    std::uint32_t ids[CmsisDap_MaxTaps];
    ProbeCMSISDAP_TAPReadIDCodes(d, &ntaps, ids);
    if (ntaps > CmsisDap_MaxTaps || d->NumTAPs > CmsisDap_MaxTaps)
        __builtin_trap();

    std::free(d);
    g_In = nullptr;
    return 0;
}
