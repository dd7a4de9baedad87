/*
 * Carries out the guest's System V message queue and semaphore calls on the host. dxs_ipc picks a
 * handler by the request's mode; the handlers check the text's length, read its little-endian
 * fields, turn guest ids, commands and error numbers into the other side's, and answer in the
 * call's own reply. A message spread over several frames comes through msgsnd_new, msgsnd_ext and
 * msgsnd_end in that order and is then sent like a single-frame one. The id table and the message
 * being gathered are file-wide, so one such message can be under construction at a time.
 */
#include "fileserver/dxs_ipc.h"

#include "fileserver/dxs_log.h"
#include "fileserver/dxs_names.h"
#include "kelvo/printmsg.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// ---- the guest's numbers at this edge -------------------------------------

// The system's semctl commands 3 to 9; 0 to 2 are the host's as well.
int host_semctl_command(std::int32_t cmd)
{
    // The symbolic names matter because the numbers differ: GETVAL is 5 for the guest and 12 on
    // Linux. An unlisted number becomes -1, which do_semctl refuses before any host call.
    switch (cmd) {
    case 0: return IPC_RMID;
    case 1: return IPC_SET;
    case 2: return IPC_STAT;
    case 3: return GETNCNT;
    case 4: return GETPID;
    case 5: return GETVAL;
    case 6: return GETALL;
    case 7: return GETZCNT;
    case 8: return SETVAL;
    case 9: return SETALL;
    default: return -1;
    }
}

int host_msgctl_command(std::int32_t cmd)
{
    switch (cmd) {
    case 0: return IPC_RMID;
    case 1: return IPC_SET;
    case 2: return IPC_STAT;
    default: return -1;
    }
}

// ---- little-endian fields of the request records ---------------------------

std::int32_t i32_at(std::span<const std::uint8_t> t, std::size_t off)
{
    // Copied with memcpy because a field may stand at an unaligned address. The caller must
    // already have checked that four bytes exist at `off`.
    std::int32_t v;
    std::memcpy(&v, t.data() + off, 4);
    return v;
}

struct [[gnu::packed]] dos_perm {
    std::uint16_t uid, gid, cuid, cgid, mode, seq;
    std::uint32_t key;
};
static_assert(sizeof(dos_perm) == 16);

// Packed because the compiler would otherwise round the 38 bytes up to 40, and dos_semid's 26 up
// to 28.
struct [[gnu::packed]] dos_msqid {
    dos_perm perm;
    std::uint32_t stime, rtime, ctime;
    std::uint16_t cbytes, qnum, qbytes, lspid, lrpid;
};
static_assert(sizeof(dos_msqid) == 38);

struct [[gnu::packed]] dos_semid {
    dos_perm perm;
    std::uint32_t otime, ctime;
    std::uint16_t nsems;
};
static_assert(sizeof(dos_semid) == 26);

// Used for the IPC_SET calls, of which the host applies the owner's uid and gid and the permission
// bits of the mode. The guest's seq is not passed on.
void perm_in(const dos_perm& d, ipc_perm* h)
{
    h->uid = d.uid;
    h->gid = d.gid;
    h->cuid = d.cuid;
    h->cgid = d.cgid;
    h->mode = d.mode;
    h->__key = static_cast<key_t>(d.key);
}

// The guest's fields hold 16 bits, so wider host values keep their low half: uid 70000 arrives as
// 4464. The key keeps all 32 bits.
void perm_out(const ipc_perm& h, dos_perm* d)
{
    d->uid = static_cast<std::uint16_t>(h.uid);
    d->gid = static_cast<std::uint16_t>(h.gid);
    d->cuid = static_cast<std::uint16_t>(h.cuid);
    d->cgid = static_cast<std::uint16_t>(h.cgid);
    d->mode = static_cast<std::uint16_t>(h.mode);
    d->seq = static_cast<std::uint16_t>(h.__seq);
    d->key = static_cast<std::uint32_t>(h.__key);
}

// ---- identifier translation -------------------------------------------------

