// The debug server's option records: the requested operation, the session and output
// switches, the chip connection parameters and the process-wide configuration record that
// every later layer reads. The command-line parser that fills them is qorstub's
// (gdb_stub_exe/option_parse.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "stub_base/dir_path.h"
#include "stub_base/fd_map.h"

struct flash_regions_t;

// Operation codes (flash_request_t::operation).
enum : int {
    OP_GDB_SERVER = 0,
    OP_MASS_ERASE = 1,
    OP_ERASE = 2,
    OP_LOAD = 3,
    OP_LOAD_EXEC = 4,
    OP_LOAD_PARTIAL = 5,
    OP_MASS_LOAD = 6,
    OP_MASS_LOAD_EXEC = 7,
    OP_BLANK_CHECK = 8,
    OP_VERIFY = 9,
    OP_DUMP = 10,
    OP_CONNECT = 11,
    OP_REGIONS = 12,
    OP_SCRIPT = 13,
};

// The constants that tell the two programs apart. The library holds the qorstub values;
// dbgtool's main replaces them before anything else runs.
struct stub_build_t {
    int default_operation;      // 0 qorstub, 13 dbgtool
    const char* opts_env;       // QORSTUB_OPTS / DBGTOOL_OPTS
    const char* flashdir_env;   // QORSTUB_FLASHDIR / DBGTOOL_FLASHDIR
};
extern stub_build_t stub_build;

constexpr int STUB_ARGV_MAX = 32;           // program name, options-variable words, arguments
constexpr std::size_t STUB_OPTS_ENV_MAX = 127;
constexpr std::size_t EFFECTIVE_OPTIONS_SIZE = 1000;  // buffer; at most 999 characters
constexpr uint32_t ROMSTALL_DEFAULT_ADDRESS = 0x40000040u;

struct flash_request_t {
    int operation = 0;
    const char* file = nullptr;
    uint32_t base = 0xFFFFFFFFu;
    uint32_t size = 0xFFFFFFFFu;
    const char* area = nullptr;
    bool rst = false;
    flash_regions_t* regions = nullptr;
};

struct run_methods_t {
    const char* preconnect_script = nullptr;
    const char* connect_reset = nullptr;
    const char* connect_script = nullptr;
    const char* flash_run = nullptr;
    const char* reset_script = nullptr;
    const char* ram_run = nullptr;
    const char* flash_driver_reset = nullptr;
};

struct stub_request_t {
    const char* err_file = nullptr;
    const char* log_file = nullptr;
    int debug_level = 0;
    bool help = false;
    bool echo_args = false;
    bool version_only = false;
    bool info_paths = false;
    bool info_romdevs = true;
    bool info_roms = false;
    bool part_default_added = false;
    bool no_x_bin = false;
    bool flash_default_added = false;
    bool no_flash_dir_default = false;
    bool local_io = false;
    bool hard_reset = false;
    bool packed = true;
    run_methods_t run_methods;
    int iowait = -1;
    fd_map_entry_t fd_map[FD_MAP_SLOTS] = {};
};

struct chip_params_t {
    bool progress = false;
    int log_progress = -1;
    bool is_mi = false;
    bool kill_server = false;
    bool cache_enable = false;
    const char* emu_match = nullptr;
    int emu_idx = -1;
    int swv_port = 0;
    int clock_khz = 0;
    int clock_pllkhz = 0;
    int reset_hold = 50;
    int reset_delay = 0;
    bool connect_reset = false;
    int flash_protect[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

// The one configuration record of the process. Owns its two directory lists (and the
// default part directory text) for as long as it lives.
struct Gdb_remote {
    const char* package = nullptr;
    const char* vendor = nullptr;
    const char* driver = nullptr;
    const char* flash_driver = nullptr;
    const char* support_library = nullptr;
    const char* cachelib = nullptr;
    DirPath* flash_dirs = nullptr;
    DirPath* part_dirs = nullptr;
    const char* preconnect_script = nullptr;
    const char* connect_script = nullptr;
    const char* reset_script = nullptr;
    int dap_stride = 1;
    int core_index = -2;
    int probe_handle = 0;
    const char* probe_serial = nullptr;
    int operation = 0;
    const char* connect_reset = nullptr;
    const char* flash_run = nullptr;
    const char* ram_run = nullptr;
    const char* flash_driver_reset = nullptr;
    bool vector_catch = false;
    const char* wire = nullptr;
    bool attach = false;
    bool connect = false;
    bool vtref_track = false;
    bool rtos_given = false;
    bool rtos_on = false;
    bool packed = true;
    bool flash_hashing = true;
    uint32_t romstall_address = 0;
    uint32_t romstall_delay = 0;
    int speed_khz = 0;
    int reset_hold = 0;
    int reset_delay = 0;
    int pellow_port = -1;
    uint32_t ap_index_limit = 0;

    Gdb_remote() = default;
    Gdb_remote(const Gdb_remote&) = delete;
    Gdb_remote& operator=(const Gdb_remote&) = delete;
    ~Gdb_remote();

    // Creates both lists (separator '/', list separator ':', 16 entries), dropping any
    // lists held before.
    void CreateDirLists();
    // The *_FLASHDIR value as one entry (not split at ':'), else <exe dir>/Flash.
    void AddDefaultFlashDir();
    // --flash-dir: null adds nothing; "" adds the default here and returns true.
    bool AddFlashDir(const char* text);
    // The canonical directory of the executable.
    void AddDefaultPartDir();
    // -x: the same rules as AddFlashDir with the part list.
    bool AddPartDir(const char* text);

    char* default_part_dir = nullptr;  // owned heap text behind the part-list default
};
