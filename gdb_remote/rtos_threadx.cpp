// ThreadX awareness. Threads are the control blocks on the kernel's created list (a ring
// through offset 136); a thread's id is its control block's address. The Cortex-M port
// saves the exception-return value and r4-r11 below the hardware frame on the stack.
#include <cstdio>

#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/rtos.h"
#include "stub_base/stub_log.h"

namespace {

using namespace rtos_target;

// These indexes address both ROWS and entries, so a symbol added here needs its row at the same
// position. Row 0 has no name, and numbering starts at 1.
enum : int {
    CURRENT_PTR = 1,
    EXECUTE_PTR = 2,
    CREATED_PTR = 3,
    CREATED_COUNT = 4,
    SYSTEM_STATE = 5,
    PRIORITY_LIST = 6,
    BUILD_OPTIONS = 7,
    SYMBOL_COUNT = 8,
};

rtos_symbol_t entries[SYMBOL_COUNT];
const RtosSymbolRow ROWS[SYMBOL_COUNT] = {
    {nullptr, 0, nullptr},
    {"_tx_thread_current_ptr", 1, nullptr},
    {"_tx_thread_execute_ptr", 1, nullptr},
    {"_tx_thread_created_ptr", 1, nullptr},
    {"_tx_thread_created_count", 1, nullptr},
    {"_tx_thread_system_state", 1, nullptr},
    {"_tx_thread_priority_list", 1, nullptr},
    {"_tx_build_options", 1, nullptr},
};
RtosSymbolList symbols = rtos_symbol_list(entries, ROWS, SYMBOL_COUNT, RTOS_THREADX);

// Compared with the first word of each created block in LoadDebugConfig; a mismatch there only
// prints a warning.
constexpr std::uint32_t THREAD_ID = 0x54485244;  // "THRD"
constexpr std::uint32_t OFF_SP = 8, OFF_NAME = 40, OFF_STATE = 48, OFF_CREATED_NEXT = 136;
// ResetState hands this to ResetMarker for the system-state word. IsReady wants that word to be 0,
// so a target still holding this value is not taken as started.
constexpr std::uint32_t NOT_STARTED = 0xF0F0F0F0;
// FRAME is indexed by register number and gives a word index from the saved stack pointer. r4 maps
// to word 1 (sp + 4), r0 to word 9 (sp + 36) and pc to word 15 (sp + 60). r13 has -1 because it is
// not in the frame: its value is the saved stack pointer itself.
constexpr int FRAME_ENTRIES = 17;
// Word 0 holds the exception-return value.
constexpr rtos_frame_t FRAME[FRAME_ENTRIES] = {9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 13, -1, 14, 15, 16};

// Indexed directly by the state word of a control block, so the order matters: 13 gives
// TX_MUTEX_SUSP, and 15 or more falls outside the table and is reported as UNKNOWN.
const char* const STATES[] = {"TX_READY",       "TX_COMPLETED",   "TX_TERMINATED",     "TX_SUSPENDED",
                              "TX_SLEEP",       "TX_QUEUE_SUSP",  "TX_SEMAPHORE_SUSP", "TX_EVENT_FLAG",
                              "TX_BLOCK_MEMORY", "TX_BYTE_MEMORY", "TX_IO_DRIVER",      "TX_FILE",
                              "TX_TCP_IP",      "TX_MUTEX_SUSP",  "TX_PRIORITY_CHANGE"};

}  // namespace

// Answers thread queries from target memory. RingHead describes the created list for the walks,
// and IsReady gates most queries through server->rtos_ready. Register access goes from the block
// to its saved stack pointer, then through FRAME to a word on the thread's stack.
class ThreadXRTOS : public RtosBlockRing {
public:
    explicit ThreadXRTOS(Gdb_sp_rem* server)
        : RtosBlockRing(server, CREATED_PTR, RtosWalkLimit{"ThreadX created list", "threads"}) {}

    // Block address and thread id are the same number here. Both symbols must be resolved even
    // when the current pointer alone would do, and either output may be null.
    errmsg_t GetCurrentThread(std::uint32_t* tcb, std::uint64_t* thread_id) override {
        if (Sym(CURRENT_PTR) == 0 || Sym(CREATED_PTR) == 0) return RTOS_ERR_NO_SYMBOL;
        std::uint32_t block = 0;
        if (errmsg_t e = ReadWord(server, Sym(CURRENT_PTR), &block)) return e;
        // With no thread current, the first block of the created list stands in, so the debugger
        // still has a thread to show. Only when that is null too does the call fail.
        if (block == 0)
            if (errmsg_t e = ReadWord(server, Sym(CREATED_PTR), &block)) return e;
        if (block == 0) return RTOS_ERR_NO_CONTEXT;
        if (tcb != nullptr) *tcb = block;
        if (thread_id != nullptr) *thread_id = block;
        return nullptr;
    }

