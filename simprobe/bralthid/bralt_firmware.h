// Firmware of the virtual trace and power probe (HID usage page 0xFFEB): one request
// report in, exactly one input report of report_size bytes out, in order. It serves the
// SWO channel (GETBUFFER, GETTIMEDSWO, baud set-up), the analog sources (configuration,
// source information, sample blocks on the probe clock), the trigger inputs and the
// probe's 64-bit microsecond clock. Requests and replies: byte 0 is the command (the
// report id is not on the wire), values little-endian.
//
//   1  SWO CONFIG      u32 baud              -> 1, u32 baud set
//   2  SWO GETBUFFER                         -> 130 seq data[L-2] | 4 seq offsets24 data
//   3  GETBASEBAUD                           -> 3, u32 base, u32 max (when configured)
//   5  SWO CONFIGTIMED u32 baud              -> 5, u32 baud set, u32 config (bit 1 timed)
//   6  SWO GETTIMEDSWO                       -> 134 seq t32 value data[L-10] | 7 seq blocks
//  30  VOLTAGE GETBUFFER (legacy)            -> 158 DATA12 | 94 AVEDATA12 | 30 NODATA
//  31  VOLTAGE CONFIG  u8 source, u32 hz     -> 31, u32 result
//  32  VOLTAGE GET (extended)                -> framed blocks ended by XNODATA
//  33  VOLTAGE SOURCE_INFO u8 source         -> 33, key-length-value list, key 0
//  34  TRIGGER CONFIG  u32 mask, u32 state   -> 34, u32 result
//  35  trigger information u32 mask          -> 35, key-length-value list, key 0
//  64  GLOBAL PROBETIME                      -> 64, u64 microseconds
//
// Commands the probe does not have (and 3, 5, 6 when configured away) are answered with
// 0xFF in byte 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace simtarget {
class Target;
}

namespace simbralthid {

struct SourceConfig {
  uint8_t id = 0;
  char unit = 'A';
  uint32_t scale_mul = 1, scale_div = 1;
  uint32_t cal_mul = 1, cal_div = 1;
  int32_t cal_offset = 0;
  int8_t range_share = -1, exclusion = -1, point_share = -1;
  std::string description;
  bool ramp = true;          // raw value k for sample k; else const_value
  uint32_t const_value = 0;
  unsigned average = 0;      // samples per averaged record; 0 sends samples
};

struct TriggerConfig {
  uint16_t gpio = 0;
  int8_t type = 0;
  std::string description;
  unsigned fire_ms = 0;      // while set, an event every fire_ms (0 never)
};

struct Config {
  unsigned report_size = 64;
  bool extended = true;
  bool timed_swo = true;
  bool has_baud = false;
  uint32_t base_baud = 0, max_baud = 0;
  uint64_t clock_start = 0;  // probe microseconds at start
  bool swo_from_file = false;
  std::vector<uint8_t> swo_file;
  uint32_t swo_rate = 0;     // bytes per second of the file
  std::set<uint8_t> skip_seq;
  bool swo_malformed = false;  // GETBUFFER and GETTIMEDSWO answered with a header no reply has
  std::vector<SourceConfig> sources;
  std::vector<TriggerConfig> triggers;
};

// The raw value of sample k of a source (before 12- or 16-bit truncation).
uint32_t source_sample(const SourceConfig& s, uint64_t k);

class Firmware {
 public:
  Firmware(Config cfg, simtarget::Target* target);
  std::vector<uint8_t> receive(const uint8_t* data, size_t len);
  void reset();
  uint64_t now_us() const;

 private:
  struct Active {
    const SourceConfig* cfg = nullptr;
    uint32_t rate = 0;
    uint64_t start_us = 0;
    uint64_t next = 0;       // index of the next sample not yet sent
  };

  size_t swo_capacity() const;
  void swo_set_mode(bool timed);
  void swo_fill();
  void swo_getbuffer(std::vector<uint8_t>* r);
  void swo_gettimed(std::vector<uint8_t>* r);
  void voltage_config(uint8_t source, uint32_t hz, std::vector<uint8_t>* r);
  void voltage_get(std::vector<uint8_t>* r);
  void voltage_getbuffer(std::vector<uint8_t>* r);
  void source_info(uint8_t source, std::vector<uint8_t>* r);
  void trigger_info(uint32_t mask, std::vector<uint8_t>* r);
  uint64_t due(const Active& a, uint64_t now) const;
  uint64_t sample_time(const Active& a, uint64_t k) const;
  const SourceConfig* find_source(uint8_t id) const;

  Config cfg_;
  simtarget::Target* target_;
  std::chrono::steady_clock::time_point start_;
  // SWO: the buffer being filled, what of it went out, its sequence number.
  bool swo_flowing_ = false;
  std::chrono::steady_clock::time_point swo_start_;
  size_t file_taken_ = 0;
  std::deque<uint8_t> pending_;  // SWO bytes not yet in a buffer
  bool timed_ = false;
  std::vector<uint8_t> buf_;
  size_t delivered_ = 0;
  uint8_t seq_ = 0;
  uint32_t baud_ = 0;
  // Analog.
  Active active_[16];
  uint32_t triggers_set_ = 0;
  uint64_t trigger_since_[32] = {};
  uint64_t trigger_fired_[32] = {};
  unsigned legacy_turn_ = 0;
};

}  // namespace simbralthid
