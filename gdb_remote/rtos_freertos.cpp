// FreeRTOS awareness. Tasks are found by walking the kernel's lists the way the kernel
// itself steps through them (index, next, skipping the end marker), on a copy of each
// list header; a task's id is its task-number word. The saved context's layout is one of
// eleven register-frame tables, chosen by core, kernel version, the port's flags and the
// exception-return value saved with the context.
#include "gdb_remote/rtos_freertos.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "gdb_remote/gdb_sp_rem.h"
#include "stub_base/stub_log.h"

namespace {

using namespace rtos_target;

rtos_symbol_t freertos_entries[FreeRTOS::SYMBOL_COUNT];
// A row's position is the index that Symbol() and the list numbers use, so rows must stay in step
// with the symbol constants of the class. The two pxCurrentTCB rows name each other, so either one
// satisfies both, for single-core and multi-core kernels alike.
const RtosSymbolRow ROWS[FreeRTOS::SYMBOL_COUNT] = {
    {nullptr, 0, nullptr},
    {"pxReadyTasksLists", 1, nullptr},
    {"xPendingReadyList", 1, nullptr},
    {"xSuspendedTaskList", 1, nullptr},
    {"xDelayedTaskList1", 1, nullptr},
    {"xDelayedTaskList2", 1, nullptr},
    {"pxDelayedTaskList", 1, nullptr},
    {"pxOverflowDelayedTaskList", 1, nullptr},
    {"xTasksWaitingTermination", 0, nullptr},
    {"xSchedulerRunning", 1, nullptr},
    {"uxCurrentNumberOfTasks", 1, nullptr},
    {"pxCurrentTCB", 1, "pxCurrentTCBs"},
    {"pxCurrentTCBs", 1, "pxCurrentTCB"},
    {"FreeRTOSDebugConfig", 1, nullptr},
    {"portArch_Name", 0, nullptr},
};
RtosSymbolList freertos_symbols = rtos_symbol_list(freertos_entries, ROWS, FreeRTOS::SYMBOL_COUNT, RTOS_FREERTOS);

// Config record bytes.
enum : int {
    CFG_MAJOR = 0,
    CFG_MINOR = 1,
    KERNEL_MAJOR = 2,
    KERNEL_MINOR = 3,
    CFG_OLD_RUNSTATE_BASE = 9,
    CFG_NAME_OFFSET = 10,
    CFG_NUMBER_OFFSET = 11,
    CFG_NAME_LENGTH = 13,
    CFG_PRIORITIES = 14,
    CFG_FLAG_15 = 15,
    CFG_FLAG_17 = 17,
    CFG_CORES = 19,
    CFG_RUNSTATE = 21,
};

// A list header is the item count, the index pointer and a 12-byte end marker of value, next and
// previous: 4 + 4 + 12 = 20 bytes, with the marker at offset 8.
constexpr std::uint32_t LIST_SIZE = 20;
constexpr std::uint32_t LIST_END = 8;  // the end marker inside a list
// This bounds the header buffer in Walk to 32 * 20 = 640 bytes.
constexpr int MAX_PRIORITIES = 32;
constexpr int FP_FIRST = 50, FP_LAST = 82;  // GDB numbers of s0..s31 and FPSCR
// Moves the floating-point numbers directly behind the gap in the frame table: s0 is 50 - 23 = 27,
// s16 is 43 and FPSCR is 82 - 23 = 59.
constexpr int FP_TO_FRAME = 23;

// Frame index of a register (framework numbering), -1 when none. Only r0-r15, xPSR and
// the floating-point registers have one. The numbers in between (the combined special
// register, the banked v8-M registers, PRIMASK..CONTROL at 36-39) are no frame slots:
// taken as slots, 27-49 would reach s0-s22 of an extended frame. No context holds them;
// they are the core's.
int frame_index(int reg) {
    if (reg >= FP_FIRST && reg <= FP_LAST) return reg - FP_TO_FRAME;
    if (reg >= 0 && reg <= 16) return reg;
    return -1;
}

struct Layout {
    int r4, s16, r0, r12, lr, pc, xpsr, s0, fpscr;  // -1: not saved
};
// A row gives word indexes from the saved stack pointer. In rows 1 and 3, r4-r11 fill words 0-7
// and the exception-return value takes word 8, so r0 is at 9 in the basic frame; in the extended
// one s16-s31 come in between and push r0 to 25. GetStackFrame chooses rows by number, so their
// order matters.
constexpr Layout LAYOUTS[FreeRTOS::TABLE_COUNT] = {
    {0, -1, 8, 12, 13, 14, 15, -1, -1},   {0, -1, 9, 13, 14, 15, 16, -1, -1},
    {1, -1, 10, 14, 15, 16, 17, -1, -1},  {0, 9, 25, 29, 30, 31, 32, 33, 49},
    {1, 10, 26, 30, 31, 32, 33, 34, 50},  {2, -1, 10, 14, 15, 16, 17, -1, -1},
    {2, 10, 26, 30, 31, 32, 33, 34, 50},  {3, -1, 11, 15, 16, 17, 18, -1, -1},
    {3, 11, 27, 31, 32, 33, 34, 35, 51},  {4, -1, 12, 16, 17, 18, 19, -1, -1},
    {4, 12, 28, 32, 33, 34, 35, 36, 52},
};

struct Tables {
    rtos_frame_t t[FreeRTOS::TABLE_COUNT][FreeRTOS::FRAME_ENTRIES];
    // The tables are expanded from the rows at compile time. Slot 13 stays -1 because the stack
    // pointer is not stored in the frame but computed from its address and size. s0-s15 and
    // s16-s31 are filled separately since they lie in different places on the stack.
    constexpr Tables() : t{} {
        for (int k = 0; k < FreeRTOS::TABLE_COUNT; ++k) {
            const Layout& l = LAYOUTS[k];
            for (int i = 0; i < FreeRTOS::FRAME_ENTRIES; ++i) t[k][i] = -1;
            for (int i = 0; i < 4; ++i) t[k][i] = static_cast<rtos_frame_t>(l.r0 + i);
            for (int i = 0; i < 8; ++i) t[k][4 + i] = static_cast<rtos_frame_t>(l.r4 + i);
            t[k][12] = static_cast<rtos_frame_t>(l.r12);
            t[k][14] = static_cast<rtos_frame_t>(l.lr);
            t[k][15] = static_cast<rtos_frame_t>(l.pc);
            t[k][16] = static_cast<rtos_frame_t>(l.xpsr);
            if (l.s0 >= 0)
                for (int i = 0; i < 16; ++i) t[k][27 + i] = static_cast<rtos_frame_t>(l.s0 + i);
            if (l.s16 >= 0)
                for (int i = 0; i < 16; ++i) t[k][27 + 16 + i] = static_cast<rtos_frame_t>(l.s16 + i);
            if (l.fpscr >= 0) t[k][59] = static_cast<rtos_frame_t>(l.fpscr);
        }
    }
};
constexpr Tables TABLES;

}  // namespace

