// A scripted serial line for the bootscribe fuzz targets, linked in place of the tool's port
// I/O (bootscribe_serial): every command line written is handed to a firmware function that
// queues the answer bytes; reads take from that queue, and an empty queue answers "QOR_OK"
// so that no read ever waits. The raw bytes that follow a "databurst" line are counted and
// answered as one. usleep is a no-op here, so delays and read loops cost nothing.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "bootscribe/bootscribe.h"

namespace fake_line {

inline std::deque<char>& queue() {
  static std::deque<char> q;
  return q;
}
// The firmware: gets each command line (without its CR) and returns the answer bytes.
inline std::function<std::string(const std::string&)>& firmware() {
  static std::function<std::string(const std::string&)> fw;
  return fw;
}
inline std::string& pending() {
  static std::string p;
  return p;
}
inline size_t& rawLeft() {
  static size_t n = 0;
  return n;
}
inline void reset() {
  queue().clear();
  pending().clear();
  rawLeft() = 0;
}
inline void push(const std::string& s) { queue().insert(queue().end(), s.begin(), s.end()); }

}  // namespace fake_line

extern "C" int usleep(useconds_t) { return 0; }

int serial_init(const char*, struct termios**, unsigned, unsigned) { return 100; }
void serial_terminate(int, struct termios**) {}
long serial_read(int, void*, size_t) {
  errno = EAGAIN;
  return -1;
}
long serial_write(int, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  for (size_t i = 0; i < len; ++i) {
    if (fake_line::rawLeft()) {
      if (--fake_line::rawLeft() == 0) fake_line::push("QOR_OK\r\n");
      continue;
    }
    if (p[i] != '\r') {
      if (fake_line::pending().size() < 4096) fake_line::pending() += p[i];
      continue;
    }
    std::string line = fake_line::pending();
    fake_line::pending().clear();
    if (line.rfind("=databurst ", 0) == 0) fake_line::rawLeft() = strtoul(line.c_str() + 11, nullptr, 16);
    if (fake_line::firmware()) fake_line::push(fake_line::firmware()(line));
    else fake_line::push("QOR_OK\r\n");
  }
  return static_cast<long>(len);
}
int serial_readLine(int, char* buf, int size, int) {
  if (size <= 0) return 0;
  if (fake_line::queue().empty()) fake_line::push("QOR_OK\r\n");
  int n = 0;
  while (!fake_line::queue().empty()) {
    if (n >= size - 1) {
      buf[n] = 0;
      return n;
    }
    char c = fake_line::queue().front();
    fake_line::queue().pop_front();
    if (c == '\r' || c == '\n' || c == 0) {
      buf[n] = 0;
      return n + 1;
    }
    buf[n++] = c;
  }
  buf[n] = 0;
  return n + 1;
}
int serial_getError() { return errno; }
const char* serial_get_error() { return strerror(errno); }
