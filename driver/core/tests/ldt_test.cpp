// The shadow LDT cache of call 40: install, switch among cached tables,
// copy-back, the 90-second ageing on the virtual clock, and the descriptors
// the CPU gets.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_vmspace.h"
#include "driver_fixture.h"
#include "klv/call_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

// Stands for the CPU's LDT, by descriptor index. It is global because the sync callback is a plain
// function whose context argument the tests leave null; SetUp empties it for each test.
std::map<std::uint16_t, std::uint64_t> g_cpu_ldt;
bool cpu_entry(void*, std::uint16_t index, std::uint64_t d)
{
    // A zero descriptor removes the index, so an empty map means that no descriptor is loaded.
    // Reading a missing index with [] would insert a zero and break that, so check empty() first.
    if (d == 0)
        g_cpu_ldt.erase(index);
    else
        g_cpu_ldt[index] = d;
    return true;
}

// The access byte sits at bits 40 to 47: 0xFA is present level-3 code, 0xB2 present level-1
// writable data, and 0xEC a present level-3 call gate.
constexpr std::uint64_t CODE32_DPL3 = 0x00CFFA000000FFFFull;
constexpr std::uint64_t DATA_DPL1 = 0x00CFB2000000FFFFull;
constexpr std::uint64_t CALL_GATE = 0x0000EC0000080000ull;

struct LdtTest : DriverTest {
    vm86p* vm = nullptr;
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(0x80000, 0);
    void SetUp() override
    {
        DriverTest::SetUp();
        ksvc_clock_start(true);
        g_cpu_ldt.clear();
        // A fatal failure inside open_session only returns from that helper, so the wrapper is
        // needed to stop SetUp before vm is used.
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        ASSERT_EQ(driver_call(0, 0, 0), 0);
        ASSERT_NE(vm->v_ldtinfo, nullptr);
        // The session borrows the vector's memory as the guest image. The vector must therefore
        // not be resized while the session is open, and TearDown closes the session in the form
        // that leaves the image alone.
        vm->image_base = image.data();
        vm->image_size = image.size();
    }
    void TearDown() override
    {
        close_session_keeping_image(vm);
        ksvc_clock_stop();
        DriverTest::TearDown();
    }
    mldt_info* info() const { return static_cast<mldt_info*>(vm->v_ldtinfo); }
    void put(std::uint32_t at, std::uint64_t d) { std::memcpy(&image[at], &d, 8); }
    std::uint64_t get(std::uint32_t at) const
    {
        std::uint64_t d;
        std::memcpy(&d, &image[at], 8);
        return d;
    }
};

TEST_F(LdtTest, InstallVetsEveryDescriptorAndKeepsTheGuestsLevels)
{
    put(0x10000 + 8, CODE32_DPL3);
    put(0x10000 + 16, DATA_DPL1);
    put(0x10000 + 24, CALL_GATE);
    // Limit 31 covers four descriptors, indexes 0 to 3. The last argument is 0 because no alias
    // segment is wanted.
    ASSERT_EQ(driver_call(40, 0x10000, 31, 0), 0);
    EXPECT_TRUE(g_cpu_ldt.empty()) << "the CPU takes it from its own thread";
    ASSERT_TRUE(klv_mldt_sync(vm, cpu_entry, nullptr, nullptr));
    EXPECT_EQ(klv_mldt_limit(vm), 31u);
    EXPECT_EQ(g_cpu_ldt[1], CODE32_DPL3);
    // Or-ing in 0x60 sets both DPL bits, so 0xB2 becomes 0xF2. On the next line clearing 0x80
    // drops the present bit, so the gate's 0xEC becomes 0x6C.
    EXPECT_EQ(g_cpu_ldt[2], DATA_DPL1 | (std::uint64_t(0x60) << 40)) << "level 1 runs at DPL 3";
    EXPECT_EQ(g_cpu_ldt[3], CALL_GATE & ~(std::uint64_t(0x80) << 40)) << "a gate goes in not present";
    EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x17), 1) << "the guest's own DPL is kept";
    EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x0F), 3);
    // Selector 0x24 names index 4, whose descriptor starts at byte 32, just past limit 31.
    EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x20 | 4), -1) << "past the limit";
    EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x08), -1) << "a GDT selector";
    EXPECT_EQ(_M_mldt_wpaddr_ldt(vm, 0x10000), 1);
    EXPECT_EQ(_M_mldt_wpaddr_ldt(vm, VM86_ALIAS_BASE + 0x10008), 1);
    EXPECT_EQ(_M_mldt_wvaddr_ldt(vm, 0x10010), 1);
    EXPECT_EQ(_M_mldt_wpaddr_ldt(vm, 0x11000), 0);

    mldt_entry* cur = info()->current;
    ASSERT_EQ(driver_call(40, 0x10000, 31, 0), 0) << "the same LDT again";
    EXPECT_EQ(info()->current, cur);

    // A write by the guest reaches the CPU vetted.
    put(0x10000 + 8, CALL_GATE);
    // The arguments are the first index and the count. Refresh takes the changed guest descriptor
    // into the shadow table, and the CPU's copy follows at the next sync.
    ASSERT_EQ(klv_mldt_refresh(vm, 1, 1), 0);
    ASSERT_TRUE(klv_mldt_sync(vm, cpu_entry, nullptr, [](const vm86p*, std::uint16_t i) { return i == 2; }));
    EXPECT_EQ(g_cpu_ldt[2], DATA_DPL1 | (std::uint64_t(0x60) << 40)) << "an index the CPU keeps is left alone";
    EXPECT_EQ(g_cpu_ldt[1], CALL_GATE & ~(std::uint64_t(0x80) << 40));
}

