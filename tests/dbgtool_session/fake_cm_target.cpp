// The scripted session-object layer (see fake_cm_target.h).
#include "dbgtool_session/fake_cm_target.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The whole state of the layer: a test sets the answers here before a script runs and reads the
// recorded calls afterwards. The functions below do not look into the chip pointer they are given,
// so there is one state however many chips a caller has.
fake_cm_t fake_cm;

namespace {

// Stand-ins for the chip object and the programmers: only their addresses are used.
char g_chip_token;
// One byte per programmer. The offset into this array is the programmer's index, so area entries
// must use indexes 0 to 7.
char g_program_tokens[8];

// The result is a handle and does not point to a real Flash_program, so it must not be
// dereferenced. index_of turns it back by subtracting the array's start.
Flash_program* program_of(int index) { return reinterpret_cast<Flash_program*>(&g_program_tokens[index]); }

int index_of(Flash_program* program) {
    return static_cast<int>(reinterpret_cast<char*>(program) - g_program_tokens);
}

cm_area_t area_of(const fake_area_t& a, bool is_default) {
    return cm_area_t{program_of(a.program), a.name, a.base, a.size, a.driver, is_default};
}

// Finds the first area in list order that shares a byte with start up to, but not including, end.
// With an area of 0x1000 bytes at 0x1000, start 0x1FFF matches and 0x2000 does not. The sums are
// 64 bits wide so that an area ending at 2^32 does not wrap to 0.
const fake_area_t* overlapping(std::uint64_t start, std::uint64_t end) {
    for (const fake_area_t& a : fake_cm.areas)
        if (start < static_cast<std::uint64_t>(a.base) + a.size && a.base < end) return &a;
    return nullptr;
}

}  // namespace

// Replaces the state as a whole, so recorded calls, queued accesses, the event callback and the
// scripted errors all go back to their defaults together.
void fake_cm_reset() { fake_cm = fake_cm_t{}; }

// Gives a non-null pointer for code that tests whether a chip is present.
Chip_supp* fake_chip() { return reinterpret_cast<Chip_supp*>(&g_chip_token); }

void cm_target_chip_view(Chip_supp*, cm_chip_view_t* view) { *view = fake_cm.view; }

std::string cm_target_xtal_pll(Chip_supp*) { return "xtal 12000 kHz"; }

errmsg_t cm_target_probe_list(Chip_supp*, bool swv, int* count, std::string* text) {
    *count = 1;
    *text = swv ? "0. swv probe" : "0. probe";
    return nullptr;
}

bool cm_target_attach_only(Chip_supp*) { return fake_cm.attach; }
bool cm_target_is_stopped(Chip_supp*) { return fake_cm.stopped; }
bool cm_target_running_mem(Chip_supp*) { return fake_cm.running_mem; }

// Counts the attempt even when an error is scripted, so a test can tell a failed reset from one
// that was not tried.
errmsg_t cm_target_reset(Chip_supp*, bool) {
    fake_cm.resets++;
    return fake_cm.reset_error;
}

// Visits the areas in list order until fn returns false.
void cm_target_areas(Chip_supp*, cm_area_fn fn, void* context) {
    for (std::size_t i = 0; i < fake_cm.areas.size(); ++i)
        if (!fn(area_of(fake_cm.areas[i], static_cast<int>(i) == fake_cm.default_area), context)) break;
}

// Leaves *area untouched when there are no areas. Otherwise default_area must be a valid index,
// because it is used without a range check.
bool cm_target_default_area(Chip_supp*, cm_area_t* area) {
    if (fake_cm.areas.empty()) return false;
    *area = area_of(fake_cm.areas[fake_cm.default_area], true);
    return true;
}

// A partial overlap is enough here, whereas cm_target_program_for also refuses a range that runs
// past the area's end. A length of 0 at an area's base finds nothing, since base < end then fails.
bool cm_target_find_area(Chip_supp*, std::uint32_t address, std::uint32_t length, cm_area_t* area) {
    const fake_area_t* a = overlapping(address, static_cast<std::uint64_t>(address) + length);
    if (a == nullptr) return false;
    *area = area_of(*a, a == &fake_cm.areas[fake_cm.default_area]);
    return true;
}

