// The sector map of a flash device: at most 32 runs of equal sectors (or one uniform
// sector size) built from a driver's sector list, the lookups every flash operation works
// with, and the layout text of the start-up messages. Plain data and free functions, so
// the programmer, the dynamic descriptor load and the tests share one implementation.
#pragma once
#include <cstddef>
#include <cstdint>

typedef const char* errmsg_t;

constexpr std::uint32_t SECTOR_RULES_MAX = 32;
constexpr std::size_t SECTOR_LAYOUT_TEXT_SIZE = 128;

// The builder's texts (compared by identity).
extern const char FLASH_ERR_LIST_BEGINS_WITH_GAP[];  // "Ef: Flash driver provides sector list beginning with a gap."
extern const char FLASH_ERR_LIST_ENDS_WITH_GAP[];    // "Ef: Flash driver provides sector list ending with a gap."
extern const char FLASH_ERR_LIST_TOO_LONG[];         // more rules than the map holds

// One run of equal sectors, or a hole in the device (gap 1). Sizes are kept in units of
// 256 bytes; the count is 32 bits wide so that a run of 65536 or more sectors is kept.
struct sector_rule_t {
    std::uint32_t start;
    std::uint32_t size_units;
    std::uint32_t count;
    std::uint8_t gap;
    std::uint8_t flag;

    std::uint32_t Size() const { return size_units << 8; }
};

// One entry of a driver's sector list: sectors of size bytes from dev_addr + offset on.
struct sector_entry_t {
    std::uint32_t size;
    std::uint32_t offset;
};

struct sector_map_t {
    std::uint32_t flash_base = 0;
    std::uint32_t flash_len = 0;
    std::uint32_t uniform_sector_size = 0;  // nonzero: the rules are not consulted
    std::uint32_t rule_count = 0;
    sector_rule_t rules[SECTOR_RULES_MAX] = {};

    // The sector holding address. Every out-pointer may be null; size is set to 0 first.
    // A gap answers false with its size and start.
    bool SectorAt(std::uint32_t address, std::uint32_t* size, std::uint32_t* start, std::uint32_t* index,
                  std::uint32_t* next_rule, std::uint8_t* flag) const;

    typedef bool (*sector_visitor_t)(void* user, std::uint32_t start, std::uint32_t length,
                                     std::uint32_t sector_size, std::uint8_t flag);
    // Each run of sectors once, in order; false as soon as the visitor answers false.
    bool ForEachSector(sector_visitor_t visitor, void* user) const;
};

// Appends the rules of a sector list (n entries before the terminator) to the map, sets
// flash_base, flash_len and *total_sectors. Returns one of the gap texts (the rules are
// built all the same) or FLASH_ERR_LIST_TOO_LONG (nothing built) when the map cannot hold
// them; null otherwise.
errmsg_t sector_rules_build(sector_map_t* map, std::uint32_t dev_addr, std::uint32_t dev_size,
                            const sector_entry_t* entries, std::uint32_t n, std::uint32_t* total_sectors);

// Logs "Nc: count sectors ..." through log (error kind) when address is not in the map.
typedef void (*sector_log_fn_t)(void* user, const char* text);
bool count_sectors(const sector_map_t& map, std::uint32_t address, std::uint32_t length, std::uint32_t* first_start,
                   std::uint32_t* next_start, std::uint32_t* count, sector_log_fn_t log = nullptr,
                   void* user = nullptr);

// The layout text ("512KB = 128*4K at 0x0") of the sectors from dev_addr on, into text
// (SECTOR_LAYOUT_TEXT_SIZE bytes, always terminated).
void sector_layout_text(const sector_map_t& map, std::uint32_t dev_addr, char* text);

// The total number of sectors of the map's non-gap runs.
std::uint64_t sector_total(const sector_map_t& map);
