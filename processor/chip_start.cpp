// Starting a loaded image: the chip object resets the core the way the user chose for the
// image's kind (or runs the user's reset script, or enters the code by software), takes SP
// and PC from the image's vector table, points VTOR at it and applies the wire reconnects
// a few parts need after a reset. Used after a command-line load, a GDB flash download,
// GDB's run and restart, and the script commands.
#include <cstdio>
#include <cstring>

#include "processor/mem_regions.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

// PrcStartAfterLoad picks one of three routes: the user's script, a software entry, or a reset
// through PrcResetExecution. The software entry and the vector-catch reset both finish in
// SetSpPcFromVectors, which loads the core from the first two words of the image.
// StartNeedsImageAddress makes the same choice in advance, without touching the target. A script
// start leaves script_started set, and the next PrcStartExecution consumes it in
// AfterStartReconnect. ResetFromVectors instead lets the core load itself and then has
// CheckVectorTable judge the table it used.
const char PRC_ERR_NO_SOFT_RESET_ADDRESS[] = "Ec(06). No image address available for soft reset.";
const char PRC_ERR_VECTOR_SP[] = "Ec(09). Initial SP in the vector table is outside RAM: the core would lock up.";
const char PRC_ERR_VECTOR_THUMB[] =
    "Ec(10). Reset vector in the vector table lacks the Thumb bit: the core would lock up.";

namespace {

constexpr std::uint32_t VTOR = 0xE000ED08;
// Also passed as the pc of PrcStartExecution when no start address is given.
constexpr std::uint32_t NO_IMAGE = 0xFFFFFFFFu;
// The T bit of xPSR. It is separate from bit 0 of a vector, which carries the Thumb state inside
// an address.
constexpr std::uint32_t THUMB_BIT = 1u << 24;

// The comparison is exact, so the argument must be the bare CPUID part number, not the whole
// register.
bool is_v8m(std::uint32_t part) { return part == 0xD20 || part == 0xD21; }

}  // namespace

// A case-sensitive prefix match over length characters. PartIs("VN517D", 5) compares only "VN517",
// so the last letter does not matter. A part without a name matches nothing.
bool Chip_supp::PartIs(const char* name, std::size_t length) const {
    return part.part != nullptr && std::strncmp(part.part, name, length) == 0;
}

errmsg_t Chip_supp::AfterStartReconnect(errmsg_t result) {
    // The reconnect's answer replaces the result of the start. The flag is cleared either way, so
    // one script start causes at most one reconnect.
    if (script_started && PartIs("VN517D", 5)) result = mEmu->EmuWireReconnect(true, false);
    script_started = false;
    return result;
}

errmsg_t Chip_supp::PrcStartExecution(bool step, bool wait, std::uint32_t pc, bool state_read) {
    errmsg_t e = CHIP_NO_PLUGIN_SUPPORT;
    if (plugin_bound && plugin.PrcStartExecution != nullptr)
        e = chip_plugin_answer(plugin.PrcStartExecution(step, wait, pc, state_read));
    // Only a decline or a missing entry reaches the base class; a real plug-in error is returned
    // as it is.
    if (e == CHIP_NO_PLUGIN_SUPPORT) e = Processor_execution::PrcStartExecution(step, wait, pc, state_read);
    return AfterStartReconnect(e);
}

// Word 0 of the table is SP and word 1 the reset vector; sp must not be used before the second
// read has returned. A vector of 0x08000145 gives PC 0x08000144. Of xpsr only the T bit survives,
// so 0x61000003 becomes 0x01000000 and the core starts without old flags or an exception number.
errmsg_t Chip_supp::SetSpPcFromVectors(std::uint32_t address, std::uint32_t xpsr, const char* text) {
    std::uint32_t sp = 0, pc = 0;
    errmsg_t e = MemReadWord(address, &sp, false, nullptr);
    if (e == nullptr) e = MemReadWord(address + 4, &pc, true, nullptr);
    if (e != nullptr) {
        stub_log(stderr, "Nc: %s - failed to read SP and PC after halt - %s\n", text, e);
        return e;
    }
    stub_log(stderr, "Nc: %s with PC 0x%X SP 0x%X from load at 0x%X\n", text, pc, sp, address);
    // The reset vector carries the Thumb bit; the PC takes the address (as a reset does).
    const reg_frame_t frame{pc & ~1u, sp, xpsr & THUMB_BIT};
    return PrcRegSetFrame(&frame, true);
}

