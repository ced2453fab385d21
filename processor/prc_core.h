// The core family behind the processor chain. The chain's classes (Processor_registers ...
// Processor) hold the processor's state and the operations every caller uses; what those
// operations do on the core's debug registers (the register file, the break and watch
// units, run control, resets, stop analysis, connect) belongs to the core family, which
// implements these interfaces and registers itself at start (proc_cm3/ for Cortex-M).
#pragma once
#include <cstdint>

#include "processor/dpap_types.h"
#include "processor/emu_if.h"

class Processor;
class Processor_breakpoints;
class Processor_execution;
class Processor_registers;
struct core_reg_row_t;
struct reg_frame_t;
struct vcatch_row_t;
enum BW_TYPE : int;

// Values a core-register dump shows in place of the core's own (a thread's saved context):
// for register n of group 0, state[n] is 0 for the core's value, 1 for values[n] and 2 for
// a value that could not be read.
struct reg_overlay_t {
    static constexpr int COUNT = 88;
    std::uint32_t values[COUNT] = {};
    std::uint8_t state[COUNT] = {};
};

// The register file of one processor: its register cache and the group operations over it
// (Processor_registers::PrcReg... forward here).
class Prc_reg_file {
public:
    virtual ~Prc_reg_file();
    virtual errmsg_t ReadAll(bool update_delta) = 0;
    virtual errmsg_t Read(int group, std::uint32_t first, std::uint32_t last, std::uint32_t* dst, bool refresh,
                          const char* group_name, bool update_delta) = 0;
    virtual errmsg_t Write(int group, std::uint32_t first, std::uint32_t last, const std::uint32_t* src,
                           bool flush, const char* group_name) = 0;
    virtual errmsg_t WriteBack(int index, bool flush) = 0;
    virtual errmsg_t GetFrame(reg_frame_t* out) = 0;
    virtual errmsg_t SetFrame(const reg_frame_t* in, bool flush) = 0;
    virtual const core_reg_row_t* GroupInfo(int kind, int* out_count, const char* group_name) = 0;
    virtual bool Dump(int kind, int size, char* out, bool show_unreadable, int columns, const char* group_name,
                      bool headers, int view_flag, bool refresh, const reg_overlay_t* overlay = nullptr) = 0;
    virtual const char* FormatXml(int index) const = 0;
    // Empties the cache (every start and reset); dirty words are dropped with it.
    virtual void CacheReset() = 0;
    // Whether the cache holds words not yet written to the core.
    virtual bool AnyDirty() const = 0;
    // The register names the register view looks up: rows up to one with a negative number.
    virtual const core_reg_row_t* NameTable() const = 0;
};

// The core family's operations on a processor; each is the chain member of the same name
// (in the class given as the first argument), which forwards here. The object holds no
// state of its own: everything lives in the processor.
class Prc_core {
public:
    virtual ~Prc_core();

    // The register file of a new processor (owned by it).
    virtual Prc_reg_file* NewRegisterFile(Processor_registers& p) const = 0;

    // Break and watch units, vector catch (Processor_breakpoints).
    virtual int PrcVCatchTable(Processor_breakpoints& p, int index, const vcatch_row_t** out) const = 0;
    virtual errmsg_t PrcVCatchSet(Processor_breakpoints& p, bool set, std::uint32_t mask) const = 0;
    virtual errmsg_t PBreakFpbInit(Processor_breakpoints& p, std::uint32_t reserved) const = 0;
    virtual errmsg_t PWatchDwtInit(Processor_breakpoints& p, std::uint32_t reserved) const = 0;
    virtual void PBreakDiscover(Processor_breakpoints& p) const = 0;
    virtual errmsg_t PBreakSoftRestoreAll(Processor_breakpoints& p, bool lift) const = 0;
    virtual errmsg_t PBreakSoftSet(Processor_breakpoints& p, std::uint32_t address, int* out_id,
                                   std::uint32_t length, std::uint32_t* out_saved, bool reinsert) const = 0;
    virtual errmsg_t PBreakSoftClear(Processor_breakpoints& p, int id, std::uint32_t address, std::uint32_t saved,
                                     std::uint32_t length, bool lift) const = 0;
    virtual errmsg_t PBreakHardSet(Processor_breakpoints& p, std::uint32_t address, int* out_id) const = 0;
    virtual errmsg_t PBreakHardClear(Processor_breakpoints& p, int id, std::uint32_t address) const = 0;
    virtual errmsg_t PWatchSet(Processor_breakpoints& p, int kind, std::uint32_t address, int* out_id,
                               std::uint32_t mask) const = 0;
    virtual errmsg_t PWatchClear(Processor_breakpoints& p, int id, std::uint32_t address) const = 0;
    virtual errmsg_t PWatchFindNextHit(Processor_breakpoints& p, int* out_index, BW_TYPE* out_kind,
                                       std::uint32_t* out_address) const = 0;

