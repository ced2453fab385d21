// pelscript memory, DP/AP register and transfer-queue commands: single reads and writes,
// block dumps, memory-to-file and file-to-memory copies, raw debug-port and access-port
// register access and the calling thread's queued writes. Every amount is bounded by the
// 32 KiB working buffers and the 512-word result buffer whatever the operands say.
#include "source/pellowserv/pelscript_cmd_mem.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/path_util.h"
#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"

namespace {

constexpr std::uint32_t kMemBuffer = 32768;   // MEMDUMP chunk, MEMSAVE and MEMLOAD limit
constexpr std::uint32_t kQueueResults = 512;  // QSTARTTRANSFERS result words
constexpr std::uint32_t kMemSavePauseBytes = 64;  // MEMSAVE bytes read between pauses

// Sticky error bits of DP CTRL/STAT (STICKYORUN, STICKYCMP, STICKYERR).
constexpr std::uint32_t kStickyBits = 0x32;

// Reads the selector; reports a refused probe. False when the command must stop.
bool selector(std::uint32_t* probe, std::uint32_t* core) {
    std::uint32_t st = Script_ArgsProbeCore(probe, core);
    if (st != 0) {
        Script_ReportStatus(st);
        return false;
    }
    return true;
}

template <typename Op>
std::uint32_t guarded(std::uint32_t probe, std::uint32_t core, Op op) {
    std::uint32_t st = op();
    for (int retry = 0; st != 0 && retry < 2; ++retry) {
        std::uint32_t before = 0, after = 0;
        if (pellow_CMClearErrors(probe, core, &before, &after) == 0 && (after & kStickyBits) != 0) break;
        st = op();
    }
    return st;
}

void echo_value(const char* format, std::uint32_t value) {
    g_Script.result = value;
    if (Script_EchoAllowed()) Script_Print(format, value);
}

// ---- PEEK / POKE / QPOKE -------------------------------------------------------------------

template <typename T, pellow_status_t (*Read)(std::uint32_t, std::uint32_t, std::uint32_t, T*)>
void peek(const char* usage, const char* format, std::uint32_t align_mask) {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    std::uint32_t address = Script_Expression() & ~align_mask;
    if (Script_ReportSyntax(usage)) return;
    T value = 0;
    std::uint32_t st = Read(probe, core, address, &value);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    echo_value(format, value);
}

template <typename T, pellow_status_t (*Write)(std::uint32_t, std::uint32_t, std::uint32_t, T)>
void poke(const char* usage) {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    std::uint32_t address = Script_Expression();
    std::uint32_t data = Script_Expression();
    if (Script_ReportSyntax(usage)) return;
    std::uint32_t st = Write(probe, core, address, static_cast<T>(data));
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = 0;
}

// ---- DP/AP registers -----------------------------------------------------------------------

void read_dpap(const char* usage, std::uint8_t low_bits) {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    std::uint32_t reg = Script_Expression();
    if (Script_ReportSyntax(usage)) return;
    std::uint32_t value = 0;
    std::uint32_t st =
        Script_GuardedReadDPAP(probe, core, static_cast<std::uint8_t>((reg & 3u) * 4u + low_bits), &value);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    echo_value("%8.8X\n", value);
}

void write_dpap(const char* usage, const char* selector_usage, std::uint8_t low_bits) {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    if (Script_ReportSyntax(selector_usage)) return;
    std::uint32_t reg = Script_Expression();
    std::uint32_t data = Script_Expression();
    if (Script_ReportSyntax(usage)) return;
    // A DP write other than ABORT changes the wire under every holder of the probe: CTRL/STAT
    // powers the DP down, resets the debug domain or changes the transfer mode (or, banked,
    // the wire's turnaround); SELECT moves the AP and bank the holders' next AP accesses reach;
    // the last DP address is TARGETSEL on a multi-drop SWD wire. ABORT only clears sticky
    // flags, as every guarded access does, and no transfer is in flight between requests.
    if (low_bits == 0 && (reg & 3u) != 0 && Script_RefusedForOtherHolder(probe)) return;
    Script_ReportStatus(
        Script_GuardedWriteDPAP(probe, core, static_cast<std::uint8_t>((reg & 3u) * 4u + low_bits), data));
}

// Operands of MEMSAVE and MEMLOAD: selector, file name, byte address and a length clamped to
// the working buffer; prints the file name. False when the command must stop.
bool file_operands(const char* usage, std::uint32_t* probe, std::uint32_t* core,
                   char (&path)[SCRIPT_STRING_MAX + 1], std::uint32_t* address, std::uint32_t* length) {
    if (!selector(probe, core)) return false;
    if (!Script_ReadStringOperand(path, sizeof path)) {
        Script_ReportSyntax(usage);
        return false;
    }
    *address = Script_Expression();
    *length = Script_Expression();
    if (Script_ReportSyntax(usage)) return false;
    if (*length > kMemBuffer) *length = kMemBuffer;
    Script_Print("Filename = %s\n", path);
    return true;
}

}  // namespace

// ======================================================================================
// Shared helpers
// ======================================================================================

