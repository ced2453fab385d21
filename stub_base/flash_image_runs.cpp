// The image readers of the command-line flash operations (see flash_image_runs.h). A run
// always takes a segment's file bytes, never its memory size, and a binary file is read only
// when its length fits the 32-bit run length.
#include "stub_base/flash_image_runs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <vector>

#include "common/path_util.h"
#include "stub_base/elf_file.h"
#include "stub_base/stub_log.h"

bool elf_open_checked(Elf_file* elf, const char* path) {
    char msg[ELF_MSG_SIZE] = "";
    bool read = false;
    if (elf->Open(path, &read, msg, sizeof msg)) return true;
    const char* name = path != nullptr ? path : "";
    if (read || elf->file != nullptr)
        msg_print(stderr, "Et:55: Invalid ELF file '%s': %s\n", name, msg);
    else
        msg_print(stderr, "Et:56: Cannot open ELF file '%s': %s\n", name, msg);
    elf->Close();
    return false;
}

bool elf_walk_segments(Elf_file* elf, const char* name, image_run_fn_t fn, void* context) {
    image_run_t pending{};
    bool have_pending = false;
    for (int kind = 0; kind <= 1; ++kind) {
        int index = 0;
        for (std::uint32_t n = 0;; ++n) {
            if (n > ELF_SEGMENTS_MAX) {
                msg_print(stderr, "Nt: too many type %d sections in ELF file (%d) - abandoning\n", kind,
                          static_cast<int>(n));
                return false;
            }
            std::uint32_t addr = 0, file_size = 0;
            const std::uint8_t* data = nullptr;
            if (elf->Segment(kind, n, &addr, &data, &file_size) == 0) break;
            if (file_size == 0 || data == nullptr) continue;
            if (have_pending) {
                pending.next = addr;
                if (!fn(&pending, context)) return false;
            }
            pending = image_run_t{kind == 1, index++, addr, data, file_size, addr};
            have_pending = true;
        }
    }
    if (!have_pending) {
        msg_print(stderr, "Et:57: ELF file has no initialized code/data: '%s'\n", name != nullptr ? name : "");
        return false;
    }
    pending.next = pending.base;
    return fn(&pending, context);
}

bool elf_for_each_segment(Chip_supp*, const char* path, image_run_fn_t fn, void* context) {
    Elf_file elf;
    if (!elf_open_checked(&elf, path)) return false;
    const bool ok = elf_walk_segments(&elf, ExtractNameFromPath(path), fn, context);
    elf.Close();
    return ok;
}

namespace {

// The lowest segment at or above a cursor, found by one walk over all segments.
struct pick_t {
    std::uint64_t cursor;
    bool found;
    image_run_t best;
};

bool pick_lowest(const image_run_t* run, void* context) {
    auto* p = static_cast<pick_t*>(context);
    if (run->base >= p->cursor && (!p->found || run->base < p->best.base)) {
        p->best = *run;
        p->found = true;
    }
    return true;
}

}  // namespace

bool elf_for_each_run(Chip_supp*, const char* path, image_run_fn_t fn, void* context) {
    Elf_file elf;
    if (!elf_open_checked(&elf, path)) return false;
    const char* name = ExtractNameFromPath(path);
    std::vector<std::uint8_t> buffer;
    image_run_t run{};
    bool have_run = false;
    bool result = true;
    std::uint64_t cursor = 0;
    for (;;) {
        pick_t p{cursor, false, {}};
        if (!elf_walk_segments(&elf, name, pick_lowest, &p)) {
            result = false;
            have_run = false;
            break;
        }
        if (!p.found) break;
        const image_run_t& seg = p.best;
        const std::uint64_t seg_end = static_cast<std::uint64_t>(seg.base) + seg.length;
        const bool append = have_run && static_cast<std::uint64_t>(run.base) + run.length == seg.base &&
                            static_cast<std::uint64_t>(run.length) + seg.length <= 0xFFFFFFFFu;
        if (!append && have_run) {
            run.data = buffer.data();
            result = fn(&run, context);
            have_run = false;
            if (!result) break;
        }
        try {
            if (append) {
                buffer.insert(buffer.end(), seg.data, seg.data + seg.length);
                run.length += seg.length;
                run.next = seg.next;
            } else {
                buffer.assign(seg.data, seg.data + seg.length);
                run = seg;
                have_run = true;
            }
        } catch (const std::bad_alloc&) {
            msg_print(stderr, "Et:55: Invalid ELF file '%s': %s\n", name, "Not enough memory for ELF buffer.");
            result = false;
            have_run = false;
            break;
        }
        // The next pick starts past this segment; a segment reaching the top of the address
        // space ends the walk.
        if (seg_end > 0xFFFFFFFFu) break;
        cursor = seg_end > cursor ? seg_end : cursor + 1;
    }
    if (have_run) {
        run.data = buffer.data();
        result = fn(&run, context);
    }
    elf.Close();
    return result;
}

