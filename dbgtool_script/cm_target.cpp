// The `cm` commands' access to the debug server's session objects: reads of the chip
// object and its probe interface, and calls of its flash-area list and programmers.
#include "dbgtool_script/cm_target.h"

#include <cstring>
#include <vector>

#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/flash_cmdline.h"
#include "stub_base/flash_image_runs.h"
#include "processor/chip_supp.h"
#include "processor/emu_if.h"
#include "processor/probe_status.h"

namespace {

constexpr std::size_t PROBE_LIST_SIZE = 16384;
// The probe-server status of a transfer the target answered with a FAULT ACK.
constexpr int PROBE_STATUS_WIRE_ACK_FAULT = 0x05;

const char* text_or_null(const char* text) { return text != nullptr && text[0] != '\0' ? text : nullptr; }

struct driver_lookup_t {
    const cm_area_t* wanted;
    const char* driver;
    bool found;
};

// The driver file name of the area with the same programmer and range.
bool find_driver(Flash_program* program, const char* name, std::uint32_t base, std::uint32_t size,
                 const char* driver, bool, void* context) {
    auto* lookup = static_cast<driver_lookup_t*>(context);
    if (program == lookup->wanted->program && base == lookup->wanted->base && size == lookup->wanted->size &&
        name == lookup->wanted->name) {
        lookup->driver = driver;
        lookup->found = true;
        return false;
    }
    return true;
}

void complete_area(Chip_supp* chip, cm_area_t* area) {
    driver_lookup_t lookup{area, nullptr, false};
    chip->flash_areas.ForEach(find_driver, &lookup);
    area->driver = lookup.driver;
    Flash_program* default_program = nullptr;
    area->is_default = chip->flash_areas.GetDefault(&default_program, nullptr, nullptr, nullptr) &&
                       default_program == area->program;
}

struct area_walk_t {
    cm_area_fn fn;
    void* context;
};

bool walk_area(Flash_program* program, const char* name, std::uint32_t base, std::uint32_t size, const char* driver,
               bool is_default, void* context) {
    auto* walk = static_cast<area_walk_t*>(context);
    cm_area_t area{program, name, base, size, driver, is_default};
    return walk->fn(area, walk->context);
}

}  // namespace

void cm_target_chip_view(Chip_supp* chip, cm_chip_view_t* v) {
    v->family = text_or_null(chip->family);
    v->version = text_or_null(chip->version);
    v->name = text_or_null(chip->chipname);
    v->target = text_or_null(chip->target_description);
    v->cpufamily = text_or_null(chip->cpufamily);
    v->cpuname = text_or_null(chip->cpuname);
    v->cpuid = chip->cpuid;
    v->rev = chip->rev;
    v->revmin = chip->revmin;
    v->irqs = static_cast<int>(chip->irqs);
    v->cpuno = chip->cpuno;
    v->is_le = chip->endianness != 1;
    v->running_mem = chip->running_mem;
    v->running_brk = chip->running_brk != 0;
    v->running_watch = chip->running_watch != 0;
    v->has_flash = chip->has_flash;
    v->has_fp = chip->has_fp;
    v->systick_cal = chip->systick_cal;
    v->fpuname = text_or_null(chip->coprocessor);
    v->xml_chip_file = text_or_null(chip->part.part_file);
    v->xml_periph_file = text_or_null(chip->part.periph_file);
}

std::string cm_target_xtal_pll(Chip_supp* chip) {
    char text[Chip_supp::XTAL_TEXT_SIZE] = "";
    chip->GetXtalPll(text);
    text[sizeof text - 1] = '\0';
    return text;
}

errmsg_t cm_target_probe_list(Chip_supp* chip, bool swv, int* count, std::string* text) {
    *count = 0;
    text->clear();
    if (chip->mEmu == nullptr) return nullptr;
    std::vector<char> buffer(PROBE_LIST_SIZE, '\0');
    errmsg_t error = chip->mEmu->EmuProbeList(count, nullptr, buffer.data(), false, swv);
    buffer.back() = '\0';
    if (error == nullptr) *text = buffer.data();
    return error;
}

bool cm_target_attach_only(Chip_supp* chip) { return chip->mEmu != nullptr && chip->mEmu->attach; }

bool cm_target_is_stopped(Chip_supp* chip) { return chip->halted; }

bool cm_target_running_mem(Chip_supp* chip) { return chip->running_mem; }

errmsg_t cm_target_reset(Chip_supp* chip, bool halt) { return reset_target(chip, halt ? 1 : 0); }

void cm_target_areas(Chip_supp* chip, cm_area_fn fn, void* context) {
    area_walk_t walk{fn, context};
    // Asking for the default first settles which area is the default.
    chip->flash_areas.GetDefault(nullptr, nullptr, nullptr, nullptr);
    chip->flash_areas.ForEach(walk_area, &walk);
}

bool cm_target_default_area(Chip_supp* chip, cm_area_t* area) {
    *area = {};
    if (!chip->flash_areas.GetDefault(&area->program, &area->base, &area->size, &area->name)) return false;
    complete_area(chip, area);
    return true;
}

bool cm_target_find_area(Chip_supp* chip, std::uint32_t address, std::uint32_t length, cm_area_t* area) {
    *area = {};
    area->program = chip->flash_areas.FindArea(address, length, &area->base, &area->size, &area->name);
    if (area->program == nullptr) return false;
    complete_area(chip, area);
    return true;
}

