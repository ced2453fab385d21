// The back end of semihosted I/O: where the decoder sends console traffic and the handles
// a back end owns. The base class answers every operation with its default (most fail);
// the GDB File-I/O and local-stream back ends override what they serve.
#pragma once

#include <string>

class Semihosting_handler {
public:
    Semihosting_handler();
    virtual ~Semihosting_handler();
    Semihosting_handler(const Semihosting_handler&) = delete;
    Semihosting_handler& operator=(const Semihosting_handler&) = delete;

    // Each returns -1 with error set on failure. Write's buffer holds one spare byte after
    // length, which the back end may overwrite with a NUL.
    virtual int Read(int fd, char* buffer, int length);
    virtual int Write(int fd, char* buffer, int length);
    virtual int GetCmdline(char* buffer, int max_length);
    virtual int Spare1();
    virtual int Open(const char* name, const char* mode);
    virtual int Close(int handle);
    virtual int Seek(int handle, long offset, int whence);
    virtual int Spare2();
    virtual int Spare3();
    virtual int Spare4();
    virtual int System(const char* command);

    bool host_files = true;        // the decoder opens target-named files on the host
    bool direct_console = false;   // console writes bypass the decoder's line buffer
    int error = 0;                 // errno-style code of the last failure
    const char* cmdline = nullptr; // command line answered when cmdline_from_backend is clear
    bool cmdline_from_backend = true;
    unsigned char flag_byte = 0;
    std::string base_dir = ".";    // put in front of relative host file names

protected:
    int Fail() {
        error = 1;
        return -1;
    }
};
