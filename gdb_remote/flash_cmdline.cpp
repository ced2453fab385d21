// The command-line flash operations (see flash_cmdline.h): image loading through the GDB
// server's flash writer, verify and blank check of image files, range and area blank checks,
// dumps and erases, the --area look-up and the two resets used around them.
#include "gdb_remote/flash_cmdline.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path_util.h"
#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "stub_base/flash_image_runs.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

constexpr int MISMATCHES_LISTED = 20;
constexpr std::uint32_t COMPARE_CHUNK = 0x20000;

std::int64_t now_us() { return time_now_us(nullptr); }
long ms_since(std::int64_t t0) { return static_cast<long>((now_us() - t0) / 1000); }
long rate(std::uint64_t bytes, long ms) { return ms > 0 ? static_cast<long>(bytes / static_cast<std::uint64_t>(ms)) : 0; }

const char* section_kind(const image_run_t* run, bool elf) {
    if (!elf) return "Binary section";
    return run->is_data ? "ELF data section" : "ELF code section";
}

// The progress letters of a programmer: "Pf" for sectors of at least a progress block.
const char* progress_prefix(const Chip_supp* chip, const Flash_program* program) {
    if (!chip->progress) return nullptr;
    return program->uniform_sector_size >= program->progress_block_size ? "Pf" : "Pb";
}

std::uint8_t empty_value(Flash_program* program) {
    flash_params_t params{};
    return program->GetParams(&params) == nullptr ? params.empty_val : 0xFF;
}

// ---- the mismatch record ----------------------------------------------------------------------

struct mismatch_record_t {
    bool found = false;
    std::uint32_t address = 0xFFFFFFFFu;
};
mismatch_record_t mismatch;

void reset_mismatch() { mismatch = mismatch_record_t{}; }

void record_mismatch(int code, std::uint32_t address, int*, int) {
    if (code == 16) return;
    mismatch.found = true;
    mismatch.address = address;
}

