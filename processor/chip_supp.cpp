// The chip object: construction from the configuration record, destruction, and the
// overrides that give a chip-support plug-in the first word (fault texts, reset cause,
// state verification, start, post-reset handling, SWV and state polls) before the
// processor chain's own operations run.
#include "processor/chip_supp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stub_base/options.h"
#include "processor/periph_view.h"

namespace {

const char* stride_hook(void* ctx) { return static_cast<Chip_supp*>(ctx)->DapStrideSetup(); }

bool periph_load_hook(void* ctx, const char* path, part_report_fn report, XML_RegParse* reader,
                      periph_instance_t* instances, char* msg, std::size_t msg_size) {
    Processor_registers* view = static_cast<Chip_supp*>(ctx);
    return periph_xml_load(view, path, report, reader, instances, msg, msg_size);
}

void default_driver_hook(void* ctx, const char* driver) {
    auto* chip = static_cast<Chip_supp*>(ctx);
    chip->flash_ops->SetDefaultDriver(chip->flash_areas, driver);
}

bool periph_add_hook(void* ctx, periph_def_t* def, periph_instance_t* inst, enum_def_t* enums, bool from_part) {
    Processor_registers* view = static_cast<Chip_supp*>(ctx);
    return periph_add(view, def, inst, enums, from_part);
}

}  // namespace

Chip_supp::Chip_supp(Emu_if* emu, const Gdb_remote* config) : Processor(emu, config) {
    chip_part_data_init(&part);
    region_list = &part.regions;
    // The part loaders call back into this chip: its flash-area list, DAP stride and
    // register view.
    part.hooks.ctx = this;
    part.hooks.set_default_driver = default_driver_hook;
    part.hooks.dap_stride_setup = stride_hook;
    part.hooks.periph_xml_load = periph_load_hook;
    part.hooks.periph_add = periph_add_hook;
    if (config != nullptr) {
        chip_part_data_set_part(&part, config->package);
        chip_part_data_set_vendor(&part, config->vendor);
        part.part_dirs = config->part_dirs;
        default_flash_driver = config->flash_driver;
        part.flash_driver = config->flash_driver;
        support_library = config->support_library;
        connect_script = config->connect_script;
        preconnect_script = config->preconnect_script;
        reset_script = config->reset_script;
        run_method = config->flash_run;
        rtos_given = config->rtos_given;
        rtos_on = config->rtos_given ? config->rtos_on : true;
        flash_hashing = config->flash_hashing;
        flash_dirs = config->flash_dirs;
        part_dirs = config->part_dirs;
    }
}

Chip_supp::~Chip_supp() {
    // Close while every override is still in place: the base destructors would reach the
    // pure fault-text hooks of the MEM-AP layer on a failed transfer.
    PrcCloseDebug();
    selected = false;
    std::free(chip_xml_path);
    chip_xml_path = nullptr;
    region_list = nullptr;
    PrcPeriphClear();  // the records point into the part's register definitions
    flash_ops->ClearAreaList(flash_areas);
    chip_part_data_release(&part);
    // The plug-in library stays loaded: only the binding goes.
    if (plugin_bound && plugin.chip != nullptr && *plugin.chip == this) *plugin.chip = nullptr;
}

errmsg_t Chip_supp::FaultText(mem_fault_text_fn entry, errmsg_t own, char* buffer, std::size_t size,
                              std::uint32_t address) {
    if (plugin_bound && entry != nullptr) {
        errmsg_t text = chip_plugin_answer(entry(address));
        if (text != CHIP_NO_PLUGIN_SUPPORT) return text;
    }
    std::snprintf(buffer, size, own, address);
    if (chip_trace & TRACE_FAULT_DIAGNOSTICS) {
        char diagnostics[512];
        diagnostics[0] = 0;
        const std::size_t used = std::strlen(buffer);
        if (mEmu->EmuProbeReadDiagnostics(mEmu->probe_index, diagnostics) == 0 && used + 2 < size)
            std::snprintf(buffer + used, size - used, "\n\n%s", diagnostics);
    }
    return buffer;
}

errmsg_t Chip_supp::MemBFaultErr(std::uint32_t address) {
    return FaultText(plugin.MemBFaultErr, MEM_FMT_ACCESS_FAULT, fault_text, sizeof fault_text, address);
}

