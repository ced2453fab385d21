// Running a flash driver on the target: FlashStart (resets, download, Init through either
// protocol, the dynamic descriptor and the plausibility checks), FlashEnd, RunOperation
// with the call-style and mailbox protocols, the failure report, the driver-code
// comparison and the register dump. Everything the driver leaves in target memory is
// outside input and is checked before it sizes or indexes anything.
#include "common/format_text.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>

#include "common/sleep.h"
#include "flash_bralt/flash_program.h"
#include "flash_bralt/flash_protocol.h"
#include "stub_base/stub_log.h"
#include "proc_cm3/cm_regs.h"
#include "processor/chip_supp.h"

namespace {

constexpr std::uint32_t DEMCR = 0xE000EDFC;
constexpr std::uint32_t AIRCR_VECTRESET = 0x05FA0003, AIRCR_SYSRESETREQ = 0x05FA0006;
constexpr int REGS_CALL = 19;  // registers 0-18

const char* ok_or(errmsg_t e) { return e != nullptr ? e : "OK"; }

std::uint32_t cpu_part(const Chip_supp* chip) {
    return chip->cpuid > 0xFFF ? (chip->cpuid >> 4) & 0xFFF : chip->cpuid;
}
bool is_v8m(const Chip_supp* chip) { return cpu_part(chip) == CM_PART_M23 || cpu_part(chip) == CM_PART_M33; }
bool is_v6m(const Chip_supp* chip) { return cpu_part(chip) == CM_PART_M0 || cpu_part(chip) == CM_PART_M0P; }

const char* core_name(std::uint32_t part) {
    switch (part) {
    case CM_PART_M0: return "Cortex-M0";
    case CM_PART_M3: return "Cortex-M3";
    case CM_PART_M4: return "Cortex-M4";
    case CM_PART_M7: return "Cortex-M7";
    case CM_PART_M0P: return "Cortex-M0+";
    case CM_PART_M23: return "Cortex-M23";
    case CM_PART_M33: return "Cortex-M33";
    default: return "<unknown>";
    }
}

// Target reads and writes in pieces the MEM-AP layer takes (its counts are 16 bits).
// A read or write the probe link lost is made once more (flash_link_retry).
errmsg_t read_target(Chip_supp* chip, std::uint32_t address, std::uint32_t length, std::uint8_t* out,
                     std::uint64_t* lost_us = nullptr) {
    const bool words = (address & 3) == 0 && (length & 3) == 0;
    const std::uint32_t unit = words ? 4 : 1;
    const std::uint32_t piece = 0x4000;
    return flash_link_retry(
        chip,
        [&]() -> errmsg_t {
            for (std::uint32_t done = 0; done < length;) {
                const std::uint32_t n = std::min(piece, length - done);
                if (errmsg_t e = chip->MemRead(address + done, static_cast<std::uint16_t>(n / unit),
                                               static_cast<std::uint8_t>(unit), out + done))
                    return e;
                done += n;
            }
            return nullptr;
        },
        lost_us);
}

errmsg_t write_words_once(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t piece = 0x4000;
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t n = std::min(piece, length - done);
        if (errmsg_t e = chip->MemWrite(address + done, static_cast<std::uint16_t>(n / 4), 4, data + done, true))
            return e;
        done += n;
    }
    std::uint8_t fault = 0;
    return chip->MemFlush(&fault);
}

errmsg_t write_words(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    return flash_link_retry(chip, [&] { return write_words_once(chip, address, data, length); });
}

// The six words of a command as one batch of single-word writes: one request to the probe
// server, COMMAND last, and no CSW restore of a block write left to go on its own. A bus
// fault on any of them is an error (no fault flag taken that would hide it).
errmsg_t write_mailbox_once(Chip_supp* chip, std::uint32_t mailbox, const std::uint32_t words[6]) {
    for (std::uint32_t i = 0; i < 6; ++i)
        if (errmsg_t e = chip->MemWriteWord(mailbox + 4 * i, words[i])) return e;
    return chip->MemFlush(nullptr);
}

errmsg_t write_word_now(Chip_supp* chip, std::uint32_t address, std::uint32_t value) {
    if (errmsg_t e = chip->MemWriteWord(address, value)) return e;
    std::uint8_t fault = 0;
    return chip->MemFlush(&fault);
}

// The mailbox's STATUS and COMMAND words (words[0], words[1]) while the driver works on
// a command (or on INIT during start). The driver stores RESULT and STATUS before it clears
// COMMAND, and the words are read one after the other while it runs: COMMAND is read first
// and STATUS after it, in one request, so a COMMAND that shows the end comes with a STATUS
// read no earlier than the driver stored it. With `result` the same request reads RESULT
// after them (a failed command needs no read of its own), and with tail_words that many
// words from tail_addr after that (what the command leaves in target RAM): like STATUS,
// they hold the command's final values whenever COMMAND shows the end.
struct mailbox_poll_t {
    std::uint32_t* words;  // [0] STATUS, [1] COMMAND
    std::uint32_t* result = nullptr;
    std::uint32_t tail_addr = 0, tail_words = 0;
    std::uint32_t* tail = nullptr;
};

// The reads of one poll, behind whatever the batch already holds; the last completes it.
errmsg_t queue_mailbox_poll(Chip_supp* chip, std::uint32_t mailbox, const mailbox_poll_t& p) {
    const bool more = p.result != nullptr || p.tail_words != 0;
    if (errmsg_t e = chip->MemReadWord(mailbox + 20, &p.words[1], false, nullptr)) return e;
    if (errmsg_t e = chip->MemReadWord(mailbox + 16, &p.words[0], !more, nullptr)) return e;
    if (p.result != nullptr)
        if (errmsg_t e = chip->MemReadWord(mailbox, p.result, p.tail_words == 0, nullptr)) return e;
    for (std::uint32_t i = 0; i < p.tail_words; ++i)
        if (errmsg_t e = chip->MemReadWord(p.tail_addr + 4 * i, &p.tail[i], i + 1 == p.tail_words, nullptr)) return e;
    return nullptr;
}

errmsg_t read_mailbox_state(Chip_supp* chip, std::uint32_t mailbox, const mailbox_poll_t& p,
                            std::uint64_t* lost_us = nullptr) {
    return flash_link_retry(chip, [&]() -> errmsg_t { return queue_mailbox_poll(chip, mailbox, p); }, lost_us);
}

errmsg_t read_mailbox_state(Chip_supp* chip, std::uint32_t mailbox, std::uint32_t words[2]) {
    return read_mailbox_state(chip, mailbox, mailbox_poll_t{words});
}

// The six words of a command. When the link loses the write, the words may or may not have
// reached the driver, and a driver may even have finished the command already: the words
// read back decide (flash_mailbox_fate); only a command that did not arrive is written
// again, and one that cannot be told from a command that did not arrive ends with the
// link's error (written again, a page would be programmed twice; not written, it would
// not be programmed). `sent` holds the words last written and is updated. With `poll` the
// command's first poll rides in the same request, behind the six words (the driver sees
// COMMAND before the reads run, so they show it taken or already done).
errmsg_t send_command(Chip_supp* chip, std::uint32_t mailbox, const driver_message_block_t* block,
                      std::uint32_t sent[6], std::uint64_t* lost_us, const mailbox_poll_t* poll = nullptr) {
    int attempt = 0;
    errmsg_t lost = nullptr;  // the first attempt's error
    std::uint32_t words[6];
    std::memcpy(words, block, FLASHDRV_MAILBOX_SIZE);
    const errmsg_t rc = flash_link_retry(
        chip,
        [&]() -> errmsg_t {
            if (attempt++ > 0) {
                std::uint32_t back[6] = {};
                if (errmsg_t e = read_target(chip, mailbox, FLASHDRV_MAILBOX_SIZE, reinterpret_cast<std::uint8_t*>(back)))
                    return e;
                switch (flash_mailbox_fate(words, back, sent)) {
                case mailbox_fate_t::arrived: return poll != nullptr ? queue_mailbox_poll(chip, mailbox, *poll) : nullptr;
                case mailbox_fate_t::unknown: return lost;
                case mailbox_fate_t::missing: break;
                }
            }
            errmsg_t e = nullptr;
            if (poll == nullptr) {
                e = write_mailbox_once(chip, mailbox, words);
            } else {
                for (std::uint32_t i = 0; i < 6 && e == nullptr; ++i) e = chip->MemWriteWord(mailbox + 4 * i, words[i]);
                if (e == nullptr) e = queue_mailbox_poll(chip, mailbox, *poll);
            }
            if (attempt == 1) lost = e;
            return e;
        },
        lost_us);
    if (rc == nullptr) std::memcpy(sent, words, sizeof words);
    return rc;
}

errmsg_t read_word(Chip_supp* chip, std::uint32_t address, std::uint32_t* value) {
    std::uint8_t fault = 0;
    return chip->MemReadWord(address, value, true, &fault);
}