Flash_program* cm_target_program_for(Chip_supp*, std::uint32_t address, std::uint32_t length) {
    if (fake_cm.areas.empty()) return nullptr;
    // CM_DEFAULT_AREA is a marker and not an address, so it is handled before the search.
    if (address == CM_DEFAULT_AREA) return program_of(fake_cm.areas[fake_cm.default_area].program);
    // A length of 0 is looked up as one byte, which turns the call into a question about the
    // address itself.
    std::uint64_t end = static_cast<std::uint64_t>(address) + (length == 0 ? 1 : length);
    const fake_area_t* a = overlapping(address, end);
    // With an area from 0x1000 to 0x1FFF, a range of 0x200 bytes at 0x1F00 ends at 0x2100, past
    // the area's end at 0x2000, and gets no programmer.
    if (a == nullptr || static_cast<std::uint64_t>(a->base) + a->size < end) return nullptr;
    return program_of(a->program);
}

errmsg_t cm_target_open(Chip_supp*, Flash_program* program) {
    // Counted before the error check, so failed attempts are included. The open programmer changes
    // only on success.
    fake_cm.opens++;
    if (fake_cm.open_error != nullptr) return fake_cm.open_error;
    fake_cm.open_program = index_of(program);
    return nullptr;
}

errmsg_t cm_target_end_current(Chip_supp*) {
    // An end with nothing open is not counted. The programmer is marked closed even if end_error
    // is returned.
    if (fake_cm.open_program >= 0) fake_cm.ends++;
    fake_cm.open_program = -1;
    return fake_cm.end_error;
}

// With nothing open, open_program is -1, which no handle maps to, so the answer is false.
bool cm_target_is_open_at(Chip_supp* chip, std::uint32_t address) {
    Flash_program* p = cm_target_program_for(chip, address, 1);
    return p != nullptr && index_of(p) == fake_cm.open_program;
}

void cm_target_driver_view(Flash_program* program, cm_driver_view_t* view) {
    int i = index_of(program);
    *view = cm_driver_view_t{i == 0 ? "drv0.elf" : "drv1.elf", 0x1000u * static_cast<unsigned>(i), 0x1000};
}

errmsg_t cm_target_driver_params(Flash_program* program, flash_params_t* params) {
    // The second programmer's parameters cannot be read.
    if (index_of(program) != 0) return "Ef(44): Flash driver version is unknown.";
    *params = flash_params_t{};
    params->page_size = 256;
    // Taken from the script state, so a test can choose which byte value counts as erased flash.
    params->empty_val = fake_cm.empty_val;
    params->has_verify = true;
    return nullptr;
}

// Sectors are 0x400 bytes, so the low ten bits are the offset. Address 0x7FF gives start 0x400 and
// index 1, and that sector, 0x400 to 0x7FF, is the locked one.
bool cm_target_sector_at(Flash_program*, std::uint32_t address, std::uint32_t* size, std::uint32_t* start,
                         std::uint32_t* index, bool* locked) {
    *size = 0x400;
    *start = address & ~0x3FFu;
    *index = address / 0x400;
    *locked = *index == 1;
    return true;
}

