// The format engine and the shared scan step through the host API: positions and names
// over any directory, sinks that refuse, conversions added from C, and parse objects
// scanned token by token.
#include "mox/mox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class MoxFormat : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mox_types_init(); }
    void SetUp() override
    {
        root = mox_dir_new();
        state = mox_state_new(root);
        const char *argv[] = {nullptr};
        mox_builtins_register(state, 0, argv);
    }
    void TearDown() override { mox_gc(nullptr); }
    std::string format(const char *fmt, mox_dir_t *env, size_t *count = nullptr)
    {
        mox_sink_t s;
        mox_sink_buffer_init(&s);
        size_t n = mox_format(state, &s, fmt, strlen(fmt), env);
        const char *t;
        size_t len;
        mox_sink_buffer_text(&s, &t, &len);
        std::string out(t ? t : "", len);
        mox_sink_buffer_release(&s);
        if (count)
            *count = n;
        return out;
    }
    mox_dir_t *root;
    mox_state_t *state;
};

// A host directory that answers positions 0 and 1 (10 and 20) and the name "b" (7).
mox_value_t *both_get(mox_dir_t *, mox_value_t *key)
{
    const char *t;
    size_t n;
    if (mox_is_type(key, &mox_type_int) && mox_int_value(key) >= 0 && mox_int_value(key) < 2)
        return mox_int_new(10 * (mox_int_value(key) + 1));
    if (mox_string_text(key, &t, &n) && n == 1 && *t == 'b')
        return mox_int_new(7);
    return nullptr;
}

TEST_F(MoxFormat, NamedItemsTakeNoPosition)
{
    mox_dir_t env;
    mox_dir_init(&env, &mox_type_dir_plain, nullptr, nullptr, both_get, nullptr, 0);
    size_t n = 0;
    EXPECT_EQ(format("%d %[b]d %d|%[b]04x", &env, &n), "10 7 20|0007");
    EXPECT_EQ(n, 12u);
}

TEST_F(MoxFormat, PaddingOfStringsAndNoEnvironment)
{
    mox_dir_t *env = mox_vector_new();
    mox_dir_set_index(env, 0, mox_string_new("ab", 2));
    EXPECT_EQ(format("[%-4s][%4s]", env), "[ab  ][]");
    testing::internal::CaptureStderr();
    EXPECT_EQ(format("x%dy", nullptr), "xy");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no value found to format - '%dy'"), std::string::npos);
    EXPECT_EQ(mox_error_count(state), 0); // the engine's reports are not counted
}

TEST_F(MoxFormat, WritingStopsWhereTheSinkRefuses)
{
    mox_dir_t *env = mox_vector_new();
    mox_dir_set_index(env, 0, mox_int_new(1));
    char buf[9];
    mox_sink_t *fixed = mox_sink_new_fixed(buf, sizeof buf);
    // A width that fits an int but no memory: padding ends at the full sink at once.
    EXPECT_EQ(mox_format(state, fixed, "ab%2147483647d", 14, env), 8u);
    EXPECT_EQ(std::string(buf), "ab      ");
    mox_sink_fixed_reset(fixed);
    EXPECT_EQ(mox_format(state, fixed, "%-2147483647d", 13, env), 8u);
    EXPECT_EQ(std::string(buf), "1       ");
    mox_sink_free(&fixed);
}

