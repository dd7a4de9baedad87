// The EMS board end to end: a private klvd on the qemu back end, board 0
// bound to a session whose memory image holds 1 MB of EMS pages, and a nasm
// guest that switches pages through the page registers and reads the
// frames.
#include "klvd_guest_test.h"

namespace {

constexpr std::uint32_t ENTRY = 0x7C00, OUT = 0x600, DONE_AT = 0x6F0;
constexpr std::uint32_t EMS_PAGE = 0x4000, EMS_BYTES = 0x100000;

class EmsE2e : public klvd_guest_test {
protected:
    EmsE2e() : klvd_guest_test(KLVD_EMS_GUEST, 0x7C00, 0x100) { ems = EMS_BYTES; }
    void TearDown() override
    {
        for (int fd : fds)
            dev_close(fd);
        klvd_guest_test::TearDown();
    }
    int bind(const char* node)
    {
        int fd = dev_open(node, O_RDWR);
        EXPECT_GE(fd, 0) << node << ": " << std::strerror(errno);
        if (fd < 0)
            return -errno;
        fds.push_back(fd);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        int r = dev_ioctl(fd, DINIT, &b);
        return r < 0 ? -errno : r;
    }
    std::uint16_t& ems_word(std::uint32_t page, std::uint32_t off)
    {
        return *reinterpret_cast<std::uint16_t*>(mem + size + page * EMS_PAGE + off);
    }
    std::uint16_t out(int i) const { return word(OUT + 2 * i); }

    std::vector<int> fds;
};

// The guest sees each page it selects at its frame, writes reach the image's
// EMS page, an unselected frame keeps ordinary memory, 0xFFFF shows the EMS
// window, and a moved frame base selects other frames.
TEST_F(EmsE2e, PageRegistersRemapTheFrames)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    for (std::uint32_t p = 0; p < EMS_BYTES / EMS_PAGE; ++p)
        ems_word(p, 0) = static_cast<std::uint16_t>(0xE000 + p);
    ems_word(EMS_BYTES / EMS_PAGE, 0) = 0x5757; // the window
    *reinterpret_cast<std::uint16_t*>(mem + 0xD0000) = 0x1111;
    ASSERT_NO_FATAL_FAILURE(start_vm_process(ENTRY, [&] {
        EXPECT_EQ(bind("/dev/vems8"), -EINVAL) << "a 2 MB board in a session with 1 MB of EMS";
        EXPECT_EQ(bind("/dev/vems0"), 1);
    }));
    ASSERT_TRUE(done_at(DONE_AT)) << k.console();
    struct {
        int index;
        std::uint16_t want;
        const char* what;
    } const rows[] = {
        {0, 64, "page count"},
        {1, 0xFFFF, "a byte IN stores 16 bits"},
        {2, 0x1111, "frame 52 before any write"},
        {3, 0xE005, "page 5 at 0xD8000"},
        {4, 0xE003, "page 3 at 0xD0000"},
        {5, 0xBEEF, "the same page again"},
        {6, 5, "register 2 after writing 5"},
        {7, 0x5757, "0xFFFF shows the window"},
        {8, 0xFFFF, "register 2 after writing 0xFFFF"},
        {9, 0xE007, "page 7 at 0xE4000 after the frame base moved"},
        {10, 0xE003, "frame 52 keeps page 3"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(out(r.index), r.want) << r.what;
    EXPECT_EQ(ems_word(5, 2), 0xBEEF) << "the guest's store reached EMS page 5";
    EXPECT_EQ(*reinterpret_cast<std::uint16_t*>(mem + 0xD8002), 0) << "not the ordinary memory below the frame";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

} // namespace
