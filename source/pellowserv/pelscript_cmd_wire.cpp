// pelscript wire, boot-pin and AP discovery commands: connect and disconnect the debug wire,
// its clock and idle cycles, the reset line and the boot-configuration pins, and the TAP, AP
// and core scans. These handlers add the operand syntax, the printing and the pin-text coding.
#include <cstring>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_cmd_probe.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"

// Pin text ("1" high, "0" low, "x"/"X" undriven; last character pin 0) to the pin byte;
// false for a missing, empty, over-long text or another character.
bool Script_PinTextToByte(const char* text, std::uint8_t* byte) {
    *byte = 0;
    if (text == nullptr) return false;
    const std::size_t n = strnlen(text, 5);
    if (n == 0 || n > 4) return false;
    std::uint8_t b = 0;
    for (std::size_t pin = 0; pin < n; ++pin) {
        switch (text[n - 1 - pin]) {
            case 'x': case 'X': break;
            case '0': b |= static_cast<std::uint8_t>(0x10u << pin); break;
            case '1': b |= static_cast<std::uint8_t>(0x11u << pin); break;
            default: return false;
        }
    }
    *byte = b;
    return true;
}

// Pin byte to four characters, pin 3 first, and a terminator.
void Script_PinByteToText(std::uint8_t byte, char text[5]) {
    for (int pin = 3; pin >= 0; --pin) {
        char c = 'x';
        if (byte & (0x10u << pin)) c = (byte & (1u << pin)) ? '1' : '0';
        text[3 - pin] = c;
    }
    text[4] = '\0';
}

namespace {

// Moves past the keyword and reads `count` expressions; false after reporting a syntax error.
bool read_args(const char* usage, std::uint32_t* a, std::uint32_t* b = nullptr) {
    Script_Tokenize();
    *a = Script_Expression();
    if (b) *b = Script_Expression();
    return !Script_ReportSyntax(usage);
}

void print_pins(std::uint8_t byte) {
    char text[5];
    Script_PinByteToText(byte, text);
    Script_Print("%c%c%c%c\n", text[0], text[1], text[2], text[3]);
}

// Reports the status of a getter that failed; true when it succeeded.
bool got(std::uint32_t st) {
    if (st == 0) return true;
    Script_ReportStatus(st);
    return false;
}

// For a getter that succeeded: the value becomes the script result and, when echo is on,
// is printed with `echo` (one unsigned operand).
void set_result(std::uint32_t value, const char* echo) {
    g_Script.result = value;
    if (Script_EchoAllowed()) Script_Print(echo, value);
}

// Reads a probe selector; false after reporting a failed probe check or a syntax error.
bool read_probe(const char* usage, std::uint32_t* probe) {
    std::uint32_t st = Script_ArgsProbe(probe);
    if (st != 0) {
        g_Script.pending_syntax = 0;
        Script_ReportStatus(st);
        return false;
    }
    return !Script_ReportSyntax(usage);
}

// Moves past the keyword and reads the probe operand; false after reporting an index that
// fails the probe check (a syntax error of the operand is then dropped).
bool read_checked_probe(std::uint32_t* probe) {
    Script_Tokenize();
    *probe = Script_Expression();
    if (std::uint32_t st = pellow_CheckProbeIndex(*probe)) {
        g_Script.pending_syntax = 0;
        Script_ReportStatus(st);
        return false;
    }
    return true;
}

// The AP limit step of APLIMIT, APLIST and CORELIST: an invalid limit is a note, not an error.
void set_ap_limit(std::uint32_t probe, std::uint32_t limit) {
    std::uint32_t st = pellow_SetAPLimit(probe, limit);
    if (st == CORE_INVALID_AP_LIMIT) {
        Script_Print("%s\n", Script_ErrorText(st));
    } else {
        Script_ReportStatus(st);
    }
}

// <ProbeIndex> <Value>: the status of storing the wire setting.
void set_wire_value(const char* usage, pellow_status_t (*set)(std::uint32_t, std::uint32_t)) {
    std::uint32_t probe = 0, value = 0;
    if (!read_args(usage, &probe, &value)) return;
    Script_ReportStatus(set(probe, value));
}

// <ProbeIndex>: the wire setting becomes the result, echoed with `echo`.
void get_wire_value(const char* usage, const char* echo, pellow_status_t (*get)(std::uint32_t, std::uint32_t*)) {
    std::uint32_t probe = 0;
    if (!read_args(usage, &probe)) return;
    std::uint32_t value = 0;
    if (got(get(probe, &value))) set_result(value, echo);
}

// Optional limit: a pending syntax error left by either operand is cleared silently.
void core_listing(bool aplist) {
    std::uint32_t probe = 0;
    if (!read_checked_probe(&probe)) return;
    std::uint32_t limit = Script_Expression();
    if (g_Script.pending_syntax != 0) {
        g_Script.pending_syntax = 0;  // no limit given
    } else {
        set_ap_limit(probe, limit);
    }
    char text[PELLOW_CORELIST_TEXT_SIZE] = {};
    std::uint8_t taps = 8;
    const bool saved = pellow_APListSwitch;
    if (aplist) pellow_APListSwitch = true;
    std::uint32_t st = pellow_CoreList(probe, &taps, text);
    pellow_APListSwitch = saved;
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    text[sizeof text - 1] = '\0';
    Script_Print("%s\n", text);
}

// A connect of the other protocol takes a connected wire away from the clients that hold it
// (a connect of the same protocol leaves their cores reachable): refused for a script request
// while another client holds the probe.
bool refused_protocol_switch(std::uint32_t probe, std::uint8_t protocol) {
    std::uint8_t now = 0;
    if (pellow_GetConnectedWireProtocol(probe, &now) != 0 || now == 0 || now == protocol) return false;
    return Script_RefusedForOtherHolder(probe);
}

constexpr std::uint8_t kWireJTAG = 1, kWireSWD = 2;

}  // namespace

