// The session driver (see chip_service.h): one session from the probe interface to the
// requested operation, its messages and its result. main runs it once, or once per GDB
// connection in server mode; everything it does to the target goes through session_target.
#include "gdb_stub_exe/chip_service.h"
#include "gdb_stub_exe/stub_signals.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_early.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/local_io.h"
#include "stub_base/stub_log.h"

namespace {

// Gives an empty string when there is no channel or no failure text, because callers hand the
// result straight to trimmed(), whose strlen would not survive null.
const char* channel_failure() {
    if (gdb_channel == nullptr || gdb_channel->failure_text == nullptr) return "";
    return gdb_channel->failure_text;
}

// Length of the text without its trailing line ends, for use as the precision of "%.*s", which
// takes an int. "lost\r\n" gives 4, so a message that adds its own newline prints only one.
int trimmed(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    return static_cast<int>(n);
}

// A range test, so it depends on the order of the operation numbers: whatever is numbered from
// OP_MASS_ERASE through OP_DUMP is refused under hot attach. A new operation placed between them
// is refused too.
bool is_flash_operation(int op) { return op >= OP_MASS_ERASE && op <= OP_DUMP; }

}  // namespace

// Quotes go only as a pair: "a.elf" in quotes has n = 7, and the five characters after the first
// quote are copied. A quote at one end alone stays. The result comes from strdup or strndup, so
// the caller releases it with free.
char* strip_file_quotes(const char* name) {
    if (name == nullptr) return nullptr;
    std::size_t n = std::strlen(name);
    if (n >= 1 && name[0] == '"' && name[n - 1] == '"') {
        // A lone quote is both the first and the last character. n - 2 would wrap around to a huge
        // size here, so this case is answered before the subtraction.
        if (n == 1) return strdup("");
        return strndup(name + 1, n - 2);
    }
    return strdup(name);
}

bool file_is_elf(const char* name) {
    if (name == nullptr) return false;
    std::size_t n = std::strlen(name);
    // Keeps name + n - 4 inside the string for short names, and turns away a bare ".elf" that has
    // nothing before the extension.
    if (n <= 4) return false;
    return strcasecmp(name + n - 4, ".axf") == 0 || strcasecmp(name + n - 4, ".elf") == 0;
}

// The four named states return literals and leave buf untouched; otherwise the returned pointer is
// buf itself, so buf must live as long as the name is used.
const char* probe_state_name(int state, char buf[4]) {
    switch (state) {
    case 0: return "NotConnected";
    case 1: return "InError";
    case 2: return "Connected";
    case 3: return "Connected&Reset";
    default: break;
    }
    if (state >= 4 && state <= 30) {
        // State 4 prints as "00" and state 30 as "1A" (26 in hex): two digits and the terminator,
        // which fit the four bytes.
        std::snprintf(buf, 4, "%2.2X", static_cast<unsigned>(state - 4));
        return buf;
    }
    std::snprintf(buf, 4, "??");
    return buf;
}