char shown(std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.'; }

std::uint32_t word_at(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// ---- loading ----------------------------------------------------------------------------------

struct load_ctx_t {
    Chip_supp* chip;
    const char* name;
    bool elf;
    std::uint32_t* next;
    std::uint32_t* bytes;
    bool mass_allowed;
    bool mass_requested;
    bool target_log;
};

// Whether every byte of [base, base + length) lies in flash areas (one or several that
// follow one another). The writer goes area by area and stops only at the first address
// outside them, after erasing and writing what came before it.
bool lies_in_flash(FlashAreaCache& areas, std::uint32_t base, std::uint32_t length) {
    std::uint64_t at = base;
    const std::uint64_t end = static_cast<std::uint64_t>(base) + length;
    while (at < end) {
        std::uint32_t area_base = 0, area_size = 0;
        if (at > 0xFFFFFFFFu ||
            areas.FindArea(static_cast<std::uint32_t>(at), 1, &area_base, &area_size, nullptr) == nullptr)
            return false;
        const std::uint64_t area_end = static_cast<std::uint64_t>(area_base) + area_size;
        if (area_end <= at) return false;
        at = area_end;
    }
    return true;
}

// The run's flash address (an unset base is the default area's); false after saying so when
// the run does not lie wholly in flash, so that a load that cannot fit writes nothing.
bool load_target(const load_ctx_t* c, const image_run_t* run, std::uint32_t* base) {
    *base = run->base;
    if ((*base == FLASH_UNSET && !c->chip->flash_areas.GetDefault(nullptr, base, nullptr, nullptr)) ||
        !lies_in_flash(c->chip->flash_areas, *base, run->length)) {
        msg_print(stderr, "Ed:05: File '%s' load failure: %s\n", c->name, FLASH_ERR_NO_FLASH);
        return false;
    }
    return true;
}

bool check_run(const image_run_t* run, void* context) {
    std::uint32_t base = 0;
    return load_target(static_cast<const load_ctx_t*>(context), run, &base);
}

bool load_run(const image_run_t* run, void* context) {
    auto* c = static_cast<load_ctx_t*>(context);
    std::uint32_t base = 0;
    if (!load_target(c, run, &base)) return false;
    if (c->next != nullptr) *c->next = run->next;
    msg_print(stderr, "Nt: Loading '%s' %s 0x%08X len 0x%X\n", c->name, c->elf ? "ELF" : "Binary", base, run->length);

    // The run's buffer is lent to the writer for this call only; the writer never changes
    // or frees it, and the download members are given back as they were.
    Gdb_sp_rem& g = gdb_server;
    if (g.processor != c->chip) g.SetProcessor(c->chip);
    std::uint8_t* const saved_image = g.image;
    const std::uint32_t saved_start = g.image_start, saved_bytes = g.image_bytes, saved_next = g.image_next;
    const std::uint8_t saved_mass = g.mass_erase, saved_log = g.log_target;
    g.image = const_cast<std::uint8_t*>(run->data);
    g.image_start = base;
    g.image_bytes = run->length;
    g.image_next = run->next;
    g.mass_erase = c->mass_requested ? 1 : 0;
    g.log_target = c->target_log ? 1 : 0;
    const std::int64_t t0 = now_us();
    const errmsg_t err = g.FlashWriteImage(c->mass_allowed);
    const long ms = ms_since(t0);
    g.image = saved_image;
    g.image_start = saved_start;
    g.image_bytes = saved_bytes;
    g.image_next = saved_next;
    g.mass_erase = saved_mass;
    g.log_target = saved_log;

    if (err != nullptr) {
        msg_print(stderr, "Ed:05: File '%s' load failure: %s\n", c->name, err);
        return false;
    }
    if (c->bytes != nullptr) *c->bytes += run->length;
    msg_print(stderr, "Nt: Loaded 0x%X bytes in %ldms (about %ldkB/s)\n", run->length, ms, rate(run->length, ms));
    return true;
}

// The checks every image operation starts with; false after printing the failure.
bool image_checks(Chip_supp* chip, const char* name, bool elf, std::uint32_t base, const char* elf_fail,
                  const char* bin_fail) {
    if (elf && base != 0 && base != FLASH_UNSET) {
        msg_print(stderr, "Et:54: Cannot use non-zero -load-base (0x%X) with ELF file: %s\n", base, name);
        return false;
    }
    if (!elf && base == FLASH_UNSET) {
        msg_print(stderr, "Et:95: Must set --base or --area with binary file\n");
        return false;
    }
    if (chip == nullptr || !chip->flash_areas.HasAreas()) {
        msg_print(stderr, elf ? elf_fail : bin_fail, name, FLASH_ERR_NO_FLASH);
        return false;
    }
    return true;
}

// ---- verify and blank check of files ----------------------------------------------------------

struct file_op_ctx_t {
    Chip_supp* chip;
    const char* name;
    bool elf;
    std::uint32_t* next;
    bool all_matched;
};

// The flash program that holds a run of the file, with the line that names the run and
// what is done to it; null (after saying so) when no flash holds the run.
Flash_program* run_program(const image_run_t* run, file_op_ctx_t* c, const char* doing) {
    Flash_program* program = c->chip->flash_areas.ProgramFor(run->base, run->length);
    if (program == nullptr) {
        msg_print(stderr, "%s\n", FLASH_ERR_NO_FLASH);
        return nullptr;
    }
    if (c->next != nullptr) *c->next = run->next;
    msg_print(stderr, "Nt: %s '%s' %s %d at 0x%08X len 0x%X\n", doing, c->name, section_kind(run, c->elf), run->index,
              run->base, run->length);
    return program;
}

bool verify_run(const image_run_t* run, void* context) {
    auto* c = static_cast<file_op_ctx_t*>(context);
    Chip_supp* chip = c->chip;
    Flash_program* program = run_program(run, c, "Verifying");
    if (program == nullptr) return false;
    const std::uint8_t pad = empty_value(program);
    bool match = false;
    std::uint32_t compared = 0;
    long ms = 0;
    errmsg_t err = chip->flash_areas.Open(chip, program);
    if (err == nullptr) {
        const char* progress = progress_prefix(chip, program);
        const std::int64_t t0 = now_us();
        err = compare_with_flash(chip, program, run->base, run->data, run->length, &match, &compared, pad, "file",
                                 "Nt: ", progress);
        ms = ms_since(t0);
        const errmsg_t end = chip->flash_areas.EndCurrent(chip);
        if (err == nullptr && end != nullptr) msg_print(stderr, "Nt: Verify - error closing flash drivers - %s\n", end);
        if (progress != nullptr) {
            if (err != nullptr)
                gdb_server.LogIf(1, "%s: (100) Comparing Flash ended with an error.\n", progress);
            else if (!match)
                gdb_server.LogIf(1, "%s: (100) File does not match flash\n", progress);
            else
                gdb_server.LogIf(1, "%s: (100) File matches flash.\n", progress);
        }
    }
    if (err != nullptr) {
        msg_print(stderr, "Nt: Verify ended with error '%s'\n", err);
        msg_print(stderr, c->elf ? "Et:86: ELF file '%s' verify failure: %s\n" : "Et:87: Binary file '%s' verify failure: %s\n",
                  c->name, err);
        return false;
    }
    msg_print(stderr, "Nt: Read 0x%X bytes in %ldms (about %ldkB/s) - verify %s\n", compared, ms, rate(compared, ms),
              match ? "succeeded" : "FAILED");
    if (!match) c->all_matched = false;
    return true;
}

bool blank_run(const image_run_t* run, void* context) {
    auto* c = static_cast<file_op_ctx_t*>(context);
    Chip_supp* chip = c->chip;
    Flash_program* program = run_program(run, c, "Checking blank");
    if (program == nullptr) return false;
    errmsg_t err = chip->flash_areas.Open(chip, program);
    long ms = 0;
    if (err == nullptr) {
        const std::int64_t t0 = now_us();
        err = program->FlashBlankCheck(chip, run->base, run->length);
        ms = ms_since(t0);
    }
    const errmsg_t end = chip->flash_areas.EndCurrent(chip);
    if (err == nullptr && end != nullptr) msg_print(stderr, "Nt: Blank check - error closing flash drivers - %s\n", end);
    if (err != nullptr) {
        list_non_blank(chip, program, run->base, run->length, "Nt: ");
        msg_print(stderr,
                  c->elf ? "Et:84: ELF file '%s' blank check failure: %s\n" : "Et:85: Binary file '%s' blank check failure: %s\n",
                  c->name, err);
        return false;
    }
    msg_print(stderr, "Nt: Checked 0x%X bytes in %ldms (about %ldkB/s) - all blank\n", run->length, ms,
              rate(run->length, ms));
    return true;
}

// ---- dump -------------------------------------------------------------------------------------

struct dump_ctx_t {
    const char* name;
    long ms = 0;  // the read's time, reported once the file holds the bytes
};

bool dump_run(Chip_supp* chip, const flash_dump_run_t* run, void* context) {
    auto* c = static_cast<dump_ctx_t*>(context);
    Flash_program* program = chip->flash_areas.ProgramFor(run->base, run->length);
    if (program == nullptr) {
        msg_print(stderr, "%s\n", FLASH_ERR_NO_FLASH);
        return false;
    }
    msg_print(stderr, "Nt: Dumping '%s' %s %d at 0x%08X len 0x%X\n", c->name, "Binary section", 0, run->base,
              run->length);
    errmsg_t err = chip->flash_areas.Open(chip, program);
    if (err != nullptr) {
        msg_print(stderr, "Nt: Dump - %s\n", err);
        return false;
    }
    const std::int64_t t0 = now_us();
    err = program->FlashRead(chip, run->base, run->length, run->data);
    const long ms = ms_since(t0);
    const errmsg_t end = chip->flash_areas.EndCurrent(chip);
    if (err != nullptr) return false;
    if (end != nullptr) msg_print(stderr, "Nt: Dump - error closing flash drivers - %s\n", end);
    c->ms = ms;
    return true;
}

}  // namespace

// ---- --area -------------------------------------------------------------------------------------

bool set_flash_area(Chip_supp* chip, const char* area, std::uint32_t* base, std::uint32_t* size) {
    if (area == nullptr) return true;
    std::uint32_t b = 0, s = 0;
    FlashAreaCache* areas = chip != nullptr ? &chip->flash_areas : nullptr;
    if (areas == nullptr || !areas->FindByName(&b, &s, area)) {
        const char* specific = nullptr;
        if (areas == nullptr || !areas->ResolveGenericName(&specific, area)) {
            msg_print(stderr, "Ea: can't find flash area '%s' - %s\n", area, "flash area unknown");
            return false;
        }
        if (!areas->FindByName(&b, &s, specific)) {
            msg_print(stderr, "Ea: can't find flash area '%s' - %s\n", area,
                      "generically named flash area has unknown specific name");
            return false;
        }
    }
    if (*base == FLASH_UNSET) *base = b;
    if (*size == FLASH_UNSET) *size = s;
    msg_print(stderr, "Nc: flash area '%s' set, now --base 0x%X and --size 0x%X\n", area, *base, *size);
    return true;
}

// ---- loading ------------------------------------------------------------------------------------

bool load_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base, bool mass_allowed,
               bool mass_requested, bool target_log, std::uint32_t* next, std::uint32_t* bytes) {
    if (bytes != nullptr) *bytes = 0;
    const char* name = ExtractNameFromPath(path != nullptr ? path : "");
    if (elf && base != 0 && base != FLASH_UNSET) {
        msg_print(stderr, "Et:54: Cannot use non-zero -load-base (0x%X) with ELF file: %s\n", base, name);
        return false;
    }
    if (!elf && base == FLASH_UNSET) {
        msg_print(stderr, "Et:95: Must set --base or --area with binary file\n");
        return false;
    }
    if (chip == nullptr || !chip->flash_areas.HasAreas()) {
        msg_print(stderr, elf ? "Ed:05: File '%s' load failure: %s\n" : "Ed:06: File '%s' load failure: %s\n", name,
                  FLASH_ERR_NO_FLASH);
        return false;
    }
    load_ctx_t ctx{chip, name, elf, next, bytes, mass_allowed, mass_requested, target_log};
    // Every run of an ELF image is placed before the first one is written (a binary image
    // is one run, placed by the load itself).
    if (elf && !elf_for_each_run(chip, path, check_run, &ctx)) return false;
    return elf ? elf_for_each_run(chip, path, load_run, &ctx) : binary_image_run(chip, path, base, load_run, &ctx);
}

