// Derivation of flash_params_t from a driver's header and descriptor, the environment
// overrides, and the descriptor parse. Header and descriptor bytes come from files and
// from target memory: everything is read through bounded copies into zeroed records.
#include "flash_bralt/flash_params.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Turns raw driver header and descriptor bytes into the flash_params_t the host works from.
// flash_desc_parse picks a descriptor layout from the version or a forced choice, copies the fixed
// fields and counts the sector entries; flash_desc_entries can then extract that list from the
// same bytes. flash_params_from_header branches on the header's layout, merges descriptor and
// header values, and finishes with the environment overrides, so these win over anything derived.
// An unknown header layout still yields a filled table next to the error text.
const char FLASH_ERR_VERSION_UNKNOWN[] = "Ef(44): Flash driver version is unknown.";

namespace {

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an
// int. The caller guarantees four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Copies what the bytes hold of a record; the rest stays 0.
template <typename T>
void read_record(const std::uint8_t* bytes, std::size_t len, T* out) {
    std::memset(out, 0, sizeof *out);
    if (bytes != nullptr && len > 0) std::memcpy(out, bytes, std::min(len, sizeof *out));
}

}  // namespace

// Versions split into three ranges by two limits, tested in ascending order: below the first is
// layout 1, from there up to but excluding the second is layout 2, and the rest is 0.
int flash_desc_layout(std::uint16_t version) {
    if (version < FLASHDRV_INFO_VERSION_SHORT_MIN) return 1;
    if (version < FLASHDRV_INFO_VERSION_LIMIT) return 2;
    return 0;
}

namespace {

// The fields both descriptor layouts share, read from the record of layout Info.
template <typename Info>
void copy_fixed_part(const std::uint8_t* bytes, std::size_t len, flash_desc_t* out) {
    Info info;
    read_record(bytes, len, &info);
    // The caller has already zeroed out->name, so a field shorter than the destination leaves zero
    // bytes behind it, which terminate the text.
    std::memcpy(out->name, info.name, std::min(sizeof info.name, sizeof out->name));
    out->devtype = info.devtype;
    out->dev_addr = info.dev_addr;
    out->dev_size = info.dev_size;
    out->page_size = info.page_size;
    out->page_log2 = info.page_log2;
    out->empty_val = info.empty_val;
    out->program_timeout_ms = info.program_timeout_ms;
    out->erase_timeout_ms = info.erase_timeout_ms;
}

}  // namespace

bool flash_desc_parse(const std::uint8_t* bytes, std::size_t len, int force_layout, flash_desc_t* out) {
    std::memset(out, 0, sizeof *out);
    // With fewer than two bytes the version stays 0 and goes through the layout choice like any
    // other value.
    if (bytes != nullptr && len >= 2) out->version = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    out->layout = force_layout != 0 ? force_layout : flash_desc_layout(out->version);
    // On this exit only version and layout are set; the other fields remain zero.
    if (out->layout == 0) return false;
    if (out->layout == 1) {
        copy_fixed_part<flash_info_long_t>(bytes, len, out);
        out->list_offset = FLASHDRV_INFO_LONG_SECTORS_OFFSET;
    } else {
        copy_fixed_part<flash_info_t>(bytes, len, out);
        out->list_offset = FLASHDRV_INFO_SECTORS_OFFSET;
    }
    // The comparison keeps the unsigned subtraction from wrapping when the bytes end inside the
    // fixed part. With a list offset of 160 and len 180, 20 bytes remain, which makes 2 whole
    // entries; the last 4 bytes are ignored.
    const std::size_t avail = len > out->list_offset ? (len - out->list_offset) / 8 : 0;
    out->entries_avail = static_cast<std::uint32_t>(std::min<std::size_t>(avail, 0xFFFFFFFFu));
    out->entry_count = out->entries_avail;
    // A list with no terminator among its first 512 entries keeps entry_count equal to
    // entries_avail and terminated false.
    const std::uint32_t search = std::min(out->entries_avail, FLASH_DESC_ENTRIES_SEARCHED);
    for (std::uint32_t i = 0; i < search; ++i) {
        const std::uint8_t* e = bytes + out->list_offset + 8 * std::size_t(i);
        // Both words must hold the end mark; one alone is an ordinary entry. A terminator at index
        // 3 gives an entry_count of 3, leaving itself out.
        if (le32(e) == FLASHDRV_SECTOR_END && le32(e + 4) == FLASHDRV_SECTOR_END) {
            out->entry_count = i;
            out->terminated = true;
            break;
        }
    }
    return true;
}

