// The GDB server's target memory read cache. Lines are filled with the chip's block read;
// a request is served from lines only for the bytes they hold, and whatever no line can
// hold is read from the target directly, so a reply never carries bytes from outside a
// line or bytes left unfilled.
#include "gdb_remote/mem_read_cache.h"

#include <algorithm>
#include <cstring>

#include "processor/mem_regions.h"
#include "processor/processor_base.h"

namespace {

// Region kinds in the order they are tried, with their masks; kinds 1, 2 and 4 are kept.
struct kind_t {
    std::uint32_t kind;
    std::uint32_t mask;
};
constexpr kind_t KIND_ORDER[] = {{1, 0x2}, {2, 0x4}, {3, 0x8}, {4, 0x10}, {8, 0x100}, {9, 0x200}};

bool kept_kind(std::uint32_t kind) { return kind == 1 || kind == 2 || kind == 4; }

// The widest item size (at most max) that both the address and the length are aligned to.
std::uint8_t item_size(std::uint32_t address, std::uint64_t length, std::uint8_t max) {
    for (std::uint8_t s = 4; s > 1; s = static_cast<std::uint8_t>(s / 2))
        if (s <= max && ((address | length) & (s - 1)) == 0) return s;
    return 1;
}

}  // namespace

MemReadCache::MemReadCache(int count) : line_count(count < 1 ? 1 : count > 255 ? 255 : count) {
    order = new std::uint8_t[static_cast<std::size_t>(line_count)];
    bounce = new std::uint8_t[BOUNCE_SIZE + 4];
    lines = new line_t[static_cast<std::size_t>(line_count)];
    for (int i = 0; i < line_count; ++i) {
        order[i] = static_cast<std::uint8_t>(line_count - 1 - i);
        lines[i] = line_t{};
        // Three spare bytes: a line's bytes start at first & 3, so that they share the
        // target's word alignment, as the block read stores whole words where it can.
        lines[i].data = new std::uint8_t[LINE_SIZE + 4]();
    }
    DropAll();
}

MemReadCache::~MemReadCache() {
    for (int i = 0; i < line_count; ++i) delete[] lines[i].data;
    delete[] lines;
    delete[] order;
    delete[] bounce;
}

void MemReadCache::SetProcessor(Processor_base* chip) {
    processor = chip;
    DropAll();
}

void MemReadCache::InvalidateAll() {
    for (int i = 0; i < line_count; ++i) lines[i].invalid = 1;
}

void MemReadCache::DropAll() {
    for (int i = 0; i < line_count; ++i) {
        // first above last: the line holds no address.
        lines[i].first = 1;
        lines[i].last = 0;
        lines[i].region_first = 1;
        lines[i].region_last = 0;
        lines[i].invalid = 1;
        lines[i].keep = 0;
    }
}

void MemReadCache::Touch(int index) {
    if (index < 0 || index >= line_count || order[0] == index) return;
    int at = line_count - 1;
    for (int i = 0; i < line_count; ++i) {
        if (order[i] == index) {
            at = i;
            break;
        }
    }
    for (int i = at; i > 0; --i) order[i] = order[i - 1];
    order[0] = static_cast<std::uint8_t>(index);
}

bool MemReadCache::FindRegion(std::uint32_t address, std::uint32_t, std::uint32_t* kind, std::uint32_t* first,
                              std::uint32_t* last) const {
    if (processor == nullptr || processor->Regions() == nullptr) return false;
    for (const kind_t& k : KIND_ORDER) {
        mem_interval_t ranges[MAX_REGION_RANGES];
        int n = mem_regions_collect(processor->Regions(), k.mask, ranges, MAX_REGION_RANGES, true);
        if (n < 0) n = -n;
        for (int i = 0; i < n && i < MAX_REGION_RANGES; ++i) {
            if (address < ranges[i].first || address > ranges[i].last) continue;
            if (kind != nullptr) *kind = k.kind;
            if (first != nullptr) *first = ranges[i].first;
            if (last != nullptr) *last = ranges[i].last;
            return true;
        }
    }
    return false;
}

int MemReadCache::FindServing(std::uint32_t address) const {
    for (int i = 0; i < line_count; ++i) {
        const line_t& l = lines[i];
        if (l.first <= address && address <= l.last && (!l.invalid || l.keep)) return i;
    }
    return -1;
}

