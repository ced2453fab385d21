// The ELF image reader behind flash loading: one read of the whole file, the header
// checks, and the trimming of a first segment that a linker started at the ELF header
// (so that the headers are never programmed into flash in front of the vector table).
#include "stub_base/elf_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path_util.h"

namespace {

// Offsets of the ELF header fields read here (32-bit files).
constexpr uint32_t kEhdrSize = 52;
constexpr uint32_t kClassAt = 4, kTypeAt = 16, kMachineAt = 18, kVersionAt = 20;
constexpr uint32_t kPhoffAt = 28, kShoffAt = 32, kPhentsizeAt = 42, kPhnumAt = 44;
constexpr uint32_t kShentsizeAt = 46, kShnumAt = 48;
constexpr uint32_t kPhdrSize = 32, kShdrSize = 40;

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_ARM_EXIDX = 0x70000001;
constexpr uint32_t PF_X = 1;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_ARM = 40;

// Program header words, in order.
enum { P_TYPE, P_OFFSET, P_VADDR, P_PADDR, P_FILESZ, P_MEMSZ, P_FLAGS, P_ALIGN };
// Section header words used, by position.
enum { SH_TYPE = 1, SH_FLAGS = 2, SH_ADDR = 3, SH_OFFSET = 4, SH_SIZE = 5 };

// Fields are read and written in host byte order through memcpy: the image buffer gives
// no alignment for headers at arbitrary offsets.
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

uint32_t word(const uint8_t* hdr, int i) { return get32(hdr + 4 * i); }

bool loadable(uint32_t type) { return type == PT_LOAD || type == PT_ARM_EXIDX; }

// A table of count entries of entsize bytes at offset lies within the file.
bool table_fits(uint32_t offset, uint32_t count, uint32_t entsize, uint32_t file_size) {
    return static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) * entsize <= file_size;
}

}  // namespace

Elf_file::~Elf_file() {
    Close();
    std::free(image);
}

void Elf_file::Close() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    std::free(path);
    path = nullptr;
}

