// The disk server's requests: sector reads and writes, formatting, drive
// status and parameters, for the partition and the floppy drivers.
#include "bridge/bxp.h"
#include "bridge/bxp_log.h"
#include "bridge/disk.h"
#include "bridge/guest_view.h"
#include "fileserver/vfile.h"
#include "host/disk/disk_ioctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Up to this sector do_read and do_write get relsec * 512 plus the drive's offset; beyond it the
// sum is made in whole sectors first and the cached file position is dropped. The limit itself is
// 0x3C0000 * 512 = 0x78000000 bytes, just below 2 GiB.
constexpr std::uint32_t RELSEC_32BIT_MAX = 0x3C0000;

// Target of verify reads, so that checking a track leaves guest memory alone. It grows to the
// largest verify seen and is kept between requests; a non-image drive's verify at another cylinder
// or head than 0/0 releases it.
std::vector<std::uint8_t> verify_buf;

// The row number is the value dosfs_media_type returns, so rows and that function must change
// together. SET_MEDIA copies one whole row into guest memory.
const std::uint8_t media_table[6][MEDIA_ENTRY_SIZE] = {
    {0xDF, 0x02, 0x25, 0x02, 0x08, 0x2A, 0xFF, 0x50, 0xF6, 0x0F, 0x0F, 0x27, 0x40},
    {0xDF, 0x02, 0x25, 0x02, 0x09, 0x2A, 0xFF, 0x50, 0xF6, 0x0F, 0x0F, 0x27, 0x40},
    {0xDF, 0x02, 0x25, 0x02, 0x0F, 0x1B, 0xFF, 0x54, 0xF6, 0x0F, 0x0F, 0x4F, 0x00},
    {0xDF, 0x02, 0x25, 0x02, 0x09, 0x2A, 0xFF, 0x50, 0xF6, 0x0F, 0x0F, 0x4F, 0x80},
    {0xAF, 0x02, 0x25, 0x02, 0x12, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x0F, 0x4F, 0x00},
    {0xAF, 0x02, 0x25, 0x02, 0x24, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x0F, 0x4F, 0x00},
};

// Where a request's data lies: guest memory at a linear address, or the
// regions of an EDDS. An EDDS in the packet is read where it lies (the
// server's own buffer); one in guest memory is copied first, so the guest
// cannot change it between the checks and the transfer.
struct transfer {
    bool edds = false;
    // False when no usable list was located; spans() then refuses the transfer before a descriptor
    // is touched.
    bool present = false;
    std::uint32_t linear = 0;
    // Points into the request packet or into list_bytes below. A copied transfer would still point
    // into the source's vector, so it is passed by reference.
    const std::uint8_t* list_data = nullptr;
    std::vector<std::uint8_t> list_bytes;
    edds_ref list;

    // Copies the region out with memcpy because the list may start at any byte offset. Regions
    // follow the header at 8 bytes each, so region 2 begins 16 bytes after the header. The index
    // is not checked here; callers stay below list.used.
    edds_region region(int i) const
    {
        edds_region r;
        std::memcpy(&r, list_data + list.off + sizeof(edds_header) + 8u * i, sizeof r);
        return r;
    }
    // The host spans of the first `bytes` bytes; false when any lies outside guest memory.
    bool spans(std::size_t bytes, std::vector<iovec>& out) const
    {
        out.clear();
        if (!present)
            return false;
        if (!edds) {
            // A flat buffer must lie in guest memory as one piece. A zero-byte request passes even
            // with a null pointer and yields one empty span.
            std::uint8_t* p = guest_mem.at(linear, bytes);
            if (!p && bytes)
                return false;
            out.push_back({p, bytes});
            return true;
        }
        std::uint64_t total;
        // A list that describes fewer bytes than the request wants is refused as a whole, so the
        // loop below ends with nothing left over.
        if (!edds_extent(list_data, list, &total) || total < bytes)
            return false;
        std::size_t left = bytes;
        // The last region is cut to what is still needed: for 1536 bytes over regions of 1024 and
        // 1024, the spans are 1024 and 512, and later regions are ignored.
        for (int i = 0; i < list.used && left; ++i) {
            edds_region r = region(i);
            std::size_t n = std::min<std::size_t>(r.edp_size, left);
            out.push_back({guest_mem.at(r.edp_paddr, n), n});
            left -= n;
        }
        return true;
    }
    // Reports to guest_mem the ranges that a disk read changed. It walks the regions with the same
    // cutting as spans(), so both must agree on which bytes a request covers.
    void note_written(std::size_t bytes) const
    {
        if (!edds) {
            guest_mem.note_written(linear, bytes);
            return;
        }
        // In batches, so that the ranges are recorded under one lock each.
        host::GuestRange batch[32];
        std::size_t in = 0, left = bytes;
        for (int i = 0; i < list.used && left; ++i) {
            edds_region r = region(i);
            std::size_t n = std::min<std::size_t>(r.edp_size, left);
            batch[in++] = {r.edp_paddr, static_cast<std::uint32_t>(n)};
            left -= n;
            if (in == std::size(batch)) {
                guest_mem.note_written(batch, in);
                in = 0;
            }
        }
        // Sends the remainder; after an exact multiple of 32 regions this is an empty batch.
        guest_mem.note_written(batch, in);
    }
};

// The vectors of the request in progress (the server serves one at a time):
// kept from one request to the next so that a transfer allocates nothing.
std::vector<iovec>& request_iov()
{
    static std::vector<iovec> v;
    return v;
}

