#include "host/klvd/console_model.h"

#include "driver/dev/kdcons.h"
#include "host/kernel/cdev.h"
#include "host/kernel/ddi.h"
#include "host/kernel/streams.h"
#include "klv/console_model.h"
#include "klv/devices.h"

#include <linux/kd.h>
#include <linux/vt.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One VT: its modes, and in process-controlled mode the process that asked
// for it with its signals.
struct vt_state {
    vt_mode mode{};
    proc_t* owner = nullptr;
    unsigned leds = 0xFF;
    int graphics = KD_TEXT;
    long kbmode = K_UNICODE;
};

// The console channel of a VT: the driver's messages arrive on `lower`
// (below the channel's queue `upper`), and with them the callbacks real
// input goes to while a VM has the VT's keyboard or mouse.
struct vt_channel {
    queue_t upper{}, lower{};
    std::uint32_t handle = 0;
    std::mutex mtx;
    kd_msg_callbacks cb{};
    std::uint32_t last_name = 0;
    std::uint32_t messages = 0;
};

// A switch the console is in the middle of: it waits for the owner of the VT
// it leaves to allow or refuse (VT_RELDISP), as a console driver does.
enum class pending { none, release, acquire };

struct console {
    lock_t* lk = nullptr;
    sv_t* changed = nullptr;
    vt_state vts[CONSOLE_MODEL_VTS + 1];
    int active = 1;
    pending wait = pending::none;
    int release_answer = -1;
    bool test_control = false;
};

console cons;
vt_channel channels[CONSOLE_MODEL_VTS + 1];

// The record whose screen the VT's VM holds, 0 none.
std::uint32_t vt_record(int n)
{
    std::lock_guard<std::mutex> g(channels[n].mtx);
    return channels[n].cb.record;
}
lkinfo_t cons_lkinfo = {"klvd model console", 0, 0};

bool valid_vt(int n) { return n >= 1 && n <= CONSOLE_MODEL_VTS; }

bool is_owner(const vt_state& v)
{
    const cred_t* cr = current_cred();
    return v.owner && cr && proc_alive(v.owner) && proc_pid(v.owner) == cr->cr_pid;
}

void drop_owner(vt_state& v)
{
    if (v.owner)
        proc_unref(v.owner);
    v.owner = nullptr;
    v.mode = vt_mode{};
}

// A VT whose owner has gone switches automatically again.
vt_state& live(int n)
{
    vt_state& v = cons.vts[n];
    if (v.owner && !proc_alive(v.owner))
        drop_owner(v);
    return v;
}

// Switches to `to` under the lock; false when the VT left refused. The lock
// is dropped while the owners answer.
bool switch_to(int to)
{
    if (to == cons.active)
        return true;
    vt_state& from = live(cons.active);
    if (from.mode.mode == VT_PROCESS && from.owner) {
        cons.wait = pending::release;
        cons.release_answer = -1;
        if (proc_signal(from.owner, from.mode.relsig) != 0)
            cons.release_answer = 1;
        while (cons.release_answer < 0) {
            if (sv_wait_sig(cons.changed, cons.lk)) {
                lock_nodbg(cons.lk, plstr);
                cons.wait = pending::none;
                return false;
            }
            lock_nodbg(cons.lk, plstr);
            if (!live(cons.active).owner)
                cons.release_answer = 1;
        }
        cons.wait = pending::none;
        if (cons.release_answer == 0)
            return false;
    }
    // The VM of the VT left has saved its screen: it holds it no more.
    if (std::uint32_t rec = vt_record(cons.active))
        kd_console_hold_screen(rec, false);
    cons.active = to;
    // The VM of the VT entered holds the screen before it is told to load it.
    if (std::uint32_t rec = vt_record(to))
        kd_console_hold_screen(rec, true);
    vt_state& dest = live(to);
    if (dest.mode.mode == VT_PROCESS && dest.owner) {
        cons.wait = pending::acquire;
        if (proc_signal(dest.owner, dest.mode.acqsig) == 0) {
            while (cons.wait == pending::acquire && live(to).owner) {
                if (sv_wait_sig(cons.changed, cons.lk)) {
                    lock_nodbg(cons.lk, plstr);
                    break;
                }
                lock_nodbg(cons.lk, plstr);
            }
        }
        cons.wait = pending::none;
    }
    return true;
}

