// Flash arrays of the board model: bit-clearing programming, sector erase, faulting
// reads of erased units, and a backing file that a second process sees.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim_helpers.h"

using namespace simtest;

namespace {

json flash_board(const json& flash) {
  json t = board();
  t["memory"][0] = flash;
  return t;
}

TEST(SimTargetFlash, ProgrammingOnlyMovesBitsAwayFromErased) {
  struct Case {
    uint8_t erase;
    uint8_t after_5a_a5;
  };
  for (Case c : {Case{0xFF, 0x00}, Case{0x00, 0xFF}}) {
    SCOPED_TRACE(int(c.erase));
    auto b = bench_of(flash_board({{"kind", "flash"}, {"base", 0}, {"size", "64K"}, {"sectors", {"16K", "16K", "32K"}},
                                   {"erase_value", c.erase}, {"backing_file", "none"}}));
    Target& t = b->at(0);
    auto arrays = t.flash_arrays();
    ASSERT_EQ(arrays.size(), 1u);
    simtarget::FlashArray& f = *arrays[0];
    ASSERT_EQ(f.sector_count(), 3u);
    EXPECT_EQ(f.sector_offset(2), 0x8000u);
    EXPECT_EQ(f.sector_size(2), 0x8000u);
    uint8_t v = 0x5A;
    ASSERT_TRUE(f.program(0x4001, &v, 1));
    v = 0xA5;
    ASSERT_TRUE(f.program(0x4001, &v, 1));
    uint8_t out[3] = {};
    ASSERT_TRUE(t.peek(0x4000, out, 3));
    EXPECT_EQ(out[0], c.erase);
    EXPECT_EQ(out[1], c.after_5a_a5);
    EXPECT_EQ(out[2], c.erase);
    EXPECT_FALSE(f.program(0xFFFF, out, 2)) << "range leaves the array";
    ASSERT_TRUE(f.erase_sector(0x7FFF));
    ASSERT_TRUE(t.peek(0x4001, out, 1));
    EXPECT_EQ(out[0], c.erase);
    EXPECT_FALSE(f.erase_sector(0x10000));
  }
}

TEST(SimTargetFlash, ErasedReadsCanFault) {
  auto b = bench_of(flash_board({{"kind", "flash"}, {"base", 0}, {"size", "4K"}, {"fault_erased_reads", true},
                                 {"read_unit", 16}, {"backing_file", "none"}}));
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  uint8_t v = 0x12;
  ASSERT_TRUE(t.flash_arrays()[0]->program(0x13, &v, 1));
  EXPECT_EQ(d.read32(0x10), 0x12FFFFFFu);
  uint32_t ctrl = 0;
  ASSERT_EQ(t.dp_read(0, 0x4, &ctrl), simtarget::kAckOk);
  EXPECT_FALSE(ctrl & 0x20);
  ASSERT_EQ(t.ap_write(0, 0x4, 0x20), simtarget::kAckOk);
  uint32_t x;
  ASSERT_EQ(t.ap_read(0, 0xC, &x), simtarget::kAckOk);
  ASSERT_EQ(t.dp_read(0, 0x4, &ctrl), simtarget::kAckOk);
  EXPECT_TRUE(ctrl & 0x20) << "erased unit read is a bus error";
}

TEST(SimTargetFlash, BackingFileSeenByAnotherProcess) {
  char dir_template[] = "/tmp/simflashXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  json cfg = flash_board({{"kind", "flash"}, {"base", 0}, {"size", "8K"}, {"backing_file", dir + "/f.bin"}});
  {
    auto b = bench_of(cfg);
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(b->at(0).flash_arrays()[0]->program(0x100, data, 4));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 1;
      try {
        auto other = bench_of(cfg);
        uint8_t got[5] = {};
        if (other->at(0).peek(0x100, got, 5) && got[0] == 1 && got[3] == 4 && got[4] == 0xFF) code = 0;
      } catch (...) {
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Kept across runs too.
  auto again = bench_of(cfg);
  uint8_t got = 0;
  ASSERT_TRUE(again->at(0).peek(0x101, &got, 1));
  EXPECT_EQ(got, 2);

  // Without a backing_file key the flash is the process's own: nothing lands under
  // $TMPDIR and another process with the same config starts from erased flash. With
  // SIMPROBE_FLASH_DIR the file goes into that folder, named after the config.
  auto setenv_saved = [](const char* name, const char* value) {
    const char* old = getenv(name);
    std::string saved = old ? old : "";
    bool had = old != nullptr;
    if (value) setenv(name, value, 1); else unsetenv(name);
    return std::make_pair(had, saved);
  };
  auto restore = [](const char* name, const std::pair<bool, std::string>& s) {
    if (s.first) setenv(name, s.second.c_str(), 1); else unsetenv(name);
  };
  auto count_files = [&dir] {
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string().rfind("simprobe-flash-", 0) == 0;
    return files;
  };
  json dflt = cfg;
  dflt["memory"][0].erase("backing_file");
  auto tmp = setenv_saved("TMPDIR", dir.c_str());
  auto fdir = setenv_saved("SIMPROBE_FLASH_DIR", nullptr);
  {
    auto b = bench_of(dflt);
    const uint8_t data[2] = {0x5A, 0xA5};
    ASSERT_TRUE(b->at(0).flash_arrays()[0]->program(0x200, data, 2));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 1;
      try {
        auto other = bench_of(dflt);
        uint8_t got[2] = {};
        if (other->at(0).peek(0x200, got, 2) && got[0] == 0xFF && got[1] == 0xFF) code = 0;
      } catch (...) {
      }
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process saw this one's flash";
  }
  EXPECT_EQ(count_files(), 0);
  setenv("SIMPROBE_FLASH_DIR", dir.c_str(), 1);
  { auto b = bench_of(dflt); }
  restore("TMPDIR", tmp);
  restore("SIMPROBE_FLASH_DIR", fdir);
  EXPECT_EQ(count_files(), 1);
  std::filesystem::remove_all(dir);
}

// An image file gives each process the same first contents; what one process writes stays
// in it, whatever SIMPROBE_FLASH_DIR says; the file itself is never written.
TEST(SimTargetFlash, ImageFileIsEachProcessOwnStart) {
  char dir_template[] = "/tmp/simflashXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template, image = dir + "/image.bin";
  {
    std::ofstream f(image, std::ios::binary);
    f.write("\x11\x22\x33\x44\x55", 5);
  }
  json cfg = flash_board({{"kind", "flash"}, {"base", 0}, {"size", "8K"}, {"image_file", image}});
  setenv("SIMPROBE_FLASH_DIR", dir.c_str(), 1);
  for (int run = 0; run < 2; ++run) {
    auto b = bench_of(cfg);
    uint8_t got[6] = {};
    ASSERT_TRUE(b->at(0).peek(0, got, 6));
    EXPECT_EQ(std::vector<uint8_t>(got, got + 6), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0xFF})) << run;
    ASSERT_TRUE(b->at(0).flash_arrays()[0]->erase_sector(0));
  }
  unsetenv("SIMPROBE_FLASH_DIR");
  EXPECT_EQ(std::filesystem::file_size(image), 5u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += 1;
  EXPECT_EQ(files, 1) << "only the image";
  json big = flash_board({{"kind", "flash"}, {"base", 0}, {"size", "4K"}, {"image_file", image}});
  {
    std::ofstream f(image, std::ios::binary);
    f << std::string(4097, 'x');
  }
  EXPECT_THROW(bench_of(big), std::exception) << "an image larger than the region";
  std::filesystem::remove_all(dir);
}

}  // namespace
