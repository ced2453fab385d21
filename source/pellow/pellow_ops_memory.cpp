// Probe-API memory, core-list and connection operations: MEM-AP accesses of 8, 16 and 32
// bits (single, queued and in blocks that respect the TAR auto-increment page), the list of
// cores behind a probe's wire, and the probe and core connections sessions hold.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_ops_shared.h"
#include "source/pellow/xfer_queue.h"

namespace {
constexpr unsigned OW = PELLOW_CHECK_OPEN | PELLOW_CHECK_WIRE;
constexpr std::uint32_t kBlockWords = 1024;  // most words one repeated transfer moves
constexpr std::uint32_t kCSWAutoInc32 = 0x12;

std::uint32_t SizeBits(unsigned size) { return size == 4 ? 2u : size == 2 ? 1u : 0u; }

std::uint32_t LaneShift(std::uint32_t address, unsigned size) {
    return size == 2 ? (address & 2u) * 8 : size == 1 ? (address & 3u) * 8 : 0;
}

// The page block runs restart TAR at. The core table records the page its part number
// suggests (4 KB for most cores), but the wrap belongs to the debug port in front of the
// core, and the same core sits behind ports that wrap at 1 KB: a run trusted to cross a
// 1 KB boundary would land its later words back at the page start. So runs restart TAR at
// every 1 KB, the page every MEM-AP guarantees; the restart goes inside the same probe
// command batch, so it costs a register write rather than an exchange.
constexpr std::uint32_t kGuaranteedTarPage = 1024;
std::uint32_t PageSize(const t_pellow_CoreInfo* entry) {
    const std::uint32_t recorded = entry->TARPageSize != 0 ? entry->TARPageSize : kGuaranteedTarPage;
    return std::min(recorded, kGuaranteedTarPage);
}

// Words that may move from `address` on without leaving its TAR page (at most `words`).
std::uint32_t ChunkInPage(std::uint32_t address, std::uint32_t words, std::uint32_t page) {
    std::uint32_t chunk = std::min(words, kBlockWords);
    std::uint64_t end = static_cast<std::uint64_t>(address - address % page) + page;
    if (address + 4ull * chunk > end) chunk = static_cast<std::uint32_t>((end - address) / 4);
    return chunk;
}

// Single access on a core: checks, addressing rule, then the MEM-AP access.
pellow_status_t CoreAccess(std::uint32_t probe, std::uint32_t core, std::uint32_t address, unsigned size, bool write,
                           std::uint32_t* value) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0;
    pellow_status_t st = pellow_ops::CheckMap(probe, OW, core, &d, &tap, &ap);
    if (st != 0) return st;
    return pellow_ops::MemAccess(probe, d, tap, ap, pellow_CSWBase(&d->Cores[tap][ap]), address, size, write, value);
}

// Opening checks of a block access: the core's mapping, then a byte length that fits 32 bits
// and a buffer whenever there is something to move.
pellow_status_t BlockCheck(std::uint32_t probe, std::uint32_t core, std::uint32_t count, std::uint8_t size,
                           const void* buffer, t_pellow_ProbeDescriptor** d, std::uint32_t* tap, std::uint32_t* ap,
                           std::uint32_t* length) {
    const std::uint64_t total = static_cast<std::uint64_t>(count) * size;
    pellow_status_t st = pellow_ops::CheckMap(probe, OW, core, d, tap, ap);
    if (st != 0) return st;
    if (total > 0xFFFFFFFFu || (total != 0 && buffer == nullptr)) return STATUS_API_INVALID_PARAMETER;
    *length = static_cast<std::uint32_t>(total);
    return STATUS_OK;
}

// One auto-incrementing run of a block access, as the guarded retry repeats it: the run
// sets its own start address first, so an attempt after a fault never continues from where
// the failed one left TAR. A retry also selects the AP and sets CSW again, since clearing a
// sticky error may have gone through another AP or left the probe's SELECT unknown.
template <typename Run>
pellow_status_t RunAt(std::uint32_t probe, std::uint32_t tap, std::uint32_t ap,
                      const t_pellow_CoreInfo* entry, int attempt, std::uint32_t address, Run&& run) {
    const auto t = static_cast<std::uint8_t>(tap);
    pellow_status_t st = STATUS_OK;
    if (attempt > 0) {
        st = pellow_CMWriteDPAP(probe, t, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap));
        if (st == 0) st = pellow_CMWriteDPAP(probe, t, PELLOW_REG_AP_CSW_W, pellow_CSWBase(entry) | kCSWAutoInc32);
        if (st != 0) return st;
    }
    st = pellow_CMWriteDPAP(probe, t, PELLOW_REG_AP_TAR_W, address);
    return st != 0 ? st : run();
}

