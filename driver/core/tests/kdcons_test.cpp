// The console pass-through in the test process: the console hook's answers,
// the attach rules, the messages the console driver receives with their
// callbacks, real input delivered directly or through the PPI queue, mouse
// accumulation, the release at VM exit, the console-information table, the
// speaker; and the display's save and load against the machine's VGA model.
#include "driver/core/klv_iobmap.h"
#include "driver/core/klv_module.h"
#include "driver/core/vm86p.h"
#include "driver/dev/kdcons.h"
#include "driver/dev/vadapter.h"
#include "driver/dev/vdsp.h"
#include "driver/dev/vkbd.h"
#include "driver/dev/vmse.h"
#include "driver/dev/vxdi.h"
#include "driver_fixture.h"
#include "host/kernel/vga_model.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// 1 MB and 64 KB, which takes in the video memory from 0xA0000 to 0xBFFFF that the display tests
// look into.
constexpr std::uint32_t IMAGE_SIZE = 0x110000;

// What reached the console driver's queue.
struct console_msg {
    // Four raw characters from the message head, or "malformed" when the message has the wrong
    // shape.
    std::string name;
    kd_msg_callbacks cb;
};
std::vector<console_msg> received;
// The put procedure of the console below the channel. A good message is an M_PROTO block with a
// 24-byte head, continued by a 12-byte callback block. The contents are copied out before the
// message, which this queue now owns, is freed.
int console_put(queue_t*, mblk_t* mp)
{
    console_msg m{};
    if (mp->db_type == M_PROTO && mp->b_wptr - mp->b_rptr == 24 && mp->b_cont &&
        mp->b_cont->b_wptr - mp->b_cont->b_rptr == 12) {
        kd_msg_head h;
        std::memcpy(&h, mp->b_rptr, sizeof h);
        EXPECT_EQ(h.kind, 2u);
        EXPECT_EQ(h.tag, KD_MSG_TAG);
        // The name is taken by length, so it needs no terminating zero.
        m.name.assign(h.name, 4);
        std::memcpy(&m.cb, mp->b_cont->b_rptr, sizeof m.cb);
    } else {
        // A bad message is recorded too and not just dropped, so that the tests' checks on count
        // and name notice it.
        m.name = "malformed";
    }
    received.push_back(m);
    freemsg(mp);
    return 0;
}
const qinit console_init = {console_put, nullptr, nullptr, nullptr};

// Replies of the hook.
std::vector<mblk_t*> replies;
// Keeps each reply without freeing it, so a test can still look into it afterwards; TearDown frees
// them.
int reply_put(queue_t*, mblk_t* mp)
{
    replies.push_back(mp);
    return 0;
}
const qinit reply_init = {reply_put, nullptr, nullptr, nullptr};

