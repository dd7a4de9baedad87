// The STREAMS layer: message blocks, queues with their put and service
// procedures, and the stream head behind a klvd device node.
#include "host/kernel/streams.h"

#include "host/kernel/cdev.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

// ---- messages ---------------------------------------------------------------------

mblk_t* allocb(std::size_t size, int)
{
    // Header and data share one allocation, with the data right behind the header, so db_base must
    // not be freed by itself. Size 0 is valid and gives a block whose db_base equals db_lim.
    auto* raw = new (std::nothrow) std::uint8_t[sizeof(mblk_t) + size];
    if (!raw)
        return nullptr;
    auto* bp = new (raw) mblk_t{};
    bp->db_base = raw + sizeof(mblk_t);
    bp->db_lim = bp->db_base + size;
    bp->b_rptr = bp->b_wptr = bp->db_base;
    bp->db_type = M_DATA;
    return bp;
}

void freeb(mblk_t* bp)
{
    if (!bp)
        return;
    // The header was placed by hand at the start of a byte array, so its destructor is called
    // explicitly and the array is released through the same address.
    bp->~mblk_t();
    delete[] reinterpret_cast<std::uint8_t*>(bp);
}

void freemsg(mblk_t* mp)
{
    while (mp) {
        mblk_t* next = mp->b_cont;
        freeb(mp);
        mp = next;
    }
}

std::size_t msgdsize(const mblk_t* mp)
{
    std::size_t n = 0;
    for (; mp; mp = mp->b_cont)
        if (mp->db_type == M_DATA)
            n += static_cast<std::size_t>(mp->b_wptr - mp->b_rptr);
    return n;
}

mblk_t* str_ctlmsg(std::uint8_t type, int param)
{
    mblk_t* mp = allocb(1);
    if (!mp)
        return nullptr;
    mp->db_type = type;
    *mp->b_wptr++ = static_cast<std::uint8_t>(param);
    return mp;
}

// ---- queues -----------------------------------------------------------------------

namespace {

lkinfo_t str_lkinfo{"streams", 0, 0};
lock_t* str_lock;
sv_t* str_sv;
std::vector<queue_t*> enabled; // service procedures due

lock_t* the_lock()
{
    // The static initialiser runs once, on the first call, and makes the lock and the condition
    // variable together, so str_sv is usable only after the_lock() has been called.
    static const bool made = [] {
        str_lock = lock_alloc(STR_LOCK_HIER, plstr, &str_lkinfo, KM_SLEEP);
        str_sv = sv_alloc(KM_SLEEP);
        return true;
    }();
    (void)made;
    return str_lock;
}

bool is_data(const mblk_t* mp) { return mp->db_type == M_DATA || mp->db_type == M_PROTO; }

// Runs the due service procedures; the stream lock is held.
void run_queues()
{
    while (!enabled.empty()) {
        queue_t* q = enabled.front();
        enabled.erase(enabled.begin());
        // The queue leaves the list and loses QENAB before its procedure runs, so the procedure
        // can enable its own queue again; the loop then picks it up in the same pass.
        q->q_flag &= ~QENAB;
        if ((q->q_flag & QPROCS) && q->q_qinfo && q->q_qinfo->qi_srvp)
            q->q_qinfo->qi_srvp(q);
    }
}

void forget(queue_t* q)
{
    for (auto it = enabled.begin(); it != enabled.end();)
        it = *it == q ? enabled.erase(it) : it + 1;
    q->q_flag &= ~QENAB;
}

} // namespace

// Holds the stream lock for a scope. The destructor first runs the service procedures enabled
// meanwhile, because they need the lock held, and then restores the level saved in pl_.
str_locked::str_locked() : pl_(lock_nodbg(the_lock(), plstr)) {}
str_locked::~str_locked()
{
    run_queues();
    unlock_nodbg(str_lock, pl_);
}

void qenable(queue_t* q)
{
    // QENAB also marks a queue as listed, so a queue enabled several times before it is serviced
    // is still listed once.
    if (!q || (q->q_flag & QENAB) || !q->q_qinfo || !q->q_qinfo->qi_srvp)
        return;
    q->q_flag |= QENAB;
    enabled.push_back(q);
}

