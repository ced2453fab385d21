// DP/AP transfers of the probe back end: register reads and writes queued on the probe
// server's transfer queue, the start that runs a batch and hands each queued read its word,
// sticky-error handling, and the repeated DRW transfers under the probe-server lock.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stub_base/stub_log.h"
#include "processor/emu_if_pellow.h"
#include "processor/probe_status.h"

namespace {

constexpr int ST_WIRE_ERROR = 0x04;
constexpr int WIRE_ACK_FAULT_STATUS = 0x05;
constexpr int WIRE_ACK_WAIT_STATUS = 0x07;

bool is_sticky_status(int st) { return st == 4 || st == 5 || st == 7; }

// Statuses that mean the server or the wire is gone: never success, never data.
bool is_dead_status(int st) { return st == 0xFF || st == 0xA5; }

bool start_reported(int st) {
    switch (st) {
    case 0x40: case 0x41: case 0x45: case 0x47: case 0x4B: case 0x4C: case 0x80: case 0x81: case 0x83:
    case 0xAD: case 0xC0:
        return true;
    default:
        return is_dead_status(st);
    }
}

bool start_with_reads_reported(int st) {
    switch (st) {
    case 4: case 5: case 7: case 0x40: case 0x41: case 0x45: case 0x47: case 0x4B: case 0x4C: case 0x80:
    case 0x81: case 0x83: case 0xC0:
        return true;
    default:
        return is_dead_status(st);
    }
}

bool repeat_reported(int st) {
    switch (st) {
    case 0x40: case 0x41: case 0x45: case 0x4B: case 0x80: case 0x81: case 0x83: case 0xAD: case 0xC0:
        return true;
    default:
        return is_dead_status(st);
    }
}

const char* port_name(int port) { return port == DpAp_types::PORT_AP ? "AP" : "DP"; }

}  // namespace

// ClearErrors, asked again when the first answer is 4 (or any failure with retry_on_any);
// the answer used is the last one.
int Emu_if_pellow::ClearErrorsTwice(std::uint32_t* before, std::uint32_t* after, bool retry_on_any) {
    if (client_exports.ClearErrors == nullptr) return 0x42;
    int st = client_exports.ClearErrors(handle, before, after) & 0xFF;
    if (st == ST_WIRE_ERROR || (retry_on_any && st != 0)) st = client_exports.ClearErrors(handle, before, after) & 0xFF;
    if (st == 0) acks_seen = 0;
    return st;
}

void Emu_if_pellow::NoteAck(int status) {
    if (status == WIRE_ACK_FAULT_STATUS) acks_seen |= STICKY_FAULT;
    if (status == WIRE_ACK_WAIT_STATUS) acks_seen |= STICKY_OVERRUN;
}

errmsg_t Emu_if_pellow::StickyCheck(int cause) {
    std::uint32_t before = 0, after = 0;
    const int st = ClearErrorsTwice(&before, &after, false);
    if (st != 0) return probe_status_text(st);
    if (before & CS_STICKYERR) return EMU_STATUS_WIRE_ERROR;
    return probe_status_text(cause);
}

void Emu_if_pellow::ForgetBatchState() {
    select_queued = false;
    tar_known = false;
    csw_known = false;
}

bool Emu_if_pellow::RepeatsBatchState(int port, int index, std::uint32_t value) {
    if (port == PORT_DP && index == DP_SELECT) {
        if (select_queued && value == select_value) return true;
        // Another AP has its own TAR and CSW.
        if (!select_queued || (value >> 24) != (select_value >> 24)) {
            tar_known = false;
            csw_known = false;
        }
        return false;
    }
    // TAR and CSW are AP registers 1 and 0 of bank 0; other banks hold other registers.
    if (port != PORT_AP || !select_queued || (select_value & 0xF0) != 0) return false;
    if ((index & 3) == AP_CSW) {
        csw_known = true;
        csw_value = value;
    } else if ((index & 3) == AP_TAR) {
        if (tar_known && value == tar_value) return true;
        tar_known = true;
        tar_value = value;
    } else if ((index & 3) == AP_DRW) {
        NoteDrwTransfer();
    }
    return false;
}

// A DRW transfer moves TAR unless the batch's CSW says it does not increment.
void Emu_if_pellow::NoteDrwTransfer() {
    if (!csw_known || (csw_value & 0x30) != 0) tar_known = false;
}