bool load_elf_file(Chip_supp* chip, const char* path, std::uint32_t base, bool mass_allowed, bool mass_requested,
                   bool target_log, std::uint32_t* next) {
    return load_file(chip, path, true, base, mass_allowed, mass_requested, target_log, next);
}

bool load_binary_file(Chip_supp* chip, const char* path, std::uint32_t base, bool mass_allowed,
                      bool mass_requested, bool target_log, std::uint32_t* next) {
    return load_file(chip, path, false, base, mass_allowed, mass_requested, target_log, next);
}

// ---- verify and blank check ---------------------------------------------------------------------

bool verify_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base) {
    const char* name = ExtractNameFromPath(path != nullptr ? path : "");
    if (!image_checks(chip, name, elf, base, "Et:86: ELF file '%s' verify failure: %s\n",
                      "Et:87: Binary file '%s' verify failure: %s\n"))
        return false;
    file_op_ctx_t ctx{chip, name, elf, nullptr, true};
    const bool ok = elf ? elf_for_each_segment(chip, path, verify_run, &ctx)
                        : binary_image_run(chip, path, base, verify_run, &ctx);
    return ok && ctx.all_matched;
}

bool blank_check_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base) {
    const char* name = ExtractNameFromPath(path != nullptr ? path : "");
    if (!image_checks(chip, name, elf, base, "Et:84: ELF file '%s' blank check failure: %s\n",
                      "Et:85: Binary file '%s' blank check failure: %s\n"))
        return false;
    file_op_ctx_t ctx{chip, name, elf, nullptr, true};
    return elf ? elf_for_each_segment(chip, path, blank_run, &ctx) : binary_image_run(chip, path, base, blank_run, &ctx);
}

