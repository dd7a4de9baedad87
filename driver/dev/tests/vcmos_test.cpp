// The virtual CMOS: the template's floppy rules from the host's byte on the
// machine's port bus, the checksum, ports 0x70-0x71, the clock's carries
// over days, months, years and leap years, and the bounds of the register
// copies.
#include "driver/dev/vcmos.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// A host CMOS on the port bus with only its floppy byte set.
class host_cmos final : public port_bus {
public:
    // The array's zero initializer runs before this body, so the floppy byte stays set.
    explicit host_cmos(std::uint8_t floppy) { regs[0x10] = floppy; }
    std::uint32_t in(std::uint32_t port, std::uint32_t) override { return port == 0x71 ? regs[index] : 0xFF; }
    // The mask keeps the index inside the 128 registers. Writes to the data port are dropped, so a
    // test's host byte cannot change.
    void out(std::uint32_t port, std::uint32_t, std::uint32_t v) override
    {
        if (port == 0x70)
            index = v & 0x7F;
    }
    std::uint8_t regs[128] = {};
    std::uint32_t index = 0;
};

class CmosTest : public ::testing::Test {
protected:
    // The template is global and other tests rebuild it, so it is set again from a known floppy
    // byte before the VM gets its CMOS. At 100 Hz, vm.now counts hundredths of a second.
    void SetUp() override
    {
        _M_cmos_hz = 100;
        _M_init_fd_vcmos_from(0x40);
        ASSERT_EQ(_M_add_default(&vm), 1);
        ASSERT_EQ(_M_get_cmos_df(&vm), 1);
        c = vcmos_of(&vm);
        ASSERT_NE(c, nullptr);
    }
    // TemplateFloppyRules installs a bus that lives on its own stack and leaves the default-CMOS
    // hook set. Both are globals, so they are reset here before the next test.
    void TearDown() override
    {
        set_direct_io_bus(nullptr);
        _M_add_default_cmos = nullptr;
    }
    // The checksum covers registers 0x10 to 0x2D, 30 bytes. Their sum is at most 7650, so it fits
    // the two bytes that hold it, high byte first at 0x2E.
    static unsigned sum(const std::uint8_t* r)
    {
        unsigned s = 0;
        for (int i = 0x10; i <= 0x2D; ++i)
            s += r[i];
        return s;
    }
    static unsigned stored_sum(const std::uint8_t* r) { return unsigned(r[0x2E]) << 8 | r[0x2F]; }

    fake_vm vm;
    vcmos* c = nullptr;
};

TEST_F(CmosTest, TemplateFloppyRules)
{
    // The high half of the floppy byte is drive A, the low half drive B. Host 0x04 has only a
    // drive B, and the result is 0x40: drive A is supplied and B dropped. Host 0x24 has both, so
    // it is kept and the equipment byte goes from 0x21 to 0x61.
    struct row {
        std::uint8_t host, floppy, equipment;
    };
    // No drive A gives one 1.44 MB drive A; a drive B sets equipment bit 6.
    const row rows[] = {{0x04, 0x40, 0x21}, {0x44, 0x44, 0x61}, {0x00, 0x40, 0x21}, {0x24, 0x24, 0x61},
                        {0x30, 0x30, 0x21}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.host));
        host_cmos bus(r.host);
        // The bus must be in place before the template is built, since the host's floppy byte is
        // read through it.
        set_direct_io_bus(&bus);
        _M_init_fd_vcmos();
        EXPECT_EQ(_M_get_cmosflop_info(), r.floppy);
        EXPECT_EQ(_M_cmosdata[0x14], r.equipment);
        EXPECT_EQ(stored_sum(_M_cmosdata), sum(_M_cmosdata));
        EXPECT_NE(_M_add_default_cmos, nullptr) << "every VM gets a CMOS now";
    }
    EXPECT_EQ(stored_sum(_M_cmosdata_shipped), sum(_M_cmosdata_shipped)) << "the shipped checksum";
    EXPECT_EQ(std::memcmp(_M_cmosdata + 0x30, _M_cmosdata_shipped + 0x30, 16), 0);
}

