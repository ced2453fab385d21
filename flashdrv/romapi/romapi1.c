/*
 * Flash driver for the plain on-chip flash of a Cortex-M33 part, programmed through the
 * flash interface table of its boot ROM in sector loops: one ROM erase per sector and
 * programming in pieces of at most one page. Init learns the flash size and sector size
 * from the ROM, writes the series digit and a size code into the descriptor's name, and
 * opens the part's memory access for the flash size before the first flash operation.
 * Sector hashing is the frame's: this flash reads back erased bytes as 0xFF.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"
#include "romapi_rom.h"

#define ROM_TABLE_WORD 0x03003FE4u
#define ENTRY_INIT 0u
#define ENTRY_ERASE 1u
#define ENTRY_PROGRAM 3u

#define CONFIG_WORDS 11u /* the ROM's record is 44 bytes */

/* The name positions: the series digit follows the family prefix, the size code the
 * series prefix. */
static const char family_prefix[] = "QM55";
static const char series_prefix[] = "QM551?";
#define SERIES_DIGIT '1'

uint32_t rom_flash_config[CONFIG_WORDS];
static flash_dyn_info_t dyn_info;
static uint32_t unit;

static const struct {
    uint32_t size;
    char code;
} size_codes[] = {
    {0x8000u, '1'},   {0x10000u, '2'},  {0x20000u, '3'},  {0x40000u, '4'},  {0x80000u, '5'},
    {0x100000u, '6'}, {0x200000u, '7'}, {0x300000u, '8'}, {0x400000u, '9'},
};

static char size_code(uint32_t size)
{
    for (uint32_t i = 0; i < sizeof size_codes / sizeof size_codes[0]; i++)
        if (size_codes[i].size == size)
            return size_codes[i].code;
    return '?';
}

/* The part's memory-access set-up; flash above 128 KB (or of unknown size) needs six
 * more block words cleared. */
void part_setup(uint8_t code)
{
    REG32(0x40091D00u) = 0x00060000u;
    REG32(0x40091D00u) = 0x0002000Fu;
    REG32(0x40091D00u) = 0x0001000Fu;
    REG32(0x40091D04u) = 0x00290000u;
    REG32(0x40091D00u) = 0x0002000Fu;
    REG32(0x40091D04u) = 0x00280000u;
    REG32(0x40091D00u) = 0x0000000Fu;
    REG32(0x4008E020u) = 0x7777u;
    REG32(0x4008E040u) = 0;
    REG32(0x4008E044u) = 0;
    if (code > '3')
        for (uint32_t a = 0x4008E048u; a <= 0x4008E05Cu; a += 4u)
            REG32(a) = 0;
}

uint32_t Drv_Init(void)
{
    extern char __fm_mailbox[];
    __asm volatile("cpsid i" ::: "memory");

    for (uint32_t i = 0; i < CONFIG_WORDS; i++)
        rom_flash_config[i] = 0;
    const uint32_t st = romapi_entry(ROM_TABLE_WORD, ENTRY_INIT)(rom_flash_config, 0, 0, 0);
    if (st != 0)
        return st;

    const uint32_t size = rom_flash_config[1];
    unit = rom_flash_config[4];
    /* A zero sector would make EraseChip loop for ever: nothing is published. */
    if (unit == 0)
        return ROMAPI_BAD_PARAMETER;
    flash_info_t *info = &Drv_FlashInfo.info;
    info->dev_size = size;
    Drv_FlashInfo.sectors[0].size = unit;
    info->page_size = unit <= FLASHDRV_CACHE_SIZE / 2u ? unit : FLASHDRV_CACHE_SIZE / 2u;

    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&dyn_info;
    dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;

    const char code = size_code(size);
    info->name[sizeof family_prefix - 1u] = SERIES_DIGIT;
    info->name[sizeof series_prefix - 1u] = code;
    part_setup((uint8_t)code);

    dyn_info.part_id_len = 0;
    dyn_info.part_id_addr = 0;
    dyn_info.name_addr = (uint32_t)info->name;
    return 0;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    uint32_t offset = addr - Drv_FlashInfo.info.dev_addr;
    for (; count; count--, offset += unit) {
        const uint32_t st = romapi_entry(ROM_TABLE_WORD, ENTRY_ERASE)(rom_flash_config, offset, unit, ROMAPI_ERASE_KEY);
        if (st != 0)
            return st;
    }
    return 0;
}

uint32_t Drv_EraseChip(void)
{
    const uint32_t size = Drv_FlashInfo.info.dev_size;
    for (uint32_t offset = 0; offset < size; offset += unit) {
        const uint32_t st = romapi_entry(ROM_TABLE_WORD, ENTRY_ERASE)(rom_flash_config, offset, unit, ROMAPI_ERASE_KEY);
        if (st != 0)
            return st;
        if (offset > 0xFFFFFFFFu - unit)
            break; /* the last sector ends at the top of the address space */
    }
    return 0;
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t count, uint32_t data)
{
    const uint32_t page = Drv_FlashInfo.info.page_size;
    uint32_t offset = addr - Drv_FlashInfo.info.dev_addr;
    while (count > 0) {
        const uint32_t n = count < page ? count : page;
        const uint32_t st = romapi_entry(ROM_TABLE_WORD, ENTRY_PROGRAM)(rom_flash_config, offset, data, n);
        if (st != 0)
            return st;
        count -= n;
        offset += n;
        data += n;
    }
    return 0;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t count, uint32_t data)
{
    if (count == 0)
        return 0;
    if (!romapi_in_flash(addr, count, Drv_FlashInfo.info.dev_addr, Drv_FlashInfo.info.dev_size))
        return ROMAPI_BAD_PARAMETER;
    return romapi_compare(addr, count, data);
}

uint32_t Drv_Close(void)
{
    return 0;
}
