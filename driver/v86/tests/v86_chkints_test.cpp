// The return-to-user hook: the order of the request bits, one kind of work
// per pass, the stop bit, the resume wait, the faults and the virtual
// interrupt.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/v86/v86_monitor.h"
#include "host/guest_memory.h"

namespace v86 {
namespace {

// Checks chkvm86ints by the sequence of hooks it calls. A test picks request bits and a trap
// frame, the fixture's run passes them in with a fresh context, and this recorder logs each hook
// as a string, with trap number and error code where there are any. The hooks do no real work, so
// what changes in the frame or the virtual flags comes from chkvm86ints itself. The log grows
// across runs, so a test that runs again after logged calls must clear it first.
struct Recorder : ReturnHooks {
    std::vector<std::string> calls;
    std::atomic<uint32_t>* irbits = nullptr;
    // Called after the hook has been logged; lets a test raise new request bits while chkvm86ints
    // is still in its loop.
    std::function<void(const std::string&)> on_call;
    bool resume_ok = true;
    bool windows_takes = true;
    int vector = 8;

    void note(const std::string& c) {
        calls.push_back(c);
        if (on_call)
            on_call(c);
    }
    void run_ppi_queue() override { note("ppi"); }
    void rearm_clock() override { note("rearm"); }
    void clock_catchup() override { note("catchup"); }
    void ega_ports(bool on) override { note(on ? "ega-on" : "ega-off"); }
    void unmap_screen() override { note("unmap"); }
    void display_request() override { note("display"); }
    void map_screen() override { note("map"); }
    void shadow_ldt_cleanup() override { note("ldt"); }
    void page_ager() override { note("ager"); }
    void run_process_events() override { note("events"); }
    bool wait_resume() override {
        note("wait");
        // The hold bits are dropped as part of the wait, so the request is no longer pending when
        // the hook returns.
        irbits->fetch_and(~0x200022u);  // what _M_vm86_resume does
        return resume_ok;
    }
    int getvec() override {
        note("getvec");
        return vector;
    }
    void set_hwints_retaddr(const trap_frame&) override { note("retaddr"); }
    void deliver_fault(trap_frame&, int trap, uint32_t error) override {
        note("fault " + std::to_string(trap) + "/" + std::to_string(error));
    }
    bool to_windows(trap_frame&, int trap, uint32_t error) override {
        note("windows " + std::to_string(trap) + "/" + std::to_string(error));
        return windows_takes;
    }
    void stop_vm() override { note("stop"); }
    void log_warning(const char* m) override { note(std::string("log ") + m); }
};

class ReturnHook : public ::testing::Test {
protected:
    ReturnHook() : view(ram.data(), uint32_t(ram.size())), mem(view) { hooks.irbits = &irbits; }

    trap_frame v86_frame() {
        trap_frame f{};
        f.tf_eip = 0x100;
        f.tf_cs = 0x1000;
        f.tf_eflags = EFL_VM | EFL_IF | 2;
        f.tf_esp = 0x200;
        f.tf_ss = 0x3000;
        return f;
    }
    // Overwrites the request bits and works on a copy of the frame; the changed frame ends up in
    // last. The context values are chosen to be recognisable in the log: saved_error shows up as
    // 85 and v_pferr as 6.
    std::vector<std::string> run(uint32_t bits, trap_frame f, ReturnResult want = ReturnResult::resume) {
        irbits = bits;
        ReturnContext ctx{irbits};
        ctx.display_tracking = display_tracking;
        ctx.saved_error = 0x55;
        ctx.v_wincr2 = wincr2;
        ctx.v_pferr = 6;
        EXPECT_EQ(chkvm86ints(f, s, mem, ctx, hooks), want);
        bad_vectors = ctx.bad_vectors;
        last = f;
        return hooks.calls;
    }

