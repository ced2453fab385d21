// The command-line flash-region table: regions named by --region options (and later the
// part description's flash memories), kept in one fixed block owned by the option records
// and handed to the chip object's flash areas once per session.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int FLASH_REGIONS_MAX = 32;
constexpr int FLASH_REGION_NAME_MAX = 32;  // including the terminator

struct flash_region_t {
    char name[FLASH_REGION_NAME_MAX];
    char driver_path[1024];
    const char* driver;  // as given (not copied); null = none
    uint32_t base;
    uint32_t size;
};

struct flash_regions_t {
    bool clear_others;
    uint32_t count;
    flash_region_t entries[FLASH_REGIONS_MAX];
    // Entries before this one came from the command line; those after it from the part
    // description of the current session (their texts live as long as its chip object).
    uint32_t session_start;
    bool session_started;
};

class Chip_supp;
class Flash_program;

flash_regions_t* flash_regions_new();
// Frees *table and sets it to null.
void flash_regions_free(flash_regions_t** table);
void flash_regions_clear(flash_regions_t* table);
bool flash_regions_clear_others(const flash_regions_t* table);
bool flash_regions_add(flash_regions_t* table, const char* name, std::size_t name_length,
                       const char* driver, uint32_t base, uint32_t size);
bool flash_regions_parse(flash_regions_t* table, const char* spec);
// Called before a session adds the part description's flash memories: the entries the
// previous session added from its part description are dropped.
void flash_regions_begin_session(flash_regions_t* table);
// Appends "--region-clear " and one "--region \"name,0x..,0x..,driver\" " per entry to
// the terminated text in buf, keeping it within size bytes; false when it was cut.
bool flash_regions_format_options(const flash_regions_t* table, char* buf, std::size_t size);
// The flash programmer of one flash region: the driver image at path (a file name of
// driver) for [base, base + size); failures are reported and give false.
bool flash_program_create(Chip_supp* chip, Flash_program** program, const char* driver, const char* path,
                          std::uint32_t base, std::uint32_t size);
// Hands the table to the chip object's flash areas; true when every entry registered.
bool flash_regions_register(flash_regions_t* table, Chip_supp* chip);
// Lists the chip's flash areas as --region options and the default area; false without
// a chip. printer has the shape of fprintf and writes to stderr.
typedef int (*flash_print_fn_t)(FILE* stream, const char* format, ...);
bool print_flash_regions(flash_print_fn_t printer, const char* prefix, Chip_supp* chip);
