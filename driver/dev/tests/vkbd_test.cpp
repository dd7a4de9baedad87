// The virtual 8042 and the keyboard devices on a fake VM: one interrupt per
// byte with the latch held until end of interrupt, 0xE0 pairs, the reply slot
// and its follow-ups, the controller and keyboard commands, the writer, the
// device entry points with their errors, the real-keyboard registry and the
// special-key filter.
#include "driver/dev/vkbd.h"
#include "driver/dev/tests/fake_caller.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t TASK = 7, OWNER = 1000;
constexpr std::uint64_t BLOCK = caller_memory::base, CONFIG = caller_memory::base + 64,
                        OUT = caller_memory::base + 128, DATA = caller_memory::base + 256;

// What the registered real keyboard was asked, and how it answers.
struct real_kbd {
    // Codes are kept in call order, so a test can check the sequence as well as the set.
    std::vector<int> codes;
    int may_attach = 1;
    int attach = 1;
    int ioctls = 1;
};
// real_fn is a plain function with no access to the fixture, so it reaches the test's answers
// through this global. It uses the pointer without checking it, so the pointer must be set while
// the function is registered.
real_kbd* g_real = nullptr;
int real_fn(std::uint32_t, int code, vpistr*, const void*) {
    // Logged before the answer is chosen, so refused requests show up in the list too.
    g_real->codes.push_back(code);
    switch (code) {
    case KPPI_MAY_ATTACH: return g_real->may_attach;
    // First attach and reattach share one answer, so setting attach to 0 refuses both.
    case KPPI_ATTACH:
    case KPPI_REATTACH: return g_real->attach;
    case KPPI_IOC1C:
    case KPPI_IOC1D: return g_real->ioctls;
    default: return 1;
    }
}

class VkbdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(_M_add_default(&vm), 1);
        // The count is set before _M_vkbdinit runs; it makes indices 0 to 3 valid and 4 the first
        // that is refused.
        _M_vkbd_devices = 4;
        _M_vkbdinit();
        sessions.table[TASK] = {&vm, OWNER};
        g_real = &real;
        handle = ppi_register(real_fn);
    }
    void TearDown() override {
        // Unregistered before g_real is cleared, because a call through the handle after that
        // would use a null pointer.
        ppi_unregister(handle);
        g_real = nullptr;
        // Closes the whole range whether or not a test opened it, since tests use different
        // devices, and does so before _M_vkbd_fini.
        for (int i = 0; i < 4; ++i)
            _M_closeVirtKbd(i);
        _M_vkbd_fini();
    }

    int ioctl(std::uint32_t cmd, std::uint64_t arg = BLOCK, int index = 0) {
        std::int64_t rval = 0;
        int e = _M_ioctlVirtKbd(caller, mem, sessions, cmd, arg, index, &rval);
        // The return value is part of the contract only on success; on an error it is left
        // unchecked.
        if (e == 0) {
            EXPECT_EQ(rval, 1);
        }
        return e;
    }
    // Opens device 0 and DINITs it for the VM; a configuration block when given.
    void bind(const kbd_config* config = nullptr, ppistruct ppi = {}) {
        // A fatal assertion here leaves only this helper, so callers wrap bind() in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(_M_openVirtKbd(0), 0);
        dinit_block b{};
        b.task_id = TASK;
        b.ppi = ppi;
        // Without a configuration the address stays 0, which DINIT accepts as no block as long as
        // no real keyboard is named.
        if (config) {
            mem.put_at(CONFIG - BLOCK, *config);
            b.config_addr = static_cast<std::uint32_t>(CONFIG);
        }
        mem.put(b);
        ASSERT_EQ(ioctl(DINIT), 0);
        // DINIT hangs the record on the VM's keyboard handle, so the pointer can be fetched only
        // after the bind has succeeded.
        k = static_cast<vkbd_record*>(static_cast<vpistr*>(vm.dev().kbd_vptr)->state);
        ASSERT_NE(k, nullptr);
    }

    v8259* master() { return &vpic_pair(&vm)->master; }
    // The guest acknowledges the next interrupt: its line, or -1.
    int take() {
        // IRB_VINT says whether an interrupt is deliverable. _M_getvec then really acknowledges
        // it, so a successful take() puts the line in service and needs an eoi() before the next
        // one.
        if (!(vm.irbits() & IRB_VINT))
            return -1;
        int irq = -1;
        if (_M_getvec(master(), &irq) < 0)
            return -1;
        return irq;
    }
    void eoi() { port_out(vm, 0x20, 0x20); }
    std::uint8_t in60() { return static_cast<std::uint8_t>(port_in(vm, 0x60)); }
    // Everything queued for the guest, released byte by byte through port B.
    std::vector<std::uint8_t> drain() {
        // Reading port 0x60 does not advance the queue by itself. Raising and then dropping bit 7
        // of port B releases the byte, so no interrupt or end of interrupt is needed here.
        std::vector<std::uint8_t> out;
        while (vkbd_queued(k) > 0) {
            out.push_back(in60());
            port_out(vm, 0x61, 0x80);
            port_out(vm, 0x61, 0x00);
        }
        return out;
    }
    // Follows the path of live input: a byte goes to the filter first and is queued only if the
    // filter returns 0.
    void press(std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes)
            if (!_M_vkbd_sep(k, b, true))
                _M_vkbdintr(k, b);
    }

    fake_vm vm;
    caller_memory mem;
    sessions_of_fakes sessions;
    dev_caller caller{4242, OWNER, false};
    vkbd_record* k = nullptr;
    real_kbd real;
    std::uint32_t handle = 0;
};

