// The built-in catalogue as a host sees it after mox_builtins_register: every entry of the
// root and of its sub-directories in registration order, with its kind, arity and exact
// help text; the fixed values of `parse`; and the syntax report each function gives for a
// wrong-typed first argument.
#include "mox/mox.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the registered built-ins against tables that hold one Entry per name, in registration
// order. The fixture makes a new root directory and state for each test and registers the
// built-ins with two arguments. kDirs pairs each table with the script prefix of its directory.
// One test walks the directories and compares names, kinds, arities and help; another turns the
// same rows into script lines and reads the reports from the standard error stream. The kinds
// share a field with the argument count, so they are negative: 0 is a real arity, as for `exit`.
constexpr int kLine = -1;   // a line command
constexpr int kValue = -2;  // a value that is not a command
constexpr int kDir = -3;    // a sub-directory

// Rows are filled by position, so a new field belongs at the end with a default. A row that stops
// after the help text, such as the one for `exit`, gets a null `bad` and a `counted` of 1, and the
// wrong-type test passes over it. Rows for values and directories carry a null help, which is
// never compared because the walk leaves them before that step.
struct Entry {
    const char *name;
    int arity;         // the number of arguments of a function, or one of the kinds above
    const char *help;  // functions and line commands
    // Arguments whose first is of a wrong type; null where the first argument may be
    // anything, there is none, or the entry's own rules answer otherwise.
    const char *bad = nullptr;
    // This is the growth of the state's error count, not the number of syntax lines: a row with 2
    // here must still print exactly one syntax report.
    int counted = 1;  // errors the bad call counts
};

