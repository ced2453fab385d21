// Arbitrary probe answers to the CMSIS-DAP driver: a stand-in transport echoes each command
// and then returns fuzz bytes (or fails), driven through connect, block read, a queue run,
// DAP_Info, the version, SWO data and the JTAG chain scan; failed exchanges resynchronise the
// link through the same stand-in. Every output buffer is exactly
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
#include "source/pellow/xfer_queue.h"
#include "fuzz/fuzz_stub_transport.h"

namespace {

std::uint8_t StubRead(t_pellow_ProbeDescriptor* d, std::uint32_t* received)
{
    std::uint8_t mode = 0;
    if (!fuzz_stub::BeginRead(received, &mode))
        return 0x83;
    FuzzedDataProvider& in = *fuzz_stub::Input();
    std::memset(d->RxPacket, 0, d->PacketSize);
    d->RxPacket[0] = (mode == 0xFE) ? static_cast<std::uint8_t>(d->TxPacket[1] + 1) : d->TxPacket[1];
    std::uint32_t n = in.ConsumeIntegralInRange<std::uint32_t>(0, d->PacketSize - 1);
    auto bytes = in.ConsumeBytes<std::uint8_t>(n);
    if (!bytes.empty())
        std::memcpy(d->RxPacket + 1, bytes.data(), bytes.size());
    *received = (mode & 1) ? d->PacketSize : static_cast<std::uint32_t>(1 + bytes.size());
    return 0;
}

// The drain and marker reads of a link resynchronisation: after a failed exchange the
// driver reads stale replies of any command, count and length until none is left.
std::uint8_t StubReadWithin(t_pellow_ProbeDescriptor* d, std::uint32_t* received, unsigned)
{
    return StubRead(d, received);
}

const t_CmsisDapTransport kStub = {StubRead, fuzz_stub::Write, StubReadWithin};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz_stub::Input() = &in;
    t_pellow_ProbeDescriptor* d = fuzz_stub::NewProbe(in, 4, &kStub);
    d->DeviceHandle = d;

    std::uint32_t id = 0;
    ProbeCMSISDAP_WireSWDConnect(d, 0, 0, 0, &id);

    std::uint32_t nwords = in.ConsumeIntegralInRange<std::uint32_t>(1, 300);
    auto words = std::make_unique<std::uint32_t[]>(nwords);
    ProbeCMSISDAP_CMRepeatReadDPAP(d, 0, nwords, 0x0F, words.get());
    // Again after whatever the first one left behind (a resynchronised or a closed link).
    ProbeCMSISDAP_CMRepeatWriteDPAP(d, 0, nwords, 0x0D, words.get());
    d->IsOpen = 1;

    XferQueueStore_t* store = fuzz_stub::FillQueue(in, 600, 0x1F, [](std::uint32_t i) { return i; });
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
    fuzz_stub::Input() = nullptr;
    return 0;
}