const rtos_frame_t* FreeRTOS::FrameTable(int k) { return TABLES.t[k]; }

// 0xFF in the first byte marks the record as not loaded yet. The record is static, so one load
// serves every FreeRTOS object in the process.
std::uint8_t FreeRTOS::config[24] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
char FreeRTOS::port_name[17] = "";
bool FreeRTOS::port_name_read = false;

IRTOS* rtos_new_freertos(Gdb_sp_rem* server) { return new FreeRTOS(server); }

RtosSymbolList* FreeRTOS::GetSymbolList() { return &freertos_symbols; }

std::uint32_t FreeRTOS::Symbol(int index) const { return freertos_entries[index].address; }

bool FreeRTOS::ConfigAtLeast14() const { return config[CFG_MAJOR] > 1 || config[CFG_MINOR] > 3; }

std::uint32_t freertos_runstate_offset() {
    const bool v14 = FreeRTOS::config[0] > 1 || FreeRTOS::config[1] > 3;
    return v14 ? FreeRTOS::config[CFG_RUNSTATE] : FreeRTOS::config[CFG_OLD_RUNSTATE_BASE] + 4u;
}

// The record is read into a local buffer first, so a failed read leaves the placeholder and the
// next call tries again. Once the first byte is known, the target is not read again.
errmsg_t FreeRTOS::LoadConfig() {
    if (config[CFG_MAJOR] != 0xFF) return nullptr;
    if (Symbol(DEBUG_CONFIG) == 0) return RTOS_ERR_NO_SYMBOL;
    std::uint8_t bytes[24];
    if (errmsg_t e = Read(server, Symbol(DEBUG_CONFIG), sizeof bytes, bytes)) return e;
    std::memcpy(config, bytes, sizeof config);
    return nullptr;
}