// clang-format off
const std::vector<Entry> kRoot = {
    {"help", kLine, "[all] [<cmd>] - prints information about commands"},
    {"set", kLine, "<name> <expr> - set value in environment"},
    {"func", kLine, "<name> <closure> - set auto exec closure value in environment"},
    {"exit", 0, "- abandon all command inputs"},
    {"for", 2, "<env> <binding> - execute <binding> <val> for every <env> value", "1 [x]:{x}"},
    {"forall", 2, "<env> <binding> - execute <binding> <val> <name> for all entries in <env>", "1 [x, y]:{x}"},
    {"forwhile", 2, "<env> <binding> - for <binding> while it is not FALSE", "1 [x]:{x}"},
    {"forallwhile", 2, "<env> <binding> - forall <binding> while it is not FALSE", "1 [x]:{x}"},
    {"if", 3, "<n> <then-code> <else-code> - execute <then-code> if <n>!=FALSE", "1 {} {}"},
    {"while", 2, "<test> <do> - while <test> evaluates non-FALSE execute <do>", "1 {}"},
    {"do", 2, "<do> <test> - execute <do> while <test> evaluates to non-FALSE"},
    {"catch", 2, "<excep> <do> - run <do> executing <excep> <ex> on an exception", "1 {}"},
    {"throw", 1, "<value> - signal an exception with <value>, exit outer 'catch'"},
    {"exception", kDir, nullptr},
    {"sys", kDir, nullptr},
    {"parse", kDir, nullptr},
    {"basetype", kDir, nullptr},
    {"typeof", 1, "<expr> - returns the type of <expr>"},
    {"typename", 1, "<expr> - returns the name of the type of <expr>"},
    {"type", kLine, "<type name> - type value"},
    {"cmp", 2, "<expr> <expr> - returns integer comparing its arguments"},
    {"io", kDir, nullptr},
    {"source", kLine, "<filename> - read from file <filename>"},
    {"sourcetext", 1, "<stringexpr> - read characters from string", "1"},
    {"return", 1, "<rc> - abandon current command input returning <rc>"},
    {"NULL", kValue, nullptr},
    {"add", 2, "<n1> <n2> - return n1 with n2 added", "\"x\" 1"},
    {"sub", 2, "<n1> <n2> - return n1 with n2 subtracted", "\"x\" 1"},
    {"mul", 2, "<n1> <n2> - return n1 multiplied by n2", "\"x\" 1"},
    {"div", 2, "<n1> <n2> - return n1 divided by n2", "\"x\" 1"},
    {"mod", 2, "<n1> <n2> - return n1 modulus n2", "\"x\" 1"},
    {"shiftl", 2, "<n1> <n2> - return n1 left shifted by n2 bits", "\"x\" 1"},
    {"shiftr", 2, "<n1> <n2> - return n1 right shifted by n2 bits", "\"x\" 1"},
    {"neg", 1, "<n> - return negated <n>", "\"x\""},
    {"bitand", 2, "<n1> <n2> - return bit values of <n1> anded with <n2>", "\"x\" 1"},
    {"bitor", 2, "<n1> <n2> - return bit values of <n1> ored with <n2>", "\"x\" 1"},
    {"bitxor", 2, "<n1> <n2> - return bit values of <n1> exclusive ored with <n2>", "\"x\" 1"},
    {"bitnot", 1, "<n> - invert each bit in <n>", "\"x\""},
    {"rnd", 1, "<n> - return random number less than <n>", "\"x\""},
    {"rndseed", 1, "<n> | <string> - set random seed based on argument", "{}"},
    {"int_fmt_hexbits", 1, "<n> - set bits that won't result in integer hex printing in hex when set", "\"x\""},
    {"int", kLine, "<integer expr> - numeric value"},
    {"equal", 2, "<val> <val> - TRUE if first <val> equal to second"},
    {"notequal", 2, "<val> <val> - TRUE if first <val> not equal to second"},
    {"less", 2, "<val> <val> - TRUE if first <val> less than second"},
    {"lesseq", 2, "<val> <val> - TRUE if first <val> less than or equal to second"},
    {"more", 2, "<val> <val> - TRUE if first <val> more than second"},
    {"moreeq", 2, "<val> <val> - TRUE if first <val> more than or equal to second"},
    {"invert", 1, "<val> - TRUE if <val> is FALSE, FALSE otherwise"},
    {"logand", 2, "<val1> <val2> - FALSE if <val1> is FALSE, <val2> otherwise"},
    {"logor", 2, "<val1> <val2> - TRUE if <val1> is TRUE, <val2> otherwise"},
    {"TRUE", kValue, nullptr},
    {"FALSE", kValue, nullptr},
    {"fmt", kDir, nullptr},
    {"str", 1, "<expr> - evaluate expression and return string representation"},
    {"strf", 2, "<fmt> <env> - formatted string from values in env", "1 [a = 1]"},
    {"collate", 2, "<str1> <str2> - compare collating sequence of chars in strings", "1 \"a\""},
    {"toupper", 1, "<str> - upper case version of string", "1"},
    {"tolower", 1, "<str> - lower case version of string", "1"},
    {"strlen", 1, "[<string>] - number of (possibly multibyte) chars in string", "1"},
    {"octet", 1, "<int> - returns single byte string containing given octet", "\"x\""},
    {"chr", 1, "<int> - returns string of (multibyte) char with given ordinal", "\"x\""},
    {"octetcode", 1, "<string> - returns ordinal of the first byte of string", "1"},
    {"chrcode", 1, "<string> - returns ordinal of the first character of string", "1"},
    {"split", 2, "<delim> <str> - make vector of strings separated by <delim>s", "1 \"a,b\""},
    {"binsplit", 4, "<le?> <signed?> <n> <str> - make vector of <signed>> <n>-byte ints with <le?> endianness",
     "1 FALSE 2 \"ab\""},
    {"chop", 2, "<stride> <str> - make vector of strings each <stride> bytes or less", "\"x\" \"abc\""},
    {"chopn", 3, "<n> <stride> <str> - make vector of <n> strings each <stride> bytes or less", "\"x\" 1 \"abc\""},
    {"join", 2, "<delim> <str> - join vector of octets and strings separated by <delim>s", "{} <\"a\">"},
    {"joinchr", 2, "<delim> <str> - join vector of chars and strings separated by <delim>s", "{} <\"a\">"},
    {"ip", kLine, "<IP addr> - IP address value"},
    {"mac", kLine, "<MAC addr> - MAC address value"},
    {"closure", 3, "<bool> <dir> <code> - create closure from code and dir (inherit call context if <bool>)",
     "1 [] {}"},
    {"bind", 2, "<closure> <arg> - bind argument to unbound closure argument", "1 2"},
    {"prime", 1, "<closure> - mark closure for automatic execution when all args bound", "1"},
    {"deprime", 1, "<closure> - unmark closure for automatic execution", "1"},
    {"code", 1, "<closure> - return code component of a closure", "1"},
    {"context", 1, "<closure> - return environment component of a closure", "1"},
    {"argname", 1, "<closure> - return name of 1st argument to be bound or NULL", "1"},
    {"argnames", 1, "<closure> - return vector of arguments to be bound", "1"},
    {"new", 1, "<env> - copy all <env> values", "1"},
    {"lock", 1, "<env> - prevent new names being added to <env>", "1"},
    // Another type prints the wrong-type line and gives FALSE without a syntax report.
    {"inenv", 2, "<env> <name> - returns TRUE unless string <name> is in <env>"},
    {"enter", 1, "<env> - add commands from <env> to current environment", "1"},
    {"restrict", 1, "<env> - restrict further commands to those in <env>", "1"},
    {"leave", 0, "- exit the environment last entered or restricted"},
    {"leaving", 0, "- exit the environment last entered or restricted & return it"},
    {"domain", 1, "<env> - generate vector of names in <env>", "1"},
    {"range", 1, "<env> - generate vector of values in <env>", "1"},
    // Wrong shapes are dynenv's own counted reports.
    {"dynenv", 4, "<getall> <count> <set> <get> - dynamic env built from given functions"},
    {"envjoin", 2, "<env1> <env2> - composed directory indexing <env2> with <env1> values", "1 [a = 1]"},
    {"zip", 2, "<dom> <range> - generate environment with given domain and range taken from <range>", "1 <1>"},
    {"sort", 1, "<env> - sorted vector of values in <env>", "1"},
    {"sortdom", 1, "<env> - sorted vector of names in <env>", "1"},
    {"sortby", 2, "<cmpfn> <env> - sorted vector of values in <env> using <cmpfn>", "1 <1, 2>"},
    {"sortdomby", 2, "<cmpfn> <env> - sorted vector of names in <env> using <cmpfn>", "1 [a = 1]"},
    {"select", 2, "<binding> <env> - subset of <env> for which <binding> returns TRUE", "1 [a = 1]"},
    {"intseq", 3, "<first> <inc> <last> - vector of integers incrementing by <inc>", "\"x\" 1 3"},
    {"rndseq", 1, "<n> - vector of integers containing 0..<n>-1 in a random order", "\"x\""},
    {"mem", kDir, nullptr},
    {"every", kLine, "<n> <command> - repeat command every <n> ms"},
    {"cmd", 2, "<function> <help> - create a command from a function", "1 \"help\""},
    {"echo", kLine, "<whole line> - prints the line out"},
    {"eval", kLine, "<expr> - evaluate expression"},
    {"sleep", 1, "<n> - sleep for <n> milliseconds", "\"x\""},
    {"len", 1, "[<env>|<closure>|<string>] - number of elements in object", "1"},
};

