// bootscribe script input: pieces with every prefix but "?" and "@" through
// runScriptCommand against a scripted line that completes every answer with QOR_OK; and
// the same bytes through decode, evaluateExpression and replaceVariables.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bootscribe_fake_line.h"

namespace {

const char* kFlashList =
    "Number of Flash Devices = 2\r\nName = FLASH\r\nBase = 0x0\r\nSize = 0x2000\r\nPage = 0x100\r\nBuffer = 0x400\r\n"
    "Blank = 0xff\r\nName = RAM\r\nBase = 0x10000000\r\nSize = 0x2000\r\nPage = 0x40\r\nBlank = 0\r\nQOR_OK\r\n";

// Transfers end with a refusal after this many commands in one input.
const int kMaxCommands = 5000;
int commands = 0;

std::string firmware(const std::string& line) {
  if (line == "=queryFlash") return kFlashList;
  if (++commands > kMaxCommands) return "QOR_ERROR enough\r\n";
  if (line.rfind("=readWord", 0) == 0) return "0x12345678\r\nQOR_OK\r\n";
  return "QOR_OK\r\n";
}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  // Commands that read the keyboard meet its end; files named by the input are looked up
  // in a scratch folder holding one small image.
  if (!freopen("/dev/null", "r", stdin)) abort();
  if (!freopen("/dev/null", "w", stdout)) abort();
  char dir[] = "/tmp/fuzzbsXXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) abort();
  std::ofstream("f.bin", std::ios::binary) << std::string(300, '\x5a');
  fake_line::firmware() = firmware;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  std::string text(reinterpret_cast<const char*>(data), size);
  // Device files would stream without end; the scratch folder is what scripts may name.
  if (text.find("/dev") != std::string::npos || text.find("/proc") != std::string::npos ||
      text.find("/sys") != std::string::npos || text.find("..") != std::string::npos)
    return 0;
  fake_line::reset();
  commands = 0;
  scriptPause = 0;
  DEBUG = 0;
  maxTransferBufferSize = -1;
  fWordsPerLine = 1 + static_cast<int>(size % MAX_WORDS_PER_LINE);
  bufferEncoderAlgorithmIndex = static_cast<int>(size % 2);
  globalTimeoutms = 5000;
  eraseTimeoutms = -1;

  SerialSession session = {100, "fuzz", nullptr};
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(";\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(pos, end - pos);
    pos = end + 1;
    size_t first = piece.find_first_not_of(" \t\r\v\f");
    if (first != std::string::npos && (piece[first] == '?' || piece[first] == '@')) continue;
    if (piece.find('\0') != std::string::npos) continue;
    free(runScriptCommand(&session, piece.c_str(), 0));
    scriptPause = 0;
  }

  std::string z = text.substr(0, text.find('\0'));
  uint32_t v32;
  free(decode(z.c_str(), &v32));
  HandlerData hd = {};
  hd.fd = 100;
  hd.portName = "fuzz";
  TransferInfo ti = {};
  uint64_t v64;
  free(evaluateExpression(&hd, &ti, z.c_str(), &v64));
  freeFlashList(ti.flashList);
  freeHandlerData(&hd);
  free(replaceVariables(z.c_str()));
  freeVariables();
  DEBUG = 0;
  return 0;
}
