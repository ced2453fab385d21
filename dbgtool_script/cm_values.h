// Argument tests and result values shared by the script commands of dbgtool (`cm`, its
// flash and memory commands, `memap`), and a record directory filled entry by entry.
#pragma once
#include <cstdint>
#include <cstring>

#include "mox/mox.h"

namespace cm_values {

inline bool is_nul(mox_value_t* v) { return v == nullptr || v == &mox_null || mox_is_type(v, &mox_type_nul); }
inline bool is_int(mox_value_t* v) { return v != nullptr && mox_is_type(v, &mox_type_int); }
inline mox_value_t* boolean(bool b) { return b ? mox_true : mox_false_value; }

// The counted "syntax - <help>" report of the command; the result is NULL.
inline mox_value_t* syntax(mox_state_t* st, mox_value_t* self) {
    mox_report_syntax(st, self);
    return &mox_null;
}

// An int value, or NULL when it cannot be made.
inline mox_value_t* int_value(std::int64_t n) { return mox_or_null(mox_int_new(n)); }

// A record directory filled entry by entry; any entry that cannot be made or stored spoils
// the whole record.
class Record {
public:
    Record() : dir_(mox_dir_new()), ok_(dir_ != nullptr) {}
    void Text(const char* name, const char* text) {
        Put(name, text != nullptr ? mox_string_new(text, std::strlen(text)) : &mox_null);
    }
    void Int(const char* name, std::int64_t n) { Put(name, mox_int_new(n)); }
    void Bool(const char* name, bool b) { Put(name, boolean(b)); }
    void Put(const char* name, mox_value_t* v) {
        if (ok_ && (v == nullptr || !mox_dir_set(dir_, name, v))) ok_ = false;
    }
    bool Ok() const { return ok_; }
    mox_dir_t* Dir() const { return dir_; }
    mox_value_t* Value() const { return ok_ ? mox_dir_value(dir_) : &mox_null; }

private:
    mox_dir_t* dir_;
    bool ok_;
};

}  // namespace cm_values
