// The in-process GDB client's calls: each finds its packet's row in the server's packet
// table, runs it through the server's in-process entry (which refuses what a running
// target refuses, as the packet processor does), logs what the `ctrl` switches ask for
// and decodes the reply with the bounded cursor. Failures leave their text through the
// client's error sink; a data abort's bare "!!" becomes a readable text first.
#include "dbgtool_script/gdb_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

const char GDBC_ERR_REG_UNKNOWN[] = "register ID is unknown";
const char GDBC_ERR_REG_TOO_LARGE[] = "register size is too large to read";
const char GDBC_ERR_REG_NO_DATA[] = "no data returned when reading register";
const char GDBC_ERR_REG_BAD_HEX[] = "non-hex or wrong size hex data returned";
const char GDBC_ERR_BAD_REPLY[] = "unexpected reply from the GDB server";
const char GDBC_ERR_DATA_ABORT[] = "Ee(24). Data abort on memory access.";

namespace {

#define REG4(name, id) {name, id, 4}
#define CORE_ROWS                                                                                           \
    REG4("R0", 0), REG4("R1", 1), REG4("R2", 2), REG4("R3", 3), REG4("R4", 4), REG4("R5", 5), REG4("R6", 6), \
        REG4("R7", 7), REG4("R8", 8), REG4("R9", 9), REG4("R10", 10), REG4("R11", 11), REG4("R12", 12),      \
        REG4("R13", 13), REG4("R14", 14), REG4("R15", 15), REG4("F0", 16), REG4("F1", 17), REG4("F2", 18),   \
        REG4("F3", 19), REG4("F4", 20), REG4("F5", 21), REG4("F6", 22), REG4("F7", 23), REG4("CYC", 24),     \
        REG4("XPSR", 25)
#define D_ROWS(first, step)                                                                                    \
    {"D0", first, 8}, {"D1", first + step, 8}, {"D2", first + 2 * step, 8}, {"D3", first + 3 * step, 8},       \
        {"D4", first + 4 * step, 8}, {"D5", first + 5 * step, 8}, {"D6", first + 6 * step, 8},                 \
        {"D7", first + 7 * step, 8}, {"D8", first + 8 * step, 8}, {"D9", first + 9 * step, 8},                 \
        {"D10", first + 10 * step, 8}, {"D11", first + 11 * step, 8}, {"D12", first + 12 * step, 8},           \
        {"D13", first + 13 * step, 8}, {"D14", first + 14 * step, 8}, {"D15", first + 15 * step, 8}

const regtab_entry_t REGS_KIND1[] = {CORE_ROWS, {nullptr, -1, 0}};
const regtab_entry_t REGS_KIND2[] = {CORE_ROWS, D_ROWS(45, 2), {nullptr, -1, 0}};
const regtab_entry_t REGS_KIND3[] = {CORE_ROWS, {nullptr, -1, 0}};
const regtab_entry_t REGS_KIND4[] = {CORE_ROWS, D_ROWS(50, 2), {nullptr, -1, 0}};

#undef D_ROWS
#undef CORE_ROWS
#undef REG4

// The Cortex-M parts whose register layout carries the double registers.
bool fp_capable_part(std::uint32_t part) {
    switch (part) {
    case 0xC20: case 0xC60: case 0xC23: case 0xC24: case 0xC27: case 0xD20: case 0xD21:
        return true;
    default:
        return false;
    }
}

void vsay(gdb_client_t& c, const char* format, va_list args) {
    if (c.message == nullptr) return;
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        c.message(c.message_context, small);
    } else {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(n));
        c.message(c.message_context, text.c_str());
    }
    va_end(again);
}

// An unconditional message.
__attribute__((format(printf, 2, 3))) void say(gdb_client_t& c, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(c, format, args);
    va_end(args);
}

// A log line when its switch is on.
__attribute__((format(printf, 3, 4))) void log_if(gdb_client_t& c, int which, const char* format, ...) {
    if (!c.ctrl[which]) return;
    va_list args;
    va_start(args, format);
    vsay(c, format, args);
    va_end(args);
}

Chip_supp* chip_of(const gdb_client_t& c) { return c.server != nullptr ? c.server->processor : nullptr; }

// The reply as text for messages (it ends at its first NUL byte).
const char* reply_text(const gdb_client_t& c) { return c.reply != nullptr ? c.reply.get() : ""; }

