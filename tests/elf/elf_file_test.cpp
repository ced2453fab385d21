// The ELF image reader over the built Thumb fixtures and damaged copies of them: what
// the flash programmer is handed (addresses, bytes, sizes) and how bad images are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "stub_base/elf_file.h"

namespace {

const std::string kFixtures = std::string(PELLOW_BUILD_DIR) + "/tests/fixtures/elf/";
// Layout fixed by the fixtures' linker scripts.
constexpr uint32_t kInitialSp = 0x20010000;  // _estack: end of the 64 KiB of RAM
constexpr uint32_t kHdrVectors = 0x100;      // app-hdr.ld: vector table after the headers
constexpr uint32_t kRamBase = 0x20000000;

using Bytes = std::vector<uint8_t>;

Bytes load(const std::string& path) {
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return b;
    uint8_t buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

uint32_t get32(const Bytes& b, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(Bytes& b, std::size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(Bytes& b, std::size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
std::size_t phdr(const Bytes& b, int i) { return get32(b, 28) + 32u * i; }

uint32_t first_word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

class ElfReader : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/elfreaderXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        app_ = load(kFixtures + "app.elf");
        hdr_ = load(kFixtures + "app-hdr.elf");
        ASSERT_GT(app_.size(), 52u) << "fixture app.elf missing";
        ASSERT_GT(hdr_.size(), 52u) << "fixture app-hdr.elf missing";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& name, const Bytes& b) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
            std::fclose(f);
        }
        return path;
    }

    // Load addresses of every kind-k segment, in order.
    static std::vector<uint32_t> walk(const Elf_file& elf, int kind) {
        std::vector<uint32_t> out;
        uint32_t addr = 0;
        const uint8_t* data = nullptr;
        for (uint32_t n = 0; n < 16 && elf.Segment(kind, n, &addr, &data, nullptr) != 0; n++) out.push_back(addr);
        return out;
    }

    std::string dir_;
    Bytes app_, hdr_;
};

// The first segment starts at the ELF header; it is handed out from the vector table on,
// and every segment carries its load address (p_paddr), not its run address.
TEST_F(ElfReader, HeaderSegmentIsHandedOutFromTheVectorTable) {
    Elf_file elf;
    bool read = false;
    char msg[ELF_MSG_SIZE] = "";
    ASSERT_TRUE(elf.Open((kFixtures + "app-hdr.elf").c_str(), &read, msg)) << msg;
    EXPECT_TRUE(read);

    uint32_t addr = 0, filesz = 0;
    const uint8_t* data = nullptr;
    uint32_t memsz = elf.Segment(0, 0, &addr, &data, &filesz);
    EXPECT_EQ(addr, kHdrVectors);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data, elf.image + kHdrVectors);
    EXPECT_EQ(first_word(data), kInitialSp);
    EXPECT_EQ(filesz, memsz);
    uint32_t text_end = addr + filesz;

    // The RAM routine: executable, loaded in flash right after the code.
    ASSERT_NE(elf.Segment(0, 1, &addr, &data, &filesz), 0u);
    EXPECT_EQ(addr, text_end);
    EXPECT_EQ(elf.Segment(0, 2, &addr, &data, &filesz), 0u);

    // Initialised data followed by zeroed data, loaded from flash.
    memsz = elf.Segment(1, 0, &addr, &data, &filesz);
    EXPECT_GT(filesz, 0u);
    EXPECT_LT(filesz, memsz);
    EXPECT_LT(addr, kRamBase);
    EXPECT_EQ(first_word(data), 0x12345678u);  // counter, the first .data word
    EXPECT_EQ(elf.Segment(1, 1, &addr, &data, &filesz), 0u);
    EXPECT_EQ(elf.Segment(2, 0, &addr, &data, &filesz), 0u);
    elf.Close();
}

TEST_F(ElfReader, PlainImageStartsAtFlashZero) {
    Elf_file elf;
    ASSERT_TRUE(elf.Open((kFixtures + "app.elf").c_str(), nullptr, nullptr));
    uint32_t addr = 1;
    const uint8_t* data = nullptr;
    ASSERT_NE(elf.Segment(0, 0, &addr, &data, nullptr), 0u);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(first_word(data), kInitialSp);
    EXPECT_EQ(walk(elf, 0).size(), 2u);
    EXPECT_EQ(walk(elf, 1).size(), 1u);
}