std::uint32_t flash_desc_entries(const std::uint8_t* bytes, std::size_t len, const flash_desc_t& desc,
                                 sector_entry_t* out, std::uint32_t max) {
    const std::uint32_t n = std::min({desc.entry_count, desc.entries_avail, max});
    // The length is checked again because desc and bytes arrive as separate arguments. It is all
    // or nothing: 3 entries at offset 160 need 184 bytes, and with fewer nothing is copied and 0
    // is returned.
    if (bytes == nullptr || len < desc.list_offset + 8 * std::size_t(n)) return 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* e = bytes + desc.list_offset + 8 * std::size_t(i);
        out[i].size = le32(e);
        out[i].offset = le32(e + 4);
    }
    return n;
}

const char* flash_devtype_text(unsigned devtype) {
    switch (devtype) {
    case FLASH_DEVTYPE_ONCHIP: return "On-chip Flash Memory";
    case FLASH_DEVTYPE_EXT8BIT: return "External Flash Device on 8-bit Bus";
    case FLASH_DEVTYPE_EXT16BIT: return "External Flash Device on 16-bit Bus";
    case FLASH_DEVTYPE_EXT32BIT: return "External Flash Device on 32-bit Bus";
    case FLASH_DEVTYPE_EXTSPI: return "External Flash Device on SPI";
    case FLASH_DEVTYPE_INTIAP: return "On chip Flash memory using IAP lib";
    case FLASH_DEVTYPE_INTVFMM: return "On chip Flash memory module";
    case FLASH_DEVTYPE_EXTSPIJ: return "External Flash Device on SPI using SFDP JEDEC ID";
    default: return "Unknown";
    }
}

bool flash_env_number(const char* name, std::uint32_t* value) {
    const char* text = std::getenv(name);
    // An unset or empty variable leaves *value untouched. Text without a leading number still
    // counts as set and converts to 0.
    if (text == nullptr || *text == '\0') return false;
    *value = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
    return true;
}

namespace {

void fill_from_desc(const flash_desc_t& d, flash_params_t* out) {
    out->dev_addr = d.dev_addr;
    out->page_size = d.page_size;
    out->empty_val = d.empty_val;
    out->program_timeout_ms = d.program_timeout_ms;
    out->erase_timeout_ms = d.erase_timeout_ms;
    out->devtype = static_cast<std::uint8_t>(d.devtype);
    // The mask keeps the shift count below 32, as a larger shift would be undefined. A page_log2
    // of 8 gives 256, while 0 gives a unit of 1, which is stored as 0 to mean no device page size.
    const std::uint32_t unit = 1u << (d.page_log2 & 31);
    out->device_page_size = unit == 1 ? 0 : unit;
}

// Runs after the derivation, so fields computed from an overridden one are not recomputed: a new
// devtype leaves has_fast_erase and erase_quantum as they were.
void apply_overrides(flash_params_t* out) {
    std::uint32_t v = 0;
    if (flash_env_number("FMK_DEBUG_FLASHTYPE", &v)) out->devtype = static_cast<std::uint8_t>(v);
    if (flash_env_number("FMK_DEBUG_CACHESIZE", &v)) out->cache_size = v;
    if (flash_env_number("FMK_DEBUG_PAGESIZE", &v)) out->page_size = v;
    if (flash_env_number("FMK_DEBUG_ERASE_MS", &v)) out->erase_timeout_ms = v;
    if (flash_env_number("FMK_DEBUG_PROGRAM_MS", &v)) out->program_timeout_ms = v;
    // A set value of 0 clears the flag, so this override works in both directions.
    if (flash_env_number("FMK_DEBUG_FLASHERASED_WO", &v)) out->erased_unreadable = v != 0;
    if (flash_env_number("FMK_DEBUG_FLASHDRV_CHKSUM_SECTS", &v)) out->has_checksum_sectors = v != 0;
    // Mode 1 leaves erase_quantum alone. Values above 100 carry the quantum themselves, so 116
    // gives 16; 0 and 4 to 100 change nothing.
    if (flash_env_number("FMK_DEBUG_FLASHPOLL_MODE", &v)) {
        if (v == 1) {
            out->transfer_in_program_ok = false;
        } else if (v == 2) {
            out->transfer_in_program_ok = true;
            out->erase_quantum = 1;
        } else if (v == 3) {
            out->transfer_in_program_ok = true;
            out->erase_quantum = 0xFFFFFFFFu;
        } else if (v > 100) {
            out->transfer_in_program_ok = true;
            out->erase_quantum = v - 100;
        }
    }
}

}  // namespace

