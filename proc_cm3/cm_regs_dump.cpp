// The formatted register dump of a Cortex-M core (general, special, banked and
// floating-point registers with flag, IT-state, exception and fault decoding), the fault
// status word reader every fault listing shares, and the constant register-format texts.
#include <cstdio>
#include <cstring>

#include "proc_cm3/cm_regs.h"
#include "processor/periph_format.h"
#include "processor/processor_registers.h"

// The two ICI_IT fields cover one logical field that xPSR stores in two places, bits 26:25 and
// bits 15:10. epsr_text joins the same bits for the dump, so the offsets here and the shifts there
// must agree.
const char CM_FORMAT_CORE[] =
    "<regFormat id=\"xPSR\" gdb_name=\"cpsr\" special=\"PSR\" description=\"xPSR contains the 3 main status register for the core: APSR, IPSR, and EPSR\">\n"
    " <fieldFormat id=\"N_flag\" type=\"toggle\" offset=\"[31]\" on=\"N\" off=\"n\" description=\"The N flag is for negative or less-than\"/>\n"
    " <fieldFormat id=\"Z_flag\" type=\"toggle\" offset=\"[30]\" on=\"Z\" off=\"z\" description=\"The Z flag is for zero result\"/>\n"
    " <fieldFormat id=\"C_flag\" type=\"toggle\" offset=\"[29]\" on=\"C\" off=\"c\" description=\"The C flag is for carry or borrow\"/>\n"
    " <fieldFormat id=\"V_flag\" type=\"toggle\" offset=\"[28]\" on=\"V\" off=\"v\" description=\"The V flag is for overflow\"/>\n"
    " <fieldFormat id=\"Q_flag\" type=\"toggle\" offset=\"[27]\" on=\"Q\" off=\"q\" description=\"The Q flag is sticky from SSAT/USAT on saturation\"/>\n"
    " <fieldFormat id=\"Thumb_bit\" type=\"toggle\" offset=\"[24]\" on=\"Thumb\" off=\"invalid\" description=\"The Thumb bit must always be set. If 0, it is an invalid state and will fault.\"/>\n"
    " <fieldFormat id=\"IPSR\" type=\"mixed\" offset=\"[8:0]\" enum=\"Base,,NMI,HardFault,MemManage,BusFault,UsageFault,,,,SVCall,Debug,,PendSV,SysTick\" description=\"The IPSR field contains the current ISR for fault or IRQ, or 0 if at Base (no interrupt)\"/>\n"
    " <fieldFormat id=\"ICI_IT_high\" type=\"value\" offset=\"[26:25]\" description=\"The ICI_IT field contains the current/saved state of an IT or interrupted LDM/STM\"/>\n"
    " <fieldFormat id=\"ICI_IT_low\" type=\"value\" offset=\"[15:10]\" description=\"The ICI_IT field contains the current/saved state of an IT or interrupted LDM/STM\"/>\n"
    "</regFormat>\n"
    "<regFormat name=\"Flags\" special=\"PSR_TEXT\" description=\"The Flags text line shows the APSR flag bits along with the T bit if not set\"/>\n"
    "<regFormat name=\"EPSR\" special=\"PSR_TEXT\" description=\"The EPSR register contains the current/saved state of an IT or interrupted LDM/STM\"/>\n"
    "<regFormat name=\"IPSR\" special=\"PSR_TEXT\" description=\"The IPSR register contains the current ISR for fault or IRQ, or 0 if at Base (no interrupt)\"/>\n"
    "<regFormat id=\"PSP\" name=\"PSP\" description=\"PSP (process stack) is currently selected as SP when IPSR=0.\"/>\n"
    "<regFormat id=\"MSP\" name=\"MSP\" description=\"MSP (main stack, used for interrupts) is currently selected as SP when IPSR=0.\"/>\n"
    "<regFormat name=\"VECTPC\" special=\"FAULT\" description=\"VECTPC is the PC pre-empted by an event caught by vector-catch\"/>\n";
