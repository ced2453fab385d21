// A scripted stand-in for the layer through which the `cm` commands reach the chip object
// and its flash areas: linked in place of the real one, it answers from the record below
// and counts what was asked of it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbgtool_script/cm_target.h"

struct fake_area_t {
    const char* name;  // null: unnamed
    std::uint32_t base;
    std::uint32_t size;
    const char* driver;
    int program;  // index of the programmer serving the area
};

// One MEM-AP block call: 'r' or 'w', address, item count and item size.
struct fake_mem_call_t {
    char op;
    std::uint32_t address;
    std::uint32_t count;
    unsigned size;
    bool operator==(const fake_mem_call_t& o) const {
        return op == o.op && address == o.address && count == o.count && size == o.size;
    }
};

// One chunk or segment the ELF walks hand out.
struct fake_elf_run_t {
    bool is_data;
    int index;
    std::uint32_t base;
    std::vector<std::uint8_t> bytes;
};

struct fake_cm_t {
    // Answers.
    cm_chip_view_t view{};
    std::vector<fake_area_t> areas;
    int default_area = 0;  // index into areas
    const char* open_error = nullptr;
    const char* end_error = nullptr;
    const char* reset_error = nullptr;
    bool stopped = false;
    bool attach = false;
    bool running_mem = false;
    std::uint8_t empty_val = 0xFF;   // the first programmer's erased value
    const char* flash_error = nullptr;  // answer of every flash operation
    // The target's memory as MemVerify and MemReadWord see it, from memory_base on.
    std::uint32_t memory_base = 0;
    std::vector<std::uint8_t> memory;
    const char* read_error = nullptr;  // MemReadWord's answer
    bool read_fault = false;
    bool file_result = true;
    std::uint32_t load_bytes = 0;

    const char* block_error = nullptr;   // MemRead's and MemWrite's answer
    // Answer of every queued word access once queue_error_after accesses wait in the queue.
    const char* queue_error = nullptr;
    std::size_t queue_error_after = 0;
    const char* flush_error = nullptr;   // MemFlush's answer
    bool flush_fault = false;
    std::vector<fake_elf_run_t> elf_chunks;    // the merged walk
    std::vector<fake_elf_run_t> elf_segments;  // the walk segment by segment
    bool elf_readable = true;                  // false: the walks fail before the first run

    // What happened.
    int opens = 0;
    int ends = 0;
    int resets = 0;
    int open_program = -1;
    // One line per flash operation, e.g. "program 0x1000 8 verify=0 noerase=0".
    std::vector<std::string> flash_calls;
    std::vector<std::uint8_t> programmed;  // the bytes the last FlashProgram was handed
    const std::uint8_t* programmed_from = nullptr;
    std::vector<std::uint32_t> verify_counts;  // words per MemVerify
    mem_event_fn_t event_callback = nullptr;
    std::vector<fake_mem_call_t> mem_calls;
    // Queued word accesses not yet run: reads keep their destination.
    struct queued_t {
        bool write;
        std::uint32_t address;
        std::uint32_t value;
        std::uint32_t* dest;
    };
    std::vector<queued_t> queued;
    int flushes = 0;
    int elf_walks = 0;
};

extern fake_cm_t fake_cm;
void fake_cm_reset();
// The chip object the tests hand to the session (never looked into by the commands).
Chip_supp* fake_chip();
