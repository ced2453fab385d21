// The bench image runner: image checks, download and start through the DAP, mailbox
// commands under a run watch, and the text commands of flashdrv-run.
#include "drvrun.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drvrun {

using simtarget::Target;

namespace {

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter: 78 56
// 34 12 gives 0x12345678. Each byte is widened before the shift, as a top byte of 0x80 or more
// would not fit a signed int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The attribute makes the compiler check arguments against the format; GCC takes it in this
// position on a declaration but not on a definition.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut, which is why callers join paths and long lists with + and not
// through here.
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

bool parse_u32(const std::string& s, uint32_t* v) {
  // strtoull itself accepts a sign and would wrap a negative number to a large positive one.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads 0x10 as 16, 010 as 8 and 10 as ten. The check on *end then refuses trailing text
  // such as "12k", and *v is not touched on failure.
  unsigned long long x = strtoull(s.c_str(), &end, 0);
  if (errno || *end || x > 0xFFFFFFFFull) return false;
  *v = uint32_t(x);
  return true;
}

constexpr uint32_t kDhcsr = 0xE000EDF0, kDcrsr = 0xE000EDF4, kDcrdr = 0xE000EDF8;
constexpr uint64_t kChunk = 1u << 20;  // instructions between mailbox polls

}  // namespace

// Returns an empty string on success and the error text otherwise, the convention of the other
// text-returning functions here. A failed check sets err, which skips the read loop and still
// reaches the one close.
std::string read_file_bounded(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  const std::string what = "cannot read " + path + ": ";
  // Opened without waiting (a FIFO without a writer would block the open) and checked
  // before any byte is read: only a regular file has an end.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return what + strerror(errno);
  struct stat st {};
  std::string err;
  if (fstat(fd, &st) != 0) {
    err = what + strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    err = what + strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    err = what + "not a regular file";
  } else if (uint64_t(st.st_size) > kFileLimit) {
    err = what + fmt("larger than %zu bytes", kFileLimit);
  }
  uint8_t buf[65536];
  while (err.empty()) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = what + strerror(errno);
    } else if (n == 0) {
      break;
    } else if (out->size() + size_t(n) > kFileLimit) {
      err = what + fmt("larger than %zu bytes", kFileLimit);  // it grew while being read
    } else {
      out->insert(out->end(), buf, buf + n);
    }
  }
  close(fd);
  // A failure midway must not leave the caller with the first part of a file.
  if (!err.empty()) out->clear();
  return err;
}

// The version fixes the name length and the name length fixes where the sector list starts, so the
// bounds are checked in three stages: the version, the fixed part, then each list entry. On an
// error *d may be partly filled.
std::string parse_descriptor(const uint8_t* p, size_t avail, Descriptor* d) {
  if (avail < 2) return "descriptor lies outside the image";
  d->version = le16(p);
  if (d->version >= FLASHDRV_INFO_VERSION_LIMIT) return fmt("descriptor version 0x%04X is unknown", d->version);
  const uint32_t name_len = FLASHDRV_INFO_NAME_LEN(d->version);
  const uint32_t list = name_len == FLASHDRV_INFO_NAME_SHORT ? FLASHDRV_INFO_SECTORS_OFFSET : FLASHDRV_INFO_LONG_SECTORS_OFFSET;
  if (avail < list) return "descriptor runs past the end of the image";
  const uint8_t* n = p + 2;
  // A name that fills its whole field has no terminator, so the length is bounded by the field.
  d->name.assign(reinterpret_cast<const char*>(n), strnlen(reinterpret_cast<const char*>(n), name_len));
  const uint8_t* f = p + 2 + name_len;
  d->devtype = le16(f);
  d->dev_addr = le32(f + 2);
  d->dev_size = le32(f + 6);
  d->page_size = le32(f + 10);
  d->page_log2 = le32(f + 14);
  // A single byte; the three bytes after it are skipped and the next word starts at 22.
  d->empty_val = f[18];
  d->program_timeout_ms = le32(f + 22);
  d->erase_timeout_ms = le32(f + 26);
  d->sectors.clear();
  for (uint32_t i = 0;; ++i) {
    size_t off = list + size_t(i) * 8;
    // Index FLASHDRV_MAX_SECTOR_ENTRIES is still read, because a full list has its terminator
    // there. This test comes before the bounds test, so an overlong list is reported as such even
    // when the buffer ends at that point.
    if (i > FLASHDRV_MAX_SECTOR_ENTRIES) return "sector list has no terminator within 512 entries";
    if (off + 8 > avail) return "sector list has no terminator within the image";
    flash_sector_t s{le32(p + off), le32(p + off + 4)};
    if (s.size == FLASHDRV_SECTOR_END && s.offset == FLASHDRV_SECTOR_END) {
      // Counts from the descriptor's start through the terminator: with the list at 96 and two
      // sectors, 96 + 2 * 8 + 8 = 120.
      d->bytes = uint32_t(off + 8);
      return "";
    }
    d->sectors.push_back(s);
  }
}