TEST_F(LdtTest, FourTablesReuseTheLeastRecentlyReleasedAndCopyBack)
{
    const std::uint32_t at[4] = {0x10000, 0x20000, 0x30000, 0x40000};
    // Each table's descriptor carries its own number, 1 to 4, in base bits that start at bit 16.
    // Reading that byte back later shows which table the CPU was given.
    for (std::uint32_t a : at)
        put(a + 8, CODE32_DPL3 | (std::uint64_t(a >> 16) << 16));
    ASSERT_EQ(driver_call(40, at[0], 15, 0), 0);
    std::uint8_t* first_buffer = info()->current->buffer;
    ASSERT_EQ(driver_call(40, at[1], 15, 0), 0);
    ASSERT_EQ(driver_call(40, at[2], 15, 0), 0);
    // The count leaves out the current table: after three installs the first two are cached and
    // the third is live.
    EXPECT_EQ(info()->cached, 2u);
    ASSERT_EQ(driver_call(40, at[0], 15, 0), 0) << "back to the first: its buffer is reused";
    EXPECT_EQ(info()->current->buffer, first_buffer);
    EXPECT_EQ(info()->cached, 2u);
    // The release order decides the victim. Returning to the first table released the third, and
    // this call releases the first, which leaves the second as the oldest release.
    ASSERT_EQ(driver_call(40, at[3], 15, 0), 0) << "the fourth takes the second's entry";
    for (mldt_entry* e = info()->head; e; e = e->next)
        EXPECT_NE(e->linear, at[1]) << "the least recently released is gone";
    ASSERT_TRUE(klv_mldt_sync(vm, cpu_entry, nullptr, nullptr));
    EXPECT_EQ(g_cpu_ldt[1] >> 16 & 0xFF, 4u);

    // What the live table held goes back to the guest's pages.
    std::memcpy(info()->current->buffer + 8, &DATA_DPL1, 8);
    ASSERT_EQ(driver_call(40, 0, 0, 0), 0) << "drops the process LDT, keeps the entry";
    EXPECT_EQ(get(at[3] + 8), DATA_DPL1);
    EXPECT_EQ(klv_mldt_limit(vm), 0xFFFFFFFFu);
    ASSERT_TRUE(klv_mldt_sync(vm, cpu_entry, nullptr, nullptr));
    EXPECT_TRUE(g_cpu_ldt.empty());
    // Dropping the LDT moves the live table into the cache without evicting another, so two cached
    // tables become three.
    EXPECT_EQ(info()->cached, 3u);
    ASSERT_EQ(driver_call(40, 0xFFFFFFFF, 0, 0), 0) << "frees every buffer";
    EXPECT_EQ(info()->cached, 0u);
}

