/*
 * The serial-NOR probe of flashdrv-sfdp-2: brings back a flash that a previous user
 * left in a multi-pad mode (six attempts with one-pad and eight-pad reset pairs), reads
 * its JEDEC ID and SFDP tables, and builds the instruction table, page, sector and
 * flash size; then either sets the quad-enable bit or switches the flash into octal
 * operation. Everything the flash answers is outside input: lengths are clipped to the
 * record, shifts and sizes are checked before use.
 */
#include "flashdrv_frame.h"
#include "sfdp2.h"

#define SFDP_SIGNATURE 0x50444653u /* "SFDP" */
#define SFDP_MAX_HEADERS 10u
#define MB1 0x100000u
#define MB16 0x1000000u

#define ID_BFPT 0xFF00u
#define ID_XSPI 0xFF05u
#define ID_REGMAP 0xFF09u
#define ID_MULTICHIP 0xFF0Au
#define ID_OCTAL_DDR 0xFF87u
#define ID_4BAIT 0xFF84u

/* The parts of the flash's SFDP space the probe keeps. */
typedef struct sfdp2_record {
    uint8_t manufacturer;
    uint8_t minor;
    uint32_t bfpt_len; /* bytes, at most 80 */
    uint32_t bfpt[20];
    uint32_t xspi[5];
    uint32_t regmap[13];
    uint32_t multichip[8];
    uint32_t octal_ddr[5];
    uint32_t bait[2];
    uint8_t has_bait;
} sfdp2_record_t;

static sfdp2_record_t sfdp;

static const uint32_t sfdp_read_1pad[SFDP_SEQ_WORDS] = {0x0818045Au, 0x24FF3008u, 0, 0};
static const uint32_t read_id_seq[SFDP_SEQ_WORDS] = {0x2404049Fu, 0, 0, 0};

/* Reset pairs (sequences 4 and 5) by pad count and data rate. */
static const uint32_t reset_1pad[2][2 * SFDP_SEQ_WORDS] = {
    {0x00000466u, 0, 0, 0, 0x00000499u, 0, 0, 0},
    {0x84008466u, 0, 0, 0, 0x04000499u, 0, 0, 0},
};
static const uint32_t reset_8pad[2][2 * SFDP_SEQ_WORDS] = {
    {0x07990766u, 0, 0, 0, 0x07660799u, 0, 0, 0},
    {0x87998766u, 0, 0, 0, 0x87668799u, 0, 0, 0},
};

static void set_seq(dev_config_t *c, uint32_t seq, uint32_t w0, uint32_t w1, uint32_t w2)
{
    uint32_t *t = &c->table[seq * SFDP_SEQ_WORDS];
    t[0] = w0;
    t[1] = w1;
    t[2] = w2;
    t[3] = 0;
}

static void load_seq(dev_config_t *c, uint32_t seq) { x2_load_seq(seq, &c->table[seq * SFDP_SEQ_WORDS]); }

static void put_seq(dev_config_t *c, uint32_t seq, uint32_t w0, uint32_t w1, uint32_t w2)
{
    set_seq(c, seq, w0, w1, w2);
    load_seq(c, seq);
}

static uint32_t read_sfdp(uint32_t addr, void *buf, uint32_t n)
{
    return x2_transfer(addr, XFER_READ, SEQ2_SFDP, 1, buf, n);
}

/* Reads the 8-byte SFDP header through sequence 13: 1 when it is a JESD216 header. */
static int header_ok(void)
{
    uint32_t hdr[2] = {0, 0};
    return read_sfdp(0, hdr, 8) == 0 && hdr[0] == SFDP_SIGNATURE && ((hdr[1] >> 8) & 0xFFu) == 1u;
}

/* Six attempts to hear the SFDP signature, resetting a flash that sits in another mode:
 * 3 and 4 with the one-pad pairs, 5 and 6 with the eight-pad pairs (each command byte
 * followed by its complement), single and then double data rate. */
