// The I/O monitor: range table, dispatch of IN/OUT/INS/OUTS to devices, the
// 64 KB chunking of string runs, the compatibility adapter's partial counts,
// protected-mode REP string I/O and direct I/O to the model bus.
#include "driver/dev/io_monitor.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs port instructions through the monitor and compares three things: what a recording device
// received, how the guest registers moved, and what the fake VM logged. The fixture installs the
// default ranges, attach puts a recorder on a port range, and exec writes an opcode at CS:IP and
// calls _M_iomon on it. Later tests call the protected-mode entry, the guest copy helpers and the
// single-transfer adapter directly. The setup tests at the end use VMs of their own.
struct call {
    std::uint32_t type, port, size, count;
    std::vector<std::uint32_t> values; // OUT: what the device got
};

// A device that records what reaches it and answers IN with a counter.
struct recorder {
    std::vector<call> calls;
    // Goes up by one for each input element, so a test can tell from the stored values both the
    // order and how many were taken.
    std::uint32_t next_in = 0x41;
    int result = 1;
    std::uint32_t limit = 0xFFFFFFFF; // at most this many transfers per call (then result 2)
    vpistr* v = nullptr;
};

// Handles an exit request first, as it carries no data, and then a scripted refusal, which leaves
// the data alone. Otherwise it moves up to limit elements. With limit 2 and count 5 it sets the
// count to 2 and returns 2, the answer for a partial run.
int record_handler(vpi_request* req, vm_regs*) {
    auto* r = static_cast<recorder*>(req->device->state);
    // Copies the count before it can be lowered, so the log shows what the monitor asked for
    // rather than what was done.
    call c{req->type, req->port, req->size, req->count, {}};
    if (req->type == VPI_EXIT) {
        r->calls.push_back(c);
        return 1;
    }
    if (r->result != 1) {
        r->calls.push_back(c);
        return r->result;
    }
    std::uint32_t n = req->count < r->limit ? req->count : r->limit;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (req->type == VPI_OUT) {
            std::uint32_t v = 0;
            if (!vpi_load(req, i, &v))
                break;
            c.values.push_back(v);
        } else {
            vpi_store(req, i, r->next_in++);
        }
    }
    r->calls.push_back(c);
    if (n < req->count) {
        req->count = n;
        return 2;
    }
    return 1;
}

class IoMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(_M_add_default(&vm), 1);
        // CS 0x100 and IP 0x10 put the code at linear 0x1010, well away from the data segments
        // 0x2000 and 0x3000 used by the string tests.
        frame.cs = 0x100;
        frame.eip = 0x10;
        frame.eflags = VMR_VM;
    }
    // The bus pointer is global, while the bus a test installs is a local object, so it must not
    // stay set for the next test.
    void TearDown() override { set_direct_io_bus(nullptr); }

    // Creates the device on the first call and reuses it afterwards, so one recorder can own
    // several ranges. The capable flag therefore counts only on the first call. Returns null when
    // the table is full.
    io_range* attach(recorder& r, std::uint32_t low, std::uint32_t high, bool capable = false) {
        if (r.v == nullptr) {
            r.v = _vxdi_alloc_vpistr(&vm);
            r.v->handler = record_handler;
            r.v->state = &r;
            r.v->vm = &vm;
            r.v->flags = capable ? VPI_STRING_CAPABLE : 0;
        }
        io_range range{low, high, r.v};
        return _vxdi_add_vpi(&vm, &range);
    }

    std::uint32_t linear() const { return frame.cs * 16 + frame.eip; }

    // Places the instruction bytes at CS:IP and runs the monitor on the opcode
    // after the prefixes (the monitor has stepped IP past them already).
    int exec(const std::vector<std::uint8_t>& prefixes, std::uint8_t opcode, int imm = -1, int mode = 3) {
        iomon_prefix p;
        for (std::uint8_t b : prefixes)
            p.bytes[p.count++] = b;
        // Only the low 16 bits count, so a test can put a marker in the upper half of ECX and
        // check that it survives.
        p.rep_count = frame.ecx & 0xFFFF;
        vm.mem.at(linear()) = opcode;
        if (imm >= 0)
            vm.mem.at(linear() + 1) = static_cast<std::uint8_t>(imm);
        return _M_iomon(&vm, mode, opcode, linear(), &frame, &p);
    }

    fake_vm vm;
    vm_regs frame;
};