std::string sectors_text(const Descriptor& d) {
  std::string s;
  for (auto& e : d.sectors) {
    if (!s.empty()) s += ',';
    s += fmt("0x%X@0x%X", e.size, e.offset);
  }
  return s;
}

// Each check makes the reads after it valid, so their order matters: ELF header, program headers,
// chosen segment, image header, then descriptor. *img is filled along the way and is complete only
// when the result is empty.
std::string parse_image(const std::vector<uint8_t>& file, Image* img) {
  const uint8_t* e = file.data();
  // 52 bytes is the size of a 32-bit ELF header, which covers the fixed offsets read below. The
  // literal is split because \x7FE would be taken as one hex escape.
  if (file.size() < 52 || memcmp(e, "\x7F" "ELF", 4) != 0) return "not an ELF file";
  if (e[4] != 1 || e[5] != 1 || le16(e + 16) != 2 || le16(e + 18) != 40)
    return "not a 32-bit little-endian ARM executable";
  const uint32_t phoff = le32(e + 28);
  const uint16_t phentsize = le16(e + 42), phnum = le16(e + 44);
  // Summed in 64 bits so that a large phoff cannot wrap past the test. Entries longer than the 32
  // bytes used are allowed, since the loop steps by phentsize.
  if (phnum == 0 || phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > file.size())
    return "program headers lie outside the file";
  img->elf_entry = le32(e + 24);
  // The header is the first file byte of the lowest loadable segment with file bytes.
  bool found = false;
  uint32_t vaddr = 0, offset = 0, filesz = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = e + phoff + size_t(i) * phentsize;
    // Segments without file bytes, such as zero-initialised data, cannot hold the header even at
    // the lowest address.
    if (le32(ph) != 1 || le32(ph + 16) == 0) continue;  // PT_LOAD with file bytes
    if (!found || le32(ph + 8) < vaddr) {
      vaddr = le32(ph + 8);
      offset = le32(ph + 4);
      filesz = le32(ph + 16);
      found = true;
    }
  }
  if (!found) return "no loadable segment with file bytes";
  if (uint64_t(offset) + filesz > file.size()) return fmt("segment at 0x%08X runs past the end of the file", vaddr);
  if (filesz < FLASHDRV_HEADER_SIZE) return "segment too short for an image header";
  const uint8_t* h = e + offset;
  flash_driver_header_t& hd = img->hdr;
  hd.version = le16(h);
  memcpy(hd.magic, h + 2, 8);
  hd.reserved = le16(h + 10);
  uint32_t* words[] = {&hd.load_addr, &hd.image_size, &hd.cache_addr, &hd.cache_size, &hd.stack_top,
                       &hd.stack_size, &hd.flags, &hd.flash_info_addr, &hd.entry, &hd.reserved2};
  // The ten words follow the version, magic and reserved halfword, so they start at byte 12; entry
  // is index 8 and is read from byte 44.
  for (int i = 0; i < 10; ++i) *words[i] = le32(h + 12 + 4 * i);
  static const uint8_t magic[] = FLASHDRV_MAGIC_INIT;
  if (memcmp(hd.magic, magic, 8) != 0) return "image header magic is wrong";
  // Layout 1 shares every word checked here (its init_addr stands where entry does).
  if (hd.version != FLASHDRV_HEADER_VERSION_MAILBOX && hd.version != FLASHDRV_HEADER_VERSION_CALL)
    return fmt("header version 0x%04X is unknown", hd.version);
  if (hd.reserved != 0 || (hd.version == FLASHDRV_HEADER_VERSION_MAILBOX && hd.reserved2 != 0))
    return "image header reserved fields are not 0";
  if (hd.load_addr != vaddr) return fmt("load_addr 0x%08X differs from the segment address 0x%08X", hd.load_addr, vaddr);
  if (hd.image_size == 0 || (hd.image_size & 3)) return fmt("image_size 0x%X is not a positive multiple of 4", hd.image_size);
  if (hd.image_size > filesz) return fmt("image_size 0x%X runs past the file bytes (0x%X)", hd.image_size, filesz);
  const uint64_t load = hd.load_addr, end = load + hd.image_size;
  // Bit 0 marks Thumb state and is not part of the address. With load 0x20000000 and size 0x1000,
  // 0x20000FFF passes (address 0x20000FFE) and 0x20001001 does not.
  if (!(hd.entry & 1) || hd.entry - 1 < load || hd.entry - 1 >= end)
    return fmt("entry 0x%08X is not a Thumb address inside the image", hd.entry);
  if (img->elf_entry != hd.entry) return fmt("ELF entry 0x%08X differs from the header's entry 0x%08X", img->elf_entry, hd.entry);
  // The stack grows down from the point where the buffer starts, so stack, buffer and mailbox form
  // one contiguous block that can be checked as a range.
  if (hd.stack_top != hd.cache_addr) return fmt("stack_top 0x%08X differs from cache_addr 0x%08X", hd.stack_top, hd.cache_addr);
  if ((hd.cache_addr & 7) || hd.cache_size == 0 || (hd.cache_size & 3) || hd.stack_size == 0 || (hd.stack_size & 3))
    return "cache_addr, cache_size or stack_size is zero or misaligned";
  // For cache_addr 0x20004000, stack 0x800 and buffer 0x1000, the block runs from 0x20003800 to
  // 0x20005000 plus the mailbox. If the stack is larger than cache_addr, lo wraps, so the next
  // line must reject that before lo is used.
  const uint64_t lo = uint64_t(hd.cache_addr) - hd.stack_size, hi = uint64_t(hd.cache_addr) + hd.cache_size + FLASHDRV_MAILBOX_SIZE;
  if (hd.stack_size > hd.cache_addr || hi > 0x100000000ull) return "stack, buffer and mailbox leave the address space";
  // Both ranges exclude their end, so a block that starts exactly at the image end is accepted.
  if (lo < end && load < hi) return fmt("stack, buffer and mailbox (0x%08" PRIX64 "..0x%08" PRIX64 ") overlap the image", lo, hi);
  if (hd.flash_info_addr == 0 || (hd.flash_info_addr & 3) || hd.flash_info_addr < load ||
      uint64_t(hd.flash_info_addr) + FLASHDRV_INFO_SECTORS_OFFSET > end)
    return fmt("flash_info_addr 0x%08X is not aligned at least 96 bytes before the image end", hd.flash_info_addr);
  img->bytes.assign(h, h + hd.image_size);
  const uint32_t info_off = hd.flash_info_addr - hd.load_addr;
  std::string err = parse_descriptor(img->bytes.data() + info_off, hd.image_size - info_off, &img->desc);
  if (!err.empty()) return err;
  const uint32_t list_end = info_off + img->desc.bytes;
  // Up to 4095 bytes of padding may follow the list. The subtraction cannot wrap, because
  // parse_descriptor kept the terminator inside the image.
  if (hd.image_size - list_end > 4095) return fmt("image_size runs 0x%X bytes past the sector list", hd.image_size - list_end);
  return "";
}

