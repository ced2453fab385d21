// Node lists as a driver library might fill them (any types, IDs, serials and descriptions
// without terminators, any count), scanned one or more times for VID:PIDs of the table and
// outside it, through the recording stand-in library and the per-kind enumeration.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "ftdi/d2xx_fake.h"

namespace {

// Records [first, in_use) were filled by the last scan: their strings are bounded and
// their node positions lie inside the list.
void check_records(const Ftdi_driver& drv, int first, int in_use) {
    if (drv.node_count < 0 || drv.node_count > FTDI_MAX_NODES) __builtin_trap();
    if (in_use < 0 || in_use > FTDI_MAX_RECORDS) __builtin_trap();
    for (int i = std::max(first, 0); i < in_use; ++i) {
        const Ftdi_instance& r = drv.records[i];
        if (r.serial_number && std::wcslen(r.serial_number) > 16) __builtin_trap();
        if (r.product_string && std::wcslen(r.product_string) > 64) __builtin_trap();
        if (r.usage >= drv.node_count) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    D2xxFake fake;
    const std::uint16_t ids[][2] = {{0x0403, 0x6010}, {0x0403, 0x6014}, {0x0403, 0x6011}, {0x21BD, 0x0003}, {0x1FC9, 0x0007}};
    int scans = in.ConsumeIntegralInRange<int>(1, 4);
    Ftdi_driver* table[4] = {};
    auto* own = new Ftdi_driver;
    fake.Install(*own);
    table[1] = own;
    for (int s = 0; s < scans && in.remaining_bytes() > 0; ++s) {
        fake.nodes.clear();
        int n = in.ConsumeIntegralInRange<int>(0, 48);
        for (int i = 0; i < n; ++i) {
            d2xx_node_t node{};
            node.type = in.ConsumeBool() ? in.PickValueInArray({3u, 4u, 6u, 8u}) : in.ConsumeIntegral<std::uint32_t>();
            const auto& id = ids[in.ConsumeIntegralInRange<int>(0, 4)];
            node.id = in.ConsumeBool() ? (std::uint32_t{id[0]} << 16 | id[1]) : in.ConsumeIntegral<std::uint32_t>();
            node.loc_id = in.ConsumeIntegral<std::uint32_t>();
            auto serial = in.ConsumeBytes<char>(in.ConsumeIntegralInRange<int>(0, 16));
            if (!serial.empty()) std::memcpy(node.serial, serial.data(), serial.size());
            auto desc = in.ConsumeBytes<char>(in.ConsumeIntegralInRange<int>(0, 64));
            if (!desc.empty()) std::memcpy(node.description, desc.data(), desc.size());
            fake.nodes.push_back(node);
        }
        fake.status[D2xxFake::CreateDeviceInfoList] = in.ConsumeIntegralInRange<int>(0, 8) == 0 ? 4 : 0;
        fake.status[D2xxFake::GetDeviceInfoList] = in.ConsumeIntegralInRange<int>(0, 8) == 0 ? 19 : 0;
        const auto& id = ids[in.ConsumeIntegralInRange<int>(0, 4)];
        int count = in.ConsumeBool() ? own->probe_count : in.ConsumeIntegralInRange<int>(-3, 20);
        const int first = std::clamp(count, 0, FTDI_MAX_RECORDS);
        if (in.ConsumeBool()) {
            Ftdi_driver::Enumerate(table, 1, id[0], id[1], &count, 0);
            if (count > 0) check_records(*own, first, count);
        } else {
            if (own->Scan_Bus(id[0], id[1], &count, in.ConsumeBool() ? 1 : 0) == 0) check_records(*own, first, count);
        }
        if (fake.list_room > static_cast<std::uint32_t>(FTDI_MAX_NODES)) __builtin_trap();
    }
    delete own;
    return 0;
}
