// The semihosting decoder (see semihoster.h): operation tables, parameter and data fetch
// through the operation cache, the host-side operations, the console line buffer, the
// breakpoint road and the mailbox road with its memory-work monitor.
#include "processor/semihoster.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "stub_base/stub_log.h"
#include "processor/mem_regions.h"
#include "processor/processor_execution.h"

namespace {

// Marks an absent entry in the tables below: in words it makes the request invalid, in data it
// means no input data is fetched.
constexpr std::uint8_t NONE = 0xFF;

// Parameter words to fetch (NONE: not served), data parameter, length parameter (0: text).
struct op_desc_t {
    // How many 32-bit words SemihostRequest reads from the parameter block into p[], at most 4.
    std::uint8_t words;
    // Index in p[] of the address of the input data.
    std::uint8_t data;
    // Index in p[] of the data's byte count. Index 0 cannot be used as a length, since 0 selects
    // the NUL-terminated form.
    std::uint8_t length;
    std::uint8_t unused;
};

// Indexed directly by operation number, so each row must stay in its place. SYS_WRITE, {3, 1, 2},
// reads three words and then fetches p[2] bytes from address p[1] before its case runs.
constexpr op_desc_t kStdOps[0x32] = {
    {NONE, NONE, 0, 0},  // 0x00
    {3, 0, 2, 0},        // 0x01 SYS_OPEN
    {1, NONE, 0, 0},     // 0x02 SYS_CLOSE
    {1, NONE, 0, 0},     // 0x03 SYS_WRITEC
    {1, 0, 0, 0},        // 0x04 SYS_WRITE0
    {3, 1, 2, 0},        // 0x05 SYS_WRITE
    {3, NONE, 0, 0},     // 0x06 SYS_READ
    {0, NONE, 0, 0},     // 0x07 SYS_READC
    {1, NONE, 0, 0},     // 0x08 SYS_ISERROR
    {1, NONE, 0, 0},     // 0x09 SYS_ISTTY
    {2, NONE, 0, 0},     // 0x0A SYS_SEEK
    {NONE, NONE, 0, 0},  // 0x0B
    {1, NONE, 0, 0},     // 0x0C SYS_FLEN
    {3, NONE, 0, 0},     // 0x0D SYS_TMPNAM
    {2, 0, 1, 0},        // 0x0E SYS_REMOVE
    {4, 0, 1, 0},        // 0x0F SYS_RENAME
    {0, NONE, 0, 0},     // 0x10 SYS_CLOCK
    {0, NONE, 0, 0},     // 0x11 SYS_TIME
    {2, 0, 1, 0},        // 0x12 SYS_SYSTEM
    {0, NONE, 0, 0},     // 0x13 SYS_ERRNO
    {NONE, NONE, 0, 0},  // 0x14
    {2, NONE, 0, 0},     // 0x15 SYS_GET_CMDLINE
    {0, NONE, 0, 0},     // 0x16 SYS_HEAPINFO
    {NONE, NONE, 0, 0},  // 0x17
    {0, NONE, 0, 0},     // 0x18 SYS_EXIT
    {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0},  // 0x19-0x1C
    {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0},  // 0x1D-0x20
    {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0},  // 0x21-0x24
    {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0},  // 0x25-0x28
    {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0},  // 0x29-0x2C
    {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0}, {NONE, NONE, 0, 0},                      // 0x2D-0x2F
    {0, NONE, 0, 0},     // 0x30 SYS_ELAPSED
    {0, NONE, 0, 0},     // 0x31 SYS_TICKFREQ
};

// Indexed by operation number minus 0x200.
constexpr op_desc_t kStreamOps[4] = {
    {1, NONE, 0, 0},  // 0x200 mailbox stream create
    {1, NONE, 0, 0},  // 0x201 mailbox stream attach
    {1, NONE, 0, 0},  // 0x202 mailbox stream remove
    {0, NONE, 0, 0},  // 0x203 no effect
};

// Indexed by the target's open mode. Each text and binary pair shares one entry of kFlags in
// open_host_file, so both tables must keep the same order.
const char* const kModes[12] = {"r", "rb", "r+", "r+b", "w", "wb", "w+", "w+b", "a", "ab", "a+", "a+b"};

// Opens a host file for the target in one of the modes above without waiting: the name
// comes from the target, and a FIFO without a reader (or a writer) must not hold the stub.
// A write-only FIFO nobody reads fails with ENXIO; one opened for reading is read as usual.
FILE* open_host_file(const char* path, std::uint32_t mode) {
    // Picked by mode / 2: mode 5 ("wb") gives entry 2, write-only with create and truncate. The
    // caller must have checked that mode is below 12.
    static const int kFlags[6] = {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC,
                                  O_WRONLY | O_CREAT | O_APPEND, O_RDWR | O_CREAT | O_APPEND};
    // O_NONBLOCK matters only for the open itself and is cleared below. O_CLOEXEC keeps the
    // descriptor out of programs the stub starts, and O_NOCTTY stops a terminal named by the
    // target from becoming the controlling one.
    const int fd = ::open(path, kFlags[mode / 2] | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    // The stream is made only once the descriptor blocks again; otherwise later reads and writes
    // could fail with EAGAIN instead of waiting.
    FILE* f = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, kModes[mode]) : nullptr;
    if (f == nullptr) {
        // close may change errno, and the caller reports errno as the reason the open failed.
        const int why = errno;
        ::close(fd);
        errno = why;
    }
    return f;
}

// Error numbers kept for the target or returned to it as results; E_INTR is also compared with the
// back end's error to recognise an interrupted read or write.
constexpr int E_BADF = 9, E_INVAL = 22, E_MFILE = 24, E_FBIG = 27, E_BUSY = 16, E_NOENT = 2, E_NOSYS = 38,
              E_INTR = 4;
// Texts of unknown length are read in pieces that end at multiples of this size.
constexpr std::uint32_t TEXT_PIECE = 1024;
constexpr std::uint32_t RENAME_MAX = 1024;
constexpr std::uint32_t CMDLINE_MAX = 4096;

const char kWriteBackFailed[] = "Unable to write back data from semi-hosting.";

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t micros_since_start() {
    std::int64_t now = time_now_us(nullptr);
    return now - timing_base.start_us;
}

// Lets a caller write the message and return CODE_ERROR in one statement. A null message or zero
// size skips the text but still returns the code; a longer text is cut to size. The attribute
// makes the compiler check the arguments against the format.
int code_error(char* message, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int code_error(char* message, std::size_t size, const char* format, ...) {
    if (message != nullptr && size > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, size, format, args);
        va_end(args);
    }
    return Semihoster::CODE_ERROR;
}

}  // namespace

