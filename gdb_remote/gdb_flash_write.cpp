// The flash writer of the GDB server object: an image held in memory is written to flash
// area by area through the chip's flash-area list, in pieces of whole sectors, comparing
// first where the programmer asks for it. The GDB download and the command-line load use it;
// the image bytes are only ever read, so a caller may lend a buffer it cannot spare.
#include <algorithm>
#include <cstring>
#include <vector>

#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

// Writes the held image in nested steps: FlashWriteImage cuts it at area borders, FlashWriteRegion
// compares, erases and programs one such run, and FlashMatches decides beforehand whether that run
// needs writing at all. Lengths are rounded up to whole words, and padded_view supplies the
// missing tail bytes from a scratch copy. Erase and program times are added to elapsed, while
// compare time is not. An Open that succeeds is paired with EndCurrent even when programming
// fails, and image_bytes is 0 whenever FlashWriteImage returns.
const char GDB_ERR_MISSING_FLASH[] = "Eg(10). Attempt to load into missing flash area.";

namespace {

// Set by the memory layer's verify events while a compare runs (the callback has no context).
bool compare_mismatch = false;

void mark_mismatch(int code, std::uint32_t, int*, int) {
    // Code 16 is the one event that leaves the flag alone; any other code counts as a difference.
    if (code != 16) compare_mismatch = true;
}

std::int64_t now_us() { return time_now_us(nullptr); }

// The bytes [offset, offset + n) of data that holds only length real bytes: a pointer into
// data when they all lie within it, else a copy in scratch with the rest filled.
const std::uint8_t* padded_view(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset,
                                std::uint32_t n, std::uint8_t fill, std::vector<std::uint8_t>* scratch) {
    // The sum is formed in 64 bits so that an offset near 4 GB cannot wrap and pass the test. With
    // length 10, offset 8 and n 4 the end is 12, so the copy is used: two real bytes, then two
    // fill bytes.
    if (static_cast<std::uint64_t>(offset) + n <= length) return data + offset;
    scratch->assign(n, fill);
    // An offset at or past the real data leaves the scratch all fill; without the test, length -
    // offset would wrap. The returned pointer holds until scratch is next changed.
    if (offset < length) std::memcpy(scratch->data(), data + offset, length - offset);
    return scratch->data();
}

}  // namespace

errmsg_t Gdb_sp_rem::FlashMatches(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                                  std::uint32_t length, const std::uint8_t* data, const char* prefix, bool* match) {
    *match = false;
    const bool probe_compares = chip->mEmu != nullptr && chip->mEmu->host_verify;
    // With neither side asking for a compare, success is returned with match still false, which
    // sends the caller on to write.
    if (!probe_compares && program->write_without_compare) return nullptr;

    // Words are compared: a length that is not a multiple of 4 compares a padded copy of
    // the tail, never bytes past the caller's data.
    flash_params_t params{};
    const std::uint8_t fill = program->GetParams(&params) == nullptr ? params.empty_val : 0xFF;
    // Length 10 becomes 13 with its low two bits cleared, so 12. In 64 bits a length of 0xFFFFFFFF
    // rounds up instead of wrapping to 0.
    const std::uint64_t padded = (static_cast<std::uint64_t>(length) + 3) & ~std::uint64_t{3};
    std::vector<std::uint8_t> scratch;

    const mem_event_fn_t previous = chip->event_callback;
    chip->MemSetEventCallback(mark_mismatch);
    // The flag outlives a call, so a mismatch left from an earlier compare would end the loop
    // before its first chunk.
    compare_mismatch = false;
    errmsg_t err = nullptr;
    std::uint64_t done = 0;
    while (done < padded && err == nullptr && !compare_mismatch) {
        // 65536 bytes are 16384 words, which fits the 16-bit count MemVerify is given. Both the
        // limit and the padded length are multiples of 4, so no bytes are lost in the division.
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(padded - done, 65536));
        LogIf(progress, "%s: (%3d) Comparing Flash against file at 0x%08X\n", prefix,
              static_cast<int>(done * 100 / padded), static_cast<unsigned>(address + done));
        const std::uint8_t* expected =
            padded_view(data, length, static_cast<std::uint32_t>(done), chunk, fill, &scratch);
        err = chip->MemVerify(static_cast<std::uint32_t>(address + done), static_cast<std::uint16_t>(chunk / 4), 4,
                              expected);
        done += chunk;
    }
    if (err != nullptr)
        LogIf(progress, "%s: (100) Comparing Flash ended with an error.\n", prefix);
    else if (compare_mismatch)
        LogIf(progress, "%s: (100) Mismatched - will write.\n", prefix);
    else
        LogIf(progress, "%s: (100) Flash matches - done.\n", prefix);
    // The caller's callback comes back on error paths too. If the saved one was mark_mismatch
    // itself, null is set so that it does not stay installed after the compare.
    chip->MemSetEventCallback(previous == mark_mismatch ? nullptr : previous);
    *match = err == nullptr && !compare_mismatch;
    return err;
}

