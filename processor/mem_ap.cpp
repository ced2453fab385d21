// The MEM-AP object: construction and ownership of the probe interface, the SELECT, CSW and
// TAR writes every transfer is built from, the AP scan and power-up at connect, the CSW
// protection probe, and the layer's numbered texts and fault texts.
#include "processor/mem_ap.h"

#include <cstdio>
#include <cstdlib>

#include "stub_base/options.h"
#include "stub_base/stub_log.h"
#include "processor/probe_status.h"

// Brings an access port into use through the probe interface and builds the SELECT, CSW and TAR
// writes for it. MemConnect reaches the DP, powers it up, scans the ports with MemReadApId and
// stores the choice in mEmu->ap_index, which SelectAp puts into each later SELECT. MemProbeCswProt
// then settles csw_prot, which MemSetCsw merges into its CSW values. Writes are queued on the
// interface, and a read with immediate start runs them. Errors travel as text pointers, with null
// for success.
const char MEM_ERR_NO_CORE_AP[] = "Em(01). Cannot find MEM-AP selected by core index (check target power)";
const char MEM_ERR_NOT_SELECTED[] = "Em(02). No MEM-AP is selected by core index.";
const char MEM_ERR_IN_PROGRESS[] = "Em(03). Transaction in progress - must finish.";
const char MEM_ERR_NO_POWER[] = "Em(04). Cannot provide power to DAP bus.";
const char MEM_ERR_OVERRUN[] = "Em(06). Overrun memory transaction buffer.";
const char MEM_ERR_BAD_ACK[] = "Em(07). Invalid ACK returned from DP access.";
const char MEM_ERR_ALIGNMENT[] = "Em(08). Invalidly aligned address or size for read/write.";
const char MEM_FMT_ACCESS_FAULT[] = "Em(12). Target rejected debug access at location 0x%08X";
const char MEM_FMT_DP_LOST[] = "Em(17). Debug port inaccessible after access at location 0x%08X";
const char MEM_ERR_STRIDE_ALIGN[] =
    "Em(18). Address provided to determine DAP transfer address stride not properly aligned.";
const char MEM_ERR_DAP_COMMS[] = "Em(19). Communications with DAP fails - is probe connected to a target?";
const char MEM_ERR_NOT_RESET[] = "Ee(40). Connected to emulator but not reset.";
const char MEM_ERR_PROBE_IN_ERROR[] = "Ee(41). Connected to emulator but now in error state.";

namespace {

constexpr int CONNECT_TRIES = 11;
constexpr std::uint32_t ABORT_CLEAR_ALL = 0x1E;        // STKCMPCLR, STKERRCLR, WDERRCLR, ORUNERRCLR
constexpr std::uint32_t POWER_UP_REQUESTS = 0x50000000; // CSYSPWRUPREQ | CDBGPWRUPREQ
constexpr std::uint32_t AP_BANK_ID = 0xF0;              // bank 0xF: BASE at 0xF8, IDR at 0xFC

}  // namespace

// Accepts sizes 1, 2 and 4 only. For a power of two, size - 1 masks the address bits that must be
// zero: 0x1002 passes for size 2 but fails for size 4, as 0x1002 & 3 is 2.
errmsg_t mem_check_alignment(std::uint32_t address, unsigned size) {
    if (size == 1) return nullptr;
    if ((size == 2 || size == 4) && (address & (size - 1)) == 0) return nullptr;
    return MEM_ERR_ALIGNMENT;
}

bool mem_ap_idr_is_mem(std::uint32_t idr) {
    // The top four bits hold the revision, so they are masked off and one entry covers all
    // revisions of a port. An ID not listed here counts as a MEM-AP.
    switch (idr & 0x0FFFFFFFu) {
    case 0x0000000: case 0x01C0000: case 0x01C0020: case 0x01C0030: case 0x02A0000:
        return false;
    default:
        return true;
    }
}

// Takes ownership of emu, which the destructor deletes, so the caller must not free it. A null
// config or a limit outside 1 to 255 leaves ap_limit at its default.
Mem_ap::Mem_ap(Emu_if* emu, const Gdb_remote* config) : mEmu(emu) {
    if (config != nullptr && config->ap_index_limit >= 1 && config->ap_index_limit <= 255)
        ap_limit = static_cast<int>(config->ap_index_limit);
}

Mem_ap::~Mem_ap() { delete mEmu; }

// ---- SELECT, CSW, TAR -------------------------------------------------------------------------

errmsg_t Mem_ap::SelectAp() { return mEmu->EmuQueueWrite(PORT_DP, DP_SELECT, mEmu->ap_index << 24); }