struct id_slot {
    // The host numbers queues and semaphore sets separately, so one host id can stand for one of
    // each; the kind tells the two entries apart.
    std::uint16_t kind;
    std::int32_t host;   // -1 free
};
// An entry's index is the low 15 bits of the id the guest holds, so entries must never move. The
// table grows by id_step and is emptied only by dxs_ipc_reset.
std::vector<id_slot> ids;
constexpr std::size_t id_step = 16;
// Bit 15 marks a guest id as a table index; ids below it are host ids passed through unchanged.
constexpr int id_translated = 0x8000;

// ---- the message under construction -----------------------------------------

std::vector<std::uint8_t> building;
// The most bytes the gathered message may reach, set by the first frame; the current length is
// building.size().
std::size_t building_size = 0;
// True from an accepted first frame until the last frame is taken or a frame is refused for its
// length. Later frames are refused while it is false.
bool building_active = false;

// ---- replies ------------------------------------------------------------------

dxs_frame* answer(dxs_call& c, int result, std::uint16_t word, std::size_t text = 0)
{
    // Sets the text's length only; the bytes themselves must already stand in reply_text.
    c.reply.res = static_cast<std::uint8_t>(result);
    c.reply.fdsc = word;
    c.reply.t_cnt = static_cast<std::uint16_t>(text);
    return &c.reply;
}

// The word 0xFFFF is the 16-bit form of -1, the failure result of the System V calls.
dxs_frame* host_failed(dxs_call& c, int err) { return answer(c, ipc_system_errno(err), 0xFFFF); }

dxs_frame* refused(dxs_call& c, int system_errno, const char* why)
{
    DXS_LOG(DXS_LOG_DISPATCH, "%s", why);
    return answer(c, system_errno, 0xFFFF);
}

// These three are already in the guest's numbering and go into the reply without passing through
// ipc_system_errno.
constexpr int E2BIG_SYS = 7;
constexpr int EINVAL_SYS = 22;
constexpr int ENOSPC_SYS = 28;

// Repeats a host call that a signal interrupted. Any other failure comes back with errno still
// set, so callers must read it before calling anything else.
template <typename F>
int retry(F f)
{
    int r;
    do
        r = f();
    while (r < 0 && errno == EINTR);
    return r;
}

bool has(std::span<const std::uint8_t> t, std::size_t n) { return t.size() >= n; }

// A new queue or set the DOS side cannot be told about is removed again.
dxs_frame* created(dxs_call& c, int hostid, std::uint16_t kind)
{
    // Without a guest id the new object could never be used or removed by the guest, so it is
    // deleted here and the guest is told ENOSPC.
    int dosid = xlat_Out_ID(hostid, kind);
    if (dosid < 0) {
        int r = kind == IPC_KIND_MSGQ ? msgctl(hostid, IPC_RMID, nullptr) : semctl(hostid, 0, IPC_RMID);
        if (r < 0)
            DXS_LOG(DXS_LOG_DISPATCH, "%s() IPC_RMID failed on %d, errno %d\n",
                    kind == IPC_KIND_MSGQ ? "msgctl" : "semctl", hostid, errno);
        return answer(c, ENOSPC_SYS, 0xFFFF);
    }
    return answer(c, 0, static_cast<std::uint16_t>(dosid));
}

dxs_frame* do_msgget(dxs_call& c)
{
    if (!has(c.text, 8))
        return refused(c, EINVAL_SYS, "msgget: short request\n");
    std::int32_t key = i32_at(c.text, 0), flags = i32_at(c.text, 4);
    int id = retry([&] { return msgget(static_cast<key_t>(key), flags); });
    if (id < 0) {
        // Saved first because printmsg may change errno before host_failed needs it.
        int err = errno;
        if (flags & IPC_CREAT)
            printmsg("IPC_NO_MSGQ", 0, stderr, "%s", errno_text(err));
        return host_failed(c, err);
    }
    return created(c, id, IPC_KIND_MSGQ);
}

