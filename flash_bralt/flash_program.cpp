// Flash_program and Flash_bralt: construction, Setup with its environment overrides and
// announcements, the parameter derivation on the object's own header and descriptor, the
// driver description and the programmer's printers.
#include "flash_bralt/flash_program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "processor/chip_supp.h"

// Builds a programmer for one flash region, loads its settings and answers what its driver can do.
// The factory constructs the object, gives it the message callback and then lets VendorFlashInit
// load the driver and run Setup; it asks for the parameters last, because they are derived from
// the header and descriptor held in the object. Nothing caches the parameters, so a change to
// header, info or hash_enabled shows in the next DeriveParams. Setup overwrites the two values
// below for the whole process, so the programmer set up last decides what the others trace.
std::uint32_t flash_trace_mask = 0;
std::uint32_t flash_nocheck = 0;

// ---- Flash_program --------------------------------------------------------------------

Flash_program::Flash_program(std::uint32_t region_base, std::uint32_t region_size) {
    flash_base = region_base;
    flash_len = region_size;
}

Flash_program::~Flash_program() = default;

// Keeps the lookup virtual for programmers. The sector_map_t qualifier is needed: an unqualified
// call would come back to this same method and recurse without end.
bool Flash_program::SectorAt(std::uint32_t address, std::uint32_t* size, std::uint32_t* start, std::uint32_t* index,
                             std::uint32_t* next_rule, std::uint8_t* flag) const {
    return sector_map_t::SectorAt(address, size, start, index, next_rule, flag);
}

bool Flash_program::ForEachSector(sector_visitor_t visitor, void* user) const {
    return sector_map_t::ForEachSector(visitor, user);
}

// ---- Flash_bralt: object and printers -----------------------------------------------------

Flash_bralt::Flash_bralt(std::uint32_t base, std::uint32_t size, std::uint32_t unused)
    : Flash_program(base, size), region_base(base), region_size(size), unused_value(unused) {}

Flash_bralt::~Flash_bralt() { Note(FLASH_TRACE_ENTRY, "Nc: Flash object destroyed\n"); }

// A message passes when its category shares at least one bit with the mask, so 0x480 prints with
// mask 0x80. FLASH_TRACE_ALWAYS is tested by value because with mask 0 the bit test would drop it
// too. Text beyond LOG_TEXT_SIZE - 1 characters is cut.
void Flash_bralt::VLog(std::uint32_t category, int kind, const char* format, va_list args) {
    if (category != FLASH_TRACE_ALWAYS && (category & flash_trace_mask) == 0) return;
    char text[LOG_TEXT_SIZE];
    std::vsnprintf(text, sizeof text, format, args);
    if (message_cb != nullptr) {
        // The message relay ends error lines itself.
        const std::size_t n = std::strlen(text);
        // "Ec: text\n" loses its newline; "Ef(6). text\n" keeps it, as its third character is '('.
        // The length test comes first so that the indexes stay inside the text.
        if (n >= 3 && text[0] == 'E' && text[2] == ':' && text[n - 1] == '\n') text[n - 1] = '\0';
        message_cb(text, kind);
    } else {
        std::fputs(text, stderr);
    }
}

void Flash_bralt::Log(std::uint32_t category, int kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VLog(category, kind, format, args);
    va_end(args);
}

void Flash_bralt::Note(std::uint32_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VLog(category, 1, format, args);
    va_end(args);
}

