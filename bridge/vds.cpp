/*
 * Moves bytes between guest memory regions and a host descriptor or host buffer, translating text
 * between code sets where asked. vds_edds checks a region list once, and the transfer and copy
 * functions rely on that check when they turn regions into host pointers. vds_io makes a single
 * read or write for one region, uses vectors for several, and goes through an interim buffer when
 * region borders would split a unit. Stores into guest memory are reported through note_in, so a
 * new path that writes there must do the same. The two work buffers and the converter's tables are
 * global state, so calls must not overlap.
 */
#include "bridge/vds.h"

#include "bridge/guest_view.h"

#include "fileserver/dxs_nls.h"
#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/program.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A separate bit from VDS_TRACE: it lets the short-list message of vds_copy_buffer appear without
// the transfer trace.
constexpr std::uint32_t VDS_TRACE_FAIL = 0x1000;

bool tracing() { return logFile && (dbgEnable & (VDS_TRACE | 0x80000000u)); }

// Writing to the log may change errno, and callers read errno after a failed transfer, so it is
// put back after the output. The arguments are evaluated only while tracing is on and must not
// have side effects.
#define VDS_LOG(...)                              \
    do {                                          \
        if (tracing()) {                          \
            int saved_errno = errno;              \
            std::fprintf(logFile, __VA_ARGS__);   \
            std::fflush(logFile);                 \
            errno = saved_errno;                  \
        }                                         \
    } while (0)

// Grow-only buffers of the server, shared by all callers; never kept from
// one call to the next.
std::uint8_t* interim = nullptr;
std::size_t interim_size = 0;
iovec* iov = nullptr;
std::size_t iov_size = 0;   // bytes

// The old contents are not needed, so the buffer is freed and allocated anew rather than resized.
// A pointer from an earlier call is dead once a larger size is asked for. After a failed
// allocation the size is 0, so the next request tries again.
std::uint8_t* get_interim(std::size_t n)
{
    if (n <= interim_size)
        return interim;
    std::free(interim);
    interim = static_cast<std::uint8_t*>(std::malloc(n));
    interim_size = interim ? n : 0;
    return interim;
}

iovec* get_iov(std::size_t entries)
{
    // The size is kept in bytes. With 16-byte vectors, 40 entries need 640, and a later request
    // for 20 entries reuses that array.
    std::size_t n = entries * sizeof(iovec);
    if (n <= iov_size)
        return iov;
    std::free(iov);
    iov = static_cast<iovec*>(std::malloc(n));
    iov_size = iov ? n : 0;
    return iov;
}

// The result is used without a null test, because vds_edds refuses a list with a region that
// guest_mem.at cannot map. A list filled in by hand would lose that guarantee.
std::uint8_t* host_of(const edds_region& r) { return guest_mem.at(r.edp_paddr, r.edp_size); }

void dump_edds(const vds_list& list)
{
    if (!tracing())
        return;
    // This prints through several calls without VDS_LOG, so it has to keep errno itself.
    int saved_errno = errno;
    std::fprintf(logFile, "edds: region size %u, segment 0x%x offset 0x%x, avail %u used %u\n",
                 list.head.ed_region_size & 0x7FFFFFFFu, list.head.ed_segment, list.head.offset,
                 list.head.ed_num_avail, list.head.ed_num_used);
    for (int i = 0; i < list.used; ++i) {
        edds_region r = list.region(i);
        std::fprintf(logFile, "  region %d: addr 0x%x size 0x%x\n", i, r.edp_paddr, r.edp_size);
    }
    std::fflush(logFile);
    errno = saved_errno;
}

// A successful transfer into guest memory is recorded as written.
void note_in(const std::uint8_t* host, std::size_t n)
{
    if (n)
        guest_mem.note_written(static_cast<std::uint64_t>(host - guest_mem.base()), n);
}

