// The target information report: identity, memory, probe and peripherals of the session's
// chip, written once per "monitor info" into the caller's buffer (layout in the header).
#include "gdb_stub_exe/target_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "flash_bralt/flash_areas.h"
#include "processor/chip_supp.h"
#include "processor/emu_if_pellow.h"
#include "processor/periph_view.h"

namespace {

// Bounded appender: writes what fits and keeps the text terminated.
struct Out {
    // The caller owns the buffer, which must hold size bytes for as long as this object is used.
    char* buf;
    std::size_t size;
    // Characters written so far, without the terminator; stays at or below size - 1.
    std::size_t used = 0;

    // The implicit object pointer is argument 1, so the format counts as argument 2 and its values
    // start at 3.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // With only the terminator's byte left there is nothing to add, so once the buffer is full
        // later calls return at once.
        if (size == 0 || used + 1 >= size) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf + used, size - used, format, args);
        va_end(args);
        if (n < 0) return;
        // vsnprintf returns the length the whole text needed, not what it stored. With size 8,
        // used 5 and a 6-character text, only 2 characters and the terminator fit, so used becomes
        // 5 + 3 - 1 = 7 rather than 11.
        used += static_cast<std::size_t>(n) < size - used ? static_cast<std::size_t>(n) : size - used - 1;
    }
    // Text with the XML special characters escaped.
    void escaped(const char* text) {
        // A null text is written as an empty one, so callers may pass optional names directly.
        for (const char* p = text != nullptr ? text : ""; *p != 0; ++p) {
            switch (*p) {
            case '<': add("&lt;"); break;
            case '>': add("&gt;"); break;
            case '&': add("&amp;"); break;
            case '"': add("&quot;"); break;
            // Going through "%c" keeps a percent sign in the text from being read as a format.
            default: add("%c", *p); break;
            }
        }
    }
};

const char* region_kind_name(std::uint32_t kind) {
    switch (kind) {
    case 1: return "ROM";
    case 2: return "Flash";
    case 3: return "EEPROM";
    case 4: return "ExtFlash";
    case 8: return "RAM";
    case 9: return "ExtRAM";
    case 16: return "Peripheral";
    case 17: return "ExtPeripheral";
    default: return "Unknown";
    }
}

// Selects the regions flash_part lists when no flash areas are registered; external flash counts,
// RAM and ROM do not.
bool is_flash_kind(std::uint32_t kind) { return kind == 2 || kind == 3 || kind == 4; }

// Address of the region's last byte: base 0x08000000 with size 0x20000 gives 0x0801FFFF. An empty
// region gives its base, not the address before it.
std::uint32_t region_last(const mem_region_t* r) { return r->size != 0 ? r->base + (r->size - 1) : r->base; }

// The value after "Serial Number:" in the probe's description, into out.
void serial_from(const char* description, char* out, std::size_t size) {
    // Set first so that a description without the label yields an empty string; size must be at
    // least 1.
    out[0] = 0;
    const char* p = std::strstr(description, "Serial Number:");
    if (p == nullptr) return;
    p += std::strlen("Serial Number:");
    while (*p == ' ' || *p == '\t') ++p;
    // The value runs to the end of its line, less trailing blanks: "Serial Number:  AB12 "
    // followed by a line break gives "AB12".
    std::size_t n = 0;
    while (p[n] != 0 && p[n] != '\n' && p[n] != '\r') ++n;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    // A longer value is cut to leave room for the terminator.
    if (n >= size) n = size - 1;
    std::memcpy(out, p, n);
    out[n] = 0;
}

// The processor's name from its CPUID part number, else the name the connect gave it.
const char* processor_name(Chip_supp* chip) {
    const char* name = Processor::PartName(chip->cpuid);
    // The lookup's "<unknown>" text counts as no name, just like null, so the name from the
    // connect still gets its chance.
    if (name != nullptr && std::strcmp(name, "<unknown>") != 0) return name;
    return chip->cpuname[0] != 0 ? chip->cpuname : "<unknown>";
}