errmsg_t compare_with_flash(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                            const std::uint8_t* buffer, std::uint32_t length, bool* match, std::uint32_t* compared,
                            std::uint8_t pad, const char* name, const char* prefix, const char* progress) {
    // Words are compared: an odd tail is padded in a copy of the last chunk, so the caller's
    // buffer is only read (an ELF segment's bytes are the reader's file buffer).
    const std::uint64_t total = (static_cast<std::uint64_t>(length) + 3) & ~std::uint64_t{3};
    std::vector<std::uint8_t> scratch;
    const mem_event_fn_t previous = chip->event_callback;
    chip->MemSetEventCallback(record_mismatch);
    reset_mismatch();

    errmsg_t err = nullptr;
    int reported = 0;
    std::uint64_t done = 0;
    std::uint32_t counted = 0;
    while (done < total && err == nullptr && reported < MISMATCHES_LISTED) {
        if (flash_interrupt_requested != nullptr && flash_interrupt_requested()) {
            err = FLASH_ERR_INTERRUPTED;
            break;
        }
        if (progress != nullptr)
            gdb_server.LogIf(chip->progress, "%s: (%3d) Comparing Flash against %s at 0x%08X\n", progress,
                             static_cast<int>(done * 100 / total), name, static_cast<unsigned>(address + done));
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, COMPARE_CHUNK));
        counted += chunk;
        const std::uint8_t* expected = buffer + done;
        if (done + chunk > length) {
            scratch.assign(chunk, pad);
            if (done < length) std::memcpy(scratch.data(), buffer + done, length - done);
            expected = scratch.data();
        }
        const auto at = static_cast<std::uint32_t>(address + done);
        if (program != nullptr) {
            bool failed = false;
            std::uint32_t first = 0;
            err = program->FlashVerify(chip, expected, at, chunk, &failed, &first);
            if (err == nullptr && failed) {
                mismatch.found = true;
                mismatch.address = first;
            }
        } else {
            err = chip->MemVerify(at, static_cast<std::uint16_t>(chunk / 4), 4, expected);
        }
        if (err != nullptr) break;
        if (!mismatch.found || mismatch.address < at || mismatch.address >= at + static_cast<std::uint64_t>(chunk)) {
            done += chunk;
            reset_mismatch();
            continue;
        }
        // Report the word holding the mismatch and go on after it.
        std::uint32_t word = mismatch.address & ~3u;
        if (word < at) word = at;  // a range that does not start on a word boundary
        const std::uint64_t offset = word - address;
        std::uint8_t want[4];
        for (int i = 0; i < 4; ++i)
            want[i] = offset + i < length ? buffer[offset + i] : pad;
        if (reported == 0) msg_print(stderr, "%sFlash %s verification failed at (at least) these memory addresses\n", prefix, name);
        std::uint8_t got[4] = {};
        const errmsg_t read = chip->MemRead(word, 1, 4, got);
        const std::uint32_t w = word_at(want);
        if (read == nullptr) {
            msg_print(stderr, "%s@%08X - %s %08X '%c%c%c%c' != flash %08X '%c%c%c%c'\n", prefix, word, name, w,
                      shown(want[0]), shown(want[1]), shown(want[2]), shown(want[3]), word_at(got), shown(got[0]),
                      shown(got[1]), shown(got[2]), shown(got[3]));
        } else if (read == chip->fault_text) {
            msg_print(stderr, "%s@%08X - %s %08X '%c%c%c%c' != flash FAULT\n", prefix, word, name, w, shown(want[0]),
                      shown(want[1]), shown(want[2]), shown(want[3]));
        } else {
            msg_print(stderr, "%s@%08X - verify failed here\n", prefix, word);
        }
        ++reported;
        done = offset + 4;
        reset_mismatch();
    }
    chip->MemSetEventCallback(previous == record_mismatch ? nullptr : previous);
    if (match != nullptr) *match = reported == 0;
    if (compared != nullptr) *compared = counted;
    return err;
}

