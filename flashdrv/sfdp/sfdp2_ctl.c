/*
 * flashdrv-sfdp-2's chip set-up (memory system, clocks, controller clock and reset),
 * the driver of the octal/quad SPI controller (initialise, flash settings, table loads
 * by word index, blocking transfers through the 8-byte FIFO watermarks with error
 * decoding), the flash commands and the image routines. Every read of the flash goes
 * through controller commands into a 256-byte buffer, never through the window, so no
 * prefetch buffer can answer with data older than the last program or erase.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"
#include "sfdp2.h"
#include "sfdp_keys.h"

#define REG32(a) (*(volatile uint32_t *)(a))
#define REG8(a) (*(volatile uint8_t *)(a))

/* Controller registers. */
#define XSPI 0x40134000u
#define X_MCR0 (XSPI + 0x000u)
#define X_MCR1 (XSPI + 0x004u)
#define X_MCR2 (XSPI + 0x008u)
#define X_AHBCR (XSPI + 0x00Cu)
#define X_INTR (XSPI + 0x014u)
#define X_KEY (XSPI + 0x018u)
#define X_LOCK (XSPI + 0x01Cu)
#define X_BUFCR(n) (XSPI + 0x020u + 4u * (n))
#define X_FLSIZE(n) (XSPI + 0x060u + 4u * (n))
#define X_FLCR1(n) (XSPI + 0x070u + 4u * (n))
#define X_FLCR2(n) (XSPI + 0x080u + 4u * (n))
#define X_FLCR4 (XSPI + 0x094u)
#define X_IPADDR (XSPI + 0x0A0u)
#define X_IPCR (XSPI + 0x0A4u)
#define X_IPCMD (XSPI + 0x0B0u)
#define X_RXCR (XSPI + 0x0B8u)
#define X_TXCR (XSPI + 0x0BCu)
#define X_DLLA (XSPI + 0x0C0u)
#define X_STS0 (XSPI + 0x0E0u)
#define X_STS2 (XSPI + 0x0E8u)
#define X_RXSTS (XSPI + 0x0F0u)
#define X_RXDATA (XSPI + 0x100u)
#define X_TXDATA (XSPI + 0x180u)
#define X_TABLE (XSPI + 0x200u)

#define MCR0_RESET 0x1u
#define MCR0_DISABLE 0x2u
#define INT_GRANT_TIMEOUT 0x002u
#define INT_CMD_ERR 0x008u
#define INT_RX_WATERMARK 0x020u
#define INT_TX_WATERMARK 0x040u
#define INT_SEQ_TIMEOUT 0x800u
#define INT_ERRORS (INT_GRANT_TIMEOUT | INT_CMD_ERR | INT_SEQ_TIMEOUT)
#define STS0_IDLE 0x3u
#define FIFO_UNIT 8u /* watermark of both FIFOs, bytes */

/* Clock and reset control of the controller. */
#define CLK_ON 0x40001040u
#define CLK_OFF 0x40001070u
#define CLK_SEL 0x40001620u
#define CLK_DIV 0x40001624u
#define RST_RELEASE 0x40000070u
#define RST_STATUS 0x40000010u
#define XSPI_CLOCK_BIT 0x10000u

#define CORE_HZ 260000000u
#define READ_CHUNK 256u

static dev_config_t devcfg = {
    .clock_hz = 133333333u,
    .flash_size_kb = 0x07FFFFFFu,
    .cs_interval = 2,
    .cs_hold = 3,
    .cs_setup = 3,
    .data_valid = 2,
    .mm_write_seq = SEQ2_PROGRAM,
    .mm_write_count = 1,
    .mm_read_seq = SEQ2_READ,
    .mm_read_count = 1,
};
static nor_handle_t handle;
static uint8_t read_buf[READ_CHUNK] __attribute__((aligned(4)));
static flash_dyn_info_t dyn_info;

