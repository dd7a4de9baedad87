// The token dialog's tokens against the real token library in a private
// admin directory: loading, the flag-driven writes of Save, and names used
// in another class.
#include <gtest/gtest.h>

#include "library_fixtures.h"
#include "token_lists.h"
#include "token_store.h"

#include "kelvo/adm_errors.h"
#include "kelvo/paths.h"
#include "kelvo/tokens.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tokstore;

namespace {

// The library finds its files through a path table, so each test works in whichever directory the
// last use() named. SetUp makes two with the same index, so a test can write once through
// commit_token and once through the library and compare the results.
class TokenStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/token_store_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "admin");
        fs::create_directories(root_ / "reference");
        // The library adds to the classes of an index that exists.
        const char* index = "# device tokens\n$PRINTER\n$COM1\n$COM2\n$CUSTOM\n$DOSDRIVE\n";
        std::ofstream(root_ / "admin" / "tokens") << index;
        std::ofstream(root_ / "reference" / "tokens") << index;
        use(root_ / "admin");
    }
    // The table handed to the library is a member of this fixture, so the override ends before the
    // fixture, and table_ with it, is destroyed.
    void TearDown() override
    {
        kelvo::kelvo_paths_override(nullptr);
        fs::remove_all(root_);
    }
    // Starts from the built-in table and changes only admin_dir. dir_ is assigned first because
    // admin_dir keeps a pointer into it; a later call may move that buffer, so the table is
    // rebuilt each time.
    void use(const fs::path& dir)
    {
        dir_ = dir.string();
        table_ = kelvo::builtin_paths();
        table_.admin_dir = dir_.c_str();
        kelvo::kelvo_paths_override(&table_);
    }

    fs::path root_;
    std::string dir_;
    kelvo::fixed_paths table_{};
};

TEST_F(TokenStore, ANewSpoolerPrinterIsWrittenAsTheLibraryWritesIt)
{
    dev_info* info = toklist::new_token_record(ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER);
    ASSERT_EQ(commit_token(info, ADM_CLASS_PRINTER, "doslp", "", FLAG_NEW | FLAG_CHANGED), 0);
    const std::string ours = directory_snapshot(root_ / "admin");

    // From here the library works in the second directory, so the token above had to be committed
    // before this switch.
    use(root_ / "reference");
    dev_info* ref = KelvoAdminNewDevInfo();
    ref->attach_type = ADM_ATTACH_SPOOLER;
    ref->failure_action = ADM_FAIL_WARN;
    ref->printer_command = strdup("exec /usr/bin/lp -ddoslp -r");
    // commit_token got an empty text after the name, while this call repeats the name there; the
    // snapshots agree only when both lead to the same files.
    ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, "doslp", "doslp", ref, 0), 0);
    EXPECT_EQ(ours, directory_snapshot(root_ / "reference"));
    // Two equal snapshots could both lack the command, so its presence is checked on its own.
    EXPECT_NE(ours.find("exec /usr/bin/lp -ddoslp -r"), std::string::npos);
    KelvoAdminFreeDevInfo(ref);
    KelvoAdminFreeDevInfo(info);
}

// One record goes through the whole run of flags, and each step starts from the files the step
// before left, so the order of the blocks matters.
TEST_F(TokenStore, ReplaceDeleteAndTheNeverWrittenDeletion)
{
    dev_info* info = toklist::new_token_record(ADM_CLASS_COM1, ADM_ATTACH_VPIPPI);
    // A new virtual COM token has no PPI device: the library's refusal has
    // its text and nothing is written.
    const std::string empty = directory_snapshot(root_ / "admin");
    const int missing = commit_token(info, ADM_CLASS_COM1, "vc1", "virtual one", FLAG_NEW);
    EXPECT_EQ(missing, ADM_MISSING_PPI_DEV);
    EXPECT_STRNE(KelvoAdminErrorText(missing), "");
    EXPECT_EQ(directory_snapshot(root_ / "admin"), empty);
    info->ppi_device = strdup("/dev/ttyS0");
    ASSERT_EQ(commit_token(info, ADM_CLASS_COM1, "vc1", "virtual one", FLAG_NEW), 0);
    const std::string after_add = directory_snapshot(root_ / "admin");
    // Proves that the device path is in the files now; the search at the end of the test relies on
    // it as the mark of vc1.
    EXPECT_NE(after_add.find("/dev/vcom1"), std::string::npos);

    // Flag 1 again: the name exists, nothing changes, the code has a text.
    const int rc = commit_token(info, ADM_CLASS_COM1, "vc1", "again", FLAG_NEW);
    EXPECT_EQ(rc, ADM_TOKEN_EXISTS);
    EXPECT_STRNE(KelvoAdminErrorText(rc), "");
    EXPECT_EQ(directory_snapshot(root_ / "admin"), after_add);

    // A changed token replaces its record.
    ASSERT_EQ(commit_token(info, ADM_CLASS_COM1, "vc1", "renamed description", FLAG_CHANGED), 0);
    token_book book;
    load_tokens(&book);
    ASSERT_EQ(book.classes[ADM_CLASS_COM1].size(), 1u);
    EXPECT_EQ(book.classes[ADM_CLASS_COM1][0].description, "renamed description");
    EXPECT_STREQ(book.classes[ADM_CLASS_COM1][0].info->vpi_device, "/dev/vcom1");
    EXPECT_TRUE(book.name_used("vc1"));
    EXPECT_FALSE(book.name_used("vc2"));
    const std::string before = directory_snapshot(root_ / "admin");

    // New then Delete: nothing was written, nothing is removed.
    EXPECT_EQ(commit_token(info, ADM_CLASS_CUSTOM, "never", "", FLAG_NEW | FLAG_DELETED), 0);
    EXPECT_EQ(directory_snapshot(root_ / "admin"), before);

    // Delete of a written token removes its file and index line.
    ASSERT_EQ(commit_token(nullptr, ADM_CLASS_COM1, "vc1", "", FLAG_DELETED), 0);
    // The same book is loaded a second time: the class comes out empty only if load_tokens drops
    // what the book held before.
    load_tokens(&book);
    EXPECT_TRUE(book.classes[ADM_CLASS_COM1].empty());
    EXPECT_EQ(directory_snapshot(root_ / "admin").find("/dev/vcom1"), std::string::npos);
    KelvoAdminFreeDevInfo(info);
}