static uint32_t recover(dev_config_t *c)
{
    const uint8_t ddr_configured = c->ddr;
    int ok = 0;
    for (uint32_t attempt = 1; attempt <= 6u && !ok; attempt++) {
        x2_load_seq(SEQ2_SFDP, sfdp_read_1pad);
        ok = header_ok();
        if (ok || attempt <= 2u)
            continue;
        const int octal = attempt >= 5u;
        c->recovery_mode = octal ? 4u : 2u;
        c->ddr = 0;
        int reset_failed = 0;
        for (;;) {
            if (!reset_failed) {
                const uint32_t *pair = octal ? reset_8pad[c->ddr & 1u] : reset_1pad[c->ddr & 1u];
                x2_load(SEQ2_RESET_A * SFDP_SEQ_WORDS, pair, 2 * SFDP_SEQ_WORDS);
                if (x2_transfer(0, XFER_COMMAND, SEQ2_RESET_A, 2, 0, 0) == 0) {
                    c->recovery_mode = 0;
                    if (octal) {
                        x2_set_sample_source(1);
                        x2_delay_us(100000);
                    }
                } else {
                    reset_failed = 1;
                }
            } else if (octal) {
                x2_delay_us(100000);
            }
            ok = header_ok();
            c->recovery_mode++;
            c->ddr++;
            if (c->ddr >= 2u || ok)
                break;
        }
    }
    if (!ok)
        return SFDP2_ERR_NO_SFDP;
    c->recovery_mode = 0;
    c->ddr = ddr_configured;
    return 0;
}

static uint32_t read_id(uint8_t *mfr)
{
    uint8_t id[12];
    x2_load_seq(SEQ2_READ_ID, read_id_seq);
    x2_soft_reset();
    const uint32_t rc = x2_transfer(0, XFER_READ, SEQ2_READ_ID, 1, id, 10);
    x2_soft_reset();
    if (rc)
        return rc;
    *mfr = 0;
    for (uint32_t i = 0; i < 10u; i++)
        if (id[i] != 0x7Fu) {
            *mfr = id[i];
            break;
        }
    return 0;
}

/* Reads min(dwords, max) DWORDs of a table into dst (cleared first). */
static uint32_t read_table(uint32_t ptr, uint32_t dwords, uint32_t *dst, uint32_t max)
{
    memset(dst, 0, max * 4u);
    const uint32_t n = dwords < max ? dwords : max;
    return n ? read_sfdp(ptr, dst, n * 4u) : 0;
}

static uint32_t read_tables(void)
{
    uint32_t hdr[2] = {0, 0};
    uint32_t rc = read_sfdp(0, hdr, 8);
    if (rc)
        return rc;
    const uint8_t mfr = sfdp.manufacturer;
    memset(&sfdp, 0, sizeof sfdp);
    sfdp.manufacturer = mfr;
    sfdp.minor = (uint8_t)hdr[1];
    uint32_t n = ((hdr[1] >> 16) & 0xFFu) + 1u;
    if (n > SFDP_MAX_HEADERS)
        n = SFDP_MAX_HEADERS;
    uint32_t ph[SFDP_MAX_HEADERS * 2];
    if ((rc = read_sfdp(8, ph, n * 8u)) != 0)
        return rc;
    for (uint32_t i = 0; i < n && rc == 0; i++) {
        const uint32_t w0 = ph[2 * i], w1 = ph[2 * i + 1];
        const uint32_t id = (w0 & 0xFFu) | ((w1 >> 24) << 8);
        const uint32_t ptr = w1 & 0x00FFFFFFu, dwords = w0 >> 24;
        switch (id) {
        case ID_BFPT:
            sfdp.bfpt_len = (dwords < 20u ? dwords : 20u) * 4u;
            rc = read_table(ptr, dwords, sfdp.bfpt, 20);
            break;
        case ID_XSPI: rc = read_table(ptr, dwords, sfdp.xspi, 5); break;
        case ID_REGMAP: rc = read_table(ptr, dwords, sfdp.regmap, 13); break;
        case ID_MULTICHIP: rc = read_table(ptr, dwords, sfdp.multichip, 8); break;
        case ID_OCTAL_DDR: rc = read_table(ptr, dwords, sfdp.octal_ddr, 5); break;
        case ID_4BAIT:
            rc = read_table(ptr, dwords, sfdp.bait, 2);
            sfdp.has_bait = 1;
            break;
        default: break;
        }
    }
    return rc;
}

/* DWORD n (1-based) of the BFPT, 0 past the part that was read. */
static uint32_t bfpt(uint32_t n) { return n * 4u <= sfdp.bfpt_len ? sfdp.bfpt[n - 1u] : 0; }

/* Byte n of the xSPI profile table. */
static uint32_t xspi_byte(uint32_t n) { return (sfdp.xspi[n / 4u] >> (8u * (n & 3u))) & 0xFFu; }

