/*
 * Flash drivers for parts whose boot ROM offers the in-application-programming (IAP)
 * command interface: a command block (code and parameters) and a result block (status
 * first) are handed to the ROM's IAP entry. One source, two forms:
 *  - one bank (IAP_TWO_BANK unset): 1 KB sectors from address 0, 64-byte copies, the
 *    blocks on the stack, the entry at a fixed ROM address called with interrupts off,
 *    ROM statuses reported + 10200;
 *  - two banks (IAP_TWO_BANK): banks A at 0x1A000000 and B at 0x1B000000 of 8 KB then
 *    64 KB sectors, 4096-byte copies with a bank word, the blocks in data, the entry
 *    read from the ROM's pointer word; IAP_HIGHEST_SECTOR is the last sector of a bank.
 *    Programming bank B from its first byte makes B the boot bank, so the sector hash
 *    never reports that sector as holding the data already.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

#define REG32(a) (*(volatile uint32_t *)(a))

#define CMD_INIT 49u
#define CMD_PREPARE 50u
#define CMD_COPY 51u
#define CMD_ERASE 52u
#define CMD_BLANK_CHECK 53u
#define CMD_BOOT_BANK 60u
#define ST_NOT_BLANK 8u
#define VERIFY_MISMATCH 10u
#define CHECKSUM_WORD 28u /* bytes 28-31 of a bank: the vector checksum */

typedef void (*iap_fn)(uint32_t *cmd, uint32_t *res);

extern char __fm_cache_addr[];

/* Fills the rest of a short last unit in the data buffer with 0xFF (erased flash stays
 * as it is); the unit must lie in the image's data buffer. */
static int pad_unit(uint32_t data, uint32_t used, uint32_t unit)
{
    const uint32_t buf = (uint32_t)__fm_cache_addr;
    if (data < buf || data - buf > FLASHDRV_CACHE_SIZE || unit > FLASHDRV_CACHE_SIZE - (data - buf))
        return 0;
    for (uint32_t i = used; i < unit; i++)
        ((volatile uint8_t *)data)[i] = 0xFF;
    return 1;
}

/* Compares flash with the buffer, skipping the checksum word at a bank start. */
static uint32_t verify_range(uint32_t addr, uint32_t len, uint32_t data, int bank_start)
{
    const volatile uint8_t *f = (const volatile uint8_t *)addr;
    const uint8_t *d = (const uint8_t *)data;
    for (uint32_t i = 0; i < len; i++) {
        if (bank_start && i >= CHECKSUM_WORD && i < CHECKSUM_WORD + 4u)
            continue;
        if (f[i] != d[i])
            return VERIFY_MISMATCH;
    }
    return 0;
}

#ifndef IAP_TWO_BANK

/* ---- One bank ------------------------------------------------------------------- */

#define IAP_ENTRY 0x0F001D91u
#define IAP_STATUS_BASE 10200u
#define SECTOR_SHIFT 10u
#define LAST_SECTOR 63u
#define UNIT 64u
#define SYSCON 0x40048000u
#define FLASH_CFG 0x40040010u
#define POWER_REG (SYSCON + 0x240u)

static uint32_t core_clock_hz;

static uint32_t iap(uint32_t code, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3)
{
    uint32_t cmd[6] = {code, p0, p1, p2, p3, 0};
    uint32_t res[5] = {0, 0, 0, 0, 0};
    __asm volatile("cpsid i" ::: "memory");
    ((iap_fn)IAP_ENTRY)(cmd, res);
    __asm volatile("cpsie i" ::: "memory");
    return res[0] ? res[0] + IAP_STATUS_BASE : 0;
}

