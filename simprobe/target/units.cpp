// The core's private peripheral bus as a debugger sees it: the system control space
// (fault status, reset control, debug halting registers), the breakpoint unit, the
// watchpoint unit, ITM/TPIU feeding the SWO FIFO, and the CoreSight ROM tables.
#include <algorithm>
#include <cstring>

#include "target_impl.h"

namespace simtarget {

namespace {

constexpr uint32_t kScsBase = 0xE000E000, kFpbBase = 0xE0002000, kDwtBase = 0xE0001000;
constexpr uint32_t kItmBase = 0xE0000000, kTpiuBase = 0xE0040000, kRomBase = 0xE00FF000;
// Counted in bytes, not packets. swo_push() stops storing at this limit, and itm_read() reports
// the FIFO as not ready while fewer than five bytes are free.
constexpr size_t kSwoCapacity = 64 * 1024;

// Peripheral and component ID registers at 0xFD0-0xFFC of every 4 KB component.
bool id_reg(uint32_t off, uint64_t pidr, uint32_t cidr, uint32_t* v) {
  // Returns false and leaves *v alone when off is outside the ID range, so callers try this first
  // and then carry on with their own registers. Each word carries one byte, lowest first: a PIDR
  // of 0x4000BB00C reads as 0x04 at 0xFD0, 0x0C at 0xFE0, 0xB0 at 0xFE4 and 0x0B at 0xFE8.
  if (off >= 0xFD0 && off < 0xFE0) {
    unsigned i = (off - 0xFD0) / 4;  // PIDR4..7
    *v = i == 0 ? uint32_t((pidr >> 32) & 0xFF) : 0;
    return true;
  }
  if (off >= 0xFE0 && off < 0xFF0) {
    *v = uint32_t((pidr >> (8 * ((off - 0xFE0) / 4))) & 0xFF);
    return true;
  }
  if (off >= 0xFF0 && off <= 0xFFC) {
    *v = (cidr >> (8 * ((off - 0xFF0) / 4))) & 0xFF;
    return true;
  }
  return false;
}

// A ROM table or plain component built from the config (fixtures for ROM walkers).
class ComponentRegion : public Region {
 public:
  ComponentRegion(const ComponentConfig& c) : Region("coresight@" + std::to_string(c.base), c.base, 0x1000), c_(c) {}
  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    uint32_t w = 0;
    uint32_t a = off & ~3u;
    // The ID registers, DEVARCH and the type word are matched before the entries, so a long entry
    // list cannot cover them. A word past the last entry reads 0, which ends a ROM table for a
    // walker.
    if (!id_reg(a, c_.pidr, c_.cidr, &w)) {
      if (a == 0xFBC) w = c_.devarch;
      else if (a == 0xFCC) w = c_.kind == ComponentConfig::Component ? c_.devtype : 1;  // MEMTYPE: system memory
      else if (a / 4 < c_.entries.size()) w = c_.entries[a / 4];
    }
    *value = (w >> (8 * (off & 3))) & (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
    return true;
  }
  // The contents come from the config alone: a write is dropped and still returns true.
  bool write(uint32_t, unsigned, uint32_t) override { return true; }