void wait_ms(std::uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        sleep_ms(static_cast<long>(ms));
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// One-bit fields of a register, "NAME, NAME".
struct bit_name_t {
    int bit;
    const char* name;
};
template <std::size_t N>
std::string bit_fields(std::uint32_t value, const bit_name_t (&names)[N]) {
    std::string out;
    for (const bit_name_t& b : names) {
        if ((value >> b.bit) & 1) {
            if (!out.empty()) out += ", ";
            out += b.name;
        }
    }
    return out;
}

std::string vector_text(unsigned v) {
    static const char* const names[16] = {"none",     "reset",    "NMI",      "hard fault", "mem fault", "bus fault",
                                          "usage fault", "reserved", "reserved", "reserved", "reserved", "SVC",
                                          "debug",    "reserved", "pend SVC", "systick"};
    if (v < 16) return format_text("%d(%s)", v, names[v]);
    return format_text("%d(ext IRQ #%d)", v, v - 16);
}

const bit_name_t MMFSR_BITS[] = {{7, "MMARVALID"}, {5, "MLSPERR"}, {4, "MSTKERR"}, {3, "MUNSTKERR"}, {1, "DACCVIOL"},
                                 {0, "IACCVIOL"}};
const bit_name_t BFSR_BITS[] = {{7, "BFARVALID"}, {5, "LSPERR"}, {4, "STKERR"}, {3, "UNSTKERR"}, {2, "IMPRECISERR"},
                                {1, "PRECISERR"}, {0, "IBUSERR"}};
const bit_name_t UFSR_BITS[] = {{9, "DIVBYZERO"}, {8, "UNALIGNED"}, {4, "STKOF"},     {3, "NOCP"},
                                {2, "INVPC"},     {1, "INVSTATE"},  {0, "UNDEFINSTR"}};
const bit_name_t HFSR_BITS[] = {{31, "DEBUGEVT"}, {30, "FORCED"}, {1, "VECTBL"}};
const bit_name_t DFSR_BITS[] = {{4, "EXTERNAL"}, {3, "VCATCH"}, {2, "DWTTRAP"}, {1, "BKPT"}, {0, "HALTED"}};
const bit_name_t SHCSR_BITS[] = {
    {21, "HARDFAULTPENDED"}, {20, "SECUREFAULTPENDED"}, {19, "SECUREFAULTENA"}, {18, "USGFAULTENA"},
    {17, "BUSFAULTENA"},     {16, "MEMFAULTENA"},       {15, "SVCALLPENDED"},   {14, "BUSFAULTPENDED"},
    {13, "MEMFAULTPENDED"},  {12, "USGFAULTPENDED"},    {11, "SYSTICKACT"},     {10, "PENDSVACT"},
    {8, "MONITORACT"},       {7, "SVCALLACT"},          {5, "NMIACT"},          {4, "SECUREFAULTACT"},
    {3, "USGFAULTACT"},      {2, "HARDFAULTACT"},       {1, "BUSFAULTACT"},     {0, "MEMFAULTACT"}};
const bit_name_t DEMCR_BITS[] = {{24, "TRCENA"},     {19, "MON_REQ"},   {18, "MON_STEP"},   {17, "MON_PEND"},
                                 {16, "MON_EN"},     {10, "VC_HARDERR"}, {9, "VC_INTERR"},  {8, "VC_BUSERR"},
                                 {7, "VC_STATERR"},  {6, "VC_CHKERR"},  {5, "VC_NOCPERR"}, {4, "VC_MMERR"},
                                 {0, "VC_CORERESET"}};

std::string icsr_fields(std::uint32_t v) {
    static const bit_name_t high[] = {{31, "PENDNMISET"}, {30, "PENDNMICLR"}, {28, "PENDSVSET"}, {27, "PENDSVCLR"},
                                      {26, "PENDSTSET"},  {25, "PENDSTCLR"},  {24, "STTNS"},     {23, "ISRPREEMPT"},
                                      {22, "ISRPENDING"}};
    std::string out = bit_fields(v, high);
    auto add = [&](const std::string& s) {
        if (!out.empty()) out += ", ";
        out += s;
    };
    add("VECTPEND=" + vector_text((v >> 12) & 0x1FF));
    if ((v >> 11) & 1) add("RETTOBASE");
    add("VECTACTIVE=" + vector_text(v & 0x1FF));
    return out;
}

}  // namespace

// ---- Printing helpers -------------------------------------------------------------------

