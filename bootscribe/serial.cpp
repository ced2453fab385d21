// Serial port layer of bootscribe: finds USB serial devices in sysfs, opens a port raw and
// non-blocking, restores it at the end and reads text lines byte by byte with a bounded wait.
#include "bootscribe/bootscribe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int serial_init(const char* path, struct termios** saved, unsigned vtime, unsigned vmin) {
  debug_print("init: opening %s", path);
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    perror(path);
    exit(255);
  }
  if (fd == 0) {
    // 0 means "not open" to the callers: move a port opened on a closed standard input
    int moved = fcntl(fd, F_DUPFD, 1);
    close(fd);
    fd = moved;
    if (fd < 0) {
      perror(path);
      exit(255);
    }
  }
  debug_print("open: handle=%d", fd);
  if (!*saved) *saved = static_cast<struct termios*>(calloc(1, sizeof(struct termios)));
  debug_print("init: tcgetattr");
  // Only a terminal is a port: a FIFO reads back what was written to it, /dev/null ends at
  // once and /dev/zero never stops, so none of them could ever answer.
  struct termios current;
  if (tcgetattr(fd, &current) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    perror(path);
    exit(255);
  }
  if (*saved) **saved = current;
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  tio.c_iflag = BRKINT | IGNPAR | ICRNL;
  tio.c_oflag = 0;
  tio.c_cflag = B38400 | CS8 | CREAD | CLOCAL | CRTSCTS;
  tio.c_lflag = 0;
  tio.c_line = 0;
  tio.c_cc[VEOF] = 4;
  tio.c_cc[VTIME] = static_cast<cc_t>(vtime);
  tio.c_cc[VMIN] = static_cast<cc_t>(vmin);
  cfsetispeed(&tio, B38400);
  cfsetospeed(&tio, B38400);
  debug_print("init: tcflush");
  tcflush(fd, TCIFLUSH);
  debug_print("init: tcsetattr");
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

void serial_terminate(int fd, struct termios** saved) {
  debug_print("terminate: tcsetattr+close");
  if (saved && *saved) tcsetattr(fd, TCSANOW, *saved);
  close(fd);
}

long serial_read(int fd, void* buf, size_t size) { return read(fd, buf, size); }

long serial_write(int fd, const void* data, size_t len) {
  if (DEBUG) {
    const char* d = static_cast<const char*>(data);
    bool cr = len > 0 && d[len - 1] == '\r';
    debug_print("Write [%d] '%.*s%s'", static_cast<int>(len), static_cast<int>(cr ? len - 1 : len), d, cr ? "\\r" : "");
  }
  return write(fd, data, len);
}

int serial_getError() { return errno; }
const char* serial_get_error() { return strerror(errno); }

int serial_readLine(int fd, char* buf, int size, int steps) {
  if (size <= 0) return 0;
  const int startSteps = steps;
  int budget = 1000;
  int n = 0;
  buf[0] = 0;
  for (;;) {
    if (n >= size - 1) {
      buf[n] = 0;
      fprintf(stderr, "Line exceeded buffer:%s\n", buf);
      return n;
    }
    unsigned char c;
    long r = read(fd, &c, 1);
    if (r == 1) {
      if (DEBUG) {
        if (c == '\r' || c == '\n')
          debug_print("Read [%d] '\\%c%s' %d", n, c == '\r' ? 'r' : 'n', "", c);
        else if (isprint(c))
          debug_print("Read [%d] '%.*s' %d", n, 1, reinterpret_cast<char*>(&c), c);
        else
          debug_print("Read [%d] '\\%02X%s' %d", n, c, "", c);
      }
      budget = 1000;
      steps = startSteps;
      if (c == '\r' || c == '\n' || c == 0) {
        buf[n] = 0;
        return n + 1;
      }
      buf[n++] = static_cast<char>(c);
      buf[n] = 0;  // a partial line stays readable when the wait runs out
      continue;
    }
    int cost, sleepUs;
    if (r == 0) {
      cost = 1000;
      sleepUs = 1000;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      cost = 10;
      sleepUs = 10;
    } else {
      int e = errno;
      debug_print("READLINE %d - error %d '%s'", fd, e, strerror(e));
      errno = e;
      return -1;
    }
    budget -= cost;
    if (budget <= 0) {
      budget = 1000;
      if (--steps < 0) {
        errno = EAGAIN;
        return -1;
      }
    }
    int rc;
    if (r < 0) {
      // The wait for more input ends early when a byte arrives.
      struct pollfd pfd = {fd, POLLIN, 0};
      struct timespec ts = {0, sleepUs * 1000L};
      rc = ppoll(&pfd, 1, &ts, nullptr) < 0 ? -1 : 0;
    } else {
      rc = usleep(static_cast<useconds_t>(sleepUs));
    }
    if (rc != 0) debug_print("READLINE sleep failed - %s (rc %d)", strerror(errno), rc);
  }
}
