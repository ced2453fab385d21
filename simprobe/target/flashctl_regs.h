/*
 * Register layout of the bench's test flash controller ("kind": "flashctl" in a target's
 * "devices" list). Plain C so that target programs built for the bench use the same
 * numbers as the model. All registers are 32 bits wide, offsets from the device base.
 *
 *  KEY      write FLASHCTL_KEY_UNLOCK to accept commands; any other value locks again
 *  ADDR     bus address of the flash byte a command starts at
 *  SRC      bus address of the data that PROGRAM copies (RAM or any readable memory)
 *  LEN      byte count of PROGRAM (at most FLASHCTL_MAX_LEN)
 *  CMD      writing a command starts it: ERASE_SECTOR erases the physical sector holding
 *           ADDR, ERASE_CHIP the whole array, PROGRAM copies LEN bytes from SRC to ADDR
 *           (bits can only go from the erased value to the other)
 *  STATUS   BUSY while a command runs; error bits stay until written back as ones
 *  GEOMETRY read only: bits 0-23 the array size in KB, bits 24-31 log2 of the size of
 *           the first sector
 *
 * A command written while BUSY is ignored and sets ERR_BUSY. A command while locked
 * sets ERR_LOCKED; one outside the array ERR_RANGE; one touching the protected range
 * ERR_PROTECT; a program that fails ERR_PROGRAM. Nothing is written on any error.
 * A system reset locks the controller and clears STATUS.
 */
#ifndef SIMPROBE_TARGET_FLASHCTL_REGS_H
#define SIMPROBE_TARGET_FLASHCTL_REGS_H

#define FLASHCTL_KEY 0x00u
#define FLASHCTL_ADDR 0x04u
#define FLASHCTL_SRC 0x08u
#define FLASHCTL_LEN 0x0Cu
#define FLASHCTL_CMD 0x10u
#define FLASHCTL_STATUS 0x14u
#define FLASHCTL_GEOMETRY 0x18u
#define FLASHCTL_SPAN 0x400u /* bytes of address space the device takes */

#define FLASHCTL_KEY_UNLOCK 0x5A17C0DEu

#define FLASHCTL_CMD_ERASE_SECTOR 1u
#define FLASHCTL_CMD_ERASE_CHIP 2u
#define FLASHCTL_CMD_PROGRAM 3u

#define FLASHCTL_ST_BUSY 0x01u
#define FLASHCTL_ST_ERR_LOCKED 0x02u
#define FLASHCTL_ST_ERR_RANGE 0x04u
#define FLASHCTL_ST_ERR_PROTECT 0x08u
#define FLASHCTL_ST_ERR_PROGRAM 0x10u
#define FLASHCTL_ST_ERR_BUSY 0x20u
#define FLASHCTL_ST_ERRORS 0x3Eu

#define FLASHCTL_MAX_LEN 0x10000u
#define FLASHCTL_PAGE 256u /* PROGRAM is busy page_program_us per started page */

#endif
