/* The public header stands alone: a C11 host makes values, scans, prints through a buffer
 * sink, builds directories and collects. Exit status 0 when every check holds. */
#include "mox/mox.h"

#include <stdio.h>
#include <string.h>

#include "c_check.h"

/* Drives the public API from plain C and compares the printed form of values with fixed texts.
   printed_is prints into a buffer sink and compares by length and bytes, so the text needs no
   terminator. It releases the sink last, because the mismatch message still reads the text. */
static int printed_is(mox_value_t *v, const char *want)
{
    mox_sink_t sink;
    const char *text;
    size_t len;
    int same;
    mox_sink_buffer_init(&sink);
    mox_print_value(&sink, NULL, v, 1);
    mox_sink_buffer_text(&sink, &text, &len);
    same = len == strlen(want) && memcmp(text, want, len) == 0;
    if (!same)
        fprintf(stderr, "printed '%.*s', expected '%s'\n", (int)len, text, want);
    mox_sink_buffer_release(&sink);
    return same;
}

int main(void)
{
    const char *cursor = "0x2a rest";
    int64_t n = 0;
    uint32_t addr;
    mox_dir_t *root, *vec, *locked;
    mox_value_t *s, *ip;

    mox_types_init();
    mox_set_codeid("capi");
    CHECK(strcmp(mox_codeid_upper(), "CAPI") == 0);

    /* The scan moves the cursor past the number: 0x2a is 2*16+10 = 42, and " rest" stays. */
    CHECK(mox_scan_int(&cursor, &n) && n == 42 && strcmp(cursor, " rest") == 0);
    s = mox_string_new("a\tb", 3);
    CHECK(printed_is(s, "\"a\\tb\""));
    CHECK(printed_is(mox_int_new(-7), "-7"));
    cursor = "10.1.2.3";
    CHECK(mox_scan_ip(&cursor, &addr));
    ip = mox_ip_from_bytes((const uint8_t *)&addr);
    CHECK(printed_is(ip, "10.1.2.3"));
    CHECK(mox_is_type(s, &mox_type_string) && !mox_is_type(ip, &mox_type_string));

    root = mox_dir_new();
    mox_dir_set(root, "s", s);
    mox_dir_set(root, "ip", ip);
    vec = mox_vector_new();
    mox_dir_set_index(vec, 0, mox_int_new(1));
    /* Index 1 is left out on purpose: after a gap the printed form must name the index, hence
       "2=3". */
    mox_dir_set_index(vec, 2, mox_int_new(3));
    mox_dir_set(root, "v", mox_dir_value(vec));
    CHECK(printed_is(mox_dir_value(vec), "<1, 2=3>"));
    locked = mox_dir_new();
    mox_dir_set(locked, "only", mox_int_new(1));
    /* With NULL here the directory refuses new names, yet a name it holds may still change, so
       "only" goes from 1 to 5. */
    mox_dir_set_add(locked, NULL);
    CHECK(!mox_dir_set(locked, "other", mox_int_new(2)));
    CHECK(mox_dir_set(locked, "only", mox_int_new(5)));
    mox_dir_set(root, "locked", mox_dir_value(locked));
    CHECK(printed_is(mox_dir_value(root), "[s=\"a\\tb\", ip=10.1.2.3, v=<1, 2=3>, locked=[only=5]]"));

    mox_int_new(99); /* unreachable: collected */
    mox_gc(mox_dir_value(root));
    CHECK(printed_is(mox_dir_get(root, "s"), "\"a\\tb\""));
    /* With no root nothing is kept, so every value pointer above is dead from here on. */
    mox_gc(NULL);
    CHECK(mox_heap_count() == 0);
    mox_free_all();
    return failures ? 1 : 0;
}
