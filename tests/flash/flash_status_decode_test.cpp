// The decoding of a finished mailbox command, one table: STATUS and RESULT (or a RESULT
// that could not be read) for a device type, into the logged lines, the suspect-driver
// flag and the operation's result; and the result texts of the four tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_bralt/flash_protocol.h"
#include "flashdrv/common/flashdrv_image.h"

namespace {

TEST(FlashStatusDecode, Table) {
    struct Row {
        std::uint32_t command, status;
        bool result_known;
        std::uint32_t result;
        int devtype;
        bool as_warnings;
        std::vector<std::string> lines;
        bool suspect;
        errmsg_t result_text;
    } rows[] = {
        {0x8, 0x00, true, 0, 5, false, {}, false, nullptr},
        {0x20, 0x03, true, 0x20, 5, false,
         {"Ec: op BlankCheck (0x70000, 0x0, 0x1) status 0x3 - driver reported driver error - EXTSPI driver rc 32 (0x20)",
          "Wc: op BlankCheck status 0x3 - driver doesn't support this operation"},
         false, FLASH_ERR_NOT_SUPPORTED},
        {0x8, 0x01, true, 5, 5, false,
         {"Ec: op EraseSector (0x70000, 0x0, 0x1) status 0x1 - driver reported driver error - EXTSPI driver rc 5 - "
          "Device was locked and a program/erase operation was attempted"},
         false, FLASH_ERR_DRIVER_ERROR},
        // The same error written as a warning still fails the operation.
        {0x8, 0x01, true, 5, 5, true,
         {"Wc: op EraseSector (0x70000, 0x0, 0x1) status 0x1 - driver reported driver error - EXTSPI driver rc 5 - "
          "Device was locked and a program/erase operation was attempted"},
         false, FLASH_ERR_DRIVER_ERROR},
        {0x8, 0x01, true, 16, 10, false,
         {"Wc: op EraseSector (0x70000, 0x0, 0x1) status 0x1 - driver reported driver error - EXTSPIJ driver warning "
          "rc 16 - SFDP data not found - using common defaults"},
         false, nullptr},
        {0x8, 0x101, true, 1, 5, false,
         {"Ec: op EraseSector (0x70000, 0x0, 0x1) status 0x101 - INVALID - driver corrupt?",
          "Ec: op EraseSector (0x70000, 0x0, 0x1) status 0x101 - driver reported driver error - EXTSPI driver rc 1 - "
          "Device is busy"},
         true, FLASH_ERR_DRIVER_ERROR},
        {0x8, 0x04, true, 0, 5, false,
         {"Wc: op EraseSector status 0x4 - driver reported undecipherable status value"}, false, FLASH_ERR_OP_ERROR},
        {0x8, 0x01, true, 17, 9, false,
         {"Ec: op EraseSector (0x70000, 0x0, 0x1) status 0x1 - driver reported driver error - INTVFMM driver rc 17 - "
          "Flash protection violation (failed)"},
         false, FLASH_ERR_DRIVER_ERROR},
        {0x8, 0x01, false, 0, 5, false,
         {"Ec: op EraseSector  (0x70000, 0x0, 0x1) status 0x1 - driver reported driver error - return code unavailable"},
         false, nullptr},
        {0x8, 0x01, true, 0, 5, false,
         {"Wc: op EraseSector (0x70000, 0x0, 0x1) status 0x1 - driver reported driver error - EXTSPI driver rc 0 - No "
          "error",
          "Ec: op failure with OK result - driver corrupt?"},
         true, nullptr},
        // After a failed Init: every command but Terminate is refused.
        {0x8, 0x41, true, 7, 5, false,
         {"Ec: op EraseSector (0x70000, 0x0, 0x1) status 0x41 - driver reported driver error - EXTSPI driver rc 7 - "
          "Erase error (blocking mode only",
          "Ec: Driver complains because another operation was called after Init failed (status 0x41)"},
         true, FLASH_ERR_AFTER_INIT_FAILED},
        {0x100, 0x41, true, 7, 5, false,
         {"Ec: op Terminate (0x70000, 0x0, 0x1) status 0x41 - driver reported driver error - EXTSPI driver rc 7 - "
          "Erase error (blocking mode only"},
         false, FLASH_ERR_DRIVER_ERROR},
        {0x8, 0x40, true, 3, -1, false,
         {"Ec: op EraseSector (0x70000, 0x0, 0x1) status 0x40 - driver reports init failure - (from unknown driver) rc "
          "3 (3)",
          "Ec: Driver complains because another operation was called after Init failed (status 0x40)"},
         true, FLASH_ERR_AFTER_INIT_FAILED},
    };
    for (const Row& r : rows) {
        flash_decode_t d =
            flash_status_decode(r.command, 0x70000, 0, 1, r.status, r.result_known, r.result, r.devtype, r.as_warnings);
        std::vector<std::string> got;
        for (const auto& l : d.lines) got.push_back(l.text);
        EXPECT_EQ(got, r.lines) << "status 0x" << std::hex << r.status << " result " << r.result;
        EXPECT_EQ(d.suspect, r.suspect) << "status 0x" << std::hex << r.status;
        EXPECT_EQ(d.result, r.result_text) << "status 0x" << std::hex << r.status;
    }
}

TEST(FlashStatusDecode, ResultTextsOutsideTheTables) {
    bool error = false;
    EXPECT_EQ(flash_result_text(9, 2, &error), "INTVFMM driver rc 2 (0x2)");
    EXPECT_TRUE(error);
    EXPECT_EQ(flash_result_text(9, 121, &error), "INTVFMM driver rc 121 - Flash read collision error, bad flash "
                                                 "address, protection and verify error (failed)");
    EXPECT_EQ(flash_result_text(1, 27, &error), "ONCHIP driver rc 27 - no clock for flash");
    EXPECT_EQ(flash_result_text(8, 28, &error), "INTIAP driver rc 28 (0x1C)");
    EXPECT_EQ(flash_result_text(5, 14, &error), "EXTSPI driver rc 14 (0xE)");
    EXPECT_EQ(flash_result_text(3, 1, &error), "EXT16BIT driver rc 1 (0x1)");
    EXPECT_EQ(flash_result_text(77, 0xFFFFFFFFu, &error), "unknown-type-of driver rc -1 (0xFFFFFFFF)");
    EXPECT_EQ(std::string(flash_command_name(0x18)), "<cmd unknown>");
    EXPECT_TRUE(flash_command_times_out(FLASH_CMD_TERMINATE));
    EXPECT_FALSE(flash_command_times_out(FLASH_CMD_CHECKSUM_SECTORS));
}

}  // namespace

