// The interpreter core through the host API: binding, registration, protected calls and
// the program name.
#include "mox/mox.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Gives each test a new root directory and an interpreter state built on it, with the builtins
// registered, so definitions made by one test do not show up in the next. eval() turns source text
// into a value and print() turns a value back into text, so most expectations compare printed
// forms. Neither pointer is released by hand; TearDown runs a collection that is given no root to
// keep.
class MoxCore : public ::testing::Test {
protected:
    // gtest runs this once, before the first test of the suite, so the type objects are ready
    // before any SetUp creates values.
    static void SetUpTestSuite() { mox_types_init(); }
    void SetUp() override
    {
        root = mox_dir_new();
        state = mox_state_new(root);
        // The argument count passed below is 0; the one-element array just provides a valid
        // pointer to go with it.
        const char *argv[] = {nullptr};
        mox_builtins_register(state, 0, argv);
    }
    void TearDown() override { mox_gc(nullptr); }
    // Parses one expression with the test's state. A parse failure is recorded with the source
    // text but does not stop the test, so v can come back as nullptr. The parser advances the
    // local cursor c, and text left after the expression is not checked.
    mox_value_t *eval(const char *text)
    {
        mox_value_t *v = nullptr;
        const char *c = text;
        EXPECT_TRUE(mox_parse_expr(&c, state, &v)) << text;
        return v;
    }
    // Prints into a memory sink with root as the environment. The text is obtained from the sink,
    // so it is copied into the std::string before the sink is released.
    std::string print(mox_value_t *v)
    {
        mox_sink_t s;
        mox_sink_buffer_init(&s);
        mox_print_value(&s, root, v, 1);
        const char *t;
        size_t n;
        mox_sink_buffer_text(&s, &t, &n);
        std::string out(t, n);
        mox_sink_buffer_release(&s);
        return out;
    }
    mox_dir_t *root;
    mox_state_t *state;
};

TEST_F(MoxCore, BindingLeavesTheBoundClosureUnchanged)
{
    // The closure has two unbound names, a and b. Binding 1 must give a separate closure with one
    // name left, while pair still reports 2.
    mox_value_t *pair = eval("[a, b]:{<a, b>}");
    ASSERT_EQ(mox_closure_unbound(pair), 2);
    mox_value_t *one = mox_closure_bind(pair, mox_int_new(1), state, false);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(mox_closure_unbound(pair), 2);
    EXPECT_EQ(mox_closure_unbound(one), 1);
    // Binding 2 and then 3 to the same half-bound closure gives <1, 2> and <1, 3>, so the first
    // bind left nothing behind in one.
    mox_value_t *full = mox_closure_bind(one, mox_int_new(2), state, false);
    EXPECT_EQ(print(mox_execute(full, state)), "<1, 2>");
    mox_value_t *other = mox_closure_bind(one, mox_int_new(3), state, false);
    EXPECT_EQ(print(mox_execute(other, state)), "<1, 3>");

    testing::internal::CaptureStderr();
    // Nothing is left to bind in full. With a last argument of false this is an error and gives
    // nullptr; with true the closure itself comes back and nothing is counted. The int is refused
    // as well, hence two errors from three calls.
    EXPECT_EQ(mox_closure_bind(full, mox_int_new(4), state, false), nullptr);
    EXPECT_EQ(mox_closure_bind(full, mox_int_new(4), state, true), full);
    EXPECT_EQ(mox_closure_bind(mox_int_new(1), mox_int_new(4), state, false), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("too many arguments (no unbound symbols in closure) - missing ';'?"), std::string::npos);
    EXPECT_NE(err.find("no unbound symbols in a int - substitution impossible"), std::string::npos);
    EXPECT_EQ(mox_error_count(state), 2);
}

mox_value_t *forty_two(mox_value_t *, mox_state_t *) { return mox_int_new(42); }
// Argument numbers start at 1, so this hands back the first bound value.
mox_value_t *first_arg(mox_value_t *, mox_state_t *st) { return mox_arg(st, 1); }

