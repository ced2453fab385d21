// The first layer of the processor chain above the MEM-AP: who the core is (names, part
// number, revision, hardware units), the session's reset methods, the chip's memory-region
// list, and the report, state and message callbacks every later layer writes through.
// The Cortex-M, Cortex-A7 and Cortex-A9 flavour bases sit beside the MEM-AP as secondary
// bases; only the Cortex-M one carries code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "expat_xml/part_data.h"
#include "processor/mem_ap.h"
#include "processor/prc_core.h"
#include "processor/prc_flash.h"
#include "processor/reset_type.h"

struct Gdb_remote;
class FlashAreaCache;

// The processor's numbered texts; each exists once and callers compare by identity.
extern const char PRC_ERR_NOT_DEBUGGABLE[];   // "Ep(01). Target marked as not debuggable."
extern const char PRC_ERR_INVALID_ID[];       // "Ep(03). Invalid ID for processor."
extern const char PRC_ERR_CANNOT_HALT[];      // "Ep(04). Cannot halt processor."
extern const char PRC_ERR_NOT_CONNECTED[];    // "Ep(06). Not connected to processor."
extern const char PRC_ERR_CORE_RESET_UNSAFE[];  // "Ep(41). Can't reset the core when system is vulnerable to core reset."

// Report and message receiver: (text, level); report lines use level 1.
typedef void (*prc_message_fn_t)(const char* text, int level);
// Run-state receiver: (condition, stepping); conditions 0 normal, 1 locked-up, 2 in reset,
// 3 sleeping, 4 stalled, 5 lost.
typedef void (*prc_state_fn_t)(int condition, bool stepping);

// Cortex-M flavour: part-number predicates and the CoreSight component ID reader.
class Processor_CM {
public:
    virtual ~Processor_CM();
    // False only for Cortex-M0 and M0+ (part numbers 0xC20 and 0xC60).
    bool HasCycleCounter() const;
    // False only for Cortex-M0 (0xC20).
    bool IsNotCortexM0() const;
    // The four component ID registers at base+0xFF0..0xFFC, low bytes joined, first lowest.
    errmsg_t ReadComponentId(std::uint32_t base, std::uint32_t* out);
};

class Processor_A7 {
public:
    virtual ~Processor_A7();
};

class Processor_A9 {
public:
    virtual ~Processor_A9();
};

class Processor_base : public Mem_ap, public Processor_CM, public Processor_A7, public Processor_A9 {
public:
    static constexpr std::size_t NAME_SIZE = 32;
    static constexpr std::size_t STOP_REASON_SIZE = 256;
    static constexpr std::size_t REPORT_MAX = 127;

    // The four reset-method records, in this order.
    enum : int { RESET_CONNECT = 0, RESET_FLASH_RUN = 1, RESET_RAM_RUN = 2, RESET_FLASH_DRIVER = 3 };

    Processor_base(Emu_if* emu, const Gdb_remote* config);
    ~Processor_base() override;

    // Chip-specific hooks; the chip object overrides both.
    virtual void PrcStateVerify(int reason);
    // Writes the reset cause into text (size bytes); here always an empty text.
    virtual errmsg_t PrcStateGetResetCause(char* text, std::size_t size);

    prc_message_fn_t PrcSetMessageCallback(prc_message_fn_t fn);
    void PrcSetStateCallback(prc_state_fn_t fn);
    // A report line (at most 127 characters) to the message callback with level 1.
    void PrcReport(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Hands the condition to the state callback when it differs from the last one.
    void PrcNoteCondition(int condition, bool stepping);

    // The chip's memory regions (owned by the part data of the chip object).
    const mem_region_t* Regions() const { return region_list != nullptr ? *region_list : nullptr; }

    // Connection and run state.
    bool connected = false;
    bool state_known = false;
    int run_state = 0;
    bool halted = false;
    std::uint32_t state_flags = 0;
    char stop_reason[STOP_REASON_SIZE] = "";
    int stop_kind = 0;
    bool secure_debug = false;

    // Identity, filled at connect.
    std::uint32_t cpuid = 0;
    char cpuname[NAME_SIZE] = "";
    char cpufamily[NAME_SIZE] = "";
    // Coprocessor of an ARM9 core ("VFP9" when it has the vector floating-point unit).
    char coprocessor[NAME_SIZE] = "";
    char chipname[NAME_SIZE] = "";
    char gcc_name[NAME_SIZE] = "";
    std::uint8_t cpuno = 255;
    std::uint8_t rev = 0;
    std::uint8_t revmin = 0;
    std::uint32_t irqs = 0;
    std::uint32_t systick_cal = 0;
    bool has_fp = false;
    bool running_mem = false;
    bool identified = false;
    int ident_kind = 1;  // "none", "unknown", "fake", "real"
    std::uint32_t core_ap = 0;

    // Hardware units, filled by the FPB/DWT discovery at connect.
    std::uint8_t running_brk = 0;
    std::uint8_t running_watch = 0;
    std::uint8_t caps_c_flag = 0;
    std::uint8_t caps_count = 0;
    std::uint8_t num_code_caps = 0;
    std::uint8_t num_watch_caps = 0;
    std::uint32_t vcatch_default = 0;

    // The core family and the flash layer registered at start; the chain's core operations
    // and the flash-area list go through them.
    const Prc_core* const core_ops;
    const Prc_flash* const flash_ops;

    // From the part description.
    bool has_flash = false;
    bool flash_programmable = false;
    mem_region_t* const* region_list = nullptr;
    // The named flash areas and their programmers (filled by the region registration). The
    // flash layer makes and frees the list.
    FlashAreaCache& flash_areas;

    // Offered to the cache plug-ins.
    prc_message_fn_t cache_message = nullptr;

    // From the configuration record.
    std::uint32_t romstall_address = 0;
    std::uint32_t romstall_delay_ms = 0;
    reset_type_record_t reset_methods[4];

    // FMK_DEBUG_TRACE as read by the last connect.
    std::uint32_t prc_trace = 0;

    prc_message_fn_t message_callback = nullptr;
    prc_state_fn_t state_callback = nullptr;
    int last_condition = 0;
};
