// Reading an application image (ELF or raw binary) as runs of contiguous bytes for the
// command-line flash operations: segment by segment, merged in address order, or the whole
// binary file as one run. Images come from users: every run lies within the file's bytes.
#pragma once
#include <cstddef>
#include <cstdint>

class Chip_supp;
class Elf_file;

struct image_run_t {
    bool is_data;          // from a non-executable ELF segment
    int index;             // position among the segments of its kind (0 for a binary)
    std::uint32_t base;    // target address of the first byte
    const std::uint8_t* data;  // owned by the reader; valid during the callback
    std::uint32_t length;  // bytes (a segment's file length)
    std::uint32_t next;    // ELF: the base of the segment found after it (its own for the last); binary: base + length
};

typedef bool (*image_run_fn_t)(const image_run_t* run, void* context);

// More segments of one kind than this abandon the image.
constexpr std::uint32_t ELF_SEGMENTS_MAX = 1000;

// Opens and checks path: "Et:55: Invalid ELF file" or "Et:56: Cannot open ELF file" on failure.
bool elf_open_checked(Elf_file* elf, const char* path);
// Every segment of kind 0, then of kind 1, in file order; segments without file bytes are
// skipped. name is the file name for messages.
bool elf_walk_segments(Elf_file* elf, const char* name, image_run_fn_t fn, void* context);
// Open, walk, close.
bool elf_for_each_segment(Chip_supp* chip, const char* path, image_run_fn_t fn, void* context);
// The segments in ascending address order, touching segments merged into one run.
bool elf_for_each_run(Chip_supp* chip, const char* path, image_run_fn_t fn, void* context);
// What a file taken as binary really holds when it is another image format: "an ELF image",
// "Intel HEX text" or "S-record text"; null for anything else (raw bytes).
const char* binary_image_foreign_format(const std::uint8_t* data, std::size_t length);
// The whole file as one run at base (the buffer rounded up to a multiple of 4 bytes); a file
// that binary_image_foreign_format names is refused ("Et:60").
bool binary_image_run(Chip_supp* chip, const char* path, std::uint32_t base, image_run_fn_t fn, void* context);