// The help text here repeats the command's own name, unlike the other rows. The comparison is
// exact, so the row has to keep it. There is no `bad` call, so only the walk uses this table.
const std::vector<Entry> kException = {
    {"signal", 1, "signal <signo> - send signal exception"},
};

// The scanners' target may be anything: a target that is not NULL or a closure gives NULL
// without a message, as does scanempty on what is not a directory. scanwhite and scanspace
// report a parse object without a text as their own error (no syntax line).
const std::vector<Entry> kParse = {
    {"version", kValue, nullptr},
    {"op", kValue, nullptr},
    {"assoc", kValue, nullptr},
    {"argv", kValue, nullptr},
    {"on_badcmd", kValue, nullptr},
    {"codeid", 0, "- name of interpreter"},
    {"rdmod", 1, "<module> - return env made executing module file on path", "1"},
    // A wrong initial command is counted by itself before the syntax report.
    {"exec", 2, "<cmds> <stream> - return value of executing initial <cmds> then stream", "1 NULL", 2},
    {"expand", 3, "<do_braced> <env> <val> - expand macros in string or code <val>", "1 NULL \"x\""},
    {"readline", 0, "- read and expand a line from the command input"},
    {"rdenv", 2, "<cmds> <stream> - return env made executing initial <cmds> then stream", "1 NULL", 2},
    {"line", 0, "- number of the line in the character source"},
    {"source", 0, "- name of the source of chars at start of the last line"},
    {"errors", 0, "- total number of errors encountered by parser"},
    {"errors_reset", 1, "<n> - reset total number of errors to <n>", "\"x\""},
    {"newerror", 0, "- register the occurrance of a new error"},
    {"root", 0, "- return current root environment"},
    {"env", 0, "- return current invocation environment"},
    {"local", 0, "- return local current invocation directory"},
    {"stack", 0, "- return local current invocation directory stack"},
    {"scan", 1, "<string> - return <parseobj> for string", "1"},
    {"scanned", 1, "<parseobj> - return text remaining in <parseobj>", "1"},
    {"scanempty", 1, "<parseobj> - TRUE if no characters remain in <parseobj>"},
    {"scanwhite", 1, "<parseobj> - parse some white space in <parseobj>"},
    {"scanspace", 1, "<parseobj> - parse over optional white space in <parseobj>"},
    {"scanint", 2, "<@int> <parseobj> - parse integer in <parseobj>"},
    {"scanintval", 2, "<@int> <parseobj> - parse signed based integer in <parseobj>"},
    {"scanhex", 2, "<@int> <parseobj> - parse hex in <parseobj>"},
    {"scanhexw", 3, "<width> <@int> <parseobj> - parse hex in <width> chars in <parseobj>, update string",
     "\"x\" NULL (parse.scan \"1\"!)"},
    {"scanstr", 2, "<@string> <parseobj> - parse single or double-quoted string in <parseobj>"},
    {"scanid", 2, "<@string> <parseobj> - parse identifier in <parseobj>"},
    {"scanitemstr", 2, "<@string> <parseobj> - parse item or string in <parseobj>"},
    {"scancode", 2, "<@string> <parseobj> - parse {code} block in <parseobj>"},
    {"scanvalue", 2, "<@string> <parseobj> - parse a basic value in <parseobj>"},
    {"scanitem", 3, "<delims> <@string> <parseobj> - parse item until non-blank or delimiter in <parseobj>",
     "1 NULL (parse.scan \"1\"!)"},
    {"scanmatch", 3, "<dir> <@val> <parseobj> - parse prefix in dir in <parseobj> giving matching value",
     "1 NULL (parse.scan \"1\"!)"},
    {"scantomatch", 3,
     "<dir> <@val> <parseobj> - parse up to delimiter named in dir in <parseobj> giving matching value",
     "1 NULL (parse.scan \"1\"!)"},
    {"scanopterm", 4, "<opdefs> <scanfn> <@val> <parseobj> - parse term using <opdefs> & base <scanfn>",
     "1 NULL NULL (parse.scan \"1\"!)"},
    {"opset", 5, "<opdefs> <prec> <assoc> <name> <function> - define an operator in opdefs", "1 1 1 \"x\" add"},
    {"opeval", 2, "<opdefs> <code> - execute code according to operator definitions", "1 {1}"},
    {"scanxmlid", 2, "<@string> <parseobj> - parse XML-style name in <parseobj>"},
    {"scanxml", 3, "<d> <@fn> <parseobj> - bind d.pi|cmt|decl|mttag|stag|etag|text to XML item"},
};

