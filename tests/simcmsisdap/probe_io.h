// Test-side access to the virtual probes through the real host APIs (hidapi for the v1
// HID probe, libusb bulk for the v2 probe), with the bench preloaded underneath, and a
// helper that runs simprobe-ctl against the test's own bench.
#pragma once

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/scratch_dir.h"

// The bench of this process writes its packet log and answers simprobe-ctl under names of
// its own, so that another run of the suite beside this one never reaches it.
inline const bool kPrivateLog = pellow_test::private_packet_log();
inline const bool kPrivateCtl = pellow_test::private_ctl_socket("simcmsisdap");

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    snprintf(t, sizeof t, "%02x ", x);
    s += t;
  }
  return s;
}

// One probe reached through one host API.
class ProbeIo {
 public:
  virtual ~ProbeIo() = default;
  virtual bool ok() const = 0;
  virtual const char* serial() const = 0;
  virtual unsigned packet_size() const = 0;
  virtual bool hid() const = 0;
  // Sends one packet (command bytes only; HID adds report ID 0 and pads). False if the
  // OUT was not taken.
  virtual bool send(const Bytes& cmd) = 0;
  // Next IN packet; empty on time-out.
  virtual Bytes receive(int timeout_ms = 1000) = 0;
  Bytes xfer(const Bytes& cmd) {
    if (!send(cmd)) return {};
    return receive();
  }
};

class HidIo : public ProbeIo {
 public:
  HidIo() {
    hid_init();
    dev_ = hid_open(0x1209, 0xDA42, L"SIM0002");
  }
  ~HidIo() override {
    if (dev_ != nullptr) hid_close(dev_);
    hid_exit();
  }
  bool ok() const override { return dev_ != nullptr; }
  const char* serial() const override { return "SIM0002"; }
  unsigned packet_size() const override { return 64; }
  bool hid() const override { return true; }
  bool send(const Bytes& cmd) override {
    Bytes r(65, 0);
    for (size_t i = 0; i < cmd.size() && i < 64; i++) r[i + 1] = cmd[i];
    return hid_write(dev_, r.data(), r.size()) == 65;
  }
  int write_raw(const Bytes& report) { return hid_write(dev_, report.data(), report.size()); }
  Bytes receive(int timeout_ms) override {
    Bytes b(64);
    int n = hid_read_timeout(dev_, b.data(), b.size(), timeout_ms);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  hid_device* dev_ = nullptr;
};

class BulkIo : public ProbeIo {
 public:
  BulkIo() {
    libusb_init(&ctx_);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    for (ssize_t i = 0; i < n && h_ == nullptr; i++) {
      libusb_device_descriptor d;
      libusb_get_device_descriptor(list[i], &d);
      if (d.idVendor != 0x1209 || d.idProduct != 0xDA42 || d.bDeviceClass != 0xEF) continue;
      if (libusb_open(list[i], &h_) != 0) h_ = nullptr;
    }
    libusb_free_device_list(list, 1);
    if (h_ != nullptr && libusb_claim_interface(h_, 0) != 0) {
      libusb_close(h_);
      h_ = nullptr;
    }
  }
  ~BulkIo() override {
    if (h_ != nullptr) {
      libusb_release_interface(h_, 0);
      libusb_close(h_);
    }
    libusb_exit(ctx_);
  }
  bool ok() const override { return h_ != nullptr; }
  const char* serial() const override { return "SIM0001"; }
  unsigned packet_size() const override { return 512; }
  bool hid() const override { return false; }
  int write_raw(const Bytes& cmd, int timeout_ms = 1000) {
    int done = 0;
    Bytes c = cmd;
    int rc = libusb_bulk_transfer(h_, 0x01, c.data(), static_cast<int>(c.size()), &done,
                                  static_cast<unsigned>(timeout_ms));
    return rc == 0 ? done : rc;
  }
  bool send(const Bytes& cmd) override { return write_raw(cmd) == static_cast<int>(cmd.size()); }
  Bytes receive(int timeout_ms) override {
    Bytes b(512);
    int done = 0;
    int rc = libusb_bulk_transfer(h_, 0x81, b.data(), 512, &done, static_cast<unsigned>(timeout_ms));
    b.resize(rc == 0 ? static_cast<size_t>(done) : 0);
    return b;
  }
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* h_ = nullptr;
};

// Runs simprobe-ctl with the given arguments; returns its exit status and output.
inline int ctl(const std::string& args, std::string* out = nullptr) {
  std::string cmd = std::string(PELLOW_BIN_DIR) + "/simprobe-ctl " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int rc = pclose(p);
  if (out != nullptr) *out = s;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
