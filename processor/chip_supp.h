// The chip object of one session: the last class of the processor chain. It owns the
// session's chip options and part data, binds the optional chip-support plug-in and
// asks it first for every operation it may provide, falling back on the chain's own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "expat_xml/part_data.h"
#include "processor/chip_plugin.h"
#include "processor/processor.h"

class DirPath;

// "Ec(06). No image address available for soft reset."
extern const char PRC_ERR_NO_SOFT_RESET_ADDRESS[];
extern const char PRC_ERR_VECTOR_SP[];     // the initial SP of the vector table is outside RAM
extern const char PRC_ERR_VECTOR_THUMB[];  // the reset vector lacks the Thumb bit

typedef void (*chip_report_fn_t)(const char* text, int level);

class Chip_supp : public Processor {
public:
    static constexpr std::size_t DESCRIPTION_SIZE = 257;
    static constexpr std::size_t TEXT_SIZE = 64;
    static constexpr std::uint32_t TRACE_FAULT_DIAGNOSTICS = 0x10000;
    static constexpr std::size_t XTAL_TEXT_SIZE = 256;

    Chip_supp(Emu_if* emu, const Gdb_remote* config);
    ~Chip_supp() override;
    Chip_supp(const Chip_supp&) = delete;
    Chip_supp& operator=(const Chip_supp&) = delete;

    // Overrides: the plug-in first, the chain's own operation when it declines.
    errmsg_t MemBFaultErr(std::uint32_t address) override;
    errmsg_t MemDPFaultErr(std::uint32_t address) override;
    void PrcStateVerify(int reason) override;
    errmsg_t PrcStateGetResetCause(char* text, std::size_t size) override;
    errmsg_t PrcStartExecution(bool step, bool wait, std::uint32_t pc, bool state_read) override;
    errmsg_t PrcPostResetHandling(bool debugen_was_off, bool after_halt) override;
    // Probe connect (hard when the flash-run reset is "hard"), then the core connect unless
    // the reset level is hard.
    errmsg_t PrcConnect(bool reset, bool halt, std::uint8_t* out_halted, std::uint8_t* out_reset_seen,
                        int required_cpuno) override;

    // Operations the chip object introduces.
    virtual int ChipSwvSupport(int port);
    virtual errmsg_t PrcPollState(std::uint8_t* state, char* text, bool flag);
    virtual errmsg_t PrcGetState(std::uint8_t* state, char* text, bool flag);
    // Starts a loaded image (chip_start.cpp): the reset script, or the run method of the
    // image's kind (flash or RAM); halt stops after the reset. image_address is the image's
    // vector table (0xFFFFFFFF unknown); script_data the text buffer (at least 256 bytes,
    // may be null) of the reset's messages.
    virtual errmsg_t PrcStartAfterLoad(bool flash, bool halt, std::uint32_t image_address, void* script_data);
    // Whether PrcStartAfterLoad for an image of this kind enters the code by software and so
    // cannot start without an image address.
    bool StartNeedsImageAddress(bool flash) const;
    // The start without an image: a system reset that halts at the reset vector, the core
    // taking SP and PC from the vector table (as the "system" method does). A table whose
    // initial SP lies outside RAM or whose reset vector lacks the Thumb bit would lock the
    // core up: the core stays halted and the error names the vector.
    errmsg_t ResetFromVectors();
    // Whether the words at table make a vector table the core can start from: an initial SP
    // in RAM and a reset vector with the Thumb bit; report logs what is wrong.
    errmsg_t CheckVectorTable(std::uint32_t table, bool report);
    // SP and PC from the vector table at address, xPSR masked to the Thumb bit; flushed.
    errmsg_t SetSpPcFromVectors(std::uint32_t address, std::uint32_t xpsr, const char* text);
    // The initial SP and reset vector the default flash area's programmer wrote first; false
    // when there is none (the flash layer's answer).
    virtual bool DefaultFlashVectors(std::uint32_t* sp, std::uint32_t* pc);
    // Whether a further class replaced PrcPollState or PrcStartExecution; the chip object
    // itself replaces neither.
    virtual bool ReplacesPollState() const { return false; }
    virtual bool ReplacesStartExecution() const { return false; }

    void SetReportCallback(chip_report_fn_t fn) { report = fn; }

    // Chip set-up (chip_plugin.cpp).
    bool LoadSupportPlugin();
    errmsg_t SetupChip(void* parse_context, int flag, void* data);
    void GetClockFreq();
    errmsg_t SetXtalPll(int crystal_khz, int pll_khz);
    void GetXtalPll(char* text);
    int CheckVectorsAfterWrite(Chip_supp* chip, std::uint32_t image_start, const void* data, std::size_t size);

    // The probe's state-poll callback (context: the chip object); non-zero when the poll
    // answered a text, which is kept in poll_text.
    static int StatePollCallback(void* context);

    // Part search and part data; part.part is the part name, part.vendor the vendor.
    chip_part_data_t part;
    const char* default_flash_driver = nullptr;
    const char* support_library = nullptr;
    chip_plugin_t plugin;
    bool plugin_bound = false;
    char* chip_xml_path = nullptr;
    char description[DESCRIPTION_SIZE] = "";
    char family[TEXT_SIZE] = "";
    char version[TEXT_SIZE] = "";
    std::uint32_t match_id = 0;
    bool part_info_read = false;

    int clock_khz = 0;
    bool clock_accurate = false;
    bool clock_changeable = false;
    bool chip_flag = false;
    int reset_kind_index = 0;
    bool resets_power_cycle = false;
    int xtal_khz = 0;
    int pll_khz = 0;
    char target_description[TEXT_SIZE] = "";

    const char* connect_script = nullptr;
    const char* preconnect_script = nullptr;
    const char* reset_script = nullptr;
    const char* run_method = nullptr;
    int options[4] = {1, 1, 1, 0};
    std::uint8_t connect_option = 0;
    int flash_protect[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    bool progress = false;
    // The flash programmer's "done n%" progress notes (--log-progress).
    bool log_progress = false;
    bool rtos_given = false;
    bool rtos_on = true;
    bool flash_hashing = false;
    // The GDB flash download's vector-table warnings; cleared by a flash driver whose
    // device does not start at address 0.
    bool vector_table_check = true;
    // Flash-load erase rules: a load may mass-erase when it starts at address 0 / elsewhere.
    bool mass_erase_at_0 = true;
    bool mass_erase_elsewhere = false;
    chip_report_fn_t report = nullptr;
    // Set when the reset script started the image; consumed by the next start of execution.
    bool script_started = false;
    DirPath* flash_dirs = nullptr;
    DirPath* part_dirs = nullptr;

    std::uint32_t chip_trace = 0;
    errmsg_t poll_text = nullptr;

private:
    // The part name begins with the first length characters of name.
    bool PartIs(const char* name, std::size_t length) const;
    // The VN517D reconnect after a script start; clears the script-start flag.
    errmsg_t AfterStartReconnect(errmsg_t result);
    errmsg_t PollOnce(std::uint8_t* state);
    errmsg_t StartWithResetScript(bool flash, std::uint32_t image_address);
    errmsg_t SoftStart(std::uint32_t image_address);
    errmsg_t FaultText(mem_fault_text_fn entry, errmsg_t own, char* buffer, std::size_t size, std::uint32_t address);
};