bool Elf_file::Open(const char* name, bool* read, char* msg, std::size_t msg_size) {
    char scratch[ELF_MSG_SIZE];
    if (msg == nullptr) {
        msg = scratch;
        msg_size = sizeof scratch;
    }
    if (read != nullptr) *read = false;
    valid_ = false;
    if (name == nullptr || name[0] == 0) {
        std::snprintf(msg, msg_size, "No ELF file specified for open.");
        return false;
    }
    if (path != nullptr) Close();
    path = strdup(name);
    if (path == nullptr) {
        std::snprintf(msg, msg_size, "Not enough memory for ELF open.");
        return false;
    }
    // Only a regular file is read: a FIFO or a device is refused at once, never waited on.
    file = open_regular_file(name);
    if (file == nullptr) {
        const int why = errno;
        std::snprintf(msg, msg_size, "Cannot open ELF file for reading: %s",
                      why == EINVAL || why == EISDIR ? "not a regular file" : std::strerror(why));
        return false;
    }
    struct stat st;
    uint64_t file_size = fstat(fileno(file), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (file_size == 0) {
        size = 0;
        std::snprintf(msg, msg_size, "Invalid ELF file - no contents.");
        return false;
    }
    // The size field is 32 bits: a larger file cannot be held (nor be a 32-bit image).
    if (file_size > UINT32_MAX) {
        size = 0;
        std::snprintf(msg, msg_size, "Not enough memory for ELF buffer.");
        return false;
    }
    size = static_cast<uint32_t>(file_size);
    if (capacity < size) {
        std::free(image);
        image = static_cast<uint8_t*>(std::malloc(size));
        capacity = image != nullptr ? size : 0;
        if (image == nullptr) {
            std::snprintf(msg, msg_size, "Not enough memory for ELF buffer.");
            return false;
        }
    }
    errno = 0;
    if (std::fread(image, 1, size, file) != size) {
        const char* why = errno != 0 ? std::strerror(errno) : "Unexpected end of file";
        std::snprintf(msg, msg_size, "Cannot read ELF file: %s", why);
        return false;
    }
    if (read != nullptr) *read = true;
    if (!Check(msg, msg_size)) return false;
    TrimLeadingSegments();
    valid_ = true;
    return true;
}

// The identity checks, then every table and every loadable segment against the file.
bool Elf_file::Check(char* msg, std::size_t msg_size) {
    const char* why = nullptr;
    if (size < kEhdrSize) {
        why = "Unknown format";
    } else if (get16(image + kMachineAt) != EM_ARM) {
        why = "Not for ARM";
    } else if (get16(image + kTypeAt) != ET_EXEC) {
        why = "Not executable";
    } else if (std::memcmp(image, "\x7F" "ELF", 4) != 0 || image[kClassAt] != 1 ||
               get32(image + kVersionAt) != 1) {
        why = "Unknown format";
    }
    if (why == nullptr) {
        uint32_t phoff = get32(image + kPhoffAt), shoff = get32(image + kShoffAt);
        uint16_t phnum = get16(image + kPhnumAt), shnum = get16(image + kShnumAt);
        if (phnum != 0 && (get16(image + kPhentsizeAt) != kPhdrSize || !table_fits(phoff, phnum, kPhdrSize, size)))
            why = "Unknown format";
        else if (shnum != 0 && (get16(image + kShentsizeAt) != kShdrSize || !table_fits(shoff, shnum, kShdrSize, size)))
            why = "Unknown format";
        for (uint32_t i = 0; why == nullptr && i < phnum; i++) {
            const uint8_t* ph = image + phoff + i * kPhdrSize;
            if (loadable(word(ph, P_TYPE)) && !table_fits(word(ph, P_OFFSET), word(ph, P_FILESZ), 1, size))
                why = "Unknown format";
        }
    }
    if (why == nullptr) return true;
    std::snprintf(msg, msg_size, "Not a valid ELF file: %s", why);
    return false;
}

// A loadable segment at file offset 0 holds the ELF and program headers in front of its
// first section: move its start to the first allocated PROGBITS section it holds.
void Elf_file::TrimLeadingSegments() {
    uint32_t phoff = get32(image + kPhoffAt), shoff = get32(image + kShoffAt);
    uint16_t phnum = get16(image + kPhnumAt), shnum = get16(image + kShnumAt);
    for (uint32_t i = 0; i < phnum; i++) {
        uint8_t* ph = image + phoff + i * kPhdrSize;
        if (!loadable(word(ph, P_TYPE)) || word(ph, P_OFFSET) != 0 || word(ph, P_FILESZ) == 0) continue;
        uint32_t filesz = word(ph, P_FILESZ), vaddr = word(ph, P_VADDR), memsz = word(ph, P_MEMSZ);
        bool found = false;
        uint32_t lowest = 0;
        for (uint32_t s = 1; s < shnum; s++) {
            const uint8_t* sh = image + shoff + s * kShdrSize;
            if (word(sh, SH_TYPE) != SHT_PROGBITS || (word(sh, SH_FLAGS) & SHF_ALLOC) == 0) continue;
            uint32_t off = word(sh, SH_OFFSET), len = word(sh, SH_SIZE), addr = word(sh, SH_ADDR);
            // Unsigned 32-bit arithmetic, as the linker's own layout uses.
            if (off < filesz && off + len <= filesz && addr >= vaddr && addr <= vaddr + memsz - 1 &&
                addr + len <= vaddr + memsz) {
                if (!found || off < lowest) lowest = off;
                found = true;
            }
        }
        if (!found) continue;
        put32(ph + 4 * P_OFFSET, lowest);
        put32(ph + 4 * P_VADDR, vaddr + lowest);
        put32(ph + 4 * P_PADDR, word(ph, P_PADDR) + lowest);
        put32(ph + 4 * P_FILESZ, filesz - lowest);
        put32(ph + 4 * P_MEMSZ, memsz - lowest);
    }
}

uint32_t Elf_file::Segment(int kind, uint32_t n, uint32_t* addr, const uint8_t** data, uint32_t* file_size) const {
    if (!valid_ || (kind != 0 && kind != 1)) return 0;
    uint32_t phoff = get32(image + kPhoffAt);
    uint16_t phnum = get16(image + kPhnumAt);
    for (uint32_t i = 0; i < phnum; i++) {
        const uint8_t* ph = image + phoff + i * kPhdrSize;
        uint32_t type = word(ph, P_TYPE), flags = word(ph, P_FLAGS);
        // Headers still at offset 0 would hand out the ELF header itself; empty ones
        // would read as the end of the walk and hide the segments after them.
        if (word(ph, P_OFFSET) == 0 || word(ph, P_MEMSZ) == 0) continue;
        bool match = kind == 0 ? loadable(type) && (flags & PF_X) != 0
                               : type == PT_LOAD && (flags & PF_X) == 0 && word(ph, P_FILESZ) != 0;
        if (!match) continue;
        if (n-- != 0) continue;
        if (addr != nullptr) *addr = word(ph, P_PADDR);
        if (data != nullptr) *data = image + word(ph, P_OFFSET);
        if (file_size != nullptr) *file_size = word(ph, P_FILESZ);
        return word(ph, P_MEMSZ);
    }
    return 0;
}