std::uint8_t Script_TapOf(std::uint32_t probe, std::uint32_t core) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (d == nullptr || d->WireProtocol == 2 || d->NumTAPs == 1) return 0;
    return static_cast<std::uint8_t>(core);
}

std::uint32_t Script_GuardedWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg,
                                      std::uint32_t value) {
    const std::uint8_t tap = Script_TapOf(probe, core);
    return guarded(probe, core, [&] { return std::uint32_t{pellow_CMWriteDPAP(probe, tap, reg, value)}; });
}

std::uint32_t Script_GuardedReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg,
                                     std::uint32_t* value) {
    const std::uint8_t tap = Script_TapOf(probe, core);
    return guarded(probe, core, [&] { return std::uint32_t{pellow_CMReadDPAP(probe, tap, reg, value, 1)}; });
}

bool Script_ReadStringOperand(char* out, std::size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    if (Script_CurrentToken() != TOK_STRING) {
        g_Script.pending_syntax = SCRIPT_ERR_EXPECTED_STRING;
        return false;
    }
    std::snprintf(out, size, "%s", Script_StringValue());
    Script_Tokenize();
    return true;
}

// ======================================================================================
// Commands
// ======================================================================================

void Script_CmdPEEK8() {
    peek<std::uint8_t, pellow_CMMemRead8>("Usage: PEEK8 {[THIS] | [<ProbeIndex> <CoreIndex>]} <ByteAddress>\n",
                                          "%2.2X\n", 0);
}
void Script_CmdPEEK16() {
    peek<std::uint16_t, pellow_CMMemRead16>(
        "Usage: PEEK16 {[THIS] | [<ProbeIndex> <CoreIndex>]} <HalfWordAddress>\n", "%2.2X\n", 0);
}
void Script_CmdPEEK32() {
    peek<std::uint32_t, pellow_CMMemRead32>("Usage: PEEK32 {[THIS] | [<ProbeIndex> <CoreIndex>]} <WordAddress>\n",
                                            "%8.8X\n", 3);
}

void Script_CmdPOKE8() {
    poke<std::uint8_t, pellow_CMMemWrite8>("Usage: POKE8 <ProbeIndex> <CoreIndex> <ByteAddress> <8b Data>\n");
}
void Script_CmdPOKE16() {
    poke<std::uint16_t, pellow_CMMemWrite16>(
        "Usage: POKE16 <ProbeIndex> <CoreIndex> <HalfWordAddress> <16b Data>\n");
}
void Script_CmdPOKE32() {
    poke<std::uint32_t, pellow_CMMemWrite32>("Usage: POKE32 <ProbeIndex> <CoreIndex> <WordAddress> <32b Data>\n");
}

void Script_CmdQPOKE8() {
    poke<std::uint8_t, pellow_CMQueueMemWrite8>(
        "Usage: QPOKE8 {[THIS]] | [<ProbeIndex> <CoreIndex>]} <WordAddress> <Data>\n");
}
void Script_CmdQPOKE16() {
    poke<std::uint16_t, pellow_CMQueueMemWrite16>(
        "Usage: QPOKE16 {[THIS]] | [<ProbeIndex> <CoreIndex>]} <WordAddress> <Data>\n");
}
void Script_CmdQPOKE32() {
    poke<std::uint32_t, pellow_CMQueueMemWrite32>(
        "Usage: QPOKE32 {[THIS]] | [<ProbeIndex> <CoreIndex>]} <WordAddress> <Data>\n");
}

void Script_CmdQSTARTTRANSFERS() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    std::uint32_t reads = Script_Expression();
    if (Script_ReportSyntax("Usage: QSTARTTRANSFERS {[THIS] | [<ProbeIndex> <CoreIndex>]} <NumReads>\n")) return;
    // The operation writes at most `capacity` words, so the capacity is the buffer's size at
    // most, whatever number of reads the line asks for.
    std::uint32_t words[kQueueResults] = {};
    std::uint32_t count = 0;
    std::uint32_t st = pellow_CMStartTransfers(probe, core, words, reads < kQueueResults ? reads : kQueueResults,
                                               &count);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = count;
}

void Script_CmdQGETNUMWRITES() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    if (Script_ReportSyntax("Usage: QGETNUMWRITES {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    std::uint32_t count = 0;
    std::uint32_t st = pellow_CMGetNumWrites(probe, core, &count);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    g_Script.result = count;
}

void Script_CmdMEMDUMP() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    std::uint32_t address = Script_Expression();
    const std::int32_t length = static_cast<std::int32_t>(Script_Expression());
    if (Script_ReportSyntax("Usage: MEMDUMP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Byte Address> <Length>\n"))
        return;
    if (length <= 0) return;
    auto buf = std::make_unique<std::uint8_t[]>(kMemBuffer);
    std::uint32_t left = static_cast<std::uint32_t>(length);
    while (left > 0) {
        const std::uint32_t chunk = left < kMemBuffer ? left : kMemBuffer;
        std::uint32_t st = pellow_CMReadMultiple(probe, core, address, chunk, 1, buf.get());
        if (st != 0) {
            Script_ReportStatus(st);
            return;
        }
        for (std::uint32_t line = 0; line < chunk; line += 16) {
            Script_Print("%8.8X:  ", address + line);
            for (std::uint32_t i = line; i < chunk && i < line + 16; ++i) Script_Print("%2.2X  ", buf[i]);
            Script_Print("\n");
        }
        address += chunk;
        left -= chunk;
        // A long dump lets the other sessions in between its chunks and stops on an
        // interrupt (or when its client has gone), ending a running program with it; the
        // dump says where it stopped.
        if (left > 0 && !Script_Pause(0)) {
            g_Script.stopped = true;
            Script_Print("Error: MEMDUMP interrupted at %8.8X - %u of %u bytes not dumped\n", address, left,
                         static_cast<std::uint32_t>(length));
            return;
        }
    }
}