void Emu_if_pellow::DropBatch() {
    ForgetBatchState();
    pending_reads = 0;
    outstanding_words = 0;
    reads_outstanding = false;
    queued_bytes = 0;
}

// The server keeps the entries a failed start did not reach (and those queued before a
// refused entry) on this session's queue: they belong to a batch whose caller was told it
// failed, so they are cancelled before anything else is queued or started. A cancel the
// link loses is owed and sent again ahead of the next queue or start request.
int Emu_if_pellow::CancelServerQueue() {
    cancel_owed = true;
    return SettleCancel();
}

int Emu_if_pellow::SettleCancel() {
    if (!cancel_owed) return 0;
    if (client_exports.CancelTransfers == nullptr) {
        cancel_owed = false;
        return 0;
    }
    if (Tracing()) stub_log(stderr, "Nc: emu CancelTransfers %d\n", handle);
    const int st = client_exports.CancelTransfers(handle) & 0xFF;
    if (st == 0) cancel_owed = false;
    return st;
}

// A batch that cannot complete: nothing of it may run later.
void Emu_if_pellow::AbandonBatch() {
    DropBatch();
    CancelServerQueue();
}

// ---- queueing -------------------------------------------------------------------------------

int Emu_if_pellow::QueueEntry(std::uint8_t request, std::uint32_t value) {
    if (const int st = SettleCancel(); st != 0) return st;
    const int st = (request & 0x02) ? client_exports.QueueReadDPAP(handle, request) & 0xFF
                                    : client_exports.QueueWriteDPAP(handle, request, value);
    if (st == 0) return 0;
    // The entries queued before this one would otherwise run with the next batch.
    AbandonBatch();
    return st < 0 ? 0xFF : st;
}

int Emu_if_pellow::StartBatch(std::uint32_t* dest, unsigned expected, int* returned) {
    if (const int st = SettleCancel(); st != 0) {
        *returned = 0;
        return st;
    }
    const int st = client_exports.StartTransfers(handle, dest, expected, returned) & 0xFF;
    // A start that stopped early leaves the rest of its batch queued on the server.
    if (st != 0) CancelServerQueue();
    return st;
}

errmsg_t Emu_if_pellow::EmuQueueWrite(int port, int index, std::uint32_t value) {
    if (state != STATE_WIRE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    const int request = RequestByte(port, index, false);
    if (request < 0) {
        // A DP ABORT write clears the sticky errors at once; nothing is queued.
        if (Tracing()) stub_log(stderr, "Nc: emu ClearErrors %d\n", handle);
        std::uint32_t before = 0, after = 0;
        if (client_exports.ClearErrors != nullptr && (client_exports.ClearErrors(handle, &before, &after) & 0xFF) == 0)
            acks_seen = 0;
        return nullptr;
    }
    // The server runs a batch in the order queued and only at a start, so a SELECT write
    // of the value the batch already selects, or a TAR write of the address TAR already
    // holds, changes nothing on the probe.
    const bool select = port == PORT_DP && index == DP_SELECT;
    if (RepeatsBatchState(port, index, value)) return nullptr;
    if (Tracing())
        stub_log(stderr, "Nc: emu QueueWrite %d %s%X:%s 0x%X\n", handle, port_name(port), (index & 3) * 4, "wr", value);
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.QueueWriteDPAP))) return e;
    const int st = QueueEntry(static_cast<std::uint8_t>(request), value);
    if (st == 0) queued_bytes += 4;
    if (select) {
        select_queued = st == 0;
        select_value = value;
    }
    if (st != 0) ForgetBatchState();
    return probe_status_text(st);
}

