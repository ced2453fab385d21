// The session driver's reach into the target-access, part-data and flash objects (see
// session_target.h): one probe interface and one chip object per session, the part
// information reader of the set-up step, and the operations of the dispatch table.
#include "gdb_stub_exe/session_target.h"

#include <cstdio>

#include "expat_xml/part_apply.h"
#include "expat_xml/part_search.h"
#include "expat_xml/xml_parse_info.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/session_script.h"
#include "gdb_stub_exe/chip_service.h"
#include "gdb_stub_exe/pending_services.h"
#include "processor/chip_supp.h"
#include "processor/dap_stride.h"
#include "processor/emu_if_pellow.h"
#include "processor/rom_list.h"

// Holds what one session owns. The chip is built on the probe interface and deletes it, so emu is
// a second pointer to an object that chip owns and must keep matching chip->mEmu. The reader
// exists only between session_target_reader_open and session_target_reader_close, or until the
// session closes.
struct session_target_t {
    Emu_if_pellow* emu = nullptr;
    Chip_supp* chip = nullptr;
    XML_InfoListParse* reader = nullptr;
    // Only remembered here; session_target_connect hands it to the chip, so a change after
    // connecting has no effect on that connection.
    bool vector_catch = false;
};

namespace {

// Carries the typed callback and its table through the untyped context pointer of the region
// enumeration.
struct memory_ctx_t {
    session_memory_fn fn;
    flash_regions_t* table;
};

bool memory_thunk(void* ctx, const char* name, uint32_t base, uint32_t size, const char* driver) {
    auto* m = static_cast<memory_ctx_t*>(ctx);
    // An empty driver text stays empty: such a memory shares the default flash driver.
    return m->fn(m->table, name, base, size, driver != nullptr ? driver : "");
}

}  // namespace

session_target_t* session_target_open(Gdb_remote* config) {
    auto* s = new session_target_t;
    // The probe interface has to come first because the chip's constructor takes it.
    s->emu = new Emu_if_pellow(config);
    s->chip = new Chip_supp(s->emu, config);
    return s;
}

void session_target_close(session_target_t* s) {
    if (s == nullptr) return;
    // Deleting a null reader is harmless, so the reader need not have been closed beforehand.
    delete s->reader;
    if (s->chip != nullptr)
        delete s->chip;  // its memory layer deletes the probe interface
    else
        delete s->emu;
    delete s;
}

// Tells whether the chip still uses the probe interface that the session remembers; it needs a
// chip, as there is no null check.
bool session_target_consistent(session_target_t* s) { return s->chip->mEmu == s->emu; }

// Copies the state of probe, chip and session into a flat view, so that callers need not know
// those classes. It is a snapshot: later changes show only after another call.
void session_target_view(session_target_t* s, session_probe_view_t* v) {
    const Emu_if_pellow* e = s->emu;
    const Chip_supp* c = s->chip;
    v->initialised = e->initialised;
    v->state = e->state;
    v->prev_state = e->prev_state;
    v->probe_number = e->probe_number;
    v->dp_id = e->dp_id;
    v->info = e->probe_info;
    v->last_error_code = e->last_error_code;
    v->last_error = e->last_error;
    v->sticky = e->sticky;
    v->ap_index = e->ap_index;
    v->rtck = e->rtck;
    v->attach = e->attach;
    // The probe is asked for its protocol only once it is initialised; before that the view
    // reports 0.
    v->wire_protocol = e->initialised ? s->emu->EmuGetWireProtocol() : 0;
    v->cpuid = c->cpuid;
    v->ap_selected = c->selected;
    v->selected_ap = c->selected_ap;
    v->speed_tested = c->speed_tested;
    v->speed_adjustments = c->overrun_retries;
    v->chip_error = c->fault_text;
    v->vector_catch = s->vector_catch;
}

void session_target_set_clock(session_target_t* s, int khz, int pll_khz) {
    s->chip->xtal_khz = khz;
    s->chip->pll_khz = pll_khz;
}

