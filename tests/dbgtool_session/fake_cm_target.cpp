// The scripted session-object layer (see fake_cm_target.h).
#include "dbgtool_session/fake_cm_target.h"

fake_cm_t fake_cm;

namespace {

// Stand-ins for the chip object and the programmers: only their addresses are used.
char g_chip_token;
char g_program_tokens[8];

Flash_program* program_of(int index) { return reinterpret_cast<Flash_program*>(&g_program_tokens[index]); }

int index_of(Flash_program* program) {
    return static_cast<int>(reinterpret_cast<char*>(program) - g_program_tokens);
}

cm_area_t area_of(const fake_area_t& a, bool is_default) {
    return cm_area_t{program_of(a.program), a.name, a.base, a.size, a.driver, is_default};
}

const fake_area_t* overlapping(std::uint64_t start, std::uint64_t end) {
    for (const fake_area_t& a : fake_cm.areas)
        if (start < static_cast<std::uint64_t>(a.base) + a.size && a.base < end) return &a;
    return nullptr;
}

}  // namespace

void fake_cm_reset() { fake_cm = fake_cm_t{}; }

Chip_supp* fake_chip() { return reinterpret_cast<Chip_supp*>(&g_chip_token); }

void cm_target_chip_view(Chip_supp*, cm_chip_view_t* view) { *view = fake_cm.view; }

std::string cm_target_xtal_pll(Chip_supp*) { return "xtal 12000 kHz"; }

errmsg_t cm_target_probe_list(Chip_supp*, bool swv, int* count, std::string* text) {
    *count = 1;
    *text = swv ? "0. swv probe" : "0. probe";
    return nullptr;
}

bool cm_target_attach_only(Chip_supp*) { return fake_cm.attach; }
bool cm_target_is_stopped(Chip_supp*) { return fake_cm.stopped; }
bool cm_target_running_mem(Chip_supp*) { return fake_cm.running_mem; }

errmsg_t cm_target_reset(Chip_supp*, bool) {
    fake_cm.resets++;
    return fake_cm.reset_error;
}

void cm_target_areas(Chip_supp*, cm_area_fn fn, void* context) {
    for (std::size_t i = 0; i < fake_cm.areas.size(); ++i)
        if (!fn(area_of(fake_cm.areas[i], static_cast<int>(i) == fake_cm.default_area), context)) break;
}

bool cm_target_default_area(Chip_supp*, cm_area_t* area) {
    if (fake_cm.areas.empty()) return false;
    *area = area_of(fake_cm.areas[fake_cm.default_area], true);
    return true;
}

bool cm_target_find_area(Chip_supp*, std::uint32_t address, std::uint32_t length, cm_area_t* area) {
    const fake_area_t* a = overlapping(address, static_cast<std::uint64_t>(address) + length);
    if (a == nullptr) return false;
    *area = area_of(*a, a == &fake_cm.areas[fake_cm.default_area]);
    return true;
}

Flash_program* cm_target_program_for(Chip_supp*, std::uint32_t address, std::uint32_t length) {
    if (fake_cm.areas.empty()) return nullptr;
    if (address == CM_DEFAULT_AREA) return program_of(fake_cm.areas[fake_cm.default_area].program);
    std::uint64_t end = static_cast<std::uint64_t>(address) + (length == 0 ? 1 : length);
    const fake_area_t* a = overlapping(address, end);
    if (a == nullptr || static_cast<std::uint64_t>(a->base) + a->size < end) return nullptr;
    return program_of(a->program);
}

errmsg_t cm_target_open(Chip_supp*, Flash_program* program) {
    fake_cm.opens++;
    if (fake_cm.open_error != nullptr) return fake_cm.open_error;
    fake_cm.open_program = index_of(program);
    return nullptr;
}

errmsg_t cm_target_end_current(Chip_supp*) {
    if (fake_cm.open_program >= 0) fake_cm.ends++;
    fake_cm.open_program = -1;
    return fake_cm.end_error;
}

bool cm_target_is_open_at(Chip_supp* chip, std::uint32_t address) {
    Flash_program* p = cm_target_program_for(chip, address, 1);
    return p != nullptr && index_of(p) == fake_cm.open_program;
}

void cm_target_driver_view(Flash_program* program, cm_driver_view_t* view) {
    int i = index_of(program);
    *view = cm_driver_view_t{i == 0 ? "drv0.elf" : "drv1.elf", 0x1000u * static_cast<unsigned>(i), 0x1000};
}

errmsg_t cm_target_driver_params(Flash_program* program, flash_params_t* params) {
    // The second programmer's parameters cannot be read.
    if (index_of(program) != 0) return "Ef(44): Flash driver version is unknown.";
    *params = flash_params_t{};
    params->page_size = 256;
    params->empty_val = 0xFF;
    params->has_verify = true;
    return nullptr;
}

bool cm_target_sector_at(Flash_program*, std::uint32_t address, std::uint32_t* size, std::uint32_t* start,
                         std::uint32_t* index, bool* locked) {
    *size = 0x400;
    *start = address & ~0x3FFu;
    *index = address / 0x400;
    *locked = *index == 1;
    return true;
}
