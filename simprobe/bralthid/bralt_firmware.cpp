// The virtual trace and power probe's firmware (commands in bralt_firmware.h). SWO bytes
// come from a configured file at a configured rate, or from the board's SWO FIFO; they
// are held until delivered. Analog samples are due on the probe clock at each source's
// configured rate and go out oldest first, as many as a report holds.
#include "simprobe/bralthid/bralt_firmware.h"

#include <algorithm>
#include <cstring>

#include "simprobe/bralthid/bralt_blocks.h"
#include "simprobe/target/sim_target.h"

namespace simbralthid {
namespace {

constexpr uint8_t kNotImplemented = 0xFF;
constexpr uint8_t kMalformedSwo = 0x55;  // no SWO reply starts with it

// Bytes missing from a short request read as zero, so handlers need no length check of their own:
// with two bytes left, C2 01 gives 0x01C2.
uint32_t get32(const uint8_t* d, size_t len, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++)
    if (off + i < len) v |= static_cast<uint32_t>(d[off + i]) << (8 * i);
  return v;
}

// Bytes past the end of the report are dropped, which lets the handlers write their fields
// whatever report_size is.
void put32(std::vector<uint8_t>* r, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4 && off + i < r->size(); i++) (*r)[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A key-length-value list written from byte 1 of a reply, never past its end (one byte
// is kept for the closing key 0).
struct KlvWriter {
  std::vector<uint8_t>* r;
  size_t at = 1;
  bool add(uint8_t key, const void* value, size_t len) {
    // The sum counts key, length, value and the closing key. An entry that does not fit is left
    // out whole and `at` stays put, so a shorter one may still follow.
    if (at + 2 + len + 1 > r->size()) return false;
    (*r)[at++] = key;
    (*r)[at++] = static_cast<uint8_t>(len);
    if (len) std::memcpy(r->data() + at, value, len);
    at += len;
    return true;
  }
  void text(uint8_t key, const std::string& s) {
    // Text is cut to what the report has left after its own key and length and the closing key,
    // and to 255 because the length is one byte.
    size_t room = r->size() > at + 3 ? r->size() - at - 3 : 0;
    size_t n = std::min({s.size(), room, size_t{255}});
    add(key, s.data(), n);
  }
  void end() {
    if (at < r->size()) (*r)[at] = 0;
  }
};

void le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The value depends on the index alone, so it does not matter how samples are split over reports.
// A ramp wraps at 4096 or 65536 once a caller has masked it.
uint32_t source_sample(const SourceConfig& s, uint64_t k) {
  return s.ramp ? static_cast<uint32_t>(k) : s.const_value;
}

Firmware::Firmware(Config cfg, simtarget::Target* target) : cfg_(std::move(cfg)), target_(target) { reset(); }

// trigger_since_, trigger_fired_ and swo_start_ keep old values here; they are written again when
// a trigger is set or SWO is first configured, before they are read.
void Firmware::reset() {
  start_ = std::chrono::steady_clock::now();
  swo_flowing_ = false;
  file_taken_ = 0;
  pending_.clear();
  timed_ = false;
  buf_.clear();
  delivered_ = 0;
  seq_ = 0;
  baud_ = 0;
  for (Active& a : active_) a = Active{};
  triggers_set_ = 0;
  legacy_turn_ = 0;
}

// The steady clock keeps probe time from running backwards. A clock_start just below 2^32 makes
// the 32-bit times in the blocks wrap soon after the start.
uint64_t Firmware::now_us() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
  return cfg_.clock_start + static_cast<uint64_t>(us.count());
}

// With duplicate ids the first entry wins. The pointer leads into cfg_.sources and active_ holds
// on to it, so that list must not change while the firmware runs.
const SourceConfig* Firmware::find_source(uint8_t id) const {
  for (const SourceConfig& s : cfg_.sources)
    if (s.id == id) return &s;
  return nullptr;
}

// Dispatches on byte 0 and returns report_size bytes in every case. The reply starts zeroed with
// the command echoed, and a handler may replace byte 0 with another reply code. An empty request
// gets an all-zero report.
std::vector<uint8_t> Firmware::receive(const uint8_t* d, size_t len) {
  std::vector<uint8_t> r(cfg_.report_size, 0);
  if (len == 0 || r.empty()) return r;
  const uint8_t cmd = d[0];
  r[0] = cmd;
  switch (cmd) {
    case 1:  // SWO CONFIG
    case 5: {  // SWO CONFIGTIMED
      if (cmd == 5 && !cfg_.timed_swo) {
        r[0] = kNotImplemented;
        break;
      }
      uint32_t baud = get32(d, len, 1);
      // A maximum of 0 means no limit. Otherwise a request above it is lowered, and the reply
      // tells the host the rate that was set.
      if (cfg_.has_baud && cfg_.max_baud != 0) baud = std::min(baud, cfg_.max_baud);
      baud_ = baud;
      put32(&r, 1, baud);
      if (cmd == 5) put32(&r, 5, 2);  // bit 1: timed
      swo_set_mode(cmd == 5);
      // The file's clock starts at the first configuration only. Restarting it later would make
      // the allowance in swo_fill fall behind file_taken_ and stall the stream.
      if (!swo_flowing_) {
        swo_flowing_ = true;
        swo_start_ = std::chrono::steady_clock::now();
      }
      break;
    }
    case 2:
      if (cfg_.swo_malformed)
        r[0] = kMalformedSwo;
      else
        swo_getbuffer(&r);
      break;
    case 3:
      if (!cfg_.has_baud) {
        r[0] = kNotImplemented;
        break;
      }
      put32(&r, 1, cfg_.base_baud);
      put32(&r, 5, cfg_.max_baud);
      break;
    case 6:
      if (!cfg_.timed_swo)
        r[0] = kNotImplemented;
      else if (cfg_.swo_malformed)
        r[0] = kMalformedSwo;
      else
        swo_gettimed(&r);
      break;
    case 30:
      voltage_getbuffer(&r);
      break;
    case 31:
      voltage_config(len > 1 ? d[1] : 0, get32(d, len, 2), &r);
      break;
    case 32:
      voltage_get(&r);
      break;
    case 33:
      source_info(len > 1 ? d[1] : 0xFF, &r);
      break;
    case 34: {
      uint32_t mask = get32(d, len, 1), state = get32(d, len, 5);
      const unsigned n = static_cast<unsigned>(std::min<size_t>(cfg_.triggers.size(), 32));
      // Shifting a 32-bit value by 32 is undefined, hence the separate case. Three triggers give
      // 0b111.
      const uint32_t avail = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
      uint32_t result;
      // An empty mask changes nothing and is a query: state 1 asks which triggers exist, other
      // states ask which are set.
      if (mask == 0) {
        result = state == 1 ? avail : triggers_set_;
      } else {
        const uint64_t now = now_us();
        for (unsigned i = 0; i < n; i++) {
          const uint32_t bit = 1u << i;
          if (!(mask & bit)) continue;
          // Setting a trigger that is already set keeps its start time and event count, so a
          // repeated request does not shift its events.
          if ((state & bit) && !(triggers_set_ & bit)) {
            triggers_set_ |= bit;
            trigger_since_[i] = now;
            trigger_fired_[i] = 0;
          } else if (!(state & bit)) {
            triggers_set_ &= ~bit;
          }
        }
        result = triggers_set_;
      }
      put32(&r, 1, result);
      break;
    }
    case 35:
      trigger_info(get32(d, len, 1), &r);
      break;
    case 64: {
      uint64_t t = now_us();
      put32(&r, 1, static_cast<uint32_t>(t));
      put32(&r, 5, static_cast<uint32_t>(t >> 32));
      break;
    }
    default:
      r[0] = kNotImplemented;
      break;
  }
  return r;
}

// ---- SWO ------------------------------------------------------------------------------

size_t Firmware::swo_capacity() const {
  // What remains after the header of a full reply: 2 bytes for command and sequence number, or 10
  // with time and value. A 64-byte report gives 62 or 54. The cap of 0xFFE also keeps real offsets
  // apart from the 0xFFF pair that closes a timed series.
  const size_t l = cfg_.report_size;
  const size_t cap = timed_ ? (l > 10 ? l - 10 : 0) : (l > 2 ? l - 2 : 0);
  return std::min<size_t>(cap, 0xFFE);  // offsets are 12 bits
}

void Firmware::swo_set_mode(bool timed) {
  // The mode decides the buffer's capacity, so a change empties the buffer for swo_fill to cut
  // anew. Bytes already delivered are left out, or they would go out twice: of 40 held with 10
  // delivered, 30 return. The sequence number stays.
  if (timed == timed_) return;
  // What the buffer holds and has not delivered goes back in front of the queue.
  pending_.insert(pending_.begin(), buf_.begin() + static_cast<long>(delivered_), buf_.end());
  buf_.clear();
  delivered_ = 0;
  timed_ = timed;
}

void Firmware::swo_fill() {
  if (cfg_.swo_from_file) {
    if (swo_flowing_) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                      swo_start_)
                    .count();
      // The allowance is the total since the start, not an increment per call, so rounding does
      // not add up. At 1000 bytes per second, 2.5 ms allow 2 bytes and 3 ms allow 3.
      uint64_t allowed = static_cast<uint64_t>(us) * cfg_.swo_rate / 1000000;
      allowed = std::min<uint64_t>(allowed, cfg_.swo_file.size());
      while (file_taken_ < allowed) pending_.push_back(cfg_.swo_file[file_taken_++]);
    }
  } else if (target_ != nullptr) {
    uint8_t tmp[256];
    size_t n;
    // The bound is tested before each read, so the queue may pass 65536 by part of a chunk. Bytes
    // beyond that are left to the target until a later call.
    while (pending_.size() < 65536 && (n = target_->swo_read(tmp, sizeof tmp)) > 0)
      pending_.insert(pending_.end(), tmp, tmp + n);
  }
  const size_t cap = swo_capacity();
  for (;;) {
    while (buf_.size() < cap && !pending_.empty()) {
      buf_.push_back(pending_.front());
      pending_.pop_front();
    }
    // Stops at a partly filled buffer or a full one that may go out. A zero capacity needs its own
    // test, since an empty buffer would count as full and loop.
    if (cap == 0 || buf_.size() < cap || !cfg_.skip_seq.count(seq_)) break;
    // A buffer whose sequence number is configured lost never goes out.
    buf_.clear();
    delivered_ = 0;
    // The number still advances, so the host sees a gap. It wraps after 255, so a configured
    // number is lost again in each round.
    seq_++;
  }
}

