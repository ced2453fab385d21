// The flash operations that do not program: erase (by sectors, by runs, or the whole
// chip), reading flash through the chip's memory access (with the search for readable
// parts of ECC flash), host verify and blank check, and the block helpers WriteTarget
// and ReadTarget that programming shares.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "flash_bralt/flash_program.h"
#include "flash_bralt/flash_protocol.h"
#include "processor/chip_supp.h"
#include "processor/probe_status.h"

// These texts also serve as identities: FlashVerify compares a result with them by pointer, not by
// content. Code that reports one of these errors must return the array itself, not a copy of its
// text.
const char FLASH_ERR_VERIFY_FAILED[] = "Ef(5). Flash verify operation failed.";
const char FLASH_ERR_BAD_ADDRESS[] = "Ef(8). Invalid address for flash operation - not in defined flash.";
const char FLASH_ERR_NULL_BUFFER[] = "Ef(51): Flash object programming of NULL buffer";
const char FLASH_ERR_MANUAL_VERIFY[] = "Ef(52): Manual verify of flash content failed";
const char FLASH_ERR_INTERRUPTED[] = "Ef(61): Flash operation interrupted by the user.";
bool (*flash_interrupt_requested)() = nullptr;

namespace {

const char ERR_NOT_READABLE[] = "Ef: flash memory can not be read directly for blank check";
constexpr std::uint32_t READ_PIECE = 0x8000;
// Size of the blank pattern and of each compare step in HostBlankCheck. Being a multiple of 4, it
// keeps the start of every step as aligned as the first, and only the last step can have an odd
// length.
constexpr std::uint32_t BLANK_UNIT = 0x4000;

const char* ok_or(errmsg_t e) { return e != nullptr ? e : "OK"; }

// Assembles the word with the given index, low byte first, and takes bytes at or beyond length as
// zero. With length 6, word 1 is made of bytes 4 and 5 and its upper half is 0. The traces rely on
// this, as they print four words of a buffer that may be shorter than that.
std::uint32_t le32_at(const std::uint8_t* data, std::uint32_t length, std::uint32_t word) {
    std::uint32_t v = 0;
    for (std::uint32_t b = 0; b < 4; ++b)
        if (4 * word + b < length) v |= std::uint32_t(data[4 * word + b]) << (8 * b);
    return v;
}

// The verify mismatch reported by the memory layer (event 17); one verify at a time.
struct verify_state_t {
    bool failed = false;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
} g_verify;

// The callback has no context argument, so the result travels through g_verify. Only the first
// mismatch is recorded; later ones return at once, which keeps the lowest address when the compare
// runs upward.
void verify_event(int code, std::uint32_t address, int* value, int size) {
    if (code != Mem_ap::EVENT_VERIFY_MISMATCH || g_verify.failed) return;
    g_verify.failed = true;
    g_verify.address = address;
    if ((flash_trace_mask & FLASH_TRACE_RATES) != 0) {
        if (value != nullptr)
            std::fprintf(stderr, "Wc: Verify failure at %08X[0x%X] %08X\n", address, static_cast<unsigned>(size),
                         static_cast<unsigned>(*value));
        else
            std::fprintf(stderr, "Wc: Verify failure at %08X[0x%X]\n", address, static_cast<unsigned>(size));
    }
}

// Tells a memory fault from other errors by the start of its text, so whatever follows the
// "Em(12)" prefix may vary. ReadTarget bases its whole search on this distinction.
bool is_fault_text(errmsg_t e) { return e != nullptr && std::strncmp(e, "Em(12)", 6) == 0; }

std::uint32_t ms_since(std::chrono::steady_clock::time_point t0) {
    // Whole milliseconds, rounded down. A fast transfer therefore gives 0, which the rate traces
    // must test before they divide.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace

// ---- Block helpers --------------------------------------------------------------------------

errmsg_t flash_link_retry(Chip_supp* chip, const std::function<errmsg_t()>& access, std::uint64_t* lost_us) {
    // The access may be run more than once, so each lambda handed in here starts from its first
    // byte and keeps its progress in a local variable.
    return emu_link_retry(chip != nullptr ? chip->mEmu : nullptr, access, lost_us);
}

errmsg_t Flash_bralt::WriteTarget(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    const auto t0 = std::chrono::steady_clock::now();
    // Words are used only if both address and length are multiples of 4; otherwise the transfer
    // uses halfwords.
    const unsigned unit = (address & 3) == 0 && (length & 3) == 0 ? 4 : 2;
    // Writes into target RAM: a write the link lost is written again whole.
    const errmsg_t rc = flash_link_retry(chip, [&]() -> errmsg_t {
        errmsg_t e = nullptr;
        for (std::uint32_t done = 0; done < length && e == nullptr;) {
            const std::uint32_t n = std::min<std::uint32_t>(0x8000, length - done) & ~(unit - 1);
            if (n == 0) break;
            e = chip->MemWrite(address + done, static_cast<std::uint16_t>(n / unit), static_cast<std::uint8_t>(unit),
                               data + done, true);
            done += n;
        }
        if (e == nullptr) {
            // The flush is part of the retried access, so an error that only shows up when queued
            // writes are pushed out fails this block and is not left for a later, unrelated
            // access.
            std::uint8_t fault = 0;
            e = chip->MemFlush(&fault);
        }
        return e;
    });
    const std::uint32_t ms = ms_since(t0);
    // Bytes per millisecond equal kB/s: 0x8000 bytes in 16 ms print as ~2048kBps. When the time
    // rounds to 0 ms, the length itself is printed with ">" as a lower bound.
    Note(FLASH_TRACE_BLOCKS, "Nc: %08X[0x%X] written - %08X %08X %08X %08X ... [%d words in %d ms %s%dkBps] - rc %s\n",
         address, length, le32_at(data, length, 0), le32_at(data, length, 1), le32_at(data, length, 2),
         le32_at(data, length, 3), static_cast<int>(length / 4), static_cast<int>(ms), ms != 0 ? "~" : ">",
         static_cast<int>(ms != 0 ? length / ms : length), ok_or(rc));
    return rc;
}

errmsg_t Flash_bralt::ReadPlain(Chip_supp* chip, std::uint32_t address, std::uint8_t* data, std::uint32_t length) {
    // Picks the widest unit that divides both address and length: address 0x1002 with length 6
    // gives 2, and address 0x1001 gives 1. The unit then holds for all pieces, because 0x8000 is a
    // multiple of each of them.
    const unsigned unit = (address & 3) == 0 && (length & 3) == 0 ? 4 : ((address | length) & 1) == 0 ? 2 : 1;
    return flash_link_retry(chip, [&]() -> errmsg_t {
        for (std::uint32_t done = 0; done < length;) {
            // The piece limit also protects the cast below: even with byte units the count is at
            // most 0x8000, which fits in 16 bits.
            const std::uint32_t n = std::min<std::uint32_t>(0x8000, length - done);
            if (errmsg_t e = chip->MemRead(address + done, static_cast<std::uint16_t>(n / unit),
                                           static_cast<std::uint8_t>(unit), data + done))
                return e;
            done += n;
        }
        return nullptr;
    });
}

errmsg_t Flash_bralt::ReadTarget(Chip_supp* chip, std::uint32_t address, std::uint8_t* data, std::uint32_t length,
                                 const flash_params_t& params) {
    const auto t0 = std::chrono::steady_clock::now();
    errmsg_t rc = ReadPlain(chip, address, data, length);
    // Only a memory fault on a device whose erased parts cannot be read starts the search. Any
    // other error is returned as it is, and so is a fault on ordinary flash.
    if (is_fault_text(rc) && params.erased_unreadable) {
        // Look for the readable parts: halve a faulting piece; below a word, the next
        // device page is unreadable (erased) and reads as empty_val.
        rc = nullptr;
        errmsg_t last_fault = nullptr;
        std::uint32_t pos = 0;
        std::uint32_t piece = 0;
        // The search has two states. While searching, it reads forward and shrinks the piece on
        // each fault; otherwise it fills one page at a time and probes behind it until something
        // can be read again.
        bool searching = true;
        while (pos < length && rc == nullptr) {
            const std::uint32_t before = pos;
            const std::uint32_t remaining = length - pos;
            if (searching) {
                if (remaining == 1) {
                    data[pos++] = params.empty_val;
                    continue;
                }
                // A piece of 0 means a fresh start: about half of what remains, rounded to whole
                // words. 0x100 bytes remaining give 0x80, and 10 give 8.
                if (piece == 0) piece = ((remaining & 3) + (remaining - (remaining & 3)) / 2 + 3) & ~3u;
                const std::uint32_t n = std::min(piece, remaining);
                errmsg_t e = ReadPlain(chip, address + pos, data + pos, n);
                if (e == nullptr) {
                    // The piece size is kept after a good read, so the search goes on in steps
                    // that have just worked.
                    pos += n;
                } else if (is_fault_text(e)) {
                    last_fault = e;
                    // Half the piece, rounded up to whole words. A fault that stays at one
                    // position takes 0x80 through 0x40, 0x20 and 0x10 to 8; a fault at 8 would
                    // give 4, and the search then changes to filling pages.
                    const std::uint32_t half = ((piece + 1) / 2 + 3) & ~3u;
                    if (half <= 4 || piece <= 9) {
                        searching = false;
                        piece = 0;
                    } else {
                        piece = half;
                    }
                    // Here the piece has shrunk but the position has not moved. The continue keeps
                    // this from being taken for a stalled search by the check at the end of the
                    // loop.
                    continue;
                } else {
                    rc = e;
                }
            } else {
                // The filled step is one device page, or 512 bytes if the page size is unknown,
                // cut to what remains so that the fill stays inside the caller's buffer.
                std::uint32_t unit = params.device_page_size != 0 ? params.device_page_size : 512;
                unit = std::min(unit, remaining);
                std::uint8_t probe[4];
                // Reads at most 4 bytes just behind the page to see whether readable flash begins
                // there. When the page reaches the end of the range there is nothing to probe, and
                // the null result simply lets the loop finish.
                errmsg_t e = pos + unit < length ? ReadPlain(chip, address + pos + unit, probe, std::min<std::uint32_t>(4, length - pos - unit))
                                                 : nullptr;
                std::memset(data + pos, params.empty_val, unit);
                pos += unit;
                if (e == nullptr) {
                    // Readable data follows, so normal reading resumes with a page-sized piece. If
                    // the probe faulted instead, the next round fills the following page: with
                    // 512-byte pages and a fault at 0x400, both 0x200 and 0x400 are filled with
                    // empty_val.
                    searching = true;
                    piece = unit;
                } else if (!is_fault_text(e)) {
                    rc = e;
                } else {
                    last_fault = e;
                }
            }
            if (rc == nullptr && pos == before) {
                // A position that no longer moves would loop for ever: the read fails.
                Log(FLASH_TRACE_ALWAYS, 1, "Nc: 0x%08X - got lost finding good/bad data\n", address + pos);
                rc = last_fault != nullptr ? last_fault : FLASH_ERR_BAD_ADDRESS;
            }
        }
    }
    const std::uint32_t ms = ms_since(t0);
    Note(FLASH_TRACE_RATES, "Nc: %08X[0x%X] read - %08X %08X %08X %08X ... [%d words in %d ms %s%dkBps] - rc %s\n",
         address, length, le32_at(data, length, 0), le32_at(data, length, 1), le32_at(data, length, 2),
         le32_at(data, length, 3), static_cast<int>(length / 4), static_cast<int>(ms), ms != 0 ? "~" : ">",
         static_cast<int>(ms != 0 ? length / ms : length), ok_or(rc));
    return rc;
}

// ---- Erasing ------------------------------------------------------------------------------------

errmsg_t Flash_bralt::EraseCommand(Chip_supp* chip, std::uint32_t command, std::uint32_t address, std::uint32_t count) {
    driver_message_block_t b{};
    b.command = command;
    // Only the sector erase takes parameters: the first sector's address and the number of
    // sectors. For a chip erase the arguments are ignored and the block stays zero apart from the
    // command.
    if (command == FLASH_CMD_ERASE_SECTOR) {
        b.param1 = address;
        b.param3 = count;
    }
    return RunOperation(chip, &b);
}

errmsg_t Flash_bralt::EraseRange(Chip_supp* chip, const flash_params_t& params, std::uint32_t address,
                                 std::uint32_t count) {
    // Held in 64 bits, so that a sector ending at the top of the address space gives 0x100000000
    // and ends the loop instead of wrapping to address 0.
    std::uint64_t at = address;
    std::uint32_t left = count;
    while (left > 0 && at < 0x100000000ull) {
        std::uint32_t size = 0, start = 0;
        const bool sector = SectorAt(static_cast<std::uint32_t>(at), &size, &start, nullptr, nullptr, nullptr);
        // A size of 0 means the map has nothing more at or after this address, so the walk ends
        // without an error even if sectors are left to count.
        if (size == 0) return nullptr;
        // A size without a sector is a gap in the map. It is stepped over and does not reduce
        // left, because count is a number of sectors and not a span of addresses.
        if (!sector) {
            at += size;
            continue;
        }
        std::uint32_t run = 1;
        std::uint64_t next = std::uint64_t(start) + size;
        // A driver that can erase several sectors per command gets them as one run, which ends at
        // a gap or at the map's end. Take 0x1000-byte sectors at 0, 0x1000, 0x2000 and 0x4000 with
        // count 4: the first command covers three from 0, the second covers one at 0x4000. Other
        // drivers get one command per sector.
        if (params.has_erase_sectors) {
            while (run < left && next < 0x100000000ull) {
                std::uint32_t s2 = 0, st2 = 0;
                if (!SectorAt(static_cast<std::uint32_t>(next), &s2, &st2, nullptr, nullptr, nullptr) || s2 == 0 ||
                    st2 != next)
                    break;
                ++run;
                next += s2;
            }
        }
        if (errmsg_t e = EraseCommand(chip, FLASH_CMD_ERASE_SECTOR, start, run)) return e;
        left -= run;
        at = next;
    }
    return nullptr;
}

errmsg_t Flash_bralt::FlashErase(Chip_supp* chip, std::uint32_t address, std::uint32_t length, bool allow_chip_erase) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashErase 0x%X[0x%X]\n", address, length);
    if (start_failure != nullptr) return start_failure;  // the driver did not start
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    std::uint32_t first_index = 0, last_index = 0, start = 0, size = 0;
    std::uint32_t count = 0;
    // The length 0xFFFFFFFF stands for the whole device: the caller's address is replaced by the
    // device start, and the count comes from the sector map.
    if (length == 0xFFFFFFFFu) {
        address = params.dev_addr;
        if (!SectorAt(address, &size, &start, &first_index, nullptr, nullptr)) {
            Log(FLASH_TRACE_ALWAYS, 1, "Nc: %s FlashErase start address 0x%X\n", FLASH_ERR_BAD_ADDRESS, address);
            return FLASH_ERR_BAD_ADDRESS;
        }
        count = last_sector_index + 1;
    } else {
        if (!SectorAt(address, &size, &start, &first_index, nullptr, nullptr)) {
            Log(FLASH_TRACE_ALWAYS, 1, "Nc: %s FlashErase start address 0x%X\n", FLASH_ERR_BAD_ADDRESS, address);
            return FLASH_ERR_BAD_ADDRESS;
        }
        // An empty range has no last byte and covers no sector.
        if (length != 0) {
            const std::uint32_t last = address + (length - 1);
            // The 64-bit sum must be tested before SectorAt sees the address, because last has
            // already wrapped by then: 0xFFFFF000 with length 0x2000 would look up 0xFFF.
            if (std::uint64_t(address) + length - 1 > 0xFFFFFFFFull ||
                !SectorAt(last, nullptr, nullptr, &last_index, nullptr, nullptr)) {
                Log(FLASH_TRACE_ALWAYS, 1, "Nc: %s FlashErase last address 0x%X\n", FLASH_ERR_BAD_ADDRESS, last);
                return FLASH_ERR_BAD_ADDRESS;
            }
            // Both ends count, and a sector that is only partly covered is erased whole. With
            // 0x1000-byte sectors from 0, address 0x1800 and length 0x1000 touch indexes 1 and 2,
            // so count is 2.
            count = last_index >= first_index ? last_index - first_index + 1 : 0;
        }
    }
    if (count < 1) {
        Log(FLASH_TRACE_ALWAYS, 1, "Nc: NB - erase %d sectors at 0x%X requested\n", static_cast<int>(count), address);
        return nullptr;
    }
    // The chip erase is chosen only if the caller allows it, the driver offers it and the range
    // covers every sector from the device start. Otherwise it would wipe sectors outside the
    // request.
    if (allow_chip_erase && params.has_erase_chip && address <= params.dev_addr && count >= last_sector_index + 1)
        return EraseCommand(chip, FLASH_CMD_ERASE_CHIP, 0, 0);
    return EraseRange(chip, params, address, count);
}

errmsg_t Flash_bralt::FlashEraseAll(Chip_supp* chip, bool mass) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashEraseAll %s\n", mass ? "mass" : "sector");
    if (start_failure != nullptr) return start_failure;  // the driver did not start
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    // The two layouts state the chip erase ability in opposite ways: the call layout by a non-zero
    // routine address, the mailbox layout by the absence of a "no erase chip" flag. An unknown
    // layout is refused before anything is erased.
    const unsigned layout = header.v2.version >> 4;
    bool chip_erase = false;
    if (layout == FLASHDRV_HEADER_LAYOUT_CALL)
        chip_erase = header.v1.erase_chip_addr != 0;
    else if (layout == FLASHDRV_HEADER_LAYOUT_MAILBOX)
        chip_erase = (header.v2.flags & FLASHDRV_CAP_NO_ERASE_CHIP) == 0;
    else
        return FLASH_ERR_VERSION_UNKNOWN;
    const std::uint32_t count = last_sector_index + 1;
    // A mass erase that the driver cannot do falls through to erasing all sectors. erased_all is
    // set only after a chip erase that succeeded; the sector path leaves it unchanged.
    if (mass && chip_erase) {
        errmsg_t e = EraseCommand(chip, FLASH_CMD_ERASE_CHIP, 0, 0);
        if (e == nullptr) erased_all = true;
        return e;
    }
    return EraseRange(chip, params, params.dev_addr, count);
}