errmsg_t Chip_supp::MemDPFaultErr(std::uint32_t address) {
    return FaultText(plugin.MemDPFaultErr, MEM_FMT_DP_LOST, dp_lost_text, sizeof dp_lost_text, address);
}

void Chip_supp::PrcStateVerify(int reason) {
    if (plugin_bound && plugin.PrcStateVerify != nullptr) plugin.PrcStateVerify(this, reason);
}

errmsg_t Chip_supp::PrcStateGetResetCause(char* text, std::size_t size) {
    if (plugin_bound) {
        if (plugin.PrcStateGetResetCause != nullptr) return chip_plugin_answer(plugin.PrcStateGetResetCause(text, size));
        return nullptr;
    }
    if (text != nullptr && size > 0) std::snprintf(text, size, "%s", "Unknown");
    return nullptr;
}

errmsg_t Chip_supp::PrcPostResetHandling(bool debugen_was_off, bool after_halt) {
    if (plugin_bound && plugin.PrcPostResetHandling != nullptr) {
        errmsg_t e = chip_plugin_answer(plugin.PrcPostResetHandling(debugen_was_off, after_halt));
        if (e != CHIP_NO_PLUGIN_SUPPORT) return e;
    }
    GetClockFreq();
    return Processor_execution::PrcPostResetHandling(debugen_was_off, after_halt);
}

errmsg_t Chip_supp::PrcConnect(bool reset, bool halt, std::uint8_t* out_halted, std::uint8_t* out_reset_seen,
                               int required_cpuno) {
    const bool hard = reset_type_level(&reset_methods[RESET_FLASH_RUN]) == 3;
    // A new server connection holds no DWT comparator: the server gave back those of the
    // one dropped before (here, or by a detach), and another client may have reserved them
    // since. Discovery and the re-arm of held watches must not take them for this chip's.
    dwt_granted = 0;
    if (errmsg_t e = mEmu->EmuConnect(connect_option, hard, preconnect_script, connect_script,
                                      static_cast<std::uint32_t>(ap_limit), StatePollCallback, this))
        return e;
    if (!hard) return Processor::PrcConnect(reset, halt, out_halted, out_reset_seen, required_cpuno);
    if (out_halted != nullptr) *out_halted = 0;
    if (out_reset_seen != nullptr) *out_reset_seen = 0;
    return nullptr;
}

bool Chip_supp::DefaultFlashVectors(std::uint32_t* sp, std::uint32_t* pc) {
    return flash_ops->DefaultFlashVectors(*this, sp, pc);
}

int Chip_supp::ChipSwvSupport(int port) {
    if (plugin_bound && plugin.ChipSwvSupport != nullptr) return plugin.ChipSwvSupport(port);
    return 1;
}

errmsg_t Chip_supp::PrcPollState(std::uint8_t* state, char* text, bool flag) {
    if (plugin_bound && plugin.PrcGetState != nullptr) {
        errmsg_t e = chip_plugin_answer(plugin.PrcGetState(state, text, flag ? 1 : 0));
        if (e != CHIP_NO_PLUGIN_SUPPORT) return e;
    }
    return PrcMemWorkPoll(state, text, flag);
}

errmsg_t Chip_supp::PrcGetState(std::uint8_t* state, char* text, bool flag) {
    if (plugin_bound && plugin.PrcGetState != nullptr) {
        errmsg_t e = chip_plugin_answer(plugin.PrcGetState(state, text, flag ? 1 : 0));
        if (e != CHIP_NO_PLUGIN_SUPPORT) return e;
    }
    return PrcStateRead(state, text, false, flag);
}

int Chip_supp::StatePollCallback(void* context) {
    auto* chip = static_cast<Chip_supp*>(context);
    chip->stop_reason[0] = 0;
    errmsg_t e = nullptr;
    if (chip->ReplacesPollState()) {
        e = chip->PrcPollState(nullptr, nullptr, true);
    } else {
        bool done = false;
        if (chip->plugin_bound && chip->plugin.PrcGetState != nullptr) {
            e = chip_plugin_answer(chip->plugin.PrcGetState(nullptr, nullptr, 0));
            done = e != CHIP_NO_PLUGIN_SUPPORT;
        }
        if (!done) e = chip->PrcMemWorkPoll(nullptr, nullptr, true);
    }
    chip->poll_text = e;
    return e != nullptr ? 1 : 0;
}
