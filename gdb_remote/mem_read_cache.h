// The GDB server's cache of target memory reads: a few lines of up to 4096 bytes, each
// filled by one block read around the requested address while the target stands still.
// RAM-like lines are dropped at every stop; ROM and flash lines are kept until evicted or
// until something that can change them (a flash write, a restart, a new chip) drops all.
#pragma once
#include <cstdint>

class Processor_base;
typedef const char* errmsg_t;

class MemReadCache {
public:
    static constexpr std::uint32_t LINE_SIZE = 4096;
    // A line starts up to this far below the requested address so that stack frames below
    // it hit too.
    static constexpr std::uint32_t LOOK_BEHIND = 1024;
    static constexpr int MAX_REGION_RANGES = 8;
    // Direct reads go in pieces of at most this many bytes.
    static constexpr std::uint32_t BOUNCE_SIZE = 16384;

    struct line_t {
        std::uint32_t first;
        std::uint32_t last;
        std::uint32_t region_first;
        std::uint32_t region_last;
        std::uint8_t invalid;
        std::uint8_t keep;  // ROM, flash or external flash
        std::uint8_t* data;  // LINE_SIZE + 4 bytes; the line's first byte at first & 3
    };

    explicit MemReadCache(int line_count);
    ~MemReadCache();
    MemReadCache(const MemReadCache&) = delete;
    MemReadCache& operator=(const MemReadCache&) = delete;

    // A new chip object: every line is dropped, kept ones included.
    void SetProcessor(Processor_base* chip);
    // At a stop: every line is marked invalid; kept lines stay in use.
    void InvalidateAll();
    // After anything that may have changed flash or restarted the target: no line is used
    // again, kept ones included.
    void DropAll();

    // count items of size bytes at address into destination. A line serves only the bytes
    // it holds; the rest, a request in no cached region and a request longer than a line
    // are read from the target directly. Returns the memory layer's text on failure.
    errmsg_t Read(std::uint32_t address, std::uint32_t count, std::uint8_t size, void* destination, bool flush);
    // Drops every line the written range overlaps (kept ones included), then writes
    // through the chip's block write.
    errmsg_t Write(std::uint32_t address, std::uint32_t count, std::uint8_t size, const void* source, bool flag);

    // The region of the first kind (in the cache's kind order) whose merged ranges hold
    // the address: kind and inclusive bounds. length is not used beyond the look-up.
    bool FindRegion(std::uint32_t address, std::uint32_t length, std::uint32_t* kind, std::uint32_t* first,
                    std::uint32_t* last) const;
    // Moves the line index to the front of the recency order.
    void Touch(int index);

    int LineCount() const { return line_count; }
    const line_t& Line(int index) const { return lines[index]; }
    const std::uint8_t* Order() const { return order; }

private:
    // The usable line holding address (valid, or invalid but kept), -1 when none.
    int FindServing(std::uint32_t address) const;
    // Fills a line around address from the region [region_first, region_last].
    errmsg_t Fill(int index, std::uint32_t address, std::uint32_t region_first, std::uint32_t region_last,
                  bool keep, bool flush);
    errmsg_t Direct(std::uint32_t address, std::uint32_t length, std::uint8_t size, std::uint8_t* destination);

    Processor_base* processor = nullptr;
    int line_count;
    std::uint8_t* order;
    line_t* lines;
    std::uint8_t* bounce;  // BOUNCE_SIZE + 4 bytes for direct reads into unaligned buffers
};
