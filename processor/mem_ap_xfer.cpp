// Target memory transfers of the MEM-AP layer: single words collected in one batch (with the
// overrun re-issue), block reads and writes of 8-, 16- and 32-bit items as repeated DRW
// transfers that never cross the DAP stride, verify, and the banked-register pairs.
#include <algorithm>
#include <cstring>
#include <vector>

#include "processor/mem_ap.h"

namespace {

constexpr std::uint32_t STICKY_ANY = DpAp_types::STICKY_OVERRUN | DpAp_types::STICKY_FAULT |
                                     DpAp_types::STICKY_COMPARE | DpAp_types::STICKY_WDATAERR;
constexpr int AP_BD1 = 9;   // bank 1, offset 0x14
constexpr int AP_BD2 = 10;  // bank 1, offset 0x18

int size_code_of(unsigned size) { return size == 1 ? Mem_ap::SIZE_BYTE : size == 2 ? Mem_ap::SIZE_HALF : Mem_ap::SIZE_WORD; }

// Our texts are final: a block transfer passes them on without asking TAR where it stopped.
bool is_layer_text(errmsg_t e) {
    return e == MEM_ERR_NOT_SELECTED || e == MEM_ERR_OVERRUN || e == MEM_ERR_ALIGNMENT;
}

// The head or tail word of a sized transfer moves as one aligned word of `size`-byte items.
errmsg_t read_word_sized(Mem_ap& ap, std::uint32_t word_address, unsigned size, std::uint32_t* word) {
    return ap.MemRead(word_address, static_cast<std::uint16_t>(4 / size), static_cast<std::uint8_t>(size), word);
}

// n bytes from offset `offset` of the aligned word, read through sized accesses.
errmsg_t fetch_sized(Mem_ap& ap, std::uint32_t word_address, unsigned size, unsigned offset, std::uint8_t* out,
                     unsigned n) {
    std::uint32_t word = 0;
    if (errmsg_t e = read_word_sized(ap, word_address, size, &word)) return e;
    std::memcpy(out, reinterpret_cast<std::uint8_t*>(&word) + offset, n);
    return nullptr;
}

// Read-modify-write of n bytes at offset `offset` of the aligned word, through sized accesses.
errmsg_t patch_sized(Mem_ap& ap, std::uint32_t word_address, unsigned size, unsigned offset,
                     const std::uint8_t* bytes, unsigned n) {
    std::uint32_t word = 0;
    if (errmsg_t e = read_word_sized(ap, word_address, size, &word)) return e;
    std::memcpy(reinterpret_cast<std::uint8_t*>(&word) + offset, bytes, n);
    return ap.MemWrite(word_address, static_cast<std::uint16_t>(4 / size), static_cast<std::uint8_t>(size), &word,
                       true);
}

}  // namespace

unsigned Mem_ap::RunLength(std::uint32_t address, unsigned step, unsigned max_items) const {
    const std::uint64_t block = stride != 0 ? stride : 1024;
    const std::uint64_t boundary = (static_cast<std::uint64_t>(address) & ~(block - 1)) + block;
    const std::uint64_t end = static_cast<std::uint64_t>(address) + static_cast<std::uint64_t>(max_items) * step;
    std::uint64_t k = max_items;
    if (end > boundary) k = (boundary - address) / step;
    return k == 0 ? 1 : static_cast<unsigned>(k);
}

// ---- single words -------------------------------------------------------------------------------

errmsg_t Mem_ap::QueueDrwTransfer(std::uint32_t address, bool write, std::uint32_t value, std::uint32_t* dest,
                                  std::uint8_t* ack, bool start_now) {
    if (errmsg_t e = MemSetTar(address)) return e;
    if ((csw_shadow & 7) != SIZE_WORD)
        if (errmsg_t e = MemSetCswSize(SIZE_WORD)) return e;
    if (write) return mEmu->EmuQueueWrite(PORT_AP, AP_DRW, value);
    return mEmu->EmuQueueRead(PORT_AP, AP_DRW, dest, ack, start_now, 0);
}

