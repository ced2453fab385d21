/*
 * Flash drivers for the ECC on-chip flash of Cortex-M33 parts, programmed through the
 * flash interface table of the part's boot ROM: the ROM erases, programs and tells
 * whether units are erased; the image keeps the ROM's flash configuration record,
 * compares flash with the buffer for Verify and hashes sectors without reading erased
 * units (erased units read 0x00 here but fault on the bus). One source for ten images;
 * the build definitions give each its ROM:
 *   ROMAPI_TABLE_WORD  the ROM word that holds the table address
 *   ROMAPI_ROUTING     0: erase and program through the table only when the ROM version
 *                      byte is 3, else through the fixed entries; 1: always through the
 *                      table; 2: the clock layout (clock in word 0, size, page and
 *                      sector in words 2, 4 and 5, entry 10 after init)
 *   ROMAPI_SECURE      addresses come through the secure alias (bit 28 set)
 *   ROMAPI_SIZE_LIMIT  the most flash the image announces (0: no limit)
 *   ROMAPI_PART_WORDS  the part that wants words 5-9 of the record set after init
 *   ROMAPI_MODEL       the 7-character model at the start of the variant name
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"
#include "romapi_rom.h"

#if !defined(ROMAPI_TABLE_WORD) || !defined(ROMAPI_ROUTING) || !defined(ROMAPI_MODEL)
#error "ROMAPI_TABLE_WORD, ROMAPI_ROUTING and ROMAPI_MODEL must describe the part"
#endif

#define ROUTE_VERSION 0
#define ROUTE_TABLE 1
#define ROUTE_CLOCK 2

#define ENTRY_INIT 1u
#define ENTRY_ERASE 2u
#define ENTRY_PROGRAM 3u
#define ENTRY_VERIFY_ERASED 4u
#define ENTRY_READY 10u

#define ROM_VERSION_BYTE 0x130010F6u
#define ROM_VERSION_TABLE 3u
#define ROM_FIXED_ERASE 0x1300413Bu
#define ROM_FIXED_PROGRAM 0x1300419Du

#define SYSCTL 0x50000000u
#define SECURE_BIT 0x10000000u
#define NAME_DIGITS 9u /* characters 9 to 11 of the name take the size in KB */

#ifdef ROMAPI_SECURE
#define NAME_SUFFIX " (Secure)"
#else
#define NAME_SUFFIX ""
#endif

_Static_assert(sizeof(ROMAPI_MODEL) == 8, "the model has 7 characters, so the digits fall on 9 to 11");

/* The ROM's flash configuration record, passed to every call. */
uint32_t rom_flash_config[16];
uint32_t rom_use_table;
uint32_t core_clock_hz = 12000000u;
static flash_dyn_info_t dyn_info;
char name_template[64] = ROMAPI_MODEL " (???KB)" NAME_SUFFIX;
static const char digit_chars[] = "0123456789abcdef";
/* The erase and program unit (first sector size) and the unit of the erased test. */
static uint32_t unit, erased_unit;

static uint32_t mapped(uint32_t addr)
{
#ifdef ROMAPI_SECURE
    return addr & ~SECURE_BIT;
#else
    return addr;
#endif
}

static uint32_t rom_erase(uint32_t start, uint32_t len)
{
    rom_fn_t fn = romapi_entry(ROMAPI_TABLE_WORD, ENTRY_ERASE);
#if ROMAPI_ROUTING != ROUTE_CLOCK
    if (rom_use_table != 1u)
        fn = (rom_fn_t)ROM_FIXED_ERASE;
#endif
    return fn(rom_flash_config, start, len, ROMAPI_ERASE_KEY);
}

static uint32_t rom_program(uint32_t start, uint32_t src, uint32_t len)
{
    rom_fn_t fn = romapi_entry(ROMAPI_TABLE_WORD, ENTRY_PROGRAM);
#if ROMAPI_ROUTING != ROUTE_CLOCK
    if (rom_use_table != 1u)
        fn = (rom_fn_t)ROM_FIXED_PROGRAM;
#endif
    return fn(rom_flash_config, start, src, len);
}

static uint32_t rom_verify_erased(uint32_t start, uint32_t len)
{
    return romapi_entry(ROMAPI_TABLE_WORD, ENTRY_VERIFY_ERASED)(rom_flash_config, start, len, 0);
}

/* value as text in base (2 to 16) into out (at least 12 bytes for base 10): digits least
 * significant first, a minus sign for a negative decimal, the zero byte, then reversed
 * in place. */
static void format_number(int32_t value, char *out, uint32_t base)
{
    uint32_t v = (uint32_t)value;
    int negative = 0;
    if (base == 10u && value < 0) {
        negative = 1;
        v = 0u - v;
    }
    uint32_t n = 0;
    do {
        out[n++] = digit_chars[v % base];
        v /= base;
    } while (v != 0u);
    if (negative)
        out[n++] = '-';
    out[n] = 0;
    for (uint32_t i = 0, j = n - 1u; i < j; i++, j--) {
        const char c = out[i];
        out[i] = out[j];
        out[j] = c;
    }
}

