// The Cortex-M connect: reads the DP identity, connects the core's MEM-AP (waking a core
// that is not yet debuggable through the probe's debug mailbox), optionally resets and
// halts it, checks the System Control Space identity, finds the FPU, and fills the
// processor's identity before reporting interface, processor and comparator counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proc_cm3/cm_core.h"
#include "stub_base/stub_log.h"

namespace {

// Suffix that log lines print straight after a core or TAP number: -1 reads "-1(UNSET)", while an
// ordinary index gets an empty string, so callers can pass the result to %s without a test.
const char* core_word(int core_index) {
    if (core_index == -2) return "(ANY)";
    if (core_index == -1) return "(UNSET)";
    return "";
}

// One known core: part is matched against bits 4 to 15 of CPUID, and cpuno is the number that
// required_cpuno is compared with.
struct core_kind_t {
    std::uint32_t part;
    std::uint8_t cpuno;
    const char* name;
};

// Parts 0xC20 and 0xC60 share cpuno 0, so a caller that requires 0 accepts both, and only the part
// number tells them apart. A new core needs a row here, or it connects as "<unknown>" with cpuno
// 255.
const core_kind_t kCores[] = {
    {0xC20, 0, "CM0"}, {0xC60, 0, "CM0+"}, {0xC23, 3, "CM3"},   {0xC24, 4, "CM4"},
    {0xC27, 7, "CM7"}, {0xD20, 23, "CM23"}, {0xD21, 33, "CM33"},
};

// Returns a pointer into the static table, or null for a part not listed; both callers handle
// null.
const core_kind_t* find_core(std::uint32_t part) {
    for (const core_kind_t& k : kCores)
        if (k.part == part) return &k;
    return nullptr;
}

// Memory-work monitor that keeps CPACR in the read-word cache while the core runs.
errmsg_t fp_prereader_poll(Mem_ap* processor, void*, std::uint8_t* wants_process) {
    // The downcast is unchecked. It holds because PrcConnectCore adds this monitor to the list of
    // a Processor.
    auto* self = static_cast<Processor*>(processor);
    // Only queues the read. The process step below completes it, and a failed queueing returns
    // before that step is asked for.
    if (errmsg_t e = self->read_cache.QueueRead(Processor::CPACR)) return e;
    *wants_process = 1;
    return nullptr;
}

errmsg_t fp_prereader_process(Mem_ap* processor, void*, bool*) {
    return static_cast<Processor*>(processor)->read_cache.Complete();
}

}  // namespace