int putq(queue_t* q, mblk_t* mp)
{
    mp->b_next = nullptr;
    mp->b_prev = q->q_last;
    if (q->q_last)
        q->q_last->b_next = mp;
    else
        q->q_first = mp;
    q->q_last = mp;
    // q_count covers M_DATA bytes only, so an M_PROTO block adds nothing. getq measures the
    // message again to subtract it, so a message must not change length while it is queued.
    q->q_count += msgdsize(mp);
    qenable(q);
    return 1;
}

mblk_t* getq(queue_t* q)
{
    mblk_t* mp = q->q_first;
    if (!mp) {
        q->q_flag |= QWANTR;
        return nullptr;
    }
    q->q_first = mp->b_next;
    if (q->q_first)
        q->q_first->b_prev = nullptr;
    else
        q->q_last = nullptr;
    mp->b_next = mp->b_prev = nullptr;
    q->q_count -= msgdsize(mp);
    return mp;
}

// Puts a message back at the front, where getq finds it next. Unlike putq it does not enable the
// queue; otherwise a service procedure that puts back what it cannot handle yet would be rerun by
// run_queues without end.
int putbq(queue_t* q, mblk_t* mp)
{
    mp->b_prev = nullptr;
    mp->b_next = q->q_first;
    if (q->q_first)
        q->q_first->b_prev = mp;
    else
        q->q_last = mp;
    q->q_first = mp;
    q->q_count += msgdsize(mp);
    return 1;
}

void flushq(queue_t* q, int flag)
{
    mblk_t* mp = q->q_first;
    // The list is detached and the count zeroed first. Messages that are kept go back through
    // putq, which rebuilds links and count in the original order. The type of the first block
    // decides for the whole message.
    q->q_first = q->q_last = nullptr;
    q->q_count = 0;
    while (mp) {
        mblk_t* next = mp->b_next;
        mp->b_next = mp->b_prev = nullptr;
        if (flag == FLUSHALL || is_data(mp))
            freemsg(mp);
        else
            putq(q, mp);
        mp = next;
    }
}

// Passes the message and its ownership to the put procedure of the next queue. If there is no such
// queue, or it lacks QPROCS or a put procedure, the message is freed, so the caller must not touch
// it afterwards in either case.
void putnext(queue_t* q, mblk_t* mp)
{
    queue_t* next = q->q_next;
    if (!next || !(next->q_flag & QPROCS) || !next->q_qinfo || !next->q_qinfo->qi_putp) {
        freemsg(mp);
        return;
    }
    next->q_qinfo->qi_putp(next, mp);
}

// The partner queue's q_next leads the opposite way, so a reply made on a write queue travels up
// the stream.
void qreply(queue_t* q, mblk_t* mp) { putnext(OTHERQ(q), mp); }

void qprocson(queue_t* rq)
{
    rq->q_flag |= QPROCS;
    OTHERQ(rq)->q_flag |= QPROCS;
}

void qprocsoff(queue_t* rq)
{
    for (queue_t* q : {rq, OTHERQ(rq)}) {
        q->q_flag &= ~QPROCS;
        // Clearing QPROCS stops later calls through putnext, and this drops a service call that is
        // already due. Queued messages stay until flushq.
        forget(q);
    }
}

bool putnextctl(queue_t* q, std::uint8_t type)
{
    mblk_t* mp = allocb(0);
    if (!mp)
        return false;
    mp->db_type = type;
    putnext(q, mp);
    return true;
}

void str_ioc_nak(queue_t* q, mblk_t* mp, int err)
{
    auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
    // The request block itself becomes the answer, so its ioc_id is kept and head_rput can match
    // it to the waiting call.
    mp->db_type = M_IOCNAK;
    ioc->ioc_count = 0;
    ioc->ioc_error = err;
    ioc->ioc_rval = -1;
    freemsg(mp->b_cont);
    mp->b_cont = nullptr;
    qreply(q, mp);
}

