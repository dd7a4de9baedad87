// Opening the disk server's devices and images: the read-only fallback,
// range locks, geometry and partitions; removable media and their release.
#include "bridge/alarm.h"
#include "bridge/bxp.h"
#include "bridge/bxp_log.h"
#include "bridge/disk.h"
#include "fileserver/vfile.h"
#include "host/disk/disk_ioctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Opens the devices and images of the drive table, finds each drive's geometry and byte range, and
// closes them again. dosfs_initdev leads the work: it opens the path, has dosfs_resetdev read the
// layout, and only then calls dosfs_lock, since the locked range is the offset and size held in
// the entry. The open state lives in d_fd, d_flags and d_init_status, and desc_used must change
// with each open and close. Removable drives add change detection and a timed release that closes
// descriptors but keeps the entries.
constexpr off_t CD_DESCRIPTOR = 32768;
constexpr std::size_t CD_DESCRIPTOR_SIZE = 2048;
// A chain of extended boot records longer than this is taken as a loop.
constexpr int EBR_CHAIN_MAX = 128;

// True while no release is due. The catchers test it, so an alarm that still arrives after
// dosfs_release_cancel closes nothing.
bool floppy_release_cancelled = true, cd_release_cancelled = true;

// Repeats only after EINTR. A short count is returned as it is, so callers compare it with the
// length they need.
ssize_t pread_full(int fd, void* buf, std::size_t len, off_t at)
{
    ssize_t n;
    while ((n = pread(fd, buf, len, at)) < 0 && errno == EINTR) {
    }
    return n;
}

