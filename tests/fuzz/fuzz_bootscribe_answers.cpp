// bootscribe answers from the firmware: fuzzed bytes through the line split and
// classification of getTimedResponse, the queryFlash parser and targetInfo's key=value
// reading; then as the answers of a whole synchronisation and targetInfo exchange.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootscribe_fake_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    if (!freopen("/dev/null", "w", stdout)) abort();
    return true;
  }();
  (void)once;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string text = bytes.substr(0, bytes.find('\0'));

  {
    HandlerData hd = {};
    std::string copy = text;
    char* error = nullptr;
    classifyAnswer(&hd, copy.data(), &error);
    free(error);
    freeHandlerData(&hd);
    FlashList list = {};
    free(parseFlashList(text.c_str(), &list));
    for (FlashDevice* d = list.first; d;) {
      FlashDevice* n = d->next;
      free(d->name);
      free(d);
      d = n;
    }
    char value[64];
    for (const char* key : {"Partid", "Decode", "Core clock", "Device family"})
      answerValue(text.c_str(), key, value, sizeof value);
  }

  // The same bytes cut at 0x01 into the answers of successive commands; the number of
  // the synchronisation is echoed unless the answer's first byte says otherwise.
  std::vector<std::string> answers;
  size_t pos = 0;
  while (pos <= bytes.size()) {
    size_t end = bytes.find('\x01', pos);
    if (end == std::string::npos) end = bytes.size();
    answers.push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  size_t next = 0;
  fake_line::reset();
  fake_line::firmware() = [&](const std::string& line) -> std::string {
    std::string a = next < answers.size() ? answers[next++] : std::string("QOR_OK\r\n");
    if (line.rfind("=print ", 0) == 0 && (a.empty() || (a[0] & 1))) return line.substr(7) + "\r\n" + a + "\r\nQOR_OK\r\n";
    return a;
  };
  HandlerData hd = {};
  hd.portName = "fuzz";
  std::string line = "targetInfo";
  free(infoHandler(&hd, line.data(), "targetInfo", nullptr));
  freeHandlerData(&hd);
  free(hd.saved);
  fake_line::firmware() = nullptr;
  return 0;
}
