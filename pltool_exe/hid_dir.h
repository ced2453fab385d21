// The `hid` directory: the HID connection pool for scripts (bring-up and measurement).
#pragma once

#include "mox/mox.h"

// Resets the library binding and the pool's lists, reads FMK_DEBUG_HID_TO_MS and adds the
// directory `name` with its commands to the root.
void hid_dir_register(mox_state_t *state, const char *name);
// Unbinds the library when it is bound (once, at the end of the run).
void hid_dir_cleanup(mox_state_t *state);

// The HID request time-out in ms (negative: no limit) that `rpc` waits for a reply.
int hid_request_timeout();