errmsg_t Gdb_sp_rem::FlashWriteRegion(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                                      std::uint32_t length, const std::uint8_t* data, bool mass_allowed,
                                      bool mass_requested) {
    flash_params_t params{};
    const std::uint8_t fill = program->GetParams(&params) == nullptr ? params.empty_val : 0xFF;
    const char* prefix = program->uniform_sector_size >= program->progress_block_size ? "Pf" : "Pb";

    // Programming goes by words: the last word is padded with the erased value in a copy.
    const std::uint64_t total = (static_cast<std::uint64_t>(length) + 3) & ~std::uint64_t{3};
    // A range may end exactly at 4 GB: address 0xFFFFFFF0 takes 16 bytes, but 17 round up to 20
    // and are refused.
    if (static_cast<std::uint64_t>(address) + total > 0x100000000ull) return FLASH_ERR_BAD_ADDRESS;

    bool match = false;
    // A compare that fails is treated like a mismatch and its error is dropped. Returning here on
    // a match is possible without cleanup because the programmer has not been opened yet.
    if (FlashMatches(chip, program, address, length, data, prefix, &match) == nullptr && match) {
        LogIf(log_target, "Nt: Image and flash match - no write needed\n");
        return nullptr;
    }

    errmsg_t err = chip->flash_areas.Open(chip, program);
    if (err != nullptr) return err;
    LogIf(log_target, "Nt: Writing %d bytes to address 0x%08X in Flash\n", static_cast<int>(length), address);

    bool mass_done = false;
    // The size test counts whole KB: with a minimum of 64, 65535 bytes give 63 and do not qualify,
    // while 65536 do. A minimum of 0 turns the size test off, leaving just the explicit request.
    if (mass_allowed && !program->erased_all &&
        (mass_requested || (program->mass_erase_min_kb != 0 && (length >> 10) >= program->mass_erase_min_kb))) {
        LogIf(progress, "%s: (  0) Mass erasing Flash\n", prefix);
        const std::int64_t t0 = now_us();
        err = program->FlashEraseAll(chip, true);
        const std::int64_t dt = now_us() - t0;
        elapsed += static_cast<std::uint64_t>(dt);
        if (err == nullptr) {
            mass_done = true;
            LogIf(log_target, "Nt: Mass erased flash in %lldmsec\n", static_cast<long long>(dt / 1000));
        }
    }

    const std::uint32_t block = program->progress_block_size;
    int steps = 0, step = 1;
    // The step count rounds up: 10000 bytes in blocks of 4096 make 3. It serves the progress text
    // alone.
    if (progress && block != 0) steps = static_cast<int>((total + block - 1) / block);

    std::vector<std::uint8_t> scratch;
    const std::uint64_t end = static_cast<std::uint64_t>(address) + total;
    std::uint64_t at = address;
    // The position is kept in 64 bits because end can be 0x100000000, which a 32-bit counter could
    // not reach.
    while (at < end && err == nullptr) {
        std::uint32_t size = 0, start = 0, first = 0;
        if (!program->SectorAt(static_cast<std::uint32_t>(at), &size, &start, &first, nullptr, nullptr) || size == 0) {
            err = GDB_ERR_MISSING_FLASH;
            break;
        }
        const std::uint64_t chunk = std::max<std::uint64_t>(size, block);
        // The piece is measured from the sector's start, not from at, so a write beginning
        // mid-sector still ends on a border. At 0x1100 in a 4 KB sector from 0x1000, with a
        // smaller block, it ends at 0x2000 and holds 0xF00 bytes.
        std::uint64_t piece_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(start) + chunk, end);
        std::uint32_t last = first;
        std::uint32_t esize = 0, estart = 0, eindex = 0;
        bool found = piece_end < 0x100000000ull &&
                     program->SectorAt(static_cast<std::uint32_t>(piece_end), &esize, &estart, &eindex, nullptr,
                                       nullptr);
        // The end of the piece may lie just past the flash, where no sector exists; the sector of
        // its last byte is taken instead.
        if (!found)
            found = program->SectorAt(static_cast<std::uint32_t>(piece_end - 1), &esize, &estart, &eindex, nullptr,
                                      nullptr);
        if (found) {
            last = eindex;
            // The sector found begins where the piece ends and receives none of its data, so the
            // last index steps back by one.
            if (piece_end == estart) {
                if (last > first) last--;
            } else if (piece_end < end && piece_end > estart && piece_end < static_cast<std::uint64_t>(estart) + esize &&
                       estart > at) {
                // Data go on past a piece that ends inside a sector: the piece stops at that
                // sector's start, so the sector is written whole by the next piece.
                piece_end = estart;
                // For example, a 48 KB block from 0xC000 would end at 0x18000, inside a 64 KB
                // sector at 0x10000. The piece is cut to 0x10000 and that sector's index leaves
                // the range.
                if (last > first) last--;
            }
        }
        const auto piece = static_cast<std::uint32_t>(piece_end - at);
        const auto offset = static_cast<std::uint32_t>(at - address);
        const int pct = static_cast<int>(static_cast<std::uint64_t>(offset) * 100 / total);
        const bool single = program->uniform_sector_size != 0 && chunk == size;
        if (program->uniform_sector_size == 0 && chunk > size)
            LogIf(progress, "%s: %d of %d (%3d) Writing sectors %d-%d at 0x%08X with %d bytes\n", prefix, step++,
                  steps, pct, static_cast<int>(first), static_cast<int>(last), static_cast<unsigned>(at),
                  static_cast<int>(piece));
        else
            LogIf(progress, "%s: (%3d) Writing sector %d at 0x%08X with %d bytes\n", prefix, pct,
                  static_cast<int>(first), static_cast<unsigned>(at), static_cast<int>(piece));

        const std::uint8_t* bytes = padded_view(data, length, offset, piece, fill, &scratch);
        // Starts as true, so the log says the sectors were written unless FlashProgram clears it
        // to report them unchanged.
        bool written = true;
        const std::int64_t t0 = now_us();
        err = program->FlashProgram(chip, static_cast<std::uint32_t>(at), piece, bytes, true, &written, mass_done);
        const std::int64_t dt = now_us() - t0;
        elapsed += static_cast<std::uint64_t>(dt);
        if (err == nullptr) {
            const long long ms = dt / 1000;
            const char* what = mass_done ? "Wrote" : written ? "Erased/Wrote" : "Verified-same";
            if (single)
                LogIf(log_target, "Nt: %s sector %d with %d bytes in %lldmsec\n", what, static_cast<int>(first),
                      static_cast<int>(piece), ms);
            else
                LogIf(log_target, "Nt: %s sector %d-%d with %d bytes in %lldmsec\n", what, static_cast<int>(first),
                      static_cast<int>(last), static_cast<int>(piece), ms);
        }
        at = piece_end;
    }

    // Runs after a failed erase or program as well, since Open succeeded. The earlier error is the
    // one returned.
    const errmsg_t end_err = chip->flash_areas.EndCurrent(chip);
    if (err == nullptr) err = end_err;
    if (err != nullptr)
        LogIf(progress, "%s: (100) Writing Flash ended with an error.\n", prefix);
    else
        LogIf(progress, "%s: (100) Finished writing Flash successfully.\n", prefix);
    return err;
}

