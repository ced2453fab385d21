// The CMSIS-DAP driver of probes of kind 4: one operation per probe-API request (connects,
// single and block DP/AP transfers, error clearing, resets, speed, probe information, SWO
// and the vendor boot-configuration and probe-reset commands) and the wire clock table.
#pragma once
#include <cstddef>
#include <cstdint>

struct t_pellow_ProbeDescriptor;

// CMSIS-DAP command IDs used by this driver.
enum : std::uint8_t {
    DAP_CMD_INFO = 0x00,
    DAP_CMD_CONNECT = 0x02,
    DAP_CMD_DISCONNECT = 0x03,
    DAP_CMD_TRANSFER_CONFIGURE = 0x04,
    DAP_CMD_TRANSFER = 0x05,
    DAP_CMD_TRANSFER_BLOCK = 0x06,
    DAP_CMD_WRITE_ABORT = 0x08,
    DAP_CMD_RESET_TARGET = 0x0A,
    DAP_CMD_SWJ_PINS = 0x10,
    DAP_CMD_SWJ_CLOCK = 0x11,
    DAP_CMD_SWJ_SEQUENCE = 0x12,
    DAP_CMD_SWD_CONFIGURE = 0x13,
    DAP_CMD_JTAG_SEQUENCE = 0x14,
    DAP_CMD_JTAG_CONFIGURE = 0x15,
    DAP_CMD_JTAG_IDCODE = 0x16,
    DAP_CMD_SWO_TRANSPORT = 0x17,
    DAP_CMD_SWO_MODE = 0x18,
    DAP_CMD_SWO_BAUDRATE = 0x19,
    DAP_CMD_SWO_CONTROL = 0x1A,
    DAP_CMD_SWO_STATUS = 0x1B,
    DAP_CMD_SWO_DATA = 0x1C,
    DAP_CMD_VENDOR_BOOTCFG = 0x80,
    DAP_CMD_VENDOR_PROBE_RESET = 0x81,
};

// Wire clock used when a probe's table entry is 0, and at start.
constexpr std::uint32_t CmsisDap_DefaultClockHz = 10000000;
// Size of the buffer ProbeCMSISDAP_ProbeInfo fills (a DAP_Info answer: echo, length, text).
constexpr std::uint32_t CmsisDap_InfoBufferSize = 256;
// Size of the version text ProbeCMSISDAP_ProbeVersion gives out at most (NUL included).
constexpr std::size_t CmsisDap_VersionTextSize = 64;

// Wire clock table, one entry per probe index 1-16, kept across close. 0 for other indices.
std::uint32_t CmsisDap_ClockTableGet(std::uint32_t probe_index);

// Sends the command of cmd_len bytes in TxPacket (from byte 1) and checks the echo.
// STATUS_API_FATAL_ERROR when the command does not fit the packet (nothing is sent),
// 0x83 for a transport failure, a wrong echo or a response shorter than the command's
// fixed answer. *received (optional) gets the response's length.
std::uint8_t CmsisDap_Exchange(t_pellow_ProbeDescriptor* desc, std::uint32_t cmd_len,
                               std::uint32_t* received = nullptr);

// Asks the probe how many command packets it buffers (DAP_Info 0xFE). 1 when the answer
// is missing or not a one-byte count: commands then go one at a time. A reply that comes
// too late is met by the next command's echo check, which brings the link back in step.
std::uint8_t CmsisDap_AskPacketCount(t_pellow_ProbeDescriptor* desc);

// Milliseconds a timed reset waits between assert and release (0: only yield).
constexpr std::uint32_t CmsisDap_ResetWaitMs(std::uint32_t ms) { return ms < 4 ? 0 : ms - 3; }

// ---- connects and wire -----------------------------------------------------------------
std::uint8_t ProbeCMSISDAP_WireSWDConnect(t_pellow_ProbeDescriptor* desc, std::int32_t swj, std::int32_t swv,
                                          std::int32_t swv_baud, std::uint32_t* idcode);
std::uint8_t ProbeCMSISDAP_WireJTAGConnect(t_pellow_ProbeDescriptor* desc, std::int32_t swj);
std::uint8_t ProbeCMSISDAP_WireDisconnect(t_pellow_ProbeDescriptor* desc);
std::uint8_t ProbeCMSISDAP_WireSetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t hz);
std::uint8_t ProbeCMSISDAP_WireGetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t* hz);
std::uint8_t ProbeCMSISDAP_WireSetIdleCycles(t_pellow_ProbeDescriptor* desc, std::uint32_t cycles);
std::uint8_t ProbeCMSISDAP_SWJPins(t_pellow_ProbeDescriptor* desc, std::uint8_t output, std::uint8_t select,
                                   std::uint8_t* input);
// count 1-256 bits, (count + 7) / 8 bytes of bits.
std::uint8_t ProbeCMSISDAP_SWJSequence(t_pellow_ProbeDescriptor* desc, std::uint32_t count,
                                       const std::uint8_t* bits);
