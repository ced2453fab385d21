// CoreSight ROM-table walker: reads the identification block of each component, names it
// and follows ROM tables recursively from a base address. The walker only reads (through
// the caller's read function) and reports through callbacks; what is printed, and where,
// belongs to the caller. Shared by the debug server's listing and the probe tool.
#pragma once
#include <cstddef>
#include <cstdint>

// The 17 identification words at component base + 0xFBC, in address order.
struct rom_ident_t {
    std::uint32_t devarch;                      // 0xFBC
    std::uint32_t devid2, devid1, devid;        // 0xFC0-0xFC8
    std::uint32_t devtype;                      // 0xFCC
    std::uint32_t pidr4, pidr5, pidr6, pidr7;   // 0xFD0-0xFDC
    std::uint32_t pidr0, pidr1, pidr2, pidr3;   // 0xFE0-0xFEC
    std::uint32_t cidr0, cidr1, cidr2, cidr3;   // 0xFF0-0xFFC
};
static_assert(sizeof(rom_ident_t) == 17 * 4, "identification block is 17 words");

constexpr std::uint32_t ROM_IDENT_OFFSET = 0xFBC;
constexpr unsigned ROM_VISITED_MAX = 64;
constexpr unsigned ROM_ENTRIES_MAX = 960;
constexpr std::size_t ROM_TYPE_TEXT = 64;  // type text, at most 63 characters

std::uint32_t rom_cid(const rom_ident_t& id);
std::uint64_t rom_pid(const rom_ident_t& id);
bool rom_cid_valid(const rom_ident_t& id);
int rom_component_class(const rom_ident_t& id);
// "ROM", "CSt", ... or "Class %d"; null when the buffer cannot hold it.
const char* rom_class_name(char* buf, std::size_t size, const rom_ident_t& id);
// Class 1, or class 9 with ARCHID 0x0AF7.
bool rom_is_table(const rom_ident_t& id);
// The name-table row for a PID and DEVTYPE, or null.
const char* rom_component_name(std::uint64_t pid, std::uint32_t devtype);
// The architecture name of an ARM DEVARCH ("ETMv4.1", "ETMr5"), or null.
const char* rom_arch_name(char* buf, std::size_t size, std::uint32_t devarch);
// The component's type text (at most 63 characters) into buf.
void rom_type_text(char* buf, std::size_t size, const rom_ident_t& id);

// Reads count words from address into dest; true when it succeeded.
typedef bool (*rom_read_fn_t)(void* processor, std::uint32_t address, unsigned count, std::uint32_t* dest);

// Where a component sits in the table that references it.
struct rom_entry_ctx_t {
    int table_class;
    unsigned index;
    unsigned power_id;  // 0 when the entry names none
    bool format;        // entry bit 1 clear
};

enum rom_failure_t {
    ROM_FAIL_READ,          // the identification block could not be read
    ROM_FAIL_INVALID_CID,   // no valid component there
    ROM_FAIL_VISITED_FULL,  // too many components: not walked
};

struct rom_walk_t;
// One component: false skips its subtree. entry is null for the base.
typedef bool (*rom_display_fn_t)(rom_walk_t* walk, int rom, std::uint32_t address, const rom_ident_t& id,
                                 const char* type_text, const rom_entry_ctx_t* entry);
// After a ROM table's entries were walked.
typedef void (*rom_end_fn_t)(rom_walk_t* walk, unsigned visited, int rom, std::uint32_t address, int cls,
                             const std::uint32_t* entries, unsigned count);
// A component that could not be walked; id is null when it was not read.
typedef void (*rom_failure_fn_t)(rom_walk_t* walk, unsigned visited, int rom, std::uint32_t address,
                                 const rom_ident_t* id, rom_failure_t kind, const char* reason);
// A component met again: position is its index in the visited list.
typedef void (*rom_seen_fn_t)(rom_walk_t* walk, int rom, std::uint32_t address, unsigned position);

struct rom_walk_t {
    rom_display_fn_t display = nullptr;
    rom_end_fn_t end = nullptr;
    rom_failure_fn_t failure = nullptr;
    rom_seen_fn_t seen = nullptr;
    bool all_read = true;
    std::uint32_t visited[ROM_VISITED_MAX] = {};
    unsigned visited_count = 0;
    void* user = nullptr;  // the caller's own data
};

void rom_walk_init(rom_walk_t* walk, rom_display_fn_t display, rom_end_fn_t end, rom_failure_fn_t failure,
                   rom_seen_fn_t seen = nullptr);

// A component's line after its ROM number and address, the same for the debug server's
// connect listing and the probe tool's `rom` commands: "CID %08X PID %010llX", the class
// name, for a CoreSight component with DEVARCH its architecture (" ARM " and the name, else
// " ARCH ARM" or " ARCH " and the architect, then ":%03Xv%ur%u"), the component's name,
// the type text and the power domain of the referring entry. In the listing an ARM
// architecture name stands for the component's name (arch_replaces_name); the probe tool
// shows both. Cut at the end of buf.
void rom_component_text(char* buf, std::size_t size, const rom_ident_t& id, const char* type_text,
                        const rom_entry_ctx_t* entry, bool arch_replaces_name);

// Walks the component at address and, for a ROM table, everything it references.
// Returns the walk's all-read flag.
bool rom_device_show(rom_read_fn_t read, void* processor, int rom, std::uint32_t address,
                     std::uint64_t parent_pid, const rom_entry_ctx_t* entry, rom_walk_t* walk);
