// cmdctrl.cpp - the command-control protocol of the `cmdctrl` tap. Lines arrive from
// another program (a file, a pipe or a socket) while the spool loop runs; each is matched
// against one table, in order, and answered on the tap's reply sink. The analog rows keep
// a table of the probe's sources in which the ranges of one measurement collapse into one
// head and a current/voltage pair gains a derived "Target power" source.
#include "pltool_exe/cmdctrl.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Answers text commands that steer a running trace and analog capture. The poll binds the backends
// on its first run and hands ready input to the handler; a line read by cmdctrl_command is tried
// against the rows, and the matching action changes the shared state or calls a backend. The pause
// and done callbacks copy each stream's progress into that state, send the sync markers that are
// due and return the flags the commands have set. The state has to be initialised before the first
// poll; both streams then start paused with no source selected.
const char kInvalidSource[] = "Invalid source";
const char kInvalidSourceId[] = "Invalid source id";
const char kNoSources[] = "No sources";
const char kNoSourceSet[] = "the current backend does not support the specificaton of analog sources";
const char kRcOk[] = "rc = OK";
const char kInvalidMax[] = "Invalid max_target_baudate";
const char kNoLinkSpeed[] = "Link speed cannot be established";

const char kHelpGeneral[] = "help, version, sync <n>, pdusize <n>, status, exit";
const char kHelpTrace[] = "\ntrace start, trace stop, trace onpause <n>, trace connect <targetclock> <maxbaud>";
const char kHelpAnalog[] =
    "\nanalog start, analog stop, analog onpause <n>, analog list, analog add <src> <hz>, analog remove <src>, "
    "analog active, analog calibration <src>, analog trig_list, analog trig_set <id>, analog trig_clear <id>, "
    "analog trig_active";

constexpr uint32_t kGeneratorHz = 9000000;  // the probe's assumed SWO baud generator
constexpr uint32_t kPrescalerMax = 8192;    // the target's SWO prescaler range is 1..8192
constexpr uint32_t kDividerMax = 65535;
constexpr uint32_t kPrescalerTries = 100;

void reply(mox_sink_t *sink, const char *format, ...) MOX_PRINTF(2, 3);
void reply(mox_sink_t *sink, const char *format, ...)
{
    // A null sink drops the text, so the actions can answer without testing for one.
    if (!sink)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text needs, so 1024 or more means it was cut; 1023
    // bytes are then sent, without the terminating zero.
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    mox_sink_write(sink, buf, len);
}

// The false result lets an action end with "return error(...)", which also keeps cmdctrl_answer
// from adding "OK".
bool error(mox_sink_t *sink, const char *text)
{
    reply(sink, "ERROR: %s\n", text);
    return false;
}

// |e - b| <= 3 % of b, in unsigned arithmetic.
bool within_3_percent(uint32_t e, uint32_t b)
{
    // Taking the smaller from the larger keeps the difference from wrapping. The limit is cut to a
    // whole number: b = 115200 allows 3456, so 118656 passes and 118657 does not. With b = 0 only
    // e = 0 passes.
    uint64_t diff = e > b ? e - b : b - e;
    return diff <= (3ull * b) / 100;
}

// Rounds up, and gives 0 for a zero divisor. The 64-bit parameters keep a + b - 1 from wrapping
// for 32-bit input.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// Step 2 (or the base-0 branch): prescalers from ceil(f / max) on, each target baud
// offered to the probe until one lands within 3 % of what the probe set.
const char *search_prescalers(cmdctrl_state_t *cc, uint32_t f, uint32_t max, uint32_t *e_out, uint32_t *set_out)
{
    if (max == 0)
        return kInvalidMax;
    // Rounding up keeps the first baud at or below max: f = 16000000 and max = 3000000 start at
    // prescaler 6 (2666666), where 5 would give 3200000.
    uint64_t first = ceil_div(f, max);
    if (first < 1)
        first = 1;
    // Both bounds are inclusive. When the first prescaler is already above 8192 the probe is not
    // asked at all and the search fails.
    for (uint64_t p = first; p <= first + kPrescalerTries && p <= kPrescalerMax; ++p) {
        uint32_t e = static_cast<uint32_t>(f / p);
        uint32_t b = 0;
        // Every try sets the baud on the open port itself, so the accepted one needs no further
        // call. A backend error ends the search at once instead of moving on to the next
        // prescaler.
        if (const char *err = cc->trace_backend->set_baud(cc->trace_port, static_cast<int>(e), &b))
            return err;
        if (within_3_percent(e, b)) {
            *e_out = e;
            *set_out = b;
            return nullptr;
        }
    }
    return kNoLinkSpeed;
}