// ---- ShOpCache ------------------------------------------------------------------------------

void ShOpCache::Clear() {
    // Both addresses are the validity marks: with NONE in them the look-ups in SemihostRequest
    // fetch from the target again.
    param_address = NONE;
    param_count = 0;
    data_address = NONE;
    data_length = 0;
}

// Keeps a copy of target bytes at the same offset within a word as in target memory, so that
// Refresh can later read whole aligned words straight into data_words. Only the first DATA_MAX
// bytes are kept, and data_length records the shortened count.
void ShOpCache::StoreData(std::uint32_t address, const std::uint8_t* bytes, unsigned length) {
    if (length > DATA_MAX) length = DATA_MAX;
    data_address = address;
    data_length = length;
    data_start = address & 3u;
    std::memcpy(reinterpret_cast<std::uint8_t*>(data_words) + data_start, bytes, length);
}

// Reads the cached areas again from the target, as it may have changed them since. Any failed read
// empties the whole cache, so no mix of old and new words is used. With keep_data set the data
// part is not read but dropped, and only the parameters stay cached.
void ShOpCache::Refresh(Mem_ap* memory, bool keep_data) {
    if (memory == nullptr) {
        Clear();
        return;
    }
    if (param_address != NONE) {
        for (unsigned i = 0; i < param_count; ++i)
            if (memory->MemReadWord(param_address + 4 * i, &params[i], false, nullptr) != nullptr) {
                Clear();
                return;
            }
    }
    if (keep_data || data_address == NONE || data_length == 0) {
        data_address = NONE;
        return;
    }
    // Covers the bytes with whole words. For address 0x20000002 and length 5, data_start is 2,
    // first is 0x20000000 and words is (2 + 5 + 3) / 4 = 2, which holds bytes 2 to 6.
    const std::uint32_t first = data_address & ~3u;
    const unsigned words = (data_start + data_length + 3) / 4;
    for (unsigned i = 0; i < words; ++i)
        if (memory->MemReadWord(first + 4 * i, &data_words[i], false, nullptr) != nullptr) {
            Clear();
            return;
        }
}

// ---- SHStreams ------------------------------------------------------------------------------

int SHStreams::Add(std::uint32_t address, Semihoster* semihoster, Processor_execution* chip) {
    // An address may be in the list once; a second stream there would serve the same mailbox
    // twice. The duplicate is refused before anything is allocated.
    for (node_t* n = head_; n != nullptr; n = n->next)
        if (n->address == address) return E_BUSY;
    // A null semihoster asks for a stream with handles and console buffer of its own, which the
    // node then owns. A given one is shared and must outlive the node.
    const bool owned = semihoster == nullptr;
    if (owned) semihoster = new Semihoster(chip);
    head_ = new node_t{address, semihoster, owned, head_};
    return 0;
}

// Walks by pointer to the link, so the head needs no special case. An owned semihoster is deleted
// too, which flushes its console and closes its files; a caller running inside that semihoster
// must not use it afterwards.
int SHStreams::Remove(std::uint32_t address) {
    for (node_t** p = &head_; *p != nullptr; p = &(*p)->next) {
        if ((*p)->address != address) continue;
        node_t* n = *p;
        *p = n->next;
        if (n->owned) delete n->semihoster;
        delete n;
        return 0;
    }
    return E_NOENT;
}

// Unlinks each node before deleting it, so the list is consistent while an owned semihoster's
// destructor runs.
void SHStreams::Clear() {
    while (head_ != nullptr) {
        node_t* n = head_;
        head_ = n->next;
        if (n->owned) delete n->semihoster;
        delete n;
    }
}

// ---- Semihoster -----------------------------------------------------------------------------

Semihoster::Semihoster(Processor_execution* chip) : chip_(chip), request_(new char[DATA_MAX + 1]) {
    // The members must hold valid handles from here on: 0 to 2 are consoles before the first
    // request.
    ResetTables();
}

// CloseAll still talks to the back end, so the handler must outlive this object, and for a
// stream's own semihoster so must the chip.
Semihoster::~Semihoster() { CloseAll(); }

// A semihoster without a handler borrows the one of the chip's main semihoster; this is how
// semihosters made by SHStreams::Add reach the console. The comparison with this makes the main
// one answer with its own handler, null included.
Semihosting_handler* Semihoster::Backend() const {
    if (handler_ != nullptr || chip_ == nullptr || &chip_->semihoster == this) return handler_;
    return chip_->semihoster.handler_;
}

// Flushes first, while the back end is still reachable; text that cannot be written is lost with
// the buffer. Handles the back end owns are closed through it, files with fclose. The table is
// left with no consoles, so ResetTables must follow if the object is to be used again.
void Semihoster::CloseAll() {
    if (console_length_ != 0) FlushConsole();
    console_.reset();
    console_capacity_ = 0;
    console_length_ = 0;
    console_first_ = 0;
    Semihosting_handler* backend = Backend();
    for (handle_t& h : handles_) {
        if (h.backend_owned && backend != nullptr)
            backend->Close(h.backend_handle);
        else if (h.kind == H_FILE && h.stream != nullptr)
            std::fclose(h.stream);
        h = handle_t{};
    }
}

