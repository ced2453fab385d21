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

// Pages the walks must reject without touching a byte outside them.
struct BadPage {
  const char *what;
  size_t size;
  std::vector<uint8_t> bytes;
};

class CfgPageInvalid : public ::testing::TestWithParam<BadPage> {};

TEST_P(CfgPageInvalid, EveryOperationStaysInsideAndFails) {
  const BadPage &c = GetParam();
  auto page = NewPage(c.size, c.bytes);
  auto before = Bytes(page.get(), 0, c.size);
  bool ok = true;
  EXPECT_EQ(PrintToString(page.get(), c.size, CfgParams, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(CfgPage_Remove(page.get(), c.size, 2));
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
    Pages, CfgPageInvalid,
    ::testing::Values(BadPage{"one byte", 1, {'K'}}, BadPage{"two bytes", 2, {'K', 'R'}},
                      BadPage{"magic only", 4, kMagic},
                      BadPage{"wrong magic", 16, {'K', 'R', 'C', 'G'}},
                      BadPage{"records to the end", 512, FullOfRecords(512)},
                      BadPage{"length past the end", 8, {'K', 'R', 'C', 'F', 2, 9, 'a', 'b'}},
                      BadPage{"length byte is last", 6, {'K', 'R', 'C', 'F', 2, 0}}),
    [](const auto &info) {
      std::string n = info.param.what;
      for (char &ch : n)
        if (!isalnum(uint8_t(ch))) ch = '_';
      return n;
    });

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
