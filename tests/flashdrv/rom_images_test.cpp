// The ECC-flash, boot-ROM-routine and IAP images on the bench boards of their parts
// (simprobe/configs/ctl3.json, ctl45.json, iap1.json, iap2.json): headers and
// descriptors against the image table, then one table of behaviours per family through
// the runner library, with the controller's command log, the ROM stand-ins' call logs
// and the register blocks' write logs as witnesses. Each case runs on the image's own
// core and on the other of cortex-m0plus and cortex-m4.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "flashdrv/ctl/ctl3_keys.h"
#include "drv_data.h"
#include "rom_rig.h"
#include "simprobe/drvrun/drvrun.h"
#include "simprobe/target/rom_standin.h"

namespace {

using namespace romrig;

// ---- Layout ----

struct Row {
  // This is the prefix key for check_rows as well as the image's name, so a new image must keep
  // its family's prefix ("ctl" or "iap") or neither layout test will look at it.
  std::string image;
  uint32_t load, cache, csize, stack, flags, dev_addr, dev_size, page;
  uint8_t empty;
  uint32_t prog_ms, erase_ms;
  // A comma-separated list of size@offset, where a size holds from its offset up to the next
  // entry. Size 0 opens a hole: in iap-2 "0x0@0x80000" follows the 512 KB of bank A, and the next
  // entry, 0x1000000 above dev_addr 0x1A000000, is bank B at 0x1B000000.
  std::string sectors;
  bool dynamic;
};

// The device address, size and page of ctl-3 are 0 because that image fills its descriptor in
// Init; the first case of ctl3_cases checks the values it publishes. The other rows carry their
// final geometry in the image.
const Row kRows[] = {
    {"ctl-3", 0x04000000, 0x04001020, 0x2C00, 0x800, 0x1C40, 0, 0, 0, 0x00, 1000, 3000, "0x0@0x0", true},
    {"ctl-4", 0x20003000, 0x20003B28, 0x3C00, 0x400, 0x1C00, 0x208000, 0x2D000, 0x200, 0x00, 1000, 3000, "0x200@0x0", false},
    {"ctl-5", 0x20003000, 0x20003B28, 0x3C00, 0x400, 0x1C00, 0x218000, 0x1E000, 0x200, 0x00, 1000, 3000, "0x200@0x0", false},
    {"iap-1", 0x10000000, 0x10000780, 0x1800, 0x200, 0x1800, 0, 0x10000, 0x40, 0xFF, 2000, 6000, "0x400@0x0", false},
    {"iap-2", 0x10000000, 0x10081000, 0x4000, 0x1000, 0x1000, 0x1A000000, 0x100000, 0x2000, 0xFF, 3000, 3000,
     "0x2000@0x0,0x10000@0x10000,0x0@0x80000,0x2000@0x1000000,0x10000@0x1010000", false},
    {"iap-3", 0x10000000, 0x10081000, 0x4000, 0x1000, 0x1000, 0x1A000000, 0x80000, 0x2000, 0xFF, 3000, 3000,
     "0x2000@0x0,0x10000@0x10000,0x0@0x40000,0x2000@0x1000000,0x10000@0x1010000", false},
    {"iap-4", 0x10000000, 0x10081000, 0x4000, 0x1000, 0x1000, 0x1A000000, 0xC0000, 0x2000, 0xFF, 3000, 3000,
     "0x2000@0x0,0x10000@0x10000,0x0@0x60000,0x2000@0x1000000,0x10000@0x1010000", false},
};


// Picks the rows whose image name starts with the family, so "ctl" covers ctl-3 to ctl-5. An image
// that can't be read ends the loop through ASSERT_EQ, and the rows after it go unchecked.
void check_rows(const std::string& family) {
  for (const Row& row : kRows) {
    if (row.image.compare(0, family.size(), family) != 0) continue;
    SCOPED_TRACE(row.image);
    drvrun::Image img;
    ASSERT_EQ(drvrun::read_image(image_path(row.image), &img), "");
    const flash_driver_header_t& h = img.hdr;
    EXPECT_EQ(h.load_addr, row.load);
    EXPECT_EQ(h.cache_addr, row.cache);
    // The stack grows down from the start of the cache, so one column serves both fields and the
    // stack occupies the row.stack bytes just below row.cache.
    EXPECT_EQ(h.stack_top, row.cache);
    EXPECT_EQ(h.cache_size, row.csize);
    EXPECT_EQ(h.stack_size, row.stack);
    EXPECT_EQ(h.flags, row.flags);
    EXPECT_EQ(bool(h.flags & FLASHDRV_CAP_DYNAMIC_FLASH_INFO), row.dynamic);
    // Code and data below the stack; in the two-bank images the stack lies elsewhere.
    if (row.cache - row.stack > row.load) EXPECT_LE(uint64_t(h.load_addr) + h.image_size, row.cache - row.stack);
    const drvrun::Descriptor& d = img.desc;
    EXPECT_EQ(d.devtype, 1);
    EXPECT_EQ(d.dev_addr, row.dev_addr);
    EXPECT_EQ(d.dev_size, row.dev_size);
    EXPECT_EQ(d.page_size, row.page);
    EXPECT_EQ(d.empty_val, row.empty);
    EXPECT_EQ(d.program_timeout_ms, row.prog_ms);
    EXPECT_EQ(d.erase_timeout_ms, row.erase_ms);
    EXPECT_EQ(drvrun::sectors_text(d), row.sectors);
    auto seg = segments(image_path(row.image));
    // This cache address marks the images with RAM in two banks. Their second segment has to start
    // at the bottom of the stack: 0x10081000 - 0x1000 = 0x10080000. The size is asserted first
    // because seg[1] is indexed next.
    if (row.cache == 0x10081000) {
      ASSERT_EQ(seg.size(), 2u);
      EXPECT_EQ(seg[1][0], 0x10080000u);
      EXPECT_EQ(seg[1][1], 0u);
    } else {
      EXPECT_EQ(seg.size(), 1u);
    }
  }
}

TEST(CtlLayout, HeadersAndDescriptorsFollowTheImageTable) { check_rows("ctl"); }
TEST(IapLayout, HeadersAndDescriptorsFollowTheImageTable) { check_rows("iap"); }

// ---- Behaviour ----

struct Case {
  std::string name;
  std::string image;
  std::string config;
  std::function<void(json&)> shape;  // changes to the board
  // Gets a rig that has already started, so Init has run and its calls are still in the logs
  // unless the case takes them out first.
  std::function<void(Rig&)> run;
};

// Builds a new board and rig for each pairing of case and core, so flash contents, logs and
// injected call numbers don't carry over. A rig that fails to start ends the whole function, while
// a failed ASSERT inside c.run leaves just that case.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    for (const char* cpu : {"cortex-m0plus", "cortex-m4"}) {
      SCOPED_TRACE(c.name + " on " + cpu);
      json cfg = board(c.config);
      // The changes must be made before the rig is built, since Init already runs against this
      // board when the rig starts. A null shape leaves the configuration as it was loaded.
      if (c.shape) c.shape(cfg);
      Rig r(c.image, cfg, cpu);
      ASSERT_TRUE(r.ok) << r.start_error;
      c.run(r);
    }
}

