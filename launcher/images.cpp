// The DOS image, ROMs, HMA and upper-memory images, the free upper-memory
// table with the memory control block chain or boot table built from it.
#include "launcher/images.h"

#include "bridge/trace.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "launcher/memimg.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Fills guest memory with the DOS image, ROMs and extra images, and keeps account of which
// paragraphs from 0xA000 up are still free. Two global tables carry that state: the free ranges,
// cut down by umb_alloc and exclude_umb, and the segments recorded by umb_load_images.
// umb_build_chain turns them into what the guest reads, so it has to run after the last
// reservation. get_image_boot_info works on bytes already in guest memory, so the DOS image must
// be loaded before it is called.
image_settings image_opts;
// Sorted paragraph ranges that do not overlap, ended by a slot whose first is 0. A range used up
// completely may stay as an empty one, first above last, so readers must skip those.
umb_range umb_free_table[UMB_SLOTS] = {{0xA000, 0xFFFF}};
std::uint32_t umb_loaded_segs[UMB_SLOTS] = {};

namespace {

constexpr std::uint32_t ONE_MB = 0x100000;
constexpr std::uint32_t UMB_TOP = 0xF800;   // the chain ends below this segment

[[noreturn]] void load_fail(const char* what, int err)
{
    printmsg("LOAD_FAIL", MSG_FATAL, stderr, "%s%d", what, err);
    std::abort();
}

[[noreturn]] void umb_conflict(std::uint32_t s, std::uint32_t e)
{
    printmsg("UMB_CONFLICT", MSG_FATAL, stderr, "%04x%04x", s, e);
    std::abort();
}

int range_count()
{
    int n = 0;
    while (n < UMB_SLOTS && umb_free_table[n].first != 0)
        ++n;
    return n;
}

// Splits slot i into {first, s - 1} and {e + 1, last}; the table keeps its
// terminator, so a split beyond its 15 ranges is refused.
void split_range(int i, std::uint32_t s, std::uint32_t e)
{
    int n = range_count();
    // With n at 14 the terminator moves to slot 15, the last one; with n at 15 there is no slot
    // left for it.
    if (n + 1 > UMB_SLOTS - 1)
        umb_conflict(s, e);
    for (int j = n; j > i; --j)
        umb_free_table[j + 1] = umb_free_table[j];
    std::uint32_t last = umb_free_table[i].last;
    umb_free_table[i].last = s - 1;
    umb_free_table[i + 1] = {e + 1, last};
}

void remove_range(int i)
{
    int n = range_count();
    for (int j = i; j < n; ++j)
        umb_free_table[j] = umb_free_table[j + 1];
    umb_free_table[n] = {0, 0};
}

// The directory part of an image path: "/img/vga/vga.img" gives "/img/vga"; a null pointer or a
// bare file name gives ".".
std::string image_dir(const char* image)
{
    std::string p = image ? image : "";
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// The segment of an image named <prefix><hex segment>; 0 when it has none.
std::uint32_t name_segment(const char* rest)
{
    char* end = nullptr;
    errno = 0;
    unsigned long seg = std::strtoul(rest, &end, 16);
    // The whole rest must parse as hex: C800 is taken, C800.img is refused. The upper limit keeps
    // seg * 16 within 32 bits, 0xFFFFFFF giving 0xFFFFFFF0.
    if (end == rest || *end != '\0' || errno == ERANGE || seg > 0xFFFFFFFul)
        return 0;
    return static_cast<std::uint32_t>(seg);
}

// The names in `dir` beginning with `prefix`, in order; false when the
// directory cannot be opened.
bool images_with_prefix(const std::string& dir, const char* prefix, std::vector<std::string>* names)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    std::size_t plen = std::strlen(prefix);
    while (dirent* ent = readdir(d))
        if (std::strncmp(ent->d_name, prefix, plen) == 0)
            names->push_back(ent->d_name);
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

// Writes a memory control block at paragraph seg: type at byte 0, owner at 1, size at 3, name at
// 8. The size is in paragraphs and leaves out the block's own one. With a null name the name field
// keeps the bytes it had.
void write_mcb(std::uint32_t seg, char type, std::uint16_t owner, std::uint16_t size, const char* name)
{
    const memimg_view& g = guest_memory();
    std::uint32_t a = seg * 16;
    bool ok = g.put<std::uint8_t>(a, static_cast<std::uint8_t>(type)) && g.put<std::uint16_t>(a + 1, owner) &&
              g.put<std::uint16_t>(a + 3, size);
    if (ok && name) {
        char field[8] = {};
        std::memcpy(field, name, strnlen(name, sizeof field));
        ok = g.write(a + 8, field, sizeof field);
    }
    if (!ok)
        load_fail("umb_build_image", ERANGE);
}

} // namespace

void umb_reset()
{
    std::memset(umb_free_table, 0, sizeof umb_free_table);
    umb_free_table[0] = {0xA000, 0xFFFF};
    std::memset(umb_loaded_segs, 0, sizeof umb_loaded_segs);
}

// Reserves the byte range first to last, both inclusive, and returns its first segment. It must
// lie within a single free range, or the session ends. 0xA0000 to 0xBFFFF on the fresh table gives
// s 0xA000 and e 0xBFFF and leaves {0xC000, 0xFFFF}.
int umb_alloc(std::uint32_t first, std::uint32_t last)
{
    std::uint32_t s = first / 16, e = last / 16;
    DOS_TRACE("umb_alloc: %04x - %04x\n", s, e);
    if (e < s)
        umb_conflict(s, e);
    for (int i = 0; i < UMB_SLOTS && umb_free_table[i].first != 0; ++i) {
        umb_range& r = umb_free_table[i];
        if (!(r.first <= s && e <= r.last))
            continue;
        // A request for the complete range also lands here and leaves it empty, first one above
        // last. An empty range can match no later request.
        if (r.first == s)
            r.first = e + 1;
        else if (r.last == e)
            r.last = s - 1;
        else
            split_range(i, s, e);
        return static_cast<int>(s);
    }
    umb_conflict(s, e);
}

// Unlike umb_alloc, this accepts a request that is partly taken already: it cuts whatever is still
// free. Taking 0xD000 to 0xD3FF out of {0xC000, 0xEFFF} leaves {0xC000, 0xCFFF} and {0xD400,
// 0xEFFF}.
void exclude_umb(std::uint32_t first, std::uint32_t last)
{
    if (!image_opts.no_dos_image)
        return;
    std::uint32_t s = first / 16, e = last / 16;
    DOS_TRACE("exclude_umb: %04x - %04x\n", s, e);
    if (s < 0xA000 || e > 0xFFFF || e < s)
        return;
    int i = 0;
    while (i < UMB_SLOTS && umb_free_table[i].first != 0) {
        umb_range& r = umb_free_table[i];
        if (r.first > e)
            break;
        if (r.last < s) {
            ++i;
            continue;
        }
        std::uint32_t lo = std::max(s, r.first), hi = std::min(e, r.last);
        // Worked out before the cuts below, as they may change r.last. It tells whether the
        // request can reach past this range.
        bool reached_end = hi == r.last;
        if (lo == r.first)
            r.first = hi + 1;
        else if (hi == r.last)
            r.last = lo - 1;
        else
            split_range(i, lo, hi);
        // The request ended inside this range. A split always leaves here too, so r is not used
        // after the slots have shifted.
        if (!reached_end)
            break;
        s = hi + 1;
        if (r.first > r.last)
            remove_range(i);   // the same slot is looked at again
        else
            ++i;
    }
}

// Writes the free ranges at 0xF0000 as pairs of 16-bit words, first segment and length in
// paragraphs, ended by a pair of zeros. {0xC800, 0xEFFF} becomes 0xC800, 0x2800. With nothing
// free, only the end pair is written.
void write_umb_boot_table()
{
    const memimg_view& g = guest_memory();
    std::uint32_t at = 0xF0000;
    DOS_TRACE("Writing umb boot table:");
    for (int i = 0; i < UMB_SLOTS && umb_free_table[i].first != 0; ++i) {
        const umb_range& r = umb_free_table[i];
        if (r.first > r.last)
            continue;   // a range reserved away entirely
        std::uint16_t rec[2] = {static_cast<std::uint16_t>(r.first), static_cast<std::uint16_t>(r.last - r.first + 1)};
        if (!g.write(at, rec, sizeof rec))
            load_fail("umb boot table", ERANGE);
        DOS_TRACE("%x#%x,", rec[0], rec[1]);
        at += sizeof rec;
    }
    std::uint16_t end[2] = {0, 0};
    if (!g.write(at, end, sizeof end))
        load_fail("umb boot table", ERANGE);
    DOS_TRACE("\n");
}

// Lays control blocks from paragraph 0x9FFF upward, one per pass at cur: a loaded image keeps its
// own, a free range gets a free block, and a stretch between them gets one held by owner 8. With
// {0xC800, 0xEFFF} free and nothing loaded, the first block sits at 0x9FFF with size 0x2800 and
// the second at 0xC800 with size 0x27FE.
void umb_build_image()
{
    DOS_TRACE("umb_build_image: Building UMB MCB chain.\n");
    const memimg_view& g = guest_memory();
    std::uint32_t cur = 0x9FFF;
    int cursor = 0;
    long last_written = -1;
    auto at_terminator = [&] { return cursor >= UMB_SLOTS || umb_free_table[cursor].first == 0; };
    do {
        // Ranges reserved away entirely or already behind are passed.
        while (!at_terminator() &&
               (umb_free_table[cursor].first > umb_free_table[cursor].last || umb_free_table[cursor].last <= cur))
            ++cursor;
        std::uint32_t next = UMB_TOP;
        for (std::uint32_t seg : umb_loaded_segs)
            if (seg && seg >= cur && seg < next)
                next = seg;
        // Nothing free or loaded lies ahead, so the block before this is the last and the space
        // above stays outside the chain.
        if (at_terminator() && next == UMB_TOP)
            break;
        DOS_TRACE("umb_build_image: off = %x, up = %x - %x, umb = %x\n", cur,
                  at_terminator() ? 0 : umb_free_table[cursor].first, at_terminator() ? 0 : umb_free_table[cursor].last,
                  next);
        std::uint16_t size;
        if (cur == next) {
            if (!g.get<std::uint16_t>(cur * 16 + 3, &size))
                load_fail("umb_build_image", ERANGE);
            DOS_TRACE("umb_build_image: Use loaded UMB seg %x size %x\n", cur, size);
        } else if (!at_terminator() &&
                   (umb_free_table[cursor].first == cur || umb_free_table[cursor].first == cur + 1)) {
            // The range starts at cur + 1 when the paragraph for this header was reserved with
            // what lies before it, as umb_load_images does behind an image.
            const umb_range& r = umb_free_table[cursor];
            // The range's last paragraph is kept back for the header of the next block, unless a
            // loaded image starts right behind it and brings its own.
            long sz = static_cast<long>(r.last) - cur - 1 + (r.last + 1 == next ? 1 : 0);
            size = static_cast<std::uint16_t>(std::max(sz, 0L));
            write_mcb(cur, 'M', 0, size, nullptr);
            ++cursor;
            DOS_TRACE("umb_build_image: Build free seg at %x size %x\n", cur, size);
        } else {
            std::uint32_t end = next;
            if (!at_terminator() && umb_free_table[cursor].first < end)
                end = umb_free_table[cursor].first;
            size = static_cast<std::uint16_t>(end - cur - 1);
            write_mcb(cur, 'M', 8, size, "SC");
            DOS_TRACE("umb_build_image: Build SC seg at %x size %x\n", cur, size);
        }
        last_written = cur;
        cur += static_cast<std::uint32_t>(size) + 1;
    } while (cur < UMB_TOP);
    // 'Z' marks the end of a DOS chain. Which block is last is known only now, and it may be a
    // loaded image's own. -1 means that no block was made.
    if (last_written >= 0 && !g.put<std::uint8_t>(static_cast<std::uint32_t>(last_written) * 16, 'Z'))
        load_fail("umb_build_image", ERANGE);
}

void umb_build_chain()
{
    for (int i = 0; i < UMB_SLOTS && umb_free_table[i].first != 0; ++i)
        DOS_TRACE("umb free %d: %04x - %04x\n", i, umb_free_table[i].first, umb_free_table[i].last);
    if (image_opts.no_dos_image)
        write_umb_boot_table();
    else
        umb_build_image();
}

int image_load(const char* path, std::uint32_t address)
{
    DOS_TRACE("image_load: path = %s, offset = 0x%x\n", path, address);
    int fd;
    while ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        DOS_TRACE("image_load: open errno=%d", errno);
        printmsg("NOT_R_ERR", MSG_FATAL, stderr, "%s", path);
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        load_fail(path, errno);
    // The whole file must fit in guest memory before a byte is read.
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t* dst = guest_memory().span(address, size);
    if (!dst) {
        DOS_TRACE("image_load: %s of %llu bytes does not fit at 0x%x\n", path, static_cast<unsigned long long>(size),
                  address);
        close(fd);
        load_fail(path, EFBIG);
    }
    DOS_TRACE("image_load: reading %s: size %d into 0x%x\n", path, static_cast<int>(size), address);
    std::uint64_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, dst + done, size - done);
        if (n < 0 && errno == EINTR) {
            DOS_TRACE("read err %d, retry\n", errno);
            continue;
        }
        if (n < 0) {
            int err = errno;
            DOS_TRACE("%s: read error, errno %d\n", path, err);
            close(fd);
            load_fail(path, err);
        }
        // The file has become shorter than fstat said. The rest of the destination keeps its old
        // bytes, and the load still returns 0.
        if (n == 0)
            break;
        DOS_TRACE("image_load: Read %d bytes\n", static_cast<int>(n));
        done += static_cast<std::uint64_t>(n);
    }
    if (done < size)
        DOS_TRACE("Failed to read %d bytes\n", static_cast<int>(size - done));
    close(fd);
    DOS_TRACE("image_load:done\n");
    return 0;
}