errmsg_t Mem_ap::MemWriteWord(std::uint32_t address, std::uint32_t value) {
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (address & 3) return MEM_ERR_ALIGNMENT;
    // A full batch refuses the transfer before anything is queued, so no transfer runs
    // that its caller was told had failed.
    if (batch_state != 0 && queue.count >= QUEUE_RECORDS) return MEM_ERR_OVERRUN;
    if (errmsg_t e = QueueDrwTransfer(address, true, value, nullptr, nullptr, false)) {
        batch_state = 0;
        return e;
    }
    if (batch_state == 0) {
        batch_state = 1;
        queue.count = 0;
    }
    queue.items[queue.count++] = word_record_t{true, address, value, nullptr};
    return nullptr;
}

errmsg_t Mem_ap::MemReadWord(std::uint32_t address, std::uint32_t* dest, bool complete_now, std::uint8_t* fault) {
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (address & 3) return MEM_ERR_ALIGNMENT;
    // A word read on its own is one block request when the back end can; a failed one is
    // read again on the queue, whose sticky-error check names what went wrong.
    if (complete_now && batch_state == 0 && !mEmu->EmuTransfersPending() && BlockWords(false, address, 1, dest) == 1) {
        if (fault != nullptr) *fault = 0;
        return nullptr;
    }
    if (batch_state != 0 && queue.count >= QUEUE_RECORDS) return MEM_ERR_OVERRUN;
    std::uint8_t ack = ACK_OK;
    if (errmsg_t e = QueueDrwTransfer(address, false, 0, dest, complete_now ? &ack : nullptr, complete_now)) {
        batch_state = 0;
        return e;
    }
    if (batch_state == 0) {
        batch_state = 1;
        queue.count = 0;
    }
    queue.items[queue.count++] = word_record_t{false, address, 0, dest};
    if (!complete_now) return nullptr;

    // The whole server batch has run and *dest is filled.
    batch_state = 0;
    if (ack == ACK_OK) {
        queue.count = 0;
        if (fault != nullptr) *fault = 0;
        return nullptr;
    }
    return CheckTransfers(fault, nullptr);
}

errmsg_t Mem_ap::MemFlush(std::uint8_t* fault) {
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (batch_state == 0) return nullptr;
    if (!mEmu->EmuTransfersPending()) {
        // Another access has started the batch (and checked it): nothing is left to run.
        batch_state = 0;
        return nullptr;
    }
    bool any_read = false;
    for (unsigned i = 0; i < queue.count && !any_read; ++i) any_read = !queue.items[i].is_write;
    // The start leaves the sticky flags alone, so the check below still sees what the
    // batch met (a fault, or an overrun to re-issue).
    errmsg_t e = any_read ? mEmu->EmuStartTransfersWithReads(true, 0, nullptr) : mEmu->EmuStartTransfers(false);
    batch_state = 0;
    if (e != nullptr) return CheckTransfers(fault, e);
    if (fault != nullptr) *fault = 0;
    return nullptr;
}

errmsg_t Mem_ap::MemCheckTransfers(std::uint8_t* fault) { return CheckTransfers(fault, nullptr); }

// After a failed batch: start_error is what the start answered (null when none); it is the
// answer when the DP shows no sticky error, so a failed batch is never reported as done.
errmsg_t Mem_ap::CheckTransfers(std::uint8_t* fault, errmsg_t start_error) {
    std::uint8_t summary = 0;
    if (errmsg_t e = mEmu->EmuClearErrors(&summary)) return e;
    if ((summary & STICKY_ANY) == 0) {
        if (fault != nullptr) *fault = 0;
        return start_error;
    }
    if (fault != nullptr) *fault = 1;
    const std::uint32_t last = queue.count != 0 ? queue.items[queue.count - 1].address : 0;
    if ((summary & STICKY_OVERRUN) == 0) return fault != nullptr ? nullptr : MemBFaultErr(last);

    if (queue.count > QUEUE_RECORDS - 1) return MEM_ERR_OVERRUN;
    for (int pass = 0; pass < OVERRUN_PASSES; ++pass) {
        ++overrun_retries;
        errmsg_t start = ReissueBatch();
        summary = 0;
        if (errmsg_t e = mEmu->EmuClearErrors(&summary)) return e;
        if (start != nullptr) continue;  // the re-issued batch did not run through: again
        if ((summary & STICKY_ANY) == 0) {
            if (fault != nullptr) *fault = 0;
            return nullptr;
        }
        if ((summary & STICKY_OVERRUN) == 0) return fault != nullptr ? nullptr : MemBFaultErr(last);
    }
    return fault != nullptr ? nullptr : MemBFaultErr(last);
}

