// The Cortex-M connect: reads the DP identity, connects the core's MEM-AP (waking a core
// that is not yet debuggable through the probe's debug mailbox), optionally resets and
// halts it, checks the System Control Space identity, finds the FPU, and fills the
// processor's identity before reporting interface, processor and comparator counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stub_base/stub_log.h"
#include "processor/processor.h"

namespace {

const char* core_word(int core_index) {
    if (core_index == -2) return "(ANY)";
    if (core_index == -1) return "(UNSET)";
    return "";
}

struct core_kind_t {
    std::uint32_t part;
    std::uint8_t cpuno;
    const char* name;
};

const core_kind_t kCores[] = {
    {0xC20, 0, "CM0"}, {0xC60, 0, "CM0+"}, {0xC23, 3, "CM3"},   {0xC24, 4, "CM4"},
    {0xC27, 7, "CM7"}, {0xD20, 23, "CM23"}, {0xD21, 33, "CM33"},
};

const core_kind_t* find_core(std::uint32_t part) {
    for (const core_kind_t& k : kCores)
        if (k.part == part) return &k;
    return nullptr;
}

// Memory-work monitor that keeps CPACR in the read-word cache while the core runs.
errmsg_t fp_prereader_poll(Mem_ap* processor, void*, std::uint8_t* wants_process) {
    auto* self = static_cast<Processor*>(processor);
    if (errmsg_t e = self->read_cache.QueueRead(Processor::CPACR)) return e;
    *wants_process = 1;
    return nullptr;
}

errmsg_t fp_prereader_process(Mem_ap* processor, void*, bool*) {
    return static_cast<Processor*>(processor)->read_cache.Complete();
}

}  // namespace

errmsg_t Processor::PrcConnect(bool reset, bool halt, std::uint8_t* out_halted, std::uint8_t* out_reset_seen,
                               int required_cpuno) {
    const char* trace = std::getenv("FMK_DEBUG_TRACE");
    prc_trace = trace != nullptr ? static_cast<std::uint32_t>(std::strtol(trace, nullptr, 0)) : 0;

    bool retry = !reset;
    if (mEmu->attach) {
        reset = false;
        halt = false;
        retry = true;
    }
    const int kind = reset_methods[RESET_CONNECT].kind;
    const bool system_reset = kind == RESET_TYPE_ROMSTALL || kind == RESET_TYPE_SYSTEM || kind == RESET_TYPE_HARD;

    errmsg_t e = PrcConnectCore(reset, system_reset, halt, romstall_address, out_halted, out_reset_seen,
                                required_cpuno);
    if (e != nullptr) {
        if (!retry) return e;
        PrcReport("Nc: connection failed - %s.. Retrying", e);
        e = PrcConnectCore(true, system_reset, halt, romstall_address, out_halted, out_reset_seen, required_cpuno);
        if (e != nullptr) return e;
    }

    const int wire = mEmu->EmuGetWireProtocol();
    const int taps = wire == WIRE_JTAG ? mEmu->EmuGetNumTAPs() : 1;
    const bool coresight = (wire == WIRE_SWD || wire == WIRE_JTAG) && (mEmu->dp_id & 0xFFF) == 0x477;
    PrcReport("Nc: debug interface type      = %s (DAP DP ID %08X) over %s TAP %d",
              coresight ? "CoreSight DP" : "<unknown>", mEmu->dp_id, WireTypeName(wire),
              wire == WIRE_JTAG ? (taps == 1 ? 0 : mEmu->core_index) : 0);
    PrcReport("Nc: processor type            = %s (CPU ID %08X) on DAP AP %d", PartName(cpuid), cpuid,
              wire == WIRE_JTAG && taps > 1 ? 0 : mEmu->core_index);

    errmsg_t fpb_error = nullptr;
    if (!fpb_ready) fpb_error = PBreakFpbInit(fpb_reserved);
    if (fpb_ready) {
        PrcReport("Nc: number of h/w breakpoints = %d", static_cast<int>(fpb_num_code));
        PrcReport("Nc: number of flash patches   = %d", static_cast<int>(fpb_num_lit));
    }
    const bool dwt_was_ready = dwt_ready;
    if (!dwt_ready)
        if (errmsg_t dwt_error = PWatchDwtInit(dwt_reserved)) return dwt_error;
    PrcReport("Nc: number of h/w watchpoints = %d", static_cast<int>(mWatchNumComp));
    return dwt_was_ready ? fpb_error : nullptr;
}