 private:
  ComponentConfig c_;
};

// Cuts the bytes an access asked for out of an aligned register word. With word 0x12345678, a
// halfword read at an offset ending in 2 gives 0x1234, and a byte read at the same offset gives
// 0x34. Size 4 is handled apart because shifting a 32-bit one by 32 is undefined.
uint32_t sub(uint32_t word, uint32_t off, unsigned size) {
  uint32_t v = word >> (8 * (off & 3));
  return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

}  // namespace

void TargetImpl::swo_push(const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // The rest of the data is lost once the FIFO is full, so a packet can be cut short in the
    // middle. The overrun flag stays set until swo_read() reports it.
    if (swo_.size() >= kSwoCapacity) {
      swo_overrun_ = true;
      return;
    }
    swo_.push_back(data[i]);
  }
}

bool TargetImpl::scs_read(uint32_t off, unsigned size, uint32_t* v) {
  // Each branch builds the whole aligned word in w, and sub() picks the requested bytes at the
  // end. A side effect of reading a register therefore happens for a byte read as well. Offsets
  // nobody claims read as 0.
  uint32_t a = off & ~3u;
  uint32_t w = 0;
  const CoreConfig& core = cfg_.core;
  bool fpu = core.model == CoreModel::M4 || core.model == CoreModel::M7 || core.model == CoreModel::M33;
  if (id_reg(a, core.v6m() ? 0x4000BB008ull : 0x4000BB00Cull, 0xB105E00D, &w)) {
  } else if (a == 0x004) {
    w = 1;  // ICTR: up to 64 interrupts
  } else if (a >= 0x010 && a <= 0x01C) {
    w = systick_[(a - 0x010) / 4];
  } else if (a >= 0x100 && a < 0x140) {
    // The set-enable and clear-enable ranges are two views of the same nvic_enable_ words, so both
    // read back the current enables. The pending ranges share nvic_pending_ in the same way.
    w = nvic_enable_[(a - 0x100) / 4];
  } else if (a >= 0x180 && a < 0x1C0) {
    w = nvic_enable_[(a - 0x180) / 4];
  } else if (a >= 0x200 && a < 0x240) {
    w = nvic_pending_[(a - 0x200) / 4];
  } else if (a >= 0x280 && a < 0x2C0) {
    w = nvic_pending_[(a - 0x280) / 4];
  } else if (a >= 0x400 && a < 0x5F0) {
    memcpy(&w, &nvic_prio_[a - 0x400], 4);
  } else if (l1_ && l1_->read(a, &w)) {
  } else {
    // Reached only when l1_ is absent or did not claim the offset, so a register it answers takes
    // precedence over a case below.
    switch (a) {
      case 0xD00: w = core.cpuid; break;
      case 0xD04: w = uc_ ? reg_read(UC_ARM_REG_XPSR) & 0x1FF : 0; break;
      case 0xD08: w = vtor_; break;
      // The upper half is a fixed read value and not the 0x05FA key that a write has to carry, so
      // writing back what was read here changes nothing.
      case 0xD0C: w = 0xFA050000u | (aircr_prigroup_ << 8); break;
      case 0xD10: w = scr_; break;
      case 0xD14: w = ccr_; break;
      case 0xD18: case 0xD1C: case 0xD20: w = shpr_[(a - 0xD18) / 4]; break;
      case 0xD24: w = shcsr_; break;
      case 0xD28: w = core.v6m() ? 0 : cfsr_; break;
      case 0xD2C: w = hfsr_; break;
      case 0xD30: w = dfsr_; break;
      case 0xD34: w = mmfar_; break;
      case 0xD38: w = bfar_; break;
      case 0xD40: w = core.v6m() ? 0 : 0x00000030; break;
      case 0xD44: w = core.v6m() ? 0 : 0x00000200; break;
      case 0xD48: w = core.v6m() ? 0 : 0x00100000; break;
      case 0xD88: w = cpacr_; break;
      case 0xDF0: {
        // Time passes between two probe accesses: a core free to run has retired some
        // instructions by the next DHCSR read, even when its thread has not had the lock
        // since (its slices are short, so a debugger polling fast could otherwise find it
        // retiring nothing and take it for stalled).
        if (!in_emu_ && !retire_st_ && core_can_run()) run_slice(32);
        // The control bits come from the last accepted write, while the status bits are put
        // together from the live state flags on each read.
        w = dhcsr_ & (kDebugEn | kCHalt | kCStep | kMaskInts | kSnapStall);
        if (regrdy_) w |= kSRegRdy;
        if (halted_) w |= kSHalt;
        if (sleeping_) w |= kSSleep;
        if (lockup_) w |= kSLockup;
        if (retire_st_) w |= kSRetire;
        if (reset_st_) w |= kSReset;
        // S_RETIRE_ST and S_RESET_ST are sticky and cleared by the read that reports them, so a
        // debugger sees each event once. They must be copied into w before this point.
        retire_st_ = false;
        reset_st_ = false;
        break;
      }
      case 0xDF4: w = 0; break;
      case 0xDF8: w = dcrdr_; break;
      case 0xDFC: w = demcr_; break;
      case 0xF34: w = fpu ? fpccr_ : 0; break;
      case 0xF38: w = fpu ? fpcar_ : 0; break;
      case 0xF3C: w = fpu ? fpdscr_ : 0; break;
      case 0xF40: w = fpu ? 0x10110021 : 0; break;
      case 0xF44: w = fpu ? 0x11000011 : 0; break;
      case 0xF48: w = 0; break;
      default: w = 0; break;
    }
  }
  *v = sub(w, off, size);
  return true;
}

bool TargetImpl::scs_write(uint32_t off, unsigned size, uint32_t v) {
  // Narrow writes are moved to their place in the aligned word, and mask marks the bits they
  // cover. A byte 0x80 written at 0xD23 becomes a equal to 0xD20, mask 0xFF000000 and val
  // 0x80000000.
  uint32_t a = off & ~3u;
  unsigned shift = 8 * (off & 3);
  uint32_t mask = (size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1)) << shift;
  uint32_t val = (v << shift) & mask;
  // Changes only bits that are both covered by the access and writable; the others keep their
  // value. The byte 0x80 at 0xD23, with writable bits 0xF0F0F0F0, sets bits 31 to 28 of the word
  // to 8 and leaves bits 27 to 0 alone.
  auto merge = [&](uint32_t& reg, uint32_t writable) { reg = (reg & ~(mask & writable)) | (val & writable); };
  const CoreConfig& core = cfg_.core;
  // Ends one word before the read range does: the fourth SysTick word, at 0x01C, can be read but
  // not written.
  if (a >= 0x010 && a <= 0x018) {
    merge(systick_[(a - 0x010) / 4], 0xFFFFFFFF);
  } else if (a >= 0x100 && a < 0x140) {
    // Ones set and zeros do nothing, so one interrupt can be enabled without reading the word
    // first. The matching clear range works on the same word with ones that clear.
    nvic_enable_[(a - 0x100) / 4] |= val;
  } else if (a >= 0x180 && a < 0x1C0) {
    nvic_enable_[(a - 0x180) / 4] &= ~val;
  } else if (a >= 0x200 && a < 0x240) {
    nvic_pending_[(a - 0x200) / 4] |= val;
  } else if (a >= 0x280 && a < 0x2C0) {
    nvic_pending_[(a - 0x280) / 4] &= ~val;
  } else if (a >= 0x400 && a < 0x5F0) {
    uint32_t w;
    memcpy(&w, &nvic_prio_[a - 0x400], 4);
    // Four priority bits are kept per interrupt: a priority byte written as 0xFF reads back as
    // 0xF0.
    merge(w, 0xF0F0F0F0);
    memcpy(&nvic_prio_[a - 0x400], &w, 4);
  } else if (l1_ && l1_->write(a, val)) {
  } else {
    switch (a) {
      case 0xD08: merge(vtor_, 0xFFFFFF80); break;
      case 0xD0C:
        // Without the key in the upper half the write has no effect at all, and a byte or halfword
        // write cannot carry it. 0x05FA0004 asks for a system reset and also sets the priority
        // grouping to 0.
        if (size != 4 || (v >> 16) != 0x05FA) break;
        aircr_prigroup_ = (v >> 8) & 7;
        if (v & 4) {  // SYSRESETREQ
          // The emulator cannot be reset from inside its own run, so the request is noted and the
          // run is stopped.
          if (in_emu_) pending_reset_ = 2, uc_emu_stop(uc_);
          else system_reset();
        } else if ((v & 1) && !core.v6m() && !core.v8m()) {  // VECTRESET, ARMv7-M only
          // The larger request wins: a system reset (2) that is already pending is not downgraded
          // to a core reset (1).
          if (in_emu_) pending_reset_ = std::max(pending_reset_, 1), uc_emu_stop(uc_);
          else core_reset(false);
        }
        break;
      case 0xD10: merge(scr_, 0x16); break;
      // The writable set grows by the bits l1_ reports when it is present; without it those bits
      // stay as they are.
      case 0xD14: merge(ccr_, 0x31B | (l1_ ? l1_->ccr_writable() : 0)); break;
      case 0xD18: case 0xD1C: case 0xD20: merge(shpr_[(a - 0xD18) / 4], 0xF0F0F0F0); break;
      case 0xD24: merge(shcsr_, 0x00070000); break;
      // The fault status registers are cleared by writing ones. A byte write clears flags in its
      // own byte only, because val holds nothing outside it.
      case 0xD28: cfsr_ &= ~val; break;
      case 0xD2C: hfsr_ &= ~val; break;
      case 0xD30: dfsr_ &= ~val; break;
      case 0xD34: merge(mmfar_, 0xFFFFFFFF); break;
      case 0xD38: merge(bfar_, 0xFFFFFFFF); break;
      case 0xD88: merge(cpacr_, 0x00F00000); break;
      case 0xDF0: {
        if (size != 4 || (v >> 16) != 0xA05F) break;
        uint32_t c = v & (kDebugEn | kCHalt | kCStep | kMaskInts | kSnapStall);
        // Without C_DEBUGEN the other control bits count for nothing. Clearing it on a halted core
        // therefore drops C_HALT too and lets the core resume below.
        if (!(c & kDebugEn)) c = 0;
        bool was_halted = halted_;
        bool want_halt = (c & kCHalt) != 0;
        // A plan value of 0 turns this off. With 2, a halt request to a running core is discarded
        // once resume_count_ has reached 2. C_HALT is not stored either, so it does not read back
        // as set.
        if (want_halt && plan_.ignore_halt_after_resume != 0 &&
            resume_count_ >= plan_.ignore_halt_after_resume && !was_halted) {
          c &= ~kCHalt;  // this core does not stop once it has been let go
          want_halt = false;
        }
        // Stored before halt() and resume() are called, so anything they look up in dhcsr_ is
        // already the new request.
        dhcsr_ = c;
        if (want_halt && !was_halted) {
          // Acts only on a change of state: writing C_HALT to a core that is already halted just
          // updates the stored control bits. That is how C_STEP or C_MASKINTS can be set up before
          // C_HALT is cleared.
          halt(kDfsrHalted);
          if (in_emu_) uc_emu_stop(uc_);
        } else if (was_halted && !want_halt) {
          resume();
          // A step completes before the debugger's next access, as on silicon (hosts
          // commonly set C_HALT again right after requesting the step).
          if (stepping_ && !in_emu_)
            for (int i = 0; i < 4 && stepping_ && !halted_ && core_can_run(); ++i) run_slice(2);
        }
        break;
      }
      case 0xDF4:
        // A DCRSR write starts a core register transfer, so only a full word counts.
        if (size == 4) dcrsr_transfer(v);
        break;
      case 0xDF8: merge(dcrdr_, 0xFFFFFFFF); break;
      // ARMv6-M implements fewer vector catch and trace bits, so a debugger that sets them all
      // reads back only the ones this core has.
      case 0xDFC: merge(demcr_, core.v6m() ? 0x01000401 : 0x010F07F1); break;
      case 0xF00: break;  // STIR: interrupts are not modelled
      case 0xF34: merge(fpccr_, 0xC00003FB); break;
      case 0xF38: merge(fpcar_, 0xFFFFFFF8); break;
      case 0xF3C: merge(fpdscr_, 0x07C00000); break;
      default: break;
    }
  }
  return true;
}

