// A quad serial NOR chip as a port of the octal/quad SPI controller model sees it: one
// transaction at a time (command, address, mode and dummy cycles, data), each phase
// with its pad count and data rate. The chip follows the SFDP tables it carries (erase
// types, page size, fast-read commands with their cycles, quad enable, the 4-byte
// address table) and ignores any transaction whose phases it does not expect, so a
// wrong sequence never passes by luck: reads then give 0xFF. An octal chip also works
// in octal single or double data rate (eight pads, 32-bit addresses, each command byte
// followed by its complement when its tables say so) once switched there, and may start
// in such a mode, as a previous user left it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "devices.h"
#include "memory.h"

namespace simtarget {

// One SPI transaction as the controller built it from an instruction sequence.
struct SpiTransaction {
  uint8_t cmd = 0;
  unsigned cmd_pads = 1;
  bool has_cmd = false;
  bool has_ext = false;  // a second command byte follows the first
  bool cmd_ddr = false;  // the command phase at double data rate
  uint8_t ext = 0;
  unsigned addr_bits = 0;  // 0: no address phase
  unsigned addr_pads = 1;
  uint32_t addr = 0;
  unsigned mode_cycles = 0;   // cycles of a mode-byte phase
  unsigned dummy_cycles = 0;
  unsigned data_pads = 1;
  bool ddr = false;        // any phase at double data rate
  enum Dir { None, Read, Write } dir = None;
};

// What the chip did with a transaction (the status of its log entry).
enum NorOutcome : uint8_t { kNorServed = 0, kNorIgnored = 1, kNorFailed = 2, kNorBusy = 3 };

class NorChip {
 public:
  // Throws ConfigError naming the key when the tables or the storage are unusable.
  NorChip(const NorChipConfig& cfg, const DeviceHost& host, unsigned port);

  uint32_t size() const { return size_; }
  // Where the controller maps the chip (for the fault plan's target addresses).
  void set_map_base(uint32_t base) { map_base_ = base; }
  // Runs one transaction; reads fill data (0xFF when ignored), writes consume it.
  NorOutcome transfer(const SpiTransaction& t, uint8_t* data, size_t len);
  bool quad_enabled() const;
  bool busy() const;
  // Nanoseconds until the chip is ready again (0 when it is; large when it never is).
  uint64_t busy_left_ns() const;
  FlashArray& array() { return *array_; }
  // What the chip's tables give: program page and erase types ({command, size}, the
  // 3-byte-address forms or the 4-byte ones), in table order.
  uint32_t page() const { return page_; }
  std::vector<std::pair<uint8_t, uint32_t>> erase_types(bool four_byte) const {
    std::vector<std::pair<uint8_t, uint32_t>> v;
    for (const Erase& e : erases_)
      if (e.four_byte == four_byte) v.push_back({e.cmd, e.size});
    return v;
  }

  nlohmann::json counters(bool reset);
  // Encodes a transaction for the controller's log (see nor_xspi.cpp).
  static uint32_t log_word(const SpiTransaction& t, unsigned port);

  // The SFDP space the chip generates from its keys when no sfdp_file is given.
  static std::vector<uint8_t> generated_sfdp(uint32_t size, unsigned quad_enable);
  static std::vector<uint8_t> generated_sfdp(const NorChipConfig& cfg, uint32_t size, uint8_t manufacturer);
  // The manufacturer of an ID: its first byte that is not a continuation code (0x7F).
  static uint8_t manufacturer_of(const std::vector<uint8_t>& id);

 private:
  struct Erase {
    uint8_t cmd;
    uint32_t size;
    bool four_byte;
  };
  struct Read {
    uint8_t cmd;
    unsigned addr_bits, addr_pads, data_pads, cycles;
  };
  struct Program {
    uint8_t cmd;
    unsigned addr_bits, addr_pads, data_pads;
  };

  uint32_t dword(size_t table_off, unsigned n) const;
  void decode_tables();
  bool quad_ok(const SpiTransaction& t) const;
  // Busy for us; a program or erase (array_op) never ends under flash_never_complete.
  void set_busy_us(uint64_t us, bool array_op = true);
  uint32_t wrap(uint32_t a) const { return size_ ? a % size_ : 0; }
  bool fails_at(uint32_t off, uint32_t len) const;
  NorOutcome octal_transfer(const SpiTransaction& t, uint8_t* data, size_t len);
  NorOutcome do_read(const SpiTransaction& t, uint8_t* data, size_t len);
  NorOutcome do_program(const SpiTransaction& t, const uint8_t* data, size_t len);
  NorOutcome do_erase(uint32_t size, uint32_t addr);
  NorOutcome do_chip_erase();
  uint8_t mode_byte() const;
  bool adesto() const { return mfr_ == 0x1F || mfr_ == 0x43; }

  NorChipConfig cfg_;
  DeviceHost host_;
  unsigned port_;
  std::vector<uint8_t> sfdp_;
  uint32_t size_ = 0, page_ = 256;
  std::unique_ptr<FlashRegion> array_;
  std::vector<Erase> erases_;
  std::vector<Read> reads_;
  std::vector<Program> programs_;
  unsigned qe_req_ = 0;
  uint8_t sr1_ = 0, sr2_ = 0;
  bool wel_ = false, volatile_wel_ = false, reset_enabled_ = false, never_done_ = false;
  uint64_t busy_until_ = 0;
  uint32_t map_base_ = 0;
  NorChipConfig::Mode mode_ = NorChipConfig::ModeSpi;
  uint32_t ignore_left_ = 0;
  uint8_t mfr_ = 0, prot_ = 0;
  uint8_t xspi_read_ = 0, xspi_cfg_write_ = 0, xspi_reg_read_ = 0;
  uint64_t erase_count_ = 0, chip_erases_ = 0, program_bytes_ = 0, commands_ = 0, busy_ns_ = 0;
};

}  // namespace simtarget
