// Firmware of the virtual own-protocol HID probe: one L-byte request report in, one L-byte
// reply report out, wired to the target model's DAP and reset lines. No real peer exists
// on the bench, so its semantics are this project's own and are written down here.
//
// Reply layout: [0] command echo, [1] status (0 = success; for commands 3 and 18 the wire
// acknowledge), [2...] acknowledge and data, little-endian; bytes past the data are 0.
//
//   1  SWD connect: line reset, JTAG-to-SWD, line reset, DPIDR read. [2] ack, [3-6] DPIDR.
//   2  JTAG connect: SWD-to-JTAG and five TMS-high clocks on the target's lines.
//   3  DP/AP read, resolved (after an AP read the firmware reads RDBUFF itself).
//      [1] ack, [2-5] value.
//   4  DP/AP write. [2] ack.
//   5  clears the sticky bits through ABORT. [2] ack, [3-6] CTRL/STAT before, [7-10] after.
//   6  nRESET level (req [2]): [2] the level read back.
//   7  nRESET low for req [2-5] ms (at most 500 on the bench), then released. [2] level.
//   8  repeated write of n words, raw. [2] ack of the last transfer.
//   9  repeated read of n words, raw posted values (an AP read returns the previous AP
//      result). [2] ack, [4...] words.
//  11  disconnect.
//  14  packed transfers, resolved: [2] ack, [4-5] reads done, [6...] read values.
//  15/16, 28/29  wire clock and idle cycles, kept and given back as u32 at [2].
//  17  diagnostics block from [2]: u64 OK, WAIT, FAULT, protocol errors; u32 last
//      address (TAR value), last fault address, unknown commands; 4 bytes 0.
//  18  DP/AP read, raw posted value. [1] ack, [2-5] value.
//  21  chain scan: [2] TAP count, [3...] IDCODEs (as many as fit).
//  22  chain scan: [2] TAP count.
//  25  milliseconds since attach, u32 at [1].
//  26  IDCODE of TAP req [2] (JTAG wire) or DPIDR (otherwise), u32 at [2].
//  27  version, numeric (u32 at [2], time text [6-21], date text [22-37]) or text (9-byte
//      version text [2-10], time [11-26], date [27-42]) as configured.
//  any other command is counted as unknown and answered with status 0xFF. A request whose
//  counts run past its report is a protocol error: status 0xFF.
//
// Configured count faults replace the count a reply carries (command 14's read count,
// command 21's and 22's TAP count) so hosts can be tried against counts out of range.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simtarget {
class Target;
}

namespace simownhid {

struct Config {
    unsigned packet_size = 64;
    bool text_version = false;
    uint32_t version = 0x00010000;
    std::string version_text = "V1.00";
    std::string time_text = "12:00:00";
    std::string date_text = "Jan  1 2026";
    // Command -> count its reply carries instead of the true one (14, 21, 22).
    std::map<uint8_t, unsigned> count_faults;
};

class Firmware {
 public:
    Firmware(Config cfg, simtarget::Target* target);
    // One request report (without report ID); the reply is exactly packet_size bytes.
    std::vector<uint8_t> receive(const uint8_t* data, size_t len);
    void reset();
    const Config& config() const { return cfg_; }

 private:
    uint8_t transfer(size_t tap, uint8_t reg, uint32_t* value, bool resolved);
    void count_ack(uint8_t ack);

    Config cfg_;
    simtarget::Target* target_;
    std::chrono::steady_clock::time_point attached_;
    int wire_ = 0;
    uint32_t clock_hz_ = 1000000, idle_cycles_ = 0;
    uint64_t ok_ = 0, wait_ = 0, fault_ = 0, proto_ = 0;
    uint32_t last_addr_ = 0, last_fault_addr_ = 0, unknown_ = 0;
};

}  // namespace simownhid
