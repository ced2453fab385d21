// Programming: the page channel that keeps the driver's buffer filled while earlier pages
// are programmed, ProgramAligned with its erase-ahead, FlashProgramRange (with the head of
// a partly written first sector read back), the progress lines, and FlashProgram, which
// skips the sectors whose hashes already match. A page size of 0 (a descriptor without
// one, or an override) ends every path before anything is divided by it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/sleep.h"
#include "flash_bralt/flash_program.h"
#include "flash_bralt/flash_protocol.h"
#include "processor/chip_supp.h"

// Programs a byte range by copying it page by page into a buffer in target RAM and having the
// driver program from there. FlashProgram checks the range, lets the driver hash the sectors if it
// can, and passes the differing runs to FlashProgramRange; that one sorts out erasing and a start
// inside a sector, then RunChannel and ProgramAligned move the data. The channel counts pages from
// the start of its run: flashed, sent and erased, with sent at most slots ahead of flashed. While
// the channel is attached to the object, ChannelWrite can send further pages during a driver
// command. A failed FlashStart blocks FlashProgram.
const char FLASH_ERR_NO_PAGE_SPACE[] = "Ec: not enough space on target to hold page to program";
const char FLASH_ERR_ALIGNMENT[] = "Ef(6). Flash write - incorrect size or alignment.";

namespace {

const char ERR_NOT_ALIGNED[] = "Ec: non aligned address given to program when aligned required";
const char ERR_NOT_READABLE_VERIFY[] = "Ef: flash memory can not be read directly for verification";
// Upper limit of one target write in ChannelStep: a chunk of 40960 bytes goes out as 16384, 16384
// and 8192.
constexpr std::uint32_t CHANNEL_WRITE_MAX = 16384;

// A null error means success; the notes need a printable text for it.
const char* ok_or(errmsg_t e) { return e != nullptr ? e : "OK"; }

// Rounds up: 1025 bytes with 1024-byte pages give 2. The 64-bit sum cannot wrap for a 32-bit
// length. The caller must rule out page 0.
std::uint32_t pages_for(std::uint64_t bytes, std::uint32_t page) {
    return static_cast<std::uint32_t>((bytes + page - 1) / page);
}

// A channel programs several pages per command when the driver has the command and its
// buffer holds more than two pages; such a channel erases every sector it still needs
// before its first command.
bool multi_page_channel(const flash_params_t& params) {
    // A buffer of 0x1000 with pages of 0x400 holds 4 and qualifies; one that holds 2 does not, as
    // the buffer is worked in two halves and each would be a single page.
    return params.has_program_pages && params.page_size != 0 && params.cache_size / params.page_size > 2;
}

unsigned percent(std::uint64_t done, std::uint64_t total) {
    // An empty total counts as finished, which also avoids the division by zero.
    return static_cast<unsigned>(std::min<std::uint64_t>(100, total != 0 ? done * 100 / total : 100));
}

}  // namespace

// ---- Hashes -----------------------------------------------------------------------------------

void sector_hash_init(sector_hash_t* record, std::uint32_t kind) {
    record->kind = kind;
    // The FNV kinds work without a table, so it stays as it was for them.
    if (kind != SECTOR_HASH_CRC32) return;
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Bit-reflected CRC-32, lowest bit first. Entry 128 shows the step: seven shifts bring it
        // to 1, and the eighth drops that bit and leaves 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        record->table[i] = c;
    }
}

// Has to give the same number as the driver's own checksum command, because FlashProgram skips a
// sector when the two are equal. The arithmetic wraps at 32 bits on purpose.
std::uint32_t sector_hash(const sector_hash_t& record, const std::uint8_t* data, std::uint32_t length) {
    switch (record.kind) {
    case SECTOR_HASH_FNV1A_32: {
        std::uint32_t h = FLASHDRV_FNV_BASIS;
        // FNV-1a mixes the byte in before multiplying, FNV-1 below after it. Swapping the order
        // gives a different hash, and the sectors would no longer match.
        for (std::uint32_t i = 0; i < length; ++i) h = (h ^ data[i]) * FLASHDRV_FNV_PRIME;
        return h;
    }
    case SECTOR_HASH_FNV1_32: {
        std::uint32_t h = FLASHDRV_FNV_BASIS;
        for (std::uint32_t i = 0; i < length; ++i) h = (h * FLASHDRV_FNV_PRIME) ^ data[i];
        return h;
    }
    case SECTOR_HASH_CRC32: {
        if (length == 0) return 0;
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::uint32_t i = 0; i < length; ++i) c = record.table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
        return ~c;
    }
    // FlashProgram turns unknown kinds away before hashing, so this 0 is not compared with a
    // target value there.
    default: return 0;
    }
}

// ---- Progress -----------------------------------------------------------------------------------

void Flash_bralt::Progress(flash_progress_t* p, char kind, std::uint32_t address, std::uint32_t bytes) {
    if (p == nullptr || p->chip == nullptr) return;
    if (kind != 'P') {
        // Reports when more than a fiftieth of the total was added since the last line: with a
        // total of 10000, an advance of 200 is silent and 201 prints.
        if (p->chip->log_progress && p->total != 0 && (p->done - p->last_reported) * 50 > p->total) {
            Log(FLASH_TRACE_ALWAYS, 1, "%c%c: %08X done %3d%% (%u out of %u)\n", kind, 'c', address + bytes,
                percent(p->done, p->total), p->done, p->total);
            p->last_reported = p->done;
        }
        return;
    }
    // A step writes whole pages; what it counts is the part of them that carries the data,
    // so the count never passes the total.
    const std::uint32_t left = p->done < p->total ? p->total - p->done : 0;
    // With total 1000, done 768 and a page of 512, 232 bytes are left, so 232 are counted and done
    // ends at 1000.
    const std::uint32_t counted = p->total != 0 ? std::min(bytes, left) : bytes;
    // Counted even when the chip shows no progress, because the "done" lines of ProgramAligned use
    // the same number.
    p->done += counted;
    if (p->chip->progress && p->total != 0)
        Log(FLASH_TRACE_ALWAYS, 1, "%c%c: (%3d) at %08X: %u %s - %u/%u\n", 'P', p->kind, percent(p->done, p->total),
            address, counted, p->unit, p->done, p->total);
}

