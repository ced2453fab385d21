// In-process RTOS scenes: an RTOS-shaped fixture image's bytes put into the memory of a
// modelled core, its symbols answered to the server's qSymbol dialogue the way GDB
// answers them, and the packet processor driven over it.
#pragma once
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/rtos.h"
#include "gdb_remote/rtos_freertos.h"
#include "processor/chip_supp.h"

namespace rtos_env {

// The symbol lists' addresses and the awareness caches live for the whole process, as
// they do in the server: a scene that needs a target seen for the first time runs in a
// fresh process of its own.
template <class F>
void Fresh(F&& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failures in the fresh process (above)";
}

inline std::string& Sent() {
    static std::string sent;
    return sent;
}
inline bool Record(const char* bytes, std::size_t length) {
    Sent().append(bytes, length);
    return true;
}

inline std::string Pkt(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

inline std::string Hex(const std::string& text) {
    std::string out;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The text that hex encodes; a reply that is not hex text (an "OK" or error packet where
// output was expected) comes back marked as such, so the comparison that fails shows it.
inline std::string Unhex(const std::string& hex) {
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return "[not hex-encoded text: \"" + hex + "\"]";
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A 32-bit little-endian ELF: loadable bytes and the symbol table.
struct Image {
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::map<std::string, std::uint32_t> symbols;

    bool Load(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return false;
        std::vector<std::uint8_t> d;
        std::uint8_t buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) d.insert(d.end(), buf, buf + n);
        std::fclose(f);
        auto u32 = [&](std::size_t at) {
            return at + 4 <= d.size() ? static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16 |
                                                                   static_cast<std::uint32_t>(d[at + 3]) << 24)
                                      : 0u;
        };
        auto u16 = [&](std::size_t at) { return at + 2 <= d.size() ? static_cast<unsigned>(d[at] | d[at + 1] << 8) : 0u; };
        if (d.size() < 52 || std::memcmp(d.data(), "\x7f" "ELF", 4) != 0) return false;
        const std::uint32_t phoff = u32(28), shoff = u32(32);
        const unsigned phnum = u16(44), shnum = u16(48), phentsize = u16(42), shentsize = u16(46);
        for (unsigned i = 0; i < phnum; ++i) {
            const std::size_t p = phoff + i * phentsize;
            if (u32(p) != 1) continue;  // PT_LOAD
            const std::uint32_t off = u32(p + 4), paddr = u32(p + 12), filesz = u32(p + 16);
            for (std::uint32_t k = 0; k < filesz && off + k < d.size(); ++k) bytes[paddr + k] = d[off + k];
        }
        for (unsigned i = 0; i < shnum; ++i) {
            const std::size_t s = shoff + i * shentsize;
            if (u32(s + 4) != 2) continue;  // SHT_SYMTAB
            const std::uint32_t off = u32(s + 16), size = u32(s + 20), link = u32(s + 24);
            const std::uint32_t stroff = u32(shoff + link * shentsize + 16);
            for (std::uint32_t e = 0; e + 16 <= size; e += 16) {
                const std::uint32_t name = u32(off + e), value = u32(off + e + 4);
                if (name == 0 || stroff + name >= d.size()) continue;
                symbols[reinterpret_cast<const char*>(d.data() + stroff + name)] = value;
            }
        }
        return true;
    }
};

inline std::string FixturePath(const std::string& name) {
    return std::string(PELLOW_BUILD_DIR) + "/tests/fixtures/rtos/" + name + ".elf";
}

// A server over a modelled Cortex-M4 with a fixture in its memory.
struct Scene {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;
    Image image;
    std::vector<char> buf = std::vector<char>(Gdb_sp_rem::REPLY_SIZE);
    std::size_t fill = 0;

    explicit Scene(const std::string& fixture, bool started = true) {
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        gdb.SetProcessor(&chip);
        gdb.SetSender(Record);
        gdb.log_comms = 0;
        EXPECT_TRUE(image.Load(FixturePath(fixture))) << fixture;
        for (const auto& b : image.bytes) PutByte(b.first, b.second);
        if (started) Start();
    }
    // As after a download, a run and the stop at the marker: main marked the kernel started.
    void Start() {
        gdb.entry_point = 0x20000000;
        gdb.has_run = 1;
        if (Sym("xSchedulerRunning") != 0) Poke(Sym("xSchedulerRunning"), 1);
        if (Sym("_tx_thread_system_state") != 0) Poke(Sym("_tx_thread_system_state"), 0);
        if (Sym("z_sys_post_kernel") != 0) PutByte(Sym("z_sys_post_kernel"), 1);
        if (Sym("_ulmo_kernel_data") != 0) Poke(Sym("_ulmo_kernel_data"), Sym("kernel"));
    }
    // The words of memory that differ from an earlier copy.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> Changed(
        const std::map<std::uint32_t, std::uint32_t>& before) const {
        std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& w : core->words) {
            auto it = before.find(w.first);
            const std::uint32_t old = it == before.end() ? 0 : it->second;
            if (old != w.second) out[w.first] = {old, w.second};
        }
        return out;
    }
    std::uint32_t Sym(const std::string& name) const {
        auto it = image.symbols.find(name);
        return it == image.symbols.end() ? 0 : it->second;
    }
    void PutByte(std::uint32_t a, std::uint8_t v) {
        std::uint32_t& w = core->words[a & ~3u];
        const unsigned shift = 8 * (a & 3);
        w = (w & ~(0xFFu << shift)) | static_cast<std::uint32_t>(v) << shift;
    }
    void Poke(std::uint32_t a, std::uint32_t v) { core->words[a] = v; }
    std::uint32_t Peek(std::uint32_t a) const {
        auto it = core->words.find(a);
        return it == core->words.end() ? 0 : it->second;
    }
    std::string Ask(const std::string& payload) {
        Sent().clear();
        const std::string bytes = Pkt(payload);
        std::memcpy(buf.data() + fill, bytes.data(), bytes.size());
        fill += bytes.size();
        if (gdb.MsgProcessCmd(buf.data(), &fill)) fill = 0;
        // "+$payload#cs" -> payload
        std::string s = Sent();
        const std::size_t dollar = s.find('$');
        const std::size_t hash = s.rfind('#');
        if (dollar == std::string::npos || hash == std::string::npos || hash < dollar) return s;
        return s.substr(dollar + 1, hash - dollar - 1);
    }
    // GDB's side of the dialogue: every name asked is answered from the image's symbols,
    // except those in missing. Returns the names asked.
    std::vector<std::string> Dialogue(const std::set<std::string>& missing = {}) {
        std::vector<std::string> asked;
        std::string reply = Ask("qSymbol::");
        while (reply.rfind("qSymbol:", 0) == 0 && asked.size() < 100) {
            const std::string hex = reply.substr(8);
            const std::string name = Unhex(hex);
            asked.push_back(name);
            char value[16] = "";
            if (image.symbols.count(name) && !missing.count(name))
                std::snprintf(value, sizeof value, "%x", image.symbols.at(name));
            reply = Ask(std::string("qSymbol:") + value + ":" + hex);
        }
        EXPECT_EQ(reply, "OK");
        return asked;
    }
    IRTOS* Rtos() { return gdb.RtosObject(gdb.rtos_kind); }
    // A monitor command's reply: its console text, or the packet itself when the command
    // answered with a bare "OK", an error or an empty reply.
    std::string Monitor(const std::string& line) {
        const std::string reply = Ask("qRcmd," + Hex(line));
        if (reply.empty() || reply == "OK" || (reply[0] == 'E' && reply.size() == 3)) return reply;
        return Unhex(reply);
    }
};

}  // namespace rtos_env
