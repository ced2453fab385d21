// Every flash-driver image the build makes, checked against the image format: one
// loadable segment with every file byte, header words, image_size ending at the sector
// list's terminator, descriptor placement, stack at the buffer, the name's date and
// time. Then the image checks of the runner, fed broken copies of a good image.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "simprobe/drvrun/drvrun.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct Segment {
  uint32_t type, offset, vaddr, filesz, memsz, flags;
};
std::vector<Segment> segments(const std::vector<uint8_t>& f) {
  std::vector<Segment> out;
  uint32_t phoff = le32(&f[28]);
  uint16_t phentsize = uint16_t(f[42] | f[43] << 8), phnum = uint16_t(f[44] | f[45] << 8);
  for (unsigned i = 0; i < phnum; ++i) {
    const uint8_t* p = &f[phoff + i * phentsize];
    out.push_back({le32(p), le32(p + 4), le32(p + 8), le32(p + 16), le32(p + 20), le32(p + 24)});
  }
  return out;
}

std::vector<fs::path> built_images() {
  std::vector<fs::path> out;
  for (const char* dir : {"/tests/Flash", "/bin/Flash"}) {
    fs::path d = fs::path(PELLOW_BUILD_DIR) / (dir + 1);
    if (!fs::is_directory(d)) continue;
    for (auto& e : fs::directory_iterator(d))
      if (e.path().extension() == ".elf") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FlashdrvImageLayout, EveryBuiltImageFollowsTheFormat) {
  auto images = built_images();
  ASSERT_GE(images.size(), 5u) << "the test images are missing";
  const std::regex name_re(R"(^.+ (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4} )"
                           R"([0-2][0-9]:[0-5][0-9]:[0-5][0-9]$)");
  for (const fs::path& p : images) {
    SCOPED_TRACE(p.filename().string());
    std::vector<uint8_t> f = slurp(p);
    drvrun::Image img;
    ASSERT_EQ(drvrun::parse_image(f, &img), "");
    const flash_driver_header_t& h = img.hdr;
    // One PT_LOAD with file bytes, RWX, holding neither ELF nor program headers.
    int with_bytes = 0;
    for (const Segment& s : segments(f)) {
      if (s.type != 1 || s.filesz == 0) continue;
      ++with_bytes;
      EXPECT_EQ(s.flags, 7u);
      EXPECT_EQ(s.vaddr, h.load_addr);
      EXPECT_GE(s.offset, le32(&f[28]) + 32u * (f[44] | f[45] << 8));
    }
    EXPECT_EQ(with_bytes, 1);
    EXPECT_EQ(img.elf_entry, h.entry);
    // Call-protocol images: simcall.elf keeps the short descriptor; the simtest-call
    // images carry the long-name descriptor the host reads under that header.
    const std::string file = p.filename().string();
    const bool call = file == "simcall.elf" || file.rfind("simtest-call", 0) == 0;
    const bool long_desc = call && file != "simcall.elf";
    const bool chip_only = file == "simtest-call-chiponly.elf";
    EXPECT_EQ(h.version, call ? 0x0010 : 0x0020);
    EXPECT_EQ(h.reserved, 0);
    if (!call) EXPECT_EQ(h.reserved2, 0u);  // uninit_addr in the call layout
    EXPECT_EQ(h.stack_top, h.cache_addr);
    EXPECT_EQ(h.flash_info_addr % 4, 0u);
    EXPECT_LE(h.flash_info_addr + 96u, h.load_addr + h.image_size);
    // The downloaded bytes end exactly with the terminator of the sector list.
    EXPECT_EQ(h.flash_info_addr - h.load_addr + img.desc.bytes, h.image_size);
    EXPECT_EQ(le32(&img.bytes[h.image_size - 8]), 0xFFFFFFFFu);
    EXPECT_EQ(le32(&img.bytes[h.image_size - 4]), 0xFFFFFFFFu);
    EXPECT_EQ(img.desc.version, long_desc ? 0x0101 : 0x2101);
    if (!long_desc) EXPECT_TRUE(std::regex_match(img.desc.name, name_re)) << "'" << img.desc.name << "'";
    if (call) {  // routine addresses: Thumb code inside the image, 0 for the absent BlankCheck
      for (uint32_t off : {36u, 44u, 48u, 56u, 60u, 64u, 68u}) {
        uint32_t a = le32(&img.bytes[off]);
        if (off == 60 && chip_only) {  // no EraseSector
          EXPECT_EQ(a, 0u);
          continue;
        }
        EXPECT_TRUE((a & 1) && a > h.load_addr && a < h.load_addr + h.image_size) << off;
      }
      EXPECT_EQ(le32(&img.bytes[52]), 0u);
    }
    // Stack, buffer and mailbox lie above the image.
    EXPECT_GE(h.cache_addr - h.stack_size, h.load_addr + h.image_size);
  }
}

// Broken copies of simtest.elf: each mutation must be refused with a line naming it.
TEST(FlashdrvImageLayout, RunnerRefusesBrokenImages) {
  const std::vector<uint8_t> good = slurp(fs::path(PELLOW_BUILD_DIR) / "tests/Flash/simtest.elf");
  ASSERT_FALSE(good.empty());
  uint32_t hoff = 0, filesz = 0;
  for (const Segment& s : segments(good))
    if (s.type == 1 && s.filesz) hoff = s.offset, filesz = s.filesz;
  drvrun::Image ref;
  ASSERT_EQ(drvrun::parse_image(good, &ref), "");
  const uint32_t info = hoff + (ref.hdr.flash_info_addr - ref.hdr.load_addr);
  const uint32_t end = hoff + ref.hdr.image_size;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    const char* error;
  };
  const Case cases[] = {
      {"text file", [](auto& f) { f.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, "not an ELF file"},
      {"magic", [&](auto& f) { f[hoff + 4] ^= 1; }, "magic"},
      {"unknown version", [&](auto& f) { f[hoff] = 0x30; }, "header version 0x0030 is unknown"},
      {"reserved2", [&](auto& f) { f[hoff + 48] = 1; }, "reserved"},
      {"image_size past file bytes", [&](auto& f) { put32(&f[hoff + 16], filesz + 4); }, "runs past the file bytes"},
      {"image_size odd", [&](auto& f) { put32(&f[hoff + 16], ref.hdr.image_size - 2); }, "multiple of 4"},
      {"image_size cuts the list", [&](auto& f) { put32(&f[hoff + 16], ref.hdr.image_size - 8); }, "no terminator"},
      {"entry differs from ELF", [&](auto& f) { put32(&f[hoff + 44], ref.hdr.entry + 2); }, "ELF entry"},
      {"entry not Thumb", [&](auto& f) { put32(&f[hoff + 44], ref.hdr.entry - 1); }, "not a Thumb address"},
      {"stack_top", [&](auto& f) { put32(&f[hoff + 28], ref.hdr.cache_addr + 8); }, "stack_top"},
      {"stack over image", [&](auto& f) { put32(&f[hoff + 32], ref.hdr.cache_addr - ref.hdr.load_addr); }, "overlap"},
      {"info unaligned", [&](auto& f) { put32(&f[hoff + 40], ref.hdr.flash_info_addr + 2); }, "flash_info_addr"},
      {"info too near the end", [&](auto& f) { put32(&f[hoff + 40], ref.hdr.load_addr + ref.hdr.image_size - 64); },
       "flash_info_addr"},
      {"descriptor version 0x4000", [&](auto& f) { f[info] = 0x00, f[info + 1] = 0x40; }, "descriptor version 0x4000"},
      {"terminator missing", [&](auto& f) { f[end - 1] = 0; }, "no terminator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.mutate(f);
    drvrun::Image img;
    std::string err = drvrun::parse_image(f, &img);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

// Both descriptor layouts: the version picks the name length and where the list starts.
TEST(FlashdrvImageLayout, DescriptorLayoutFollowsItsVersion) {
  struct Case {
    uint16_t version;
    uint32_t list;  // offset of the sector list, 0 = unknown layout
  };
  for (Case c : {Case{0x1FFF, 160}, Case{0x0101, 160}, Case{0x2000, 96}, Case{0x2101, 96}, Case{0x4000, 0}}) {
    SCOPED_TRACE(c.version);
    std::vector<uint8_t> d(400, 0);
    d[0] = uint8_t(c.version), d[1] = uint8_t(c.version >> 8);
    memcpy(&d[2], "DEV", 3);
    const uint32_t f = c.list ? c.list - 30 : 0;  // devtype sits 30 bytes before the list
    if (c.list) {
      d[f] = 9;
      put32(&d[f + 2], 0x1A000000);
      put32(&d[f + 6], 0x100000);
      put32(&d[c.list], 0x2000);
      put32(&d[c.list + 4], 0);
      put32(&d[c.list + 8], 0);
      put32(&d[c.list + 12], 0x80000);
      put32(&d[c.list + 16], 0xFFFFFFFF);
      put32(&d[c.list + 20], 0xFFFFFFFF);
    }
    drvrun::Descriptor out;
    std::string err = drvrun::parse_descriptor(d.data(), d.size(), &out);
    if (!c.list) {
      EXPECT_NE(err.find("unknown"), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(out.name, "DEV");
    EXPECT_EQ(out.devtype, 9);
    EXPECT_EQ(out.dev_addr, 0x1A000000u);
    EXPECT_EQ(out.bytes, c.list + 24);
    EXPECT_EQ(drvrun::sectors_text(out), "0x2000@0x0,0x0@0x80000");
  }
}

}  // namespace