TEST_F(MoxCore, RegistrationReplacesInPlaceAndNamesArguments)
{
    mox_dir_t *d = mox_dir_new();
    mox_add_fn(d, "a", "- first", forty_two, 0);
    mox_add_fn(d, "b", "- second", forty_two, 0);
    // The second registration of "a" must take over the help text, the function and the argument
    // count, yet keep the place ahead of "b".
    mox_add_fn(d, "a", "<x> - again", first_arg, 1);
    mox_value_t *k = nullptr;
    // With the last field set to 1 the visitor gathers names rather than values, in the order
    // forall visits them, which makes the vector a check on registration order.
    mox_collect_t keys{mox_vector_new(), 0, 1};
    d->forall(d, mox_collect_flagged, &keys);
    EXPECT_EQ(print(mox_dir_value(keys.vector)), "<\"a\", \"b\">");
    (void)k;
    EXPECT_STREQ(mox_help_text(mox_dir_get(d, "a")), "<x> - again");
    EXPECT_EQ(mox_closure_unbound(mox_dir_get(d, "a")), 1);
    EXPECT_EQ(mox_closure_unbound(mox_dir_get(d, "b")), 0);
    EXPECT_EQ(mox_int_value(mox_execute(mox_dir_get(d, "b"), state)), 42);
    // The replaced entry now takes one argument. Binding 7 fills it, and running the result
    // reaches first_arg, which returns that 7.
    mox_value_t *bound = mox_closure_bind(mox_dir_get(d, "a"), mox_int_new(7), state, false);
    EXPECT_EQ(mox_int_value(mox_execute(bound, state)), 7);
}

// Counts its own destruction, which lets a test see that a C++ frame was unwound and its
// destructors ran.
struct Tracker {
    int *count;
    ~Tracker() { ++*count; }
};

// At namespace scope because throws() ignores its data pointer; the test resets it to 0 before
// use.
int destroyed;

// With a handler in place mox_throw does not come back, so the return of 1 is not reached and t is
// destroyed by the unwinding.
mox_value_t *throws(mox_state_t *st, void *)
{
    Tracker t{&destroyed};
    mox_throw(st, mox_string_new("x", 1));
    return mox_int_new(1);
}

mox_value_t *returns(mox_state_t *, void *) { return mox_int_new(9); }

TEST_F(MoxCore, ProtectedCallsUnwindHostFrames)
{
    destroyed = 0;
    // Starts at a value that is neither 0 nor 1, so both expectations below depend on the call
    // writing it.
    int completed = 5;
    mox_value_t *v = mox_call_protected(state, throws, nullptr, &completed);
    EXPECT_EQ(completed, 0);
    // A call that was cut short returns the thrown value itself, here the string x, which prints
    // with its quotes.
    EXPECT_EQ(print(v), "\"x\"");
    EXPECT_EQ(destroyed, 1);
    v = mox_call_protected(state, returns, nullptr, &completed);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(mox_int_value(v), 9);
    EXPECT_EQ(mox_throw(state, v), 0);  // no handler: nothing happens
}

TEST_F(MoxCore, ProgramNameUpperCopyIsBounded)
{
    // Seventy characters exceed what the upper-case copy holds: it is cut to 63. The later
    // three-letter name must replace the long one completely, with none of the old Q characters
    // following MOX.
    std::string name(70, 'q');
    mox_set_codeid(name.c_str());
    EXPECT_EQ(strlen(mox_codeid_upper()), 63u);
    EXPECT_EQ(std::string(mox_codeid_upper()), std::string(63, 'Q'));
    mox_set_codeid("mox");
    EXPECT_STREQ(mox_codeid_upper(), "MOX");
}

// Number of times close_host ran; the test resets it before creating a handle.
int closes;
// Close callback for the handles below. It gets the address of the host pointer, not the pointer,
// so it can clear it.
void close_host(void **slot)
{
    ++closes;
    *slot = nullptr;
}