// A probe generator of `clock` / n for n from its first candidate: the first generator rate
// g that a prescaler of the target clock reaches within 3 %. 0 when none does.
uint32_t search_generator(uint32_t f, uint32_t clock, uint32_t *e_out)
{
    // A prescaler can only slow the target clock, so generator rates above f are skipped: f =
    // 4000000 with clock = 9000000 starts at n = 3 (3000000). f must not be 0, which link_speed
    // rules out before it calls.
    uint64_t first = f >= clock ? 1 : ceil_div(clock, f);
    for (uint64_t n = first; n <= kDividerMax; ++n) {
        uint32_t g = static_cast<uint32_t>(clock / n);
        // Larger dividers would give 0 as well, and the divisions below need a non-zero g.
        if (g == 0)
            break;
        // Only the whole prescalers on either side of f / g can come close. With f = 16000000 and
        // clock = 9000000, n = 1 to 3 fail; n = 4 gives g = 2250000 and tries 7 and 8, and 7
        // yields 2285714, which is within the allowed 67500.
        uint64_t lo = f / g < 1 ? 1 : f / g;
        uint64_t hi = ceil_div(f, g) < kPrescalerMax ? ceil_div(f, g) : kPrescalerMax;
        for (uint64_t p = lo; p <= hi; ++p) {
            uint32_t e = static_cast<uint32_t>(f / p);
            if (within_3_percent(e, g)) {
                *e_out = e;
                return g;
            }
        }
    }
    return 0;
}

// "trace connect <f> <max>": the reason of a failure, or null with the two bauds.
const char *link_speed(cmdctrl_state_t *cc, uint32_t f, uint32_t max, uint32_t *e, uint32_t *set)
{
    *e = *set = 0;
    // To the caller any non-null return is a failure, whatever it says: this text means no link
    // was made although no backend reported an error.
    if (f == 0)
        return kRcOk;
    const stream_backend_t *be = cc->trace_backend;
    if (!be || !be->set_baud)
        return kRcOk;
    // The max of the command counts only here. With a range query, the limits come from the
    // probe's answer or from the assumed generator clock.
    if (!be->get_baud_range) {
        if (const char *err = search_prescalers(cc, f, max, e, set))
            return err;
    } else {
        uint32_t base = 0, m = 0;
        uint32_t g = 0;
        if (be->get_baud_range(cc->trace_port, &base, &m)) {
            g = search_generator(f, kGeneratorHz, e);
        } else if (base != 0) {
            // The generator clock is taken as a sixteenth of base: 48000000 gives 3000000.
            g = search_generator(f, base >> 4, e);
        } else {
            if (const char *err = search_prescalers(cc, f, m, e, set))
                return err;
            // search_prescalers has already set the port, and g is still 0 here, so this branch
            // must not reach the set_baud below.
            return *e && *set ? nullptr : kRcOk;
        }
        // search_generator only calculates; this is the call that sets the port and fills in the
        // baud the backend reports.
        if (const char *err = be->set_baud(cc->trace_port, static_cast<int>(g), set))
            return err;
        if (!g)
            *e = 0;
    }
    return *e && *set ? nullptr : kRcOk;
}

// ---- analog sources ----------------------------------------------------------------------

bool has_info(const analog_source_table_t *t, int i)
{
    // The bounds test comes first because callers pass share indexes taken from backend records,
    // which may be -1.
    return i >= 0 && i < CMDCTRL_SOURCES && t->entries[i].info != nullptr;
}

// Differs from has_info for a range folded under its head: its present flag is cleared but its
// info stays.
bool present_with_info(const analog_source_table_t *t, int i) { return has_info(t, i) && t->entries[i].present; }

void or_members(bool *into, const bool *from)
{
    for (int i = 0; i < CMDCTRL_SOURCES; ++i)
        into[i] = into[i] || from[i];
}

// The ratio between a member range and the head whose scale it converts to; 1 when the
// head is not a usable entry or the figures make no ratio.
uint32_t range_ratio(const analog_source_table_t *t, int head, const analog_source_info_t *member)
{
    if (!present_with_info(t, head))
        return 1;
    const analog_source_info_t *h = t->entries[head].info;
    // This is the member's mul / div over the head's. A head of 1/1000 and a member of 1/10 give
    // 1000 * 1 / (1 * 10) = 100. Doubles are used so that the products cannot wrap.
    double num = static_cast<double>(h->unit_div) * static_cast<double>(member->unit_mul);
    double den = static_cast<double>(h->unit_mul) * static_cast<double>(member->unit_div);
    if (den == 0)
        return 1;
    double r = std::floor(num / den + 0.5);
    // Converting a double outside the range of uint32_t is undefined, so such results, and those
    // that round to 0, fall back to 1.
    if (!std::isfinite(r) || r < 1 || r > 4294967295.0)
        return 1;
    return static_cast<uint32_t>(r);
}

