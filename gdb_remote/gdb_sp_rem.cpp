// The GDB packet processor: framing and checksums of received bytes, the table look-up,
// argument templates, reply building and sending. Replies are built in place in one
// buffer and go out in one sender call; nothing is allocated per packet.
#include "gdb_remote/gdb_sp_rem.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "flash_bralt/flash_areas.h"
#include "gdb_remote/mem_read_cache.h"
#include "gdb_remote/rtos.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

// Constructed during static initialisation, so its buffers exist, and the trace variable in the
// environment has been read, before a session starts.
Gdb_sp_rem gdb_server;

// These texts are for the log and for in-process callers. GDB gets the same "E22" for each of
// them, through SendError().
const char GDB_ERR_UNKNOWN[] = "Eg(01): Unknown GDB remote command.";
const char GDB_ERR_RUNNING[] = "Eg(02). Illegal GDB remote command when target is executing.";
const char GDB_ERR_DIGIT[] = "Eg(03). Invalid digit in GDB remote command.";
const char GDB_ERR_SEPARATOR[] = "Eg(04). Invalid separator in GDB remote command.";
const char GDB_ERR_HEX[] = "Eg(05). Invalid X characters in GDB remote command.";
const char GDB_ERR_EXTRA[] = "Eg(06). Extra characters in GDB remote command.";
const char GDB_ERR_LENGTH_MISMATCH[] =
    "Eg(07). Specified length and data length do not match in GDB remote command.";
const char GDB_ERR_TARGET[] = "Eg(08). Unknown target error.";
const char GDB_ERR_FAKE_STOP_PC[] = "Eg(09). Cannot set PC in fake-stop mode.";
const char GDB_ERR_BAD_DATA[] = "Eg(10). Register or data length invalid in GDB remote command.";
const char GDB_ERR_READ_LENGTH[] = "Et:97: Length exceeds maximum in memory read command.\n";
const char GDB_ERR_WRITE_LENGTH[] = "Et:98: Length exceeds maximum in memory read command.\n";
const char GDB_ERR_NO_REGISTER[] =
    "Et:99: Register not present in this MCU's architectural configuration.\n";
const char GDB_ERR_PSEUDO_ADDRESS[] =
    "Et:96: Pseudo-address (0xFFFFFFxx) for EXC_RETURN is invalid (GDB error?)\n";
const char GDB_ERR_NONSTOP_DIGIT[] = "Et:88: Either '0' or '1' expected in GDB request.\n";
const char GDB_ERR_THREAD_DIED[] = "Nf: registers requested after thread died";
// The leading '!' matters: ParseAndCall() still answers E22 but writes no "Target error" line for
// a text that starts with it.
const char GDB_DATA_ABORT[] = "!!";

namespace {

const char COMMS_LOST[] = "Ec: Communications lost on reply to GDB\n";

// Returns -1 for anything but a hex digit; callers use the sign as the test for the end of a
// number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sets *run to the number of printable characters at the start and returns true when that is all
// of them, so the raw trace can cut binary data at its first unprintable byte.
bool printable_run(const char* p, std::size_t n, std::size_t* run) {
    std::size_t i = 0;
    while (i < n && p[i] >= 0x20 && p[i] < 0x7F) i++;
    *run = i;
    return i == n;
}

// Hex number at text[*i]; false (and nothing consumed) when there is no digit. More
// significant digits than max_bits holds is an overflow.
bool parse_hex(const char* text, std::size_t length, std::size_t* i, unsigned max_bits,
               std::uint64_t* out, bool* overflow) {
    std::uint64_t v = 0;
    std::size_t j = *i;
    unsigned digits = 0;
    while (j < length && hex_value(text[j]) >= 0) {
        // Leading zeros are not counted, so "0000000020" has two significant digits and fits in 32
        // bits, whereas "123456789" has nine, which is 36 bits, and overflows.
        if (v != 0 || hex_value(text[j]) != 0) digits++;
        // Only ever set here, never cleared, so the caller starts it at false and may test it once
        // after several numbers. The digits are consumed even on overflow.
        if (digits * 4 > max_bits) *overflow = true;
        v = (v << 4) | static_cast<unsigned>(hex_value(text[j]));
        j++;
    }
    if (j == *i) return false;
    *i = j;
    *out = v;
    return true;
}

// "p" pid "." tid, or a plain id; each part hex or "-1".
bool parse_thread_part(const char* text, std::size_t length, std::size_t* i, std::uint64_t* out,
                       bool* overflow) {
    // "-1" gives all 64 bits set. A '-' followed by anything else is refused with nothing
    // consumed.
    if (*i + 1 < length + 1 && *i < length && text[*i] == '-') {
        if (*i + 1 < length && text[*i + 1] == '1') {
            *i += 2;
            *out = ~std::uint64_t{0};
            return true;
        }
        return false;
    }
    return parse_hex(text, length, i, 32, out, overflow);
}

}  // namespace

