// Guest paging in the test process: a session's record with a memory image
// of its own, guest page tables the test writes into it, the paging calls
// through the driver's call entry, the page walk behind the VM page-fault
// handler, posted faults, region contexts and their ager on the virtual
// clock.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_module.h"
#include "driver/core/klv_trap.h"
#include "driver/core/klv_vmspace.h"
#include "driver/dev/vpic.h"
#include "driver_fixture.h"
#include "klv/call_block.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t GUEST_MEMORY = 0x100000, SPARE = 0x100000, IMAGE_SIZE = 0x110000;
constexpr std::uint32_t PD = 0x10000, PT0 = 0x11000, PT1 = 0x12000;
constexpr std::uint32_t PAGE = 4096, ALIAS = 0xB1000000;
constexpr std::uint32_t P = 1, W = 2, U = 4, A = 0x20, D = 0x40;
constexpr int VM_IMAGE_FD = 41, VM_DRIVER_FD = 42;

// The CPU's page tables as the space feeds them: up to the alias.
struct recorded_ptes final : vki_pte_sink {
    std::map<std::uint32_t, std::uint32_t> pte;
    bool set_pte(std::uint32_t linear, std::uint32_t v) override
    {
        pte[linear] = v;
        return true;
    }
    void flush() override {}
    std::uint32_t linear_limit() const override { return ALIAS; }
};

struct WinPagingTest : DriverTest {
    vm86p* vm = nullptr;
    recorded_ptes cpu;
    std::uint8_t* image = nullptr;
    int fd = -1;
    void SetUp() override
    {
        DriverTest::SetUp();
        ksvc_clock_start(true);
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        ASSERT_EQ(driver_call(0, 0, 0), 0);
        ASSERT_NO_FATAL_FAILURE(map_test_image("winpg-test", IMAGE_SIZE, fd, image));
        vm->image_fd = fd;
        vm->image_base = image;
        vm->image_size = IMAGE_SIZE;
        vm->memimg[0] = VM_DRIVER_FD;
        vm->memimg[1] = VM_IMAGE_FD;
        vm->memimg[2] = GUEST_MEMORY;
        vm->memimg[12] = SPARE;
        vm->memimg[13] = IMAGE_SIZE;
        ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
        vki_space_sync(_M_vpg_space(vm), cpu, true);
        // The directory: 0-4 MB through PT0, 4-8 MB through PT1.
        set(PD + 0, PT0 | P | W | U);
        set(PD + 4, PT1 | P | W | U);
    }
    void TearDown() override
    {
        close_session_keeping_image(vm);
        ksvc_clock_stop();
        if (image)
            munmap(image, IMAGE_SIZE);
        if (fd >= 0)
            close(fd);
        DriverTest::TearDown();
    }
    void set(std::uint32_t at, std::uint32_t v) { std::memcpy(image + at, &v, 4); }
    std::uint32_t get(std::uint32_t at) const
    {
        std::uint32_t v;
        std::memcpy(&v, image + at, 4);
        return v;
    }
    // The table entry of a linear address in 0-8 MB.
    std::uint32_t pte_at(std::uint32_t lin) const { return (lin < 0x400000 ? PT0 : PT1) + ((lin >> 12) & 0x3FF) * 4; }
    vpg_info* info() const { return static_cast<vpg_info*>(vm->v_pginfo); }
    std::vector<std::uint32_t> ids(int region) const
    {
        std::vector<std::uint32_t> v;
        for (vpg_context* c = info() ? info()->ctx[region] : nullptr; c; c = c->next)
            v.push_back(c->id);
        return v;
    }
    bool seen(std::uint32_t lin, vki_pageinfo* out = nullptr)
    {
        vki_pageinfo pi{};
        bool r = vki_lookup(_M_vpg_space(vm), lin, &pi);
        if (out)
            *out = pi;
        return r;
    }
    std::uint64_t offset_at(std::uint32_t lin)
    {
        vki_pageinfo pi{};
        return seen(lin, &pi) ? pi.off : ~0ull;
    }
    bool writable(std::uint32_t lin)
    {
        vki_pageinfo pi{};
        return seen(lin, &pi) && (pi.prot & KPROT_W);
    }
    int fault(std::uint32_t lin, std::uint32_t err, int may_post = 1) { return _M_vpg_pgfault(vm, err, lin, may_post); }
    void paging_on(std::uint32_t id = 1) { ASSERT_EQ(driver_call(43, 1, id, PD), 0); }
    void take_posted() { vm->irbits &= ~IR_PGFAULT; }
};

