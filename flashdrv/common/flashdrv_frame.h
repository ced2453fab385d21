/*
 * The common frame of every flash-driver image: what a driver supplies to it and what it
 * offers a driver. The frame (drv_main.c) serves the mailbox and calls these routines;
 * drv_info.c holds the image's device descriptor, built from the image's configuration.
 * All routines return 0 for success or a code that the host shows in the text table of
 * the descriptor's devtype.
 */
#ifndef FLASHDRV_COMMON_FLASHDRV_FRAME_H
#define FLASHDRV_COMMON_FLASHDRV_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "flashdrv_image.h"

/* Required of every driver. */
uint32_t Drv_Init(void);
uint32_t Drv_EraseSector(uint32_t addr, uint32_t count);
uint32_t Drv_ProgramPage(uint32_t addr, uint32_t len, uint32_t data);
uint32_t Drv_Close(void);

/* Optional: a driver may leave them out; the frame tests their addresses at run time.
 * Drv_Verify(0, 0, 0) must return 0: the frame calls it so before every sector hash. */
uint32_t Drv_EraseChip(void) __attribute__((weak));
uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data) __attribute__((weak));

/* Only in images built with blank check. */
uint32_t Drv_BlankCheck(uint32_t addr, uint32_t count);

/* The frame provides the generic FNV-1a routine; a driver may define its own instead. */
uint32_t Drv_ChecksumSectors(uint32_t addr, uint32_t count, uint32_t out);

/* The device descriptor: the fixed part, then the sector list up to its terminator. It is
 * the last object of the image's data, so a driver that rewrites it in Init must keep
 * the list within the entries the image was built with. */
typedef struct drv_flash_info {
    flash_info_t info;
    flash_sector_t sectors[];
} drv_flash_info_t;

extern drv_flash_info_t Drv_FlashInfo;

/* The entry routine; r0 = the mailbox. Never returns. */
void Drv_Main(volatile driver_message_block_t *mailbox) __attribute__((noreturn));

/* Small replacements for the C library routines gcc may emit. */
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);

#endif
