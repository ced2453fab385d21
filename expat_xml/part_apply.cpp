// Applying the selected part information to the chip record. Texts from part files are
// cut to the widths of the chip's members; the chip copies every text it keeps, so the
// reader may go once the session step is done with it.
#include "expat_xml/part_apply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "expat_xml/part_search.h"
#include "expat_xml/xml_parse_info.h"
#include "stub_base/stub_log.h"

// Turns the description picked by the XML reader into the chip's own record. apply_part_info loads
// the file and copies names, reset kinds, clock flags and driver; enumerate_memory_regions then
// pairs memory instances with their definitions to build chip->regions, and apply_periph_link
// keeps the name of the peripheral file. apply_part_info has to run first, since the other two
// read the reader->infos it fills and the enumeration follows the instance order it sets. Each
// step returns null on success and an error text otherwise.
const char* const PART_ERR_PARSE = "Nc: Parsing XML chip information failed ";
const char* const PART_ERR_INFO_MISSING =
    "Nc: XML Error in part information file - information missing";
const char* const PART_ERR_ENUMERATION =
    "Nc: enumeration of memory regions in XML informatoin failed";

// The memtype is an index into the table, so 5 gives 8 (RAM) and 7 gives 16 (peripheral). From 9
// upwards the bounds check answers 0, unknown, instead of reading past the table.
uint32_t region_kind_of_memtype(uint32_t memtype) {
    static const uint32_t kinds[] = {0, 1, 2, 3, 4, 8, 9, 16, 17};
    return memtype < sizeof kinds / sizeof kinds[0] ? kinds[memtype] : 0;
}

// The two numberings differ, so values are mapped one by one; a value outside the enumeration
// counts as unknown.
uint32_t reset_kind_of(uint32_t v) {
    switch (v) {
    case RESET_ENUM_UNKNOWN: return RESET_KIND_UNKNOWN;
    case RESET_ENUM_NONE: return RESET_KIND_NONE;
    case RESET_ENUM_REAL: return RESET_KIND_REAL;
    case RESET_ENUM_FAKE: return RESET_KIND_FAKE;
    default: return RESET_KIND_UNKNOWN;
    }
}

