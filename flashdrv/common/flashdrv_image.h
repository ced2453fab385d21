/*
 * Flash-driver image format: the types that the debug server's flash programmer and the
 * target-resident driver images agree on.
 *
 * An image is a small Cortex-M program linked at `load_addr`. It starts with a 52-byte
 * header (layout 2, the mailbox protocol), then its code, then its data, the device
 * descriptor `flash_info_t` being the last object of the data so that the downloaded bytes
 * end with the terminator of its sector list. Behind the data lie the stack, the data buffer
 * and the six-word Driver Message Block, none of which is downloaded.
 *
 * The header is plain C so that the images (arm-none-eabi-gcc, C11) and the host (C++20)
 * include the same file. Every field is little-endian on both sides; every offset is pinned
 * by a static assert below, so a layout change cannot slip through on either side.
 */
#ifndef FLASHDRV_COMMON_FLASHDRV_IMAGE_H
#define FLASHDRV_COMMON_FLASHDRV_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define FLASHDRV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define FLASHDRV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------------------------------
 * Image header
 * ------------------------------------------------------------------------------------- */

/* `version` >> 4 selects the protocol; the low four bits are 0. */
#define FLASHDRV_HEADER_VERSION_MAILBOX 0x0020u /* layout 2: mailbox protocol */
#define FLASHDRV_HEADER_VERSION_CALL 0x0010u    /* layout 1: call protocol */
#define FLASHDRV_HEADER_LAYOUT_MAILBOX 2u
#define FLASHDRV_HEADER_LAYOUT_CALL 1u

/* The eight `magic` bytes, in file order. */
#define FLASHDRV_MAGIC_INIT {0x01, 0x23, 0x45, 0x00, 0x00, 0x54, 0x32, 0x10}
#define FLASHDRV_MAGIC_LEN 8

/* Layout 2: the header of every image of the suite, at `load_addr`. */
typedef struct flash_driver_header {
    uint16_t version;         /* 0x0020 */
    uint8_t magic[FLASHDRV_MAGIC_LEN];
    uint16_t reserved;        /* 0 */
    uint32_t load_addr;       /* target address of this header */
    uint32_t image_size;      /* bytes to download, up to the sector-list terminator */
    uint32_t cache_addr;      /* data buffer; the mailbox follows it */
    uint32_t cache_size;      /* data buffer bytes */
    uint32_t stack_top;       /* initial SP, equal to cache_addr */
    uint32_t stack_size;      /* stack bytes below stack_top */
    uint32_t flags;           /* flash_driver_caps_t bits */
    uint32_t flash_info_addr; /* target address of the flash_info_t */
    uint32_t entry;           /* Drv_Main, Thumb bit set */
    uint32_t reserved2;       /* 0 */
} flash_driver_header_t;

/* Largest image_size a host accepts: drivers run from target RAM. */
#define FLASHDRV_IMAGE_SIZE_MAX 0x00100000u
#define FLASHDRV_HEADER_SIZE 52u

/* Layout 1: the call protocol (one routine per operation, returning to `return_addr`).
 * Words 0 to 8 and `flash_info_addr` are those of layout 2. A routine address of 0 means
 * the operation is absent. */
typedef struct flash_driver_header_call {
    uint16_t version;         /* 0x0010 */
    uint8_t magic[FLASHDRV_MAGIC_LEN];
    uint16_t reserved;
    uint32_t load_addr;
    uint32_t image_size;
    uint32_t cache_addr;
    uint32_t cache_size;
    uint32_t stack_top;
    uint32_t stack_size;
    uint32_t return_addr;       /* LR of every call; the host plants a breakpoint there */
    uint32_t flash_info_addr;
    uint32_t init_addr;         /* r0..r2 = PARAM1..PARAM3 */
    uint32_t uninit_addr;       /* r0 = PARAM3; also every command without its own routine */
    uint32_t blank_check_addr;  /* nonzero: the driver checks blank itself */
    uint32_t erase_chip_addr;   /* no arguments */
    uint32_t erase_sector_addr; /* r0 = address, one sector per call */
    uint32_t program_page_addr; /* r0 = address, r1 = byte count, r2 = buffer */
    uint32_t verify_addr;       /* as program_page_addr */
} flash_driver_header_call_t;