// Given to M0 and M0+ parts only. It leaves out BASEPRI, FAULTMASK, the cycle counts and the fault
// registers, in line with DumpCore, which skips the fault section on these cores.
const char CM_FORMAT_CONTROL_SHORT[] =
    "<regFormat id=\"CONTROL\" name=\"CONTROL\" description=\"CONTROL bits only apply when at base level (IPSR=0) indicates privilege level and which stack is used.\">\n"
    " <fieldFormat id=\"Privilege\" type=\"toggle\" offset=\"[0]\" off=\"Privileged\" on=\"User\" description=\"Privilege level for a thread is either privileged (all) or user (limited)\"/>\n"
    " <fieldFormat id=\"Stack\" type=\"toggle\" offset=\"[1]\" on=\"PSP\" off=\"MSP\" description=\"Stack indicates which is being used by SP (PSP or MSP)\"/>\n"
    "</regFormat>\n"
    "<regFormat id=\"PRIMASK\" name=\"PriMask\" description=\"PRIMASK disables all normal interrupts and faults if true\">\n"
    " <fieldFormat id=\"primask\" type=\"toggle\" offset=\"[0]\" on=\"enabled\" off=\"disabled\" description=\"PRIMASK disables all normal interrupts and faults if true\"/>\n"
    "</regFormat>\n";
const char CM_FORMAT_CONTROL_FULL[] =
    "<regFormat id=\"CONTROL\" name=\"CONTROL\" description=\"CONTROL bits only apply when at base level (IPSR=0) indicates privilege level and which stack is used.\">\n"
    " <fieldFormat id=\"Privilege\" type=\"toggle\" offset=\"[0]\" off=\"Privileged\" on=\"User\" description=\"Privilege level for a thread is either privileged (all) or user (limited)\"/>\n"
    " <fieldFormat id=\"Stack\" type=\"toggle\" offset=\"[1]\" on=\"PSP\" off=\"MSP\" description=\"Stack indicates which is being used by SP (PSP or MSP)\"/>\n"
    "</regFormat>\n"
    "<regFormat id=\"BASEPRI\" name=\"BasePri\" description=\"BASEPRI is a mask of interrupts by priority when not 0. No interrupt with a larger or equal priority will activate\">\n"
    " <fieldFormat id=\"basepri\" type=\"value\" offset=\"[7:0]\" description=\"BASEPRI is a mask of interrupts by priority when not 0. No interrupt with a larger or equal priority will activate\"/>\n"
    "</regFormat>\n"
    "<regFormat id=\"PRIMASK\" name=\"PriMask\" description=\"PRIMASK disables all normal interrupts and faults if true\">\n"
    " <fieldFormat id=\"primask\" type=\"toggle\" offset=\"[0]\" on=\"enabled\" off=\"disabled\" description=\"PRIMASK disables all normal interrupts and faults if true\"/>\n"
    "</regFormat>\n"
    "<regFormat id=\"FAULTMASK\" name=\"FaultMask\" description=\"FAULTMASK disables all interrupts and HardFault if true (only NMI and Reset are possible)\">\n"
    " <fieldFormat id=\"faultmask\" type=\"toggle\" offset=\"[0]\" on=\"enabled\" off=\"disabled\" description=\"FAULTMASK disables all interrupts and HardFault if true (only NMI and Reset are possible)\"/>\n"
    "</regFormat>\n"
    "<regFormat id=\"CYCLE\" name=\"Cycle\" special=\"CYCLE\" description=\"CYCLE indicates the number of cycles executed since reset\"/>\n"
    "<regFormat id=\"CYCLEDELTA\" name=\"CycleDelta\" special=\"CYCLEDELTA\" description=\"CYCLEDELTA indicates the number of cycles executed since the last start\"/>\n"
    "<regFormat name=\"CFSR\" special=\"FAULT\" description=\"CFSR is the set of fault bits from the last fault (setting 1 clears)\"/>\n"
    "<regFormat name=\"Faults\" special=\"FAULT_TEXT\" description=\"Faults is a list of faults by name (from the CFSR)\"/>\n"
    "<regFormat name=\"BFAR\" special=\"FAULT\" description=\"BFAR is the Bus fault precise address, if a precise data bus fault has occurred\"/>\n"
    "<regFormat name=\"MMAR\" special=\"FAULT\" description=\"MMAR is the MPU fault address, if an MPU data fault has occurred\"/>\n";