// ---- The page channel ---------------------------------------------------------------------------

void Flash_bralt::ChannelOpen(page_channel_t* c, Chip_supp* chip, const std::uint8_t* data, std::uint32_t length,
                              std::uint32_t pre_erased_length) {
    *c = page_channel_t{};
    c->chip = chip;
    c->programmer = this;
    // A failure is only logged here. ProgramAligned derives the parameters again and returns the
    // error to the caller.
    errmsg_t e = DeriveParams(&c->params);
    const std::uint32_t page = c->params.page_size;
    c->slots = page != 0 ? c->params.cache_size / page : 0;
    c->multi_page = multi_page_channel(c->params);
    if (c->multi_page) Note(FLASH_TRACE_CHANNEL, "Nc: multi_page_mode enabled\n");
    // A multi-page channel gets the largest quantum, so a single EraseAhead gathers all sectors up
    // to the end of the run.
    c->erase_quantum = c->multi_page ? 0xFFFFFFFFu : c->params.erase_quantum;
    if (e == nullptr)
        Note(FLASH_TRACE_CHANNEL, "Nc: Chan for 0x%x bytes, cache %d x 0x%X @0x%X\n", length, static_cast<int>(c->slots),
             page, c->params.cache_addr);
    else
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: New chan for 0x%x bytes, cache %d x 0x%X @0x%X - %s\n", length,
            static_cast<int>(c->slots), page, c->params.cache_addr, e);
    // The bytes are not copied: the caller's buffer must stay valid until the channel has ended.
    c->data = data;
    c->length = length;
    c->cursor = data;
    c->remaining = length;
    c->total_pages = page != 0 ? pages_for(length, page) : 0;
    // Pages already erased by the caller. With pages of 0x400, a length of 0x1800 and 0x1000
    // erased before, 4 of 6 pages start as erased. The minimum matters when the erased sector is
    // larger than the data.
    c->erased = page != 0 ? std::min(c->total_pages, pages_for(pre_erased_length, page)) : 0;
}

void Flash_bralt::ChannelEnd(page_channel_t* c) {
    Note(FLASH_TRACE_CHANNEL, "Nc: Chan end 0x%x bytes left\n", c->remaining);
    Note(FLASH_TRACE_CHANNEL, "Nc: Chan after 0x%lX bytes %d ms unused transfer time\n",
         static_cast<unsigned long>(c->length), static_cast<int>(c->unused_ms));
}

// Mirrors the tests at the top of ChannelStep and must change together with them. An unusable
// buffer layout counts as work, so that the step is run and can deliver its error.
bool page_channel_has_work(const page_channel_t* c) {
    if (c == nullptr) return false;
    if (c->params.cache_size == 0 || c->slots == 0 || c->params.page_size == 0) return true;
    return c->flashed < c->total_pages && c->sent < c->flashed + c->slots && c->remaining != 0;
}

