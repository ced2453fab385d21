// Ulmo awareness. The kernel data (reached through _ulmo_kernel_data) holds a queue of
// task descriptors; an optional _ulmo_debug_config record overrides the structure offsets
// assumed here. Walking the queue costs many target reads, so what one stop learns (the
// current task, the count, ids to descriptors, state texts, the thread list) is kept until
// the next stop.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/rtos.h"
#include "stub_base/stub_log.h"

namespace {

using namespace rtos_target;

// Positions in ROWS and entries, which must be kept in the same order. The debug-config row
// differs from the others in its second field, and the code below copes with that symbol having no
// address.
enum : int {
    VERSION = 1,
    VENDOR = 2,
    KERNEL_DATA = 3,
    INIT_STRUCT = 4,
    DEBUG_CONFIG = 5,
    SYMBOL_COUNT = 6,
};

rtos_symbol_t entries[SYMBOL_COUNT];
const RtosSymbolRow ROWS[SYMBOL_COUNT] = {
    {nullptr, 0, nullptr},
    {"_ulmo_version_number", 1, nullptr},
    {"_ulmo_vendor", 1, nullptr},
    {"_ulmo_kernel_data", 1, nullptr},
    {"ULMO_init_struct", 1, nullptr},
    {"_ulmo_debug_config", 0, nullptr},
};
RtosSymbolList symbols = rtos_symbol_list(entries, ROWS, SYMBOL_COUNT, RTOS_ULMO);

// Offset types.
enum : int {
    // The types start at 4 because they follow the record's layout: type t is word t - 1 of
    // record, so TD_LIST is record[3] and TEMPLATE_NAME is record[16], the last one. Inserting a
    // type in the middle would shift the rest away from the target's record.
    TD_LIST = 4,
    ACTIVE_PTR = 5,
    FP_ACTIVE_PTR = 6,
    SYSTEM_TD = 7,
    Q_NEXT = 8,
    Q_PREV = 9,
    Q_SIZE = 10,
    TD_STATE = 11,
    TD_TASK_ID = 12,
    TD_STACK_PTR = 13,
    TD_FLAGS = 14,
    TD_TEMPLATE = 15,
    TD_LIST_INFO = 16,
    TEMPLATE_NAME = 17,
};
// Indexed by offset type, without the minus one used for record. The first four entries are
// padding. Offset does not use the TD_LIST entry, as it picks that value by kernel version.
constexpr std::uint32_t DEFAULTS[18] = {0, 0, 0, 0, 324, 28, 72, 80, 0, 4, 8, 8, 12, 20, 40, 112, 116, 16};

// Process-wide copy of _ulmo_debug_config; all ones until copied (and without it).
std::uint32_t record[17] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
// Set only after a successful copy, so a failed read is tried again at the next refresh. Like the
// record, it is shared by all ULMORTOS objects in the process.
bool record_loaded = false;

// Id that gets special care when it is current: RefreshState stores its descriptor, and
// AppendThreadList adds it if the queue does not contain it.
constexpr std::uint32_t SYSTEM_ID = 0x80000000;
constexpr int FRAME_ENTRIES = 38;

// Saved-register layouts built at compile time. Each array is indexed by register number and holds
// a word index from the saved stack pointer, or -1 for a register that is not saved.
struct Tables {
    rtos_frame_t m0[FRAME_ENTRIES];
    rtos_frame_t m4[FRAME_ENTRIES];
    rtos_frame_t other[FRAME_ENTRIES];
    // r4 and r0 are the word positions of those two registers. r5-r11 follow r4, and r1-r3, r12,
    // lr, pc and xPSR follow r0 in the order the hardware stacks them. A mask word is entered
    // twice, under register 20 and under mask_index; a negative mask leaves both at -1.
    static constexpr void Fill(rtos_frame_t* t, int r4, int r0, int mask, int mask_index) {
        for (int i = 0; i < FRAME_ENTRIES; ++i) t[i] = -1;
        for (int i = 0; i < 8; ++i) t[4 + i] = static_cast<rtos_frame_t>(r4 + i);
        for (int i = 0; i < 4; ++i) t[i] = static_cast<rtos_frame_t>(r0 + i);
        t[12] = static_cast<rtos_frame_t>(r0 + 4);
        t[14] = static_cast<rtos_frame_t>(r0 + 5);
        t[15] = static_cast<rtos_frame_t>(r0 + 6);
        t[16] = static_cast<rtos_frame_t>(r0 + 7);
        if (mask >= 0) {
            t[20] = static_cast<rtos_frame_t>(mask);
            t[mask_index] = static_cast<rtos_frame_t>(mask);
        }
    }
    constexpr Tables() : m0{}, m4{}, other{} {
        Fill(m0, 1, 9, 0, 36);
        // Worked through: the mask is word 1, r4-r11 are words 2 to 9, r0-r3 are 11 to 14, r12 is
        // 15, lr 16, pc 17 and xPSR 18. Word 10 belongs to no register in the table.
        Fill(m4, 2, 11, 1, 37);
        Fill(other, 0, 8, -1, 0);
    }
};
constexpr Tables TABLES;

// Takes the state with bit 0 already cleared, hence the even values. Null tells GetThreadState to
// print the number instead.
const char* state_name(std::uint32_t value) {
    switch (value) {
    case 2: return "READY";
    case 4: return "RCV_SPECIFIC_BLOCKED";
    case 6: return "RCV_ANY_BLOCKED";
    case 8: return "DYING";
    case 10: return "UNHANDLED_INT_BLOCKED";
    case 12: return "SEND_BLOCKED";
    case 14: return "BREAKPOINT_BLOCKED";
    case 16: return "IO_BLOCKED";
    case 32: return "SEM_BLOCKED";
    case 34: return "MUTEX_BLOCKED";
    case 36: return "EVENT_BLOCKED";
    case 40: return "TASK_QUEUE_BLOCKED";
    case 42: return "LWSEM_BLOCKED";
    case 44: return "LWEVENT_BLOCKED";
    case 64: return "TTQ_BLOCKED";
    case 66: return "JOIN_BLOCKED";
    case 68: return "RWLOCK_READ_BLOCKED";
    case 70: return "RWLOCK_WRITE_BLOCKED";
    case 72: return "SIGNAL_WAIT_BLOCKED";
    default: return nullptr;
    }
}

}  // namespace

