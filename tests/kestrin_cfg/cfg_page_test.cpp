// Page operations of the configuration-page tool, on heap pages of exactly their size so
// that any access past the end shows under the address sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kestrin_cfg/cfg_page.h"

namespace {

std::unique_ptr<uint8_t[]> NewPage(size_t size, const std::vector<uint8_t> &bytes = {}) {
  auto page = std::make_unique<uint8_t[]>(size);
  std::memset(page.get(), 0, size);
  if (!bytes.empty()) std::memcpy(page.get(), bytes.data(), std::min(size, bytes.size()));
  return page;
}

std::vector<uint8_t> Bytes(const uint8_t *p, size_t from, size_t to) {
  return std::vector<uint8_t>(p + from, p + to);
}

std::string PrintToString(const uint8_t *page, size_t size, std::span<const CfgParam> params,
                          bool *ok) {
  char *buf = nullptr;
  size_t len = 0;
  std::FILE *mem = open_memstream(&buf, &len);
  *ok = CfgPage_Print(mem, page, size, "\n", params);
  std::fclose(mem);
  std::string out(buf, len);
  free(buf);
  return out;
}

const std::vector<uint8_t> kMagic = {'K', 'R', 'C', 'F'};

TEST(CfgPage, AddReplacesAndRemovesRecordsInPlace) {
  auto page = NewPage(512);
  ASSERT_TRUE(CfgPage_Init(page.get(), 512));
  EXPECT_EQ(Bytes(page.get(), 0, 4), kMagic);
  ASSERT_TRUE(CfgPage_Add(page.get(), 512, 2, (const uint8_t *)"Foo", 3));
  ASSERT_TRUE(CfgPage_Add(page.get(), 512, 4, (const uint8_t *)"Bar", 3));
  EXPECT_EQ(Bytes(page.get(), 4, 15),
            (std::vector<uint8_t>{2, 3, 'F', 'o', 'o', 4, 3, 'B', 'a', 'r', 0}));
  // Setting a tag again moves it behind the others.
  ASSERT_TRUE(CfgPage_Add(page.get(), 512, 2, (const uint8_t *)"Baz", 3));
  EXPECT_EQ(Bytes(page.get(), 4, 15),
            (std::vector<uint8_t>{4, 3, 'B', 'a', 'r', 2, 3, 'B', 'a', 'z', 0}));
  // Removing a missing tag succeeds and changes nothing.
  auto before = Bytes(page.get(), 0, 512);
  EXPECT_TRUE(CfgPage_Remove(page.get(), 512, 1));
  EXPECT_EQ(Bytes(page.get(), 0, 512), before);
  EXPECT_TRUE(CfgPage_Remove(page.get(), 512, 4));
  EXPECT_EQ(Bytes(page.get(), 4, 10), (std::vector<uint8_t>{2, 3, 'B', 'a', 'z', 0}));
  for (size_t i = 10; i < 512; ++i) ASSERT_EQ(page[i], 0) << i;
}

TEST(CfgPage, AddNeedsRoomForRecordAndTerminator) {
  // A 16-byte page: magic, terminator at 4, 11 bytes after it. A value of 9 bytes fits
  // (tag, length, 9 bytes, new terminator = 12 bytes from offset 4); 10 does not.
  uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto page = NewPage(16, kMagic);
  EXPECT_FALSE(CfgPage_Add(page.get(), 16, 1, value, 10));
  EXPECT_EQ(page[4], 0);
  ASSERT_TRUE(CfgPage_Add(page.get(), 16, 1, value, 9));
  EXPECT_EQ(page[15], 0);
  EXPECT_FALSE(CfgPage_Add(page.get(), 16, 2, value, 0));
}

// Pages whose walk ends early: every operation stays inside the page, changes nothing it
// cannot do whole, and fails only where it must (no magic to trust, no end tag to add at).
struct ShortPage {
  const char *what;
  size_t size;
  std::vector<uint8_t> bytes;
  bool print_ok;
  const char *printed;
  bool remove_ok;
};

class CfgPageShort : public ::testing::TestWithParam<ShortPage> {};

TEST_P(CfgPageShort, EveryOperationStaysInside) {
  const ShortPage &c = GetParam();
  auto page = NewPage(c.size, c.bytes);
  auto before = Bytes(page.get(), 0, c.size);
  bool ok = !c.print_ok;
  EXPECT_EQ(PrintToString(page.get(), c.size, CfgParams, &ok), c.printed);
  EXPECT_EQ(ok, c.print_ok);
  EXPECT_EQ(CfgPage_Remove(page.get(), c.size, 2), c.remove_ok);
  EXPECT_FALSE(CfgPage_Add(page.get(), c.size, 2, (const uint8_t *)"X", 1));
  EXPECT_EQ(Bytes(page.get(), 0, c.size), before);
}

std::vector<uint8_t> FullOfRecords(size_t size) {
  // Records of tag 1 filling the page to its last byte, no 0 tag.
  std::vector<uint8_t> b = kMagic;
  while (b.size() + 2 <= size) {
    size_t n = std::min<size_t>(255, size - b.size() - 2);
    b.push_back(1);
    b.push_back(uint8_t(n));
    b.insert(b.end(), n, 'a');
  }
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CfgPageShort,
    ::testing::Values(ShortPage{"one byte", 1, {'K'}, false, "", false},
                      ShortPage{"two bytes", 2, {'K', 'R'}, false, "", false},
                      ShortPage{"wrong magic", 16, {'K', 'R', 'C', 'G'}, false, "", false},
                      ShortPage{"magic only", 4, kMagic, true, "", true},
                      ShortPage{"records to the end", 16, FullOfRecords(16), true,
                                "device_vendor=aaaaaaaaaa\n", true},
                      ShortPage{"length past the end", 8, {'K', 'R', 'C', 'F', 2, 9, 'a', 'b'}, true, "",
                                true},
                      ShortPage{"tag is last byte", 8, {'K', 'R', 'C', 'F', 1, 1, 'a', 2}, true,
                                "device_vendor=a\n", true}),
    [](const auto &info) {
      std::string n = info.param.what;
      for (char &ch : n)
        if (!isalnum(uint8_t(ch))) ch = '_';
      return n;
    });

TEST(CfgPage, WalkEndsAtThePageOrAtARecordRunningPastIt) {
  auto full = FullOfRecords(512);
  auto page = NewPage(512, full);
  uint8_t want = 9;
  CfgWalkResult r = CfgPage_Walk(page.get(), 512, CfgPage_TagMatches, &want);
  EXPECT_EQ(r.status, CfgWalkStatus::Unterminated);
  EXPECT_EQ(r.position, kCfgNoPosition);
  size_t offset = 0;
  EXPECT_FALSE(CfgPage_Overruns(page.get(), 512, &offset));

  auto past = NewPage(8, {'K', 'R', 'C', 'F', 2, 9, 'a', 'b'});
  r = CfgPage_Walk(past.get(), 8, CfgPage_TagMatches, &want);
  EXPECT_EQ(r.status, CfgWalkStatus::Overrun);
  EXPECT_EQ(r.position, 5u);
  EXPECT_TRUE(CfgPage_Overruns(past.get(), 8, &offset));
  EXPECT_EQ(offset, 5u);
  auto last = NewPage(8, {'K', 'R', 'C', 'F', 1, 1, 'a', 2});
  EXPECT_TRUE(CfgPage_Overruns(last.get(), 8, &offset));
  EXPECT_EQ(offset, 8u);
}

// Records of tags not in the table, a second record of a tag and bytes after the end tag
// are walked as the page holds them.
TEST(CfgPage, OtherToolsRecordsRepeatsAndTrailingBytesAreKept) {
  // 4: 01 02 "ab", 8: 7a 03 01 02 03 (another tool's), 13: 02 01 "x", 16: 01 01 "c", 19: 00,
  // 24: ff (after the end tag).
  std::vector<uint8_t> bytes = {'K', 'R', 'C', 'F', 1, 2, 'a', 'b', 0x7a, 3, 1, 2, 3,
                                2,   1,   'x', 1,   1, 'c', 0, 0, 0, 0, 0, 0xff};
  auto page = NewPage(32, bytes);
  bool ok = false;
  EXPECT_EQ(PrintToString(page.get(), 32, CfgParams, &ok), "device_vendor=ab\ndevice_name=x\ndevice_vendor=c\n");
  EXPECT_TRUE(ok);
  // Setting device_vendor removes its first record only and writes the new one where the
  // end tag was; the foreign record moves down whole, the byte after the end tag moves too.
  ASSERT_TRUE(CfgPage_Add(page.get(), 32, 1, (const uint8_t *)"Z", 1));
  EXPECT_EQ(Bytes(page.get(), 4, 21),
            (std::vector<uint8_t>{0x7a, 3, 1, 2, 3, 2, 1, 'x', 1, 1, 'c', 1, 1, 'Z', 0, 0, 0xff}));
  EXPECT_EQ(PrintToString(page.get(), 32, CfgParams, &ok), "device_name=x\ndevice_vendor=c\ndevice_vendor=Z\n");
  for (size_t i = 21; i < 32; ++i) ASSERT_EQ(page[i], 0) << i;
}

TEST(CfgPage, InitRefusesPagesTooSmallForMagicAndTerminator) {
  for (size_t size : {1u, 2u, 4u}) {
    auto page = NewPage(size);
    EXPECT_FALSE(CfgPage_Init(page.get(), size)) << size;
  }
  auto page = NewPage(8);
  EXPECT_TRUE(CfgPage_Init(page.get(), 8));
}

TEST(CfgPage, WalkReportsStopAndCompletionPositions) {
  auto page = NewPage(32, {'K', 'R', 'C', 'F', 7, 1, 'x', 9, 2, 'y', 'z', 0});
  uint8_t want = 9;
  CfgWalkResult r = CfgPage_WalkChecked(page.get(), 32, CfgPage_TagMatches, &want);
  EXPECT_EQ(r.status, CfgWalkStatus::Stopped);
  EXPECT_EQ(r.position, 8u);
  want = 3;
  r = CfgPage_WalkChecked(page.get(), 32, CfgPage_TagMatches, &want);
  EXPECT_EQ(r.status, CfgWalkStatus::Completed);
  EXPECT_EQ(r.position, 12u);
  page[0] = 'X';
  r = CfgPage_WalkChecked(page.get(), 32, CfgPage_TagMatches, &want);
  EXPECT_EQ(r.status, CfgWalkStatus::Completed);
  EXPECT_EQ(r.position, kCfgNoPosition);
}

TEST(CfgPage, PrintShowsStringsAndHexBytesOfKnownTags) {
  const CfgParam params[] = {{1, "name", CfgKindString}, {5, "key", CfgKindHex}};
  auto page = NewPage(64, {'K', 'R', 'C', 'F', 1, 2, 'a', 'b', 5, 3, 0x0A, 0xFF, 0x00,
                           200, 1, 'q', 0});
  bool ok = false;
  EXPECT_EQ(PrintToString(page.get(), 64, params, &ok), "name=ab\nkey=0xaff0\n");
  EXPECT_TRUE(ok);
}

TEST(CfgPage, ParseHex) {
  uint8_t out[255];
  size_t n = 99;
  EXPECT_EQ(CfgPage_ParseHex("0aFf", out, sizeof out, &n), CfgHexResult::Ok);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(CfgPage_ParseHex("", out, sizeof out, &n), CfgHexResult::Ok);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(CfgPage_ParseHex(std::string(510, 'a').c_str(), out, sizeof out, &n), CfgHexResult::Ok);
  EXPECT_EQ(n, 255u);
  EXPECT_EQ(CfgPage_ParseHex(std::string(512, 'a').c_str(), out, sizeof out, &n),
            CfgHexResult::BadLength);
  EXPECT_EQ(CfgPage_ParseHex("abc", out, sizeof out, &n), CfgHexResult::BadLength);
  for (const char *bad : {"zz", " 1", "+1", "0x", "1g"})
    EXPECT_EQ(CfgPage_ParseHex(bad, out, sizeof out, &n), CfgHexResult::BadDigit) << bad;
}

}  // namespace