// Whole words through the driver's queued block run, for kinds that have one: each attempt
// starts with SELECT, CSW and TAR at the first word the driver confirmed not (the whole run
// after a failure), so a retry never trusts where the failed run left TAR. Exactly one of
// read_words and write_words is given.
pellow_status_t QueuedBlock(std::uint32_t probe, std::uint32_t core, std::uint32_t address, std::uint32_t words,
                            std::uint32_t* read_words, const std::uint32_t* write_words) {
    std::uint32_t done = 0;
    pellow_status_t st = pellow_Guarded(probe, core, [&]() -> pellow_status_t {
        t_pellow_ProbeDescriptor* d;
        std::uint32_t tap = 0, ap = 0;
        pellow_status_t s = pellow_ops::CheckMap(probe, OW, core, &d, &tap, &ap);
        if (s != 0) return s;
        const t_pellow_CoreInfo* entry = &d->Cores[tap][ap];
        std::uint32_t moved = 0;
        s = PELLOW_DISPATCH(d, CMMemBlock, tap, pellow_SelectValue(ap), pellow_CSWBase(entry) | kCSWAutoInc32,
                            address + 4u * done, PageSize(entry), words - done,
                            read_words ? read_words + done : nullptr, write_words ? write_words + done : nullptr,
                            &moved);
        done += moved;
        // A run that failed before its first answer may or may not have reached SELECT.
        d->SelectedDAP = (s == 0 || moved != 0) ? pellow_ops::CoreOf(d, tap, ap) : pellow_ops::kNoCore;
        return s;
    });
    return st;
}

// True when the probe's driver moves whole blocks in one queued run.
bool HasQueuedBlock(const t_pellow_ProbeDescriptor* d) { return pellow_DriverFor(d)->CMMemBlock != nullptr; }

// Single write of a T-sized item (its width is the access size).
template <typename T>
pellow_status_t CoreWrite(std::uint32_t probe, std::uint32_t core, std::uint32_t address, T value) {
    std::uint32_t v = value;
    return CoreAccess(probe, core, address, sizeof(T), true, &v);
}

// Single read of a T-sized item; `value` may be null, else it gets the item (0 on failure).
template <typename T>
pellow_status_t CoreRead(std::uint32_t probe, std::uint32_t core, std::uint32_t address, T* value) {
    std::uint32_t v = 0;
    pellow_status_t st = CoreAccess(probe, core, address, sizeof(T), false, &v);
    if (value) *value = static_cast<T>(v);
    return st;
}
}  // namespace

// ---- Shared MEM-AP access ---------------------------------------------------------------

namespace pellow_ops {

pellow_status_t MemAccess(std::uint32_t probe, t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t ap,
                          std::uint32_t csw_base, std::uint32_t address, unsigned size, bool write,
                          std::uint32_t* value) {
    const std::uint32_t shift = LaneShift(address, size);
    const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    pellow_status_t st = Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap));
    if (st == 0) d->SelectedDAP = CoreOf(d, tap, ap);
    if (st == 0) st = Write(probe, d, tap, PELLOW_REG_AP_CSW_W, csw_base | SizeBits(size));
    if (st == 0) st = Write(probe, d, tap, PELLOW_REG_AP_TAR_W, size == 2 ? address & ~1u : address);
    if (write) {
        if (st == 0) st = Write(probe, d, tap, PELLOW_REG_AP_DRW_W, (*value & mask) << shift);
    } else {
        std::uint32_t word = 0;
        if (st == 0) st = Read(probe, d, tap, PELLOW_REG_AP_DRW_R, &word);
        *value = st == 0 ? (word >> shift) & mask : 0;
    }
    if (st == 0) st = pellow_JTAGStickyCheck(probe, ClearCore(d, tap), st);
    return st;
}

}  // namespace pellow_ops

