/*
 * The mailbox loop that every flash-driver image runs: Init once at entry, then one
 * command at a time from the Driver Message Block, dispatched to the driver's routines in
 * a fixed order. Build options: FLASHDRV_NO_CHECKSUM (no sector hash command),
 * FLASHDRV_BLANK_CHECK (BlankCheck command), FLASHDRV_CLEAR_MSPLIM (ARMv8-M Mainline:
 * lift the stack limit the boot code may have left before anything runs).
 */
#include "flashdrv_frame.h"

#define DMB() __asm volatile("dmb" ::: "memory")

__attribute__((noreturn, used, noinline)) void Drv_Serve(volatile driver_message_block_t *mb);

/* The entry: interrupts off (and the stack limit lifted) before anything touches the
 * stack, then the mailbox loop with r0 still holding the mailbox address. */
__attribute__((naked, noreturn, used, section(".text.Drv_Main"))) void Drv_Main(volatile driver_message_block_t *mb)
{
    __asm volatile("cpsid i\n"
#ifdef FLASHDRV_CLEAR_MSPLIM
                   "movs r1, #0\n"
                   "msr msplim, r1\n"
#endif
                   "bl Drv_Serve\n"); /* bl reaches any image size, also on ARMv6-M */
}

__attribute__((noreturn, used, noinline)) void Drv_Serve(volatile driver_message_block_t *mb)
{
    const uint32_t init_rc = Drv_Init();
    mb->result = init_rc;
    DMB();
    mb->command = 0;

    for (;;) {
        uint32_t cmd;
        do {
            DMB();
            cmd = mb->command;
        } while (cmd == 0);
        mb->status = 0;

        uint32_t result;
        uint32_t status = 0;
        if (init_rc != 0) {
            result = init_rc;
            status = FLASH_STATUS_INIT_FAILED;
        } else {
            const uint32_t p1 = mb->param1, p2 = mb->param2, p3 = mb->param3;
            if (cmd & FLASH_CMD_ERASE_SECTOR) {
                result = Drv_EraseSector(p1, p3);
            } else if (cmd & FLASH_CMD_ERASE_CHIP) {
                result = Drv_EraseChip ? Drv_EraseChip() : 0;
            } else if (cmd & (FLASH_CMD_PROGRAM_PAGE | FLASH_CMD_VERIFY)) {
                result = 0;
                if (cmd & FLASH_CMD_PROGRAM_PAGE)
                    result = Drv_ProgramPage(p1, p3, p2);
                if (result == 0 && Drv_Verify)
                    result = Drv_Verify(p1, p3, p2);
#ifdef FLASHDRV_BLANK_CHECK
            } else if (cmd & FLASH_CMD_BLANK_CHECK) {
                result = Drv_BlankCheck(p1, p3);
#endif
#ifndef FLASHDRV_NO_CHECKSUM
            } else if (cmd & FLASH_CMD_CHECKSUM_SECTORS) {
                if (Drv_Verify)
                    (void)Drv_Verify(0, 0, 0);
                result = Drv_ChecksumSectors(p1, p3, p2);
#endif
            } else if (cmd & (FLASH_CMD_CLOSE | FLASH_CMD_TERMINATE)) {
                (void)Drv_Close();
                result = 0;
            } else {
                result = cmd;
                status = FLASH_STATUS_NOT_SUPPORTED;
            }
            if (result != 0)
                status |= FLASH_STATUS_OP_FAILED;
        }
        mb->result = result;
        mb->status = status;
        DMB();
        mb->command = 0;
        DMB();
        if (cmd == FLASH_CMD_TERMINATE)
            for (;;)
                ;
    }
}

/* Generic sector hash over the live descriptor: FNV-1a of each sector, read through the
 * memory map. The cursor only moves forward, so sectors come in ascending order. */
__attribute__((weak)) uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out)
{
    volatile uint32_t *res = (volatile uint32_t *)out;
    const flash_sector_t *cur = Drv_FlashInfo.sectors;
    const uint32_t base = Drv_FlashInfo.info.dev_addr;
    res[0] = SECTOR_HASH_FNV1A_32;
    for (uint32_t i = 0; i < count; i++) {
        while (!(cur[1].size == FLASHDRV_SECTOR_END && cur[1].offset == FLASHDRV_SECTOR_END) &&
               base + cur[1].offset <= addr)
            cur++;
        const uint32_t size = cur->size;
        const volatile uint8_t *p = (const volatile uint8_t *)addr;
        uint32_t h = FLASHDRV_FNV_BASIS;
        for (uint32_t k = 0; k < size; k++)
            h = (h ^ p[k]) * FLASHDRV_FNV_PRIME;
        res[1 + i] = h;
        addr += size;
    }
    return 0;
}