// LoadDebugConfig opens a stop by emptying the caches, and the queries refill them on demand. Each
// access to kernel structures starts from KernelData, is gated by Usable, and adds an offset from
// Offset. Queue links point into the middle of descriptors, so Walk converts them before a visitor
// sees them.
class ULMORTOS : public IRTOS {
public:
    // Starts at the marker value, which KernelData takes as "not read yet".
    explicit ULMORTOS(Gdb_sp_rem* server) : server(server), kernel_data(record[2]) {}

    // The target's record wins, with all ones meaning no value given. Otherwise TD_LIST depends on
    // the version: 0x05010000 gives 324, 0x05020000 gives 332. An unread version counts as 0 and
    // so gives 324. Types outside the enum yield 0.
    std::uint32_t Offset(int type) {
        if (type < TD_LIST || type > TEMPLATE_NAME) return 0;
        if (record[type - 1] != 0xFFFFFFFFu) return record[type - 1];
        if (type == TD_LIST) return VersionWord() >= 0x05020000u ? 332 : 324;
        return DEFAULTS[type];
    }

    std::uint32_t KernelData() {
        // The target is read only while the cached pointer equals the marker. If the kernel has
        // not yet replaced the marker in target memory, the same value comes back and the next
        // call reads again.
        if (kernel_data == Uninitialised() && Sym(KERNEL_DATA) != 0) {
            std::uint32_t kd = 0;
            if (ReadWord(server, Sym(KERNEL_DATA), &kd) == nullptr) kernel_data = kd;
        }
        return kernel_data;
    }

    // The order matters: loading the record can change the marker, which is record[2], so
    // kernel_data is reset afterwards. GetCurrentThread then fetches the pointer again if it needs
    // it.
    void RefreshState() {
        LogVersion();
        LoadOffsets();
        kernel_data = Uninitialised();
        std::uint32_t td = 0;
        std::uint64_t id = 0;
        // The system task may be current without being on the queue. Storing its descriptor lets
        // FindThreadInList answer for this id without a walk that could miss it.
        if (GetCurrentThread(&td, &id) == nullptr && id == SYSTEM_ID) descriptors[SYSTEM_ID] = td;
    }