errmsg_t Flash_bralt::EraseSectors(Chip_supp* chip, std::uint32_t address, std::uint32_t length) {
    Note(FLASH_TRACE_ALWAYS, "Nc: %08X[0x%X] erase flash sectors\n", address, length);
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    std::uint32_t first = 0, next = 0, count = 0;
    // The callback takes a plain function pointer and a context, so the lambda captures nothing
    // and gets this object back through self.
    if (!count_sectors(*this, address, length, &first, &next, &count,
                       [](void* self, const char* text) { static_cast<Flash_bralt*>(self)->Log(FLASH_TRACE_ALWAYS, 0, "%s", text); },
                       this))
        return FLASH_ERR_BAD_ADDRESS;
    if (count == 0) return nullptr;  // an empty range: nothing to erase
    if (params.has_blankcheck) {
        // Sectors that are already blank need no erase. Finding them not blank is an expected
        // result here, so errors count as warnings during the check. The old setting is put back
        // before the result is looked at, so that both outcomes restore it and errors from the
        // erase are reported as usual.
        const bool saved = errors_as_warnings;
        errors_as_warnings = true;
        driver_message_block_t b{};
        b.command = FLASH_CMD_BLANK_CHECK;
        b.param1 = first;
        b.param3 = count;
        errmsg_t blank = RunOperation(chip, &b);
        errors_as_warnings = saved;
        // Any failure of the check, whatever its cause, leads on to the erase.
        if (blank == nullptr) return nullptr;
    }
    if (!params.has_erase_sector) return nullptr;
    return EraseRange(chip, params, first, count);
}