TEST_F(LdtTest, SeventeenPagesAcceptedEighteenRefused)
{
    // The table runs from 0x10800 to 0x207FF, which touches pages 0x10 to 0x20, 17 in all. At
    // 0x7F000 the same size would end at 0x8EFFF, beyond the 0x80000-byte image.
    ASSERT_EQ(driver_call(40, 0x10800, 0xFFFF, 0), 0) << "64 KB off a page start: 17 pages";
    EXPECT_EQ(info()->current->npages, 17u);
    EXPECT_EQ(info()->current->offset, 0x800u);
    EXPECT_EQ(driver_call(40, 0x7F000, 0xFFFF, 0), EFAULT) << "past the image";
    vm86p* none = nullptr;
    EXPECT_EQ(_M_set_unix_ldt_dscr(none, 0x10000, 7, 0), ESRCH);
}

TEST_F(LdtTest, NinetyVirtualSecondsFreeUnusedBuffers)
{
    ASSERT_EQ(driver_call(40, 0x10000, 15, 0), 0);
    // Installing the second table releases the first, and that release starts the ageing timer.
    ASSERT_EQ(driver_call(40, 0x20000, 15, 0), 0);
    EXPECT_EQ(info()->cached, 1u);
    EXPECT_NE(info()->timer, 0u);
    // The timer's expiry only raises the request bit and clears the timer. Buffers are freed by
    // the cleanup call, which the test makes itself after clearing the bit.
    ksvc_clock_advance(MLDT_AGE_TICKS);
    EXPECT_NE(vm->irbits & IR_LDTCLEAN, 0u);
    EXPECT_EQ(info()->timer, 0u);
    vm->irbits &= ~IR_LDTCLEAN;
    _M_mldt_cleanup(vm);
    EXPECT_EQ(info()->cached, 1u) << "exactly 90 seconds is not more than 90";
    EXPECT_NE(info()->timer, 0u) << "re-armed for what remains";
    // By now the cached table has been idle for twice the limit, so cleanup frees it and has
    // nothing left to arm the timer for.
    ksvc_clock_advance(MLDT_AGE_TICKS);
    _M_mldt_cleanup(vm);
    EXPECT_EQ(info()->cached, 0u);
    EXPECT_EQ(info()->timer, 0u);
    EXPECT_NE(info()->current, nullptr) << "the current table stays";
}

TEST_F(LdtTest, DescriptorTableQueryAnswersFromTheLdt)
{
    klv_dt_query q{};
    q.selector = 4;
    EXPECT_EQ(klv_ldt_query(vm, &q), ENOENT) << "no LDT yet";
    EXPECT_EQ(driver_call(15, 0x10), EFAULT) << "an unmapped query record";
    // Runs 1-2, 4, and 6 up to the table's end.
    for (std::uint32_t i : {1u, 2u, 4u, 6u, 7u})
        put(0x10000 + i * 8, CODE32_DPL3);
    ASSERT_EQ(driver_call(40, 0x10000, 63, 0), 0);
    ASSERT_EQ(klv_ldt_query(vm, &q), 0);
    EXPECT_EQ(q.limit, 63);
    ASSERT_EQ(q.runs, 3u);
    EXPECT_EQ(q.run[0].first, 0x0C);
    EXPECT_EQ(q.run[0].last, 0x14);
    EXPECT_EQ(q.run[1].first, 0x24);
    EXPECT_EQ(q.run[1].last, 0x24);
    EXPECT_EQ(q.run[2].first, 0x34);
    EXPECT_EQ(q.run[2].last, 0x3C) << "a run open at the end closes with the last descriptor";
    q = {};
    // 0x27 starts the scan at index 4, so the run of 1 and 2 is left out and two remain. 0x44
    // would be index 8, at byte 64 of a 64-byte table.
    q.selector = 0x27;  // RPL bits ignored
    ASSERT_EQ(klv_ldt_query(vm, &q), 0);
    EXPECT_EQ(q.runs, 2u);
    q.selector = 0x44;
    EXPECT_EQ(klv_ldt_query(vm, &q), EINVAL) << "start past the table";
}

} // namespace