// Damaged copies: each is refused with its message, the read flag telling a file that
// was read from one that was not, and nothing is handed out afterwards.
TEST_F(ElfReader, BadImagesAreRefused) {
    struct bad_case_t {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* message;
    };
    const char* kUnknown = "Not a valid ELF file: Unknown format";
    const bad_case_t cases[] = {
        {"cut inside the header", [](Bytes& b) { b.resize(40); }, kUnknown},
        {"cut inside the program headers", [](Bytes& b) { b.resize(phdr(b, 1) + 8); }, kUnknown},
        {"program headers past the end", [](Bytes& b) { put32(b, 28, static_cast<uint32_t>(b.size())); }, kUnknown},
        {"program header table wraps", [](Bytes& b) { put32(b, 28, 0xFFFFFFF0u); }, kUnknown},
        {"section headers past the end", [](Bytes& b) { put32(b, 32, static_cast<uint32_t>(b.size()) - 40); }, kUnknown},
        {"segment past the end", [](Bytes& b) { put32(b, phdr(b, 1) + 4, static_cast<uint32_t>(b.size())); }, kUnknown},
        {"segment wraps", [](Bytes& b) { put32(b, phdr(b, 2) + 4, 0xFFFFFF00u); put32(b, phdr(b, 2) + 16, 0x200); }, kUnknown},
        {"segment file size past the end", [](Bytes& b) { put32(b, phdr(b, 2) + 16, static_cast<uint32_t>(b.size())); }, kUnknown},
        {"program header size 20", [](Bytes& b) { put16(b, 42, 20); }, kUnknown},
        {"section header size 0", [](Bytes& b) { put16(b, 46, 0); }, kUnknown},
        {"64-bit class", [](Bytes& b) { b[4] = 2; }, kUnknown},
        {"version 0", [](Bytes& b) { put32(b, 20, 0); }, kUnknown},
        {"bad magic", [](Bytes& b) { b[1] = 'X'; }, kUnknown},
        {"x86", [](Bytes& b) { put16(b, 18, 3); }, "Not a valid ELF file: Not for ARM"},
        {"x86 relocatable", [](Bytes& b) { put16(b, 18, 62); put16(b, 16, 1); }, "Not a valid ELF file: Not for ARM"},
        {"relocatable", [](Bytes& b) { put16(b, 16, 1); }, "Not a valid ELF file: Not executable"},
    };
    Elf_file elf;  // one object for all: a failure must not hand out the previous image
    for (const bad_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        char msg[ELF_MSG_SIZE] = "";
        bool read = false;
        ASSERT_TRUE(elf.Open((kFixtures + "app-hdr.elf").c_str(), &read, msg)) << msg;
        Bytes b = hdr_;
        c.damage(b);
        std::string path = write("bad.elf", b);
        EXPECT_FALSE(elf.Open(path.c_str(), &read, msg));
        EXPECT_STREQ(msg, c.message);
        EXPECT_TRUE(read);
        uint32_t addr = 0;
        const uint8_t* data = nullptr;
        EXPECT_EQ(elf.Segment(0, 0, &addr, &data, nullptr), 0u);
        EXPECT_EQ(elf.Segment(1, 0, &addr, &data, nullptr), 0u);
    }

    struct unread_case_t {
        const char* what;
        std::string path;
        const char* message;
        bool read;
    };
    const unread_case_t unread[] = {
        {"built relocatable object", kFixtures + "reloc.o", "Not a valid ELF file: Not executable", true},
        {"empty file", write("empty.elf", {}), "Invalid ELF file - no contents.", false},
        {"missing file", dir_ + "/none.elf", "Cannot open ELF file for reading: No such file or directory", false},
        {"no name", "", "No ELF file specified for open.", false},
    };
    for (const unread_case_t& c : unread) {
        SCOPED_TRACE(c.what);
        char msg[ELF_MSG_SIZE] = "";
        bool read = !c.read;
        EXPECT_FALSE(elf.Open(c.path.c_str(), &read, msg));
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(read, c.read);
    }
    char msg[ELF_MSG_SIZE] = "";
    EXPECT_FALSE(elf.Open(nullptr, nullptr, msg));
    EXPECT_STREQ(msg, "No ELF file specified for open.");
}

// A second, smaller image reuses the buffer without shrinking it; Close keeps it.
TEST_F(ElfReader, SmallerFileReusesTheBuffer) {
    ASSERT_GT(app_.size(), hdr_.size());
    Elf_file elf;
    ASSERT_TRUE(elf.Open((kFixtures + "app.elf").c_str(), nullptr, nullptr));
    uint8_t* buffer = elf.image;
    uint32_t capacity = elf.capacity;
    EXPECT_EQ(capacity, app_.size());
    elf.Close();
    EXPECT_EQ(elf.file, nullptr);
    EXPECT_EQ(elf.path, nullptr);
    EXPECT_EQ(elf.image, buffer);

    ASSERT_TRUE(elf.Open((kFixtures + "app-hdr.elf").c_str(), nullptr, nullptr));
    EXPECT_EQ(elf.image, buffer);
    EXPECT_EQ(elf.capacity, capacity);
    EXPECT_EQ(elf.size, hdr_.size());
    EXPECT_STREQ(elf.path, (kFixtures + "app-hdr.elf").c_str());
    EXPECT_EQ(walk(elf, 0).front(), kHdrVectors);
}

// Which kind-0 segments a walk meets. The header segment is never handed out from
// offset 0 (that would program the ELF header), and an empty segment does not end the walk.
TEST_F(ElfReader, SegmentWalk) {
    struct walk_case_t {
        const char* what;
        std::function<void(Bytes&)> change;
        std::size_t count;
        bool first_is_vectors;
    };
    const walk_case_t cases[] = {
        {"as linked", [](Bytes&) {}, 2, true},
        {"first segment empty", [](Bytes& b) { put32(b, phdr(b, 0) + 20, 0); }, 1, false},
        {"no section headers to trim by", [](Bytes& b) { put16(b, 48, 0); }, 1, false},
        {"exception-index type", [](Bytes& b) { put32(b, phdr(b, 1), 0x70000001); }, 2, true},
        {"non-loadable type", [](Bytes& b) { put32(b, phdr(b, 1), 4); }, 1, true},
    };
    for (const walk_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = hdr_;
        c.change(b);
        Elf_file elf;
        char msg[ELF_MSG_SIZE] = "";
        ASSERT_TRUE(elf.Open(write("walk.elf", b).c_str(), nullptr, msg)) << msg;
        std::vector<uint32_t> addrs = walk(elf, 0);
        ASSERT_EQ(addrs.size(), c.count);
        EXPECT_EQ(addrs.front() == kHdrVectors, c.first_is_vectors);
        uint32_t addr = 0;
        const uint8_t* data = nullptr;
        elf.Segment(0, 0, &addr, &data, nullptr);
        EXPECT_NE(std::memcmp(data, "\x7F" "ELF", 4), 0);
        EXPECT_EQ(walk(elf, 1).size(), 1u);
    }
}

}  // namespace
