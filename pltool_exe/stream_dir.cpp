// stream_dir.cpp - the `stream` directory: opening and closing trace ports through a
// backend, baud rates, analog sources, the three spool commands that run a spool loop
// inside the command, and `stream.swvparse`, which prints a trace file packet by packet.
// Failures other than bad arguments go to the module's error directory.
#include "pltool_exe/stream_dir.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pltool_exe/itm_decode.h"
#include "pltool_exe/outformat.h"
#include "pltool_exe/stream_tap.h"
#include "pltool_exe/swvparse.h"

const char STREAM_BACKEND_CLOSED[] = "backend is no longer open";
const char STREAM_BACKEND_UNAVAILABLE[] = "backend is unavailable";

namespace {

const char kNoTraceSpool[] = "the current backend does not support trace spooling";
const char kNoAnalogSpool[] = "the current backend does not support analog spooling";
const char kNoAnalogTraceSpool[] = "the current backend does not support analog and trace spooling";
const char kNoSourceSet[] = "the current backend does not support the specificaton of analog sources";
const char kNoSourceAdd[] = "the current backend does not support the addition of analog sources";
const char kNoSourcesStop[] = "the current backend does not allow the closure of all analog sources";
const char kNoPortOps[] = "the current backend does not support this port operation";

struct Module {
    errdir_t err{};
    mox_dir_t *stream = nullptr;
    mox_type_t backend_type_record{};
    mox_type_t *backend_type = nullptr;
    bool quiet = false;
    bool verbose = false;
};
Module g;

bool is_nul(mox_value_t *v) { return v == nullptr || v == &mox_null || mox_is_type(v, &mox_type_nul); }
bool is_int(mox_value_t *v) { return v != nullptr && mox_is_type(v, &mox_type_int); }
// An int that an int field holds: a wider one is a wrong argument, not its low bits.
bool is_int32(mox_value_t *v)
{
    return is_int(v) && mox_int_value(v) >= INT32_MIN && mox_int_value(v) <= INT32_MAX;
}
mox_value_t *boolean(bool b) { return b ? mox_true : mox_false_value; }

mox_value_t *syntax_false(mox_state_t *st, mox_value_t *self)
{
    mox_report_syntax(st, self);
    return mox_false_value;
}

mox_value_t *syntax_nul(mox_state_t *st, mox_value_t *self)
{
    mox_report_syntax(st, self);
    return &mox_null;
}

bool is_backend(mox_value_t *v) { return v && g.backend_type && mox_is_type(v, g.backend_type); }

// Stores a failure text; true when there was none.
bool fail(const char *text) { return errdir_set_text(&g.err, text); }

int print_backend(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    uint8_t open = 0;
    auto *be = static_cast<stream_backend_t *>(mox_handle_get(v, &open));
    if (!open)
        return mox_sink_printf(s, "$%s.CLOSED", "spooler");
    if (be && be->name)
        return mox_sink_printf(s, "$%s.%s", "spooler", be->name);
    return mox_sink_printf(s, "$%s.{%p}", "spooler", static_cast<void *>(be));
}

// The checks every command on a backend's port makes, after its other arguments: argument
// 1 is a backend and the port passes the backend's check, else the syntax report and false.
// Gives the record and, for a backend that can no longer be used, the text to fail with.
bool port_args(mox_state_t *st, mox_value_t *self, mox_value_t *port, stream_backend_t **be, const char **unusable)
{
    if (!backend_from_value(mox_arg(st, 1), unusable, be) ||
        (*be && (*be)->port_check && !(*be)->port_check(port))) {
        mox_report_syntax(st, self);
        return false;
    }
    return true;
}

// The same for the commands that end at an unusable backend: the record, or null once the
// command has failed (the syntax report made, or the backend's text stored); the command
// then answers its failure value.
stream_backend_t *usable_backend(mox_state_t *st, mox_value_t *self, mox_value_t *port)
{
    stream_backend_t *be = nullptr;
    const char *unusable = nullptr;
    if (!port_args(st, self, port, &be, &unusable))
        return nullptr;
    if (unusable) {
        fail(unusable);
        return nullptr;
    }
    return be;
}

// ---- commands ------------------------------------------------------------------------------

mox_value_t *cmd_stop(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    stream_backend_t *be = nullptr;
    const char *unusable = nullptr;
    if (!backend_from_value(v, &unusable, &be))
        return syntax_nul(st, self);
    if (unusable)
        fail(unusable);
    mox_handle_close(v);
    return &mox_null;
}

mox_value_t *cmd_started(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!is_backend(v))
        return syntax_false(st, self);
    return boolean(mox_handle_is_open(v));
}

