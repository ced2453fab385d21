// Memory access through one MEM-AP: the first base of every processor object. It owns the
// probe interface, picks and powers the core's access port at connect, keeps CSW and TAR
// state, and turns word and block transfers into DP/AP traffic bounded by the DAP stride.
#pragma once
#include <cstddef>
#include <cstdint>

#include "processor/emu_if.h"

struct Gdb_remote;

// The numbered texts of the layer; each exists once and callers compare by identity.
extern const char MEM_ERR_NO_CORE_AP[];      // "Em(01). Cannot find MEM-AP selected by core index (check target power)"
extern const char MEM_ERR_NOT_SELECTED[];    // "Em(02). No MEM-AP is selected by core index."
extern const char MEM_ERR_IN_PROGRESS[];     // "Em(03). Transaction in progress - must finish."
extern const char MEM_ERR_NO_POWER[];        // "Em(04). Cannot provide power to DAP bus."
extern const char MEM_ERR_OVERRUN[];         // "Em(06). Overrun memory transaction buffer."
extern const char MEM_ERR_BAD_ACK[];         // "Em(07). Invalid ACK returned from DP access."
extern const char MEM_ERR_ALIGNMENT[];       // "Em(08). Invalidly aligned address or size for read/write."
extern const char MEM_FMT_ACCESS_FAULT[];    // "Em(12). Target rejected debug access at location 0x%08X"
extern const char MEM_FMT_DP_LOST[];         // "Em(17). Debug port inaccessible after access at location 0x%08X"
extern const char MEM_ERR_STRIDE_ALIGN[];    // "Em(18). Address provided to determine DAP transfer address stride not properly aligned."
extern const char MEM_ERR_DAP_COMMS[];       // "Em(19). Communications with DAP fails - is probe connected to a target?"
// Probe states that the connect refuses.
extern const char MEM_ERR_NOT_RESET[];       // "Ee(40). Connected to emulator but not reset."
extern const char MEM_ERR_PROBE_IN_ERROR[];  // "Ee(41). Connected to emulator but now in error state."

// Size code 1 (byte), 2 (halfword) or 4 (word) fits the address; anything else fails.
errmsg_t mem_check_alignment(std::uint32_t address, unsigned size);

// AP identification: true for an IDR that names a memory access port.
bool mem_ap_idr_is_mem(std::uint32_t idr);

// Transfer events: code 17 = verify mismatch (address, value read, item size).
typedef void (*mem_event_fn_t)(int code, std::uint32_t address, int* value, int size);

class Mem_ap : public DpAp_types {
public:
    static constexpr unsigned QUEUE_RECORDS = 1024;
    static constexpr unsigned SIZED_RUN_MAX = 1024;      // transfers per repeated request, sized mode
    static constexpr unsigned WORD_ONLY_RUN_MAX = 256;   // words per repeated request, word-only mode
    // Runs of at most this many transfers go on the transfer queue behind their TAR write
    // (one DAP_Transfer on the probe) instead of as a repeated request.
    static constexpr unsigned SHORT_RUN_MAX = 8;
    static constexpr int OVERRUN_PASSES = 8;
    static constexpr std::size_t TEXT_BUFFER = 512;
    static constexpr std::uint32_t TRACE_AP_SCAN = 0x8000;
    static constexpr std::uint32_t EVENT_VERIFY_MISMATCH = 17;

    // CSW fields.
    enum : int { INC_NONE = 0, INC_SINGLE = 1, INC_PACKED = 2 };
    enum : int { SIZE_BYTE = 0, SIZE_HALF = 1, SIZE_WORD = 2 };
    // access_mode values.
    enum : int { ACCESS_UNSET = 0, ACCESS_SIZED = 1, ACCESS_WORD_ONLY = 2 };
    static constexpr std::uint32_t CSW_PROT_PROBE = 0x63000000;  // CSW bits 30, 29, 25, 24
    static constexpr std::uint32_t CSW_DEVICE_EN = 1u << 6;

    // One single-word transfer of the open batch.
    struct word_record_t {
        bool is_write;
        std::uint32_t address;
        std::uint32_t value;   // writes
        std::uint32_t* dest;   // reads
    };
    struct word_queue_t {
        unsigned count = 0;
        word_record_t items[QUEUE_RECORDS];
    };

    // Takes ownership of the probe interface.
    Mem_ap(Emu_if* emu, const Gdb_remote* config);
    Mem_ap(const Mem_ap&) = delete;
    Mem_ap& operator=(const Mem_ap&) = delete;
    // Deletes the probe interface, which closes probe and core.
    virtual ~Mem_ap();

    // The chip object's fault texts for a rejected access and for a lost debug port.
    virtual errmsg_t MemBFaultErr(std::uint32_t address) = 0;
    virtual errmsg_t MemDPFaultErr(std::uint32_t address) = 0;

    void MemSetEventCallback(mem_event_fn_t fn) { event_callback = fn; }

    // SELECT, CSW and TAR (all queued).
    errmsg_t MemSelectBank(unsigned bank);
    errmsg_t MemSetCsw(int increment, int size_code);
    errmsg_t MemSetCswSize(int size_code) { return MemSetCsw(INC_NONE, size_code); }
    errmsg_t MemSetTar(std::uint32_t address);

