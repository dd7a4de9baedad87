// The VM's port permissions: the driver's bitmap made with the VM server, the
// grants of _M_vmiobmap, the guest's bitmap of call 44 and the TSS map that
// merges them.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_iobmap.h"
#include "driver/core/klv_trap.h"
#include "driver/dev/io_monitor.h"
#include "driver_fixture.h"
#include "klv/call_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The guest's memory here is a vector owned by the test, not a mapping owned by the VM record. It
// is attached only after call 0 has built the bitmap and the TSS, and must be detached again
// before the record is freed.
struct IoBitmapTest : DriverTest {
    vm86p* vm = nullptr;
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(0x20000, 0);
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        ASSERT_EQ(driver_call(0, 0, 0), 0) << "the VM server makes the bitmap and the TSS";
        vm->image_base = image.data();
        vm->image_size = image.size();
    }
    void TearDown() override
    {
        // The session goes first, because the base teardown unloads the driver and then checks
        // that no per-VM block is left.
        close_session_keeping_image(vm);
        DriverTest::TearDown();
    }
    const std::uint8_t* tss() const { return static_cast<const std::uint8_t*>(vm->v_tss); }
    // Reads the map at its fixed place in the TSS, not through iobase(), so it shows the map's
    // contents even while the map is disabled.
    std::uint8_t tss_map(std::uint32_t byte) const { return tss()[KLV_TSS_IOBASE + byte]; }
    std::uint16_t iobase() const
    {
        std::uint16_t b;
        std::memcpy(&b, tss() + KLV_TSS_IOBASE_AT, 2);
        return b;
    }
    // Bytes of a map that differ from 0xFF, as (index, value) pairs.
    static std::vector<std::pair<unsigned, unsigned>> open_bytes(const std::uint8_t* map, unsigned n)
    {
        // Port p is bit p % 8 of byte p / 8, and a set bit traps. A byte listed here therefore has
        // at least one port granted.
        std::vector<std::pair<unsigned, unsigned>> out;
        for (unsigned i = 0; i < n; ++i)
            if (map[i] != 0xFF)
                out.emplace_back(i, map[i]);
        return out;
    }
    using bytes = std::vector<std::pair<unsigned, unsigned>>;
};

TEST_F(IoBitmapTest, ANewVmTrapsEveryPort)
{
    ASSERT_NE(vm->v_iobmap, nullptr);
    EXPECT_EQ(vm->v_iobmap_limit, 2048);
    // 2048 ports take 256 bytes, and the byte after them must be 0xFF too. The TSS map below is
    // the same with 1024 ports: 128 bytes and one more.
    EXPECT_EQ(open_bytes(vm->v_iobmap, 257), bytes{});
    EXPECT_EQ(iobase(), KLV_TSS_IOBASE);
    EXPECT_EQ(open_bytes(tss() + KLV_TSS_IOBASE, 129), bytes{});
    for (std::uint32_t port : {0u, 0x60u, 0x3FFu, 0x7FFu})
        EXPECT_EQ(_M_chk_klviobmap(vm, port, 1), 1) << std::hex << port;
    EXPECT_FALSE(klv_tss_port_granted(vm, 0x60, 1));
}

TEST_F(IoBitmapTest, GrantsClearExactlyTheirBitsInBothMaps)
{
    // Port 0x3DA is bit 2 of byte 0x7B, so its grant turns 0xFF into 0xFB. Ports 0x3C3-0x3C5 are
    // bits 3 to 5 of byte 0x78, which leaves 0xC7.
    struct {
        std::uint32_t low, high;
        bytes driver, tss;
    } cases[] = {
        {0x3F8, 0x3FF, {{0x7F, 0x00}}, {{0x7F, 0x00}}},
        {0x3DA, 0x3DA, {{0x7B, 0xFB}}, {{0x7B, 0xFB}}},
        {0x3C3, 0x3C5, {{0x78, 0xC7}}, {{0x78, 0xC7}}},
        {0x5F8, 0x607, {{0xBF, 0x00}, {0xC0, 0x00}}, {}},  // past the TSS map's 1024 ports
    };
    for (const auto& c : cases) {
        ASSERT_EQ(klv_vmiobmap_for(vm, c.low, c.high, 0), 0);
        EXPECT_EQ(open_bytes(vm->v_iobmap, 257), c.driver) << std::hex << c.low;
        EXPECT_EQ(open_bytes(tss() + KLV_TSS_IOBASE, 129), c.tss) << std::hex << c.low;
        // Revoking the same range must bring both maps back to all ones, so each row starts from a
        // clean map.
        ASSERT_EQ(klv_vmiobmap_for(vm, c.low, c.high, 1), 0) << "revoked again";
        EXPECT_EQ(open_bytes(vm->v_iobmap, 257), bytes{});
        EXPECT_EQ(open_bytes(tss() + KLV_TSS_IOBASE, 129), bytes{});
    }
}

