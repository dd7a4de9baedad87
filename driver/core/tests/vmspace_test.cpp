// The VM's address space in the test process: a session's record with a
// memory image of its own (a memfd), its contexts, the mapping calls, device
// memory, modification tracking, guarded accesses and what reaches the CPU's
// page tables.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_module.h"
#include "driver/core/klv_trap.h"
#include "driver/core/klv_vmspace.h"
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

int klvmmap(int minor, std::uint64_t off, int prot, int* fd, std::int64_t* fdoff);

namespace {

constexpr std::uint32_t IMAGE_SIZE = 0x110000, GUEST_MEMORY = 0x100000;
constexpr int VM_IMAGE_FD = 41, VM_DRIVER_FD = 42;  // the VM process's own descriptor numbers
constexpr std::uint32_t ALIAS = 0xB1000000, PAGE = 4096;

// The CPU's page tables as the space feeds them.
struct recorded_ptes final : vki_pte_sink {
    std::map<std::uint32_t, std::uint32_t> pte;
    int flushes = 0;
    bool set_pte(std::uint32_t linear, std::uint32_t v) override
    {
        pte[linear] = v;
        return true;
    }
    void flush() override { ++flushes; }
    std::uint32_t linear_limit() const override { return 0x40000000; }
};

struct VmSpaceTest : DriverTest {
    vm86p* vm = nullptr;
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        ASSERT_NO_FATAL_FAILURE(give_test_image(vm, "vmspace-test", IMAGE_SIZE));
        vm->memimg[0] = VM_DRIVER_FD;
        vm->memimg[1] = VM_IMAGE_FD;
        vm->memimg[2] = GUEST_MEMORY;
    }
    void TearDown() override
    {
        _vxdi_release_vm86p(vm);
        _M_task_close(0);
        DriverTest::TearDown();
    }

    vki_space* space() { return static_cast<vki_space*>(vm->aspace); }
    bool seen(std::uint32_t lin, vki_pageinfo* out = nullptr)
    {
        vki_pageinfo pi;
        bool r = vki_lookup(_M_vpg_space(vm), lin, &pi);
        if (out)
            *out = pi;
        return r;
    }
    std::uint64_t image_offset_at(std::uint32_t lin)
    {
        vki_pageinfo pi{};
        if (!seen(lin, &pi) || pi.file != vki_file::image)
            return ~0ull;
        return pi.off;
    }
    bool writable(std::uint32_t lin)
    {
        vki_pageinfo pi{};
        return seen(lin, &pi) && (pi.prot & KPROT_W);
    }
    std::uint32_t map_at(std::uint32_t addr, std::int32_t off, int* err, int fd = VM_IMAGE_FD)
    {
        return _M_mmap(vm, addr, 2 * PAGE, KPROT_R | KPROT_W, KMAP_SHARED_FIXED, fd, off, err);
    }
};