bool TargetImpl::fpb_read(uint32_t off, uint32_t* v) {
  const CoreConfig& core = cfg_.core;
  if (id_reg(off, core.v6m() ? 0x4000BB00Bull : 0x4002BB003ull, 0xB105E00D, v)) return true;
  if (off == 0) {
    // The count of code comparators is split over two fields, the low four bits at 7:4 and the
    // next three at 14:12. Six code and two literal comparators at revision 0 with the unit
    // enabled read as 0x261. The KEY bit reads as 0.
    uint32_t code = core.fpb_code;
    *v = (fpb_.ctrl_enable & 1) | ((code & 0xF) << 4) | (core.fpb_literal << 8) | (((code >> 4) & 7) << 12) |
         (core.fpb_rev << 28);
  } else if (off == 4) {
    *v = fpb_.remap;
  } else if (off >= 8 && (off - 8) / 4 < fpb_.comp.size()) {
    *v = fpb_.comp[(off - 8) / 4];
  } else {
    *v = 0;
  }
  return true;
}

bool TargetImpl::fpb_write(uint32_t off, uint32_t v) {
  if (off == 0) {
    // Writing 3 enables the unit and 2 disables it, while 1 lacks the key and is ignored.
    if (v & 2) fpb_.ctrl_enable = v & 1;  // KEY must be set
  } else if (off >= 8 && (off - 8) / 4 < fpb_.comp.size()) {
    fpb_.comp[(off - 8) / 4] = v;
    // Counted afresh on each write, so rewriting a comparator that was already enabled cannot
    // throw the count off. It covers enabled comparators whatever the state of the unit's own
    // enable bit.
    fpb_.armed = unsigned(std::count_if(fpb_.comp.begin(), fpb_.comp.end(), [](uint32_t c) { return c & 1; }));
  }
  return true;
}

