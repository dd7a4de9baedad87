// The STREAMS keyboard feed (/dev/skbd): a process binds its stream to a VM
// with I_STR 0xAF01 and a task id; every data message after that goes byte by
// byte through the special-key filter into the VM's keyboard queue. What does
// not fit waits on the stream's write queue, and the keyboard controller pulls
// it in when the guest has read its queue empty.
#include "driver/core/klv_devnodes.h"

#include "driver/core/klv_module.h"
#include "driver/dev/vkbd.h"
#include "host/devnode/klv_node_names.h"
#include "host/kernel/streams.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

int _M_skbd_debug = 0;

namespace {

constexpr std::uint32_t SKBD_BIND = 0xAF01;
constexpr std::uint32_t FEED_READY = KDEV_FEED | KDEV_BACKED_UP | KDEV_OPEN | KDEV_BOUND;

// The read queues of open feeds (under the stream lock): a VM's exit may
// name one that has closed since.
std::set<queue_t*> live;

int index_of(queue_t* rq)
{
    return rq->q_ptr ? static_cast<int>(reinterpret_cast<std::intptr_t>(rq->q_ptr)) - 1 : -1;
}

// Feeds the chain into the keyboard; what did not fit, or null. A byte is
// taken only when the queue has room for it (two bytes for one an 0xE0 is
// held for), so nothing is lost to a full queue.
mblk_t* put_vkbd(vkbd_record* k, mblk_t* mp)
{
    if (_M_skbd_debug)
        std::printf("_M_put_vkbd(%p %p)\n", static_cast<void*>(k), static_cast<void*>(mp));
    while (mp) {
        if (mp->db_type == M_DATA) {
            while (mp->b_rptr < mp->b_wptr) {
                std::uint8_t b = *mp->b_rptr;
                if (b != 0xE0 && vkbd_room(k) < 1)
                    return mp;
                ++mp->b_rptr;
                if (_M_skbd_debug)
                    std::printf("_M_put_vkbd %x ", b);
                if (!_M_vkbd_sep(k, b, false) && !_M_vkbdintr(k, b)) {
                    // Only bytes the filter added can find the queue full:
                    // this one is lost, the rest waits.
                    if (mp->b_rptr < mp->b_wptr)
                        return mp;
                    mblk_t* next = mp->b_cont;
                    freeb(mp);
                    return next;
                }
            }
        }
        mblk_t* next = mp->b_cont;
        freeb(mp);
        mp = next;
    }
    return nullptr;
}

void err_ret(queue_t* wq, mblk_t* mp, iocblk*, int err)
{
    if (_M_skbd_debug)
        std::printf("svkbd _M_err_ret type=%d\n", mp->db_type);
    str_ioc_nak(wq, mp, err);
}

void s_kbd_init(queue_t* wq, mblk_t* mp, iocblk* ioc)
{
    mblk_t* dp = mp->b_cont;
    if (ioc->ioc_count != 4 || !dp || dp->b_wptr - dp->b_rptr != 4 || dp->b_cont)
        return err_ret(wq, mp, ioc, EINVAL);
    std::uint32_t task = 0;
    std::memcpy(&task, dp->b_rptr, 4);
    // Only the session's owner (or root) may feed its keyboard.
    vm_hooks* vm = klv_session_for(task, ioc->ioc_cr ? ioc->ioc_cr->cr_ruid : 0xFFFFFFFFu);
    if (!vm)
        return err_ret(wq, mp, ioc, ESRCH);
    auto* v = static_cast<vpistr*>(vm->dev().kbd_vptr);
    auto* k = v ? static_cast<vkbd_record*>(v->state) : nullptr;
    int index = k ? static_cast<int>(k->kbd_index) : -1;
    vm->release();
    if (!k)
        return err_ret(wq, mp, ioc, ESRCH);
    if (index < 0 || index >= _M_max_num_sessions)
        return err_ret(wq, mp, ioc, ENOENT);
    queue_t* rq = RD(wq);
    if (_M_skbd_debug)
        std::printf("s_kbd_init q=%p rq=%p\n", static_cast<void*>(wq), static_cast<void*>(rq));
    vkbd_dev_flags(index, KDEV_FEED, KDEV_BACKED_UP);
    vkbd_dev_set_feed(index, rq);
    rq->q_ptr = reinterpret_cast<void*>(static_cast<std::intptr_t>(index + 1));
    str_ioc_ack(wq, mp, 0);
}

// The stream's device entry when it is the entry's feed and the entry is bound.
int bound_index(queue_t* rq)
{
    int index = index_of(rq);
    if (index < 0 || vkbd_dev_feed(index) != rq || !(vkbd_dev_flags(index, 0, 0) & KDEV_BOUND))
        return -1;
    return index;
}

int skbd_wput(queue_t* wq, mblk_t* mp)
{
    switch (mp->db_type) {
    case M_DATA: {
        int index = bound_index(RD(wq));
        if (index < 0) { // nobody to feed: discarded
            freemsg(mp);
            break;
        }
        if (wq->q_first) { // older data waits: keep the order
            putq(wq, mp);
            break;
        }
        vkbd_record* k = vkbd_hold_record(index);
        if (!k) {
            freemsg(mp);
            break;
        }
        if (mblk_t* rest = put_vkbd(k, mp)) {
            putq(wq, rest);
            vkbd_dev_flags(index, KDEV_BACKED_UP, 0);
            if (_M_skbd_debug)
                std::printf("putbq %p ", static_cast<void*>(rest));
        }
        k->vm->release();
        break;
    }
    case M_IOCTL: {
        auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
        if (static_cast<std::uint32_t>(ioc->ioc_cmd) == SKBD_BIND)
            s_kbd_init(wq, mp, ioc);
        else
            err_ret(wq, mp, ioc, EINVAL);
        break;
    }
    case M_FLUSH: {
        int flags = mp->b_wptr > mp->b_rptr ? *mp->b_rptr : 0;
        if (flags & FLUSHW) {
            flushq(wq, FLUSHDATA);
            int index = index_of(RD(wq));
            if (index >= 0 && vkbd_dev_feed(index) == RD(wq))
                vkbd_dev_flags(index, 0, KDEV_BACKED_UP);
        }
        if (flags & FLUSHR) {
            *mp->b_rptr = static_cast<std::uint8_t>(flags & ~FLUSHW);
            qreply(wq, mp);
        } else {
            freemsg(mp);
        }
        break;
    }
    default:
        freemsg(mp);
        break;
    }
    return 0;
}

int skbd_rput(queue_t* rq, mblk_t* mp)
{
    putnext(rq, mp);
    return 0;
}

int skbdopen(queue_t* rq, const cred_t*)
{
    rq->q_ptr = nullptr;
    WR(rq)->q_ptr = nullptr;
    live.insert(rq);
    qprocson(rq);
    return 0;
}

int skbdclose(queue_t* rq)
{
    int index = index_of(rq);
    if (index >= 0 && vkbd_dev_feed(index) == rq) {
        vkbd_dev_set_feed(index, nullptr);
        vkbd_dev_flags(index, 0, KDEV_FEED | KDEV_BACKED_UP);
    }
    rq->q_ptr = nullptr;
    live.erase(rq);
    qprocsoff(rq);
    return 0;
}

// The controller's queue ran empty: feed what waits.
void skbdsrv(int index)
{
    if (_M_skbd_debug)
        std::printf("_M_skbdsrv(%d) ", index);
    if (index < 0 || index >= _M_max_num_sessions)
        return;
    str_locked g;
    if ((vkbd_dev_flags(index, 0, 0) & FEED_READY) != FEED_READY)
        return;
    auto* rq = static_cast<queue_t*>(vkbd_dev_feed(index));
    vkbd_record* k = vkbd_hold_record(index);
    if (!rq || !live.count(rq) || !k) {
        vkbd_dev_flags(index, 0, KDEV_BACKED_UP);
        if (k)
            k->vm->release();
        return;
    }
    queue_t* wq = WR(rq);
    bool empty = true;
    while (mblk_t* mp = getq(wq)) {
        if (mblk_t* rest = put_vkbd(k, mp)) {
            putbq(wq, rest);
            empty = false;
            break;
        }
        if (_M_skbd_debug == 1)
            break;
    }
    if (empty && !wq->q_first)
        vkbd_dev_flags(index, 0, KDEV_BACKED_UP);
    k->vm->release();
}

// The VM went away: its feed hears a hangup (writes then fail, reads end).
void skbd_hangup(void* feed)
{
    str_locked g;
    auto* rq = static_cast<queue_t*>(feed);
    if (!live.count(rq))
        return;
    rq->q_ptr = nullptr;
    flushq(WR(rq), FLUSHDATA);
    putnextctl(rq, M_HANGUP);
}

const qinit skbd_rinit = {skbd_rput, nullptr, skbdopen, skbdclose};
const qinit skbd_winit = {skbd_wput, nullptr, nullptr, nullptr};
const streamtab skbd_info = {&skbd_rinit, &skbd_winit};

} // namespace

void klv_register_feed_node()
{
    _M_skbdsrv_hook = skbdsrv;
    _M_vkbd_hangup_hook = skbd_hangup;
    streams_add_node(klv_feed_node, &skbd_info);
}
