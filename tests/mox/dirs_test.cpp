// Directory kinds of libmox: plain, vector, range, field, environment-variable, pair and
// memory array, their printers and their checks on script-supplied keys.
#include "mox/mox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Needs no interpreter state: the tests build directories directly through the API. The types are
// initialised once for the suite, and a collection without a root follows each test.
class MoxDirs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mox_types_init(); }
    void TearDown() override { mox_gc(nullptr); }
};

// Prints a directory through a buffer sink, copying the text out before the sink is released. env
// is the directory at which printing stops; by default there is none.
std::string print(mox_dir_t *d, mox_dir_t *env = nullptr)
{
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    mox_print_value(&sink, env, mox_dir_value(d), 1);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&sink, &t, &n);
    std::string out(t, n);
    mox_sink_buffer_release(&sink);
    return out;
}

mox_value_t *num(int64_t n) { return mox_int_new(n); }
mox_value_t *str(const char *s) { return mox_string_new(s, strlen(s)); }

// Looks up k with a key built on the stack, so no heap value is made for it. A missing entry gives
// -999, which means the tests must not store that number.
int64_t int_at(mox_dir_t *d, int64_t k)
{
    mox_int_t key;
    mox_value_init(&key, &mox_type_int, 0);
    key.value = k;
    mox_value_t *v = mox_dir_get_value(d, &key.hdr);
    return v ? mox_int_value(v) : -999;
}

TEST_F(MoxDirs, PlainKeepsInsertionOrderAndReplacesInPlace)
{
    mox_dir_t *d = mox_dir_new();
    EXPECT_EQ(print(d), "");  // an empty directory prints nothing
    mox_dir_set(d, "a", num(1));
    mox_dir_set(d, "b", num(2));
    // Setting a again changes its value but not its place, so a still prints first and the count
    // stays at 2.
    mox_dir_set(d, "a", num(3));
    EXPECT_EQ(print(d), "[a=3, b=2]");
    EXPECT_EQ(mox_dir_count(d), 2);
    // Names that could not be written as plain identifiers, because of a space or a leading digit,
    // print in quotes.
    mox_dir_set(d, "two words", num(1));
    mox_dir_set(d, "9x", num(2));
    EXPECT_EQ(print(d), "[a=3, b=2, \"two words\"=1, \"9x\"=2]");

    // Past the hash index threshold lookups and order stay the same.
    mox_dir_t *big = mox_dir_new();
    for (int i = 0; i < 1000; ++i)
        mox_dir_set(big, ("n" + std::to_string(i)).c_str(), num(i));
    mox_dir_set(big, "n5", num(-5));
    // Setting n5 a second time replaced its value, so the count is still the 1000 names added by
    // the loop.
    EXPECT_EQ(mox_dir_count(big), 1000);
    for (int i = 0; i < 1000; i += 37)
        EXPECT_EQ(mox_int_value(mox_dir_get(big, ("n" + std::to_string(i)).c_str())), i == 5 ? -5 : i);
    EXPECT_EQ(mox_dir_get(big, "n1000"), nullptr);
    // A slice key is copied: trimming it later does not move the name.
    mox_value_t *base = str("xkeyx");
    // Offset 1 and length 3 of "xkeyx" give a slice reading "key".
    mox_value_t *slice = mox_string_new_sub(base, 1, 3);
    ASSERT_TRUE(mox_dir_set_value(big, slice, num(77)));
    reinterpret_cast<mox_string_t *>(slice)->trim_fn(slice, 1, 1);
    EXPECT_EQ(mox_int_value(mox_dir_get(big, "key")), 77);
}