// Two small streams stand in for the console. Messages to the console driver go from upper down to
// lower, where console_put records them. The hook's answers to ioctls turn round from hook_wq to
// hook_rq and go up to sink, where reply_put collects them.
struct KdConsTest : DriverTest {
    vm86p* vm = nullptr;
    queue_t upper{}, lower{};          // the channel's queue and the console below it
    queue_t hook_wq{}, hook_rq{}, sink{}; // the console's stream the hook answers on
    std::uint32_t channel = 0;
    ppi_fn kd = nullptr;

    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        ASSERT_NO_FATAL_FAILURE(give_test_image(vm, "kdcons-test", IMAGE_SIZE));
        // The port bitmap is made directly, because this fixture does not make the VM server call
        // that would create it. The display tests need it for their port grants.
        ASSERT_EQ(_M_allocKlvIobmap(vm), 1);
        upper.q_next = &lower;
        lower.q_qinfo = &console_init;
        lower.q_flag = QPROCS;
        // The two halves of one stream have to point at each other, since a reply finds its way up
        // through the write side's partner.
        hook_wq.q_other = &hook_rq;
        hook_rq.q_other = &hook_wq;
        hook_rq.q_flag = QREADR;
        hook_wq.q_next = nullptr;
        hook_rq.q_next = &sink;
        sink.q_qinfo = &reply_init;
        sink.q_flag = QPROCS;
        // The handle names the channel in each later call to kd and in the hook's arguments; 0
        // means that registration failed.
        channel = kd_channel_register(&upper);
        ASSERT_NE(channel, 0u);
        kd = ppi_lookup(kd_ppi_handle());
        ASSERT_NE(kd, nullptr);
        // The message list, the VGA model, the queue switch and the information table are global
        // and outlive a test, so each test resets them.
        received.clear();
        host_vga().reset();
        // The display's save and load work on the VGA model's memory through this pointer, and on
        // its registers through the port bus set below.
        _M_real_screen = &host_vga();
        set_direct_io_bus(&machine_ports());
        _M_force_ppiintq = 0;
        kd_console_info_reset();
    }
    void TearDown() override
    {
        // The VM's exit comes first, while the channel is still registered and the console queue
        // can still take the message that withdraws the callbacks.
        _M_kd_vm_exit(vm);
        for (mblk_t* m : replies)
            freemsg(m);
        replies.clear();
        kd_channel_unregister(channel);
        set_direct_io_bus(nullptr);
        _M_real_screen = nullptr;
        munmap(vm->image_base, IMAGE_SIZE);
        close(vm->image_fd);
        vm->image_base = nullptr;
        vm->image_size = 0;
        _vxdi_release_vm86p(vm);
        _M_task_close(0);
        DriverTest::TearDown();
    }

    // The console's I_STR through hook 9: answered or not, and the reply.
    bool hook(std::uint32_t cmd, const void* data, std::size_t len, std::uint32_t on_channel = 0)
    {
        // A stream ioctl is a message whose first block holds the iocblk and whose second, if
        // there is data, holds the data. Without data b_cont stays null.
        mblk_t* mp = allocb(sizeof(iocblk));
        auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
        *ioc = iocblk{};
        ioc->ioc_cmd = static_cast<int>(cmd);
        ioc->ioc_count = static_cast<std::uint32_t>(len);
        mp->b_wptr += sizeof(iocblk);
        mp->db_type = M_IOCTL;
        if (len) {
            mblk_t* dp = allocb(len);
            std::memcpy(dp->b_wptr, data, len);
            dp->b_wptr += len;
            mp->b_cont = dp;
        }
        // The channel is this fixture's own unless the caller names another one.
        kdppi_hook_args a{&hook_wq, mp, ioc, on_channel ? on_channel : channel, 0};
        _M_kdppi_ioctl(&a);
        // An answered message has become the reply and belongs to the replies list. An unanswered
        // one still belongs to this caller, who must free it.
        if (!a.answered)
            freemsg(mp);
        return a.answered != 0;
    }
    // Valid only after a hook() that was answered, since it takes the newest reply without looking
    // whether there is one.
    iocblk* last_ioc() { return reinterpret_cast<iocblk*>(replies.back()->b_rptr); }

    // Links the keyboard record and its vpistr both ways: calls come in with the vpistr and reach
    // the record through state, while the record gets back through kbd_vpi.
    vpistr* keyboard()
    {
        vkbd_record* k = _M_getvkbd(vm->hooks);
        vpistr* v = _vxdi_alloc_vpistr(vm->hooks);
        v->flags = VPI_KIND_KEYBOARD;
        v->vm = vm->hooks;
        v->state = k;
        k->kbd_vpi = v;
        return v;
    }
    // Null until mouse() has run. Tests use it to look into the mouse's queue directly.
    vmse_record* mouse_rec = nullptr;
    vpistr* mouse()
    {
        mouse_rec = static_cast<vmse_record*>(_vxdi_getmem(vm, sizeof(vmse_record), nullptr));
        mouse_rec->vm = vm->hooks;
        mouse_rec->mse_flags = MSF_RAISED; // no interrupt line in this test
        vpistr* v = _vxdi_alloc_vpistr(vm->hooks);
        v->flags = VPI_KIND_BUSMOUSE;
        v->vm = vm->hooks;
        v->state = mouse_rec;
        mouse_rec->mse_vpi = v;
        return v;
    }
    // The display information block: display type, monitor type, console index.
    struct info_block {
        std::uint16_t r0, disp, mon, r6;
        std::uint32_t index, arg;
    };
    // Attaches the VM's display with an information block that the driver accepts by default. A
    // kind other than VPI_KIND_VGA takes the CGA adapter.
    vdsp_adapter* display(std::uint32_t kind, std::uint16_t disp = 5, std::uint16_t mon = 3)
    {
        vdsp_adapter* a = kind == VPI_KIND_VGA ? _M_getvvga(vm->hooks) : _M_getvcga(vm->hooks);
        info_block info{0, disp, mon, 0, 0, 0};
        // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions that
        // return void.
        EXPECT_EQ(kd(channel, 0, a->dev, &info), 1);
        return a;
    }
    // The handle the console got in the newest message and must pass back with each input. It is 0
    // before the first attach, so call this only after one.
    std::uint32_t record_handle() { return received.empty() ? 0 : received.back().cb.record; }
};

TEST_F(KdConsTest, HookAnswersThePpistructAndTheHotKey)
{
    for (std::uint32_t cmd : {KDPPI_GETPPIFUNC, KDPPI_GETKBPPIFUNC, KDPPI_GETPPIFUNC2}) {
        // The data sent along is of no interest to the hook; the reply must carry the 12-byte
        // answer in its place.
        ASSERT_TRUE(hook(cmd, "junk", 4));
        mblk_t* r = replies.back();
        EXPECT_EQ(r->db_type, M_IOCACK);
        EXPECT_EQ(last_ioc()->ioc_count, 12u);
        EXPECT_EQ(last_ioc()->ioc_rval, 0);
        ASSERT_NE(r->b_cont, nullptr);
        ASSERT_EQ(r->b_cont->b_wptr - r->b_cont->b_rptr, 12);
        const std::uint8_t magic[4] = {0xEF, 0xEF, 0xFE, 0xFE};
        EXPECT_EQ(std::memcmp(r->b_cont->b_rptr, magic, 4), 0);
        // The 12 bytes are the four magic bytes, the function handle and the channel handle. With
        // the last two the caller can find the command function and name its channel.
        ppistruct p;
        std::memcpy(&p, r->b_cont->b_rptr, 12);
        EXPECT_EQ(p.ppi_func, kd_ppi_handle());
        EXPECT_EQ(p.ppi_data, channel);
    }
    EXPECT_FALSE(hook(0x5401, nullptr, 0)) << "other ioctls go on to the console";

    // Two 32-bit words, the modifiers and then the key. Only the low byte of the second is kept as
    // the key, so 0x1D44 gives 0x44.
    const std::uint32_t hot[2] = {0x0C, 0x1D44};
    // The data is well formed here, so the refusal can only come from the missing keyboard.
    ASSERT_TRUE(hook(KDPPI_HOTKEY, hot, 8));
    EXPECT_EQ(replies.back()->db_type, M_IOCNAK);
    EXPECT_EQ(last_ioc()->ioc_error, EIO) << "no keyboard on the channel";
    EXPECT_EQ(last_ioc()->ioc_rval, -1);

    vpistr* kv = keyboard();
    ASSERT_EQ(kd(channel, 0, kv, nullptr), 1);
    ASSERT_TRUE(hook(KDPPI_HOTKEY, hot, 7));
    EXPECT_EQ(replies.back()->db_type, M_IOCNAK);
    EXPECT_EQ(last_ioc()->ioc_error, EFAULT) << "seven bytes";
    // A refusal carries no data, so the block sent with the request has to be gone from it.
    EXPECT_EQ(replies.back()->b_cont, nullptr);
    ASSERT_TRUE(hook(KDPPI_HOTKEY, hot, 8));
    EXPECT_EQ(replies.back()->db_type, M_IOCACK);
    EXPECT_EQ(last_ioc()->ioc_count, 0u);
    // The accepted hot key ends up in the attached keyboard's own record, reached through the
    // vpistr.
    auto* k = static_cast<vkbd_record*>(kv->state);
    EXPECT_EQ(k->hot_mods, 0x0Cu);
    EXPECT_EQ(k->hot_key, 0x44);
}