// From record version 1.4 on the core count decides; before that, the presence of pxCurrentTCBs is
// the only sign of a multi-core kernel. True implies a loaded record, which IsRunning relies on
// for its offsets.
bool FreeRTOS::SmpForm() {
    if (LoadConfig() != nullptr) return false;
    if (ConfigAtLeast14()) return config[CFG_CORES] > 1;
    return Symbol(CURRENT_TCBS) != 0;
}

// Rearming the walk warning comes first, so it happens even when the record can't be loaded.
// smp_warned is not reset here, which limits the version warning to one per object.
errmsg_t FreeRTOS::LoadDebugConfig() {
    walk_limit.warned = false;
    errmsg_t e = LoadConfig();
    if (e == nullptr && !ConfigAtLeast14() && Symbol(CURRENT_TCBS) != 0 && !smp_warned) {
        smp_warned = true;
        msg_print(stderr,
                  "Wc:FreeRTOSDebugConfig v1.4 (or newer) is required for correct handling of SMP-specific data "
                  "structures.\n");
    }
    return e;
}

// On a multi-core kernel this reads the first word of pxCurrentTCBs. Both outputs are written only
// after the last read has succeeded, and either pointer may be null.
errmsg_t FreeRTOS::GetCurrentThread(std::uint32_t* tcb, std::uint64_t* thread_id) {
    const bool smp = SmpForm();
    const std::uint32_t symbol = smp ? Symbol(CURRENT_TCBS) : Symbol(CURRENT_TCB);
    if (symbol == 0) return RTOS_ERR_NO_SYMBOL;
    // SmpForm turns a load failure into "not SMP", so the error has to be picked up here, before
    // the record's offsets are used.
    if (errmsg_t e = LoadConfig()) return e;
    std::uint32_t block = 0;
    if (errmsg_t e = ReadWord(server, symbol, &block)) return e;
    if (!UsablePointer(block)) return RTOS_ERR_NO_CONTEXT;
    std::uint32_t number = 0;
    if (errmsg_t e = ReadWord(server, block + config[CFG_NUMBER_OFFSET], &number)) return e;
    if (tcb != nullptr) *tcb = block;
    if (thread_id != nullptr) *thread_id = number;
    return nullptr;
}

// A multi-core kernel keeps a run state in the control block: with 2 cores, states 0 and 1 mean
// running. Before record 1.4 the core count isn't used, and only 0xFFFFFFFF means not running. An
// unreadable state counts as not running.
bool FreeRTOS::IsRunning(std::uint32_t tcb) {
    if (SmpForm()) {
        std::uint32_t state = 0;
        if (ReadWord(server, tcb + freertos_runstate_offset(), &state) != nullptr) return false;
        return ConfigAtLeast14() ? state < config[CFG_CORES] : state < 0xFFFFFFFFu;
    }
    return IsCurrentThread(tcb);
}

