// The trace and power probe's firmware as a bench probe function: every written report
// queues exactly one input report.
#pragma once

#include <utility>

#include "simprobe/bralthid/bralt_firmware.h"
#include "simprobe/usb/bench.h"

namespace simbralthid {

class BraltHidFunction : public simusb::ProbeFunction {
 public:
  BraltHidFunction(Config cfg, simtarget::Target* t) : fw_(std::move(cfg), t) {}
  void receive(const uint8_t* data, size_t len, std::vector<std::vector<uint8_t>>* replies) override {
    replies->push_back(fw_.receive(data, len));
  }
  size_t held_requests() const override { return 0; }
  void restart() override { fw_.reset(); }

 private:
  Firmware fw_;
};

}  // namespace simbralthid