errmsg_t Chip_supp::PollOnce(std::uint8_t* state) {
    char text[STOP_REASON_SIZE] = "";
    // When this is true, PrcPollState takes over completely and the plug-in is not asked.
    if (ReplacesPollState()) return PrcPollState(state, text, true);
    if (plugin_bound && plugin.PrcGetState != nullptr) {
        errmsg_t e = chip_plugin_answer(plugin.PrcGetState(state, text, 0));
        if (e != CHIP_NO_PLUGIN_SUPPORT) return e;
    }
    return PrcMemWorkPoll(state, text, true);
}

// Seeds the core, runs the script with four variables it may change, then applies changes the core
// does not show yet. A failed step skips the rest of that work, but the answer still comes from
// the poll at the end.
errmsg_t Chip_supp::StartWithResetScript(bool flash, std::uint32_t image_address) {
    reg_frame_t before{};
    bool frame_ok = PrcRegGetFrame(&before) == nullptr;
    if (frame_ok) {
        std::uint32_t vtor = 0;
        bool has_vtor = IsNotCortexM0();
        if (has_vtor && MemReadWord(VTOR, &vtor, true, nullptr) != nullptr) {
            vtor = 0;
            // A failed read is treated like a core without VTOR: the table counts as being at 0
            // and is not written later.
            has_vtor = false;
        }
        std::uint32_t pc = before.pc, sp = before.sp;
        std::uint32_t flash_sp = 0, flash_pc = 0;
        if (DefaultFlashVectors(&flash_sp, &flash_pc)) {
            pc = flash_pc;
            sp = flash_sp;
        }
        // The script interface takes int. Addresses from 0x80000000 up turn negative here and get
        // their bits back in the casts below.
        int var_pc = static_cast<int>(pc), var_sp = static_cast<int>(sp), var_xpsr = static_cast<int>(before.xpsr);
        // A flash image starts from the present table, a RAM image from its own load address. An
        // untouched variable thus moves VTOR only for RAM.
        int var_vt = static_cast<int>(flash ? vtor : image_address);
        const reg_frame_t start{pc, sp, before.xpsr};
        if (PrcRegSetFrame(&start, true) == nullptr) {
            const std::uint8_t rc = mEmu->EmuScriptLoadRunWithVarsToStringBuffer(reset_script, StatePollCallback, this,
                                                                                 &var_pc, &var_sp, &var_xpsr, &var_vt);
            if (rc != 0) stub_log(stderr, "Nc: reset script - failed to execute - rc %d\n", rc);
            std::uint8_t h = 0;
            char text[STOP_REASON_SIZE] = "";
            PrcStateRead(&h, text, false, true);
            reg_frame_t after{};
            if (PrcRegGetFrame(&after) == nullptr) {
                const bool script_kept = static_cast<std::uint32_t>(var_pc) == pc &&
                                         static_cast<std::uint32_t>(var_sp) == sp &&
                                         static_cast<std::uint32_t>(var_xpsr) == before.xpsr;
                const bool core_moved = after.pc != before.pc && after.sp != before.sp && after.xpsr != before.xpsr;
                // The frame is written only if the script changed a variable and did not itself
                // move the core. Moved means that PC, SP and xPSR all differ from before the
                // script; if just PC differs, the variables still win.
                if (!script_kept && !core_moved) {
                    const reg_frame_t wanted{static_cast<std::uint32_t>(var_pc), static_cast<std::uint32_t>(var_sp),
                                             before.xpsr};
                    PrcRegSetFrame(&wanted, true);
                }
            }
            const std::uint32_t want_vt = static_cast<std::uint32_t>(var_vt);
            bool vt_ok = true;
            if (want_vt != vtor) {
                if (has_vtor) {
                    // The write is queued, so the flush is needed to send it and to learn whether
                    // it succeeded.
                    vt_ok = MemWriteWord(VTOR, want_vt) == nullptr && MemFlush(nullptr) == nullptr;
                } else {
                    stub_log(stderr,
                             "Nc: warning - script wants vector table placed at 0x%X but vector table base must be "
                             "0x%X\n",
                             want_vt, vtor);
                }
            }
            // A script error code alone does not prevent this; a failed VTOR write does.
            if (vt_ok) script_started = true;
        }
    }
    errmsg_t result = nullptr;
    if (PartIs("HALDRN10", 8) || PartIs("TRP61J", 6)) mEmu->EmuWireReconnect(true, false);
    std::uint8_t state = 0;
    result = PollOnce(&state);
    // state starts at 0, so a poll that fails without setting it skips the register access.
    if (state != 0) {
        std::uint32_t special = 0;
        // The low byte of this combined register is PRIMASK. A script may leave it at 1, which
        // would start the image with interrupts masked, unlike a real reset. Clearing bit 0 keeps
        // CONTROL, FAULTMASK and BASEPRI.
        if (PrcRegRead(0, CMR_CFBP, CMR_CFBP, &special, false, nullptr, false) == nullptr && (special & 0xFF) == 1) {
            special &= ~1u;
            PrcRegWrite(0, CMR_CFBP, CMR_CFBP, &special, true, nullptr);
        }
    }
    return result;
}

