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

// The AP limit step of APLIMIT, APLIST and CORELIST: an invalid limit is a note, not an error.
void set_ap_limit(std::uint32_t probe, std::uint32_t limit) {
    std::uint32_t st = pellow_SetAPLimit(probe, limit);
    if (st == CORE_INVALID_AP_LIMIT) {
        Script_Print("%s\n", Script_ErrorText(st));
    } else {
        Script_ReportStatus(st);
    }
}

// Optional limit: a pending syntax error left by either operand is cleared silently.
void core_listing(bool aplist) {
    Script_Tokenize();
    std::uint32_t probe = Script_Expression();
    if (std::uint32_t st = pellow_CheckProbeIndex(probe)) {
        g_Script.pending_syntax = 0;
        Script_ReportStatus(st);
        return;
    }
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

}  // namespace

void Script_CmdWIRESWDCONNECT() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIRESWDCONNECT[THIS] [<ProbeIndex>]\n", &probe)) return;
    std::uint32_t id = 0;
    if (std::uint32_t st = pellow_WireSWDConnect(probe, 1, 1, 0, &id)) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = id;
    if (Script_EchoAllowed()) Script_Print("DpID = %8.8X\n", id);
}

void Script_CmdWIREJTAGCONNECT() {
    std::uint32_t probe = 0;
    if (!read_probe("Usage: WIREJTAGCONNECT[THIS] [<ProbeIndex>]\n", &probe)) return;
    Script_ReportStatus(pellow_WireJTAGConnect(probe, 1));
}

void Script_CmdWIREDISCONNECT() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREDISCONNECT[THIS] [<ProbeIndex>]\n", &probe)) return;
    Script_ReportStatus(pellow_WireDisconnect(probe));
}

void Script_CmdWIREISPRESET() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREISPRESET {[THIS] | [<ProbeIndex>]}\n", &probe)) return;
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
    if (std::uint32_t st = pellow_WireBootConfigGet(probe, &pins)) {
        Script_ReportStatus(st);
        return;
    }
    print_pins(pins);
}

void Script_CmdWIREBOOTCONFIGREAD() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREBOOTCONFIGREAD {[THIS] | [<ProbeIndex>]}\n", &probe)) return;
    std::uint8_t pins = 0;
    if (std::uint32_t st = pellow_WireBootConfigRead(probe, &pins)) {
        Script_ReportStatus(st);
        return;
    }
    print_pins(pins);
}

void Script_CmdWIREBOOTCONFIGAPPLY() {
    std::uint32_t probe = 0, on = 0;
    if (!read_args("Usage: WIREBOOTCONFIGAPPLY {[THIS] | [<ProbeIndex>]} <1(=On)/0(=Off)>\n", &probe, &on)) return;
    std::uint8_t pins = 0;
    if (std::uint32_t st = pellow_WireBootConfigApply(probe, on != 0 ? 1 : 0, &pins)) {
        Script_ReportStatus(st);
        return;
    }
    print_pins(pins);
}

void Script_CmdWIRETIMEDRESET() {
    std::uint32_t probe = 0, ms = 0;
    if (!read_args("Usage: WIRETIMEDRESET <ProbeIndex> <TimeIn_ms>\n", &probe, &ms)) return;
    std::uint8_t level = 0;
    if (std::uint32_t st = pellow_WireTimedReset(probe, ms, &level)) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = level;
    if (Script_EchoAllowed()) Script_Print("Reset pin state: %2.2X\n", level);
}

void Script_CmdWIREHOLDRESET() {
    std::uint32_t probe = 0, state = 0;
    if (!read_args("Usage: WIREHOLDRESET <ProbeIndex> <State>\n", &probe, &state)) return;
    std::uint8_t level = 0;
    if (std::uint32_t st = pellow_WireHoldReset(probe, static_cast<std::uint8_t>(state), &level)) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = level;
    if (Script_EchoAllowed()) Script_Print("Reset pin state: %2.2X\n", level);
}

void Script_CmdWIRESETSPEED() {
    std::uint32_t probe = 0, hz = 0;
    if (!read_args("Usage: WIRESETSPEED <ProbeIndex> <SpeedInHz>\n", &probe, &hz)) return;
    Script_ReportStatus(pellow_WireSetSpeed(probe, hz));
}

void Script_CmdWIREGETSPEED() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREGETSPEED <ProbeIndex>\n", &probe)) return;
    std::uint32_t hz = 0;
    if (std::uint32_t st = pellow_WireGetSpeed(probe, &hz)) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = hz;
    if (Script_EchoAllowed()) Script_Print("Wirespeed = %d Hz\n", static_cast<int>(hz));
}

void Script_CmdWIRESETIDLECYCLES() {
    std::uint32_t probe = 0, cycles = 0;
    if (!read_args("Usage: WIRESETIDLECYCLES <ProbeIndex> <IdleCycles>\n", &probe, &cycles)) return;
    Script_ReportStatus(pellow_WireSetIdleCycles(probe, cycles));
}

void Script_CmdWIREGETIDLECYCLES() {
    std::uint32_t probe = 0;
    if (!read_args("Usage: WIREGETIDLECYCLES <ProbeIndex>\n", &probe)) return;
    std::uint32_t cycles = 0;
    if (std::uint32_t st = pellow_WireGetIdleCycles(probe, &cycles)) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = cycles;
    if (Script_EchoAllowed()) Script_Print("IdleCycles = %d\n", static_cast<int>(cycles));
}

void Script_CmdAPLIMIT() {
    static const char kUsage[] = "Usage: APLIMIT {[THIS] | [<ProbeIndex>]}:  <APIndex>\n";
    Script_Tokenize();
    std::uint32_t probe = Script_Expression();
    if (std::uint32_t st = pellow_CheckProbeIndex(probe)) {
        g_Script.pending_syntax = 0;
        Script_ReportStatus(st);
        return;
    }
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
    if (std::uint32_t st = pellow_CoreConfig(probe, &taps)) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("Number of CORES/TAPs = %d, Fully recognized: %s\n", static_cast<int>(taps), "True");
}

void Script_CmdCOREREADID() {
    std::uint32_t probe = 0, core = 0;
    if (!read_args("Usage: COREREADID <ProbeIndex> <CoreIndex>\n", &probe, &core)) return;
    std::uint32_t id = 0;
    if (std::uint32_t st = pellow_TAPReadIDCode(probe, core, &id)) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = id;
    if (Script_EchoAllowed()) Script_Print("DpID = %8.8X\n", id);
}