void derive_power(analog_source_table_t *t, int j)
{
    // Derived sources stack above the probe's own: with highest = 5 the first is 6 and the next 7.
    // highest itself is not raised, so an index above it marks a derived source for the commands.
    int e_index = t->highest + 1 + t->derived_count;
    if (t->highest > 30 || t->derived_count >= CMDCTRL_DERIVED || e_index >= CMDCTRL_SOURCES)
        return;
    analog_source_entry_t &e = t->entries[e_index];
    // The member set is built in a local copy, so the entry stays unused if one of the early
    // returns below is taken.
    bool members[CMDCTRL_SOURCES];
    std::memcpy(members, e.members, sizeof members);
    or_members(members, t->entries[j].members);
    const analog_source_info_t *sj = t->entries[j].info;
    int partner = -1;
    for (int k = j + 1; k <= t->highest; ++k) {
        if (!present_with_info(t, k))
            continue;
        const analog_source_info_t *sk = t->entries[k].info;
        // A partner names j as its point_share but lies in another exclusion set. Only higher
        // indexes are searched; each match adds its members, and the last one found becomes the
        // partner.
        if (sk->point_share != j || sk->exclusion_set == sj->exclusion_set)
            continue;
        members[k] = true;
        or_members(members, t->entries[k].members);
        partner = k;
    }
    if (partner < 0)
        return;
    const analog_source_info_t *sp = t->entries[partner].info;
    // The pair may come in either order, but it must be one 'A' and one 'V'; two currents, for
    // example, make no power source.
    const analog_source_info_t *current = sj->unit == 'A' ? sj : sp->unit == 'A' ? sp : nullptr;
    const analog_source_info_t *voltage = sj->unit == 'V' ? sj : sp->unit == 'V' ? sp : nullptr;
    if (!current || !voltage || current == voltage)
        return;
    analog_source_info_t &d = t->derived[t->derived_count];
    std::memset(&d, 0, sizeof d);
    d.unit = 'W';
    // A description may fill its array with no terminating zero, so its length is bounded by the
    // array here and wherever it is printed.
    size_t desc_len = strnlen(current->description, sizeof current->description);
    const char *bracket = static_cast<const char *>(std::memchr(current->description, '[', desc_len));
    if (bracket) {
        // The text after the bracket is kept with its closing bracket: "Main [VDD]" has 4
        // characters left and becomes "Target power [I: VDD]".
        size_t rest = desc_len - static_cast<size_t>(bracket + 1 - current->description);
        std::snprintf(d.description, sizeof d.description, "Target power [I: %.*s", static_cast<int>(rest), bracket + 1);
    } else {
        std::snprintf(d.description, sizeof d.description, "Target power");
    }
    // Power is current times voltage, so the two scales multiply.
    d.unit_mul = sj->unit_mul * sp->unit_mul;
    d.unit_div = sj->unit_div * sp->unit_div;
    d.range_ratio = 1;
    // Looks for the highest member that is a range of some other head, and scales the power by its
    // ratio to that head. Index 0 can be left out, since ranges are only folded under a lower
    // index.
    for (int m = t->highest; m >= 1; --m) {
        if (!members[m] || !has_info(t, m))
            continue;
        const analog_source_info_t *sm = t->entries[m].info;
        if (sm->range_share == m || sm->range_share == -1)
            continue;
        d.range_ratio = range_ratio(t, sm->range_share, sm);
        d.unit_mul *= d.range_ratio;
        break;
    }
    d.cal_mul = sj->cal_mul * sp->cal_mul;
    d.cal_div = sj->cal_div * sp->cal_div;
    d.cal_offset = static_cast<int32_t>(static_cast<uint32_t>(sj->cal_offset) * static_cast<uint32_t>(sp->cal_offset));
    // With no range head of its own, a derived source fails the range_share test in do_analog_add,
    // which therefore also recognises it by its index.
    d.range_share = -1;
    d.exclusion_set = -1;
    d.point_share = j;
    std::memcpy(e.members, members, sizeof members);
    e.present = true;
    // info points into the table's own derived array, so a table copied byte for byte would still
    // point into the old one.
    e.info = &d;
    ++t->derived_count;
}

// Refreshes the tap's table through its analog backend.
const char *refresh(cmdctrl_state_t *cc, mox_state_t *state)
{
    return analog_sources_refresh(&cc->sources, cc->analog_backend, state, cc->analog_port);
}

// ---- the command rows --------------------------------------------------------------------

struct Ctx {
    cmdctrl_state_t *cc;
    mox_state_t *state;
    mox_sink_t *out;
    const char *line;
    unsigned a, b;  // the scanned numbers
};

// Each action writes its lines; true appends "OK".
typedef bool (*action_fn)(Ctx &c);

bool do_exit(Ctx &c)
{
    // Only raises the flag, which cmdctrl_done later returns to its caller, so this command still
    // gets its "OK".
    c.cc->exit = true;
    return true;
}

bool do_version(Ctx &c)
{
    reply(c.out, "%s\n", "1.0");
    return true;
}

bool do_pdusize(Ctx &c)
{
    reply(c.out, "Ignored - unimplemented\n");
    return true;
}

bool do_sync(Ctx &c)
{
    // The value waits for the next cmdctrl_pause of either stream. There is one slot: a second
    // sync before then replaces the first.
    c.cc->sync_pending = true;
    c.cc->sync_value = c.a;
    return true;
}

bool do_trace_connect(Ctx &c)
{
    // Connecting sets the baud of the port, so it is refused while trace data is being requested.
    if (!c.cc->trace.paused) {
        reply(c.out, "ERROR: Not paused\n");
        return false;
    }
    uint32_t e = 0, set = 0;
    const char *why = link_speed(c.cc, c.a, c.b, &e, &set);
    if (why) {
        // A failed attempt also drops an earlier connection, because the search may already have
        // changed the baud; "trace start" is then refused until a connect succeeds.
        c.cc->trace_connected = false;
        reply(c.out, "ERROR: Cannot establish SWO link speed (%s)\n", why);
        return false;
    }
    reply(c.out, "%u\n%u\n", e, set);
    c.cc->trace_connected = true;
    return true;
}

bool do_trace_start(Ctx &c)
{
    if (!c.cc->trace_connected) {
        reply(c.out, "ERROR: Not connected\n");
        return false;
    }
    // A repeated start is only remarked on and still ends in "OK"; "trace stop" does the same.
    if (!c.cc->trace.paused)
        reply(c.out, "(Already started)\n");
    c.cc->trace.paused = false;
    return true;
}