// Steps through one list from its index item, using the copied header for count and index. It
// succeeds quietly on pointers it can't follow; stop is set only when the whole search should end,
// not when this one list is done.
errmsg_t FreeRTOS::WalkOne(std::uint32_t list_address, const std::uint8_t* header, std::uint32_t* budget,
                           visit_fn_t visit, void* context, bool* stop) {
    const std::uint32_t count = LoadWord(header);
    if (count == 0) return nullptr;
    // The marker is compared by its address on the target, so list_address must be the real
    // location of the list and not that of the copy.
    const std::uint32_t end = list_address + LIST_END;
    std::uint32_t index = LoadWord(header + 4);
    if (!UsablePointer(index)) return nullptr;
    std::uint8_t item[16];
    // The next pointer of the item at the index (an item or the end marker).
    if (errmsg_t e = Read(server, index, 12, item)) return e;
    std::uint32_t next = LoadWord(item + 4);
    std::uint32_t first = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
        // The budget is shared by the ready lists of one Walk, so many short lists together are
        // held to 1024 tasks just as one long list is.
        if (*budget == 0) {
            walk_limit.Warn();
            *stop = true;
            return nullptr;
        }
        // The end marker is part of the ring but carries no task. It is stepped over without using
        // up a count; if its next is the marker itself, the list is empty and the check below ends
        // the walk.
        if (next == end) {
            if (errmsg_t e = Read(server, end, 12, item)) return e;
            next = LoadWord(item + 4);
        }
        if (!UsablePointer(next) || next == end) return nullptr;
        if (errmsg_t e = Read(server, next, 16, item)) return e;
        const std::uint32_t owner = LoadWord(item + 12);
        next = LoadWord(item + 4);
        if (!UsablePointer(owner)) return nullptr;
        // Meeting the first owner again means the ring has closed before the count ran out.
        // Without this check, a count larger than the ring would report tasks twice.
        if (n == 0) first = owner;
        else if (owner == first) return nullptr;
        --*budget;
        std::uint32_t number = 0;
        if (errmsg_t e = ReadWord(server, owner + config[CFG_NUMBER_OFFSET], &number)) return e;
        if (!visit(context, owner, number)) {
            *stop = true;
            return nullptr;
        }
    }
    return nullptr;
}

// Accepts only list numbers from READY_LISTS to WAITING_TERMINATION and treats others as empty. A
// symbol GDB didn't answer is an error, which lets callers tell it from a list without tasks.
errmsg_t FreeRTOS::Walk(int list, visit_fn_t visit, void* context) {
    if (errmsg_t e = LoadConfig()) return e;
    if (list < READY_LISTS || list > WAITING_TERMINATION) return nullptr;
    std::uint32_t address = Symbol(list);
    if (address == 0) return RTOS_ERR_NO_SYMBOL;
    // These two symbols are pointers to a list, not lists, and need one more read to reach the
    // header.
    if (list == DELAYED_PTR || list == OVERFLOW_DELAYED_PTR) {
        if (errmsg_t e = ReadWord(server, address, &address)) return e;
        if (!UsablePointer(address)) return nullptr;
    }
    int lists = 1;
    // The ready lists are an array with one list per priority. With 5 priorities, one read fetches
    // 5 * 20 = 100 bytes of headers, so empty priorities cost no further access.
    if (list == READY_LISTS) {
        lists = config[CFG_PRIORITIES];
        if (lists > MAX_PRIORITIES) lists = MAX_PRIORITIES;
        if (lists == 0) return nullptr;
    }
    std::uint8_t headers[MAX_PRIORITIES * LIST_SIZE];
    if (errmsg_t e = Read(server, address, static_cast<std::uint32_t>(lists) * LIST_SIZE, headers)) return e;
    std::uint32_t budget = RTOS_WALK_LIMIT;
    bool stop = false;
    // Runs from the highest priority down, so when a text buffer or the budget runs out, the lower
    // priorities are the ones dropped.
    for (int i = lists - 1; i >= 0 && !stop; --i) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i) * LIST_SIZE;
        if (errmsg_t e = WalkOne(at, headers + i * LIST_SIZE, &budget, visit, context, &stop)) return e;
    }
    return nullptr;
}

namespace {
struct FindContext {
    std::uint32_t thread;
    std::uint32_t tcb;
};
bool find_visit(void* context, std::uint32_t tcb, std::uint32_t number) {
    auto* f = static_cast<FindContext*>(context);
    if (number != f->thread) return true;
    f->tcb = tcb;
    return false;
}
// The false of an id that doesn't fit makes WalkOne set stop, which also keeps the remaining lists
// from adding a shorter id after the gap.
bool append_visit(void* context, std::uint32_t, std::uint32_t number) {
    char id[16];
    std::snprintf(id, sizeof id, "%X,", number);
    return static_cast<RtosText*>(context)->AppendWhole(id);
}
constexpr int SEARCH_ORDER[] = {FreeRTOS::READY_LISTS, FreeRTOS::SUSPENDED,        FreeRTOS::DELAYED_1,
                                FreeRTOS::DELAYED_2,   FreeRTOS::OVERFLOW_DELAYED_PTR, FreeRTOS::PENDING_READY};
}  // namespace

