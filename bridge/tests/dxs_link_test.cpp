// The bridge's file-server services over a guest view of a plain buffer: the
// reply copy-back's length rule and data moved through RM buffers and BXP
// lists.
#include "bridge/bxp.h"
#include "bridge/dxs_link.h"
#include "bridge/init_data.h"
#include "bridge/guest_view.h"
#include "fileserver/dxs_names.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t REPLY = 0x3000;

// The services work on two globals, guest_mem and bxp, so both are set up afresh before a test and
// reset after it. The guest's memory is a vector in the fixture, and tests choose the transport
// through bxp.cur_driver_id.
class BridgeServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        guest_mem.attach(mem.data(), mem.size());
        bxp = bxp_state{};
    }
    void TearDown() override
    {
        // Detached because mem is destroyed with the fixture, while guest_mem lives on.
        guest_mem.attach(nullptr, 0);
        bxp = bxp_state{};
    }

    // A file-system driver packet whose EDDS list, 20 bytes in, holds `regions`.
    void list_packet(std::initializer_list<edds_region> regions)
    {
        // Appends the raw bytes of a header or region, the form in which they lie in a packet.
        auto put = [&](auto v) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            packet.insert(packet.end(), p, p + sizeof v);
        };
        packet.assign(20, 0);
        edds_header h{};
        h.ed_num_used = static_cast<std::uint16_t>(regions.size());
        put(h);
        for (const edds_region& r : regions)
            put(r);
        // Taken after the last insert, since growing the vector can move its storage. Nothing may
        // change its size while bxp.packet points into it.
        bxp.packet = packet.data();
        bxp.rcv_len = static_cast<int>(packet.size());
        bxp.cur_driver_id = DRV_KLVFSD;
    }

    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(0x20000, 0);
    std::vector<std::uint8_t> packet;
};

// The reply length is 64 + t_cnt for a text of up to 1024 bytes. Above that, the header goes back
// alone with result 20 and t_cnt 0.
TEST_F(BridgeServices, ReplyLengthIsCheckedWithoutSixteenBitWrap)
{
    struct {
        std::uint16_t t_cnt;
        std::uint8_t res;
        std::uint32_t length;
    } cases[] = {
        {0, 0, 64},
        {1024, 0, 1088},
        {1025, 20, 64},
        {0xFFC0, 20, 64},   // 16 bits: 0x10000 would be 0
        {0xFFFF, 20, 64},   // 16 bits: 63
    };
    for (const auto& c : cases) {
        bxp.cur_driver_id = DRV_RM;
        bxp.pac_f_phys = REPLY;
        // The fill is longer than the largest reply, so the byte just behind it still shows 0xEE
        // unless the copy ran too far.
        std::memset(mem.data() + REPLY, 0xEE, 0x2000);
        // Aligned because it is used as a dxs_frame, and declared inside the loop so that no case
        // sees the result code of the one before.
        alignas(8) std::uint8_t frame[DXS_FRAME_MAX + 16] = {};
        auto* f = reinterpret_cast<dxs_frame*>(frame);
        f->t_cnt = c.t_cnt;
        std::memset(frame + 64, 'x', DXS_TEXT_MAX);
        EXPECT_EQ(bridge_services.copy_packet_back(f), c.length) << c.t_cnt;
        const auto* back = reinterpret_cast<const dxs_frame*>(mem.data() + REPLY);
        EXPECT_EQ(back->res, c.res) << c.t_cnt;
        EXPECT_EQ(back->t_cnt, c.res ? 0 : c.t_cnt) << c.t_cnt;
        EXPECT_EQ(mem[REPLY + c.length], 0xEE) << c.t_cnt << ": nothing beyond the reply";
        // With no text, the byte before the end belongs to the header. For 1024 bytes of text the
        // last 'x' is at 0x3000 + 1087.
        if (c.length > 64) {
            EXPECT_EQ(mem[REPLY + c.length - 1], 'x');
        }
    }
}

TEST_F(BridgeServices, RmDataLiesAtTheFrameAddressWithinItsSegment)
{
    bxp.cur_driver_id = DRV_RM;
    dxs_frame rq{};
    rq.req = 8;  // WRITE_SEQ
    // The linear address is 0x0100 * 16 + 0xFFF0 = 0x10FF0, so the data ends at 0x11000.
    rq.f_size = 0x0100FFF0;   // 0100:FFF0, 16 bytes before the segment ends
    dxs_data_ref ref = bridge_services.packet_text_addr(rq);
    ASSERT_TRUE(ref.present());
    EXPECT_EQ(ref.size, 16u);
    const std::uint8_t data[4] = {1, 2, 3, 4};
    // Offset 12 plus 4 bytes fills the 16 exactly; offset 13 would need 17 and is refused as a
    // whole, with -1.
    EXPECT_EQ(bridge_services.vds_write(ref, 12, data), 4);
    EXPECT_EQ(mem[0x10FFC], 1);
    EXPECT_EQ(mem[0x10FFF], 4);
    EXPECT_EQ(bridge_services.vds_write(ref, 13, data), -1) << "past the segment";
    rq.req = 13;
    EXPECT_FALSE(bridge_services.packet_text_addr(rq).present()) << "not a read or write";
    rq.req = 6;
    // 0xF0000 is above the image's 0x20000 bytes. For a read the reference comes back with size 0,
    // so no byte can be moved through it.
    rq.f_size = 0xF0000000;   // F000:0000, beyond this 128 KB image
    EXPECT_EQ(bridge_services.packet_text2_addr(rq).size, 0u);
}