uint32_t Drv_Init(void)
{
    core_clock_hz = 24000000u;
    REG32(SYSCON + 0x000u) = 2;
    REG32(POWER_REG) = 0;
    REG32(SYSCON + 0x050u) = 0;
    REG32(SYSCON + 0x054u) = 1;
    REG32(SYSCON + 0x054u) = 0;
    REG32(SYSCON + 0x054u) = 1;
    REG32(SYSCON + 0x058u) = 1;
    REG32(SYSCON + 0x000u) = 2;
    REG32(POWER_REG) = 0;
    REG32(FLASH_CFG) &= ~3u;
    return 0;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    REG32(POWER_REG) = 0;
    if (count == 0)
        return 0;
    const uint32_t s = addr >> SECTOR_SHIFT, e = s + count - 1u;
    const uint32_t khz = core_clock_hz / 1000u;
    uint32_t st = iap(CMD_BLANK_CHECK, s, e, 0, 0);
    if (st != IAP_STATUS_BASE + ST_NOT_BLANK)
        return st;
    st = iap(CMD_PREPARE, s, e, 0, 0);
    if (st == 0)
        st = iap(CMD_ERASE, s, e, khz, 0);
    return st;
}

uint32_t Drv_EraseChip(void)
{
    REG32(POWER_REG) = 0;
    uint32_t st = iap(CMD_PREPARE, 0, LAST_SECTOR, 0, 0);
    if (st == 0)
        st = iap(CMD_ERASE, 0, LAST_SECTOR, core_clock_hz / 1000u, 0);
    return st;
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    REG32(POWER_REG) = 0;
    if (len == 0)
        return 0;
    if (addr == FLASHDRV_DEV_ADDR && len >= 32u && !(data & 3u)) {
        /* The vector checksum: words 0 to 7 sum to 0. */
        uint32_t *w = (uint32_t *)data, sum = 0;
        for (int i = 0; i < 7; i++)
            sum += w[i];
        w[7] = 0u - sum;
    }
    const uint32_t khz = core_clock_hz / 1000u;
    for (uint32_t off = 0;; off += UNIT) {
        const uint32_t left = len - off;
        if (left < UNIT && !pad_unit(data + off, left, UNIT))
            return 1;
        const uint32_t s = (addr + off) >> SECTOR_SHIFT;
        uint32_t st = iap(CMD_PREPARE, s, s, 0, 0);
        if (st == 0)
            st = iap(CMD_COPY, addr + off, data + off, UNIT, khz);
        if (st)
            return st;
        if (left <= UNIT)
            return 0;
    }
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    const uint32_t base = FLASHDRV_DEV_ADDR, size = FLASHDRV_DEV_SIZE;
    if (addr < base || addr - base >= size || len > size - (addr - base))
        return 1;
    return verify_range(addr, len, data, addr == base);
}

#else

/* ---- Two banks ------------------------------------------------------------------ */

#define IAP_ENTRY_PTR 0x10400100u
#define BANK_A 0x1A000000u
#define BANK_B 0x1B000000u
#define BANK_SPAN 0x00100000u   /* address bits 19..0 select the sector */
#define UNIT 4096u
#define CREG_REG 0x4005006Cu
#define CREG_VALUE 0x01000800u
#define BAD_SECTOR 0xFFFFFFFFu

static volatile uint32_t iap_cmd[6];
static volatile uint32_t iap_res[6];
static uint32_t clock_khz;

/* The bank word follows each command's own parameters. */
static uint32_t iap(uint32_t code, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4)
{
    iap_cmd[0] = code;
    iap_cmd[1] = p0;
    iap_cmd[2] = p1;
    iap_cmd[3] = p2;
    iap_cmd[4] = p3;
    iap_cmd[5] = p4;
    ((iap_fn)REG32(IAP_ENTRY_PTR))((uint32_t *)iap_cmd, (uint32_t *)iap_res);
    return iap_res[0];
}

static uint32_t bank_of(uint32_t addr)
{
    return addr >= BANK_B ? 1u : 0u;
}

/* The sector number within its bank, or BAD_SECTOR for an address in no bank or past
 * the highest sector. */
static uint32_t sector_of(uint32_t addr)
{
    const uint32_t base = bank_of(addr) ? BANK_B : BANK_A;
    if (addr < base || addr - base >= BANK_SPAN)
        return BAD_SECTOR;
    const uint32_t s = ((addr >> 16) & 0xFu) == 0 ? (addr >> 13) & 0x7Fu : (((addr >> 13) & 0x7Fu) >> 3) + 7u;
    return s > IAP_HIGHEST_SECTOR ? BAD_SECTOR : s;
}

