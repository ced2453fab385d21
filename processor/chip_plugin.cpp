// Finding the chip in the part-description directory, loading its chip-support plug-in
// from the Library folder beside the executable, and the chip set-up after connect
// (plug-in set-up, or the built-in part check, cache handling, banner and crystal/PLL).
// Only a bare file name is accepted as a plug-in name, so a part description cannot make
// the debugger load a shared object from anywhere else.
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/path_util.h"
#include "expat_xml/part_apply.h"
#include "expat_xml/part_search.h"
#include "expat_xml/xml_lookup.h"
#include "expat_xml/xml_parse_info.h"
#include "stub_base/dir_path.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

// Chip set-up runs in two stages that share the part record and the plug-in binding.
// LoadSupportPlugin has to run before SetupChip for a plug-in to take part: it settles which XML
// file describes the part, then binds the named library and hands it this object. SetupChip asks
// the plug-in first and applies the XML data itself when the plug-in declines. The clock and
// crystal calls test plugin_bound before they touch an entry pointer. Errors travel as text
// pointers with null for success, and the host compares them by address.
const char CHIP_ERR_BAD_SETUP[] = "Ec(01). Bad flash driver initialization, Invalid part, XML, or configuration.";
const char CHIP_NO_PLUGIN_SUPPORT[] = "Ec(03). No plugin support.";
const char CHIP_ERR_VENDOR_EMPTY[] = "Ec(03). Vendor string is empty - but one is required";
const char CHIP_PLUGIN_NOT_FOUND[] = "Ec(03). Library plugin not found.";
const char CHIP_ERR_UNKNOWN_CHIP[] = "Ec(04). Chip name unknown in library.";
const char CHIP_ERR_PLUGIN_OPEN[] = "Ec(05). Can't open support plugin for chip.";

namespace {

constexpr std::size_t kPathMax = 1024;  // at most 1023 characters
constexpr unsigned kSetupPauseMs = 100;

// The slot's own type supplies the function signature, so nothing checks it against the library. A
// mismatch between a typedef and the plug-in's function shows up only when the entry is called.
template <typename T>
void bind_entry(void* library, const char* name, T* slot) {
    *slot = reinterpret_cast<T>(dlsym(library, name));
}

bool print_part_dir(const char* dir, std::size_t length, void*) {
    stub_log(stderr, "Ea: -x \"%.*s\"\n", static_cast<int>(length), dir);
    return true;
}

}  // namespace

errmsg_t chip_plugin_answer(errmsg_t text) {
    // The address test spares a comparison when the text is already the host's own; strcmp then
    // catches the plug-in's separate copy. Afterwards callers can test for a decline with a plain
    // ==.
    if (text != nullptr && text != CHIP_NO_PLUGIN_SUPPORT && std::strcmp(text, CHIP_NO_PLUGIN_SUPPORT) == 0)
        return CHIP_NO_PLUGIN_SUPPORT;
    return text;
}

