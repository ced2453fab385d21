// The redirection map of the target's semihosted file descriptors 0 to 15 (--fd, --stdin,
// --stdout, --stderr, --telnet): each slot names a host file, a standard stream ("-") or
// a telnet port. The option parser fills it; the local-I/O session opens it.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int FD_MAP_SLOTS = 16;

enum : int { FD_KIND_EMPTY = 0, FD_KIND_FILE = 1, FD_KIND_TELNET = 2 };
enum : uint8_t { FD_MODE_R = 0x01, FD_MODE_W = 0x02, FD_MODE_A = 0x04, FD_MODE_PLUS = 0x08,
                 FD_MODE_B = 0x10 };

struct fd_map_entry_t {
    int kind;            // FD_KIND_*
    const char* target;  // file name, "-", or the telnet port text; null = empty
    uint8_t mode;        // FD_MODE_* bits
};

// Open-mode texts indexed by the mode bits; null where no r, w or a is set.
extern const char* const fd_access_modes[32];

void fd_map_set(fd_map_entry_t* map, int kind, int slot, const char* target, uint8_t mode);
// ":telnet:<port>" becomes a telnet entry on that port; anything else a file entry.
void fd_map_set_stream(fd_map_entry_t* map, int slot, const char* target, uint8_t mode);
// One --fd specification "<n>:<mode>:<target>". Returns null or the error text (the text
// is a complete line, printed as it stands).
const char* fd_map_parse(const char* spec, bool* local_io, fd_map_entry_t* map);
// Appends "--fd n:mode:target " per used slot to the terminated text in buf within size
// bytes; false when it was cut.
bool fd_map_format(char* buf, std::size_t size, const fd_map_entry_t* map);