TEST_F(MoxCore, HandlesCloseOnce)
{
    // Static, so the type outlives the test body: TearDown runs another collection after the body
    // has returned.
    static mox_type_t handle_type;
    mox_handle_type_init(&handle_type, mox_type_new_id(), "probe");
    int host = 0;
    closes = 0;
    mox_value_t *h = mox_handle_new(&host, &handle_type, close_host);
    // Compares the nine characters of the fixed start of an open handle's text and leaves the rest
    // unchecked.
    EXPECT_EQ(print(h).substr(0, 9), "$probe.{0");
    mox_handle_close(h);
    // Closing again must do nothing: the callback count stays at 1, and the handle reports itself
    // closed and prints as CLOSED.
    mox_handle_close(h);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(mox_handle_is_open(h));
    EXPECT_EQ(print(h), "$probe.CLOSED");
    mox_gc(nullptr);  // freeing a closed auto-close handle does not close it again
    EXPECT_EQ(closes, 1);
    // This handle is still open and its result is dropped, so the collection that frees it must
    // also run the callback, taking the count from 1 to 2.
    mox_handle_new(&host, &handle_type, close_host);
    mox_gc(nullptr);
    EXPECT_EQ(closes, 2);
}

TEST_F(MoxCore, WindowsAndViewsCheckTheirBytes)
{
    char *bytes;
    // The window covers addresses 1000 to 1015; 1016 is the first one outside.
    const int64_t base = 1000, n = 16;
    mox_value_t *block = mox_mem_block_new(base, n, -1, &bytes);
    // Each byte holds its own offset, so the value read tells which address it came from.
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i);
    mox_mem_t *m;
    ASSERT_TRUE(mox_mem_check(block, &m));
    char out[4];
    // Four bytes from 1014 would end two past the window, and the read is refused as a whole
    // rather than shortened. From 1012 they end exactly at its edge, and the first byte is 12.
    EXPECT_FALSE(m->read(m, base + n - 2, out, 4));
    ASSERT_TRUE(m->read(m, base + n - 4, out, 4));
    EXPECT_EQ(out[0], 12);
    EXPECT_FALSE(m->read(m, base - 1, out, 1));
    // At the two extremes of int64_t, subtracting the base or adding the length can overflow, so
    // the range check has to reject them without relying on a wrapped result.
    EXPECT_FALSE(m->read(m, INT64_MIN, out, 1));
    EXPECT_FALSE(m->read(m, INT64_MAX, out, 1));
    // From an address inside the window, len gives the bytes left, 16 - 4 = 12, while base gives
    // the start of the window, 1000.
    EXPECT_EQ(m->len(m, base + 4, 0, MOX_MEM_R), n - 4);
    EXPECT_EQ(m->base(m, base + 4, 0, MOX_MEM_R), base);

    // The view places an eight-byte block, filled with 0x5a, at address 16. Address 16 therefore
    // reads the block's first byte, and 15 lies just before the view.
    mox_value_t *view = mox_mem_view_new(mox_mem_block_new(0, 8, 0x5a, nullptr), 16, 0, 0);
    mox_mem_t *v;
    ASSERT_TRUE(mox_mem_check(view, &v));
    ASSERT_TRUE(v->read(v, 16, out, 1));
    EXPECT_EQ(out[0], 0x5a);
    EXPECT_FALSE(v->read(v, 15, out, 1));
    EXPECT_FALSE(v->read(v, INT64_MIN, out, 1));
    testing::internal::CaptureStderr();
    // The script-level NULL is a real value object, not a null pointer, and the check has its own
    // message for it.
    EXPECT_FALSE(mox_mem_check(&mox_null, &v));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mox: memory object is NULL\n");
}

}  // namespace

namespace {

// Record of what the option callback saw. stop_after is the number of callbacks after which it
// asks to stop; the default of -1 means it does not.
struct OptionLog {
    std::string words;
    int stop_after = -1;
};

// Appends "word=value;" for each option run. The word arrives with its dashes, as given on the
// command line.
int log_option(mox_state_t *, const char *word, mox_value_t *value, void *data)
{
    auto *log = static_cast<OptionLog *>(data);
    const char *t;
    size_t n;
    log->words += word;
    log->words += "=";
    // A string is logged by its text; other values are logged by type name, so an option that
    // returned something else would show in the log.
    if (mox_is_type(value, &mox_type_string) && mox_string_text(value, &t, &n))
        log->words.append(t, n);
    else
        log->words += mox_type_name(value);
    log->words += ";";
    // A negative stop_after short-circuits and is left unchanged. With 1, the decrement gives 0,
    // which is not above 0, so the first callback already returns 0.
    return log->stop_after < 0 || --log->stop_after > 0;
}

}  // namespace

