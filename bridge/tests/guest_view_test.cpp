// The server's view of guest memory: bounds and the record of written ranges.
#include "bridge/guest_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A range counts as inside when it ends no later than the image does, so the empty range at 0x1000
// passes and the empty one at 0x2000 does not. In the two rows with ~0ull the sum of address and
// length wraps round to 0 and 1, so a check that only compared that sum with the size would let
// them in.
TEST(GuestView, RefusesEveryAccessOutsideTheImage)
{
    std::vector<std::uint8_t> img(0x1000);
    guest_view v;
    EXPECT_EQ(v.at(0, 1), nullptr) << "nothing attached";
    v.attach(img.data(), img.size());
    struct {
        std::uint64_t phys, len;
        bool inside;
    } cases[] = {
        {0, 0x1000, true},       {0xFFF, 1, true},  {0x1000, 0, true},
        {0x1000, 1, false},      {0xFFF, 2, false}, {0x2000, 0, false},
        {1, ~0ull, false},       {~0ull, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(v.at(c.phys, c.len) != nullptr, c.inside) << std::hex << c.phys << "+" << c.len;
    std::uint8_t b = 7;
    // Two bytes at 0xFFF would end at 0x1001, one past the image; the first byte alone would fit,
    // but the write is refused as a whole.
    EXPECT_FALSE(v.write(0xFFF, "ab", 2));
    EXPECT_FALSE(v.any_written()) << "a refused write records nothing";
    EXPECT_TRUE(v.write(0xFFF, &b, 1));
    EXPECT_EQ(img[0xFFF], 7);
}

TEST(GuestView, RealModeAddressesWrapAtOneMegabyte)
{
    EXPECT_EQ(guest_view::rm_to_phys(0x12345678), 0x179B8u) << "1234:5678";
    // 0xFFFF0 + 0x10 is 0x100000, which wraps to 0; the next line's 0x109000 wraps to 0x9000 in
    // the same way.
    EXPECT_EQ(guest_view::rm_to_phys(0xFFFF0010), 0x0u);
    EXPECT_EQ(guest_view::rm_to_phys(0xFFFF9010), 0x9000u);
    EXPECT_EQ(guest_view::rm_to_phys(0xF0000000), 0xF0000u);
}

TEST(GuestView, WrittenRangesAreMergedAndNeverLost)
{
    std::vector<std::uint8_t> img(0x100000);
    guest_view v;
    v.attach(img.data(), img.size());
    std::uint8_t b[16] = {};
    v.write(0x100, b, 16);
    v.write(0x110, b, 16);   // adjacent: merged
    v.write(0x108, b, 4);    // inside: merged
    v.write(0x500, b, 1);
    dlnk_range r[DLNK_MAX_RANGES];
    ASSERT_EQ(v.take_written(r, DLNK_MAX_RANGES), 2);
    EXPECT_EQ(r[0].addr, 0x100u);
    EXPECT_EQ(r[0].len, 0x20u);
    EXPECT_EQ(r[1].addr, 0x500u);
    EXPECT_EQ(v.take_written(r, DLNK_MAX_RANGES), 0) << "taken once";

    // More ranges than a message carries, or than the caller has slots for,
    // become fewer ranges that still cover every write.
    struct many_case {
        const char* what;
        std::vector<std::uint32_t> writes;
        int slots;
    };
    std::vector<std::uint32_t> spread;
    // The inclusive bound gives DLNK_MAX_RANGES + 1 writes, and at 0x100 apart no two of these
    // single bytes touch, so they cannot merge as neighbours.
    for (int i = 0; i <= DLNK_MAX_RANGES; ++i)
        spread.push_back(0x1000u + 0x100u * static_cast<unsigned>(i));
    // The short lists are out of address order on purpose. With one slot the range has to span
    // 0x10 to 0x90, at least 0x81 bytes.
    const many_case cases[] = {
        {"one more than a message carries", spread, DLNK_MAX_RANGES},
        {"three writes, two slots", {0x10, 0x90, 0x40}, 2},
        {"three writes, one slot", {0x10, 0x90, 0x40}, 1},
    };
    for (const many_case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::uint32_t a : c.writes)
            v.write(a, b, 1);
        int n = v.take_written(r, c.slots);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, c.slots);
        for (std::uint32_t a : c.writes) {
            bool covered = false;
            for (int i = 0; i < n; ++i)
                covered |= a >= r[i].addr && a + 1 <= r[i].addr + r[i].len;
            EXPECT_TRUE(covered) << std::hex << a;
        }
        // The next case reuses the same view, so a range left behind here would show up in its
        // count.
        EXPECT_EQ(v.take_written(r, c.slots), 0);
    }
}

} // namespace
