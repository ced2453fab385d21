/*
 * flashdrv-sfdp-1's chip set-up, the driver of the octal/quad SPI controller (set-up
 * from the configuration block, instruction-table loading, IP commands through the
 * 16-word FIFOs, status polling) and the image routines. Program and erase run at the
 * slow command clock and end with a controller reset, so that the read buffers never
 * serve data older than the last change.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"
#include "sfdp1.h"
#include "sfdp_keys.h"

#define REG32(a) (*(volatile uint32_t *)(a))
#define REG16(a) (*(volatile uint16_t *)(a))
#define DSB() __asm volatile("dsb" ::: "memory")
#define ISB() __asm volatile("isb" ::: "memory")

/* Controller registers. */
#define XSPI 0x402A8000u
#define X_MCR0 (XSPI + 0x000u)
#define X_MCR1 (XSPI + 0x004u)
#define X_MCR2 (XSPI + 0x008u)
#define X_AHBCR (XSPI + 0x00Cu)
#define X_INTR (XSPI + 0x014u)
#define X_KEY (XSPI + 0x018u)
#define X_LOCK (XSPI + 0x01Cu)
#define X_RXBUFCR(n) (XSPI + 0x020u + 4u * (n))
#define X_FLSIZE(n) (XSPI + 0x060u + 4u * (n))
#define X_FLCR1(n) (XSPI + 0x070u + 4u * (n))
#define X_FLCR2(n) (XSPI + 0x080u + 4u * (n))
#define X_IPADDR (XSPI + 0x0A0u)
#define X_IPCR (XSPI + 0x0A4u)
#define X_IPCMD (XSPI + 0x0B0u)
#define X_RXCR (XSPI + 0x0B8u)
#define X_TXCR (XSPI + 0x0BCu)
#define X_DLL(n) (XSPI + 0x0C0u + 4u * (n))
#define X_STS0 (XSPI + 0x0E0u)
#define X_STS1 (XSPI + 0x0E4u)
#define X_RXSTS (XSPI + 0x0F0u)
#define X_RXDATA (XSPI + 0x100u)
#define X_TXDATA (XSPI + 0x180u)
#define X_TABLE (XSPI + 0x200u)

#define MCR0_RESET 0x1u
#define MCR0_DISABLE 0x2u
#define INT_CMD_ERR 0x08u
#define INT_RX_AVAIL 0x20u
#define INT_TX_SPACE 0x40u
#define STS0_IDLE 0x3u
#define STS0_ARB_IDLE 0x2u
#define ERR_CODE_TIMEOUT 0xEu
#define FIFO_BYTES 64u
#define FIFO_WATERMARK 0x1Cu /* 64 bytes */

/* Clock control. */
#define PLL_ARM 0x400D8000u
#define PLL_USB1 0x400D8010u
#define PLL_SYS 0x400D8030u
#define PFD_480 0x400D80F0u
#define PFD_528 0x400D8100u
#define CCM_CACRR 0x400FC010u
#define CCM_CBCDR 0x400FC014u
#define CCM_CSCMR1 0x400FC01Cu
#define CCM_CCGR3 0x400FC078u
#define CCM_CCGR6 0x400FC080u
#define PLL_LOCK 0x80000000u
#define XSPI_GATE (3u << 10)

#define IOMUXC 0x401F8000u

#define WINDOW 0x60000000u

static const uint8_t clk_fraction[10] = {34, 22, 24, 30, 18, 12, 18, 13, 13, 22};
static const uint8_t clk_divider[10] = {8, 8, 6, 4, 6, 7, 4, 5, 4, 2};

static nor_config_t cfg;
static uint32_t core_hz, bus_hz;
static const char variant_name[FLASHDRV_VARIANT_NAME_LEN] = "JEDEC_SFDP_Device";
static flash_dyn_info_t dyn_info;

/* ---- Clocks ----------------------------------------------------------------- */

/* Core and peripheral-bus clocks from the clock registers. Every divider is a field
 * plus one, and a zero PLL multiplier stands for the one Init leaves running (1200 MHz),
 * so nothing here divides by zero whatever the registers hold. */