void Flash_bralt::mem_dump(int kind, const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count, int width) {
    const std::uint32_t length = count * static_cast<std::uint32_t>(width);
    const int per_line = 16 / width;
    for (std::uint32_t off = 0; off < length; off += 16) {
        std::string line = format_text("%08X: ", address + off);
        for (int i = 0; i < per_line; ++i) {
            const std::uint32_t at = off + static_cast<std::uint32_t>(i * width);
            if (at < length) {
                unsigned long v = 0;
                for (int b = 0; b < width; ++b) v |= static_cast<unsigned long>(bytes[at + b]) << (8 * b);
                line += format_text("%0*lx ", width * 2, v);
            } else {
                line += std::string(static_cast<std::size_t>(width * 2), ' ') + " ";
            }
        }
        line += "   ";
        for (std::uint32_t i = 0; i < 16; ++i) {
            const std::uint32_t at = off + i;
            const unsigned char c = at < length ? bytes[at] : ' ';
            line += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        Log(FLASH_TRACE_ALWAYS, kind, "Nc: %s\n", line.c_str());
    }
}

void Flash_bralt::dump_driver_registers(Chip_supp* chip, bool with_addresses, bool with_exception, int kind,
                                        const std::uint32_t* r) {
    std::string out;
    auto line = [&](const std::string& s) { out += s + "\n"; };
    if (with_addresses) {
        flash_desc_t d;
        if (Descriptor(&d)) {
            line("Wc: Driver Addresses");
            line(format_text("Wc:  Start:  %08X", header.v2.load_addr));
            line(format_text("Wc:  Entry:  %08X", header.v2.entry));
            line(format_text("Wc:  End:    %08X", header.v2.load_addr + header.v2.image_size));
            line(format_text("Wc:  Stack:  %08X", header.v2.stack_top));
            line(format_text("Wc:  Mailbox:%08X", MailboxAddr()));
        } else {
            line("Wc: Driver Addresses: not available");
        }
    }
    line("Wc: Driver Register State");
    for (int i = 0; i <= 12; ++i) line(format_text("Wc:  %-8s%08X", format_text("R%d:", i).c_str(), r[i]));
    const std::uint32_t lr = r[14];
    const char* lr_note = "";
    if ((lr & 1) != 0 && lr >= 0xFFFFFF00u) {
        switch (lr & 0xF) {
        case 1: lr_note = " (exception from exception handler)"; break;
        case 9: lr_note = " (exception from main thread)"; break;
        case 0xD: lr_note = " (exception from process thread)"; break;
        default: lr_note = " (exception from UNKNOWN MODE - corrupt LR?)"; break;
        }
    }
    line(format_text("Wc:  SP:     %08X", r[13]));
    line(format_text("Wc:  LR:     %08X%s", lr, lr_note));
    line(format_text("Wc:  PC:     %08X", r[15]));
    line(format_text("Wc:  xPSR:   %08X", r[16]));
    line(format_text("Wc:  MSP:    %08X", r[17]));
    line(format_text("Wc:  PSP:    %08X", r[18]));
    const std::uint32_t cfbp = r[20];
    if (is_v6m(chip))
        line(format_text("Wc:  CFBP:   %08X (CONTROL=0x%X, PRIMASK=0x%X)", cfbp, (cfbp >> 24) & 0xFF, cfbp & 0xFF));
    else
        line(format_text("Wc:  CFBP:   %08X (CONTROL=0x%X, FAULTMASK=0x%X, BASEPRI=0x%X, PRIMASK=0x%X)", cfbp,
                    (cfbp >> 24) & 0xFF, (cfbp >> 16) & 0xFF, (cfbp >> 8) & 0xFF, cfbp & 0xFF));

    const bool exc_return = (lr & ~0xFEu) == 0xFFFFFF01u;
    std::uint32_t vectpc = 1;
    bool in_exception = false;
    if (with_exception || exc_return) {
        const bool psp = (lr & 0xF) == 0xD;
        const std::uint32_t sp = psp ? r[18] : r[17];
        line(format_text("Wc:Stacked Exception information at %s%s", psp ? "PSP" : "MSP",
                    exc_return ? "" : " (not in exception now)"));
        static const char* const labels[8] = {"R0:", "R1:", "R2:", "R3:", "R12:", "LR:", "VECTPC:", "xPSR:"};
        for (int i = 0; i < 8; ++i) {
            std::uint32_t v = 0;
            const std::uint32_t at = sp + 4u * static_cast<std::uint32_t>(i);
            if (errmsg_t e = read_word(chip, at, &v)) {
                line(format_text("Wc:%08X:  %-8serror - %s", at, labels[i], e));
                break;
            }
            line(format_text("Wc:%08X:  %-8s%08X", at, labels[i], v));
            if (i == 6) {
                vectpc = v;
                in_exception = exc_return;
            }
        }
        line("Wc:Exception registers");
        auto reg = [&](std::uint32_t address, const char*, std::uint32_t* value) {
            return read_word(chip, address, value) == nullptr;
        };
        std::uint32_t v = 0;
        if (reg(0xE000ED04, "ICSR:", &v))
            line(format_text("Wc:%08X:  %-8s%08X", 0xE000ED04u, "ICSR:", v) + (v != 0 ? " (" + icsr_fields(v) + ")" : ""));
        if (reg(0xE000ED08, "VTOR:", &v))
            line(format_text("Wc:%08X:  %-8s%08X TBLBASE=%d(IN%s), TBLOFF=0x%X", 0xE000ED08u, "VTOR:", v, (v >> 29) & 1,
                        ((v >> 29) & 1) != 0 ? "RAM" : "CODE", (v >> 7) & 0x3FFFFF));
        // The three fault status registers share one aligned word: read it once.
        cfsr_split_t cfsr{};
        if (cm_read_fault_status(*chip, &cfsr) == nullptr) {
            line(format_text("Wc:%08X:  %-8s%02X", 0xE000ED28u, "MMFSR:", cfsr.mmfsr) +
                 (cfsr.mmfsr != 0 ? " (" + bit_fields(cfsr.mmfsr, MMFSR_BITS) + ")" : ""));
            line(format_text("Wc:%08X:  %-8s%02X", 0xE000ED29u, "BFSR:", cfsr.bfsr) +
                 (cfsr.bfsr != 0 ? " (" + bit_fields(cfsr.bfsr, BFSR_BITS) + ")" : ""));
            line(format_text("Wc:%08X:  %-8s%04X", 0xE000ED2Au, "UFSR:", cfsr.ufsr) +
                 (cfsr.ufsr != 0 ? " (" + bit_fields(cfsr.ufsr, UFSR_BITS) + ")" : ""));
        }
        struct {
            std::uint32_t address;
            const char* label;
            std::string (*fields)(std::uint32_t);
        } const rest[] = {
            {0xE000ED2C, "HFSR:", [](std::uint32_t x) { return bit_fields(x, HFSR_BITS); }},
            {0xE000ED30, "DFSR:", [](std::uint32_t x) { return bit_fields(x, DFSR_BITS); }},
            {0xE000ED3C, "AFSR:", nullptr},
            {0xE000ED24, "SHCSR:", [](std::uint32_t x) { return bit_fields(x, SHCSR_BITS); }},
            {0xE000ED34, "MMAR:", nullptr},
            {0xE000ED38, "BFAR:", nullptr},
            {0xE000EDFC, "DEMCR:", [](std::uint32_t x) { return bit_fields(x, DEMCR_BITS); }},
        };
        for (const auto& x : rest) {
            if (!reg(x.address, x.label, &v)) continue;
            std::string s = format_text("Wc:%08X:  %-8s%08X", x.address, x.label, v);
            if (x.fields != nullptr && v != 0) s += " (" + x.fields(v) + ")";
            line(s);
        }
    }
    if (in_exception && (vectpc & 1) == 0) {
        line(format_text("Wc:VECTPC instructions near %08X", vectpc));
        const std::uint32_t base = (vectpc & ~3u) - 4;
        for (std::uint32_t at = base; at <= base + 12; at += 2) {
            std::uint8_t half[2];
            if (errmsg_t e = chip->MemRead(at, 1, 2, half)) {
                line(format_text("Wc:%08X:  (can't read - %s)", at, e));
                line(format_text("Wc:%08X:  (can't read)", at + 2));
                break;
            }
            line(format_text("Wc:%08X:  %04X", at, half[0] | half[1] << 8));
        }
    }
    Log(FLASH_TRACE_ALWAYS, kind, "%s", out.c_str());
}

errmsg_t Flash_bralt::read_driver_registers(Chip_supp* chip, bool with_addresses, bool with_exception, int kind) {
    std::uint32_t regs[SAVED_REGS] = {};
    if (errmsg_t e = chip->PrcRegRead(0, 0, SAVED_REGS - 1, regs, true, nullptr, false)) {
        Log(FLASH_TRACE_ALWAYS, kind, "Nc: failed to read registers - %s\n", e);
        return e;
    }
    dump_driver_registers(chip, with_addresses, with_exception, kind, regs);
    return nullptr;
}

// ---- Driver code comparison -----------------------------------------------------------------

errmsg_t Flash_bralt::CompareDriverCode(Chip_supp* chip, const char* after_what, bool* mismatch) {
    if (mismatch != nullptr) *mismatch = false;
    const std::uint32_t base = header.v2.load_addr;
    const std::uint32_t size = header.v2.image_size;
    const std::uint32_t info_addr = header.v2.flash_info_addr;
    flash_desc_t d;
    const unsigned layout = header.v2.version >> 4;
    const bool known = layout == FLASHDRV_HEADER_LAYOUT_CALL || (layout == FLASHDRV_HEADER_LAYOUT_MAILBOX && Descriptor(&d));
    std::uint32_t length = size;
    bool compare = known;
    if (!known) {
        Note(FLASH_TRACE_ALWAYS, "Nc: corrupt driver - bad flash data base 0x%X\n", info_addr);
    } else if (info_addr == 0 || info_addr < base || info_addr >= base + size) {
        Note(FLASH_TRACE_DOWNLOAD, "Nc: corrupt driver - bad flash data base 0x%X\n", info_addr);
    } else {
        length = info_addr - base;
    }
    length &= ~3u;
    if (length > image.size()) length = static_cast<std::uint32_t>(image.size()) & ~3u;
    std::vector<std::uint8_t> memory(length + 4, 0);
    if (errmsg_t e = read_target(chip, base, length + 4, memory.data())) {
        Note(FLASH_TRACE_DOWNLOAD, "Nc: Driver code read back from 0x%X (%d bytes) failed - %s:\n", base,
             static_cast<int>(length + 4), e);
        return e;
    }
    if ((flash_trace_mask & FLASH_TRACE_DUMPS) != 0) {
        Note(FLASH_TRACE_DUMPS, "Nc: Driver code read back:\n");
        mem_dump(1, memory.data(), base, (length + 4) / 4);
    }
    if (!compare) return nullptr;
    if (std::memcmp(memory.data(), image.data(), length) == 0) {
        Note(FLASH_TRACE_DOWNLOAD, "Nc: First %d bytes of downloaded flash driver match binary (at 0x%X)\n",
             static_cast<int>(size), base);
        return nullptr;
    }
    flash_params_t params;
    const bool dynamic = flash_params_from_header(header, info.empty() ? nullptr : info.data(), info.size(),
                                                  hash_enabled, &params) == nullptr &&
                         params.dynamic_info;
    if (mismatch != nullptr) *mismatch = true;
    Log(FLASH_TRACE_ALWAYS, 1,
        "Nc: There was a problem after %s, so we are going to compare the flash driver code with the memory where it "
        "was loaded. ",
        after_what);
    Log(FLASH_TRACE_ALWAYS, 1, "Nc: Note that, after driver initialization, some difference is normal in 'generic' drivers.\n");
    std::uint32_t i = 0;
    const std::uint32_t words = length / 4;
    while (i < words && le32(&memory[4 * i]) == le32(&image[4 * i])) ++i;
    if (dynamic) Note(FLASH_TRACE_DOWNLOAD, "Nc: (Driver code update is expected in generic drivers like this one)\n");
    Log(FLASH_TRACE_ALWAYS, dynamic ? 1 : 0,
        "%s Driver code (0x%X .. 0x%X dev 0x%x) not set as written - first corrupted at 0x%X (word %d/%d is 0x%X not "
        "0x%X)\n",
        dynamic ? "Nc:" : "Ec:", base, base + size, info_addr, base + 4 * i, static_cast<int>(i), static_cast<int>(words),
        le32(&image[4 * i]), le32(&memory[4 * i]));
    Log(FLASH_TRACE_ALWAYS, 1, "Nc: Driver from AXF file:\n");
    mem_dump(1, image.data() + 4 * i, base + 4 * i, std::min<std::uint32_t>(words - i, 16));
    Log(FLASH_TRACE_ALWAYS, 1, "Nc: Driver code in memory:\n");
    mem_dump(1, memory.data() + 4 * i, base + 4 * i, std::min<std::uint32_t>(words - i, 16));
    if (dynamic) {
        Note(FLASH_TRACE_DOWNLOAD, "Nc: Flash driver binary change ignored in generic driver\n");
        return nullptr;
    }
    return FLASH_ERR_INIT_FAILED;
}

// ---- Failure report ---------------------------------------------------------------------------

errmsg_t Flash_bralt::DecodeFailure(Chip_supp* chip, std::uint32_t command, int timeout_ms, const std::uint32_t* regs) {
    const char* name = flash_command_name(command);
    if (!flash_command_times_out(command))
        std::snprintf(failure_text, sizeof failure_text, "Ec: Flash driver \"%s\" error '%s' return code: 0x%X", name,
                      FLASH_ERR_OP_ERROR, last_rc);
    else if (regs != nullptr)
        std::snprintf(failure_text, sizeof failure_text, "Ec: Flash driver \"%s\" timeout (%d ms)  PC: %08X", name,
                      timeout_ms, regs[15]);
    else
        std::snprintf(failure_text, sizeof failure_text, "Ec: Flash driver \"%s\" timeout (%d ms)", name, timeout_ms);
    if (chip != nullptr && chip->message_callback != nullptr) chip->message_callback(failure_text, 0);
    if ((flash_trace_mask & FLASH_TRACE_FAIL_DUMP) != 0) {
        read_driver_registers(chip, true, true, 0);
        char cause[128] = "";
        chip->PrcStateGetResetCause(cause, sizeof cause);
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: reset reason - %s\n", cause);
        if (regs != nullptr) {
            std::uint32_t all[SAVED_REGS] = {};
            std::memcpy(all, regs, REGS_CALL * sizeof(std::uint32_t));
            chip->PrcRegRead(0, 20, 20, &all[20], false, nullptr, false);
            dump_driver_registers(chip, false, false, 0, all);
        } else {
            Log(FLASH_TRACE_ALWAYS, 0, "Wc: Driver Register State - unavailable\n");
        }
    }
    CompareDriverCode(chip, "a flash driver operation timed out", nullptr);
    return failure_text;
}

// ---- RunOperation -------------------------------------------------------------------------------

errmsg_t Flash_bralt::RunOperation(Chip_supp* chip, driver_message_block_t* block) {
    last_rc = 0;
    // A driver whose start failed is not known to run: only the end's commands go to it.
    const bool ends = block->command == FLASH_CMD_CLOSE || block->command == FLASH_CMD_TERMINATE ||
                      block->command == FLASH_CMD_NO_OPERATION;
    if (start_failure != nullptr && !ends) return start_failure;
    // A step of work is not begun once the user asked to stop; the start and the end are.
    if (!ends && block->command != FLASH_CMD_INIT && flash_interrupt_requested != nullptr &&
        flash_interrupt_requested())
        return FLASH_ERR_INTERRUPTED;
    const unsigned layout = header.v2.version >> 4;
    if (layout != FLASHDRV_HEADER_LAYOUT_CALL && layout != FLASHDRV_HEADER_LAYOUT_MAILBOX) return FLASH_ERR_VERSION_UNKNOWN;
    Note(FLASH_TRACE_COMMANDS, "Nc: %08X: v.%u cmd %04X (%s) param [%08X, %08X, %08X]\n", MailboxAddr(), layout,
         block->command, flash_command_name(block->command), block->param1, block->param2, block->param3);
    const std::uint32_t command = block->command;
    errmsg_t rc =
        layout == FLASHDRV_HEADER_LAYOUT_MAILBOX ? MailboxOperation(chip, block) : CallOperation(chip, block);
    Note(FLASH_TRACE_OPS, "Nc: (v%u) op #0x%X %s(0x%X, 0x%X, 0x%X) %s - rc %s\n", layout, command,
         flash_command_name(command), block->param1, block->param2, block->param3, rc == nullptr ? "OK" : "Failed",
         ok_or(rc));
    return rc;
}

errmsg_t Flash_bralt::CallOperation(Chip_supp* chip, driver_message_block_t* block) {
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    const flash_driver_header_call_t& h = header.v1;
    std::uint32_t routine = 0, r0 = 0, r1 = 0, r2 = 0, timeout = 500;
    switch (block->command) {
    case FLASH_CMD_INIT:
        routine = h.init_addr, r0 = block->param1, r1 = block->param2, r2 = block->param3;
        break;
    case FLASH_CMD_PROGRAM_PAGE:
    case FLASH_CMD_VERIFY:
        routine = block->command == FLASH_CMD_VERIFY ? h.verify_addr : h.program_page_addr;
        r0 = block->param1, r1 = block->param3, r2 = block->param2, timeout = params.program_timeout_ms;
        break;
    case FLASH_CMD_ERASE_SECTOR:
        if (block->param3 != 1) return FLASH_ERR_NO_SUPPORT;
        routine = h.erase_sector_addr, r0 = block->param1, timeout = block->param3 * params.erase_timeout_ms;
        break;
    case FLASH_CMD_ERASE_CHIP: routine = h.erase_chip_addr, timeout = params.erase_timeout_ms; break;
    default: routine = h.uninit_addr, r0 = block->param3; break;
    }
    if (routine == 0) return FLASH_ERR_NO_SUPPORT;
    const std::uint32_t trap = h.return_addr & ~1u;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint32_t regs[REGS_CALL] = {};
        regs[0] = r0, regs[1] = r1, regs[2] = r2;
        regs[13] = regs[17] = regs[18] = h.stack_top;
        regs[14] = h.return_addr;
        regs[15] = routine;
        regs[16] = driver_xpsr;
        if (errmsg_t e = chip->PrcRegWrite(0, 0, REGS_CALL - 1, regs, true, nullptr)) return e;
        if (errmsg_t e = chip->PrcStartExecution(false, false, 0xFFFFFFFFu, false)) return e;
        const std::uint32_t rounds = timeout / (poll_ms != 0 ? poll_ms : 1) + 1;
        bool stopped = false;
        for (std::uint32_t n = 0; n < rounds && !stopped; ++n) {
            wait_ms(poll_ms);
            std::uint8_t halted = 0;
            char text[256];
            if (errmsg_t e = chip->PrcStateRead(&halted, text, true, false)) return e;
            if (halted != 0) {
                stopped = true;
                break;
            }
            errmsg_t channel_rc = nullptr;
            if (!ChannelWrite(poll_ms, true, &channel_rc)) {
                if (channel_rc != nullptr) return channel_rc;
                wait_ms(poll_ms);
            }
        }
        if (!stopped) {
            std::uint8_t halted = 0;
            char text[256];
            if (errmsg_t e = chip->PrcHalt(&halted, text, false)) return e;
        }
        std::uint32_t out[REGS_CALL] = {};
        if (errmsg_t e = chip->PrcRegRead(0, 0, REGS_CALL - 1, out, true, nullptr, false)) return e;
        if (out[15] == trap) {
            if (out[0] == 0) return nullptr;
            last_rc = out[0];
            return FLASH_ERR_OP_ERROR;
        }
        if (attempt == 1) return DecodeFailure(chip, block->command, static_cast<int>(timeout), out);
    }
    return nullptr;
}

