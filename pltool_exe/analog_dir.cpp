// The `analog` directory: one request per command on an open HID connection, with the
// replies turned into interpreter values by the sample-block decoders (or left raw), and
// the `hdr` table of block names. The module owns the list of analog states.
#include "pltool_exe/analog_dir.h"

#include <cstdint>
#include <cstring>

#include "pltool_exe/bralthid_backend.h"
#include "pltool_exe/bralthid_report.h"

namespace {

mox_value_t *int_value(int64_t n) { return mox_or_null(mox_int_new(n)); }

// The block names; the decoders name their blocks with the same texts.
struct hdr_row {
    // Two names may share one number: DATA12 and XDATA12 are both 158, AVEDATA12 and XAVEDATA12
    // both 94. A script can go from name to number through the table, but not from number to a
    // single name.
    const char *name;
    int type;  // -1: nul
};
const hdr_row HDR[] = {
    {"NODATA", ANALOG_NODATA},          {"DATA12", ANALOG_DATA12},       {"AVEDATA12", ANALOG_AVEDATA12},
    {"XNODATA", ANALOG_XNODATA},        {"XDATA12", ANALOG_DATA12},      {"XAVEDATA12", ANALOG_AVEDATA12},
    {"XDATA16", ANALOG_XDATA16},        {"XAVEDATA16", ANALOG_XAVEDATA16}, {"XDATA16PAIR", ANALOG_XDATA16PAIR},
    {"XAVEDATA16PAIR", ANALOG_XAVEDATA16PAIR}, {"(BAD)", -1},
};

// Hands back the null value so that a caller can report and leave in one return statement.
mox_value_t *voltage_failure(mox_state_t *st, const char *err)
{
    mox_report(st, "failed to request USB HID voltage data - %s\n", err);
    return &mox_null;
}

// One sample-data request and the walk of its reply into a vector of blocks.
mox_value_t *sample_request(mox_state_t *st, mox_value_t *self, bool block_framing, bool decoded)
{
    // The lookup comes first, and a null connection ends the command with the null value before
    // anything is asked of the probe.
    hid_conn_t *conn = bralthid_command_conn(st, self, 1);
    if (!conn)
        return &mox_null;
    const int id = static_cast<int>(mox_int_value(mox_arg(st, 1)));
    // The state is found by handle number, not through the connection. Only the decoded requests
    // insist on one; a raw request goes on without it.
    analog_handle_state_t *state = analog_state_find(id);
    if (decoded && !state) {
        mox_report(st, block_framing ? "handle %d has not been configured for a sample source\n"
                                     : "handle %d has not been configured for an analog source\n",
                   id);
        return &mox_null;
    }
    // Block framing belongs to the extended protocol: a connection that was never asked
    // whether it has it is asked now, so that its blocks are decoded under their own names.
    if (decoded && block_framing && !(hid_conn_state_get(conn) & BRALTHID_FLAG_QUERIED)) {
        // The answer itself is dropped. What counts is the connection's flags, which are read
        // again further down when the decoder is picked.
        uint32_t available = 0;
        if (const char *err = bralthid_voltage_config(conn, BRALTHID_SOURCE_QUERY, 0, &available))
            return voltage_failure(st, err);
    }
    // This and the query above come before the sample request, because the reply is later decoded
    // where it lies in the connection's receive buffer. An exchange placed between request and
    // decoding could overwrite it.
    if (const char *err = bralthid_resolve_wrap(conn))
        return voltage_failure(st, err);
    int received = 0;
    if (const char *err = bralthid_exchange(
            conn, block_framing ? BRALTHID_VOLTAGE_GET : BRALTHID_VOLTAGE_GETBUFFER, nullptr, &received))
        return voltage_failure(st, err);
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return voltage_failure(st, BRALTHID_OUT_OF_MEMORY);
    // Used by raw requests on a handle that has no state, so the context's state pointer is never
    // null. It is not linked into the list and lasts only for this call, so no pointer to it may
    // be kept.
    analog_handle_state_t none;
    if (!state) {
        none.conn_id = id;
        analog_handle_state_reset(&none);
    }
    // The sink stays null, since the target here is a result vector and not an output instance.
    analog_decode_ctx_t ctx{};
    ctx.state = state ? state : &none;
    ctx.clock = hid_conn_clock(conn);
    // Raw requests keep this decoder whatever the framing. Decoded ones take the extended variant
    // only when block framing was asked for and the connection has the extended flag: `get` on a
    // connection without the flag uses the same decoder as `getbuf`.
    analog_decoder_fn decode = analog_block_raw;
    if (decoded)
        decode = block_framing && (hid_conn_state_get(conn) & BRALTHID_FLAG_EXTENDED) ? analog_block_to_values_x
                                                                                      : analog_block_to_values;
    size_t bytes = 0;
    if (const char *err = analog_reply_decode(decode, vec, &ctx, block_framing, hid_conn_rxbuf(conn), received,
                                              hid_conn_insize(conn), &bytes))
        return voltage_failure(st, err);
    return mox_dir_value(vec);
}

// The four commands differ only in the two flags: block framing first, then decoding.
mox_value_t *cmd_getrawbuf(mox_value_t *self, mox_state_t *st) { return sample_request(st, self, false, false); }
mox_value_t *cmd_getbuf(mox_value_t *self, mox_state_t *st) { return sample_request(st, self, false, true); }
mox_value_t *cmd_getraw(mox_value_t *self, mox_state_t *st) { return sample_request(st, self, true, false); }
mox_value_t *cmd_get(mox_value_t *self, mox_state_t *st) { return sample_request(st, self, true, true); }

mox_value_t *cmd_config(mox_value_t *self, mox_state_t *st)
{
    // The connection is only checked here; the configuration call below works from the handle
    // number.
    if (!bralthid_command_conn(st, self, 3))
        return &mox_null;
    mox_value_t *h = mox_arg(st, 1), *src = mox_arg(st, 2), *hz = mox_arg(st, 3);
    // Both numbers stay 64 bits wide until the range test has passed. A rate of 4294967297 cast at
    // once to 32 bits would turn into 1 and be accepted; source 255 passes the test and 256 does
    // not.
    const int64_t s = mox_int_value(src), f = mox_int_value(hz);
    uint32_t result = 0;
    // A source number beyond one byte is no source the probe knows, a rate beyond 32 bits
    // none it can take (not its low bits).
    const char *err = s < 0 || s > 255 || f < 0 || f > INT64_C(0xFFFFFFFF) ? BRALTHID_REGISTER_FAILED
                                       : analog_source_config(static_cast<int>(mox_int_value(h)), static_cast<int>(s),
                                                              static_cast<uint32_t>(mox_int_value(hz)), &result);
    if (err) {
        mox_report(st, "failed to request USB HID analog sample configuration - %s\n", err);
        return &mox_null;
    }
    return int_value(result);
}

// Carries the result vector through the walk's untyped user pointer.
struct kv_vector {
    mox_dir_t *vec;
};

// Called by the walk for an entry of the reply. The key, 0 to 255, becomes the vector index, and
// the value is kept as a string of explicit length, so zero bytes do not cut it short.
void put_entry(void *user, uint8_t key, const uint8_t *value, size_t len)
{
    auto *kv = static_cast<kv_vector *>(user);
    mox_dir_set_index(kv->vec, key, mox_or_null(mox_string_new(value, len)));
}

mox_value_t *cmd_srcinfo(mox_value_t *self, mox_state_t *st)
{
    hid_conn_t *conn = bralthid_command_conn(st, self, 2);
    if (!conn)
        return &mox_null;
    const int64_t wanted = mox_int_value(mox_arg(st, 2));
    // Narrowed before the range test, so 257 becomes 1 here, but the exchange that sends it runs
    // only when the wide number is within 0 to 255.
    const uint8_t id = static_cast<uint8_t>(wanted);
    int received = 0;
    // A source number beyond one byte is no source the probe knows: nothing is asked.
    const char *err = wanted < 0 || wanted > 255 ? BRALTHID_REGISTER_FAILED
                                                 : bralthid_exchange(conn, BRALTHID_VOLTAGE_SOURCE_INFO, &id, &received);
    kv_vector kv{nullptr};
    // From here an error text is carried along: a step runs only while it is null, and one report
    // below serves them all.
    if (!err) {
        kv.vec = mox_vector_new();
        if (!kv.vec)
            err = BRALTHID_OUT_OF_MEMORY;
    }
    // The walk starts after the reply's first byte and its length shrinks by the same one, so 64
    // received bytes leave 63 to walk. This needs at least one received byte.
    if (!err && !bralthid_kv_walk(hid_conn_rxbuf(conn) + 1, static_cast<size_t>(received - 1), put_entry, &kv))
        err = BRALTHID_SOURCE_INFO_UNTERMINATED;
    if (err) {
        mox_report(st, "failed to request USB HID source information - %s\n", err);
        return &mox_null;
    }
    return mox_dir_value(kv.vec);
}

mox_value_t *cmd_probetime(mox_value_t *self, mox_state_t *st)
{
    hid_conn_t *conn = bralthid_command_conn(st, self, 1);
    if (!conn)
        return &mox_null;
    uint64_t t = 0;
    if (const char *err = bralthid_probe_time(conn, &t)) {
        mox_report(st, "failed to request USB HID probe time - %s\n", err);
        return &mox_null;
    }
    return int_value(static_cast<int64_t>(t));
}

// The arity must agree with the argument count the command passes to `bralthid_command_conn`:
// `config` has 3 in both places, `srcinfo` 2.
struct command_row {
    const char *name;
    const char *help;
    mox_fn_cb fn;
    int arity;
};

// Kept apart from the other commands because these are registered only when the `hdr` table is
// complete.
const command_row BUFFER_COMMANDS[] = {
    {"getrawbuf", "<handle> - legacy request an undecoded buffer of sample data", cmd_getrawbuf, 1},
    {"getbuf", "<handle> - legacy request a buffer of sample data", cmd_getbuf, 1},
    {"getraw", "<handle> - request an undecoded buffer of sample data", cmd_getraw, 1},
    {"get", "<handle> - request a buffer of sample data", cmd_get, 1},
};
const command_row COMMANDS[] = {
    {"config", "<handle> <src> <hz> - request power with freq <hz> from <src>", cmd_config, 3},
    {"srcinfo", "<handle> <srcid> - request source information", cmd_srcinfo, 2},
    {"probetime", "<handle> - request the probe time in uSec", cmd_probetime, 1},
};

// Adds `hdr`; false when a name could not be made.
bool add_hdr(mox_dir_t *dir)
{
    mox_dir_t *hdr = mox_dir_new();
    if (!hdr || !mox_add_dir(dir, "hdr", hdr))
        return false;
    bool ok = true;
    // The set call stands before `&& ok`, so a failed row does not stop the later ones from being
    // added, yet still makes the result false.
    for (const hdr_row &r : HDR)
        ok = mox_dir_set(hdr, r.name, r.type < 0 ? &mox_null : int_value(r.type)) && ok;
    return ok;
}

}  // namespace

void analog_dir_register(mox_state_t *state, const char *name)
{
    analog_state_clear_all();
    mox_dir_t *dir = mox_dir_new();
    // Without the directory nothing is registered, and the HID library reference below is not
    // taken.
    if (!dir || !mox_add_dir(mox_state_root(state), name, dir))
        return;
    const bool names = add_hdr(dir);
    // Paired with the release in `analog_dir_cleanup`.
    hid_lib_addref();
    bralthid_backend_register(state);
    // With an incomplete `hdr`, the four sample commands are left out while `config`, `srcinfo`
    // and `probetime` remain.
    if (names)
        for (const command_row &c : BUFFER_COMMANDS)
            mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
    for (const command_row &c : COMMANDS)
        mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
}

int analog_dir_cleanup(mox_state_t *state)
{
    // The analog states are dropped before the HID library reference is given up.
    analog_state_clear_all();
    hid_lib_release(state);
    return 0;
}