TEST_F(IoMonitorTest, FortyFirstRangeOverflowsWithTwoLines) {
    recorder r;
    int added = 3; // the 8259 pair's ranges
    // The variable is both the number of entries and the port offset: 37 calls succeed on ports
    // 0x303 to 0x327, and the call for 0x328 is refused.
    while (attach(r, 0x300 + added, 0x300 + added) != nullptr)
        ++added;
    EXPECT_EQ(added, 40);
    ASSERT_EQ(vm.messages.size(), 2u);
    EXPECT_EQ(vm.messages[0], std::make_pair(VMLOG_NOTE, std::string("Kelvo: _vxdi_add_vpi table overflow")));
    EXPECT_EQ(vm.messages[1], std::make_pair(VMLOG_CONT, std::string("Kelvo: Patch _M_max_io_ranges to be larger\n")));

    // A freed entry is reused.
    _vxdi_delete_vpi(_M_get_dfunc(&vm, 0x310));
    EXPECT_NE(attach(r, 0x400, 0x401), nullptr);
    // Deleting a null entry has to be accepted without effect.
    _vxdi_delete_vpi(nullptr);
}

TEST_F(IoMonitorTest, SingleTransfersReachTheDeviceAndAdvanceIp) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> prefixes;
        std::uint8_t opcode;
        std::uint32_t eax;
        std::uint32_t want_type, want_size;
        std::uint32_t want_out; // OUT: the value the device got
        std::uint32_t want_eax;
        std::uint32_t ip_step;
    };
    // The device's first answer is 0x41, so EAX shows how much was replaced: AL keeps the upper 24
    // bits, AX the upper 16, and a 32-bit read keeps none. A pair of 0x66 prefixes cancels out and
    // leaves a 16-bit transfer of 0x5678. The IP step is counted from the opcode: 2 with an
    // immediate port, 1 with DX.
    const Case cases[] = {
        {"IN AL,imm", {}, 0xE4, 0x12345678, VPI_IN, 1, 0, 0x12345641, 2},
        {"IN AX,imm", {}, 0xE5, 0x12345678, VPI_IN, 2, 0, 0x12340041, 2},
        {"IN EAX,imm", {0x66}, 0xE5, 0x12345678, VPI_IN, 4, 0, 0x00000041, 2},
        {"OUT imm,AL", {}, 0xE6, 0x12345678, VPI_OUT, 1, 0x78, 0x12345678, 2},
        {"OUT imm,EAX", {0x66}, 0xE7, 0x12345678, VPI_OUT, 4, 0x12345678, 0x12345678, 2},
        {"OUT imm,AX twice 66", {0x66, 0x66}, 0xE7, 0x12345678, VPI_OUT, 2, 0x5678, 0x12345678, 2},
        {"IN AL,DX", {}, 0xEC, 0xFFFFFFFF, VPI_IN, 1, 0, 0xFFFFFF41, 1},
        {"IN AX,DX", {}, 0xED, 0, VPI_IN, 2, 0, 0x41, 1},
        {"OUT DX,AL", {}, 0xEE, 0xAB, VPI_OUT, 1, 0xAB, 0xAB, 1},
        {"OUT DX,EAX", {0x66}, 0xEF, 0xCAFEBABE, VPI_OUT, 4, 0xCAFEBABE, 0xCAFEBABE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder r;
        // Gives each row an empty range table, so the recorder of the previous row, which has gone
        // out of scope, cannot be called. The arena budget is not refilled between rows.
        vm.fields = vm_devfields{};
        ASSERT_EQ(_M_add_default(&vm), 1);
        ASSERT_NE(attach(r, 0x60, 0x6F), nullptr);
        frame.eax = c.eax;
        frame.edx = 0x65;
        frame.eip = 0x10;
        iomon_prefix p;
        for (std::uint8_t b : c.prefixes)
            p.bytes[p.count++] = b;
        vm.mem.at(linear()) = c.opcode;
        // The same port is in DX and in the byte after the opcode, so both instruction forms reach
        // the device at 0x65.
        vm.mem.at(linear() + 1) = 0x65;
        ASSERT_EQ(_M_iomon(&vm, 3, c.opcode, linear(), &frame, &p), 1);
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].type, c.want_type);
        EXPECT_EQ(r.calls[0].port, 0x65u);
        EXPECT_EQ(r.calls[0].size, c.want_size);
        if (c.want_type == VPI_OUT) {
            ASSERT_EQ(r.calls[0].values.size(), 1u);
            EXPECT_EQ(r.calls[0].values[0], c.want_out);
        }
        EXPECT_EQ(frame.eax, c.want_eax);
        EXPECT_EQ(frame.eip, 0x10 + c.ip_step);
    }
}