uint32_t Drv_Init(void)
{
    REG32(CREG_REG) = CREG_VALUE;
    clock_khz = 12000u;
    return iap(CMD_INIT, 0, 0, 0, 0, 0);
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    if (count == 0)
        return 0;
    const uint32_t s = sector_of(addr), b = bank_of(addr);
    if (s == BAD_SECTOR || count - 1u > IAP_HIGHEST_SECTOR - s)
        return 1;
    const uint32_t e = s + count - 1u;
    uint32_t st = iap(CMD_BLANK_CHECK, s, e, b, 0, 0);
    if (st != ST_NOT_BLANK)
        return st;
    st = iap(CMD_PREPARE, s, e, b, 0, 0);
    if (st == 0)
        st = iap(CMD_ERASE, s, e, clock_khz, b, 0);
    return st;
}

uint32_t Drv_EraseChip(void)
{
    for (uint32_t b = 0; b < 2u; b++) {
        uint32_t st = iap(CMD_PREPARE, 0, IAP_HIGHEST_SECTOR, b, 0, 0);
        if (st == 0)
            st = iap(CMD_ERASE, 0, IAP_HIGHEST_SECTOR, clock_khz, b, 0);
        if (st)
            return st;
    }
    return 0;
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    const uint32_t b = bank_of(addr);
    for (uint32_t off = 0;; off += UNIT) {
        const uint32_t left = len - off;
        const uint32_t s = sector_of(addr + off);
        if (s == BAD_SECTOR)
            return 1;
        if (left < UNIT && !pad_unit(data + off, left, UNIT))
            return 1;
        uint32_t st = iap(CMD_PREPARE, s, s, b, 0, 0);
        if (st == 0)
            st = iap(CMD_COPY, addr + off, data + off, UNIT, clock_khz, b);
        if (st)
            return st;
        if (left <= UNIT)
            break;
    }
    if (addr == BANK_B)
        return iap(CMD_BOOT_BANK, 1, clock_khz, 0, 0, 0);
    return 0;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    const uint32_t base = bank_of(addr) ? BANK_B : BANK_A;
    const uint32_t bank_size = FLASHDRV_DEV_SIZE / 2u;
    if (addr < base || addr - base >= bank_size || len > bank_size - (addr - base))
        return 1;
    return verify_range(addr, len, data, addr == base);
}

uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out)
{
    volatile uint32_t *res = (volatile uint32_t *)out;
    const flash_sector_t *cur = Drv_FlashInfo.sectors;
    const uint32_t base = Drv_FlashInfo.info.dev_addr, bank_size = FLASHDRV_DEV_SIZE / 2u;
    res[0] = SECTOR_HASH_FNV1A_32;
    for (uint32_t i = 0; i < count; i++) {
        while (!(cur[1].size == FLASHDRV_SECTOR_END && cur[1].offset == FLASHDRV_SECTOR_END) &&
               base + cur[1].offset <= addr)
            cur++;
        const uint32_t size = cur->size;
        const uint32_t bank = bank_of(addr) ? BANK_B : BANK_A;
        if (size && (addr < bank || addr - bank >= bank_size || size > bank_size - (addr - bank)))
            return 1;
        const volatile uint8_t *p = (const volatile uint8_t *)addr;
        uint32_t h = FLASHDRV_FNV_BASIS;
        for (uint32_t k = 0; k < size; k++)
            h = (h ^ p[k]) * FLASHDRV_FNV_PRIME;
        /* Bank B's first sector answers the complement of its real hash, which its own
         * contents never hash to: the host writes that sector even when it already holds
         * the data (writing it from its first byte is what makes B the boot bank), and
         * other data (erased bytes included) match it no more often than any sector's. */
        res[1 + i] = addr == BANK_B ? ~h : h;
        addr += size;
    }
    return 0;
}

#endif

uint32_t Drv_Close(void)
{
    return 0;
}