long single(int direction, int fd, const vds_list& list, std::size_t count)
{
    edds_region r = list.region(0);
    std::uint8_t* p = host_of(r);
    // The region bounds the transfer: a count beyond it would reach past it.
    std::size_t n = std::min<std::size_t>(count, r.edp_size);
    VDS_LOG("vds_io: single region, %zu bytes\n", n);
    ssize_t got = direction == VDS_FROM_FD ? ::read(fd, p, n) : ::write(fd, p, n);
    if (got > 0 && direction == VDS_FROM_FD)
        note_in(p, static_cast<std::size_t>(got));
    return got;
}

long through_interim(int direction, int fd, const vds_list& list, std::size_t count)
{
    VDS_LOG("vds_io: interim buffer, %zu bytes\n", count);
    std::uint8_t* buf = get_interim(count);
    // Null counts as a failure only for a non-zero count, as an empty request may leave the buffer
    // unallocated.
    if (!buf && count) {
        errno = ENOSPC;
        return -1;
    }
    if (direction == VDS_FROM_FD) {
        ssize_t got = ::read(fd, buf, count);
        if (got < 0)
            return -1;
        // Only the bytes that arrived are copied, so after a short read the rest of the regions
        // keep their old contents. vds_copy_buffer also does the reporting of written memory.
        return static_cast<long>(vds_copy_buffer(buf, list, VDS_TO_GUEST, got));
    }
    // The regions are gathered first, so the descriptor sees one write. If they hold less than
    // count, n is the smaller number and only that much is written.
    std::size_t n = vds_copy_buffer(buf, list, VDS_FROM_GUEST, static_cast<long>(count));
    return ::write(fd, buf, n);
}

long vectored(int direction, int fd, const vds_list& list, std::size_t count)
{
    // One entry per region is the upper bound, since joining and empty regions can only lower the
    // number used.
    iovec* v = get_iov(list.used);
    if (!v) {
        errno = ENOSPC;
        return -1;
    }
    // One vector per region, adjacent regions joined, cut at `count`.
    int nv = 0;
    std::size_t left = count;
    for (int i = 0; i < list.used && left; ++i) {
        edds_region r = list.region(i);
        std::size_t n = std::min<std::size_t>(r.edp_size, left);
        if (n == 0)
            continue;
        std::uint8_t* p = host_of(r);
        left -= n;
        // Joining compares host addresses. Regions at 0x1000 and 0x2000, of 0x1000 and 0x800
        // bytes, become one vector of 0x1800 bytes; with a count of 0x1400 the second adds just
        // 0x400.
        if (nv && static_cast<std::uint8_t*>(v[nv - 1].iov_base) + v[nv - 1].iov_len == p)
            v[nv - 1].iov_len += n;
        else
            v[nv++] = iovec{p, n};
    }
    VDS_LOG("vds_io: vectored, %d vectors\n", nv);
    long total = 0;
    // The vectors go out in groups of at most VDS_MAX_IOV: 40 vectors take calls of 15, 15 and 10.
    // The calls follow one another on the same descriptor, so its file position carries the
    // transfer on.
    for (int at = 0; at < nv;) {
        int batch = std::min(VDS_MAX_IOV, nv - at);
        std::size_t want = 0;
        for (int k = 0; k < batch; ++k)
            want += v[at + k].iov_len;
        ssize_t got = direction == VDS_FROM_FD ? ::readv(fd, v + at, batch) : ::writev(fd, v + at, batch);
        VDS_LOG("vds_io: %s of %d vectors: %zd\n", direction == VDS_FROM_FD ? "readv" : "writev", batch, got);
        // An error after an earlier group succeeded is reported as a short transfer, because those
        // bytes have already moved. -1 is returned only when nothing has.
        if (got < 0)
            return total ? total : -1;
        if (direction == VDS_FROM_FD) {
            // The vectors are filled in order, so the byte count tells which were reached. For 150
            // bytes into two vectors of 100, the first is noted in full and the second for 50.
            std::size_t rest = static_cast<std::size_t>(got);
            for (int k = 0; k < batch && rest; ++k) {
                std::size_t n = std::min(rest, v[at + k].iov_len);
                note_in(static_cast<std::uint8_t*>(v[at + k].iov_base), n);
                rest -= n;
            }
        }
        total += got;
        // A short transfer ends it: later data belongs after what arrived.
        if (static_cast<std::size_t>(got) < want)
            break;
        at += batch;
    }
    return total;
}

} // namespace

