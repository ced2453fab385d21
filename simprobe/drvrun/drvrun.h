// Runs a flash-driver image on a bench board without probe or CPU thread: the image is
// checked against its file and the board's memory map, downloaded and started through
// the DAP the way the debug server starts it, and then driven through its mailbox one
// command at a time with the core run deterministically. A run watch on the board
// stops the first stray store, stack overrun, fault or BKPT, so a faulty image is
// named instead of silently corrupting the board. Used by flashdrv-run, the tests of
// the images and the fuzz targets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flashdrv/common/flashdrv_image.h"
#include "simprobe/target/config.h"
#include "simprobe/target/sim_target.h"

namespace drvrun {

// A device descriptor in either layout, decoded.
struct Descriptor {
  uint16_t version = 0;
  std::string name;
  uint16_t devtype = 0;
  uint32_t dev_addr = 0, dev_size = 0, page_size = 0, page_log2 = 0;
  uint8_t empty_val = 0xFF;
  uint32_t program_timeout_ms = 0, erase_timeout_ms = 0;
  std::vector<flash_sector_t> sectors;  // without the terminator
  uint32_t bytes = 0;                   // up to and including the terminator
};

// Decodes a descriptor from avail bytes; "" or the problem.
std::string parse_descriptor(const uint8_t* p, size_t avail, Descriptor* out);

// "0x1000@0x0,0x8000@0x10000"
std::string sectors_text(const Descriptor& d);

struct Image {
  flash_driver_header_t hdr{};
  uint32_t elf_entry = 0;
  std::vector<uint8_t> bytes;  // image_size bytes from load_addr
  Descriptor desc;             // as the file holds it
  uint32_t mailbox() const { return hdr.cache_addr + hdr.cache_size; }
};

// Checks an ELF file's bytes as a flash-driver image (either header layout; hdr then
// holds the call header's words 0-11 under the mailbox names); "" or one line naming
// the problem. Session::start() runs mailbox images only.
std::string parse_image(const std::vector<uint8_t>& file, Image* out);
std::string read_image(const std::string& path, Image* out);

// The bytes of a regular file of at most kFileLimit bytes: "" or "cannot read PATH: why".
// A directory, a device, a FIFO or a larger file is refused without reading it.
constexpr size_t kFileLimit = 0x10000000;
std::string read_file_bounded(const std::string& path, std::vector<uint8_t>* out);

// A board built from a bench config.
struct Board {
  std::unique_ptr<simtarget::Bench> bench;
  simtarget::Target* target = nullptr;
  simtarget::TargetConfig cfg;
};

// Builds target `target` (first when empty) of a config, with the core model replaced
// by `cpu` when given; "" or the bench's error naming the key.
std::string make_board(nlohmann::json config, const std::string& target, const std::string& cpu, Board* out);

struct Reply {
  uint32_t cmd = 0, status = 0, result = 0;
  uint64_t insns = 0, us = 0;
};

class Session {
 public:
  explicit Session(Board& board);
  ~Session();

  // Instructions allowed per command (and for Init).
  uint64_t budget = 100000000;

  // Checks the image against the board's map, downloads it, starts it and runs Init.
  // "" or the problem; afterwards init_status(), init_result() and descriptor().
  std::string start(const Image& img);
  uint32_t init_status() const { return init_status_; }
  uint32_t init_result() const { return init_result_; }
  // The descriptor the host would use: the published one with DynamicFlashInfo.
  const Descriptor& descriptor() const { return desc_; }
  // The variant name published with DynamicFlashInfo ("" when none).
  const std::string& variant_name() const { return variant_; }
  const Image& image() const { return img_; }

  // One mailbox command: "" (whatever STATUS says) or the problem that ends the run.
  std::string command(uint32_t cmd, uint32_t p1, uint32_t p2, uint32_t p3, Reply* out);

  // Target memory through the DAP (word accesses).
  bool read(uint32_t addr, uint8_t* data, size_t len);
  bool write(uint32_t addr, const uint8_t* data, size_t len);
  bool read32(uint32_t addr, uint32_t* v);
  bool write32(uint32_t addr, uint32_t v);

  // Runs one command line of flashdrv-run ("erase 0 1", "program 0x100 file", ...),
  // appending its output lines to *out; "" or the problem.
  std::string run_text(const std::string& text, std::string* out);

 private:
  std::string run_until_idle(uint32_t cmd, Reply* out);
  std::string watch_text(const simtarget::Target::WatchHit& h);
  bool reg_write(unsigned sel, uint32_t v);
  std::string load_published_descriptor();

  Board& board_;
  simtarget::Target& t_;
  Image img_;
  Descriptor desc_;
  std::string variant_;
  uint32_t init_status_ = 0, init_result_ = 0;
  bool started_ = false;
  uint32_t ram_lo_ = 0, ram_hi_ = 0;
};

}  // namespace drvrun