mox_value_t *cmd_properties(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!is_backend(v))
        return syntax_nul(st, self);
    uint8_t open = 0;
    auto *be = static_cast<stream_backend_t *>(mox_handle_get(v, &open));
    if (!be)
        return &mox_null;
    mox_dir_t *d = mox_dir_new();
    bool ok = d != nullptr;
    auto put = [&](const char *name, mox_value_t *value) { ok = ok && value && mox_dir_set(d, name, value); };
    put("name", be->name ? mox_string_new(be->name, std::strlen(be->name)) : &mox_null);
    put("open", boolean(open));
    put("trace", boolean(be->trace_spool != nullptr));
    put("analog", boolean(be->analog_spool != nullptr));
    put("analog_trace", boolean(be->analog_trace_spool != nullptr));
    put("analog_multisrc", boolean(be->source_add != nullptr));
    if (!ok) {
        std::fprintf(stderr, "%s: backend has unset value\n", mox_codeid());
        return &mox_null;
    }
    return mox_dir_value(d);
}

mox_value_t *cmd_open(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1), *name = mox_arg(st, 2);
    stream_backend_t *be = nullptr;
    const char *unusable = nullptr;
    if (!backend_from_value(v, &unusable, &be))
        return syntax_nul(st, self);
    const char *text = nullptr;
    size_t len = 0;
    mox_value_t *cstr = nullptr;
    if (!is_nul(name)) {
        if (!mox_is_type(name, &mox_type_string) || !(cstr = mox_string_cstr(name, &text, &len)))
            return syntax_nul(st, self);
    }
    if (unusable) {
        fail(unusable);
        return &mox_null;
    }
    if (!be->open_port) {
        fail(kNoPortOps);
        return &mox_null;
    }
    mox_value_t *port = nullptr;
    if (!fail(be->open_port(&port, text)))
        return &mox_null;
    return mox_or_null(port);
}

mox_value_t *cmd_close(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *port = mox_arg(st, 2);
    stream_backend_t *be = usable_backend(st, self, port);
    if (!be)
        return mox_false_value;
    if (!be->close_port)
        return boolean(fail(kNoPortOps));
    return boolean(fail(be->close_port(port)));
}

mox_value_t *cmd_baudset(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *port = mox_arg(st, 2), *baud = mox_arg(st, 3);
    if (!is_int32(baud))
        return syntax_nul(st, self);
    stream_backend_t *be = usable_backend(st, self, port);
    if (!be)
        return &mox_null;
    if (!be->set_baud) {
        fail(kNoPortOps);
        return &mox_null;
    }
    uint32_t set = 0;
    if (!fail(be->set_baud(port, static_cast<int>(mox_int_value(baud)), &set)))
        return &mox_null;
    return mox_int_new(set);
}

// asrcset, asrcadd: (backend, port, id, hz) through one source operation.
typedef const char *(*source_op_t)(mox_state_t *, mox_value_t *, int, int);
mox_value_t *source_command(mox_value_t *self, mox_state_t *st, source_op_t stream_backend_t::*slot,
                            const char *missing)
{
    mox_value_t *port = mox_arg(st, 2), *id = mox_arg(st, 3), *hz = mox_arg(st, 4);
    if (!is_int32(id) || !is_int32(hz))
        return syntax_false(st, self);
    stream_backend_t *be = usable_backend(st, self, port);
    if (!be)
        return mox_false_value;
    source_op_t op = be->*slot;
    if (!op)
        return boolean(fail(missing));
    return boolean(fail(op(st, port, static_cast<int>(mox_int_value(id)), static_cast<int>(mox_int_value(hz)))));
}