static void read_clocks(void)
{
    uint32_t mult = REG32(PLL_ARM) & 0x7Fu;
    if (mult == 0)
        mult = 100;
    const uint32_t pll = 12000000u * mult;
    const uint32_t arm = pll / ((REG32(CCM_CACRR) & 7u) + 1u);
    const uint32_t cbcdr = REG32(CCM_CBCDR);
    core_hz = arm / (((cbcdr >> 10) & 7u) + 1u);
    bus_hz = core_hz / (((cbcdr >> 8) & 3u) + 1u);
}

static uint32_t sclk_hz(uint32_t idx)
{
    if (idx < 1u || idx > 10u)
        idx = 1;
    return (uint32_t)(8640000000ull / ((uint32_t)clk_fraction[idx - 1u] * clk_divider[idx - 1u]));
}

/* 1024-clock units in 500 ms, the period taken in whole nanoseconds (at least 1). */
static uint32_t wait_units(uint32_t hz)
{
    uint32_t period = hz ? 1000000000u / hz : 1000000000u;
    if (period == 0)
        period = 1;
    const uint32_t unit = 1024u * period;
    uint32_t t = (500000000u + unit - 1u) / unit;
    return t > 0xFFFFu ? 0xFFFFu : t;
}

/* Writes the serial-clock fraction and divider for idx (each only when it differs). */
static void clock_fields(uint32_t idx)
{
    if (idx < 1u || idx > 10u)
        idx = 1;
    const uint32_t frac = clk_fraction[idx - 1u], div = clk_divider[idx - 1u] - 1u;
    uint32_t v = REG32(PFD_480);
    if ((v & 0x3Fu) != frac)
        REG32(PFD_480) = (v & ~0x3Fu) | frac;
    v = REG32(CCM_CSCMR1);
    if (((v >> 23) & 7u) != div)
        REG32(CCM_CSCMR1) = (v & ~(7u << 23)) | (div << 23);
}

static void settle(uint32_t idx)
{
    const uint32_t passes = ((core_hz / sclk_hz(idx)) * 10u + 10u) / 4u;
    for (volatile uint32_t i = 0; i < passes; i++)
        ;
}

static void sclk_change(uint32_t idx)
{
    REG32(X_MCR0) |= MCR0_DISABLE;
    REG32(CCM_CCGR6) &= ~XSPI_GATE;
    clock_fields(idx);
    REG32(CCM_CCGR6) |= XSPI_GATE;
    REG32(X_MCR0) &= ~MCR0_DISABLE;
}

/* ---- Controller ------------------------------------------------------------- */

static void wait_idle(void)
{
    while ((REG32(X_STS0) & STS0_IDLE) != STS0_IDLE)
        ;
}

static void soft_reset(void)
{
    REG32(X_MCR0) |= MCR0_RESET;
    while (REG32(X_MCR0) & MCR0_RESET)
        ;
}

static void set_pads(const nor_config_t *b)
{
    static const uint16_t mux[][2] = {
        {0x1EC, 1}, {0x3DC, 0xF1}, {0x1F0, 0x11}, {0x3E0, 0xF1}, {0x1F4, 1}, {0x1F8, 1},
        {0x1FC, 1}, {0x200, 1}, {0x3E4, 0xF1}, {0x3E8, 0xF1}, {0x3EC, 0xF1}, {0x3F0, 0xF1},
    };
    for (uint32_t i = 0; i < sizeof mux / sizeof mux[0]; i++)
        REG32(IOMUXC + mux[i][0]) = mux[i][1];
    if (b->read_sample_src == 1) {
        REG32(IOMUXC + 0x1E8u) = 0x11u;
        REG32(IOMUXC + 0x3D8u) = 0x130F1u;
    }
}

static void timing_and_delay(const nor_config_t *b, uint32_t idx)
{
    REG32(X_MCR1) = (wait_units(sclk_hz(idx)) << 16) + wait_units(bus_hz);
    if (b->flash_size[0] || b->flash_size[1])
        REG32(X_DLL(0)) = 0x100u;
    if (b->flash_size[2] || b->flash_size[3])
        REG32(X_DLL(1)) = 0x100u;
}

