// Loaders of the chip's part description and peripheral register file: they find the file
// named by the directory entry or the part description on the part directories, read it
// with its grammar and hand the peripheral instances to the chip's register view.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "expat_xml/part_search.h"
#include "expat_xml/xml_parse_info.h"
#include "expat_xml/xml_reg.h"
#include "stub_base/dir_path.h"
#include "stub_base/stub_log.h"

namespace {

const char kTooLong[] =
    "XML Internal Error - no chip/processor XML file '%s' on path name is too long (%d > %d chars).";

// Finds name on the part directories; false after writing the failure into msg: not_found
// when no directory has it, else what (a kind of file) with the system's reason.
bool find_on_path(chip_part_data_t* chip, const char* name, char* path, std::size_t size,
                  char* msg, const char* not_found, const char* what) {
    errno = ENOENT;
    std::size_t n = chip->part_dirs != nullptr ? chip->part_dirs->FindPath(path, size, name, "rb") : 0;
    if (n == 0) {
        if (errno != ENOENT && errno != ENOMEM)
            std::snprintf(msg, PART_MSG_SIZE, "XML Error - can't open %s XML file '%s': %s.", what, name,
                          std::strerror(errno));
        else
            std::snprintf(msg, PART_MSG_SIZE, not_found, name);
        return false;
    }
    if (n >= size) {
        std::snprintf(msg, PART_MSG_SIZE, kTooLong, name, static_cast<int>(n), static_cast<int>(size));
        return false;
    }
    return true;
}

}  // namespace

bool load_chip_xml(chip_part_data_t* chip, XML_InfoListParse* reader, char* path,
                   std::size_t size, char* msg) {
    msg[0] = 0;
    bool ok = false;
    if (chip->part_file == nullptr) {
        std::snprintf(msg, PART_MSG_SIZE, "XML Error - no chip/processor XML file available.");
    } else if (find_on_path(chip, chip->part_file, path, size, msg,
                            "XML Error - no chip/processor XML file '%s' on path.", "chip/processor")) {
        if (parse_xml_file(reader, path)) {
            ok = true;
        } else {
            int n = std::snprintf(msg, PART_MSG_SIZE, "XML Error in directory file %s on line %d: ",
                                  path, reader->error_line);
            if (n >= 0 && static_cast<std::size_t>(n) < PART_MSG_SIZE)
                reader->FormatError(msg + n, PART_MSG_SIZE - n);
        }
    }
    if (!ok) part_report(chip, msg, 0, "Nx: %s\n");
    return ok;
}

bool load_peripheral_xml(chip_part_data_t* chip, XML_RegParse* reader,
                         periph_instance_t* instances, char* path, std::size_t size, char* msg) {
    msg[0] = 0;
    if (chip->periph_file == nullptr) return false;
    if (chip->part_dirs == nullptr) {
        msg_print(stderr, "Nx: xml - Internal Error - no path to XML files\n");
        return false;
    }
    if (!find_on_path(chip, chip->periph_file, path, size, msg,
                      "XML Error - no peripheral XML file '%s' on path.", "peripheral")) {
        part_report(chip, msg, 0, "Nc: %s\n");
        return false;
    }
    const part_view_hooks_t& h = chip->hooks;
    if (h.periph_xml_load == nullptr ||
        !h.periph_xml_load(h.ctx, path, chip->report, reader, instances, msg, PART_MSG_SIZE))
        return false;
    bool added = false;
    for (periph_def_t* def = reader->peripherals; def != nullptr; def = def->next) {
        periph_instance_t* next;
        for (periph_instance_t* inst = def->instances; inst != nullptr; inst = next) {
            next = inst->def_next;  // the view takes inst off the list
            bool from_part = inst->derived_from != nullptr;
            if (h.periph_add != nullptr && h.periph_add(h.ctx, def, inst, reader->enum_list, from_part))
                added = true;
        }
    }
    if (!added) return false;
    reader->enum_list = nullptr;  // now the register view's
    return true;
}

bool load_part_info(chip_part_data_t* chip) {
    if (chip->part_info_loaded) return false;
    auto* info = new XML_InfoListParse(chip->vendor, chip->part);
    auto* regs = new XML_RegParse();
    char path[PART_PATH_SIZE];
    char msg[PART_MSG_SIZE];
    bool loaded = load_chip_xml(chip, info, path, sizeof path, msg) && info->infos != nullptr &&
                  load_peripheral_xml(chip, regs, info->infos->periph_instances, path, sizeof path, msg);
    if (!loaded) {
        regs->Reset();
        delete regs;
        delete info;
        return false;
    }
    // The register view points into both readers' records: the chip keeps them.
    if (chip->kept_regs != nullptr) {
        chip->kept_regs->Reset();
        delete chip->kept_regs;
    }
    delete chip->kept_info;
    chip->kept_info = info;
    chip->kept_regs = regs;
    chip->part_info_loaded = 1;
    return true;
}