bool TargetImpl::dwt_read(uint32_t off, uint32_t* v) {
  const CoreConfig& core = cfg_.core;
  if (id_reg(off, core.v6m() ? 0x4000BB00Aull : 0x4002BB002ull, 0xB105E00D, v)) return true;
  unsigned n = unsigned(dwt_.size());
  if (off == 0) {
    *v = (n << 28) | (dwt_ctrl_ & 0x0FFFFFFF) | (core.v6m() ? (1u << 25) | (1u << 24) | (1u << 27) : 0);
    // These bits tell a debugger which features are absent, and they are added on read so that a
    // write to the control register cannot hide them. Four comparators with 1 stored in the
    // control word and no flags read as 0x40000001.
    if (core.dwt_no_cycle_counter) *v |= 1u << 25;  // NOCYCCNT
    if (core.dwt_no_trace_packets) *v |= 1u << 27;  // NOTRCPKT
  } else if (off == 4) {
    *v = cyccnt_;
  } else if (off == 0x1C) {
    *v = uc_ ? reg_read(UC_ARM_REG_PC) : 0;
  } else if (off >= 0x20 && (off - 0x20) / 16 < n) {
    // Each comparator takes 16 bytes from 0x20 on: offset 0x34 is 0x14 past the start, so it is
    // the mask (offset 4) of comparator 1.
    DwtComp& c = dwt_[(off - 0x20) / 16];
    switch ((off - 0x20) % 16) {
      case 0: *v = c.comp; break;
      case 4: *v = c.mask; break;
      case 8:
        *v = c.function;
        // The ARMv8-M capability field sits in bits 31 to 27, which dwt_write() never stores, so
        // it can be merged in without a clash. Comparator 0 reports a different value from the
        // rest.
        if (core.dwt_version == 8) *v |= ((off - 0x20) / 16 == 0 ? 0x1Bu : 0x0Bu) << 27;
        // The value has already been copied out, so the reader sees the match once. A byte read of
        // any part of the word clears it too.
        c.function &= ~(1u << 24);  // MATCHED clears on read
        break;
      default: *v = 0;
    }
  } else {
    *v = 0;
  }
  return true;
}

