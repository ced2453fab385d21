/*
 * The serial-NOR probe of flashdrv-sfdp-1: reads the flash's SFDP tables with a slow
 * single-pad command and builds the configuration block from them (size, page, sector
 * and block sizes, the read, program and erase sequences, and the quad-enable write).
 * What the flash answers is outside input: every size and shift is checked before use,
 * so a strange table gives a refusal, never a wrapped size.
 */
#include "flashdrv_frame.h"
#include "sfdp1.h"

#define SFDP_SIGNATURE 0x50444653u /* "SFDP" */
#define SFDP_MAX_HEADERS 10u
#define SFDP_BFPT_MAX 80u
#define SFDP_ID_BFPT 0xFF00u
#define SFDP_ID_4BAIT 0xFF84u

/* The parts of the SFDP tables the probe uses. */
typedef struct sfdp_record {
    uint32_t bfpt_len; /* bytes kept, at most 80 */
    uint32_t bfpt[SFDP_BFPT_MAX / 4];
    uint32_t has_4bait;
    uint32_t bait[2];
} sfdp_record_t;

static sfdp_record_t sfdp;

static const uint32_t seq_plain_read[SFDP_SEQ_WORDS] = {0x08180403u, 0x00012404u, 0, 0};
static const uint32_t seq_sfdp_read[SFDP_SEQ_WORDS] = {0x0818045Au, 0x24FF3008u, 0, 0};

/* One read through controller sequence 1 at address addr into rx (n bytes). */
static uint32_t read_seq1(uint32_t addr, void *rx, uint32_t n)
{
    const xspi_cmd_t c = {.kind = XSPI_KIND_READ, .addr = addr, .seq = 1, .count = 1, .rx = rx, .rx_size = n};
    return xspi_execute(&c);
}

static uint32_t read_tables(void)
{
    uint32_t hdr[2] = {0, 0};
    uint32_t rc = read_seq1(0, hdr, 8);
    if (rc)
        return rc;
    if (hdr[0] != SFDP_SIGNATURE)
        return SFDP1_ERR_NO_SFDP;
    uint32_t n = ((hdr[1] >> 16) & 0xFFu) + 1u;
    if (n > SFDP_MAX_HEADERS)
        n = SFDP_MAX_HEADERS;
    uint32_t ph[SFDP_MAX_HEADERS * 2];
    rc = read_seq1(8, ph, n * 8u);
    if (rc)
        return rc;
    memset(&sfdp, 0, sizeof sfdp);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t w0 = ph[2 * i], w1 = ph[2 * i + 1];
        const uint32_t id = (w0 & 0xFFu) | ((w1 >> 24) << 8);
        const uint32_t ptr = w1 & 0x00FFFFFFu;
        const uint32_t dwords = w0 >> 24;
        if (id == SFDP_ID_BFPT) {
            uint32_t len = dwords * 4u;
            if (len > SFDP_BFPT_MAX)
                len = SFDP_BFPT_MAX;
            memset(sfdp.bfpt, 0, sizeof sfdp.bfpt);
            sfdp.bfpt_len = len;
            rc = read_seq1(ptr, sfdp.bfpt, len);
        } else if (id == SFDP_ID_4BAIT) {
            sfdp.bait[0] = sfdp.bait[1] = 0;
            rc = read_seq1(ptr, sfdp.bait, 8);
            sfdp.has_4bait = 1;
        }
        if (rc)
            return rc;
    }
    return 0;
}

/* DWORD n (1-based) of the BFPT, 0 past the part that was read. */
static uint32_t bfpt(uint32_t n)
{
    return n * 4u <= sfdp.bfpt_len ? sfdp.bfpt[n - 1] : 0;
}

/* The flash size in bytes from the density word, computed wide: 0 when it is below one
 * byte, above what the controller can map, or otherwise unusable. */
static uint32_t density_bytes(uint32_t v)
{
    uint64_t bytes;
    if (v & 0x80000000u) {
        const uint32_t n = v & 0x7FFFFFFFu;
        if (n < 3u || n > 32u)
            return 0;
        bytes = 1ull << (n - 3u);
    } else {
        bytes = ((uint64_t)v + 1u) >> 3;
    }
    return bytes > SFDP1_MAX_FLASH ? 0 : (uint32_t)bytes;
}

