// Hand-made flash-driver images for the loader tests: one RWX segment holding a layout-2
// header, a little code, and a short-name descriptor with its sector list as the last
// bytes, wrapped in a minimal 32-bit ARM ELF executable. Tests change fields or bytes and
// write the file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "flashdrv/common/flashdrv_image.h"

// Fields are inputs that Build lays out into segment without checking them, so a test can describe
// an inconsistent driver. Elf then wraps the bytes and Write stores them. A test may patch segment
// between Build and Elf, but changing a field after Build needs another Build, which discards such
// patches.
struct DriverImage {
    std::uint32_t load_addr = 0x20000000;
    std::uint32_t cache_size = 0x1000;
    std::uint32_t stack_size = 0x400;
    std::uint32_t flags = FLASHDRV_CAP_HAS_CHECKSUM_SECTORS;
    std::uint16_t info_version = FLASHDRV_INFO_VERSION;
    std::uint16_t devtype = FLASH_DEVTYPE_EXTSPI;
    std::uint32_t dev_addr = 0;
    std::uint32_t dev_size = 0x80000;
    std::uint32_t page_size = 0x100;
    std::uint32_t page_log2 = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sectors = {{0x1000, 0}};  // {size, offset}
    // When false, the list simply stops with its last sector at the end of the segment.
    bool terminator = true;
    std::uint32_t code_bytes = 0x1A4;

    // Filled by Build: the segment bytes and where the descriptor lies in them.
    std::vector<std::uint8_t> segment;
    std::uint32_t info_offset = 0;

    // Stores little-endian whatever the host's order: 0x20000000 becomes 00 00 00 20. The vector
    // is not grown, so bytes at to at + 3 must already exist.
    static void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
    }
    static void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
        v[at] = static_cast<std::uint8_t>(x);
        v[at + 1] = static_cast<std::uint8_t>(x >> 8);
    }

    void Build() {
        // Rounds up to a multiple of 4 to keep the descriptor word-aligned for any code_bytes; a
        // sum of 0x1D5 gives 0x1D8.
        info_offset = (FLASHDRV_HEADER_SIZE + code_bytes + 3) & ~3u;
        const std::size_t list = info_offset + FLASHDRV_INFO_SECTORS_OFFSET;
        // Each list entry takes 8 bytes, so the default single sector plus terminator needs 16.
        const std::size_t end = list + 8 * (sectors.size() + (terminator ? 1 : 0));
        // Sizing comes before any Put call, and the zero fill drops the result of an earlier Build
        // and defines the bytes not written below.
        segment.assign(end, 0);
        const std::uint32_t image_size = static_cast<std::uint32_t>(end);
        // The stack's room lies between image and cache, so cache_addr is also the stack's upper
        // end and is stored a second time at offset 28.
        const std::uint32_t cache_addr = load_addr + image_size + stack_size;
        Put16(segment, 0, FLASHDRV_HEADER_VERSION_MAILBOX);
        const std::uint8_t magic[] = FLASHDRV_MAGIC_INIT;
        std::memcpy(&segment[2], magic, sizeof magic);
        Put32(segment, 12, load_addr);
        Put32(segment, 16, image_size);
        Put32(segment, 20, cache_addr);
        Put32(segment, 24, cache_size);
        Put32(segment, 28, cache_addr);
        Put32(segment, 32, stack_size);
        Put32(segment, 36, flags);
        Put32(segment, 40, load_addr + info_offset);
        // Bit 0 set marks a Thumb address; the code itself starts at the even address.
        Put32(segment, 44, (load_addr + FLASHDRV_HEADER_SIZE) | 1);
        // Filler rather than real instructions, cut to a byte: i = 37 gives 259, stored as 3.
        for (std::uint32_t i = 0; i < code_bytes; ++i) segment[FLASHDRV_HEADER_SIZE + i] = static_cast<std::uint8_t>(i * 7);
        const std::size_t d = info_offset;
        Put16(segment, d, info_version);
        // The limit of 64 includes the terminating zero, so the name ends before devtype at d +
        // 66.
        std::snprintf(reinterpret_cast<char*>(&segment[d + 2]), 64, "TESTFLASH Dec 14 2026 12:00:00");
        Put16(segment, d + 66, devtype);
        Put32(segment, d + 68, dev_addr);
        Put32(segment, d + 72, dev_size);
        Put32(segment, d + 76, page_size);
        Put32(segment, d + 80, page_log2);
        segment[d + 84] = 0xFF;
        Put32(segment, d + 88, 1000);
        Put32(segment, d + 92, 3000);
        for (std::size_t i = 0; i < sectors.size(); ++i) {
            Put32(segment, list + 8 * i, sectors[i].first);
            Put32(segment, list + 8 * i + 4, sectors[i].second);
        }
        if (terminator) {
            Put32(segment, end - 8, FLASHDRV_SECTOR_END);
            Put32(segment, end - 4, FLASHDRV_SECTOR_END);
        }
    }

    // The ELF file around one or more segments (each RWX, loaded at its address).
    static std::vector<std::uint8_t> Elf(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& segs,
                                         std::uint32_t entry) {
        // Program headers follow the 52-byte ELF header; six of 32 bytes end at 244, and a seventh
        // would run into the data at 256.
        const std::uint32_t phoff = 52, data_at = 0x100;
        std::vector<std::uint8_t> f(data_at, 0);
        const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
        std::memcpy(f.data(), ident, sizeof ident);
        Put16(f, 16, 2);   // ET_EXEC
        Put16(f, 18, 40);  // EM_ARM
        Put32(f, 20, 1);
        Put32(f, 24, entry);
        Put32(f, 28, phoff);
        Put32(f, 36, 0x05000200);
        Put16(f, 40, 52);
        Put16(f, 42, 32);
        Put16(f, 44, static_cast<std::uint16_t>(segs.size()));
        // Only the entry size is set; section offset and count stay zero, so the file has no
        // section table.
        Put16(f, 46, 40);
        std::uint32_t at = data_at;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            const std::size_t ph = phoff + 32 * i;
            const auto& seg = segs[i];
            Put32(f, ph + 0, 1);  // PT_LOAD
            Put32(f, ph + 4, at);
            Put32(f, ph + 8, seg.first);
            Put32(f, ph + 12, seg.first);
            Put32(f, ph + 16, static_cast<std::uint32_t>(seg.second.size()));
            // The memory size exceeds the file size to take in stack and cache behind the image;
            // the defaults need 0x1400 of the 0x2000.
            Put32(f, ph + 20, static_cast<std::uint32_t>(seg.second.size()) + 0x2000);
            Put32(f, ph + 24, 7);  // RWX
            Put32(f, ph + 28, 4);
            f.insert(f.end(), seg.second.begin(), seg.second.end());
            // Keeps the file offset in step with the bytes just appended, as segments follow each
            // other without padding.
            at += static_cast<std::uint32_t>(seg.second.size());
        }
        return f;
    }

    // Needs a prior Build; the entry equals the code address Build put in the header.
    std::vector<std::uint8_t> Elf() const { return Elf({{load_addr, segment}}, (load_addr + FLASHDRV_HEADER_SIZE) | 1); }

    static bool Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose comes first so that the file is closed even after a short write, and a failed
        // final flush also returns false.
        return std::fclose(f) == 0 && ok;
    }
};