uint32_t Drv_Init(void)
{
    extern char __fm_mailbox[];

    REG32(SYSCTL + 0x280u) = 0;
    REG32(SYSCTL + 0x284u) = 0;
    REG32(SYSCTL + 0x380u) = 0;
    REG32(SYSCTL + 0x200u) = 0x7FFBu;
    REG32(SYSCTL + 0xE04u) = (ROMAPI_SYSCTL_WRITE_KEY << 16) | 0x00FFu;
    REG8(SYSCTL + 0x000u) = 2u;

    uint32_t st;
#if ROMAPI_ROUTING == ROUTE_CLOCK
    rom_flash_config[0] = core_clock_hz / 1000000u;
    st = romapi_entry(ROMAPI_TABLE_WORD, ENTRY_INIT)(rom_flash_config, 0, 0, 0);
    if (st == 0)
        st = romapi_entry(ROMAPI_TABLE_WORD, ENTRY_READY)(rom_flash_config, 0, 0, 0);
#else
#if ROMAPI_ROUTING == ROUTE_VERSION
    rom_use_table = REG8(ROM_VERSION_BYTE) == ROM_VERSION_TABLE;
#else
    rom_use_table = 1u;
#endif
    st = romapi_entry(ROMAPI_TABLE_WORD, ENTRY_INIT)(rom_flash_config, 0, 0, 0);
#endif
    if (st != 0)
        return st;

#ifdef ROMAPI_PART_WORDS
    rom_flash_config[5] = 0x3DC00u;
    rom_flash_config[6] = 0x2400u;
    rom_flash_config[7] = 0x200u;
    rom_flash_config[8] = 0;
    rom_flash_config[9] = 1u;
#endif

#if ROMAPI_ROUTING == ROUTE_CLOCK
    uint32_t size = rom_flash_config[2];
    const uint32_t page = rom_flash_config[4], sector = rom_flash_config[5];
    unit = sector;
    erased_unit = page;
#else
    uint32_t size = rom_flash_config[1];
    const uint32_t page = rom_flash_config[3];
    unit = page;
    erased_unit = page;
#endif
    /* A zero unit would make the erased test step by nothing: nothing is published. */
    if (unit == 0 || page == 0)
        return ROMAPI_BAD_PARAMETER;
#if ROMAPI_SIZE_LIMIT
    if (size > ROMAPI_SIZE_LIMIT)
        size = ROMAPI_SIZE_LIMIT;
#endif

    flash_info_t *info = &Drv_FlashInfo.info;
    Drv_FlashInfo.sectors[0].size = unit;
    info->page_size = page;
    info->dev_size = size;

    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&dyn_info;
    dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;
    dyn_info.name_addr = (uint32_t)name_template;

    char text[12] = {0};
    format_number((int32_t)(size >> 10), text, 10u);
    for (uint32_t i = 0; i < 3u; i++)
        name_template[NAME_DIGITS + i] = text[i];

    dyn_info.part_id_len = 0;
    dyn_info.part_id_addr = 0;
    return 0;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    if (count > 0xFFFFFFFFu / unit)
        return ROMAPI_BAD_PARAMETER;
    return rom_erase(mapped(addr), count * unit);
}

uint32_t Drv_EraseChip(void)
{
    return rom_erase(0, Drv_FlashInfo.info.dev_size);
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t count, uint32_t data)
{
    return rom_program(mapped(addr), data, count);
}

/* Whether [addr, addr + count) lies in the announced flash (addresses as the host gives
 * them): what lies beyond may not be memory at all. */
static int in_flash(uint32_t addr, uint32_t count)
{
    return romapi_in_flash(addr, count, Drv_FlashInfo.info.dev_addr, Drv_FlashInfo.info.dev_size);
}

uint32_t Drv_Verify(uint32_t addr, uint32_t count, uint32_t data)
{
    if (count == 0)
        return 0;
    if (!in_flash(addr, count))
        return ROMAPI_BAD_PARAMETER;
    return romapi_compare(mapped(addr), count, data);
}

uint32_t Drv_BlankCheck(uint32_t addr, uint32_t count)
{
    const uint32_t words = unit >> 2;
    if (words && count > 0xFFFFFFFFu / 4u / words)
        return ROMAPI_BAD_PARAMETER;
    return rom_verify_erased(mapped(addr), count * words * 4u);
}

/* FNV-1a of each sector with every erased unit taken as 0x00 bytes: the ROM says per
 * unit whether it is erased, and an erased unit is never read. A sector outside the
 * flash ends the command (the ROM would call it not erased, and reading it faults). */
uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out)
{
    volatile uint32_t *res = (volatile uint32_t *)out;
    const flash_sector_t *cur = Drv_FlashInfo.sectors;
    const uint32_t base = Drv_FlashInfo.info.dev_addr;
    res[0] = SECTOR_HASH_FNV1A_32;
    for (uint32_t i = 0; i < count; i++) {
        while (!(cur[1].size == FLASHDRV_SECTOR_END && cur[1].offset == FLASHDRV_SECTOR_END) &&
               base + cur[1].offset <= addr)
            cur++;
        const uint32_t size = cur->size;
        if (!in_flash(addr, size))
            return ROMAPI_BAD_PARAMETER;
        const volatile uint8_t *p = (const volatile uint8_t *)addr;
        uint32_t h = FLASHDRV_FNV_BASIS;
        uint32_t next = 0, readable = 0;
        for (uint32_t k = 0; k < size; k++) {
            if (k == next) {
                readable = rom_verify_erased(mapped(addr + k), erased_unit & ~3u) != 0;
                next += erased_unit;
            }
            if (readable)
                h ^= p[k];
            h *= FLASHDRV_FNV_PRIME;
        }
        res[1 + i] = h;
        addr += size;
    }
    return 0;
}

uint32_t Drv_Close(void)
{
    return 0;
}
