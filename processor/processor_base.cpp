// Construction of the chain's first processor layer (names, reset methods parsed from the
// configuration) and its report channel: report lines go to the session's message
// callback and are dropped when none is set.
#include "processor/processor_base.h"

#include <cstdarg>
#include <cstdio>

#include "stub_base/options.h"

const char PRC_ERR_NOT_DEBUGGABLE[] = "Ep(01). Target marked as not debuggable.";
const char PRC_ERR_INVALID_ID[] = "Ep(03). Invalid ID for processor.";
const char PRC_ERR_CANNOT_HALT[] = "Ep(04). Cannot halt processor.";
const char PRC_ERR_NOT_CONNECTED[] = "Ep(06). Not connected to processor.";
const char PRC_ERR_CORE_RESET_UNSAFE[] = "Ep(41). Can't reset the core when system is vulnerable to core reset.";

Processor_A7::~Processor_A7() = default;
Processor_A9::~Processor_A9() = default;

Processor_base::Processor_base(Emu_if* emu, const Gdb_remote* config) : Mem_ap(emu, config) {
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

Processor_base::~Processor_base() { flash_area_cache_delete(&flash_areas); }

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
