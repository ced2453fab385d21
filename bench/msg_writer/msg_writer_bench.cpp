// Cost of the message writer on the path every GDB reply takes when its traffic is
// logged: 100000 lines of 100 bytes to a log file (flushed per line), without and with
// time stamps. Prints lines per second and the stamped/plain ratio, which should stay
// close to 1 (the stamp is one short format and a move within the same buffer).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "stub_base/stub_log.h"

namespace {

double run(bool stamped, int lines, const std::string& line) {
    char path[] = "/tmp/msg_writer_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);
    FILE* log = std::fopen(path, "w");
    FILE* sink = std::fopen("/dev/null", "w");
    stub_log_init();
    stub_log_state.msg_port_fd = -1;
    stub_log_state.log_file = log;
    stub_log_state.trace_mask = stamped ? TRACE_STAMP : 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; i++) stub_log(sink, "%s", line.c_str());
    auto t1 = std::chrono::steady_clock::now();
    stub_log_state.log_file = nullptr;
    std::fclose(log);
    std::fclose(sink);
    unlink(path);
    double secs = std::chrono::duration<double>(t1 - t0).count();
    return secs > 0 ? lines / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (lines <= 0) lines = 100000;
    // 100 bytes: a note line as the GDB traffic log writes them.
    std::string line = "Na: GDB told '$m20000000,4#" + std::string(62, 'a') + "'\n";
    line.resize(99, 'a');
    line += '\n';
    run(false, lines / 10, line);  // warm the page cache and the allocator
    double plain = run(false, lines, line);
    double stamped = run(true, lines, line);
    std::printf("msg_writer: plain %.0f lines/s, stamped %.0f lines/s, ratio stamped/plain %.3f\n",
                plain, stamped, plain > 0 ? stamped / plain : 0.0);
    return 0;
}
