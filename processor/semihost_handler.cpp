// Defaults of the semihosting back end: console output to the program's own standard
// streams, every other operation refused.
#include "processor/semihost_handler.h"

#include <cstdio>

Semihosting_handler::Semihosting_handler() = default;
Semihosting_handler::~Semihosting_handler() = default;

int Semihosting_handler::Read(int, char*, int) { return Fail(); }

// Returns length even when nothing is printed (another fd, an empty text), so the caller sees a
// complete write.
int Semihosting_handler::Write(int fd, char* buffer, int length) {
    if ((fd == 1 || fd == 2) && length > 0 && buffer != nullptr) {
        // Writes one byte past the text so that %s stops there; the buffer must have that spare
        // byte.
        buffer[length] = 0;
        // Adds a newline only where the text lacks one: "abc" and "abc\n" both end their line
        // once.
        const char* tail = buffer[length - 1] == '\n' ? "" : "\n";
        if (fd == 1) {
            std::fprintf(stdout, "STDOUT: %s%s", buffer, tail);
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "STDERR: %s%s", buffer, tail);
        }
    }
    return length;
}

int Semihosting_handler::GetCmdline(char*, int) { return Fail(); }
int Semihosting_handler::Spare1() { return 1; }
int Semihosting_handler::Open(const char*, const char*) { return Fail(); }
int Semihosting_handler::Close(int) { return Fail(); }
int Semihosting_handler::Seek(int, long, int) { return Fail(); }
// Unlike Fail, this reports 1 and not -1, with error set all the same.
int Semihosting_handler::Spare2() {
    error = 1;
    return 1;
}
int Semihosting_handler::Spare3() { return Fail(); }
int Semihosting_handler::Spare4() { return Fail(); }
int Semihosting_handler::System(const char*) { return Fail(); }
