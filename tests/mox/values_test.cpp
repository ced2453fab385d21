// Values, type records, scalars, strings, scanners, sinks and the collector of libmox,
// exercised through the public header.
#include "mox/mox.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

class MoxValues : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setlocale(LC_ALL, "C.UTF-8");
        mox_types_init();
    }
    void SetUp() override { mox_gc(nullptr); }
    void TearDown() override { mox_gc(nullptr); }
};

std::string print(mox_value_t *v, uint8_t quoted = 1)
{
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    mox_print_value(&sink, nullptr, v, quoted);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&sink, &t, &n);
    std::string out(t, n);
    mox_sink_buffer_release(&sink);
    return out;
}

mox_value_t *str(const char *s) { return mox_string_new(s, strlen(s)); }

std::string text(mox_value_t *v)
{
    const char *t;
    size_t n;
    EXPECT_TRUE(mox_string_text(v, &t, &n));
    return std::string(t ? t : "", n);
}

// A host kind: a node that refers to the next one.
struct Node {
    mox_value_t hdr;
    mox_value_t *next;
};
mox_type_t *node_type;
int nodes_freed;

void node_mark(mox_value_t *v, uint32_t epoch) { mox_mark(reinterpret_cast<Node *>(v)->next, epoch); }
void node_free(mox_value_t *v)
{
    ++nodes_freed;
    free(v);
}

Node *node_new(mox_value_t *next)
{
    if (!node_type)
        node_type = mox_type_new(0, mox_type_new_id(), "node", nullptr, nullptr, nullptr, node_free, node_mark);
    auto *n = static_cast<Node *>(malloc(sizeof(Node)));
    mox_value_init(n, node_type, 1);
    n->next = next;
    return n;
}

TEST_F(MoxValues, EveryKindPassesItsBaseTypeAndAHostTypeNone)
{
    mox_value_t *s = str("abc");
    mox_value_t *code = mox_code_new(s, "f", 1);
    struct {
        mox_value_t *v;
        mox_type_t *base;
    } cases[] = {
        {&mox_type_int.hdr, &mox_type_type},
        {&mox_null, &mox_type_nul},
        {mox_int_new(5), &mox_type_int},
        {mox_small_int(2), &mox_type_int},
        {mox_ip_new(1, 2, 3, 4), &mox_type_ip},
        {mox_mac_new(1, 2, 3, 4, 5, 6), &mox_type_mac},
        {s, &mox_type_string},
        {mox_string_new_static("x", 1), &mox_type_string},
        {mox_string_new_sub(s, 1, 1), &mox_type_string},
        {mox_empty_string, &mox_type_string},
        {code, &mox_type_code},
        {mox_dir_value(mox_dir_new()), &mox_type_dir},
        {mox_dir_value(mox_vector_new()), &mox_type_dir},
        {mox_dir_value(mox_range_new(0, 1, 3)), &mox_type_dir},
        {mox_dir_value(mox_envdir_new()), &mox_type_dir},
        {mox_true, &mox_type_closure},
        {mox_false_value, &mox_type_closure},
        {mox_fn_new(nullptr, "h", 1, 0), &mox_type_fn},
        {mox_cmd_new(nullptr, nullptr, "h"), &mox_type_cmd},
    };
    for (auto &c : cases)
        EXPECT_TRUE(mox_is_type(c.v, c.base)) << print(c.v);

    Node *n = node_new(nullptr);
    mox_type_t *bases[] = {&mox_type_type,    &mox_type_nul,    &mox_type_int,     &mox_type_ip,
                           &mox_type_mac,     &mox_type_string, &mox_type_code,    &mox_type_stream,
                           &mox_type_dir,     &mox_type_closure, &mox_type_coroutine, &mox_type_cmd,
                           &mox_type_fn,      &mox_type_mem};
    for (mox_type_t *b : bases)
        EXPECT_FALSE(mox_is_type(&n->hdr, b)) << b->name;
    EXPECT_GE(mox_type_record_id(node_type), MOX_ID_FIRST_HOST);
}