void Firmware::swo_getbuffer(std::vector<uint8_t>* r) {
  swo_fill();
  const size_t l = r->size(), cap = swo_capacity();
  (*r)[1] = seq_;
  // A full buffer goes out whole, including bytes that earlier partial replies carried under the
  // same sequence number. Only this step moves on to the next number.
  if (cap != 0 && buf_.size() == cap) {
    (*r)[0] = 130;
    std::copy(buf_.begin(), buf_.end(), r->begin() + 2);
    buf_.clear();
    delivered_ = 0;
    seq_++;
    return;
  }
  (*r)[0] = 4;
  // A partial buffer whose number is to be lost is withheld too, until swo_fill drops it when
  // full.
  if (l < 6 || delivered_ >= buf_.size() || cfg_.skip_seq.count(seq_)) return;  // offsets 0/0: nothing
  const size_t n = std::min(buf_.size() - delivered_, l - 5);
  const uint32_t start = static_cast<uint32_t>(delivered_), end = static_cast<uint32_t>(delivered_ + n);
  // The end is exclusive. Bytes 10 to 29 give 10 | 30 << 12 = 0x1E00A, sent as 0A E0 01.
  const uint32_t word = start | end << 12;
  (*r)[2] = static_cast<uint8_t>(word);
  (*r)[3] = static_cast<uint8_t>(word >> 8);
  (*r)[4] = static_cast<uint8_t>(word >> 16);
  std::copy(buf_.begin() + static_cast<long>(delivered_), buf_.begin() + static_cast<long>(end), r->begin() + 5);
  // The bytes stay in buf_, because the offsets count from the buffer's start and later bytes are
  // appended to it.
  delivered_ = end;
}

