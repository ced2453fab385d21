// The debug server's abstract probe ("emulator") interface. Everything above it (the MEM-AP
// layer, the processor chain, flash programming, the session driver) reaches the target only
// through these virtual operations, and reads the probe-side session state kept here.
#pragma once
#include <cstdint>
#include <functional>

#include "processor/dpap_types.h"

struct Gdb_remote;

// Where the back end sends script output and notes: kind 0 error line, 1 note line,
// 2 script output block (script name, "*", output text).
typedef void (*emu_message_fn_t)(const char* text, int kind);
// Called after a connect script or a script on request; non-zero = the script's outcome is bad.
typedef int (*emu_completion_fn_t)(void* context);
// Receives a monitor command's reply text; its result is stored through the caller's result byte.
typedef int (*emu_output_fn_t)(void* context, const char* text, int length);

class Emu_if : public DpAp_types {
public:
    enum dap_stride_t : int { STRIDE_AUTO = 1, STRIDE_STANDARD = 2, STRIDE_LONG = 3, STRIDE_SHORT = 4 };

    // Fills the members from the configuration record (defaults when config is null).
    explicit Emu_if(const Gdb_remote* config);
    Emu_if(const Emu_if&) = delete;
    Emu_if& operator=(const Emu_if&) = delete;

    // Slots 1-2: disconnects probe and core when connected.
    virtual ~Emu_if();
    // 3: one GDB "monitor" line meant for the probe; true when it was handled.
    virtual bool EmuMonitorCommand(const char* text, int length, emu_output_fn_t out, void* context,
                                   std::uint8_t* result) = 0;
    // 4: always 0.
    virtual int EmuReserved() = 0;
    // 5-12: JTAG scan-chain operations (not available through the probe server).
    virtual errmsg_t EmuJtagOp1() = 0;
    virtual errmsg_t EmuJtagOp2() = 0;
    virtual errmsg_t EmuJtagOp3() = 0;
    virtual errmsg_t EmuJtagOp4() = 0;
    virtual errmsg_t EmuJtagOp5() = 0;
    virtual errmsg_t EmuJtagOp6() = 0;
    virtual errmsg_t EmuJtagOp7() = 0;
    virtual errmsg_t EmuJtagOp8() = 0;
    // 13: the probe count and, when text is given, the listing (plain or XML).
    virtual errmsg_t EmuProbeList(int* count, const char* match, char* text, bool xml, bool swv) = 0;
    // 14: connects (or starts) the probe server, opens probe and core, brings up the wire
    // and runs the connect scripts.
    virtual errmsg_t EmuConnect(int mode, bool hard, const char* preconnect_script, const char* connect_script,
                                std::uint32_t ap_limit, emu_completion_fn_t completion, void* context) = 0;
    // 15: closes probe and core; state 0.
    virtual errmsg_t EmuDisconnect() = 0;
    // 16: stops the probe server when this session started it.
    virtual errmsg_t EmuTerminateServer() = 0;
    // 17: runs a probe-server script file; 0 = success.
    virtual std::uint8_t EmuScriptLoadRunWithVarsToStringBuffer(const char* script, emu_completion_fn_t completion,
                                                                void* context, int* a, int* b, int* c, int* d) = 0;
    // 18: re-establishes the wire with retries; state 3 on success.
    virtual errmsg_t EmuWireReconnect(bool a, bool b) = 0;
    // 19: one debug-mailbox exchange.
    virtual errmsg_t EmuDebugMailboxRequest(int probe, int ap, const int* request, int* response) = 0;
    // 20: reads the DP/TAP identification code.
    virtual errmsg_t EmuTAPReadIDCode(std::uint32_t* id) = 0;
    // 21: queues one register write; a DP write of index 0 clears the sticky errors instead.
    virtual errmsg_t EmuQueueWrite(int port, int index, std::uint32_t value) = 0;
    // 22: queues one register read, delivered to *dest when the batch runs; with start_now
    // the batch runs at once and *ack receives the acknowledge code.
    virtual errmsg_t EmuQueueRead(int port, int index, std::uint32_t* dest, std::uint8_t* ack, bool start_now,
                                  int tag) = 0;
    // 23-24: not available.
    virtual errmsg_t EmuReadCoprocessor() = 0;
    virtual errmsg_t EmuWriteCoprocessor() = 0;
    // 25: queued transfers wait to be started.
    virtual bool EmuTransfersPending() = 0;
    // 26: runs the queued batch.
    virtual errmsg_t EmuStartTransfers(bool check_sticky) = 0;
    // 27: clears the DP sticky errors and returns the sticky summary byte.
    virtual errmsg_t EmuClearErrors(std::uint8_t* summary) = 0;
    // 28-29: reserve or release one DWT comparator; 0 = granted.
    virtual std::uint8_t EmuCMDwtRequest(int comparator) = 0;
    virtual std::uint8_t EmuCMDwtRelease(int comparator) = 0;
    // 30-31: count words to or from AP DRW in one request, under the probe-server lock.
    virtual errmsg_t EmuRepeatWrite(unsigned count, const std::uint32_t* words) = 0;
    virtual errmsg_t EmuRepeatRead(unsigned count, std::uint32_t* words) = 0;
    // 32-33: kept in the slot order.
    virtual errmsg_t EmuSetTransferMode() = 0;
    virtual errmsg_t EmuQueueRecovery() = 0;
    // 34: runs the queued batch and delivers the queued read results.
    virtual errmsg_t EmuStartTransfersWithReads(bool deliver, int count, void* context) = 0;
    // 35-36: probe property 1 off or on.
    virtual errmsg_t EmuSetPropertyOff() = 0;
    virtual errmsg_t EmuSetPropertyOn() = 0;
    // 37: pulses the target reset line for ms milliseconds (-1 = reset_pulse_ms).
    virtual errmsg_t EmuWireTimedReset(int ms) = 0;
    // 38: the wire the probe is using (1 JTAG, 2 SWD; 0 unknown).
    virtual int EmuGetWireProtocol() = 0;
    // 39: sets wanted_wire.
    virtual void EmuSetWireType(int type) = 0;
    // 40: TAPs on the JTAG scan chain.
    virtual int EmuGetNumTAPs() = 0;
    // 41: six lines of probe transfer counters into text; returns a probe status.
    virtual int EmuProbeReadDiagnostics(int probe, char* text) = 0;
    // 42-45: boot-configuration requests.
    virtual errmsg_t EmuWireBootConfigSet(int probe, std::uint8_t value) = 0;
    virtual errmsg_t EmuWireBootConfigGet(int probe, std::uint8_t* value) = 0;
    virtual errmsg_t EmuWireBootConfigRead(int probe, std::uint8_t* value) = 0;
    virtual errmsg_t EmuWireBootConfigApply(int probe, bool variant, std::uint8_t* value) = 0;
    // 46: kept in the slot order.
    virtual errmsg_t EmuSetPushedValue() = 0;
    // 47: one register access that runs at once (direction 0 read, 1 write); *ack 4 or 1.
    virtual errmsg_t EmuAccessDPorAP(int direction, int index, std::uint8_t* ack, std::uint32_t* value, int port) = 0;
    // 48: makes probe_index the client library's current probe.
    virtual errmsg_t EmuSetProbeIndex() = 0;
    // 49: makes the core the client library's current core.
    virtual errmsg_t EmuSetCoreIndex(int core) = 0;
    // 50: not available.
    virtual errmsg_t EmuReadDPorAPPrivate() = 0;
    // 51: bytes (a multiple of 4, at most MEM_BLOCK_BYTES) of target memory from a word
    // address through the connected core's MEM-AP in one request, 32-bit accesses with TAR
    // auto-increment; the AP's CSW and TAR are left unknown. EMU_STATUS_NOT_SUPPORTED when
    // this back end cannot move them so (the caller then moves them through DRW itself).
    static constexpr std::uint32_t MEM_BLOCK_BYTES = 16384;
    virtual errmsg_t EmuMemBlock(bool write, std::uint32_t address, std::uint32_t bytes, void* data);

