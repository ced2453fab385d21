// What the `cm` commands read and do on the session's objects (the chip object, its probe
// interface, its flash areas and their programmers), as plain calls. The commands' rules,
// records and texts stay in cm_dir.cpp; this layer only reaches the debug server's objects.
#pragma once
#include <cstdint>
#include <string>

#include "flash_bralt/flash_params.h"
#include "stub_base/flash_image_runs.h"
#include "processor/mem_ap.h"

class Chip_supp;
class Flash_program;
typedef const char* errmsg_t;

// The chip object's identity and abilities as the chip record shows them. Texts are null
// when the chip has none.
struct cm_chip_view_t {
    const char* family;
    const char* version;
    const char* name;
    const char* target;
    const char* cpufamily;
    const char* cpuname;
    std::uint32_t cpuid;
    int rev;
    int revmin;
    int irqs;
    int cpuno;
    bool is_le;
    bool running_mem;
    bool running_brk;
    bool running_watch;
    bool has_flash;
    bool has_fp;
    std::uint32_t systick_cal;
    const char* fpuname;
    const char* xml_chip_file;
    const char* xml_periph_file;
};

// One flash area: its programmer, name (null when unnamed), range and driver file name.
struct cm_area_t {
    Flash_program* program;
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    const char* driver;
    bool is_default;
};

// A flash programmer's driver name and device range.
struct cm_driver_view_t {
    const char* name;
    std::uint32_t flash_addr;
    std::uint32_t flash_len;
};

// Address meaning "the default area".
constexpr std::uint32_t CM_DEFAULT_AREA = 0xFFFFFFFFu;

void cm_target_chip_view(Chip_supp* chip, cm_chip_view_t* view);
// The crystal/PLL description (empty without a chip-support plug-in).
std::string cm_target_xtal_pll(Chip_supp* chip);
// The probe list (only probes with SWV when swv): count and text, or the listing's error.
errmsg_t cm_target_probe_list(Chip_supp* chip, bool swv, int* count, std::string* text);
bool cm_target_attach_only(Chip_supp* chip);
bool cm_target_is_stopped(Chip_supp* chip);
bool cm_target_running_mem(Chip_supp* chip);
// Resets the target (and halts it when asked), printing the reset note.
errmsg_t cm_target_reset(Chip_supp* chip, bool halt);

// Each flash area in order while fn answers true.
typedef bool (*cm_area_fn)(const cm_area_t& area, void* context);
void cm_target_areas(Chip_supp* chip, cm_area_fn fn, void* context);
// The default area (the first one when none is set); false without areas.
bool cm_target_default_area(Chip_supp* chip, cm_area_t* area);
// The first area overlapping [address, address + length); false when there is none.
bool cm_target_find_area(Chip_supp* chip, std::uint32_t address, std::uint32_t length, cm_area_t* area);
// The programmer of the area holding the whole range (CM_DEFAULT_AREA: the default area's).
Flash_program* cm_target_program_for(Chip_supp* chip, std::uint32_t address, std::uint32_t length);
// Starts program, ending the open one first.
errmsg_t cm_target_open(Chip_supp* chip, Flash_program* program);
// Ends the open programmer.
errmsg_t cm_target_end_current(Chip_supp* chip);
bool cm_target_is_open_at(Chip_supp* chip, std::uint32_t address);

void cm_target_driver_view(Flash_program* program, cm_driver_view_t* view);
errmsg_t cm_target_driver_params(Flash_program* program, flash_params_t* params);
// The sector holding address: its size, start, index and locked flag; false when none.
bool cm_target_sector_at(Flash_program* program, std::uint32_t address, std::uint32_t* size,
                         std::uint32_t* start, std::uint32_t* index, bool* locked);

// Flash operations on the open programmer (Flash_program's own calls on the chip).
errmsg_t cm_target_flash_program(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                                 std::uint32_t length, const std::uint8_t* data, bool verify, bool no_erase);
errmsg_t cm_target_flash_erase(Chip_supp* chip, Flash_program* program, std::uint32_t address, std::uint32_t length);
errmsg_t cm_target_flash_erase_all(Chip_supp* chip, Flash_program* program, bool mass);
errmsg_t cm_target_flash_blank_check(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                                     std::uint32_t length);

// The chip's MEM-AP: its transfer-event callback, a verify of count words against expected
// and one word read at once (fault set on a bus fault).
void cm_target_set_event_callback(Chip_supp* chip, mem_event_fn_t fn);
errmsg_t cm_target_mem_verify(Chip_supp* chip, std::uint32_t address, std::uint16_t count, const void* expected);
errmsg_t cm_target_mem_read_word(Chip_supp* chip, std::uint32_t address, std::uint32_t* value, bool* fault);

// Blocks of count items of size 1, 2 or 4 bytes; each call runs to completion.
errmsg_t cm_target_mem_read(Chip_supp* chip, std::uint32_t address, std::uint16_t count, std::uint8_t size,
                            void* dest);
errmsg_t cm_target_mem_write(Chip_supp* chip, std::uint32_t address, std::uint16_t count, std::uint8_t size,
                             const void* src);
// Single words queued in the MEM-AP's batch: a write, and a read whose value is stored at
// dest when the batch runs (dest must stay in place until then).
errmsg_t cm_target_mem_queue_write_word(Chip_supp* chip, std::uint32_t address, std::uint32_t value);
errmsg_t cm_target_mem_queue_read_word(Chip_supp* chip, std::uint32_t address, std::uint32_t* dest);
// Runs the queued batch; fault is set when it met a bus fault, and the batch then fails
// with the chip's fault text.
errmsg_t cm_target_mem_flush(Chip_supp* chip, bool* fault);
// The chip's text for a batch that met a bus fault, naming the batch's last transfer.
errmsg_t cm_target_mem_fault_text(Chip_supp* chip);

// The loadable contents of an ELF file: merged in ascending address order (touching
// segments joined), or segment by segment (executable ones first). Both print their own
// "Et:" lines for a file they cannot read and stop when fn answers false.
bool cm_target_elf_chunks(Chip_supp* chip, const char* path, image_run_fn_t fn, void* context);
bool cm_target_elf_segments(Chip_supp* chip, const char* path, image_run_fn_t fn, void* context);

// The command-line flash operations on an image file (base ignored for ELF files); they
// print their own progress and error lines. bytes: what the load wrote or found equal.
bool cm_target_load_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base, std::uint32_t* bytes);
bool cm_target_verify_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base);
bool cm_target_blank_check_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base);