errmsg_t Mem_ap::MemSelectBank(unsigned bank) {
    // The AP number goes to bits 31:24 and the bank to bits 7:4: AP 1 with bank 0xF gives
    // 0x010000F0. The bank stays selected until another SELECT write, such as the one SelectAp
    // queues for bank 0.
    return mEmu->EmuQueueWrite(PORT_DP, DP_SELECT, (mEmu->ap_index << 24) | ((bank & 0xF) << 4));
}

errmsg_t Mem_ap::MemSetCsw(int increment, int size_code) {
    // Size goes to bits 2:0 and increment to bits 5:4: increment 1 with size code 2 gives 0x12,
    // plus the protection bits.
    const std::uint32_t value = static_cast<std::uint32_t>(size_code & 7) |
                                (static_cast<std::uint32_t>(increment & 3) << 4) | csw_prot;
    // CSW is a bank 0 register, so SELECT must be queued ahead of it; with another bank selected
    // the same index would reach a different register.
    errmsg_t e = SelectAp();
    if (e == nullptr) e = mEmu->EmuQueueWrite(PORT_AP, AP_CSW, value);
    // A CSW write that was not accepted leaves the AP's CSW unknown: the shadow then names
    // no size, so the next single-word access writes CSW again.
    csw_shadow = e == nullptr ? value : 0;
    // The shadow now holds a value that was written, not one read back from the port.
    csw_shadow_read = false;
    return e;
}

errmsg_t Mem_ap::MemSetTar(std::uint32_t address) {
    errmsg_t e = SelectAp();
    if (e == nullptr) e = mEmu->EmuQueueWrite(PORT_AP, AP_TAR, address);
    return e;
}

// ---- AP identification and connect -----------------------------------------------------------

errmsg_t Mem_ap::MemReadApId(Emu_if* emu, std::uint32_t ap, std::uint32_t* idr, std::uint32_t* base) {
    const std::uint32_t select = (ap << 24) | AP_BANK_ID;
    std::uint8_t ack = ACK_OK;
    // The first AP read after a bank change only primes the read pipeline.
    if (emu->EmuQueueWrite(PORT_DP, DP_SELECT, select) == nullptr)
        emu->EmuQueueRead(PORT_AP, AP_DRW, nullptr, nullptr, false, 0);
    // SELECT is requested again because the first attempt may have failed; its result decides
    // whether the ID reads go ahead.
    errmsg_t e = emu->EmuQueueWrite(PORT_DP, DP_SELECT, select);
    // In bank 0xF index 3 is IDR and index 2 is BASE. This access starts at once, so it also runs
    // the SELECT and the priming read queued before it.
    if (e == nullptr) e = emu->EmuAccessDPorAP(0, 3, &ack, idr, PORT_AP);
    if (e == nullptr) e = emu->EmuAccessDPorAP(0, 2, &ack, base, PORT_AP);
    if (trace_mask & TRACE_AP_SCAN)
        stub_log(stderr, "Nc: AP[%d] %s Ack: %02X id=%X rom=%X - rc %s\n", static_cast<int>(ap), emu->wire_name,
                 ack, *idr, *base, e != nullptr ? e : "OK");
    return e;
}