errmsg_t Emu_if_pellow::EmuQueueRead(int port, int index, std::uint32_t* dest, std::uint8_t* ack, bool start_now,
                                     int tag) {
    if (state != STATE_WIRE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    // The read-item table holds READ_ITEMS reads per batch; more are refused unsent.
    if (pending_reads >= READ_ITEMS) {
        stub_log(stderr, "Nc: invalid server read transfer - expect: %d, actual: %d\n",
                 static_cast<int>(pending_reads) + 1, static_cast<int>(READ_ITEMS));
        return EMU_STATUS_INVALID_TRANSFER;
    }
    read_item_t& item = read_items[pending_reads];
    item = read_item_t{};
    item.tag = tag;
    if (ack != nullptr) *ack = ACK_OK;
    if (Tracing()) stub_log(stderr, "Nc: emu QueueRead %d %s%X:%s\n", handle, port_name(port), (index & 3) * 4, "rd");
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.QueueReadDPAP))) return e;
    const int request = RequestByte(port, index, true);
    if (port == PORT_AP && (index & 3) == AP_DRW && select_queued && (select_value & 0xF0) == 0) NoteDrwTransfer();
    int st = QueueEntry(static_cast<std::uint8_t>(request), 0);
    if (st != 0) return probe_status_text(st);
    queued_bytes += 4;
    item.length = 4;
    item.is_ap = port == PORT_AP;
    item.ack = ack;
    item.dest = dest;
    ++pending_reads;

    // The server counts this read with the others queued since its last start; the start
    // asks for exactly our count and finds any difference (ReadsExpected, CheckReturned).
    if (!start_now) return nullptr;

    errmsg_t e = EmuStartTransfersWithReads(true, 0, nullptr);
    if (e == nullptr) return nullptr;
    std::uint32_t before = 0, after = 0;
    const bool faulted = (acks_seen & STICKY_FAULT) != 0;
    const int cst = ClearErrorsTwice(&before, &after, true);
    if (cst != 0) stub_log(stderr, "Nc: request to clear DAP error failed - status %d\n", cst);
    if (ack != nullptr && ((before & CS_ERROR_MASK) || faulted)) *ack = ACK_FAULT;
    return e;
}

// ---- starting a batch -----------------------------------------------------------------------

// Reads this side queued since the server's last start: the number the server holds. A
// start asks for exactly these; a server holding more answers that the buffer is too small,
// one holding fewer returns fewer words (CheckReturned), so no count request is needed.
std::uint32_t Emu_if_pellow::ReadsExpected() const { return pending_reads - outstanding_words; }

errmsg_t Emu_if_pellow::CheckReturned(int status, unsigned expected, int returned) const {
    if (status != 0 || static_cast<unsigned>(returned) == expected) return nullptr;
    stub_log(stderr, "Nc: invalid server read transfer - expect: %d, actual: %d\n", static_cast<int>(expected),
             returned);
    return EMU_STATUS_INVALID_TRANSFER;
}

errmsg_t Emu_if_pellow::StartQueued(bool check_sticky) {
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.StartTransfers))) return e;
    const std::uint32_t n = ReadsExpected();
    int st = 0;
    if (Tracing()) stub_log(stderr, "Nc: emu StartTransfers %d %d\n", handle, n);
    const std::uint32_t room = static_cast<std::uint32_t>(RESULT_BUFFER_WORDS) - outstanding_words;
    const unsigned expected = std::min<std::uint32_t>(static_cast<std::uint32_t>(n), room);
    int returned = 0;
    ForgetBatchState();
    st = StartBatch(result_buffer + outstanding_words, expected, &returned) & 0xFF;
    if (returned < 0) returned = 0;
    if (static_cast<unsigned>(returned) > expected) returned = static_cast<int>(expected);
    queued_bytes = 0;
    if (is_dead_status(st)) {
        // Whatever came back is not target data.
        returned = 0;
    }
    if (errmsg_t e = CheckReturned(st, expected, returned)) {
        AbandonBatch();
        return e;
    }
    // The returned words stay behind the earlier outstanding ones until a start with
    // delivery; words beyond the reads this side queued belong to no read.
    outstanding_words = std::min(outstanding_words + static_cast<std::uint32_t>(returned), pending_reads);
    pending_reads = outstanding_words;
    reads_outstanding = outstanding_words != 0;

    if (st == 0) return nullptr;
    NoteAck(st);
    if (is_sticky_status(st)) return check_sticky ? StickyCheck(st) : probe_status_text(st);
    if (start_reported(st)) return probe_status_text(st);
    return nullptr;
}

