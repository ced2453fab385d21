// Command names, driver result tables and the STATUS decoding of the mailbox protocol.
#include "common/format_text.h"
#include "flash_bralt/flash_protocol.h"

#include <cstdarg>
#include <cstdio>

#include "flashdrv/common/flashdrv_image.h"

// Turns raw words from the flash driver mailbox into text and verdicts for the host.
// flash_status_decode takes a command with its parameters, STATUS and RESULT, names the command,
// has flash_result_text explain RESULT from a table chosen by device type, and collects log lines,
// a suspect mark and one of the error texts below. flash_mailbox_fate instead compares three
// snapshots of the mailbox to judge whether a sent command got there. Nothing here touches the
// target or keeps state between calls; every answer depends on the arguments alone.
const char FLASH_ERR_INIT_TIMEOUT[] = "Ef(34): Timed-out initializing flash.";
const char FLASH_ERR_NO_SUPPORT[] = "Ef(37): No support for requested flash operation.";
const char FLASH_ERR_OP_ERROR[] = "Ef(38): Flash operation has returned an error (see log)";
const char FLASH_ERR_DRIVER_NOT_FOUND[] = "Ef(40): Flash driver file not found.";
const char FLASH_ERR_INFO_VERSION[] = "Ef(47): Flash information version is unknown.";
const char FLASH_ERR_NOT_SUPPORTED[] = "Ef(48): Flash driver does not support this operation.";
const char FLASH_ERR_DRIVER_ERROR[] = "Ef(49): Flash driver operation gave error.";
const char FLASH_ERR_INIT_FAILED[] = "Ef(50): Flash driver failed to initialize";
const char FLASH_ERR_DYN_INVALID[] = "Ef(53): Dynamic flash driver startup gave invalid flash parameters.";
const char FLASH_ERR_PART_ID_LONG[] = "Ef(54): Dynamic flash part ID is too long.";
const char FLASH_ERR_DYN_NO_PARAMS[] = "Ef(55): Dynamic flash driver startup failed to provide flash parameters.";
const char FLASH_ERR_AFTER_INIT_FAILED[] = "Ef(56): Flash Driver rejects operation called after failed initialisation";
const char FLASH_ERR_PAGE_TOO_LARGE[] = "Ef(57): Flash Driver supports page size larger than working memory area";
const char FLASH_ERR_NO_SECTORS[] = "Ef(58): Flash Driver describes no sectors at its base address";
const char FLASH_ERR_SECTOR_SMALL[] = "Ef(59): Flash Driver minimum sector size is smaller than a page";
const char FLASH_ERR_SECTOR_ZERO[] = "Ef(60): Flash Driver describes a sector with size zero";

// Unknown commands get a placeholder rather than null, so the decoder can pass the return value
// straight to %s even when the command word is garbage.
const char* flash_command_name(std::uint32_t command) {
    switch (command) {
    case FLASH_CMD_NO_OPERATION: return "NoOperation";
    case FLASH_CMD_INIT: return "Init";
    case FLASH_CMD_PROGRAM_PAGE: return "ProgramPage";
    case FLASH_CMD_ERASE_SECTOR: return "EraseSector";
    case FLASH_CMD_ERASE_CHIP: return "EraseChip";
    case FLASH_CMD_BLANK_CHECK: return "BlankCheck";
    case FLASH_CMD_VERIFY: return "Verify";
    case FLASH_CMD_CLOSE: return "Close";
    case FLASH_CMD_TERMINATE: return "Terminate";
    case FLASH_CMD_PROGRAM_SECTORS: return "ProgramSectors";
    case FLASH_CMD_CHECKSUM_SECTORS: return "ChecksumSectors";
    default: return "<cmd unknown>";
    }
}

// Gives the prefix used in result messages. The default is a phrase rather than null because
// flash_result_text feeds it directly to %s.
const char* flash_devtype_tag(int devtype) {
    switch (devtype) {
    case FLASH_DEVTYPE_UNKNOWN: return "UNKNOWN";
    case FLASH_DEVTYPE_ONCHIP: return "ONCHIP";
    case FLASH_DEVTYPE_EXT8BIT: return "EXT8BIT";
    case FLASH_DEVTYPE_EXT16BIT: return "EXT16BIT";
    case FLASH_DEVTYPE_EXT32BIT: return "EXT32BIT";
    case FLASH_DEVTYPE_EXTSPI: return "EXTSPI";
    case FLASH_DEVTYPE_INTIAP: return "INTIAP";
    case FLASH_DEVTYPE_INTVFMM: return "INTVFMM";
    case FLASH_DEVTYPE_EXTSPIJ: return "EXTSPIJ";
    default: return "unknown-type-of";
    }
}