// The first three rows are plain values, so the table fixes just their names and their place at
// the front. `filetostring` is a line command, which takes the rest of its line instead of counted
// arguments, and so has a kind in place of an arity.
const std::vector<Entry> kIo = {
    {"err", kValue, nullptr},
    {"out", kValue, nullptr},
    {"in", kValue, nullptr},
    {"file", 2, "<filename> <rw> - return stream for opened file", "1 \"r\""},
    {"binfile", 2, "<filename> <rw> - return stream for opened binary file", "1 \"r\""},
    {"pathfile", 3, "<path> <filename> <rw> - return stream for opened file on path", "1 \"x\" \"r\""},
    {"pathbinfile", 3, "<path> <filename> <rw> - return stream for opened binary file on path", "1 \"x\" \"r\""},
    {"instring", 2, "<string> <rw> - return stream for reading string", "1 \"r\""},
    {"outstring", 1, "<closure> - apply string output stream to closure, return string written", "1"},
    {"connect", 3, "<protocol> <netaddress> <rw> - return stream for remote connection", "1 \"x\" \"rw\""},
    {"listen", 3, "<protocol> <netport> <rw> - return stream for local port", "1 \"0\" \"rw\""},
    {"inblocked", 1, "<stream> - TRUE if reading would block", "1"},
    {"getc", 1, "<stream> - read the next character from the stream", "1"},
    {"read", 2, "<stream> <size> - read up to <size> bytes from stream", "1 3"},
    {"write", 2, "<stream> <string> - write string to stream", "1 \"x\""},
    {"flush", 1, "<stream> - ensure unbuffered output is written", "1"},
    {"ready", 1, "<stream> - return whether next write may not cause wait", "1"},
    {"fprintf", 3, "<stream> <format> <env> - write formatted string to stream", "1 \"x\" NULL"},
    {"stringify", 2, "<stream> <expr> - write Mox representation to stream", "1 2"},
    {"close", 1, "<stream> - close stream", "1"},
    {"filetostring", kLine, "<filename> [<outfile>] - write file out as a C string"},
};