// Queues every record of the batch again, word by word, and runs it.
errmsg_t Mem_ap::ReissueBatch() {
    const unsigned n = queue.count;
    if (n == 0) return nullptr;
    if (errmsg_t e = MemSetCswSize(SIZE_WORD)) return e;
    std::uint8_t ack = ACK_OK;
    for (unsigned i = 0; i < n; ++i) {
        const word_record_t& r = queue.items[i];
        if (errmsg_t e = MemSetTar(r.address)) return e;
        errmsg_t e = r.is_write ? mEmu->EmuQueueWrite(PORT_AP, AP_DRW, r.value)
                                : mEmu->EmuQueueRead(PORT_AP, AP_DRW, r.dest, &ack, i == n - 1, 0);
        if (e != nullptr) return e;
    }
    if (queue.items[n - 1].is_write) {
        std::uint32_t scratch = 0;
        if (errmsg_t e = mEmu->EmuQueueRead(PORT_AP, AP_DRW, &scratch, &ack, true, 0)) return e;
    }
    return ack == ACK_OK ? nullptr : MEM_ERR_BAD_ACK;
}

// ---- short runs ---------------------------------------------------------------------------------
// A few words go as DRW transfers on the queue behind the TAR write, so the probe moves
// them with SELECT, CSW and TAR in one DAP_Transfer instead of a DAP_Transfer for the
// set-up and a DAP_TransferBlock for the data.

// The caller's words may sit at any byte address: they pass through aligned scratch.
errmsg_t Mem_ap::QueueDrwReads(unsigned k, std::uint32_t* words) {
    std::uint32_t got[SHORT_RUN_MAX] = {};
    std::uint8_t ack = ACK_OK;
    for (unsigned i = 0; i < k; ++i)
        if (errmsg_t e = mEmu->EmuQueueRead(PORT_AP, AP_DRW, &got[i], i + 1 == k ? &ack : nullptr, i + 1 == k, 0))
            return e;
    if (ack != ACK_OK) return MEM_ERR_BAD_ACK;
    std::memcpy(words, got, 4u * k);
    return nullptr;
}

errmsg_t Mem_ap::QueueDrwWrites(unsigned k, const std::uint32_t* words) {
    for (unsigned i = 0; i < k; ++i) {
        std::uint32_t w = 0;
        std::memcpy(&w, reinterpret_cast<const std::uint8_t*>(words) + 4u * i, 4);
        if (errmsg_t e = mEmu->EmuQueueWrite(PORT_AP, AP_DRW, w)) return e;
    }
    return mEmu->EmuStartTransfers(true);
}

// ---- one-request blocks ---------------------------------------------------------------------------
// Word blocks with auto-increment go to the probe server whole when the back end can, up to
// a request frame each. The server restarts TAR at every 1 KB boundary itself (the page
// every MEM-AP guarantees), inside its own probe batch, so a request may cross pages
// whatever stride this side measured. Short runs go the same way: one request, where the
// queue costs one per SELECT, CSW, TAR and word and one more to start.

std::uint32_t Mem_ap::BlockWords(bool write, std::uint32_t address, std::uint32_t words, void* data) {
    if (stride == 0 || (address & 3) != 0) return 0;
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::uint32_t done = 0;
    while (done < words) {
        std::uint32_t n = std::min<std::uint32_t>(words - done, Emu_if::MEM_BLOCK_BYTES / 4);
        if (mEmu->EmuMemBlock(write, address + 4 * done, 4 * n, bytes + 4 * done) != nullptr) break;
        csw_shadow = 0;
        csw_shadow_read = false;
        done += n;
    }
    return done;
}

// ---- block reads ----------------------------------------------------------------------------------