// ---- Reading -------------------------------------------------------------------------------------

errmsg_t Flash_bralt::FlashRead(Chip_supp* chip, std::uint32_t address, std::uint32_t length, std::uint8_t* data) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashRead at 0x%X[0x%X]\n", address, length);
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    if (data == nullptr) {
        Log(FLASH_TRACE_ENTRY, 0, "Nc: FlashRead called for NULL data\n");
        return FLASH_ERR_NULL_BUFFER;
    }
    // A read of nothing still passes through ReadTarget, so it leaves the same trace line as other
    // reads, and it avoids the progress output.
    if (length == 0) return ReadTarget(chip, address, data, 0, params);
    const bool progress = chip->progress;
    if (progress) Log(FLASH_TRACE_ALWAYS, 1, "%c%c: (%3d) at %08X: %u %s - %u/%u\n", 'P', 's', 0, address, 0u, "bytes", 0u, length);
    for (std::uint32_t done = 0; done < length;) {
        // Working in pieces gives a progress line for each one and limits the search for readable
        // parts in ReadTarget to the piece that faulted. After an error, the pieces read before it
        // remain in data.
        const std::uint32_t n = std::min(READ_PIECE, length - done);
        if (errmsg_t e = ReadTarget(chip, address + done, data + done, n, params)) return e;
        done += n;
        if (progress) {
            // The product needs 64 bits, since done * 100 exceeds 32 bits from about 43 MB on.
            // After the first 0x8000 of 0x20000 bytes this gives 25.
            const unsigned pct = static_cast<unsigned>(std::min<std::uint64_t>(100, std::uint64_t(done) * 100 / length));
            Log(FLASH_TRACE_ALWAYS, 1, "%c%c: (%3d) at %08X: %u %s - %u/%u\n", 'P', 's', pct, address + done - n, n,
                "bytes", done, length);
        }
    }
    return nullptr;
}