errmsg_t FreeRTOS::FindThreadInList(std::uint32_t* tcb, int list, std::uint32_t, std::uint32_t thread) {
    FindContext f{thread, 0};
    if (tcb != nullptr) *tcb = 0;
    if (errmsg_t e = Walk(list, find_visit, &f)) return e;
    if (tcb != nullptr) *tcb = f.tcb;
    return nullptr;
}

// Tries the lists one after another and reports the first that holds the task. An error in one
// list ends the search, while a task found nowhere gives success with both outputs 0.
errmsg_t FreeRTOS::FindThread(std::uint32_t* tcb, int* list, std::uint32_t process, std::uint32_t thread) {
    if (tcb != nullptr) *tcb = 0;
    if (list != nullptr) *list = 0;
    for (int l : SEARCH_ORDER) {
        std::uint32_t block = 0;
        if (errmsg_t e = FindThreadInList(&block, l, process, thread)) return e;
        if (block != 0) {
            if (tcb != nullptr) *tcb = block;
            if (list != nullptr) *list = l;
            return nullptr;
        }
    }
    return nullptr;
}

errmsg_t FreeRTOS::AppendThreadList(int list, RtosText* text) { return Walk(list, append_visit, text); }

errmsg_t FreeRTOS::GetThreadName(std::uint32_t process, std::uint32_t thread, RtosText* text) {
    if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
    std::uint32_t tcb = 0;
    if (errmsg_t e = FindThread(&tcb, nullptr, process, thread)) return e;
    if (tcb == 0) return nullptr;
    // The offsets from config can be used here because a non-zero tcb only comes from a Walk that
    // has loaded the record.
    return ReadName(server, tcb + config[CFG_NAME_OFFSET], config[CFG_NAME_LENGTH], text);
}

errmsg_t FreeRTOS::GetThreadState(std::uint32_t process, std::uint32_t thread, RtosText* text) {
    if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
    std::uint32_t tcb = 0;
    int list = 0;
    if (errmsg_t e = FindThread(&tcb, &list, process, thread)) return e;
    if (tcb == 0) return nullptr;
    const char* state = "Unknown";
    switch (list) {
    case READY_LISTS:
        // A running task stays in its ready list, so being in that list isn't enough to call it
        // "Ready". For a running task the word then depends on whether the core is halted.
        state = IsRunning(tcb) ? (CoreHalted(server) ? "Stopped" : "Running") : "Ready";
        break;
    case PENDING_READY: state = "Pending Ready"; break;
    case SUSPENDED: state = "Suspended"; break;
    case DELAYED_1: case DELAYED_2: case DELAYED_PTR: state = "Delayed"; break;
    case OVERFLOW_DELAYED_PTR: state = "Overflow Delayed"; break;
    case WAITING_TERMINATION: state = "Waiting Termination"; break;
    default: break;
    }
    text->Set(state);
    return nullptr;
}

std::uint32_t FreeRTOS::GetThreadCount() {
    if (!server->rtos_ready || Symbol(NUMBER_OF_TASKS) == 0) return 0;
    std::uint32_t n = 0;
    return ReadWord(server, Symbol(NUMBER_OF_TASKS), &n) == nullptr ? n : 0;
}

// Readiness is latched: after the scheduler word has once read as 1, the target isn't asked again
// until ResetState clears the flag. A failed read leaves the flag unchanged.
bool FreeRTOS::IsReady() {
    if (!server->rtos_ready && Symbol(SCHEDULER_RUNNING) != 0) {
        std::uint32_t running = 0;
        if (ReadWord(server, Symbol(SCHEDULER_RUNNING), &running) == nullptr) server->rtos_ready = running == 1;
    }
    return server->rtos_ready != 0;
}

// Clearing xSchedulerRunning on the target keeps IsReady from taking the old 1 for a started
// scheduler before the firmware has set the word again.
errmsg_t FreeRTOS::ResetState() { return ResetMarker(server, RTOS_FREERTOS, Symbol(SCHEDULER_RUNNING), 0, 4); }