// A format item given flags or a precision that are not ints gives NULL without a report.
const std::vector<Entry> kFmt = {
    {"d", 3, "<f> <p> <val> - %d integer format"},
    {"u", 3, "<f> <p> <val> - %u unsinged format"},
    {"x", 3, "<f> <p> <val> - %x hex format"},
    {"X", 3, "<f> <p> <val> - %X hex format"},
    {"s", 3, "<f> <p> <val> - %s string format"},
    {"S", 3, "<f> <p> <val> - %s zero terminated string format"},
    {"c", 3, "<f> <p> <val> - %c character format"},
    {"b", 3, "<f> <p> <val> - %b little endian binary format"},
    {"B", 3, "<f> <p> <val> - %B big endian binary format"},
    {"v", 3, "<f> <p> <val> - %v value format"},
};

// dump's first argument is a truth value: anything but FALSE shows the characters.
const std::vector<Entry> kMem = {
    {"write", 3, "<mem> <ix> <str> - write binary string at index to memory", "1 0 \"x\""},
    {"read", 3, "<mem> <ix> <len> - read <len> string at <ix> in memory", "1 0 1"},
    {"get", 3, "<mem> <ix> <len> - force read <len> string at <ix> in memory", "1 0 1"},
    {"len_can", 3, "<mem> [rwgc] <ix> - return length of area at <ix> that can do ops", "1 \"r\" 0"},
    {"len_cant", 3, "<mem> [rwgc] <ix> - return length of area at <ix> that can not do ops", "1 \"r\" 0"},
    {"base_can", 3, "<mem> [rwgc] <ix> - return start of area ending at <ix> that can do ops", "1 \"r\" 0"},
    {"base_cant", 3, "-", "1 \"r\" 0"},
    {"bin", 2, "<base> <string> - create mem with base index and read-only string", "\"x\" \"ab\""},
    {"block", 2, "<base> <len> - create block of mem with len bytes and base index", "\"x\" 4"},
    {"rebase", 2, "<mem> <base> - place <mem> at byte index <base>", "1 0"},
    {"dump", 5, "<+char?> <ln2entryb> <mem> <ix> <len> - dump content of memory"},
};
// clang-format on

const std::vector<std::pair<const char *, const std::vector<Entry> *>> kDirs = {
    {"", &kRoot}, {"exception.", &kException}, {"parse.", &kParse}, {"io.", &kIo}, {"fmt.", &kFmt}, {"mem.", &kMem},
};