// Connects, then reads the probe view whatever the outcome, since a failure is explained from that
// view. The connect error is returned unchanged and the printing never alters it; null means
// connected.
errmsg_t connect_report(session_target_t* s, int probe_index, bool* was_stopped,
                        bool* was_reset) {
    errmsg_t err = session_target_connect(s, probe_index, was_stopped, was_reset);
    session_probe_view_t v{};
    session_target_view(s, &v);
    // Two buffers, because the failure line names the present and the previous state in one call;
    // a shared one would show the same text twice when both are numbered states.
    char b1[4], b2[4];
    const char* info = v.info != nullptr ? v.info : "<None>";
    if (err == nullptr) {
        msg_print(stderr, "Nc: Probe(%d): %s. DpID: %8.8X. CpuID: %8.8X. Info: %s\n",
                  v.probe_number, probe_state_name(v.state, b1), v.dp_id, v.cpuid, info);
    } else {
        msg_print(stderr, "Ed:02: Failed on connect: %s\n", err);
        // The causes are tested from the probe software inward to the debug port, and the first
        // that applies ends the report. The detailed lines below are therefore printed only for an
        // initialised probe in a state other than 0.
        if (!v.initialised) {
            msg_print(stderr, "Et:30: Never got probe software initialized\n");
            return err;
        }
        if (v.state == 0) {
            msg_print(stderr, "Et:31: No connection to chip's debug port\n");
            if (probe_index != -1) msg_print(stderr, "Et: (using probe index %d)\n", probe_index);
            return err;
        }
        msg_print(stderr, "Et: Probe(%d): %s. Was: %s. DpID: %8.8X. CpuID: %8.8X. Info: %s\n",
                  v.probe_number, probe_state_name(v.state, b1), probe_state_name(v.prev_state, b2),
                  v.dp_id, v.cpuid, info);
        msg_print(stderr, "Nc:   Last stub error %u: %s\n", static_cast<unsigned>(v.last_error_code),
                  v.last_error != nullptr ? v.last_error : "OK");
        // Each set bit adds its name with a trailing space, so AIndex can follow directly: 0x12
        // prints "0x12 POWER FAULT AIndex: ...". Bits 0x20 and 0x40 have no name and show only in
        // the hex value.
        const uint8_t st = v.sticky;
        msg_print(stderr, "Nc:   Last sticky error: 0x%X %s%s%s%s%s%sAIndex: %u\n",
                  static_cast<unsigned>(st), (st & 0x80) ? "WIRERR " : "",
                  (st & 0x10) ? "POWER " : "", (st & 0x08) ? "PROTCOL " : "",
                  (st & 0x04) ? "COMP " : "", (st & 0x02) ? "FAULT " : "",
                  (st & 0x01) ? "WAIT " : "", static_cast<unsigned>(v.ap_index));
        if (v.ap_selected)
            msg_print(stderr, "Nc:   Debug bus selected: MemAp %d\n", static_cast<int>(v.selected_ap));
        else
            msg_print(stderr, "Nc:   No debug bus (MemAp) selected\n");
        if (v.speed_tested)
            msg_print(stderr, "Nc:   DAP Speed test succeeded after adjusting speed %i times\n",
                      v.speed_adjustments);
        else
            msg_print(stderr, "Nc:   DAP Speed test unexecuted or failed\n");
        if (v.chip_error != nullptr && v.chip_error[0] != '\0')
            msg_print(stderr, "Nc:   (Chip indicated error - %s)\n", v.chip_error);
    }
    msg_print(stderr, "Nc: Debug protocol: %s%s. RTCK: %s. Vector catch: %s.\n",
              v.wire_protocol == 1 ? "JTAG" : "SWD", "", v.rtck ? "Enabled" : "Disabled",
              v.vector_catch ? "Enabled" : "Disabled");
    return err;
}