// ctl-3: the marker controller "fmc" and the geometry routine "rom".
std::vector<Case> ctl3_cases() {
  std::vector<Case> v;
  // Makes a board change that forces one status on the numbered controller call. Calls count from
  // 1 and include the initialise that Init sends, so the first command of a case is call 2.
  auto inject = [](int call, uint32_t status) {
    // The inner lambda captures by value because it runs from run_cases, long after the arguments
    // of inject are gone.
    return [=](json& c) { device(c, "fmc")["inject"] = json::array({{{"call", call}, {"status", status}}}); };
  };
  v.push_back({"Init publishes the ROM's geometry, 0xA0000 as 0x9DE00", "ctl-3", "ctl3", nullptr, [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 0u);
                 EXPECT_EQ(r.d().dev_addr, 0u);
                 // 0x9DE00 is 1263 pages of 0x200 bytes, 0x2200 bytes less than the 0xA0000 the
                 // ROM reports. Later cases rely on it as the first address past the flash.
                 EXPECT_EQ(r.d().dev_size, 0x9DE00u);
                 EXPECT_EQ(r.d().page_size, 0x200u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x200@0x0");
                 EXPECT_EQ(r.s->variant_name(), r.d().name);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 1u);
                 EXPECT_EQ(l[0].args[2], 0u);
                 auto w = r.regs("sys");
                 // The order is the point here: the key register is written before the clock
                 // register. More writes may follow, hence GE and not EQ.
                 ASSERT_GE(w.size(), 2u);
                 EXPECT_EQ(w[0].addr, CTL3_SYSCTL_KEY_REG);
                 EXPECT_EQ(w[0].value, CTL3_SYSCTL_KEY);
                 EXPECT_EQ(w[1].addr, CTL3_CLOCK_REG);
                 EXPECT_EQ(w[1].value, 8u);
               }});
  v.push_back({"a geometry of its own stands as the ROM gives it", "ctl-3", "ctl3",
               [](json& c) { device(c, "rom")["flash_base"] = "0x8000", device(c, "rom")["flash_size"] = "0x40000"; },
               [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 0u);
                 // A base other than 0 and a size other than 0xA0000 must come through unchanged,
                 // which shows that the reduction to 0x9DE00 belongs to that one geometry.
                 EXPECT_EQ(r.d().dev_addr, 0x8000u);
                 EXPECT_EQ(r.d().dev_size, 0x40000u);
               }});
  v.push_back({"a geometry outside the flash window fails Init", "ctl-3", "ctl3",
               [](json& c) { device(c, "rom")["flash_base"] = "0x90000", device(c, "rom")["flash_size"] = "0x20000"; },
               [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 1u);
                 // After a failed Init a command isn't carried out: it answers status 0x40 and
                 // hands back Init's result, here 1, as its value. The range that caused it,
                 // 0x90000 + 0x20000, ends at 0xB0000.
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x90000, 0, 1), 0x40, 1);
                 EXPECT_TRUE(r.log("fmc").size() <= 1u);  // the initialise only
               }});
  v.push_back({"200 KB erase in four chunks of 51200 bytes", "ctl-3", "ctl3", nullptr, [](Rig& r) {
                 // Reading a log also empties it. This call throws away the initialise command, so
                 // the count below covers the erase alone.
                 r.log("fmc");
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0, 0, 400), 0, 0);
                 Log l = r.log("fmc");
                 ASSERT_EQ(l.size(), 4u);
                 // 400 sectors of 512 bytes are 204800 bytes, or 4 x 51200. Word 1 is the first
                 // byte of a chunk and word 2 its last, inclusive: the second chunk runs from
                 // 51200 to 102399.
                 for (uint32_t i = 0; i < 4; ++i) {
                   EXPECT_EQ(l[i].word0, 4u);
                   EXPECT_EQ(l[i].word1, i * 51200);
                   EXPECT_EQ(l[i].word2, i * 51200 + 51199);
                 }
               }});
  v.push_back({"a 100-byte program fills its page with zeros; hash and dump agree", "ctl-3", "ctl3", nullptr,
               [](Rig& r) {
                 Bytes h = pattern(100, 1);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0, 0, 2), 0, 0);
                 expect(r.program(0x200, h), 0, 0);
                 Bytes page = h;
                 page.resize(512, 0);
                 // A hash reply is the word 0x01000001 followed by one FNV-1a value per sector.
                 // The value covers all 512 bytes, so it matches only if the 412 bytes after the
                 // data were really programmed as zeros.
                 EXPECT_EQ(r.hash(0x200, 1), (std::vector<uint32_t>{0x01000001, fnv1a(page.data(), 512)}));
                 Bytes back(512);
                 ASSERT_TRUE(r.s->read(0x200, back.data(), back.size()));
                 EXPECT_EQ(back, page);
               }});
  v.push_back({"erasing the first page and closing writes zeros there; programming it keeps the data", "ctl-3",
               "ctl3", nullptr, [](Rig& r) {
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0, 0, 2), 0, 0);
                 // Close is what fills a first page left erased. Without that write the read below
                 // would hit erased ECC flash instead of returning zeros.
                 expect(r.cmd(FLASH_CMD_CLOSE), 0, 0);
                 Bytes z(512);
                 ASSERT_TRUE(r.s->read(0, z.data(), z.size()));  // readable: programmed with zeros
                 EXPECT_EQ(z, Bytes(512, 0));
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0, 0, 1), 0, 0);
                 Bytes d = pattern(512, 2);
                 expect(r.program(0, d), 0, 0);
                 // The counterpart of the close above: the first page was programmed after its
                 // erase, so ending the session must not put zeros over the data.
                 expect(r.cmd(FLASH_CMD_TERMINATE), 0, 0);
                 EXPECT_EQ(r.peek(0, 512), d);
               }});
  v.push_back({"Verify names the first differing word or byte, 1 for address 0", "ctl-3", "ctl3", nullptr,
               [](Rig& r) {
                 Bytes d = pattern(40, 3);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0, 0, 1), 0, 0);
                 expect(r.program(0, d), 0, 0);
                 // Whole words are compared first and the tail by bytes. Offset 21 is reported as
                 // its word, 20; offset 38 of 39 bytes lies in the 3-byte tail and is reported
                 // exactly; offset 39 of 40 is in a full word, so 36. A difference in word 0 gives
                 // 1, since 0 is the value of a match.
                 struct { size_t at; uint32_t len, want; } rows[] = {{1, 40, 1}, {21, 40, 20}, {38, 39, 38}, {39, 40, 36}};
                 for (auto& row : rows) {
                   Bytes bad = d;
                   bad[row.at] ^= 0x5A;
                   bad.resize(row.len);
                   expect(r.verify(0, bad), 1, row.want);
                 }
                 d.resize(39);
                 expect(r.verify(0, d), 0, 0);
               }});
  // Call 1 is the initialise and passes; call 2 is the erase itself, which is where the injected
  // status arrives.
  v.push_back({"a controller status with the failure bit fails the command", "ctl-3", "ctl3", inject(2, 1),
               [](Rig& r) { expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x400, 0, 1), 1, 1); }});
  v.push_back({"a failing initialise fails Init with 1", "ctl-3", "ctl3", inject(1, 1), [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 1u);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0, 0, 1), 0x40, 1);
               }});
  v.push_back({"an address outside the flash fails before any command", "ctl-3", "ctl3", nullptr, [](Rig& r) {
                 r.log("fmc");
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0xA0000, 0, 1), 1, 1);
                 // Chosen to overflow: 0x800000 sectors of 0x200 bytes are exactly 2^32, which is
                 // 0 in 32 bits, and 0xFFFFFE00 plus one sector wraps to 0 too. A bounds check on
                 // the wrapped sum alone would let this through.
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0xFFFFFE00, 0, 0x800000), 1, 1);
                 expect(r.program(0x9DE00, pattern(16, 4)), 1, 1);
                 EXPECT_TRUE(r.log("fmc").empty());
                 // A count past the end stops at the end of the flash.
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x9DC00, 0, 0x800000), 0, 0);
                 Log l = r.log("fmc");
                 ASSERT_EQ(l.size(), 1u);
                 EXPECT_EQ(l[0].word2, 0x9DDFFu);
               }});
  return v;
}

