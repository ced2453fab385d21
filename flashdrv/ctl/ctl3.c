/*
 * Flash driver for an on-chip ECC flash behind a controller that takes addresses as
 * writes into the flash window: 0xBB marks the first byte of a read or an erase, 0xAA
 * the last byte of an erase, and page data go into the window while program enable is
 * 2. Erased flash cannot be read on the bus, so every read goes through the
 * controller's 16-byte read command. The boot ROM tells the flash's base and size at
 * Init; the driver publishes them in its descriptor. An erased first page is written
 * with zeros at Close, so the part never boots from erased flash.
 */
#include "ctl3_keys.h"
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

#define REG32(a) (*(volatile uint32_t *)(a))
#define FLASH8(a) (*(volatile uint8_t *)(a))

#define FMC_BASE 0x40009000u
#define FMC_CMD REG32(FMC_BASE + 0x000u)
#define FMC_PROG_EN REG32(FMC_BASE + 0x00Cu)
#define FMC_DATA(i) REG32(FMC_BASE + 0x080u + 4u * (i))
#define FMC_STATUS REG32(FMC_BASE + 0xFE0u)
#define FMC_CLEAR REG32(FMC_BASE + 0xFE8u)

#define CMD_INIT 0u
#define CMD_READ 3u
#define CMD_ERASE 4u
#define ST_DONE 4u    /* a finished command reads this once bit 3 is masked */
#define ST_IGNORED 8u
#define CLEAR_ALL 15u
#define PROG_ENABLE 2u

#define PAGE 512u
#define ERASE_CHUNK 51200u         /* 100 pages per erase command */
#define ROM_GEOMETRY 0x03000E0Du   /* boot ROM: stores the flash base and size */
#define SIZE_RESERVED 0xA0000u     /* the full array; its top pages are the part's own */
#define SIZE_USABLE 0x9DE00u

typedef void (*rom_geometry_fn)(uint32_t *base, uint32_t *size, uint32_t zero);

static uint32_t flash_base, flash_size;
static uint8_t empty_page[PAGE];
static uint32_t read_buf[4];
static uint32_t first_page_erased;
static flash_dyn_info_t dyn_info;

static uint32_t fmc_wait(void)
{
    uint32_t st;
    do {
        st = FMC_STATUS;
    } while (!(st & ST_DONE));
    return st & ~ST_IGNORED;
}

static uint32_t fmc_initialise(void)
{
    FMC_CLEAR = CLEAR_ALL;
    FMC_CMD = CMD_INIT;
    return fmc_wait();
}

/* Erases [a, b] (b the last byte) in chunks of at most ERASE_CHUNK bytes; the status
 * of the last chunk. */
static uint32_t fmc_erase(uint32_t a, uint32_t b)
{
    for (;;) {
        const int last = b - a <= ERASE_CHUNK;
        const uint32_t end = last ? b : a + ERASE_CHUNK - 1u;
        FMC_CLEAR = CLEAR_ALL;
        FLASH8(end) = 0xAA;
        FLASH8(a) = 0xBB;
        FMC_CMD = CMD_ERASE;
        const uint32_t st = fmc_wait();
        if (last)
            return st;
        a += ERASE_CHUNK;
    }
}

/* Programs n (<= PAGE) bytes; the rest of the last page is written with zeros. */
static uint32_t fmc_program(uint32_t addr, const uint8_t *src, uint32_t n)
{
    FMC_CLEAR = CLEAR_ALL;
    FMC_PROG_EN = PROG_ENABLE;
    for (uint32_t i = 0; i < n; i++)
        FLASH8(addr + i) = src[i];
    for (uint32_t a = addr + n; a & (PAGE - 1u); a++)
        FLASH8(a) = 0;
    const uint32_t st = fmc_wait();
    FMC_PROG_EN = 0;
    return st;
}

/* Reads the 16 bytes from addr into read_buf. */
static uint32_t fmc_read16(uint32_t addr)
{
    FMC_CLEAR = CLEAR_ALL;
    FLASH8(addr) = 0xBB;
    FMC_DATA(0) = 0;
    FMC_CMD = CMD_READ;
    const uint32_t st = fmc_wait();
    for (uint32_t i = 0; i < 4; i++)
        read_buf[i] = FMC_DATA(i);
    return st;
}

static uint8_t read_byte(uint32_t k)
{
    return (uint8_t)(read_buf[k / 4u] >> (8u * (k & 3u)));
}

/* Whether [addr, addr + n) lies in the flash (n >= 1). */
static int in_flash(uint32_t addr, uint32_t n)
{
    return addr >= flash_base && addr - flash_base < flash_size && n <= flash_size - (addr - flash_base);
}

