// The device initialisation's readers: the items of the assignment list,
// the /dev/vgic records of a direct item, the CMOS edits, and the failure
// paths of an item that leave nothing open.
#include "launcher/vminitdev.h"

#include "klv/display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A severity letter counts only with a comma on both sides, and the letters are tried in the order
// a, w, g. So ",a,w,," gives 0, ",,w,g,," gives 1, and a set without any of them gives 0. The
// token name ends at a comma or semicolon; an empty name after TOKEN1= stays empty, and only a
// missing TOKEN1= falls back to the virtual path.
TEST(ItemFlags, SeverityAndTokenName)
{
    struct {
        const char* flags;
        int severity;
        const char* token;
    } cases[] = {
        {",,,w,c,type=COM2,,TOKEN1=ser", 1, "ser"},
        {",,g,,TOKEN1=mouse;x", 2, "mouse"},
        {",a,w,,TOKEN1=dev,more", 0, "dev"},
        {",,w,g,,TOKEN1=", 1, ""},
        {",,,", 0, "/dev/vcom1"},
        {"", 0, "/dev/vcom1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item_severity(c.flags), c.severity) << c.flags;
        EXPECT_EQ(item_token_name(c.flags, "/dev/vcom1"), c.token) << c.flags;
    }
}

TEST(ItemFlags, ComItemsOfTheListBecomeTheSwitchData)
{
    // com_ports is global, so entries left by another test in the same process would otherwise
    // show up here.
    com_ports[0] = com_ports[1] = com_attach{};
    com_attach_from_list(" .3f8-3ff.4..=.3f8-3ff.4..,,,w,,TOKEN1=com1a /dev/vcom2=/dev/pts/7,,ne,,d,,TOKEN1=ser"
                         " /dev/vbmse2=/dev/input/mice,,g,,TOKEN1=m",
                         5);
    // The direct item carries the token com1a, yet fills nothing: a port is recognised by its
    // virtual path, not by its token.
    EXPECT_TRUE(com_ports[0].virtp.empty());
    EXPECT_EQ(com_ports[1].virtp, "/dev/vcom2");
    EXPECT_EQ(com_ports[1].realp, "/dev/pts/7");
    EXPECT_EQ(com_ports[1].flags, ",,ne,,d,,TOKEN1=ser");
    // Parsing the list opens no device, so the real port's descriptor keeps its -1.
    EXPECT_EQ(com_ports[1].ppfd, -1);
    EXPECT_EQ(com_vm_id, 5);
    EXPECT_EQ(item_severity(com_ports[1].flags.c_str()), 0);
}

// The fields of one expected record in the order the tables write them: -1 stands for an absent
// value, while an offset without two sides is 0.
struct Expect {
    std::int32_t port_lo, port_hi, port_off, v_intr, p_intr, mem_lo, mem_hi, mem_off, vdma, pdma;
};

// Parses both sides and compares the records without opening a device. The size check is fatal, so
// the loop cannot index past the shorter list.
void expect_steps(const char* v, const char* p, const std::vector<Expect>& want)
{
    direct_values d;
    d.parse(v, p);
    std::vector<vgic_resource> got = vgic_steps(d);
    ASSERT_EQ(got.size(), want.size()) << v << "=" << p;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const vgic_resource& g = got[i];
        const Expect& w = want[i];
        SCOPED_TRACE(std::string(v) + "=" + p + " step " + std::to_string(i));
        EXPECT_EQ(g.port_lo, w.port_lo);
        EXPECT_EQ(g.port_hi, w.port_hi);
        // Both sides are compared as unsigned, so a downward move can be written as its bit
        // pattern: 0x2f8 - 0x3f8 is -0x100, which is 0xFFFFFF00.
        EXPECT_EQ(static_cast<std::uint32_t>(g.port_off), static_cast<std::uint32_t>(w.port_off));
        EXPECT_EQ(g.v_intr, w.v_intr);
        EXPECT_EQ(g.p_intr, w.p_intr);
        EXPECT_EQ(g.mem_lo, w.mem_lo);
        EXPECT_EQ(g.mem_hi, w.mem_hi);
        EXPECT_EQ(g.mem_off, w.mem_off);
        EXPECT_EQ(g.vdma, w.vdma);
        EXPECT_EQ(g.pdma, w.pdma);
        EXPECT_EQ(g.reserved, 0);
    }
}

TEST(DirectItem, OneRangeAndInterruptTwoIsOneStepWithNine)
{
    expect_steps(".3f8-3ff.2..", ".2f8-2ff.2..",
                 {{0x3f8, 0x3ff, static_cast<std::int32_t>(0xFFFFFF00), 9, 9, -1, -1, 0, -1, -1}});
}

