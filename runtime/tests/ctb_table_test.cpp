// Loading, validating and releasing table objects.
#include "ctb_fixture.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace ctbtest;

namespace {

// Builds small table files in a temporary directory and checks which ones the loader accepts,
// which error number a refusal leaves, and what a release does to the selected tables.
// table_builder composes the bytes, dir.write stores them under a name, and load or ctb_get_table
// fetches the table; select then makes it current for the conversion calls. Where ctb_errno is set
// to 0 before a call, the value seen afterwards belongs to that call.
class CtbTable : public ctb_test {};

// One linear range, 0 to 0x7F, in each direction and no substitution block, so the loaded table is
// not marked multibyte.
bytes simple_table()
{
    return table_builder{}.input_linear(0, 0x7F, 0).output_linear(0, 0x7F, 0).build();
}

TEST_F(CtbTable, Utf8NamesGiveTheBuiltInTableWithoutFiles)
{
    // No table file can be found through this list, so each table returned below must come from
    // the program itself.
    setenv("CTBPATH", "/nonexistent", 1);
    // "UTF-8" in capitals matches anywhere in the name, even in "xUTF-8y". The other spellings
    // match only as the whole name, so "utf8x" below is looked up as a file and not found.
    for (const char* name : {"UTF-8", "en_US.UTF-8", "xUTF-8y", "utf8", "UTF8", "utf-8", "Utf-8"}) {
        ctb_table* t = keep(ctb_get_table(name, nullptr));
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->convert_in, &utf82ucs);
        EXPECT_EQ(t->convert_out, &ucs2utf8);
        EXPECT_TRUE(t->flags & CTB_MULTIBYTE);
        EXPECT_TRUE(t->input.empty() && t->output.empty());
    }
    EXPECT_EQ(ctb_get_table("utf8x", nullptr), nullptr);
    EXPECT_EQ(ctb_errno, CTB_NOT_FOUND);
}

TEST_F(CtbTable, BadNamesAndMissingFiles)
{
    // A null or empty name, or one that leads out of the directory, is reported as a bad table. A
    // usable name that turns up nowhere is reported as not found, also when the path is null or
    // empty.
    struct {
        const char* name;
        const char* path;
        int err;
    } cases[] = {
        {nullptr, "/tmp", CTB_BAD_TABLE},
        {"", "/tmp", CTB_BAD_TABLE},
        {"../etc/x", "/tmp", CTB_BAD_TABLE},
        {"nosuch", nullptr, CTB_NOT_FOUND},
        {"nosuch", "", CTB_NOT_FOUND},
        {"nosuch", "/nonexistent:/also/not", CTB_NOT_FOUND},
    };
    for (const auto& c : cases) {
        ctb_errno = 0;
        EXPECT_EQ(ctb_get_table(c.name, c.path), nullptr) << (c.name ? c.name : "(null)");
        EXPECT_EQ(ctb_errno, c.err) << (c.name ? c.name : "(null)");
    }
}

TEST_F(CtbTable, FirstDirectoryHoldingTheFileWinsEvenWhenDamaged)
{
    temp_dir second;
    second.write("t.ctb", simple_table());
    // Sixteen bytes, the length of a header, but the first letter is X where C belongs.
    dir.write("t.ctb", bytes{'X', 'T', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The missing directory and the empty entry are passed over. The damaged copy in dir then
    // comes before the good one in second, and the search stops there with an error instead of
    // going on.
    std::string list = "/nonexistent::" + dir.path + ":" + second.path;
    setenv("CTBPATH", list.c_str(), 1);
    EXPECT_EQ(ctb_get_table("t", "/ignored"), nullptr);
    EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);

    std::string other = "/nonexistent:" + second.path;
    setenv("CTBPATH", other.c_str(), 1);
    // The argument names the directory with the damaged copy, so getting a table proves that
    // CTBPATH takes precedence over it.
    EXPECT_NE(keep(ctb_get_table("t", dir.path.c_str())), nullptr);
    unsetenv("CTBPATH");
    EXPECT_EQ(ctb_get_table("t", dir.path.c_str()), nullptr) << "the default list is used without CTBPATH";
}

TEST_F(CtbTable, HeaderWithoutSubTablesConvertsNothing)
{
    dir.write("empty.ctb", table_builder{}.build());
    ctb_table* t = load("empty");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags, 0u);
    select(t, t);
    ucs2 out[4];
    // The table can be loaded and selected, but having no input sub-table it fails with the same
    // error as no table at all.
    EXPECT_EQ(ctb_convert_in(out, 4, reinterpret_cast<const unsigned char*>("A"), 1), -1);
    EXPECT_EQ(ctb_errno, CTB_NO_TABLE);
    unsigned char b[4];
    EXPECT_EQ(ctb_convert_out(b, 4, out, 1), -1);
}

