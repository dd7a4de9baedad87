// The stand-ins of the outside device modules, /dev/vgic and /dev/vne2000,
// against a private klvd on the qemu back end with the serial test guest.
#include "klvd_guest_test.h"

#include "host/devnode/klv_node_names.h"
#include "klv/devices.h"

#include <termios.h>

namespace {

// Checks what a VM claims and binds through the two nodes from three sides: the result of each
// DINIT, the byte the guest sends and klvd's console log. The serial line is ready before the VM
// starts, and the DINITs run in the VM's set-up, ahead of the guest's first instruction. Later
// cases build on claims made by earlier ones, so their order matters. A second session then asks
// for the same resources to show that the first VM's exit released them.
constexpr std::uint32_t POLL_ENTRY = 0x7C00, POLL_DONE = 0x6F0;
constexpr std::int32_t none = -1;

class ModuleNodesE2e : public klvd_guest_test {
protected:
    ModuleNodesE2e() : klvd_guest_test(KLVD_SERIAL_GUEST, 0x7C00, 0x201) {}
    void TearDown() override
    {
        for (int fd : {vgic, vne})
            if (fd >= 0)
                dev_close(fd);
        if (line >= 0)
            close(line);
        klvd_guest_test::TearDown();
    }
    // Opens whichever node is still closed. An ASSERT leaves this function alone, so the caller
    // needs ASSERT_NO_FATAL_FAILURE to stop as well.
    void open_nodes()
    {
        if (vgic < 0)
            vgic = dev_open(klv_vgic_node, O_RDONLY | O_CLOEXEC);
        if (vne < 0)
            vne = dev_open(klv_vne_node, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(vgic, 0) << std::strerror(errno);
        ASSERT_GE(vne, 0) << std::strerror(errno);
    }
    // With `none` for both bounds the record names no port, and the caller fills in an interrupt,
    // a memory range or a DMA channel.
    static vgic_resource ports(std::int32_t lo, std::int32_t hi, std::int32_t off)
    {
        return {lo, hi, off, none, none, none, none, 0, none, none, none};
    }
    // A DINIT of the session's VM (or `task_id`); 0 or -errno.
    int dinit(int fd, std::uint32_t flags, const vgic_resource* r = nullptr, int task_id = -1)
    {
        // Zeroed so that config_addr stays 0 without a record, which vgic is expected to refuse
        // with -EFAULT when flags is 1.
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task_id >= 0 ? task_id : task);
        b.flags = flags;
        // The block carries a 32-bit address, so the record is copied to the page that SetUp maps
        // in the low 2 GB; a 64-bit stack address would lose its upper half in the cast.
        if (r) {
            *record = *r;
            b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(record));
        }
        return dev_ioctl(fd, DINIT, &b) < 0 ? -errno : 0;
    }
    void SetUp() override
    {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        record = static_cast<vgic_resource*>(p);
    }

    int vgic = -1, vne = -1, line = -1;
    vgic_resource* record = nullptr;
};