bool do_trace_stop(Ctx &c)
{
    if (c.cc->trace.paused)
        reply(c.out, "(Already stopped)\n");
    c.cc->trace.paused = true;
    return true;
}

bool do_trace_onpause(Ctx &c)
{
    // Stays armed until cmdctrl_pause sees that data has arrived and the flow has stopped; arming
    // it again just replaces the value.
    c.cc->trace.onpause_armed = true;
    c.cc->trace.onpause_value = c.a;
    return true;
}

bool do_analog_start(Ctx &c)
{
    if (!c.cc->analog.paused)
        reply(c.out, "(Already started)\n");
    // selected is -1 until an "analog add" has succeeded, so that command has to come first.
    if (c.cc->selected < 0)
        return error(c.out, "No source selected");
    c.cc->analog.paused = false;
    return true;
}

bool do_analog_stop(Ctx &c)
{
    if (c.cc->analog.paused)
        reply(c.out, "(Already stopped)\n");
    if (c.cc->selected < 0)
        return error(c.out, "No source selected");
    c.cc->analog.paused = true;
    return true;
}

bool do_analog_onpause(Ctx &c)
{
    c.cc->analog.onpause_armed = true;
    c.cc->analog.onpause_value = c.a;
    return true;
}

bool do_analog_list(Ctx &c)
{
    analog_source_table_t *t = &c.cc->sources;
    // A loaded table is listed as it is, without asking the probe again. When the backend cannot
    // enumerate sources, refresh reports no error and the list is just empty.
    if (!t->loaded)
        if (const char *err = refresh(c.cc, c.state))
            return error(c.out, err);
    // Runs over the whole array and not just to highest, since the derived sources lie above it.
    // The present test hides ranges folded under a head.
    for (int id = 0; id < CMDCTRL_SOURCES; ++id) {
        const analog_source_entry_t &e = t->entries[id];
        if (!e.present)
            continue;
        reply(c.out, "id=%d", id);
        if (const analog_source_info_t *i = e.info) {
            const char *trans = id > t->highest                                              ? "combined"
                                : i->cal_mul == 1 && i->cal_div == 1 && i->cal_offset == 0 ? "raw"
                                                                                           : "calibrated";
            reply(c.out, ",unit=%c,unitmul=%llu,unitdiv=%llu,trans=%s,rangeset=%d,exclusionset=%d,pointset=%d,desc=%.*s",
                  i->unit, static_cast<unsigned long long>(i->unit_mul), static_cast<unsigned long long>(i->unit_div),
                  trans, i->range_share, i->exclusion_set, i->point_share,
                  static_cast<int>(strnlen(i->description, sizeof i->description)), i->description);
        }
        reply(c.out, "\n");
    }
    return true;
}

// Stops sampling, then loads the table afresh: false (answered) when that fails.
bool stop_and_refresh(Ctx &c)
{
    // The refresh wipes and refills the table, so whatever was read from an entry before this call
    // has to be read again. A backend with no sources_stop goes straight to the reload.
    const stream_backend_t *be = c.cc->analog_backend;
    if (be->sources_stop)
        if (const char *err = be->sources_stop(c.state, c.cc->analog_port))
            return error(c.out, err);
    if (const char *err = refresh(c.cc, c.state))
        return error(c.out, err);
    return true;
}

bool do_analog_add(Ctx &c)
{
    unsigned src = c.a, hz = c.b;
    // src comes straight from the line and indexes the table below, so it is bounded first.
    if (src >= CMDCTRL_SOURCES)
        return error(c.out, kInvalidSource);
    if (!stop_and_refresh(c))
        return false;
    analog_source_table_t *t = &c.cc->sources;
    // refresh returns null both on success and when there is nothing to enumerate; only loaded
    // tells the two apart.
    if (!t->loaded)
        return error(c.out, kNoSources);
    const stream_backend_t *be = c.cc->analog_backend;
    if (!be->source_set)
        return error(c.out, kNoSourceSet);
    const analog_source_entry_t &e = t->entries[src];
    // The probe gave no description of this slot, so the number is passed on and the backend
    // decides whether to take it.
    if (!e.info) {
        if (const char *err = be->source_set(c.state, c.cc->analog_port, static_cast<int>(src), static_cast<int>(hz)))
            return error(c.out, err);
    } else {
        if (!e.present)
            return error(c.out, kInvalidSource);
        // A head or a derived source stands for all its members: head 2 with ranges 3 and 4 sets
        // 2, 3 and 4. Any other source is set alone.
        bool all = static_cast<int>(src) > t->highest || e.info->range_share == static_cast<int>(src);
        for (int m = 0; m < CMDCTRL_SOURCES; ++m) {
            if (all ? !e.members[m] : m != static_cast<int>(src))
                continue;
            if (const char *err = be->source_set(c.state, c.cc->analog_port, m, static_cast<int>(hz)))
                return error(c.out, err);
        }
    }
    // The slot that e refers to is refilled here, which is why the source is looked up again
    // below. The selection is recorded only once every set call and this reload have succeeded.
    if (const char *err = refresh(c.cc, c.state))
        return error(c.out, err);
    c.cc->selected = static_cast<int>(src);
    c.cc->selected_hz = hz;
    const analog_source_entry_t &now = t->entries[src];
    if (static_cast<int>(src) > t->highest && now.info) {
        for (int m = 0; m < CMDCTRL_SOURCES; ++m) {
            if (!now.members[m] || m > t->highest || !t->entries[m].info)
                continue;
            // Points the members at the power source and gives them its range ratio. The writes go
            // through the info pointers the backend supplied, so they change those records and not
            // a copy.
            t->entries[m].info->point_share = static_cast<int>(src);
            t->entries[m].info->range_ratio = now.info->range_ratio;
        }
    }
    return true;
}

