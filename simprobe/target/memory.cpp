// Regions of the simulated system bus and the bus dispatcher. Flash arrays may live in
// a shared file mapping so that a second process (or a later run) sees what was
// programmed, as a real part keeps its contents across power cycles.
#include "memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace simtarget {

namespace {
// Assembles the value byte by byte, so the result does not depend on the host's byte order or
// alignment: bytes 34 12 with size 2 give 0x1234, upper bits zero.
uint32_t load_le(const uint8_t* p, unsigned size) {
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}
void store_le(uint8_t* p, unsigned size, uint32_t v) {
  for (unsigned i = 0; i < size; ++i) p[i] = uint8_t(v >> (8 * i));
}
}  // namespace

// The vector keeps its length for the region's life, so the pointer from direct() stays valid.
// reset() is not overridden, so RAM contents survive a system reset.
RamRegion::RamRegion(std::string name, uint32_t base, uint32_t size)
    : Region(std::move(name), base, size), mem_(size, 0) {}

bool RamRegion::read(uint32_t off, unsigned size, uint32_t* value) {
  *value = load_le(&mem_[off], size);
  return true;
}

// There is no range check here: Bus::write has already checked size, alignment and region end, and
// a direct caller must keep to the same limits.
bool RamRegion::write(uint32_t off, unsigned size, uint32_t value) {
  store_le(&mem_[off], size, value);
  bump(off, size);
  return true;
}

FlashRegion::FlashRegion(std::string name, uint32_t base, uint32_t size, FlashOptions opts,
                         const std::string& key)
    : Region(std::move(name), base, size), opts_(std::move(opts)) {
  // Rounds up so that a short last unit gets its own state byte: 100 bytes in units of 16 give
  // (100 + 15) / 16 = 7. With ecc set, read_unit must not be 0.
  if (opts_.ecc) unit_count_ = (size + opts_.read_unit - 1) / opts_.read_unit;
  // Without a backing file the contents live in anon_ and go away with the object. The image file
  // is read in this branch alone; a mapped array keeps what its file holds.
  if (opts_.backing_file.empty()) {
    anon_.assign(size, opts_.erase_value);
    mem_ = anon_.data();
    if (!opts_.image_file.empty()) load_image(key);
    if (opts_.ecc) {
      // State 1 matches the erased fill above. After an image load the states are derived again
      // from the bytes.
      anon_units_.assign(unit_count_, 1);
      units_ = anon_units_.data();
      if (!opts_.image_file.empty()) mark_blank_units();
    }
    return;
  }
  bool fresh = false;
  mem_ = map_file(opts_.backing_file, size, opts_.erase_value, key, &fresh);
  mapped_file_ = true;
  if (opts_.ecc) {
    // A new contents file starts erased, so its unit states must too.
    bool fresh_units = false;
    units_ = map_file(opts_.backing_file + ".ecc", unit_count_, 1, key, &fresh_units);
    mapped_units_ = true;
    // The contents were just refilled but an older state file was kept. Its programmed marks would
    // make program() refuse units that are in fact erased.
    if (fresh && !fresh_units) memset(units_, 1, unit_count_);
    if (fresh_units && !fresh) mark_blank_units();  // contents from before the unit states
  }
}

// Units whose bytes all hold the erase value count as erased, the others as programmed.
void FlashRegion::mark_blank_units() {
  for (size_t u = 0; u < unit_count_; ++u) {
    units_[u] = 1;
    // The second condition stops at the region's end, since the last unit may be shorter than
    // read_unit.
    for (uint32_t i = 0; i < opts_.read_unit && u * opts_.read_unit + i < Region::size(); ++i)
      if (mem_[u * opts_.read_unit + i] != opts_.erase_value) units_[u] = 0;
  }
}

