// Reads a 32-bit ARM executable ELF image into memory in one piece and hands out its
// loadable segments one by one, for the flash programmer (application and flash-driver
// images). Images come from users: every offset and length is checked against the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Size of the message buffer Elf_file::Open writes its reason into; it holds the longest
// message with a system error text.
constexpr std::size_t ELF_MSG_SIZE = 1024;

class Elf_file {
public:
    Elf_file() = default;
    ~Elf_file();
    Elf_file(const Elf_file&) = delete;
    Elf_file& operator=(const Elf_file&) = delete;

    // Reads and checks the image. read becomes true once the whole file was read (before
    // its format is checked). On failure msg (msg_size bytes) receives the reason.
    bool Open(const char* name, bool* read, char* msg, std::size_t msg_size = ELF_MSG_SIZE);

    // Closes the file and forgets its name; the image buffer stays for the next Open.
    void Close();

    // The n-th loadable segment of a kind (0 executable, 1 data with file contents), in
    // program-header order: its load address (p_paddr), its bytes in the image and its
    // file size. Returns the memory size, 0 when there is no such segment. The pointer
    // stays valid until the next Open.
    uint32_t Segment(int kind, uint32_t n, uint32_t* addr, const uint8_t** data, uint32_t* file_size) const;

    FILE* file = nullptr;      // the open image file; none when closed
    uint32_t capacity = 0;     // bytes allocated for image
    uint32_t size = 0;         // size of the file, from the file system
    uint8_t* image = nullptr;  // the whole file as read; kept between files
    char* path = nullptr;      // copy of the name given to Open

private:
    bool Check(char* msg, std::size_t msg_size);
    void TrimLeadingSegments();

    bool valid_ = false;  // the image passed every check: segments may be handed out
};