void identity_part(Out& o, Chip_supp* chip, bool mi) {
    if (mi) {
        o.add(" <processor determined=\"detected\">\n  <name>");
        o.escaped(processor_name(chip));
        o.add("</name>\n  <revision>r%dp%d</revision>\n  <id>0x%08X</id>\n  <family>", chip->rev, chip->revmin,
              chip->cpuid);
        o.escaped(chip->cpufamily);
        o.add("</family>\n  <part>");
        o.escaped(chip->chipname);
        o.add("</part>\n");
        for (int i = 0; i < 16; ++i) {
            // The register texts are fetched by index, and the first null ends them even if fewer
            // than 16 were given.
            const char* xml = chip->PrcRegFormatXml(i);
            if (xml == nullptr) break;
            // These texts are already XML and go in unescaped; "%s" keeps percent signs in them
            // from acting as a format.
            o.add("%s", xml);
        }
        o.add(" </processor>\n");
        return;
    }
    o.add("Target: %s\n", chip->chipname[0] != 0 ? chip->chipname : "(unnamed)");
    o.add("  Processor: %s r%dp%d, ID 0x%08X, family %s\n", processor_name(chip),
          chip->rev, chip->revmin, chip->cpuid, chip->cpufamily[0] != 0 ? chip->cpufamily : "<unknown>");
}

void memory_part(Out& o, Chip_supp* chip, bool mi) {
    o.add(mi ? " <memory>\n" : "Memory regions:\n");
    for (const mem_region_t* r = chip->Regions(); r != nullptr; r = r->next) {
        if (mi) {
            o.add("  <region kind=\"%s\" name=\"", region_kind_name(r->kind));
            o.escaped(r->name);
            o.add("\" base=\"0x%08X\" size=\"0x%X\"/>\n", r->base, r->size);
        } else {
            // The text form shows the inclusive last address and whole kilobytes, rounded down:
            // 0x20000 bytes print as 128KB and 512 bytes as 0KB. The XML form carries the exact
            // byte count.
            o.add("  %-10s 0x%08X-0x%08X %8uKB %s\n", region_kind_name(r->kind), r->base, region_last(r),
                  r->size / 1024, r->name);
        }
    }
    if (mi) o.add(" </memory>\n");
}

// Carries the appender and the output form through the single context pointer of the area
// callback.
struct area_ctx_t {
    Out* o;
    bool mi;
};

// Both sources of flash_part, registered areas and plain memory regions, print through here, so
// their lines have the same layout.
void flash_area_line(Out& o, bool mi, const char* name, std::uint32_t base, std::uint32_t size, const char* driver,
                     bool is_default) {
    // The text branch reads driver[0], so null has to become an empty string first.
    if (driver == nullptr) driver = "";
    if (mi) {
        o.add("  <area name=\"");
        o.escaped(name);
        o.add("\" base=\"0x%08X\" size=\"0x%X\" driver=\"", base, size);
        o.escaped(driver);
        o.add("\"%s/>\n", is_default ? " default=\"true\"" : "");
    } else {
        o.add("  0x%08X-0x%08X %s driver %s%s\n", base, size != 0 ? base + (size - 1) : base, name != nullptr ? name : "",
              driver[0] != 0 ? driver : "(none)", is_default ? " (default)" : "");
    }
}

void flash_part(Out& o, Chip_supp* chip, bool mi) {
    o.add(mi ? " <flash_areas>\n" : "Flash areas:\n");
    if (chip->flash_areas.HasAreas()) {
        area_ctx_t ctx{&o, mi};
        chip->flash_areas.ForEach(
            [](Flash_program*, const char* name, std::uint32_t base, std::uint32_t size, const char* driver,
               bool is_default, void* context) {
                auto* c = static_cast<area_ctx_t*>(context);
                flash_area_line(*c->o, c->mi, name, base, size, driver, is_default);
                return true;
            },
            &ctx);
        if (mi) o.add(" </flash_areas>\n");
        return;
    }
    // No programmers registered yet: the part's flash memories with their drivers.
    for (const mem_region_t* r = chip->Regions(); r != nullptr; r = r->next) {
        if (!is_flash_kind(r->kind)) continue;
        // The region's own driver wins, then the chip's default; with neither, the empty string
        // prints as "(none)" in text and as an empty attribute in XML.
        const char* driver = r->driver[0] != 0 ? r->driver
                             : chip->default_flash_driver != nullptr ? chip->default_flash_driver
                                                                     : "";
        // No region is marked as the default here, since that mark comes from the registered
        // areas.
        flash_area_line(o, mi, r->name, r->base, r->size, driver, false);
    }
    if (mi) o.add(" </flash_areas>\n");
}

