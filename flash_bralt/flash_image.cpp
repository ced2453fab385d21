// VendorFlashInit: finds a flash-driver file on the driver directories, reads it as an
// ELF image, checks the image header and device descriptor, keeps the host copy of the
// bytes to download, builds the sector map and runs Setup. Driver files are outside
// input: no byte outside the first segment's file bytes is read.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/path_util.h"
#include "flash_bralt/flash_program.h"
#include "stub_base/dir_path.h"
#include "stub_base/elf_file.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

constexpr std::size_t CHIP_TEXT_SIZE = 1024;
constexpr std::size_t PATH_SIZE = 1024;

const char ERR_NOT_FOUND[] = "Ef: VendorFlashInit: Flash driver file not found.";
const char ERR_BUILD[] = "Ef: VendorFlashInit: Flash driver build error.";
const char ERR_INFO_VERSION[] = "Ef: VendorFlashInit: flash information version unknown.";
const char ERR_NO_DATA[] = "Ef: VendorFlashInit: Flash driver has no initialized code/data.";
const char ERR_SETUP[] = "Ef: VendorFlashInit: Flash driver setup failed.";

// The chip-level printers: notes only through the chip's callback, warnings and errors
// there or on stderr.
void chip_print(Chip_supp* chip, int kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Formats into a fixed buffer, so a message longer than 1023 characters is cut there. A null chip
// is treated like a chip without a callback, which lets a caller report even when it has no chip.
void chip_print(Chip_supp* chip, int kind, const char* format, ...) {
    char text[CHIP_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    prc_message_fn_t cb = chip != nullptr ? chip->message_callback : nullptr;
    if (cb != nullptr) {
        cb(text, kind);
    } else if (kind == 0) {
        // The callback receives the text exactly as formatted. On stderr a newline is added when
        // the text does not end in one, since only some of the formats used below carry their own.
        // The length is tested first because an empty text has no last character.
        const std::size_t n = std::strlen(text);
        std::fprintf(stderr, n > 0 && text[n - 1] == '\n' ? "%s" : "%s\n", text);
    }
}

// Bytes [offset, offset + length) of the segment, zero where the file has none.
std::vector<std::uint8_t> segment_bytes(const std::uint8_t* data, std::uint32_t file_size, std::int64_t offset,
                                        std::size_t length) {
    // Starting from zeros means bytes outside the file need no separate handling. The offset is
    // signed and 64 bits wide, so a descriptor address below the load address gives a negative
    // position that reads as zero instead of wrapping to a large index. With file_size 100, offset
    // 98 and length 4, the result is bytes 98 and 99 followed by two zeros.
    std::vector<std::uint8_t> out(length, 0);
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t at = offset + static_cast<std::int64_t>(i);
        if (at >= 0 && at < file_size) out[i] = data[at];
    }
    return out;
}

// The data pointer is not owned here. It is filled in by the open Elf_file, and VendorFlashInit
// takes its copies before it calls Close.
struct segment_t {
    std::uint32_t addr = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t file_size = 0;
};

// The segments with file bytes: the non-executable ones first, then the executable ones.
std::vector<segment_t> file_segments(const Elf_file& elf) {
    std::vector<segment_t> out;
    // The order matters because VendorFlashInit uses only the first element: an executable segment
    // is loaded only if no non-executable one has file bytes.
    for (int kind : {1, 0}) {
        for (std::uint32_t n = 0;; ++n) {
            segment_t s;
            // Within one kind, n counts up until Segment returns 0. A segment without file bytes
            // is dropped but does not end the search.
            if (elf.Segment(kind, n, &s.addr, &s.data, &s.file_size) == 0) break;
            if (s.file_size > 0 && s.data != nullptr) out.push_back(s);
        }
    }
    return out;
}

// The descriptor copy cut to its fixed part and one entry, that entry the terminator.
void empty_sector_list(std::vector<std::uint8_t>* info, std::uint32_t list_offset) {
    // The resize has to come first: callers may pass a buffer of exactly list_offset bytes, and
    // the eight 0xFF bytes of the terminator need room behind it.
    info->resize(list_offset + 8);
    std::memset(info->data() + list_offset, 0xFF, 8);
}

}  // namespace