    // sp must be the stack pointer saved in the control block, because the word it points at is
    // taken as the exception-return value. If that word cannot be read, the outputs stay
    // untouched. Each output pointer may be null, which the register methods use to fetch the
    // exception-return value alone.
    bool GetStackFrame(std::uint32_t, std::uint32_t sp, bool* extended, bool* fp_capable, std::uint32_t* exc_return,
                       const rtos_frame_t** table) override {
        std::uint32_t exc = 0;
        if (ReadWord(server, sp, &exc) != nullptr) return false;
        if (extended != nullptr) *extended = exc == 0xFFFFFFFD;
        if (fp_capable != nullptr) *fp_capable = true;
        if (exc_return != nullptr) *exc_return = exc;
        if (table != nullptr) *table = FRAME;
        return true;
    }

    // The stack pointer (and MSP or PSP, whichever the saved exception-return value names)
    // counts as stacked as AccessThreadRegs serves it: a P of the SP of a suspended thread
    // must move that thread's saved stack pointer, never the running core's.
    bool IsRegStacked(std::uint32_t tcb, int reg) override {
        // The current thread is refused because its registers are in the core, not on its stack.
        if (!server->rtos_ready || reg < 0 || tcb == 0 || IsCurrentThread(tcb)) return false;
        std::uint32_t sp = 0, exc = 0;
        if (ReadWord(server, tcb + OFF_SP, &sp) != nullptr) return false;
        if (reg == 13) return true;
        if (reg == 17 || reg == 18) {
            if (!GetStackFrame(tcb, sp, nullptr, nullptr, &exc, nullptr)) return false;
            // The low four bits tell which stack was in use: 0xFFFFFFF9 ends in 9 and selects MSP
            // (17), 0xFFFFFFFD ends in D and selects PSP (18). Bit 4, which depends on
            // floating-point state, lies outside this mask, so 0xFFFFFFED selects PSP as well.
            const std::uint32_t low = exc & 0xF;
            return reg == 17 ? (low == 0x1 || low == 0x9) : low == 0xD;
        }
        // The range test has to come first, as FRAME ends at register 16.
        return reg <= 16 && FRAME[reg] >= 0;
    }

    errmsg_t GetThreadName(std::uint32_t, std::uint32_t thread, RtosText* text) override {
        if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
        std::uint32_t block = 0;
        if (errmsg_t e = FindThread(&block, nullptr, 0, thread)) return e;
        if (block == 0) return nullptr;
        std::uint32_t at = 0;
        if (errmsg_t e = ReadWord(server, block + OFF_NAME, &at)) return e;
        // A thread created without a name is no error: text is left as the caller passed it.
        if (at == 0) return nullptr;
        return ReadName(server, at, RTOS_NAME_MAX, text);
    }

    errmsg_t GetThreadState(std::uint32_t, std::uint32_t thread, RtosText* text) override {
        if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
        std::uint32_t block = 0, state = 0;
        if (errmsg_t e = FindThread(&block, nullptr, 0, thread)) return e;
        if (block == 0) return nullptr;
        const bool current = IsCurrentThread(block);
        if (errmsg_t e = ReadWord(server, block + OFF_STATE, &state)) return e;
        // A current thread is described by what the core is doing, since its state word would not
        // tell a halted core from a running one. The word has been read by then, so an unreadable
        // block is an error for the current thread too.
        if (current) text->Set(CoreHalted(server) ? "STOPPED" : "RUNNING");
        else text->Set(state < sizeof STATES / sizeof STATES[0] ? STATES[state] : "UNKNOWN");
        return nullptr;
    }

    // 0 stands for "not known" as well as for no threads: not ready, unresolved symbol and failed
    // read all end there.
    std::uint32_t GetThreadCount() override {
        std::uint32_t n = 0;
        if (!server->rtos_ready || Sym(CREATED_COUNT) == 0) return 0;
        return ReadWord(server, Sym(CREATED_COUNT), &n) == nullptr ? n : 0;
    }