namespace {

// Call 24 (and call 40 with a selector): a level-1 data segment over the LDT
// itself at the selector's slot, in the live table and the guest's page.
TEST_F(LdtTest, TheLdtAliasIsALevelOneSegmentOverTheTable)
{
    // The flag is a global that outlives the test, so its value is put back at the end. While it
    // is 0, call 24 answers EACCES even with an LDT installed.
    const std::uint32_t saved = _M_ldt_aflag;
    // base 0x12345678 split as the descriptor holds it; limit 0xFFFF, 0xB2, 0x40
    auto alias_of = [](std::uint32_t base) {
        // The low 24 base bits go to bit 16 and the top 8 to bit 56. For base 0x10000 the result
        // is 0x0040B2010000FFFF; the granularity bit is clear, so limit 0xFFFF counts bytes.
        return 0xFFFFull | std::uint64_t(base & 0xFFFFFF) << 16 | 0xB2ull << 40 | 0x40ull << 48 |
               std::uint64_t(base >> 24) << 56;
    };
    _M_ldt_aflag = 1;
    EXPECT_EQ(driver_call(24, 0x0F), ENXIO) << "no LDT";
    put(0x10008, CODE32_DPL3);
    // Selector 0x1C is index 3, so the alias lands 24 bytes into the table, at 0x10018. The
    // level-3 code at index 1 is untouched.
    ASSERT_EQ(driver_call(40, 0x10000, 31, 0x1C), 0) << "call 40 with the alias's selector";
    EXPECT_EQ(get(0x10018), alias_of(0x10000)) << "in the guest's page";
    EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x1F), 1);
    ASSERT_TRUE(klv_mldt_sync(vm, cpu_entry, nullptr, nullptr));
    EXPECT_EQ(g_cpu_ldt[3], alias_of(0x10000) | 0x60ull << 40) << "level 1 runs at DPL 3";

    ASSERT_EQ(driver_call(24, 0x14), 0);
    EXPECT_EQ(get(0x10010), alias_of(0x10000));
    EXPECT_EQ(driver_call(24, 0x20), EINVAL) << "a slot past the limit";
    _M_ldt_aflag = 0;
    EXPECT_EQ(driver_call(24, 0x14), EACCES);
    _M_ldt_aflag = saved;
}

} // namespace