errmsg_t flash_params_from_header(const flash_header_copy_t& header, const std::uint8_t* info, std::size_t info_len,
                                  bool hash_enabled, flash_params_t* out) {
    std::memset(out, 0, sizeof *out);
    out->transfer_in_program_ok = true;
    // The layout sits above the low four bits: version 0x21 gives 2. It is read through v2 before
    // the layout is known, so both header forms must keep version in the same place.
    const unsigned layout = header.v2.version >> 4;
    errmsg_t result = nullptr;
    flash_desc_t d;
    if (info != nullptr && layout == FLASHDRV_HEADER_LAYOUT_CALL) {
        // A forced layout cannot make the parse fail, so its result is not needed here.
        flash_desc_parse(info, info_len, 1, &d);
        fill_from_desc(d, out);
        const flash_driver_header_call_t& h = header.v1;
        out->cache_addr = h.cache_addr;
        out->cache_size = h.cache_size;
        // This layout has no capability flags in use; a nonzero routine address marks an operation
        // as present. Capabilities not set here stay false from the initial clearing.
        out->has_erase_chip = h.erase_chip_addr != 0;
        out->has_erase_sector = h.erase_sector_addr != 0;
        out->has_verify = h.verify_addr != 0;
        out->has_blankcheck = h.blank_check_addr != 0;
        out->readable = true;
        out->erase_quantum = 1;
        out->transfer_in_program_ok = false;
    } else if (info != nullptr && layout == FLASHDRV_HEADER_LAYOUT_MAILBOX) {
        const flash_driver_header_t& h = header.v2;
        // An unknown descriptor version is not an error here: placeholder values stand in, the
        // header's fields and flags still apply, and the result stays null.
        if (flash_desc_parse(info, info_len, 0, &d)) {
            fill_from_desc(d, out);
            out->has_fast_erase = out->devtype == FLASH_DEVTYPE_ONCHIP || out->devtype == FLASH_DEVTYPE_INTIAP ||
                                  out->devtype == FLASH_DEVTYPE_INTVFMM;
            out->erase_quantum = out->has_fast_erase ? 255 : 1;
        } else {
            out->dev_addr = 0xFFFFFFFFu;
            out->page_size = 0xFFFFFFFFu;
            out->device_page_size = 0;
            out->empty_val = 0xFF;
            out->program_timeout_ms = 255;
            out->erase_timeout_ms = 255;
            out->devtype = 0xFF;
            out->has_fast_erase = false;
            out->erase_quantum = 1;
        }
        out->cache_addr = h.cache_addr;
        out->cache_size = h.cache_size;
        out->has_erase_sector = true;
        out->has_erase_sectors = true;
        const std::uint32_t f = h.flags;
        // Some flags state an absence and others a presence, so the comparisons differ. Flags of 0
        // mean chip erase, verify, verifying program and readable are all true, and the optional
        // extras false.
        out->has_erase_chip = (f & FLASHDRV_CAP_NO_ERASE_CHIP) == 0;
        out->has_verify = (f & FLASHDRV_CAP_NO_VERIFY) == 0;
        out->program_verifies = (f & FLASHDRV_CAP_PROGRAM_NO_VERIFY) == 0;
        out->has_blankcheck = (f & FLASHDRV_CAP_HAS_BLANK_CHECK) != 0;
        out->dynamic_info = (f & FLASHDRV_CAP_DYNAMIC_FLASH_INFO) != 0;
        out->readable = (f & FLASHDRV_CAP_NOT_READABLE) == 0;
        out->reset_once = (f & FLASHDRV_CAP_RESET_ONCE) != 0;
        out->reset_dangerous = (f & FLASHDRV_CAP_RESET_DANGEROUS) != 0;
        out->erased_unreadable = (f & FLASHDRV_CAP_ERASED_UNREADABLE) != 0;
        out->has_program_pages = (f & FLASHDRV_CAP_MULTI_PAGE_PROGRAM) != 0;
        out->has_checksum_sectors = (f & FLASHDRV_CAP_HAS_CHECKSUM_SECTORS) != 0 && hash_enabled;
    } else {
        // Clearing again also drops the transfer_in_program_ok default set above. A null info ends
        // up here whatever the header says.
        std::memset(out, 0, sizeof *out);
        out->page_size = 0xFFFFFFFFu;
        out->dev_addr = 0xFFFFFFFFu;
        out->erase_quantum = 1;
        out->empty_val = 0xFF;
        result = FLASH_ERR_VERSION_UNKNOWN;
    }
    apply_overrides(out);
    return result;
}
