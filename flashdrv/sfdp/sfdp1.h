/*
 * flashdrv-sfdp-1: a quad serial NOR flash on port A1 of the octal/quad SPI controller,
 * read through the window at 0x60000000. The probe (sfdp1_probe.c) reads the flash's
 * SFDP tables and fills the serial-NOR configuration block; the controller driver and
 * the image routines (sfdp1_ctl.c) run every operation from that block.
 */
#ifndef FLASHDRV_SFDP_SFDP1_H
#define FLASHDRV_SFDP_SFDP1_H

#include <stddef.h>
#include <stdint.h>

#include "sfdp_insn.h"

/* Result codes. */
#define SFDP1_OK 0u
#define SFDP1_ERR_OUT_OF_RANGE 3u  /* "Arguments were out of range" */
#define SFDP1_ERR_REFUSED 4u       /* refused block, bad command or implausible flash */
#define SFDP1_ERR_ALIGNMENT 12u    /* "Write alignment error." */
#define SFDP1_ERR_TIMEOUT 7000u    /* the controller reported a time-out */
#define SFDP1_ERR_COMMAND 7001u    /* any other command error */
#define SFDP1_ERR_NO_SFDP 20107u   /* no SFDP signature */

#define SFDP1_TAG 0x5A47574Bu      /* "KWGZ" */
#define SFDP1_VERSION 0x56010400u
#define SFDP1_OPTION_WORD 0xC0000004u
#define SFDP1_OPT_LATE_CLOCK 0x10u /* controller option: slow clock until device mode is set */
#define SFDP1_MAX_FLASH 0x20000000u
#define SFDP1_MB16 0x01000000u

/* Sequences of the block's instruction table. */
#define SEQ_READ 0u
#define SEQ_STATUS 1u
#define SEQ_WRITE_ENABLE 3u
#define SEQ_DEVICE_MODE 4u
#define SEQ_SECTOR_ERASE 5u
#define SEQ_BLOCK_ERASE 8u
#define SEQ_PROGRAM 9u
#define SEQ_CHIP_ERASE 11u

/* The serial-NOR configuration block: 512 bytes, little-endian. */
typedef struct nor_config {
    uint32_t tag;                /* 0x000 */
    uint32_t version;            /* 0x004 */
    uint32_t reserved08;
    uint8_t read_sample_src;     /* 0x00C */
    uint8_t cs_hold;             /* 0x00D */
    uint8_t cs_setup;            /* 0x00E */
    uint8_t reserved0f;
    uint8_t devmode_enable;      /* 0x010 */
    uint8_t devmode_kind;        /* 0x011 */
    uint8_t reserved12[2];
    uint8_t devmode_seq_count;   /* 0x014 */
    uint8_t devmode_seq_first;   /* 0x015 */
    uint8_t reserved16[2];
    uint32_t devmode_arg;        /* 0x018 */
    uint8_t reserved1c[0x24];
    uint32_t ctl_options;        /* 0x040 */
    uint8_t dev_kind;            /* 0x044 */
    uint8_t data_pads;           /* 0x045 */
    uint8_t sclk_index;          /* 0x046 */
    uint8_t reserved47[9];
    uint32_t flash_size[4];      /* 0x050: A1, A2, B1, B2 */
    uint8_t reserved60[0x10];
    uint32_t busy_timeout;       /* 0x070 */
    uint8_t reserved74[8];
    uint16_t busy_bit;           /* 0x07C */
    uint16_t busy_polarity;      /* 0x07E */
    uint32_t seq[SFDP_SEQ_COUNT][SFDP_SEQ_WORDS]; /* 0x080 */
    uint8_t reserved180[0x40];
    uint32_t page_size;          /* 0x1C0 */
    uint32_t sector_size;        /* 0x1C4 */
    uint8_t cmd_sclk_index;      /* 0x1C8 */
    uint8_t uniform_blocks;      /* 0x1C9 */
    uint8_t reserved1ca[6];
    uint32_t block_size;         /* 0x1D0 */
    uint8_t reserved1d4[0x2C];
} nor_config_t;

_Static_assert(offsetof(nor_config_t, devmode_arg) == 0x18, "block layout");
_Static_assert(offsetof(nor_config_t, ctl_options) == 0x40, "block layout");
_Static_assert(offsetof(nor_config_t, flash_size) == 0x50, "block layout");
_Static_assert(offsetof(nor_config_t, busy_bit) == 0x7C, "block layout");
_Static_assert(offsetof(nor_config_t, seq) == 0x80, "block layout");
_Static_assert(offsetof(nor_config_t, page_size) == 0x1C0, "block layout");
_Static_assert(offsetof(nor_config_t, block_size) == 0x1D0, "block layout");
_Static_assert(sizeof(nor_config_t) == 512, "block layout");

/* What a command runs: kind, flash address, controller sequence and data. */
#define XSPI_KIND_COMMAND 0u
#define XSPI_KIND_CONFIG_WRITE 1u
#define XSPI_KIND_WRITE 2u
#define XSPI_KIND_READ 3u

typedef struct xspi_cmd {
    uint32_t kind;
    uint32_t addr;
    uint32_t seq;
    uint32_t count;
    uint32_t parallel;
    const void *tx;
    uint32_t tx_size;
    void *rx;
    uint32_t rx_size;
} xspi_cmd_t;

/* The controller driver (sfdp1_ctl.c). */
uint32_t xspi_setup(nor_config_t *b);
uint32_t xspi_load(uint32_t first, const uint32_t (*seqs)[SFDP_SEQ_WORDS], uint32_t count);
uint32_t xspi_execute(const xspi_cmd_t *c);

/* The probe (sfdp1_probe.c): fills the block from the flash's SFDP tables. */
uint32_t sfdp1_probe(nor_config_t *b, uint32_t option);

#endif