// Picks the table in steps: cores without floating point use table 0, the others go by kernel
// version, core and flags, and then bit 4 of the exception-return value separates basic from
// extended. The outputs are written only on success, and each may be null.
bool FreeRTOS::GetStackFrame(std::uint32_t, std::uint32_t sp, bool* extended, bool* fp_capable,
                             std::uint32_t* exc_return, const rtos_frame_t** table) {
    const std::uint32_t part = CpuPart(server);
    // Cortex-M0, M0+ and M3 have no floating-point unit. A part number of 0, meaning unknown,
    // counts as capable.
    const bool fp = !(part == 0xC20 || part == 0xC60 || part == 0xC23);
    std::uint32_t exc = 0;
    int chosen = 0;
    if (!fp) {
        chosen = 0;
    } else {
        if (LoadConfig() != nullptr) return false;
        const int kernel = config[KERNEL_MAJOR] * 256 + config[KERNEL_MINOR];
        // Major and minor are joined into one number for the comparison: 10.2 becomes 2562 and is
        // new, 9.0 becomes 2304 and is old.
        const bool old_kernel = kernel < 10 * 256 + 2;
        bool classic = old_kernel;  // the rule of kernels before 10.2
        bool with_port = false;
        std::uint32_t exc_word = 8;
        if (!old_kernel && (part == 0xD21 || part == 0xD20)) {
            // The flags are cleared in the cached record itself, so later calls see them as 0 too.
            if (config[CFG_MAJOR] == 1 && config[CFG_MINOR] == 1) {
                config[CFG_FLAG_15] = 0;
                config[CFG_FLAG_17] = 0;
            } else if (Symbol(PORT_ARCH_NAME) != 0) {
                // The name is tried once per process, even if the read fails. It then stays empty,
                // and an empty name selects the classic layout below.
                if (!port_name_read) {
                    std::uint32_t text = 0;
                    char name[17] = {};
                    if (ReadWord(server, Symbol(PORT_ARCH_NAME), &text) == nullptr && text != 0 &&
                        Read(server, text, 16, name) == nullptr) {
                        name[16] = 0;
                        std::memcpy(port_name, name, sizeof port_name);
                    }
                    port_name_read = true;
                }
                if (port_name[0] == 0 || strcasecmp(port_name, "Cortex-M33") != 0) classic = true;
                else with_port = true;
            }
            if (!classic) {
                // The value sits directly below r4, after one fixed word and one more for each
                // flag that is set. With no flag it is word 1 and r4 starts at 2; with both it is
                // word 3 and r4 starts at 4, as in tables 9 and 10.
                exc_word = 1 + (config[CFG_FLAG_17] == 1 ? 1 : 0) + (config[CFG_FLAG_15] == 1 ? 1 : 0);
                if (ReadWord(server, sp + 4 * exc_word, &exc) != nullptr) return false;
                // A clear bit 4 means the core stacked floating-point registers: 0xFFFFFFED is an
                // extended frame, 0xFFFFFFFD a basic one.
                const bool ext = (exc & 0x10) == 0;
                const int flags = (config[CFG_FLAG_17] == 1 ? 1 : 0) + (config[CFG_FLAG_15] == 1 ? 1 : 0);
                if (with_port && flags == 1) chosen = ext ? 8 : 7;
                else if (with_port && flags == 2) chosen = ext ? 10 : 9;
                else chosen = ext ? 6 : 5;
            }
        } else if (!old_kernel) {
            const bool flag15 = config[CFG_FLAG_15] != 0;
            // flag15 puts one word in front of r4, which moves the value from word 8 to word 9, in
            // line with tables 2 and 4.
            if (part == 0xC24 || part == 0xC27) exc_word = flag15 ? 9 : 8;
            else exc_word = 0;
            if (ReadWord(server, sp + 4 * exc_word, &exc) != nullptr) return false;
            const bool ext = (exc & 0x10) == 0;
            if (!flag15) chosen = ext ? 3 : 1;
            else if (part == 0xC27) chosen = ext ? 4 : 2;
            else return false;
        }
        if (classic) {
            // Word 8 follows r4-r11 directly, which is where tables 1 and 3 leave room for it.
            if (ReadWord(server, sp + 32, &exc) != nullptr) return false;
            chosen = (exc & 0x10) == 0 ? 3 : 1;
        }
    }
    // The test on fp is needed because exc is still 0 on cores without floating point, and its
    // clear bit 4 would read as an extended frame.
    if (extended != nullptr) *extended = fp && (exc & 0x10) == 0;
    if (fp_capable != nullptr) *fp_capable = fp;
    if (exc_return != nullptr) *exc_return = exc;
    if (table != nullptr) *table = FrameTable(chosen);
    return true;
}