// Damaged files: every offset, size and count is bounded by the file.
TEST_F(CtbTable, DamagedFilesAreRefused)
{
    // Holds one sub-table of each direction and a substitution, so there is something of each kind
    // to damage. The header fills bytes 0 to 15, the input descriptor starts at 16 and the output
    // descriptor at 32. The patches below depend on these offsets, so adding a sub-table here
    // would shift them.
    bytes good = table_builder{}
                     .input_table(0x80, {0xE9, 0xEA})
                     .output_table(0x80, 0x81, 0, {{0, 0x80}, {0, 0x81}})
                     .substitute(0x2026, "...")
                     .build();
    // Overwrites bytes in a copy without growing it, so at plus the length of v must stay within
    // the file.
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> v) {
        bytes b = good;
        std::copy(v.begin(), v.end(), b.begin() + long(at));
        return b;
    };
    // The wrapping offsets test the arithmetic: 0xFFFFFFFF plus a size of 2 is 1 in 32 bits, which
    // a plain comparison with the file length would let through.
    struct {
        const char* what;
        bytes data;
        int err;
    } cases[] = {
        {"empty file", {}, CTB_BAD_TABLE},
        {"short header", bytes(good.begin(), good.begin() + 10), CTB_BAD_TABLE},
        {"bad magic", patched(0, {'C', 'T', 'X'}), CTB_BAD_TABLE},
        {"more descriptors than the file holds", patched(4, {0xFF, 0xFF}), CTB_BAD_TABLE},
        {"input data past the end", patched(16, {0xF0, 0xFF, 0, 0}), CTB_BAD_TABLE},
        {"input offset wraps", patched(16, {0xFF, 0xFF, 0xFF, 0xFF}), CTB_BAD_TABLE},
        {"output data past the end", patched(32, {0xFF, 0x0F, 0, 0}), CTB_BAD_TABLE},
        {"output range larger than the data", patched(32 + 8, {0xFF, 0xFF}), CTB_BAD_TABLE},
        {"substitution block past the end", patched(12, {0xFF, 0x7F}), CTB_BAD_TABLE},
        {"substitution offset wraps", patched(8, {0xFF, 0xFF, 0xFF, 0xFF}), CTB_BAD_TABLE},
        {"truncated data", bytes(good.begin(), good.end() - 1), CTB_BAD_TABLE},
    };
    for (const auto& c : cases) {
        dir.write("bad.ctb", c.data);
        ctb_errno = 0;
        EXPECT_EQ(load("bad"), nullptr) << c.what;
        EXPECT_EQ(ctb_errno, c.err) << c.what;
    }
    dir.write("bad.ctb", good);
    EXPECT_NE(load("bad"), nullptr) << "the unpatched file loads";
}

TEST_F(CtbTable, NonRegularFilesAreRefusedWithoutBlocking)
{
    // Opening a FIFO for reading normally waits for a writer. None comes here, so a loader that
    // did that would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(dir.file("fifo.ctb").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("dir.ctb").c_str(), 0755), 0);
    EXPECT_EQ(load("fifo"), nullptr);
    EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);
    EXPECT_EQ(load("dir"), nullptr);
    EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);
    // A file far larger than any table is not read into memory.
    dir.write("huge.ctb", table_builder{}.build());
    // Extends the file to 64 MiB. It still begins with a header that loads on its own, so the size
    // alone causes the refusal.
    ASSERT_EQ(truncate(dir.file("huge.ctb").c_str(), 64 << 20), 0);
    EXPECT_EQ(load("huge"), nullptr);
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
}

TEST_F(CtbTable, SubstitutionBlockMakesTheTableMultibyte)
{
    dir.write("plain.ctb", simple_table());
    // Code 0xBD becomes the three bytes "1/2", so one code can yield more than one byte.
    dir.write("multi.ctb", table_builder{}.output_linear(0, 0x7F, 0).substitute(0xBD, "1/2").build());
    ctb_table* plain = load("plain");
    ctb_table* multi = load("multi");
    ASSERT_TRUE(plain && multi);
    EXPECT_FALSE(plain->flags & CTB_MULTIBYTE);
    EXPECT_TRUE(multi->flags & CTB_MULTIBYTE);
    select(multi, plain);
    EXPECT_EQ(ctb_output_table_is_multibyte, 1);
    EXPECT_EQ(ctb_input_table_is_multibyte, 0);
}

TEST_F(CtbTable, ReleaseDetectsSecondReleaseAndClearsTheSelection)
{
    dir.write("t.ctb", simple_table());
    ctb_table* a = ctb_get_table("t", dir.path.c_str());
    ctb_table* b = load("t");
    ASSERT_TRUE(a && b);
    select(a, a);
    EXPECT_EQ(ctb_release_table(a), 0);
    // a was selected for both directions, so both pointers must be cleared; the conversion below
    // then reports a missing table instead of using released memory.
    EXPECT_EQ(ctb_input_table, nullptr);
    EXPECT_EQ(ctb_output_table, nullptr);
    ucs2 out[2];
    EXPECT_EQ(ctb_convert_in(out, 2, reinterpret_cast<const unsigned char*>("A"), 1), -1);
    EXPECT_EQ(ctb_errno, CTB_NO_TABLE);

    ctb_errno = 0;
    EXPECT_EQ(ctb_release_table(a), -1) << "second release";
    EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);
    EXPECT_EQ(ctb_set_tables(a, b), -1) << "a released table cannot be selected";

    // Carries the right tag but was never handed out by the library, so the tag alone must not be
    // enough for a release.
    ctb_table foreign{};
    std::memcpy(foreign.tag, "CTB", 4);
    EXPECT_EQ(ctb_release_table(&foreign), -1);
    EXPECT_EQ(ctb_release_table(nullptr), -1);

    select(b, b);
    ctb_table* u = ctb_get_utf8_table();
    // One argument is usable and the other null; the pair is refused as a whole, and b stays
    // selected.
    EXPECT_EQ(ctb_set_tables(nullptr, u), -1);
    EXPECT_EQ(ctb_input_table, b) << "a refused selection changes nothing";
    EXPECT_EQ(ctb_release_table(u), 0);
}

TEST(CtbByteOrder, LittleEndianHost) { EXPECT_EQ(ctb_byteorder(), 0); }

} // namespace