errmsg_t list_non_blank(Chip_supp* chip, Flash_program* program, std::uint32_t address, std::uint32_t length,
                        const char* prefix) {
    const std::uint8_t empty = program != nullptr ? empty_value(program) : 0xFF;
    auto* blank = static_cast<std::uint8_t*>(std::malloc(length != 0 ? length : 1));
    if (blank == nullptr) return "Ec: no memory for creating blank buffer";
    std::memset(blank, empty, length);
    bool match = false;
    compare_with_flash(chip, program, address, blank, length, &match, nullptr, empty, "blank", prefix, nullptr);
    std::free(blank);
    return nullptr;
}

errmsg_t blank_check_range(Chip_supp* chip, std::uint32_t base, std::uint32_t size) {
    Flash_program* program = chip->flash_areas.ProgramFor(base, size);
    if (program == nullptr) return FLASH_ERR_NO_FLASH;
    msg_print(stderr, "Nt: Blank check 0x%08X[0x%X]\n", base, size);
    if (errmsg_t e = chip->flash_areas.Open(chip, program)) return e;
    if (base == FLASH_UNSET) {
        flash_params_t params{};
        base = program->GetParams(&params) == nullptr ? params.dev_addr : 0;
    }
    errmsg_t err = program->FlashBlankCheck(chip, base, size);
    if (err != nullptr) list_non_blank(chip, program, base, size, "Nt: ");
    const errmsg_t end = chip->flash_areas.EndCurrent(chip);
    if (err == nullptr && end != nullptr) msg_print(stderr, "Nt: Blank check - error closing flash drivers - %s\n", end);
    return err;
}

