// Command table and command bodies of the virtual CMSIS-DAP firmware. Every packet is
// measured against its own length and the probe's packet size before anything runs, so
// a malformed packet gets the single-byte 0xFF answer and leaves the target untouched.
#include "simprobe/cmsisdap/dap_firmware.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "simprobe/target/sim_target.h"

namespace simcmsisdap {
namespace {

// The transfers of one command run back to back, as on the wire; a value-match read
// lets the core run between its tries (what it waits for may be the core's doing).
class CoreHold {
 public:
  // Holds the core for the lifetime of the object. The destructor lets it go again, so the breaks
  // and early returns in transfer() and transfer_block() need no release of their own. A null
  // target makes every operation a no-op.
  explicit CoreHold(simtarget::Target* t) : t_(t) { take(); }
  ~CoreHold() { release(); }
  CoreHold(const CoreHold&) = delete;
  CoreHold& operator=(const CoreHold&) = delete;
  // take() and release() check held_, so repeated calls reach the target once per change of state.
  // transfer() relies on this when it pauses the hold around a value match and the destructor
  // later releases it.
  void take() {
    if (t_ == nullptr || held_) return;
    t_->hold_core(true);
    held_ = true;
  }
  void release() {
    if (t_ == nullptr || !held_) return;
    t_->hold_core(false);
    held_ = false;
  }

