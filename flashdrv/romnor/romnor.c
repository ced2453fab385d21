/*
 * External serial NOR flash on the octal/quad SPI controller, programmed through the
 * serial-NOR interface of the part's boot ROM. The ROM probes the flash from a two-word
 * option block and fills its 512-byte configuration block, from which Init takes the
 * device, page and erase sizes; erase and program go to the ROM, verify and the sector
 * hash read through the controller's memory-mapped window. One source serves six
 * builds (ROMNOR_BUILD): they differ in how the ROM interface is found, which entries
 * erase and probe, and how the part is prepared before the ROM may touch the flash.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"
#include "romnor_keys.h"

#if !defined(ROMNOR_BUILD) || ROMNOR_BUILD < 1 || ROMNOR_BUILD > 6
#error "ROMNOR_BUILD must name the build (1 to 6)"
#endif
#ifndef ROMNOR_SIZE_OFF
#define ROMNOR_SIZE_OFF 0x50u /* port A devices; port B devices take 0x58 */
#endif

#define REG32(a) (*(volatile uint32_t *)(a))
#define REG16(a) (*(volatile uint16_t *)(a))
#define DSB() __asm volatile("dsb" ::: "memory")
#define ISB() __asm volatile("isb" ::: "memory")

/* Result codes of the image's own checks (devtype 10 texts). */
#define ROMNOR_ERR_RANGE 3u      /* "Arguments were out of range" */
#define ROMNOR_ERR_ARGS 4u       /* "Operations arguments had invalid values" */
#define ROMNOR_ERR_ALIGNMENT 12u /* "Write alignment error." */

/* Words of the ROM's configuration block the image reads. */
#define CFG_PAGE 0x1C0u
#define CFG_BLOCK 0x1D0u
#define PAGE_MAX 0x4000u

/* Entries of the ROM's serial-NOR interface table (byte offsets). */
#define ROM_INIT 0x04u
#define ROM_PROGRAM 0x08u
#define ROM_ERASE_ALL 0x0Cu
#if ROMNOR_BUILD <= 2
#define ROM_ERASE 0x18u
#define ROM_GET_CONFIG 0x1Cu
#define ROM_PREPARE 0x2Cu
#elif ROMNOR_BUILD == 3
#define ROM_ERASE 0x10u
#define ROM_GET_CONFIG 0x24u
#else
#define ROM_ERASE 0x2Cu
#define ROM_GET_CONFIG 0x24u
#define ROM_TRANSFER 0x1Cu
#define ROM_UPDATE_LUT 0x20u
#endif

/* Controller instance and window of each build. */
#if ROMNOR_BUILD == 2
#define INSTANCE 0u
#elif ROMNOR_BUILD == 4
#define INSTANCE 2u
#else
#define INSTANCE 1u
#endif
#if ROMNOR_BUILD <= 2
#define WINDOW 0x08000000u
#elif ROMNOR_BUILD == 3
#define WINDOW 0x70000000u
#endif

typedef uint32_t (*rom_fn)(uint32_t, uint32_t, uint32_t, uint32_t);

/* The ROM fills the configuration block; build 3 relies on its zero load value. */
static uint32_t nor_config[128];
static uint32_t nor_option[2];
static flash_dyn_info_t dyn_info;

#if ROMNOR_BUILD == 1
static uint32_t silicon_rev;
#elif ROMNOR_BUILD == 3
static uint32_t rom_tree;
#endif

#if ROMNOR_BUILD <= 3
static const char variant_name[] = ROMNOR_VARIANT;
#endif

/* The interface table, found afresh at every call as the part's ROM keeps it. */
static uint32_t rom_table(void)
{
#if ROMNOR_BUILD == 1
    return REG32(silicon_rev <= 10u ? 0x1301FF1Cu : 0x1302F01Cu);
#elif ROMNOR_BUILD == 2
    return REG32(0x1303F01Cu);
#elif ROMNOR_BUILD == 3
    return REG32(rom_tree + 0x10u);
#elif ROMNOR_BUILD == 6
    return REG32(REG32(0x1000001Cu) + 0x0Cu);
#else
    return REG32(REG32(0x0021001Cu) + 0x0Cu);
#endif
}

static uint32_t rom(uint32_t entry, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return ((rom_fn)REG32(rom_table() + entry))(a, b, c, d);
}

/* A busy loop of n passes with no other effect. */
static inline void wait_passes(uint32_t n)
{
    __asm volatile("1: subs %0, #1\n bne 1b" : "+l"(n)::"cc");
}

