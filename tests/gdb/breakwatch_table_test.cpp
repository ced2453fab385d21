// The Z/z handler over a chip object with one modelled core: GDB's break- and watchpoint
// packets on the wire, and the monitor forms (vector catches, the cycle counter) called
// directly with their event lists, whose hex-encoded reply texts are decoded here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

namespace {

std::string sent;
bool record(const char* bytes, std::size_t length) {
    sent.append(bytes, length);
    return true;
}

std::string Pkt(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

std::string Reply(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return "+$" + payload + "#" + cs;
}

std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct Server {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    mem_region_t ram{nullptr, 8, 0x20000000, 0x10000, 0, 0, 1, 0, "RAM", ""};
    mem_region_t flash{&ram, 2, 0x00000000, 0x10000, 1, 0, 0, 1, "FLASH", ""};
    mem_region_t* regions = &flash;
    Gdb_sp_rem gdb;

    Server() {
        core->halted = true;
        core->dwt_ctrl |= 1;  // the cycle counter runs (the model keeps DWT_CTRL as it is)
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        chip.region_list = &regions;
        gdb.SetProcessor(&chip);
        gdb.SetSender(record);
    }
    std::string Ask(const std::string& packet) {
        sent.clear();
        std::vector<char> buf(packet.begin(), packet.end());
        buf.resize(packet.size() + 1);
        std::size_t n = packet.size();
        gdb.MsgProcessCmd(buf.data(), &n);
        return sent;
    }
    // The monitor path: the reply payload as text ("OK" stays as it is).
    std::string Monitor(char c, std::uint32_t type, std::uint32_t value, const char* list = nullptr) {
        char out[4096];
        const char* err = nullptr;
        const bool ok = gdb.CallHandler(&Gdb_sp_rem::CmdBreakWatch, c, static_cast<int32_t>(value), 0, type,
                                        reinterpret_cast<const std::uint8_t*>(list), out, sizeof out, &err);
        if (!ok) return std::string("failed: ") + (err ? err : "");
        return std::strcmp(out, "OK") == 0 ? "OK" : Unhex(out);
    }
    int Count(int kind) const {
        int n = 0;
        for (const bw_entry_t& e : chip.bw_table) n += e.kind == kind;
        return n;
    }
};

TEST(GdbBreakWatch, PacketsOnTheWire) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {Pkt("Z0,ffffffe0,2"), Reply("E22")},  // EXC_RETURN pseudo-address
        {Pkt("Z5,0,0"), Reply("E22")},         // a catch type from GDB: no event list
        {Pkt("z9,0,0"), Reply("E22")},
        {Pkt("Z3,20000000,4"), Reply("OK")},
        {Pkt("z0,1000,2"), Reply("E22")},      // nothing to remove
        {Pkt("Zx,1000,2"), Reply("E22")},
    };
    for (const Case& c : cases) {
        Server s;
        EXPECT_EQ(s.Ask(c.in), c.out) << c.in;
    }
}

// Z packets GDB could send wrongly, or that no one comparator can serve: each fails, so
// GDB reports the break- or watchpoint as not set, and nothing stays in the table.
TEST(GdbBreakWatch, PacketsThatCannotBeServedFail) {
    const char* refused[] = {
        "Z0,20000001,9999",   // odd address, unknown kind
        "Z0,20000101,2",      // odd address
        "Z1,1000,0",          // kind other than 2, 3 or 4
        "Z0,1000,5",
        "Z1,0",               // no kind
        "Z0",                 // nothing at all
        "Z2,20000000",        // no length
        "Z2,,4",              // no address
        "Z2,,1",
        "Z3,20000000,0",      // zero length
        "Z2,20000000,c",      // not a power of two
        "Z2,20000008,10",     // not aligned to its length
        "Z4,fffffff0,20",     // wraps at 4 GB
        "Z2,0,100000000",     // wider than any comparator
        "Z2,ffffffff,1",      // the table's "any address"
    };
    for (const char* z : refused) {
        Server s;
        EXPECT_EQ(s.Ask(Pkt(z)), Reply("E22")) << z;
        for (int kind = BW_SOFT_BREAK; kind <= BW_WATCH_CYCLES; ++kind) EXPECT_EQ(s.Count(kind), 0) << z;
    }
}

TEST(GdbBreakWatch, WatchLengthBecomesTheComparatorMask) {
    constexpr std::uint32_t DWT_COMP0 = 0xE0001020, DWT_MASK0 = 0xE0001024;
    struct Case {
        const char* z;
        std::uint32_t address, mask_value;
    } cases[] = {
        {"Z2,20000010,10", 0x20000010, 4},  // a 16-byte array
        {"Z3,20000003,1", 0x20000003, 0},
        {"Z4,20000002,2", 0x20000002, 1},
        {"Z2,20000004,4", 0x20000004, 2},
        {"Z2,20000008,8", 0x20000008, 3},  // a double: both words
        {"Z2,80000000,80000000", 0x80000000, 31},
    };
    for (const Case& c : cases) {
        Server s;
        ASSERT_EQ(s.Ask(Pkt(c.z)), Reply("OK")) << c.z;
        EXPECT_EQ(s.core->words[DWT_COMP0], c.address) << c.z;
        EXPECT_EQ(s.core->words[DWT_MASK0], c.mask_value) << c.z;
    }
    // Four comparators: a fifth watch has none left, and its failure changes nothing.
    Server s;
    for (const char* z : {"Z2,20000000,4", "Z2,20000010,4", "Z2,20000020,4", "Z2,20000030,4"})
        ASSERT_EQ(s.Ask(Pkt(z)), Reply("OK")) << z;
    EXPECT_EQ(s.Ask(Pkt("Z2,20000040,4")), Reply("E22"));
    EXPECT_EQ(s.Count(BW_WATCH_WRITE), 4);
}