TEST_F(KdConsTest, AttachRulesAndTheMessagesTheConsoleSees)
{
    EXPECT_EQ(kd(channel, 9, nullptr, nullptr), 1) << "may attach";
    vpistr* kv = keyboard();
    EXPECT_EQ(kd(channel + 7, 0, kv, nullptr), 0) << "an unknown channel handle";
    vpistr other{};
    other.flags = VPI_KIND_SERIAL;
    other.vm = vm->hooks;
    EXPECT_EQ(kd(channel, 0, &other, nullptr), 0) << "no console kind";
    // The refused attaches above must not have told the console anything.
    EXPECT_TRUE(received.empty());

    ASSERT_EQ(kd(channel, 0, kv, nullptr), 1);
    EXPECT_TRUE(kv->flags & 0x1000);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "683M");
    EXPECT_EQ(received[0].cb.kbd_callback, KD_CB_KBD);
    EXPECT_EQ(received[0].cb.mouse_callback, 0u);
    EXPECT_NE(received[0].cb.record, 0u);

    ASSERT_EQ(kd(channel, 0, mouse(), nullptr), 1);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].cb.kbd_callback, KD_CB_KBD) << "both callbacks while both go to the VM";
    EXPECT_EQ(received[1].cb.mouse_callback, KD_CB_MOUSE);
    // Keyboard and mouse share one record per channel, so the second message repeats the handle
    // and states both callbacks afresh.
    EXPECT_EQ(received[1].cb.record, received[0].cb.record) << "one record for the channel";

    // Keyboard command 12: input back to the console; the flags change before
    // the second block is built.
    EXPECT_EQ(kd(channel, 12, kv, nullptr), 1);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].cb.kbd_callback, 0u);
    EXPECT_EQ(received[2].cb.mouse_callback, KD_CB_MOUSE);
    EXPECT_EQ(kd(channel, 77, kv, nullptr), 1) << "a bad command is logged and ignored";
    // The count is unchanged, so the bad command sent no message even though it was answered with
    // 1.
    EXPECT_EQ(received.size(), 3u);

    // The display: its information block decides.
    struct {
        const char* what;
        std::uint16_t disp, mon;
        bool with_info;
        std::uint32_t kind;
        int answer;
    } cases[] = {
        {"without its information block", 5, 3, false, VPI_KIND_VGA, 0},
        {"display type 3", 3, 3, true, VPI_KIND_VGA, 0},
        {"a Hercules adapter", 5, 3, true, VPI_KIND_HERCULES, 0},
        {"display type 8", 8, 0, true, VPI_KIND_VGA, 1},
    };
    // Each round puts the row's kind into the adapter's flags in place of the last one, so the
    // Hercules bit of one row does not reach the next. Only the last row is accepted, and its zero
    // monitor type shows the default being written back.
    for (const auto& c : cases) {
        vdsp_adapter* a = _M_getvvga(vm->hooks);
        a->dev->flags = (a->dev->flags & ~VPI_KIND_VGA) | c.kind;
        info_block info{0, c.disp, c.mon, 0, 0, 0};
        EXPECT_EQ(kd(channel, 0, a->dev, c.with_info ? &info : nullptr), c.answer) << c.what;
        if (c.answer) {
            EXPECT_EQ(info.mon, 4) << "monitor type 0 becomes 4 in the caller's block";
        }
    }
    EXPECT_EQ(received.size(), 3u) << "a display sends no message";
    // The types are those of an acceptable display; only the adapter index 3 is out of range.
    info_block far{0, 5, 3, 0, 3, 0};
    EXPECT_EQ(kd(channel, 0, _M_getvvga(vm->hooks)->dev, &far), 0) << "an adapter the table does not have";
}

