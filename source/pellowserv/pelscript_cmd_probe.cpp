// pelscript probe commands: list, count, open, close and describe the probes of the probe
// registry, plus the string operand and the probe key-value file read when a probe opens.
// The probe tool parses the PROBELIST and PROBESTATUS output, so those lines are fixed texts.
#include "source/pellowserv/pelscript_cmd_probe.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/path_util.h"
#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_stores.h"

namespace {

constexpr std::size_t kTextMax = 128;     // 127 bytes of converted text and the terminator
constexpr std::size_t kSerialMax = 128;   // wide characters of a descriptor serial number
constexpr std::size_t kKeyLineMax = 1024; // 1023 characters of a key-value line
constexpr std::size_t kInfoBuffer = 256;  // DAP_Info response buffer

// Wide-character USB text to multibyte text of at most 127 bytes; stops at the terminator
// or after `max` wide characters (device strings need not be terminated). Characters the
// locale cannot express become '?'.
void wide_to_text(const wchar_t* w, std::size_t max, char out[kTextMax]) {
    // One conversion state runs through the whole string, because a multibyte encoding with shift
    // states depends on the characters before.
    std::size_t used = 0;
    std::mbstate_t st{};
    for (std::size_t i = 0; i < max && w[i] != L'\0'; ++i) {
        char mb[MB_LEN_MAX];
        std::size_t n = std::wcrtomb(mb, w[i], &st);
        if (n == static_cast<std::size_t>(-1)) {
            mb[0] = '?';
            n = 1;
            // After a failed conversion the state is unspecified, so it starts afresh. Without
            // this, the characters after the replaced one could fail or convert wrongly.
            st = std::mbstate_t{};
        }
        // Stops before a character that would not fit whole, so the text never ends in half a
        // multibyte sequence. With 126 bytes used, a two-byte character gives 128 > 127 and ends
        // the loop, while a one-byte character still fits.
        if (used + n > kTextMax - 1) break;
        std::memcpy(out + used, mb, n);
        used += n;
    }
    out[used] = '\0';
}

// Multibyte text to a wide serial number; false when it does not fit the descriptor field
// (such a serial cannot match any probe).
bool text_to_serial(const char* text, wchar_t out[kSerialMax]) {
    std::mbstate_t st{};
    const char* p = text;
    // The count returned leaves out the terminator. A serial of 127 characters returns 127 and
    // fits; one of 128 or more fills the array unterminated, returns 128 and is refused below.
    std::size_t n = std::mbsrtowcs(out, &p, kSerialMax, &st);
    if (n == static_cast<std::size_t>(-1) || n >= kSerialMax) return false;
    out[n] = L'\0';
    return true;
}

// Prints the block that PROBELIST and PROBESTATUS share, so a change to a label or to the line
// order here alters both outputs.
void print_probe_identity(const t_pellow_ProbeDescriptor* d) {
    char text[kTextMax];
    Script_Print("Index = %d\n", static_cast<int>(d->ProbeIndex));
    wide_to_text(d->Manufacturer, 128, text);
    Script_Print("Manufacturer = %s\n", text);
    wide_to_text(d->Descriptor, 128, text);
    Script_Print("Description = %s\n", text);
    wide_to_text(d->SerialNumber, 128, text);
    Script_Print("Serial Number = %s\n", text);
    Script_Print("VID:PID = %4.4X:%4.4X\n", d->VID, d->PID);
    // The path may fill its array without a terminator, so its length is bounded by the array and
    // passed on as the print precision.
    const std::size_t plen = strnlen(d->Path, sizeof d->Path);
    if (plen == 0) {
        Script_Print("Path = %s\n\n", "Not Available");
    } else {
        Script_Print("Path = %.*s\n\n", static_cast<int>(plen), d->Path);
    }
}

const char* flag_text(std::uint32_t v) { return v ? "TRUE" : "FALSE"; }

const char* kind_text(std::int32_t kind) {
    switch (kind) {
        case PELLOW_KIND_FTDI: return "FTDI";
        case PELLOW_KIND_HID: return "HID";
        case PELLOW_KIND_WINUSB: return "WINUSB";
        case PELLOW_KIND_CMSISDAP: return "CMSIS-DAP";
        case PELLOW_KIND_PELLOW: return "PELLOW";
        default: return "UNKNOWN";
    }
}

// Moves past the keyword and reads one index expression; false after reporting a syntax error.
bool read_index(const char* usage, std::uint32_t* index) {
    // The current token is still the command keyword, and the expression must start at the token
    // after it. The index is stored even when the syntax check fails, so callers may use it only
    // after true.
    Script_Tokenize();
    *index = Script_Expression();
    return !Script_ReportSyntax(usage);
}

// The file step of opening: the token after the probe argument may name a key-value file.
// Only reports; opening goes on whatever happens here.
void open_key_file(std::uint32_t probe) {
    // By now the index expression or the serial operand has been consumed, so the current token is
    // whatever follows the probe argument. End of line means that no file was named.
    const std::uint32_t tok = Script_CurrentToken();
    if (tok == TOK_EOL) return;
    if (tok != TOK_STRING) {
        Script_SetLastError(SCRIPT_ERR_TRAILING_TOKENS);
        Script_Print("Error: Expected a string (in quotes) containing a file name, not a %s token\n",
                     Script_TokenName(tok));
        return;
    }
    // This call reuses the static buffer that held the serial number in PROBEOPENBYSERIAL. That
    // does no harm, because the serial has already been turned into a probe index.
    const char* name = Script_ArgsString();
    if (name == nullptr || name[0] == '\0') return;
    // Read with the server mutex held: only a regular file is read, so a FIFO or an endless
    // device cannot stall every session.
    FILE* f = open_regular_file(name, kScriptTextFileMax);
    if (f == nullptr) {
        Script_SetLastError(SCRIPT_ERR_KEYFILE);
        Script_Print("Error: Could not open key-value file '%s' for reading\n", name);
        return;
    }
    // The result is dropped because the reader reports each failure itself. Both open commands run
    // this step before open_probe, so an AP limit from the file is set before the connection is
    // made.
    Script_ReadProbeKeyFile(static_cast<std::uint8_t>(probe), f);
    std::fclose(f);
}

// Connects the probe alone, announces it and makes it the session's THIS probe.
void open_probe(std::uint32_t probe) {
    // A failed connection returns before anything of the session changes: the variable block, the
    // THIS selection and the result keep their values, and the callback is not called.
    std::uint32_t st = pellow_ConnectProbeCore(probe, -1, 1, 0, 0);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("Probe Handle %d Open\n", static_cast<int>(probe));
    // A session whose block is its own keeps it; the shared default block stays current and
    // keeps its values. A block nobody's record holds (a finished run) gets a fresh one.
    std::int32_t* vars = pellow_ApiContext.vars;
    // The session is identified by its thread id, both in the lookup of the block's owner and in
    // the callback.
    const pid_t self = gettid();
    // All three conditions must hold for a replacement: the block is not the shared default, no
    // program is running on it, and no record of this thread holds it. If the allocation fails,
    // the old block stays current.
    if (vars != pellow_DefaultVars && g_Script.stopped && !InfoStore_OwnsBlock(self, vars)) {
        auto* fresh = static_cast<std::int32_t*>(std::calloc(PELLOW_NUM_VARS, sizeof(std::int32_t)));
        if (fresh != nullptr) pellow_ApiContext.vars = fresh;
    }
    // Only the probe part of THIS changes; the core selected earlier is read first and passed back
    // in.
    Script_SetThis(probe, Script_ThisCore());
    // This runs after the block may have been replaced, so the callback receives the block the
    // session will really use. Probe 0 with a null block is the matching call in close_probe.
    if (pellow_SessionCallback_t cb = pellow_GetSessionCallback())
        cb(self, static_cast<std::int32_t>(probe), 0, pellow_ApiContext.vars);
    g_Script.result = 0;
}

// Closes one probe and, when the session's block belongs to neither a running program nor a
// record, returns the session to the shared default block with no probe selected. A refused close
// changes none of this.
void close_probe(std::uint32_t probe) {
    std::uint32_t st = pellow_ProbeClose(probe);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("Probe Handle %d Closed\n", static_cast<int>(probe));
    std::int32_t* vars = pellow_ApiContext.vars;
    const pid_t self = gettid();
    // While a program runs, or while a record holds the block, the variables stay and so does the
    // THIS selection, even though the probe itself has been closed.
    if (g_Script.stopped && !InfoStore_OwnsBlock(self, vars)) {
        // The shared default block must never be freed, since other code keeps using it. The
        // context is pointed back at it right after the release, so it does not keep the address
        // of freed memory.
        if (vars != nullptr && vars != pellow_DefaultVars) std::free(vars);
        pellow_ApiContext.vars = pellow_DefaultVars;
        Script_SetThis(0, 0);
        if (pellow_SessionCallback_t cb = pellow_GetSessionCallback()) cb(self, 0, 0, nullptr);
    }
    g_Script.result = 0;
}

// Finds a probe by the serial-number string operand; 0 after reporting.
std::uint32_t probe_by_serial(const char* usage) {
    Script_Tokenize();
    // The pointer is null when the operand is not a string, but a syntax error is then pending,
    // and the check below returns before the pointer is used.
    const char* serial = Script_ArgsString();
    if (Script_ReportSyntax(usage)) return 0;
    wchar_t wide[kSerialMax];
    // A serial that cannot be converted is treated like one that matches no probe: both give index
    // 0, which callers take as the sign to stop.
    std::uint32_t index = text_to_serial(serial, wide) ? pellow_FindProbeIndexBySerial(wide) : 0;
    if (index == 0) Script_ReportStatus(SCRIPT_ERR_NO_PROBES);
    return index;
}

// One DAP_Info item into buf; the answer length (0 when the item failed or is empty).
std::uint32_t info_item(std::uint32_t probe, std::uint8_t item, std::uint8_t* buf, std::uint32_t* status) {
    // On input this is the capacity of the buffer, on return the length of the response, which the
    // checks below rely on.
    std::uint32_t n = kInfoBuffer;
    // Callers reuse one buffer for several items; clearing it keeps bytes of an earlier, longer
    // answer from showing up behind a shorter one.
    std::memset(buf, 0, kInfoBuffer);
    std::uint32_t st = pellow_ProbeInfo(probe, item, buf, &n);
    // The status goes out separately because a return of 0 alone does not tell a failed request
    // from an item the probe leaves empty.
    if (status) *status = st;
    // The two header bytes must be present before the length byte is read; this also keeps n - 2
    // below from wrapping around.
    if (st != 0 || n < 2) return 0;
    std::uint32_t len = buf[1];
    // The length byte is the device's own claim, so it is cut to what arrived and then to the
    // buffer. With n = 10 and a length byte of 20, the result is 8; it can never exceed 254.
    len = std::min<std::uint32_t>(len, n - 2);
    return std::min<std::uint32_t>(len, kInfoBuffer - 2);
}

// Reads a numeric item as a little-endian word. An answer of unexpected length gives 0, which
// callers cannot tell from a real zero. With eight_too an 8-byte answer is accepted as well, but
// only its first `want` bytes count.
std::uint32_t info_word(std::uint32_t probe, std::uint8_t item, std::uint32_t want, bool eight_too = false) {
    std::uint8_t buf[kInfoBuffer];
    std::uint32_t len = info_item(probe, item, buf, nullptr);
    if (len != want && !(eight_too && len == 8)) return 0;
    std::uint32_t v = 0;
    // The bound of 4 keeps the shift at 24 or less. For want = 2 and data bytes 00 02, the loop
    // gives 0x00 | 0x02 << 8 = 0x200, which is 512.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(want, 4); ++i) v |= static_cast<std::uint32_t>(buf[2 + i]) << (8 * i);
    return v;
}

}  // namespace

