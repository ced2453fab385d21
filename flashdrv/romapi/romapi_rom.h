/*
 * What the boot-ROM flash-interface images share: the ROM's calling convention (a
 * table of Thumb routine addresses, each taking the flash configuration record first
 * and returning a 32-bit status, 0 = success), the status for a parameter the ROM
 * reported that the images cannot work with, and the byte compare of Verify.
 */
#ifndef FLASHDRV_ROMAPI_ROM_H
#define FLASHDRV_ROMAPI_ROM_H

#include <stdint.h>

#include "romapi_keys.h"

typedef uint32_t (*rom_fn_t)(uint32_t *config, uint32_t a, uint32_t b, uint32_t c);

/* "Insufficient number of parameters or invalid parameter" in the host's text table. */
#define ROMAPI_BAD_PARAMETER 12u

#define REG32(a) (*(volatile uint32_t *)(a))
#define REG8(a) (*(volatile uint8_t *)(a))

/* Entry i of the table whose address the ROM keeps in the word at table_word. */
static inline rom_fn_t romapi_entry(uint32_t table_word, unsigned i)
{
    const volatile uint32_t *table = (const volatile uint32_t *)REG32(table_word);
    return (rom_fn_t)table[i];
}

/* Whether [addr, addr + count) lies in the flash [base, base + size). */
static inline int romapi_in_flash(uint32_t addr, uint32_t count, uint32_t base, uint32_t size)
{
    return addr >= base && addr - base <= size && count <= size - (addr - base);
}

/* 0 when count bytes of flash at addr equal the buffer, else the flash byte minus the
 * buffer byte at the first difference. */
static inline uint32_t romapi_compare(uint32_t addr, uint32_t count, uint32_t data)
{
    const volatile uint8_t *f = (const volatile uint8_t *)addr;
    const uint8_t *b = (const uint8_t *)data;
    for (uint32_t i = 0; i < count; i++)
        if (f[i] != b[i])
            return (uint32_t)((int32_t)f[i] - (int32_t)b[i]);
    return 0;
}

#endif