static inline void set_bits(uint32_t addr, uint32_t bits)
{
    REG32(addr) |= bits;
}

static inline void clear_bits(uint32_t addr, uint32_t bits)
{
    REG32(addr) &= ~bits;
}

static inline void wait_clear(uint32_t addr, uint32_t bit)
{
    while (REG32(addr) & bit)
        ;
}

#if ROMNOR_BUILD <= 2
/* Clocks, the controller's power-up and the flash's reset line (port and pin of the
 * reset-pin word when it names one, else the board's default), then the ROM's own
 * preparation call. */
static void prepare(void)
{
#if ROMNOR_BUILD == 1
    silicon_rev = (REG32(0x40002064u) >> 16) & 0xFu;
#endif
    REG32(0x40033800u) = 0;
    REG32(0x4003301Cu) = 0;
    REG32(0x40135030u) = ROMNOR_BUILD == 1 ? 0x101u : 1u;
    REG32(0x40002630u) = 0x10000u;
    REG32(0x40002634u) = 0xCu;
    REG32(0x40002638u) = 0xFFFFFFFFu;
    REG32(0x4000263Cu) = 0xFFFFFFFFu;
    set_bits(0x4013500Cu, 1u);
    wait_clear(0x40135004u, 1u);
#if ROMNOR_BUILD == 1
    REG32(0x40001110u) = 0x1Fu;
#endif
    REG32(0x40001430u) = 3u;
    REG32(0x40001434u) = 0;
    rom(ROM_PREPARE, 3u, 0, 0, 0);
    REG32(0x40001040u) = 0x10000u;
    REG32(0x40000070u) = 0x10000u;

    const uint32_t w = REG32(0x40130184u);
    uint32_t port = ROMNOR_BUILD == 1 ? 4u : 2u, pin = ROMNOR_BUILD == 1 ? 5u : 12u;
    if (w & (1u << 14)) {
        port = (w >> 15) & 7u;
        pin = (w >> 18) & 0x1Fu;
    }
    REG32(0x40004000u + port * 0x80u + pin * 4u) = 0x130u;
    REG32(0x40021044u) = 1u << port;
    REG32(0x40020074u) = 1u << port;
    REG32(0x40102000u + port * 4u) = 1u << pin;
    REG32(0x40102280u + port * 4u) = 1u << pin;
    wait_passes(60000u);
    REG32(0x40102200u + port * 4u) = 1u << pin;
#if ROMNOR_BUILD == 2
    REG32(0x40002380u) = 0;
#else
    wait_passes(10000u);
#endif
}
#endif

#if ROMNOR_BUILD == 3
/* Watchdogs and SysTick stopped, MPU and data cache off, the PLL that clocks the
 * controller set up when it is still bypassed. */
static void prepare(void)
{
    static const uint32_t wdogs[2] = {0x400B8000u, 0x400D0000u};
    for (uint32_t i = 0; i < 2; i++)
        REG16(wdogs[i] + 8u) &= (uint16_t)~1u;
    for (uint32_t i = 0; i < 2; i++)
        if (REG16(wdogs[i]) & 4u)
            REG16(wdogs[i]) &= (uint16_t)~4u;
    REG32(0x400BC004u) = ROMNOR_WDOG32_UNLOCK_KEY;
    REG32(0x400BC008u) = 0xFFFFu;
    REG32(0x400BC000u) = (REG32(0x400BC000u) & ~0xA0u) | 0x20u;
    if (REG32(0xE000E010u) & 1u)
        clear_bits(0xE000E010u, 1u);
    DSB();
    ISB();
    clear_bits(0xE000ED24u, 1u << 16);
    clear_bits(0xE000ED94u, 1u);
    REG32(0xE000ED84u) = 0;
    DSB();
    clear_bits(0xE000ED14u, 1u << 16);
    DSB();
    rom_tree = REG32(0x0020001Cu);
    if (REG32(0x400D8000u) & (1u << 16)) {
        REG32(0x400D8000u) = 0x12018u;
        while (!(REG32(0x400D8000u) & 0x80000000u))
            ;
        clear_bits(0x400D8030u, 1u << 12);
        while (!(REG32(0x400D8030u) & 0x80000000u))
            ;
        REG32(0x400D8100u) = 0x18131818u;
        REG32(0x400D8010u) = 0x3000u;
        while (!(REG32(0x400D8010u) & 0x80000000u))
            ;
        clear_bits(0x400D8010u, 1u << 16);
        REG32(0x400D80F0u) = 0x0F1A2323u;
        REG32(0x400FC010u) = 1u;
        REG32(0x400FC014u) = (REG32(0x400FC014u) & ~0x71F00u) | 0x20A00u;
        REG32(0x400FC018u) = (REG32(0x400FC018u) & 0x1FF3FCFFu) | 0xE00C0100u;
        REG32(0x400FC01Cu) = (REG32(0x400FC01Cu) & ~0x6380007Fu) | 0x63800001u;
        clear_bits(0x400D8000u, 1u << 16);
        clear_bits(0x400D8030u, 1u << 16);
        clear_bits(0x400D8010u, 1u << 16);
    }
}