namespace {

// The driver's return code is the index, so the position of an entry is its meaning: 0 is success
// and 8 is "Sector is not blank". Inserting or reordering entries would mislabel the codes after
// that point; new codes belong at the end.
const char* const IAP_TEXTS[] = {
    "Command is executed successfully",
    "Invalid command",
    "Source address is not on word boundary",
    "Destination address is not on a correct boundary",
    "Source address is not in the memory map",
    "Destination address is not in the memory map",
    "Byte count is not multiple of 4 or is not permitted",
    "Sector number is invalid",
    "Sector is not blank",
    "Prepare sector for write command not executed",
    "Source and destination data not equal",
    "Flash programming hardware interface is busy",
    "Insufficient number of parameters or invalid parameter",
    "Address is not on word boundary",
    "Address is not mapped in the memory map",
    "Command is locked",
    "Unlock code is invalid",
    "Invalid baud rate setting",
    "Invalid stop bit setting",
    "Code read protection enabled",
    "Invalid flash unit given",
    "Invalid user code checksum in flash section zero",
    "setting active partition incorrectly",
    "no power for reference clock",
    "no power to flash",
    "no power to EEPROM",
    "no clock for EEPROM",
    "no clock for flash",
};

// Indexed by return code like the table above, but with its own numbering: 8 here is a program
// operation on a block that is not blank.
const char* const SPI_TEXTS[] = {
    "No error",
    "Device is busy",
    "General error",
    "Capability not supported",
    "Attempted to do an operation on an unaligned section of the device",
    "Device was locked and a program/erase operation was attempted",
    "Error programming device (blocking mode only, _arg)",
    "Erase error (blocking mode only",
    "Program operation on block that is not blank",
    "PageProgram write size exceeds page size",
    "Program operation failed validation or readback compare",
    "Range error, bad block number, address out of range, etc.",
    "Library calls not allowed while in memory mode.",
    "No supported TAVRIX device found",
};

// Indexed by return code. The last entry, 16, is the one nonzero code that flash_result_text
// treats as a warning, so it must stay at that position.
const char* const SFDP_TEXTS[] = {
    "No error",
    "Operation failed",
    "Device is read-only",
    "Arguments were out of range",
    "Operations arguments had invalid values",
    "Operation timed out",
    "No transfer in progress",
    "Program operation failed",
    "Erase sector operation failed",
    "Erase device operation failed",
    "Wait for completion timed out",
    "Operation not supported",
    "Write alignment error.",
    "Command failed",
    "SFDP data not found",
    "No device present",
    "SFDP data not found - using common defaults",
};

// The flash-memory-module codes: bits 3-6 name the kind of error, bit 0 adds "(failed)".
const char* const VFMM_TEXTS[] = {
    "No error",
    "Flash verify error",
    "Flash protection violation",
    "Flash protection and verify error",
    "Flash address out of range",
    "Bad flash address and verify error",
    "Bad flash address and protection violation",
    "Bad flash address, protection and verify error",
    "Flash read collision error",
    "Flash read collision error and verify error",
    "Flash read collision error and protection violation",
    "Flash read collision error, protection and verify error",
    "Flash read collision error and bad flash address",
    "Flash read collision error, bad flash address and verify error",
    "Flash read collision error, bad flash address and protection violation",
    "Flash read collision error, bad flash address, protection and verify error",
};

// Takes the array by reference so that N is deduced from the table, and the bound follows when
// entries are added. A code past the end gives null, which makes flash_result_text print the bare
// number. A negative driver code arrives as a huge unsigned value and takes the same route.
template <std::size_t N>
const char* pick(const char* const (&table)[N], std::uint32_t r) {
    return r < N ? table[r] : nullptr;
}

}  // namespace