void Firmware::swo_gettimed(std::vector<uint8_t>* r) {
  swo_fill();
  const size_t l = r->size(), cap = swo_capacity();
  const uint32_t t32 = static_cast<uint32_t>(now_us());
  (*r)[1] = seq_;
  if (cap != 0 && buf_.size() == cap) {
    (*r)[0] = 134;
    le32(r->data() + 2, t32);
    le32(r->data() + 6, 0);
    std::copy(buf_.begin(), buf_.end(), r->begin() + 10);
    buf_.clear();
    delivered_ = 0;
    seq_++;
    return;
  }
  (*r)[0] = 7;
  size_t at = 2;
  // The 16 bytes not open to data are 2 of reply header, 11 of block header and 3 for the closing
  // mark, so a 64-byte report carries up to 48. From 19 bytes on there is room for at least 3.
  if (l >= 19 && delivered_ < buf_.size() && !cfg_.skip_seq.count(seq_)) {
    const size_t n = std::min(buf_.size() - delivered_, l - 16);
    const uint32_t start = static_cast<uint32_t>(delivered_), end = static_cast<uint32_t>(delivered_ + n);
    const uint32_t word = start | end << 12;
    (*r)[at] = static_cast<uint8_t>(word);
    (*r)[at + 1] = static_cast<uint8_t>(word >> 8);
    (*r)[at + 2] = static_cast<uint8_t>(word >> 16);
    le32(r->data() + at + 3, t32);
    le32(r->data() + at + 7, 0);
    std::copy(buf_.begin() + static_cast<long>(delivered_), buf_.begin() + static_cast<long>(end),
              r->begin() + static_cast<long>(at + 11));
    at += 11 + n;
    delivered_ = end;
  }
  // Written even if no block went out, so that the host finds an empty series and not offsets of
  // zero.
  if (at + 3 <= l) {  // offsets 0xFFF/0xFFF end the series
    (*r)[at] = 0xFF;
    (*r)[at + 1] = 0xFF;
    (*r)[at + 2] = 0xFF;
  }
}