TEST_F(IoMonitorTest, PortsWithoutADeviceFloatHigh) {
    struct Case {
        std::uint8_t opcode;
        std::vector<std::uint8_t> prefixes;
        std::uint32_t want_eax;
    };
    // Only the width that was read turns to ones: from 0x12345678 a byte read leaves 0x123456FF
    // and a word read 0x1234FFFF. An output changes nothing.
    const Case cases[] = {
        {0xEC, {}, 0x123456FF},
        {0xED, {}, 0x1234FFFF},
        {0xED, {0x66}, 0xFFFFFFFF},
        {0xEE, {}, 0x12345678},
    };
    for (const Case& c : cases) {
        frame.eax = 0x12345678;
        frame.edx = 0x2F8;
        frame.eip = 0x10;
        iomon_prefix p;
        for (std::uint8_t b : c.prefixes)
            p.bytes[p.count++] = b;
        ASSERT_EQ(_M_iomon(&vm, 3, c.opcode, linear(), &frame, &p), 1);
        EXPECT_EQ(frame.eax, c.want_eax) << std::hex << int(c.opcode);
        EXPECT_EQ(frame.eip, 0x11u);
    }
    EXPECT_TRUE(vm.traps.empty());
}

TEST_F(IoMonitorTest, Port0x110WithoutADeviceTrapsAProtectedModeGuest) {
    frame.edx = 0x110;
    EXPECT_EQ(exec({}, 0xEE), 1);
    EXPECT_TRUE(vm.traps.empty());
    // The same output now raises trap 19, yet the monitor still reports the instruction as
    // handled.
    vm.modeflags = VMF_PROTECTED;
    EXPECT_EQ(exec({}, 0xEE), 1);
    EXPECT_EQ(vm.traps, std::vector<int>{19});
}

TEST_F(IoMonitorTest, UnknownOpcodesAndModesAreNotHandled) {
    EXPECT_EQ(exec({}, 0x90), 0);
    // A valid opcode in mode 1 is refused as well. IP must stay put in both cases, since nothing
    // was carried out.
    EXPECT_EQ(exec({}, 0xEC, -1, 1), 0);
    EXPECT_EQ(frame.eip, 0x10u);
}

TEST_F(IoMonitorTest, ImmediatePortFetchFault) {
    // The opcode is the last byte of guest memory: the port byte cannot be fetched.
    frame.cs = static_cast<std::uint32_t>((vm.mem.size() - 1) >> 4);
    // With 0x110000 bytes of memory this gives CS 0x10FFF and IP 0xF, so the opcode sits at
    // 0x10FFFF and its port byte would be at 0x110000.
    frame.eip = static_cast<std::uint32_t>((vm.mem.size() - 1) & 0xF);
    std::uint32_t ip = frame.eip;
    iomon_prefix p;
    p.bytes[p.count++] = 0x66;
    vm.mem.back() = 0xE4;
    EXPECT_EQ(_M_iomon(&vm, 3, 0xE4, linear(), &frame, &p), 0);
    EXPECT_EQ(frame.eip, ip);
    // With Windows paging the fault is passed on as a read at the port byte's address. The call
    // then counts as handled, and IP goes from 0xF to 0xE so that the guest runs the instruction
    // again with its prefix.
    vm.modeflags = VMF_WINPAGING;
    EXPECT_EQ(_M_iomon(&vm, 3, 0xE4, linear(), &frame, &p), 1);
    EXPECT_EQ(frame.eip, (ip - 1) & 0xFFFF) << "IP goes back over the prefix";
    ASSERT_EQ(vm.win_faults.size(), 1u);
    EXPECT_EQ(vm.win_faults[0].first, static_cast<std::uint32_t>(vm.mem.size()));
    EXPECT_FALSE(vm.win_faults[0].second);
}

