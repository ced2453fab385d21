// bi_sys.cpp - the `sys` directory: file-system constants, the running program's path,
// shell commands, the user database, clocks, the process environment and the loading of
// shared libraries and extensions. The system calls themselves go through os.cpp.
#include "mox/bi_common.h"
#include "mox/os_internal.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <pwd.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace mox;
using namespace mox::bi;

namespace {

constexpr size_t kPathFound = 1024;   // the longest name `shell.path` gives
constexpr size_t kTimeText = 256;     // the longest text `localtimef`/`utctimef` give

mox_value_t *new_string(const std::string &s) { return mox_or_null(mox_string_new(s.data(), s.size())); }

// The text of a string argument up to its first NUL (system calls take C strings).
bool cstr_arg(mox_value_t *v, std::string *out)
{
    const char *t;
    size_t n;
    if (!str_arg(v, &t, &n))
        return false;
    out->assign(t, strnlen(t, n));
    return true;
}

// The rest of a command line, without the white space that separates it from the name.
std::string rest_of_line(const char **c)
{
    while (**c == ' ' || **c == '\t')
        ++*c;
    std::string line = *c;
    *c += line.size();
    return line;
}

std::string upper_codeid()
{
    std::string s;
    for (const char *c = mox_codeid(); *c; ++c)
        s += static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    return s;
}

int64_t now_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ---------------------------------------------------------------------------------------
// Shell commands and the user database

// Output written so far goes out before the shell's own.
int run_shell(const std::string &line)
{
    fflush(stdout);
    fflush(stderr);
    return system(line.c_str());
}

mox_value_t *s_run(const char **c, mox_value_t *, mox_state_t *st)
{
    std::string line = rest_of_line(c);
    int rc = run_shell(line);
    if (rc == 0)
        return &mox_null;
    return mox_or_null(mox_error_value(st, "system command failed - '%s' (rc %d)\n", line.c_str(), rc));
}

mox_value_t *s_runrc(mox_value_t *self, mox_state_t *st)
{
    std::string cmd;
    if (!cstr_arg(mox_arg(st, 1), &cmd))
        return syntax(st, self);
    return mox_or_null(mox_int_new(run_shell(cmd)));
}

mox_value_t *s_uid(const char **c, mox_value_t *, mox_state_t *)
{
    std::string user = rest_of_line(c);
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    while (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found)
        return &mox_null;
    return mox_or_null(mox_int_new(static_cast<int64_t>(found->pw_uid)));
}

// ---------------------------------------------------------------------------------------
// Clocks

mox_value_t *s_ticks(mox_value_t *, mox_state_t *) { return mox_or_null(mox_int_new(now_us())); }
mox_value_t *s_time(mox_value_t *, mox_state_t *) { return mox_or_null(mox_int_new(static_cast<int64_t>(time(nullptr)))); }

// Breaks a time down in local time or UTC; false when the system cannot (a year past
// what struct tm holds).
bool broken_down(bool utc, int64_t t, struct tm *out)
{
    time_t tt = static_cast<time_t>(t);
    return (utc ? gmtime_r(&tt, out) : localtime_r(&tt, out)) != nullptr;
}

mox_value_t *brokentime(bool utc, mox_state_t *st)
{
    mox_value_t *t = mox_arg(st, 1);
    if (!mox_type_check(t, &mox_type_int))
        return &mox_null;
    struct tm tm;
    if (!broken_down(utc, int_of(t), &tm)) {
        mox_report_count(st, "internal error - time function returns NULL\n");
        return &mox_null;
    }
    mox_dir_t *d = mox_dir_new();
    if (!d)
        return &mox_null;
    const std::pair<const char *, int64_t> fields[] = {
        {"sec", tm.tm_sec},   {"min", tm.tm_min},   {"hour", tm.tm_hour},
        {"mday", tm.tm_mday}, {"mon", tm.tm_mon},   {"year", int64_t{tm.tm_year} + 1900},
        {"wday", tm.tm_wday}, {"yday", tm.tm_yday}, {"isdst", tm.tm_isdst}};
    for (const auto &f : fields)
        mox_dir_set(d, f.first, mox_or_null(mox_int_new(f.second)));
    return mox_dir_value(d);
}

mox_value_t *s_localtime(mox_value_t *, mox_state_t *st) { return brokentime(false, st); }
mox_value_t *s_utctime(mox_value_t *, mox_state_t *st) { return brokentime(true, st); }

mox_value_t *timef(bool utc, mox_value_t *self, mox_state_t *st)
{
    std::string format;
    mox_value_t *t = mox_arg(st, 2);
    if (!cstr_arg(mox_arg(st, 1), &format) || !is_int(t))
        return syntax(st, self);
    struct tm tm;
    if (!broken_down(utc, int_of(t), &tm)) {
        mox_report_count(st, "internal error - time function returns NULL\n");
        return &mox_null;
    }
    if (format.empty())
        return mox_empty_string;
    char buf[kTimeText];
    size_t n = strftime(buf, sizeof buf, format.c_str(), &tm);
    // 0 is also what a result too long for the buffer gives: the buffer is then undefined.
    if (n == 0)
        return mox_empty_string;
    return new_string(std::string(buf, n));
}

mox_value_t *s_localtimef(mox_value_t *self, mox_state_t *st) { return timef(false, self, st); }
mox_value_t *s_utctimef(mox_value_t *self, mox_state_t *st) { return timef(true, self, st); }

// ---------------------------------------------------------------------------------------
// Files and folders

mox_value_t *s_absname(mox_value_t *self, mox_state_t *st)
{
    const char *t;
    size_t n;
    if (!str_arg(mox_arg(st, 1), &t, &n))
        return syntax(st, self, mox_false_value);
    return n > 0 && t[0] == '/' ? mox_true : mox_false_value;
}

struct Listing {
    mox_dir_t *dir;
};

bool ls_visit(void *data, const char *name, const char *, bool stat_ok, bool is_dir)
{
    auto *l = static_cast<Listing *>(data);
    mox_value_t *entry = &mox_null;
    if (stat_ok) {
        mox_dir_t *kind = mox_dir_new();
        if (!kind)
            return false;
        mox_dir_set(kind, "dir", is_dir ? mox_true : mox_false_value);
        entry = mox_dir_value(kind);
    }
    mox_value_t *key = mox_string_new(name, strlen(name));
    return key && mox_dir_set_value(l->dir, key, entry);
}

mox_value_t *s_ls(mox_value_t *self, mox_state_t *st)
{
    std::string name;
    if (!cstr_arg(mox_arg(st, 1), &name))
        return syntax(st, self);
    Listing l{mox_dir_new()};
    if (!l.dir)
        return &mox_null;
    Pin pin(st, mox_dir_value(l.dir));
    if (!mox_dir_list(name.c_str(), ls_visit, &l))
        return &mox_null;
    return mox_dir_value(l.dir);
}

mox_value_t *s_path(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *path = mox_arg(st, 1);
    std::string list, file;
    if ((!is_nul(path) && !cstr_arg(path, &list)) || !cstr_arg(mox_arg(st, 2), &file))
        return syntax(st, self);
    char found[kPathFound];
    bool ok;
    if (!file.empty() && file[0] == '/')
        ok = mox_path_find(nullptr, file.c_str(), ':', '/', found, sizeof found);
    else
        ok = mox_path_find_file(is_nul(path) ? nullptr : list.c_str(), file.c_str(), found, sizeof found);
    return ok ? new_string(found) : &mox_null;
}

// ---------------------------------------------------------------------------------------
// Libraries and extensions

// Collects the string values of the symbol list (other values are passed over).
int symbol_name(mox_dir_t *, mox_value_t *, mox_value_t *value, void *user)
{
    std::string name;
    if (cstr_arg(value, &name))
        static_cast<std::vector<std::string> *>(user)->push_back(name);
    return 0;
}

mox_value_t *s_load(mox_value_t *self, mox_state_t *st)
{
    std::string name;
    mox_value_t *syms = mox_arg(st, 2);
    if (!cstr_arg(mox_arg(st, 1), &name) || !is_dir(syms))
        return syntax(st, self);
    void *h = lib_open_named(st, name.c_str());
    if (!h)
        return &mox_null;
    mox_dir_t *lib = mox_libdir_new(h, name.c_str(), 0);
    if (!lib) {
        mox_lib_close(h);
        return &mox_null;
    }
    Pin pin(st, mox_dir_value(lib));
    std::vector<std::string> names;
    mox_dir_call(as_dir(syms), MOX_DIR_OP_FORALL, symbol_name, &names);
    for (const std::string &sym : names)
        mox_libdir_lookup(lib, sym.c_str());
    return mox_dir_value(lib);
}

mox_value_t *s_extend(mox_value_t *self, mox_state_t *st)
{
    std::string name;
    if (!cstr_arg(mox_arg(st, 1), &name))
        return syntax(st, self);
    void *h = lib_open_named(st, name.c_str());
    if (!h)
        return &mox_null;
    // An extension stays loaded for the rest of the process: its functions live on in
    // the directories it fills.
    mox_dir_t *lib = mox_libdir_new(h, name.c_str(), 1);
    if (!lib)
        return &mox_null;
    Pin pin_lib(st, mox_dir_value(lib));
    const char *entry = MOX_EXTENSION_ENTRY;
    mox_value_t *addr = mox_libdir_lookup(lib, entry);
    if (!addr) {
        mox_report_count(st, "library symbol '%s' absent\n", entry);
        return &mox_null;
    }
    if (is_nul(addr)) {
        mox_report_count(st, "library symbol '%s' undefined\n", entry);
        return &mox_null;
    }
    if (!is_int(addr)) {
        mox_report_count(st, "library symbol '%s' does not have integer value\n", entry);
        return &mox_null;
    }
    if (int_of(addr) == 0) {
        mox_report_count(st, "library symbol '%s' is NULL\n", entry);
        return &mox_null;
    }
    auto main_fn = reinterpret_cast<mox_extension_main_fn>(static_cast<intptr_t>(int_of(addr)));
    mox_dir_t *fns = mox_dir_new();
    if (!fns)
        return &mox_null;
    Pin pin_fns(st, mox_dir_value(fns));
    return main_fn(st, fns) ? mox_dir_value(fns) : &mox_null;
}

}  // namespace