// A running task has its registers in the core, so nothing counts as stacked for it. The first
// word of the control block is the saved stack pointer. Registers 13, 17 and 18 count as stacked
// although they have no slot, since AccessThreadRegs computes them from the frame.
bool FreeRTOS::IsRegStacked(std::uint32_t tcb, int reg) {
    if (tcb == 0 || IsRunning(tcb)) return false;
    std::uint32_t sp = 0;
    if (ReadWord(server, tcb, &sp) != nullptr) return false;
    const rtos_frame_t* table = nullptr;
    if (!GetStackFrame(tcb, sp, nullptr, nullptr, nullptr, &table)) return false;
    if (reg == 13 || reg == 17 || reg == 18) return true;
    const int index = frame_index(reg);
    // GDB's numbers past FPSCR lie beyond the table: never looked up, served live.
    if (index < 0 || index >= FRAME_ENTRIES) return false;
    return table[index] >= 0;
}

errmsg_t FreeRTOS::AccessThreadRegs(std::uint32_t tcb, int write, int first, int last, std::uint32_t* values) {
    std::uint64_t current = 0;
    if (errmsg_t e = GetCurrentThread(nullptr, &current)) return e;
    // The running thread's registers are live in the core and what lies on its stack is stale, so
    // access through the saved frame is refused. Only the low 32 bits are compared because a task
    // number is one word.
    if ((server->selected_thread & 0xFFFFFFFFu) == current) return RTOS_ERR_NO_CONTEXT;
    if (tcb == 0) return nullptr;
    if (first < 0 || last < first || last > 87) return RTOS_ERR_NO_CONTEXT;
    std::uint32_t sp = 0;
    if (errmsg_t e = ReadWord(server, tcb, &sp)) return e;
    bool extended = false, fp = false;
    std::uint32_t exc = 0;
    const rtos_frame_t* table = nullptr;
    if (!GetStackFrame(tcb, sp, &extended, &fp, &exc, &table)) return RTOS_ERR_NO_CONTEXT;
    // The stack pointer reported for the task is the one it had before the context was pushed, sp
    // + frame. With table 1 and sp 0x20001000 that is 0x20001000 + 68 = 0x20001044.
    const std::uint32_t frame = rtos_frame_size(table, FRAME_ENTRIES);
    const std::uint32_t low = exc & 0xF;
    // Register 17 is served when the low digit of the exception-return value is 1 or 9, and 18
    // when it is D, so only the stack pointer that the context was saved on is answered. Cores
    // without floating point have no such value here and get both.
    auto sp_served = [&](int reg) {
        if (reg == 13) return true;
        if (reg == 17) return !fp || low == 0x1 || low == 0x9;
        return !fp || low == 0xD;
    };
    auto word_of = [&](int reg) -> int {
        const int index = frame_index(reg);
        if (index < 0 || index >= FRAME_ENTRIES) return -1;
        return table[index];
    };
    const int n = last - first + 1;
    if (!write) {
        // These sizes cover the highest index of the tables, 52 for extended frames and 19 for
        // basic ones.
        const std::uint32_t words = extended ? 54 : 20;
        std::uint8_t context[54 * 4];
        // One or two registers are read word by word; from three on, a single block read replaces
        // the separate accesses and gives one consistent copy of the context.
        const bool range = n > 2;
        if (range) {
            if (errmsg_t e = Read(server, sp, words * 4, context)) return e;
        }
        for (int i = 0; i < n; ++i) {
            const int reg = first + i;
            if (reg == 13 || reg == 17 || reg == 18) {
                if (!sp_served(reg)) return RTOS_ERR_NO_CONTEXT;
                values[i] = sp + frame;
                continue;
            }
            // A pair of floating-point halves: the two consecutive words from the first one's.
            int w = (i == 1 && !range && reg >= FP_FIRST && reg <= FP_LAST - 1 && word_of(first) >= 0)
                        ? word_of(first) + 1
                        : word_of(reg);
            if (reg >= FP_FIRST && reg <= FP_LAST && !extended) return RTOS_ERR_NO_CONTEXT;
            if (w < 0) return RTOS_ERR_NO_CONTEXT;
            std::uint32_t v = 0;
            if (range) {
                if (static_cast<std::uint32_t>(w) >= words) return RTOS_ERR_NO_CONTEXT;
                v = LoadWord(context + 4 * w);
            } else if (errmsg_t e = ReadWord(server, sp + 4u * static_cast<std::uint32_t>(w), &v)) {
                return e;
            }
            // Bit 0 is dropped so that GDB gets the plain instruction address.
            if (reg == 15) v &= ~1u;
            values[i] = v;
        }
        return nullptr;
    }
    // This has to come before the first write, because the flash programmer may occupy the RAM
    // that is about to change.
    if (errmsg_t e = EndFlashProgram(server)) return e;
    // Runs of registers whose words follow each other go out in one write.
    int i = 0;
    while (i < n) {
        const int reg = first + i;
        if (reg == 13 || reg == 17 || reg == 18) {
            if (!sp_served(reg)) return RTOS_ERR_NO_CONTEXT;
            // The stack pointer has no slot, so a new value is turned back into a saved pointer by
            // subtracting the frame and stored in the first word of the control block. An
            // unchanged value costs no write.
            if (values[i] != sp + frame) {
                sp = values[i] - frame;
                if (errmsg_t e = WriteWord(server, tcb, sp)) return e;
            }
            ++i;
            continue;
        }
        if (reg >= FP_FIRST && reg <= FP_LAST && !extended) return RTOS_ERR_NO_CONTEXT;
        const int w = word_of(reg);
        if (w < 0) return RTOS_ERR_NO_CONTEXT;
        // A run grows while the next register lies in the next word. In table 1, lr, pc and xPSR
        // at 14, 15 and 16 go out together, while r3 at 12 and r4 at 0 are split.
        int run = 1;
        while (i + run < n) {
            const int r = first + i + run;
            if (r == 13 || r == 17 || r == 18 || word_of(r) != w + run) break;
            ++run;
        }
        if (errmsg_t e = WriteWords(server, sp + 4u * static_cast<std::uint32_t>(w), values + i, run)) return e;
        i += run;
    }
    return nullptr;
}

