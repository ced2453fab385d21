// The GDB Remote Serial Protocol server object: one per process, holding the protocol
// state of a GDB session, its log switches and the sender through which replies go out.
// The session loop feeds it received bytes; the packet table (gdb_packets.cpp) maps each
// packet to one of the handlers below, which work on the chip object.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "gdb_remote/gdb_monitor.h"

class Chip_supp;
class Flash_program;
class Gdb_sp_rem;
class IRTOS;
struct RtosSymbolList;
struct reg_overlay_t;
class MemReadCache;
typedef const char* errmsg_t;

// The GDB server's numbered texts; each exists once and callers compare by identity.
extern const char GDB_ERR_UNKNOWN[];         // "Eg(01): Unknown GDB remote command."
extern const char GDB_ERR_RUNNING[];         // "Eg(02). Illegal GDB remote command when target is executing."
extern const char GDB_ERR_DIGIT[];           // "Eg(03). Invalid digit in GDB remote command."
extern const char GDB_ERR_SEPARATOR[];       // "Eg(04). Invalid separator in GDB remote command."
extern const char GDB_ERR_HEX[];             // "Eg(05). Invalid X characters in GDB remote command."
extern const char GDB_ERR_EXTRA[];           // "Eg(06). Extra characters in GDB remote command."
extern const char GDB_ERR_LENGTH_MISMATCH[]; // "Eg(07). Specified length and data length do not match ..."
extern const char GDB_ERR_TARGET[];          // "Eg(08). Unknown target error."
extern const char GDB_ERR_FAKE_STOP_PC[];    // "Eg(09). Cannot set PC in fake-stop mode."
extern const char GDB_ERR_READ_LENGTH[];     // "Et:97: Length exceeds maximum in memory read command.\n"
extern const char GDB_ERR_WRITE_LENGTH[];    // "Et:98: ..."
extern const char GDB_ERR_NO_REGISTER[];     // "Et:99: Register not present in this MCU's ..."
extern const char GDB_ERR_PSEUDO_ADDRESS[];  // "Et:96: Pseudo-address (0xFFFFFFxx) for EXC_RETURN ..."
extern const char GDB_ERR_NONSTOP_DIGIT[];   // "Et:88: Either '0' or '1' expected in GDB request.\n"
extern const char GDB_ERR_THREAD_DIED[];     // "Nf: registers requested after thread died"
extern const char GDB_ERR_BAD_DATA[];        // "Eg(10). Register or data length invalid in GDB remote command."
extern const char GDB_ERR_NO_EVENT_LIST[];   // "Eg(11). Vector catch packet without an event list ..."
extern const char GDB_ERR_BW_FIELDS[];       // "Eg(21). Break/watch packet without its address and kind or length."
extern const char GDB_ERR_BW_KIND[];         // "Eg(22). Breakpoint kind must be 2, 3 or 4."
extern const char GDB_ERR_BW_ADDRESS[];      // "Eg(23). No break- or watchpoint can be set at this address."
extern const char GDB_ERR_BW_LENGTH[];       // "Eg(24). Watch length must be a power of two, ..."
extern const char GDB_ERR_UNKNOWN_THREAD[];  // "Et:39: Unknown thread ID selected\n"
extern const char GDB_ERR_THREAD_NOT_CURRENT[];  // "Et:40: Thread ID is not current\n"
extern const char GDB_ERR_QP_LENGTH[];       // "Et:94: Bad packet length in qP packet from GDB.\n"
extern const char GDB_ERR_NOT_DOWNLOADED[];  // "Nf: stop status requested before code downloaded"
extern const char GDB_ERR_MISSING_FLASH[];   // "Eg(10). Attempt to load into missing flash area."
extern const char GDB_ERR_UNKNOWN_Q[];       // "Ep:02: Unknown q request"
extern const char GDB_ERR_MONITOR_FORM[];    // "Et: Invalidly formed command" (monitor "error")
extern const char GDB_DATA_ABORT[];          // "!!": a data abort, answered E22 without a log line
extern const char GDB_ERR_DOWNLOAD_MEMORY[];  // "Et:89: Unable to allocate memory for download.\n"
extern const char GDB_ERR_OUTSIDE_FLASH[];    // "Et:90: Download into location outside Flash.\n"
extern const char GDB_ERR_INVALID_FLASH[];    // "Et:91: Download into invalid Flash location.\n"
extern const char GDB_ERR_NO_FILEIO[];        // "Eg(26). File-I/O reply without a request outstanding."

