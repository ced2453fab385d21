// The host side of the driver protocols as plain functions: command names, the driver
// result texts by device type, and the decoding of a finished mailbox command (STATUS and
// RESULT into log lines, a suspect-driver flag and the operation's result). Drivers are
// outside input: every value only picks a text or is printed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

typedef const char* errmsg_t;

// The flash programmer's numbered texts (each exists once; compare by identity).
extern const char FLASH_ERR_INIT_TIMEOUT[];       // Ef(34)
extern const char FLASH_ERR_NO_SUPPORT[];         // Ef(37)
extern const char FLASH_ERR_OP_ERROR[];           // Ef(38)
extern const char FLASH_ERR_DRIVER_NOT_FOUND[];   // Ef(40)
extern const char FLASH_ERR_INFO_VERSION[];       // Ef(47)
extern const char FLASH_ERR_NOT_SUPPORTED[];      // Ef(48)
extern const char FLASH_ERR_DRIVER_ERROR[];       // Ef(49)
extern const char FLASH_ERR_INIT_FAILED[];        // Ef(50)
extern const char FLASH_ERR_DYN_INVALID[];        // Ef(53)
extern const char FLASH_ERR_PART_ID_LONG[];       // Ef(54)
extern const char FLASH_ERR_DYN_NO_PARAMS[];      // Ef(55)
extern const char FLASH_ERR_AFTER_INIT_FAILED[];  // Ef(56)
extern const char FLASH_ERR_PAGE_TOO_LARGE[];     // Ef(57)
extern const char FLASH_ERR_NO_SECTORS[];         // Ef(58)
extern const char FLASH_ERR_SECTOR_SMALL[];       // Ef(59)
extern const char FLASH_ERR_SECTOR_ZERO[];        // Ef(60)

const char* flash_command_name(std::uint32_t command);
const char* flash_devtype_tag(int devtype);

// The description of a driver's return code r for a device type (-1: the parameters
// could not be derived). *is_error: whether it counts as an error.
std::string flash_result_text(int devtype, std::uint32_t r, bool* is_error);

struct flash_decode_line_t {
    std::string text;  // without newline
    int kind;          // 0 error or warning, 1 note
};

struct flash_decode_t {
    std::vector<flash_decode_line_t> lines;
    bool suspect = false;
    errmsg_t result = nullptr;
};

// STATUS of a finished command; RESULT as read (result_known false: the read failed).
flash_decode_t flash_status_decode(std::uint32_t command, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3,
                                   std::uint32_t status, bool result_known, std::uint32_t result, int devtype,
                                   bool errors_as_warnings);

// Whether DecodeFailure reports a command as a time-out (else as an operation error).
bool flash_command_times_out(std::uint32_t command);

// After a mailbox write whose reply the probe link lost: whether the command reached the
// driver, from the six words read back. `sent` is the block written, `before` the block the
// mailbox held until then (the previous command). The words arrive in order and the link
// may have carried any first part of them (the probe server splits one request into
// several probe packets): COMMAND in place, or cleared with a RESULT that only the driver
// can have stored, means it arrived (a driver that finished must not run it twice); other
// parameters mean it did not. The parameters with COMMAND cleared and RESULT still 0 are
// both a driver that finished with success and words that arrived without COMMAND, and a
// command whose parameters equal the previous command's cannot be told from it: unknown.
enum class mailbox_fate_t { arrived, missing, unknown };
mailbox_fate_t flash_mailbox_fate(const std::uint32_t sent[6], const std::uint32_t back[6], const std::uint32_t before[6]);