errmsg_t Flash_bralt::MailboxOperation(Chip_supp* chip, driver_message_block_t* block) {
    flash_params_t params;
    const errmsg_t derived = DeriveParams(&params);
    std::uint32_t timeout = 0;
    switch (block->command) {
    case FLASH_CMD_NO_OPERATION:
        Note(FLASH_TRACE_ALWAYS, "Nc: NONE command issued - set to TERMINATE\n");
        block->command = FLASH_CMD_TERMINATE;
        timeout = 500;
        break;
    case FLASH_CMD_CLOSE:
        Note(FLASH_TRACE_ALWAYS, "Nc: CLOSE command issued - set to TERMINATE\n");
        block->command = FLASH_CMD_TERMINATE;
        timeout = 500;
        break;
    case FLASH_CMD_TERMINATE: timeout = 500; break;
    case FLASH_CMD_INIT: return derived;
    case FLASH_CMD_PROGRAM_PAGE: timeout = params.program_timeout_ms; break;
    case FLASH_CMD_VERIFY:
        if (derived != nullptr) return derived;
        if (params.program_verifies) return nullptr;
        if (!params.has_verify) return FLASH_ERR_NO_SUPPORT;
        timeout = params.program_timeout_ms;
        break;
    case FLASH_CMD_ERASE_SECTOR:
        timeout = params.has_fast_erase ? params.erase_timeout_ms : params.erase_timeout_ms * block->param3;
        break;
    case FLASH_CMD_ERASE_CHIP:
        if (derived == nullptr && !params.has_erase_chip) return FLASH_ERR_NO_SUPPORT;
        timeout = params.has_fast_erase ? params.erase_timeout_ms : params.erase_timeout_ms * (last_sector_index + 1);
        break;
    case FLASH_CMD_BLANK_CHECK:
    case FLASH_CMD_CHECKSUM_SECTORS: timeout = params.erase_timeout_ms * block->param3; break;
    default: return FLASH_ERR_NO_SUPPORT;
    }
    if (derived != nullptr) return derived;

    const char* name = flash_command_name(block->command);
    const std::uint32_t mailbox = MailboxAddr();
    const auto start = std::chrono::steady_clock::now();
    // Time lost to requests the probe link dropped (and made again) is not the driver's.
    std::uint64_t lost_us = 0;
    auto elapsed_us = [&] {
        const auto us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        return us > lost_us ? us - lost_us : 0;
    };
    auto elapsed = [&] { return static_cast<std::uint32_t>(elapsed_us() / 1000); };
    Note(FLASH_TRACE_WAIT, "Nc: op %s starting\n", name);
    block->result = 0;
    block->status = 0;
    const std::uint64_t expected_us = ExpectedUs(block->command, block->param3);
    // What the caller asked to be read along with the polls of this command only.
    const poll_tail_t tail = poll_tail;
    poll_tail = poll_tail_t{};
    std::uint32_t words[2] = {};
    std::uint32_t result = 0;
    const mailbox_poll_t poll{words, &result, tail.address, tail.words, tail.dest};
    // With no page data to send beside the command, its first poll goes with it.
    const bool poll_with_command = !page_channel_has_work(channel);
    errmsg_t rc = send_command(chip, mailbox, block, mailbox_sent, &lost_us, poll_with_command ? &poll : nullptr);
    if (rc != nullptr) {
        Log(FLASH_TRACE_ALWAYS, 0, "failed to send op %s message - rc %s\n", name, rc);
        return rc;
    }
    bool feed = !poll_with_command;
    bool polled = poll_with_command;
    bool complete = false;
    // When the last poll saw the command still running: the least its run can have taken.
    // The poll that sees it done may come long after the end (pages were being sent
    // meanwhile), so that time would pace the next command's first poll far too late.
    std::uint64_t running_us = 0;
    for (;;) {
        if (!polled) {
            // While a step sends pages the next one feeds again; once there is nothing to
            // send, each step waits before the next poll (counted as unused transfer time).
            errmsg_t channel_rc = nullptr;
            bool worked = false;
            if (feed) {
                worked = ChannelWrite(poll_ms, true, &channel_rc);
                if (channel_rc != nullptr) return channel_rc;
            } else {
                ChannelIdle(PollWaitUs(elapsed_us(), expected_us));
            }
            feed = worked;
            rc = read_mailbox_state(chip, mailbox, poll, &lost_us);
            if (rc != nullptr) Log(FLASH_TRACE_ALWAYS, 0, "failed read %s message readyness - rc %s\n", name, rc);
        }
        polled = false;
        Note(FLASH_TRACE_WAIT, "Nc: op %s cmd 0x%lX status 0x%lx wait %d/%d ms\n", name,
             static_cast<unsigned long>(block->command), static_cast<unsigned long>(words[0]),
             static_cast<int>(elapsed()), static_cast<int>(timeout));
        if (rc != nullptr || words[1] != block->command) {
            complete = true;
            if (rc == nullptr) {
                NoteCommandTime(block->command, block->param3, running_us);
                if (tail.filled != nullptr) *tail.filled = true;
            }
            break;
        }
        running_us = elapsed_us();
        if (elapsed() > timeout) break;
    }
    Note(complete ? FLASH_TRACE_WAIT : FLASH_TRACE_ALWAYS, "Nc: op %s total wait was %d ms\n", name,
         static_cast<int>(elapsed()));
    block->status = words[0];
    if (rc != nullptr) return rc;
    if (!complete) {
        std::uint8_t halted = 0;
        char text[256];
        std::uint32_t regs[REGS_CALL] = {};
        bool have_regs = false;
        if (errmsg_t e = chip->PrcHalt(&halted, text, false)) {
            Note(FLASH_TRACE_ALWAYS, "warning - failed to halt processor on op %s timeout - rc %s\n", name, e);
        } else {
            Note(FLASH_TRACE_ENTRY, "Nc: Halted processor on op %s timeout\n", name);
            have_regs = chip->PrcRegRead(0, 0, REGS_CALL - 1, regs, true, nullptr, false) == nullptr;
        }
        return DecodeFailure(chip, block->command, static_cast<int>(timeout), have_regs ? regs : nullptr);
    }

    // RESULT came with the poll that saw the end.
    const bool result_known = true;
    if ((block->status & (FLASH_STATUS_OP_FAILED | FLASH_STATUS_INIT_FAILED)) != 0 && (block->status & 0x7F) != 0)
        block->result = result;
    flash_decode_t d = flash_status_decode(block->command, block->param1, block->param2, block->param3, block->status,
                                           result_known, result, params.devtype, errors_as_warnings);
    for (const flash_decode_line_t& l : d.lines) Log(FLASH_TRACE_ALWAYS, l.kind, "%s\n", l.text.c_str());
    rc = d.result;
    if (d.suspect) {
        bool mismatch = false;
        CompareDriverCode(chip, "unexpected flash driver bahaviour was seen", &mismatch);
        if (mismatch) {
            std::uint8_t halted = 0;
            char text[256];
            if (errmsg_t e = chip->PrcStateRead(&halted, text, false, false)) {
                rc = e;
            } else if (halted == 0) {
                Log(FLASH_TRACE_ALWAYS, 0, "Wc: Driver may be corrupt - halting target for post-mortem\n");
                if (errmsg_t e2 = chip->PrcHalt(&halted, text, false)) rc = e2;
            }
            read_driver_registers(chip, true, false, 0);
        }
    }
    return rc;
}

