// bootscribe flash and download commands: a fuzzed memory list (as the firmware's queryFlash
// answer) and fuzzed argument words through programVerifyEraseHandler and downloadHandler,
// against a firmware that accepts everything but checks that every dataSet, data line,
// burst and programPage stays within the announced buffer and the memory it names.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bootscribe_fake_line.h"

namespace {

struct Mem {
  uint32_t base, size, page, buffer, blank;
};
std::vector<Mem> mems;
std::string flashAnswer;
uint64_t dataSetBytes = 0;
// A fill of a wide memory is a long, legitimate transfer: the firmware refuses to go on
// after this many commands, which ends it with an error like any refusal would.
const int kMaxCommands = 3000;
int commands = 0;

void check(bool ok, const char* what, const std::string& line) {
  if (ok) return;
  fprintf(stderr, "out of bounds (%s): %s\n", what, line.c_str());
  abort();
}

std::vector<uint64_t> args(const std::string& line) {
  std::vector<uint64_t> out;
  size_t sp = line.find(' ');
  while (sp != std::string::npos) {
    out.push_back(strtoull(line.c_str() + sp + 1, nullptr, 16));
    sp = line.find(' ', sp + 1);
  }
  return out;
}

std::string firmware(const std::string& line) {
  if (line == "=queryFlash") return flashAnswer;
  if (++commands > kMaxCommands) return "QOR_ERROR enough\r\n";
  auto a = args(line);
  if (line.rfind("=dataSet ", 0) == 0 && a.size() >= 1) {
    dataSetBytes = a[0] * 4;
    check(dataSetBytes <= (16u << 20), "dataSet", line);
  } else if (line.rfind("=databurst ", 0) == 0 && a.size() >= 2) {
    check(a[0] + a[1] <= dataSetBytes, "burst", line);
  } else if (line.rfind("=dataPacket ", 0) == 0 && a.size() >= 1) {
    check(a[0] + 4 * (a.size() - 1) <= dataSetBytes, "dataPacket", line);
  } else if ((line.rfind("=programPage ", 0) == 0 || line.rfind("=verifyPage ", 0) == 0) && a.size() >= 2) {
    bool inside = false;
    for (const Mem& m : mems) {
      uint64_t end = static_cast<uint64_t>(m.base) + m.size;
      if (a[0] < m.base || a[0] >= end || m.page == 0) continue;
      // pages from the address; the last may reach into the page that holds the memory's end
      if (a[1] * m.page <= dataSetBytes && a[0] + a[1] * m.page <= end + m.page - 1) inside = true;
    }
    check(inside, "programPage", line);
  } else if (line.rfind("=readWord", 0) == 0) {
    return "0x0\r\nQOR_OK\r\n";
  }
  return "QOR_OK\r\n";
}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!freopen("/dev/null", "w", stdout)) abort();
  char dir[] = "/tmp/fuzzbfXXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  std::ofstream("a.bin", std::ios::binary) << std::string(37, '\x11');
  std::ofstream("b.bin", std::ios::binary) << std::string(5000, '\x22');
  fake_line::firmware() = firmware;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  FuzzedDataProvider in(data, size);
  mems.clear();
  flashAnswer.clear();
  dataSetBytes = 0;
  commands = 0;
  int count = in.ConsumeIntegralInRange<int>(0, 4);
  char b[160];
  snprintf(b, sizeof b, "Number of Flash Devices = %d\r\n", count);
  flashAnswer += b;
  for (int i = 0; i < count; ++i) {
    Mem m;
    m.base = in.ConsumeIntegral<uint32_t>();
    // sizes and buffers mostly small enough to move quickly, now and then anything
    bool wide = in.ConsumeBool();
    m.size = wide ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, 0x4000);
    m.page = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, 0x400);
    m.buffer = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>() : in.ConsumeIntegralInRange<uint32_t>(0, 0x1000);
    m.blank = in.ConsumeIntegral<uint32_t>();
    mems.push_back(m);
    snprintf(b, sizeof b, "Name = M%d\r\nBase = 0x%x\r\nSize = 0x%x\r\nPage = 0x%x\r\nBuffer = 0x%x\r\nBlank = 0x%x\r\n", i,
             m.base, m.size, m.page, m.buffer, m.blank);
    flashAnswer += b;
  }
  flashAnswer += "QOR_OK\r\n";
  maxTransferBufferSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<long>(-1, 0x10000) : -1;
  bufferEncoderAlgorithmIndex = in.ConsumeBool() ? 1 : 0;
  fWordsPerLine = in.ConsumeIntegralInRange<int>(1, MAX_WORDS_PER_LINE);
  int row = in.ConsumeIntegralInRange<int>(0, 4);
  static const char* names[] = {"program", "verify", "erase", "blankCheck", "download"};
  std::string line = names[row];
  std::string rest = in.ConsumeRemainingBytesAsString();
  rest = rest.substr(0, rest.find('\0'));
  if (rest.find('/') != std::string::npos) return 0;  // only the scratch folder's files
  line += " " + rest;

  fake_line::reset();
  HandlerData hd = {};
  hd.fd = 100;
  hd.portName = "fuzz";
  const HandlerEntry* entry = nullptr;
  for (int i = 0; i < handlerEntryCount; ++i)
    if (handlerEntries[i].name && line.rfind(handlerEntries[i].name, 0) == 0) entry = &handlerEntries[i];
  char* err = entry->handler(&hd, line.data(), entry->name, entry);
  free(err);
  freeHandlerData(&hd);
  return 0;
}