/* ---- Delays (counted for the 260 MHz core clock that Init sets) -------------- */

/* Two instructions a pass. */
static void spin(uint32_t passes)
{
    if (passes)
        __asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(passes)::"cc");
}

void x2_delay_us(uint32_t us)
{
    while (us > 10000u) {
        spin(CORE_HZ / 1000000u * 10000u / 2u);
        us -= 10000u;
    }
    spin(CORE_HZ / 1000000u * us / 2u);
}

/* ---- Memory system and clocks ------------------------------------------------ */

static void set_bits(uint32_t a, uint32_t m) { REG32(a) |= m; }
static void clear_bits(uint32_t a, uint32_t m) { REG32(a) &= ~m; }
static void field(uint32_t a, uint32_t shift, uint32_t width, uint32_t v)
{
    const uint32_t m = (width >= 32u ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift;
    REG32(a) = (REG32(a) & ~m) | ((v << shift) & m);
}
static void wait_set(uint32_t a, uint32_t m)
{
    while (!(REG32(a) & m))
        ;
}

/* A divider write: bit 29 announces it, bits 7:0 take divider - 1, bit 31 reads 1 until
 * the new divider has taken over. */
static void divider(uint32_t a, uint32_t d)
{
    set_bits(a, 1u << 29);
    REG32(a) = (REG32(a) & ~0xFFu) | ((d - 1u) & 0xFFu);
    while (REG32(a) & 0x80000000u)
        ;
}

static void memory_system(void)
{
    clear_bits(0x40004030u, 0x05000000u);
    REG32(0x40004034u) = REG32(0x40004034u);
    clear_bits(0x40004010u, 0x1EEu);
    clear_bits(0x40004020u, 0xC0000000u);
    clear_bits(0x40004024u, 1u << 6);
    clear_bits(0x40004028u, 1u << 6);
    clear_bits(0x4000402Cu, (1u << 20) | (1u << 4));
    set_bits(0x40004010u, 1u << 9);
    REG32(0x45001538u) = REG32(0x45001538u);
    REG32(0x4500153Cu) = REG32(0x4500153Cu);
    set_bits(0x45000D38u, 0x05000000u);

    clear_bits(0x40004000u, 7u);
    clear_bits(0x40004030u, 0xF0000000u);
    clear_bits(0x40004034u, 7u);
    set_bits(0x40004020u, 1u << 1);
    set_bits(0x45001538u, 0xF0000000u);
    set_bits(0x4500153Cu, 7u);
    REG32(0x45000D38u) = REG32(0x45000D38u);
}

/* Base settings of the second PLL for the two crystals, and its power-up sequence. */
static void second_pll(int xtal40)
{
    field(0x40003014u, 6, 1, 0);
    field(0x40003010u, 1, 19, 0x4145Du);
    field(0x40003020u, 19, 13, 0x84u);
    field(0x4000303Cu, 25, 1, 0);
    REG32(0x40003038u) = 0xCCCDu + (0x19u << 19);
    /* Reference divider and loop filter by crystal. */
    field(0x40003014u, 0, 6, xtal40 ? 0x14u : 0x13u);
    field(0x40003018u, 0, 8, xtal40 ? 0x40u : 0x3Cu);
    field(0x4000300Cu, 8, 4, xtal40 ? 0x5u : 0x4u);
    field(0x40003010u, 20, 4, xtal40 ? 0x2u : 0x3u);
    field(0x4000302Cu, 0, 4, xtal40 ? 0x6u : 0x7u);
    /* Power up: bias, then the loop, then release the output. */
    set_bits(0x40003014u, 1u << 8);
    x2_delay_us(5);
    set_bits(0x40003014u, 1u << 9);
    x2_delay_us(10);
    set_bits(0x40003014u, 1u << 10);
    for (uint32_t t = 0; t < 600u && !(REG32(0x40003028u) & (1u << 25)); t++)
        x2_delay_us(1);
}

static void clocks(void)
{
    if (!(REG32(0x40031028u) & 2u)) {
        clear_bits(0x40031028u, 4u);
        wait_set(0x40031028u, 2u);
    }
    if (REG32(0x40003090u) & (1u << 9))
        clear_bits(0x40003090u, 1u << 9);

    REG32(0x40001430u) = 0;
    REG32(0x40001434u) = 0;
    divider(0x40001400u, 1);

    const int xtal40 = (REG32(0x45000C80u) & (1u << 5)) != 0;
    field(0x40003088u, 9, 8, xtal40 ? 78u : 81u);
    field(0x40003088u, 7, 2, 2u);
    set_bits(0x40003088u, 1u << 5);
    wait_set(0x40003088u, 1u << 6);
    clear_bits(0x40003090u, 1u);

    REG8(0x450020A8u) = 0x74u;
    field(0x40003088u, 17, 2, 3u);
    set_bits(0x40003088u, 1u << 3);
    wait_set(0x40003088u, 1u << 4);
    clear_bits(0x40003090u, 1u << 3);
    divider(0x40001248u, 1);

    second_pll(xtal40);

    divider(0x40021240u, 1);
    divider(0x40001400u, 1);
    divider(0x40001240u, 1);
    REG32(0x40001434u) = 2;
    divider(0x40001764u, 1);
    REG32(0x40001760u) = 0;
    divider(0x400216FCu, 13);
    REG32(0x40021760u) = 4;
    REG32(0x40021764u) = 0;
    REG32(0x4002176Cu) = 0;
    REG32(0x45001428u) = (REG32(0x45001428u) & ~0x3F000u) | 0x3E000u;
    divider(0x40021768u, 100);
}

/* ---- Controller -------------------------------------------------------------- */

static void wait_idle(void)
{
    while ((REG32(X_STS0) & STS0_IDLE) != STS0_IDLE)
        ;
}

void x2_soft_reset(void)
{
    REG32(X_MCR0) |= MCR0_RESET;
    while (REG32(X_MCR0) & MCR0_RESET)
        ;
}

static void module_enable(void) { REG32(X_MCR0) &= ~MCR0_DISABLE; }
static void module_disable(void) { REG32(X_MCR0) |= MCR0_DISABLE; }

void x2_set_sample_source(uint32_t src)
{
    REG32(X_MCR0) = (REG32(X_MCR0) & ~0x30u) | ((src & 3u) << 4);
}

/* Waits for the delay line to lock: status 2 bits 1:0 both set, then about 100 loop
 * passes to settle; gives up when status 2 stays the same for 10 readings. */
static void wait_delay_lock(void)
{
    if (!(REG32(X_DLLA) & 1u))
        return;
    uint32_t last = REG32(X_STS2), same = 0;
    for (;;) {
        const uint32_t v = REG32(X_STS2);
        if ((v & 3u) == 3u) {
            spin(100);
            return;
        }
        same = v == last ? same + 1u : 0u;
        if (same >= 10u)
            return;
        last = v;
    }
}

static void clock_change(uint32_t src, uint32_t div)
{
    if ((REG32(CLK_SEL) & 7u) == (src & 7u) && (REG32(CLK_DIV) & 0xFFu) == div - 1u)
        return;
    REG32(CLK_ON) = XSPI_CLOCK_BIT;
    module_enable();
    wait_idle();
    module_disable();
    REG32(CLK_OFF) = XSPI_CLOCK_BIT;
    REG32(CLK_SEL) = src & 7u;
    divider(CLK_DIV, div);
    REG32(CLK_ON) = XSPI_CLOCK_BIT;
    REG32(X_DLLA) = 1;
    module_enable();
    x2_soft_reset();
    wait_delay_lock();
}

void x2_init(const xspi_setup_t *s)
{
    REG32(CLK_ON) = XSPI_CLOCK_BIT;
    module_enable();
    x2_soft_reset();
    REG32(X_MCR0) = ((uint32_t)s->grant_timeout << 24) + ((uint32_t)s->mm_grant_timeout << 16) +
                    ((uint32_t)(s->read_sample_src & 3u) << 4) + MCR0_DISABLE;
    REG32(X_MCR1) = ((uint32_t)s->seq_timeout << 16) + s->bus_timeout;
    REG32(X_MCR2) = (REG32(X_MCR2) & 0xF777FFu) + ((uint32_t)s->resume_wait << 24);
    REG32(X_AHBCR) = (REG32(X_AHBCR) & ~0x78u) | ((uint32_t)s->read_addr_opt << 6) | ((uint32_t)s->prefetch << 5) |
                     ((uint32_t)s->bufferable << 4) | ((uint32_t)s->cacheable << 3);
    for (uint32_t i = 0; i < 8; i++)
        REG32(X_BUFCR(i)) = ((uint32_t)s->buf[i].prefetch << 31) + ((uint32_t)(s->buf[i].priority & 7u) << 24) +
                            ((uint32_t)(s->buf[i].master & 0xFu) << 16) + ((s->buf[i].size / 8u) & 0xFFu);
    REG32(X_RXCR) = (((uint32_t)s->rx_watermark / 8u - 1u) & 0x7Fu) << 2;
    REG32(X_TXCR) = (((uint32_t)s->tx_watermark / 8u - 1u) & 0x7Fu) << 2;
    for (uint32_t i = 0; i < 4; i++)
        REG32(X_FLSIZE(i)) = 0;
}

void x2_flash_settings(const dev_config_t *c)
{
    const uint32_t p = c->port & 3u;
    wait_idle();
    REG32(X_FLSIZE(p)) = c->flash_size_kb | ((uint32_t)(c->address_shift & 1u) << 29);
    REG32(X_FLCR1(p)) = c->cs_setup + ((uint32_t)c->cs_hold << 5) + ((uint32_t)c->column_space << 11) +
                        ((uint32_t)c->word_addressable << 10) + ((uint32_t)c->cs_interval_unit << 15) +
                        ((uint32_t)c->cs_interval << 16);
    REG32(X_FLCR2(p)) = (REG32(X_FLCR2(p)) & 0x80001010u) + ((uint32_t)(c->mm_write_count - 1u) << 13) +
                        ((uint32_t)c->mm_write_seq << 8) + ((uint32_t)(c->mm_read_count - 1u) << 5) + c->mm_read_seq +
                        ((uint32_t)c->mm_write_wait_unit << 28) + ((uint32_t)c->mm_write_wait << 16);
    if (((REG32(X_MCR0) >> 4) & 3u) != 3u)
        REG32(X_DLLA) = 0x100u;
    module_enable();
    module_disable();
    REG32(X_FLCR4) = (REG32(X_FLCR4) | 1u) & ~4u;
    module_enable();
    wait_idle();
}

void x2_load(uint32_t first_word, const uint32_t *words, uint32_t count)
{
    if (first_word >= SFDP_SEQ_COUNT * SFDP_SEQ_WORDS || count > SFDP_SEQ_COUNT * SFDP_SEQ_WORDS - first_word)
        return;
    wait_idle();
    REG32(X_KEY) = SFDP_XSPI_TABLE_KEY;
    REG32(X_LOCK) = 2;
    for (uint32_t i = 0; i < count; i++)
        REG32(X_TABLE + 4u * (first_word + i)) = words[i];
    REG32(X_KEY) = SFDP_XSPI_TABLE_KEY;
    REG32(X_LOCK) = 1;
}

void x2_load_seq(uint32_t seq, const uint32_t *words) { x2_load(seq * SFDP_SEQ_WORDS, words, SFDP_SEQ_WORDS); }

static void clear_buffers(void)
{
    REG32(X_RXCR) |= 1u;
    REG32(X_TXCR) |= 1u;
}

/* Decodes the error flags: 0, or the code of the first error after clearing it. */
static uint32_t check_errors(void)
{
    const uint32_t f = REG32(X_INTR) & INT_ERRORS;
    if (!f)
        return 0;
    REG32(X_INTR) = f;
    clear_buffers();
    return (f & INT_SEQ_TIMEOUT) ? SFDP2_ERR_SEQ_TIMEOUT : (f & INT_CMD_ERR) ? SFDP2_ERR_COMMAND : SFDP2_ERR_GRANT_TIMEOUT;
}

/* One command of count sequences from seq at addr; kinds 1 and 3 write size bytes from
 * data, kind 2 reads size bytes into it. */
uint32_t x2_transfer(uint32_t addr, uint32_t kind, uint32_t seq, uint32_t count, void *data, uint32_t size)
{
    const uint32_t p = handle.port.port & 3u;
    if (kind == XFER_COMMAND)
        size = 0;
    REG32(X_FLCR2(p)) |= 0x80000000u;
    REG32(X_INTR) = 0x1Eu;
    REG32(X_IPADDR) = addr;
    clear_buffers();
    REG32(X_IPCR) = (((count - 1u) & 7u) << 24) + ((seq & 0xFu) << 16) + (size & 0xFFFFu);
    REG32(X_IPCMD) = 1;

    uint32_t rc = 0;
    uint8_t *d = data;
    uint32_t left = size;
    if (kind == XFER_CONFIG || kind == XFER_WRITE) {
        while (left && rc == 0) {
            while (!(REG32(X_INTR) & (INT_TX_WATERMARK | INT_ERRORS)))
                ;
            if ((rc = check_errors()) != 0)
                break;
            if (left >= FIFO_UNIT && !((uint32_t)d & 3u)) {
                REG32(X_TXDATA) = ((const uint32_t *)d)[0];
                REG32(X_TXDATA + 4u) = ((const uint32_t *)d)[1];
            } else {
                for (uint32_t i = 0; i < FIFO_UNIT; i += 4u) {
                    uint32_t w = 0;
                    for (uint32_t k = 0; k < 4u && i + k < left; k++)
                        w |= (uint32_t)d[i + k] << (8u * k);
                    REG32(X_TXDATA + i) = w;
                }
            }
            REG32(X_INTR) = INT_TX_WATERMARK;
            const uint32_t n = left < FIFO_UNIT ? left : FIFO_UNIT;
            d += n;
            left -= n;
        }
    } else if (kind == XFER_READ) {
        while (left && rc == 0) {
            if (left >= FIFO_UNIT) {
                while (!(REG32(X_INTR) & (INT_RX_WATERMARK | INT_ERRORS)))
                    ;
            } else {
                while ((REG32(X_RXSTS) & 0xFFu) * FIFO_UNIT < left && !(REG32(X_INTR) & INT_ERRORS))
                    ;
            }
            if ((rc = check_errors()) != 0)
                break;
            const uint32_t n = left < FIFO_UNIT ? left : FIFO_UNIT;
            if (n == FIFO_UNIT && !((uint32_t)d & 3u)) {
                ((uint32_t *)d)[0] = REG32(X_RXDATA);
                ((uint32_t *)d)[1] = REG32(X_RXDATA + 4u);
            } else {
                for (uint32_t i = 0; i < n; i += 4u) {
                    const uint32_t w = REG32(X_RXDATA + i);
                    for (uint32_t k = 0; k < 4u && i + k < n; k++)
                        d[i + k] = (uint8_t)(w >> (8u * k));
                }
            }
            REG32(X_INTR) = INT_RX_WATERMARK;
            d += n;
            left -= n;
        }
    }
    wait_idle();
    if (rc == 0)
        rc = check_errors();
    return rc;
}

/* ---- Flash commands ---------------------------------------------------------- */

uint32_t nor_write_enable(uint32_t addr) { return x2_transfer(addr, XFER_COMMAND, SEQ2_WRITE_ENABLE, 1, 0, 0); }

/* Polls the status register until the busy bit clears: no limit of its own (the host's
 * time-out applies). */
uint32_t nor_wait_busy(uint32_t addr)
{
    for (;;) {
        uint8_t st = 0;
        const uint32_t rc = x2_transfer(addr, XFER_READ, SEQ2_STATUS, 1, &st, 1);
        if (rc)
            return rc;
        if (((st >> handle.port.busy_bit) & 1u) == handle.port.busy_polarity)
            return 0;
    }
}

static uint32_t nor_erase_sector(uint32_t off)
{
    uint32_t rc = nor_write_enable(off);
    if (rc == 0)
        rc = x2_transfer(off, XFER_COMMAND, SEQ2_SECTOR_ERASE, 1, 0, 0);
    if (rc == 0)
        rc = nor_wait_busy(off);
    x2_soft_reset();
    return rc;
}

static uint32_t nor_erase_chip(void)
{
    uint32_t rc = nor_write_enable(0);
    if (rc == 0)
        rc = x2_transfer(0, XFER_COMMAND, SEQ2_CHIP_ERASE, 1, 0, 0);
    if (rc == 0)
        rc = nor_wait_busy(0);
    x2_soft_reset();
    return rc;
}

/* Programs n bytes (at most a page) from data at off. */
static uint32_t nor_program_page(uint32_t off, const void *data, uint32_t n)
{
    uint32_t rc = nor_wait_busy(off);
    if (rc == 0)
        rc = nor_write_enable(off);
    if (rc == 0)
        rc = x2_transfer(off, XFER_WRITE, SEQ2_PROGRAM, 1, (void *)data, n);
    if (rc == 0)
        rc = nor_wait_busy(off);
    return rc;
}

static uint32_t nor_read(uint32_t off, void *buf, uint32_t n)
{
    uint32_t rc = x2_transfer(off, XFER_READ, SEQ2_READ, 1, buf, n);
    if (rc == 0)
        rc = nor_wait_busy(off);
    return rc;
}

/* ---- Init -------------------------------------------------------------------- */

uint32_t Drv_Init(void)
{
    memory_system();
    clocks();

    REG32(CLK_ON) = XSPI_CLOCK_BIT;
    REG32(RST_RELEASE) = XSPI_CLOCK_BIT;
    while (REG32(RST_STATUS) & XSPI_CLOCK_BIT)
        ;

    extern char __fm_mailbox[];
    dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;
    dyn_info.name_addr = (uint32_t)Drv_FlashInfo.info.name;
    dyn_info.part_id_len = 0;
    dyn_info.part_id_addr = 0;
    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&dyn_info;

    /* A controller that earlier code left running may have left the flash in a mode of
     * its own: reset the flash through it first. */
    if (!(REG32(X_MCR0) & MCR0_DISABLE)) {
        static const uint32_t reset_pair[2 * SFDP_SEQ_WORDS] = {0x00000466u, 0, 0, 0, 0x00000499u, 0, 0, 0};
        wait_idle();
        x2_load(SEQ2_START_RESET_A * SFDP_SEQ_WORDS, reset_pair, 2 * SFDP_SEQ_WORDS);
        (void)x2_transfer(0, XFER_COMMAND, SEQ2_START_RESET_A, 1, 0, 0);
        (void)x2_transfer(0, XFER_COMMAND, SEQ2_START_RESET_B, 1, 0, 0);
    }

    clock_change(5, 3);

    const uint32_t rc = sfdp2_probe(&devcfg, &handle);
    if (rc)
        return rc;
    Drv_FlashInfo.info.dev_size = handle.flash_size;
    Drv_FlashInfo.info.page_size = handle.page_size;
    Drv_FlashInfo.sectors[0].size = handle.sector_size;
    Drv_FlashInfo.sectors[0].offset = 0;
    return 0;
}

/* ---- Image routines ---------------------------------------------------------- */

/* The flash offset of addr, or -1 when addr lies outside the flash. */
static int64_t offset_of(uint32_t addr)
{
    const uint32_t base = Drv_FlashInfo.info.dev_addr, size = Drv_FlashInfo.info.dev_size;
    if (addr < base || addr - base >= size)
        return -1;
    return (int64_t)(addr - base);
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    if (count == 0)
        return 0;
    const int64_t off = offset_of(addr);
    const uint64_t sector = handle.sector_size;
    /* The whole run must lie in the flash: the chip would wrap an address past its end
     * onto its first sectors. */
    if (off < 0 || sector == 0 || (uint64_t)off + (uint64_t)count * sector > Drv_FlashInfo.info.dev_size)
        return SFDP2_ERR_RANGE;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t rc = nor_erase_sector((uint32_t)off + i * (uint32_t)sector);
        if (rc)
            return rc;
    }
    return 0;
}