bool do_analog_remove(Ctx &c)
{
    unsigned src = c.a;
    // Only the selected source can be removed. With nothing selected the comparison is against -1,
    // which no src within the bounds can equal.
    if (src >= CMDCTRL_SOURCES || static_cast<int>(src) != c.cc->selected)
        return error(c.out, kInvalidSourceId);
    const analog_source_table_t *t = &c.cc->sources;
    if (t->loaded && t->entries[src].info && !t->entries[src].present)
        return error(c.out, kInvalidSource);
    if (!stop_and_refresh(c))
        return false;
    if (!t->loaded)
        return error(c.out, kNoSources);
    return true;
}

bool do_analog_active(Ctx &c)
{
    // With no source selected the answer is a bare "OK", not an error.
    if (c.cc->selected >= 0)
        reply(c.out, "%d,%d\n", c.cc->selected, static_cast<int>(c.cc->selected_hz));
    return true;
}

bool do_analog_calibration(Ctx &c)
{
    unsigned src = c.a;
    if (src >= CMDCTRL_SOURCES)
        return error(c.out, kInvalidSource);
    const analog_source_table_t *t = &c.cc->sources;
    if (!t->loaded) {
        if (const char *err = refresh(c.cc, c.state))
            return error(c.out, err);
        if (!t->loaded)
            return error(c.out, kNoSources);
    }
    const analog_source_entry_t &e = t->entries[src];
    // A slot the probe did not describe also gets just "OK".
    if (!e.info)
        return true;
    if (!e.present)
        return error(c.out, kInvalidSource);
    const analog_source_info_t *i = e.info;
    // Factors 1/1 with offset 0 leave a value unchanged and count as no calibration. Otherwise mul
    // 3, div 2 and offset -5 print as x*(3/2)+(-5).
    if (i->cal_mul == 1 && i->cal_div == 1 && i->cal_offset == 0)
        reply(c.out, "cal=%s\n", "none");
    else
        reply(c.out, "cal=%s,formula=x*(%u/%u)+(%d)\n", "linear", i->cal_mul, i->cal_div, i->cal_offset);
    return true;
}

bool do_trig_list(Ctx &c)
{
    const stream_backend_t *be = c.cc->analog_backend;
    if (!be->trigger_info)
        return true;
    // The callback prints each trigger as the backend names it, so some lines may already be out
    // when an error follows.
    if (const char *err = be->trigger_info(c.state, c.cc->analog_port, cmdctrl_print_trigger, c.out))
        return error(c.out, err);
    return true;
}

bool trigger_op(Ctx &c, const char *(*stream_backend_t::*slot)(mox_state_t *, mox_value_t *, uint32_t, uint32_t *))
{
    // The member pointer picks which backend function to call, so set and clear share one path. A
    // backend that lacks it answers "OK" without doing anything, and the returned value is
    // dropped.
    auto op = c.cc->analog_backend->*slot;
    if (!op)
        return true;
    uint32_t result = 0;
    if (const char *err = op(c.state, c.cc->analog_port, c.a, &result))
        return error(c.out, err);
    return true;
}

bool do_trig_set(Ctx &c) { return trigger_op(c, &stream_backend_t::trigger_set); }
bool do_trig_clear(Ctx &c) { return trigger_op(c, &stream_backend_t::trigger_clear); }

bool do_trig_active(Ctx &c)
{
    const stream_backend_t *be = c.cc->analog_backend;
    if (!be->trigger_set)
        return true;
    uint32_t mask = 0;
    // Called with id 0 for the sake of the mask it returns. The mask starts at 0, so a call that
    // fails without writing it lists nothing before the error.
    const char *err = be->trigger_set(c.state, c.cc->analog_port, 0, &mask);
    // Each set bit is printed as its value, not its position: a mask of 5 prints 1 and 4.
    for (int bit = 0; bit < 32; ++bit)
        if (mask & (1u << bit))
            reply(c.out, "%d\n", static_cast<int>(1u << bit));
    if (err)
        return error(c.out, err);
    return true;
}

void status_stream_lines(mox_sink_t *out, const char *who, const cmdctrl_stream_state_t &s, const char *paused,
                         const char *running)
{
    reply(out, "%s: %s\n", who, s.paused ? paused : running);
    if (s.onpause_armed)
        reply(out, "%s: Sending SYNC %d on flow completion\n", who, static_cast<int>(s.onpause_value));
}