TEST_F(KdConsTest, ScanCodesGoDirectWhileNothingIsQueuedAndInOrderOtherwise)
{
    vpistr* kv = keyboard();
    auto* k = static_cast<vkbd_record*>(kv->state);
    ASSERT_EQ(kd(channel, 0, kv, nullptr), 1);
    // Taken after the attach, because the handle comes from the message which the attach sends.
    const std::uint32_t rec = record_handle();
    ASSERT_TRUE(kd_console_callback(KD_CB_KBD, 0x1E, rec));
    EXPECT_EQ(vkbd_queued(k), 1) << "delivered at once";
    EXPECT_EQ(kd_ppiq_length(vm), 0);
    EXPECT_FALSE(kd_console_callback(KD_CB_KBD, 0x1E, rec + 5)) << "an unknown record";
    EXPECT_FALSE(kd_console_callback(9, 0x1E, rec)) << "an unknown callback";

    // From here on input is queued even when it could be delivered directly.
    _M_force_ppiintq = 1;
    for (std::uint8_t s : {0x30, 0x2E, 0x20})
        ASSERT_TRUE(kd_console_callback(KD_CB_KBD, s, rec));
    EXPECT_EQ(kd_ppiq_length(vm), 3);
    EXPECT_TRUE(vm->irbits & IR_PPIQ) << "the first element posts the VM";
    // The three new codes wait in the PPI queue; the keyboard still holds just the first one.
    EXPECT_EQ(vkbd_queued(k), 1);
    _M_force_ppiintq = 0;
    // Direct delivery is possible again, but handing 0x12 over now would put it ahead of the three
    // codes that still wait.
    ASSERT_TRUE(kd_console_callback(KD_CB_KBD, 0x12, rec));
    EXPECT_EQ(kd_ppiq_length(vm), 4) << "behind what waits, though direct delivery is on";
    // Draining moves the waiting codes to the keyboard in order and takes back the request bit
    // that the first of them had set.
    _M_run_ppi_queue(vm);
    EXPECT_EQ(kd_ppiq_length(vm), 0);
    EXPECT_FALSE(vm->irbits & IR_PPIQ);
    std::vector<std::uint8_t> got;
    ASSERT_EQ(vkbd_queued(k), 5);
    // The keyboard's buffer is a ring with VKBD_QUEUE_SIZE + 1 slots, so the index has to wrap
    // when it counts on from q_get.
    for (int i = 0; i < 5; ++i)
        got.push_back(k->q_buf[(k->q_get + i) % (VKBD_QUEUE_SIZE + 1)]);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x1E, 0x30, 0x2E, 0x20, 0x12}));

    // The queue is bounded: past the cap input is dropped and counted.
    _M_force_ppiintq = 1;
    // The counter is global and other tests may have moved it, so only the difference is compared.
    const std::uint32_t tossed = _M_kbd_alloc_toss.load();
    // The queue is empty at the start, so exactly the last five are dropped. The callback answers
    // true for those as well: the record was known, and the loss shows only in the counter.
    for (int i = 0; i < KD_PPIQ_CAP + 5; ++i)
        ASSERT_TRUE(kd_console_callback(KD_CB_KBD, 0x39, rec));
    EXPECT_EQ(kd_ppiq_length(vm), KD_PPIQ_CAP);
    EXPECT_EQ(_M_kbd_alloc_toss.load() - tossed, 5u);
    // The queue is left full on purpose or not, either way TearDown's VM exit empties it.
    _M_force_ppiintq = 0;
}

TEST_F(KdConsTest, MousePacketsRefusedByAFullMouseArriveAsOneEvent)
{
    vpistr* mv = mouse();
    ASSERT_EQ(kd(channel, 0, mv, nullptr), 1);
    const std::uint32_t rec = record_handle();
    // Fill the virtual mouse with button changes until it refuses.
    std::uint32_t b = 0;
    // The buttons are the top three bits. Stepping by 0x20 makes each state differ from the one
    // before, and the mask wraps it after eight. The loop ends when the mouse refuses an event.
    while (_M_vmseintr(4, mv, b & 0xE0))
        b += 0x20;
    // Packs a mouse packet into one word: kind, buttons, dx and dy from the lowest byte up. The
    // movements go through an unsigned byte first, so that -2 becomes 0xFE and its sign does not
    // spill over the other fields.
    auto packet = [](std::uint8_t kind, std::uint8_t buttons, std::int8_t dx, std::int8_t dy) {
        return static_cast<std::uint32_t>(kind) | (static_cast<std::uint32_t>(buttons) << 8) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(dx)) << 16) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(dy)) << 24);
    };
    // The packets repeat the last buttons the mouse saw, so they bring only movement and no button
    // change.
    const std::uint8_t last = mouse_rec->mse_lastbtn;
    const std::uint8_t btn = static_cast<std::uint8_t>((last >> 5) & 7);
    // The mouse is full, yet the callback answers true: the movement is not lost but added up for
    // later.
    ASSERT_TRUE(kd_console_callback(KD_CB_MOUSE, packet(1, btn, 3, -2), rec));
    ASSERT_TRUE(kd_console_callback(KD_CB_MOUSE, packet(1, btn, 4, -1), rec));
    const int full = vmse_queued(mouse_rec);
    // Moving the read index up to the write index empties the ring and makes room for the next
    // event.
    mouse_rec->q_get = mouse_rec->q_put; // the guest read them all
    // This packet goes through and takes the held movement along: 3 + 4 + 1 = 8 across and -2 - 1
    // + 0 = -3 down, in one event.
    ASSERT_TRUE(kd_console_callback(KD_CB_MOUSE, packet(1, btn, 1, 0), rec));
    ASSERT_EQ(vmse_queued(mouse_rec), 1) << "one event (the mouse held " << full << ")";
    // An event keeps the buttons in its low byte, dx in the second and dy in the third.
    const std::uint32_t ev = mouse_rec->q_buf[mouse_rec->q_get];
    EXPECT_EQ(static_cast<std::int8_t>((ev >> 8) & 0xFF), 8);
    EXPECT_EQ(static_cast<std::int8_t>((ev >> 16) & 0xFF), -3);
    EXPECT_EQ(ev & 0xE0, static_cast<std::uint32_t>(btn) << 5);
    // If the held movement were not cleared once delivered, this event would show 10 and not 2.
    ASSERT_TRUE(kd_console_callback(KD_CB_MOUSE, packet(1, btn, 2, 2), rec));
    EXPECT_EQ(static_cast<std::int8_t>((mouse_rec->q_buf[(mouse_rec->q_get + 1) % VMSE_QSZ] >> 8) & 0xFF), 2)
        << "taken movement is not counted again";
}