uint32_t Drv_Init(void)
{
    extern char __fm_mailbox[];
    REG32(CTL3_SYSCTL_KEY_REG) = CTL3_SYSCTL_KEY;
    REG32(CTL3_CLOCK_REG) = CTL3_CLOCK_FLASH;
    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&dyn_info;

    flash_info_t *info = &Drv_FlashInfo.info;
    info->page_size = PAGE;
    ((rom_geometry_fn)ROM_GEOMETRY)(&flash_base, &flash_size, 0);
    const uint32_t st = fmc_initialise();
    if (flash_size == SIZE_RESERVED)
        flash_size = SIZE_USABLE;
    /* What the ROM answers must describe flash inside the family's window; anything
     * else would send markers to addresses that are not flash. */
    const int geometry_ok = flash_size != 0 && !(flash_base & (PAGE - 1u)) && !(flash_size & (PAGE - 1u)) &&
                            flash_base < CTL3_FLASH_WINDOW_END && flash_size <= CTL3_FLASH_WINDOW_END - flash_base;
    if (!geometry_ok)
        flash_base = flash_size = 0;

    info->dev_addr = flash_base;
    info->dev_size = flash_size;
    Drv_FlashInfo.sectors[0].size = PAGE;
    Drv_FlashInfo.sectors[0].offset = 0;
    dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;
    dyn_info.name_addr = (uint32_t)info->name;
    dyn_info.part_id_len = 0;
    dyn_info.part_id_addr = 0;

    first_page_erased = 0;
    for (uint32_t i = 0; i < PAGE; i++)
        empty_page[i] = FLASHDRV_EMPTY_VAL;
    return (st == ST_DONE && geometry_ok) ? 0 : 1;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    if (!in_flash(addr, 1))
        return 1;
    if (count == 0)
        return 0;
    const uint32_t room = flash_base + flash_size - addr;
    const uint32_t len = count > room / PAGE ? room : count * PAGE;
    if (fmc_erase(addr, addr + len - 1u) != ST_DONE)
        return 1;
    if (addr == flash_base)
        first_page_erased = 1;
    return 0;
}

uint32_t Drv_EraseChip(void)
{
    if (flash_size == 0 || fmc_erase(flash_base, flash_base + flash_size - 1u) != ST_DONE)
        return 1;
    first_page_erased = 1;
    return 0;
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    if (!in_flash(addr, 1))
        return 1;
    const uint32_t room = flash_base + flash_size - addr;
    if (len > room)
        len = room;
    if (addr == flash_base)
        first_page_erased = 0;
    const uint8_t *src = (const uint8_t *)data;
    while (len) {
        const uint32_t n = len < PAGE ? len : PAGE;
        if (fmc_program(addr, src, n) != ST_DONE)
            return 1;
        addr += n;
        src += n;
        len -= n;
    }
    return 0;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    if (!in_flash(addr, len))
        return 1;
    /* Word by word, then the last 1 to 3 bytes one by one; a byte compare in order
     * finds the same first difference, reported at its word's or its own address. */
    const uint8_t *p = (const uint8_t *)data;
    const uint32_t whole = len & ~3u;
    for (uint32_t i = 0; i < len; i++) {
        if ((i & 15u) == 0 && fmc_read16(addr + i) != ST_DONE)
            return 1;
        if (read_byte(i & 15u) != p[i]) {
            const uint32_t at = addr + (i < whole ? i & ~3u : i);
            return at ? at : 1;
        }
    }
    return 0;
}

uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out)
{
    volatile uint32_t *res = (volatile uint32_t *)out;
    res[0] = SECTOR_HASH_FNV1A_32;
    if (count == 0)
        return 0;
    if (count > flash_size / PAGE || !in_flash(addr, count * PAGE))
        return 1;
    for (uint32_t s = 0; s < count; s++) {
        uint32_t h = FLASHDRV_FNV_BASIS;
        for (uint32_t off = 0; off < PAGE; off += 16u) {
            if (fmc_read16(addr + off) != ST_DONE)
                return 1;
            for (uint32_t k = 0; k < 16u; k++)
                h = (h ^ read_byte(k)) * FLASHDRV_FNV_PRIME;
        }
        res[1 + s] = h;
        addr += PAGE;
    }
    return 0;
}

uint32_t Drv_Close(void)
{
    if (first_page_erased) {
        (void)fmc_program(flash_base, empty_page, PAGE);
        first_page_erased = 0;
    }
    return 0;
}