bool TargetImpl::dwt_write(uint32_t off, uint32_t v) {
  unsigned n = unsigned(dwt_.size());
  if (off == 0) {
    dwt_ctrl_ = v & 0x00FFFFFF;  // NUMCOMP and the NO* bits [27:24] are read-only
  } else if (off == 4) {
    cyccnt_ = v;
  } else if (off >= 0x20 && (off - 0x20) / 16 < n) {
    DwtComp& c = dwt_[(off - 0x20) / 16];
    switch ((off - 0x20) % 16) {
      case 0: c.comp = v; break;
      // A size beyond what the core supports is cut down to the limit. With dwt_mask_bits at 15,
      // writing 0x1F reads back 15, which lets a debugger find the limit.
      case 4: c.mask = std::min(v & 0x1F, cfg_.core.dwt_mask_bits); break;
      // MATCHED is status and not control: its old value is kept and the written one ignored, so
      // setting up a comparator neither raises nor loses a match.
      case 8: c.function = (c.function & (1u << 24)) | (v & ~(1u << 24) & 0x07FFFFFF); break;
    }
    dwt_rearm();
    if (in_emu_ && uc_) uc_emu_stop(uc_);  // re-arm the data hooks before going on
  }
  return true;
}

bool TargetImpl::itm_read(uint32_t off, uint32_t* v) {
  if (id_reg(off, 0x4003BB001ull, 0xB105E00D, v)) return true;
  // FIFOREADY: clear while the output FIFO is full, so a program that waits for it
  // goes at the pace of the trace port.
  if (off < 0x80) *v = (itm_tcr_ & 1) && swo_.size() + 5 <= kSwoCapacity ? 1 : 0;
  else if (off == 0xE00) *v = itm_ter_;
  else if (off == 0xE40) *v = itm_tpr_;
  else if (off == 0xE80) *v = itm_tcr_;
  else if (off == 0xFB4) *v = itm_locked_ ? 0x3 : 0x1;  // LSR: lock implemented, locked
  else *v = 0;
  return true;
}