errmsg_t blank_check_all(Chip_supp* chip) {
    Flash_program* program = nullptr;
    std::uint32_t base = 0, size = 0;
    const char* name = nullptr;
    if (!chip->flash_areas.GetDefault(&program, &base, &size, &name) || program == nullptr) return FLASH_ERR_NO_FLASH;
    msg_print(stderr, "Nt: Blank check all '%s'\n", name != nullptr ? name : "");
    if (errmsg_t e = chip->flash_areas.Open(chip, program)) return e;
    const errmsg_t err = program->FlashBlankCheck(chip, base, size);
    const errmsg_t end = chip->flash_areas.EndCurrent(chip);
    return err != nullptr ? err : end;
}

// ---- dump ---------------------------------------------------------------------------------------

bool write_file(Chip_supp* chip, const char* path, std::uint32_t base, std::uint32_t length, flash_dump_fn_t fn,
                void* context) {
    FILE* f = path != nullptr ? open_for_writing(path) : nullptr;
    if (f == nullptr) {
        msg_print(stderr, "Et:58: Cannot open binary file '%s': %s\n", path != nullptr ? path : "",
                  std::strerror(path != nullptr ? errno : EINVAL));
        return false;
    }
    const std::uint64_t rounded = (static_cast<std::uint64_t>(length) + 3) & ~std::uint64_t{3};
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(rounded != 0 ? rounded : 4));
    bool ok = buffer != nullptr;
    if (!ok) msg_print(stderr, "Et:53: Binary file '%s' dump failure: %s\n", path, "not enough memory for the dump");
    // A write, flush or close that fails (a full disk, a file size limit) fails the dump,
    // and a regular file it cut short is removed rather than left looking like a dump.
    int write_errno = 0;
    if (ok) {
        flash_dump_run_t run{base, buffer, length, static_cast<std::uint32_t>(base + length)};
        ok = fn(chip, &run, context);
        errno = 0;
        if (ok && std::fwrite(buffer, 1, length, f) != length) write_errno = errno != 0 ? errno : EIO;
    }
    std::free(buffer);
    struct stat st {};
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    errno = 0;
    if (std::fclose(f) != 0 && write_errno == 0) write_errno = errno != 0 ? errno : EIO;
    if (write_errno != 0) {
        msg_print(stderr, "Et:53: Binary file '%s' dump failure: %s\n", path, std::strerror(write_errno));
        if (regular) unlink(path);
        ok = false;
    }
    return ok;
}