TEST(Ctl3, Behaviour) { run_cases(ctl3_cases()); }

// ctl-4 and ctl-5 on one board: the ROM at 0 carries both routine pairs.
std::vector<Case> ctl45_cases() {
  std::vector<Case> v;
  for (int n : {4, 5}) {
    const std::string img = "ctl-" + std::to_string(n);
    // The end is exclusive and equals dev_addr + dev_size of the image's row: 0x208000 + 0x2D000 =
    // 0x235000 and 0x218000 + 0x1E000 = 0x236000. The case lambdas copy these values because the
    // loop is over by the time they run.
    const uint32_t base = n == 4 ? 0x208000 : 0x218000, end = n == 4 ? 0x235000 : 0x236000;
    const uint32_t rd = n == 4 ? simtarget::rom::kRead4 : simtarget::rom::kRead5;
    const uint32_t pr = n == 4 ? simtarget::rom::kProgram4 : simtarget::rom::kProgram5;
    v.push_back({img + ": erase, program, verify 700, hash and read back", img, "ctl45", nullptr,
                 [=](Rig& r) {
                   expect(r.cmd(FLASH_CMD_ERASE_SECTOR, base, 0, 2), 0, 0);
                   Bytes z(1024);
                   ASSERT_TRUE(r.s->read(base, z.data(), z.size()));
                   EXPECT_EQ(z, Bytes(1024, 0));
                   Bytes d = pattern(1024, unsigned(n));
                   expect(r.program(base, d), 0, 0);
                   r.rom();
                   // 700 bytes go to the ROM as 512 + 188, so two read calls are expected, the
                   // second at base + 512. Argument 1 is the flash address and argument 2 the
                   // length.
                   expect(r.verify(base, Bytes(d.begin(), d.begin() + 700)), 0, 0);
                   RomLog l = r.rom();
                   ASSERT_EQ(l.size(), 2u);
                   EXPECT_EQ(l[0].entry, rd);
                   EXPECT_EQ(l[0].args[2], 512u);
                   EXPECT_EQ(l[1].args[2], 188u);
                   EXPECT_EQ(l[1].args[1], base + 512);
                   EXPECT_EQ(r.hash(base, 2),
                             (std::vector<uint32_t>{0x01000001, fnv1a(d.data(), 512), fnv1a(d.data() + 512, 512)}));
                   Bytes back(1024);
                   ASSERT_TRUE(r.s->read(base, back.data(), back.size()));
                   EXPECT_EQ(back, d);
                   Bytes bad = d;
                   bad[600] ^= 1;
                   // Unlike ctl-3, these images don't say where the difference is: the value is
                   // 0xFFFFFFFF although byte 600 differs.
                   expect(r.verify(base, bad), 1, 0xFFFFFFFF);
                 }});
    v.push_back({img + ": a short count programs a whole page of the buffer", img, "ctl45", nullptr, [=](Rig& r) {
                   Bytes d = pattern(512, 7);
                   r.rom();
                   // The rig puts all 512 bytes in the buffer but passes a count of 100. The bytes
                   // after the count reach the flash as they stand in the buffer, where ctl-3
                   // would pad with zeros.
                   expect(r.program(base, d, 100), 0, 0);
                   RomLog l = r.rom();
                   ASSERT_EQ(l.size(), 2u);  // the page, then the frame's Verify of 100 bytes
                   EXPECT_EQ(l[1].args[2], 100u);
                   EXPECT_EQ(l[0].entry, pr);
                   EXPECT_EQ(l[0].args[2], 512u);
                   EXPECT_EQ(r.peek(base, 512), d);
                 }});
    v.push_back({img + ": ROM statuses pass in their low 16 bits", img, "ctl45",
                 [](json& c) { device(c, "rom")["inject"] = json::array({{{"call", 1}, {"status", "0x12345"}}}); },
                 [=](Rig& r) { expect(r.cmd(FLASH_CMD_ERASE_SECTOR, base, 0, 1), 1, 0x2345); }});
    v.push_back({img + ": an address outside the area fails before any ROM call", img, "ctl45", nullptr,
                 [=](Rig& r) {
                   expect(r.program(end, pattern(512, 8)), 1, 1);
                   // One page from 0xFFFFFE00 ends at 2^32 and wraps to 0, so this guards the
                   // range check against overflow.
                   expect(r.program(0xFFFFFE00, pattern(512, 8)), 1, 1);
                   expect(r.cmd(FLASH_CMD_ERASE_SECTOR, end - 512, 0, 2), 1, 1);  // the first page goes, then stop
                   RomLog l = r.rom();
                   // The single call is the erase of the page at end - 512; the two refused
                   // programs left no trace in the log.
                   EXPECT_EQ(l.size(), 1u);
                 }});
  }
  return v;
}