/* Erase type t (0-3): size (0 when absent or implausible) and command. */
static uint32_t erase_type(uint32_t t, uint32_t *cmd)
{
    const uint32_t pair = (t < 2u ? bfpt(8) : bfpt(9)) >> (16u * (t & 1u));
    const uint32_t exp = pair & 0xFFu;
    *cmd = (pair >> 8) & 0xFFu;
    return exp == 0 || exp > 31u ? 0 : 1u << exp;
}

typedef struct layout {
    uint32_t sector, sector_cmd, block_cmd;
    int sector_type, block_type; /* -1: none */
} layout_t;

static uint32_t choose_erase(layout_t *l)
{
    uint32_t cmd;
    l->sector = 0;
    l->sector_type = l->block_type = -1;
    if ((bfpt(1) & 3u) == 1u) {
        l->sector = 4096;
        l->sector_cmd = (bfpt(1) >> 8) & 0xFFu;
        for (uint32_t t = 0; t < 4u && l->sector_type < 0; t++)
            if (erase_type(t, &cmd) == 4096u)
                l->sector_type = (int)t;
    } else {
        for (uint32_t t = 0; t < 4u; t++) {
            const uint32_t sz = erase_type(t, &cmd);
            if (sz && sz < MB1 && (l->sector == 0 || sz < l->sector)) {
                l->sector = sz;
                l->sector_cmd = cmd;
                l->sector_type = (int)t;
            }
        }
    }
    if (l->sector == 0)
        return SFDP2_ERR_ERASE;
    l->block_cmd = l->sector_cmd;
    for (uint32_t t = 0; t < 4u; t++) {
        const uint32_t sz = erase_type(t, &cmd);
        if (sz && sz < MB1) {
            l->block_cmd = cmd;
            l->block_type = (int)t;
        }
    }
    return 0;
}

/* The 4-byte form of an erase command from the 4BAIT, by type position. */
static uint32_t erase_4byte(int type, uint32_t cmd)
{
    if (type < 0)
        return cmd == 0x20u ? 0x21u : cmd == 0xD8u ? 0xDCu : cmd;
    return (sfdp.bait[1] >> (8u * (uint32_t)type)) & 0xFFu;
}

/* ---- Quad set-up ------------------------------------------------------------- */

static uint32_t read_status(dev_config_t *c, uint32_t read_word, uint32_t *st)
{
    uint8_t b = 0;
    put_seq(c, SEQ2_STATUS, read_word, 0, 0);
    const uint32_t rc = x2_transfer(0, XFER_READ, SEQ2_STATUS, 1, &b, 1);
    *st = b;
    return rc;
}