// ---- Single accesses --------------------------------------------------------------------

pellow_status_t pellow_CMMemWrite32(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                    std::uint32_t value) {
    return CoreWrite(probe, core, address, value);
}

pellow_status_t pellow_CMMemWrite16(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                    std::uint16_t value) {
    return CoreWrite(probe, core, address, value);
}

pellow_status_t pellow_CMMemWrite8(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                   std::uint8_t value) {
    return CoreWrite(probe, core, address, value);
}

pellow_status_t pellow_CMMemRead32(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                   std::uint32_t* value) {
    return CoreRead(probe, core, address, value);
}

pellow_status_t pellow_CMMemRead16(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                   std::uint16_t* value) {
    return CoreRead(probe, core, address, value);
}

pellow_status_t pellow_CMMemRead8(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                  std::uint8_t* value) {
    return CoreRead(probe, core, address, value);
}

// ---- Queued writes ----------------------------------------------------------------------

namespace {
// Appends what a single write would do; the value stays on the low lane and TAR takes the
// address unchanged (the command-language callers pass word addresses).
pellow_status_t QueueWrite(std::uint32_t probe, std::uint32_t core, std::uint32_t address, unsigned size,
                           std::uint32_t value) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0;
    pellow_status_t st = pellow_ops::CheckMap(probe, OW, core, &d, &tap, &ap);
    if (st != 0) return st;
    st = pellow_CMQueueWriteDPAP(probe, core, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap));
    if (st != 0) return st;
    d->SelectedDAP = static_cast<std::uint16_t>(core);
    st = pellow_CMQueueWriteDPAP(probe, core, PELLOW_REG_AP_CSW_W, pellow_CSWBase(&d->Cores[tap][ap]) | SizeBits(size));
    if (st == 0) st = pellow_CMQueueWriteDPAP(probe, core, PELLOW_REG_AP_TAR_W, address);
    if (st == 0) st = pellow_CMQueueWriteDPAP(probe, core, PELLOW_REG_AP_DRW_W, value);
    return st;
}
}  // namespace

pellow_status_t pellow_CMQueueMemWrite32(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                         std::uint32_t value) {
    return QueueWrite(probe, core, address, 4, value);
}

pellow_status_t pellow_CMQueueMemWrite16(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                         std::uint16_t value) {
    return QueueWrite(probe, core, address, 2, value);
}

pellow_status_t pellow_CMQueueMemWrite8(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                        std::uint8_t value) {
    return QueueWrite(probe, core, address, 1, value);
}

// ---- Block accesses ---------------------------------------------------------------------

