// The target memory objects of `cm` (the `debugmem` family over the chip's 32-bit address
// space, and the `memunit` width setting) and the `forelf*` commands that run a script
// closure over the contents of an ELF file.
#pragma once
#include <cstdint>

#include "mox/mox.h"

class Chip_supp;
typedef const char* errmsg_t;

// The type record of the `debugmem` objects: "mem" to the interpreter, with its own free.
// Once per session, after the interpreter's types.
void debugmem_type_init();

// Registers `debugmem8`, `debugmem16`, `debugmem32`, `memunit` and `debugmem` (after
// `is_stopped`) and resets the memunit setting.
void cm_add_mem_commands(mox_dir_t* dir);
// Registers the four `forelf*` commands (the last ones of `cm`).
void cm_add_elf_commands(mox_dir_t* dir);

// Reads length bytes at address with unit-sized items (1, 2 or 4): the bytes before the
// first multiple of unit one by one, the aligned middle in pieces of at most unit x 32768
// bytes, the bytes after the last multiple one by one. The first error text, or null.
errmsg_t chip_read_units(Chip_supp* chip, unsigned unit, std::uint64_t address, std::uint8_t* buffer,
                         std::uint64_t length);
// Writes the same way.
errmsg_t chip_write_units(Chip_supp* chip, unsigned unit, std::uint64_t address, const std::uint8_t* data,
                          std::uint64_t length);