TEST_F(IoMonitorTest, OverlapsLastHitAndDeletion) {
    recorder a, b;
    // Both ranges cover 0x305, but only the second covers 0x318. The two ports therefore tell
    // apart table order and the remembered last hit.
    io_range* ea = attach(a, 0x300, 0x30F);
    io_range* eb = attach(b, 0x300, 0x31F);
    frame.edx = 0x305;
    EXPECT_EQ(exec({}, 0xEE), 1);
    EXPECT_EQ(a.calls.size(), 1u) << "the earlier entry wins";
    EXPECT_EQ(vm.fields.io_hit, ea);

    frame.edx = 0x318;
    EXPECT_EQ(exec({}, 0xEE), 1);
    EXPECT_EQ(b.calls.size(), 1u) << "the last hit does not cover the port: scan";
    EXPECT_EQ(vm.fields.io_hit, eb);

    // Deletes the very entry that io_hit points to; an output to 0x318 must then reach no
    // recorder.
    _vxdi_delete_vpi(eb);
    EXPECT_EQ(exec({}, 0xEE), 1);
    EXPECT_EQ(b.calls.size(), 1u) << "a deleted last-hit entry is not used";
    frame.edx = 0x305;
    EXPECT_EQ(exec({}, 0xEE), 1);
    EXPECT_EQ(a.calls.size(), 2u);

    _vxdi_delete_vpi(ea);
    frame.eax = 0;
    EXPECT_EQ(exec({}, 0xEC), 1);
    EXPECT_EQ(frame.eax, 0xFFu) << "nobody left: floats high";
    EXPECT_EQ(a.calls.size(), 2u);
}