// Describes return code r for the given device type and, if is_error is not null, reports whether
// it counts as an error. A negative devtype means the driver is not known, so only the number is
// printed. Codes with no text are printed in decimal and hex: 0xFFFFFFFF shows as rc -1
// (0xFFFFFFFF).
std::string flash_result_text(int devtype, std::uint32_t r, bool* is_error) {
    const bool error = r != 0 && !(r == 16 && devtype == FLASH_DEVTYPE_EXTSPIJ);
    // Set before the early return below, so the caller gets a verdict for an unknown driver too.
    if (is_error != nullptr) *is_error = error;
    if (devtype < 0) return format_text("(from unknown driver) rc %d (%X)", static_cast<int>(r), r);
    const char* text = nullptr;
    // Declared outside the switch because text may point into this string's buffer, which has to
    // live until the final format_text call.
    std::string vfmm;
    switch (devtype) {
    case FLASH_DEVTYPE_ONCHIP:
    case FLASH_DEVTYPE_INTIAP: text = pick(IAP_TEXTS, r); break;
    case FLASH_DEVTYPE_EXTSPI: text = pick(SPI_TEXTS, r); break;
    case FLASH_DEVTYPE_EXTSPIJ: text = pick(SFDP_TEXTS, r); break;
    case FLASH_DEVTYPE_INTVFMM:
        // Must be tested before the bit decoding: 1 would pass the mask too and come out as "No
        // error (failed)".
        if (r == 1) {
            text = "Failed";
        } else if ((r & ~0x79u) == 0) {
            // The mask admits only bit 0 and bits 3-6, so the shifted index is at most 0x79 >> 3 =
            // 15, the last of the 16 entries. For example, 0x11 gives index 2 with bit 0 set:
            // "Flash protection violation (failed)". A code with other bits set, such as 0x02,
            // leaves text null.
            vfmm = VFMM_TEXTS[r >> 3];
            if ((r & 1) != 0) vfmm += " (failed)";
            text = vfmm.c_str();
        }
        break;
    default: break;
    }
    const char* tag = flash_devtype_tag(devtype);
    if (text == nullptr) return format_text("%s driver rc %d (0x%X)", tag, static_cast<int>(r), r);
    // The word "warning " carries its own trailing space so that it can vanish cleanly. Code 16 on
    // EXTSPIJ reads "EXTSPIJ driver warning rc 16 - ...", while 0 reads "driver rc 0 - ...".
    return format_text("%s driver %src %d - %s", tag, r != 0 && !error ? "warning " : "", static_cast<int>(r), text);
}

// Lists the commands that count as timing out. NoOperation, ProgramSectors, ChecksumSectors and
// unrecognised values give false, so a new command does too until it is added here.
bool flash_command_times_out(std::uint32_t command) {
    switch (command) {
    case FLASH_CMD_INIT:
    case FLASH_CMD_PROGRAM_PAGE:
    case FLASH_CMD_ERASE_SECTOR:
    case FLASH_CMD_ERASE_CHIP:
    case FLASH_CMD_BLANK_CHECK:
    case FLASH_CMD_VERIFY:
    case FLASH_CMD_CLOSE:
    case FLASH_CMD_TERMINATE: return true;
    default: return false;
    }
}