uint32_t xspi_load(uint32_t first, const uint32_t (*seqs)[SFDP_SEQ_WORDS], uint32_t count)
{
    if (first >= SFDP_SEQ_COUNT || count > SFDP_SEQ_COUNT - first)
        return SFDP1_ERR_REFUSED;
    wait_idle();
    REG32(X_KEY) = SFDP_XSPI_TABLE_KEY;
    REG32(X_LOCK) = 2;
    volatile uint32_t *t = (volatile uint32_t *)(X_TABLE + 16u * first);
    for (uint32_t s = 0; s < count; s++)
        for (uint32_t w = 0; w < SFDP_SEQ_WORDS; w++)
            *t++ = seqs[s][w];
    REG32(X_KEY) = SFDP_XSPI_TABLE_KEY;
    REG32(X_LOCK) = 1;
    return 0;
}

uint32_t xspi_execute(const xspi_cmd_t *c)
{
    if (c->kind > XSPI_KIND_READ || ((uint32_t)c->tx & 3u) || ((uint32_t)c->rx & 3u) || c->count == 0 ||
        c->seq >= SFDP_SEQ_COUNT)
        return SFDP1_ERR_REFUSED;
    wait_idle();
    for (uint32_t i = 0; i < 4; i++)
        REG32(X_FLCR2(i)) |= 0x80000000u;
    REG32(X_INTR) = 0x1Eu;
    uint32_t size = c->kind == XSPI_KIND_WRITE ? c->tx_size : c->kind == XSPI_KIND_READ ? c->rx_size : 0;
    REG32(X_IPADDR) = c->addr;
    REG32(X_IPCR) = (size & 0xFFFFu) + (c->seq << 16) + (((c->count - 1u) & 7u) << 24) + (c->parallel ? 0x80000000u : 0);

    if (c->kind == XSPI_KIND_READ) {
        REG32(X_RXCR) = FIFO_WATERMARK;
        REG32(X_RXCR) = FIFO_WATERMARK | 1u;
        while (REG32(X_RXCR) & 1u)
            ;
        REG32(X_IPCMD) = 1;
        uint8_t *dst = c->rx;
        uint32_t left = c->rx_size;
        while (left) {
            const uint32_t flags = REG32(X_INTR);
            if (flags & INT_CMD_ERR)
                break;
            if (left < FIFO_BYTES) {
                if ((REG32(X_RXSTS) & 0xFFu) * 8u < left)
                    continue;
                uint32_t i = 0;
                for (; i + 4u <= left; i += 4u)
                    *(uint32_t *)(dst + i) = REG32(X_RXDATA + i);
                if (i < left) {
                    const uint32_t w = REG32(X_RXDATA + i);
                    for (uint32_t k = 0; i < left; i++, k++)
                        dst[i] = (uint8_t)(w >> (8u * k));
                }
                left = 0;
            } else if (flags & INT_RX_AVAIL) {
                for (uint32_t i = 0; i < FIFO_BYTES; i += 4u)
                    *(uint32_t *)(dst + i) = REG32(X_RXDATA + i);
                REG32(X_INTR) = INT_RX_AVAIL;
                dst += FIFO_BYTES;
                left -= FIFO_BYTES;
            }
        }
    } else if (c->kind != XSPI_KIND_COMMAND) {
        REG32(X_TXCR) = FIFO_WATERMARK;
        REG32(X_TXCR) = FIFO_WATERMARK | 1u;
        while (REG32(X_TXCR) & 1u)
            ;
        const uint8_t *src = c->tx;
        uint32_t left = c->tx_size, started = 0;
        while (left) {
            const uint32_t flags = REG32(X_INTR);
            if (flags & INT_CMD_ERR)
                break;
            if (!(flags & INT_TX_SPACE))
                continue;
            for (uint32_t i = 0; i < FIFO_BYTES; i += 4u) {
                uint32_t w = 0;
                if (i + 4u <= left)
                    w = *(const uint32_t *)(src + i);
                else
                    for (uint32_t k = 0; i + k < left; k++)
                        w |= (uint32_t)src[i + k] << (8u * k);
                REG32(X_TXDATA + i) = w;
            }
            if (!started) {
                REG32(X_IPCMD) = 1;
                started = 1;
            }
            REG32(X_INTR) = INT_TX_SPACE;
            const uint32_t n = left < FIFO_BYTES ? left : FIFO_BYTES;
            src += n;
            left -= n;
        }
    } else {
        REG32(X_IPCMD) = 1;
    }
    wait_idle();
    if (REG32(X_INTR) & INT_CMD_ERR)
        return ((REG32(X_STS1) >> 24) & 0xFu) == ERR_CODE_TIMEOUT ? SFDP1_ERR_TIMEOUT : SFDP1_ERR_COMMAND;
    return 0;
}