// Chip reports, processor messages and probe messages all go through the same relay, so they come
// out with the same tags. Run-state changes go to run_state_marker instead.
void session_target_set_callbacks(session_target_t* s, bool progress, bool log_progress) {
    s->chip->SetReportCallback(chip_message_relay);
    s->chip->progress = progress;
    s->chip->log_progress = log_progress;
    s->chip->PrcSetMessageCallback(chip_message_relay);
    s->chip->PrcSetStateCallback(run_state_marker);
    s->emu->SetMessageCallback(chip_message_relay);
}

void session_target_set_reset_hold(session_target_t* s, int ms) { s->emu->reset_pulse_ms = ms; }

int session_target_hard_wire_reset(session_target_t* s) { return hard_wire_reset(s->chip); }

void session_target_set_vector_catch(session_target_t* s, bool on) { s->vector_catch = on; }

// The caller's array must hold at least ten values, because all ten are copied unconditionally.
void session_target_set_flash_protect(session_target_t* s, const int values[10]) {
    for (int i = 0; i < 10; i++) s->chip->flash_protect[i] = values[i];
}

bool session_target_load_support(session_target_t* s) { return s->chip->LoadSupportPlugin(); }

errmsg_t session_target_connect(session_target_t* s, int, bool* was_stopped, bool* was_reset) {
    // PrcConnect reports through bytes while the callers want bools. Starting from zero makes a
    // flag that the connect leaves unset read as false, and both outputs are written even when an
    // error text is returned.
    std::uint8_t halted = 0, reset_seen = 0;
    errmsg_t e = s->chip->PrcConnect(s->vector_catch, true, &halted, &reset_seen, -1);
    *was_stopped = halted != 0;
    *was_reset = reset_seen != 0;
    return e;
}

void session_target_rom_list(session_target_t* s, bool detail) { rom_table_list(s->chip, detail); }

void session_target_reader_open(session_target_t* s) {
    // Opening again replaces the earlier reader, which is deleted first so that it does not leak.
    delete s->reader;
    // The reader is made for the vendor and part held in the chip at this moment, so the part must
    // be chosen before this call; after a change of part it has to be opened again.
    s->reader = new XML_InfoListParse(s->chip->part.vendor, s->chip->part.part);
}

void session_target_reader_close(session_target_t* s) {
    delete s->reader;
    // Clearing the pointer makes a second close, or the delete in session_target_close, harmless.
    s->reader = nullptr;
}

// Uses whatever reader is open, so session_target_reader_open belongs before this step and the
// close after the steps that still read from it.
errmsg_t session_target_setup(session_target_t* s) { return s->chip->SetupChip(s->reader, 0, nullptr); }

const char* session_target_enumerate(session_target_t* s, session_memory_fn fn,
                                     flash_regions_t* table) {
    // The context lives on this stack frame, so it is valid only while the enumeration runs;
    // memory_thunk unpacks it for each memory and passes the table on to fn.
    memory_ctx_t ctx{fn, table};
    return enumerate_memory_regions(&s->chip->part, s->reader, memory_thunk, &ctx);
}

// Applies the part's peripheral link, and on success loads the part's peripheral information.
// Returns null on success, otherwise the error text.
const char* session_target_periph_link(session_target_t* s) {
    const char* e = apply_periph_link(&s->chip->part, s->reader);
    // This compares pointers, not text: only the very constant DAP_STRIDE_NO_MEMORY leads to the
    // retry, and any other error goes straight to the return below.
    if (e == DAP_STRIDE_NO_MEMORY) {
        // No memory to measure the stride on (the note is printed and the stride keeps its
        // default): the set-up goes on, or the flash regions would never be registered and
        // every flash operation would fail with "no flash configured".
        chip_part_data_t& part = s->chip->part;
        // The hook is taken out for the second attempt only, so that the attempt skips the
        // measurement, and is put back whether or not it succeeds; a later call then measures
        // again.
        const auto stride_hook = part.hooks.dap_stride_setup;
        part.hooks.dap_stride_setup = nullptr;
        e = apply_periph_link(&part, s->reader);
        part.hooks.dap_stride_setup = stride_hook;
    }
    // Covers both attempts: a first error that was not retried, or an error from the retry itself.
    if (e != nullptr) return e;
    // The link is known only now: the part's peripheral file fills the register view
    // (once per chip; a part without one, or a file that cannot be read, leaves it empty).
    load_part_info(&s->chip->part);
    return nullptr;
}