// ---- the console channels ----

// The driver's messages to the console: the callbacks of the latest one hold.
int chan_lower_put(queue_t* q, mblk_t* mp)
{
    auto* c = static_cast<vt_channel*>(q->q_ptr);
    kd_msg_head h{};
    kd_msg_callbacks cb{};
    bool ok = mp->db_type == M_PROTO && mp->b_wptr - mp->b_rptr >= static_cast<std::ptrdiff_t>(sizeof h) &&
              mp->b_cont && mp->b_cont->b_wptr - mp->b_cont->b_rptr >= static_cast<std::ptrdiff_t>(sizeof cb);
    if (ok) {
        std::memcpy(&h, mp->b_rptr, sizeof h);
        std::memcpy(&cb, mp->b_cont->b_rptr, sizeof cb);
        ok = h.kind == 2 && h.tag == KD_MSG_TAG;
    }
    freemsg(mp);
    if (!ok)
        return 0;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(c->mtx);
        first = c->cb.record == 0 && std::memcmp(h.name, "683M", 4) == 0;
        c->cb = cb;
        if (std::memcmp(h.name, "M683", 4) == 0)
            c->cb = kd_msg_callbacks{};
        std::memcpy(&c->last_name, h.name, 4);
        ++c->messages;
    }
    // A VM attaching on the VT shown has the screen.
    if (first && c == &channels[__atomic_load_n(&cons.active, __ATOMIC_SEQ_CST)])
        kd_console_hold_screen(cb.record, true);
    return 0;
}
const qinit chan_lower_init = {chan_lower_put, nullptr, nullptr, nullptr};

// The hook's reply on a private queue pair.
int reply_put(queue_t* q, mblk_t* mp)
{
    *static_cast<mblk_t**>(q->q_ptr) = mp;
    return 0;
}
const qinit reply_init = {reply_put, nullptr, nullptr, nullptr};

// Runs hook 9 for an I_STR of `cmd` with `data` on the VT's channel: the
// reply (M_IOCACK or M_IOCNAK), or null when the driver did not answer.
mblk_t* run_ppi_hook(int vt, std::uint32_t cmd, mblk_t* data, const cred_t* cr, queue_t* wq)
{
    mblk_t* mp = allocb(sizeof(iocblk));
    if (!mp) {
        freemsg(data);
        return nullptr;
    }
    auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
    *ioc = iocblk{static_cast<int>(cmd), cr, 0, static_cast<std::uint32_t>(data ? msgdsize(data) : 0), 0, 0};
    mp->b_wptr += sizeof *ioc;
    mp->db_type = M_IOCTL;
    mp->b_cont = data;
    mblk_t* reply = nullptr;
    queue_t w{}, r{}, sink{};
    if (!wq) {
        w.q_other = &r;
        r.q_other = &w;
        r.q_flag = QREADR;
        r.q_next = &sink;
        sink.q_qinfo = &reply_init;
        sink.q_flag = QPROCS;
        sink.q_ptr = &reply;
        wq = &w;
    }
    kdppi_hook_args a{wq, mp, ioc, channels[vt].handle, 0};
    if (vki_run_hook(9, &a) != 0 || !a.answered) {
        freemsg(mp);
        return nullptr;
    }
    return reply;
}