// ---- analog ---------------------------------------------------------------------------

void Firmware::voltage_config(uint8_t source, uint32_t hz, std::vector<uint8_t>* r) {
  // Result 1 means done, 0 an unknown source and 255 a request not accepted. Source 240 stops all
  // sources, and source 255 with a rate of 0 asks for the mask of available ones.
  uint32_t result = 1;
  if (source == 240) {
    for (Active& a : active_) a = Active{};
  } else if (source == 255) {
    if (hz != 0) {
      result = 255;
    } else {
      result = 0;
      for (const SourceConfig& s : cfg_.sources)
        if (s.id < 16) result |= 1u << s.id;
      // Sources 0 and 3 on an extended probe give 0x80000009.
      if (cfg_.extended) result |= 0x80000000u;
    }
  } else if (source < 16) {
    const SourceConfig* s = find_source(source);
    if (s == nullptr) {
      result = 0;
    } else if (hz == 0) {
      active_[source] = Active{};
    } else {
      Active a{s, hz, now_us(), 0};
      // A source of the same point set at the same rate keeps step with its partner.
      for (const Active& o : active_)
        if (o.cfg != nullptr && o.cfg != s && s->point_share >= 0 && o.cfg->point_share == s->point_share &&
            o.rate == hz) {
          // voltage_get pairs two sources only if start and next index are equal. With its own
          // start time the new source would stay unpaired for good.
          a.start_us = o.start_us;
          a.next = o.next;
        }
      // Replaces a running entry as well, so without a partner a new rate begins again at sample
      // 0.
      active_[source] = a;
    }
  } else {
    result = 255;
  }
  put32(r, 1, result);
}

