// The image readers of the command-line flash operations (see flash_image_runs.h). A run
// always takes a segment's file bytes, never its memory size, and a binary file is read only
// when its length fits the 32-bit run length.
#include "stub_base/flash_image_runs.h"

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

bool binary_image_run(Chip_supp*, const char* path, std::uint32_t base, image_run_fn_t fn, void* context) {
    const char* shown = path != nullptr ? path : "";
    FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (f != nullptr) std::fclose(f);
        msg_print(stderr, "Et:58: Cannot open binary file '%s'\n", shown);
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
    image_run_t run{false, 0, base, buffer, static_cast<std::uint32_t>(length),
                    static_cast<std::uint32_t>(base + length)};
    const bool result = fn(&run, context);
    std::free(buffer);
    return result;
}