TEST_F(MoxValues, PrintForms)
{
    mox_value_t *quote = mox_string_new("a\"b\n$\x80", 6);
    struct {
        mox_value_t *v;
        const char *text;
    } cases[] = {
        {&mox_type_string.hdr, "$basetype.string"},
        {&mox_null, "NULL"},
        {mox_int_new(-42), "-42"},
        {mox_int_new(INT64_MIN), "-9223372036854775808"},
        {mox_ip_new(10, 0, 0, 255), "10.0.0.255"},
        {mox_mac_new(0, 0x1b, 0xff, 2, 3, 4), "00:1b:ff:02:03:04"},
        {quote, "\"a\\\"b\\n\\$\\x80\""},
        {mox_code_new(str("echo 1"), "x", 1), "{echo 1}"},
        {mox_true, "TRUE"},
        {mox_false_value, "FALSE"},
    };
    for (auto &c : cases)
        EXPECT_EQ(print(c.v), c.text);
    EXPECT_EQ(print(quote, 0), "a\"b\n$\x80");
    EXPECT_EQ(print(mox_fn_new(nullptr, "h", 3, 0)).substr(0, 6), "<func:");
    EXPECT_EQ(print(mox_fn_new(nullptr, "h", 3, 0)).back(), '>');
}

TEST_F(MoxValues, PrintMaskChoosesHexByMagnitude)
{
    int64_t old = mox_int_set_print_mask(0xff);
    EXPECT_EQ(old, -1);
    EXPECT_EQ(print(mox_int_new(255)), "255");
    EXPECT_EQ(print(mox_int_new(256)), "0x100");
    EXPECT_EQ(print(mox_int_new(-255)), "-255");
    EXPECT_EQ(print(mox_int_new(INT64_MIN)), "0x8000000000000000");
    mox_int_set_print_mask(old);
}

TEST_F(MoxValues, CompareOrdersByValueAndKind)
{
    EXPECT_LT(mox_compare(mox_int_new(INT64_MIN), mox_int_new(1)), 0);
    EXPECT_GT(mox_compare(mox_int_new(INT64_MAX), mox_int_new(-1)), 0);
    EXPECT_GT(mox_compare(mox_false_value, mox_true), 0);
    EXPECT_LT(mox_compare(mox_true, mox_false_value), 0);
    EXPECT_EQ(mox_compare(&mox_null, &mox_null), 0);
    EXPECT_LT(mox_compare(str("ab"), str("abc")), 0);
    EXPECT_EQ(mox_compare(str("ab"), mox_string_new_static("ab", 2)), 0);
    // Different base types: a fixed order, antisymmetric.
    int a = mox_compare(mox_int_new(1), str("1"));
    EXPECT_NE(a, 0);
    EXPECT_EQ(a, -mox_compare(str("1"), mox_int_new(1)));
    mox_value_t *x = mox_int_new(3), *nil = nullptr;
    EXPECT_LT(mox_compare_ref(&nil, &x), 0);
    EXPECT_EQ(mox_compare_ref(&nil, &nil), 0);
}

TEST_F(MoxValues, TypeScanTakesTheFirstNameThatIsAPrefix)
{
    const char *c = "strings";
    mox_type_t *t = nullptr;
    ASSERT_TRUE(mox_type_scan(&c, &t));
    EXPECT_EQ(t, &mox_type_string);
    EXPECT_STREQ(c, "s");
    c = "bogus";
    EXPECT_FALSE(mox_type_scan(&c, &t));
}