// String runs: segment, count, chunking, direction.
TEST_F(IoMonitorTest, RepStringRuns) {
    struct Case {
        const char* name;
        bool capable;
        std::vector<std::uint8_t> prefixes;
        std::uint8_t opcode;
        std::uint32_t si_or_di, cx;
        bool down;
        int want_result;
        std::vector<std::uint32_t> want_chunks; // counts per handler call
        std::uint32_t want_index, want_cx, want_ip;
    };
    // A run is split where the index would pass 0xFFFF: 0x20 bytes from 0xFFF0 make 0x10 up to the
    // end and 0x10 from 0, ending at 0x0010. Descending from 1 covers offsets 1 and 0, then 0xFFFF
    // and 0xFFFE, and ends at 0xFFFD. A word starting at 0xFFFF straddles the end and cannot be
    // split, so the run is refused with the registers unchanged. A count of zero makes no call but
    // still steps IP.
    const Case cases[] = {
        {"REP INSB CX 0", true, {0xF3}, 0x6C, 0x100, 0, false, 1, {}, 0x100, 0, 0x11},
        {"REP OUTSB one chunk", true, {0xF3}, 0x6E, 0x100, 5, false, 1, {5}, 0x105, 0, 0x11},
        {"REP OUTSB across 64K", true, {0xF3}, 0x6E, 0xFFF0, 0x20, false, 1, {0x10, 0x10}, 0x0010, 0, 0x11},
        {"REP OUTSW SI FFFE CX 2", true, {0xF3}, 0x6F, 0xFFFE, 2, false, 1, {1, 1}, 0x0002, 0, 0x11},
        {"REP OUTSW SI FFFF wraps mid-word", true, {0xF3}, 0x6F, 0xFFFF, 2, false, 0, {}, 0xFFFF, 2, 0x10},
        {"REP OUTSD 66 across 64K", true, {0x66, 0xF3}, 0x6F, 0xFFF8, 4, false, 1, {2, 2}, 0x0008, 0, 0x11},
        {"OUTSB without REP leaves CX", true, {}, 0x6E, 0x10, 0x1234, false, 1, {1}, 0x11, 0x1234, 0x11},
        {"REP INSB descending", true, {0xF3}, 0x6C, 0x0004, 3, true, 1, {3}, 0x0001, 0, 0x11},
        {"REP INSB descending below 0", true, {0xF3}, 0x6C, 0x0001, 4, true, 1, {2, 2}, 0xFFFD, 0, 0x11},
        {"REP OUTSB single-transfer device", false, {0xF3}, 0x6E, 0x100, 3, false, 1, {1, 1, 1}, 0x103, 0, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder r;
        vm.fields = vm_devfields{};
        ASSERT_EQ(_M_add_default(&vm), 1);
        ASSERT_NE(attach(r, 0x3F8, 0x3FF, c.capable), nullptr);
        vm.messages.clear();
        frame.eip = 0x10;
        frame.edx = 0x3F8;
        frame.ds = 0x2000;
        frame.es = 0x3000;
        // The upper half is a marker: the count is CX alone, and 0xABCD has to survive the run.
        frame.ecx = 0xABCD0000 | c.cx;
        frame.eflags = VMR_VM | (c.down ? VMR_DF : 0);
        // Opcodes 0x6C and 0x6D store through EDI, while 0x6E and 0x6F load through ESI. The
        // reference is bound first so that, after both registers get the same marker, only the one
        // in use receives the offset.
        std::uint32_t& index = c.opcode <= 0x6D ? frame.edi : frame.esi;
        frame.esi = frame.edi = 0x55550000;
        index |= c.si_or_di;
        EXPECT_EQ(exec(c.prefixes, c.opcode), c.want_result);
        std::vector<std::uint32_t> chunks;
        for (const call& k : r.calls)
            chunks.push_back(k.count);
        EXPECT_EQ(chunks, c.want_chunks);
        EXPECT_EQ(index, 0x55550000 | c.want_index) << "high half of the index register kept";
        EXPECT_EQ(frame.ecx, 0xABCD0000 | c.want_cx);
        EXPECT_EQ(frame.eip, c.want_ip);
        if (c.want_result == 0) {
            ASSERT_EQ(vm.messages.size(), 2u);
            EXPECT_EQ(vm.messages[0], std::make_pair(VMLOG_WARN, std::string("Kelvo _M_iomon wrap failure.\n")));
            EXPECT_EQ(vm.messages[1].second, "  cs:ip = 100:10, port=3f8\n");
        }
    }
}

TEST_F(IoMonitorTest, StringBytesComeFromTheRightSegmentInOrder) {
    recorder r;
    ASSERT_NE(attach(r, 0x378, 0x378), nullptr);
    frame.edx = 0x378;
    frame.ds = 0x2000;
    frame.es = 0x3000;
    // The same offset holds different bytes in the two segments, so the value a device receives
    // shows which segment was read.
    vm.poke(0x20000 + 0x10, {1, 2, 3});
    vm.poke(0x30000 + 0x10, {7, 8, 9});
    frame.esi = 0x10;
    frame.ecx = 3;
    EXPECT_EQ(exec({0xF3}, 0x6E), 1);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ((std::vector<std::uint32_t>{r.calls[0].values[0], r.calls[1].values[0], r.calls[2].values[0]}),
              (std::vector<std::uint32_t>{1, 2, 3}));

    r.calls.clear();
    frame.esi = 0x10;
    frame.ecx = 2;
    EXPECT_EQ(exec({0x26, 0xF3}, 0x6E), 1) << "ES override";
    EXPECT_EQ(r.calls[0].values[0], 7u);
    EXPECT_EQ(r.calls[1].values[0], 8u);

    r.calls.clear();
    // Outputs do not advance the recorder's counter, so the first byte stored here is still 0x41.
    frame.edi = 0x40;
    frame.ecx = 3;
    EXPECT_EQ(exec({0xF3}, 0x6C), 1) << "INS always to ES";
    EXPECT_EQ(vm.peek8(0x30040), 0x41);
    EXPECT_EQ(vm.peek8(0x30041), 0x42);
    EXPECT_EQ(vm.peek8(0x30042), 0x43);
    EXPECT_EQ(frame.edi, 0x43u);
}

TEST_F(IoMonitorTest, CompatibilityModeCountsWhatWasDoneBeforeAFault) {
    // REP INSB whose run leaves guest memory after 4 bytes.
    recorder r;
    ASSERT_NE(attach(r, 0x220, 0x22F), nullptr);
    // ES:DI is 0x3000 * 16 + 0x8000 = 0x38000, so bytes 0x38000 to 0x38003 exist and the fifth
    // falls outside.
    vm.mem.resize(0x38004);
    frame.es = 0x3000;
    frame.edi = 0x8000;
    frame.ecx = 8;
    frame.edx = 0x220;
    EXPECT_EQ(exec({0xF3}, 0x6C), 0) << "without Windows paging the fault is not handled";

    vm.modeflags = VMF_WINPAGING;
    frame.edi = 0x8000;
    frame.ecx = 8;
    r.calls.clear();
    EXPECT_EQ(exec({0xF3}, 0x6C), 1);
    // The fifth element must not reach the device: an input taken from it and then lost to the
    // fault could not be read again at the restart.
    EXPECT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(frame.edi, 0x8004u);
    EXPECT_EQ(frame.ecx, 4u) << "CX keeps the elements not done";
    EXPECT_EQ(frame.eip, 0x10u - 1) << "IP back on the prefix: the instruction restarts";
    ASSERT_EQ(vm.win_faults.size(), 1u);
    EXPECT_EQ(vm.win_faults[0], std::make_pair(0x38004u, true));
}

TEST_F(IoMonitorTest, ExitRequestsReachEveryRangeOfADevice) {
    recorder r;
    attach(r, 0x100, 0x101);
    attach(r, 0x200, 0x201);
    _M_call_vpi_exits(&vm);
    // The device is called once per range, not once in total, so an exit handler has to cope with
    // repeated calls.
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].type, VPI_EXIT);
    EXPECT_EQ(r.calls[1].size, 1u);
}

