// The trace and power probes' HID protocol: the command table and the single exchanges,
// the probe clock's resets and wrap resolution, the per-connection analog sources, the
// key-length-value lists of source and trigger information, the SWO reply layouts, the
// pipelines and the read step of each spool. Reply fields are bounded by the bytes received,
// never by the report size alone, so a short reply cannot pass stale buffer bytes on.
#include "pltool_exe/bralthid_report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/host_clock.h"

const char BRALTHID_NO_CONNECTION[] = "handle does not identify an open USB HID connection";
const char BRALTHID_CONFIGTIMED_ECHO[] =
    "Response to SWO CONFIGTIMED did not echo its report number (CONFIGTIMED not implemented?)";
const char BRALTHID_SOURCE_INFO_UNTERMINATED[] = "VOLTAGE_SOURCE_INFO response does not terminate with a zero";
const char BRALTHID_REGISTER_FAILED[] = "failed to register analog source with handle";
const char BRALTHID_OUT_OF_MEMORY[] = "out of memory";

namespace {

const char GETBUFFER_BAD_OFFSETS[] =
    "Response to SWO GETBUFFER signalling partial data had invalid start/end offsets";
const char GETBUFFER_BAD_LENGTH[] =
    "Response to SWO GETBUFFER signalling partial data had start/end offsets implying impossible length";
const char GETBUFFER_BAD_HEADER[] = "Response to SWO GETBUFFER did not include valid header (GETBUFFER not implemented?)";
const char TIMED_BAD_OFFSETS[] = "Response to SWO GETTIMEDSWO signalling partial data had invalid start/end offsets";
const char TIMED_BAD_LENGTH[] =
    "Response to SWO GETTIMEDSWO signalling partial data had start/endoffsets implying impossible length";
const char TIMED_BAD_HEADER[] =
    "Response to SWO GETTIMEDSWO did not include valid header (GETTIMEDSWO not implemented?)";
const char SWO_TOO_MANY_BYTES[] = "read more SWO bytes from HID than possible";

const bralthid_report REPORTS[] = {
    {BRALTHID_SWO_CONFIG, "SWO CONFIG", 6, 5, true, "Response to SWO CONFIG did not echo its report number"},
    {BRALTHID_SWO_GETBUFFER, "SWO GETBUFFER", 2, 1, false, nullptr},
    {BRALTHID_GETBASEBAUD, "GETBASEBAUD", 2, 9, true,
     "Response to GETBASEBAUD did not echo that report number (GETBASEBAUD not implemented?)"},
    {BRALTHID_SWO_CONFIGTIMED, "SWO CONFIGTIMED", 6, 9, true, BRALTHID_CONFIGTIMED_ECHO},
    {BRALTHID_SWO_GETTIMEDSWO, "SWO GETTIMEDSWO", 2, 1, false, nullptr},
    {BRALTHID_VOLTAGE_GETBUFFER, "VOLTAGE GETBUFFER", 2, 1, false, nullptr},
    {BRALTHID_VOLTAGE_CONFIG, "VOLTAGE CONFIG", 7, 5, true, "Response to VOLTAGE CONFIG did not echo report number"},
    {BRALTHID_VOLTAGE_GET, "VOLTAGE GET", 2, 1, false, nullptr},
    {BRALTHID_VOLTAGE_SOURCE_INFO, "VOLTAGE SOURCE_INFO", 3, 2, true,
     "Response to VOLTAGE SOURCE_INFO did not echo report number"},
    {BRALTHID_TRIGGER_CONFIG, "TRIGGER CONFIG", 10, 5, true, "Response to TRIGGER CONFIG did not echo report number"},
    {BRALTHID_TRIGGER_INFO, "trigger source information", 6, 2, true, nullptr},
    {BRALTHID_GLOBAL_PROBETIME, "GLOBAL PROBETIME", 2, 9, true,
     "Response to GLOBAL PROBETIME did not echo report number"},
};

// A trigger source information reply with another byte 0: the trigger is skipped quietly.
const char TRIGGER_INFO_SKIP[] = "trigger source information not echoed";

uint32_t rd24(const uint8_t *p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }
uint32_t rd32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t rd64(const uint8_t *p) { return rd32(p) | static_cast<uint64_t>(rd32(p + 4)) << 32; }
void wr32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

const char *codeid()
{
    const char *c = mox_codeid();
    return c && *c ? c : "pltool";
}

int64_t now_us()
{
    int64_t t = 0;
    clock_now_us(&t);
    return t;
}

analog_handle_state_t *g_states = nullptr;

}  // namespace

const bralthid_report *bralthid_report_find(uint8_t cmd)
{
    for (const bralthid_report &r : REPORTS)
        if (r.cmd == cmd)
            return &r;
    return nullptr;
}

const char *bralthid_exchange(hid_conn_t *conn, uint8_t cmd, const uint8_t *args, int *received, int min_override)
{
    *received = 0;
    const bralthid_report *row = bralthid_report_find(cmd);
    if (!conn || !row)
        return BRALTHID_NO_CONNECTION;
    uint8_t *tx = hid_conn_txbuf(conn);
    tx[0] = 0;
    tx[1] = cmd;
    if (row->request_length > 2 && args)
        std::memcpy(tx + 2, args, static_cast<size_t>(row->request_length - 2));
    if (const char *err = hid_send(conn, row->request_length))
        return err;
    int minimum = min_override >= 0 ? min_override : row->reply_minimum;
    if (const char *err = hid_recv(conn, received, minimum, BRALTHID_REPLY_TIMEOUT_MS))
        return err;
    if (row->echo && *received > 0 && hid_conn_rxbuf(conn)[0] != cmd)
        return row->echo_text ? row->echo_text : TRIGGER_INFO_SKIP;
    return nullptr;
}