// One row of the packet table.
struct GdbPacketEntry {
    typedef bool (Gdb_sp_rem::*handler_t)(char command, int32_t a, uint64_t v, uint32_t count,
                                          const uint8_t* data);
    char letter;
    char code;                      // 0 for a single-letter packet
    uint8_t refused_while_running;
    uint8_t keeps_flash_driver;
    uint8_t replies_later;
    const char* args;               // argument template
    handler_t handler;              // null: the packet is answered as unknown
    const char* long_name;          // the rest of the name after the letter, or null
    const char* description;
};

// The 40 records and the closing record (letter 0).
extern const GdbPacketEntry gdb_packet_table[];
constexpr int GDB_PACKET_COUNT = 40;

// One optional feature of the qSupported reply: offered while the packet table's row of
// (letter, long_name) has a handler; known_core_only keeps it to the Cortex-M parts whose
// description the server knows. The table closes with a null text.
struct GdbFeature {
    const char* text;
    char letter;
    const char* long_name;
    bool known_core_only;
};
extern const GdbFeature gdb_feature_table[];
// True when the packet table's row of that letter and long name has a handler.
bool gdb_packet_has_handler(char letter, const char* long_name);
// The packet table's row of a packet: its letter and, for a long packet, the rest of its
// name (null for a one-letter packet). Null when the table has no such row.
const GdbPacketEntry* gdb_packet_find(char letter, const char* long_name);

class Gdb_sp_rem {
public:
    // Writes reply bytes; true when all were written.
    typedef bool (*sender_fn_t)(const char* bytes, std::size_t length);
    typedef GdbPacketEntry::handler_t handler_t;

    static constexpr std::size_t REPLY_SIZE = 131072;
    static constexpr std::size_t WORK_SIZE = 131072;
    static constexpr std::size_t STOP_TEXT_SIZE = 259;
    static constexpr std::uint32_t MEM_READ_MAX = 16384;
    // The largest packet GDB may send (qSupported PacketSize): a whole MEM_READ_MAX write.
    static constexpr std::uint32_t PACKET_SIZE = 0x4000;
    static constexpr int GIVE_UP_POLLS = 50;
    static constexpr int STEP_POLL_LIMIT = 4999;
    static constexpr std::uint32_t TRACE_RAW = 0x100000;
    static constexpr std::uint32_t TRACE_MEMORY = 0x4000;
    static constexpr std::uint32_t NO_ADDRESS = 0xFFFFFFFFu;

    Gdb_sp_rem();
    ~Gdb_sp_rem();
    Gdb_sp_rem(const Gdb_sp_rem&) = delete;
    Gdb_sp_rem& operator=(const Gdb_sp_rem&) = delete;

    // Stores the sender and clears comm_lost.
    void SetSender(sender_fn_t fn);
    // Each session brings a new chip object: the read cache drops every line.
    void SetProcessor(Chip_supp* chip);
    void SetFileIo(void* handler) { fileio = handler; }
    // Sets the four log switches from a --debug level 0..4 (level 0 clears them all).
    void SetDebugLevel(int level);

