// The Cortex-M flavour base: which cores lack a cycle counter or are the plain Cortex-M0,
// and the CoreSight component ID reader the connect uses to check the System Control Space.
#include "processor/processor_base.h"

Processor_CM::~Processor_CM() = default;

bool Processor_CM::HasCycleCounter() const {
    const std::uint32_t part = static_cast<const Processor_base*>(this)->cpuid;
    return part != 0xC20 && part != 0xC60;
}

bool Processor_CM::IsNotCortexM0() const { return static_cast<const Processor_base*>(this)->cpuid != 0xC20; }

errmsg_t Processor_CM::ReadComponentId(std::uint32_t base, std::uint32_t* out) {
    Processor_base* self = static_cast<Processor_base*>(this);
    std::uint32_t id = 0;
    for (unsigned i = 0; i < 4; ++i) {
        std::uint32_t w = 0;
        if (errmsg_t e = self->MemReadWord(base + 0xFF0 + 4 * i, &w, true, nullptr)) return e;
        id |= (w & 0xFF) << (8 * i);
    }
    *out = id;
    return nullptr;
}
