/*
 * Flash driver for a serial NOR flash on a quad-SPI controller with one-byte FIFOs,
 * read through a flash-cache controller's memory-mapped window. Init identifies the
 * flash by its JEDEC ID in a table of known parts and publishes the part's geometry;
 * erase and program run as plain SPI commands with memory-mapped mode off, and the
 * window is switched back on for reads and at the end.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

#define REG32(a) (*(volatile uint32_t *)(a))

/* Quad-SPI controller. */
#define QSPI 0x46010000u
#define Q_CTRL REG32(QSPI + 0x00u)
#define Q_CFG REG32(QSPI + 0x04u)
#define Q_TXD REG32(QSPI + 0x08u)
#define Q_RXD REG32(QSPI + 0x0Cu)
#define Q_INSN REG32(QSPI + 0x10u)
#define Q_ADDR REG32(QSPI + 0x14u)
#define Q_HDR REG32(QSPI + 0x1Cu)
#define Q_RCNT REG32(QSPI + 0x20u)

#define CTRL_CS 0x01u
#define CTRL_READY 0x02u
#define CTRL_RX_EMPTY 0x10u
#define CTRL_TX_EMPTY 0x40u
#define CTRL_TX_FULL 0x80u

#define CFG_PRESCALER 0x1Fu
#define CFG_ADDR_QUAD 0x20u
#define CFG_FLUSH 0x200u
#define CFG_LINES 0xC00u
#define CFG_LINES_QUAD 0x800u
#define CFG_QUAD_HDR 0x1000u
#define CFG_WRITE 0x2000u
#define CFG_STOP 0x4000u
#define CFG_START 0x8000u

#define HDR_INSN1 0x01u
#define HDR_ADDR3 0x30u

/* Flash-cache controller in front of the memory-mapped window. */
#define FCACHE 0x44003000u
#define FC_CTRL REG32(FCACHE + 0x00u)
#define FC_DONE REG32(FCACHE + 0x08u)
#define FC_CFG REG32(FCACHE + 0x0Cu)
#define FC_MAPPED 0x80000000u
#define FC_KEEP 0x40000000u
#define FC_FLUSH 0x20000000u
#define FC_MODE 0x0Fu
#define FC_MODE_MAPPED 6u

#define SYSTICK_CSR REG32(0xE000E010u)
#define SYSCTL_FLASH REG32(0x480A007Cu)

/* Flash commands. */
#define SPI_WREN 0x06u
#define SPI_WRDI 0x04u
#define SPI_VWREN 0x50u
#define SPI_RDSR1 0x05u
#define SPI_RDSR2 0x35u
#define SPI_WRSR 0x01u
#define SPI_WRSR2 0x31u
#define SPI_RDID 0x9Fu
#define SPI_SE 0x20u
#define SPI_BE32 0x52u
#define SPI_BE64 0xD8u
#define SPI_CE 0xC7u
#define SPI_PP 0x02u
#define SPI_PP_QUAD 0x32u
#define SPI_PP_QUAD_ADDR 0x38u

#define SR1_BUSY 0x01u
#define SR1_WEL 0x02u
#define SR1_QE_C2 0x40u
#define SR2_QE 0x200u /* in the 16-bit status value */

#define SECTOR 0x1000u
#define PAGE 256u

#define POLL_FLUSH 0x0FFFFFFFu
#define POLL_STATUS 100000u
#define POLL_PAGE 1000000u
#define POLL_SECTOR 1000000u
#define POLL_BLOCK 2000000u
#define POLL_CHIP 0x0FFFFFFFu
#define POLL_CACHE 0x200000u

#define MFR_C2 0xC2u
#define ID_C84016 0xC84016u
#define ID_C84018 0xC84018u

#define KB(n) ((n) * 1024u)
#define MB(n) ((n) * 1024u * 1024u)

/* One known part: every part has 4 KB sectors, 64 KB blocks and 256-byte pages. */
typedef struct part {
    char name[16];
    uint32_t id;
    uint32_t size;
} part_t;

/* The first record whose ID matches counts, so a record behind one with the same ID is
 * never chosen. */