TEST_F(KdConsTest, ReleaseWithdrawsTheCallbacksAndEmptiesTheQueue)
{
    vpistr* kv = keyboard();
    ASSERT_EQ(kd(channel, 0, kv, nullptr), 1);
    ASSERT_EQ(kd(channel, 0, mouse(), nullptr), 1);
    const std::uint32_t rec = record_handle();
    // One scan code is left waiting on purpose, so that the release has something to empty.
    _M_force_ppiintq = 1;
    ASSERT_TRUE(kd_console_callback(KD_CB_KBD, 0x1C, rec));
    _M_force_ppiintq = 0;
    ASSERT_EQ(kd_ppiq_length(vm), 1);
    // Forgets the attach messages, so that the list holds just what the exit sends.
    received.clear();
    _M_kd_vm_exit(vm);
    // One message withdraws both callbacks, though a keyboard and a mouse were attached.
    ASSERT_EQ(received.size(), 1u);
    // The attach message is named "683M" and the release "M683", so the two can be told apart by
    // the name alone.
    EXPECT_EQ(received[0].name, "M683");
    EXPECT_EQ(received[0].cb.kbd_callback, 0u);
    EXPECT_EQ(received[0].cb.mouse_callback, 0u);
    EXPECT_EQ(received[0].cb.record, rec);
    EXPECT_EQ(kd_ppiq_length(vm), 0) << "emptied before the records go";
    // The late scan code is turned away because its record is unknown, before it gets to the point
    // where a loss would be counted.
    const std::uint32_t tossed = _M_kbd_vpi_toss.load();
    EXPECT_FALSE(kd_console_callback(KD_CB_KBD, 0x1C, rec)) << "the record is gone from the console's view";
    EXPECT_EQ(_M_kbd_vpi_toss.load(), tossed);
    // The keyboard's own exit afterwards: the record is no longer in the chain.
    EXPECT_EQ(kd(channel, 1, kv, nullptr), 0);
    EXPECT_EQ(received.size(), 1u) << "nothing sent twice";
}

// Answers 0x1000 plus the argument for request 1, so the result shows that the argument was passed
// through.
std::intptr_t info_fn(int what, std::uint32_t arg) { return what == 1 ? static_cast<std::intptr_t>(0x1000 + arg) : 0; }

TEST_F(KdConsTest, ConsoleInformationTableHoldsFour)
{
    // The answer is the entry's number, counted from 1. The same function may be entered more than
    // once, and the table is full after four.
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(_M_mdhi_cons_info(0, info_fn), i);
    EXPECT_EQ(_M_mdhi_cons_info(0, info_fn), -1) << "a fifth";
    EXPECT_EQ(_M_mdhi_cons_info(1, info_fn), -1) << "another kind";
    // Entry 4 is the last one; 5 and 0 lie just outside on either side and are refused.
    EXPECT_EQ(_M_console_getinfo(1, 4, 7), 0x1007);
    EXPECT_EQ(_M_console_getinfo(1, 5, 7), -1);
    EXPECT_EQ(_M_console_getinfo(1, 0, 7), -1);
}

TEST_F(KdConsTest, SpeakerFollowsTheGuestOnlyWhileItHoldsTheScreen)
{
    vpistr* kv = keyboard();
    ASSERT_EQ(kd(channel, 0, kv, nullptr), 1);
    const std::uint32_t rec = record_handle();
    // Sets bits 4 and 5 of the speaker port beforehand, so a guest write that replaced the whole
    // byte would show: 0x30 with the guest's 3 has to give 0x33.
    host_speaker().out(0x61, 1, 0x30);
    const unsigned writes = host_speaker().control_writes();
    const std::uint8_t on = 3;
    const std::uint16_t tone = 0x0533;
    EXPECT_EQ(kd(channel, 33, kv, &on), 1);
    EXPECT_EQ(kd(channel, 34, kv, &tone), 1);
    // The commands are still answered with 1, so the guest cannot tell that the real speaker was
    // left alone.
    EXPECT_EQ(host_speaker().control_writes(), writes) << "the console has the screen";
    kd_console_hold_screen(rec, true);
    EXPECT_EQ(kd(channel, 33, kv, &on), 1);
    EXPECT_EQ(host_speaker().portb(), 0x33) << "bits 0-1 only";
    EXPECT_EQ(kd(channel, 34, kv, &tone), 1);
    EXPECT_EQ(host_speaker().divisor(), 0x0533);
    kd_console_hold_screen(rec, false);
    const std::uint8_t off = 0;
    EXPECT_EQ(kd(channel, 33, kv, &off), 1);
    // The guest's request to switch off is ignored once the console has the screen again, so the
    // port keeps its last value.
    EXPECT_EQ(host_speaker().portb(), 0x33);
}

// ---- the display against the VGA model ----