extern "C" void mox_sys_register(mox_dir_t *dir)
{
    mox_dir_t *sys = mox_dir_new();
    if (!sys || !mox_add_dir(dir, "sys", sys))
        return;

    mox_dir_t *fs = mox_dir_new();
    if (fs && mox_add_dir(sys, "fs", fs)) {
        mox_dir_set(fs, "sep", mox_string_new_static("/", 1));
        mox_dir_set(fs, "nowhere", mox_string_new_static("/dev/null", 9));
        mox_dir_set(fs, "thisdir", mox_string_new_static(".", 1));
        if (const char *home = getenv("HOME"))
            mox_dir_set(fs, "home", new_string(home));
        // The RC file: named by <CODEID>_RC, else .<codeid>/<codeid>.rc.
        std::string codeid = mox_codeid();
        const char *rc = getenv((upper_codeid() + "_RC").c_str());
        mox_dir_set(fs, "rcfile", new_string(rc ? std::string(rc) : "." + codeid + "/" + codeid + ".rc"));
        mox_dir_set(fs, "casematch", mox_false_value);
        mox_add_fn(fs, "absname", "<file> - TRUE iff file has an absolute path name", s_absname, 1);
        mox_add_fn(fs, "ls", "<dir> - directory content as name=[dir=<bool>] pairs", s_ls, 1);
        mox_dir_set_add(fs, nullptr);
    }

    mox_dir_t *shell = mox_dir_new();
    if (shell && mox_add_dir(sys, "shell", shell)) {
        char self[1024];
        const char *exe = mox_exe_path(self, sizeof self);
        mox_dir_set(shell, "self", exe ? new_string(exe) : &mox_null);
        mox_dir_set(shell, "pathsep", mox_string_new_static(":", 1));
        mox_add_fn(shell, "path", "<path> <file> - return name of file on path", s_path, 2);
        mox_dir_set_add(shell, nullptr);
    }

    mox_dir_t *lib = mox_dir_new();
    if (lib && mox_add_dir(sys, "lib", lib)) {
        mox_add_fn(lib, "load", "<lib> <sym_vec> - load dynamic lib giving directory of symbol values", s_load, 2);
        mox_add_fn(lib, "extend", "<moxext> - load Mox extension returning directory of functions", s_extend, 1);
        mox_dir_set_add(lib, nullptr);
    }

    mox_dir_set(sys, "osfamily", mox_string_new_static("linux", 5));
    mox_add_cmd(sys, "run", "<line> - execute system <line>", s_run);
    mox_add_fn(sys, "runrc", "<command> - execute system command & return result code", s_runrc, 1);
    mox_add_cmd(sys, "uid", "<user> - return the UID of the named user", s_uid);
    mox_add_fn(sys, "ticks", "- current elapsed time measure in ticks", s_ticks, 0);
    mox_dir_set(sys, "ticks_start", mox_or_null(mox_int_new(now_us())));
    mox_dir_set(sys, "ticks_hz", mox_or_null(mox_int_new(1000000)));
    mox_add_fn(sys, "time", "- system calendar time in seconds", s_time, 0);
    mox_add_fn(sys, "localtime", "<time> - broken down local time", s_localtime, 1);
    mox_add_fn(sys, "utctime", "<time> - broken down UTC time", s_utctime, 1);
    mox_add_fn(sys, "localtimef", "<format> <time> - formatted local time", s_localtimef, 2);
    mox_add_fn(sys, "utctimef", "<format> <time> - formatted UTC time", s_utctimef, 2);
    if (mox_dir_t *env = mox_envdir_new())
        mox_add_dir(sys, "env", env);
}
