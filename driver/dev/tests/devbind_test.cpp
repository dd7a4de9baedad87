// Device binding: the node/code table, the DINIT steps with their errno
// values, the clock DINIT end to end in-process, and DEVINFO records.
#include "driver/dev/devbind.h"
#include "driver/dev/tests/fake_caller.h"
#include "driver/dev/tests/fake_vm.h"
#include "driver/dev/vtimer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Builds the block from raw bytes, so a moved field or changed padding shows up. Bytes 4 to 7, 01
// 00 00 10, read as 0x10000001, the VGA flag plus 1; the real-device part begins at byte 16.
TEST(DevbindTest, BlockLayoutIsLittleEndianAtTheDocumentedOffsets) {
    const std::uint8_t raw[28] = {0x05, 0, 0, 0, 0x01, 0, 0, 0x10, 0x00, 0x20, 0, 0, 0, 0, 0, 0,
                                  0xEF, 0xEF, 0xFE, 0xFE, 0x34, 0x12, 0, 0, 0x02, 0, 0, 0};
    dinit_block b;
    std::memcpy(&b, raw, sizeof b);
    EXPECT_EQ(b.task_id, 5u);
    EXPECT_EQ(b.flags, DINIT_DSP_VGA | 1u);
    EXPECT_EQ(b.config_addr, 0x2000u);
    EXPECT_EQ(b.ppi.ppi_magic, PPI_MAGIC);
    EXPECT_EQ(b.ppi.ppi_func, 0x1234u);
    EXPECT_EQ(b.ppi.ppi_data, 2u);
}

