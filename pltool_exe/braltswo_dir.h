// The `braltswo` directory: single SWO requests on an open HID connection (baud rates and
// trace buffers) outside any spool.
#pragma once

#include "mox/mox.h"

// Makes the directory `name` at the root, takes a reference on the HID library, registers
// the `bralthid` backend and adds the commands.
void braltswo_dir_register(mox_state_t *state, const char *name);
// Releases the HID library reference.
int braltswo_dir_cleanup(mox_state_t *state);