// Without contexts the mapping calls act on the process's own mappings;
// with them, alias addresses take the alias context and lower ones the
// linear context while paging is off, and none while it is on.
TEST_F(VmSpaceTest, MmapAndMunmapChooseTheirContext)
{
    struct row {
        const char* what;
        bool contexts, paging;
        std::uint32_t addr;
        int fd;
        std::int32_t off;
        int err;                // 0: mapped
        bool in_context;        // the mapping goes when the contexts are unloaded
        const char* message;    // of a failed map, then of the unmap
    } rows[] = {
        {"process, below the alias", false, false, 0x100000, VM_IMAGE_FD, 0x2000, 0, false, nullptr},
        {"linear context", true, false, 0x100000, VM_IMAGE_FD, 0x2000, 0, true, nullptr},
        {"alias context", true, false, ALIAS + 0x3000, VM_IMAGE_FD, 0x5000, 0, true, nullptr},
        {"alias context with paging on", true, true, ALIAS + 0x3000, VM_IMAGE_FD, 0x5000, 0, true, nullptr},
        {"no context with paging on", true, true, 0x100000, VM_IMAGE_FD, 0x2000, ESRCH, false,
         "Kelvo: _M_mmap: No context: addr 100000\n"},
        {"not one of the VM's descriptors", true, false, 0x100000, 7, 0, EBADF, false, nullptr},
        {"negative offset, sign-extended", true, false, 0x100000, VM_IMAGE_FD, -4096, EINVAL, false, nullptr},
        {"beyond the image", true, false, 0x100000, VM_IMAGE_FD, IMAGE_SIZE, ENXIO, false, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.contexts) {
            ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
        }
        if (r.paging)
            vm->v_modeflags |= VMF_PAGING;
        console_capture con;
        int err = 0;
        std::uint32_t got = map_at(r.addr, r.off, &err, r.fd);
        if (r.err) {
            EXPECT_EQ(got, VKI_FAILED);
            EXPECT_EQ(err, r.err);
        } else {
            EXPECT_EQ(got, r.addr);
            EXPECT_EQ(image_offset_at(r.addr + PAGE), std::uint64_t(r.off) + PAGE);
            vki_pageinfo pi{};
            ASSERT_TRUE(seen(r.addr, &pi));
            EXPECT_EQ(pi.prot, KPROT_R | KPROT_W | KPROT_U) << "a process's mapping is its own";
            vki_load_context(space(), nullptr, 0);
            EXPECT_EQ(seen(r.addr), !r.in_context);
            if (r.contexts) {
                vki_context* set[2] = {static_cast<vki_context*>(vm->v_linctx),
                                       static_cast<vki_context*>(vm->v_vmemctx)};
                vki_load_context(space(), set, 2);
            }
            EXPECT_EQ(_M_munmap(vm, r.addr, 2 * PAGE), 0);
            EXPECT_FALSE(r.addr >= ALIAS ? image_offset_at(r.addr) == std::uint64_t(r.off) : seen(r.addr));
        }
        if (r.message) {
            EXPECT_NE(con.text().find(r.message), std::string::npos) << con.text();
            EXPECT_EQ(_M_munmap(vm, r.addr, PAGE), ESRCH);
            EXPECT_NE(con.text().find("Kelvo: _M_munmap: No context: addr 100000\n"), std::string::npos);
        }
        vm->v_modeflags &= ~VMF_PAGING;
        _M_vpg_cleanup(vm);
        if (seen(r.addr)) {
            EXPECT_EQ(_M_munmap(vm, r.addr, 2 * PAGE), 0);
        }
    }
}