mox_value_t *cmd_asrcset(mox_value_t *self, mox_state_t *st)
{
    return source_command(self, st, &stream_backend_t::source_set, kNoSourceSet);
}

mox_value_t *cmd_asrcadd(mox_value_t *self, mox_state_t *st)
{
    return source_command(self, st, &stream_backend_t::source_add, kNoSourceAdd);
}

mox_value_t *cmd_asrcstop(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *port = mox_arg(st, 2);
    stream_backend_t *be = usable_backend(st, self, port);
    if (!be)
        return mox_false_value;
    if (!be->sources_stop)
        return boolean(fail(kNoSourcesStop));
    return boolean(fail(be->sources_stop(st, port)));
}

enum class SpoolKind { Trace, Analog, AnalogTrace };

// A Ctrl-C or SIGTERM that would end the process at once (no handler of its own, as on the
// command line) waits while a spool runs: the spool ends before its next pass, the bytes it
// took reach the output, and then the signal ends the process as it would have.
volatile std::sig_atomic_t g_spool_signal = 0;
void on_spool_signal(int signo)
{
    g_spool_signal = signo;
    mox_on_signal(signo);
}
struct SpoolSignals {
    static constexpr int kSignals[2] = {SIGINT, SIGTERM};
    struct sigaction old[2]{};
    bool taken[2] = {false, false};
    SpoolSignals()
    {
        g_spool_signal = 0;
        for (int i = 0; i < 2; ++i) {
            if (sigaction(kSignals[i], nullptr, &old[i]) != 0 || (old[i].sa_flags & SA_SIGINFO) ||
                old[i].sa_handler != SIG_DFL)
                continue;
            struct sigaction sa {};
            sa.sa_handler = on_spool_signal;
            sigemptyset(&sa.sa_mask);
            taken[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
        }
    }
    // Puts the dispositions back; a signal taken meanwhile is raised again.
    void end()
    {
        for (int i = 0; i < 2; ++i)
            if (taken[i])
                sigaction(kSignals[i], &old[i], nullptr);
        int signo = g_spool_signal;
        for (int i = 0; i < 2; ++i)
            if (taken[i] && signo == kSignals[i])
                raise(signo);
        taken[0] = taken[1] = false;
    }
    ~SpoolSignals() { end(); }
};

// tspool, aspool, atspool: (backend, tap, protocol, port, stream). The output instance is
// made and destroyed whether or not the backend can spool, so a protocol that writes on
// destruction (the `text` summary) always does.
mox_value_t *spool_command(mox_value_t *self, mox_state_t *st, SpoolKind kind)
{
    mox_value_t *tapv = mox_arg(st, 2), *pcol = mox_arg(st, 3), *port = mox_arg(st, 4), *stream = mox_arg(st, 5);
    tap_t *tap = nullptr;
    if (!tap_from_value(tapv, &tap))
        return syntax_false(st, self);
    stream_backend_t *be = nullptr;
    const char *unusable = nullptr;
    if (!port_args(st, self, port, &be, &unusable))
        return mox_false_value;
    mox_sink_t *sink = nullptr;
    outformat_inst_t *inst = nullptr;
    if (!mox_stream_sink(stream, &sink) || !outformat_create(pcol, &inst))
        return syntax_false(st, self);

    const char *err = unusable;
    SpoolSignals signals;
    if (!err) {
        spool_ports_t ports{};
        stream_spool_fn fn = nullptr;
        const char *missing = nullptr;
        switch (kind) {
        case SpoolKind::Trace:
            ports.trace_backend = be;
            ports.trace_port = port;
            fn = be->trace_spool;
            missing = kNoTraceSpool;
            break;
        case SpoolKind::Analog:
            ports.analog_backend = be;
            ports.analog_port = port;
            fn = be->analog_spool;
            missing = kNoAnalogSpool;
            break;
        case SpoolKind::AnalogTrace:
            ports.trace_backend = ports.analog_backend = be;
            ports.trace_port = ports.analog_port = port;
            fn = be->analog_trace_spool;
            missing = kNoAnalogTraceSpool;
            break;
        }
        if (!fn) {
            err = missing;
        } else {
            if (tap->set_ports)
                tap->set_ports(tap, &ports);
            err = fn(st, port, tap, inst, sink);
            // The record lives on this stack frame only.
            if (tap->set_ports)
                tap->set_ports(tap, nullptr);
        }
    }
    outformat_destroy(pcol, inst, sink);
    // Bytes the output still holds go out now, those of a spool that ended early too: a
    // spool whose bytes the output cannot take has not spooled them.
    if (sink && !mox_sink_flush(sink) && !err)
        err = OUTFORMAT_SHORT_WRITE;
    signals.end();
    bool ok = fail(err);
    // A spool a signal ended: the signal is handled now, inside this line (as a pause's
    // would be), with nothing left to release here.
    if (err == SPOOL_INTERRUPTED)
        mox_signal_poll(st);
    return boolean(ok);
}

mox_value_t *cmd_tspool(mox_value_t *self, mox_state_t *st) { return spool_command(self, st, SpoolKind::Trace); }
mox_value_t *cmd_aspool(mox_value_t *self, mox_state_t *st) { return spool_command(self, st, SpoolKind::Analog); }
mox_value_t *cmd_atspool(mox_value_t *self, mox_state_t *st) { return spool_command(self, st, SpoolKind::AnalogTrace); }

int source_next(void *ctx) { return mox_source_getc(static_cast<mox_source_t *>(ctx)); }

mox_value_t *cmd_swvparse(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *show = mox_arg(st, 1), *ins = mox_arg(st, 2);
    mox_source_t *src = nullptr;
    if ((show != mox_true && show != mox_false_value) || !mox_stream_source(ins, &src) || !src)
        return syntax_false(st, self);
    swvparse_input_t in{};
    in.next = source_next;
    in.ctx = src;
    itm_decoder_t *dec = itm_decoder_new(swvparse_getc, &in, false);
    if (!dec)
        return mox_false_value;
    mox_sink_t *out = mox_sink_new_file(stdout);
    if (out) {
        itm_packet_t packet;
        for (;;) {
            swvparse_packet_begin(&in);
            if (!itm_decoder_next(dec, &packet))
                break;
            swvparse_print(out, &packet, &in, show == mox_true);
        }
        mox_sink_flush(out);
        mox_sink_free(&out);
    }
    itm_decoder_free(&dec);
    return mox_true;
}

struct Command {
    const char *name;
    const char *help;
    mox_fn_cb fn;
    int arity;
};

const Command kCommands[] = {
    {"stop", "<backend> - close backend", cmd_stop, 1},
    {"started", "<backend> - TRUE if backend is still active", cmd_started, 1},
    {"swvparse", "<showdata?> <ins> - decode stream of trace data from <ins>", cmd_swvparse, 2},
    {"properties", "<backend> - returns properties of the spooling backend", cmd_properties, 1},
    {"open", "<be> <portname> - open device address string giving a port", cmd_open, 2},
    {"close", "<be> <port> - close a backend's open trace port", cmd_close, 2},
    {"baudset", "<be> <port> <baud> - set the open trace port reception SWO baud rate", cmd_baudset, 3},
    {"tspool", "<be> <tap> <pcol> <port> <stream> - stream trace port's data via tap", cmd_tspool, 5},
    {"asrcset", "<be> <port> <id> <hz> - open single sampling source <id> freq <hz>", cmd_asrcset, 4},
    {"asrcadd", "<be> <port> <id> <hz> - add a sampling source <id> freq <hz>", cmd_asrcadd, 4},
    {"asrcstop", "<be> <port> - halt sampling from all sources", cmd_asrcstop, 2},
    {"aspool", "<be> <tap> <pcol> <port> <stream> - stream analog port's data via tap", cmd_aspool, 5},
    {"atspool", "<be> <tap> <pcol> <port> <stream> - stream analog+trace port's data via tap", cmd_atspool, 5},
};

} // namespace

