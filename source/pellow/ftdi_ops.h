// Probe operations of the FTDI-API probes (kinds 1-3): wire connects and disconnect, the
// JTAG chain scan, IDCODE reads, sticky-error clearing, repeated register transfers and the
// runner of the calling thread's transfer queue. They drive the MPSSE engine of ftdi.h; the
// probe API has already checked the probe index, the open flag and (where it matters) the wire.
#pragma once
#include <cstddef>
#include <cstdint>

#include "source/pellow/ftdi.h"

// Switch sequences, sent LSB first as two bytes (low byte first).
constexpr std::uint16_t FTDI_SEQ_SWD_TO_JTAG = 0xE73C;
constexpr std::uint16_t FTDI_SEQ_JTAG_TO_SWD = 0xE79E;
constexpr std::uint16_t FTDI_SEQ_JTAG_TO_SWD_OLD = 0xEDB6;

// Wire clock every connect starts with.
constexpr std::uint32_t FTDI_CONNECT_HZ = 3000000;

pellow_status_t ProbeFTDI_WireJTAGConnect(t_pellow_ProbeDescriptor* d, std::int32_t swj);
// The three words are not used; *idcode (may be null) receives the DP IDCODE, 0 on failure.
pellow_status_t ProbeFTDI_WireSWDConnect(t_pellow_ProbeDescriptor* d, std::int32_t swj, std::int32_t swv,
                                         std::int32_t swv_baud, std::uint32_t* idcode);
// Nothing to do (0) when the wire is not connected.
pellow_status_t ProbeFTDI_WireDisconnect(t_pellow_ProbeDescriptor* d);

// Counts the TAPs of the wire (1 on SWD) into *tap_count; sets NumTAPs and CoresConfigured
// when any was found.
pellow_status_t ProbeFTDI_CoreConfig(t_pellow_ProbeDescriptor* d, std::uint8_t* tap_count);
// JTAG: reads the IDCODE of every TAP (at most 8) and fills the probe's TAP table.
pellow_status_t ProbeFTDI_TAPReadIDCodes(t_pellow_ProbeDescriptor* d, std::uint8_t* tap_count,
                                         std::uint32_t idcodes[8]);
pellow_status_t ProbeFTDI_TAPReadIDCode(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t* idcode);
// Writes 0x1F to DP ABORT of the TAP.
pellow_status_t ProbeFTDI_WriteAbort(t_pellow_ProbeDescriptor* d, std::uint32_t tap);

// Reads DP CTRL/STAT (reconnecting and powering the DP up when it does not answer) and
// clears its sticky bits; *before and *after receive CTRL/STAT around the clear.
pellow_status_t ProbeFTDI_CMClearErrors(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t* before,
                                        std::uint32_t* after);

// count reads of AP DRW (register code 0x0F only) into words; 0x40 for another code or 0.
pellow_status_t ProbeFTDI_CMRepeatReadDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t count,
                                           std::uint8_t reg, std::uint32_t* words);
// count writes of words to AP DRW (register code 0x0D only); 0x40 for another code or 0.
pellow_status_t ProbeFTDI_CMRepeatWriteDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t count,
                                            std::uint8_t reg, const std::uint32_t* words);

// Runs the calling thread's transfer queue for core index `core`; read values go to words
// (room for `capacity`), *count receives how many. When a read finds no room, what was
// done so far is executed and 0x41 returned; that read and the rest stay queued.
pellow_status_t ProbeFTDI_CMStartTransfers(t_pellow_ProbeDescriptor* d, std::uint32_t core, std::uint32_t* words,
                                           std::uint32_t capacity, std::uint32_t* count);
// Executes the pending commands when the command buffer is within its margin of full.
pellow_status_t ProbeFTDI_FlushIfFull(t_pellow_ProbeDescriptor* d, std::uint32_t tap);

// Operations these probes do not offer: each answers UNSUPPORTED.
pellow_status_t ProbeFTDI_ProbeVersion(t_pellow_ProbeDescriptor* d, std::uint32_t* version, char* time_text,
                                       char* date_text, char* version_text, std::size_t version_size);
pellow_status_t ProbeFTDI_WireHoldReset(t_pellow_ProbeDescriptor* d, std::uint8_t level, std::uint8_t* line);
pellow_status_t ProbeFTDI_WireTimedReset(t_pellow_ProbeDescriptor* d, std::uint32_t ms, std::uint8_t* line);
pellow_status_t ProbeFTDI_WireSetIdleCycles(t_pellow_ProbeDescriptor* d, std::uint32_t cycles);