const char *bralthid_swo_config(hid_conn_t *conn, uint32_t baud, uint32_t *baud_set)
{
    uint8_t args[4];
    wr32(args, baud);
    int n = 0;
    if (const char *err = bralthid_exchange(conn, BRALTHID_SWO_CONFIG, args, &n))
        return err;
    *baud_set = rd32(hid_conn_rxbuf(conn) + 1);
    hid_conn_state_set(conn, hid_conn_state_get(conn) & ~BRALTHID_FLAG_TIMED_SWO);
    return nullptr;
}

const char *bralthid_swo_configtimed(hid_conn_t *conn, uint32_t baud, uint32_t *baud_set, uint32_t *config)
{
    uint8_t args[4];
    wr32(args, baud);
    int n = 0;
    if (const char *err = bralthid_exchange(conn, BRALTHID_SWO_CONFIGTIMED, args, &n))
        return err;
    const uint8_t *rx = hid_conn_rxbuf(conn);
    *baud_set = rd32(rx + 1);
    *config = rd32(rx + 5);
    uint32_t flags = hid_conn_state_get(conn);
    flags = (*config & 2u) ? flags | BRALTHID_FLAG_TIMED_SWO : flags & ~BRALTHID_FLAG_TIMED_SWO;
    hid_conn_state_set(conn, flags);
    return nullptr;
}

const char *bralthid_base_baud(hid_conn_t *conn, uint32_t *base, uint32_t *max)
{
    int n = 0;
    if (const char *err = bralthid_exchange(conn, BRALTHID_GETBASEBAUD, nullptr, &n))
        return err;
    *base = rd32(hid_conn_rxbuf(conn) + 1);
    *max = rd32(hid_conn_rxbuf(conn) + 5);
    return nullptr;
}

const char *bralthid_probe_time(hid_conn_t *conn, uint64_t *time)
{
    int n = 0;
    if (const char *err = bralthid_exchange(conn, BRALTHID_GLOBAL_PROBETIME, nullptr, &n))
        return err;
    *time = rd64(hid_conn_rxbuf(conn) + 1);
    return nullptr;
}

const char *bralthid_voltage_config(hid_conn_t *conn, uint8_t source, uint32_t hz, uint32_t *result)
{
    uint8_t args[5];
    args[0] = source;
    wr32(args + 1, hz);
    int n = 0;
    if (const char *err = bralthid_exchange(conn, BRALTHID_VOLTAGE_CONFIG, args, &n))
        return err;
    *result = rd32(hid_conn_rxbuf(conn) + 1);
    if (source != BRALTHID_SOURCE_QUERY) {
        if (*result == 1)
            return nullptr;
        return *result == 255 ? "VOLTAGE CONFIG operation not supported on this probe"
                              : "VOLTAGE CONFIG operation failed";
    }
    // The query tells whether the extended protocol is there and restarts the clock.
    uint32_t flags = hid_conn_state_get(conn);
    flags = (*result & 0x80000000u) ? flags | BRALTHID_FLAG_EXTENDED : flags & ~BRALTHID_FLAG_EXTENDED;
    hid_conn_state_set(conn, flags | BRALTHID_FLAG_QUERIED);
    hid_clock_t *clock = hid_conn_clock(conn);
    const char *err = nullptr;
    clock->epoch = 0;
    clock->last = 0;
    if (flags & BRALTHID_FLAG_EXTENDED) {
        uint64_t t = 0;
        err = bralthid_probe_time(conn, &t);
        if (!err) {
            clock->epoch = static_cast<uint32_t>(t >> 32);
            clock->last = static_cast<uint32_t>(t);
        }
    }
    clock->wrapped = 0;
    return err;
}

const char *bralthid_trigger_config(hid_conn_t *conn, uint32_t mask, uint32_t state, uint32_t *result)
{
    uint8_t args[8];
    wr32(args, mask);
    wr32(args + 4, state);
    int n = 0;
    if (const char *err = bralthid_exchange(conn, BRALTHID_TRIGGER_CONFIG, args, &n))
        return err;
    *result = rd32(hid_conn_rxbuf(conn) + 1);
    if (mask == 0 && state == 1 && *result == 0)
        return "TRIGGERS not supported on this probe";
    return nullptr;
}

const char *bralthid_resolve_wrap(hid_conn_t *conn)
{
    hid_clock_t *clock = hid_conn_clock(conn);
    if (!clock->wrapped)
        return nullptr;
    const char *err = nullptr;
    if (hid_conn_state_get(conn) & BRALTHID_FLAG_EXTENDED) {
        uint64_t t = 0;
        err = bralthid_probe_time(conn, &t);
        if (!err) {
            clock->epoch = static_cast<uint32_t>(t >> 32);
            clock->last = static_cast<uint32_t>(t);
        }
    } else {
        ++clock->epoch;
        clock->last = 0;
    }
    clock->wrapped = 0;
    return err;
}

