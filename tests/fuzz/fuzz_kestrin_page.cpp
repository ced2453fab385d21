// Fuzz target of the configuration-page operations: the input chooses a page size
// (1-512, powers of two and not), the page bytes, and a list of removals and additions
// with their tags and values; the page lives in a heap buffer of exactly its size, so any
// access past it is caught. Hex option values go through the option value parser.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kestrin_cfg/cfg_page.h"

namespace {
int CountRecords(uint8_t, const uint8_t *record, void *data) {
  // Touch the whole value so a record past the page shows up.
  unsigned sum = 0;
  for (unsigned i = 0; i <= record[0]; ++i) sum += record[i];
  *static_cast<unsigned *>(data) += sum;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t page_size = (size_t(data[0]) << 8 | data[1]) % 512 + 1;
  data += 2;
  size -= 2;
  auto page = std::make_unique<uint8_t[]>(page_size);
  size_t take = std::min(page_size, size);
  std::memset(page.get(), 0, page_size);
  std::memcpy(page.get(), data, take);
  data += take;
  size -= take;

  unsigned sum = 0;
  CfgPage_Walk(page.get(), page_size, CountRecords, &sum);
  static char text_out[8192];
  std::FILE *null = fmemopen(text_out, sizeof text_out, "w");
  const CfgParam params[] = {{1, "s", CfgKindString}, {2, "h", CfgKindHex}, {3, "t", CfgKindString}};
  CfgPage_Print(null, page.get(), page_size, "\n", params);
  size_t bad_at = 0;
  if (CfgPage_Overruns(page.get(), page_size, &bad_at) && bad_at > page_size) __builtin_trap();

  // Operations: op byte, tag byte, length byte, value.
  while (size >= 3) {
    uint8_t op = data[0], tag = data[1];
    size_t n = std::min<size_t>(data[2], size - 3);
    const uint8_t *value = data + 3;
    switch (op % 4) {
      case 0:
        CfgPage_Remove(page.get(), page_size, tag);
        break;
      case 1: {
        auto copy = std::make_unique<uint8_t[]>(n ? n : 1);
        std::memcpy(copy.get(), value, n);
        CfgPage_Add(page.get(), page_size, tag, copy.get(), n);
        break;
      }
      case 2: {
        std::string text(reinterpret_cast<const char *>(value), n);
        uint8_t bytes[255];
        size_t got = 0;
        if (CfgPage_ParseHex(text.c_str(), bytes, sizeof bytes, &got) == CfgHexResult::Ok)
          CfgPage_Add(page.get(), page_size, tag, bytes, got);
        break;
      }
      default:
        CfgPage_Print(null, page.get(), page_size, "\n", params);
        if (CfgPage_Overruns(page.get(), page_size, &bad_at) && bad_at > page_size) __builtin_trap();
        break;
    }
    data += 3 + n;
    size -= 3 + n;
  }
  CfgPage_Walk(page.get(), page_size, CountRecords, &sum);
  std::fclose(null);
  return 0;
}