errmsg_t MemReadCache::Direct(std::uint32_t address, std::uint32_t length, std::uint8_t size,
                              std::uint8_t* destination) {
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint32_t n = std::min(length - done, BOUNCE_SIZE);
        const std::uint32_t at = address + done;
        const std::uint8_t s = item_size(at, n, size);
        // The block read stores whole words where the address is word aligned: the
        // destination must share the address's alignment, or the bytes go round a buffer.
        std::uint8_t* out = destination + done;
        const bool congruent = ((reinterpret_cast<std::uintptr_t>(out) ^ at) & 3) == 0;
        std::uint8_t* into = congruent ? out : bounce + (at & 3);
        if (errmsg_t e = processor->MemRead(at, static_cast<std::uint16_t>(n / s), s, into)) return e;
        if (!congruent) std::memcpy(out, into, n);
        done += n;
    }
    return nullptr;
}

errmsg_t MemReadCache::Fill(int index, std::uint32_t address, std::uint32_t region_first,
                            std::uint32_t region_last, bool keep, bool) {
    line_t& l = lines[index];
    const std::uint32_t below = std::min(LOOK_BEHIND, address - region_first);
    const std::uint32_t start = address - below;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + LINE_SIZE - 1, region_last);
    const std::uint64_t length = end - start + 1;
    const std::uint8_t s = item_size(start, length, 4);
    if (errmsg_t e = processor->MemRead(start, static_cast<std::uint16_t>(length / s), s, l.data + (start & 3))) {
        // Part of the data may have been overwritten: the line holds nothing any more.
        l.first = 1;
        l.last = 0;
        l.invalid = 1;
        l.keep = 0;
        return e;
    }
    l.first = start;
    l.last = static_cast<std::uint32_t>(end);
    l.region_first = region_first;
    l.region_last = region_last;
    l.keep = keep ? 1 : 0;
    l.invalid = 0;
    Touch(index);
    return nullptr;
}

errmsg_t MemReadCache::Read(std::uint32_t address, std::uint32_t count, std::uint8_t size, void* destination,
                            bool flush) {
    const std::uint64_t length = std::uint64_t{count} * size;
    auto* out = static_cast<std::uint8_t*>(destination);
    if (length == 0) return nullptr;
    if (processor == nullptr) return "Ec: no chip for the memory read cache";
    // Longer than a line, or running past the address space: not cached.
    if (length > LINE_SIZE || std::uint64_t{address} + length - 1 > 0xFFFFFFFFull)
        return Direct(address, static_cast<std::uint32_t>(length), size, out);

    std::uint32_t pos = address;
    std::uint32_t done = 0;
    const std::uint32_t total = static_cast<std::uint32_t>(length);
    while (done < total) {
        const std::uint32_t rest = total - done;
        int index = FindServing(pos);
        if (index < 0) {
            int stale = -1;
            for (int i = 0; i < line_count && stale < 0; ++i)
                if (lines[i].first <= pos && pos <= lines[i].last && lines[i].invalid && !lines[i].keep) stale = i;
            errmsg_t e = nullptr;
            if (stale >= 0) {
                index = stale;
                e = Fill(index, pos, lines[index].region_first, lines[index].region_last, false, flush);
            } else {
                std::uint32_t kind = 0, first = 0, last = 0;
                if (!FindRegion(pos, rest, &kind, &first, &last))
                    return Direct(pos, rest, size, out + done);
                index = order[line_count - 1];
                e = Fill(index, pos, first, last, kept_kind(kind), flush);
            }
            // A line that cannot be filled whole (a region larger than the memory behind it)
            // does not stop the read of what was asked for.
            if (e != nullptr) return Direct(pos, rest, size, out + done);
        }
        const line_t& l = lines[index];
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest, std::uint64_t{l.last} - pos + 1));
        std::memcpy(out + done, l.data + (l.first & 3) + (pos - l.first), n);
        Touch(index);
        done += n;
        pos += n;
    }
    return nullptr;
}

errmsg_t MemReadCache::Write(std::uint32_t address, std::uint32_t count, std::uint8_t size, const void* source,
                             bool flag) {
    const std::uint64_t length = std::uint64_t{count} * size;
    if (processor == nullptr) return "Ec: no chip for the memory read cache";
    if (count > 0xFFFF) return "Ec: memory write too long for one block";
    if (length != 0) {
        const std::uint64_t end = std::uint64_t{address} + length - 1;
        for (int i = 0; i < line_count; ++i) {
            line_t& l = lines[i];
            if (l.first > l.last || end < l.first || address > l.last) continue;
            l.first = 1;
            l.last = 0;
            l.invalid = 1;
            l.keep = 0;
        }
    }
    return processor->MemWrite(address, static_cast<std::uint16_t>(count), size, source, flag);
}