// Two bytes are queued before the guest takes anything. The first stays readable until end of
// interrupt, and only then does the second raise its own interrupt.
TEST_F(VkbdTest, EveryByteGetsItsOwnInterruptAndStaysLatchedUntilEoi) {
    ASSERT_NO_FATAL_FAILURE(bind());
    // 0xFD is 1111 1101 in binary, so bit 1 is the one line left open.
    port_out(vm, 0x21, 0xFD); // only line 1
    EXPECT_EQ(_M_vkbdintr(k, 0x1E), 1);
    EXPECT_EQ(_M_vkbdintr(k, 0x30), 1);
    ASSERT_EQ(take(), 1);
    EXPECT_EQ(in60(), 0x1E);
    EXPECT_EQ(in60(), 0x1E) << "a second read before end of interrupt repeats the byte";
    EXPECT_EQ(take(), -1) << "the next byte waits for end of interrupt";
    eoi();
    ASSERT_EQ(take(), 1);
    EXPECT_EQ(in60(), 0x30);
    eoi();
    EXPECT_EQ(take(), -1) << "one interrupt per byte, none after the last";
    // Bit 0 of the status port means a byte is waiting; it must be clear once both bytes have been
    // acknowledged.
    EXPECT_EQ(port_in(vm, 0x64) & 1, 0u);
}

TEST_F(VkbdTest, PrefixPairsEnterWholeOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(bind());
    // Accepted with 1 although nothing is queued yet: the prefix waits for its second byte, so the
    // guest never sees half a pair.
    EXPECT_EQ(_M_vkbdintr(k, 0xE0), 1);
    EXPECT_EQ(vkbd_queued(k), 0) << "a lone 0xE0 is held";
    EXPECT_EQ(take(), -1);
    EXPECT_EQ(_M_vkbdintr(k, 0x48), 1);
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{0xE0, 0x48}));

    // Fills 63 of the 64 places, leaving room for a single byte but not for a pair.
    for (int i = 0; i < VKBD_QUEUE_SIZE - 1; ++i)
        ASSERT_EQ(_M_vkbdintr(k, 0x10), 1);
    // Still succeeds, because holding the prefix takes no place in the queue. The shortage shows
    // only when 0x48 completes the pair.
    EXPECT_EQ(_M_vkbdintr(k, 0xE0), 1);
    EXPECT_EQ(_M_vkbdintr(k, 0x48), 0) << "one byte free: the pair is dropped";
    EXPECT_EQ(vkbd_queued(k), VKBD_QUEUE_SIZE - 1);
    // Fits in the last place, which also shows that the dropped pair took its prefix with it; a
    // prefix still held would have made this a pair of two.
    EXPECT_EQ(_M_vkbdintr(k, 0x11), 1);
    EXPECT_EQ(_M_vkbdintr(k, 0x12), 0) << "64 bytes fill the queue";
}