// Runs connect, set-up, optional reset and the one operation. Two flags steer it: result says
// whether the steps so far allow the operation, and fatal marks a set-up that cannot be continued.
// A failed step clears or sets a flag rather than returning, so the closing calls further down are
// still reached.
bool chip_setup_and_operate(const char* program, session_target_t* s,
                            operation_request_t* req, const stub_request_t* sr,
                            Gdb_sp_rem* gdb) {
    bool was_stopped = false;
    bool was_reset = false;
    const bool connected = connect_report(s, req->probe_index, &was_stopped, &was_reset) == nullptr;
    bool result = connected;
    bool fatal = false;
    const bool progress = req->progress;

    if (connected) {
        // Paired with the close below. The steps between are skipped through error instead of
        // leaving the function, so the reader is closed after a failed set-up as well.
        session_target_reader_open(s);
        if (sr->info_romdevs) {
            msg_print(stderr, "Ns: Content of CoreSight Debug ROM(s):\n");
            session_target_rom_list(s, sr->info_roms);
        }
        const char* error = session_target_setup(s);
        if (error != nullptr) {
            msg_print(stderr, "Ed:03: Failed on chip setup: %s\n", error);
            fatal = true;
        }
        if (error == nullptr) {
            // The table belongs to the flash request, which main reuses for every session, so it
            // is prepared for this session before the enumeration adds the chip's memories through
            // chip_add_flash_memory.
            flash_regions_begin_session(req->regions);
            error = session_target_enumerate(s, chip_add_flash_memory, req->regions);
            if (error != nullptr) msg_print(stderr, "%s\n", error);
        }
        if (error == nullptr) {
            error = session_target_periph_link(s);
            if (error != nullptr) msg_print(stderr, "%s\n", error);
        }
        if (error == nullptr) {
            session_target_clock_query(s);
            result = session_target_register_regions(s, req->regions);
            // A named area replaces req->base and req->size, which the operations below read. With
            // a null or empty name the values from the request stand.
            if (req->area != nullptr && req->area[0] != '\0' &&
                !session_target_set_area(s, req->area, &req->base, &req->size))
                result = false;
        }
        session_target_reader_close(s);
        if (fatal) {
            // The set-up error line has said it all.
        } else if (error != nullptr || session_target_has_chip_name(s)) {
            if (progress) msg_print(stderr, "Pc: ( 65) Chip Setup Complete\n");
        } else {
            if (progress) msg_print(stderr, "Pc: ( 65) Chip Setup Failed - no chip name\n");
            msg_print(stderr, "Et:52: Fatal error: no XML chip information available, cannot continue.\n");
            fatal = true;
        }
    }

    if (result && !fatal) {
        session_target_give_to_gdb(s, gdb);
        if (sr->debug_level >= 2)
            msg_print(stderr, "Nt: Connected: was_reset=%s. was_stopped=%s\n",
                      was_reset ? "true" : "false", was_stopped ? "true" : "false");
        session_probe_view_t v{};
        session_target_view(s, &v);
        const int op = req->operation;
        // Clearing result skips both the reset and the switch below, so a target attached to while
        // running is not disturbed; the server is still terminated at the end.
        if (is_flash_operation(op) && v.attach) {
            msg_print(stderr, "Et:83: '-attach' (hot attach) is incompatible with flash operation.\n");
            result = false;
        }
        const char* file = req->file;
        const bool elf = file_is_elf(file);
        if (result && req->rst) {
            errmsg_t e = session_target_reset(s);
            if (e != nullptr) {
                msg_print(stderr, "Nt: error on reset - %s\n", e);
                result = false;
            }
        }
        if (result) {
            switch (op) {
            case OP_GDB_SERVER:
                // The session takes the channel over from the early answers.
                gdb_early.Stop();
                if (gdb_channel != nullptr) {
                    result = session_target_gdb_session(s, program, req->swv_port, req->lio);
                } else {
                    msg_print(stderr, "Ec: can't run GDB server - connection not open\n");
                    result = false;
                }
                break;
            case OP_MASS_ERASE:
            case OP_ERASE:
                result = session_target_erase(s, req->base, op == OP_MASS_ERASE);
                break;
            case OP_LOAD:
            case OP_LOAD_EXEC:
            case OP_LOAD_PARTIAL:
            case OP_MASS_LOAD:
            case OP_MASS_LOAD_EXEC:
                // One call serves five operations, told apart by two flags: OP_LOAD passes true
                // and false, OP_LOAD_PARTIAL false and false, OP_MASS_LOAD true and true. The two
                // EXEC forms pass the same as their plain forms and differ only in the session
                // that follows a successful load.
                result = session_target_load(s, file, elf, req->base, op != OP_LOAD_PARTIAL,
                                             op == OP_MASS_LOAD || op == OP_MASS_LOAD_EXEC,
                                             sr->debug_level >= 2);
                if (result && (op == OP_LOAD_EXEC || op == OP_MASS_LOAD_EXEC))
                    result = session_target_local_io_session(s, req->lio, req->iowait, req->swv_port);
                break;
            case OP_BLANK_CHECK:
                // With a file name the check goes by the file and req->size is not used; without
                // one it covers req->base and req->size.
                if (file != nullptr && file[0] != '\0') {
                    result = session_target_blank_check_file(s, file, elf, req->base);
                } else {
                    // Affects only the wording of the message; the size is passed on unchanged.
                    const bool all = req->size == 0xFFFFFFFFu;
                    errmsg_t e = session_target_blank_check(s, req->base, req->size);
                    if (e != nullptr)
                        msg_print(stderr, "Nt: Blank check %sfailed - %s\n", all ? "all " : "", e);
                    else
                        msg_print(stderr, "Nt: Blank check %ssuccessful\n", all ? "all " : "");
                    result = e == nullptr;
                }
                break;
            case OP_VERIFY: result = session_target_verify(s, file, elf, req->base); break;
            case OP_DUMP: result = session_target_dump(s, file, req->base, req->size); break;
            // Nothing is left to do: connecting and setting up the chip was the whole job.
            case OP_CONNECT: result = true; break;
            case OP_REGIONS:
                session_target_print_regions(s);
                result = true;
                break;
            // Only the set-up is done here; chip_service_step runs the script once this function
            // has returned true.
            case OP_SCRIPT: result = true; break;
            default: result = false; break;
            }
        }
        // After a GDB session this call is left to chip_service_step.
        if (op != OP_GDB_SERVER) session_target_terminate_server(s);
    }
    // Both flags count: a failed chip set-up sets fatal while result is still true from the
    // successful connect.
    return result && !fatal;
}

