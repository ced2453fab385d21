// Zephyr awareness. The kernel publishes its thread structure's layout in
// _kernel_thread_info_offsets, read once per process; threads are the kernel's thread
// list, a thread's id its structure's address. A thread that is not running keeps r4-r11
// and its process stack pointer in its callee-saved area and the rest in the exception
// frame on its process stack.
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/rtos.h"

namespace {

using namespace rtos_target;

// Reads Zephyr threads out of target memory and serves their names, states and saved registers.
// Symbol addresses arrive in entries, LoadOffsets copies the kernel's published layout into
// offsets, and Usable refuses to go on until both are there. RingHead hands that layout to the
// inherited list walk, which FindThread and Walk rely on. For registers, frame_index turns a GDB
// number into a table slot, and TABLES turns the slot into a word position in the exception frame
// or the callee-saved area. IsRegStacked and AccessThreadRegs must agree on which registers are
// saved.
enum : int {
    KERNEL = 1,
    OFFSETS = 2,
    NUM_OFFSETS = 3,
    SIZE_T_SIZE = 4,
    POST_KERNEL = 5,
    SYMBOL_COUNT = 6,
};

// Indexed by the constants above, as Sym does, so ROWS has to keep the same order; row 0 is an
// unused placeholder because the constants start at 1.
rtos_symbol_t entries[SYMBOL_COUNT];
const RtosSymbolRow ROWS[SYMBOL_COUNT] = {
    {nullptr, 0, nullptr},
    {"_kernel", 1, nullptr},
    {"_kernel_thread_info_offsets", 1, nullptr},
    {"_kernel_thread_info_num_offsets", 1, nullptr},
    {"_kernel_thread_info_size_t_size", 1, nullptr},
    {"z_sys_post_kernel", 1, nullptr},
};
RtosSymbolList symbols = rtos_symbol_list(entries, ROWS, SYMBOL_COUNT, RTOS_ZEPHYR);

// Offsets table words.
enum : int {
    // These are word positions in the published table. The word found there is a byte offset,
    // added to the kernel's or a thread's address; OFF_FP_CONTEXT is only tested for all ones,
    // which selects the basic frame.
    OFF_CURRENT = 1,
    OFF_THREAD_LIST = 2,
    OFF_NEXT_THREAD = 4,
    OFF_STATE = 5,
    OFF_PSP = 8,
    OFF_NAME = 9,
    OFF_FP_CONTEXT = 11,
    OFFSET_WORDS = 13,
};

// Process-wide: the image's offsets, all ones until loaded.
std::uint32_t offsets[OFFSET_WORDS] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                       0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                       0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

// Slot counts bound every lookup. The basic table ends at slot 20, so s0 at slot 21 must be turned
// away before that table is indexed; the floating-point table runs through FPSCR at slot 53.
constexpr int BASIC_ENTRIES = 21, FP_ENTRIES = 54, CALLEE_ENTRIES = 54;
constexpr int PSP_INDEX = 18, FPSCR_INDEX = 53;

// Each entry gives a register's word position within its saved area, with -1 meaning it is not
// kept there. Built at compile time and shared by all threads.
struct Tables {
    rtos_frame_t callee[CALLEE_ENTRIES];
    rtos_frame_t basic[BASIC_ENTRIES];
    rtos_frame_t fp[FP_ENTRIES];
    constexpr Tables() : callee{}, basic{}, fp{} {
        for (auto& e : callee) e = -1;
        for (auto& e : basic) e = -1;
        for (auto& e : fp) e = -1;
        // r4-r11 take words 0-7 of the callee-saved area, so r7 is word 3, at byte 12. The process
        // stack pointer follows as word 8.
        for (int i = 0; i < 8; ++i) callee[4 + i] = static_cast<rtos_frame_t>(i);
        callee[PSP_INDEX] = 8;
        // The order is the one in which the processor stacks these registers on exception entry:
        // pc is seventh, so word 6, at byte 24 of the frame.
        const int hw[] = {0, 1, 2, 3, 12, 14, 15, 16};  // r0-r3, r12, lr, pc, xPSR
        for (int i = 0; i < 8; ++i) {
            basic[hw[i]] = static_cast<rtos_frame_t>(i);
            fp[hw[i]] = static_cast<rtos_frame_t>(i);
        }
        // s0 at slot 21 is word 8 and s15 at slot 36 is word 23. FPSCR as word 24 makes the
        // extended frame 25 words, or 100 bytes.
        for (int i = 0; i < 16; ++i) fp[21 + i] = static_cast<rtos_frame_t>(8 + i);
        fp[FPSCR_INDEX] = 24;
    }
};
constexpr Tables TABLES;

// Frame index of a register: r0-r15, xPSR, MSP and PSP their own numbers, GDB's 50-65
// (s0-s15) at number - 29, FPSCR (82) at 53. Other numbers are no frame slots (PRIMASK,
// 36, would reach s15 of the floating-point frame): -1, the core's.
int frame_index(int reg) {
    if (reg >= 50 && reg <= 65) return reg - 29;
    if (reg == 82) return FPSCR_INDEX;
    // MSP (17) passes here but has no entry in any table, so callers still treat it as not saved.
    if (reg >= 0 && reg <= PSP_INDEX) return reg;
    return -1;
}

// The whole byte is compared, so zero and any value not listed give "Unknown".
const char* state_name(std::uint8_t state) {
    switch (state) {
    case 1: return "Dummy";
    case 2: return "Pending";
    case 4: return "Prestart";
    case 8: return "Dead";
    case 16: return "Suspended";
    case 32: return "Aborting";
    case 128: return "Queued";
    default: return "Unknown";
    }
}

}  // namespace

