/*
 * Constants of the on-chip flash family with the configuration page that the part fixes.
 * The erase key must stand in the controller's key register before it accepts an erase;
 * the value is the family's and is to be confirmed against the part's reference manual
 * before use on hardware. The bench controller accepts exactly this value.
 */
#ifndef FLASHDRV_CTL2_KEYS_H
#define FLASHDRV_CTL2_KEYS_H

#define CTL2_ERASE_KEY 0x6A3C5A96u /* flash controller erase key (to confirm) */

#endif