// Passes the connect and protection switches on and loads the part description, before anything
// connects to the chip. Returns 0, or 1 when the description cannot be loaded; the message then
// depends on whether a package was named.
int chip_configure(session_target_t* s, const chip_params_t* cp, Gdb_remote* gr) {
    gr->vector_catch = cp->connect_reset;
    session_target_set_vector_catch(s, cp->connect_reset);
    session_target_set_flash_protect(s, cp->flash_protect);
    if (!session_target_load_support(s)) {
        if (gr->package != nullptr)
            msg_print(stderr, "Et:51: This MCU is not supported by the product (Failed on -p named "
                              "Package (chip/board) lookup).\n");
        else
            msg_print(stderr, "Et:52: Fatal error: no XML chip information available, cannot "
                              "continue.\n");
        if (cp->progress) msg_print(stderr, "Pc: (  5) Remote configuration failed - exit code %d\n", 1);
        return 1;
    }
    if (cp->progress) msg_print(stderr, "Pc: (  5) Remote configuration complete\n");
    return 0;
}

// Configures, operates, then either runs the script or waits for the next GDB. Returns 0 on
// success. *restart is raised only when another GDB has connected and sent its first bytes, and
// main then calls chip_service again.
int chip_service_step(bool* restart, const char* program, session_target_t* s,
                      flash_request_t* fr, stub_request_t* sr, chip_params_t* cp,
                      Gdb_remote* gr, Gdb_sp_rem* gdb, const char* gdb_socket, local_io_t* lio,
                      int word_count, const char** words) {
    int rc = chip_configure(s, cp, gr);
    if (rc != 0) return rc;

    operation_request_t req{};
    req.operation = fr->operation;
    // A copy, so the request keeps its own text for a later session. It is freed right after the
    // operation; regions and area are only borrowed from fr.
    req.file = strip_file_quotes(fr->file);
    req.regions = fr->regions;
    req.area = fr->area;
    req.base = fr->base;
    req.size = fr->size;
    req.probe_index = cp->emu_idx;
    req.swv_port = cp->swv_port;
    req.lio = lio;
    req.iowait = sr->iowait;
    req.rst = fr->rst;
    req.progress = cp->progress;
    const bool ok = chip_setup_and_operate(program, s, &req, sr, gdb);
    std::free(req.file);
    if (!ok) {
        if (cp->progress) msg_print(stderr, "Pc: (100) Target Operation Failed\n");
        return 1;
    }

    // The GDB object's switches are copied back into cp, the reverse of what main did at start, so
    // the script begins with their current values. The script's own result becomes the result of
    // the step.
    if (fr->operation == OP_SCRIPT) {
        session_target_terminate_server(s);
        if (gdb != nullptr) {
            cp->progress = gdb->progress != 0;
            cp->is_mi = gdb->mi_mode != 0;
            cp->cache_enable = gdb->cache_reads != 0;
        }
        return session_target_script(s, cp, gr, gdb, word_count, words);
    }

    session_target_terminate_server(s);
    // SIGTERM or SIGINT in TCP server mode: the session has ended and the probe is closed as
    // at any normal end; no new session is waited for.
    if (gdb_stop_signal != 0) return 0;
    // --kill-server, or the monitor's kill_server during the session, ends the chain here.
    const bool kill_server = cp->kill_server || (gdb != nullptr && gdb->kill_server != 0);
    // Without a gdb_socket, as over the stdio pipe, there is no port to accept on, and the server
    // ends with 0 after one session.
    if (fr->operation == OP_GDB_SERVER && gdb_socket != nullptr && !kill_server &&
        gdb_channel != nullptr) {
        msg_print(stderr, "Nc: (%s) Waiting for new GDB session to start...\n", program);
        if (!gdb_channel->Accept()) {
            const char* why = channel_failure();
            msg_print(stderr, "Ec: (%s) Unable to re-attach socket '%s': %.*s\n", program,
                      gdb_socket, trimmed(why), why);
            return 1;
        }
        // The target runs on until this GDB has spoken; the next session connects it anew,
        // and GDB's start-up packets are answered meanwhile.
        if (!gdb_channel->WaitFirstInput()) {
            const char* why = channel_failure();
            msg_print(stderr, "Ec: (%s) exiting before 1st message: %.*s\n", program, trimmed(why),
                      why);
            return 1;
        }
        // The early answers run on into the next chip_service call, whose OP_GDB_SERVER case stops
        // them. If that session fails before it gets there, main stops them after its loop.
        gdb_early.Start(gdb_channel, gdb_supported_early_reply());
        *restart = true;
    }
    return 0;
}