void emulator_part(Out& o, Chip_supp* chip, bool mi) {
    Emu_if* emu = chip->mEmu;
    // Zero-filled, so the description reads as an empty string if no probe details are fetched,
    // and the serial search and line loop below still have terminated text.
    std::vector<char> description(Emu_if_pellow::DESCRIPTION_BYTES + 1, '\0');
    int speed = 0;
    // The cast gives null both for another kind of probe interface and for no interface at all;
    // description and speed then keep their initial values.
    if (auto* pellow = dynamic_cast<Emu_if_pellow*>(emu))
        pellow->ProbeDetails(description.data(), description.size(), &speed);
    char serial[129];
    serial_from(description.data(), serial, sizeof serial);
    // A missing interface, a null name and an empty name all report "none".
    const char* wire = emu != nullptr && emu->wire_name != nullptr && emu->wire_name[0] != 0 ? emu->wire_name : "none";
    const std::uint32_t dp_id = emu != nullptr ? emu->dp_id : 0;
    if (mi) {
        o.add(" <emulator>\n  <description>");
        o.escaped(description.data());
        o.add("</description>\n  <serial>");
        o.escaped(serial);
        o.add("</serial>\n  <wire>");
        o.escaped(wire);
        // An unknown speed appears here as 0, whereas the text form says "speed unknown".
        o.add("</wire>\n  <speed_khz>%d</speed_khz>\n  <dp_id>0x%08X</dp_id>\n </emulator>\n", speed, dp_id);
        return;
    }
    o.add("Emulator:\n");
    if (description[0] == 0) o.add("  (no probe description)\n");
    // Splits the description at line feeds to indent each line. Empty lines are dropped, and a
    // last line without a line feed is printed before the loop ends: "A", an empty line and "B"
    // give two lines.
    for (const char* line = description.data(); *line != 0;) {
        const char* end = std::strchr(line, '\n');
        const int n = end != nullptr ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
        if (n > 0) o.add("  %.*s\n", n, line);
        if (end == nullptr) break;
        line = end + 1;
    }
    if (speed > 0)
        o.add("  Wire: %s, speed %d kHz, DP ID 0x%08X\n", wire, speed, dp_id);
    else
        o.add("  Wire: %s, speed unknown, DP ID 0x%08X\n", wire, dp_id);
}

void peripheral_part(Out& o, Chip_supp* chip, bool mi) {
    // Collecting the pointers first gives the count for the heading and lets a singly linked list
    // be walked backwards.
    std::vector<periph_t*> list;
    for (periph_t* p = chip->periphs; p != nullptr; p = p->next) list.push_back(p);
    if (mi)
        o.add(" <peripherals count=\"%d\">\n", static_cast<int>(list.size()));
    else
        o.add("Peripherals (%d):\n", static_cast<int>(list.size()));
    // The list is kept newest first: the report shows them in the order they were defined.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        periph_t* p = *it;
        // A peripheral without a condition counts as enabled; otherwise its condition is evaluated
        // anew for each report.
        const bool enabled = p->condition == nullptr || periph_eval(p, p->condition);
        if (mi) {
            o.add("  <peripheral name=\"");
            o.escaped(p->name);
            o.add("\" base=\"0x%08X\" enabled=\"%s\">", p->base, enabled ? "true" : "false");
            o.escaped(p->description);
            o.add("</peripheral>\n");
        } else {
            o.add("  %c%-16s @0x%08X %s\n", enabled ? '+' : '-', p->name != nullptr ? p->name : "", p->base,
                  p->description != nullptr ? p->description : "");
        }
    }
    if (mi) o.add(" </peripherals>\n");
}

}  // namespace

std::size_t target_report(Chip_supp* chip, bool mi, char* buffer, std::size_t size, bool identity,
                          bool memory_regions, bool flash_areas, bool emulator, bool peripherals) {
    if (buffer == nullptr || size == 0) return 0;
    // Terminated before the chip is checked, so a null chip leaves the caller an empty string and
    // a length of 0.
    buffer[0] = 0;
    if (chip == nullptr) return 0;
    Out o{buffer, size};
    // The parts follow in a fixed order whatever the caller selects, and the XML root element is
    // written even when no part is selected.
    if (mi) o.add("<target_info>\n");
    if (identity) identity_part(o, chip, mi);
    if (memory_regions) memory_part(o, chip, mi);
    if (flash_areas) flash_part(o, chip, mi);
    if (emulator) emulator_part(o, chip, mi);
    if (peripherals) peripheral_part(o, chip, mi);
    if (mi) o.add("</target_info>\n");
    // The length excludes the terminator and is at most size - 1; a result of exactly size - 1
    // means the buffer is full and the report may have been cut.
    return o.used;
}