errmsg_t Mem_ap::ReadRuns(std::uint32_t address, std::uint32_t transfers, unsigned step, unsigned max_run,
                          std::uint32_t* words) {
    const bool word_only = access_mode == ACCESS_WORD_ONLY;
    while (transfers != 0) {
        const unsigned k = RunLength(address, step, std::min<std::uint32_t>(max_run, transfers));
        if (word_only)
            if (errmsg_t e = MemSetCsw(INC_SINGLE, SIZE_WORD)) return e;
        if (errmsg_t e = MemSetTar(address)) return e;
        if (errmsg_t e = k <= SHORT_RUN_MAX ? QueueDrwReads(k, words) : mEmu->EmuRepeatRead(k, words))
            return MemFaultAddress(e, address);
        words += k;
        address += k * step;
        transfers -= k;
    }
    return nullptr;
}

errmsg_t Mem_ap::MemRead(std::uint32_t address, std::uint16_t count, std::uint8_t size, void* dest) {
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (errmsg_t e = mem_check_alignment(address, size)) return e;
    if (count == 0) return nullptr;
    std::uint8_t* out = static_cast<std::uint8_t*>(dest);
    if (access_mode == ACCESS_WORD_ONLY) return ReadWordOnly(address, static_cast<std::uint32_t>(count) * size, out);
    return ReadSized(address, count, size, out);
}

errmsg_t Mem_ap::ReadWordOnly(std::uint32_t address, std::uint32_t n, std::uint8_t* out) {
    std::uint32_t pos = 0;
    if (address & 3) {
        const std::uint32_t w = address & ~3u;
        const std::uint32_t off = address & 3;
        std::uint32_t word = 0;
        if (errmsg_t e = MemReadWord(w, &word, true, nullptr)) return is_layer_text(e) ? e : MemFaultAddress(e, w);
        pos = std::min<std::uint32_t>(4 - off, n);
        std::memcpy(out, reinterpret_cast<std::uint8_t*>(&word) + off, pos);
        address = w + 4;
    }
    const std::uint32_t words = (n - pos) / 4;
    if (words != 0) {
        // Whole words go to the server's block path first: it moves 32-bit accesses only.
        const std::uint32_t whole = BlockWords(false, address, words, out + pos);
        if (whole < words)
            if (errmsg_t e = ReadRuns(address + 4 * whole, words - whole, 4, WORD_ONLY_RUN_MAX,
                                      reinterpret_cast<std::uint32_t*>(out + pos + 4 * whole)))
                return e;
        pos += words * 4;
        address += words * 4;
    }
    if (pos < n) {
        std::uint32_t word = 0;
        if (errmsg_t e = MemReadWord(address, &word, true, nullptr))
            return is_layer_text(e) ? e : MemFaultAddress(e, address);
        std::memcpy(out + pos, &word, n - pos);
    }
    return nullptr;
}

// A few bytes across one word boundary (a debugger's look at the instruction at PC): both
// words packed in one batch.
errmsg_t Mem_ap::ReadAcrossWords(std::uint32_t address, std::uint32_t n, unsigned size, std::uint8_t* out) {
    const std::uint32_t w = address & ~3u;
    std::uint32_t words[2] = {};
    std::uint8_t ack = ACK_OK;
    errmsg_t e = MemSetCsw(INC_PACKED, size_code_of(size));
    if (e == nullptr) e = MemSetTar(w);
    if (e == nullptr) e = mEmu->EmuQueueRead(PORT_AP, AP_DRW, &words[0], nullptr, false, 0);
    if (e == nullptr) e = MemSetTar(w + 4);
    if (e == nullptr) e = mEmu->EmuQueueRead(PORT_AP, AP_DRW, &words[1], &ack, true, 0);
    if (e == nullptr && ack != ACK_OK) e = MEM_ERR_BAD_ACK;
    if (e != nullptr) return is_layer_text(e) ? e : MemFaultAddress(e, w);
    std::memcpy(out, reinterpret_cast<const std::uint8_t*>(words) + (address & 3), n);
    return nullptr;
}