// Reads the image file into the start of the (anonymous) contents.
void FlashRegion::load_image(const std::string& key) {
  const std::string& path = opts_.image_file;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ConfigError(key + ".image_file", "cannot open " + path + ": " + strerror(errno));
  struct stat st {};
  // A larger file is refused before a byte is read, because the loop below writes straight into
  // mem_. A smaller one leaves the rest of the region erased.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > Region::size()) {
    ::close(fd);
    throw ConfigError(key + ".image_file", path + " is not a regular file that fits the region");
  }
  size_t got = 0;
  // read() may deliver less than asked, so the loop continues from got; an interrupted call is
  // simply repeated.
  while (got < size_t(st.st_size)) {
    ssize_t n = ::read(fd, mem_ + got, size_t(st.st_size) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 means the file ended before the size fstat reported, and errno is not set
      // then, so EIO stands in. The value is taken before close() can change errno.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      throw ConfigError(key + ".image_file", "cannot read " + path + ": " + strerror(e));
    }
    got += size_t(n);
  }
  ::close(fd);
}

// Maps a file of exactly size bytes shared, filling it with fill when it is new or
// had another size; *fresh says which.
uint8_t* FlashRegion::map_file(const std::string& path, size_t size, uint8_t fill, const std::string& key,
                               bool* fresh) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw ConfigError(key + ".backing_file", "cannot open " + path + ": " + strerror(errno));
  struct stat st {};
  *fresh = fstat(fd, &st) != 0 || uint64_t(st.st_size) != size;
  if (*fresh && ftruncate(fd, off_t(size)) != 0) {
    int e = errno;
    ::close(fd);
    throw ConfigError(key + ".backing_file", "cannot size " + path + ": " + strerror(e));
  }
  // MAP_SHARED carries stores into the file and to other processes mapping it. The mapping
  // outlives the descriptor, which is closed right after.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) throw ConfigError(key + ".backing_file", "cannot map " + path + ": " + strerror(e));
  // The whole file is refilled, so an existing file of another size loses its old contents.
  if (*fresh) memset(p, fill, size);
  return static_cast<uint8_t*>(p);
}

FlashRegion::~FlashRegion() {
  if (mapped_file_) munmap(mem_, Region::size());
  if (mapped_units_) munmap(units_, unit_count_);
}

// With ecc each unit the access touches must be programmed: a 4-byte read at offset 4 with 2-byte
// units checks units 2 and 3. Otherwise fault_erased_reads looks at the bytes of the unit holding
// off.
bool FlashRegion::read(uint32_t off, unsigned size, uint32_t* value) {
  if (opts_.ecc) {
    for (unsigned i = 0; i < size; ++i)
      if (units_[(off + i) / opts_.read_unit]) return false;
  } else if (opts_.fault_erased_reads) {
    uint32_t unit = std::max<uint32_t>(opts_.read_unit, 1);
    // Rounds down to the unit start: offset 0x25 with 16-byte units gives 0x20. The length is then
    // cut at the region's end.
    uint32_t start = off / unit * unit;
    uint32_t len = std::min<uint32_t>(unit, Region::size() - start);
    bool erased = true;
    for (uint32_t i = 0; i < len; ++i)
      if (mem_[start + i] != opts_.erase_value) { erased = false; break; }
    if (erased) return false;
  }
  *value = load_le(mem_ + off, size);
  return true;
}

bool FlashRegion::peek(uint32_t off, uint8_t* out) {
  *out = mem_[off];
  return true;
}

// Stores the byte as given, even where program() could not set the bits, and marks the unit
// programmed so that an ECC read accepts it.
bool FlashRegion::poke(uint32_t off, uint8_t v) {
  mem_[off] = v;
  if (opts_.ecc) units_[off / opts_.read_unit] = 0;
  bump(off, 1);
  return true;
}

// An index past the last sector gives the sum of all sizes, which is the region's end.
uint32_t FlashRegion::sector_offset(size_t index) const {
  uint32_t off = 0;
  for (size_t i = 0; i < index && i < opts_.sector_sizes.size(); ++i) off += opts_.sector_sizes[i];
  return off;
}