// The linear map: guest memory at 0, every device region from the driver
// node at its own offset, the alias beside it; tracked ranges come back
// read-only with no marks. What the guest sees reaches the page tables.
TEST_F(VmSpaceTest, LinearMapHoldsGuestMemoryAndDeviceRegionsAndReachesThePageTables)
{
    void* kmem = vki_kmem_alloc_mappable(16 * PAGE);
    ASSERT_NE(kmem, nullptr);
    _M_vpg_add_devmem(vm, 0xA0000, 16, reinterpret_cast<std::uintptr_t>(kmem), 0);
    void* h = _M_modbit_track(vm, 0x20000, 8 * PAGE);
    ASSERT_NE(h, nullptr);
    static_cast<vpg_modrange*>(h)->dirty = 0xFF;
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);

    vki_pageinfo pi{};
    ASSERT_TRUE(seen(0x1000, &pi));
    EXPECT_EQ(pi.file, vki_file::image);
    EXPECT_EQ(pi.prot, 15);
    ASSERT_TRUE(seen(0xA3000, &pi));
    EXPECT_EQ(pi.file, vki_file::devnode);
    EXPECT_EQ(pi.off, 0xA3000u);
    EXPECT_EQ(pi.prot, 11);
    EXPECT_EQ(vki_translate(space(), 0xA3004, true), static_cast<std::uint8_t*>(kmem) + 3 * PAGE + 4);
    EXPECT_FALSE(seen(GUEST_MEMORY)) << "nothing above guest memory";
    EXPECT_EQ(image_offset_at(ALIAS + 0x10F000), 0x10F000u) << "the alias holds the whole image";
    EXPECT_EQ(static_cast<vpg_modrange*>(h)->dirty, 0u);
    EXPECT_FALSE(writable(0x20000));
    EXPECT_FALSE(writable(0x27000));
    EXPECT_TRUE(writable(0x28000));

    recorded_ptes cpu;
    vki_space_sync(space(), cpu, true);
    EXPECT_EQ(cpu.pte[0x1000], 0x1000u | 7) << "present, writable, user";
    EXPECT_EQ(cpu.pte[0x20000], 0x20000u | 5) << "tracked: read-only";
    EXPECT_EQ(cpu.pte[0xA3000], 0u) << "memory of a file of its own is no page the CPU holds";
    EXPECT_EQ(cpu.pte[GUEST_MEMORY], 0u) << "the 1:1 map of a fresh CPU is taken back above guest memory";
    EXPECT_EQ(cpu.pte.count(ALIAS), 0u) << "the alias is the CPU's own";
    EXPECT_EQ(cpu.flushes, 1);
    EXPECT_EQ(_M_vpg_pgfault(vm, PF_USER, 0xA3000, 1), -1) << "the CPU cannot be given that page";
    EXPECT_EQ(_M_vpg_pgfault(vm, PF_USER, 0xA3000, 0), 0) << "the driver reaches it";

    // Later edits reach the page tables alone.
    cpu.pte.clear();
    ASSERT_EQ(_M_vm86_gatea20(vm, 0), 0);
    vki_space_sync(space(), cpu, false);
    EXPECT_EQ(cpu.pte.size(), 16u);
    EXPECT_EQ(cpu.pte[GUEST_MEMORY + PAGE], PAGE | 7) << "A20 off: the first 64 KB again";
    cpu.pte.clear();
    vki_space_sync(space(), cpu, false);
    EXPECT_TRUE(cpu.pte.empty());
    EXPECT_EQ(cpu.flushes, 2);

    _M_vpg_cleanup(vm);
    vki_kmem_free_mappable(kmem);
}

// Device memory from the arena reaches the page tables as pages of the
// arena, so the CPU can be given them; the node's mmap never hands the
// arena (every VM's device memory) to a process.
TEST_F(VmSpaceTest, ArenaDeviceMemoryReachesThePageTablesButNoProcess)
{
    auto* dev = static_cast<std::uint8_t*>(vki_kmem_alloc_device(4 * PAGE));
    ASSERT_NE(dev, nullptr);
    _M_vpg_add_devmem(vm, 0xA0000, 4, reinterpret_cast<std::uintptr_t>(dev), 0);
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    EXPECT_EQ(vki_translate(space(), 0xA2010, true), dev + 2 * PAGE + 0x10);
    dev[2 * PAGE + 0x10] = 0x77;
    recorded_ptes cpu;
    vki_space_sync(space(), cpu, true);
    std::uint32_t arena_off = 0;
    ASSERT_TRUE(vki_kmem_arena_offset(dev + 2 * PAGE, &arena_off));
    EXPECT_EQ(arena_off % PAGE, 0u);
    EXPECT_EQ(cpu.pte[0xA2000], arena_off | VKI_PTE_DEVICE | 7) << "a page of the arena";
    EXPECT_EQ(_M_vpg_pgfault(vm, PF_USER, 0xA2000, 1), 0) << "the CPU can be given it";
    vki_set_vm86p(vm);
    int fd = -1;
    std::int64_t off = -1;
    EXPECT_EQ(klvmmap(KLV_SESSION_MINOR, 0xA2000, 3, &fd, &off), ENXIO) << "the arena's file stays klvd's";
    int afd = -1;
    std::uint32_t asize = 0;
    ASSERT_TRUE(vki_kmem_arena(&afd, &asize));
    EXPECT_EQ(asize, VKI_KMEM_ARENA);
    EXPECT_EQ(asize & (asize - 1), 0u) << "a size the shared-memory device takes";
    _M_vpg_cleanup(vm);
    vki_kmem_free_mappable(dev);
    auto* again = static_cast<std::uint8_t*>(vki_kmem_alloc_device(4 * PAGE));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[2 * PAGE + 0x10], 0) << "handed out zeroed again";
    vki_kmem_free_mappable(again);
}

