/*
 * Flash driver for a 512 KB on-chip flash that is read at 0, written word by word
 * through an alias at 0x21000000 and read back through a second alias at 0x31000000.
 * The flash's last page holds the chip's configuration record: Init keeps a copy of it
 * and of the data block it points to, and Close writes them back unless the download
 * replaced them. Writes of the vector table get its checksum word and the boot marker
 * the boot ROM checks; sector hashes come from the chip's CRC engine.
 */
#include "ctl2_keys.h"
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

#define REG32(a) (*(volatile uint32_t *)(a))
#define MEM8(a) (*(volatile uint8_t *)(a))
#define MEM32(a) (*(volatile uint32_t *)(a))

/* Flash controller. */
#define FMC 0x40081000u
#define FMC_START REG32(FMC + 0x000u)
#define FMC_CMD REG32(FMC + 0x004u)
#define FMC_WAIT REG32(FMC + 0x008u)
#define FMC_TIMING REG32(FMC + 0x00Cu)
#define FMC_MODE REG32(FMC + 0x010u)
#define FMC_STATUS REG32(FMC + 0x018u)
#define FMC_BUSY REG32(FMC + 0x048u)
#define FMC_KEY REG32(FMC + 0x0ACu)

#define MODE_SETUP ((3u << 12) + (3u << 8) + 0x30u)
#define MODE_WRITE 3u
#define BUSY_MASK 0x3600u
#define READY_MASK 0x4008000u
#define READY_DONE 0x8000u
#define STATUS_MASK 0xFFFFE3E3u
#define CMD_PAGE_LOW 0x40000000u
#define CMD_PAGE_HIGH 0x80000000u
#define CMD_CHIP 0x30000000u
#define BUS_CLOCK 12000000u

/* CRC engine and system control. */
#define CRC 0x4008E000u
#define CRC_MODE REG32(CRC + 0x0u)
#define CRC_SEED REG32(CRC + 0x4u)
#define CRC_DATA (CRC + 0x8u)
#define CRC_SUM REG32(CRC + 0x8u)
#define SYS_CLOCK REG32(0x4000000Cu)
#define SYS_CLOCK_CRC 0x10000u

/* The flash, its aliases and the configuration page. */
#define ALIAS 0x21000000u
#define READBACK 0x31000000u
#define FLASH_SIZE 0x80000u
#define PAGE 0x800u
#define PAGES (FLASH_SIZE / PAGE)
#define CFG_OFF 0x7F800u
#define CFG_WORDS 12u
#define CFG_INIT_WORD 8u /* the word Init writes 1 into */
#define CFG_BLOCK_ADDR 9u
#define CFG_BLOCK_SIZE 10u
#define BLOCK_MAX 2048u
#define ERASED_WORD 0xFFFFFFFFu
#define MARKER 0x000AA8FFu
#define RETRIES 3u

#define ERR_RANGE 100u
#define ERR_HANDLE 4u

/* What the routines need of the flash; absent until Init has set the controller up. */
typedef struct flash_handle {
    uint32_t base, size, page, retries;
    uint32_t timing, wait;
    uint32_t no_readback; /* 0: read back and compare after every write */
} flash_handle_t;

/* CRC settings, turned into the engine's mode word. */
typedef struct crc_settings {
    uint32_t polynomial, in_reverse, in_complement, out_reverse, out_complement, seed;
} crc_settings_t;

static flash_handle_t handle;
static flash_handle_t *hd;
static crc_settings_t crc;
static uint32_t cfg_copy[CFG_WORDS];
static uint32_t block_copy[BLOCK_MAX / 4u];
static uint32_t block_addr, block_size;
static uint32_t header_saved, data_saved, chip_erased;

static uint32_t get32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

static void put32(uint8_t *p, uint32_t v)
{
    for (uint32_t i = 0; i < 4u; i++)
        p[i] = (uint8_t)(v >> (8u * i));
}

/* Whether [start, start + len) lies within [lo, hi), without wrapping. */
static int within(uint32_t start, uint32_t len, uint32_t lo, uint32_t hi)
{
    return start >= lo && start <= hi && len <= hi - start;
}

/* ---- Controller ---- */

static void wait_busy(void)
{
    while (FMC_BUSY & BUSY_MASK)
        ;
}

static void start_controller(void)
{
    FMC_START = 1u;
    while ((FMC_BUSY & READY_MASK) != READY_DONE)
        ;
}

static void controller_setup(void)
{
    FMC_MODE |= MODE_SETUP;
    FMC_TIMING = hd->timing;
    FMC_WAIT = hd->wait;
    start_controller();
}

static uint32_t op_result(void)
{
    const uint32_t st = FMC_STATUS & STATUS_MASK;
    switch (st) {
    case 0:
        return 0;
    case 0x202u:
        return 103;
    case 0x101u:
        return 104;
    case 0x2020u:
        return 102;
    case 0x4040u:
        return 101;
    default:
        return 1;
    }
}