uint32_t FlashRegion::sector_size(size_t index) const {
  return index < opts_.sector_sizes.size() ? opts_.sector_sizes[index] : 0;
}

void FlashRegion::set_units(uint32_t offset, size_t len, uint8_t erased) {
  // The early return for len 0 matters: offset + len - 1 below would otherwise name the byte
  // before offset, or wrap at offset 0.
  if (!opts_.ecc || len == 0) return;
  // Covers partly touched units too: offset 0x1C with len 8 and 16-byte units ends at 0x23, so
  // units 1 and 2 are set.
  for (size_t u = offset / opts_.read_unit; u <= (offset + len - 1) / opts_.read_unit && u < unit_count_; ++u)
    units_[u] = erased;
}

bool FlashRegion::unit_erased(uint32_t offset) const {
  return opts_.ecc && offset < Region::size() && units_[offset / opts_.read_unit];
}

// Accepts an offset anywhere inside a sector and erases that whole sector: with sizes 0x4000 and
// 0x4000, offset 0x5000 erases from 0x4000. Returns false past the last sector.
bool FlashRegion::erase_sector(uint32_t offset) {
  uint32_t start = 0;
  for (uint32_t s : opts_.sector_sizes) {
    if (offset >= start && offset - start < s) {
      memset(mem_ + start, opts_.erase_value, s);
      set_units(start, s, 1);
      bump(start, s);
      return true;
    }
    start += s;
  }
  return false;
}

bool FlashRegion::program(uint32_t offset, const uint8_t* data, size_t len) {
  // Written as a subtraction so that a large len cannot wrap the sum and pass.
  if (offset > Region::size() || len > Region::size() - offset) return false;
  if (opts_.ecc && len) {
    // A unit's check bits are written once: a programmed unit takes no second write.
    for (size_t u = offset / opts_.read_unit; u <= (offset + len - 1) / opts_.read_unit; ++u)
      if (!units_[u]) return false;
  }
  // Programming moves bits away from the erased state and not back: with erase value 0xFF, 0xF0
  // programmed with 0x3C becomes 0x30. Otherwise bits are set by OR.
  for (size_t i = 0; i < len; ++i) {
    if (opts_.erase_value == 0xFF)
      mem_[offset + i] &= data[i];
    else
      mem_[offset + i] |= data[i];
  }
  set_units(offset, len, 0);
  bump(offset, len);
  return true;
}

// Replaces bytes without the programmed-unit check and the one-way bit rule of program().
bool FlashRegion::rewrite(uint32_t offset, const uint8_t* data, size_t len) {
  if (offset > Region::size() || len > Region::size() - offset) return false;
  memcpy(mem_ + offset, data, len);
  set_units(offset, len, 0);
  bump(offset, len);
  return true;
}

// Host-side read that ignores unit states, so it returns erased units the bus read would fault on.
bool FlashRegion::read(uint32_t offset, uint8_t* data, size_t len) const {
  if (offset > Region::size() || len > Region::size() - offset) return false;
  memcpy(data, mem_ + offset, len);
  return true;
}

RegsRegion::RegsRegion(std::string name, uint32_t base, uint32_t size, std::map<uint32_t, uint32_t> init,
                       std::map<uint32_t, uint32_t> read_ones, std::map<uint32_t, uint32_t> read_zeros)
    : Region(std::move(name), base, size), init_(std::move(init)), ones_(std::move(read_ones)),
      zeros_(std::move(read_zeros)), mem_(size, 0) {
  reset();
}

// Restores the initial values and zeroes the rest; the write log is kept. An initial value that
// does not fit wholly inside the block is skipped.
void RegsRegion::reset() {
  std::fill(mem_.begin(), mem_.end(), 0);
  for (auto& [off, v] : init_)
    if (off + 4 <= mem_.size()) store_le(&mem_[off], 4, v);
}

