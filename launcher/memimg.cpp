// The memory image: layout, creation, mapping and hand-over to the driver.
#include "launcher/memimg.h"

#include "host/cpu/memory_window.h"

#include "bridge/trace.h"
#include "kelvo/klvcall.h"
#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "launcher/dos.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define MEMIMG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMIMG_SANITIZED 1
#endif
#endif

// Builds one shared file mapping that holds the DOS memory followed by the EMS, video, window
// buffer, font and spare areas. create_memimg() computes the layout, checks the disk, creates,
// sizes and maps the file, and publishes the base, total size and guest view. map_images() has to
// follow it, since it passes on the layout and descriptor filled in there, and cleanup_memimg()
// closes that descriptor at the end. Failing to create or map the image is fatal, while
// map_images() only traces its errors. map_file_fixed() works apart from the image and maps a
// private copy of a file at a required address.
std::uint32_t wphysmapsize = 0;
std::uintptr_t vm_mem_base = 0;

namespace {

memimg_view guest_view;
std::string image_path;

constexpr std::uint32_t EMS_WINDOW = 0x4000;
constexpr std::uint32_t FONT_SAVE = 0x2000;
constexpr std::uint32_t BOGUS_AREA = 0x1000;
constexpr std::uint32_t VIDEO_BASE = 0x20000;

// Only the exact value "off" keeps the file's name on disk; unset or anything else lets
// create_memimg() unlink it.
bool memimg_unlink_off()
{
    const char* v = getKelvoEnv("KELVO_MEMIMG_UNLINK");
    return v && std::strcmp(v, "off") == 0;
}

void statvfs_checks(const char* dir, std::uint32_t total)
{
    struct statvfs vfs;
    int r;
    while ((r = statvfs(dir, &vfs)) != 0 && errno == EINTR) {
    }
    if (r != 0)
        printmsg("MEMIMG_STATFS", MSG_FATAL, stderr, "%s%s%d", dir, "statvfs", errno);
    DOS_TRACE("create_memimg: free_space=%ld, free_nodes=%d, total_size=%d\n", static_cast<long>(vfs.f_bavail),
              static_cast<int>(vfs.f_favail), static_cast<int>(total));
    if (vfs.f_bavail == 0)
        printmsg("MEMIMG_NO_SPACE", MSG_FATAL, stderr, "%s", dir);
    // f_bavail counts units of f_frsize, so the sizes are compared in units; f_bsize stands in
    // when f_frsize is zero. The byte figure for the message is computed in 64 bits and clamped,
    // as it is printed as an int.
    unsigned long frag = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (frag && vfs.f_bavail < total / frag)
        printmsg("MEMIMG_DISK_SPACE", MSG_FATAL, stderr, "%s%d%d", dir, static_cast<int>(total),
                 static_cast<int>(std::min<unsigned long long>(
                     static_cast<unsigned long long>(vfs.f_bavail) * frag, INT_MAX)));
}

// A stale file of the same name must be gone before the new one is made.
void remove_stale_image(const char* path)
{
    // The result is ignored because the lstat() below decides: only ENOENT shows that the name is
    // free. lstat() also sees a dangling symbolic link, which stat() would report as absent.
    unlink(path);
    struct stat st;
    int r;
    while ((r = lstat(path, &st)) != 0 && errno == EINTR) {
    }
    if (r == 0 || errno != ENOENT) {
        DOS_TRACE("create_memimg: Unlink image file %d %d\n", r, errno);
        printmsg("MEMIMG_CREATE_FAIL", MSG_FATAL, stderr, "%s%s%s", path, "unlink", "");
    }
}

int create_image_file(const char* path)
{
    // O_EXCL|O_NOFOLLOW: nothing another user placed at the name is used,
    // and no symbolic link is followed. Inherited by the helper programs.
    int fd;
    while ((fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        DOS_TRACE("create_memimg: Can't create image, error %d.\n", errno);
        printmsg("MEMIMG_CREATE_FAIL", MSG_FATAL, stderr, "%s%s%d", path, "open", errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != 0) {
        DOS_TRACE("image file non-zero %d\n", static_cast<int>(st.st_size));
        printmsg("MEMIMG_CREATE_FAIL", MSG_FATAL, stderr, "%s%s%s", path, "create", "");
    }
    return fd;
}

void size_image_file(int fd, const char* path, std::uint32_t total)
{
    // Writing four bytes at the very end stretches the empty file to its full size; the hole
    // before them reads as zeros.
    std::uint32_t zero = 0;
    ssize_t n;
    while ((n = pwrite(fd, &zero, sizeof zero, total - sizeof zero)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof zero)) {
        // A short write sets no errno, so it is reported as a full disk.
        int err = n < 0 ? errno : ENOSPC;
        DOS_TRACE("create_memimg: write failed errno=%d\n", err);
        if (dbgEnable)
            log_flush();
        printmsg("MEMIMG_CREATE_FAIL", MSG_FATAL, stderr, "%s%s%d", path, "write", err);
    }
}

// The whole image at the fixed base when it is free there, elsewhere
// otherwise; never over an existing mapping and never at address 0.
std::uint8_t* map_whole_image(int fd, std::uint32_t total, const char* path)
{
    constexpr int prot = PROT_READ | PROT_WRITE;
    void* p = MAP_FAILED;
#ifndef MEMIMG_SANITIZED
    // Left out under the address sanitizer, where the kernel picks the address straight away.
    p = mmap(reinterpret_cast<void*>(MEMIMG_FIXED_BASE), total, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (p != MAP_FAILED && reinterpret_cast<std::uintptr_t>(p) != MEMIMG_FIXED_BASE) {
        munmap(p, total);   // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        p = MAP_FAILED;
    }
#endif
    // This attempt accepts any address, so users of the image must go by vm_mem_base and not
    // assume MEMIMG_FIXED_BASE.
    if (p == MAP_FAILED)
        p = mmap(nullptr, total, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        mmap_fail(errno, path);
    DOS_TRACE("create_memimg: Mapped image at 0x%lx\n", reinterpret_cast<unsigned long>(p));
    return static_cast<std::uint8_t*>(p);
}

} // namespace

const memimg_view& guest_memory() { return guest_view; }
void set_guest_memory(const memimg_view& view) { guest_view = view; }
// Empty before creation and again once the file is unlinked. The pointer belongs to image_path and
// must not be kept across a change of it.
const char* memimg_path() { return image_path.c_str(); }

// Type 'v' ends up with a video area of 0x40000 - 0x20000 = 0x20000 bytes in the layout; the other
// types yield exactly VIDEO_BASE and so get none.
std::uint32_t memimg_video_save(char screen_type) { return screen_type == 'v' ? 0x40000 : VIDEO_BASE; }

// Gives 0 below 2048 KB of DOS memory or without an X display. An unset, zero or non-numeric
// setting becomes 128 KB, and the result is rounded up to a multiple of 64 KB, so 100 gives 128.
std::uint32_t memimg_winbuf_kb(std::uint32_t dos_mem_kb, bool x_display)
{
    if (dos_mem_kb < 2048 || !x_display)
        return 0;
    const char* v = getKelvoEnv("KELVO_DISPLAY_BUF_SIZE");
    unsigned long kb = v ? std::strtoul(v, nullptr, 10) : 0;
    if (kb == 0)
        kb = 128;
    if (kb > 0x100000)   // a window buffer of more than 1 GB is no setting
        kb = 0x100000;
    return static_cast<std::uint32_t>((kb + 63) / 64 * 64);
}

// Lays the areas end to end, with t as the running offset. With 2048 KB, no EMS, type 'v' and no
// window buffer, video starts at 0x200000, the font save area at 0x220000 and the spare page at
// 0x222000, for a total of 0x223000. Area sizes must stay multiples of 4 KB, because
// create_memimg() maps the spare page at its offset and mmap() needs page alignment.
void memimg_compute_layout(const memimg_params& p, memimg_layout* l)
{
    std::uint32_t t = p.dos_mem_kb * 1024;
    l->memimg_size = t;
    l->mem_emssize = p.ems_mb * 0x100000;
    l->memimg_emsoffset = t;
    l->ems_window_size = l->mem_emssize ? EMS_WINDOW : 0;
    t += l->mem_emssize + l->ems_window_size;
    l->ems_window_offset = l->memimg_emsoffset + l->mem_emssize;
    if (p.video_save > VIDEO_BASE) {
        l->memimg_videosize = p.video_save - VIDEO_BASE;
        l->memimg_videooffset = t;
        t += l->memimg_videosize;
    } else {
        l->memimg_videosize = 0;
        // Marks the video area as absent; the size of 0 goes with it.
        l->memimg_videooffset = 0xFFFFFFFF;
    }
    l->memimg_winbufsize = p.winbuf_kb;
    l->memimg_winbufoffset = t;
    t += p.winbuf_kb * 1024;
    l->memimg_font_save_size = FONT_SAVE;
    l->memimg_font_save_offset = t;
    t += FONT_SAVE;
    l->memimg_bogus_area_size = BOGUS_AREA;
    l->memimg_bogus_area_offset = t;
    t += BOGUS_AREA;
    l->wphysmapsize = t;
}

// Returns 0 when the limits already suffice or were raised, and nonzero on failure. Raising the
// hard limit takes privilege, so an ordinary user can fail here.
int raise_vm_limit(unsigned long want)
{
    // RLIMIT_AS is this host's address-space limit; an unlimited or larger
    // limit stays as it is.
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0)
        return -1;
    struct rlimit nl = rl;
    if (nl.rlim_cur != RLIM_INFINITY && nl.rlim_cur < want)
        nl.rlim_cur = want;
    if (nl.rlim_max != RLIM_INFINITY && nl.rlim_max < want)
        nl.rlim_max = want;
    if (nl.rlim_cur == rl.rlim_cur && nl.rlim_max == rl.rlim_max)
        return 0;
    return setrlimit(RLIMIT_AS, &nl);
}

void create_memimg(memimg_layout* layout, const memimg_params& params, const char* dir)
{
    // The largest DOS size, 0x3F0000 KB, is 0xFC000000 bytes and still fits 32 bits. The EMS size
    // is widened before the shift so that a huge MB count cannot wrap below the 1 GB bound.
    if (params.dos_mem_kb == 0 || params.dos_mem_kb > 0x3F0000 ||
        (static_cast<std::uint64_t>(params.ems_mb) << 20) > 0x40000000)
        printmsg("MEMIMG_CREATE_FAIL", MSG_FATAL, stderr, "%s%s%d", dir, "size", EFBIG);
    memimg_compute_layout(params, layout);
    wphysmapsize = layout->wphysmapsize;
    DOS_TRACE("creat_memimg: memimg_size 0x%x, memimg_emsoffset 0x%x, mem_emssize 0x%x\n"
              "memimg_videooffset 0x%x, memimg_videosize 0x%x\n"
              "memimg_winbufoffset 0x%x, memimg_winbufsize 0x%x\n"
              "memimg_font_save_offset 0x%x, memimg_font_save_size 0x%x\n"
              "memimg_bogus_area_offset 0x%x, memimg_bogus_area_size 0x%x\n",
              layout->memimg_size, layout->memimg_emsoffset, layout->mem_emssize, layout->memimg_videooffset,
              layout->memimg_videosize, layout->memimg_winbufoffset, layout->memimg_winbufsize,
              layout->memimg_font_save_offset, layout->memimg_font_save_size, layout->memimg_bogus_area_offset,
              layout->memimg_bogus_area_size);
    // Not fatal: the mapping may still succeed under the old limit, and map_whole_image() reports
    // it if not.
    if (raise_vm_limit(0x7FFFFFFF) != 0)
        DOS_TRACE("creat_memimg: setrlimit failed, size = 0x%lx, errno = %d\n", 0x7FFFFFFFul, errno);

    std::uint32_t total = layout->wphysmapsize;
    // The CPU back end extends the file to its power of two: that much may
    // come to be allocated.
    statvfs_checks(dir, host::memory_window(total));
    char path[1100];
    // The process id keeps sessions that share a directory apart.
    std::snprintf(path, sizeof path, "%s/dosmemimg.%d", dir, static_cast<int>(get_pid_cached()));
    DOS_TRACE("create_memimg: path = %s\n", path);
    // Has to come first, since O_EXCL makes the creation fail on an existing name.
    remove_stale_image(path);
    int fd = create_image_file(path);
    image_path = path;
    layout->image_fd = static_cast<std::uint32_t>(fd);
    layout->driver_fd = static_cast<std::uint32_t>(klv_device_fd());
    // Sizing comes before mapping, because touching a mapped page beyond the end of the file
    // raises SIGBUS.
    size_image_file(fd, path, total);

    std::uint8_t* base = map_whole_image(fd, total, path);
    // The spare page once more, at its own place, from its file offset.
    void* bogus = mmap(base + layout->memimg_bogus_area_offset, layout->memimg_bogus_area_size,
                       PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, layout->memimg_bogus_area_offset);
    if (bogus == MAP_FAILED)
        mmap_fail(errno, path);
    DOS_TRACE("create_memimg: Mapped bogomap area at 0x%lx\n", reinterpret_cast<unsigned long>(bogus));
    vm_mem_base = reinterpret_cast<std::uintptr_t>(base);
    // The view covers the DOS memory only, not the areas behind it.
    guest_view = memimg_view(base, layout->memimg_size);

    if (memimg_unlink_off()) {
        DOS_TRACE("create_memimg: img file NOT unlinked\n");
    } else {
        // The open descriptor and the mapping keep the nameless file alive; the system frees it
        // when the last of them goes, even after a crash.
        unlink(path);
        image_path.clear();
        DOS_TRACE("create_memimg: Unlinked image file\n");
    }
}

void map_images(memimg_layout* layout)
{
    DOS_TRACE("about to map_wrap()\n");
    int r = map_memimg(layout);
    if (r != 0) {
        DOS_TRACE("map_memimg failed. ret=%d errno=%d\n", r, errno);
        if (dbgEnable)
            log_flush();
    }
    // Runs even if map_memimg() failed, and the caller learns of neither failure.
    r = map_wrap();
    if (r != 0) {
        DOS_TRACE("map_wrap failed. ret=%d errno=%d\n", r, errno);
        if (dbgEnable)
            log_flush();
    }
}

// The layout must come from create_memimg(), as a zeroed one would have descriptor 0 closed. The
// mapping itself stays in place.
void cleanup_memimg(memimg_layout* layout)
{
    errno = 0;
    int r = -1;
    if (vm_mem_base && wphysmapsize)
        r = msync(reinterpret_cast<void*>(vm_mem_base), wphysmapsize, MS_INVALIDATE);
    DOS_TRACE("cleanup_memimg: size %lx, msync(INV) ret %d, errno %d\n", static_cast<unsigned long>(wphysmapsize), r,
              errno);
    if (static_cast<std::int32_t>(layout->image_fd) >= 0)
        close(static_cast<int>(layout->image_fd));
    // As a signed value this is -1, so a second call closes nothing.
    layout->image_fd = 0xFFFFFFFF;
}

// Returns 0, or -2 if the file cannot be opened, -3 if it cannot be mapped at the address, -4 if
// /dev/zero cannot be opened and -5 if the zero tail cannot be mapped; with fatal set, these end
// in a fatal message instead. A length of 0 means the whole file. After -4 or -5 the file part
// stays mapped.
int map_file_fixed(const char* path, std::uintptr_t address, std::size_t length, std::size_t total, int fatal)
{
    int fd;
    while ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        if (fatal)
            printmsg("NOT_R_ERR", MSG_FATAL, stderr, "%s", path);
        return -2;
    }
    if (length == 0) {
        struct stat st;
        if (fstat(fd, &st) == 0)
            length = static_cast<std::size_t>(st.st_size);
    }
    // Writing is allowed on a read-only descriptor because the mapping is private: changes never
    // reach the file.
    constexpr int prot = PROT_READ | PROT_WRITE | PROT_EXEC;
    void* want = reinterpret_cast<void*>(address);
    // mmap() rejects a zero length, so an empty file skips it and gets only the zero tail.
    void* p = length ? mmap(want, length, prot, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0) : want;
    // Saved at once, since close() may overwrite errno.
    int err = errno;
    close(fd);
    // A kernel that takes the address as a hint may map elsewhere without an error, hence EEXIST
    // as the reported cause.
    if (p == MAP_FAILED || p != want) {
        if (p != MAP_FAILED)
            munmap(p, length);
        if (fatal)
            mmap_fail(p == MAP_FAILED ? err : EEXIST, path);
        return -3;
    }
    if (total <= length)
        return 0;
    // The file mapping fills whole pages: a length of 5000 occupies 8192 bytes. A total of 8000
    // then needs nothing more, while 10000 needs a tail of 1808 bytes at offset 8192.
    std::size_t mapped = (length + 4095) & ~std::size_t(4095);
    if (total <= mapped)
        return 0;
    int zfd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    if (zfd < 0) {
        if (fatal)
            printmsg("NOT_R_ERR", MSG_FATAL, stderr, "%s", "/dev/zero");
        return -4;
    }
    void* tail_at = static_cast<char*>(want) + mapped;
    void* tail = mmap(tail_at, total - mapped, prot, MAP_PRIVATE | MAP_FIXED_NOREPLACE, zfd, 0);
    err = errno;
    close(zfd);
    if (tail == MAP_FAILED || tail != tail_at) {
        if (tail != MAP_FAILED)
            munmap(tail, total - mapped);
        if (fatal)
            mmap_fail(tail == MAP_FAILED ? err : EEXIST, path);
        return -5;
    }
    return 0;
}

// Must not return, because map_whole_image() and create_memimg() use the mapping right after the
// call.
void mmap_fail(int err, const char* path)
{
    if (err == EAGAIN)
        printmsg("NO_RESOURCES", MSG_FATAL, stderr);
    if (err == ENOMEM)
        printmsg("MMAP_NOMEM", MSG_FATAL, stderr, "%s", path);
    printmsg("MMAP_FAIL", MSG_FATAL, stderr, "%s%d", path, err);
    std::abort();   // printmsg does not return on a fatal message
}