// The guest's side of the controller: bytes written to ports, and what the
// guest then reads from port 0x60 while the output buffer is full.
TEST_F(VkbdTest, CommandsAnswerAsTheControllerDoes) {
    struct step {
        std::uint32_t port;
        std::uint8_t value;
    };
    struct script {
        const char* what;
        std::uint8_t kbd_type;
        std::vector<step> writes;
        std::vector<std::uint8_t> reads;
    };
    // The writes of a row are finished before the first read. That is why the LED row ends with
    // one 0xFA, whereas a guest reading after each write gets one for 0xED and another for the
    // data byte. A byte sent to 0x60 after command 0x60 goes to the command byte instead of the
    // keyboard, so 0x45 replaces the preset 0x41.
    const script scripts[] = {
        {"reset: acknowledge then self-test passed", 0, {{0x60, 0xFF}}, {0xFA, 0xAA}},
        {"identify", 0, {{0x60, 0xF2}}, {0xFA, 0xAB, 0x41}},
        {"identify, keyboard type 1", 1, {{0x60, 0xF2}}, {0xFA, 0xFA}},
        {"echo", 0, {{0x60, 0xEE}}, {0xEE}},
        {"LEDs: a second 0xED is ignored", 0, {{0x60, 0xED}, {0x60, 0xED}, {0x60, 0x02}}, {0xFA}},
        {"read the command byte", 0, {{0x64, 0x20}}, {0x41}},
        {"controller self-test", 0, {{0x64, 0xAA}}, {0x55}},
        {"interface test", 0, {{0x64, 0xAB}}, {0x00}},
        {"input port", 0, {{0x64, 0xC0}}, {0xD0}},
        {"set the command byte, read it back", 0, {{0x64, 0x60}, {0x60, 0x45}, {0x64, 0x20}}, {0x45}},
        {"typematic rate and its data byte", 0, {{0x60, 0xF3}}, {0xFA}},
        {"a controller command nobody knows", 0, {{0x64, 0xA5}}, {}},
        {"a keyboard command nobody knows", 0, {{0x60, 0xF9}}, {}},
    };
    for (const script& s : scripts) {
        SCOPED_TRACE(s.what);
        // A new VM and a reopened device per row keep latched replies and half-finished commands
        // from leaking into the next row.
        fake_vm fresh;
        ASSERT_EQ(_M_add_default(&fresh), 1);
        sessions.table[TASK] = {&fresh, OWNER};
        _M_closeVirtKbd(0);
        ASSERT_EQ(_M_openVirtKbd(0), 0);
        dinit_block b{};
        b.task_id = TASK;
        mem.put(b);
        ASSERT_EQ(ioctl(DINIT), 0);
        auto* rec = static_cast<vkbd_record*>(static_cast<vpistr*>(fresh.dev().kbd_vptr)->state);
        // Set directly in the record after the bind, so these rows need no configuration block.
        rec->kbd_type = s.kbd_type;
        for (const step& w : s.writes)
            port_out(fresh, w.port, w.value);
        std::vector<std::uint8_t> got;
        // The limit of 8 ends the loop even if the status bit never clears; the longest expected
        // answer has three bytes.
        while ((port_in(fresh, 0x64) & 1) && got.size() < 8)
            got.push_back(static_cast<std::uint8_t>(port_in(fresh, 0x60)));
        EXPECT_EQ(got, s.reads);
        // The VM lives only for this iteration, so the keyboard must let go of it before it is
        // destroyed.
        _M_vkbd_vpiexit(&fresh);
    }
}