// Uses the list in place. The packet must outlive the transfer, since list_data points straight
// into it.
bool from_packet(transfer& t, const std::uint8_t* pkt, std::size_t off, std::size_t len)
{
    t.edds = true;
    t.list_data = pkt;
    t.present = edds_locate(pkt, len, off, &t.list);
    return t.present;
}

bool from_guest(transfer& t, std::uint32_t linear)
{
    t.edds = true;
    edds_header h;
    // The header is read first because the length of the list depends on its count of used
    // regions. The copy made below is then located with that same length, so a count changed in
    // the meantime cannot lead past the copied bytes.
    if (!guest_mem.read(linear, &h, sizeof h))
        return false;
    std::size_t len = edds_size(h.ed_num_used);
    const std::uint8_t* p = guest_mem.at(linear, len);
    if (!p)
        return false;
    t.list_bytes.assign(p, p + len);
    t.list_data = t.list_bytes.data();
    t.present = edds_locate(t.list_data, len, 0, &t.list);
    return t.present;
}

std::uint32_t linear_of(std::uint32_t address)
{
    // Segment times 16 plus offset: 0x12340010 gives 0x12340 + 0x10 = 0x12350.
    std::uint32_t l = (address >> 16) * 16 + (address & 0xFFFF);
    if (l > 0x100000) {
        // Compares two 15-byte samples exactly 1 MB apart. If they differ, the memory above 1 MB
        // is distinct from low memory and the address stands; if they are equal, or either cannot
        // be reached, 0x10000 is added.
        const std::uint8_t* low = guest_mem.at(0x80, 15);
        const std::uint8_t* high = guest_mem.at(0x100080, 15);
        if (!(low && high && std::memcmp(low, high, 15) != 0))
            l += 0x10000;
    }
    return l;
}

bool is_image_floppy(const dosfs_dev* e) { return (e->d_flags & DF_VIRTFLOP) && !(e->d_flags & DF_PHYSFLOPPY); }
bool is_phys(const dosfs_dev* e) { return (e->d_flags & DF_VIRTFLOP) && (e->d_flags & DF_PHYSFLOPPY); }

// Selects which device node the drive uses. A different name closes the descriptor first, so the
// next open_for reopens under the new name; the same name keeps the descriptor and its position.
void use_name(dosfs_dev* e, const std::string& name, bool formatdev)
{
    if (e->d_name != name) {
        dosfs_closedev(e);
        e->d_name = name;
        e->has_name = true;
    }
    if (formatdev)
        e->d_flags |= DF_FORMATDEV;
    else
        e->d_flags &= ~DF_FORMATDEV;
}

// Positions the device at `pos`; false when that fails.
bool position(dosfs_dev* e, std::uint64_t pos)
{
    bool wide = pos > 0xFFFFFFFFull;
    // The cached position is taken and cleared before anything else. The transfer that follows
    // moves the file offset, and do_read and do_write store a new value only after a complete
    // transfer, so a failed or short one forces a real seek next time.
    std::int64_t cached = e->d_next_pos;
    e->d_next_pos = -1;
    if (!wide && cached >= 0 && static_cast<std::uint64_t>(cached) == pos)
        return true;
    off_t r = wide ? dosfs_seek_sector(e->d_fd, pos / 512) : lseek(e->d_fd, static_cast<off_t>(pos), SEEK_SET);
    return r >= 0;
}

// The drive's own bytes from `pos`, at most `bytes`: a partition or the
// hard disk's fixed extent never reaches past its end.
bool bounded(const dosfs_dev* e, std::uint64_t pos, std::size_t* bytes)
{
    // A size of zero means that no end is known, and the request is left as it is.
    if (e->size == 0)
        return true;
    std::uint64_t end = e->offset + e->size;
    // With offset 512 and size 1024 the end is 1536: a request for 1024 bytes at 1024 is cut to
    // 512, and one at 1536 fails.
    if (pos >= end)
        return false;
    *bytes = static_cast<std::size_t>(std::min<std::uint64_t>(*bytes, end - pos));
    return true;
}

// Reports a changed physical disk once. The first request after the change fails with code 6 and
// sets DISKCHG_DONE; the retry finds the flag set, clears it and goes through, so a later change
// can be reported again.
bool change_reported(dosfs_req* r, dosfs_dev* e, bool was_closed)
{
    if (is_phys(e)) {
        if (dosfs_check_phys_changed_disk(e, was_closed) && !(e->d_flags & DISKCHG_DONE)) {
            e->d_flags |= DISKCHG_DONE;
            r->ah = 6;
            r->status = DOSFS_E_DISK_CHG;
            return true;
        }
        e->d_flags &= ~DISKCHG_DONE;
    }
    return false;
}