TEST_F(MoxCore, OptionsBindWordsAsStringsAndHandBackTheRest)
{
    mox_dir_t *opts = mox_dir_new();
    // The number of unbound names decides how many words an option takes: two for join, one for
    // one. Starting from an empty string makes + join text.
    mox_dir_set(opts, "join", eval("[a, b]:{\"\" + (a) + \":\" + (b)}"));
    mox_dir_set(opts, "one", eval("[a]:{a}"));
    // The name exists but its value is NULL; the loop further down expects it to be refused like
    // an unknown option.
    mox_dir_set(opts, "off", &mox_null);
    // Words after an option are strings, not expressions: "1+2" stays text.
    const char *words[] = {"--join", "1+2", "x y", "-one", "7", ",", "file.mox", "-one", "z"};
    // The cursor and the count are passed by address and move past what was consumed. Of nine
    // words, join takes three, one takes two and the lone comma goes as well. The first word that
    // is no option ends the run, so three remain and the later -one is not executed.
    const char **w = words;
    int n = 9;
    OptionLog log;
    EXPECT_TRUE(mox_run_options(state, "mox", nullptr, &w, &n, opts, log_option, &log));
    EXPECT_EQ(log.words, "--join=1+2:x y;-one=7;");
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(w[0], "file.mox");

    // "--" ends the options and is consumed; a callback result of 0 stops them.
    const char *words2[] = {"-one", "a", "-one", "b", "--", "-one"};
    w = words2;
    n = 6;
    OptionLog stop;
    // The first callback asks to stop. Its option and word are already consumed, so 6 becomes 4,
    // and stopping this way still counts as success.
    stop.stop_after = 1;
    EXPECT_TRUE(mox_run_options(state, "mox", nullptr, &w, &n, opts, log_option, &stop));
    EXPECT_EQ(stop.words, "-one=a;");
    EXPECT_EQ(n, 4);
    // Continues at the second -one: it takes b, then "--" is consumed, and the last word stays
    // even though it looks like an option.
    w = words2 + 2;
    n = 4;
    OptionLog rest;
    EXPECT_TRUE(mox_run_options(state, "mox", nullptr, &w, &n, opts, log_option, &rest));
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(w[0], "-one");

    // An unknown option and a NULL one are counted and end the options.
    for (const char *bad : {"-nosuch", "-off"}) {
        const char *words3[] = {bad, "v"};
        w = words3;
        n = 2;
        // The state keeps its count across both passes, so the expectation is a growth of exactly
        // one per refused option.
        int errors = mox_error_count(state);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(mox_run_options(state, "mox", nullptr, &w, &n, opts, log_option, &rest));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("option ignored '") + bad + "'"), std::string::npos) << err;
        EXPECT_EQ(mox_error_count(state), errors + 1);
        // A refused option is not consumed: both words are still there for the caller.
        EXPECT_EQ(n, 2);
    }

    // Too few words for the option's names.
    const char *words4[] = {"-join", "only"};
    w = words4;
    n = 2;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_run_options(state, "mox", nullptr, &w, &n, opts, log_option, &rest));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("insufficient arguments provided for 'join'"),
              std::string::npos);
}

TEST_F(MoxCore, RunInEnvCollectsDefinitionsInANewDirectory)
{
    // The call returns the value of the last command: a is 4, b is 8, and b + 1 gives 9. The names
    // land in the directory handed back through env, so neither root nor the state's environment
    // knows a afterwards.
    mox_dir_t *env = nullptr;
    mox_value_t *v = mox_run_in_env(state, "set a 4; set b (a * 2); eval b + 1", nullptr, &env);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(print(v), "9");
    EXPECT_EQ(print(mox_dir_get(env, "b")), "8");
    EXPECT_EQ(mox_dir_get(root, "a"), nullptr);
    // The invocation stack is back as it was.
    EXPECT_EQ(mox_dir_get(mox_state_env(state), "a"), nullptr);
}

TEST_F(MoxCore, ScanExpectCountsAMismatch)
{
    // A match moves the cursor past both characters of "=>". The mismatch that follows leaves it
    // on x and adds one error.
    const char *c = "=>x";
    EXPECT_TRUE(mox_scan_expect(&c, state, "=>"));
    EXPECT_STREQ(c, "x");
    int errors = mox_error_count(state);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_scan_expect(&c, state, ")"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("expected ')'"), std::string::npos);
    EXPECT_STREQ(c, "x");
    EXPECT_EQ(mox_error_count(state), errors + 1);
}

