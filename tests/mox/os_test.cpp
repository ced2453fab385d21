// The interpreter's operating-system layer in-process: search paths, the program's own
// path, folder listings, library records, and the handles that library directories own.
#include "mox/mox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kExt = std::string(PELLOW_BIN_DIR) + "/libmox_testext.so";
const std::string kRefuse = std::string(PELLOW_BIN_DIR) + "/libmox_testext_refuse.so";

class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mox_os_XXXXXX";
        path_ = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name, const char *text = "x") const
    {
        std::string p = path_ + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        if (f) {
            fputs(text, f);
            fclose(f);
        }
        return p;
    }

private:
    std::string path_;
};

// --------------------------------------------------------------------------------------
// Search paths

TEST(MoxOs, PathFindTriesElementsInOrderAndSkipsThoseThatDoNotFit)
{
    TempDir d;
    const std::string &t = d.path();
    d.file("f");
    d.file("line\nbreak");
    std::string longdir(3000, 'x');
    struct Case {
        std::string list;
        std::string name;
        size_t size;
        bool found;
        std::string want;
    } cases[] = {
        {t, "f", 1024, true, t + "/f"},
        {"/nonexistent:" + t, "f", 1024, true, t + "/f"},
        {"/" + longdir + ":" + t, "f", 1024, true, t + "/f"},  // too long for the buffer: skipped
        {t + ":/nonexistent", "missing", 1024, false, ""},
        {"", t + "/f", 1024, true, t + "/f"},                  // an empty element: the name alone
        {"/nonexistent::", t + "/f", 1024, true, t + "/f"},
        {t, "f", t.size() + 3, true, t + "/f"},                // exactly fits with its NUL
        {t, "f", t.size() + 2, false, ""},
        {t, "line\nbreak", 1024, true, t + "/line\nbreak"},
    };
    for (const auto &c : cases) {
        char buf[1024];
        memset(buf, '?', sizeof buf);
        EXPECT_EQ(mox_path_find(c.list.c_str(), c.name.c_str(), ':', '/', buf, c.size), c.found)
            << c.list << " " << c.name;
        if (c.found)
            EXPECT_EQ(std::string(buf), c.want);
        else
            EXPECT_EQ(buf[0], '\0');
    }
    char buf[1024];
    std::string abs = t + "/f";
    EXPECT_TRUE(mox_path_find(nullptr, abs.c_str(), ':', '/', buf, sizeof buf));
    EXPECT_EQ(std::string(buf), abs);
    EXPECT_TRUE(mox_path_find(("/nonexistent;" + t).c_str(), "f", ';', '/', buf, sizeof buf));
    EXPECT_EQ(std::string(buf), t + "/f");
    EXPECT_TRUE(mox_path_find_file(t.c_str(), "f", buf, sizeof buf));
    EXPECT_FALSE(mox_path_find_file(t.c_str(), "f", buf, 0));
}

TEST(MoxOs, PathFindDoesNotWaitOnAFifo)
{
    TempDir d;
    ASSERT_EQ(mkfifo((d.path() + "/pipe").c_str(), 0600), 0);
    char buf[1024];
    EXPECT_TRUE(mox_path_find_file(d.path().c_str(), "pipe", buf, sizeof buf));
}

// --------------------------------------------------------------------------------------
// The program's own path