TEST_F(IoBitmapTest, AccessChecksCoverEveryPortOfTheAccess)
{
    // One trapped port traps the whole access: two bytes at 0x3F7 touch 0x3F7, which is trapped,
    // as well as the granted 0x3F8. Both the driver's bitmap and the TSS map must give the same
    // answer.
    ASSERT_EQ(klv_vmiobmap_for(vm, 0x3F8, 0x3FF, 0), 0);
    struct {
        std::uint32_t port, size;
        int trapped;
    } cases[] = {
        {0x3F8, 1, 0}, {0x3F8, 4, 0}, {0x3FC, 4, 0}, {0x3FE, 2, 0},
        {0x3F7, 2, 1},  // straddles into a trapped port below
        {0x3FF, 2, 1},  // and above
        {0x7FF, 1, 1}, {0x7FF, 2, 1}, {0x800, 1, 1},  // the last port lies past the limit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_M_chk_klviobmap(vm, c.port, c.size), c.trapped) << std::hex << c.port << "/" << c.size;
        EXPECT_EQ(klv_tss_port_granted(vm, c.port, c.size), c.trapped == 0) << std::hex << c.port;
    }
}

TEST_F(IoBitmapTest, BadGrantsAreRefused)
{
    EXPECT_EQ(klv_vmiobmap_for(vm, 0x3FF, 0x3F8, 0), 1) << "low above high";
    EXPECT_EQ(klv_vmiobmap_for(vm, 0x3F8, 0x3FF, 2), 1) << "mode neither grant nor revoke";
    EXPECT_EQ(klv_vmiobmap_for(nullptr, 0x3F8, 0x3FF, 0), 1) << "no VM";
    // Ports run from 0 to 2047, so a high end of 2048 is one too far. The low end is valid, so the
    // range has to be checked before the first bit is cleared.
    EXPECT_EQ(klv_vmiobmap_for(vm, 0x7F8, 2048, 0), 2) << "past the driver's bitmap";
    EXPECT_EQ(open_bytes(vm->v_iobmap, 257), bytes{}) << "a refused grant changes nothing";
    // This entry takes no VM: it acts on the one of the current request, which the fixture set to
    // this test's session.
    EXPECT_EQ(_M_vmiobmap(0x3DA, 0x3DA, 0), 0) << "the caller's own VM";
    EXPECT_EQ(vm->v_iobmap[0x7B], 0xFB);
}

TEST_F(IoBitmapTest, GuestBitmapMergesByteWiseAndTrapsPastItsCover)
{
    // The guest allows ports 0-255 except 0x20-0x27; its bitmap covers 256 ports.
    const std::uint32_t gb = 0x10000;
    // 32 bytes of zeros allow 256 ports, and byte 4 holds ports 0x20 to 0x27.
    std::memset(&image[gb], 0x00, 32);
    image[gb + 4] = 0xFF;
    // The driver grants all 1024 ports of the TSS map first, so a trap seen after the merge can
    // only come from the guest's side.
    ASSERT_EQ(klv_vmiobmap_for(vm, 0x00, 0x3FF, 0), 0);
    // Call 44 takes the guest bitmap's start and its end, the end not included. The last argument
    // 0 keeps the map enabled.
    ASSERT_EQ(driver_call(44, gb, gb + 32, 0), 0);
    for (unsigned i = 0; i < 32; ++i)
        ASSERT_EQ(tss_map(i), i == 4 ? 0xFF : 0x00) << "byte " << i;
    for (unsigned i = 32; i < 128; ++i)
        ASSERT_EQ(tss_map(i), 0xFF) << "port " << i * 8 << " lies past the guest's cover";
    EXPECT_EQ(tss_map(128), 0xFF) << "the terminating byte";

    // Revoking one of the driver's ports traps it whatever the guest allows.
    ASSERT_EQ(klv_vmiobmap_for(vm, 0x60, 0x60, 1), 0);
    // Port 0x60 is bit 0 of byte 0x0C. The guest allows the other seven ports of that byte and
    // they stay open.
    EXPECT_EQ(tss_map(0x0C), 0x01);

    // The guest allowing every port leaves the driver's bytes as they are.
    ASSERT_EQ(driver_call(44, 0xFFFFFFFF, 0, 1), 0);
    // Byte 0x7F holds ports 0x3F8-0x3FF, which the guest's 256-port bitmap had trapped a moment
    // ago.
    EXPECT_EQ(tss_map(0x7F), 0x00);
    EXPECT_EQ(tss_map(0x0C), 0x01);

    // A guest bitmap that cannot be read counts as none available.
    ASSERT_EQ(driver_call(44, 0x7FFFFF00, 0x7FFFFF80, 0), 0);
    EXPECT_EQ(open_bytes(tss() + KLV_TSS_IOBASE, 128).size(), 0u);
}

