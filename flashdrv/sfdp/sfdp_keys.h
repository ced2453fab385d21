/*
 * Keys that the serial-NOR parts of this controller family require before a guarded
 * register write. The parts fix these values; they are the values documented for the
 * family and are to be confirmed against each part's reference manual before use on
 * hardware. The bench models accept exactly these.
 */
#ifndef FLASHDRV_SFDP_SFDP_KEYS_H
#define FLASHDRV_SFDP_SFDP_KEYS_H

#define SFDP_WDOG32_UNLOCK_KEY 0xD928C520u /* 32-bit watchdog unlock (to confirm) */
#define SFDP_XSPI_TABLE_KEY 0x5AF05AF0u    /* instruction-table lock key (to confirm) */

#endif
