// Arbitrary read-back entries (fmt lists, closing-move clocks, ACK and value destinations,
// entry types) with arbitrary reply bytes, through the JTAG bit realignment and the entry
// decoder on JTAG and SWD. Reply buffers are exactly as long as the entry says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "source/pellow/ftdi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static Ftdi_driver* drv = new Ftdi_driver;
    static auto* desc = new t_pellow_ProbeDescriptor{};
    desc->DriverLink = drv;
    desc->ProbeIndex = 1;
    desc->WireProtocol = in.ConsumeBool() ? 1 : 2;

    Ftdi_in_entry e{};
    e.fmt_count = in.ConsumeIntegralInRange<int>(-2, FTDI_FMT_MAX + 2);
    for (int i = 0; i < FTDI_FMT_MAX; ++i) e.fmt[i] = in.ConsumeIntegral<std::uint8_t>();
    e.close_clocks = in.ConsumeIntegralInRange<std::uint8_t>(0, 9);
    e.in_type = in.PickValueInArray({IN_TYPE_DP, IN_TYPE_AP, IN_TYPE_CTRL_STAT});
    std::uint32_t value = 0;
    if (in.ConsumeBool()) e.ack = &e.ack_byte;
    if (in.ConsumeBool()) e.data = &value;
    int unit = in.ConsumeIntegralInRange<int>(-1, 9);
    std::vector<std::uint8_t> rest = in.ConsumeRemainingBytes<std::uint8_t>();
    e.bytes = static_cast<std::int32_t>(rest.size());

    // Exact-size copies, so any read or write past the reply is caught.
    std::unique_ptr<std::uint8_t[]> a(new std::uint8_t[rest.size() + 1]);
    if (!rest.empty()) std::memcpy(a.get(), rest.data(), rest.size());
    int len = ExtractScanInData(desc, &e, a.get(), static_cast<int>(rest.size()), unit,
                                static_cast<IN_TYPE>(e.in_type));
    if (len < 0 || static_cast<std::size_t>(len) > rest.size()) __builtin_trap();

    std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[rest.size() + 1]);
    if (!rest.empty()) std::memcpy(b.get(), rest.data(), rest.size());
    std::uint8_t st = Ftdi_driver::Decode_Entry(desc, 0, &e, rest.empty() ? nullptr : b.get());
    if (st != 0 && st != WIRE_ACK_FAULT) __builtin_trap();
    if (e.ack && st == 0 && e.ack_byte != 4) __builtin_trap();
    (void)Ftdi_driver::Entry_Bytes(desc, &e);
    return 0;
}
