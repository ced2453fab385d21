// The Cortex-M reset-type vocabulary: the kinds a run-method name stands for, the parser
// that turns the configuration's canonical names into kinds, and the predicates the run
// control and the chip object ask (which reset to issue, and how hard it is).
#pragma once

// 0 unset, 1 soft, 2 core, 3 corevc, 4 romstall, 5 system, 6 hard.
enum reset_type_t : int {
    RESET_TYPE_UNSET = 0,
    RESET_TYPE_SOFT = 1,
    RESET_TYPE_CORE = 2,
    RESET_TYPE_COREVC = 3,
    RESET_TYPE_ROMSTALL = 4,
    RESET_TYPE_SYSTEM = 5,
    RESET_TYPE_HARD = 6,
};

struct reset_type_record_t {
    int kind = RESET_TYPE_UNSET;
};

// Kind 0.
void reset_type_init(reset_type_record_t* record);
// Whole-text match of a canonical name; null gives system silently, anything unknown gives
// system with a note line.
int reset_type_parse(reset_type_record_t* record, const char* text);
// The name of a kind, or null for a value outside 0..6.
const char* reset_type_name(int kind);
bool reset_type_is_soft(const reset_type_record_t* record);
bool reset_type_is_core(const reset_type_record_t* record);
bool reset_type_is_corevc(const reset_type_record_t* record);
bool reset_type_is_romstall(const reset_type_record_t* record);
// 1 soft/core/corevc, 2 romstall/system, 3 hard, 0 otherwise.
int reset_type_level(const reset_type_record_t* record);