// ---- analog state -------------------------------------------------------------------------------

analog_handle_state_t *analog_state_find(int conn_id)
{
    for (analog_handle_state_t *s = g_states; s; s = s->next)
        if (s->conn_id == conn_id)
            return s;
    return nullptr;
}

analog_handle_state_t *analog_state_get(int conn_id)
{
    if (analog_handle_state_t *s = analog_state_find(conn_id))
        return s;
    auto *s = static_cast<analog_handle_state_t *>(std::calloc(1, sizeof(analog_handle_state_t)));
    if (!s)
        return nullptr;
    s->conn_id = conn_id;
    analog_handle_state_reset(s);
    s->next = g_states;
    g_states = s;
    return s;
}

void analog_state_clear_all()
{
    while (g_states) {
        analog_handle_state_t *next = g_states->next;
        std::free(g_states);
        g_states = next;
    }
}

const char *analog_source_config(int conn_id, int source, uint32_t hz, uint32_t *result)
{
    *result = 0;
    hid_conn_t *conn = conn_id > 0 ? hid_conn_find(static_cast<uint32_t>(conn_id)) : nullptr;
    if (!conn)
        return BRALTHID_NO_CONNECTION;
    analog_handle_state_t *state = analog_state_get(conn_id);
    if (state && source == BRALTHID_SOURCE_STOP)
        analog_handle_state_reset(state);
    if (const char *err = bralthid_voltage_config(conn, static_cast<uint8_t>(source), hz, result))
        return err;
    if (source == BRALTHID_SOURCE_STOP || source == BRALTHID_SOURCE_QUERY)
        return nullptr;
    if (!state || source < 0 || source >= ANALOG_SOURCES)
        return BRALTHID_REGISTER_FAILED;
    analog_source_slot_t &slot = state->slots[source];
    slot.id = static_cast<uint32_t>(source);
    slot.rate = hz;
    analog_source_info_default(&slot.info);
    slot.info_valid = false;
    slot.active = true;
    return nullptr;
}

const char *analog_sources_stop(int conn_id)
{
    hid_conn_t *conn = conn_id > 0 ? hid_conn_find(static_cast<uint32_t>(conn_id)) : nullptr;
    if (!conn)
        return BRALTHID_NO_CONNECTION;
    uint32_t result = 0;
    return analog_source_config(conn_id, BRALTHID_SOURCE_STOP, 0, &result);
}

// ---- key-length-value lists ---------------------------------------------------------------------

bool bralthid_kv_walk(const uint8_t *list, size_t len, bralthid_kv_fn fn, void *user)
{
    size_t pos = 0;
    while (pos < len) {
        const uint8_t key = list[pos];
        if (key == 0)
            return true;
        if (len - pos < 2)
            return false;
        const size_t vlen = list[pos + 1];
        if (vlen > len - pos - 2)
            return false;
        if (fn)
            fn(user, key, list + pos + 2, vlen);
        pos += 2 + vlen;
    }
    return false;
}

namespace {

void key_length_message(const char *key, size_t want, size_t got)
{
    std::printf("%s: %s key not length %zu - has length %d\n", codeid(), key, want, static_cast<int>(got));
    std::fflush(stdout);
}

// A one-byte signed id; a range share outside the 16 sources becomes "none".
int signed_id(const uint8_t *v) { return static_cast<int8_t>(v[0]); }

void copy_text(char *out, size_t size, const uint8_t *v, size_t len)
{
    size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(out, v, n);
    out[n] = 0;
}

void source_key(void *user, uint8_t key, const uint8_t *v, size_t len)
{
    auto *info = static_cast<analog_source_info_t *>(user);
    switch (key) {
    case 1:
        if (len != 1)
            return key_length_message("UNIT", 1, len);
        info->unit = static_cast<char>(v[0]);
        break;
    case 2:
        if (len != 8)
            return key_length_message("SCALE", 8, len);
        info->unit_mul = rd32(v);
        info->unit_div = rd32(v + 4);
        break;
    case 3:
        if (len != 12)
            return key_length_message("CALIBRATION", 12, len);
        info->cal_mul = rd32(v);
        info->cal_div = rd32(v + 4);
        info->cal_offset = static_cast<int32_t>(rd32(v + 8));
        break;
    case 4: {
        if (len != 1)
            return key_length_message("RANGESHARE", 1, len);
        int r = signed_id(v);
        info->range_share = r >= 0 && r < ANALOG_SOURCES ? r : -1;
        break;
    }
    case 5:
        if (len != 1)
            return key_length_message("EXCLUDES", 1, len);
        info->exclusion_set = signed_id(v);
        break;
    case 6:
        if (len != 1)
            return key_length_message("POINTSHARE", 1, len);
        info->point_share = signed_id(v);
        break;
    case 7:
        copy_text(info->description, sizeof info->description, v, len);
        break;
    default:
        break;
    }
}

void trigger_key(void *user, uint8_t key, const uint8_t *v, size_t len)
{
    auto *info = static_cast<analog_trigger_info_t *>(user);
    switch (key) {
    case 1:
        if (len != 2)
            return key_length_message("GPIO", 2, len);
        info->gpio[0] = v[0];
        info->gpio[1] = v[1];
        break;
    case 2:
        if (len != 1)
            return key_length_message("TYPE", 1, len);
        info->type = static_cast<int8_t>(v[0]);
        break;
    case 3:
        copy_text(info->description, sizeof info->description, v, len);
        break;
    default:
        break;
    }
}

}  // namespace

