// The flash-area list of the chip object (see flash_areas.h): which programmer writes which
// range, which area is the default, and the one-programmer-open-at-a-time rule every flash
// user (command line, GDB download, monitor and script commands) goes through.
#include "flash_bralt/flash_areas.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <unordered_set>

#include "flash_bralt/flash_program.h"
#include "processor/processor_base.h"
#include "stub_base/stub_log.h"

// Keeps flash areas in a list in the order they were added and tracks which programmer is in use
// on the target. Add decides the default driver and area as areas arrive, and address lookups go
// through Overlapping, which returns the first match in list order. Open, EndCurrent and
// EndAndForget drive the programmers through open_program, the one running now, and last_started,
// which survives a successful end so that a restart can be recognised. Areas store the name and
// driver pointers they are given, so those texts must outlive the list, while the programmers
// themselves are deleted by Clear.
const char FLASH_ERR_NO_FLASH[] = "Ef(11). No flash configured at the specified address.";
const char FLASH_ERR_NO_DRIVER[] = "Ec(07). No flash driver provided for flash region.";

namespace {

// A null name equals just another null, so a second unnamed area counts as a duplicate in Add.
bool same_name(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcasecmp(a, b) == 0;
}

bool empty_text(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

FlashAreaCache::FlashAreaCache() = default;

FlashAreaCache::~FlashAreaCache() { Clear(); }

// Runs no FlashEnd, so a programmer still open must be ended first. The default driver is kept for
// areas added later.
void FlashAreaCache::Clear() {
    // Several areas may share one programmer: each distinct one is deleted once.
    std::unordered_set<Flash_program*> deleted;
    for (area_t* a = head; a != nullptr;) {
        area_t* next = a->next;
        if (a->program != nullptr && deleted.insert(a->program).second) delete a->program;
        delete a;
        a = next;
    }
    head = tail = nullptr;
    default_area = nullptr;
    default_pending = false;
    open_program = nullptr;
    last_started = nullptr;
}

// The driver is provisional while default_pending is set. The next Add that names its own driver
// replaces it, while an accepted area without one takes it over and becomes the default area.
void FlashAreaCache::SetDefaultDriver(const char* driver) {
    default_driver = empty_text(driver) ? nullptr : driver;
    default_pending = true;
    default_area = nullptr;
}

FlashAreaCache::area_t* FlashAreaCache::Overlapping(std::uint64_t base, std::uint64_t end) const {
    for (area_t* a = head; a != nullptr; a = a->next) {
        // Ranges exclude their end and are computed in 64 bits, so an area at 0xFFFFF000 of size
        // 0x1000 ends at 0x100000000 instead of wrapping to 0. Areas that merely touch do not
        // overlap, and an area of size 0 matches nothing.
        std::uint64_t a_end = static_cast<std::uint64_t>(a->base) + a->size;
        std::uint64_t lo = base > a->base ? base : a->base;
        std::uint64_t hi = end < a_end ? end : a_end;
        if (lo < hi) return a;
    }
    return nullptr;
}

FlashAreaCache::area_t* FlashAreaCache::DefaultArea() {
    // The fallback to the first area is stored, so it stays the default for later calls, including
    // ResolveGenericName, until Add or SetDefaultDriver resets it.
    if (default_area == nullptr) default_area = head;
    return default_area;
}

bool FlashAreaCache::Add(Flash_program* program, const char* name, std::uint32_t base, std::uint32_t size,
                         const char* driver) {
    if (empty_text(driver)) {
        // An area without a driver takes the default one, which may itself be null.
        driver = default_driver;
    } else if (default_area != nullptr && default_pending) {
        // Reached when a lookup already fell back to the first area while the default driver was
        // still provisional; an answer based on that fallback may have been given out.
        msg_print(stderr, "Wc: flash cache - should have ignored default driver before '%s' defined\n",
                  name != nullptr ? name : "");
        default_driver = driver;
        default_area = nullptr;
        default_pending = false;
    } else if (default_driver == nullptr || default_pending) {
        default_driver = driver;
        default_area = nullptr;
        default_pending = false;
    }

    for (area_t* a = head; a != nullptr; a = a->next) {
        if (same_name(a->name, name)) {
            msg_print(stderr, "Wc: flash cache - duplicate definition of flash area '%s' ignored\n",
                      name != nullptr ? name : "");
            // On a false return the programmer was not stored, so it stays with the caller.
            return false;
        }
    }

    // Size 0 is checked as one byte, since an empty range would overlap nothing.
    std::uint64_t end = static_cast<std::uint64_t>(base) + (size == 0 ? 1u : size);
    area_t* other = Overlapping(base, end);
    // An overlap is refused when the area found has a programmer; one without a programmer does
    // not block the new area.
    if (other != nullptr && other->program != nullptr) {
        msg_print(stderr, "Wc: flash cache - new flash area '%s' overlaps existing flash area '%s' - ignored\n",
                  name != nullptr ? name : "", other->name != nullptr ? other->name : "");
        return false;
    }

    area_t* a = new area_t{nullptr, program, name, driver, base, size};
    if (tail == nullptr)
        head = a;
    else
        tail->next = a;
    tail = a;

    // The first accepted area using the default driver becomes the default area; later ones with
    // the same driver leave it in place.
    if (default_area == nullptr && !empty_text(driver) && default_driver != nullptr &&
        same_name(driver, default_driver)) {
        default_area = a;
        default_pending = false;
    }
    return true;
}

bool FlashAreaCache::ForEach(area_fn_t fn, void* context) {
    bool result = true;
    for (area_t* a = head; a != nullptr; a = a->next) {
        // A false result from the callback ends the walk and is returned; an empty list gives
        // true. The next link is read after the call, so the callback must not remove the current
        // area.
        result = fn(a->program, a->name, a->base, a->size, a->driver, a == default_area, context);
        if (!result) break;
    }
    return result;
}

bool FlashAreaCache::GetDefault(Flash_program** program, std::uint32_t* base, std::uint32_t* size,
                                const char** name) {
    area_t* a = DefaultArea();
    if (a == nullptr) return false;
    if (program != nullptr) *program = a->program;
    if (base != nullptr) *base = a->base;
    if (size != nullptr) *size = a->size;
    if (name != nullptr) *name = a->name;
    return true;
}

bool FlashAreaCache::FindProgramByDriver(Flash_program** program, const char* driver) {
    if (empty_text(driver)) driver = default_driver;
    if (empty_text(driver)) return false;
    for (area_t* a = head; a != nullptr; a = a->next) {
        // Areas without a programmer are passed over, so a later area with the same driver can
        // still answer.
        if (a->program != nullptr && a->driver != nullptr && same_name(a->driver, driver)) {
            if (program != nullptr) *program = a->program;
            return true;
        }
    }
    return false;
}

// One shared byte is enough for a match. The outputs are also filled for an area without a
// programmer, where the result is null; when nothing matches they are left unchanged.
Flash_program* FlashAreaCache::FindArea(std::uint32_t address, std::uint32_t length, std::uint32_t* base,
                                        std::uint32_t* size, const char** name) {
    if (length == 0) return nullptr;
    area_t* a = Overlapping(address, static_cast<std::uint64_t>(address) + length);
    if (a == nullptr) return nullptr;
    if (base != nullptr) *base = a->base;
    if (size != nullptr) *size = a->size;
    if (name != nullptr) *name = a->name;
    return a->program;
}

Flash_program* FlashAreaCache::ProgramFor(std::uint32_t address, std::uint32_t length) {
    if (address == DEFAULT_ADDRESS) {
        area_t* a = DefaultArea();
        return a != nullptr ? a->program : nullptr;
    }
    std::uint64_t end = static_cast<std::uint64_t>(address) + length;
    area_t* a = Overlapping(address, static_cast<std::uint64_t>(address) + (length == 0 ? 1u : length));
    if (a == nullptr || a->program == nullptr) return nullptr;
    // Rejects a range that runs past the area's end. For an area at 0x1000 of size 0x1000, address
    // 0x1F00 with length 0x200 ends at 0x2100, beyond 0x2000, and gives null. Length 0 is looked
    // up as one byte.
    if (static_cast<std::uint64_t>(a->base) + a->size < end) return nullptr;
    return a->program;
}

bool FlashAreaCache::FindByName(std::uint32_t* base, std::uint32_t* size, const char* name) {
    if (name == nullptr) return false;
    for (area_t* a = head; a != nullptr; a = a->next) {
        if (same_name(a->name, name)) {
            if (base != nullptr) *base = a->base;
            if (size != nullptr) *size = a->size;
            return true;
        }
    }
    return false;
}

bool FlashAreaCache::ResolveGenericName(const char** name, const char* text) {
    if (text == nullptr) return false;
    area_t* found = nullptr;
    if (strcasecmp(text, "default") == 0 || strcasecmp(text, "flash") == 0) {
        found = default_area;  // as it is set: no first-area fallback here
    } else if (strncasecmp(text, "flash", 5) == 0) {
        const char* digits = text + 5;
        if (!std::isdigit(static_cast<unsigned char>(digits[0]))) return false;
        std::uint64_t n = 0;
        for (const char* p = digits; *p != '\0'; ++p) {
            if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
            n = n * 10 + static_cast<unsigned>(*p - '0');
            // Checked at each digit, so a long number is rejected before n can wrap.
            if (n > 0xFFFFFFFFu) return false;
        }
        // The default area takes the first position under its own names, so numbering starts at 2.
        // With areas A (default), B and C, "flash2" gives B and "flash3" gives C, while "flash0"
        // and "flash1" are refused.
        if (n < 2) return false;
        std::uint64_t wanted = n - 1;  // position among the areas that are not the default
        std::uint64_t seen = 0;
        for (area_t* a = head; a != nullptr; a = a->next) {
            if (a == default_area) continue;
            if (++seen == wanted) {
                found = a;
                break;
            }
        }
    } else {
        return false;
    }
    if (found == nullptr || found->name == nullptr) return false;
    if (name != nullptr) *name = found->name;
    return true;
}

errmsg_t FlashAreaCache::Open(Chip_supp* chip, Flash_program* program) {
    // Opening the programmer already in use costs nothing, so callers can do it before each
    // operation.
    if (program == open_program) return nullptr;
    if (open_program != nullptr) {
        if (chip == nullptr) return nullptr;
        // The previous programmer has to give the core back before another starts. If that fails,
        // the new one is not started and the error is returned.
        errmsg_t err = EndCurrent(chip);
        if (err != nullptr) return err;
    }
    // A null program therefore just closes whatever was open.
    if (chip == nullptr || program == nullptr) return nullptr;
    // The flag is true when this programmer was also the last one started, with no failed end or
    // EndAndForget in between.
    errmsg_t err = program->FlashStart(chip, program == last_started);
    if (err != nullptr) {
        // A failed start may leave the driver running with the core's registers replaced:
        // it is ended once (the user's registers and run state come back); the start's
        // error is the one reported.
        program->FlashEnd(chip);
        open_program = nullptr;
        last_started = nullptr;
        return err;
    }
    open_program = program;
    last_started = program;
    return nullptr;
}

errmsg_t FlashAreaCache::EndCurrent(Chip_supp* chip) {
    if (chip == nullptr || open_program == nullptr) return nullptr;
    errmsg_t err = open_program->FlashEnd(chip);
    // An end that failed has still given the core back, but what its driver left in target
    // RAM is not known: the next open downloads and starts it afresh.
    if (err != nullptr) last_started = nullptr;
    // Cleared after a failure as well, so the same session is not ended twice.
    open_program = nullptr;
    return err;
}

errmsg_t FlashAreaCache::EndAndForget(Chip_supp* chip) {
    errmsg_t err = EndCurrent(chip);
    // Makes the next Open pass false to FlashStart even for the same programmer. This happens also
    // when EndCurrent had nothing to end.
    last_started = nullptr;
    return err;
}

bool FlashAreaCache::IsOpenAt(std::uint32_t address) {
    if (open_program == nullptr) return false;
    // Compares programmers, not areas: an address in another area served by the open programmer
    // also gives true.
    area_t* a = address == DEFAULT_ADDRESS ? DefaultArea()
                                           : Overlapping(address, static_cast<std::uint64_t>(address) + 1);
    return a != nullptr && a->program == open_program;
}

// Forgets the programmer without calling FlashEnd. Areas that refer to it stay in the list
// unchanged.
void FlashAreaCache::Drop(Flash_program* program) {
    if (program == nullptr) return;
    if (open_program == program) open_program = nullptr;
    if (last_started == program) last_started = nullptr;
}
