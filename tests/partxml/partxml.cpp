// Test driver of the part-description reader: runs the directory search and lookup, a
// grammar over one file, the part data applied to a chip record, the memory regions and
// the register-file instances, and prints what came out, one fact per line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "expat_xml/part_apply.h"
#include "expat_xml/part_search.h"
#include "expat_xml/xml_lookup.h"
#include "expat_xml/xml_parse_info.h"
#include "expat_xml/xml_reg.h"
#include "stub_base/dir_path.h"

namespace {

struct options_t {
    std::vector<const char*> dirs;
    const char* part = nullptr;
    const char* vendor = "Bralt";
    const char* flash_driver = nullptr;
    std::vector<const char*> rest;
};

int usage() {
    std::fprintf(stderr,
                 "usage: partxml find|info|regions [-x dir]... [-p part] [--vendor v] [--flash-driver f]\n"
                 "       partxml parse lookup|info|reg <file> [-p part] [--vendor v]\n"
                 "       partxml periph <file>\n");
    return 2;
}

bool parse_options(int argc, char** argv, int first, options_t* o) {
    for (int i = first; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-x" && has_value)
            o->dirs.push_back(argv[++i]);
        else if (a == "-p" && has_value)
            o->part = argv[++i];
        else if (a == "--vendor" && has_value)
            o->vendor = argv[++i];
        else if (a == "--flash-driver" && has_value)
            o->flash_driver = argv[++i];
        else if (a.size() > 1 && a[0] == '-')
            return false;
        else
            o->rest.push_back(argv[i]);
    }
    return true;
}

std::string g_default_driver = "(unset)";
void record_default_driver(void*, const char* driver) { g_default_driver = driver != nullptr ? driver : "(none)"; }

bool print_flash_region(void*, const char* name, uint32_t base, uint32_t size, const char* driver) {
    std::printf("flash_region name=%s base=0x%X size=0x%X driver=%s\n", name, base, size, driver);
    return true;
}

// The search and lookup the chip object runs before it loads the part description.
bool find_part(chip_part_data_t* chip, const options_t& o) {
    char path[PART_PATH_SIZE];
    bool found = find_directory_xml(chip, path, sizeof path, o.vendor);
    XML_LookupParse lookup(o.vendor);
    const char* xml_file = find_part_xml(chip, &lookup, found ? path : nullptr, o.vendor, true);
    if (xml_file == nullptr) {
        std::printf("xml_file: (none)\n");
        return false;
    }
    std::free(chip->part_file);
    chip->part_file = strdup(xml_file);
    std::printf("xml_file: %s\n", xml_file);
    if (chip->part != nullptr) std::printf("part: %s\n", chip->part);
    return true;
}

int run_chip(const char* mode, const options_t& o) {
    DirPath* dirs = new_dir_path('/', ':', 16);
    for (const char* d : o.dirs) dirs->AddDir(d);
    chip_part_data_t chip;
    chip_part_data_init(&chip);
    chip.part_dirs = dirs;
    chip_part_data_set_part(&chip, o.part);
    chip_part_data_set_vendor(&chip, o.vendor);
    chip.flash_driver = o.flash_driver;
    chip.core_reset_kind = 0xFF;  // shows whether the part data changed it
    chip.hooks.set_default_driver = record_default_driver;
    int rc = 1;
    if (std::strcmp(mode, "find") == 0) {
        rc = find_part(&chip, o) ? 0 : 1;
    } else if (find_part(&chip, o)) {
        XML_InfoListParse info(o.vendor, chip.part);
        const char* err = apply_part_info(&chip, &info, o.vendor);
        if (err != nullptr) {
            std::printf("result: %s\n", err);
        } else if (std::strcmp(mode, "info") == 0) {
            apply_periph_link(&chip, &info);
            std::printf("part_number=0x%X\nversion=%s\npart_name=%s\nfull_name=%s\nfamily=%s\n"
                        "vendor=%s\nsys_reset_kind=%u\ncore_reset_kind=%u\nclock_accurate=%u\n"
                        "clock_changeable=%u\nhas_flash=%u\nhas_flash_prog=%u\nflash_driver=%s\n"
                        "default_driver=%s\nperiph_file=%s\n",
                        chip.part_number, chip.version, chip.part_name, chip.full_name, chip.family,
                        chip.vendor, chip.sys_reset_kind, chip.core_reset_kind, chip.clock_accurate,
                        chip.clock_changeable, chip.has_flash, chip.has_flash_prog,
                        chip.flash_driver != nullptr ? chip.flash_driver : "(none)",
                        g_default_driver.c_str(),
                        chip.periph_file != nullptr ? chip.periph_file : "(none)");
            rc = 0;
        } else {
            const char* e = enumerate_memory_regions(&chip, &info, print_flash_region, nullptr);
            for (mem_region_t* r = chip.regions; r != nullptr; r = r->next)
                std::printf("region name=%s kind=%u base=0x%X size=0x%X ro=%u wo=%u volatile=%u "
                            "program=%u driver=%s\n",
                            r->name, r->kind, r->base, r->size, r->is_ro, r->is_wo, r->is_volatile,
                            r->can_program, r->driver);
            std::printf("result: %s\n", e != nullptr ? e : "ok");
            rc = e != nullptr ? 1 : 0;
        }
    }
    chip_part_data_release(&chip);
    delete dirs;
    return rc;
}

int report_parse(XML_BaseParse* r, bool ok) {
    if (ok) {
        std::printf("OK\n");
        if (r->warned) std::printf("warning: %s\n", r->warning);
        return 0;
    }
    char text[PART_MSG_SIZE];
    r->FormatError(text, sizeof text);
    std::printf("line %d: %s\n", r->error_line, text);
    return 1;
}

int run_parse(const options_t& o) {
    if (o.rest.size() != 2) return usage();
    std::string grammar = o.rest[0];
    const char* file = o.rest[1];
    if (grammar == "lookup") {
        XML_LookupParse r(o.vendor);
        int rc = report_parse(&r, parse_xml_file(&r, file));
        for (dir_board_t* b = r.boards; rc == 0 && b != nullptr; b = b->next)
            std::printf("board %s %s\n", b->name ? b->name : "-", b->xml_file ? b->xml_file : "-");
        for (dir_chip_t* c = r.chips; rc == 0 && c != nullptr; c = c->next)
            std::printf("chip %s %s\n", c->name ? c->name : "-", c->xml_file ? c->xml_file : "-");
        return rc;
    }
    if (grammar == "info") {
        XML_InfoListParse r(o.vendor, o.part);
        int rc = report_parse(&r, parse_xml_file(&r, file));
        for (part_info_t* i = r.infos; rc == 0 && i != nullptr; i = i->next)
            std::printf("info %s\n", i->name ? i->name : "-");
        return rc;
    }
    if (grammar == "reg") {
        XML_RegParse r;
        int rc = report_parse(&r, parse_xml_file(&r, file));
        r.Reset();
        return rc;
    }
    return usage();
}

const char* text_or_dash(const char* s) { return s != nullptr ? s : "-"; }

int run_periph(const options_t& o) {
    if (o.rest.size() != 1) return usage();
    XML_RegParse r;
    if (report_parse(&r, parse_xml_file(&r, o.rest[0])) != 0) {
        r.Reset();
        return 1;
    }
    std::vector<periph_def_t*> defs;
    for (periph_def_t* d = r.peripherals; d != nullptr; d = d->next) defs.insert(defs.begin(), d);
    for (periph_def_t* d : defs) {
        std::vector<periph_instance_t*> insts;
        for (periph_instance_t* i = d->instances; i != nullptr; i = i->def_next) insts.insert(insts.begin(), i);
        for (periph_instance_t* i : insts) {
            std::printf("instance %s of %s base=0x%X location=%s\n", text_or_dash(i->id), text_or_dash(d->id),
                        i->base, text_or_dash(i->location));
            for (reg_group_t* g = i->groups; g != nullptr; g = g->next) {
                std::printf("  group %s\n", g->id != nullptr ? g->id : "(head)");
                for (reg_def_t* reg = g->registers; reg != nullptr; reg = reg->next) {
                    std::printf("    register %s offset=0x%X size=%u format=%u enum=%u\n", text_or_dash(reg->id),
                                reg->offset, reg->size, reg->format, reg->enum_ref);
                    for (reg_field_t* f = reg->fields; f != nullptr; f = f->next)
                        std::printf("      field %s [%u:%u] format=%u enum=%u\n", text_or_dash(f->id),
                                    f->offset[1], f->offset[0], f->format, f->enum_ref);
                }
            }
        }
    }
    r.Reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    dup2(1, 2);  // messages and results in one ordered stream
    setvbuf(stdout, nullptr, _IONBF, 0);
    options_t o;
    if (!parse_options(argc, argv, 2, &o)) return usage();
    std::string mode = argv[1];
    if (mode == "find" || mode == "info" || mode == "regions") return run_chip(argv[1], o);
    if (mode == "parse") return run_parse(o);
    if (mode == "periph") return run_periph(o);
    return usage();
}