edds_region vds_list::region(int i) const
{
    edds_region r;
    // Copied out because the region array may be unaligned. It is read from the container on each
    // call, so the container must stay in place and unchanged while the list is in use.
    std::memcpy(&r, regions + sizeof(edds_region) * static_cast<unsigned>(i), sizeof r);
    return r;
}

std::uint64_t vds_list::bytes() const
{
    // Summed in 64 bits, as many large regions can together exceed 32.
    std::uint64_t n = 0;
    for (int i = 0; i < used; ++i)
        n += region(i).edp_size;
    return n;
}

bool vds_edds(const std::uint8_t* container, std::size_t len, std::size_t off, vds_list* out)
{
    *out = vds_list{};
    edds_header h;
    // off is compared with len first, so that the unsigned subtraction cannot wrap.
    if (!container || off > len || len - off < sizeof h) {
        errno = EFAULT;
        return false;
    }
    std::memcpy(&h, container + off, sizeof h);
    if (edds_size(h.ed_num_used) > len - off) {
        errno = EFAULT;
        return false;
    }
    vds_list l;
    l.head = h;
    l.regions = container + off + sizeof h;
    l.used = h.ed_num_used;
    // Every region must map before the list is handed out. On a failure *out stays the empty list
    // set at the start, which vds_io treats as nothing to move.
    for (int i = 0; i < l.used; ++i) {
        edds_region r = l.region(i);
        if (!guest_mem.at(r.edp_paddr, r.edp_size)) {
            errno = EFAULT;
            return false;
        }
    }
    *out = l;
    return true;
}

bool vds_check_units(const vds_list& list, std::size_t count, std::size_t unit)
{
    // Signed, because the last region may be larger than what is left. With unit 512 and count
    // 1024, regions of 512 and 512 pass; regions of 100 and 924 fail at the first, since 924 bytes
    // are still to come and 100 is no multiple of 512. The size of the region where the transfer
    // ends does not matter.
    long long left = static_cast<long long>(count);
    for (int i = 0; i < list.used; ++i) {
        edds_region r = list.region(i);
        left -= r.edp_size;
        if (left < 1)
            return true;
        if (unit && r.edp_size % unit)
            return false;
    }
    return true;
}

long vds_io(int direction, int fd, const vds_list& list, std::size_t count, std::size_t unit)
{
    if (direction != VDS_FROM_FD && direction != VDS_TO_FD) {
        VDS_LOG("vds_io: unknown internal function %d\n", direction);
        return -1;
    }
    VDS_LOG("vds_io: %s fd %d count %zu unit %zu\n", direction == VDS_FROM_FD ? "read" : "write", fd, count, unit);
    dump_edds(list);
    // Checked before any data moves, so a refused count leaves both the descriptor and the guest
    // buffer untouched.
    if (unit && count % unit) {
        VDS_LOG("vds_io: count %zu is not a multiple of %zu\n", count, unit);
        errno = EINVAL;
        return -1;
    }
    long r;
    // The order of these cases matters: the single-region path needs no unit check, as it has no
    // inner border, and the vectored path relies on the check having passed. A unit of 0 skips the
    // check.
    if (list.used == 0 || count == 0)
        r = 0;
    else if (list.used == 1)
        r = single(direction, fd, list, count);
    else if (unit && !vds_check_units(list, count, unit))
        r = through_interim(direction, fd, list, count);
    else
        r = vectored(direction, fd, list, count);
    VDS_LOG("vds_io: returning count %ld (0x%lx)\n", r, static_cast<unsigned long>(r));
    return r;
}