TEST(DevbindTest, WhichNodeServesWhichCode) {
    struct Case {
        dev_node node;
        std::uint32_t cmd;
        int want;
    };
    // Most nodes appear with codes they take and codes they refuse, to pin both sides of the
    // limit: the keyboard accepts 0xAF27 but not 0xAF28. Code 0x1203 passes on a serial port,
    // whereas the clock compares the whole value and refuses 0x1201.
    const Case cases[] = {
        {dev_node::clock, DINIT, 0},
        {dev_node::clock, QIOC_DISCONNECT, EINVAL},
        {dev_node::serial, QIOC_RECONNECT, 0},
        {dev_node::serial, 0x1203, 0}, // serial ports look at the low byte only
        {dev_node::clock, 0x1201, EINVAL},
        {dev_node::serial, DEVINFO, 0},
        {dev_node::ems, DEVINFO, 0},
        {dev_node::mouse, DEVINFO, 0},
        {dev_node::keyboard, DEVINFO, EINVAL},
        {dev_node::display, DEVINFO, EINVAL},
        {dev_node::ems, QIOC_GETPPIFUNC, 0},
        {dev_node::serial_hook, GETKBPPIFUNC, 0},
        {dev_node::console_hook, 0xAF1E, 0},
        {dev_node::display, 0xAF23, EINVAL}, // sent to the console driver itself
        {dev_node::keyboard, 0xAF23, EINVAL},
        {dev_node::cmos, QIOC_GETCMOS, 0},
        {dev_node::cmos, DINIT, EINVAL},
        {dev_node::mouse, 0xAF1C, 0},
        {dev_node::display, SCRN_SW_DONE, 0},
        {dev_node::keyboard, 0xAF27, 0},
        {dev_node::keyboard, 0xAF28, EINVAL},
        {dev_node::stream_kbd, DINIT, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(devioctl_check(c.node, c.cmd), c.want) << static_cast<int>(c.node) << " " << std::hex << c.cmd;
}

TEST(DevbindTest, RealDevicePart) {
    struct Case {
        std::uint32_t magic, func;
        int want;
        bool present;
    };
    // Magic 0 means no real device and succeeds. Otherwise both the right magic and a nonzero
    // function are needed.
    const Case cases[] = {
        {0, 0, 0, false},
        {PPI_MAGIC, 0x10, 0, true},
        {PPI_MAGIC, 0, EINVAL, false},
        {1, 0x10, EINVAL, false},
        {0xFFFFFFFF, 0, EINVAL, false},
    };
    for (const Case& c : cases) {
        dinit_block b{};
        b.ppi.ppi_magic = c.magic;
        b.ppi.ppi_func = c.func;
        // Starts as the opposite of the expected answer, so a call that succeeds without setting
        // it fails the test.
        bool present = !c.present;
        EXPECT_EQ(dinit_ppi(b, &present), c.want) << std::hex << c.magic;
        if (c.want == 0) {
            EXPECT_EQ(present, c.present);
        }
    }
}

// A registry that knows one handle, records the data of each call made to it and gives a settable
// answer. Any other handle returns false and leaves no record.
class registry final : public ppi_registry {
public:
    std::uint32_t known = 0x77;
    int answer = 1;
    std::vector<std::uint32_t> calls;
    bool call(std::uint32_t func, std::uint32_t data, int op, void*, int* out) override {
        if (func != known)
            return false;
        calls.push_back(data);
        EXPECT_EQ(op, 0);
        *out = answer;
        return true;
    }
};

TEST(DevbindTest, RealDeviceAttachGoesThroughTheRegistryOnly) {
    registry r;
    EXPECT_EQ(dinit_ppi_attach(r, ppistruct{PPI_MAGIC, 0x77, 3}, nullptr), 0);
    EXPECT_EQ(dinit_ppi_attach(r, ppistruct{PPI_MAGIC, 0x12345678, 3}, nullptr), ENOENT)
        << "a handle nobody registered is never called";
    // The handle is known and is called, but an answer of 0 still makes the attach fail with
    // ENOENT. The recorded data, 3 and 4, show that the unknown handle in between reached nothing.
    r.answer = 0;
    EXPECT_EQ(dinit_ppi_attach(r, ppistruct{PPI_MAGIC, 0x77, 4}, nullptr), ENOENT);
    EXPECT_EQ(r.calls, (std::vector<std::uint32_t>{3, 4}));
}

// The clock DINIT with the errno of each failure.
TEST(DevbindTest, ClockDinitErrnoTable) {
    struct Case {
        const char* name;
        std::uint32_t cmd;
        bool bad_address;
        std::uint32_t task_id;
        std::uint32_t caller_uid;
        std::size_t arena;
        int fill_table;
        std::uint32_t ppi_magic;
        int want;
    };
    // Each failing row differs from the first in one input, so its errno can come from that input
    // alone.
    const Case cases[] = {
        {"bound", DINIT, false, 3, 1000, 64 * 1024, 0, 0, 0},
        {"root binds any session", DINIT, false, 3, 0, 64 * 1024, 0, 0, 0},
        {"the clock ignores the real-device part", DINIT, false, 3, 1000, 64 * 1024, 0, 1, 0},
        {"other command", QIOC_GETCMOS, false, 3, 1000, 64 * 1024, 0, 0, EINVAL},
        {"bad address", DINIT, true, 3, 1000, 64 * 1024, 0, 0, EFAULT},
        {"no such task", DINIT, false, 4, 1000, 64 * 1024, 0, 0, ESRCH},
        {"another user's session", DINIT, false, 3, 1001, 64 * 1024, 0, 0, ESRCH},
        {"arena exhausted", DINIT, false, 3, 1000, 0, 0, 0, ENOMEM},
        {"range table full", DINIT, false, 3, 1000, 64 * 1024, 40, 0, ENFILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_vm vm;
        ASSERT_EQ(_M_add_default(&vm), 1);
        vpistr* other = _vxdi_alloc_vpistr(&vm);
        // One-port ranges from 0x800 upwards; 40 of them take 0x800 to 0x827 and leave no room for
        // the clock's own.
        for (int i = 0; i < c.fill_table; ++i) {
            io_range r{0x800u + i, 0x800u + i, other};
            _vxdi_add_vpi(&vm, &r);
        }
        // Set after the setup above, so the limit applies to the ioctl and not to the default
        // devices or the extra adapter.
        vm.arena_left = c.arena;
        sessions_of_fakes sessions;
        sessions.table[3] = {&vm, 1000};
        caller_memory mem;
        dinit_block b{};
        b.task_id = c.task_id;
        b.ppi.ppi_magic = c.ppi_magic;
        mem.put(b);
        dev_caller caller{4242, c.caller_uid, false};
        std::int64_t rval = -1;
        // 0x1000 lies below caller_memory::base, so copyin refuses it and the ioctl gives EFAULT.
        std::uint64_t addr = c.bad_address ? 0x1000 : caller_memory::base;
        EXPECT_EQ(_M_vclkioctl(caller, mem, sessions, c.cmd, addr, &rval), c.want);
        // find adds a reference and release drops one, so 0 must hold on the failure paths after
        // the lookup as well as on success.
        EXPECT_EQ(sessions.refs, 0) << "every reference taken is dropped";
        // Success has to show in the VM too: the timer exists and function 0xA02 is registered.
        // The preset -1 proves that rval was written.
        if (c.want == 0) {
            EXPECT_EQ(rval, 1);
            EXPECT_NE(vtimer_of(&vm), nullptr);
            EXPECT_NE(_M_get_dfunc(&vm, 0xA02), nullptr);
        }
    }
}

TEST(DevbindTest, DevinfoRecords) {
    devinfo_record rec;
    // Filled with 0xAA so that bytes the function leaves untouched are seen by the loop below.
    std::memset(&rec, 0xAA, sizeof rec);
    devinfo_ems(&rec, 0x2F8, 8);
    EXPECT_STREQ(rec.type, "EMS");
    EXPECT_STREQ(rec.info, "");
    EXPECT_STREQ(rec.resources, "port=0x2f8-0x2f9;msize=8M");
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&rec);
    // The resources text starts at offset 142, so the loop runs from its terminating zero to the
    // end of the record.
    for (std::size_t i = 142 + std::strlen(rec.resources); i < sizeof rec; ++i)
        ASSERT_EQ(raw[i], 0) << "unused bytes are zero at " << i;

    // The same record is used again, so the strings must replace the EMS ones. Port 0x3F8 gives a
    // range of eight ports, and the interrupt is printed as two hex digits.
    devinfo_serial(&rec, 1, 0x3F8, 4);
    EXPECT_STREQ(rec.type, "COM1");
    EXPECT_STREQ(rec.resources, "port=0x3f8-0x3ff;irq=0x04");
}

} // namespace