namespace {

// Highest heap count seen at the end of a churn call; the test that checks it resets it first.
size_t g_peak_heap;

// Makes 20,000 values that nothing keeps.
mox_value_t *churn(mox_value_t *, mox_state_t *)
{
    for (int i = 0; i < 20000; ++i)
        mox_int_new(1000000 + i);
    // Sampled inside the running line, after this call's garbage was made, and kept as a maximum
    // so that a later collection cannot hide an earlier peak.
    g_peak_heap = std::max(g_peak_heap, mox_heap_count());
    return mox_true;
}

}  // namespace

TEST_F(MoxCore, LongLinesCollectWithoutFreeingWhatRunningFramesHold)
{
    mox_add_fn(root, "churn", "- make garbage", churn, 0);
    g_peak_heap = 0;
    // 400,000 dead values inside one line: the line collects as it runs, while the vector
    // being built, the closure's locals and its argument stay alive.
    const char *script =
        "func f [x]:{.keep = \"local\"; .j = 0; while {j lt 20} {j = j + 1; churn!}!; <keep, x, \"\" + \"joined\">}\n"
        "set r <\"first\", (f 3), \"last\">\n";
    mox_run_loop(state, mox_source_text_copy("gc", script, strlen(script)), nullptr, nullptr, true, false);
    // The values checked were held in different places while churn ran: "first" in the half-built
    // outer vector, "local" in a closure variable and 3 as the argument. One freed too early would
    // not print correctly here.
    EXPECT_EQ(print(mox_dir_get(root, "r")), "<\"first\", <\"local\", 3, \"joined\">, \"last\">");
    // The bound lies below the 400,000 values the line makes, so it fails if nothing is collected
    // until the line ends.
    EXPECT_LT(g_peak_heap, size_t{300000});
    EXPECT_EQ(mox_error_count(state), 0);
}

namespace {

// Counts failures that host functions saw as a nullptr result; tests that check it reset it first.
int g_host_failures;

// A host command that runs its argument through the host API. No exception may leave
// the interpreter into it: noexcept turns one that does into a crash.
mox_value_t *host_run(mox_value_t *, mox_state_t *st) noexcept
{
    // A failure inside the executed code shows up here as nullptr. Returning nullptr in turn gives
    // control back to the interpreter, which carries the failure on outside the host frame.
    mox_value_t *r = mox_execute(mox_arg(st, 1), st);
    if (!r) {
        ++g_host_failures;
        // Once a call has been abandoned, further calls from the same frame fail too.
        if (mox_execute(mox_arg(st, 1), st) != nullptr)
            ++g_host_failures;
        return nullptr;
    }
    return r;
}

// Raises an ordinary C++ exception rather than a script throw, so there is no script value for a
// catch handler to receive.
mox_value_t *host_throws(mox_value_t *, mox_state_t *) { throw std::length_error("vector too long"); }

}  // namespace

TEST_F(MoxCore, RecursionThroughAHostCallEndsTheLineAndTheNextRuns)
{
    mox_add_fn(root, "host", "<code> - run code from the host", host_run, 1);
    // One way of getting from a script line into r. The routes differ in what runs the code: text
    // expansion, parse.exec, a sort comparator or a format item.
    struct Case {
        const char *name, *line;
    } cases[] = {
        {"expansion", "echo v=${r}"},
        {"parse.exec", "parse.exec \"r\" NULL!"},
        {"sortby comparator", "set s (sortby [x, y]:{r; cmp x y!} <2, 1>!)"},
        {"format item", "set s (strf \"%{[f, p, v]:{r}}\" <1>!)"},
    };
    for (const Case &c : cases) {
        g_host_failures = 0;
        // r passes the host a closure whose body calls r again, so each level of the recursion
        // goes through host_run. Setting after to 0 first means a final 1 comes from this case's
        // last line and not from the previous case.
        std::string script = std::string("func r []:{host (closure TRUE NULL {r}!)!}\nset after 0\n") + c.line + "\nset after 1\n";
        // The state and its error count carry over between cases, so the check below is against
        // this starting value.
        int errors = mox_error_count(state);
        testing::internal::CaptureStderr();
        mox_run_loop(state, mox_source_text_copy("t", script.data(), script.size()), nullptr, nullptr, true, false);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("nesting too deep - execution abandoned"), std::string::npos) << c.name;
        EXPECT_EQ(print(mox_dir_get(root, "after")), "1") << c.name;
        EXPECT_GT(g_host_failures, 0) << c.name;
        EXPECT_GT(mox_error_count(state), errors) << c.name;
    }
    // The state is usable through the host API afterwards.
    mox_value_t *v = eval("2 + 3");
    EXPECT_EQ(print(v), "5");
}

