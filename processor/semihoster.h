// The semihosting decoder of one chip object: requests that the target posts with BKPT 0xAB
// or through a memory mailbox are decoded, their parameters and data fetched from target
// memory (through small caches refreshed in batches that run anyway), served on the host
// or through the installed back end, and their results stored back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "processor/semihost_handler.h"

class Mem_ap;
class Processor_execution;
class Semihoster;
class SHStreams;
typedef const char* errmsg_t;

// Target memory that requests read, cached with its addresses.
class ShOpCache {
public:
    static constexpr unsigned PARAM_WORDS = 4;
    static constexpr unsigned DATA_MAX = 992;
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

    virtual ~ShOpCache() = default;

    // Queues (does not run) reads of the cached parameter words and, unless keep_data is
    // set, of the cached data; with keep_data the data cache is emptied.
    void Refresh(Mem_ap* memory, bool keep_data);
    void Clear();
    void ClearData() { data_address = NONE; }

    // Mailbox words last polled.
    std::uint32_t mbox_op = 0;
    std::uint32_t mbox_param = 0;
    // Parameter cache.
    std::uint32_t param_op = 0;
    std::uint32_t param_address = NONE;
    unsigned param_count = 0;
    std::uint32_t params[PARAM_WORDS] = {};
    // Data cache: aligned words covering the bytes, which begin data_start bytes in.
    std::uint32_t data_address = NONE;
    unsigned data_length = 0;
    unsigned data_start = 0;
    std::uint32_t data_words[DATA_MAX / 4 + 2] = {};

    const std::uint8_t* DataBytes() const { return reinterpret_cast<const std::uint8_t*>(data_words) + data_start; }
    void StoreData(std::uint32_t address, const std::uint8_t* bytes, unsigned length);
};

// The registered mailboxes, newest first.
class SHStreams {
public:
    struct node_t {
        std::uint32_t address;
        Semihoster* semihoster;
        bool owned;
        node_t* next;
    };
    virtual ~SHStreams() { Clear(); }

    // 16 when the address is listed already, else 0. Without a semihoster a new one is
    // made for chip and owned by the node.
    int Add(std::uint32_t address, Semihoster* semihoster, Processor_execution* chip);
    // 2 when the address is not listed, else 0.
    int Remove(std::uint32_t address);
    void Clear();
    node_t* First() const { return head_; }
    bool Empty() const { return head_ == nullptr; }

private:
    node_t* head_ = nullptr;
};

class Semihoster {
public:
    static constexpr int HANDLES = 32;
    static constexpr std::uint32_t DATA_MAX = 0x4000;
    static constexpr std::size_t CONSOLE_CAPACITY = 2048;
    static constexpr std::size_t MESSAGE_SIZE = 256;
    static constexpr std::size_t NAME_MAX_LENGTH = 0x4000;

    enum code_t : int { CODE_CONTINUE = 0, CODE_EXIT = 1, CODE_STOP = 2, CODE_ERROR = 3 };

    explicit Semihoster(Processor_execution* chip);
    ~Semihoster();
    Semihoster(const Semihoster&) = delete;
    Semihoster& operator=(const Semihoster&) = delete;

    // Closes what the previous back end served and installs handler (null: none). Returns
    // null (no failure is possible).
    errmsg_t SetHandler(Semihosting_handler* handler);
    Semihosting_handler* Handler() const { return handler_; }
    // Enabling arms the stop analysis's semihosting entry on the chip.
    void SetEnabled(bool on);
    bool Enabled() const { return enabled_; }
    // Drops every mailbox and resets the handles and console; the back end stays.
    void Reset();
    // Writes the buffered console text to the back end; false when that failed.
    bool FlushConsole();
    // True when console text has waited longer than one second.
    bool ConsoleStale() const;
    bool ConsoleBuffered() const { return console_length_ != 0; }

    // The breakpoint road: r0/r1 of the halted core in, the result into r0.
    int ServeBkpt(SHStreams* streams, char* message, std::size_t size);

    ShOpCache& Cache() { return cache_; }
    Processor_execution* Chip() const { return chip_; }
    int Errno() const { return errno_; }

    // The back end serving this decoder's console: its own, else (for a mailbox decoder
    // made by the target) the one installed in the chip's decoder at this moment.
    Semihosting_handler* Backend() const;

private:
    friend int SemihostRequest(Semihoster* sh, SHStreams* streams, Processor_execution* chip, std::uint32_t op,
                               std::uint32_t param_address, char* message, std::size_t size, std::int32_t* result);
    friend struct SemihostOps;

    enum kind_t : std::uint8_t { H_EMPTY = 0, H_CONSOLE, H_FILE, H_BACKEND };
    struct handle_t {
        kind_t kind = H_EMPTY;
        bool backend_owned = false;
        FILE* stream = nullptr;
        int backend_handle = -1;
    };

    void CloseAll();
    void ResetTables();
    int ConsoleWrite(const char* data, std::size_t length);
    bool Valid(std::uint32_t h) const { return h < static_cast<std::uint32_t>(count_) && handles_[h].kind != H_EMPTY; }

    Processor_execution* chip_;
    Semihosting_handler* handler_ = nullptr;
    bool enabled_ = false;
    std::unique_ptr<char[]> console_;
    std::size_t console_capacity_ = 0;
    std::size_t console_length_ = 0;
    std::int64_t console_first_ = 0;
    ShOpCache cache_;
    int errno_ = 0;
    handle_t handles_[HANDLES];
    int count_ = 3;
    int tt_opens_ = 0;
    std::unique_ptr<char[]> request_;  // DATA_MAX bytes and a NUL
    char message_[MESSAGE_SIZE] = "";
};

// Runs one request: 0 continue, 1 exit, 2 stop, 3 error (message set). *result is -1
// until the operation sets it.
int SemihostRequest(Semihoster* sh, SHStreams* streams, Processor_execution* chip, std::uint32_t op,
                    std::uint32_t param_address, char* message, std::size_t size, std::int32_t* result);

// The mailbox monitor (priority 5) of the chip's memory-work monitors.
void SemihostMailboxMonitor(Processor_execution* chip, SHStreams* streams);
void SemihostMailboxMonitorEnd();
errmsg_t semihost_mailbox_serve(Processor_execution* chip, SHStreams* streams, std::uint32_t address,
                                Semihoster* sh, bool* stop);