    // Received bytes (the buffer holds one byte beyond *length). True: dealt with, the
    // caller empties its buffer; false: no complete packet yet.
    bool MsgProcessCmd(char* buffer, std::size_t* length);
    bool ParseAndCall(const GdbPacketEntry* entry, const char* text, std::size_t length, char command);
    bool ReplyAppend(int kind, std::uint64_t n, const char* text);
    void SendPacket(const char* text, bool with_ack);
    void LogIf(std::uint8_t on, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The flash writer (gdb_flash_write.cpp), shared by the GDB download and the
    // command-line load. FlashWriteImage writes image_bytes bytes of image at image_start
    // area by area and leaves image_bytes 0; the image buffer is only read.
    errmsg_t FlashWriteImage(bool mass_allowed);
    errmsg_t FlashWriteRegion(Chip_supp* chip, Flash_program* program, std::uint32_t address, std::uint32_t length,
                              const std::uint8_t* data, bool mass_allowed, bool mass_requested);
    // match: flash already holds the bytes (never set when comparing is switched off).
    errmsg_t FlashMatches(Chip_supp* chip, Flash_program* program, std::uint32_t address, std::uint32_t length,
                          const std::uint8_t* data, const char* prefix, bool* match);

    // In-process use of one handler: the payload (NUL-terminated, at most out_size - 1
    // bytes) goes into out and its length into *out_length (the payload may hold NUL
    // bytes), the failure text into *error. The caller is the other end of the
    // conversation: no sender, and communication is not lost during the call. The
    // session's reply buffer, cursor, error_text, sender and comm_lost are as they were
    // afterwards. True when the handler succeeded.
    bool CallHandler(handler_t handler, char command, int32_t a, uint64_t v, uint32_t count,
                     const uint8_t* data, char* out, std::size_t out_size, const char** error,
                     std::size_t* out_length = nullptr);
    // True when the packet processor would refuse the row's packet now: the row is refused
    // while the target runs, and it runs (a started flash driver running the core for a
    // flash packet is not the application running; a faked stop and attach mode serve).
    bool RefusedWhileRunning(const GdbPacketEntry* entry) const;
    // In-process use of a packet-table row as the processor applies it: refused with
    // GDB_ERR_RUNNING while the target runs, else the row's handler through CallHandler.
    bool CallPacket(const GdbPacketEntry* entry, char command, int32_t a, uint64_t v, uint32_t count,
                    const uint8_t* data, char* out, std::size_t out_size, std::size_t* out_length,
                    const char** error);

    // Handlers (command character, A, V, count, data).
    bool CmdRegisters(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdRegister(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdMemory(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdWriteBinary(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdRunControl(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdStopStatus(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdExtended(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdNonStop(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdTerminate(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdFileIoReply(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    // Z/z: break- and watchpoints (types 0-4) from GDB; vector catches (5-11) and the
    // cycle counter (12-21) from the monitor commands, which pass the event list as data.
    bool CmdBreakWatch(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdSupported(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    // Target information and flash download (gdb_target_info.cpp, gdb_flash_download.cpp).
    bool CmdTargetXml(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdMemoryMap(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdOffsets(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdTraceStatus(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    // 'E' vFlashErase (A address, V length), 'W' vFlashWrite (A address, data), 'D' vFlashDone.
    bool CmdFlash(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    // Appends the window [offset, offset + length) of a qXfer document: "m" and the slice
    // while more follows, "l" and the rest (possibly nothing) at the end; escaped binary.
    bool ReplyWindow(const std::string& document, std::uint32_t offset, std::uint64_t length);
    // The sizes of all flash areas added up.
    std::uint64_t FlashAreasTotal();
    // qRcmd: one monitor line (gdb_monitor.cpp).
    bool CmdMonitor(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);

    // Monitor commands: the three layers (server, counter/catch, processor and probe), the
    // server's own commands (true when the text was one of them), and the reply of a
    // command: console text, or standard error and "OK" with mi_mode; a reply too large
    // for one packet goes out as "O" packets followed by "OK".
    bool MonitorDispatch(const char* text, std::size_t length);
    bool MonitorCommand(const char* text);
    void MonitorReply(const char* text, std::size_t length);
    void MonitorText(const char* text);
    // Thread packets (qC, H, T, vAttach, vStopped, qfThreadInfo/qsThreadInfo,
    // qThreadExtraInfo, qP) and the qSymbol dialogue.
    bool CmdCurrentThread(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdSetThread(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdThreadAlive(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdThreadInfo(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdThreadExtraInfo(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdThreadNames(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdStopped(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdAttach(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    bool CmdSymbol(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data);
    // The stop text (without '$') and the PC, SP and xPSR of the selected thread.
    bool AttachReply(const char* stop);
    // qSymbol: a name GDB resolved (hex, either case) goes into every entry of that name.
    void StoreSymbol(std::uint32_t address, const std::uint8_t* hex_name, std::uint32_t length);
    // qSymbol: ask for the next name, or end the dialogue and select the RTOS kind.
    bool SelectRtos();
    void BuildSymbolList();
    // The awareness object of a kind (1, 4, 5, 6), else null.
    IRTOS* RtosObject(std::uint32_t kind) const;
    // ResetState of the selected kind's object (after a download or restart).
    errmsg_t RtosResetState();
    // Target RAM is about to change: ends the flash program and forgets the resident driver.
    errmsg_t EndFlashProgram();

    errmsg_t CheckPseudoAddress(std::uint32_t address, std::uint64_t length);
    errmsg_t Restart();
    void Interrupt();
    // One poll while running; false when the stop was found and reported.
    bool PollStatus(std::uint8_t* stopped);
    const char* FormatStopReply(const char* letter, const char* signal, const char* format = nullptr, ...)
        __attribute__((format(printf, 4, 5)));

    bool ThreadsAllowed() const;
    std::uint32_t ActiveRtosKind() const;
    bool RtosIsReady() const;
    std::uint32_t ReadyRtosKind() const;

    uint8_t mi_mode = 0;           // --mi: monitor output logged and answered "OK"
    uint8_t console = 0;           // monitor console switch
    uint8_t comm_lost = 1;         // communication with GDB lost; cleared by SetSender
    const char* error_text = nullptr;  // failure text of the packet in hand; null = none
    uint8_t args_missing = 0;      // the packet in hand lacks a field its template requires
    uint8_t running = 0;           // started by a run-control packet; stop reply owed
    uint8_t fake_stopped = 0;
    uint8_t restarted = 0;
    // The note that a restart without an image address resets through the vector table has
    // been written (it is written once).
    uint8_t vector_reset_noted = 0;
    uint8_t fakestop = 0;
    uint8_t kill_requested = 0;
    uint8_t cache_reads = 0;       // --cache ena: target reads go through the read cache
    MemReadCache* mem_cache = nullptr;  // 4 lines, owned; used only with cache_reads
    Chip_supp* processor = nullptr;
    void* fileio = nullptr;
    uint8_t has_run = 0;
    uint8_t fileio_active = 0;
    // Flash-download state.
    uint64_t elapsed = 0;
    uint8_t mass_erase = 0;
    uint32_t image_capacity = 0;
    uint32_t image_bytes = 0;
    uint32_t image_start = 0;
    uint32_t image_next = 0;
    uint8_t* image = nullptr;
    uint64_t download_total = 0;   // bytes received by vFlashWrite in this process
    uint32_t load_kind = 0;        // 0 none, 1 flash download committed, 2 RAM download by X
    uint32_t load_lowest = NO_ADDRESS;
    uint32_t entry_point = NO_ADDRESS;
    uint8_t pc_write_pending = 1;
    uint8_t kill_server = 0;       // --kill-server: no new session after this one
    uint8_t nonstop = 0;
    uint8_t nonstop_after_kill = 0;
    uint8_t multiprocess = 0;
    uint8_t rtos_ready = 0;
    uint32_t rtos_kind = 0;
    uint64_t selected_thread = 0;
    target_report_fn_t target_report = nullptr;  // installed by main
    sender_fn_t sender = nullptr;
    char* reply_cursor = nullptr;
    char* reply_buffer = nullptr;  // REPLY_SIZE bytes
    FILE* log_stream = nullptr;    // null = standard error
    uint8_t log_comms = 1;         // --debug levels 1..4 set the first n switches
    uint8_t log_target = 0;
    uint8_t log_parse = 0;
    uint8_t log_commands = 0;
    uint8_t progress = 0;          // -g: progress lines of GDB flash downloads
    char stop_text[STOP_TEXT_SIZE] = "";
    uint8_t symbols_done = 0;
    // RTOS awareness: one object per class (owned) and their symbol lists in the order
    // FreeRTOS, ThreadX, Zephyr, Ulmo.
    IRTOS* rtos_freertos = nullptr;
    IRTOS* rtos_threadx = nullptr;
    IRTOS* rtos_zephyr = nullptr;
    IRTOS* rtos_ulmo = nullptr;
    static constexpr int MAX_SYMBOL_LISTS = 4;
    RtosSymbolList* symbol_lists[MAX_SYMBOL_LISTS] = {};
    int symbol_list_count = 0;

    // FMK_DEBUG_TRACE as read at construction.
    std::uint32_t trace = 0;
    // Length of the last packet sent, for a resend on '-'.
    std::size_t last_sent = 0;
    char last_first = 0;
    // Process-wide stop-poll memory.
    int give_up_count = 0;
    int step_count = 0;
    errmsg_t last_poll_error = nullptr;

private:
    bool Send(const char* bytes, std::size_t length);
    bool SendMinus();
    void SendError();
    char* ReplyEnd() const { return reply_buffer + REPLY_SIZE - 4; }
    bool ReadRegs(std::uint32_t* regs);
    // The three flash-download packets, and growth of the image buffer to hold needed bytes.
    bool FlashErasePacket(std::uint64_t length);
    bool FlashWritePacket(std::uint32_t address, std::uint32_t count, const std::uint8_t* data);
    bool FlashDonePacket();
    bool ImageReserve(std::uint64_t needed, std::uint32_t sector_size);
    errmsg_t MemoryWrite(std::uint32_t address, std::uint32_t length, const std::uint8_t* bytes);
    bool StepOrContinue(char c, std::uint64_t v, std::uint32_t count);
    bool BreakWatchMonitor(char c, std::uint32_t value, std::uint32_t type, const char* list);
    void RegisterModify(const char* text);
    void RegisterDisplay(const std::string& arg);
    // The thread selection rule of g, G, p and P: true with the RTOS object and control
    // block when the selected thread is a saved context, not the running core.
    bool StackedThread(IRTOS** rtos, std::uint32_t* tcb);
    // The register rule of p, P and the register monitor commands: true with the RTOS
    // object and control block when register reg (the thread numbering of the RTOS
    // layer) of the selected thread is kept in its saved context. False when the register
    // is the running core's; then *no_context is set when the selected thread is not the
    // running one and the register belongs in every saved context (r0-r15, xPSR) but that
    // context cannot be placed: it is not to be served by the running thread instead.
    bool SavedThreadRegister(int reg, IRTOS** rtos, std::uint32_t* tcb, bool* no_context);
    // The saved context of the selected thread as values for a core-register dump, or none
    // when the selected thread is the running one.
    std::unique_ptr<reg_overlay_t> ThreadOverlay();
    bool ReplyRegister(const std::uint32_t* words, int size);
    uint8_t* work = nullptr;       // WORK_SIZE bytes: decoded arguments
    uint8_t* mem_buffer = nullptr; // MEM_READ_MAX bytes: memory read data
};

// The qSupported reply: the packet size and every feature whose packet has a handler; the
// features of known cores only with full.
std::string gdb_supported_reply(bool full);
// The qSupported reply when it is the same whatever the core; empty when the core decides.
std::string gdb_supported_early_reply();
// The target description for the chip's CPU family and part; false (and empty) when no
// description applies.
bool gdb_target_xml(const Chip_supp* chip, std::string* out);
// The width in bytes of every register number the chip's target description declares (0 for
// a number it does not have); false when no description applies to the chip.
constexpr int GDB_DESC_REGNUMS = 128;
bool gdb_register_widths(const Chip_supp* chip, std::uint8_t widths[GDB_DESC_REGNUMS]);
// The memory map: flash areas by sector rule, ROM and RAM regions.
void gdb_memory_map(Chip_supp* chip, std::string* out);

// The process's one GDB server object.
extern Gdb_sp_rem gdb_server;