bool do_status(Ctx &c)
{
    const cmdctrl_state_t *cc = c.cc;
    if (cc->exit)
        reply(c.out, "Exiting\n");
    if (cc->trace.enabled) {
        reply(c.out, "Trace: Connection %sestablished\n", cc->trace_connected ? "" : "not ");
        status_stream_lines(c.out, "Trace", cc->trace, "Paused - not requesting SWO data",
                            "Requesting SWO data regularly");
    }
    if (cc->analog.enabled)
        status_stream_lines(c.out, "Analog", cc->analog, "Paused - not requesting data", "Requesting data regularly");
    reply(c.out, "Polling for commands every %dms\n", cc->poll_ms);
    if (cc->trace.enabled) {
        const cmdctrl_stream_state_t &t = cc->trace;
        // Reads is the sum of full and partial; empty and lost reads are not in it. The time is
        // split into seconds and milliseconds, so 12345 prints as 12.345s.
        reply(c.out,
              "Trace:\nTime %ld.%03lds\nReads %u\n - full    %u\n - partial %u\n - empty   %u\n - lost    %u\nBytes "
              "%u\nFlowing %s\n",
              static_cast<long>(t.elapsed_ms / 1000), static_cast<long>(t.elapsed_ms % 1000),
              t.counters[0] + t.counters[1], t.counters[0], t.counters[1], t.counters[2], t.counters[3], t.bytes,
              t.flowing ? "yes" : "no");
    }
    if (cc->analog.enabled) {
        const cmdctrl_stream_state_t &a = cc->analog;
        // Analog shows only the full and empty counters, so Reads and full are the same number.
        reply(c.out, "Analog:\nTime %ld.%03lds\nReads %u\n - full  %u\n - empty %u\nBytes %u\nFlowing %s\n",
              static_cast<long>(a.elapsed_ms / 1000), static_cast<long>(a.elapsed_ms % 1000), a.counters[0],
              a.counters[0], a.counters[2], a.bytes, a.flowing ? "yes" : "no");
    }
    return true;
}

void help_texts(const cmdctrl_state_t *cc, const char **trace, const char **analog)
{
    *trace = cc->trace.enabled ? kHelpTrace : "";
    *analog = cc->analog.enabled ? kHelpAnalog : "";
}

bool do_help(Ctx &c)
{
    const char *trace, *analog;
    help_texts(c.cc, &trace, &analog);
    reply(c.out, "Commands: %s%s%s\n", kHelpGeneral, trace, analog);
    return true;
}

enum class Match { Exact, Scan };
enum class Needs { None, Trace, Analog };

// conversions must equal the number of %u in text, and can be 2 at most, since row_matches
// supplies room for two numbers.
struct Row {
    Match match;
    const char *text;  // the whole line, or a scan pattern
    int conversions;
    Needs needs;
    action_fn action;
};

// The protocol, in matching order; a line that no row takes is an unknown command.
const Row kRows[] = {
    {Match::Exact, "exit", 0, Needs::None, do_exit},
    {Match::Exact, "version", 0, Needs::None, do_version},
    {Match::Scan, "pdusize %u", 1, Needs::None, do_pdusize},
    {Match::Scan, "sync %u", 1, Needs::None, do_sync},
    {Match::Scan, "trace connect %u %u", 2, Needs::Trace, do_trace_connect},
    {Match::Exact, "trace start", 0, Needs::Trace, do_trace_start},
    {Match::Exact, "trace stop", 0, Needs::Trace, do_trace_stop},
    {Match::Scan, "trace onpause %u", 1, Needs::Trace, do_trace_onpause},
    {Match::Exact, "analog start", 0, Needs::Analog, do_analog_start},
    {Match::Exact, "analog stop", 0, Needs::Analog, do_analog_stop},
    {Match::Scan, "analog onpause %u", 1, Needs::Analog, do_analog_onpause},
    {Match::Exact, "analog list", 0, Needs::Analog, do_analog_list},
    {Match::Scan, "analog add %u %u", 2, Needs::Analog, do_analog_add},
    {Match::Scan, "analog remove %u", 1, Needs::Analog, do_analog_remove},
    {Match::Exact, "analog active", 0, Needs::Analog, do_analog_active},
    {Match::Scan, "analog calibration %u", 1, Needs::Analog, do_analog_calibration},
    {Match::Exact, "analog trig_list", 0, Needs::Analog, do_trig_list},
    {Match::Scan, "analog trig_set %u", 1, Needs::Analog, do_trig_set},
    {Match::Scan, "analog trig_clear %u", 1, Needs::Analog, do_trig_clear},
    {Match::Exact, "analog trig_active", 0, Needs::Analog, do_trig_active},
    {Match::Exact, "status", 0, Needs::None, do_status},
    {Match::Exact, "help", 0, Needs::None, do_help},
    {Match::Exact, "?", 0, Needs::None, do_help},
};

// The numbers a scan row took are digits only and fit 32 bits: scanf's %u alone would take
// a sign (-1 as 4294967295) and cut a wider number to its low bits (4294967301 as 5).
bool numbers_fit(const char *pattern, const char *line)
{
    // Walks the pattern and the line together. It stops at the end of the pattern, so text after
    // the last number is not looked at.
    const char *p = pattern, *s = line;
    auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    while (*p) {
        // As in scanf, a blank in the pattern matches any run of white space, even none: "sync5"
        // reads like "sync 5".
        if (space(*p)) {
            while (space(*s))
                ++s;
            ++p;
        } else if (p[0] == '%' && p[1] == 'u') {
            while (space(*s))
                ++s;
            if (!digit(*s))
                return false;
            uint64_t v = 0;
            // Testing after each digit keeps v at or below UINT32_MAX before the next
            // multiplication, so even a very long number cannot wrap the 64 bits.
            for (; digit(*s); ++s)
                if ((v = v * 10 + static_cast<uint64_t>(*s - '0')) > UINT32_MAX)
                    return false;
            p += 2;
        } else if (*s++ != *p++) {
            // The end of the line also fails here, since its zero differs from every pattern
            // character, so s never runs past it.
            return false;
        }
    }
    return true;
}