// A core_index of -2 searches for the first MEM-AP and counts them all; another value names the AP
// number to use, whatever its type. mem_ap_count may be null.
errmsg_t Mem_ap::MemConnect(std::uint32_t start_ap, int core_index, int* mem_ap_count) {
    (void)start_ap;  // the scan always begins at access port 0
    trace_mask = trace_mask_from_text(std::getenv("FMK_DEBUG_TRACE"));

    switch (mEmu->state) {
    case STATE_NOT_CONNECTED: return EMU_ERR_NOT_CONNECTED;
    case STATE_PROBE_CONNECTED: return MEM_ERR_NOT_RESET;
    case STATE_IN_ERROR: return MEM_ERR_PROBE_IN_ERROR;
    default: break;
    }
    if (batch_state != 0) return MEM_ERR_IN_PROGRESS;

    // Reach the DP: read CTRL/STAT and clear any sticky error it shows.
    std::uint32_t ctrl = 0;
    bool reached = false;
    for (int attempt = 0; attempt < CONNECT_TRIES && !reached; ++attempt) {
        std::uint8_t ack = ACK_OK;
        ctrl = 0;
        // The immediate start fills ctrl and ack before the call returns. A refused read or a bad
        // ack uses up one of the CONNECT_TRIES attempts.
        if (mEmu->EmuQueueRead(PORT_DP, DP_CTRL_STAT, &ctrl, &ack, true, 0) != nullptr || ack != ACK_OK) continue;
        if (ctrl & CS_ERROR_MASK) {
            std::uint32_t abort = ABORT_CLEAR_ALL;
            if (mEmu->EmuAccessDPorAP(1, DP_ABORT, &ack, &abort, PORT_DP) != nullptr || ack != ACK_OK) continue;
        }
        reached = true;
    }
    if (!reached) return MEM_ERR_DAP_COMMS;

    // Power up the debug and system domains: one request, checked at once.
    if ((ctrl >> 28) != 0xF) {
        // The top four bits of CTRL/STAT are the two power-up requests and their acknowledges. 0xF
        // means both domains are up; after the request, 0x5 would mean asked but not acknowledged,
        // which ends in MEM_ERR_NO_POWER.
        std::uint32_t request = ctrl | POWER_UP_REQUESTS;
        std::uint8_t ack = ACK_OK;
        if (errmsg_t e = mEmu->EmuAccessDPorAP(1, DP_CTRL_STAT, &ack, &request, PORT_DP)) return e;
        if (errmsg_t e = mEmu->EmuQueueRead(PORT_DP, DP_CTRL_STAT, &ctrl, &ack, true, 0)) return e;
        if ((ctrl >> 28) != 0xF) return MEM_ERR_NO_POWER;
    }

    // Cleared before the scan, so a connect that finds no port does not leave an earlier selection
    // standing.
    selected = false;
    if (mem_ap_count != nullptr) *mem_ap_count = 0;

    bool chosen = false;
    std::uint32_t chosen_ap = 0, chosen_idr = 0, chosen_base = 0;
    for (int n = 0; n < ap_limit; ++n) {
        // Preset to 0 so that a read which delivers no word looks like an empty slot.
        std::uint32_t idr = 0, base = 0;
        if (errmsg_t e = MemReadApId(mEmu, static_cast<std::uint32_t>(n), &idr, &base)) return e;
        if (idr == 0) {
            // Gaps are tolerated among APs 0 to 2 only. With ports at 0 and 2 both are found, but
            // an empty AP 3 ends the scan even if a port exists at 4.
            if (n >= 3) break;
            continue;
        }
        if (core_index == -2) {
            // Searching: the first MEM-AP is chosen; the scan goes on to count the others.
            if (!mem_ap_idr_is_mem(idr)) continue;
            if (mem_ap_count != nullptr) ++*mem_ap_count;
            if (chosen) continue;
        } else if (n != core_index) {
            continue;
        } else if (mem_ap_count != nullptr) {
            *mem_ap_count = 1;
        }
        chosen = true;
        chosen_ap = static_cast<std::uint32_t>(n);
        chosen_idr = idr;
        chosen_base = base;
        // A named port needs no further scan; a search continues for the count.
        if (core_index != -2) break;
    }
    if (!chosen || ap_limit <= 0) return MEM_ERR_NO_CORE_AP;

    // Must be set before MemProbeCswProt and SelectAp below, which address the port through it.
    mEmu->ap_index = chosen_ap;
    ap_idr = chosen_idr;
    ap_base = chosen_base;

    if (errmsg_t e = mEmu->EmuSetProbeIndex()) return e;
    // On SWD a non-zero core index that differs from the chosen AP is replaced by the AP number:
    // with AP 2 chosen, core 1 becomes 2, while core 0 stays 0.
    int core = mEmu->core_index;
    if (mEmu->EmuGetWireProtocol() == WIRE_SWD && core != 0 && core != static_cast<int>(chosen_ap))
        core = static_cast<int>(chosen_ap);
    if (errmsg_t e = mEmu->EmuSetCoreIndex(core)) return e;
    mEmu->core_index = core;
    stub_log(stderr, "Nc: Using memory from core %d after searching for a good core\n", mEmu->core_index);

    // The result is not checked: a failed probe does not end the connect, and CSW is read again
    // below for a MEM-AP.
    MemProbeCswProt(nullptr);

    // Only a port named by core_index can get here, since the search passes over other types. The
    // connect succeeds, but selected stays false.
    if (!mem_ap_idr_is_mem(chosen_idr)) {
        if (trace_mask & TRACE_AP_SCAN)
            stub_log(stderr, "Nc: AP[%d] NonMemAP 0x%08X ROM Addr: 0x%08X\n", static_cast<int>(chosen_ap), chosen_idr,
                     chosen_base);
        return nullptr;
    }
    if (trace_mask & TRACE_AP_SCAN)
        stub_log(stderr, "Nc: AP[%d] MemAP 0x%08X ROM Addr: 0x%08X\n", static_cast<int>(chosen_ap), chosen_idr,
                 chosen_base);
    errmsg_t result = SelectAp();
    if (result == nullptr) {
        std::uint8_t ack = ACK_OK;
        std::uint32_t csw = 0;
        result = mEmu->EmuQueueRead(PORT_AP, AP_CSW, &csw, &ack, true, 0);
        if (result == nullptr && ack != ACK_OK) result = MEM_ERR_BAD_ACK;
        if (result == nullptr) {
            csw_shadow = csw;
            csw_shadow_read = true;
        }
    }
    selected = true;
    selected_ap = chosen_ap;
    // Uses the shadow, so after a failed CSW read this reflects what MemProbeCswProt left there.
    device_enabled = (csw_shadow & CSW_DEVICE_EN) != 0;
    return result;
}