struct KdVgaTest : KdConsTest {
    // Goes to the machine's ports directly, past the VM's port checks and virtual devices, as the
    // console itself would.
    void out(std::uint32_t port, std::uint8_t v) { machine_ports().out(port, 1, v); }
    // The sequencer and the graphics controller are reached through an index port and a data port.
    // The index stays at i afterwards, and the round-trip checks compare it too.
    void seq(std::uint8_t i, std::uint8_t v) { out(0x3C4, i); out(0x3C5, v); }
    void gc(std::uint8_t i, std::uint8_t v) { out(0x3CE, i); out(0x3CF, v); }
    // A copy of the adapter's whole state, which later changes to the model do not touch. It lives
    // on the heap, as it holds all four planes.
    std::unique_ptr<vga_state> state()
    {
        auto s = std::make_unique<vga_state>();
        host_vga().snapshot(s.get());
        return s;
    }
    // Distinct contents in every plane and DAC entry (the last one too).
    void paint()
    {
        vga_state s{};
        host_vga().snapshot(&s);
        for (int p = 0; p < 4; ++p) {
            // The map mask lets through one plane at a time, and the other three registers give
            // plain writes to the 64 KB window at 0xA0000. They stay changed, so a test must set
            // its video mode after paint().
            seq(2, static_cast<std::uint8_t>(1 << p));
            seq(4, 0x06);
            gc(5, 0x00);
            gc(6, 0x05);
            std::vector<std::uint8_t> fill(VGA_PLANE);
            // Factor and offset both depend on the plane, so planes that were swapped or saved
            // twice would not compare equal.
            for (std::uint32_t i = 0; i < VGA_PLANE; ++i)
                fill[i] = static_cast<std::uint8_t>(i * (p + 3) + p);
            host_vga().write(0, fill.data(), fill.size());
        }
        // The DAC moves to the next entry after three writes, so one start index and 768 writes
        // fill all 256 colours. A component has six bits, hence the mask.
        out(0x3C8, 0);
        for (int i = 0; i < 256 * 3; ++i)
            out(0x3C9, static_cast<std::uint8_t>((i * 7) & 0x3F));
    }
    // Planes 0 and 1 take even and odd addresses in turn, and the window is the 32 KB at 0xB8000.
    void text_mode()
    {
        seq(2, 0x03);
        seq(4, 0x02);
        gc(4, 0x00);
        gc(5, 0x10);
        gc(6, 0x0E);
    }
    // All four planes are writable through the window at 0xA0000, without odd and even addressing.
    // CRTC register 9 gives rows that are one scan line high.
    void planar_mode()
    {
        seq(2, 0x0F);
        seq(4, 0x06);
        gc(5, 0x00);
        gc(6, 0x05);
        out(0x3D4, 0x09);
        out(0x3D5, 0x40);
    }
    // Text keeps characters and attributes at the even offsets of planes 0
    // and 1 below 32 KB, and the font in the first 8 KB of plane 2: the rest
    // is not the VM's.
    static void text_only(const vga_state& before, vga_state* after)
    {
        // Copies into `after` the bytes that a text save does not keep, so the full comparison
        // that follows judges only the ones it must restore.
        for (std::uint32_t i = 0; i < VGA_PLANE; ++i) {
            for (int p = 0; p < 2; ++p)
                if (i >= 0x8000 || (i & 1))
                    after->planes[p][i] = before.planes[p][i];
            if (i >= 0x2000)
                after->planes[2][i] = before.planes[2][i];
            after->planes[3][i] = before.planes[3][i];
        }
    }
    void expect_same(const vga_state& a, const vga_state& b)
    {
        // Starts at register 1: register 0 is the sequencer's reset, which is not compared.
        EXPECT_EQ(std::memcmp(a.seq + 1, b.seq + 1, 4), 0) << "sequencer";
        EXPECT_EQ(a.misc, b.misc);
        EXPECT_EQ(std::memcmp(a.crtc, b.crtc, 25), 0) << "CRTC";
        EXPECT_EQ(std::memcmp(a.attr, b.attr, 21), 0) << "attribute controller";
        EXPECT_EQ(std::memcmp(a.gc, b.gc, 9), 0) << "graphics controller";
        EXPECT_EQ(std::memcmp(a.dac, b.dac, sizeof a.dac), 0) << "all 256 DAC entries";
        EXPECT_EQ(a.dac[255][2], b.dac[255][2]) << "the last entry too";
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ(std::memcmp(a.planes[p], b.planes[p], VGA_PLANE), 0) << "plane " << p;
        // The index registers count too, because a program interrupted between its index write and
        // its data write would otherwise write the wrong register.
        EXPECT_EQ(a.seq_index, b.seq_index);
        EXPECT_EQ(a.gc_index, b.gc_index);
        EXPECT_EQ(a.crtc_index, b.crtc_index);
        EXPECT_EQ(a.attr_index, b.attr_index);
    }
};