    void LogVersion() {
        if (version_logged || Sym(VERSION) == 0 || Sym(VENDOR) == 0) return;
        std::uint32_t vendor_at = 0;
        // One byte longer than the read and zero-filled, so the vendor text is terminated even if
        // the target supplies no zero.
        char vendor[RTOS_NAME_MAX + 1] = {};
        if (VersionWord() == 0 || ReadWord(server, Sym(VENDOR), &vendor_at) != nullptr ||
            Read(server, vendor_at, RTOS_NAME_MAX, vendor) != nullptr)
            return;
        // Reached only when version and vendor were both read; until then each refresh tries
        // again, and afterwards the message is not repeated.
        version_logged = true;
        const std::uint32_t v = version;
        // The version has one byte per part from the top: 0x05020100 prints as v5.2.1. The lowest
        // byte is not shown.
        msg_print(stderr, "Wc: ULMO RTOS v%d.%d.%d (vendor: %s)\n", static_cast<int>(v >> 24),
                  static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), vendor);
        if (Sym(DEBUG_CONFIG) != 0) {
            msg_print(stderr, "Wc: \"_ulmo_debug_config\" found at 0x%x\n", Sym(DEBUG_CONFIG));
            return;
        }
        msg_print(stderr, "Wc: \"_ulmo_debug_config\" not found. Assumptions on kernel data structures:\n");
        msg_print(stderr, "Wc: => struct kernel_data_struct *_ulmo_kernel_data     =  (void *)0xffffffffUL;\n");
        static const char* const lines[] = {
            "Wc: => &((struct kernel_data_struct *) 0)->TD_LIST     == 0x%x\n",
            "Wc: => &((struct kernel_data_struct *) 0)->ACTIVE_PTR  == 0x%x\n",
            "Wc: => &((struct kernel_data_struct *) 0)->FP_ACTIVE_PTR  == 0x%x\n",
            "Wc: => &((struct kernel_data_struct *) 0)->SYSTEM_TD   == 0x%x\n",
            "Wc: => &((struct queue_struct *) 0)->NEXT              == 0x%x\n",
            "Wc: => &((struct queue_struct *) 0)->PREV              == 0x%x\n",
            "Wc: => &((struct queue_struct *) 0)->SIZE              == 0x%x\n",
            "Wc: => &((struct td_struct *) 0)->STATE                == 0x%x\n",
            "Wc: => &((struct td_struct *) 0)->TASK_ID              == 0x%x\n",
            "Wc: => &((struct td_struct *) 0)->STACK_PTR            == 0x%x\n",
            "Wc: => &((struct td_struct *) 0)->FLAGS                == 0x%x\n",
            "Wc: => &((struct td_struct *) 0)->TASK_TEMPLATE_PTR    == 0x%x\n",
            "Wc: => &((struct td_struct *) 0)->TD_LIST_INFO         == 0x%x\n",
            "Wc: => &((struct task_template_struct *) 0)->TASK_NAME == 0x%x\n",
        };
        // The format strings are picked by type - TD_LIST, so they must stay in enum order, one
        // for each of the 14 types.
        for (int type = TD_LIST; type <= TEMPLATE_NAME; ++type) msg_print(stderr, lines[type - TD_LIST], Offset(type));
    }

    void LoadOffsets() {
        if (record_loaded || Sym(DEBUG_CONFIG) == 0) return;
        if (ReadWords(server, Sym(DEBUG_CONFIG), 17, record) != nullptr) return;
        record_loaded = true;
    }

    errmsg_t GetCurrentThread(std::uint32_t* tcb, std::uint64_t* thread_id) override {
        // A zero in either field means nothing is cached. LoadDebugConfig clears both, so the
        // answer is fixed for one stop.
        if (current_td == 0 || current_id == 0) {
            if (!Usable()) return RTOS_ERR_NO_CONTEXT;
            const std::uint32_t kd = KernelData();
            std::uint32_t td = 0;
            if (errmsg_t e = ReadWord(server, kd + Offset(ACTIVE_PTR), &td)) return e;
            if (td == 0) {
                std::uint32_t head = 0;
                if (errmsg_t e = ReadWord(server, kd + Offset(TD_LIST), &head)) return e;
                // The queue head points at the link inside a descriptor, not at its start. With
                // the default offset 116 (0x74), a link at 0x20000174 belongs to the descriptor at
                // 0x20000100.
                if (head != 0) td = head - Offset(TD_LIST_INFO);
            }
            if (td == 0) return RTOS_ERR_NO_CONTEXT;
            std::uint32_t id = 0;
            if (errmsg_t e = ReadWord(server, td + Offset(TD_TASK_ID), &id)) return e;
            // Stored only once both reads have succeeded, so descriptor and id in the cache always
            // belong together.
            current_td = td;
            current_id = id;
        }
        if (tcb != nullptr) *tcb = current_td;
        if (thread_id != nullptr) *thread_id = current_id;
        return nullptr;
    }

    errmsg_t FindThread(std::uint32_t* tcb, int* list, std::uint32_t process, std::uint32_t thread) override {
        std::uint32_t td = 0;
        if (list != nullptr) *list = 0;
        errmsg_t e = FindThreadInList(&td, LIST, process, thread);
        if (e == nullptr && list != nullptr) *list = LIST;
        // Ids whose low half is 0xFFFF name the system descriptor, which is embedded in the kernel
        // data and not reached through a pointer. It replaces whatever the search produced.
        if ((thread & 0xFFFF) == 0xFFFF && Usable()) td = KernelData() + Offset(SYSTEM_TD);
        if (tcb != nullptr) *tcb = td;
        return e;
    }

    errmsg_t FindThreadInList(std::uint32_t* tcb, int list, std::uint32_t, std::uint32_t thread) override {
        if (tcb != nullptr) *tcb = 0;
        if (list != LIST) return RTOS_ERR_NO_CONTEXT;
        // A hit costs no target read. Descriptors can be reused between stops, which is why
        // LoadDebugConfig empties this map.
        auto it = descriptors.find(thread);
        if (it != descriptors.end()) {
            if (tcb != nullptr) *tcb = it->second;
            return nullptr;
        }
        std::uint32_t found = 0;
        // The visitor answers false to end the walk, on a match as well as on a failed read; found
        // tells the two apart.
        if (errmsg_t e = Walk([&](std::uint32_t td) {
                std::uint32_t id = 0;
                if (ReadWord(server, td + Offset(TD_TASK_ID), &id) != nullptr) return false;
                if (id != thread) return true;
                found = td;
                return false;
            }))
            return e;
        if (found == 0) return RTOS_ERR_NO_CONTEXT;
        // Only successful searches are remembered, so an unknown id walks the queue again each
        // time.
        descriptors[thread] = found;
        if (tcb != nullptr) *tcb = found;
        return nullptr;
    }

    errmsg_t AppendThreadList(int list, RtosText* text) override {
        if (list != LIST) return nullptr;
        if (thread_list_known) {
            text->Append(thread_list);
            return nullptr;
        }
        // The list is built in a buffer of its own, so the cached copy does not depend on how much
        // room the caller's text has left.
        char own[RTOS_THREAD_LIST_SIZE] = "";
        RtosText cache{own, sizeof own};
        std::uint32_t current = 0;
        std::uint64_t current_id_now = 0;
        const bool have_current = GetCurrentThread(&current, &current_id_now) == nullptr;
        bool current_seen = false;
        if (errmsg_t e = Walk([&](std::uint32_t td) {
                std::uint32_t id = 0;
                if (ReadWord(server, td + Offset(TD_TASK_ID), &id) != nullptr) return false;
                if (td == current) current_seen = true;
                char item[16];
                std::snprintf(item, sizeof item, "%08X,", id);
                return cache.AppendWhole(item);
            }))
            return e;
        // If the system task is current but was not met on the queue, it is added by hand, so that
        // the current thread is in the list the debugger gets.
        if (have_current && current_id_now == SYSTEM_ID && !current_seen) {
            char item[16];
            std::snprintf(item, sizeof item, "%08X,", SYSTEM_ID);
            cache.AppendWhole(item);
        }
        std::memcpy(thread_list, own, sizeof thread_list);
        thread_list_known = true;
        // Copies id by id, each with its comma (nine characters, such as "20001234,"), and stops
        // at the first that does not fit. A cut-off id would read as a different, wrong thread.
        for (const char* p = own; *p != 0;) {
            char id[16];
            const char* comma = std::strchr(p, ',');
            const std::size_t n = comma != nullptr ? static_cast<std::size_t>(comma - p + 1) : std::strlen(p);
            if (n >= sizeof id) break;
            std::memcpy(id, p, n);
            id[n] = 0;
            if (!text->AppendWhole(id)) break;
            p += n;
        }
        return nullptr;
    }

    // Needs no target read of the stack: the layout depends on the processor part alone, so
    // descriptor and sp are ignored.
    bool GetStackFrame(std::uint32_t, std::uint32_t, bool* extended, bool* fp_capable, std::uint32_t* exc_return,
                       const rtos_frame_t** table) override {
        if (extended != nullptr) *extended = false;
        if (fp_capable != nullptr) *fp_capable = false;
        if (exc_return != nullptr) *exc_return = 0;
        if (table != nullptr) *table = Table();
        return true;
    }

    bool IsRegStacked(std::uint32_t tcb, int reg) override {
        if (!server->rtos_ready || reg < 0 || reg >= FRAME_ENTRIES || reg == 17 || tcb == 0 || IsCurrentThread(tcb))
            return false;
        // Both numbers stand for the stack pointer kept in the descriptor, which is why neither
        // has an entry in the table.
        if (reg == 13 || reg == 18) return true;
        std::uint32_t sp = 0;
        // The value is not used; the read only confirms that the descriptor can be reached before
        // a register is claimed as stacked.
        if (ReadWord(server, tcb + Offset(TD_STACK_PTR), &sp) != nullptr) return false;
        return Table()[reg] >= 0;
    }

    // Follows descriptor, task template and name pointer to the string. Without a template, only
    // an id ending in 0xFFFF gets the fixed system name; other threads succeed with empty text.
    errmsg_t GetThreadName(std::uint32_t, std::uint32_t thread, RtosText* text) override {
        if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
        std::uint32_t td = 0;
        if (errmsg_t e = FindThread(&td, nullptr, 0, thread)) return e;
        text->Clear();
        std::uint32_t templ = 0;
        if (errmsg_t e = ReadWord(server, td + Offset(TD_TEMPLATE), &templ)) return e;
        if (templ != 0) {
            std::uint32_t at = 0;
            if (errmsg_t e = ReadWord(server, templ + Offset(TEMPLATE_NAME), &at)) return e;
            if (at != 0)
                if (errmsg_t e = ReadName(server, at, RTOS_NAME_MAX, text)) return e;
        } else if ((thread & 0xFFFF) == 0xFFFF) {
            text->Set("\"SYSTEM_TASK\" : ");
        }
        return nullptr;
    }

    errmsg_t GetThreadState(std::uint32_t, std::uint32_t thread, RtosText* text) override {
        if (!server->rtos_ready) return RTOS_ERR_NO_CONTEXT;
        // Texts are kept by thread id for the rest of the stop, including the STOPPED or RUNNING
        // given for the current thread.
        auto it = states.find(thread);
        if (it != states.end()) {
            text->Set(it->second.c_str());
            return nullptr;
        }
        std::uint32_t td = 0;
        if (errmsg_t e = FindThread(&td, nullptr, 0, thread)) return e;
        char state[RTOS_EXTRA_INFO_SIZE];
        if (IsCurrentThread(td)) {
            std::snprintf(state, sizeof state, "%s", CoreHalted(server) ? "STOPPED" : "RUNNING");
        } else {
            std::uint32_t word = 0;
            if (errmsg_t e = ReadWord(server, td + Offset(TD_STATE), &word)) return e;
            // Keeps the low byte without bit 0, so a state word of 0x103 becomes 2 and reads as
            // READY.
            const std::uint32_t value = word & 0xFE;
            const char* name = state_name(value);
            if (name != nullptr) std::snprintf(state, sizeof state, "%s", name);
            else std::snprintf(state, sizeof state, "%s [0x%x]", "UNKNOWN", value);
        }
        states[thread] = state;
        text->Set(state);
        return nullptr;
    }

    std::uint32_t GetThreadCount() override {
        // 0 doubles as "not read yet", so an empty queue is read again on each call. The size
        // field is relative to the queue header: with the defaults it lies at 324 + 8 = 332 in the
        // kernel data.
        if (count != 0 || !Usable()) return count;
        std::uint32_t n = 0;
        if (ReadWord(server, KernelData() + Offset(TD_LIST) + Offset(Q_SIZE), &n) == nullptr) count = n;
        return count;
    }

    errmsg_t AccessThreadRegs(std::uint32_t tcb, int write, int first, int last, std::uint32_t* values) override {
        if (tcb == 0 || !server->rtos_ready || IsCurrentThread(tcb)) return RTOS_ERR_NO_CONTEXT;
        if (first < 0 || last < first || last > 87) return RTOS_ERR_NO_CONTEXT;
        const std::uint32_t sp_field = tcb + Offset(TD_STACK_PTR);
        std::uint32_t sp = 0;
        if (errmsg_t e = ReadWord(server, sp_field, &sp)) return e;
        const rtos_frame_t* table = Table();
        const std::uint32_t part = CpuPart(server);
        const bool m0 = part == 0xC60, m4 = part == 0xC24 || part == 0xC27;
        // Number under which the mask register is served on its own, besides its place in register
        // 20. It is -1 on other parts, which no valid register number matches.
        const int mask_index = m0 ? 36 : m4 ? 37 : -1;
        const int n = last - first + 1;
        if (!write) {
            std::uint32_t context[FRAME_ENTRIES];
            if (errmsg_t e = ReadWords(server, sp, FRAME_ENTRIES, context)) return e;
            for (int i = 0; i < n; ++i) {
                const int reg = first + i;
                if (reg == 13 || reg == 18) {
                    values[i] = sp;
                } else if (reg == 20 && (m0 || m4)) {
                    // Register 20 packs several special registers by byte. The m0 mask belongs in
                    // bits 0-7 and the m4 mask in bits 8-15, so a saved 0x40 is returned as 0x4000
                    // on m4. Register 37 returns the same word unshifted.
                    values[i] = m0 ? context[table[20]] : context[table[20]] << 8;
                } else if ((reg <= 16 || reg == mask_index) && reg != 20 && reg < FRAME_ENTRIES && table[reg] >= 0) {
                    values[i] = context[table[reg]];
                    if (reg == 14 || reg == 15) values[i] &= ~1u;
                } else {
                    return RTOS_ERR_NO_CONTEXT;
                }
            }
            return nullptr;
        }
        if (errmsg_t e = EndFlashProgram(server)) return e;
        int i = 0;
        while (i < n) {
            const int reg = first + i;
            if (reg == 13 || reg == 18) {
                if (errmsg_t e = WriteWord(server, sp_field, values[i])) return e;
                // Registers that follow in the same request are written relative to the new stack
                // pointer, not the one read at the start.
                sp = values[i];
                ++i;
                continue;
            }
            if ((reg == 20 && (m0 || m4)) || reg == mask_index) {
                std::uint32_t mask = 0;
                // table[20] is valid here because both ways into this branch imply one of the two
                // layouts with a mask word.
                const std::uint32_t at = sp + 4u * static_cast<std::uint32_t>(table[20]);
                if (errmsg_t e = ReadWord(server, at, &mask)) return e;
                // Undoes the shift of the read path: on m4, 0x4000 for register 20 and 0x40 for
                // register 37 both store the byte 0x40. The upper 24 bits of the saved word are
                // kept, hence the read before the write.
                const std::uint32_t byte = reg == 20 && m4 ? (values[i] >> 8) & 0xFF : values[i] & 0xFF;
                if (errmsg_t e = WriteWord(server, at, (mask & ~0xFFu) | byte)) return e;
                ++i;
                continue;
            }
            // The range test also turns away register 20 on parts without a mask word, before the
            // table is consulted.
            if (reg > 16 || table[reg] < 0) return RTOS_ERR_NO_CONTEXT;
            // lr and pc (each a run of its own) are saved with the Thumb bit set.
            const int run = RegisterRun(reg, n - i);
            const std::uint32_t thumb = values[i] | 1u;
            const std::uint32_t* from = reg == 14 || reg == 15 ? &thumb : values + i;
            if (errmsg_t e = WriteWords(server, sp + 4u * static_cast<std::uint32_t>(table[reg]), from, run)) return e;
            i += run;
        }
        return nullptr;
    }

    errmsg_t RemoveListItem(std::uint32_t) override { return nullptr; }

    // The refresh runs even when readiness is already latched, so the kernel pointer is dropped
    // and looked up afresh. To become ready, the queue must have a head and a task must be active.
    bool IsReady() override {
        RefreshState();
        if (server->rtos_ready) return true;
        if (!Usable()) return false;
        const std::uint32_t kd = KernelData();
        std::uint32_t head = 0, active = 0;
        if (ReadWord(server, kd + Offset(TD_LIST), &head) != nullptr || head == 0) return false;
        if (ReadWord(server, kd + Offset(ACTIVE_PTR), &active) != nullptr || active == 0) return false;
        // While the system descriptor is the active one, no ordinary task is running yet, and the
        // kernel is not counted as started.
        if (active == kd + Offset(SYSTEM_TD)) return false;
        server->rtos_ready = 1;
        return true;
    }

    // The restart writes only the not-initialised marker into _ulmo_kernel_data, after
    // the resident flash programmer is ended; the kernel data itself is left alone.
    errmsg_t ResetState() override {
        // Does nothing unless Ulmo is the selected kind, so another kernel's state and target
        // memory stay untouched.
        if (server->rtos_kind != RTOS_ULMO) return nullptr;
        server->rtos_ready = 0;
        if (Sym(KERNEL_DATA) != 0 && EndFlashProgram(server) == nullptr)
            WriteWord(server, Sym(KERNEL_DATA), Uninitialised());
        // The cached pointer goes back to the marker as well, even if the target could not be
        // written; otherwise KernelData would keep giving the pointer from before the restart.
        kernel_data = Uninitialised();
        return nullptr;
    }

    RtosSymbolList* GetSymbolList() override { return &symbols; }

    // Call this at each stop, before the queries. The caches must be emptied before RefreshState,
    // which already fills in the current task and possibly the system descriptor for the new stop.
    errmsg_t LoadDebugConfig() override {
        walk_limit.warned = false;
        count = 0;
        current_td = 0;
        current_id = 0;
        states.clear();
        descriptors.clear();
        thread_list[0] = 0;
        thread_list_known = false;
        RefreshState();
        return nullptr;
    }