// The RTOS objects are made before BuildSymbolList(), which asks each of them for its symbols.
Gdb_sp_rem::Gdb_sp_rem() {
    trace = trace_mask_from_text(std::getenv("FMK_DEBUG_TRACE"));
    reply_buffer = new char[REPLY_SIZE];
    work = new uint8_t[WORK_SIZE];
    mem_buffer = new uint8_t[MEM_READ_MAX];
    mem_cache = new MemReadCache(4);
    reply_buffer[0] = 0;
    reply_cursor = reply_buffer;
    rtos_freertos = rtos_new_freertos(this);
    rtos_threadx = rtos_new_threadx(this);
    rtos_zephyr = rtos_new_zephyr(this);
    rtos_ulmo = rtos_new_ulmo(this);
    BuildSymbolList();
}

// Objects that are null or have no list are passed over, so the lists lie without gaps from index
// 0 in the fixed order used here. Lists beyond MAX_SYMBOL_LISTS are left out.
void Gdb_sp_rem::BuildSymbolList() {
    symbol_list_count = 0;
    for (IRTOS* r : {rtos_freertos, rtos_threadx, rtos_zephyr, rtos_ulmo}) {
        RtosSymbolList* list = r != nullptr ? r->GetSymbolList() : nullptr;
        if (list != nullptr && symbol_list_count < MAX_SYMBOL_LISTS) symbol_lists[symbol_list_count++] = list;
    }
}

IRTOS* Gdb_sp_rem::RtosObject(std::uint32_t kind) const {
    switch (kind) {
    case RTOS_FREERTOS: return rtos_freertos;
    case RTOS_THREADX: return rtos_threadx;
    case RTOS_ZEPHYR: return rtos_zephyr;
    case RTOS_ULMO: return rtos_ulmo;
    default: return nullptr;
    }
}

// Without a selected RTOS there is nothing to reset, and null reports success.
errmsg_t Gdb_sp_rem::RtosResetState() {
    IRTOS* r = RtosObject(rtos_kind);
    return r != nullptr ? r->ResetState() : nullptr;
}

// The RTOS objects' writes to target RAM: the resident flash programmer is ended and
// forgotten first.
errmsg_t Gdb_sp_rem::EndFlashProgram() {
    return processor != nullptr ? processor->flash_areas.EndAndForget(processor) : nullptr;
}

Gdb_sp_rem::~Gdb_sp_rem() {
    delete[] reply_buffer;
    delete[] work;
    delete[] mem_buffer;
    delete[] image;
    delete mem_cache;
    delete rtos_freertos;
    delete rtos_threadx;
    delete rtos_zephyr;
    delete rtos_ulmo;
}

// The read cache has to follow the chip, or it would go on working with the previous one.
void Gdb_sp_rem::SetProcessor(Chip_supp* chip) {
    processor = chip;
    mem_cache->SetProcessor(chip);
}

// A new sender means a new connection, so the loss noted for the last one is cleared; otherwise
// MsgProcessCmd() would refuse all input of the next session.
void Gdb_sp_rem::SetSender(sender_fn_t fn) {
    sender = fn;
    comm_lost = 0;
}

// The levels build on each other: level 2 turns on the communication and target messages and
// leaves parse and command messages off.
void Gdb_sp_rem::SetDebugLevel(int level) {
    log_comms = level >= 1;
    log_target = level >= 2;
    log_parse = level >= 3;
    log_commands = level >= 4;
}

