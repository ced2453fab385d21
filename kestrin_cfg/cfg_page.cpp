#include "kestrin_cfg/cfg_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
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
    if (pos + 1 >= size || pos + 2 + page[pos + 1] > size) return {CfgWalkStatus::Overrun, pos + 1};
    if (fn(tag, page + pos + 1, data) == 1) return {CfgWalkStatus::Stopped, pos + 1};
    pos += 2 + page[pos + 1];
  }
  return {CfgWalkStatus::Unterminated, kCfgNoPosition};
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
  if (!CfgPage_MagicOk(page, size)) return false;
  PrintCtx ctx{out, separator, params};
  CfgPage_Walk(page, size, PrintCallback, &ctx);
  return true;
}

bool CfgPage_Remove(uint8_t *page, size_t size, uint8_t tag) {
  if (!CfgPage_MagicOk(page, size)) return false;
  CfgWalkResult r = CfgPage_Walk(page, size, CfgPage_TagMatches, &tag);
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

bool CfgPage_Overruns(const uint8_t *page, size_t size, size_t *offset) {
  if (!CfgPage_MagicOk(page, size)) return false;
  CfgWalkResult r = CfgPage_Walk(page, size, NoRecordCallback, nullptr);
  if (r.status != CfgWalkStatus::Overrun) return false;
  *offset = r.position;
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

enum class ReadResult { Ok, Missing, Failed };

// Reads the page file. Only a regular file is read; the open does not wait (a FIFO would
// hold it until a writer came). Missing: no file of that name, a new page is started. Failed:
// the message is printed.
ReadResult ReadPage(const char *path, uint8_t *page, size_t *size) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    std::fprintf(stderr, "Cannot open file %s (%s)\n", path, std::strerror(errno));
    return ReadResult::Failed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    std::fprintf(stderr, "Not a regular file: %s\n", path);
    return ReadResult::Failed;
  }
  if (!PowerOfTwoPageSize(long(st.st_size))) {
    close(fd);
    std::fprintf(stderr, "Invalid input file size (%ld)\n", long(st.st_size));
    return ReadResult::Failed;
  }
  size_t want = size_t(st.st_size), got = 0;
  while (got < want) {
    ssize_t n = read(fd, page + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  if (got != want) {
    std::fprintf(stderr, "Error reading from file\n");
    return ReadResult::Failed;
  }
  *size = want;
  return ReadResult::Ok;
}

// Where the page goes: the file named, or the file a symbolic link of that name leads to
// (the link stays a link). False when the path leads to something other than a regular file.
bool PageTarget(const char *path, std::string *target, struct stat *st, bool *exists) {
  *target = path;
  struct stat link;
  if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    char *real = realpath(path, nullptr);
    if (real == nullptr) return false;
    *target = real;
    std::free(real);
  }
  *exists = stat(target->c_str(), st) == 0;
  return !*exists || S_ISREG(st->st_mode);
}

std::string FolderOf(const std::string &file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Writes from offset 0; *done counts the bytes written (also when it fails).
bool WriteAllAt(int fd, const uint8_t *data, size_t size, size_t *done) {
  *done = 0;
  while (*done < size) {
    ssize_t n = pwrite(fd, data + *done, size - *done, off_t(*done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *done += size_t(n);
  }
  return true;
}

enum class WriteResult { Ok, Failed, Damaged, NotReplaced };

// A new file beside the old one, renamed over it: a failed write leaves the old page as it
// was. The new file takes the old one's mode and group (or those a new file would get);
// NotReplaced (nothing changed) when the group cannot be given to it.
WriteResult ReplacePage(const std::string &target, const struct stat *old, const uint8_t *page, size_t size) {
  std::string tmp = target + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return WriteResult::Failed;
  if (old && fchown(fd, uid_t(-1), old->st_gid) != 0) {
    close(fd);
    unlink(tmp.c_str());
    return WriteResult::NotReplaced;
  }
  mode_t mode;
  if (old) {
    mode = old->st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  size_t done = 0;
  bool ok = fchmod(fd, mode) == 0 && WriteAllAt(fd, page, size, &done) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok ? WriteResult::Ok : WriteResult::Failed;
}

// The page written over the file's own bytes: its inode, mode, owner and other links stay.
// A write that fails part way puts the bytes read back (`old`, the same size).
WriteResult OverwritePage(const std::string &target, const uint8_t *page, const uint8_t *old,
                          size_t size) {
  int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return WriteResult::Failed;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return WriteResult::Failed;
  }
  WriteResult r = WriteResult::Ok;
  size_t done = 0;
  if (!WriteAllAt(fd, page, size, &done) || fsync(fd) != 0) {
    // Nothing written leaves the page as it was; else the bytes read go back.
    size_t back = 0;
    r = done == 0 || (WriteAllAt(fd, old, size, &back) && fsync(fd) == 0) ? WriteResult::Failed
                                                                           : WriteResult::Damaged;
  }
  if (close(fd) != 0 && r == WriteResult::Ok) r = WriteResult::Failed;
  return r;
}

// Writes the page back. A file of one link that this user owns, in a folder this user may
// write, is replaced through a new file; any other is written over in place, so that a page
// in a folder the user cannot write stays editable and hard links stay joined. `old` holds
// the bytes read from the file (null for a new page).
WriteResult WritePage(const char *path, const uint8_t *page, const uint8_t *old, size_t size) {
  std::string target;
  struct stat st;
  bool exists = false;
  if (!PageTarget(path, &target, &st, &exists)) return WriteResult::Failed;
  if (!exists) return ReplacePage(target, nullptr, page, size);
  // The file's own permission decides, as for any write to it.
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return WriteResult::Failed;
  if (st.st_nlink == 1 && st.st_uid == geteuid() &&
      faccessat(AT_FDCWD, FolderOf(target).c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
    WriteResult r = ReplacePage(target, &st, page, size);
    if (r != WriteResult::NotReplaced) return r;
  }
  if (old == nullptr || off_t(size) != st.st_size) return WriteResult::Failed;
  return OverwritePage(target, page, old, size);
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
  uint8_t original[kCfgPageMax];  // the page as the file holds it
  size_t size = kCfgPageMax;
  bool existed = false;
  switch (ReadPage(path, page, &size)) {
    case ReadResult::Failed:
      return 2;
    case ReadResult::Missing:
      CfgPage_Init(page, size);
      std::printf("Initialized new configuration page (%d)\n", int(size));
      break;
    case ReadResult::Ok: {
      existed = true;
      std::memcpy(original, page, size);
      std::printf("Read configuration page (%d) from file\n", int(size));
      // A record running past the page leaves nothing after it to walk: such a page is not
      // edited or written back; clearing it first is allowed.
      size_t offset = 0;
      if (CfgPage_Overruns(page, size, &offset) && !(argc > 2 && std::strcmp(argv[2], "--clear") == 0)) {
        std::fprintf(stderr,
                     "Invalid configuration page format: record length past the end of the page at offset %zu\n",
                     offset);
        return 3;
      }
      break;
    }
  }

  bool printed = false, changed = false;
  for (int i = 2; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--help") == 0) {
      Usage(params);
      break;
    }
    if (std::strcmp(arg, "--print") == 0) {
      printed = true;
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
      changed = true;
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
      changed = true;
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
      changed = true;
      std::printf("Added parameter %s\n", name);
      continue;
    }
    std::fprintf(stderr, "Unknown argument: %s\n", arg);
    return 1;
  }

  // Printing a page read from the file changes nothing: the file is left as it is.
  if (existed && printed && !changed) return 0;
  std::fflush(stdout);
  switch (WritePage(path, page, existed ? original : nullptr, size)) {
    case WriteResult::Ok:
      break;
    case WriteResult::Failed:
    case WriteResult::NotReplaced:
      std::fprintf(stderr, "Cannot write to file %s\n", path);
      if (existed) std::fprintf(stderr, "The file still holds the page read from it\n");
      return 2;
    case WriteResult::Damaged:
      std::fprintf(stderr, "Cannot write to file %s\n", path);
      std::fprintf(stderr, "The page in the file may be incomplete\n");
      return 2;
  }
  std::printf("Written configuration page to file\n");
  return 0;
}
