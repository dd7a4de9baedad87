/*
 * Checks the bounds-checked view of guest memory and the file mapping that supplies one. The
 * fixture lays a view over a zeroed vector, so a test can write through the view and look at the
 * bytes behind it. Written ranges collect in the view until they are taken, which the recording
 * tests rely on. The mapping test uses an in-memory file instead and reads it back through the
 * descriptor.
 */
#include "host/guest_memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace host {
namespace {

// 1 MiB plus 64 KiB, enough to hold the highest real-mode address with A20 on, 0x10FFEF.
constexpr uint32_t SIZE = 0x110000;

class GuestMemoryTest : public ::testing::Test {
protected:
    GuestMemoryTest() : buf(SIZE), mem(buf.data(), SIZE) {}
    // Declared before mem, whose constructor takes the address of its data.
    std::vector<uint8_t> buf;
    GuestMemory mem;
};

TEST_F(GuestMemoryTest, RealModeAddressesWrapWithA20Off) {
    // 0xFFFF:0x0010 is 0xFFFF0 + 0x10 = 0x100000; with A20 off bit 20 is cleared, which leaves 0.
    struct Case {
        uint16_t seg, off;
        bool a20;
        uint32_t lin;
    } cases[] = {
        {0x0000, 0x0000, false, 0x00000}, {0x1234, 0x0010, false, 0x12350},
        {0xFFFF, 0x0010, false, 0x00000}, {0xFFFF, 0x0010, true, 0x100000},
        {0xFFFF, 0xFFFF, false, 0x0FFEF}, {0xFFFF, 0xFFFF, true, 0x10FFEF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuestMemory::real_mode_address(c.seg, c.off, c.a20), c.lin) << c.seg << ":" << c.off;
        EXPECT_EQ(GuestMemory::real_mode_address(uint32_t(c.seg) << 16 | c.off, c.a20), c.lin);
    }
}

// Every access that touches a byte outside the image is refused whole,
// including lengths that would wrap the 32-bit address space.
TEST_F(GuestMemoryTest, RefusesEveryAccessLeavingTheImage) {
    // An empty range at SIZE is still inside. 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and
    // look valid if just the end were compared.
    struct Case {
        uint32_t addr;
        size_t len;
        bool ok;
    } cases[] = {
        {0, 1, true},          {SIZE - 4, 4, true},     {SIZE - 3, 4, false},  {SIZE, 0, true},
        {SIZE, 1, false},      {0xFFFFFFFF, 2, false},  {1, SIZE, false},      {0, SIZE, true},
        {0x10, 0xFFFFFFFFull, false}, {0xFFFFFFF0u, 0x20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.addr << "+" << c.len);
        EXPECT_EQ(mem.contains(c.addr, c.len), c.ok);
        EXPECT_EQ(mem.span(c.addr, c.len) != nullptr, c.ok);
        EXPECT_EQ(mem.writable_span(c.addr, c.len) != nullptr, c.ok);
        EXPECT_EQ(mem.edds_region(c.addr, uint32_t(std::min<size_t>(c.len, 0xFFFFFFFF))) != nullptr,
                  c.ok && c.len <= 0xFFFFFFFF);
    }
    uint32_t v = 0x11223344;
    EXPECT_FALSE(mem.write_u32(SIZE - 2, v));
    EXPECT_EQ(buf[SIZE - 1], 0);  // nothing of a refused write lands
    EXPECT_FALSE(mem.read_u32(SIZE - 2, v));
    EXPECT_EQ(v, 0x11223344u);

    // A view with no image refuses even the empty range that a real one accepts at its end.
    GuestMemory none;
    EXPECT_FALSE(none.contains(0, 0));
    EXPECT_FALSE(none.read_u8(0, *reinterpret_cast<uint8_t*>(&v)));
}

TEST_F(GuestMemoryTest, ReadsAndWritesLittleEndianWords) {
    ASSERT_TRUE(mem.write_u32(0x400, 0xA1B2C3D4));
    EXPECT_EQ(buf[0x400], 0xD4);
    EXPECT_EQ(buf[0x403], 0xA1);
    uint16_t w = 0;
    // The bytes from 0x400 are D4 C3 B2 A1, so the word at 0x401 is made of C3 and B2; it need not
    // be aligned.
    ASSERT_TRUE(mem.read_u16(0x401, w));
    EXPECT_EQ(w, 0xB2C3);
}

TEST_F(GuestMemoryTest, RecordsWrittenRangesMerged) {
    mem.write_u16(0x100, 1);
    mem.write_u16(0x102, 1);  // adjacent: extends
    mem.write_u8(0x5000, 1);
    mem.write_u8(0x0FF, 1);   // before the first: joins after sorting
    // The request itself records the range, whether or not anything is written through the
    // pointer.
    mem.writable_span(0x4FF0, 0x20);  // overlaps 0x5000
    mem.note_written(0x9000, 8);
    mem.note_written(SIZE, 8);  // outside: not recorded
    // A batch, as a transfer into scattered regions notes it: the range past
    // the image and the empty one are left out, the others kept.
    const GuestRange batch[] = {{0xA000, 0x10}, {SIZE - 4, 8}, {0xA010, 0x10}, {0xC000, 0}, {0xB000, 4}};
    mem.note_written(batch, std::size(batch));
    // 0x100 and 0x102 join into four bytes, and 0x0FF makes them five. 0x4FF0 + 0x20 ends at
    // 0x5010 and takes in the byte at 0x5000.
    std::vector<GuestRange> want = {{0x0FF, 5}, {0x4FF0, 0x20}, {0x9000, 8}, {0xA000, 0x20}, {0xB000, 4}};
    EXPECT_EQ(mem.take_written(), want);
    EXPECT_TRUE(mem.take_written().empty());
    uint8_t b;
    mem.read_u8(0x10, b);  // reads record nothing
    EXPECT_TRUE(mem.take_written().empty());
}

TEST_F(GuestMemoryTest, ManyScatteredWritesStayBounded) {
    for (uint32_t i = 0; i < 5000; ++i)
        mem.write_u8((i * 7919u) % SIZE, 1);
    auto ranges = mem.take_written();
    // No two of these addresses are adjacent, so 256 ranges or fewer must also span unwritten
    // bytes. The checks below therefore ask for order, no overlap and coverage, not for exact
    // ranges.
    EXPECT_LE(ranges.size(), 256u);
    for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_GT(ranges[i].addr, ranges[i - 1].addr + ranges[i - 1].len - 1);
    for (uint32_t i = 0; i < 5000; ++i) {
        uint32_t a = (i * 7919u) % SIZE;
        bool covered = false;
        for (auto& r : ranges)
            covered |= a >= r.addr && a < r.addr + r.len;
        ASSERT_TRUE(covered) << a;
    }
}

TEST(MappedImageTest, MapsTheFileSharedAndChecksItsLength) {
    int fd = int(syscall(SYS_memfd_create, "img", MFD_CLOEXEC));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x20000), 0);
    MappedImage img;
    std::string err;
    // Longer than the 0x20000-byte file: refused, with the reason in err. A shorter length is
    // accepted.
    EXPECT_FALSE(img.map(fd, 0x30000, err));
    EXPECT_FALSE(err.empty());
    ASSERT_TRUE(img.map(fd, 0x18000, err)) << err;
    EXPECT_EQ(img.view().size(), 0x18000u);
    if (img.at_alias()) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(img.view().base()), MappedImage::alias_address);
    }
    ASSERT_TRUE(img.view().write_u32(0x1000, 0xCAFEF00D));
    uint32_t v = 0;
    // Reading through the descriptor shows that the write reached the file itself, not a private
    // copy.
    ASSERT_EQ(pread(fd, &v, 4, 0x1000), 4);
    EXPECT_EQ(v, 0xCAFEF00Du);
    // a second mapping cannot take the same fixed address, and still works
    MappedImage other;
    ASSERT_TRUE(other.map(fd, 0x18000, err)) << err;
    EXPECT_FALSE(other.at_alias() && img.at_alias());
    other.view().read_u32(0x1000, v);
    EXPECT_EQ(v, 0xCAFEF00Du);
    close(fd);
}

} // namespace
} // namespace host