// Overwrites the handles without closing anything, so open files must have gone through CloseAll
// first. Allocated console memory is kept; only its fill state is cleared.
void Semihoster::ResetTables() {
    for (int i = 0; i < HANDLES; ++i) handles_[i] = handle_t{};
    for (int i = 0; i < 3; ++i) handles_[i].kind = H_CONSOLE;
    // count_ bounds the slots in use and is not the number of open handles: closing one in the
    // middle leaves it unchanged.
    count_ = 3;
    tt_opens_ = 0;
    errno_ = 0;
    console_length_ = 0;
    console_first_ = 0;
}

// The order matters: CloseAll runs with the old handler because the pending text and the back-end
// handles belong to it. The handler is not owned.
errmsg_t Semihoster::SetHandler(Semihosting_handler* handler) {
    CloseAll();
    handler_ = handler;
    ResetTables();
    cache_.Clear();
    return nullptr;
}

namespace {
// Installed as the chip's breakpoint hook by SetEnabled. The buffer is static because *error
// points into it after the return; the next call overwrites it. An error text is given for
// CODE_ERROR and CODE_STOP, otherwise null.
int serve_bkpt_hook(Processor_execution* self, const char** error) {
    static char message[Semihoster::MESSAGE_SIZE];
    message[0] = 0;
    const int code = self->semihoster.ServeBkpt(&self->sh_streams, message, sizeof message);
    if (error != nullptr) *error = code == Semihoster::CODE_ERROR || code == Semihoster::CODE_STOP ? message : nullptr;
    return code;
}
}  // namespace

// Only the chip's main semihoster installs or removes the hook; for a stream's own semihoster this
// just sets the flag and empties the cache.
void Semihoster::SetEnabled(bool on) {
    enabled_ = on;
    cache_.Clear();
    if (chip_ != nullptr && &chip_->semihoster == this) chip_->semihoster_serve = on ? serve_bkpt_hook : nullptr;
}

// The stream list goes first, while the main semihoster's handler can still take the text of the
// streams' consoles. Only the main semihoster clears it: one owned by a stream would delete itself
// here.
void Semihoster::Reset() {
    if (chip_ != nullptr && &chip_->semihoster == this) chip_->sh_streams.Clear();
    CloseAll();
    ResetTables();
    cache_.Clear();
}

// Works in whole seconds, so the difference must reach 2: text begun in second 100 becomes stale
// in second 102.
bool Semihoster::ConsoleStale() const {
    return console_length_ != 0 && now_seconds() - console_first_ > 1;
}

// Sends the buffered text as fd 1, whichever handle it was written to. True means all of it was
// taken or there was none. After a failure or a short write the text is dropped, except after
// E_INTR.
bool Semihoster::FlushConsole() {
    if (console_length_ == 0) return true;
    Semihosting_handler* backend = Backend();
    int n = -1;
    if (backend == nullptr) {
        errno_ = E_BADF;
    } else {
        n = backend->Write(1, console_.get(), static_cast<int>(console_length_));
        if (n == -1) {
            errno_ = backend->error;
            // An interrupted write returns before the length is cleared, so the text stays for the
            // next flush.
            if (backend->error == E_INTR) {
                errno_ = 2;
                return false;
            }
        }
    }
    const bool full = n >= 0 && static_cast<std::size_t>(n) == console_length_;
    console_length_ = 0;
    console_first_ = 0;
    return full;
}

// Collects console text until a line ends, the buffer fills or the text is over a second old.
// Returns 0, or -1 when a flush failed or there was no memory.
int Semihoster::ConsoleWrite(const char* data, std::size_t length) {
    if (console_capacity_ == 0) {
        // Allocated on first use. The extra byte lets the back end's Write put a NUL after a full
        // buffer.
        console_.reset(new (std::nothrow) char[CONSOLE_CAPACITY + 1]);
        if (!console_) {
            errno_ = ENOMEM;
            return -1;
        }
        console_capacity_ = CONSOLE_CAPACITY;
    }
    int result = 0;
    // Taken before the loop moves data along. Only a newline at the very end counts; text such as
    // "a\nb" may stay buffered.
    const bool ends_line = length > 0 && data[length - 1] == '\n';
    while (length > 0) {
        // Makes room by sending the older text first, so a new text that fits an empty buffer is
        // not split.
        if (console_length_ != 0 && console_length_ + length + 1 >= console_capacity_ && !FlushConsole()) result = -1;
        const std::size_t room = console_capacity_ - 1 - console_length_;
        const std::size_t piece = std::min(room, length);
        // The age runs from the first byte after a flush; later additions do not renew it.
        if (console_length_ == 0) console_first_ = now_seconds();
        std::memcpy(console_.get() + console_length_, data, piece);
        console_length_ += piece;
        data += piece;
        length -= piece;
        // Holding back is allowed only when everything is copied; a piece of a longer text must be
        // flushed to free the room for the next.
        const bool keep = !ends_line && now_seconds() - console_first_ <= 1 && length == 0;
        if (!keep && !FlushConsole()) result = -1;
    }
    return result;
}

// The breakpoint road: R0 holds the operation and R1 its parameter, read as the inclusive range
// 0..1. Only CODE_CONTINUE writes the result to R0; on exit, stop or error R0 keeps the operation
// number.
int Semihoster::ServeBkpt(SHStreams* streams, char* message, std::size_t size) {
    std::uint32_t r[2] = {};
    if (errmsg_t e = chip_->PrcRegRead(0, 0, 1, r, false, nullptr, false)) return code_error(message, size, "%s", e);
    std::int32_t result = -1;
    const int code = SemihostRequest(this, streams, chip_, r[0], r[1], message, size, &result);
    if (code != CODE_CONTINUE) return code;
    const std::uint32_t value = static_cast<std::uint32_t>(result);
    if (chip_->PrcRegWrite(0, 0, 0, &value, true, nullptr) != nullptr)
        return code_error(message, size, "Unable to write back return value to R0 from semi-hosting BKPT.");
    return code;
}

