// The debug server's flash programmer: the abstract Flash_program that every flash user
// (command-line operations, the GDB download, the script commands) talks to, and
// Flash_bralt, which programs through a flash-driver image downloaded into target RAM.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "flash_bralt/flash_params.h"
#include "flash_bralt/flash_sectors.h"
#include "processor/processor_base.h"

class Chip_supp;

// The module-wide trace mask (FMK_DEBUG_TRACE as Setup read it) and the "driver checks
// removed" value (FMK_DEBUG_FLASHDRV_NOCHECK), shared by every programmer of the process.
extern std::uint32_t flash_trace_mask;
extern std::uint32_t flash_nocheck;

// Trace categories of the flash programmer.
enum : std::uint32_t {
    FLASH_TRACE_FAIL_DUMP = 0x0001,
    FLASH_TRACE_RATES = 0x0002,
    FLASH_TRACE_START = 0x0004,
    FLASH_TRACE_OPS = 0x0008,
    FLASH_TRACE_COMMANDS = 0x0010,
    FLASH_TRACE_WAIT = 0x0020,
    FLASH_TRACE_BLOCKS = 0x0040,
    FLASH_TRACE_ENTRY = 0x0080,
    FLASH_TRACE_DOWNLOAD = 0x0100,
    FLASH_TRACE_CHANNEL = 0x0200,
    FLASH_TRACE_DESCRIBE = 0x0400,
    FLASH_TRACE_VERIFY = 0x0800,
    FLASH_TRACE_DUMPS = 0x1000,
};
constexpr std::uint32_t FLASH_TRACE_ALWAYS = 0xFFFFFFFFu;  // printed whatever the mask

class Flash_bralt;

extern const char FLASH_ERR_NO_PAGE_SPACE[];  // "Ec: not enough space on target to hold page to program"
extern const char FLASH_ERR_ALIGNMENT[];      // "Ef(6). Flash write - incorrect size or alignment."

// The progress record of one programming request.
struct flash_progress_t {
    Chip_supp* chip = nullptr;
    Flash_bralt* programmer = nullptr;
    char kind = 's';
    const char* unit = "bytes";
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t last_reported = 0;
};

// One programming run through the driver's buffer, used as a ring of page slots.
struct page_channel_t {
    Chip_supp* chip = nullptr;
    Flash_bralt* programmer = nullptr;
    flash_params_t params{};
    std::uint32_t slots = 0;
    std::uint32_t total_pages = 0;
    std::uint32_t sent = 0;
    std::uint32_t flashed = 0;
    std::uint32_t erased = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    const std::uint8_t* cursor = nullptr;
    std::uint32_t remaining = 0;
    bool multi_page = false;
    std::uint32_t erase_quantum = 1;
    std::uint32_t block_start = 0;
    std::uint32_t unused_ms = 0;
    std::uint64_t unused_us = 0;  // waits shorter than a millisecond, added up
};

// Whether a step of the channel (null: none attached) would send a page or report an error.
bool page_channel_has_work(const page_channel_t* c);

// A sector-hash kind with its CRC table.
struct sector_hash_t {
    std::uint32_t kind = 0;
    std::uint32_t table[256] = {};
};
// Runs a target access, and once more when the probe link lost it (no reply, a late or a
// broken one) after the link has been brought back in step. The time the lost attempt and
// the recovery took is added to *lost_us when given, so a command's time-out does not count
// it. A failure that remains names its own cause.
errmsg_t flash_link_retry(Chip_supp* chip, const std::function<errmsg_t()>& access, std::uint64_t* lost_us = nullptr);

void sector_hash_init(sector_hash_t* record, std::uint32_t kind);
std::uint32_t sector_hash(const sector_hash_t& record, const std::uint8_t* data, std::uint32_t length);

extern const char FLASH_ERR_VERIFY_FAILED[];  // "Ef(5). Flash verify operation failed."
extern const char FLASH_ERR_BAD_ADDRESS[];    // "Ef(8). Invalid address for flash operation - not in defined flash."
extern const char FLASH_ERR_NULL_BUFFER[];    // "Ef(51): Flash object programming of NULL buffer"
extern const char FLASH_ERR_MANUAL_VERIFY[];  // "Ef(52): Manual verify of flash content failed"
extern const char FLASH_ERR_INTERRUPTED[];    // "Ef(61): Flash operation interrupted by the user."

// Asked before each erase, program, verify, blank-check or checksum step a flash driver is
// given: when it answers true (the user pressed Ctrl-C or asked the program to end) the step
// is not started and the operation fails with FLASH_ERR_INTERRUPTED. What is done stays
// done, and the driver is still ended as usual. Null (the default): never interrupted.
extern bool (*flash_interrupt_requested)();