TEST_F(IoBitmapTest, DisablingTrapsEveryPortAndEnablingRestoresTheMap)
{
    ASSERT_EQ(klv_vmiobmap_for(vm, 0x3F8, 0x3FF, 0), 0);
    // With an ordinary bitmap and a last argument of 1 the map is disabled: the TSS's map base is
    // moved to the off value and the real one kept in v_saved_iobase.
    ASSERT_EQ(driver_call(44, 0x10000, 0x10080, 1), 0);
    EXPECT_EQ(iobase(), KLV_TSS_IOBASE_OFF);
    EXPECT_EQ(vm->v_saved_iobase, KLV_TSS_IOBASE);
    EXPECT_NE(vm->v_modeflags & VMF_IOBMAP_OFF, 0u);
    EXPECT_FALSE(klv_tss_port_granted(vm, 0x3F8, 1));
    // A second disable must not save the off value over the real base, or enabling could not
    // restore the map.
    EXPECT_EQ(_M_klvDisableBmap(vm), 0) << "already disabled: nothing changes";
    EXPECT_EQ(vm->v_saved_iobase, KLV_TSS_IOBASE);

    // Grants while disabled still reach the map under the saved base.
    ASSERT_EQ(klv_vmiobmap_for(vm, 0x3DA, 0x3DA, 0), 0);
    EXPECT_EQ(tss_map(0x7B), 0xFB);

    ASSERT_EQ(driver_call(44, 0, 0, 0), 0) << "no guest bitmap, not disabled: enabled";
    EXPECT_EQ(iobase(), KLV_TSS_IOBASE);
    EXPECT_EQ(vm->v_saved_iobase, 0);
    EXPECT_EQ(vm->v_modeflags & VMF_IOBMAP_OFF, 0u);
    EXPECT_TRUE(klv_tss_port_granted(vm, 0x3F8, 1));
    EXPECT_EQ(_M_klvEnableBmap(vm), 0);

    // A zeroed record has no TSS, so each of the three functions must notice that before it
    // touches the map.
    vm86p bare{};
    EXPECT_EQ(_M_klvDisableBmap(&bare), -1) << "no TSS";
    EXPECT_EQ(_M_klvEnableBmap(&bare), -1);
    EXPECT_EQ(_M_klvCoalesceIOBitMaps(&bare, 0, 10), 1);
}

// Logs the ports read and answers 0x5A, so the value in the guest's AL tells whether the machine's
// bus or a virtual device replied. Writes are discarded.
struct recording_bus final : port_bus {
    std::vector<std::uint32_t> ins;
    std::uint32_t in(std::uint32_t port, std::uint32_t) override
    {
        ins.push_back(port);
        return 0x5A;
    }
    void out(std::uint32_t, std::uint32_t, std::uint32_t) override {}
};

TEST_F(IoBitmapTest, AGrantedPortReachesTheMachinesBusATrappedOneItsDevice)
{
    ASSERT_EQ(driver_call(5, 0), 0) << "the VM's port table with the 8259 pair";
    recording_bus bus;
    set_direct_io_bus(&bus);
    const std::uint8_t in_al_21[] = {0xE4, 0x21};
    // Segment 0x1000 and offset 0x40 make the linear address 0x10040, where the frame below
    // points.
    std::memcpy(&image[0x10040], in_al_21, sizeof in_al_21);
    auto run_in = [&] {
        trap_frame f{};
        // The fault is built by hand even when the port is granted, so the dispatcher itself has
        // to choose between the bus and the virtual device.
        f.tf_trapno = 13;
        f.tf_cs = 0x1000;
        f.tf_eip = 0x40;
        f.tf_eflags = TF_EFLAGS_VM | 0x202;
        f.tf_eax = 0;
        char reason[160] = {};
        klv_trap_action a = klv_dispatch_trap(vm, f, reason, sizeof reason);
        EXPECT_EQ(a, klv_trap_action::resume) << reason;
        EXPECT_EQ(f.tf_eip, 0x42u) << "past the instruction";
        return f.tf_eax & 0xFF;
    };
    vm->v_flags = 0x200;
    (void)run_in();
    EXPECT_TRUE(bus.ins.empty()) << "trapped: the virtual 8259 answers";
    ASSERT_EQ(klv_vmiobmap_for(vm, 0x21, 0x21, 0), 0);
    EXPECT_EQ(run_in(), 0x5Au);
    EXPECT_EQ(bus.ins, std::vector<std::uint32_t>{0x21}) << "granted: the machine's port";
    // The driver's grant of 0x21 still stands, but with the map disabled it no longer opens the
    // port, so the read goes to the device and the bus sees nothing new.
    ASSERT_EQ(driver_call(44, 0x10000, 0x10008, 1), 0) << "the map disabled";
    (void)run_in();
    EXPECT_EQ(bus.ins.size(), 1u);
    // The bus is a local object and must be detached before it goes out of scope.
    set_direct_io_bus(nullptr);
}

} // namespace