TEST_F(VmSpaceTest, LinearMapFailureLeavesTheVmWithoutContexts)
{
    vm->memimg[2] = IMAGE_SIZE + PAGE;
    console_capture con;
    EXPECT_EQ(_M_vpg_init_vmem_contexts(vm), ENXIO);
    EXPECT_NE(con.text().find("Kelvo: _M_vpg_restore_linear_map failure:  errno = 6"), std::string::npos)
        << con.text();
    EXPECT_EQ(vm->v_vmemctx, nullptr);
    EXPECT_EQ(vm->v_linctx, nullptr);
    std::uint8_t b = 0x5A;
    EXPECT_TRUE(klv_vm_linear_write(vm, 0x10FFFF, &b, 1)) << "the flat image, as without contexts";
    EXPECT_EQ(vm->image_base[0x10FFFF], 0x5A);
}

// A20 off (call 36): the 64 KB above 1 MB show the first 64 KB, for the
// guest and for the driver's guarded accesses; on: the memory above 1 MB.
TEST_F(VmSpaceTest, A20GateWrapsTheHighMemoryArea)
{
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    std::int64_t rv = 0;
    vm86_call_block b{VM86_MAP_WRAP, 0, 0, 0, 0};
    ASSERT_EQ(_M_vm86(reinterpret_cast<std::uintptr_t>(&b), false, &rv, current_cred(), KLV_SESSION_MINOR), 0);
    const std::uint16_t w = 0xA20A;
    ASSERT_TRUE(klv_vm_linear_write(vm, 0x100000, &w, 2));
    EXPECT_EQ(std::memcmp(vm->image_base, &w, 2), 0);
    std::uint16_t r = 0;
    ASSERT_TRUE(klv_vm_linear_read(vm, 0xFFFFF, &r, 2)) << "a word across the 1 MB line";
    EXPECT_EQ(r, (vm->image_base[0] << 8) | vm->image_base[0xFFFFF]);
    ASSERT_EQ(_M_vm86_gatea20(vm, 1), 0);
    ASSERT_TRUE(klv_vm_linear_write(vm, 0x100002, &w, 2));
    EXPECT_EQ(std::memcmp(vm->image_base + 0x100002, &w, 2), 0);
    EXPECT_FALSE(klv_vm_linear_read(vm, 0x110000, &r, 2)) << "nothing past the 64 KB";
    EXPECT_EQ(vm->v_fault_eip, 0u) << "the guard is put back";
    _M_vpg_cleanup(vm);
}

// Calls 54 and 55 map and unmap through the VM's context, the protection in
// the low bits of the address.
TEST_F(VmSpaceTest, MapCallsTakeTheProtectionFromTheAddressWord)
{
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    auto call = [](vm86_call_block b) {
        std::int64_t rv = 0;
        return _M_vm86(reinterpret_cast<std::uintptr_t>(&b), false, &rv, current_cred(), KLV_SESSION_MINOR);
    };
    EXPECT_EQ(call({54, VM_IMAGE_FD, 0x200000 | KPROT_R, 0x4000, 0x8000}), 0);
    vki_pageinfo pi{};
    ASSERT_TRUE(seen(0x203000, &pi));
    EXPECT_EQ(pi.off, 0xB000u);
    EXPECT_EQ(pi.prot, KPROT_R | KPROT_U);
    EXPECT_EQ(call({54, 99, 0x200000 | KPROT_R, 0x4000, 0}), EBADF);
    EXPECT_EQ(call({55, 0x200000, 0x4000, 0, 0}), 0);
    EXPECT_FALSE(seen(0x203000));
    EXPECT_EQ(call({55, 0x200001, 0x1000, 0, 0}), EINVAL) << "not a page address";
    _M_vpg_cleanup(vm);
}

