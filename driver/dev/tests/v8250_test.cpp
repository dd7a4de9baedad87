// The virtual UARTs on a fake VM with a recording real-port function: the
// baud table's midpoints, the identification priorities and the fresh edge,
// lazy and refused connects, the drain wait, the BIOS data, and the ioctls'
// errors and states.
#include "driver/dev/v8250.h"
#include "driver/dev/tests/fake_caller.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t TASK = 3, OWNER = 1000;
// The device info record goes 64 bytes past the DINIT block, so that both have their own place in
// the caller's memory.
constexpr std::uint64_t BLOCK = caller_memory::base, INFO = caller_memory::base + 64;

// The real port as the UART sees it: what it was sent, and its answers.
struct real_port {
    struct call {
        int code;
        std::uint32_t value;
    };
    // In order of arrival, so that tests can check the last command as well as the number of each.
    std::vector<call> calls;
    int connect_answer = 1;
    int release_answer = 1;
    // 0 means that the port took the byte and the transmitter shows empty again; the connect test
    // uses 2 to leave it busy.
    int transmit_answer = 0;
    std::deque<int> words; // answers to command 17
    vpistr* attached = nullptr;
};
// The registered function is a plain function without a context pointer, so it finds the current
// test's port here. SetUp must set it before the UART can call.
real_port* port_now = nullptr;

int real_fn(std::uint32_t, int code, vpistr* vpi, const void* arg) {
    real_port& p = *port_now;
    // A command without an argument is recorded with value 0.
    std::uint32_t value = arg != nullptr ? *static_cast<const std::uint32_t*>(arg) : 0;
    p.calls.push_back({code, value});
    switch (code) {
    case V8C_CONNECT:
        if (p.connect_answer)
            p.attached = vpi;
        return p.connect_answer;
    case V8C_RELEASE:
        // The pass-through's release clears the connected flag.
        if (p.release_answer && vpi != nullptr)
            vpi->flags &= ~VPI_ATTACHED;
        return p.release_answer;
    case V8C_NEXTWORD: {
        // 0 tells the UART that no word is waiting. Otherwise the words are handed out in the
        // order they were queued, each one once.
        if (p.words.empty())
            return 0;
        int w = p.words.front();
        p.words.pop_front();
        return w;
    }
    case V8C_TRANSMIT:
        return p.transmit_answer;
    default:
        return 1;
    }
}

class V8250Test : public ::testing::Test {
protected:
    void SetUp() override {
        // DINIT needs this port table: on a VM without it the port range cannot be added and the
        // ioctl fails with ENFILE.
        ASSERT_EQ(_M_add_default(&vm), 1);
        sessions.table[TASK] = {&vm, OWNER};
        port_now = &real;
        handle = ppi_register(real_fn);
    }
    void TearDown() override {
        // Unregistered before the pointer is cleared, so the function is not reachable through its
        // handle while it would dereference null.
        ppi_unregister(handle);
        port_now = nullptr;
        // The hook is global and the drain test's version works on a UART of its own VM, so it
        // must not survive into the next test.
        _M_com_delay = nullptr;
    }

    int ioctl(std::uint32_t cmd, int minor = 0, vm_hooks* caller_vm = nullptr, std::uint64_t arg = BLOCK) {
        // Cleared first, so that a result left by an earlier ioctl cannot satisfy a check.
        rval = 0;
        return _M_v8250ioctl(caller, caller_vm, mem, sessions, cmd, arg, minor, &rval);
    }
    // Without a real port the ppi field stays zero, which binds the UART with nothing behind it.
    // DINIT_SERIAL_CONNECT connects at once instead of on the guest's first access.
    int dinit(int minor, bool with_real, std::uint32_t flags = 0) {
        dinit_block b{};
        b.task_id = TASK;
        b.flags = flags;
        if (with_real)
            b.ppi = {PPI_MAGIC, handle, 7};
        mem.put(b);
        return ioctl(DINIT, minor);
    }
    v8250* uart(std::uint32_t base = 0x3F8) { return v8250_at(&vm, base); }
    void inject(int event, std::uint8_t byte, std::uint32_t base = 0x3F8) {
        // The event is handed in with the VM lock held; the guard drops it on return.
        vm_lock_guard g(&vm);
        _M_vpi8250(uart(base), event, byte);
    }
    // COM1 uses IRQ 4, which is bit 4 (0x10) of the master controller's request register.
    bool irq4_requested() { return (vpic_pair(&vm)->master.irr & 0x10) != 0; }
    int count(int code) const {
        int n = 0;
        for (const auto& c : real.calls)
            n += c.code == code;
        return n;
    }