static uint32_t quad_setup(dev_config_t *c, nor_handle_t *h, const layout_t *l, uint32_t abits)
{
    uint32_t req;
    if (sfdp.bfpt_len < 36u) {
        req = c->forced_qe;
    } else if (sfdp.minor == 0) {
        /* The first JESD216 revision has no DWORD15: by manufacturer. */
        switch (sfdp.manufacturer) {
        case 0xC8: case 0xEF: case 0x1F: req = 4; break;
        case 0x9D: case 0xC2: req = 2; break;
        case 0x34: req = 5; break;
        default: req = 0; break;
        }
    } else {
        req = (bfpt(15) >> 20) & 7u;
    }
    if (req == 0 || req == 7u) {
        c->qe_done = 0;
        return SFDP2_ERR_QUAD;
    }

    uint32_t status = 0, bit, write_seq, bytes, rc;
    uint8_t out[2];
    if (req == 1u || req == 6u) {
        rc = read_status(c, 0x24010435u, &status);
        bit = 0x02u, write_seq = 0x20010431u, bytes = 1;
    } else if (req == 2u) {
        rc = read_status(c, 0x24010405u, &status);
        bit = 0x40u, write_seq = 0x20010401u, bytes = 1;
    } else if (req == 3u) {
        rc = read_status(c, 0x2401043Fu, &status);
        bit = 0x80u, write_seq = 0x2001043Eu, bytes = 1;
    } else {
        uint32_t s2 = 0;
        rc = read_status(c, 0x24010405u, &status);
        if (rc == 0)
            rc = read_status(c, 0x24010435u, &s2);
        status |= s2 << 8;
        bit = 0x200u, write_seq = 0x20020401u, bytes = 2;
    }
    put_seq(c, SEQ2_STATUS, 0x24010405u, 0, 0);
    if (rc)
        return rc;
    if (c->status_override)
        status = c->status_override;

    c->qe_done = 1;
    put_seq(c, SEQ2_QE_WRITE, write_seq, 0, 0);
    if (!(status & bit)) {
        const uint32_t v = status | bit;
        out[0] = (uint8_t)v;
        out[1] = (uint8_t)(v >> 8);
        put_seq(c, SEQ2_WRITE_ENABLE, 0x00000406u, 0, 0);
        rc = nor_write_enable(0);
        if (rc == 0)
            rc = x2_transfer(0, XFER_CONFIG, SEQ2_QE_WRITE, 1, out, bytes);
        if (rc == 0)
            rc = nor_wait_busy(0);
        if (rc)
            return rc;
    }

    /* Page program. */
    uint32_t p0 = 0x08180402u, p1 = 0x00002004u;
    if (abits == SFDP_ADDR_32) {
        if (sfdp.bait[0] & (1u << 8))
            p0 = 0x0A20043Eu, p1 = 0x00002204u;
        else if (sfdp.bait[0] & (1u << 7))
            p0 = 0x08200434u, p1 = 0x00002204u;
        else
            p0 = 0x08200412u;
    }
    set_seq(c, SEQ2_PROGRAM, p0, p1, 0);
    set_seq(c, SEQ2_SECTOR_ERASE, 0x08000400u + (abits << 16) + l->sector_cmd, 0, 0);
    set_seq(c, SEQ2_BLOCK_ERASE, 0x08000400u + (abits << 16) + l->block_cmd, 0, 0);
    set_seq(c, SEQ2_WRITE_ENABLE, 0x00000406u, 0, 0);
    set_seq(c, SEQ2_STATUS, 0x24040405u, 0, 0);
    set_seq(c, SEQ2_CHIP_ERASE, 0x00000460u, 0, 0);

    /* Read: 1-4-4, 1-1-4 or plain, with the 4-byte commands above 16 MB. Mode and
     * dummy phases only where the flash has them, data on the pads the read mode
     * uses. */
    const uint32_t d1 = bfpt(1), d3 = bfpt(3);
    uint32_t cmd = 0x03, cycles = 0, apads = SFDP_PADS_1, dpads = SFDP_PADS_1;
    if (d1 & (1u << 21))
        cmd = (d3 >> 8) & 0xFFu, cycles = d3 & 0xFFu, apads = SFDP_PADS_4, dpads = SFDP_PADS_4;
    else if (d1 & (1u << 22))
        cmd = d3 >> 24, cycles = (d3 >> 16) & 0xFFu, dpads = SFDP_PADS_4;
    if (abits == SFDP_ADDR_32) {
        if (sfdp.bait[0] & (1u << 5))
            cmd = 0xEC, apads = SFDP_PADS_4, dpads = SFDP_PADS_4;
        else if (sfdp.bait[0] & (1u << 4))
            cmd = 0x6C, apads = SFDP_PADS_1, dpads = SFDP_PADS_4;
        else
            cmd = 0x13, apads = SFDP_PADS_1, dpads = SFDP_PADS_1, cycles = 0;
    }
    const uint32_t dummy = cycles & 0x1Fu, mode = cycles >> 5;
    uint16_t insn[4];
    uint32_t n = 0;
    if (mode)
        insn[n++] = SFDP_INSN(SFDP_OP_MODE8, SFDP_PADS_4, mode);
    if (dummy)
        insn[n++] = SFDP_INSN(SFDP_OP_DUMMY, SFDP_PADS_4, dummy);
    insn[n++] = SFDP_INSN(SFDP_OP_READ, dpads, 4);
    insn[n] = 0;
    set_seq(c, SEQ2_READ, 0x08000400u + (apads << 24) + (abits << 16) + cmd, SFDP_PAIR(insn[0], n > 1 ? insn[1] : 0),
            n > 2 ? SFDP_PAIR(insn[2], 0) : 0);

    x2_load(0, c->table, SFDP_SEQ_COUNT * SFDP_SEQ_WORDS);
    x2_soft_reset();
    (void)h;
    return 0;
}

/* ---- Octal set-up ------------------------------------------------------------ */

static uint32_t write_byte(uint32_t seq, uint32_t addr, uint8_t v)
{
    uint8_t b[4] = {v, 0, 0, 0};
    return x2_transfer(addr, XFER_CONFIG, seq, 1, b, 1);
}