TEST_F(KdVgaTest, ColourTextSavesTextAndFontAndTheVmRuns)
{
    vdsp_adapter* a = display(VPI_KIND_VGA);
    paint();
    text_mode();
    // Leaves the index registers at known values that the load must bring back.
    out(0x3C4, 2);
    out(0x3CE, 6);
    (void)machine_ports().in(0x3DA, 1);
    // The read of 0x3DA just before makes the attribute controller take this write as an index.
    // Bit 5 of it keeps the display on.
    out(0x3C0, 0x20);
    auto before = state();
    // Command 16 saves the screen into the VM's memory image and command 17 loads it back onto the
    // adapter.
    ASSERT_EQ(kd(channel, 16, a->dev, nullptr), 1);
    EXPECT_FALSE(vm->irbits & IR_SUSPEND) << "text keeps the VM running";
    EXPECT_TRUE(vm->irbits & IR_EGA_ON) << "the display ports become virtual";
    // Text: plane 0 characters and plane 1 attributes interleaved at 0xB8000;
    // the font of plane 2 at 0xA0000, 8 KB of it.
    for (std::uint32_t i = 0; i < 0x4000; i += 0x3FF) {
        // In text mode the guest's even byte is plane 0 and the odd byte after it is plane 1, both
        // at the same even plane offset. The odd step of the loop samples places spread over the
        // 32 KB.
        EXPECT_EQ(vm->image_base[0xB8000 + 2 * i], before->planes[0][2 * i]) << i;
        EXPECT_EQ(vm->image_base[0xB8000 + 2 * i + 1], before->planes[1][2 * i]) << i;
    }
    EXPECT_EQ(std::memcmp(vm->image_base + 0xA0000, before->planes[2], 0x2000), 0);
    // The image began zeroed, so a 0 here shows that the save stopped after the first 8 KB of the
    // font.
    EXPECT_EQ(vm->image_base[0xA2000], 0) << "no more than 8 KB";

    host_vga().reset(); // the console used the adapter meanwhile
    // Read after the reset, so that only clock changes made by the load itself are counted.
    const unsigned clocks = host_vga().clock_changes_running();
    ASSERT_EQ(kd(channel, 17, a->dev, nullptr), 1);
    auto after = state();
    text_only(*before, after.get());
    expect_same(*before, *after);
    EXPECT_EQ(host_vga().clock_changes_running(), clocks) << "clocks changed only under sequencer reset";
    EXPECT_TRUE(vm->irbits & IR_EGA_OFF);
    // The return to the guest then lets the VGA ports through to the adapter,
    // and after the next save traps them again.
    EXPECT_NE(_M_chk_klviobmap(vm, 0x3C4, 1), 0);
    _M_vega_ports(vm, 0);
    for (std::uint32_t port : {0x3B4u, 0x3C0u, 0x3CFu, 0x3D5u, 0x3DAu})
        EXPECT_EQ(_M_chk_klviobmap(vm, port, 1), 0) << std::hex << port;
    _M_vega_ports(vm, 1);
    // The ports opened by the call with 0 have to trap again, or the guest would write to an
    // adapter that the console is using.
    EXPECT_NE(_M_chk_klviobmap(vm, 0x3C4, 1), 0);
}

TEST_F(KdVgaTest, PlanarGraphicsSuspendsTheVmWithItsPlanesSaved)
{
    vdsp_adapter* a = display(VPI_KIND_VGA);
    paint();
    planar_mode();
    auto before = state();
    ASSERT_EQ(kd(channel, 16, a->dev, nullptr), 1);
    // Unlike text, planar graphics stops the VM while its screen is away.
    EXPECT_TRUE(vm->irbits & IR_SUSPEND);
    EXPECT_EQ(std::memcmp(vm->image_base + 0xA0000, before->planes[0], VGA_PLANE), 0) << "plane 0 at 0xA0000";
    EXPECT_EQ(std::memcmp(vm->image_base + 0xB0000, before->planes[1], VGA_PLANE), 0) << "plane 1 at 0xB0000";
    host_vga().reset();
    ASSERT_EQ(kd(channel, 17, a->dev, nullptr), 1);
    // The image was checked for planes 0 and 1 only; planes 2 and 3 are proved by this round trip.
    expect_same(*before, *state());
    // Switched away again from the screen it got back: the same planes.
    _M_vm86_resume(vm);
    ASSERT_EQ(kd(channel, 16, a->dev, nullptr), 1);
    EXPECT_EQ(std::memcmp(vm->image_base + 0xB0000, before->planes[1], VGA_PLANE), 0) << "plane 1 again";
    host_vga().reset();
    ASSERT_EQ(kd(channel, 17, a->dev, nullptr), 1);
    expect_same(*before, *state());
    // A port write while the screen is saved in graphics with tracking on suspends.
    _M_vm86_resume(vm);
    vdsp_tracking(vm, true);
    // Command 18 takes two words, the port and the value written to it.
    const std::uint32_t w[2] = {0x3C5, 0x0F};
    EXPECT_EQ(kd(channel, 18, a->dev, w), 1);
    EXPECT_TRUE(vm->irbits & IR_SUSPEND);
    vdsp_tracking(vm, false);
}

TEST_F(KdVgaTest, MonochromeTextAtB0000RoundTrips)
{
    vdsp_adapter* a = display(VPI_KIND_VGA);
    paint();
    text_mode();
    gc(6, 0x0A); // memory map 2
    // Bit 0 of 0x66 is clear, which puts the CRTC at 0x3B4 and not 0x3D4, so the save and load
    // have to follow it to the monochrome address.
    out(0x3C2, 0x66);
    auto before = state();
    ASSERT_EQ(kd(channel, 16, a->dev, nullptr), 1);
    // Same interleaving as colour text, but based at 0xB0000.
    EXPECT_EQ(vm->image_base[0xB0000], before->planes[0][0]);
    EXPECT_EQ(vm->image_base[0xB0001], before->planes[1][0]);
    host_vga().reset();
    ASSERT_EQ(kd(channel, 17, a->dev, nullptr), 1);
    auto after = state();
    EXPECT_EQ(after->misc, 0x66);
    text_only(*before, after.get());
    expect_same(*before, *after);
}