// Given as a third text, after the core and control texts, and only to M23 and M33 parts.
const char CM_FORMAT_BANKED[] =
    "<regFormat name=\"PSP_NS\" special=\"Non-secure\" description=\"PSP non-secure (process stack) is currently selected as SP when IPSR=0.\"/>\n"
    "<regFormat name=\"MSP_NS\" special=\"Non-Secure\" description=\"MSP non-secure (main stack, used for interrupts) is currently selected as SP when IPSR=0.\"/>\n"
    "<regFormat name=\"PSPLIMIT_NS\" special=\"Non-secure\" description=\"PSP non-secure (process stack) stack limit.\"/>\n"
    "<regFormat iname=\"MSPLIMIT_NS\" special=\"Non-Secure\" description=\"MSP non-secure (main stack) stack limit.\"/>\n"
    "<regFormat name=\"PSP_S\" special=\"Secure\" description=\"PSP secure (process stack) is currently selected as SP when IPSR=0.\"/>\n"
    "<regFormat name=\"MSP_S\" special=\"Secure\" description=\"MSP secure (main stack, used for interrupts) is currently selected as SP when IPSR=0.\"/>\n"
    "<regFormat name=\"PSPLIMIT_S\" special=\"Secure\" description=\"PSP secure (process stack) stack limit.\"/>\n"
    "<regFormat iname=\"MSPLIMIT_S\" special=\"Secure\" description=\"MSP secure (main stack) stack limit.\"/>\n";

// The indexes a part supports run from 0 without gaps, so a caller can count up until it gets
// null. An M33 has texts at 0, 1 and 2, an M4 at 0 and 1, and an unlisted part number only the
// core text at 0. The strings are static and must not be freed.
const char* cm_format_xml(std::uint32_t part, int index) {
    const bool v6 = part == CM_PART_M0 || part == CM_PART_M0P;
    const bool v8 = part == CM_PART_M23 || part == CM_PART_M33;
    const bool full = part == CM_PART_M3 || part == CM_PART_M4 || part == CM_PART_M7 || v8;
    if (index == 0) return CM_FORMAT_CORE;
    if (index == 1) return v6 ? CM_FORMAT_CONTROL_SHORT : full ? CM_FORMAT_CONTROL_FULL : nullptr;
    if (index == 2 && v8) return CM_FORMAT_BANKED;
    return nullptr;
}

// For example, 0x00028200 splits into mmfsr 0x00, bfsr 0x82 and ufsr 0x0002. The whole word is
// kept as well, because cm_fault_names takes its bit numbers from the unsplit value.
cfsr_split_t cm_cfsr_split(std::uint32_t cfsr) {
    return {cfsr, static_cast<std::uint8_t>(cfsr & 0xFF), static_cast<std::uint8_t>((cfsr >> 8) & 0xFF),
            static_cast<std::uint16_t>(cfsr >> 16)};
}

// Returns null on success. On an error *out is left untouched, so a caller that goes on regardless
// must have initialised it, as DumpCore does with a zeroed struct.
errmsg_t cm_read_fault_status(Mem_ap& mem, cfsr_split_t* out) {
    std::uint32_t word = 0;
    if (errmsg_t e = mem.MemReadWord(CM_CFSR, &word, true, nullptr)) return e;
    *out = cm_cfsr_split(word);
    return nullptr;
}