errmsg_t Processor::PrcConnectCore(bool reset, bool system_reset, bool halt, std::uint32_t stall_address,
                                   std::uint8_t* out_halted, std::uint8_t* out_reset_seen, int required_cpuno) {
    if (errmsg_t e = mEmu->EmuTAPReadIDCode(&mEmu->dp_id)) {
        stub_log(stderr, "Nc: probe %d TAP %d%s failed to read TAP ID - %s\n", mEmu->probe_index, mEmu->core_index,
                 core_word(mEmu->core_index), e);
        return e;
    }
    if (mEmu->dp_id == 0)
        stub_log(stderr, "Nc: probe %d TAP %d%s gives zero TAP ID - is probe connected to a target?\n",
                 mEmu->probe_index, mEmu->core_index, core_word(mEmu->core_index));
    mEmu->state = STATE_WIRE_CONNECTED;

    std::uint32_t cpuid_word = 0;
    for (int round = 1; round <= 3; ++round) {
        const int core = mEmu->EmuGetWireProtocol() == WIRE_JTAG && mEmu->EmuGetNumTAPs() > 1 ? 0 : mEmu->core_index;
        int count = 0;
        if (errmsg_t e = MemConnect(0, core, &count)) {
            if (prc_trace & TRACE_CONNECT)
                PrcReport("Nc: connection to core %d%s debug bus (DpID 0x%08X AP Index[%d] 0x%08X) failed - %s", core,
                          core_word(core), mEmu->dp_id, static_cast<int>(selected_ap), mEmu->ap_index, e);
            return e;
        }
        cpuid_word = 0;
        const errmsg_t read_error = MemReadWord(CPUID, &cpuid_word, true, nullptr);
        cpuid = read_error == nullptr ? (cpuid_word >> 4) & 0xFFF : 0;
        if (read_error == nullptr && (device_enabled || cpuid != 0)) break;
        if (round == 3) {
            if (read_error != nullptr) return read_error;
            break;
        }
        const int request = MAILBOX_REQUEST;
        int response = 0;
        if (errmsg_t e = mEmu->EmuDebugMailboxRequest(mEmu->probe_index, MAILBOX_AP, &request, &response)) return e;
    }

    errmsg_t pfr_error = nullptr;
    if (cpuid == 0xC27) {
        csw_prot = (csw_prot & ~((1u << 30) | (1u << 29))) | (1u << 27) | (1u << 26);
    } else if (cpuid == 0xD20 || cpuid == 0xD21) {
        csw_prot &= ~((1u << 30) | (1u << 29) | (1u << 27) | (1u << 26));
        std::uint32_t pfr1 = 0;
        pfr_error = MemReadWord(ID_PFR1, &pfr1, true, nullptr);
        if (pfr_error == nullptr && ((pfr1 >> 4) & 0xF) != 1) csw_prot |= 1u << 30;
    } else {
        csw_prot &= ~((1u << 30) | (1u << 27) | (1u << 26));
    }

    if (reset && halt) {
        if (stall_address != 0)
            stub_log(stderr, "Nc: On debug connection - use %s reset, stalling when 0x%X is accessed\n",
                     system_reset ? "system" : "core", stall_address);
        else
            stub_log(stderr, "Nc: On debug connection - reset using %s reset\n", system_reset ? "system" : "core");
        // The reset's stop analysis reads the core registers (the stacked PC of the catch):
        // the register file counts as connected from here; the failures below undo it.
        connected = true;
        PrcResetExecution(system_reset, true, stall_address, 0, nullptr);
        std::uint32_t aircr = 0;
        errmsg_t check = MemReadWord(AIRCR, &aircr, true, nullptr);
        if (check != nullptr) check = MemReadWord(AIRCR, &aircr, true, nullptr);
        if (check == nullptr) check = pfr_error;
        if (check != nullptr) {
            PrcReport("Nc: Debug bus check after stop (MemAP 0x%X) %s - %s", selected_ap, "FAILS", check);
            connected = false;
            return PRC_ERR_NOT_DEBUGGABLE;
        }
        if (prc_trace & TRACE_CONNECT)
            PrcReport("Nc: Debug bus check after stop (MemAP 0x%X) %s - %s", selected_ap, "succeeds", "OK");
    } else if (pfr_error != nullptr) {
        return PRC_ERR_NOT_DEBUGGABLE;
    }

    if (!device_enabled) {
        PrcReport("Nc: Debug bus (MemAP 0x%X) connected but not set for debug found not debuggable%s%s%s%s",
                  selected_ap, reset || halt ? " after" : "", reset ? " reset" : "", reset && halt ? " and" : "",
                  halt ? " stop " : "");
        connected = false;
        return PRC_ERR_NOT_DEBUGGABLE;
    }

    PrcReport("Pc: (%3d) Emulator Connected", 30);
    connected = true;
    std::uint8_t now_halted = 0;
    if (errmsg_t e = PrcStateRead(&now_halted, nullptr, false, true)) {
        stub_log(stderr, "Nc: failed to read CPU state - %s\n", e);
        return e;
    }
    if (out_halted != nullptr) *out_halted = halted ? 1 : 0;
    if (out_reset_seen != nullptr) *out_reset_seen = reset_seen ? 1 : 0;
    if (!halted && halt && !mEmu->attach) {
        if (PrcHalt(nullptr, nullptr, false) != nullptr) {
            std::uint32_t ctrl = 0;
            if (errmsg_t e = mEmu->EmuQueueRead(PORT_DP, DP_CTRL_STAT, &ctrl, nullptr, true, 0)) {
                stub_log(stderr, "Nc: failed to read DAP STAT register - %s\n", e);
                return e;
            }
            stub_log(stderr, "Nc: Request debug reset of DAP\n");
            if (errmsg_t e = mEmu->EmuQueueWrite(PORT_DP, DP_CTRL_STAT, ctrl | (1u << 26))) {
                stub_log(stderr, "Nc: failed to write DAP CTRL register - %s\n", e);
                return e;
            }
            if (errmsg_t e = mEmu->EmuQueueRead(PORT_DP, DP_CTRL_STAT, &ctrl, nullptr, true, 0)) {
                stub_log(stderr, "Nc: failed to read DAP STAT register 2 - %s\n", e);
                return e;
            }
            PrcHalt(nullptr, nullptr, false);
        }
    }
    PrcReport("Pc: (%3d) %s", 40, halted ? "Debug Halt" : mEmu->attach ? "No Halt on Attach" : "No Halt");
    if (prc_trace & TRACE_CONNECT) {
        reg_frame_t frame{};
        if (PrcRegGetFrame(&frame) == nullptr)
            PrcReport("Nc: PC: %08X  SP: %08X  PSR: %08X", frame.pc, frame.sp, frame.xpsr);
    }
    core_ap = selected_ap;

    std::uint32_t cid = 0;
    errmsg_t id_error = ReadComponentId(SCS_BASE, &cid);
    if (id_error == nullptr && cid != SCS_CID) {
        id_error = ReadComponentId(SCS_BASE, &cid);
        if (id_error == nullptr && cid != SCS_CID_ALT) id_error = PRC_ERR_INVALID_ID;
    }
    if ((cpuid & ~0x40u) == 0xC20) {
        access_mode = ACCESS_WORD_ONLY;
        cpuno = 0;
    } else {
        access_mode = ACCESS_SIZED;
        const core_kind_t* k = find_core(cpuid);
        cpuno = k != nullptr ? k->cpuno : 255;
        if (id_error != nullptr) return id_error;
    }

    std::uint32_t cpacr = 0;
    errmsg_t fp_error = MemReadWord(CPACR, &cpacr, true, nullptr);
    bool fpu = false;
    if (fp_error != nullptr) {
        stub_log(stderr, "Nc: failed to read CM4/CM7 CPACR - %s\n", fp_error);
    } else if ((cpacr & CPACR_FP_BITS) == CPACR_FP_BITS) {
        fpu = true;
    } else {
        fp_error = MemWriteWord(CPACR, cpacr | CPACR_FP_BITS);
        if (fp_error == nullptr) fp_error = MemFlush(nullptr);
        if (fp_error != nullptr) {
            stub_log(stderr, "Nc: failed to write CM4/CM7 CPACR - %s\n", fp_error);
            stub_log(stderr, "Nc: failed to read back CM4/CM7 CPACR - %s\n", fp_error);
        } else {
            std::uint32_t back_value = 0;
            fp_error = MemReadWord(CPACR, &back_value, true, nullptr);
            if (fp_error != nullptr) {
                stub_log(stderr, "Nc: failed to read back CM4/CM7 CPACR - %s\n", fp_error);
            } else if ((back_value & CPACR_FP_BITS) == CPACR_FP_BITS) {
                fpu = true;
                fp_error = MemWriteWord(CPACR, back_value & ~CPACR_FP_BITS);
                if (fp_error == nullptr) fp_error = MemFlush(nullptr);
            }
        }
    }
    if (fp_error != nullptr) {
        stub_log(stderr, "Nc: failed to determine floating point support - %s\n", fp_error);
        return fp_error;
    }
    if (fpu) {
        has_fp = true;
        if (!fp_prereader_added) {
            monitors.Add("floating point pre-reader", 20, fp_prereader_poll, fp_prereader_process, nullptr);
            fp_prereader_added = true;
        }
    }

    if (required_cpuno != -1 && required_cpuno != cpuno) {
        PrcReport("Nc: core attached (CM-%d) is not the type required (CM-%d)\n", cpuno, required_cpuno);
        stub_log(stderr, "Nc: failed to read identifying information - %s\n", PRC_ERR_INVALID_ID);
        return PRC_ERR_INVALID_ID;
    }

    std::uint32_t ictr = 0;
    errmsg_t e = MemReadWord(ICTR, &ictr, true, nullptr);
    if (e == nullptr) e = MemReadWord(SYST_CALIB, &systick_cal, true, nullptr);
    if (e != nullptr) {
        stub_log(stderr, "Nc: failed to read identifying information - %s\n", e);
        return e;
    }

    identified = true;
    const core_kind_t* k = find_core(cpuid);
    std::snprintf(cpuname, sizeof cpuname, "%s", k != nullptr ? k->name : "<unknown>");
    std::snprintf(cpufamily, sizeof cpufamily, "%s", "Cortex-M");
    rev = static_cast<std::uint8_t>((cpuid_word >> 20) & 0xF);
    revmin = static_cast<std::uint8_t>(cpuid_word & 0xF);
    std::snprintf(gcc_name, sizeof gcc_name, "cortex-m%d%s", cpuno, cpuid == 0xC60 ? "+" : "");
    irqs = ((ictr & 0x1F) + 1) * 32;
    PBreakDiscover();
    running_mem = true;
    ident_kind = 3;
    PrcReport("Pc: (%3d) CPU ID", 50);
    return nullptr;
}
