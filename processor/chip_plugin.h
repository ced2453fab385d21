// The chip-support plug-in contract: the entry points a plug-in may export (C linkage,
// looked up by name), the binding record the chip object keeps while one is loaded, and
// the texts of loading and chip set-up. A plug-in declines a call by answering the text
// "Ec(03). No plugin support."; it lives in another shared object, so that answer is
// recognised by its content and turned into the host's own text at the boundary.
#pragma once
#include <cstddef>
#include <cstdint>

typedef const char* errmsg_t;
class Chip_supp;

extern const char CHIP_ERR_BAD_SETUP[];       // "Ec(01). Bad flash driver initialization, Invalid part, XML, or configuration."
extern const char CHIP_NO_PLUGIN_SUPPORT[];   // "Ec(03). No plugin support."
extern const char CHIP_ERR_VENDOR_EMPTY[];    // "Ec(03). Vendor string is empty - but one is required"
extern const char CHIP_PLUGIN_NOT_FOUND[];    // "Ec(03). Library plugin not found."
extern const char CHIP_ERR_UNKNOWN_CHIP[];    // "Ec(04). Chip name unknown in library."
extern const char CHIP_ERR_PLUGIN_OPEN[];     // "Ec(05). Can't open support plugin for chip."

extern "C" {
typedef errmsg_t (*chip_setup_fn)(int flag, void* parse_context, void* data);
typedef errmsg_t (*chip_get_clock_fn)(Chip_supp* chip);
typedef errmsg_t (*chip_set_xtal_pll_fn)(int crystal_khz, int pll_khz);
typedef errmsg_t (*chip_get_xtal_pll_fn)(char* text, char* text_again, void* data);
typedef int (*chip_swv_support_fn)(int port);
typedef errmsg_t (*prc_get_state_fn)(std::uint8_t* state, char* text, int flags);
typedef errmsg_t (*prc_start_execution_fn)(bool step, bool wait, std::uint32_t pc, bool state_read);
typedef errmsg_t (*prc_post_reset_fn)(bool debugen_was_off, bool after_halt);
typedef errmsg_t (*prc_reset_cause_fn)(char* text, std::size_t size);
typedef void (*prc_state_verify_fn)(Chip_supp* chip, int reason);
typedef errmsg_t (*mem_fault_text_fn)(std::uint32_t address);
}

// What the chip object holds while a plug-in is loaded. The entry pointers are in the
// order the host looks them up; a missing name leaves its pointer null.
struct chip_plugin_t {
    void** chip = nullptr;  // the plug-in's data symbol "chip"
    void* library = nullptr;
    chip_setup_fn ChipSetup = nullptr;
    chip_get_clock_fn ChipGetClockFreq = nullptr;
    chip_set_xtal_pll_fn ChipSetXtalPll = nullptr;
    chip_get_xtal_pll_fn ChipGetXtalPll = nullptr;
    chip_swv_support_fn ChipSwvSupport = nullptr;
    void* PrcConnect = nullptr;  // bound, never called
    prc_get_state_fn PrcGetState = nullptr;
    void* PrcResetExecution = nullptr;  // bound, never called
    prc_start_execution_fn PrcStartExecution = nullptr;
    prc_post_reset_fn PrcPostResetHandling = nullptr;
    prc_reset_cause_fn PrcStateGetResetCause = nullptr;
    prc_state_verify_fn PrcStateVerify = nullptr;
    mem_fault_text_fn MemBFaultErr = nullptr;
    mem_fault_text_fn MemDPFaultErr = nullptr;
};

// A plug-in's answer as the host sees it: the decline text (by content) becomes the host's
// CHIP_NO_PLUGIN_SUPPORT, anything else is passed on.
errmsg_t chip_plugin_answer(errmsg_t text);
// True for a plug-in file name without any directory part that is not "." or "..".
bool chip_plugin_name_ok(const char* name);
// "<executable's directory>/Library/<name>" into buf; false when the name is not a bare
// file name, the executable's path cannot be read, or the result does not fit.
bool chip_plugin_path(const char* name, char* buf, std::size_t size);
// Opens the library and binds the "chip" symbol and the entry points. Null on success;
// the library stays loaded for the rest of the process.
errmsg_t chip_plugin_bind(const char* path, chip_plugin_t* binding, bool* opened);
