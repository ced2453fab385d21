// The run-control layer of the processor chain: reads and decodes DHCSR into the run
// state, halts, waits for, starts and resets the core, handles the core after a reset,
// runs the memory-work monitors while the core runs, serves semihosting stops, and closes
// the debug session when the processor object goes away. What these do on the core is the
// core family's (prc_core.h); the members here forward to it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "processor/processor_memory.h"
#include "processor/semihoster.h"

class Processor_execution : public Processor_memory {
public:
    static constexpr std::uint32_t DFSR = 0xE000ED30;
    static constexpr std::uint32_t AIRCR = 0xE000ED0C;
    static constexpr std::uint32_t DHCSR_KEY = 0xA05F0000;
    static constexpr std::uint32_t C_DEBUGEN = 1u << 0, C_HALT = 1u << 1, C_STEP = 1u << 2, C_MASKINTS = 1u << 3;
    static constexpr std::uint32_t C_SNAPSTALL = 1u << 5;
    static constexpr std::uint32_t S_HALT = 1u << 17, S_SLEEP = 1u << 18, S_LOCKUP = 1u << 19, S_SDE = 1u << 20;
    static constexpr std::uint32_t S_RETIRE_ST = 1u << 24, S_RESET_ST = 1u << 25;
    static constexpr std::uint32_t VC_CORERESET = 1u << 0;
    static constexpr int HALT_READS = 32;
    static constexpr int HALT_WAIT_LIMIT = 5000;
    static constexpr int HALT_WAIT_LIMIT_STALL = 3000;

    // state_flags bits.
    static constexpr std::uint32_t FLAG_LOST = 0x1, FLAG_HALTED = 0x2, FLAG_SLEEPING = 0x10, FLAG_LOCKED = 0x20,
                                   FLAG_IN_RESET = 0x40, FLAG_STALLED = 0x80, FLAG_WAS_SLEEPING = 0x100,
                                   FLAG_WAS_LOCKED = 0x200, FLAG_WAS_RESET = 0x400, FLAG_WAS_STALLED = 0x800,
                                   FLAG_WAS_POWER_ON = 0x1000, FLAG_WAS_RUNNING = 0x8000;
    enum : int { RUN_HALTED = 0, RUN_STEPPING = 1, RUN_RUNNING = 2, RUN_AFTER_RESET = 3 };

    Processor_execution(Emu_if* emu, const Gdb_remote* config);
    ~Processor_execution() override;

    virtual errmsg_t PrcStateRead(std::uint8_t* out_halted, char* text, bool quick, bool halt_if_stuck);
    virtual errmsg_t PrcMemWorkPoll(std::uint8_t* out_halted, char* text, bool halt_if_stuck);
    // pc 0xFFFFFFFF: the current PC.
    virtual errmsg_t PrcStartExecution(bool step, bool wait, std::uint32_t pc, bool state_read);
    virtual errmsg_t PrcResetExecution(bool system, bool halt, std::uint32_t stall_address,
                                       std::uint32_t start_address, char* text);
    virtual errmsg_t PrcPostResetHandling(bool debugen_was_off, bool after_halt);

    errmsg_t PrcStateDecode(std::uint32_t dhcsr, std::uint8_t* out_halted, char* text, bool quick,
                            bool halt_if_stuck);
    void PrcStateLost(std::uint8_t* out_halted);
    // The state text ("Stopped", "Running: Sleeping" ...) into text (at least 128 bytes).
    void PrcStateText(char* text);
    errmsg_t PrcHalt(std::uint8_t* out_halted, char* text, bool snap_stall);
    errmsg_t PrcHaltWait(char* text);
    // Names why the halted core stopped (stop_reason, stop_kind) from DFSR, which it clears.
    errmsg_t PrcStopReason(char* text);
    // Leaves the core as close_action asks and turns debug off where it should; the final
    // chip object calls it from its destructor.
    void PrcCloseDebug();
    // Registers the "debug entry monitor" (priority 10): its poll queues the DHCSR read that
    // the monitors' shared flush completes, and its process step decodes it.
    void PrcDebugEntryMonitorInit();
    // Acts on the semihosting decoder's result for a BKPT 0xAB at pc (0 resume behind it,
    // 1 application exit, 2 stay halted at it, 3 error text); registers as read at the stop.
    errmsg_t PrcSemihostStop(int serve_result, const char* serve_error, std::uint32_t sp, std::uint32_t pc,
                             std::uint32_t xpsr, std::uint8_t* resume_requested, std::uint8_t* out_halted, char* text);
    errmsg_t PrcMaskInterrupts(bool no_refresh);
    errmsg_t PrcIrqDisableAll(bool flush);
    // The stop of a break or watch entry that went away no longer names it.
    void PrcBWForget(int id) override;
    // Writes DHCSR with its key and the low half given, and flushes.
    errmsg_t WriteDhcsr(std::uint32_t low);

    std::uint32_t dhcsr_last = 0;
    bool reset_seen = false;
    bool sleeping = false;
    bool locked_up = false;
    bool debugen_was_off = false;
    int post_reset_state = 0;
    int run_mode = RUN_HALTED;
    int endianness = 0;
    int last_reset = 0;
    bool core_reset_unsafe = false;
    int close_action = 0;
    int last_break_id = 0;
    bool halt_requested = false;
    int fast_poll_count = 0;

    // The debug-entry monitor's poll: the caller's outputs and the queued DHCSR value.
    std::uint8_t* entry_out_halted = nullptr;
    char* entry_text = nullptr;
    bool entry_halt_if_stuck = false;
    bool entry_done = false;
    std::uint32_t entry_dhcsr = 0;

    std::uint32_t vectpc = 0xFFFFFFFFu;
    // The semihosting decoder's entry for a BKPT 0xAB stop; null while semihosting is
    // disabled. It returns the result code and may set an error text.
    int (*semihoster_serve)(Processor_execution* self, const char** error) = nullptr;

    // The semihosting decoder of the chip and its mailbox streams.
    Semihoster semihoster{this};
    SHStreams sh_streams;
};