TEST(MoxOs, ExePathIsWholeOrNothing)
{
    char real[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", real, sizeof real - 1);
    ASSERT_GT(n, 0);
    real[n] = '\0';
    char buf[PATH_MAX];
    ASSERT_NE(mox_exe_path(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, real);
    ASSERT_NE(mox_exe_path(buf, static_cast<size_t>(n) + 1), nullptr);  // just fits
    EXPECT_STREQ(buf, real);
    for (size_t size : {static_cast<size_t>(n), size_t{4}, size_t{1}}) {
        errno = 0;
        EXPECT_EQ(mox_exe_path(buf, size), nullptr) << size;  // a cut path is never given
        EXPECT_EQ(errno, ERANGE);
    }

    std::string dir(real, strrchr(real, '/') - real);
    ASSERT_NE(mox_exe_dir_file(buf, sizeof buf, "x.so"), nullptr);
    EXPECT_EQ(std::string(buf), dir + "/x.so");
    EXPECT_NE(mox_exe_dir_file(buf, dir.size() + 6, "x.so"), nullptr);
    EXPECT_EQ(mox_exe_dir_file(buf, dir.size() + 5, "x.so"), nullptr);
}

// --------------------------------------------------------------------------------------
// Folder listings

struct Seen {
    std::map<std::string, std::pair<bool, bool>> entries;  // name -> (lstat ok, folder)
    std::string prefix;
    int stop_after = -1;
};

bool collect(void *data, const char *name, const char *full, bool ok, bool is_dir)
{
    auto *s = static_cast<Seen *>(data);
    EXPECT_EQ(std::string(full), s->prefix + name);
    s->entries[name] = {ok, is_dir};
    return s->stop_after < 0 || static_cast<int>(s->entries.size()) < s->stop_after;
}

TEST(MoxOs, DirListGivesEveryEntryWithItsKind)
{
    TempDir d;
    const std::string &t = d.path();
    ASSERT_EQ(mkdir((t + "/sub").c_str(), 0700), 0);
    d.file("file.txt");
    d.file("new\nline");
    ASSERT_EQ(symlink("sub", (t + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (t + "/dangling").c_str()), 0);
    for (std::string name : {t, t + "/"}) {
        Seen s;
        s.prefix = t + "/";
        ASSERT_TRUE(mox_dir_list(name.c_str(), collect, &s));
        std::map<std::string, std::pair<bool, bool>> want = {
            {".", {true, true}},         {"..", {true, true}},          {"sub", {true, true}},
            {"file.txt", {true, false}}, {"new\nline", {true, false}}, {"link", {true, false}},
            {"dangling", {true, false}}};
        EXPECT_EQ(s.entries, want);
    }
    Seen one;
    one.prefix = t + "/";
    one.stop_after = 1;
    EXPECT_TRUE(mox_dir_list(t.c_str(), collect, &one));
    EXPECT_EQ(one.entries.size(), 1u);
}

TEST(MoxOs, DirListReportsNamesItCannotList)
{
    TempDir d;
    d.file("plain");
    struct Case {
        std::string name;
        std::string out;
    } cases[] = {
        {"", "mox_os: bad directory name ''\n"},
        {d.path() + "/missing", "mox_os: can't open '" + d.path() + "/missing' as a directory - No such file or directory (rc 2)\n"},
        {d.path() + "/plain/", "mox_os: can't open '" + d.path() + "/plain' as a directory - Not a directory (rc 20)\n"},
    };
    mox_set_codeid("mox_os");
    for (const auto &c : cases) {
        Seen s;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(mox_dir_list(c.name.c_str(), collect, &s));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_TRUE(s.entries.empty());
    }
    if (geteuid() != 0) {  // the superuser reads any folder
        std::string locked = d.path() + "/locked";
        ASSERT_EQ(mkdir(locked.c_str(), 0), 0);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(mox_dir_list(locked.c_str(), collect, nullptr));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Permission denied (rc 13)"), std::string::npos);
    }
}

TEST(MoxOs, DirListSkipsEntriesWhoseFullNameIsTooLong)
{
    TempDir d;
    // A folder whose own name fits PATH_MAX but whose entries' full names do not.
    std::string part(100, 'd'), long_entry(200, 'e');
    int fd = open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string deep = d.path();
    while (deep.size() + 1 + part.size() <= 4000) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0700), 0);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        deep += "/" + part;
    }
    ASSERT_LT(deep.size() + 1 + long_entry.size(), size_t{2 * PATH_MAX});
    ASSERT_GE(deep.size() + 1 + long_entry.size(), size_t{PATH_MAX});
    ASSERT_EQ(mkdirat(fd, long_entry.c_str(), 0700), 0);
    ASSERT_EQ(mkdirat(fd, "short", 0700), 0);
    close(fd);
    Seen s;
    s.prefix = deep + "/";
    ASSERT_TRUE(mox_dir_list(deep.c_str(), collect, &s));
    EXPECT_EQ(s.entries.size(), 3u);  // ".", ".." and "short"
    EXPECT_EQ(s.entries.count("short"), 1u);
}