// Object state and outputs are cleared first, so a driver that is not found or is rejected leaves
// no values from an earlier call. The sole error returned is ERR_SETUP; what goes wrong while
// locating or checking the file is printed, and Setup then runs on whatever was kept. The three
// output pointers and chip may be null, object may not.
errmsg_t VendorFlashInit(Chip_supp* chip, Flash_bralt* object, const char* name, const char* path,
                         std::uint32_t* load_addr, std::uint64_t* ram_footprint, std::uint32_t* total_sectors) {
    if (load_addr != nullptr) *load_addr = 0;
    if (ram_footprint != nullptr) *ram_footprint = 0;
    if (total_sectors != nullptr) *total_sectors = 0;
    object->info.clear();
    object->header = flash_header_copy_t{};
    object->image.clear();
    const char* driver_name = name != nullptr ? name : "";

    // Locate the file: a bare name is searched for on the flash-driver directories.
    char found[PATH_SIZE] = "";
    const char* file = path;
    bool located = path != nullptr && *path != '\0';
    if (located && ExtractNameFromPath(path) == path) {
        std::size_t n = 0;
        if (chip != nullptr && chip->flash_dirs != nullptr) n = chip->flash_dirs->FindPath(found, sizeof found, path, "rb");
        // Zero, which also stands when there is no chip or no directory list, means not found. A
        // length of PATH_SIZE or more is refused too, as such a path does not fit in the buffer.
        located = n >= 1 && n < PATH_SIZE;
        file = found;
    }

    // The checks below store their first serious finding here. It is printed once at the end and
    // also decides whether the sector map is built.
    errmsg_t walk_error = nullptr;
    // Drops the sector rules of an earlier driver, which would otherwise survive on the paths that
    // never reach sector_rules_build.
    object->rule_count = 0;
    if (!located) {
        chip_print(chip, 0, "%s", ERR_NOT_FOUND);
    } else {
        Elf_file elf;
        bool read = false;
        char msg[ELF_MSG_SIZE] = "";
        if (!elf.Open(file, &read, msg)) {
            chip_print(chip, 1, "%s - '%s'", ERR_NOT_FOUND, file);
            chip_print(chip, 0, "%s", ERR_NOT_FOUND);
        } else {
            const std::vector<segment_t> segments = file_segments(elf);
            if (segments.empty()) {
                walk_error = ERR_NO_DATA;
            } else {
                if (segments.size() > 1)
                    stub_log(stderr, "Nf: WARNING - %u further driver segment(s) with file contents ignored (first at 0x%08X)\n",
                             static_cast<unsigned>(segments.size() - 1), segments[1].addr);
                const segment_t& seg = segments[0];
                flash_header_copy_t h;
                // Going through segment_bytes lets a file shorter than the header give zero fields
                // instead of a read past its end.
                const std::vector<std::uint8_t> hb = segment_bytes(seg.data, seg.file_size, 0, sizeof h.bytes);
                std::memcpy(h.bytes, hb.data(), sizeof h.bytes);
                // The upper part of the version selects the header layout and the low four bits
                // are ignored, so 0x21 and 0x2F both give layout 2.
                const unsigned layout = h.v2.version >> 4;
                const std::uint32_t base = h.v2.load_addr;
                const std::uint32_t info_addr = h.v2.flash_info_addr;
                bool header_kept = false;
                int desc_layout = 0;
                std::uint32_t list_offset = 0;
                // An unknown layout is only warned about: walk_error stays null, and because
                // header_kept stays false, neither header nor image is stored.
                if (layout != FLASHDRV_HEADER_LAYOUT_CALL && layout != FLASHDRV_HEADER_LAYOUT_MAILBOX) {
                    chip_print(chip, 0, "Wf: WARNING - uknown version of flash memory device in driver image (v.0x%x)\n",
                               h.v2.version);
                } else if (h.v2.image_size > FLASHDRV_IMAGE_SIZE_MAX) {
                    // A driver runs from target RAM: a larger size is a corrupt header, not a plan to download it.
                    chip_print(chip, 0, "Wf: WARNING - driver image size (0x%X) exceeds the 0x%X bytes a driver may take\n",
                               h.v2.image_size, FLASHDRV_IMAGE_SIZE_MAX);
                    walk_error = ERR_BUILD;
                } else if (info_addr == 0) {
                    chip_print(chip, 0, "Wf: WARNING - address of flash information is missing in driver image\n");
                } else {
                    // Position of the descriptor within the segment. It is negative when the
                    // descriptor address lies below the load address.
                    const std::int64_t info_off = std::int64_t(info_addr) - std::int64_t(base);
                    const std::vector<std::uint8_t> vb = segment_bytes(seg.data, seg.file_size, info_off, 2);
                    const std::uint16_t info_version = static_cast<std::uint16_t>(vb[0] | vb[1] << 8);
                    // The call layout implies the long descriptor, whatever its version says. For
                    // the mailbox layout the version decides, and 0 means the version is not
                    // known.
                    desc_layout = layout == FLASHDRV_HEADER_LAYOUT_CALL ? 1 : flash_desc_layout(info_version);
                    static const std::uint8_t magic[FLASHDRV_MAGIC_LEN] = FLASHDRV_MAGIC_INIT;
                    if (std::memcmp(h.v2.magic, magic, sizeof magic) != 0 || h.bytes[10] != 0) {
                        chip_print(chip, 0, "Wf: %s build error: magic %02X%02X%02X%02X%02X%02X%02X%02X - section order?",
                                   file, h.v2.magic[0], h.v2.magic[1], h.v2.magic[2], h.v2.magic[3], h.v2.magic[4],
                                   h.v2.magic[5], h.v2.magic[6], h.v2.magic[7]);
                        walk_error = ERR_BUILD;
                    } else {
                        // Kept before the descriptor is examined, so a driver with an unknown
                        // descriptor version still gets its header and its image copy. Its info is
                        // then just the first 8 bytes.
                        object->header = h;
                        header_kept = true;
                        if (desc_layout == 0) {
                            chip_print(chip, 0,
                                       "Wf: WARNING - flash information data has an unknown version number (0x%04X)\n",
                                       info_version);
                            object->info = segment_bytes(seg.data, seg.file_size, info_off, 8);
                            walk_error = ERR_INFO_VERSION;
                        } else {
                            list_offset = desc_layout == 1 ? FLASHDRV_INFO_LONG_SECTORS_OFFSET : FLASHDRV_INFO_SECTORS_OFFSET;
                            const std::int64_t image_end = std::int64_t(base) + h.v2.image_size;
                            // r is the number of descriptor bytes up to the end of the image, and
                            // s is the part of them that belongs to the sector list. With base
                            // 0x1000, image size 0x400 and descriptor at 0x1300, r is 0x100; if
                            // the file holds only 0x3C0 bytes, r is cut to 0xC0.
                            std::int64_t r = image_end - std::int64_t(info_addr);
                            // Only the file's bytes count: a descriptor reaching past them is cut there.
                            const std::int64_t in_file = std::int64_t(seg.file_size) - info_off;
                            r = std::min(r, in_file);
                            const std::int64_t s = r - list_offset;
                            if ((info_addr & 3) != 0 || info_addr < base) {
                                chip_print(chip, 0, "Wf: WARNING - flash device address (0x%08X) corrupt in driver (base 0x%08X)",
                                           info_addr, base);
                                object->info = segment_bytes(seg.data, seg.file_size, info_off, list_offset);
                                // A descriptor that cannot be trusted for its list keeps its fixed
                                // part and gets an empty, terminated list, so the later parsing
                                // has an end to find.
                                empty_sector_list(&object->info, list_offset);
                            } else if (r < 96 || s < 0) {
                                chip_print(chip, 0,
                                           "Wf: WARNING - flash info pointer (0x%08X) too close to the end of the driver "
                                           "image (at 0x%08X)",
                                           info_addr, static_cast<std::uint32_t>(image_end));
                                object->info = segment_bytes(seg.data, seg.file_size, info_off, list_offset);
                                empty_sector_list(&object->info, list_offset);
                            } else {
                                // Sector entries are 8 bytes each. If s is 20, rest is 4, and the
                                // copy ends after two whole entries.
                                const std::int64_t rest = s % 8;
                                if (rest != 0)
                                    chip_print(chip, 1,
                                               "Wf: WARNING - flash device size (0x%X) implies fractional sector entries "
                                               "(each 0x%lX B in 0x%X B)",
                                               h.v2.image_size, 8ul, static_cast<std::uint32_t>(s));
                                object->info =
                                    segment_bytes(seg.data, seg.file_size, info_off, static_cast<std::size_t>(r - rest));
                                if (s - rest == 0) empty_sector_list(&object->info, list_offset);
                            }
                            flash_desc_t d;
                            flash_desc_parse(object->info.data(), object->info.size(), desc_layout, &d);
                            chip_print(chip, 1, "Inspected v.%d %s %s", layout, flash_devtype_text(d.devtype),
                                       driver_name);
                            chip_print(chip, 1, "Image '%s'", d.name);
                        }
                    }
                }

                // The host copy of the bytes to download.
                if (header_kept) {
                    // Starts from the larger of the two sizes; where the image claims more than
                    // the file holds, segment_bytes supplies zeros.
                    std::uint64_t length = std::max<std::uint64_t>(seg.file_size, h.v2.image_size);
                    if (desc_layout != 0 && !object->info.empty()) {
                        flash_desc_t d;
                        flash_desc_parse(object->info.data(), object->info.size(), desc_layout, &d);
                        if (d.terminated) {
                            // e is the offset just behind the list terminator, hence entry_count +
                            // 1. What follows it in the image is not needed on the target, so it
                            // is taken off the length: with size and length 0x400 and e 0x3A0,
                            // 0x60 bytes go. The cut is made only if it stays below 4096 bytes and
                            // below the whole length; otherwise the length stands and a warning is
                            // printed.
                            const std::uint64_t e = std::uint64_t(info_addr - base) + list_offset + 8ull * (d.entry_count + 1);
                            const std::uint64_t size = h.v2.image_size;
                            if (e <= size && size - e < 4096 && size - e < length) {
                                length -= size - e;
                            } else {
                                stub_log(stderr,
                                         "Nf: WARNING - incorrect image size (0x%lX) reported by driver? (in file "
                                         "0x%lX/0x%lX)\n",
                                         static_cast<unsigned long>(size), static_cast<unsigned long>(e),
                                         static_cast<unsigned long>(length));
                            }
                        } else {
                            stub_log(stderr, "Nf: WARNING - end of sector list not found - assuming all incorrect\n");
                        }
                    }
                    // Rounds down to 16 and then adds 16, so the copy is always longer than
                    // length: 0x3A5 gives 0x3B0, and so does 0x3A0.
                    const std::uint64_t copy = (length & ~std::uint64_t(15)) + 16;
                    object->image = segment_bytes(seg.data, seg.file_size, 0, static_cast<std::size_t>(copy));

                    // The target RAM needed covers the padded copy plus the stack and cache sizes
                    // the header asks for, summed in 64 bits so that large header values cannot
                    // wrap.
                    if (ram_footprint != nullptr) *ram_footprint = copy + h.v2.stack_size + h.v2.cache_size;
                    if (load_addr != nullptr) *load_addr = base;
                    flash_desc_t d;
                    if (walk_error == nullptr && desc_layout != 0 &&
                        flash_desc_parse(object->info.data(), object->info.size(), desc_layout, &d)) {
                        // Flash that does not start at address 0 turns the chip's vector table
                        // check off. The same happens further down when the descriptor version is
                        // unknown and the address cannot be told.
                        if (d.dev_addr != 0 && chip != nullptr) chip->vector_table_check = false;
                        const std::uint32_t entries = d.terminated ? d.entry_count : FLASH_DESC_ENTRIES_SEARCHED;
                        std::uint32_t total = 0;
                        if (entries > SECTOR_RULES_MAX) {
                            stub_log(stderr,
                                     "Nf: WARNING - sector list of %d entries exceeds the 32 the sector map holds - no "
                                     "sectors\n",
                                     static_cast<int>(entries));
                            // With too many entries no rules are built and total stays 0, but the
                            // flash range is still recorded from the descriptor.
                            object->flash_base = d.dev_addr;
                            object->flash_len = d.dev_size;
                        } else {
                            sector_entry_t list[SECTOR_RULES_MAX];
                            const std::uint32_t n = flash_desc_entries(object->info.data(), object->info.size(), d,
                                                                       list, SECTOR_RULES_MAX);
                            sector_rules_build(object, d.dev_addr, d.dev_size, list, n, &total);
                        }
                        if (total_sectors != nullptr) *total_sectors = total;
                    } else if (walk_error == ERR_INFO_VERSION && chip != nullptr) {
                        chip->vector_table_check = false;
                    }
                }
            }
            // Must stay behind the last use of seg.data, which is the image copy above.
            elf.Close();
        }
        if (walk_error != nullptr) chip_print(chip, 0, "%s", walk_error);
    }

    if (!object->Setup(chip)) return ERR_SETUP;
    // Several rules mean there is no single sector size that holds for the whole device, so the
    // uniform size is cleared after Setup has run.
    if (object->rule_count > 1) object->uniform_sector_size = 0;
    return nullptr;
}