TEST_F(MoxValues, IntegerScanners)
{
    struct {
        bool (*scan)(const char **, int64_t *);
        const char *in;
        bool ok;
        int64_t value;
        const char *rest;
    } cases[] = {
        {mox_scan_int, "-0x10", true, -16, ""},
        {mox_scan_int, "0o17", true, 15, ""},
        {mox_scan_int, "  42abc", true, 42, "abc"},
        {mox_scan_int, "- 7", true, -7, ""},
        {mox_scan_int, "-9223372036854775808", true, INT64_MIN, ""},
        {mox_scan_int, "9223372036854775807", true, INT64_MAX, ""},
        {mox_scan_int, "9223372036854775808", false, 0, nullptr},
        {mox_scan_int, "0xFFFFFFFFFFFFFFFF", true, -1, ""},
        {mox_scan_int, "0x10000000000000000", false, 0, nullptr},
        {mox_scan_int, "99999999999999999999999", false, 0, nullptr},
        {mox_scan_int, "0x", false, 0, nullptr},
        {mox_scan_int, "abc", false, 0, nullptr},
        {mox_scan_decimal, " +12x", true, 12, "x"},
        {mox_scan_hex, "0x1fz", true, 31, "z"},
        {mox_scan_hex, "ff", true, 255, ""},
        {mox_scan_octal, "777", true, 511, ""},
        {mox_scan_octal, "8", false, 0, nullptr},
    };
    for (auto &c : cases) {
        const char *p = c.in;
        int64_t v = 0;
        EXPECT_EQ(c.scan(&p, &v), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.in;
            EXPECT_STREQ(p, c.rest) << c.in;
        } else {
            EXPECT_EQ(p, c.in) << "cursor moved on failure: " << c.in;
        }
    }
    const char *h = "Fe!";
    int64_t v;
    ASSERT_TRUE(mox_scan_hexdigits(&h, 2, &v));
    EXPECT_EQ(v, 254);
    h = "F";
    EXPECT_FALSE(mox_scan_hexdigits(&h, 2, &v));
}

TEST_F(MoxValues, AddressScanners)
{
    const char *c = "192.168.1.300 rest";
    uint32_t a;
    ASSERT_TRUE(mox_scan_ip(&c, &a));
    EXPECT_EQ(print(mox_ip_from_bytes(reinterpret_cast<uint8_t *>(&a))), "192.168.1.44");
    EXPECT_STREQ(c, " rest");
    c = "1.2.3";
    EXPECT_FALSE(mox_scan_ip(&c, &a));
    mox_value_t *lit;
    c = "1.2.3";
    lit = mox_ip_parse(&c);
    EXPECT_EQ(lit, &mox_null);

    uint8_t m[6];
    c = "0:1b:FF:2:3:104";
    ASSERT_TRUE(mox_scan_mac(&c, m));
    EXPECT_EQ(print(mox_mac_from_bytes(m)), "00:1b:ff:02:03:04");
}

TEST_F(MoxValues, QuotedScanner)
{
    struct {
        const char *in;
        size_t size;
        bool ok;
        std::string out;
    } cases[] = {
        {"\"a\\tb\\x41\\0c\"", 64, true, std::string("a\tbA\0c", 6)},
        {"'it\\'s' tail", 64, true, "it's"},
        {"\"\\u00e9\"", 1, true, ""},
        {"\"\\u00e9\"", 2, true, ""},
        {"\"\\u00e9\"", 3, true, "\xc3\xa9"},
        {"\"ab\\u00e9\"", 4, true, "ab"},  // no room for the last character: dropped
        {"\"\\x4\"", 8, true, "\x04"},
        {"\"abcdef\"", 3, true, "ab"},
        {"\"abcdef\"", 0, true, ""},
        {"\"unterminated", 64, false, ""},
        {"\"ends in escape\\", 64, false, ""},
        {"noquote", 64, false, ""},
    };
    for (auto &c : cases) {
        std::vector<char> buf(c.size + 1, '#');
        const char *p = c.in;
        size_t len = 99;
        EXPECT_EQ(mox_scan_quoted(&p, c.size ? buf.data() : nullptr, c.size, &len), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(std::string(buf.data(), len), c.out) << c.in;
            EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer: " << c.in;
        } else {
            EXPECT_EQ(p, c.in);
        }
    }
}