errmsg_t Chip_supp::SoftStart(std::uint32_t image_address) {
    if (image_address == NO_IMAGE) return PRC_ERR_NO_SOFT_RESET_ADDRESS;
    // No reset happens on this route, so interrupts enabled by earlier code would otherwise fire
    // into the new image. This comes before any change to the table or registers.
    if (errmsg_t e = PrcIrqDisableAll(true)) return e;
    reg_frame_t frame{};
    if (errmsg_t e = PrcRegGetFrame(&frame)) return e;
    if (IsNotCortexM0()) {
        std::uint32_t vtor = 0;
        if (MemReadWord(VTOR, &vtor, true, nullptr) != nullptr) {
            if (image_address != 0)
                stub_log(stderr,
                         "Nc: warning - loaded code (at 0x%X) does not provide vectors at the vector table base "
                         "(0x%X)\n",
                         image_address, 0u);
        } else if (vtor != image_address) {
            // VTOR is moved and flushed before SP and PC are set, so that the first exception
            // already uses the image's table.
            if (errmsg_t e = MemWriteWord(VTOR, image_address)) return e;
            if (errmsg_t e = MemFlush(nullptr)) return e;
        }
    } else if (image_address != 0) {
        // These cores are treated as having their table fixed at 0. The image is still entered
        // through its own SP and PC, but later exceptions use the table at 0.
        stub_log(stderr,
                 "Nc: warning - loaded code (at 0x%X) does not provide vectors at the vector table base (0x%X)\n",
                 image_address, 0u);
    }
    return SetSpPcFromVectors(image_address, frame.xpsr, "Starting execution using soft reset");
}

// The tests follow the order in PrcStartAfterLoad and must change together with it. Attach mode
// and a reset script come first, as neither requires an image address.
bool Chip_supp::StartNeedsImageAddress(bool flash) const {
    if (mEmu != nullptr && mEmu->attach) return false;
    if (reset_script != nullptr && reset_script[0] != 0) return false;
    const reset_type_record_t* method = &reset_methods[flash ? RESET_FLASH_RUN : RESET_RAM_RUN];
    if ((reset_type_is_core(method) || reset_type_is_corevc(method)) && is_v8m(cpuid)) return true;
    return reset_type_is_soft(method);
}

errmsg_t Chip_supp::ResetFromVectors() {
    stub_log(stderr, "Nc: Starting execution using system reset and halt target\n");
    errmsg_t e = PrcResetExecution(true, true, romstall_address, NO_IMAGE, nullptr);
    // For this part the reconnect's answer replaces that of the reset, whereas the next one only
    // fills in when there is no earlier error.
    if (PartIs("HALDRN10", 8)) e = mEmu->EmuWireReconnect(true, false);
    if (PartIs("TRP61J", 6)) {
        const errmsg_t r = mEmu->EmuWireReconnect(true, false);
        if (e == nullptr) e = r;
    }
    if (e != nullptr) return e;
    // The table the core took its SP and PC from: VTOR as the reset left it.
    std::uint32_t table = 0;
    // Without VTOR the table stays at address 0.
    if (IsNotCortexM0())
        if ((e = MemReadWord(VTOR, &table, true, nullptr)) != nullptr) return e;
    return CheckVectorTable(table, true);
}