// Add updates the record with the same start and length; delete drops the
// last hit with its record; find remembers what it found.
TEST_F(VmSpaceTest, DeviceMemoryListAddUpdateDeleteFind)
{
    _M_vpg_add_devmem(vm, 0xA0000, 16, 0x1000, 0);
    vpg_devmem* a = _M_vpg_find_devmem(vm, 0xAFFFF);
    ASSERT_NE(a, nullptr);
    auto* pi = static_cast<vpg_info*>(vm->v_pginfo);
    EXPECT_EQ(pi->last_hit, a);
    _M_vpg_add_devmem(vm, 0xC0000, 4, 0x2000, 1);
    EXPECT_EQ(pi->devmem->start, 0xC0000u) << "new records go to the front";
    _M_vpg_add_devmem(vm, 0xA0000, 16, 0x3000, 1);
    EXPECT_EQ(_M_vpg_find_devmem(vm, 0xA0000), a) << "updated, not added";
    EXPECT_EQ(a->base, 0x3000u);
    EXPECT_EQ(a->kind, 1u);
    struct probe {
        std::uint32_t addr;
        std::uint32_t start;  // 0: none
    } probes[] = {{0x9FFFF, 0}, {0xA0000, 0xA0000}, {0xB0000, 0}, {0xC3FFF, 0xC0000}, {0xC4000, 0}};
    for (const probe& p : probes) {
        SCOPED_TRACE(p.addr);
        vpg_devmem* d = _M_vpg_find_devmem(vm, p.addr);
        EXPECT_EQ(d ? d->start : 0u, p.start);
    }
    EXPECT_EQ(pi->last_hit->start, 0xC0000u) << "a miss keeps the last hit";
    _M_vpg_del_devmem(vm, 0xC0000, 8);
    EXPECT_NE(_M_vpg_find_devmem(vm, 0xC0000), nullptr) << "another length deletes nothing";
    _M_vpg_del_devmem(vm, 0xC0000, 4);
    EXPECT_EQ(pi->last_hit, nullptr);
    EXPECT_EQ(_M_vpg_find_devmem(vm, 0xC0000), nullptr);
    EXPECT_EQ(_M_vpg_find_devmem(vm, 0xA8000), a);
    _M_vpg_cleanup(vm);
    EXPECT_EQ(vm->v_pginfo, nullptr);
}

// The node's mmap entry hands a process the pages of kind-0 device memory;
// a physical base and an offset outside every region give nothing.
TEST_F(VmSpaceTest, NodeMmapServesDeviceMemory)
{
    auto* kmem = static_cast<std::uint8_t*>(vki_kmem_alloc_mappable(4 * PAGE));
    ASSERT_NE(kmem, nullptr);
    std::memcpy(kmem + 2 * PAGE, "page2", 6);
    _M_vpg_add_devmem(vm, 0xA0000, 4, reinterpret_cast<std::uintptr_t>(kmem), 0);
    _M_vpg_add_devmem(vm, 0xB8000, 4, 0xB8000, 1);
    vki_set_vm86p(vm);
    int fd = -1;
    std::int64_t off = -1;
    ASSERT_EQ(klvmmap(KLV_SESSION_MINOR, 0xA2000, 3, &fd, &off), 0);
    void* p = mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, off);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_STREQ(static_cast<const char*>(p), "page2");
    munmap(p, PAGE);
    close(fd);
    EXPECT_EQ(klvmmap(KLV_SESSION_MINOR, 0xB8000, 3, &fd, &off), ENXIO) << "no physical pages here";
    EXPECT_EQ(klvmmap(KLV_SESSION_MINOR, 0xA4000, 3, &fd, &off), ENXIO);
    _M_vpg_cleanup(vm);
    vki_kmem_free_mappable(kmem);
}

