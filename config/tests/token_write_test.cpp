// Writing token files: fixed line order, lower-case hex, and the records the
// writer refuses.
#include "token_test_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

dev_info* parse(const std::string& text)
{
    dev_info* info = KelvoAdminNewDevInfo();
    std::string all = text;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl - pos);
        EXPECT_EQ(KelvoAdminParseLine(info, line.data()), 0) << line;
        pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    return info;
}

// The text the writer gives for `info`, and its result.
std::string written(const dev_info* info, int* rc)
{
    char* buf = nullptr;
    std::size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    *rc = KelvoAdminWriteDevInfo(f, info);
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

void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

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
    dev_info* again = parse(out);
    EXPECT_EQ(written(again, &rc), c.out);
    KelvoAdminFreeDevInfo(again);
    KelvoAdminFreeDevInfo(info);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TokenWrite, ::testing::ValuesIn(write_cases),
                         [](const auto& i) { return std::string(i.param.name); });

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
    EXPECT_EQ(written(info, &rc), "attachtype=spooler\nfailureaction=");
    EXPECT_EQ(rc, 1);

    info->failure_action = ADM_FAIL_WARN;
    info->printer_command = strdup("lp\nuseraccess=");
    written(info, &rc);
    EXPECT_EQ(rc, 1) << "a line break in a string would add a line";

    info->attach_type = ADM_ATTACH_DIRECT;
    for (std::int32_t* count : {&info->io_count, &info->mem_count, &info->umb_count, &info->phys_io_count,
                                &info->phys_mem_count}) {
        *count = 1;
        written(info, &rc);
        EXPECT_EQ(rc, 1);
        *count = 0;
    }
    info->irq_count = ADM_MAX_IRQ + 1;
    written(info, &rc);
    EXPECT_EQ(rc, 1);
    info->irq_count = 0;
    KelvoAdminFreeDevInfo(info);
}

} // namespace