TEST_F(KdVgaTest, CgaOnVgaPortWritesWhileHoldingTheScreen)
{
    vdsp_adapter* a = display(VPI_KIND_CGA);
    auto* c = static_cast<vcga_record*>(a->record);
    // The attach record of this display, whose flags decide whether the guest's port writes reach
    // the real adapter.
    ch_mcon* r = kd_record_of(a->dev);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kd(channel, 20, a->dev, nullptr), 0) << "the console holds the screen";
    // Set by hand in place of a real screen switch. Command 20 then answers with the CRTC's port,
    // where before it gave 0.
    r->flags |= MCON_SCREEN;
    EXPECT_EQ(kd(channel, 20, a->dev, nullptr), 0x3D4);

    c->mode = 0x29; // 80x25 text, video on
    c->color = 0x01;
    ASSERT_EQ(kd(channel, 17, a->dev, nullptr), 1);
    auto s = state();
    // The register holds the visible columns less one, so 80 columns read as 0x4F.
    EXPECT_EQ(s->crtc[1], 0x4F) << "80-column mode programmed";
    EXPECT_TRUE(host_vga().display_on());

    // Video disabled: the mode register blanks and reprograms nothing.
    c->mode = 0x20 | 0x01 | 0x02; // graphics bit, video off
    std::uint32_t w[2] = {0x3D8, c->mode};
    ASSERT_EQ(kd(channel, 18, a->dev, w), 1);
    EXPECT_FALSE(host_vga().display_on());
    EXPECT_EQ(state()->crtc[1], 0x4F) << "not reprogrammed";

    // 6845 registers: only 12-15 reach the real CRTC.
    for (std::uint8_t i : {0, 1, 9, 12, 14}) {
        // A write to 0x3D5 does not name its register, so the virtual CGA's record has to hold the
        // index, and the value as well, before the command is given.
        c->crtc_index = i;
        c->crtc[i] = 0x5A;
        std::uint32_t wr[2] = {0x3D5, 0x5A};
        ASSERT_EQ(kd(channel, 18, a->dev, wr), 1);
    }
    s = state();
    EXPECT_NE(s->crtc[0], 0x5A);
    EXPECT_NE(s->crtc[1], 0x5A);
    EXPECT_NE(s->crtc[9], 0x5A);
    // Registers 12 to 15 are the display start and the cursor position, which mean the same on a
    // VGA. The lower ones describe the CGA's own timing and must not reach the VGA.
    EXPECT_EQ(s->crtc[12], 0x5A);
    EXPECT_EQ(s->crtc[14], 0x5A);

    // Port 0x3DA is granted to the VM.
    EXPECT_NE(_M_chk_klviobmap(vm, 0x3DA, 1), 0);
    // The first read through command 19 opens the port as a side effect, so later reads go to the
    // adapter without a trap.
    std::uint32_t rd[2] = {0x3DA, 0};
    ASSERT_EQ(kd(channel, 19, a->dev, rd), 1);
    EXPECT_EQ(_M_chk_klviobmap(vm, 0x3DA, 1), 0);
}

// A CGA text mode on the VGA loads the host's font of its height into plane
// 2, each glyph in a 32-byte slot with the rest of the slot clear.
TEST_F(KdVgaTest, CgaTextModeLoadsTheHostFontIntoPlaneTwo)
{
    if (!kelvo_host_fonts[1] || !kelvo_host_fonts[0])
        GTEST_SKIP() << "built without the host's console fonts (package console-setup-linux)";
    struct {
        std::uint16_t mon;
        int height;
        const std::uint8_t* font;
    } cases[] = {{3, 14, kelvo_host_fonts[1]}, {1, 8, kelvo_host_fonts[0]}};
    for (const auto& c : cases) {
        vdsp_adapter* a = _M_getvcga(vm->hooks);
        info_block info{0, 5, c.mon, 0, 0, 0};
        ASSERT_EQ(kd(channel, 0, a->dev, &info), 1);
        ch_mcon* r = kd_record_of(a->dev);
        ASSERT_NE(r, nullptr);
        // Monitor types 3 and 4 take the 350-line modes with 8x14 characters.
        std::atomic_ref<std::uint16_t>(r->flags).fetch_and(static_cast<std::uint16_t>(~MCON_MONITOR));
        // The bit was cleared just above, so the row with monitor type 1 does not inherit it from
        // the row with type 3.
        if (c.mon == 3)
            std::atomic_ref<std::uint16_t>(r->flags).fetch_or(MCON_MONITOR);
        static_cast<vcga_record*>(a->record)->mode = 0x29;
        // Clears the font that the previous row loaded, so each height is proved by its own load.
        host_vga().reset();
        ASSERT_EQ(kd(channel, 17, a->dev, nullptr), 1);
        auto s = state();
        for (int ch : {0x41, 0xC4, 0xDB}) {
            // The host's font is packed while plane 2 has fixed slots: glyph 0x41 of the 14-line
            // font is copied from offset 65 * 14 = 910 to offset 65 * 32 = 2080.
            EXPECT_EQ(std::memcmp(s->planes[2] + ch * 32, c.font + ch * c.height, static_cast<std::size_t>(c.height)), 0)
                << "glyph " << ch << " of the 8x" << c.height << " font";
            // The slot's unused rows must be zero, for instance rows 14 to 31 with the taller
            // font.
            for (int row = c.height; row < 32; ++row)
                EXPECT_EQ(s->planes[2][ch * 32 + row], 0) << "glyph " << ch << " row " << row;
        }
        // A font of zeros would pass the comparison above, so one row of a visible letter is
        // checked as well.
        EXPECT_NE(s->planes[2][0x41 * 32 + 5], 0) << "'A' is not blank";
    }
}

} // namespace