// ---- SemihostRequest ------------------------------------------------------------------------

struct SemihostOps {
    static bool IsConsoleLike(const Semihoster::handle_t& h) {
        return h.kind == Semihoster::H_CONSOLE || h.backend_owned;
    }
    // The number the back end knows a handle by: its own for handles it opened, otherwise the
    // target's, so console handle 1 is passed on as 1.
    static int BackendHandle(const Semihoster::handle_t& h, std::uint32_t number) {
        return h.backend_owned ? h.backend_handle : static_cast<int>(number);
    }
};

// Serves one request for both roads: finds the table row, fetches parameters, fetches input data,
// then runs the operation. *result is meant for the target and matters with CODE_CONTINUE; error
// returns and SYS_EXIT leave it at -1. A failed operation is still CODE_CONTINUE, with -1 or
// another failure value in *result; CODE_ERROR is for requests that could not be processed, with
// the reason in message.
int SemihostRequest(Semihoster* sh, SHStreams* streams, Processor_execution* chip, std::uint32_t op,
                    std::uint32_t param_address, char* message, std::size_t size, std::int32_t* result) {
    using S = Semihoster;
    std::int32_t res = -1;
    *result = -1;
    if (message != nullptr && size > 0) message[0] = 0;
    const op_desc_t* desc = nullptr;
    if (op < 0x32)
        desc = &kStdOps[op];
    else if (op >= 0x200 && op <= 0x203)
        desc = &kStreamOps[op - 0x200];
    // Catches numbers outside both tables, such as 0x32, and rows inside them that are not served,
    // such as 0x14.
    if (desc == nullptr || desc->words == NONE)
        return code_error(message, size, "Invalid semi-hosting request number: %u", static_cast<unsigned>(op));

    ShOpCache& cache = sh->cache_;
    Semihosting_handler* backend = sh->Backend();
    // Parameters.
    std::uint32_t p[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    // SYS_WRITE0 passes the text's address itself, not a parameter block, so nothing is read here
    // and the data step below uses it as p[0].
    if (op == 0x04) {
        p[0] = param_address;
    } else if (desc->words > 0) {
        const unsigned n = desc->words;
        // A hit needs the same block address and at least as many cached words: three cached words
        // serve a two-word request. It relies on Refresh or Clear having run if the target changed
        // the block.
        if (param_address == cache.param_address && n <= cache.param_count) {
            std::memcpy(p, cache.params, n * 4);
        } else {
            if (errmsg_t e = chip->MemRead(param_address, static_cast<std::uint16_t>(n), 4, p))
                return code_error(message, size, "%s", e);
            cache.param_op = op;
            cache.param_address = param_address;
            cache.param_count = n;
            std::memcpy(cache.params, p, n * 4);
        }
    }

    // Input data into the request buffer, NUL-terminated.
    char* data = sh->request_.get();
    // The request buffer has DATA_MAX + 1 bytes, so the terminator fits after the largest input.
    // It starts as an empty string for operations without input data.
    std::uint32_t data_length = 0;
    data[0] = 0;
    if (desc->data != NONE) {
        const std::uint32_t address = p[desc->data];
        if (desc->length != 0) {
            data_length = p[desc->length];
            // Checked before any copy, since the length comes from the target and the buffer holds
            // DATA_MAX bytes.
            if (data_length > S::DATA_MAX)
                return code_error(message, size, "Semi-hosting request to process 0x%x (>0x%X) bytes", data_length,
                                  S::DATA_MAX);
            if (data_length != 0) {
                // Only data starting at the cached address is served, and only if no byte is
                // needed past the cached ones. Data longer than the cache's own limit is stored
                // cut and so is read from the target each time.
                if (address == cache.data_address && data_length <= cache.data_length) {
                    std::memcpy(data, cache.DataBytes(), data_length);
                } else {
                    if (errmsg_t e = chip->MemRead(address, static_cast<std::uint16_t>(data_length), 1, data))
                        return code_error(message, size, "%s", e);
                    cache.StoreData(address, reinterpret_cast<const std::uint8_t*>(data),
                                    std::min<std::uint32_t>(data_length, ShOpCache::DATA_MAX));
                }
            }
            data[data_length] = 0;
        } else {
            // A NUL-terminated text: pieces up to 1024-byte boundaries, clipped to the
            // end of the memory region holding its start.
            mem_interval_t regions[8];
            // Only the size of the count is used, so a negative answer still gives regions to
            // search.
            int found = mem_regions_collect(chip->Regions(), MEM_KIND_MASK_ANY_RAM, regions, 8, true);
            if (found < 0) found = -found;
            // Held in 64 bits because the end of the address space, 0x100000000, does not fit in
            // 32; a start outside the listed regions keeps this limit.
            std::uint64_t limit = 0x100000000ull;
            for (int i = 0; i < found; ++i)
                if (address >= regions[i].first && address <= regions[i].last) limit = std::uint64_t(regions[i].last) + 1;
            std::uint64_t at = address;
            bool ended = false;
            while (!ended && data_length < S::DATA_MAX && at < limit) {
                // A text at 0x200003F0 is read as 16 bytes first, up to 0x20000400, then in pieces
                // of 1024. The two limits after this keep the read inside the region and the
                // buffer.
                std::uint64_t piece = TEXT_PIECE - (at % TEXT_PIECE);
                piece = std::min<std::uint64_t>(piece, limit - at);
                piece = std::min<std::uint64_t>(piece, S::DATA_MAX - data_length);
                if (errmsg_t e = chip->MemRead(static_cast<std::uint32_t>(at), static_cast<std::uint16_t>(piece), 1,
                                               data + data_length))
                    return code_error(message, size, "%s", e);
                const void* nul = std::memchr(data + data_length, 0, piece);
                if (nul != nullptr) {
                    // The length becomes the distance from the buffer's start, so bytes read after
                    // the NUL in this piece are not counted.
                    data_length = static_cast<std::uint32_t>(static_cast<const char*>(nul) - data);
                    ended = true;
                } else {
                    // Without a NUL the loop goes on until the region or the buffer ends; the text
                    // is then cut there without an error.
                    data_length += static_cast<std::uint32_t>(piece);
                    at += piece;
                }
            }
            data[data_length] = 0;
        }
    }

    int code = S::CODE_CONTINUE;
    // Copies bytes to the target; zero bytes succeed without an access, as after a read at end of
    // file. The count is passed on as 16 bits.
    auto write_back = [&](std::uint32_t address, const void* bytes, std::uint32_t n) -> bool {
        if (n == 0) return true;
        return chip->MemWrite(address, static_cast<std::uint16_t>(n), 1, bytes, true) == nullptr;
    };
    // The user's Ctrl-C: EINTR with the byte 3 first in the buffer.
    auto interrupted = [&](bool first_is_3) -> bool { return sh->errno_ == E_INTR && first_is_3; };
    // Ends the request as CODE_STOP with the single character 3 as message. The result is then not
    // delivered to the target.
    auto stop_for_interrupt = [&]() {
        if (message != nullptr && size > 1) {
            message[0] = 3;
            message[1] = 0;
        }
        chip->halt_requested = true;
        code = S::CODE_STOP;
    };
    auto backend_error = [&](int e) {
        if (backend != nullptr) backend->error = e;
        else sh->errno_ = e;
    };

    switch (op) {
    case 0x01: {  // open
        const std::uint32_t mode = p[1];
        // Rejects the mode here because open_host_file indexes its tables with it unchecked.
        if (mode >= 12) {
            sh->errno_ = E_INVAL;
            break;
        }
        if (sh->count_ >= S::HANDLES) {
            sh->errno_ = E_MFILE;
            break;
        }
        const bool tt = std::strcmp(data, ":tt") == 0 && data_length == 3;
        // The C library's start-up opens ":tt" for its three standard streams. While only the
        // initial handles exist, these opens get 0, 1 and 2 in turn and take no new slot; a fourth
        // goes on to the slot search.
        if (tt && sh->count_ == 3 && sh->tt_opens_ < 3) {
            res = sh->tt_opens_++;
            break;
        }
        // Finds the lowest empty slot, with count_ itself as the fallback, which the check above
        // keeps inside the table. If handle 3 was closed while 4 is open, count_ is 5 and h
        // becomes 3.
        int h = sh->handles_[0].kind == S::H_EMPTY ? 0 : 1;
        while (h < sh->count_ && sh->handles_[h].kind != S::H_EMPTY) ++h;
        if (tt) {
            sh->handles_[h] = S::handle_t{};
            sh->handles_[h].kind = S::H_CONSOLE;
        } else {
            std::string path;
            // A bare name is put under the base directory: "log.txt" with base_dir "." opens
            // "./log.txt". A name with a separator or colon is used as given.
            if (std::strpbrk(data, "/\\:") == nullptr) {
                path = backend != nullptr ? backend->base_dir : std::string(".");
                path += "/";
            }
            path += data;
            FILE* f = open_host_file(path.c_str(), mode);
            if (f == nullptr) {
                backend_error(errno);
                break;
            }
            sh->handles_[h] = S::handle_t{};
            sh->handles_[h].kind = S::H_FILE;
            sh->handles_[h].stream = f;
        }
        // Grows the bound only when the new handle lies just past it; a reused slot leaves it
        // alone.
        if (h == sh->count_) sh->count_++;
        res = h;
        break;
    }
    case 0x02: {  // close
        const std::uint32_t h = p[0];
        if (!sh->Valid(h)) {
            sh->errno_ = E_BADF;
            break;
        }
        S::handle_t& e = sh->handles_[h];
        // A console handle has nothing to close on the host, so only the slot is freed.
        if (e.kind == S::H_CONSOLE && !e.backend_owned) {
            e = S::handle_t{};
            if (static_cast<int>(h) == sh->count_ - 1) sh->count_--;
            res = 0;
            break;
        }
        if (e.backend_owned) {
            const int r = backend != nullptr ? backend->Close(e.backend_handle) : -1;
            // When the back end refuses, the slot stays in use and the target can try the close
            // again.
            if (r != 0) {
                sh->errno_ = backend != nullptr ? backend->error : E_BADF;
                res = r;
                break;
            }
        } else if (e.stream != nullptr) {
            // fclose ends the stream even when it fails, so the pointer is cleared and the slot
            // freed in both cases; a second fclose on it would be undefined.
            const int r = std::fclose(e.stream);
            e.stream = nullptr;
            if (r != 0) {
                res = r;
                e = S::handle_t{};
                break;
            }
        }
        e = S::handle_t{};
        if (static_cast<int>(h) == sh->count_ - 1) sh->count_--;
        res = 0;
        break;
    }
    case 0x03:
    case 0x04:
    case 0x05: {  // write
        std::uint32_t h = 1;
        if (op == 0x03) {
            // SYS_WRITEC's parameter is a word read from the target, and its low byte is the
            // character. SYS_WRITEC and SYS_WRITE0 carry no handle and go to handle 1.
            data[0] = static_cast<char>(p[0] & 0xFF);
            data[1] = 0;
            data_length = 1;
        } else if (op == 0x05) {
            h = p[0];
        }
        if (!sh->Valid(h)) {
            backend_error(E_BADF);
            break;
        }
        S::handle_t& e = sh->handles_[h];
        if (e.kind == S::H_FILE) {
            if (data_length == 0) {
                res = 0;
                break;
            }
            // File data goes straight to the descriptor, past stdio's buffer. The read, seek and
            // length cases use the descriptor as well, so all of them see one file position. A
            // short write counts as failure.
            const ssize_t n = ::write(fileno(e.stream), data, data_length);
            if (n < 0) sh->errno_ = errno;
            res = n == static_cast<ssize_t>(data_length) ? 0 : -1;
        } else if (backend != nullptr && backend->direct_console) {
            const int n = backend->Write(SemihostOps::BackendHandle(e, h), data, static_cast<int>(data_length));
            if (n == -1) sh->errno_ = backend->error;
            res = n == static_cast<int>(data_length) ? 0 : -1;
        } else if (backend == nullptr && e.backend_owned) {
            sh->errno_ = E_BADF;
        } else {
            res = sh->ConsoleWrite(data, data_length);
        }
        break;
    }
    case 0x06: {  // read
        const std::uint32_t h = p[0], buffer = p[1], length = p[2];
        // The buffer length is a plain parameter here, not table-driven input, so it needs its own
        // limit check.
        if (length > S::DATA_MAX) return code_error(message, size, "Semi-hosting request to process >16K bytes");
        if (!sh->Valid(h)) {
            backend_error(E_BADF);
            break;
        }
        S::handle_t& e = sh->handles_[h];
        int count;
        data[0] = 0;
        if (e.kind == S::H_FILE) {
            const ssize_t n = length == 0 ? 0 : ::read(fileno(e.stream), data, length);
            count = static_cast<int>(n);
            if (n < 0) {
                count = -1;
                sh->errno_ = errno;
            }
        } else {
            // Sends waiting output first, so a prompt without a newline is visible before the host
            // waits for input.
            if (sh->console_ != nullptr) sh->FlushConsole();
            if (backend == nullptr) {
                sh->errno_ = E_BADF;
                count = -1;
            } else {
                count = backend->Read(SemihostOps::BackendHandle(e, h), data, static_cast<int>(length));
                if (count == -1) sh->errno_ = backend->error;
            }
        }
        // Tested before the count, because an interrupted read arrives as -1 and would otherwise
        // end as an ordinary failure.
        if (interrupted(static_cast<unsigned char>(data[0]) == 3)) {
            stop_for_interrupt();
            break;
        }
        if (count == -1) break;
        if (count < 0 || static_cast<std::uint32_t>(count) > length) {
            // A back end that claims more than was asked is not believed.
            sh->errno_ = EIO;
            break;
        }
        if (!write_back(buffer, data, static_cast<std::uint32_t>(count)))
            return code_error(message, size, kWriteBackFailed);
        // The target's memory has just changed, possibly under the cached input data.
        cache.ClearData();
        // The answer is the number of bytes not read: 64 asked and 10 read gives 54, a full read
        // gives 0 and end of file gives 64.
        res = static_cast<std::int32_t>(length - static_cast<std::uint32_t>(count));
        break;
    }
    case 0x07: {  // read one character
        if (sh->console_ != nullptr) sh->FlushConsole();
        unsigned char c[2] = {0, 0};
        int count = -1;
        if (backend != nullptr) count = backend->Read(0, reinterpret_cast<char*>(c), 1);
        // 0xFF is not accepted as a character: it equals the 255 returned for a failure below.
        if (count == 1 && c[0] != 0xFF) {
            res = c[0];
            break;
        }
        sh->errno_ = backend != nullptr ? backend->error : E_BADF;
        if (backend != nullptr && backend->error == E_INTR && c[0] == 3) {
            stop_for_interrupt();
            break;
        }
        res = 255;
        break;
    }
    // Any value with the top bit set is an error: 0xFFFFFFFF gives 1, and 5 gives 0.
    case 0x08:
        res = static_cast<std::int32_t>(p[0]) < 0 ? 1 : 0;
        break;
    // An invalid handle answers 0, like a file, and sets no error.
    case 0x09: {
        const std::uint32_t h = p[0];
        res = sh->Valid(h) && !sh->handles_[h].backend_owned && sh->handles_[h].kind == S::H_CONSOLE ? 1 : 0;
        break;
    }
    // The position counts from the start of the file, for host files and back-end handles alike.
    case 0x0A: {  // seek
        const std::uint32_t h = p[0];
        if (!sh->Valid(h)) {
            backend_error(E_BADF);
            break;
        }
        S::handle_t& e = sh->handles_[h];
        if (e.kind == S::H_FILE) {
            if (::lseek(fileno(e.stream), static_cast<off_t>(p[1]), SEEK_SET) < 0)
                sh->errno_ = errno;
            else
                res = 0;
        } else if (backend == nullptr) {
            sh->errno_ = E_BADF;
        } else if (backend->Seek(SemihostOps::BackendHandle(e, h), static_cast<long>(p[1]), 0) == -1) {
            sh->errno_ = backend->error;
        } else {
            res = 0;
        }
        break;
    }
    // Measures by seeking to the end and then back, so the target's file position is unchanged
    // afterwards. The current position is read first; if that fails, nothing is moved. The
    // back-end branch does the same with whence 1, 2 and 0.
    case 0x0C: {  // length
        const std::uint32_t h = p[0];
        if (!sh->Valid(h)) {
            backend_error(E_BADF);
            break;
        }
        S::handle_t& e = sh->handles_[h];
        if (e.kind == S::H_FILE) {
            const int fd = fileno(e.stream);
            const off_t here = ::lseek(fd, 0, SEEK_CUR);
            const off_t end = here < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
            if (here < 0 || end < 0) {
                sh->errno_ = errno;
                break;
            }
            ::lseek(fd, here, SEEK_SET);
            res = static_cast<std::int32_t>(end);
        } else if (backend == nullptr) {
            sh->errno_ = E_BADF;
        } else {
            const int bh = SemihostOps::BackendHandle(e, h);
            const int here = backend->Seek(bh, 0, 1);
            const int end = here == -1 ? -1 : backend->Seek(bh, 0, 2);
            if (end == -1) {
                sh->errno_ = backend->error;
                break;
            }
            backend->Seek(bh, here, 0);
            res = end;
        }
        break;
    }
    case 0x0D: {  // temporary name
        // A name no file has now, as tmpnam gives: mkstemp makes it without a race and the
        // empty file goes again at once, the target creating the file itself.
        char name[] = P_tmpdir "/fileXXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            sh->errno_ = errno;
            break;
        }
        ::close(fd);
        ::unlink(name);
        // The target gets the last path part only, without the temporary directory.
        const char* base = std::strrchr(name, '/');
        base = base != nullptr ? base + 1 : name;
        // Counts the NUL: "file" and six generated characters need 11 bytes, so a target buffer of
        // 10 is refused with 255.
        const std::uint32_t need = static_cast<std::uint32_t>(std::strlen(base)) + 1;
        if (need > p[2]) {
            sh->errno_ = E_FBIG;
            res = 255;
            break;
        }
        if (!write_back(p[0], base, need)) return code_error(message, size, kWriteBackFailed);
        res = 0;
        break;
    }
    case 0x0E:  // remove
        // An empty name answers 1 without calling the host.
        if (data[0] == 0) {
            res = 1;
        } else if (::unlink(data) != 0) {
            sh->errno_ = errno;
        } else {
            res = 0;
        }
        break;
    case 0x0F: {  // rename
        const std::uint32_t length = p[3];
        // Leaves room for the terminator. The new name has a buffer of its own because the old one
        // already occupies the request buffer; a length of 1023 is the largest accepted.
        if (length >= RENAME_MAX) return code_error(message, size, "Semi-hosting requests overly large filename");
        char new_name[RENAME_MAX + 1] = {};
        if (length > 0)
            if (errmsg_t e = chip->MemRead(p[2], static_cast<std::uint16_t>(length), 1, new_name))
                return code_error(message, size, "%s", e);
        new_name[length] = 0;
        res = std::rename(data, new_name);
        break;
    }
    // Converts the time since the stub's start to hundredths, rounded to the nearest: 1234 ms
    // gives 123 and 1235 ms gives 124.
    case 0x10: {  // centiseconds
        std::int64_t ticks = 0, now = 0;
        ticks_per_second(&ticks);
        time_now_us(&now);
        const std::int64_t ms = elapsed_ms(&ticks, &timing_base.start_us, &now);
        res = static_cast<std::int32_t>((ms + 5) / 10);
        break;
    }
    case 0x11:
        res = static_cast<std::int32_t>(std::time(nullptr));
        break;
    case 0x12:
        // Target-named commands are never run on the host.
        if (backend != nullptr && !backend->host_files) res = backend->System(data);
        break;
    // Reading the error also clears it, in the back end too, so an old failure is not reported
    // again.
    case 0x13:
        res = sh->errno_;
        sh->errno_ = 0;
        if (backend != nullptr) backend->error = 0;
        errno = 0;
        break;
    case 0x15: {  // command line
        if (sh->console_ != nullptr) sh->FlushConsole();
        const std::int64_t length = p[1];
        const char* text = "";
        std::int64_t text_length = 0;
        if (backend != nullptr && backend->cmdline_from_backend) {
            // One byte of the target's length is set aside and the rest capped at CMDLINE_MAX: a
            // length of 80 asks for 79. A length of 0 or 1 leaves nothing to ask for and skips the
            // call.
            const int max = static_cast<int>(std::min<std::int64_t>(length - 1, CMDLINE_MAX));
            const int n = max > 0 ? backend->GetCmdline(data, max) : 0;
            if (n == -1) return code_error(message, size, "Semi-hosting cancelled getting command line.");
            // Clamps the terminator's place to 0..max, so a count larger than asked cannot put it
            // outside the text area.
            data[std::max(0, std::min(n, max))] = 0;
            text = data;
        } else if (backend != nullptr && backend->cmdline != nullptr) {
            text = backend->cmdline;
        }
        text_length = static_cast<std::int64_t>(std::strlen(text));
        const std::uint32_t n = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::min(length, text_length)));
        if (!write_back(p[0], text, std::min<std::uint32_t>(n, S::DATA_MAX)))
            return code_error(message, size, kWriteBackFailed);
        res = 0;
        break;
    }
    // The parameter is the address of a word that holds the block's address, so it takes one more
    // read. All four words of the block are set to zero, which leaves the heap and stack limits to
    // the target's own C library.
    case 0x16: {  // heap information
        std::uint32_t block = 0;
        if (errmsg_t e = chip->MemRead(param_address, 1, 4, &block)) return code_error(message, size, "%s", e);
        const std::uint8_t zeros[16] = {};
        if (!write_back(block, zeros, sizeof zeros)) return code_error(message, size, kWriteBackFailed);
        res = 0;
        break;
    }
    // Returns at once, past the halt check at the end.
    case 0x18:
        return S::CODE_EXIT;
    // Stores a 64-bit microsecond count with the low byte first: 1500000 is 0x16E360 and starts 60
    // E3 16. SYS_TICKFREQ below must state the same unit.
    case 0x30: {
        const std::uint64_t us = static_cast<std::uint64_t>(micros_since_start());
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(us >> (8 * i));
        if (!write_back(param_address, bytes, 8)) return code_error(message, size, kWriteBackFailed);
        res = 0;
        break;
    }
    case 0x31:
        res = 1000000;
        break;
    case 0x200:
    case 0x201:
        // Create passes null and gets a semihoster of its own; attach shares this one with its
        // handles and console. These operations return the error number itself as the result, 0
        // for success.
        res = streams == nullptr ? E_NOSYS : streams->Add(p[0], op == 0x201 ? sh : nullptr, chip);
        break;
    case 0x202:
        // This may delete sh itself when a stream removes its own mailbox. Nothing after this
        // point may touch sh, its cache or its request buffer.
        res = streams == nullptr ? E_NOSYS : streams->Remove(p[0]);
        break;
    case 0x203:
        res = -1;
        break;
    default:
        break;
    }
    *result = res;
    // A halt asked for while the operation ran is honoured only now, when it is complete. The
    // callers then keep the result from the target.
    if (code == S::CODE_CONTINUE && chip->halt_requested) code = S::CODE_STOP;
    return code;
}