bool chip_plugin_name_ok(const char* name) {
    if (name == nullptr || name[0] == 0) return false;
    // Getting the same pointer back means that no leading directory part was skipped.
    if (ExtractNameFromPath(name) != name) return false;
    // Both of these names contain no separator, so they pass the test above and need their own
    // refusal.
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool chip_plugin_path(const char* name, char* buf, std::size_t size) {
    if (!chip_plugin_name_ok(name)) return false;
    char dir[kPathMax];
    if (exe_dir(dir, sizeof dir) < 0) return false;
    const int n = std::snprintf(buf, size, "%s/Library/%s", dir, name);
    // snprintf returns the length the whole path needs, even when it cut the text. With a
    // 1024-byte buffer, 1023 characters fit, while a result of 1024 means truncation and is
    // refused.
    return n > 0 && static_cast<std::size_t>(n) < size;
}

errmsg_t chip_plugin_bind(const char* path, chip_plugin_t* b, bool* opened) {
    *opened = false;
    void* library = dlopen(path, RTLD_LAZY);
    if (library == nullptr) return CHIP_PLUGIN_NOT_FOUND;
    *opened = true;
    *b = chip_plugin_t{};
    // dlsym gives the address of the plug-in's variable, not its content, hence the pointer to a
    // pointer: the host later stores its object there.
    b->chip = static_cast<void**>(dlsym(library, "chip"));
    // This is the one symbol a plug-in must export. On this path opened stays true, so the caller
    // can tell a file that did not load from one that loaded but did not qualify.
    if (b->chip == nullptr) {
        dlclose(library);
        return CHIP_ERR_PLUGIN_OPEN;
    }
    b->library = library;
    bind_entry(library, "ChipSetup", &b->ChipSetup);
    bind_entry(library, "ChipGetClockFreq", &b->ChipGetClockFreq);
    bind_entry(library, "ChipSetXtalPll", &b->ChipSetXtalPll);
    bind_entry(library, "ChipGetXtalPll", &b->ChipGetXtalPll);
    bind_entry(library, "ChipSwvSupport", &b->ChipSwvSupport);
    b->PrcConnect = dlsym(library, "PrcConnect");
    bind_entry(library, "PrcGetState", &b->PrcGetState);
    b->PrcResetExecution = dlsym(library, "PrcResetExecution");
    bind_entry(library, "PrcStartExecution", &b->PrcStartExecution);
    bind_entry(library, "PrcPostResetHandling", &b->PrcPostResetHandling);
    bind_entry(library, "PrcStateGetResetCause", &b->PrcStateGetResetCause);
    bind_entry(library, "PrcStateVerify", &b->PrcStateVerify);
    bind_entry(library, "MemBFaultErr", &b->MemBFaultErr);
    bind_entry(library, "MemDPFaultErr", &b->MemDPFaultErr);
    return nullptr;
}

bool Chip_supp::LoadSupportPlugin() {
    const char* trace = std::getenv("FMK_DEBUG_TRACE");
    // Base 0 accepts decimal, octal and hexadecimal, so "0x10" gives 16. Text without a leading
    // number gives 0.
    chip_trace = trace != nullptr ? static_cast<std::uint32_t>(std::strtol(trace, nullptr, 0)) : 0;

    errmsg_t error = nullptr;
    if (part.vendor[0] == 0) {
        error = CHIP_ERR_VENDOR_EMPTY;
    } else {
        if (part.part != nullptr && strcasecmp(part.part, "CM3") == 0) chip_part_data_set_part(&part, nullptr);
        const bool dirs_empty = part.part_dirs == nullptr || part.part_dirs->IsEmpty();
        char found[PART_PATH_SIZE];
        const bool have_dir = find_directory_xml(&part, found, sizeof found, part.vendor);
        XML_LookupParse reader(part.vendor);
        const char* xml = find_part_xml(&part, &reader, have_dir ? found : nullptr, part.vendor, false);
        if (xml == nullptr) {
            stub_log(stderr, "Nc: Didn't find chip '%s' vendor '%s' in %s\n",
                     part.part != nullptr ? part.part : "<unset>", part.vendor,
                     have_dir ? found : "any part information directory");
            if (dirs_empty) {
                stub_log(stderr, "Ea: part information directories%s\n", " - none set");
            } else {
                stub_log(stderr, "Ea: part information directories%s\n", ":");
                part.part_dirs->ForEach(print_part_dir, nullptr);
            }
            error = CHIP_ERR_UNKNOWN_CHIP;
        } else {
            // Two separate copies are made because each field is freed on its own. On the first
            // load both may be null, which free accepts.
            std::free(chip_xml_path);
            chip_xml_path = strdup(xml);
            std::free(part.part_file);
            part.part_file = strdup(xml);
        }
    }
    // A null or empty library name is no error: the chip then runs on the built-in handling alone.
    if (error == nullptr && support_library != nullptr && support_library[0] != 0) {
        char path[kPathMax];
        if (!chip_plugin_path(support_library, path, sizeof path)) {
            error = CHIP_ERR_PLUGIN_OPEN;
        } else {
            bool opened = false;
            chip_plugin_t binding;
            error = chip_plugin_bind(path, &binding, &opened);
            // The specific text goes to the report callback, while the log below gets the general
            // one.
            if (error == CHIP_PLUGIN_NOT_FOUND) {
                if (report != nullptr) report(CHIP_PLUGIN_NOT_FOUND, 0);
                error = CHIP_ERR_PLUGIN_OPEN;
            }
            // The binding is filled in a local and copied only on success, so a failed load leaves
            // the previous one in place. The plug-in now holds this object's address, so the
            // object must not move or go away while the plug-in is in use.
            if (error == nullptr) {
                *binding.chip = this;
                plugin = binding;
                plugin_bound = true;
            }
        }
    }
    if (error != nullptr) {
        stub_log(stderr, "Nc: chip initialization failed - %s\n", error);
        return false;
    }
    return true;
}

errmsg_t Chip_supp::SetupChip(void* parse_context, int flag, void* data) {
    // Saved before the plug-in or the cache discovery can change the member; it decides below
    // whether a halt is still needed.
    const bool was_halted = halted;
    if (plugin_bound && plugin.ChipSetup != nullptr) {
        errmsg_t e = chip_plugin_answer(plugin.ChipSetup(flag, parse_context, data));
        // Any answer but a decline ends set-up here, null for success included, so none of the
        // built-in steps below run.
        if (e != CHIP_NO_PLUGIN_SUPPORT) return e;
    }
    if (part.part == nullptr) return CHIP_ERR_BAD_SETUP;

    XML_InfoListParse* reader = static_cast<XML_InfoListParse*>(parse_context);
    XML_InfoListParse* own = nullptr;
    // Only a reader created here is deleted; a context passed in stays the caller's.
    if (reader == nullptr) reader = own = new XML_InfoListParse(part.vendor, part.part);
    const char* applied = apply_part_info(&part, reader, part.vendor);
    delete own;
    if (applied != nullptr) {
        stub_log(stderr, "Nc: required information about %s chip %s %sfound\n", part.vendor, part.part, "not ");
        return CHIP_ERR_BAD_SETUP;
    }
    part_info_read = true;
    // The part's peripheral file, when it links one, fills the register view (once).
    load_part_info(&part);
    std::snprintf(chipname, sizeof chipname, "%s", part.part_name[0] != 0 ? part.part_name : part.part);
    std::snprintf(family, sizeof family, "%s", part.family);
    std::snprintf(version, sizeof version, "%s", part.version);
    std::snprintf(description, sizeof description, "%s", part.full_name);
    match_id = part.part_number;
    has_flash = part.has_flash != 0;
    flash_programmable = part.has_flash_prog != 0;
    clock_accurate = part.clock_accurate != 0;
    clock_changeable = part.clock_changeable != 0;
    reset_kind_index = static_cast<int>(part.sys_reset_kind);
    // A driver that is already set wins over the one from the part description.
    if (default_flash_driver == nullptr) default_flash_driver = part.flash_driver;

    // A failed discovery is the set-up's result; the caches are still switched off when
    // the core halts.
    errmsg_t kept = CacheDiscoverFeatures();
    // When attaching, the target is left as found: no halt, no cache change and no pause.
    if (!mEmu->attach) {
        errmsg_t halted = was_halted ? nullptr : PrcHalt(nullptr, nullptr, false);
        // The mask 0x06 is CACHE_FEATURE_FIRST | CACHE_FEATURE_SECOND, so a feature word of 0x36
        // passes on 0x06 and drops both TCM bits.
        if (halted == nullptr) CacheDisable(cache_features & 0x06);
        // A discovery error takes precedence over a halt error.
        if (kept == nullptr) kept = halted;
        usleep(kSetupPauseMs * 1000u);
    }
    if (kept != nullptr) return kept;

    clock_changeable = false;
    chip_flag = false;
    if (report != nullptr) {
        char banner[PART_MSG_SIZE];
        std::snprintf(banner, sizeof banner, "Bralt: %s", chipname);
        report(banner, 1);
    }
    // A crystal value of 0 means none was given. With a plug-in that lacks the entry, set-up ends
    // with the decline text although the steps before it succeeded.
    if (xtal_khz != 0 && plugin_bound) {
        if (plugin.ChipSetXtalPll == nullptr) return CHIP_NO_PLUGIN_SUPPORT;
        return chip_plugin_answer(plugin.ChipSetXtalPll(xtal_khz, pll_khz));
    }
    return nullptr;
}

void Chip_supp::GetClockFreq() {
    // A bound plug-in without this entry leaves the clock fields as they were; they are cleared
    // only when no plug-in is bound.
    if (plugin_bound) {
        if (plugin.ChipGetClockFreq != nullptr) plugin.ChipGetClockFreq(this);
        return;
    }
    clock_khz = 0;
    clock_accurate = false;
}

errmsg_t Chip_supp::SetXtalPll(int crystal_khz, int pll) {
    // Without a plug-in the request counts as success, whereas a plug-in without the entry answers
    // with the decline text.
    if (!plugin_bound) return nullptr;
    if (plugin.ChipSetXtalPll == nullptr) return CHIP_NO_PLUGIN_SUPPORT;
    return chip_plugin_answer(plugin.ChipSetXtalPll(crystal_khz, pll));
}

void Chip_supp::GetXtalPll(char* text) {
    if (text == nullptr) return;
    if (!plugin_bound) {
        text[0] = 0;
        return;
    }
    if (plugin.ChipGetXtalPll != nullptr) plugin.ChipGetXtalPll(text, text, nullptr);
}

int Chip_supp::CheckVectorsAfterWrite(Chip_supp*, std::uint32_t, const void*, std::size_t) { return 0; }
