#include "kestrin_cfg/cfg_page.h"

#include <cctype>
#include <cstring>
#include <string>

const CfgParam CfgParams[4] = {
    {1, "device_vendor", CfgKindString},
    {2, "device_name", CfgKindString},
    {3, "board_vendor", CfgKindString},
    {4, "board_name", CfgKindString},
};

namespace {

constexpr size_t kFirstRecord = 4;

const CfgParam *FindByTag(std::span<const CfgParam> params, uint8_t tag) {
  for (const CfgParam &p : params)
    if (p.tag == tag) return &p;
  return nullptr;
}

const CfgParam *FindByName(std::span<const CfgParam> params, const char *name) {
  for (const CfgParam &p : params)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

int NoRecordCallback(uint8_t, const uint8_t *, void *) { return 0; }

bool PageValid(const uint8_t *page, size_t size) {
  return CfgPage_MagicOk(page, size) &&
         CfgPage_Walk(page, size, NoRecordCallback, nullptr).status == CfgWalkStatus::Completed;
}

}  // namespace

bool CfgPage_MagicOk(const uint8_t *page, size_t size) {
  if (size < kFirstRecord) return false;
  uint32_t magic = uint32_t(page[0]) | uint32_t(page[1]) << 8 | uint32_t(page[2]) << 16 |
                   uint32_t(page[3]) << 24;
  return magic == kCfgMagic;
}

bool CfgPage_Init(uint8_t *page, size_t size) {
  if (size < kFirstRecord + 1) return false;
  std::memset(page, 0, size);
  page[0] = kCfgMagic & 0xFF;
  page[1] = (kCfgMagic >> 8) & 0xFF;
  page[2] = (kCfgMagic >> 16) & 0xFF;
  page[3] = (kCfgMagic >> 24) & 0xFF;
  return true;
}

CfgWalkResult CfgPage_Walk(const uint8_t *page, size_t size, CfgWalkFn fn, void *data) {
  size_t pos = kFirstRecord;
  while (pos < size) {
    uint8_t tag = page[pos];
    if (tag == 0) return {CfgWalkStatus::Completed, pos + 1};
    // A record needs its length byte and its whole value inside the page.
    if (pos + 1 >= size || pos + 2 + page[pos + 1] > size) break;
    if (fn(tag, page + pos + 1, data) == 1) return {CfgWalkStatus::Stopped, pos + 1};
    pos += 2 + page[pos + 1];
  }
  return {CfgWalkStatus::Invalid, kCfgNoPosition};
}

CfgWalkResult CfgPage_WalkChecked(const uint8_t *page, size_t size, CfgWalkFn fn, void *data) {
  if (!CfgPage_MagicOk(page, size)) return {CfgWalkStatus::Completed, kCfgNoPosition};
  return CfgPage_Walk(page, size, fn, data);
}

int CfgPage_TagMatches(uint8_t tag, const uint8_t *, void *wanted) {
  return tag == *static_cast<const uint8_t *>(wanted) ? 1 : 0;
}

void CfgPage_PrintRecord(std::FILE *out, uint8_t tag, const uint8_t *record, const char *separator,
                         std::span<const CfgParam> params) {
  const CfgParam *p = FindByTag(params, tag);
  if (!p) return;
  size_t n = record[0];
  const uint8_t *value = record + 1;
  if (p->kind == CfgKindString) {
    std::fprintf(out, "%s=%.*s", p->name, int(n), reinterpret_cast<const char *>(value));
  } else {
    std::fprintf(out, "%s=0x", p->name);
    for (size_t i = 0; i < n; ++i) std::fprintf(out, "%x", value[i]);
  }
  std::fputs(separator, out);
}

namespace {
struct PrintCtx {
  std::FILE *out;
  const char *separator;
  std::span<const CfgParam> params;
};
int PrintCallback(uint8_t tag, const uint8_t *record, void *data) {
  auto *ctx = static_cast<PrintCtx *>(data);
  CfgPage_PrintRecord(ctx->out, tag, record, ctx->separator, ctx->params);
  return 0;
}
}  // namespace

bool CfgPage_Print(std::FILE *out, const uint8_t *page, size_t size, const char *separator,
                   std::span<const CfgParam> params) {
  if (!PageValid(page, size)) return false;
  PrintCtx ctx{out, separator, params};
  CfgPage_Walk(page, size, PrintCallback, &ctx);
  return true;
}

bool CfgPage_Remove(uint8_t *page, size_t size, uint8_t tag) {
  if (!PageValid(page, size)) return false;
  CfgWalkResult r = CfgPage_WalkChecked(page, size, CfgPage_TagMatches, &tag);
  if (r.status != CfgWalkStatus::Stopped) return true;
  size_t start = r.position - 1;      // the record's tag
  size_t len = 2 + page[r.position];  // tag, length and value, all inside the page
  std::memmove(page + start, page + start + len, size - start - len);
  std::memset(page + size - len, 0, len);
  return true;
}

bool CfgPage_Add(uint8_t *page, size_t size, uint8_t tag, const uint8_t *value, size_t n) {
  if (n > 255 || tag == 0) return false;
  if (!CfgPage_Remove(page, size, tag)) return false;
  CfgWalkResult r = CfgPage_Walk(page, size, NoRecordCallback, nullptr);
  if (r.status != CfgWalkStatus::Completed) return false;
  size_t term = r.position - 1;
  if (size - r.position < n + 2) return false;
  page[term] = tag;
  page[term + 1] = uint8_t(n);
  if (n) std::memcpy(page + term + 2, value, n);
  page[term + 2 + n] = 0;
  return true;
}

CfgHexResult CfgPage_ParseHex(const char *text, uint8_t *out, size_t out_size, size_t *n) {
  size_t len = std::strlen(text);
  if (len > 511 || len % 2 != 0 || len / 2 > out_size) return CfgHexResult::BadLength;
  for (size_t i = 0; i < len; i += 2) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return CfgHexResult::BadDigit;
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  *n = len / 2;
  return CfgHexResult::Ok;
}

namespace {

void Usage(std::span<const CfgParam> params) {
  std::printf("Kestrin configuration tool Build %d.%03d (%s)\n", 1, 1, "Sep 13 2023");
  std::printf("Usage:\nkestrin_cfg {--help | --version | FILE [[OPTION] ...]]}\n");
  std::printf("FILE      = input and/or output file for configuration data\n");
  std::printf("OPTION    = --clear            : clear all configuration parameters\n");
  std::printf("            --print            : print all configuration parameters\n");
  std::printf("            --<param> <value>  : store parameter <param> data <value> (string or hex)\n");
  std::printf("            --no-<param>       : remove parameter <param>\n");
  std::printf("            <param> is one of:\n");
  for (const CfgParam &p : params)
    std::printf("              %s (%s)\n", p.name,
                p.kind == CfgKindString ? "string" : "hex-encoded binary");
  std::printf("            Options are processed in order until exhausted\n");
  std::printf("--version = show version info\n");
  std::printf("--help    = show this help message\n");
}

bool PowerOfTwoPageSize(long size) {
  return size >= 1 && size <= long(kCfgPageMax) && (size & (size - 1)) == 0;
}

// Writes the page; false after any failed write, flush or close.
bool WritePage(const char *path, const uint8_t *page, size_t size) {
  std::FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(page, 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

int CfgPage_Main(int argc, char **argv, std::span<const CfgParam> params) {
  if (argc < 2) {
    Usage(params);
    return 1;
  }
  const char *first = argv[1];
  if (std::strcmp(first, "--help") == 0) {
    Usage(params);
    return 0;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::printf("Kestrin configuration tool Build %d.%03d (%s)\n", 1, 1, "Sep 13 2023");
    return 0;
  }
  if (first[0] == '-') {
    Usage(params);
    return 1;
  }

  const char *path = first;
  uint8_t page[kCfgPageMax];
  size_t size = kCfgPageMax;
  if (std::FILE *in = std::fopen(path, "rb")) {
    long fsize = -1;
    if (std::fseek(in, 0, SEEK_END) == 0) fsize = std::ftell(in);
    if (!PowerOfTwoPageSize(fsize)) {
      std::fclose(in);
      std::fprintf(stderr, "Invalid input file size (%ld)\n", fsize);
      return 2;
    }
    size = size_t(fsize);
    bool ok = std::fseek(in, 0, SEEK_SET) == 0 && std::fread(page, 1, size, in) == size;
    std::fclose(in);
    if (!ok) {
      std::fprintf(stderr, "Error reading from file\n");
      return 2;
    }
    std::printf("Read configuration page (%d) from file\n", int(size));
  } else {
    CfgPage_Init(page, size);
    std::printf("Initialized new configuration page (%d)\n", int(size));
  }

  for (int i = 2; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--help") == 0) {
      Usage(params);
      break;
    }
    if (std::strcmp(arg, "--print") == 0) {
      std::printf("Parameters:\n");
      if (!CfgPage_Print(stdout, page, size, "\n", params)) {
        std::fprintf(stderr, "Invalid configuration page format\n");
        return 3;
      }
      continue;
    }
    if (std::strcmp(arg, "--clear") == 0) {
      if (!CfgPage_Init(page, size)) {
        std::fprintf(stderr, "Invalid configuration page format\n");
        return 3;
      }
      std::printf("Cleared configuration page\n");
      continue;
    }
    if (std::strncmp(arg, "--no-", 5) == 0) {
      const char *name = arg + 5;
      const CfgParam *p = FindByName(params, name);
      if (!p) {
        std::fprintf(stderr, "Unknown parameter: %s\n", name);
        return 4;
      }
      if (!CfgPage_Remove(page, size, p->tag)) {
        std::fprintf(stderr, "Error removing parameter %s\n", name);
        return 5;
      }
      std::printf("Removed parameter %s\n", name);
      continue;
    }
    if (std::strncmp(arg, "--", 2) == 0) {
      const char *name = arg + 2;
      const CfgParam *p = FindByName(params, name);
      if (!p) {
        std::fprintf(stderr, "Unknown parameter: %s\n", name);
        return 4;
      }
      if (i + 1 >= argc) {
        std::fprintf(stderr, "Missing value argument\n");
        return 1;
      }
      const char *value = argv[++i];
      uint8_t bytes[255];
      size_t n = 0;
      if (p->kind == CfgKindString) {
        size_t len = std::strlen(value);
        if (len >= 256) {
          std::fprintf(stderr, "Invalid length (%ld >= 256) for string value: %s\n", long(len), value);
          return 7;
        }
        std::memcpy(bytes, value, len);
        n = len;
      } else {
        switch (CfgPage_ParseHex(value, bytes, sizeof bytes, &n)) {
          case CfgHexResult::Ok:
            break;
          case CfgHexResult::BadLength:
            std::fprintf(stderr, "Invalid length for hex-encoded binary value: %s\n", value);
            return 7;
          case CfgHexResult::BadDigit:
            std::fprintf(stderr, "Invalid hex-encoded binary value: %s\n", value);
            return 7;
        }
      }
      if (!CfgPage_Add(page, size, p->tag, bytes, n)) {
        std::fprintf(stderr, "Error adding parameter %s = %s (not enough space?)\n", name, value);
        return 6;
      }
      std::printf("Added parameter %s\n", name);
      continue;
    }
    std::fprintf(stderr, "Unknown argument: %s\n", arg);
    return 1;
  }

  std::fflush(stdout);
  if (!WritePage(path, page, size)) {
    std::fprintf(stderr, "Cannot write to file %s\n", path);
    return 2;
  }
  std::printf("Written configuration page to file\n");
  return 0;
}