/* Enters octal operation with command 0xE8, then double data rate through 0x31 0x88
 * (0x1F and 0x43 parts, and 0xC2 parts that name this method). */
static uint32_t switch_e8(dev_config_t *c, int busy_after_first_we)
{
    uint32_t rc = nor_write_enable(0);
    if (rc == 0 && busy_after_first_we)
        rc = nor_wait_busy(0);
    put_seq(c, SEQ2_STATUS, 0x33040705u, 0x03002704u, 0);
    put_seq(c, SEQ2_RESET_A, 0x000004E8u, 0, 0);
    if (rc == 0)
        rc = x2_transfer(0, XFER_COMMAND, SEQ2_RESET_A, 1, 0, 0);
    if (rc == 0)
        rc = nor_wait_busy(0);
    if (rc)
        return rc;
    c->recovery_mode = 4;
    if (c->ddr) {
        put_seq(c, SEQ2_STATUS, 0xB3038705u, 0x0300A704u, 0);
        put_seq(c, SEQ2_WRITE_ENABLE, 0x03000706u, 0, 0);
        put_seq(c, SEQ2_RESET_A, 0x23010731u, 0, 0);
        rc = nor_write_enable(0);
        if (rc == 0)
            rc = write_byte(SEQ2_RESET_A, 0, 0x88);
        if (rc == 0)
            rc = nor_wait_busy(0);
        if (rc)
            return rc;
        c->recovery_mode = 5;
    }
    return 0;
}

/* Enters octal operation through the configuration register write of the xSPI
 * profile (0xC2 parts). */
static uint32_t switch_cr(dev_config_t *c)
{
    if (c->ddr)
        put_seq(c, SEQ2_STATUS, 0x87FA8705u, 0xA7048B20u, 0);
    else
        put_seq(c, SEQ2_STATUS, 0x07FA0705u, 0x33080B20u, 0x03002704u);
    put_seq(c, SEQ2_RESET_A, 0x08200400u + xspi_byte(5), 0x00002004u, 0);
    uint32_t rc = 0;
    if (!c->ddr) {
        rc = nor_write_enable(0);
        if (rc == 0)
            rc = write_byte(SEQ2_RESET_A, 0x200, 2);
    }
    if (rc == 0)
        rc = nor_write_enable(0);
    if (rc == 0)
        rc = write_byte(SEQ2_RESET_A, 0, c->ddr ? 2 : 1);
    if (rc == 0)
        rc = nor_wait_busy(0);
    if (rc)
        return rc;
    c->recovery_mode = c->ddr ? 5 : 4;
    return 0;
}

static uint32_t read_register(uint8_t *r, uint32_t n)
{
    return x2_transfer(0, XFER_READ, SEQ2_REGISTER, 1, r, n);
}

/* Checks the configuration register for the mode the flash should now be in and, on
 * 0x1F and 0x43 parts, clears the block protection. */
static uint32_t check_register(dev_config_t *c, int adesto)
{
    const uint32_t c7 = xspi_byte(7), mode = c->recovery_mode;
    uint8_t r[4] = {0, 0, 0, 0};
    uint32_t w0, w1;
    if (adesto) {
        if (mode == 5u)
            w0 = 0x8B200700u + c7, w1 = 0xA704B304u;
        else if (mode == 4u)
            w0 = 0x0B200700u + c7, w1 = 0x27043304u;
        else
            w0 = 0x08200400u + c7, w1 = 0x24043008u;
    } else {
        if (mode == 5u)
            w0 = 0x878E8700u + c7, w1 = 0xA7048B20u;
        else if (mode == 4u)
            w0 = 0x078E0700u + c7, w1 = 0x27040B20u;
        else
            w0 = 0x08200400u + c7, w1 = 0x00002404u;
    }
    put_seq(c, SEQ2_REGISTER, w0, w1, 0);
    uint32_t rc = read_register(r, adesto ? 4u : 1u);
    if (rc)
        return rc;
    if (adesto) {
        if (r[2] != (mode == 5u ? 0x88u : mode == 4u ? 0x08u : 0x00u))
            return SFDP2_ERR_OCTAL_CFG;
    } else if (r[0] != (mode == 5u ? 2u : mode == 4u ? 1u : 0u)) {
        return SFDP2_ERR_OCTAL_CFG;
    }
    if (!adesto || (r[1] & 0x0Cu) != 0x0Cu)
        return 0;

    put_seq(c, SEQ2_WRITE_ENABLE, c->ddr ? 0x03008706u : 0x03000706u, 0, 0);
    put_seq(c, SEQ2_QE_WRITE, c->ddr ? 0xA3040701u : 0x23040701u, 0, 0);
    if (r[1] & 0x80u) {
        rc = nor_write_enable(0);
        if (rc == 0)
            rc = write_byte(SEQ2_QE_WRITE, 0, 0);
        if (rc == 0)
            rc = nor_wait_busy(0);
        if (rc == 0)
            rc = read_register(r, 1);
        if (rc)
            return rc;
        if (r[0] & 0x80u)
            return SFDP2_ERR_PROTECT;
    }
    rc = nor_write_enable(0);
    if (rc == 0)
        rc = write_byte(SEQ2_QE_WRITE, 0, 0);
    if (rc == 0)
        rc = nor_wait_busy(0);
    if (rc == 0)
        rc = read_register(r, 4);
    if (rc)
        return rc;
    return (r[1] & 0x0Cu) ? SFDP2_ERR_PROTECT : 0;
}

