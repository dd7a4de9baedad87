// The STREAMS layer of the driver host: message blocks and chains, queue
// pairs with put and service procedures, and a stream head that serves a
// STREAMS device node of `klvd` (write, read, putmsg, getmsg and the I_STR
// and I_FLUSH ioctls). A driver module supplies its streamtab; every open of
// its node is a stream of its own, with the head above the module.
//
// One lock (hierarchy STR_LOCK_HIER, below the drivers' own locks) guards
// every stream: put and service procedures run with it held and must not
// sleep. Code outside a stream-head call that puts into a stream takes it
// with str_locked; enabled service procedures run before it is released.
#pragma once

#include "host/kernel/ddi.h"
#include "klv/streams_rec.h"

#include <cstddef>
#include <cstdint>

// ---- messages ----
inline constexpr std::uint8_t M_DATA = 0x00;
inline constexpr std::uint8_t M_PROTO = 0x01;
inline constexpr std::uint8_t M_IOCTL = 0x0E;
inline constexpr std::uint8_t M_IOCACK = 0x81;
inline constexpr std::uint8_t M_IOCNAK = 0x82;
inline constexpr std::uint8_t M_FLUSH = 0x86;
inline constexpr std::uint8_t M_HANGUP = 0x89;

// flushq
inline constexpr int FLUSHDATA = 0; // data messages only
inline constexpr int FLUSHALL = 1;

struct msgb {
    msgb* b_next;  // on a queue
    msgb* b_prev;
    msgb* b_cont;  // the next block of the message
    std::uint8_t* b_rptr;
    std::uint8_t* b_wptr;
    std::uint8_t* db_base;
    std::uint8_t* db_lim;
    std::uint8_t db_type;
};
using mblk_t = msgb;

mblk_t* allocb(std::size_t size, int pri = 0); // null when memory is short
void freeb(mblk_t* bp);
void freemsg(mblk_t* mp);                       // the whole chain
std::size_t msgdsize(const mblk_t* mp);        // bytes of its M_DATA blocks
// A message of `type` with one byte of `param` (M_FLUSH's flags), or null.
mblk_t* str_ctlmsg(std::uint8_t type, int param);

// The M_IOCTL, M_IOCACK and M_IOCNAK block; the data follows in b_cont.
struct iocblk {
    int ioc_cmd;
    const cred_t* ioc_cr;
    std::uint32_t ioc_id;
    std::uint32_t ioc_count; // bytes in b_cont
    int ioc_error;
    int ioc_rval;
};

// ---- queues ----
struct queue;
using queue_t = queue;
struct stdata;

struct qinit {
    int (*qi_putp)(queue_t* q, mblk_t* mp);
    int (*qi_srvp)(queue_t* q);            // null: no service procedure
    int (*qi_qopen)(queue_t* rq, const cred_t* cr); // the read side's only
    int (*qi_qclose)(queue_t* rq);
};

struct streamtab {
    const qinit* st_rdinit;
    const qinit* st_wrinit;
};

inline constexpr std::uint32_t QREADR = 0x1;  // the read queue of its pair
inline constexpr std::uint32_t QENAB = 0x2;   // its service procedure is due
inline constexpr std::uint32_t QPROCS = 0x4;  // qprocson: put and service run
inline constexpr std::uint32_t QWANTR = 0x8;  // getq found it empty

struct queue {
    const qinit* q_qinfo;
    mblk_t* q_first;
    mblk_t* q_last;
    queue_t* q_next;
    void* q_ptr;          // the module's own
    std::uint32_t q_flag;
    std::size_t q_count;  // data bytes queued
    queue_t* q_other;
    stdata* q_str;
};

inline queue_t* OTHERQ(queue_t* q) { return q->q_other; }
inline queue_t* RD(queue_t* q) { return (q->q_flag & QREADR) ? q : q->q_other; }
inline queue_t* WR(queue_t* q) { return (q->q_flag & QREADR) ? q->q_other : q; }

int putq(queue_t* q, mblk_t* mp);      // appends; enables the service procedure
mblk_t* getq(queue_t* q);              // null when empty
int putbq(queue_t* q, mblk_t* mp);     // back at the head
void flushq(queue_t* q, int flag);
void putnext(queue_t* q, mblk_t* mp);  // to the next queue's put procedure
void qreply(queue_t* q, mblk_t* mp);   // back along the other direction
void qenable(queue_t* q);
void qprocson(queue_t* rq);
void qprocsoff(queue_t* rq);
bool putnextctl(queue_t* q, std::uint8_t type); // false when memory is short
// Answers an M_IOCTL message back along `q`: M_IOCNAK with `err` (its data
// freed), or M_IOCACK with return value 0 and `count` bytes of the data the
// message carries (count 0: the data is freed).
void str_ioc_nak(queue_t* q, mblk_t* mp, int err);
void str_ioc_ack(queue_t* q, mblk_t* mp, std::uint32_t count);

inline constexpr std::uint8_t STR_LOCK_HIER = 20;

// The stream lock for code outside a stream-head call.
class str_locked {
public:
    str_locked();
    ~str_locked();
    str_locked(const str_locked&) = delete;
    str_locked& operator=(const str_locked&) = delete;

private:
    pl_t pl_;
};

// ---- the client's side (include/klv/streams_rec.h) ----
inline constexpr int STR_MAX_IOCTL = 1024;      // data bytes of one I_STR
inline constexpr std::size_t STR_MAX_WRITE = 64 * 1024;

// Registers `name` as a STREAMS device node of klvd over `tab` (at most 16
// such nodes). false when no slot is left.
bool streams_add_node(const char* name, const streamtab* tab);
// Drops every stream (klvd's end).
void streams_unload();