class Flash_program : public sector_map_t {
public:
    Flash_program(std::uint32_t region_base, std::uint32_t region_size);
    virtual ~Flash_program();
    Flash_program(const Flash_program&) = delete;
    Flash_program& operator=(const Flash_program&) = delete;

    virtual bool Setup(Chip_supp* chip) = 0;
    virtual errmsg_t FlashStart(Chip_supp* chip, bool already_resident) = 0;
    virtual errmsg_t FlashEraseAll(Chip_supp* chip, bool mass) = 0;
    // length 0xFFFFFFFF: the whole device.
    virtual errmsg_t FlashErase(Chip_supp* chip, std::uint32_t address, std::uint32_t length, bool allow_chip_erase) = 0;
    // written (may be null) is cleared when no sector of the request was programmed.
    virtual errmsg_t FlashProgram(Chip_supp* chip, std::uint32_t address, std::uint32_t length, const std::uint8_t* data,
                                  bool verify, bool* written, bool no_erase) = 0;
    virtual errmsg_t FlashRead(Chip_supp* chip, std::uint32_t address, std::uint32_t length, std::uint8_t* data) = 0;
    virtual errmsg_t FlashBlankCheck(Chip_supp* chip, std::uint32_t address, std::uint32_t length) = 0;
    virtual errmsg_t FlashVerify(Chip_supp* chip, const std::uint8_t* data, std::uint32_t address, std::uint32_t length,
                                 bool* failed, std::uint32_t* first_fail) = 0;
    virtual errmsg_t FlashEnd(Chip_supp* chip) = 0;
    virtual errmsg_t GetParams(flash_params_t* out) = 0;
    virtual bool SectorAt(std::uint32_t address, std::uint32_t* size, std::uint32_t* start, std::uint32_t* index,
                          std::uint32_t* next_rule, std::uint8_t* flag) const;
    virtual bool ForEachSector(sector_visitor_t visitor, void* user) const;

    const char* name = nullptr;          // as the region gave it (not owned)
    std::vector<std::uint8_t> image;     // host copy of the bytes to download
    std::uint8_t word_width = 1;
    bool erased_all = false;
    std::uint32_t mass_erase_min_kb = 0;
    bool no_read_while_programming = false;
    bool program_with_code = false;
    bool self_erase = false;
    bool write_without_compare = false;
    std::uint32_t progress_block_size = 0;
};

class Flash_bralt : public Flash_program {
public:
    static constexpr std::size_t LOG_TEXT_SIZE = 2048;
    static constexpr std::size_t DEVICE_NAME_SIZE = 64;
    static constexpr std::size_t PART_ID_SIZE = 16;
    static constexpr int SAVED_REGS = 21;

    // The third value is kept without further use.
    Flash_bralt(std::uint32_t region_base, std::uint32_t region_size, std::uint32_t unused);
    ~Flash_bralt() override;

    bool Setup(Chip_supp* chip) override;
    errmsg_t FlashStart(Chip_supp* chip, bool already_resident) override;
    errmsg_t FlashEraseAll(Chip_supp* chip, bool mass) override;
    errmsg_t FlashErase(Chip_supp* chip, std::uint32_t address, std::uint32_t length, bool allow_chip_erase) override;
    errmsg_t FlashProgram(Chip_supp* chip, std::uint32_t address, std::uint32_t length, const std::uint8_t* data,
                          bool verify, bool* written, bool no_erase) override;
    errmsg_t FlashRead(Chip_supp* chip, std::uint32_t address, std::uint32_t length, std::uint8_t* data) override;
    errmsg_t FlashBlankCheck(Chip_supp* chip, std::uint32_t address, std::uint32_t length) override;
    errmsg_t FlashVerify(Chip_supp* chip, const std::uint8_t* data, std::uint32_t address, std::uint32_t length,
                         bool* failed, std::uint32_t* first_fail) override;
    errmsg_t FlashEnd(Chip_supp* chip) override;
    errmsg_t GetParams(flash_params_t* out) override;

    virtual bool ChannelWrite(std::uint32_t wait_ms, bool feed, errmsg_t* out);
    // The wait before the next poll of a command that has run for elapsed_us. A poll period
    // the user set (FMK_DEBUG_FLASHPOLL_MS) is the wait, always. Otherwise a command
    // expected to take expected_us (ExpectedUs) is first polled at seven eighths of that
    // time and then densely (a sixty-fourth of it apart) until an eighth past it; otherwise,
    // and after that, the wait is short while the command is young (a page takes a few
    // milliseconds) and grows with its age up to poll_ms, so a poll comes at most about a
    // sixteenth of the command's time late.
    std::uint32_t PollWaitUs(std::uint64_t elapsed_us, std::uint64_t expected_us = 0) const;
    // Waits wait_us with nothing to send, counted as unused transfer time of the channel.
    void ChannelIdle(std::uint32_t wait_us);
    virtual errmsg_t FlashProgramRange(Chip_supp* chip, std::uint32_t address, std::uint32_t length,
                                       const std::uint8_t* data, flash_progress_t* progress, bool verify,
                                       std::uint32_t ignored, bool no_erase);

