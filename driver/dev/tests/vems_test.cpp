// The EMS boards on a fake VM: geometry and DEVINFO by minor, the size check
// against the bound VM, the page registers' remaps and their refusals.
#include "driver/dev/vems.h"
#include "driver/dev/tests/fake_caller.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {

// Drives the EMS boards through the two paths a real machine would use: control codes go straight
// to _M_vemsioctl, and port accesses go to the handler that _M_lookup_vpi finds. A DINIT must bind
// a board before its ports answer. Page-register writes are judged by their return value, by
// reading the register back and by the list of maps the fake VM records. The fixture's VM, caller
// memory and session table are shared by the helpers, so a test sets the VM's EMS size before it
// binds.
constexpr std::uint32_t TASK = 5, OWNER = 1000;
// Control calls take these full addresses, but get_at takes an offset from the base, which is why
// the tests pass INFO - BLOCK.
constexpr std::uint64_t BLOCK = caller_memory::base, INFO = caller_memory::base + 64;
using maps = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

class VemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(_M_add_default(&vm), 1);
        sessions.table[TASK] = {&vm, OWNER};
    }
    int ioctl(std::uint32_t cmd, int board, std::uint64_t arg = BLOCK) {
        // Cleared before the call, so a later check for 1 proves that this call stored it.
        rval = 0;
        return _M_vemsioctl(caller, mem, sessions, cmd, arg, board, &rval);
    }
    int dinit(int board) {
        dinit_block b{};
        b.task_id = TASK;
        mem.put(b);
        return ioctl(DINIT, board);
    }
    // One access through the device at the port, as the monitor hands it.
    int access(std::uint32_t type, std::uint32_t port, std::uint32_t* value, std::uint32_t size = 2) {
        vpi_request r{type, reinterpret_cast<std::uintptr_t>(value), port, size, 1, 0, nullptr, &vm};
        // The device comes from the port alone, so the helpers also reach boards by their high
        // port aliases such as 0x8218.
        r.device = _M_lookup_vpi(&vm, port);
        // Three results stay apart: -1 when no device owns the port, 0 when the handler refuses, 1
        // when it accepts.
        return r.device ? r.device->handler(&r, nullptr) : -1;
    }
    std::uint32_t in(std::uint32_t port, std::uint32_t size = 2) {
        std::uint32_t v = 0;
        EXPECT_EQ(access(VPI_IN, port, &v, size), 1);
        return v;
    }
    // The result is returned unchecked, unlike in(), because several tests expect a refusal.
    int out(std::uint32_t port, std::uint32_t v) { return access(VPI_OUT, port, &v); }

    fake_vm vm;
    caller_memory mem;
    sessions_of_fakes sessions;
    dev_caller caller{4242, OWNER, false};
    std::int64_t rval = 0;
};

// The low three bits of the minor pick the port base and the rest pick the size in steps of 64
// pages. Minor 25 is 8 * 3 + 1, so it has base 1 (0x218) and (3 + 1) * 64 = 256 pages, shown as
// 4M.
TEST_F(VemsTest, GeometryAndDevinfoByMinor) {
    struct {
        int board;
        std::uint32_t base, pages;
        const char* resources;
    } cases[] = {
        {0, 0x208, 64, "port=0x208-0x209;msize=1M"},
        {63, 0x2F8, 512, "port=0x2f8-0x2f9;msize=8M"},
        {8 * 3 + 1, 0x218, 256, "port=0x218-0x219;msize=4M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        EXPECT_EQ(vems_base(c.board), c.base);
        EXPECT_EQ(vems_pages(c.board), c.pages);
        ASSERT_EQ(ioctl(DEVINFO, c.board, INFO), 0);
        EXPECT_EQ(rval, 1);
        auto rec = mem.get_at<devinfo_record>(INFO - BLOCK);
        EXPECT_STREQ(rec.type, "EMS");
        EXPECT_STREQ(rec.info, "");
        EXPECT_STREQ(rec.resources, c.resources);
    }
    EXPECT_EQ(ioctl(DEVINFO, 0, 0), EFAULT);
    // A zero argument succeeds here, although the same argument makes DEVINFO fail just above.
    EXPECT_EQ(ioctl(QIOC_GETPPIFUNC, 0, 0), 0);
    EXPECT_EQ(rval, 1);
    EXPECT_EQ(ioctl(DEVINFO & 0xFF, 0, INFO), EINVAL) << "EMS boards compare the whole code";
}

TEST_F(VemsTest, DinitErrors) {
    // 64 pages make 1 MB, while minor 8 is a board of 128 pages, so the size check must refuse it.
    vm.ems_bytes = 64 * VEMS_PAGE;
    EXPECT_EQ(dinit(1 << 3), EINVAL) << "a 2 MB board in a session with 1 MB of EMS";
    dinit_block b{};
    b.task_id = 77;
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT, 0), EBADF);
    EXPECT_EQ(ioctl(DINIT, 0, 0), EFAULT);
    EXPECT_EQ(dinit(0), 0) << "the bound VM's size decides, not the caller's (no VM here)";
    EXPECT_EQ(rval, 1);
    // Successful and failed binds alike must give back the session reference they took.
    EXPECT_EQ(sessions.refs, 0);
    // Minor 1 is a 1 MB board and passes the size check, so the empty arena is what makes this
    // bind fail.
    vm.arena_left = 0;
    EXPECT_EQ(dinit(1), ENOMEM);
}