TEST(Ctl45, Behaviour) { run_cases(ctl45_cases()); }

// The IAP images: "rom" is the stand-in, its log words the command block.
std::vector<uint32_t> block(const simtarget::Target::RomCall& c, size_t n) {
  // Takes just the first n words, as the commands differ in length: a case compares 3 for the
  // iap-1 blank check and 5 for its copy.
  return std::vector<uint32_t>(c.words, c.words + n);
}

std::vector<Case> iap_cases() {
  std::vector<Case> v;
  const Bytes vectors = [] {
    Bytes b = pattern(1024, 9);
    // Word 7 is wrong on purpose, so that the driver has something to replace. The other seven
    // words add up to 0x100010C1.
    const uint32_t w[8] = {0x10001000, 0x000000C1, 0, 0, 0, 0, 0, 0x12345678};
    memcpy(b.data(), w, sizeof w);
    return b;
  }();
  v.push_back({"iap-1: program the vector page; word 7 sums the vectors to 0", "iap-1", "iap1", nullptr,
               [=](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 0u);
                 auto init = r.regs("flashctrl");
                 ASSERT_EQ(init.size(), 1u);
                 EXPECT_EQ(init[0].value, 0u);
                 r.regs("syscon");
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0, 0, 1), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 1u);  // already blank: the blank check only
                 EXPECT_EQ(block(l[0], 3), (std::vector<uint32_t>{53, 0, 0}));
                 expect(r.program(0, vectors), 0, 0);
                 Bytes f = r.peek(0, 1024);
                 uint32_t w7;
                 memcpy(&w7, f.data() + 28, 4);
                 // The two's complement of the sum of words 0 to 6: 0x100000000 - 0x100010C1 =
                 // 0xEFFFEF3F. The driver puts it in place of the 0x12345678 it was given.
                 EXPECT_EQ(w7, 0xEFFFEF3Fu);
                 expect(r.verify(0, vectors), 0, 0);  // the wrong word 7 is skipped
                 l = r.rom();
                 // 1024 bytes in pieces of 64 make 16 pairs of calls. The log is taken after the
                 // verify, so an exact 32 also shows that verify makes no ROM call. Entry 3 is the
                 // copy of the second piece, hence the 0x40 on both addresses.
                 ASSERT_EQ(l.size(), 32u);  // 16 pieces: prepare and copy
                 EXPECT_EQ(block(l[3], 5), (std::vector<uint32_t>{51, 0x40, 0x10000780 + 0x40, 64, 24000}));
                 auto w = r.regs("syscon");
                 ASSERT_EQ(w.size(), 2u);  // erase and program each write 0 first
                 EXPECT_EQ(w[0].addr, 0x40048240u);
                 EXPECT_EQ(w[0].value, 0u);
               }});
  v.push_back({"iap-1: a sector that is not blank is prepared and erased; statuses come + 10200", "iap-1", "iap1",
               [](json& c) {
                 // The numbers count from the start of the rig: the program makes calls 1 and 2
                 // (prepare, copy), the first erase 3 to 5 (blank check, prepare, erase), and the
                 // second erase starts at 6. An added ROM call in the driver would shift them.
                 device(c, "rom")["inject"] = json::array({{{"call", 6}, {"status", 8}}, {{"call", 7}, {"status", 9}}});
               },
               [](Rig& r) {
                 expect(r.program(0x400, pattern(64, 1)), 0, 0);
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x400, 0, 2), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 3u);
                 EXPECT_EQ(l[0].status, 8u);
                 EXPECT_EQ(l[0].words[0], 53u);
                 // One command covers the range: two sectors from 0x400 are sectors 1 to 2 of 1 KB
                 // each.
                 EXPECT_EQ(block(l[2], 4), (std::vector<uint32_t>{52, 1, 2, 24000}));
                 EXPECT_EQ(r.peek(0x400, 64), Bytes(64, 0xFF));
                 // call 6: the blank check of a blank sector says "not blank", call 7: the prepare fails
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x800, 0, 1), 1, 10209);
               }});
  v.push_back({"iap-1: a count of 0 copies nothing; a short piece leaves the rest erased", "iap-1", "iap1", nullptr,
               [](Rig& r) {
                 r.rom();
                 expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0, r.buf(), 0), 0, 0);
                 EXPECT_TRUE(r.rom().empty());
                 // The buffer is filled with 0x00 first so that leftovers can't pass for padding:
                 // the 54 bytes after the data must read 0xFF because the driver put them there.
                 Bytes junk(64, 0x00), d = pattern(10, 2);
                 ASSERT_TRUE(r.s->write(r.buf(), junk.data(), junk.size()));
                 expect(r.program(0x800, d), 0, 0);
                 Bytes f = r.peek(0x800, 64), want = d;
                 want.resize(64, 0xFF);
                 EXPECT_EQ(f, want);
               }});
  v.push_back({"iap-2: erase, program and read back across the 8 KB and 64 KB sectors", "iap-2", "iap2", nullptr,
               [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 0u);
                 Bytes p = pattern(72 * 1024, 5);
                 r.board.target->poke(0x1A00E000, p.data(), 16);  // not blank
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A00E000, 0, 2), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 3u);
                 // 0xE000 / 0x2000 = 7 is the last 8 KB sector and 8 the first of 64 KB, so a
                 // count of 2 spans 72 KB. The words are command, first sector, last sector and
                 // bank, with 0 for bank A.
                 EXPECT_EQ(block(l[0], 4), (std::vector<uint32_t>{53, 7, 8, 0}));
                 EXPECT_EQ(block(l[1], 4), (std::vector<uint32_t>{50, 7, 8, 0}));
                 EXPECT_EQ(block(l[2], 5), (std::vector<uint32_t>{52, 7, 8, 12000, 0}));
                 // Nine programs of 8 KB, the first filling sector 7 and the other eight sector 8,
                 // prove that the address is mapped to the right sector on both sides of the size
                 // change.
                 for (size_t off = 0; off < p.size(); off += 0x2000) {
                   Bytes part(p.begin() + off, p.begin() + off + 0x2000);
                   expect(r.program(0x1A00E000 + uint32_t(off), part), 0, 0);
                 }
                 EXPECT_EQ(r.peek(0x1A00E000, uint32_t(p.size())), p);
                 // A count of 2 from sector 8 checks sectors 8 and 9 of bank A.
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A010000, 0, 2), 0, 0);
                 l = r.rom();
                 ASSERT_GE(l.size(), 1u);
                 EXPECT_EQ(block(l[0], 4), (std::vector<uint32_t>{53, 8, 9, 0}));
               }});
  v.push_back({"iap-2: bank B from its first byte: two copies into sector 0, then boot bank B", "iap-2", "iap2",
               nullptr, [](Rig& r) {
                 Bytes q = pattern(8192, 6);
                 r.rom();
                 expect(r.program(0x1B000000, q), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 5u);
                 EXPECT_EQ(block(l[0], 4), (std::vector<uint32_t>{50, 0, 0, 1}));
                 EXPECT_EQ(block(l[1], 6), (std::vector<uint32_t>{51, 0x1B000000, r.buf(), 4096, 12000, 1}));
                 EXPECT_EQ(block(l[3], 6), (std::vector<uint32_t>{51, 0x1B001000, r.buf() + 4096, 4096, 12000, 1}));
                 EXPECT_EQ(block(l[4], 3), (std::vector<uint32_t>{60, 1, 12000}));
                 EXPECT_EQ(l[4].boot_bank, 1u);
                 EXPECT_EQ(r.peek(0x1B000000, 8192), q);
                 // Bank B's first sector hashes as the complement of what it holds (never as
                 // unchanged, nor as erased when it is not); the sector after it as it is.
                 const Bytes erased(8192, 0xFF);
                 EXPECT_EQ(r.hash(0x1B000000, 2),
                           (std::vector<uint32_t>{0x01000001, ~fnv1a(q.data(), 8192), fnv1a(erased.data(), 8192)}));
                 Bytes bad = q;
                 bad[29] ^= 0xFF;
                 expect(r.verify(0x1B000000, bad), 0, 0);  // bytes 28-31 are not compared
                 // Byte 29 is still wrong at this point. Byte 32 is the first after the skipped
                 // word, so the comparison must pick up again right there.
                 bad[32] ^= 0xFF;
                 expect(r.verify(0x1B000000, bad), 1, 10);
               }});
  v.push_back({"iap-2: addresses past the highest sector fail before any ROM call", "iap-2", "iap2", nullptr,
               [](Rig& r) {
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A080000, 0, 1), 1, 1);
                 expect(r.program(0x1A080000, pattern(8192, 1)), 1, 1);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A100000, 0, 1), 1, 1);
                 // 0x1A070000 is sector 14, the last of bank A, and the second sector would lie
                 // beyond it. The whole range is checked first, so sector 14 isn't erased either,
                 // whereas ctl-4 and ctl-5 erase up to the edge and then stop.
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A070000, 0, 2), 1, 1);
                 EXPECT_TRUE(r.rom().empty());
               }});
  v.push_back({"iap-2: EraseChip erases bank A, then bank B", "iap-2", "iap2", nullptr, [](Rig& r) {
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 RomLog l = r.rom();
                 // Prepare and erase for each bank, with sectors 0 to 14 (eight of 8 KB, seven of
                 // 64 KB). No blank check comes first, unlike in the sector erase.
                 ASSERT_EQ(l.size(), 4u);
                 EXPECT_EQ(block(l[0], 4), (std::vector<uint32_t>{50, 0, 14, 0}));
                 EXPECT_EQ(block(l[1], 5), (std::vector<uint32_t>{52, 0, 14, 12000, 0}));
                 EXPECT_EQ(block(l[2], 4), (std::vector<uint32_t>{50, 0, 14, 1}));
                 EXPECT_EQ(block(l[3], 5), (std::vector<uint32_t>{52, 0, 14, 12000, 1}));
               }});
  v.push_back({"iap-2: a short program pads its 4 KB piece with 0xFF", "iap-2", "iap2", nullptr, [](Rig& r) {
                 Bytes junk(4096, 0x00), d = pattern(100, 3);
                 ASSERT_TRUE(r.s->write(r.buf(), junk.data(), junk.size()));
                 expect(r.program(0x1A002000, d), 0, 0);
                 Bytes want = d;
                 // The padding goes to the end of the 4 KB piece, not of the 8 KB page, and it
                 // must be 0xFF although the buffer held 0x00 there.
                 want.resize(4096, 0xFF);
                 EXPECT_EQ(r.peek(0x1A002000, 4096), want);
               }});
  v.push_back({"iap-2: a failing initialise fails every command with STATUS 0x40", "iap-2", "iap2",
               [](json& c) { device(c, "rom")["inject"] = json::array({{{"call", 1}, {"status", 11}}}); },
               [](Rig& r) {
                 // Call 1 is made by Init itself, and its status comes back unchanged as Init's
                 // result, without the 10200 that iap-1 adds to its command statuses.
                 EXPECT_EQ(r.s->init_result(), 11u);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A000000, 0, 1), 0x40, 11);
                 expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0x1A000000, r.buf(), 16), 0x40, 11);
               }});
  v.push_back({"iap-3 on its shrunken banks: sector 10 is the last", "iap-3", "iap2",
               [](json& c) {
                 for (const char* b : {"bank_a", "bank_b"}) {
                   json& m = region(c, b);
                   m["size"] = "256K";
                   // Eight sectors of 8 KB and three of 64 KB give 64 + 192 = 256 KB, matching the
                   // size set above. Sector 10 then starts at 0x30000, and 0x40000 is the first
                   // offset past the bank.
                   m["sectors"] = json::array({"8K", "8K", "8K", "8K", "8K", "8K", "8K", "8K", "64K", "64K", "64K"});
                 }
               },
               [](Rig& r) {
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A030000, 0, 1), 0, 0);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1A040000, 0, 1), 1, 1);
               }});
  return v;
}