/* Loads block sequence seq into controller sequence 1 and runs it at addr. */
static uint32_t run_seq(uint32_t seq, uint32_t kind, uint32_t addr, const void *tx, uint32_t tx_size, void *rx,
                        uint32_t rx_size)
{
    uint32_t rc = xspi_load(1, &cfg.seq[seq], 1);
    if (rc)
        return rc;
    const xspi_cmd_t c = {.kind = kind, .addr = addr, .seq = 1, .count = 1, .tx = tx, .tx_size = tx_size,
                          .rx = rx, .rx_size = rx_size};
    return xspi_execute(&c);
}

static uint32_t write_enable(uint32_t addr)
{
    return run_seq(SEQ_WRITE_ENABLE, XSPI_KIND_COMMAND, addr, 0, 0, 0, 0);
}

/* Polls the status register until the busy bit clears; no limit of its own (the host's
 * time-out applies). */
static uint32_t wait_busy(uint32_t addr)
{
    uint32_t rc = xspi_load(1, &cfg.seq[SEQ_STATUS], 1);
    for (;;) {
        if (rc)
            return rc;
        uint32_t st = 0;
        const xspi_cmd_t c = {.kind = XSPI_KIND_READ, .addr = addr, .seq = 1, .count = 1, .rx = &st, .rx_size = 4};
        rc = xspi_execute(&c);
        if (rc == 0 && ((st >> (cfg.busy_bit & 31u)) & 1u) == (cfg.busy_polarity ? 1u : 0u))
            return 0;
    }
}

uint32_t xspi_setup(nor_config_t *b)
{
    const uint32_t late = b->devmode_enable ? (b->ctl_options & SFDP1_OPT_LATE_CLOCK) : 0;
    if (b->tag != SFDP1_TAG)
        return SFDP1_ERR_REFUSED;
    for (uint32_t i = 0; i < 4; i++)
        if (b->flash_size[i] > SFDP1_MAX_FLASH)
            return SFDP1_ERR_REFUSED;
    const uint32_t idx = late ? 1u : b->sclk_index;
    REG32(CCM_CCGR6) &= ~XSPI_GATE;
    set_pads(b);
    clock_fields(idx);
    REG32(CCM_CCGR6) |= XSPI_GATE;

    REG32(X_MCR0) &= ~MCR0_DISABLE;
    soft_reset();
    REG32(X_MCR0) |= MCR0_DISABLE;
    REG32(X_MCR0) = 0xFFFF0000u + (REG32(X_MCR0) & 0xDF0Du) + (b->data_pads == 8 ? 0x2000u : 0) +
                    ((b->read_sample_src & 3u) << 4);
    REG32(X_MCR2) &= ~0x8000u;
    REG32(X_AHBCR) = (REG32(X_AHBCR) & ~1u) | 0x40u;
    REG32(X_AHBCR) |= 0x20u;
    for (uint32_t i = 0; i < 3; i++)
        REG32(X_RXBUFCR(i)) &= 0xFCF0FF00u;
    for (uint32_t i = 0; i < 4; i++) {
        REG32(X_FLSIZE(i)) = b->flash_size[i] >> 10;
        REG32(X_FLCR1(i)) = b->cs_setup + ((uint32_t)b->cs_hold << 5);
        REG32(X_FLCR2(i)) = 0x900u;
    }
    timing_and_delay(b, idx);
    REG32(X_MCR0) &= ~MCR0_DISABLE;
    soft_reset();

    if (b->devmode_enable) {
        uint32_t start = 0, any = 0;
        for (uint32_t i = 0; i < 4; i++) {
            const uint32_t size = b->flash_size[i];
            if (size) {
                any = 1;
                uint32_t rc = write_enable(start);
                if (rc == 0)
                    rc = xspi_load(1, &b->seq[SEQ_DEVICE_MODE], 1);
                if (rc == 0) {
                    const xspi_cmd_t c = {.kind = XSPI_KIND_CONFIG_WRITE, .addr = start, .seq = 1, .count = 1,
                                          .tx = &b->devmode_arg, .tx_size = 4};
                    rc = xspi_execute(&c);
                }
                if (rc == 0)
                    rc = wait_busy(start);
                if (rc)
                    return rc;
            }
            start += size;
        }
        if (!any)
            return SFDP1_ERR_REFUSED;
    }
    if (late) {
        REG32(X_MCR0) |= MCR0_DISABLE;
        clock_fields(b->sclk_index);
        timing_and_delay(b, b->sclk_index);
        REG32(X_MCR0) &= ~MCR0_DISABLE;
    }
    return 0;
}