TEST_F(WinPagingTest, PagingOnReplacesTheLinearMapWithRegionContextsAndOffRestoresIt)
{
    ASSERT_EQ(offset_at(0x5000), 0x5000u) << "the linear map before";
    vm->v_highvmbase = 0x123000;
    paging_on(5);
    EXPECT_TRUE(vm->v_modeflags & VMF_PAGING);
    EXPECT_EQ(vm->v_linctx, nullptr);
    EXPECT_FALSE(seen(0x5000)) << "nothing below the alias until the guest's tables are walked";
    EXPECT_EQ(offset_at(ALIAS + 0x5000), 0x5000u) << "the alias stays";
    EXPECT_EQ(ids(0), std::vector<std::uint32_t>{5});
    EXPECT_EQ(ids(1), std::vector<std::uint32_t>{5});
    EXPECT_EQ(ids(2), std::vector<std::uint32_t>{5});
    EXPECT_EQ(ids(3), (std::vector<std::uint32_t>{0, 5})) << "region 3's id waits behind id 0";

    // On again: only the directory changes.
    ASSERT_EQ(driver_call(43, 1, 9, PD + PAGE), 0);
    EXPECT_EQ(vm->v_wincr3, PD + PAGE);
    EXPECT_EQ(ids(1), std::vector<std::uint32_t>{5});

    ASSERT_EQ(driver_call(43, 0, 0, PD), 0);
    EXPECT_FALSE(vm->v_modeflags & VMF_PAGING);
    EXPECT_EQ(offset_at(0x5000), 0x5000u) << "the linear map is back";
    EXPECT_EQ(vm->v_highvmbase, 0u);
    EXPECT_TRUE(ids(1).empty());
    EXPECT_EQ(driver_call(43, 0, 0, PD), 0) << "off twice does nothing";
}

// The walk: accessed and dirty bits go to the guest's tables, a read maps
// read-only until the first write, a frame past RAM maps the spare page, and
// what the guest's tables refuse is posted to the guest.
TEST_F(WinPagingTest, TheWalkMapsWhatTheGuestsTablesSay)
{
    struct row {
        const char* what;
        std::uint32_t lin, pte, err, cr0;
        bool mapped, writable;
        std::uint64_t offset;
        std::uint32_t pte_after;  // the table entry afterwards
        std::uint32_t posted;     // the error code posted (mapped rows: none)
    };
    const row rows[] = {
        {"user read", 0x401000, 0x20000 | P | W | U, U, 0, true, false, 0x20000, 0x20000 | P | W | U | A, 0},
        {"user write", 0x402000, 0x21000 | P | W | U, U | W, 0, true, true, 0x21000, 0x21000 | P | W | U | A | D, 0},
        {"read of a dirty page", 0x403000, 0x22000 | P | W | U | D, U, 0, true, true, 0x22000,
         0x22000 | P | W | U | A | D, 0},
        {"frame past RAM", 0x404000, 0x105000 | P | W | U, U, 0, true, false, SPARE, 0x105000 | P | W | U | A, 0},
        {"not present", 0x405000, 0x23000, U | W, 0, false, false, 0, 0x23000, U | W},
        {"user at a supervisor page", 0x406000, 0x24000 | P | W, U, 0, false, false, 0, 0x24000 | P | W, P | U},
        {"user write, read-only", 0x407000, 0x25000 | P | U, U | W, 0, false, false, 0, 0x25000 | P | U, P | U | W},
        {"supervisor write, read-only", 0x408000, 0x26000 | P | U, W, 0, true, true, 0x26000,
         0x26000 | P | U | A | D, 0},
        {"supervisor write, read-only, WP", 0x409000, 0x27000 | P | U, W, 0x10000, false, false, 0, 0x27000 | P | U,
         P | W},
    };
    paging_on();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set(pte_at(r.lin), r.pte);
        vm->v_wincr0 = r.cr0;
        take_posted();
        EXPECT_EQ(fault(r.lin, r.err), 0);
        EXPECT_EQ(seen(r.lin), r.mapped);
        if (r.mapped) {
            EXPECT_EQ(writable(r.lin), r.writable);
            EXPECT_EQ(offset_at(r.lin), r.offset);
            EXPECT_FALSE(vm->irbits & IR_PGFAULT);
        } else {
            EXPECT_TRUE(vm->irbits & IR_PGFAULT);
            EXPECT_EQ(vm->v_wincr2, r.lin);
            EXPECT_EQ(vm->v_pferr, r.posted);
        }
        EXPECT_EQ(get(pte_at(r.lin)), r.pte_after);
    }
    EXPECT_EQ(get(PD + 4), PT1 | P | W | U | A) << "the directory entry is accessed";

    // Read-only until dirty: the first write faults again and sets the bit.
    take_posted();
    EXPECT_EQ(fault(0x401000, P | W | U), 0);
    EXPECT_TRUE(writable(0x401000));
    EXPECT_EQ(get(pte_at(0x401000)), 0x20000u | P | W | U | A | D);

    // A missing directory entry, and one naming a frame past the image.
    take_posted();
    EXPECT_EQ(fault(0x800000, U), 0);
    EXPECT_EQ(vm->v_pferr, U);
    set(PD + 8, 0x200000 | P);
    take_posted();
    EXPECT_EQ(fault(0x800000, U), 0);
    EXPECT_EQ(vm->v_pferr, U) << "not present";
    EXPECT_EQ(fault(0x409000, W, 0), -1) << "the driver's own access is not posted";
}

