// Device models that a config places on a board through a target's "devices" list.
// The board builds them and hands each the services it needs: side-band bus access
// (the target lock is already held when a device runs), the fault plan, and a clock
// that runs on wall time while the CPU thread runs and on retired instructions at the
// core's core_hz in deterministic runs, so busy times are the same on every machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "sim_target.h"

namespace simtarget {

struct DeviceHost {
  // Reads target memory without bus-error semantics; false when a byte is unmapped.
  std::function<bool(uint32_t addr, uint8_t* data, size_t len)> read_mem;
  // Writes target RAM (only RAM regions); false when a byte is not RAM.
  std::function<bool(uint32_t addr, const uint8_t* data, size_t len)> write_mem;
  // Instructions the core has retired since the board was built.
  std::function<uint64_t()> retired;
  // Board clock in nanoseconds (see above).
  std::function<uint64_t()> now_ns;
  // Told by a status read that answered "busy": the board time (now_ns) at which the
  // answer changes by itself. The core may then wait instead of spinning on it.
  std::function<void(uint64_t until_ns)> busy_until;
  // The target's fault plan, current at every call.
  const FaultPlanConfig* plan = nullptr;
  // Default backing file of a device's own storage, named after the config and part.
  std::function<std::string(const std::string& part)> storage_name;
};

class NorChip;

// What a boot-ROM serial-NOR stand-in reaches of a corvane-xspi controller: the chips on
// its ports and the controller state the ROM's routines set. Transactions run this way
// enter the controller's log like its own IP commands.
class NorHost {
 public:
  virtual ~NorHost() = default;
  virtual uint32_t instance() const = 0;
  virtual NorChip* chip(unsigned port) = 0;  // port 0-3 (A1, A2, B1, B2); null when none
  // Runs the sequence of four instruction words on a port at a chip address; data is
  // read into or written from buf. Returns the chip's NorOutcome, or -1 when the
  // sequence holds an instruction the controller lacks.
  virtual int run_sequence(unsigned port, const uint32_t* words, uint32_t addr, uint8_t* buf, size_t len) = 0;
  // Writes count sequences from words into the instruction table from index on.
  virtual void store_sequences(unsigned index, const uint32_t* words, unsigned count) = 0;
  virtual const uint32_t* stored_sequence(unsigned index) const = 0;
  // Memory-mapped reads: the port sizes (bytes) and the read sequence of every port.
  virtual void map_reads(const uint32_t* port_sizes, const uint32_t* read_words) = 0;
};

class BoardDevice : public MmioDevice {
 public:
  virtual const std::string& name() const = 0;
  virtual uint32_t span() const = 0;
  // Flash activity counters; null when the device keeps none.
  virtual nlohmann::json flash_counters(bool reset) { return nullptr; }
  // Commands the device carried out or refused, oldest first; cleared when taken.
  virtual std::vector<Target::DeviceCommand> take_log() { return {}; }
  // Boot-ROM stand-ins: the calls served, oldest first; cleared when taken.
  virtual std::vector<Target::RomCall> take_rom_log() { return {}; }
  // Boot-ROM stand-ins: the read-only ROM contents the board maps at rom_base.
  virtual const std::vector<uint8_t>* rom_bytes() const { return nullptr; }
  // Controllers that take writes into their flash window (markers, page data).
  virtual bool takes_window_writes() const { return false; }
  virtual bool window_write(uint32_t offset, unsigned size, uint32_t value) { return false; }
  // Further address ranges the device serves (memory-mapped read windows).
  struct Window {
    uint32_t base, size;
    std::shared_ptr<MmioDevice> dev;
  };
  virtual std::vector<Window> windows() { return {}; }
  // Octal/quad SPI controllers: what boot-ROM stand-ins reach of them.
  virtual NorHost* nor_host() { return nullptr; }
};

// What a config entry's names resolve to on the board.
struct DeviceLinks {
  FlashArray* flash = nullptr;
  FlashArray* data_flash = nullptr;
  FlashArray* flash_b = nullptr;  // an IAP stand-in's bank B
  bool accel = false;
  uint32_t accel_base = 0, accel_size = 0;
  // The controller of a given instance on the board, looked up at call time.
  std::function<NorHost*(uint32_t instance)> xspi;
};

std::shared_ptr<BoardDevice> make_ecc_marker_flash(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links);
std::shared_ptr<BoardDevice> make_rom_standin(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links);
std::shared_ptr<BoardDevice> make_flash_api_standin(const DeviceConfig& cfg, const DeviceHost& host,
                                                    const DeviceLinks& links);
std::shared_ptr<BoardDevice> make_nor_api(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links);

// Builds the model of one config entry.
std::shared_ptr<BoardDevice> make_xspi(const DeviceConfig& cfg, const DeviceHost& host);
std::shared_ptr<BoardDevice> make_qspi_fifo(const DeviceConfig& cfg, const DeviceHost& host);
std::shared_ptr<BoardDevice> make_ctl2_flash(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links);
std::shared_ptr<BoardDevice> make_crc_engine(const DeviceConfig& cfg, const DeviceHost& host);
std::shared_ptr<BoardDevice> make_device(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links);

}  // namespace simtarget
