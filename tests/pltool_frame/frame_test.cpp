// pltool's frame in-process: the option scan and the checks after it, the prolog runner
// and its chain, the clean-up order of the command directories, and the exit status.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "mox/mox.h"
#include "pltool_exe/frame.h"
#include "pltool_exe/options.h"

namespace {
// Runs whose source name ends with this text report failure (after running).
std::string g_failing_source;
}  // namespace

// Link seam: pltool's runs of a source come here first, so that a test can make one of them
// report failure; the interpreter's own runs are not affected.
extern "C" mox_value_t* mox_run_source(mox_state_t* st, mox_source_t* source, const char* init, const char* rc_name,
                                       bool collect, bool interactive, void (*hook)(mox_state_t*, bool, void*),
                                       void* hook_data)
{
    using run_fn = mox_value_t* (*)(mox_state_t*, mox_source_t*, const char*, const char*, bool, bool,
                                    void (*)(mox_state_t*, bool, void*), void*);
    static run_fn real = reinterpret_cast<run_fn>(dlsym(RTLD_NEXT, "mox_run_source"));
    std::string name = source && mox_source_name(source) ? mox_source_name(source) : "";
    mox_value_t* v = real(st, source, init, rc_name, collect, interactive, hook, hook_data);
    const std::string& f = g_failing_source;
    if (!f.empty() && name.size() >= f.size() && name.compare(name.size() - f.size(), f.size(), f) == 0)
        return nullptr;
    return v;
}

