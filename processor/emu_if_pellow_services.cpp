// Probe-level services of the probe back end: the probe listing, the probe's own monitor
// commands (probe type, SWO trace control and capabilities), scripts on request, the debug
// mailbox, boot configuration, DWT reservation, the reset pulse, the property switch and
// the transfer diagnostics.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "common/path_util.h"
#include "stub_base/stub_log.h"
#include "processor/emu_if_pellow.h"
#include "processor/emu_if_pellow_text.h"
#include "processor/probe_status.h"

namespace {

constexpr std::size_t PATH_MAX_CHARS = 1024;
constexpr std::size_t CAPABILITY_BUFFER = 264;
// Stands in for a probe status when an entry is not bound, so a missing function takes the same
// path through probe_status_text as a refusal by the probe.
constexpr int ST_NOT_SUPPORTED = 0x42;
constexpr std::uint8_t ITEM_CAPABILITIES = 0xF0;

const char kListName[] = "Pellow";
const char kListShortName[] = "Pellow: 300567";
const char kListManufacturer[] = "Felmark Technologies";
const char kNoSwo[] = "probe does not support CMSIS-DAP SWO operations";

// Builds the value from p[7] down to p[0], so the result does not depend on the host's byte order:
// bytes 01 02 followed by six zeros give 0x0201. Eight bytes must be readable at p.
std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Each byte is widened before its shift; a plain int would put a top byte of 0x80 or more into the
// sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// ---- listing --------------------------------------------------------------------------------

errmsg_t Emu_if_pellow::EmuProbeList(int* count, const char* match, char* text, bool xml, bool swv) {
    (void)match;
    (void)swv;
    // The old listing and both outputs are cleared ahead of the early returns, so a caller who
    // gets null without a probe still sees a count of 0 and an empty text.
    client_exports.FreeProbes();
    if (count != nullptr) *count = 0;
    if (text != nullptr) text[0] = '\0';
    if (library_missing) return nullptr;
    if (!initialised) return EMU_ERR_NOT_INITIALIZED;
    // The entry is only tested for being bound, not called: the listing is one fixed record with
    // index 0.
    if (client_exports.GetNumDevices == nullptr) return nullptr;

    // The record stays in client_exports after the return; the next listing call starts by
    // releasing it, so pointers into it must not be kept across calls.
    client_exports.probes = new emu_probe_record_t[1];
    std::snprintf(client_exports.probes[0].name, sizeof client_exports.probes[0].name, "%s", kListName);
    std::snprintf(client_exports.probes[0].short_name, sizeof client_exports.probes[0].short_name, "%s",
                  kListShortName);
    client_exports.probe_count = 1;
    if (count != nullptr) *count = 1;
    // A caller that wants only the count passes a null text and causes no IsOpened request.
    if (text == nullptr) return nullptr;

    // Without an IsOpened entry the probe is listed as connected.
    bool connected = true;
    if (client_exports.IsOpened != nullptr) {
        if (Tracing()) stub_log(stderr, "Nc: emu IsOpened\n");
        connected = client_exports.IsOpened() != 0;
    }
    const emu_probe_record_t& p = client_exports.probes[0];
    if (!xml) {
        std::sprintf(text, "%s%d. %s\t%s (%s)\n", connected ? "!" : "", 0, p.short_name, p.name, kListManufacturer);
        return nullptr;
    }
    // Worst case: each character turns into a four-character entity, so 64 * 4 + 1 = 257 bytes
    // hold any name with its terminator. A longer entity added below needs a larger factor here
    // and another length in the memcpy.
    char escaped[sizeof p.name * 4 + 1];
    std::size_t k = 0;
    for (const char* s = p.name; *s != '\0'; ++s) {
        const char* rep = *s == '<' ? "&lt;" : *s == '>' ? "&gt;" : nullptr;
        if (rep != nullptr) {
            std::memcpy(escaped + k, rep, 4);
            k += 4;
        } else {
            escaped[k++] = *s;
        }
    }
    escaped[k] = '\0';
    std::sprintf(text, " <emu index=\"%d\" is_connected=\"%s\" shortname=\"%s\" manu=\"%s\">%s</emu>\n", 0,
                 connected ? "true" : "false", p.short_name, kListManufacturer, escaped);
    return nullptr;
}

// Only a missing handle is an error. A query that fails or has no entry leaves its output at the
// empty text or 0 set here, and the call still returns null. Either output may be null to skip its
// query.
errmsg_t Emu_if_pellow::ProbeDetails(char* description, std::size_t size, int* speed_khz) {
    if (description != nullptr && size > 0) description[0] = '\0';
    if (speed_khz != nullptr) *speed_khz = 0;
    if (handle == 0) return EMU_ERR_NOT_INITIALIZED;
    if (description != nullptr && size > 0 && client_exports.ProbeDescription != nullptr) {
        if (Tracing()) stub_log(stderr, "Nc: emu ProbeDescription %d\n", probe_index);
        // One byte more than DESCRIPTION_BYTES, and that last byte is zeroed again after the call,
        // so the text ends even if the library fills everything before it. The copy to the caller
        // is then cut to size.
        std::vector<char> text(DESCRIPTION_BYTES + 1, '\0');
        if ((client_exports.ProbeDescription(probe_index, text.data()) & 0xFF) == 0) {
            text[DESCRIPTION_BYTES] = '\0';
            std::snprintf(description, size, "%s", text.data());
        }
    }
    if (speed_khz != nullptr && client_exports.WireGetSpeed != nullptr) {
        if (Tracing()) stub_log(stderr, "Nc: emu WireGetSpeed %d\n", probe_index);
        int hz = 0;
        // Integer division drops the rest: 1500500 Hz gives 1500, and anything below 1000 Hz gives
        // 0, which the caller reads as unknown.
        if ((client_exports.WireGetSpeed(probe_index, &hz) & 0xFF) == 0 && hz > 0) *speed_khz = hz / 1000;
    }
    return nullptr;
}

// ---- monitor commands ---------------------------------------------------------------------------

errmsg_t Emu_if_pellow::ReadCapabilities(std::uint8_t* flags) {
    *flags = 0;
    if (client_exports.ProbeInfo == nullptr) return probe_status_text(ST_NOT_SUPPORTED);
    if (Tracing()) stub_log(stderr, "Nc: emu ProbeInfo %d 0x%X\n", probe_index, ITEM_CAPABILITIES);
    // The library copies as many bytes as the reply says, up to a whole payload.
    std::vector<std::uint8_t> answer(RPC_PAYLOAD_MAX > CAPABILITY_BUFFER ? RPC_PAYLOAD_MAX : CAPABILITY_BUFFER, 0);
    const int st = client_exports.ProbeInfo(probe_index, ITEM_CAPABILITIES, answer.data());
    // Only the low byte of the library's result is the status. On failure the flags keep the 0 set
    // on entry; on success they come from answer[2], and only if answer[1] is not zero.
    if (st & 0xFF) return probe_status_text(st);
    *flags = answer[1] == 0 ? 0 : answer[2];
    return nullptr;
}

// Switches on in the order mode, transport, baudrate, and undoes in reverse whatever had been set
// when a step fails. The results of the undo calls are dropped, so the text returned is that of
// the step that failed.
errmsg_t Emu_if_pellow::SwoEnable(int probe, std::uint32_t baud, std::uint8_t transport, int* actual) {
    if (Tracing()) stub_log(stderr, "Nc: emu SWV_Mode %d %d\n", probe, 1);
    int st = client_exports.SWV_Mode ? client_exports.SWV_Mode(probe, 1) & 0xFF : ST_NOT_SUPPORTED;
    // Nothing has been switched on yet, so this failure needs no undo.
    if (st != 0) return probe_status_text(st);
    if (Tracing()) stub_log(stderr, "Nc: emu SWV_Transport %d %d\n", probe, transport);
    st = client_exports.SWV_Transport ? client_exports.SWV_Transport(probe, transport) & 0xFF : ST_NOT_SUPPORTED;
    if (st == 0) {
        if (Tracing()) stub_log(stderr, "Nc: emu SWV_Baudrate %d %d\n", probe, static_cast<int>(baud));
        *actual = 0;
        st = client_exports.SWV_Baudrate ? client_exports.SWV_Baudrate(probe, static_cast<int>(baud), actual) & 0xFF
                                         : ST_NOT_SUPPORTED;
        if (st == 0) return nullptr;
        // The transport was accepted and only the baudrate failed, so the transport goes back to 0
        // before the mode does.
        if (Tracing()) stub_log(stderr, "Nc: emu SWV_Transport %d %d\n", probe, 0);
        if (client_exports.SWV_Transport) client_exports.SWV_Transport(probe, 0);
    }
    // Reached after a failed transport as well as a failed baudrate; in both cases the mode is
    // still on.
    if (Tracing()) stub_log(stderr, "Nc: emu SWV_Mode %d %d\n", probe, 0);
    if (client_exports.SWV_Mode) client_exports.SWV_Mode(probe, 0);
    return probe_status_text(st);
}

// The mode is switched off even when the transport step fails or has no entry; the text returned
// reflects the transport step alone.
errmsg_t Emu_if_pellow::SwoDisable(int probe) {
    int st = ST_NOT_SUPPORTED;
    if (client_exports.SWV_Transport != nullptr) {
        if (Tracing()) stub_log(stderr, "Nc: emu SWV_Transport %d %d\n", probe, 0);
        st = client_exports.SWV_Transport(probe, 0);
    }
    if (client_exports.SWV_Mode != nullptr) {
        if (Tracing()) stub_log(stderr, "Nc: emu SWV_Mode %d %d\n", probe, 0);
        client_exports.SWV_Mode(probe, 0);
    }
    return probe_status_text(st);
}

// False means only that the text is no command of this back end. A recognised command returns true
// even when it fails: the failure travels as an "error - ..." reply through out.
bool Emu_if_pellow::EmuMonitorCommand(const char* text, int length, emu_output_fn_t out, void* context,
                                      std::uint8_t* result) {
    (void)length;
    const emu_monitor_request_t req = emu_monitor_parse(text);
    if (req.kind == EMU_MON_NONE) return false;

    char reply[MONITOR_REPLY_MAX + 1];
    reply[0] = '\0';
    errmsg_t failure = nullptr;
    auto fail_reply = [&](const char* why) { std::snprintf(reply, sizeof reply, "error - %s\n", why); };

    // The probe type and the data source come ahead of the probe_index check because they have an
    // answer without a selected probe; the commands after that check need one.
    if (req.kind == EMU_MON_PROBETYPE) {
        std::snprintf(reply, sizeof reply, "Hollin\n");
    } else if (req.kind == EMU_MON_SWO_DATASOURCE) {
        std::uint8_t flags = 0;
        // The index is tested first, so no request goes out without a probe. Any failure becomes
        // "unknown" rather than an error reply.
        if (probe_index == 0 || ReadCapabilities(&flags) != nullptr)
            std::snprintf(reply, sizeof reply, "unknown\n");
        else
            std::snprintf(reply, sizeof reply, "%s/usb\n", emu_swo_datasource(flags));
    } else if (probe_index == 0) {
        fail_reply(EMU_ERR_INVALID_PROBE_INDEX);
    } else if (req.kind == EMU_MON_SWO_CAPABILITIES) {
        std::uint8_t flags = 0;
        failure = ReadCapabilities(&flags);
        if (failure != nullptr) fail_reply(failure);
        else emu_format_capabilities(flags, reply, sizeof reply);
    } else if (req.error != nullptr) {
        // A faulty argument found by the parser is reported before any request is sent to the
        // probe.
        fail_reply(req.error);
    } else {
        std::uint8_t flags = 0;
        // Only an answer that lacks the SWO bit rejects the command. If the capability query
        // itself fails, the command is still tried and its own status decides.
        if (ReadCapabilities(&flags) == nullptr && !(flags & EMU_CAP_SWO)) {
            fail_reply(kNoSwo);
        } else if (req.kind == EMU_MON_SWO_ENABLE) {
            int actual = 0;
            const std::uint8_t transport = static_cast<std::uint8_t>(req.transport & 0xFF);
            // Transport 0 in an enable request means off, so it takes the disable path.
            failure = transport == 0 ? SwoDisable(probe_index) : SwoEnable(probe_index, req.baud, transport, &actual);
            if (failure != nullptr) fail_reply(failure);
            else std::snprintf(reply, sizeof reply, "CMSIS-DAP SWO trace enabled at baudrate: %d\n", actual);
        } else if (req.kind == EMU_MON_SWO_DISABLE) {
            failure = SwoDisable(probe_index);
            if (failure != nullptr) fail_reply(failure);
            else std::snprintf(reply, sizeof reply, "CMSIS-DAP SWO trace disabled\n");
        } else {
            const int enable = req.kind == EMU_MON_SWO_START ? 1 : 0;
            int st = ST_NOT_SUPPORTED;
            if (client_exports.SWV_Control != nullptr) {
                if (Tracing()) stub_log(stderr, "Nc: emu SWV_Control %d %d\n", probe_index, enable);
                st = client_exports.SWV_Control(probe_index, static_cast<std::uint8_t>(enable));
            }
            failure = probe_status_text(st);
            if (failure != nullptr) fail_reply(failure);
            else
                std::snprintf(reply, sizeof reply, "CMSIS-DAP SWO trace data collection %s\n",
                              enable ? "started" : "stopped");
        }
    }
    const int n = static_cast<int>(strnlen(reply, MONITOR_REPLY_MAX));
    const int r = out != nullptr ? out(context, reply, n) : 0;
    // The low byte of what out returned, or 0 when there is no out.
    if (result != nullptr) *result = static_cast<std::uint8_t>(r);
    return true;
}

// ---- scripts on request -------------------------------------------------------------------------

bool Emu_if_pellow::ResolveRequestScript(const char* name, char* out, std::size_t size) const {
    // A leading dot covers both "./" and "../"; the name is appended unchanged, so "./a" in /work
    // becomes "/work/./a".
    if (name[0] == '.') {
        char cwd[PATH_MAX_CHARS];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        const int n = std::snprintf(out, size, "%s/%s", cwd, name);
        // snprintf returns the length it needed, so n >= size means a cut path. With size 1024,
        // 1023 characters fit and 1024 are refused, which keeps a shortened path from naming
        // another file.
        return n > 0 && static_cast<std::size_t>(n) < size;
    }
    // A result other than name itself means the name carries a folder part and is used as given; a
    // bare name is looked up under "Scripts".
    if (ExtractNameFromPath(name) != name) {
        const int n = std::snprintf(out, size, "%s", name);
        return n > 0 && static_cast<std::size_t>(n) < size;
    }
    return ResolveConnectScript(name, "Scripts", out, size);
}

// Returns a status byte instead of a text: 0x42 for a null script, 0x40 when no path can be
// resolved, else the low byte of the library's result. In the first two cases completion is not
// called.
std::uint8_t Emu_if_pellow::EmuScriptLoadRunWithVarsToStringBuffer(const char* script, emu_completion_fn_t completion,
                                                                   void* context, int* a, int* b, int* c, int* d) {
    if (script == nullptr) return ST_NOT_SUPPORTED;
    char path[PATH_MAX_CHARS];
    if (!ResolveRequestScript(script, path, sizeof path)) return 0x40;
    const std::size_t name_len = std::strlen(script);
    // Layout: script name, '*', output area, final zero. For a five-character name the output
    // starts at offset 6 and the block has 5 + 1 + 16384 + 1 = 16391 bytes. The library writes
    // behind the '*', so one message carries both name and output.
    std::vector<char> block(name_len + 1 + SCRIPT_OUTPUT_BYTES + 1, '\0');
    std::memcpy(block.data(), script, name_len);
    block[name_len] = '*';
    if (Tracing()) stub_log(stderr, "Nc: emu ScriptLoadRunWithVarsToStringBuffer \"%s\" \"%s\"\n", "", path);
    int st = ST_NOT_SUPPORTED;
    if (client_exports.ScriptLoadRunWithVarsToStringBuffer != nullptr)
        st = client_exports.ScriptLoadRunWithVarsToStringBuffer(nullptr, block.data() + name_len + 1, path, a, b, c, d);
    // Ends the text even when the output area was filled to its last byte.
    block.back() = '\0';
    Message(block.data(), 2);
    // The completion runs whatever the script's status was. Keep its call ahead of the trace test:
    // the trace bit decides only whether the text is repeated as kind 0, not whether the
    // completion is called.
    if (completion != nullptr && completion(context) != 0 && (trace_mask & TRACE_SCRIPT_FAILURES))
        Message(block.data(), 0);
    const std::uint8_t status = static_cast<std::uint8_t>(st & 0xFF);
    if (status != 0 && (trace_mask & TRACE_SCRIPT_FAILURES)) {
        char line[96];
        std::snprintf(line, sizeof line, "EmuScriptLoadRunWithVarsToStringBuffer Error: 0x%2X", status);
        Message(line, 0);
    }
    return status;
}

// ---- mailbox, boot configuration, DWT, reset, property -----------------------------------------

errmsg_t Emu_if_pellow::EmuDebugMailboxRequest(int probe, int ap, const int* request, int* response) {
    // Null here means that no request was made, and response stays as the caller left it.
    if (client_exports.DebugMailboxRequest == nullptr) return nullptr;
    if (Tracing()) stub_log(stderr, "Nc: EmuDebugMailboxRequest for probe %d\n", probe);
    // The & binds tighter than ?:, so the masked status picks the result.
    return client_exports.DebugMailboxRequest(probe, ap, request, response) & 0xFF ? EMU_ERR_MAILBOX : nullptr;
}

// Shared by the four boot configuration operations, which differ in subop: 0 get, 1 set, 2 read, 3
// or 4 apply. The name serves the trace line only. Without the entry the result is null and value
// is untouched.
errmsg_t Emu_if_pellow::BootConfig(const char* name, int probe, std::uint8_t subop, std::uint8_t* value) {
    if (client_exports.WireBootConfig == nullptr) return nullptr;
    if (Tracing()) stub_log(stderr, "Nc: EmuWireBootConfig%s for probe %d\n", name, probe);
    return client_exports.WireBootConfig(probe, subop, value) & 0xFF ? EMU_ERR_BOOT_CONFIG : nullptr;
}

errmsg_t Emu_if_pellow::EmuWireBootConfigSet(int probe, std::uint8_t value) {
    // The entry takes a pointer, so it gets a local copy; anything written back to it is dropped.
    std::uint8_t v = value;
    return BootConfig("Set", probe, 1, &v);
}
errmsg_t Emu_if_pellow::EmuWireBootConfigGet(int probe, std::uint8_t* value) { return BootConfig("Get", probe, 0, value); }
errmsg_t Emu_if_pellow::EmuWireBootConfigRead(int probe, std::uint8_t* value) { return BootConfig("Read", probe, 2, value); }
errmsg_t Emu_if_pellow::EmuWireBootConfigApply(int probe, bool variant, std::uint8_t* value) {
    return BootConfig("Apply", probe, variant ? 3 : 4, value);
}

// Works on the currently selected probe and core. 0 is also the answer when the library has no
// such entry.
std::uint8_t Emu_if_pellow::EmuCMDwtRequest(int comparator) {
    if (client_exports.CMDwtRequest == nullptr) return 0;
    if (Tracing()) stub_log(stderr, "Nc: emu CMDwtRequest %d %d 0x%x\n", probe_index, core_index, comparator);
    return static_cast<std::uint8_t>(client_exports.CMDwtRequest(probe_index, core_index, comparator) & 0xFF);
}

std::uint8_t Emu_if_pellow::EmuCMDwtRelease(int comparator) {
    if (client_exports.CMDwtRelease == nullptr) return 0;
    if (Tracing()) stub_log(stderr, "Nc: emu CMDwtRelease %d %d 0x%x\n", probe_index, core_index, comparator);
    return static_cast<std::uint8_t>(client_exports.CMDwtRelease(probe_index, core_index, comparator) & 0xFF);
}

errmsg_t Emu_if_pellow::EmuWireTimedReset(int ms) {
    if (state < STATE_PROBE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    // -1 selects the configured pulse length; other values are passed on unchanged.
    if (ms == -1) ms = reset_pulse_ms;
    if (Tracing()) stub_log(stderr, "Nc: emu WireTimedReset %ld %d\n", static_cast<long>(handle), ms);
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.WireTimedReset2))) return e;
    // Receives the byte the entry hands back, which is not used; only the status reaches the
    // caller.
    std::uint8_t out = 0;
    return probe_status_text(client_exports.WireTimedReset2(handle, ms, &out));
}