// ---- The mailbox road -----------------------------------------------------------------------

namespace {

// First half of the monitor: flushes old console text of the main semihoster, even with no
// streams, then asks for each mailbox's operation and parameter words. The reads go into cache
// fields that outlive this call, and the operation is tested only by mailbox_process. Nothing is
// polled while the core is halted.
errmsg_t mailbox_poll(Mem_ap*, void* data, std::uint8_t* wants_process) {
    auto* chip = static_cast<Processor_execution*>(data);
    if (chip->semihoster.ConsoleStale()) chip->semihoster.FlushConsole();
    if (chip->sh_streams.Empty() || chip->halted) return nullptr;
    for (SHStreams::node_t* n = chip->sh_streams.First(); n != nullptr; n = n->next) {
        if (chip->halted) return nullptr;
        ShOpCache& cache = n->semihoster->Cache();
        if (errmsg_t e = chip->MemReadWord(n->address, &cache.mbox_op, false, nullptr)) return e;
        if (errmsg_t e = chip->MemReadWord(n->address + 4, &cache.mbox_param, false, nullptr)) return e;
        // The parameter block may have changed since the last request, so it is read again; cached
        // input data is dropped.
        cache.Refresh(chip, true);
    }
    *wants_process = 1;
    return nullptr;
}

errmsg_t mailbox_process(Mem_ap*, void* data, bool* done) {
    auto* chip = static_cast<Processor_execution*>(data);
    for (SHStreams::node_t* n = chip->sh_streams.First(); n != nullptr;) {
        SHStreams::node_t* next = n->next;  // a request may remove its own stream
        bool stop = false;
        errmsg_t e = semihost_mailbox_serve(chip, &chip->sh_streams, n->address, n->semihoster, &stop);
        if (stop && done != nullptr) *done = true;
        // semihost_mailbox_serve sets stop for every nonzero operation, so at most one request is
        // served per pass. The streams after it are polled again later.
        if (e != nullptr || stop) return e;
        n = next;
    }
    return nullptr;
}

}  // namespace