// Sends one chunk to the buffer: a page, or about half the buffer in multi-page mode. False means
// either nothing to send or a failure, and *out tells them apart.
bool Flash_bralt::ChannelStep(page_channel_t* c, errmsg_t* out) {
    *out = nullptr;
    if (c->params.cache_size == 0) {
        *out = FLASH_ERR_VERSION_UNKNOWN;
        return false;
    }
    const std::uint32_t page = c->params.page_size;
    if (c->slots == 0 || page == 0) {
        *out = FLASH_ERR_NO_PAGE_SPACE;
        return false;
    }
    // The middle test keeps a slot from being reused too early. With 4 slots, 2 pages flashed and
    // 6 sent, the next page would go to slot 2, which still holds an unprogrammed page.
    if (c->flashed >= c->total_pages || c->sent >= c->flashed + c->slots || c->remaining == 0) return false;
    std::uint32_t pages = 1;
    // Alternates between the two parts of the buffer so that a chunk does not run past its end.
    // With 5 slots the chunks are 2 and then 3 pages, after which the ring starts over.
    if (c->multi_page) pages = c->sent % c->slots == 0 ? c->slots / 2 : c->slots - c->slots / 2;
    pages = std::min(pages, pages_for(c->remaining, page));
    // A short last page is taken out here and padded below. With 0x900 bytes left and 0x400 pages,
    // a chunk of 3 pages has 2 whole ones. The 64-bit product avoids a wrap.
    const std::uint32_t whole = c->remaining >= std::uint64_t(pages) * page ? pages : pages - 1;
    const std::uint32_t slot_addr = c->params.cache_addr + (c->sent % c->slots) * page;
    const std::uint32_t bytes = whole * page;
    for (std::uint32_t done = 0; done < bytes;) {
        const std::uint32_t n = std::min(CHANNEL_WRITE_MAX, bytes - done);
        errmsg_t e = WriteTarget(c->chip, slot_addr + done, c->cursor + done, n);
        const std::uint32_t first = c->sent + done / page + 1, last = c->sent + (done + n) / page;
        char number[32];
        if (first == last)
            std::snprintf(number, sizeof number, "#%u", first);
        else
            std::snprintf(number, sizeof number, "#%u-#%u", first, last);
        Note(FLASH_TRACE_CHANNEL, "Nc: %08X[0x%X] chan sending %s written #%d/%d - rc %s\n", slot_addr + done, n, number,
             static_cast<int>(c->flashed), static_cast<int>(c->total_pages), ok_or(e));
        if (e != nullptr) {
            *out = e;
            return false;
        }
        done += n;
    }
    // The counters move after the whole chunk has been written; a failed write leaves them where
    // they were, so unsent pages do not pass for sent.
    c->sent += whole;
    c->cursor += bytes;
    c->remaining -= bytes;
    if (whole < pages && c->remaining > 0 && c->remaining < page) {
        // The driver programs whole pages, so the rest is filled with the value of empty flash:
        // 0x100 bytes left in a 0x400 page get 0x300 fill bytes.
        std::vector<std::uint8_t> last(page, c->params.empty_val);
        std::memcpy(last.data(), c->cursor, c->remaining);
        // Worked out again because sent has moved on if whole pages went out above.
        const std::uint32_t at = c->params.cache_addr + (c->sent % c->slots) * page;
        errmsg_t e = WriteTarget(c->chip, at, last.data(), page);
        Note(FLASH_TRACE_CHANNEL, "Nc: %08X[0x%X] chan sending (whole 0x%X page) #%d written #%d/%d - rc %s\n", at,
             c->remaining, page, static_cast<int>(c->sent + 1), static_cast<int>(c->flashed),
             static_cast<int>(c->total_pages), ok_or(e));
        if (e != nullptr) {
            *out = e;
            return false;
        }
        c->sent += 1;
        c->cursor += c->remaining;
        c->remaining = 0;
    }
    return true;
}

// Does one of two things for a waiting command: with feed it tries to send a chunk and returns
// whether it did; without feed it sleeps for wait_ms and returns false. Without an attached
// channel there is nothing to feed.
bool Flash_bralt::ChannelWrite(std::uint32_t wait_ms, bool feed, errmsg_t* out) {
    if (out != nullptr) *out = nullptr;
    if (feed) {
        if (channel == nullptr) return false;
        errmsg_t e = nullptr;
        const bool worked = ChannelStep(channel, &e);
        if (out != nullptr) *out = e;
        return worked;
    }
    if (channel != nullptr) {
        // Time spent waiting counts as unused transfer time, added up in microseconds together
        // with the shorter waits of ChannelIdle.
        channel->unused_us += std::uint64_t(wait_ms) * 1000;
        channel->unused_ms = static_cast<std::uint32_t>(channel->unused_us / 1000);
    }
    if (wait_ms == 0)
        std::this_thread::yield();
    else
        sleep_ms(static_cast<long>(wait_ms));
    return false;
}

// Example with poll_ms 5 and an expected 80000 us: the first poll comes at 70000 us, then one each
// 1250 us until 90000 us. From there a sixteenth of the age would be 5625 us and is held to 5000.
std::uint32_t Flash_bralt::PollWaitUs(std::uint64_t elapsed_us, std::uint64_t expected_us) const {
    if (poll_ms_set) return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(poll_ms) * 1000, 0xFFFFFFFFu));
    constexpr std::uint64_t shortest_us = 200;
    // Never below shortest_us, since std::clamp needs its lower bound not to exceed the upper one,
    // even with a poll_ms of 0.
    const std::uint64_t longest_us = std::max<std::uint64_t>(shortest_us, std::uint64_t(poll_ms) * 1000);
    const std::uint64_t first_poll_us = std::min<std::uint64_t>(expected_us / 8 * 7, 0xFFFFFFFFu);
    if (elapsed_us + shortest_us < first_poll_us) return static_cast<std::uint32_t>(first_poll_us - elapsed_us);
    // Around the expected end the command is most likely to finish: polls come close together.
    if (expected_us != 0 && elapsed_us < expected_us + expected_us / 8)
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(expected_us / 64, shortest_us, longest_us));
    // Without an estimate, a command aged 16000 us is polled after another 1000 us; below 3200 us
    // of age the wait is the shortest 200.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(elapsed_us / 16, shortest_us, longest_us));
}

std::uint64_t Flash_bralt::ExpectedUs(std::uint32_t command, std::uint32_t param3) const {
    for (const command_time_t& t : command_times) {
        // A time of 0 marks a slot without a usable measurement, unused slots included.
        if (t.command != command || t.us == 0) continue;
        if (t.param3 == param3) return t.us;
        // Only a smaller count is scaled: a flash that erases whole blocks takes no longer for
        // more sectors of one block, so a time per unit can only be trusted downwards.
        if (t.param3 == 0 || param3 == 0 || param3 > t.param3) return 0;
        // Any per-command overhead in the time learnt does not shrink with the count: a scaled
        // estimate is taken six sevenths as long (its first poll at three quarters).
        const std::uint64_t scaled = t.us / t.param3 * param3 + t.us % t.param3 * param3 / t.param3;
        return scaled / 7 * 6;
    }
    return 0;
}