errmsg_t Gdb_sp_rem::FlashWriteImage(bool mass_allowed) {
    Chip_supp* chip = processor;
    const std::uint32_t start = image_start;
    // Start and length are copied because image_bytes is cleared before the vector check, which
    // still needs them.
    const std::uint32_t bytes = image_bytes;
    if (chip == nullptr) {
        image_bytes = 0;
        return FLASH_ERR_NO_FLASH;
    }
    // The chip's setting for the load address can withdraw the caller's permission to mass erase
    // but cannot grant it.
    if (!(start != 0 ? chip->mass_erase_elsewhere : chip->mass_erase_at_0)) mass_allowed = false;

    errmsg_t err = nullptr;
    std::uint32_t done = 0;
    while (done < bytes && err == nullptr) {
        const std::uint32_t at = start + done;
        std::uint32_t area_base = 0, area_size = 0;
        Flash_program* program = chip->flash_areas.ProgramFor(at, 1);
        if (program == nullptr || chip->flash_areas.FindArea(at, 1, &area_base, &area_size, nullptr) != program) {
            err = FLASH_ERR_NO_FLASH;
            break;
        }
        // The piece stays within the area and within the programmer's device length.
        std::uint64_t piece = bytes - done;
        // An area at 0x08000000 of 0x20000 bytes has 0x1000 left at 0x0801F000; the rest of the
        // image goes to the next round's area.
        const std::uint64_t area_left = static_cast<std::uint64_t>(area_base) + area_size - at;
        piece = std::min(piece, area_left);
        if (program->flash_len != 0) piece = std::min<std::uint64_t>(piece, program->flash_len);
        // A zero piece would leave done unchanged and the loop would not end.
        if (piece == 0) {
            err = FLASH_ERR_NO_FLASH;
            break;
        }
        err = FlashWriteRegion(chip, program, at, static_cast<std::uint32_t>(piece), image + done, mass_allowed,
                               mass_erase != 0);
        done += static_cast<std::uint32_t>(piece);
    }
    // Cleared on failure as well, so the same bytes are not written again by a later packet. The
    // buffer itself is kept, which lets the vector check below read it.
    image_bytes = 0;
    if (err != nullptr) return err;
    LogIf(log_target, "Nt: Flash Write Done\n");
    if (start != 0 && chip->vector_table_check) chip->CheckVectorsAfterWrite(chip, start, image, bytes);
    return nullptr;
}