// --------------------------------------------------------------------------------------
// Library records

TEST(MoxOs, LibraryRecordFindsOpensRemembersAndCloses)
{
    mox_library_t lib;
    ASSERT_TRUE(mox_library_init(&lib, nullptr, "libmox_testext"));
    EXPECT_STREQ(lib.file, "libmox_testext.so");
    ASSERT_TRUE(mox_library_init(&lib, "/nonexistent:" PELLOW_BIN_DIR, "libmox_testext"));
    EXPECT_EQ(std::string(lib.file), kExt);
    EXPECT_FALSE(mox_library_init(&lib, PELLOW_BIN_DIR, "libno_such_library"));
    EXPECT_FALSE(mox_library_init(&lib, nullptr, std::string(61, 'a').c_str()));  // names over 60 refused
    EXPECT_TRUE(mox_library_init(&lib, nullptr, std::string(60, 'a').c_str()));

    // A bare name opens from the program's folder (this test sits beside the library).
    ASSERT_TRUE(mox_library_init(&lib, nullptr, "libmox_testext"));
    ASSERT_TRUE(mox_library_open(&lib));
    mox_library_symbol_t entry{}, missing{};
    void *addr = mox_library_sym(&lib, &entry, "MOX_EXTENSION_MAIN");
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr, dlsym(lib.handle, "MOX_EXTENSION_MAIN"));
    EXPECT_EQ(mox_library_sym(&lib, &missing, "no_such_symbol"), nullptr);
    EXPECT_TRUE(missing.looked_up);
    EXPECT_EQ(mox_library_sym(&lib, &entry, "ignored once looked up"), addr);
    mox_library_forget(&lib);
    EXPECT_FALSE(entry.looked_up);
    EXPECT_EQ(lib.symbols, nullptr);
    EXPECT_EQ(mox_library_sym(&lib, &entry, "MOX_EXTENSION_MAIN"), addr);
    ASSERT_TRUE(mox_library_close(&lib));
    EXPECT_EQ(lib.handle, nullptr);
    EXPECT_FALSE(entry.looked_up);  // addresses die with the library
    EXPECT_FALSE(mox_library_close(&lib));

    ASSERT_TRUE(mox_library_init(&lib, nullptr, "libmox_testext_unresolved"));
    EXPECT_FALSE(mox_library_open(&lib));  // every symbol is bound at the open
    EXPECT_NE(std::string(mox_lib_error()).find("testext_missing_function"), std::string::npos);
    EXPECT_EQ(mox_os_init(), 1);
    mox_os_end();
}

// --------------------------------------------------------------------------------------
// The `sys` directory as a host builds it

mox_dir_t *sub(mox_dir_t *d, const char *name) { return reinterpret_cast<mox_dir_t *>(mox_dir_get(d, name)); }

std::string text(mox_value_t *v)
{
    const char *t;
    size_t n;
    return mox_string_text(v, &t, &n) ? std::string(t, n) : "<not a string>";
}

TEST(MoxSys, RcFileNameTakesProgramNamesOfAnyLength)
{
    mox_types_init();
    std::string name(100, 'p'), upper(100, 'P');
    name += "tool";
    upper += "TOOL";
    mox_set_codeid(name.c_str());
    unsetenv((upper + "_RC").c_str());
    mox_dir_t *root = mox_dir_new();
    mox_sys_register(root);
    EXPECT_EQ(text(mox_dir_get(sub(sub(root, "sys"), "fs"), "rcfile")), "." + name + "/" + name + ".rc");

    setenv((upper + "_RC").c_str(), "/etc/chosen.rc", 1);
    root = mox_dir_new();
    mox_sys_register(root);
    EXPECT_EQ(text(mox_dir_get(sub(sub(root, "sys"), "fs"), "rcfile")), "/etc/chosen.rc");
    unsetenv((upper + "_RC").c_str());
    mox_set_codeid("mox");
    mox_gc(nullptr);
}

