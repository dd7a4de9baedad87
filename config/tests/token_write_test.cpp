// Writing token files: fixed line order, lower-case hex, and the records the
// writer refuses.
#include "token_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks the token file writer by exact text. parse() builds a record from literal lines,
// written() renders one into memory, and the table-driven test sends each result through both
// again, so every expected text must also come back from the writer unchanged. A fixture test goes
// through a real file in the temporary admin directory with a record built by hand, and the last
// test feeds the writer records it must refuse. Whoever calls parse() owns the record and frees it
// with KelvoAdminFreeDevInfo.
dev_info* parse(const std::string& text)
{
    dev_info* info = KelvoAdminNewDevInfo();
    std::string all = text;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        // For a last line without a line break nl is npos, and npos - pos is still large enough
        // for substr to take the whole rest.
        std::string line = all.substr(pos, nl - pos);
        EXPECT_EQ(KelvoAdminParseLine(info, line.data()), 0) << line;
        pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    // Ordering waits until all lines are in, because a physical list may come before its virtual
    // twin, as physicalioports does in the first case below.
    EXPECT_EQ(adm_order_ranges(info), 0);
    return info;
}

// The text the writer gives for `info`, and its result.
std::string written(const dev_info* info, int* rc)
{
    char* buf = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    *rc = KelvoAdminWriteDevInfo(f, info);
    // Closing comes before buf and size are read: open_memstream brings them up to date only on a
    // flush or close. The buffer is malloc'd and belongs to the caller.
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    return out;
}