TEST_F(TokenStore, ACustomDirectTokenKeepsItsPhysicalLines)
{
    dev_info* info = toklist::new_token_record(ADM_CLASS_CUSTOM, ADM_ATTACH_DIRECT);
    std::vector<std::string> irq = {"5", "7"}, irq_remap = {"9"}, io = {"  300 -   31f"};
    toklist::read_value_rows(toklist::KIND_IRQ, irq, false, 0, info->irq, &info->irq_count);
    // read_value_rows leaves an unmapped entry as it finds it, so the physical lines start as a
    // copy of the virtual ones. {5, 7} becomes {9, 7}: the single remap row replaces entry 0, and
    // entry 1 has no row.
    std::copy(info->irq, info->irq + info->irq_count, info->phys_irq);
    toklist::read_value_rows(toklist::KIND_IRQ + toklist::KIND_REMAP, irq_remap, true, info->irq_count,
                             info->phys_irq, &info->phys_irq_count);
    toklist::read_range_rows(io, false, 0, &info->io_list, &info->io_count);
    ASSERT_TRUE(toklist::check_physical(*info).ok);
    ASSERT_EQ(commit_token(info, ADM_CLASS_CUSTOM, "card", "a card", FLAG_NEW | FLAG_CHANGED), 0);

    token_book book;
    load_tokens(&book);
    ASSERT_EQ(book.classes[ADM_CLASS_CUSTOM].size(), 1u);
    const dev_info* back = book.classes[ADM_CLASS_CUSTOM][0].info;
    ASSERT_EQ(back->irq_count, 2);
    ASSERT_EQ(back->phys_irq_count, 2);
    EXPECT_EQ(back->phys_irq[0], 9);
    EXPECT_EQ(back->phys_irq[1], 7);
    ASSERT_EQ(back->io_count, 1);
    EXPECT_EQ(back->io_list[0].start, 0x300);
    EXPECT_EQ(back->io_list[0].end, 0x31F);
    KelvoAdminFreeDevInfo(info);
}

TEST_F(TokenStore, ATokenWhoseFileIsGoneIsListedWithAnEmptyRecord)
{
    dev_info* info = toklist::new_token_record(ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER);
    ASSERT_EQ(commit_token(info, ADM_CLASS_PRINTER, "lp0", "gone", FLAG_NEW), 0);
    KelvoAdminFreeDevInfo(info);
    // Only the index stays. The name and description are still expected after this, while the
    // attach type and print command must read as not set.
    for (const auto& e : fs::directory_iterator(root_ / "admin"))
        if (e.path().filename() != "tokens")
            fs::remove(e.path());
    token_book book;
    load_tokens(&book);
    ASSERT_EQ(book.classes[ADM_CLASS_PRINTER].size(), 1u);
    const token_entry& e = book.classes[ADM_CLASS_PRINTER][0];
    EXPECT_EQ(e.name, "lp0");
    EXPECT_EQ(e.description, "gone");
    ASSERT_NE(e.info, nullptr);
    EXPECT_EQ(e.info->dev_class, ADM_CLASS_PRINTER);
    EXPECT_EQ(e.info->attach_type, ADM_ATTACH_NOT_SET);
    EXPECT_EQ(e.info->printer_command, nullptr);
}

// A change is due only for a stored 1 and a chosen 0 with a path that starts with a slash; the
// last two rows differ from the first in the path alone.
TEST(TokenStoreRules, TheImageModeChangesOnlyFromRootToAll)
{
    struct row { int stored, chosen; const char* path; bool due; } cases[] = {
        {1, 0, "/srv/c.img", true},
        {1, 1, "/srv/c.img", false},
        {0, 0, "/srv/c.img", false},
        {0, 1, "/srv/c.img", false},
        {1, 0, "H/c.img", false},
        {1, 0, nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(image_mode_change_due(c.stored, c.chosen, c.path), c.due) << c.stored << c.chosen;
}

} // namespace
