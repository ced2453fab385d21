// The `braltswo` directory: one SWO request per command on an open HID connection, with
// the trace buffers returned as [sequence, offset, bytes] or, for timed buffers, lists of
// [time, value word, offset, bytes].
#include "pltool_exe/braltswo_dir.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "pltool_exe/bralthid_backend.h"
#include "pltool_exe/bralthid_report.h"

namespace {

// The 64-bit parameter holds the -1 markers and unsigned 32-bit fields such as 4294967295 alike
// without changing their sign. Callers put the result straight into a vector unchecked, so both
// helpers go through mox_or_null.
mox_value_t *int_value(int64_t n) { return mox_or_null(mox_int_new(n)); }
mox_value_t *bytes_value(const uint8_t *p, size_t n) { return mox_or_null(mox_string_new(p, n)); }

const char *codeid()
{
    // A null or empty code id falls back to "pltool", so the stderr lines below always start with
    // a name.
    const char *c = mox_codeid();
    return c && *c ? c : "pltool";
}

// A vector of the given values, or nul when it cannot be made.
mox_value_t *vector_of(std::initializer_list<mox_value_t *> values)
{
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    // Elements are numbered from 0 in argument order, which fixes the position scripts use for
    // each result.
    int i = 0;
    for (mox_value_t *v : values)
        mox_dir_set_index(vec, i++, v);
    return mox_dir_value(vec);
}

// The baud of swobaud and swobaudcfg: false (a syntax report given) for one that does not fit
// the request's 32-bit field, which is refused rather than taken as its low bits.
bool baud_arg(mox_state_t *st, mox_value_t *self, uint32_t *baud)
{
    // Argument 1 is the handle and 2 the baud. bralthid_command_conn must run first with ints = 2,
    // because that call checks that this argument is an integer.
    const int64_t v = mox_int_value(mox_arg(st, 2));
    // The test is made on the 64-bit value, before the cast: 4294967295 passes, while 4294967296
    // would be cut to 0 and -1 would turn into 4294967295.
    if (v < 0 || v > INT64_C(0xFFFFFFFF)) {
        mox_report_syntax(st, self);
        return false;
    }
    *baud = static_cast<uint32_t>(v);
    return true;
}

mox_value_t *cmd_basebaud(mox_value_t *self, mox_state_t *st)
{
    hid_conn_t *conn = bralthid_command_conn(st, self, 1);
    if (!conn)
        return &mox_null;
    uint32_t base = 0, max = 0;
    if (const char *err = bralthid_base_baud(conn, &base, &max)) {
        mox_report(st, "failed to request USB HID SWO base baud rate - %s\n", err);
        return &mox_null;
    }
    return vector_of({int_value(base), int_value(max)});
}

mox_value_t *cmd_swobaud(mox_value_t *self, mox_state_t *st)
{
    hid_conn_t *conn = bralthid_command_conn(st, self, 2);
    if (!conn)
        return &mox_null;
    uint32_t set = 0, baud = 0;
    // The syntax report has already been given when this fails, so the command just returns nul
    // and sends nothing to the probe.
    if (!baud_arg(st, self, &baud))
        return &mox_null;
    if (const char *err = bralthid_swo_config(conn, baud, &set)) {
        mox_report(st, "failed to set USB HID SWO baud rate - %s\n", err);
        return &mox_null;
    }
    return int_value(set);
}

mox_value_t *cmd_swobaudcfg(mox_value_t *self, mox_state_t *st)
{
    hid_conn_t *conn = bralthid_command_conn(st, self, 2);
    if (!conn)
        return &mox_null;
    uint32_t set = 0, config = 0, baud = 0;
    if (!baud_arg(st, self, &baud))
        return &mox_null;
    const char *err = bralthid_swo_configtimed(conn, baud, &set, &config);
    // This text is matched by address, not content, and must be tested before the general error
    // branch. It becomes the ordinary result [nul, 0], so a script can probe for timed support
    // without an error report.
    if (err == BRALTHID_CONFIGTIMED_ECHO)
        return vector_of({&mox_null, int_value(0)});  // no timed protocol on this probe
    if (err) {
        mox_report(st, "failed to set USB HID SWO baud rate (using extended protocol) - %s\n", err);
        return &mox_null;
    }
    return vector_of({int_value(set), int_value(config)});
}

mox_value_t *cmd_getswobuf(mox_value_t *self, mox_state_t *st)
{
    hid_conn_t *conn = bralthid_command_conn(st, self, 1);
    if (!conn)
        return &mox_null;
    int received = 0;
    // The command takes no arguments, hence the null. The minimum of 0 overrides the table row, so
    // an empty reply arrives as received == 0 instead of as an error.
    if (const char *err = bralthid_exchange(conn, BRALTHID_SWO_GETBUFFER, nullptr, &received, 0)) {
        mox_report(st, "failed to request USB HID SWO data - %s\n", err);
        return &mox_null;
    }
    if (received == 0) {
        std::fprintf(stderr, "%s: HID SWO GETBUFFER response empty\n", codeid());
        // An empty reply keeps the usual three-element shape: sequence -1, offset -1 and no bytes.
        // Offset -1 also marks a full buffer, so scripts must look at the sequence to tell the two
        // apart.
        return vector_of({int_value(-1), int_value(-1), bytes_value(nullptr, 0)});
    }
    swo_block_t blocks[SWO_MAX_BLOCKS];
    int seq = -1, count = 0;
    if (const char *err = swo_reply_decode(conn, false, received, &seq, blocks, &count)) {
        mox_report(st, "USB HID SWO protocol error - %s\n", err);
        return &mox_null;
    }
    const swo_block_t &b = blocks[0];
    return vector_of({int_value(seq), int_value(b.offset), bytes_value(b.data, b.len)});
}

mox_value_t *cmd_getswobufs(mox_value_t *self, mox_state_t *st)
{
    hid_conn_t *conn = bralthid_command_conn(st, self, 1);
    if (!conn)
        return &mox_null;
    int received = 0;
    if (const char *err = bralthid_exchange(conn, BRALTHID_SWO_GETTIMEDSWO, nullptr, &received, 0)) {
        mox_report(st, "failed to request timed USB HID SWO data - %s\n", err);
        return &mox_null;
    }
    if (received == 0) {
        std::fprintf(stderr, "%s: HID SWO GETTIMEDSWO response empty\n", codeid());
        // Sequence -1 marks an empty reply; a decoded reply without blocks gives its real sequence
        // with nul instead.
        return vector_of({int_value(-1), &mox_null});
    }
    swo_block_t blocks[SWO_MAX_BLOCKS];
    int seq = -1, count = 0;
    if (const char *err = swo_reply_decode(conn, true, received, &seq, blocks, &count)) {
        mox_report(st, "timed USB HID SWO protocol error - %s\n", err);
        return &mox_null;
    }
    if (count == 0)
        return vector_of({int_value(seq), &mox_null});
    mox_dir_t *list = mox_vector_new();
    if (!list)
        return &mox_null;
    hid_clock_t *clock = hid_conn_clock(conn);
    for (int i = 0; i < count; ++i) {
        // The block refers to its bytes by pointer, so its values are built here, before another
        // exchange can refill the receive buffer.
        const swo_block_t &b = blocks[i];
        // Blocks go through the connection's clock in reply order, and each 32-bit time is
        // observed before it is extended. The clock is shared state, so these calls also affect
        // how later times on this connection are extended.
        clock_observe(clock, b.t32);
        uint64_t time = b.t32;
        clock_extend(clock, &time);
        mox_dir_set_index(list, i,
                          vector_of({int_value(static_cast<int64_t>(time)), int_value(b.value), int_value(b.offset),
                                     bytes_value(b.data, b.len)}));
    }
    return vector_of({int_value(seq), mox_dir_value(list)});
}

struct command_row {
    const char *name;
    const char *help;
    mox_fn_cb fn;
    int arity;
};

// Each arity equals the ints count its function passes to bralthid_command_conn; change both
// together.
const command_row COMMANDS[] = {
    {"basebaud", "<handle> - retrieve HID SWO connections's <base,max> baud rates", cmd_basebaud, 1},
    {"swobaud", "<handle> <baud> - set HID probe's SWO baud rate, return value set", cmd_swobaud, 2},
    {"getswobuf", "<handle> - request a buffer of SWO data", cmd_getswobuf, 1},
    {"swobaudcfg", "<handle> <baud> - set HID probe's SWO baud rate, give <baud,config>", cmd_swobaudcfg, 2},
    {"getswobufs", "<handle> - request a timed buffer seq of SWO data", cmd_getswobufs, 1},
};

}  // namespace

void braltswo_dir_register(mox_state_t *state, const char *name)
{
    mox_dir_t *dir = mox_dir_new();
    if (!dir || !mox_add_dir(mox_state_root(state), name, dir))
        return;
    // This reference is paired with the release in braltswo_dir_cleanup.
    hid_lib_addref();
    bralthid_backend_register(state);
    for (const command_row &c : COMMANDS)
        mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
}

int braltswo_dir_cleanup(mox_state_t *state)
{
    hid_lib_release(state);
    return 0;
}