class ZephyrRTOS : public RtosBlockRing {
public:
    explicit ZephyrRTOS(Gdb_sp_rem* server)
        : RtosBlockRing(server, LIST, RtosWalkLimit{"Zephyr thread list", "threads"}) {}

    errmsg_t GetCurrentThread(std::uint32_t* tcb, std::uint64_t* thread_id) override {
        if (errmsg_t e = Usable()) return e;
        std::uint32_t thread = 0;
        if (errmsg_t e = ReadWord(server, Sym(KERNEL) + offsets[OFF_CURRENT], &thread)) return e;
        // With no current thread recorded, the first thread on the kernel's list stands in for it;
        // an empty list as well is reported as no context.
        if (thread == 0)
            if (errmsg_t e = ReadWord(server, Sym(KERNEL) + offsets[OFF_THREAD_LIST], &thread)) return e;
        if (thread == 0) return RTOS_ERR_NO_CONTEXT;
        if (tcb != nullptr) *tcb = thread;
        if (thread_id != nullptr) *thread_id = thread;
        return nullptr;
    }

    bool GetStackFrame(std::uint32_t, std::uint32_t, bool* extended, bool* fp_capable, std::uint32_t* exc_return,
                       const rtos_frame_t** table) override {
        // The choice holds for the whole image, not per thread: publishing an offset for the
        // floating-point context selects the extended frame.
        const bool fp = offsets[OFF_FP_CONTEXT] != 0xFFFFFFFFu;
        if (extended != nullptr) *extended = fp;
        if (fp_capable != nullptr) *fp_capable = false;
        if (exc_return != nullptr) *exc_return = 0;
        if (table != nullptr) *table = fp ? TABLES.fp : TABLES.basic;
        return true;
    }