// ---- FlashStart ---------------------------------------------------------------------------------

errmsg_t Flash_bralt::StartReset(Chip_supp* chip) {
    const reset_type_record_t* method = &chip->reset_methods[Processor_base::RESET_FLASH_DRIVER];
    const int kind = method->kind;
    const int level = reset_type_level(method);
    std::uint8_t halted = 0;
    char text[256];
    const bool core_kind = kind == RESET_TYPE_CORE || kind == RESET_TYPE_COREVC;
    bool soft = kind == RESET_TYPE_SOFT;
    if (core_kind && is_v8m(chip)) {
        Note(FLASH_TRACE_ALWAYS, "Nc: VECTRESET requested, but not supported on ARMv8-M CPUs. Using SOFTRESET instead.\n");
        soft = true;
    } else if (core_kind && is_v6m(chip)) {
        Note(FLASH_TRACE_ALWAYS, "Nc: VECTRESET requested, but not supported on ARMv6-M CPUs. Using SOFTRESET instead.\n");
        soft = true;
    }
    if (soft) {
        Note(FLASH_TRACE_ALWAYS, "Nc: Using SOFT reset to run the flash driver\n");
        chip->PrcHalt(&halted, text, false);
        write_word_now(chip, Processor_execution::DFSR, 0x1E);
    } else if (chip->last_reset < level) {
        bool go = true;
        if (level == 1 && chip->core_reset_unsafe) {
            Note(FLASH_TRACE_ALWAYS, "Nc: VECTRESET omitted - repeating it would cause instability\n");
            chip->PrcHalt(&halted, text, false);
            go = false;
        }
        std::uint32_t aircr = level == 1 ? AIRCR_VECTRESET : AIRCR_SYSRESETREQ;
        if (go && level > 1 && is_v8m(chip) && !chip->secure_debug) {
            Note(FLASH_TRACE_ALWAYS, "Nc: %s non-secure mode reset forced to %s\n", chip->part.part != nullptr ? chip->part.part : "",
                 "core");
            aircr = AIRCR_VECTRESET;
        }
        const char* what = aircr == AIRCR_VECTRESET ? "VECTRESET" : "SYSRESETREQ";
        std::uint32_t demcr = 0;
        if (go) {
            write_word_now(chip, Processor_execution::DFSR, 0x1F);
            if (read_word(chip, DEMCR, &demcr) != nullptr) go = false;
        }
        if (go) {
            if (aircr == AIRCR_SYSRESETREQ && chip->romstall_address != 0 && chip->mRetaskedWatchId == 0) {
                int id = 0;
                if (errmsg_t e = chip->PrcBWSetRetaskingWatch(chip->romstall_address, &id, BW_WATCH_READ,
                                                             "Watch location for bootloader stall\n")) {
                    Log(FLASH_TRACE_ALWAYS, 1, "Nc: Failed to retask a read watchpoint at 0x%X - %s\n",
                        chip->romstall_address, e);
                    go = false;
                } else {
                    chip->mRetaskedWatchId = id;
                    chip->MemWriteWord(DEMCR, demcr & ~Processor_execution::VC_CORERESET);
                    stub_log(stderr, "Nc: Retask watch %d %s address 0x%X (%s) for boot rom stall\n",
                             id >= 1 && id <= 63 ? id : 0, "read watchpoint", chip->romstall_address,
                             id >= 1 && id <= 63 ? "set" : "unused");
                }
            } else if (errmsg_t e = chip->MemWriteWord(DEMCR, demcr | Processor_execution::VC_CORERESET)) {
                Log(FLASH_TRACE_ALWAYS, 1, "Nc: DEMCR write 0x%X failed - %s\n", demcr | 1u, e);
                go = false;
            }
        }
        if (go) {
            if (errmsg_t e = chip->MemWriteWord(Processor_execution::AIRCR, aircr))
                Note(FLASH_TRACE_ALWAYS, "Nc: failed to write %s request - %s\n", what, e);
            if (errmsg_t e = chip->MemWriteWord(DEMCR, demcr & ~Processor_execution::VC_CORERESET))
                Log(FLASH_TRACE_ALWAYS, 1, "Nc: DEMCR write 0x%x (to reset processor) failed - %s\n", demcr, e);
            Log(FLASH_TRACE_ALWAYS, 1, "Nc: Sending %s to run flash driver\n", what);
            std::uint8_t fault = 0;
            errmsg_t flushed = chip->MemFlush(&fault);
            Note(FLASH_TRACE_DOWNLOAD, "Nc: %sreset %s requested - %s\n",
                 aircr == AIRCR_VECTRESET ? "VECTRESET " : "SYSRESESTREQ ", core_name(cpu_part(chip)), ok_or(flushed));
            if (chip->part.part != nullptr && std::strncmp(chip->part.part, "TRP61J", 6) == 0)
                chip->mEmu->EmuWireReconnect(false, false);
            chip->PrcRegCacheReset(true);
            if (errmsg_t e = chip->PrcHaltWait(text)) {
                stub_log(stderr, "Nc: target failed to halt after flash driver reset - %s\n", e);
            } else {
                if ((flash_trace_mask & FLASH_TRACE_DUMPS) != 0) {
                    Log(FLASH_TRACE_ALWAYS, 1, "Nc: Target halted with registers:\n");
                    read_driver_registers(chip, false, false, 1);
                }
                chip->last_reset = level;
                if (level > 1) chip->core_reset_unsafe = false;
            }
        }
    } else {
        Note(FLASH_TRACE_ALWAYS, "Nc: %s reset omitted - already reset\n", level > 1 ? "SYSRESETREQ" : "VECTRESET");
        chip->PrcHalt(&halted, text, false);
    }
    // The driver's RAM must answer after the reset.
    std::uint32_t check[2];
    if (errmsg_t e = read_target(chip, MailboxAddr() + 16, 8, reinterpret_cast<std::uint8_t*>(check)))
        stub_log(stderr, "Nc: %s - mem %sworking after mailbox read%s%s\n", "Driver memory check after reset", "not ",
                 " - ", e);
    return nullptr;
}

