/*
 * Flash driver for the on-chip ECC flash of two related parts whose boot ROM has a
 * routine that programs a run of flash from RAM and one that reads flash into RAM,
 * each taking (RAM address, flash address, 16-bit count) and returning a 16-bit
 * status. The flash has 512-byte pages reading 0x00 when erased; there is no erase
 * command, so erasing a page means programming it with zeros. CTL45_PROGRAM and
 * CTL45_READ give the routines' ROM addresses of the part the image is built for.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

#ifndef CTL45_PROGRAM
#error "CTL45_PROGRAM and CTL45_READ must give the boot-ROM routine addresses"
#endif

#define STR_(x) #x
#define STR(x) STR_(x)
#define PAGE 512u
#define STATUS_MASK 0xFFFFu
#define MISMATCH 0xFFFFFFFFu

/* The ROM routines, reached through the long branches at the end of this file. */
uint32_t rom_program(uint32_t src, uint32_t dst, uint32_t count);
uint32_t rom_read(uint32_t dst, uint32_t src, uint32_t count);

/* The page buffer comes first in the data, directly before the descriptor. */
__attribute__((section(".data.0page"), aligned(4))) uint8_t page_buf[PAGE];

static void fill_zero(void)
{
    for (uint32_t i = 0; i < PAGE; i++)
        page_buf[i] = 0;
}

/* Whether [addr, addr + n) lies in the image's flash area (n >= 1). */
static int in_area(uint32_t addr, uint32_t n)
{
    const uint32_t base = FLASHDRV_DEV_ADDR, size = FLASHDRV_DEV_SIZE;
    return addr >= base && addr - base < size && n <= size - (addr - base);
}

uint32_t Drv_Init(void)
{
    return 0;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    fill_zero();
    if (count && !in_area(addr, 1))
        return 1;
    for (; count; count--, addr += PAGE) {
        if (!in_area(addr, PAGE))
            return 1;
        const uint32_t st = rom_program((uint32_t)page_buf, addr, PAGE) & STATUS_MASK;
        if (st)
            return st;
    }
    return 0;
}

uint32_t Drv_EraseChip(void)
{
    fill_zero();
    for (uint32_t a = FLASHDRV_DEV_ADDR; a < FLASHDRV_DEV_ADDR + FLASHDRV_DEV_SIZE; a += PAGE) {
        const uint32_t st = rom_program((uint32_t)page_buf, a, PAGE) & STATUS_MASK;
        if (st)
            return st;
    }
    return 0;
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    if (!in_area(addr, 1))
        return 1;
    const uint32_t room = FLASHDRV_DEV_ADDR + FLASHDRV_DEV_SIZE - addr;
    if (len > room)
        len = room;
    /* Whole pages: a short count still programs a full page from the data. */
    for (uint32_t step = 0; step < len; step += PAGE) {
        const uint32_t n = room - step < PAGE ? room - step : PAGE;
        const uint32_t st = rom_program(data + step, addr + step, n) & STATUS_MASK;
        if (st)
            return st;
    }
    return 0;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len && !in_area(addr, len))
        return 1;
    const uint8_t *want = (const uint8_t *)data;
    for (uint32_t step = 0; step < len; step += PAGE) {
        const uint32_t n = len - step < PAGE ? len - step : PAGE;
        const uint32_t st = rom_read((uint32_t)page_buf, addr + step, n) & STATUS_MASK;
        if (st)
            return st;
        for (uint32_t i = 0; i < n; i++)
            if (page_buf[i] != want[step + i])
                return MISMATCH;
    }
    return 0;
}

uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out)
{
    volatile uint32_t *res = (volatile uint32_t *)out;
    res[0] = SECTOR_HASH_FNV1A_32;
    if (count == 0)
        return 0;
    if (count > FLASHDRV_DEV_SIZE / PAGE || !in_area(addr, count * PAGE))
        return 1;
    for (uint32_t s = 0; s < count; s++, addr += PAGE) {
        if (rom_read((uint32_t)page_buf, addr, PAGE) & STATUS_MASK)
            return 1;
        uint32_t h = FLASHDRV_FNV_BASIS;
        for (uint32_t i = 0; i < PAGE; i++)
            h = (h ^ page_buf[i]) * FLASHDRV_FNV_PRIME;
        res[1 + s] = h;
    }
    return 0;
}

uint32_t Drv_Close(void)
{
    return 0;
}

/* Long branches to the ROM (ARMv6-M has no direct branch that reaches it); r3 is free,
 * the routines take three arguments. */
__asm__(".section .text.zz_rom_branches,\"ax\",%progbits\n"
        ".balign 4\n"
        ".global rom_program\n"
        ".type rom_program, %function\n"
        ".thumb_func\n"
        "rom_program:\n"
        "  ldr r3, 1f\n"
        "  bx r3\n"
        ".global rom_read\n"
        ".type rom_read, %function\n"
        ".thumb_func\n"
        "rom_read:\n"
        "  ldr r3, 2f\n"
        "  bx r3\n"
        ".balign 4\n"
        "1: .word " STR(CTL45_PROGRAM) "\n"
        "2: .word " STR(CTL45_READ) "\n"
        ".text\n");