    // The stack pointer counts as stacked, as AccessThreadRegs serves it: a P of the SP
    // of a pending thread must move that thread's saved stack pointer, not the core's.
    bool IsRegStacked(std::uint32_t tcb, int reg) override {
        // The current thread's registers are live in the core, so none of them count as stacked.
        if (!server->rtos_ready || tcb == 0 || IsCurrentThread(tcb)) return false;
        const bool fp = offsets[OFF_FP_CONTEXT] != 0xFFFFFFFFu;
        const int index = frame_index(reg);
        // Has to precede the table lookup below, since the slot may be -1 or lie past the end of
        // the basic table.
        if (index < 0 || index >= (fp ? FP_ENTRIES : BASIC_ENTRIES)) return false;
        if (reg == 13) return true;
        const rtos_frame_t* frame = fp ? TABLES.fp : TABLES.basic;
        return frame[index] >= 0 || (index < CALLEE_ENTRIES && TABLES.callee[index] >= 0);
    }

    errmsg_t GetThreadName(std::uint32_t, std::uint32_t thread, RtosText* text) override {
        if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
        std::uint32_t t = 0;
        if (errmsg_t e = FindThread(&t, nullptr, 0, thread)) return e;
        // A thread that is not found is no error: the call succeeds and leaves the text untouched.
        // GetThreadState does the same.
        if (t == 0) return nullptr;
        return ReadName(server, t + offsets[OFF_NAME], RTOS_NAME_MAX, text);
    }

    errmsg_t GetThreadState(std::uint32_t, std::uint32_t thread, RtosText* text) override {
        if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
        std::uint32_t t = 0;
        if (errmsg_t e = FindThread(&t, nullptr, 0, thread)) return e;
        if (t == 0) return nullptr;
        // The current thread's state comes from the core itself; the state byte is read only for
        // the others.
        if (IsCurrentThread(t)) {
            text->Set(CoreHalted(server) ? "Stopped" : "Running");
            return nullptr;
        }
        std::uint8_t state = 0;
        if (errmsg_t e = Read(server, t + offsets[OFF_STATE], 1, &state)) return e;
        text->Set(state_name(state));
        return nullptr;
    }

    std::uint32_t GetThreadCount() override {
        std::uint32_t n = 0;
        Walk([&](std::uint32_t) {
            ++n;
            return true;
        });
        return n;
    }

    // values[i] belongs to register first + i in both directions. A register without a saved slot
    // fails the call, and on a write the registers before it have already been stored.
    errmsg_t AccessThreadRegs(std::uint32_t tcb, int write, int first, int last, std::uint32_t* values) override {
        if (tcb == 0 || !server->rtos_ready || IsCurrentThread(tcb)) return RTOS_ERR_NO_CONTEXT;
        if (first < 0 || last < first || last > 87) return RTOS_ERR_NO_CONTEXT;
        const bool fp = offsets[OFF_FP_CONTEXT] != 0xFFFFFFFFu;
        const rtos_frame_t* frame = fp ? TABLES.fp : TABLES.basic;
        const int entries = fp ? FP_ENTRIES : BASIC_ENTRIES;
        const std::uint32_t frame_words = fp ? 25 : 8;
        const std::uint32_t frame_size = 4 * frame_words;
        const std::uint32_t psp_field = tcb + offsets[OFF_PSP];
        // The stack pointer is word 8 of the callee-saved area, so r4 lies 32 bytes below it. One
        // read of nine words then brings r4-r11 and the pointer together.
        const std::uint32_t callee = psp_field - 32;
        std::uint32_t saved[9];
        if (errmsg_t e = ReadWords(server, callee, 9, saved)) return e;
        const std::uint32_t psp = saved[8];
        const int n = last - first + 1;
        if (!write) {
            std::uint8_t exc[25 * 4];
            if (errmsg_t e = Read(server, psp, frame_size, exc)) return e;
            for (int i = 0; i < n; ++i) {
                const int reg = first + i;
                const int index = frame_index(reg);
                // The reported SP lies above the exception frame: a saved pointer of 0x20001000
                // with the basic frame gives 0x20001020. The write path subtracts the same size,
                // so reading and writing back changes nothing.
                if (reg == 13 || reg == PSP_INDEX) values[i] = psp + frame_size;
                else if (reg >= 4 && reg <= 11) values[i] = saved[reg - 4];
                else if (index >= 0 && index < entries && frame[index] >= 0) values[i] = LoadWord(exc + 4 * frame[index]);
                else return RTOS_ERR_NO_CONTEXT;
            }
            return nullptr;
        }
        // Nothing of the thread has been changed yet, so a failure here leaves its saved registers
        // as they were.
        if (errmsg_t e = EndFlashProgram(server)) return e;
        int i = 0;
        while (i < n) {
            const int reg = first + i;
            const int index = frame_index(reg);
            if (reg == 13 || reg == PSP_INDEX) {
                if (errmsg_t e = WriteWord(server, psp_field, values[i] - frame_size)) return e;
                ++i;
            } else if (reg >= 4 && reg <= 11) {
                // Neighbouring callee-saved registers go out as one block, and the index advances
                // by the length of that block.
                const int run = RegisterRun(reg, n - i);
                if (errmsg_t e = WriteWords(server, callee + 4u * static_cast<std::uint32_t>(reg - 4), values + i, run))
                    return e;
                i += run;
            } else if (index >= 0 && index < entries && frame[index] >= 0) {
                // The saved stack pointer is the frame's lowest address; lr, as word 5, is written
                // at psp + 20.
                if (errmsg_t e = WriteWord(server, psp + 4u * static_cast<std::uint32_t>(frame[index]), values[i]))
                    return e;
                ++i;
            } else {
                return RTOS_ERR_NO_CONTEXT;
            }
        }
        return nullptr;
    }