// With the tunable set, a page the host has mapped resolves a not-present
// fault before the guest's tables are asked.
TEST_F(WinPagingTest, TheHostMayResolveWhatItHasMapped)
{
    paging_on();
    ASSERT_EQ(_M_map_winpg(vm, 0x460000, 0x30000, 0, P | W | U), 0);  // the guest's tables lack it
    for (std::uint32_t tunable : {0u, 1u}) {
        SCOPED_TRACE(tunable);
        _M_vpg_do_uaddr_mapped = tunable;
        take_posted();
        EXPECT_EQ(fault(0x460000, U), 0);
        EXPECT_EQ((vm->irbits & IR_PGFAULT) != 0, tunable == 0) << "posted only when the walk decides";
    }
    _M_vpg_do_uaddr_mapped = 0;
}

TEST_F(WinPagingTest, ASecondFaultBeforeDeliveryIsLost)
{
    paging_on();
    console_capture con;
    EXPECT_EQ(fault(0x405000, U), 0);
    EXPECT_EQ(fault(0x406000, U | W), 0);
    EXPECT_EQ(vm->v_wincr2, 0x405000u) << "the first one stays pending";
    EXPECT_EQ(vm->v_pferr, U);
    EXPECT_NE(con.text().find("_M_win_pgfault- lost fault addr 406000, err = 6, prevaddr 405000, preverr 4"),
              std::string::npos)
        << con.text();
}

// Calls 52 and 53 switch the regions' active contexts; the pages of other
// contexts stay mapped, and a context unused for two ager periods goes.
TEST_F(WinPagingTest, ContextSwitchesKeepOtherContextsUntilTheyAge)
{
    paging_on(1);
    set(pte_at(0x401000), 0x20000 | P | W | U);
    ASSERT_EQ(fault(0x401000, U), 0);
    ASSERT_TRUE(seen(0x401000));

    ASSERT_EQ(driver_call(52, 2, 7), 0);
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(ids(3), (std::vector<std::uint32_t>{7, 0, 1}));
    EXPECT_FALSE(seen(0x401000)) << "context 2 has not seen the page";
    EXPECT_TRUE(info()->flags & VPG_AGER_ARMED);

    ASSERT_EQ(driver_call(52, 1, 7), 0);
    EXPECT_TRUE(seen(0x401000)) << "context 1 kept its page";

    // VM switch: region 0, and the first page of region 3 goes.
    ASSERT_EQ(_M_map_winpg(vm, 0xAF800000, 0x30000, 0, P | W | U), 0);
    ASSERT_TRUE(seen(0xAF800000));
    ASSERT_EQ(driver_call(53, 4), 0);
    EXPECT_EQ(ids(0), (std::vector<std::uint32_t>{4, 1}));
    EXPECT_FALSE(seen(0xAF800000));

    // Context 2 of region 1 (and 0, 1 of region 3, 1 of region 0) are
    // inactive now: marked after one period, gone after the second.
    ksvc_clock_advance(VPG_AGER_MS * HZ / 1000);
    ASSERT_TRUE(vm->irbits & IR_AGER);
    vm->irbits &= ~IR_AGER;
    _M_vpg_ager_process(vm);
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{1, 2})) << "marked, not gone";
    ksvc_clock_advance(VPG_AGER_MS * HZ / 1000);
    ASSERT_TRUE(vm->irbits & IR_AGER);
    vm->irbits &= ~IR_AGER;
    _M_vpg_ager_process(vm);
    EXPECT_EQ(ids(1), std::vector<std::uint32_t>{1});
    EXPECT_EQ(ids(3), std::vector<std::uint32_t>{7});
    EXPECT_EQ(ids(0), std::vector<std::uint32_t>{4});
    EXPECT_FALSE(info()->flags & VPG_AGER_ARMED) << "nothing left to age";

    // Switching back to an aged-out id makes a fresh, empty context.
    ASSERT_EQ(driver_call(52, 2, 7), 0);
    ASSERT_EQ(driver_call(52, 1, 7), 0);
    EXPECT_TRUE(seen(0x401000)) << "the active context was never aged";
    ASSERT_EQ(driver_call(52, 3, 7), 0);
    EXPECT_FALSE(seen(0x401000));
}