bool RegsRegion::read(uint32_t off, unsigned size, uint32_t* value) {
  *value = load_le(&mem_[off], size);
  if (ones_.empty() && zeros_.empty()) return true;
  // The maps are keyed by word offset, so narrower reads shift the word's bits into place: a byte
  // read at offset 6 uses word 4 and shift 16. Where both maps name a bit, zeros_ wins because it
  // is applied last.
  const uint32_t word = off & ~3u, shift = 8 * (off & 3);
  const uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  if (auto it = ones_.find(word); it != ones_.end()) *value |= (it->second >> shift) & mask;
  if (auto it = zeros_.find(word); it != zeros_.end()) *value &= ~((it->second >> shift) & mask);
  return true;
}

bool RegsRegion::write(uint32_t off, unsigned size, uint32_t value) {
  store_le(&mem_[off], size, value);
  // Past 100000 entries writes still take effect but are no longer logged, until take_log()
  // empties the list.
  if (log_.size() < 100000) log_.push_back({base() + off, size, value});
  return true;
}

std::vector<Target::RegWrite> RegsRegion::take_log() {
  std::vector<Target::RegWrite> out;
  out.swap(log_);
  return out;
}

Region* Bus::add(std::unique_ptr<Region> r, const std::string& key) {
  if (r->size() == 0) throw ConfigError(key + ".size", "must not be 0");
  if (r->end() > 0x100000000ull) throw ConfigError(key + ".size", "region runs past 0xFFFFFFFF");
  // Ranges are half open, so a region may start exactly where another ends.
  for (auto& o : regions_)
    if (r->base() < o->end() && o->base() < r->end())
      throw ConfigError(key + ".base", "region \"" + r->name() + "\" overlaps \"" + o->name() + "\"");
  auto it = std::upper_bound(regions_.begin(), regions_.end(), r->base(),
                             [](uint32_t b, const std::unique_ptr<Region>& x) { return b < x->base(); });
  // Inserting in base order is what lets find() search by halves. The returned pointer stays valid
  // when the vector moves its elements, as the region itself is on the heap.
  return regions_.insert(it, std::move(r))->get();
}

// Takes the last region whose base is not above addr, then checks its end, so an address in a gap
// yields nullptr.
Region* Bus::find(uint32_t addr) {
  auto it = std::upper_bound(regions_.begin(), regions_.end(), addr,
                             [](uint32_t a, const std::unique_ptr<Region>& x) { return a < x->base(); });
  if (it == regions_.begin()) return nullptr;
  Region* r = std::prev(it)->get();
  return addr < r->end() ? r : nullptr;
}

bool Bus::read(uint32_t addr, unsigned size, uint32_t* value) {
  // For a power-of-two size, size - 1 masks the misaligned bits: 0x1002 & 3 is 2, so a 4-byte
  // access there fails.
  if ((size != 1 && size != 2 && size != 4) || (addr & (size - 1))) return false;
  Region* r = find(addr);
  if (!r || uint64_t(addr) + size > r->end()) return false;
  return r->read(addr - r->base(), size, value);
}

bool Bus::write(uint32_t addr, unsigned size, uint32_t value) {
  if ((size != 1 && size != 2 && size != 4) || (addr & (size - 1))) return false;
  Region* r = find(addr);
  if (!r || uint64_t(addr) + size > r->end()) return false;
  return r->write(addr - r->base(), size, value);
}

// Looks up the region for each byte, so a run may cross adjacent regions. On failure the bytes
// before the failing one are already in data.
bool Bus::peek(uint32_t addr, uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    uint32_t a = uint32_t(addr + i);
    Region* r = find(a);
    if (!r || !r->peek(a - r->base(), &data[i])) return false;
  }
  return true;
}

// Not all or nothing: bytes stored before a refusal stay changed.
bool Bus::poke(uint32_t addr, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    uint32_t a = uint32_t(addr + i);
    Region* r = find(a);
    if (!r || !r->poke(a - r->base(), data[i])) return false;
  }
  return true;
}

void Bus::reset() {
  for (auto& r : regions_) r->reset();
}

}  // namespace simtarget