TEST_F(MoxCore, ExceptionsStopAtTheHostBoundary)
{
    mox_add_fn(root, "host", "<code> - run code from the host", host_run, 1);
    mox_add_fn(root, "oops", "- fail inside", host_throws, 0);
    // A script's throw inside a host call reaches the handler outside it.
    const char *script = "set got catch [e]:{e} {host (closure TRUE NULL {throw 7!}!)!}!\n"
                         "oops\n"
                         "set after 1\n";
    testing::internal::CaptureStderr();
    mox_value_t *r =
        mox_run_loop(state, mox_source_text_copy("t", script, strlen(script)), nullptr, nullptr, true, false);
    std::string err = testing::internal::GetCapturedStderr();
    // The loop still returns a value although its second line was abandoned.
    EXPECT_NE(r, nullptr);
    // The 7 thrown below host_run crosses the host frame as a failure and arrives at the catch
    // handler as the original value.
    EXPECT_EQ(print(mox_dir_get(root, "got")), "7");
    // The report uses the text of the C++ exception, so what was passed to std::length_error
    // appears in it.
    EXPECT_NE(err.find("vector too long - execution abandoned"), std::string::npos) << err;
    EXPECT_EQ(print(mox_dir_get(root, "after")), "1");
    // A host's direct call gets a failure, not the exception.
    testing::internal::CaptureStderr();
    mox_value_t *fn = mox_dir_get(root, "oops");
    // No script surrounds this call, so there is no line to abandon and the failure is the nullptr
    // result.
    EXPECT_EQ(mox_execute(fn, state), nullptr);
    // The text is not needed, but the capture has to be ended, since gtest allows one stderr
    // capture at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(print(eval("1 + 1")), "2");
}

namespace {

// Reads `x` of the directory it is given through the host API (noexcept: nothing may
// unwind through it).
mox_value_t *host_dir_get(mox_value_t *, mox_state_t *st) noexcept
{
    mox_dir_t *dir = nullptr;
    // An argument that does not resolve to a directory fails the call before anything is read.
    if (!mox_env_of(mox_arg(st, 1), &dir) || !dir)
        return nullptr;
    // Looking up x may run a script getter; if that getter throws, the lookup gives nullptr.
    mox_value_t *v = mox_dir_get(dir, "x");
    if (!v)
        ++g_host_failures;
    // Returns the script's NULL, not nullptr, after a failure. The throw must still reach the
    // outer handler, so it cannot depend on the host function reporting it.
    return v ? v : &mox_null;
}

}  // namespace

TEST_F(MoxCore, DirectoryOperationsRunningScriptsStopExceptionsAtTheHostCall)
{
    mox_add_fn(root, "hostget", "<dir> - read x through the host", host_dir_get, 1);
    g_host_failures = 0;
    // The script's throw inside the host's mox_dir_get reaches the handler outside the
    // host call; the host saw a failure, not the exception.
    const char *script = "set d dynenv {[x = 1]} NULL NULL [k]:{throw k!}!\n"
                         "set got catch [e]:{e} {hostget d!}!\n"
                         "set ok hostget (dynenv {[x = 1]} NULL NULL [k]:{5}!)!\n"
                         "set after 1\n";
    testing::internal::CaptureStderr();
    mox_run_loop(state, mox_source_text_copy("t", script, strlen(script)), nullptr, nullptr, true, false);
    std::string err = testing::internal::GetCapturedStderr();
    // The first getter throws its key, so the handler returns the name "x". The second getter
    // returns 5, which leaves exactly one failure counted.
    EXPECT_EQ(print(mox_dir_get(root, "got")), "\"x\"") << err;
    EXPECT_EQ(print(mox_dir_get(root, "ok")), "5") << err;
    EXPECT_EQ(print(mox_dir_get(root, "after")), "1") << err;
    EXPECT_EQ(g_host_failures, 1);
    EXPECT_EQ(print(eval("1 + 1")), "2");
}