/* The controller's software reset drops what its read buffers hold. */
static void controller_reset(void)
{
    set_bits(0x402A4000u, 1u);
    wait_clear(0x402A4000u, 1u);
}
#endif

#if ROMNOR_BUILD >= 4
/* Flush and disable a cache controller in front of the flash window when it is on. */
static void cache_off(uint32_t ctl, uint32_t cmd, uint32_t last)
{
    if (REG32(ctl) & 1u) {
        REG32(ctl) |= cmd;
        while (REG32(ctl) & 0x80000000u)
            ;
        REG32(ctl) = last;
    }
}

/* Part number of the core that runs the image (CPUID bits 15:4). */
static uint32_t core_part(void)
{
    return REG32(0xE000ED00u) & 0xFFF0u;
}

static void caches_off(void)
{
    const uint32_t part = core_part();
    if (part == 0xC270u) {
        REG32(0xE000ED84u) = 0;
        DSB();
        ISB();
        clear_bits(0xE000ED14u, 0x18000u);
        REG32(0xE000EF50u) = 0;
    } else {
        const int m33 = part == 0xD210u;
        const uint32_t base = m33 ? 0x54400000u : 0xE0082000u;
        DSB();
        ISB();
        for (uint32_t c = base; c <= base + 0x800u; c += 0x800u)
            cache_off(c, m33 ? 0x85000000u : 0x8F000000u, m33 ? 0 : 0xCu);
    }
    DSB();
    ISB();
}

/* Turn on each clock gate that is off. */
static inline void clocks_on(const uint32_t *regs, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (!(REG32(regs[i]) & 1u)) {
            set_bits(regs[i], 1u);
            DSB();
            ISB();
        }
}

static void prepare(void)
{
    caches_off();
#if ROMNOR_BUILD == 4
    /* The flash's software reset (reset-enable, then reset) through sequences the ROM
     * stores in the controller. */
    static const uint32_t seq_words[2][4] = {{0x00000466u, 0, 0, 0}, {0x00000499u, 0, 0, 0}};
    uint32_t xfer[9] = {0};
    nor_option[0] = ROMNOR_OPT0;
    for (uint32_t i = 0; i < 2; i++)
        rom(ROM_UPDATE_LUT, INSTANCE, 8u + i, (uint32_t)seq_words[i], 1u);
    for (uint32_t i = 0; i < 2; i++) {
        xfer[2] = 8u + i;
        xfer[3] = 1u;
        rom(ROM_TRANSFER, INSTANCE, (uint32_t)xfer, 0, 0);
    }
#elif ROMNOR_BUILD == 5
    static const uint32_t gates[2] = {0x40CC6620u, 0x40CC6660u};
    clocks_on(gates, 2);
    clear_bits(0x40C64014u, 4u);
    set_bits(0x40C64004u, 4u);
    REG32(0x40C64084u) = 4u;
    REG32(0x400E8118u) = 0xAu;
    REG32(0x40C6408Cu) = 4u;
    wait_passes(60000u);
    REG32(0x40C6408Cu) = 4u;
#else
    static const uint32_t gates[3] = {0x44458AC0u, 0x44458B00u, 0x44458C00u};
    clocks_on(gates, 3);
    REG32(0x438300BCu) = 0;
    REG32(0x43830044u) = 0x8000u;
    set_bits(0x43830054u, 0x8000u);
    REG32(0x42A10148u) = 5u;
    REG32(0x4383004Cu) = 0x8000u;
    wait_passes(60000u);
    REG32(0x4383004Cu) = 0x8000u;
#endif
}
#endif

/* Request address -> device offset. */
static uint32_t offset_of(uint32_t addr)
{
#ifdef ROMNOR_SECURE
    addr &= ~(1u << 28);
#endif
#ifdef WINDOW
    return addr - WINDOW;
#else
    return addr - Drv_FlashInfo.info.dev_addr;
#endif
}

