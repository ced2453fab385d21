// The `pl` commands that each map one script call onto one probe-server request: probe
// listing and information, wire and core connection, SWO control and data, DWT
// reservation, memory and DP/AP access, the server's transfer queue and server scripts.
// Each is one row of a table; the reply decoders are plain functions over a reply's
// status, result words and payload, so that they can be driven without a server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/rpc_client.h"

// Adds the request commands to `dir` in their registration order.
void pl_requests_register(mox_dir_t* dir);

// How a reply becomes the command's value.
enum pl_reply_kind : std::uint8_t {
    PL_REPLY_BOOL,          // TRUE on status 0
    PL_REPLY_WORD,          // result word `param` (1-5), masked per row
    PL_REPLY_PAIR34,        // <r3, r4>
    PL_REPLY_TEXT,          // the payload up to its first NUL
    PL_REPLY_BYTES,         // the whole payload
    PL_REPLY_ENUMERATION,   // one directory per probe record
    PL_REPLY_INFO_STRING,   // DAP_Info string kinds
    PL_REPLY_INFO_CAPS,     // DAP_Info capabilities: 0-8 bytes
    PL_REPLY_INFO_FIXED,    // DAP_Info fixed sizes: `param` is the expected length r3
    PL_REPLY_INFO_PAIR,     // DAP_Info management: <low 16 bits, high 16 bits>
    PL_REPLY_SWV_STATUS,    // <bits, count>, or <bits, NULL> with statuses 208-210
    PL_REPLY_SWV_DATA,      // <bits, data>; `param` is the maximum byte count asked for
    PL_REPLY_SWV_STREAM,    // trace bytes; `param` is the maximum byte count asked for
    PL_REPLY_TRANSFERS,     // vector of the words read
};

// One reply decoded: the value, or the NULL value when the reply is a failure or does not
// hold what it claims (then `pl.lasterrstr` says why, where the decoder found the fault).
// `payload` and `len` are the bytes that actually arrived.
mox_value_t* pl_decode_reply(pl_reply_kind kind, std::int64_t param, int status, const rpc_results_t* results,
                             const std::uint8_t* payload, std::size_t len);