// A removal without its address would reach the table as "any address" and clear every
// break of the kind.
TEST(GdbBreakWatch, RemovalWithoutAnAddressRemovesNothing) {
    Server s;
    ASSERT_EQ(s.Ask(Pkt("Z1,1000,2")), Reply("OK"));
    ASSERT_EQ(s.Ask(Pkt("Z2,20000000,4")), Reply("OK"));
    for (const char* z : {"z1", "z0,", "z2", "z2,ffffffff,4"}) EXPECT_EQ(s.Ask(Pkt(z)), Reply("E22")) << z;
    EXPECT_EQ(s.Count(BW_HARD_BREAK), 1);
    EXPECT_EQ(s.Count(BW_WATCH_WRITE), 1);
}

TEST(GdbBreakWatch, BreaksFollowTheMemoryAndWatchRemovalTakesEveryKind) {
    Server s;
    // Flash takes a comparator even for Z0; RAM a BKPT, for 16- and 32-bit Thumb code.
    EXPECT_EQ(s.Ask(Pkt("Z0,1000,2")), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("Z0,20000100,2")), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("Z0,20000200,3")), Reply("OK"));
    EXPECT_EQ(s.Count(BW_HARD_BREAK), 1);
    EXPECT_EQ(s.Count(BW_SOFT_BREAK), 2);
    // Z1 never writes memory, and the FPB matches code below 0x20000000 only.
    EXPECT_EQ(s.Ask(Pkt("Z1,20000300,2")), Reply("E22"));
    EXPECT_EQ(s.Ask(Pkt("Z1,1100,2")), Reply("OK"));
    EXPECT_EQ(s.Count(BW_HARD_BREAK), 2);
    for (const char* z : {"z0,1000,2", "z1,1100,2", "z0,20000100,2", "z0,20000200,3"})
        EXPECT_EQ(s.Ask(Pkt(z)), Reply("OK")) << z;
    EXPECT_EQ(s.Count(BW_HARD_BREAK) + s.Count(BW_SOFT_BREAK), 0);

    EXPECT_EQ(s.Ask(Pkt("Z3,20000000,4")), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("Z4,20000000,4")), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("z2,20000000,4")), Reply("OK"));
    EXPECT_EQ(s.Count(BW_WATCH_READ) + s.Count(BW_WATCH_ACCESS), 0);

    // Over memory that does not answer: no BKPT, no comparator that far up, an error.
    s.core->faulting.insert(0x60000000);
    EXPECT_EQ(s.Ask(Pkt("Z0,60000000,2")), Reply("E22"));
    EXPECT_EQ(s.Count(BW_HARD_BREAK) + s.Count(BW_SOFT_BREAK), 0);
}

TEST(GdbBreakWatch, VectorCatchListingAndSetting) {
    Server s;
    auto listing = [&] { return s.Monitor('Z', 10, 0); };
    const std::string before = listing();
    ASSERT_EQ(before.rfind("There are 8 events for catching\nName\tStops\tDefault\tCurrent\tDescription\n", 0), 0u)
        << before;
    int rows = 0;
    for (char ch : before) rows += ch == '\n';
    EXPECT_EQ(rows, 2 + 8);
    EXPECT_NE(before.find("HARDF\tYes\tDis\tDis\t"), std::string::npos) << before;

    EXPECT_EQ(s.Monitor('Z', 11, 0, "hardf,bogus"), "Error: Unknown event name: bogus\n");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(s.Monitor('Z', 11, 0, "hardf"), "OK");
    EXPECT_NE(listing().find("HARDF\tYes\tDis\tEna\t"), std::string::npos);
    EXPECT_EQ(s.Monitor('Z', 11, 0, " Buserr , chEck"), "OK");
    EXPECT_NE(listing().find("BUSERR\tYes\tDis\tEna\t"), std::string::npos);
    EXPECT_EQ(s.Monitor('z', 11, 0, "all"), "OK");
    EXPECT_EQ(s.chip.vcatch_mask & 0xFF, 0u);
}

TEST(GdbBreakWatch, CycleCounterAccessAndWatch) {
    Server s;
    s.core->words[0xE0001004] = 0x1234;
    EXPECT_EQ(s.Monitor('Z', 21, 0x10), "Counter was 0x00001234, now 0x00000010\n");
    EXPECT_EQ(s.core->words[0xE0001004], 0x10u);
    EXPECT_EQ(s.Monitor('z', 21, 0), "Counter is 0x00000010 (16)\n");

    EXPECT_EQ(s.Monitor('Z', 15, 100000), "Set cycle counter watchpoint for 99984 cycles from now.\n");
    EXPECT_EQ(s.Count(BW_WATCH_CYCLES), 1);
    EXPECT_EQ(s.Monitor('z', 15, 0), "OK");
    EXPECT_EQ(s.Count(BW_WATCH_CYCLES), 0);
    EXPECT_EQ(s.Monitor('z', 12, 0).rfind("Error: Unable to clear cycle counter watchpoint: ", 0), 0u);
    EXPECT_EQ(s.Monitor('Z', 22, 0), "OK");
    EXPECT_EQ(s.Monitor('z', 255, 0), "OK");
}

}  // namespace
