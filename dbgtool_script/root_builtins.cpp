// dbgtool's root built-ins: `executable` (the running program's file name), the shared
// clock commands, and `octetswd`/`octetsrnd`, which make strings of test data for flash
// and memory checks (counting sequences of fixed-width little-endian elements, or random
// bytes).
#include "dbgtool_script/root_builtins.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/host_clock.h"

namespace {

constexpr std::size_t PATH_BUFFER_SIZE = 1024;
// The longest string of test data made, as the interpreter's own largest read: a length
// beyond it is reported instead of asking the allocator for it.
constexpr std::int64_t OCTETS_MAX = std::int64_t{256} << 20;
char g_executable[PATH_BUFFER_SIZE] = "";

// Fixed when the program is built.
const char BUILD_TEXT[] = __DATE__ " " __TIME__;

bool is_int(mox_value_t* v) { return v != nullptr && mox_is_type(v, &mox_type_int); }
bool is_nul(mox_value_t* v) { return v == nullptr || v == &mox_null || mox_is_type(v, &mox_type_nul); }

mox_value_t* b_executable(mox_value_t*, mox_state_t*) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    char text[PATH_BUFFER_SIZE];
    ssize_t n = readlink(link, text, sizeof text - 1);
    if (n >= 0) {
        // Read once more at the length found; a name that fills the buffer is cut.
        if (n < static_cast<ssize_t>(sizeof text - 1)) {
            ssize_t again = readlink(link, text, static_cast<std::size_t>(n));
            if (again >= 0) n = again;
        }
        text[n] = '\0';
        std::memcpy(g_executable, text, static_cast<std::size_t>(n) + 1);
    }
    return mox_or_null(mox_string_new(g_executable, std::strlen(g_executable)));
}

mox_value_t* too_long(mox_state_t* st, std::int64_t len) {
    mox_report_count(st, "can't allocate a buffer of size %lld\n", static_cast<long long>(len));
    return &mox_null;
}

mox_value_t* b_octetswd(mox_value_t* self, mox_state_t* st) {
    mox_value_t* stride_v = mox_arg(st, 1);
    mox_value_t* first_v = mox_arg(st, 2);
    mox_value_t* inc_v = mox_arg(st, 3);
    mox_value_t* len_v = mox_arg(st, 4);
    if (!(is_int(stride_v) || is_nul(stride_v)) || !(is_int(first_v) || is_nul(first_v)) ||
        !(is_int(inc_v) || is_nul(inc_v)) || !is_int(len_v)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    std::uint32_t value = is_int(first_v) ? static_cast<std::uint32_t>(mox_int_value(first_v)) : 0;
    std::uint32_t inc = is_int(inc_v) ? static_cast<std::uint32_t>(mox_int_value(inc_v)) : 1;
    std::int64_t stride = is_int(stride_v) ? mox_int_value(stride_v) : static_cast<std::int64_t>(inc);
    if (stride == 0) stride = 1;
    std::int64_t len = mox_int_value(len_v);
    // A negative stride would never reach the end.
    if (len < 0 || stride < 0) return &mox_null;
    if (len > OCTETS_MAX) return too_long(st, len);
    char* bytes = nullptr;
    mox_value_t* s = mox_string_new_buffer(static_cast<std::size_t>(len), &bytes);
    if (s == nullptr || (len > 0 && bytes == nullptr)) return &mox_null;
    if (len > 0) std::memset(bytes, 0, static_cast<std::size_t>(len));
    for (std::int64_t pos = 0; pos < len; pos += stride) {
        std::int64_t room = len - pos < stride ? len - pos : stride;
        std::int64_t n = room < 8 ? room : 8;
        for (std::int64_t i = 0; i < n && i < 4; ++i) bytes[pos + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        value += inc;
    }
    return s;
}

mox_value_t* b_octetsrnd(mox_value_t* self, mox_state_t* st) {
    mox_value_t* len_v = mox_arg(st, 1);
    if (!is_int(len_v)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    std::int64_t len = mox_int_value(len_v);
    if (len < 0) return &mox_null;
    if (len > OCTETS_MAX) return too_long(st, len);
    char* bytes = nullptr;
    mox_value_t* s = mox_string_new_buffer(static_cast<std::size_t>(len), &bytes);
    if (s == nullptr || (len > 0 && bytes == nullptr)) return &mox_null;
    for (std::int64_t i = 0; i < len; ++i) {
        double r = static_cast<double>(std::rand());
        bytes[i] = static_cast<char>(static_cast<int>(r * 256.0 / 2147483648.0));
    }
    return s;
}

}  // namespace

void register_root_builtins(mox_dir_t* root) {
    mox_add_fn(root, "executable", "- return the file name of this executable", b_executable, 0);
    host_clock_register(root, BUILD_TEXT);
}

void register_octet_builtins(mox_dir_t* root) {
    mox_add_fn(root, "octetswd",
               "<stride> <first> <inc> <len> - string of <len> made of <stride> octets from integer sequence",
               b_octetswd, 4);
    mox_add_fn(root, "octetsrnd", "<len> - return string of <len> random octets", b_octetsrnd, 1);
}
