// bootscribe transfers in-process against a socket-pair firmware: checksums, fill patterns,
// the buffer cycle of a flash transfer, the hex encoder's tail word and the page-by-page
// fallback for a buffer size that is not a multiple of the page size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootscribe/bootscribe.h"
#include "fake_firmware.h"

namespace {

// The sum is taken over little-endian 32-bit words, and a short last word is filled up with FF
// bytes rather than zeros. For 1, 2, 3, 4, 5 the words are 0x04030201 and 0xFFFFFF05, which add up
// modulo 2^32 to 0x04030106. An empty block sums to 0.
TEST(BootscribeTransfer, BurstChecksum) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t sum;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 0x04030106u},
      {{1, 2, 3, 4}, 0x04030201u},
      {{}, 0},
      {{0xAA}, 0xFFFFFFAAu},
      {{0x11, 0x22, 0x33}, 0xFF332211u},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 0xFFFF0000u},  // wraps modulo 2^32
  };
  for (const Case& c : cases)
    EXPECT_EQ(calcChecksum(static_cast<uint32_t>(c.bytes.size()), c.bytes.data()), c.sum) << c.bytes.size();
}

// The result is the two's complement of the sum of the first seven words, so those seven plus the
// checksum give 0. Here they add up to 0x2000162E, whose negation is 0xDFFFE9D2. The eighth word,
// 0x12345678, has no part in the sum.
TEST(BootscribeTransfer, VectorChecksumWord) {
  const uint32_t words[8] = {0x20001000, 0x101, 0x105, 0x107, 0x109, 0x10B, 0x10D, 0x12345678};
  uint8_t block[32];
  memcpy(block, words, sizeof block);  // little-endian host
  EXPECT_EQ(calcTargetChecksum(block), 0xDFFFE9D2u);
}

TEST(BootscribeTransfer, FillPatternWidths) {
  struct Case {
    uint32_t value;
    int width;
    // Bytes of the fill still to be delivered; it caps a read even in the middle of a pattern, as
    // with 3 left at width 2.
    uint64_t remaining;
    size_t ask;
    std::vector<uint8_t> got;
  } cases[] = {
      {0xA5, 1, 100, 3, {0xA5, 0xA5, 0xA5}},
      {0xA1B2, 2, 100, 3, {0xB2, 0xA1, 0xB2}},  // rounded up to the width, within the block
      {0xA1B2, 2, 3, 8, {0xB2, 0xA1, 0xB2}},    // the fill length ends it
      {0x11223344, 4, 7, 8, {0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22}},
      {0x11223344, 4, 100, 5, {0x44, 0x33, 0x22, 0x11, 0x44}},
      {0x11223344, 3, 100, 4, {}},  // no such width
      {0x11, 1, 0, 4, {}},
  };
  for (const Case& c : cases) {
    FillPattern fill = {c.value, c.width, c.remaining};
    // Eight spare bytes beyond the requested size, preset to a value that no pattern here
    // contains, make an overrun show.
    std::vector<uint8_t> buf(c.ask + 8, 0xEE);
    size_t n = readFillPattern(&fill, buf.data(), c.ask);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)), c.got) << c.width;
    EXPECT_EQ(buf[c.ask], 0xEE) << "wrote past the block";
    // The count left must drop by exactly the bytes delivered, so a refused width, which delivers
    // none, leaves it unchanged.
    EXPECT_EQ(fill.remaining, c.remaining >= n ? c.remaining - n : 0);
  }
}

// Holds the handler data for tests that call the transfer functions directly; run() builds its own
// session from the firmware's descriptor instead. The encoder choice and the buffer limit are
// process-wide, so TearDown puts them back for the next test.
struct TransferFixture : testing::Test {
  HandlerData hd = {};
  void attach(FakeFirmware& fw) {
    hd.fd = fw.toolFd;
    hd.portName = "fake";
  }
  void TearDown() override {
    freeHandlerData(&hd);
    bufferEncoderAlgorithmIndex = 1;
    maxTransferBufferSize = -1;
  }
  // Runs one script command line through the command table, as the main loop does.
  std::string run(FakeFirmware& fw, const char* line) {
    SerialSession session = {fw.toolFd, "fake", nullptr};
    // A null result means success and becomes an empty string here; otherwise the text is heap
    // memory that the caller has to free.
    char* err = processLine(&session, line, nullptr, 0);
    std::string e = err ? err : "";
    free(err);
    return e;
  }
};