static uint32_t erase_4byte(uint32_t type, uint32_t cmd, int *ok)
{
    if (sfdp.has_4bait)
        return (sfdp.bait[1] >> (8u * type)) & 0xFFu;
    if (cmd == 0x20u)
        return 0x21u;
    if (cmd == 0xD8u)
        return 0xDCu;
    *ok = 0;
    return cmd;
}

/* Decodes the BFPT into the block; 0 or 4 for a flash the image cannot drive. */
static uint32_t decode(nor_config_t *b)
{
    const uint32_t size = density_bytes(bfpt(2));
    uint32_t page = 256;
    if (sfdp.bfpt_len > 63u) {
        const uint32_t e = (bfpt(11) >> 4) & 0xFu;
        if (e != 15u)
            page = 1u << e;
    }
    if (size == 0 || size < page)
        return SFDP1_ERR_REFUSED;
    b->flash_size[0] = size;
    b->page_size = page;

    /* Erase types: the smallest gives the sector, the largest below 1 MB the block. */
    uint32_t sector = 0, sector_cmd = 0, sector_type = 0, block = 0, block_cmd = 0, block_type = 0;
    for (uint32_t t = 0; t < 4; t++) {
        const uint32_t pair = (t < 2 ? bfpt(8) : bfpt(9)) >> (16u * (t & 1u));
        const uint32_t exp = pair & 0xFFu, cmd = (pair >> 8) & 0xFFu;
        if (exp == 0 || exp > 31u)
            continue;
        const uint32_t sz = 1u << exp;
        if (sector == 0 || sz < sector)
            sector = sz, sector_cmd = cmd, sector_type = t;
        if (sz < 0x100000u && sz > block)
            block = sz, block_cmd = cmd, block_type = t;
    }
    /* No erase unit, or one the program page or the flash itself does not fit: the image
     * could publish no descriptor that the host can use. */
    if (sector == 0 || block == 0 || page > block || block > size)
        return SFDP1_ERR_REFUSED;
    const int wide = size > SFDP1_MB16;
    if (wide) {
        int ok = 1;
        block_cmd = erase_4byte(block_type, block_cmd, &ok);
        if (!ok)
            return SFDP1_ERR_REFUSED;
        sector_cmd = erase_4byte(sector_type, sector_cmd, &ok); /* unused by the image: may stay */
    }
    b->sector_size = sector;
    b->block_size = block;
    b->uniform_blocks = sector == block;

    const uint32_t abits = wide ? SFDP_ADDR_32 : SFDP_ADDR_24;
    b->seq[SEQ_SECTOR_ERASE][0] = 0x08000400u + (abits << 16) + sector_cmd;
    b->seq[SEQ_BLOCK_ERASE][0] = 0x08000400u + (abits << 16) + block_cmd;

    /* Read sequence. */
    const uint32_t d1 = bfpt(1), d3 = bfpt(3);
    uint32_t cmd = 0x03, cycles = 0, apads = SFDP_PADS_1;
    int mode = 0; /* 0 plain, 1 = 1-1-4, 2 = 1-4-4 */
    if (d1 & (1u << 21)) {
        mode = 2, cycles = d3 & 0xFFu, cmd = (d3 >> 8) & 0xFFu, apads = SFDP_PADS_4;
    } else if (d1 & (1u << 22)) {
        mode = 1, cycles = (d3 >> 16) & 0xFFu, cmd = d3 >> 24;
    }
    uint32_t n = (cycles & 0x1Fu) + (cycles >> 5);
    if (wide) {
        if (sfdp.has_4bait) {
            if (sfdp.bait[0] & (1u << 5))
                cmd = 0xEC, apads = SFDP_PADS_4;
            else if (sfdp.bait[0] & (1u << 4))
                cmd = 0x6C, apads = SFDP_PADS_1;
            else
                cmd = 0x13, apads = SFDP_PADS_1, n = 0;
        } else {
            cmd = mode == 2 ? 0xEC : mode == 1 ? 0x6C : 0x13;
        }
    }
    b->seq[SEQ_READ][0] = 0x08000400u + (apads << 24) + (abits << 16) + cmd;
    b->seq[SEQ_READ][1] = n == 0 ? 0x00002404u : 0x26043200u + n;
    b->seq[SEQ_READ][2] = b->seq[SEQ_READ][3] = 0;

    /* Program sequence. */
    uint32_t p0 = 0x08180402u, p1 = 0x00002004u;
    if (wide) {
        p0 = 0x08200412u;
        if (sfdp.has_4bait && (sfdp.bait[0] & (1u << 8)))
            p0 = 0x0A20043Eu, p1 = 0x00002204u;
        else if (sfdp.has_4bait && (sfdp.bait[0] & (1u << 7)))
            p0 = 0x08200434u, p1 = 0x00002204u;
    }
    b->seq[SEQ_PROGRAM][0] = p0;
    b->seq[SEQ_PROGRAM][1] = p1;
    return 0;
}

