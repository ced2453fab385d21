// A minimal companion firmware on the far end of a socket pair, for in-process tests of
// bootscribe's protocol and transfers: it records every command line, answers the
// synchronisation number, a configured memory list for queryFlash and QOR_OK to the rest,
// and takes the raw bytes that follow a databurst.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeFirmware {
 public:
  explicit FakeFirmware(std::string flashList = "") : flashList_(std::move(flashList)) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    toolFd = sv[0];
    fd_ = sv[1];
    fcntl(toolFd, F_SETFL, O_NONBLOCK);  // as the tool opens its port
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeFirmware() {
    shutdown(toolFd, SHUT_RDWR);
    thread_.join();
    close(toolFd);
    close(fd_);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // The first word of every line after the ones the tool sends on its own.
  std::vector<std::string> words() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.substr(1, l.find(' ') == std::string::npos ? std::string::npos : l.find(' ') - 1));
    return out;
  }
  int toolFd = -1;

 private:
  void answer(const std::string& text) { (void)!write(fd_, text.data(), text.size()); }
  void serve() {
    std::string line;
    size_t raw = 0;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (raw) {
          --raw;
          if (!raw) answer("QOR_OK\r\n");
          continue;
        }
        if (buf[i] != '\r') {
          line += buf[i];
          continue;
        }
        {
          std::lock_guard<std::mutex> g(mu_);
          lines_.push_back(line);
        }
        if (line.rfind("=print ", 0) == 0) answer(line.substr(7) + "\r\n");
        if (line == "=queryFlash") answer(flashList_);
        if (line.rfind("=databurst ", 0) == 0) raw = strtoul(line.c_str() + 11, nullptr, 16);
        answer("QOR_OK\r\n");
        line.clear();
      }
    }
  }
  std::string flashList_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};