errmsg_t Flash_bralt::FlashStart(Chip_supp* chip, bool already_resident) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashStart\n");
    Note(FLASH_TRACE_ALWAYS, "Nc: Opening flash driver %s%s\n", name != nullptr ? name : "(unknown)",
         already_resident ? " (already resident)" : "");
    unsigned layout_reached = 0;
    start_failure = nullptr;  // a new start may send Init and, when it fails, Terminate
    errmsg_t rc = StartSteps(chip, already_resident, &layout_reached);
    Note(FLASH_TRACE_DOWNLOAD, "FLASH driver v.%u initialization %s - rc %s\n", layout_reached,
         rc == nullptr ? "complete" : "failed", ok_or(rc));
    start_failure = rc;
    return rc;
}

// Register reads of a halted core come from the chip's register cache (filled once per halt,
// dropped at every run and reset); only a core not known to be halted is read afresh.
errmsg_t Flash_bralt::StartSteps(Chip_supp* chip, bool already_resident, unsigned* layout_reached) {
    regs_saved = false;
    driver_ready = false;
    if (errmsg_t e = chip->PrcRegRead(0, 0, SAVED_REGS - 1, saved_regs, !chip->halted, nullptr, false)) return e;
    regs_saved = true;
    if (chip->PrcIrqDisableAll(true) == nullptr) StartReset(chip);
    if (errmsg_t e = chip->PrcMaskInterrupts(false)) {
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: flash start - disabling IRQs failed - rc %s\n", e);
        return e;
    }
    std::uint32_t xpsr = 0;
    if (errmsg_t e = chip->PrcRegRead(0, 16, 16, &xpsr, !chip->halted, nullptr, false)) {
        Log(FLASH_TRACE_ALWAYS, 0, "Ec: flash start - reading XPSR register failed - rc %s\n", e);
        return e;
    }
    driver_xpsr = 0x01000000u;

    const unsigned layout = header.v2.version >> 4;
    flash_desc_t desc;
    const bool have_desc = Descriptor(&desc);
    if (!have_desc || (layout != FLASHDRV_HEADER_LAYOUT_CALL && layout != FLASHDRV_HEADER_LAYOUT_MAILBOX)) {
        if (chip->clock_accurate) chip->GetClockFreq();
        return FLASH_ERR_DRIVER_NOT_FOUND;
    }

    // Download: image_size bytes, the host copy zero-padded where it is shorter.
    const std::uint32_t base = header.v2.load_addr;
    const std::uint32_t size = header.v2.image_size;
    if (already_resident) {
        Note(FLASH_TRACE_DOWNLOAD, "Nc: Flash driver using previously downloaded code\n");
    } else {
        std::vector<std::uint8_t> bytes((static_cast<std::size_t>(size) + 3) & ~std::size_t(3), 0);
        std::memcpy(bytes.data(), image.data(), std::min(bytes.size(), image.size()));
        if (errmsg_t e = write_words(chip, base, bytes.data(), static_cast<std::uint32_t>(bytes.size()))) return e;
        if (errmsg_t e = CompareDriverCode(chip, "we succesfully downloaded flash driver code to the target", nullptr))
            return e;
    }
    Note(FLASH_TRACE_DOWNLOAD, "Nc: Flash driver download complete (at 0x%08X %d bytes)\n", base, static_cast<int>(size));

    trap_breakpoint = 0;
    if (layout == FLASHDRV_HEADER_LAYOUT_CALL) {
        int id = 0;
        if (errmsg_t e = chip->PrcBWSetBreak(header.v1.return_addr & ~1u, &id, 2, true, nullptr)) return e;
        trap_breakpoint = id;
    }
    if (chip->clock_accurate) chip->GetClockFreq();
    if (chip->state_callback != nullptr && saved_state_cb == nullptr) {
        saved_state_cb = chip->state_callback;
        chip->PrcSetStateCallback(nullptr);
    }

    driver_ready = true;
    *layout_reached = layout;
    errmsg_t rc = nullptr;
    const std::uint32_t clock = static_cast<std::uint32_t>(chip->clock_khz) * 1000u;
    if (layout == FLASHDRV_HEADER_LAYOUT_CALL) {
        if (header.v1.init_addr != 0) {
            for (std::uint32_t n = 1; n <= 3 && rc == nullptr; ++n) {
                driver_message_block_t b{};
                b.command = FLASH_CMD_INIT;
                b.param1 = desc.dev_addr;
                b.param2 = clock;
                b.param3 = n;
                rc = RunOperation(chip, &b);
                if (rc != nullptr) Log(FLASH_TRACE_ALWAYS, 1, "Nc: Flash Driver V.1 startup failed - rc %s\n", rc);
            }
        }
        if (rc == nullptr) Note(FLASH_TRACE_START, "Nc:Flash Driver V.1 startup - OK\n");
    } else {
        rc = MailboxStart(chip, xpsr, clock);
    }

    flash_params_t params;
    if (DeriveParams(&params) == nullptr) {
        if (!params.reset_once) chip->last_reset = 0;
        if (params.reset_dangerous) chip->core_reset_unsafe = true;
    }
    return rc;
}