// level 0 asserts nRESET, 1 releases it; *line gets the nRESET level read back.
std::uint8_t ProbeCMSISDAP_WireHoldReset(t_pellow_ProbeDescriptor* desc, std::uint8_t level, std::uint8_t* line);
std::uint8_t ProbeCMSISDAP_WireTimedReset(t_pellow_ProbeDescriptor* desc, std::uint32_t ms, std::uint8_t* line);
std::uint8_t ProbeCMSISDAP_WireIspReset(t_pellow_ProbeDescriptor* desc);

// ---- DP/AP transfers ------------------------------------------------------------------
// reg is a CMSIS-DAP transfer request byte. The flag of the read is not used by this driver.
std::uint8_t ProbeCMSISDAP_CMReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint8_t reg,
                                      std::uint32_t* value, std::uint8_t flag = 1);
std::uint8_t ProbeCMSISDAP_CMWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint8_t reg,
                                       std::uint32_t value);
// count reads of one register into words[0..count-1], (PacketSize - 5) / 4 per command.
std::uint8_t ProbeCMSISDAP_CMRepeatReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap,
                                            std::uint32_t count, std::uint8_t reg, std::uint32_t* words);
std::uint8_t ProbeCMSISDAP_CMRepeatWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap,
                                             std::uint32_t count, std::uint8_t reg, const std::uint32_t* words);
// A MEM-AP block of `count` words at the word address `address`, read into read_words or
// written from write_words (exactly one of them): DP SELECT `select`, AP CSW `csw` (with
// its auto-increment) and TAR go before the first word, TAR again before each word that
// starts a `page`-byte TAR page, each packed into a DAP_Transfer with the words around it;
// the stretches between go as DAP_TransferBlock, up to the packet count in flight. The
// first failure ends the run with its status; *done (optional) gets count on success and
// 0 on failure (replies taken after a lost one answer other commands: nothing is trusted).
std::uint8_t ProbeCMSISDAP_CMMemBlock(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t select,
                                      std::uint32_t csw, std::uint32_t address, std::uint32_t page,
                                      std::uint32_t count, std::uint32_t* read_words,
                                      const std::uint32_t* write_words, std::uint32_t* done);
std::uint8_t ProbeCMSISDAP_WriteAbort(t_pellow_ProbeDescriptor* desc, std::uint32_t dap);
std::uint8_t ProbeCMSISDAP_CMClearErrors(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t* before,
                                         std::uint32_t* after);
std::uint8_t ProbeCMSISDAP_JTAGIDCode(t_pellow_ProbeDescriptor* desc, std::uint32_t index, std::uint32_t* idcode);
std::uint8_t ProbeCMSISDAP_TAPReadIDCode(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t* idcode);

// ---- vendor commands ------------------------------------------------------------------
std::uint8_t ProbeCMSISDAP_WireBootConfigGet(t_pellow_ProbeDescriptor* desc, std::uint8_t* data);
std::uint8_t ProbeCMSISDAP_WireBootConfigSet(t_pellow_ProbeDescriptor* desc, std::uint8_t data);
std::uint8_t ProbeCMSISDAP_WireBootConfigRead(t_pellow_ProbeDescriptor* desc, std::uint8_t* pins);
std::uint8_t ProbeCMSISDAP_WireBootConfigApply(t_pellow_ProbeDescriptor* desc, std::uint8_t on, std::uint8_t* data);
std::uint8_t ProbeCMSISDAP_ProbeReset(t_pellow_ProbeDescriptor* desc, std::uint8_t type);

// ---- probe information ----------------------------------------------------------------
// out holds CmsisDap_InfoBufferSize bytes; *length gets the bytes copied (left as it was
// for an item this driver does not copy).
std::uint8_t ProbeCMSISDAP_ProbeInfo(t_pellow_ProbeDescriptor* desc, std::uint8_t id, std::uint8_t* out,
                                     std::uint32_t* length);
// The protocol version text (at most version_size - 1 and 63 characters); the numeric
// version is 0 and the time and date texts (16 bytes each) are empty.
std::uint8_t ProbeCMSISDAP_ProbeVersion(t_pellow_ProbeDescriptor* desc, std::uint32_t* version, char* time_text,
                                        char* date_text, char* version_text, std::size_t version_size);

// ---- SWO ------------------------------------------------------------------------------
std::uint8_t ProbeCMSISDAP_SWV_Transport(t_pellow_ProbeDescriptor* desc, std::uint8_t transport);
std::uint8_t ProbeCMSISDAP_SWV_Mode(t_pellow_ProbeDescriptor* desc, std::uint8_t mode);
std::uint8_t ProbeCMSISDAP_SWV_Control(t_pellow_ProbeDescriptor* desc, std::uint8_t control);
std::uint8_t ProbeCMSISDAP_SWV_Baudrate(t_pellow_ProbeDescriptor* desc, std::uint32_t* baud);
std::uint8_t ProbeCMSISDAP_SWV_Status(t_pellow_ProbeDescriptor* desc, std::uint8_t* trace_status,
                                      std::uint32_t* count);
// Up to *length trace bytes; out holds 4 + *length bytes: the 4-byte response header
// (0x1C, status, 16-bit count) and the data. *length becomes the number delivered.
std::uint8_t ProbeCMSISDAP_SWV_Data(t_pellow_ProbeDescriptor* desc, std::uint8_t* trace_status,
                                    std::uint16_t* length, std::uint8_t* out);