// The record at `t`: queue id, size, flags, type, then the text.
dxs_frame* send_record(dxs_call& c, std::span<const std::uint8_t> t)
{
    if (!has(t, 16))
        return refused(c, EINVAL_SYS, "msgsnd: short request\n");
    // The mask keeps the low 16 bits, so an id that arrives sign-extended as 0xFFFF8001 still
    // names slot 1.
    std::int32_t id = i32_at(t, 0) & 0xFFFF, size = i32_at(t, 4), flags = i32_at(t, 8), type = i32_at(t, 12);
    // The length test above keeps the subtraction from wrapping. A 26-byte record may claim at
    // most 10 bytes of text.
    if (size < 0 || static_cast<std::size_t>(size) > t.size() - 16)
        return refused(c, E2BIG_SYS, "msgsnd: size past the request\n");
    // The host's message type is a long: the message is built apart.
    std::vector<std::uint8_t> msg(sizeof(long) + static_cast<std::size_t>(size));
    long mtype = type;
    std::memcpy(msg.data(), &mtype, sizeof mtype);
    std::memcpy(msg.data() + sizeof mtype, t.data() + 16, static_cast<std::size_t>(size));
    // An unknown id becomes -1. The host refuses that with EINVAL, so it takes the same path as
    // other host failures.
    int host = xlat_In_ID(id, IPC_KIND_MSGQ);
    int r = retry([&] { return msgsnd(host, msg.data(), static_cast<std::size_t>(size), flags); });
    if (r < 0)
        return host_failed(c, errno);
    return answer(c, 0, static_cast<std::uint16_t>(r));
}

dxs_frame* do_msgrcv(dxs_call& c)
{
    if (!has(c.text, 16))
        return refused(c, EINVAL_SYS, "msgrcv: short request\n");
    std::int32_t id = i32_at(c.text, 0), size = i32_at(c.text, 4), flags = i32_at(c.text, 8),
                 type = i32_at(c.text, 12);
    // 1024 bytes of text and the 64-byte header make exactly DXS_MAX_REPLY, 1088; a longer reply
    // would lose its text in the transport.
    if (size < 0 || size > 1024 || static_cast<std::size_t>(size) > c.reply_text.size())
        return refused(c, E2BIG_SYS, "msgrcv: Too large a packet\n");
    std::vector<std::uint8_t> msg(sizeof(long) + static_cast<std::size_t>(size));
    int host = xlat_In_ID(id, IPC_KIND_MSGQ);
    ssize_t n;
    do
        n = msgrcv(host, msg.data(), static_cast<std::size_t>(size), type, flags);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return host_failed(c, errno);
    long mtype;
    std::memcpy(&mtype, msg.data(), sizeof mtype);
    std::memcpy(c.reply_text.data(), msg.data() + sizeof mtype, static_cast<std::size_t>(n));
    // The host's type is a long; the guest gets its low 32 bits, which hold any type send_record
    // has sent.
    std::uint32_t t32 = static_cast<std::uint32_t>(mtype);
    c.reply.f_size = t32;
    // The type also stands in the four bytes just before the text.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&c.reply) + DXS_TEXT_OFFSET - 4, &t32, 4);
    return answer(c, 0, static_cast<std::uint16_t>(n), static_cast<std::size_t>(n));
}

dxs_frame* do_msgctl(dxs_call& c)
{
    if (!has(c.text, 8 + sizeof(dos_msqid)))
        return refused(c, EINVAL_SYS, "msgctl: short request\n");
    std::int32_t id = i32_at(c.text, 0);
    int cmd = host_msgctl_command(i32_at(c.text, 4));
    if (cmd < 0)
        return refused(c, EINVAL_SYS, "msgctl: unknown command\n");
    dos_msqid d;
    std::memcpy(&d, c.text.data() + 8, sizeof d);
    msqid_ds h{};
    perm_in(d.perm, &h.msg_perm);
    h.msg_qbytes = d.qbytes;
    int host = xlat_In_ID(id, IPC_KIND_MSGQ);
    int r = retry([&] { return msgctl(host, cmd, &h); });
    if (r < 0)
        return host_failed(c, errno);
    // Freed only after the host has removed the queue, since a failed removal leaves the guest's
    // id in use.
    if (cmd == IPC_RMID)
        free_id_slot(id);
    if (cmd != IPC_STAT)
        return answer(c, 0, static_cast<std::uint16_t>(r));
    perm_out(h.msg_perm, &d.perm);
    d.stime = static_cast<std::uint32_t>(h.msg_stime);
    d.rtime = static_cast<std::uint32_t>(h.msg_rtime);
    d.ctime = static_cast<std::uint32_t>(h.msg_ctime);
    d.cbytes = static_cast<std::uint16_t>(h.__msg_cbytes);
    d.qnum = static_cast<std::uint16_t>(h.msg_qnum);
    d.qbytes = static_cast<std::uint16_t>(h.msg_qbytes);
    d.lspid = static_cast<std::uint16_t>(h.msg_lspid);
    d.lrpid = static_cast<std::uint16_t>(h.msg_lrpid);
    std::size_t n = std::min<std::size_t>(40, c.reply_text.size());
    // The record is 38 bytes and a full reply is 40, so the last two are zeros.
    std::memset(c.reply_text.data(), 0, n);
    std::memcpy(c.reply_text.data(), &d, sizeof d);
    return answer(c, 0, static_cast<std::uint16_t>(r), n);
}

