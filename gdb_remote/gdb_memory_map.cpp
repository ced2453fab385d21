// The memory map GDB asks for before a load: every flash area cut into the sector rules of
// its programmer (GDB erases and writes flash in those blocks), then the ROM and RAM ranges
// of the part's memory regions, and RAM over every gap of the 32-bit space (peripherals and
// the system control space are read and written like memory). Served in windows like the
// target description.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/gdb_fileio.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"
#include "processor/mem_regions.h"

namespace {

// The XML declaration, GDB's memory-map DOCTYPE and the opening tag: 159 characters.
const char kMapHead[] =
    "<?xml version=\"1.0\"?><!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\""
    "      \"http://sourceware.org/gdb/gdb-memory-map.dtd\"><memory-map>";
static_assert(sizeof kMapHead - 1 == 159, "memory-map head");

constexpr int kRangesMax = 8;
// Gdb_fileio::BUFFER_ADDRESS and WAIT_BUFFER (0xDEADBEEF, 0x20000), in the device space
// of the Cortex-M map where no part places memory.
const char kFileIoWindow[] = "<memory type=\"ram\" start=\"3735928559\" length=\"131072\"/>";
static_assert(Gdb_fileio::BUFFER_ADDRESS == 3735928559u && Gdb_fileio::WAIT_BUFFER == 131072u,
              "the map's File-I/O window follows the back end's buffer");

// The ranges the map describes so far, as [first, end) pairs: what lies between them is
// served as RAM, so GDB asks the target for peripherals and system registers.
using ranges_t = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct area_walk_t {
    std::string* out;
    ranges_t* described;
    std::uint64_t base;
    std::uint64_t end;
};

bool put_rule(void* user, std::uint32_t start, std::uint32_t length, std::uint32_t sector_size, std::uint8_t) {
    auto* w = static_cast<area_walk_t*>(user);
    const std::uint64_t first = start > w->base ? start : w->base;
    const std::uint64_t rule_end = static_cast<std::uint64_t>(start) + length;
    const std::uint64_t last = rule_end < w->end ? rule_end : w->end;
    if (first >= last) return true;
    char line[160];
    std::snprintf(line, sizeof line,
                  "<memory type=\"flash\" start=\"%llu\" length=\"%llu\"> <property name=\"blocksize\">%u</property>"
                  "</memory>",
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(last - first), sector_size);
    w->out->append(line);
    w->described->emplace_back(first, last);
    return true;
}

struct map_walk_t {
    std::string* out;
    ranges_t* described;
};

bool put_area(Flash_program* program, const char*, std::uint32_t base, std::uint32_t size, const char*, bool,
              void* context) {
    if (program == nullptr) return true;
    auto* map = static_cast<map_walk_t*>(context);
    area_walk_t w{map->out, map->described, base, static_cast<std::uint64_t>(base) + size};
    program->ForEachSector(put_rule, &w);
    return true;
}

void put_ranges(std::string* out, ranges_t* described, const mem_region_t* regions, std::uint32_t mask,
                const char* type) {
    mem_interval_t ranges[kRangesMax];
    int n = mem_regions_collect(regions, mask, ranges, kRangesMax, true);
    if (n < 0) n = -n;
    for (int i = 0; i < n; ++i) {
        char line[96];
        const std::uint64_t length = static_cast<std::uint64_t>(ranges[i].last) - ranges[i].first + 1;
        std::snprintf(line, sizeof line, "<memory type=\"%s\" start=\"%u\" length=\"%llu\"/>", type, ranges[i].first,
                      static_cast<unsigned long long>(length));
        out->append(line);
        described->emplace_back(ranges[i].first, static_cast<std::uint64_t>(ranges[i].first) + length);
    }
}

// Every gap of the 32-bit space between the described ranges, as one RAM element each.
void put_gaps(std::string* out, ranges_t described) {
    std::sort(described.begin(), described.end());
    std::uint64_t at = 0;
    constexpr std::uint64_t SPACE_END = 0x100000000ull;
    described.emplace_back(SPACE_END, SPACE_END);
    for (const auto& [first, end] : described) {
        if (first > at) {
            char line[96];
            std::snprintf(line, sizeof line, "<memory type=\"ram\" start=\"%llu\" length=\"%llu\"/>",
                          static_cast<unsigned long long>(at), static_cast<unsigned long long>(first - at));
            out->append(line);
        }
        at = std::max(at, end);
    }
}

}  // namespace

void gdb_memory_map(Chip_supp* chip, std::string* out) {
    out->assign(kMapHead);
    if (chip == nullptr) {
        out->append("</memory-map>");
        return;
    }
    ranges_t described;
    map_walk_t walk{out, &described};
    chip->flash_areas.ForEach(put_area, &walk);
    const mem_region_t* regions = chip->Regions();
    if (!chip->flash_areas.HasAreas() && regions == nullptr) {
        out->append("<memory type=\"ram\" start=\"0\" length=\"1024\"/>");
        described.emplace_back(0, 1024);
    }
    if (regions != nullptr) {
        put_ranges(out, &described, regions, MEM_KIND_MASK_ROM, "rom");
        put_ranges(out, &described, regions, MEM_KIND_MASK_ANY_RAM, "ram");
    }
    // The window through which File-I/O requests hand their data over: GDB honours the map
    // for those accesses too, and would answer every semihosting console write with EIO.
    out->append(kFileIoWindow);
    described.emplace_back(Gdb_fileio::BUFFER_ADDRESS,
                           static_cast<std::uint64_t>(Gdb_fileio::BUFFER_ADDRESS) + Gdb_fileio::WAIT_BUFFER);
    put_gaps(out, described);
    out->append("</memory-map>");
}

bool Gdb_sp_rem::CmdMemoryMap(char, int32_t a, uint64_t v, uint32_t, const uint8_t*) {
    std::string doc;
    gdb_memory_map(processor, &doc);
    return ReplyWindow(doc, static_cast<std::uint32_t>(a), v);
}