static uint32_t page_erase(uint32_t p)
{
    FMC_CMD = p >= 128u ? CMD_PAGE_HIGH + ((p & 0x7Fu) << 8) : CMD_PAGE_LOW + p;
    wait_busy();
    return op_result();
}

static uint32_t chip_erase(void)
{
    FMC_CMD = CMD_CHIP;
    wait_busy();
    return op_result();
}

/* Writes n bytes at alias address addr, merging partial words with the flash's bytes,
 * and reads them back through the second alias; up to RETRIES attempts. */
static uint32_t flash_write(uint32_t addr, const uint8_t *src, uint32_t n)
{
    if (addr < hd->base || addr - hd->base >= hd->size || n > hd->size - (addr - hd->base))
        return ERR_RANGE;
    if (n == 0)
        return 0;
    const uint32_t end = addr + n;
    for (uint32_t attempt = 0; attempt < hd->retries; attempt++) {
        FMC_MODE = MODE_WRITE;
        for (uint32_t w = addr & ~3u; w < end; w += 4u) {
            uint32_t v = MEM32(w - hd->base);
            for (uint32_t k = 0; k < 4u; k++) {
                const uint32_t b = w + k;
                if (b >= addr && b < end)
                    v = (v & ~(0xFFu << (8u * k))) | ((uint32_t)src[b - addr] << (8u * k));
            }
            MEM32(w) = v;
        }
        wait_busy();
        if (hd->no_readback)
            return op_result();
        uint32_t i = 0;
        while (i < n && MEM8(READBACK + ((addr + i) & (FLASH_SIZE - 1u))) == src[i])
            i++;
        if (i == n)
            return op_result();
    }
    return 1;
}

/* ---- Vector table, bookkeeping of the saved copies ---- */

/* The checksum word and the boot marker, applied to data for flash offset off. */
static void vector_rules(uint32_t off, uint8_t *d, uint32_t n)
{
    if (off == 0 && n >= 32u) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 7u; i++)
            sum += get32(d + 4u * i);
        put32(d + 28, 0u - sum);
    }
    if (off <= 32u && n > 35u - off)
        put32(d + (32u - off), MARKER);
}

/* After an erase or a write of [start, start + len): a range within the configuration
 * page means the user rewrites it (step 1, when asked); a range within the saved data
 * block means the user rewrites the block. */
static void bookkeeping(uint32_t start, uint32_t len, int step1)
{
    if (step1 && header_saved && within(start, len, CFG_OFF, FLASH_SIZE)) {
        header_saved = 0;
        if (data_saved && MEM32(ALIAS + CFG_OFF + 4u * CFG_BLOCK_ADDR) != cfg_copy[CFG_BLOCK_ADDR]) {
            data_saved = 0;
            return;
        }
    }
    if (data_saved && within(start, len, block_addr - ALIAS, block_addr - ALIAS + block_size))
        data_saved = 0;
}

static int range_erased(uint32_t off, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (MEM8(off + i) != 0xFFu)
            return 0;
    return 1;
}

static int page_blank(uint32_t p)
{
    const uint32_t base = p * PAGE;
    for (uint32_t off = 0; off < PAGE; off += 32u) {
        uint32_t all = ERASED_WORD;
        for (uint32_t k = 0; k < 8u; k++)
            all &= MEM32(base + off + 4u * k);
        if (all != ERASED_WORD)
            return 0;
    }
    return 1;
}

/* ---- Image routines ---- */

