// Reset-type names and their parser. Only canonical names are known here: the option
// handlers map the synonyms ("sysresetreq", "vectreset" ...) before a name reaches us.
#include "processor/reset_type.h"

#include <cstdio>
#include <cstring>

#include "stub_base/stub_log.h"

// Sets only the kind; reset_type_level gives an unset record 0 and the predicates below all answer
// false for it.
void reset_type_init(reset_type_record_t* record) { record->kind = RESET_TYPE_UNSET; }

// Compares the whole text, case included, with the six names below, so "System" or "sysresetreq"
// counts as unknown and falls back to system. The result is therefore one of the six named kinds,
// not RESET_TYPE_UNSET.
int reset_type_parse(reset_type_record_t* record, const char* text) {
    static const struct {
        const char* name;
        int kind;
    } names[] = {
        {"core", RESET_TYPE_CORE},     {"corevc", RESET_TYPE_COREVC}, {"system", RESET_TYPE_SYSTEM},
        {"hard", RESET_TYPE_HARD},     {"soft", RESET_TYPE_SOFT},     {"romstall", RESET_TYPE_ROMSTALL},
    };
    int kind = RESET_TYPE_SYSTEM;
    if (text != nullptr) {
        bool found = false;
        for (const auto& n : names) {
            if (std::strcmp(text, n.name) == 0) {
                kind = n.kind;
                found = true;
                break;
            }
        }
        if (!found) stub_log(stderr, "Nc: unknown Cortex reset method '%s' - defaulting to 'system'\n", text);
    }
    // A null record is allowed for callers that only want the returned kind.
    if (record != nullptr) record->kind = kind;
    return kind;
}

// The text for the unset kind is for display only: reset_type_parse does not know it and would
// turn it into system.
const char* reset_type_name(int kind) {
    switch (kind) {
    case RESET_TYPE_UNSET: return "<unset reset type>";
    case RESET_TYPE_SOFT: return "soft";
    case RESET_TYPE_CORE: return "core";
    case RESET_TYPE_COREVC: return "corevc";
    case RESET_TYPE_ROMSTALL: return "romstall";
    case RESET_TYPE_SYSTEM: return "system";
    case RESET_TYPE_HARD: return "hard";
    default: return nullptr;
    }
}

bool reset_type_is_soft(const reset_type_record_t* r) { return r->kind == RESET_TYPE_SOFT; }
// True for corevc as well, so a caller that must tell the two apart has to ask
// reset_type_is_corevc too.
bool reset_type_is_core(const reset_type_record_t* r) {
    return r->kind == RESET_TYPE_CORE || r->kind == RESET_TYPE_COREVC;
}
bool reset_type_is_corevc(const reset_type_record_t* r) { return r->kind == RESET_TYPE_COREVC; }
bool reset_type_is_romstall(const reset_type_record_t* r) { return r->kind == RESET_TYPE_ROMSTALL; }

// The level does not follow from comparing kinds: soft (1) and corevc (3) share level 1, romstall
// (4) and system (5) share level 2.
int reset_type_level(const reset_type_record_t* r) {
    switch (r->kind) {
    case RESET_TYPE_SOFT:
    case RESET_TYPE_CORE:
    case RESET_TYPE_COREVC: return 1;
    case RESET_TYPE_ROMSTALL:
    case RESET_TYPE_SYSTEM: return 2;
    case RESET_TYPE_HARD: return 3;
    default: return 0;
    }
}