void Flash_bralt::BlockNote(const char* format, ...) {
    // Tested before formatting, so a switched-off note costs next to nothing. Unlike VLog there is
    // no fallback to stderr.
    if ((flash_trace_mask & FLASH_TRACE_BLOCKS) == 0 || message_cb == nullptr) return;
    char text[LOG_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message_cb(text, 1);
}

// ---- Parameters ------------------------------------------------------------------------

bool Flash_bralt::Descriptor(flash_desc_t* out) const {
    if (info.empty()) return false;
    // The layout number lies above the low four bits of the version, which are shifted out before
    // the comparison.
    const int force = (header.v2.version >> 4) == FLASHDRV_HEADER_LAYOUT_CALL ? 1 : 0;
    return flash_desc_parse(info.data(), info.size(), force, out);
}

errmsg_t Flash_bralt::DeriveParams(flash_params_t* out) {
    errmsg_t rc = flash_params_from_header(header, info.empty() ? nullptr : info.data(), info.size(), hash_enabled, out);
    // Errors are compared by address, not by text: a copy of the same message would not be
    // recognised here. Other errors go back to the caller without a note.
    if (rc == FLASH_ERR_VERSION_UNKNOWN) {
        if (info.empty())
            Note(FLASH_TRACE_ALWAYS, "Nc: internal error - no information given to derive flash driver version from\n");
        else
            Note(FLASH_TRACE_ALWAYS, "Nc: flash driver version (0x%X) is unknown\n", header.v2.version >> 4);
    }
    return rc;
}

errmsg_t Flash_bralt::GetParams(flash_params_t* out) { return DeriveParams(out); }

void Flash_bralt::DescribeDriver(const flash_params_t& p) {
    // Two category bits: either one in the trace mask is enough to print the description.
    const std::uint32_t c = FLASH_TRACE_ENTRY | FLASH_TRACE_DESCRIBE;
    Note(c, "Nc: Driver 'page' size %d (0x%X) cache size %d (0x%X)\n", p.page_size, p.page_size, p.cache_size,
         p.cache_size);
    if (p.device_page_size != 0)
        Note(c, "Nc: (Actual device page size %d (0x%X))\n", p.device_page_size, p.device_page_size);
    Note(c,
         "Nc: (Driver has %sverify, %serase %s, %schip erase, %s-page %s on program, erased areas %s, %ssector "
         "checksum)\n",
         p.has_verify ? "" : "no ", p.has_fast_erase ? "fast " : "", p.has_erase_sectors ? "multiple" : "single",
         p.has_erase_chip ? "" : "no ", p.has_program_pages ? "multi" : "single",
         p.program_verifies ? "verifies" : "no verify", p.erased_unreadable ? "unreadable" : "readable",
         p.has_checksum_sectors ? "" : "no ");
    Note(c, "Nc: (%sallow background transfers, erase sector quantum 0x%X)\n", p.transfer_in_program_ok ? "" : "dis",
         p.erase_quantum);
    Note(c, "Nc: (needs reset %s%s%s)\n", p.reset_once ? "only once" : "always",
         p.reset_dangerous ? ", makes rst dangerous" : "", p.dynamic_info ? ", loads flash description from driver" : "");
}

// ---- Setup -----------------------------------------------------------------------------

bool Flash_bralt::Setup(Chip_supp* chip) {
    std::uint32_t trace = 0, nocheck = 0, poll = 0;
    // The variables are read before the first message, since the trace mask among them decides
    // which messages appear.
    const bool trace_set = flash_env_number("FMK_DEBUG_TRACE", &trace);
    const bool nocheck_set = flash_env_number("FMK_DEBUG_FLASHDRV_NOCHECK", &nocheck);
    const bool poll_set = flash_env_number("FMK_DEBUG_FLASHPOLL_MS", &poll);
    errors_as_warnings = false;

    // Must be set before the first Note below. An unset variable puts the mask back to 0, also for
    // programmers created earlier.
    flash_trace_mask = trace_set ? trace : 0;
    const char* part = chip != nullptr && chip->part.part != nullptr ? chip->part.part : "";
    Note(FLASH_TRACE_ENTRY, "Nc: Flash object created for chip '%s'\n", part);

    flash_nocheck = nocheck_set ? nocheck : 0;
    if (flash_nocheck != 0)
        Note(FLASH_TRACE_ALWAYS, "Nc: FMK_DEBUG_FLASHDRV_NOCHECK set (to 0x%X) - flash driver checks removed\n",
             flash_nocheck);
    if (flash_trace_mask != 0) Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_TRACE set (to 0x%X)\n", flash_trace_mask);
    // A period given, 0 included (which stands for the default 5 ms), is the wait between
    // polls; only without one do polls adapt to the command's age.
    poll_ms_set = poll_set;
    // With the variable set to 0, poll_ms becomes 5 and no note is printed, yet poll_ms_set stays
    // true: polls then come at a fixed 5 ms instead of adapting.
    poll_ms = poll_set && poll != 0 ? poll : 5;
    if (poll_ms != 5) Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_FLASHPOLL_MS set (to %d ms)\n", poll_ms);

    // Makes the next FlashProgram count as the first again, with its chip-erase decision and its
    // record of the first two words.
    first_program_done = false;
    word_width = 4;
    no_read_while_programming = true;
    program_with_code = true;
    write_without_compare = true;
    progress_block_size = 0x100000;
    uniform_sector_size = 0;
    if (chip != nullptr) {
        // Has to precede DeriveParams, which takes hash_enabled as an input.
        hash_enabled = chip->flash_hashing;
        if (chip->mEmu != nullptr) chip->mEmu->host_verify = false;
    }

    flash_params_t params;
    errmsg_t rc = DeriveParams(&params);
    const bool attach = chip != nullptr && chip->mEmu != nullptr && chip->mEmu->attach;
    // An unusable driver ends Setup with a message and still returns true, so the return value
    // does not tell whether the driver works; flash_program_create gets that from GetParams. In
    // attach mode Setup goes on despite the error.
    if (rc != nullptr && !attach) {
        Note(FLASH_TRACE_ALWAYS, "Nc: Flash started with bad or no driver - %s\n", rc);
        return true;
    }

    DescribeDriver(params);
    // Receives the raw number but is not printed: the notes show the derived parameter, which is
    // the value in effect.
    std::uint32_t v = 0;
    if (flash_env_number("FMK_DEBUG_FLASHTYPE", &v))
        Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_FLASHTYPE set (to '%u')\n", params.devtype);
    if (const char* mode = std::getenv("FMK_DEBUG_FLASHPOLL_MODE"); mode != nullptr && *mode != '\0')
        Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_FLASHPOLL_MODE set (to '%s')\n", mode);
    if (flash_env_number("FMK_DEBUG_CACHESIZE", &v))
        Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_CACHESIZE set (to 0x%X)\n", params.cache_size);
    if (flash_env_number("FMK_DEBUG_PAGESIZE", &v))
        Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_PAGESIZE set (to 0x%X)\n", params.page_size);
    if (flash_env_number("FMK_DEBUG_ERASE_MS", &v))
        Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_ERASE_MS set (to %d)\n", params.erase_timeout_ms);
    if (flash_env_number("FMK_DEBUG_PROGRAM_MS", &v))
        Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_PROGRAM_MS set (to %d)\n", params.program_timeout_ms);
    if (flash_env_number("FMK_DEBUG_FLASHDRV_CHKSUM_SECTS", &v))
        Note(FLASH_TRACE_ALWAYS, "Nc: Non-default FMK_DEBUG_FLASHDRV_CHKSUM_SECTS set (to %d)\n",
             params.has_checksum_sectors ? 1 : 0);
    return true;
}

// ---- The flash-area factory's steps ----------------------------------------------------------

Flash_bralt* flash_program_create(Chip_supp* chip, const char* name, const char* path, std::uint32_t region_base,
                                  std::uint32_t region_size, errmsg_t* params_result) {
    auto* object = new Flash_bralt(region_base, region_size, 4096);
    object->name = name;
    // Set before VendorFlashInit so that the messages of Setup reach the callback instead of
    // stderr.
    if (chip != nullptr) object->message_cb = chip->message_callback;
    std::uint32_t load_addr = 0, total = 0;
    std::uint64_t footprint = 0;
    VendorFlashInit(chip, object, name, path, &load_addr, &footprint, &total);
    object->last_sector_index = total - 1;
    flash_params_t params;
    errmsg_t rc = object->GetParams(&params);
    // The new object is returned whatever the result, so a caller that gives up on a bad driver
    // still has to delete it.
    if (params_result != nullptr) *params_result = rc;
    return object;
}