// ======================================================================================
// Operand form and key-value file
// ======================================================================================

const char* Script_ArgsString() {
    if (Script_CurrentToken() != TOK_STRING) {
        // On this path the token is not consumed, and the pending error is left for the caller's
        // Script_ReportSyntax to report.
        g_Script.pending_syntax = SCRIPT_ERR_EXPECTED_STRING;
        return nullptr;
    }
    // Moving on reads the next token, which may be a string too (a serial number followed by
    // a file name): keep this one's text apart from the tokenizer's.
    static char text[SCRIPT_STRING_MAX + 4];
    // The buffer is static, so the returned text lasts only until the next call; a caller that
    // needs two strings must finish with the first or copy it.
    std::snprintf(text, sizeof text, "%s", Script_StringValue());
    Script_Tokenize();
    return text;
}

namespace {
// Trims in place: the result points into the caller's buffer, which must outlive it. The casts
// matter because isspace is undefined for negative char values, and a blank string ends up empty.
char* trim(char* s) {
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    char* e = s + std::strlen(s);
    while (e > s && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
    *e = '\0';
    return s;
}
}  // namespace

// Applies the APLIMIT lines of an open file to the probe and returns the last failure, or 0. The
// caller keeps ownership of the file and closes it.
std::uint32_t Script_ReadProbeKeyFile(std::uint8_t probe, FILE* file) {
    if (file == nullptr) return 0;
    std::uint32_t last_failure = 0;
    std::uint32_t number = 0;  // carried over from line to line, as the format says
    char line[kKeyLineMax];
    // A line longer than the buffer arrives in pieces, and each further piece is handled as a line
    // of its own.
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // Only a '#' in the first column marks a comment; after leading blanks it becomes part of
        // the key.
        if (line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        if (eq == nullptr) continue;
        *eq = '\0';
        char* value = eq + 1;
        // A second '=' ends the value, so "APLIMIT=3=x" is read as 3.
        if (char* next = std::strchr(value, '=')) *next = '\0';
        const char* key = trim(line);
        value = trim(value);
        if (value[0] == '"') {
            // Quoted text resets the number to 0, while an empty pair of quotes leaves it alone,
            // as does an unquoted value that does not start with a digit.
            if (value[1] != '\0' && value[1] != '"') number = 0;
        } else if (std::isdigit(static_cast<unsigned char>(value[0]))) {
            // Base 0 follows the C prefixes: "0x10" gives 16, "010" gives 8 and "12abc" gives 12.
            number = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
        }
        // The number is updated before the key is checked, so lines with other keys count too:
        // after "FOO=5", a line "APLIMIT=" sets the limit to 5. The key is compared without regard
        // to case.
        if (strcasecmp(key, "APLIMIT") != 0) continue;
        std::uint32_t st = pellow_SetAPLimit(probe, number);
        // A refused limit does not end the loop, so a later line can still set a valid one. The
        // failure is still returned in that case, because success does not clear last_failure.
        if (st == CORE_INVALID_AP_LIMIT) {
            Script_Print("%s\n", Script_ErrorText(st));
            last_failure = st;
        } else if (st != 0) {
            Script_ReportStatus(st);
            last_failure = st;
        }
    }
    return last_failure;
}

// ======================================================================================
// Commands
// ======================================================================================

void Script_CmdPROBELIST() {
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    // The existing list is good enough only when it has entries and hotplug tracking is active;
    // otherwise the probes are enumerated again so that the output is current.
    if (head == nullptr || g_Server_HotplugActive.load() == 0) {
        std::uint32_t count = 0;
        std::uint32_t st = pellow_ProbeEnumerate(&count, &head);
        if (st != 0) {
            Script_ReportStatus(st);
            return;
        }
        // The head is fetched again because the enumeration may have changed the list.
        pellow_GetProbeList(&head);
    }
    if (head == nullptr) {
        Script_ReportStatus(SCRIPT_ERR_NO_PROBES);
        return;
    }
    for (const t_pellow_ProbeDescriptor* d = head; d != nullptr; d = d->next) print_probe_identity(d);
    Script_Print("\n");
}

void Script_CmdPROBENUM() {
    std::uint32_t count = 0;
    std::uint32_t st = pellow_GetNumProbes(&count);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = count;
    // The result is stored whether or not echo is allowed, so a script can use the count without
    // printing it.
    if (Script_EchoAllowed()) Script_Print("%d\n", static_cast<int>(count));
}

void Script_CmdPROBEFIRSTFOUND() {
    // The session's THIS probe has priority, and the head of the list is only the fallback. No
    // enumeration takes place here, so an empty list gives "No probes found".
    std::uint32_t index = Script_ThisProbe();
    if (index == 0) {
        t_pellow_ProbeDescriptor* head = nullptr;
        pellow_GetProbeList(&head);
        if (head != nullptr) index = head->ProbeIndex;
    }
    // Index 0 means that there is no probe, so valid indexes run from 1 to PELLOW_MAX_PROBES;
    // anything outside that range becomes a result of 0.
    if (index < 1 || index > PELLOW_MAX_PROBES) {
        Script_Print("No probes found\n");
        index = 0;
    }
    g_Script.result = index;
}

void Script_CmdPROBEOPENBYINDEX() {
    static const char kUsage[] = "Usage: PROBEOPENBYINDEX <ProbeIndex> [<\"FILENAME\">]\n";
    std::uint32_t probe = 0;
    if (!read_index(kUsage, &probe)) return;
    // The index is checked before the file step, so a bad index is reported without opening the
    // key-value file or setting a limit.
    if (std::uint32_t st = pellow_CheckProbeIndex(probe)) {
        Script_ReportStatus(st);
        return;
    }
    open_key_file(probe);
    open_probe(probe);
}

void Script_CmdPROBEOPENBYSERIAL() {
    std::uint32_t probe = probe_by_serial("Usage: PROBEOPENBYSERIAL <\"SerialNumber\">  [<\"FILENAME\">]\n");
    if (probe == 0) return;
    open_key_file(probe);
    open_probe(probe);
}

void Script_CmdPROBECLOSEBYINDEX() {
    std::uint32_t probe = 0;
    if (!read_index("Usage: PROBECLOSEBYINDEX <ProbeIndex>\n", &probe)) return;
    // The index is not checked beforehand; pellow_ProbeClose judges it, and close_probe reports
    // the status it returns.
    close_probe(probe);
}

void Script_CmdPROBECLOSEBYSERIAL() {
    std::uint32_t probe = probe_by_serial("Usage: PROBECLOSEBYSERIAL <\"SerialNumber\">\n");
    if (probe == 0) return;
    close_probe(probe);
}

void Script_CmdPROBESTATUS() {
    Script_Tokenize();
    std::uint32_t only = Script_Expression();
    // Any syntax error in the argument counts as no argument. The pending error must be cleared,
    // or it would be left behind for a later syntax check to report.
    if (g_Script.pending_syntax != 0) {
        g_Script.pending_syntax = 0;  // no argument: every probe
        only = 0;
    } else if (std::uint32_t st = pellow_CheckProbeIndex(only)) {
        Script_ReportStatus(st);
        return;
    }
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    if (head == nullptr) return;
    bool shown = false;
    // Adds up the counts of the open probes shown, so with an index given it covers that probe
    // alone. Open probes with counts 2 and 1 and a closed one make 3.
    int references = 0;
    for (const t_pellow_ProbeDescriptor* d = head; d != nullptr; d = d->next) {
        if (only != 0 && d->ProbeIndex != only) continue;
        shown = true;
        if (d->IsOpen) references += static_cast<int>(d->ReferenceCount);
        print_probe_identity(d);
        Script_Print("IsOpen = %s\n", flag_text(d->IsOpen));
        Script_Print("WireInitialized = %s\n", flag_text(d->WireConnected));
        // Only protocol value 2 is SWD; every other value, including that of a wire not yet set
        // up, prints as JTAG.
        Script_Print("WireProtocol = %s\n", d->WireProtocol == 2 ? "SWD" : "JTAG");
        Script_Print("CoresConfigured = %s\n", flag_text(d->CoresConfigured));
        Script_Print("PacketSize = %d\n", static_cast<int>(d->PacketSize));
        Script_Print("Reference Count = %d\n", static_cast<int>(d->ReferenceCount));
        Script_Print("HasSWV = %s\n", flag_text(d->HasSWV));
        Script_Print("HasETM = %s\n", flag_text(d->HasETM));
        Script_Print("HasJTAG = %s\n", flag_text(d->HasJTAG));
        Script_Print("HasSWD = %s\n", flag_text(d->HasSWD));
        Script_Print("HasBOOTCTRL = %s\n", flag_text(d->HasBOOTCTRL));
        Script_Print("Probe Type = %s\n\n", kind_text(d->ProbeType));
        // A probe without references skips the walk over its TAP and AP slots; for the others,
        // only slots with a connection are printed.
        if (d->ReferenceCount == 0) continue;
        for (std::uint32_t tap = 0; tap < PELLOW_MAX_TAPS; ++tap) {
            for (std::uint32_t core = 0; core < PELLOW_MAX_AP_SLOTS; ++core) {
                const t_pellow_CoreInfo& c = d->Cores[tap][core];
                if (c.ConnectionCount == 0) continue;
                const char* name = pellow_CoreName(c.PartNumber);
                Script_Print("\tTAP = %d\n", static_cast<int>(tap));
                Script_Print("\tCore = %d\n", static_cast<int>(core));
                Script_Print("\tCoreReferenceCount = %d\n", static_cast<int>(c.ConnectionCount));
                Script_Print("\tHighestPriority = %d\n", static_cast<int>(c.Priority));
                Script_Print("\tAPID = %8.8x\n", c.APIDR);
                Script_Print("\tAPIndex = %2.2x\n", c.APIndex);
                Script_Print("\tDPID = %8.8x\n", c.TAPIDCODE);
                Script_Print("\tCorePartNo = %s\n\n", name != nullptr && name[0] != '\0' ? name : "Unknown");
                Script_Print("\tAddrInc = %d\n\n", static_cast<int>(c.TARPageSize));
            }
        }
    }
    if (shown) {
        Script_Print("Probe Reference Count = %d\n\n", references);
    } else {
        Script_Print("No Probe Status\n\n");
    }
}

void Script_CmdPROBETIME() {
    std::uint32_t probe = 0;
    if (!read_index("Usage: PROBETIME <ProbeIndex>\n", &probe)) return;
    std::uint32_t time = 0;
    if (std::uint32_t st = pellow_ProbeTime(probe, &time)) {
        Script_ReportStatus(st);
        return;
    }
    // The time is handed over as the script result only; nothing is printed on success.
    g_Script.result = time;
}

void Script_CmdPROBEVERSION() {
    std::uint32_t probe = 0;
    if (!read_index("Usage: PROBEVERSION <ProbeIndex>\n", &probe)) return;
    std::uint32_t version = 0;
    // The buffers start zeroed, so a text the probe does not supply reads as empty below. Only
    // version_text is passed with its size, so the two 16-byte arrays must stay in step with what
    // pellow_ProbeVersion writes.
    char time_text[16] = {};
    char date_text[16] = {};
    char version_text[64] = {};
    std::uint32_t st = pellow_ProbeVersion(probe, &version, time_text, date_text, version_text, sizeof version_text);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    // The texts come from the probe: print no further than their buffers.
    const int vlen = static_cast<int>(strnlen(version_text, sizeof version_text));
    // The probe's own version text is preferred, and the numeric version is the fallback when that
    // text is empty.
    if (vlen > 0) {
        Script_Print("Version: %.*s\n", vlen, version_text);
    } else {
        Script_Print("Version: %8.8X\n", version);
    }
    const int tlen = static_cast<int>(strnlen(time_text, sizeof time_text));
    const int dlen = static_cast<int>(strnlen(date_text, sizeof date_text));
    if (tlen > 0 && dlen > 0) Script_Print("Time: %.*s  Date: %.*s\n", tlen, time_text, dlen, date_text);
}

void Script_CmdPROBEDAPINFO() {
    std::uint32_t probe = 0;
    if (!read_index("Usage: PROBEDAPINFO <ProbeIndex>\n", &probe)) return;
    static const char* const kLabels[9] = {
        "\nVendor Name = ",          "\nProduct Name = ",       "\nSerial Number = ",
        "\nCMSIS-DAP Version = ",    "\nTarget Device Vendor = ", "\nTarget Device Name = ",
        "\nTarget Board Vendor = ",  "\nTarget Board Name = ",  "\nFirmware Version = ",
    };
    std::uint8_t buf[kInfoBuffer];
    std::uint32_t st = 0;
    // The first item is requested ahead of the loop to find out whether there is a report at all.
    // The loop reuses this answer for item 1 instead of asking again.
    std::uint32_t len = info_item(probe, 1, buf, &st);
    // A probe kind without DAP_Info, and a probe that is absent or closed, has no report.
    if (st == UNSUPPORTED || st == PROBE_NOTOPEN || pellow_CheckProbeIndex(probe) != 0) {
        Script_ReportStatus(st);
        return;
    }
    // Items 1 to 9 match the nine labels in order, so the two must change together. A failed or
    // empty item still prints its label, and the report goes on.
    for (std::uint8_t item = 1; item <= 9; ++item) {
        Script_Print("%s", kLabels[item - 1]);
        if (item != 1) len = info_item(probe, item, buf, &st);
        // Answers come from the device: bounded by their length byte and the buffer.
        if (st == 0 && len != 0) Script_Print("%.*s", static_cast<int>(strnlen(reinterpret_cast<char*>(buf + 2), len)), reinterpret_cast<char*>(buf + 2));
    }
    Script_Print("\nCapabilities =");
    len = info_item(probe, 0xF0, buf, &st);
    if (st == 0 && len != 0) {
        const std::uint8_t caps = buf[2];
        // The second capability byte is optional; a probe that sends only one is treated as having
        // none of its flags.
        const std::uint8_t caps2 = len > 1 ? buf[3] : 0;
        if (caps & 0x01) Script_Print("\n\tSWD");
        // This continues the line begun by the SWD flag, so its text has no line break of its own.
        if (caps & 0x02) Script_Print("+JTAG");
        if (caps & 0x04) {
            Script_Print("\n\tSWO UART");
            if (caps & 0x08) Script_Print("+Manchester");
            std::uint8_t sbuf[kInfoBuffer];
            std::uint32_t sst = 0;
            // A failed request leaves the buffer size out, whereas a successful one whose length
            // is not 4 prints 0. Data bytes 00 10 00 00 give 0x1000, which is 4096.
            std::uint32_t slen = info_item(probe, 0xFD, sbuf, &sst);
            if (sst == 0) {
                std::uint32_t size = 0;
                // The top byte is widened to unsigned first, because shifting it by 24 as an int
                // could run into the sign bit.
                if (slen == 4) size = sbuf[2] | sbuf[3] << 8 | sbuf[4] << 16 | static_cast<std::uint32_t>(sbuf[5]) << 24;
                Script_Print(" %d byte buffer", static_cast<int>(size));
            }
        }
        if (caps & 0x10) Script_Print("\n\tAtomic");
        if (caps & 0x20) Script_Print("\n\tTest Domain Timer Frequency %d", static_cast<int>(info_word(probe, 0xF1, 4, true)));
        if (caps & 0x40) Script_Print("\n\tSWO Streaming");
        if (caps & 0x80) {
            Script_Print("\n\tUART Port");
            std::uint32_t rx = info_word(probe, 0xFB, 4);
            std::uint32_t tx = info_word(probe, 0xFC, 4);
            Script_Print(" %d/%d byte RX/TX buffers", static_cast<int>(rx), static_cast<int>(tx));
        }
        if (caps2 & 0x01) Script_Print("\n\tUART USB COM Port");
    }
    // These two items are requested whatever the capability flags say. The count is one byte and
    // the size two: size bytes 40 00 and count 4 print "Packets 64 bytes x 4", and a missing
    // answer prints as 0.
    const std::uint32_t count = info_word(probe, 0xFE, 1);
    const std::uint32_t size = info_word(probe, 0xFF, 2);
    Script_Print("\n\tPackets %d bytes x %d", static_cast<int>(size), static_cast<int>(count));
    Script_Print("\n\n");
}

void Script_CmdPROBERESET() {
    static const char kUsage[] = "Usage: PROBERESET <ProbeIndex>> <ResetType>\n";
    Script_Tokenize();
    std::uint32_t probe = Script_Expression();
    std::uint32_t type = Script_Expression();
    // One check after both expressions is enough, since an error in either operand stops the
    // command before the probe is touched.
    if (Script_ReportSyntax(kUsage)) return;
    // A reset would hit every session that holds the probe, so it must be refused before the
    // request goes out.
    if (Script_RefusedForOtherHolder(probe)) return;
    // Only the low eight bits of the type are passed on, so 0x101 acts as 1.
    Script_ReportStatus(pellow_ProbeReset(probe, static_cast<std::uint8_t>(type)));
}
