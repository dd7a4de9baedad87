// CPU primitives.
#include "driver/core/klv_cpu.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// The second of two pages is made unreadable, so a copy starting n bytes before the boundary can
// deliver exactly n bytes. The last two arguments are unit size and count, and the answer counts
// the units moved before the fault.
TEST(CpuPrimitives, GuardedCopyStopsAtTheFault)
{
    long pg = 4096;
    auto* src = static_cast<std::uint8_t*>(mmap(nullptr, 2 * pg, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(src, MAP_FAILED);
    ASSERT_EQ(mprotect(src + pg, pg, PROT_NONE), 0);
    std::uint32_t dst[8] = {};
    for (int i = 0; i < 12; ++i)
        src[pg - 12 + i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(_M_vcopy(src + pg - 12, dst, 4, 8), 3) << "three dwords before the fault";
    // The third dword is source bytes 9 to 12, read little-endian.
    EXPECT_EQ(dst[2], 0x0C0B0A09u);
    EXPECT_EQ(_M_vcopy(src + pg - 3, dst, 1, 8), 3);
    // Four readable bytes make two whole units of 2, so the answer is 2 of the 8 asked for.
    EXPECT_EQ(_M_vcopy(src + pg - 4, dst, 2, 8), 2);
    EXPECT_EQ(_M_vcopy(src, dst, 7, 4), 4) << "an odd unit counts as bytes";
    EXPECT_EQ(_M_vcopy(src, src + pg, 1, 1), 0) << "a fault on the writing side";
    munmap(src, 2 * pg);
}

// A shared file shrunk under its mapping (as a VM process may do to its
// memory image): the guarded copy fails on the pages gone, in both
// directions, and still works on the pages left.
TEST(CpuPrimitives, GuardedCopyFailsOnAShrunkFile)
{
    const long pg = 4096;
    int fd = memfd_create("shrunk", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3 * pg), 0);
    auto* img = static_cast<std::uint8_t*>(mmap(nullptr, 3 * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(img, MAP_FAILED);
    std::uint8_t buf[16] = {1, 2, 3};
    ASSERT_TRUE(klv_guarded_copy(img + 2 * pg, buf, sizeof buf));
    // The mapping stays three pages long, but touching a page wholly past the file's new end now
    // raises SIGBUS.
    ASSERT_EQ(ftruncate(fd, pg), 0);
    EXPECT_FALSE(klv_guarded_copy(buf, img + 2 * pg, sizeof buf)) << "reading a page gone";
    EXPECT_FALSE(klv_guarded_copy(img + pg + 8, buf, sizeof buf)) << "writing a page gone";
    // Only 8 of the 16 bytes lie in the page that is left, and the copy as a whole counts as
    // failed.
    EXPECT_FALSE(klv_guarded_copy(buf, img + pg - 8, sizeof buf)) << "a copy that runs into the pages gone";
    EXPECT_TRUE(klv_guarded_copy(img + 8, buf, sizeof buf));
    // The 1 is buf's first byte from its initialiser, so this also needs the failed reads above to
    // have left that byte alone.
    EXPECT_EQ(img[8], 1);
    EXPECT_TRUE(klv_guarded_copy(buf, img, 4));
    munmap(img, 3 * pg);
    close(fd);
}

TEST(CpuPrimitives, IdentificationAndRegisters)
{
    _M_cpuid();
    EXPECT_GE(_M_hosting_cpu, 5) << "this host has CPUID";
    // With a zero selector the limit reads as all ones, whatever ldt_limit holds.
    klv_cpu().ldt_sel = 0;
    EXPECT_EQ(_M_klvGetLdtLimit(), 0xFFFFFFFFu);
    klv_cpu().ldt_sel = 0x28;
    klv_cpu().ldt_limit = 0x1FF;
    EXPECT_EQ(_M_klvGetLdtLimit(), 0x1FFu);
    klv_cpu().ldt_sel = 0;
    std::uint32_t cr0 = _M_get_cr0();
    _M_set_cr0_bits(0xA);
    EXPECT_EQ(_M_get_cr0() & 0xA, 0xAu);
    _M_clr_cr0_bits(0xA);
    EXPECT_EQ(_M_get_cr0(), cr0 & ~0xAu);
    _M_lgdt(0x1000, 0x7F);
    std::uint32_t base;
    std::uint16_t limit;
    _M_sgdt(&base, &limit);
    EXPECT_EQ(base, 0x1000u);
    EXPECT_EQ(limit, 0x7F);
}

// At 100 ticks a second a tick is 10 ms and part ticks round up, so 55 ms gives 6. For 0xFFFFFFFF
// ms the product with _M_HZ passes 32 bits, yet the answer must be 4294967295 / 10 rounded up.
TEST(CpuPrimitives, MillisecondsToTicksDoNotOverflow)
{
    _M_HZ = 100;
    EXPECT_EQ(_M_ms_to_ticks(0), 0u);
    EXPECT_EQ(_M_ms_to_ticks(1), 1u);
    EXPECT_EQ(_M_ms_to_ticks(10), 1u);
    EXPECT_EQ(_M_ms_to_ticks(55), 6u);
    EXPECT_EQ(_M_ms_to_ticks(0xFFFFFFFFu), 429496730u);
}

std::uint32_t nested_lost;
// The console stream's write callback, run while the outer print is still in progress. It reports
// all n bytes as written so that stdio sees no error.
ssize_t reentering_write(void*, const char*, size_t n)
{
    // A print from inside a print: dropped and counted, never nested.
    std::uint32_t before = _M_debug_lost;
    _M_debug_printf("inner\n");
    nested_lost = _M_debug_lost - before;
    return static_cast<ssize_t>(n);
}

TEST(CpuPrimitives, DebugPrintIsNotReentered)
{
    cookie_io_functions_t io{nullptr, reentering_write, nullptr, nullptr};
    FILE* f = fopencookie(nullptr, "w", io);
    ASSERT_NE(f, nullptr);
    // Unbuffered, so the callback runs inside the print and not at a later flush, when a second
    // print would no longer be nested.
    setvbuf(f, nullptr, _IONBF, 0);
    ksvc_set_console(f, true);
    _M_debug_printf("outer %d\n", 1);
    // The console lets go of the stream before it is closed, so no later print can reach a closed
    // FILE.
    ksvc_set_console(nullptr, false);
    fclose(f);
    EXPECT_EQ(nested_lost, 1u);
}

} // namespace
