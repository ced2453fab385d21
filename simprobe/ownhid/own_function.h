// The own-protocol HID firmware as a bench probe function: every request report gives
// exactly one whole reply report.
#pragma once

#include <utility>

#include "simprobe/ownhid/own_firmware.h"
#include "simprobe/usb/bench.h"

namespace simownhid {

class OwnHidFunction : public simusb::ProbeFunction {
 public:
    OwnHidFunction(Config cfg, simtarget::Target* t) : fw_(std::move(cfg), t) {}
    void receive(const uint8_t* data, size_t len, std::vector<std::vector<uint8_t>>* replies) override {
        replies->push_back(fw_.receive(data, len));
    }
    size_t held_requests() const override { return 0; }
    void restart() override { fw_.reset(); }

 private:
    Firmware fw_;
};

}  // namespace simownhid
