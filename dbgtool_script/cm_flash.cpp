// The flash commands of `cm`: program, erase, blank-check and verify through the open flash
// driver of the area serving an address, and the image-file forms that hand the work to the
// command-line flash operations. Driver-based commands share one opening and report their
// outcome as TRUE/FALSE with the failure's text in `cm.lasterr`.
#include "dbgtool_script/cm_flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbgtool_script/cm_dir.h"
#include "dbgtool_script/cm_target.h"
#include "dbgtool_script/cm_values.h"

const char CM_ERR_NO_CHIP[] = "Ec: no chip object opened";

namespace {

constexpr std::uint32_t VERIFY_PIECE = 0x20000;
constexpr int VERIFY_REPORTS = 32;

using namespace cm_values;

std::uint32_t word_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// What a driver-based command does once its driver is open.
enum class flash_op_t {
    program, verify, erase, erase_all, blank_check, blank_check_all,
    // Image-file forms, run by the command-line flash operations.
    load_file, verify_file, blank_check_file
};

// What the arguments are besides the address (file commands: elf has no address).
enum class arg2_t { none, data, length, file, elf_file };

struct cm_flash_command_t {
    const char* name;
    int arity;
    const char* help;
    flash_op_t op;
    arg2_t second;
    bool address_may_be_nul;
    bool verify;    // program: verify after programming; erase_all: mass erase
    bool no_erase;  // program: sectors are not erased first
};

bool is_file_command(const cm_flash_command_t& c) { return c.second == arg2_t::file || c.second == arg2_t::elf_file; }

// An int argument used as a 32-bit address or length must fit in 32 bits (written signed or
// unsigned); a wider one is reported, never cut to its low bits.
bool fits_32(mox_state_t* st, mox_value_t* v, const char* what) {
    const std::int64_t n = mox_int_value(v);
    if (n >= -0x80000000ll && n <= 0xFFFFFFFFll) return true;
    mox_report(st, "value invalid for a %s - %lld (too %s)\n", what, static_cast<long long>(n), n < 0 ? "small" : "big");
    return false;
}

// ---- verify reporting ------------------------------------------------------------------------

// The first mismatch the chip reported during the running verify piece.
struct {
    bool seen;
    std::uint32_t address;
} g_mismatch;

}  // namespace

void verify_event_cb(int code, std::uint32_t address, int*, int) {
    if (code == 0 || code == 16) return;
    if (!g_mismatch.seen) {
        g_mismatch.seen = true;
        g_mismatch.address = address;
    }
}

errmsg_t verify_block_report(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                             int max_reports, const std::uint32_t* expected, int expected_count, bool* ok) {
    *ok = true;
    // A length that is not whole words is checked as padded with erased bytes, on a copy.
    const std::uint32_t padded = static_cast<std::uint32_t>((static_cast<std::uint64_t>(length) + 3) & ~3ull);
    std::vector<std::uint8_t> copy;
    if (padded != length) {
        copy.assign(padded, 0xFF);
        if (length > 0) std::memcpy(copy.data(), data, length);
        data = copy.data();
    }
    cm_target_set_event_callback(chip, verify_event_cb);

    errmsg_t error = nullptr;
    std::uint32_t done = 0;
    int reports = 0;
    while (done < padded && error == nullptr && reports < max_reports) {
        const std::uint32_t start = address + done;
        const std::uint32_t piece = std::min(padded - done, VERIFY_PIECE);
        g_mismatch.seen = false;
        error = cm_target_mem_verify(chip, start, static_cast<std::uint16_t>(piece / 4), data + done);
        std::uint32_t consumed = piece;
        if (g_mismatch.seen) {
            const std::uint32_t at = g_mismatch.address;
            const std::uint32_t offset = (at - start) & ~3u;
            ++reports;
            if (offset >= piece) {
                // A mismatch the chip placed outside the piece: nothing in the data to show.
                *ok = false;
                std::fprintf(stderr, "%08X - verify failed here\n", at);
            } else {
                const std::uint32_t word = start + offset;
                const std::uint32_t want = word_at(data + done + offset);
                std::uint32_t got = 0;
                bool fault = false;
                errmsg_t read_error = cm_target_mem_read_word(chip, word, &got, &fault);
                if (read_error != nullptr) {
                    *ok = false;
                    std::fprintf(stderr, "%08X - verify failed here\n", word);
                } else if (fault) {
                    *ok = false;
                    std::fprintf(stdout, "%08X = %08X (data) FAULT (memory) - verify fail\n", word, want);
                } else {
                    bool is_expected = false;
                    for (int i = 0; i < expected_count; ++i)
                        if (word == address + expected[i]) is_expected = true;
                    if (!is_expected) *ok = false;
                    std::fprintf(stdout, "%08X = %08X (data) %08X (memory) - verify %sfail\n", word, want, got,
                                 is_expected ? "expected " : "");
                }
                consumed = offset + 4;
            }
        }
        done += consumed;
    }
    std::fflush(stdout);
    return error;
}

