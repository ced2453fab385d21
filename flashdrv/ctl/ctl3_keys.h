/*
 * Constants of the ECC flash family that the part fixes. The system-control key unlocks
 * the clock-control write Init makes before it touches the flash controller; the value
 * is the family's and is to be confirmed against the part's reference manual before use
 * on hardware. The bench logs whatever is written.
 */
#ifndef FLASHDRV_CTL3_KEYS_H
#define FLASHDRV_CTL3_KEYS_H

#define CTL3_SYSCTL_KEY 0x5AA5C33Cu    /* written to CTL3_SYSCTL_KEY_REG (to confirm) */
#define CTL3_SYSCTL_KEY_REG 0x40000FF0u
#define CTL3_CLOCK_REG 0x40000220u
#define CTL3_CLOCK_FLASH 8u            /* flash controller clock on */

/* The flash window of the family: the boot ROM's geometry must lie inside it. */
#define CTL3_FLASH_WINDOW_END 0x000A0000u

#endif
