// The device token editor's list and field rules: kinds and limits, row
// texts, the Add and Remap checks, the transfers to and from a dev_info, the
// drive-path choice and the image-mode change.
#include <gtest/gtest.h>

#include "capture_output.h"
#include "token_lists.h"

#include "kelvo/tokens.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace toklist;

namespace {

using rows = std::vector<std::string>;

// Holds one record for a test's scope. Keep it uncopied: the implicit copy would share p, and both
// destructors would free the same record.
struct devinfo_ptr {
    dev_info* p = KelvoAdminNewDevInfo();
    ~devinfo_ptr() { KelvoAdminFreeDevInfo(p); }
};

TEST(TokenListKinds, ValidValuesPerKind)
{
    // IRQ numbers 1, 8 and 14 are refused although they lie inside 0 to 15, so a plain range test
    // is not enough. Adding KIND_REMAP leaves the value rules as they are: 9 passes and 8 fails
    // under both forms. MEM and UMB differ in their lower end, 0xC0000 against 0xA0000.
    struct row { int kind; long value; bool ok; } cases[] = {
        {KIND_IRQ, 0, true}, {KIND_IRQ, 1, false}, {KIND_IRQ, 2, true}, {KIND_IRQ, 8, false},
        {KIND_IRQ, 14, false}, {KIND_IRQ, 15, true}, {KIND_IRQ, 16, false}, {KIND_IRQ, -1, false},
        {KIND_IRQ + KIND_REMAP, 9, true}, {KIND_IRQ + KIND_REMAP, 8, false},
        {KIND_DMA, 0, true}, {KIND_DMA, 7, true}, {KIND_DMA, 8, false},
        {KIND_IO, 0x7FF, true}, {KIND_IO, 0x800, false}, {KIND_MEM, 0xBFFFF, false},
        {KIND_MEM, 0xC0000, true}, {KIND_UMB, 0xA0000, true}, {KIND_UMB, 0x100000, false},
    };
    // std::hex sticks to the stream, so std::dec has to follow the kind or the value would print
    // in hex too.
    for (const auto& c : cases)
        EXPECT_EQ(checkValidValue(c.kind, c.value), c.ok) << std::hex << c.kind << " " << std::dec << c.value;
    // The limit is the highest number plus one, not the count of accepted numbers: 16 rows for 0
    // to 15, even though some IRQs in that span are refused.
    EXPECT_EQ(value_row_limit(KIND_IRQ), 16);
    EXPECT_EQ(value_row_limit(KIND_DMA), 8);
}

TEST(TokenListKinds, RangeBoundsAndUnknownKinds)
{
    // Left unset on purpose of the call: range_limits has to fill both. ASSERT_TRUE, unlike
    // EXPECT_TRUE, leaves the test on failure, before the unset values could be read.
    std::uint32_t lo, hi;
    ASSERT_TRUE(range_limits(KIND_MEM, &lo, &hi));
    EXPECT_EQ(lo, 0xC0000u);
    EXPECT_EQ(hi, 0xEFFFFu);
    ASSERT_TRUE(range_limits(KIND_UMB + KIND_REMAP, &lo, &hi));
    EXPECT_EQ(lo, 0xA0000u);
    EXPECT_EQ(hi, 0xFFFFFu);
    EXPECT_TRUE(checkRangeBound(KIND_IO, 0, 0x7FF));
    // Both ends must fit. The start 0x7FC is inside the window, but the end 0x803 is past 0x7FF.
    // The next two cases fail on a reversed pair and on a start one below the MEM window.
    EXPECT_FALSE(checkRangeBound(KIND_IO, 0x7FC, 0x803));
    EXPECT_FALSE(checkRangeBound(KIND_IO, 0x10, 0x8));
    EXPECT_FALSE(checkRangeBound(KIND_MEM, 0xBFFFF, 0xC0000));

    // An unknown kind is refused and also reported with one line per call. KIND_IRQ is a real kind
    // but has no range form, so checkRangeBound reports it as unknown as well. The expected text
    // depends on the order of these two calls.
    std::string out = output_of(1, [] {
        EXPECT_FALSE(checkValidValue(0x40, 1));
        EXPECT_FALSE(checkRangeBound(KIND_IRQ, 1, 2));
    });
    EXPECT_EQ(out, "checkValidValue: ERROR: unknown type 0x40\ncheckRangeBound: ERROR: unknown type 0x1\n");
}

TEST(TokenListRows, RangeRowsWriteAndReadBack)
{
    // Each bound is lower-case hex, padded on the left to five columns: 3f8 gets two spaces, c0000
    // none. A range whose ends are equal is written as a single value.
    EXPECT_EQ(format_range_row(0x3F8, 0x3F8), "  3f8");
    EXPECT_EQ(format_range_row(0x3F8, 0x3FF), "  3f8 -   3ff");
    EXPECT_EQ(format_range_row(0xC0000, 0xC7FFF), "c0000 - c7fff");
    // The parser takes more than the formatter writes: equal ends spelled out as a pair are
    // accepted, though format_range_row would give just one value. Trailing garbage, a wrong
    // separator and empty text are refused.
    struct row { const char* text; bool ok; int lo, hi; } cases[] = {
        {"  3f8", true, 0x3F8, 0x3F8},
        {"  3f8 -   3ff", true, 0x3F8, 0x3FF},
        {"  3f8 -   3f8", true, 0x3F8, 0x3F8},
        {"c0000 - c7fff", true, 0xC0000, 0xC7FFF},
        {"  3fg", false, 0, 0},
        {"  3f8 x   3ff", false, 0, 0},
        {"100000000 - 1", false, 0, 0},  // past 32 bits: refused, not wrapped
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        adm_range r{};
        EXPECT_EQ(parse_range_row(c.text, &r), c.ok) << c.text;
        // The bounds are compared only after a successful parse; what a refused row leaves in r is
        // not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(r.start, c.lo) << c.text;
            EXPECT_EQ(r.end, c.hi) << c.text;
        }
    }
    EXPECT_FALSE(parse_hex("100000000").has_value());
    // The largest value that fits 32 bits is still accepted; 100000000 hex, one more, is not. The
    // decimal limit is the same, since 4294967296 is 2 to the power 32.
    EXPECT_EQ(parse_hex("ffffffff").value(), 0xFFFFFFFFu);
    EXPECT_FALSE(parse_dec("4294967296").has_value());
    EXPECT_FALSE(parse_dec("-1").has_value());
    EXPECT_FALSE(parse_dec("").has_value());
}