// ---- Verifying -----------------------------------------------------------------------------------

errmsg_t Flash_bralt::ManualVerify(Chip_supp* chip, std::uint32_t region_start, std::uint32_t address,
                                   const std::uint8_t* expected, std::uint32_t length, bool* failed,
                                   std::uint32_t* first_fail, bool patch_word7) {
    // The expected data may be patched (word 7 of a vector table): patch a private copy,
    // never the caller's buffer.
    std::vector<std::uint8_t> want(expected, expected + length);
    const std::uint32_t words = length / 4;
    bool have_saved = false;
    std::uint32_t saved_word7 = 0;
    errmsg_t rc = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The state has to be reset before the callback is installed: verify_event ignores
        // mismatches while failed is set, so a leftover from the previous attempt would hide the
        // new address.
        g_verify = verify_state_t{};
        g_verify.length = length;
        chip->MemSetEventCallback(verify_event);
        errmsg_t e = nullptr;
        // MemVerify may report a mismatch through the event alone, so the loop watches
        // g_verify.failed as well as the returned error and stops at whichever comes first.
        for (std::uint32_t done = 0; done < words * 4 && e == nullptr && !g_verify.failed;) {
            const std::uint32_t n = std::min<std::uint32_t>(0x8000, words * 4 - done);
            e = chip->MemVerify(address + done, static_cast<std::uint16_t>(n / 4), 4, want.data() + done);
            done += n;
        }
        if (e == nullptr && !g_verify.failed && (length & 3) != 0) {
            // The last bytes of an odd length: compare them read back.
            std::uint8_t tail[4];
            // MemVerify is used for whole words only. With length 10, two words are verified and
            // the 2 bytes at address + 8 are read back; a difference there is reported at the
            // start of these bytes, not at the exact one.
            e = ReadPlain(chip, address + words * 4, tail, length & 3);
            if (e == nullptr && std::memcmp(tail, want.data() + words * 4, length & 3) != 0) {
                g_verify.failed = true;
                g_verify.address = address + words * 4;
            }
        }
        // Removed before any of the returns below, so that the handler does not stay installed
        // after this call.
        chip->MemSetEventCallback(nullptr);
        const std::uint32_t d0 = le32_at(want.data(), length, 0), d1 = le32_at(want.data(), length, 1),
                            d2 = le32_at(want.data(), length, 2), d3 = le32_at(want.data(), length, 3);
        if (e != nullptr) {
            Note(FLASH_TRACE_RATES, "Nc: %sManual verify %08X [0x%X words] - verif%s (data %08X %08X %08X %08X...) rc %s\n",
                 attempt > 0 ? "(retried) " : "", address, words, "y failed", d0, d1, d2, d3, e);
            // An access error is not retried. On the third attempt two mismatches have already
            // been seen, so it is reported as a verify failure, which FlashVerify counts as a
            // mismatch.
            return attempt == 2 ? FLASH_ERR_VERIFY_FAILED : e;
        }
        Note(FLASH_TRACE_RATES, "Nc: %sManual verify %08X [0x%X words] - verif%s at %08X (data %08X %08X %08X %08X...)\n",
             attempt > 0 ? "(retried) " : "", address, words, g_verify.failed ? "y failed" : "ied", g_verify.address, d0,
             d1, d2, d3);
        if (!g_verify.failed) {
            Note(FLASH_TRACE_OPS, "Nc: FlashProgram 0x%X[%d] manual verify OK\n", address, static_cast<int>(length));
            return nullptr;
        }
        if (failed != nullptr) *failed = true;
        if (first_fail != nullptr) *first_fail = g_verify.address;
        rc = FLASH_ERR_MANUAL_VERIFY;
        // A block at the region's start is tried three times; a data verify may patch
        // expected word 7 (a vector-table checksum) or put the original back between tries.
        if (address != region_start) return rc;
        const std::uint32_t offset = g_verify.address - address;
        // Applies to a mismatch in the first eight words, and only if the block holds all eight.
        if (patch_word7 && offset < 32 && length >= 32) {
            std::uint32_t sum = 0;
            for (std::uint32_t w = 0; w < 7; ++w) sum += le32_at(want.data(), length, w);
            // Chosen so that the eight words add up to 0 modulo 2^32: if the first seven sum to
            // 0x10000000, word 7 becomes 0xF0000000. It is stored at bytes 28 to 31, low byte
            // first.
            const std::uint32_t word7 = 0u - sum;
            const std::uint32_t old = le32_at(want.data(), length, 7);
            if (old != word7) {
                // Only the first replaced value is saved, so that the caller's original is what
                // can be put back later.
                if (!have_saved) {
                    have_saved = true;
                    saved_word7 = old;
                }
                for (int b = 0; b < 4; ++b) want[28 + b] = static_cast<std::uint8_t>(word7 >> (8 * b));
            }
        } else if (patch_word7 && have_saved && offset >= 32) {
            // With the patched word the compare got past the table but failed further on, so the
            // last tries use the original word again.
            for (int b = 0; b < 4; ++b) want[28 + b] = static_cast<std::uint8_t>(saved_word7 >> (8 * b));
            have_saved = false;
        }
        // Cleared for the next try, so a retry that succeeds returns with failed false. first_fail
        // still holds the earlier address then, and means something only together with failed.
        if (failed != nullptr) *failed = false;
    }
    if (failed != nullptr) *failed = true;
    return rc;
}