// Serves one mailbox: operation at address, parameter at +4, result at +8. An operation of 0 means
// no request and leaves *stop as it was. Writing 0 back to the first word tells the target that
// the result is ready.
errmsg_t semihost_mailbox_serve(Processor_execution* chip, SHStreams* streams, std::uint32_t address,
                                Semihoster* sh, bool* stop) {
    ShOpCache& cache = sh->Cache();
    if (cache.mbox_op == 0) return nullptr;
    *stop = true;
    // Copied and cleared before the request runs, because a remove request can delete sh together
    // with this cache.
    const std::uint32_t op = cache.mbox_op;
    cache.mbox_op = 0;
    char message[Semihoster::MESSAGE_SIZE] = "";
    std::int32_t result = -1;
    const int code = SemihostRequest(sh, streams, chip, op, cache.mbox_param, message, sizeof message, &result);
    std::uint8_t h = 0;
    errmsg_t e = nullptr;
    switch (code) {
    case Semihoster::CODE_CONTINUE:
        // The result must be written before the operation word is cleared; in the other order the
        // target could pick up an old result. Each step runs only if the one before succeeded, so
        // the first error is returned.
        e = chip->MemWriteWord(address + 8, static_cast<std::uint32_t>(result));
        if (e == nullptr) e = chip->MemWriteWord(address, 0);
        if (e == nullptr) e = chip->MemFlush(nullptr);
        chip->fast_poll_count = 12;
        break;
    case Semihoster::CODE_EXIT:
        // Halts before releasing the mailbox, so that the core does not run on past its exit
        // request.
        e = chip->PrcHalt(&h, nullptr, false);
        if (e == nullptr) e = chip->MemWriteWord(address + 8, static_cast<std::uint32_t>(result));
        if (e == nullptr) e = chip->MemWriteWord(address, 0);
        if (e == nullptr) e = chip->MemFlush(nullptr);
        chip->fast_poll_count = 0;
        break;
    case Semihoster::CODE_STOP:
        // The operation word stays set in target memory, unlike in the other cases, so a later
        // poll finds the same request again.
        e = chip->PrcHalt(&h, nullptr, false);
        chip->run_mode = Processor_execution::RUN_HALTED;
        break;
    default:
        stub_log(stderr, "Ws: semihosting mailbox at 0x%08X: %s\n", address, message);
        // The target still gets an answer, 255, and a cleared mailbox, so it does not wait for a
        // reply forever.
        e = chip->MemWriteWord(address + 8, 255);
        if (e == nullptr) e = chip->MemWriteWord(address, 0);
        if (e == nullptr) e = chip->MemFlush(nullptr);
        chip->run_mode = Processor_execution::RUN_HALTED;
        break;
    }
    return e;
}

// The chip is passed as the context that both callbacks cast back, so it must outlive the monitor.
// The second argument is ignored.
void SemihostMailboxMonitor(Processor_execution* chip, SHStreams*) {
    // The monitor serves the chip's own stream list.
    chip->monitors.Add("semihosting mailbox monitor", 5, mailbox_poll, mailbox_process, chip);
}

// Removes nothing: the monitor stays added, and with an empty stream list mailbox_poll does no
// more than flush stale console text.
void SemihostMailboxMonitorEnd() {}