namespace {

// ---- driver-based commands -------------------------------------------------------------------

// The offsets at which a Cortex part's image is expected to differ from flash: the vector
// table's checksum slot and its neighbours, and on parts named "ARM..." also offset 20.
int expected_offsets(std::uint32_t* out) {
    int n = 0;
    cm_chip_view_t view{};
    cm_target_chip_view(cm_context.chip, &view);
    if (view.cpuname != nullptr && std::strncmp(view.cpuname, "ARM", 3) == 0) out[n++] = 20;
    out[n++] = 28;
    out[n++] = 32;
    return n;
}

// Programs data, handing the driver whole words: a tail that is not one is padded with the
// driver's erased value on a copy, so the driver never reads past the caller's bytes.
errmsg_t program_data(Flash_program* program, std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                      bool verify, bool no_erase) {
    const std::uint32_t padded = static_cast<std::uint32_t>((static_cast<std::uint64_t>(length) + 3) & ~3ull);
    std::vector<std::uint8_t> copy;
    if (padded != length) {
        flash_params_t params{};
        const std::uint8_t empty = cm_target_driver_params(program, &params) == nullptr ? params.empty_val : 0xFF;
        copy.assign(padded, empty);
        if (length > 0) std::memcpy(copy.data(), data, length);
        data = copy.data();
    }
    return cm_target_flash_program(cm_context.chip, program, address, padded, data, verify, no_erase);
}

mox_value_t* run_flash_command(const cm_flash_command_t& c, mox_value_t* self, mox_state_t* st) {
    // 1. Argument types.
    mox_value_t* a1 = mox_arg(st, 1);
    if (!is_int(a1) && !(c.address_may_be_nul && is_nul(a1))) return syntax(st, self);
    if (is_int(a1) && !fits_32(st, a1, "flash address")) return syntax(st, self);
    const char* data = nullptr;
    std::size_t data_len = 0;
    std::int64_t length = 0;
    if (c.second == arg2_t::data) {
        if (!mox_string_text(mox_arg(st, 2), &data, &data_len)) return syntax(st, self);
        if (data_len > 0xFFFFFFFCu) return syntax(st, self);
        length = static_cast<std::int64_t>(data_len);
    } else if (c.second == arg2_t::length) {
        mox_value_t* a2 = mox_arg(st, 2);
        if (!is_int(a2)) return syntax(st, self);
        if (!fits_32(st, a2, "flash length")) return syntax(st, self);
        length = mox_int_value(a2);
    }
    const bool default_area = is_nul(a1);
    std::uint32_t address = default_area ? CM_DEFAULT_AREA : static_cast<std::uint32_t>(mox_int_value(a1));

    // 2. The area's driver.
    errmsg_t error = CM_ERR_NO_CHIP;
    Flash_program* program = nullptr;
    const std::int64_t open_length = c.second == arg2_t::none ? 0 : length;
    if (cm_context.chip != nullptr &&
        cm_open_program(default_area ? -1 : static_cast<std::int64_t>(address), open_length, &program)) {
        error = nullptr;
        // 3. A nil address means the default area.
        if (default_area) {
            cm_area_t area{};
            if (!cm_target_default_area(cm_context.chip, &area)) {
                error = CM_ERR_NO_FLASH;
            } else {
                address = area.base;
                if (c.op == flash_op_t::erase && length == -1) length = area.size;
            }
        }
    }

    // 4. The operation.
    bool ok = true;
    if (error == nullptr) {
        const std::uint32_t len32 = static_cast<std::uint32_t>(length);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        switch (c.op) {
        case flash_op_t::program:
            error = program_data(program, address, bytes, len32, c.verify, c.no_erase);
            break;
        case flash_op_t::verify: {
            std::uint32_t expected[3];
            const int n = expected_offsets(expected);
            error = verify_block_report(cm_context.chip, address, bytes, len32, VERIFY_REPORTS, expected, n, &ok);
            break;
        }
        case flash_op_t::erase:
            error = cm_target_flash_erase(cm_context.chip, program, address, len32);
            break;
        case flash_op_t::erase_all:
            error = cm_target_flash_erase_all(cm_context.chip, program, c.verify);
            break;
        case flash_op_t::blank_check:
            error = cm_target_flash_blank_check(cm_context.chip, program, address, len32);
            break;
        case flash_op_t::blank_check_all:
            error = cm_target_flash_blank_check(cm_context.chip, program, 0, 0xFFFFFFFFu);
            break;
        default:
            break;
        }
    }

    // 5. The outcome.
    return boolean(cm_set_lasterr(error) && ok);
}

// Image-file commands: the open driver is ended first, and the command-line operation
// prints its own progress and error lines (`cm.lasterr` is left as it was).
mox_value_t* run_file_command(const cm_flash_command_t& c, mox_value_t* self, mox_state_t* st) {
    const bool elf = c.second == arg2_t::elf_file;
    std::uint32_t base = 0;
    if (!elf) {
        mox_value_t* a1 = mox_arg(st, 1);
        if (!is_int(a1)) return syntax(st, self);
        if (!fits_32(st, a1, "flash address")) return syntax(st, self);
        base = static_cast<std::uint32_t>(mox_int_value(a1));
    }
    const char* raw = nullptr;
    std::size_t raw_len = 0;
    if (!mox_string_text(mox_arg(st, elf ? 1 : 2), &raw, &raw_len)) return syntax(st, self);
    if (cm_context.chip == nullptr || !cm_close_programs()) return &mox_null;
    // A name with a NUL inside names no file.
    const std::string path(raw, raw_len);
    const bool named = path.size() == std::strlen(path.c_str());
    switch (c.op) {
    case flash_op_t::load_file: {
        std::uint32_t bytes = 0;
        if (!named || !cm_target_load_file(cm_context.chip, path.c_str(), elf, base, &bytes)) return &mox_null;
        mox_value_t* n = mox_int_new(bytes);
        return n != nullptr ? n : &mox_null;
    }
    case flash_op_t::verify_file:
        return boolean(named && cm_target_verify_file(cm_context.chip, path.c_str(), elf, base));
    default:
        return boolean(named && cm_target_blank_check_file(cm_context.chip, path.c_str(), elf, base));
    }
}

mox_value_t* run_command(mox_value_t* self, mox_state_t* st) {
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    const auto& c = *reinterpret_cast<const cm_flash_command_t*>(fn->data);
    mox_value_t* result = is_file_command(c) ? run_file_command(c, self, st) : run_flash_command(c, self, st);
    // A Ctrl-C that ended the operation (or came while it ran) is handled now, inside this
    // line, as a pause's would be: the line ends there and its result is never used. The
    // open driver stays as it is and nothing here needs releasing.
    if (mox_signal_pending()) mox_signal_poll(st);
    return result;
}

using op = flash_op_t;
using arg = arg2_t;

// In the order `help cm` lists them: name, arguments, help, operation, second argument,
// address may be NULL, verify (mass erase for the erase-all forms), no erase.
const cm_flash_command_t FLASH_COMMANDS[] = {
    {"program", 2, "<addr> <data> - program data in the flash chip at address", op::program, arg::data, true, false,
     false},
    {"program_verify", 2, "<addr> <data> - program and verify data in flash", op::program, arg::data, true, true,
     false},
    {"program_noerase", 2, "<addr> <data> - program and verify data in flash (no erase)", op::program, arg::data, true,
     true, true},
    {"program_raw", 2, "<addr> <data> - program data to flash (no erase or verify)", op::program, arg::data, true,
     false, true},
    {"loadbin", 2, "<addr> <filename> - load binary file at flash address", op::load_file, arg::file, false, false,
     false},
    {"loadelf", 1, "<filename> - load ELF/AXF file to flash", op::load_file, arg::elf_file, false, false, false},
    {"verify", 2, "<addr> <data> - verify data corresponds with flash", op::verify, arg::data, true, false, false},
    {"verifybin", 2, "<addr> <filename> - test binary file corresponds with flash", op::verify_file, arg::file, false,
     false, false},
    {"verifyelf", 1, "<filename> - test areas in ELF/AXF file correspond with flash", op::verify_file, arg::elf_file,
     false, false, false},
    {"chiperase", 1, "NULL|<flashaddr> - mass erase the whole flash chip", op::erase_all, arg::none, true, true,
     false},
    {"eraseall", 1, "NULL|<flashaddr> - erase the whole flash chip (sector by sector)", op::erase_all, arg::none, true,
     false, false},
    {"erase", 2, "<addr> <len> - erase section of flash chip", op::erase, arg::length, true, false, false},
    {"blankcheckall", 1, "NULL|<flashaddr> - check the whole flash chip is blank)", op::blank_check_all, arg::none,
     true, false, false},
    {"blankcheck", 2, "<addr> <len> - check section of flash chip is blank", op::blank_check, arg::length, false,
     false, false},
    {"blankcheckbin", 2, "<addr> <filename> - test area of binary file is blank in flash", op::blank_check_file,
     arg::file, false, false, false},
    {"blankcheckelf", 1, "<filename> - test areas in ELF/AXF file are blank in flash", op::blank_check_file,
     arg::elf_file, false, false, false},
};

}  // namespace

void cm_add_flash_commands(mox_dir_t* dir) {
    for (const cm_flash_command_t& c : FLASH_COMMANDS)
        mox_add_fn_data(dir, c.name, c.help, run_command, c.arity, reinterpret_cast<intptr_t>(&c));
}