TEST(Iap, Behaviour) { run_cases(iap_cases()); }

// ---- Bad input ----

TEST(RomBench, ErasedEccUnitReadEndsTheRun) {
  json c = board("iap1");
  // With ECC on, erased flash can't be read on the board; nothing has been programmed at 0x400, so
  // the verify below has to hit it.
  region(c, "flash")["ecc"] = true;
  Rig r("iap-1", c);
  ASSERT_TRUE(r.ok) << r.start_error;
  Bytes d(64, 0);
  ASSERT_TRUE(r.s->write(r.buf(), d.data(), d.size()));
  drvrun::Reply rep;
  // The error text comes back from command() itself rather than as a status in the reply. rfind
  // with position 0 is a prefix test, so more text may follow the address.
  EXPECT_EQ(r.s->command(FLASH_CMD_VERIFY, 0x400, r.buf(), 64, &rep).rfind("read of an erased ECC unit at 0x00000400", 0), 0u);
}

TEST(RomBench, NewKeysAreChecked) {
  struct Bad {
    std::string config;
    std::function<void(json&)> shape;
    // The path the error must name. The indexes follow the order of devices in the configuration:
    // in ctl3 "fmc" is 0 and "rom" 1, in iap2 and ctl45 "rom" is 0. Reordering a file changes
    // them.
    std::string key;
  };
  const Bad bad[] = {
      {"ctl3", [](json& c) { device(c, "rom")["flash_sise"] = 1; }, "targets[0].devices[1].flash_sise"},
      {"ctl3", [](json& c) { device(c, "rom")["flash_size"] = "x"; }, "targets[0].devices[1].flash_size"},
      {"ctl3", [](json& c) { device(c, "rom")["rom"]["base"] = "0x03000100"; }, "targets[0].devices[1].rom.base"},
      {"ctl3", [](json& c) { device(c, "rom")["rom"]["base"] = "0x02000000"; }, "targets[0].devices[1].rom"},
      {"ctl3", [](json& c) { device(c, "rom").erase("rom"); }, "targets[0].devices[1].rom"},
      {"ctl3", [](json& c) { device(c, "fmc")["inject"] = json::array({{{"call", 0}, {"status", 1}}}); },
       "targets[0].devices[0].inject[0].call"},
      {"ctl3", [](json& c) { device(c, "fmc")["inject"] = json::array({{{"call", 1}, {"status", 1}, {"words", {1}}}}); },
       "targets[0].devices[0].inject[0].words"},
      {"ctl3", [](json& c) { region(c, "flash")["ecc"] = false; }, "targets[0].devices[0].flash"},
      {"ctl3", [](json& c) { region(c, "flash")["erase_value"] = "0xFF"; }, "targets[0].memory[0].erase_value"},
      {"ctl3", [](json& c) { region(c, "flash")["ecc"] = "yes"; }, "targets[0].memory[0].ecc"},
      {"iap2", [](json& c) { device(c, "rom")["flash_b"] = "ram"; }, "targets[0].devices[0].flash_b"},
      {"iap2", [](json& c) { device(c, "rom")["flash_b"] = "bank_a"; }, "targets[0].devices[0].flash_b"},
      {"ctl45", [](json& c) { device(c, "rom")["rom"]["size"] = "4K"; }, "targets[0].devices[0].rom"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.key);
    // Each entry starts from a board that is otherwise unchanged, so the one edited key is what
    // make_board has to complain about.
    json c = board(b.config);
    b.shape(c);
    drvrun::Board out;
    std::string err = drvrun::make_board(c, "", "", &out);
    // The colon closes the path: an error about "devices[1].rom.base" can't satisfy an entry that
    // expects "devices[1].rom".
    EXPECT_EQ(err.rfind(b.key + ":", 0), 0u) << err;
  }
}

}  // namespace