bool row_matches(const Row &r, Ctx &c)
{
    if (r.needs == Needs::Trace && !(c.cc->trace.enabled && c.cc->trace_backend))
        return false;
    // The analog actions call through analog_backend without testing it and rely on this check. A
    // row refused here falls through to the "Unknown command" reply.
    if (r.needs == Needs::Analog && !(c.cc->analog.enabled && c.cc->analog_backend))
        return false;
    if (r.match == Match::Exact)
        return std::strcmp(c.line, r.text) == 0;
    unsigned a = 0, b = 0;
    int n = std::sscanf(c.line, r.text, &a, &b);
    if (n != r.conversions || !numbers_fit(r.text, c.line))
        return false;
    c.a = a;
    c.b = b;
    return true;
}

void copy_progress(cmdctrl_stream_state_t *s, uint64_t counters01, uint64_t counters23, bool flowing, uint32_t bytes,
                   int64_t elapsed_ms)
{
    s->bytes = bytes;
    s->elapsed_ms = elapsed_ms;
    // Each argument packs two counters, the lower-numbered one in the low half: counters01 =
    // 0x0000000200000005 gives 5 full and 2 partial reads.
    s->counters[0] = static_cast<uint32_t>(counters01);
    s->counters[1] = static_cast<uint32_t>(counters01 >> 32);
    s->counters[2] = static_cast<uint32_t>(counters23);
    s->counters[3] = static_cast<uint32_t>(counters23 >> 32);
    s->flowing = flowing;
}

cmdctrl_stream_state_t *stream_of(cmdctrl_state_t *cc, const char *name)
{
    // Every name but "trace", a null one included, selects the analog stream.
    return name && std::strcmp(name, "trace") == 0 ? &cc->trace : &cc->analog;
}

void send_marker(cmdctrl_state_t *cc, uint32_t value)
{
    // The marker is the value's four bytes in the machine's own byte order. With no writer it is
    // dropped silently, yet the callers still clear their request.
    uint64_t written = 0;
    if (cc->marker.write)
        cc->marker.write(cc->marker.user, &value, 4, &written);
}

}  // namespace

void cmdctrl_state_init(cmdctrl_state_t *cc, mox_source_t *input, cmdctrl_handler_fn handler, void *user)
{
    // Zeroing also leaves initialised false, which makes the first poll bind the backends. The -1
    // values below are needed because 0 is a valid source id.
    std::memset(cc, 0, sizeof *cc);
    cc->poll_ms = 1;
    cc->trace.paused = true;
    cc->analog.paused = true;
    cc->sources.highest = -1;
    cc->selected = -1;
    cc->input = input;
    cc->handler = handler;
    cc->handler_user = user;
}

void cmdctrl_poll(void *data, spool_ports_t *ports, FILE *status, mox_state_t *state, outformat_hook_t *marker)
{
    auto *cc = static_cast<cmdctrl_state_t *>(data);
    if (!cc)
        return;
    // Runs once: ports or a marker passed on later calls are ignored. The marker hook is copied,
    // but what its user pointer refers to must outlive the state.
    if (!cc->initialised) {
        if (ports) {
            cc->trace_backend = ports->trace_backend;
            cc->trace_port = ports->trace_port;
            cc->analog_backend = ports->analog_backend;
            cc->analog_port = ports->analog_port;
        }
        cc->trace.enabled = cc->trace_backend != nullptr;
        cc->analog.enabled = cc->analog_backend != nullptr;
        if (marker)
            cc->marker = *marker;
        cc->initialised = true;
    }
    uint8_t at_end = 0, ready = 0;
    if (!mox_source_poll(cc->input, &at_end, &ready)) {
        if (status)
            std::fprintf(status, "%s: getavail failed!\n", mox_codeid());
        // Losing the command input ends the capture, as nothing could steer it any longer.
        cc->exit = true;
    } else if (at_end) {
        // End of input is tested before ready, so the handler is not called once the end is
        // reported.
        cc->exit = true;
    } else if (ready && cc->handler) {
        cc->handler(cc, state, status, cc->handler_user);
    }
    // Sleeps only while both streams are paused, so that an idle loop does not spin and an active
    // one is not slowed. A disabled stream counts as paused, since its start command never
    // matches.
    if (cc->trace.paused && cc->analog.paused && !cc->exit)
        (state && state->sleep_hook ? state->sleep_hook : mox_sleep_ms)(cc->poll_ms);
}

bool cmdctrl_pause(void *data, const stream_backend_t *, const char *name, uint64_t counters01, uint64_t counters23,
                   bool flowing, uint32_t bytes, int64_t elapsed_ms)
{
    auto *cc = static_cast<cmdctrl_state_t *>(data);
    cmdctrl_stream_state_t *s = stream_of(cc, name);
    copy_progress(s, counters01, counters23, flowing, bytes, elapsed_ms);
    // The request is shared by both streams, so the marker goes out once, from whichever calls
    // first, and ahead of any onpause marker.
    if (cc->sync_pending) {
        send_marker(cc, cc->sync_value);
        cc->sync_pending = false;
    }
    // Fires once, when bytes have arrived and the flow has stopped; a stream that has not
    // delivered anything yet stays armed.
    if (s->onpause_armed && bytes > 0 && !flowing) {
        send_marker(cc, s->onpause_value);
        s->onpause_armed = false;
    }
    return s->paused;
}

