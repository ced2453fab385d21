// The one-shot flash operations of the command line (--flash-load and its forms, verify,
// blank check, dump, erase, --area, --rst and --reset hard). Each finds the programmer of
// its range in the chip's flash-area list, opens it, runs one operation, ends it and
// reports the time taken.
#pragma once
#include <cstdint>

class Chip_supp;
class Flash_program;
typedef const char* errmsg_t;

constexpr std::uint32_t FLASH_UNSET = 0xFFFFFFFFu;  // --base / --size not given

// --area: base and size take the area's values where they are unset.
bool set_flash_area(Chip_supp* chip, const char* area, std::uint32_t* base, std::uint32_t* size);

// Writes an image file into flash. mass_allowed: a mass erase may be used; mass_requested:
// one is wanted; target_log: the GDB server's target log switch while writing; next
// (may be null) receives the next address after the last run; bytes (may be null) the bytes
// of the image written or found equal.
bool load_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base, bool mass_allowed,
               bool mass_requested, bool target_log, std::uint32_t* next, std::uint32_t* bytes = nullptr);
bool load_elf_file(Chip_supp* chip, const char* path, std::uint32_t base, bool mass_allowed, bool mass_requested,
                   bool target_log, std::uint32_t* next);
bool load_binary_file(Chip_supp* chip, const char* path, std::uint32_t base, bool mass_allowed,
                      bool mass_requested, bool target_log, std::uint32_t* next);

bool verify_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base);
bool blank_check_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base);
errmsg_t blank_check_range(Chip_supp* chip, std::uint32_t base, std::uint32_t size);
errmsg_t blank_check_all(Chip_supp* chip);
bool dump_flash(Chip_supp* chip, const char* path, std::uint32_t base, std::uint32_t size);
bool erase_flash(Chip_supp* chip, std::uint32_t base, bool mass);

// One run of flash for write_file: {base, buffer, length, next}.
struct flash_dump_run_t {
    std::uint32_t base;
    std::uint8_t* data;
    std::uint32_t length;
    std::uint32_t next;
};
typedef bool (*flash_dump_fn_t)(Chip_supp* chip, const flash_dump_run_t* run, void* context);
bool write_file(Chip_supp* chip, const char* path, std::uint32_t base, std::uint32_t length, flash_dump_fn_t fn,
                void* context);

// Compares length bytes of buffer with flash at address, through the programmer's verify
// (or the memory layer's without one), and lists the first 20 mismatching words. A length
// that is not a multiple of 4 compares a padded copy of the last word. progress may be null.
errmsg_t compare_with_flash(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                            const std::uint8_t* buffer, std::uint32_t length, bool* match, std::uint32_t* compared,
                            std::uint8_t pad, const char* name, const char* prefix, const char* progress);
// Lists the first 20 words of the range that are not blank.
errmsg_t list_non_blank(Chip_supp* chip, Flash_program* program, std::uint32_t address, std::uint32_t length,
                        const char* prefix);

// "Nt: Reset target (...)" and the start after load (halt: stay halted).
errmsg_t reset_target(Chip_supp* chip, int halt);
// --reset hard: pulses the reset line; exit code 0, 1 when the pulse failed, 3 when no connection.
int hard_wire_reset(Chip_supp* chip);