// The VT node's own ioctls of the family: the 12-byte ppistruct copied out,
// or the hot key's 8 bytes copied in.
int vt_ppi_ioctl(int vt, std::uint32_t cmd, std::uint64_t arg, const cred_t* cr)
{
    mblk_t* data = nullptr;
    if (cmd == KDPPI_HOTKEY) {
        std::uint8_t words[8];
        if (copyin(arg, words, sizeof words) != 0)
            return EFAULT;
        if (!(data = allocb(sizeof words)))
            return ENOMEM;
        std::memcpy(data->b_wptr, words, sizeof words);
        data->b_wptr += sizeof words;
    }
    mblk_t* reply = run_ppi_hook(vt, cmd, data, cr, nullptr);
    if (!reply)
        return ENOTTY;
    auto* ioc = reinterpret_cast<iocblk*>(reply->b_rptr);
    int err = reply->db_type == M_IOCACK ? 0 : (ioc->ioc_error ? ioc->ioc_error : EINVAL);
    if (!err && ioc->ioc_count && reply->b_cont) {
        std::uint8_t out[sizeof(ppistruct)];
        const std::size_t n = std::min<std::size_t>(sizeof out, static_cast<std::size_t>(reply->b_cont->b_wptr - reply->b_cont->b_rptr));
        std::memcpy(out, reply->b_cont->b_rptr, n);
        err = copyout(out, arg, n);
    }
    freemsg(reply);
    return err;
}

// The channel node: each open is a channel of the VT shown when it opened;
// I_STR of the family runs hook 9, others are refused.
int kdcons_wput(queue_t* wq, mblk_t* mp)
{
    if (mp->db_type != M_IOCTL) {
        freemsg(mp);
        return 0;
    }
    auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
    const int vt = static_cast<int>(reinterpret_cast<std::intptr_t>(wq->q_ptr));
    mblk_t* data = mp->b_cont;
    mp->b_cont = nullptr;
    const std::uint32_t cmd = static_cast<std::uint32_t>(ioc->ioc_cmd);
    if (cmd == KDPPI_GETPPIFUNC || cmd == KDPPI_GETKBPPIFUNC || cmd == KDPPI_GETPPIFUNC2 || cmd == KDPPI_HOTKEY) {
        // The driver answers on the stream itself: keep the caller's message.
        mp->b_cont = data;
        kdppi_hook_args a{wq, mp, ioc, channels[vt].handle, 0};
        if (vki_run_hook(9, &a) == 0 && a.answered)
            return 0;
        data = mp->b_cont;
        mp->b_cont = nullptr;
    }
    freemsg(data);
    str_ioc_nak(wq, mp, EINVAL);
    return 0;
}

int kdcons_rput(queue_t* rq, mblk_t* mp)
{
    putnext(rq, mp);
    return 0;
}

int kdcons_open(queue_t* rq, const cred_t*)
{
    const auto vt = static_cast<std::intptr_t>(__atomic_load_n(&cons.active, __ATOMIC_SEQ_CST));
    rq->q_ptr = reinterpret_cast<void*>(vt);
    WR(rq)->q_ptr = reinterpret_cast<void*>(vt);
    qprocson(rq);
    return 0;
}

int kdcons_close(queue_t* rq)
{
    qprocsoff(rq);
    return 0;
}

const qinit kdcons_rinit = {kdcons_rput, nullptr, kdcons_open, kdcons_close};
const qinit kdcons_winit = {kdcons_wput, nullptr, nullptr, nullptr};
const streamtab kdcons_info = {&kdcons_rinit, &kdcons_winit};

// ---- the console's interrupt side (tests) ----

// Plays real input through a VT's callbacks from one interrupt thread, as a
// console driver's interrupt handler would; the caller waits for its batch.
struct play_batch {
    int vt, kind;
    std::vector<std::uint32_t> values;
    int delivered = 0, dropped = 0;
    bool done = false;
};
std::mutex play_mtx;
std::condition_variable play_cv;
std::deque<play_batch*> play_queue;