errmsg_t Emu_if_pellow::EmuStartTransfers(bool check_sticky) {
    if (state != STATE_WIRE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    if (!EmuTransfersPending()) return nullptr;
    return StartQueued(check_sticky);
}

errmsg_t Emu_if_pellow::EmuStartTransfersWithReads(bool deliver, int count, void* context) {
    (void)count;
    (void)context;
    if (state != STATE_WIRE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    const std::uint32_t n = ReadsExpected();
    int st = 0;

    errmsg_t result = nullptr;
    std::uint32_t words = 0;
    if (n == 0) {
        words = reads_outstanding ? outstanding_words : 0;
    } else {
        if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.StartTransfers))) return e;
        if (Tracing()) stub_log(stderr, "Nc: emu StartTransfers %ld %d\n", static_cast<long>(handle), n);
        const std::uint32_t room = static_cast<std::uint32_t>(RESULT_BUFFER_WORDS) - outstanding_words;
        const unsigned expected = std::min<std::uint32_t>(static_cast<std::uint32_t>(n), room);
        int returned = 0;
        std::uint32_t* batch = result_buffer + outstanding_words;
        ForgetBatchState();
        st = StartBatch(batch, expected, &returned) & 0xFF;
        queued_bytes = 0;
        if (returned < 0) returned = 0;
        if (static_cast<unsigned>(returned) > expected) returned = static_cast<int>(expected);
        if (is_dead_status(st)) {
            DropBatch();
            return probe_status_text(st);
        }
        if (errmsg_t e = CheckReturned(st, expected, returned)) {
            AbandonBatch();
            return e;
        }
        NoteAck(st);
        if (is_sticky_status(st)) std::memcpy(batch, &st, 1);
        words = outstanding_words + static_cast<std::uint32_t>(returned);
        if (start_with_reads_reported(st)) {
            result = probe_status_text(st);
            if (returned == 0) pending_reads = 0;
        }
    }

    reads_outstanding = false;
    if (deliver) {
        for (std::uint32_t i = 0; i < words && pending_reads != 0 && i < READ_ITEMS; ++i) {
            const read_item_t& item = read_items[i];
            if (item.dest != nullptr && item.length != 0)
                std::memcpy(item.dest, &result_buffer[i], std::min<std::uint32_t>(item.length, 4));
            --pending_reads;
        }
    }
    // Every read of the batch has had its word (or never will): the next batch starts afresh.
    pending_reads = 0;
    outstanding_words = 0;
    return result;
}

// ---- sticky errors --------------------------------------------------------------------------

errmsg_t Emu_if_pellow::EmuClearErrors(std::uint8_t* summary) {
    if (state != STATE_WIRE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    if (Tracing()) stub_log(stderr, "Nc: emu ClearErrors %ld\n", static_cast<long>(handle));
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.ClearErrors))) return e;
    std::uint32_t before = 0, after = 0;
    const std::uint8_t seen = acks_seen;
    const int st = ClearErrorsTwice(&before, &after, false);
    if (st != 0) return probe_status_text(st);
    sticky = StickySummary(after);
    if (after & CS_ERROR_MASK) {
        if (summary != nullptr) *summary = sticky;
        return EMU_ERR_BAD_ACK;
    }
    sticky = StickySummary(before);
    // A FAULT or WAIT that a transfer met since the last clear is part of the summary even
    // when the probe's clear read CTRL/STAT only after removing the sticky bits.
    if (seen & STICKY_FAULT) sticky = static_cast<std::uint8_t>((sticky & ~STICKY_OVERRUN) | STICKY_FAULT);
    else if ((seen & STICKY_OVERRUN) && !(sticky & (STICKY_FAULT | STICKY_COMPARE | STICKY_WDATAERR))) sticky |= STICKY_OVERRUN;
    if (summary != nullptr) *summary = sticky;
    return nullptr;
}

// ---- repeated transfers -----------------------------------------------------------------------