TEST_F(TransferFixture, BufferCycleOfOneAndAHalfBuffers) {
  FakeFirmware fw;
  attach(fw);
  // 0x180 bytes against a 0x100 buffer give one full cycle of two 0x80 pages and a second one of a
  // single page.
  std::vector<uint8_t> data(0x180, 0x5A);
  FILE* f = fmemopen(data.data(), data.size(), "rb");
  TransferInfo ti = {};
  ti.baseAddress = 0x4000;
  ti.pageSize = 0x80;
  ti.bufferSize = 0x100;
  ti.burstSize = 0x100;
  ti.fillByte = 0xFF;
  ti.mode = MODE_PROGRAM;
  testing::internal::CaptureStdout();
  char* err = transferLoop(&hd, &ti, f, nullptr, commonBufferOverflowCallback, "Programmed");
  std::string out = testing::internal::GetCapturedStdout();
  fclose(f);
  EXPECT_EQ(err, nullptr);
  free(err);
  // Each cycle sends the data, programs the pages and then resets the buffer to the fill byte; one
  // more reset comes before the first cycle. dataSet counts words, so 40 hex covers 0x100 bytes.
  // The burst checksum is 0x5A5A5A5A times 64 words, cut to 32 bits: 0x96969680. The half buffer
  // has 32 words and gives 0x4B4B4B40.
  std::vector<std::string> want = {"=dataSet 40 ff",          "=databurst 100 0 96969680", "=programPage 4000 2",
                                   "=dataSet 40 ff",          "=databurst 80 0 4b4b4b40",  "=programPage 4100 1",
                                   "=dataSet 40 ff"};
  EXPECT_EQ(fw.lines(), want);
  EXPECT_EQ(out, "");  // the summary goes through the output handler, none here
  hd.output = stdOutputHandler;
}

TEST_F(TransferFixture, HexEncoderSendsTheTailWord) {
  FakeFirmware fw;
  attach(fw);
  bufferEncoderAlgorithmIndex = 0;
  // Four words a line splits the 22 bytes into one full line of 16 and a tail of 6.
  fWordsPerLine = 4;
  TransferInfo ti = {};
  ti.bufferSize = 0x100;
  ti.fillByte = 0xFF;
  uint8_t block[22];
  for (int i = 0; i < 22; ++i) block[i] = static_cast<uint8_t>(i + 1);
  uint32_t offset = 0x100;  // the second buffer: offsets are within the buffer
  EXPECT_EQ(hexEncoder(&hd, &ti, 1, &offset, 22, block), nullptr);
  // The offset advances by the 22 data bytes, not by the 24 that go out once the tail word is
  // padded.
  EXPECT_EQ(offset, 0x100u + 22);
  // Offset 0x100 is sent as 0 because the buffer is 0x100 long. The last two bytes, 0x15 and 0x16,
  // travel as ffff1615, with FF in the unused upper half.
  std::vector<std::string> want = {"=dataPacket 0 4030201 8070605 c0b0a09 100f0e0d",
                                   "=dataPacket 10 14131211 ffff1615"};
  EXPECT_EQ(fw.lines(), want);
  // a block of whole words still ends with its (empty) last line
  offset = 0;
  EXPECT_EQ(hexEncoder(&hd, &ti, 1, &offset, 16, block), nullptr);
  EXPECT_EQ(fw.lines().back(), "=dataPacket 10");
  // TearDown does not restore this setting, so the test does it itself; otherwise later tests
  // would run with 4 words a line.
  fWordsPerLine = 32;
}