errdir_t *stream_errdir(void) { return &g.err; }
bool stream_quiet(void) { return g.quiet; }

bool backend_from_value(mox_value_t *value, const char **error, stream_backend_t **backend)
{
    if (error)
        *error = nullptr;
    if (backend)
        *backend = nullptr;
    if (!is_backend(value))
        return false;
    uint8_t open = 0;
    auto *be = static_cast<stream_backend_t *>(mox_handle_get(value, &open));
    if (backend)
        *backend = be;
    if (error)
        *error = !open ? STREAM_BACKEND_CLOSED : !be ? STREAM_BACKEND_UNAVAILABLE : nullptr;
    return true;
}

bool spooler_add_backend(mox_state_t *state, const char *name, stream_backend_t *backend,
                         bool (*port_check)(mox_value_t *port))
{
    if (!backend || !name)
        return false;
    backend->name = name;
    if (port_check)
        backend->port_check = port_check;
    mox_value_t *spooler = state ? mox_dir_get(mox_state_root(state), "spooler") : nullptr;
    if (!spooler || !mox_is_type(spooler, &mox_type_dir) || !g.backend_type)
        return false;
    mox_value_t *v = mox_handle_new(backend, g.backend_type, nullptr);
    return v && mox_dir_set(reinterpret_cast<mox_dir_t *>(spooler), name, v);
}

