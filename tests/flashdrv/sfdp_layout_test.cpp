// flashdrv-sfdp-1's file against its row of the image table: header and stored
// descriptor (Init rewrites the descriptor later, so the stored one is the row's).
#include <gtest/gtest.h>

#include "simprobe/drvrun/drvrun.h"

namespace {

TEST(FlashdrvSfdpLayout, HeaderAndStoredDescriptorFollowTheRow) {
  drvrun::Image img;
  ASSERT_EQ(drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-sfdp-1.elf", &img), "");
  const flash_driver_header_t& h = img.hdr;
  EXPECT_EQ(h.version, 0x0020);
  EXPECT_EQ(h.load_addr, 0x20000000u);
  EXPECT_EQ(h.cache_addr, 0x200057D8u);
  EXPECT_EQ(h.stack_top, 0x200057D8u);
  EXPECT_EQ(h.cache_size, 0x8000u);
  EXPECT_EQ(h.stack_size, 0x2000u);
  EXPECT_EQ(h.flags, 0x1040u);
  EXPECT_LE(h.load_addr + h.image_size, h.cache_addr - h.stack_size) << "code and data fit below the stack";
  EXPECT_EQ(h.entry & 1u, 1u);
  const drvrun::Descriptor& d = img.desc;
  EXPECT_EQ(d.version, 0x2101);
  EXPECT_EQ(d.devtype, 10);
  EXPECT_EQ(d.dev_addr, 0x60000000u);
  EXPECT_EQ(d.dev_size, 0x400000u);
  EXPECT_EQ(d.page_size, 0x100u);
  EXPECT_EQ(d.page_log2, 0u);
  EXPECT_EQ(d.empty_val, 0xFF);
  EXPECT_EQ(d.program_timeout_ms, 3000u);
  EXPECT_EQ(d.erase_timeout_ms, 6000u);
  EXPECT_EQ(drvrun::sectors_text(d), "0x10000@0x0");
  EXPECT_EQ(h.load_addr + h.image_size, h.flash_info_addr + d.bytes) << "the descriptor ends the image";
}

}  // namespace

namespace {

// flashdrv-sfdp-2's row: all but image_size, which the build decides. Code, data and
// the stack fit below cache_addr.
TEST(FlashdrvSfdpLayout, Sfdp2HeaderAndStoredDescriptorFollowTheRow) {
  drvrun::Image img;
  ASSERT_EQ(drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-sfdp-2.elf", &img), "");
  const flash_driver_header_t& h = img.hdr;
  EXPECT_EQ(h.version, 0x0020);
  EXPECT_EQ(h.load_addr, 0x20000000u);
  EXPECT_EQ(h.cache_addr, 0x20004478u);
  EXPECT_EQ(h.stack_top, 0x20004478u);
  EXPECT_EQ(h.cache_size, 0x8000u);
  EXPECT_EQ(h.stack_size, 0x1000u);
  EXPECT_EQ(h.flags, 0x1C40u);
  EXPECT_LE(h.load_addr + h.image_size, h.cache_addr - h.stack_size) << "code and data fit below the stack";
  const drvrun::Descriptor& d = img.desc;
  EXPECT_EQ(d.version, 0x2101);
  EXPECT_EQ(d.devtype, 5);
  EXPECT_EQ(d.dev_addr, 0x08000000u);
  EXPECT_EQ(d.dev_size, 0u);
  EXPECT_EQ(d.page_size, 0u);
  EXPECT_EQ(d.page_log2, 0u);
  EXPECT_EQ(d.empty_val, 0xFF);
  EXPECT_EQ(d.program_timeout_ms, 1000u);
  EXPECT_EQ(d.erase_timeout_ms, 3000u);
  EXPECT_EQ(drvrun::sectors_text(d), "0x0@0x0");
  EXPECT_EQ(h.load_addr + h.image_size, h.flash_info_addr + d.bytes) << "the descriptor ends the image";
}

}  // namespace