namespace {

// Indexed by CFSR bit number, eight to a row: the first row is MMFSR, the second BFSR, the last
// two UFSR. A null entry makes cm_fault_names pass over the bit. Bits 7 and 15 are null because
// they say that a fault address is valid and are not faults themselves.
const char* const FAULT_NAME[32] = {
    "IAccViol", "DAccViol", nullptr, "MUnStkErr", "MStkErr", nullptr, nullptr, nullptr,
    "IBusErr", "PreciseErr", "ImpreciseErr", "UnStkErr", "StkErr", nullptr, nullptr, nullptr,
    "UndefInstr", "InvState", "InvPC", "NoCP", nullptr, nullptr, nullptr, nullptr,
    "Unaligned", "DivZero", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Indexed by exception number. DumpCore reads it directly after its own check for less than 16, so
// the table must keep all 16 entries.
const char* const EXCEPTION_NAME[16] = {"Base", "Inv", "NMI", "HardFault", "MemManage", "BusFault",
                                        "UsageFault", "Inv", "Inv", "Inv", "Inv", "SVCall",
                                        "Debug", "Inv", "PendSV", "SysTick"};

// Indexed by the four-bit ARM condition code. Both 14 and 15 give AL, so every four-bit value has
// a name.
const char* const CONDITION[16] = {"EQ", "NE", "CS", "CC", "MI", "PL", "VS", "VC",
                                   "HI", "LS", "GE", "LT", "GT", "LE", "AL", "AL"};

}  // namespace

// Walks the bits from low to high and appends each name with its comma. 0x00008200 gives
// "PreciseErr," because bit 15 has no name. All names together take 133 characters plus the
// terminator.
void cm_fault_names(std::uint32_t cfsr, char* out, std::size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    std::size_t used = 0;
    for (int bit = 0; bit < 32; ++bit) {
        if (!((cfsr >> bit) & 1u) || FAULT_NAME[bit] == nullptr) continue;
        const int n = std::snprintf(out + used, size - used, "%s,", FAULT_NAME[bit]);
        // snprintf returns the length it wanted, so a value of at least the space left means the
        // name was cut. Ending the string at used removes the partial name, and the list stops
        // after the last whole one. "PreciseErr," needs 12 bytes, so a buffer of 11 stays empty.
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            out[used] = '\0';
            return;
        }
        used += static_cast<std::size_t>(n);
    }
}

const char* cm_exception_name(unsigned ipsr) { return ipsr < 16 ? EXCEPTION_NAME[ipsr] : nullptr; }

// The output of one dump: room checks and the column layout.
struct dump_ctx {
    char* out;
    std::size_t size;
    // Offset of the terminator, where the next item starts. It must stay below size, since Room()
    // subtracts unsigned values and would wrap to a huge number.
    std::size_t used = 0;
    int columns = 1;   // registers per line; 0 for the one-per-line table
    // Position of the next register on the current line. Any value but 0 means a line is still
    // open and needs EndLine before a heading.
    int column = 0;
    // Once set, no call here clears it. Without this, a short item could still be printed after a
    // longer one was left out, and the dump would have a hole in the middle.
    bool stopped = false;
    int width = 0;

    std::size_t Room() const { return size - used; }
    // False (and stopped) when fewer than need bytes remain.
    bool Has(std::size_t need) {
        if (stopped || Room() < need) stopped = true;
        return !stopped;
    }
    // Advances the column and gives the trailing argument for the item about to be written, so it
    // must run exactly once per printed item. With four columns it returns 2, 2, 2, 0 and starts
    // again; with one column or the table it returns 0 each time.
    int Trailing() {
        if (columns <= 0 || column + 1 >= columns) {
            column = 0;
            return 0;
        }
        ++column;
        return 2;
    }
    // Closes a partly filled row. It needs two bytes, for the newline and the terminator; without
    // them the column is still reset.
    void EndLine() {
        if (column != 0 && Room() > 1) {
            out[used++] = '\n';
            out[used] = '\0';
        }
        column = 0;
    }
    // Headings start on a fresh line, so an open register row is closed first. The 40-byte check
    // is only a minimum: the fault list can be longer, and then snprintf cuts it and used moves to
    // the terminator rather than by the length snprintf wanted.
    void Line(const char* text) {
        if (!Has(40)) return;
        EndLine();
        const int n = std::snprintf(out + used, Room(), "%s\n", text);
        if (n > 0) used += static_cast<std::size_t>(n) < Room() ? static_cast<std::size_t>(n) : Room() - 1;
    }
    // Trailing() changes only column, so it does not matter in which order it and the out + used
    // and Room() arguments are evaluated. It is not called when the room check fails, which leaves
    // the column as it was.
    void Word(const char* name, std::uint32_t v, bool ok) {
        if (Has(40)) used += periph_fmt_word(out + used, Room(), name, width, v, ok, Trailing());
    }
    void Dword(const char* name, std::uint64_t v, bool ok) {
        if (Has(40)) used += periph_fmt_dword(out + used, Room(), name, width, v, ok, Trailing());
    }
    void Text(const char* name, const char* v, bool ok) {
        if (Has(40)) used += periph_fmt_text(out + used, Room(), name, width, v, ok, Trailing());
    }
};

