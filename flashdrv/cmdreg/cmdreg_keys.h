/*
 * Keys the command-register parts require before a guarded watchdog write. The parts
 * fix these values; they are the values documented for the watchdogs of this controller
 * family and are to be confirmed against each part's reference manual before use on
 * hardware. The bench logs whatever is written.
 */
#ifndef FLASHDRV_CMDREG_KEYS_H
#define FLASHDRV_CMDREG_KEYS_H

#define CMDREG_WDOG16_KEY1 0xC520u     /* first 16-bit unlock value (to confirm) */
#define CMDREG_WDOG16_KEY2 0xD928u     /* second 16-bit unlock value (to confirm) */
#define CMDREG_WDOG32_KEY 0xD928C520u  /* 32-bit watchdog unlock value (to confirm) */

#endif