TEST_F(WinPagingTest, ContextExitsNeverDeleteTheRunningContext)
{
    paging_on(1);
    ASSERT_EQ(driver_call(53, 2), 0);  // region 0: 2 running, 1 behind
    console_capture con;
    EXPECT_EQ(driver_call(29, 2), ENOENT) << "the running VM context";
    EXPECT_NE(con.text().find("deleting currently running context!"), std::string::npos);
    EXPECT_EQ(ids(0), (std::vector<std::uint32_t>{2, 1})) << "nothing freed";
    EXPECT_EQ(driver_call(29, 1), 0);
    EXPECT_EQ(ids(0), std::vector<std::uint32_t>{2});
    EXPECT_EQ(driver_call(29, 1), ENOENT);

    ASSERT_EQ(driver_call(52, 3, 3), 0);
    EXPECT_EQ(driver_call(14, 1), 0);
    EXPECT_EQ(ids(1), std::vector<std::uint32_t>{3});
    EXPECT_EQ(ids(3), (std::vector<std::uint32_t>{3, 0}));
    EXPECT_EQ(driver_call(14, 99), 0) << "an unknown id is no error";
}

// Call 42: the guest's own page-table loads.
TEST_F(WinPagingTest, LoadPtesMapsUnmapsAndRefuses)
{
    paging_on(1);
    void* p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* list = static_cast<std::uint32_t*>(p);
    const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
    auto load = [&](std::vector<std::uint32_t> pairs, std::uint32_t count, std::uint32_t selector = 0) {
        if (!pairs.empty())
            std::memcpy(list, pairs.data(), pairs.size() * 4);
        return driver_call(42, at, count, selector);
    };
    // Six present pages at 0x410000.
    std::vector<std::uint32_t> six;
    for (std::uint32_t i = 0; i < 6; ++i) {
        six.push_back(0x410000 + i * PAGE);
        six.push_back((0x40000 + i * PAGE) | P | W | U);
    }
    ASSERT_EQ(load(six, 6), 0);
    EXPECT_EQ(offset_at(0x412000), 0x42000u);
    EXPECT_TRUE(writable(0x412000));

    EXPECT_EQ(load({0x410000, 0}, 1), 0) << "one page";
    EXPECT_FALSE(seen(0x410000));
    EXPECT_TRUE(seen(0x411000));
    EXPECT_EQ(load({0x411003, 0}, 1), 0) << "three pages from the low bits";
    EXPECT_FALSE(seen(0x411000));
    EXPECT_FALSE(seen(0x413000));
    EXPECT_TRUE(seen(0x414000));
    EXPECT_EQ(load({0x414000, 2u << 12}, 1), 0) << "the count in the upper bits";
    EXPECT_FALSE(seen(0x415000));

    struct row {
        const char* what;
        std::vector<std::uint32_t> pairs;
        std::uint32_t count;
        int err;
    } const bad[] = {
        {"count 0", {}, 0, EINVAL},
        {"count -2", {}, 0xFFFFFFFEu, EINVAL},
        {"a count past the address space", {}, 0x10000000u, EINVAL},
        {"an address at the alias", {ALIAS, 0x1000 | P}, 1, EINVAL},
        {"a frame at the image's end", {0x420000, IMAGE_SIZE | P}, 1, EINVAL},
    };
    for (const row& r : bad) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(load(r.pairs, r.count), r.err);
    }
    EXPECT_EQ(driver_call(42, 0x10, 2, 0), EFAULT) << "an unreadable list";
    EXPECT_EQ(load({0x420000, 0x104000 | P | U}, 1), 0) << "past RAM but inside the image";
    EXPECT_EQ(offset_at(0x420000), SPARE);

    // Stops at the first error.
    EXPECT_EQ(load({0x421000, 0x50000 | P | U, ALIAS, 0, 0x422000, 0x51000 | P | U}, 3), EINVAL);
    EXPECT_TRUE(seen(0x421000));
    EXPECT_FALSE(seen(0x422000));

    // A selector naming another id maps into that context, made behind the active one.
    EXPECT_EQ(load({0x430000, 0x52000 | P | U}, 1, 8), 0);
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{1, 8}));
    EXPECT_FALSE(seen(0x430000));
    ASSERT_EQ(driver_call(52, 8, 0), 0);
    EXPECT_TRUE(seen(0x430000));

    // A null list with count -1 flushes the active contexts.
    EXPECT_EQ(driver_call(42, 0, 0xFFFFFFFFu, 0), 0);
    EXPECT_FALSE(seen(0x430000));
    ASSERT_EQ(driver_call(52, 1, 0), 0);
    EXPECT_TRUE(seen(0x421000)) << "only the active contexts were flushed";
    EXPECT_EQ(_M_flush_win_tlb(vm, 2), 0);
    EXPECT_FALSE(seen(0x421000));
    munmap(p, PAGE);
}