errmsg_t Flash_bralt::FlashVerify(Chip_supp* chip, const std::uint8_t* data, std::uint32_t address,
                                  std::uint32_t length, bool* failed, std::uint32_t* first_fail) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashVerify\n");
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    if (failed != nullptr) *failed = false;
    if (data == nullptr) return FLASH_ERR_NULL_BUFFER;
    std::uint32_t start = 0, first_index = 0, last_index = 0;
    if (!SectorAt(address, nullptr, &start, &first_index, nullptr, nullptr)) {
        Log(FLASH_TRACE_ALWAYS, 1, "%s Verify start address 0x%X\n", FLASH_ERR_BAD_ADDRESS, address);
        return FLASH_ERR_BAD_ADDRESS;
    }
    // An empty range uses the start address as its last byte, so it passes the range check and
    // then verifies nothing.
    const std::uint64_t last = std::uint64_t(address) + (length != 0 ? length - 1 : 0);
    if (last > 0xFFFFFFFFull || !SectorAt(static_cast<std::uint32_t>(last), nullptr, nullptr, &last_index, nullptr, nullptr)) {
        Log(FLASH_TRACE_ALWAYS, 1, "%s Verify final address 0x%X\n", FLASH_ERR_BAD_ADDRESS, static_cast<std::uint32_t>(last));
        return FLASH_ERR_BAD_ADDRESS;
    }
    Note(FLASH_TRACE_VERIFY, "Nc: Verify in sector range 0x%X[0x%X]\n", start, last_index - first_index + 1);
    bool mismatch = false;
    std::uint32_t where = 0;
    // The device start is passed as region_start, so the repeated tries and the word 7 patch apply
    // only to a verify that begins exactly there.
    errmsg_t rc = ManualVerify(chip, params.dev_addr, address, data, length, &mismatch, &where, true);
    const bool is_mismatch = rc == FLASH_ERR_MANUAL_VERIFY || rc == FLASH_ERR_VERIFY_FAILED;
    // The way a mismatch is reported depends on the caller. With a failed pointer it sets the flag
    // and returns null, so such a caller must check both the result and the flag. Without one the
    // mismatch is the returned error.
    if (failed != nullptr) {
        if (is_mismatch) {
            *failed = true;
            if (first_fail != nullptr) *first_fail = where;
            return nullptr;
        }
        return rc;
    }
    if (is_mismatch) Note(FLASH_TRACE_VERIFY, "Ec: Verify first failed at 0x%X - rc %s", where, rc);
    return rc;
}

