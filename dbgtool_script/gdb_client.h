// The in-process GDB client of dbgtool's scripts: one call per packet kind runs the GDB
// server's own handler on the program's server object, as the packet processor would after
// parsing the packet, and decodes the reply. The server keeps its session state across
// the call (reply buffer, cursor, error text and sender are restored), so a later GDB
// session sees nothing of the script's conversation except the target and the state flags.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dbgtool_script/gdb_reply.h"

class Chip_supp;
class Gdb_sp_rem;

// One row of a register table (the last row has id -1).
struct regtab_entry_t {
    const char* name;
    int id;    // the GDB register number
    int size;  // bytes
};

// The switches of `cm.gdb.ctrl`, by byte.
enum { GDBC_LOG_ISSUE = 0, GDBC_LOG_MSGS = 1, GDBC_LOG_ERRORS = 2 };

// Bytes of the text buffer behind string results (and its terminating NUL).
constexpr std::size_t GDBC_RESULT_SIZE = 0x40000;
// The register block of `g` and `G`: r0-r15 in words 0-15, xPSR in word 41.
constexpr int GDBC_REG_WORDS = 42;
constexpr int GDBC_XPSR_WORD = 41;
// The piece size of the paged memory calls.
constexpr std::uint32_t GDBC_PAGE = 4096;

struct gdb_client_t {
    Gdb_sp_rem* server = nullptr;
    std::uint8_t ctrl[3] = {0, 0, 0};
    // Log lines and the unconditional messages (text ends in a newline), and where the
    // failure text of a call goes; either may be null.
    void (*message)(void* context, const char* text) = nullptr;
    void* message_context = nullptr;
    void (*set_error)(const char* text) = nullptr;
    // The payload of the last handler call and the cursor over it.
    std::unique_ptr<char[]> reply;
    std::size_t reply_length = 0;
    GdbReply cursor;
};

// Texts of the client's own failures.
extern const char GDBC_ERR_REG_UNKNOWN[];    // "register ID is unknown"
extern const char GDBC_ERR_REG_TOO_LARGE[];  // "register size is too large to read"
extern const char GDBC_ERR_REG_NO_DATA[];    // "no data returned when reading register"
extern const char GDBC_ERR_REG_BAD_HEX[];    // "non-hex or wrong size hex data returned"
extern const char GDBC_ERR_BAD_REPLY[];      // a reply the call cannot decode
extern const char GDBC_ERR_DATA_ABORT[];     // "Ee(24). Data abort on memory access."

// Attaches the client to a server object and makes its reply buffer; false when that
// cannot be allocated.
bool gdbc_init(gdb_client_t& c, Gdb_sp_rem* server);
// Hands the chip to the server object when it does not work on it yet.
void gdbc_set_chip(gdb_client_t& c, Chip_supp* chip);
// Sets the failure text as every call does on failure (through set_error).
void gdbc_fail(gdb_client_t& c, const char* text);

// The failure text of a memory call: the server's bare data-abort mark "!!" becomes the
// chip's last access error text, or GDBC_ERR_DATA_ABORT when the chip has none.
const char* gdbc_memory_error(const gdb_client_t& c, const char* error);

// The register table kind (1-4) of a chip, and the table of a kind.
int gdbc_reg_kind(const Chip_supp* chip);
const regtab_entry_t* gdbc_reg_table(int kind);
// The table of the server's chip (kind 4 without a chip); the row of an id, or null.
const regtab_entry_t* gdbc_regtab(const gdb_client_t& c);
const regtab_entry_t* gdbc_reg_find(const regtab_entry_t* table, std::int64_t id);

bool gdbc_read_regs(gdb_client_t& c, std::uint32_t* block);
bool gdbc_write_regs(gdb_client_t& c, const std::uint32_t* block);
bool gdbc_read_reg(gdb_client_t& c, std::int64_t id, std::uint8_t* buffer, int size);
bool gdbc_write_reg(gdb_client_t& c, std::int64_t id, const std::uint8_t* value, int size);
bool gdbc_read_mem(gdb_client_t& c, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
bool gdbc_write_mem(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
bool gdbc_write_bin(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
// Pieces that never cross a GDBC_PAGE boundary; stops at the first failure.
bool gdbc_read_mem_paged(gdb_client_t& c, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
bool gdbc_write_mem_paged(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
// code 'c', 's', 'C' (vCont), 'R' or 'S' (vStopped); address -1: none.
bool gdbc_run(gdb_client_t& c, char code, const char* name, std::int64_t address);
bool gdbc_stop_reason(gdb_client_t& c, char* buffer, std::size_t size, std::size_t* n);
bool gdbc_break_watch(gdb_client_t& c, char code, std::uint32_t kind, std::uint32_t address, std::uint32_t length);
bool gdbc_extended(gdb_client_t& c);
// value and name may be null (the opening qSymbol).
bool gdbc_symbol(gdb_client_t& c, const std::int64_t* value, const char* name, std::size_t name_length);
bool gdbc_non_stop(gdb_client_t& c, bool on);
// code 'k', 'D' or 'K' (vKill).
bool gdbc_terminate(gdb_client_t& c, char code, std::uint64_t thread_id);
bool gdbc_attach(gdb_client_t& c, std::uint64_t thread_id);
bool gdbc_flash_erase(gdb_client_t& c, std::uint32_t address, std::uint32_t size);
bool gdbc_flash_write(gdb_client_t& c, std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
bool gdbc_flash_done(gdb_client_t& c);
// The documents into buffer (GDBC_RESULT_SIZE bytes, NUL-terminated); n := their length.
bool gdbc_memory_map(gdb_client_t& c, char* buffer, std::size_t* n);
bool gdbc_target_xml(gdb_client_t& c, char* buffer, std::size_t* n);
bool gdbc_supported(gdb_client_t& c, char* buffer, std::size_t size, std::size_t* n);
// The monitor command's output (empty for "OK") into buffer, NUL-terminated.
bool gdbc_monitor(gdb_client_t& c, const char* text, std::size_t length, char* buffer, std::size_t size,
                  std::size_t* n);

// The decoding steps of the calls, over a reply the cursor stands on; each reports its
// own messages and gives false when the reply does not decode.
bool gdbc_decode_regs(gdb_client_t& c, GdbReply& r, std::uint32_t* block);
// 'l' and escaped binary; name: the packet in the messages. buffer holds size bytes,
// of which one is kept for the terminating NUL.
bool gdbc_decode_transfer(gdb_client_t& c, const char* name, GdbReply& r, char* buffer, std::size_t size,
                          std::size_t* n);
bool gdbc_decode_monitor(gdb_client_t& c, GdbReply& r, char* buffer, std::size_t size, std::size_t* n);
// The rest as text (stop reason, supported features), NUL-terminated.
bool gdbc_decode_text(gdb_client_t& c, const char* name, const char* description, GdbReply& r, char* buffer,
                      std::size_t size, std::size_t* n);

// The server object's state flags as `cm.gdb.state` shows them.
struct gdbc_state_t {
    bool gdb_thinks_run;
    bool stopped;
    bool kill_req;
    bool in_fake_stop;
    bool caching;
};
bool gdbc_state(const gdb_client_t& c, gdbc_state_t* state);
// The server's target-information report into buffer (size bytes, NUL-terminated).
// 1: written; 0: the report failed; -1: the server has no report function.
int gdbc_target_info(gdb_client_t& c, char* buffer, std::size_t size);