pellow_status_t pellow_CMReadMultiple(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                      std::uint32_t count, std::uint8_t size, std::uint8_t* out) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0, length = 0;
    pellow_status_t st = BlockCheck(probe, core, count, size, out, &d, &tap, &ap, &length);
    if (st != 0) return st;
    if (length == 0) return STATUS_OK;
    if (HasQueuedBlock(d)) {
        // Head and tail bytes as single word reads, the words between in one queued run.
        if ((address & 3u) != 0) {
            std::uint32_t word = 0;
            st = pellow_CMMemRead32(probe, core, address & ~3u, &word);
            if (st != 0) return st;
            const std::uint32_t lane = address & 3u;
            const std::uint32_t n = std::min(4u - lane, length);
            std::memcpy(out, reinterpret_cast<const std::uint8_t*>(&word) + lane, n);
            out += n;
            length -= n;
            address = (address & ~3u) + 4;
        }
        if (length == 0) return STATUS_OK;
        const std::uint32_t words = length / 4;
        if (words != 0) {
            std::vector<std::uint32_t> buffer(words);
            st = QueuedBlock(probe, core, address, words, buffer.data(), nullptr);
            if (st == 0) st = pellow_JTAGStickyCheck(probe, core, st);
            if (st != 0) return st;
            std::memcpy(out, buffer.data(), 4u * words);
            out += 4u * words;
            address += 4u * words;
        }
        if ((length & 3u) != 0) {
            std::uint32_t word = 0;
            st = pellow_CMMemRead32(probe, core, address, &word);
            if (st != 0) return st;
            std::memcpy(out, &word, length & 3u);
        }
        return STATUS_OK;
    }

    const t_pellow_CoreInfo* entry = &d->Cores[tap][ap];
    const std::uint32_t page = PageSize(entry);

    st = pellow_ops::Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap));
    if (st != 0) return st;
    d->SelectedDAP = static_cast<std::uint16_t>(core);

    // Head: the bytes up to the first word boundary.
    if ((address & 3u) != 0) {
        std::uint32_t word = 0;
        st = pellow_CMMemRead32(probe, core, address & ~3u, &word);
        if (st != 0) return st;
        std::uint32_t lane = address & 3u;
        std::uint32_t n = std::min(4u - lane, length);
        std::uint8_t bytes[4];
        std::memcpy(bytes, &word, 4);
        std::memcpy(out, bytes + lane, n);
        out += n;
        length -= n;
        address = (address & ~3u) + 4;
    }
    if (length == 0) return STATUS_OK;

    // Body: whole words with auto-increment, one TAR write per chunk inside the page.
    st = pellow_ops::Write(probe, d, tap, PELLOW_REG_AP_CSW_W, pellow_CSWBase(entry) | kCSWAutoInc32);
    if (st != 0) return st;
    const std::uint32_t tail = length & 3u;
    std::uint32_t words = length / 4;
    std::uint32_t buffer[kBlockWords];
    while (words > 0) {
        const std::uint32_t chunk = ChunkInPage(address, words, page);
        int attempt = 0;
        st = pellow_Guarded(probe, core, [&] {
            return RunAt(probe, tap, ap, entry, attempt++, address, [&] {
                return pellow_CMRepeatReadDPAP(probe, core, chunk, PELLOW_REG_AP_DRW_R, buffer);
            });
        });
        if (st != 0) return st;
        std::memcpy(out, buffer, 4u * chunk);
        out += 4u * chunk;
        address += 4u * chunk;
        words -= chunk;
    }
    st = pellow_JTAGStickyCheck(probe, core, st);
    if (st != 0) return st;

    // Tail: the bytes after the last whole word.
    if (tail != 0) {
        std::uint32_t word = 0;
        st = pellow_CMMemRead32(probe, core, address, &word);
        if (st != 0) return st;
        std::memcpy(out, &word, tail);
    }
    return STATUS_OK;
}

pellow_status_t pellow_CMWriteMultiple(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                       std::uint32_t count, std::uint8_t size, const std::uint8_t* in) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0, length = 0;
    pellow_status_t st = BlockCheck(probe, core, count, size, in, &d, &tap, &ap, &length);
    if (st != 0) return st;
    if (length == 0) return STATUS_OK;

    const std::uint32_t end = address + length;
    const unsigned width = ((address | end) & 1u) ? 1u : ((address | end) & 2u) ? 2u : 4u;
    if (width == 1) {
        for (std::uint32_t i = 0; i < length && st == 0; ++i) st = pellow_CMMemWrite8(probe, core, address + i, in[i]);
        return st;
    }
    if (width == 2) {
        for (std::uint32_t i = 0; i < length / 2 && st == 0; ++i) {
            auto v = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
            st = pellow_CMMemWrite16(probe, core, address + 2 * i, v);
        }
        return st;
    }

    if (HasQueuedBlock(d)) {
        std::vector<std::uint32_t> buffer(length / 4);
        std::memcpy(buffer.data(), in, length);
        st = QueuedBlock(probe, core, address, length / 4, nullptr, buffer.data());
        return st != 0 ? st : pellow_JTAGStickyCheck(probe, core, st);
    }

    // Whole words: like the read body, one TAR write per chunk inside the page.
    const t_pellow_CoreInfo* entry = &d->Cores[tap][ap];
    const std::uint32_t page = PageSize(entry);
    st = pellow_ops::Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap));
    if (st != 0) return st;
    d->SelectedDAP = static_cast<std::uint16_t>(core);
    st = pellow_ops::Write(probe, d, tap, PELLOW_REG_AP_CSW_W, pellow_CSWBase(entry) | kCSWAutoInc32);
    if (st != 0) return st;
    std::uint32_t words = length / 4;
    std::uint32_t buffer[kBlockWords];
    while (words > 0) {
        const std::uint32_t chunk = ChunkInPage(address, words, page);
        std::memcpy(buffer, in, 4u * chunk);
        int attempt = 0;
        st = pellow_Guarded(probe, core, [&] {
            return RunAt(probe, tap, ap, entry, attempt++, address, [&] {
                return pellow_CMRepeatWriteDPAP(probe, core, chunk, PELLOW_REG_AP_DRW_W, buffer);
            });
        });
        if (st != 0) return st;
        in += 4u * chunk;
        address += 4u * chunk;
        words -= chunk;
    }
    return pellow_JTAGStickyCheck(probe, core, st);
}