// Computed from the index and not by adding periods, so rounding does not build up: at 3 Hz the
// offsets are 0, 333333, 666666 and 1000000. The rate must not be 0, which voltage_config ensures
// for active sources.
uint64_t Firmware::sample_time(const Active& a, uint64_t k) const { return a.start_us + k * 1000000 / a.rate; }

uint64_t Firmware::due(const Active& a, uint64_t now) const {
  if (a.cfg == nullptr || a.rate == 0 || now < a.start_us) return 0;
  // The 1 counts sample 0, due at the start itself. At 1000 Hz, 2500 us after the start, 2 + 1 = 3
  // samples are due; with next at 1, two remain.
  const uint64_t total = (now - a.start_us) * a.rate / 1000000 + 1;
  return total > a.next ? total - a.next : 0;
}

void Firmware::voltage_get(std::vector<uint8_t>* r) {
  const size_t l = r->size();
  // Keeping 3 bytes back lets the closing block fit whatever goes before it. The blocks are later
  // copied over byte 0, so this reply does not echo its command.
  const size_t room = l >= 3 ? l - 3 : 0;  // the closing XNODATA
  std::vector<uint8_t> out;
  const uint64_t now = now_us();
  // Trigger events first: each set trigger fires every fire_ms while set.
  std::vector<TriggerEvent> events;
  for (size_t i = 0; i < cfg_.triggers.size() && i < 32; i++) {
    const TriggerConfig& t = cfg_.triggers[i];
    if (!(triggers_set_ & (1u << i)) || t.fire_ms == 0) continue;
    for (;;) {
      // Times follow from the count of events sent, not from when the host asks. Set at 1000 us
      // with fire_ms 5, a trigger fires at 6000, 11000 and so on.
      const uint64_t at = trigger_since_[i] + (trigger_fired_[i] + 1) * t.fire_ms * 1000ull;
      // A 64-byte report has room 61 and takes 7 events (3 + 56 bytes). The rest keep their times
      // and go out with later requests, as the counter moves only for events taken.
      if (at > now || 3 + 8 * (events.size() + 1) > room) break;
      events.push_back({static_cast<uint32_t>(at), 1u << i});
      trigger_fired_[i]++;
    }
  }
  if (!events.empty()) append_block(&out, XTRIGGEREV, xtriggerev(events));
  bool paired[16] = {};
  for (unsigned id = 0; id < 16; id++) {
    Active& a = active_[id];
    if (a.cfg == nullptr || paired[id]) continue;
    Active* b = nullptr;
    if (a.cfg->point_share >= 0)
      for (unsigned j = id + 1; j < 16 && b == nullptr; j++) {
        Active& o = active_[j];
        if (o.cfg != nullptr && o.cfg->point_share == a.cfg->point_share && o.rate == a.rate &&
            o.cfg->average == a.cfg->average && o.next == a.next && o.start_us == a.start_us) {
          b = &o;
          // Marked even if nothing is sent below, so the partner waits as well and the two stay in
          // step.
          paired[j] = true;
        }
      }
    uint64_t n = due(a, now);
    if (b != nullptr) n = std::min(n, due(*b, now));
    const size_t left = room > out.size() ? room - out.size() : 0;
    const unsigned avg = a.cfg->average;
    if (avg > 0) {
      // Frame and source ids come first. A record is 13 bytes (time, sum word, count, minimum,
      // maximum), and a partner adds 8 for its sum and limits.
      const size_t head = 3 + (b ? 2 : 1), each = b ? 21 : 13;
      // Only complete groups are sent: with 250 samples due and 100 per record, two records go out
      // and 50 samples wait.
      uint64_t m = n / avg;
      if (left < head + each) continue;
      m = std::min<uint64_t>(m, (left - head) / each);
      if (m == 0) continue;
      std::vector<Average> ra, rb;
      for (uint64_t g = 0; g < m; g++) {
        Average x, y;
        const uint64_t k0 = a.next + g * avg;
        x.t32 = y.t32 = static_cast<uint32_t>(sample_time(a, k0));
        x.count = y.count = avg;
        // The highest 16-bit value, so that the first sample replaces it; the maximum starts at 0
        // for the same reason.
        x.min = y.min = 0xFFFF;
        for (uint64_t k = k0; k < k0 + avg; k++) {
          uint32_t va = source_sample(*a.cfg, k) & 0xFFFF;
          x.sum += va;
          x.min = std::min(x.min, va);
          x.max = std::max(x.max, va);
          if (b) {
            uint32_t vb = source_sample(*b->cfg, k) & 0xFFFF;
            y.sum += vb;
            y.min = std::min(y.min, vb);
            y.max = std::max(y.max, vb);
          }
        }
        ra.push_back(x);
        rb.push_back(y);
      }
      if (b)
        append_block(&out, XAVEDATA16PAIR, xavedata16pair(static_cast<uint8_t>(id), static_cast<uint8_t>(b->cfg->id), ra, rb));
      else
        append_block(&out, XAVEDATA16, xavedata16(static_cast<uint8_t>(id), ra));
      a.next += m * avg;
      // Both must advance together, or the equality test would no longer pair them on the next
      // request.
      if (b) b->next = a.next;
    } else {
      // The head is the frame, the time and one or two source ids. In an otherwise empty 64-byte
      // report, 26 single samples or 13 pairs fit.
      const size_t head = 3 + (b ? 6 : 5), each = b ? 4 : 2;
      if (left < head + each || n == 0) continue;
      n = std::min<uint64_t>(n, (left - head) / each);
      std::vector<uint16_t> sa, sb;
      for (uint64_t k = a.next; k < a.next + n; k++) {
        sa.push_back(static_cast<uint16_t>(source_sample(*a.cfg, k)));
        if (b) sb.push_back(static_cast<uint16_t>(source_sample(*b->cfg, k)));
      }
      // The block carries the time of its first sample alone, so this must be taken before next
      // moves on.
      const uint32_t t32 = static_cast<uint32_t>(sample_time(a, a.next));
      if (b)
        append_block(&out, XDATA16PAIR, xdata16pair(t32, static_cast<uint8_t>(id), static_cast<uint8_t>(b->cfg->id), sa, sb));
      else
        append_block(&out, XDATA16, xdata16(t32, static_cast<uint8_t>(id), sa));
      a.next += n;
      if (b) b->next = a.next;
    }
  }
  append_block(&out, XNODATA, {});
  std::copy(out.begin(), out.begin() + static_cast<long>(std::min(out.size(), l)), r->begin());
}