const char *analog_source_info_parse(const uint8_t *list, size_t len, analog_source_info_t *info)
{
    analog_source_info_default(info);
    return bralthid_kv_walk(list, len, source_key, info) ? nullptr : BRALTHID_SOURCE_INFO_UNTERMINATED;
}

bool analog_trigger_info_parse(const uint8_t *list, size_t len, analog_trigger_info_t *info)
{
    std::memset(info, 0, sizeof *info);
    return bralthid_kv_walk(list, len, trigger_key, info);
}

const char *source_info_enum(hid_conn_t *conn, int conn_id, stream_source_cb cb, void *user)
{
    uint32_t available = 0;
    if (const char *err = bralthid_voltage_config(conn, BRALTHID_SOURCE_QUERY, 0, &available))
        return err;
    analog_handle_state_t *state = analog_state_get(conn_id);
    const char *first = state ? nullptr : BRALTHID_OUT_OF_MEMORY;
    for (int i = 0; i < ANALOG_SOURCES; ++i) {
        if (!(available & (1u << i)))
            continue;
        analog_source_slot_t *slot = state ? &state->slots[i] : nullptr;
        if (slot)
            slot->info_valid = false;
        const char *err = nullptr;
        analog_source_info_t info;
        if (available & 0x80000000u) {
            uint8_t id = static_cast<uint8_t>(i);
            int n = 0;
            err = bralthid_exchange(conn, BRALTHID_VOLTAGE_SOURCE_INFO, &id, &n);
            if (!err)
                err = analog_source_info_parse(hid_conn_rxbuf(conn) + 1, static_cast<size_t>(n - 1), &info);
        }
        if (!first)
            first = err;
        if (!err && (available & 0x80000000u) && slot) {
            slot->info = info;
            slot->info_valid = true;
            if (cb)
                cb(user, i, &slot->info);
        } else if (cb) {
            cb(user, i, nullptr);
        }
    }
    return first;
}

const char *trigger_info_enum(hid_conn_t *conn, stream_trigger_cb cb, void *user)
{
    uint32_t available = 0;
    if (const char *err = bralthid_trigger_config(conn, 0, 1, &available))
        return err;
    for (int i = 0; i < 32; ++i) {
        const uint32_t mask = 1u << i;
        if (!(available & mask))
            continue;
        uint8_t args[4];
        wr32(args, mask);
        int n = 0;
        if (bralthid_exchange(conn, BRALTHID_TRIGGER_INFO, args, &n))
            continue;
        analog_trigger_info_t info;
        if (analog_trigger_info_parse(hid_conn_rxbuf(conn) + 1, static_cast<size_t>(n - 1), &info) && cb)
            cb(user, static_cast<int>(mask), &info);
    }
    return nullptr;
}

// ---- SWO replies ----------------------------------------------------------------------------------

const char *swo_reply_decode(const hid_conn_t *conn, bool timed, int received, int *seq, swo_block_t *blocks,
                             int *count)
{
    *seq = -1;
    *count = 0;
    if (received <= 0)
        return nullptr;
    const uint8_t *rx = conn->rx;
    const int insize = hid_conn_insize(conn);
    // The reply's own bytes: what arrived, never more than an input report.
    const size_t got = static_cast<size_t>(insize > 0 && insize < received ? insize : received);
    const uint8_t header = rx[0];
    if (!timed) {
        if (header == 130) {
            if (got < 2)
                return GETBUFFER_BAD_HEADER;
            *seq = rx[1];
            blocks[(*count)++] = swo_block_t{-1, rx + 2, got - 2, 0, 0, false};
            return nullptr;
        }
        if (header != 4 || got < 5)
            return GETBUFFER_BAD_HEADER;
        *seq = rx[1];
        const uint32_t w = rd24(rx + 2);
        const int start = static_cast<int>(w & 0xFFF), end = static_cast<int>(w >> 12);
        if (start == 0 && end == 0) {
            blocks[(*count)++] = swo_block_t{0, rx + 5, 0, 0, 0, false};
            return nullptr;
        }
        if (end < start)
            return GETBUFFER_BAD_OFFSETS;
        const size_t len = static_cast<size_t>(end - start);
        if (static_cast<int>(len) >= insize - 4 || len > got - 5)
            return GETBUFFER_BAD_LENGTH;
        blocks[(*count)++] = swo_block_t{start, rx + 5, len, 0, 0, false};
        return nullptr;
    }
    if (header == 134) {
        if (got < 10)
            return TIMED_BAD_HEADER;
        *seq = rx[1];
        blocks[(*count)++] = swo_block_t{-1, rx + 10, got - 10, rd32(rx + 2), rd32(rx + 6), true};
        return nullptr;
    }
    if (header != 7 || got < 2)
        return TIMED_BAD_HEADER;
    *seq = rx[1];
    size_t pos = 2;
    while (pos + 3 <= got && *count < SWO_MAX_BLOCKS) {
        const uint32_t w = rd24(rx + pos);
        const int start = static_cast<int>(w & 0xFFF), end = static_cast<int>(w >> 12);
        if (start == 0xFFF && end == 0xFFF)
            break;
        if (end < start)
            return TIMED_BAD_OFFSETS;
        const size_t len = static_cast<size_t>(end - start);
        if (got - pos < 11 || len > got - pos - 11)
            return TIMED_BAD_LENGTH;
        const bool empty = start == 0 && end == 0;
        blocks[(*count)++] = swo_block_t{empty ? 0 : start, rx + pos + 11, len, rd32(rx + pos + 3),
                                         rd32(rx + pos + 7), true};
        pos += 11 + len;
    }
    return nullptr;
}