bool cmdctrl_done(void *data, const stream_backend_t *, const char *name, uint64_t counters01, uint64_t counters23,
                  bool flowing, uint32_t bytes, int64_t elapsed_ms)
{
    auto *cc = static_cast<cmdctrl_state_t *>(data);
    copy_progress(stream_of(cc, name), counters01, counters23, flowing, bytes, elapsed_ms);
    // Both streams get the same flag, so a single "exit" ends the two of them.
    return cc->exit;
}

void cmdctrl_answer(cmdctrl_state_t *cc, mox_state_t *state, const char *line, mox_sink_t *out)
{
    // An empty line gets no reply at all, not even "OK".
    if (!cc || !line || !line[0])
        return;
    Ctx c{cc, state, out, line, 0, 0};
    // The first row that takes the line wins and ends the search, so row order matters when a line
    // could fit two patterns.
    for (const Row &r : kRows) {
        if (!row_matches(r, c))
            continue;
        // An action that returns false has already written its own error line.
        if (r.action(c))
            reply(out, "OK\n");
        // Flushed after each answer, so that a program waiting for the reply does not hang on
        // buffered text.
        if (out)
            mox_sink_flush(out);
        return;
    }
    const char *trace, *analog;
    help_texts(cc, &trace, &analog);
    reply(out, "Unknown command: '%s' try %s%s%s\n", line, kHelpGeneral, trace, analog);
    if (out)
        mox_sink_flush(out);
}

void cmdctrl_command(cmdctrl_state_t *cc, mox_state_t *state, FILE *, void *user)
{
    // user points to a sink pointer that is read afresh for every line, so its owner can change
    // the sink between commands.
    mox_sink_t *out = user ? *static_cast<mox_sink_t **>(user) : nullptr;
    char line[CMDCTRL_LINE];
    // A failed read raises the exit flag, just as the poll does when the input is lost.
    if (mox_source_readline(cc->input, line, sizeof line) < 0) {
        reply(out, "No commands stream - closing\n");
        cc->exit = true;
        return;
    }
    cmdctrl_answer(cc, state, line, out);
}

void analog_source_seen(void *table, int index, analog_source_info_t *info)
{
    auto *t = static_cast<analog_source_table_t *>(table);
    // Indexes outside the table are ignored, so a backend with more sources than there are slots
    // cannot write past the array.
    if (!t || index < 0 || index >= CMDCTRL_SOURCES)
        return;
    t->entries[index].present = true;
    // The pointer is kept, not the record, so the backend's info has to stay valid for as long as
    // the table is used. Sources may come in any order; a repeated index replaces the earlier
    // entry.
    t->entries[index].info = info;
    if (index > t->highest)
        t->highest = index;
}

const char *analog_sources_refresh(analog_source_table_t *t, const stream_backend_t *backend, mox_state_t *state,
                                   mox_value_t *port)
{
    if (!t)
        return nullptr;
    // 1. Clear.
    std::memset(t, 0, sizeof *t);
    // Index 0 is a real source, so -1 stands for none and makes the loops up to highest do
    // nothing.
    t->highest = -1;
    // 2. Enumerate.
    if (!backend || !backend->source_info)
        return nullptr;
    // On an error the sources seen so far stay in the table, but loaded remains false, so users of
    // the table must test loaded too.
    if (const char *err = backend->source_info(state, port, analog_source_seen, t))
        return err;
    // 3. The ranges of one measurement gather under their head.
    for (int i = 0; i <= t->highest; ++i) {
        // A head is a source whose range_share is its own index.
        if (!present_with_info(t, i) || t->entries[i].info->range_share != i)
            continue;
        t->entries[i].members[i] = true;
        for (int r = i + 1; r <= t->highest; ++r) {
            if (!present_with_info(t, r) || t->entries[r].info->range_share != i)
                continue;
            // Hides the range from listing and pairing but keeps its info, which derive_power
            // needs for the range ratio. With head 2 and range 3, entry 2 ends up with members 2
            // and 3.
            t->entries[r].present = false;
            t->entries[i].members[r] = true;
        }
    }
    // 4-5. Current and voltage pairs give power sources.
    int highest = t->highest;
    // Pairing has to follow the folding: the heads' member sets are complete by then, and folded
    // ranges no longer qualify as partners.
    for (int j = 0; j <= highest; ++j)
        if (present_with_info(t, j) && t->entries[j].info->point_share == j)
            derive_power(t, j);
    // 6.
    t->loaded = true;
    return nullptr;
}

void cmdctrl_print_trigger(void *user, int id, const analog_trigger_info_t *info)
{
    auto *out = static_cast<mox_sink_t *>(user);
    // A trigger without details is left out of the list and does not end it.
    if (!info)
        return;
    reply(out, "id=%d,gpio=%d_%d,type=%d,desc=%.*s\n", id, info->gpio[0], info->gpio[1], info->type,
          static_cast<int>(strnlen(info->description, sizeof info->description)), info->description);
}