// ---- Core list --------------------------------------------------------------------------

namespace {

// Appends one line to the core-list text, never past its end.
void Append(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(char* text, const char* format, ...) {
    if (text == nullptr) return;
    std::size_t used = std::strlen(text);
    if (used + 1 >= PELLOW_CORELIST_TEXT_SIZE) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, PELLOW_CORELIST_TEXT_SIZE - used, format, args);
    va_end(args);
}

void CoreLine(char* text, std::uint32_t tap, std::uint32_t idcode, std::uint32_t core, const char* name,
              std::uint32_t idr, std::uint32_t base, bool exclusive) {
    char apid[16];
    std::snprintf(apid, sizeof apid, "%8.8X", idr);
    Append(text, exclusive ? "TAP%2d: %8.8X Core%2d: %-3s APID: %-8s ROM Table: %08X*\n"
                           : "TAP%2d: %8.8X Core%2d: %-3s APID: %-8s ROM Table: %08X\n",
           static_cast<int>(tap), idcode, static_cast<int>(core), name, apid, base);
}

void APLine(char* text, std::uint32_t tap, std::uint32_t idcode, std::uint32_t ap_index, std::uint32_t idr,
            std::uint32_t base) {
    char apid[16];
    std::snprintf(apid, sizeof apid, "%8.8X", idr);
    Append(text, "TAP%2d: %8.8X AP  %2d: %-3s APID: %-8s ROM Table: %08X\n", static_cast<int>(tap), idcode,
           static_cast<int>(ap_index), "   ", apid, base);
}

void StoreRecord(t_pellow_CoreInfo* e, const pellow_APRecord_t& r) {
    e->APIDR = r.IDR;
    e->TAPIDCODE = r.TAPIDCode;
    e->APIndex = static_cast<std::uint8_t>(r.APIndex);
    e->PartNumber = r.PartNumber;
    e->CSWTemplate = r.CSWTemplate;
    e->ROMTableBase = r.ROMTableBase;
    if (e->TARPageSize == 0) {
        switch (r.PartNumber) {
            case 0xC20: case 0xC27: case 0xC60: case 0xD20: case 0xD21: e->TARPageSize = 1024; break;
            default: e->TARPageSize = 4096; break;
        }
    }
}

}  // namespace