namespace {

// The views: level-3 code sees only level-3 descriptors, level-1/2 code all
// but the level-3 code descriptors; what a view hides goes to the CPU not
// present.
TEST_F(LdtTest, TheCpuSeesTheTableThroughTheViewOfTheGuestsLevel)
{
    constexpr std::uint64_t P_BIT = 0x80ull << 40, AS_DPL3 = 0x60ull << 40;
    const std::uint64_t code1 = 0x00CFBA000000FFFFull, data3 = 0x00CFF2000000FFFFull;
    put(0x10008, CODE32_DPL3);
    put(0x10010, DATA_DPL1);
    put(0x10018, code1);
    put(0x10020, data3);
    ASSERT_EQ(driver_call(40, 0x10000, 39, 0), 0);
    // Each row gives the guest's level and what the CPU should hold at indexes 1 to 4. A hidden
    // level-1 entry still has its DPL raised and then loses the present bit: 0xB2 becomes 0xF2,
    // then 0x72.
    struct row {
        int level;
        std::uint64_t e1, e2, e3, e4;
    } const rows[] = {
        {3, CODE32_DPL3, (DATA_DPL1 | AS_DPL3) & ~P_BIT, (code1 | AS_DPL3) & ~P_BIT, data3},
        {1, CODE32_DPL3 & ~P_BIT, DATA_DPL1 | AS_DPL3, code1 | AS_DPL3, data3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.level);
        // The table is installed once and only the view changes between rows, so the following
        // sync must hand over entries whose guest descriptors did not change.
        klv_mldt_set_view(vm, r.level);
        ASSERT_TRUE(klv_mldt_sync(vm, cpu_entry, nullptr, nullptr));
        EXPECT_EQ(g_cpu_ldt[1], r.e1);
        EXPECT_EQ(g_cpu_ldt[2], r.e2);
        EXPECT_EQ(g_cpu_ldt[3], r.e3);
        EXPECT_EQ(g_cpu_ldt[4], r.e4);
        EXPECT_EQ(klv_mldt_view_hides(vm, 0x0F), r.level == 1);
        EXPECT_EQ(klv_mldt_view_hides(vm, 0x17), r.level == 3);
        EXPECT_FALSE(klv_mldt_view_hides(vm, 0x27)) << "data of level 3 is seen from both";
    }
    // The level comes from the guest's descriptor and not from the selector: 0x1F has RPL 3 but
    // names level-1 code.
    EXPECT_EQ(klv_mldt_level_of(vm, 0x1F), 1);
    EXPECT_EQ(klv_mldt_level_of(vm, 0x0F), 3);
    EXPECT_EQ(klv_mldt_level_of(vm, 0x0B), 3) << "a GDT selector: its RPL";
}

// SS loads of level-1 code with a selector of its own level are completed;
// every other refused load stays the guest's fault.
TEST_F(LdtTest, SsLoadsOfTheGuestsOwnLevelAreCompleted)
{
    const std::uint64_t code1 = 0x00CFBA000000FFFFull, ro_data1 = 0x00CFB0000000FFFFull,
                        data2 = 0x00CFD2000000FFFFull, data3 = 0x00CFF2000000FFFFull;
    // Limit 55 covers indexes 0 to 6. The code and stack segments have base 0, so EIP 0x1000 and
    // ESP 0x3000 are also offsets into the image.
    put(0x10008, code1);     // 0x0F: level-1 code, base 0
    put(0x10010, DATA_DPL1); // 0x15 with RPL 1
    put(0x10018, ro_data1);  // 0x1D: read-only
    put(0x10020, data2);     // 0x26 with RPL 2
    put(0x10028, data3);     // 0x2F: the current stack
    put(0x10030, CODE32_DPL3);  // 0x37: level-3 code
    ASSERT_EQ(driver_call(40, 0x10000, 55, 0), 0);
    // The last four fields are the frame expected afterwards. A completed load turns 0x15 into
    // 0x17, since the CPU's copy of a level-1 segment has DPL 3 and SS needs a matching RPL. EIP
    // moves past the instruction, by 2 for mov and 1 for pop, and pop adds 4 to ESP. A refused
    // load leaves all three as they were.
    struct row {
        const char* what;
        std::vector<std::uint8_t> code;
        std::uint16_t cs;
        std::uint32_t eax;
        bool done;
        std::uint32_t ss, eip, esp;
    } const rows[] = {
        {"mov ss,ax", {0x8E, 0xD0}, 0x0F, 0x15, true, 0x17, 0x1002, 0x3000},
        {"pop ss", {0x17}, 0x0F, 0, true, 0x17, 0x1001, 0x3004},
        {"read-only data", {0x8E, 0xD0}, 0x0F, 0x1D, false, 0x2F, 0x1000, 0x3000},
        {"another level", {0x8E, 0xD0}, 0x0F, 0x26, false, 0x2F, 0x1000, 0x3000},
        {"RPL not the level", {0x8E, 0xD0}, 0x0F, 0x16, false, 0x2F, 0x1000, 0x3000},
        {"level-3 code", {0x8E, 0xD0}, 0x37, 0x15, false, 0x2F, 0x1000, 0x3000},
        {"not an SS load", {0x8E, 0xD8}, 0x0F, 0x15, false, 0x2F, 0x1000, 0x3000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::memcpy(&image[0x1000], r.code.data(), r.code.size());
        // Only the pop row reads this word; the mov rows take their selector from EAX.
        const std::uint16_t pushed = 0x15;
        std::memcpy(&image[0x3000], &pushed, 2);
        trap_frame f{};
        f.tf_trapno = 13;
        f.tf_err = 0x14;
        f.tf_cs = r.cs;
        f.tf_eip = 0x1000;
        f.tf_ss = 0x2F;
        f.tf_esp = 0x3000;
        f.tf_eax = r.eax;
        EXPECT_EQ(klv_mldt_complete_ss(vm, f), r.done);
        EXPECT_EQ(f.tf_ss, r.ss);
        EXPECT_EQ(f.tf_eip, r.eip);
        EXPECT_EQ(f.tf_esp, r.esp);
    }
}

} // namespace