    // The five description lines (category 0x480).
    void DescribeDriver(const flash_params_t& params);
    // Printers: Log hands the text (kind 0 error or warning, 1 note) to message_cb, or
    // without one writes it to stderr; category FLASH_TRACE_ALWAYS prints whatever the mask.
    void Log(std::uint32_t category, int kind, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void Note(std::uint32_t category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Block-level programming notes: trace bit 0x40, and only through message_cb.
    void BlockNote(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The parameters of the object's own header and descriptor, with GetParams's note on
    // an unknown version.
    errmsg_t DeriveParams(flash_params_t* out);

    // One driver command through the driver's protocol (Part of every operation).
    errmsg_t RunOperation(Chip_supp* chip, driver_message_block_t* block);
    errmsg_t MailboxOperation(Chip_supp* chip, driver_message_block_t* block);
    errmsg_t CallOperation(Chip_supp* chip, driver_message_block_t* block);
    // The failure text of a command that stopped elsewhere or timed out (regs 0-18 or null).
    errmsg_t DecodeFailure(Chip_supp* chip, std::uint32_t command, int timeout_ms, const std::uint32_t* regs);
    // Reads the image back from target RAM and reports where it differs from the file.
    errmsg_t CompareDriverCode(Chip_supp* chip, const char* after_what, bool* mismatch);
    // The register dump (registers 0-20), logged as one text.
    void dump_driver_registers(Chip_supp* chip, bool with_addresses, bool with_exception, int kind,
                               const std::uint32_t* regs);
    errmsg_t read_driver_registers(Chip_supp* chip, bool with_addresses, bool with_exception, int kind);
    // Dump lines of count items of width bytes (4 words, 1 bytes) from address.
    void mem_dump(int kind, const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count, int width = 4);
    // Erasing before programming: BlankCheck first where the driver has it.
    errmsg_t EraseSectors(Chip_supp* chip, std::uint32_t address, std::uint32_t length);
    // Block helpers shared with programming.
    errmsg_t WriteTarget(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    errmsg_t ReadTarget(Chip_supp* chip, std::uint32_t address, std::uint8_t* data, std::uint32_t length,
                        const flash_params_t& params);
    // Host verify of length bytes: a block at region_start gets three attempts, others one;
    // patch_word7: between attempts expected word 7 may take the vector-table checksum
    // (blank checks patch nothing). The caller's data are never changed.
    errmsg_t ManualVerify(Chip_supp* chip, std::uint32_t region_start, std::uint32_t address,
                          const std::uint8_t* expected, std::uint32_t length, bool* failed, std::uint32_t* first_fail,
                          bool patch_word7);
    errmsg_t HostBlankCheck(Chip_supp* chip, std::uint32_t region_start, std::uint32_t start,
                            std::uint32_t sector_count, bool* failed, std::uint32_t* first_fail);
    std::uint32_t MailboxAddr() const { return (header.v2.cache_addr + header.v2.cache_size) & ~1u; }

    // The descriptor copy, parsed; false without one or for an unknown layout.
    bool Descriptor(flash_desc_t* out) const;
    bool HasHeader() const { return header.v2.version != 0; }

    std::uint32_t region_base;
    std::uint32_t region_size;
    std::uint32_t unused_value;
    flash_header_copy_t header{};
    std::vector<std::uint8_t> info;  // descriptor copy; empty when none is loaded
    char device_name[DEVICE_NAME_SIZE] = "";
    std::uint8_t part_id[PART_ID_SIZE] = {};
    std::uint32_t part_id_len = 0;
    std::uint32_t last_rc = 0;
    std::uint32_t last_sector_index = 0;
    std::uint32_t saved_regs[SAVED_REGS] = {};
    // saved_regs hold the core's registers of the last start (a start that failed to read
    // them leaves nothing for the end to write back).
    bool regs_saved = false;
    // The last start got as far as the driver (its image resident and, for a call-style
    // driver, the return breakpoint set): only then has the end a driver to Close or
    // Terminate.
    bool driver_ready = false;
    std::uint32_t driver_xpsr = 0x01000000u;
    int trap_breakpoint = 0;
    prc_state_fn_t saved_state_cb = nullptr;
    prc_message_fn_t message_cb = nullptr;
    std::uint32_t poll_ms = 5;
    // FMK_DEBUG_FLASHPOLL_MS was set (0 stands for 5 ms): every mailbox poll waits exactly
    // poll_ms.
    bool poll_ms_set = false;
    // The mailbox commands that completed, one entry per COMMAND: the last run's PARAM3 and
    // how long it was seen running (at its last poll that found it busy).
    struct command_time_t {
        std::uint32_t command = 0, param3 = 0;
        std::uint64_t us = 0;
    };
    static constexpr unsigned COMMAND_TIMES = 8;
    command_time_t command_times[COMMAND_TIMES] = {};
    // The time a command is expected to run: the last like it (same PARAM3) took that long;
    // one of a smaller count (sectors, pages or bytes in PARAM3) takes about the last run's
    // time per unit; 0 when nothing like it ran yet or the count is larger.
    std::uint64_t ExpectedUs(std::uint32_t command, std::uint32_t param3) const;
    void NoteCommandTime(std::uint32_t command, std::uint32_t param3, std::uint64_t us);
    // Words of target RAM that the next mailbox command leaves for the host (a sector-hash
    // table): read in the same request as each poll of that command, and taken (*filled set)
    // from the poll that sees the command end. MailboxOperation uses it for one command only.
    struct poll_tail_t {
        std::uint32_t address = 0, words = 0;
        std::uint32_t* dest = nullptr;
        bool* filled = nullptr;
    };
    static constexpr std::uint32_t POLL_TAIL_MAX = 64;
    poll_tail_t poll_tail;
    // The six words last written to the mailbox (a lost write is judged against them).
    std::uint32_t mailbox_sent[6] = {};
    bool hash_enabled = false;
    bool first_program_done = false;
    std::uint32_t first_words[2] = {};
    bool errors_as_warnings = false;
    // The error of the last FlashStart when it failed: the driver is not known to run, so
    // until the next start no command reaches it but the end's Close or Terminate, and the
    // operations that need it end at once with this error.
    errmsg_t start_failure = nullptr;
    page_channel_t* channel = nullptr;  // attached while a programming run allows background transfers
    char failure_text[128] = "";

    // Loads the descriptor, name and part ID a dynamic driver publishes through the
    // record at dyn_addr in target memory (done by FlashStart after the driver's Init).
    errmsg_t LoadDynamicInfo(Chip_supp* chip, std::uint32_t dyn_addr);

private:
    errmsg_t StartSteps(Chip_supp* chip, bool already_resident, unsigned* layout_reached);
    errmsg_t StartReset(Chip_supp* chip);
    errmsg_t MailboxStart(Chip_supp* chip, std::uint32_t xpsr, std::uint32_t clock);
    errmsg_t PlausibilityCheck(const flash_params_t& params);
    errmsg_t ReadPlain(Chip_supp* chip, std::uint32_t address, std::uint8_t* data, std::uint32_t length);
    errmsg_t EraseCommand(Chip_supp* chip, std::uint32_t command, std::uint32_t address, std::uint32_t count);
    errmsg_t EraseRange(Chip_supp* chip, const flash_params_t& params, std::uint32_t address, std::uint32_t count);
    void ChannelOpen(page_channel_t* c, Chip_supp* chip, const std::uint8_t* data, std::uint32_t length,
                     std::uint32_t pre_erased_length);
    void ChannelEnd(page_channel_t* c);
    bool ChannelStep(page_channel_t* c, errmsg_t* out);
    errmsg_t EraseAhead(page_channel_t* c);
    errmsg_t ProgramAligned(Chip_supp* chip, std::uint32_t address, std::uint32_t length, page_channel_t* c,
                            flash_progress_t* progress);
    // A channel over the range, attached while the driver works when it allows background
    // transfers; with erase set, EraseSectors(address, erase_length) runs first with the
    // channel attached, so page data goes to the target while the start's sectors erase.
    errmsg_t RunChannel(Chip_supp* chip, std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t pre_erased, flash_progress_t* progress, const flash_params_t& params,
                        bool erase = false, std::uint32_t erase_length = 0);

public:
    void Progress(flash_progress_t* progress, char kind, std::uint32_t address, std::uint32_t bytes);
    void VLog(std::uint32_t category, int kind, const char* format, va_list args);
};

// Loads a driver file into a constructed programmer and runs Setup (see flash_image.cpp).
errmsg_t VendorFlashInit(Chip_supp* chip, Flash_bralt* object, const char* name, const char* path,
                         std::uint32_t* load_addr, std::uint64_t* ram_footprint, std::uint32_t* total_sectors);

// What the flash-area factory does for a new programmer: construct it over the region,
// copy the chip's message callback, load the driver and derive its parameters. The
// object is returned also when the driver is unusable; *params_result holds GetParams's
// answer.
Flash_bralt* flash_program_create(Chip_supp* chip, const char* name, const char* path, std::uint32_t region_base,
                                  std::uint32_t region_size, errmsg_t* params_result);