    fake_vm vm;
    caller_memory mem;
    sessions_of_fakes sessions;
    dev_caller caller{4242, OWNER, false};
    real_port real;
    std::uint32_t handle = 0;
    std::int64_t rval = 0;
};

TEST_F(V8250Test, DivisorsChooseTheTableEntryByMidpoint) {
    // The divisor is 115200 over the baud rate, so 12 is 9600 and 24 is 4800. Their midpoint 18
    // still goes to the faster entry 13, and 19 to entry 12. In the same way 36, between 24 and
    // 48, gives 12 and 37 gives 11. Divisor 0 is treated like 1, and very large ones end at entry
    // 1.
    struct {
        std::uint32_t divisor;
        int index;
    } cases[] = {
        {18, 13}, {19, 12}, {0, 17}, {0xFFFF, 1}, {1, 17}, {2, 16}, {12, 13}, {36, 12},
        {37, 11}, {48, 11}, {17535, 1}, {17536, 1}, {2304, 1}, {1920, 2}, {1921, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(v8250_baud_index(c.divisor), c.index) << c.divisor;

    ASSERT_EQ(dinit(0, true, DINIT_SERIAL_CONNECT), 0);
    // 0x83 sets DLAB (bit 7), which turns the ports 0x3F8 and 0x3F9 into the low and high byte of
    // the divisor until it is cleared.
    port_out(vm, 0x3FB, 0x83);
    port_out(vm, 0x3F8, 18);
    port_out(vm, 0x3F9, 0);
    ASSERT_FALSE(real.calls.empty());
    EXPECT_EQ(real.calls.back().code, V8C_BAUD);
    // Divisor 18 reaches the real port as the table index 13, not as a divisor or a rate.
    EXPECT_EQ(real.calls.back().value, 13u);
    EXPECT_EQ(port_in(vm, 0x3F8), 18u) << "DLAB set reads the divisor";
    port_out(vm, 0x3FB, 0x03);
    EXPECT_EQ(real.calls.back().code, V8C_LCR);
    EXPECT_EQ(real.calls.back().value, 0x03u);
    EXPECT_EQ(uart()->lcr, 0x03);
}

TEST_F(V8250Test, IdentificationFollowsPriorityAndGivesAFreshEdge) {
    ASSERT_EQ(dinit(0, false), 0);
    port_out(vm, 0x3F9, 0x0F); // every cause enabled
    EXPECT_FALSE(irq4_requested()) << "OUT2 clear gates the line";
    // The IIR values from highest to lowest priority are 6 line status, 4 received data, 2
    // transmitter empty and 0 modem status; 1 means nothing is pending.
    EXPECT_EQ(port_in(vm, 0x3FA), 2u) << "transmitter empty is the only cause";
    EXPECT_EQ(port_in(vm, 0x3FA), 1u) << "reading IIR 2 cleared it";

    port_out(vm, 0x3FC, 0x08); // OUT2
    // The transmitter cause was cleared by the read above, so the modem change is now the only one
    // and shows as 0.
    inject(V8E_MODEM, 0x11);   // CTS on with its delta
    EXPECT_TRUE(irq4_requested());
    EXPECT_EQ(uart()->iir, 0);
    inject(V8E_RECEIVED, 'a');
    EXPECT_EQ(uart()->iir, 4);
    // The line status cause outranks the received data that is still pending, and 'b' replaces the
    // unread 'a'.
    inject(V8E_FRAMING, 'b');
    EXPECT_EQ(uart()->iir, 6);
    EXPECT_EQ(port_in(vm, 0x3FA), 6u);
    // 0x01 + 0x08 + 0x20 + 0x40. This read clears the error bit but leaves the data bit, so the
    // next cause is 4.
    EXPECT_EQ(port_in(vm, 0x3FD), 0x69u) << "data, framing error, THRE, TEMT";
    EXPECT_EQ(port_in(vm, 0x3FA), 4u) << "the error bits went with the LSR read";
    // Reading the data removes cause 4 and uncovers the modem change, which waited behind it all
    // along.
    EXPECT_EQ(port_in(vm, 0x3F8), std::uint32_t('b'));
    EXPECT_EQ(port_in(vm, 0x3FA), 0u);
    // CTS (0x10) is a level and stays; its delta (0x01) goes with the read, and with it the last
    // cause.
    EXPECT_EQ(port_in(vm, 0x3FE), 0x11u);
    EXPECT_EQ(port_in(vm, 0x3FE), 0x10u) << "delta bits cleared by the read";
    EXPECT_EQ(port_in(vm, 0x3FA), 1u);
    EXPECT_FALSE(uart()->flags & V8F_RAISED);

    // A change of cause while raised lowers the line and raises it again.
    inject(V8E_RECEIVED, 'c');
    ASSERT_TRUE(uart()->flags & V8F_RAISED);
    // The request is wiped by hand while the UART still holds its line raised, so only a new edge
    // can set the bit again.
    vpic_pair(&vm)->master.irr &= static_cast<std::uint8_t>(~0x10);
    inject(V8E_BREAK, 0);
    EXPECT_TRUE(irq4_requested()) << "a fresh edge for the new cause";
    EXPECT_EQ(uart()->iir, 6);
    port_out(vm, 0x3FC, 0x00);
    EXPECT_FALSE(uart()->flags & V8F_RAISED) << "OUT2 cleared lowers it";
}

TEST_F(V8250Test, InputEventsSetTheirLineStatusBits) {
    ASSERT_EQ(dinit(0, false), 0);
    // Each value is the idle 0x60 plus data ready (0x01) and the event's own bit: framing 0x08,
    // parity 0x04 for V8E_FIFO, overrun 0x02 and break 0x10.
    struct {
        int event;
        std::uint8_t lsr;
    } cases[] = {
        {V8E_RECEIVED, 0x61}, {V8E_FRAMING, 0x69}, {V8E_FIFO, 0x65}, {V8E_OVERRUN, 0x63}, {V8E_BREAK, 0x71},
    };
    // The counter is shared by all UARTs and tests, so only its growth is checked: one of the five
    // events counts as a dropped character.
    std::uint32_t dropped = _M_com_dbg_dropped_chars.load();
    for (const auto& c : cases) {
        // Back to an idle transmitter with no data, or bits of the previous event would show up in
        // this one.
        uart()->lsr = 0x60;
        inject(c.event, 'x');
        EXPECT_EQ(uart()->lsr, c.lsr) << c.event;
        EXPECT_EQ(uart()->rbr, 'x');
    }
    EXPECT_EQ(_M_com_dbg_dropped_chars.load(), dropped + 1);
    EXPECT_EQ(_M_com_dbg_dropped_port.load(), 0x3F8u);
}

TEST_F(V8250Test, TransmitWithoutARealPortShowsBusyAfterTheFirstByte) {
    ASSERT_EQ(dinit(0, false), 0);
    EXPECT_EQ(port_in(vm, 0x3FD), 0x60u);
    // Nothing behind the UART takes the byte, so both transmitter bits (0x20 and 0x40) go off.
    port_out(vm, 0x3F8, 'A');
    EXPECT_EQ(port_in(vm, 0x3FD), 0x00u);
    EXPECT_EQ(port_in(vm, 0x3F8), 0xFFu) << "no data ever arrives";
}

TEST_F(V8250Test, ConnectsOnFirstAccessAndRetriesARefusal) {
    // No connect flag here, so DINIT only notes the handle.
    ASSERT_EQ(dinit(0, true), 0);
    EXPECT_TRUE(real.calls.empty()) << "no connect before the guest's first access";
    real.connect_answer = 0;
    EXPECT_EQ(port_in(vm, 0x3FD), 0x60u) << "a refused connect serves the access unconnected";
    port_out(vm, 0x3F8, 'A');
    EXPECT_EQ(count(V8C_TRANSMIT), 0) << "nothing reaches a port that refused";
    // The status read and the write of 'A' each made one attempt; the write of 'B' makes the
    // third, which succeeds.
    EXPECT_EQ(count(V8C_CONNECT), 2) << "tried again on the next access";
    real.connect_answer = 1;
    port_out(vm, 0x3F8, 'B');
    EXPECT_EQ(count(V8C_CONNECT), 3);
    ASSERT_EQ(count(V8C_TRANSMIT), 1);
    EXPECT_EQ(real.calls.back().value, std::uint32_t('B'));
    EXPECT_EQ(port_in(vm, 0x3FD), 0x60u) << "the real port took the byte";
    // The port now answers that it did not finish with the byte, so the status reads as busy.
    real.transmit_answer = 2;
    port_out(vm, 0x3F8, 'C');
    EXPECT_EQ(port_in(vm, 0x3FD), 0x00u);

    // After an RBR read the next word is fetched and handed in.
    real.words = {24 << 8 | 'z'};
    // The read returns the old content first; the fetched 'z' is then in the register for the next
    // read.
    port_in(vm, 0x3F8);
    EXPECT_EQ(uart()->rbr, 'z');
    EXPECT_EQ(uart()->lsr & 0x01, 0x01);
    port_out(vm, 0x3FF, 0x55);
    EXPECT_EQ(real.calls.back().code, V8C_SCRATCH);
    // The scratch write is passed to the real port, but reading the register does not give 0x55
    // back.
    EXPECT_EQ(port_in(vm, 0x3FF), 0u);
}

TEST_F(V8250Test, DlabWriteWaitsWhileTheTransmitQueueShrinks) {
    ASSERT_EQ(dinit(0, true, DINIT_SERIAL_CONNECT), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(v8250_tq_put(uart(), 'q'));
    // Static because the hook is a plain function pointer and its lambda can capture nothing. Both
    // are set anew below for each run.
    static int pauses;
    static v8250* u;
    pauses = 0;
    u = uart();
    // Two bytes leave in the first tick, one in the next, then it stalls.
    _M_com_delay = [](vm_hooks*) {
        std::uint8_t b;
        int take = pauses == 0 ? 2 : pauses == 1 ? 1 : 0;
        for (int i = 0; i < take; ++i)
            v8250_tq_get(u, &b);
        ++pauses;
    };
    port_out(vm, 0x3FB, 0x80);
    // The queue goes from 5 to 3, then to 2, and the third pause leaves it at 2. No progress ends
    // the wait, so a stalled port cannot hang the guest, and the two bytes stay queued.
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(v8250_tq_count(uart()), 2u);
    // The lock is balanced again after a write that had to wait.
    EXPECT_EQ(vm.lock_depth, 0);
}

TEST_F(V8250Test, DinitPatchesTheBiosDataForCom1AndCom2Only) {
    // Bits 9-11 of the equipment word at 0x410 count the serial ports; in 0x4123 they are zero,
    // and the other bits must survive.
    std::uint16_t equip = 0x4123;
    vm.image_write(0x410, &equip, sizeof equip);
    ASSERT_EQ(dinit(0, false), 0);
    EXPECT_EQ(rval, 1);
    ASSERT_EQ(dinit(1, false), 0);
    ASSERT_EQ(dinit(2, false), 0);
    std::uint16_t com1 = 0, com2 = 0;
    // The BIOS keeps the base ports of COM1 and COM2 in the words at 0x400 and 0x402.
    vm.image_read(0x400, &com1, 2);
    vm.image_read(0x402, &com2, 2);
    vm.image_read(0x410, &equip, 2);
    EXPECT_EQ(com1, 0x3F8);
    EXPECT_EQ(com2, 0x2F8);
    // Three UARTs were bound but only two counted: 0x4123 | 0x400 = 0x4523.
    EXPECT_EQ(equip, 0x4123 | 2 << 9);
}

TEST_F(V8250Test, DinitErrors) {
    dinit_block b{};
    b.task_id = TASK;
    b.ppi = {0x12345678, handle, 0};
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT), EINVAL) << "unknown magic";
    b.ppi = {PPI_MAGIC, handle + 1000, 0};
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT), EINVAL) << "a handle naming no function";
    // Clears the bad handle as well, so the unknown task is the only thing wrong with this block.
    b = {};
    b.task_id = 99;
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT), ESRCH);
    EXPECT_EQ(ioctl(DINIT, 0, nullptr, 0), EFAULT);
    // Minors 0 to 3 stand for COM1 to COM4, so 4 is the first one refused.
    EXPECT_EQ(ioctl(DINIT, 4), ENODEV);
    EXPECT_EQ(_M_v8250open(4), ENODEV);
    EXPECT_EQ(_M_v8250open(3), 0);
    EXPECT_EQ(ioctl(0xAF05), EINVAL);

    real.connect_answer = 0;
    // A refused connect fails the whole DINIT and leaves COM1 unbound, which is why the next
    // attempt can succeed.
    EXPECT_EQ(dinit(0, true, DINIT_SERIAL_CONNECT), 42);
    real.connect_answer = 1;
    ASSERT_EQ(dinit(0, true, DINIT_SERIAL_CONNECT), 0) << "0x0101 is DINIT too";
    std::uint16_t equip = 0;
    vm.image_read(0x410, &equip, 2);
    // The refusal has to come before the BIOS data is touched, or the port count would grow with
    // each failed try.
    EXPECT_EQ(dinit(0, false), EBUSY) << "a second binding of COM1";
    std::uint16_t after = 0;
    vm.image_read(0x410, &after, 2);
    EXPECT_EQ(after, equip) << "no second count";
    // Each session reference taken by an ioctl is given back, on the error paths as well.
    EXPECT_EQ(sessions.refs, 0);
}