// Holds what the tests share: a root directory and a state built anew for each test, and helpers
// to look up, walk, print and run. Because both are rebuilt, a name or type that one test adds to
// them does not reach the next. Type setup and the program name are done once for the whole suite,
// before any value is made.
class MoxCatalogue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mox_types_init();
        // The wrong-type test relies on this name: each syntax report must begin with "cat ".
        // Changing it here means changing the check there.
        mox_set_codeid("cat");
    }
    void SetUp() override
    {
        // The order matters: the state is made on the root directory, and registration then fills
        // that directory through the state.
        root = mox_dir_new();
        state = mox_state_new(root);
        // Static storage keeps the array and its strings in place after SetUp returns, whether or
        // not registration keeps the pointer. The count passed below is 2, which leaves out the
        // closing null, and `parse.argv` must then show just "one" and "two".
        static const char *argv[] = {"one", "two", nullptr};
        mox_builtins_register(state, 2, argv);
    }
    // Collects with no value to keep, so `root` and anything reached from it must not be used
    // after this. The next SetUp makes new ones.
    void TearDown() override { mox_gc(nullptr); }

    // Looks only in the root directory, so the name is a single one without a dot. The type is
    // tested before the cast, and an entry of another type gives nullptr, which callers check
    // where they go on to use the directory.
    mox_dir_t *sub(const char *name)
    {
        mox_value_t *v = mox_dir_get(root, name);
        return mox_is_type(v, &mox_type_dir) ? reinterpret_cast<mox_dir_t *>(v) : nullptr;
    }

    // The entries of a directory in the order a walk meets them.
    static std::vector<std::pair<std::string, mox_value_t *>> entries(mox_dir_t *d)
    {
        std::vector<std::pair<std::string, mox_value_t *>> out;
        // The walk is a function pointer held by the directory itself and takes a plain C
        // callback. The lambda therefore captures nothing and gets the result vector through the
        // `user` pointer, which is the last argument of the call.
        d->forall(
            d,
            [](mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user) {
                const char *t;
                size_t n;
                // A key without a text is passed over. In the catalogue test such an entry would
                // make the list of names too short, so it would still show up as a failure.
                if (mox_string_text(key, &t, &n))
                    static_cast<decltype(out) *>(user)->emplace_back(std::string(t, n), value);
                // Returning 0 for each entry lets the walk go on to the end; the callers need the
                // complete list.
                return 0;
            },
            &out);
        return out;
    }

    // Prints with the root directory as the context, where the C host passes NULL. The text
    // belongs to the sink, so it is copied by its length into the string before the sink is
    // released; returning the pointer instead would leave it dangling.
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

    // Runs one script line; gives what it wrote on the standard error stream.
    std::string run(const std::string &line)
    {
        // The capture must start before the loop runs and is ended by GetCapturedStderr. Google
        // Test allows one capture of a stream at a time, so calls to this helper cannot be nested.
        // The result of the line itself is not returned: callers judge by the text and by the
        // state's error count.
        testing::internal::CaptureStderr();
        mox_run_loop(state, mox_source_text_copy("<line>", line.data(), line.size()), nullptr, nullptr, true, false);
        return testing::internal::GetCapturedStderr();
    }

    // Both are set in SetUp, and the helpers read them directly: `sub` and `print` use the root,
    // `run` uses the state. A test that needs another setup makes its own pair and cannot use
    // these helpers on it.
    mox_dir_t *root;
    mox_state_t *state;
};

