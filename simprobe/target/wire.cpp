// The pins of a simulated board as a probe drives them: an SWJ-DP line model clocked
// bit by bit (line reset, JTAG/SWD selection, SWD packets with the ADIv5 lockout),
// a chain of IEEE 1149.1 TAPs clocked per TCK (ARM ones are JTAG-DPs), nRESET, nTRST
// and the SWO FIFO.
#include <nlohmann/json.hpp>

#include "target_impl.h"

namespace simtarget {

namespace {
// Written as the 16 bits appear when the first one sent is taken as bit 0, the same way
// swd_clock() reads them out of its history.
constexpr uint16_t kJtagToSwd = 0xE79E;
constexpr uint16_t kSwdToJtag = 0xE73C;
// The data phase is 33 bits long: the value in bits 0 to 31, then its parity in bit 32.
constexpr uint64_t kParityBit = 1ull << 32;

// True for an odd number of ones, so value and parity bit together hold an even number: 7 gives
// true and 3 gives false.
bool parity32(uint32_t v) { return __builtin_parity(v); }

// Next TAP state for a TMS value, per IEEE 1149.1.
TapState next_state(TapState s, bool tms) {
  switch (s) {
    // Five clocks with TMS high lead here from every state. From ShiftDr the path is Exit1Dr,
    // UpdateDr, SelectDr, SelectIr, Reset.
    case TapState::Reset: return tms ? TapState::Reset : TapState::Idle;
    case TapState::Idle: return tms ? TapState::SelectDr : TapState::Idle;
    case TapState::SelectDr: return tms ? TapState::SelectIr : TapState::CaptureDr;
    case TapState::CaptureDr: return tms ? TapState::Exit1Dr : TapState::ShiftDr;
    case TapState::ShiftDr: return tms ? TapState::Exit1Dr : TapState::ShiftDr;
    case TapState::Exit1Dr: return tms ? TapState::UpdateDr : TapState::PauseDr;
    case TapState::PauseDr: return tms ? TapState::Exit2Dr : TapState::PauseDr;
    case TapState::Exit2Dr: return tms ? TapState::UpdateDr : TapState::ShiftDr;
    case TapState::UpdateDr: return tms ? TapState::SelectDr : TapState::Idle;
    case TapState::SelectIr: return tms ? TapState::Reset : TapState::CaptureIr;
    case TapState::CaptureIr: return tms ? TapState::Exit1Ir : TapState::ShiftIr;
    case TapState::ShiftIr: return tms ? TapState::Exit1Ir : TapState::ShiftIr;
    case TapState::Exit1Ir: return tms ? TapState::UpdateIr : TapState::PauseIr;
    case TapState::PauseIr: return tms ? TapState::Exit2Ir : TapState::PauseIr;
    case TapState::Exit2Ir: return tms ? TapState::UpdateIr : TapState::ShiftIr;
    case TapState::UpdateIr: return tms ? TapState::SelectDr : TapState::Idle;
  }
  return TapState::Reset;
}

// The instruction each TAP holds after a reset, so a host can read the ID codes of the chain
// without loading an instruction first.
uint32_t idcode_instr(const Tap& t) { return t.cfg.arm ? 0xE : 1; }
}  // namespace

// ---- SWD ----

bool TargetImpl::swd_target_cycle() const {
  // The turnaround counts as the target's although it reads as pull-up ones. That keeps its clocks
  // out of the history and the count of ones, so they cannot add to a line reset.
  return wire_ == Wire::Swd && swd_reset_seen_ &&
         (phase_ == Phase::TurnToTarget || phase_ == Phase::Ack || phase_ == Phase::ReadData);
}

// One SWCLK. host_drives: the host puts bit on SWDIO; otherwise it lets go. Outside the
// target's turnaround, ACK and read-data cycles a released line reads the pull-up's 1,
// which counts toward a line reset and a selection sequence and reads as a 1 inside a
// packet; only a start bit the host drives begins a request. Returns the line level
// (the target's bit while it drives, else the host's bit, else the pull-up's 1).
bool TargetImpl::swd_clock(bool host_drives, bool bit) {
  const bool released = !host_drives && !swd_target_cycle();
  if (released) {
    host_drives = true;
    bit = true;
  }
  if (host_drives) {
    // New bits enter at the top, so after 64 of them the oldest is bit 0 and the last 16 sit in
    // bits 48 to 63 with the first one sent lowest.
    hist_ = (hist_ >> 1) | (uint64_t(bit) << 63);
    if (hist_len_ < 64) ++hist_len_;
    if (bit) {
      ++ones_;
    } else {
      ones_ = 0;
      need_idle_ = false;
    }
    // Selection sequences: 50+ ones then a 16-bit code (LSB first).
    if (hist_len_ >= 64) {
      uint16_t code = uint16_t(hist_ >> 48);
      if ((hist_ & 0xFFFFFFFFFFFFull) == 0xFFFFFFFFFFFFull) {  // the 48 bits ahead of it are ones
        if (code == kJtagToSwd && wire_ == Wire::Jtag) {
          wire_ = Wire::Swd;
          // Selecting SWD does not yet allow requests: the line only echoes until a line reset has
          // been seen.
          swd_reset_seen_ = false;
          phase_ = Phase::Idle;
        } else if (code == kSwdToJtag && wire_ == Wire::Swd) {
          wire_ = Wire::Jtag;
          swd_reset_seen_ = false;
          phase_ = Phase::Idle;
          // The lockout belongs to the SW-DP's line protocol; a JTAG-DP has none.
          for (auto& t : taps_)
            if (t.cfg.arm) {
              daps_[t.dap].lockout = false;
              break;
            }
          jtag_enter(TapState::Reset);
        }
      }
    }
    // Tested for equality so that a longer run of ones resets the line once. It applies in the
    // middle of a packet as well, which is how a host that has lost its place gets back to Idle.
    if (ones_ == 50 && wire_ == Wire::Swd) {  // line reset
      swd_reset_seen_ = true;
      protocol_error_ = false;
      // A start bit is also a 1, so the remaining ones of a long reset would look like a request.
      // One 0 must come first.
      need_idle_ = true;
      phase_ = Phase::Idle;
      if (!taps_.empty()) {
        for (auto& t : taps_)
          if (t.cfg.arm) {
            // Until the lockout is lifted, swd_request_done() answers nothing but a DPIDR read.
            daps_[t.dap].lockout = true;
            break;
          }
      }
      return true;
    }
  }
  if (wire_ != Wire::Swd || !swd_reset_seen_) return host_drives ? bit : true;
  switch (phase_) {
    case Phase::Idle:
      if (host_drives && bit && !released && !need_idle_ && !protocol_error_) {
        phase_ = Phase::Request;
        phase_bits_ = 1;
        req_ = 1;
      }
      return host_drives ? bit : true;
    case Phase::Request:
      // The request arrives lowest bit first. The start bit already filled bit 0 in Idle, so this
      // runs for bits 1 to 7 and the eighth bit completes the byte.
      if (host_drives && bit) req_ |= uint8_t(1u << phase_bits_);
      if (++phase_bits_ == 8) swd_request_done();
      return host_drives ? bit : true;
    case Phase::TurnToTarget:
      if (++phase_bits_ >= turnaround_) phase_ = Phase::Ack, phase_bits_ = 0;
      return true;
    case Phase::Ack: {
      bool out = (reply_ack_ >> phase_bits_) & 1;
      if (++phase_bits_ == 3) {
        phase_bits_ = 0;
        // After OK the data phase follows, directly for a read and after a turnaround for a write.
        // WAIT and FAULT skip the data and give the line back. With no answer the target never
        // took the line, so there is no turnaround to wait for.
        bool read = req_ & 4;
        if (reply_ack_ == kAckOk)
          phase_ = read ? Phase::ReadData : Phase::TurnBeforeWrite;
        else if (reply_ack_ == kAckNone)
          phase_ = Phase::Idle;
        else
          phase_ = Phase::TurnToHost;
      }
      return out;
    }
    case Phase::ReadData: {
      bool out = (reply_data_ >> phase_bits_) & 1;
      if (++phase_bits_ == 33) phase_ = Phase::TurnToHost, phase_bits_ = 0;
      return out;
    }
    case Phase::TurnToHost:
    case Phase::TurnBeforeWrite:
      if (++phase_bits_ >= turnaround_) {
        bool write = phase_ == Phase::TurnBeforeWrite;
        phase_bits_ = 0;
        // WriteData only ORs ones into reply_data_, so leftovers from an earlier packet would
        // corrupt the value.
        reply_data_ = 0;
        phase_ = write ? Phase::WriteData : Phase::Idle;
      }
      return host_drives ? bit : true;
    case Phase::WriteData: {
      if (host_drives && bit) reply_data_ |= 1ull << phase_bits_;
      if (++phase_bits_ == 33) {
        phase_ = Phase::Idle;
        phase_bits_ = 0;
        uint32_t value = uint32_t(reply_data_);
        bool par = (reply_data_ & kParityBit) != 0;
        DpState& dp = daps_[0];  // the SW-DP is the first ARM TAP's DP
        bool ap = req_ & 2;
        // Request bits 3 and 4 are address bits 2 and 3: request 0x8D has bit 3 set and gives
        // address 4.
        uint8_t addr = uint8_t((req_ >> 1) & 0xC);
        // The ACK went out before the data, so a parity error can no longer be answered in this
        // packet. The write is dropped and the error is left in the DP's control word.
        if (par != parity32(value)) {
          dp.ctrl |= kWdataErr;
        } else if (ap) {
          ap_access(dp, addr, false, &value);
        } else {
          dp_write_locked(dp, addr, value, false);
        }
      }
      return host_drives ? bit : true;
    }
  }
  return true;
}

// A complete request byte: check its framing, decide the ACK and, for a read, fetch
// the data the target will drive.
void TargetImpl::swd_request_done() {
  bool start = req_ & 1, ap = req_ & 2, read = req_ & 4, stop = req_ & 0x40, park = req_ & 0x80;
  bool par = req_ & 0x20;
  bool calc = ((req_ >> 1) ^ (req_ >> 2) ^ (req_ >> 3) ^ (req_ >> 4)) & 1;
  phase_bits_ = 0;
  // A malformed request gets no ACK, and swd_clock() then ignores start bits until the next line
  // reset. 0xA5, a DPIDR read, passes: start and park are set, stop is clear, and the single one
  // among its bits 1 to 4 matches the parity bit.
  if (!start || stop || !park || par != calc) {
    protocol_error_ = true;
    phase_ = Phase::Idle;
    return;
  }
  uint8_t addr = uint8_t((req_ >> 1) & 0xC);
  DpState* dp = nullptr;
  for (auto& t : taps_)
    if (t.cfg.arm) { dp = &daps_[t.dap]; break; }
  uint8_t ack = transfer_gate();
  // The lockout is checked before the sticky errors because a locked DP must stay silent and not
  // answer FAULT. With a sticky error set, DP addresses 0 and 4 still work, so the host can look
  // at the error and clear it.
  if (ack == kAckOk && dp) {
    bool dpidr = !ap && read && addr == 0;
    if (dp->lockout && !dpidr) ack = kAckNone;
    else if (dp_sticky(*dp) && (ap || !(addr == 0 || addr == 4))) ack = kAckFault;
  }
  reply_ack_ = ack;
  // A target that does not answer leaves the turnaround and ACK cycles to the pull-up
  // (kAckNone reads as three ones); the host takes the line back after them.
  if (ack == kAckOk && read) {
    uint32_t v = 0;
    if (ap) {
      uint32_t real = 0;
      // AP reads are posted: the packet returns the result of the previous one and leaves its own
      // in rdbuff. After reads of A and B the second packet carries A, and a read of RDBUFF then
      // gives B. The access runs now, before the ACK, so its outcome can still replace the ACK.
      ack = ap_access(*dp, addr, true, &real);
      v = dp->rdbuff;
      dp->rdbuff = real;
      if (ack != kAckOk) reply_ack_ = ack;
    } else {
      dp_read_locked(*dp, addr, &v, false);
    }
    reply_data_ = v | (parity32(v) ? kParityBit : 0);
  }
  phase_ = Phase::TurnToTarget;
  if (turnaround_ == 0) phase_ = Phase::Ack;
}

void TargetImpl::swj_sequence(const uint8_t* bits, size_t count) {
  Guard g(this);
  for (size_t i = 0; i < count; ++i) {
    bool b = (bits[i / 8] >> (i % 8)) & 1;
    // Only the state machine moves here; no data is shifted through the TAPs. It comes before
    // swd_clock(), which may change wire_ and put the TAPs into reset.
    if (wire_ == Wire::Jtag) {
      TapState s = next_state(tap_state_, b);
      if (s != tap_state_) jtag_enter(s);
    }
    swd_clock(true, b);
  }
}

void TargetImpl::swd_sequence_out(const uint8_t* bits, size_t count) {
  Guard g(this);
  for (size_t i = 0; i < count; ++i) {
    bool b = (bits[i / 8] >> (i % 8)) & 1;
    swd_capture_.push_back(b);
    // Keeps the latest 65536 bits and drops the oldest, so a capture nobody collects does not grow
    // without bound.
    if (swd_capture_.size() > (1u << 16)) swd_capture_.pop_front();
    swd_clock(true, b);
  }
}

void TargetImpl::swd_sequence_in(uint8_t* bits, size_t count) {
  Guard g(this);
  for (size_t i = 0; i < count; ++i) {
    // Each byte is cleared as its first bit arrives, so the unused high bits of a partial last
    // byte are 0.
    if (i % 8 == 0) bits[i / 8] = 0;
    if (swd_clock(false, false)) bits[i / 8] |= uint8_t(1u << (i % 8));
  }
}

bool TargetImpl::swd_cycle(bool host_drives, bool bit) {
  Guard g(this);
  // While the target owns the line the caller's bit is disregarded, so a host driving at the wrong
  // moment cannot disturb the reply.
  if (swd_target_cycle()) return swd_clock(false, false);
  return swd_clock(host_drives, bit);
}

bool TargetImpl::swd_target_drives() const {
  Guard g(this);
  return swd_target_cycle();
}

std::vector<bool> TargetImpl::take_swd_capture() {
  Guard g(this);
  std::vector<bool> out(swd_capture_.begin(), swd_capture_.end());
  swd_capture_.clear();
  return out;
}

void TargetImpl::swd_configure(unsigned turnaround) {
  Guard g(this);
  turnaround_ = turnaround < 1 ? 1 : turnaround > 4 ? 4 : turnaround;
}

uint8_t TargetImpl::swd_transfer(uint8_t request, uint32_t* data, bool* parity_ok, bool bad_write_parity) {
  Guard g(this);
  // Sends a whole packet through swd_clock() with just the clocks its phases expect, so the line
  // is back in Idle afterwards. With a turnaround of 1, a read that is answered OK takes 8 + 1 + 3
  // + 33 + 1 = 46 clocks, and so does a write.
  for (int i = 0; i < 8; ++i) swd_clock(true, (request >> i) & 1);
  for (unsigned i = 0; i < turnaround_; ++i) swd_clock(false, false);
  uint8_t ack = 0;
  // A silent target leaves the pull-up on the line, so the result is 7 and no further clocks are
  // sent.
  for (int i = 0; i < 3; ++i) ack |= uint8_t(swd_clock(false, false) ? 1u << i : 0);
  bool read = request & 4;
  if (ack == kAckOk && read) {
    uint32_t v = 0;
    for (int i = 0; i < 32; ++i) v |= uint32_t(swd_clock(false, false)) << i;
    bool p = swd_clock(false, false);
    for (unsigned i = 0; i < turnaround_; ++i) swd_clock(false, false);
    if (data) *data = v;
    if (parity_ok) *parity_ok = p == parity32(v);
  } else if (ack == kAckOk) {
    for (unsigned i = 0; i < turnaround_; ++i) swd_clock(false, false);
    uint32_t v = data ? *data : 0;
    for (int i = 0; i < 32; ++i) swd_clock(true, (v >> i) & 1);
    // bad_write_parity inverts the parity bit on purpose, to exercise the write error path.
    // Without a data pointer the value sent is 0.
    swd_clock(true, parity32(v) != bad_write_parity);
  } else if (ack == kAckWait || ack == kAckFault) {
    // The target waits in TurnToHost after these answers; without these clocks the next request's
    // start bit would be swallowed.
    for (unsigned i = 0; i < turnaround_; ++i) swd_clock(false, false);
  }
  return ack;
}

// ---- JTAG ----

void TargetImpl::jtag_tap_capture_dr(Tap& t) {
  if (!t.cfg.arm) {
    if (t.ir == idcode_instr(t)) t.dr_shift = t.cfg.idcode, t.dr_len = 32;
    else t.dr_shift = 0, t.dr_len = 1;
    return;
  }
  // Cleared on each capture so that only a scan which sets it again has an effect in
  // jtag_tap_update_dr().
  t.accepted = false;
  switch (t.ir) {
    case 0xE: t.dr_shift = t.cfg.idcode; t.dr_len = 32; break;
    // An abort is accepted without asking transfer_gate(), so it gets through even while other
    // accesses are told to wait.
    case 0x8: t.dr_shift = 0; t.dr_len = 35; t.accepted = true; break;
    case 0xA:
    case 0xB: {
      uint8_t gate = transfer_gate();
      // A JTAG-DP has one code, 2, for both OK and FAULT, and 1 for WAIT. On WAIT accepted stays
      // false, so the request shifted in is dropped and the host has to repeat it.
      t.last_ack = gate == kAckWait ? 1 : 2;
      t.accepted = gate == kAckOk || gate == kAckFault;
      // What is shifted out belongs to the access before this one: its ACK in bits 0 to 2 and its
      // result above. A host needs one more scan to collect a read.
      t.dr_shift = (uint64_t(t.last_result) << 3) | t.last_ack;
      t.dr_len = 35;
      break;
    }
    default: t.dr_shift = 0; t.dr_len = 1; break;
  }
}

void TargetImpl::jtag_tap_update_dr(Tap& t) {
  if (!t.cfg.arm || !t.accepted) return;
  t.accepted = false;
  DpState& dp = daps_[t.dap];
  // The request sits in the low three bits: read flag, then address bits 2 and 3. The binary value
  // 011 is a read of address 4, and the 32 data bits follow.
  bool read = t.dr_shift & 1;
  uint8_t addr = uint8_t((t.dr_shift >> 1) & 3) << 2;
  uint32_t value = uint32_t(t.dr_shift >> 3);
  if (t.ir == 0x8) {
    dp_write_locked(dp, 0, value, true);
  } else if (t.ir == 0xA) {
    if (read) {
      uint32_t v = 0;
      dp_read_locked(dp, addr, &v, true);
      t.last_result = v;
    } else {
      dp_write_locked(dp, addr, value, true);
    }
  } else if (t.ir == 0xB) {
    if (read) {
      uint32_t v = 0;
      // rdbuff changes only when the access succeeds, whereas last_result is always replaced.
      // Writes leave last_result as it was.
      if (ap_access(dp, addr, true, &v) == kAckOk) dp.rdbuff = v;
      t.last_result = v;
    } else {
      ap_access(dp, addr, false, &value);
    }
  }
}

void TargetImpl::jtag_enter(TapState s) {
  tap_state_ = s;
  // Actions happen once, on entering a state. Shifting itself is done per clock in jtag_clock().
  switch (s) {
    case TapState::Reset:
      for (auto& t : taps_) t.ir = idcode_instr(t);
      break;
    case TapState::CaptureDr:
      for (auto& t : taps_) jtag_tap_capture_dr(t);
      break;
    case TapState::UpdateDr:
      for (auto& t : taps_) jtag_tap_update_dr(t);
      break;
    case TapState::CaptureIr:
      // Each TAP then shifts out a 1 followed by a 0, a mark that helps a host find where the
      // instruction registers of a chain begin.
      for (auto& t : taps_) t.ir_shift = 1;  // IEEE 1149.1: ...01
      break;
    case TapState::UpdateIr:
      for (auto& t : taps_) t.ir = uint32_t(t.ir_shift & ((1ull << t.cfg.ir_length) - 1));
      break;
    default:
      break;
  }
}

bool TargetImpl::jtag_clock(bool tms, bool tdi) {
  Guard g(this);
  if (wire_ != Wire::Jtag || plan_.unpowered) return true;
  bool tdo = true;
  size_t n = taps_.size();
  // The state before this clock decides, so the clock that leaves a shift state with TMS high
  // still shifts. Eight bits take seven clocks with TMS low and one with it high.
  if (tap_state_ == TapState::ShiftDr || tap_state_ == TapState::ShiftIr) {
    bool ir = tap_state_ == TapState::ShiftIr;
    // Tap 0 is nearest TDO; TDI enters the last one.
    tdo = ir ? (taps_[0].ir_shift & 1) : (taps_[0].dr_shift & 1);
    for (size_t i = 0; i < n; ++i) {
      Tap& t = taps_[i];
      // Going up from tap 0, each TAP reads its neighbour's low bit before that neighbour shifts.
      // In the other order a bit could run through several TAPs in one clock. Two TAPs in one-bit
      // bypass delay TDI by two clocks.
      bool in = i + 1 < n ? (ir ? (taps_[i + 1].ir_shift & 1) : (taps_[i + 1].dr_shift & 1)) : tdi;
      if (ir) {
        unsigned len = t.cfg.ir_length;
        t.ir_shift = (t.ir_shift >> 1) | (uint64_t(in) << (len - 1));
      } else {
        unsigned len = t.dr_len;
        t.dr_shift = (t.dr_shift >> 1) | (uint64_t(in) << (len - 1));
      }
    }
  }
  TapState s = next_state(tap_state_, tms);
  if (s != tap_state_ || s == TapState::Reset) jtag_enter(s);
  // Comes last because a selection sequence that completes here can switch wire_.
  swd_clock(true, tms);  // TMS is SWDIO: selection sequences are seen here too
  return tdo;
}

// ---- Pins and SWO ----

void TargetImpl::set_nreset(bool level) {
  Guard g(this);
  // Setting the level it already has does nothing, so repeated calls do not reset the board again.
  if (level == nreset_level_) return;
  nreset_level_ = level;
  system_reset();  // asserting resets and holds; releasing restarts the core
  if (!level) {
    // Follows system_reset() so that it overrides the halt state the reset left behind: a core
    // held in reset does not count as halted.
    halted_ = false;
    silent_until_ = {};
  }
}

bool TargetImpl::nreset() const {
  Guard g(this);
  return nreset_level_;
}

void TargetImpl::set_ntrst(bool level) {
  Guard g(this);
  // Only the TAP state and the instructions are reset; the DP registers keep their contents.
  // Releasing the pin changes nothing.
  if (!level) jtag_enter(TapState::Reset);
}

size_t TargetImpl::swo_read(uint8_t* buf, size_t max, bool* overrun) {
  Guard g(this);
  size_t n = 0;
  while (n < max && !swo_.empty()) {
    buf[n++] = swo_.front();
    swo_.pop_front();
  }
  if (overrun) *overrun = swo_overrun_;
  // Reading ends the overrun condition even if the caller passed no pointer for it.
  swo_overrun_ = false;
  return n;
}

size_t TargetImpl::swo_pending() const {
  Guard g(this);
  return swo_.size();
}

}  // namespace simtarget