TEST_F(WinPagingTest, AddressesAndFaultsOfTheDriversOwnAccesses)
{
    paging_on();
    set(pte_at(0x401000), 0x20000 | P | W | U);
    set(pte_at(0x402000), 0x21000 | P | U);
    std::uint32_t out[4] = {};
    EXPECT_EQ(_M_win_vir2phys(vm, 0x401800, 0x1000, out, 4), 2);
    EXPECT_EQ(out[0], ALIAS + 0x20000);
    EXPECT_EQ(out[1], ALIAS + 0x21000);
    EXPECT_EQ(_M_win_vir2phys(vm, 0x401800, 0x1000, out, 1), -1) << "more pages than room";
    EXPECT_EQ(_M_win_vir2phys(vm, 0x402800, 0x1000, out, 4), -1) << "a page not present";
    EXPECT_EQ(_M_win_vir2phys(vm, 0x401000, 0, out, 4), -1);

    // The monitor's failed access spans two pages: the second is read-only.
    EXPECT_EQ(_M_vpg_pgflt_to_win(vm, 0x401FFE, 4, 1, 0), 0);
    EXPECT_EQ(vm->v_wincr2, 0x402000u);
    EXPECT_EQ(vm->v_pferr, P | W | U);
    take_posted();
    EXPECT_EQ(_M_vpg_pgflt_to_win(vm, 0x401FFE, 4, 0, 0), -1) << "a read finds no fault";
    EXPECT_EQ(_M_vpg_pgflt_to_win(vm, 0x403000, 1, 0, 1), 0);
    EXPECT_EQ(vm->v_pferr, 0u) << "not present, supervisor read";

    // The driver's guarded reads fault pages in through the walk.
    std::memcpy(image + 0x20010, "guest", 5);
    char buf[6] = {};
    ASSERT_TRUE(klv_vm_linear_read(vm, 0x401010, buf, 5));
    EXPECT_STREQ(buf, "guest");
    EXPECT_FALSE(klv_vm_linear_read(vm, 0x403000, buf, 1)) << "not present: no fault posted for the driver";

    // Made read-only: gone from every context until walked again.
    ASSERT_TRUE(seen(0x401000));
    EXPECT_EQ(_M_protect(vm, 0x401000, PAGE, KPROT_R), 0);
    EXPECT_FALSE(seen(0x401000));
    int err = 0;
    EXPECT_EQ(_M_mmap(vm, 0x401000, PAGE, KPROT_R, KMAP_SHARED_FIXED, VM_IMAGE_FD, 0, &err), VKI_FAILED)
        << "no context below the alias while paging is on";
    EXPECT_EQ(err, ESRCH);
}