// Goes through kDirs table by table. Names are compared first as complete lists, then each row is
// checked against the value at the same index: directories by type alone, commands and functions
// by the code inside their closure and by their help text.
TEST_F(MoxCatalogue, EveryEntryInOrderWithKindArityAndHelp)
{
    for (const auto &[prefix, want] : kDirs) {
        std::string name(prefix);
        // The prefixes end in a dot because the other test puts them straight in front of a
        // function name. Here the dot is cut off: "parse." has 6 characters, so the first 5 give
        // "parse". The empty prefix means the root and must be tested first, since its size minus
        // one would wrap round.
        mox_dir_t *d = name.empty() ? root : sub(name.substr(0, name.size() - 1).c_str());
        ASSERT_NE(d, nullptr) << name;
        auto got = entries(d);
        std::vector<std::string> got_names, want_names;
        for (const auto &g : got)
            got_names.push_back(g.first);
        for (const Entry &e : *want)
            want_names.push_back(e.name);
        // This has to stop the test on a mismatch. Equal lists also mean equal lengths, which the
        // loop below needs because it uses one index for both `got` and the table.
        ASSERT_EQ(got_names, want_names) << "order of " << (name.empty() ? "the root" : name);
        for (size_t i = 0; i < want->size(); ++i) {
            const Entry &e = (*want)[i];
            mox_value_t *v = got[i].second;
            SCOPED_TRACE(name + e.name);
            // Only the type is checked here. The contents of a sub-directory are compared when its
            // own prefix comes up in kDirs; `sys` and `basetype` have no table there.
            if (e.arity == kDir) {
                EXPECT_TRUE(mox_is_type(v, &mox_type_dir));
                continue;
            }
            if (e.arity == kValue)
                continue;  // their contents are checked one by one
            ASSERT_TRUE(mox_is_type(v, &mox_type_closure));
            // Commands and functions are both stored as closures, so the closure type alone does
            // not tell them apart. The code component does: a line command holds a cmd, a function
            // holds an fn.
            mox_value_t *code = reinterpret_cast<mox_closure_t *>(v)->code;
            if (e.arity == kLine) {
                EXPECT_TRUE(mox_is_type(code, &mox_type_cmd));
            } else {
                // An ASSERT rather than an EXPECT, because the next line casts to mox_fn_t and
                // would otherwise read an arity out of some other kind of object.
                ASSERT_TRUE(mox_is_type(code, &mox_type_fn));
                EXPECT_EQ(reinterpret_cast<mox_fn_t *>(code)->arity, e.arity);
                // Nothing has been bound yet, so the closure must still wait for as many arguments
                // as the function takes: 4 for `binsplit`, 0 for `exit`.
                EXPECT_EQ(mox_closure_unbound(v), e.arity);
            }
            ASSERT_NE(mox_help_text(v), nullptr);
            EXPECT_STREQ(mox_help_text(v), e.help);
        }
    }
    // These three are compared by address: the names must lead to the library's own shared
    // objects, and an equal copy would not do. mox_null is an object and needs the address
    // operator, while the other two are already pointers.
    EXPECT_EQ(mox_dir_get(root, "NULL"), &mox_null);
    EXPECT_EQ(mox_dir_get(root, "TRUE"), mox_true);
    EXPECT_EQ(mox_dir_get(root, "FALSE"), mox_false_value);
}

// Covers what the tables mark only as a value: the contents of `parse`, and the list of base
// types. It also adds a name to `basetype`, which is why the full list is compared before that.
TEST_F(MoxCatalogue, ParseValuesBasetypesAndVersion)
{
    mox_dir_t *parse = sub("parse");
    ASSERT_NE(parse, nullptr);
    EXPECT_EQ(print(mox_dir_get(parse, "version")), "<1, 27>");
    // The expected text has square brackets and written indices, so `argv` is an ordinary
    // directory with integer keys and not a vector, which would print in angle brackets as
    // `version` does.
    EXPECT_EQ(print(mox_dir_get(parse, "argv")), "[0=\"one\", 1=\"two\"]");
    EXPECT_EQ(mox_dir_get(parse, "on_badcmd"), &mox_null);
    // Compared by the address of its header: `parse.op` is the state's own operator table and not
    // a copy of it.
    EXPECT_EQ(mox_dir_get(parse, "op"), &state->optable->hdr);
    EXPECT_EQ(print(mox_dir_get(parse, "assoc")),
              "[yfy=3, yfx=11, xfy=7, xfx=15, xfb=23, xf=5, yf=1, fx=10, fy=2, fb=18]");
    auto *assoc = reinterpret_cast<mox_dir_t *>(mox_dir_get(parse, "assoc"));
    // The directory is closed to new names but not to new values. The refusal is checked twice,
    // first through the C call, which returns false, and then through a script assignment, which
    // must name "zz" in its message and leave no such entry behind.
    EXPECT_FALSE(mox_dir_set(assoc, "zz", mox_int_new(1)));
    EXPECT_TRUE(mox_dir_set(assoc, "xf", mox_int_new(5)));  // a name it holds may change
    std::string err = run("parse.assoc.zz = 1");
    EXPECT_NE(err.find("zz"), std::string::npos) << err;
    EXPECT_EQ(mox_dir_get(assoc, "zz"), nullptr);

    std::vector<std::string> names;
    for (const auto &e : entries(sub("basetype")))
        names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"type", "nul", "string", "code", "closure", "int", "dir", "cmd", "fn",
                                               "stream", "ip", "mac", "coroutine", "mem"}));
    // Static because the directory holds the address of this object and not a copy, as the last
    // check on it shows. A local would be gone when the test body returns, while TearDown still
    // collects after that.
    static mox_type_t host_type;
    mox_type_init(&host_type, 0, 0, "hostthing", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(mox_basetype_add(state, &host_type));
    EXPECT_EQ(mox_dir_get(sub("basetype"), "hostthing"), &host_type.hdr);

    // The patch number starts at 9 because the expected value is 0: a call that left it untouched
    // would otherwise pass. Scripts see only major and minor, as the two elements of
    // `parse.version`.
    int major = 0, minor = 0, patch = 9;
    mox_version(&major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 27);
    EXPECT_EQ(patch, 0);
}