void Flash_bralt::NoteCommandTime(std::uint32_t command, std::uint32_t param3, std::uint64_t us) {
    // The last slot is the fallback: once the table is full, a command that is not in it
    // overwrites that entry. Otherwise the command's own slot or the first free one is used,
    // command 0 meaning free.
    command_time_t* slot = &command_times[COMMAND_TIMES - 1];
    for (command_time_t& t : command_times) {
        if (t.command == command || t.command == 0) {
            slot = &t;
            break;
        }
    }
    *slot = command_time_t{command, param3, us};
}

void Flash_bralt::ChannelIdle(std::uint32_t wait_us) {
    if (channel != nullptr) {
        // Summed in microseconds, because single waits under a millisecond would each round to 0:
        // five waits of 200 us show up as 1 ms.
        channel->unused_us += wait_us;
        channel->unused_ms = static_cast<std::uint32_t>(channel->unused_us / 1000);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
}

// ---- ProgramAligned -------------------------------------------------------------------------------

errmsg_t Flash_bralt::EraseAhead(page_channel_t* c) {
    const std::uint32_t page = c->params.page_size;
    // 64-bit, because a run that ends at the top of the address space has its end at 0x100000000,
    // which would wrap to 0 and stop the loop below at once.
    const std::uint64_t run_end = std::uint64_t(c->block_start) + std::uint64_t(c->total_pages) * page;
    std::uint64_t at = std::uint64_t(c->block_start) + std::uint64_t(c->erased) * page;
    std::uint32_t first = 0, n = 0;
    std::uint64_t end = at;
    // Collects whole neighbouring sectors, up to the quantum, so that one command can erase them
    // together. It stops early at an address outside the sector map.
    while (n < c->erase_quantum && end < run_end) {
        std::uint32_t size = 0, start = 0;
        if (!SectorAt(static_cast<std::uint32_t>(end), &size, &start, nullptr, nullptr, nullptr) || size == 0) break;
        if (n == 0) first = start;
        ++n;
        end = std::uint64_t(start) + size;
    }
    // If no sector was found the count jumps to the end; ProgramAligned repeats its erase loops
    // until the count has grown and would not leave them otherwise. With 0x400 pages, an end
    // 0x1000 behind the block start gives 4 pages.
    const std::uint32_t after = n == 0 ? c->total_pages
                                       : std::min<std::uint32_t>(c->total_pages, pages_for(end - c->block_start, page));
    Note(FLASH_TRACE_CHANNEL, "Nc: %08X[%d sect] chan erase #%d - #%d\n", static_cast<std::uint32_t>(at),
         static_cast<int>(n), static_cast<int>(c->erased), static_cast<int>(after));
    if (n > 0) {
        flash_params_t params;
        if (errmsg_t e = DeriveParams(&params)) return e;
        bool blank = false;
        if (params.has_blankcheck) {
            const bool saved = errors_as_warnings;
            // A sector that is not blank is a normal answer here and not a failure, so errors are
            // downgraded for this one command and the old setting is put back afterwards.
            errors_as_warnings = true;
            driver_message_block_t b{};
            b.command = FLASH_CMD_BLANK_CHECK;
            b.param1 = first;
            b.param3 = n;
            // A blank check that fails for whatever reason simply leads to the erase; its error is
            // not returned.
            blank = RunOperation(c->chip, &b) == nullptr;
            errors_as_warnings = saved;
        }
        if (!blank && params.has_erase_sector)
            if (errmsg_t e = EraseRange(c->chip, params, first, n)) return e;
    }
    // Advanced after the erase succeeded. An error return leaves the count as it was.
    c->erased = after;
    return nullptr;
}

errmsg_t Flash_bralt::ProgramAligned(Chip_supp* chip, std::uint32_t address, std::uint32_t length, page_channel_t* c,
                                     flash_progress_t* progress) {
    Note(FLASH_TRACE_ENTRY, "Nc: Aligned FlashProgram at 0x%X[0x%X]\n", address, length);
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    const std::uint32_t page = c->params.page_size;
    if (c->slots == 0 || page == 0) return FLASH_ERR_NO_PAGE_SPACE;
    std::uint32_t first = 0, next = 0, count = 0;
    if (!count_sectors(*this, address, c->remaining, &first, &next, &count,
                       [](void* self, const char* text) { static_cast<Flash_bralt*>(self)->Log(FLASH_TRACE_ALWAYS, 0, "%s", text); },
                       this))
        return FLASH_ERR_BAD_ADDRESS;
    // The run must begin on a sector boundary: erasing its first sector would otherwise wipe bytes
    // in front of the run. FlashProgramRange sees to that by starting at the sector's start.
    if (first != address) {
        Note(FLASH_TRACE_BLOCKS, "Nc: aligned FlashProgram at 0x%X when sector starts at 0x%X\n", address, first);
        return ERR_NOT_ALIGNED;
    }
    // EraseAhead turns page counts into flash addresses from this value, so it is set before the
    // loop.
    c->block_start = address;
    for (;;) {
        Note(FLASH_TRACE_CHANNEL, "Nc: Chan flashable buf [0x%X] flashed #%d, sent #%d, erased #%d/%d\n", c->remaining,
             static_cast<int>(c->flashed), static_cast<int>(c->sent), static_cast<int>(c->erased),
             static_cast<int>(c->total_pages));
        // The next page to program must be erased before anything else happens in this round.
        while (c->erased <= c->flashed && c->erased < c->total_pages)
            if (errmsg_t e = EraseAhead(c)) return e;
        // Sends in the foreground only when the target holds nothing to program. Pages may already
        // be there, sent while an earlier command ran. If nothing can be sent now either, the run
        // is finished.
        if (c->sent <= c->flashed) {
            errmsg_t e = nullptr;
            ChannelStep(c, &e);
            if (e != nullptr) return e;
            if (c->sent <= c->flashed) break;
        }
        std::uint32_t pages = 1;
        // The same split as in ChannelStep, so that the pages of one command lie next to each
        // other in the buffer. A different split could make a command run across the end of the
        // ring.
        if (c->multi_page) pages = c->flashed % c->slots == 0 ? c->slots / 2 : c->slots - c->slots / 2;
        pages = std::min({pages, c->total_pages - c->flashed, c->sent - c->flashed});
        // Every page of the chunk must be erased, also when a chunk spans several sectors.
        while (c->erased < c->flashed + pages && c->erased < c->total_pages)
            if (errmsg_t e = EraseAhead(c)) return e;
        // Page n lies in slot n modulo slots, as ChannelStep placed it: with 4 slots, page 5 is in
        // slot 1.
        const std::uint32_t slot_addr = c->params.cache_addr + (c->flashed % c->slots) * page;
        const std::uint32_t bytes = pages * page;
        const std::uint32_t offset = c->flashed * page;
        const std::uint32_t flash_at = c->block_start + offset;
        Note(FLASH_TRACE_CHANNEL, "Nc: %08X[0x%X] chan target has flashable buf (+0x%X)\n", slot_addr, bytes, offset);
        driver_message_block_t b{};
        b.command = FLASH_CMD_PROGRAM_PAGE;
        b.param1 = flash_at;
        b.param2 = slot_addr;
        b.param3 = bytes;
        if (errmsg_t e = RunOperation(chip, &b)) return e;
        Progress(progress, 'P', flash_at, bytes);
        if (!c->params.program_verifies) {
            // The fill bytes of the last page are left out of the verify: with 0x900 bytes of data
            // and 0x400 pages, the chunk at offset 0x800 is checked over 0x100 bytes.
            const std::uint32_t clipped = offset < c->length ? std::min(bytes, c->length - offset) : 0;
            Log(FLASH_TRACE_ALWAYS, 1, "Nc:verify offset 0x%X/0x%X[0x%X/0x%X]\n", offset, c->length, clipped, bytes);
            errmsg_t e = nullptr;
            bool failed = false;
            std::uint32_t where = 0;
            // The driver's own verify comes first, comparing flash with the buffer slot. The host
            // reads flash back only without it, and a flash that cannot be read directly ends in
            // an error.
            if (c->params.has_verify) {
                driver_message_block_t v{};
                v.command = FLASH_CMD_VERIFY;
                v.param1 = flash_at;
                v.param2 = slot_addr;
                v.param3 = clipped;
                e = RunOperation(chip, &v);
            } else if (c->params.readable) {
                e = ManualVerify(chip, c->params.dev_addr, flash_at, c->data + offset, clipped, &failed, &where, true);
            } else {
                e = ERR_NOT_READABLE_VERIFY;
            }
            if (e != nullptr) {
                // Only ManualVerify is given failed and where, so a failing driver command takes
                // the branch that prints no address.
                if (failed)
                    Log(FLASH_TRACE_RATES, 0, "Nc: Host memory for failed verify in %p+0x%X[0x%X] at 0x%X\n",
                        static_cast<const void*>(c->data), offset, clipped, where);
                else
                    Log(FLASH_TRACE_RATES, 0, "Nc: Host memory for failed verify in %p+0x%X[0x%X]\n",
                        static_cast<const void*>(c->data), offset, clipped);
                return e;
            }
        }
        if (progress != nullptr && chip->log_progress && progress->total != 0 &&
            (progress->done - progress->last_reported) * 50 > progress->total) {
            Log(FLASH_TRACE_ALWAYS, 1, "%c%c: %08X done %3d%% (%u out of %u)\n", 'N', 'c', flash_at + bytes,
                percent(progress->done, progress->total), progress->done, progress->total);
            progress->last_reported = progress->done;
        }
        // Comes after the verify, because this is what frees the slots. Released earlier, they
        // could be overwritten by a background send while the driver still compares against them.
        c->flashed += pages;
        Note(FLASH_TRACE_CHANNEL, "Nc: Chan release flashable [0x%X] sent #%d written #%d/%d\n", bytes,
             static_cast<int>(c->sent), static_cast<int>(c->flashed), static_cast<int>(c->total_pages));
        if (!(c->flashed < c->sent || c->remaining > 0)) break;
    }
    return nullptr;
}

// ---- FlashProgramRange --------------------------------------------------------------------------

errmsg_t Flash_bralt::RunChannel(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data,
                                 std::uint32_t length, std::uint32_t pre_erased, flash_progress_t* progress,
                                 const flash_params_t& params, bool erase, std::uint32_t erase_length) {
    page_channel_t c;
    ChannelOpen(&c, chip, data, length, pre_erased);
    // Attaching is what permits background sends. A driver that does not allow transfers while it
    // works gets its pages between commands, from ProgramAligned.
    if (params.transfer_in_program_ok) channel = &c;
    errmsg_t rc = erase ? EraseSectors(chip, address, erase_length) : nullptr;
    if (rc == nullptr) rc = ProgramAligned(chip, address, length, &c, progress);
    // The channel lives on this stack frame, so the pointer has to be cleared on success and on
    // error. Keep one way out of this function, or clear it on each.
    channel = nullptr;
    ChannelEnd(&c);
    return rc;
}

errmsg_t Flash_bralt::FlashProgramRange(Chip_supp* chip, std::uint32_t address, std::uint32_t length,
                                        const std::uint8_t* data, flash_progress_t* progress, bool verify,
                                        std::uint32_t, bool no_erase) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashProgramRange at 0x%X[0x%X] %sverify %s\n", address, length, verify ? "" : "no ",
         no_erase ? "no erase" : "erasing");
    if (data == nullptr) {
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: FlashProgram called for NULL data\n");
        return FLASH_ERR_NULL_BUFFER;
    }
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    if ((address & 3) != 0 || (length & 3) != 0) return FLASH_ERR_ALIGNMENT;
    std::uint32_t size = 0, start = 0;
    if (!SectorAt(address, &size, &start, nullptr, nullptr, nullptr) || size == 0) return FLASH_ERR_BAD_ADDRESS;
    // Placed after the address checks, so an empty request at a bad address still reports the
    // error.
    if (length == 0) return nullptr;  // nothing to program: no sector is erased either
    if (params.page_size == 0 || params.cache_size / params.page_size == 0) return FLASH_ERR_NO_PAGE_SPACE;
    BlockNote("Nc: %X[0x%X] flashing block\n", address, length);
    const bool all_at_once = params.erase_quantum == 0xFFFFFFFFu;

    if (start == address) {
        // The start's sector is erased first: the channel need not erase it again. Where the
        // channel would erase all the rest before its first command anyway, the start erases
        // the whole range: one blank check and one erase instead of two of each.
        const bool whole = all_at_once || multi_page_channel(params);
        // How much the start erases. A length of 0x2800 over 0x1000 sectors gives 0x1000 here, and
        // the channel erases the rest as it goes. With no_erase the full length is declared
        // erased, which keeps EraseAhead idle.
        std::uint32_t pre = no_erase || whole ? length : std::min(length, size);
        return RunChannel(chip, address, data, length, pre, progress, params, !no_erase, pre);
    }

    // A range starting inside a sector: program the sector from its start, its head read
    // back from flash.
    const std::uint32_t head = address - start;
    const bool beyond = std::uint64_t(head) + length > size;
    const std::uint32_t part = beyond ? size - head : length;
    const std::uint64_t buffer_len =
        beyond ? size : std::uint64_t(pages_for(std::uint64_t(head) + length, params.page_size)) * params.page_size;
    // Prefilled with the value of empty flash and rounded up to a multiple of 16 bytes, so a
    // buffer of 0x104 bytes becomes 0x110.
    std::vector<std::uint8_t> buffer((buffer_len + 15) & ~std::uint64_t(15), params.empty_val);
    // Must come before the erase below, which destroys these bytes. If the read fails, nothing has
    // been erased yet.
    if (errmsg_t e = ReadTarget(chip, start, buffer.data(), head, params)) {
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: Flash part-sector read at %08X[0x%X] failed - rc %s\n", start, head, e);
        return e;
    }
    std::memcpy(buffer.data() + head, data, part);
    BlockNote("Nc: partial block [0x%X] - replace 0x%X[0x%X] with sector [0x%X] at 0x%X[0x%X]\n", part, address, length,
              size, start, head + length);
    std::uint32_t pre = head + part;
    if (no_erase) {
        pre = head + length;
    } else {
        // A driver that erases everything at once covers the whole request here, so the second
        // channel below is told that its part is erased too.
        const std::uint32_t erase_len = all_at_once ? head + length : head + part;
        if (all_at_once) pre = head + length;
        if (errmsg_t e = EraseSectors(chip, start, erase_len)) {
            Log(FLASH_TRACE_ALWAYS, 1, "Nc: flash part sector erase at %08X failed - rc %s\n", start, e);
            return e;
        }
    }
    if (errmsg_t e = RunChannel(chip, start, buffer.data(), head + part, pre, progress, params)) return e;
    if (!beyond) return nullptr;
    const std::uint32_t rest = length - part;
    // The rest begins on a sector boundary, as ProgramAligned demands. A pre-erased length of 0
    // makes the channel erase these sectors itself.
    return RunChannel(chip, start + size, data + part, rest, no_erase || all_at_once ? rest : 0, progress, params);
}

