// The semihosted descriptor map (see fd_map.h): the --fd grammar, the open-mode texts and
// the echo of the map as options.
#include "stub_base/fd_map.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns "n:mode:target" texts into slots of a caller-owned map and prints the slots back in the
// same form. fd_map_parse gathers the mode letters into bits and passes the target through
// fd_map_set_stream, which picks the kind, to fd_map_set, which stores it. The bits index this
// table, so letter order is lost: "+br" gives 0x19 and reads back as "rb+".
const char* const fd_access_modes[32] = {
    nullptr, "r",   "w",   "rw",   "a",   "ra",   "wa",   "rwa",
    nullptr, "r+",  "w+",  "rw+",  "a+",  "ra+",  "wa+",  "rwa+",
    nullptr, "rb",  "wb",  "rwb",  "ab",  "rab",  "wab",  "rwab",
    nullptr, "rb+", "wb+", "rwb+", "ab+", "rab+", "wab+", "rwab+",
};

// Only the pointer is stored, so the target text must outlive the map. A null map or a slot
// outside 0 to 15 is ignored silently.
void fd_map_set(fd_map_entry_t* map, int kind, int slot, const char* target, uint8_t mode) {
    if (map == nullptr || slot < 0 || slot >= FD_MAP_SLOTS) return;
    map[slot].kind = kind;
    map[slot].target = target;
    map[slot].mode = mode;
}

void fd_map_set_stream(fd_map_entry_t* map, int slot, const char* target, uint8_t mode) {
    static const char telnet[] = ":telnet:";
    if (target != nullptr && std::strncmp(target, telnet, sizeof telnet - 1) == 0)
        fd_map_set(map, FD_KIND_TELNET, slot, target + sizeof telnet - 1, mode);
    else
        fd_map_set(map, FD_KIND_FILE, slot, target, mode);
}

const char* fd_map_parse(const char* spec, bool* local_io, fd_map_entry_t* map) {
    if (spec == nullptr) return "Ea: invalid file descriptor syntax\n";
    char* end = nullptr;
    unsigned long n = std::strtoul(spec, &end, 0);
    // Zero is a valid descriptor, so only an unmoved end pointer shows that no digits were there.
    // Base 0 also takes hex and octal: "010" is slot 8.
    if (n == 0 && end == spec) return "Ea: invalid file descriptor syntax\n";
    // A negative number wraps to a huge one and is refused here as well.
    if (n >= FD_MAP_SLOTS)
        return "Ea: file descriptor number too large\n";
    if (*end != ':') return "Ea: ':' expected after FD number\n";
    const char* m = end + 1;
    // Only the first colon after the mode ends it, so the target may hold colons:
    // "3:rw::telnet:4444" leaves ":telnet:4444".
    const char* colon = std::strchr(m, ':');
    if (colon == nullptr) return "Ea: expected ':' after file access designation\n";
    const char* result = nullptr;
    uint8_t mode = 0;
    for (const char* p = m; p < colon; p++) {
        switch (std::tolower(static_cast<unsigned char>(*p))) {
        case 'r': mode |= 0x01; break;
        case 'w': mode |= 0x02; break;
        case 'a': mode |= 0x04; break;
        case 'b': mode |= 0x10; break;
        case '+': mode |= 0x08; break;
        default: result = "Ea: expected only r,w,a,b or + in file access designation\n"; break;
        }
    }
    if ((mode & 0x07) == 0) return "Ea: invalid file access designation\n";
    fd_map_set_stream(map, static_cast<int>(n), colon + 1, mode);
    if (local_io != nullptr) *local_io = true;
    return result;
}

bool fd_map_format(char* buf, std::size_t size, const fd_map_entry_t* map) {
    if (buf == nullptr || size == 0 || map == nullptr) return true;
    // Without a terminator within size, used equals size and the first filled slot returns false.
    std::size_t used = strnlen(buf, size);
    for (int i = 0; i < FD_MAP_SLOTS; i++) {
        if (map[i].target == nullptr) continue;
        const char* mode = fd_access_modes[map[i].mode & 0x1F];
        if (used + 1 >= size) return false;
        int n = std::snprintf(buf + used, size - used, "--fd %d:%s:%s%s ", i,
                              mode != nullptr ? mode : "",
                              map[i].kind == FD_KIND_TELNET ? ":telnet:" : "", map[i].target);
        // snprintf returns the untruncated length, so n equal to the room left already means the
        // terminator displaced a character.
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            buf[size - 1] = '\0';
            return false;
        }
        used += static_cast<std::size_t>(n);
    }
    return true;
}