// ---- pipelines ------------------------------------------------------------------------------------

namespace {

bool is_swo_request(uint8_t cmd) { return cmd == BRALTHID_SWO_GETBUFFER || cmd == BRALTHID_SWO_GETTIMEDSWO; }
bool is_analog_request(uint8_t cmd) { return cmd == BRALTHID_VOLTAGE_GET || cmd == BRALTHID_VOLTAGE_GETBUFFER; }

uint32_t swo_classify(hid_conn_t *c, int) { return is_swo_request(hid_conn_txbuf(c)[1]) ? 0 : 1; }
uint32_t analog_classify(hid_conn_t *c, int)
{
    const uint8_t cmd = hid_conn_txbuf(c)[1];
    return is_analog_request(cmd) ? 0 : is_swo_request(cmd) ? 1 : 2;
}

// The pipeline attached to a connection, or null when none of ours is.
bralthid_pipeline_t *pipeline_of(hid_conn_t *c)
{
    hid_fsm_t *m = c ? c->fsm : nullptr;
    if (!m || (m->classify != swo_classify && m->classify != analog_classify))
        return nullptr;
    return reinterpret_cast<bralthid_pipeline_t *>(m);
}

// The slot a data request's reply is held in, or -1.
int held_slot(uint8_t cmd) { return is_analog_request(cmd) ? 0 : is_swo_request(cmd) ? 1 : -1; }

const char *send_request(hid_conn_t *c, uint8_t cmd)
{
    uint8_t *tx = hid_conn_txbuf(c);
    tx[0] = 0;
    tx[1] = cmd;
    const char *err = hid_send_plain(c, 2);
    if (bralthid_pipeline_t *p = pipeline_of(c))
        p->in_flight = err ? 0 : cmd;
    return err;
}

// A request of a class whose reply is held is not sent ahead: the next read of that class
// takes the held reply, and a second one in flight would come after it out of turn.
const char *send_ahead(hid_conn_t *c, uint8_t cmd)
{
    bralthid_pipeline_t *p = pipeline_of(c);
    const int slot = held_slot(cmd);
    if (p && slot >= 0 && p->held[slot].cmd)
        return nullptr;
    return send_request(c, cmd);
}

const char *send_next_swo(hid_conn_t *c)
{
    return send_ahead(c, (hid_conn_state_get(c) & BRALTHID_FLAG_TIMED_SWO) ? BRALTHID_SWO_GETTIMEDSWO
                                                                          : BRALTHID_SWO_GETBUFFER);
}

const char *send_next_analog(hid_conn_t *c)
{
    return send_ahead(c, (hid_conn_state_get(c) & BRALTHID_FLAG_EXTENDED) ? BRALTHID_VOLTAGE_GET
                                                                         : BRALTHID_VOLTAGE_GETBUFFER);
}

// Reads the reply in flight, if a request is. A reply that does not come within the
// time-out is given up: the wait is bounded. With `keep`, a data reply is held for the next
// read of its class (its slot is free: nothing of a held class is sent ahead).
void drain_pipeline(hid_conn_t *c, bralthid_pipeline_t *p, bool keep)
{
    if (!p || !p->in_flight)
        return;
    const uint8_t cmd = p->in_flight;
    p->in_flight = 0;
    int n = 0;
    if (hid_recv_plain(c, &n, 1, BRALTHID_REPLY_TIMEOUT_MS) || !keep)
        return;
    const int slot = held_slot(cmd);
    if (slot < 0 || p->held[slot].cmd)
        return;
    bralthid_held_reply_t &h = p->held[slot];
    h.cmd = cmd;
    h.length = n < HID_BUFFER_SIZE ? n : HID_BUFFER_SIZE;
    std::memcpy(h.data, hid_conn_rxbuf(c), static_cast<size_t>(h.length));
}

void drain(hid_conn_t *c) { drain_pipeline(c, pipeline_of(c), true); }

// The send of a streaming state: the request sent ahead is this one, so its reply is on the
// way; otherwise the reply in flight is kept and this request goes out now.
const char *send_own(hid_conn_t *c)
{
    const uint8_t cmd = hid_conn_txbuf(c)[1];
    bralthid_pipeline_t *p = pipeline_of(c);
    if (p && p->in_flight == cmd)
        return nullptr;
    drain(c);
    return send_request(c, cmd);
}

// A good reply in a streaming state is the one to the request in flight; the state's
// receive operation then sends the next one ahead.
const char *receive_then_swo(hid_conn_t *c)
{
    if (bralthid_pipeline_t *p = pipeline_of(c))
        p->in_flight = 0;
    return send_next_swo(c);
}

const char *receive_then_analog(hid_conn_t *c)
{
    if (bralthid_pipeline_t *p = pipeline_of(c))
        p->in_flight = 0;
    return send_next_analog(c);
}

void enter_swo(hid_conn_t *c, uint32_t, uint32_t) { send_next_swo(c); }
void enter_analog(hid_conn_t *c, uint32_t, uint32_t) { send_next_analog(c); }
void leave_drain(hid_conn_t *c, uint32_t, uint32_t, hid_fsm_t *) { drain(c); }
// States 3..6 form the mixed cycle: inside it the request in flight is the one needed next.
void leave_cycle(hid_conn_t *c, uint32_t, uint32_t next, hid_fsm_t *)
{
    if (next < 3 || next > 6)
        drain(c);
}
void enter_cycle_analog(hid_conn_t *c, uint32_t old, uint32_t)
{
    if (old == 2)
        send_next_analog(c);
}
void enter_cycle_swo(hid_conn_t *c, uint32_t old, uint32_t)
{
    if (old == 1)
        send_next_swo(c);
}

const uint32_t SWO_TABLE[] = {
    1, 0,  // idle
    1, 0,  // streaming
};
const hid_state_ops_t SWO_OPS[] = {
    {nullptr, nullptr, nullptr, nullptr},
    {enter_swo, leave_drain, send_own, receive_then_swo},
};

const uint32_t ANALOG_TABLE[] = {
    1, 2, 0,  // idle
    1, 4, 0,  // analog only
    3, 2, 0,  // SWO only
    1, 4, 0,  // analog in the mixed cycle
    1, 5, 0,  // first SWO of the cycle
    1, 6, 0,  // second SWO
    3, 2, 0,  // third SWO
};
const hid_state_ops_t ANALOG_OPS[] = {
    {nullptr, nullptr, nullptr, nullptr},
    {enter_analog, leave_drain, send_own, receive_then_analog},
    {enter_swo, leave_drain, send_own, receive_then_swo},
    {enter_cycle_analog, leave_cycle, send_own, receive_then_swo},
    {enter_cycle_swo, leave_cycle, send_own, receive_then_swo},
    {enter_cycle_swo, leave_cycle, send_own, receive_then_swo},
    {nullptr, leave_cycle, send_own, receive_then_analog},
};

}  // namespace