errmsg_t Flash_bralt::MailboxStart(Chip_supp* chip, std::uint32_t xpsr, std::uint32_t clock) {
    errmsg_t rc = nullptr;
    std::uint8_t halted = 0;
    char text[256];
    if (errmsg_t e = chip->PrcStateRead(&halted, text, false, false)) {
        Note(FLASH_TRACE_ALWAYS, "Nc: Warning - failed to determine whether running - rc %s", e);
        rc = e;
    } else if (halted == 0) {
        errmsg_t h = chip->PrcHalt(&halted, text, false);
        Note(FLASH_TRACE_ENTRY, "Nc: Found running - halted (rc %s)\n", ok_or(h));
    }
    if (chip->clock_accurate) chip->GetClockFreq();
    flash_desc_t desc;
    if (!Descriptor(&desc)) return FLASH_ERR_INFO_VERSION;
    const flash_driver_header_t& h = header.v2;
    const std::uint32_t mailbox = MailboxAddr();
    driver_message_block_t mb{};
    mb.param1 = desc.dev_addr;
    mb.param2 = clock;
    mb.command = FLASH_CMD_INIT;

    std::uint32_t frame[6] = {h.stack_top, h.entry, h.entry, xpsr | 0x01000000u, h.stack_top, h.stack_top};
    if (errmsg_t e = chip->PrcRegWrite(0, 13, 18, frame, true, nullptr)) {
        Note(FLASH_TRACE_ALWAYS, "Nc: Warning - failed to set flash driver PC, SP etc - rc %s", e);
        if (rc != nullptr) return rc;
    }
    std::uint32_t low[13] = {mailbox};
    if (errmsg_t e = chip->PrcRegWrite(0, 0, 12, low, true, nullptr)) {
        Note(FLASH_TRACE_ALWAYS, "Nc: Warning - failed to set flash driver mailbox registers - rc %s", e);
        if (rc != nullptr) return rc;
    }
    if (errmsg_t e = write_words(chip, mailbox, reinterpret_cast<const std::uint8_t*>(&mb), FLASHDRV_MAILBOX_SIZE)) {
        Note(FLASH_TRACE_ALWAYS, "Nc: Warning - failed to initialize mailbox (at 0x%X) - rc %s", mailbox, e);
        if (rc != nullptr) return rc;
    }
    std::memcpy(mailbox_sent, &mb, sizeof mailbox_sent);
    driver_message_block_t back{};
    errmsg_t first = read_target(chip, mailbox, FLASHDRV_MAILBOX_SIZE, reinterpret_cast<std::uint8_t*>(&back));
    Note(FLASH_TRACE_START, "Nc: BEFORE execution\n");
    if ((flash_trace_mask & FLASH_TRACE_START) != 0) read_driver_registers(chip, true, false, 1);
    if (first != nullptr) {
        errmsg_t second = read_target(chip, mailbox, FLASHDRV_MAILBOX_SIZE, reinterpret_cast<std::uint8_t*>(&back));
        if (second != nullptr) {
            Log(FLASH_TRACE_ALWAYS, 1,
                "Nc: Warning - after successful write failed to read back mailbox (at 0x%X) twice - first rc %s, then "
                "rc %s",
                mailbox, first, second);
            if ((flash_trace_mask & FLASH_TRACE_START) != 0) read_driver_registers(chip, true, false, 1);
            return second;
        }
        Log(FLASH_TRACE_ALWAYS, 1,
            "Nc: Warning - after successful write failed to read back mailbox once (at 0x%X) but then corrected - rc %s",
            mailbox, first);
    }
    const bool differs = std::memcmp(&back, &mb, sizeof mb) != 0;
    if (differs) Log(FLASH_TRACE_ALWAYS, 0, "Ec:mailbox content (at 0x%X) not set as written\n", mailbox);
    if (differs || (flash_trace_mask & FLASH_TRACE_START) != 0)
        Log(FLASH_TRACE_ALWAYS, 1,
            "Nc: %08X: Driver Message Block\nNc: COMMAND: %08X (%08X was set)\nNc: STATUS:  %08X (%08X was set)\nNc: "
            "RESULT:  %08X (%08X was set)\n",
            mailbox, back.command, mb.command, back.status, mb.status, back.result, mb.result);
    if (differs) return FLASH_ERR_INIT_FAILED;

    // The core is halted since the state read above (its registers were just written).
    if (errmsg_t e = chip->PrcStartExecution(false, false, 0xFFFFFFFFu, chip->state_known && chip->halted)) {
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: Warning - failed to start flash driver (at 0x%X?) - rc %s\n", h.entry, e);
        return e;
    }
    Note(FLASH_TRACE_ENTRY, "Nc: Started processor at 0x%lX (stack at 0x%X mailbox at 0x%X)\n",
         static_cast<unsigned long>(h.entry), h.stack_top, mailbox);

    const std::uint32_t polls = 1500 / (poll_ms != 0 ? poll_ms : 1) + 1;
    std::uint32_t words[2] = {0, FLASH_CMD_INIT};
    bool done = false;
    std::uint32_t poll = 0;
    auto postmortem = [&](errmsg_t e) {
        std::uint8_t hl = 0;
        char t[256];
        if (errmsg_t he = chip->PrcHalt(&hl, t, false))
            Log(FLASH_TRACE_ALWAYS, 1, "failed to halt target for postmortem - rc %s\n", he);
        read_driver_registers(chip, true, false, 1);
        return e;
    };
    for (poll = 1; poll <= polls; ++poll) {
        errmsg_t e = read_mailbox_state(chip, mailbox, words);
        if (e != nullptr) {
            Note(FLASH_TRACE_ALWAYS,
                 "flash driver polled mailbox (%d bytes at 0x%X) read failed (on poll %d/%d) - retrying after 1ms - rc "
                 "%s\n",
                 8, mailbox + 16, static_cast<int>(poll), static_cast<int>(polls), e);
            sleep_ms(1);
            e = read_mailbox_state(chip, mailbox, words);
            if (e != nullptr) {
                Log(FLASH_TRACE_ALWAYS, 1,
                    "flash driver polled mailbox (%d bytes at 0x%X) read failed (on poll %d/%d) - halting for "
                    "postmortem - rc %s\n",
                    8, mailbox + 16, static_cast<int>(poll), static_cast<int>(polls), e);
                return postmortem(e);
            }
        }
        if (words[1] == 0) {
            done = true;
            break;
        }
        Note(FLASH_TRACE_WAIT, "Nc: starting - command 0x%lx wait %d/%d\n", static_cast<unsigned long>(words[1]),
             static_cast<int>(poll), static_cast<int>(polls));
        errmsg_t channel_rc = nullptr;
        if (!ChannelWrite(poll_ms, true, &channel_rc)) {
            if (channel_rc != nullptr) return postmortem(channel_rc);
            wait_ms(poll_ms);
        }
    }
    if (!done) {
        if (errmsg_t e = chip->PrcHalt(&halted, text, false)) {
            Log(FLASH_TRACE_ALWAYS, 1, "warning - failed to halt processor on startup timeout - rc %s\n", e);
        } else {
            Note(FLASH_TRACE_START, "Nc: halted processor on startup timeout\n");
            Log(FLASH_TRACE_ALWAYS, 1, "Nc: AFTER driver startup timeout (%d %dms retries)\n", static_cast<int>(polls),
                static_cast<int>(poll_ms));
            read_driver_registers(chip, true, false, 1);
        }
        return FLASH_ERR_INIT_TIMEOUT;
    }

    flash_params_t params;
    DeriveParams(&params);
    if (params.dynamic_info) {
        if (words[0] == 0) {
            Log(FLASH_TRACE_ALWAYS, 0,
                "Ec: Flash Driver V.2 dynamic startup failed - driver Init provided no flash parameters\n");
            rc = FLASH_ERR_DYN_NO_PARAMS;
        } else {
            rc = LoadDynamicInfo(chip, words[0]);
        }
    } else {
        char layout_text[SECTOR_LAYOUT_TEXT_SIZE];
        sector_layout_text(*this, params.dev_addr, layout_text);
        Note(FLASH_TRACE_ALWAYS, "Nc: Flash device supported (%s)\n", layout_text);
    }
    if (flash_nocheck == 0) {
        DeriveParams(&params);
        if (errmsg_t check = PlausibilityCheck(params)) rc = check;
    }
    if (rc != nullptr)
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: Flash Driver V.2 startup failed - rc %s\n", rc);
    else
        Note(FLASH_TRACE_START, "Nc: Flash Driver V.2 startup - OK\n");
    if (rc == FLASH_ERR_DYN_NO_PARAMS) {
        std::uint8_t h2 = 0;
        char t[256];
        if (chip->PrcStateRead(&h2, t, false, false) != nullptr || h2 == 0) {
            driver_message_block_t b{};
            b.command = FLASH_CMD_TERMINATE;
            RunOperation(chip, &b);
        }
    }
    return rc;
}

errmsg_t Flash_bralt::PlausibilityCheck(const flash_params_t& params) {
    if (params.page_size > params.cache_size) return FLASH_ERR_PAGE_TOO_LARGE;
    std::uint32_t address = params.dev_addr, smallest = 0xFFFFFFFFu, found = 0;
    std::uint32_t size = 0, start = 0;
    while (SectorAt(address, &size, &start, nullptr, nullptr, nullptr)) {
        ++found;
        smallest = std::min(smallest, size);
        const std::uint64_t next = std::uint64_t(start) + size;
        if (size == 0 || next <= address || next >= 0x100000000ull ||
            (uniform_sector_size != 0 && next >= std::uint64_t(flash_base) + flash_len))
            break;
        address = static_cast<std::uint32_t>(next);
    }
    if (found == 0) {
        Note(FLASH_TRACE_ALWAYS, "Nc: driver describes no sectors starting at 0x%X\n", params.dev_addr);
        return FLASH_ERR_NO_SECTORS;
    }
    if (smallest == 0) return FLASH_ERR_SECTOR_ZERO;
    if (smallest < params.page_size) return FLASH_ERR_SECTOR_SMALL;
    return nullptr;
}

