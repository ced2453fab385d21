/*
 * The image's device descriptor, from the image's build configuration. It lives in its
 * own section, which the link places last, so the downloaded bytes end with the
 * terminator of its sector list. The name carries the build date and time.
 */
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

#ifndef FLASHDRV_CALL_INFO /* else the image supplies a descriptor of its own */
__attribute__((section(".fm_info"), used, aligned(4))) drv_flash_info_t Drv_FlashInfo = {
    .info =
        {
            .version = FLASHDRV_INFO_VERSION,
            .name = FLASHDRV_DEVICE " " __DATE__ " " __TIME__,
            .devtype = FLASHDRV_DEVTYPE,
            .dev_addr = FLASHDRV_DEV_ADDR,
            .dev_size = FLASHDRV_DEV_SIZE,
            .page_size = FLASHDRV_PAGE_SIZE,
            .page_log2 = FLASHDRV_PAGE_LOG2,
            .empty_val = FLASHDRV_EMPTY_VAL,
            .program_timeout_ms = FLASHDRV_PROGRAM_MS,
            .erase_timeout_ms = FLASHDRV_ERASE_MS,
        },
    .sectors = {FLASHDRV_SECTORS {FLASHDRV_SECTOR_END, FLASHDRV_SECTOR_END}},
};
#endif