// Makes one or two attempts through PrcConnectCore, then reports what was found and sets up the
// comparators. The order matters: PrcConnectCore ends in PBreakDiscover, which disables the
// comparators, so breaks and watches can be armed again only after it.
errmsg_t Cm_core::PrcConnect(Processor& p, bool reset, bool halt, std::uint8_t* out_halted,
                             std::uint8_t* out_reset_seen, int required_cpuno) const {
    // Base 0 lets the variable be decimal, hex or octal: "0x10" gives 16 and "010" gives 8. Unset
    // or non-numeric text gives 0, which turns tracing off.
    const char* trace = std::getenv("FMK_DEBUG_TRACE");
    p.prc_trace = trace != nullptr ? static_cast<std::uint32_t>(std::strtol(trace, nullptr, 0)) : 0;

    // A second attempt, this time with reset, makes sense only if the first went without one. When
    // the caller already asked for a reset, the first failure is final.
    bool retry = !reset;
    // Attaching must not disturb the running program, so both requests are dropped. The retry
    // below passes reset as true, but PrcConnectCore resets only when halt is set too, so under
    // attach it is a plain second try.
    if (p.mEmu->attach) {
        reset = false;
        halt = false;
        retry = true;
    }
    const int kind = p.reset_methods[Processor::RESET_CONNECT].kind;
    const bool system_reset = kind == RESET_TYPE_ROMSTALL || kind == RESET_TYPE_SYSTEM || kind == RESET_TYPE_HARD;

    errmsg_t e = p.PrcConnectCore(reset, system_reset, halt, p.romstall_address, out_halted, out_reset_seen,
                                  required_cpuno);
    if (e != nullptr) {
        if (!retry) return e;
        p.PrcReport("Nc: connection failed - %s.. Retrying", e);
        e = p.PrcConnectCore(true, system_reset, halt, p.romstall_address, out_halted, out_reset_seen, required_cpuno);
        if (e != nullptr) return e;
    }

    const int wire = p.mEmu->EmuGetWireProtocol();
    const int taps = wire == Processor::WIRE_JTAG ? p.mEmu->EmuGetNumTAPs() : 1;
    // Only the low 12 bits are compared, so differing version and part bits still match:
    // 0x2BA01477 & 0xFFF is 0x477.
    const bool coresight = (wire == Processor::WIRE_SWD || wire == Processor::WIRE_JTAG) &&
                           (p.mEmu->dp_id & 0xFFF) == 0x477;
    p.PrcReport("Nc: debug interface type      = %s (DAP DP ID %08X) over %s TAP %d",
                coresight ? "CoreSight DP" : "<unknown>", p.mEmu->dp_id, p.WireTypeName(wire),
                wire == Processor::WIRE_JTAG ? (taps == 1 ? 0 : p.mEmu->core_index) : 0);
    p.PrcReport("Nc: processor type            = %s (CPU ID %08X) on DAP AP %d", p.PartName(p.cpuid), p.cpuid,
                wire == Processor::WIRE_JTAG && taps > 1 ? 0 : p.mEmu->core_index);

    // A failure here is held back so that the watch units are still set up and reported. The two
    // FPB counts are printed only when the unit is ready.
    errmsg_t fpb_error = nullptr;
    if (!p.fpb_ready) fpb_error = p.PBreakFpbInit(p.fpb_reserved);
    if (p.fpb_ready) {
        p.PrcReport("Nc: number of h/w breakpoints = %d", static_cast<int>(p.fpb_num_code));
        p.PrcReport("Nc: number of flash patches   = %d", static_cast<int>(p.fpb_num_lit));
    }
    const bool dwt_was_ready = p.dwt_ready;
    // Unlike an FPB failure, this one ends the connect at once, before anything is armed again.
    if (!p.dwt_ready)
        if (errmsg_t dwt_error = p.PWatchDwtInit(p.dwt_reserved)) return dwt_error;
    p.PrcReport("Nc: number of h/w watchpoints = %d", static_cast<int>(p.mWatchNumComp));
    // The identification turned the FPB off and cleared every DWT function: what the table
    // still holds (a reconnect, a reset through the connect) is armed again.
    if (errmsg_t rearm_error = BwRearmAfterConnect(p))
        stub_log(stderr, "Nc: held break- and watchpoints could not be set again - %s\n", rearm_error);
    return dwt_was_ready ? fpb_error : nullptr;
}