#define FLASHDRV_HEADER_CALL_SIZE 72u

/* Capability bits of `flags`. */
typedef enum flash_driver_caps {
    FLASHDRV_CAP_NO_ERASE_CHIP = 0x0001,        /* NoEraseChip */
    FLASHDRV_CAP_NO_VERIFY = 0x0002,            /* NoVerify */
    FLASHDRV_CAP_PROGRAM_NO_VERIFY = 0x0004,    /* ProgramNoVerify */
    FLASHDRV_CAP_HAS_BLANK_CHECK = 0x0010,      /* HasBlankCheck */
    FLASHDRV_CAP_DYNAMIC_FLASH_INFO = 0x0040,   /* DynamicFlashInfo */
    FLASHDRV_CAP_NOT_READABLE = 0x0080,         /* NotReadable */
    FLASHDRV_CAP_RESET_ONCE = 0x0100,           /* ResetOnce */
    FLASHDRV_CAP_RESET_DANGEROUS = 0x0200,      /* ResetDangerous */
    FLASHDRV_CAP_ERASED_UNREADABLE = 0x0400,    /* ErasedUnreadable */
    FLASHDRV_CAP_MULTI_PAGE_PROGRAM = 0x0800,   /* MultiPageProgram */
    FLASHDRV_CAP_HAS_CHECKSUM_SECTORS = 0x1000, /* HasChecksumSectors */
} flash_driver_caps_t;

/* The bits the host acts on (0-2, 4, 6-12); the others are ignored. */
#define FLASHDRV_CAPS_KNOWN_MASK 0x1FD7u

/* ---------------------------------------------------------------------------------------
 * Device descriptor
 * ------------------------------------------------------------------------------------- */

/* One run of equal sectors: from dev_addr + offset on, sectors of `size` bytes up to the
 * next entry's offset (or dev_size for the last). size 0 marks a gap. */
typedef struct flash_sector {
    uint32_t size;
    uint32_t offset;
} flash_sector_t;

#define FLASHDRV_SECTOR_END 0xFFFFFFFFu /* both words of the terminator */
#define FLASHDRV_MAX_SECTOR_ENTRIES 511u /* entries before the terminator */

/* Descriptor `version`: the top three bits select the layout. */
#define FLASHDRV_INFO_VERSION 0x2101u       /* short-name layout, as every image holds */
#define FLASHDRV_INFO_VERSION_SHORT_MIN 0x2000u
#define FLASHDRV_INFO_VERSION_LIMIT 0x4000u /* this and above: unknown layout */
#define FLASHDRV_INFO_NAME_SHORT 64u
#define FLASHDRV_INFO_NAME_LONG 128u

/* Short-name layout (`version` 0x2000-0x3FFF): the fixed part. The sector list follows at
 * offset 96 and ends with {FLASHDRV_SECTOR_END, FLASHDRV_SECTOR_END}. */
typedef struct flash_info {
    uint16_t version; /* 0x2101 */
    char name[FLASHDRV_INFO_NAME_SHORT]; /* "<device> Mmm dd yyyy hh:mm:ss", NUL padded */
    uint16_t devtype; /* flash_devtype_t */
    uint32_t dev_addr;
    uint32_t dev_size;
    uint32_t page_size;
    uint32_t page_log2; /* 1 << (page_log2 & 31) is the ECC unit; 0 = not given */
    uint8_t empty_val;
    uint8_t pad[3];
    uint32_t program_timeout_ms;
    uint32_t erase_timeout_ms;
} flash_info_t;

#define FLASHDRV_INFO_SECTORS_OFFSET 96u

/* Long-name layout (`version` 0x0000-0x1FFF), read by the host only. The sector list
 * follows at offset 160. */
typedef struct flash_info_long {
    uint16_t version;
    char name[FLASHDRV_INFO_NAME_LONG];
    uint16_t devtype;
    uint32_t dev_addr;
    uint32_t dev_size;
    uint32_t page_size;
    uint32_t page_log2; /* a reserved word in this layout, read as page_log2 */
    uint8_t empty_val;
    uint8_t pad[3];
    uint32_t program_timeout_ms;
    uint32_t erase_timeout_ms;
} flash_info_long_t;

#define FLASHDRV_INFO_LONG_SECTORS_OFFSET 160u