TEST_F(IoMonitorTest, FindCmosAndGetDfunc) {
    EXPECT_EQ(_M_find_cmos(&vm), nullptr);
    recorder r;
    attach(r, 0x70, 0x71);
    // _M_find_cmos returns the device itself, whereas _M_get_dfunc returns the table entry, whose
    // low bound can be read.
    EXPECT_EQ(_M_find_cmos(&vm), r.v);
    EXPECT_EQ(_M_get_dfunc(&vm, 0xA1)->low, 0xA0u);
    EXPECT_EQ(_M_get_dfunc(&vm, 0x1234), nullptr);
}

// Answers input with a value made from the port number, so a result shows which port was read: a
// byte from 0x3DA gives 0xDA. Outputs are kept in order, without their size.
class model_bus final : public port_bus {
public:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outs;
    std::uint32_t in(std::uint32_t port, std::uint32_t size) override {
        return size == 1 ? (port & 0xFF) : 0xBEEF0000 | port;
    }
    void out(std::uint32_t port, std::uint32_t, std::uint32_t value) override { outs.emplace_back(port, value); }
};

TEST_F(IoMonitorTest, DirectIoGoesToTheModelBus) {
    frame.edx = 0x3DA;
    frame.eax = 0;
    // Mode 2 sends the access to the installed bus instead of the range table.
    EXPECT_EQ(exec({}, 0xEC, -1, 2), 1);
    EXPECT_EQ(frame.eax, 0xFFu) << "no bus installed: the floating bus answers";

    model_bus bus;
    set_direct_io_bus(&bus);
    EXPECT_EQ(exec({}, 0xEC, -1, 2), 1);
    EXPECT_EQ(frame.eax, 0xDAu);
    // Only AL goes out with opcode 0xE6, so the bus should see 0x22 and not 0x1122.
    frame.eax = 0x1122;
    EXPECT_EQ(exec({}, 0xE6, 0x80, 2), 1);
    vm.poke(0x20000, {5, 6});
    frame.ds = 0x2000;
    frame.esi = 0;
    frame.ecx = 2;
    EXPECT_EQ(exec({0xF3}, 0x6E, -1, 2), 1);
    EXPECT_EQ(bus.outs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x80, 0x22}, {0x3DA, 5}, {0x3DA, 6}}));
}