void str_ioc_ack(queue_t* q, mblk_t* mp, std::uint32_t count)
{
    auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
    mp->db_type = M_IOCACK;
    ioc->ioc_count = count;
    ioc->ioc_error = 0;
    ioc->ioc_rval = 0;
    // With a count above 0 the blocks on b_cont stay attached and carry the reply data, so the
    // driver has to fill them before this call.
    if (count == 0) {
        freemsg(mp->b_cont);
        mp->b_cont = nullptr;
    }
    qreply(q, mp);
}

// ---- the stream head -----------------------------------------------------------------

struct stdata {
    // The four queues live inside the stream and point back to it through q_str, so none of them
    // may still be in the due list when the stream is deleted.
    queue_t head[2];   // read, write
    queue_t mod[2];    // the driver module's read and write queues
    const streamtab* tab;
    int minor;
    bool hungup = false;
    bool open = false;
    int notify_fd = -1;
    bool notified = false;
    int waiting = 0;          // callers asleep in read or getmsg
    // 0 means that no I_STR is waiting, which is why the ids skip 0.
    std::uint32_t ioc_wait = 0;  // the I_STR awaiting its answer
    // Owned by the stream from head_rput until head_strioctl takes it; free_stream frees one that
    // was not taken.
    mblk_t* ioc_answer = nullptr;
};

