// simprobe-ctl: sends one command to the bench of a running process over the Unix
// socket named by SIMPROBE_CTL (or --socket) and prints the answer.
//   simprobe-ctl list | attach SERIAL | detach SERIAL | fault JSON | counters [--reset] |
//                flash [--reset] | d2xx JSON | d2xx-state SERIAL
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static int usage() {
  fprintf(stderr,
          "usage: simprobe-ctl [--socket PATH] list | attach SERIAL | detach SERIAL |"
          " fault JSON | counters [--reset] | flash [--reset] | d2xx JSON | d2xx-state SERIAL\n");
  return 2;
}

int main(int argc, char** argv) {
  const char* name = getenv("SIMPROBE_CTL");
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--socket") == 0) {
    name = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  if (name == nullptr || *name == 0) {
    fprintf(stderr, "simprobe-ctl: SIMPROBE_CTL is not set\n");
    return 2;
  }
  std::string line;
  for (; i < argc; i++) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  if (line.find('\n') != std::string::npos) {
    fprintf(stderr, "simprobe-ctl: the command must be one line\n");
    return 2;
  }
  line += '\n';
  sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  size_t len = strlen(name);
  if (len >= sizeof a.sun_path) {
    fprintf(stderr, "simprobe-ctl: socket name too long\n");
    return 2;
  }
  memcpy(a.sun_path, name, len);
  if (name[0] == '@') a.sun_path[0] = 0;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) != 0) {
    fprintf(stderr, "simprobe-ctl: cannot reach the bench at %s: %s\n", name, strerror(errno));
    return 1;
  }
  for (size_t off = 0; off < line.size();) {
    ssize_t n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      fprintf(stderr, "simprobe-ctl: write failed\n");
      return 1;
    }
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  if (reply.empty()) {
    fprintf(stderr, "simprobe-ctl: no answer\n");
    return 1;
  }
  if (reply.compare(0, 6, "error:") == 0) {
    fputs(reply.c_str(), stderr);
    return 1;
  }
  fputs(reply.c_str(), stdout);
  return 0;
}
