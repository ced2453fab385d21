// The bench's D2XX-style devices: the device-information nodes each stand-in driver
// library lists, their open handles and the 17 entry points the product calls, each
// node an MPSSE (mpsse.h) wired to a board of the bench. Statuses can be injected per
// entry point and a node can be made silent (it takes writes and answers nothing).
//
// Config: a top-level "d2xx" array, one object per device:
//   vid, pid      USB identity (default 0x0403:0x6010)
//   type          D2XX device type 4, 6 or 8 (default 6)
//   serial        one node with this serial, or
//   serials       one node per entry (a dual-channel part: ["FT01A", "FT01B"])
//   description   node description (default "SimProbe MPSSE"; with several serials the
//                 channel letter " A", " B"... is appended)
//   location      location ID of the first node, the next ones count up (default
//                 0x1011 + 16 x device index)
//   library       "ftd2xx" (default), "hidport" or "usbport": which stand-in lists it
//   target        bench target the pins are wired to (default the first)
//   silent        start silent
//   faults        injected statuses armed from the start (see inject())
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/d2xx_api.h"
#include "simprobe/d2xx/mpsse.h"

namespace simd2xx {

// Which stand-in library a call comes through.
enum Library : int { kFtd2xx = 1, kHidport = 2, kUsbport = 3 };

class Model {
 public:
  using TargetLookup = std::function<simtarget::Target*(const std::string& name)>;
  using Logger = std::function<void(const std::string& serial, const char* dir, const uint8_t* data,
                                    size_t len)>;

  // Builds the devices from root["d2xx"] (absent: none). Throws std::runtime_error whose
  // text starts with the key at fault ("d2xx[1].type: ...").
  void configure(const nlohmann::json& root, const TargetLookup& targets, Logger log = nullptr);

  // Injection from JSON text, an object or a list of them; "" on success, else the error:
  //   {"entry": "Read", "status": 4, "serial": S, "skip": 0, "count": 1}
  //       the entry point (name without prefix) returns status instead of working; serial
  //       limits it to calls on that node (list calls: to the library that lists it);
  //       skip lets that many matching calls pass first; count strikes (0: until cleared)
  //   {"serial": S, "silent": true|false}   (no serial: every node)
  //   {"serial": S, "clear": true}          drops injected statuses and silence
  std::string inject(const std::string& json_text);

  // The entry points; library is 1 libftd2xx, 2 libHidport, 3 libUsbport.
  d2xx_status_t OpenEx(int library, void* arg, uint32_t flags, d2xx_handle_t* out);
  d2xx_status_t Close(int library, d2xx_handle_t h);
  d2xx_status_t Read(int library, d2xx_handle_t h, void* buf, uint32_t n, uint32_t* got);
  d2xx_status_t Write(int library, d2xx_handle_t h, const void* buf, uint32_t n, uint32_t* written);
  d2xx_status_t ResetDevice(int library, d2xx_handle_t h);
  d2xx_status_t Purge(int library, d2xx_handle_t h, uint32_t mask);
  d2xx_status_t SetTimeouts(int library, d2xx_handle_t h, uint32_t rd, uint32_t wr);
  d2xx_status_t GetQueueStatus(int library, d2xx_handle_t h, uint32_t* rx);
  d2xx_status_t GetStatus(int library, d2xx_handle_t h, uint32_t* rx, uint32_t* tx, uint32_t* ev);
  d2xx_status_t CreateDeviceInfoList(int library, uint32_t* n);
  d2xx_status_t GetDeviceInfoList(int library, d2xx_node_t* nodes, uint32_t* count);
  d2xx_status_t SetLatencyTimer(int library, d2xx_handle_t h, uint8_t ms);
  d2xx_status_t SetBitMode(int library, d2xx_handle_t h, uint8_t mask, uint8_t mode);
  d2xx_status_t GetBitMode(int library, d2xx_handle_t h, uint8_t* out);
  d2xx_status_t SetUSBParameters(int library, d2xx_handle_t h, uint32_t in, uint32_t out);
  d2xx_status_t SetVIDPID(int library, uint32_t vid, uint32_t pid);
  d2xx_status_t GetVIDPID(int library, uint32_t* vid, uint32_t* pid);

  // A node's recorded state as JSON text, "" for an unknown serial: open, bit_mode,
  // low_value, low_dir, high_value, high_dir, select ("jtag"|"swd"), divisor,
  // divide_by_5, clock_hz, loopback, cycles, and pins (the last 32 pin commands as
  // [command, value, direction]).
  std::string state(const std::string& serial);
  // For tests: the engine behind a serial (null if none), and whether it is open.
  Mpsse* engine(const std::string& serial);
  bool is_open(const std::string& serial);
  size_t node_count() const { return nodes_.size(); }

 private:
  struct Fault {
    int entry;
    uint32_t status;
    std::string serial;
    unsigned skip, count;
  };
  struct Node {
    int library = kFtd2xx;
    uint32_t type = 6;
    uint16_t vid = 0x0403, pid = 0x6010;
    uint32_t location = 0;
    std::string serial, description;
    std::unique_ptr<Mpsse> mpsse;
    bool open = false;
    uint32_t generation = 0;
    bool silent = false;
    uint8_t bit_mode = 0, latency = 16;
    uint32_t read_timeout = 0, write_timeout = 0, usb_in = 4096, usb_out = 4096;
  };
  struct LibState {
    uint32_t vid = 0, pid = 0;  // SetVIDPID filter (0: every node)
    std::vector<size_t> list;   // nodes of the last CreateDeviceInfoList
    bool listed = false;
  };

  bool strike(int entry, int library, const Node* node, uint32_t* status);
  Node* node_of(int library, d2xx_handle_t h);
  d2xx_handle_t handle_of(size_t index) const;
  std::vector<size_t> visible(int library) const;

  std::mutex mu_;
  std::vector<Node> nodes_;
  std::vector<Fault> faults_;
  std::map<int, LibState> libs_;
  std::map<simtarget::Target*, std::shared_ptr<TargetWire>> wires_;
  Logger log_;
};

}  // namespace simd2xx