// Needs log_comms as well as the caller's own flag, so at level 0 nothing passes whatever flag is
// given.
void Gdb_sp_rem::LogIf(std::uint8_t on, const char* format, ...) {
    if (!log_comms || !on) return;
    va_list args;
    va_start(args, format);
    stub_vlog(log_stream != nullptr ? log_stream : stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// Without a sender the bytes are dropped and the call succeeds; CallHandler() relies on this to
// run handlers silently. A failed write sets comm_lost, which stays set until SetSender() and
// stops packet processing and the session loop.
bool Gdb_sp_rem::Send(const char* bytes, std::size_t length) {
    if (sender == nullptr) return true;
    if (!sender(bytes, length)) {
        comm_lost = 1;
        return false;
    }
    return true;
}

bool Gdb_sp_rem::SendMinus() {
    if (Send("-", 1)) return true;
    LogIf(log_comms, COMMS_LOST);
    return false;
}

// The number is the same for every failure; the actual reason stays in error_text.
void Gdb_sp_rem::SendError() { SendPacket("E22", true); }

// Appends to the reply at the cursor in the form that kind selects, and drops what does not fit
// before ReplyEnd(). SendPacket() later writes '#', two digits and a NUL at the cursor, so
// ReplyEnd() has to leave at least four bytes. Kind 3 adds nothing but sets error_text, which
// turns the whole reply into an error.
bool Gdb_sp_rem::ReplyAppend(int kind, std::uint64_t n, const char* text) {
    char* end = ReplyEnd();
    auto put = [&](char c) {
        if (reply_cursor < end) *reply_cursor++ = c;
    };
    static const char hexdig[] = "0123456789abcdef";
    switch (kind) {
    case 0: {
        char tmp[24];
        std::snprintf(tmp, sizeof tmp, "%llX", static_cast<unsigned long long>(n));
        for (const char* p = tmp; *p; ++p) put(*p);
        break;
    }
    case 1:
        // Asks for room for two characters, so a byte is never cut to half of its hex pair.
        for (std::uint64_t i = 0; i < n && reply_cursor + 1 < end; ++i) {
            const auto b = static_cast<std::uint8_t>(text[i]);
            put(hexdig[b >> 4]);
            put(hexdig[b & 15]);
        }
        break;
    case 2:
        for (std::uint64_t i = 0; i < n; ++i) {
            const char c = text[i];
            // These characters have a meaning in the protocol and go out as '}' and the character
            // with bit 0x20 flipped: '#' (0x23) becomes '}' and 0x03. The room test covers both
            // bytes, so an escape is never split.
            if (c == '#' || c == '$' || c == '}' || c == '*') {
                if (reply_cursor + 1 >= end) break;
                put('}');
                put(static_cast<char>(c ^ 0x20));
            } else {
                if (reply_cursor >= end) break;
                put(c);
            }
        }
        break;
    case 3:
        error_text = text;
        break;
    case 4:
        put('O');
        put('K');
        break;
    case 5:
        for (const char* p = text; p != nullptr && *p; ++p) put(*p);
        break;
    case 6:
        // Nonzero n opens a console packet. The '$' is added only to an empty buffer, since
        // ParseAndCall() may already have put "+$" there; "hi" then gives "+$O6869". With n 0 the
        // hex text simply continues.
        if (n != 0) {
            if (reply_cursor == reply_buffer) put('$');
            put('O');
        }
        for (const char* p = text; p != nullptr && *p && reply_cursor + 1 < end; ++p) {
            const auto b = static_cast<std::uint8_t>(*p);
            put(hexdig[b >> 4]);
            put(hexdig[b & 15]);
        }
        break;
    case 7:
        // The text appears on the server's own error output, and GDB gets only OK.
        std::fprintf(stderr, "%s", text != nullptr ? text : "");
        put('O');
        put('K');
        break;
    default:
        break;
    }
    *reply_cursor = 0;
    return true;
}

// With a text it replaces whatever is in the buffer; with null it closes the reply a handler has
// built there. "E22" with ack goes out as "+$E22#A9", because 0x45 + 0x32 + 0x32 is 0xA9.
void Gdb_sp_rem::SendPacket(const char* text, bool with_ack) {
    if (text != nullptr) {
        char* p = reply_buffer;
        if (with_ack) *p++ = '+';
        *p++ = '$';
        reply_cursor = p;
        const std::size_t n = std::strlen(text);
        const std::size_t room = static_cast<std::size_t>(ReplyEnd() - p);
        std::memcpy(p, text, n < room ? n : room);
        reply_cursor = p + (n < room ? n : room);
    }
    const char* start = reply_buffer;
    // Neither the ack nor the packet's opening character is part of the checksum.
    if (*start == '+') start++;
    if (start < reply_cursor) start++;  // the '$' or '%'
    unsigned sum = 0;
    for (const char* p = start; p < reply_cursor; ++p) sum += static_cast<std::uint8_t>(*p);
    std::snprintf(reply_cursor, 4, "#%02X", sum & 0xFF);
    reply_cursor += 3;
    const std::size_t length = static_cast<std::size_t>(reply_cursor - reply_buffer);
    if (sender != nullptr) Send(reply_buffer, length);
    // The bytes stay in the buffer in case GDB asks for them again with '-'. Only the first is
    // overwritten, by the terminator below, so it is kept separately.
    last_sent = length;
    last_first = reply_buffer[0];
    reply_cursor = reply_buffer;
    reply_buffer[0] = 0;
}

// Works through all complete packets in buf. True means the caller may discard the whole buffer;
// false means that *length bytes, an unfinished packet, remain at its start and more input must be
// added behind them. After a lost connection or without a chip it is false with *length 0.
bool Gdb_sp_rem::MsgProcessCmd(char* buf, std::size_t* length) {
    for (;;) {
        std::size_t len = *length;
        // Writes one byte past the data, so the buffer must be larger than *length.
        buf[len] = 0;
        if (comm_lost || processor == nullptr) {
            LogIf(log_comms, "Ei: Attempt to process GDB message when no %s\n",
                  comm_lost ? "communication with GDB possible" : "Chip instantiated");
            *length = 0;
            return false;
        }
        if (trace & TRACE_RAW) {
            std::size_t run = 0;
            if (printable_run(buf, len, &run))
                stub_log(stderr, "Na: GDB asks [%d] '%.*s'\n", static_cast<int>(len), static_cast<int>(len), buf);
            else
                stub_log(stderr, "Na: GDB asks [%d] '%.*s...'\n", static_cast<int>(len),
                         static_cast<int>(run < 76 ? run : 76), buf);
        }
        if (len > 0 && buf[0] != '$') {
            const char c = buf[0];
            if (c == '+') {
                reply_cursor = reply_buffer;
            } else if (c == '-') {
                LogIf(log_commands, "Lg: Requested send-back\n");
                if (last_sent > 0) {
                    // Puts the saved first byte back for the resend. A leading '+' is left out,
                    // since the ack belongs to the request and not to the reply: "+$E22#A9" is
                    // repeated as "$E22#A9".
                    reply_buffer[0] = last_first;
                    const std::size_t skip = reply_buffer[0] == '+' ? 1 : 0;
                    const bool ok = Send(reply_buffer + skip, last_sent - skip);
                    reply_buffer[0] = 0;
                    if (!ok) {
                        LogIf(log_comms, COMMS_LOST);
                        return true;
                    }
                }
            } else if (c == 0x03) {
                LogIf(log_commands, "Lg: Sent ^C\n");
                Interrupt();
            } else {
                // Bytes that belong to no packet are skipped up to the next '$'. With no '$' in
                // sight all of it is dropped, and GDB is asked to send again unless the first byte
                // is a line end or NUL.
                const char* dollar = static_cast<const char*>(std::memchr(buf, '$', len));
                if (dollar != nullptr) {
                    const std::size_t junk = static_cast<std::size_t>(dollar - buf);
                    if (trace & TRACE_RAW)
                        stub_log(stderr, "Na: GDB request was junk - discarding %d chars\n", static_cast<int>(junk));
                    std::memmove(buf, dollar, len - junk);
                    *length = len - junk;
                    continue;
                }
                if (c != '\n' && c != '\r' && c != 0) SendMinus();
                return true;
            }
            if (len == 1) return true;
            std::memmove(buf, buf + 1, len - 1);
            *length = len - 1;
            continue;
        }
        // Nothing is removed here: *length is unchanged, so the session reads on and the bytes are
        // looked at again with the new ones behind them.
        if (len <= 4) {
            if (len > 0 && (trace & TRACE_RAW))
                stub_log(stderr, "Na: GDB request is too small to be a packet '%.*s' - discarding\n",
                         static_cast<int>(len), buf);
            return false;
        }
        char* hash = static_cast<char*>(std::memchr(buf, '#', len));
        // Both checksum digits must have arrived. A '#' inside binary data is sent escaped, so the
        // first one found is the end of the packet.
        if (hash == nullptr || static_cast<std::size_t>(hash - buf) + 3 > len) return false;
        const char* payload = buf + 1;
        const std::size_t plen = static_cast<std::size_t>(hash - payload);

        if (plen > 0 && payload[0] == 'X')
            LogIf(log_commands, "Lg: Command In: $X (len=%d, rest clipped)\n", static_cast<int>(plen));
        else if (plen > 6 && payload[0] == 'v' && payload[1] == 'F' && payload[6] == 'W')
            LogIf(log_commands, "Lg: Command In: $vFlashWrite (len=%d, rest clipped)\n", static_cast<int>(plen));
        else
            LogIf(log_commands, "Lg: Command In: %.*s\n", static_cast<int>(plen), payload);

        unsigned sum = 0;
        for (std::size_t i = 0; i < plen; ++i) sum += static_cast<std::uint8_t>(payload[i]);
        const int h1 = hex_value(hash[1]), h2 = hex_value(hash[2]);
        // A character that is no hex digit counts as a wrong checksum. "$g#67" passes, 'g' being
        // 0x67.
        const bool good = h1 >= 0 && h2 >= 0 && ((sum & 0xFF) == static_cast<unsigned>(h1 * 16 + h2));
        if (!good) {
            // The damaged packet is skipped below like a handled one, and the loop goes on with
            // what follows it.
            if (!SendMinus()) return true;
        } else {
            const GdbPacketEntry* found = nullptr;
            for (const GdbPacketEntry* e = gdb_packet_table; e->letter != 0; ++e) {
                if (plen == 0 || e->letter != payload[0]) continue;
                // Rows with a code are matched by their long name as a prefix of what follows the
                // letter; rows without one match on the letter alone. An empty packet matches no
                // row and gets the empty reply.
                if (e->code != 0) {
                    const std::size_t n = std::strlen(e->long_name);
                    if (plen - 1 < n || std::memcmp(payload + 1, e->long_name, n) != 0) continue;
                }
                found = e;
                break;
            }
            if (found == nullptr || found->handler == nullptr) {
                error_text = GDB_ERR_UNKNOWN;
                LogIf(log_parse, "Np: Unsupported command %c - in '%.*s'\n", plen > 0 ? payload[0] : ' ',
                      static_cast<int>(plen > 0 ? plen - 1 : 0), payload + (plen > 0 ? 1 : 0));
                SendPacket("", true);
            } else {
                // Length of the letter and long name together: 11 for "vFlashErase:8000,400",
                // which leaves ":8000,400" for the template.
                const std::size_t name = 1 + (found->code != 0 ? std::strlen(found->long_name) : 0);
                const char command = found->code != 0 ? found->code : found->letter;
                if (!found->keeps_flash_driver) {
                    // Only the flash packets work with a started driver; the rest need the core back.
                    errmsg_t closed = processor->flash_areas.EndCurrent(processor);
                    // A failed close is only logged; the packet is still carried out, and
                    // error_text is set anew below.
                    if (closed != nullptr) {
                        error_text = closed;
                        LogIf(log_parse, "Wp: Failed to close down running flash driver prior to command %c - %s\n",
                              command, closed);
                    }
                }
                if (RefusedWhileRunning(found)) {
                    error_text = GDB_ERR_RUNNING;
                    LogIf(log_parse, "Ep:03: Attempt to use command '%c' when running\n", command);
                    SendError();
                } else {
                    error_text = nullptr;
                    ParseAndCall(found, payload + name, plen - name, command);
                }
            }
        }
        if (comm_lost) return true;
        // Counts the payload with its '$', the '#' and the two digits, so "$g#67" uses 5 bytes and
        // a packet behind it moves to the front.
        const std::size_t used = static_cast<std::size_t>(hash - buf) + 3;
        if (used >= *length) return true;
        std::memmove(buf, buf + used, *length - used);
        *length -= used;
    }
}

// Walks the row's template and the text side by side and collects the fields into the fixed set of
// values every handler takes. "20000000,4" against "A,V" gives a = 0x20000000 and v = 4. Only when
// the whole text fits the template is the handler called; any other text is answered with E22.
bool Gdb_sp_rem::ParseAndCall(const GdbPacketEntry* entry, const char* text, std::size_t length,
                              char command) {
    // Stays -1 when no address came, as for a plain "c"; an explicit "-1" looks the same to the
    // handler.
    std::int32_t a = -1;
    std::uint64_t v = 0;
    std::uint32_t count = 0;
    const std::uint8_t* data = nullptr;
    char action = command;
    const char* perr = nullptr;
    bool overflow = false;
    std::size_t i = 0;
    const char* t = entry->args;
    int depth = 0;  // inside [optional] parts of the template
    args_missing = 0;
    for (; *t != 0 && i < length && perr == nullptr; ++t) {
        switch (*t) {
        case '[':
            depth++;
            break;
        case ']':
            depth--;
            break;
        case ',': case ':': case ';': case '=': case '?':
            // A '?' where a separator belongs asks whether the packet is supported and is answered
            // here without the handler. Only vCont has a list to give, with 't' added in non-stop
            // mode; others get the empty reply.
            if (text[i] == '?') {
                if (command == 'C' && entry->code == 'C' && entry->letter == 'v') {
                    const char* answer = nonstop ? "vCont;c;C;S;s;r;t" : "vCont;c;C;S;s;r";
                    LogIf(log_commands, "Lg: Reply: +$%s\n", answer);
                    SendPacket(answer, true);
                } else {
                    SendPacket("", true);
                }
                return true;
            }
            if (text[i] != *t) {
                LogIf(log_commands, "Lg: msg parse expected '%c' - got '%c'\n", *t, text[i]);
                perr = GDB_ERR_SEPARATOR;
            } else {
                i++;
            }
            break;
        case 'A': {
            bool neg = false;
            // Parsed through a copy of the position, so a '-' without digits is not consumed and
            // is reported by the checks that follow.
            std::size_t j = i;
            if (text[j] == '-') {
                neg = true;
                j++;
            }
            std::uint64_t n = 0;
            if (parse_hex(text, length, &j, 32, &n, &overflow)) {
                // The 32 bits are kept as they are: an address such as 0xE000ED00 arrives as a
                // negative number and has to be converted back to unsigned before use.
                a = static_cast<std::int32_t>(neg ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n));
                i = j;
            } else if (depth == 0) {
                args_missing = 1;
            }
            if (overflow) perr = GDB_ERR_HEX;
            break;
        }
        case 'V':
            if (!parse_hex(text, length, &i, 64, &v, &overflow) && depth == 0) args_missing = 1;
            if (overflow) perr = GDB_ERR_HEX;
            break;
        case 'X': {
            const std::size_t digits = length - i;
            // All digits are checked before any is stored, so a bad one leaves the work buffer as
            // it was. "beef" becomes the bytes BE EF with count 2.
            for (std::size_t k = 0; k < digits; ++k) {
                if (hex_value(text[i + k]) < 0) {
                    perr = GDB_ERR_HEX;
                    break;
                }
            }
            const std::size_t n = perr != nullptr ? 0 : digits / 2;
            for (std::size_t k = 0; k < n && k < WORK_SIZE; ++k)
                work[k] = static_cast<std::uint8_t>(hex_value(text[i + 2 * k]) * 16 + hex_value(text[i + 2 * k + 1]));
            data = work;
            count = static_cast<std::uint32_t>(n);
            i = length;
            break;
        }
        case 'B': {
            std::size_t n = 0;
            // Undoes the escapes: '}' and 0x03 give '#'. An escape with nothing behind it is an
            // error. If the work buffer fills first, i stays short of length and the packet is
            // refused for extra characters.
            while (i < length && n < WORK_SIZE) {
                char c = text[i++];
                if (c == '}') {
                    if (i >= length) {
                        perr = GDB_ERR_HEX;
                        break;
                    }
                    c = static_cast<char>(text[i++] ^ 0x20);
                }
                work[n++] = static_cast<std::uint8_t>(c);
            }
            data = work;
            count = static_cast<std::uint32_t>(n);
            break;
        }
        case 'F': {
            std::size_t n = 0;
            // Counts the parts of a list separated by ';', hence the start at 1: "a+;b+" gives 2.
            // The text itself is copied to the work buffer, with one byte kept for its NUL.
            count = 1;
            while (i < length && text[i] != '#' && n + 1 < WORK_SIZE) {
                if (text[i] == ';') count++;
                work[n++] = static_cast<std::uint8_t>(text[i++]);
            }
            work[n] = 0;
            data = work;
            break;
        }
        case 'T': {
            std::uint64_t id = 0;
            if (text[i] == 'p') {
                i++;
                std::uint64_t pid = 0, tid = 0;
                if (!parse_thread_part(text, length, &i, &pid, &overflow)) {
                    perr = GDB_ERR_HEX;
                    break;
                }
                if (i < length && text[i] == '.') {
                    i++;
                    if (!parse_thread_part(text, length, &i, &tid, &overflow)) {
                        perr = GDB_ERR_HEX;
                        break;
                    }
                }
                // Process in the upper and thread in the lower 32 bits: "p1.2" gives 0x100000002.
                // Without a ".tid" part the thread is 0, and "p-1.-1" gives all bits set.
                id = (pid << 32) | (tid & 0xFFFFFFFFu);
            } else if (!parse_thread_part(text, length, &i, &id, &overflow)) {
                perr = GDB_ERR_HEX;
                break;
            }
            if (overflow) perr = GDB_ERR_HEX;
            v = id;
            break;
        }
        case 'S':
            if (command != 'C') break;
            action = text[i++];
            // A range step such as "r8000100,8000110" hands its start to the handler in v and its
            // end in count. For the other actions only the letter is passed on.
            if (action == 'r') {
                std::uint64_t start = 0, end = 0;
                parse_hex(text, length, &i, 32, &start, &overflow);
                if (i >= length || text[i] != ',') {
                    LogIf(log_commands, "Lg: step range msg parse expected ',' - got '%c'\n",
                          i < length ? text[i] : ' ');
                    perr = GDB_ERR_SEPARATOR;
                    break;
                }
                i++;
                parse_hex(text, length, &i, 32, &end, &overflow);
                if (overflow) perr = GDB_ERR_HEX;
                v = start;
                count = static_cast<std::uint32_t>(end);
            } else if (action != 'c' && action != 's' && action != 't' && action != 'C' && action != 'S') {
                perr = GDB_ERR_SEPARATOR;
            }
            i = length;  // only the first action is used
            break;
        case 'c':
            // Passes the character itself as the count: "Hg0" gives count 'g' and v 0.
            count = static_cast<std::uint8_t>(text[i++]);
            break;
        case 'C':
            count = text[i++] == 'C' ? 1 : 0;
            break;
        case 'd':
            if (text[i] < '0' || text[i] > '9') {
                perr = GDB_ERR_DIGIT;
            } else {
                // A single digit, as in the type of "Z0,8000100,2": count 0, a 0x8000100 and v 2.
                count = static_cast<std::uint32_t>(text[i++] - '0');
            }
            break;
        default:
            break;
        }
    }
    // The text ended before the template did: a field outside brackets that never came
    // is missing (handlers that need every field refuse the packet on it).
    for (; perr == nullptr && *t != 0; ++t) {
        if (*t == '[') depth++;
        else if (*t == ']') depth--;
        else if (depth == 0) args_missing = 1;
    }
    if (perr != nullptr || i < length) {
        error_text = perr != nullptr ? perr : GDB_ERR_EXTRA;
        // Also for entries that reply later: GDB would otherwise wait for ever.
        SendError();
        char letter[2] = {command, 0};
        LogIf(log_parse, "Ep:04: Parse of command %s: %s\n",
              entry->description != nullptr ? entry->description : letter, error_text);
        return false;
    }
    error_text = nullptr;
    reply_cursor = reply_buffer;
    if (entry->replies_later) {
        // The reply of these packets comes at a later time, so GDB gets its ack now. The other
        // packets start with "+$" in the buffer, and SendPacket() closes them once the handler has
        // added its part.
        if (!Send("+", 1)) {
            LogIf(log_comms, COMMS_LOST);
            return false;
        }
    } else {
        *reply_cursor++ = '+';
        *reply_cursor++ = '$';
    }
    *reply_cursor = 0;
    const char* desc = entry->description;
    char letter[2] = {command, 0};
    if (desc == nullptr) desc = letter;
    const bool ok = (this->*(entry->handler))(action, a, v, count, data);
    if (!ok) {
        if (error_text == nullptr) error_text = GDB_ERR_TARGET;
        if (!entry->replies_later) SendError();
        if (error_text[0] != '!') LogIf(log_target, "Ed:15: Target error from %s: %s\n", desc, error_text);
        return false;
    }
    if (!entry->replies_later) {
        // A handler can also return true and report a failure through error_text; what it has
        // written to the reply is then replaced by E22.
        if (error_text != nullptr) {
            SendError();
            if (error_text[0] != '!') LogIf(log_target, "Ed:15: Target error from %s: %s\n", desc, error_text);
        } else {
            const std::size_t n = static_cast<std::size_t>(reply_cursor - reply_buffer);
            if (n <= 32)
                LogIf(log_commands, "Lg: Reply: %.*s\n", static_cast<int>(n), reply_buffer);
            else
                LogIf(log_commands, "Lg: Reply: %.32s...\n", reply_buffer);
            SendPacket(nullptr, false);
        }
    }
    return true;
}

// Judges by the last known state in processor->halted and does not read the core; CallPacket()
// refreshes an unknown state first. With an attached target nothing is refused.
bool Gdb_sp_rem::RefusedWhileRunning(const GdbPacketEntry* entry) const {
    if (processor == nullptr || !entry->refused_while_running) return false;
    const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;
    // A started flash driver runs the core: that is not the application running.
    const bool running = !processor->halted && !(entry->keeps_flash_driver && processor->flash_areas.IsOpen());
    // After a faked stop GDB believes the target stopped: its packets are served.
    return !attach && running && !fake_stopped;
}

// Runs a packet's handler for a caller in the same process, with values already parsed and the
// reply copied to out without framing or checksum. On refusal out is an empty string and
// *out_length is 0.
bool Gdb_sp_rem::CallPacket(const GdbPacketEntry* entry, char command, int32_t a, uint64_t v, uint32_t count,
                            const uint8_t* data, char* out, std::size_t out_size, std::size_t* out_length,
                            const char** error) {
    errmsg_t refused = nullptr;
    if (entry == nullptr || entry->handler == nullptr) {
        refused = GDB_ERR_UNKNOWN;
    } else if (processor == nullptr) {
        refused = GDB_ERR_TARGET;  // the handlers work on the chip
    } else {
        // The session loop polls the core between packets; an in-process caller has no
        // loop, so the state a start left unknown is read before the run check. A state
        // that cannot be read fails the packet with that error: nothing is known of the core.
        if (entry->refused_while_running && !processor->state_known) {
            std::uint8_t halted = 0;
            char text[256] = "";
            refused = processor->PrcGetState(&halted, text, false);
        }
        if (refused == nullptr && RefusedWhileRunning(entry)) refused = GDB_ERR_RUNNING;
    }
    if (refused != nullptr) {
        if (error != nullptr) *error = refused;
        if (out != nullptr && out_size > 0) out[0] = 0;
        if (out_length != nullptr) *out_length = 0;
        return false;
    }
    return CallHandler(entry->handler, command, a, v, count, data, out, out_size, error, out_length);
}

// Calls the handler on the shared reply buffer as if it were a fresh packet, then puts the
// previous state back. It can therefore be used between packets without spoiling a resend that GDB
// may still ask for.
bool Gdb_sp_rem::CallHandler(handler_t handler, char command, int32_t a, uint64_t v, uint32_t count,
                             const uint8_t* data, char* out, std::size_t out_size, const char** error,
                             std::size_t* out_length) {
    // The reply buffer may hold the last packet sent (kept for a resend): save what is in use.
    const std::size_t keep = last_sent > 0 ? last_sent + 1 : 1;
    std::string saved(reply_buffer, keep);
    char* const saved_cursor = reply_cursor;
    const char* const saved_error = error_text;
    const sender_fn_t saved_sender = sender;
    const std::uint8_t saved_comm_lost = comm_lost;

    sender = nullptr;  // handlers that send packets themselves send nothing here
    comm_lost = 0;     // the caller is the other end of this conversation
    error_text = nullptr;
    const std::uint8_t saved_missing = args_missing;
    args_missing = 0;  // direct calls pass every argument they mean
    reply_cursor = reply_buffer;
    reply_buffer[0] = 0;
    // Both signs of failure count, the return value and error_text, just as in ParseAndCall().
    const bool ok = (this->*handler)(command, a, v, count, data) && error_text == nullptr;
    if (error != nullptr) *error = ok ? nullptr : (error_text != nullptr ? error_text : GDB_ERR_TARGET);
    if (out != nullptr && out_size > 0) {
        // A failed call hands out an empty string rather than a partial reply. A reply too long
        // for out is cut to out_size - 1, and *out_length gives the cut length.
        std::size_t n = ok ? static_cast<std::size_t>(reply_cursor - reply_buffer) : 0;
        if (n > out_size - 1) n = out_size - 1;
        std::memcpy(out, reply_buffer, n);
        out[n] = 0;
        if (out_length != nullptr) *out_length = n;
    } else if (out_length != nullptr) {
        *out_length = 0;
    }
    // Done only after the copy to out, because both use the same buffer.
    std::memcpy(reply_buffer, saved.data(), saved.size());
    reply_cursor = saved_cursor;
    error_text = saved_error;
    args_missing = saved_missing;
    sender = saved_sender;
    comm_lost = saved_comm_lost;
    return ok;
}

// True once a program with a known entry point has been run, or when attached to a target that may
// have been running before. Until then ActiveRtosKind() reports 0, and the RTOS found in the
// symbols is not used.
bool Gdb_sp_rem::ThreadsAllowed() const {
    const bool attach = processor != nullptr && processor->mEmu != nullptr && processor->mEmu->attach;
    return (entry_point != NO_ADDRESS && has_run) || attach;
}

std::uint32_t Gdb_sp_rem::ActiveRtosKind() const { return ThreadsAllowed() ? rtos_kind : 0; }

bool Gdb_sp_rem::RtosIsReady() const {
    IRTOS* r = RtosObject(ActiveRtosKind());
    return r != nullptr && r->IsReady();
}

std::uint32_t Gdb_sp_rem::ReadyRtosKind() const {
    const std::uint32_t k = ActiveRtosKind();
    // The kinds are listed by number, so a new one has to be added here as well as in
    // RtosObject(), or it would be reported as 0 even when ready.
    if ((k == 1 || k == 4 || k == 5 || k == 6) && RtosIsReady()) return k;
    return 0;
}