/* ---- Program and erase ------------------------------------------------------ */

static void clock_for_command(void)
{
    while (!(REG32(X_STS0) & STS0_ARB_IDLE))
        ;
    sclk_change(cfg.cmd_sclk_index);
    REG32(X_DLL(0)) = 0x100u;
    settle(cfg.cmd_sclk_index);
}

static void clock_back(void)
{
    sclk_change(cfg.sclk_index);
    settle(cfg.sclk_index);
}

static uint32_t program_page(uint32_t off, const void *data)
{
    clock_for_command();
    uint32_t rc = write_enable(off);
    if (rc == 0)
        rc = run_seq(SEQ_PROGRAM, XSPI_KIND_WRITE, off, data, cfg.page_size, 0, 0);
    if (rc == 0)
        rc = wait_busy(off);
    soft_reset();
    clock_back();
    return rc;
}

static uint32_t erase_block(uint32_t off)
{
    clock_for_command();
    uint32_t rc = write_enable(off);
    if (rc == 0)
        rc = run_seq(SEQ_BLOCK_ERASE, XSPI_KIND_COMMAND, off, 0, 0, 0, 0);
    if (rc == 0)
        rc = wait_busy(off);
    soft_reset();
    clock_back();
    return rc;
}

static uint32_t erase_chip(void)
{
    clock_for_command();
    uint32_t rc = 0, start = 0;
    for (uint32_t i = 0; i < 4 && rc == 0; i++) {
        if (cfg.flash_size[i]) {
            rc = write_enable(start);
            if (rc == 0)
                rc = run_seq(SEQ_CHIP_ERASE, XSPI_KIND_COMMAND, start, 0, 0, 0, 0);
        }
        start += cfg.flash_size[i];
    }
    start = 0;
    for (uint32_t i = 0; i < 4 && rc == 0; i++) {
        if (cfg.flash_size[i])
            rc = wait_busy(start);
        start += cfg.flash_size[i];
    }
    soft_reset();
    clock_back();
    return rc;
}

/* ---- Image routines --------------------------------------------------------- */

static void stop_watchdogs_and_caches(void)
{
    REG16(0x400B8008u) &= (uint16_t)~1u;
    REG16(0x400D0008u) &= (uint16_t)~1u;
    if (REG16(0x400B8000u) & 4u)
        REG16(0x400B8000u) &= (uint16_t)~4u;
    if (REG16(0x400D0000u) & 4u)
        REG16(0x400D0000u) &= (uint16_t)~4u;
    REG32(0x400BC004u) = SFDP_WDOG32_UNLOCK_KEY;
    REG32(0x400BC008u) = 0xFFFFu;
    REG32(0x400BC000u) = (REG32(0x400BC000u) & ~0xA0u) | 0x20u;

    if (REG32(0xE000E010u) & 1u)
        REG32(0xE000E010u) &= ~1u;
    DSB();
    ISB();
    REG32(0xE000ED24u) &= ~(1u << 16);
    REG32(0xE000ED94u) &= ~1u;
    REG32(0xE000ED84u) = 0;
    DSB();
    REG32(0xE000ED14u) &= ~(1u << 16);
    DSB();
    ISB();
}

static void set_clocks(void)
{
    REG32(PLL_SYS) &= ~(1u << 12);
    while (!(REG32(PLL_SYS) & PLL_LOCK))
        ;
    REG32(PFD_528) = 0x18131818u;
    REG32(PLL_USB1) = 0x3000u;
    while (!(REG32(PLL_USB1) & PLL_LOCK))
        ;
    REG32(PLL_USB1) &= ~(1u << 16);
    REG32(PFD_480) = 0x0F1A2323u;
    REG32(CCM_CACRR) = 1;
    REG32(CCM_CBCDR) = (REG32(CCM_CBCDR) & ~0x71F00u) | 0x20A00u;
    REG32(CCM_CSCMR1) = (REG32(CCM_CSCMR1) & ~0x6380007Fu) | 0x63800001u;
    REG32(PLL_SYS) &= ~(1u << 16);
    REG32(PLL_USB1) &= ~(1u << 16);
}