TEST(DirectItem, RangesThenListsInOrder)
{
    // Two port ranges and two interrupts: the first step, one range step,
    // one list step (where interrupt 2 stays 2).
    expect_steps(".300-31f,380-38f.5,2..", ".300-31f,380-38f.5,2..",
                 {{0x300, 0x31f, 0, 5, 5, -1, -1, 0, -1, -1},
                  {0x380, 0x38f, 0, -1, -1, -1, -1, 0, -1, -1},
                  {-1, -1, 0, 2, 2, -1, -1, 0, -1, -1}});
    // Memory moved on the physical side, two DMA channels.
    expect_steps(".300-31f.5.d0000-d7fff.1,3", ".300-31f.5.e0000-e7fff.1,3",
                 {{0x300, 0x31f, 0, 5, 5, 0xd0000, 0xd7fff, 0x10000, 1, 1},
                  {-1, -1, 0, -1, -1, -1, -1, 0, 3, 3}});
    // No physical ranges: offsets 0.
    expect_steps(".300-31f...", "....", {{0x300, 0x31f, 0, -1, -1, -1, -1, 0, -1, -1}});
}

// The second row is the first row's result, so it shows that a second run changes nothing. In the
// third row 0x42 already has a bit of 0x06 set, which leaves both registers alone.
TEST(Cmos, SecondFloppyOnlyWhenDriveBIsMissing)
{
    struct {
        std::uint8_t r10, r14;
        bool changed;
        std::uint8_t want10, want14;
    } cases[] = {
        {0x40, 0x01, true, 0x44, 0x41},
        {0x44, 0x41, false, 0x44, 0x41},
        {0x42, 0x00, false, 0x42, 0x00},
        {0x00, 0x00, true, 0x04, 0x40},
    };
    for (const auto& c : cases) {
        cmos_block b{};
        b.regs[0x10] = c.r10;
        b.regs[0x14] = c.r14;
        EXPECT_EQ(cmos_add_floppy_b(b), c.changed);
        EXPECT_EQ(b.regs[0x10], c.want10);
        EXPECT_EQ(b.regs[0x14], c.want14);
    }
}

// The value is the DOS memory less 1024 KB, held between 0 and 64512: 1088 gives 64, 81920 would
// give 80896 and is cut to 64512, and 640 gives 0.
TEST(Cmos, ExtendedMemoryInBothRegisterPairs)
{
    struct {
        int dos_kb, ext;
    } cases[] = {{1088, 64}, {81920, 64512}, {65536 + 1024, 64512}, {1024, 0}, {640, 0}, {2048, 1024}};
    for (const auto& c : cases) {
        cmos_block b{};
        // The 0xAA fill shows that zero results are really written and that the neighbours 0x16
        // and 0x19 stay untouched.
        std::memset(b.regs, 0xAA, sizeof b.regs);
        cmos_set_extended(b, c.dos_kb);
        EXPECT_EQ(b.regs[0x17] | (b.regs[0x18] << 8), c.ext) << c.dos_kb;
        EXPECT_EQ(b.regs[0x30] | (b.regs[0x31] << 8), c.ext) << c.dos_kb;
        EXPECT_EQ(b.regs[0x16], 0xAA);
        EXPECT_EQ(b.regs[0x19], 0xAA);
    }
}

// A refused item holds nothing: the real device's slot is -1 and no
// descriptor is left behind, whatever the severity.
TEST(InitAttachDeathTest, RefusedItemsCloseWhatTheyOpened)
{
    // The block runs in a child process, whose exit code names the check that failed. dup(0)
    // returns the lowest free descriptor, so the same number before and after means that nothing
    // stayed open. The flag strings are arrays because init_attach cuts them in place.
    EXPECT_EXIT(
        {
            int slot = 7;
            char missing[] = ",,w,,TOKEN1=nosuch";
            int r1 = init_attach(1, "/dev/vcom1", "/nonexistent/tty", missing, 1, &slot, 0);
            // The message catalogue stays open once read.
            int before = dup(0);
            close(before);
            // /dev/null answers no real-device query.
            char null_flags[] = ",,w,,TOKEN1=nul";
            int r2 = init_attach(1, "/dev/vcom1", "/dev/null", null_flags, 1, &slot, 0);
            char silent[] = ",,g,,TOKEN1=nul";
            int r3 = init_attach(1, "/dev/vcom1", "/dev/null", silent, 2, &slot, 0);
            int after = dup(0);
            close(after);
            std::exit(r1 != 0 ? 3 : r2 != 0 ? 4 : r3 != 0 ? 5 : slot != -1 ? 6 : after != before ? 7 : 0);
        },
        ::testing::ExitedWithCode(0), "nosuch.*/nonexistent/tty(.|\n)*/dev/vcom1.*/dev/null");
}

} // namespace