namespace {

// The CFBP word packs PRIMASK in bits 7:0, BASEPRI in 15:8 and FAULTMASK in 23:16. Its top byte is
// not used here; DumpCore prints CONTROL from its own index. 0x00014000 gives BasePri 0x40,
// PriMask 0x00, FaultMask 0x01 and the heading "[-IntMask]".
void int_mask_block(dump_ctx& d, const char* suffix, std::uint32_t cfbp, bool ok) {
    if (!d.Has(80)) return;
    const std::uint32_t primask = cfbp & 0xFF, basepri = (cfbp >> 8) & 0xFF, faultmask = (cfbp >> 16) & 0xFF;
    // The plus sign needs a successful read as well as three zero masks, so an unreadable word is
    // not reported as interrupts being unmasked.
    d.Line(ok && (basepri | primask | faultmask) == 0 ? "[+IntMask]" : "[-IntMask]");
    const struct { const char* name; std::uint32_t v; } items[3] = {
        {"BasePri", basepri}, {"PriMask", primask}, {"FaultMask", faultmask}};
    for (const auto& it : items) {
        char name[24], text[16];
        std::snprintf(name, sizeof name, "%s%s", it.name, suffix);
        std::snprintf(text, sizeof text, "0x%02X", it.v);
        d.Text(name, text, ok);
    }
}

// IT and ICI state share the same xPSR bits, so the low four bits of the joined value decide which
// one is shown: not zero means an IT block, otherwise bits 15:12 hold the register at which an
// interrupted LDM/STM resumes. The prefix is at most ten characters, so size must be larger than
// that for the subtractions below.
void epsr_text(std::uint32_t xpsr, bool table, char* text, std::size_t size) {
    // Moves xPSR bits 15:10 to IT bits 7:2 and bits 26:25 to IT bits 1:0.
    const std::uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);
    int n = std::snprintf(text, size, "0x%X:", xpsr & 0x0600FC00u);
    if (n < 0) n = 0;
    if ((it & 0xF) != 0) {
        int low = 0;
        while (!((it >> low) & 1u)) ++low;
        // The lowest set bit marks the end of the block. It lies in bits 0 to 3, so slots is 1 to
        // 4 and the pattern needs at most three letters and a terminator.
        const int slots = 4 - low;  // instructions left in the block
        char pattern[4] = "";
        // A later instruction is T when its bit equals bit 4, the low bit of the current
        // condition, and E when it differs. With it = 0x06, low is 1 and slots 3; bit 3 matches
        // and bit 2 does not, which gives "TE" and prints ITTE with EQ.
        for (int i = 1; i < slots; ++i) pattern[i - 1] = (((it >> (4 - i)) & 1u) == ((it >> 4) & 1u)) ? 'T' : 'E';
        pattern[slots > 0 ? slots - 1 : 0] = '\0';
        std::snprintf(text + n, size - static_cast<std::size_t>(n), "IT%-3s %s      ", pattern, CONDITION[(it >> 4) & 0xF]);
    } else if ((xpsr >> 12) & 0xF) {
        std::snprintf(text + n, size - static_cast<std::size_t>(n), "ICI=%-2d RegPos ", static_cast<int>((xpsr >> 12) & 0xF));
    } else {
        // The multi-column text is padded with spaces to keep the columns in line; the table has
        // one register per line and needs none.
        std::snprintf(text + n, size - static_cast<std::size_t>(n), "%s", table ? "none" : "IT/ICI=none   ");
    }
}

}  // namespace

