// The `analog` directory: single power-measurement requests on an open HID connection
// (sample buffers, source configuration and information, probe time) outside any spool.
#pragma once

#include "mox/mox.h"

// Makes the directory `name` at the root with `hdr`, takes a reference on the HID library,
// registers the `bralthid` backend and adds the commands. The analog state list starts
// empty.
void analog_dir_register(mox_state_t *state, const char *name);
// Empties the analog state list and releases the HID library reference.
int analog_dir_cleanup(mox_state_t *state);