// ---- what a file taken as binary really holds ---------------------------------------------

namespace {

int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The hexadecimal byte pairs of one text record from p up to the line's end: false when the
// line holds anything else, an odd number of digits or more than max bytes.
bool record_bytes(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* out, std::size_t max,
                  std::size_t* count) {
    std::size_t n = 0;
    while (p < end && *p != '\r' && *p != '\n') {
        if (p + 1 >= end || n == max) return false;
        const int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
        if (hi < 0 || lo < 0) return false;
        out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        p += 2;
    }
    *count = n;
    return n > 0;
}

// ":LLAAAATT<data>CC": the length byte matches the line and all bytes sum to 0.
bool intel_hex_record(const std::uint8_t* p, const std::uint8_t* end) {
    std::uint8_t b[260];
    std::size_t n = 0;
    if (p >= end || *p != ':' || !record_bytes(p + 1, end, b, sizeof b, &n)) return false;
    if (n < 5 || n != static_cast<std::size_t>(b[0]) + 5u || b[3] > 5) return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += b[i];
    return (sum & 0xFF) == 0;
}

// "S<type>CC<address><data><checksum>": the count matches the line, holds the type's address
// and the ones' complement checksum.
bool s_record(const std::uint8_t* p, const std::uint8_t* end) {
    static const int address_bytes[10] = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    std::uint8_t b[260];
    std::size_t n = 0;
    if (end - p < 2 || p[0] != 'S' || p[1] < '0' || p[1] > '9') return false;
    const int address = address_bytes[p[1] - '0'];
    if (address < 0 || !record_bytes(p + 2, end, b, sizeof b, &n)) return false;
    if (n != static_cast<std::size_t>(b[0]) + 1u || b[0] < address + 1) return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += b[i];
    return (sum & 0xFF) == 0xFF;
}

}  // namespace

const char* binary_image_foreign_format(const std::uint8_t* data, std::size_t length) {
    if (length >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0) return "an ELF image";
    // A text image: its first line, after any blank lines, is a well-formed record.
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + length;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (intel_hex_record(p, end)) return "Intel HEX text";
    if (s_record(p, end)) return "S-record text";
    return nullptr;
}

bool binary_image_run(Chip_supp*, const char* path, std::uint32_t base, image_run_fn_t fn, void* context) {
    const char* shown = path != nullptr ? path : "";
    // Only a regular file is read: a FIFO or a device is refused at once, never waited on.
    FILE* f = open_regular_file(path);
    int why = f == nullptr ? errno : 0;
    struct stat st;
    if (f != nullptr && fstat(fileno(f), &st) != 0) why = errno;
    if (why != 0) {
        if (f != nullptr) std::fclose(f);
        msg_print(stderr, "Et:58: Cannot open binary file '%s': %s\n", shown,
                  why == EINVAL ? "not a regular file" : std::strerror(why));
        return false;
    }
    // The run length is 32 bits: a file of 4 GiB or more cannot be one run.
    const std::uint64_t length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (length > 0xFFFFFFFCu) {
        std::fclose(f);
        msg_print(stderr, "Et:59: Failed reading binary file '%s'\n", shown);
        return false;
    }
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(((length + 3) & ~std::uint64_t{3}) + 4, 1));
    const std::size_t got = buffer != nullptr && length != 0 ? std::fread(buffer, 1, length, f) : 0;
    std::fclose(f);
    if (buffer == nullptr || got != length) {
        std::free(buffer);
        msg_print(stderr, "Et:59: Failed reading binary file '%s'\n", shown);
        return false;
    }
    // An image of another format read as raw bytes would put its text or file header into
    // flash as code: refused before anything is written.
    if (const char* format = binary_image_foreign_format(buffer, length)) {
        std::free(buffer);
        if (format[0] == 'a')
            msg_print(stderr,
                      "Et:60: Binary file '%s' is %s, not raw binary - an image is loaded as ELF when its name "
                      "ends in .elf or .axf: rename it\n",
                      shown, format);
        else
            msg_print(stderr, "Et:60: Binary file '%s' is %s, not raw binary - convert it to a binary or ELF file\n",
                      shown, format);
        return false;
    }
    image_run_t run{false, 0, base, buffer, static_cast<std::uint32_t>(length),
                    static_cast<std::uint32_t>(base + length)};
    const bool result = fn(&run, context);
    std::free(buffer);
    return result;
}