// Builds the log lines in order and picks out.result. The checks are not exclusive: several status
// bits may be set, each adds its lines, and a later assignment to out.result replaces an earlier
// one. In each line the number after the text is 0 for "Ec:" messages and 1 for "Wc:" messages.
flash_decode_t flash_status_decode(std::uint32_t command, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3,
                                   std::uint32_t status, bool result_known, std::uint32_t result, int devtype,
                                   bool errors_as_warnings) {
    flash_decode_t out;
    const char* name = flash_command_name(command);
    // Widened to match the %lX conversions, since std::uint32_t need not be unsigned long.
    const unsigned long s = status;
    // Only the low seven bits are decoded; when they are all clear there is nothing to report and
    // out goes back as constructed.
    if ((status & 0x7F) == 0) return out;
    if ((status & (FLASH_STATUS_OP_FAILED | FLASH_STATUS_INIT_FAILED)) != 0) {
        // If both failure bits are set, the wording follows the operation failure; the init
        // failure still gets its own line further down.
        const char* how = (status & FLASH_STATUS_OP_FAILED) != 0 ? "reported driver error" : "reports init failure";
        // An out-of-range status does not end the decoding. It adds a line and marks the driver
        // suspect, and the ordinary failure line follows.
        if (status >= FLASHDRV_STATUS_LIMIT) {
            out.lines.push_back({format_text("Ec: op %s (0x%lX, 0x%lX, 0x%lX) status 0x%lX - INVALID - driver corrupt?", name,
                                        static_cast<unsigned long>(p1), static_cast<unsigned long>(p2),
                                        static_cast<unsigned long>(p3), s),
                                 0});
            out.suspect = true;
        }
        // Without a RESULT there is nothing to tell an error from a warning, so this line is
        // logged as an error whatever errors_as_warnings says.
        if (!result_known) {
            out.lines.push_back({format_text("Ec: op %s  (0x%lX, 0x%lX, 0x%lX) status 0x%lX - driver %s - return code "
                                        "unavailable",
                                        name, static_cast<unsigned long>(p1), static_cast<unsigned long>(p2),
                                        static_cast<unsigned long>(p3), s, how),
                                 0});
        } else {
            bool is_error = false;
            const std::string desc = flash_result_text(devtype, result, &is_error);
            // errors_as_warnings changes only the prefix and level of the line. The choice of
            // out.result below uses is_error, so a downgraded error still yields
            // FLASH_ERR_DRIVER_ERROR.
            const bool as_error = is_error && !errors_as_warnings;
            out.lines.push_back({format_text("%s op %s (0x%lX, 0x%lX, 0x%lX) status 0x%lX - driver %s - %s",
                                        as_error ? "Ec:" : "Wc:", name, static_cast<unsigned long>(p1),
                                        static_cast<unsigned long>(p2), static_cast<unsigned long>(p3), s, how,
                                        desc.c_str()),
                                 as_error ? 0 : 1});
            // A failure bit together with a RESULT of 0 is a contradiction, so the driver's own
            // words are no longer taken at face value.
            if (result == 0) {
                out.lines.push_back({"Ec: op failure with OK result - driver corrupt?", 0});
                out.suspect = true;
            }
            // A code that is only a warning, such as 16 on EXTSPIJ, does not set an error here
            // even though the operation-failed bit is set.
            if ((status & FLASH_STATUS_OP_FAILED) != 0 && is_error) out.result = FLASH_ERR_DRIVER_ERROR;
            // Terminate is exempt from this complaint. For other commands this text replaces the
            // driver error set just above, as the failed Init is the more basic cause.
            if ((status & FLASH_STATUS_INIT_FAILED) != 0 && command != FLASH_CMD_TERMINATE) {
                out.lines.push_back(
                    {format_text("Ec: Driver complains because another operation was called after Init failed (status 0x%X)",
                            status),
                     0});
                out.suspect = true;
                out.result = FLASH_ERR_AFTER_INIT_FAILED;
            }
        }
    }
    if ((status & FLASH_STATUS_NOT_SUPPORTED) != 0) {
        out.lines.push_back({format_text("Wc: op %s status 0x%lX - driver doesn't support this operation", name, s), 1});
        out.result = FLASH_ERR_NOT_SUPPORTED;
    }
    // Reached with some low bit set but none of the three known flags, so the status cannot be
    // interpreted and a general operation error is returned.
    if ((status & (FLASH_STATUS_OP_FAILED | FLASH_STATUS_NOT_SUPPORTED | FLASH_STATUS_INIT_FAILED)) == 0) {
        out.lines.push_back({format_text("Wc: op %s status 0x%lX - driver reported undecipherable status value", name, s), 1});
        out.result = FLASH_ERR_OP_ERROR;
    }
    return out;
}

// Compares the words sent, the words read back and the words present before sending. The
// parameters must match and COMMAND must be either the one sent or 0, otherwise the command is
// missing. STATUS is not consulted.
mailbox_fate_t flash_mailbox_fate(const std::uint32_t sent[6], const std::uint32_t back[6],
                                  const std::uint32_t before[6]) {
    // Words: RESULT, PARAM1..3, STATUS, COMMAND.
    auto same_params = [](const std::uint32_t a[6], const std::uint32_t b[6]) {
        return a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
    };
    if (!same_params(sent, back) || (back[5] != sent[5] && back[5] != 0)) return mailbox_fate_t::missing;
    // COMMAND still holding the sent value, with matching parameters, is enough proof of arrival,
    // whatever RESULT holds.
    if (back[5] == sent[5]) return mailbox_fate_t::arrived;
    // COMMAND cleared. The host writes RESULT 0 first: a RESULT of 0 may be the host's own,
    // and the previous command's parameters in place may be the previous command's words.
    if (back[0] == 0 || same_params(sent, before)) return mailbox_fate_t::unknown;
    // COMMAND is cleared, RESULT is nonzero and the parameters differ from the earlier ones. For
    // example, with parameter 1 changed from 0x1000 to 0x2000, reading back 0x2000 with RESULT 8
    // means arrived; the same words with RESULT 0 would have been unknown.
    return mailbox_fate_t::arrived;
}
