// The GDB session loop over the process's GDB channel: registration of the session's
// semihosting and event catches, the read/process/poll loop, and the one termination
// line that says why the session ended.
#include "gdb_remote/gdb_session.h"

#include <climits>
#include <cstring>
#include <memory>

#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_fileio.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/local_io.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

// Length of the text without its trailing line ends, for use with "%.*s": the channel's failure
// text may bring a newline that would split the termination line. Null counts as length 0.
int trimmed(const char* text) {
    if (text == nullptr) return 0;
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    return static_cast<int>(n);
}

}  // namespace

// The state lives in the struct because the rest of the packet may arrive over several reads. For
// "abc#4f$g#67" it drops "abc#4f" and keeps "$g#67"; if a read ends after "#4", tail stays 1 and
// the first byte of the next read is dropped too.
std::size_t gdb_oversize_skip_t::Filter(char* buf, std::size_t n) {
    std::size_t i = 0;
    while (active && i < n) {
        if (tail > 0) {
            tail--;
            i++;
            if (tail == 0) active = false;
        } else if (buf[i] == '#') {
            tail = 2;
            i++;
        } else if (buf[i] == '$') {
            // The '$' is not consumed: it opens the next packet and must stay in the kept bytes.
            active = false;
        } else {
            i++;
        }
    }
    std::memmove(buf, buf + i, n - i);
    return n - i;
}

// Enabled local I/O takes precedence over the GDB back end. A failure after SetHandler leaves the
// handler registered, so the caller has to take it out again, as gdb_server_session() does.
bool session_register_semihosting(Chip_supp* chip, void* gdb_backend, local_io_t* lio, int swv_port) {
    auto* backend = static_cast<Semihosting_handler*>(gdb_backend);
    if (lio != nullptr && local_io_enabled(lio)) {
        // The streams are opened here, not merely prepared: a slot left unbound would
        // serve the target's console from descriptor 0.
        if (!local_io_start(lio, true)) return false;
        backend = lio->fileio;
    }
    if (errmsg_t e = chip->semihoster.SetHandler(backend)) {
        msg_print(stderr, "Ed:07: Failed to register semihosting: %s\n", e);
        return false;
    }
    if (swv_port > 0) {
        msg_print(stderr, "Et:62: No SWV client except for Cortex-M3 parts\n");
        return false;
    }
    // Only default catches not yet in the mask count: default 6 with mask 2 gives add 4 and a new
    // mask of 6. With nothing to add, the target is not touched.
    const std::uint32_t add = chip->vcatch_default & ~chip->vcatch_mask;
    if (add != 0) {
        chip->vcatch_mask |= add;
        if (errmsg_t e = chip->PrcVCatchSet(true, chip->vcatch_mask)) {
            msg_print(stderr, "Ed:08: Failed to set event catches: %s\n", e);
            return false;
        }
    }
    return true;
}

// True ends the caller's wait, be it for a stop, a kill request with a halt, a missing channel or
// readable input. The status poll comes first, so a stop is noticed even while GDB stays silent.
bool gdb_session_wait_step(Chip_supp* chip) {
    Gdb_sp_rem& g = gdb_server;
    if (!g.running || g.comm_lost) return false;
    if (!g.PollStatus(nullptr)) return true;
    if (g.kill_requested && chip->halt_requested) return true;
    if (gdb_channel == nullptr) return true;
    if (gdb_channel->WaitReadable(false, true)) return true;
    if (g.kill_requested && chip->halt_requested) return true;
    return gdb_channel->WaitReadable(false, true);
}

bool gdb_send_bytes(const char* bytes, std::size_t length) {
    if (startup_trace_mask & TRACE_GDB_TOLD) {
        // The server's error_text is still set while an E22 goes out, so the trace can show the
        // reason that GDB itself does not get.
        const char* err = gdb_server.error_text;
        msg_print(stderr, "Na: GDB told '%.*s' %s%s%s\n",
                  static_cast<int>(length > INT_MAX ? INT_MAX : length), bytes != nullptr ? bytes : "",
                  err != nullptr ? "(had error " : "", err != nullptr ? err : "",
                  err != nullptr ? ")" : "");
    }
    // An empty write counts as success, even without a channel; false would make the server take
    // the connection for lost.
    if (length == 0) return true;
    if (gdb_channel == nullptr || bytes == nullptr) return false;
    return gdb_channel->Write(bytes, length);
}