    errmsg_t AccessThreadRegs(std::uint32_t tcb, int write, int first, int last, std::uint32_t* values) override {
        if (tcb == 0 || !server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
        std::uint64_t current = 0;
        if (GetCurrentThread(nullptr, &current) == nullptr && (server->selected_thread & 0xFFFFFFFFu) == current)
            return RTOS_ERR_NO_CONTEXT;
        if (first < 0 || last < first || last > 87) return RTOS_ERR_NO_CONTEXT;
        std::uint32_t sp = 0, exc = 0;
        if (errmsg_t e = ReadWord(server, tcb + OFF_SP, &sp)) return e;
        if (!GetStackFrame(tcb, sp, nullptr, nullptr, &exc, nullptr)) return RTOS_ERR_NO_CONTEXT;
        const std::uint32_t low = exc & 0xF;
        // Same choice as in IsRegStacked; the two must agree, or a register reported as stacked
        // would be refused here.
        auto sp_served = [&](int reg) {
            return reg == 13 || (reg == 17 && (low == 0x1 || low == 0x9)) || (reg == 18 && low == 0xD);
        };
        const int n = last - first + 1;
        if (!write) {
            // One read fetches all 17 words, and the loop then picks registers from this copy
            // without going back to the target.
            std::uint8_t context[FRAME_ENTRIES * 4];
            if (errmsg_t e = Read(server, sp, sizeof context, context)) return e;
            for (int i = 0; i < n; ++i) {
                const int reg = first + i;
                if (reg == 13 || reg == 17 || reg == 18) {
                    if (!sp_served(reg)) return RTOS_ERR_NO_CONTEXT;
                    values[i] = sp;
                    continue;
                }
                if (reg > 16 || FRAME[reg] < 0) return RTOS_ERR_NO_CONTEXT;
                std::uint32_t v = LoadWord(context + 4 * FRAME[reg]);
                // Bit 0 is the Thumb bit, not part of the address: a saved 0x08000135 is shown as
                // 0x08000134.
                if (reg == 14 || reg == 15) v &= ~1u;
                values[i] = v;
            }
            return nullptr;
        }
        if (errmsg_t e = EndFlashProgram(server)) return e;
        int i = 0;
        while (i < n) {
            const int reg = first + i;
            if (reg == 13 || reg == 17 || reg == 18) {
                if (!sp_served(reg)) return RTOS_ERR_NO_CONTEXT;
                if (errmsg_t e = WriteWord(server, tcb + OFF_SP, values[i])) return e;
                // Later registers of the same request go to the frame at the new stack pointer.
                // Writing 13 to 15 stores sp in the block, then puts lr at the new sp + 56.
                sp = values[i];
                ++i;
                continue;
            }
            if (reg > 16 || FRAME[reg] < 0) return RTOS_ERR_NO_CONTEXT;
            // r0-r3 and r4-r11 go in one write per group; the others one by one.
            const int run = RegisterRun(reg, n - i);
            // One write can cover a run only because FRAME gives consecutive words within each
            // group: r0-r3 are words 9 to 12, so four words go to sp + 36.
            if (errmsg_t e = WriteWords(server, sp + 4u * static_cast<std::uint32_t>(FRAME[reg]), values + i, run))
                return e;
            i += run;
        }
        return nullptr;
    }

    errmsg_t RemoveListItem(std::uint32_t) override { return nullptr; }

    // Readiness is latched: once the system-state word has been read as 0, further calls do not
    // touch the target. The local starts at 1 so that it cannot pass for the ready value by
    // itself.
    bool IsReady() override {
        if (!server->rtos_ready && Sym(SYSTEM_STATE) != 0) {
            std::uint32_t state = 1;
            if (ReadWord(server, Sym(SYSTEM_STATE), &state) == nullptr) server->rtos_ready = state == 0;
        }
        return server->rtos_ready != 0;
    }

    errmsg_t ResetState() override { return ResetMarker(server, RTOS_THREADX, Sym(SYSTEM_STATE), NOT_STARTED, 4); }

    RtosSymbolList* GetSymbolList() override { return &symbols; }

    // Re-arms the walk warning, then checks the created list. Bad or unreadable ids are reported
    // and the walk goes on, so one damaged block does not hide the others.
    errmsg_t LoadDebugConfig() override {
        walk_limit.warned = false;
        if (!IsReady()) return nullptr;
        return Walk([&](std::uint32_t block) {
            std::uint32_t id = 0;
            if (ReadWord(server, block, &id) != nullptr)
                msg_print(stderr, "Wc: Cannot retrieve thread ID for thread stored at 0x%8x\n", block);
            else if (id != THREAD_ID)
                msg_print(stderr, "Wc: Thread stored at 0x%8x does not have expected ID (0x%8x != 0x%8x)\n", block, id,
                          THREAD_ID);
            return true;
        });
    }

private:
    std::uint32_t Sym(int i) const { return entries[i].address; }

    // The created list, a ring through each block's link word.
    errmsg_t RingHead(std::uint32_t* head_at, std::uint32_t* next_offset) override {
        // The result is the address of the kernel variable that points to the first block, not the
        // address of that block.
        if (Sym(CREATED_PTR) == 0) return RTOS_ERR_NO_SYMBOL;
        *head_at = Sym(CREATED_PTR);
        *next_offset = OFF_CREATED_NEXT;
        return nullptr;
    }
};

IRTOS* rtos_new_threadx(Gdb_sp_rem* server) { return new ThreadXRTOS(server); }
