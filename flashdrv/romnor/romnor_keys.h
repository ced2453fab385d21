/*
 * Guarded-register keys of the serial-NOR parts whose boot ROM programs the flash. The
 * Cortex-M7 part shares its 32-bit watchdog with the parts of the SFDP-probing driver,
 * so the key is that family's value; the bench model of the part takes the same.
 */
#ifndef FLASHDRV_ROMNOR_ROMNOR_KEYS_H
#define FLASHDRV_ROMNOR_ROMNOR_KEYS_H

#include "flashdrv/sfdp/sfdp_keys.h"

#define ROMNOR_WDOG32_UNLOCK_KEY SFDP_WDOG32_UNLOCK_KEY

#endif