// The AP's CSW is left as the last transfer set it: single-word accesses set their size
// again when it differs, and every block sets its own.
errmsg_t Mem_ap::ReadSized(std::uint32_t address, std::uint16_t count, unsigned size, std::uint8_t* out) {
    const std::uint32_t n = static_cast<std::uint32_t>(count) * size;
    const std::uint16_t per_word = static_cast<std::uint16_t>(4 / size);
    if ((address & 3) != 0 && mEmu->packed && ((address + n - 1) & ~3u) == (address & ~3u) + 4)
        return ReadAcrossWords(address, n, size, out);
    std::uint32_t pos = 0;
    if (address & 3) {
        const std::uint32_t w = address & ~3u;
        const std::uint32_t off = address & 3;
        pos = std::min<std::uint32_t>(4 - off, n);
        if (errmsg_t e = fetch_sized(*this, w, size, off, out, pos)) return e;
        address = w + 4;
    }
    const std::uint32_t words = (n - pos) / 4;
    if (words != 0) {
        const std::uint32_t whole = size == 4 ? BlockWords(false, address, words, out + pos) : 0;
        if (whole == words && (n - pos) % 4 == 0) return nullptr;  // CSW stays unknown
        if (whole == words) {
            // All moved in one request each.
        } else if (size == 4 || mEmu->packed) {
            // Words, or 8/16-bit items packed four bytes or two halfwords to a DRW word.
            if (errmsg_t e = MemSetCsw(size == 4 ? INC_SINGLE : INC_PACKED, size_code_of(size))) return e;
            if (errmsg_t e = ReadRuns(address + 4 * whole, words - whole, 4, SIZED_RUN_MAX,
                                      reinterpret_cast<std::uint32_t*>(out + pos + 4 * whole)))
                return e;
        } else {
            // One DRW word per item, the item in its byte or halfword lane.
            const std::uint32_t items = words * per_word;
            std::vector<std::uint32_t> scratch(static_cast<std::size_t>(items) + 8);
            if (errmsg_t e = MemSetCsw(INC_SINGLE, size_code_of(size))) return e;
            if (errmsg_t e = ReadRuns(address, items, size, SIZED_RUN_MAX, scratch.data())) return e;
            for (std::uint32_t i = 0; i < items; ++i) {
                const unsigned shift = size == 1 ? 8 * (i % 4) : 16 * (i % 2);
                const std::uint32_t v = scratch[i] >> shift;
                out[pos + i * size] = static_cast<std::uint8_t>(v);
                if (size == 2) out[pos + i * size + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
        pos += words * 4;
        address += words * 4;
    }
    if (pos < n)
        if (errmsg_t e = fetch_sized(*this, address, size, 0, out + pos, n - pos)) return e;
    return nullptr;
}

// ---- block writes ---------------------------------------------------------------------------------

// advance false: every transfer goes to the first address (a data register or FIFO); the
// run boundary then counts from that fixed address.
errmsg_t Mem_ap::WriteRuns(std::uint32_t address, std::uint32_t transfers, unsigned step, unsigned max_run,
                           const std::uint32_t* words, bool advance) {
    const bool word_only = access_mode == ACCESS_WORD_ONLY;
    const std::uint32_t fixed = address;
    while (transfers != 0) {
        const std::uint32_t target = advance ? address : fixed;
        const unsigned k = RunLength(target, step, std::min<std::uint32_t>(max_run, transfers));
        if (word_only)
            if (errmsg_t e = MemSetCsw(advance ? INC_SINGLE : INC_NONE, SIZE_WORD)) return e;
        if (errmsg_t e = MemSetTar(target)) return e;
        if (errmsg_t e = k <= SHORT_RUN_MAX ? QueueDrwWrites(k, words) : mEmu->EmuRepeatWrite(k, words))
            return MemFaultAddress(e, target);
        words += k;
        address += k * step;
        transfers -= k;
    }
    return nullptr;
}

errmsg_t Mem_ap::MemWrite(std::uint32_t address, std::uint16_t count, std::uint8_t size, const void* src,
                          bool increment) {
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (errmsg_t e = mem_check_alignment(address, size)) return e;
    if (count == 0) return nullptr;
    const std::uint8_t* in = static_cast<const std::uint8_t*>(src);
    if (access_mode == ACCESS_WORD_ONLY)
        return WriteWordOnly(address, static_cast<std::uint32_t>(count) * size, in, increment);
    return WriteSized(address, count, size, in, increment);
}

// Read-modify-write of n bytes at offset off of one word, through the word batch.
errmsg_t Mem_ap::PatchWord(std::uint32_t word_address, unsigned offset, const std::uint8_t* bytes, unsigned n) {
    std::uint32_t word = 0;
    if (errmsg_t e = MemReadWord(word_address, &word, true, nullptr))
        return is_layer_text(e) ? e : MemFaultAddress(e, word_address);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&word) + offset, bytes, n);
    if (errmsg_t e = MemWriteWord(word_address, word)) return e;
    return MemFlush(nullptr);
}

errmsg_t Mem_ap::WriteWordOnly(std::uint32_t address, std::uint32_t n, const std::uint8_t* in, bool increment) {
    std::uint32_t pos = 0;
    if (address & 3) {
        const std::uint32_t w = address & ~3u;
        const std::uint32_t off = address & 3;
        pos = std::min<std::uint32_t>(4 - off, n);
        if (errmsg_t e = PatchWord(w, off, in, pos)) return e;
        address = w + 4;
    }
    const std::uint32_t words = (n - pos) / 4;
    if (words != 0) {
        // Whole words go to the server's block path first: it moves 32-bit accesses only.
        const std::uint32_t whole = increment ? BlockWords(true, address, words, const_cast<std::uint8_t*>(in + pos)) : 0;
        if (whole < words)
            if (errmsg_t e = WriteRuns(address + 4 * whole, words - whole, 4, WORD_ONLY_RUN_MAX,
                                       reinterpret_cast<const std::uint32_t*>(in + pos + 4 * whole), increment))
                return e;
        pos += words * 4;
        if (increment) address += words * 4;
    }
    if (pos < n)
        if (errmsg_t e = PatchWord(address, 0, in + pos, n - pos)) return e;
    return MemSetCsw(INC_NONE, SIZE_WORD);
}

errmsg_t Mem_ap::WriteSized(std::uint32_t address, std::uint16_t count, unsigned size, const std::uint8_t* in,
                            bool increment) {
    if (!increment && size != 4) {
        // Bytes or halfwords to one address: each item in that address's lane, TAR fixed
        // (packing would walk TAR over the next addresses).
        std::vector<std::uint32_t> scratch(static_cast<std::size_t>(count) + 8);
        const unsigned shift = 8 * (address & 3);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t item = in[i * size];
            if (size == 2) item |= static_cast<std::uint32_t>(in[i * size + 1]) << 8;
            scratch[i] = item << shift;
        }
        if (errmsg_t e = MemSetCsw(INC_NONE, size_code_of(size))) return e;
        if (errmsg_t e = WriteRuns(address, count, size, SIZED_RUN_MAX, scratch.data(), false)) return e;
        return MemSetCsw(INC_NONE, SIZE_WORD);
    }

    const std::uint32_t n = static_cast<std::uint32_t>(count) * size;
    const std::uint16_t per_word = static_cast<std::uint16_t>(4 / size);
    std::uint32_t pos = 0;
    if (address & 3) {
        const std::uint32_t w = address & ~3u;
        const std::uint32_t off = address & 3;
        pos = std::min<std::uint32_t>(4 - off, n);
        if (errmsg_t e = patch_sized(*this, w, size, off, in, pos)) return e;
        address = w + 4;
    }
    const std::uint32_t words = (n - pos) / 4;
    if (words != 0) {
        const std::uint32_t whole =
            size == 4 && increment ? BlockWords(true, address, words, const_cast<std::uint8_t*>(in + pos)) : 0;
        if (whole == words && (n - pos) % 4 == 0) return nullptr;  // CSW stays unknown
        if (whole == words) {
            // All moved in one request each.
        } else if (size == 4) {
            if (errmsg_t e = MemSetCsw(increment ? INC_SINGLE : INC_NONE, SIZE_WORD)) return e;
            if (errmsg_t e = WriteRuns(address + 4 * whole, words - whole, 4, SIZED_RUN_MAX,
                                       reinterpret_cast<const std::uint32_t*>(in + pos + 4 * whole), increment))
                return e;
        } else if (mEmu->packed) {
            if (errmsg_t e = MemSetCsw(INC_PACKED, size_code_of(size))) return e;
            if (errmsg_t e = WriteRuns(address, words, 4, SIZED_RUN_MAX,
                                       reinterpret_cast<const std::uint32_t*>(in + pos), true))
                return e;
        } else {
            const std::uint32_t items = words * per_word;
            std::vector<std::uint32_t> scratch(static_cast<std::size_t>(items) + 8);
            for (std::uint32_t i = 0; i < items; ++i) {
                const std::uint8_t* p = in + pos + i * size;
                std::uint32_t item = p[0];
                if (size == 2) item |= static_cast<std::uint32_t>(p[1]) << 8;
                scratch[i] = item << (size == 1 ? 8 * (i % 4) : 16 * (i % 2));
            }
            if (errmsg_t e = MemSetCsw(INC_SINGLE, size_code_of(size))) return e;
            if (errmsg_t e = WriteRuns(address, items, size, SIZED_RUN_MAX, scratch.data(), true)) return e;
        }
        pos += words * 4;
        if (increment) address += words * 4;
    }
    if (pos < n)
        if (errmsg_t e = patch_sized(*this, address, size, 0, in + pos, n - pos)) return e;
    return MemSetCsw(INC_NONE, SIZE_WORD);
}