/* Quad-enable methods 1-4: status read command, bit, write sequence. */
typedef struct qe_method {
    uint32_t read_seq, bit, write_seq;
} qe_method_t;

static const qe_method_t qe_methods[4] = {
    {0x24010405u, 0x40u, 0x20010401u},
    {0x24010435u, 0x02u, 0x20020401u},
    {0x2401043Fu, 0x80u, 0x2002043Eu},
    {0x24010435u, 0x02u, 0x20010431u},
};

/* JESD216 quad-enable requirement (1-6) -> method (1-4); 0 none. */
static const uint8_t qe_from_requirement[8] = {0, 2, 1, 3, 2, 2, 4, 0};

static uint32_t plan_quad_enable(nor_config_t *b, uint32_t option)
{
    uint32_t method = (option >> 8) & 0xFu;
    if (sfdp.bfpt_len > 63u)
        method = qe_from_requirement[(bfpt(15) >> 20) & 7u];
    if (method == 0 || method > 4u)
        return 0;
    const qe_method_t *m = &qe_methods[method - 1u];
    b->seq[SEQ_STATUS][0] = m->read_seq;
    b->seq[SEQ_STATUS][1] = b->seq[SEQ_STATUS][2] = b->seq[SEQ_STATUS][3] = 0;
    uint32_t rc = xspi_load(1, &b->seq[SEQ_STATUS], 1);
    uint32_t st = 0;
    if (rc == 0)
        rc = read_seq1(0, &st, 1);
    if (rc)
        return rc;
    st &= 0xFFu;
    if (st & m->bit)
        return 0;
    uint32_t value;
    switch (method) {
    case 1: value = (st & 0xC3u) | 0x40u; break;
    case 2: value = (st | 0x02u) << 8; break;
    case 3: value = st | 0x80u; break;
    default: value = st | 0x02u; break;
    }
    b->devmode_enable = 1;
    b->devmode_kind = 1;
    b->devmode_seq_count = 1;
    b->devmode_seq_first = SEQ_DEVICE_MODE;
    b->devmode_arg = value;
    b->seq[SEQ_DEVICE_MODE][0] = m->write_seq;
    return 0;
}

uint32_t sfdp1_probe(nor_config_t *b, uint32_t option)
{
    memset(b, 0, sizeof *b);
    b->tag = SFDP1_TAG;
    b->version = SFDP1_VERSION;
    b->flash_size[0] = SFDP1_MB16;
    b->sclk_index = 1;
    b->cmd_sclk_index = 1;
    b->cs_hold = 3;
    b->cs_setup = 3;
    memcpy(b->seq[SEQ_READ], seq_plain_read, sizeof seq_plain_read);
    b->data_pads = 4;

    uint32_t rc = xspi_setup(b);
    if (rc == 0)
        rc = xspi_load(1, &seq_sfdp_read, 1);
    if (rc == 0)
        rc = read_tables();
    if (rc == 0) {
        b->read_sample_src = 0;
        b->sclk_index = (uint8_t)(option & 0xFu);
        rc = decode(b);
    }
    if (rc == 0)
        rc = plan_quad_enable(b, option);
    if (rc == 0) {
        static const uint32_t status[SFDP_SEQ_WORDS] = {0x24040405u, 0, 0, 0};
        memcpy(b->seq[SEQ_STATUS], status, sizeof status);
        b->seq[SEQ_WRITE_ENABLE][0] = 0x00000406u;
        b->seq[SEQ_CHIP_ERASE][0] = 0x00000460u;
        b->read_sample_src = 1;
        b->ctl_options |= SFDP1_OPT_LATE_CLOCK;
    }
    b->dev_kind = 1;
    return rc;
}