pellow_status_t pellow_CoreList(std::uint32_t probe, std::uint8_t* tap_count, char* text) {
    if (text) text[0] = '\0';
    if (tap_count) *tap_count = 0;
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_OPEN, &d);
    if (st != 0) return st;

    // 1-2. The TAPs of the wire and their IDCODEs.
    std::uint32_t taps = d->CoresConfigured ? d->NumTAPs : 0;
    std::uint32_t idcodes[PELLOW_MAX_TAPS] = {};
    if (d->WireProtocol == 1) {
        if (!d->CoresConfigured) {
            std::uint8_t n = 0;
            st = PELLOW_DISPATCH(d, CoreConfig, &n);
            if (st != 0) return st;
            taps = n;
        }
        std::uint8_t n = 0;
        st = PELLOW_DISPATCH(d, TAPReadIDCodes, &n, idcodes);
        if (st != 0) return st;
    } else {
        st = PELLOW_DISPATCH(d, TAPReadIDCode, 0, &idcodes[0]);
        if (st != 0) return st;
        taps = 1;
        d->NumTAPs = 1;
        d->CoresConfigured = 1;
    }
    taps = std::min(taps, PELLOW_MAX_TAPS);
    const bool single = pellow_ops::SingleTap(d);

    if (d->APsFound != 0) {
        // 3. The last scan's results stand.
        for (std::uint32_t t = 0; t < taps && text; ++t) {
            std::uint32_t taken = 0;
            for (std::uint32_t j = 0; j < PELLOW_MAX_AP_SLOTS && taken < d->APsFound; ++j) {
                const t_pellow_CoreInfo& e = d->Cores[t][j];
                if (const char* name = pellow_CoreName(e.PartNumber)) {
                    ++taken;
                    CoreLine(text, t, idcodes[t], single ? e.APIndex : 0, name, e.APIDR, e.ROMTableBase,
                             e.Priority == 0 && e.ConnectionCount > 0);
                } else if (e.APIDR != 0) {
                    ++taken;
                    if (pellow_APListSwitch) APLine(text, t, idcodes[t], e.APIndex, e.APIDR, e.ROMTableBase);
                }
            }
        }
        if (tap_count) *tap_count = static_cast<std::uint8_t>(taps);
        return STATUS_OK;
    }

    // 4. Scan the APs of every TAP and keep the first four records of each.
    static pellow_APRecord_t records[PELLOW_AP_RECORDS];
    for (std::uint32_t t = 0; t < taps; ++t) {
        pellow_CMInitAPDP(probe, t, nullptr);
        std::memset(records, 0, sizeof records);
        std::uint8_t found = 0;
        st = pellow_ScanAPs(probe, static_cast<std::uint8_t>(t), &found, records);
        d = pellow_GetProbe(probe);
        if (d == nullptr) return st != 0 ? st : static_cast<pellow_status_t>(PROBE_TERMINATED);
        d->APsFound = found;
        if ((found == 0 || st != 0) && d->WireProtocol == 1 && t > 0) st = STATUS_OK;
        if (st != 0) continue;
        std::uint32_t taken = 0;
        for (std::uint32_t j = 0; j < PELLOW_MAX_AP_SLOTS && taken < d->APsFound; ++j) {
            const pellow_APRecord_t& r = records[j];
            t_pellow_CoreInfo* e = &d->Cores[t][j];
            if (const char* name = pellow_CoreName(r.PartNumber)) {
                ++taken;
                CoreLine(text, t, idcodes[t], single ? r.APIndex : 0, name, r.IDR, r.ROMTableBase, e->Priority == 0);
                StoreRecord(e, r);
            } else if (r.IDR != 0) {
                ++taken;
                if (pellow_APListSwitch) APLine(text, t, idcodes[t], r.APIndex, r.IDR, r.ROMTableBase);
                StoreRecord(e, r);
            }
        }
    }
    if (tap_count) *tap_count = static_cast<std::uint8_t>(taps);
    return st;
}

// ---- Connections ------------------------------------------------------------------------