TEST_F(MoxValues, ItemNameAndValueScanners)
{
    char buf[4];
    const char *c = "abcdef,x";
    ASSERT_TRUE(mox_scan_item(&c, ",", 1, buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");  // the rest of the item is skipped
    EXPECT_STREQ(c, ",x");
    EXPECT_FALSE(mox_scan_item(&c, ",", 1, buf, sizeof buf));
    c = "name1 x";
    EXPECT_FALSE(mox_scan_name(&c, buf, 0));
    ASSERT_TRUE(mox_scan_name(&c, buf, 1));
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(c, " x");

    mox_value_t *v;
    c = " 0x20 rest";
    ASSERT_TRUE(mox_scan_value(&c, &v));
    EXPECT_EQ(mox_int_value(v), 32);
    c = " \"q s\"";
    ASSERT_TRUE(mox_scan_value(&c, &v));
    EXPECT_EQ(text(v), "q s");
    c = "word!";
    ASSERT_TRUE(mox_scan_value(&c, &v));
    EXPECT_EQ(text(v), "word");
    EXPECT_STREQ(c, "!");
}

TEST_F(MoxValues, FindCountedSearchesAcrossNuls)
{
    const char data[] = "ab\0cd\0needle\0z";
    size_t n = sizeof data - 1;
    EXPECT_EQ(mox_find_counted(data, n, "needle"), data + 6);
    EXPECT_EQ(mox_find_counted(data, 10, "needle"), nullptr);  // would end beyond n
    EXPECT_EQ(mox_find_counted(data, n, "zz"), nullptr);
}

TEST_F(MoxValues, QuotedWriterCounts)
{
    EXPECT_EQ(mox_write_quoted(nullptr, "\x80", 1), 4);
    EXPECT_EQ(mox_write_quoted(nullptr, "a\"b", 3), 4);
    EXPECT_EQ(mox_write_quoted(nullptr, "\0\x07", 2), 4);
    EXPECT_EQ(print(str("a\"b")), "\"a\\\"b\"");
    char buf[8];
    mox_sink_t *fixed = mox_sink_new_fixed(buf, sizeof buf);
    mox_write_quoted(fixed, "\x01\x02\x03", 3);  // 12 bytes into 8: cut, NUL-terminated
    EXPECT_STREQ(buf, "\\x01\\x0");
    mox_sink_free(&fixed);
}

TEST_F(MoxValues, StringKinds)
{
    mox_value_t *base = str("hello world");
    mox_value_t *slice = mox_string_new_sub(base, 6, 100);
    EXPECT_EQ(text(slice), "world");  // trimmed to what the base holds
    EXPECT_EQ(text(mox_string_new_sub(base, 50, 3)), "");
    auto *s = reinterpret_cast<mox_string_t *>(slice);
    ASSERT_NE(s->trim_fn, nullptr);
    EXPECT_TRUE(s->trim_fn(slice, 1, 3));
    EXPECT_EQ(text(slice), "orl");
    EXPECT_FALSE(s->trim_fn(slice, 9, 1));
    EXPECT_EQ(text(slice), "");
    EXPECT_EQ(mox_string_new_sub(mox_int_new(1), 0, 1), nullptr);

    const char *t;
    size_t n;
    mox_value_t *st = mox_string_new_static("abc!", 3);
    mox_value_t *c = mox_string_cstr(st, &t, &n);
    EXPECT_NE(c, st);  // static text: no NUL is known to follow
    EXPECT_STREQ(t, "abc");
    mox_value_t *nl = str("line\n");
    EXPECT_EQ(mox_string_cstr(nl, &t, &n), nl);
    EXPECT_EQ(mox_string_cstr(mox_empty_string, &t, &n), mox_empty_string);
    EXPECT_STREQ(t, "");
    mox_value_t *sub = mox_string_new_sub(base, 0, 5);
    EXPECT_NE(mox_string_cstr(sub, &t, &n), sub);
    EXPECT_STREQ(t, "hello");

    wchar_t w[] = {L'a', 0xe9};
    EXPECT_EQ(text(mox_string_new_wide(w, 2)), "a\xc3\xa9");

    std::string long_name(70, 'n');
    long_name.replace(60, 10, "0123456789");
    auto *code = reinterpret_cast<mox_code_t *>(mox_code_new(str("x"), long_name.c_str(), 3));
    EXPECT_EQ(std::string(code->source), "..." + long_name.substr(10));
    EXPECT_EQ(strlen(code->source), 63u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mox_code_new(mox_int_new(1), "f", 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mox: new code object should be made from a string - not int\n");
}

TEST_F(MoxValues, TypeMismatchMessages)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(mox_int_value(str("x")), 0);
    EXPECT_EQ(mox_int_value(nullptr), 0);
    EXPECT_FALSE(mox_is_bool(mox_int_new(1)));
    EXPECT_TRUE(mox_is_bool(mox_true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mox: value has wrong type - type is string, expected int\n"
              "mox: value is unset - expected int\n"
              "mox: (int) value has wrong type - expected TRUE or FALSE\n");
}

TEST_F(MoxValues, FormatConversions)
{
    char buf[16];
    mox_value_t *v = mox_int_new(0x0102030405060708);
    EXPECT_EQ(text(mox_fmt_conv_B(buf, sizeof buf, 0, 8, v)), "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ(text(mox_fmt_conv_b(buf, sizeof buf, 0, 8, v)), "\x08\x07\x06\x05\x04\x03\x02\x01");
    EXPECT_EQ(text(mox_fmt_conv_B(buf, sizeof buf, 0, 2, v)), "\x07\x08");
    EXPECT_EQ(text(mox_fmt_conv_b(buf, sizeof buf, 0, 2, v)), "\x08\x07");
    EXPECT_EQ(text(mox_fmt_conv_b(buf, sizeof buf, 0, -1, v)).size(), 8u);

    mox_value_t *min = mox_int_new(INT64_MIN);
    EXPECT_EQ(text(mox_fmt_conv_d(buf, sizeof buf, 0, -1, min)), "-9223372036854775808");
    EXPECT_EQ(text(mox_fmt_conv_u(buf, sizeof buf, 0, -1, mox_int_new(-1))), "18446744073709551615");
    EXPECT_EQ(text(mox_fmt_conv_x(buf, sizeof buf, 0, 4, mox_int_new(255))), "00ff");
    EXPECT_EQ(text(mox_fmt_conv_X(buf, sizeof buf, 0, -1, mox_int_new(255))), "FF");
    EXPECT_EQ(text(mox_fmt_conv_d(buf, sizeof buf, MOX_FMT_SIGN, -1, mox_int_new(5))), "+5");
    // A precision longer than the buffer: sized from the precision, not cut.
    std::string wide = text(mox_fmt_conv_d(buf, sizeof buf, 0, 5000, mox_int_new(7)));
    EXPECT_EQ(wide.size(), 5000u);
    EXPECT_EQ(wide.back(), '7');

    EXPECT_EQ(text(mox_fmt_conv_s(buf, sizeof buf, 0, 3, str("abcdef"))), "abc");
    EXPECT_EQ(text(mox_fmt_conv_S(buf, sizeof buf, 0, 0, mox_string_new("ab\0cd", 5))), "ab");
    EXPECT_EQ(text(mox_fmt_conv_c(buf, sizeof buf, 0, 0, mox_int_new(0xe9))), "\xc3\xa9");
    EXPECT_EQ(text(mox_fmt_conv_v(buf, sizeof buf, 0, 0, str("q"))), "q");
    EXPECT_EQ(mox_fmt_conv_d(buf, sizeof buf, 0, 0, str("q")), &mox_null);
}

TEST_F(MoxValues, SinkPrintfCutsLongResults)
{
    mox_sink_t *s = mox_sink_new_buffer();
    std::string big(5000, 'x');
    EXPECT_EQ(mox_sink_printf(s, "%s", big.c_str()), 4100);
    const char *t;
    size_t n;
    mox_sink_buffer_text(s, &t, &n);
    ASSERT_EQ(n, 4100u);
    EXPECT_EQ(memchr(t, '\0', n), nullptr);
    EXPECT_EQ(std::string(t + 4090, 10), "xxxxxx...\n");
    mox_sink_free(&s);

    char buf[4];
    s = mox_sink_new_fixed(buf, sizeof buf);
    EXPECT_EQ(mox_sink_printf(s, "%d", 12345), 3);
    EXPECT_STREQ(buf, "123");
    mox_sink_fixed_reset(s);
    EXPECT_EQ(mox_sink_putc(s, 'z'), 1);
    EXPECT_STREQ(buf, "z");
    mox_sink_free(&s);

    testing::internal::CaptureStdout();
    EXPECT_EQ(mox_sink_write(nullptr, "x", 1), 0u);
    EXPECT_EQ(mox_sink_flush(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mox: writing to unopened sink\nmox: flushing unopened sink\n");
}

TEST_F(MoxValues, CollectorKeepsReachableChainsWithoutRecursion)
{
    constexpr int kDepth = 1000000;
    Node *head = nullptr;
    std::vector<Node *> all;
    all.reserve(kDepth);
    for (int i = 0; i < kDepth; ++i) {
        head = node_new(head ? &head->hdr : nullptr);
        all.push_back(head);
    }
    nodes_freed = 0;
    mox_gc(&head->hdr);
    EXPECT_EQ(nodes_freed, 0);
    EXPECT_EQ(mox_heap_count(), static_cast<size_t>(kDepth));

    // Cut the chain: exactly the part behind the cut goes.
    Node *cut = all[kDepth - 1 - 1000];  // the 1001st node from the head
    cut->next = nullptr;
    mox_gc(&head->hdr);
    EXPECT_EQ(nodes_freed, kDepth - 1001);
    EXPECT_EQ(mox_heap_count(), 1001u);

    mox_gc(nullptr);
    EXPECT_EQ(nodes_freed, kDepth);
    EXPECT_EQ(mox_heap_count(), 0u);
}

TEST_F(MoxValues, CollectorFreesCyclesAndSparesStatics)
{
    mox_dir_t *a = mox_dir_new(), *b = mox_dir_new();
    mox_dir_set(a, "b", mox_dir_value(b));
    mox_dir_set(b, "a", mox_dir_value(a));
    mox_gc(mox_dir_value(a));
    EXPECT_GT(mox_heap_count(), 2u);
    mox_gc(nullptr);  // under ASan a double free would show here
    EXPECT_EQ(mox_heap_count(), 0u);
    mox_free_all();   // on an empty list: nothing
    EXPECT_EQ(mox_heap_count(), 0u);

    EXPECT_EQ(print(mox_false_value), "FALSE");
    auto *f = reinterpret_cast<mox_closure_t *>(mox_false_value);
    mox_value_t *help = mox_dir_get(reinterpret_cast<mox_dir_t *>(f->env), "_help");
    EXPECT_EQ(text(help), "FALSE value");
    EXPECT_EQ(mox_int_value(mox_small_int(3)), 3);
    EXPECT_EQ(print(mox_empty_string), "\"\"");
}

TEST_F(MoxValues, IntSetStoresANewInt)
{
    mox_value_t *shared = mox_small_int(2);
    mox_value_t *a = shared, *b = shared;
    mox_int_set(&a, 7);
    EXPECT_EQ(mox_int_value(a), 7);
    EXPECT_EQ(mox_int_value(b), 2);
    EXPECT_EQ(mox_int_value(mox_small_int(2)), 2);
}

}  // namespace