// Reads the core registers in one go, lays the overlay over them, then prints them section by
// section into d. The fault and floating-point sections make further target reads as they are
// reached. Running out of room only latches d.stopped, and the later print calls then do nothing.
void Cm_regs::DumpCore(dump_ctx& d, bool show_unreadable, bool refresh, const reg_overlay_t* overlay) {
    const bool v8 = IsV8M();
    std::uint32_t v[CMR_COUNT] = {};
    const std::uint32_t last = v8 ? CMR_CONTROL_S : CMR_CYCLEDELTA;
    // One result covers the whole range: if any part of the read fails, every core register is
    // treated as unreadable.
    bool ok = Read(0, 0, last, v, refresh, nullptr, true) == nullptr;
    // Registers the overlay gives stand in for the core's; one it marks unreadable shows so.
    bool unreadable[CMR_COUNT] = {};
    // State 1 replaces the value, state 2 marks the register unreadable, and any other state keeps
    // what the core gave. The loop also stops at the overlay's own COUNT, which may be below the
    // requested end.
    const auto apply = [&](int first, int end) {
        if (overlay == nullptr) return;
        for (int i = first; i < end && i < reg_overlay_t::COUNT; ++i) {
            if (overlay->state[i] == 1) v[i] = overlay->values[i];
            unreadable[i] = overlay->state[i] == 2;
        }
    };
    apply(0, CMR_S0);
    const auto good = [&](int i) { return ok && !unreadable[i]; };
    // Wipes what was already written, the heading included. Stopped together with used equal to 0
    // is how Dump learns that the read failed.
    if (!ok && !show_unreadable) {
        d.stopped = true;
        d.used = 0;
        d.out[0] = '\0';
        return;
    }
    static const char* const GP[16] = {"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8",
                                       "R9", "R10", "R11", "R12", "SP", "LR", "PC"};
    for (int i = 0; i < 16; ++i) d.Word(GP[i], v[i], good(i));
    const std::uint32_t xpsr = v[CMR_XPSR];
    const bool xpsr_ok = good(CMR_XPSR);
    d.Word("xPSR", xpsr, xpsr_ok);
    char text[96];
    // The leading number is the five flags N, Z, C, V, Q as one value. 0x61000000 gives
    // "0xC:nZCvq" followed by spaces; with bit 24 clear the spaces become " T=0!", as a Cortex-M
    // core cannot execute with the Thumb bit clear.
    std::snprintf(text, sizeof text, "0x%X:%c%c%c%c%c%s", xpsr >> 27, (xpsr >> 31) & 1 ? 'N' : 'n',
                  (xpsr >> 30) & 1 ? 'Z' : 'z', (xpsr >> 29) & 1 ? 'C' : 'c', (xpsr >> 28) & 1 ? 'V' : 'v',
                  (xpsr >> 27) & 1 ? 'Q' : 'q', (xpsr >> 24) & 1 ? "    " : " T=0!");
    d.Text("Flags", text, xpsr_ok);
    epsr_text(xpsr, d.columns <= 0, text, sizeof text);
    d.Text("EPSR", text, xpsr_ok);
    const unsigned ipsr = xpsr & 0x1FF;
    // Exception numbers from 16 up are external interrupts, counted from 0. An IPSR of 27 prints
    // as "0x1B:27 (irq011)", and 3 as "0x3:3  (HardFault)".
    if (ipsr < 16)
        std::snprintf(text, sizeof text, "0x%X:%-3u(%s)", ipsr, ipsr, EXCEPTION_NAME[ipsr]);
    else
        std::snprintf(text, sizeof text, "0x%X:%-3u(irq%03u)", ipsr, ipsr, ipsr - 16);
    d.Text("IPSR", text, xpsr_ok);
    d.Word("MSP", v[CMR_MSP], good(CMR_MSP));
    d.Word("PSP", v[CMR_PSP], good(CMR_PSP));
    std::snprintf(text, sizeof text, "0x%X", v[CMR_CONTROL]);
    d.Text("CONTROL", text, good(CMR_CONTROL));
    int_mask_block(d, "", v[CMR_CFBP], good(CMR_CFBP));
    if (p_.HasCycleCounter()) {
        d.Word("Cycle", v[CMR_CYCLE], ok);
        d.Word("CycleDelta", v[CMR_CYCLEDELTA], ok);
    }
    // vectpc may be left from an earlier stop, so it counts as readable only when it is known and
    // the current stop kind matches.
    d.Word("VECTPC", vectpc, vectpc_known && p_.stop_kind == 1);

    if (!IsV6M() && d.Has(80)) {
        // Fault decode: only inside a fault handler do the status and address registers mean anything.
        cfsr_split_t fs{};
        // Starts as true with fs all zero, so outside a fault handler the section prints a zero
        // CFSR, "Faults=none" and "ignore" for both addresses without any memory access.
        bool fs_ok = true;
        // Exceptions 3 to 6 are HardFault, MemManage, BusFault and UsageFault. The number comes
        // from xPSR after the overlay was applied, while the status word is read from the target.
        if (ok && ipsr >= 3 && ipsr <= 6) fs_ok = cm_read_fault_status(p_, &fs) == nullptr;
        d.Word("CFSR", fs.cfsr, fs_ok);
        char names[200];
        cm_fault_names(fs.cfsr, names, sizeof names);
        const std::size_t len = std::strlen(names);
        // Drops the comma after the last name. The length check matters, as len - 1 would wrap for
        // an empty list.
        if (len > 0) names[len - 1] = '\0';
        // The limit of 80 keeps the line within text: 7 characters of prefix, 80 of names and the
        // terminator make 88 of 96 bytes.
        std::snprintf(text, sizeof text, "Faults=%.80s", len > 0 ? names : "none");
        d.Line(text);
        std::uint32_t addr = 0;
        // Bit 7 is the valid flag for MMFAR; while it is clear the register holds no meaningful
        // address, so it is not read. BFAR below follows the same rule with bit 7 of bfsr. A CFSR
        // of 0x8200 therefore reads BFAR and shows MMAR as "ignore".
        if (fs.mmfsr & 0x80) {
            const bool a_ok = p_.MemReadWord(CM_MMFAR, &addr, true, nullptr) == nullptr;
            d.Word("MMAR", addr, a_ok);
        } else {
            d.Text("MMAR", "ignore", true);
        }
        if (fs.bfsr & 0x80) {
            const bool a_ok = p_.MemReadWord(CM_BFAR, &addr, true, nullptr) == nullptr;
            d.Word("BFAR", addr, a_ok);
        } else {
            d.Text("BFAR", "ignore", true);
        }
    }

    if (v8) {
        d.Line("[+Non-secure Mode]");
        d.Word("MSP_NS", v[CMR_MSP_NS], ok);
        d.Word("PSP_NS", v[CMR_PSP_NS], ok);
        d.Word("MSPLIM_NS", v[CMR_MSPLIM_NS], ok);
        d.Word("PSPLIM_NS", v[CMR_PSPLIM_NS], ok);
        std::snprintf(text, sizeof text, "0x%X", v[CMR_CONTROL_NS]);
        d.Text("CONTROL_NS", text, ok);
        int_mask_block(d, "_NS", v[CMR_CFBP_NS], ok);
        // The secure bank is printed only when secure debug is available; the non-secure bank
        // above is printed on every v8-M core.
        if (p_.secure_debug) {
            d.Line("[+Secure Mode]");
            d.Word("MSP_S", v[CMR_MSP_S], ok);
            d.Word("PSP_S", v[CMR_PSP_S], ok);
            d.Word("MSPLIM_S", v[CMR_MSPLIM_S], ok);
            d.Word("PSPLIM_S", v[CMR_PSPLIM_S], ok);
            std::snprintf(text, sizeof text, "0x%X", v[CMR_CONTROL_S]);
            d.Text("CONTROL_S", text, ok);
            int_mask_block(d, "_S", v[CMR_CFBP_S], ok);
        }
    }

    if (p_.has_fp) {
        // The first Read already carried the caller's refresh and the delta update, so both are
        // false here. The bank lands at its own indexes in v, which lets the code below use the
        // CMR_ names unchanged.
        bool fp_ok = ok && Read(0, CMR_S0, CMR_MVFR1, &v[CMR_S0], false, nullptr, false) == nullptr;
        // Unlike a failed core read, this keeps the text written so far and leaves out only the
        // floating-point section.
        if (!fp_ok && !show_unreadable) return;
        // Has to follow the Read, which would otherwise overwrite the overlay's values.
        apply(CMR_S0, CMR_COUNT);
        d.Line("[+FP Registers]");
        static const char* const FPN[6] = {"FPSCR", "FPCCR", "FPCAR", "FPDSCR", "MVFR0", "MVFR1"};
        // FPN relies on these six registers having consecutive indexes from CMR_FPSCR, in the
        // order of the names.
        for (int i = 0; i < 6; ++i) d.Word(FPN[i], v[CMR_FPSCR + i], fp_ok);
        char name[8];
        for (int i = 0; i < 32; ++i) {
            std::snprintf(name, sizeof name, "S%d", i);
            d.Word(name, v[CMR_S0 + i], fp_ok);
        }
        for (int i = 0; i < 16; ++i) {
            std::snprintf(name, sizeof name, "D%d", i);
            // Each D register is a view of two S registers, the odd one in the high half. S0 =
            // 0x00000000 and S1 = 0x3FF00000 give D0 = 0x3FF0000000000000, the double 1.0.
            const std::uint64_t dv = (static_cast<std::uint64_t>(v[CMR_S0 + 2 * i + 1]) << 32) | v[CMR_S0 + 2 * i];
            d.Dword(name, dv, fp_ok);
        }
    }
}