void Script_CmdWIRESWDCONNECT() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIRESWDCONNECT[THIS] [<ProbeIndex>]\n", &probe)) return;
    if (refused_protocol_switch(probe, kWireSWD)) return;
    std::uint32_t id = 0;
    if (got(pellow_WireSWDConnect(probe, 1, 1, 0, &id))) set_result(id, "DpID = %8.8X\n");
}

void Script_CmdWIREJTAGCONNECT() {
    std::uint32_t probe = 0;
    if (!read_probe("Usage: WIREJTAGCONNECT[THIS] [<ProbeIndex>]\n", &probe)) return;
    if (refused_protocol_switch(probe, kWireJTAG)) return;
    Script_ReportStatus(pellow_WireJTAGConnect(probe, 1));
}

void Script_CmdWIREDISCONNECT() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREDISCONNECT[THIS] [<ProbeIndex>]\n", &probe)) return;
    if (Script_RefusedForOtherHolder(probe)) return;
    Script_ReportStatus(pellow_WireDisconnect(probe));
}

void Script_CmdWIREISPRESET() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREISPRESET {[THIS] | [<ProbeIndex>]}\n", &probe)) return;
    // The reset leaves the probe's wire down: the holders' next requests would fail.
    if (Script_RefusedForOtherHolder(probe)) return;
    Script_ReportStatus(pellow_WireIspReset(probe));
}

void Script_CmdWIREBOOTCONFIGSET() {
    static const char kUsage[] = "Usage: WIREBOOTCONFIGSET {[THIS] | [<ProbeIndex>]} <\"DATA\">\n";
    Script_Tokenize();
    std::uint32_t probe = Script_Expression();
    std::uint8_t pins = 0;
    if (g_Script.pending_syntax == 0) {
        const char* text = Script_ArgsString();
        if (!Script_PinTextToByte(text, &pins)) g_Script.pending_syntax = SCRIPT_ERR_SYNTAX;
    }
    if (Script_ReportSyntax(kUsage)) return;
    Script_ReportStatus(pellow_WireBootConfigSet(probe, pins));
}

