/*
 * The 16-bit instruction encoding of the octal/quad SPI controller's instruction table,
 * shared by the serial-NOR images that build their command sequences at run time:
 * opcode in bits 15:10, pad count in bits 9:8 (0 = one pad ... 3 = eight), operand in
 * bits 7:0; two instructions to a 32-bit word, the first in the low half, four words
 * (up to eight instructions) to a sequence, ended by the first stop instruction.
 */
#ifndef FLASHDRV_SFDP_SFDP_INSN_H
#define FLASHDRV_SFDP_SFDP_INSN_H

#include <stdint.h>

#define SFDP_OP_STOP 0x00u
#define SFDP_OP_CMD 0x01u      /* operand: the command byte */
#define SFDP_OP_RADDR 0x02u    /* operand: address bits (0x18, 0x20) */
#define SFDP_OP_MODE8 0x07u    /* operand: the mode byte */
#define SFDP_OP_WRITE 0x08u    /* operand: bytes of a configuration write */
#define SFDP_OP_READ 0x09u
#define SFDP_OP_DUMMY 0x0Cu    /* operand: dummy cycles */
#define SFDP_OP_CMD_DDR 0x21u
#define SFDP_OP_RADDR_DDR 0x22u
#define SFDP_OP_READ_DDR 0x29u
#define SFDP_OP_DUMMY_DDR 0x2Cu

#define SFDP_PADS_1 0u
#define SFDP_PADS_2 1u
#define SFDP_PADS_4 2u
#define SFDP_PADS_8 3u

#define SFDP_ADDR_24 0x18u
#define SFDP_ADDR_32 0x20u

#define SFDP_INSN(op, pads, operand) \
    ((uint16_t)((((uint32_t)(op) & 0x3Fu) << 10) | (((uint32_t)(pads) & 3u) << 8) | ((uint32_t)(operand) & 0xFFu)))
#define SFDP_PAIR(first, second) ((uint32_t)(first) | ((uint32_t)(second) << 16))

#define SFDP_INSN_OP(insn) (((uint32_t)(insn) >> 10) & 0x3Fu)
#define SFDP_INSN_PADS(insn) (((uint32_t)(insn) >> 8) & 3u)
#define SFDP_INSN_OPERAND(insn) ((uint32_t)(insn) & 0xFFu)

#define SFDP_SEQ_WORDS 4u
#define SFDP_SEQ_COUNT 16u

#endif
