// The emulator image of the VM process: its header in the old, ELF or COFF
// layout, the emulator area in a shared memory file at the load address,
// the parameter block, and the hand-over to the driver (call 21).
#include "launcher/images.h"

#include "bridge/trace.h"
#include "host/devnode/devnode.h"
#include "kelvo/klvcall.h"
#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "launcher/drives.h"
#include "launcher/memimg.h"
#include "launcher/launch_seams.h"
#include "launcher/seams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Places the emulator image in memory and tells the driver about it. em_load_image finds the
// image's header, map_em_area copies the file into shared memory at the load address, the setup
// call hands the descriptor to the driver, and fill_param_block then writes the session's settings
// into the mapped header. em_opts, with the name from init_swapfile_name, feeds that block, so it
// must be set before em_load_image runs. The resulting area is kept for emulator_area().
em_settings em_opts;

namespace {

em_area area;
char swapfile_name[128];
int windows_me = -1;   // unknown until a version name was found

constexpr std::size_t PAGE = 4096;

[[noreturn]] void em_load_fail(const char* path, int err)
{
    printmsg("LOAD_FAIL", MSG_FATAL, stderr, "%s%d", path, err);
    std::abort();
}

// Reads exactly len bytes or fails; short reads are continued. Reaching the end of the file gives
// false without setting errno.
bool read_at(int fd, void* buf, std::size_t len, off_t off)
{
    auto* p = static_cast<char*>(buf);
    while (len) {
        ssize_t n = pread(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
        off += n;
    }
    return true;
}

// Call 21 with the argument list and the emulator area's descriptor, so the
// CPU back end can map the same pages into the guest.
int setup_em_with_area(const std::uint32_t words[5], int area_fd)
{
    static void* low = nullptr;
    if (!low) {
        // The call block has a 32-bit field for the address of the words, so they are copied to a
        // page in the low address space. The page is kept for later calls.
        void* p = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED)
            return -1;
        low = p;
    }
    std::memcpy(low, words, 5 * sizeof(std::uint32_t));
    vm86_call_block b{VM86_SETUP_EM, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low)), 0, 0, 0};
    for (;;) {
        int r = dev_ioctl_fds(klv_device_fd(), 0, &b, &area_fd, area_fd >= 0 ? 1 : 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// The area: the file's first `length` bytes, zeros up to `total`, in a
// shared memory file mapped at `address` where nothing is mapped yet.
void map_em_area(const char* path, int file_fd, std::uintptr_t address, std::size_t length, std::size_t total)
{
    if (address == 0 || address % PAGE != 0)
        em_load_fail(path, EINVAL);
    // Rounded up to whole pages: 0x5001 bytes take 0x6000. The end may not pass 4 GB, as the
    // addresses in the header have 32 bits.
    std::size_t size = (std::max(length, total) + PAGE - 1) / PAGE * PAGE;
    if (size == 0 || address + size < address || address + size > 0x100000000ull)
        em_load_fail(path, ERANGE);
    int fd = memfd_create("kelvo-em", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        mmap_fail(errno, path);
    void* want = reinterpret_cast<void*>(address);
    void* p = mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    // MAP_FIXED_NOREPLACE fails rather than cover an existing mapping. A kernel that does not know
    // the flag takes the address as a hint and may choose another, hence the second test.
    if (p == MAP_FAILED || p != want) {
        int err = p == MAP_FAILED ? errno : EEXIST;
        if (p != MAP_FAILED)
            munmap(p, size);
        close(fd);
        mmap_fail(err, path);
    }
    if (length && !read_at(file_fd, p, length, 0)) {
        munmap(p, size);
        close(fd);
        em_load_fail(path, errno ? errno : EIO);
    }
    area.fd = fd;
    area.address = address;
    area.length = size;
}

void default_log_path(char* buf, std::size_t size)
{
    std::string p = std::string(get_env_HOME()) + "/.kelvo/em.log";
    if (p.size() > 256)
        p = "/tmp/em.log";
    std::snprintf(buf, size, "%s", p.c_str());
}

// pb lies in the mapped image, so fields not written here keep the image's values, and flags are
// only added to. The memory size is stored in bytes: 640 KB gives 655360.
void fill_param_block(em_param_block* pb)
{
    pb->one = 1;
    pb->driver_fd = static_cast<std::uint32_t>(klv_device_fd());
    pb->zero = 0;
    if (!em_opts.windowspaging)
        pb->flags |= EM_FLAG_NO_WINPAGING;
    char dflt[260];
    default_log_path(dflt, sizeof dflt);
    std::uint32_t mask = 0;
    int start_off = 0;
    char logpath[sizeof pb->em_log_path] = {};
    log_parse("EM_LOG", dflt, 0, logpath, sizeof logpath, &mask, &start_off);
    std::memcpy(pb->em_log_path, logpath, sizeof logpath);
    pb->em_log_mask = mask;
    DOS_TRACE("Em.log is %s mask is 0x%x\n", logpath, mask);
    pb->dos_mem_bytes = em_opts.dos_mem_kb * 1024;
    pb->wphysmapsize = wphysmapsize;
    const char* kw = getKelvoEnv("KLVWIN_LOG");
    pb->klvwin_log_mask = kw && *kw ? static_cast<std::uint32_t>(std::strtoul(kw, nullptr, 16)) : 0;
    DOS_TRACE("klvwindbg mask is 0x%x\n", pb->klvwin_log_mask);
    std::memset(pb->swapfile, 0, sizeof pb->swapfile);
    std::strncpy(pb->swapfile, em_opts.swapfile ? em_opts.swapfile : "", sizeof pb->swapfile - 1);
    char ver[32];
    getVerName(ver);
    std::memcpy(pb->win_version, ver, sizeof ver);
}

} // namespace

int (*em_setup_call)(const std::uint32_t words[5], int area_fd) = setup_em_with_area;

const em_area& emulator_area() { return area; }

// Returns -1 when there is no path or the file cannot be opened or read. An image that can be read
// but does not fit the expected layout ends the session instead.
int em_load_image(const char* path)
{
    if (!path || !*path)
        return -1;
    DOS_TRACE("em_load_image: image %s\n", path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DOS_TRACE("Couldn't open em.rom errno: %d\n", errno);
        return -1;
    }
    unsigned char head[sizeof(em_header)];
    if (!read_at(fd, head, sizeof head, 0)) {
        DOS_TRACE("Couldn't read em.rom errno: %d\n", errno);
        close(fd);
        return -1;
    }
    enum { OLD, ELF, COFF } kind = OLD;
    std::uint32_t hdr_off = 0, hdr_addr = EM_OLD_ADDRESS;
    if (std::memcmp(head, "\x7F" "ELF", 4) == 0) {
        kind = ELF;
        std::uint32_t phoff;
        // In a 32-bit ELF file the offset of the program headers is at byte 28; a program header
        // has its file offset at 4 and its virtual address at 8. The emulator's header is expected
        // at the start of the first segment.
        std::memcpy(&phoff, head + 28, 4);
        unsigned char ph[32];
        if (lseek(fd, phoff, SEEK_SET) < 0) {
            DOS_TRACE("Couldn't lseek em.rom errno: %d\n", errno);
            close(fd);
            return -1;
        }
        if (!read_at(fd, ph, sizeof ph, phoff)) {
            DOS_TRACE("Couldn't read em.rom errno: %d\n", errno);
            close(fd);
            return -1;
        }
        std::memcpy(&hdr_off, ph + 4, 4);
        std::memcpy(&hdr_addr, ph + 8, 4);
        DOS_TRACE("Emulator load: ELF header found: emhdr_off=%x\n", hdr_off);
    } else if (head[0] == 0x4C && head[1] == 0x01) {
        kind = COFF;
        std::uint16_t nsec, opt;
        std::memcpy(&nsec, head + 2, 2);
        std::memcpy(&opt, head + 16, 2);
        // The header follows the 20-byte COFF file header, the optional header and 40 bytes per
        // section: opt 28 with 3 sections gives 168.
        hdr_off = 20u + opt + 40u * nsec;
        DOS_TRACE("Emulator load: COFF header found: emhdr_off=%x\n", hdr_off);
    } else {
        DOS_TRACE("Emulator load: No ELF/COFF header found: Assuming old style em.rom\n");
    }
    if (kind != OLD && !read_at(fd, head, sizeof head, hdr_off)) {
        DOS_TRACE(kind == ELF ? "Couldn't read emheader(ELF case) errno: %d\n"
                              : "Couldn't read emheader(COFF case) errno: %d\n",
                  errno);
        close(fd);
        return -1;
    }
    em_header h;
    std::memcpy(&h, head, sizeof h);
    // Both lengths have to match the structures compiled in, or fields would be read and written
    // at the wrong offsets.
    if (h.hdr_length != 24 || h.params.length != 320)
        printmsg("EM_VER", MSG_FATAL, stderr);
    // The file is mapped from its first byte, so the header's address is the load address plus its
    // offset in the file.
    if (kind == COFF)
        hdr_addr = h.load_address + hdr_off;

    struct stat st;
    if (fstat(fd, &st) != 0)
        em_load_fail(path, errno);
    std::size_t file_size = static_cast<std::size_t>(st.st_size);
    // An old image is mapped whole; the others state how much of the file to map, which cannot
    // exceed its size.
    std::size_t map_len = kind == OLD ? file_size : h.map_length;
    if (map_len > file_size)
        em_load_fail(path, EFBIG);
    DOS_TRACE("Emulator emhdr_vaddr=%x\n", hdr_addr);
    DOS_TRACE("Loading emulator at %x, mapsize=%x, totsize=%x\n", h.load_address, kind == OLD ? 0u : h.map_length,
              h.total_length);
    map_em_area(path, fd, h.load_address, map_len, h.total_length);
    close(fd);
    // The header, and so the parameter block, must lie inside the area.
    if (hdr_addr < area.address || hdr_addr - area.address > area.length - sizeof(em_header))
        em_load_fail(path, ERANGE);
    area.header_address = hdr_addr;

    std::uint32_t words[5] = {0x17, h.entry, h.entry + 16, 0x1F, h.stack};
    // The parameter block is filled after this call. The mapping is shared, so writes made later
    // are seen through the descriptor's other mappings too.
    if (em_setup_call(words, area.fd) != 0)
        printmsg("EM_FAIL", MSG_FATAL, stderr);
    auto* mapped = reinterpret_cast<em_header*>(hdr_addr);
    fill_param_block(&mapped->params);
    return 0;
}

// buf must hold 32 bytes and always ends in a zero. Returns 0 when a version was found, otherwise
// 1 with buf empty.
int getVerName(char* buf)
{
    std::memset(buf, 0, 32);
    char* info = seam_get_boot_info_path();
    const char* v = nullptr;
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    if (info) {
        DOS_TRACE("getVerName: getKelvoEnvFile(WINDOWS_VERSION, %s, 0)\n", info);
        v = getKelvoEnvFile("WINDOWS_VERSION", info, &cache);
    }
    int result = 1;
    if (v) {
        std::strncpy(buf, v, 31);
        DOS_TRACE("getVerName: %s\n", buf);
        result = 0;
    } else {
        DOS_TRACE("getVerName: Unknown version of Windows\n");
    }
    // The value was copied above because it may point into the cache freed here. The two marker
    // values are not heap pointers and must not reach free.
    if (cache != KELVO_CACHE_UNREAD && cache != KELVO_CACHE_UNUSABLE)
        std::free(reinterpret_cast<void*>(cache));
    std::free(info);
    return result;
}

int isWindowME()
{
    // A failed lookup is not remembered: this call answers 0 and the next one tries again.
    if (windows_me < 0) {
        char ver[32];
        if (getVerName(ver) == 0)
            windows_me = std::strstr(ver, "ME") != nullptr ? 1 : 0;
    }
    int r = windows_me < 0 ? 0 : windows_me;
    DOS_TRACE("isWindowME: returning %d\n", r);
    return r;
}

const char* init_swapfile_name()
{
    // The static buffer outlives this call, so em_opts.swapfile can keep pointing at it. dosexec
    // calls this before the fork, and the VM process inherits both.
    char* name = get_swapfile_name(static_cast<int>(sizeof swapfile_name));
    std::snprintf(swapfile_name, sizeof swapfile_name, "%s", name);
    std::free(name);
    em_opts.swapfile = swapfile_name;
    return swapfile_name;
}