static const part_t parts[29] = {
    {"W25Q80BL", 0xEF4014u, MB(1)},      {"W25Q16CL", 0xEF4015u, MB(2)},
    {"W25Q32BV", 0xEF4016u, MB(4)},      {"W25Q32JV", 0xEF4016u, MB(4)},
    {"W25Q64CV", 0xEF4017u, MB(8)},      {"W25Q128BV", 0xEF4018u, MB(16)},
    {"GD25Q16B", 0xC84015u, MB(2)},      {"GD25Q16C", 0xC84015u, MB(2)},
    {"GD25Q32C", 0xC84016u, MB(4)},      {"GD25LQ32C", 0xC86016u, MB(4)},
    {"GD25Q127C", 0xC84018u, MB(16)},    {"MX25L8035E", 0xC22014u, MB(1)},
    {"MX25L3233F", 0xC22016u, MB(4)},    {"MX25L6433F", 0xC22017u, MB(8)},
    {"MX25L12835F", 0xC22018u, MB(16)},  {"MX25R512F", 0xC22810u, KB(64)},
    {"MX25R1035F", 0xC22811u, KB(128)},  {"MX25R2035F", 0xC22812u, KB(256)},
    {"MX25R4035F", 0xC22813u, KB(512)},  {"MX25R8035F", 0xC22814u, MB(1)},
    {"MX25R1635F", 0xC22815u, MB(2)},    {"MX25R3235F", 0xC22816u, MB(4)},
    {"MX25R6435F", 0xC22817u, MB(8)},    {"MX25V512F", 0xC22310u, KB(64)},
    {"MX25V1035F", 0xC22311u, KB(128)},  {"MX25V2035F", 0xC22312u, KB(256)},
    {"MX25V4035F", 0xC22313u, KB(512)},  {"MX25V8035F", 0xC22314u, MB(1)},
    {"MX25V1635F", 0xC22315u, MB(2)},
};

static uint32_t jedec_id;
static uint32_t flash_size;
static flash_dyn_info_t dyn_info;

static int mfr_c2(void) { return (jedec_id >> 16) == MFR_C2; }
static int one_byte_status(void) { return jedec_id == ID_C84016 || jedec_id == ID_C84018 || mfr_c2(); }

/* ---- Transfer primitives over the byte FIFOs ---- */

static uint32_t q_flush(void)
{
    Q_CFG |= CFG_FLUSH;
    for (uint32_t i = 0; Q_CFG & CFG_FLUSH; i++)
        if (i >= POLL_FLUSH)
            return 4;
    return 0;
}

static void q_wait_ready(void)
{
    while (!(Q_CTRL & CTRL_READY))
        ;
}

/* Header, lines and instruction of the next transfer; reads take rcount bytes. */
static uint32_t q_setup(uint32_t insn, uint32_t hdr, uint32_t rcount, uint32_t lines)
{
    const uint32_t rc = q_flush();
    Q_HDR = hdr;
    Q_RCNT = rcount;
    Q_CFG = (Q_CFG & ~(CFG_LINES | CFG_QUAD_HDR | CFG_ADDR_QUAD)) | lines;
    Q_INSN = insn;
    return rc;
}

static void q_start(uint32_t write)
{
    Q_CTRL |= CTRL_CS;
    q_wait_ready();
    Q_CFG = (Q_CFG & ~CFG_WRITE) | (write ? CFG_WRITE : 0u);
    Q_CFG |= CFG_START;
}

static void q_send(uint8_t b)
{
    while (Q_CTRL & CTRL_TX_FULL)
        ;
    Q_TXD = b;
}

static uint8_t q_receive(void)
{
    while (Q_CTRL & CTRL_RX_EMPTY)
        ;
    return (uint8_t)Q_RXD;
}

static void q_finish_write(void)
{
    while ((Q_CTRL & (CTRL_READY | CTRL_TX_EMPTY)) != (CTRL_READY | CTRL_TX_EMPTY))
        ;
    Q_CFG |= CFG_STOP;
    while (Q_CFG & CFG_START)
        ;
    Q_CTRL &= ~CTRL_CS;
    q_wait_ready();
}

static void q_end_read(void)
{
    Q_CTRL &= ~CTRL_CS;
    q_wait_ready();
}

static uint32_t simple_command(uint32_t insn)
{
    const uint32_t rc = q_setup(insn, HDR_INSN1, 0, 0);
    q_start(1);
    q_finish_write();
    return rc;
}

/* Reads n (1..3) bytes after insn on single lines, the first byte highest. */
static uint32_t read_bytes(uint32_t insn, uint32_t n)
{
    (void)q_setup(insn, HDR_INSN1, n, 0);
    q_start(0);
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v = (v << 8) | q_receive();
    q_end_read();
    return v;
}

static uint32_t status1(void) { return read_bytes(SPI_RDSR1, 1); }

/* Polls until busy clears: 0, or 1 when it never does within limit polls. */
static uint32_t wait_idle(uint32_t limit)
{
    for (uint32_t i = 0; i < limit; i++)
        if (!(status1() & SR1_BUSY))
            return 0;
    return 1;
}