TEST_F(V8250Test, DinitFailingAfterConnectGivesThePortBack) {
    fake_vm bare; // no port table: the range cannot be added
    sessions.table[TASK] = {&bare, OWNER};
    EXPECT_EQ(dinit(0, true, DINIT_SERIAL_CONNECT), ENFILE);
    // The connect comes before the port range is added, so the failure must undo it. Without the
    // release the real port would stay taken by a UART that does not exist.
    ASSERT_EQ(real.calls.size(), 2u);
    EXPECT_EQ(real.calls[0].code, V8C_CONNECT);
    EXPECT_EQ(real.calls[1].code, V8C_RELEASE);
}

TEST_F(V8250Test, DisconnectReconnectAndDevinfoStates) {
    // Disconnecting needs a calling VM (EPERM without one), and that VM must have the UART bound
    // (ENODEV otherwise).
    EXPECT_EQ(ioctl(QIOC_DISCONNECT), EPERM);
    EXPECT_EQ(ioctl(QIOC_DISCONNECT, 0, &vm), ENODEV);
    EXPECT_EQ(ioctl(0x0024, 0, nullptr, INFO), 0);
    // The DEVINFO result gives the state: 15 without a calling VM, 14 for a VM without this UART,
    // 10 connected and 11 disconnected.
    EXPECT_EQ(rval, 15);
    auto rec = mem.get_at<devinfo_record>(INFO - BLOCK);
    EXPECT_STREQ(rec.type, "COM1");
    EXPECT_STREQ(rec.resources, "port=0x3f8-0x3ff;irq=0x04");
    EXPECT_EQ(ioctl(DEVINFO, 3, nullptr, INFO), 0);
    rec = mem.get_at<devinfo_record>(INFO - BLOCK);
    EXPECT_STREQ(rec.type, "COM4");
    EXPECT_STREQ(rec.resources, "port=0x2e8-0x2ef;irq=0x03");
    EXPECT_EQ(ioctl(DEVINFO, 0, &vm, INFO), 0);
    EXPECT_EQ(rval, 14);
    EXPECT_EQ(ioctl(DEVINFO, 0, &vm, 0), EFAULT);

    ASSERT_EQ(dinit(0, true, DINIT_SERIAL_CONNECT), 0);
    EXPECT_EQ(ioctl(DEVINFO, 0, &vm, INFO), 0);
    EXPECT_EQ(rval, 10);
    EXPECT_EQ(ioctl(QIOC_RECONNECT, 0, &vm), EEXIST);
    // Even when the call fails with EEXIST the result is set, here to 2 for a port that is already
    // connected.
    EXPECT_EQ(rval, 2);
    EXPECT_EQ(ioctl(QIOC_DISCONNECT, 0, &vm), 0);
    EXPECT_EQ(rval, 1);
    EXPECT_EQ(ioctl(DEVINFO, 0, &vm, INFO), 0);
    EXPECT_EQ(rval, 11);
    // A second disconnect changes nothing: it reports ENOENT with the same result 1 as the first.
    EXPECT_EQ(ioctl(QIOC_DISCONNECT, 0, &vm), ENOENT);
    EXPECT_EQ(rval, 1);
    port_in(vm, 0x3FD);
    EXPECT_EQ(count(V8C_CONNECT), 1) << "a disconnected port does not connect on access";

    real.connect_answer = 0;
    // A refused reconnect leaves the UART disconnected, so DEVINFO still says 11 and a later try
    // can succeed.
    EXPECT_EQ(ioctl(QIOC_RECONNECT, 0, &vm), EBUSY);
    EXPECT_EQ(ioctl(DEVINFO, 0, &vm, INFO), 0);
    EXPECT_EQ(rval, 11);
    real.connect_answer = 1;
    EXPECT_EQ(ioctl(QIOC_RECONNECT, 0, &vm), 0);
    EXPECT_EQ(ioctl(DEVINFO, 0, &vm, INFO), 0);
    EXPECT_EQ(rval, 10);

    // The real port can refuse to let go as well, and the guest's disconnect then fails with
    // EBUSY.
    real.release_answer = 0;
    EXPECT_EQ(ioctl(QIOC_DISCONNECT, 0, &vm), EBUSY);
}

TEST_F(V8250Test, VmExitReleasesTheRealPort) {
    ASSERT_EQ(dinit(0, true, DINIT_SERIAL_CONNECT), 0);
    _M_call_vpi_exits(&vm);
    EXPECT_EQ(real.calls.back().code, V8C_RELEASE);
    // The flag is cleared by the real port's release function, so this also shows that the release
    // was given the UART's vpi.
    EXPECT_FALSE(uart()->vpi->flags & VPI_ATTACHED);
}

} // namespace
