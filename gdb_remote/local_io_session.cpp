// The local-I/O session: after a command-line load that starts the code, the target is
// reset and run with semihosting served on local streams until it halts, a wait limit
// passes or a stop is requested. Also the idle callback that keeps a GDB connection
// served while a local stream read waits during a GDB session.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "gdb_remote/flash_cmdline.h"
#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_session.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/local_io.h"
#include "stub_base/socket_lib.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

// Status-poll memory of the local-I/O session.
struct poll_memory_t {
    // The pointer is kept, not a copy of the text.
    errmsg_t last_error = nullptr;
    int repeats = 0;
    int step_polls = 0;
};
// One record for the whole process, so counts carry over from one session to the next.
poll_memory_t poll_memory;

// The first report leaves repeats at 0, the next 20 identical errors are silent, and from the 21st
// repeat each one is printed. At 50 ms a poll that is about one second.
constexpr int REPEATS_BEFORE_LOUD = 20;
constexpr int STEP_POLL_LIMIT = 5000;

bool same_text(errmsg_t a, errmsg_t b) {
    if (a == b) return true;
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

}  // namespace

// Runs as the idle callback with a gdb_session_context_t as data. Returning 1 lets the waiting
// Local_fileio::Read go on; 0, on a halt request, makes it give up.
int gdb_semihost_idle(void* data) {
    auto* context = static_cast<gdb_session_context_t*>(data);
    GdbChannel* channel = context->channel;
    Gdb_sp_rem* server = context->server;
    // Input is checked before the buffer is allocated, as this runs about every millisecond during
    // a wait and mostly finds nothing.
    if (channel != nullptr && !channel->failed && server != nullptr && channel->WaitReadable(false, true)) {
        std::unique_ptr<char[]> buffer(new char[GDB_INPUT_SIZE]);
        std::size_t fill = 0;
        bool dealt = false;
        // Stops after one dealt command; until then, further input is appended at fill, so a
        // command may arrive in pieces.
        while (!dealt && !server->comm_lost && !channel->failed && channel->WaitReadable(false, true)) {
            const std::size_t n = channel->Read(buffer.get() + fill, GDB_INPUT_SIZE - 1 - fill);
            if (n == 0) break;
            if (startup_trace_mask & TRACE_GDB_TOLD)
                msg_print(stderr, "Ns: GDB sent (while semihosting) - \"%.*s\"\n", static_cast<int>(n),
                          buffer.get() + fill);
            fill += n;
            if (server->MsgProcessCmd(buffer.get(), &fill)) dealt = true;
            // A full buffer without a complete command is discarded, otherwise the next Read would
            // be asked for 0 bytes.
            if (fill >= GDB_INPUT_SIZE - 1) fill = 0;
        }
    }
    return context->chip != nullptr && context->chip->halt_requested ? 0 : 1;
}

// Returns true while the target should be polled again and false once it has halted.
bool local_io_status_poll(Chip_supp* chip) {
    std::uint8_t halted = 0;
    char state[256] = "";
    errmsg_t e = chip->PrcMemWorkPoll(&halted, state, true);
    // A change to no error also lands here, silently, so the same error coming back later is
    // reported afresh.
    if (!same_text(e, poll_memory.last_error)) {
        if (e != nullptr) msg_print(stderr, "Nd:16: Target error from status-poll: %s\n", e);
        poll_memory.last_error = e;
        poll_memory.repeats = 0;
    } else if (e != nullptr) {
        if (++poll_memory.repeats > REPEATS_BEFORE_LOUD)
            msg_print(stderr, "Ed:16: Repeated target error from status-poll: %s\n", e);
    }
    if (halted) {
        poll_memory.step_polls = 0;
        char text[300];
        if (e != nullptr)
            std::snprintf(text, sizeof text, "Unknown/broken state: %s", e);
        else
            std::snprintf(text, sizeof text, "%s", state);
        msg_print(stderr, "Ns: %s: %s\n", text, chip->stop_reason);
        // The request is consumed here, so it cannot end a later run as well.
        if (e == nullptr && chip->halt_requested) {
            chip->halt_requested = false;
            chip->stop_kind = 5;
        }
        return false;
    }
    if (chip->fast_poll_count == 0) ::usleep(e != nullptr ? 50000 : 1000);
    if (chip->run_mode == Processor_execution::RUN_STEPPING) {
        // The count also rises on failing polls, but the halt waits for one without error. Its
        // result is not used: the next poll sees the halt, and until then each good poll asks
        // again.
        if (++poll_memory.step_polls >= STEP_POLL_LIMIT && e == nullptr) {
            std::uint8_t h = 0;
            chip->PrcHalt(&h, nullptr, false);
        }
    } else {
        poll_memory.step_polls = 0;
    }
    return true;
}

bool local_io_session(Chip_supp* chip, local_io_t* lio, int wait_seconds, int swv_port) {
    char err[256] = "";
    // Paired with the release at the end; from here on failures clear ok instead of returning, so
    // that the clean-up still runs.
    if (!socket_library_acquire(err, sizeof err)) {
        msg_print(stderr, "Ns: can't start networking library - %s\n", err);
        return false;
    }
    const bool local = lio != nullptr && local_io_enabled(lio);
    bool ok = true;
    bool registered = false;
    if (local) {
        registered = session_register_semihosting(chip, nullptr, lio, swv_port);
        if (!registered) ok = false;
    }
    if (ok) {
        if (errmsg_t e = reset_target(chip, 0)) {
            msg_print(stderr, "Nt: error on reset - %s\n", e);
            ok = false;
        }
    }
    if (ok) {
        if (local) {
            chip->semihoster.SetEnabled(true);
            msg_print(stderr, "Ns: local I/O session started\n");
        }
        // With local I/O the target is always started. Without it, one poll decides: only a target
        // found halted after the reset is started.
        if (local || !local_io_status_poll(chip)) {
            msg_print(stderr, "Ns: restart on reset\n");
            if (errmsg_t e = chip->PrcStartExecution(false, false, 0xFFFFFFFFu, false)) {
                msg_print(stderr, "Ns: error on restart - %s\n", e);
                ok = false;
            }
        }
    }
    if (local && ok) {
        // A negative wait_seconds means no limit, and 0 allows a single poll. The clock counts
        // whole seconds, so a wait of 2 begun at 10.9 has its deadline at 12 and lasts about 1.1
        // seconds.
        const std::time_t deadline = std::time(nullptr) + wait_seconds;
        bool expired = false;
        // The request is tested before the poll, because a poll that finds the target halted
        // clears it.
        while (!chip->halt_requested && local_io_status_poll(chip)) {
            if (wait_seconds >= 0 && std::time(nullptr) >= deadline) {
                expired = true;
                break;
            }
        }
        msg_print(stderr, "Ns: local I/O session complete%s%s\n", chip->halt_requested ? " - stop requested" : "",
                  expired ? " - wait expired" : "");
    }
    // Depends on registered, not ok, so the handler is also detached after a failed reset or
    // start, and the chip keeps no pointer to a back end that local_io_free deletes.
    if (registered) {
        chip->semihoster.SetEnabled(false);
        chip->semihoster.SetHandler(nullptr);
    }
    socket_library_release();
    return ok;
}