/* Polls until busy clears, then checks that the write-enable latch dropped. */
static uint32_t wait_done(uint32_t limit)
{
    if (wait_idle(limit))
        return 1;
    return (status1() & SR1_WEL) ? 1u : 0u;
}

/* ---- Status writes with each manufacturer's rules ---- */

static uint32_t status_write(uint32_t v)
{
    (void)simple_command(mfr_c2() ? SPI_WREN : SPI_VWREN);
    (void)q_setup(SPI_WRSR, HDR_INSN1, 0, 0);
    q_start(1);
    q_send((uint8_t)v);
    if (!one_byte_status())
        q_send((uint8_t)(v >> 8));
    q_finish_write();
    uint32_t rc = wait_idle(POLL_STATUS);
    if (jedec_id == ID_C84016 || jedec_id == ID_C84018) {
        /* These parts take status register 2 with a command of its own. */
        (void)simple_command(SPI_VWREN);
        (void)q_setup(SPI_WRSR2, HDR_INSN1, 0, 0);
        q_start(1);
        q_send((uint8_t)(v >> 8));
        q_finish_write();
        rc = wait_idle(POLL_STATUS);
    }
    return rc;
}

/* ---- Erase ---- */

static uint32_t erase_at(uint32_t insn, uint32_t addr, uint32_t limit)
{
    (void)simple_command(SPI_WREN);
    (void)q_setup(insn, HDR_INSN1 | HDR_ADDR3, 0, 0);
    Q_ADDR = addr;
    q_start(1);
    q_finish_write();
    return wait_done(limit);
}

static uint32_t erase_sector(uint32_t index)
{
    if (index > flash_size / SECTOR - 1u)
        return 1;
    return erase_at(SPI_SE, index * SECTOR, POLL_SECTOR);
}

static uint32_t erase_block32(uint32_t index)
{
    if (index > (flash_size >> 15) - 1u)
        return 1;
    return erase_at(SPI_BE32, index << 15, POLL_BLOCK);
}

static uint32_t erase_block64(uint32_t index)
{
    if (index > (flash_size >> 16) - 1u)
        return 1;
    return erase_at(SPI_BE64, index << 16, POLL_BLOCK);
}

/* Erases [a, b] with the largest erase that starts at a and fits in what remains. */
static uint32_t erase_range(uint32_t a, uint32_t b)
{
    for (;;) {
        const uint32_t n = b - a + 1u;
        uint32_t step, rc;
        if (!(a & (KB(64) - 1u)) && n > KB(64) - SECTOR) {
            rc = erase_block64(a >> 16);
            step = KB(64);
        } else if (!(a & (KB(32) - 1u)) && n > KB(32) - SECTOR) {
            rc = erase_block32(a >> 15);
            step = KB(32);
        } else {
            rc = erase_sector(a / SECTOR);
            step = SECTOR - (a & (SECTOR - 1u));
        }
        if (rc)
            return rc;
        if (n <= step)
            return 0;
        a += step;
    }
}

/* ---- Programming ---- */

static uint32_t quad_enable(void)
{
    const uint32_t s1 = status1();
    if (mfr_c2())
        return (s1 & SR1_QE_C2) ? 0u : status_write(s1 | SR1_QE_C2);
    const uint32_t s2 = read_bytes(SPI_RDSR2, 1);
    return status_write((s1 + (s2 << 8)) | SR2_QE);
}

/* Programs n bytes at flash offset off in quad mode; the range stays in one page. */
static uint32_t program_page(uint32_t off, const uint8_t *src, uint32_t n)
{
    if (quad_enable())
        return 1;
    if (n == 0 || (off & (PAGE - 1u)) + n > PAGE)
        return 1;
    (void)simple_command(SPI_WREN);
    const int c2 = mfr_c2();
    (void)q_setup(c2 ? SPI_PP_QUAD_ADDR : SPI_PP_QUAD, HDR_INSN1 | HDR_ADDR3, 0,
                  CFG_LINES_QUAD | (c2 ? CFG_QUAD_HDR : 0u));
    Q_ADDR = off;
    q_start(1);
    for (uint32_t i = 0; i < n; i++)
        q_send(src[i]);
    q_finish_write();
    Q_CFG &= ~(CFG_LINES | CFG_QUAD_HDR);
    return wait_done(POLL_PAGE);
}

/* ---- Memory-mapped mode ---- */