namespace {

pltool_options_t scan(std::vector<const char*> args)
{
    args.insert(args.begin(), "pltool");
    pltool_options_t opts;
    pltool_options_scan(static_cast<int>(args.size()), args.data(), &opts);
    return opts;
}

std::vector<std::string> remaining(const pltool_options_t& opts)
{
    std::vector<std::string> out;
    for (int i = 1; i < opts.remaining_count; ++i)
        out.emplace_back(opts.remaining[i]);
    return out;
}

std::string read_back(FILE* f)
{
    std::string text;
    std::rewind(f);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

TEST(PltoolOptions, ScanTable)
{
    struct Case {
        const char* what;
        std::vector<const char*> args;
        std::vector<std::string> rest;
        bool quiet, echo, prologs;
        const char* error;
    };
    const Case cases[] = {
        {"-- keeps -q as the first word", {"--", "-q"}, {"-q"}, false, false, true, nullptr},
        {"unknown option ends the scan and is handed on", {"-x", "-q", "a"}, {"-x", "-q", "a"}, false, false, true, nullptr},
        {"options then words", {"-q", "--np", "-e", "w1", "-v"}, {"w1", "-v"}, true, true, false, nullptr},
        {"the last of -e and -ne wins", {"-e", "--noecho"}, {}, false, false, true, nullptr},
        {"-ne then -e", {"-ne", "--echo"}, {}, false, true, true, nullptr},
        {"-f without a file", {"-f"}, {}, false, false, true, "ran out of arguments"},
        {"--cmd without text, scan goes on", {"--cmd"}, {}, false, false, true, "ran out of arguments"},
        {"prefixes are not options", {"-qq", "-q"}, {"-qq", "-q"}, false, false, true, nullptr},
    };
    for (const Case& c : cases) {
        pltool_options_t o = scan(c.args);
        EXPECT_EQ(remaining(o), c.rest) << c.what;
        EXPECT_EQ(o.quiet, c.quiet) << c.what;
        EXPECT_EQ(o.echo, c.echo) << c.what;
        EXPECT_EQ(o.run_prologs, c.prologs) << c.what;
        EXPECT_STREQ(o.error ? o.error : "", c.error ? c.error : "") << c.what;
    }
    pltool_options_t o = scan({"-f", "s.mx", "--cmd", "help", "-c"});
    EXPECT_STREQ(o.command_file, "s.mx");
    EXPECT_STREQ(o.initial_commands, "help");
    EXPECT_TRUE(o.commandline);
}

TEST(PltoolOptions, SixtyThreeWordsFitSixtyFourDoNot)
{
    std::vector<std::string> words;
    for (int i = 1; i <= 64; ++i)
        words.push_back(std::to_string(i));
    std::vector<const char*> args{"--"};
    for (int i = 0; i < 63; ++i)
        args.push_back(words[i].c_str());
    pltool_options_t o = scan(args);
    EXPECT_EQ(o.error, nullptr);
    EXPECT_EQ(o.remaining_count, 64);
    EXPECT_STREQ(o.remaining[63], "63");

    args.push_back(words[63].c_str());
    o = scan(args);
    EXPECT_STREQ(o.error, "too many options");
    EXPECT_EQ(o.remaining_count, 64);
    EXPECT_STREQ(o.remaining[63], "63");
}

TEST(PltoolOptions, ErrorBeforeHelpBeforeVersion)
{
    struct Case {
        std::vector<const char*> args;
        int status;
        bool error_line, usage, banner;
    };
    const Case cases[] = {
        {{"--version", "-h", "-f"}, 1, true, true, false},
        {{"--version", "-h"}, 1, false, true, false},
        {{"-q", "--version", "-v"}, 0, false, false, true},
        {{"-q"}, -1, false, false, false},
    };
    for (const Case& c : cases) {
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        pltool_options_t o = scan(c.args);
        EXPECT_EQ(pltool_options_early_exit(&o, out, err), c.status);
        std::string o_text = read_back(out), e_text = read_back(err);
        EXPECT_EQ(e_text.find("error: ran out of arguments\n") == 0, c.error_line) << e_text;
        EXPECT_EQ(e_text.find("Usage:\n") != std::string::npos, c.usage) << e_text;
        EXPECT_EQ(o_text.rfind("pltool: v3.1:1.27 (", 0) == 0, c.banner) << o_text;
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(PltoolExit, StatusFromCleanupAndStartCode)
{
    struct Case {
        int cleanup, start, status;
    };
    const Case cases[] = {{0, 0, 0},   {3, 0, 3},   {0, 6, 1},  {0, 4, 1},    {0, 3, 1},
                          {7, 6, 7},   {256, 0, 255}, {-1, 0, 255}, {268, 5, 255}, {255, 0, 255}};
    for (const Case& c : cases)
        EXPECT_EQ(pltool_exit_status(c.cleanup, c.start), c.status) << c.cleanup << " " << c.start;
}

TEST(PltoolExit, NoStateGivesTwo)
{
    pltool_options_t o = scan({"--np"});
    EXPECT_EQ(pltool_run(&o, [](mox_dir_t*) -> mox_state_t* { return nullptr; }), 2);
}

TEST(PltoolExit, ACommandFileThatCannotBeOpenedFails)
{
    // A missing file, a folder and a path through a file: neither is a script that ran, and
    // only the missing one is "not found"; the others give the system's reason.
    const struct {
        const char* file;
        const char* line;
    } cases[] = {
        {"/nonexistent/s.mx", "pltool: can't find '/nonexistent/s.mx' on path\n"},
        {"/", "pltool: can't open '/': Is a directory\n"},
        {"/dev/null/s.mx", "pltool: can't open '/dev/null/s.mx': Not a directory\n"},
    };
    for (const auto& c : cases) {
        pltool_options_t o = scan({"--np", "-q", "-f", c.file});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = pltool_run(&o, mox_state_new);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1) << c.file;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    // A file of mode 000 gives "Permission denied", where the user cannot read it (root can).
    const std::string locked = pellow_test::scratch_dir() + "/locked.mx";
    std::ofstream(locked) << "echo never\n";
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    if (access(locked.c_str(), R_OK) != 0) {
        pltool_options_t o = scan({"--np", "-q", "-f", locked.c_str()});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(pltool_run(&o, mox_state_new), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "pltool: can't open '" + locked + "': Permission denied\n");
        testing::internal::GetCapturedStderr();
    }
}

std::vector<std::string> g_cleaned;

int note_cleanup(mox_state_t*, const char* name, int code)
{
    g_cleaned.emplace_back(name);
    return code;
}

TEST(PltoolModules, RegistrationAndCleanupOrder)
{
    int count = 0;
    const pltool_module_t* real = pltool_modules(&count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(real[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{"stream", "pl", "bus", "rom", "hid", "braltswo", "analog"}));

    // The same table shape with clean-ups that record their calls; only stream's code counts.
    std::vector<pltool_module_t> fake(real, real + count);
    static int (*const fns[])(mox_state_t*) = {
        [](mox_state_t* s) { return note_cleanup(s, "stream", 9); },
        [](mox_state_t* s) { return note_cleanup(s, "pl", 1); },
        [](mox_state_t* s) { return note_cleanup(s, "bus", 2); },
        [](mox_state_t* s) { return note_cleanup(s, "rom", 3); },
        [](mox_state_t* s) { return note_cleanup(s, "hid", 4); },
        [](mox_state_t* s) { return note_cleanup(s, "braltswo", 5); },
        [](mox_state_t* s) { return note_cleanup(s, "analog", 6); },
    };
    for (int i = 0; i < count; ++i)
        fake[i].cleanup_fn = fns[i];
    int order_count = 0;
    const int* order = pltool_cleanup_order(&order_count);
    ASSERT_EQ(order_count, count);
    g_cleaned.clear();
    EXPECT_EQ(pltool_modules_cleanup(nullptr, fake.data(), order, order_count), 9);
    EXPECT_EQ(g_cleaned,
              (std::vector<std::string>{"hid", "analog", "braltswo", "rom", "bus", "pl", "stream"}));
}

// Prologs run on a real interpreter; each test makes its own state.
class PltoolProlog : public ::testing::Test {
protected:
    void SetUp() override
    {
        mox_types_init();
        mox_set_codeid("pltool");
        root_ = mox_dir_new();
        state_ = mox_state_new(root_);
        ASSERT_NE(state_, nullptr);
        const char* argv[] = {"pltool", nullptr};
        mox_builtins_register(state_, 1, argv);
        dir_ = pellow_test::scratch_dir();
        g_failing_source.clear();
    }
    void TearDown() override
    {
        g_failing_source.clear();
        mox_free_all();
    }

    std::string file(const std::string& name, const std::string& text)
    {
        std::ofstream(dir_ + "/" + name) << text;
        return dir_ + "/" + name;
    }
    bool is_set(const char* name)
    {
        mox_value_t* v = mox_dir_get(mox_state_env(state_), name);
        return v != nullptr && v != &mox_null;
    }

    mox_dir_t* root_ = nullptr;
    mox_state_t* state_ = nullptr;
    std::string dir_;
};

TEST_F(PltoolProlog, Results)
{
    std::string good = file("good.mx", "set from_file 1\n");
    std::string bad = file("bad.mx", "set before 1\n");
    // Counted errors on single lines are no failed run: the rest of the source runs.
    std::string counted = file("counted.mx", "nosuchcommand 3\nset past_error 1\n");
    const char good_text[] = "set from_text 1\n";
    const char counted_text[] = "nosuchcommand 4\nset past_text_error 1\n";
    const char unused_text[] = "set unused 1\n";

    EXPECT_EQ(run_prolog(state_, "prolog", good.c_str(), unused_text, sizeof unused_text - 1, nullptr), 0);
    EXPECT_TRUE(is_set("from_file"));
    EXPECT_FALSE(is_set("unused")) << "a file replaces the built-in text";

    EXPECT_EQ(run_prolog(state_, "prolog", counted.c_str(), good_text, sizeof good_text - 1, nullptr), 0);
    EXPECT_TRUE(is_set("past_error"));
    EXPECT_EQ(run_prolog(state_, "cliprolog", nullptr, counted_text, sizeof counted_text - 1, nullptr), 0);
    EXPECT_TRUE(is_set("past_text_error"));

    // The interpreter reports failure.
    g_failing_source = "bad.mx";
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_prolog(state_, "prolog", bad.c_str(), good_text, sizeof good_text - 1, nullptr), 4);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("pltool: attempted execution of file \"" + bad +
                                                          "\" for prolog failed\n"),
              std::string::npos);
    EXPECT_TRUE(is_set("before"));
    g_failing_source.clear();

    // A name relative to the path list.
    EXPECT_EQ(run_prolog(state_, "prolog", "good.mx", good_text, 0, dir_.c_str()), 0);

    // Missing file: reported, result 0, and the text is not used in its place.
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_prolog(state_, "traceprolog", "nosuch.mx", unused_text, sizeof unused_text - 1, dir_.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pltool: can't find file 'nosuch.mx' for traceprolog on path\n");
    EXPECT_FALSE(is_set("unused"));
    // There but not to be read (a folder in its place): the reason, a failed prolog, and
    // the text is not used.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_prolog(state_, "traceprolog", "/", unused_text, sizeof unused_text - 1, dir_.c_str()), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pltool: attempted execution of file \"/\" for traceprolog failed\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pltool: can't open file '/' for traceprolog: Is a directory\n");
    EXPECT_FALSE(is_set("unused"));

    EXPECT_EQ(run_prolog(state_, "prolog", "", good_text, sizeof good_text - 1, nullptr), 0);
    EXPECT_TRUE(is_set("from_text"));
    g_failing_source = "cliprolog";
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_prolog(state_, "cliprolog", nullptr, good_text, sizeof good_text - 1, nullptr), 5);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "pltool: attempted execution of text prolog 'cliprolog' failed\n"),
              std::string::npos);
}

TEST_F(PltoolProlog, ChainStopsAtFirstFailure)
{
    const char t1[] = "set one 1\n";
    const char t2[] = "set two 1\nnosuchcommand\n";
    const char t3[] = "set three 1\n";
    setenv("PLTOOL_FRAME_TEST_NONE", "", 1);
    const pltool_prolog_t chain[] = {
        {"prolog", "PLTOOL_FRAME_TEST_NONE", t1, sizeof t1 - 1},
        {"traceprolog", "PLTOOL_FRAME_TEST_NONE", t2, sizeof t2 - 1},
        {"cliprolog", "PLTOOL_FRAME_TEST_NONE", t3, sizeof t3 - 1},
    };
    // A counted error is no failure: the chain goes on.
    EXPECT_EQ(run_prolog_chain(state_, chain, 3, nullptr), 0);
    EXPECT_TRUE(is_set("three"));
    mox_dir_set(root_, "three", &mox_null);

    g_failing_source = "traceprolog";
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_prolog_chain(state_, chain, 3, nullptr), 5);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_set("one"));
    EXPECT_TRUE(is_set("two"));
    EXPECT_FALSE(is_set("three"));
    g_failing_source.clear();

    // A missing file is skipped and the chain goes on.
    setenv("PLTOOL_FRAME_TEST_MISSING", "nosuch.mx", 1);
    const pltool_prolog_t skip[] = {
        {"prolog", "PLTOOL_FRAME_TEST_MISSING", t1, sizeof t1 - 1},
        {"cliprolog", "PLTOOL_FRAME_TEST_NONE", t3, sizeof t3 - 1},
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_prolog_chain(state_, skip, 2, dir_.c_str()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_set("three"));
}

}  // namespace
