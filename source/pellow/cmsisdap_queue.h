// CMSIS-DAP queued DP/AP transfers and the JTAG scan chain: a client thread's queue runs as
// a few packed DAP_Transfer commands, and a JTAG wire's TAPs are counted, identified and
// configured through DAP_JTAG_Sequence with a tracked TAP controller state.
#pragma once
#include <cstddef>
#include <cstdint>

struct t_pellow_ProbeDescriptor;

// TAP controller states the driver tracks. CMSISDAP_TAP_NOMOVE as a target: no move.
enum : std::uint8_t {
    CMSISDAP_TAP_RESET = 0,      // Test-Logic-Reset
    CMSISDAP_TAP_IDLE = 1,       // Run-Test/Idle
    CMSISDAP_TAP_DRSHIFT = 2,
    CMSISDAP_TAP_DREXIT1 = 3,
    CMSISDAP_TAP_DRPAUSE = 4,
    CMSISDAP_TAP_IRSHIFT = 5,
    CMSISDAP_TAP_IREXIT1 = 6,
    CMSISDAP_TAP_IRPAUSE = 7,
    CMSISDAP_TAP_DRUPDATE = 8,
    CMSISDAP_TAP_IRUPDATE = 9,
    CMSISDAP_TAP_NOMOVE = 10,
};
constexpr unsigned CmsisDap_NumTapStates = 10;

// Shortest TMS path between two tracked states: clocks (at most 7) and their TMS values,
// the first clock in bit 0.
struct t_CmsisDapTapPath {
    std::uint8_t clocks;
    std::uint8_t tms;
};
const t_CmsisDapTapPath& CmsisDap_TapPath(std::uint8_t from, std::uint8_t to);

// The tracked state, one for the whole server (Test-Logic-Reset at start).
std::uint8_t CmsisDap_TapState();
void CmsisDap_SetTapState(std::uint8_t state);

// IR length of a TAP by its IDCODE (4 when not listed).
std::uint8_t CmsisDap_IRLength(std::uint32_t idcode);

// Most TAPs a chain scan reports.
constexpr unsigned CmsisDap_MaxTaps = 8;

// Runs the calling thread's transfer queue of this probe as DAP_Transfer batches; read
// values go to words in queue order, at most `capacity` of them, *count gets their number.
// When the next read would not fit, the batch so far is sent and
// STATUS_API_INVALID_BUFFER_SIZE returned with that entry and the rest still queued.
std::uint8_t ProbeCMSISDAP_CMStartTransfers(t_pellow_ProbeDescriptor* desc, std::uint32_t core,
                                            std::uint32_t* words, std::uint32_t capacity, std::uint32_t* count);

// Moves the tracked TAP state to target with one DAP_JTAG_Sequence.
std::uint8_t ProbeCMSISDAP_TAPMove(t_pellow_ProbeDescriptor* desc, std::uint8_t target);

// One DAP_JTAG_Sequence of `ngroups` groups held in groups[0..groups_len) (each an info
// byte: bits 0-5 clocks with 0 meaning 64, bit 6 TMS, bit 7 capture TDO; then the TDI
// bytes). Captured TDO goes to tdo (at most tdo_size bytes). Unless target is
// CMSISDAP_TAP_NOMOVE, a move to target follows.
std::uint8_t ProbeCMSISDAP_JTAGSequence(t_pellow_ProbeDescriptor* desc, std::uint8_t target, std::uint32_t ngroups,
                                        const std::uint8_t* groups, std::size_t groups_len,
                                        std::uint8_t* tdo = nullptr, std::size_t tdo_size = 0);

// Number of TAPs on the wire (1 on SWD). Sets NumTAPs and CoresConfigured only on success.
std::uint8_t ProbeCMSISDAP_CoreConfig(t_pellow_ProbeDescriptor* desc, std::uint8_t* ntaps);

// Number of TAPs and their IDCODEs (idcodes holds CmsisDap_MaxTaps words, zeroed first);
// on JTAG also configures the probe's IR lengths.
std::uint8_t ProbeCMSISDAP_TAPReadIDCodes(t_pellow_ProbeDescriptor* desc, std::uint8_t* ntaps,
                                          std::uint32_t* idcodes);

// Last DP SELECT value written for each core index of a probe, so that a queued AP access
// for a core whose AP is not the selected one can first select it again.
void CmsisDap_RememberSelect(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t value);
void CmsisDap_ForgetSelects(t_pellow_ProbeDescriptor* desc);
