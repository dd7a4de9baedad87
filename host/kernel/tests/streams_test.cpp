// The STREAMS layer through a node's entry points, with a loop-back module
// whose write side queues data for its service procedure, which echoes it
// upstream: write/read, putmsg/getmsg with their parts and remainders,
// I_STR acknowledged and refused, I_FLUSH, back-up with putbq, and hangup.
#include "host/kernel/streams.h"

#include "host/kernel/cdev.h"
#include "host/kernel/ksvc.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Sends messages down a loop-back stream and checks what comes back at its head. Data and protocol
// messages wait on the module's write queue until loop_wsrv turns them round; ioctls and flushes
// are answered straight from loop_wput, and a data message starting with H becomes a hangup. The
// fixture opens one stream per test and calls the node's entry points as a client would. The tests
// steer the module through blocked and look into its queue through last_wq, which is set by the
// first message put.
bool blocked = false;     // the service procedure stops and backs up
queue_t* last_wq = nullptr;

// Drains the queue until getq returns null. When blocked, the message goes back at the head, which
// keeps the order, and the procedure must return at once: looping on would fetch the same message
// for ever.
int loop_wsrv(queue_t* q)
{
    while (mblk_t* mp = getq(q)) {
        if (blocked) {
            putbq(q, mp);
            return 0;
        }
        qreply(q, mp);
    }
    return 0;
}

// Owns each message it is given, so every branch has to queue it, send it on or free it.
int loop_wput(queue_t* q, mblk_t* mp)
{
    last_wq = q;
    switch (mp->db_type) {
    case M_DATA:
        // An empty block has no first byte, so the pointers are compared before it is read.
        if (mp->b_wptr > mp->b_rptr && *mp->b_rptr == 'H') {
            freemsg(mp);
            // The hangup starts from the read queue and travels up to the head without passing the
            // write queue's service procedure.
            putnextctl(RD(q), M_HANGUP);
            return 0;
        }
        putq(q, mp);
        return 0;
    case M_PROTO:
        putq(q, mp);
        return 0;
    case M_IOCTL: {
        auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
        if (ioc->ioc_cmd == 1) { // reverse the data
            // Each block is reversed on its own and the blocks keep their order, so abcd in a
            // single block becomes dcba.
            for (mblk_t* bp = mp->b_cont; bp; bp = bp->b_cont)
                std::reverse(bp->b_rptr, bp->b_wptr);
            // The request itself becomes the answer: only its type and result fields change, and
            // the data goes back with it in b_cont.
            mp->db_type = M_IOCACK;
            ioc->ioc_rval = 7;
        } else {
            mp->db_type = M_IOCNAK;
            ioc->ioc_error = EPERM;
        }
        qreply(q, mp);
        return 0;
    }
    case M_FLUSH:
        if (*mp->b_rptr & FLUSHW)
            flushq(q, FLUSHDATA);
        // With FLUSHR set the message goes back up to flush the read side, FLUSHW being cleared
        // first since the write side is done. A flush of the write side alone ends here and is
        // freed.
        if (*mp->b_rptr & FLUSHR) {
            *mp->b_rptr &= ~FLUSHW;
            qreply(q, mp);
        } else {
            freemsg(mp);
        }
        return 0;
    default:
        freemsg(mp);
        return 0;
    }
}

int loop_rput(queue_t* q, mblk_t* mp)
{
    putnext(q, mp);
    return 0;
}
int loop_open(queue_t* rq, const cred_t*)
{
    // Put and service procedures run only once this has been called.
    qprocson(rq);
    return 0;
}
int loop_close(queue_t* rq)
{
    qprocsoff(rq);
    return 0;
}

// The open and close procedures belong to the read side's qinit only, and the service procedure to
// the write side's, as echoed data is not queued again on the way up.
const qinit loop_rinit = {loop_rput, nullptr, loop_open, loop_close};
const qinit loop_winit = {loop_wput, loop_wsrv, nullptr, nullptr};
const streamtab loop_tab = {&loop_rinit, &loop_winit};

class StreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
        r.reply_fd = sp[1];
        client = sp[0];
        ASSERT_EQ(ksvc_cred_for(getpid(), getuid(), getgid(), -1, &r.cred), 0);
        // The request must have its reply channel and credentials before it becomes the current
        // one.
        ksvc_set_current(&r);
        ASSERT_TRUE(streams_add_node("/dev/looptest", &loop_tab));
        ASSERT_TRUE(cdev_lookup("/dev/looptest", &sw, &minor));
        ops = cdev_stream_ops_of(sw);
        ASSERT_NE(ops, nullptr);
        // The minor is passed by address, and all later calls use the value the clone leaves in
        // it.
        ASSERT_EQ(ops->d_clone(&minor, 0, &r.cred), 0);
        blocked = false;
    }
    void TearDown() override
    {
        // The stream is closed first, while its request is still current and the node that sw came
        // from is still registered.
        sw->d_close(minor, 0);
        ksvc_set_current(nullptr);
        ksvc_cred_release(&r.cred);
        close(r.reply_fd);
        close(client);
        cdev_clear();
    }
    // The entry points take client addresses as 64-bit integers; the client here is this very
    // process, so its own pointers serve.
    static std::uint64_t a(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
    int write(const std::string& s, std::int64_t* done = nullptr)
    {
        std::int64_t n = 0;
        int e = sw->d_write(minor, a(s.data()), s.size(), &n);
        if (done)
            *done = n;
        return e;
    }
    std::string read(std::size_t max, int* err = nullptr)
    {
        std::string buf(max, '\0');
        std::int64_t n = 0;
        int e = sw->d_read(minor, a(buf.data()), max, &n);
        if (err)
            *err = e;
        // Cut to the bytes delivered, so an empty string with err 0 is end of file.
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    int ioctl(std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
    {
        return sw->d_ioctl(minor, cmd, arg, 0, &r.cred, rval);
    }

    kreq r;
    int client = -1;
    const cdevsw* sw = nullptr;
    const cdev_stream_ops* ops = nullptr;
    int minor = -1;
};

TEST_F(StreamsTest, WrittenDataComesBackThroughTheServiceProcedure)
{
    std::int64_t done = 0;
    ASSERT_EQ(write("hello", &done), 0);
    EXPECT_EQ(done, 5);
    ASSERT_EQ(write(" world"), 0);
    int err = -1;
    EXPECT_EQ(read(64, &err), "hello world") << "a read takes data across message boundaries";
    EXPECT_EQ(err, 0);
    ASSERT_EQ(write("abc"), 0);
    EXPECT_EQ(read(2), "ab");
    EXPECT_EQ(read(2), "c") << "the rest of a message stays at the head";
}

TEST_F(StreamsTest, PutmsgAndGetmsgKeepTheirPartsAndRemainders)
{
    char ctl_out[] = "CTRL", data_out[] = "payload";
    // Sending uses len and leaves maxlen at 0; receiving takes maxlen as the room and sets len.
    str_strbuf c{0, 4, a(ctl_out)}, d{0, 7, a(data_out)};
    std::int64_t rval = -1;
    ASSERT_EQ(ops->d_putmsg(minor, a(&c), a(&d), 0, &rval), 0);

    char cbuf[8] = {}, dbuf[4] = {};
    str_strbuf ci{2, 0, a(cbuf)}, di{4, 0, a(dbuf)};
    // Starts non-zero so that the 0 checked below must have been stored by the call.
    std::int32_t flags = 5;
    ASSERT_EQ(ops->d_getmsg(minor, a(&ci), a(&di), a(&flags), &rval), 0);
    EXPECT_EQ(rval, STR_MORECTL | STR_MOREDATA);
    EXPECT_EQ(ci.len, 2);
    EXPECT_EQ(std::string(cbuf, 2), "CT");
    EXPECT_EQ(std::string(dbuf, static_cast<std::size_t>(di.len)), "payl") << "each part as far as it fits";
    EXPECT_EQ(flags, 0);
    // Only the control room grows; the 3 data bytes left of payload fit the 4-byte buffer as it
    // is.
    ci.maxlen = 8;
    ASSERT_EQ(ops->d_getmsg(minor, a(&ci), a(&di), a(&flags), &rval), 0);
    EXPECT_EQ(rval, 0);
    EXPECT_EQ(std::string(cbuf, static_cast<std::size_t>(ci.len)), "RL") << "the remainder of both parts";
    EXPECT_EQ(std::string(dbuf, static_cast<std::size_t>(di.len)), "oad");

    ASSERT_EQ(write("x"), 0);
    ASSERT_EQ(ops->d_getmsg(minor, a(&ci), a(&di), a(&flags), &rval), 0);
    EXPECT_EQ(ci.len, -1) << "a data-only message";
    EXPECT_EQ(di.len, 1);
    EXPECT_EQ(ops->d_putmsg(minor, a(&c), 0x10, 0, &rval), EFAULT);
}

TEST_F(StreamsTest, IStrIsAcknowledgedOrRefused)
{
    char data[] = "abcd";
    // Command 1 is the one loop_wput acknowledges, with 7 as its return value; any other is
    // refused with EPERM.
    str_strioctl s{1, -1, 4, 0, a(data)};
    std::int64_t rval = 0;
    ASSERT_EQ(ioctl(I_STR, a(&s), &rval), 0);
    EXPECT_EQ(rval, 7);
    EXPECT_EQ(std::string(data, 4), "dcba") << "the acknowledgement's data is copied back";
    EXPECT_EQ(s.ic_len, 4);
    s.ic_cmd = 2;
    EXPECT_EQ(ioctl(I_STR, a(&s), &rval), EPERM) << "the module's errno";
    s.ic_len = STR_MAX_IOCTL + 1;
    EXPECT_EQ(ioctl(I_STR, a(&s), &rval), EINVAL);
    s.ic_len = 4;
    s.ic_dp = 0x10;
    EXPECT_EQ(ioctl(I_STR, a(&s), &rval), EFAULT);
    EXPECT_EQ(ioctl(I_STR, 0x10, &rval), EFAULT);
    EXPECT_EQ(ioctl(0x1234, 0, &rval), EINVAL);
}

TEST_F(StreamsTest, BackedUpMessagesStayInOrderAndFlushesEmptyBothSides)
{
    blocked = true;
    ASSERT_EQ(write("one"), 0);
    ASSERT_EQ(write("two"), 0);
    ASSERT_NE(last_wq, nullptr);
    // Each write ran into the block and was put back, leaving 3 + 3 bytes.
    EXPECT_EQ(last_wq->q_count, 6u) << "both wait on the write queue";
    blocked = false;
    {
        // Enabling a queue from outside a stream-head call needs the stream lock. The service
        // procedure runs before the lock is released, so both messages are at the head when this
        // scope ends.
        str_locked g;
        qenable(last_wq);
    }
    EXPECT_EQ(read(64), "onetwo");

    blocked = true;
    ASSERT_EQ(write("lost"), 0);
    std::int64_t rval = 0;
    ASSERT_EQ(ioctl(I_FLUSH, FLUSHW, &rval), 0);
    EXPECT_EQ(last_wq->q_count, 0u) << "FLUSHW emptied the module's write queue";
    blocked = false;
    // No longer blocked, this passes the module and waits at the head, where the FLUSHR below
    // discards it.
    ASSERT_EQ(write("kept"), 0);
    ASSERT_EQ(ioctl(I_FLUSH, FLUSHR, &rval), 0);
    ASSERT_EQ(write("last"), 0);
    EXPECT_EQ(read(64), "last") << "FLUSHR emptied the head's read side";
    EXPECT_EQ(ioctl(I_FLUSH, 0, &rval), EINVAL);
    EXPECT_EQ(ioctl(I_FLUSH, 8, &rval), EINVAL);
}

TEST_F(StreamsTest, HangupEndsReadsAndFailsWrites)
{
    ASSERT_EQ(write("data"), 0);
    ASSERT_EQ(write("H"), 0);
    EXPECT_EQ(read(64), "data") << "what came before the hangup is still read";
    int err = -1;
    EXPECT_EQ(read(64, &err), "") << "then end of file";
    EXPECT_EQ(err, 0);
    str_strbuf ci{8, 0, 0}, di{8, 0, 0};
    char buf[8];
    ci.buf = di.buf = a(buf);
    std::int64_t rval = -1;
    ASSERT_EQ(ops->d_getmsg(minor, a(&ci), a(&di), 0, &rval), 0);
    // After a hangup getmsg succeeds with both lengths 0, whereas a part that is merely absent
    // gives -1.
    EXPECT_EQ(ci.len, 0);
    EXPECT_EQ(di.len, 0);
    EXPECT_EQ(write("more"), ENXIO);
    str_strioctl s{1, -1, 0, 0, 0};
    EXPECT_EQ(ioctl(I_STR, a(&s), &rval), ENXIO);
}

TEST(StreamsMessages, BlocksChainsAndTheirSizes)
{
    mblk_t* a = allocb(4);
    ASSERT_NE(a, nullptr);
    std::memcpy(a->b_wptr, "abcd", 4);
    a->b_wptr += 4;
    mblk_t* b = allocb(3);
    // The protocol block's 3 bytes do not count, so the chain measures 4 + 2 = 6.
    b->db_type = M_PROTO;
    b->b_wptr += 3;
    mblk_t* c = allocb(2);
    c->b_wptr += 2;
    a->b_cont = b;
    b->b_cont = c;
    EXPECT_EQ(msgdsize(a), 6u) << "data blocks only";
    freemsg(a);
    mblk_t* f = str_ctlmsg(M_FLUSH, FLUSHRW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->db_type, M_FLUSH);
    EXPECT_EQ(*f->b_rptr, FLUSHRW);
    freemsg(f);
}

} // namespace
