// The host's view of a flash driver: flash_params_t, derived afresh from the image header
// and device descriptor at every operation with the FMK_DEBUG_* overrides applied, and the
// descriptor parse over plain bytes that both the image loader and the dynamic descriptor
// load use.
#pragma once
#include <cstddef>
#include <cstdint>

#include "flash_bralt/flash_sectors.h"
#include "flashdrv/common/flashdrv_image.h"

extern const char FLASH_ERR_VERSION_UNKNOWN[];  // "Ef(44): Flash driver version is unknown."

struct flash_params_t {
    std::uint32_t cache_addr;
    std::uint32_t cache_size;
    std::uint32_t page_size;
    std::uint32_t device_page_size;
    std::uint32_t dev_addr;
    std::uint32_t erase_timeout_ms;
    std::uint32_t program_timeout_ms;
    std::uint32_t erase_quantum;
    std::uint8_t empty_val;
    std::uint8_t devtype;
    bool dynamic_info;
    bool has_erase_chip;
    bool has_erase_sector;
    bool has_erase_sectors;
    bool has_fast_erase;
    bool has_verify;
    bool has_blankcheck;
    bool program_verifies;
    bool transfer_in_program_ok;
    bool readable;
    bool reset_once;
    bool reset_dangerous;
    bool erased_unreadable;
    bool has_program_pages;
    bool has_checksum_sectors;
};

// The 72 header bytes as the object keeps them: layout 2 in the first 52, layout 1 in all.
union flash_header_copy_t {
    flash_driver_header_t v2;
    flash_driver_header_call_t v1;
    std::uint8_t bytes[FLASHDRV_HEADER_CALL_SIZE];
};

constexpr std::uint32_t FLASH_HEADER_COPY_SIZE = FLASHDRV_HEADER_CALL_SIZE;

// A descriptor read from bytes. layout: 1 the long-name (published) layout, 2 the
// short-name layout, 0 a version the host does not know.
struct flash_desc_t {
    int layout;
    std::uint16_t version;
    char name[FLASHDRV_INFO_NAME_LONG + 1];  // cut to its field, terminated
    std::uint16_t devtype;
    std::uint32_t dev_addr;
    std::uint32_t dev_size;
    std::uint32_t page_size;
    std::uint32_t page_log2;
    std::uint8_t empty_val;
    std::uint32_t program_timeout_ms;
    std::uint32_t erase_timeout_ms;
    std::uint32_t list_offset;    // 160 or 96
    std::uint32_t entries_avail;  // whole entries in the bytes after the fixed part
    std::uint32_t entry_count;    // entries before the terminator (entries_avail when none)
    bool terminated;              // the terminator lies within the bytes
};

constexpr std::uint32_t FLASH_DESC_ENTRIES_SEARCHED = 512;

// The descriptor layout a version selects (1, 2, or 0 unknown).
int flash_desc_layout(std::uint16_t version);
// Fields and sector list of len descriptor bytes. force_layout 1 or 2 reads that layout
// whatever the version; 0 follows the version. Bytes the copy lacks read as 0. False for
// an unknown version.
bool flash_desc_parse(const std::uint8_t* bytes, std::size_t len, int force_layout, flash_desc_t* out);
// Copies at most max of the entries before the terminator; returns how many.
std::uint32_t flash_desc_entries(const std::uint8_t* bytes, std::size_t len, const flash_desc_t& desc,
                                 sector_entry_t* out, std::uint32_t max);

// The device-type text of a devtype value.
const char* flash_devtype_text(unsigned devtype);

// The derivation of the Part's table on a header and descriptor given explicitly (info
// null: no descriptor). Null, or FLASH_ERR_VERSION_UNKNOWN with out filled all the same.
errmsg_t flash_params_from_header(const flash_header_copy_t& header, const std::uint8_t* info, std::size_t info_len,
                                  bool hash_enabled, flash_params_t* out);

// One environment variable as a number: true when set and not empty (base prefixes
// detected: 0x hexadecimal, a leading 0 octal).
bool flash_env_number(const char* name, std::uint32_t* value);