    // Members read and written directly by the layers above.
    bool initialised = false;
    const char* type_name = "unset";
    const char* version_text = "";
    const char* wire_name = "";
    char wire_option[32] = ":SWD";
    int wanted_wire = WIRE_UNSET;
    int state = STATE_NOT_CONNECTED;
    int prev_state = STATE_NOT_CONNECTED;
    bool attach = false;
    bool connect_only = false;
    bool rtck = false;
    int probe_number = 0;
    char* probe_info = nullptr;  // owned (malloc); freed at disconnect
    std::uint32_t dp_id = 0;
    errmsg_t last_error = nullptr;
    int last_error_code = 0;
    std::uint8_t sticky = 255;
    std::uint32_t ap_index = 0;
    bool host_verify = true;
    bool packed = true;
    dap_stride_t dap_stride_mode = STRIDE_AUTO;
    int core_index = -1;
    int probe_index = 0;
    const char* probe_serial = nullptr;
    bool server_restarted = false;
    int server_port = -1;
    int reset_pulse_ms = 50;
    emu_message_fn_t message_callback = nullptr;
};

// Runs a target access, and once more when the probe link lost it (no reply, a late or a
// broken one) after the link has been brought back in step. Only for accesses that give the
// same result when repeated (reads, and writes of the same values). The time the lost attempt
// and the recovery took is added to *lost_us when given. A failure that remains names its
// own cause.
errmsg_t emu_link_retry(Emu_if* emu, const std::function<errmsg_t()>& access, std::uint64_t* lost_us = nullptr);