int k_load(const char* path, std::uint32_t address)
{
    DOS_TRACE("k_load(%s, 0x%x)\n", path, address);
    return image_load(path, address);
}

// Where the pieces overlap, the later one stays: DOS image, video ROM, BIOS. A null or empty path
// skips that ROM. bios_start is written only when there is a BIOS, so the caller presets it.
void load_images(const char* dos_image, const char* bios_rom, std::uint32_t* bios_start, const char* video_rom,
                 std::uint32_t video_rom_address)
{
    DOS_TRACE("load_images(0x%x,%s,%s,%s,0x%x)\n", 0u, dos_image ? dos_image : "", bios_rom ? bios_rom : "",
              video_rom ? video_rom : "", video_rom_address);
    if (!dos_image || !*dos_image) {
        // No temporary file: the one zero byte goes straight in.
        if (!guest_memory().put<std::uint8_t>(0, 0))
            load_fail("guest memory", ERANGE);
    } else {
        k_load(dos_image, 0);
    }
    if (video_rom && *video_rom)
        k_load(video_rom, video_rom_address);
    if (bios_rom && *bios_rom) {
        struct stat st;
        int r;
        while ((r = stat(bios_rom, &st)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            DOS_TRACE("std_rom stat errno=%d\n", errno);
            printmsg("NOT_R_ERR", MSG_FATAL, stderr, "%s", bios_rom);
        }
        if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > ONE_MB)
            load_fail(bios_rom, EFBIG);
        // The ROM is placed to end exactly at 1 MB: a 64 KB file starts at 0xF0000.
        std::uint32_t start = ONE_MB - static_cast<std::uint32_t>(st.st_size);
        *bios_start = start;
        k_load(bios_rom, start);
    }
}

