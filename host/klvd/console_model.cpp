#include "host/klvd/console_model.h"

#include "host/kernel/cdev.h"
#include "host/kernel/ddi.h"
#include "klv/console_model.h"

#include <linux/kd.h>
#include <linux/vt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    cons.active = to;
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

int cons_open(int minor, int, const cred_t*) { return valid_vt(minor) ? 0 : ENXIO; }
int cons_close(int, int) { return 0; }

int put_u32(std::uint64_t arg, std::uint32_t v) { return copyout(&v, arg, sizeof v); }

int cons_ioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int, const cred_t* cr, std::int64_t* rval)
{
    *rval = 0;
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

void console_model_register_nodes(bool test_control)
{
    cons.lk = lock_alloc(100, plstr, &cons_lkinfo, KM_SLEEP);
    cons.changed = sv_alloc(KM_SLEEP);
    cons.test_control = test_control;
    cdev_add_prefix(CONSOLE_MODEL_PREFIX, &cons_cdevsw, vt_minor_of);
}