// One connect attempt: wire, MEM-AP and CPUID, bus protection bits, optional reset and halt, SCS
// identity, FPU, then the identity fields. Each step relies on the ones before it, and identified
// is set only after the last check that can fail.
errmsg_t Cm_core::PrcConnectCore(Processor& p, bool reset, bool system_reset, bool halt, std::uint32_t stall_address,
                                 std::uint8_t* out_halted, std::uint8_t* out_reset_seen, int required_cpuno) const {
    if (errmsg_t e = p.mEmu->EmuTAPReadIDCode(&p.mEmu->dp_id)) {
        stub_log(stderr, "Nc: probe %d TAP %d%s failed to read TAP ID - %s\n", p.mEmu->probe_index, p.mEmu->core_index,
                 core_word(p.mEmu->core_index), e);
        return e;
    }
    // A zero ID only warns. The attempt goes on, and the bus accesses below decide whether a
    // target is there.
    if (p.mEmu->dp_id == 0)
        stub_log(stderr, "Nc: probe %d TAP %d%s gives zero TAP ID - is probe connected to a target?\n",
                 p.mEmu->probe_index, p.mEmu->core_index, core_word(p.mEmu->core_index));
    p.mEmu->state = Processor::STATE_WIRE_CONNECTED;

    std::uint32_t cpuid_word = 0;
    // Three rounds allow at most two mailbox requests. A round succeeds when CPUID reads without
    // error and either the device is enabled or the part is nonzero. After the third, a read error
    // is returned, while a readable zero CPUID falls through to the device_enabled check further
    // down.
    for (int round = 1; round <= 3; ++round) {
        // On a JTAG chain with several TAPs core_index already selects the TAP, so the AP is 0.
        // Otherwise core_index is itself the AP number.
        const int core = p.mEmu->EmuGetWireProtocol() == Processor::WIRE_JTAG && p.mEmu->EmuGetNumTAPs() > 1
                             ? 0
                             : p.mEmu->core_index;
        int count = 0;
        if (errmsg_t e = p.MemConnect(0, core, &count)) {
            if (p.prc_trace & Processor::TRACE_CONNECT)
                p.PrcReport("Nc: connection to core %d%s debug bus (DpID 0x%08X AP Index[%d] 0x%08X) failed - %s", core,
                            core_word(core), p.mEmu->dp_id, static_cast<int>(p.selected_ap), p.mEmu->ap_index, e);
            return e;
        }
        cpuid_word = 0;
        const errmsg_t read_error = p.MemReadWord(Processor::CPUID, &cpuid_word, true, nullptr);
        // CPUID 0x410FC241 gives part 0xC24, a CM4. A failed read gives 0, which matches no known
        // core.
        p.cpuid = read_error == nullptr ? (cpuid_word >> 4) & 0xFFF : 0;
        if (read_error == nullptr && (p.device_enabled || p.cpuid != 0)) break;
        if (round == 3) {
            if (read_error != nullptr) return read_error;
            break;
        }
        // The response is not examined: the CPUID read of the next round shows whether the core
        // woke up. Only a failed request returns here.
        const int request = Processor::MAILBOX_REQUEST;
        int response = 0;
        if (errmsg_t e = p.mEmu->EmuDebugMailboxRequest(p.mEmu->probe_index, Processor::MAILBOX_AP, &request,
                                                        &response))
            return e;
    }

    errmsg_t pfr_error = nullptr;
    if (p.cpuid == 0xC27) {
        p.csw_prot = (p.csw_prot & ~((1u << 30) | (1u << 29))) | (1u << 27) | (1u << 26);
    } else if (p.cpuid == 0xD20 || p.cpuid == 0xD21) {
        // All four bits are cleared first, then bit 30 is set again unless bits 4 to 7 of ID_PFR1
        // equal 1: 0x210 leaves it clear, 0x200 sets it. A read error is kept in pfr_error, so
        // that a requested reset still runs before the error counts.
        p.csw_prot &= ~((1u << 30) | (1u << 29) | (1u << 27) | (1u << 26));
        std::uint32_t pfr1 = 0;
        pfr_error = p.MemReadWord(Processor::ID_PFR1, &pfr1, true, nullptr);
        if (pfr_error == nullptr && ((pfr1 >> 4) & 0xF) != 1) p.csw_prot |= 1u << 30;
    } else {
        p.csw_prot &= ~((1u << 30) | (1u << 27) | (1u << 26));
    }

    // A reset happens only together with a halt; reset alone changes nothing but the wording of
    // the message below.
    if (reset && halt) {
        if (stall_address != 0)
            stub_log(stderr, "Nc: On debug connection - use %s reset, stalling when 0x%X is accessed\n",
                     system_reset ? "system" : "core", stall_address);
        else
            stub_log(stderr, "Nc: On debug connection - reset using %s reset\n", system_reset ? "system" : "core");
        // The reset's stop analysis reads the core registers (the stacked PC of the catch):
        // the register file counts as connected from here; the failures below undo it.
        p.connected = true;
        // The outcome of the reset is judged by the AIRCR reads that follow, not by this call.
        p.PrcResetExecution(system_reset, true, stall_address, 0, nullptr);
        std::uint32_t aircr = 0;
        errmsg_t check = p.MemReadWord(Processor::AIRCR, &aircr, true, nullptr);
        // One failed access straight after the reset is tolerated; only a second failure counts.
        if (check != nullptr) check = p.MemReadWord(Processor::AIRCR, &aircr, true, nullptr);
        if (check == nullptr) check = pfr_error;
        if (check != nullptr) {
            p.PrcReport("Nc: Debug bus check after stop (MemAP 0x%X) %s - %s", p.selected_ap, "FAILS", check);
            p.connected = false;
            return PRC_ERR_NOT_DEBUGGABLE;
        }
        if (p.prc_trace & Processor::TRACE_CONNECT)
            p.PrcReport("Nc: Debug bus check after stop (MemAP 0x%X) %s - %s", p.selected_ap, "succeeds", "OK");
    } else if (pfr_error != nullptr) {
        return PRC_ERR_NOT_DEBUGGABLE;
    }

    if (!p.device_enabled) {
        p.PrcReport("Nc: Debug bus (MemAP 0x%X) connected but not set for debug found not debuggable%s%s%s%s",
                    p.selected_ap, reset || halt ? " after" : "", reset ? " reset" : "", reset && halt ? " and" : "",
                    halt ? " stop " : "");
        p.connected = false;
        return PRC_ERR_NOT_DEBUGGABLE;
    }

    p.PrcReport("Pc: (%3d) Emulator Connected", 30);
    p.connected = true;
    std::uint8_t now_halted = 0;
    if (errmsg_t e = p.PrcStateRead(&now_halted, nullptr, false, true)) {
        stub_log(stderr, "Nc: failed to read CPU state - %s\n", e);
        return e;
    }
    // Both flags are stored before the halt below, so a core that was running here is reported as
    // not halted even if PrcHalt then stops it.
    if (out_halted != nullptr) *out_halted = p.halted ? 1 : 0;
    if (out_reset_seen != nullptr) *out_reset_seen = p.reset_seen ? 1 : 0;
    if (!p.halted && halt && !p.mEmu->attach) {
        // If the first halt fails, a debug reset is requested through bit 26 of CTRL/STAT. The
        // register is read first so that its other control bits, such as the power-up requests,
        // are written back unchanged.
        if (p.PrcHalt(nullptr, nullptr, false) != nullptr) {
            std::uint32_t ctrl = 0;
            if (errmsg_t e = p.mEmu->EmuQueueRead(Processor::PORT_DP, Processor::DP_CTRL_STAT, &ctrl, nullptr, true,
                                                  0)) {
                stub_log(stderr, "Nc: failed to read DAP STAT register - %s\n", e);
                return e;
            }
            stub_log(stderr, "Nc: Request debug reset of DAP\n");
            if (errmsg_t e = p.mEmu->EmuQueueWrite(Processor::PORT_DP, Processor::DP_CTRL_STAT, ctrl | (1u << 26))) {
                stub_log(stderr, "Nc: failed to write DAP CTRL register - %s\n", e);
                return e;
            }
            // The value is not used; the read is there to show whether the DP still answers after
            // the request.
            if (errmsg_t e = p.mEmu->EmuQueueRead(Processor::PORT_DP, Processor::DP_CTRL_STAT, &ctrl, nullptr, true,
                                                  0)) {
                stub_log(stderr, "Nc: failed to read DAP STAT register 2 - %s\n", e);
                return e;
            }
            // A second failure does not end the connect: identification goes on, and the report
            // below shows the state.
            p.PrcHalt(nullptr, nullptr, false);
        }
    }
    p.PrcReport("Pc: (%3d) %s", 40, p.halted ? "Debug Halt" : p.mEmu->attach ? "No Halt on Attach" : "No Halt");
    if (p.prc_trace & Processor::TRACE_CONNECT) {
        reg_frame_t frame{};
        if (p.PrcRegGetFrame(&frame) == nullptr)
            p.PrcReport("Nc: PC: %08X  SP: %08X  PSR: %08X", frame.pc, frame.sp, frame.xpsr);
    }
    p.core_ap = p.selected_ap;

    std::uint32_t cid = 0;
    // The result is held until the part is known: 0xC20 and 0xC60 connect whatever this ID says,
    // and every other part fails with the error.
    errmsg_t id_error = p.ReadComponentId(Processor::SCS_BASE, &cid);
    if (id_error == nullptr && cid != Processor::SCS_CID) {
        id_error = p.ReadComponentId(Processor::SCS_BASE, &cid);
        if (id_error == nullptr && cid != Processor::SCS_CID_ALT) id_error = PRC_ERR_INVALID_ID;
    }
    // Masking out bit 6 folds 0xC60 onto 0xC20, so one test covers both parts.
    if ((p.cpuid & ~0x40u) == 0xC20) {
        p.access_mode = Processor::ACCESS_WORD_ONLY;
        p.cpuno = 0;
    } else {
        p.access_mode = Processor::ACCESS_SIZED;
        const core_kind_t* k = find_core(p.cpuid);
        // 255 marks an unlisted part. It still connects when required_cpuno is -1, but matches no
        // number in the table.
        p.cpuno = k != nullptr ? k->cpuno : 255;
        if (id_error != nullptr) return id_error;
    }

    // Finds the FPU by trial. If the CPACR bits are already set, it is present and nothing is
    // written. Otherwise they are set and read back: they stick only where an FPU exists, and are
    // then cleared again so that the program does not find it enabled by the debugger.
    std::uint32_t cpacr = 0;
    errmsg_t fp_error = p.MemReadWord(Processor::CPACR, &cpacr, true, nullptr);
    bool fpu = false;
    if (fp_error != nullptr) {
        stub_log(stderr, "Nc: failed to read CM4/CM7 CPACR - %s\n", fp_error);
    } else if ((cpacr & Processor::CPACR_FP_BITS) == Processor::CPACR_FP_BITS) {
        fpu = true;
    } else {
        fp_error = p.MemWriteWord(Processor::CPACR, cpacr | Processor::CPACR_FP_BITS);
        if (fp_error == nullptr) fp_error = p.MemFlush(nullptr);
        if (fp_error != nullptr) {
            stub_log(stderr, "Nc: failed to write CM4/CM7 CPACR - %s\n", fp_error);
            stub_log(stderr, "Nc: failed to read back CM4/CM7 CPACR - %s\n", fp_error);
        } else {
            std::uint32_t back_value = 0;
            fp_error = p.MemReadWord(Processor::CPACR, &back_value, true, nullptr);
            if (fp_error != nullptr) {
                stub_log(stderr, "Nc: failed to read back CM4/CM7 CPACR - %s\n", fp_error);
            } else if ((back_value & Processor::CPACR_FP_BITS) == Processor::CPACR_FP_BITS) {
                fpu = true;
                fp_error = p.MemWriteWord(Processor::CPACR, back_value & ~Processor::CPACR_FP_BITS);
                if (fp_error == nullptr) fp_error = p.MemFlush(nullptr);
            }
        }
    }
    // Any bus error during the trial ends the connect, since it leaves the question of an FPU
    // open.
    if (fp_error != nullptr) {
        stub_log(stderr, "Nc: failed to determine floating point support - %s\n", fp_error);
        return fp_error;
    }
    if (fpu) {
        p.has_fp = true;
        // The flag keeps a reconnect from adding the same monitor twice.
        if (!p.fp_prereader_added) {
            p.monitors.Add("floating point pre-reader", 20, fp_prereader_poll, fp_prereader_process, nullptr);
            p.fp_prereader_added = true;
        }
    }

    // -1 accepts any core.
    if (required_cpuno != -1 && required_cpuno != p.cpuno) {
        p.PrcReport("Nc: core attached (CM-%d) is not the type required (CM-%d)\n", p.cpuno, required_cpuno);
        stub_log(stderr, "Nc: failed to read identifying information - %s\n", PRC_ERR_INVALID_ID);
        return PRC_ERR_INVALID_ID;
    }

    std::uint32_t ictr = 0;
    errmsg_t e = p.MemReadWord(Processor::ICTR, &ictr, true, nullptr);
    if (e == nullptr) e = p.MemReadWord(Processor::SYST_CALIB, &p.systick_cal, true, nullptr);
    if (e != nullptr) {
        stub_log(stderr, "Nc: failed to read identifying information - %s\n", e);
        return e;
    }

    p.identified = true;
    const core_kind_t* k = find_core(p.cpuid);
    std::snprintf(p.cpuname, sizeof p.cpuname, "%s", k != nullptr ? k->name : "<unknown>");
    std::snprintf(p.cpufamily, sizeof p.cpufamily, "%s", "Cortex-M");
    // CPUID 0x410FC241 gives rev 0 and revmin 1, that is r0p1.
    p.rev = static_cast<std::uint8_t>((cpuid_word >> 20) & 0xF);
    p.revmin = static_cast<std::uint8_t>(cpuid_word & 0xF);
    std::snprintf(p.gcc_name, sizeof p.gcc_name, "cortex-m%d%s", p.cpuno, p.cpuid == 0xC60 ? "+" : "");
    // The field counts blocks of 32 lines less one: 0 means 32 and 7 means 256. The result is thus
    // an upper bound in steps of 32, not the exact number of interrupts.
    p.irqs = ((ictr & 0x1F) + 1) * 32;
    // This turns the FPB off, clears the DWT functions the session may use and applies the vector
    // catch mask. A caller with breaks or watches in the table has to arm them again afterwards,
    // as PrcConnect does.
    p.PBreakDiscover();
    p.running_mem = true;
    p.ident_kind = 3;
    p.PrcReport("Pc: (%3d) CPU ID", 50);
    return nullptr;
}