TEST(TokenListRows, RangeIsFreeSkipsBlankRows)
{
    // A blank row stands for an unmapped entry. It must be skipped without ending the search: the
    // 100 row after it still has to be found.
    rows list = {"  3fa -   3fc", " ", "  100"};
    EXPECT_FALSE(rangeIsFree(list, 0x3F8, 0x3FF));
    EXPECT_FALSE(rangeIsFree(list, 0x3FC, 0x3FC));
    EXPECT_FALSE(rangeIsFree(list, 0x100, 0x100));
    // Bounds are inclusive, so 3fd is the first free address after 3fc. The next case, 101 to 3f9,
    // exactly fills the gap between the two used ranges.
    EXPECT_TRUE(rangeIsFree(list, 0x3FD, 0x3FF));
    EXPECT_TRUE(rangeIsFree(list, 0x101, 0x3F9));
    // A reversed pair counts as not free, even though 3fd to 3ff in the right order was free
    // above.
    EXPECT_FALSE(rangeIsFree(list, 0x3FF, 0x3FD));
}

TEST(TokenListAdd, EntryChecks)
{
    rows io = {"  3fa -   3fc"};
    rows irq = {"5"};
    // The msg column matters only for refused entries and stored only for accepted ones, so
    // GUI_TOKEN_INVALID beside a true is just a filler. An entry identical to a listed range also
    // overlaps it, yet must be reported as a duplicate, so equality takes precedence over overlap.
    // Equal ends are stored in the short form.
    struct row { int kind; const rows* list; const char* text; bool ok; lb msg; const char* stored; } cases[] = {
        {KIND_IRQ, &irq, "8", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_IRQ, &irq, "1", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_IRQ, &irq, "15", true, lb::GUI_TOKEN_INVALID, "15"},
        {KIND_IRQ, &irq, "5", false, lb::GUI_TOKEN_DUPLICATE_ITEM, ""},
        {KIND_IRQ, &irq, "1a", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_IRQ, &irq, "4294967299", false, lb::GUI_TOKEN_INVALID, ""},  // 3 after wrapping
        {KIND_DMA, &irq, "8", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_DMA, &irq, "7", true, lb::GUI_TOKEN_INVALID, "7"},
        {KIND_IO, &io, "  3f8 -   3f8", true, lb::GUI_TOKEN_INVALID, "  3f8"},
        {KIND_IO, &io, "  3f8 -   3ff", false, lb::GUI_TOKEN_RANGE_OVERLAP, ""},
        {KIND_IO, &io, "  3fa -   3fc", false, lb::GUI_TOKEN_DUPLICATE_ITEM, ""},
        {KIND_IO, &io, "  300 -   31f", true, lb::GUI_TOKEN_INVALID, "  300 -   31f"},
        {KIND_IO, &io, "  7ff -   800", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_MEM, &io, "c8000 - cbfff", true, lb::GUI_TOKEN_INVALID, "c8000 - cbfff"},
        {KIND_UMB, &io, "f0000 - fffff", true, lb::GUI_TOKEN_INVALID, "f0000 - fffff"},
    };
    for (const auto& c : cases) {
        // The list is const here: check_add only judges the entry and returns the row text to
        // store, and inserting it is left to the caller.
        verdict v = check_add(c.kind, *c.list, c.text);
        EXPECT_EQ(v.ok, c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(v.row, c.stored) << c.text;
        else
            EXPECT_EQ(v.message, c.msg) << c.text;
    }
}

TEST(TokenListRemap, EntryChecks)
{
    // Value and remap rows are paired by index, with a blank row for an unmapped value. Here 3f8
    // to 3ff is unmapped and 2e8 to 2ef goes to 100 to 107.
    rows io = {"  3f8 -   3ff", "  2e8 -   2ef"};
    rows io_remap = {" ", "  100 -   107"};
    rows irq = {"5", "7", "10"};
    rows irq_remap = {"9", " "};
    // For a range the user enters only the new start, and the selected row supplies the length.
    // Row 0 spans 3f8 to 3ff, so 2f8 becomes 2f8 to 2ff, 7fc would end at 803, past 7ff, and 104
    // would end at 10b and hit 100 to 107. The start fffffffc plus 7 would wrap to 3 in 32 bits,
    // which must come out as overflow.
    struct row { int kind; const rows* values; const rows* remaps; int sel; const char* text; bool ok; lb msg;
                 const char* stored; } cases[] = {
        {KIND_IO + KIND_REMAP, &io, &io_remap, 0, "2f8", true, lb::GUI_TOKEN_INVALID, "  2f8 -   2ff"},
        {KIND_IO + KIND_REMAP, &io, &io_remap, 0, "7fc", false, lb::GUI_TOKEN_RANGE_OVERFLOW, ""},
        {KIND_IO + KIND_REMAP, &io, &io_remap, 0, "2f8x", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_IO + KIND_REMAP, &io, &io_remap, 0, "104", false, lb::GUI_TOKEN_RANGE_OVERLAP, ""},
        // A start near the top of the address space never wraps past it.
        {KIND_IO + KIND_REMAP, &io, &io_remap, 0, "fffffffc", false, lb::GUI_TOKEN_RANGE_OVERFLOW, ""},
        {KIND_IO + KIND_REMAP, &io, &io_remap, 0, "100000000", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_IRQ + KIND_REMAP, &irq, &irq_remap, 1, "9", false, lb::GUI_TOKEN_DUPLICATE_ITEM, ""},
        {KIND_IRQ + KIND_REMAP, &irq, &irq_remap, 1, "8", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_IRQ + KIND_REMAP, &irq, &irq_remap, 1, "11x", false, lb::GUI_TOKEN_INVALID, ""},
        {KIND_IRQ + KIND_REMAP, &irq, &irq_remap, 2, "11", true, lb::GUI_TOKEN_INVALID, "11"},
    };
    for (const auto& c : cases) {
        // The selection may lie beyond the remap rows: the last case selects value 2 while
        // irq_remap has only rows 0 and 1.
        verdict v = check_remap(c.kind, *c.values, *c.remaps, c.sel, c.text);
        EXPECT_EQ(v.ok, c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(v.row, c.stored) << c.text;
        else
            EXPECT_EQ(v.message, c.msg) << c.text;
    }
    rows padded = irq_remap;
    // Row 2 does not exist yet, so the list has to grow to cover the three values before it is
    // set. The blank in row 1 stays, because it keeps 7 unmapped.
    apply_remap(&padded, irq.size(), 2, "11");
    EXPECT_EQ(padded, (rows{"9", " ", "11"}));
}

TEST(TokenListTransfer, ValueRowsKeepUnmappedEntries)
{
    devinfo_ptr d;
    d.p->irq_count = 2;
    d.p->irq[0] = 5;
    d.p->irq[1] = 7;
    d.p->phys_irq_count = 2;
    // The physical array runs parallel to the logical one. An entry equal to its logical value,
    // like 7 here, means unmapped and is shown as a blank row; 5 mapped to 9 is shown as 9.
    d.p->phys_irq[0] = 9;
    d.p->phys_irq[1] = 7;
    rows values, remaps;
    fill_value_rows(d.p->irq, d.p->phys_irq, d.p->irq_count, d.p->phys_irq_count, &values, &remaps);
    EXPECT_EQ(values, (rows{"5", "7"}));
    EXPECT_EQ(remaps, (rows{"9", " "}));
    // With no physical entries the remap list is emptied, not filled with blanks. The value rows
    // are replaced, not appended to: the count of 3 asserted below depends on that.
    fill_value_rows(d.p->irq, d.p->phys_irq, d.p->irq_count, 0, &values, &remaps);
    EXPECT_TRUE(remaps.empty());

    // A row added after the remapping is read back unmapped.
    values.push_back("10");
    remaps = {"9", " "};
    devinfo_ptr out;
    read_value_rows(KIND_IRQ, values, false, 0, out.p->irq, &out.p->irq_count);
    ASSERT_EQ(out.p->irq_count, 3);
    // The copy must come between the two reads. It gives every entry its own value as the default,
    // and the remap read then overwrites just those with a non-blank row. Without it, entries 1
    // and 2 would have nothing to fall back on.
    std::copy(out.p->irq, out.p->irq + 3, out.p->phys_irq);
    // The logical count is passed in because the remap list may be shorter: two rows still have to
    // yield three physical entries.
    read_value_rows(KIND_IRQ + KIND_REMAP, remaps, true, out.p->irq_count, out.p->phys_irq, &out.p->phys_irq_count);
    ASSERT_EQ(out.p->phys_irq_count, 3);
    EXPECT_EQ(out.p->phys_irq[0], 9);
    EXPECT_EQ(out.p->phys_irq[1], 7);
    EXPECT_EQ(out.p->phys_irq[2], 10);

    // The read-back row limits: 16 IRQ rows, 8 for the DMA list.
    rows many;
    // Twenty rows exceed both limits, and reading must stop at the same 16 and 8 that
    // value_row_limit gives. Repeated values are kept here; refusing duplicates belongs to
    // check_add.
    for (int i = 0; i < 20; ++i)
        many.push_back("3");
    read_value_rows(KIND_IRQ, many, false, 0, out.p->irq, &out.p->irq_count);
    EXPECT_EQ(out.p->irq_count, 16);
    read_value_rows(KIND_DMA, many, false, 0, out.p->dma, &out.p->dma_count);
    EXPECT_EQ(out.p->dma_count, 8);
}

TEST(TokenListTransfer, RangeRowsAndPhysicalChecks)
{
    rows values = {"  3f8 -   3ff", "  300 -   31f", "  2e8"};
    rows remaps = {"  2f8 -   2ff"};
    devinfo_ptr d;
    // The list pointer is passed by address because the call sets the list as well as the count.
    read_range_rows(values, false, 0, &d.p->io_list, &d.p->io_count);
    ASSERT_EQ(d.p->io_count, 3);
    EXPECT_EQ(d.p->io_list[2].start, 0x2E8);
    EXPECT_EQ(d.p->io_list[2].end, 0x2E8);
    d.p->phys_io_list = static_cast<adm_range*>(std::malloc(3 * sizeof(adm_range)));
    // As with the IRQs, the physical list starts as a copy, so that rows 1 and 2, which have no
    // remap row, keep their own ranges when the remap read replaces entry 0.
    std::copy(d.p->io_list, d.p->io_list + 3, d.p->phys_io_list);
    d.p->phys_io_count = 3;
    read_range_rows(remaps, true, d.p->io_count, &d.p->phys_io_list, &d.p->phys_io_count);
    ASSERT_EQ(d.p->phys_io_count, 3);
    EXPECT_EQ(d.p->phys_io_list[0].start, 0x2F8);
    EXPECT_EQ(d.p->phys_io_list[1].start, 0x300);
    EXPECT_EQ(d.p->phys_io_list[1].end, 0x31F);
    // Ranges that merely touch are fine: 2f8 to 2ff ends right before 300 to 31f.
    EXPECT_TRUE(check_physical(*d.p).ok);

    rows shown, shown_remap;
    fill_range_rows(d.p->io_list, d.p->phys_io_list, d.p->io_count, &shown, &shown_remap);
    EXPECT_EQ(shown, values);
    EXPECT_EQ(shown_remap, (rows{"  2f8 -   2ff", " ", " "}));

    // 2fc lies inside the remapped 2f8 to 2ff. The clash exists only among the physical ranges,
    // not the logical ones.
    d.p->phys_io_list[2] = {0x2FC, 0x2FC};
    EXPECT_EQ(check_physical(*d.p).message, lb::GUI_TOKEN_RANGE_OVERLAP);
    // Setting the count to zero takes the I/O clash out of the check, so that the IRQ duplicate is
    // the one reported. The IRQ count is cleared below for the same reason.
    d.p->phys_io_count = 0;
    d.p->phys_irq_count = 2;
    d.p->phys_irq[0] = d.p->phys_irq[1] = 9;
    EXPECT_EQ(check_physical(*d.p).message, lb::GUI_TOKEN_DUPLICATE_ITEM);
    d.p->phys_irq_count = 0;
    d.p->phys_mem_list = static_cast<adm_range*>(std::malloc(2 * sizeof(adm_range)));
    d.p->phys_mem_list[0] = {0xC8000, 0xCBFFF};
    // Partial overlap: this range starts at cb000, before the first one ends at cbfff.
    d.p->phys_mem_list[1] = {0xCB000, 0xCCFFF};
    d.p->phys_mem_count = 2;
    EXPECT_EQ(check_physical(*d.p).message, lb::GUI_TOKEN_RANGE_OVERLAP);
}

TEST(TokenListEntry, PromptWordAndInsertions)
{
    // Leading spaces and tabs are skipped and the word ends at the next blank, so text of blanks
    // alone gives an empty word.
    EXPECT_EQ(first_word("  a b"), "a");
    EXPECT_EQ(first_word("   "), "");
    EXPECT_EQ(first_word("\tname"), "name");
    EXPECT_TRUE(hex_insertion_ok("3f8"));
    EXPECT_TRUE(hex_insertion_ok(""));
    EXPECT_FALSE(hex_insertion_ok("g"));
    EXPECT_FALSE(hex_insertion_ok(" "));
    EXPECT_FALSE(hex_insertion_ok("-1"));
    EXPECT_TRUE(token_name_insertion_ok("lpt-a"));
    EXPECT_TRUE(token_name_insertion_ok("-x"));
    EXPECT_TRUE(token_name_insertion_ok("a_b."));  // a paste is judged by its first character
    // Underscore and dot pass inside the paste above but not as the first character, so neither
    // can be typed at the keyboard one character at a time.
    EXPECT_FALSE(token_name_insertion_ok(" "));
    EXPECT_FALSE(token_name_insertion_ok("_"));
    EXPECT_FALSE(token_name_insertion_ok("."));
}

TEST(TokenDrivePath, ShowStoreAndToggle)
{
    drive_path p{"images/c.img", true};
    // A relative path is stored with the prefix H/, and show_drive_name strips it again. A name
    // without the prefix, such as /srv/c.img, is shown unchanged as a full path.
    EXPECT_EQ(store_drive_name(p), "H/images/c.img");
    drive_path back = show_drive_name("H/images/c.img");
    EXPECT_EQ(back.text, "images/c.img");
    EXPECT_TRUE(back.relative);
    back = show_drive_name("/srv/c.img");
    EXPECT_EQ(back.text, "/srv/c.img");
    EXPECT_FALSE(back.relative);
    EXPECT_EQ(show_drive_name(nullptr).text, "");

    // Left unset, since the toggle has to write it on each call, also when it refuses the change.
    bool changed;
    // Passing true asks for the full path, so the home directory and a slash are put in front.
    // Passing false strips them again, which restores the original text.
    drive_path full = toggle_drive_choice(p, true, "/home/u", &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(full.text, "/home/u/images/c.img");
    EXPECT_FALSE(full.relative);
    drive_path rel = toggle_drive_choice(full, false, "/home/u", &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(rel.text, "images/c.img");
    EXPECT_TRUE(rel.relative);
    // A path outside the home directory has no relative form, so the choice is turned down: the
    // text and the flag stay and changed becomes false.
    drive_path outside = toggle_drive_choice({"/srv/c.img", false}, false, "/home/u", &changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(outside.text, "/srv/c.img");
    EXPECT_FALSE(outside.relative);
    // "/home/user2" does not begin with the prefix "/home/u/".
    outside = toggle_drive_choice({"/home/user2/c.img", false}, false, "/home/u", &changed);
    EXPECT_FALSE(outside.relative);
    // Typed text is classified by its leading slash alone.
    EXPECT_TRUE(relative_for_text("c.img"));
    EXPECT_FALSE(relative_for_text("/c.img"));
}

TEST(TokenNewRecord, DefaultsPerClassAndAttachType)
{
    // A null column means the field must stay null. Defaults depend on class and attach type
    // together: COM1 gets a device under VPIPPI but not under DIRECT, and CUSTOM gets none even
    // under VPIPPI. COM2 shares the vcom1 default.
    struct row { int cls, attach; const char* vpi; const char* command; } cases[] = {
        {ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER, nullptr, "exec /usr/bin/lp -ddoslp -r"},
        {ADM_CLASS_COM1, ADM_ATTACH_VPIPPI, "/dev/vcom1", nullptr},
        {ADM_CLASS_COM2, ADM_ATTACH_VPIPPI, "/dev/vcom1", nullptr},
        {ADM_CLASS_CUSTOM, ADM_ATTACH_VPIPPI, nullptr, nullptr},
        {ADM_CLASS_COM1, ADM_ATTACH_DIRECT, nullptr, nullptr},
        {ADM_CLASS_DOSDRIVE, ADM_ATTACH_DRIVE, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The record is freed by hand at the end of the loop. Keep the checks after the null test
        // as EXPECT: a failing ASSERT would return and skip the free.
        dev_info* d = new_token_record(c.cls, c.attach);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->dev_class, c.cls);
        EXPECT_EQ(d->attach_type, c.attach);
        EXPECT_EQ(d->failure_action, ADM_FAIL_WARN);
        EXPECT_EQ(d->user_access, 0);
        EXPECT_EQ(d->irq_count + d->io_count + d->umb_count + d->dma_count + d->mem_count, 0);
        // EXPECT_STREQ treats two null pointers as equal and null against a string as different,
        // so the null columns need no special case.
        EXPECT_STREQ(d->vpi_device, c.vpi) << c.cls << "/" << c.attach;
        EXPECT_STREQ(d->printer_command, c.command) << c.cls << "/" << c.attach;
        EXPECT_EQ(d->ppi_device, nullptr);
        EXPECT_EQ(d->drive_name, nullptr);
        KelvoAdminFreeDevInfo(d);
    }
}

// Gives each test its own new directory, so files and links left by one cannot affect another.
class TokenDriveFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/token_lists_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // remove_all deletes symbolic links themselves without following them, so the links made by
    // the tests are no problem here.
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(TokenDriveFiles, CreateAllowedOnlyForMissingAbsolutePaths)
{
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the checks run.
    std::ofstream(dir / "there.img") << "x";
    EXPECT_TRUE(drive_create_allowed((dir / "new.img").string()));
    EXPECT_FALSE(drive_create_allowed((dir / "there.img").string()));
    EXPECT_FALSE(drive_create_allowed("images/new.img"));
    // Missing and absolute, yet refused: a path under /dev is no place to create an image.
    EXPECT_FALSE(drive_create_allowed("/dev/kelvo_no_such_node"));
    // A check that follows links would call this path missing, since its target does not exist.
    // The link itself has to count as existing.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_FALSE(drive_create_allowed((dir / "dangling").string()));
}

TEST_F(TokenDriveFiles, ImageModeOnlyForRegularFilesNotLinks)
{
    fs::path img = dir / "c.img";
    std::ofstream(img) << "x";
    // Sets a known starting mode whatever the umask, and one that differs from both results
    // expected below.
    ASSERT_EQ(::chmod(img.c_str(), 0600), 0);
    EXPECT_EQ(set_image_mode(img.string(), true), 0);
    struct stat st;
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so the
    // whole mode is compared. True gives 0664; false, tested next, gives 0666.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(set_image_mode(img.string(), false), 0);
    ASSERT_EQ(::stat(img.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // Through a link, on a directory or a FIFO nothing is changed.
    fs::path target = dir / "target";
    std::ofstream(target) << "x";
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::create_symlink(target, dir / "link");
    // Errors come back as the errno value itself. ELOOP is what open reports for a link under
    // O_NOFOLLOW. The stat that follows reads the target, to prove that its mode was left alone.
    EXPECT_EQ(set_image_mode((dir / "link").string(), false), ELOOP);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    fs::create_directory(dir / "sub");
    EXPECT_EQ(set_image_mode((dir / "sub").string(), false), EINVAL);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Nobody has the other end of this FIFO open, so an ordinary blocking open would hang the
    // test; the call has to come back with EINVAL.
    EXPECT_EQ(set_image_mode((dir / "fifo").string(), false), EINVAL);
    ASSERT_EQ(::stat((dir / "fifo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(set_image_mode((dir / "missing").string(), false), ENOENT);
}

} // namespace