void load_hma_image(const char* dos_image)
{
    if (image_opts.no_dos_image)
        return;
    std::string hma = image_dir(dos_image) + "/hma.img";
    struct stat st;
    if (stat(hma.c_str(), &st) == 0)
        k_load(hma.c_str(), ONE_MB);
}

void umb_load_images(const char* dos_image)
{
    if (image_opts.no_dos_image)
        return;
    std::string dir = image_dir(dos_image);
    std::vector<std::string> names;
    if (!images_with_prefix(dir, "umb_", &names)) {
        DOS_TRACE("umb_load_images: Couldn't open directory.\n");
        return;
    }
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        DOS_TRACE("umb_load_images: Found image %s\n", path.c_str());
        std::uint32_t seg = name_segment(name.c_str() + 4);
        if (seg == 0)
            load_fail(path.c_str(), EINVAL);
        if (seg > 0xFFFF)
            load_fail(path.c_str(), ERANGE);
        std::uint32_t address = seg * 16;
        k_load(path.c_str(), address);
        // The image begins with its own control block, so its size is known only after loading,
        // and the space is reserved afterwards.
        std::uint16_t paras = 0;
        if (!guest_memory().get<std::uint16_t>(address + 3, &paras))
            load_fail(path.c_str(), ERANGE);
        // The block's last paragraph, then one more for the header that follows. Segment 0xC800
        // with 0x7FF paragraphs gives 0xCFFF0, raised to 0xD0000. A block ending at 0xF7FF0
        // reaches the top of the chain and has no follower.
        std::uint32_t end = address + static_cast<std::uint32_t>(paras) * 16;
        if (end != 0xF7FF0)
            end += 16;
        umb_alloc(address, end);
        std::uint32_t* slot = std::find(std::begin(umb_loaded_segs), std::end(umb_loaded_segs), 0u);
        if (slot == std::end(umb_loaded_segs))
            load_fail(path.c_str(), ENOSPC);
        *slot = seg;
    }
}

