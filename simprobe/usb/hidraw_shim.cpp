// hidraw nodes of the virtual HID probes: opening one of their paths (which no real
// system has) gives a descriptor whose ioctls report the probe's report descriptor and
// identity, the way a host reads usage pages before it opens the device. Every other
// path and descriptor goes straight to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "simprobe/usb/bench.h"

namespace simusb {
namespace {

constexpr char kPrefix[] = "/dev/simprobe-hidraw-";

template <class F>
F real_fn(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

// Open virtual nodes: descriptor -> probe serial. Its own lock: close() is called
// everywhere and must not wait for the bench.
std::mutex g_fd_mu;
std::map<int, std::string>* g_fds = nullptr;
std::atomic<int> g_fd_count{0};

bool is_virtual(const char* path) {
  return path != nullptr && strncmp(path, kPrefix, sizeof kPrefix - 1) == 0;
}

// Opens a virtual node: a real descriptor on /dev/null stands for it.
int open_virtual(const char* path, int flags) {
  Bench& b = Bench::get();
  std::string serial;
  {
    std::lock_guard<std::mutex> lk(b.mu);
    Device* d = b.find_hidraw(path);
    if (d == nullptr || !d->attached) {
      errno = ENOENT;
      return -1;
    }
    serial = d->serial;
  }
  static auto real_open = real_fn<open_fn>("open");
  int fd = real_open("/dev/null", (flags & (O_CLOEXEC | O_NONBLOCK)) | O_RDWR);
  if (fd < 0) return fd;
  std::lock_guard<std::mutex> lk(g_fd_mu);
  if (g_fds == nullptr) g_fds = new std::map<int, std::string>;
  (*g_fds)[fd] = serial;
  g_fd_count++;
  return fd;
}

bool virtual_fd(int fd, std::string* serial) {
  if (g_fd_count.load() == 0) return false;
  std::lock_guard<std::mutex> lk(g_fd_mu);
  auto it = g_fds->find(fd);
  if (it == g_fds->end()) return false;
  *serial = it->second;
  return true;
}

int fill_string(void* arg, unsigned long req, const std::string& s) {
  size_t len = _IOC_SIZE(req);
  if (len == 0) return 0;
  size_t n = std::min(s.size(), len - 1);
  memcpy(arg, s.data(), n);
  static_cast<char*>(arg)[n] = 0;
  return static_cast<int>(n + 1);
}

int virtual_ioctl(const std::string& serial, unsigned long req, void* arg) {
  Bench& b = Bench::get();
  std::lock_guard<std::mutex> lk(b.mu);
  Device* d = b.find(serial);
  if (d == nullptr || !d->attached) {
    errno = ENODEV;
    return -1;
  }
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::vector<uint8_t> rd = d->report_descriptor();
  switch (req) {
    case HIDIOCGRDESCSIZE:
      *static_cast<int*>(arg) = static_cast<int>(rd.size());
      return 0;
    case HIDIOCGRDESC: {
      auto* out = static_cast<hidraw_report_descriptor*>(arg);
      if (out->size > HID_MAX_DESCRIPTOR_SIZE) {
        errno = EINVAL;
        return -1;
      }
      memcpy(out->value, rd.data(), std::min<size_t>(out->size, rd.size()));
      return 0;
    }
    case HIDIOCGRAWINFO: {
      auto* info = static_cast<hidraw_devinfo*>(arg);
      info->bustype = BUS_USB;
      info->vendor = static_cast<__s16>(d->vid);
      info->product = static_cast<__s16>(d->pid);
      return 0;
    }
    default:
      break;
  }
  if (_IOC_TYPE(req) == 'H' && _IOC_NR(req) == _IOC_NR(HIDIOCGRAWNAME(0)))
    return fill_string(arg, req, d->manufacturer + " " + d->product);
  if (_IOC_TYPE(req) == 'H' && _IOC_NR(req) == _IOC_NR(HIDIOCGRAWPHYS(0)))
    return fill_string(arg, req, "usb-simprobe-" + d->serial + "/input0");
  errno = EINVAL;
  return -1;
}

}  // namespace
}  // namespace simusb

using namespace simusb;

#define EXPORT extern "C" __attribute__((visibility("default")))

static mode_t mode_arg(int flags, va_list ap) {
  if ((flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_virtual(path)) return open_virtual(path, flags);
  static auto fn = real_fn<open_fn>("open");
  return fn(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_virtual(path)) return open_virtual(path, flags);
  static auto fn = real_fn<open_fn>("open64");
  return fn(path, flags, mode);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_virtual(path)) return open_virtual(path, flags);
  static auto fn = real_fn<openat_fn>("openat");
  return fn(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_virtual(path)) return open_virtual(path, flags);
  static auto fn = real_fn<openat_fn>("openat64");
  return fn(dirfd, path, flags, mode);
}

EXPORT int __open_2(const char* path, int flags) {
  if (is_virtual(path)) return open_virtual(path, flags);
  static auto fn = real_fn<open2_fn>("__open_2");
  return fn(path, flags);
}

EXPORT int __open64_2(const char* path, int flags) {
  if (is_virtual(path)) return open_virtual(path, flags);
  static auto fn = real_fn<open2_fn>("__open64_2");
  return fn(path, flags);
}

EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  if (is_virtual(path)) return open_virtual(path, flags);
  static auto fn = real_fn<openat2_fn>("__openat_2");
  return fn(dirfd, path, flags);
}

EXPORT int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  std::string serial;
  if (virtual_fd(fd, &serial)) return virtual_ioctl(serial, req, arg);
  static auto fn = real_fn<ioctl_fn>("ioctl");
  return fn(fd, req, arg);
}

EXPORT int close(int fd) {
  if (g_fd_count.load() != 0) {
    std::lock_guard<std::mutex> lk(g_fd_mu);
    if (g_fds->erase(fd)) g_fd_count--;
  }
  static auto fn = real_fn<close_fn>("close");
  return fn(fd);
}
