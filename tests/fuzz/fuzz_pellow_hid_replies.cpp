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
#include "source/pellow/xfer_queue.h"
#include "fuzz/fuzz_stub_transport.h"

namespace {

std::uint8_t StubRead(t_pellow_ProbeDescriptor* d, std::uint32_t* received)
{
    std::uint8_t mode = 0;
    if (!fuzz_stub::BeginRead(received, &mode))
        return 0x83;
    FuzzedDataProvider& in = *fuzz_stub::Input();
    std::memset(d->RxPacket, 0, d->PacketSize + 1);
    auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::uint32_t>(0, d->PacketSize));
    if (!bytes.empty())
        std::memcpy(d->RxPacket, bytes.data(), bytes.size());
    if (mode & 2)
        d->RxPacket[0] = d->TxPacket[1];
    *received = (mode & 1) ? d->PacketSize : static_cast<std::uint32_t>(bytes.size());
    return 0;
}

const t_CmsisDapTransport kStub = {StubRead, fuzz_stub::Write};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz_stub::Input() = &in;
    t_pellow_ProbeDescriptor* d = fuzz_stub::NewProbe(in, 5, &kStub);
    d->NumTAPs = in.ConsumeIntegralInRange<std::uint8_t>(0, 8);

    std::uint32_t idcode = 0;
    ProbePellow_WireSWDConnect(d, 1, 0, 0, &idcode);
    d->WireProtocol = in.ConsumeBool() ? 1 : 2;

    std::uint32_t n = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    auto words = std::make_unique<std::uint32_t[]>(n ? n : 1);
    ProbePellow_CMRepeatReadDPAP(d, 0, n, in.ConsumeBool() ? 0x0F : 0x0E, words.get());

    XferQueueStore_t* store = fuzz_stub::FillQueue(in, 40, 0x0F, [](std::uint32_t) { return 0x12345678u; });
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