// Reads into the request's spans and leaves count and status in the request. The change checks
// come first, so that data from a new disk is not delivered before the guest has been told.
// Missing bytes at the end of the drive are filled with zeros.
void do_read(dosfs_req* r, dosfs_dev* e, const transfer& t, std::uint64_t pos, std::size_t bytes, bool was_closed,
             bool verify)
{
    r->count = 0;
    if (change_reported(r, e, was_closed) || dosfs_check_cdrom_change(e, r))
        return;
    std::vector<iovec>& iov = request_iov();
    if (!t.spans(bytes, iov)) {
        r->status = DOSFS_SECTOR_NOT_FOUND;
        return;
    }
    std::size_t avail = bytes;
    if (!bounded(e, pos, &avail) || !position(e, pos)) {
        r->status = DOSFS_SECTOR_NOT_FOUND;
        return;
    }
    // Only the drive's own bytes are read; the rest counts as past the end.
    std::size_t nparts = 0, left = avail, last_len = 0;
    while (nparts < iov.size() && left) {
        last_len = std::min(iov[nparts].iov_len, left);
        left -= last_len;
        ++nparts;
    }
    std::size_t full_last = nparts ? iov[nparts - 1].iov_len : 0;
    if (nparts)
        iov[nparts - 1].iov_len = last_len;
    // Files and hard disks get a second try after an explicit seek; physical floppies and CD-ROMs
    // report the first error.
    bool retry = !is_phys(e) && !(e->d_flags & DF_CDROM);
    ssize_t got = 0;
    if (nparts) {
        while ((got = readv(e->d_fd, iov.data(), static_cast<int>(nparts))) < 0 && errno == EINTR) {
        }
        if (got < 0 && retry) {
            if (lseek(e->d_fd, static_cast<off_t>(pos), SEEK_SET) >= 0)
                while ((got = readv(e->d_fd, iov.data(), static_cast<int>(nparts))) < 0 && errno == EINTR) {
                }
        }
        iov[nparts - 1].iov_len = full_last;
    }
    if (got < 0) {
        if (verify)
            r->status = DOSFS_ADDRESS_MARK_NOT_FOUND;
        else if (e->d_flags & DF_CDROM) {
            // Closing the drive makes the next request open it again, by which time a disc may be
            // present.
            dosfs_closedev(e);
            r->status = DOSFS_NOT_READY;
        } else
            r->status = DOSFS_SECTOR_NOT_FOUND;
        return;
    }
    std::size_t n = static_cast<std::size_t>(got);
    // The full length is reported, not just the bytes read, since the zero fill below also writes
    // to guest memory.
    t.note_written(bytes);
    r->count = static_cast<std::uint16_t>(n / 512);
    // On a physical drive without a change line, a read that ends inside a sector is an error;
    // count still tells how many whole sectors arrived.
    if (n % 512 && is_phys(e) && !(e->d_flags & DF_CHANGELINE)) {
        r->status = DOSFS_SECTOR_NOT_FOUND;
        return;
    }
    if (n < bytes) {
        // Skips the bytes that were read and clears the rest. With 700 bytes read into spans of
        // 512, 512 and 1024, the first is passed, the second is cleared from byte 188 and the
        // third entirely.
        std::size_t skip = n;
        for (const iovec& v : iov) {
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            std::memset(static_cast<std::uint8_t*>(v.iov_base) + skip, 0, v.iov_len - skip);
            skip = 0;
        }
        // One sector more than the whole ones read is reported: 700 bytes of 2048 give a count of
        // 2, and a read at the end of an image that got nothing gives 1.
        ++r->count;
    } else if (pos <= 0xFFFFFFFFull) {
        // Stored after a full read alone, when the file offset is known to be exactly here;
        // position() can then skip the seek of a sequential read.
        e->d_next_pos = static_cast<std::int64_t>(pos + bytes);
    }
    r->status = DOSFS_SUCCESS;
}

// Writes the request's spans. Unlike a read, a write that would cross the end of the drive is
// refused whole and nothing is written. The write lock must be held before the first byte goes
// out.
void do_write(dosfs_req* r, dosfs_dev* e, const transfer& t, std::uint64_t pos, std::size_t bytes, bool was_closed)
{
    r->count = 0;
    if (change_reported(r, e, was_closed))
        return;
    // A physical drive without a change line that was opened read-only is closed and set up once
    // more before the read-only test below, unless DF_FORCEDRO pins it. The disk in it may differ
    // from the one that was there when it was opened.
    if (is_phys(e) && (e->d_flags & DF_READONLY) && !(e->d_flags & DF_FORCEDRO) && !(e->d_flags & DF_CHANGELINE)) {
        dosfs_closedev(e);
        if (dosfs_initdev(e, 1) != 0) {
            r->status = static_cast<std::int16_t>(e->d_init_status);
            return;
        }
    }
    if (e->d_flags & DF_READONLY) {
        // With DF_FAKEHD the guest sees success, yet nothing is written and count stays 0.
        r->status = (e->d_flags & DF_FAKEHD) ? DOSFS_SUCCESS : DOSFS_READ_ONLY;
        return;
    }
    // The lock is taken at the first write and DF_WRLOCKED spares later writes the call. A drive
    // that cannot be locked looks read-only to the guest.
    if (!(e->d_flags & DF_WRLOCKED) && dosfs_lock(e, 2) != 0) {
        r->status = DOSFS_READ_ONLY;
        return;
    }
    std::vector<iovec>& iov = request_iov();
    if (!t.spans(bytes, iov)) {
        r->status = DOSFS_SECTOR_NOT_FOUND;
        return;
    }
    std::size_t avail = bytes;
    if (!bounded(e, pos, &avail) || avail < bytes) {
        r->status = DOSFS_SECTOR_NOT_FOUND;
        return;
    }
    if (!position(e, pos)) {
        r->status = DOSFS_READ_ONLY;
        return;
    }
    ssize_t put;
    while ((put = writev(e->d_fd, iov.data(), static_cast<int>(iov.size()))) < 0 && errno == EINTR) {
    }
    if (put < 0)
        put = 0;
    // Rounded up, so a partly written sector counts: 700 bytes give 2. The status below still
    // reports the failure.
    r->count = static_cast<std::uint16_t>((static_cast<std::size_t>(put) + 511) / 512);
    if (static_cast<std::size_t>(put) < bytes) {
        r->status = DOSFS_READ_ONLY;
        return;
    }
    if (pos <= 0xFFFFFFFFull)
        e->d_next_pos = static_cast<std::int64_t>(pos + bytes);
    // Writing the drive's first sector ends the hold that INIT_DISK placed on the format device;
    // later transfers may go back to the autosensing name.
    if (is_phys(e) && pos == e->offset)
        e->d_format_keep_open = 0;
    r->status = DOSFS_SUCCESS;
}

