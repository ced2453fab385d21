// The firmware of a virtual CMSIS-DAP probe: it takes one command packet as the USB
// OUT endpoint delivers it and produces the response packets, driving a simulated board
// bit by bit through its wire entries (SWJ/SWD/JTAG, nRESET, SWO).
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simtarget {
class Target;
}

namespace simcmsisdap {

// Command IDs of the public CMSIS-DAP protocol (and the two vendor commands this bench's
// probes offer when configured for them).
enum : uint8_t {
  kDapInfo = 0x00,
  kDapHostStatus = 0x01,
  kDapConnect = 0x02,
  kDapDisconnect = 0x03,
  kDapTransferConfigure = 0x04,
  kDapTransfer = 0x05,
  kDapTransferBlock = 0x06,
  kDapTransferAbort = 0x07,
  kDapWriteAbort = 0x08,
  kDapDelay = 0x09,
  kDapResetTarget = 0x0A,
  kDapSwjPins = 0x10,
  kDapSwjClock = 0x11,
  kDapSwjSequence = 0x12,
  kDapSwdConfigure = 0x13,
  kDapJtagSequence = 0x14,
  kDapJtagConfigure = 0x15,
  kDapJtagIdcode = 0x16,
  kDapSwoTransport = 0x17,
  kDapSwoMode = 0x18,
  kDapSwoBaudrate = 0x19,
  kDapSwoControl = 0x1A,
  kDapSwoStatus = 0x1B,
  kDapSwoData = 0x1C,
  kDapSwdSequence = 0x1D,
  kDapSwoExtendedStatus = 0x1E,
  kDapQueueCommands = 0x7E,
  kDapExecuteCommands = 0x7F,
  kDapVendorBootConfig = 0x80,
  kDapVendorProbeReset = 0x81,
  kDapInvalid = 0xFF,
};

// Status byte of a command response.
constexpr uint8_t kDapOk = 0x00;
constexpr uint8_t kDapError = 0xFF;

// What one probe is and offers; filled from the bench config.
struct ProbeConfig {
  std::string serial;
  std::string vendor_name;   // DAP_Info 0x01
  std::string product_name;  // DAP_Info 0x02
  std::string protocol_version = "2.1.0";
  std::string firmware_version = "1.0.0";
  std::string target_vendor, target_name, board_vendor, board_name;
  bool v2 = true;             // bulk transport; false = HID
  unsigned packet_size = 512;  // 64 for HID and full-speed bulk
  unsigned packet_count = 4;
  bool swd = true;
  bool jtag = true;
  bool swo_uart = true;
  bool swo_manchester = false;
  bool swo_streaming = true;  // only honoured on v2
  bool vendor_commands = false;
  bool reset_target = true;   // DAP_ResetTarget pulses nRESET
  uint32_t swo_buffer_size = 8192;
  uint32_t swo_max_baud = 2000000;
  uint32_t timer_hz = 1000000;
  // DAP_Delay and the SWJ_Pins wait take real time; a run that only checks bytes (the
  // fuzzer) turns this off.
  bool realtime = true;
};

class DapFirmware {
 public:
  // target may be null: the probe then has nothing on its wire (every ACK reads 7).
  DapFirmware(ProbeConfig cfg, simtarget::Target* target);

  const ProbeConfig& config() const { return cfg_; }

  // One OUT packet. Appends the response packets it produces (none for
  // DAP_TransferAbort and for queued packets; several when a queue is released).
  void receive(const uint8_t* packet, size_t len, std::vector<std::vector<uint8_t>>* out);

  // Packets held by DAP_QueueCommands, still occupying a request buffer.
  size_t queued_packets() const { return queue_.size(); }

  // Trace bytes for the SWO streaming endpoint: empty unless streaming is selected and
  // capture is running.
  std::vector<uint8_t> swo_stream(size_t max);
  bool swo_streaming_active() const;

  // Firmware restart (probe reset, USB reset): everything back to power-on state.
  void reset();

  // Executes one command at req (at most avail bytes). Returns the bytes the command
  // occupied in the request, or 0 when it is malformed (then nothing was executed and
  // *resp is untouched). Response bytes are appended to *resp. Public for the fuzzer
  // and tests; normal use goes through receive().
  size_t execute(const uint8_t* req, size_t avail, std::vector<uint8_t>* resp);

 public:
  struct Handler {
    uint8_t id;
    const char* name;
    void (DapFirmware::*run)(const uint8_t*, std::vector<uint8_t>*);
  };
  // Name of a command ID ("DAP_Transfer"), null when the firmware has no such command.
  static const char* command_name(uint8_t id);

 private:
  static const Handler* table(size_t* n);
  static const Handler* find(uint8_t id);
  void run(const uint8_t* req, std::vector<uint8_t>* resp);
  const std::string* info_string(uint8_t id) const;
  size_t info_string_length(const std::string& s) const;
  size_t info_length(uint8_t id) const;
  // Checks a command's length against avail without running it; 0 = malformed.
  size_t measure(const uint8_t* req, size_t avail, size_t* resp_len) const;
  size_t measure_one(const uint8_t* req, size_t avail, size_t* resp_len, bool nested) const;