void interrupt_thread()
{
    for (;;) {
        play_batch* b = nullptr;
        {
            std::unique_lock<std::mutex> g(play_mtx);
            play_cv.wait(g, [] { return !play_queue.empty(); });
            b = play_queue.front();
            play_queue.pop_front();
        }
        for (std::uint32_t v : b->values) {
            kd_msg_callbacks cb;
            {
                std::lock_guard<std::mutex> g(channels[b->vt].mtx);
                cb = channels[b->vt].cb;
            }
            const std::uint32_t fn = b->kind == 1 ? cb.kbd_callback : cb.mouse_callback;
            if (fn && kd_console_callback(fn, v, cb.record))
                ++b->delivered;
            else
                ++b->dropped; // the console keeps it
        }
        std::lock_guard<std::mutex> g(play_mtx);
        b->done = true;
        play_cv.notify_all();
    }
}

int cons_open(int minor, int, const cred_t*) { return valid_vt(minor) ? 0 : ENXIO; }
int cons_close(int, int) { return 0; }

int put_u32(std::uint64_t arg, std::uint32_t v) { return copyout(&v, arg, sizeof v); }

int cons_ioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int, const cred_t* cr, std::int64_t* rval)
{
    *rval = 0;
    switch (cmd) {
    case KDPPI_GETPPIFUNC:
    case KDPPI_GETKBPPIFUNC:
    case KDPPI_GETPPIFUNC2:
    case KDPPI_HOTKEY:
        return vt_ppi_ioctl(minor, cmd, arg, cr);
    default:
        break;
    }
    pl_t pl = lock_nodbg(cons.lk, plstr);
    int err = 0;
    vt_state& v = live(minor);
    switch (cmd) {
    case KDGKBTYPE: {
        char type = KB_101;
        err = copyout(&type, arg, 1);
        break;
    }
    case KDGKBMODE: {
        int m = static_cast<int>(v.kbmode);
        err = copyout(&m, arg, sizeof m);
        break;
    }
    case KDSKBMODE:
        if (arg > K_OFF)
            err = EINVAL;
        else
            v.kbmode = static_cast<long>(arg);
        break;
    case KDSETMODE:
        if (arg != KD_TEXT && arg != KD_GRAPHICS)
            err = EINVAL;
        else
            v.graphics = static_cast<int>(arg);
        break;
    case KDSETLED:
        v.leds = arg > 7 ? 0xFF : static_cast<unsigned>(arg);
        break;
    case VT_GETMODE:
        err = copyout(&v.mode, arg, sizeof v.mode);
        break;
    case VT_SETMODE: {
        vt_mode m{};
        if ((err = copyin(arg, &m, sizeof m)) != 0)
            break;
        if (m.mode == VT_PROCESS) {
            if (m.relsig < 1 || m.relsig > 64 || m.acqsig < 1 || m.acqsig > 64) {
                err = EINVAL;
                break;
            }
            proc_t* p = proc_ref();
            if (!p) {
                err = ESRCH;
                break;
            }
            drop_owner(v);
            v.owner = p;
            v.mode = m;
        } else if (m.mode == VT_AUTO) {
            drop_owner(v);
            v.mode = m;
        } else {
            err = EINVAL;
        }
        break;
    }
    case VT_GETSTATE: {
        vt_stat st{};
        st.v_active = static_cast<unsigned short>(cons.active);
        for (int n = 1; n <= CONSOLE_MODEL_VTS; ++n)
            st.v_state |= static_cast<unsigned short>(1u << n);
        err = copyout(&st, arg, sizeof st);
        break;
    }
    case VT_RELDISP:
        // The owner of the active VT answers the switch that waits for it.
        if (!is_owner(v) || minor != cons.active) {
            err = EINVAL;
        } else if (cons.wait == pending::release && (arg == 0 || arg == 1)) {
            cons.release_answer = static_cast<int>(arg);
            sv_broadcast(cons.changed);
        } else if (cons.wait == pending::acquire && arg == VT_ACKACQ) {
            cons.wait = pending::none;
            sv_broadcast(cons.changed);
        } else {
            err = EINVAL;
        }
        break;
    case KLVCONS_VTNUM:
        err = put_u32(arg, static_cast<std::uint32_t>(minor));
        break;
    case KLVCONS_SWITCH: {
        klvcons_switch s{};
        if (!cons.test_control || cr->cr_ruid != 0) {
            err = EINVAL;
            break;
        }
        if ((err = copyin(arg, &s, sizeof s)) != 0)
            break;
        if (!valid_vt(static_cast<int>(s.to)) || cons.wait != pending::none) {
            err = cons.wait != pending::none ? EBUSY : EINVAL;
            break;
        }
        s.result = switch_to(static_cast<int>(s.to)) ? 1 : 0;
        err = copyout(&s, arg, sizeof s);
        break;
    }
    case KLVCONS_STATE: {
        klvcons_state s{};
        if (!cons.test_control) {
            err = EINVAL;
            break;
        }
        if ((err = copyin(arg, &s, sizeof s)) != 0)
            break;
        if (!valid_vt(static_cast<int>(s.vt))) {
            err = EINVAL;
            break;
        }
        vt_state& w = live(static_cast<int>(s.vt));
        s.active = static_cast<std::uint32_t>(cons.active);
        s.leds = w.leds;
        s.graphics = static_cast<std::uint32_t>(w.graphics);
        s.kbmode = static_cast<std::uint32_t>(w.kbmode);
        s.vtmode = static_cast<std::uint32_t>(w.mode.mode);
        err = copyout(&s, arg, sizeof s);
        break;
    }
    default:
        err = ENOTTY;
    }
    unlock_nodbg(cons.lk, pl);
    return err;
}

