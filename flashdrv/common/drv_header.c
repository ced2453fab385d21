/*
 * The image header (mailbox protocol), first in the image at its load address. The
 * link fills in where the image lies and how much of it the host downloads.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

extern char __fm_load[], __fm_image_size[], __fm_cache_addr[];

__attribute__((section(".fm_data"), used)) const flash_driver_header_t Drv_Header = {
    .version = FLASHDRV_HEADER_VERSION_MAILBOX,
    .magic = FLASHDRV_MAGIC_INIT,
    .reserved = 0,
    .load_addr = (uint32_t)__fm_load,
    .image_size = (uint32_t)__fm_image_size,
    .cache_addr = (uint32_t)__fm_cache_addr,
    .cache_size = FLASHDRV_CACHE_SIZE,
    .stack_top = (uint32_t)__fm_cache_addr,
    .stack_size = FLASHDRV_STACK_SIZE,
    .flags = FLASHDRV_FLAGS,
    .flash_info_addr = (uint32_t)&Drv_FlashInfo,
    .entry = (uint32_t)&Drv_Main,
    .reserved2 = 0,
};