static uint32_t octal_setup(dev_config_t *c, const layout_t *l)
{
    const uint32_t d19 = bfpt(19), ext = (bfpt(18) >> 29) & 3u, mfr = sfdp.manufacturer;
    const int adesto = mfr == 0x1Fu || mfr == 0x43u;
    uint32_t rc = 0;
    c->ddr = (bfpt(1) >> 19) & 1u;
    if (c->ddr)
        c->options |= DEVCFG_OPT_DDR_READ;
    put_seq(c, SEQ2_WRITE_ENABLE, 0x00000406u, 0, 0);
    put_seq(c, SEQ2_STATUS, 0x24040405u, 0, 0);

    if (adesto) {
        if (!(d19 & (1u << 5)))
            return SFDP2_ERR_OCTAL_CAP;
        x2_set_sample_source(3);
        rc = switch_e8(c, 0);
    } else if (mfr == 0xC2u && (d19 & (1u << 6))) {
        x2_set_sample_source(3);
        rc = switch_cr(c);
    } else if (mfr == 0xC2u && (d19 & (1u << 5))) {
        x2_set_sample_source(3);
        rc = switch_e8(c, 1);
    }
    if (rc)
        return rc;

    if ((adesto && ext != 1u) || (mfr == 0xC2u && ext == 1u))
        if ((rc = check_register(c, adesto)) != 0)
            return rc;

    const uint32_t ccode = xspi_byte(1), d = c->ddr;
    if (ext != 1u) {
        set_seq(c, SEQ2_WRITE_ENABLE, 0x03000706u, 0, 0);
        set_seq(c, SEQ2_READ, (d ? 0x8B200700u : 0x0B200700u) + ccode, d ? 0xA704B308u : 0x27043308u, 0);
        set_seq(c, SEQ2_STATUS, d ? 0xA7040705u : 0x27040705u, 0, 0);
        set_seq(c, SEQ2_PROGRAM, d ? 0x8B200702u : 0x0B200702u, d ? 0x0300A304u : 0x03002304u, 0);
        set_seq(c, SEQ2_SECTOR_ERASE, (d ? 0x8B200700u : 0x0B200700u) + l->sector_cmd, 0, 0);
        set_seq(c, SEQ2_BLOCK_ERASE, (d ? 0x8B200700u : 0x0B200700u) + l->block_cmd, 0, 0);
        set_seq(c, SEQ2_CHIP_ERASE, 0x03000760u, 0, 0);
    } else if (!d) {
        set_seq(c, SEQ2_WRITE_ENABLE, 0x07F90706u, 0, 0);
        set_seq(c, SEQ2_READ, 0x071307ECu, 0x330A0B20u, 0x00002704u);
        set_seq(c, SEQ2_STATUS, 0x07FA0705u, 0x27040B20u, 0);
        set_seq(c, SEQ2_PROGRAM, 0x07ED0712u, 0x23040B20u, 0);
        set_seq(c, SEQ2_SECTOR_ERASE, 0x07DE0721u, 0x03000B20u, 0);
        set_seq(c, SEQ2_BLOCK_ERASE, 0x072307DCu, 0x03000B20u, 0);
        set_seq(c, SEQ2_CHIP_ERASE, 0x079F0760u, 0, 0);
    } else {
        /* The read command of the profile, followed by its own complement. */
        set_seq(c, SEQ2_READ, 0x87008700u + (((~ccode) & 0xFFu) << 16) + ccode, 0xB30A8B20u, 0x0000A704u);
        set_seq(c, SEQ2_WRITE_ENABLE, 0x87F98706u, 0, 0);
        set_seq(c, SEQ2_STATUS, 0x87FA8705u, 0xA7048B20u, 0);
        set_seq(c, SEQ2_PROGRAM, 0x87ED8712u, 0xA3048B20u, 0);
        set_seq(c, SEQ2_SECTOR_ERASE, 0x87DE8721u, 0x03008B20u, 0);
        set_seq(c, SEQ2_BLOCK_ERASE, 0x872387DCu, 0x03008B20u, 0);
        set_seq(c, SEQ2_CHIP_ERASE, 0x879F8760u, 0, 0);
    }
    x2_load(0, c->table, SFDP_SEQ_COUNT * SFDP_SEQ_WORDS);
    x2_soft_reset();
    return 0;
}