// Attaching at a guest address or at its alias is the same; detaching maps
// the image back, except while the VM exits.
TEST_F(VmSpaceTest, AttachAndDetachDeviceMemory)
{
    for (bool exiting : {false, true})
        for (std::uint32_t at : {0xA0000u, ALIAS + 0xA0000u}) {
            SCOPED_TRACE(std::to_string(at) + (exiting ? " exiting" : ""));
            ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
            ASSERT_EQ(_M_attachmem(vm, at, 0x5000, 16, 0), 0);
            for (std::uint32_t base : {0u, ALIAS}) {
                vki_pageinfo pi{};
                ASSERT_TRUE(seen(base + 0xAF000, &pi));
                EXPECT_EQ(pi.file, vki_file::devnode);
                EXPECT_EQ(pi.off, 0xAF000u);
            }
            ASSERT_NE(_M_vpg_find_devmem(vm, 0xA0000), nullptr);
            EXPECT_EQ(_M_vpg_find_devmem(vm, 0xA0000)->base, 0x5000u);
            vm->v_state = exiting ? VM_EXITING : VM_RUNNING;
            EXPECT_EQ(_M_detachmem(vm, at, 16), 0);
            EXPECT_EQ(_M_vpg_find_devmem(vm, 0xA0000), nullptr);
            for (std::uint32_t base : {0u, ALIAS}) {
                if (exiting) {
                    EXPECT_FALSE(seen(base + 0xA0000));
                } else {
                    EXPECT_EQ(image_offset_at(base + 0xAF000), 0xAF000u);
                }
            }
            vm->v_state = VM_NEW;
            _M_vpg_cleanup(vm);
        }
}