TEST_F(CmosTest, PortsIndexAndChecksum)
{
    port_out(vm, 0x70, 0x8A);
    EXPECT_EQ(port_in(vm, 0x70), 0x0Au) << "the NMI bit and bit 6 are dropped";
    EXPECT_EQ(port_in(vm, 0x71), 0x26u);
    const unsigned before = stored_sum(c->regs);
    port_out(vm, 0x70, 0x12);
    port_out(vm, 0x71, 0x09);
    EXPECT_EQ(stored_sum(c->regs), before) << "a port write leaves the checksum";
    std::uint8_t one = 0x07;
    // The copy touches only register 0x13, yet the new sum must also take in the 0x09 that the
    // port write left in 0x12.
    ASSERT_EQ(_M_rdwr_vcmos(&vm, 1, 0x13, &one, 1), 1);
    EXPECT_EQ(stored_sum(c->regs), sum(c->regs)) << "a copy in recomputes it";
    EXPECT_EQ(c->regs[0x12], 0x09);
}

// Seconds 0 written: the time base is now; 90 s later the read gives 30 s
// and one more minute, and the fraction of a second stays in the base.
TEST_F(CmosTest, ClockFollowsHostTime)
{
    vm.now = 12345;
    port_out(vm, 0x70, 0x00);
    port_out(vm, 0x71, 0x00);
    EXPECT_EQ(c->time_base, 12345u);
    vm.now += 90 * 100 + 40;
    port_out(vm, 0x70, 0x00);
    EXPECT_EQ(port_in(vm, 0x71), 0x30u);
    port_out(vm, 0x70, 0x02);
    EXPECT_EQ(port_in(vm, 0x71), 0x01u);
    EXPECT_EQ(c->time_base, 12345u + 90 * 100) << "whole seconds: the fraction stays";
    // Register 0x0A is selected before seconds are forced to 0 and a full second passes. A clock
    // update on this read would turn register 0 into 0x01.
    port_out(vm, 0x70, 0x0A);
    c->regs[0] = 0x00;
    vm.now += 100;
    EXPECT_EQ(port_in(vm, 0x71), 0x26u);
    EXPECT_EQ(c->regs[0], 0x00) << "register 0x0A does not bring the clock up to date";
}

TEST_F(CmosTest, DateCarries)
{
    struct row {
        const char* what;
        std::uint8_t in[6]; // seconds, minutes, hours, day, month, year (BCD)
        std::uint32_t seconds;
        std::uint8_t out[6];
    };
    // Years 70 to 99 count as 19xx and 00 to 69 as 20xx. The longest step applied is 1000 days:
    // from 1 January 2001, two years take 730, and the other 270 lead to 28 September 2003. With
    // 1001 days, or with a field that is out of range or not BCD, the registers stay as they were.
    // A day past its month's end, such as 31 February, still carries to 1 March.
    const row rows[] = {
        {"leap day 2000", {0x30, 0x59, 0x23, 0x28, 0x02, 0x00}, 60, {0x30, 0x00, 0x00, 0x29, 0x02, 0x00}},
        {"no leap day 1999", {0x30, 0x59, 0x23, 0x28, 0x02, 0x99}, 60, {0x30, 0x00, 0x00, 0x01, 0x03, 0x99}},
        {"leap day 2004", {0x00, 0x00, 0x12, 0x28, 0x02, 0x04}, 86400, {0x00, 0x00, 0x12, 0x29, 0x02, 0x04}},
        {"February 29 to March", {0x00, 0x00, 0x12, 0x29, 0x02, 0x04}, 86400, {0x00, 0x00, 0x12, 0x01, 0x03, 0x04}},
        {"April ends", {0x59, 0x59, 0x23, 0x30, 0x04, 0x87}, 1, {0x00, 0x00, 0x00, 0x01, 0x05, 0x87}},
        {"year ends", {0x59, 0x59, 0x23, 0x31, 0x12, 0x99}, 1, {0x00, 0x00, 0x00, 0x01, 0x01, 0x00}},
        {"2069 to 2070 is 1970", {0x59, 0x59, 0x23, 0x31, 0x12, 0x69}, 1, {0x00, 0x00, 0x00, 0x01, 0x01, 0x70}},
        {"a year of days", {0x00, 0x00, 0x00, 0x01, 0x01, 0x01}, 365 * 86400, {0x00, 0x00, 0x00, 0x01, 0x01, 0x02}},
        {"1000 days", {0x00, 0x00, 0x00, 0x01, 0x01, 0x01}, 1000 * 86400, {0x00, 0x00, 0x00, 0x28, 0x09, 0x03}},
        {"more than 1000 days", {0x00, 0x00, 0x00, 0x01, 0x01, 0x01}, 1001 * 86400, {0x00, 0x00, 0x00, 0x01, 0x01, 0x01}},
        {"month 0", {0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, 86400, {0x00, 0x00, 0x00, 0x01, 0x00, 0x01}},
        {"month 13", {0x00, 0x00, 0x00, 0x01, 0x13, 0x01}, 86400, {0x00, 0x00, 0x00, 0x01, 0x13, 0x01}},
        {"month not BCD", {0x00, 0x00, 0x00, 0x01, 0x1A, 0x01}, 86400, {0x00, 0x00, 0x00, 0x01, 0x1A, 0x01}},
        {"day 0", {0x00, 0x00, 0x00, 0x00, 0x05, 0x01}, 86400, {0x00, 0x00, 0x00, 0x00, 0x05, 0x01}},
        {"seconds not BCD", {0x0F, 0x00, 0x00, 0x01, 0x05, 0x01}, 1, {0x0F, 0x00, 0x00, 0x01, 0x05, 0x01}},
        {"day past its month", {0x00, 0x00, 0x00, 0x31, 0x02, 0x01}, 86400, {0x00, 0x00, 0x00, 0x01, 0x03, 0x01}},
    };
    _M_cmos_hz = 1; // a tick a second: every elapsed time of the table fits the tick count
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Registers of the six fields in row order. Register 6, the day of the week, lies between
        // them and is checked apart.
        const int regs[6] = {0, 2, 4, 7, 8, 9};
        for (int i = 0; i < 6; ++i)
            c->regs[regs[i]] = r.in[i];
        c->regs[6] = 0x05;
        // With the base at 0, the tick count passed below is the elapsed time itself.
        c->time_base = 0;
        _M_upd_cmos_datetime(c, r.seconds);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(c->regs[regs[i]], r.out[i]) << "register " << regs[i];
        EXPECT_EQ(c->regs[6], 0x05) << "the day of the week stays";
        // A row whose date stays the same is one the update refused, and then the time base must
        // not move either.
        const bool changed = std::memcmp(r.in, r.out, 6) != 0;
        EXPECT_EQ(c->time_base, changed ? r.seconds : 0u);
    }
}