uint32_t Drv_EraseChip(void) { return nor_erase_chip(); }

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    const int64_t off = offset_of(addr);
    if (off < 0 || handle.page_size == 0)
        return SFDP2_ERR_RANGE;
    const uint32_t room = Drv_FlashInfo.info.dev_size - (uint32_t)off;
    const uint32_t limit = len < room ? len : room;
    for (uint32_t step = 0; step < limit; step += handle.page_size) {
        /* A short last step programs only the bytes the host sent, not the buffer's
         * stale rest over erased flash. */
        const uint32_t n = limit - step < handle.page_size ? limit - step : handle.page_size;
        const uint32_t rc = nor_program_page((uint32_t)off + step, (const void *)(data + step), n);
        if (rc)
            return rc;
    }
    return 0;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    if (len == 0)
        return 0;
    const int64_t off = offset_of(addr);
    if (off < 0)
        return SFDP2_ERR_RANGE;
    const uint32_t room = Drv_FlashInfo.info.dev_size - (uint32_t)off;
    const uint32_t limit = len < room ? len : room; /* as ProgramPage programs */
    const uint8_t *d = (const uint8_t *)data;
    for (uint32_t done = 0; done < limit;) {
        const uint32_t n = limit - done < READ_CHUNK ? limit - done : READ_CHUNK;
        const uint32_t rc = nor_read((uint32_t)off + done, read_buf, n);
        if (rc)
            return rc;
        for (uint32_t i = 0; i < n; i++)
            if (read_buf[i] != d[done + i])
                return SFDP2_VERIFY_MISMATCH;
        done += n;
    }
    return 0;
}

uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out)
{
    volatile uint32_t *res = (volatile uint32_t *)out;
    res[0] = SECTOR_HASH_FNV1A_32;
    if (count == 0)
        return 0;
    const int64_t off = offset_of(addr);
    const uint64_t sector = Drv_FlashInfo.sectors[0].size;
    if (off < 0 || sector == 0 || (uint64_t)off + (uint64_t)count * sector > Drv_FlashInfo.info.dev_size)
        return SFDP2_ERR_RANGE;
    uint32_t o = (uint32_t)off;
    for (uint32_t s = 0; s < count; s++) {
        uint32_t h = FLASHDRV_FNV_BASIS;
        for (uint32_t done = 0; done < sector;) {
            const uint32_t n = sector - done < READ_CHUNK ? (uint32_t)sector - done : READ_CHUNK;
            if (nor_read(o + done, read_buf, n))
                return 1;
            for (uint32_t i = 0; i < n; i++)
                h = (h ^ read_buf[i]) * FLASHDRV_FNV_PRIME;
            done += n;
        }
        res[1 + s] = h;
        o += (uint32_t)sector;
    }
    return 0;
}

uint32_t Drv_Close(void) { return 0; }