// The LED command takes two bytes, 0xED and then the lamp bits, and each is acknowledged when read
// in turn. The server is notified once, after the data byte.
TEST_F(VkbdTest, LedByteReachesTheServerAndTheDevice) {
    ASSERT_NO_FATAL_FAILURE(bind());
    port_out(vm, 0x60, 0xED);
    EXPECT_EQ(in60(), 0xFA);
    EXPECT_EQ(vm.peek8(0x497) & 0x10, 0x10) << "acknowledge bit in the BIOS data area";
    port_out(vm, 0x60, 0x02);
    EXPECT_EQ(in60(), 0xFA);
    EXPECT_EQ(vm.leds_notices, 1);
    ASSERT_EQ(ioctl(QIOC_GETLED, OUT), 0);
    EXPECT_EQ(mem.get_at<std::uint32_t>(OUT - BLOCK), 2u);
    // Address 0x10 lies outside the caller's memory. This command reports that as EIO, while DINIT
    // reports EFAULT.
    EXPECT_EQ(ioctl(QIOC_GETLED, 0x10), EIO) << "an unwritable address";
}

TEST_F(VkbdTest, PortBSwitchesA20AndReset) {
    // The two halves differ, so the test can tell which one port 0x62 returns: 0xA while bit 3 of
    // port B is clear, 0x5 once it is set.
    vm.switches = 0xA5;
    ASSERT_NO_FATAL_FAILURE(bind());
    std::uint32_t a = port_in(vm, 0x61), b = port_in(vm, 0x61);
    EXPECT_EQ(a ^ b, 0x10u) << "reads of port B differ in bit 4 only";
    EXPECT_EQ(port_in(vm, 0x62), 0x0Au) << "high switches while bit 3 is clear";
    port_out(vm, 0x61, 0x08);
    EXPECT_EQ(port_in(vm, 0x62), 0x05u);
    // Command 0xD1 sends the next byte at 0x60 to the output port. 0xDD and 0xDF differ only in
    // bit 1, which is the A20 gate: clear switches it off, set switches it on.
    port_out(vm, 0x64, 0xD1);
    port_out(vm, 0x60, 0xDD);
    port_out(vm, 0x64, 0xD1);
    port_out(vm, 0x60, 0xDF);
    EXPECT_EQ(vm.a20, (std::vector<bool>{false, true}));
    port_out(vm, 0x64, 0xFE);
    EXPECT_EQ(vm.resets, 1);
}

TEST_F(VkbdTest, DisabledKeyboardRaisesNothingOnceTheGuestTouchedIt) {
    ASSERT_NO_FATAL_FAILURE(bind());
    port_out(vm, 0x21, 0xFD);
    port_out(vm, 0x64, 0xAD);
    // The byte is still accepted and queued while the keyboard is disabled; only the interrupt is
    // held back, so command 0xAE can raise it later.
    EXPECT_EQ(_M_vkbdintr(k, 0x1E), 1);
    EXPECT_EQ(take(), -1);
    port_out(vm, 0x64, 0xAE);
    EXPECT_EQ(take(), 1) << "enabling raises the line for what waits";
    EXPECT_EQ(in60(), 0x1E);
}

TEST_F(VkbdTest, SpeakerToneIsWhatCounterTwoHoldsWhileTheSpeakerIsOn) {
    ASSERT_NO_FATAL_FAILURE(bind());
    // Written straight into the record, so no timer has to be programmed. The value is reported
    // only while the speaker bits of port B are on.
    k->speaker.tone = 0x0533;
    ASSERT_EQ(ioctl(KBD_TONE_IOC, OUT), 0);
    EXPECT_EQ(mem.get_at<std::uint32_t>(OUT - BLOCK), 0u) << "speaker off";
    port_out(vm, 0x61, 0x03);
    EXPECT_EQ(vm.sound_notices, 1);
    ASSERT_EQ(ioctl(KBD_TONE_IOC, OUT), 0);
    EXPECT_EQ(mem.get_at<std::uint32_t>(OUT - BLOCK), 0x0533u);
}