// ---- FlashProgram -------------------------------------------------------------------------------

errmsg_t Flash_bralt::FlashProgram(Chip_supp* chip, std::uint32_t address, std::uint32_t length,
                                   const std::uint8_t* data, bool verify, bool* written, bool no_erase) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashProgram at 0x%X[0x%X] %sverify %s\n", address, length, verify ? "" : "no ",
         no_erase ? "no erase" : "erasing");
    if (start_failure != nullptr) return start_failure;  // the driver did not start
    // Set early, so an error return after this point leaves it true; it is cleared for an empty
    // request or when all sectors match.
    if (written != nullptr) *written = true;
    if (data == nullptr) {
        Log(FLASH_TRACE_ENTRY, 1, "Nc: FlashProgram called for NULL data\n");
        return FLASH_ERR_NULL_BUFFER;
    }
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    if ((address & 3) != 0 || (length & 3) != 0) return FLASH_ERR_ALIGNMENT;
    std::uint32_t first_size = 0, first_start = 0;
    if (!SectorAt(address, &first_size, &first_start, nullptr, nullptr, nullptr) || first_size == 0)
        return FLASH_ERR_BAD_ADDRESS;
    // A range that runs past the flash fails before anything is erased or programmed.
    std::uint32_t last_size = 0, last_start = 0;
    // The 64-bit sum catches a wrap: 0x1000 bytes at 0xFFFFF000 end exactly at 0xFFFFFFFF and
    // pass, while 0x1004 bytes would end at 0x100000003 and are refused.
    if (length != 0 && (std::uint64_t(address) + length - 1 > 0xFFFFFFFFu ||
                        !SectorAt(address + length - 1, &last_size, &last_start, nullptr, nullptr, nullptr) ||
                        last_size == 0)) {
        Log(FLASH_TRACE_ALWAYS, 0, "Ec: 0x%08X[0x%X] runs past the end of the flash\n", address, length);
        return FLASH_ERR_BAD_ADDRESS;
    }
    if (length == 0) {
        // Nothing to program: no sector is erased or written, and it is not the first
        // programming (no chip erase, no first words).
        if (written != nullptr) *written = false;
        return nullptr;
    }
    if (params.page_size == 0) return FLASH_ERR_NO_PAGE_SPACE;

    flash_progress_t progress{};
    progress.chip = chip;
    progress.programmer = this;
    progress.kind = 's';
    progress.unit = "bytes";
    // Counted from the start of the first sector, since its head is programmed again as well:
    // 0x200 bytes at 0x1100 in a sector at 0x1000 make 0x300.
    progress.total = static_cast<std::uint32_t>(std::uint64_t(address) + length - first_start);
    if (progress.total != 0 && chip->progress)
        Log(FLASH_TRACE_ALWAYS, 1, "%c%c: (%3d) at %08X: %u %s - %u/%u\n", 'P', 's', 0, first_start, 0u, "bytes", 0u,
            progress.total);

    if (!first_program_done) {
        // A driver that can erase the chip but no single sector gets one chip erase, at the first
        // programming after Setup. The rest of this call then runs without erasing.
        if (!no_erase && params.has_erase_chip && !params.has_erase_sector) {
            driver_message_block_t b{};
            b.command = FLASH_CMD_ERASE_CHIP;
            if (errmsg_t e = RunOperation(chip, &b)) return e;
            no_erase = true;
        }
        // Not reached when the chip erase fails, so the next call tries it again.
        first_program_done = true;
        // Put together byte by byte as little-endian words, which needs no alignment of data and
        // does not depend on the host's byte order.
        first_words[0] = length >= 4 ? std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
                                           std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24
                                     : 0;
        first_words[1] = length >= 8 ? std::uint32_t(data[4]) | std::uint32_t(data[5]) << 8 |
                                           std::uint32_t(data[6]) << 16 | std::uint32_t(data[7]) << 24
                                     : 0;
    }

    // The fallback for all cases where hashes cannot be used: the full request is programmed
    // without comparing. It captures no_erase by reference and so sees the change made after a
    // chip erase.
    auto whole = [&]() { return FlashProgramRange(chip, address, length, data, &progress, verify, 0, no_erase); };
    std::uint32_t s_first = 0, s_next = 0, count = 0;
    // The driver writes its table to the buffer: one word for the hash kind and one per sector, so
    // 100 sectors need 404 bytes.
    if (!params.has_checksum_sectors || !count_sectors(*this, address, length, &s_first, &s_next, &count) ||
        std::uint64_t(params.cache_size) < 4ull * count + 4 || count == 0)
        return whole();

    driver_message_block_t b{};
    b.command = FLASH_CMD_CHECKSUM_SECTORS;
    b.param1 = s_first;
    b.param2 = params.cache_addr;
    b.param3 = count;
    // results[0] is the hash kind; the hash of sector i is results[i + 1].
    std::vector<std::uint32_t> results(count + 1);
    // A small table comes with the poll that sees the command end.
    bool have_results = false;
    if (count + 1 <= POLL_TAIL_MAX) poll_tail = poll_tail_t{params.cache_addr, count + 1, results.data(), &have_results};
    const errmsg_t hashed = RunOperation(chip, &b);
    // Cleared at once, because it points to local variables of this call and must not serve a
    // later command.
    poll_tail = poll_tail_t{};
    if (hashed != nullptr) return whole();
    if (!have_results &&
        ReadPlain(chip, params.cache_addr, reinterpret_cast<std::uint8_t*>(results.data()), 4 * (count + 1)) != nullptr)
        return whole();
    const std::uint32_t kind = results[0];
    if (kind != SECTOR_HASH_FNV1_32 && kind != SECTOR_HASH_FNV1A_32 && kind != SECTOR_HASH_CRC32) return whole();
    sector_hash_t record;
    sector_hash_init(&record, kind);
    std::uint32_t erased_hash = 0;
    // Flash whose erased areas cannot be read gives no reliable match for an empty sector. This
    // hash picks such sectors out so that they are programmed even when the hashes agree.
    if (params.erased_unreadable) {
        const std::vector<std::uint8_t> empty(first_size, params.empty_val);
        erased_hash = sector_hash(record, empty.data(), first_size);
    }

    // Host hashes, sector by sector, over the data as each sector will hold it.
    struct sector_t {
        std::uint32_t start, size, hash;
    };
    std::vector<sector_t> sectors;
    const std::uint64_t end = std::uint64_t(address) + length;
    std::uint64_t at = s_first;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t size = 0, start = 0;
        if (!SectorAt(static_cast<std::uint32_t>(at), &size, &start, nullptr, nullptr, nullptr) || size == 0) return whole();
        std::vector<std::uint8_t> image(size, params.empty_val);
        // The part of the request inside this sector. For a sector 0x1000 to 0x1FFF and a request
        // from 0x1100 to 0x2400, 0xF00 bytes are copied to offset 0x100.
        const std::uint64_t from = std::max<std::uint64_t>(start, address);
        const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t(start) + size, end);
        // Applies to the first sector alone. Its head comes from flash, as FlashProgramRange would
        // keep it; otherwise the hash could not match.
        if (start < address) {
            if (errmsg_t e = ReadTarget(chip, start, image.data(), address - start, params)) {
                Log(FLASH_TRACE_ALWAYS, 1, "Nc: Flash part-sector read at %08X[0x%X] failed - rc %s\n", start,
                    address - start, e);
                return whole();
            }
        }
        if (to > from) std::memcpy(image.data() + (from - start), data + (from - address), to - from);
        std::uint32_t h = sector_hash(record, image.data(), size);
        BlockNote("Nc:Checksum sect #%d: %08x vs %08x\n", static_cast<int>(i), h, results[i + 1]);
        // The device's first sector may hold the vector-table checksum in word 7 while the
        // caller's data do not. Word 7 ends at byte 32, hence the size test.
        if (i == 0 && start == params.dev_addr && start == address && h != results[1] && size >= 32) {
            std::uint32_t sum = 0;
            for (int w = 0; w < 7; ++w) {
                std::uint32_t v = 0;
                std::memcpy(&v, image.data() + 4 * w, 4);
                sum += v;
            }
            // Makes the first eight words add up to 0: a sum of 0x10003000 gives 0xEFFFD000. The
            // change goes into the local image, not into the caller's data.
            const std::uint32_t word7 = 0u - sum;
            std::memcpy(image.data() + 28, &word7, 4);
            const std::uint32_t patched = sector_hash(record, image.data(), size);
            // The patched hash counts only when it matches the target. Otherwise the sector stays
            // marked as different and is programmed from the original data.
            if (patched == results[1]) {
                BlockNote("Nc:(pathcing boot sector matches %08x)\n", patched);
                h = patched;
            }
        }
        sectors.push_back({start, size, h});
        at = std::uint64_t(start) + size;
    }

    // Program the runs whose hashes differ; count the matching runs as done.
    errmsg_t rc = nullptr;
    std::uint32_t skipped = 0;
    // Sectors of runs that were programmed without an error: a run that fails counts none
    // of its sectors as written, so the summary never claims a page that was not programmed.
    std::uint32_t written_sectors = 0;
    std::uint32_t run_sectors = 0;
    bool in_run = false, in_skip = false;
    std::uint64_t run_start = 0, skip_start = 0;
    std::uint32_t skip_bytes = 0;
    bool failed_over = false;
    for (std::uint32_t i = 0; i < count && !failed_over; ++i) {
        const sector_t& s = sectors[i];
        const bool differs = s.hash != results[i + 1] || (params.erased_unreadable && s.hash == erased_hash);
        const std::uint64_t s_from = std::max<std::uint64_t>(s.start, address);
        const std::uint64_t s_to = std::min<std::uint64_t>(std::uint64_t(s.start) + s.size, end);
        if (differs) {
            // Matching sectors are reported as one block before the next run starts, which keeps
            // the progress in address order.
            if (in_skip) {
                Progress(&progress, 'P', static_cast<std::uint32_t>(skip_start), skip_bytes);
                in_skip = false;
            }
            if (!in_run) {
                in_run = true;
                run_start = s_from;
                run_sectors = 0;
            }
            ++run_sectors;
        } else {
            ++skipped;
            if (in_run) {
                in_run = false;
                // A matching sector closes the run in front of it, so the run ends exactly where
                // this sector begins.
                rc = FlashProgramRange(chip, static_cast<std::uint32_t>(run_start),
                                       static_cast<std::uint32_t>(s_from - run_start), data + (run_start - address),
                                       &progress, verify, 0, no_erase);
                if (rc == nullptr) written_sectors += run_sectors;
                if (rc != nullptr) {
                    // After a failed run, everything from its start to the end of the request is
                    // programmed in one go, matching sectors included, and that result replaces
                    // the first error. The loop then stops, as no sector is left to decide on.
                    rc = FlashProgramRange(chip, static_cast<std::uint32_t>(run_start),
                                           static_cast<std::uint32_t>(end - run_start), data + (run_start - address),
                                           &progress, verify, 0, no_erase);
                    failed_over = true;
                    if (rc == nullptr) written_sectors = count - skipped;
                }
            }
            if (!in_skip) {
                in_skip = true;
                skip_start = s_from;
                skip_bytes = 0;
            }
            // The second term adds the head of a partly covered first sector, because the total
            // counts it too: from 0x1100 in a sector at 0x1000, 0xF00 + 0x100 give the full
            // 0x1000.
            skip_bytes += static_cast<std::uint32_t>(s_to - s_from) + static_cast<std::uint32_t>(s_from - s.start);
        }
    }
    // A run that reaches the last sector has no matching sector behind it to close it, so it is
    // programmed here.
    if (in_run && !failed_over) {
        rc = FlashProgramRange(chip, static_cast<std::uint32_t>(run_start), static_cast<std::uint32_t>(end - run_start),
                               data + (run_start - address), &progress, verify, 0, no_erase);
        if (rc == nullptr) written_sectors += run_sectors;
    }
    if (in_skip) Progress(&progress, 'P', static_cast<std::uint32_t>(skip_start), skip_bytes);
    // After an error this shows the sectors of the runs that finished before it; after success it
    // is the number that was not skipped.
    Log(FLASH_TRACE_ALWAYS, 1, "Sectors written: %d, unchanged: %d, total: %d",
        static_cast<int>(rc == nullptr ? count - skipped : written_sectors), static_cast<int>(skipped),
        static_cast<int>(count));
    if (written != nullptr && skipped == count) *written = false;
    return rc;
}