// Two ranges at most; the check takes (len >> 12) bits from the page of its
// start on; a write fault marks a page and makes it writable; the clear
// write-protects the pages whose marks it took; cancelling makes the range
// writable and tracking ends with the last range.
TEST_F(VmSpaceTest, ModificationTracking)
{
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    constexpr std::uint32_t R = 0x40000;
    void* h1 = _M_modbit_track(vm, R, 0x20000);
    void* h2 = _M_modbit_track(vm, 0x80000, 0x2000);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(_M_modbit_track(vm, 0x90000, 0x1000), nullptr) << "a third range";
    EXPECT_TRUE(vm->v_modeflags & VMF_TRACKING);
    EXPECT_FALSE(writable(R + 5 * PAGE));
    recorded_ptes cpu;
    vki_space_sync(space(), cpu, true);

    for (std::uint32_t page : {0u, 2u, 5u, 31u}) {
        EXPECT_EQ(_M_vpg_pgfault(vm, PF_PRESENT | PF_WRITE | PF_USER, R + page * PAGE + 8, 1), 0) << page;
        EXPECT_TRUE(writable(R + page * PAGE));
    }
    EXPECT_EQ(_M_vpg_pgfault(vm, PF_PRESENT | PF_WRITE | PF_USER, 0x300000, 1), -1) << "nothing mapped there";
    EXPECT_EQ(_M_vpg_pgfault(vm, PF_PRESENT | PF_USER, R + 7 * PAGE, 1), 0) << "a read of a tracked page is fine";

    struct check {
        std::uint32_t start, len, before, want;
    } checks[] = {
        {R, 8 * PAGE, 0, 0b100101},
        {R + 2 * PAGE, 4 * PAGE, 0, 0b1001},
        {R, PAGE - 1, 0xF0, 0xF0},                    // below one page: no bits taken
        {R, 2 * PAGE, 0xFFFFFFFC, 0xFFFFFFFD},        // bits outside the mask stay
        {R, 64 * PAGE, 0, 0x80000025},                // 32 pages or more: all bits
        {R + 33 * PAGE, PAGE, 0, 0},                  // the shift is taken modulo 32
    };
    for (const check& c : checks) {
        SCOPED_TRACE(c.start + c.len);
        std::uint32_t mask = c.before;
        _M_modbit_check(vm, h1, c.start, c.len, &mask, 0);
        EXPECT_EQ(mask, c.want);
    }
    EXPECT_EQ(_M_chk_dirty(vm, R, 8, 0, 0), 0u) << "no tracking of the 0xA0000 window";
    vm->v_vidmodbit = h1;
    EXPECT_EQ(_M_chk_dirty(vm, R + 5 * PAGE, 1, 0, 0xF0), 0xF1u) << "the dirty query asks the window's tracking";
    EXPECT_EQ(_M_chk_dirty(vm, R + 5 * PAGE, 1, 0, 0), 0u) << "and clears what it saw";
    EXPECT_EQ(_M_chk_dirty(vm, 0x400000, 1, 0, 0), 0u) << "no display-base tracking";
    vm->v_vidmodbit = nullptr;
    EXPECT_FALSE(writable(R + 5 * PAGE));
    EXPECT_EQ(_M_vpg_pgfault(vm, PF_PRESENT | PF_WRITE | PF_USER, R + 5 * PAGE, 1), 0);
    std::uint32_t mask = 0;
    _M_modbit_check(vm, h1, R, 4 * PAGE, &mask, 1);
    EXPECT_EQ(mask, 0b101u);
    EXPECT_EQ(static_cast<vpg_modrange*>(h1)->dirty, 0x80000020u);
    EXPECT_FALSE(writable(R)) << "its mark went: read-only again";
    EXPECT_FALSE(writable(R + 2 * PAGE));
    EXPECT_TRUE(writable(R + 5 * PAGE)) << "still marked: stays writable";

    // The driver's own writes go through the fault path: on the VM's thread
    // with the record's recovery address, on another without it.
    std::uint8_t b = 1;
    vm86_idtp = vm;
    ASSERT_TRUE(klv_vm_linear_write(vm, R + 2 * PAGE + 1, &b, 1));
    EXPECT_EQ(vm->v_fault_eip, 0u);
    vm86_idtp = nullptr;
    EXPECT_EQ(static_cast<vpg_modrange*>(h1)->dirty & 0b100, 0b100u);
    EXPECT_EQ(vm->image_base[R + 2 * PAGE + 1], 1);
    ASSERT_TRUE(klv_vm_linear_write(vm, R + 1, &b, 1));
    EXPECT_EQ(static_cast<vpg_modrange*>(h1)->dirty & 0b1, 0b1u);

    _M_modbit_cancel(vm, h1, R, 0x20000);
    EXPECT_TRUE(writable(R));
    EXPECT_TRUE(vm->v_modeflags & VMF_TRACKING) << "one range is left";
    _M_modbit_check(vm, h1, R, PAGE, &mask, 1);  // a cancelled handle: nothing happens
    _M_modbit_cancel(vm, h2, 0x80000, 0x2000);
    EXPECT_FALSE(vm->v_modeflags & VMF_TRACKING);
    _M_vpg_cleanup(vm);
}

