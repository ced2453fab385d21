// simcompanion: a stand-in for the companion firmware that bootscribe drives. It serves the
// master side of a pseudo-terminal pair (the slave path is the first line it prints), speaks
// the line protocol ("=" + command + CR in, answer lines ended by QOR_OK or QOR_ERROR out)
// and keeps an image of every configured memory.
//
//   simcompanion --config FILE [--log FILE] [--dump DIR] [--sink BYTES]
//
// The JSON config: "memories" [{name, base, size, page, buffer, blank, erase_ms}], "part",
// "id", "clock", "family", "idtext", "version", "help", "helpadvanced" (lines), "answers"
// {word: [lines]}, and for tests "garbage" (text sent before the first answer),
// "silent_after" (commands answered before going silent) and "delay_ms" (per answer).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

volatile sig_atomic_t stopping = 0;
void onTerm(int) { stopping = 1; }

struct Memory {
  std::string name;
  uint32_t base = 0, size = 0, page = 0, buffer = 0, blank = 0xFF;
  long eraseMs = 0;
  std::vector<uint8_t> image;
};

uint32_t num(const json& j, const char* key, uint32_t def) {
  if (!j.contains(key)) return def;
  const json& v = j[key];
  if (v.is_number()) return v.get<uint32_t>();
  if (v.is_string()) return static_cast<uint32_t>(strtoul(v.get<std::string>().c_str(), nullptr, 0));
  return def;
}

std::string text(const json& j, const char* key, const std::string& def) {
  if (!j.contains(key)) return def;
  if (j[key].is_string()) return j[key].get<std::string>();
  return j[key].dump();
}

std::vector<std::string> lines(const json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key) && j[key].is_array())
    for (const auto& l : j[key]) out.push_back(l.get<std::string>());
  return out;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Burst checksum: the sum of the little-endian words, the missing bytes of a last partial
// word counting as 0xFF.
uint32_t burstChecksum(const uint8_t* p, size_t len) {
  static const uint32_t ragged[4] = {0, 0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u};
  uint32_t sum = 0;
  size_t words = len / 4;
  for (size_t i = 0; i < words; ++i) sum += le32(p + 4 * i);
  size_t rest = len % 4;
  if (rest) {
    uint32_t w = 0;
    for (size_t j = 0; j < rest; ++j) w |= static_cast<uint32_t>(p[4 * words + j]) << (8 * j);
    sum += w | ragged[rest];
  }
  return sum;
}

class Companion {
 public:
  Companion(const json& cfg, int fd, FILE* log, std::string dump) : cfg_(cfg), fd_(fd), log_(log), dump_(std::move(dump)) {
    if (cfg.contains("memories"))
      for (const auto& m : cfg["memories"]) {
        Memory mem;
        mem.name = m.value("name", "MEM");
        mem.base = num(m, "base", 0);
        mem.size = num(m, "size", 0);
        mem.page = num(m, "page", 0x200);
        mem.buffer = num(m, "buffer", 0);
        mem.blank = num(m, "blank", 0xFF);
        mem.eraseMs = num(m, "erase_ms", 0);
        mem.image.assign(std::min<uint32_t>(mem.size, 64u << 20), static_cast<uint8_t>(mem.blank));
        memories_.push_back(std::move(mem));
      }
    garbage_ = text(cfg, "garbage", "");
    silentAfter_ = cfg.contains("silent_after") ? static_cast<long>(num(cfg, "silent_after", 0)) : -1;
    delayMs_ = num(cfg, "delay_ms", 0);
  }