// Opens and closes everything that belongs to one session: lio and s are new on each call, while
// the option records and the GDB channel outlive it, so changes made to cp or gr carry into the
// next session.
int chip_service(bool* restart, const char* program, flash_request_t* fr, stub_request_t* sr,
                 chip_params_t* cp, Gdb_remote* gr, int msg_port, Gdb_sp_rem* gdb,
                 const char* gdb_socket, int word_count, const char** words) {
    local_io_t lio;
    local_io_init(&lio, sr->local_io ? sr->fd_map : nullptr);
    // Over the standard-stream pipe, the process's stdin and stdout carry GDB packets.
    lio.gdb_pipe = fr->operation == OP_GDB_SERVER && gdb_channel != nullptr && !gdb_channel->tcp;
    *restart = false;
    int result = 0;
    if (!local_io_start(&lio, false)) {
        local_io_free(&lio);
        return 0;
    }

    session_target_t* s = session_target_open(gr);
    session_probe_view_t v{};
    session_target_view(s, &v);
    // A failed initialisation still leaves an s to work with: its view supplies the error text,
    // and it is closed below like any other.
    if (!v.initialised) {
        msg_print(stderr, "Et: Failed probe initialization - %s\n",
                  v.last_error != nullptr ? v.last_error : "");
        result = 1;
    } else {
        // Ends the process as a failed assert would, but also in builds where NDEBUG removes
        // asserts. Nothing is closed or freed on this path.
        if (!session_target_consistent(s)) {
            std::fprintf(stderr, "%s: chip_service: Assertion `chip->mEmu == emu' failed.\n",
                         program != nullptr ? program : "");
            std::abort();
        }
        session_target_set_clock(s, cp->clock_khz, cp->clock_pllkhz);
        // A negative setting means no choice was made, and the message port decides: -1 with port
        // 0 gives false, -1 with an open port true. 0 and 1 are taken as they are.
        const bool log_progress = cp->log_progress >= 0 ? cp->log_progress != 0 : msg_port != 0;
        session_target_set_callbacks(s, cp->progress, log_progress);
        if (cp->reset_hold != 50) {
            gr->reset_hold = cp->reset_hold;
            session_target_set_reset_hold(s, cp->reset_hold);
        }
        if (cp->reset_delay != 0) gr->reset_delay = cp->reset_delay;
        // The wire reset replaces the whole step: no configuration, connect or operation takes
        // place, and *restart stays false, so main's loop ends after it.
        if (sr->hard_reset)
            result = session_target_hard_wire_reset(s);
        else
            result = chip_service_step(restart, program, s, fr, sr, cp, gr, gdb, gdb_socket, &lio,
                                       word_count, words);
    }
    // The operations were handed a pointer to lio, so the target is closed before lio is freed.
    session_target_close(s);
    local_io_free(&lio);
    return result;
}
