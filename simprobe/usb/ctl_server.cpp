// The bench's control socket: a Unix socket named by SIMPROBE_CTL ("@name" for the
// abstract namespace) on which simprobe-ctl lists, attaches and detaches probes, injects
// faults and reads counters in a running process. Started with the bench, never earlier.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "simprobe/usb/bench.h"

namespace simusb {
namespace {

bool make_addr(const std::string& name, sockaddr_un* a, socklen_t* len) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, name.data(), name.size());
  if (name[0] == '@') a->sun_path[0] = 0;
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return true;
}

// Binds the socket; a stale socket file (nobody answers on it) is replaced, a live one
// belongs to another process of the same run and is left alone.
int bind_ctl(const std::string& name) {
  sockaddr_un a;
  socklen_t len;
  if (!make_addr(name, &a, &len)) return -1;
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 8) == 0) return fd;
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE || name[0] == '@' || attempt > 0) return -1;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return -1;
    bool alive = connect(probe, reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::close(probe);
    if (alive) return -1;
    unlink(name.c_str());
  }
  return -1;
}

void serve(Bench* b, int lfd) {
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::string line;
    char buf[512];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    size_t nl = line.find('\n');
    // A peer that closes without a command (another process checking whether the name
    // is alive) gets no answer; one that leaves before its answer must not end this
    // process with SIGPIPE.
    if (nl == std::string::npos && line.empty()) {
      ::close(c);
      continue;
    }
    if (nl != std::string::npos) line.resize(nl);
    std::string reply = ctl_command(*b, line);
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace

std::string ctl_command(Bench& b, const std::string& line) {
  std::string cmd = line, arg;
  size_t sp = line.find(' ');
  if (sp != std::string::npos) {
    cmd = line.substr(0, sp);
    arg = line.substr(sp + 1);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\r')) arg.pop_back();
  }
  if (cmd == "d2xx") {  // the D2XX devices have their own lock
    std::string err = b.d2xx.inject(arg);
    return err.empty() ? "ok\n" : "error: " + err + "\n";
  }
  if (cmd == "d2xx-state") {
    std::string st = b.d2xx.state(arg);
    return st.empty() ? "error: no D2XX node " + arg + "\n" : st + "\n";
  }
  std::lock_guard<std::mutex> lk(b.mu);
  if (cmd == "list") return b.list_text();
  if (cmd == "attach" || cmd == "detach") {
    Device* d = b.find(arg);
    if (d == nullptr) return "error: no probe " + arg + "\n";
    bool ok = cmd == "attach" ? b.attach(arg) : b.detach(arg);
    if (!ok) return "error: " + arg + " is already " + (cmd == "attach" ? "attached" : "detached") + "\n";
    return "ok\n";
  }
  if (cmd == "fault") {
    std::string err = b.add_fault(arg);
    return err.empty() ? "ok\n" : "error: " + err + "\n";
  }
  if (cmd == "counters") {
    if (!arg.empty() && arg != "--reset") return "error: counters takes only --reset\n";
    return b.counters_json(arg == "--reset") + "\n";
  }
  if (cmd == "flash") {
    if (!arg.empty() && arg != "--reset") return "error: flash takes only --reset\n";
    return b.flash_json(arg == "--reset") + "\n";
  }
  return "error: unknown command \"" + cmd + "\" (list, attach, detach, fault, counters, flash, d2xx, d2xx-state)\n";
}

void start_ctl_server(Bench& b) {
  const char* env = getenv("SIMPROBE_CTL");
  if (env == nullptr || *env == 0) return;
  // "%p" in the name becomes the process ID, so each process of a run can have its own.
  std::string name = env;
  for (size_t at; (at = name.find("%p")) != std::string::npos;)
    name.replace(at, 2, std::to_string(getpid()));
  int fd = bind_ctl(name);
  if (fd < 0) return;
  std::thread(serve, &b, fd).detach();
}

}  // namespace simusb