// ---- Blank check --------------------------------------------------------------------------------

errmsg_t Flash_bralt::HostBlankCheck(Chip_supp* chip, std::uint32_t region_start, std::uint32_t start,
                                     std::uint32_t sector_count, bool* failed, std::uint32_t* first_fail) {
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    // If the driver can do the check itself, its result is the only answer: failed and first_fail
    // are not written on this path.
    if (params.has_blankcheck) {
        Note(FLASH_TRACE_VERIFY, "Nc: BlankCheck on the device\n");
        driver_message_block_t b{};
        b.command = FLASH_CMD_BLANK_CHECK;
        b.param1 = start;
        b.param3 = sector_count;
        return RunOperation(chip, &b);
    }
    if (!params.readable) return ERR_NOT_READABLE;
    std::uint64_t end = start;
    // Adds up the sector sizes to turn the sector count into a length in bytes. It stops early at
    // a gap or at the end of the map, so only the contiguous part is compared.
    for (std::uint32_t n = 0; n < sector_count && end < 0x100000000ull; ++n) {
        std::uint32_t size = 0, s = 0;
        if (!SectorAt(static_cast<std::uint32_t>(end), &size, &s, nullptr, nullptr, nullptr) || size == 0) break;
        end = std::uint64_t(s) + size;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, 0xFFFFFFFFu));
    // A single unit filled with the erased value serves as the expected data for every step, so
    // memory use does not grow with the range.
    const std::vector<std::uint8_t> blank(BLANK_UNIT, params.empty_val);
    Note(FLASH_TRACE_ALWAYS, "Nc: BlankCheck on the host offsets 0x%X-0x%X in %d 0x%X units\n", 0u, length,
         static_cast<int>((std::uint64_t(length) + BLANK_UNIT - 1) / BLANK_UNIT), BLANK_UNIT);
    for (std::uint32_t done = 0; done < length;) {
        // A length of 0x9000 is checked as 0x4000, 0x4000 and 0x1000. The first unit that fails
        // ends the check, and first_fail then lies within that unit.
        const std::uint32_t n = std::min(BLANK_UNIT, length - done);
        // Blank flash is compared as it is: no vector-table word is substituted here.
        errmsg_t e = ManualVerify(chip, region_start, start + done, blank.data(), n, failed, first_fail, false);
        Note(FLASH_TRACE_ALWAYS, "Nc: verify blank 0x%0X[0x%X] - %s\n", start + done, n, ok_or(e));
        if (e != nullptr) return e;
        done += n;
    }
    return nullptr;
}