// Supervisor pages: reachable from every guest level the CPU runs, so they
// leave the contexts when the guest goes to its level 3.
TEST_F(WinPagingTest, SupervisorPagesLeaveWhenTheGuestEntersLevelThree)
{
    paging_on();
    set(pte_at(0x401000), 0x20000 | P | W);
    set(pte_at(0x402000), 0x21000 | P | W | U);
    ASSERT_EQ(fault(0x401000, 0), 0);
    ASSERT_EQ(fault(0x402000, U), 0);
    ASSERT_TRUE(seen(0x401000));
    _M_vpg_enter_user_level(vm);
    EXPECT_FALSE(seen(0x401000));
    EXPECT_TRUE(seen(0x402000));
    take_posted();
    EXPECT_EQ(fault(0x401000, U), 0);
    EXPECT_EQ(vm->v_pferr, P | U) << "level 3 meets the protection fault";
}

// The LDT's pages stay read-only while its table is current: with writes
// allowed one instruction goes through (page writable, single step) and the
// table is taken again after it; otherwise a write is the LDT write event.
TEST_F(WinPagingTest, WritesToTheLdtPagesAreSteppedOrBecomeAnEvent)
{
    const std::uint32_t saved = _M_ldt_aflag;
    paging_on();
    // The guest's LDT at linear 0x440000, physical 0x60000.
    set(pte_at(0x440000), 0x60000 | P | W | U);
    const std::uint64_t code = 0x00CFFA000000FFFFull, data_dpl1 = 0x00CFB2000000FFFFull;
    std::memcpy(image + 0x60008, &code, 8);
    ASSERT_EQ(driver_call(40, 0x440000, 23, 0), 0);
    auto write_fault = [&](trap_frame& f) {
        f = trap_frame{};
        f.tf_trapno = 14;
        f.tf_err = P | W | U;
        f.tf_cs = 0x0F;
        f.tf_eflags = 0x202;
        vm->cpu_fault_addr = 0x440010;
        char why[200] = {};
        return klv_dispatch_trap(vm, f, why, sizeof why);
    };
    for (std::uint32_t aflag : {1u, 2u}) {
        SCOPED_TRACE(aflag);
        _M_ldt_aflag = aflag;
        ASSERT_EQ(_M_flush_win_tlb(vm, 2), 0);
        vm->irbits &= ~(IR_INT21 | IR_PGFAULT);
        ASSERT_EQ(fault(0x440010, U | W), 0) << "not present: mapped, the write tried again";
        EXPECT_TRUE(seen(0x440000));
        EXPECT_FALSE(writable(0x440000)) << "the LDT's page is read-only";
        trap_frame f;
        ASSERT_EQ(write_fault(f), klv_trap_action::resume);
        if (aflag == 1) {
            EXPECT_TRUE(vm->irbits & IR_INT21);
            EXPECT_EQ(vm->v_ldtwaddr, 0x440010u);
            EXPECT_FALSE(vm->irbits & IR_PGFAULT);
            EXPECT_FALSE(writable(0x440000));
            EXPECT_EQ(fault(0x440010, P | W, 0), -1) << "not posted for the driver";
            continue;
        }
        EXPECT_FALSE(vm->irbits & (IR_INT21 | IR_PGFAULT));
        EXPECT_TRUE(writable(0x440000)) << "for one instruction";
        EXPECT_TRUE(f.tf_eflags & 0x100) << "run with TF";
        // The guest's write, then the debug trap after it.
        std::memcpy(image + 0x60010, &data_dpl1, 8);
        f.tf_trapno = 1;
        f.tf_err = 0;
        char why[200] = {};
        ASSERT_EQ(klv_dispatch_trap(vm, f, why, sizeof why), klv_trap_action::resume) << why;
        EXPECT_FALSE(f.tf_eflags & 0x100);
        EXPECT_FALSE(writable(0x440000));
        EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x17), 1) << "the written descriptor is in the table";
    }
    _M_ldt_aflag = saved;
}

} // namespace