errmsg_t Emu_if_pellow::RepeatTransfer(bool write, unsigned count, void* words) {
    if (state != STATE_WIRE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    // The lock keeps a pending batch and the repeated transfer behind it together. With
    // nothing pending the repeated transfer is one request, which the server runs under its
    // lock by itself: locking around it would change nothing.
    const bool locked = EmuTransfersPending();
    int lock = 0;
    if (locked) {
        if (Tracing()) stub_log(stderr, "Nc: emu LockServer %d\n", handle);
        if (client_exports.LockServer != nullptr) lock = client_exports.LockServer(handle) & 0xFF;
    }

    errmsg_t result = nullptr;
    if (is_dead_status(lock)) {
        result = probe_status_text(lock);
    } else {
        if (locked) result = StartQueued(true);
        if (result == nullptr) {
            if (Tracing())
                stub_log(stderr, write ? "Nc: emu RepeatWrite %d %d %s%X:%s\n" : "Nc: emu RepeatRead %d %d %s%X:%s\n",
                         handle, count, "AP", 0xC, write ? "wr" : "rd");
            const void* entry = write ? reinterpret_cast<const void*>(client_exports.RepeatWriteDPAP)
                                      : reinterpret_cast<const void*>(client_exports.RepeatReadDPAP);
            result = NeedEntry(entry);
            if (result == nullptr) {
                const int st = (write ? client_exports.RepeatWriteDPAP(handle, count, REQ_DRW_WRITE, words)
                                      : client_exports.RepeatReadDPAP(handle, count, REQ_DRW_READ, words)) &
                               0xFF;
                ForgetBatchState();  // TAR moved with the words
                NoteAck(st);
                if (is_sticky_status(st)) result = StickyCheck(st);
                else if (repeat_reported(st)) result = probe_status_text(st);
            }
        }
    }
    if (locked) {
        if (Tracing()) stub_log(stderr, "Nc: emu UnlockServer %d\n", handle);
        if (client_exports.UnlockServer != nullptr) client_exports.UnlockServer(handle);
    }
    return result;
}

errmsg_t Emu_if_pellow::EmuRepeatWrite(unsigned count, const std::uint32_t* words) {
    return RepeatTransfer(true, count, const_cast<std::uint32_t*>(words));
}

errmsg_t Emu_if_pellow::EmuRepeatRead(unsigned count, std::uint32_t* words) { return RepeatTransfer(false, count, words); }

// ---- block memory -----------------------------------------------------------------------------

errmsg_t Emu_if_pellow::EmuMemBlock(bool write, std::uint32_t address, std::uint32_t bytes, void* data) {
    if (state != STATE_WIRE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    // The server moves memory through its own core's AP: only when that is the AP in use,
    // and never ahead of a batch still waiting to run.
    if ((write ? client_exports.CMWriteMultiple == nullptr : client_exports.CMReadMultiple == nullptr) || core_index != 0 || ap_index != 0 || pending_reads != 0 || (address & 3) != 0 ||
        (bytes & 3) != 0 || bytes > MEM_BLOCK_BYTES)
        return EMU_STATUS_NOT_SUPPORTED;
    if (bytes == 0) return nullptr;
    // Writes still queued go first, in their order.
    if (EmuTransfersPending())
        if (errmsg_t e = StartQueued(true)) return e;
    if (Tracing())
        stub_log(stderr, write ? "Nc: emu CMWriteMultiple %d 0x%X %u\n" : "Nc: emu CMReadMultiple %d 0x%X %u\n", handle,
                 address, bytes);
    ForgetBatchState();
    const int st = (write ? client_exports.CMWriteMultiple(handle, address, bytes, data)
                          : client_exports.CMReadMultiple(handle, address, bytes, data)) & 0xFF;
    if (st == 0) return nullptr;
    NoteAck(st);
    return probe_status_text(st);
}

// ---- one access at once -----------------------------------------------------------------------

errmsg_t Emu_if_pellow::EmuAccessDPorAP(int direction, int index, std::uint8_t* ack, std::uint32_t* value, int port) {
    if (ack != nullptr) *ack = ACK_OK;
    errmsg_t e = nullptr;
    if (direction == 1) {
        e = EmuQueueWrite(port, index, *value);
        if (e == nullptr) e = EmuStartTransfers(true);
    } else if (direction == 0) {
        e = EmuQueueRead(port, index, value, ack, true, 0);
    } else {
        return nullptr;
    }
    if (e == nullptr && (ack == nullptr || *ack == ACK_OK)) return nullptr;
    std::uint32_t before = 0, after = 0;
    const int st = ClearErrorsTwice(&before, &after, true);
    if (st != 0) return probe_status_text(st);
    if (state == STATE_IN_ERROR) state = STATE_WIRE_CONNECTED;
    // An access that failed stays a fault for the caller even when the clear left a clean
    // CTRL/STAT behind (the probe's clear may itself have removed the sticky bits).
    if (ack != nullptr) *ack = (e != nullptr || (after & CS_ERROR_MASK) || *ack != ACK_OK) ? ACK_FAULT : ACK_OK;
    return nullptr;
}