bool gdb_server_session(const char* program, Chip_supp* chip, int swv_port, local_io_t* lio) {
    Gdb_sp_rem& g = gdb_server;
    if (program == nullptr) program = "";
    if (chip == nullptr || gdb_channel == nullptr) {
        msg_print(stderr, "Ec: can't run GDB server - connection not open\n");
        return true;
    }
    Gdb_fileio fileio(&g, gdb_channel);
    gdb_session_context_t context{chip, &g, gdb_channel};
    if (lio != nullptr && lio->fileio != nullptr) lio->fileio->SetIdleCallback(gdb_semihost_idle, &context);
    if (!session_register_semihosting(chip, &fileio, lio, swv_port)) {
        chip->semihoster.SetHandler(nullptr);
        return false;
    }

    std::unique_ptr<char[]> buffer(new char[GDB_INPUT_SIZE]);
    std::size_t fill = 0;
    g.SetProcessor(chip);
    // Only when GDB's back end was really registered; with local I/O in use the server gets no
    // file I/O object.
    if (chip->semihoster.Handler() == &fileio) g.SetFileIo(&fileio);
    if (chip->progress) msg_print(stderr, "Pc: ( 85) Registered Semihost Handler\n");
    g.SetSender(gdb_send_bytes);
    if (chip->progress) msg_print(stderr, "Pc: (100) Target Ready\n");
    g.has_run = chip->mEmu != nullptr && chip->mEmu->attach;
    if (startup_trace_mask & TRACE_GDB_CONSOLE) g.console = 1;

    bool read_failed = false;
    bool suicide = false;
    gdb_oversize_skip_t skip;
    // Each round first uses up buffered packets, then waits while the target runs, then reads. The
    // loss flags are tested again at the top because handling a packet can set them.
    while (!g.comm_lost && !gdb_channel->failed && !read_failed && !suicide) {
        if (fill > 0) {
            if (g.MsgProcessCmd(buffer.get(), &fill)) {
                fill = 0;
                continue;
            }
            // The buffer is full and still holds no complete packet, so no further read could
            // finish it.
            if (fill >= GDB_INPUT_SIZE - 1) {
                // A packet longer than the buffer: drop it and ask GDB to send again.
                fill = 0;
                skip.active = true;
                skip.tail = 0;
                if (!gdb_send_bytes("-", 1)) g.comm_lost = 1;
                continue;
            }
        }
        if (g.comm_lost) break;
        if (g.running) {
            while (g.running && !g.comm_lost && !gdb_channel->failed && !gdb_session_wait_step(chip)) {
            }
            if (g.kill_requested && chip->halt_requested) {
                g.kill_requested = 0;
                suicide = true;
                break;
            }
            // The wait also ends on a lost connection or a failed channel. Going round again lets
            // the loop condition see that before a read is tried.
            if (g.running && !gdb_channel->WaitReadable(false, true)) continue;
        }
        // One byte stays free because MsgProcessCmd() stores a NUL behind the bytes. New bytes go
        // behind an unfinished packet kept from the last round.
        std::size_t n = gdb_channel->Read(buffer.get() + fill, GDB_INPUT_SIZE - 1 - fill);
        if (n == 0) {
            read_failed = true;
            break;
        }
        if (skip.active) n = skip.Filter(buffer.get() + fill, n);
        fill += n;
    }

    if (startup_trace_mask & TRACE_GDB_TOLD)
        msg_print(stderr, "Na: GDB quit - coms %s pipe %sclosed%s\n", g.comm_lost ? "DOWN" : "OK",
                  gdb_channel->failed ? "" : "not ", read_failed ? " after bad read from GDB pipe" : "");
    const char* why = gdb_channel->failure_text != nullptr ? gdb_channel->failure_text : "";
    // Tested before halt_requested, which is also set in this case and would otherwise give the
    // wrong reason.
    if (suicide)
        msg_print(stderr, "Wi: GDB stub (%s) terminating - suicide requested by GDB\n", program);
    else if (chip->halt_requested)
        msg_print(stderr, "Wc: GDB stub (%s) terminating - requested in semihosting session\n", program);
    else if (g.comm_lost)
        msg_print(stderr, "Wc: GDB stub (%s) terminating - on loss of GDB connection: %.*s\n", program,
                  trimmed(why), why);
    else if (read_failed || gdb_channel->failed)
        msg_print(stderr, "Wc: GDB stub (%s) terminating - GDB protocol problem: %.*s\n", program,
                  trimmed(why), why);
    else
        msg_print(stderr, "Wc: GDB stub (%s) terminating - unexpectedly\n", program);
    g.running = 0;
    // The console text still buffered goes out while the back end exists.
    chip->semihoster.SetHandler(nullptr);
    if (lio != nullptr && lio->fileio != nullptr) lio->fileio->SetIdleCallback(nullptr, nullptr);
    // The file I/O object is a local of this function, so the server must let go of it before the
    // return.
    g.SetFileIo(nullptr);
    // GDB learns at once that this session is over, also when the stub gave up on it; the
    // listening socket stays for the next session.
    gdb_channel->EndConnection();
    return true;
}
