// The bench's USB side: the configured virtual probes as USB devices (identity,
// descriptors, endpoint queues), packet log and counters, injected probe faults and
// plugging. The hidapi, hidraw and libusb interposers all sit on this one model, which
// is built on the first call into any of them so the preloaded library stays inert.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "simprobe/cmsisdap/dap_firmware.h"
#include "simprobe/d2xx/d2xx_model.h"

namespace simtarget {
class Bench;
class Target;
}  // namespace simtarget

namespace simusb {

using Clock = std::chrono::steady_clock;

// What stands behind a device's endpoints. Later probe kinds (an own-protocol HID probe,
// an FTDI device) add values here and their own function model.
enum class ProbeKind { CmsisDapV1, CmsisDapV2, PellowHid, BraltHid };

// The device-side behaviour of one probe kind: requests in on the OUT endpoint, replies
// out on the IN endpoint, optional stream data on a second IN endpoint.
class ProbeFunction {
 public:
  virtual ~ProbeFunction() = default;
  virtual void receive(const uint8_t* data, size_t len,
                       std::vector<std::vector<uint8_t>>* replies) = 0;
  // Requests held inside the function that still occupy a request buffer.
  virtual size_t held_requests() const = 0;
  virtual std::vector<uint8_t> stream(size_t max) { return {}; }
  virtual void restart() = 0;
};

// A function whose firmware answers every request report with exactly one whole reply
// report and holds no request (the HID probes: own protocol, trace and power).
template <class Firmware>
class ReportFunction : public ProbeFunction {
 public:
  template <class Config>
  ReportFunction(Config cfg, simtarget::Target* t) : fw_(std::move(cfg), t) {}
  void receive(const uint8_t* data, size_t len, std::vector<std::vector<uint8_t>>* replies) override {
    replies->push_back(fw_.receive(data, len));
  }
  size_t held_requests() const override { return 0; }
  void restart() override { fw_.reset(); }

 private:
  Firmware fw_;
};

// A probe fault, injected from the config or `simprobe-ctl fault JSON`.
struct Fault {
  enum Kind { NoReply, ShortReply, LateReply, WrongEcho, WrongCount, OutStall, Detach,
              DetachRefused };
  Kind kind = NoReply;
  int cmd = -1;           // only packets whose command byte is this; -1 any
  unsigned skip = 0;      // matching packets let through first
  unsigned count = 1;     // times it strikes; 0 = until cleared
  unsigned delay_ms = 100;
  unsigned bytes = 1;     // length of a short reply
};

struct Counter {
  uint64_t out_packets = 0, out_bytes = 0, in_packets = 0, in_bytes = 0;
};

struct Packet {
  std::vector<uint8_t> data;
  Clock::time_point ready;
};

// One configured probe. It keeps its identity across detach and attach; each attach is
// a new generation (new USB address) and restarts the firmware.
struct Device {
  ProbeKind kind = ProbeKind::CmsisDapV2;
  std::string serial, manufacturer, product, interface_name;
  uint16_t vid = 0x1209, pid = 0xDA42, bcd = 0x0100;
  bool hid = false;
  uint16_t usage_page = 0xFF00, usage = 1;  // HID only
  std::vector<uint8_t> custom_report_descriptor;  // replaces the built one when not empty
  bool high_speed = true;
  unsigned packet_size = 512;
  unsigned packet_count = 4;
  uint8_t bus = 1, address = 0, port = 1;
  bool attached = true;
  uint32_t generation = 1;
  bool kernel_driver = false;  // a kernel driver holds interface 0 until detached
  bool driver_detached = false;
  const void* claim_owner = nullptr;  // the libusb handle that claimed interface 0
  std::unique_ptr<ProbeFunction> function;
  simcmsisdap::DapFirmware* firmware = nullptr;  // the CMSIS-DAP function, when it is one
  simtarget::Target* target = nullptr;