// The top two bits of the port choose one of four page registers: 0x218, 0x4218, 0x8218 and 0xC218
// are registers 0 to 3. A frame is 16 KB, so frame 54 starts at 54 * 0x4000 = 0xD8000.
TEST_F(VemsTest, PageRegistersRemapFrames) {
    vm.ems_bytes = 256 * VEMS_PAGE;
    ASSERT_EQ(dinit(8 * 3 + 1), 0); // 4 MB at 0x218
    EXPECT_EQ(in(0x219), 256u) << "B + 1 gives the page count";
    EXPECT_EQ(in(0x8218), 0xFFFFu) << "no page yet";

    EXPECT_EQ(out(0x8218, 5), 1);
    EXPECT_EQ(vm.ems_maps, (maps{{54, 5}})) << "register 2 with frame base 52 is frame 54 (0xD8000)";
    EXPECT_EQ(out(0x8218, 5), 1);
    EXPECT_EQ(vm.ems_maps.size(), 1u) << "the same page again changes nothing";
    EXPECT_EQ(in(0x8218), 5u);
    EXPECT_EQ(out(0x8218, 0xFFFF), 1);
    EXPECT_EQ(vm.ems_maps.back(), std::make_pair(54u, VEMS_NONE)) << "0xFFFF shows the window";

    // 255 is the last page of a 256-page board, which puts the limit exactly between this write
    // and the next.
    EXPECT_EQ(out(0x218, 255), 1);
    EXPECT_EQ(out(0x218, 256), 0) << "a page past the board is refused";
    EXPECT_EQ(in(0x218), 255u) << "and the register keeps its value";
    vm.ems_map_fails = true;
    EXPECT_EQ(out(0xC218, 7), 0);
    EXPECT_EQ(in(0xC218), 0xFFFFu) << "a failed remap leaves the map alone";
    vm.ems_map_fails = false;

    // The marker in the upper half must survive while the lower half takes page 255 as 0x00FF,
    // even though the access size is one byte.
    std::uint32_t v = 0xAAAA0000;
    ASSERT_EQ(access(VPI_IN, 0x218, &v, 1), 1);
    EXPECT_EQ(v, 0xAAAA00FFu) << "a byte IN stores 16 bits";
}

// The map covers frames 0 to 63. With base 62, register 1 lands on frame 63 and is mapped, while
// register 2 would be frame 64. That write is still accepted with 1, but it leaves no map and
// reads back as 0xFFFF.
TEST_F(VemsTest, RegistersPastTheMapShowNothingAndMapNothing) {
    vm.ems_bytes = 64 * VEMS_PAGE;
    ASSERT_EQ(dinit(0), 0);
    EXPECT_EQ(out(0x209, 62), 1); // frame base 62: registers 2 and 3 fall past the map
    EXPECT_EQ(out(0x4208, 1), 1);
    EXPECT_EQ(vm.ems_maps, (maps{{63, 1}}));
    EXPECT_EQ(out(0x8208, 2), 1);
    EXPECT_EQ(in(0x8208), 0xFFFFu);
    EXPECT_EQ(vm.ems_maps.size(), 1u) << "nothing is mapped at a guest-chosen address";
}

} // namespace