// The returned frequency is not used here; the call is made for what it does within the chip
// object.
void session_target_clock_query(session_target_t* s) { s->chip->GetClockFreq(); }

bool session_target_register_regions(session_target_t* s, flash_regions_t* table) {
    return flash_regions_register(table, s->chip);
}

bool session_target_set_area(session_target_t* s, const char* area, uint32_t* base, uint32_t* size) {
    return set_flash_area(s->chip, area, base, size);
}

bool session_target_has_chip_name(session_target_t* s) { return s->chip->chipname[0] != '\0'; }

void session_target_give_to_gdb(session_target_t* s, Gdb_sp_rem* gdb) {
    // The server receives a plain pointer and the session still deletes the chip in
    // session_target_close, so the server must not use it after that. Without a server there is
    // nothing to do.
    if (gdb != nullptr) gdb->SetProcessor(s->chip);
}

errmsg_t session_target_reset(session_target_t* s) { return reset_target(s->chip, 1); }

errmsg_t session_target_terminate_server(session_target_t* s) { return s->emu->EmuTerminateServer(); }

bool session_target_gdb_session(session_target_t* s, const char* program, int swv_port, local_io_t* lio) {
    return gdb_server_session(program, s->chip, swv_port, lio);
}

bool session_target_erase(session_target_t* s, uint32_t base, bool mass) { return erase_flash(s->chip, base, mass); }

bool session_target_load(session_target_t* s, const char* file, bool elf, uint32_t base, bool mass_allowed,
                         bool mass_requested, bool target_log) {
    return load_file(s->chip, file, elf, base, mass_allowed, mass_requested, target_log, nullptr);
}

bool session_target_local_io_session(session_target_t* s, local_io_t* lio, int iowait, int swv_port) {
    return local_io_session(s->chip, lio, iowait, swv_port);
}

bool session_target_blank_check_file(session_target_t* s, const char* file, bool elf, uint32_t base) {
    return blank_check_file(s->chip, file, elf, base);
}

errmsg_t session_target_blank_check(session_target_t* s, uint32_t base, uint32_t size) {
    // The largest 32-bit size is a marker for the whole flash, and base is then ignored. Base
    // 0x1000 with size 0x200 checks just that range.
    if (size == 0xFFFFFFFFu) return blank_check_all(s->chip);
    return blank_check_range(s->chip, base, size);
}

bool session_target_verify(session_target_t* s, const char* file, bool elf, uint32_t base) {
    return verify_file(s->chip, file, elf, base);
}

bool session_target_dump(session_target_t* s, const char* file, uint32_t base, uint32_t size) {
    return dump_flash(s->chip, file, base, size);
}

// Passes msg_print as the output function, so the listing goes through the same printer as the
// messages of the relay.
void session_target_print_regions(session_target_t* s) { print_flash_regions(msg_print, "", s->chip); }

int session_target_script(session_target_t* s, chip_params_t* cp, Gdb_remote* gr, Gdb_sp_rem* gdb,
                          int word_count, const char** words) {
    // The script session may replace the chip object; the session deletes what it holds then.
    int rc = session_script_run(s->chip, cp, gr, gdb, word_count, words);
    // Takes the probe pointer again from the chip that is now held; otherwise emu could still
    // point to the interface of a replaced chip, and session_target_view or
    // session_target_set_reset_hold would use it. The cast is unchecked, so a replacement chip
    // must also be built on an Emu_if_pellow.
    if (s->chip != nullptr) s->emu = static_cast<Emu_if_pellow*>(s->chip->mEmu);
    return rc;
}