    errmsg_t RemoveListItem(std::uint32_t) override { return nullptr; }

    bool IsReady() override {
        LoadOffsets();
        // Once the ready flag is set the marker byte is not read again here. A failed read leaves
        // the flag clear, so the next call tries again.
        if (!server->rtos_ready && Sym(POST_KERNEL) != 0) {
            std::uint8_t post = 0;
            if (Read(server, Sym(POST_KERNEL), 1, &post) == nullptr) server->rtos_ready = post != 0;
        }
        return server->rtos_ready != 0;
    }

    errmsg_t ResetState() override { return ResetMarker(server, RTOS_ZEPHYR, Sym(POST_KERNEL), 0, 1); }

    RtosSymbolList* GetSymbolList() override { return &symbols; }

    errmsg_t LoadDebugConfig() override {
        walk_limit.warned = false;
        return LoadOffsets();
    }

private:
    // The offsets table, once per process.
    errmsg_t LoadOffsets() {
        // The first word doubles as the loaded marker. A missing symbol returns success without
        // loading anything, which is why Usable tests that word instead of this result.
        if (Sym(OFFSETS) == 0 || offsets[0] != 0xFFFFFFFFu) return nullptr;
        return ReadWords(server, Sym(OFFSETS), OFFSET_WORDS, offsets);
    }

    static constexpr int LIST = 2;
    std::uint32_t Sym(int i) const { return entries[i].address; }

    errmsg_t Usable() {
        if (Sym(KERNEL) == 0) return RTOS_ERR_NO_SYMBOL;
        LoadOffsets();
        if (offsets[0] == 0xFFFFFFFFu) return RTOS_ERR_NO_SYMBOL;
        return nullptr;
    }

    // The kernel's thread list, a ring through each thread's link word.
    errmsg_t RingHead(std::uint32_t* head_at, std::uint32_t* next_offset) override {
        // The head returned is the address of the kernel word holding the first thread, not the
        // thread itself.
        if (errmsg_t e = Usable()) return e;
        *head_at = Sym(KERNEL) + offsets[OFF_THREAD_LIST];
        *next_offset = offsets[OFF_NEXT_THREAD];
        return nullptr;
    }
};

IRTOS* rtos_new_zephyr(Gdb_sp_rem* server) { return new ZephyrRTOS(server); }