    // Run control, resets and stop analysis (Processor_execution).
    virtual errmsg_t PrcStateRead(Processor_execution& p, std::uint8_t* out_halted, char* text, bool quick,
                                  bool halt_if_stuck) const = 0;
    virtual errmsg_t PrcMemWorkPoll(Processor_execution& p, std::uint8_t* out_halted, char* text,
                                    bool halt_if_stuck) const = 0;
    virtual errmsg_t PrcStartExecution(Processor_execution& p, bool step, bool wait, std::uint32_t pc,
                                       bool state_read) const = 0;
    virtual errmsg_t PrcResetExecution(Processor_execution& p, bool system, bool halt, std::uint32_t stall_address,
                                       std::uint32_t start_address, char* text) const = 0;
    virtual errmsg_t PrcPostResetHandling(Processor_execution& p, bool debugen_was_off, bool after_halt) const = 0;
    virtual errmsg_t PrcStateDecode(Processor_execution& p, std::uint32_t dhcsr, std::uint8_t* out_halted,
                                    char* text, bool quick, bool halt_if_stuck) const = 0;
    virtual void PrcStateLost(Processor_execution& p, std::uint8_t* out_halted) const = 0;
    virtual void PrcStateText(Processor_execution& p, char* text) const = 0;
    virtual errmsg_t PrcHalt(Processor_execution& p, std::uint8_t* out_halted, char* text, bool snap_stall) const = 0;
    virtual errmsg_t PrcHaltWait(Processor_execution& p, char* text) const = 0;
    virtual errmsg_t PrcStopReason(Processor_execution& p, char* text) const = 0;
    virtual void PrcCloseDebug(Processor_execution& p) const = 0;
    virtual void PrcDebugEntryMonitorInit(Processor_execution& p) const = 0;
    virtual errmsg_t PrcSemihostStop(Processor_execution& p, int serve_result, const char* serve_error,
                                     std::uint32_t sp, std::uint32_t pc, std::uint32_t xpsr,
                                     std::uint8_t* resume_requested, std::uint8_t* out_halted, char* text) const = 0;
    virtual errmsg_t PrcMaskInterrupts(Processor_execution& p, bool no_refresh) const = 0;
    virtual errmsg_t PrcIrqDisableAll(Processor_execution& p, bool flush) const = 0;

    // Connect and the processor's own monitor commands (Processor).
    virtual errmsg_t PrcConnect(Processor& p, bool reset, bool halt, std::uint8_t* out_halted,
                                std::uint8_t* out_reset_seen, int required_cpuno) const = 0;
    virtual errmsg_t PrcConnectCore(Processor& p, bool reset, bool system_reset, bool halt,
                                    std::uint32_t stall_address, std::uint8_t* out_halted,
                                    std::uint8_t* out_reset_seen, int required_cpuno) const = 0;
    virtual int PrcMonitorCommand(Processor& p, const char* line, int size, emu_output_fn_t reply, void* context,
                                  std::uint8_t* out_result) const = 0;
};

// The core family registers itself once at start, before the first processor is made.
void prc_core_register(const Prc_core* core);
// The registered core family, or null when none registered.
const Prc_core* prc_core_registered();