/* Name length from a descriptor version: 1 << ((version >> 13) ^ 7), 128 or 64. */
#define FLASHDRV_INFO_NAME_LEN(version) (1u << ((((unsigned)(version)) >> 13) ^ 7u))

typedef enum flash_devtype {
    FLASH_DEVTYPE_UNKNOWN = 0,
    FLASH_DEVTYPE_ONCHIP = 1,
    FLASH_DEVTYPE_EXT8BIT = 2,
    FLASH_DEVTYPE_EXT16BIT = 3,
    FLASH_DEVTYPE_EXT32BIT = 4,
    FLASH_DEVTYPE_EXTSPI = 5,
    FLASH_DEVTYPE_INTIAP = 8,
    FLASH_DEVTYPE_INTVFMM = 9,
    FLASH_DEVTYPE_EXTSPIJ = 10,
} flash_devtype_t;

/* Published by Init with DynamicFlashInfo: STATUS holds its address when Init returns. */
typedef struct flash_dyn_info {
    uint32_t info_addr;    /* the flash_info_t the host loads after start */
    uint32_t name_addr;    /* 64-byte variant name; 0 = no descriptor published */
    uint32_t part_id_len;  /* 0..16 */
    uint32_t part_id_addr; /* 0 = none */
} flash_dyn_info_t;

#define FLASHDRV_VARIANT_NAME_LEN 64u
#define FLASHDRV_PART_ID_MAX 16u

/* ---------------------------------------------------------------------------------------
 * Mailbox (Driver Message Block) at cache_addr + cache_size
 * ------------------------------------------------------------------------------------- */

typedef struct driver_message_block {
    uint32_t result;  /* the operation's code, 0 = success */
    uint32_t param1;  /* flash address */
    uint32_t param2;  /* RAM address */
    uint32_t param3;  /* byte or sector count */
    uint32_t status;  /* flash_driver_status_t; during Init the flash_dyn_info_t or 0 */
    uint32_t command; /* flash_command_t; 0 when idle */
} driver_message_block_t;

#define FLASHDRV_MAILBOX_SIZE 24u

typedef enum flash_command {
    FLASH_CMD_NO_OPERATION = 0x0000,
    FLASH_CMD_INIT = 0x0001,
    FLASH_CMD_PROGRAM_PAGE = 0x0002,
    FLASH_CMD_ERASE_SECTOR = 0x0008,
    FLASH_CMD_ERASE_CHIP = 0x0010,
    FLASH_CMD_BLANK_CHECK = 0x0020,
    FLASH_CMD_VERIFY = 0x0040,
    FLASH_CMD_CLOSE = 0x0080,
    FLASH_CMD_TERMINATE = 0x0100,
    FLASH_CMD_PROGRAM_SECTORS = 0x4000,
    FLASH_CMD_CHECKSUM_SECTORS = 0x8000,
} flash_command_t;

typedef enum flash_driver_status {
    FLASH_STATUS_DONE = 0x00,
    FLASH_STATUS_OP_FAILED = 0x01,
    FLASH_STATUS_NOT_SUPPORTED = 0x02, /* always with OP_FAILED: 0x03 */
    FLASH_STATUS_INIT_FAILED = 0x40,
} flash_driver_status_t;

/* A STATUS at or above this marks a corrupt driver. */
#define FLASHDRV_STATUS_LIMIT 0x100u

/* ---------------------------------------------------------------------------------------
 * Sector hashes: word 0 of the ChecksumSectors result names the kind
 * ------------------------------------------------------------------------------------- */

typedef enum sector_hash_kind {
    SECTOR_HASH_FNV1_32 = 0x01000000,
    SECTOR_HASH_FNV1A_32 = 0x01000001,
    SECTOR_HASH_CRC32 = 0x01000010, /* IEEE 802.3, reflected 0xEDB88320, init/final ~0 */
} sector_hash_kind_t;

#define FLASHDRV_FNV_BASIS 0x811C9DC5u
#define FLASHDRV_FNV_PRIME 0x01000193u

/* ---------------------------------------------------------------------------------------
 * Layout checks
 * ------------------------------------------------------------------------------------- */

FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, version) == 0, "version");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, magic) == 2, "magic");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, reserved) == 10, "reserved");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, load_addr) == 12, "load_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, image_size) == 16, "image_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, cache_addr) == 20, "cache_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, cache_size) == 24, "cache_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, stack_top) == 28, "stack_top");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, stack_size) == 32, "stack_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, flags) == 36, "flags");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, flash_info_addr) == 40, "flash_info_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, entry) == 44, "entry");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_t, reserved2) == 48, "reserved2");
FLASHDRV_STATIC_ASSERT(sizeof(flash_driver_header_t) == FLASHDRV_HEADER_SIZE, "header size");

FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, stack_size) == 32, "call stack_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, return_addr) == 36, "return_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, flash_info_addr) == 40, "call info");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, init_addr) == 44, "init_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, uninit_addr) == 48, "uninit_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, blank_check_addr) == 52, "blank");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, erase_chip_addr) == 56, "chip");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, erase_sector_addr) == 60, "sector");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, program_page_addr) == 64, "program");
FLASHDRV_STATIC_ASSERT(offsetof(flash_driver_header_call_t, verify_addr) == 68, "verify");
FLASHDRV_STATIC_ASSERT(sizeof(flash_driver_header_call_t) == FLASHDRV_HEADER_CALL_SIZE,
                       "call header size");

FLASHDRV_STATIC_ASSERT(sizeof(flash_sector_t) == 8, "sector entry");

FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, version) == 0, "info version");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, name) == 2, "info name");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, devtype) == 66, "info devtype");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, dev_addr) == 68, "info dev_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, dev_size) == 72, "info dev_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, page_size) == 76, "info page_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, page_log2) == 80, "info page_log2");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, empty_val) == 84, "info empty_val");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, program_timeout_ms) == 88, "info program ms");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_t, erase_timeout_ms) == 92, "info erase ms");
FLASHDRV_STATIC_ASSERT(sizeof(flash_info_t) == FLASHDRV_INFO_SECTORS_OFFSET, "info size");

FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, name) == 2, "long name");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, devtype) == 130, "long devtype");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, dev_addr) == 132, "long dev_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, dev_size) == 136, "long dev_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, page_size) == 140, "long page_size");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, page_log2) == 144, "long page_log2");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, empty_val) == 148, "long empty_val");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, program_timeout_ms) == 152, "long program");
FLASHDRV_STATIC_ASSERT(offsetof(flash_info_long_t, erase_timeout_ms) == 156, "long erase");
FLASHDRV_STATIC_ASSERT(sizeof(flash_info_long_t) == FLASHDRV_INFO_LONG_SECTORS_OFFSET,
                       "long info size");
FLASHDRV_STATIC_ASSERT(FLASHDRV_INFO_NAME_LEN(0x2101) == 64, "short name length");
FLASHDRV_STATIC_ASSERT(FLASHDRV_INFO_NAME_LEN(0x1FFF) == 128, "long name length");

FLASHDRV_STATIC_ASSERT(offsetof(flash_dyn_info_t, info_addr) == 0, "dyn info_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_dyn_info_t, name_addr) == 4, "dyn name_addr");
FLASHDRV_STATIC_ASSERT(offsetof(flash_dyn_info_t, part_id_len) == 8, "dyn part_id_len");
FLASHDRV_STATIC_ASSERT(offsetof(flash_dyn_info_t, part_id_addr) == 12, "dyn part_id_addr");
FLASHDRV_STATIC_ASSERT(sizeof(flash_dyn_info_t) == 16, "dyn size");

FLASHDRV_STATIC_ASSERT(offsetof(driver_message_block_t, result) == 0, "mb result");
FLASHDRV_STATIC_ASSERT(offsetof(driver_message_block_t, param1) == 4, "mb param1");
FLASHDRV_STATIC_ASSERT(offsetof(driver_message_block_t, param2) == 8, "mb param2");
FLASHDRV_STATIC_ASSERT(offsetof(driver_message_block_t, param3) == 12, "mb param3");
FLASHDRV_STATIC_ASSERT(offsetof(driver_message_block_t, status) == 16, "mb status");
FLASHDRV_STATIC_ASSERT(offsetof(driver_message_block_t, command) == 20, "mb command");
FLASHDRV_STATIC_ASSERT(sizeof(driver_message_block_t) == FLASHDRV_MAILBOX_SIZE, "mb size");

#ifdef __cplusplus
}
#endif

#endif