dxs_frame* do_semget(dxs_call& c)
{
    if (!has(c.text, 12))
        return refused(c, EINVAL_SYS, "semget: short request\n");
    std::int32_t key = i32_at(c.text, 0), n = i32_at(c.text, 4), flags = i32_at(c.text, 8);
    int id = retry([&] { return semget(static_cast<key_t>(key), n, flags); });
    if (id < 0) {
        int err = errno;
        if (flags & IPC_CREAT)
            printmsg("IPC_NO_SEM", 0, stderr, "%s", errno_text(err));
        return host_failed(c, err);
    }
    return created(c, id, IPC_KIND_SEM);
}

dxs_frame* do_semop(dxs_call& c)
{
    if (!has(c.text, 8))
        return refused(c, EINVAL_SYS, "semop: short request\n");
    std::int32_t id = i32_at(c.text, 0), n = i32_at(c.text, 4);
    // Each operation takes six bytes after the 8-byte head: number, operation and flags. A 20-byte
    // text therefore holds at most two.
    if (n < 0 || static_cast<std::size_t>(n) > (c.text.size() - 8) / 6)
        return refused(c, E2BIG_SYS, "semop: operations past the request\n");
    std::vector<sembuf> ops(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < ops.size(); ++i) {
        std::uint16_t num;
        std::int16_t op, flg;
        std::memcpy(&num, c.text.data() + 8 + 6 * i, 2);
        std::memcpy(&op, c.text.data() + 10 + 6 * i, 2);
        std::memcpy(&flg, c.text.data() + 12 + 6 * i, 2);
        ops[i] = {num, op, flg};
    }
    int host = xlat_In_ID(id, IPC_KIND_SEM);
    int r = retry([&] { return semop(host, ops.data(), ops.size()); });
    if (r < 0)
        return host_failed(c, errno);
    return answer(c, 0, static_cast<std::uint16_t>(r));
}

// Declared here because on Linux the caller of semctl must define this argument union itself.
union semun_arg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

