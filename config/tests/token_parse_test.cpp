// Token file lines, range lists and the record's validation, over fixture
// texts and files.
#include "token_test_support.h"

#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <string>
#include <vector>

// Lets vectors of ranges be compared with EXPECT_EQ. It has to stay outside the unnamed namespace:
// std::vector finds it by argument-dependent look-up, which searches the global namespace where
// adm_range lives and does not follow into an unnamed one.
bool operator==(const adm_range& a, const adm_range& b) { return a.start == b.start && a.end == b.end; }
// Found by GoogleTest in the same way as the operator above. It prints in hex so that a failure
// reads like the range in the token file.
void PrintTo(const adm_range& r, std::ostream* os) { *os << std::hex << r.start << '-' << r.end; }

namespace {

// Owns a record and frees it at the end of the scope, also when an ASSERT leaves the test early.
// It may hold null, as after a failed read. Don't copy it: both copies would free the same record.
struct record_ptr {
    dev_info* p;
    explicit record_ptr(dev_info* info) : p(info) {}
    ~record_ptr() { if (p) KelvoAdminFreeDevInfo(p); }
    dev_info* operator->() const { return p; }
};

// Feeds each line to a fresh record and orders its range lists as the file
// reader does; the first failing line's code, or 0.
int parse_lines(dev_info* info, const std::vector<std::string>& lines)
{
    for (const std::string& l : lines) {
        // The parser takes writable text, while the lines belong to const tables, so each line is
        // parsed from its own copy.
        std::string copy = l;
        int rc = KelvoAdminParseLine(info, copy.data());
        if (rc != 0)
            return rc;
    }
    // Ordering has to wait for the last line, because a virtual list and its physical twin may
    // come in either order and are ordered together. After a failing line it does not run, so the
    // lists stay as they were parsed.
    return adm_order_ranges(info);
}

std::vector<adm_range> ranges(const adm_range* list, std::int32_t count)
{
    // A null list becomes an empty vector, so a comparison with {} does not tell a missing list
    // from one of length zero.
    return list ? std::vector<adm_range>(list, list + count) : std::vector<adm_range>{};
}

using R = std::vector<adm_range>;

// One row of the keyword table. The lines go into one record in order, code is the result of
// parse_lines, and check looks at the record afterwards, also when parsing failed.
struct line_case {
    const char* name;
    std::vector<std::string> lines;
    int code;
    std::function<void(const dev_info*)> check;
};

void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

// For rows where the code says it all. The field can't be left empty, because calling an empty
// std::function throws.
void no_check(const dev_info*) {}

// The arguments are pointers, so the braces pick the iterator-range constructor and not a list of
// two values. A count of 0 gives an empty vector.
std::vector<int> ints(const std::int32_t* v, std::int32_t n) { return {v, v + n}; }

// Until a line starts with exactly "attachtype=", lines are skipped, even ones with unknown
// keywords; after it, keywords are trimmed and lowered and unknown ones are errors. The attach
// type then decides which keywords are allowed. A list is replaced as a whole or not at all:
// "irq=3,16" fails on 16 and leaves the earlier 3. The value 4294967299 is 2^32 + 3, which would
// pass as irq 3 if it were cut to 32 bits, so it must be refused as too large.
const std::vector<line_case> line_cases = {
    {"lines_before_attachtype_are_ignored", {"irq=3", "attachtype=direct"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->irq_count, 0); EXPECT_EQ(i->attach_type, ADM_ATTACH_DIRECT); }},
    {"gate_needs_the_exact_keyword_at_line_start", {" attachtype=direct", "Attachtype=direct", "attachtype = direct"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->attach_type, ADM_ATTACH_NOT_SET); }},
    {"unknown_keyword_before_attachtype_is_ignored", {"speed=9600", "attachtype=spooler"}, 0, no_check},
    {"attachtype_words", {"attachtype=VPIPPI "}, 0, [](const dev_info* i) { EXPECT_EQ(i->attach_type, ADM_ATTACH_VPIPPI); }},
    {"attachtype_drive", {"attachtype=drive"}, 0, [](const dev_info* i) { EXPECT_EQ(i->attach_type, ADM_ATTACH_DRIVE); }},
    {"attachtype_bad", {"attachtype=serial"}, ADM_BAD_ATTACH, no_check},
    {"attachtype_with_trailing_word", {"attachtype=direct x"}, ADM_BAD_ATTACH, no_check},
    {"unknown_keyword", {"attachtype=direct", "speed=9600"}, ADM_PARSE_VARIABLE, no_check},
    {"line_without_equals_is_a_keyword", {"attachtype=direct", "irq"}, 0, no_check},
    {"garbage_line", {"attachtype=direct", "garbage here"}, ADM_PARSE_VARIABLE, no_check},
    {"empty_keyword_ignored", {"attachtype=direct", "=5", "   ", ""}, 0, no_check},
    {"keyword_trimmed_and_lowered", {"attachtype=direct", "  IRQ \t= 4"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ints(i->irq, i->irq_count), (std::vector<int>{4})); }},
    {"failureaction_words", {"attachtype=direct", "failureaction= IGNORE"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->failure_action, ADM_FAIL_IGNORE); }},
    {"failureaction_abort", {"attachtype=drive", "failureaction=abort"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->failure_action, ADM_FAIL_ABORT); }},
    {"failureaction_bad", {"attachtype=direct", "failureaction=retry"}, ADM_BAD_FAILURE_ACTION, no_check},
    {"useraccess_root", {"attachtype=spooler", "useraccess=Root"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->user_access, 1); }},
    {"useraccess_empty", {"attachtype=spooler", "useraccess=root", "useraccess= "}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->user_access, 0); }},
    {"useraccess_bad", {"attachtype=spooler", "useraccess=admin"}, ADM_BAD_USER_ACCESS, no_check},
    // Decimal lists.
    {"irq_list", {"attachtype=direct", "irq=3,15"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ints(i->irq, i->irq_count), (std::vector<int>{3, 15})); }},
    {"irq_empty_items_skipped", {"attachtype=vpippi", "irq= 3 , ,,5,"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ints(i->irq, i->irq_count), (std::vector<int>{3, 5})); }},
    {"irq_at_max", {"attachtype=direct", "irq=16"}, ADM_PARSE_MAX_NUMBER, no_check},
    {"irq_too_many", {"attachtype=direct", "irq=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,1"}, ADM_PARSE_MAX_NUMBERS, no_check},
    {"irq_sixteen_values", {"attachtype=direct", "irq=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->irq_count, 16); }},
    {"irq_not_decimal", {"attachtype=direct", "irq=3x"}, ADM_PARSE_NUMBER, no_check},
    {"irq_hex_refused", {"attachtype=direct", "irq=0x3"}, ADM_PARSE_NUMBER, no_check},
    {"irq_two_words", {"attachtype=direct", "irq=3 4"}, ADM_PARSE_NUMBER, no_check},
    {"irq_negative", {"attachtype=direct", "irq=-1"}, ADM_PARSE_NUMBER, no_check},
    {"irq_plus_sign", {"attachtype=direct", "irq=+3"}, ADM_PARSE_NUMBER, no_check},
    {"irq_overflowing_number", {"attachtype=direct", "irq=4294967299"}, ADM_PARSE_MAX_NUMBER, no_check},
    {"failed_list_keeps_old_values", {"attachtype=direct", "irq=3", "irq=3,16"}, ADM_PARSE_MAX_NUMBER,
     [](const dev_info* i) { EXPECT_EQ(ints(i->irq, i->irq_count), (std::vector<int>{3})); }},
    {"later_list_replaces", {"attachtype=direct", "irq=3,4,5", "irq=7"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ints(i->irq, i->irq_count), (std::vector<int>{7})); }},
    {"dma_list", {"attachtype=direct", "dmachannel=0,7"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ints(i->dma, i->dma_count), (std::vector<int>{0, 7})); }},
    {"dma_at_max", {"attachtype=direct", "dmachannel=8"}, ADM_PARSE_MAX_NUMBER, no_check},
    {"dma_negative", {"attachtype=direct", "dmachannel=-3"}, ADM_PARSE_NUMBER, no_check},
    {"dma_too_many", {"attachtype=direct", "dmachannel=0,1,2,3,4,5,6,7,0"}, ADM_PARSE_MAX_NUMBERS, no_check},
    {"physical_lists", {"attachtype=direct", "physicalirq=5", "physicaldmachannel=3"}, 0,
     [](const dev_info* i) {
         // Physical lists parse without their virtual partners. The counts are compared only in
         // validation, where a physicalirq without an irq is a mismatch.
         EXPECT_EQ(ints(i->phys_irq, i->phys_irq_count), (std::vector<int>{5}));
         EXPECT_EQ(ints(i->phys_dma, i->phys_dma_count), (std::vector<int>{3}));
     }},
    // Range lists.
    {"ioports_single_values_allowed", {"attachtype=direct", "ioports=2f8-2ff,3f8"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ranges(i->io_list, i->io_count), (R{{0x2f8, 0x2ff}, {0x3f8, 0x3f8}})); }},
    {"ioports_prefix_and_case", {"attachtype=direct", "ioports= 0x3F8 - 0X3ff "}, 0,
     [](const dev_info* i) { EXPECT_EQ(ranges(i->io_list, i->io_count), (R{{0x3f8, 0x3ff}})); }},
    {"range_join_keeps_touching_apart", {"attachtype=direct", "ioports=320-32f,308-31f,300-30f"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ranges(i->io_list, i->io_count), (R{{0x300, 0x31f}, {0x320, 0x32f}})); }},
    {"range_join_contained_and_equal", {"attachtype=direct", "ioports=300-3ff,310-320,300-3ff,3ff-400"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ranges(i->io_list, i->io_count), (R{{0x300, 0x400}})); }},
    {"memmappedio_single_value", {"attachtype=direct", "memmappedio=d0000"}, ADM_PARSE_RANGE, no_check},
    {"memmappedio_ranges", {"attachtype=vpippi", "memmappedio=d0000-d3fff,c8000-c9fff"}, 0,
     [](const dev_info* i) {
         // The file names d0000 first and the result starts with c8000, since ordering sorts by
         // start address. Unlike ioports, where 3f8 stands for 3f8-3f8, memory lists need both
         // ends, so a lone d0000 is refused.
         EXPECT_EQ(ranges(i->mem_list, i->mem_count), (R{{0xc8000, 0xc9fff}, {0xd0000, 0xd3fff}}));
     }},
    {"range_end_below_start", {"attachtype=direct", "ioports=3ff-3f8"}, ADM_PARSE_RANGE, no_check},
    {"range_bad_digit", {"attachtype=direct", "ioports=3f8-3fg"}, ADM_PARSE_NUMBER, no_check},
    {"range_missing_end", {"attachtype=direct", "ioports=3f8-"}, ADM_PARSE_NUMBER, no_check},
    {"range_missing_start", {"attachtype=direct", "ioports=-3f8"}, ADM_PARSE_NUMBER, no_check},
    {"range_bare_prefix", {"attachtype=direct", "ioports=0x"}, ADM_PARSE_NUMBER, no_check},
    {"range_second_dash", {"attachtype=direct", "ioports=1-2-3"}, ADM_PARSE_NUMBER, no_check},
    {"range_value_overflows_field", {"attachtype=direct", "ioports=80000000"}, ADM_PARSE_MAX_NUMBER, no_check},
    {"range_value_very_long", {"attachtype=direct", "ioports=0-1000000000000000000000"}, ADM_PARSE_MAX_NUMBER, no_check},
    {"range_largest_value", {"attachtype=direct", "ioports=7fffffff"}, 0,
     [](const dev_info* i) { EXPECT_EQ(ranges(i->io_list, i->io_count), (R{{0x7fffffff, 0x7fffffff}})); }},
    {"physical_ranges", {"attachtype=direct", "physicalioports=2f8-2ff", "physicalmemmappedio=c0000-c3fff"}, 0,
     [](const dev_info* i) {
         // With no virtual list in the record, each physical list is ordered by itself. Such a
         // record parses, but validation would refuse it for its ports.
         EXPECT_EQ(ranges(i->phys_io_list, i->phys_io_count), (R{{0x2f8, 0x2ff}}));
         EXPECT_EQ(ranges(i->phys_mem_list, i->phys_mem_count), (R{{0xc0000, 0xc3fff}}));
     }},
    {"physicalmemmappedio_single_value", {"attachtype=direct", "physicalmemmappedio=c0000"}, ADM_PARSE_RANGE, no_check},
    {"umbreserve_inside", {"attachtype=direct", "umbreserve=a0000-affff,f0000-fffff"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->umb_count, 2); }},
    {"umbreserve_below_area", {"attachtype=direct", "umbreserve=9f000-a0fff"}, ADM_BAD_UMB, no_check},
    {"umbreserve_above_area", {"attachtype=vpippi", "umbreserve=f0000-100000"}, ADM_BAD_UMB, no_check},
    {"umbreserve_single_value", {"attachtype=direct", "umbreserve=c8000"}, ADM_PARSE_RANGE, no_check},
    {"umbreserve_parse_error_wins", {"attachtype=direct", "umbreserve=0-x"}, ADM_PARSE_NUMBER, no_check},
    // Allow-list per attach type.
    {"printercommand_on_direct", {"attachtype=direct", "printercommand=lp"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"drivename_on_direct", {"attachtype=direct", "drivename=/dev/dsk/0s1"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"dma_on_drive", {"attachtype=drive", "dmachannel=1"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"physicalirq_on_vpippi", {"attachtype=vpippi", "physicalirq=3"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"physicalioports_on_vpippi", {"attachtype=vpippi", "physicalioports=3f8"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"vpidevice_on_direct", {"attachtype=direct", "vpidevice=/dev/vx"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"ppidevice_on_spooler", {"attachtype=spooler", "ppidevice=/dev/px"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"vpippioptions_on_drive", {"attachtype=drive", "vpippioptions=closeppi"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"driveoptions_on_vpippi", {"attachtype=vpippi", "driveoptions=readonly"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"umbreserve_on_spooler", {"attachtype=spooler", "umbreserve=c8000-c8fff"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"irq_on_spooler", {"attachtype=spooler", "irq=7"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"memmappedio_on_drive", {"attachtype=drive", "memmappedio=d0000-d0fff"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    {"ioports_on_drive", {"attachtype=drive", "ioports=3f8"}, ADM_PARSE_ILLEGAL_VARIABLE, no_check},
    // Text values.
    {"text_trimmed", {"attachtype=drive", "drivename=  /dev/dsk/c0d0p1  "}, 0,
     [](const dev_info* i) { EXPECT_STREQ(i->drive_name, "/dev/dsk/c0d0p1"); }},
    {"text_empty_is_no_string", {"attachtype=drive", "drivename=/dev/x", "drivename= "}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->drive_name, nullptr); }},
    {"text_keeps_equals_and_case", {"attachtype=spooler", "printercommand=lp -d Main -o x=1"}, 0,
     [](const dev_info* i) { EXPECT_STREQ(i->printer_command, "lp -d Main -o x=1"); }},
    {"vpippi_texts", {"attachtype=vpippi", "vpidevice=/dev/vpi0", "ppidevice=/dev/ppi0"}, 0,
     [](const dev_info* i) { EXPECT_STREQ(i->vpi_device, "/dev/vpi0"); EXPECT_STREQ(i->ppi_device, "/dev/ppi0"); }},
    // Option words and leftover text.
    {"driveoptions_both", {"attachtype=drive", "driveoptions=ReadOnly, exclusive"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->drive_options, ADM_DRIVE_READONLY | ADM_DRIVE_EXCLUSIVE); }},
    {"driveoptions_bad", {"attachtype=drive", "driveoptions=fast"}, ADM_BAD_DRIVE_OPTION, no_check},
    {"vpippioptions_doubled_comma", {"attachtype=vpippi", "vpippioptions=closeppi,,automouse"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->vpippi_options, ADM_VPI_CLOSEPPI | ADM_VPI_AUTOMOUSE); }},
    {"vpippioptions_openppi", {"attachtype=vpippi", "vpippioptions=openppi"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->vpippi_options, 0); }},
    {"vpippioptions_streams", {"attachtype=vpippi", "vpippioptions=PPIStreams"}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->vpippi_options, ADM_VPI_PPISTREAMS); }},
    {"vpippioptions_blank_item_leaves_text", {"attachtype=vpippi", "vpippioptions=closeppi, ,automouse"},
     ADM_PARSE_OPTION, no_check},
    {"vpippioptions_blank_item_at_end", {"attachtype=vpippi", "vpippioptions=closeppi, "}, 0,
     [](const dev_info* i) { EXPECT_EQ(i->vpippi_options, ADM_VPI_CLOSEPPI); }},
    {"vpippioptions_bad", {"attachtype=vpippi", "vpippioptions=closeppi,fast"}, ADM_BAD_VPI_PPI_OPTION, no_check},
};

class TokenLine : public ::testing::TestWithParam<line_case> {};

TEST_P(TokenLine, ParsesAsExpected)
{
    const line_case& c = GetParam();
    record_ptr info(KelvoAdminNewDevInfo());
    ASSERT_NE(info.p, nullptr);
    // This is an EXPECT and not an ASSERT, so the row's check still runs and shows the state of
    // the record when the code is wrong.
    EXPECT_EQ(parse_lines(info.p, c.lines), c.code);
    // Runs for failing rows too; failed_list_keeps_old_values depends on seeing the record after
    // the error.
    c.check(info.p);
}

// The row names become part of the test names, so they must be unique within the table and hold
// only characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Keywords, TokenLine, ::testing::ValuesIn(line_cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TokenKeywordTable, KeywordsInTheirIdOrder)
{
    // The position in the table is the keyword's id, so this order is part of the contract. The
    // names are in alphabetical order. A new keyword must be added here at its place as well,
    // since the loop below is bounded by ADM_KEYWORD_COUNT and indexes this array.
    const char* expected[] = {"attachtype", "dmachannel", "drivename", "driveoptions", "failureaction", "ioports",
                              "irq", "memmappedio", "physicaldmachannel", "physicalioports", "physicalirq",
                              "physicalmemmappedio", "ppidevice", "printercommand", "umbreserve", "useraccess",
                              "vpidevice", "vpippioptions"};
    for (int i = 0; i < ADM_KEYWORD_COUNT; ++i)
        EXPECT_STREQ(adm_keyword_table[i].keyword, expected[i]) << i;
}

TEST(TokenRanges, SortJoinsOverlapsAndKeepsTouchingRangesApart)
{
    struct sort_case {
        R in, out;
    };
    // Both ends belong to a range, and two ranges join only when they share a value. 0-10 and
    // 10-12 share 10 and become 0-12, while 0-4 and 5-9 merely touch and stay two. Ranges inside a
    // larger one vanish: 20-30 and 40-50 go into 0-100, and 101-101 stays because it starts one
    // past the end.
    const std::vector<sort_case> cases = {
        {{}, {}},
        {{{5, 9}}, {{5, 9}}},
        {{{10, 20}, {0, 4}, {5, 9}}, {{0, 4}, {5, 9}, {10, 20}}},
        {{{0, 10}, {10, 12}}, {{0, 12}}},
        {{{0, 100}, {20, 30}, {40, 50}, {101, 101}}, {{0, 100}, {101, 101}}},
        {{{7, 7}, {7, 7}, {3, 8}}, {{3, 8}}},
    };
    for (const auto& c : cases) {
        // The list comes from malloc because adm_sort_ranges gets its address and the test frees
        // whatever pointer it finds there afterwards. The size is at least one element, since
        // malloc may return null for zero bytes and the empty case needs a real list.
        auto* list = static_cast<adm_range*>(std::malloc(std::max<std::size_t>(1, c.in.size()) * sizeof(adm_range)));
        std::copy(c.in.begin(), c.in.end(), list);
        auto n = static_cast<std::int32_t>(c.in.size());
        ASSERT_EQ(adm_sort_ranges(&list, &n), 0);
        // n is read again after the call, because joining lowers the count.
        EXPECT_EQ(ranges(list, n), c.out);
        std::free(list);
    }
}

TEST(TokenRecord, NewRecordDefaults)
{
    record_ptr info(KelvoAdminNewDevInfo());
    ASSERT_NE(info.p, nullptr);
    // ADM_ATTACH_NOT_SET is the state that makes the parser skip lines, and the one validation
    // reports as ADM_NO_ATTACH if no attachtype line ever comes.
    EXPECT_EQ(info->attach_type, ADM_ATTACH_NOT_SET);
    // A token file without a failureaction line keeps this default, so changing it changes the
    // meaning of existing files.
    EXPECT_EQ(info->failure_action, ADM_FAIL_WARN);
    EXPECT_EQ(info->user_access, 0);
    EXPECT_EQ(info->irq_count, 0);
    EXPECT_EQ(info->io_list, nullptr);
}

TEST(TokenRecord, CopyIsDeepAndFreeAcceptsNull)
{
    record_ptr info(KelvoAdminNewDevInfo());
    // The record fills several lists at once, with virtual and physical ports of equal length, so
    // that a list left out of the copy shows up.
    ASSERT_EQ(parse_lines(info.p, {"attachtype=direct", "ioports=3f8-3ff", "physicalioports=2f8-2ff",
                                   "memmappedio=d0000-d3fff", "umbreserve=c8000-c8fff", "irq=4"}),
              0);
    record_ptr copy(KelvoAdminCopyDevInfo(info.p));
    ASSERT_NE(copy.p, nullptr);
    EXPECT_NE(copy->io_list, info->io_list);
    EXPECT_NE(copy->umb_list, info->umb_list);
    // Changes the source after copying. If the two records shared the list, the copy would now
    // read 0-3ff instead of 3f8-3ff.
    info->io_list[0].start = 0;
    EXPECT_EQ(ranges(copy->io_list, copy->io_count), (R{{0x3f8, 0x3ff}}));
    EXPECT_EQ(ranges(copy->phys_io_list, copy->phys_io_count), (R{{0x2f8, 0x2ff}}));
    EXPECT_EQ(copy->irq[0], 4);

    // The device strings need a second record, because vpidevice is refused when the attach type
    // is direct.
    record_ptr strings(KelvoAdminNewDevInfo());
    ASSERT_EQ(parse_lines(strings.p, {"attachtype=vpippi", "vpidevice=/dev/v", "ppidevice=/dev/p"}), 0);
    record_ptr scopy(KelvoAdminCopyDevInfo(strings.p));
    ASSERT_NE(scopy.p, nullptr);
    EXPECT_NE(scopy->vpi_device, strings->vpi_device);
    EXPECT_STREQ(scopy->ppi_device, "/dev/p");

    // Copying null gives null, and freeing null must do nothing; record_ptr tests for null itself,
    // so only this call covers it.
    EXPECT_EQ(KelvoAdminCopyDevInfo(nullptr), nullptr);
    KelvoAdminFreeDevInfo(nullptr);
}

// Whole token files: parsing plus validation.
struct file_case {
    const char* name;
    const char* text;
    int code;   // adm_errno when the read fails, 0 for a good file
};

// A physical list must match its virtual list first in count and then in the length of each pair:
// 3f8-3ff has 8 ports and 2f8-2fb has 4, which is a mismatch. The checks stop at the first
// failure, so a file with wrong irqs and wrong ports reports the irqs. In no_attachtype both lines
// are skipped by the parser, and the error comes from validation instead.
const std::vector<file_case> file_cases = {
    {"remapped_irq", "attachtype=direct\nirq=4\nphysicalirq=3\n", 0},
    {"irq_count_mismatch", "attachtype=direct\nirq=4\nphysicalirq=3,5\n", ADM_IRQ_MISMATCH},
    {"physical_irq_without_virtual", "attachtype=direct\nphysicalirq=3\n", ADM_IRQ_MISMATCH},
    {"dma_count_mismatch", "attachtype=direct\ndmachannel=1\nphysicaldmachannel=1,2\n", ADM_DMA_MISMATCH},
    {"remapped_ports", "attachtype=direct\nioports=3f8-3ff\nphysicalioports=2f8-2ff\n", 0},
    {"port_length_mismatch", "attachtype=direct\nioports=3f8-3ff\nphysicalioports=2f8-2fb\n", ADM_IOPORTS_MISMATCH},
    {"second_port_pair_differs", "attachtype=direct\nioports=3f8-3ff,2e8-2ef\nphysicalioports=2f8-2ff,3e8-3eb\n",
     ADM_IOPORTS_MISMATCH},
    {"port_count_mismatch", "attachtype=direct\nioports=3f8-3ff\nphysicalioports=2f8-2ff,2e8-2ef\n", ADM_IOPORTS_MISMATCH},
    {"physical_ports_without_virtual", "attachtype=direct\nphysicalioports=2f8-2ff\n", ADM_IOPORTS_MISMATCH},
    {"remapped_memory", "attachtype=direct\nmemmappedio=d0000-d3fff\nphysicalmemmappedio=c0000-c3fff\n", 0},
    {"memory_length_mismatch", "attachtype=direct\nmemmappedio=d0000-d3fff\nphysicalmemmappedio=c0000-c1fff\n",
     ADM_MEM_MISMATCH},
    {"irq_checked_before_ports", "attachtype=direct\nirq=4\nphysicalirq=3,5\nioports=1-2\nphysicalioports=1-5\n",
     ADM_IRQ_MISMATCH},
    {"vpippi_complete", "attachtype=vpippi\nvpidevice=/dev/vpi\nppidevice=/dev/ppi\n", 0},
    {"vpippi_without_ppidevice", "attachtype=vpippi\nvpidevice=/dev/vpi\n", ADM_MISSING_PPI_DEV},
    {"vpippi_without_vpidevice", "attachtype=vpippi\nppidevice=/dev/ppi\n", ADM_MISSING_VPI_DEV},
    {"drive_without_name", "attachtype=drive\ndriveoptions=readonly\n", ADM_MISSING_DRIVE_NAME},
    {"spooler_without_command", "attachtype=spooler\n", ADM_MISSING_PRINTER_CMD},
    {"spooler_last_line_without_newline", "attachtype=spooler\nprintercommand=lp", 0},
    {"no_attachtype", "irq=3\nioports=3f8\n", ADM_NO_ATTACH},
    {"empty_file", "", ADM_NO_ATTACH},
    {"parse_error_is_the_result", "attachtype=direct\nirq=16\n", ADM_PARSE_MAX_NUMBER},
    {"leftover_text", "attachtype=vpippi\nvpidevice=v\nppidevice=p\nvpippioptions=automouse, ,x\n", ADM_PARSE_OPTION},
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

// AdminDirTest is already a GoogleTest fixture, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second ::testing::Test base.
class TokenFile : public AdminDirTest, public ::testing::WithParamInterface<file_case> {};

TEST_P(TokenFile, ReadsAndValidates)
{
    const file_case& c = GetParam();
    write("t.cst", c.text);
    record_ptr info(KelvoAdminReadTokenFile(path("t.cst").c_str()));
    if (c.code == 0) {
        ASSERT_NE(info.p, nullptr) << "adm_errno " << adm_errno;
        // The read has already accepted the file; validating the returned record again shows that
        // it was handed over in a valid state.
        EXPECT_EQ(KelvoAdminValidate(info.p), 0);
    } else {
        // A failed read returns no record at all, so adm_errno is the only place where the reason
        // can be found.
        EXPECT_EQ(info.p, nullptr);
        EXPECT_EQ(adm_errno, c.code);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TokenFile, ::testing::ValuesIn(file_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// A virtual list and its physical twin pair up by position; a read keeps
// the pairs whatever the order of either list in the file.
struct pair_case {
    const char* name;
    const char* text;
    // The lists expected after ordering, in their exact order. An empty one means that the text
    // does not give that list.
    R io, phys_io, mem, phys_mem;
};

void PrintTo(const pair_case& c, std::ostream* os) { *os << c.name; }

// Pairs are sorted by virtual start and the physical range moves along. In
// both_lists_in_file_order, 3f8, 100 and 2e8 belong to 50, 100 and 60; the virtual side becomes
// 100, 2e8, 3f8, so the physical side becomes 100, 60, 50 and is no longer ascending. Equal
// virtual ranges keep their file order: 300-30f appears twice, and its partners stay 200-20f, then
// 400-40f.
const std::vector<pair_case> pair_cases = {
    {"twin_out_of_virtual_order",
     "attachtype=direct\nioports=100-107,3f8-3ff\nphysicalioports=100-107,50-57\n",
     {{0x100, 0x107}, {0x3f8, 0x3ff}}, {{0x100, 0x107}, {0x50, 0x57}}, {}, {}},
    {"both_lists_in_file_order",
     "attachtype=direct\nioports=3f8-3ff,100-107,2e8-2ef\nphysicalioports=50-57,100-107,60-67\n"
     "memmappedio=e0000-e3fff,d0000-d0fff\nphysicalmemmappedio=c0000-c3fff,d0000-d0fff\n",
     {{0x100, 0x107}, {0x2e8, 0x2ef}, {0x3f8, 0x3ff}}, {{0x100, 0x107}, {0x60, 0x67}, {0x50, 0x57}},
     {{0xd0000, 0xd0fff}, {0xe0000, 0xe3fff}}, {{0xd0000, 0xd0fff}, {0xc0000, 0xc3fff}}},
    {"physical_line_first",
     "attachtype=direct\nphysicalioports=50-57,100-107\nioports=3f8-3ff,100-107\n",
     {{0x100, 0x107}, {0x3f8, 0x3ff}}, {{0x100, 0x107}, {0x50, 0x57}}, {}, {}},
    // Joining overlapping virtual ranges would leave a physical range
    // without its partner, so a list with a twin is never joined.
    {"overlapping_virtual_ranges_with_twin",
     "attachtype=direct\nioports=300-30f,308-317,300-30f\nphysicalioports=200-20f,100-10f,400-40f\n",
     {{0x300, 0x30f}, {0x300, 0x30f}, {0x308, 0x317}}, {{0x200, 0x20f}, {0x400, 0x40f}, {0x100, 0x10f}}, {}, {}},
    // Without a twin of the same count each list is sorted and joined on its
    // own (validation then refuses the counts that still differ).
    {"no_twin_sorts_and_joins",
     "attachtype=direct\nioports=3f8-3ff,300-30f,308-31f\nmemmappedio=d0000-d3fff\n",
     {{0x300, 0x31f}, {0x3f8, 0x3ff}}, {}, {{0xd0000, 0xd3fff}}, {}},
    {"counts_differ_each_sorted_and_joined",
     "attachtype=direct\nioports=3f8-3ff,300-30f,308-31f\nphysicalioports=2f8-2ff,100-10f\n",
     {{0x300, 0x31f}, {0x3f8, 0x3ff}}, {{0x100, 0x10f}, {0x2f8, 0x2ff}}, {}, {}},
    // The counts in the file decide: equal counts pair even where joining
    // both lists would also have given equal counts.
    {"equal_counts_pair_where_both_overlap",
     "attachtype=direct\nioports=3f8-3ff,300-30f,308-31f\nphysicalioports=2f8-2ff,100-10f,108-11f\n",
     {{0x300, 0x30f}, {0x308, 0x31f}, {0x3f8, 0x3ff}}, {{0x100, 0x10f}, {0x108, 0x11f}, {0x2f8, 0x2ff}}, {}, {}},
};

class TokenPairs : public ::testing::TestWithParam<pair_case> {};

TEST_P(TokenPairs, TwinsKeepTheirPairs)
{
    const pair_case& c = GetParam();
    std::vector<std::string> lines;
    std::string text = c.text;
    // Takes only text that ends in a newline, so every text in the table needs one after its last
    // line or that line is dropped.
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    record_ptr info(KelvoAdminNewDevInfo());
    // Goes through the line parser and not the file reader, so nothing is validated. The row with
    // differing counts needs this, as its joined 300-31f and 100-10f have different lengths and a
    // file read would refuse them.
    ASSERT_EQ(parse_lines(info.p, lines), 0);
    EXPECT_EQ(ranges(info->io_list, info->io_count), c.io);
    EXPECT_EQ(ranges(info->phys_io_list, info->phys_io_count), c.phys_io);
    EXPECT_EQ(ranges(info->mem_list, info->mem_count), c.mem);
    EXPECT_EQ(ranges(info->phys_mem_list, info->phys_mem_count), c.phys_mem);
}

INSTANTIATE_TEST_SUITE_P(Lists, TokenPairs, ::testing::ValuesIn(pair_cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(AdminDirTest, TokenFileReadKeepsRemappedPairs)
{
    // 100-107 unmapped, 3f8-3ff remapped to 50-57.
    write("r.cst", "attachtype=direct\nioports=100-107,3f8-3ff\nphysicalioports=100-107,50-57\n"
                   "memmappedio=e0000-e3fff,d0000-d0fff\nphysicalmemmappedio=c0000-c3fff,d0000-d0fff\n");
    // The same pairing as in TokenPairs, but through the whole path from the file to a validated
    // record.
    record_ptr info(KelvoAdminReadTokenFile(path("r.cst").c_str()));
    ASSERT_NE(info.p, nullptr) << "adm_errno " << adm_errno;
    EXPECT_EQ(ranges(info->io_list, info->io_count), (R{{0x100, 0x107}, {0x3f8, 0x3ff}}));
    EXPECT_EQ(ranges(info->phys_io_list, info->phys_io_count), (R{{0x100, 0x107}, {0x50, 0x57}}));
    EXPECT_EQ(ranges(info->mem_list, info->mem_count), (R{{0xd0000, 0xd0fff}, {0xe0000, 0xe3fff}}));
    // e0000-e3fff belongs to c0000-c3fff. Sorting the physical list by itself would set
    // c0000-c3fff against d0000-d0fff, and the lengths would no longer agree.
    EXPECT_EQ(ranges(info->phys_mem_list, info->phys_mem_count), (R{{0xd0000, 0xd0fff}, {0xc0000, 0xc3fff}}));

    // A twin whose lengths pair up only once the lists are matched by
    // virtual order, not each sorted on its own.
    write("m.cst", "attachtype=direct\nioports=3f8-3ff,100-10f\nphysicalioports=50-57,200-20f\n");
    record_ptr mixed(KelvoAdminReadTokenFile(path("m.cst").c_str()));
    ASSERT_NE(mixed.p, nullptr) << "adm_errno " << adm_errno;
    // Sorted apart, 100-10f with 16 ports would meet 50-57 with 8, and the read would fail with a
    // port mismatch. Matched by virtual order it meets 200-20f, and 3f8-3ff meets 50-57.
    EXPECT_EQ(ranges(mixed->phys_io_list, mixed->phys_io_count), (R{{0x200, 0x20f}, {0x50, 0x57}}));
}

TEST_F(AdminDirTest, LastLineWithoutNewlineKeepsItsLastCharacter)
{
    write("p.prt", "attachtype=spooler\nprintercommand=lp");
    record_ptr info(KelvoAdminReadTokenFile(path("p.prt").c_str()));
    ASSERT_NE(info.p, nullptr);
    // A reader that cut the last byte of every line, newline or not, would return "l" here.
    EXPECT_STREQ(info->printer_command, "lp");
}

TEST_F(AdminDirTest, MissingTokenFileIsASystemError)
{
    // A file that can't be opened is reported as a system error, which keeps it apart from one
    // that opens but has bad content.
    EXPECT_EQ(KelvoAdminReadTokenFile(path("none.prt").c_str()), nullptr);
    EXPECT_EQ(adm_errno, ADM_SYSERR);
}

TEST(TokenValidate, RecordsOutsideTheAttachTypes)
{
    EXPECT_EQ(KelvoAdminValidate(nullptr), ADM_INTERNAL_ERROR);
    record_ptr info(KelvoAdminNewDevInfo());
    // A fresh record has no attach type yet, which is an error in the file and not an internal
    // one.
    EXPECT_EQ(KelvoAdminValidate(info.p), ADM_NO_ATTACH);
    // The parser sets the type only from known words, so the test writes the field directly.
    // Values above and below the valid ones are tried, since a check of the upper bound alone
    // would let -1 through.
    info->attach_type = 9;
    EXPECT_EQ(KelvoAdminValidate(info.p), ADM_INTERNAL_ERROR);
    info->attach_type = -1;
    EXPECT_EQ(KelvoAdminValidate(info.p), ADM_INTERNAL_ERROR);
}

TEST(TokenErrorText, EnglishTextsAndRangeFallback)
{
    // The texts are compared letter by letter, and CatalogueHasEveryKey holds the same table
    // against the catalogue source. A change of wording has to be made in the table, the catalogue
    // and here together.
    EXPECT_STREQ(KelvoAdminErrorText(ADM_LOCK), "Can't lock tokens file.");
    EXPECT_STREQ(KelvoAdminErrorText(ADM_PARSE_ILLEGAL_VARIABLE), "Varible not allowed for specified attach type.");
    EXPECT_STREQ(KelvoAdminErrorText(ADM_BAD_TOKEN),
                 "Token names are limited to the characters A-Z, a-z, 0-9, and \"-\".");
    // Numbers without an entry on either side still give a text and not null, so a caller can
    // print the result unchecked.
    EXPECT_STREQ(KelvoAdminErrorText(33), "Internal error - no error.");
    EXPECT_STREQ(KelvoAdminErrorText(-1), "Internal error - no error.");
    const char* first = KelvoAdminErrorText(ADM_SYSERR);
    const char* second = KelvoAdminErrorText(ADM_MEMORY);
    // This compares the pointers. Both calls return the same buffer, so the second overwrites the
    // first text, and first now reads "Out of memory." too. A caller that needs a text for longer
    // must copy it before the next call.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Out of memory.");
    for (int c = 0; c < ADM_CODE_COUNT; ++c) {
        EXPECT_NE(adm_error_table[c].name[0], '\0') << c;
        EXPECT_NE(adm_error_table[c].text[0], '\0') << c;
    }
}

// The catalogue source holds every key of the table with its English text.
TEST(TokenErrorText, CatalogueHasEveryKey)
{
    // The path comes from a macro, so the test fails here with that path in the message if the
    // catalogue source is not where the build says.
    std::ifstream in(KELVO_TOKENS_MSG);
    ASSERT_TRUE(in) << KELVO_TOKENS_MSG;
    std::map<std::string, std::string> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find(" = \"");
        // Only lines of the form key = "text" count. Blank lines and those starting with # or @
        // are passed over.
        if (line.empty() || line[0] == '#' || line[0] == '@' || eq == std::string::npos)
            continue;
        std::string text;
        // Starts behind the four characters of the separator and stops before the last one, the
        // closing quote. A backslash is dropped and the next character taken as it is, so \"-\"
        // becomes "-". An entry must therefore end with its quote, with nothing after it.
        for (std::size_t i = eq + 4; i + 1 < line.size(); ++i) {
            if (line[i] == '\\')
                ++i;
            text += line[i];
        }
        entries[line.substr(0, eq)] = text;
    }
    for (const adm_error_entry& e : adm_error_table) {
        // Tested before the look-up below, because operator[] would add an empty text for a
        // missing key. The check runs one way only: keys in the catalogue that the table lacks are
        // not reported.
        ASSERT_TRUE(entries.count(e.name)) << e.name;
        EXPECT_EQ(entries[e.name], e.text) << e.name;
    }
}

} // namespace
