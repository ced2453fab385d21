/*
 * Register layout of the bench's command-register flash controller ("kind": "cmdreg" in
 * a target's "devices" list), as the parts it stands for have it.
 *
 *  STAT  (u8)  bit 7 CCIF: 1 when idle; writing 0x80 launches the loaded command.
 *              Error bits: 0x20 ACCERR (misaligned, out of range or unknown command),
 *              0x10 FPVIOL (protected), 0x01 MGSTAT0 (the operation failed, or a
 *              program left other bytes than it was given: bits not erased). Writing
 *              0x30 clears ACCERR and FPVIOL; while either is set a launch is ignored.
 *              MGSTAT0 clears at the next launch.
 *  CNFG  (u8)  bit 1 RAMRDY: the acceleration RAM is there ("accel_ram" configured)
 *  FCCOB0 (u32) bits 31..24 command code, 23..0 flash address; bit 23 selects the
 *              data-flash array when one is configured
 *  FCCOB1 (u32) first data word, or the unit count in bits 31..16 (section command)
 *  FCCOB2 (u32) second data word of a phrase
 *
 * Commands: 0x06 program longword, 0x07 program phrase, 0x09 erase sector (the
 * address must start a sector of its array), 0x0B program section (units of
 * section_unit bytes from the start of the acceleration RAM), 0x44 and 0x49 erase all,
 * 0x80 partition (accepted, no effect). Data words are stored little-endian, so the
 * bytes land in flash as they lay in the program's RAM.
 */
#ifndef SIMPROBE_TARGET_CMDREG_REGS_H
#define SIMPROBE_TARGET_CMDREG_REGS_H

#define CMDREG_STAT 0x00u
#define CMDREG_CNFG 0x01u
#define CMDREG_FCCOB0 0x04u
#define CMDREG_FCCOB1 0x08u
#define CMDREG_FCCOB2 0x0Cu
#define CMDREG_SPAN 0x400u

#define CMDREG_ST_CCIF 0x80u
#define CMDREG_ST_ACCERR 0x20u
#define CMDREG_ST_FPVIOL 0x10u
#define CMDREG_ST_MGSTAT0 0x01u
#define CMDREG_CNFG_RAMRDY 0x02u

#define CMDREG_DATA_FLASH_BIT 0x800000u

#endif