// Unlinks an item the way the kernel does. The item and the list header are read and their
// pointers checked before the first write, so bad links are refused with the target list
// unchanged.
errmsg_t FreeRTOS::RemoveListItem(std::uint32_t item) {
    if (!UsablePointer(item)) return RTOS_ERR_NO_CONTEXT;
    std::uint8_t it[20];
    if (errmsg_t e = Read(server, item, sizeof it, it)) return e;
    const std::uint32_t next = LoadWord(it + 4), previous = LoadWord(it + 8), list = LoadWord(it + 16);
    if (!UsablePointer(next) || !UsablePointer(previous) || !UsablePointer(list)) return RTOS_ERR_NO_CONTEXT;
    std::uint8_t header[8];
    if (errmsg_t e = Read(server, list, sizeof header, header)) return e;
    if (errmsg_t e = EndFlashProgram(server)) return e;
    // Offset 8 is the previous link and offset 4 the next link. Both also hold for the end marker,
    // so the first and the last item of a list need no special case.
    if (errmsg_t e = WriteWord(server, next + 8, previous)) return e;
    if (errmsg_t e = WriteWord(server, previous + 4, next)) return e;
    // The list's index must not stay on an item that is no longer linked; it moves back to the
    // previous one, so the kernel's next step reaches the item that followed.
    if (LoadWord(header + 4) == item)
        if (errmsg_t e = WriteWord(server, list + 4, previous)) return e;
    // The word at offset 16 names the list that holds the item; 0 marks it as belonging to none.
    if (errmsg_t e = WriteWord(server, item + 16, 0)) return e;
    return WriteWord(server, list, LoadWord(header) - 1);
}