TEST_F(VkbdTest, WriterThatMustNotWaitStopsWithEioAfterTheQueueFills) {
    ASSERT_NO_FATAL_FAILURE(bind());
    // Without this a writer facing a full queue would sleep, and nobody here would wake it.
    ASSERT_EQ(ioctl(KBD_NOWAIT_IOC), 0);
    // The values run from 0x10 to 0x2F, so none is the prefix 0xE0 and each byte takes exactly one
    // place.
    for (int i = 0; i < 100; ++i)
        mem.bytes[DATA - BLOCK + i] = static_cast<std::uint8_t>(0x10 + i % 32);
    std::uint64_t done = 0;
    EXPECT_EQ(_M_writeVirtKbd(0, mem, DATA, 100, &done), EIO);
    // 64 of the 100 bytes went in before the error, and the caller learns that from the count.
    EXPECT_EQ(done, static_cast<std::uint64_t>(VKBD_QUEUE_SIZE));
    EXPECT_EQ(_M_writeVirtKbd(0, mem, DATA, 1, &done), EIO);
    // The count is written afresh on each call, so the 64 from the previous call must not remain.
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(_M_writeVirtKbd(0, mem, 0x10, 1, &done), EFAULT);
    // Device 1 exists but is closed, while index 9 is beyond the four devices, hence two different
    // errors.
    EXPECT_EQ(_M_writeVirtKbd(1, mem, DATA, 1, &done), EBADF);
    EXPECT_EQ(_M_writeVirtKbd(9, mem, DATA, 1, &done), ENOENT);
}

// Device 1 is opened but never successfully bound. Each DINIT is wrong in one way at a time, so
// the expected error belongs to that one field.
TEST_F(VkbdTest, EntryPointsRefuseAsTheTablesSay) {
    EXPECT_EQ(_M_openVirtKbd(4), ENOENT) << "the index equal to the sessions";
    EXPECT_EQ(_M_openVirtKbd(-1), ENOENT);
    EXPECT_EQ(ioctl(QIOC_GETLED, OUT, 1), EBADF) << "not open";
    ASSERT_EQ(_M_openVirtKbd(1), 0);
    EXPECT_EQ(_M_openVirtKbd(1), EACCES) << "open already";
    for (std::uint32_t cmd : {KBD_NOWAIT_IOC, QIOC_GETLED, KBD_IOC1C, KBD_IOC1D, DIOC_ATTACH, KBD_TONE_IOC})
        EXPECT_EQ(ioctl(cmd, OUT, 1), EACCES) << std::hex << cmd << " unbound";
    // An unknown command is told apart even on an unbound device, where known ones give EACCES.
    EXPECT_EQ(ioctl(0xAF99, OUT, 1), EINVAL);

    dinit_block b{};
    b.task_id = TASK;
    b.config_addr = 0x10; // not the caller's
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT, BLOCK, 1), EFAULT) << "a configuration block at a bad address";
    EXPECT_EQ(ioctl(DINIT, 0x10, 1), EFAULT);
    b.config_addr = 0;
    b.ppi.ppi_magic = 0x12345678;
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT, BLOCK, 1), EINVAL) << "an unknown magic";
    // Magic and handle are now both valid, leaving the missing configuration block as the reason
    // to refuse.
    b.ppi = {PPI_MAGIC, handle, 0};
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT, BLOCK, 1), EINVAL) << "a real keyboard needs a configuration block";
    b.ppi = {};
    b.task_id = 99;
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT, BLOCK, 1), ESRCH);
    // The session now belongs to user 1001 while the caller is 1000. The error is the same as for
    // a missing session.
    sessions.table[TASK].owner = OWNER + 1;
    b.task_id = TASK;
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT, BLOCK, 1), ESRCH) << "another user's session";
    kbd_codepage_req cp{TASK, 0, 0};
    mem.put_at(OUT - BLOCK, cp);
    EXPECT_EQ(ioctl(KBD_CODEPAGE_IOC, OUT, 1), ESRCH) << "another user's session";
    dev_caller root{1, 0, false};
    std::int64_t rval = 0;
    // Called directly because the ioctl() helper passes the fixture's caller. It works on an
    // unbound device, so the VM is found through the task in the request.
    EXPECT_EQ(_M_ioctlVirtKbd(root, mem, sessions, KBD_CODEPAGE_IOC, OUT, 1, &rval), 0) << "root may";
    EXPECT_EQ(sessions.refs, 0) << "every VM reference was given back";
}

