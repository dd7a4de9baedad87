// The serial pass-through's command function and receive path against a
// real UART model (its line a pty) on a port bus, with a fake VM and a
// recording input entry in place of the virtual UART's.
#include "driver/core/klv_com_pass.h"
#include "driver/dev/tests/fake_vm.h"
#include "host/kernel/machine_ports.h"
#include "host/serial/uart_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t BASE = 0x2F8;

std::vector<std::pair<int, int>> entry_log;
int entry_answer = 1;
int record_entry(v8250*, int event, std::uint8_t byte)
{
    entry_log.emplace_back(event, byte);
    return entry_answer;
}

class ComPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!model.open_line())
            GTEST_SKIP() << "no pty: " << std::strerror(errno);
        bus.attach(BASE, BASE + 7, &model);
        set_direct_io_bus(&bus);
        channel.base = BASE;
        handle = com_ppistruct(&channel).ppi_data;
        for (auto* p : {&a, &b})
            make_port(*p);
        entry_log.clear();
        entry_answer = 1;
    }
    void TearDown() override { set_direct_io_bus(nullptr); }

    struct port {
        fake_vm vm;
        v8250* u = nullptr;
        vpistr v{};
    };
    void make_port(port& p)
    {
        p.u = _M_getvir8250(&p.vm);
        ASSERT_NE(p.u, nullptr);
        p.u->vm = &p.vm;
        p.u->vpi = &p.v;
        p.v.flags = VPI_KIND_SERIAL;
        p.v.vm = &p.vm;
        p.v.state = p.u;
        p.v.aux = reinterpret_cast<void*>(&record_entry);
    }
    int cmd(int code, vpistr* v, std::uint32_t value = 0) { return _M_com_ppi_cmd(handle, code, v, &value); }
    int cmd_locked(port& p, int code, std::uint32_t value = 0)
    {
        vm_lock_guard g(&p.vm);
        return cmd(code, &p.v, value);
    }

    uart_model model{BASE};
    machine_port_bus bus;
    klv_serial_channel channel;
    std::uint32_t handle = 0;
    port a, b;
};

// One VM at a time: a second assign is refused and the first stays; the
// UART is set up for received data, line and modem status; release gives it
// back quiet.
TEST_F(ComPass, AssignOneVmAtATimeAndRelease)
{
    EXPECT_EQ(cmd_locked(a, 0), 1);
    EXPECT_EQ(cmd_locked(b, 0), 0);
    EXPECT_EQ(channel.vpi.load(), &a.v);
    EXPECT_NE(channel.hook.load(), nullptr);
    EXPECT_EQ(model.state().ier, 0x0D);
    EXPECT_EQ(model.state().mcr, 0x0F);
    EXPECT_EQ(model.state().divisor, 48) << "2400 baud after the set-up";
    EXPECT_EQ(cmd_locked(a, 1), 1);
    EXPECT_EQ(channel.vpi.load(), nullptr);
    EXPECT_EQ(channel.hook.load(), nullptr);
    EXPECT_EQ(model.state().ier, 0);
    EXPECT_EQ(cmd_locked(b, 0), 1) << "free again";
    EXPECT_EQ(_M_com_ppi_cmd(handle + 100, 0, &a.v, nullptr), 0) << "an unknown channel handle";
}

// Baud indexes past the table count as its last; DLAB set and cleared gives
// the UART its interrupt enable back; the modem control keeps OUT2 on and
// loopback off.
TEST_F(ComPass, RegisterCommands)
{
    ASSERT_EQ(cmd_locked(a, 0), 1);
    struct {
        std::uint32_t index;
        std::uint16_t divisor;
    } const rows[] = {{17, 1}, {20, 1}, {13, 12}, {1, 2304}};
    for (const auto& r : rows) {
        a.u->lcr = 0x03;
        ASSERT_EQ(cmd_locked(a, 19, 0x83), 1);
        a.u->lcr = 0x83;
        ASSERT_EQ(cmd_locked(a, 23, r.index), 1);
        EXPECT_EQ(model.state().ier, 0) << "the divisor latch is behind port + 1 now";
        ASSERT_EQ(cmd_locked(a, 19, 0x03), 1);
        a.u->lcr = 0x03;
        EXPECT_EQ(model.state().divisor, r.divisor) << "index " << r.index;
        EXPECT_EQ(model.state().ier, 0x0D) << "restored";
    }
    EXPECT_EQ(_M_asy_dbg_baud.load(), 50u);
    ASSERT_EQ(cmd_locked(a, 20, 0x10), 1);
    EXPECT_EQ(model.state().mcr, 0x08);
    EXPECT_EQ(cmd_locked(a, 51), 1);
    EXPECT_EQ(cmd_locked(a, 99), 0);
}

// The receive path: a waiting guest gets the word at once (an answer of 3
// keeps it waiting); else words queue, the one that would be 1997th queued
// arrives as an overrun, later ones are dropped; an empty queue answers 0
// and makes the guest wait again.
TEST_F(ComPass, ReceiveQueueOverrunAndDrop)
{
    ASSERT_EQ(cmd_locked(a, 0), 1);
    vm_lock_guard g(&a.vm);
    a.u->flags |= V8F_RXWAIT;
    entry_answer = 3;
    _M_send_to_vpi(&a.v, 24 << 8 | 'x');
    EXPECT_TRUE(a.u->flags & V8F_RXWAIT) << "answer 3: still waiting";
    entry_answer = 1;
    _M_send_to_vpi(&a.v, 24 << 8 | 'y');
    EXPECT_FALSE(a.u->flags & V8F_RXWAIT);
    ASSERT_EQ(entry_log.size(), 2u);
    EXPECT_EQ(v8250_rq_count(a.u), 0u) << "neither word was queued";

    const std::uint32_t dropped = _M_asy_dbg_q_dropped.load(), overruns = _M_asy_dbg_q_overrint.load();
    for (int i = 0; i < 2000; ++i)
        _M_send_to_vpi(&a.v, static_cast<std::uint16_t>(24 << 8 | (i & 0xFF)));
    EXPECT_EQ(v8250_rq_count(a.u), ASY_RQ_OVERRUN_AT);
    EXPECT_EQ(_M_asy_dbg_q_dropped.load() - dropped, 2000u - ASY_RQ_OVERRUN_AT);
    EXPECT_EQ(_M_asy_dbg_q_overrint.load() - overruns, 1u);
    int w = 0;
    for (std::uint32_t i = 1; i <= ASY_RQ_OVERRUN_AT; ++i) {
        w = cmd(17, nullptr);
        ASSERT_EQ(w >> 8, i < ASY_RQ_OVERRUN_AT ? 24 : 28) << "word " << i;
        ASSERT_EQ(w & 0xFF, static_cast<int>((i - 1) & 0xFF));
    }
    EXPECT_EQ(cmd(17, nullptr), 0);
    EXPECT_TRUE(a.u->flags & V8F_RXWAIT) << "the next character bypasses the queue";
}

} // namespace