    // Must stay declared before view, which takes its address and size during construction.
    // 0x110000 bytes also cover the highest real-mode address, FFFF:FFFF = 0x10FFEF.
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x110000);
    host::GuestMemory view;
    FlatLinearMemory mem;
    std::atomic<uint32_t> irbits{0};
    Recorder hooks;
    V86State s;
    bool display_tracking = true;
    uint32_t wincr2 = 0;
    uint32_t bad_vectors = 0;
    trap_frame last{};
};

using Calls = std::vector<std::string>;

TEST_F(ReturnHook, RestOfTheBitsInTheirOrder) {
    // The order is not that of the bit values: 0x200 is served first, 0x400000 last, and the unmap
    // request 0x10000 comes before the map request 0x8000.
    EXPECT_EQ(run(0x400000 | 0x100000 | 0x8000 | 0x4000 | 0x10000 | 0x10 | 0x8 | 0x200, v86_frame()),
              (Calls{"ppi", "ega-on", "ega-off", "unmap", "display", "map", "ldt", "ager"}));
    EXPECT_EQ(irbits.load(), 0u);
}

TEST_F(ReturnHook, OneKindOfWorkPerPass) {
    EXPECT_EQ(run(0x20000 | 0x800 | 0x8000 | 0x200, v86_frame()),
              (Calls{"ppi", "rearm", "catchup", "map"}));
}

TEST_F(ReturnHook, WorkThatComesBackIsRepeated) {
    int ager_runs = 0;
    hooks.on_call = [&](const std::string& c) {
        if (c == "ager" && ++ager_runs < 3)
            irbits.fetch_or(0x400000);
        if (c == "catchup" && ager_runs == 0)
            irbits.fetch_or(0x200);  // new PPI work queued meanwhile
    };
    // The PPI work raised during the catch-up overtakes the ager, which was already pending,
    // because the bits are looked at from the top again after each piece of work. The ager raises
    // its own bit twice, hence three runs.
    EXPECT_EQ(run(0x800 | 0x400000, v86_frame()), (Calls{"catchup", "ppi", "ager", "ager", "ager"}));
}

TEST_F(ReturnHook, StopBitEndsTheLoopUnlessAPageFaultIsPending) {
    // The unmap request ranks above the stop bit and is still served; the map request and the
    // interrupt rank below it and are not.
    EXPECT_EQ(run(0x80000 | 0x10000 | 0x8000 | 0x1, v86_frame(), ReturnResult::stopped), (Calls{"unmap"}));
    hooks.calls.clear();
    s.v_wincr0 = 1;
    // With page fault bit 0x1000 also set the call ends in resume, and the fault is handed on
    // without the map request being served.
    EXPECT_EQ(run(0x80000 | 0x1000 | 0x8000, v86_frame()), (Calls{"windows 14/6"}));
}

TEST_F(ReturnHook, HeldVmRunsEventsAndWaitsForResume) {
    EXPECT_EQ(run(0x2 | 0x40, v86_frame()), (Calls{"events", "wait"}));
    hooks.calls.clear();
    hooks.resume_ok = false;  // a signal during the wait
    // A failed wait calls stop_vm and ends the call as stopped.
    EXPECT_EQ(run(0x200000, v86_frame(), ReturnResult::stopped), (Calls{"wait", "stop"}));
    hooks.calls.clear();
    hooks.resume_ok = true;
    EXPECT_EQ(run(0x40, v86_frame()), Calls{});  // events alone wait for their own path
    EXPECT_EQ(irbits.load(), 0x40u);
}

TEST_F(ReturnHook, DisplayRequestNeedsTracking) {
    display_tracking = false;
    EXPECT_EQ(run(0x4000, v86_frame()), Calls{});
    // The request is used up even though no hook was called for it.
    EXPECT_EQ(irbits.load(), 0u);
}

TEST_F(ReturnHook, FaultsInOrderThenTheInterrupt) {
    // The vector table entry is little-endian with the offset first: 34 12 is 0x1234 and 00 F0 is
    // segment 0xF000. The explicit length matters, as the string holds a zero byte.
    std::memcpy(ram.data() + 8 * 4, "\x34\x12\x00\xF0", 4);  // vector 8 = F000:1234
    s.v_flags = VF_IF;
    // Both faults and the interrupt are handled in one call. Fault 21 carries saved_error (0x55 =
    // 85), fault 16 carries 0.
    EXPECT_EQ(run(0x1000000 | 0x40000 | 0x1, v86_frame()),
              (Calls{"fault 21/85", "fault 16/0", "getvec", "retaddr"}));
    EXPECT_EQ(last.tf_cs, 0xF000u);
    EXPECT_EQ(last.tf_eip, 0x1234u);
    EXPECT_EQ(s.v_flags & VF_IF, 0u);
}

TEST_F(ReturnHook, VirtualInterruptNeedsIfAndNoHold) {
    // getvec is not even asked while the interrupt cannot be taken, here or under hold bit 0x400
    // below.
    EXPECT_EQ(run(0x1, v86_frame()), Calls{});  // virtual IF off
    s.v_flags = VF_IF;
    EXPECT_EQ(run(0x1 | 0x400, v86_frame()), Calls{});
    hooks.vector = -1;
    // A negative vector is only counted in bad_vectors: no return address is set and nothing is
    // delivered.
    EXPECT_EQ(run(0x1, v86_frame()), Calls{"getvec"});
    EXPECT_EQ(bad_vectors, 1u);
    hooks.calls.clear();
    hooks.vector = 9;
    s.v_wincr0 = 1;  // Windows in enhanced mode takes it as a trap with error 1
    EXPECT_EQ(run(0x1, v86_frame()), (Calls{"getvec", "retaddr", "windows 9/1"}));
}

struct FaultCase {
    const char* name;
    bool v86;
    uint32_t cs;
    uint32_t wincr0, wincr2;
    bool windows_takes;
    Calls calls;
};

// The rows vary mode, privilege and fault address. Selector 0x0D has privilege 1 (0x0D & 3) and
// gets the fault address as its error, 0x5000 = 20480; 0x2B has privilege 3 and gets v_pferr, 6.
// The address above the alias goes straight to deliver_fault although Windows would take it, and a
// refusal by Windows falls back to the same hook.
TEST_F(ReturnHook, PendingPageFaultGoesWhereThePartOfTheGuestIs) {
    const FaultCase cases[] = {
        {"V86 under Windows", true, 0x1000, 1, 0, true, {"windows 14/6"}},
        {"V86 alone", true, 0x1000, 0, 0, true, {"log chkvm86ints: Kelvo trap handling failure.\n"}},
        {"the emulator", false, 0x0D, 0, 0x5000, true, {"fault 14/20480"}},
        {"above the alias", false, 0x2B, 0, 0xB1001000, true, {"fault 14/6"}},
        {"Windows takes it", false, 0x2B, 0, 0x5000, true, {"windows 14/6"}},
        {"Windows refuses", false, 0x2B, 0, 0x5000, false, {"windows 14/6", "fault 14/6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hooks.calls.clear();
        // Starts each row from a fresh state, so no virtual flags or control register value
        // carries over.
        s = V86State{};
        s.v_wincr0 = c.wincr0;
        wincr2 = c.wincr2;
        hooks.windows_takes = c.windows_takes;
        trap_frame f = v86_frame();
        f.tf_cs = c.cs;
        if (!c.v86)
            f.tf_eflags = 0x202;
        EXPECT_EQ(run(0x1000, f), c.calls);
    }
}

TEST_F(ReturnHook, ProtectedModeInterruptAfterSti) {
    trap_frame f = v86_frame();
    f.tf_eflags = 0x202;
    f.tf_cs = 0x2B;  // privilege 3
    s.v_flags = VF_IF;
    // An sti_ip equal to the current eip turns the pending interrupt into fault 18. It is cleared
    // in the process, so the second run at the same eip gets the real interrupt.
    s.sti_ip = f.tf_eip;
    EXPECT_EQ(run(0x1, f), Calls{"fault 18/0"});
    EXPECT_EQ(s.sti_ip, 0u);
    hooks.calls.clear();
    // In protected mode the interrupt goes to Windows even with v_wincr0 at 0, unlike in V86 mode,
    // where it is reflected through the vector table.
    EXPECT_EQ(run(0x1, f), (Calls{"getvec", "retaddr", "windows 8/1"}));
    hooks.calls.clear();
    f.tf_cs = 0x0D;  // privilege 1: not here
    EXPECT_EQ(run(0x1, f), Calls{});
}

} // namespace
} // namespace v86