bool stream_dir_register(mox_state_t *state, const char *name, const char *errdir_name, bool quiet, bool verbose)
{
    mox_dir_t *root = state ? mox_state_root(state) : nullptr;
    if (!root || !name || !errdir_name)
        return false;
    // 1. the error directory
    if (!errdir_bind(&g.err, root, errdir_name, status_text)) {
        std::printf("%s: failed to create directory '%s' for %s command errors\n", mox_codeid(), errdir_name, "stream");
        return false;
    }
    // 2. `stream`
    mox_dir_t *stream = mox_dir_new();
    if (!stream || !mox_add_dir(root, name, stream))
        return false;
    // The module keeps its own directory (`stream.atend` is read from it at clean-up),
    // whatever a script later binds to the name.
    if (!mox_pin(mox_dir_value(stream)))
        return false;
    g.stream = stream;
    // 3. the `backend` type
    g.backend_type = mox_handle_type_init(&g.backend_type_record, mox_type_new_id(), "backend");
    g.backend_type->print_fn = print_backend;
    mox_basetype_add(state, g.backend_type);
    // 4. `spooler`, which the backends' modules fill
    mox_dir_t *spooler = mox_dir_new();
    if (!spooler || !mox_add_dir(root, "spooler", spooler))
        return false;
    // 5. taps and output protocols
    g.quiet = quiet;
    g.verbose = verbose;
    bool ok = stream_tap_register(state, stream, "tap");
    ok = outformat_register(state) && ok;
    // 6. switches
    mox_add_value(stream, "quiet", boolean(quiet));
    mox_add_value(stream, "verbose", boolean(verbose));
    // 7. commands
    for (const Command &c : kCommands)
        ok = mox_add_fn(stream, c.name, c.help, c.fn, c.arity) != nullptr && ok;
    return ok;
}

int stream_dir_cleanup(mox_state_t *state)
{
    int result = 0;
    mox_value_t *atend = g.stream ? mox_dir_get(g.stream, "atend") : nullptr;
    if (state && !is_nul(atend)) {
        mox_value_t *r = nullptr;
        try {
            r = mox_execute(atend, state);
        } catch (...) {
            // A run the interpreter abandoned gives no value.
            r = nullptr;
        }
        if (is_int(r)) {
            result = static_cast<int>(mox_int_value(r));
        } else if (!is_nul(r)) {
            std::fputs("atend - expected integer return not ", stdout);
            mox_fprint_value(stdout, mox_state_root(state), r, 1);
            std::fputc('\n', stdout);
        }
        std::fflush(stdout);
    }
    stream_tap_cleanup(state);
    if (g.stream)
        mox_unpin(mox_dir_value(g.stream));
    g.stream = nullptr;
    return result;
}
