// Argument shapes of table-driven commands on a real interpreter: every letter against
// the values it takes and those it refuses, missing arguments, an unknown letter, and the
// row a command value finds again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mox/mox.h"
#include "pltool_exe/cmd_table.h"

namespace {

struct row_t {
    const char* name;
    const char* help;
    int arity;
    const char* shape;
};

// The row's own name when the arguments match, NULL when they do not.
mox_value_t* run_row(mox_value_t* self, mox_state_t* st)
{
    const row_t& row = cmd_row<row_t>(self);
    if (!cmd_args_check(self, st, row.shape))
        return &mox_null;
    return mox_or_null(mox_string_new(row.name, std::strlen(row.name)));
}

const row_t ROWS[] = {
    {"ints", "<a> <b>", 2, "ii"},       {"text", "<s>", 1, "s"},     {"texts", "<s>", 1, "S"},
    {"ints0", "<a>", 1, "I"},           {"flag", "<b>", 1, "b"},     {"code", "<c>", 1, "c"},
    {"codes", "<c>", 1, "C"},           {"mixed", "<a> <s> <c>", 3, "isC"},
    {"odd", "<x>", 1, "x"},             {"none", "", 0, ""},
};

class CmdTable : public ::testing::Test {
 protected:
    void SetUp() override
    {
        mox_types_init();
        root_ = mox_dir_new();
        state_ = mox_state_new(root_);
        ASSERT_NE(state_, nullptr);
        const char* argv[] = {"cmdtable", nullptr};
        mox_builtins_register(state_, 1, argv);
        mox_dir_t* dir = mox_dir_new();
        ASSERT_NE(dir, nullptr);
        mox_add_dir(root_, "t", dir);
        for (const row_t& r : ROWS)
            cmd_add_row(dir, r, run_row);
    }
    void TearDown() override { mox_free_all(); }

    // "name" when the call's arguments matched, "NULL" when they did not.
    std::string call(const std::string& line)
    {
        mox_dir_t* env = nullptr;
        std::string text = "set v (t." + line + "!)";
        mox_run_in_env(state_, text.c_str(), nullptr, &env);
        mox_value_t* v = env ? mox_dir_get(env, "v") : nullptr;
        const char* t = nullptr;
        std::size_t n = 0;
        if (v && mox_is_type(v, &mox_type_string) && mox_string_text(v, &t, &n))
            return std::string(t, n);
        return "NULL";
    }

    mox_dir_t* root_ = nullptr;
    mox_state_t* state_ = nullptr;
};

TEST_F(CmdTable, ShapesTakeAndRefuse)
{
    struct {
        const char* args;
        bool matches;
    } cases[] = {
        {"ints 1 2", true},        {"ints 1 \"2\"", false},   {"ints 1", false},        {"ints NULL 2", false},
        {"text \"a\"", true},      {"text NULL", false},      {"text 1", false},        {"texts NULL", true},
        {"texts \"a\"", true},     {"texts 1", false},        {"ints0 NULL", true},     {"ints0 5", true},
        {"ints0 \"5\"", false},    {"flag TRUE", true},       {"flag FALSE", true},     {"flag NULL", true},
        {"flag 1", false},         {"code [v]:{v}", true},    {"code NULL", false},     {"code 1", false},
        {"codes NULL", true},      {"codes [v]:{v}", true},   {"codes \"x\"", false},   {"mixed 1 \"a\" NULL", true},
        {"mixed 1 \"a\" [v]:{v}", true}, {"mixed 1 2 NULL", false}, {"mixed \"a\" \"a\" NULL", false},
        {"odd 1", false},          {"odd NULL", false},       {"none", true},
    };
    for (const auto& c : cases) {
        std::string line = c.args;
        std::string name = line.substr(0, line.find(' '));
        EXPECT_EQ(call(line), c.matches ? name : "NULL") << line;
    }
}

TEST_F(CmdTable, ReplyValues)
{
    EXPECT_EQ(cmd_bool(true), mox_true);
    EXPECT_EQ(cmd_bool(false), mox_false_value);
    mox_value_t* n = cmd_int(-7);
    ASSERT_TRUE(cmd_is_int(n));
    EXPECT_EQ(mox_int_value(n), -7);
    EXPECT_TRUE(cmd_is_nul(nullptr));
    EXPECT_TRUE(cmd_is_nul(&mox_null));
    EXPECT_FALSE(cmd_is_int(nullptr));
}

}  // namespace