TEST_F(MoxFormat, WithoutASinkEachLiteralRunIsReported)
{
    mox_dir_t *env = mox_vector_new();
    mox_dir_set_index(env, 0, mox_int_new(1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(mox_format(state, nullptr, "a%db%dc", 7, env), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    size_t runs = 0;
    for (size_t at = 0; (at = out.find("mox: writing to unopened sink\n", at)) != std::string::npos; ++at)
        ++runs;
    EXPECT_EQ(runs, 3u);
}

mox_value_t *brackets(char *, size_t, unsigned flags, int precision, mox_value_t *arg)
{
    if (!mox_is_type(arg, &mox_type_int))
        return &mox_null;
    std::string s = "<" + std::to_string(mox_int_value(arg)) + "," + std::to_string(flags) + "," +
                     std::to_string(precision) + ">";
    return mox_string_new(s.data(), s.size());
}

TEST_F(MoxFormat, ConversionsAddedFromC)
{
    mox_dir_t *fmt = reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "fmt"));
    ASSERT_NE(fmt, nullptr);
    ASSERT_NE(mox_fmt_add(fmt, 'k', "<f> <p> <val> - bracketed", brackets), nullptr);
    EXPECT_STREQ(mox_help_text(mox_dir_get(fmt, "k")), "<f> <p> <val> - bracketed");
    mox_dir_t *env = mox_vector_new();
    mox_dir_set_index(env, 0, mox_int_new(5));
    mox_dir_set_index(env, 1, mox_int_new(6));
    mox_dir_set_index(env, 2, mox_string_new("x", 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(format("%k %012.3k %k", env), "<5,0,-1> 00000<6,4,3> ");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("format item returned a nul, not a string"),
              std::string::npos);
    EXPECT_EQ(mox_fmt_add(nullptr, 'k', "", brackets), nullptr);
}

mox_value_t *one_char(const char **c, mox_state_t *, void *)
{
    if (!**c)
        return nullptr;
    ++*c;
    return mox_small_int(1);
}

TEST_F(MoxFormat, ParseObjectScannedCharacterByCharacter)
{
    // Each step leaves a slice of the rest; reading the last one must not walk a chain
    // of every slice before it.
    const size_t n = 200000;
    std::string text(n, 'x');
    text += "end";
    mox_dir_t *obj = mox_vector_new();
    mox_value_t *s = mox_string_new(text.data(), text.size());
    mox_dir_set_index(obj, 0, s);
    mox_dir_set_index(obj, 1, s);
    mox_value_t *pobj = reinterpret_cast<mox_value_t *>(obj);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(mox_scan_command(state, pobj, nullptr, one_char, nullptr), mox_true);
    const char *t;
    size_t len;
    ASSERT_TRUE(mox_string_text(mox_dir_get_index(obj, 0), &t, &len));
    EXPECT_EQ(std::string(t, len), "end");
    EXPECT_EQ(mox_scan_command(state, pobj, mox_small_int(1), one_char, nullptr), &mox_null);
}

}  // namespace

namespace {

int last_names(mox_dir_t *, mox_value_t *key, mox_value_t *, void *user)
{
    auto *names = static_cast<std::string *>(user);
    const char *t;
    size_t n;
    if (mox_string_text(key, &t, &n)) {
        names[0] = names[1];
        names[1].assign(t, n);
    }
    return 0;
}

}  // namespace

// The JSON extension registered by a host: its functions, and %j/%J in the engine with a
// precision that cuts the text; the XML-style scan commands end the `parse` directory.
TEST_F(MoxFormat, JsonItemsAndXmlScanCommandsRegister)
{
    mox_dir_t *json = mox_dir_new();
    ASSERT_EQ(mox_json_register(state, json), 1);
    mox_add_dir(root, "json", json);
    for (const char *name : {"print", "printp", "str", "strp", "obj", "val", "scanjson", "scanjsonobj"})
        EXPECT_TRUE(mox_is_type(mox_dir_get(json, name), &mox_type_closure)) << name;
    mox_dir_t *env = mox_vector_new();
    mox_dir_t *obj = mox_dir_new();
    mox_dir_set(obj, "a", mox_int_new(1));
    mox_dir_set(obj, "b", mox_string_new("x$", 2));
    mox_dir_set_index(env, 0, mox_dir_value(obj));
    mox_dir_set_index(env, 1, mox_dir_value(obj));
    mox_dir_set_index(env, 2, mox_dir_value(obj));
    EXPECT_EQ(format("%j|%J|%.5j", env), "{\"a\":1,\"b\":\"x\\$\"}|{\n    \"a\" : 1, \n    \"b\" : \"x\\$\"\n}|{\"a\":");
    mox_json_end(state);

    std::string names[2];
    auto *parse = reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "parse"));
    ASSERT_NE(parse, nullptr);
    parse->forall(parse, last_names, names);
    EXPECT_EQ(names[0], "scanxmlid");
    EXPECT_EQ(names[1], "scanxml");
}