errmsg_t Flash_bralt::LoadDynamicInfo(Chip_supp* chip, std::uint32_t dyn_addr) {
    std::uint8_t rec[16];
    if (errmsg_t e = read_target(chip, dyn_addr & ~3u, 16, rec); e != nullptr || (dyn_addr & 3) != 0) {
        if (e == nullptr) e = read_target(chip, dyn_addr, 16, rec);
        if (e != nullptr) {
            Log(FLASH_TRACE_ALWAYS, 0, "Ec: %s 0x%X - %s\n", "Flash Driver V.2 dynamic startup ignored - can't read info at",
                dyn_addr, e);
            return nullptr;
        }
    }
    Note(FLASH_TRACE_START, "Nc: loading dynamic driver details\n");
    flash_dyn_info_t dyn;
    std::memcpy(&dyn, rec, sizeof dyn);
    if (dyn.name_addr == 0) {
        Note(FLASH_TRACE_ALWAYS, "Nc: dynamic flash driver OPEN gives NULL instead of configuration data address\n");
    } else {
        std::uint8_t name_bytes[FLASHDRV_VARIANT_NAME_LEN];
        if (errmsg_t e = read_target(chip, dyn.name_addr, sizeof name_bytes, name_bytes)) {
            Log(FLASH_TRACE_ALWAYS, 0, "Ec: %s 0x%X - %s\n", "Flash Driver target load - can't read name at", dyn.name_addr,
                e);
            return nullptr;
        }
        flash_desc_t current;
        const int layout = Descriptor(&current) ? current.layout : 2;
        const std::uint32_t fixed =
            layout == 1 ? FLASHDRV_INFO_LONG_SECTORS_OFFSET : FLASHDRV_INFO_SECTORS_OFFSET;
        std::uint32_t length = fixed + (rule_count + 1) * 8;
        const std::uint32_t limit = fixed + SECTOR_RULES_MAX * 8;
        std::vector<std::uint8_t> buf;
        flash_desc_t d{};
        for (;;) {
            length = std::min(length, limit);
            buf.assign(length, 0);
            if (errmsg_t e = read_target(chip, dyn.info_addr, length, buf.data())) {
                Log(FLASH_TRACE_ALWAYS, 0, "Ec: %s 0x%X - %s\n", "dynamic dev load - can't read flash info at",
                    dyn.info_addr, e);
                return e;
            }
            const bool known = flash_desc_parse(buf.data(), buf.size(), 0, &d);
            if (!known) {
                // A descriptor layout this host does not know: its sector list cannot be read.
                Note(FLASH_TRACE_ALWAYS, "Nc: dynamic flash driver OPEN provides no sectors\n");
                break;
            }
            if (d.terminated) break;
            if (length >= limit) {
                Log(FLASH_TRACE_ALWAYS, 0, "Ec: dynamic flash data has invalid list of sectors\n");
                Note(FLASH_TRACE_ALWAYS, "Nc: internal error - no flash information loaded from driver\n");
                return FLASH_ERR_DYN_INVALID;
            }
            Note(FLASH_TRACE_START, "Nc: dynamic flash driver OPEN sector table (%d bytes) doesn't fit in sector (%d bytes)\n",
                 static_cast<int>(length + 32), static_cast<int>(length));
            length += 32;
        }
        const std::uint32_t name_size = FLASHDRV_INFO_NAME_LEN(d.version);
        if (d.layout == 0 || (name_size != 64 && name_size != 128)) {
            Log(FLASH_TRACE_ALWAYS, 0, "Ec: dynamic flash data has invalid version/device name size (%d)\n",
                static_cast<int>(name_size));
            Note(FLASH_TRACE_ALWAYS, "Nc: internal error - no flash information loaded from driver\n");
            return FLASH_ERR_DYN_INVALID;
        }
        char name_text[FLASHDRV_VARIANT_NAME_LEN];
        std::memcpy(name_text, name_bytes, sizeof name_text);
        name_text[sizeof name_text - 1] = '\0';
        Note(FLASH_TRACE_START, "Nc: flash device name:\n");
        if ((flash_trace_mask & FLASH_TRACE_START) != 0) mem_dump(1, name_bytes, dyn.name_addr, sizeof name_bytes, 1);
        Note(FLASH_TRACE_START, "Nc: flash info '%s' at 0x%X (0x%X bytes) is valid\n", name_text, d.dev_addr, d.dev_size);
        info = buf;
        rule_count = 0;
        uniform_sector_size = 0;
        sector_entry_t entries[SECTOR_RULES_MAX];
        const std::uint32_t n = flash_desc_entries(info.data(), info.size(), d, entries, SECTOR_RULES_MAX);
        std::uint32_t total = 0;
        errmsg_t built = sector_rules_build(this, d.dev_addr, d.dev_size, entries, n, &total);
        last_sector_index = total - 1;
        Note(FLASH_TRACE_START, "Nc: found %d sector rules - %s\n", static_cast<int>(rule_count), ok_or(built));
        char layout_text[SECTOR_LAYOUT_TEXT_SIZE];
        sector_layout_text(*this, d.dev_addr, layout_text);
        Note(FLASH_TRACE_ALWAYS, "Nc: Flash variant '%s' detected (%s)\n", name_text, layout_text);
        std::snprintf(device_name, sizeof device_name, "%s", name_text);
    }
    if (dyn.part_id_len >= 1 && dyn.part_id_addr != 0) {
        if (dyn.part_id_len > FLASHDRV_PART_ID_MAX) {
            Note(FLASH_TRACE_ALWAYS, "Nc: dynamic flash part ID with %d bytes is too long\n",
                 static_cast<int>(std::min<std::uint32_t>(dyn.part_id_len, 0x7FFFFFFF)));
            return FLASH_ERR_PART_ID_LONG;
        }
        if (errmsg_t e = read_target(chip, dyn.part_id_addr, PART_ID_SIZE, part_id)) {
            Log(FLASH_TRACE_ALWAYS, 0, "Ec: %s 0x%X - %s\n", "Flash Driver target load - can't read part ID at",
                dyn.part_id_addr, e);
        } else {
            part_id_len = dyn.part_id_len;
        }
    }
    flash_params_t params;
    if (DeriveParams(&params) == nullptr) DescribeDriver(params);
    return nullptr;
}

// ---- FlashEnd ---------------------------------------------------------------------------------------

errmsg_t Flash_bralt::FlashEnd(Chip_supp* chip) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashEnd\n");
    Note(FLASH_TRACE_ALWAYS, "Nc: Closing flash driver %s\n", name != nullptr ? name : "(unknown)");
    // A start that failed before the driver was in place leaves nothing to close: a Close
    // or Terminate would run whatever RAM holds. A Close or Terminate that fails does not
    // stop the end: the core, the user's registers, the trap and the run-state callback
    // come back in every case, and the first error is the result.
    errmsg_t result = nullptr;
    flash_desc_t d;
    if (Descriptor(&d)) {
        const unsigned layout = header.v2.version >> 4;
        if (layout == FLASHDRV_HEADER_LAYOUT_CALL && driver_ready) {
            for (std::uint32_t n = 1; n <= 3 && result == nullptr; ++n) {
                driver_message_block_t b{};
                b.command = FLASH_CMD_CLOSE;
                b.param3 = n;
                result = RunOperation(chip, &b);
            }
        } else if (layout == FLASHDRV_HEADER_LAYOUT_MAILBOX) {
            std::uint8_t halted = 0;
            char text[256];
            if ((chip->PrcStateRead(&halted, text, false, false) != nullptr || halted == 0) && driver_ready) {
                driver_message_block_t b{};
                b.command = FLASH_CMD_TERMINATE;
                result = RunOperation(chip, &b);
            }
        }
    }
    std::uint8_t halted = 0;
    char text[256];
    errmsg_t h = chip->PrcHalt(&halted, text, false);
    Note(FLASH_TRACE_ENTRY, "Nc: Halted processor (rc %s)\n", ok_or(h));
    if (h != nullptr && result == nullptr) result = h;
    if (h == nullptr) {
        // A Close or Terminate that failed may be the trace of a run that failed on the
        // link, leaving the BKPTs it wrote in RAM while the core is taken as halted; they
        // are lifted here, or the next run of a driver there would find "Breakpoint
        // instruction already in memory". The trap's own clear below does not do it: on a
        // core taken as halted a clear only forgets the break.
        if (result != nullptr && chip->soft_break_count != 0)
            if (errmsg_t e = chip->PBreakSoftRestoreAll(true); e != nullptr && result == nullptr) result = e;
        if (regs_saved) {
            saved_regs[20] = (saved_regs[20] & ~0xFFu) | 1u;
            // The saved registers with xPSR = driver_xpsr, in one write.
            std::uint32_t restore[SAVED_REGS];
            std::memcpy(restore, saved_regs, sizeof restore);
            restore[16] = driver_xpsr;
            errmsg_t e = chip->PrcRegWrite(0, 0, SAVED_REGS - 1, restore, true, nullptr);
            if (e != nullptr && result == nullptr) result = e;
        }
    }
    if (trap_breakpoint != 0) {
        if (errmsg_t e = chip->PrcBWClearId(trap_breakpoint); e != nullptr && result == nullptr) result = e;
        trap_breakpoint = 0;
    }
    if (saved_state_cb != nullptr) {
        chip->PrcSetStateCallback(saved_state_cb);
        saved_state_cb = nullptr;
    }
    return result;
}