std::string read_image(const std::string& path, Image* out) {
  std::vector<uint8_t> file;
  if (std::string e = read_file_bounded(path, &file); !e.empty()) return e;
  std::string err = parse_image(file, out);
  // Errors from read_file_bounded already name the path; those from parse_image do not.
  return err.empty() ? err : path + ": " + err;
}

// config is taken by value because the CPU override edits it. Exceptions from the JSON library and
// the config parser are returned as text.
std::string make_board(nlohmann::json config, const std::string& target, const std::string& cpu, Board* out) {
  try {
    if (!config.is_object() || !config.contains("targets") || !config["targets"].is_array())
      return "targets: missing";
    nlohmann::json& targets = config["targets"];
    size_t pick = 0;
    if (!target.empty()) {
      // The list size stands for "not found"; if two targets share the name, the later one is
      // picked.
      pick = targets.size();
      for (size_t i = 0; i < targets.size(); ++i)
        if (targets[i].is_object() && targets[i].value("name", "") == target) pick = i;
      if (pick == targets.size()) return "no target named \"" + target + "\" in the config";
    }
    // The range test matters for an empty list, where indexing a mutable JSON array past its end
    // would add an entry.
    if (!cpu.empty() && pick < targets.size() && targets[pick].is_object()) {
      nlohmann::json& core = targets[pick]["core"];
      if (!core.is_object()) core = nlohmann::json::object();
      core["model"] = cpu;
      // These settings were given for the configured core and would otherwise be carried over to
      // the model that replaces it.
      core.erase("cpuid");
      core.erase("fpb");
      core.erase("dwt");
    }
    // The parsed settings and the bench come from the same edited config, so index pick means the
    // same target in both.
    std::vector<simtarget::TargetConfig> cfgs = simtarget::parse_targets(config);
    out->bench = simtarget::Bench::from_json(config);
    out->cfg = cfgs.at(pick);
    out->target = &out->bench->at(pick);
    return "";
  } catch (const simtarget::ConfigError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

Session::Session(Board& board) : board_(board), t_(*board.target) {}

// Touches the target, so the bench that holds it has to outlive the session.
Session::~Session() { t_.set_run_watch(nullptr); }

bool Session::write32(uint32_t addr, uint32_t v) {
  bool ok = t_.ap_write(0, 0x4, addr) == simtarget::kAckOk && t_.ap_write(0, 0xC, v) == simtarget::kAckOk;
  uint32_t cs = 0;
  // An AP write is posted: its OK does not yet say that the memory access worked. A failure shows
  // as the sticky error bit 0x20 in the DP's CTRL/STAT, which is read even when an earlier step
  // failed.
  ok = t_.dp_read(0, 0x4, &cs) == simtarget::kAckOk && !(cs & 0x20) && ok;
  // Writes ABORT to clear the sticky flags; while one is set, later AP accesses are refused.
  if (!ok) t_.dp_write(0, 0x0, 0x1E);
  return ok;
}

// AP reads are posted too: the first read of the data register starts the access and returns an
// older value, and the DP read of 0xC (RDBUFF) then overwrites *v with the real one. On failure *v
// is not meaningful.
bool Session::read32(uint32_t addr, uint32_t* v) {
  bool ok = t_.ap_write(0, 0x4, addr) == simtarget::kAckOk && t_.ap_read(0, 0xC, v) == simtarget::kAckOk &&
            t_.dp_read(0, 0xC, v) == simtarget::kAckOk;
  if (!ok) t_.dp_write(0, 0x0, 0x1E);
  return ok;
}

// Reads whole aligned words and picks out the wanted bytes. For address 0x20000003 and length 3,
// the word at 0x20000000 gives its byte 3 and the word at 0x20000004 its bytes 0 and 1. A failure
// midway leaves data partly filled.
bool Session::read(uint32_t addr, uint8_t* data, size_t len) {
  if (uint64_t(addr) + len > 0x100000000ull) return false;
  uint32_t a = addr & ~3u;
  while (len) {
    uint32_t w;
    if (!read32(a, &w)) return false;
    for (uint32_t b = 0; b < 4 && len; ++b) {
      if (a + b < addr) continue;
      *data++ = uint8_t(w >> (8 * b));
      --len;
      ++addr;
    }
    a += 4;
  }
  return true;
}

bool Session::write(uint32_t addr, const uint8_t* data, size_t len) {
  if (uint64_t(addr) + len > 0x100000000ull) return false;
  while (len) {
    uint32_t a = addr & ~3u, w = 0;
    uint32_t first = addr - a, n = uint32_t(std::min<size_t>(4 - first, len));
    // A partly covered word is read first so that its other bytes are written back as they were.
    // Address 0x20000002 with length 5 takes two such words, of 2 and 3 bytes; fully covered words
    // need no read.
    if (first != 0 || n != 4)
      if (!read32(a, &w)) return false;
    for (uint32_t b = 0; b < n; ++b) {
      w &= ~(0xFFu << (8 * (first + b)));
      w |= uint32_t(data[b]) << (8 * (first + b));
    }
    if (!write32(a, w)) return false;
    data += n;
    addr += n;
    len -= n;
  }
  return true;
}

// The value goes to DCRDR first, because the write to DCRSR starts the transfer; bit 16 makes it a
// write to the core register. The core must be halted.
bool Session::reg_write(unsigned sel, uint32_t v) { return write32(kDcrdr, v) && write32(kDcrsr, sel | (1u << 16)); }

std::string Session::watch_text(const Target::WatchHit& h) {
  switch (h.kind) {
    case Target::WatchKind::Store:
      return fmt("write to 0x%08X outside the image's RAM area 0x%08X..0x%08X (pc 0x%08X)", h.addr, img_.hdr.load_addr,
                 img_.mailbox() + FLASHDRV_MAILBOX_SIZE, h.pc);
    case Target::WatchKind::StackOverflow:
      return fmt("stack overrun: SP 0x%08X below the stack bottom 0x%08X (pc 0x%08X)", h.sp,
                 img_.hdr.stack_top - img_.hdr.stack_size, h.pc);
    case Target::WatchKind::BusError:
      return fmt("%s at 0x%08X (pc 0x%08X)", h.what.c_str(), h.addr, h.pc);
    case Target::WatchKind::Fault: return fmt("fault: %s (pc 0x%08X)", h.what.c_str(), h.pc);
    case Target::WatchKind::Lockup: return fmt("core locked up (pc 0x%08X)", h.pc);
    case Target::WatchKind::None: break;
  }
  return "";
}

// A command counts as finished once the COMMAND word at mailbox + 20 no longer equals cmd. *out is
// filled just on that path; other endings return a text.
std::string Session::run_until_idle(uint32_t cmd, Reply* out) {
  const uint64_t start = t_.core_state().retired;
  uint64_t done = 0;
  for (;;) {
    uint32_t command = 0;
    if (!read32(img_.mailbox() + 20, &command)) return "cannot read the mailbox";
    if (command != cmd) break;
    if (done >= budget)
      return fmt("budget of %" PRIu64 " instructions spent with COMMAND 0x%04X still set", budget, cmd);
    // With a budget of 3000000 and no early end, the runs are 1048576, 1048576 and 902848
    // instructions.
    uint64_t n = t_.run_instructions(std::min<uint64_t>(kChunk, budget - done));  // ends early at a COMMAND store
    done += n;
    // Taken before COMMAND is polled again, so a forbidden access is reported even if the command
    // finished in the same run.
    Target::WatchHit hit = t_.take_watch_hit();
    if (hit.kind != Target::WatchKind::None) return watch_text(hit);
    simtarget::CoreState cs = t_.core_state();
    // The specific causes come first: a BKPT (DFSR bit 1) also leaves the core halted and would
    // otherwise get the general text below.
    if (cs.halted && (cs.dfsr & 2)) return fmt("BKPT at 0x%08X", cs.pc);
    if (cs.lockup) return fmt("core locked up (pc 0x%08X)", cs.pc);
    if (cs.halted) return fmt("core halted at 0x%08X", cs.pc);
    if (cs.sleeping) return fmt("core sleeps (WFI/WFE) at 0x%08X with COMMAND 0x%04X set", cs.pc, cmd);
    // Without progress done would stop growing, and the budget could never end the loop.
    if (n == 0) return fmt("core stopped at 0x%08X", cs.pc);
  }
  out->insns = t_.core_state().retired - start;
  // Counts one clock cycle per instruction, rounded down: 4800000 instructions at 48 MHz give
  // 100000 us.
  out->us = out->insns * 1000000 / board_.cfg.core.core_hz;
  out->cmd = cmd;
  uint32_t st = 0, rs = 0;
  if (!read32(img_.mailbox() + 16, &st) || !read32(img_.mailbox(), &rs)) return "cannot read the mailbox";
  out->status = st;
  out->result = rs;
  return "";
}

// Places, downloads and starts the image, then waits for its Init command. An Init that finishes
// with a nonzero RESULT still returns an empty string and leaves the session started, so callers
// have to look at the stored init status and result.
std::string Session::start(const Image& img) {
  if (img.hdr.version != FLASHDRV_HEADER_VERSION_MAILBOX)
    return fmt("header version 0x%04X is the call protocol; the runner drives mailbox images", img.hdr.version);
  img_ = img;
  desc_ = img.desc;
  const flash_driver_header_t& h = img.hdr;
  const uint64_t lo = h.load_addr, end = lo + h.image_size;
  const uint64_t stack_lo = uint64_t(h.cache_addr) - h.stack_size, mb_end = uint64_t(img.mailbox()) + FLASHDRV_MAILBOX_SIZE;
  const simtarget::RegionConfig* ram = nullptr;
  const simtarget::RegionConfig* stack_ram = nullptr;
  for (auto& r : board_.cfg.regions) {
    if (r.kind != simtarget::RegionKind::Ram) continue;
    const uint64_t rlo = r.base, rhi = rlo + r.size;
    // The range must fit inside one region; two adjoining regions are not treated as one.
    if (lo >= rlo && end <= rhi) ram = &r;
    if (stack_lo >= rlo && mb_end <= rhi) stack_ram = &r;
  }
  if (!ram) return fmt("image 0x%08" PRIX64 "..0x%08" PRIX64 " does not lie in the RAM of target %s", lo, end, t_.name().c_str());
  if (!stack_ram)
    return fmt("stack, buffer and mailbox 0x%08" PRIX64 "..0x%08" PRIX64 " do not lie in the RAM of target %s", stack_lo,
               mb_end, t_.name().c_str());
  // Debug power, AP 0 with word accesses, core halted with debug on (a BKPT halts).
  if (t_.dp_write(0, 0x4, 0x50000000) != simtarget::kAckOk || t_.dp_write(0, 0x8, 0) != simtarget::kAckOk ||
      t_.ap_write(0, 0x0, 0x23000002) != simtarget::kAckOk)
    return "the target's DAP does not answer";
  // The upper half is the key DHCSR demands; the low bits enable debug and request the halt, which
  // the register writes below depend on.
  if (!write32(kDhcsr, 0xA05F0003)) return "cannot halt the core";
  if (!write(h.load_addr, img.bytes.data(), img.bytes.size())) return "cannot download the image";
  std::vector<uint8_t> back(img.bytes.size());
  if (!read(h.load_addr, back.data(), back.size()) || back != img.bytes) return "the downloaded image reads back different";
  // The entry code receives the mailbox address in r0, the first argument register.
  bool ok = reg_write(0, img.mailbox() & ~1u);
  for (unsigned r = 1; r <= 12; ++r) ok = ok && reg_write(r, 0);
  // Selector 20 clears CONTROL and the interrupt masks, so the main stack is in use before SP is
  // set; 17 and 18 are the main and process stack pointers. LR also holds the entry, so a return
  // from it starts it again. 0x01000000 is the Thumb bit of xPSR, without which the first
  // instruction faults.
  ok = ok && reg_write(20, 0) && reg_write(17, h.stack_top) && reg_write(18, h.stack_top) && reg_write(13, h.stack_top) &&
       reg_write(14, h.entry) && reg_write(15, h.entry) && reg_write(16, 0x01000000);
  if (!ok) return "cannot set the core registers";
  const uint32_t mb[6] = {0, desc_.dev_addr, 0, 0, 0, FLASH_CMD_INIT};
  for (int i = 0; i < 6; ++i)
    if (!write32(img.mailbox() + 4 * i, mb[i])) return "cannot write the mailbox";
  for (int i = 0; i < 6; ++i) {
    uint32_t v = 0;
    if (!read32(img.mailbox() + 4 * i, &v) || v != mb[i]) return "the mailbox reads back different";
  }
  Target::RunWatch w;
  if (ram == stack_ram) {
    w.ram_lo = ram->base;
    // A region that ends at 4 GiB has an end of 0x100000000, which would become 0 in 32 bits; it
    // is clamped instead.
    w.ram_hi = uint32_t(std::min<uint64_t>(uint64_t(ram->base) + ram->size, 0xFFFFFFFFull));
    w.allow_lo = uint32_t(lo);
    w.allow_hi = uint32_t(mb_end);
  } else {
    // With the image in another region, the watch covers the region of the stack block, and the
    // allowed span starts at the stack bottom.
    w.ram_lo = stack_ram->base;
    w.ram_hi = uint32_t(std::min<uint64_t>(uint64_t(stack_ram->base) + stack_ram->size, 0xFFFFFFFFull));
    w.allow_lo = uint32_t(stack_lo);
    w.allow_hi = uint32_t(mb_end);
  }
  w.sp_min = uint32_t(stack_lo);
  w.notify = true;
  // The address of COMMAND, so a run returns as soon as the image stores there and not after a
  // whole chunk.
  w.notify_addr = img.mailbox() + 20;
  ram_lo_ = w.ram_lo;
  ram_hi_ = w.ram_hi;
  t_.set_run_watch(&w);
  // Clears the halt request but keeps debug enabled, so that a BKPT still halts the core. The
  // watch is already set, so it covers the first instruction.
  if (!write32(kDhcsr, 0xA05F0001)) return "cannot resume the core";
  Reply r;
  std::string err = run_until_idle(FLASH_CMD_INIT, &r);
  if (!err.empty()) return "Init: " + err;
  init_status_ = r.status;
  init_result_ = r.result;
  started_ = true;
  // Under this flag a successful Init returns an address in STATUS, not a status code.
  if ((h.flags & FLASHDRV_CAP_DYNAMIC_FLASH_INFO) && init_result_ == 0 && init_status_ != 0)
    return load_published_descriptor();
  return "";
}

std::string Session::load_published_descriptor() {
  uint8_t dyn[16];
  if (!read(init_status_, dyn, sizeof dyn))
    return fmt("STATUS 0x%08X after Init points to no readable flash_dyn_info_t", init_status_);
  const uint32_t info_addr = le32(dyn), name_addr = le32(dyn + 4);
  if (name_addr == 0) return "";  // no descriptor published: the file's stands
  // The extra zeroed byte terminates a name that uses its full length.
  char name[FLASHDRV_VARIANT_NAME_LEN + 1] = {};
  if (!read(name_addr, reinterpret_cast<uint8_t*>(name), FLASHDRV_VARIANT_NAME_LEN))
    return fmt("cannot read the variant name at 0x%08X", name_addr);
  variant_ = name;
  // Read what the longest descriptor may need, as far as the memory holding it goes.
  const simtarget::RegionConfig* reg = nullptr;
  for (auto& r : board_.cfg.regions)
    if (info_addr >= r.base && uint64_t(info_addr) < uint64_t(r.base) + r.size) reg = &r;
  if (!reg) return fmt("published descriptor at 0x%08X lies in no memory of the target", info_addr);
  // Room for the longest list plus its terminator, clipped at the region end so that the read does
  // not fail beyond the memory.
  size_t avail = size_t(std::min<uint64_t>(uint64_t(reg->base) + reg->size - info_addr,
                                           FLASHDRV_INFO_LONG_SECTORS_OFFSET + (FLASHDRV_MAX_SECTOR_ENTRIES + 1) * 8));
  std::vector<uint8_t> buf(avail);
  if (!read(info_addr, buf.data(), buf.size())) return fmt("cannot read the published descriptor at 0x%08X", info_addr);
  // Parsed into a local, so that a bad descriptor leaves the one from the file in place.
  Descriptor d;
  std::string err = parse_descriptor(buf.data(), buf.size(), &d);
  if (!err.empty()) return "published descriptor: " + err;
  desc_ = d;
  return "";
}

std::string Session::command(uint32_t cmd, uint32_t p1, uint32_t p2, uint32_t p3, Reply* out) {
  if (!started_) return "the image is not started";
  if (cmd == 0) return "command 0 is no command";
  // Written in ascending order, so COMMAND comes last, after the parameters are in place and the
  // old RESULT and STATUS are cleared.
  const uint32_t mb[6] = {0, p1, p2, p3, 0, cmd};
  for (int i = 0; i < 6; ++i)
    if (!write32(img_.mailbox() + 4 * i, mb[i])) return "cannot write the mailbox";
  return run_until_idle(cmd, out);
}

// Words are split at white space, so a file name cannot contain any. The return value reports
// trouble in the runner or the core; a nonzero status from the image appears just in the text
// added to *out.
std::string Session::run_text(const std::string& text, std::string* out) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "empty command";
  const std::string& op = w[0];
  auto nums = [&](size_t from, size_t count, uint32_t* v) -> std::string {
    // The extra word is the file name: "program ADDR FILE" has 1 + 1 + 1 words and "dump ADDR LEN
    // FILE" has 1 + 2 + 1.
    if (w.size() != from + count + (op == "program" || op == "verify" || op == "dump" ? 1 : 0))
      return "wrong number of arguments to \"" + op + "\"";
    for (size_t i = 0; i < count; ++i)
      if (!parse_u32(w[from + i], &v[i])) return "not a number: \"" + w[from + i] + "\"";
    return "";
  };
  auto line = [&](const Reply& r) {
    *out += fmt("cmd 0x%04X status 0x%02X result 0x%08X insns %" PRIu64 " us %" PRIu64 "\n", r.cmd, r.status, r.result,
                r.insns, r.us);
  };
  auto simple = [&](uint32_t cmd, uint32_t p1, uint32_t p2, uint32_t p3) -> std::string {
    Reply r;
    std::string err = command(cmd, p1, p2, p3, &r);
    if (err.empty()) line(r);
    return err;
  };
  const flash_driver_header_t& h = img_.hdr;
  uint32_t v[4] = {0, 0, 0, 0};
  std::string err;
  if (op == "erase" || op == "blank") {
    if (!(err = nums(1, 2, v)).empty()) return err;
    return simple(op == "erase" ? FLASH_CMD_ERASE_SECTOR : FLASH_CMD_BLANK_CHECK, v[0], 0, v[1]);
  }
  if (op == "chip") {
    if (!(err = nums(1, 0, v)).empty()) return err;
    return simple(FLASH_CMD_ERASE_CHIP, 0, 0, 0);
  }
  if (op == "terminate") {
    if (!(err = nums(1, 0, v)).empty()) return err;
    return simple(FLASH_CMD_TERMINATE, 0, 0, 0);
  }
  if (op == "raw") {
    if (!(err = nums(1, 4, v)).empty()) return err;
    return simple(v[0], v[1], v[2], v[3]);
  }
  if (op == "program" || op == "verify") {
    if (!(err = nums(1, 1, v)).empty()) return err;
    std::vector<uint8_t> data;
    if (std::string e = read_file_bounded(w[2], &data); !e.empty()) return e;
    uint32_t chunk = h.cache_size;
    if (op == "program")
      chunk = (h.flags & FLASHDRV_CAP_MULTI_PAGE_PROGRAM) ? h.cache_size / 2 : desc_.page_size;
    // A chunk of 0 would keep the loop below from advancing, and one above cache_size would run
    // into the mailbox behind the buffer.
    if (chunk == 0 || chunk > h.cache_size) chunk = h.cache_size;
    if (uint64_t(v[0]) + data.size() > 0x100000000ull) return "the data runs past the end of the address space";
    for (size_t off = 0, i = 0; off < data.size(); off += chunk, ++i) {
      const uint32_t n = uint32_t(std::min<size_t>(chunk, data.size() - off));
      // Pieces alternate between two places when both fit: with a buffer of 0x1000 and pages of
      // 0x400 they go to +0, +0x400, +0 and so on.
      const uint32_t buf = h.cache_addr + (op == "program" && chunk <= h.cache_size / 2 ? uint32_t(i % 2) * chunk : 0);
      if (!write(buf, data.data() + off, n)) return fmt("cannot write the buffer at 0x%08X", buf);
      Reply r;
      err = command(op == "program" ? FLASH_CMD_PROGRAM_PAGE : FLASH_CMD_VERIFY, v[0] + uint32_t(off), buf, n, &r);
      if (!err.empty()) return err;
      line(r);
      if (r.status != 0) break;
    }
    return "";
  }
  if (op == "hash") {
    if (!(err = nums(1, 2, v)).empty()) return err;
    // The results are one kind word followed by a word per sector, so a buffer of 0x1000 holds
    // 1023 hashes. parse_image guarantees at least 4 bytes, so the subtraction cannot wrap.
    const uint32_t per = (h.cache_size - 4) / 4;
    if (per == 0) return "the buffer holds no hash";
    uint32_t addr = v[0], left = v[1];
    // Runs at least once, so a count of 0 is still sent to the image.
    do {
      const uint32_t n = std::min(left, per);
      Reply r;
      err = command(FLASH_CMD_CHECKSUM_SECTORS, addr, h.cache_addr, n, &r);
      if (!err.empty()) return err;
      line(r);
      if (r.status != 0) return "";
      std::vector<uint8_t> res(4 + size_t(n) * 4);
      if (!read(h.cache_addr, res.data(), res.size())) return "cannot read the hash results";
      std::string s = fmt("kind 0x%08X hashes", le32(res.data()));
      for (uint32_t i = 0; i < n; ++i) s += fmt(" 0x%08X", le32(res.data() + 4 + 4 * i));
      *out += s + "\n";
      // Advance by the sizes of the sectors just hashed, as the image's cursor does.
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t size = 0;
        // The last entry that starts at or below addr gives the size, which relies on ascending
        // offsets. With 0x4000@0x0 and 0x10000@0x10000, device offset 0xC000 advances by 0x4000
        // and offset 0x10000 by 0x10000.
        for (size_t k = 0; k < desc_.sectors.size(); ++k)
          if (uint64_t(desc_.dev_addr) + desc_.sectors[k].offset <= addr || k == 0) size = desc_.sectors[k].size;
        addr += size;
      }
      left -= n;
    } while (left);
    return "";
  }
  if (op == "dump") {
    if (!(err = nums(1, 2, v)).empty()) return err;
    if (v[1] > 0x10000000) return "dump length too large";
    std::vector<uint8_t> data(v[1]);
    // Read in full before the file is opened, so a failed read does not truncate an existing file.
    if (!read(v[0], data.data(), data.size())) return fmt("cannot read 0x%X bytes at 0x%08X", v[1], v[0]);
    std::ofstream f(w[3], std::ios::binary);
    if (!f || !f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size())))
      return "cannot write " + w[3];
    f.close();  // the last bytes may only fail here (a full disk)
    if (f.fail()) return "cannot write " + w[3];
    return "";
  }
  return "unknown command \"" + op + "\" (erase, chip, program, verify, blank, hash, raw, terminate, dump)";
}

}  // namespace drvrun