struct write_case {
    const char* name;
    const char* in;
    const char* out;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

// Inputs are shuffled or in upper-case hex on purpose; outputs are the exact bytes expected. In
// direct_lists_joined_and_singles, 300-30f and 305-31f overlap and become 300-31f, while the
// single port 3f8 moves to the end by value. An I/O range of one port shrinks to 3f8, but memory
// ranges keep both ends, as in d0000-d0000. With twins the virtual list sets the order: 100-107
// comes first and takes its partner along, so physical 50-57 ends up second.
const std::vector<write_case> write_cases = {
    {"direct_in_fixed_order",
     "attachtype=direct\nphysicaldmachannel=2\nphysicalmemmappedio=C0000-C3FFF\nphysicalioports=2F8-2FF\n"
     "physicalirq=3\ndmachannel=1\nmemmappedio=D0000-D3FFF\nioports=3F8-3FF\nirq=4\numbreserve=C8000-C8FFF\n"
     "useraccess=root\nfailureaction=abort\n",
     "attachtype=direct\nfailureaction=abort\nuseraccess=root\numbreserve=c8000-c8fff\nirq=4\nioports=3f8-3ff\n"
     "memmappedio=d0000-d3fff\ndmachannel=1\nphysicalirq=3\nphysicalioports=2f8-2ff\n"
     "physicalmemmappedio=c0000-c3fff\nphysicaldmachannel=2\n"},
    {"direct_lists_joined_and_singles", "attachtype=direct\nioports=3f8,2f8-2ff,300-30f,305-31f\nirq=3,4,5\n",
     "attachtype=direct\nfailureaction=warn\nirq=3,4,5\nioports=2f8-2ff,300-31f,3f8\n"},
    {"one_value_ranges_stay_ranges", "attachtype=direct\nmemmappedio=d0000-d0000\numbreserve=c8000-c8000\n"
     "physicalmemmappedio=e0000-e0000\nioports=3f8-3f8\n",
     "attachtype=direct\nfailureaction=warn\numbreserve=c8000-c8000\nioports=3f8\nmemmappedio=d0000-d0000\n"
     "physicalmemmappedio=e0000-e0000\n"},
    {"direct_twins_sorted_together",
     "attachtype=direct\nioports=3f8-3ff,100-107\nphysicalioports=50-57,100-107\n",
     "attachtype=direct\nfailureaction=warn\nioports=100-107,3f8-3ff\nphysicalioports=100-107,50-57\n"},
    {"direct_empty_lists_left_out", "attachtype=direct\n", "attachtype=direct\nfailureaction=warn\n"},
    {"vpippi_in_fixed_order",
     "attachtype=vpippi\ndmachannel=3\nirq=9\nvpippioptions=ppistreams,closeppi,automouse\nppidevice=/dev/ppi0\n"
     "vpidevice=/dev/vpi0\numbreserve=a0000-affff\nioports=220-22f\nmemmappedio=e0000-e0fff\nfailureaction=ignore\n",
     "attachtype=vpippi\nfailureaction=ignore\numbreserve=a0000-affff\nvpidevice=/dev/vpi0\nppidevice=/dev/ppi0\n"
     "vpippioptions=closeppi,automouse,ppistreams\nirq=9\nioports=220-22f\nmemmappedio=e0000-e0fff\ndmachannel=3\n"},
    {"vpippi_openppi_writes_no_options", "attachtype=vpippi\nvpidevice=v\nppidevice=p\nvpippioptions=openppi\n",
     "attachtype=vpippi\nfailureaction=warn\nvpidevice=v\nppidevice=p\n"},
    {"drive", "attachtype=drive\ndriveoptions=exclusive,readonly\ndrivename=/dev/dsk/c0d0p2\n",
     "attachtype=drive\nfailureaction=warn\ndrivename=/dev/dsk/c0d0p2\ndriveoptions=readonly,exclusive\n"},
    {"spooler", "attachtype=spooler\nprintercommand=lp -d main\nuseraccess=\n",
     "attachtype=spooler\nfailureaction=warn\nprintercommand=lp -d main\n"},
};

class TokenWrite : public ::testing::TestWithParam<write_case> {};

TEST_P(TokenWrite, WritesTheFixedLayoutAndReadsBack)
{
    const write_case& c = GetParam();
    dev_info* info = parse(c.in);
    int rc = -1;
    std::string out = written(info, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, c.out);
    // The output must parse line by line and give the same text again, which shows that the layout
    // is stable and stays within what the parser accepts.
    dev_info* again = parse(out);
    EXPECT_EQ(written(again, &rc), c.out);
    KelvoAdminFreeDevInfo(again);
    KelvoAdminFreeDevInfo(info);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, TokenWrite, ::testing::ValuesIn(write_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// A record the token editor builds keeps its rows in the order they were
// added; written and read back as a token file, each virtual range keeps
// its physical partner.
TEST_F(AdminDirTest, EditedTwinsSurviveWriteAndRead)
{
    dev_info* info = KelvoAdminNewDevInfo();
    ASSERT_NE(info, nullptr);
    info->attach_type = ADM_ATTACH_DIRECT;
    // Rows pair by index: 3f8-3ff goes with 50-57, 100-107 with itself and 2e8-2ef with 60-67.
    // Neither list is sorted.
    const adm_range io[] = {{0x3f8, 0x3ff}, {0x100, 0x107}, {0x2e8, 0x2ef}};
    const adm_range phys_io[] = {{0x50, 0x57}, {0x100, 0x107}, {0x60, 0x67}};
    const adm_range mem[] = {{0xe0000, 0xe3fff}, {0xd0000, 0xd0fff}};
    const adm_range phys_mem[] = {{0xc0000, 0xc3fff}, {0xd0000, 0xd0fff}};
    // Gives the record a heap copy of the rows and sets the matching count, so the local arrays
    // never become part of what KelvoAdminFreeDevInfo takes.
    auto put = [](adm_range** field, std::int32_t* count, const adm_range* from, int n) {
        *field = static_cast<adm_range*>(std::malloc(static_cast<std::size_t>(n) * sizeof(adm_range)));
        std::copy(from, from + n, *field);
        *count = n;
    };
    put(&info->io_list, &info->io_count, io, 3);
    put(&info->phys_io_list, &info->phys_io_count, phys_io, 3);
    put(&info->mem_list, &info->mem_count, mem, 2);
    put(&info->phys_mem_list, &info->phys_mem_count, phys_mem, 2);
    FILE* f = std::fopen(path("e.cst").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KelvoAdminWriteDevInfo(f, info), 0);
    // The text may sit in the stream's buffer until this close, so the file can be read back only
    // afterwards.
    std::fclose(f);
    KelvoAdminFreeDevInfo(info);

    dev_info* back = KelvoAdminReadTokenFile(path("e.cst").c_str());
    ASSERT_NE(back, nullptr) << "adm_errno " << adm_errno;
    auto pairs = [](const adm_range* v, const adm_range* p, std::int32_t n) {
        std::vector<std::string> out;
        char buf[64];
        for (std::int32_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%x-%x>%x-%x", static_cast<unsigned>(v[i].start),
                          static_cast<unsigned>(v[i].end), static_cast<unsigned>(p[i].start),
                          static_cast<unsigned>(p[i].end));
            out.emplace_back(buf);
        }
        return out;
    };
    // pairs() walks both lists with one count, so unequal counts must stop the test before it
    // reads past the shorter list.
    ASSERT_EQ(back->io_count, back->phys_io_count);
    ASSERT_EQ(back->mem_count, back->phys_mem_count);
    // Sorting each list by itself would put physical 50-57 first and pair it with 100-107; the
    // expected rows catch that.
    EXPECT_EQ(pairs(back->io_list, back->phys_io_list, back->io_count),
              (std::vector<std::string>{"100-107>100-107", "2e8-2ef>60-67", "3f8-3ff>50-57"}));
    EXPECT_EQ(pairs(back->mem_list, back->phys_mem_list, back->mem_count),
              (std::vector<std::string>{"d0000-d0fff>d0000-d0fff", "e0000-e3fff>c0000-c3fff"}));
    KelvoAdminFreeDevInfo(back);
}

// One record serves all the steps, and each fault is undone or replaced before the next, so a
// refusal can be tied to the fault just set.
TEST(TokenWriteRefuses, BadRecords)
{
    int rc = -1;
    written(nullptr, &rc);
    EXPECT_EQ(rc, 1);

    dev_info* info = KelvoAdminNewDevInfo();
    written(info, &rc);  // attach type not set
    EXPECT_EQ(rc, 1);

    info->attach_type = ADM_ATTACH_SPOOLER;
    info->failure_action = 7;
    // The writer stops at the bad value with the earlier text already in the stream, so output
    // from a failed call is only a fragment.
    EXPECT_EQ(written(info, &rc), "attachtype=spooler\nfailureaction=");
    EXPECT_EQ(rc, 1);

    info->failure_action = ADM_FAIL_WARN;
    info->printer_command = strdup("lp\nuseraccess=");
    written(info, &rc);
    EXPECT_EQ(rc, 1) << "a line break in a string would add a line";

    info->attach_type = ADM_ATTACH_DIRECT;
    // Each count in turn claims one row although no list was filled in. For the physical counts
    // the virtual twin is also still 0.
    for (std::int32_t* count : {&info->io_count, &info->mem_count, &info->umb_count, &info->phys_io_count,
                                &info->phys_mem_count}) {
        *count = 1;
        written(info, &rc);
        EXPECT_EQ(rc, 1);
        *count = 0;
    }
    // One above the limit is the smallest count that has to be refused for its size.
    info->irq_count = ADM_MAX_IRQ + 1;
    written(info, &rc);
    EXPECT_EQ(rc, 1);
    info->irq_count = 0;
    KelvoAdminFreeDevInfo(info);
}

} // namespace