  // Command bodies. Each gets the whole command (ID first) already validated.
  void info(const uint8_t* r, std::vector<uint8_t>* o);
  void host_status(const uint8_t* r, std::vector<uint8_t>* o);
  void connect(const uint8_t* r, std::vector<uint8_t>* o);
  void disconnect(const uint8_t* r, std::vector<uint8_t>* o);
  void transfer_configure(const uint8_t* r, std::vector<uint8_t>* o);
  void transfer(const uint8_t* r, std::vector<uint8_t>* o);
  void transfer_block(const uint8_t* r, std::vector<uint8_t>* o);
  void write_abort(const uint8_t* r, std::vector<uint8_t>* o);
  void delay(const uint8_t* r, std::vector<uint8_t>* o);
  void reset_target(const uint8_t* r, std::vector<uint8_t>* o);
  void swj_pins(const uint8_t* r, std::vector<uint8_t>* o);
  void swj_clock(const uint8_t* r, std::vector<uint8_t>* o);
  void swj_sequence(const uint8_t* r, std::vector<uint8_t>* o);
  void swd_configure(const uint8_t* r, std::vector<uint8_t>* o);
  void swd_sequence(const uint8_t* r, std::vector<uint8_t>* o);
  void jtag_sequence(const uint8_t* r, std::vector<uint8_t>* o);
  void jtag_configure(const uint8_t* r, std::vector<uint8_t>* o);
  void jtag_idcode(const uint8_t* r, std::vector<uint8_t>* o);
  void swo_transport(const uint8_t* r, std::vector<uint8_t>* o);
  void swo_mode(const uint8_t* r, std::vector<uint8_t>* o);
  void swo_baudrate(const uint8_t* r, std::vector<uint8_t>* o);
  void swo_control(const uint8_t* r, std::vector<uint8_t>* o);
  void swo_status(const uint8_t* r, std::vector<uint8_t>* o);
  void swo_extended_status(const uint8_t* r, std::vector<uint8_t>* o);
  void swo_data(const uint8_t* r, std::vector<uint8_t>* o);
  void execute_commands(const uint8_t* r, std::vector<uint8_t>* o);
  void vendor_boot_config(const uint8_t* r, std::vector<uint8_t>* o);
  void vendor_probe_reset(const uint8_t* r, std::vector<uint8_t>* o);

  // Wire level: one register transfer with WAIT retries. request uses the CMSIS-DAP
  // layout (bit 0 APnDP, bit 1 RnW, bits 2-3 A[3:2]). Returns the CMSIS-DAP response
  // bits (ACK, plus 0x08 on a read parity error).
  uint8_t wire_transfer(uint8_t request, uint32_t* data);
  uint8_t swd_once(uint8_t request, uint32_t* data);
  uint8_t jtag_once(uint8_t request, uint32_t* data);
  void jtag_ir(unsigned ir);
  uint64_t jtag_dr(uint64_t out, unsigned bits);
  void idle_cycles();
  uint32_t timestamp() const;
  void swo_pull();

  ProbeConfig cfg_;
  simtarget::Target* target_;

  // Power-on state.
  uint8_t port_ = 0;  // 0 none, 1 SWD, 2 JTAG
  uint32_t clock_hz_ = 1000000;
  uint8_t idle_ = 0;
  uint16_t wait_retry_ = 100;
  uint16_t match_retry_ = 0;
  uint32_t match_mask_ = 0xFFFFFFFF;
  unsigned turnaround_ = 1;
  bool data_phase_ = false;
  uint8_t pins_ = 0xFF;  // last driven SWCLK/SWDIO/TDI/nTRST/nRESET levels
  // JTAG chain as configured by DAP_JTAG_Configure; index is the device being addressed.
  std::vector<uint8_t> ir_len_;
  unsigned jtag_index_ = 0;
  unsigned jtag_ir_ = ~0u;  // instruction last shifted into the addressed device
  // SWO.
  uint8_t swo_transport_ = 0;
  uint8_t swo_mode_ = 0;
  uint32_t swo_baud_ = 0;
  bool swo_active_ = false;
  bool swo_overrun_ = false;
  uint32_t swo_index_ = 0;
  // The SWO line carries baud/10 bytes a second (UART framing): bytes the probe has
  // received since capture started, and when it started.
  uint64_t swo_line_bytes_ = 0;
  std::chrono::steady_clock::time_point swo_line_start_;
  std::vector<uint8_t> swo_buf_;
  // Vendor boot configuration.
  bool boot_valid_ = false;
  uint8_t boot_data_ = 0;
  bool boot_applied_ = false;
  // DAP_QueueCommands packets waiting for a packet that releases them.
  std::vector<std::vector<uint8_t>> queue_;
  uint64_t epoch_us_ = 0;
};

}  // namespace simcmsisdap
