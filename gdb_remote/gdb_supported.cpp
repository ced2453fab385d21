// The qSupported answer: the largest packet the server takes, then every optional feature
// whose packet has a handler in the packet table. A feature joins the reply by its row in
// gdb_feature_table and appears as soon as its packet's handler exists.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

const GdbFeature gdb_feature_table[] = {
    {"qXfer:memory-map:read+", 'q', "Xfer:memory-map:read:", false},
    {"qXfer:features:read+", 'q', "Xfer:features:read:target.xml", true},
    {"QNonStop+", 'Q', "NonStop", true},
    {nullptr, 0, nullptr, false},
};

namespace {

// Cores whose target description and run control the server knows in full.
bool known_cortex_m(const Chip_supp* chip) {
    if (chip == nullptr || strcasecmp(chip->cpufamily, "Cortex-M") != 0) return false;
    const std::uint32_t part = chip->cpuid > 0xFFF ? (chip->cpuid >> 4) & 0xFFF : chip->cpuid;
    switch (part) {
    case 0xC20: case 0xC60: case 0xC23: case 0xC24: case 0xC27: case 0xD20: case 0xD21:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool gdb_packet_has_handler(char letter, const char* long_name) {
    for (const GdbPacketEntry* p = gdb_packet_table; p->letter != 0; ++p) {
        if (p->letter != letter || p->long_name == nullptr || std::strcmp(p->long_name, long_name) != 0) continue;
        return p->handler != nullptr;
    }
    return false;
}

const GdbPacketEntry* gdb_packet_find(char letter, const char* long_name) {
    for (const GdbPacketEntry* p = gdb_packet_table; p->letter != 0; ++p) {
        if (p->letter != letter) continue;
        if (long_name == nullptr ? p->code == 0
                                 : p->long_name != nullptr && std::strcmp(p->long_name, long_name) == 0)
            return p;
    }
    return nullptr;
}

bool Gdb_sp_rem::CmdSupported(char, int32_t, uint64_t, uint32_t count, const uint8_t* data) {
    // GDB's own list: entries separated by ';' (count of them), each "name+", "name-",
    // "name?" or "name=value". The multiprocess extensions are noted and never offered.
    const char* list = reinterpret_cast<const char*>(data);
    for (std::uint32_t i = 0; list != nullptr && i < count && *list != '\0'; ++i) {
        const char* end = std::strchr(list, ';');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - list) : std::strlen(list);
        if (n >= 12 && std::strncmp(list, "multiprocess", 12) == 0)
            LogIf(log_parse, "Np: GDB feature used %.*s\n", static_cast<int>(n), list);
        if (end == nullptr) break;
        list = end + 1;
    }
    multiprocess = 0;
    return ReplyAppend(5, 0, gdb_supported_reply(known_cortex_m(processor)).c_str());
}

std::string gdb_supported_reply(bool full) {
    char text[256];
    int used = std::snprintf(text, sizeof text, "PacketSize=%X", static_cast<unsigned>(Gdb_sp_rem::PACKET_SIZE));
    for (const GdbFeature* f = gdb_feature_table; f->text != nullptr; ++f) {
        if (f->known_core_only && !full) continue;
        if (!gdb_packet_has_handler(f->letter, f->long_name)) continue;
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ";%s", f->text);
        if (used >= static_cast<int>(sizeof text)) break;
    }
    return text;
}

std::string gdb_supported_early_reply() {
    // Before the connect the core is unknown: the reply may go out only when no offered
    // feature depends on it.
    std::string full = gdb_supported_reply(true);
    return full == gdb_supported_reply(false) ? full : std::string();
}
