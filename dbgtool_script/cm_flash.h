// The flash programming, erase, blank-check, verify and load commands of `cm`, and the
// verify with per-word mismatch reports they use.
#pragma once
#include <cstdint>

#include "mox/mox.h"

class Chip_supp;
typedef const char* errmsg_t;

// The text of a flash command that finds no chip object or cannot open a driver for it.
extern const char CM_ERR_NO_CHIP[];  // "Ec: no chip object opened"

// Registers the sixteen commands into `cm` (after the control commands).
void cm_add_flash_commands(mox_dir_t* dir);

// The chip's transfer-event callback while verifying: any event but kinds 0 and 16 is a
// mismatch at address (the first one of a verify piece is kept).
void verify_event_cb(int code, std::uint32_t address, int* value, int size);

// Verifies length bytes of data at address as words, in pieces of at most 128 KiB; each
// mismatch is read back and reported (at most max_reports), those at address plus one of
// the expected offsets as expected. ok is cleared by an unexpected or unreadable mismatch;
// the result is the verify's own error text. The callback stays installed afterwards.
errmsg_t verify_block_report(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                             int max_reports, const std::uint32_t* expected, int expected_count, bool* ok);