int open_retry(const char* path, int flags)
{
    int fd;
    while ((fd = host::disk_open(path, flags | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd;
}

void examine(dosfs_dev* e)
{
    if (!(e->d_flags & DF_VIRTFLOP) || (e->d_flags & DF_EXAMINED))
        return;
    struct stat st;
    if (stat(e->d_name.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        e->d_flags |= DF_PHYSFLOPPY | DF_DEVICE;
    e->d_flags |= DF_EXAMINED;
}

// Clearing DF_READONLY lets the next open try for writing again, unless DF_FORCEDRO holds it.
// Unlike dosfs_closedev this leaves d_init_status alone, so the failure status set by
// dosfs_initdev survives.
void drop_fd(dosfs_dev* e)
{
    close(e->d_fd);
    e->d_fd = -1;
    --desc_used;
    if (!(e->d_flags & DF_FORCEDRO))
        e->d_flags &= ~DF_READONLY;
}

bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           sa.st_rdev == sb.st_rdev;
}

// Ranges are half open and size 0 reaches to the end of the file: offset 0 with size 512 does not
// overlap offset 512 with size 0, because 512 < 512 fails.
bool overlaps(const dosfs_dev& a, const dosfs_dev& b)
{
    std::uint64_t a_end = a.size ? a.offset + a.size : UINT64_MAX;
    std::uint64_t b_end = b.size ? b.offset + b.size : UINT64_MAX;
    return a.offset < b_end && b.offset < a_end;
}

template <class F> void for_each_entry(F f)
{
    for (auto& e : dosfs_devs)
        f(e);
    f(dosfs_boot_dev);
    f(dosfs_hd0_dev);
}

int set_lock(int fd, short type, std::uint64_t start, std::uint64_t len)
{
    // Zeroed as a whole, because Linux refuses an F_OFD_SETLK request whose l_pid is not 0. A
    // length of 0 locks to the end of the file, however far it grows.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    int r;
    while ((r = fcntl(fd, F_OFD_SETLK, &fl)) < 0 && errno == EINTR) {
    }
    return r;
}

// Locks are per open file description, so two open drives of this session on
// one range would refuse each other a write lock. A write lock refused so
// takes over the range: the session's other drives there give up their own
// read locks, covered by it, and take them back when it is closed.
bool lend_peer_locks(dosfs_dev* e)
{
    bool any = false;
    for_each_entry([&](dosfs_dev& p) {
        if (&p != e && p.d_fd >= 0 && !p.locks_lent && overlaps(p, *e) && same_file(p.d_fd, e->d_fd)) {
            set_lock(p.d_fd, F_UNLCK, p.offset, p.size);
            p.locks_lent = true;
            any = true;
        }
    });
    return any;
}

void restore_peer_locks(dosfs_dev* e)
{
    if (!(e->d_flags & DF_WRLOCKED))
        return;
    for_each_entry([&](dosfs_dev& p) {
        if (&p != e && p.d_fd >= 0 && p.locks_lent && same_file(p.d_fd, e->d_fd)) {
            p.locks_lent = false;
            set_lock(p.d_fd, F_RDLCK, p.offset, p.size);
        }
    });
}

} // namespace

std::uint16_t bpb_get16(const std::uint8_t* f) { return static_cast<std::uint16_t>(f[0] | (f[1] << 8)); }
std::uint32_t bpb_get32(const std::uint8_t* f)
{
    // Widened before shifting: a top byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    return static_cast<std::uint32_t>(f[0]) | (static_cast<std::uint32_t>(f[1]) << 8) |
           (static_cast<std::uint32_t>(f[2]) << 16) | (static_cast<std::uint32_t>(f[3]) << 24);
}

void dosfs_reset_hook() {}

off_t dosfs_seek_sector(int fd, std::uint64_t sector)
{
    return lseek(fd, static_cast<off_t>(sector * 512), SEEK_SET);
}

void dosfs_closedev(dosfs_dev* e)
{
    if (e->d_fd < 0)
        return;
    restore_peer_locks(e);
    close(e->d_fd);
    e->d_init_status = 0;
    e->d_fd = -1;
    e->locks_lent = false;
    --desc_used;
    if (!(e->d_flags & DF_FORCEDRO))
        e->d_flags &= ~DF_READONLY;
}

// Locks the drive's range, for reading with mode 0 and for writing otherwise. Returns 0 when
// locked, 1 when refused. After a refusal mode 2 leaves the descriptor open for the caller to
// close; in the other modes it is closed already.
int dosfs_lock(dosfs_dev* e, int mode)
{
    short type = mode == 0 ? F_RDLCK : F_WRLCK;
    int r = set_lock(e->d_fd, type, e->offset, e->size);
    if (r < 0 && type == F_WRLCK && (errno == EAGAIN || errno == EACCES) && lend_peer_locks(e))
        r = set_lock(e->d_fd, type, e->offset, e->size);
    if (r == 0) {
        if (mode != 0)
            e->d_flags |= DF_WRLOCKED;
        return 0;
    }
    BXP_LOG(0x4000, "dosfs_lock: %s refused: %s\n", e->d_name.c_str(), std::strerror(errno));
    if (mode == 2)
        return 1;
    restore_peer_locks(e);
    drop_fd(e);
    return 1;
}

int dosfs_get_phys_params(dosfs_dev* e)
{
    host::disk_params p;
    if (host::disk_getparms(e->d_fd, &p) != 0)
        return 1;
    e->d_nheads = static_cast<std::uint16_t>(p.heads);
    e->d_ncylinders = static_cast<std::uint16_t>(p.cylinders);
    e->d_sec_per_trk = static_cast<std::uint16_t>(p.sectors);
    return 0;
}

// Accepts a sector that opens like a FAT boot sector, with a short jump and a NOP, and changes the
// entry only on success. A 1.44 MB floppy has 2880 sectors, 2 heads and 18 sectors per track: 2880
// / 36 = 80 cylinders.
static bool bpb_geometry(const std::uint8_t* s, dosfs_dev* e)
{
    if (s[0] != 0xEB || s[2] != 0x90)
        return false;
    std::uint16_t spt = bpb_get16(s + 0x18), heads = bpb_get16(s + 0x1A);
    if (spt == 0 || heads == 0)
        return false;
    std::uint32_t total = bpb_get16(s + 0x13);
    if (total == 0)
        total = bpb_get32(s + 0x20);
    e->d_nheads = heads;
    e->d_sec_per_trk = spt;
    std::uint32_t cyl = total / (std::uint32_t{heads} * spt);
    e->d_ncylinders = static_cast<std::uint16_t>(cyl > 0xFFFF ? 0xFFFF : cyl);
    return true;
}

// Finds partition d_part. Below 2 it is a FAT partition listed in the first sector; from 2 on it
// is a logical drive in the extended chain, so 2 follows one link and 3 follows two. After a
// failure offset may already have moved, so the entry's range must not be used.
int dosfs_ext(const std::uint8_t* mbr, dosfs_dev* e)
{
    std::uint8_t sector[512];
    std::memcpy(sector, mbr, sizeof sector);
    e->offset = 0;
    std::uint64_t ext_base = 0;
    if (e->d_part >= 2) {
        for (int k = 1;; ++k) {
            if (k > EBR_CHAIN_MAX || sector[510] != 0x55 || sector[511] != 0xAA)
                return 1;
            const std::uint8_t* link = nullptr;
            for (int i = 0; i < 4; ++i)
                if (sector[0x1BE + 16 * i + 4] == 5) {
                    link = sector + 0x1BE + 16 * i;
                    break;
                }
            if (!link)
                return 1;
            std::uint64_t start = std::uint64_t{bpb_get32(link + 8)} * 512;
            // The first link counts from the start of the disk, later ones from the start of the
            // extended partition: with that at sector 2048, a second link of 4096 leads to sector
            // 6144.
            std::uint64_t at = k == 1 ? start : ext_base + start;
            if (k == 1)
                ext_base = start;
            e->offset = at;
            if (pread_full(e->d_fd, sector, 512, static_cast<off_t>(at)) != 512)
                return 1;
            if (k + 1 >= e->d_part)
                break;
        }
        if (sector[510] != 0x55 || sector[511] != 0xAA)
            return 1;
    }
    const std::uint8_t* part = nullptr;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t sys = sector[0x1BE + 16 * i + 4];
        if (sys == 1 || sys == 4 || sys == 6) {
            part = sector + 0x1BE + 16 * i;
            break;
        }
    }
    if (!part)
        return 1;
    // The start counts from the sector that holds this table: a boot record at sector 2048 and a
    // start of 63 give 2111 * 512 = 1080832.
    e->offset += std::uint64_t{bpb_get32(part + 8)} * 512;
    e->size = std::uint64_t{bpb_get32(part + 12)} * 512;
    std::uint8_t boot[512];
    if (pread_full(e->d_fd, boot, 512, static_cast<off_t>(e->offset)) != 512)
        return 1;
    return bpb_geometry(boot, e) ? 0 : 1;
}

// Works out the layout of an open drive and returns 0 if it found one. The order of the tests
// matters: FAT boot sectors usually end in 0x55 0xAA too, so testing that mark before the BPB
// would search a plain floppy image for partitions. HD_FULL comes before both, which keeps a whole
// disk at offset 0 whatever its first sector holds.
int dosfs_resetdev(dosfs_dev* e)
{
    if (e->d_flags & DF_CDROM) {
        check_cdrom_disk_label(e);
        return 0;
    }
    std::uint8_t s[512];
    if (pread_full(e->d_fd, s, 512, 0) != 512)
        return 1;
    bool phys = e->d_flags & DF_PHYSFLOPPY;
    int result;
    if (e->d_flags & HD_FULL) {
        e->offset = 0;
        result = 0;
    } else if (bpb_get16(s) == 0xDE10) {
        e->d_nheads = bpb_get16(s + 2);
        e->d_sec_per_trk = bpb_get16(s + 4);
        e->d_ncylinders = bpb_get16(s + 6);
        e->offset = bpb_get32(s + 8);
        result = 0;
    } else if (bpb_geometry(s, e)) {
        e->offset = 0;
        result = 0;
    } else if (s[510] == 0x55 && s[511] == 0xAA) {
        result = dosfs_ext(s, e);
        if (result != 0)
            return result;
    } else if (phys && dosfs_get_phys_params(e) == 0) {
        e->offset = 0;
        return 0;
    } else if (is_cdrom(e->d_fd)) {
        // DF_FORCEDRO keeps DF_READONLY from being cleared when the drive is closed.
        e->d_flags |= DF_CDROM | DF_DEVICE | DF_FORCEDRO | DF_READONLY;
        check_cdrom_disk_label(e);
        return 0;
    } else {
        // The geometry of a 1.44 MB floppy (2 * 18 * 80 = 2880 sectors) stays in the entry, but
        // the result is a failure, on which dosfs_initdev closes the drive.
        e->d_nheads = 2;
        e->d_sec_per_trk = 18;
        e->d_ncylinders = 80;
        e->offset = 0;
        result = 1;
    }
    if (phys)
        dosfs_reset_hook();
    return result;
}

// Returns 0 with the drive open and locked, otherwise 1. With reset 0 the layout is not read, and
// the lock uses the offset and size already in the entry.
int dosfs_initdev(dosfs_dev* e, int reset)
{
    std::int64_t now = dosfs_now();
    // Keeps a failed CD drive from being tried again too soon. With a retry time of 5 and a last
    // access at 100, a call at 103 fails at once and one at 106 goes on.
    if ((e->d_flags & DF_CDROM) && dosfs_cd_retry_seconds != 0 && e->d_init_status != 0 && e->d_last_access != 0 &&
        now - e->d_last_access <= static_cast<std::int64_t>(dosfs_cd_retry_seconds))
        return 1;
    e->d_init_status = DOSFS_NOT_READY;
    if (!e->has_name || e->d_name.empty())
        return 1;
    e->d_next_pos = -1;
    e->d_flags &= ~(DF_WRLOCKED | DF_UNASSIGNED | DF_CDCHANGED);
    if (e->d_flags & DF_CDROM)
        e->d_flags |= DF_DEVICE | DF_FORCEDRO | DF_READONLY;
    examine(e);
    bool phys = e->d_flags & DF_PHYSFLOPPY;
    bool excl = e->d_flags & DF_EXCLUSIVE;
    // An exclusive drive is opened for writing even when marked read-only, because a write lock
    // needs a descriptor open for writing. For the same reason it gets no read-only fallback
    // below.
    int mode = ((e->d_flags & DF_READONLY) && !excl) ? O_RDONLY : O_RDWR;
    if (excl || phys)
        mode |= O_EXCL;
    const char* path = e->d_name.c_str();

    if (phys && !(e->d_flags & DF_CHANGELINE)) {
        int probe = open_retry(path, O_RDONLY);
        if (probe < 0) {
            e->d_errno = errno;
            if (errno == ENXIO)
                e->d_init_status = DOSFS_GENERAL_FAILURE;
            return 1;
        }
        close(probe);
    }

    bool swapped = false;
    int fd;
    for (;;) {
        fd = open_retry(path, mode);
        if (fd >= 0) {
            e->d_errno = 0;
            break;
        }
        int err = errno;
        e->d_errno = err;
        if (e->d_flags & DF_CDROM)
            e->d_last_access = now;
        if (err == EROFS || err == EACCES || err == ENODEV) {
            if ((mode & O_ACCMODE) != O_RDWR || excl)
                return 1;
            fd = open_retry(path, O_RDONLY | (phys ? O_EXCL : 0));
            if (fd < 0) {
                e->d_errno = errno;
                if (errno == ENXIO)
                    e->d_init_status = DOSFS_GENERAL_FAILURE;
                return 1;
            }
            e->d_flags |= DF_READONLY;
            e->d_errno = 0;
            break;
        }
        if (err == ENOENT) {
            if ((e->d_flags & DF_VIRTFLOP) && !phys)
                e->d_init_status = DOSFS_GENERAL_FAILURE;
            return 1;
        }
        if (err == ENXIO) {
            e->d_init_status = DOSFS_GENERAL_FAILURE;
            return 1;
        }
        // Out of descriptors: one open file is swapped out and the open tried again. swapped
        // allows this once, so the loop ends even if the shortage lasts.
        if ((err == ENFILE || err == EMFILE) && !swapped) {
            swapped = true;
            int victim = oldest_swappable(-1);
            if (victim >= 0 && swap_out(victim) == 0)
                continue;
        }
        return 1;
    }
    e->d_fd = fd;
    ++desc_used;
    e->d_last_access = now;
    // Must come before the lock, which needs the offset and size found here. dosfs_closedev sets
    // d_init_status to 0, so the error code is stored after it.
    if (reset && dosfs_resetdev(e) != 0) {
        dosfs_closedev(e);
        e->d_init_status = DOSFS_ADDRESS_MARK_NOT_FOUND;
        return 1;
    }
    if (dosfs_lock(e, excl ? 2 : 0) == 0) {
        e->d_init_status = 0;
        return 0;
    }
    if (e->d_fd >= 0)
        dosfs_closedev(e);
    // A drive whose range cannot be locked is removed from the table. The boot and hd0 entries lie
    // outside dosfs_devs and match no index.
    for (int i = 0; i < 26; ++i)
        if (e == &dosfs_devs[i])
            dosfs_clear_drive(i);
    return 1;
}

// ---- removable media ------------------------------------------------------------------------

bool is_cdrom(int fd)
{
    // 80 bytes cover both layouts, ISO 9660 with its mark at offset 1 and High Sierra at offset 9:
    // the later label starts at 48 and has 32 characters.
    std::uint8_t d[80];
    if (pread_full(fd, d, sizeof d, CD_DESCRIPTOR) != static_cast<ssize_t>(sizeof d))
        return false;
    if (std::memcmp(d + 1, "CD001", 5) == 0) {
        BXP_LOG(0x4000, "is_cdrom: label %.32s\n", reinterpret_cast<const char*>(d + 40));
        return true;
    }
    if (std::memcmp(d + 9, "CDROM", 5) == 0) {
        BXP_LOG(0x4000, "is_cdrom: label %.32s\n", reinterpret_cast<const char*>(d + 48));
        return true;
    }
    return false;
}

// Compares the whole descriptor, so discs with equal titles can still be told apart. An unreadable
// disc clears the copy, so the next one read counts as changed, even if it is the same disc.
void check_cdrom_disk_label(dosfs_dev* e)
{
    std::string buf(CD_DESCRIPTOR_SIZE, '\0');
    ssize_t n = pread_full(e->d_fd, buf.data(), buf.size(), CD_DESCRIPTOR);
    if (n == static_cast<ssize_t>(CD_DESCRIPTOR_SIZE)) {
        if (!e->d_cdlabel.empty() && e->d_cdlabel == buf)
            return;
        e->d_cdlabel = std::move(buf);
    } else {
        e->d_cdlabel.clear();
    }
    e->d_flags |= DF_CDCHANGED;
    e->d_flags &= ~DISKCHG_DONE;
}

// Reports a change once: DISKCHG_DONE silences it until check_cdrom_disk_label records another.
// Returns 1 when r holds the disk-change status.
int dosfs_check_cdrom_change(dosfs_dev* e, dosfs_req* r)
{
    if ((e->d_flags & DF_CDROM) && (e->d_flags & DF_CDCHANGED) && !(e->d_flags & DISKCHG_DONE)) {
        r->ah = 6;
        r->status = DOSFS_E_DISK_CHG;
        e->d_last_status = DOSFS_E_DISK_CHG;
        e->d_flags |= DISKCHG_DONE;
        return 1;
    }
    return 0;
}

int dosfs_get_flopstat(int fd, std::uint8_t* changed, std::uint8_t* status)
{
    std::uint8_t s = 0, c = 0;
    int r = host::disk_getflopstat(fd, &s, &c);
    if (r == 0) {
        *changed = c;
        *status = s;
    }
    return r;
}

// Returns 1 when the disk must be taken as changed. With a change line the drive itself is asked,
// and a change reopens it so that the layout is read anew; the result is 1 even if that reopening
// fails.
int dosfs_check_phys_changed_disk(dosfs_dev* e, bool was_closed)
{
    if (e->d_flags & DF_CHANGELINE) {
        if (was_closed)
            return 1;
        std::uint8_t changed = 0, status = 0;
        if (e->d_fd >= 0 && dosfs_get_flopstat(e->d_fd, &changed, &status) == 0 && changed) {
            e->d_format_keep_open = 0;
            dosfs_closedev(e);
            dosfs_initdev(e, 1);
            return 1;
        }
        return 0;
    }
    // Without a change line only time can tell: after an access at 100, a call at 102 returns 0
    // and one at 103 returns 1. The old time is saved because the next line overwrites it.
    std::int64_t former = e->d_last_access;
    e->d_last_access = dosfs_now();
    if (was_closed)
        return 1;
    return e->d_last_access - former >= 3 ? 1 : 0;
}

void dosfs_release_cancel(std::uint32_t kind)
{
    if ((kind & DF_PHYSFLOPPY) && !floppy_release_cancelled && dosfs_floppy_release_seconds >= 1) {
        floppy_release_cancelled = true;
        klv_snooze(-SNOOZE_FLOPPY, 0, nullptr, nullptr);
    }
    if ((kind & DF_CDROM) && !cd_release_cancelled && dosfs_cd_release_seconds >= 1) {
        cd_release_cancelled = true;
        klv_snooze(-SNOOZE_CDROM, 0, nullptr, nullptr);
    }
}

// Sets an alarm only for a kind that has an open device in dosfs_devs and a release time of at
// least 1 second; a time of 0 turns the release off.
void dosfs_auto_release_schedule(std::uint32_t kind)
{
    bool floppies = (kind & DF_PHYSFLOPPY) && dosfs_floppy_release_seconds >= 1;
    bool cds = (kind & DF_CDROM) && dosfs_cd_release_seconds >= 1;
    if (!floppies && !cds)
        return;
    bool open_floppy = false, open_cd = false;
    for (auto& e : dosfs_devs) {
        if (e.d_fd < 0 || !(e.d_flags & DF_DEVICE))
            continue;
        if (floppies && (e.d_flags & DF_PHYSFLOPPY))
            open_floppy = true;
        if (cds && (e.d_flags & DF_CDROM))
            open_cd = true;
    }
    if (open_floppy) {
        floppy_release_cancelled = false;
        klv_snooze(-SNOOZE_FLOPPY, static_cast<int>(dosfs_floppy_release_seconds), dosfs_floppy_release_catcher, nullptr);
    }
    if (open_cd) {
        cd_release_cancelled = false;
        klv_snooze(-SNOOZE_CDROM, static_cast<int>(dosfs_cd_release_seconds), dosfs_cd_release_catcher, nullptr);
    }
}

void dosfs_floppy_release_catcher(int)
{
    if (!floppy_release_cancelled)
        dosfs_release_catcher(DF_PHYSFLOPPY);
}

void dosfs_cd_release_catcher(int)
{
    if (!cd_release_cancelled)
        dosfs_release_catcher(DF_CDROM);
}

// Drives with d_format_keep_open at 1 stay open. The others keep their name and geometry, so
// dosfs_initdev can open them again.
void dosfs_release_catcher(std::uint32_t kind)
{
    for (auto& e : dosfs_devs)
        if (e.d_fd >= 0 && (e.d_flags & kind) && e.d_format_keep_open != 1)
            dosfs_closedev(&e);
}