// Protected-mode REP INS/OUTS of a flat guest.
TEST_F(IoMonitorTest, ProtectedModeRepStringIo) {
    recorder r;
    ASSERT_NE(attach(r, 0x1F0, 0x1F7), nullptr);
    frame.eflags = 0;
    // The guest is flat, so EIP is itself the linear address of the instruction.
    frame.eip = 0x50000;
    frame.edx = 0x1F0;

    // The prefixes are read from guest memory here, not passed in. With 32-bit operands as the
    // default, 0x66 selects words, the reverse of the real-mode cases: three words move ESI by 6,
    // and the three instruction bytes move EIP by 3.
    vm.poke(0x50000, {0xF3, 0x66, 0x6F});
    frame.esi = 0x60000;
    frame.ecx = 3;
    EXPECT_EQ(_M_pmiomon(&vm, &frame), 1);
    EXPECT_EQ(frame.eip, 0x50003u);
    EXPECT_EQ(frame.esi, 0x60006u);
    EXPECT_EQ(frame.ecx, 0u);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0].size, 2u);

    vm.poke(0x50003, {0xF3, 0x6C});
    frame.edi = 0x70000;
    frame.ecx = 2;
    EXPECT_EQ(_M_pmiomon(&vm, &frame), 1);
    EXPECT_EQ(frame.eip, 0x50005u);
    EXPECT_EQ(vm.peek8(0x70001), 0x42);

    vm.poke(0x50005, {0xF3, 0x90});
    EXPECT_EQ(_M_pmiomon(&vm, &frame), 0) << "not a string instruction";
    vm.poke(0x50005, {0xF3, 0x6E});
    // Unlike _M_iomon, which lets an empty port float high, this path leaves the instruction
    // unhandled.
    frame.edx = 0x3F8;
    EXPECT_EQ(_M_pmiomon(&vm, &frame), 0) << "no device: not handled";
}

TEST_F(IoMonitorTest, ProtectedModeRestartAfterAPageFault) {
    recorder r;
    // The device takes two elements per call, so a run of five stops early without any guest
    // memory being missing.
    r.limit = 2;
    ASSERT_NE(attach(r, 0x1F0, 0x1F7, true), nullptr);
    frame.eflags = 0;
    frame.eip = 0x50000;
    frame.edx = 0x1F0;
    frame.edi = 0x70000;
    frame.ecx = 5;
    vm.poke(0x50000, {0xF3, 0x6C});
    std::uint32_t restarts = _M_cnt_pmiomon_restart;
    EXPECT_EQ(_M_pmiomon(&vm, &frame), 0) << "without Windows paging";
    // The two elements already done are accounted for even though the call answers 0: ECX goes
    // from 5 to 3.
    EXPECT_EQ(frame.ecx, 3u);
    vm.modeflags = VMF_WINPAGING;
    EXPECT_EQ(_M_pmiomon(&vm, &frame), 1);
    // The counter was read before the first call, so both partial runs are included, also the one
    // that was not handled.
    EXPECT_EQ(_M_cnt_pmiomon_restart, restarts + 2);
    EXPECT_EQ(frame.eip, 0x50000u) << "left on the instruction";
    EXPECT_EQ(frame.ecx, 1u);
    EXPECT_EQ(frame.edi, 0x70004u);
    ASSERT_EQ(vm.win_faults.size(), 1u);
    // The fault names the next element to transfer: four bytes are done, so it is a write at
    // 0x70004.
    EXPECT_EQ(vm.win_faults[0], std::make_pair(0x70004u, true));
}

TEST_F(IoMonitorTest, GuestCopiesAllOrNoneUnlessWindowsPages) {
    const auto top = static_cast<std::uint32_t>(vm.mem.size());
    vpi_request req{VPI_OUT, 0, 0, 2, 0, VPI_USER, nullptr, &vm};
    std::uint16_t buf[4] = {};
    // Starts at a value no copy here produces, so the zero checked below must have been written by
    // the helper.
    std::uint32_t done = 99;
    vm.poke(top - 4, {1, 0, 2, 0});
    // Four words from top - 4 need 8 bytes and only 4 exist. Without Windows paging the copy
    // counts as not done at all; with it, the two words that fit are delivered and the result is
    // 2.
    EXPECT_EQ(_M_vpi_copyin(&req, top - 4, buf, 2, 4, &done), 0);
    EXPECT_EQ(done, 0u);
    vm.modeflags = VMF_WINPAGING;
    EXPECT_EQ(_M_vpi_copyin(&req, top - 4, buf, 2, 4, &done), 2);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(buf[1], 2u);

    const std::uint16_t src[3] = {0x1111, 0x2222, 0x3333};
    vm.modeflags = 0;
    EXPECT_EQ(_M_vpi_copyout(&req, src, top - 4, 2, 3, &done), 0);
    EXPECT_EQ(vm.peek8(top - 4), 1) << "nothing written when the copy cannot finish";
    // Three words from top - 6 end exactly at the last byte of memory, which is still allowed.
    EXPECT_EQ(_M_vpi_copyout(&req, src, top - 6, 2, 3, &done), 1);
    EXPECT_EQ(done, 3u);

    std::uint8_t b = 0;
    EXPECT_EQ(_M_vpi_vmgetbyte(&vm, top, &b), 0);
    vm.modeflags = VMF_WINPAGING;
    // The dword would straddle the end of memory, two bytes inside and two outside. With Windows
    // paging the answer is 2, as for a partial copy.
    EXPECT_EQ(_M_vpi_vmputdword(&vm, top - 2, 1), 2);
    EXPECT_EQ(_M_vpi_vmputdword(&vm, top - 4, 0x01020304), 1);
    std::uint32_t d = 0;
    EXPECT_EQ(_M_vpi_vmgetdword(&vm, top - 4, &d), 1);
    EXPECT_EQ(d, 0x01020304u);
}

} // namespace