// Returns 0 with an open descriptor, or 1 after putting the failure into the request, in which
// case the caller must not touch the descriptor. A failed setup is closed again, so the next
// request starts afresh.
int open_for(dosfs_req* r, dosfs_dev* e)
{
    if (e->d_fd >= 0)
        return 0;
    if (dosfs_initdev(e, 1) == 0)
        return 0;
    dosfs_closedev(e);
    r->count = 0;
    r->status = static_cast<std::int16_t>(e->d_init_status);
    return 1;
}

// Formats one track of a physical floppy, or builds an empty image. The guest formats track by
// track, but an image is made in one step, at the last track.
void init_disk(dosfs_req* r, dosfs_dev* e, bool was_closed)
{
    e->d_next_pos = -1;
    if (!e->has_name || e->d_name.empty()) {
        r->status = DOSFS_NOT_READY;
        return;
    }
    struct stat st;
    // The drive is opened here only if its file exists; a missing image is no error and is created
    // further down.
    if (e->d_fd < 0 && stat(e->d_name.c_str(), &st) == 0 && dosfs_initdev(e, 0) != 0) {
        r->status = static_cast<std::int16_t>(e->d_init_status);
        return;
    }
    if (is_phys(e)) {
        if (change_reported(r, e, was_closed))
            return;
        if ((e->d_flags & DF_READONLY) && !(e->d_flags & DF_FORCEDRO) && !(e->d_flags & DF_CHANGELINE)) {
            dosfs_closedev(e);
            if (dosfs_initdev(e, 1) != 0 && e->d_fd < 0) {
                r->status = static_cast<std::int16_t>(e->d_init_status);
                return;
            }
        }
    }
    if (e->d_flags & DF_READONLY) {
        r->status = DOSFS_READ_ONLY;
        return;
    }
    if (is_phys(e)) {
        e->offset = 0;
        if (e->d_reset_pending == 1) {
            dosfs_reset_hook();
            e->d_reset_pending = 0;
        }
        // Tracks are counted across the heads: cylinder 5, head 1 on a two-headed drive is track
        // 11.
        unsigned track = unsigned{r->chs.cylinder} * e->d_nheads + r->chs.head;
        if (host::disk_format(e->d_fd, track, 1, e->d_nheads, 1) != 0) {
            r->status = DOSFS_NOT_READY;
            return;
        }
        if (!(e->d_flags & DF_FORCEDRO))
            e->d_flags &= ~DF_READONLY;
        r->status = DOSFS_SUCCESS;
        return;
    }
    // For 80 cylinders and 2 heads, only cylinder 79, head 1 goes on to create the image; the
    // other tracks report success and leave the file alone.
    if (r->chs.cylinder + 1u != e->d_ncylinders || r->chs.head + 1u != e->d_nheads) {
        r->status = DOSFS_SUCCESS;
        return;
    }
    // The image is made anew through the descriptor that holds its lock:
    // closing and reopening it with O_TRUNC would drop the lock first and
    // could truncate an image another session is using.
    if (e->d_fd < 0) {
        int fd;
        while ((fd = open(e->d_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) < 0 && errno == EINTR) {
        }
        if (fd < 0) {
            e->d_errno = errno;
            r->status = DOSFS_NOT_READY;
            return;
        }
        e->d_fd = fd;
        e->d_errno = 0;
        // This descriptor was opened here and not through dosfs_initdev, so it is added to the
        // count by hand.
        ++desc_used;
    }
    // Zero switches off the limit in bounded(), so that later writes can extend the emptied file.
    e->size = 0;
    if (!(e->d_flags & DF_WRLOCKED) && dosfs_lock(e, 2) != 0) {
        r->status = DOSFS_READ_ONLY;
        return;
    }
    if (ftruncate(e->d_fd, 0) != 0) {
        r->status = DOSFS_READ_ONLY;
        return;
    }
    e->offset = 512;
    // The geometry is stored as 16-bit values, low byte first: 80 cylinders put 0x50 and 0x00 at
    // bytes 6 and 7. Sector data starts at 512, which is why offset was set to that above.
    std::uint8_t h[12] = {0x10, 0xDE};
    h[2] = static_cast<std::uint8_t>(e->d_nheads);
    h[3] = static_cast<std::uint8_t>(e->d_nheads >> 8);
    h[4] = static_cast<std::uint8_t>(e->d_sec_per_trk);
    h[5] = static_cast<std::uint8_t>(e->d_sec_per_trk >> 8);
    h[6] = static_cast<std::uint8_t>(e->d_ncylinders);
    h[7] = static_cast<std::uint8_t>(e->d_ncylinders >> 8);
    h[9] = 0x02;   // data offset 512
    ssize_t n;
    while ((n = pwrite(e->d_fd, h, sizeof h, 0)) < 0 && errno == EINTR) {
    }
    r->status = n == static_cast<ssize_t>(sizeof h) ? DOSFS_SUCCESS : DOSFS_READ_ONLY;
}

// Answers whether the disk was changed, by the best means each kind of drive has. The answer goes
// into both ah and status; dosfs_server_vflop leaves ah as set here.
void change_disk(dosfs_req* r, dosfs_dev* e)
{
    e->d_next_pos = -1;
    auto changed = [&] {
        e->d_flags |= DISKCHG_DONE;
        r->ah = 6;
        r->status = DOSFS_E_DISK_CHG;
    };
    auto same = [&] {
        r->ah = 0;
        r->status = DOSFS_SUCCESS;
    };
    if (is_phys(e) && (e->d_flags & DF_CHANGELINE)) {
        if (e->d_fd < 0)
            return changed();
        std::uint8_t c = 0, s = 0;
        if (dosfs_get_flopstat(e->d_fd, &c, &s) != 0) {
            r->ah = 0x80;
            r->status = DOSFS_NOT_READY;
            return;
        }
        if (c) {
            // Reopening takes up the new disk. The change is reported whether or not that
            // succeeds.
            dosfs_closedev(e);
            dosfs_initdev(e, 1);
            r->ah = 6;
            r->status = DOSFS_E_DISK_CHG;
            return;
        }
        return same();
    }
    if (is_phys(e)) {
        // Without a change line, time decides: a drive used less than 3 ticks of dosfs_now ago is
        // taken to hold the same disk.
        if (dosfs_now() - e->d_last_access < 3)
            return same();
        return changed();
    }
    if (is_image_floppy(e)) {
        // An image with a change line reports one change; changed() sets DISKCHG_DONE, so the next
        // query answers that the disk is the same.
        if ((e->d_flags & DISKCHG_DONE) || !(e->d_flags & DF_CHANGELINE))
            return same();
        return changed();
    }
    if (e->d_flags & DF_CDROM) {
        bool report = (e->d_fd < 0 && dosfs_initdev(e, 1) != 0);
        if (!report) {
            // The check may write its findings into the request it is given, so it gets a copy and
            // the real one is filled by changed() or same().
            dosfs_req scratch = *r;
            report = dosfs_check_cdrom_change(e, &scratch) != 0;
        }
        if (report) {
            changed();
            e->d_flags &= ~DF_CDCHANGED;
            return;
        }
        return same();
    }
    changed();
}

// Turns a list of drive letters into a bit mask with A as bit 0, so "cE" gives 4 + 16 = 20. Case
// does not matter, repeated letters set the same bit, and other characters are skipped. An absent
// hook gives 0.
std::uint32_t letter_mask(int (*list)(char*, int))
{
    if (!list)
        return 0;
    char buf[33] = {};
    int n = std::min(list(buf, 32), 32);
    std::uint32_t m = 0;
    for (int i = 0; i < n; ++i) {
        char c = buf[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z')
            m |= 1u << (c - 'A');
    }
    return m;
}

void put_mask(dosfs_req* r, std::size_t at, std::uint32_t mask)
{
    std::memcpy(reinterpret_cast<std::uint8_t*>(r) + at, &mask, sizeof mask);
}

} // namespace

// Gives the row of media_table for a geometry. With 40 cylinders, 8 and 9 sectors select rows 0
// and 1; otherwise 9, 15 and 36 select rows 3, 2 and 5. Whatever is left, such as 18 sectors, gets
// row 4.
int dosfs_media_type(int sectors, int cylinders)
{
    if (cylinders == 40)
        return sectors == 8 ? 0 : sectors == 9 ? 1 : 4;
    switch (sectors) {
    case 9: return 3;
    case 15: return 2;
    case 36: return 5;
    default: return 4;
    }
}

void dosfs_regs_to_req(dosfs_req* r)
{
    // The registers are read before any field is written, so the result holds even where fields
    // and registers share storage.
    std::uint8_t al = r->al, ch = r->ch, cl = r->cl, dh = r->dh, dl = r->dl;
    r->count = al;
    // The top two bits of cl extend the cylinder: ch 0x10 and cl 0x45 give 0x10 + 0x100 = 272,
    // with sector 5 from the low six bits.
    r->chs.cylinder = static_cast<std::uint16_t>(ch + ((cl << 2) & 0x300));
    r->chs.sector = cl & 0x3F;
    r->chs.head = dh;
    r->drive = dl;
}

// Carries out one request whose function and drive are already set, and leaves the result in the
// same structure. A non-null edds_pkt means that the list lies in the packet at edds_off;
// otherwise the request's address leads to a list or, without use_edds, to a flat buffer. It
// settles the data location, then the device name, then runs the function.
void dosfs_server_common(dosfs_req* r, std::uint8_t*, bool use_edds, const std::uint8_t* edds_pkt, std::size_t edds_off,
                         std::size_t pkt_len)
{
    dosfs_dev* e = dosfs_get_dev(r->drive);
    if (!e) {
        r->count = 0;
        r->status = DOSFS_INVALID_COMMAND;
        if (r->function == READ_TYPE)
            r->ah = 0;
        return;
    }
    std::uint32_t kind = 0;
    if (e->d_flags & DF_DEVICE) {
        kind = (e->d_flags & DF_PHYSFLOPPY) ? DF_PHYSFLOPPY : (e->d_flags & DF_CDROM) ? DF_CDROM : 0;
        // No release may fire while the request uses the drive; it is scheduled again at the end.
        dosfs_release_cancel(kind);
    }
    // Taken before use_name and open_for can close or reopen the drive, since the change checks
    // need to know how the request found it.
    bool was_closed = e->d_fd < 0;

    transfer t;
    if (edds_pkt) {
        from_packet(t, edds_pkt, edds_off, pkt_len);
    } else {
        std::uint32_t l = linear_of(r->address);
        if (use_edds)
            from_guest(t, l);
        else {
            t.present = true;
            t.linear = l;
        }
    }

    std::uint8_t fn = r->function;
    // Of the verifies, only those at cylinder 0, head 0 read the disk. The others succeed without
    // I/O, as do all verifies of an image floppy.
    bool chs_read = fn == READ_DEV || (fn == VERIFY_SECT && r->chs.cylinder == 0 && r->chs.head == 0);
    bool go = true;
    if (fn == VERIFY_SECT) {
        if (is_image_floppy(e)) {
            r->status = DOSFS_SUCCESS;
            go = false;
        } else if (r->chs.cylinder == 0 && r->chs.head == 0) {
            std::size_t need = std::size_t{r->count} * 512;
            if (verify_buf.size() < need)
                verify_buf.assign(need, 0);
            // A verify delivers no data, so the guest address or list in the request is dropped.
            t = transfer{};
            t.present = true;
            t.edds = false;
        } else {
            verify_buf.clear();
            verify_buf.shrink_to_fit();
            r->status = DOSFS_SUCCESS;
            go = false;
        }
    }

    // A virtual floppy whose name turns out to be a device node is marked physical. This is done
    // once per drive, and must come before the is_phys tests below, which choose the name to open.
    if (go && (e->d_flags & DF_VIRTFLOP) && !(e->d_flags & DF_EXAMINED)) {
        struct stat st;
        if (stat(e->d_name.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
            e->d_flags |= DF_PHYSFLOPPY | DF_DEVICE;
        e->d_flags |= DF_EXAMINED;
    }
    if (go && is_phys(e)) {
        // Reads use the autosensing node, while formatting and verifying use the one for a set
        // format. Writes stay on the format node while a format is in progress, because changing
        // the name would close the drive.
        if (fn == READ_REL || fn == READ_DEV || ((fn == WRITE_REL || fn == WRITE_DEV) && e->d_format_keep_open != 1))
            use_name(e, e->d_name_autosensing, false);
        else if (fn == INIT_DISK) {
            e->d_format_keep_open = 1;
            use_name(e, e->d_name_formatable, true);
        } else if (fn == VERIFY_SECT)
            use_name(e, e->d_name_formatable, true);
    }
    std::size_t bytes = std::size_t{r->count} * 512;
    bool verify_direct = fn == VERIFY_SECT && go;

    if (go && (fn == READ_REL || fn == WRITE_REL)) {
        if (open_for(r, e) == 0) {
            std::uint64_t pos = r->relsec <= RELSEC_32BIT_MAX ? std::uint64_t{r->relsec} * 512 + e->offset
                                                              : (e->offset / 512 + r->relsec) * 512;
            if (r->relsec > RELSEC_32BIT_MAX)
                e->d_next_pos = -1;
            if (fn == READ_REL)
                do_read(r, e, t, pos, bytes, was_closed, false);
            else
                do_write(r, e, t, pos, bytes, was_closed);
        }
    } else if (go && (chs_read || fn == WRITE_DEV)) {
        if (open_for(r, e) == 0) {
            // The first access after a change fails with code 6 and sets the flag, so the guest's
            // retry reaches the data.
            if (is_image_floppy(e) && (e->d_flags & DF_CHANGELINE) && !(e->d_flags & DISKCHG_DONE)) {
                e->d_flags |= DISKCHG_DONE;
                r->count = 0;
                r->ah = 6;
                r->status = DOSFS_E_DISK_CHG;
            } else if (r->chs.sector < 1 || r->chs.sector > e->d_sec_per_trk || r->chs.head >= e->d_nheads ||
                       r->chs.cylinder > e->d_ncylinders) {
                r->count = 0;
                r->status = DOSFS_SECTOR_NOT_FOUND;
            } else {
                // Cylinders and heads count from 0, sectors from 1. With 2 heads and 18 sectors,
                // cylinder 1, head 0, sector 1 is (1 * 2 + 0) * 18 + 1 - 1 = 36, thus byte 18432
                // plus the offset.
                std::uint64_t pos = ((std::uint64_t{r->chs.cylinder} * e->d_nheads + r->chs.head) * e->d_sec_per_trk +
                                     r->chs.sector - 1) *
                                        512 +
                                    e->offset;
                if (verify_direct) {
                    // The verify reads into the server's own buffer.
                    r->count = 0;
                    if (!position(e, pos)) {
                        r->status = DOSFS_SECTOR_NOT_FOUND;
                    } else {
                        ssize_t n;
                        while ((n = read(e->d_fd, verify_buf.data(), bytes)) < 0 && errno == EINTR) {
                        }
                        // A short read is still a success; the smaller count tells how far it got.
                        r->count = static_cast<std::uint16_t>(n > 0 ? n / 512 : 0);
                        r->status = n < 0 ? DOSFS_ADDRESS_MARK_NOT_FOUND : DOSFS_SUCCESS;
                    }
                } else if (fn == WRITE_DEV)
                    do_write(r, e, t, pos, bytes, was_closed);
                else
                    do_read(r, e, t, pos, bytes, was_closed, false);
            }
        }
    } else if (go) {
        switch (fn) {
        case INIT_DISK: init_disk(r, e, was_closed); break;
        case DISK_STAT: {
            // Here count carries the low 16 flag bits instead of a number of sectors. If the drive
            // cannot be opened, open_for sets it back to 0.
            r->count = static_cast<std::uint16_t>(e->d_flags & 0xFFFF);
            const std::string name = e->has_name ? e->d_name : std::string();
            if (edds_pkt) {
                // In a BXP packet the name goes after the inline part, within the packet buffer.
                if (edds_off < BXP_MAX_PACKET) {
                    std::size_t room = BXP_MAX_PACKET - edds_off;
                    // One byte is kept for the terminator, so a long name is cut rather than
                    // written past the packet.
                    std::size_t n = std::min(name.size(), room - 1);
                    auto* dst = const_cast<std::uint8_t*>(edds_pkt) + edds_off;
                    std::memcpy(dst, name.data(), n);
                    dst[n] = 0;
                }
            } else if (r->address) {
                guest_mem.write(t.linear, name.c_str(), name.size() + 1);
            }
            if (open_for(r, e) == 0) {
                r->chs.head = static_cast<std::uint8_t>(e->d_nheads);
                r->chs.sector = static_cast<std::uint8_t>(e->d_sec_per_trk);
                r->chs.cylinder = e->d_ncylinders;
                r->status = DOSFS_SUCCESS;
            }
            break;
        }
        case CHANGE_DISK: change_disk(r, e); break;
        case RESET_DISK: {
            e->d_next_pos = -1;
            e->d_reset_pending = 1;
            // After a reset the pending change counts as reported, so the next access is not
            // refused for it.
            if (is_image_floppy(e) && (e->d_flags & DF_CHANGELINE))
                e->d_flags |= DISKCHG_DONE;
            if (is_phys(e)) {
                std::uint32_t keep = e->d_format_keep_open;
                e->d_format_keep_open = 0;
                e->d_flags &= ~DISKCHG_DONE;
                int last = e->d_last_status;
                // The descriptor is dropped if the previous request failed with a status other
                // than 3 or 6, unless a format was under way. The hold is read before it is
                // cleared above for this reason.
                if (e->d_fd >= 0 && !keep && last != 0 && last != 3 && last != 6)
                    dosfs_closedev(e);
            } else if (e->d_flags & DF_CDROM) {
                dosfs_closedev(e);
            }
            r->status = DOSFS_SUCCESS;
            break;
        }
        case READ_TYPE:
            if (r->drive == 0x80)
                r->ah = 3;
            else if (r->drive == 0 || r->drive == 1)
                r->ah = 2;
            else {
                r->ah = 0;
                r->status = DOSFS_INVALID_COMMAND;
                break;
            }
            r->status = DOSFS_SUCCESS;
            break;
        case GET_STATUS:
            if (is_phys(e)) {
                std::uint8_t c = 0, s = 0;
                r->status = (e->d_fd >= 0 && dosfs_get_flopstat(e->d_fd, &c, &s) == 0) ? static_cast<std::int16_t>(s) : static_cast<std::int16_t>(DOSFS_NOT_READY);
            }
            break;
        case READ_PARAMS: {
            // The total number of sectors identifies the floppy type: 80 * 2 * 18 = 2880 gives 4.
            // A drive with another total passes only with HD_FULL.
            unsigned product = unsigned{e->d_nheads} * e->d_sec_per_trk * e->d_ncylinders;
            switch (product) {
            case 720: r->bl = 1; break;
            case 1440: r->bl = 3; break;
            case 2400: r->bl = 2; break;
            case 2880: r->bl = 4; break;
            case 5760: r->bl = 6; break;
            default:
                if (!(e->d_flags & HD_FULL)) {
                    r->status = DOSFS_NOT_READY;
                    goto done;
                }
            }
            {
                // The highest cylinder number is returned, limited to 1021 so that it fits ten
                // bits. For 80 cylinders, ch is 79; at the limit ch is 0xFD and the top bits add
                // 0xC0 to cl.
                unsigned last = std::min<unsigned>(e->d_ncylinders ? e->d_ncylinders - 1u : 0u, 0x3FD);
                r->ch = static_cast<std::uint8_t>(last & 0xFF);
                r->cl = static_cast<std::uint8_t>(e->d_sec_per_trk | ((last & 0x300) >> 2));
                r->dl = 1;
                r->dh = static_cast<std::uint8_t>(e->d_nheads - 1);
                r->di = 0;
                r->es = 0;
                r->status = DOSFS_SUCCESS;
            }
            break;
        }
        case SET_DASD:
            e->d_next_pos = -1;
            switch (r->al) {
            case 1:
            case 2: e->d_nheads = 2, e->d_sec_per_trk = 9, e->d_ncylinders = 40; break;
            case 3: e->d_nheads = 2, e->d_sec_per_trk = 15, e->d_ncylinders = 80; break;
            case 4: e->d_nheads = 2, e->d_sec_per_trk = 9, e->d_ncylinders = 80; break;
            default: r->status = DOSFS_INVALID_COMMAND; goto done;
            }
            r->status = dosfs_set_format_dev(e, r->drive) ? DOSFS_INVALID_COMMAND : DOSFS_SUCCESS;
            break;
        case SET_MEDIA: {
            e->d_next_pos = -1;
            e->d_nheads = 2;
            e->d_sec_per_trk = r->cl & 0x3F;
            // The guest passes the highest cylinder number, hence the 1 added: ch 0x4F and cl 0x12
            // mean 80 cylinders of 18 sectors.
            e->d_ncylinders = static_cast<std::uint16_t>(r->ch + ((r->cl & 0xC0) << 2) + 1);
            e->d_reset_pending = 1;
            if (dosfs_set_format_dev(e, r->drive) != 0) {
                r->status = DOSFS_INVALID_COMMAND;
                break;
            }
            const auto& entry = media_table[dosfs_media_type(e->d_sec_per_trk, e->d_ncylinders)];
            std::uint32_t at = std::uint32_t{r->es} * 16 + r->di;
            r->status = guest_mem.write(at, entry, sizeof entry) ? DOSFS_SUCCESS : DOSFS_SECTOR_NOT_FOUND;
            break;
        }
        case SWD_EJECT:
            if (e->d_flags & DF_CDROM)
                dosfs_closedev(e);
            r->status = DOSFS_SUCCESS;
            break;
        case SWD_DRIVE_QUERY:
            // The three masks overwrite 12 bytes of the request, from byte 16 on, as the answer.
            put_mask(r, 16, letter_mask(dosfs_hooks.unix_letters));
            put_mask(r, 20, letter_mask(dosfs_hooks.vpart_letters));
            put_mask(r, 24, letter_mask(dosfs_hooks.cdrom_letters));
            r->status = DOSFS_SUCCESS;
            break;
        default:
            e->d_next_pos = -1;
            r->status = DOSFS_INVALID_COMMAND;
        }
    }
done:
    // Kept for the next RESET_DISK, which decides by it whether to close a physical drive. The
    // early exits jump here too, so that the release is scheduled again.
    e->d_last_status = r->status;
    if (kind)
        dosfs_auto_release_schedule(kind);
}

// Entry for the partition driver, whose requests arrive with function and drive filled in. Packets
// from other drivers than DRV_RM carry their list behind the inline part; for DRV_RM, sector
// transfers name a list in guest memory and the remaining functions a flat address.
void dosfs_server_part(std::uint8_t* packet, std::uint8_t* guest_base)
{
    auto* r = reinterpret_cast<dosfs_req*>(packet + DOSFS_REQ_OFF);
    const auto* h = reinterpret_cast<const bxp_packet*>(packet);
    if (h->driver_id != DRV_RM) {
        dosfs_server_common(r, guest_base, true, packet, DOSFS_REQ_OFF + h->inline_len, BXP_MAX_PACKET);
        return;
    }
    bool edds = r->function == READ_REL || r->function == WRITE_REL;
    dosfs_server_common(r, guest_base, edds, nullptr, 0, 0);
}

// Entry for the floppy driver, whose requests arrive as registers. It turns ah into a function
// code, moves the registers into the request fields, runs the common server and turns the result
// back into registers and carry.
void dosfs_server_vflop(std::uint8_t* packet, std::uint8_t* guest_base)
{
    auto* r = reinterpret_cast<dosfs_req*>(packet + DOSFS_REQ_OFF);
    const auto* h = reinterpret_cast<const bxp_packet*>(packet);
    std::uint8_t fn;
    switch (r->ah) {
    case 0x00: fn = RESET_DISK; break;
    case 0x01: fn = GET_STATUS; break;
    case 0x02: fn = READ_DEV; break;
    case 0x03: fn = WRITE_DEV; break;
    case 0x04: fn = VERIFY_SECT; break;
    case 0x05: fn = INIT_DISK; break;
    case 0x08: fn = READ_PARAMS; break;
    case 0x15: fn = READ_TYPE; break;
    case 0x16: fn = CHANGE_DISK; break;
    case 0x17: fn = SET_DASD; break;
    case 0x18: fn = SET_MEDIA; break;
    case 0x45: fn = SWD_EXT_LOCK; break;
    case 0x46: fn = SWD_EJECT; break;
    case 0x49: fn = SWD_EXT_CHANGE; break;
    // An unknown ah does not reach the common server; the last switch answers it with status 1.
    default: fn = DOSFS_NO_FUNCTION;
    }
    r->function = fn;
    bool bxp_pkt = h->driver_id != DRV_RM;
    bool edds = bxp_pkt || fn == READ_DEV || fn == WRITE_DEV || fn == VERIFY_SECT || fn == INIT_DISK;
    switch (fn) {
    case READ_DEV:
    case WRITE_DEV:
    case VERIFY_SECT: dosfs_regs_to_req(r); break;
    case INIT_DISK:
        r->count = r->al;
        r->chs.cylinder = r->ch;
        r->chs.sector = 1;
        r->chs.head = r->dh;
        r->drive = r->dl;
        break;
    case RESET_DISK:
    case GET_STATUS:
    case READ_PARAMS:
    case READ_TYPE:
    case SET_DASD:
    case SET_MEDIA:
    case CHANGE_DISK: r->drive = r->dl; break;
    default: break;
    }
    if (fn != DOSFS_NO_FUNCTION) {
        if (bxp_pkt)
            dosfs_server_common(r, guest_base, true, packet, DOSFS_REQ_OFF + h->inline_len, BXP_MAX_PACKET);
        else
            dosfs_server_common(r, guest_base, edds, nullptr, 0, 0);
    }
    switch (fn) {
    case READ_DEV:
    case WRITE_DEV:
    case VERIFY_SECT:
        // The caller gets the status in ah and the number of sectors moved in al, each cut to its
        // low byte.
        r->ah = static_cast<std::uint8_t>(r->status);
        r->al = static_cast<std::uint8_t>(r->count);
        break;
    case INIT_DISK:
    case RESET_DISK:
    case GET_STATUS:
    case SET_DASD:
    case SET_MEDIA: r->ah = static_cast<std::uint8_t>(r->status); break;
    case READ_PARAMS:
        r->bh = 0;
        r->ah = static_cast<std::uint8_t>(r->status);
        break;
    case DOSFS_NO_FUNCTION:
        r->status = 1;
        r->ah = 1;
        break;
    // READ_TYPE and CHANGE_DISK end here because the common server has already put their answer
    // into ah; copying the status would destroy it.
    default: break;
    }
    // Carry signals failure, and comes from the status alone, whatever ah holds.
    r->cf = r->status != 0 ? 1 : 0;
}