static uint32_t mapped_leave(void)
{
    const uint32_t w = FC_CTRL;
    if (!(w & FC_MAPPED))
        return 0;
    FC_CTRL = w | FC_FLUSH;
    for (uint32_t i = 0; FC_CTRL & FC_FLUSH; i++)
        if (i >= POLL_CACHE)
            return 1;
    const uint32_t rm = w & FC_MODE;
    uint32_t mode = 0;
    if (rm == 2u || rm == 4u || rm == 5u)
        mode = 0xCu;
    else if (rm == 3u || (rm >= 6u && rm <= 11u))
        mode = 0xDu;
    if (mode) {
        FC_CTRL = (w & ~(FC_KEEP | FC_MODE)) | mode;
        for (uint32_t i = 0; !(FC_DONE & 1u); i++)
            if (i >= POLL_CACHE)
                return 1;
        FC_DONE = 1u;
    }
    FC_CTRL = (FC_CTRL & ~FC_MAPPED) | (w & FC_KEEP);
    return 0;
}

static void mapped_enter(void)
{
    const uint32_t w = FC_CTRL;
    if (!(w & FC_MAPPED))
        FC_CTRL = (w & ~FC_MODE) | FC_MODE_MAPPED | FC_MAPPED;
}

/* Offset of [addr, addr + n) in the flash, or -1 when any of it lies outside. */
static int32_t flash_offset(uint32_t addr, uint32_t n)
{
    const uint32_t off = addr - FLASHDRV_DEV_ADDR;
    if (addr < FLASHDRV_DEV_ADDR || off >= flash_size || n > flash_size - off)
        return -1;
    return (int32_t)off;
}

/* ---- Image routines ---- */

uint32_t Drv_Init(void)
{
    extern char __fm_mailbox[];
    SYSTICK_CSR = 0;
    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&dyn_info;
    if (mapped_leave())
        return 1;
    SYSCTL_FLASH &= ~2u;
    Q_CFG = 1u; /* prescaler 1, single lines, read direction */
    Q_HDR = HDR_INSN1;
    jedec_id = read_bytes(SPI_RDID, 3);
    const part_t *p = 0;
    for (uint32_t i = 0; i < sizeof parts / sizeof parts[0] && !p; i++)
        if (parts[i].id == jedec_id)
            p = &parts[i];
    if (!p)
        return 1;
    flash_size = p->size;
    FC_CFG &= ~8u;
    flash_info_t *info = &Drv_FlashInfo.info;
    info->dev_size = p->size;
    info->page_size = PAGE;
    Drv_FlashInfo.sectors[0].size = SECTOR;
    Drv_FlashInfo.sectors[0].offset = 0;
    dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;
    dyn_info.name_addr = (uint32_t)p->name;
    dyn_info.part_id_len = 0;
    dyn_info.part_id_addr = 0;
    mapped_enter();
    return 0;
}

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    if (mapped_leave())
        return 1;
    if (count == 0)
        return 0;
    if (count > flash_size / SECTOR)
        return 1;
    const int32_t off = flash_offset(addr, count * SECTOR);
    if (off < 0)
        return 1;
    return erase_range((uint32_t)off, (uint32_t)off + count * SECTOR - 1u);
}

uint32_t Drv_EraseChip(void)
{
    if (mapped_leave())
        return 1;
    (void)simple_command(SPI_WREN);
    (void)simple_command(SPI_CE);
    return wait_done(POLL_CHIP);
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data)
{
    if (mapped_leave())
        return 1;
    /* An address outside the flash is refused before any command: the chip would
     * otherwise wrap it onto its low pages. */
    const int32_t o = flash_offset(addr, 1);
    if (o < 0)
        return 1;
    uint32_t off = (uint32_t)o;
    if (len > flash_size - off)
        len = flash_size - off;
    const uint8_t *src = (const uint8_t *)data;
    while (len) {
        uint32_t n = PAGE - (off & (PAGE - 1u));
        if (n > len)
            n = len;
        if (program_page(off, src, n))
            return 1;
        off += n;
        src += n;
        len -= n;
    }
    return 0;
}

uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    mapped_enter();
    if (len == 0)
        return 0;
    if (flash_offset(addr, len) < 0)
        return 1;
    const volatile uint8_t *win = (const volatile uint8_t *)addr;
    const uint8_t *p = (const uint8_t *)data;
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t b = win[i];
        if (b != p[i])
            return (uint32_t)((int32_t)b - (int32_t)p[i]);
    }
    return 0;
}

uint32_t Drv_Close(void)
{
    mapped_enter();
    return 0;
}