uint32_t Drv_Init(void)
{
    crc.polynomial = 2;
    crc.in_reverse = 1;
    crc.in_complement = 0;
    crc.out_reverse = 1;
    crc.out_complement = 1;
    crc.seed = 0xFFFFFFFFu;

    REG32(0x40000014u) = 1u;
    REG32(0x40000010u) = 0x503C0000u;
    SYS_CLOCK = 0x200000u;
    REG32(0x40000180u) &= ~0x80000000u;

    handle.base = ALIAS;
    handle.size = FLASH_SIZE;
    handle.page = PAGE;
    handle.retries = RETRIES;
    handle.timing = ((BUS_CLOCK / 500000u) << 12) + 30u;
    handle.wait = 16000u;
    handle.no_readback = 0;
    hd = &handle;
    controller_setup();
    header_saved = data_saved = chip_erased = 0;

    for (uint32_t i = 0; i < CFG_WORDS; i++)
        cfg_copy[i] = MEM32(ALIAS + CFG_OFF + 4u * i);
    header_saved = 1;
    /* The block must lie in the flash alias below the configuration page. The test is
     * made by subtraction: word 9 + word 10 could wrap past 0xFFFFFFFF. */
    const uint32_t w9 = cfg_copy[CFG_BLOCK_ADDR], w10 = cfg_copy[CFG_BLOCK_SIZE];
    if (w9 > ALIAS && w9 < ALIAS + CFG_OFF && w10 <= ALIAS + CFG_OFF - w9) {
        const uint32_t words = (w10 + 3u < BLOCK_MAX + 3u ? w10 + 3u : BLOCK_MAX + 3u) / 4u;
        uint8_t *dst = (uint8_t *)block_copy;
        for (uint32_t i = 0; i < 4u * words; i++)
            dst[i] = MEM8(w9 + i);
        block_addr = w9;
        block_size = w10 < BLOCK_MAX ? w10 : BLOCK_MAX;
        data_saved = 1;
    }

    FMC_KEY = CTL2_ERASE_KEY;
    uint32_t rc = page_erase(PAGES - 1u);
    uint8_t one[4];
    put32(one, 1u);
    rc |= flash_write(ALIAS + CFG_OFF + 4u * CFG_INIT_WORD, one, 4u);
    start_controller();
    return rc;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    if (!hd)
        return ERR_HANDLE;
    /* The controller takes only the low bits of the page index: an address at or past
     * the end would erase a page at the bottom of the flash. */
    if (addr >= FLASH_SIZE || count > PAGES - (addr >> 11))
        return ERR_RANGE;
    uint32_t rc = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t p = (addr >> 11) + i;
        if (!page_blank(p))
            rc |= page_erase(p & 0xFFu);
    }
    if (rc == 0)
        bookkeeping(addr, count * PAGE, 1);
    return rc;
}

uint32_t Drv_EraseChip(void)
{
    if (!hd)
        return ERR_HANDLE;
    FMC_KEY = CTL2_ERASE_KEY;
    const uint32_t rc = chip_erase();
    chip_erased = 1;
    return rc;
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    if (!hd)
        return ERR_HANDLE;
    if (addr >= FLASH_SIZE || len > FLASH_SIZE - addr)
        return ERR_RANGE;
    if (addr <= 32u)
        vector_rules(addr, (uint8_t *)data, len);
    const uint32_t rc = flash_write(ALIAS + addr, (const uint8_t *)data, len);
    if (rc == 0)
        bookkeeping(addr, len, addr > 32u);
    return rc;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    if (addr >= FLASH_SIZE || len > FLASH_SIZE - addr)
        return ERR_RANGE;
    uint8_t *d = (uint8_t *)data;
    if (addr <= 32u)
        vector_rules(addr, d, len);
    uint32_t i = 0;
    for (; len - i >= 4u; i += 4u)
        for (uint32_t k = 0; k < 4u; k++)
            if (MEM8(addr + i + k) != d[i + k])
                return i ? i : 1u;
    for (; i < len; i++)
        if (MEM8(addr + i) != d[i])
            return i ? i : 1u;
    return 0;
}

uint32_t Drv_Close(void)
{
    if (!hd)
        return ERR_HANDLE;
    uint32_t rc = 0;
    /* The block goes back only where the flash still reads erased: after a chip erase a
     * download may have written its own data over the block's place. */
    if (chip_erased && data_saved && range_erased(block_addr - ALIAS, block_size))
        rc |= flash_write(block_addr, (const uint8_t *)block_copy, block_size);
    if (header_saved) {
        rc |= flash_write(ALIAS + CFG_OFF, (const uint8_t *)cfg_copy, 4u * CFG_WORDS);
        start_controller();
    }
    REG32(0x40000014u) = 0;
    return rc;
}

uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out)
{
    volatile uint32_t *res = (volatile uint32_t *)out;
    res[0] = SECTOR_HASH_CRC32;
    const uint32_t size = Drv_FlashInfo.sectors[0].size;
    if (count == 0)
        return 0;
    if (size == 0 || addr >= FLASH_SIZE || count > (FLASH_SIZE - addr) / size)
        return ERR_RANGE;
    const uint32_t mode = crc.polynomial | (crc.in_reverse << 2) | (crc.in_complement << 3) |
                          (crc.out_reverse << 4) | (crc.out_complement << 5);
    for (uint32_t s = 0; s < count; s++) {
        SYS_CLOCK |= SYS_CLOCK_CRC;
        CRC_MODE = mode;
        CRC_SEED = crc.seed;
        uint32_t a = addr, end = addr + size;
        for (; (a & 3u) && a < end; a++)
            MEM8(CRC_DATA) = MEM8(a);
        for (; end - a >= 4u; a += 4u)
            MEM32(CRC_DATA) = MEM32(a);
        for (; a < end; a++)
            MEM8(CRC_DATA) = MEM8(a);
        res[1 + s] = CRC_SUM;
        addr = end;
    }
    return 0;
}