// Claims in the host's resource maps: a taken port, interrupt, memory range
// or DMA channel is refused with its own errno and the record claims
// nothing; flags 0 binds without claiming; the virtual ports reach the
// machine's model bus (the guest's byte to 3f8 comes out of host serial
// channel 0); each DINIT is logged with its words; one network card per VM;
// the VM's exit gives everything back.
TEST_F(ModuleNodesE2e, ClaimsRefusalsForwardingAndRelease)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(open_nodes());
    klvt_req chan{};
    chan.op = KLVT_CHAN_STATE;
    ASSERT_EQ(dev_ioctl(test_fd, KLVT_IOCTL, &chan), 0);
    line = open(("/dev/pts/" + std::to_string(chan.count)).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(line, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(line, &t), 0);
    // In canonical mode the guest's single byte would be held back until a newline; raw mode hands
    // it over at once.
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(line, TCSANOW, &t), 0);

    ASSERT_NO_FATAL_FAILURE(start_vm_process(POLL_ENTRY, [&] {
        vgic_resource first = ports(0x3F8, 0x3FF, 0);
        first.v_intr = first.p_intr = 4;
        ASSERT_EQ(dinit(vgic, 1, &first), 0);
        vgic_resource mem = ports(none, none, 0);
        mem.mem_lo = 0xD0000;
        mem.mem_hi = 0xD0FFF;
        ASSERT_EQ(dinit(vgic, 1, &mem), 0);
        vgic_resource dma = ports(none, none, 0);
        dma.vdma = dma.pdma = 3;
        ASSERT_EQ(dinit(vgic, 1, &dma), 0);

        auto with = [](vgic_resource r, auto change) {
            change(r);
            return r;
        };
        // The rows come from the VM that already holds the claims, so being the owner is no
        // exemption. The offset counts: 300-307 plus F8 is 3f8-3ff. Interrupts and DMA channels
        // collide on the physical number (virtual 7 on physical 4), and memory on a partial
        // overlap: d0800-d17ff shares d0800-d0fff with the claim.
        const struct {
            const char* what;
            vgic_resource r;
            int err;
        } refused[] = {
            {"a taken port", ports(0x3FC, 0x3FC, 0), -EBUSY},
            {"a taken port through the offset", ports(0x300, 0x307, 0xF8), -EBUSY},
            {"a taken interrupt", with(ports(none, none, 0), [](vgic_resource& r) { r.v_intr = 7, r.p_intr = 4; }),
             -ETXTBSY},
            {"taken memory", with(ports(none, none, 0), [](vgic_resource& r) { r.mem_lo = 0xD0800, r.mem_hi = 0xD17FF; }),
             -EMLINK},
            {"a taken DMA channel", with(ports(none, none, 0), [](vgic_resource& r) { r.vdma = 1, r.pdma = 3; }),
             -ECHRNG},
            {"a taken port with a free interrupt", with(ports(0x3F8, 0x3F8, 0), [](vgic_resource& r) { r.p_intr = 5; }),
             -EBUSY},
        };
        for (const auto& c : refused)
            EXPECT_EQ(dinit(vgic, 1, &c.r), c.err) << c.what;
        // The last refused row named interrupt 5; had it kept that while its port failed, this
        // claim would get -ETXTBSY.
        vgic_resource five = with(ports(none, none, 0), [](vgic_resource& r) { r.v_intr = r.p_intr = 5; });
        EXPECT_EQ(dinit(vgic, 1, &five), 0) << "the refused record claimed nothing";
        vgic_resource free_ports = ports(0x2F8, 0x2FF, 0);
        EXPECT_EQ(dinit(vgic, 0, &free_ports), 0) << "flags 0: bound without a claim";
        vgic_resource again = ports(0x2F8, 0x2FF, 0);
        EXPECT_EQ(dinit(vgic, 1, &again), 0) << "so the claim is still free";
        EXPECT_EQ(dinit(vgic, 1, nullptr), -EFAULT) << "no record";
        EXPECT_EQ(dinit(vgic, 1, &first, 63), -ESRCH) << "no such VM";

        EXPECT_EQ(dinit(vne, 0), 0);
        EXPECT_EQ(dinit(vne, 0), -EBUSY) << "one card per VM";
    }));
    ASSERT_TRUE(done_at(POLL_DONE)) << k.console();
    std::string got;
    // Up to 500 polls of 20 ms, about 10 seconds if nothing arrives; the first byte ends the loop.
    for (int rounds = 0; got.empty() && rounds < 500; ++rounds) {
        pollfd p{line, POLLIN, 0};
        char b;
        if (poll(&p, 1, 20) > 0 && read(line, &b, 1) == 1)
            got += b;
    }
    EXPECT_EQ(got, "A") << "the guest's port 3f8 is the model bus's 3f8";
    const std::string vm = "vm " + std::to_string(task);
    EXPECT_TRUE(k.wait_console("vgic: DINIT " + vm + " flags 1 port 3f8-3ff offset 0 intr 4 4 mem ffffffff-ffffffff "
                               "offset 0 dma -1 -1"))
        << k.console();
    // This record was refused with -EBUSY, so the line shows that a failed DINIT is logged too.
    EXPECT_TRUE(k.wait_console("vgic: DINIT " + vm + " flags 1 port 300-307 offset F8")) << k.console();
    EXPECT_TRUE(k.wait_console("vne2000: DINIT " + vm + " flags 0")) << k.console();

    // The VM ends: a new one gets the same resources and a card.
    end_session();
    ASSERT_TRUE(k.wait_console("record freed")) << k.console();
    ASSERT_NO_FATAL_FAILURE(open_session());
    // One record now asks for all four kinds at once. The node descriptors of the first round are
    // still open, so the release follows the VM's end and not the closing of a node.
    ASSERT_NO_FATAL_FAILURE(start_vm_process(POLL_ENTRY, [&] {
        vgic_resource all = ports(0x3F8, 0x3FF, 0);
        all.p_intr = 4;
        all.mem_lo = 0xD0000;
        all.mem_hi = 0xD0FFF;
        all.pdma = 3;
        EXPECT_EQ(dinit(vgic, 1, &all), 0) << "the exit gave the claims back";
        EXPECT_EQ(dinit(vne, 0), 0) << "and the card";
    }));
}

} // namespace