errmsg_t Chip_supp::CheckVectorTable(std::uint32_t table, bool report) {
    std::uint32_t sp = 0, pc = 0;
    errmsg_t e = MemReadWord(table, &sp, false, nullptr);
    if (e == nullptr) e = MemReadWord(table + 4, &pc, true, nullptr);
    if (e != nullptr) return e;
    // The first push lands just below the initial SP: that word must be RAM. Without any RAM
    // described there is nothing to judge by.
    const mem_region_t* regions = Regions();
    // One slot is enough, as only whether the count is zero matters.
    mem_interval_t ram[1];
    const bool ram_known = regions != nullptr && mem_regions_collect(regions, MEM_KIND_MASK_ANY_RAM, ram, 1, false) != 0;
    // The sp < 4 test keeps sp - 4 from wrapping round. With RAM from 0x20000000 to 0x20004FFF, SP
    // 0x20005000 passes because 0x20004FFC is RAM, while SP 0x20000000 fails on 0x1FFFFFFC.
    if (ram_known && (sp < 4 || !mem_regions_hold(regions, MEM_KIND_MASK_ANY_RAM, sp - 4))) {
        if (report)
            stub_log(stderr, "Ec: vector table at 0x%08X: initial SP 0x%08X (word 0) is outside RAM\n", table, sp);
        return PRC_ERR_VECTOR_SP;
    }
    if ((pc & 1u) == 0) {
        if (report)
            stub_log(stderr, "Ec: vector table at 0x%08X: reset vector 0x%08X (word 1) lacks the Thumb bit\n", table,
                     pc);
        return PRC_ERR_VECTOR_THUMB;
    }
    return nullptr;
}

errmsg_t Chip_supp::PrcStartAfterLoad(bool flash, bool halt, std::uint32_t image_address, void* script_data) {
    // An attached target keeps running what it has; this counts as success.
    if (mEmu != nullptr && mEmu->attach) return nullptr;
    if (reset_script != nullptr && reset_script[0] != 0) return StartWithResetScript(flash, image_address);

    const reset_type_record_t* method = &reset_methods[flash ? RESET_FLASH_RUN : RESET_RAM_RUN];
    if ((reset_type_is_core(method) || reset_type_is_corevc(method)) && is_v8m(cpuid)) {
        stub_log(stderr, "Nc: VECTRESET requested but ARMv8 CPUs lack VCATCH. Using SOFTRESET instead\n");
        return SoftStart(image_address);
    }
    if (reset_type_is_soft(method)) return SoftStart(image_address);

    const bool corevc = reset_type_is_corevc(method);
    // A vector-catch reset halts even when the caller wants the core to run, because SP and PC
    // still have to be loaded; the start at the end then releases it.
    const bool halt_after = corevc || halt;
    const bool system = reset_type_level(method) >= 2;
    stub_log(stderr, "Nc: Starting execution using %s reset%s%s\n", system ? "system" : "core",
             halt_after ? " and halt target" : "", romstall_address != 0 ? " with a stall address" : "");
    errmsg_t e = PrcResetExecution(system, halt_after, romstall_address, image_address, static_cast<char*>(script_data));
    if (system && PartIs("HALDRN10", 8)) e = mEmu->EmuWireReconnect(true, false);
    if (PartIs("TRP61J", 6)) {
        const errmsg_t r = mEmu->EmuWireReconnect(true, false);
        if (e == nullptr) e = r;
    }
    // Without a halt the reset has already set the core running, so nothing is left to do.
    if (e != nullptr || !halt_after) return e;
    // After any other halting reset, SP and PC stay as the reset left them.
    if (image_address == NO_IMAGE || !corevc) return nullptr;
    // Passing just the T bit as xpsr gives a fresh status of 0x01000000.
    e = SetSpPcFromVectors(image_address, THUMB_BIT, "Restarting");
    if (e != nullptr || halt) return e;
    // The virtual call reaches the replacement, which may not do the reconnect, so it is applied
    // here; if it was already done, the cleared flag makes this a no-op. The qualified call below
    // skips virtual dispatch and reconnects by itself.
    if (ReplacesStartExecution()) return AfterStartReconnect(PrcStartExecution(false, false, NO_IMAGE, false));
    return Chip_supp::PrcStartExecution(false, false, NO_IMAGE, false);
}