TEST_F(MoxDirs, LockedAndConstantDirectories)
{
    mox_dir_t *d = mox_dir_new();
    mox_dir_set(d, "a", num(1));
    // Taking away the add operation locks the directory: existing names can still be set, while a
    // new name is refused by the return value alone, with nothing on stderr.
    mox_dir_set_add(d, nullptr);
    EXPECT_TRUE(mox_dir_is_locked(d));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(mox_dir_set(d, "a", num(2)));
    EXPECT_FALSE(mox_dir_set(d, "new", num(3)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(print(d), "[a=2]");

    testing::internal::CaptureStderr();
    // A range computes its members, so assigning to one fails even at an index that exists, and
    // this refusal does print a message.
    EXPECT_FALSE(mox_dir_set_index(mox_range_new(0, 1, 9), 0, num(1)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mox: name 0 has a constant value\n");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_dir_set_index(mox_dir_new(), 0, num(1)));  // a plain name is a string
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mox: value has wrong type - type is int, expected string\n");
}

TEST_F(MoxDirs, VectorsGrowSparselyAndRefuseBadIndexes)
{
    mox_dir_t *v = mox_vector_new();
    ASSERT_TRUE(mox_dir_set_index(v, 100, num(5)));
    // The count is the highest index plus one, holes included. A hole reads as nullptr, and
    // entries after a hole print with their index.
    EXPECT_EQ(mox_dir_count(v), 101);
    EXPECT_EQ(mox_dir_get_index(v, 50), nullptr);
    EXPECT_EQ(print(v), "<100=5>");
    mox_dir_set_index(v, 0, num(1));
    mox_dir_set_index(v, 1, num(2));
    EXPECT_EQ(print(v), "<1, 2, 100=5>");

    testing::internal::CaptureStderr();
    // A negative index, one whose successor would overflow, and one far too large to allocate for.
    // Reading and writing must both refuse them, and the count staying at 101 shows the vector did
    // not grow.
    for (int64_t bad : {int64_t{-1}, INT64_MAX, int64_t{1} << 40}) {
        mox_int_t key;
        mox_value_init(&key, &mox_type_int, 0);
        key.value = bad;
        EXPECT_FALSE(mox_dir_set_value(v, &key.hdr, num(9))) << bad;
        EXPECT_EQ(mox_dir_get_value(v, &key.hdr), nullptr);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mox_dir_count(v), 101);
    // A vector takes integer keys, so a string name is refused.
    EXPECT_FALSE(mox_dir_set(v, "name", num(1)));
}

TEST_F(MoxDirs, RangesVisitTheirMembersAndStopAtOverflow)
{
    // Start 1, step 2, end 9 gives five members. Index 5 would be 11, past the end, so there is no
    // entry.
    mox_dir_t *r = mox_range_new(1, 2, 9);
    int64_t want[] = {1, 3, 5, 7, 9};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(int_at(r, k), want[k]);
    EXPECT_EQ(int_at(r, 5), -999);
    EXPECT_EQ(int_at(r, -1), -999);
    EXPECT_EQ(mox_dir_count(r), 5);
    // With a step of 1 or -1 the first and last values are enough; for other steps the second
    // member is printed too, so that the step can be read off.
    EXPECT_EQ(print(r), "<1, 3 .. 9>");
    EXPECT_EQ(print(mox_range_new(0, 1, 9)), "<0 .. 9>");
    EXPECT_EQ(print(mox_range_new(9, -1, 0)), "<9 .. 0>");
    EXPECT_EQ(print(mox_range_new(10, -5, 0)), "<10, 5 .. 0>");
    // A step of 0 would never get from 0 to 3, so no range is made. When start and end are equal
    // it is accepted and has one member.
    EXPECT_EQ(mox_range_new(0, 0, 3), nullptr);
    EXPECT_EQ(mox_dir_count(mox_range_new(4, 0, 4)), 1);

    // The last member is INT64_MAX itself, so stepping once more would overflow; the visit has to
    // stop before that. Using INT64_MAX as the index must not wrap round to a member either.
    mox_dir_t *edge = mox_range_new(INT64_MAX - 1, 1, INT64_MAX);
    EXPECT_EQ(mox_dir_count(edge), 2);
    EXPECT_EQ(int_at(edge, 1), INT64_MAX);
    EXPECT_EQ(int_at(edge, INT64_MAX), -999);
    // The same at the lower end: two members, the second being INT64_MIN.
    EXPECT_EQ(mox_dir_count(mox_range_new(INT64_MIN + 1, -1, INT64_MIN)), 2);
}

TEST_F(MoxDirs, PrintStopsAtTheEnvironmentAndAtCycles)
{
    mox_dir_t *root = mox_dir_new();
    mox_dir_t *d = mox_dir_new();
    mox_dir_set(d, "x", num(1));
    mox_dir_set(d, "up", mox_dir_value(root));
    mox_dir_set(d, "y", num(2));
    // up refers to the directory given as the environment, so printing ends there with a marker
    // and y is not shown.
    EXPECT_EQ(print(d, root), "[x=1]::(_env)");

    mox_dir_t *self = mox_dir_new();
    mox_dir_set(self, "x", num(1));
    mox_dir_set(self, "self", mox_dir_value(self));
    // A directory that contains itself prints as dots at the inner reference instead of recursing.
    EXPECT_EQ(print(self), "[x=1, self=...]");

    // Wraps 7 in the given number of one-element vectors. At 31 levels the number still prints; at
    // 32 the brackets are there but dots take its place.
    for (int depth : {31, 32}) {
        mox_value_t *v = num(7);
        for (int i = 0; i < depth; ++i) {
            mox_dir_t *wrap = mox_vector_new();
            mox_dir_set_index(wrap, 0, v);
            v = mox_dir_value(wrap);
        }
        // depth is at least 1, so v is a directory by now and can be cast back to one.
        std::string s = print(reinterpret_cast<mox_dir_t *>(v));
        EXPECT_EQ(s, std::string(depth, '<') + (depth == 31 ? "7" : "...") + std::string(depth, '>'));
    }

    mox_dir_t *plain = mox_dir_new();
    mox_dir_set(plain, "a", num(1));
    mox_dir_set(plain, "b c", num(2));
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream sets buf and len reliably once the stream is flushed or closed, so they are
    // read after fclose. The buffer then belongs to the caller, hence the free.
    FILE *f = open_memstream(&buf, &len);
    // This printer lists names without values, and gives a marker in place of a null pointer or a
    // value that is no directory.
    mox_dir_fprint(f, nullptr, mox_dir_value(plain));
    mox_dir_fprint(f, nullptr, nullptr);
    mox_dir_fprint(f, nullptr, num(1));
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "[a, \"b c\"]<NULL dir><not dir - int>");
    free(buf);
}

TEST_F(MoxDirs, PairLooksUpThroughTheFirstDirectory)
{
    mox_dir_t *names = mox_vector_new();
    mox_dir_set_index(names, 1, str("a"));
    mox_dir_t *values = mox_dir_new();
    mox_dir_set(values, "a", num(5));
    mox_dir_t *p = mox_pairdir_new(names, values);
    // Index 1 gives "a" in names, and "a" gives 5 in values. Index 0 is a hole in names, so the
    // lookup ends there.
    EXPECT_EQ(int_at(p, 1), 5);
    EXPECT_EQ(int_at(p, 0), -999);
    // Writing follows the same path and ends in values; names keeps its entry.
    ASSERT_TRUE(mox_dir_set_index(p, 1, num(6)));
    EXPECT_EQ(mox_int_value(mox_dir_get(values, "a")), 6);
    EXPECT_EQ(print(p), "[1=6]");  // the first's entries, with the second's values
    EXPECT_EQ(mox_dir_count(p), 1);
}

struct Host {
    int64_t speed = 10;
    mox_dir_t *sub = nullptr;
    int reads = 0;
};

// Getters deliver their result through cell; this one makes a new int from the current host value
// on each call.
void get_speed(void *h, mox_value_t **cell)
{
    auto *host = static_cast<Host *>(h);
    ++host->reads;
    *cell = mox_int_new(host->speed);
}
// A value of another type is refused before the host field is touched.
bool set_speed(void *h, mox_value_t *v)
{
    if (!mox_type_check(v, &mox_type_int))
        return false;
    static_cast<Host *>(h)->speed = mox_int_value(v);
    return true;
}
void get_sub(void *h, mox_value_t **cell) { *cell = mox_dir_value(static_cast<Host *>(h)->sub); }

TEST_F(MoxDirs, FieldDirectoriesCallTheHost)
{
    mox_field_list_t list;
    // One list describes the fields of both directories made below, so it is cleared after both
    // have been freed.
    mox_fielddir_init(&list);
    mox_fielddir_add(&list, 0, "speed", set_speed, get_speed);
    // Without a setter the field can be read but not written.
    mox_fielddir_add(&list, 0, "ro", nullptr, get_speed);
    mox_fielddir_add(&list, 0, "sub", nullptr, get_sub);
    Host host;
    host.sub = mox_dir_new();
    mox_dir_t *root = mox_dir_new();  // keeps what the directories hand out alive
    mox_dir_set(root, "sub", mox_dir_value(host.sub));

    mox_dir_t *d = mox_fielddir_new(&list, 0, &host);
    mox_dir_set(root, "d", mox_dir_value(d));
    EXPECT_EQ(mox_int_value(mox_dir_get(d, "speed")), 10);
    host.speed = 11;
    EXPECT_EQ(mox_int_value(mox_dir_get(d, "speed")), 11);  // the getter runs on each read
    ASSERT_TRUE(mox_dir_set(d, "speed", num(42)));
    EXPECT_EQ(host.speed, 42);
    // The third field holds an empty directory, which prints as nothing after the equals sign.
    EXPECT_EQ(print(d), "[speed=42, ro=42, sub=]");
    int before = host.reads;
    EXPECT_EQ(mox_dir_count(d), 3);
    // speed and ro both go through get_speed, which adds two; get_sub does not count its reads.
    EXPECT_EQ(host.reads, before + 2);  // enumeration reads every field

    testing::internal::CaptureStderr();
    // A known field without a setter and an unknown name are refused with different messages.
    EXPECT_FALSE(mox_dir_set(d, "ro", num(1)));
    EXPECT_FALSE(mox_dir_set(d, "nosuch", num(1)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mox: write of int OMITd - read only field\n"
              "mox: name \"nosuch\" has a constant value\n");
    // Everything reachable from root survives this collection, including d, whose getter is called
    // again right after it.
    mox_gc(mox_dir_value(root));
    EXPECT_EQ(mox_int_value(mox_dir_get(d, "speed")), 42);

    // The second argument of 1 makes the directory fixed, so speed cannot be set through it even
    // though the list has a setter for it.
    mox_dir_t *fixed = mox_fielddir_new(&list, 1, &host);
    mox_dir_set(root, "fixed", mox_dir_value(fixed));
    EXPECT_FALSE(mox_dir_is_locked(host.sub));
    EXPECT_EQ(mox_dir_get(fixed, "sub"), mox_dir_value(host.sub));
    // The lock is placed on the host's own directory when it is read through fixed, not on a copy,
    // so it is visible through host.sub.
    EXPECT_TRUE(mox_dir_is_locked(host.sub));  // handed out by a fixed directory
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_dir_set(fixed, "speed", num(1)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mox: name \"speed\" has a constant value\n");
    EXPECT_EQ(host.speed, 42);

    // Even without a root the collection leaves d and fixed in place: they are released by hand,
    // followed by the list they were made from.
    mox_gc(nullptr);
    mox_fielddir_free(d);
    mox_fielddir_free(fixed);
    mox_fielddir_clear(&list);
}

TEST_F(MoxDirs, EnvironmentVariables)
{
    mox_dir_t *env = mox_envdir_new();
    // Setting a name changes the process environment itself, which getenv confirms.
    ASSERT_TRUE(mox_dir_set(env, "MOX_DIRS_TEST_VAR", str("on")));
    EXPECT_STREQ(getenv("MOX_DIRS_TEST_VAR"), "on");
    const char *t;
    size_t n;
    ASSERT_TRUE(mox_string_text(mox_dir_get(env, "MOX_DIRS_TEST_VAR"), &t, &n));
    EXPECT_EQ(std::string(t, n), "on");
    // Assigning the script's NULL removes the variable rather than storing an empty text.
    ASSERT_TRUE(mox_dir_set(env, "MOX_DIRS_TEST_VAR", &mox_null));
    EXPECT_EQ(getenv("MOX_DIRS_TEST_VAR"), nullptr);
    EXPECT_EQ(mox_dir_get(env, "MOX_DIRS_TEST_VAR"), nullptr);
    // A process normally has variables, yet the count is 0: they are looked up by name and not
    // enumerated.
    EXPECT_EQ(mox_dir_count(env), 0);
}

// Copies without a range check of its own, so the array has to validate the offset and length
// before calling it.
bool read_bytes(void *data, int64_t off, void *dst, size_t len)
{
    memcpy(dst, static_cast<const unsigned char *>(data) + off, len);
    return true;
}

TEST_F(MoxDirs, MemoryArraysReadOnlyInsideTheirBytes)
{
    unsigned char bytes[4] = {1, 2, 3, 4};
    // Two-byte elements over bytes 0 to 4, low byte first: 1 and 2 make 0x0201, or 513, and 3 and
    // 4 make 0x0403, or 1027.
    mox_dir_t *m = mox_memarray_new(read_bytes, bytes, 0, 4, 2, nullptr);
    EXPECT_EQ(int_at(m, 0), 0x0201);
    EXPECT_EQ(int_at(m, 1), 0x0403);
    // Two to the power 62, times the element size of 2, no longer fits int64_t, so the index must
    // be rejected before it is turned into an offset.
    for (int64_t bad : {int64_t{-1}, int64_t{2}, int64_t{1} << 62, INT64_MAX})
        EXPECT_EQ(int_at(m, bad), -999) << bad;
    EXPECT_EQ(print(m), "<513, 1027>");
    // An element that would straddle the end is not there.
    EXPECT_EQ(mox_dir_count(mox_memarray_new(read_bytes, bytes, 1, 4, 2, nullptr)), 1);

    uint16_t words[3] = {7, 8, 9};
    // The callbacks get the address of an element, with the index already checked. The setter
    // narrows the script's integer to 16 bits.
    mox_dir_t *mv = mox_memvector_new(
        words, 3, sizeof words[0], [](const void *e) { return mox_int_new(*static_cast<const uint16_t *>(e)); },
        [](void *e, mox_value_t *v) {
            *static_cast<uint16_t *>(e) = static_cast<uint16_t>(mox_int_value(v));
            return true;
        });
    EXPECT_EQ(int_at(mv, 2), 9);
    EXPECT_TRUE(mox_dir_set_index(mv, 1, num(80)));
    // The write went into the host's array itself; indexes 3 and -1 are refused without touching
    // memory around it.
    EXPECT_EQ(words[1], 80);
    EXPECT_FALSE(mox_dir_set_index(mv, 3, num(1)));
    EXPECT_FALSE(mox_dir_set_index(mv, -1, num(1)));
    EXPECT_EQ(int_at(mv, -1), -999);
    EXPECT_EQ(print(mv), "<7, 80, 9>");
}

TEST_F(MoxDirs, ArgvAndCollectingVisitors)
{
    // The count of 3 decides the size, not the null pointer in the middle, which shows up as a
    // NULL entry.
    const char *argv[] = {"prog", nullptr, "two"};
    mox_dir_t *a = mox_argvdir_new(3, argv);
    EXPECT_EQ(print(a), "[0=\"prog\", 1=NULL, 2=\"two\"]");
    EXPECT_EQ(mox_dir_get_index(a, 3), nullptr);

    mox_collect_t c{mox_vector_new(), 0, 1};
    a->forall(a, mox_collect_flagged, &c);
    EXPECT_EQ(print(c.vector), "<0, 1, 2>");
    // Values are gathered in index order with the holes skipped, so index 0 comes before index 3
    // although it was set later.
    mox_collect_t vals{mox_vector_new(), 0, 0};
    mox_dir_t *v = mox_vector_new();
    mox_dir_set_index(v, 3, num(4));
    mox_dir_set_index(v, 0, num(1));
    v->forall(v, mox_collect_values, &vals);
    EXPECT_EQ(print(vals.vector), "<1, 4>");
}

TEST_F(MoxDirs, DirectoryScanners)
{
    mox_dir_t *alts = mox_dir_new();
    mox_dir_set(alts, "one", str("<="));
    // An entry whose value is not a string is no alternative, and the scanners pass over it.
    mox_dir_set(alts, "skip", num(1));
    mox_dir_set(alts, "two", str("<"));
    const char *c = "<x";
    // "<=" does not match at "<x" but "<" does. The result is the key of the matching entry, not
    // its text, and the cursor moves past the match.
    mox_value_t *key = mox_scan_any_of(&c, nullptr, alts);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(mox_string_ptr(key)), "two");
    EXPECT_STREQ(c, "x");
    c = "abc <= d";
    // Searches forward for a place where an alternative matches and leaves the cursor in front of
    // it. Both strings match at "<= d"; the entry set first, which is also the longer one, is
    // returned.
    key = mox_scan_to_any_of(&c, nullptr, alts);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(mox_string_ptr(key)), "one");
    EXPECT_STREQ(c, "<= d");
    c = "zzz";
    EXPECT_EQ(mox_scan_any_of(&c, nullptr, alts), nullptr);

    // The text to parse sits at index 0 of a vector, and the call replaces it there with what
    // remains.
    mox_dir_t *po = mox_vector_new();
    mox_dir_set_index(po, 0, str("  rest"));
    EXPECT_EQ(mox_parse_skip_white(mox_dir_value(po), true), mox_true);
    EXPECT_EQ(std::string(mox_string_ptr(mox_dir_get_index(po, 0)), 4), "rest");
    // No blanks are left now. With true as the second argument that is a failure; with false,
    // skipping nothing is accepted.
    EXPECT_EQ(mox_parse_skip_white(mox_dir_value(po), true), mox_false_value);
    EXPECT_EQ(mox_parse_skip_white(mox_dir_value(po), false), mox_true);
}

}  // namespace