// Both EmuSetPropertyOff and EmuSetPropertyOn end here, with 0 and 1. The library's result is
// ignored, so callers get null in every case.
errmsg_t Emu_if_pellow::SetProperty1(int value) {
    if (Tracing()) stub_log(stderr, "Nc: emu SetProperty %ld %d %d\n", static_cast<long>(handle), 1, value);
    if (client_exports.SetProperty != nullptr) client_exports.SetProperty(handle, 1, value);
    return nullptr;
}

// ---- diagnostics ----------------------------------------------------------------------------------

int Emu_if_pellow::EmuProbeReadDiagnostics(int probe, char* text) {
    // Zeroed so that a library without the entry yields a report of zeros.
    std::uint8_t block[48] = {};
    if (client_exports.ProbeReadDiagnostics != nullptr) {
        if (Tracing()) stub_log(stderr, "Nc: emu ProbeReadDiagnostics %d\n", probe);
        const int st = client_exports.ProbeReadDiagnostics(probe, block);
        // The whole result is compared and returned, not just its low byte, and text is left
        // unwritten.
        if (st != 0) return st;
    }
    if (text == nullptr) return 0;
    // The report's order is not the block's: the WAIT count at offset 8 precedes the FAULT count
    // at 16, and the last address at 32 precedes the fault address at 36. The arguments are
    // therefore out of offset order and must stay matched to their labels.
    std::sprintf(text,
                 "ACK OK Response:     %" PRIu64 "\n"
                 "ACK FAULT Response:  %" PRIu64 "\n"
                 "ACK WAIT Response:   %" PRIu64 "\n"
                 "ACK Protocol Errors: %" PRIu64 "\n"
                 "Fault Address:       %8.8X\n"
                 "Last Address:        %8.8X\n",
                 le64(block + 0), le64(block + 16), le64(block + 8), le64(block + 24), le32(block + 36),
                 le32(block + 32));
    return 0;
}