TEST_F(TransferFixture, BufferNotAMultipleOfThePageGoesPageByPage) {
  FakeFirmware fw("Name = M\nBase = 0x0\nSize = 0x1000\nPage = 0x200\nBuffer = 0x300\nBlank = 0xff\r\n");
  attach(fw);
  // Must be a writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/bsXXXXXX";
  int fd = mkstemp(path);
  std::vector<uint8_t> data(0x500, 0x33);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::string err = run(fw, (std::string("program ") + path + " M").c_str());
  std::string errOut = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  unlink(path);
  EXPECT_EQ(err, "");
  EXPECT_NE(errOut.find("Warning: Internal issue. Buffersize not a multiple of page size (768 and 512). Ignoring Buffersize"),
            std::string::npos);
  EXPECT_NE(out.find("Programmed 1280 bytes to 0x0 in "), std::string::npos);
  std::vector<std::string> pages;
  // Only the reset and program commands are kept, as this test is about their order and addresses,
  // not how the data is encoded.
  for (const auto& l : fw.lines())
    if (l.rfind("=programPage", 0) == 0 || l.rfind("=dataSet", 0) == 0) pages.push_back(l);
  // 0x500 bytes in 0x200 pages need three programPage commands. The last page gets only 0x100
  // bytes of data; the reset before it, 0x80 words or one whole page, leaves the rest blank. The
  // summary still counts the 1280 file bytes.
  std::vector<std::string> want = {"=dataSet 80 ff", "=programPage 0 1", "=dataSet 80 ff", "=programPage 200 1",
                                   "=dataSet 80 ff", "=programPage 400 1", "=dataSet 80 ff"};
  EXPECT_EQ(pages, want);
}

TEST_F(TransferFixture, UnusableMemoriesFailBeforeSending) {
  struct Case {
    const char* list;
    const char* line;
    const char* error;
  } cases[] = {
      {"Name = F\nBase = 0\nSize = 0x1000\nPage = 0\n", "program 0xAB F", "Memory F reports page size 0"},
      {"Name = F\nBase = 0\nSize = 0x1000\nPage = 6\n", "program 0xAB F", "Memory F reports page size 0x6, which is not a multiple of 4"},
      {"Name = F\nBase = 0\nSize = 0xFFFFFFFF\nPage = 0x80000000\n", "program 0xAB F",
       "Memory F reports a buffer of 0x80000000 bytes, more than this tool handles"},
      {"Name = T\nBase = 0xFFFFF000\nSize = 0x1000\nPage = 0x100\n", "program 0xAB T 0x1001",
       "Fill length 0x1001 is too large for memory T (0xfffff000, size 4096)"},
      {"Name = F\nBase = 0\nSize = 0x1000\nPage = 0x10\n", "program +c 0xAB F", "Checksum option not valid for fill operations"},
      {"Name = F\nBase = 0\nSize = 0x1000\nPage = 0x10\n", "program +w3 0xAB F", "Unknown option '+w3' for command program"},
      {"Name = F\nBase = 0\nSize = 0x1000\nPage = 0x10\n", "verify", "verify: Missing filename or fill_value \nUsage: verify "},
      {"Name = F\nBase = 0\nSize = 0x1000\nPage = 0x10\n", "erase", "erase: Missing address \nUsage: erase <baseAddress>"},
  };
  for (const Case& c : cases) {
    // The memory list is fixed when the firmware is constructed, so each case needs its own.
    FakeFirmware fw(c.list);
    attach(fw);
    std::string err = run(fw, c.line);
    // Only the beginning is compared, because an error may go on with usage text.
    EXPECT_EQ(err.substr(0, strlen(c.error)), c.error) << c.line;
    // A transfer opens with a dataSet, so its absence shows that the command was refused before
    // the target's buffer was touched.
    for (const auto& l : fw.lines()) EXPECT_EQ(l.find("dataSet"), std::string::npos) << c.line;
  }
}

TEST_F(TransferFixture, FillValueWritesPatternUpToTheMemoryEnd) {
  FakeFirmware fw("Name = F\nBase = 0x100\nSize = 0x200\nPage = 0x100\nBlank = 0xff\n");
  attach(fw);
  testing::internal::CaptureStdout();
  // No length is given, so the fill runs to the end of the memory. F spans 0x100 to 0x300, and the
  // start at 0x100 + 0x100 = 0x200 leaves 256 bytes.
  std::string err = run(fw, "program 0xC3 F+0x100");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("Programmed 256 bytes to 0x200"), std::string::npos) << out;
}

}  // namespace
