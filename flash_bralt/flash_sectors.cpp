// The sector map: rules built from a driver's sector list, sector lookups, range counting
// and the device layout text. Descriptors come from driver files and from target memory,
// so every sum is taken in 64 bits and every walk is bounded by the addresses it visits.
#include "flash_bralt/flash_sectors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char FLASH_ERR_LIST_BEGINS_WITH_GAP[] = "Ef: Flash driver provides sector list beginning with a gap.";
const char FLASH_ERR_LIST_ENDS_WITH_GAP[] = "Ef: Flash driver provides sector list ending with a gap.";
const char FLASH_ERR_LIST_TOO_LONG[] = "Ef: Flash driver sector list needs more than 32 sector runs.";

// A uniform map takes the first branch and answers true for any address, without checking it
// against flash_len. Otherwise the runs are walked in order until one contains the address. The
// out-values are written for a hole too, before the false return.
bool sector_map_t::SectorAt(std::uint32_t address, std::uint32_t* size, std::uint32_t* start, std::uint32_t* index,
                            std::uint32_t* next_rule, std::uint8_t* flag) const {
    // Clearing size first lets a caller tell two kinds of false apart: 0 means no run holds the
    // address, nonzero means a hole of that size. sector_layout_text relies on this to step over
    // holes.
    if (size != nullptr) *size = 0;
    if (uniform_sector_size != 0) {
        const std::uint32_t s = uniform_sector_size;
        if (next_rule != nullptr) *next_rule = 0;
        if (size != nullptr) *size = s;
        // Rounding by mask needs a power-of-two size: with s = 0x1000 the mask is 0xFFFFF000, so
        // 0x12345 gives 0x12000.
        if (start != nullptr) *start = address & (0u - s);
        if (index != nullptr) *index = (address - flash_base) / s;
        if (flag != nullptr) *flag = 0;
        return true;
    }
    if (rule_count == 0 || address < rules[0].start) return false;
    std::uint32_t passed = 0;
    // The map is plain data, so the count is capped to keep the walk inside the array whatever
    // rule_count holds.
    const std::uint32_t n = rule_count < SECTOR_RULES_MAX ? rule_count : SECTOR_RULES_MAX;
    for (std::uint32_t i = 0; i < n; ++i) {
        const sector_rule_t& r = rules[i];
        const std::uint32_t z = r.Size();
        // The end needs 64 bits: 16 sectors of 0x1000 from 0xFFFF0000 end at 0x100000000, which in
        // 32 bits would be 0 and match no address.
        const std::uint64_t end = std::uint64_t(r.start) + std::uint64_t(r.count) * z;
        if (address >= r.start && address < end) {
            if (next_rule != nullptr) *next_rule = i + 1;
            if (size != nullptr) *size = z;
            if (start != nullptr) *start = address & (0u - z);
            // The index counts from the first run. With 4 sectors of 0x4000, 1 of 0x10000 and then
            // sectors of 0x20000, address 0x45000 has passed = 5 and lies 0x25000 into the third
            // run, so its index is 5 + 1 = 6.
            if (index != nullptr) *index = passed + (address - r.start) / z;
            if (flag != nullptr) *flag = r.flag;
            return r.gap == 0;
        }
        // Holes carry a count of 1 but hold no sector, so they must not shift the numbers of the
        // sectors behind them.
        if (r.gap == 0) passed += r.count;
    }
    return false;
}

bool sector_map_t::ForEachSector(sector_visitor_t visitor, void* user) const {
    if (uniform_sector_size != 0) return visitor(user, flash_base, flash_len, uniform_sector_size, 0);
    const std::uint32_t n = rule_count < SECTOR_RULES_MAX ? rule_count : SECTOR_RULES_MAX;
    for (std::uint32_t i = 0; i < n; ++i) {
        const sector_rule_t& r = rules[i];
        // Holes and runs without sectors (entries past the device size) are not visited.
        if (r.gap != 0 || r.count == 0 || r.Size() == 0) continue;
        const std::uint64_t length = std::uint64_t(r.count) * r.Size();
        // A run can span the full 4 GB, such as 65536 sectors of 64 KB. The visitor's length is 32
        // bits wide, so it gets 0xFFFFFFFF then instead of a wrapped 0.
        const std::uint32_t len32 = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
        if (!visitor(user, r.start, len32, r.Size(), r.flag)) return false;
    }
    return true;
}

