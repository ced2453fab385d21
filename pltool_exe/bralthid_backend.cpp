// The `bralthid` backend record: port handling by HID connection id, baud set-up, source
// and trigger operations, and the three spools, each of which attaches its pipeline for
// the length of the spool loop.
#include "pltool_exe/bralthid_backend.h"

#include "pltool_exe/bralthid_report.h"
#include "pltool_exe/stream_dir.h"

#include <cstdio>

namespace {

const char DEFAULT_SPEC[] = "/0x1FC9:0x0143/:1";
const char NOT_A_CONNECTION[] = "value should be a USB HID connection";
const char HID_LIBRARY_UNBOUND[] = "couldn't open HID library";
const char NO_ANALOG_STATE[] = "handle does not identify a HID connection with analog sources";
const char WRONG_ID_TYPE[] = "value incorrect type for USB HID connection ID";
constexpr uint16_t USAGE_PAGE = 0xFFEB;

bool is_int(mox_value_t *v) { return v && mox_is_type(v, &mox_type_int); }

int port_id(mox_value_t *port)
{
    const int64_t id = mox_int_value(port);
    return id > 0 && id <= 0x7FFFFFFF ? static_cast<int>(id) : 0;
}

hid_conn_t *port_conn(mox_value_t *port)
{
    const int id = port_id(port);
    return id ? hid_conn_find(static_cast<uint32_t>(id)) : nullptr;
}

bool port_check(mox_value_t *port) { return is_int(port); }

const char *open_port(mox_value_t **port, const char *name)
{
    return hid_open_spec(port, USAGE_PAGE, name ? name : DEFAULT_SPEC);
}

const char *close_port(mox_value_t *port)
{
    if (!is_int(port) || mox_int_value(port) == 0)
        return nullptr;
    const int id = port_id(port);
    return id && hid_pool_close(static_cast<uint32_t>(id)) ? nullptr : "failed to close HID handle";
}

const char *baud_port(mox_value_t *port, hid_conn_t **conn)
{
    if (!is_int(port))
        return "invalid probe identification";
    *conn = port_conn(port);
    return *conn ? nullptr : "identified HID handle is not open";
}

const char *get_baud_range(mox_value_t *port, uint32_t *base, uint32_t *max)
{
    *base = 0;
    *max = 0;
    hid_conn_t *conn = nullptr;
    if (const char *err = baud_port(port, &conn))
        return err;
    return bralthid_base_baud(conn, base, max);
}

const char *set_baud(mox_value_t *port, int baud, uint32_t *baud_set)
{
    hid_conn_t *conn = nullptr;
    if (const char *err = baud_port(port, &conn))
        return err;
    uint32_t config = 0;
    const char *err = bralthid_swo_configtimed(conn, static_cast<uint32_t>(baud), baud_set, &config);
    if (err == BRALTHID_CONFIGTIMED_ECHO)
        err = bralthid_swo_config(conn, static_cast<uint32_t>(baud), baud_set);
    return err;
}

// The ports of the information and trigger slots.
const char *typed_port(mox_state_t *state, mox_value_t *port, hid_conn_t **conn)
{
    if (!is_int(port)) {
        if (state)
            mox_report(state, "value wrong type for a USB HID connection ID\n");
        return WRONG_ID_TYPE;
    }
    *conn = port_conn(port);
    return *conn ? nullptr : BRALTHID_NO_CONNECTION;
}

const char *source_info(mox_state_t *state, mox_value_t *port, stream_source_cb cb, void *user)
{
    hid_conn_t *conn = nullptr;
    if (const char *err = typed_port(state, port, &conn))
        return err;
    return source_info_enum(conn, port_id(port), cb, user);
}

const char *source_set(mox_state_t *, mox_value_t *port, int id, int hz)
{
    if (!is_int(port))
        return NOT_A_CONNECTION;
    if (!port_conn(port))
        return BRALTHID_NO_CONNECTION;
    if (id < 0 || id > 15)
        return "invalid source identification number";
    uint32_t result = 0;
    return analog_source_config(port_id(port), id, static_cast<uint32_t>(hz), &result);
}

const char *sources_stop(mox_state_t *, mox_value_t *port)
{
    if (!is_int(port))
        return NOT_A_CONNECTION;
    if (!port_conn(port))
        return BRALTHID_NO_CONNECTION;
    return analog_sources_stop(port_id(port));
}

const char *trigger_info(mox_state_t *state, mox_value_t *port, stream_trigger_cb cb, void *user)
{
    hid_conn_t *conn = nullptr;
    if (const char *err = typed_port(state, port, &conn))
        return err;
    return trigger_info_enum(conn, cb, user);
}

const char *trigger_set(mox_state_t *state, mox_value_t *port, uint32_t mask, uint32_t *result)
{
    hid_conn_t *conn = nullptr;
    if (const char *err = typed_port(state, port, &conn))
        return err;
    return bralthid_trigger_config(conn, mask, mask, result);
}

const char *trigger_clear(mox_state_t *state, mox_value_t *port, uint32_t mask, uint32_t *result)
{
    hid_conn_t *conn = nullptr;
    if (const char *err = typed_port(state, port, &conn))
        return err;
    return bralthid_trigger_config(conn, mask, 0, result);
}

// The connection of a spool's port. With none the spool cannot run: it is reported and
// the spool fails with the error text.
const char *spool_conn(mox_state_t *state, mox_value_t *port, hid_conn_t **conn)
{
    *conn = nullptr;
    if (!is_int(port)) {
        mox_report(state, "value should be a USB HID connection\n");
        return NOT_A_CONNECTION;
    }
    *conn = port_conn(port);
    if (!*conn) {
        mox_report(state, "handle (%lld) does not identify an open USB HID connection\n",
                   static_cast<long long>(mox_int_value(port)));
        return BRALTHID_NO_CONNECTION;
    }
    return nullptr;
}

// One stream of a spool: the progress name, the closing text and the reader with its context.
spool_stream_t spool_stream(const char *name, const char *what, decltype(spool_stream_t::read) read,
                            bralthid_read_ctx_t *ctx)
{
    spool_stream_t stream{};
    stream.progress.name = name;
    stream.what = what;
    stream.read = read;
    stream.data = ctx;
    return stream;
}

// The spool loop over the streams, with the connection's replies sorted by the pipeline
// that init sets up for as long as it runs.
const char *run_spool(mox_state_t *state, hid_conn_t *conn, void (*init)(bralthid_pipeline_t *), tap_t *tap,
                      outformat_inst_t *inst, mox_sink_t *sink, spool_stream_t *streams, int count)
{
    bralthid_pipeline_t pipeline;
    init(&pipeline);
    bralthid_pipeline_attach(conn, &pipeline);
    const char *err = stream_spool_run(state, tap, inst, sink, streams, count);
    bralthid_pipeline_detach(conn);
    return err;
}

// A trace spool that never had a reply it could decode saw no trace, whatever the
// target did: it fails with the count of replies refused.
const char *trace_outcome(const char *err, const bralthid_read_ctx_t &ctx, tap_t *tap)
{
    if (err || ctx.valid != 0 || ctx.malformed == 0)
        return err;
    thread_local char text[96];
    std::snprintf(text, sizeof text, "no valid SWO reply from the probe - %u malformed replies",
                  static_cast<unsigned>(ctx.malformed));
    if (tap && tap->status) {
        std::fprintf(tap->status, "%s: %s\n", mox_codeid(), text);
        std::fflush(tap->status);
    }
    return text;
}

const char *trace_spool(mox_state_t *state, mox_value_t *port, tap_t *tap, outformat_inst_t *inst, mox_sink_t *sink)
{
    hid_conn_t *conn = nullptr;
    if (const char *err = spool_conn(state, port, &conn))
        return err;
    if (!hid_lib_bind(state))
        return HID_LIBRARY_UNBOUND;
    bralthid_read_ctx_t ctx{conn, port_id(port), tap, nullptr, false, 0, 1};
    spool_stream_t stream = spool_stream("trace", "trace complete", swo_trace_read, &ctx);
    return trace_outcome(run_spool(state, conn, swo_pipeline_init, tap, inst, sink, &stream, 1), ctx, tap);
}

// The common start of the analog spools: the connection with its analog state, and the
// query that refreshes the extended flag and the probe clock. A port without an open
// connection, or a connection without analog sources, is reported and fails the spool.
const char *analog_start(mox_state_t *state, mox_value_t *port, hid_conn_t **conn, analog_handle_state_t **as)
{
    if (const char *err = spool_conn(state, port, conn))
        return err;
    *as = analog_state_find(port_id(port));
    if (!*as) {
        mox_report(state, "handle (%d) does not identify a HID connection with analog sources\n", port_id(port));
        *conn = nullptr;
        return NO_ANALOG_STATE;
    }
    uint32_t result = 0;
    bralthid_voltage_config(*conn, BRALTHID_SOURCE_QUERY, 0, &result);
    return nullptr;
}

const char *analog_spool(mox_state_t *state, mox_value_t *port, tap_t *tap, outformat_inst_t *inst,
                         mox_sink_t *sink)
{
    analog_handle_state_t *as = nullptr;
    hid_conn_t *conn = nullptr;
    if (const char *err = analog_start(state, port, &conn, &as))
        return err;
    bralthid_read_ctx_t ctx{conn, port_id(port), tap, as, true, 0, 1};
    spool_stream_t stream = spool_stream("analog", "analog data complete", analog_spool_read, &ctx);
    return run_spool(state, conn, analog_pipeline_init, tap, inst, sink, &stream, 1);
}

const char *analog_trace_spool(mox_state_t *state, mox_value_t *port, tap_t *tap, outformat_inst_t *inst,
                               mox_sink_t *sink)
{
    analog_handle_state_t *as = nullptr;
    hid_conn_t *conn = nullptr;
    if (const char *err = analog_start(state, port, &conn, &as))
        return err;
    // Three trace reads to each analog read: the analog step runs on every third pass.
    bralthid_read_ctx_t actx{conn, port_id(port), tap, as, false, 0, 3};
    bralthid_read_ctx_t tctx{conn, port_id(port), tap, nullptr, false, 0, 1};
    spool_stream_t streams[2] = {spool_stream("analog", "analog data complete", analog_spool_read, &actx),
                                 spool_stream("trace", "trace data complete", swo_trace_read, &tctx)};
    return trace_outcome(run_spool(state, conn, analog_pipeline_init, tap, inst, sink, streams, 2), tctx, tap);
}

}  // namespace

stream_backend_t bralthid_backend = {
    "bralthid",     port_check,   open_port,    close_port,    get_baud_range, set_baud,
    trace_spool,    source_info,  source_set,   nullptr,       sources_stop,   trigger_info,
    trigger_set,    trigger_clear, analog_spool, analog_trace_spool,
};

bool bralthid_backend_register(mox_state_t *state)
{
    return spooler_add_backend(state, "bralthid", &bralthid_backend, port_check);
}