errmsg_t Flash_bralt::FlashBlankCheck(Chip_supp* chip, std::uint32_t address, std::uint32_t length) {
    Note(FLASH_TRACE_ENTRY, "Nc: FlashBlankCheck\n");
    if (start_failure != nullptr) return start_failure;  // the driver did not start
    flash_params_t params;
    if (errmsg_t e = DeriveParams(&params)) return e;
    std::uint32_t start = 0, count = 0;
    if (length == 0xFFFFFFFFu) {
        start = params.dev_addr;
        count = last_sector_index + 1;
    } else {
        std::uint32_t first_index = 0, last_index = 0;
        // start receives the beginning of the sector, not the caller's address, so whole sectors
        // are checked. With 0x1000-byte sectors, address 0x1800 and length 0x10 check all of the
        // sector at 0x1000.
        if (!SectorAt(address, nullptr, &start, &first_index, nullptr, nullptr)) {
            Log(FLASH_TRACE_ALWAYS, 1, "%s BlankCheck start address 0x%X\n", FLASH_ERR_BAD_ADDRESS, address);
            return FLASH_ERR_BAD_ADDRESS;
        }
        // An empty range has no last byte and covers no sector.
        if (length != 0) {
            const std::uint64_t last = std::uint64_t(address) + length - 1;
            if (last > 0xFFFFFFFFull ||
                !SectorAt(static_cast<std::uint32_t>(last), nullptr, nullptr, &last_index, nullptr, nullptr)) {
                Log(FLASH_TRACE_ALWAYS, 1, "%s BlankCheck final address 0x%X\n", FLASH_ERR_BAD_ADDRESS,
                    static_cast<std::uint32_t>(last));
                return FLASH_ERR_BAD_ADDRESS;
            }
            count = last_index - first_index + 1;
        }
    }
    Note(FLASH_TRACE_VERIFY, "Nc: BlankCheck actual range 0x%X[0x%X]\n", start, count);
    if (count == 0) return nullptr;
    bool failed = false;
    std::uint32_t where = 0;
    errmsg_t rc = HostBlankCheck(chip, params.dev_addr, start, count, &failed, &where);
    // failed is set only by the compare on the host. A check that fails on the device shows up in
    // rc alone, and no address is traced for it.
    if (rc != nullptr && failed) Note(FLASH_TRACE_VERIFY, "Ec: BlankCheck first failed at 0x%X - rc %s", where, rc);
    return rc;
}