// Finds which protection bits the port accepts by writing the full pattern and reading CSW back.
// The bits that hold become csw_prot for later CSW writes; *kept tells whether all of them did.
errmsg_t Mem_ap::MemProbeCswProt(bool* kept) {
    std::uint8_t ack = ACK_OK;
    std::uint32_t csw = 0;
    if (SelectAp() == nullptr && mEmu->EmuQueueRead(PORT_AP, AP_CSW, &csw, &ack, true, 0) == nullptr) {
        csw_shadow = csw;
        csw_shadow_read = ack == ACK_OK;
    }

    csw_prot = CSW_PROT_PROBE;
    SelectAp();
    // A null result means the write was accepted for queueing; the read below starts the batch and
    // shows what the port took.
    if (errmsg_t e = mEmu->EmuQueueWrite(PORT_AP, AP_CSW, csw_prot)) {
        csw_shadow = 0;
        csw_shadow_read = false;
        return e;
    }
    csw_shadow = csw_prot;
    csw_shadow_read = false;

    ack = ACK_OK;
    csw = 0;
    errmsg_t e = SelectAp();
    if (e == nullptr) e = mEmu->EmuQueueRead(PORT_AP, AP_CSW, &csw, &ack, true, 0);
    if (e != nullptr) return e;
    if (ack != ACK_OK) return MEM_ERR_BAD_ACK;
    csw_shadow = csw;
    csw_shadow_read = true;

    const bool same = (csw & CSW_PROT_PROBE) == csw_prot;
    // Drops the bits that read back as 0, so later CSW writes no longer ask for them.
    if (!same) csw_prot = csw & CSW_PROT_PROBE;
    if (kept != nullptr) *kept = same;
    return nullptr;
}

// ---- fault texts ------------------------------------------------------------------------------

errmsg_t Mem_ap::MemAccessFaultText(std::uint32_t address) {
    // The text lives in this object, so the pointer is valid only as long as the object, and the
    // next call overwrites it. The DP-lost text has its own buffer, so the two can be held
    // together.
    std::snprintf(fault_text, sizeof fault_text, MEM_FMT_ACCESS_FAULT, address);
    return fault_text;
}

errmsg_t Mem_ap::MemDpLostText(std::uint32_t address) {
    std::snprintf(dp_lost_text, sizeof dp_lost_text, MEM_FMT_DP_LOST, address);
    return dp_lost_text;
}

// Picks the text for a failed transfer: the link's own text, a bus fault at the address TAR holds,
// or a DP fault at the caller's address.
errmsg_t Mem_ap::MemFaultAddress(errmsg_t text, std::uint32_t address) {
    // A transfer the probe link lost is no target fault: its own text says what happened.
    if (probe_link_fault(text)) return text;
    std::uint32_t tar = 0;
    std::uint8_t ack = ACK_OK;
    // TAR is in bank 0, so the port is selected again in case another bank was in use.
    errmsg_t e = SelectAp();
    if (e == nullptr) e = mEmu->EmuQueueRead(PORT_AP, AP_TAR, &tar, &ack, true, 0);
    if (e == nullptr && ack != ACK_OK) e = MEM_ERR_BAD_ACK;
    if (e != nullptr) {
        stub_log(stderr, "Nc: After error %s -\nNc: Failed to read address register in DAP - %s\n",
                 text != nullptr ? text : "", e);
        // With TAR unreadable, the address the caller asked for is the best location left to
        // report.
        return MemDPFaultErr(address);
    }
    // TAR shows where the faulting access stopped.
    return MemBFaultErr(tar);
}