// Runs the packet's row on the server; on success the cursor stands at the reply's start.
bool invoke(gdb_client_t& c, char letter, const char* long_name, char command, std::int32_t a, std::uint64_t v,
            std::uint32_t count, const std::uint8_t* data, const char** error) {
    c.reply_length = 0;
    reply_rewind(c.cursor, nullptr, 0);
    if (c.server == nullptr || c.reply == nullptr) {
        *error = GDB_ERR_TARGET;
        return false;
    }
    c.reply[0] = 0;
    const GdbPacketEntry* entry = gdb_packet_find(letter, long_name);
    const bool ok = c.server->CallPacket(entry, command, a, v, count, data, c.reply.get(), Gdb_sp_rem::REPLY_SIZE,
                                         &c.reply_length, error);
    if (ok) reply_rewind(c.cursor, c.reply.get(), c.reply_length);
    return ok;
}

}  // namespace

const char* gdbc_memory_error(const gdb_client_t& c, const char* error) {
    if (error == nullptr || std::strcmp(error, GDB_DATA_ABORT) != 0) return error;
    Chip_supp* chip = chip_of(c);
    if (chip != nullptr && chip->fault_text[0] != '\0') return chip->fault_text;
    return GDBC_ERR_DATA_ABORT;
}

namespace {

// Reads of a halted target may be served by the server's read cache.
const char* cached_mark(const gdb_client_t& c, bool read) {
    const Chip_supp* chip = chip_of(c);
    if (c.server == nullptr || chip == nullptr || !c.server->cache_reads) return "";
    if (read && (!chip->halted || c.server->running)) return "";
    return " (cached)";
}

std::int32_t address_arg(std::uint32_t address) { return static_cast<std::int32_t>(address); }

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The generic log forms of the calls without their own: packet name and description.
bool simple_call(gdb_client_t& c, const char* name, const char* description, char letter, const char* long_name,
                 char command, std::int32_t a, std::uint64_t v, std::uint32_t count, const std::uint8_t* data) {
    log_if(c, GDBC_LOG_ISSUE, "command '%s' (%s)\n", name, description);
    const char* error = nullptr;
    if (!invoke(c, letter, long_name, command, a, v, count, data, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command '%s' (%s) failed - %s\n", name, description, error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command '%s' (%s) returns '%s'\n", name, description, reply_text(c));
    return true;
}

bool memory_write(gdb_client_t& c, char letter, std::uint32_t address, const std::uint8_t* data,
                  std::uint32_t length) {
    log_if(c, GDBC_LOG_ISSUE, "command '%c' (write %d bytes at 0x%X)\n", letter, static_cast<int>(length), address);
    const char* cached = cached_mark(c, false);
    const char* error = nullptr;
    if (!invoke(c, letter, nullptr, letter, address_arg(address), length, length, data, &error)) {
        error = gdbc_memory_error(c, error);
        log_if(c, GDBC_LOG_ERRORS, "command '%c' (write %d bytes at 0x%X) failed%s - %s\n", letter,
               static_cast<int>(length), address, cached, error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command '%c' chip %p sent%s '%s'\n", letter, static_cast<void*>(chip_of(c)), cached,
           reply_text(c));
    return true;
}

template <typename Call>
bool paged(std::uint32_t address, std::uint32_t length, Call call) {
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint32_t at = address + done;
        std::uint32_t piece = GDBC_PAGE - at % GDBC_PAGE;
        if (piece > length - done) piece = length - done;
        if (!call(at, done, piece)) return false;
        done += piece;
    }
    return true;
}

// The flash calls' log forms.
bool flash_call(gdb_client_t& c, const char* name, const char* description, const char* long_name, char command,
                std::uint32_t address, std::uint32_t length, bool ranged, std::uint64_t v, std::uint32_t count,
                const std::uint8_t* data) {
    char what[96];
    if (ranged)
        std::snprintf(what, sizeof what, "%s %d bytes at 0x%X", description, static_cast<int>(length), address);
    else
        std::snprintf(what, sizeof what, "%s", description);
    log_if(c, GDBC_LOG_ISSUE, "command '%s' (%s)\n", name, what);
    const char* error = nullptr;
    if (!invoke(c, 'v', long_name, command, address_arg(address), v, count, data, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command '%s' (%s) failed - %s\n", name, what, error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command '%s' (%s) replied '%s'\n", name, what, reply_text(c));
    return true;
}

bool transfer(gdb_client_t& c, const char* name, const char* description, const char* long_name, char command,
              char* buffer, std::size_t* n) {
    const std::uint32_t offset = 0, length = static_cast<std::uint32_t>(GDBC_RESULT_SIZE);
    log_if(c, GDBC_LOG_ISSUE, "command '%s' (%s 0x%X[0x%X])\n", name, description, offset, length);
    const char* error = nullptr;
    if (!invoke(c, 'q', long_name, command, static_cast<std::int32_t>(offset), length, 0, nullptr, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command '%s' (%s 0x%X[0x%X]) failed - %s\n", name, description, offset, length,
               error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command '%s' returns '%s' (len %d)\n", name, reply_text(c),
           static_cast<int>(c.reply_length));
    return gdbc_decode_transfer(c, name, c.cursor, buffer, GDBC_RESULT_SIZE, n);
}

}  // namespace

bool gdbc_init(gdb_client_t& c, Gdb_sp_rem* server) {
    c.server = server;
    if (c.reply == nullptr) c.reply.reset(new (std::nothrow) char[Gdb_sp_rem::REPLY_SIZE]);
    if (c.reply == nullptr) return false;
    c.reply[0] = 0;
    c.reply_length = 0;
    reply_rewind(c.cursor, nullptr, 0);
    return true;
}

void gdbc_fail(gdb_client_t& c, const char* text) {
    if (c.set_error != nullptr) c.set_error(text != nullptr ? text : GDB_ERR_TARGET);
}

// ---- register tables ---------------------------------------------------------------------------

int gdbc_reg_kind(const Chip_supp* chip) {
    if (chip == nullptr || !chip->identified) return 4;
    const std::uint32_t word = chip->mEmu != nullptr ? chip->mEmu->dp_id : 0;
    if ((word & 0xFFF00F) == 0x92600F || (word & 0xFFF00F) == 0x96800B || (word & 0xF00F0F) == 0x900F0F) return 2;
    if (!fp_capable_part(chip->cpuid)) return 1;
    return chip->has_fp ? 4 : 3;
}

const regtab_entry_t* gdbc_reg_table(int kind) {
    switch (kind) {
    case 1: return REGS_KIND1;
    case 2: return REGS_KIND2;
    case 3: return REGS_KIND3;
    default: return REGS_KIND4;
    }
}

const regtab_entry_t* gdbc_regtab(const gdb_client_t& c) { return gdbc_reg_table(gdbc_reg_kind(chip_of(c))); }

const regtab_entry_t* gdbc_reg_find(const regtab_entry_t* table, std::int64_t id) {
    for (const regtab_entry_t* r = table; r->id >= 0; ++r)
        if (r->id == id) return r;
    return nullptr;
}

// ---- registers ---------------------------------------------------------------------------------

bool gdbc_read_regs(gdb_client_t& c, std::uint32_t* block) {
    log_if(c, GDBC_LOG_ISSUE, "command 'g' (read regs)\n");
    const char* error = nullptr;
    if (!invoke(c, 'g', nullptr, 'g', -1, 0, 0, nullptr, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command 'g' (read regs) failed - %s\n", error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command 'g' (read regs) chip %p returns '%s'\n", static_cast<void*>(chip_of(c)),
           reply_text(c));
    return gdbc_decode_regs(c, c.cursor, block);
}

bool gdbc_decode_regs(gdb_client_t& c, GdbReply& r, std::uint32_t* block) {
    const char* text = r.text != nullptr ? r.text : "";
    const int shown = static_cast<int>(r.length);
    std::uint8_t bytes[64];
    if (!reply_hex_exact(r, bytes, 64)) {
        say(c, "command 'g' non-hex initial return - '%.*s' (needed %d bytes)\n", shown, text, 64);
        gdbc_fail(c, GDBC_ERR_BAD_REPLY);
        return false;
    }
    std::uint8_t xpsr[4];
    if (!reply_skip(r, 100) || !reply_hex_exact(r, xpsr, 4)) {
        say(c, "command 'g' non-hex final return - '%.*s' (needed %d bytes)\n", shown, text, 4);
        gdbc_fail(c, GDBC_ERR_BAD_REPLY);
        return false;
    }
    for (int i = 0; i < 16; ++i) block[i] = le32(bytes + 4 * i);
    block[GDBC_XPSR_WORD] = le32(xpsr);
    return true;
}

bool gdbc_write_regs(gdb_client_t& c, const std::uint32_t* block) {
    std::uint8_t bytes[4 * GDBC_REG_WORDS];
    for (int i = 0; i < GDBC_REG_WORDS; ++i) put_le32(bytes + 4 * i, block[i]);
    log_if(c, GDBC_LOG_ISSUE, "command 'G' (write regs)\n");
    const char* error = nullptr;
    if (!invoke(c, 'G', nullptr, 'G', -1, 0, sizeof bytes, bytes, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command 'G' (write regs) failed - %s\n", error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command 'G' (write regs) chip %p replied '%s'\n", static_cast<void*>(chip_of(c)),
           reply_text(c));
    return true;
}

namespace {

// The handler's register number: ids beyond its 32-bit argument are none it knows.
std::int32_t reg_arg(std::int64_t id) { return id >= 0 && id <= 0x7FFFFFFF ? static_cast<std::int32_t>(id) : -1; }

}  // namespace

bool gdbc_read_reg(gdb_client_t& c, std::int64_t id, std::uint8_t* buffer, int size) {
    const regtab_entry_t* row = gdbc_reg_find(gdbc_regtab(c), id);
    const int n = static_cast<int>(id);
    if (row == nullptr) {
        say(c, "command 'p' register ID (#%d) is unknown\n", n);
        gdbc_fail(c, GDBC_ERR_REG_UNKNOWN);
        return false;
    }
    if (row->size > size) {
        say(c, "command 'p' register %d data too large (%d > %d)\n", n, row->size, size);
        gdbc_fail(c, GDBC_ERR_REG_TOO_LARGE);
        return false;
    }
    log_if(c, GDBC_LOG_ISSUE, "command 'p' (read reg %d)\n", n);
    const char* error = nullptr;
    if (!invoke(c, 'p', nullptr, 'p', reg_arg(id), 0, 0, nullptr, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command 'p' (read reg id#%d) failed - %s\n", n, error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command 'p' (read reg id#%d) chip %p returns '%s' (%d chars)\n", n,
           static_cast<void*>(chip_of(c)), reply_text(c), static_cast<int>(c.reply_length));
    if (reply_at_end(c.cursor)) {
        say(c, "command 'p' return no hex data for reg id#%d (needed %d bytes of hex)\n", n, row->size);
        gdbc_fail(c, GDBC_ERR_REG_NO_DATA);
        return false;
    }
    if (!reply_hex_exact(c.cursor, buffer, static_cast<std::size_t>(row->size)) || !reply_at_end(c.cursor)) {
        say(c, "command 'p' return (for id#%d) not hex for a %d-byte value - '%s'\n", n, row->size, reply_text(c));
        gdbc_fail(c, GDBC_ERR_REG_BAD_HEX);
        return false;
    }
    return true;
}

bool gdbc_write_reg(gdb_client_t& c, std::int64_t id, const std::uint8_t* value, int size) {
    const regtab_entry_t* row = gdbc_reg_find(gdbc_regtab(c), id);
    const int want = row != nullptr ? row->size : 4;
    const int n = static_cast<int>(id);
    if (want > size) {
        say(c, "command 'P' register too large (%d > %d)\n", want, size);
        gdbc_fail(c, GDBC_ERR_REG_TOO_LARGE);
        return false;
    }
    log_if(c, GDBC_LOG_ISSUE, "command 'P' (write reg %d)\n", n);
    const char* error = nullptr;
    if (!invoke(c, 'P', nullptr, 'P', reg_arg(id), 0, static_cast<std::uint32_t>(want), value, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command 'P' (write reg %d) failed - %s\n", n, error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command 'P' (write reg %d) replied '%s'\n", n, reply_text(c));
    return true;
}

// ---- memory ------------------------------------------------------------------------------------

bool gdbc_read_mem(gdb_client_t& c, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) {
    log_if(c, GDBC_LOG_ISSUE, "command 'm' (read %d bytes at 0x%X)\n", static_cast<int>(length), address);
    const char* cached = cached_mark(c, true);
    const char* error = nullptr;
    if (!invoke(c, 'm', nullptr, 'm', address_arg(address), length, 0, nullptr, &error)) {
        error = gdbc_memory_error(c, error);
        log_if(c, GDBC_LOG_ERRORS, "command 'm' (read %d bytes at 0x%X) failed%s - %s\n", static_cast<int>(length),
               address, cached, error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command 'm' chip %p returns%s '%s'\n", static_cast<void*>(chip_of(c)), cached,
           reply_text(c));
    if ((buffer == nullptr && length != 0) || !reply_hex_exact(c.cursor, buffer, length)) {
        say(c, "command 'm' non-hex return - '%s'\n", reply_text(c));
        gdbc_fail(c, GDBC_ERR_BAD_REPLY);
        return false;
    }
    return true;
}

bool gdbc_write_mem(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    return memory_write(c, 'M', address, data, length);
}

bool gdbc_write_bin(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    return memory_write(c, 'X', address, data, length);
}

bool gdbc_read_mem_paged(gdb_client_t& c, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) {
    return paged(address, length, [&](std::uint32_t at, std::uint32_t offset, std::uint32_t piece) {
        return gdbc_read_mem(c, at, buffer + offset, piece);
    });
}

bool gdbc_write_mem_paged(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    return paged(address, length, [&](std::uint32_t at, std::uint32_t offset, std::uint32_t piece) {
        return gdbc_write_mem(c, at, data + offset, piece);
    });
}

// ---- run control -------------------------------------------------------------------------------

bool gdbc_run(gdb_client_t& c, char code, const char* name, std::int64_t address) {
    char letter = code;
    const char* long_name = nullptr;
    if (code == 'C') {
        letter = 'v';
        long_name = "Cont";
    } else if (code == 'S') {
        // vStopped: the server routes it to the stopped-threads handler.
        letter = 'v';
        long_name = "Stopped";
    }
    const std::int32_t a = address >= 0 && address <= 0xFFFFFFFFll ? static_cast<std::int32_t>(address) : -1;
    const unsigned shown = static_cast<unsigned>(a);
    log_if(c, GDBC_LOG_ISSUE, "command '%c' (%s)\n", code, name);
    const char* error = nullptr;
    if (!invoke(c, letter, long_name, code, a, 0, 0, nullptr, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command '%c' 0x%X (%s) failed - %s\n", code, shown, name, error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command '%c' 0x%X (%s) chip %p returns '%s'\n", code, shown, name,
           static_cast<void*>(chip_of(c)), reply_text(c));
    return true;
}

bool gdbc_stop_reason(gdb_client_t& c, char* buffer, std::size_t size, std::size_t* n) {
    if (!simple_call(c, "?", "get stop reason", '?', nullptr, '?', -1, 0, 0, nullptr)) return false;
    return gdbc_decode_text(c, "?", "get stop reason", c.cursor, buffer, size, n);
}

bool gdbc_break_watch(gdb_client_t& c, char code, std::uint32_t kind, std::uint32_t address, std::uint32_t length) {
    const char* what = code == 'Z' ? "set break/watchpoint" : "unset break/watchpoint";
    const int k = static_cast<int>(kind), len = static_cast<int>(length);
    log_if(c, GDBC_LOG_ISSUE, "command '%c' (%s type %d at 0x%X[%d])\n", code, what, k, address, len);
    const char* error = nullptr;
    if (!invoke(c, code, nullptr, code, address_arg(address), length, kind, nullptr, &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command '%c' (%s type %d at 0x%X[%d]) failed - %s\n", code, what, k, address, len,
               error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command '%c' (%s type %d at 0x%X[%d]) returns '%s'\n", code, what, k, address, len,
           reply_text(c));
    if (reply_at_end(c.cursor)) {
        say(c, "command '%c' (%s type %d at 0x%X[%d]) is unsupported\n", code, what, k, address, len);
        return true;
    }
    if (reply_match(c.cursor, "OK") && reply_at_end(c.cursor)) return true;
    say(c, "command '%c' (%s type %d at 0x%X[%d]) gave unexpected result ('%.*s' remains)\n", code, what, k,
        address, len, static_cast<int>(reply_left(c.cursor)), c.cursor.text + c.cursor.pos);
    gdbc_fail(c, GDBC_ERR_BAD_REPLY);
    return false;
}

bool gdbc_extended(gdb_client_t& c) {
    return simple_call(c, "!", "allow extended", '!', nullptr, '!', -1, 0, 0, nullptr);
}

bool gdbc_symbol(gdb_client_t& c, const std::int64_t* value, const char* name, std::size_t name_length) {
    // The name goes as GDB sends it: hex pairs.
    std::string hex;
    if (name != nullptr) {
        static const char digits[] = "0123456789abcdef";
        hex.reserve(2 * name_length);
        for (std::size_t i = 0; i < name_length; ++i) {
            const auto b = static_cast<std::uint8_t>(name[i]);
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
    }
    const std::int32_t a = value != nullptr ? static_cast<std::int32_t>(*value) : -1;
    const auto* data = reinterpret_cast<const std::uint8_t*>(hex.data());
    return simple_call(c, "qSymbol", "solicit symbol request", 'q', "Symbol", 'S', a, 0,
                       static_cast<std::uint32_t>(hex.size()), name != nullptr ? data : nullptr);
}

bool gdbc_non_stop(gdb_client_t& c, bool on) {
    return simple_call(c, "QNonStop", "set non-stop operation", 'Q', "NonStop", 'N', -1, 0, on ? 1 : 0, nullptr);
}

bool gdbc_terminate(gdb_client_t& c, char code, std::uint64_t thread_id) {
    if (code == 'K') return simple_call(c, "vKill", "kill", 'v', "Kill", 'K', -1, thread_id, 0, nullptr);
    const char name[2] = {code, 0};
    return simple_call(c, name, "kill", code, nullptr, code, -1, 0, 0, nullptr);
}

bool gdbc_attach(gdb_client_t& c, std::uint64_t thread_id) {
    return simple_call(c, "vAttach", "attach to thread", 'v', "Attach", 'A', -1, thread_id, 0, nullptr);
}

// ---- flash -------------------------------------------------------------------------------------

bool gdbc_flash_erase(gdb_client_t& c, std::uint32_t address, std::uint32_t size) {
    return flash_call(c, "vFlashErase", "erase flash", "FlashErase", 'E', address, size, true, size, 0, nullptr);
}

bool gdbc_flash_write(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    return flash_call(c, "vFlashWrite", "write flash", "FlashWrite", 'W', address, length, true, 0, length, data);
}

bool gdbc_flash_done(gdb_client_t& c) {
    return flash_call(c, "vFlashDone", "commit flash ops", "FlashDone", 'D', 0, 0, false, 0, 0, nullptr);
}

// ---- documents, features and monitor -------------------------------------------------------

bool gdbc_memory_map(gdb_client_t& c, char* buffer, std::size_t* n) {
    return transfer(c, "qXfer:memory-map:read", "get memory map", "Xfer:memory-map:read:", 'M', buffer, n);
}

bool gdbc_target_xml(gdb_client_t& c, char* buffer, std::size_t* n) {
    return transfer(c, "qXfer:features:read", "get target description", "Xfer:features:read:target.xml", 'F',
                    buffer, n);
}

bool gdbc_supported(gdb_client_t& c, char* buffer, std::size_t size, std::size_t* n) {
    if (!simple_call(c, "qSupported", "get supported features", 'q', "Supported", 'S', -1, 0, 0, nullptr))
        return false;
    return gdbc_decode_text(c, "qSupported", "get supported features", c.cursor, buffer, size, n);
}

bool gdbc_monitor(gdb_client_t& c, const char* text, std::size_t length, char* buffer, std::size_t size,
                  std::size_t* n) {
    // The command as text for the log lines (it ends at a NUL byte, as the server reads it).
    const std::string shown(text, strnlen(text, length));
    log_if(c, GDBC_LOG_ISSUE, "command '%s' (monitor cmd '%s')\n", "qRcmd", shown.c_str());
    const char* error = nullptr;
    if (!invoke(c, 'q', "Rcmd", 'C', -1, 0, static_cast<std::uint32_t>(length),
                reinterpret_cast<const std::uint8_t*>(text), &error)) {
        log_if(c, GDBC_LOG_ERRORS, "command '%s' (monitor cmd '%s') failed - %s\n", "qRcmd", shown.c_str(), error);
        gdbc_fail(c, error);
        return false;
    }
    log_if(c, GDBC_LOG_MSGS, "command '%s' returns '%s' (len 2*%d)\n", "qRcmd", reply_text(c),
           static_cast<int>(c.reply_length / 2));
    return gdbc_decode_monitor(c, c.cursor, buffer, size, n);
}

// ---- decoders ----------------------------------------------------------------------------------

bool gdbc_decode_transfer(gdb_client_t& c, const char* name, GdbReply& r, char* buffer, std::size_t size,
                          std::size_t* n) {
    *n = 0;
    if (size == 0) return false;
    buffer[0] = 0;
    if (!reply_match(r, "l")) {
        const char kind = reply_at_end(r) ? ' ' : r.text[r.pos];
        say(c, "command '%s' reply string type '%c' - but 'l' expected\n", name, kind);
        gdbc_fail(c, GDBC_ERR_BAD_REPLY);
        return false;
    }
    const char* rest = r.text + r.pos;
    const int left = static_cast<int>(reply_left(r));
    const std::size_t room = size - 1;
    if (!reply_take_binary(r, reinterpret_cast<std::uint8_t*>(buffer), room, n)) {
        say(c, "command '%s' too %s (%d chars allowed) - '%.*s' (%d decoded bytes)\n", name, "long",
            static_cast<int>(room), left, rest, static_cast<int>(*n));
        gdbc_fail(c, GDBC_ERR_BAD_REPLY);
        buffer[0] = 0;
        return false;
    }
    buffer[*n] = 0;
    return true;
}

bool gdbc_decode_monitor(gdb_client_t& c, GdbReply& r, char* buffer, std::size_t size, std::size_t* n) {
    *n = 0;
    if (size == 0) return false;
    buffer[0] = 0;
    if (reply_match(r, "OK")) {
        if (!reply_at_end(r))
            say(c, "command '%s' ignored response '%.*s' after OK\n", "qRcmd", static_cast<int>(reply_left(r)),
                r.text + r.pos);
        return true;
    }
    const std::size_t room = size - 1;
    if (!reply_hex_all(r, reinterpret_cast<std::uint8_t*>(buffer), room, n)) {
        say(c, "command '%s' reply too long (>%d decoded chars) or non-hex return - '%.*s' (%d decoded bytes)\n",
            "qRcmd", static_cast<int>(room), static_cast<int>(reply_left(r)), r.text != nullptr ? r.text + r.pos : "",
            static_cast<int>(reply_left(r) / 2));
        gdbc_fail(c, GDBC_ERR_BAD_REPLY);
        buffer[0] = 0;
        *n = 0;
        return false;
    }
    buffer[*n] = 0;
    return true;
}

bool gdbc_decode_text(gdb_client_t& c, const char* name, const char* description, GdbReply& r, char* buffer,
                      std::size_t size, std::size_t* n) {
    *n = 0;
    if (size == 0) return false;
    const std::size_t room = size - 1;
    if (!reply_take_rest(r, buffer, room, n)) {
        say(c, "command '%s' (%s) return too long - '%.*s' (> %d bytes)\n", name, description,
            static_cast<int>(reply_left(r)), r.text != nullptr ? r.text + r.pos : "", static_cast<int>(room));
        gdbc_fail(c, GDBC_ERR_BAD_REPLY);
        buffer[0] = 0;
        return false;
    }
    buffer[*n] = 0;
    return true;
}

// ---- state and target information --------------------------------------------------------

bool gdbc_state(const gdb_client_t& c, gdbc_state_t* state) {
    if (c.server == nullptr) return false;
    const Chip_supp* chip = chip_of(c);
    state->gdb_thinks_run = c.server->running != 0;
    state->stopped = chip != nullptr && chip->halted;
    state->kill_req = c.server->kill_requested != 0;
    state->in_fake_stop = c.server->fake_stopped != 0;
    state->caching = c.server->cache_reads != 0;
    return true;
}

void gdbc_set_chip(gdb_client_t& c, Chip_supp* chip) {
    if (c.server != nullptr && chip != nullptr && c.server->processor != chip) c.server->SetProcessor(chip);
}

int gdbc_target_info(gdb_client_t& c, char* buffer, std::size_t size) {
    if (c.server == nullptr || c.server->target_report == nullptr) return -1;
    if (size == 0) return 0;
    buffer[0] = 0;
    Chip_supp* chip = chip_of(c);
    if (chip == nullptr) return 0;
    const std::size_t n =
        c.server->target_report(chip, c.server->mi_mode != 0, buffer, size, true, true, true, true, true);
    buffer[n < size ? n : size - 1] = 0;
    return n > 0 ? 1 : 0;
}