uint32_t Drv_Init(void)
{
    /* 1: the part, the option block and the configuration block, in the build's order. */
#if ROMNOR_BUILD <= 2
    nor_option[0] = ROMNOR_OPT0;
    nor_option[1] = ROMNOR_OPT1;
    memset(nor_config, 0, sizeof nor_config);
    prepare();
#elif ROMNOR_BUILD == 3
    prepare();
    nor_option[0] = ROMNOR_OPT0;
#else
    prepare(); /* build 4 stores the option block before its transfers */
#if ROMNOR_BUILD != 4
    nor_option[0] = ROMNOR_OPT0;
    nor_option[1] = ROMNOR_OPT1;
#endif
    memset(nor_config, 0, sizeof nor_config);
#endif

    /* 2: probe and set up; nothing further is written on failure. */
    uint32_t rc = rom(ROM_GET_CONFIG, INSTANCE, (uint32_t)nor_config, (uint32_t)nor_option, 0);
    if (rc == 0)
        rc = rom(ROM_INIT, INSTANCE, (uint32_t)nor_config, 0, 0);
    if (rc != 0)
        return rc;

    /* A zero page or erase size would make ProgramPage spin and publish no sector. */
    const uint32_t block = nor_config[CFG_BLOCK / 4];
    if (nor_config[CFG_PAGE / 4] == 0 || block == 0)
        return ROMNOR_ERR_ARGS;

    /* 3-4: where the flash lies and what it holds. */
    flash_info_t *info = &Drv_FlashInfo.info;
#if ROMNOR_BUILD == 4
    info->dev_addr = 0x60000000u;
#elif ROMNOR_BUILD == 5
    info->dev_addr = core_part() == 0xC240u ? 0x08000000u : 0x30000000u;
#elif ROMNOR_BUILD == 6
    info->dev_addr = 0x38000000u;
#endif
    info->dev_size = nor_config[ROMNOR_SIZE_OFF / 4];
    Drv_FlashInfo.sectors[0].size = block;
    info->page_size = block < PAGE_MAX ? block : PAGE_MAX;

    /* 5: publish. */
    extern char __fm_mailbox[];
    dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;
#if ROMNOR_BUILD <= 3
    dyn_info.name_addr = (uint32_t)variant_name;
#else
    dyn_info.name_addr = (uint32_t)info->name;
#endif
    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&dyn_info;
    return 0;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    const uint32_t sector = Drv_FlashInfo.sectors[0].size;
    for (uint32_t off = offset_of(addr); count; count--, off += sector) {
        /* Nothing past the flash the ROM described goes to the ROM. */
        if (off >= Drv_FlashInfo.info.dev_size)
            return ROMNOR_ERR_RANGE;
        const uint32_t rc = rom(ROM_ERASE, INSTANCE, (uint32_t)nor_config, off, sector);
        if (rc)
            return rc;
    }
    return 0;
}

uint32_t Drv_EraseChip(void)
{
    return rom(ROM_ERASE_ALL, INSTANCE, (uint32_t)nor_config, 0, 0);
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    const uint32_t page = nor_config[CFG_PAGE / 4];
    /* Whole ROM pages only: a remainder would program past the request and the buffer. */
    if (len % page)
        return ROMNOR_ERR_ALIGNMENT;
    uint32_t off = offset_of(addr);
    const uint32_t size = Drv_FlashInfo.info.dev_size;
    if (off >= size || len > size - off)
        return ROMNOR_ERR_RANGE;
    for (; len; len -= page, off += page, data += page) {
        const uint32_t rc = rom(ROM_PROGRAM, INSTANCE, (uint32_t)nor_config, off, data);
        if (rc)
            return rc;
    }
    return 0;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
#if ROMNOR_BUILD == 3
    controller_reset();
#endif
#ifdef ROMNOR_SECURE
    addr &= ~(1u << 28);
#endif
    const volatile uint8_t *flash = (const volatile uint8_t *)addr;
    const uint8_t *want = (const uint8_t *)data;
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t f = flash[i];
        if (f != want[i])
            return (uint32_t)f - want[i];
    }
    return 0;
}

uint32_t Drv_Close(void)
{
#if ROMNOR_BUILD == 3
    controller_reset();
#elif ROMNOR_BUILD >= 4
    REG32(0x40C04038u) = 0;
#endif
    return 0;
}