  // Feeds received bytes: command lines, or the raw bytes of a burst.
  void feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (rawLeft_ > 0) {
        size_t take = std::min(rawLeft_, n - i);
        size_t at = rawAt_;
        if (at + take <= buffer_.size()) memcpy(buffer_.data() + at, p + i, take);
        rawAt_ += take;
        rawLeft_ -= take;
        i += take - 1;
        if (rawLeft_ == 0) finishBurst();
        continue;
      }
      char c = static_cast<char>(p[i]);
      if (c == '\r' || c == '\n') {
        line(c == '\r');
        pending_.clear();
      } else {
        pending_ += c;
      }
    }
  }

  void finish() {
    flushDownload();
    fprintf(stderr, "simcompanion: %ld commands, %ld answers\n", commands_, answers_);
    if (dump_.empty()) return;
    for (const Memory& m : memories_) {
      std::ofstream f(dump_ + "/" + m.name + ".bin", std::ios::binary);
      f.write(reinterpret_cast<const char*>(m.image.data()), static_cast<std::streamsize>(m.image.size()));
    }
  }

  long answers() const { return answers_; }

 private:
  void send(const std::vector<std::string>& out) {
    if (silent()) return;
    if (delayMs_) usleep(static_cast<useconds_t>(delayMs_) * 1000);
    std::string all;
    if (!garbageSent_ && !garbage_.empty()) all += garbage_;
    garbageSent_ = true;
    for (const auto& l : out) all += l + "\r\n";
    writeAll(all);
    ++answers_;
  }
  void ok(std::vector<std::string> out = {}) {
    out.push_back("QOR_OK");
    send(out);
  }
  void fail(const std::string& why, std::vector<std::string> out = {}) {
    out.push_back("QOR_ERROR " + why);
    send(out);
  }
  bool silent() const { return silentAfter_ >= 0 && commands_ > silentAfter_; }

  void writeAll(const std::string& s) {
    size_t done = 0;
    // A long answer nobody reads fills the terminal: a stop request ends the wait.
    while (done < s.size() && !stopping) {
      ssize_t w = write(fd_, s.data() + done, s.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        struct pollfd pfd = {fd_, POLLOUT, 0};
        poll(&pfd, 1, 100);
      } else {
        return;
      }
    }
  }

  Memory* memoryAt(uint32_t addr) {
    for (Memory& m : memories_)
      if (addr >= m.base && static_cast<uint64_t>(addr) < static_cast<uint64_t>(m.base) + m.size) return &m;
    return nullptr;
  }

  void flushDownload() {
    if (bufferConsumed_ || high_ == 0 || dump_.empty()) return;
    std::ofstream f(dump_ + "/download.bin", std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::streamsize>(high_));
    high_ = 0;
  }

  void finishBurst() {
    size_t len = rawAt_ - burstStart_;
    if (burstStart_ + len > buffer_.size()) return fail("burst outside the buffer");
    if (burstChecksum(buffer_.data() + burstStart_, len) != burstSum_) return fail("checksum");
    high_ = std::max(high_, burstStart_ + len);
    ok();
  }

  void line(bool cr) {
    if (log_) {
      fprintf(log_, "%s%s\n", pending_.c_str(), cr ? "\\r" : "");
      fflush(log_);
    }
    ++commands_;
    std::string cmd = pending_;
    if (!cmd.empty() && cmd[0] == '=') cmd.erase(0, 1);
    if (!batch_ && !pending_.empty() && !silent()) writeAll("=" + cmd + "\r\n");
    std::vector<std::string> w;
    std::istringstream in(cmd);
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return ok();
    const std::string& k = w[0];
    auto hex = [&](size_t i) -> uint32_t { return i < w.size() ? static_cast<uint32_t>(strtoul(w[i].c_str(), nullptr, 16)) : 0; };
    auto rest = [&]() { return cmd.size() > k.size() ? cmd.substr(cmd.find(k) + k.size() + 1) : std::string(); };

    // configured answers come first, so a test can replace any built-in one
    if (cfg_.contains("answers") && cfg_["answers"].contains(k)) {
      std::vector<std::string> out = lines(cfg_["answers"], k.c_str());
      if (out.empty() || out.back().rfind("QOR_", 0) != 0) out.push_back("QOR_OK");
      return send(out);
    }
    if (k == "print") return ok({rest()});
    if (k == "batchmode") {
      batch_ = w.size() > 1 && w[1] == "1";
      return ok();
    }
    if (k == "queryFlash") {
      if (memories_.empty()) return ok({"No Flash"});
      std::vector<std::string> out = {"Number of Flash Devices = " + std::to_string(memories_.size())};
      char b[64];
      for (const Memory& m : memories_) {
        out.push_back("Name = " + m.name);
        snprintf(b, sizeof b, "Base = 0x%x", m.base), out.push_back(b);
        snprintf(b, sizeof b, "Size = 0x%x", m.size), out.push_back(b);
        snprintf(b, sizeof b, "Page = 0x%x", m.page), out.push_back(b);
        snprintf(b, sizeof b, "Buffer = 0x%x", m.buffer), out.push_back(b);
        snprintf(b, sizeof b, "Blank = 0x%x", m.blank), out.push_back(b);
      }
      return ok(out);
    }
    if (k == "queryPart")
      return ok({"Partid = " + text(cfg_, "id", "0x0"), "Decode = " + text(cfg_, "part", "SIM"),
                 "Core clock = " + text(cfg_, "clock", "0")});
    if (k == "queryTAVRIX") return ok({"Device family = " + text(cfg_, "family", "SIM")});
    if (k == "queryID") return ok({text(cfg_, "idtext", "0x00000001 0x00000002 0x00000003 0x00000004")});
    if (k == "version") return ok(lines(cfg_, "version"));
    if (k == "help") return ok(lines(cfg_, "help"));
    if (k == "helpadvanced") return ok(lines(cfg_, "helpadvanced"));
    if (k == "bootBank" || k == "otp_ProgUSBID" || k == "DebugOptions") return ok();
    if (k == "readWord") {
      uint32_t a = hex(1);
      Memory* m = memoryAt(a);
      if (!m || a - m->base + 4 > m->image.size()) return fail("no memory at " + w[1]);
      char b[16];
      snprintf(b, sizeof b, "0x%08x", le32(m->image.data() + (a - m->base)));
      return ok({b});
    }
    if (k == "dataSet") {
      flushDownload();
      uint64_t bytes = static_cast<uint64_t>(hex(1)) * 4;
      if (bytes > (64u << 20)) return fail("buffer too large");
      buffer_.assign(bytes, static_cast<uint8_t>(hex(2)));
      bufferConsumed_ = false;
      high_ = 0;
      return ok();
    }
    if (k == "dataPacket") {
      size_t off = hex(1);
      for (size_t i = 2; i < w.size(); ++i, off += 4) {
        if (off + 4 > buffer_.size()) return fail("packet outside the buffer");
        uint32_t v = hex(i);
        for (int j = 0; j < 4; ++j) buffer_[off + j] = static_cast<uint8_t>(v >> (8 * j));
        high_ = std::max(high_, off + 4);
      }
      return ok();
    }
    if (k == "databurst") {
      size_t len = hex(1), off = hex(2);
      if (off + len > buffer_.size()) return fail("burst outside the buffer");
      burstSum_ = hex(3);
      burstStart_ = off;
      rawAt_ = off;
      rawLeft_ = len;
      ok();
      if (len == 0) finishBurst();
      return;
    }
    if (k == "programPage" || k == "verifyPage") {
      uint32_t a = hex(1);
      Memory* m = memoryAt(a);
      if (!m || m->page == 0) return fail("no memory at " + w[1]);
      uint64_t bytes = static_cast<uint64_t>(hex(2)) * m->page;
      if (bytes > buffer_.size()) return fail("page count beyond the buffer");
      if (a - m->base + bytes > m->image.size()) return fail("pages beyond the memory");
      bufferConsumed_ = true;
      uint8_t* dst = m->image.data() + (a - m->base);
      if (k == "programPage") {
        memcpy(dst, buffer_.data(), bytes);
        return ok();
      }
      for (uint64_t i = 0; i < bytes; ++i)
        if (dst[i] != buffer_[i]) {
          char b[64];
          snprintf(b, sizeof b, "verify failed at 0x%08x", static_cast<unsigned>(a + i));
          return fail(b);
        }
      return ok();
    }
    if (k == "eraseFlash") {
      Memory* m = memoryAt(hex(1));
      if (!m) return fail("no memory at " + (w.size() > 1 ? w[1] : std::string()));
      if (m->eraseMs) usleep(static_cast<useconds_t>(m->eraseMs) * 1000);
      std::fill(m->image.begin(), m->image.end(), static_cast<uint8_t>(m->blank));
      return ok();
    }
    if (k == "blankCheck") {
      Memory* m = memoryAt(hex(1));
      if (!m) return fail("no memory at " + (w.size() > 1 ? w[1] : std::string()));
      for (size_t i = 0; i < m->image.size(); ++i)
        if (m->image[i] != static_cast<uint8_t>(m->blank)) {
          char b[64];
          snprintf(b, sizeof b, "not blank at 0x%08x", static_cast<unsigned>(m->base + i));
          return fail(b);
        }
      return ok({"Blank"});
    }
    ok();
  }

  const json& cfg_;
  int fd_;
  FILE* log_;
  std::string dump_;
  std::vector<Memory> memories_;
  std::string pending_;
  std::string garbage_;
  bool garbageSent_ = false;
  long silentAfter_ = -1;
  uint32_t delayMs_ = 0;
  long commands_ = 0, answers_ = 0;
  bool batch_ = false;
  std::vector<uint8_t> buffer_;
  bool bufferConsumed_ = false;
  size_t high_ = 0;
  size_t rawLeft_ = 0, rawAt_ = 0, burstStart_ = 0;
  uint32_t burstSum_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string config, logPath, dump;
  long sink = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "simcompanion: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--config") config = next();
    else if (a == "--log") logPath = next();
    else if (a == "--dump") dump = next();
    else if (a == "--sink") sink = strtol(next().c_str(), nullptr, 0);
    else {
      fprintf(stderr, "usage: simcompanion --config FILE [--log FILE] [--dump DIR] [--sink BYTES]\n");
      return 2;
    }
  }
  json cfg = json::object();
  if (!config.empty()) {
    std::ifstream f(config);
    if (!f) {
      fprintf(stderr, "simcompanion: cannot read %s\n", config.c_str());
      return 2;
    }
    try {
      f >> cfg;
    } catch (const std::exception& e) {
      fprintf(stderr, "simcompanion: %s: %s\n", config.c_str(), e.what());
      return 2;
    }
  }
  FILE* log = logPath.empty() ? nullptr : fopen(logPath.c_str(), "a");
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("simcompanion: pseudo-terminal");
    return 1;
  }
  const char* slavePath = ptsname(master);
  // Holding the slave open keeps the master readable between the tool's runs; raw settings
  // keep the terminal from echoing answers back to us before the tool configures it.
  int slave = open(slavePath, O_RDWR | O_NOCTTY);
  struct termios tio;
  if (slave >= 0 && tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  struct sigaction sa = {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  printf("%s\n", slavePath);
  fflush(stdout);

  Companion companion(cfg, master, log, dump);
  std::vector<uint8_t> buf(65536);
  long sunk = 0;
  while (!stopping) {
    struct pollfd pfd = {master, POLLIN, 0};
    int pr = poll(&pfd, 1, 100);
    if (pr <= 0) continue;
    ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) break;
      usleep(1000);
      continue;
    }
    if (sink > 0) {
      // Bench mode: count raw bytes and acknowledge every full block.
      sunk += n;
      while (sunk >= sink) {
        sunk -= sink;
        (void)!write(master, "QOR_OK\r\n", 8);
      }
      continue;
    }
    companion.feed(buf.data(), static_cast<size_t>(n));
  }
  companion.finish();
  if (log) fclose(log);
  if (slave >= 0) close(slave);
  close(master);
  return 0;
}