// Chooses the dump by kind and sets up the column layout. True does not mean the text is complete:
// a dump cut short for lack of room also returns true. An unknown kind, a null buffer or a size of
// 0 or less returns false.
bool Cm_regs::Dump(int kind, int size, char* out, bool show_unreadable, int columns, const char* group_name,
                   bool headers, int view_flag, bool refresh, const reg_overlay_t* overlay) {
    (void)view_flag;
    if (out == nullptr || size <= 0) return false;
    out[0] = '\0';
    dump_ctx d{out, static_cast<std::size_t>(size)};
    // -1 selects the one-per-line table, stored as 0. Otherwise the count is held between 1 and 4,
    // so 0 and -5 become 1 and 9 becomes 4.
    d.columns = columns == -1 ? 0 : columns <= 0 ? 1 : columns > 4 ? 4 : columns;
    d.width = d.columns == 0 ? 12 : 0;
    switch (kind) {
    case 0:
    case 6:
    case 7:
        if (headers) d.Line("[Core Registers]");
        if (d.stopped) return true;
        DumpCore(d, show_unreadable, refresh, overlay);
        // This is the state DumpCore leaves after a failed read. A dump that filled the buffer
        // part way has used above 0 and still counts as a success.
        if (d.stopped && d.used == 0) return false;
        // The last row may be only partly filled, for instance with three columns, and would
        // otherwise lack its newline.
        d.EndLine();
        return true;
    case 1:
        // A named peripheral, printed by the register view.
        if (group_name == nullptr) return false;
        // Passes the caller's columns value as it came, not the limited one in d, and writes
        // straight to out without using d.
        return p_.PrcPeriphShow(static_cast<std::size_t>(size), out, group_name, -1, 0, true, columns, false, false,
                                refresh);
    case 2:
        d.Line("[Debug Registers]");
        return true;
    default:
        return false;
    }
}
