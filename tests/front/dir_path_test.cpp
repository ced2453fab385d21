// Search-directory lists: capacity and clearing, list splitting, the bounded Format, and
// the file search with its needed-length answer when a path does not fit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "stub_base/dir_path.h"
#include "common/path_util.h"
#include "stub_base/options.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/front_dirs_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string Touch(const std::string& name) {
        std::string p = path + "/" + name;
        FILE* f = std::fopen(p.c_str(), "w");
        std::fclose(f);
        return p;
    }
};

TEST(DirPath, CapacityClearAndLists) {
    DirPath* d = new_dir_path('/', ':', 16);
    EXPECT_TRUE(d->IsEmpty());
    for (int i = 0; i < 16; i++) EXPECT_TRUE(d->AddDir("dir"));
    EXPECT_FALSE(d->AddDir("seventeenth"));
    EXPECT_FALSE(d->AddDir(nullptr));
    d->Clear();
    EXPECT_TRUE(d->IsEmpty());
    EXPECT_FALSE(d->AddDir("after clear"));
    delete d;

    DirPath* l = new_dir_path('/', ':', 3);
    EXPECT_FALSE(l->AddList("a:b::c"));  // the fourth piece does not fit
    std::string seen;
    l->ForEach([](const char* t, std::size_t n, void* ctx) {
        static_cast<std::string*>(ctx)->append(t, n).append("|");
        return true;
    }, &seen);
    EXPECT_EQ(seen, "a|b||");
    delete l;
}

TEST(DirPath, PrintAndBoundedFormat) {
    DirPath* d = new_dir_path('/', ':', 4);
    d->AddDir("/one");
    d->AddDir("/two/x", 4);
    char buf[64] = "start ";
    EXPECT_TRUE(d->Format(buf, sizeof buf, "-x \"", "\" ", nullptr));
    EXPECT_STREQ(buf, "start -x \"/one\" -x \"/two\" ");
    char small[16] = "";
    EXPECT_FALSE(d->Format(small, sizeof small, "-x \"", "\" ", nullptr));
    EXPECT_STREQ(small, "-x \"/one\" -x \"/");

    char* text = nullptr;
    std::size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    EXPECT_TRUE(d->Print(std::fprintf, mem, "> ", nullptr, "--\n"));
    std::fclose(mem);
    EXPECT_STREQ(text, "> /one\n--\n> /two\n");
    std::free(text);
    delete d;
}

TEST(DirPath, FindOpenSearchesInOrder) {
    TempDir a, b;
    b.Touch("drv.bin");
    std::string b_file = b.Touch("other.xml");
    DirPath* d = new_dir_path('/', ':', 16);
    d->AddDir(a.path.c_str());
    d->AddDir(b.path.c_str());

    char path[1024];
    std::size_t n = d->FindPath(path, sizeof path, "drv.bin", "rb");
    EXPECT_EQ(std::string(path), b.path + "/drv.bin");
    EXPECT_EQ(n, b.path.size() + 8);
    EXPECT_EQ(d->FindPath(path, sizeof path, "missing.bin", "rb"), 0u);

    std::size_t needed = 0;
    FILE* f = d->FindOpen(path, sizeof path, &needed, "other", ".xml", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(std::string(path), b_file);

    // A name with a directory part is used unchanged, never combined with a list entry.
    f = d->FindOpen(path, sizeof path, &needed, b_file.c_str(), nullptr, "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(needed, b_file.size() + 1);
    EXPECT_EQ(d->FindPath(path, sizeof path, "sub/drv.bin", "rb"), 0u);

    // Too small for the name itself.
    errno = 0;
    EXPECT_EQ(d->FindOpen(path, 4, &needed, b_file.c_str(), nullptr, "r"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    delete d;
}

TEST(DirPath, NeededLengthWhenAnEarlierDirectoryDoesNotFit) {
    TempDir b;
    b.Touch("d.bin");
    std::string long_dir = "/" + std::string(200, 'l');
    DirPath* d = new_dir_path('/', ':', 16);
    d->AddDir(long_dir.c_str());
    d->AddDir(b.path.c_str());

    char path[64];
    // The file is found in the second directory, but the first did not fit the buffer.
    EXPECT_EQ(d->FindPath(path, sizeof path, "d.bin", "rb"), long_dir.size() + 1 + 5 + 1);

    std::size_t needed = 0;
    errno = 0;
    DirPath* only_long = new_dir_path('/', ':', 2);
    only_long->AddDir(long_dir.c_str());
    EXPECT_EQ(only_long->FindOpen(path, sizeof path, &needed, "d.bin", nullptr, "rb"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(needed, long_dir.size() + 7);
    delete only_long;
    delete d;
}

TEST(DirPath, TraceLines) {
    TempDir b;
    b.Touch("t.bin");
    DirPath* d = new_dir_path('/', ':', 4);
    d->AddDir(b.path.c_str());
    char* text = nullptr;
    std::size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    d->SetTrace(mem, "Ns: flash dirs - ");
    char path[256];
    d->FindPath(path, sizeof path, "t.bin", "rb");
    d->FindPath(path, sizeof path, "u.bin", "rb");
    FILE* f = d->FindOpen(path, sizeof path, nullptr, "t", ".bin", "rb");
    if (f != nullptr) std::fclose(f);
    std::fclose(mem);
    std::string want = "Ns: flash dirs - \"t.bin\" found in \"" + b.path + "/\"\n" +
                       "Ns: flash dirs - \"u.bin\" not found\n" +
                       "Ns: flash dirs - \"t.bin\" found in \"" + b.path + "/\"\n";
    EXPECT_EQ(std::string(text), want);
    std::free(text);
    delete d;
}

TEST(DefaultDirs, FlashDirVariableAndPartDir) {
    stub_build = {OP_SCRIPT, "DBGTOOL_OPTS", "FRONT_TEST_FLASHDIR"};
    Gdb_remote gr;
    gr.CreateDirLists();
    setenv("FRONT_TEST_FLASHDIR", "a:b", 1);
    EXPECT_FALSE(gr.AddFlashDir(nullptr));
    EXPECT_TRUE(gr.AddFlashDir(""));
    EXPECT_FALSE(gr.AddFlashDir("x"));
    unsetenv("FRONT_TEST_FLASHDIR");
    gr.AddDefaultFlashDir();
    std::string seen;
    gr.flash_dirs->ForEach([](const char* t, std::size_t n, void* ctx) {
        static_cast<std::string*>(ctx)->append(t, n).append("|");
        return true;
    }, &seen);
    char exe[1024];
    ASSERT_GT(exe_dir(exe, sizeof exe), 0);
    EXPECT_EQ(seen, "a:b|x|" + std::string(exe) + "/Flash|");

    EXPECT_TRUE(gr.AddPartDir(""));
    char* canon = realpath(exe, nullptr);
    char* dir = env_or_exe_dir(nullptr, nullptr, true);
    EXPECT_STREQ(dir, canon);
    std::free(dir);
    std::free(canon);
    setenv("FRONT_TEST_PARTS", "/", 1);
    dir = env_or_exe_dir("FRONT_UNSET_VAR", "FRONT_TEST_PARTS", true);
    EXPECT_STREQ(dir, "/");
    std::free(dir);
    unsetenv("FRONT_TEST_PARTS");
}

}  // namespace
