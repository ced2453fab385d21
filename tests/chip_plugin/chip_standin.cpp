// A stand-in chip-support plug-in for the chip object's tests. Its answers are switched
// through standin_control, which a test finds with dlsym on the loaded library; built a
// second time without the "chip" data symbol, which makes it unacceptable as a plug-in.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "processor/chip_supp.h"

namespace {
// The decline text as a plug-in has it: the same words as the host's, another object.
const char kDecline[] = "Ec(03). No plugin support.";
}  // namespace

extern "C" {

struct standin_control_t {
    int setup_mode;        // 0 decline, 1 success, 2 failure text
    int fault_mode;        // 0 decline, 1 own text
    int setup_calls;
    int xtal_calls;
    int xtal_khz;
    int pll_khz;
    int clock_calls;
};

__attribute__((visibility("default"))) standin_control_t standin_control = {};

#ifndef CHIP_STANDIN_NO_CHIP_SYMBOL
__attribute__((visibility("default"))) void* chip = nullptr;
#endif

__attribute__((visibility("default"))) errmsg_t ChipSetup(int, void*, void*) {
    ++standin_control.setup_calls;
    switch (standin_control.setup_mode) {
    case 1: return nullptr;
    case 2: return "Standin: chip set-up failed";
    default: return kDecline;
    }
}

__attribute__((visibility("default"))) errmsg_t ChipSetXtalPll(int crystal_khz, int pll_khz) {
    ++standin_control.xtal_calls;
    standin_control.xtal_khz = crystal_khz;
    standin_control.pll_khz = pll_khz;
    return nullptr;
}

__attribute__((visibility("default"))) errmsg_t ChipGetClockFreq(Chip_supp* caller) {
    ++standin_control.clock_calls;
#ifndef CHIP_STANDIN_NO_CHIP_SYMBOL
    // The clock is set through the chip pointer the host stored.
    Chip_supp* self = static_cast<Chip_supp*>(chip);
    if (self != nullptr && self == caller) {
        self->clock_khz = standin_control.pll_khz != 0 ? standin_control.pll_khz : 12000;
        self->clock_accurate = true;
    }
#else
    (void)caller;
#endif
    return nullptr;
}

__attribute__((visibility("default"))) errmsg_t PrcStateGetResetCause(char* text, std::size_t size) {
    if (text != nullptr && size > 0) std::snprintf(text, size, "%s", "Watchdog");
    return nullptr;
}

__attribute__((visibility("default"))) errmsg_t MemBFaultErr(std::uint32_t) {
    return standin_control.fault_mode == 1 ? "Standin: bus fault in protected flash" : kDecline;
}

}  // extern "C"