namespace {

// Declared apart from its definition because GCC does not take the attribute on a definition in
// this position. It makes the compiler check the arguments against the format.
std::string call_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string call_text(const char* format, ...) {
    // vsnprintf cuts a longer text at 159 characters and still terminates it, so a very long path
    // is recorded shortened.
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

errmsg_t cm_target_flash_program(Chip_supp*, Flash_program* program, std::uint32_t address, std::uint32_t length,
                                 const std::uint8_t* data, bool verify, bool no_erase) {
    // The length is written in decimal here but in hex for erase and blank check; expected strings
    // in tests have to follow that.
    fake_cm.flash_calls.push_back(call_text("program %d 0x%X %u verify=%d noerase=%d", index_of(program), address,
                                            length, verify, no_erase));
    fake_cm.programmed.assign(data, data + length);
    // The address of the caller's buffer, kept to show which buffer was handed over. The buffer
    // may be gone after the call, so the contents should be read from the copy in programmed.
    fake_cm.programmed_from = data;
    return fake_cm.flash_error;
}

errmsg_t cm_target_flash_erase(Chip_supp*, Flash_program* program, std::uint32_t address, std::uint32_t length) {
    fake_cm.flash_calls.push_back(call_text("erase %d 0x%X 0x%X", index_of(program), address, length));
    return fake_cm.flash_error;
}

errmsg_t cm_target_flash_erase_all(Chip_supp*, Flash_program* program, bool mass) {
    fake_cm.flash_calls.push_back(call_text("eraseall %d mass=%d", index_of(program), mass));
    return fake_cm.flash_error;
}

errmsg_t cm_target_flash_blank_check(Chip_supp*, Flash_program* program, std::uint32_t address,
                                     std::uint32_t length) {
    fake_cm.flash_calls.push_back(call_text("blankcheck %d 0x%X 0x%X", index_of(program), address, length));
    return fake_cm.flash_error;
}

// There is one slot, so a later callback replaces the earlier one.
void cm_target_set_event_callback(Chip_supp*, mem_event_fn_t fn) { fake_cm.event_callback = fn; }

// Compares like the MEM-AP: the first differing word raises event 17 with its address.
errmsg_t cm_target_mem_verify(Chip_supp*, std::uint32_t address, std::uint16_t count, const void* expected) {
    // The count is in words. Recording it per call shows how a caller divided a long verify.
    fake_cm.verify_counts.push_back(count);
    const auto* want = static_cast<const std::uint8_t*>(expected);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Computed in 64 bits so that a range near the top of the address space runs past 2^32
        // instead of wrapping to 0.
        const std::uint64_t at = static_cast<std::uint64_t>(address) + 4ull * i;
        // A word not wholly inside the RAM compares as 0xFFFFFFFF.
        std::uint8_t have[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (at >= fake_cm.memory_base && at + 4 <= fake_cm.memory_base + fake_cm.memory.size())
            std::memcpy(have, &fake_cm.memory[at - fake_cm.memory_base], 4);
        if (std::memcmp(have, want + 4ull * i, 4) != 0) {
            int value = 0;
            std::memcpy(&value, have, 4);
            // The event is the only sign of a difference: the function returns null for equal and
            // unequal memory alike, so a caller without a callback cannot tell them apart.
            if (fake_cm.event_callback != nullptr)
                fake_cm.event_callback(Mem_ap::EVENT_VERIFY_MISMATCH, static_cast<std::uint32_t>(at), &value, 4);
            return nullptr;
        }
    }
    return nullptr;
}

// The value, the fault flag and the error are independent: a word inside the RAM is delivered even
// when a fault or an error is scripted, and one outside reads 0xFFFFFFFF.
errmsg_t cm_target_mem_read_word(Chip_supp*, std::uint32_t address, std::uint32_t* value, bool* fault) {
    *value = 0xFFFFFFFFu;
    *fault = fake_cm.read_fault;
    if (address >= fake_cm.memory_base && address - fake_cm.memory_base + 4 <= fake_cm.memory.size())
        std::memcpy(value, &fake_cm.memory[address - fake_cm.memory_base], 4);
    return fake_cm.read_error;
}

namespace {

// All n bytes must lie inside. A block that crosses the end of the RAM counts as outside, so a
// read of it gives 0xFF throughout, not a partial copy.
bool in_memory(std::uint64_t address, std::uint64_t n) {
    return address >= fake_cm.memory_base && address - fake_cm.memory_base + n <= fake_cm.memory.size();
}

}  // namespace

errmsg_t cm_target_mem_read(Chip_supp*, std::uint32_t address, std::uint16_t count, std::uint8_t size, void* dest) {
    // Recorded before anything else, so a call that fails by script is still seen. The destination
    // is filled in that case too.
    fake_cm.mem_calls.push_back(fake_mem_call_t{'r', address, count, size});
    const std::uint64_t n = static_cast<std::uint64_t>(count) * size;
    if (in_memory(address, n))
        std::memcpy(dest, &fake_cm.memory[address - fake_cm.memory_base], n);
    else
        std::memset(dest, 0xFF, n);
    return fake_cm.block_error;
}

errmsg_t cm_target_mem_write(Chip_supp*, std::uint32_t address, std::uint16_t count, std::uint8_t size,
                             const void* src) {
    fake_cm.mem_calls.push_back(fake_mem_call_t{'w', address, count, size});
    const std::uint64_t n = static_cast<std::uint64_t>(count) * size;
    // A scripted error keeps the memory unchanged. A write outside the RAM is dropped but still
    // reports success.
    if (fake_cm.block_error == nullptr && in_memory(address, n))
        std::memcpy(&fake_cm.memory[address - fake_cm.memory_base], src, n);
    return fake_cm.block_error;
}

namespace {

// Refuses once the queue already holds queue_error_after accesses, reads and writes together. With
// 2, two are accepted and the third fails; a flush empties the queue and the count starts again.
// While queue_error is null nothing is refused.
errmsg_t queue_answer() {
    return fake_cm.queued.size() >= fake_cm.queue_error_after ? fake_cm.queue_error : nullptr;
}

}  // namespace

errmsg_t cm_target_mem_queue_write_word(Chip_supp*, std::uint32_t address, std::uint32_t value) {
    if (errmsg_t e = queue_answer()) return e;
    fake_cm.queued.push_back({true, address, value, nullptr});
    return nullptr;
}

// Nothing is read yet: dest is kept and written by the flush. The caller's storage must stay alive
// and in place until then.
errmsg_t cm_target_mem_queue_read_word(Chip_supp*, std::uint32_t address, std::uint32_t* dest) {
    if (errmsg_t e = queue_answer()) return e;
    fake_cm.queued.push_back({false, address, 0, dest});
    return nullptr;
}

// Runs the queue in order against the memory; a failed batch stores nothing.
errmsg_t cm_target_mem_flush(Chip_supp*, bool* fault) {
    ++fake_cm.flushes;
    *fault = fake_cm.flush_fault;
    if (fake_cm.flush_error == nullptr) {
        // Order matters: a read queued after a write to the same address sees the new value. A
        // scripted fault flag does not stop the transfers.
        for (const auto& q : fake_cm.queued) {
            // A queued read outside the RAM leaves its destination as it was, unlike the direct
            // reads, which deliver 0xFF bytes.
            if (!in_memory(q.address, 4)) continue;
            std::uint8_t* at = &fake_cm.memory[q.address - fake_cm.memory_base];
            if (q.write)
                std::memcpy(at, &q.value, 4);
            else
                std::memcpy(q.dest, at, 4);
        }
    }
    // Emptied after a failure too, so a failed batch is not run again by the next flush and its
    // destination pointers are dropped.
    fake_cm.queued.clear();
    return fake_cm.flush_error;
}

errmsg_t cm_target_mem_fault_text(Chip_supp*) {
    return "Em(12). Target rejected debug access at location 0x00000000";
}

namespace {

// Shared by both ELF walks. The result is false both when the file cannot be read and when the
// callback stops the walk; the printed line tells the two apart.
bool walk(const std::vector<fake_elf_run_t>& runs, image_run_fn_t fn, void* context) {
    // Counted before the file is found unreadable, so a count of 0 means that no walk was even
    // started.
    ++fake_cm.elf_walks;
    if (!fake_cm.elf_readable) {
        std::printf("Et:56: Cannot open ELF file\n");
        return false;
    }
    for (const fake_elf_run_t& r : runs) {
        // The run points at the bytes in the script state and does not copy them, so a callback
        // must not change the list being walked.
        image_run_t run{r.is_data, r.index, r.base, r.bytes.data(), static_cast<std::uint32_t>(r.bytes.size()),
                        r.base};
        if (!fn(&run, context)) return false;
    }
    return true;
}

}  // namespace

// The path is ignored: the runs come from elf_chunks whatever file is named, and the segment walk
// uses its own list.
bool cm_target_elf_chunks(Chip_supp*, const char*, image_run_fn_t fn, void* context) {
    return walk(fake_cm.elf_chunks, fn, context);
}

bool cm_target_elf_segments(Chip_supp*, const char*, image_run_fn_t fn, void* context) {
    return walk(fake_cm.elf_segments, fn, context);
}

bool cm_target_load_file(Chip_supp*, const char* path, bool elf, std::uint32_t base, std::uint32_t* bytes) {
    // Goes into the same list as the flash calls, so a test can check the order of file and flash
    // operations. The byte count is set even when the result is false.
    fake_cm.flash_calls.push_back(call_text("load %s elf=%d 0x%X", path, elf, base));
    *bytes = fake_cm.load_bytes;
    return fake_cm.file_result;
}

bool cm_target_verify_file(Chip_supp*, const char* path, bool elf, std::uint32_t base) {
    fake_cm.flash_calls.push_back(call_text("verifyfile %s elf=%d 0x%X", path, elf, base));
    return fake_cm.file_result;
}

bool cm_target_blank_check_file(Chip_supp*, const char* path, bool elf, std::uint32_t base) {
    fake_cm.flash_calls.push_back(call_text("blankfile %s elf=%d 0x%X", path, elf, base));
    return fake_cm.file_result;
}