TEST_F(VkbdTest, RealKeyboardIsAskedAndMayRefuse) {
    kbd_config cfg{};
    cfg.sep_key1 = 0x01;
    cfg.sep_mask1 = 0x4;
    mem.put_at(CONFIG - BLOCK, cfg);
    dinit_block b{};
    b.task_id = TASK;
    b.config_addr = static_cast<std::uint32_t>(CONFIG);
    ASSERT_EQ(_M_openVirtKbd(0), 0);

    struct refusal {
        const char* what;
        int may_attach, attach, want;
    };
    // The two questions are asked in order and fail differently: permission denied gives EACCES, a
    // failed attach gives ENOENT.
    const refusal refusals[] = {
        {"may not attach", 0, 1, EACCES},
        {"refuses the attach", 1, 0, ENOENT},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        fake_vm fresh;
        ASSERT_EQ(_M_add_default(&fresh), 1);
        sessions.table[TASK] = {&fresh, OWNER};
        // Clears the logged codes and restores willing answers before the row sets its own
        // refusal.
        real = {};
        real.may_attach = r.may_attach;
        real.attach = r.attach;
        b.ppi = {PPI_MAGIC, handle, 5};
        mem.put(b);
        EXPECT_EQ(ioctl(DINIT), r.want);
    }
    b.ppi = {PPI_MAGIC, handle + 100, 5};
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT), EINVAL) << "a handle nobody registered";
}

// Checks the exact order of codes: binding asks permission and then attaches, and DIOC_ATTACH asks
// permission and then reattaches.
TEST_F(VkbdTest, RealKeyboardGetsTheCodesOfItsContract) {
    kbd_config cfg{};
    cfg.kbd_type = 1;
    cfg.sep_key1 = 0x01;
    cfg.sep_mask1 = 0x4;
    mem.put_at(CONFIG - BLOCK, cfg);
    dinit_block b{};
    b.task_id = TASK;
    b.config_addr = static_cast<std::uint32_t>(CONFIG);
    b.ppi = {PPI_MAGIC, handle, 5};
    mem.put(b);
    ASSERT_EQ(_M_openVirtKbd(0), 0);
    ASSERT_EQ(ioctl(DINIT), 0);
    k = static_cast<vkbd_record*>(static_cast<vpistr*>(vm.dev().kbd_vptr)->state);
    EXPECT_EQ(k->kbd_type, 1);
    EXPECT_TRUE(k->kbd_flags & KBF_FILTER);
    ASSERT_EQ(ioctl(KBD_IOC1C), 0);
    ASSERT_EQ(ioctl(KBD_IOC1D), 0);
    // The keyboard still receives the request and logs it; its 0 answer turns into ENOENT for the
    // caller.
    real.ioctls = 0;
    EXPECT_EQ(ioctl(KBD_IOC1C), ENOENT);
    // The two writes give one LED code, because the lamps are known only with the second byte.
    port_out(vm, 0x60, 0xED);
    port_out(vm, 0x60, 0x04);
    port_out(vm, 0x61, 0x03);
    ASSERT_EQ(ioctl(DIOC_ATTACH), 0);
    real.attach = 0;
    EXPECT_EQ(ioctl(DIOC_ATTACH), ENOENT);
    // Sends the real keyboard nothing, so the expected list ends with the refused reattach.
    port_out(vm, 0x64, 0x00);
    EXPECT_EQ(real.codes, (std::vector<int>{KPPI_MAY_ATTACH, KPPI_ATTACH, KPPI_IOC1C, KPPI_IOC1D, KPPI_IOC1C,
                                            KPPI_LEDS, KPPI_PORTB, KPPI_MAY_ATTACH, KPPI_REATTACH, KPPI_MAY_ATTACH,
                                            KPPI_REATTACH}));
    EXPECT_EQ(vm.leds_notices, 0) << "a real keyboard shows the LEDs itself";
}