template <std::size_t N>
static void put_text(char (&dst)[N], const char* src) {
    // N comes from the array itself, so the limit follows the member's declared size: version,
    // with 34 bytes, keeps at most 33 characters and its zero. Null is stored as an empty text.
    std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

const char* apply_part_info(chip_part_data_t* chip, XML_InfoListParse* reader, const char* vendor) {
    char path[PART_PATH_SIZE];
    char msg[PART_MSG_SIZE];
    path[0] = 0;
    // load_chip_xml has already reported the detailed message, so only the general text is
    // returned.
    if (!load_chip_xml(chip, reader, path, sizeof path, msg)) return PART_ERR_PARSE;
    if (reader->warned) {
        std::snprintf(msg, sizeof msg, "XML Warning from file %s: %s", path, reader->warning);
        part_report(chip, msg, 0, "Nc: %s\n");
    }
    // A file can parse well and still hold no info for this part, which leaves the list empty.
    part_info_t* info = reader->infos;
    if (info == nullptr) {
        std::snprintf(msg, sizeof msg, "XML Error in part info file %s: no matching info '%s'", path,
                      chip->part != nullptr ? chip->part : "");
        part_report(chip, msg, 0, "%s\n");
        return PART_ERR_INFO_MISSING;
    }
    chip->part_number = info->match_ID[0];
    // A driver already set, such as one from the command line, wins over the file's. The copy is
    // owned by the chip, so flash_driver stays valid after the reader is gone.
    if (chip->flash_driver == nullptr && info->flash_driver != nullptr) {
        std::free(chip->flash_driver_copy);
        chip->flash_driver_copy = strdup(info->flash_driver);
        chip->flash_driver = chip->flash_driver_copy;
    }
    put_text(chip->version, info->ver != nullptr ? info->ver : "unknown");
    const char* part_name = info->chip_name != nullptr ? info->chip_name : "????";
    const char* vendor_name = vendor != nullptr ? vendor : chip->vendor;
    std::snprintf(chip->full_name, sizeof chip->full_name, "%s %s", vendor_name, part_name);
    put_text(chip->part_name, part_name);
    put_text(chip->family, info->family != nullptr ? info->family : "????");
    if (chip->vendor[0] == 0 && info->vendor != nullptr) put_text(chip->vendor, info->vendor);
    chip->sys_reset_kind = reset_kind_of(info->sys);
    // An unknown core kind leaves the earlier value standing, whereas the system kind above is
    // overwritten in every case.
    if (info->core != RESET_ENUM_UNKNOWN) chip->core_reset_kind = reset_kind_of(info->core);
    chip->clock_accurate = info->is_accurate;
    chip->clock_changeable = info->changeable;
    if (chip->hooks.set_default_driver != nullptr)
        chip->hooks.set_default_driver(chip->hooks.ctx, chip->flash_driver);
    if (info->prog_flashes != nullptr || chip->flash_driver != nullptr) {
        chip->has_flash = 1;
        chip->has_flash_prog = 1;
    }
    // Moves each instance from the front of one list to the front of the other, so C, B, A becomes
    // A, B, C. Regions are later built in this order; a second pass over the same list would undo
    // it.
    mem_instance_t* reversed = nullptr;
    while (mem_instance_t* m = info->mem_instances) {
        info->mem_instances = m->next;
        m->next = reversed;
        reversed = m;
    }
    info->mem_instances = reversed;
    return nullptr;
}

const char* enumerate_memory_regions(chip_part_data_t* chip, XML_InfoListParse* reader,
                                     flash_region_fn callback, void* ctx) {
    mem_region_list_free(chip->regions);
    // Cleared at once because the next return would otherwise leave a pointer to freed regions.
    chip->regions = nullptr;
    part_info_t* info = reader != nullptr ? reader->infos : nullptr;
    if (info == nullptr) return PART_ERR_ENUMERATION;
    mem_region_t** tail = &chip->regions;
    bool ok = true;
    for (mem_instance_t* inst = info->mem_instances; inst != nullptr && ok; inst = inst->next) {
        if (inst->derived_from == nullptr) continue;
        mem_def_t* def = info->memories;
        while (def != nullptr && (def->id == nullptr || strcasecmp(def->id, inst->derived_from) != 0))
            def = def->next;
        // An instance without a matching definition is reported and skipped; it does not fail the
        // enumeration.
        if (def == nullptr) {
            char msg[PART_MSG_SIZE];
            std::snprintf(msg, sizeof msg, "Memory Instance %s: cannot find matching definition %s",
                          inst->id != nullptr ? inst->id : "", inst->derived_from);
            part_report(chip, msg, 0, "Nc: %s\n");
            continue;
        }
        auto* r = static_cast<mem_region_t*>(std::calloc(1, sizeof(mem_region_t)));
        if (r == nullptr) return PART_ERR_ENUMERATION;
        r->kind = region_kind_of_memtype(def->type);
        r->base = inst->location;
        // A size of 0 in the instance means none was given, and the definition's size applies.
        r->size = inst->size != 0 ? inst->size : def->size;
        r->is_ro = def->is_ro;
        r->is_wo = def->is_wo;
        r->is_volatile = def->is_volatile;
        r->can_program = def->can_program;
        put_text(r->name, inst->id);
        bool flash_like = r->kind == 2 || r->kind == 3 || r->kind == 4;
        if (inst->driver != nullptr) {
            // The text must fit with its zero, so 255 characters pass and 256 fail. Cutting it
            // would hand the callback another driver name.
            if (std::strlen(inst->driver) < sizeof r->driver) {
                put_text(r->driver, inst->driver);
                flash_like = true;
            } else {
                ok = false;  // the enumeration fails after this region
            }
        }
        *tail = r;
        // The region is linked before the callback runs, so a refused region stays in
        // chip->regions and is freed with the list.
        tail = &r->next;
        if (flash_like && ok && callback != nullptr && !callback(ctx, r->name, r->base, r->size, r->driver))
            ok = false;
    }
    return ok ? nullptr : PART_ERR_ENUMERATION;
}

const char* apply_periph_link(chip_part_data_t* chip, XML_InfoListParse* reader) {
    if (chip->hooks.dap_stride_setup != nullptr) {
        // An error here returns before periph_file is touched.
        if (const char* err = chip->hooks.dap_stride_setup(chip->hooks.ctx)) return err;
    }
    part_info_t* info = reader != nullptr ? reader->infos : nullptr;
    if (info != nullptr && info->link_href != nullptr) {
        std::free(chip->periph_file);
        chip->periph_file = strdup(info->link_href);
    }
    return nullptr;
}
