// IPC for DOS programs through the real dispatcher, on real message queues
// and semaphore sets (private keys, removed after each test).
#include "fileserver/dxs_ipc.h"

#include "dxs_fixture.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Builds the text of an IPC request by appending fields without padding; each call returns the
// object so that a record reads as one chain. Integers go in as the host stores them, which is low
// byte first on a little-endian host.
struct le {
    std::vector<std::uint8_t> b;
    le& i32(std::int32_t v)
    {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        b.insert(b.end(), p, p + 4);
        return *this;
    }
    le& u16(std::uint16_t v)
    {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        b.insert(b.end(), p, p + 2);
        return *this;
    }
    // Adds no terminating zero, unlike dxs_request::str, so "hello" is exactly 5 bytes.
    le& bytes(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    le& zeros(std::size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

class DxsIpc : public DxsTest {
protected:
    void SetUp() override
    {
        // The base SetUp empties the handler slots, so the IPC handlers have to be installed after
        // it.
        DxsTest::SetUp();
        dxs_ipc_reset();
        dxs_install_ipc_handlers();
    }
    void TearDown() override
    {
        // Queues and semaphore sets live in the kernel and outlast the process. They are removed
        // by host id, so this does not depend on the translation table, which is reset afterwards.
        for (int q : queues)
            msgctl(q, IPC_RMID, nullptr);
        for (int s : sets)
            semctl(s, 0, IPC_RMID);
        dxs_ipc_reset();
        DxsTest::TearDown();
    }

    // Sends one frame. The result refers to the last reply, so a test must read it before its next
    // call.
    const dxs_frame& ipc(std::uint16_t mode, const le& record, std::uint8_t xmit = XMIT_NEW)
    {
        dxs_request rq(IPC, xmit);
        rq.h().mode = mode;
        rq.text(record.b.data(), record.b.size());
        return send(rq);
    }

    // A new private queue: its DOS id and host id.
    int new_queue(int* host)
    {
        // IPC_PRIVATE makes a new queue on each call, so tests cannot meet each other's messages.
        const dxs_frame& r = ipc(X_MSGGET, le().i32(IPC_PRIVATE).i32(IPC_CREAT | 0600));
        EXPECT_EQ(r.res, 0);
        int dosid = r.fdsc;
        *host = xlat_In_ID(dosid, IPC_KIND_MSGQ);
        queues.push_back(*host);
        return dosid;
    }

    // Host ids, not DOS ids, for removal in TearDown.
    std::vector<int> queues, sets;
};

} // namespace

// Ids below 0x8000 go through unchanged; a larger one gets 0x8000 plus the number of a table slot,
// which remembers the host id and its kind.
TEST(DxsIpcIds, SmallIdsPassLargeOnesAreTranslated)
{
    dxs_ipc_reset();
    EXPECT_EQ(xlat_Out_ID(5, IPC_KIND_MSGQ), 5);
    EXPECT_EQ(xlat_Out_ID(0x12345, IPC_KIND_MSGQ), 0x8000);
    EXPECT_EQ(xlat_Out_ID(0x12345, IPC_KIND_MSGQ), 0x8000) << "the same id again";
    EXPECT_EQ(xlat_Out_ID(0x22345, IPC_KIND_MSGQ), 0x8001);
    EXPECT_EQ(xlat_In_ID(0x8001, IPC_KIND_MSGQ), 0x22345);
    EXPECT_EQ(xlat_In_ID(0x8001, IPC_KIND_SEM), -1) << "an id of the other kind";
    EXPECT_EQ(xlat_In_ID(0x8005, IPC_KIND_MSGQ), -1) << "an unused slot";
    EXPECT_EQ(xlat_In_ID(0x8000 + 16, IPC_KIND_MSGQ), -1) << "past the table";
    free_id_slot(0x8000);
    EXPECT_EQ(xlat_Out_ID(0x32345, IPC_KIND_SEM), 0x8000) << "a forgotten slot is taken again";
    // Slot 0 now holds the semaphore id and slot 1 holds 0x22345, so 14 more ids fill all 16 slots
    // and the next one has to take slot 16, 0x8010.
    for (int i = 0; i < 14; ++i)
        xlat_Out_ID(0x40000 + i, IPC_KIND_MSGQ);
    EXPECT_EQ(xlat_Out_ID(0x50000, IPC_KIND_MSGQ), 0x8010) << "the table grows by 16";
    // The table is shared by the whole process; the reset keeps these made-up ids out of later
    // tests.
    dxs_ipc_reset();
}

// The first three numbers agree with Linux, the others do not: 35 is EDEADLK on Linux but stands
// for ENOMSG here, so an untranslated errno would be taken for another error.
TEST(DxsIpcIds, ErrnoInTheSystemsNumbers)
{
    struct {
        int host;
        int system;
    } rows[] = {{EINVAL, 22}, {EACCES, 13}, {E2BIG, 7}, {ENOMSG, 35}, {EIDRM, 36}, {EDEADLK, 45}, {ENOSYS, 89}};
    for (const auto& r : rows)
        EXPECT_EQ(ipc_system_errno(r.host), r.system) << r.host;
}

TEST_F(DxsIpc, MessageRoundTripThroughTheDosIds)
{
    int host = -1;
    int q = new_queue(&host);
    ASSERT_GE(host, 0);
    EXPECT_EQ(q < 0x8000 ? q : xlat_In_ID(q, IPC_KIND_MSGQ), host);
    // The send record is id, text size, flags and type, four bytes each, and then the text.
    EXPECT_EQ(ipc(X_MSGSND, le().i32(q).i32(5).i32(0).i32(42).bytes("hello")).res, 0);
    // IPC_NOWAIT makes a missing message fail at once instead of blocking the test, and type 0
    // takes the first message of whatever type.
    const dxs_frame& r = ipc(X_MSGRCV, le().i32(q).i32(100).i32(IPC_NOWAIT).i32(0));
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.fdsc, 5);
    EXPECT_EQ(r.t_cnt, 5);
    EXPECT_EQ(r.f_size, 42u) << "the type";
    std::uint32_t before_text;
    // The type is also expected in the four bytes directly before the reply's text, besides
    // f_size.
    std::memcpy(&before_text, svc.last_reply.data() + DXS_TEXT_OFFSET - 4, 4);
    EXPECT_EQ(before_text, 42u);
    EXPECT_EQ(reply_string().substr(0, 5), "hello");
    // Nothing left: the host's ENOMSG in the system's numbers.
    EXPECT_EQ(ipc(X_MSGRCV, le().i32(q).i32(100).i32(IPC_NOWAIT).i32(0)).res, 35);
}

TEST_F(DxsIpc, LargeHostIdsAreTranslated)
{
    // Host ids grow as queues are made and removed; a few cycles give one
    // past 15 bits.
    int host = -1, q = -1;
    // The queues stay in the list until TearDown, and the loop ends at the first id that needs
    // translation.
    for (int i = 0; i < 64; ++i) {
        q = new_queue(&host);
        if (host >= 0x8000)
            break;
    }
    // Which ids the kernel hands out is beyond the test's control, so it skips rather than fails.
    if (host < 0x8000)
        GTEST_SKIP() << "the host gave no queue id past 15 bits in 64 tries";
    EXPECT_EQ(q & 0x8000, 0x8000);
    EXPECT_EQ(ipc(X_MSGSND, le().i32(q).i32(1).i32(0).i32(1).bytes("x")).res, 0);
    msqid_ds ds{};
    // Asks the host directly, so a wrong translation cannot hide behind a good reply code.
    ASSERT_EQ(msgctl(host, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 1u) << "the message went to the translated queue";
}

TEST_F(DxsIpc, MultiFrameSendArrivesAsOneMessage)
{
    int host = -1;
    int q = new_queue(&host);
    std::string text(3000, 'm');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    // Four 4-byte fields and 3000 bytes of text make 3016 bytes, cut below into 1000, 1000 and
    // 1016. Only the first frame carries the fields.
    le all = le().i32(q).i32(3000).i32(0).i32(7).bytes(text);
    std::vector<std::uint8_t> b = all.b;
    le f1, f2, f3;
    f1.b.assign(b.begin(), b.begin() + 1000);
    f2.b.assign(b.begin() + 1000, b.begin() + 2000);
    f3.b.assign(b.begin() + 2000, b.end());
    EXPECT_EQ(ipc(X_MSGSND, f1, XMIT_NEW_MTF).res, 0);
    EXPECT_EQ(ipc(X_MSGSND, f2, XMIT_EXT_MTF).res, 0);
    EXPECT_EQ(ipc(X_MSGSND, f3, XMIT_EXT).res, 0);
    // msgrcv wants a long type first and a size that leaves it out, hence sizeof m.text below.
    struct {
        long type;
        char text[4000];
    } m{};
    ssize_t n = msgrcv(host, &m, sizeof m.text, 0, IPC_NOWAIT);
    ASSERT_EQ(n, 3000);
    EXPECT_EQ(m.type, 7);
    EXPECT_EQ(std::string(m.text, 3000), text);

    // Past the announced size plus 20 bytes: 7, and nothing is sent.
    EXPECT_EQ(ipc(X_MSGSND, f1, XMIT_NEW_MTF).res, 0);
    EXPECT_EQ(ipc(X_MSGSND, f2, XMIT_EXT_MTF).res, 0);
    // These three frames hold 3016 bytes, still within 3000 + 20, so even the third is accepted
    // with more to come. The next 100 bytes make 3116 and are refused.
    EXPECT_EQ(ipc(X_MSGSND, f3, XMIT_EXT_MTF).res, 0);
    EXPECT_EQ(ipc(X_MSGSND, le().zeros(100), XMIT_EXT).res, 7);
    EXPECT_LT(msgrcv(host, &m, sizeof m.text, 0, IPC_NOWAIT), 0);
    // A middle or last frame without a first one.
    EXPECT_EQ(ipc(X_MSGSND, f2, XMIT_EXT).res, 7);
}

TEST_F(DxsIpc, CountsFromTheGuestAreChecked)
{
    int host = -1;
    int q = new_queue(&host);
    // 1025 is one more than the packet text size of 1024 that the fixture sets.
    EXPECT_EQ(ipc(X_MSGRCV, le().i32(q).i32(1025).i32(IPC_NOWAIT).i32(0)).res, 7);
    EXPECT_EQ(ipc(X_MSGSND, le().i32(q).i32(500).i32(0).i32(1).bytes("short")).res, 7)
        << "a size past the request's text";
    const dxs_frame& s = ipc(X_SEMGET, le().i32(IPC_PRIVATE).i32(2).i32(IPC_CREAT | 0600));
    ASSERT_EQ(s.res, 0);
    int sem = s.fdsc;
    sets.push_back(xlat_In_ID(sem, IPC_KIND_SEM));
    // Announces 100 operations but carries one, which is three 16-bit values.
    EXPECT_EQ(ipc(X_SEMOP, le().i32(sem).i32(100).u16(0).u16(1).u16(0)).res, 7) << "operations past the text";
    // Announces three values and carries two.
    EXPECT_EQ(ipc(X_SEMCTL, le().i32(sem).i32(3).i32(9).u16(1).u16(2)).res, 7) << "SETALL past the text";
    // This count does fit the request but not the set of two semaphores, and the answer is 22, the
    // number for EINVAL, instead of 7.
    EXPECT_EQ(ipc(X_SEMCTL, le().i32(sem).i32(600).i32(6)).res, 22) << "GETALL past the set";
    // A semaphore set where a queue is expected.
    if (sem >= 0x8000 || q >= 0x8000) {
        EXPECT_EQ(ipc(X_MSGSND, le().i32(sem | 0x8000).i32(1).i32(0).i32(1).bytes("x")).res, 22);
    }
    // Whatever the host's ids: a translated semaphore id given as a queue id
    // reaches the host as no id, and its EINVAL comes back.
    const int sem_id = xlat_Out_ID(0x7654321, IPC_KIND_SEM);
    ASSERT_GE(sem_id, 0x8000);
    EXPECT_EQ(ipc(X_MSGSND, le().i32(sem_id).i32(1).i32(0).i32(1).bytes("x")).res, 22);
    EXPECT_EQ(ipc(X_MSGRCV, le().i32(sem_id).i32(10).i32(IPC_NOWAIT).i32(0)).res, 22);
    // No kernel object belongs to this id, so freeing its slot is all the cleanup it needs.
    free_id_slot(sem_id);
}

TEST_F(DxsIpc, SemaphoreValuesAndStatus)
{
    const dxs_frame& s = ipc(X_SEMGET, le().i32(IPC_PRIVATE).i32(3).i32(IPC_CREAT | 0640));
    ASSERT_EQ(s.res, 0);
    int sem = s.fdsc;
    int host = xlat_In_ID(sem, IPC_KIND_SEM);
    sets.push_back(host);
    // The record is id, semaphore index or count, command, and then any values. Commands are
    // written as plain numbers because the DOS side's differ from the host's: SETVAL is 8 here but
    // 16 on Linux.
    EXPECT_EQ(ipc(X_SEMCTL, le().i32(sem).i32(1).i32(8).i32(5)).res, 0) << "SETVAL";
    const dxs_frame& g = ipc(X_SEMCTL, le().i32(sem).i32(1).i32(5));
    EXPECT_EQ(g.res, 0);
    EXPECT_EQ(g.fdsc, 5) << "GETVAL";
    EXPECT_EQ(semctl(host, 1, GETVAL), 5) << "the host's own value";
    EXPECT_EQ(ipc(X_SEMCTL, le().i32(sem).i32(3).i32(9).u16(7).u16(8).u16(9)).res, 0) << "SETALL";
    const dxs_frame& all = ipc(X_SEMCTL, le().i32(sem).i32(3).i32(6));
    EXPECT_EQ(all.res, 0);
    // Three values of two bytes each.
    EXPECT_EQ(all.t_cnt, 6);
    auto t = reply_text();
    // Joins two bytes, low one first; the shift binds tighter than the or.
    EXPECT_EQ(t[0] | t[1] << 8, 7);
    EXPECT_EQ(t[4] | t[5] << 8, 9);
    // An operation that takes 2 from semaphore 2, then the status.
    EXPECT_EQ(ipc(X_SEMOP, le().i32(sem).i32(1).u16(2).u16(static_cast<std::uint16_t>(-2)).u16(IPC_NOWAIT)).res, 0);
    // SETALL left 9 in semaphore 2, and the operation -2, sent as 0xFFFE, must be read as signed
    // to give 7.
    EXPECT_EQ(semctl(host, 2, GETVAL), 7);
    const dxs_frame& st = ipc(X_SEMCTL, le().i32(sem).i32(0).i32(2));
    EXPECT_EQ(st.res, 0);
    EXPECT_EQ(st.t_cnt, 28);
    // reply_text() returns a copy, so t has to be fetched again for each new reply.
    t = reply_text();
    EXPECT_EQ(t[8] | t[9] << 8, 0640) << "mode";
    EXPECT_EQ(t[24] | t[25] << 8, 3) << "number of semaphores";
    EXPECT_EQ(ipc(X_SEMCTL, le().i32(sem).i32(0).i32(0)).res, 0) << "remove";
    // A small id was never in the table and still passes through unchanged; only a translated one
    // turns into -1.
    EXPECT_EQ(xlat_In_ID(sem, IPC_KIND_SEM), sem < 0x8000 ? sem : -1) << "a removed set's id is forgotten";
    // The set is already gone, so TearDown must not try to remove its id again.
    sets.clear();
}

TEST_F(DxsIpc, QueueStatusCarriesTheHostsValues)
{
    int host = -1;
    int q = new_queue(&host);
    EXPECT_EQ(ipc(X_MSGSND, le().i32(q).i32(3).i32(0).i32(1).bytes("abc")).res, 0);
    // Command 2 asks for the status, as it does for semaphore sets.
    const dxs_frame& r = ipc(X_MSGCTL, le().i32(q).i32(2).zeros(38));
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.t_cnt, 40);
    auto t = reply_text();
    EXPECT_EQ(t[8] | t[9] << 8, 0600) << "mode";
    // Counts the text "abc" only, not the message type.
    EXPECT_EQ(t[28] | t[29] << 8, 3) << "bytes on the queue";
    EXPECT_EQ(t[30] | t[31] << 8, 1) << "messages on the queue";
    // The dispatcher runs inside the test process, so the sender is this process; the pid is cut
    // to 16 bits to match the two bytes compared.
    EXPECT_EQ(t[34] | t[35] << 8, static_cast<int>(getpid() & 0xFFFF)) << "the last sender";
}