// ---- verify -----------------------------------------------------------------------------------------

errmsg_t Mem_ap::MemVerify(std::uint32_t address, std::uint16_t count, std::uint8_t size, const void* expected) {
    if (errmsg_t e = mem_check_alignment(address, size)) return e;
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (count == 0) return nullptr;
    std::vector<std::uint8_t> actual(static_cast<std::size_t>(count) * size);
    const mem_event_fn_t receiver = event_callback;
    event_callback = nullptr;
    errmsg_t e = MemRead(address, count, size, actual.data());
    event_callback = receiver;
    if (e != nullptr) return e;
    const std::uint8_t* want = static_cast<const std::uint8_t*>(expected);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t off = static_cast<std::size_t>(i) * size;
        if (std::memcmp(actual.data() + off, want + off, size) == 0) continue;
        if (event_callback != nullptr) {
            std::uint32_t v = 0;
            std::memcpy(&v, actual.data() + off, size);
            int value = static_cast<int>(v);
            event_callback(EVENT_VERIFY_MISMATCH, address + static_cast<std::uint32_t>(off), &value, size);
        }
        break;
    }
    // A mismatch is reported through the event receiver only.
    return nullptr;
}

// ---- banked registers ---------------------------------------------------------------------------------

errmsg_t Mem_ap::MemReadBanked(std::uint32_t address, std::uint16_t count, const std::uint32_t* selectors,
                               std::uint32_t* values, bool start) {
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (errmsg_t e = MemSetCsw(INC_NONE, SIZE_WORD)) return e;
    if (errmsg_t e = MemSetTar(address)) return e;
    if (errmsg_t e = MemSelectBank(1)) return e;
    for (unsigned i = 0; i < count; ++i) {
        if (errmsg_t e = mEmu->EmuQueueWrite(PORT_AP, AP_BD1, selectors[i])) return e;
        if (errmsg_t e = mEmu->EmuQueueRead(PORT_AP, AP_BD2, &values[i], nullptr, start && i + 1 == count, 0))
            return e;
    }
    return nullptr;
}

errmsg_t Mem_ap::MemWriteBanked(std::uint32_t address, std::uint16_t count, const std::uint32_t* selectors,
                                const std::uint32_t* values, bool start) {
    if (!selected) return MEM_ERR_NOT_SELECTED;
    if (errmsg_t e = MemSetCsw(INC_NONE, SIZE_WORD)) return e;
    if (errmsg_t e = MemSetTar(address)) return e;
    if (errmsg_t e = MemSelectBank(1)) return e;
    for (unsigned i = 0; i < count; ++i) {
        if (errmsg_t e = mEmu->EmuQueueWrite(PORT_AP, AP_BD2, values[i])) return e;
        if (errmsg_t e = mEmu->EmuQueueWrite(PORT_AP, AP_BD1, selectors[i])) return e;
    }
    if (start) return mEmu->EmuStartTransfers(true);
    return nullptr;
}