long vds_read(int fd, const vds_list& list, std::size_t count) { return vds_io(VDS_FROM_FD, fd, list, count, 0); }
long vds_read_unit(int fd, const vds_list& list, std::size_t count, std::size_t unit)
{
    return vds_io(VDS_FROM_FD, fd, list, count, unit);
}
long vds_write(int fd, const vds_list& list, std::size_t count) { return vds_io(VDS_TO_FD, fd, list, count, 0); }
long vds_write_unit(int fd, const vds_list& list, std::size_t count, std::size_t unit)
{
    return vds_io(VDS_TO_FD, fd, list, count, unit);
}

// Any direction other than VDS_FROM_GUEST writes to the guest. A negative count means everything
// from the offset on, while 0 copies nothing. The buffer is filled or read from its own start;
// offset applies to the list alone.
std::size_t vds_copy_buffer(void* buffer, const vds_list& list, int direction, long count, std::size_t offset)
{
    auto* buf = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    std::size_t skip = offset;
    const bool all = count < 0;
    std::size_t left = all ? 0 : static_cast<std::size_t>(count);
    for (int i = 0; i < list.used && (all || left); ++i) {
        edds_region r = list.region(i);
        // Regions wholly before the offset are used up here. With regions of 100 and 200, offset
        // 150 and count 100, the first leaves skip at 50, and the copy starts 50 bytes into the
        // second.
        if (skip >= r.edp_size) {
            skip -= r.edp_size;
            continue;
        }
        std::size_t n = r.edp_size - skip;
        if (!all)
            n = std::min(n, left);
        std::uint8_t* p = host_of(r) + skip;
        if (direction == VDS_FROM_GUEST) {
            std::memcpy(buf + done, p, n);
        } else {
            // memmove allows the buffer to overlap the region being written.
            std::memmove(p, buf + done, n);
            note_in(p, n);
        }
        done += n;
        if (!all)
            left -= n;
        skip = 0;
    }
    if (!all && left && logFile && (dbgEnable & VDS_TRACE_FAIL)) {
        std::fprintf(logFile, "vds_copy_buffer:ERROR: count>edds size\n");
        std::fflush(logFile);
    }
    return done;
}

void vds_zero(const vds_list& list, std::size_t offset, std::size_t count)
{
    std::size_t skip = offset;
    // Running out of regions ends the loop, so a count larger than the list is cut without a
    // report.
    for (int i = 0; i < list.used && count; ++i) {
        edds_region r = list.region(i);
        if (skip >= r.edp_size) {
            skip -= r.edp_size;
            continue;
        }
        std::size_t n = std::min<std::size_t>(r.edp_size - skip, count);
        std::uint8_t* p = host_of(r) + skip;
        std::memset(p, 0, n);
        note_in(p, n);
        count -= n;
        skip = 0;
    }
}

int translate(std::uint8_t* out, int out_max, const std::uint8_t* in, int in_count)
{
    // Set before each conversion, so that the country in force at that moment applies.
    ctb_set_options(0, '*', dxs_country());
    if (logFile && dbgEnable)
        VDS_LOG("translate: input: addr %lx, cnt %d)\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(in)),
                in_count);
    int r = ctb_translate_buffer(out, out_max, in, in_count);
    if (logFile && dbgEnable)
        VDS_LOG("translate: output: addr %lx, cnt %d)\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(out)),
                r);
    return r;
}

int translate_u2d(std::uint8_t* out, int out_max, const std::uint8_t* in, int in_count)
{
    if (in_count == 0)
        return 0;
    // The converter takes no table argument, so the tables for this direction must be selected
    // before each conversion. A positive failure code becomes -1, or the caller would take it for
    // a number of bytes written.
    int rc = select_nls_tables(3);
    if (rc != 0)
        return rc < 0 ? rc : -1;
    return translate(out, out_max, in, in_count);
}