dxs_frame* do_semctl(dxs_call& c)
{
    if (!has(c.text, 12))
        return refused(c, EINVAL_SYS, "semctl: short request\n");
    std::int32_t id = i32_at(c.text, 0), num = i32_at(c.text, 4);
    int cmd = host_semctl_command(i32_at(c.text, 8));
    if (cmd < 0)
        return refused(c, EINVAL_SYS, "semctl: unknown command\n");
    int host = xlat_In_ID(id, IPC_KIND_SEM);
    std::span<const std::uint8_t> arg = c.text.subspan(12);
    semid_ds ds{};
    std::vector<unsigned short> array;
    semun_arg a{};
    std::size_t text_out = 0;
    switch (cmd) {
    case SETVAL:
        if (!has(arg, 4))
            return refused(c, EINVAL_SYS, "semctl: no value\n");
        a.val = i32_at(arg, 0);
        break;
    case IPC_SET: {
        if (!has(arg, sizeof(dos_perm)))
            return refused(c, EINVAL_SYS, "semctl: no permission block\n");
        dos_perm p;
        std::memcpy(&p, arg.data(), sizeof p);
        perm_in(p, &ds.sem_perm);
        a.buf = &ds;
        break;
    }
    case IPC_STAT:
        a.buf = &ds;
        break;
    case SETALL:
        if (num < 0 || static_cast<std::size_t>(num) > arg.size() / 2)
            return refused(c, E2BIG_SYS, "semctl: values past the request\n");
        array.resize(static_cast<std::size_t>(num));
        std::memcpy(array.data(), arg.data(), array.size() * 2);
        a.array = array.data();
        break;
    case GETALL: {
        // The set's own size, not the guest's number, bounds what the host
        // writes; the reply must hold what is asked for.
        semid_ds probe{};
        semun_arg pa{};
        pa.buf = &probe;
        if (retry([&] { return semctl(host, 0, IPC_STAT, pa); }) < 0)
            return host_failed(c, errno);
        // Here `num` is how many values the guest wants, not a semaphore number. For 3 values of a
        // set of 5 the host fills all five entries and 6 bytes go back.
        if (num < 0 || static_cast<unsigned long>(num) > probe.sem_nsems ||
            static_cast<std::size_t>(num) * 2 > c.reply_text.size())
            return refused(c, EINVAL_SYS, "semctl: GETALL past the set or the reply\n");
        array.resize(probe.sem_nsems);
        a.array = array.data();
        text_out = static_cast<std::size_t>(num) * 2;
        break;
    }
    // The remaining commands need no argument. GETVAL, GETPID, GETNCNT and GETZCNT give their
    // answer as semctl's result, which goes back in the reply's fdsc.
    default:
        break;
    }
    // `num` selects a semaphore for the single-value commands; the host ignores it for those that
    // act on the whole set.
    int r = retry([&] { return semctl(host, num, cmd, a); });
    if (r < 0)
        return host_failed(c, errno);
    if (cmd == IPC_RMID)
        free_id_slot(id);
    if (cmd == IPC_STAT) {
        dos_semid d{};
        perm_out(ds.sem_perm, &d.perm);
        d.otime = static_cast<std::uint32_t>(ds.sem_otime);
        d.ctime = static_cast<std::uint32_t>(ds.sem_ctime);
        d.nsems = static_cast<std::uint16_t>(ds.sem_nsems);
        std::size_t n = std::min<std::size_t>(28, c.reply_text.size());
        std::memcpy(c.reply_text.data(), &d, std::min(n, sizeof d));
        text_out = n;
    } else if (cmd == GETALL) {
        std::memcpy(c.reply_text.data(), array.data(), text_out);
    }
    return answer(c, 0, static_cast<std::uint16_t>(r), text_out);
}

// Adds one frame's text to the message under construction. Null means the frame was taken;
// otherwise the result is the refusal to send back.
dxs_frame* append(dxs_call& c, bool first)
{
    if (first) {
        // A new first frame drops whatever an unfinished message had left, even if this frame is
        // then refused.
        building.clear();
        building_active = false;
        if (!has(c.text, 8))
            return refused(c, E2BIG_SYS, "msgsnd_new: short request\n");
        std::int32_t size = i32_at(c.text, 4);
        if (size < 0)
            return refused(c, E2BIG_SYS, "msgsnd_new: Too much data\n");
        // The size field counts the message text alone, so the limit adds room for the fields
        // around it. A size of 100 allows 120 bytes, of which send_record needs 116.
        building_size = static_cast<std::size_t>(size) + 20;
        if (c.text.size() > building_size)
            return refused(c, E2BIG_SYS, "msgsnd_new: Too much data\n");
        try {
            // Reserving the whole limit now reports a lack of memory on the first frame and spares
            // the later ones a reallocation.
            building.reserve(building_size);
        } catch (const std::bad_alloc&) {
            return refused(c, EINVAL_SYS, "msgsnd_new: no memory\n");
        }
        building_active = true;
    } else {
        if (!building_active)
            return refused(c, E2BIG_SYS, "msgsnd: no first frame\n");
        // One frame too many ends the whole message: later frames are refused until a new first
        // frame arrives.
        if (building.size() + c.text.size() > building_size) {
            building_active = false;
            building.clear();
            return refused(c, E2BIG_SYS, "msgsnd_ext: Too much data\n");
        }
    }
    building.insert(building.end(), c.text.begin(), c.text.end());
    return nullptr;
}

} // namespace

// Numbers 1 to 34 are the same on both sides and pass through. The listed ones differ, such as
// ENOMSG, 42 on Linux and 35 for the guest; the rest become EINVAL.
std::uint8_t ipc_system_errno(int e)
{
    if (e >= 1 && e <= 34)
        return static_cast<std::uint8_t>(e);
    switch (e) {
    case ENOMSG: return 35;
    case EIDRM: return 36;
    case EDEADLK: return 45;
    case ENOLCK: return 46;
    case ENOSYS: return 89;
    case EOVERFLOW: return 79;
    default: return EINVAL_SYS;
    }
}