void Script_CmdMEMSAVE() {
    static const char kUsage[] =
        "Usage: MEMSAVE {[THIS] | [<ProbeIndex> <CoreIndex>] } <FileName> <Byte Address> <Length>\n";
    std::uint32_t probe, core, address, length;
    char path[SCRIPT_STRING_MAX + 1];
    if (!file_operands(kUsage, &probe, &core, path, &address, &length)) return;
    auto buf = std::make_unique<std::uint8_t[]>(kMemBuffer);
    for (std::uint32_t i = 0; i < length; ++i) {
        // One read per byte takes seconds over a slow link: the other sessions get in every
        // so many bytes, and an interrupt (or a client that left) ends the command before the
        // file is touched.
        if (i != 0 && i % kMemSavePauseBytes == 0 && !Script_Pause(0)) {
            g_Script.stopped = true;
            Script_SetLastError(SCRIPT_ERR_MEMSAVE_FILE);
            Script_Print("Error: Could not write memory to file\n");
            return;
        }
        std::uint32_t st = pellow_CMMemRead8(probe, core, address + i, &buf[i]);
        if (st != 0) {
            Script_ReportStatus(st);
            return;
        }
    }
    FILE* f = Script_OpenOutputFile(path);
    if (f == nullptr) {
        Script_SetLastError(SCRIPT_ERR_MEMSAVE_FILE);
        Script_Print("Error: Could not open file for writing\n");
        return;
    }
    const std::size_t written = length ? std::fwrite(buf.get(), 1, length, f) : 0;
    const bool closed = Script_CloseOutputFile(f);
    if (written != length || !closed) {
        Script_SetLastError(SCRIPT_ERR_MEMSAVE_FILE);
        Script_Print("Error: Could not write memory to file\n");
    }
}

void Script_CmdMEMLOAD() {
    static const char kUsage[] =
        "Usage: MEMLOAD {[THIS] | [<ProbeIndex> <CoreIndex>]} <FileName> <Byte  Address> <Length Limit>\n";
    std::uint32_t probe, core, address, limit;
    char path[SCRIPT_STRING_MAX + 1];
    if (!file_operands(kUsage, &probe, &core, path, &address, &limit)) return;
    // A directory, FIFO or device is refused at once: the open and the read happen with the
    // server mutex held.
    FILE* f = open_regular_file(path);
    if (f == nullptr) {
        Script_SetLastError(SCRIPT_ERR_MEMLOAD_FILE);
        Script_Print("Error: Could not open file for reading\n");
        return;
    }
    auto buf = std::make_unique<std::uint8_t[]>(kMemBuffer);
    const std::size_t got = limit ? std::fread(buf.get(), 1, limit, f) : 0;
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        Script_SetLastError(SCRIPT_ERR_MEMLOAD_FILE);
        Script_Print("Error: Could not read file\n");
        return;
    }
    Script_Print("Bytes read = %d\n", static_cast<int>(got));
    if (got == 0) return;
    Script_ReportStatus(pellow_CMWriteMultiple(probe, core, address, static_cast<std::uint32_t>(got), 1, buf.get()));
}

void Script_CmdCMINITAPDP() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    if (Script_ReportSyntax("Usage: CMINITAPDP {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    std::uint32_t idr = 0;
    std::uint32_t st = pellow_CMInitAPDP(probe, core, &idr);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("APID = 0x%8.8X\n", idr);
    g_Script.result = idr;
}

void Script_CmdCMUNINITAPDP() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    if (Script_ReportSyntax("Usage: CMUNINITAPDP {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    if (Script_RefusedForOtherHolder(probe)) return;  // the DP powers down under its holders
    Script_ReportStatus(pellow_CMUninitAPDP(probe, core));
}

void Script_CmdCMREADDP() { read_dpap("Usage: CMREADDP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register>\n", 2); }
void Script_CmdCMREADAP() { read_dpap("Usage: CMREADAP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register>\n", 3); }
void Script_CmdCMWRITEDP() {
    write_dpap("Usage: CMWRITEDP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register> <Data>\n",
               "Usage: CMWRITEDP {[THIS] | [<ProbeIndex> <CoreIndex>]}\n", 0);
}
void Script_CmdCMWRITEAP() {
    write_dpap("Usage: CMWRITEAP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register> <Data>\n",
               "Usage: CMWRITEAP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register> <Data>\n", 1);
}
