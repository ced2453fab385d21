// The rig of the boot-ROM and ECC-flash image checks: a bench board from a config in
// simprobe/configs (flash kept in memory), an image started on it through the runner
// library, and short forms of the mailbox commands; the stand-ins' call logs and the
// register blocks' write logs are the witnesses.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drv_data.h"
#include "simprobe/drvrun/drvrun.h"

namespace romrig {

using nlohmann::json;
using Log = std::vector<simtarget::Target::DeviceCommand>;
using RomLog = std::vector<simtarget::Target::RomCall>;
using Bytes = std::vector<uint8_t>;

inline std::string image_path(const std::string& name) {
  return std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-" + name + ".elf";
}

inline json board(const std::string& config) {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + config + ".json");
  json c = json::parse(in);
  for (auto& m : c["targets"][0]["memory"])
    if (m["kind"] == "flash") m["backing_file"] = "none";
  return c;
}

inline json& device(json& c, const std::string& name) {
  for (auto& d : c["targets"][0]["devices"])
    if (d["name"] == name) return d;
  throw std::runtime_error("no device " + name);
}

inline json& region(json& c, const std::string& name) {
  for (auto& m : c["targets"][0]["memory"])
    if (m["name"] == name) return m;
  throw std::runtime_error("no region " + name);
}

using drvdata::fnv1a;
using drvdata::pattern;

struct Rig {
  drvrun::Board board;
  std::unique_ptr<drvrun::Session> s;
  std::string start_error;
  bool ok = false;

  Rig(const std::string& image, const json& config, const std::string& cpu = "") {
    drvrun::Image img;
    EXPECT_EQ(drvrun::read_image(image_path(image), &img), "");
    std::string err = drvrun::make_board(config, "", cpu, &board);
    EXPECT_EQ(err, "");
    if (!err.empty()) return;
    s = std::make_unique<drvrun::Session>(board);
    s->budget = 30000000;
    start_error = s->start(img);
    ok = start_error.empty();
  }
  const drvrun::Descriptor& d() const { return s->descriptor(); }
  uint32_t buf() const { return s->image().hdr.cache_addr; }
  drvrun::Reply cmd(uint32_t c, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    drvrun::Reply r;
    EXPECT_EQ(s->command(c, p1, p2, p3, &r), "");
    return r;
  }
  Log log(const std::string& dev) { return board.target->take_device_log(dev); }
  RomLog rom() { return board.target->take_rom_log("rom"); }
  std::vector<simtarget::Target::RegWrite> regs(const std::string& block) { return board.target->take_reg_log(block); }
  Bytes peek(uint32_t a, uint32_t n) {
    Bytes v(n);
    EXPECT_TRUE(board.target->peek(a, v.data(), n));
    return v;
  }
  // ProgramPage of data in one command from the start of the buffer.
  drvrun::Reply program(uint32_t addr, const Bytes& data, uint32_t count = UINT32_MAX) {
    EXPECT_TRUE(s->write(buf(), data.data(), data.size()));
    return cmd(FLASH_CMD_PROGRAM_PAGE, addr, buf(), count == UINT32_MAX ? uint32_t(data.size()) : count);
  }
  drvrun::Reply verify(uint32_t addr, const Bytes& data) {
    EXPECT_TRUE(s->write(buf(), data.data(), data.size()));
    return cmd(FLASH_CMD_VERIFY, addr, buf(), uint32_t(data.size()));
  }
  std::vector<uint32_t> hash(uint32_t addr, uint32_t n) {
    drvrun::Reply r = cmd(FLASH_CMD_CHECKSUM_SECTORS, addr, buf(), n);
    EXPECT_EQ(r.status, 0u);
    std::vector<uint32_t> h(n + 1);
    EXPECT_TRUE(s->read(buf(), reinterpret_cast<uint8_t*>(h.data()), 4 * (n + 1)));
    return h;
  }
};

inline void expect(const drvrun::Reply& r, uint32_t status, uint32_t result) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.result, result);
}

// The ELF's loadable segments: {vaddr, filesz, memsz}.
inline std::vector<std::array<uint32_t, 3>> segments(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes f((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](size_t o) { return uint32_t(f.at(o)) | f.at(o + 1) << 8 | f.at(o + 2) << 16 | uint32_t(f.at(o + 3)) << 24; };
  auto u16 = [&](size_t o) { return uint32_t(f.at(o)) | f.at(o + 1) << 8; };
  std::vector<std::array<uint32_t, 3>> out;
  const uint32_t phoff = u32(28), phentsize = u16(42), phnum = u16(44);
  for (uint32_t i = 0; i < phnum; ++i) {
    const size_t p = phoff + size_t(i) * phentsize;
    if (u32(p) == 1) out.push_back({u32(p + 8), u32(p + 16), u32(p + 20)});
  }
  return out;
}

}  // namespace romrig
