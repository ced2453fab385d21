// Turning the flash-region table into the chip's flash areas: each region's driver file is
// found on the flash-driver directory list, a programmer is made for it (or one already made
// for the same file is shared) and the area is added; and the listing of the areas.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "flash_bralt/flash_regions.h"
#include "stub_base/dir_path.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

// Walks a table of flash regions, finds each one a programmer and adds the region to the chip's
// flash areas. The programmer comes from the default area when the driver is empty, else from an
// earlier entry or an existing area with the same resolved path, else from flash_program_create. A
// region whose driver can't be found or set up is reported and skipped while the rest go on.
// Creation asks the driver for its parameters, and a dynamic driver is run to get them unless the
// target is attached. The listing prints the areas back as options.
void init_failed(errmsg_t text) { msg_print(stderr, "Ec: vendor chip initialization failed - %s\n", text); }

// The largest power of two up to 256 that divides size.
std::uint32_t fitting_page(std::uint32_t size) {
    // Halving stops at the first divisor that fits: size 0x1080 gives 128, 0x1234 gives 4 and an
    // odd size gives 1. A size of 0 leaves 256.
    std::uint32_t page = 256;
    while (page > 1 && (size % page) != 0) page >>= 1;
    return page;
}

}  // namespace

// The caller's pointer is set to the new object as the last step, so a failure before that prints
// its text, deletes the object if it was made and leaves null.
bool flash_program_create(Chip_supp* chip, Flash_program** program, const char* driver, const char* path,
                          std::uint32_t base, std::uint32_t size) {
    *program = nullptr;
    if (path == nullptr || path[0] == '\0') {
        init_failed(FLASH_ERR_NO_DRIVER);
        return false;
    }
    auto* object = new Flash_bralt(base, size, 4096);
    object->name = driver;
    object->message_cb = chip->message_callback;
    std::uint32_t load_addr = 0, total = 0;
    std::uint64_t footprint = 0;
    if (errmsg_t e = VendorFlashInit(chip, object, driver, path, &load_addr, &footprint, &total)) {
        init_failed(e);
        delete object;
        return false;
    }
    object->last_sector_index = total - 1;
    flash_params_t params{};
    if (errmsg_t e = object->GetParams(&params)) {
        init_failed(e);
        delete object;
        return false;
    }

    if (params.dynamic_info) {
        // The driver describes its flash only once it runs.
        if (chip->mEmu != nullptr && chip->mEmu->attach) {
            // A running target is not disturbed: the region stands in for the device.
            const bool sized = object->flash_len != 0;
            // Summed in 64 bits because a region ending at the top of the address space, such as
            // 0xFFFF0000 plus 0x10000, would wrap to 0 in 32 bits.
            const std::uint64_t region_end = static_cast<std::uint64_t>(base) + size;
            if (sized) {
                // The known range is widened to cover the region and never shrunk: a device at 0
                // of length 0x10000 and a region at 0x8000 of size 0x10000 give 0 to 0x18000. The
                // length is capped at 0xFFFFFFFF.
                std::uint64_t lo = object->flash_base, hi = static_cast<std::uint64_t>(object->flash_base) + object->flash_len;
                if (base < lo) lo = base;
                if (region_end > hi) hi = region_end;
                object->flash_base = static_cast<std::uint32_t>(lo);
                object->flash_len = static_cast<std::uint32_t>(hi - lo > 0xFFFFFFFFu ? 0xFFFFFFFFu : hi - lo);
            } else {
                // With no known length, a nonzero base not above the region is kept and the length
                // runs to the region's end: base 0x1000 with a region at 0x3000 of size 0x1000
                // gives length 0x3000.
                if (object->flash_base == 0 || object->flash_base > base) object->flash_base = base;
                const std::uint64_t len = region_end > object->flash_base ? region_end - object->flash_base : 0;
                object->flash_len = static_cast<std::uint32_t>(len > 0xFFFFFFFFu ? 0xFFFFFFFFu : len);
            }
            // Needs the final flash_len, because the chosen size has to divide it; 0x18000 gives
            // 256.
            object->uniform_sector_size = fitting_page(object->flash_len);
            msg_print(stderr, "Nc: Can't query %sdynamic flash driver in attach mode - assuming base 0x%X len 0x%X\n",
                      sized ? "" : "uninitialized ", object->flash_base, object->flash_len);
        } else {
            // The session is opened to let the driver describe its flash and is ended straight
            // after, so the sector count is taken between the two calls.
            if (errmsg_t e = chip->flash_areas.Open(chip, object)) {
                init_failed(e);
                delete object;
                return false;
            }
            if (sector_total(*object) > 1) object->uniform_sector_size = 0;
            if (errmsg_t e = chip->flash_areas.EndCurrent(chip)) {
                init_failed(e);
                // The areas drop the object before it is deleted, while the pointer is still
                // valid.
                chip->flash_areas.Drop(object);
                delete object;
                return false;
            }
        }
    }
    *program = object;
    return true;
}