    // IDR (0xFC) and BASE (0xF8) of one access port.
    errmsg_t MemReadApId(Emu_if* emu, std::uint32_t ap, std::uint32_t* idr, std::uint32_t* base);
    // Powers the debug domain and chooses the MEM-AP: core_index -2 searches for the first.
    errmsg_t MemConnect(std::uint32_t start_ap, int core_index, int* mem_ap_count);
    // Finds the CSW protection bits the AP keeps.
    errmsg_t MemProbeCswProt(bool* kept);
    // After a failed block transfer: the fault text for where TAR stopped.
    errmsg_t MemFaultAddress(errmsg_t text, std::uint32_t address);

    // The layer's own fault texts, formatted into fault_text and dp_lost_text.
    errmsg_t MemAccessFaultText(std::uint32_t address);
    errmsg_t MemDpLostText(std::uint32_t address);

    // Single words: queued in one batch and run together.
    errmsg_t MemWriteWord(std::uint32_t address, std::uint32_t value);
    errmsg_t MemReadWord(std::uint32_t address, std::uint32_t* dest, bool complete_now, std::uint8_t* fault);
    errmsg_t MemFlush(std::uint8_t* fault);
    errmsg_t MemCheckTransfers(std::uint8_t* fault);

    // Blocks of count items of 1, 2 or 4 bytes.
    errmsg_t MemRead(std::uint32_t address, std::uint16_t count, std::uint8_t size, void* dest);
    errmsg_t MemWrite(std::uint32_t address, std::uint16_t count, std::uint8_t size, const void* src, bool increment);
    errmsg_t MemVerify(std::uint32_t address, std::uint16_t count, std::uint8_t size, const void* expected);

    // Pairs of banked-register transfers (BD1 selector, BD2 value) with TAR at address.
    errmsg_t MemReadBanked(std::uint32_t address, std::uint16_t count, const std::uint32_t* selectors,
                           std::uint32_t* values, bool start);
    errmsg_t MemWriteBanked(std::uint32_t address, std::uint16_t count, const std::uint32_t* selectors,
                            const std::uint32_t* values, bool start);

    // How many items of a run of at most max_items, step bytes apart from address, stay
    // inside the stride block of address.
    unsigned RunLength(std::uint32_t address, unsigned step, unsigned max_items) const;

    Emu_if* mEmu;
    bool selected = false;
    std::uint32_t selected_ap = 0;
    int ap_limit = 256;
    std::uint32_t ap_idr = 0;
    std::uint32_t ap_base = 0;
    int access_mode = ACCESS_UNSET;
    std::uint32_t stride = 1024;
    bool device_enabled = false;
    std::uint32_t csw_prot = 0;
    int overrun_retries = 0;
    bool speed_tested = false;
    char fault_text[TEXT_BUFFER] = "";
    char dp_lost_text[TEXT_BUFFER] = "";
    std::uint32_t csw_shadow = 0;
    bool csw_shadow_read = false;
    mem_event_fn_t event_callback = nullptr;
    int batch_state = 0;
    word_queue_t queue;

    // FMK_DEBUG_TRACE as read by the last connect.
    std::uint32_t trace_mask = 0;

private:
    errmsg_t SelectAp();
    errmsg_t QueueDrwTransfer(std::uint32_t address, bool write, std::uint32_t value, std::uint32_t* dest,
                              std::uint8_t* ack, bool start_now);
    errmsg_t CheckTransfers(std::uint8_t* fault, errmsg_t start_error);
    errmsg_t ReissueBatch();
    errmsg_t ReadWordOnly(std::uint32_t address, std::uint32_t n, std::uint8_t* out);
    errmsg_t ReadSized(std::uint32_t address, std::uint16_t count, unsigned size, std::uint8_t* out);
    errmsg_t ReadAcrossWords(std::uint32_t address, std::uint32_t n, unsigned size, std::uint8_t* out);
    errmsg_t WriteWordOnly(std::uint32_t address, std::uint32_t n, const std::uint8_t* in, bool increment);
    errmsg_t WriteSized(std::uint32_t address, std::uint16_t count, unsigned size, const std::uint8_t* in,
                        bool increment);
    errmsg_t ReadRuns(std::uint32_t address, std::uint32_t transfers, unsigned step, unsigned max_run,
                      std::uint32_t* words);
    errmsg_t WriteRuns(std::uint32_t address, std::uint32_t transfers, unsigned step, unsigned max_run,
                       const std::uint32_t* words, bool advance);
    // Words moved from `address` on by the probe back end's one-request block transfer
    // (none when it offers none here or fails: the DRW runs then move the rest and name
    // where a fault stopped). Leaves CSW unknown when any moved.
    std::uint32_t BlockWords(bool write, std::uint32_t address, std::uint32_t words, void* data);
    errmsg_t QueueDrwReads(unsigned k, std::uint32_t* words);
    errmsg_t QueueDrwWrites(unsigned k, const std::uint32_t* words);
    errmsg_t PatchWord(std::uint32_t word_address, unsigned offset, const std::uint8_t* bytes, unsigned n);
};