const cdevsw cons_cdevsw = {"klvcons", cons_open, cons_close, cons_ioctl, nullptr, nullptr, nullptr};

int vt_minor_of(const char* suffix)
{
    char* end = nullptr;
    long n = std::strtol(suffix, &end, 10);
    return end != suffix && *end == '\0' && valid_vt(static_cast<int>(n)) && suffix[0] != '0'
               ? static_cast<int>(n)
               : -1;
}

} // namespace

int console_model_play(int vt, int kind, const std::uint32_t* values, int count, int* dropped)
{
    if (!valid_vt(vt) || (kind != 1 && kind != 2) || count < 0)
        return -1;
    static std::once_flag started;
    std::call_once(started, [] { std::thread(interrupt_thread).detach(); });
    play_batch b;
    b.vt = vt;
    b.kind = kind;
    b.values.assign(values, values + count);
    std::unique_lock<std::mutex> g(play_mtx);
    play_queue.push_back(&b);
    play_cv.notify_all();
    play_cv.wait(g, [&] { return b.done; });
    *dropped = b.dropped;
    return b.delivered;
}

int console_model_channel(int vt, std::uint32_t* name, std::uint32_t* messages, std::uint32_t cb[3])
{
    if (!valid_vt(vt))
        return -1;
    std::lock_guard<std::mutex> g(channels[vt].mtx);
    *name = channels[vt].last_name;
    *messages = channels[vt].messages;
    cb[0] = channels[vt].cb.kbd_callback;
    cb[1] = channels[vt].cb.mouse_callback;
    cb[2] = channels[vt].cb.record;
    return 0;
}

void console_model_register_nodes(bool test_control)
{
    for (int n = 1; n <= CONSOLE_MODEL_VTS; ++n) {
        vt_channel& c = channels[n];
        c.lower.q_qinfo = &chan_lower_init;
        c.lower.q_ptr = &c;
        c.lower.q_flag = QPROCS;
        c.upper.q_next = &c.lower;
        c.handle = kd_channel_register(&c.upper);
    }
    streams_add_node(KLVCONS_CHANNEL_NODE, &kdcons_info);
    cons.lk = lock_alloc(100, plstr, &cons_lkinfo, KM_SLEEP);
    cons.changed = sv_alloc(KM_SLEEP);
    cons.test_control = test_control;
    cdev_add_prefix(CONSOLE_MODEL_PREFIX, &cons_cdevsw, vt_minor_of);
}