// Builds a second root and state, because the fixture has already registered `parse` in its own. A
// count of 0 with a null list must leave out `parse` and nothing else among the sub-directories.
TEST_F(MoxCatalogue, ParseOnlyWithAnArgumentList)
{
    mox_dir_t *r = mox_dir_new();
    mox_state_t *st = mox_state_new(r);
    mox_builtins_register(st, 0, nullptr);
    EXPECT_EQ(mox_dir_get(r, "parse"), nullptr);
    for (const char *name : {"exception", "sys", "basetype", "io", "fmt", "mem"})
        EXPECT_TRUE(mox_is_type(mox_dir_get(r, name), &mox_type_dir)) << name;
    // The operators still work without it.
    mox_value_t *v = nullptr;
    // Shows that precedence holds as well: 3 * 4 is taken first and gives 2 + 12 = 14, where plain
    // left-to-right reading would give 20.
    const char *c = "2 + 3 * 4";
    ASSERT_TRUE(mox_parse_expr(&c, st, &v));
    EXPECT_EQ(mox_int_value(v), 14);
}

// Runs each row that has a `bad` call as one script line and checks three things: how far the
// error count moved, that exactly one syntax report was printed, and that the report starts with
// the program name and ends with the row's help text.
TEST_F(MoxCatalogue, WrongTypedFirstArgumentGivesTheSyntaxReport)
{
    for (const auto &[prefix, want] : kDirs) {
        for (const Entry &e : *want) {
            if (!e.bad)
                continue;
            // For example, the prefix "mem.", the name "read" and the arguments "1 0 1" give the
            // line "mem.read 1 0 1", where the 1 stands in the place of a mem.
            std::string line = std::string(prefix) + e.name + " " + e.bad;
            SCOPED_TRACE(line);
            // All rows run in the same state and its count is not reset between them, so only the
            // difference across one call means anything.
            int before = mox_error_count(state);
            std::string err = run(line);
            EXPECT_EQ(mox_error_count(state) - before, e.counted) << err;
            std::istringstream lines(err);
            std::string l, syntax;
            int reports = 0;
            // Other lines may be printed beside the report, so they are passed over and not
            // treated as failures. If there were several reports, the last would be kept for the
            // checks below and the count would fail.
            while (std::getline(lines, l))
                if (l.find("syntax - ") != std::string::npos) {
                    ++reports;
                    syntax = l;
                }
            EXPECT_EQ(reports, 1) << err;
            // With the position of the line in front: the program name, the source, the line.
            EXPECT_EQ(syntax.rfind("cat ", 0), 0u) << err;
            // The help text must close the line, so the comparison is made from the end. The size
            // is tested first: it demands something in front of the tail, and it keeps the
            // unsigned subtraction from wrapping when the line is short or no report was found and
            // `syntax` is empty.
            std::string tail = std::string(": syntax - ") + e.help;
            EXPECT_TRUE(syntax.size() > tail.size() &&
                        syntax.compare(syntax.size() - tail.size(), tail.size(), tail) == 0)
                << err;
        }
    }
}

}  // namespace