Flash_program* cm_target_program_for(Chip_supp* chip, std::uint32_t address, std::uint32_t length) {
    return chip->flash_areas.ProgramFor(address, length);
}

errmsg_t cm_target_open(Chip_supp* chip, Flash_program* program) { return chip->flash_areas.Open(chip, program); }

errmsg_t cm_target_end_current(Chip_supp* chip) { return chip->flash_areas.EndCurrent(chip); }

bool cm_target_is_open_at(Chip_supp* chip, std::uint32_t address) { return chip->flash_areas.IsOpenAt(address); }

void cm_target_driver_view(Flash_program* program, cm_driver_view_t* view) {
    view->name = program->name;
    view->flash_addr = program->flash_base;
    view->flash_len = program->flash_len;
}

errmsg_t cm_target_driver_params(Flash_program* program, flash_params_t* params) {
    return program->GetParams(params);
}

bool cm_target_sector_at(Flash_program* program, std::uint32_t address, std::uint32_t* size, std::uint32_t* start,
                         std::uint32_t* index, bool* locked) {
    std::uint32_t next = 0;
    std::uint8_t flag = 0;
    *size = 0;
    *start = 0xFFFFFFFFu;
    *index = 0xFFFFFFFFu;
    bool found = program->SectorAt(address, size, start, index, &next, &flag);
    *locked = flag != 0;
    return found;
}

errmsg_t cm_target_flash_program(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                                 std::uint32_t length, const std::uint8_t* data, bool verify, bool no_erase) {
    return program->FlashProgram(chip, address, length, data, verify, nullptr, no_erase);
}

errmsg_t cm_target_flash_erase(Chip_supp* chip, Flash_program* program, std::uint32_t address, std::uint32_t length) {
    return program->FlashErase(chip, address, length, false);
}

errmsg_t cm_target_flash_erase_all(Chip_supp* chip, Flash_program* program, bool mass) {
    return program->FlashEraseAll(chip, mass);
}

errmsg_t cm_target_flash_blank_check(Chip_supp* chip, Flash_program* program, std::uint32_t address,
                                     std::uint32_t length) {
    return program->FlashBlankCheck(chip, address, length);
}

void cm_target_set_event_callback(Chip_supp* chip, mem_event_fn_t fn) { chip->MemSetEventCallback(fn); }

errmsg_t cm_target_mem_verify(Chip_supp* chip, std::uint32_t address, std::uint16_t count, const void* expected) {
    return chip->MemVerify(address, count, 4, expected);
}

errmsg_t cm_target_mem_read_word(Chip_supp* chip, std::uint32_t address, std::uint32_t* value, bool* fault) {
    std::uint8_t flag = 0;
    errmsg_t error = chip->MemReadWord(address, value, true, &flag);
    // A read that runs at once comes back with the probe's FAULT-ACK status when the target
    // rejects the access: that is the bus fault the flag reports, not a failed link.
    if (error != nullptr && error == probe_status_text(PROBE_STATUS_WIRE_ACK_FAULT)) {
        flag = 1;
        error = nullptr;
    }
    *fault = flag != 0;
    return error;
}

errmsg_t cm_target_mem_read(Chip_supp* chip, std::uint32_t address, std::uint16_t count, std::uint8_t size,
                            void* dest) {
    return chip->MemRead(address, count, size, dest);
}

errmsg_t cm_target_mem_write(Chip_supp* chip, std::uint32_t address, std::uint16_t count, std::uint8_t size,
                             const void* src) {
    return chip->MemWrite(address, count, size, src, true);
}

errmsg_t cm_target_mem_queue_write_word(Chip_supp* chip, std::uint32_t address, std::uint32_t value) {
    return chip->MemWriteWord(address, value);
}

errmsg_t cm_target_mem_queue_read_word(Chip_supp* chip, std::uint32_t address, std::uint32_t* dest) {
    return chip->MemReadWord(address, dest, false, nullptr);
}

errmsg_t cm_target_mem_flush(Chip_supp* chip, bool* fault) {
    std::uint8_t flag = 0;
    errmsg_t error = chip->MemFlush(&flag);
    *fault = flag != 0;
    // A batch that met a bus fault has failed: it is named as the chip names a faulted
    // batch whose caller asks for no flag, with the address of the batch's last transfer.
    if (error == nullptr && flag != 0) error = cm_target_mem_fault_text(chip);
    return error;
}

errmsg_t cm_target_mem_fault_text(Chip_supp* chip) {
    const unsigned n = chip->queue.count;
    return chip->MemBFaultErr(n != 0 ? chip->queue.items[n - 1].address : 0);
}

bool cm_target_elf_chunks(Chip_supp* chip, const char* path, image_run_fn_t fn, void* context) {
    return elf_for_each_run(chip, path, fn, context);
}

bool cm_target_elf_segments(Chip_supp* chip, const char* path, image_run_fn_t fn, void* context) {
    return elf_for_each_segment(chip, path, fn, context);
}

bool cm_target_load_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base, std::uint32_t* bytes) {
    // Erasing first is allowed; no mass erase is asked for and the target log stays off.
    return load_file(chip, path, elf, base, true, false, false, nullptr, bytes);
}

bool cm_target_verify_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base) {
    return verify_file(chip, path, elf, base);
}

bool cm_target_blank_check_file(Chip_supp* chip, const char* path, bool elf, std::uint32_t base) {
    return blank_check_file(chip, path, elf, base);
}