TEST(MoxSys, LockedDirectoriesRefuseNewNamesSilently)
{
    mox_types_init();
    mox_dir_t *root = mox_dir_new();
    mox_sys_register(root);
    mox_dir_t *sys = sub(root, "sys");
    testing::internal::CaptureStderr();
    for (const char *locked : {"fs", "shell", "lib"}) {
        EXPECT_FALSE(mox_dir_set(sub(sys, locked), "added", mox_true)) << locked;
        EXPECT_EQ(mox_dir_get(sub(sys, locked), "added"), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(mox_dir_set(sub(sys, "fs"), "sep", mox_string_new("\\", 1)));
    EXPECT_EQ(text(mox_dir_get(sub(sys, "fs"), "sep")), "\\");
    EXPECT_TRUE(mox_dir_set(sys, "added", mox_true));  // sys itself is open
    mox_gc(nullptr);
}

// --------------------------------------------------------------------------------------
// Handles owned by library directories

class MoxSysLib : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mox_types_init(); }
    void SetUp() override
    {
        mox_set_codeid("mox");
        state = mox_state_new(mox_dir_new());
        const char *argv[] = {nullptr};
        mox_builtins_register(state, 0, argv);
    }
    void TearDown() override { mox_gc(nullptr); }
    // Runs lines with a collection after each, as a host's top level does.
    void run(const std::string &text)
    {
        mox_run_source(state, mox_source_text_copy("t", text.data(), text.size()), nullptr, nullptr, true, false,
                       nullptr, nullptr);
    }
    static bool loaded(const std::string &lib)
    {
        void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h)
            dlclose(h);
        return h != nullptr;
    }
    mox_state_t *state;
};

TEST_F(MoxSysLib, LoadDirectoryClosesItsLibraryOnceWhenCollected)
{
    // The declining form: no other test keeps it loaded.
    ASSERT_FALSE(loaded(kRefuse));
    void *mine = dlopen(kRefuse.c_str(), RTLD_NOW);  // a reference of our own
    ASSERT_NE(mine, nullptr);
    run("set l sys.lib.load \"" + kRefuse + "\" <\"testext_counter\", \"nope\">!\n");
    mox_value_t *l = mox_dir_get(mox_state_root(state), "l");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(mox_dir_count(reinterpret_cast<mox_dir_t *>(l)), 1);
    mox_value_t *counter = mox_dir_get(reinterpret_cast<mox_dir_t *>(l), "testext_counter");
    ASSERT_TRUE(mox_is_type(counter, &mox_type_int));
    EXPECT_EQ(*reinterpret_cast<int *>(static_cast<intptr_t>(mox_int_value(counter))), 42);
    run("set l NULL\n");
    mox_gc(&state->hdr);
    EXPECT_TRUE(loaded(kRefuse));  // ours is still there: closed once, not twice
    dlclose(mine);
    EXPECT_FALSE(loaded(kRefuse));
    EXPECT_EQ(mox_error_count(state), 0);
}

TEST_F(MoxSysLib, ExtensionStaysLoadedAfterItsDirectoryGoes)
{
    run("set e sys.lib.extend \"" + kExt + "\"!\nset n e.twice 21!\n");
    mox_value_t *n = mox_dir_get(mox_state_root(state), "n");
    ASSERT_TRUE(mox_is_type(n, &mox_type_int));
    EXPECT_EQ(mox_int_value(n), 42);
    run("set e NULL\n");
    mox_gc(&state->hdr);
    EXPECT_TRUE(loaded(kExt));
}

}  // namespace