bool dump_flash(Chip_supp* chip, const char* path, std::uint32_t base, std::uint32_t size) {
    const char* name = ExtractNameFromPath(path != nullptr ? path : "");
    if (base == FLASH_UNSET) {
        msg_print(stderr, "Et:95: Must set --base or --area with binary file\n");
        return false;
    }
    if (chip == nullptr || !chip->flash_areas.HasAreas()) {
        msg_print(stderr, "Et:53: Binary file '%s' dump failure: %s\n", name, FLASH_ERR_NO_FLASH);
        return false;
    }
    if (size == FLASH_UNSET && !chip->flash_areas.GetDefault(nullptr, &base, &size, nullptr)) {
        msg_print(stderr, "Et:53: Binary file '%s' dump failure: %s\n", name, FLASH_ERR_NO_FLASH);
        return false;
    }
    // The range must lie in one area before a file is made or a buffer taken for it.
    if (chip->flash_areas.ProgramFor(base, size) == nullptr) {
        msg_print(stderr, "%s\n", FLASH_ERR_NO_FLASH);
        return false;
    }
    dump_ctx_t ctx{name};
    if (!write_file(chip, path, base, size, dump_run, &ctx)) return false;
    msg_print(stderr, "Nt: Dumped 0x%X bytes in %ldms (about %ldkB/s)\n", size, ctx.ms, rate(size, ctx.ms));
    return true;
}

// ---- erase --------------------------------------------------------------------------------------

bool erase_flash(Chip_supp* chip, std::uint32_t base, bool mass) {
    const char* mass_word = mass ? "Mass " : "";
    Flash_program* program = chip->flash_areas.ProgramFor(base, 1);
    errmsg_t err = nullptr;
    if (program == nullptr) {
        msg_print(stderr, "Nt: %sErase - can't find a programmable memory area at 0x%X\n", mass_word, base);
        err = FLASH_ERR_NO_FLASH;
    } else {
        err = chip->flash_areas.Open(chip, program);
    }
    long ms = 0;
    if (err == nullptr) {
        flash_params_t params{};
        if (program->GetParams(&params) == nullptr)
            base = params.dev_addr;
        else
            msg_print(stderr, "Nt: can't find precise flash start address\n");
        msg_print(stderr, "Nt: %sErase flash at 0x%X\n", mass_word, base);
        const std::int64_t t0 = now_us();
        err = program->FlashEraseAll(chip, mass);
        ms = ms_since(t0);
        const errmsg_t end = chip->flash_areas.EndCurrent(chip);
        if (err == nullptr) err = end;
    }
    if (err != nullptr) {
        msg_print(stderr, "Ed:04: Failed to erase flash: %s\n", err);
        return false;
    }
    msg_print(stderr, "Nt: %sErase completed (in %ldms)\n", mass ? "Mass" : "", ms);
    return true;
}

// ---- resets -------------------------------------------------------------------------------------

errmsg_t reset_target(Chip_supp* chip, int halt) {
    const int kind = chip->reset_methods[Processor_base::RESET_FLASH_RUN].kind;
    const char* name = kind != RESET_TYPE_UNSET ? reset_type_name(kind) : nullptr;
    msg_print(stderr, "Nt: Reset target (%s)\n", name != nullptr ? name : "<unknown reset type>");
    // Target RAM and the core's state change: a resident driver is not trusted after it.
    chip->flash_areas.EndAndForget(chip);
    if (chip->PrcStartAfterLoad(true, halt != 0, FLASH_UNSET, nullptr) == nullptr) return nullptr;
    return chip->PrcStartExecution(true, halt != 0, FLASH_UNSET, false);
}

int hard_wire_reset(Chip_supp* chip) {
    std::uint8_t halted = 0, reset_seen = 0;
    if (errmsg_t e = chip->PrcConnect(false, false, &halted, &reset_seen, -1)) {
        msg_print(stderr, "Nc: Couldn't connect for hard wire reset - %s\n", e);
        return 3;
    }
    if (errmsg_t e = chip->mEmu->EmuWireTimedReset(-1)) {
        msg_print(stderr, "Nc: Hard wire reset failed - %s\n", e);
        return 1;
    }
    msg_print(stderr, "Nc: Hard wire reset complete.\n");
    return 0;
}