// New rules go behind those already in the map, so calls for several banks add up, while
// flash_base and flash_len describe the latest call. total_sectors counts just the sectors added
// by this call.
errmsg_t sector_rules_build(sector_map_t* map, std::uint32_t dev_addr, std::uint32_t dev_size,
                            const sector_entry_t* entries, std::uint32_t n, std::uint32_t* total_sectors) {
    std::uint32_t used = 0;
    while (used < n && entries[used].offset != 0xFFFFFFFFu) ++used;
    // Capacity is checked before the first write, so a refused list leaves the map untouched. The
    // first test also keeps the subtraction in the second from wrapping.
    if (map->rule_count > SECTOR_RULES_MAX || used > SECTOR_RULES_MAX - map->rule_count) {
        if (total_sectors != nullptr) *total_sectors = 0;
        return FLASH_ERR_LIST_TOO_LONG;
    }

    errmsg_t result = nullptr;
    // Bytes still to be covered by sectors. It is signed because a run's span may exceed what is
    // left; once it is zero or below, later sector entries become zeroed rules that still take a
    // slot. Holes do not reduce it.
    std::int64_t remaining = dev_size;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < used; ++i) {
        const sector_entry_t& e = entries[i];
        const bool last = i + 1 >= used;
        const std::uint32_t next = last ? 0 : entries[i + 1].offset;
        // Entries stand in ascending order; a list that does not gets empty runs.
        const std::uint64_t span = !last && next > e.offset ? std::uint64_t(next - e.offset) : 0;
        sector_rule_t& r = map->rules[map->rule_count++];
        r = sector_rule_t{};
        // Size 0 marks a hole, stored as one block reaching to the next entry's offset. A hole in
        // last place has no next entry and gets size 0. The gap texts are only reported; building
        // goes on.
        if (e.size == 0) {
            r.gap = 1;
            r.start = dev_addr + e.offset;
            r.count = 1;
            r.size_units = static_cast<std::uint32_t>(span >> 8);
            if (i == 0) result = FLASH_ERR_LIST_BEGINS_WITH_GAP;
            else if (last) result = FLASH_ERR_LIST_ENDS_WITH_GAP;
        } else if (remaining > 0) {
            // A run ends where the next entry begins, and the last one takes what remains. For
            // 0x80000 bytes with 0x4000 at 0, 0x10000 at 0x10000 and 0x20000 at 0x20000, the
            // counts are 4, 1 and 0x60000 / 0x20000 = 3.
            const std::uint64_t count = last ? std::uint64_t(remaining) / e.size : span / e.size;
            r.start = dev_addr + e.offset;
            r.size_units = e.size >> 8;
            r.count = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
            remaining -= static_cast<std::int64_t>(std::uint64_t(r.count) * e.size);
            total += r.count;
        }
    }
    map->flash_base = dev_addr;
    map->flash_len = dev_size;
    if (total_sectors != nullptr) *total_sectors = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(total);
    return result;
}

// Steps from sector to sector until one starts at or past the end of the range. With 4 KB sectors,
// 0x1800 and length 0x1000 touch two sectors: first_start is 0x1000, next_start 0x3000. A range
// running into a hole still answers true, with the sectors before the hole counted.
bool count_sectors(const sector_map_t& map, std::uint32_t address, std::uint32_t length, std::uint32_t* first_start,
                   std::uint32_t* next_start, std::uint32_t* count, sector_log_fn_t log, void* user) {
    std::uint32_t size = 0, start = 0;
    if (!map.SectorAt(address, &size, &start, nullptr, nullptr, nullptr)) {
        if (log != nullptr) {
            char text[96];
            std::snprintf(text, sizeof text, "Nc: count sectors 0x%X[0x%X] - not in the flash\n", address, length);
            log(user, text);
        }
        if (count != nullptr) *count = 0;
        return false;
    }
    if (first_start != nullptr) *first_start = start;
    if (length == 0) {
        // An empty range covers no sector; the first start at or beyond its end is the
        // address's own sector start when it begins there, else the next one's.
        if (next_start != nullptr) *next_start = start == address ? start : static_cast<std::uint32_t>(start + size);
        if (count != nullptr) *count = 0;
        return true;
    }
    const std::uint64_t end = std::uint64_t(address) + length;
    std::uint32_t n = 1;
    std::uint64_t cur_end = std::uint64_t(start) + size;
    std::uint32_t found = static_cast<std::uint32_t>(cur_end);
    while (cur_end < 0x100000000ull && size != 0) {
        std::uint32_t next_size = 0, next = static_cast<std::uint32_t>(cur_end);
        const bool ok = map.SectorAt(static_cast<std::uint32_t>(cur_end), &next_size, &next, nullptr, nullptr, nullptr);
        found = next;
        // Stops at a hole or the end of the map, and also when the lookup rounds to a start below
        // the current end, since the walk would then not advance.
        if (!ok || next < cur_end || next >= end) break;
        ++n;
        size = next_size;
        cur_end = std::uint64_t(next) + next_size;
    }
    if (next_start != nullptr) *next_start = found;
    if (count != nullptr) *count = n;
    return true;
}