// Scan codes through the filter with the default prefix (left Ctrl + Esc):
// what the guest gets and which signals go out.
TEST_F(VkbdTest, FilterTurnsPrefixSequencesIntoSignals) {
    struct sequence {
        const char* what;
        bool enhanced;
        std::vector<std::uint8_t> keys;
        std::vector<std::uint8_t> guest;
        std::vector<std::string> signals;
    };
    // In the first row 0x1D passes to the guest, 0x01 and 0x81 are held as the prefix, and 0x13 is
    // swallowed and becomes SIGEMT. The later breaks 0x93 and 0x9D pass. If the sequence turns out
    // not to be a command, the held bytes are replayed in front of the new key, as in 0x1D, 0x9D,
    // 0x01, 0x81, 0x1E. An added 0x9D means the filter itself released Ctrl.
    const sequence table[] = {
        {"prefix then R", false, {0x1D, 0x01, 0x81, 0x13, 0x93, 0x9D}, {0x1D, 0x93, 0x9D}, {"SIGEMT"}},
        {"prefix then U", false, {0x1D, 0x01, 0x81, 0x16}, {0x1D}, {"SIGFPE"}},
        {"prefix then F: held modifiers released", false, {0x1D, 0x01, 0x81, 0x21}, {0x1D, 0x9D}, {"SIGIOT"}},
        {"prefix then K", false, {0x1D, 0x01, 0x81, 0x25}, {0x1D}, {"SIGTERM"}},
        {"prefix then Z: held modifiers released", false, {0x1D, 0x01, 0x81, 0x2C}, {0x1D, 0x9D}, {"SIGTSTP"}},
        {"prefix twice gives the second to the guest", false, {0x1D, 0x01, 0x81, 0x01}, {0x1D, 0x01}, {}},
        {"prefix repeat is swallowed", false, {0x1D, 0x01, 0x01, 0x81}, {0x1D}, {}},
        {"prefix then a key without Ctrl replays it", false,
         {0x1D, 0x01, 0x81, 0x9D, 0x1E}, {0x1D, 0x9D, 0x01, 0x81, 0x1E}, {}},
        {"prefix then another key with Ctrl replays it", false, {0x1D, 0x01, 0x30}, {0x1D, 0x01, 0x30}, {}},
        {"the mask must be equal: Ctrl and Shift do not arm", false,
         {0x1D, 0x2A, 0x01, 0x13}, {0x1D, 0x2A, 0x01, 0x13}, {}},
        {"right Ctrl does not arm the left-Ctrl prefix", false,
         {0xE0, 0x1D, 0x01}, {0xE0, 0x1D, 0x01}, {}},
        {"Ctrl+Alt+Del signals the server", false, {0x1D, 0x38, 0x53}, {0x1D, 0x38}, {"SIGTERM"}},
        {"Ctrl+Alt+Del in enhanced mode reaches the guest", true, {0x1D, 0x38, 0x53}, {0x1D, 0x38, 0x53}, {}},
        {"a key's break after a signal passes", false, {0x1D, 0x01, 0x81, 0x13, 0x93}, {0x1D, 0x93}, {"SIGEMT"}},
    };
    ASSERT_NO_FATAL_FAILURE(bind());
    for (const sequence& s : table) {
        SCOPED_TRACE(s.what);
        vm.enhanced = s.enhanced;
        vm.signals.clear();
        // The rows share one record and several end with Ctrl still down, so held modifiers,
        // prefix state and a pending 0xE0 must be cleared by hand.
        k->sep_mods = k->sep_state = 0;
        k->sep_e0 = 0;
        for (std::uint8_t b : s.keys)
            press({b});
        EXPECT_EQ(drain(), s.guest);
        std::vector<std::string> names;
        for (auto& [p, n] : vm.signals) {
            EXPECT_EQ(p, nullptr) << "to the server";
            names.push_back(n);
        }
        EXPECT_EQ(names, s.signals);
    }
}