// The guest's reply word has 16 bits, so a host id of 0x8000 or more is replaced by 0x8000 plus a
// slot index. Host id 98305 in an empty table becomes 0x8000. An id already listed with the same
// kind gets its old slot again, and a freed slot is reused before the table grows.
int xlat_Out_ID(int hostid, std::uint16_t kind)
{
    if (hostid >= 0 && hostid < id_translated)
        return hostid;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i].host == hostid && ids[i].kind == kind)
            return id_translated | static_cast<int>(i);
    std::size_t slot = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i].host == -1) {
            slot = i;
            break;
        }
    if (slot == ids.size()) {
        // Stops at 0x8000 slots, the most that 15 bits can index; created then removes the new
        // object.
        if (ids.size() + id_step > id_translated)
            return -1;
        ids.resize(ids.size() + id_step, id_slot{0, -1});
    }
    ids[slot] = {kind, hostid};
    return id_translated | static_cast<int>(slot);
}

// The reverse of xlat_Out_ID. A negative id, a slot past the table, a free one or one of the other
// kind gives -1, so a queue's translated id cannot reach a semaphore set.
int xlat_In_ID(int dosid, std::uint16_t kind)
{
    if (dosid >= 0 && dosid < id_translated)
        return dosid;
    std::size_t i = static_cast<std::size_t>(dosid & 0x7FFF);
    if (dosid < 0 || i >= ids.size() || ids[i].host == -1 || ids[i].kind != kind)
        return -1;
    return ids[i].host;
}

// Ids below 0x8000 own no slot. The entry is marked free rather than erased, because erasing would
// shift the indexes behind other ids.
void free_id_slot(int dosid)
{
    if (dosid < id_translated)
        return;
    std::size_t i = static_cast<std::size_t>(dosid & 0x7FFF);
    if (i < ids.size())
        ids[i].host = -1;
}

dxs_frame* dxs_ipc(dxs_call& c)
{
    switch (c.req.mode) {
    case X_MSGGET: return do_msgget(c);
    case X_MSGSND: return send_record(c, c.text);
    case X_MSGRCV: return do_msgrcv(c);
    case X_MSGCTL: return do_msgctl(c);
    case X_SEMGET: return do_semget(c);
    case X_SEMOP: return do_semop(c);
    case X_SEMCTL: return do_semctl(c);
    default: return refused(c, EINVAL_SYS, "IPC: unknown sub-function\n");
    }
}

// Success means only that the frame was stored; the host is not called until msgsnd_end.
dxs_frame* msgsnd_new(dxs_call& c)
{
    if (dxs_frame* f = append(c, true))
        return f;
    return answer(c, 0, 0);
}

dxs_frame* msgsnd_ext(dxs_call& c)
{
    if (dxs_frame* f = append(c, false))
        return f;
    return answer(c, 0, 0);
}

// The last frame carries text too, so it is added before sending. If the frames held less than the
// first one announced, send_record refuses the record with E2BIG.
dxs_frame* msgsnd_end(dxs_call& c)
{
    if (dxs_frame* f = append(c, false))
        return f;
    std::vector<std::uint8_t> record;
    // Taking the bytes out first leaves the buffer ready for a new message whether or not the send
    // succeeds.
    record.swap(building);
    building_active = false;
    return send_record(c, record);
}

void dxs_install_ipc_handlers()
{
    dxs_set_handler(DXS_H_IPC, dxs_ipc);
    dxs_set_handler(DXS_H_MSGSND_NEW, msgsnd_new);
    dxs_set_handler(DXS_H_MSGSND_EXT, msgsnd_ext);
    dxs_set_handler(DXS_H_MSGSND_END, msgsnd_end);
}

// Forgets translated ids and any half-built message. The host's queues and sets stay, but ids of
// 0x8000 and up that the guest still holds no longer resolve.
void dxs_ipc_reset()
{
    ids.clear();
    building.clear();
    building_active = false;
    building_size = 0;
}