TEST_F(MoxCore, AnErrorDeepInARecursionNamesTheOuterAndInnerSourcesOnly)
{
    // Recursion depth, and whether the report is expected to leave out sources in the middle.
    struct Case {
        int depth;
        bool cut;
    } cases[] = {{2, false}, {60, true}};
    for (const Case &c : cases) {
        // r counts n down and refers to the undefined name once n is below 1. With a depth of 2
        // the calls are r 2, r 1 and r 0, and the last one fails.
        std::string script = "func r [n]:{if (n lt 1) {nosuch} {r (n - 1)}!}\nr " + std::to_string(c.depth) + "\n";
        testing::internal::CaptureStderr();
        mox_run_loop(state, mox_source_text_copy("deep", script.data(), script.size()), nullptr, nullptr, true, false);
        std::string all = testing::internal::GetCapturedStderr();
        // The report of the failing line, up to its message.
        size_t at = all.find("undefined symbol 'nosuch'");
        ASSERT_NE(at, std::string::npos) << all;
        std::string err = all.substr(0, at);
        size_t lines = 0, from = 0;
        // Each enclosing source ends with " in" and a newline. Moving on by those four characters
        // keeps find from returning the same match forever.
        while ((from = err.find(" in\n", from)) != std::string::npos) {
            ++lines;
            from += 4;
        }
        size_t cut = err.find("nested sources left out");
        if (c.cut) {
            // Sixty levels are cut to sixteen source lines plus the note about the omitted ones;
            // two levels are listed without it.
            EXPECT_EQ(lines, 16u) << err;
            EXPECT_NE(cut, std::string::npos) << err;
        } else {
            EXPECT_GT(lines, 2u) << err;
            EXPECT_EQ(cut, std::string::npos) << err;
        }
        // The message follows the outermost source, as it did.
        EXPECT_EQ(err.substr(err.rfind('\n') + 1), "mox $deep:2: ") << err;
    }
}

namespace {

// A pthread start routine takes a single pointer, so state and script travel together. The object
// lives on the test's stack and stays valid because the test joins the thread before returning.
struct ThreadRun {
    mox_state_t *state;
    const char *script;
};

void *run_on_thread(void *arg)
{
    auto *t = static_cast<ThreadRun *>(arg);
    mox_run_loop(t->state, mox_source_text_copy("thread", t->script, strlen(t->script)), nullptr, nullptr, true,
                 false);
    return nullptr;
}

}  // namespace

TEST_F(MoxCore, AHostThreadWithASmallStackGetsTheGuardOfItsOwnStack)
{
    mox_add_fn(root, "churn", "- make garbage", churn, 0);
    // Recursion past the guard on a 512 KiB thread, with collections while it runs: the
    // line ends with the report, the stack scan stays on the thread's own stack, and the
    // next line runs.
    const char *script = "func deep [n]:{churn!; if (n lt 1) {0} {1 + (deep (n - 1))}!}\n"
                         "set d deep 100000\n"
                         "set small deep 2\n"
                         "set after 1\n";
    // A collection inside a running line on this thread first, so both threads scan.
    const char *here = "set k 0\nwhile {k lt 3} {k = k + 1; churn!}\n";
    // Runs to completion before the thread is created, so the two threads use the state one after
    // the other.
    mox_run_loop(state, mox_source_text_copy("main", here, strlen(here)), nullptr, nullptr, true, false);
    ThreadRun run{state, script};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    // Stderr belongs to the whole process, so a capture started here also holds what the thread
    // writes.
    testing::internal::CaptureStderr();
    ASSERT_EQ(pthread_create(&thread, &attr, run_on_thread, &run), 0);
    // The join must come before the results are read: it ends the thread's use of root and the
    // state.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nesting too deep - execution abandoned"), std::string::npos);
    // deep adds 1 per level down to 0, so deep 2 is 1 + (1 + 0) = 2, computed on the same thread
    // after the abandoned line.
    EXPECT_EQ(print(mox_dir_get(root, "small")), "2");
    EXPECT_EQ(print(mox_dir_get(root, "after")), "1");
}