static void set_pins(void)
{
    static const uint16_t pins[][2] = {
        {0x0D4, 2}, {0x0D8, 2}, {0x0FC, 0x11}, {0x100, 0x11}, {0x104, 0x11}, {0x108, 0x11},
        {0x10C, 0x11}, {0x110, 0x11}, {0x16C, 0x11}, {0x374, 1}, {0x378, 1}, {0x368, 1},
        {0x370, 1}, {0x36C, 1}, {0x248, 0x10B0}, {0x24C, 0x10B0}, {0x270, 0x10F1}, {0x274, 0x10F1},
        {0x278, 0x10F1}, {0x27C, 0x10F1}, {0x280, 0x10F1}, {0x284, 0x10F1}, {0x2E0, 0x10F1},
    };
    REG32(CCM_CCGR3) |= 0xCu;
    for (uint32_t i = 0; i < sizeof pins / sizeof pins[0]; i++)
        REG32(IOMUXC + pins[i][0]) = pins[i][1];
}

uint32_t Drv_Init(void)
{
    stop_watchdogs_and_caches();
    set_clocks();
    read_clocks();
    set_pins();

    uint32_t rc = sfdp1_probe(&cfg, SFDP1_OPTION_WORD);
    if (rc == 0)
        rc = xspi_setup(&cfg);
    if (rc == 0)
        rc = xspi_load(0, &cfg.seq[SEQ_READ], 1);
    if (rc)
        return rc;
    cfg.devmode_enable = 0;

    Drv_FlashInfo.info.dev_size = cfg.flash_size[0];
    Drv_FlashInfo.sectors[0].size = cfg.block_size;
    Drv_FlashInfo.sectors[0].offset = 0;
    Drv_FlashInfo.info.page_size = cfg.block_size < 0x4000u ? cfg.block_size : 0x4000u;

    extern char __fm_mailbox[];
    dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;
    dyn_info.name_addr = (uint32_t)variant_name;
    dyn_info.part_id_len = 0;
    dyn_info.part_id_addr = 0;
    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&dyn_info;
    return 0;
}

/* The flash offset of [addr, addr + len) when it lies inside the flash, else -1. */
static int64_t flash_offset(uint32_t addr, uint64_t len)
{
    const uint32_t base = Drv_FlashInfo.info.dev_addr, size = Drv_FlashInfo.info.dev_size;
    if (addr < base || (uint64_t)(addr - base) + len > size || addr - base >= size)
        return -1;
    return (int64_t)(addr - base);
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    if (count == 0)
        return 0;
    const int64_t off = flash_offset(addr, (uint64_t)count * cfg.block_size);
    if (off < 0)
        return SFDP1_ERR_OUT_OF_RANGE;
    uint32_t o = (uint32_t)off;
    for (uint32_t i = 0; i < count; i++, o += cfg.block_size) {
        const uint32_t rc = erase_block(o);
        if (rc)
            return rc;
    }
    return 0;
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    if (cfg.page_size == 0 || len % cfg.page_size)
        return SFDP1_ERR_ALIGNMENT;
    const int64_t off = flash_offset(addr, len);
    if (off < 0)
        return SFDP1_ERR_OUT_OF_RANGE;
    for (uint32_t i = 0; i < len; i += cfg.page_size) {
        const uint32_t rc = program_page((uint32_t)off + i, (const void *)(data + i));
        if (rc)
            return rc;
    }
    return 0;
}

uint32_t Drv_EraseChip(void)
{
    return erase_chip();
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    soft_reset();
    if (len == 0)
        return 0;
    if (flash_offset(addr, len) < 0)
        return SFDP1_ERR_OUT_OF_RANGE;
    const volatile uint8_t *f = (const volatile uint8_t *)addr;
    const uint8_t *d = (const uint8_t *)data;
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t a = f[i], b = d[i];
        if (a != b)
            return (uint32_t)a - (uint32_t)b;
    }
    return 0;
}

uint32_t Drv_Close(void)
{
    soft_reset();
    return 0;
}