void Firmware::voltage_getbuffer(std::vector<uint8_t>* r) {
  const size_t l = r->size();
  (*r)[0] = NODATA;
  if (l < 2) return;
  const size_t p = l - 1;
  const uint64_t now = now_us();
  // One source fills each reply. The search begins at legacy_turn_ and takes the first source with
  // enough samples; if there is none, NODATA stands.
  for (unsigned turn = 0; turn < 16; turn++) {
    const unsigned id = (legacy_turn_ + turn) % 16;
    Active& a = active_[id];
    const uint64_t n = due(a, now);
    if (n == 0) continue;
    std::vector<uint8_t> payload;
    if (a.cfg->average > 0) {
      // Every record averages as many samples as the host counts for this length.
      const uint64_t per = p * 8 >= 32 ? (p * 8 - 32) / 12 : 0;
      // One byte goes to the source and 10 to each record. With 64-byte reports p is 63, so up to
      // 6 records of 39 samples fit. Here `average` only selects the layout, not the group size.
      const uint64_t fit = p > 1 ? (p - 1) / 10 : 0;
      const uint64_t m = per ? std::min<uint64_t>(n / per, fit) : 0;
      if (m == 0) continue;
      std::vector<Average> recs;
      for (uint64_t g = 0; g < m; g++) {
        Average x;
        const uint64_t k0 = a.next + g * per;
        x.t32 = static_cast<uint32_t>(sample_time(a, k0));
        x.count = static_cast<uint32_t>(per);
        x.min = 0xFFF;
        for (uint64_t k = k0; k < k0 + per; k++) {
          uint32_t v = source_sample(*a.cfg, k) & 0xFFF;
          x.sum += v;
          x.min = std::min(x.min, v);
          x.max = std::max(x.max, v);
        }
        recs.push_back(x);
      }
      payload = avedata12(static_cast<uint8_t>(id), recs);
      (*r)[0] = AVEDATA12;
      a.next += m * per;
    } else {
      const size_t cap = data12_capacity(p);
      // Plain samples go out only as a full block: with 38 due and room for 39 this source waits
      // and the next one gets its chance.
      if (cap == 0 || n < cap) continue;
      std::vector<uint32_t> s(cap);
      for (size_t i = 0; i < cap; i++) s[i] = source_sample(*a.cfg, a.next + i) & 0xFFF;
      payload = data12(static_cast<uint32_t>(sample_time(a, a.next)), static_cast<uint8_t>(id), s.data(), p);
      (*r)[0] = DATA12;
      a.next += cap;
    }
    std::copy(payload.begin(), payload.begin() + static_cast<long>(std::min(payload.size(), p)), r->begin() + 1);
    // The next search starts behind the source just served, so a fast source cannot keep the
    // others out. After source 15 the modulo leads back to 0.
    legacy_turn_ = id + 1;
    return;
  }
}

