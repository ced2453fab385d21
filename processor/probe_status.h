// Message texts of the probe back end: the probe-server status table and the back end's own
// conditions. Each numbered text exists once here, so callers compare a returned text with
// these objects by identity.
#pragma once
#include <cstddef>

#include "processor/dpap_types.h"

// The text of a probe-server status (only the low byte counts); null for 0. Statuses
// without a row share one 128-byte buffer that the next such call overwrites.
errmsg_t probe_status_text(int status);

// The text for a request that the probe-server connection failed under (the client
// library's transport status 255), by the errno the library left with it: a server that
// closed the connection unanswered ("Ee(D4)": another user's server refuses the user, or
// the server stopped), a program that does not answer like a probe server ("Ee(D3)"), or
// another failure of the connection ("Ee(D4)" with the system's reason). Each names the
// port (-1: the default) and what to do. Written into buf, which is returned.
errmsg_t server_link_text(int port, int why, char* buf, std::size_t size);

// True for the texts of a request the probe link lost on its way (no reply, a late, short
// or broken one, or no answer from the probe server in time), as against a target that
// refused the access: such a request may be tried again once the link is in step.
bool probe_link_fault(errmsg_t text);

// Table texts that callers test by identity.
extern const char EMU_STATUS_WIRE_ERROR[];         // "Ee(04). Wire Error"
extern const char EMU_STATUS_NOT_SUPPORTED[];      // "Ee(42). Not Supported"
extern const char EMU_STATUS_INVALID_TRANSFER[];   // "Ee(47). Invalid Transfer"

// Conditions of the back end itself.
extern const char EMU_ERR_NOT_INITIALIZED[];       // "Ee(01). Not initialized properly."
extern const char EMU_ERR_NOT_CONNECTED[];         // "Ee(02). Not connected to emulator."
extern const char EMU_ERR_NO_MEMORY[];             // "Ee(03). Not enough memory for operation."
extern const char EMU_ERR_BAD_ACK[];               // "Ee(07). Bad ACK returned from status - wire error."
extern const char EMU_ERR_NO_LINE_RESET[];         // "Ee(20). No response from Line reset - target may be unpowered."
extern const char EMU_ERR_NOT_JTAG[];              // "Ee(34). Not in JTAG mode."
extern const char EMU_ERR_CORE_TAKEN[];            // "Ee(37). Priority 0 connection to this core already taken."
extern const char EMU_ERR_INVALID_PROBE_INDEX[];   // "Ee(38). Invalid probe index."
extern const char EMU_ERR_NO_DESCRIPTION[];        // "Ee(39). No probe description available."
extern const char EMU_ERR_CORE_CONNECT[];          // "Ee(42). Could not connect to core."
extern const char EMU_ERR_AP_UNKNOWN[];            // "Ee(43). Debug bus (AP) not known."
extern const char EMU_ERR_INVALID_CORE_INDEX[];    // "Ee(45). Invalid coreindex."
extern const char EMU_ERR_SERVER_CONNECT[];        // "Ee(D0). Could not connect to server"
extern const char EMU_ERR_SERVER_SHUTDOWN[];       // "Ee(D2). Hollin process could not shutdown"
extern const char EMU_ERR_SERIAL_NOT_FOUND[];      // "Ee(E1). Probe serial number not found"
extern const char EMU_ERR_MAILBOX[];               // "EE(47): Debug Mailbox Request Failed."
extern const char EMU_ERR_BOOT_CONFIG[];           // "EE(48): Boot configuration request failed."
extern const char EMU_ERR_READ_COPROCESSOR[];
extern const char EMU_ERR_WRITE_COPROCESSOR[];
extern const char EMU_ERR_READ_PRIVATE[];
extern const char EMU_ERR_LIBRARY_LOAD[];          // "E(xx). Debug adaptor driver load/install libpellowclient.so error"