void swo_pipeline_init(bralthid_pipeline_t *p)
{
    *p = bralthid_pipeline_t{};
    p->fsm = hid_fsm_t{0, SWO_TABLE, SWO_OPS, swo_classify, 2, 2};
}

void analog_pipeline_init(bralthid_pipeline_t *p)
{
    *p = bralthid_pipeline_t{};
    p->fsm = hid_fsm_t{0, ANALOG_TABLE, ANALOG_OPS, analog_classify, 7, 3};
}

void bralthid_pipeline_attach(hid_conn_t *conn, bralthid_pipeline_t *p) { hid_conn_set_fsm(conn, &p->fsm); }

void bralthid_pipeline_detach(hid_conn_t *conn)
{
    bralthid_pipeline_t *p = pipeline_of(conn);
    hid_conn_set_fsm(conn, nullptr);
    if (!p)
        return;
    drain_pipeline(conn, p, false);
    p->held[0].cmd = p->held[1].cmd = 0;
}

uint8_t bralthid_pipeline_take(hid_conn_t *conn, uint8_t cmd, int *received)
{
    bralthid_pipeline_t *p = pipeline_of(conn);
    const int slot = held_slot(cmd);
    if (!p || slot < 0 || !p->held[slot].cmd)
        return 0;
    bralthid_held_reply_t &h = p->held[slot];
    const uint8_t answered = h.cmd;
    std::memcpy(hid_conn_rxbuf(conn), h.data, static_cast<size_t>(h.length));
    *received = h.length;
    h.cmd = 0;
    // The pipeline moves on as if this request had been made now; a request of another
    // class still in flight is kept by the next send.
    uint8_t *tx = hid_conn_txbuf(conn);
    tx[0] = 0;
    tx[1] = cmd;
    hid_fsm_t &m = p->fsm;
    const uint32_t event = m.classify(conn, 2);
    if (m.state < m.state_count && event < m.class_count) {
        const uint32_t next = m.table[m.state * m.class_count + event];
        if (next < m.state_count)
            m.state = next;
    }
    return answered;
}

// ---- spool read steps -------------------------------------------------------------------------------