TEST_F(BridgeServices, BxpDataGoesThroughTheListAtAnOffset)
{
    list_packet({{0x1000, 4}, {0x2000, 8}});
    // Records just the request-text list, which is why the reply-text reference below is not
    // present.
    ASSERT_TRUE(edds_locate(packet.data(), packet.size(), 20, &bxp.req_text));

    dxs_frame rq{};
    rq.req = 9;  // WRITE_RAN
    dxs_data_ref ref = bridge_services.packet_text_addr(rq);
    ASSERT_TRUE(ref.present());
    EXPECT_EQ(ref.size, 12u);
    EXPECT_FALSE(bridge_services.packet_text2_addr(rq).present()) << "no reply-text list";

    const std::string text = "ABCDEF";
    std::span<const std::uint8_t> src{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    // Offset 2 leaves 2 bytes in the first region, so "AB" goes to 0x1002 and "CDEF" continues at
    // 0x2000.
    EXPECT_EQ(bridge_services.vds_write(ref, 2, src), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data() + 0x1002), 2), "AB");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data() + 0x2000), 4), "CDEF");
    std::uint8_t back[6] = {};
    EXPECT_EQ(bridge_services.vds_read(ref, 2, back), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), 6), text);
    // 10 + 6 is 16, and the two regions hold 12.
    EXPECT_EQ(bridge_services.vds_read(ref, 10, back), -1) << "more than the list holds";
    EXPECT_TRUE(guest_mem.any_written()) << "the writes are recorded for the CPU back end";

    // A region outside the image: the list is not offered at all.
    std::uint32_t far = 0x30000;
    // Patched in place, so bxp.packet stays valid. The list was located while its regions were
    // good, so the refusal shows that packet_text_addr checks them again when called.
    std::memcpy(packet.data() + 20 + 16 + 8, &far, 4);
    EXPECT_FALSE(bridge_services.packet_text_addr(rq).present());
}

} // namespace

namespace {

// The services' descriptor transfers: an RM buffer is one region, a BXP
// list is walked by virtual DMA; the count is checked against the data.
TEST_F(BridgeServices, DescriptorTransfersMoveFileDataStraightIntoTheGuest)
{
    char path[] = "/tmp/dxs_link_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file usable, and nothing is left behind however the test ends.
    unlink(path);
    const std::string content = "0123456789abcdefghij";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    bxp.cur_driver_id = DRV_RM;
    dxs_frame rq{};
    rq.req = 6;   // READ_SEQ
    rq.f_size = 0x01000000;   // 0100:0000
    dxs_data_ref rm = bridge_services.packet_text2_addr(rq);
    // vds_io works from the descriptor's current position, so the file is rewound before each
    // transfer whose bytes are compared. A first argument of 0 moves file data into the guest, 1
    // moves guest data into the file.
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(bridge_services.vds_io(0, fd, rm, 8, false), 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data() + 0x1000), 8), "01234567");
    // Cleared so that EFAULT can only come from the next call. From offset 0 the segment holds
    // 0x10000 bytes, one fewer than asked for.
    errno = 0;
    EXPECT_EQ(bridge_services.vds_io(0, fd, rm, 0x10001, false), -1) << "more than the segment holds";
    EXPECT_EQ(errno, EFAULT);

    // This also switches the driver id, so the same request now resolves to the list and no longer
    // to the address in f_size.
    list_packet({{0x4000, 5}, {0x6000, 10}});
    ASSERT_TRUE(edds_locate(packet.data(), packet.size(), 20, &bxp.rep_text));
    dxs_data_ref list = bridge_services.packet_text2_addr(rq);
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(bridge_services.vds_io(0, fd, list, 15, false), 15);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data() + 0x4000), 5), "01234");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data() + 0x6000), 10), "56789abcde");
    EXPECT_EQ(bridge_services.vds_io(0, fd, list, 16, false), -1) << "more than the list holds";

    // Emptied first, so what is read back must have come from guest memory: 5 bytes from the first
    // region and 7 from the second.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(bridge_services.vds_io(1, fd, list, 12, false), 12);
    char back[16] = {};
    // Asks for 16 bytes and gets 12, so the transfer wrote nothing beyond its count.
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 12);
    EXPECT_EQ(std::string(back, 12), "0123456789ab");
    close(fd);
}

} // namespace

namespace {

// The last path component must be exactly "CON" or "con". Mixed case, a longer name, an extension
// or a following component leaves the path as it was.
TEST(BridgeDevices, OnlyConInOneCaseBecomesTheTerminal)
{
    struct {
        const char* path;
        bool mapped;
    } cases[] = {
        {"/home/u/dos/CON", true}, {"con", true},          {"/home/u/dos/Con", false},
        {"/home/u/CONX", false},   {"/home/u/CON/x", false}, {"/home/u/con.txt", false},
    };
    for (const auto& c : cases) {
        // Each case starts from reset state and a new services object, so a mapping from the case
        // before cannot leak into this one.
        init_data_reset_for_tests();
        bridge_dxs_services s;
        // A writable buffer of full path size, because fromfunny replaces the path in place.
        char path[NAME_PATH_MAX];
        std::snprintf(path, sizeof path, "%s", c.path);
        EXPECT_EQ(s.fromfunny(path, 0, "open"), c.mapped) << c.path;
        EXPECT_STREQ(path, c.mapped ? "/dev/tty" : c.path);
        EXPECT_STREQ(s.device_dos_name(), c.mapped ? "CON" : "") << c.path;
    }
}

} // namespace