std::uint64_t sector_total(const sector_map_t& map) {
    if (map.uniform_sector_size != 0) return map.flash_len / map.uniform_sector_size;
    std::uint64_t total = 0;
    const std::uint32_t n = map.rule_count < SECTOR_RULES_MAX ? map.rule_count : SECTOR_RULES_MAX;
    for (std::uint32_t i = 0; i < n; ++i)
        if (map.rules[i].gap == 0 && map.rules[i].Size() != 0) total += map.rules[i].count;
    return total;
}

namespace {

// Appends while the text is shorter than the buffer's last place; cut to fit.
void append(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(char* text, const char* format, ...) {
    const std::size_t used = std::strlen(text);
    if (used + 1 >= SECTOR_LAYOUT_TEXT_SIZE) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, SECTOR_LAYOUT_TEXT_SIZE - used, format, args);
    va_end(args);
}

// Picks a larger unit only when the value divides evenly, so the text stays exact: 0x180000
// becomes 1536K, and 1536 bytes stay 1536 without a unit.
void with_unit(std::uint64_t value, unsigned long long* number, const char** unit) {
    if (value != 0 && value % 0x100000 == 0) {
        *number = value >> 20;
        *unit = "M";
    } else if (value < 1024) {
        *number = value;
        *unit = "";
    } else if (value % 1024 == 0) {
        *number = value >> 10;
        *unit = "K";
    } else {
        *number = value;
        *unit = "";
    }
}

struct layout_run_t {
    std::uint32_t size;
    std::uint64_t count;
};

}  // namespace

// Each outer pass writes one bank, a stretch of sectors without a hole. Two banks of 16 sectors of
// 4 KB with a 64 KB hole between them give "64KB = 16*4K at 0x0 and 64KB = 16*4K at 0x20000".
void sector_layout_text(const sector_map_t& map, std::uint32_t dev_addr, char* text) {
    text[0] = '\0';
    const std::uint64_t uniform_end =
        map.uniform_sector_size != 0 ? std::uint64_t(map.flash_base) + map.flash_len : 0x100000000ull;
    std::uint64_t address = dev_addr;
    for (;;) {
        const std::uint32_t bank_start = static_cast<std::uint32_t>(address);
        layout_run_t runs[SECTOR_RULES_MAX + 1];
        std::uint32_t run_count = 0;
        std::uint64_t sum = 0;
        std::uint32_t size = 0, start = 0, gap = 0;
        while (address < uniform_end) {
            if (!map.SectorAt(static_cast<std::uint32_t>(address), &size, &start, nullptr, nullptr, nullptr)) {
                gap = size;
                break;
            }
            const std::uint64_t next = std::uint64_t(start) + size;
            if (size == 0 || next <= address) break;  // sizes that are not powers of two
            sum += size;
            // Neighbouring sectors of equal size share one term, even when they come from
            // different rules.
            if (run_count > 0 && runs[run_count - 1].size == size) {
                ++runs[run_count - 1].count;
            } else if (run_count < SECTOR_RULES_MAX + 1) {
                runs[run_count++] = layout_run_t{size, 1};
            }
            address = next;
            // A uniform map answers every address: count the full runs in one step.
            if (map.uniform_sector_size != 0 && address < uniform_end) {
                // For 0x80000 bytes of 0x1000 sectors, the first sector is counted by the walk and
                // the other 127 here, which gives 128*4K without 128 lookups.
                const std::uint64_t more = (uniform_end - address) / size;
                runs[run_count - 1].count += more;
                sum += more * size;
                address += more * size;
                if (more == 0) break;
            }
        }
        unsigned long long number;
        const char* unit;
        with_unit(sum, &number, &unit);
        append(text, "%llu%sB = ", number, unit);
        for (std::uint32_t i = 0; i < run_count; ++i) {
            with_unit(runs[i].size, &number, &unit);
            append(text, "%llu*", static_cast<unsigned long long>(runs[i].count));
            append(text, "%llu%s%s ", number, unit, "");
        }
        append(text, "at 0x%X", bank_start);
        // A walk that ended in a hole goes on after it, unless the hole ends the address space.
        if (gap == 0 || address >= 0x100000000ull) return;
        const std::uint64_t after = address + gap;
        // The 5 is the length of " and ", so the joining word is written whole or not at all.
        if (after >= 0x100000000ull || std::strlen(text) + 5 >= SECTOR_LAYOUT_TEXT_SIZE) return;
        append(text, " and ");
        address = after;
    }
}
