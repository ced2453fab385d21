// Construction of the chain's first processor layer (names, reset methods parsed from the
// configuration, the registered core family and flash layer), its flavour bases and its
// report channel: report lines go to the session's message callback and are dropped when
// none is set.
#include "processor/processor_base.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "stub_base/options.h"

const char PRC_ERR_NOT_DEBUGGABLE[] = "Ep(01). Target marked as not debuggable.";
const char PRC_ERR_INVALID_ID[] = "Ep(03). Invalid ID for processor.";
const char PRC_ERR_CANNOT_HALT[] = "Ep(04). Cannot halt processor.";
const char PRC_ERR_NOT_CONNECTED[] = "Ep(06). Not connected to processor.";
const char PRC_ERR_CORE_RESET_UNSAFE[] = "Ep(41). Can't reset the core when system is vulnerable to core reset.";

namespace {

// A program built without the core family or the flash layer cannot make a processor.
template <typename Layer>
const Layer* required(const Layer* layer, const char* what) {
    if (layer == nullptr) {
        std::fprintf(stderr, "Et: %s not registered in this program\n", what);
        std::abort();
    }
    return layer;
}

}  // namespace

// The Cortex-M flavour base: which cores lack a cycle counter or are the plain Cortex-M0,
// and the CoreSight component ID reader the connect uses to check the System Control Space.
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

Processor_A7::~Processor_A7() = default;
Processor_A9::~Processor_A9() = default;

Processor_base::Processor_base(Emu_if* emu, const Gdb_remote* config)
    : Mem_ap(emu, config),
      core_ops(required(prc_core_registered(), "core family")),
      flash_ops(required(prc_flash_registered(), "flash layer")),
      flash_areas(*flash_ops->NewAreaList()) {
    const char* methods[4] = {nullptr, nullptr, nullptr, nullptr};
    if (config != nullptr) {
        romstall_address = config->romstall_address;
        romstall_delay_ms = config->romstall_delay;
        methods[RESET_CONNECT] = config->connect_reset;
        methods[RESET_FLASH_RUN] = config->flash_run;
        methods[RESET_RAM_RUN] = config->ram_run;
        methods[RESET_FLASH_DRIVER] = config->flash_driver_reset;
    }
    for (int i = 0; i < 4; ++i) {
        reset_type_init(&reset_methods[i]);
        reset_type_parse(&reset_methods[i], methods[i]);
    }
}

Processor_base::~Processor_base() { flash_ops->DeleteAreaList(&flash_areas); }

void Processor_base::PrcStateVerify(int) {}

errmsg_t Processor_base::PrcStateGetResetCause(char* text, std::size_t size) {
    if (text != nullptr && size > 0) text[0] = 0;
    return nullptr;
}

prc_message_fn_t Processor_base::PrcSetMessageCallback(prc_message_fn_t fn) {
    prc_message_fn_t previous = message_callback;
    message_callback = fn;
    return previous;
}

void Processor_base::PrcSetStateCallback(prc_state_fn_t fn) {
    state_callback = fn;
    last_condition = 0;
}

void Processor_base::PrcReport(const char* format, ...) {
    if (message_callback == nullptr) return;
    char line[REPORT_MAX + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    message_callback(line, 1);
}

void Processor_base::PrcNoteCondition(int condition, bool stepping) {
    if (condition == last_condition) return;
    last_condition = condition;
    if (state_callback != nullptr) state_callback(condition, stepping);
}