private:
    static constexpr int LIST = 3;
    std::uint32_t Sym(int i) const { return entries[i].address; }
    // All ones until a record is loaded, then whatever the record gives. Compare through this
    // function and do not keep a copy, since the value can change at a refresh.
    static std::uint32_t Uninitialised() { return record[2]; }

    // Read once and kept for the life of the object; 0 means not read, so failures are retried.
    std::uint32_t VersionWord() {
        if (version == 0 && Sym(VERSION) != 0) ReadWord(server, Sym(VERSION), &version);
        return version;
    }

    // Null and the marker both mean that no kernel data exists to follow. Test this before adding
    // offsets to KernelData.
    bool Usable() {
        const std::uint32_t kd = KernelData();
        return kd != 0 && kd != Uninitialised();
    }

    // The part numbers must match the m0 and m4 tests in AccessThreadRegs, which relies on the
    // table's mask entry for those parts.
    const rtos_frame_t* Table() {
        const std::uint32_t part = CpuPart(server);
        if (part == 0xC60) return TABLES.m0;
        if (part == 0xC24 || part == 0xC27) return TABLES.m4;
        return TABLES.other;
    }

    // The task queue: links inside the descriptors; at most the queue's count of them
    // and never more than RTOS_WALK_LIMIT.
    template <class F>
    errmsg_t Walk(F&& visit) {
        if (!Usable()) return RTOS_ERR_NO_CONTEXT;
        const std::uint32_t queue = KernelData() + Offset(TD_LIST);
        std::uint32_t head = 0, size = 0;
        if (errmsg_t e = ReadWord(server, queue, &head)) return e;
        if (errmsg_t e = ReadWord(server, queue + Offset(Q_SIZE), &size)) return e;
        auto descriptor = [&](std::uint32_t link) { return visit(link - Offset(TD_LIST_INFO)); };
        // The walk's outcome is not passed on: a visitor that stops early still yields success
        // here and has to report its findings through captured variables.
        WalkRing(server, head, Offset(Q_NEXT), &walk_limit, descriptor, size, queue);
        return nullptr;
    }

    Gdb_sp_rem* server;
    std::uint32_t version = 0;
    bool version_logged = false;
    RtosWalkLimit walk_limit{"Ulmo task queue", "tasks"};
    std::uint32_t kernel_data;
    // Per stop.
    std::uint32_t count = 0;
    // Valid only as a pair; GetCurrentThread fills both and LoadDebugConfig zeroes both.
    std::uint32_t current_td = 0;
    std::uint32_t current_id = 0;
    std::map<std::uint32_t, std::string> states;
    std::map<std::uint32_t, std::uint32_t> descriptors;
    char thread_list[RTOS_THREAD_LIST_SIZE] = "";
    bool thread_list_known = false;
};

// The caller receives a new object that keeps, but does not own, the server pointer. Caches held
// as members start empty, while the record and symbol addresses are shared across the process.
IRTOS* rtos_new_ulmo(Gdb_sp_rem* server) { return new ULMORTOS(server); }