void Firmware::source_info(uint8_t source, std::vector<uint8_t>* r) {
  // An unknown source leaves the list empty but keeps the echoed command, whereas trigger_info
  // answers such a request with 0xFF.
  KlvWriter w{r};
  if (const SourceConfig* s = source < 16 ? find_source(source) : nullptr) {
    uint8_t v[12];
    w.add(1, &s->unit, 1);
    le32(v, s->scale_mul);
    le32(v + 4, s->scale_div);
    w.add(2, v, 8);
    le32(v, s->cal_mul);
    le32(v + 4, s->cal_div);
    le32(v + 8, static_cast<uint32_t>(s->cal_offset));
    w.add(3, v, 12);
    w.add(4, &s->range_share, 1);
    w.add(5, &s->exclusion, 1);
    w.add(6, &s->point_share, 1);
    // Comes last so that the fixed entries are not crowded out. They end at byte 37 of the report,
    // which leaves 24 characters of a 64-byte one.
    w.text(7, s->description);
  }
  w.end();
}

void Firmware::trigger_info(uint32_t mask, std::vector<uint8_t>* r) {
  int bit = -1;
  for (int i = 0; i < 32; i++)
    if (mask == (1u << i)) bit = i;
  // The mask must name exactly one configured trigger: 4 selects trigger 2, while 0 or 6 match no
  // single bit and are refused.
  if (bit < 0 || static_cast<size_t>(bit) >= cfg_.triggers.size()) {
    (*r)[0] = kNotImplemented;
    return;
  }
  const TriggerConfig& t = cfg_.triggers[static_cast<size_t>(bit)];
  KlvWriter w{r};
  uint8_t gpio[2] = {static_cast<uint8_t>(t.gpio), static_cast<uint8_t>(t.gpio >> 8)};
  w.add(1, gpio, 2);
  w.add(2, &t.type, 1);
  w.text(3, t.description);
  w.end();
}

}  // namespace simbralthid