// A driver access that misses goes to its recovery address unless the fault
// handler resolves it; without a recovery address the fault is the host's.
TEST_F(VmSpaceTest, KernelFaultsRecoverTheDriversAccesses)
{
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    vpg_kfault_frame f{100, PF_WRITE};
    vm->v_fault_eip = 0;
    EXPECT_EQ(_M_vpg_kfault(vm, f, 0x300000), -1);
    vm->v_fault_eip = 200;
    EXPECT_EQ(_M_vpg_kfault(vm, f, 0x300000), 0);
    EXPECT_EQ(f.eip, 200u) << "sent to the recovery address";
    EXPECT_EQ(vm->v_fault_eip, 200u) << "put back";
    f.eip = 100;
    EXPECT_EQ(_M_vpg_kfault(vm, f, 0x1000), 0) << "a mapped page: resolved";
    EXPECT_EQ(f.eip, 100u);
    vm->v_fault_eip = 0;
    std::uint32_t v;
    vm86_idtp = vm;
    EXPECT_FALSE(klv_vm_linear_read(vm, 0xFFFFE, &v, 4)) << "runs into the unmapped page above guest memory";
    EXPECT_EQ(vm->v_fault_eip, 0u) << "the guard is put back";
    vm86_idtp = nullptr;
    EXPECT_FALSE(klv_vm_linear_read(vm, 0xFFFFFFFE, &v, 4)) << "wraps the address space";
    EXPECT_FALSE(klv_vm_linear_ok(vm, 0xFF000, 0x1001));
    EXPECT_TRUE(klv_vm_linear_ok(vm, 0xFF000, 0x1000));
    _M_vpg_cleanup(vm);
}

// The trap entry hands a guest page fault of a tracking VM to the fault
// handler: a write to a tracked page is marked and the guest runs the
// instruction again; any other fault is not the handler's.
TEST_F(VmSpaceTest, GuestPageFaultsOfTrackedPagesResumeTheGuest)
{
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    recorded_ptes cpu;
    vki_space_sync(space(), cpu, true);
    trap_frame f{};
    f.tf_trapno = 14;
    f.tf_err = PF_PRESENT | PF_WRITE | PF_USER;
    f.tf_eip = 0x10;
    f.tf_cs = 0x2000;
    f.tf_eflags = TF_EFLAGS_VM | 0x202;
    char why[160] = {};
    vm->cpu_fault_addr = 0x20000;
    trap_frame g = f;
    EXPECT_NE(klv_dispatch_trap(vm, g, why, sizeof why), klv_trap_action::resume) << "no tracking yet";
    void* h = _M_modbit_track(vm, 0x20000, 4 * PAGE);
    ASSERT_NE(h, nullptr);
    vki_space_sync(space(), cpu, false);
    EXPECT_EQ(cpu.pte[0x21000], 0x21000u | 5);
    vm->cpu_fault_addr = 0x21008;
    g = f;
    EXPECT_EQ(klv_dispatch_trap(vm, g, why, sizeof why), klv_trap_action::resume) << why;
    EXPECT_EQ(std::memcmp(&g, &f, sizeof f), 0) << "the instruction runs again";
    EXPECT_EQ(static_cast<vpg_modrange*>(h)->dirty, 0b10u);
    vki_space_sync(space(), cpu, false);
    EXPECT_EQ(cpu.pte[0x21000], 0x21000u | 7) << "writable for the second try";
    vm->cpu_fault_addr = 0x300000;
    g = f;
    EXPECT_NE(klv_dispatch_trap(vm, g, why, sizeof why), klv_trap_action::resume) << "nothing mapped there";
    _M_modbit_cancel(vm, h, 0x20000, 4 * PAGE);
    _M_vpg_cleanup(vm);
}

TEST_F(VmSpaceTest, Vir2physWithoutPaging)
{
    std::uint32_t out[3] = {};
    EXPECT_EQ(_M_win_vir2phys(vm, 0x1234, 0x2000, out, 3), 3);
    EXPECT_EQ(out[0], ALIAS + 0x1000);
    EXPECT_EQ(out[2], ALIAS + 0x3000);
    EXPECT_EQ(_M_win_vir2phys(vm, 0x1234, 0x2000, out, 2), -1) << "more pages than room";
    EXPECT_EQ(_M_win_vir2phys(vm, 0x1234, 0, out, 3), -1);
    EXPECT_EQ(_M_win_vir2phys(vm, ALIAS + 0x5010, 1, out, 3), 1);
    EXPECT_EQ(out[0], ALIAS + 0x5000) << "an alias address stays";
}

} // namespace