// A mailbox write whose reply was lost: the words read back say whether the command reached
// the driver. A driver that already finished it (COMMAND cleared, STATUS stored) must not be
// given it again: a page would be programmed twice. The words go out in order and any first
// part of them may have arrived, so words that are all in place but for COMMAND cannot be told
// from a driver that finished with success.
TEST(FlashMailboxFate, ReadBackDecidesWhetherToWriteAgain) {
    const std::uint32_t prog = FLASH_CMD_PROGRAM_PAGE;
    const std::uint32_t before[6] = {0, 0x1000, 0x20001000, 0x100, 0, 0};  // previous page, finished
    const std::uint32_t sent[6] = {0, 0x1100, 0x20001200, 0x100, 0, prog};
    const auto arrived = mailbox_fate_t::arrived, missing = mailbox_fate_t::missing, unknown = mailbox_fate_t::unknown;
    struct Row {
        const char* what;
        std::uint32_t back[6];
        const std::uint32_t* before;
        mailbox_fate_t fate;
    } rows[] = {
        {"in place (waiting or running)", {0, 0x1100, 0x20001200, 0x100, 0, prog}, before, arrived},
        {"finished with a failure", {5, 0x1100, 0x20001200, 0x100, 1, 0}, before, arrived},
        {"finished with success, or all but COMMAND arrived", {0, 0x1100, 0x20001200, 0x100, 0, 0}, before, unknown},
        {"all but STATUS and COMMAND arrived (STATUS of a failed previous command)",
         {0, 0x1100, 0x20001200, 0x100, 1, 0}, before, unknown},
        {"never arrived: the previous command", {0, 0x1000, 0x20001000, 0x100, 0, 0}, before, missing},
        {"partly written", {0, 0x1100, 0x20001000, 0x100, 0, 0}, before, missing},
        {"another command in place", {0, 0x1100, 0x20001200, 0x100, 0, FLASH_CMD_ERASE_SECTOR}, before, missing},
        {"same as the previous command: cannot tell", {0, 0x1100, 0x20001200, 0x100, 0, 0}, sent, unknown},
        {"same as the previous command that failed: cannot tell", {5, 0x1100, 0x20001200, 0x100, 1, 0}, sent, unknown},
        {"same as the previous, but running", {0, 0x1100, 0x20001200, 0x100, 0, prog}, sent, arrived},
    };
    for (const Row& r : rows) EXPECT_EQ(flash_mailbox_fate(sent, r.back, r.before), r.fate) << r.what;
}