std::uint8_t* translate_d2u(const std::uint8_t** data, long* count)
{
    // With equal table names the text can go out as it is. The null result then leaves data and
    // count alone, and the caller uses the original.
    if (std::strcmp(unix_table_name, dos_table_name) == 0 || *count <= 0)
        return nullptr;
    if (select_nls_tables(2) != 0) {
        *count = -1;
        return nullptr;
    }
    // One input byte gives at most one code point: three bytes of UTF-8 at
    // most, one byte in a single-byte code set.
    std::size_t per = ctb_output_table_is_multibyte ? 3 : 1;
    // 1000 input bytes reserve 3000 for a multibyte table and 1000 otherwise. The flag is read
    // after the selection so that it describes the chosen table.
    std::size_t size = static_cast<std::size_t>(*count) * per;
    if (size > 0x7FFFFFFF)
        return nullptr;
    auto* out = static_cast<std::uint8_t*>(std::malloc(size));
    if (!out)
        return nullptr;
    int n = translate(out, static_cast<int>(size), *data, static_cast<int>(*count));
    if (n < 0) {
        std::free(out);
        *count = -1;
        return nullptr;
    }
    *count = n;
    *data = out;
    return out;
}

void translate_free(std::uint8_t* buffer) { std::free(buffer); }

// The text is spread over the regions in turn. If 150 bytes convert one for one into two regions
// of 100, the first call runs out of room after 100, which counts as progress, and the second
// region takes the other 50.
long vds_tovin_u2d(const vds_list& list, long out_max, const std::uint8_t* in, long in_count)
{
    if (list.used == 0 || out_max < 1 || in_count < 1)
        return 0;
    long total = 0;
    for (int i = 0; i < list.used && out_max >= 1 && in_count >= 1; ++i) {
        edds_region r = list.region(i);
        std::uint8_t* p = host_of(r);
        int room = static_cast<int>(std::min<long>(r.edp_size, out_max));
        int n = translate_u2d(p, room, in, static_cast<int>(std::min<long>(in_count, 0x7FFFFFFF)));
        // A region the text fills up is not a failure: what fitted stays,
        // and the rest goes to the next region.
        if (n < 0 && ctb_errno == CTB_NO_ROOM && ctb_input_bytes_processed > 0)
            n = static_cast<int>(ctb_output_bytes_processed);
        // A failure past the first region still returns the total so far, since that text is
        // already in guest memory.
        if (n < 0)
            return i == 0 ? -1 : total;
        if (n == 0)
            break;
        note_in(p, static_cast<std::size_t>(n));
        total += n;
        out_max -= n;
        // Held to in_count, so the remaining input cannot go negative.
        long used = std::min<long>(ctb_input_bytes_processed, in_count);
        in += used;
        in_count -= used;
    }
    return total;
}

// A null result with a count of 0 or more is not an error: *data then points at text the caller
// does not own. A negative count means the translation failed.
std::uint8_t* vds_tovin_d2u(const vds_list* list, const std::uint8_t** data, long* count)
{
    std::uint8_t* gathered = nullptr;
    if (list && list->used > 0) {
        // One region is already contiguous, so its guest memory is used in place and the count is
        // cut to its size. Several must be gathered first, as the converter takes one run of
        // bytes.
        if (list->used == 1 || *count == 0) {
            *data = host_of(list->region(0));
            *count = std::min<long>(*count, list->region(0).edp_size);
        } else {
            gathered = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(*count)));
            if (!gathered) {
                VDS_LOG("vds_tovin_d2u: Malloc for %ld bytes failed\n", *count);
                *count = 0;
                return nullptr;
            }
            *count = static_cast<long>(vds_copy_buffer(gathered, *list, VDS_FROM_GUEST, *count));
            *data = gathered;
        }
    }
    std::uint8_t* translated = translate_d2u(data, count);
    if (translated) {
        // *data now points at the translated text, so the gathered copy has no further use.
        std::free(gathered);
        return translated;
    }
    if (*count < 0) {
        std::free(gathered);
        return nullptr;
    }
    // No translation took place, and *data still points into the gathered copy, if there is one.
    // Returning it lets the caller release it through translate_free.
    return gathered;
}

// Both sizes are in bytes, the vector array's too.
std::size_t vds_interim_size() { return interim_size; }
std::size_t vds_iov_size() { return iov_size; }