void mem_load_images(const char* dos_image)
{
    if (image_opts.no_dos_image)
        return;
    std::string dir = image_dir(dos_image);
    std::vector<std::string> names;
    if (!images_with_prefix(dir, "mem_", &names)) {
        DOS_TRACE("mem_load_images: Couldn't open directory.\n");
        return;
    }
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        DOS_TRACE("mem_load_images: Found image %s\n", path.c_str());
        std::uint32_t seg = name_segment(name.c_str() + 4);
        if (seg == 0)
            load_fail(path.c_str(), EINVAL);
        k_load(path.c_str(), seg * 16);
    }
    DOS_TRACE("mem_load_images: done\n");
}

// Both register pairs come back with the segment in the high half, the form in which dosexec_child
// gives them to start_vm.
void get_image_boot_info(const char* path, std::uint32_t* ss_sp, std::uint32_t* cs_ip, std::uint16_t* imgtype)
{
    const memimg_view& g = guest_memory();
    std::uint32_t far = 0;
    if (!g.get(VMF_BOOT_HEADER, &far))
        load_fail(path, ERANGE);
    // Segment times 16 plus offset, wrapped at 1 MB: 0x0070:0x0100 gives 0x800.
    std::uint32_t at = ((far >> 16) * 16 + (far & 0xFFFF)) % ONE_MB;
    boot_header h;
    if (!g.read(at, &h, sizeof h))
        load_fail(path, ERANGE);
    *ss_sp = static_cast<std::uint32_t>(h.ss) << 16 | h.sp;
    *cs_ip = static_cast<std::uint32_t>(h.cs) << 16 | h.ip;
    *imgtype = h.imgtype;
    // The message goes into the guest's copy of the header, cut to 83 characters; without a
    // message the field becomes all zeros.
    std::memset(h.spcl_msg, 0, sizeof h.spcl_msg);
    if (image_opts.spcl_msg)
        std::strncpy(h.spcl_msg, image_opts.spcl_msg, sizeof h.spcl_msg - 1);
    g.write(at + offsetof(boot_header, spcl_msg), h.spcl_msg, sizeof h.spcl_msg);
    DOS_TRACE("boot header at 0x%x: SS:SP %08x CS:IP %08x type %x\n", at, *ss_sp, *cs_ip, *imgtype);
}