TEST_F(CmosTest, CopiesStayInsideTheRegisters)
{
    std::uint8_t buf[CMOS_BYTES] = {};
    struct row {
        int first, count, ok;
    };
    // A range is accepted when it ends at or before 64, so {64, 0} passes while {65, 0} fails even
    // though it copies nothing. The INT_MAX rows would overflow a plain int sum of first and
    // count, and must still be refused.
    const row rows[] = {{0, 64, 1}, {63, 1, 1}, {64, 0, 1}, {0, 0, 1},  {-1, 1, 0},
                        {0, -1, 0}, {1, 64, 0}, {65, 0, 0}, {1, INT_MAX, 0}, {INT_MAX, 1, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.first) + "+" + std::to_string(r.count));
        EXPECT_EQ(_M_rdwr_vcmos(&vm, 0, r.first, buf, r.count), r.ok);
    }
    fake_vm bare;
    EXPECT_EQ(_M_rdwr_vcmos(&bare, 0, 0, buf, 1), 0) << "no CMOS";
    // Clearing the stored checksum first makes the recomputation visible, since a copy of no bytes
    // changes nothing else.
    c->regs[0x2E] = c->regs[0x2F] = 0;
    EXPECT_EQ(_M_rdwr_vcmos(&vm, 1, 0, buf, 0), 1);
    EXPECT_EQ(stored_sum(c->regs), sum(c->regs)) << "count 0 recomputes the checksum";
}

TEST_F(CmosTest, DisplayBitsOfTheEquipmentByte)
{
    // Only bits 4 and 5 belong to the display. 0xC1 has both clear and bits 7, 6 and 0 set:
    // setting 0x30 gives 0xF1, and setting 0x00 returns to 0xC1, so old display bits are cleared
    // and the others kept.
    c->regs[0x14] = 0xC1;
    ASSERT_EQ(vcmos_set_display(&vm, 0x30), 1);
    EXPECT_EQ(c->regs[0x14], 0xF1);
    ASSERT_EQ(vcmos_set_display(&vm, 0x00), 1);
    EXPECT_EQ(c->regs[0x14], 0xC1);
    fake_vm bare;
    EXPECT_EQ(vcmos_set_display(&bare, 0x20), 0);
}

} // namespace
