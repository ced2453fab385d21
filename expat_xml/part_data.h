// What the chip object knows from part descriptions: the members the part search reads
// and writes, the part data applied to the chip, and the few calls into target access,
// flash areas and the register view that loading needs. The chip object holds one
// chip_part_data_t and plugs its own operations into part_view_hooks_t, so the search and
// the loaders run (and are tested) without a probe.
#pragma once
#include <cstddef>
#include <cstdint>

class DirPath;
class XML_InfoListParse;
class XML_RegParse;
struct periph_def_t;
struct periph_instance_t;
struct enum_def_t;

// Buffers of the part search: full paths and message texts.
constexpr std::size_t PART_PATH_SIZE = 1024;
constexpr std::size_t PART_MSG_SIZE = 1152;

// Receives every message of the part search and loaders; level 1 note, 0 warning.
typedef void (*part_report_fn)(const char* text, int level);

// One usable memory instance of the part description, in document order.
struct mem_region_t {
    mem_region_t* next;
    uint32_t kind;  // 0 unknown, 1 ROM, 2 flash, 3 EEPROM, 4 ext flash, 8 RAM, 9 ext RAM,
                    // 16 peripheral, 17 ext peripheral
    uint32_t base;
    uint32_t size;
    uint8_t is_ro, is_wo, is_volatile, can_program;
    char name[32];
    char driver[256];  // empty when the instance names none
};

// Calls out of the part loaders into the chip object. Each may be null: a null call does
// nothing (set_default_driver), succeeds (dap_stride_setup) or fails (periph_xml_load,
// periph_add), so a chip without a register view loads no peripherals.
struct part_view_hooks_t {
    void* ctx;
    // FlashAreaCache::SetDefaultDriver of the chip's flash-area table.
    void (*set_default_driver)(void* ctx, const char* driver);
    // Processor_memory::DapStrideSetup: null or an error text.
    const char* (*dap_stride_setup)(void* ctx);
    // periph_xml_load: reads the register file into reader with parse_xml_file, links
    // every instance of the list with XML_RegParse::LinkInstance and marks each listed
    // instance's derived_from as an empty heap text (strdup("")): the mark by which the
    // part description's instances are known.
    bool (*periph_xml_load)(void* ctx, const char* path, part_report_fn report,
                            XML_RegParse* reader, periph_instance_t* instances, char* msg,
                            std::size_t msg_size);
    // periph_init + periph_from_instance + Processor_registers::PrcPeriphAdd for one
    // instance attached to def: the view takes the instance off def's instance list
    // (def_next) and takes over the instance's own group list (groups, own_groups).
    bool (*periph_add)(void* ctx, periph_def_t* def, periph_instance_t* inst,
                       enum_def_t* enums, bool from_part);
};

// Reset kinds as the chip stores them.
enum : uint32_t { RESET_KIND_NONE = 0, RESET_KIND_UNKNOWN = 1, RESET_KIND_FAKE = 2,
                  RESET_KIND_REAL = 3 };

struct chip_part_data_t {
    // Part search and loading.
    char* part;                // part name (heap) or none; set from a default chip
    char vendor[64];           // at most 63 characters
    DirPath* part_dirs;        // directories searched, in order (not owned)
    part_report_fn report;     // or none: messages printed through the writer
    char* part_file;           // xml_file of the directory entry (heap) or none
    char* periph_file;         // href of the part description's link (heap) or none
    uint8_t part_info_loaded;  // load_part_info has loaded the register view

    // Part data applied to the chip.
    uint32_t part_number;
    const char* flash_driver;  // default flash driver: the command line's text (not
                               // owned) or flash_driver_copy
    char* flash_driver_copy;   // the part description's driver, copied
    char version[34];
    char part_name[32];
    char full_name[256];
    char family[64];
    uint32_t sys_reset_kind;
    uint32_t core_reset_kind;
    uint8_t clock_accurate;
    uint8_t clock_changeable;
    uint8_t has_flash;
    uint8_t has_flash_prog;
    mem_region_t* regions;

    part_view_hooks_t hooks;

    // Readers of load_part_info whose records the register view points into; released
    // with the chip.
    XML_InfoListParse* kept_info;
    XML_RegParse* kept_regs;
};

// Zeroes the record.
void chip_part_data_init(chip_part_data_t* chip);
// Frees the part name, file names, driver copy, regions and kept readers.
void chip_part_data_release(chip_part_data_t* chip);
// Sets the part name (a heap copy; null clears it).
void chip_part_data_set_part(chip_part_data_t* chip, const char* part);
// Sets the vendor text, cut to 63 characters.
void chip_part_data_set_vendor(chip_part_data_t* chip, const char* vendor);
// Frees the region list.
void mem_region_list_free(mem_region_t* list);
