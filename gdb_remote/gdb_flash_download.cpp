// GDB's flash download: vFlashErase opens a download (erasing nothing: the writer erases
// what it programs), vFlashWrite collects the bytes in the image buffer and writes what it
// holds whenever a write leaves a real gap, and vFlashDone writes the rest and resets the
// target into the new image. Every length GDB sends is checked before any buffer is sized.
#include <cstdio>
#include <cstring>
#include <new>

#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/mem_read_cache.h"
#include "proc_cm3/cm_regs.h"
#include "processor/chip_supp.h"

const char GDB_ERR_DOWNLOAD_MEMORY[] = "Et:89: Unable to allocate memory for download.\n";
const char GDB_ERR_OUTSIDE_FLASH[] = "Et:90: Download into location outside Flash.\n";
const char GDB_ERR_INVALID_FLASH[] = "Et:91: Download into invalid Flash location.\n";

namespace {

constexpr std::uint64_t kBlock = 4096;

std::uint64_t round_block(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

bool add_size(Flash_program*, const char*, std::uint32_t, std::uint32_t size, const char*, bool, void* context) {
    *static_cast<std::uint64_t*>(context) += size;
    return true;
}

bool clear_erased(Flash_program* program, const char*, std::uint32_t, std::uint32_t, const char*, bool, void*) {
    if (program != nullptr) program->erased_all = false;
    return true;
}

}  // namespace

std::uint64_t Gdb_sp_rem::FlashAreasTotal() {
    std::uint64_t total = 0;
    if (processor != nullptr) processor->flash_areas.ForEach(add_size, &total);
    return total;
}

bool Gdb_sp_rem::ImageReserve(std::uint64_t needed, std::uint32_t sector_size) {
    if (needed <= image_capacity) return true;
    // The image is one run of flash: it never holds more than the flash areas do.
    std::uint64_t limit = round_block(FlashAreasTotal());
    if (limit > 0xFFFFF000ull) limit = 0xFFFFF000ull;
    if (needed > limit) return false;
    std::uint64_t size = static_cast<std::uint64_t>(image_capacity) + sector_size;
    if (size < needed) size = needed;
    size = round_block(size);
    if (size > limit) size = limit;
    auto* grown = new (std::nothrow) std::uint8_t[size];
    if (grown == nullptr) {
        delete[] image;
        image = nullptr;
        image_capacity = 0;
        image_bytes = 0;
        return false;
    }
    if (image != nullptr && image_bytes != 0) std::memcpy(grown, image, image_bytes);
    delete[] image;
    image = grown;
    image_capacity = static_cast<std::uint32_t>(size);
    return true;
}

bool Gdb_sp_rem::FlashErasePacket(std::uint64_t length) {
    // A length beyond what the flash areas hold, or one that would wrap when rounded, is
    // refused before anything is allocated.
    if (length > FlashAreasTotal() || length > 0xFFFFFFFFull - (kBlock - 1)) {
        error_text = GDB_ERR_DOWNLOAD_MEMORY;
        return false;
    }
    if (image_capacity == 0 && length != 0) {
        delete[] image;
        image = nullptr;
        const std::uint64_t size = round_block(length);
        image = new (std::nothrow) std::uint8_t[size];
        if (image == nullptr) {
            error_text = GDB_ERR_DOWNLOAD_MEMORY;
            return false;
        }
        image_capacity = static_cast<std::uint32_t>(size);
    }
    image_bytes = 0;
    image_start = NO_ADDRESS;
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::FlashWritePacket(std::uint32_t address, std::uint32_t count, const std::uint8_t* data) {
    const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;
    mem_cache->DropAll();
    Flash_program* program = processor->flash_areas.ProgramFor(address, count != 0 ? count : 1);
    if (program == nullptr || address == NO_ADDRESS) {
        error_text = GDB_ERR_OUTSIDE_FLASH;
        return false;
    }
    std::uint32_t sector_size = 0;
    if (!program->SectorAt(address, &sector_size, nullptr, nullptr, nullptr, nullptr)) {
        error_text = GDB_ERR_INVALID_FLASH;
        return false;
    }
    // An empty write adds nothing to the image: what is held stays as it is.
    if (count == 0) return ReplyAppend(4, 0, nullptr);
    if (load_lowest == NO_ADDRESS || address < load_lowest) load_lowest = address;
    image_next = address;

    // The gap between what is held and this write: 1 or 2 bytes are filled with 0xFF; a
    // larger gap, or a write that goes back, writes what is held first.
    std::uint32_t fill = 0;
    if (image_bytes != 0) {
        const std::int64_t gap = static_cast<std::int64_t>(address) - image_start - image_bytes;
        if (gap == 1 || gap == 2) {
            fill = static_cast<std::uint32_t>(gap);
        } else if (gap != 0) {
            if (!attach) {
                if (errmsg_t e = FlashWriteImage(true)) {
                    error_text = e;
                    return false;
                }
            }
            image_bytes = 0;
        }
    }
    if (image_bytes == 0) image_start = address;
    if (!ImageReserve(static_cast<std::uint64_t>(image_bytes) + fill + count, sector_size)) {
        error_text = GDB_ERR_DOWNLOAD_MEMORY;
        return false;
    }
    std::memset(image + image_bytes, 0xFF, fill);
    image_bytes += fill;
    if (count != 0) std::memcpy(image + image_bytes, data, count);
    image_bytes += count;
    download_total += count;
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::FlashDonePacket() {
    if (image_bytes == 0) return ReplyAppend(4, 0, nullptr);
    image_next = image_start + image_bytes;
    // Flash changes under every cached line.
    mem_cache->DropAll();
    if (processor->mEmu != nullptr && processor->mEmu->attach) {
        image_bytes = 0;
        load_kind = 1;
        return ReplyAppend(4, 0, nullptr);
    }
    errmsg_t e = FlashWriteImage(true);
    restarted = 0;
    if (e == nullptr) {
        const double seconds = static_cast<double>(elapsed) / 1e6;
        const double rate = seconds > 0 ? static_cast<double>(download_total) / seconds / 1024.0 : 0.0;
        LogIf(log_target, "Nt: Flash Program Summary: %d bytes in %2.2f seconds (%2.2f KB/sec)\n",
              static_cast<int>(download_total), seconds, rate);
        processor->flash_areas.ForEach(clear_erased, nullptr);

        char script_text[Chip_supp::STOP_REASON_SIZE] = "";
        e = processor->PrcStartAfterLoad(true, true, load_lowest, script_text);
        if (e != nullptr) {
            LogIf(log_comms, "Nc: flash - system reset failed - %s\n", e);
        } else {
            if (script_text[0] != 0) LogIf(log_target, "Nt: %s\n", script_text);
            load_kind = 1;
            reg_frame_t frame{};
            if (errmsg_t r = processor->PrcRegGetFrame(&frame)) {
                LogIf(log_comms, "Nc: following reset read of core registers failed - %s\n", r);
            } else {
                entry_point = frame.pc;
                pc_write_pending = 1;
            }
            restarted = 1;
            // The new image starts its kernel afresh: the thread view starts from its marker again.
            RtosResetState();
            selected_thread = 1;
        }
    }
    if (e == nullptr && processor->caps_c_flag) {
        // The cycle counter runs from the image's first instruction.
        std::uint32_t ctrl = 0;
        e = processor->PrcRegRead(5, Cm_regs::DWT_CTRL, 0, &ctrl, false, nullptr, false);
        if (e == nullptr) {
            ctrl |= 1u;
            e = processor->PrcRegWrite(5, Cm_regs::DWT_CTRL, 0, &ctrl, true, nullptr);
        }
        const std::uint32_t zero = 0;
        if (e == nullptr) e = processor->PrcRegWrite(5, Cm_regs::DWT_CYCCNT, 0, &zero, true, nullptr);
    }
    if (e != nullptr) {
        error_text = e;
        return false;
    }
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::CmdFlash(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data) {
    switch (c) {
    case 'E':
        // An empty range, or none at all, only forgets what was held: nothing is allocated.
        return FlashErasePacket(args_missing ? 0 : v);
    case 'W':
        return FlashWritePacket(static_cast<std::uint32_t>(a), count, data);
    case 'D':
        return FlashDonePacket();
    default:
        error_text = GDB_ERR_UNKNOWN;
        return false;
    }
}