namespace {

void restart(stream_progress_t *p) { p->start = now_us(); }
void update_elapsed(stream_progress_t *p) { p->elapsed = (now_us() - p->start) / 1000; }

void print_to(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void print_to(FILE *f, const char *fmt, ...)
{
    if (!f)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fflush(f);
}

// Writes the decoded blocks; *accepted gets what the output took. Timed data stops at the
// first error; GETBUFFER data gives its error back for after the bookkeeping.
const char *write_blocks(bralthid_read_ctx_t *x, stream_progress_t *p, outformat_inst_t *inst, mox_sink_t *sink,
                         swo_block_t *blocks, int count, int seq, uint64_t *accepted, size_t *received, int *offset,
                         bool *timed_error)
{
    *accepted = 0;
    *received = 0;
    *offset = -1;
    *timed_error = false;
    const char *err = nullptr;
    for (int i = 0; i < count; ++i) {
        swo_block_t &b = blocks[i];
        if (!b.timed) {
            *offset = b.offset;
            size_t skip = 0;
            if (b.offset < 0 && seq == p->last_sequence && p->next_offset > 0)
                skip = static_cast<size_t>(p->next_offset) < b.len ? static_cast<size_t>(p->next_offset) : b.len;
            const size_t len = b.len - skip;
            *received += len;
            if (sink && inst->trace_write && len > 0) {
                uint64_t w = 0;
                err = inst->trace_write(inst->trace_user, b.data + skip, len, &w);
                *accepted += w;
            }
            continue;
        }
        hid_clock_t *clock = hid_conn_clock(x->conn);
        clock_observe(clock, b.t32);
        // A timed full buffer repeats the bytes its partial blocks already gave, as a
        // GETBUFFER full buffer does.
        size_t skip = 0;
        if (b.offset < 0 && seq == p->last_sequence && p->next_offset > 0)
            skip = static_cast<size_t>(p->next_offset) < b.len ? static_cast<size_t>(p->next_offset) : b.len;
        const size_t len = b.len - skip;
        if (len == 0)
            continue;
        if (*offset < 0 && b.offset >= 0)
            *offset = b.offset;
        *received += len;
        uint64_t time = b.t32;
        clock_extend(clock, &time);
        if (inst->trace_write_timed) {
            uint64_t w = 0;
            err = inst->trace_write_timed(inst->trace_user, b.data + skip, len, time, b.value, &w);
            *accepted += w;
            if (err) {
                *timed_error = true;
                return err;
            }
        } else {
            *accepted += len;
        }
    }
    // A timed reply reports the start of its first non-empty partial block, or -1.
    return err;
}

}  // namespace

const char *swo_trace_read(void *ctx, stream_progress_t *p, outformat_inst_t *inst, mox_sink_t *sink)
{
    auto *x = static_cast<bralthid_read_ctx_t *>(ctx);
    hid_conn_t *conn = x->conn;
    tap_t *tap = x->tap;
    FILE *status = tap ? tap->status : nullptr;
    const bool verbose = tap && tap->verbose, timestamps = tap && tap->timestamps;
    bool timed = (hid_conn_state_get(conn) & BRALTHID_FLAG_TIMED_SWO) != 0;

    // 1. request and reply (a held reply is read as the request it answers)
    uint8_t *tx = hid_conn_txbuf(conn);
    tx[0] = 0;
    tx[1] = timed ? BRALTHID_SWO_GETTIMEDSWO : BRALTHID_SWO_GETBUFFER;
    int received = 0;
    if (const uint8_t held = bralthid_pipeline_take(conn, tx[1], &received)) {
        timed = held == BRALTHID_SWO_GETTIMEDSWO;
    } else {
        if (const char *err = hid_send(conn, 2))
            return err;
        if (const char *err = hid_recv(conn, &received, 1, BRALTHID_REPLY_TIMEOUT_MS))
            return err;
    }

    // 2. decode and write
    swo_block_t blocks[SWO_MAX_BLOCKS];
    int count = 0, seq = -1;
    const char *malformed = swo_reply_decode(conn, timed, received, &seq, blocks, &count);
    ++(malformed ? x->malformed : x->valid);
    uint64_t accepted = 0;
    size_t got = 0;
    int offset = -1;
    const char *out_err = nullptr;
    if (!malformed) {
        if (!timed && count > 0 && blocks[0].len > HID_BUFFER_SIZE)
            return SWO_TOO_MANY_BYTES;
        bool timed_error = false;
        out_err = write_blocks(x, p, inst, sink, blocks, count, seq, &accepted, &got, &offset, &timed_error);
        if (timed_error)
            return out_err;
    } else {
        seq = -1;
    }
    const bool has_data = !malformed && got > 0;

    // 3. lost buffers
    const int last = p->last_sequence;
    if (seq != -1 && last != -1 && seq != last && seq != ((last + 1) & 0xFF)) {
        const int lost = (seq - last - 1) & 0xFF;
        print_to(status, "%s: after %d bytes written, lost %d SWO buffers - last seq was %d, now %d\n", codeid(),
                 static_cast<int>(p->bytes), lost, last, seq);
        p->counters[3] += static_cast<uint32_t>(lost);
    }

    if (has_data) {
        // 4. bookkeeping of a reply with data
        if (offset < 0) {
            p->next_offset = -1;
            ++p->counters[0];
        } else {
            ++p->counters[1];
            if (status) {
                if (seq == last && (timed ? offset > p->next_offset : offset != p->next_offset))
                    print_to(status,
                             "%s: after %d bytes written, partial block (seq %d) section omitted between offset %d "
                             "and %d\n",
                             codeid(), static_cast<int>(p->bytes), seq, p->next_offset, offset);
                else if (seq != last && offset != 0)
                    print_to(status, "%s: after %d bytes written, new partial block (seq %d) starts after start "
                                     "(offset %d) len %d\n",
                             codeid(), static_cast<int>(p->bytes), seq, offset, static_cast<int>(got));
            }
            p->next_offset = offset + static_cast<int>(got);
        }
        if (!p->active) {
            if (status && verbose && !p->waiting) {
                update_elapsed(p);
                print_to(status, "%s: trace now active (after %ld.%03lds wait)\n", codeid(),
                         static_cast<long>(p->elapsed / 1000), static_cast<long>(p->elapsed % 1000));
            }
            if (verbose)
                restart(p);
            p->active = true;
        }
        update_elapsed(p);
        if (timestamps && p->bytes == 0)
            restart(p);
        if (sink) {
            p->bytes += static_cast<uint32_t>(accepted);
            if (accepted > 0)
                tap_set_flowing(tap, p, true);
        } else {
            p->bytes += static_cast<uint32_t>(got);
            tap_set_flowing(tap, p, true);
        }
        p->last_sequence = seq;
        p->waiting = false;
        return out_err;
    }

    // 5. no data
    if (verbose && status && p->waiting) {
        std::printf("%s: waiting for trace stream to become active...\n", codeid());
        std::fflush(stdout);
    }
    if (p->active) {
        // Bytes the output could not take are lost: the spool ends rather than going on
        // into an output that drops everything.
        if (sink && !mox_sink_flush(sink)) {
            const int e = errno;
            print_to(status, "%s: failed to flush data to output - %s (rc %d)\n", codeid(), std::strerror(e), e);
            return out_err ? out_err : OUTFORMAT_SHORT_WRITE;
        }
        if (malformed) {
            std::printf("%s: ignoring temporary error - %s\n", codeid(), malformed);
            std::fflush(stdout);
        } else {
            if (p->flowing)
                ++p->counters[2];
            tap_set_flowing(tap, p, false);
            if (timestamps && p->bytes == 0)
                restart(p);
        }
    }
    // The clock runs on while no data comes, so that a tap that stops after a time ends
    // on a trace that went idle or never started.
    update_elapsed(p);
    p->waiting = false;
    return out_err;
}

const char *analog_spool_read(void *ctx, stream_progress_t *p, outformat_inst_t *inst, mox_sink_t *sink)
{
    auto *x = static_cast<bralthid_read_ctx_t *>(ctx);
    if (x->every > 1 && ++x->pass % x->every != 0)
        return nullptr;
    hid_conn_t *conn = x->conn;
    tap_t *tap = x->tap;
    FILE *status = tap ? tap->status : nullptr;
    const bool verbose = tap && tap->verbose, timestamps = tap && tap->timestamps;
    if (x->lookup_each_pass)
        x->state = analog_state_find(x->conn_id);

    if (const char *err = bralthid_resolve_wrap(conn))
        return err;
    bool extended = (hid_conn_state_get(conn) & BRALTHID_FLAG_EXTENDED) != 0;
    uint8_t *tx = hid_conn_txbuf(conn);
    tx[0] = 0;
    tx[1] = extended ? BRALTHID_VOLTAGE_GET : BRALTHID_VOLTAGE_GETBUFFER;
    int received = 0;
    if (const uint8_t held = bralthid_pipeline_take(conn, tx[1], &received)) {
        extended = held == BRALTHID_VOLTAGE_GET;
    } else {
        if (const char *err = hid_send(conn, 2))
            return err;
        if (const char *err = hid_recv(conn, &received, 1, BRALTHID_REPLY_TIMEOUT_MS))
            return err;
    }
    analog_handle_state_t empty;
    if (!x->state) {
        empty.conn_id = x->conn_id;
        analog_handle_state_reset(&empty);
    }
    analog_decode_ctx_t dctx{};
    dctx.state = x->state ? x->state : &empty;
    dctx.clock = hid_conn_clock(conn);
    dctx.sink = sink;
    size_t bytes = 0;
    if (const char *err = analog_reply_decode(analog_block_to_outformat, inst, &dctx, extended, hid_conn_rxbuf(conn),
                                              received, hid_conn_insize(conn), &bytes))
        return err;

    if (bytes > 0) {
        bool count = p->active;
        if (!p->active) {
            if (status && verbose && !p->waiting) {
                update_elapsed(p);
                print_to(status, "%s: analog data now active (after %ld.%03lds wait)\n", codeid(),
                         static_cast<long>(p->elapsed / 1000), static_cast<long>(p->elapsed % 1000));
            }
            p->active = true;
            if (verbose) {
                restart(p);
                count = true;
            }
        }
        if (count) {
            ++p->counters[0];
            update_elapsed(p);
            if (timestamps && p->bytes == 0)
                restart(p);
            p->bytes += static_cast<uint32_t>(bytes);
            tap_set_flowing(tap, p, true);
        }
    } else {
        if (p->active)
            ++p->counters[2];
        // As for trace: time passes for the tap while no samples come.
        update_elapsed(p);
    }
    if (verbose && status && p->waiting) {
        std::printf("%s: waiting for analog data stream to become active...\n", codeid());
        std::fflush(stdout);
    }
    p->waiting = false;
    return nullptr;
}

// ---- script commands ------------------------------------------------------------------------------

hid_conn_t *bralthid_command_conn(mox_state_t *state, mox_value_t *self, int ints)
{
    for (int i = 1; i <= ints; ++i) {
        mox_value_t *v = mox_arg(state, i);
        if (!v || !mox_is_type(v, &mox_type_int)) {
            mox_report_syntax(state, self);
            return nullptr;
        }
    }
    if (!hid_lib_bind(state))
        return nullptr;
    const int64_t id = mox_int_value(mox_arg(state, 1));
    hid_conn_t *conn = id > 0 && id <= 0xFFFFFFFFLL ? hid_conn_find(static_cast<uint32_t>(id)) : nullptr;
    if (!conn)
        mox_report(state, "handle (%lld) does not identify an open USB HID connection\n", static_cast<long long>(id));
    return conn;
}
