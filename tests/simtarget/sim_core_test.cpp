// Run control of the board model on every core profile, driven only through DHCSR,
// DCRSR/DCRDR, DEMCR and the debug units, as a debugger would: reset catch, halt,
// step, breakpoints, watchpoints, fault catch and semihosting breakpoints.
#include "sim_helpers.h"
#include "simprobe/target/memory.h"

using namespace simtest;

namespace {

constexpr uint32_t kDhcsr = 0xE000EDF0, kDemcr = 0xE000EDFC, kAircr = 0xE000ED0C, kDfsr = 0xE000ED30;
constexpr uint32_t kFpCtrl = 0xE0002000, kFpComp0 = 0xE0002008;
constexpr uint32_t kDwtComp0 = 0xE0001020, kDwtMask0 = 0xE0001024, kDwtFunc0 = 0xE0001028;
constexpr uint32_t kDebugEn = 1, kHalt = 2, kStep = 4;
constexpr uint32_t kVcCoreReset = 1, kVcHardErr = 1u << 10;
constexpr uint32_t kDfsrBkpt = 2, kDfsrDwtTrap = 4, kDfsrVcatch = 8;

std::string fixture() { return std::string(PELLOW_BUILD_DIR) + "/tests/fixtures/simtarget/prog.elf"; }

class SimTargetCore : public ::testing::TestWithParam<std::string> {};

uint32_t fpb_comp(unsigned rev, uint32_t addr) {
  if (rev == 0) return (addr & 0x1FFFFFFC) | ((addr & 2) ? 0x80000000u : 0x40000000u) | 1;
  return (addr & ~1u) | 1;
}

TEST_P(SimTargetCore, DrivenThroughDebugRegisters) {
  const std::string model = GetParam();
  const bool v8 = model == "cortex-m33";
  auto b = bench_of(board(model));
  Target& t = b->at(0);
  Elf elf = load_elf(fixture(), t);
  ASSERT_TRUE(elf.ok) << fixture();
  auto sym = [&](const char* n) {
    EXPECT_TRUE(elf.symbols.count(n)) << n;
    return elf.symbols[n] & ~1u;
  };
  Dbg d{t};
  d.power_up();

  // Vector catch on reset: halted on the first instruction of the reset handler.
  d.dhcsr(kDebugEn);
  d.write32(kDemcr, kVcCoreReset | kVcHardErr);
  d.write32(kAircr, 0x05FA0004);
  ASSERT_TRUE(d.halted());
  EXPECT_EQ(d.reg(15), sym("reset_handler"));
  EXPECT_TRUE(d.read32(kDfsr) & kDfsrVcatch);
  EXPECT_EQ(d.read32(kDemcr), kVcCoreReset | kVcHardErr) << "DEMCR survives the reset";
  d.write32(kDfsr, 0x1F);
  EXPECT_EQ(d.reg(13), 0x20020000u);

  // C_HALT stops it while running.
  d.dhcsr(kDebugEn);
  EXPECT_GT(t.run_instructions(500), 0u);
  EXPECT_FALSE(d.halted());
  EXPECT_GT(d.read32(sym("counter")), 10u);
  d.dhcsr(kDebugEn | kHalt);
  ASSERT_TRUE(d.halted());
  EXPECT_EQ(t.run_instructions(100), 0u);
  uint32_t pc = d.reg(15);
  EXPECT_GE(pc, sym("reset_handler"));

  // One step retires one instruction, done before the next access (hosts set C_HALT
  // again straight after the step request).
  uint64_t before = t.core_state().retired;
  d.dhcsr(kDebugEn | kStep);
  d.dhcsr(kDebugEn | kHalt);
  ASSERT_TRUE(d.halted());
  EXPECT_EQ(t.core_state().retired, before + 1);
  EXPECT_NE(d.reg(15), pc);

  // A breakpoint comparator halts before the function.
  unsigned rev = d.read32(kFpCtrl) >> 28;
  d.write32(kFpComp0, fpb_comp(rev, sym("target_function")));
  d.write32(kFpCtrl, 3);
  d.write32(sym("mode"), 1);
  d.write32(kDfsr, 0x1F);
  d.dhcsr(kDebugEn);
  t.run_instructions(1000);
  ASSERT_TRUE(d.halted());
  EXPECT_EQ(d.reg(15), sym("target_function"));
  EXPECT_TRUE(d.read32(kDfsr) & kDfsrBkpt);
  EXPECT_EQ(d.read32(sym("hits")), 0u);
  d.write32(kFpCtrl, 2);

  // A data watchpoint halts on the store.
  d.write32(kDwtComp0, sym("watched"));
  d.write32(kDwtMask0, 0);
  d.write32(kDwtFunc0, v8 ? (0x5u | 1u << 4 | 2u << 10) : 6u);
  d.write32(sym("mode"), 2);
  d.write32(kDfsr, 0x1F);
  d.dhcsr(kDebugEn);
  t.run_instructions(1000);
  ASSERT_TRUE(d.halted());
  EXPECT_TRUE(d.read32(kDfsr) & kDfsrDwtTrap);
  EXPECT_NE(d.read32(sym("watched")), 0u);
  EXPECT_TRUE(d.read32(kDwtFunc0) & (1u << 24)) << "MATCHED";
  EXPECT_FALSE(d.read32(kDwtFunc0) & (1u << 24)) << "cleared on read";
  d.write32(kDwtFunc0, 0);

  // An unmapped read with VC_HARDERR: halted in the handler, faulting PC at SP+24.
  d.write32(sym("mode"), 3);
  d.write32(kDfsr, 0x1F);
  d.dhcsr(kDebugEn);
  t.run_instructions(1000);
  ASSERT_TRUE(d.halted());
  EXPECT_TRUE(d.read32(kDfsr) & kDfsrVcatch);
  EXPECT_EQ(d.reg(16) & 0x1FF, 3u) << "HardFault active";
  EXPECT_EQ(d.reg(15), sym("fault_handler"));
  uint32_t sp = d.reg(13);
  EXPECT_EQ(d.read32(sp + 24), sym("fault_insn"));
  if (model != "cortex-m0" && model != "cortex-m0plus") {
    EXPECT_EQ(d.read32(0xE000ED38), 0x30000000u) << "BFAR";
    EXPECT_EQ(d.read32(0xE000ED28) & 0x8200u, 0x8200u) << "PRECISERR, BFARVALID";
    EXPECT_TRUE(d.read32(0xE000ED2C) & (1u << 30)) << "FORCED";
  }

  // Through a reset, then on to the semihosting breakpoint, which stays at PC.
  d.write32(kAircr, 0x05FA0004);
  ASSERT_TRUE(d.halted());
  EXPECT_EQ(d.reg(16) & 0x1FF, 0u);
  d.write32(sym("mode"), 4);
  d.write32(kDfsr, 0x1F);
  d.dhcsr(kDebugEn);
  t.run_instructions(1000);
  ASSERT_TRUE(d.halted());
  EXPECT_TRUE(d.read32(kDfsr) & kDfsrBkpt);
  EXPECT_EQ(d.reg(15), sym("semihost_insn"));
  EXPECT_EQ(d.read32(sym("semihost_insn") & ~3u) >> (8 * (sym("semihost_insn") & 2)) & 0xFFFF, 0xBEABu);
  d.dhcsr(kDebugEn);
  t.run_instructions(10);
  EXPECT_TRUE(d.halted());
  EXPECT_EQ(d.reg(15), sym("semihost_insn"));
  // The debugger moves past it; the program returns into its loop.
  d.set_reg(15, sym("semihost_insn") + 2);
  d.write32(sym("mode"), 0);
  d.dhcsr(kDebugEn);
  EXPECT_EQ(t.run_instructions(200), 200u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SimTargetCore,
                         ::testing::Values("cortex-m0", "cortex-m0plus", "cortex-m3", "cortex-m4", "cortex-m7",
                                           "cortex-m33"));

TEST(SimTargetCoreReset, ResetKindsAndPlan) {
  struct Case {
    const char* what;
    uint32_t aircr;
    json plan;
    bool fpb_after;
  };
  const Case cases[] = {
      {"SYSRESETREQ clears the FPB enable", 0x05FA0004, json::object(), false},
      {"VECTRESET resets the core only", 0x05FA0001, json::object(), true},
      {"plan: FPB survives a system reset", 0x05FA0004, json{{"fpb_survives_reset", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = bench_of(board("cortex-m4"));
    Target& t = b->at(0);
    ASSERT_TRUE(load_elf(fixture(), t).ok);
    t.set_fault_plan(c.plan);
    Dbg d{t};
    d.power_up();
    d.dhcsr(kDebugEn | kHalt);
    d.write32(kDemcr, kVcCoreReset);
    d.write32(kFpCtrl, 3);
    d.write32(kAircr, c.aircr);
    EXPECT_TRUE(d.halted());
    EXPECT_TRUE(d.read32(kDhcsr) & kDebugEn) << "C_DEBUGEN survives";
    EXPECT_EQ((d.read32(kFpCtrl) & 1) != 0, c.fpb_after);
  }
}

TEST(SimTargetCoreReset, IgnoredHaltAndLockup) {
  // The knob counts resumes: true is 1; with 2 the debugger's set-up may resume and
  // halt the core once before halts stop working.
  for (const json& count : {json(true), json(2)}) {
    auto b = bench_of(board("cortex-m4"));
    Target& t = b->at(0);
    ASSERT_TRUE(load_elf(fixture(), t).ok);
    t.set_fault_plan(json{{"ignore_halt_after_resume", count}});
    Dbg d{t};
    d.power_up();
    d.write32(kAircr, 0x05FA0004);  // start from the loaded vectors
    d.dhcsr(kDebugEn | kHalt);
    EXPECT_TRUE(d.halted()) << "the first halt works";
    const int honoured = count.is_boolean() ? 0 : count.get<int>() - 1;
    for (int i = 0; i < honoured; ++i) {
      d.dhcsr(kDebugEn);
      t.run_instructions(100);
      d.dhcsr(kDebugEn | kHalt);
      EXPECT_TRUE(d.halted()) << count << ": halt after resume " << i + 1;
    }
    d.dhcsr(kDebugEn);
    t.run_instructions(100);
    d.dhcsr(kDebugEn | kHalt);
    EXPECT_FALSE(d.halted()) << count;
    EXPECT_EQ(t.run_instructions(100), 100u);
  }
  {
    // Erased vectors: the core locks up instead of running off; a reset catch halts it
    // on the erased vector first, and halting ends the lockup until it runs again.
    auto b = bench_of(board("cortex-m4"));
    Target& t = b->at(0);
    Dbg d{t};
    d.power_up();
    EXPECT_EQ(t.run_instructions(100), 0u);
    EXPECT_TRUE(d.read32(kDhcsr) & (1u << 19)) << "S_LOCKUP";
    d.dhcsr(kDebugEn | kHalt);
    uint32_t dhcsr = d.read32(kDhcsr);
    EXPECT_TRUE(dhcsr & (1u << 17));
    EXPECT_FALSE(dhcsr & (1u << 19));
    d.dhcsr(kDebugEn);
    EXPECT_EQ(t.run_instructions(100), 0u);
    EXPECT_TRUE(d.read32(kDhcsr) & (1u << 19));
    d.write32(kDemcr, kVcCoreReset);
    d.write32(kAircr, 0x05FA0004);
    EXPECT_TRUE(d.halted());
    EXPECT_EQ(d.reg(15), 0xFFFFFFFEu);
  }
}

TEST(SimTargetCoreReset, TightLoopNeverBlocksDap) {
  auto b = bench_of(board("cortex-m4"));
  Target& t = b->at(0);
  Elf elf = load_elf(fixture(), t);
  ASSERT_TRUE(elf.ok);
  Dbg d{t};
  d.power_up();
  d.write32(elf.symbols["mode"], 5);
  d.write32(kAircr, 0x05FA0004);
  t.start();
  uint64_t start = t.core_state().retired;
  // Every access completes while the core spins; the core also makes progress.
  int reads = 0;
  while (t.core_state().retired < start + 100000 && reads < 10000000) {
    EXPECT_EQ(d.read32(0xE000ED00), 0x410FC241u);
    ++reads;
  }
  EXPECT_GE(t.core_state().retired, start + 100000);
  d.dhcsr(kDebugEn | kHalt);
  EXPECT_TRUE(d.halted());
  t.stop();
}

}  // namespace

namespace {

TEST(SimTargetCoreReset, StepsThroughAnItBlock) {
  // movs r0,#1; movs r1,#2; cmp r0,r1; ite eq; moveq r2,#5; movne r2,#6; adds r3,r2,#1; b .
  const uint8_t code[] = {0x01, 0x20, 0x02, 0x21, 0x88, 0x42, 0x0c, 0xbf, 0x05, 0x22,
                          0x06, 0x22, 0x53, 0x1c, 0xfe, 0xe7};
  auto b = bench_of(board("cortex-m4"));
  Target& t = b->at(0);
  ASSERT_TRUE(t.poke(0x20000000, code, sizeof code));
  Dbg d{t};
  d.power_up();
  d.dhcsr(kDebugEn | kHalt);
  d.set_reg(15, 0x20000000);
  d.set_reg(16, 0x01000000);
  for (uint32_t want = 0x20000002; want <= 0x2000000E; want += 2) {
    d.dhcsr(kDebugEn | kStep);
    t.run_instructions(10);
    ASSERT_TRUE(d.halted());
    EXPECT_EQ(d.reg(15), want);
  }
  EXPECT_EQ(d.reg(2), 6u);
  EXPECT_EQ(d.reg(3), 7u);
}

}  // namespace

namespace {

// Poked into flash: vectors (SP, reset 0x40, HardFault 0x70, SVC 0x60) and code.
void load_exception_program(Target& t) {
  uint32_t vec[16] = {0x20001000, 0x41, 0, 0x71, 0, 0, 0, 0, 0, 0, 0, 0x61, 0, 0, 0, 0};
  ASSERT_TRUE(t.poke(0, reinterpret_cast<const uint8_t*>(vec), sizeof vec));
  // movs r0,#7; svc 0; adds r0,#1; wfi; mov.w r3,#0x30000000; ldr r3,[r3]; b .
  const uint8_t thread[] = {0x07, 0x20, 0x00, 0xdf, 0x01, 0x30, 0x30, 0xbf,
                            0x4f, 0xf0, 0x40, 0x53, 0x1b, 0x68, 0xfe, 0xe7};
  const uint8_t svc[] = {0x09, 0x24, 0x70, 0x47};  // movs r4,#9; bx lr
  // ldr r2,=0x30000004; ldr r2,[r2]; b .
  const uint8_t hardfault[] = {0x01, 0x4a, 0x12, 0x68, 0xfe, 0xe7, 0x00, 0x00, 0x04, 0x00, 0x00, 0x30};
  ASSERT_TRUE(t.poke(0x40, thread, sizeof thread));
  ASSERT_TRUE(t.poke(0x60, svc, sizeof svc));
  ASSERT_TRUE(t.poke(0x70, hardfault, sizeof hardfault));
}

TEST(SimTargetCoreReset, ExceptionReturnSleepAndLockup) {
  auto b = bench_of(board("cortex-m4"));
  Target& t = b->at(0);
  load_exception_program(t);
  Dbg d{t};
  d.power_up();
  d.write32(kAircr, 0x05FA0004);
  t.run_instructions(1000);
  // SVC entered and returned; the core then sleeps in WFI.
  uint32_t dhcsr = d.read32(kDhcsr);
  EXPECT_TRUE(dhcsr & (1u << 18)) << "S_SLEEP";
  d.dhcsr(kDebugEn | kHalt);
  ASSERT_TRUE(d.halted());
  EXPECT_FALSE(d.read32(kDhcsr) & (1u << 18));
  EXPECT_EQ(d.reg(0), 8u);
  EXPECT_EQ(d.reg(4), 9u) << "the handler ran";
  EXPECT_EQ(d.reg(13), 0x20001000u) << "frame popped";
  EXPECT_EQ(d.reg(16) & 0x1FF, 0u) << "back in thread mode";
  EXPECT_EQ(d.reg(15), 0x48u);
  // Resume: the bus fault escalates to HardFault, whose own fault locks the core up.
  d.dhcsr(kDebugEn);
  t.run_instructions(1000);
  EXPECT_TRUE(d.read32(kDhcsr) & (1u << 19)) << "S_LOCKUP";
  EXPECT_TRUE(d.read32(0xE000ED2C) & (1u << 30)) << "HFSR.FORCED";
  EXPECT_EQ(t.run_instructions(100), 0u);
}

TEST(SimTargetCoreReset, StackLimitThroughDebugRegisters) {
  auto b = bench_of(board("cortex-m33"));
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  d.dhcsr(kDebugEn | kHalt);
  d.set_reg(0, 0x11111111);
  d.set_reg(0x1C, 0x20000400);  // MSPLIM
  EXPECT_EQ(d.reg(0x1C), 0x20000400u);
  EXPECT_EQ(d.reg(0), 0x11111111u) << "the MRS/MSR stub leaves R0 alone";
}

}  // namespace

namespace {

TEST(SimTargetCoreReset, CycleAndPcMatchesHalt) {
  auto b = bench_of(board("cortex-m4"));
  Target& t = b->at(0);
  Elf elf = load_elf(fixture(), t);
  ASSERT_TRUE(elf.ok);
  Dbg d{t};
  d.power_up();
  d.dhcsr(kDebugEn | kHalt);
  d.write32(kDemcr, kVcCoreReset | (1u << 24));
  d.write32(kAircr, 0x05FA0004);
  d.write32(0xE0001004, 0);           // CYCCNT
  d.write32(kDwtComp0, 50);
  d.write32(kDwtFunc0, (1u << 7) | 4);  // CYCMATCH
  d.write32(0xE0001000, 1);           // CYCCNTENA
  d.write32(kDfsr, 0x1F);
  d.dhcsr(kDebugEn);
  t.run_instructions(1000);
  ASSERT_TRUE(d.halted());
  EXPECT_TRUE(d.read32(kDfsr) & kDfsrDwtTrap);
  EXPECT_EQ(d.read32(0xE0001004), 50u);

  // Comparator 1 set to match the PC halts before that instruction; cleared, it no longer
  // does (the per-instruction check follows each FUNCTION write).
  d.write32(kDwtFunc0, 0);
  const uint32_t fn = elf.symbols["target_function"] & ~1u;
  d.write32(kDwtComp0 + 16, fn);
  d.write32(kDwtMask0 + 16, 0);
  d.write32(kDwtFunc0 + 16, 4);
  d.write32(elf.symbols["mode"], 1);
  d.write32(kDfsr, 0x1F);
  d.dhcsr(kDebugEn);
  t.run_instructions(1000);
  ASSERT_TRUE(d.halted());
  EXPECT_EQ(d.reg(15), fn);
  EXPECT_TRUE(d.read32(kDfsr) & kDfsrDwtTrap);
  d.write32(kDwtFunc0 + 16, 0);
  d.dhcsr(kDebugEn);
  EXPECT_EQ(t.run_instructions(1000), 1000u);
  EXPECT_FALSE(d.halted());
}

}  // namespace

namespace {

// Runs the halted core from `pc` (Thumb state) for 20 instructions, halts it again and
// gives r0.
uint32_t run_at(Dbg& d, Target& t, uint32_t pc) {
  d.set_reg(15, pc);
  d.set_reg(16, 0x01000000);
  d.dhcsr(kDebugEn);
  t.run_instructions(20);
  d.dhcsr(kDebugEn | kHalt);
  EXPECT_TRUE(d.halted());
  return d.reg(0);
}

// Code the core already ran, rewritten through the AP (next to a store far away in the
// same run of changes), runs as rewritten: the changed bytes' translations are dropped.
TEST(SimTargetCoreCode, RewrittenCodeRunsAsRewritten) {
  auto b = bench_of(board("cortex-m4"));
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  d.dhcsr(kDebugEn | kHalt);
  ASSERT_TRUE(d.halted());
  constexpr uint32_t kCode = 0x20000100, kFar = 0x2001FF00;
  auto run_from_start = [&](uint32_t second) {
    d.write32(kFar, second);
    d.write32(kCode, 0x2001u | second << 16);  // movs r0, #1; then the second instruction
    d.write32(kCode + 4, 0xBF00E7FEu);        // b . ; nop
    return run_at(d, t, kCode);
  };
  EXPECT_EQ(run_from_start(0x2005), 5u);  // movs r0, #5
  EXPECT_EQ(run_from_start(0x2007), 7u);  // movs r0, #7
  EXPECT_EQ(run_from_start(0x2009), 9u);
}

}  // namespace

namespace {

// The changed-address ranges: far changes stay apart, near ones join, and with every range
// in use the nearest one widens (nothing is lost).
TEST(SimTargetCoreCode, ChangedRangesStayApart) {
  simtarget::CodeSpan s;
  EXPECT_TRUE(s.empty());
  s.add(0x20000100, 0x20000104);
  s.add(0x00001000, 0x00001100);  // a flash page far below
  ASSERT_EQ(s.count, 2);
  s.add(0x20000800, 0x20000804);  // within a page of the first: joins it
  ASSERT_EQ(s.count, 2);
  EXPECT_EQ(s.lo[0], 0x20000100u);
  EXPECT_EQ(s.hi[0], 0x20000804u);
  s.add(0x40000000, 0x40000004);
  s.add(0x60000000, 0x60000100);
  ASSERT_EQ(s.count, 4);
  s.add(0x60100000, 0x60100010);  // all in use: the nearest (0x60000000) widens
  ASSERT_EQ(s.count, 4);
  EXPECT_EQ(s.lo[3], 0x60000000u);
  EXPECT_EQ(s.hi[3], 0x60100010u);
  EXPECT_EQ(s.hi[1], 0x00001100u);  // the others untouched
  EXPECT_EQ(s.hi[2], 0x40000004u);
}

}  // namespace

namespace {

// Code runs as it stands now: in flash and in RAM rewritten behind the core (a change the
// core cannot see, so the bench drops the translations itself, within the host-mapped
// memory), in RAM rewritten by the core ahead of its PC; and a store beside running code
// lands and leaves the code running.
TEST(SimTargetCoreCode, CodeRunsAsItStandsNow) {
  struct Case {
    const char* what;
    uint32_t code;
  };
  for (const Case& c : {Case{"flash", 0x100}, Case{"RAM", 0x20000100}}) {
    SCOPED_TRACE(c.what);
    auto b = bench_of(board("cortex-m4"));
    Target& t = b->at(0);
    Dbg d{t};
    d.power_up();
    d.dhcsr(kDebugEn | kHalt);
    ASSERT_TRUE(d.halted());
    auto run = [&](uint16_t first) {
      const uint16_t code[4] = {first, 0xE7FE, 0xBF00, 0xBF00};  // movs r0, #n; b .
      EXPECT_TRUE(t.poke(c.code, reinterpret_cast<const uint8_t*>(code), sizeof code));
      d.set_reg(0, 0);
      return run_at(d, t, c.code);
    };
    EXPECT_EQ(run(0x2005), 5u);
    EXPECT_EQ(run(0x2007), 7u);
    EXPECT_EQ(run(0x2009), 9u);
  }

  auto b = bench_of(board("cortex-m4"));
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  d.dhcsr(kDebugEn | kHalt);
  ASSERT_TRUE(d.halted());
  // str r2, [r1]; nop; dsb; isb; movs r0, #5; b .; then a data word in the same page.
  constexpr uint32_t kCode = 0x20000200;
  const uint32_t words[] = {0xBF00600Au, 0x8F4FF3BFu, 0x8F6FF3BFu, 0xE7FE2005u, 0};
  for (uint32_t i = 0; i < 5; ++i) d.write32(kCode + 4 * i, words[i]);
  auto run = [&](uint32_t r1, uint32_t r2) {
    d.set_reg(0, 0);
    d.set_reg(1, r1);
    d.set_reg(2, r2);
    return run_at(d, t, kCode);
  };
  EXPECT_EQ(run(kCode + 16, 0x12345678), 5u) << "store beside the code";
  EXPECT_EQ(d.read32(kCode + 16), 0x12345678u);
  EXPECT_EQ(run(kCode + 16, 0x5A5AA5A5), 5u) << "and again, the code translated";
  EXPECT_EQ(d.read32(kCode + 16), 0x5A5AA5A5u);
  // The core stores over code ahead of it (then DSB, ISB, as the architecture asks):
  // movs r0, #7 runs in place of movs r0, #5.
  EXPECT_EQ(run(kCode + 12, 0xE7FE2007u), 7u) << "code rewritten by the core";
  EXPECT_EQ(d.read32(kCode + 12), 0xE7FE2007u);
}

}  // namespace
