// The debug port and access ports of a simulated board: DP registers with sticky
// errors, power-up handshake and the SWD lockout, MEM-APs onto the system bus (byte
// lanes, auto-increment inside a wrap block), and the mailbox-style DM-AP.
#include <cstring>

#include "target_impl.h"

namespace simtarget {

namespace {
constexpr uint32_t kCtrlWritable = kOrunDetect | (3u << 2) | (0xFu << 8) | (0xFFFu << 12) | kCdbgRstReq |
                                   kCdbgPwrUpReq | kCsysPwrUpReq;
}

DpState* TargetImpl::dap_for_tap(size_t tap) {
  if (tap >= taps_.size() || !taps_[tap].cfg.arm) return nullptr;
  return &daps_[taps_[tap].dap];
}

uint8_t TargetImpl::transfer_gate() {
  if (plan_.unpowered) return kAckNone;
  if (silent_until_.time_since_epoch().count() && std::chrono::steady_clock::now() < silent_until_) return kAckNone;
  if (plan_.steps_per_transfer != 0 && core_can_run()) run_locked(plan_.steps_per_transfer);
  uint64_t n = ++transfers_;
  if (plan_.wait_count && n > plan_.wait_after && n - plan_.wait_after <= plan_.wait_count) return kAckWait;
  if (plan_.fault_on_transfer && n == plan_.fault_on_transfer) {
    for (auto& dp : daps_) dp.ctrl |= kStickyErr;
    return kAckFault;
  }
  if (plan_.stickyorun_on_transfer && n == plan_.stickyorun_on_transfer) {
    for (auto& dp : daps_) dp.ctrl |= kStickyOrun;
    return kAckFault;
  }
  return kAckOk;
}

uint8_t TargetImpl::dp_read_locked(DpState& dp, uint8_t addr, uint32_t* value, bool jtag) {
  addr &= 0xC;
  if (dp.lockout && addr != 0) return kAckNone;
  if (dp_sticky(dp) && !jtag && addr != 0 && addr != 4) return kAckFault;
  switch (addr) {
    case 0x0:
      if (jtag && ((cfg_.dpidr >> 12) & 0xF) == 0) { *value = 0; break; }  // DPv0 JTAG-DP: reserved
      dp.lockout = false;
      *value = cfg_.dpidr;
      break;
    case 0x4: {
      unsigned bank = dp.select & 0xF;
      unsigned version = (cfg_.dpidr >> 12) & 0xF;
      if (bank == 0 || version < 1 || (bank > 1 && version < 2)) {
        *value = dp.ctrl;
      } else if (bank == 1) {
        *value = (turnaround_ - 1) << 8;
      } else if (bank == 2) {
        *value = cfg_.targetid;
      } else if (bank == 3) {
        *value = 0x10000001;  // DLPIDR: protocol 1, instance 0
      } else if (bank == 4) {
        *value = 0;
      } else {
        *value = 0;
      }
      break;
    }
    case 0x8:  // RESEND on SWD; reserved (reads as the last result) on JTAG
      *value = dp.rdbuff;
      break;
    case 0xC:
      *value = dp.rdbuff;
      break;
  }
  return kAckOk;
}

uint8_t TargetImpl::dp_write_locked(DpState& dp, uint8_t addr, uint32_t value, bool jtag) {
  addr &= 0xC;
  if (dp.lockout) return kAckNone;
  if (dp_sticky(dp) && !jtag && addr != 0 && addr != 4) return kAckFault;
  switch (addr) {
    case 0x0:  // ABORT
      if (value & (1u << 1)) dp.ctrl &= ~kStickyCmp;
      if (value & (1u << 2)) dp.ctrl &= ~kStickyErr;
      if (value & (1u << 3)) dp.ctrl &= ~kWdataErr;
      if (value & (1u << 4)) dp.ctrl &= ~kStickyOrun;
      break;
    case 0x4: {
      unsigned version = (cfg_.dpidr >> 12) & 0xF;
      if ((dp.select & 0xF) != 0 && version >= 1 && ((dp.select & 0xF) == 1 || version >= 2)) {
        if ((dp.select & 0xF) == 1) {
          unsigned t = ((value >> 8) & 3) + 1;
          turnaround_ = t;
        }
        break;
      }
      uint32_t keep = dp.ctrl & (kStickyOrun | kStickyCmp | kStickyErr | kWdataErr | kReadOk);
      if (jtag) keep &= ~(value & (kStickyOrun | kStickyCmp | kStickyErr));  // write-1-clear on JTAG-DP
      dp.ctrl = keep | (value & kCtrlWritable);
      if (!plan_.powerup_never_ack) {
        if (dp.ctrl & kCdbgPwrUpReq) dp.ctrl |= kCdbgPwrUpAck;
        if (dp.ctrl & kCsysPwrUpReq) dp.ctrl |= kCsysPwrUpAck;
      }
      if (dp.ctrl & kCdbgRstReq) dp.ctrl |= kCdbgRstAck;
      break;
    }
    case 0x8:
      dp.select = value;
      break;
    case 0xC:  // RDBUFF: writes ignored
      break;
  }
  return kAckOk;
}

bool TargetImpl::mem_ap_data(DpState& dp, ApState& ap, uint32_t addr, bool read, uint32_t* value, unsigned size) {
  if (plan_.fault_address_set && addr <= plan_.fault_address && plan_.fault_address < addr + size) return false;
  Bus* bus = ap.cfg.kind == ApKind::MemAp ? &bus_ : nullptr;
  if (!bus) return false;
  if (read) {
    uint32_t v = 0;
    if (!bus->read(addr, size, &v)) return false;
    *value = v << (8 * (addr & 3));  // into its byte lanes
    return true;
  }
  uint32_t v = *value >> (8 * (addr & 3));
  if (size < 4) v &= (1u << (8 * size)) - 1;
  Region* r = bus_.find(addr);
  if (r && !r->writable()) return false;
  return bus->write(addr, size, v);
}

bool TargetImpl::mem_ap_read(DpState& dp, ApState& ap, uint8_t reg, uint32_t* value) {
  switch (reg) {
    case 0x00: {
      uint32_t v = ap.csw & ~((1u << 6) | (1u << 7));
      if (ap.cfg.device_en) v |= 1u << 6;
      *value = v;
      return true;
    }
    case 0x04: *value = ap.tar; return true;
    case 0x08: *value = 0; return true;
    case 0x0C: case 0x10: case 0x14: case 0x18: case 0x1C: {
      if (!ap.cfg.device_en || ap.cfg.kind != ApKind::MemAp) return false;
      if (reg != 0x0C) {
        uint32_t a = (ap.tar & ~0xFu) | (reg - 0x10);
        return mem_ap_data(dp, ap, a, true, value, 4);
      }
      unsigned size = 1u << (ap.csw & 7);
      unsigned inc = (ap.csw >> 4) & 3;
      if (size > 4 || (ap.tar & (size - 1))) return false;
      auto bump = [&](uint32_t step) {
        uint32_t mask = ap.cfg.wrap - 1;
        ap.tar = (ap.tar & ~mask) | ((ap.tar + step) & mask);
      };
      if (inc == 2 && size < 4 && ap.cfg.packed) {
        // Each item of a packed transfer travels on the byte lanes of its own address, so
        // a run that starts inside a word fills the upper lanes first and wraps to lane 0.
        uint32_t out = 0;
        for (unsigned i = 0; i < 4 / size; ++i) {
          uint32_t v = 0;
          if (!mem_ap_data(dp, ap, ap.tar, true, &v, size)) return false;
          out |= v;
          bump(size);
        }
        *value = out;
        return true;
      }
      if (!mem_ap_data(dp, ap, ap.tar, true, value, size)) return false;
      if (inc) bump(size);
      return true;
    }
    case 0xF4: *value = 0; return true;  // CFG: little-endian, 32-bit addresses
    case 0xF8: *value = ap.cfg.base; return true;
    case 0xFC: *value = ap.cfg.idr; return true;
    default: *value = 0; return true;
  }
}

bool TargetImpl::mem_ap_write(DpState& dp, ApState& ap, uint8_t reg, uint32_t value) {
  switch (reg) {
    case 0x00: {
      uint32_t prot = value & ap.cfg.prot_mask;
      uint32_t size = value & 7;
      if (ap.cfg.word_only || size > 2) size = 2;
      uint32_t inc = (value >> 4) & 3;
      if (inc == 3 || (inc == 2 && !ap.cfg.packed)) inc = inc == 2 ? 1 : 0;
      ap.csw = (ap.csw & ~(ap.cfg.prot_mask | 0x37u)) | prot | size | (inc << 4);
      return true;
    }
    case 0x04: ap.tar = value; return true;
    case 0x08: return true;
    case 0x0C: case 0x10: case 0x14: case 0x18: case 0x1C: {
      if (!ap.cfg.device_en || ap.cfg.kind != ApKind::MemAp) return false;
      if (reg != 0x0C) {
        uint32_t a = (ap.tar & ~0xFu) | (reg - 0x10);
        return mem_ap_data(dp, ap, a, false, &value, 4);
      }
      unsigned size = 1u << (ap.csw & 7);
      unsigned inc = (ap.csw >> 4) & 3;
      if (size > 4 || (ap.tar & (size - 1))) return false;
      auto bump = [&](uint32_t step) {
        uint32_t mask = ap.cfg.wrap - 1;
        ap.tar = (ap.tar & ~mask) | ((ap.tar + step) & mask);
      };
      if (inc == 2 && size < 4 && ap.cfg.packed) {
        for (unsigned i = 0; i < 4 / size; ++i) {
          uint32_t part = value;  // the item on its address's lanes, as for a read
          if (!mem_ap_data(dp, ap, ap.tar, false, &part, size)) return false;
          bump(size);
        }
        return true;
      }
      if (!mem_ap_data(dp, ap, ap.tar, false, &value, size)) return false;
      if (inc) bump(size);
      return true;
    }
    default: return true;  // read-only registers ignore writes
  }
}

void TargetImpl::dm_ap_access(ApState& ap, uint8_t reg, bool read, uint32_t* value, uint8_t* ack) {
  switch (reg) {
    case 0x00:  // CSW: RESYNC_REQ | CHIP_RESET_REQ starts a busy period
      if (read) {
        if (ap.dm_busy) {
          --ap.dm_busy;
          *value = ap.dm_csw;
        } else {
          *value = 0;
        }
      } else {
        ap.dm_csw = *value;
        if ((*value & 0x21) == 0x21) ap.dm_busy = ap.cfg.dm_busy_polls;
      }
      return;
    case 0x04:  // REQUEST
      if (read) {
        *value = ap.dm_request;
      } else {
        ap.dm_request = *value;
        if ((*value & 0xFFFF) == 7)  // start debugging: the MEM-APs open up
          for (auto& dp : daps_)
            for (auto& other : dp.aps)
              if (other.cfg.kind == ApKind::MemAp) other.cfg.device_en = true;
      }
      return;
    case 0x08:  // RETURN
      if (read) {
        int64_t v = 0;
        if (!ap.cfg.dm_return.empty()) {
          size_t i = std::min(ap.dm_ret_index, ap.cfg.dm_return.size() - 1);
          v = ap.cfg.dm_return[i];
          ++ap.dm_ret_index;
        }
        if (v < 0) {
          *ack = kAckWait;
          return;
        }
        *value = uint32_t(v);
      }
      return;
    case 0xFC:
      if (read) *value = ap.cfg.idr;
      return;
    default:
      if (read) *value = 0;
      return;
  }
}

uint8_t TargetImpl::ap_access(DpState& dp, uint8_t addr, bool read, uint32_t* value) {
  if (dp.lockout) return kAckNone;
  if (dp_sticky(dp)) return kAckFault;
  unsigned apsel = dp.select >> 24;
  uint8_t reg = uint8_t((dp.select & 0xF0) | (addr & 0xC));
  uint32_t dummy = 0;
  if (!value) value = &dummy;
  if (apsel >= dp.aps.size()) {
    if (read) *value = 0;
    return kAckOk;
  }
  if (!(dp.ctrl & kCdbgPwrUpAck)) {
    dp.ctrl |= kStickyErr;
    return kAckOk;
  }
  ApState& ap = dp.aps[apsel];
  uint8_t ack = kAckOk;
  switch (ap.cfg.kind) {
    case ApKind::MemAp:
    case ApKind::ApbAp: {
      bool ok = read ? mem_ap_read(dp, ap, reg, value) : mem_ap_write(dp, ap, reg, *value);
      if (!ok) {
        dp.ctrl |= kStickyErr;
        if (read) *value = 0;
      }
      if (read) dp.ctrl = ok ? dp.ctrl | kReadOk : dp.ctrl & ~kReadOk;
      break;
    }
    case ApKind::DmAp:
      dm_ap_access(ap, reg, read, value, &ack);
      break;
    case ApKind::Empty:
      if (read) *value = 0;
      break;
    case ApKind::Invalid:
      if (read) *value = 0x0FFFFFFF;
      break;
  }
  return ack;
}

uint8_t TargetImpl::dp_read(size_t tap, uint8_t addr, uint32_t* value) {
  Guard g(this);
  DpState* dp = dap_for_tap(tap);
  if (!dp) return kAckNone;
  uint8_t ack = transfer_gate();
  if (ack != kAckOk) return ack;
  uint32_t v = 0;
  ack = dp_read_locked(*dp, addr, &v, false);
  if (ack == kAckOk && value) *value = v;
  return ack;
}

uint8_t TargetImpl::dp_write(size_t tap, uint8_t addr, uint32_t value) {
  Guard g(this);
  DpState* dp = dap_for_tap(tap);
  if (!dp) return kAckNone;
  uint8_t ack = transfer_gate();
  if (ack != kAckOk) return ack;
  return dp_write_locked(*dp, addr, value, false);
}

uint8_t TargetImpl::ap_read(size_t tap, uint8_t addr, uint32_t* value) {
  Guard g(this);
  DpState* dp = dap_for_tap(tap);
  if (!dp) return kAckNone;
  uint8_t ack = transfer_gate();
  if (ack != kAckOk) return ack;
  uint32_t v = 0;
  ack = ap_access(*dp, addr, true, &v);
  if (ack == kAckOk) {
    if (value) *value = dp->rdbuff;  // posted: the previous result
    dp->rdbuff = v;
  }
  return ack;
}

uint8_t TargetImpl::ap_write(size_t tap, uint8_t addr, uint32_t value) {
  Guard g(this);
  DpState* dp = dap_for_tap(tap);
  if (!dp) return kAckNone;
  uint8_t ack = transfer_gate();
  if (ack != kAckOk) return ack;
  return ap_access(*dp, addr, false, &value);
}

}  // namespace simtarget