bool TargetImpl::itm_write(uint32_t off, unsigned size, uint32_t v) {
  if (off < 0x80) {
    unsigned port = off / 4;
    // Trace must be enabled in DEMCR, the ITM must be on and the port must be enabled. If one is
    // missing, the data vanishes without an error, so a program with trace output runs the same
    // without a debugger.
    if ((demcr_ & kTrcEna) && (itm_tcr_ & 1) && (itm_ter_ & (1u << port))) {
      uint8_t pkt[5];
      // The low two header bits give the payload length: 1, 2, or 3 for four bytes. A byte 0x41 to
      // port 0 goes out as 01 41; a word to port 1 starts with 0x0B, followed by its four bytes,
      // lowest first.
      unsigned code = size == 1 ? 1 : size == 2 ? 2 : 3;
      pkt[0] = uint8_t((port << 3) | code);
      for (unsigned i = 0; i < size; ++i) pkt[1 + i] = uint8_t(v >> (8 * i));
      swo_push(pkt, 1 + size);
    }
    return true;
  }
  if (off == 0xE00) itm_ter_ = v;
  else if (off == 0xFB0) itm_locked_ = v != 0xC5ACCE55;  // LAR: the CoreSight key unlocks
  else if (off == 0xE40) itm_tpr_ = v & 0xF;
  else if (off == 0xE80) itm_tcr_ = v & 0x007F0F1F;
  return true;
}

bool TargetImpl::tpiu_read(uint32_t off, uint32_t* v) {
  if (id_reg(off, 0x4000BB9A1ull, 0xB105900D, v)) return true;
  switch (off) {
    case 0x000: *v = 0xF; break;
    case 0x004: *v = tpiu_cspsr_; break;
    case 0x010: *v = tpiu_acpr_; break;
    case 0x0F0: *v = tpiu_sppr_; break;
    case 0x300: *v = 0x8; break;
    case 0x304: *v = tpiu_ffcr_; break;
    case 0xFC8: *v = 0xCA1; break;
    case 0xFCC: *v = 0x11; break;
    default: *v = 0;
  }
  return true;
}

bool TargetImpl::tpiu_write(uint32_t off, uint32_t v) {
  switch (off) {
    case 0x004: tpiu_cspsr_ = v; break;
    // The trace port settings are kept for reading back. swo_push() does not look at them, so the
    // bit rate has no influence on how fast the FIFO fills.
    case 0x010: tpiu_acpr_ = v & 0x1FFF; break;
    case 0x0F0: tpiu_sppr_ = v & 3; break;
    case 0x304: tpiu_ffcr_ = v & 0x102; break;
  }
  return true;
}

