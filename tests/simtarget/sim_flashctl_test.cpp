// The test flash controller of a board's "devices" list, driven through the DAP: busy
// times on the board's two clocks, protection and range errors, the fault-plan keys,
// the vector-table checksum, reset, counters and its config checks.
#include <chrono>
#include <thread>

#include "simprobe/target/flashctl_regs.h"
#include "simtarget/sim_helpers.h"

namespace {

using namespace simtest;
constexpr uint32_t kCtl = 0x40022000;
constexpr uint32_t kRam = 0x20000000;

json ctl_board(const json& extra = json::object()) {
  json t = board("cortex-m0");
  json d = {{"kind", "flashctl"}, {"name", "fc"}, {"base", "0x40022000"}, {"flash", "flash0"},
            {"sector_erase_ms", 20}, {"page_program_us", 1000}, {"chip_erase_ms", 400}};
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  t["devices"] = json::array({d});
  return t;
}

struct Ctl {
  std::unique_ptr<Bench> b;
  Target& t;
  Dbg dbg;
  explicit Ctl(const json& target) : b(bench_of(target)), t(b->at(0)), dbg{t} {
    dbg.power_up();
    // A branch-to-self in RAM keeps the core retiring instructions: the device clock.
    uint8_t loop[] = {0xFE, 0xE7};
    t.poke(kRam, loop, 2);
    dbg.dhcsr(3);
    dbg.set_reg(15, kRam);
    dbg.set_reg(16, 0x01000000);
    dbg.dhcsr(1);
  }
  uint32_t status() { return dbg.read32(kCtl + FLASHCTL_STATUS); }
  void start(uint32_t cmd, uint32_t addr, uint32_t src = 0, uint32_t len = 0) {
    dbg.write32(kCtl + FLASHCTL_KEY, FLASHCTL_KEY_UNLOCK);
    dbg.write32(kCtl + FLASHCTL_ADDR, addr);
    dbg.write32(kCtl + FLASHCTL_SRC, src);
    dbg.write32(kCtl + FLASHCTL_LEN, len);
    dbg.write32(kCtl + FLASHCTL_CMD, cmd);
  }
  void ms(uint64_t n) { t.run_instructions(48000 * n); }  // default core_hz 48 MHz
  uint8_t byte(uint32_t a) {
    uint8_t v = 0;
    t.peek(a, &v, 1);
    return v;
  }
  json counters(bool reset = false) { return json::parse(t.flash_counters_json(reset)); }
};

TEST(SimTargetFlashCtl, BusyRunsOnRetiredInstructionsInDeterministicRuns) {
  Ctl c(ctl_board());
  EXPECT_EQ(c.dbg.read32(kCtl + FLASHCTL_GEOMETRY), (11u << 24) | 512u);  // 512K of 2K sectors
  c.start(FLASHCTL_CMD_ERASE_SECTOR, 0x1000);
  EXPECT_EQ(c.status(), FLASHCTL_ST_BUSY);
  c.ms(19);
  EXPECT_EQ(c.status(), FLASHCTL_ST_BUSY);
  c.dbg.write32(kCtl + FLASHCTL_CMD, FLASHCTL_CMD_ERASE_SECTOR);  // while busy: ignored, flagged
  EXPECT_EQ(c.status(), FLASHCTL_ST_BUSY | FLASHCTL_ST_ERR_BUSY);
  c.ms(2);
  EXPECT_EQ(c.status(), FLASHCTL_ST_ERR_BUSY);
  c.dbg.write32(kCtl + FLASHCTL_STATUS, FLASHCTL_ST_ERRORS);
  EXPECT_EQ(c.status(), 0u);
  // Program: busy per started 256 bytes, 257 bytes = 2 pages = 2 ms.
  c.start(FLASHCTL_CMD_PROGRAM, 0x2000, kRam, 257);
  c.ms(1);
  EXPECT_EQ(c.status(), FLASHCTL_ST_BUSY);
  c.ms(2);
  EXPECT_EQ(c.status(), 0u);
  json n = c.counters();
  EXPECT_EQ(n["busy_ms"].get<double>(), 22.0);
}

TEST(SimTargetFlashCtl, CoreHzSetsTheDeterministicClock) {
  json t = ctl_board();
  t["core"]["core_hz"] = 1000000;  // 1 MHz: 1000 instructions per ms
  Ctl c(t);
  c.start(FLASHCTL_CMD_ERASE_SECTOR, 0);
  c.t.run_instructions(19000);
  EXPECT_EQ(c.status(), FLASHCTL_ST_BUSY);
  c.t.run_instructions(2000);
  EXPECT_EQ(c.status(), 0u);
}

TEST(SimTargetFlashCtl, BusyRunsOnWallTimeWhileTheCpuThreadRuns) {
  Ctl c(ctl_board());
  c.t.start();
  c.start(FLASHCTL_CMD_ERASE_SECTOR, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.status() & FLASHCTL_ST_BUSY);
  while ((c.status() & FLASHCTL_ST_BUSY) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  EXPECT_EQ(c.status(), 0u);
  c.t.stop();
}

// A core spinning on the busy bit does not retire instructions through the whole busy
// time: the core thread waits for the end instead, and the program still sees it. A
// spinning thread retires millions in 400 ms, even with a small share of a loaded host.
TEST(SimTargetFlashCtl, ACoreSpinningOnTheBusyBitWaitsForTheEnd) {
  Ctl c(ctl_board({{"sector_erase_ms", 400}}));
  // 1: ldr r1, [r0, #0x14]; lsls r1, r1, #31; bne 1b; bkpt #0
  const uint8_t poll[] = {0x41, 0x69, 0xC9, 0x07, 0xFC, 0xD1, 0x00, 0xBE};
  c.t.poke(kRam + 0x100, poll, sizeof poll);
  c.dbg.dhcsr(3);
  c.dbg.set_reg(0, kCtl);
  c.dbg.set_reg(15, kRam + 0x100);
  c.t.start();
  c.start(FLASHCTL_CMD_ERASE_SECTOR, 0);
  const uint64_t before = c.t.core_state().retired;
  const auto t0 = std::chrono::steady_clock::now();
  c.dbg.dhcsr(1);
  while (!c.t.core_state().halted && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  simtarget::CoreState s = c.t.core_state();
  EXPECT_EQ(c.status(), 0u);  // on the wall clock, which the board leaves at stop()
  c.t.stop();
  ASSERT_TRUE(s.halted);
  EXPECT_EQ(s.pc, kRam + 0x106);  // at the breakpoint: the loop saw the end
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_LT(s.retired - before, 200000u);
}

TEST(SimTargetFlashCtl, ErrorsWriteNothing) {
  struct Case {
    const char* what;
    uint32_t cmd, addr, len;
    bool unlock;
    uint32_t error;
  };
  const Case cases[] = {
      {"locked", FLASHCTL_CMD_PROGRAM, 0x0, 16, false, FLASHCTL_ST_ERR_LOCKED},
      {"erase in the protected range", FLASHCTL_CMD_ERASE_SECTOR, 0x8800, 0, true, FLASHCTL_ST_ERR_PROTECT},
      {"program overlapping it", FLASHCTL_CMD_PROGRAM, 0x7FF0, 0x20, true, FLASHCTL_ST_ERR_PROTECT},
      {"chip erase with a protected range", FLASHCTL_CMD_ERASE_CHIP, 0, 0, true, FLASHCTL_ST_ERR_PROTECT},
      {"program past the array", FLASHCTL_CMD_PROGRAM, 0x7FFF0, 0x20, true, FLASHCTL_ST_ERR_RANGE},
      {"program of 0 bytes", FLASHCTL_CMD_PROGRAM, 0x100, 0, true, FLASHCTL_ST_ERR_RANGE},
      {"program too long", FLASHCTL_CMD_PROGRAM, 0x0, FLASHCTL_MAX_LEN + 4, true, FLASHCTL_ST_ERR_RANGE},
      {"erase outside the array", FLASHCTL_CMD_ERASE_SECTOR, 0x80000, 0, true, FLASHCTL_ST_ERR_RANGE},
      {"unknown command", 9, 0, 0, true, FLASHCTL_ST_ERR_RANGE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Ctl c(ctl_board({{"protect", {{"base", "0x8000"}, {"size", "0x1000"}}}}));
    std::vector<uint8_t> zeros(0x80000, 0);
    ASSERT_TRUE(c.t.poke(0, zeros.data(), zeros.size()));  // all programmed: an erase would show
    if (!k.unlock) c.dbg.write32(kCtl + FLASHCTL_KEY, 0);
    c.dbg.write32(kCtl + FLASHCTL_ADDR, k.addr);
    c.dbg.write32(kCtl + FLASHCTL_SRC, kRam + 0x100);
    c.dbg.write32(kCtl + FLASHCTL_LEN, k.len);
    if (k.unlock) c.dbg.write32(kCtl + FLASHCTL_KEY, FLASHCTL_KEY_UNLOCK);
    c.dbg.write32(kCtl + FLASHCTL_CMD, k.cmd);
    EXPECT_EQ(c.status(), k.error);
    std::vector<uint8_t> now(0x80000);
    ASSERT_TRUE(c.t.peek(0, now.data(), now.size()));
    EXPECT_EQ(now, zeros);
  }
}

TEST(SimTargetFlashCtl, ProgramAndsIntoFlashAndEraseTakesThePhysicalSector) {
  Ctl c(ctl_board({{"sector_erase_ms", 0}, {"page_program_us", 0}}));
  uint8_t data[] = {0x0F, 0xF0, 0x55, 0xAA};
  c.t.poke(kRam + 0x100, data, 4);
  c.start(FLASHCTL_CMD_PROGRAM, 0x1FFE, kRam + 0x100, 4);
  EXPECT_EQ(c.status(), 0u);
  uint8_t more[] = {0xFF, 0x0F, 0xFF, 0xFF};
  c.t.poke(kRam + 0x100, more, 4);
  c.start(FLASHCTL_CMD_PROGRAM, 0x1FFE, kRam + 0x100, 4);
  EXPECT_EQ(c.byte(0x1FFE), 0x0F);
  EXPECT_EQ(c.byte(0x1FFF), 0x00);
  EXPECT_EQ(c.byte(0x2000), 0x55);
  c.start(FLASHCTL_CMD_ERASE_SECTOR, 0x27FF);  // the 2K sector 0x2000-0x27FF
  EXPECT_EQ(c.byte(0x1FFF), 0x00);
  EXPECT_EQ(c.byte(0x2000), 0xFF);
}

TEST(SimTargetFlashCtl, FaultPlanKeysTakeEffectAtRunTime) {
  Ctl c(ctl_board({{"sector_erase_ms", 0}, {"page_program_us", 0}}));
  c.t.set_fault_plan(json{{"flash_program_fail_at", "0x3010"}});
  c.start(FLASHCTL_CMD_PROGRAM, 0x3000, kRam, 0x20);
  EXPECT_EQ(c.status(), FLASHCTL_ST_ERR_PROGRAM);
  c.dbg.write32(kCtl + FLASHCTL_STATUS, FLASHCTL_ST_ERRORS);
  c.start(FLASHCTL_CMD_PROGRAM, 0x3020, kRam, 0x20);  // beside the address: fine
  EXPECT_EQ(c.status(), 0u);
  c.t.set_fault_plan(json{{"flash_never_complete", true}});
  std::vector<uint8_t> zero(16, 0);
  c.t.poke(0x4000, zero.data(), zero.size());
  c.start(FLASHCTL_CMD_ERASE_SECTOR, 0x4000);
  c.ms(1000);
  EXPECT_EQ(c.status(), FLASHCTL_ST_BUSY);
  EXPECT_EQ(c.byte(0x4000), 0);
  // A system reset ends it and locks the controller.
  c.t.set_fault_plan(json::object());
  c.dbg.write32(0xE000ED0C, 0x05FA0004);
  c.t.run_instructions(1);
  EXPECT_EQ(c.status(), 0u);
  EXPECT_EQ(c.dbg.read32(kCtl + FLASHCTL_KEY), 0u);
  c.dbg.write32(kCtl + FLASHCTL_CMD, FLASHCTL_CMD_ERASE_SECTOR);
  EXPECT_EQ(c.status(), FLASHCTL_ST_ERR_LOCKED);
  EXPECT_THROW(c.t.set_fault_plan(json{{"flash_never_complete", 1}}), simtarget::ConfigError);
}

TEST(SimTargetFlashCtl, VectorChecksumFillsWordSeven) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    Ctl c(ctl_board({{"vector_checksum", on}, {"page_program_us", 0}}));
    uint32_t words[8] = {0x20001000, 0x101, 0x201, 0x301, 0, 0, 0x7, 0x12345678};
    c.t.poke(kRam + 0x100, reinterpret_cast<uint8_t*>(words), 32);
    c.start(FLASHCTL_CMD_PROGRAM, 0, kRam + 0x100, 32);
    uint32_t w7 = 0;
    c.t.peek(28, reinterpret_cast<uint8_t*>(&w7), 4);
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += words[i];
    EXPECT_EQ(w7, on ? 0u - sum : 0x12345678u);
  }
}

TEST(SimTargetFlashCtl, CountersSumTheActivity) {
  Ctl c(ctl_board({{"sector_erase_ms", 3}, {"page_program_us", 500}, {"chip_erase_ms", 7}}));
  c.start(FLASHCTL_CMD_ERASE_SECTOR, 0);
  c.ms(4);
  c.start(FLASHCTL_CMD_PROGRAM, 0, kRam, 0x300);
  c.ms(2);
  c.start(FLASHCTL_CMD_ERASE_CHIP, 0);
  c.ms(8);
  c.dbg.write32(kCtl + FLASHCTL_KEY, 0);
  c.dbg.write32(kCtl + FLASHCTL_CMD, FLASHCTL_CMD_ERASE_CHIP);  // refused, still counted
  json n = c.counters(true);
  EXPECT_EQ(n, json::parse(R"({"erase_sectors":1,"chip_erases":1,"program_bytes":768,"commands":4,"busy_ms":11.5})"));
  EXPECT_EQ(c.counters()["commands"], 0);
  EXPECT_EQ(json::parse(bench_of(board())->at(0).flash_counters_json(false)), nullptr);
}

TEST(SimTargetFlashCtl, ConfigErrorsNameTheKey) {
  struct Case {
    json device;
    const char* key;
  };
  const Case cases[] = {
      {{{"kind", "flashctl"}, {"base", "0x40022000"}, {"flash", "flash0"}, {"bogus", 1}}, "targets[0].devices[0].bogus"},
      {{{"kind", "flashctl"}, {"base", "0x40022000"}, {"flash", "ram1"}}, "targets[0].devices[0].flash"},
      {{{"kind", "flashctl"}, {"base", "0x40022000"}}, "targets[0].devices[0].flash"},
      {{{"kind", "uart"}, {"base", "0x40022000"}}, "targets[0].devices[0].kind"},
      {{{"kind", "flashctl"}, {"base", "0x20000000"}, {"flash", "flash0"}}, "targets[0].devices[0].base"},
      {{{"kind", "flashctl"}, {"base", "0x40022010"}, {"flash", "flash0"}}, "targets[0].devices[0].base"},
      {{{"kind", "flashctl"}, {"base", "0x40022000"}, {"flash", "flash0"}, {"protect", {{"base", 0}}}},
       "targets[0].devices[0].protect.size"},
  };
  for (const Case& c : cases) {
    json t = board();
    t["devices"] = json::array({c.device});
    try {
      bench_of(t);
      ADD_FAILURE() << "accepted " << c.device.dump();
    } catch (const simtarget::ConfigError& e) {
      EXPECT_EQ(e.key(), c.key) << e.what();
    }
  }
  json t = board();
  t["faults"] = {{"flash_program_fail_at", "zero"}};
  EXPECT_THROW(bench_of(t), simtarget::ConfigError);
}

}  // namespace