/* ---- Probe ------------------------------------------------------------------- */

uint32_t sfdp2_probe(dev_config_t *c, nor_handle_t *h)
{
    static const xspi_setup_t setup = {
        .read_sample_src = 1,
        .seq_timeout = 0xFFFF,
        .grant_timeout = 0xFF,
        .tx_watermark = 8,
        .rx_watermark = 8,
        .mm_grant_timeout = 0xFF,
        .bus_timeout = 0xFFFF,
        .resume_wait = 0x20,
        .buf = {{15, 0, 1, 0}, {15, 0, 1, 0}, {15, 0, 1, 0}, {15, 0, 1, 0}, {15, 0, 1, 0}, {15, 0, 1, 0},
                {0, 0, 1, 256}, {0, 0, 1, 256}},
        .read_addr_opt = 1,
        .prefetch = 1,
        .bufferable = 1,
        .cacheable = 1,
    };
    h->base = 0x40134000u;
    h->port.port = c->port;
    h->port.busy_bit = 0;
    h->port.busy_polarity = 0;
    x2_init(&setup);
    memset(c->table, 0, sizeof c->table);
    x2_flash_settings(c);
    x2_load(0, c->table, SFDP_SEQ_COUNT * SFDP_SEQ_WORDS);

    uint32_t rc = recover(c);
    if (rc == 0)
        rc = read_id(&sfdp.manufacturer);
    if (rc == 0) {
        x2_load_seq(SEQ2_SFDP, sfdp_read_1pad);
        rc = read_tables();
    }
    if (rc)
        return rc;

    /* Size: DWORD2 as a count of bits. */
    const uint32_t d2 = bfpt(2);
    if (d2 == 0)
        return SFDP2_ERR_DENSITY;
    uint64_t bits;
    if (d2 & 0x80000000u) {
        const uint32_t e = d2 & 0xFFu;
        bits = e >= 32u ? 0 : 1ull << e;
    } else {
        bits = (uint64_t)d2 + 1u;
    }
    uint32_t size = (uint32_t)(bits >> 3);
    if (size == 0)
        return SFDP2_ERR_DENSITY;

    uint32_t page = 256;
    if (sfdp.bfpt_len > 63u) {
        const uint32_t e = (bfpt(11) >> 4) & 0xFu;
        if (e != 15u)
            page = 1u << e;
    }

    layout_t l;
    if ((rc = choose_erase(&l)) != 0)
        return rc;

    const int octal = bfpt(19) > 15u;
    uint32_t abits = SFDP_ADDR_24;
    if (size > MB16 && sfdp.has_bait) {
        abits = SFDP_ADDR_32;
        l.sector_cmd = erase_4byte(l.sector_type, l.sector_cmd);
        l.block_cmd = erase_4byte(l.block_type, l.block_cmd);
    } else if (size > MB16 && !octal) {
        /* Without 4-byte commands only the first 16 MB can be addressed: publish those,
         * not a size whose upper part would wrap onto the lower. */
        size = MB16;
    }
    if (l.sector > size || page > size)
        return SFDP2_ERR_ERASE;
    h->page_size = page;
    h->sector_size = l.sector;
    h->flash_size = size;

    return octal ? octal_setup(c, &l) : quad_setup(c, h, &l, abits);
}