  std::deque<Packet> in_queue;
  std::vector<Fault> faults;
  Counter total, swo;
  std::map<uint8_t, Counter> per_command;
  Clock::time_point next_slot[2];  // USB timing model: next free frame OUT / IN

  std::string hidraw_path() const { return "/dev/simprobe-hidraw-" + serial; }
  std::vector<uint8_t> device_descriptor() const;
  std::vector<uint8_t> config_descriptor() const;
  std::vector<uint8_t> report_descriptor() const;  // HID only
  // String descriptor index -> text (1 manufacturer, 2 product, 3 serial, 4 interface).
  std::string string_at(uint8_t index) const;
};

// Results of the endpoint operations.
enum class Xfer { Ok, Timeout, Stall, Gone, Overflow };

class Bench {
 public:
  // The one bench of the process; built on first use.
  static Bench& get();

  std::mutex mu;                // guards everything below and the interposers' state
  std::condition_variable cv;   // something changed: a reply, a plug event, a fault
  std::vector<std::unique_ptr<Device>> devices;
  bool timing = false;

  Device* find(const std::string& serial);
  Device* find_hidraw(const std::string& path);

  // Endpoint operations; the caller holds `lk` (on mu). gen is the generation the caller
  // opened. Blocking forms wait up to timeout_ms (< 0: forever) while the OUT is NAKed
  // or no reply is there.
  Xfer out(std::unique_lock<std::mutex>& lk, Device& d, uint32_t gen, const uint8_t* data,
           size_t len, int timeout_ms);
  Xfer in(std::unique_lock<std::mutex>& lk, Device& d, uint32_t gen, std::vector<uint8_t>* pkt,
          size_t max, int timeout_ms);
  // Non-blocking forms for the asynchronous libusb path.
  Xfer try_out(Device& d, uint32_t gen, const uint8_t* data, size_t len, bool* accepted);
  Xfer try_in(Device& d, uint32_t gen, std::vector<uint8_t>* pkt, size_t max, bool* got);
  Xfer try_stream(Device& d, uint32_t gen, std::vector<uint8_t>* pkt, size_t max, bool* got);
  // Earliest time a queued reply becomes readable (late-reply faults), or max().
  Clock::time_point next_ready() const;

  // Plugging; the hook (set by the libusb interposer) hears every change. Caller holds mu.
  bool attach(const std::string& serial);
  bool detach(const std::string& serial);
  void (*plug_hook)(Device* d, bool arrived) = nullptr;

  // Fault injection from JSON text; "" on success, else the error.
  std::string add_fault(const std::string& json_text);
  // Kernel-driver detach refusal (consumes one strike of a DetachRefused fault).
  bool refuse_detach(Device& d);

  std::string list_text();
  std::string counters_json(bool reset);
  // Flash-controller counters of every target: {"<target>": {...} or null}.
  std::string flash_json(bool reset);

  // The FTDI-style devices of the config's "d2xx" key, behind the stand-in driver
  // libraries (d2xx_exports.cpp); they have their own lock and share the boards.
  simd2xx::Model d2xx;
  // One packet-log line (no-op without SIMPROBE_LOG).
  void log_bytes(const std::string& serial, const char* dir, const uint8_t* data, size_t len);

  // USB timing model: when on, the time at which a packet in that direction may go.
  Clock::time_point reserve_slot(Device& d, int dir);

 private:
  Bench();
  void load();
  void log_packet(Device& d, const char* dir, const uint8_t* data, size_t len);
  void count(Device& d, bool out, const uint8_t* data, size_t len);
  bool strike(Device& d, Fault::Kind kind, int cmd, Fault* hit);
  void deliver(Device& d, const uint8_t* data, size_t len);

  std::unique_ptr<simtarget::Bench> targets_;
  int log_fd_ = -1;
};

// Starts the control socket named by SIMPROBE_CTL (if any); called once by Bench::get().
void start_ctl_server(Bench& b);
// Runs one control command line and returns the reply text.
std::string ctl_command(Bench& b, const std::string& line);

}  // namespace simusb