namespace {

std::uint32_t next_ioc_id = 1;
std::map<int, stdata*> streams; // by minor
int next_minor = 1;

bool readable(const stdata& s) { return s.hungup || s.head[0].q_first; }

void notify(stdata& s)
{
    // A sleeping reader is woken by the broadcast and takes the message itself, so no byte is sent
    // for it; renotify makes this check again when the reader returns.
    if (s.waiting || s.notified || s.notify_fd < 0 || !readable(s))
        return;
    char b = 'r';
    // The send must not block, since the stream lock is held. EAGAIN means the peer still has
    // unread bytes waiting, so it counts as notified too.
    if (send(s.notify_fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 || errno == EAGAIN)
        s.notified = true;
}

// What reaches the head from below.
int head_rput(queue_t* q, mblk_t* mp)
{
    stdata& s = *q->q_str;
    switch (mp->db_type) {
    case M_IOCACK:
    case M_IOCNAK: {
        auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
        // An answer is kept only if it can hold an iocblk, carries the awaited id and is the first
        // one. A late answer to an interrupted call fails the id test and is freed.
        if (s.ioc_wait != 0 && mp->b_wptr - mp->b_rptr >= static_cast<long>(sizeof(iocblk)) &&
            ioc->ioc_id == s.ioc_wait && !s.ioc_answer)
            s.ioc_answer = mp;
        else
            freemsg(mp);
        break;
    }
    case M_FLUSH: {
        int flags = mp->b_wptr > mp->b_rptr ? *mp->b_rptr : 0;
        // The head is the top of the stream, so a read flush ends here. A write flush is turned
        // round and sent down with FLUSHR cleared, so that the read side is not flushed a second
        // time.
        if (flags & FLUSHR)
            flushq(q, FLUSHDATA);
        if (flags & FLUSHW) {
            *mp->b_rptr = static_cast<std::uint8_t>(flags & ~FLUSHR);
            qreply(q, mp);
        } else {
            freemsg(mp);
        }
        break;
    }
    case M_HANGUP:
        s.hungup = true;
        freemsg(mp);
        break;
    case M_DATA:
    case M_PROTO:
        putq(q, mp);
        break;
    default:
        freemsg(mp);
        break;
    }
    notify(s);
    // One condition variable serves all streams and both kinds of wait, so every sleeper wakes and
    // has to test its own condition again.
    sv_broadcast(str_sv);
    return 0;
}

const qinit head_rinit = {head_rput, nullptr, nullptr, nullptr};
const qinit head_winit = {nullptr, nullptr, nullptr, nullptr};

class locked {
public:
    locked() : pl_(lock_nodbg(the_lock(), plstr)) {}
    ~locked()
    {
        run_queues();
        unlock_nodbg(str_lock, pl_);
    }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
    // true when the caller's request was interrupted.
    bool wait()
    {
        run_queues();
        bool interrupted = sv_wait_sig(str_sv, str_lock);
        // sv_wait_sig returns with the lock released, so it is taken again. The returned level is
        // ignored because pl_ still holds the one from before the constructor, which the
        // destructor restores.
        lock_nodbg(str_lock, plstr);
        return interrupted;
    }

private:
    pl_t pl_;
};

stdata* find(int minor)
{
    auto it = streams.find(minor);
    return it == streams.end() ? nullptr : it->second;
}

void pair(queue_t* rq, queue_t* wq, const qinit* r, const qinit* w, stdata* s)
{
    *rq = queue{};
    *wq = queue{};
    rq->q_qinfo = r;
    wq->q_qinfo = w;
    rq->q_flag = QREADR;
    rq->q_other = wq;
    wq->q_other = rq;
    rq->q_str = wq->q_str = s;
}

// Needs the stream lock. forget keeps run_queues from reaching a deleted queue when the lock is
// released, and flushq with FLUSHALL puts nothing back, so it cannot enable the queue again.
void free_stream(stdata* s)
{
    for (queue_t* q : {&s->head[0], &s->head[1], &s->mod[0], &s->mod[1]}) {
        forget(q);
        flushq(q, FLUSHALL);
    }
    freemsg(s->ioc_answer);
    if (s->notify_fd >= 0)
        close(s->notify_fd);
    delete s;
}

int head_open(const streamtab* tab, int* minor, const cred_t* cr)
{
    auto* s = new (std::nothrow) stdata{};
    if (!s)
        return ENOMEM;
    s->tab = tab;
    pair(&s->head[0], &s->head[1], &head_rinit, &head_winit, s);
    pair(&s->mod[0], &s->mod[1], tab->st_rdinit, tab->st_wrinit, s);
    // Downward, the head's write queue leads to the module's write queue; upward, the module's
    // read queue leads to the head's read queue. The module's write queue has no next queue, so a
    // putnext from it frees the message.
    s->head[1].q_next = &s->mod[1];
    s->mod[0].q_next = &s->head[0];
    // Only the head's own queues are switched on here. Until the driver calls qprocson for its
    // pair, putnext frees whatever is sent to it.
    s->head[0].q_flag |= QPROCS;
    s->head[1].q_flag |= QPROCS;
    locked g;
    if (tab->st_rdinit->qi_qopen)
        if (int e = tab->st_rdinit->qi_qopen(&s->mod[0], cr)) {
            free_stream(s);
            return e;
        }
    s->open = true;
    s->minor = next_minor++;
    if (next_minor < 0)
        next_minor = 1;
    // The stream enters the map only after the driver's open succeeded, so the error path above
    // can free it without touching the map.
    streams[s->minor] = s;
    *minor = s->minor;
    return 0;
}

int head_close(int minor, int)
{
    locked g;
    stdata* s = find(minor);
    if (!s)
        return 0;
    // Once the minor is gone from the map, callers that slept on this stream find nothing when the
    // broadcast below wakes them, and they return without using the freed stream.
    streams.erase(minor);
    if (s->tab->st_rdinit->qi_qclose)
        s->tab->st_rdinit->qi_qclose(&s->mod[0]);
    qprocsoff(&s->mod[0]);
    free_stream(s);
    sv_broadcast(str_sv);
    return 0;
}

void head_attach(int minor, int fd)
{
    locked g;
    stdata* s = find(minor);
    if (!s || s->notify_fd >= 0) {
        // This function takes over the descriptor: it is closed here if the stream is gone or
        // already has one, and otherwise by free_stream.
        close(fd);
        return;
    }
    s->notify_fd = fd;
}

void head_drained(int minor)
{
    locked g;
    if (stdata* s = find(minor))
        s->notified = false;
}

// Re-arms readiness when a read or getmsg ends, whichever way it returns.
struct renotify {
    int minor;
    ~renotify()
    {
        // Runs with the stream lock held, because its users declare it after their lock object and
        // so destroy it first. The lookup by minor covers a stream closed while the caller slept.
        if (stdata* s = find(minor))
            notify(*s);
    }
};

// Sends the caller's bytes down as one message: M_PROTO with the control
// part when there is one, its data in M_DATA blocks.
int send_down(stdata& s, std::uint64_t ctl, std::size_t ctl_len, std::uint64_t data, std::size_t data_len,
              bool has_data)
{
    mblk_t* head = nullptr;
    // tail points at the link to fill next: head for the first block, then the b_cont of the block
    // before.
    mblk_t** tail = &head;
    auto block = [&](std::uint8_t type, std::uint64_t addr, std::size_t len) {
        mblk_t* bp = allocb(len);
        if (!bp)
            return ENOSR;
        bp->db_type = type;
        if (len && copyin(addr, bp->b_wptr, len) != 0) {
            freeb(bp);
            return EFAULT;
        }
        bp->b_wptr += len;
        *tail = bp;
        tail = &bp->b_cont;
        return 0;
    };
    int e = 0;
    if (ctl_len || (!has_data && !data_len))
        e = block(M_PROTO, ctl, ctl_len);
    if (!e && has_data)
        e = block(M_DATA, data, data_len);
    if (e) {
        // Nothing has gone down yet, so if the data part fails, the control block is dropped with
        // it and the driver never sees half a message.
        freemsg(head);
        return e;
    }
    putnext(&s.head[1], head);
    return 0;
}

int head_write(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done)
{
    if (len > STR_MAX_WRITE)
        return ERANGE;
    locked g;
    stdata* s = find(minor);
    if (!s)
        return EBADF;
    if (s->hungup)
        return ENXIO;
    // An empty write sends no message, but it still reports a missing or hung-up stream through
    // the checks above.
    if (len == 0) {
        *done = 0;
        return 0;
    }
    if (int e = send_down(*s, 0, 0, addr, static_cast<std::size_t>(len), true))
        return e;
    *done = static_cast<std::int64_t>(len);
    return 0;
}

int copyin_strbuf(std::uint64_t addr, str_strbuf* out)
{
    // A part without a buffer gets length -1, the value that getmsg also reports for a part that
    // is not there.
    if (!addr) {
        *out = str_strbuf{-1, -1, 0};
        return 0;
    }
    return copyin(addr, out, sizeof *out) == 0 ? 0 : EFAULT;
}

int head_putmsg(int minor, std::uint64_t ctl_addr, std::uint64_t data_addr, int, std::int64_t* rval)
{
    str_strbuf ctl{}, data{};
    if (copyin_strbuf(ctl_addr, &ctl) || copyin_strbuf(data_addr, &data))
        return EFAULT;
    bool has_ctl = ctl_addr && ctl.len >= 0;
    bool has_data = data_addr && data.len >= 0;
    if ((has_ctl && ctl.len > STR_MAX_IOCTL) || (has_data && static_cast<std::uint64_t>(data.len) > STR_MAX_WRITE))
        return ERANGE;
    locked g;
    stdata* s = find(minor);
    if (!s)
        return EBADF;
    if (s->hungup)
        return ENXIO;
    *rval = 0;
    if (!has_ctl && !has_data)
        return 0;
    if (has_ctl && ctl.len > 0)
        return send_down(*s, ctl.buf, static_cast<std::size_t>(ctl.len), data.buf,
                         has_data ? static_cast<std::size_t>(data.len) : 0, has_data);
    return send_down(*s, 0, 0, data.buf, has_data ? static_cast<std::size_t>(data.len) : 0, true);
}

// Waits for something to read; false with *err when there is nothing and
// there will be nothing (hangup: *err 0).
bool wait_readable(locked& g, int minor, stdata** out, int* err)
{
    for (;;) {
        stdata* s = find(minor);
        if (!s) {
            *err = EBADF;
            return false;
        }
        // The queue is tested before hungup, so messages that arrived before a hangup are still
        // delivered and end of file comes after them.
        if (s->head[0].q_first) {
            *out = s;
            return true;
        }
        if (s->hungup) {
            *err = 0;
            return false;
        }
        ++s->waiting;
        bool interrupted = g.wait();
        // The stream may have been closed during the sleep, so the old pointer is not used; the
        // count is lowered only if the lookup finds the stream.
        if (stdata* again = find(minor))
            --again->waiting;
        if (interrupted) {
            *err = EINTR;
            return false;
        }
    }
}

// Copies up to `max` bytes of the leading blocks of `type` out to `addr`,
// consuming them; *len the bytes copied, -1 when there was no such block.
// true when bytes of that type remain.
bool take_part(mblk_t** mp, std::uint8_t type, std::int32_t max, std::uint64_t addr, std::int32_t* len, int* err)
{
    *len = -1;
    std::int32_t got = 0;
    bool any = false;
    // With blocks of 3 and 5 bytes and max 4, the first block is copied and freed, one byte comes
    // from the second, *len is 4 and the result is true with 4 bytes left. With max 0 a non-empty
    // block stays whole and *len is 0. Empty blocks are consumed even when nothing more fits.
    while (*mp && (*mp)->db_type == type) {
        any = true;
        mblk_t* bp = *mp;
        std::int32_t avail = static_cast<std::int32_t>(bp->b_wptr - bp->b_rptr);
        std::int32_t n = std::min(avail, max - got);
        if (n > 0) {
            if (copyout(bp->b_rptr, addr + static_cast<std::uint64_t>(got), static_cast<std::size_t>(n)) != 0) {
                *err = EFAULT;
                return false;
            }
            bp->b_rptr += n;
            got += n;
        }
        if (bp->b_rptr < bp->b_wptr)
            break;
        *mp = bp->b_cont;
        freeb(bp);
    }
    if (any)
        *len = got;
    return *mp && (*mp)->db_type == type;
}

int head_getmsg(int minor, std::uint64_t ctl_addr, std::uint64_t data_addr, std::uint64_t flags_addr,
                std::int64_t* rval)
{
    str_strbuf ctl{}, data{};
    if (copyin_strbuf(ctl_addr, &ctl) || copyin_strbuf(data_addr, &data))
        return EFAULT;
    locked g;
    renotify rn{minor};
    stdata* s = nullptr;
    int err = 0;
    if (!wait_readable(g, minor, &s, &err)) {
        if (err)
            return err;
        // End of file: no parts.
        ctl.len = data.len = 0;
    } else {
        // The control part (the leading M_PROTO blocks) and the data part
        // are each filled as far as they fit; what is left waits at the head.
        mblk_t* ctlp = getq(&s->head[0]);
        // The message is off the queue while it is cut up: getq subtracted its full size and putbq
        // adds what is left, which keeps q_count right. cut ends at the link after the last
        // leading M_PROTO block, and clearing that link makes two separate chains.
        mblk_t** cut = &ctlp;
        while (*cut && (*cut)->db_type == M_PROTO)
            cut = &(*cut)->b_cont;
        mblk_t* datap = *cut;
        *cut = nullptr;
        int more = 0;
        std::int32_t ctl_len = -1, data_len = -1;
        if (take_part(&ctlp, M_PROTO, ctl_addr ? std::max(ctl.maxlen, 0) : 0, ctl.buf, &ctl_len, &err))
            more |= STR_MORECTL;
        if (!err && take_part(&datap, M_DATA, data_addr ? std::max(data.maxlen, 0) : 0, data.buf, &data_len, &err))
            more |= STR_MOREDATA;
        ctl.len = ctl_len;
        data.len = data_len;
        mblk_t* mp = ctlp;
        // Leftover control blocks go in front of leftover data, as they were. If only data is
        // left, the message now starts with M_DATA, so the next getmsg reports no control part and
        // head_read accepts it.
        if (mp) {
            mblk_t* t = mp;
            while (t->b_cont)
                t = t->b_cont;
            t->b_cont = datap;
        } else {
            mp = datap;
        }
        // This comes before the error return, so blocks that could not be copied out are kept for
        // the next call.
        if (mp)
            putbq(&s->head[0], mp);
        if (err)
            return err;
        *rval = more;
    }
    if (ctl_addr && copyout(&ctl, ctl_addr, sizeof ctl) != 0)
        return EFAULT;
    if (data_addr && copyout(&data, data_addr, sizeof data) != 0)
        return EFAULT;
    if (flags_addr) {
        std::int32_t f = 0;
        if (copyout(&f, flags_addr, sizeof f) != 0)
            return EFAULT;
    }
    return 0;
}

int head_read(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done)
{
    locked g;
    renotify rn{minor};
    stdata* s = nullptr;
    int err = 0;
    *done = 0;
    if (!wait_readable(g, minor, &s, &err))
        return err;
    // A message that starts with a control part cannot be returned as plain bytes; it stays queued
    // for getmsg.
    if (s->head[0].q_first->db_type != M_DATA)
        return EBADMSG;
    std::uint64_t got = 0;
    // Reading crosses message boundaries but stops at a control part: with M_DATA messages of 3
    // and 5 bytes followed by an M_PROTO one, a read of 10 bytes returns 8.
    while (got < len && s->head[0].q_first && s->head[0].q_first->db_type == M_DATA) {
        mblk_t* mp = getq(&s->head[0]);
        std::int32_t n = 0;
        // take_part counts in 32-bit signed values, so a longer request is served in several
        // rounds.
        std::int32_t want = static_cast<std::int32_t>(std::min<std::uint64_t>(len - got, 0x7FFFFFFF));
        take_part(&mp, M_DATA, want, addr + got, &n, &err);
        if (mp)
            putbq(&s->head[0], mp);
        if (err)
            return err;
        got += static_cast<std::uint64_t>(std::max(n, 0));
    }
    *done = static_cast<std::int64_t>(got);
    return 0;
}

int head_strioctl(int minor, std::uint64_t arg, const cred_t* cr, std::int64_t* rval)
{
    str_strioctl sc{};
    if (copyin(arg, &sc, sizeof sc) != 0)
        return EFAULT;
    if (sc.ic_len < 0 || sc.ic_len > STR_MAX_IOCTL)
        return EINVAL;
    // The request is allocated and filled before the lock is taken, so until putnext each error
    // path has to free both blocks itself; freeb accepts the one that is null.
    mblk_t* mp = allocb(sizeof(iocblk));
    mblk_t* dp = allocb(static_cast<std::size_t>(sc.ic_len));
    if (!mp || !dp) {
        freeb(mp);
        freeb(dp);
        return ENOSR;
    }
    if (sc.ic_len && copyin(sc.ic_dp, dp->b_wptr, static_cast<std::size_t>(sc.ic_len)) != 0) {
        freeb(mp);
        freeb(dp);
        return EFAULT;
    }
    dp->b_wptr += sc.ic_len;
    mp->db_type = M_IOCTL;
    locked g;
    stdata* s = find(minor);
    if (!s || s->hungup) {
        freeb(mp);
        freeb(dp);
        return s ? ENXIO : EBADF;
    }
    if (s->ioc_wait != 0) { // one I_STR at a time per stream
        freeb(mp);
        freeb(dp);
        return EBUSY;
    }
    std::uint32_t id = next_ioc_id++;
    if (next_ioc_id == 0)
        next_ioc_id = 1;
    auto* ioc = new (mp->b_wptr) iocblk{sc.ic_cmd, cr, id, static_cast<std::uint32_t>(sc.ic_len), 0, 0};
    (void)ioc;
    mp->b_wptr += sizeof(iocblk);
    mp->b_cont = dp;
    // Set before putnext because the driver may answer from inside its put procedure, and
    // head_rput frees an answer that nobody waits for.
    s->ioc_wait = id;
    putnext(&s->head[1], mp);
    for (;;) {
        s = find(minor);
        if (!s)
            return EBADF;
        // Tested before hungup, so an answer that arrived ahead of a hangup is still used.
        if (s->ioc_answer)
            break;
        if (s->hungup) {
            s->ioc_wait = 0;
            return ENXIO;
        }
        if (g.wait()) {
            // An answer that came in together with the interruption wins: the loop goes round and
            // takes it. Otherwise clearing ioc_wait frees the stream for the next I_STR and makes
            // head_rput drop the late answer.
            if ((s = find(minor)) != nullptr && !s->ioc_answer)
                s->ioc_wait = 0;
            if (!s || !s->ioc_answer)
                return EINTR;
        }
    }
    mblk_t* ans = s->ioc_answer;
    s->ioc_answer = nullptr;
    s->ioc_wait = 0;
    const iocblk a = *reinterpret_cast<iocblk*>(ans->b_rptr);
    int err = 0;
    if (ans->db_type == M_IOCNAK) {
        // A refusal without an error code must not look like success, so it becomes EINVAL.
        err = a.ioc_error ? a.ioc_error : EINVAL;
    } else if (a.ioc_error) {
        err = a.ioc_error;
    } else {
        std::int32_t out = 0;
        // The reply goes into the buffer the request came from, so it is cut to that length: with
        // ic_len 8 and an ioc_count of 20, at most 8 bytes are copied. ic_len then returns the
        // number of bytes.
        std::uint32_t count = std::min<std::uint32_t>(a.ioc_count, static_cast<std::uint32_t>(sc.ic_len));
        for (mblk_t* bp = ans->b_cont; bp && out < static_cast<std::int32_t>(count); bp = bp->b_cont) {
            std::int32_t n = std::min<std::int32_t>(static_cast<std::int32_t>(bp->b_wptr - bp->b_rptr),
                                                    static_cast<std::int32_t>(count) - out);
            if (n > 0 && copyout(bp->b_rptr, sc.ic_dp + static_cast<std::uint64_t>(out), static_cast<std::size_t>(n)))
                err = EFAULT;
            out += n;
        }
        sc.ic_len = out;
        if (!err && copyout(&sc, arg, sizeof sc) != 0)
            err = EFAULT;
        *rval = a.ioc_rval;
    }
    freemsg(ans);
    return err;
}

int head_flush(int minor, std::uint64_t arg)
{
    int flags = static_cast<int>(arg);
    if (flags & ~FLUSHRW || flags == 0)
        return EINVAL;
    locked g;
    stdata* s = find(minor);
    if (!s)
        return EBADF;
    if (s->hungup)
        return ENXIO;
    // The head empties its own read queue here; the message sent below carries the full flags, so
    // the driver can flush its side.
    if (flags & FLUSHR)
        flushq(&s->head[0], FLUSHDATA);
    mblk_t* mp = str_ctlmsg(M_FLUSH, flags);
    if (!mp)
        return ENOSR;
    putnext(&s->head[1], mp);
    return 0;
}

int head_ioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int, const cred_t* cr, std::int64_t* rval)
{
    *rval = 0;
    switch (cmd) {
    case I_STR: return head_strioctl(minor, arg, cr, rval);
    case I_FLUSH: return head_flush(minor, arg);
    default: return EINVAL;
    }
}

// klvd's device switch has no per-node data: one entry set per node slot.
constexpr int SLOTS = 16;
// The slot number is a template argument of slot_clone, so each entry set has its own open
// function that finds its streamtab here.
const streamtab* slot_tab[SLOTS];

template <int N>
int slot_clone(int* minor, int, const cred_t* cr)
{
    return head_open(slot_tab[N], minor, cr);
}

struct slot {
    cdevsw sw;
    cdev_stream_ops ops;
};

template <int... N>
constexpr auto make_slots(std::integer_sequence<int, N...>)
{
    return std::array<slot, sizeof...(N)>{
        slot{{"streams", nullptr, head_close, head_ioctl, head_read, head_write, nullptr},
             {slot_clone<N>, head_getmsg, head_putmsg, head_attach, head_drained}}...};
}

} // namespace

bool streams_add_node(const char* name, const streamtab* tab)
{
    static const auto slots = make_slots(std::make_integer_sequence<int, SLOTS>{});
    (void)the_lock();
    // A streamtab that already has a slot uses it again, so several node names can share one
    // driver. The result is false only when all 16 slots belong to other drivers.
    for (int i = 0; i < SLOTS; ++i)
        if (!slot_tab[i] || slot_tab[i] == tab) {
            slot_tab[i] = tab;
            cdev_add_node(name, &slots[i].sw, 0);
            cdev_set_stream_ops(&slots[i].sw, &slots[i].ops);
            return true;
        }
    return false;
}

void streams_unload()
{
    locked g;
    // free_stream leaves the map alone, so the loop can go on safely; the stale pointers are
    // cleared afterwards, still under the lock.
    for (auto& [m, s] : streams) {
        if (s->tab->st_rdinit->qi_qclose)
            s->tab->st_rdinit->qi_qclose(&s->mod[0]);
        qprocsoff(&s->mod[0]);
        free_stream(s);
    }
    streams.clear();
    enabled.clear();
}