void Script_CmdWIREBOOTCONFIGGET() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREBOOTCONFIGGET {[THIS] | [<ProbeIndex>]}\n", &probe)) return;
    std::uint8_t pins = 0;
    if (got(pellow_WireBootConfigGet(probe, &pins))) print_pins(pins);
}

void Script_CmdWIREBOOTCONFIGREAD() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREBOOTCONFIGREAD {[THIS] | [<ProbeIndex>]}\n", &probe)) return;
    std::uint8_t pins = 0;
    if (got(pellow_WireBootConfigRead(probe, &pins))) print_pins(pins);
}

void Script_CmdWIREBOOTCONFIGAPPLY() {
    std::uint32_t probe = 0, on = 0;
    if (!read_args("Usage: WIREBOOTCONFIGAPPLY {[THIS] | [<ProbeIndex>]} <1(=On)/0(=Off)>\n", &probe, &on)) return;
    std::uint8_t pins = 0;
    if (got(pellow_WireBootConfigApply(probe, on != 0 ? 1 : 0, &pins))) print_pins(pins);
}

void Script_CmdWIRETIMEDRESET() {
    std::uint32_t probe = 0, ms = 0;
    if (!read_args("Usage: WIRETIMEDRESET <ProbeIndex> <TimeIn_ms>\n", &probe, &ms)) return;
    std::uint8_t level = 0;
    if (got(pellow_WireTimedReset(probe, ms, &level))) set_result(level, "Reset pin state: %2.2X\n");
}

void Script_CmdWIREHOLDRESET() {
    std::uint32_t probe = 0, state = 0;
    if (!read_args("Usage: WIREHOLDRESET <ProbeIndex> <State>\n", &probe, &state)) return;
    std::uint8_t level = 0;
    if (got(pellow_WireHoldReset(probe, static_cast<std::uint8_t>(state), &level)))
        set_result(level, "Reset pin state: %2.2X\n");
}

void Script_CmdWIRESETSPEED() {
    set_wire_value("Usage: WIRESETSPEED <ProbeIndex> <SpeedInHz>\n", pellow_WireSetSpeed);
}

void Script_CmdWIREGETSPEED() {
    get_wire_value("Usage: WIREGETSPEED <ProbeIndex>\n", "Wirespeed = %d Hz\n", pellow_WireGetSpeed);
}

void Script_CmdWIRESETIDLECYCLES() {
    set_wire_value("Usage: WIRESETIDLECYCLES <ProbeIndex> <IdleCycles>\n", pellow_WireSetIdleCycles);
}

void Script_CmdWIREGETIDLECYCLES() {
    get_wire_value("Usage: WIREGETIDLECYCLES <ProbeIndex>\n", "IdleCycles = %d\n", pellow_WireGetIdleCycles);
}

void Script_CmdAPLIMIT() {
    static const char kUsage[] = "Usage: APLIMIT {[THIS] | [<ProbeIndex>]}:  <APIndex>\n";
    std::uint32_t probe = 0;
    if (!read_checked_probe(&probe)) return;
    std::uint32_t limit = Script_Expression();
    if (Script_ReportSyntax(kUsage)) return;
    set_ap_limit(probe, limit);
}

void Script_CmdAPLIST() { core_listing(true); }

void Script_CmdCORELIST() { core_listing(false); }

void Script_CmdCORECONFIG() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: CORECONFIG[THIS] [<ProbeIndex>]\n", &probe)) return;
    std::uint8_t taps = 0;
    if (!got(pellow_CoreConfig(probe, &taps))) return;
    Script_Print("Number of CORES/TAPs = %d, Fully recognized: %s\n", static_cast<int>(taps), "True");
}

void Script_CmdCOREREADID() {
    std::uint32_t probe = 0, core = 0;
    if (!read_args("Usage: COREREADID <ProbeIndex> <CoreIndex>\n", &probe, &core)) return;
    std::uint32_t id = 0;
    if (got(pellow_TAPReadIDCode(probe, core, &id))) set_result(id, "DpID = %8.8X\n");
}