bool flash_regions_register(flash_regions_t* table, Chip_supp* chip) {
    // No table counts as success; without a chip, only an empty table does.
    if (table == nullptr || chip == nullptr) return table == nullptr || table->count == 0;
    FlashAreaCache& areas = chip->flash_areas;
    // Clearing comes before the loop, or it would also remove the regions added by this call.
    if (table->clear_others) {
        msg_print(stderr, "Ns: Clearing flash regions defined outside command line\n");
        areas.Clear();
    }
    bool all = true;
    // Keeps the loop within the 32 slots of entries and made, whatever the count says.
    const std::uint32_t count = table->count <= FLASH_REGIONS_MAX ? table->count : FLASH_REGIONS_MAX;
    // The programmer each entry was registered with: one programmer serves every region
    // whose driver file (its full path as found) is the same.
    Flash_program* made[FLASH_REGIONS_MAX] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        flash_region_t* e = &table->entries[i];
        const char* driver = e->driver;
        Flash_program* program = nullptr;
        // A path from an earlier registration must not survive, because later entries are matched
        // against this text.
        e->driver_path[0] = '\0';
        // Null and empty differ: null stays null and ends in the no-driver error of
        // flash_program_create, while empty takes the default area's programmer or, without one,
        // the chip's default driver name.
        if (driver != nullptr && driver[0] == '\0') {
            // An empty driver shares the default area's programmer.
            const char* default_name = nullptr;
            if (areas.GetDefault(&program, nullptr, nullptr, &default_name))
                driver = default_name;
            else
                driver = chip->default_flash_driver;
        }
        bool found = false;
        int why = ENOENT;
        if (program == nullptr && driver != nullptr && driver[0] != '\0' && chip->flash_dirs != nullptr) {
            // Preset so that a search failing without setting errno reads as not found; the value
            // is saved right after the call, before another can change it.
            errno = ENOENT;
            const std::size_t n = chip->flash_dirs->FindPath(e->driver_path, sizeof e->driver_path, driver, "rb");
            why = errno;
            // A result of 0 or one above the 1024-byte buffer counts as not found.
            found = n >= 1 && n <= sizeof e->driver_path;
            if (!found) e->driver_path[0] = '\0';
        }
        if (program == nullptr && driver != nullptr && driver[0] != '\0' && !found) {
            msg_print(stderr, "Wc: can't find a flash driver called '%s'\n", e->driver != nullptr ? e->driver : "<NULL>");
            // Then what to do: a file that is there but not to be read gives the system's
            // reason; else where it was looked for and the option that adds a folder.
            if (why != ENOENT && why != ENOMEM) {
                msg_print(stderr, "Nc: flash driver '%s' can't be opened: %s\n", driver, std::strerror(why));
            } else {
                char searched[2048] = "";
                if (chip->flash_dirs == nullptr || chip->flash_dirs->IsEmpty())
                    std::snprintf(searched, sizeof searched, "(no flash-driver folder to search)");
                else if (std::snprintf(searched, sizeof searched, "in ") > 0)
                    chip->flash_dirs->Format(searched, sizeof searched, "'", "'", ", ");
                msg_print(stderr, "Nc: flash driver '%s' not found %s - add its folder with --flash-dir\n", driver,
                          searched);
            }
            all = false;
            continue;
        }
        if (program == nullptr && found) {
            // Entries are matched by resolved path, not by the driver name given, so two names
            // that lead to the same path share one programmer.
            for (std::uint32_t j = 0; j < i && program == nullptr; ++j)
                if (made[j] != nullptr && std::strcmp(table->entries[j].driver_path, e->driver_path) == 0)
                    program = made[j];
        }
        if (program == nullptr) {
            // An existing area's programmer is tried before a new one is made. Here found is false
            // only for a null or empty driver, as other misses have already moved on to the next
            // entry, and the null path then makes creation fail.
            if (!(found && areas.FindProgramByDriver(&program, e->driver_path)) &&
                !flash_program_create(chip, &program, driver, found ? e->driver_path : nullptr, e->base, e->size)) {
                msg_print(stderr, "Wc: failed to initialize flash driver %s\n", e->driver != nullptr ? e->driver : "");
                all = false;
                continue;
            }
        }
        if (areas.Add(program, e->name, e->base, e->size, driver)) made[i] = program;
    }
    return all;
}

namespace {

// Carries the printer and prefix into list_area and brings the default area's name back out.
struct listing_t {
    flash_print_fn_t printer;
    const char* prefix;
    char default_name[32];
    bool have_default;
};

bool list_area(Flash_program*, const char* name, std::uint32_t base, std::uint32_t size, const char* driver,
               bool is_default, void* context) {
    auto* l = static_cast<listing_t*>(context);
    l->printer(stderr, "%s  --region \"%s,0x%X,0x%X,%s\"\n", l->prefix, name != nullptr ? name : "<none>", base, size,
               driver != nullptr ? driver : "<none>");
    if (is_default) {
        // Copied so it can be printed after the walk; 31 characters fit, which is also the longest
        // name the region table accepts.
        std::snprintf(l->default_name, sizeof l->default_name, "%s", name != nullptr ? name : "<none>");
        l->have_default = true;
    }
    return true;
}

}  // namespace

bool print_flash_regions(flash_print_fn_t printer, const char* prefix, Chip_supp* chip) {
    if (chip == nullptr || printer == nullptr) return false;
    if (prefix == nullptr) prefix = "";
    printer(stderr, "%sFlash region summary\n", prefix);
    listing_t l{printer, prefix, "", false};
    const bool result = chip->flash_areas.ForEach(list_area, &l);
    if (l.have_default) printer(stderr, "%s  --region-default \"%s\"\n", prefix, l.default_name);
    if (!chip->flash_areas.HasAreas()) printer(stderr, "%s(No flash regions)\n", prefix);
    return result;
}