 private:
  // Borrowed pointer, not owned; it has to outlive this object.
  simtarget::Target* t_;
  bool held_ = false;
};

// Packet fields are little-endian: bytes 34 12 give 0x1234. The caller must already know that both
// bytes exist, which measure_one() settles before a command body runs.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift, because shifting a promoted int left by 24
  // could run into its sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(std::vector<uint8_t>* o, uint16_t v) {
  o->push_back(static_cast<uint8_t>(v));
  o->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>* o, uint32_t v) {
  for (int i = 0; i < 4; i++) o->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Uses the steady clock, so a change of the wall clock cannot make timestamps jump or run
// backwards.
uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Transfer request bits.
constexpr uint8_t kApnDp = 0x01;
constexpr uint8_t kRnW = 0x02;
// On a read, four bytes of match value follow the request byte and no data word is returned for
// it.
constexpr uint8_t kMatchValue = 0x10;
// On a write, the data word becomes match_mask_ and nothing goes out on the wire.
constexpr uint8_t kMatchMask = 0x20;
constexpr uint8_t kTimestamp = 0x80;
// The value is RnW (0x02) plus both address bits (0x0C) with APnDP clear. Reading this register
// returns the result of the previous AP read without starting a new one.
constexpr uint8_t kDpRdbuff = 0x0E;  // DP read of address 0xC
// Transfer response bits.
constexpr uint8_t kRespOk = 0x01;
constexpr uint8_t kRespWait = 0x02;
// swd_once() sets this together with OK (0x01 | 0x08 = 0x09) when read data arrives with bad
// parity. Callers compare against exactly kRespOk, so that read counts as failed.
constexpr uint8_t kRespProtocolError = 0x08;
constexpr uint8_t kRespMismatch = 0x10;
// JTAG-DP instructions.
constexpr unsigned kIrAbort = 0x8, kIrDpacc = 0xA, kIrApacc = 0xB, kIrIdcode = 0xE;
// Upper limit on the chain that jtag_configure() accepts.
constexpr unsigned kMaxJtagDevices = 8;

}  // namespace



DapFirmware::DapFirmware(ProbeConfig cfg, simtarget::Target* target)
    : cfg_(std::move(cfg)), target_(target) {
  // Without v2 the streaming trace is taken out of the configuration itself, so info() leaves
  // capability bit 0x40 clear and swo_transport() refuses transport 2 with no further checks.
  if (!cfg_.v2) cfg_.swo_streaming = false;
  reset();
}

// Returns the session state to its defaults, drops queued packets unanswered and restarts the
// timestamp epoch. boot_data_ and boot_valid_ are left alone, so a stored boot configuration
// survives while boot_applied_ is cleared. The target itself is not touched.
void DapFirmware::reset() {
  port_ = 0;
  clock_hz_ = 1000000;
  idle_ = 0;
  wait_retry_ = 100;
  match_retry_ = 0;
  match_mask_ = 0xFFFFFFFF;
  turnaround_ = 1;
  data_phase_ = false;
  pins_ = 0xFF;
  ir_len_.clear();
  jtag_index_ = 0;
  // ~0u equals none of the IR constants, so the next jtag_once() has to load the instruction
  // register. The same value is written wherever the TAP's instruction can no longer be relied on.
  jtag_ir_ = ~0u;
  swo_transport_ = 0;
  swo_mode_ = 0;
  swo_baud_ = 0;
  swo_active_ = false;
  swo_overrun_ = false;
  swo_index_ = 0;
  swo_buf_.clear();
  boot_applied_ = false;
  queue_.clear();
  epoch_us_ = now_us();
}

// Ticks of timer_hz since reset(), computed in 64 bits and then cut to 32, so the value wraps. At
// 1000000 Hz a tick is one microsecond and the wrap comes after about 71.6 minutes.
uint32_t DapFirmware::timestamp() const {
  uint64_t us = now_us() - epoch_us_;
  return static_cast<uint32_t>(us * cfg_.timer_hz / 1000000);
}

// ---------------------------------------------------------------------------------------
// Packet level

void DapFirmware::receive(const uint8_t* packet, size_t len,
                          std::vector<std::vector<uint8_t>>* out) {
  // A well-formed queue packet is only copied and gets no reply yet. The copy is needed because
  // the packet runs in a later call, when the caller's buffer may be gone.
  if (len > 0 && packet[0] == kDapQueueCommands) {
    size_t resp_len = 0;
    if (measure(packet, len, &resp_len) != 0) {
      queue_.emplace_back(packet, packet + len);
      return;
    }
    // A malformed queue packet releases what is queued and is answered in its place.
  }
  // Any other packet runs the queued ones first, each answered as DAP_ExecuteCommands.
  for (auto& q : queue_) {
    // Queue and execute packets share one layout and differ in the ID. Rewriting the ID lets
    // execute_commands() run the packet, and its answer then starts with the execute ID.
    q[0] = kDapExecuteCommands;
    std::vector<uint8_t> resp;
    if (execute(q.data(), q.size(), &resp) == 0) resp.assign(1, kDapInvalid);
    out->push_back(std::move(resp));
  }
  // Cleared after the loop, so each queued packet is run and answered once, in arrival order,
  // ahead of the packet that released it.
  queue_.clear();
  std::vector<uint8_t> resp;
  // execute() returns 0 before running anything when the packet does not measure up, so resp is
  // still empty here. An empty packet takes the same path and also releases the queue.
  if (len == 0 || execute(packet, len, &resp) == 0) {
    resp.assign(1, kDapInvalid);
  } else if (packet[0] == kDapTransferAbort) {
    // Replies of the queued packets are already in out at this point; only the abort itself stays
    // silent.
    return;  // no response, by definition
  }
  out->push_back(std::move(resp));
}

// Measures first and runs second, which lets the command bodies read req without bounds checks.
// Returns the bytes used; bytes beyond that are ignored.
size_t DapFirmware::execute(const uint8_t* req, size_t avail, std::vector<uint8_t>* resp) {
  size_t resp_len = 0;
  size_t used = measure(req, avail, &resp_len);
  if (used == 0) return 0;
  run(req, resp);
  return used;
}

// Runs one measured command: unknown IDs, and vendor IDs on probes without the vendor
// commands, are answered 0xFF; DAP_TransferAbort has no answer.
void DapFirmware::run(const uint8_t* req, std::vector<uint8_t>* resp) {
  // req[0] must exist and the command must have been measured, because the bodies index req
  // freely. Answers are appended to resp, so several commands can share one response.
  const Handler* h = find(req[0]);
  bool vendor = req[0] >= 0x80 && req[0] <= 0x9F;
  if (h == nullptr || (vendor && !cfg_.vendor_commands)) {
    resp->push_back(kDapInvalid);
  } else if (h->run != nullptr) {
    (this->*(h->run))(req, resp);
  }
}

// Linear search of the command table. Returns nullptr for an ID without a row, which run() turns
// into 0xFF.
const DapFirmware::Handler* DapFirmware::find(uint8_t id) {
  size_t n = 0;
  const Handler* t = table(&n);
  for (size_t i = 0; i < n; i++)
    if (t[i].id == id) return &t[i];
  return nullptr;
}

size_t DapFirmware::measure(const uint8_t* req, size_t avail, size_t* resp_len) const {
  *resp_len = 0;
  // resp_len adds up over all inner commands, so the packet size limit applies to the combined
  // answer and not to each command alone.
  size_t used = measure_one(req, avail, resp_len, false);
  if (used == 0 || *resp_len > cfg_.packet_size) return 0;
  return used;
}

// Request length of the command at req, and the response length it will produce.
// 0 when the command runs past avail or cannot be answered within one packet.
size_t DapFirmware::measure_one(const uint8_t* req, size_t avail, size_t* resp_len,
                                bool nested) const {
  if (avail == 0) return 0;
  const uint8_t id = req[0];
  // For commands of known length: needs n request bytes, adds r response bytes. It returns 0
  // without touching the response length when the request is short.
  auto fixed = [&](size_t n, size_t r) -> size_t {
    if (avail < n) return 0;
    *resp_len += r;
    return n;
  };
  bool vendor_ok = cfg_.vendor_commands;
  switch (id) {
    case kDapInfo: {
      if (avail < 2) return 0;
      *resp_len += info_length(req[1]);
      return 2;
    }
    case kDapHostStatus: return fixed(3, 2);
    case kDapConnect: return fixed(2, 2);
    case kDapDisconnect: return fixed(1, 2);
    case kDapTransferConfigure: return fixed(6, 2);
    case kDapTransfer: {
      if (avail < 3) return 0;
      // Walks the request list as transfer() will. Example with two entries: an AP read with
      // timestamp (0x83) adds 8 response bytes, and a plain DP write (0x00) takes 4 request bytes.
      // The request is then 3 + 1 + 1 + 4 = 9 bytes and the response 3 + 8 = 11.
      size_t n = req[2], pos = 3, r = 3;
      for (size_t i = 0; i < n; i++) {
        if (pos >= avail) return 0;
        uint8_t rq = req[pos++];
        bool ts = rq & kTimestamp;
        if (rq & kRnW) {
          if (rq & kMatchValue) {
            // A value-match read carries its match word in the request and returns no data, so it
            // grows the request and not the response.
            pos += 4;
          } else {
            r += 4 + (ts ? 4 : 0);
          }
        } else {
          pos += 4;
          // A mask write never reaches the wire and so returns no timestamp, even with the
          // timestamp bit set. This has to agree with transfer(), which skips it in the same case.
          if (ts && !(rq & kMatchMask)) r += 4;
        }
        // pos may have stepped over data words past the end. Checking after each entry catches
        // that before the next request byte is read.
        if (pos > avail) return 0;
      }
      *resp_len += r;
      return pos;
    }
    case kDapTransferBlock: {
      if (avail < 5) return 0;
      size_t n = get16(req + 2);
      bool read = req[4] & kRnW;
      // Only writes carry data in the request. A write of 3 words needs 5 + 12 = 17 bytes and
      // answers 4; a read of 3 words needs 5 bytes and answers 4 + 12 = 16.
      size_t len = 5 + (read ? 0 : 4 * n);
      if (len > avail) return 0;
      *resp_len += 4 + (read ? 4 * n : 0);
      return len;
    }
    case kDapTransferAbort: return fixed(1, 0);
    case kDapWriteAbort: return fixed(6, 2);
    case kDapDelay: return fixed(3, 2);
    case kDapResetTarget: return fixed(1, 3);
    case kDapSwjPins: return fixed(7, 2);
    case kDapSwjClock: return fixed(5, 2);
    case kDapSwjSequence: {
      if (avail < 2) return 0;
      // A count byte of 0 means 256 bits. With 51 bits the data takes (51 + 7) / 8 = 7 bytes and
      // the whole request 9.
      size_t bits = req[1] ? req[1] : 256;
      return fixed(2 + (bits + 7) / 8, 2);
    }
    case kDapSwdConfigure: return fixed(2, 2);
    case kDapSwdSequence: {
      if (avail < 2) return 0;
      size_t n = req[1], pos = 2, r = 2;
      for (size_t i = 0; i < n; i++) {
        if (pos >= avail) return 0;
        uint8_t info = req[pos++];
        // The low six bits hold the clock count, with 0 standing for 64. Captured bits are
        // returned in whole bytes: 33 bits take 5.
        size_t bits = (info & 0x3F) ? (info & 0x3F) : 64;
        if (info & 0x80) {
          r += (bits + 7) / 8;
        } else {
          pos += (bits + 7) / 8;
        }
        if (pos > avail) return 0;
      }
      *resp_len += r;
      return pos;
    }
    case kDapJtagSequence: {
      if (avail < 2) return 0;
      size_t n = req[1], pos = 2, r = 2;
      for (size_t i = 0; i < n; i++) {
        if (pos >= avail) return 0;
        uint8_t info = req[pos++];
        size_t bits = (info & 0x3F) ? (info & 0x3F) : 64;
        // JTAG sequences carry TDI data even when they capture, so the request grows each time. In
        // SWD sequences a block is either input or output.
        pos += (bits + 7) / 8;
        if (info & 0x80) r += (bits + 7) / 8;
        if (pos > avail) return 0;
      }
      *resp_len += r;
      return pos;
    }
    case kDapJtagConfigure: {
      if (avail < 2) return 0;
      return fixed(2 + static_cast<size_t>(req[1]), 2);
    }
    case kDapJtagIdcode: return fixed(2, 6);
    case kDapSwoTransport: return fixed(2, 2);
    case kDapSwoMode: return fixed(2, 2);
    case kDapSwoBaudrate: return fixed(5, 5);
    case kDapSwoControl: return fixed(2, 2);
    case kDapSwoStatus: return fixed(1, 6);
    case kDapSwoData: {  // as much as asked for, at most what one packet holds
      if (avail < 3) return 0;
      // The count is clamped, not refused: the 4 header bytes plus data fill at most one packet.
      // swo_data() applies the same limit, so its answer cannot exceed this estimate.
      return fixed(3, 4 + std::min<size_t>(get16(req + 1), cfg_.packet_size - 4));
    }
    // This is the size with all three status fields selected: 1 ID + 1 status + 4 count + 8 for
    // index and timestamp. A request for fewer fields gets a shorter answer.
    case kDapSwoExtendedStatus: return fixed(2, 14);
    case kDapExecuteCommands:
    case kDapQueueCommands: {
      // Command lists do not nest, neither through this flag nor through the ID check below, so
      // the recursion is at most one level deep.
      if (nested || avail < 2) return 0;
      size_t n = req[1], pos = 2;
      *resp_len += 2;
      for (size_t i = 0; i < n; i++) {
        if (pos >= avail) return 0;
        uint8_t inner = req[pos];
        if (inner == kDapExecuteCommands || inner == kDapQueueCommands) return 0;
        // Each inner command is offered only what is left of the packet. One that does not fit
        // makes the whole list invalid, so none of its commands runs.
        size_t used = measure_one(req + pos, avail - pos, resp_len, true);
        if (used == 0) return 0;
        pos += used;
      }
      return pos;
    }
    case kDapVendorBootConfig:
      // When vendor commands are off the ID is measured like an unknown one: one byte in, one byte
      // out. This matches run(), which then answers a single 0xFF.
      if (vendor_ok) return fixed(3, 4);
      return fixed(1, 1);
    case kDapVendorProbeReset:
      if (vendor_ok) return fixed(2, 3);
      return fixed(1, 1);
    default:
      return fixed(1, 1);  // unknown or not offered: answered 0xFF
  }
}

// Runs the inner commands back to back, each appending its complete answer after the two header
// bytes. Must be reached through execute(), since the list is not checked again here.
void DapFirmware::execute_commands(const uint8_t* r, std::vector<uint8_t>* o) {
  size_t n = r[1], pos = 2;
  o->push_back(kDapExecuteCommands);
  o->push_back(r[1]);
  for (size_t i = 0; i < n; i++) {
    // Already measured as a whole: every inner command fits.
    size_t rl = 0;
    // Measured again only to find where the next command starts. The available length is passed as
    // practically unlimited because the packet's end is not known here.
    size_t used = measure_one(r + pos, SIZE_MAX - pos, &rl, true);
    run(r + pos, o);
    pos += used;
  }
}

// ---------------------------------------------------------------------------------------
// General commands

// Length byte of a string answer: the text and its NUL, cut to fit one packet.
size_t DapFirmware::info_string_length(const std::string& s) const {
  // An empty string is sent as length 0 without a NUL. Otherwise the NUL counts: a 3-character
  // text gives 4. The packet limit leaves 2 bytes for the ID and the length, and 255 is the most
  // the length byte can hold.
  if (s.empty()) return 0;
  return std::min<size_t>({s.size() + 1, cfg_.packet_size - 2, 255});
}

// Returns a pointer into cfg_, or nullptr for an ID that is not a string. An empty string still
// gives a pointer, so callers must not read non-null as "has text".
const std::string* DapFirmware::info_string(uint8_t id) const {
  switch (id) {
    case 0x01: return &cfg_.vendor_name;
    case 0x02: return &cfg_.product_name;
    case 0x03: return &cfg_.serial;
    case 0x04: return &cfg_.protocol_version;
    case 0x05: return &cfg_.target_vendor;
    case 0x06: return &cfg_.target_name;
    case 0x07: return &cfg_.board_vendor;
    case 0x08: return &cfg_.board_name;
    case 0x09: return &cfg_.firmware_version;
    default: return nullptr;
  }
}

// Whole response length of DAP_Info for an ID.
size_t DapFirmware::info_length(uint8_t id) const {
  // Must stay in step with info(): measure_one() uses this figure to decide whether the answer
  // fits. The 2 covers the ID and length bytes that come before the payload.
  if (const std::string* s = info_string(id)) return 2 + info_string_length(*s);
  switch (id) {
    case 0xF0: case 0xFE: return 3;
    case 0xFF: return 4;
    case 0xF1: return 6;
    case 0xFD: return (cfg_.swo_uart || cfg_.swo_manchester) ? 6 : 2;
    default: return 2;
  }
}

void DapFirmware::info(const uint8_t* r, std::vector<uint8_t>* o) {
  o->push_back(kDapInfo);
  auto str = [&](const std::string& s) {
    size_t n = info_string_length(s);
    o->push_back(static_cast<uint8_t>(n));
    if (n == 0) return;
    // n includes the NUL, so n - 1 characters are copied and the terminator is added separately. A
    // text that was cut short therefore still ends in a NUL.
    o->insert(o->end(), s.begin(), s.begin() + static_cast<long>(n - 1));
    o->push_back(0);
  };
  bool swo = cfg_.swo_uart || cfg_.swo_manchester;
  if (const std::string* text = info_string(r[1])) {
    str(*text);
    return;
  }
  switch (r[1]) {
    case 0xF0: {
      // One bit per feature, with atomic commands and the timer always reported. A probe with only
      // SWD and JTAG gives 0x01 + 0x02 + 0x10 + 0x20 = 0x33.
      uint8_t caps = (cfg_.swd ? 0x01 : 0) | (cfg_.jtag ? 0x02 : 0) | (cfg_.swo_uart ? 0x04 : 0) |
                     (cfg_.swo_manchester ? 0x08 : 0) | 0x10 /* atomic */ | 0x20 /* timer */ |
                     (cfg_.swo_streaming ? 0x40 : 0);
      o->push_back(1);
      o->push_back(caps);
      break;
    }
    case 0xF1:
      o->push_back(4);
      put32(o, cfg_.timer_hz);
      break;
    case 0xFD:
      if (swo) {
        o->push_back(4);
        put32(o, cfg_.swo_buffer_size);
      } else {
        o->push_back(0);
      }
      break;
    case 0xFE:
      o->push_back(1);
      o->push_back(static_cast<uint8_t>(cfg_.packet_count));
      break;
    case 0xFF:
      o->push_back(2);
      put16(o, static_cast<uint16_t>(cfg_.packet_size));
      break;
    default:  // 0xFB/0xFC (UART buffers: no UART) and unknown IDs
      o->push_back(0);
      break;
  }
}

void DapFirmware::host_status(const uint8_t* r, std::vector<uint8_t>* o) {
  o->push_back(kDapHostStatus);
  // Only checks that both arguments are 0 or 1; no state is kept.
  o->push_back(r[1] <= 1 && r[2] <= 1 ? kDapOk : kDapError);
}

void DapFirmware::connect(const uint8_t* r, std::vector<uint8_t>* o) {
  uint8_t port = r[1];
  // Port 0 asks for the default: SWD when the probe has it, otherwise JTAG. The test below still
  // applies, so a probe with neither answers 0.
  if (port == 0) port = cfg_.swd ? 1 : 2;
  if ((port == 1 && cfg_.swd) || (port == 2 && cfg_.jtag)) {
    port_ = port;
    jtag_ir_ = ~0u;
  } else {
    // Answering 0 reports the refusal. port_ keeps its earlier value in this case.
    port = 0;
  }
  o->push_back(kDapConnect);
  o->push_back(port);
}

void DapFirmware::disconnect(const uint8_t*, std::vector<uint8_t>* o) {
  // With port_ at 0 the transfer commands answer a count of 0 and an ACK of 0 without touching the
  // wire.
  port_ = 0;
  o->push_back(kDapDisconnect);
  o->push_back(kDapOk);
}

void DapFirmware::transfer_configure(const uint8_t* r, std::vector<uint8_t>* o) {
  // Takes effect from the next transfer. idle_ is the number of clocks added after a transfer,
  // wait_retry_ limits repeats after a WAIT answer, and match_retry_ limits repeats of a
  // value-match read.
  idle_ = r[1];
  wait_retry_ = get16(r + 2);
  match_retry_ = get16(r + 4);
  o->push_back(kDapTransferConfigure);
  o->push_back(kDapOk);
}

void DapFirmware::delay(const uint8_t* r, std::vector<uint8_t>* o) {
  // The delay passes only in real-time mode; otherwise the command succeeds at once.
  if (cfg_.realtime) std::this_thread::sleep_for(std::chrono::microseconds(get16(r + 1)));
  o->push_back(kDapDelay);
  o->push_back(kDapOk);
}

void DapFirmware::reset_target(const uint8_t*, std::vector<uint8_t>* o) {
  uint8_t execute = 0;
  if (cfg_.reset_target && target_ != nullptr) {
    target_->set_nreset(false);
    target_->set_nreset(true);
    // The last answer byte tells the host whether a reset was performed. The command status is OK
    // in both cases.
    execute = 1;
  }
  o->push_back(kDapResetTarget);
  o->push_back(kDapOk);
  o->push_back(execute);
}

// ---------------------------------------------------------------------------------------
// SWJ pins, clock and sequences

void DapFirmware::swj_pins(const uint8_t* r, std::vector<uint8_t>* o) {
  uint8_t value = r[1], select = r[2];
  // Only selected pins change. With pins_ 0xFF, value 0x00 and select 0x80 the result is 0x7F:
  // nRESET goes low and the rest stay as they were.
  pins_ = static_cast<uint8_t>((pins_ & ~select) | (value & select));
  if (target_ != nullptr) {
    if (select & 0x20) target_->set_ntrst(value & 0x20);
    if (select & 0x80) target_->set_nreset(value & 0x80);
  }
  // Pin wait: the simulated lines settle at once, so only nRESET can lag (held low by
  // the board); wait for it no longer than asked.
  uint32_t wait_us = get32(r + 3);
  if ((select & 0x80) && target_ != nullptr && wait_us != 0 && cfg_.realtime) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
    while (target_->nreset() != static_cast<bool>(value & 0x80) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Pins from the probe's own record are echoed as driven. nRESET is read from the target instead,
  // because the board can hold it low while the probe has released it.
  uint8_t in = pins_ & 0x27;  // SWCLK, SWDIO, TDI, nTRST read back as driven
  bool tdo = true;            // pulled up when nothing drives it
  if (tdo) in |= 0x08;
  bool nreset = target_ != nullptr ? target_->nreset() : static_cast<bool>(pins_ & 0x80);
  if (nreset) in |= 0x80;
  o->push_back(kDapSwjPins);
  o->push_back(in);
}

void DapFirmware::swj_clock(const uint8_t* r, std::vector<uint8_t>* o) {
  uint32_t hz = get32(r + 1);
  o->push_back(kDapSwjClock);
  // A clock of zero is refused and the earlier setting kept.
  if (hz == 0) {
    o->push_back(kDapError);
    return;
  }
  clock_hz_ = hz;
  o->push_back(kDapOk);
}

void DapFirmware::swj_sequence(const uint8_t* r, std::vector<uint8_t>* o) {
  // Same reading of the count as in measure_one(), where 0 means 256 bits. The two must agree, or
  // the target would be given bytes beyond the measured request.
  size_t bits = r[1] ? r[1] : 256;
  if (target_ != nullptr) target_->swj_sequence(r + 2, bits);
  jtag_ir_ = ~0u;  // TMS activity may have moved every TAP
  o->push_back(kDapSwjSequence);
  o->push_back(kDapOk);
}

void DapFirmware::swd_configure(const uint8_t* r, std::vector<uint8_t>* o) {
  // The two-bit field holds the turnaround less one, so 0 to 3 mean 1 to 4 clocks.
  turnaround_ = (r[1] & 0x03) + 1;
  data_phase_ = r[1] & 0x04;
  if (target_ != nullptr) target_->swd_configure(turnaround_);
  o->push_back(kDapSwdConfigure);
  o->push_back(kDapOk);
}

void DapFirmware::swd_sequence(const uint8_t* r, std::vector<uint8_t>* o) {
  o->push_back(kDapSwdSequence);
  o->push_back(kDapOk);
  size_t n = r[1], pos = 2;
  for (size_t i = 0; i < n; i++) {
    uint8_t info = r[pos++];
    size_t bits = (info & 0x3F) ? (info & 0x3F) : 64;
    size_t bytes = (bits + 7) / 8;
    if (info & 0x80) {
      uint8_t in[8] = {};
      if (target_ != nullptr) {
        target_->swd_sequence_in(in, bits);
      } else {
        // With no target the line reads as all ones.
        std::memset(in, 0xFF, bytes);
      }
      // Clears the unused high bits of the last byte. For 33 bits, bytes is 5 and the last byte is
      // masked with (1 << 1) - 1 = 0x01.
      if (bits % 8) in[bytes - 1] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
      o->insert(o->end(), in, in + bytes);
    } else {
      if (target_ != nullptr) target_->swd_sequence_out(r + pos, bits);
      pos += bytes;
    }
  }
}

void DapFirmware::jtag_sequence(const uint8_t* r, std::vector<uint8_t>* o) {
  o->push_back(kDapJtagSequence);
  o->push_back(kDapOk);
  size_t n = r[1], pos = 2;
  for (size_t i = 0; i < n; i++) {
    uint8_t info = r[pos++];
    size_t bits = (info & 0x3F) ? (info & 0x3F) : 64;
    // TMS stays constant for a whole sequence while TDI changes bit by bit, least significant bit
    // first. Changing TMS therefore takes a new sequence entry.
    bool tms = info & 0x40;
    bool capture = info & 0x80;
    uint8_t tdo[8] = {};
    for (size_t b = 0; b < bits; b++) {
      bool tdi = (r[pos + b / 8] >> (b % 8)) & 1;
      bool out = target_ != nullptr ? target_->jtag_clock(tms, tdi) : true;
      if (out) tdo[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
    pos += (bits + 7) / 8;
    if (capture) o->insert(o->end(), tdo, tdo + (bits + 7) / 8);
  }
  // Raw clocks can leave any instruction in the TAPs, so the remembered one is dropped.
  jtag_ir_ = ~0u;
}

void DapFirmware::jtag_configure(const uint8_t* r, std::vector<uint8_t>* o) {
  o->push_back(kDapJtagConfigure);
  size_t n = r[1];
  if (n == 0 || n > kMaxJtagDevices) {
    o->push_back(kDapError);
    return;
  }
  // Every length is checked before anything is stored, so a rejected request leaves the earlier
  // chain description in place. Lengths of 1 to 32 bits are accepted.
  for (size_t i = 0; i < n; i++) {
    if (r[2 + i] == 0 || r[2 + i] > 32) {
      o->push_back(kDapError);
      return;
    }
  }
  ir_len_.assign(r + 2, r + 2 + n);
  jtag_index_ = 0;
  jtag_ir_ = ~0u;
  o->push_back(kDapOk);
}

void DapFirmware::jtag_idcode(const uint8_t* r, std::vector<uint8_t>* o) {
  o->push_back(kDapJtagIdcode);
  // An index outside the configured chain is refused here because jtag_ir() and jtag_dr() do not
  // check it. The error answer still carries four data bytes, keeping the 6-byte length that was
  // measured.
  if (port_ != 2 || r[1] >= ir_len_.size()) {
    o->push_back(kDapError);
    put32(o, 0);
    return;
  }
  jtag_index_ = r[1];
  // jtag_ir() records this instruction in jtag_ir_, so the next register transfer sees a mismatch
  // and reloads DPACC or APACC.
  jtag_ir(kIrIdcode);
  uint64_t v = jtag_dr(0, 32);
  o->push_back(kDapOk);
  put32(o, static_cast<uint32_t>(v));
}

// ---------------------------------------------------------------------------------------
// JTAG scans. The TAPs are assumed in Run-Test/Idle between commands, as after every
// scan here; the addressed device is jtag_index_, the others are in BYPASS.

void DapFirmware::jtag_ir(unsigned ir) {
  // Loads one instruction into the addressed device and BYPASS, which is all ones, into the
  // others. Starts and ends in Run-Test/Idle.
  if (target_ == nullptr) return;
  target_->jtag_clock(true, true);   // Select-DR-Scan
  target_->jtag_clock(true, true);   // Select-IR-Scan
  target_->jtag_clock(false, true);  // Capture-IR
  target_->jtag_clock(false, true);  // Shift-IR
  std::vector<bool> bits;
  // The first bits shifted travel furthest, so device 0 is the one nearest TDO. With IR lengths
  // {4, 5}, index 0 and ir 0xA the stream is 0,1,0,1 and then five ones.
  for (size_t d = 0; d < ir_len_.size(); d++) {
    for (unsigned b = 0; b < ir_len_[d]; b++)
      bits.push_back(d == jtag_index_ ? ((ir >> b) & 1) : true);
  }
  for (size_t i = 0; i < bits.size(); i++)
    target_->jtag_clock(i + 1 == bits.size(), bits[i]);  // last bit: Exit1-IR
  target_->jtag_clock(true, true);    // Update-IR
  target_->jtag_clock(false, true);   // Run-Test/Idle
  jtag_ir_ = ir;
}

// Exchanges nbits with the addressed device and returns what it shifted out, least significant bit
// first. The right instruction must already be loaded by jtag_ir(). Without a target the result is
// all ones.
uint64_t DapFirmware::jtag_dr(uint64_t out, unsigned nbits) {
  if (target_ == nullptr) return ~0ull;
  target_->jtag_clock(true, true);   // Select-DR-Scan
  target_->jtag_clock(false, true);  // Capture-DR
  target_->jtag_clock(false, true);  // Shift-DR
  // Each bypassed device adds one bit to the path. With three devices, index 1 and 35 bits, the
  // scan is 37 clocks long and clocks 1 to 35 carry the data.
  size_t before = jtag_index_;
  size_t after = ir_len_.size() > jtag_index_ ? ir_len_.size() - jtag_index_ - 1 : 0;
  size_t total = before + nbits + after;
  uint64_t in = 0;
  for (size_t i = 0; i < total; i++) {
    // TMS goes high together with the last data bit, which leaves Shift-DR while that bit is still
    // being shifted.
    bool last = i + 1 == total;
    bool tdi = true;
    if (i >= before && i < before + nbits) tdi = (out >> (i - before)) & 1;
    bool tdo = target_->jtag_clock(last, tdi);
    if (i >= before && i < before + nbits && tdo) in |= 1ull << (i - before);
  }
  target_->jtag_clock(true, true);   // Update-DR
  target_->jtag_clock(false, true);  // Run-Test/Idle
  // Extra clocks in Run-Test/Idle as set by DAP_TransferConfigure, the JTAG counterpart of
  // idle_cycles().
  for (unsigned i = 0; i < idle_; i++) target_->jtag_clock(false, true);
  return in;
}

// ---------------------------------------------------------------------------------------
// Register transfers

void DapFirmware::idle_cycles() {
  if (target_ == nullptr || idle_ == 0) return;
  // 32 bytes hold 256 bits, enough for the largest count that a one-byte setting can ask for.
  uint8_t zeros[32] = {};
  target_->swd_sequence_out(zeros, idle_);
}

// One SWD transaction without retries. On a read, *data changes only when the ACK is OK. With no
// target it returns 7, all three ACK bits set, as an undriven line would read.
uint8_t DapFirmware::swd_once(uint8_t request, uint32_t* data) {
  if (target_ == nullptr) return 7;
  uint8_t ap = request & 1, rnw = (request >> 1) & 1, a2 = (request >> 2) & 1,
          a3 = (request >> 3) & 1;
  // Even parity over the four request bits. A DP read of address 0 (request 0x02) has parity 1 and
  // gives 0x01 | 0x04 | 0x20 | 0x80 = 0xA5.
  uint8_t parity = (ap + rnw + a2 + a3) & 1;
  uint8_t pkt = static_cast<uint8_t>(0x01 | (ap << 1) | (rnw << 2) | (a2 << 3) | (a3 << 4) |
                                     (parity << 5) | 0x80);
  bool parity_ok = true;
  uint32_t v = rnw ? 0 : *data;
  uint8_t ack = target_->swd_transfer(pkt, &v, &parity_ok, false);
  if (ack == kRespOk) {
    idle_cycles();
    if (rnw) {
      *data = v;
      if (!parity_ok) return kRespOk | kRespProtocolError;
    }
  }
  return ack;
}

// One 35-bit scan without retries. The data and ACK shifted out belong to the scan before it, and
// *data is overwritten even for a write, so wire_transfer() passes in a temporary.
uint8_t DapFirmware::jtag_once(uint8_t request, uint32_t* data) {
  unsigned ir = (request & kApnDp) ? kIrApacc : kIrDpacc;
  // Reloading the instruction only when it changes keeps runs of transfers to the same port short.
  if (jtag_ir_ != ir) jtag_ir(ir);
  // Bit 0 is RnW, bits 1 and 2 are A2 and A3, and write data starts at bit 3. The RDBUFF request
  // 0x0E gives 1 | (3 << 1) = 7.
  uint64_t out = ((request >> 1) & 1) | (((request >> 2) & 3) << 1);
  if (!(request & kRnW)) out |= static_cast<uint64_t>(*data) << 3;
  uint64_t in = jtag_dr(out, 35);
  unsigned raw = in & 7;
  // JTAG ACK: OK/FAULT = 0b010, WAIT = 0b001; reorder to the CMSIS-DAP encoding.
  uint8_t ack = static_cast<uint8_t>(((raw & 1) << 1) | ((raw >> 1) & 1) | (raw & 4));
  *data = static_cast<uint32_t>(in >> 3);
  return ack;
}

// Performs one register access on the connected port and repeats it on WAIT. wait_retry_ counts
// repeats, so a setting of 100 allows up to 101 attempts. Returns the final ACK, or 7 when no port
// is connected.
uint8_t DapFirmware::wire_transfer(uint8_t request, uint32_t* data) {
  // Removes the match and timestamp flags, which concern transfer() and are not part of the wire
  // request.
  request &= 0x0F;
  uint8_t ack = 7;
  if (port_ == 1) {
    for (unsigned retry = wait_retry_;; retry--) {
      ack = swd_once(request, data);
      if (ack != kRespWait || retry == 0) break;
    }
    return ack;
  }
  if (port_ == 2) {
    // JTAG-DP results come back in the next scan: a read is followed by a DP RDBUFF scan.
    uint32_t v = (request & kRnW) ? 0 : *data;
    for (unsigned retry = wait_retry_;; retry--) {
      // A fresh copy for each attempt, because jtag_once() overwrites it with the bits scanned out
      // and a repeated write would otherwise send those.
      uint32_t tmp = v;
      ack = jtag_once(request, &tmp);
      if (ack != kRespWait || retry == 0) break;
    }
    // Reads go on to fetch their result through RDBUFF. A write returns here with the ACK of its
    // own scan.
    if (ack != kRespOk || !(request & kRnW)) return ack;
    for (unsigned retry = wait_retry_;; retry--) {
      uint32_t tmp = 0;
      ack = jtag_once(kDpRdbuff, &tmp);
      // The value is handed back only with an OK ACK, so a failed collection leaves the caller's
      // data unchanged.
      if (ack == kRespOk) *data = tmp;
      if (ack != kRespWait || retry == 0) break;
    }
    return ack;
  }
  return 7;
}

// DAP_Transfer. On SWD, AP reads are posted: an AP read returns the value of the one
// before it, and the last one is collected through DP RDBUFF (as is the check of the
// last write). The count is of transfers executed; the response is the last ACK plus
// the protocol-error and mismatch bits.
void DapFirmware::transfer(const uint8_t* r, std::vector<uint8_t>* o) {
  const size_t n = r[2];
  // The answer may start in the middle of o when this runs inside DAP_ExecuteCommands, so the
  // count and ACK are filled in at the end relative to head.
  const size_t head = o->size();
  o->push_back(kDapTransfer);
  o->push_back(0);
  o->push_back(0);
  if (port_ == 0) return;
  if (port_ == 2) {
    if (r[1] >= ir_len_.size()) return;
    // Another device has to be given its instruction and the previous one put in BYPASS, so the
    // remembered instruction is dropped.
    if (jtag_index_ != r[1]) {
      jtag_index_ = r[1];
      jtag_ir_ = ~0u;
    }
  }
  const bool swd = port_ == 1;
  CoreHold hold(target_);
  auto emit = [&](bool ts, uint32_t t, uint32_t v) {
    if (ts) put32(o, t);
    put32(o, v);
  };
  size_t pos = 3, done = 0;
  uint8_t resp = 0;
  // post_read means an AP read has been issued and its value is still to be collected; post_ts and
  // post_time belong to that read. check_write means the latest write still needs a later access
  // to confirm it.
  bool post_read = false, post_ts = false, check_write = false;
  uint32_t post_time = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t rq = r[pos++];
    const bool ts = rq & kTimestamp;
    uint32_t v = 0;
    if (rq & kRnW) {
      if (post_read) {
        // An AP read without matching can collect the previous value and post itself in one
        // access. Two such reads take three accesses: the first posts, the second returns value 1,
        // and RDBUFF returns value 2.
        if ((rq & (kApnDp | kMatchValue)) == kApnDp) {
          uint32_t t = timestamp();
          resp = wire_transfer(rq, &v);  // returns the posted value, posts this read
          if (resp != kRespOk) break;
          emit(post_ts, post_time, v);
          post_ts = ts;
          post_time = t;
        } else {
          // Any other read would lose or mix up the posted value, so it is fetched through RDBUFF
          // first.
          resp = wire_transfer(kDpRdbuff, &v);
          post_read = false;
          if (resp != kRespOk) break;
          emit(post_ts, post_time, v);
        }
      }
      if (rq & kMatchValue) {
        const uint32_t match = get32(r + pos);
        pos += 4;
        if (swd && (rq & kApnDp)) {
          // The value returned here belongs to an earlier access and is discarded. Each read in
          // the loop below then returns the result of the one before it.
          resp = wire_transfer(rq, &v);  // post the first read
          if (resp != kRespOk) break;
        }
        unsigned retry = match_retry_;
        // Letting the core run here allows the awaited value to appear. The hold is taken again
        // before the remaining transfers, so they run back to back once more.
        hold.release();
        for (;;) {
          resp = wire_transfer(rq, &v);
          if (resp != kRespOk || (v & match_mask_) == match || retry == 0) break;
          retry--;
        }
        hold.take();
        // Retries ran out with the wire still answering OK. The mismatch bit makes resp differ
        // from kRespOk, which ends the command with this entry left out of the count.
        if (resp == kRespOk && (v & match_mask_) != match) resp |= kRespMismatch;
        if (resp != kRespOk) break;
      } else if (swd && (rq & kApnDp)) {
        if (!post_read) {
          uint32_t t = timestamp();
          resp = wire_transfer(rq, &v);
          if (resp != kRespOk) break;
          post_read = true;
          post_ts = ts;
          post_time = t;
        }
      } else {
        uint32_t t = timestamp();
        resp = wire_transfer(rq, &v);
        if (resp != kRespOk) break;
        emit(ts, t, v);
      }
      // A successful read after a write already shows the write's outcome, so no closing RDBUFF
      // read is needed for it.
      check_write = false;
    } else {
      // The posted value has to be collected before the write goes out, which also keeps the
      // response data in request order.
      if (post_read) {
        resp = wire_transfer(kDpRdbuff, &v);
        post_read = false;
        if (resp != kRespOk) break;
        emit(post_ts, post_time, v);
      }
      v = get32(r + pos);
      pos += 4;
      if (rq & kMatchMask) {
        match_mask_ = v;
        // Nothing went over the wire, so the ACK is set by hand. Otherwise a command made up only
        // of mask writes would end with an ACK of 0.
        resp = kRespOk;
      } else {
        uint32_t t = timestamp();
        resp = wire_transfer(rq, &v);
        if (resp != kRespOk) break;
        if (ts) put32(o, t);
        check_write = true;
      }
    }
    done++;
  }
  // Collects the last posted read or confirms the last write. It is skipped after a failure, so
  // the ACK that stopped the command is the one reported.
  if (resp == kRespOk && swd) {
    uint32_t v = 0;
    if (post_read) {
      resp = wire_transfer(kDpRdbuff, &v);
      if (resp == kRespOk) emit(post_ts, post_time, v);
    } else if (check_write) {
      resp = wire_transfer(kDpRdbuff, &v);
    }
  }
  (*o)[head + 1] = static_cast<uint8_t>(done);
  (*o)[head + 2] = resp;
}

void DapFirmware::transfer_block(const uint8_t* r, std::vector<uint8_t>* o) {
  const size_t n = get16(r + 2);
  // One request byte serves the whole block, and its match and timestamp bits are ignored.
  const uint8_t rq = r[4] & 0x0F;
  const size_t head = o->size();
  o->push_back(kDapTransferBlock);
  put16(o, 0);
  o->push_back(0);
  // An empty block is answered with count 0 and ACK 0 and causes no wire traffic.
  if (port_ == 0 || n == 0) return;
  if (port_ == 2) {
    if (r[1] >= ir_len_.size()) return;
    if (jtag_index_ != r[1]) {
      jtag_index_ = r[1];
      jtag_ir_ = ~0u;
    }
  }
  const bool swd = port_ == 1;
  CoreHold hold(target_);
  size_t done = 0;
  uint8_t resp = 0;
  uint32_t v = 0;
  if (rq & kRnW) {
    const bool posted = swd && (rq & kApnDp);
    bool ok = true;
    if (posted) {
      // The first access only posts a read and its value is dropped. A posted block of 3 words
      // makes 4 accesses: this one, two more AP reads and a final RDBUFF.
      resp = wire_transfer(rq, &v);
      ok = resp == kRespOk;
    }
    for (size_t i = 0; ok && i < n; i++) {
      // Ending with RDBUFF collects the last word without starting another AP read, which could
      // advance an auto-incrementing address once too often.
      uint8_t this_rq = (posted && i + 1 == n) ? kDpRdbuff : rq;
      resp = wire_transfer(this_rq, &v);
      if (resp != kRespOk) break;
      put32(o, v);
      done++;
    }
  } else {
    const uint8_t* p = r + 5;
    for (size_t i = 0; i < n; i++, p += 4) {
      v = get32(p);
      resp = wire_transfer(rq, &v);
      if (resp != kRespOk) break;
      done++;
    }
    // Confirms the last write. done already includes it, so a failure found here shows in the ACK
    // and not in the count.
    if (resp == kRespOk && swd) resp = wire_transfer(kDpRdbuff, &v);
  }
  (*o)[head + 1] = static_cast<uint8_t>(done);
  (*o)[head + 2] = static_cast<uint8_t>(done >> 8);
  (*o)[head + 3] = resp;
}

void DapFirmware::write_abort(const uint8_t* r, std::vector<uint8_t>* o) {
  uint32_t v = get32(r + 2);
  uint8_t status = kDapError;
  if (port_ == 1) {
    // A single attempt with no WAIT retries, since an abort is meant to end a stuck access and
    // should not itself wait in line.
    status = swd_once(0x00, &v) == kRespOk ? kDapOk : kDapError;  // DP write, address 0
  } else if (port_ == 2 && r[1] < ir_len_.size()) {
    jtag_index_ = r[1];
    jtag_ir(kIrAbort);
    // The low three bits are zero, meaning a write to address 0, and the value sits above them.
    // The ACK of this scan is ignored, so JTAG reports OK once the scan is done.
    jtag_dr(static_cast<uint64_t>(v) << 3, 35);
    status = kDapOk;
  }
  o->push_back(kDapWriteAbort);
  o->push_back(status);
}

// ---------------------------------------------------------------------------------------
// SWO trace: bytes move from the board's FIFO into the probe's trace buffer while
// capture runs; an overflow of either sets the overrun bit until capture restarts.

void DapFirmware::swo_pull() {
  if (!swo_active_ || target_ == nullptr) return;
  // What the line can have carried by now; the rest waits on the board.
  size_t line = SIZE_MAX;
  if (cfg_.realtime) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                    swo_line_start_).count();
    // Ten bit times are counted per byte. At 1000000 baud that is 100000 bytes per second, so 2000
    // microseconds after the start 200 bytes can have arrived; those already taken are subtracted.
    uint64_t carried = static_cast<uint64_t>(us) * (swo_baud_ / 10) / 1000000;
    line = carried > swo_line_bytes_ ? static_cast<size_t>(std::min<uint64_t>(carried - swo_line_bytes_, SIZE_MAX))
                                     : 0;
  }
  size_t room = cfg_.swo_buffer_size > swo_buf_.size() ? cfg_.swo_buffer_size - swo_buf_.size() : 0;
  size_t want = std::min(room, line);
  uint8_t tmp[1024];
  while (want > 0) {
    bool overrun = false;
    size_t got = target_->swo_read(tmp, std::min(want, sizeof tmp), &overrun);
    if (overrun) swo_overrun_ = true;
    // The target has nothing more to give, although the line could have carried more.
    if (got == 0) break;
    swo_buf_.insert(swo_buf_.end(), tmp, tmp + got);
    swo_line_bytes_ += got;
    want -= got;
    room -= got;
    line -= got;
  }
  // The line delivered more than the buffer holds: those bytes are lost.
  if (room == 0 && line > 0 && target_->swo_pending() > 0) swo_overrun_ = true;
}

static uint8_t swo_status_byte(bool active, bool overrun) {
  return static_cast<uint8_t>((active ? 0x01 : 0) | (overrun ? 0x80 : 0));
}

void DapFirmware::swo_transport(const uint8_t* r, std::vector<uint8_t>* o) {
  bool swo = cfg_.swo_uart || cfg_.swo_manchester;
  // Transport can change only while capture is stopped. 1 selects reading through DAP_SWO_Data,
  // and 2 selects swo_stream(), which needs streaming support.
  bool ok = swo && !swo_active_ && (r[1] <= 1 || (r[1] == 2 && cfg_.swo_streaming));
  if (ok) swo_transport_ = r[1];
  o->push_back(kDapSwoTransport);
  o->push_back(ok ? kDapOk : kDapError);
}

void DapFirmware::swo_mode(const uint8_t* r, std::vector<uint8_t>* o) {
  // The mode, like the transport, is fixed while capture runs. Mode 0 is accepted on every probe
  // and makes a later start fail.
  bool ok = !swo_active_ &&
            (r[1] == 0 || (r[1] == 1 && cfg_.swo_uart) || (r[1] == 2 && cfg_.swo_manchester));
  if (ok) swo_mode_ = r[1];
  o->push_back(kDapSwoMode);
  o->push_back(ok ? kDapOk : kDapError);
}

void DapFirmware::swo_baudrate(const uint8_t* r, std::vector<uint8_t>* o) {
  uint32_t baud = get32(r + 1);
  bool swo = cfg_.swo_uart || cfg_.swo_manchester;
  // Zero in the answer means refused, and swo_baud_ then keeps its value. A rate above the maximum
  // is lowered to it, and the answer carries the rate in effect.
  if (!swo || swo_active_) baud = 0;
  if (baud > cfg_.swo_max_baud) baud = cfg_.swo_max_baud;
  if (baud != 0) swo_baud_ = baud;
  o->push_back(kDapSwoBaudrate);
  put32(o, baud);
}

void DapFirmware::swo_control(const uint8_t* r, std::vector<uint8_t>* o) {
  bool ok = true;
  if (r[1] == 1) {
    ok = swo_mode_ != 0 && swo_baud_ != 0;
    // Starting again while capture is active succeeds without clearing anything, so trace data
    // already collected is kept.
    if (ok && !swo_active_) {
      swo_buf_.clear();
      swo_overrun_ = false;
      if (target_ != nullptr) {  // drop what the board emitted before capture started
        uint8_t tmp[1024];
        // Reads until the target returns nothing, so the new capture begins with bytes emitted
        // after this point.
        while (target_->swo_read(tmp, sizeof tmp, nullptr) > 0) {
        }
      }
      swo_active_ = true;
      swo_line_bytes_ = 0;
      swo_line_start_ = std::chrono::steady_clock::now();
    }
  } else if (r[1] == 0) {
    // Fetches what has arrived before capture goes inactive, since swo_pull() does nothing
    // afterwards. The buffered bytes remain readable after the stop.
    swo_pull();
    swo_active_ = false;
  } else {
    ok = false;
  }
  o->push_back(kDapSwoControl);
  o->push_back(ok ? kDapOk : kDapError);
}

void DapFirmware::swo_status(const uint8_t*, std::vector<uint8_t>* o) {
  swo_pull();
  o->push_back(kDapSwoStatus);
  o->push_back(swo_status_byte(swo_active_, swo_overrun_));
  put32(o, static_cast<uint32_t>(swo_buf_.size()));
}

void DapFirmware::swo_extended_status(const uint8_t* r, std::vector<uint8_t>* o) {
  swo_pull();
  o->push_back(kDapSwoExtendedStatus);
  // Only the requested fields are sent, in this fixed order, with no marker of which are present.
  // The host must read them by the mask it sent.
  if (r[1] & 0x01) o->push_back(swo_status_byte(swo_active_, swo_overrun_));
  if (r[1] & 0x02) put32(o, static_cast<uint32_t>(swo_buf_.size()));
  if (r[1] & 0x04) {
    put32(o, swo_index_);
    put32(o, timestamp());
  }
}

void DapFirmware::swo_data(const uint8_t* r, std::vector<uint8_t>* o) {
  swo_pull();
  size_t want = get16(r + 1);
  size_t n = 0;
  // On any other transport the answer has a count of 0 and the buffer is left alone, so streamed
  // data is not consumed through this command.
  if (swo_transport_ == 1) {
    n = std::min({want, swo_buf_.size(), static_cast<size_t>(cfg_.packet_size - 4)});
  }
  o->push_back(kDapSwoData);
  o->push_back(swo_status_byte(swo_active_, swo_overrun_));
  put16(o, static_cast<uint16_t>(n));
  o->insert(o->end(), swo_buf_.begin(), swo_buf_.begin() + static_cast<long>(n));
  swo_buf_.erase(swo_buf_.begin(), swo_buf_.begin() + static_cast<long>(n));
  // Running total of bytes handed to the host, shared with swo_stream() and reported by the
  // extended status.
  swo_index_ += static_cast<uint32_t>(n);
}

bool DapFirmware::swo_streaming_active() const { return swo_active_ && swo_transport_ == 2; }

// Takes up to max bytes for the streaming transport and removes them from the buffer. The result
// is empty when streaming is not active or no data has arrived.
std::vector<uint8_t> DapFirmware::swo_stream(size_t max) {
  std::vector<uint8_t> out;
  if (!swo_streaming_active()) return out;
  swo_pull();
  size_t n = std::min(max, swo_buf_.size());
  out.assign(swo_buf_.begin(), swo_buf_.begin() + static_cast<long>(n));
  swo_buf_.erase(swo_buf_.begin(), swo_buf_.begin() + static_cast<long>(n));
  swo_index_ += static_cast<uint32_t>(n);
  return out;
}

// ---------------------------------------------------------------------------------------
// Vendor commands. 0x80: boot configuration of the four ISP_CTRL pins, answered
// "80 status valid data"; 0x81: probe reset, answered "81 status result".

void DapFirmware::vendor_boot_config(const uint8_t* r, std::vector<uint8_t>* o) {
  uint8_t status = kDapOk, valid = 0, data = 0;
  switch (r[1]) {
    case 0:  // get the stored configuration
      valid = boot_valid_;
      data = boot_data_;
      break;
    case 1:  // store a configuration
      // Four pins, so only the low four bits are stored. Storing does not drive the pins; that
      // takes request 3.
      boot_data_ = r[2] & 0x0F;
      boot_valid_ = true;
      valid = 1;
      data = boot_data_;
      break;
    case 2:  // present level of the pins: driven when applied, else pulled up
      valid = 1;
      data = boot_applied_ ? boot_data_ : 0x0F;
      break;
    case 3:  // drive the pins from the stored configuration
      // Without a stored configuration the pins stay as they are. The answer then has status OK
      // with valid 0, so the host must check both bytes.
      if (boot_valid_) {
        boot_applied_ = true;
        valid = 1;
        data = boot_data_;
      }
      break;
    case 4:  // release the pins
      // The stored configuration stays and can be applied again with request 3.
      boot_applied_ = false;
      valid = 1;
      data = boot_data_;
      break;
    default:
      status = kDapError;
      break;
  }
  o->push_back(kDapVendorBootConfig);
  o->push_back(status);
  o->push_back(valid);
  o->push_back(data);
}

void DapFirmware::vendor_probe_reset(const uint8_t* r, std::vector<uint8_t>* o) {
  o->push_back(kDapVendorProbeReset);
  // Arguments above 1 are refused before any state changes.
  if (r[1] > 1) {
    o->push_back(kDapError);
    o->push_back(0);
    return;
  }
  // The probe restarts: the wire is let go and the trace stops.
  port_ = 0;
  swo_active_ = false;
  boot_applied_ = false;
  o->push_back(kDapOk);
  o->push_back(1);
}

// ---------------------------------------------------------------------------------------

// One row per command: its ID, name and body. Lengths are checked in measure_one().
const DapFirmware::Handler* DapFirmware::table(size_t* n) {
  // DAP_QueueCommands needs no row because receive() rewrites its ID before the packet runs. The
  // null body of DAP_TransferAbort tells run() to add no answer. A new command needs both a row
  // here and a case in measure_one(), otherwise it is measured as one byte.
  static const Handler kHandlers[] = {
    {kDapInfo, "DAP_Info", &DapFirmware::info},
    {kDapHostStatus, "DAP_HostStatus", &DapFirmware::host_status},
    {kDapConnect, "DAP_Connect", &DapFirmware::connect},
    {kDapDisconnect, "DAP_Disconnect", &DapFirmware::disconnect},
    {kDapTransferConfigure, "DAP_TransferConfigure", &DapFirmware::transfer_configure},
    {kDapTransfer, "DAP_Transfer", &DapFirmware::transfer},
    {kDapTransferBlock, "DAP_TransferBlock", &DapFirmware::transfer_block},
    {kDapTransferAbort, "DAP_TransferAbort", nullptr},
    {kDapWriteAbort, "DAP_WriteABORT", &DapFirmware::write_abort},
    {kDapDelay, "DAP_Delay", &DapFirmware::delay},
    {kDapResetTarget, "DAP_ResetTarget", &DapFirmware::reset_target},
    {kDapSwjPins, "DAP_SWJ_Pins", &DapFirmware::swj_pins},
    {kDapSwjClock, "DAP_SWJ_Clock", &DapFirmware::swj_clock},
    {kDapSwjSequence, "DAP_SWJ_Sequence", &DapFirmware::swj_sequence},
    {kDapSwdConfigure, "DAP_SWD_Configure", &DapFirmware::swd_configure},
    {kDapSwdSequence, "DAP_SWD_Sequence", &DapFirmware::swd_sequence},
    {kDapJtagSequence, "DAP_JTAG_Sequence", &DapFirmware::jtag_sequence},
    {kDapJtagConfigure, "DAP_JTAG_Configure", &DapFirmware::jtag_configure},
    {kDapJtagIdcode, "DAP_JTAG_IDCODE", &DapFirmware::jtag_idcode},
    {kDapSwoTransport, "DAP_SWO_Transport", &DapFirmware::swo_transport},
    {kDapSwoMode, "DAP_SWO_Mode", &DapFirmware::swo_mode},
    {kDapSwoBaudrate, "DAP_SWO_Baudrate", &DapFirmware::swo_baudrate},
    {kDapSwoControl, "DAP_SWO_Control", &DapFirmware::swo_control},
    {kDapSwoStatus, "DAP_SWO_Status", &DapFirmware::swo_status},
    {kDapSwoExtendedStatus, "DAP_SWO_ExtendedStatus", &DapFirmware::swo_extended_status},
    {kDapSwoData, "DAP_SWO_Data", &DapFirmware::swo_data},
    {kDapExecuteCommands, "DAP_ExecuteCommands", &DapFirmware::execute_commands},
    {kDapVendorBootConfig, "Vendor_BootConfig", &DapFirmware::vendor_boot_config},
    {kDapVendorProbeReset, "Vendor_ProbeReset", &DapFirmware::vendor_probe_reset},
};

  *n = sizeof kHandlers / sizeof kHandlers[0];
  return kHandlers;
}

// Returns the table's static text, which the caller must not free, or nullptr for an ID without a
// row.
const char* DapFirmware::command_name(uint8_t id) {
  const Handler* h = find(id);
  return h != nullptr ? h->name : nullptr;
}

}  // namespace simcmsisdap
