// The driver of probes of kind 5, which speak their own command protocol over HID reports:
// one request report and one reply report per command (echo, status, acknowledge, data),
// repeated DP/AP transfers in report-sized chunks and the packed queued-transfer runner.
#pragma once
#include <cstddef>
#include <cstdint>

struct t_pellow_ProbeDescriptor;

// Command numbers of the protocol.
enum : std::uint8_t {
    PELLOW_CMD_SWD_CONNECT = 1,
    PELLOW_CMD_JTAG_CONNECT = 2,
    PELLOW_CMD_READ_DPAP = 3,
    PELLOW_CMD_WRITE_DPAP = 4,
    PELLOW_CMD_CLEAR_ERRORS = 5,
    PELLOW_CMD_HOLD_RESET = 6,
    PELLOW_CMD_TIMED_RESET = 7,
    PELLOW_CMD_REPEAT_WRITE = 8,
    PELLOW_CMD_REPEAT_READ = 9,
    PELLOW_CMD_DISCONNECT = 11,
    PELLOW_CMD_TRANSFERS = 14,
    PELLOW_CMD_SET_SPEED = 15,
    PELLOW_CMD_GET_SPEED = 16,
    PELLOW_CMD_DIAGNOSTICS = 17,
    PELLOW_CMD_READ_DPAP_RAW = 18,
    PELLOW_CMD_TAP_IDCODES = 21,
    PELLOW_CMD_CORE_CONFIG = 22,
    PELLOW_CMD_TIME = 25,
    PELLOW_CMD_TAP_IDCODE = 26,
    PELLOW_CMD_VERSION = 27,
    PELLOW_CMD_SET_IDLE = 28,
    PELLOW_CMD_GET_IDLE = 29,
};

// Reply time-out of one transaction.
constexpr unsigned PellowHid_ReadTimeoutMs = 2000;
// Size of the diagnostics block of command 17.
constexpr std::size_t PellowHid_DiagnosticsSize = 48;
// Most TAPs the chain commands (21, 22) may report.
constexpr unsigned PellowHid_MaxTaps = 8;

// Words one repeated read or write report carries: (L - 10) / 4.
constexpr std::uint32_t PellowHid_ChunkWords(std::uint32_t packet_size)
{
    return packet_size > 10 ? (packet_size - 10) / 4 : 0;
}

// One transaction: writes the L + 1 request bytes of TxPacket (report ID 0 in front) and
// reads exactly L reply bytes into RxPacket within 2000 ms. 0, or STATUS_HWIF_TRANSFER_ERROR
// for any failure, shortfall or time-out. The descriptor's TransportOps, when set, carries
// the exchange instead of hidapi.
std::uint8_t ProbePellow_Transact(t_pellow_ProbeDescriptor* desc);

// ---- connects and wire -----------------------------------------------------------------
std::uint8_t ProbePellow_WireSWDConnect(t_pellow_ProbeDescriptor* desc, std::int32_t swj, std::int32_t swv,
                                        std::int32_t swv_baud, std::uint32_t* idcode);
std::uint8_t ProbePellow_WireJTAGConnect(t_pellow_ProbeDescriptor* desc, std::int32_t swj);
std::uint8_t ProbePellow_WireDisconnect(t_pellow_ProbeDescriptor* desc);
std::uint8_t ProbePellow_WireSetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t hz);
std::uint8_t ProbePellow_WireGetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t* hz);
std::uint8_t ProbePellow_WireSetIdleCycles(t_pellow_ProbeDescriptor* desc, std::uint32_t cycles);
std::uint8_t ProbePellow_WireGetIdleCycles(t_pellow_ProbeDescriptor* desc, std::uint32_t* cycles);
std::uint8_t ProbePellow_WireHoldReset(t_pellow_ProbeDescriptor* desc, std::uint8_t level, std::uint8_t* line);
std::uint8_t ProbePellow_WireTimedReset(t_pellow_ProbeDescriptor* desc, std::uint32_t ms, std::uint8_t* line);

// ---- chain -----------------------------------------------------------------------------
// Sets CoresConfigured; a TAP count above 8 gives 0x83 and changes nothing. Otherwise the
// probe's status byte is returned as it is.
std::uint8_t ProbePellow_CoreConfig(t_pellow_ProbeDescriptor* desc, std::uint8_t* tap_count);
std::uint8_t ProbePellow_TAPReadIDCode(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t* idcode);
// idcodes holds 8 words. A count above 8 or IDCODEs past the reply give 0x83, nothing stored.
std::uint8_t ProbePellow_ReadTAPIDCodes(t_pellow_ProbeDescriptor* desc, std::uint8_t* tap_count,
                                        std::uint32_t idcodes[8]);

// ---- DP/AP transfers -------------------------------------------------------------------
// reg is a CMSIS-DAP transfer request byte; flag is not used by this driver.
std::uint8_t ProbePellow_CMReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint8_t reg,
                                    std::uint32_t* value, std::uint8_t flag = 1);
// The posted read of command 18: an AP read returns the previous AP result.
std::uint8_t ProbePellow_CMReadDPAPRaw(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint8_t reg,
                                       std::uint32_t* value);
std::uint8_t ProbePellow_CMWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint8_t reg,
                                     std::uint32_t value);
std::uint8_t ProbePellow_CMClearErrors(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t* before,
                                       std::uint32_t* after);
std::uint8_t ProbePellow_CMRepeatReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t count,
                                          std::uint8_t reg, std::uint32_t* words);
std::uint8_t ProbePellow_CMRepeatWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t count,
                                           std::uint8_t reg, const std::uint32_t* words);
// Runs the calling thread's transfer queue on this probe as packed command-14 reports; read
// values go to words in queue order, at most `capacity` of them, *count gets their number.
// When the next read would not fit, the report so far is sent and
// STATUS_API_INVALID_BUFFER_SIZE returned with that entry and the rest still queued.
std::uint8_t ProbePellow_CMStartTransfers(t_pellow_ProbeDescriptor* desc, std::uint32_t core, std::uint32_t* words,
                                          std::uint32_t capacity, std::uint32_t* count);

// ---- probe -----------------------------------------------------------------------------
std::uint8_t ProbePellow_ProbeTime(t_pellow_ProbeDescriptor* desc, std::uint32_t* time);
// Numeric or text form. time_text and date_text hold 16 bytes, version_text version_size;
// each comes back NUL-terminated.
std::uint8_t ProbePellow_ProbeVersion(t_pellow_ProbeDescriptor* desc, std::uint32_t* version, char* time_text,
                                      char* date_text, char* version_text, std::size_t version_size);
std::uint8_t ProbePellow_ProbeReadDiagnostics(t_pellow_ProbeDescriptor* desc, std::uint8_t* out48);
