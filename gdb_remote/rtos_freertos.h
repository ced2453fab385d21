// FreeRTOS awareness: tasks found on the kernel's task lists, named by their task blocks,
// and the registers of tasks that are not running taken from the context the port saved
// on their stacks. Structure offsets come from the target's FreeRTOSDebugConfig record.
#pragma once
#include "gdb_remote/rtos.h"

class FreeRTOS : public IRTOS {
public:
    // Symbol indexes of the list (and list numbers of the walks).
    enum : int {
        READY_LISTS = 1,
        PENDING_READY = 2,
        SUSPENDED = 3,
        DELAYED_1 = 4,
        DELAYED_2 = 5,
        DELAYED_PTR = 6,
        OVERFLOW_DELAYED_PTR = 7,
        WAITING_TERMINATION = 8,
        SCHEDULER_RUNNING = 9,
        NUMBER_OF_TASKS = 10,
        CURRENT_TCB = 11,
        CURRENT_TCBS = 12,
        DEBUG_CONFIG = 13,
        PORT_ARCH_NAME = 14,
        SYMBOL_COUNT = 15,
    };
    static constexpr int FRAME_ENTRIES = 60;
    static constexpr int TABLE_COUNT = 11;
    // Table k (0..10) of the eleven saved-context layouts, FRAME_ENTRIES entries each.
    static const rtos_frame_t* FrameTable(int k);

    explicit FreeRTOS(Gdb_sp_rem* server) : server(server) {}

    errmsg_t GetCurrentThread(std::uint32_t* tcb, std::uint64_t* thread_id) override;
    errmsg_t FindThread(std::uint32_t* tcb, int* list, std::uint32_t process, std::uint32_t thread) override;
    errmsg_t FindThreadInList(std::uint32_t* tcb, int list, std::uint32_t process, std::uint32_t thread) override;
    errmsg_t AppendThreadList(int list, RtosText* text) override;
    bool GetStackFrame(std::uint32_t tcb, std::uint32_t sp, bool* extended, bool* fp_capable,
                       std::uint32_t* exc_return, const rtos_frame_t** table) override;
    bool IsRegStacked(std::uint32_t tcb, int reg) override;
    errmsg_t GetThreadName(std::uint32_t process, std::uint32_t thread, RtosText* text) override;
    errmsg_t GetThreadState(std::uint32_t process, std::uint32_t thread, RtosText* text) override;
    std::uint32_t GetThreadCount() override;
    errmsg_t AccessThreadRegs(std::uint32_t tcb, int write, int first, int last, std::uint32_t* values) override;
    errmsg_t RemoveListItem(std::uint32_t item) override;
    bool IsReady() override;
    errmsg_t ResetState() override;
    RtosSymbolList* GetSymbolList() override;
    errmsg_t LoadDebugConfig() override;

    bool IsRunning(std::uint32_t tcb);

    // Process-wide caches: the 24 bytes of FreeRTOSDebugConfig (0xFF until loaded) and
    // the port name read through portArch_Name.
    static std::uint8_t config[24];
    static char port_name[17];
    static bool port_name_read;

private:
    typedef bool (*visit_fn_t)(void* context, std::uint32_t tcb, std::uint32_t number);
    errmsg_t LoadConfig();
    bool SmpForm();
    bool ConfigAtLeast14() const;
    std::uint32_t Symbol(int index) const;
    // Walks one list number (ready lists: all of them, highest priority first); visit
    // answers false to stop.
    errmsg_t Walk(int list, visit_fn_t visit, void* context);
    errmsg_t WalkOne(std::uint32_t list_address, const std::uint8_t* header, std::uint32_t* budget,
                     visit_fn_t visit, void* context, bool* stop);

    Gdb_sp_rem* server;
    bool smp_warned = false;
    RtosWalkLimit walk_limit{"FreeRTOS task list", "tasks"};  // warned per stop
};

// Offset of the run-state word in an SMP task block.
std::uint32_t freertos_runstate_offset();
