// Random text through the Mox literal readers and scanners. The first byte picks the
// output buffer size; the rest is the text. Buffers carry guard bytes that must survive.
#include "mox/mox.h"

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void guard_check(const std::vector<char> &buf, size_t size)
{
    for (size_t i = size; i < buf.size(); ++i)
        if (buf[i] != '\x5a')
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = [] {
        setlocale(LC_ALL, "C.UTF-8");
        mox_types_init();
        return true;
    }();
    (void)init;
    if (size < 1)
        return 0;
    size_t bufsize = data[0] % 40;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *t = text.c_str();  // scanners read up to the first NUL

    int64_t n;
    const char *c = t;
    mox_scan_int(&c, &n);
    c = t;
    mox_scan_decimal(&c, &n);
    c = t;
    mox_scan_hex(&c, &n);
    c = t;
    mox_scan_octal(&c, &n);
    c = t;
    mox_scan_hexdigits(&c, bufsize % 17, &n);
    c = t;
    mox_int_parse(&c);
    c = t;
    mox_mac_parse(&c);
    if (isdigit(static_cast<unsigned char>(t[0]))) {  // a name would be a host-name lookup
        c = t;
        mox_ip_parse(&c);
    }

    std::vector<char> buf(bufsize + 8, '\x5a');
    char *b = bufsize ? buf.data() : nullptr;
    size_t len;
    c = t;
    mox_scan_quoted(&c, b, bufsize, &len);
    if (len > (bufsize ? bufsize - 1 : 0))
        abort();
    guard_check(buf, bufsize);
    c = t;
    mox_scan_quoted_or_item(&c, buf.data(), bufsize);
    guard_check(buf, bufsize);
    c = t;
    mox_scan_item(&c, ",;", 2, buf.data(), bufsize);
    guard_check(buf, bufsize);
    c = t;
    mox_scan_name(&c, buf.data(), bufsize);
    guard_check(buf, bufsize);
    mox_value_t *v;
    c = t;
    mox_scan_value(&c, &v);
    c = t;
    mox_scanv_quoted(&c);
    c = t;
    mox_scan_space(&c);
    mox_scan_match(&c, "ab");
    mox_scan_find(&c, "x");

    // Counted search over the raw bytes, NULs included, with n both inside and at the end.
    std::string pat = text.substr(0, bufsize % 4);
    mox_find_counted(text.data(), text.size(), pat.c_str());
    mox_find_counted(text.data(), text.size() / 2, pat.c_str());

    char out[64];
    mox_sink_t *fixed = mox_sink_new_fixed(out, 1 + bufsize % sizeof out);
    mox_write_quoted(fixed, text.data(), text.size());
    mox_sink_free(&fixed);

    mox_value_t *s = mox_string_new(text.data(), text.size());
    mox_value_t *slice = mox_string_new_sub(s, bufsize, text.size());
    const char *st;
    mox_string_cstr(slice, &st, &len);
    mox_gc(nullptr);
    return 0;
}