// Places the system control space, debug units and ROM tables on the bus.
void TargetImpl::add_units() {
  const CoreConfig& core = cfg_.core;
  // Code comparators come first and literal ones after them in a single array, which is the order
  // fpb_read() and fpb_write() index it in.
  fpb_.comp.assign(core.fpb_code + core.fpb_literal, 0);
  dwt_.assign(core.dwt_comparators, DwtComp{});
  dwt_rearm();
  auto word_only = [](auto fn) { return fn; };
  (void)word_only;
  // The callbacks are plain function pointers, so the object is passed as their context. The bus
  // then holds a raw pointer to this target, which must stay at its address while the region is in
  // use.
  bus_.add(std::make_unique<CallbackRegion>(
               "scs", kScsBase, 0x1000, this,
               [](void* c, uint32_t o, unsigned s, uint32_t* v) { return static_cast<TargetImpl*>(c)->scs_read(o, s, v); },
               [](void* c, uint32_t o, unsigned s, uint32_t v) { return static_cast<TargetImpl*>(c)->scs_write(o, s, v); }),
           cfg_.key + ".core");
  // Reads of the word units fetch the aligned word and cut the requested bytes from it. Narrow
  // writes to the FPB, DWT and TPIU are ignored but still return true.
  auto add_word_unit = [&](const char* name, uint32_t base, bool (*r)(void*, uint32_t, unsigned, uint32_t*),
                           bool (*w)(void*, uint32_t, unsigned, uint32_t)) {
    bus_.add(std::make_unique<CallbackRegion>(name, base, 0x1000, this, r, w), cfg_.key + ".core");
  };
  add_word_unit(
      "fpb", kFpbBase,
      [](void* c, uint32_t o, unsigned s, uint32_t* v) {
        uint32_t w;
        static_cast<TargetImpl*>(c)->fpb_read(o & ~3u, &w);
        *v = sub(w, o, s);
        return true;
      },
      [](void* c, uint32_t o, unsigned s, uint32_t v) { return s == 4 ? static_cast<TargetImpl*>(c)->fpb_write(o, v) : true; });
  add_word_unit(
      "dwt", kDwtBase,
      [](void* c, uint32_t o, unsigned s, uint32_t* v) {
        uint32_t w;
        static_cast<TargetImpl*>(c)->dwt_read(o & ~3u, &w);
        *v = sub(w, o, s);
        return true;
      },
      [](void* c, uint32_t o, unsigned s, uint32_t v) { return s == 4 ? static_cast<TargetImpl*>(c)->dwt_write(o, v) : true; });
  // ARMv6-M cores have neither ITM nor TPIU, so the space stays empty here and the ROM table below
  // leaves both out.
  if (!core.v6m()) {
    add_word_unit(
        "itm", kItmBase,
        [](void* c, uint32_t o, unsigned s, uint32_t* v) {
          uint32_t w;
          static_cast<TargetImpl*>(c)->itm_read(o & ~3u, &w);
          *v = sub(w, o, s);
          return true;
        },
        [](void* c, uint32_t o, unsigned s, uint32_t v) { return static_cast<TargetImpl*>(c)->itm_write(o, s, v); });
    add_word_unit(
        "tpiu", kTpiuBase,
        [](void* c, uint32_t o, unsigned s, uint32_t* v) {
          uint32_t w;
          static_cast<TargetImpl*>(c)->tpiu_read(o & ~3u, &w);
          *v = sub(w, o, s);
          return true;
        },
        [](void* c, uint32_t o, unsigned s, uint32_t v) { return s == 4 ? static_cast<TargetImpl*>(c)->tpiu_write(o, v) : true; });
  }
  if (cfg_.default_rom) {
    uint32_t rom = kRomBase;
    // The default table goes where the first MEM-AP with both low bits of its base set says it is:
    // a base of 0xE00FF003 places it at 0xE00FF000. A debugger follows that register, so the two
    // must agree.
    for (auto& ap : cfg_.aps)
      if (ap.kind == ApKind::MemAp && (ap.base & 3) == 3) {
        rom = ap.base & ~0xFFFu;
        break;
      }
    ComponentConfig c;
    c.kind = ComponentConfig::Rom1;
    c.base = rom;
    c.cidr = 0xB105100D;
    c.pidr = core.v6m() ? 0x4000BB471ull : 0x4000BB4C4ull;
    std::vector<uint32_t> parts = {kScsBase, kDwtBase, kFpbBase};
    if (!core.v6m()) parts.push_back(kItmBase), parts.push_back(kTpiuBase);
    // Entries are offsets from the table, modulo 2^32, with the low bits marking a present 32-bit
    // entry. For 0xE000E000 seen from 0xE00FF000 this gives 0xFFF0F003, and adding the table base
    // wraps round to the component again.
    for (uint32_t p : parts) c.entries.push_back(((p - rom) & ~0xFFFu) | 3);
    c.entries.push_back(0);
    // An address that is already occupied keeps its region and the default table is left out.
    if (!bus_.find(rom)) bus_.add(std::make_unique<ComponentRegion>(c), cfg_.key + ".aps");
  }
  for (size_t i = 0; i < cfg_.components.size(); ++i)
    bus_.add(std::make_unique<ComponentRegion>(cfg_.components[i]), cfg_.key + ".coresight[" + std::to_string(i) + "]");
}

}  // namespace simtarget