TEST_F(VkbdTest, HotKeyFoldsRightModifiersAndSignalsItsOwner) {
    ASSERT_NO_FATAL_FAILURE(bind());
    int owner_tag = 0;
    k->hot_on = 1;
    k->hot_owner = &owner_tag;
    k->hot_key = 0x3B;    // F1
    // Holds two bits, 0x10 and 0x04. The keys pressed below are right Ctrl and left Alt, which
    // match only because the right-hand key counts as the left one.
    k->hot_mods = 0x14;   // Ctrl + Alt, left-hand after folding
    press({0xE0, 0x1D, 0x38, 0x3B});
    // F1 itself is swallowed. The breaks name the keys really held, so right Ctrl is released as
    // 0xE0, 0x9D and not as plain 0x9D.
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{0xE0, 0x1D, 0x38, 0xE0, 0x9D, 0xB8}))
        << "the modifiers' makes, then their breaks in the fixed order";
    ASSERT_EQ(vm.signals.size(), 1u);
    EXPECT_EQ(vm.signals[0].first, &owner_tag);
    EXPECT_EQ(vm.signals[0].second, "SIGEMT");
    vm.signals.clear();
    // Also shows that the filter forgot the modifiers it released; if Alt still counted as held,
    // this F1 would match again.
    press({0x1D, 0x3B});
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{0x1D, 0x3B})) << "Ctrl alone is not the hot key";
    EXPECT_TRUE(vm.signals.empty());
    // The owner is a local variable, so the hot key is switched off before its address becomes
    // invalid.
    k->hot_on = 0;
}

TEST_F(VkbdTest, BreakCodesOfHeldModifiersInTheirOrder) {
    ASSERT_NO_FATAL_FAILURE(bind());
    // All eight modifier bits are set. Four of the keys need the 0xE0 prefix, so eight breaks
    // become twelve bytes.
    _M_vkbd_break_shifts(k, 0xFF);
    EXPECT_EQ(drain(), (std::vector<std::uint8_t>{0xAA, 0xE0, 0xAA, 0xB6, 0xE0, 0xB6, 0x9D, 0xE0, 0x9D, 0xB8, 0xE0,
                                                  0xB8}));
}

TEST_F(VkbdTest, VmExitUnbindsTheDeviceAndStopsQueueing) {
    ASSERT_NO_FATAL_FAILURE(bind());
    EXPECT_EQ(ioctl(KBD_NOWAIT_IOC), 0);
    _M_vkbd_vpiexit(&vm);
    EXPECT_EQ(ioctl(KBD_NOWAIT_IOC), EBADF) << "the entry is closed";
    // Returns 1 as if accepted, so the caller sees no error, but the byte is discarded.
    EXPECT_EQ(_M_vkbdintr(k, 0x1E), 1);
    EXPECT_EQ(vkbd_queued(k), 0) << "an exiting keyboard queues nothing";
    EXPECT_GE(vm.kbd_wakeups, 1) << "a sleeping writer is woken";
}

} // namespace
