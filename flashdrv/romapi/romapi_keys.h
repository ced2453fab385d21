/*
 * Constants of the boot-ROM flash-interface family that the part fixes: the erase key
 * the ROM demands with every erase (four ASCII characters) and the 16-bit key that
 * guards the system-control write at 0x50000E04. The values are to be confirmed
 * against the part's reference manual before use on hardware; the bench's ROM stand-in
 * takes the same ones.
 */
#ifndef FLASHDRV_ROMAPI_KEYS_H
#define FLASHDRV_ROMAPI_KEYS_H

#define ROMAPI_ERASE_KEY 0x6B657945u       /* "Eyek" in memory order (to confirm) */
#define ROMAPI_SYSCTL_WRITE_KEY 0xC5ACu    /* bits 31..16 of the 0x50000E04 write (to confirm) */

#endif