namespace {

// Page faults of the guest's protected-mode code through the trap
// dispatcher: the guest's level of its code segment (not the CPU's, which
// is always 3) decides whether the access is a user one.
TEST_F(WinPagingTest, GuestCodesPageFaultsTakeTheGuestsLevel)
{
    paging_on();
    set(pte_at(0x440000), 0x60000 | P | W | U);
    const std::uint64_t code_dpl1 = 0x00CFBA000000FFFFull, code_dpl3 = 0x00CFFA000000FFFFull;
    std::memcpy(image + 0x60008, &code_dpl1, 8);
    std::memcpy(image + 0x60010, &code_dpl3, 8);
    ASSERT_EQ(driver_call(40, 0x440000, 23, 0), 0);
    set(pte_at(0x450000), 0x70000 | P | W);  // a supervisor page
    struct row {
        const char* what;
        std::uint16_t cs;
        bool mapped;
    } const rows[] = {{"level 3", 0x17, false}, {"level 1", 0x0F, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        _M_vpg_enter_user_level(vm);
        take_posted();
        trap_frame f{};
        f.tf_trapno = 14;
        f.tf_err = U;  // a read at the CPU's level 3
        f.tf_cs = r.cs | 3;
        f.tf_eip = 0x1000;
        f.tf_eflags = 0x202;
        vm->cpu_fault_addr = 0x450000;
        char why[200] = {};
        EXPECT_EQ(klv_dispatch_trap(vm, f, why, sizeof why), klv_trap_action::resume) << why;
        EXPECT_EQ(seen(0x450000), r.mapped);
        EXPECT_EQ((vm->irbits & IR_PGFAULT) != 0, !r.mapped) << "posted for the guest";
        if (!r.mapped) {
            EXPECT_EQ(vm->v_pferr, P | U);
        }
    }
}

} // namespace

namespace {

// The emulator's own accesses to guest memory under guest paging fault in
// through the guest's tables as its supervisor; what they do not map stays
// the emulator's own fault.
TEST_F(WinPagingTest, TheEmulatorsAccessesFaultInThroughTheGuestsTables)
{
    paging_on();
    vm->em_cs = 0x1F;
    set(pte_at(0x450000), 0x70000 | P | W);  // a supervisor page
    for (std::uint32_t lin : {0x450000u, 0x451000u}) {
        SCOPED_TRACE(lin);
        trap_frame f{};
        f.tf_trapno = 14;
        f.tf_err = U | W;
        f.tf_cs = 0x1F;
        f.tf_eip = 0x5E000100;
        f.tf_eflags = 0x202;
        vm->cpu_fault_addr = lin;
        char why[200] = {};
        const bool mapped = lin == 0x450000;
        EXPECT_EQ(klv_dispatch_trap(vm, f, why, sizeof why),
                  mapped ? klv_trap_action::resume : klv_trap_action::end_vm)
            << why;
        EXPECT_EQ(writable(lin), mapped);
        EXPECT_FALSE(vm->irbits & IR_PGFAULT) << "nothing is posted for the guest";
    }
    EXPECT_EQ(get(pte_at(0x450000)), 0x70000u | P | W | A | D);
}

} // namespace

// A line held back until the guest's handler returns is let go by either
// switch: the return address it waits for belongs to the context left.
TEST_F(WinPagingTest, SwitchesReleaseTheLinesHeldBackForTheGuestsHandler)
{
    ASSERT_EQ(driver_call(5, 0), 0) << "the VM process's devices";
    vm_hooks* h = vm->hooks;
    ASSERT_NE(h->dev().v8259_vptr, nullptr);
    paging_on(1);
    struct {
        const char* what;
        std::uint32_t code, a1, a2;
    } cases[] = {
        {"context switch", 52, 2, 7},
        {"VM switch", 53, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vm_regs timer{}, disk{};
        timer.cs = 0x1000;
        timer.eip = 0x10;
        timer.eflags = VMR_VM;
        disk = timer;
        disk.eip = 0x20;
        _M_set_hwints_retaddr(h, &timer, 0);
        _M_set_hwints_retaddr(h, &disk, 14);
        ASSERT_TRUE(vm->irbits & IR_REENABLE);
        ASSERT_EQ(h->dev().num_addr, 2u);

        ASSERT_EQ(driver_call(c.code, c.a1, c.a2), 0);
        EXPECT_FALSE(vm->irbits & IR_REENABLE);
        EXPECT_EQ(h->dev().num_addr, 0u);
        _M_reenable_ints(h, &timer);
        EXPECT_EQ(h->dev().num_addr, 0u) << "nothing left waiting for the handler's return";
    }
    // Nothing held back: the switch leaves the controller alone.
    ASSERT_EQ(driver_call(52, 1, 7), 0);
    EXPECT_FALSE(vm->irbits & IR_REENABLE);
}