pellow_status_t pellow_ConnectProbeCore(std::uint32_t probe, std::int32_t core, std::uint8_t priority,
                                        std::uint32_t, std::uint32_t) {
    if (probe > PELLOW_MAX_PROBES) return PROBE_INVALIDINDEX;
    if (probe == 0 || pellow_GetProbe(probe) == nullptr) {
        pellow_ProbeEnumerate(nullptr, nullptr);
        if (probe == 0) {
            pellow_status_t st = pellow_ProbeFindFirst(&probe);
            if (st != 0) return st;
            if (probe > PELLOW_MAX_PROBES) return PROBE_INVALIDINDEX;
        }
        if (pellow_GetProbe(probe) == nullptr) return pellow_CheckProbeIndex(probe);
    }
    pellow_status_t st = pellow_CheckProbeIndex(probe);
    if (st != 0) return st;
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (!d->IsOpen) {
        st = pellow_ProbeOpen(nullptr, probe);
        if (st != 0) return st;
    }
    if (core == -1) return STATUS_OK;
    if (core < 0) return CORE_INVALIDINDEX;

    const bool connect_wire = !d->WireConnected;
    if (connect_wire) {
        st = d->WireProtocol == 1 ? pellow_WireJTAGConnect(probe, 0) : pellow_WireSWDConnect(probe, 0, 0, 0, nullptr);
        if (st == 0) st = pellow_CoreConfig(probe, nullptr);
        if (st != 0) return st;
    }
    // The addressing rule once the wire and its TAPs are known, with the table's bounds.
    std::uint32_t tap = 0, ap = 0;
    st = pellow_MapCore(d, static_cast<std::uint32_t>(core), &tap, &ap);
    if (st != 0) return st;
    std::uint32_t idcode = 0;
    st = pellow_TAPReadIDCode(probe, static_cast<std::uint32_t>(core), &idcode);
    if (st != 0) return st;
    // The core table's AP data (IDR, part number, CSW template, TAR page size) as the core
    // list records it, so that block transfers use the core's real page from the first
    // request. A failed scan keeps the defaults; the connection stands.
    if (d->APsFound == 0) {
        pellow_CoreList(probe, nullptr, nullptr);
        d = pellow_GetProbe(probe);
        if (d == nullptr) return PROBE_TERMINATED;
    }
    // A wire this call brought up has an unpowered DP: power it and prepare the core's AP,
    // so that the session's first memory request reaches the target. A failure here shows
    // up again, with its own status, on that request.
    if (connect_wire) pellow_CMInitAPDP(probe, static_cast<std::uint32_t>(core), nullptr);

    t_pellow_CoreInfo* e = &d->Cores[tap][ap];
    if (priority == 0) {
        if (d->ReferenceCount != 0 && e->Priority == 0) return CORE_PRIORITY0TAKEN;
        e->Priority = 0;
    } else if (priority < e->Priority) {
        e->Priority = priority;
    }
    d->ReferenceCount += 1;
    e->ConnectionCount += 1;
    if (XferQueueStore_t* q = XferQueue_ForProbe(probe)) {
        if (XferQueue_FindSlot(q) < 0) XferQueue_Create(q, XFERQUEUE_DEFAULT_CAPACITY);
    }
    e->TAPIDCODE = idcode;
    // Comparators given back while the wire was down are still armed on the target: the wire
    // is up again, so they are disarmed before this connection's holder lets the core run.
    pellow_DwtDisarmPending(probe);
    return STATUS_OK;
}

pellow_status_t pellow_ReleaseProbeCore(std::uint32_t probe, std::int32_t core, bool keep_open) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, &d);
    if (st != 0) return st;
    std::uint32_t tap = 0, ap = 0;
    if (core < -1) return CORE_INVALIDINDEX;
    if (core >= 0 && (st = pellow_MapCore(d, static_cast<std::uint32_t>(core), &tap, &ap)) != 0) return st;

    if (d->ReferenceCount == 0) {
        if (keep_open) return core == -1 ? STATUS_OK : static_cast<pellow_status_t>(CORE_NOTCONNECTED);
        pellow_ProbeClose(probe);
        return PROBE_NOTOPEN;
    }
    // The probe alone was connected without a count: there is none of its own to lower, and
    // the core connections counted are other holders'.
    if (core == -1) return STATUS_OK;
    t_pellow_CoreInfo* e = &d->Cores[tap][ap];
    // A core nobody holds releases nothing: the probe's count stays as it is.
    if (e->ConnectionCount <= 0) return CORE_NOTCONNECTED;
    d->ReferenceCount -= 1;
    e->ConnectionCount -= 1;
    if (d->ReferenceCount == 0 && !keep_open) {
        st = pellow_ProbeClose(probe);
        return st != 0 ? st : static_cast<pellow_status_t>(PROBE_NOTOPEN);
    }
    e->Priority = 0xFF;
    if (XferQueueStore_t* q = XferQueue_ForProbe(probe)) XferQueue_Release(q);
    return STATUS_OK;
}

pellow_status_t pellow_DisconnectProbeCore(std::uint32_t probe, std::int32_t core, std::uint32_t) {
    return pellow_ReleaseProbeCore(probe, core, false);
}

void pellow_SetCorePriority(std::uint32_t probe, std::uint32_t core, std::uint8_t priority) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES) return;
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (!pellow_CoreTableKept(d)) return;
    if (t_pellow_CoreInfo* e = pellow_CoreEntry(d, core)) e->Priority = priority;
}