namespace {

TEST_F(IoMonitorTest, CompatibilityModeOnKernelDataStepsAndRestores) {
    recorder r;
    attach(r, 0x240, 0x240);
    std::uint8_t buf[4] = {1, 2, 3, 4};
    // The address is that of the last element because the run goes down. Three steps from buf[3]
    // deliver 4, 3 and 2, and buf[0] is not reached.
    vpi_request req{VPI_OUT, reinterpret_cast<std::uintptr_t>(&buf[3]), 0x240, 1, 3, VPI_DOWN, r.v, &vm};
    EXPECT_EQ(_M_vpi_compat(record_handler, &req, &frame), 1);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0].values[0], 4u);
    EXPECT_EQ(r.calls[2].values[0], 2u);
    EXPECT_EQ(req.data, reinterpret_cast<std::uintptr_t>(&buf[3])) << "address restored";
    EXPECT_EQ(req.count, 3u) << "count restored";

    r.result = 0;
    // The refusal comes on the first element, so the count drops from 3 to 0; it is not restored
    // as it is after a full run.
    req.count = 3;
    EXPECT_EQ(_M_vpi_compat(record_handler, &req, &frame), 0);
    EXPECT_EQ(req.count, 0u) << "a refusal reports what was done";
}

TEST(IoMonitorSetupTest, DefaultRangesNeedTheArena) {
    fake_vm vm;
    vm.arena_left = 100;
    EXPECT_EQ(_M_add_default(&vm), 0);
    fake_vm tight;
    // Room for the table of 40 entries plus 10 bytes, so the failure has to come from the
    // allocation after the table.
    tight.arena_left = 40 * sizeof(io_range) + 10;
    EXPECT_EQ(_M_add_default(&tight), 0) << "the table fits, the 8259 pair does not";
    // The limit is a global shared with the other tests, so it is put back. EXPECT does not leave
    // the function, so the restore runs even if the check fails.
    int saved = _M_max_io_ranges;
    _M_max_io_ranges = 2;
    fake_vm small;
    EXPECT_EQ(_M_add_default(&small), 0) << "the 8259 pair needs three ranges";
    _M_max_io_ranges = saved;
}

} // namespace

namespace {

TEST(IoMonitorSetupTest, ConcurrentBindingsClaimDistinctEntries) {
    // Devices of one VM bound from several threads at once each get a range.
    fake_vm vm;
    ASSERT_EQ(_M_add_default(&vm), 1);
    vpistr* devs[4];
    // The devices are allocated before the threads start, because getmem in the fake VM does no
    // locking of its own.
    for (auto& d : devs)
        d = _vxdi_alloc_vpistr(&vm);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Four threads with nine ranges each make 36, and the three default ranges bring it to
            // 39 of 40, so no claim is refused for lack of room.
            for (std::uint32_t i = 0; i < 9; ++i) {
                io_range r{0x1000u * (t + 1) + i, 0x1000u * (t + 1) + i, devs[t]};
                _vxdi_add_vpi(&vm, &r);
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        for (std::uint32_t i = 0; i < 9; ++i) {
            // Looked up only after the threads have joined. If two threads had claimed the same
            // entry, one port would be missing or belong to the wrong device.
            io_range* e = _M_get_dfunc(&vm, 0x1000u * (t + 1) + i);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->device, devs[t]);
        }
}

} // namespace
