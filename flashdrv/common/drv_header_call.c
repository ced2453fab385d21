/*
 * The image header of the call protocol: one routine per operation, each returning to
 * Call_Return, where the host keeps a breakpoint. Routines an image leaves out are
 * weak and their addresses 0. Used by images that exercise the host's call protocol.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

uint32_t Call_Init(uint32_t p1, uint32_t p2, uint32_t p3);
uint32_t Call_UnInit(uint32_t p3) __attribute__((weak));
uint32_t Call_BlankCheck(uint32_t addr, uint32_t len, uint32_t value) __attribute__((weak));
uint32_t Call_EraseChip(void) __attribute__((weak));
uint32_t Call_EraseSector(uint32_t addr) __attribute__((weak));
uint32_t Call_ProgramPage(uint32_t addr, uint32_t len, uint32_t data) __attribute__((weak));
uint32_t Call_Verify(uint32_t addr, uint32_t len, uint32_t data) __attribute__((weak));

__attribute__((naked, used, section(".text.Call_Return"))) void Call_Return(void)
{
    __asm volatile("1: b 1b");
}

extern char __fm_load[], __fm_image_size[], __fm_cache_addr[];

/* An image may describe its device with a descriptor of its own (another layout). */
#ifndef FLASHDRV_CALL_INFO
#define FLASHDRV_CALL_INFO Drv_FlashInfo
#else
extern const char FLASHDRV_CALL_INFO[];
#endif

__attribute__((section(".fm_data"), used)) const flash_driver_header_call_t Drv_Header = {
    .version = FLASHDRV_HEADER_VERSION_CALL,
    .magic = FLASHDRV_MAGIC_INIT,
    .reserved = 0,
    .load_addr = (uint32_t)__fm_load,
    .image_size = (uint32_t)__fm_image_size,
    .cache_addr = (uint32_t)__fm_cache_addr,
    .cache_size = FLASHDRV_CACHE_SIZE,
    .stack_top = (uint32_t)__fm_cache_addr,
    .stack_size = FLASHDRV_STACK_SIZE,
    .return_addr = (uint32_t)&Call_Return,
    .flash_info_addr = (uint32_t)&FLASHDRV_CALL_INFO,
    .init_addr = (uint32_t)&Call_Init,
    .uninit_addr = (uint32_t)&Call_UnInit,
    .blank_check_addr = (uint32_t)&Call_BlankCheck,
    .erase_chip_addr = (uint32_t)&Call_EraseChip,
    .erase_sector_addr = (uint32_t)&Call_EraseSector,
    .program_page_addr = (uint32_t)&Call_ProgramPage,
    .verify_addr = (uint32_t)&Call_Verify,
};
