/*
 * flashdrv-sfdp-2: a serial NOR flash (quad or octal) on port A1 of the octal/quad SPI
 * controller at 0x40134000, addressed from 0x08000000. The probe (sfdp2_probe.c)
 * recovers a flash left in a multi-pad mode, reads its ID and SFDP tables and builds
 * the instruction table; the controller driver, Init and the image routines live in
 * sfdp2_ctl.c. The flash is only ever read through controller commands.
 */
#ifndef FLASHDRV_SFDP_SFDP2_H
#define FLASHDRV_SFDP_SFDP2_H

#include <stdint.h>

#include "sfdp_insn.h"

/* Result codes (the type-5 table and the image's own). */
#define SFDP2_OK 0u
#define SFDP2_ERR_QUAD 4u             /* no usable quad-enable requirement */
#define SFDP2_ERR_RANGE 11u           /* address out of range */
#define SFDP2_ERR_SEQ_TIMEOUT 7001u   /* sequence execution time-out */
#define SFDP2_ERR_COMMAND 7002u       /* command error */
#define SFDP2_ERR_GRANT_TIMEOUT 7003u /* command grant time-out */
#define SFDP2_ERR_NO_SFDP 14708u      /* no SFDP after every recovery attempt */
#define SFDP2_ERR_OCTAL_CAP 14712u    /* octal flash without the capability bit */
#define SFDP2_ERR_OCTAL_CFG 14713u    /* octal configuration register reads otherwise */
#define SFDP2_ERR_PROTECT 14714u      /* protection bits did not clear */
#define SFDP2_ERR_ERASE 14715u        /* no erase type the image can use */
#define SFDP2_ERR_DENSITY 14717u      /* density word 0 (or no size at all) */
#define SFDP2_VERIFY_MISMATCH 0xFFFFFFFFu

/* Sequences of the instruction table. */
#define SEQ2_READ 0u
#define SEQ2_STATUS 1u
#define SEQ2_QE_WRITE 2u
#define SEQ2_WRITE_ENABLE 3u
#define SEQ2_RESET_A 4u
#define SEQ2_RESET_B 5u
#define SEQ2_REGISTER 6u
#define SEQ2_SECTOR_ERASE 7u
#define SEQ2_READ_ID 8u
#define SEQ2_PROGRAM 9u
#define SEQ2_CHIP_ERASE 11u
#define SEQ2_BLOCK_ERASE 12u
#define SEQ2_SFDP 13u
#define SEQ2_START_RESET_A 14u
#define SEQ2_START_RESET_B 15u

/* Transfer kinds. */
#define XFER_COMMAND 0u
#define XFER_CONFIG 1u
#define XFER_READ 2u
#define XFER_WRITE 3u

/* Options of the device configuration. */
#define DEVCFG_OPT_DDR_READ 0x40u

/* The device configuration: the controller's view of the flash and the instruction
 * table the probe builds. */
typedef struct dev_config {
    uint32_t clock_hz;
    uint8_t second_clock_enable;
    uint32_t flash_size_kb;
    uint8_t address_shift;
    uint8_t cs_interval_unit;
    uint16_t cs_interval;
    uint8_t cs_hold;
    uint8_t cs_setup;
    uint8_t data_valid;
    uint8_t column_space;
    uint8_t word_addressable;
    uint8_t mm_write_seq, mm_write_count;
    uint8_t mm_read_seq, mm_read_count;
    uint8_t mm_write_wait_unit;
    uint16_t mm_write_wait;
    uint8_t write_mask;
    uint8_t port;
    uint8_t recovery_mode; /* 0 one pad; 2, 3 one-pad pairs; 4 eight pads, 5 eight pads DDR */
    uint8_t ddr;
    uint8_t forced_qe;
    uint8_t octal_table;
    uint8_t sfdp_variant;
    uint8_t status_override;
    uint32_t options;
    uint32_t table[SFDP_SEQ_COUNT * SFDP_SEQ_WORDS];
    uint8_t qe_done;
} dev_config_t;

typedef struct port_rec {
    uint8_t port;
    uint8_t busy_bit;
    uint8_t busy_polarity;
} port_rec_t;

/* What the probe learnt about the flash. */
typedef struct nor_handle {
    uint32_t base;
    uint32_t page_size;
    uint32_t sector_size;
    uint32_t flash_size;
    port_rec_t port;
} nor_handle_t;

/* Controller set-up record. */
typedef struct xspi_setup {
    uint8_t read_sample_src;
    uint16_t seq_timeout;
    uint8_t grant_timeout;
    uint8_t tx_watermark, rx_watermark; /* bytes */
    uint8_t mm_grant_timeout;
    uint16_t bus_timeout;
    uint8_t resume_wait;
    struct {
        uint8_t master, priority, prefetch;
        uint16_t size;
    } buf[8];
    uint8_t read_addr_opt, prefetch, bufferable, cacheable;
} xspi_setup_t;

/* The controller driver (sfdp2_ctl.c). */
void x2_init(const xspi_setup_t *s);
void x2_flash_settings(const dev_config_t *c);
void x2_load(uint32_t first_word, const uint32_t *words, uint32_t count);
void x2_load_seq(uint32_t seq, const uint32_t *words);
uint32_t x2_transfer(uint32_t addr, uint32_t kind, uint32_t seq, uint32_t count, void *data, uint32_t size);
void x2_soft_reset(void);
void x2_set_sample_source(uint32_t src);
void x2_delay_us(uint32_t us);

/* Flash commands on the handle's port. */
uint32_t nor_write_enable(uint32_t addr);
uint32_t nor_wait_busy(uint32_t addr);

/* The probe (sfdp2_probe.c). */
uint32_t sfdp2_probe(dev_config_t *c, nor_handle_t *h);

#endif
